#pragma once
// The one core state object of a run: everything the application object
// CZOKRAApp holds that the core uses, as one record per subsystem:
//   app.source      drive list and the chosen source, sector range and region
//   app.start       the start window's tab and idle flag
//   app.scan        task codes, engine contexts, found list, run flags, views,
//                   results filter, find
//   app.signatures  header lists and the raw-recovery switch
//   app.save        save request, FTP settings, save filter (app.save is a
//                   SaveRequest and an FtpSettings)
//   app.scaninfo    saved scan information and lost volumes
//   app.remote      remote agent client and its flags
//   app.preview     preview buffer and preview state
//   app.optical     optical drives, media and reader contexts
//   app.raid        RAID flags
//   app.disktools   disk tools (clone) choices
//   app.email       e-mail state (PST, DBX)
//   app.config      install path, settings store, product texts, icon keys
//   app.update      update client and installer
// The run log (m_log, AddLog, FlushLog) stays at the top. The Qt-side
// CZOKRAApp owns one AppState and hands it by reference to every worker.
// Members that only paint (fonts, brushes, window pointers, DPI) live on the
// Qt side.
//
// Shared between threads without a lock, except: flags polled
// across threads are std::atomic and the log has its own lock.
//
// Glossary: other spellings of the same members, so that readers of every
// subsystem find them here. Each thing has exactly one member.
//   scan.m_llScanCounter            also m_llRawFileCount
//   scan.m_bEngineContextReady      also m_bEngineReady
//   scan.m_pEngineContext           also m_pFatEngine, m_pNtfsEngine, m_pExfatEngine: one
//                                   context, whose Kind() says which engine
//   source.m_nSelectedDiskNo        also m_nSelectedDisk
//   source.m_strImageFilePath       also m_strImagePath
//   optical.m_strOpticalLabel       also m_strOpticalMediaLabel
//   optical.m_strOpticalRootName    the "optical label" of the tree root
//   scaninfo.m_bScanInfoReadOk      also m_nScanInfoLoadResult (0 after a failed load)
//   scaninfo.m_bSmartListsReleased  also m_bSmartListsGuard; this member's meaning
//                                   holds: set by the saved-scan code, cleared by the refresh
//   Kept by the found list (scan/FoundList.h, scan.m_pFoundList), not here:
//     m_nCurrentView/m_nView          FoundList::CurrentView()
//     m_nNextTypeNodeId               FoundList::NextTypeNodeId()/TakeTypeNodeId()
//     m_nFoundFolders                 FoundList::FoundFolders()
//     m_nMarkedFolders[v], m_nMarkedFiles[v], m_llMarkedBytes[v]
//                                     FoundList::MarkedCountsOf(v) (VIEW_CLASSIC 0,
//                                     VIEW_FILE_TYPE 1, VIEW_FILTERED 2)
//     m_nRootCheck[v]                 FoundList::RootCheck(v)
//     m_hClassicRoot, m_hFileTypeRoot, m_hFilteredRoot   the views' trees
//     m_pFoundCursor                  FoundList::ResetFoundCursor()/WriteNextScanInfoItem()
//   preview.m_pPreviewBuffer        a byte vector; m_nPreviewBufferLen is its size()
//   Kept by the screens that own them, not here (records of the screen only):
//     m_bSortAscending, m_nSortColumn the results list's FileListModel and the header
//                                     list's CEditList, each its own (1 = ascending;
//                                     also m_bSortDescending with the opposite meaning)
//     m_rcPreview                     the console's preview area (its widget's geometry)
//     start.m_bToolsTab               CZOKRADlg::ToolsTab()
//     optical.m_strOpticalMediaSize   CDRecovery::MediaSize()
//   save.m_pFileMaskList            FileMaskNode chain -> vector of UTF-8 masks
//   scan.m_pViewMaskList            ViewMaskEntry chain -> vector of UTF-8 masks
//   scan.m_pPendingRenames          PendingRename chain -> vector of PendingRename
//                                   (scan/ScanSink.h)
//   m_pKeptDrives                   local to RefreshDriveList (empty between calls)
//   m_strLogText, m_strLogPending, m_strLogHeader, m_strLogFilePath,
//   m_strLogFileName, m_bSaveLog, m_bLogFileOk, m_fileLog: inside m_log
//   config.m_szContact[i]           index with CONTACT_* below
//   config.m_strProductKey          the product values live in the settings store
//                                   config.m_pSettings (GetProductString("Path") ...)
//   SaveRequest, FtpSettings: records of the save request and FTP settings,
//                                   base classes of SaveRecord, so both app.save.m_bSaveZip
//                                   and a SaveRequest& bound to app.save work

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RunLog.h"
#include "save/SaveJob.h"
#include "device/SourceKinds.h"
#include "scan/MaskFilter.h"
#include "scan/ScanSink.h"
#include "scan/TaskCodes.h"

namespace morvane {

// Types owned by other subsystems; only pointers to them live here.
struct DeviceMap;          // device/DeviceMap.h
struct DriveNode;          // device/DriveRecords.h
class FoundList;           // scan/FoundList.h
class HeaderList;          // signatures/HeaderList.h
struct OpticalContext;     // optical/
struct UdfContext;         // optical/
struct HfsContext;         // optical/
struct OpticalDriveList;   // optical/
struct RaidSetState;       // raid/RaidSet.h
class VirtualRaidDisk;     // raid/VirtualRaidDisk.h
class CRemoteAgentClient;  // remote/RemoteAgentClient.h
class CAutoUpdater;        // update/AutoUpdater.h
class Settings;            // platform/Settings.h
class EngineContext;       // scan/EngineDispatch.h (FAT, NTFS or exFAT)
struct AppState;

// Owning pointer to a context whose type only its engine knows; the engine
// supplies the deleter (which releases what the context holds, then frees it).
template <class T>
using ContextPtr = std::unique_ptr<T, void (*)(T*)>;

template <class T>
ContextPtr<T> NullContext() {
    return ContextPtr<T>(nullptr, nullptr);
}

// A zeroed context with a plain delete; call where T is complete. Engines whose
// contexts hold resources pass their own deleter instead.
template <class T>
ContextPtr<T> MakeContext() {
    return ContextPtr<T>(new T{}, [](T* p) { delete p; });
}

// Indexes of m_szContact, the product values shown by the About box.
enum ContactIndex : int {
    CONTACT_HOMEPAGE = 0,
    CONTACT_SALES,
    CONTACT_TEL1,
    CONTACT_TEL1VAL,
    CONTACT_TEL2,
    CONTACT_TEL2VAL,
    CONTACT_TEL3,
    CONTACT_TEL3VAL,
    CONTACT_TEL4,
    CONTACT_TEL4VAL,
    CONTACT_TEL5,
    CONTACT_TEL5VAL,
    CONTACT_TEL6,
    CONTACT_TEL6VAL,
    CONTACT_MESSENGER,
    CONTACT_MESSENGERVAL,
    CONTACT_EMAILSUP,
    CONTACT_SUPTICK,
    CONTACT_KB,
    CONTACT_HOMEPAGETEXT,
    CONTACT_SALESTEXT,
    CONTACT_EMAILSUPTEXT,
    CONTACT_SUPTICKTEXT,
    CONTACT_KBTEXT,
    CONTACT_COUNT
};
// Product-key value names, in m_szContact order.
extern const std::array<const char*, CONTACT_COUNT> kContactValueNames;

inline constexpr int kIconKeyCount = 60;

// The drive list and the source of the next task, with the sector range and
// region chosen on it.
struct SourceRecord {
    DriveNode* m_pDriveCursor = nullptr;    // shared walk cursor and append tail
    DriveNode* m_pDriveList = nullptr;      // head of the drive list; freed by FreeDriveList
    DriveNode* m_pCurrentDrive = nullptr;   // source of the next task (not owning)
    DriveNode* m_pExtraDrive = nullptr;     // source node read back from saved scan information (owning)
    DriveNode* m_pImageFileNode = nullptr;  // node AddImageFileNode appended last (not owning)
    uint8_t m_nFixedDiskCount = 0;
    uint8_t m_nRemovableDiskCount = 0;
    std::atomic<int> m_bDrivesChanged{0};
    uint8_t m_bFirstDriveLoad = 1;
    int m_nSourceKind = SOURCE_LOCAL;
    int m_nSelectedDiskNo = 0;
    std::string m_strImageFilePath;
    std::string m_strImageFileName;  // the image file name the Disk Image page offers (no extension)
    std::string m_strSelectedFsName;
    uint64_t m_llRangeStart = 0;  // the source's sectors [m_llRangeStart, m_llRangeEnd)
    uint64_t m_llRangeEnd = 0;
    uint64_t m_llRegionStart = 0;  // the chosen part of them, the same way
    uint64_t m_llRegionEnd = 0;
    uint64_t m_llRegionBytes = 0;  // (m_llRegionEnd - m_llRegionStart) * 512
};

// The start window: the chosen tab, its region dialog and whether it is idle.
struct StartRecord {
    int m_nMainTab = 0;
    std::atomic<int> m_bMainWindowIdle{1};
    uint8_t m_bRegionDialogOpen = 0;
};

// A scan: its task codes, the engine contexts, the found list, the run flags,
// and the results views' filter and find hits.
struct ScanRecord {
    int m_nScanMode = 0;
    int m_nAdvanceFsChoice = SCAN_AS_NONE;
    int m_nDeletedScanStyle = 0;
    uint8_t m_bPhotoVolume = 0;
    uint8_t m_bPhotoDisk = 0;
    int m_bAbsoluteSectors = 0;
    // The found list is declared before the engine context so that it outlives it.
    std::shared_ptr<FoundList> m_pFoundList;
    // The engine context of the last scan (its Kind() names the engine); it
    // stays for the saver and the previews. Destroying it releases it.
    std::unique_ptr<EngineContext> m_pEngineContext;
    uint8_t m_bEngineContextReady = 0;  // an engine context is set up for a source
    std::vector<PendingRename> m_pPendingRenames;
    uint64_t m_llScanCounter = 0;  // raw files posted in the current scan
    std::atomic<int> m_bBusy{0};
    std::atomic<int> m_bScanRunning{0};
    std::atomic<int> m_bAbort{0};
    std::atomic<int> m_bScanHasResults{0};
    std::atomic<int> m_bConsoleBusy{0};
    std::string m_strStatusText;
    std::string m_strFinalStatusText;
    // The sinks of the scan running on this state (null between scans): set at
    // the scan's start and end, read by the engines' sink from any thread.
    mutable std::mutex m_sinkMutex;
    IScanProgress* m_pScanProgress = nullptr;
    IQuestionSink* m_pQuestionSink = nullptr;
    std::vector<std::string> m_pViewMaskList;  // results-view filter masks (UTF-8)
    MaskFilter m_maskFilter;
    int m_nFilterFiles = 0;
    int m_nFilterEntries = 0;
    int m_nFilterFolders = 0;
    uint64_t m_llFilterBytes = 0;
    uint8_t m_bFindHasHit[3] = {0, 0, 0};
    std::string m_strLastFindText[3];
};

// The signature header lists and the raw-recovery switch that selects them.
struct SignaturesRecord {
    std::shared_ptr<HeaderList> m_pMasterHeaderList;  // all records of HeaderFile.cfg
    std::shared_ptr<HeaderList> m_pActiveHeaderList;  // records used by raw recovery
    int m_bSetRaw = 1;                                // profile Raw/SetRaw (default 1)
};

// The save request and FTP settings as the dialogs fill them, and the save filter.
struct SaveRecord : SaveRequest, FtpSettings {
    std::vector<std::string> m_pFileMaskList;  // save filter masks (UTF-8), in the order added
    uint8_t m_nFileMaskMode = 0;               // 0 include, 1 exclude
    int m_nSaveDialogResult = 0;
};

// Saved scan information and the lost-volume lists.
struct ScanInfoRecord {
    // History index hInfo and the records added in this run, as their 589-byte records.
    std::vector<std::array<uint8_t, 589>> m_infoRecords;
    std::string m_szScanDate;       // "%d-%b-%Y"
    std::string m_strScanInfoPath;  // the saved item chosen on the Resume page (UTF-8)
    std::atomic<int> m_bLoadingScanInfo{0};
    int m_bScanInfoReadOk = 1;
    int m_bScanInfoLoadFailed = 0;
    int m_bScanInfoHasLostList = 0;
    int m_bLostListSaved = 1;
    uint8_t m_bLostOnDisk = 0;
    uint8_t m_bLostOnRaid = 0;
    uint8_t m_bLostOnRemote = 0;
    uint8_t m_bLostInImage = 0;
    // Numbers the lost volumes found during the whole run ("Std Vol 3 "):
    // a second search goes on counting; never reset.
    uint32_t m_nLostVolumeCount = 0;
    int m_bSmartListsReleased = 0;
};

// The remote agent connection.
struct RemoteRecord {
    CRemoteAgentClient* m_pAgentClient = nullptr;  // owned by the remote agent code that connects it
    uint8_t m_bRemoteConnected = 0;
    uint8_t m_bRemoteRefreshNeeded = 0;
    // The save that reads the agent's disks while it runs (SaveJob::holdSources):
    // its question sink and what tells it the agent is lost; null and empty
    // when no save runs. Guarded by m_saveHoldMutex.
    mutable std::mutex m_saveHoldMutex;
    IQuestionSink* m_pSaveQuestions = nullptr;
    std::function<void()> m_saveSourceLost;
};

// The previews: the selected file's bytes, the temporary file and the hex
// switch.
struct PreviewRecord {
    std::vector<uint8_t> m_pPreviewBuffer;  // selected file's bytes for the previews
    uint32_t m_nPreviewImageSize = 0;       // bytes the picture loader left for the picture viewer
    std::string m_strPreviewTempPath;
    int m_bPreviewTempDeleted = 1;
    int m_bPreviewAsHex = 0;
    uint8_t m_bHexPreviewShown = 0;
    uint8_t m_bTryPicturePreview = 0;  // 0 after a failed picture load: pictures go to hex
    uint8_t m_bPictureTooLarge = 0;    // empty or 20 MiB and more: not read
    // 0 after a failed document preview: the next document goes to hex once.
    // Starts at 1, so the first document after start is tried too.
    int m_bDocumentPreviewOk = 1;
    int m_bPdfControlCreated = 0;
};

// Optical drives, the media in them and the optical readers' contexts.
struct OpticalRecord {
    std::shared_ptr<OpticalDriveList> m_pOpticalDrives;
    unsigned m_nOpticalMediaCount = 0;
    uint8_t m_bOpticalMediaFound = 0;
    ContextPtr<OpticalContext> m_pOpticalContext = NullContext<OpticalContext>();
    ContextPtr<UdfContext> m_pUdfContext = NullContext<UdfContext>();
    ContextPtr<HfsContext> m_pHfsContext = NullContext<HfsContext>();
    std::string m_strOpticalLabel;
    std::string m_strOpticalRootName;
    int m_bAudioDisc = 0;
    int m_nSelectedOpticalDrive = -1;          // the clicked row's drive index on the CD DVD page
    std::vector<std::string> m_opticalImages;  // disc images opened as media, listed after the drives
};

// RAID: whether a set is built and whether RAID member drives are listed;
// the set's description and the virtual disk RAID reads go to (raid/RaidSet.h,
// app/RaidHost.h: RaidSetOf, CurrentRaidDisk).
struct RaidRecord {
    uint8_t m_bRaidConstructed = 0;
    uint8_t m_bRaidDrivesPresent = 0;
    uint8_t m_bRaidListsStale = 0;  // the RAID nodes changed: the Raid Recovery page refills its lists
    std::shared_ptr<RaidSetState> m_pRaidSet;
    // The device map whose disk numbers the set's members carry: after a
    // device change each member is found again by its disk's identity there.
    std::shared_ptr<const DeviceMap> m_pRaidNumberMap;
    std::shared_ptr<const VirtualRaidDisk> m_pRaidDisk;  // guarded by m_raidDiskMutex
    mutable std::mutex m_raidDiskMutex;
};

// Disk tools: the disks chosen for a clone.
struct DiskToolsRecord {
    int m_nCloneSourceDisk = 0;
    int m_nCloneDestDisk = 0;
};

// E-mail recovery (PST, DBX); its subsystem fills this record.
struct EmailRecord {};

// Install path, settings store, product texts and icon keys; set at start-up.
struct ConfigRecord {
    std::string m_strInstallPath;           // product value Path: hInfo, HeaderFile.cfg, ...
    std::shared_ptr<Settings> m_pSettings;  // the settings store (product values, profile); set at start-up
    std::string m_strProductKey;            // name of the product values' section in the settings store
    std::string m_szExeName;                // product value ExeName
    std::array<std::string, CONTACT_COUNT> m_szContact;
    std::array<std::string, kIconKeyCount> m_strIconKeys;
    int m_nOsBits = 0;
};

// The update client, its installer and flags.
struct UpdateRecord {
    std::shared_ptr<CAutoUpdater> m_pUpdater;
    std::string m_strInstallerPath;
    std::atomic<int> m_bUpdateCancelled{1};
    std::atomic<int> m_bDownloadRunning{0};
    int m_bCheckUpdate = 0;
};

struct AppState {
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // ---- log (m_log is thread-safe) ----
    RunLog m_log;
    void AddLog(std::string_view text, bool heading = false) { m_log.AddLog(text, heading); }
    bool FlushLog() { return m_log.FlushLog(); }

    SourceRecord source;
    StartRecord start;
    ScanRecord scan;
    SignaturesRecord signatures;
    SaveRecord save;
    ScanInfoRecord scaninfo;
    RemoteRecord remote;
    PreviewRecord preview;
    OpticalRecord optical;
    RaidRecord raid;
    DiskToolsRecord disktools;
    EmailRecord email;
    ConfigRecord config;
    UpdateRecord update;  // after config: the update client is destroyed before the settings store
};

}  // namespace morvane
