#pragma once
// Driving the saving screens in tests: acting on a dialog once it shows
// (modal loops run inside the code under test), answering and recording
// the program's message boxes, and saving PNG grabs.
#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;

#include <filesystem>
#include <functional>
#include <string>

namespace morvane::test {

// Runs action once on the first visible top-level widget with the object
// name (a dialog's template id) that shows within timeoutMs, from the event
// loop. Returns a flag that tells whether it ran.
std::shared_ptr<bool> WhenShown(const QString& objectName, std::function<void(QWidget*)> action, int timeoutMs = 20000);

// Answers every CMessageBox with `answer` (0: let the box run) and records
// the texts, for the life of the object; a recorder made meanwhile takes the
// boxes until it goes.
class MessageRecorder {
public:
    explicit MessageRecorder(int answer);
    ~MessageRecorder();
    int answer;
    QStringList texts;
    // For each box, the files bar of the saving dialog shown behind it
    // ("value/maximum"), empty when none is shown.
    QStringList savingBars;
    // The same for the bar of the file being saved.
    QStringList fileBars;
    // The same for the dialog's line of the file being saved ("File: name").
    QStringList fileLines;
    std::string grab;  // when set, each box is laid out and grabbed as <grab>-<n>

private:
    MessageRecorder* m_previous;
};

// Saves w's grab as GrabDir()/savedlg-<name>.png.
std::filesystem::path SaveGrab(QWidget* w, const std::string& name);

// Replaces the text of edit as a user does: focus, select all, delete, type.
void TypeInto(QLineEdit* edit, const QString& text);

// Waits (processing events) until done() or timeoutMs; true when done.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000);

template <class T>
T* Child(QWidget* parent, int id) {
    return parent->findChild<T*>(QString::number(id));
}

}  // namespace morvane::test
