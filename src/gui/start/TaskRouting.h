#pragma once
// Task routing: where the option panel's action buttons lead. Every target
// screen is reached through one function here. Screens of other parts of
// the program register themselves with SetTaskScreenHook (the recovery
// console with SetRecoveryConsoleHook); a screen that is not registered
// shows "This feature is not available in this version." and the start
// screen comes back.
//
// Full-screen tasks (console, imaging, cloning, disk scan, e-mail) run from
// the screen navigator after the start screen has ended; the dialogs that
// run over the start screen (lost-volume search, file types, sector range,
// RAID layout) run modally at once and return their dialog result.
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace morvane {

struct AppState;
struct HeaderEntry;
class CZOKRAApp;

enum class TaskScreen {
    RecoveryConsole,  // CRecoveryConsole: Quick, Deleted, Advance, Raw, optical, photo, saved scan
    ImageCreation,    // CImageCreation
    DiskCloning,      // CDiskCloning
    DiskScan,         // CDiskScan
    EmailRecovery,    // the e-mail screens
    LostVolume,       // CLostVolume (over the start screen)
    FileType,         // CFileType (over the start screen)
    SpecifiedRegion,  // CSpecifiedRegion (over the start screen)
    RaidBuildForm,    // CRaidBuildForm (over the start screen)
    RemoteConnect,    // the remote agent's connection screen
    UpdateWizard,     // CUpdatePropertySheet
    AppendHeader,     // CAppendHeader (signature-list editor)
    HeaderEditor,     // CAddHeader over one entry of the master list (the settings dialog's Edit)
};
inline constexpr int kTaskScreenCount = 13;

// Arguments some screens take.
struct TaskArgs {
    int imageFlag = 0;       // CLostVolume: the source is an image
    int searchMode = 0;      // CLostVolume: 0 first search, 2 search again
    int photoTypesOnly = 0;  // CFileType: list photo types only
    HeaderEntry* header = nullptr;  // CAddHeader: the entry to edit
};

// A screen: runs modally, returns its dialog result (IDOK 1 ...).
using TaskScreenHook = std::function<int(CZOKRAApp& app, QWidget* parent, const TaskArgs& args)>;
void SetTaskScreenHook(TaskScreen screen, TaskScreenHook hook);
bool HasTaskScreen(TaskScreen screen);
// Runs the screen, or shows the not-available message and returns IDCANCEL (2).
int RunTaskScreen(TaskScreen screen, CZOKRAApp& app, QWidget* parent, const TaskArgs& args = {});

// The recovery console. Set by the console's code; while unset, the
// not-available message is shown and the start screen comes back.
// The console reads m_nScanMode (and the other task members) when it opens.
// When it ends, the navigator shows a new start screen on m_nMainTab, unless
// the console called CScreenNavigator::Instance().Quit() (its Close).
using ConsoleHook = std::function<void(CZOKRAApp& app)>;
void SetRecoveryConsoleHook(ConsoleHook hook);
void OpenRecoveryConsole(CZOKRAApp& app);

// The message for screens that are not part of this build.
QString NotAvailableText();

// ---- routing rules (no windows involved) ------------------------------------

// The tab the start screen shows when the task returns: with a current
// drive, 1 for drive kinds 6 to 14 (images and what lies in them), else 0;
// a 1 already there is kept when keepResumeTab; then 2 for remote sources.
void ChooseReturnTab(AppState& app, bool keepResumeTab);

// Advance Recovery's "Scan As": radio 1017 gives SCAN_AS_FAT; 1018 gives
// SCAN_AS_NTFS or SCAN_AS_EXFAT by its text; neither keeps current.
int ScanAsChoice(bool firstChecked, bool secondChecked, const QString& secondText, int current);

// Free space needed for an image of a sector range: the sectors plus the
// image's two 1024-byte trailer blocks.
struct ImageSpaceCheck {
    uint64_t needed = 0;     // bytes of the range
    uint64_t available = 0;  // free bytes at the destination
    bool enough = false;     // available >= needed + 2048
};
ImageSpaceCheck CheckImageSpace(uint64_t regionStart, uint64_t regionEnd, uint64_t freeBytes);
// Strings 324, 325, 326 with the two sizes in MB.
QString ImageSpaceMessage(const ImageSpaceCheck& check);
// Free bytes of the file system holding folder (0 when it cannot be read).
uint64_t FreeBytesAt(const std::string& folder);

}  // namespace morvane
