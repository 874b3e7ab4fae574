#pragma once
// The one application object of the screens tests and helpers to answer
// message boxes and save grabs.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <string>

namespace morvane {
class CZOKRAApp;
class Settings;
}  // namespace morvane

namespace morvane::test {

CZOKRAApp& TheApp();
const std::filesystem::path& ConfigRoot();
// True when the sample disk image was attached before the drive list was built.
bool SampleAttached();

// Message boxes: every box is answered with Answer() and its text recorded.
struct MessageRecorder {
    MessageRecorder(int answer = 1);
    ~MessageRecorder();
    QStringList texts;
    int answer;
};

// Saves a grab of w as <GrabDir>/screens-<name>.png; returns the path.
std::filesystem::path SaveGrab(QWidget* w, const std::string& name);

}  // namespace morvane::test
