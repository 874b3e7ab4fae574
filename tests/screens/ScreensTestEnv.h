#pragma once
// The one application object of the screens tests and helpers to answer
// message boxes and save grabs.
#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <ostream>
#include <string>

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace morvane {
class CZOKRAApp;
class CZOKRADlg;
class Settings;
}  // namespace morvane

namespace morvane::test {

CZOKRAApp& TheApp();
const std::filesystem::path& ConfigRoot();
// True when the sample disk image was attached before the drive list was built.
bool SampleAttached();

// Message boxes: every box is answered with Answer() and its text recorded
// (its details too: empty for a box without them).
struct MessageRecorder {
    MessageRecorder(int answer = 1);
    ~MessageRecorder();
    QStringList texts;
    QStringList details;
    int answer;
};

// Saves a grab of w as <GrabDir>/screens-<name>.png; returns the path.
std::filesystem::path SaveGrab(QWidget* w, const std::string& name);

// Lets events run until done() holds (at most 120 s, so a hang fails).
template <class F>
bool RunUntil(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 120000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QApplication::processEvents();
    return true;
}

// Stops the start screen's device watcher (one per process) for tests that
// put drive lists in place or refresh pages themselves: its poll would
// refresh the pages at a moment of its choosing, after another test's mount
// or loop device, or after the test changed the attached images.
void HoldDeviceWatcher(CZOKRADlg* content);

}  // namespace morvane::test
