#pragma once
// The program's life line: start-up (core state, splash while the drive
// list is built, optional update check, run log), the screens until the user
// closes the main window, and a clean exit.
#include <filesystem>
#include <functional>
#include <memory>

namespace morvane {

class CZOKRAApp;
class Settings;

// The version of this program: About shows it, and it is the installed
// version the update check compares with.
inline constexpr const char* kProgramVersion = "6.0.0.1";

// What an installer does on other systems: records the running program's
// version as the product value Version when it holds another one (or none).
// False when the value could not be written.
bool RecordInstalledVersion(Settings& settings);

// Where the shipped files (eula.dat, help/) are: next to an installed
// program, else the build tree's copy. Empty when neither exists.
std::filesystem::path FindShippedResourceFolder();

// The start-up update check (set by the update client's screens; nothing
// happens while unset). Runs after the splash when Update/CheckUpdate is set.
void SetStartupUpdateCheck(std::function<void(CZOKRAApp&)> check);
// Runs once after the last screen, while the application object still
// lives (e.g. to end a remote agent session).
void SetProgramExitHook(std::function<void(CZOKRAApp&)> hook);

// InitInstance up to the main window: fonts and brushes, the core start-up,
// the splash with the drive list built on its worker, the update check and
// the run log.
void StartUpScreens(CZOKRAApp& app, std::shared_ptr<Settings> settings = {});

// The whole program: returns the process exit code.
int RunProgram(int& argc, char** argv);

}  // namespace morvane
