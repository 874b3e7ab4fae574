/*
 * Lets a test act on dialogs whose modal loops block the calling code. A polling timer finds a
 * dialog from inside the nested event loop, while message boxes go through one hook that asks the
 * recorder in g_recorder. Recorders form a stack linked by m_previous, so they must be destroyed
 * in reverse order of creation.
 */
#include "SaveDlgTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>

#include "TestPaths.h"
#include "gui/save/SaveProcessDlg.h"
#include "gui/ui/MessageBox.h"

namespace morvane::test {

namespace {
MessageRecorder* g_recorder = nullptr;

int AutoAnswer(CMessageBox& box) {
    if (!g_recorder) return 0;
    g_recorder->texts << box.Text();
    // These stay empty when no saving dialog is visible but are still appended, so entry n of each
    // list belongs to the same box.
    QString bar, fileBar, fileLine;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* saving = qobject_cast<CSaveProcess*>(w); saving && saving->isVisible()) {
            fileLine = saving->m_textFile->text();
            bar = QStringLiteral("%1/%2").arg(saving->m_progressFiles->value()).arg(saving->m_progressFiles->maximum());
            fileBar = QStringLiteral("%1/%2")
                          .arg(saving->m_progressClusters->value())
                          .arg(saving->m_progressClusters->maximum());
        }
    g_recorder->savingBars << bar;
    g_recorder->fileBars << fileBar;
    g_recorder->fileLines << fileLine;
    if (!g_recorder->grab.empty()) {
        box.OnInitDialog();
        // The text is already recorded, so numbering starts at 1: grab "recover-end" gives
        // savedlg-recover-end-1.png.
        SaveGrab(&box, g_recorder->grab + "-" + std::to_string(g_recorder->texts.size()));
    }
    return g_recorder->answer;
}
}  // namespace

std::shared_ptr<bool> WhenShown(const QString& objectName, std::function<void(QWidget*)> action, int timeoutMs) {
    auto ran = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(20);
    // Captures copies, because WhenShown returns before the first tick.
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == objectName && w->isVisible()) {
                // Stopped before the action runs: an action that opens another event loop would
                // otherwise let the timer fire again and repeat it.
                timer->stop();
                timer->deleteLater();
                *ran = true;
                action(w);
                return;
            }
        }
        if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    return ran;
}

MessageRecorder::MessageRecorder(int a) : answer(a), m_previous(g_recorder) {
    g_recorder = this;
    CMessageBox::SetAutoAnswer(&AutoAnswer);
}

MessageRecorder::~MessageRecorder() {
    g_recorder = m_previous;
    // The hook stays installed while an outer recorder remains.
    CMessageBox::SetAutoAnswer(m_previous ? &AutoAnswer : nullptr);
}

std::filesystem::path SaveGrab(QWidget* w, const std::string& name) {
    const std::filesystem::path file = GrabDir() / ("savedlg-" + name + ".png");
    w->grab().save(QString::fromStdString(file.string()));
    return file;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void TypeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    // Typing alone would replace the selection, but an empty text types nothing and would leave
    // the old content.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

}  // namespace morvane::test
