#pragma once
// Where the console reaches screens of other parts of the program (saving,
// scan information, the log viewer, the start screen). Each is a hook that
// the program sets at start (RegisterConsoleScreens); a missing hook gives
// the program's message that the feature is not available, or nothing.
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "scan/FoundItem.h"

class QWidget;

namespace morvane {

class CRecoveryConsole;
struct AppState;

struct ConsoleHooks {
    // Recover: the destination dialog and the saving (returns when done).
    std::function<void(CRecoveryConsole&)> recover;
    // Saving the scan information to path; false when it was not saved.
    std::function<bool(CRecoveryConsole&, const QString& path)> saveScanInfo;
    // The file the scan information goes to ("" when cancelled).
    std::function<QString(QWidget* parent)> askScanInfoPath;
    std::function<void(QWidget* parent)> showLog;     // CLogViewer
    std::function<void(QWidget* parent)> askSaveLog;  // CAskforSaveLog
    // The option panel of the start screen for a source page's click.
    std::function<void(int feature, int selection, int tab)> showOptions;
};

ConsoleHooks& GetConsoleHooks();

// Wires the hooks to the start screen's library and registers the console
// and the two source pages with it (defined when that library is built).
void RegisterConsoleScreens();

}  // namespace morvane
