#include "gui/start/DriveLoad.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cmath>

#include "app/AppLifecycle.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/UiArt.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

void CDriveLoad::setVisible(bool visible) {
    if (visible) PlaceOverParent(this);
    QDialog::setVisible(visible);
}

CDriveLoad::CDriveLoad(CZOKRAApp& app, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_app(app) {
    setObjectName(QStringLiteral("235"));
    setWindowTitle(QString::fromStdString(LoadString(IDS_PRODUCT_NAME)));
    setFixedSize(180, 91);
    setModal(true);
    m_fnWork = [](AppState& state) { RefreshDriveList(state); };
    AppState& s = m_app.State();
    if (s.source.m_bFirstDriveLoad) {
        m_nPictureId = 240;
        s.source.m_bFirstDriveLoad = 0;
    } else {
        m_nPictureId = 272;
    }
}

CDriveLoad::~CDriveLoad() {
    if (m_worker.joinable()) m_worker.join();
}

void CDriveLoad::DriveLoadThreadProc() {
    if (m_fnWork) m_fnWork(m_app.State());
    // A short pause so that the splash is seen even on a quick rebuild.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_bDone = 1;
}

int CDriveLoad::DoModal() {
    m_bDone = 0;
    m_worker = std::thread([this] { DriveLoadThreadProc(); });
    m_nTimer = startTimer(20);
    const int result = exec();
    if (m_nTimer) killTimer(m_nTimer);
    m_nTimer = 0;
    // The list is only used once the worker has finished with it.
    if (m_worker.joinable()) m_worker.join();
    return result;
}

namespace {

// Holds the input of the program's windows while the splash runs: a press
// and release on a list's viewport in the refreshed window make the held
// click; every other input event to a window that was up when the splash
// came is dropped, as a modal splash drops it (the drive nodes that rows,
// panels and buttons stand for are being rebuilt). A window opened since
// (a question asked meanwhile) takes its input.
class CInputHold : public QObject {
public:
    explicit CInputHold(QWidget* window) : m_window(window) {
        for (QWidget* w : QApplication::topLevelWidgets()) m_before.push_back(w);
    }
    std::optional<HeldClick> held;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (!watched->isWidgetType() || !IsInput(e->type())) return false;
        auto* w = static_cast<QWidget*>(watched);
        QWidget* top = w->window();
        if (std::find(m_before.begin(), m_before.end(), top) == m_before.end()) return false;
        auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget());
        const bool onList = m_window && top == m_window->window() && view && view->viewport() == w;
        if (onList && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease)) {
            const auto* me = static_cast<QMouseEvent*>(e);
            if (me->button() == Qt::LeftButton) {
                if (e->type() == QEvent::MouseButtonPress) {
                    m_press = HeldClick{w, me->position().toPoint()};
                } else if (m_press && m_press->viewport == w) {
                    held = m_press;
                    m_press.reset();
                }
            }
        }
        return true;
    }

private:
    static bool IsInput(QEvent::Type t) {
        switch (t) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::Close:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd: return true;
        default: return false;
        }
    }

    QPointer<QWidget> m_window;
    std::vector<QWidget*> m_before;  // compared only, never followed
    std::optional<HeldClick> m_press;
};

}  // namespace

std::optional<HeldClick> CDriveLoad::RunOver(QWidget* window) {
    // Not modal, and transparent to the pointer: a click that falls on the
    // splash reaches the list under it.
    setModal(false);
    setWindowFlag(Qt::WindowTransparentForInput, true);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    CInputHold hold(window);
    qApp->installEventFilter(&hold);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    m_bDone = 0;
    m_worker = std::thread([this] { DriveLoadThreadProc(); });
    m_nTimer = startTimer(20);
    show();
    loop.exec();
    if (m_nTimer) killTimer(m_nTimer);
    m_nTimer = 0;
    if (m_worker.joinable()) m_worker.join();
    hide();
    qApp->removeEventFilter(&hold);
    return hold.held;
}

void CDriveLoad::timerEvent(QTimerEvent* e) {
    if (e->timerId() != m_nTimer) return;
    ++m_nFrame;
    if (m_bDone) {
        done(QDialog::Rejected);  // ends as if cancelled, as soon as the worker is done
        return;
    }
    update();
}

void CDriveLoad::keyPressEvent(QKeyEvent* e) { e->accept(); }  // the splash cannot be dismissed

void CDriveLoad::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QImage pic = LoadBitmapResource(m_nPictureId);
    if (!pic.isNull()) p.drawImage(rect(), pic);
    else p.fillRect(rect(), QColor(244, 255, 241));
    // The busy animation: a ring of dots at the bottom centre.
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() - 14.0);
    for (int i = 0; i < 8; ++i) {
        const double angle = (i * 45.0 - m_nFrame * 45.0 / 3.0) * 3.14159265358979 / 180.0;
        const QPointF c(centre.x() + 8.0 * std::cos(angle), centre.y() + 8.0 * std::sin(angle));
        QColor dot(225, 255, 205);
        dot.setAlpha(60 + 195 * i / 7);
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(c, 2.2, 2.2);
    }
}

void RunDriveLoad(CZOKRAApp& app, QWidget* parent) {
    CDriveLoad dlg(app, parent);
    dlg.DoModal();
}

std::optional<HeldClick> RunDriveLoadOver(CZOKRAApp& app, QWidget* parent) {
    if (!parent) {
        RunDriveLoad(app);
        return std::nullopt;
    }
    CDriveLoad dlg(app, parent);
    return dlg.RunOver(parent);
}

}  // namespace morvane
