/*
 * Builds Qt input events by hand and delivers them with sendEvent, which runs the widget's
 * handlers before it returns, so a test can check the outcome on its next statement. Press,
 * release and move share one function that derives the global position from widget coordinates,
 * while keys, enter, leave and wheel build their own events. The rest renders a widget to an image
 * for pixel checks and queues a callback for a modal loop.
 */
#pragma once
// Small helpers for driving widgets in the offscreen tests.
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <filesystem>
#include <string>

#include "TestPaths.h"

namespace morvane::uitest {

inline void SendKey(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

// buttons is the state after the event, as Qt defines it: Press lists its button there, Release
// passes none, and Move names no button but lists the held ones. A drag is therefore Press, Move
// with held set, Release.
inline void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton,
                      Qt::MouseButtons buttons = Qt::NoButton, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QPointF local(pos);
    const QPointF global(w->mapToGlobal(pos));
    QMouseEvent e(type, local, local, global, button, buttons, mods);
    QApplication::sendEvent(w, &e);
}
inline void Press(QWidget* w, QPoint pos, Qt::MouseButton b = Qt::LeftButton) {
    SendMouse(w, QEvent::MouseButtonPress, pos, b, b);
}
inline void Release(QWidget* w, QPoint pos, Qt::MouseButton b = Qt::LeftButton) {
    SendMouse(w, QEvent::MouseButtonRelease, pos, b, Qt::NoButton);
}
inline void Move(QWidget* w, QPoint pos, Qt::MouseButtons held = Qt::NoButton) {
    SendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, held);
}
inline void Enter(QWidget* w, QPoint pos) {
    QEnterEvent e{QPointF(pos), QPointF(pos), QPointF(w->mapToGlobal(pos))};
    QApplication::sendEvent(w, &e);
}
inline void Leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}
// Qt counts 120 units to a notch, so -2 notches give an angle delta of -240; the pixel delta stays
// null.
inline void Wheel(QWidget* w, int notches) {
    const QPointF pos(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(pos, QPointF(w->mapToGlobal(pos.toPoint())), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// Saves a grab of w as ui_<name>.png under the grab folder; returns the image.
inline QImage SaveGrab(QWidget* w, const std::string& name) {
    const QPixmap pm = w->grab();
    const std::filesystem::path path = morvane::test::GrabDir() / ("ui_" + name + ".png");
    pm.save(QString::fromStdString(path.string()));
    return pm.toImage().convertToFormat(QImage::Format_ARGB32);
}

// fromRgba keeps the alpha, which QColor's constructor from a QRgb would drop.
inline QColor Pixel(const QImage& img, int x, int y) { return QColor::fromRgba(img.pixel(x, y)); }

// Runs fn on the event loop as soon as a modal loop is running.
template <class F>
void WhenModal(F fn) {
    // Must be called before the modal exec(), which blocks the caller; the zero timer then fires
    // inside that loop.
    QTimer::singleShot(0, qApp, fn);
}

}  // namespace morvane::uitest
