#pragma once
// A bound on every modal window of a GUI test run: a window that stays the
// active modal one for longer than a test ever lets one stand (a question
// nobody answers, a dialog whose driver failed) fails the running test, with
// what the window says, and is closed, so that the run goes on instead of
// waiting for ctest's time-out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <string>

namespace morvane::test {

class ModalWatchdog : public QObject {
public:
    // A message box is answered within seconds by every test that expects
    // one; other dialogs may run a scan meanwhile (the tests bound their
    // waits for one at two minutes).
    static constexpr qint64 kMessageBoxMs = 60'000;
    static constexpr qint64 kDialogMs = 180'000;

    ModalWatchdog() {
        m_timer.setInterval(500);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Check(); });
        m_timer.start();
    }

private:
    static bool IsMessageBox(const QWidget* w) { return w->inherits("morvane::CMessageBox"); }

    static std::string Describe(QWidget* w) {
        std::string text = w->metaObject()->className();
        text += " \"" + w->windowTitle().toStdString() + "\"";
        for (const QLabel* label : w->findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty()) text += " | " + label->text().toStdString();
        return text;
    }

    void Check() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != m_modal) {
            m_modal = modal;
            m_since.start();
            return;
        }
        if (!modal) return;
        const qint64 bound = IsMessageBox(modal) ? kMessageBoxMs : kDialogMs;
        if (m_since.elapsed() < bound) return;
        ADD_FAILURE() << "a modal window stayed open for " << bound / 1000 << " s and is closed: " << Describe(modal);
        m_since.start();
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
    }

    QTimer m_timer;
    QPointer<QWidget> m_modal;
    QElapsedTimer m_since;
};

}  // namespace morvane::test
