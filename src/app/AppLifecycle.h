#pragma once
// Start-up and shutdown of the core state, and the drive-list and work-list
// housekeeping of the application object (CZOKRAApp::RefreshDriveList,
// FreeDriveList, FreeWorkLists, OnScanFinished, DetectOsBitness).

#include <filesystem>
#include <functional>
#include <memory>

namespace morvane {

struct AppState;
struct DriveNode;
class Settings;

// Start-up steps that are not screens, in order: the log header, the icon
// keys, the product values (About texts, ExeName, Path), the install folder
// (created when missing), the clean-up of a left-over update download, the
// profile values Update/CheckUpdate and Raw/SetRaw. A missing or unreadable
// settings file or install folder gives the defaults and a log line.
// resourceFolder: shipped files copied into a new install folder (may be empty).
void StartUp(AppState& app, std::shared_ptr<Settings> settings, const std::filesystem::path& resourceFolder = {});

// Names the log file and prepares it (run after the drive list and the
// update check, as the last step before the main window).
void PrepareRunLog(AppState& app);

// The question "Do you want to save log before closing application?" is
// asked unless the profile value LOG/ShowDlg is set.
bool ShouldAskSaveLog(const AppState& app);
// Stores the answer: button 1 "Always" (SaveLog 1, ShowDlg 1), 1059 "Never"
// (0, 1), 2 "Ask Me later" (0, 0); other values change nothing.
void ApplySaveLogAnswer(AppState& app, int button);

// End of the run: frees the drive list, the engine contexts and the work
// lists, and flushes the log.
void ShutDown(AppState& app);

// m_nOsBits: 64 on a 64-bit machine, 32 on a 32-bit x86 or ARM machine.
void DetectOsBitness(AppState& app);

// The folder the update client downloads into (inside the install folder),
// and the download that start-up removes when it is left over.
std::filesystem::path UpdateDownloadFolder(const AppState& app);
std::filesystem::path UpdateDownloadFile(const AppState& app);

// Rebuilds the drive list, keeping the lost-volume, RAID and remote nodes
// when any of m_bLostOnDisk, m_bLostOnRaid, m_bLostOnRemote,
// m_bRemoteConnected or m_bRaidDrivesPresent is set; kept nodes are appended
// after the new local nodes with ids continuing from the last one. builder
// builds the local list into m_pDriveList (default: the device layer's
// BuildDriveList). Returns 1.
using DriveListBuilder = std::function<void(AppState&)>;
int RefreshDriveList(AppState& app, const DriveListBuilder& builder = {});

// Unlinks and frees the drive list's nodes for which remove is true (a
// kind-19 node's deep-search data with it); m_pCurrentDrive and
// m_pImageFileNode are cleared when they named a freed node, and the cursor
// is left at the new tail.
void RemoveDriveNodes(AppState& app, const std::function<bool(const DriveNode&)>& remove);

// Frees the active header list, the drive list, the saved-scan source node,
// every engine context and the work lists. m_pCurrentDrive and
// m_pImageFileNode are cleared when they pointed at a freed node.
void FreeDriveList(AppState& app);

// Frees the master header list, the pending renames, the file masks, the
// view masks and the preview buffer.
void FreeWorkLists(AppState& app);

// End-of-work bookkeeping of scans, filters, loads and lost-volume searches:
// clears m_bScanRunning, m_bAbort and m_bConsoleBusy, and sets
// m_bScanHasResults when an engine context exists and the found list holds
// items besides its root (never clears it).
void OnScanFinished(AppState& app);

}  // namespace morvane
