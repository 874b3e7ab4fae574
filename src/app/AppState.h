#pragma once
// The one core state object of a run: everything the application object
// CZOKRAApp holds that the core uses (drive list, source, task code, engine
// contexts, found list, header lists, save request, log ...). The Qt-side
// CZOKRAApp owns one AppState and hands it by reference to every worker.
// Members that only paint (fonts, brushes, window pointers, DPI) live on the
// Qt side.
//
// Shared between threads without a lock, except: flags polled
// across threads are std::atomic, the log has its own lock, and
// m_csScanInfo is the scan-information saver's lock.
//
// Glossary: other spellings of the same members, so that readers of every
// subsystem find them here. Each thing has exactly one member.
//   m_llScanCounter         also m_llRawFileCount
//   m_bEngineContextReady   also m_bEngineReady
//   m_nSelectedDiskNo       also m_nSelectedDisk
//   m_strImageFilePath      also m_strImagePath
//   m_nOpticalRowNo         also m_nSelectedOpticalDrive
//   m_strOpticalLabel       also m_strOpticalMediaLabel
//   m_strOpticalSizeText    also m_strOpticalMediaSize
//   m_strOpticalRootName    the "optical label" of the tree root
//   m_bScanInfoReadOk       also m_nScanInfoLoadResult (0 after a failed load)
//   m_bDocPreviewReady      also m_bDocumentPreviewOk
//   m_bSmartListsReleased   also m_bSmartListsGuard; this member's meaning holds:
//                           set by the saved-scan code, cleared by the refresh
//   m_bSortAscending        also m_bSortDescending with the opposite meaning;
//                           this member holds (1 = ascending)
//   Kept by the found list (scan/FoundList.h, m_pFoundList), not here:
//     m_nCurrentView/m_nView          FoundList::CurrentView()
//     m_nNextTypeNodeId               FoundList::NextTypeNodeId()/TakeTypeNodeId()
//     m_nFoundFolders                 FoundList::FoundFolders()
//     m_nMarkedFolders[v], m_nMarkedFiles[v], m_llMarkedBytes[v]
//                                     FoundList::MarkedCountsOf(v) (VIEW_CLASSIC 0,
//                                     VIEW_FILE_TYPE 1, VIEW_FILTERED 2)
//     m_nRootCheck[v]                 FoundList::RootCheck(v)
//     m_hClassicRoot, m_hFileTypeRoot, m_hFilteredRoot   the views' trees
//     m_pFoundCursor                  FoundList::ResetFoundCursor()/WriteNextScanInfoItem()
//   m_pRunBuffer            a byte vector; m_nRunBufferSize is its size()
//   m_pPreviewBuffer        a byte vector; m_nPreviewBufferLen is its size()
//   m_pFileMaskList         FileMaskNode chain -> vector of UTF-8 masks
//   m_pViewMaskList         ViewMaskEntry chain -> vector of UTF-8 masks
//   m_pPendingRenames       PendingRename chain -> vector of PendingRename (scan/ScanSink.h)
//   m_pFatEngine, m_pNtfsEngine, m_pExfatEngine
//                           m_pEngineContext (one context; its Kind() says which)
//   m_pKeptDrives           local to RefreshDriveList (empty between calls)
//   m_strLogText, m_strLogPending, m_strLogHeader, m_strLogFilePath,
//   m_strLogFileName, m_bSaveLog, m_bLogFileOk, m_fileLog: inside m_log
//   m_szContact[i]          index with CONTACT_* below
//   m_strProductKey         the product values live in the settings store
//                           m_pSettings (GetProductString("Path") ...)
//   SaveRequest, FtpSettings: records of the save request and FTP settings,
//                           base classes of AppState, so both app.m_bSaveZip
//                           and a SaveRequest& work

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Codes.h"
#include "app/RunLog.h"
#include "scan/ScanSink.h"

namespace morvane {

// Types owned by other subsystems; only pointers to them live here.
struct DriveNode;            // device/DriveRecords.h
class FoundList;             // scan/FoundList.h
class HeaderList;            // signatures/HeaderList.h
class EngineContext;         // scan/EngineDispatch.h (FAT, NTFS or exFAT)
struct OpticalContext;       // optical/
struct UdfContext;           // optical/
struct HfsContext;           // optical/
struct OpticalDriveList;     // optical/
class CRemoteAgentClient;    // device/ (remote agent client)
class CAutoUpdater;          // app/ (update client)
struct RaidState;            // raid/: RaidConfig, RAID vectors, candidates
struct EmailState;           // email/: PST and DBX state
class MdfReader;             // preview/
struct MdfTables;            // preview/
class Settings;              // platform/Settings.h

// Owning pointer to a context whose type only its engine knows; the engine
// supplies the deleter (which releases what the context holds, then frees it).
template <class T>
using ContextPtr = std::unique_ptr<T, void (*)(T*)>;

template <class T>
ContextPtr<T> NullContext() { return ContextPtr<T>(nullptr, nullptr); }

// A zeroed context with a plain delete; call where T is complete. Engines whose
// contexts hold resources pass their own deleter instead.
template <class T>
ContextPtr<T> MakeContext() {
    return ContextPtr<T>(new T{}, [](T* p) { delete p; });
}

// Criteria of the results-view filter (the dialog "Set File Mask").
struct MaskFilter {
    uint64_t llSizeMax = 0;
    uint64_t llSizeMin = 0;
    int nLastDays = 0;
    int nLastMonths = 0;
    int betweenRight[3] = {0, 0, 0};  // year, month, day
    int betweenLeft[3] = {0, 0, 0};
    int bDeleted = 1;
    int bExisting = 1;
    int bLastDaysOn = 0;
    int bLastMonthsOn = 0;
    int bBetweenOn = 0;
    int bDateModified = 0;
    int bDateCreated = 0;
    int bDateAccessed = 0;
    int bSizeMinOn = 0;
    int bSizeMaxOn = 0;
};

// Preview rectangle inside the console (pixels).
struct PreviewRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The save request (destination dialog and saving options).
struct SaveRequest {
    int m_bSaveZip = 0;
    int m_bSaveConfirmed = 0;
    int m_bSaveByOption = 0;
    uint8_t m_nSaveOption = 0;
    uint8_t m_nSaveDestKind = 0;
    uint8_t m_nZipMode = 0;
    std::string m_szSaveDestPath;  // local folder, FTP folder or agent folder
};

// The FTP destination as typed. The password is never logged or written to
// a file.
struct FtpSettings {
    std::string m_strRemoteDestPath;   // folder on the FTP server or the agent
    std::string m_strFtpServer;
    std::string m_strFtpPortText;
    std::string m_strFtpUser;
    std::string m_strFtpPassword;
    int m_nFtpPort = 0;                // m_strFtpPortText as a number, 0 when empty
};

// Indexes of m_szContact, the product values shown by the About box.
enum ContactIndex : int {
    CONTACT_HOMEPAGE = 0, CONTACT_SALES, CONTACT_TEL1, CONTACT_TEL1VAL, CONTACT_TEL2, CONTACT_TEL2VAL,
    CONTACT_TEL3, CONTACT_TEL3VAL, CONTACT_TEL4, CONTACT_TEL4VAL, CONTACT_TEL5, CONTACT_TEL5VAL,
    CONTACT_TEL6, CONTACT_TEL6VAL, CONTACT_MESSENGER, CONTACT_MESSENGERVAL, CONTACT_EMAILSUP,
    CONTACT_SUPTICK, CONTACT_KB, CONTACT_HOMEPAGETEXT, CONTACT_SALESTEXT, CONTACT_EMAILSUPTEXT,
    CONTACT_SUPTICKTEXT, CONTACT_KBTEXT, CONTACT_COUNT
};
// Product-key value names, in m_szContact order.
extern const std::array<const char*, CONTACT_COUNT> kContactValueNames;

inline constexpr int kIconKeyCount = 60;

struct AppState : SaveRequest, FtpSettings {
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // ---- log (m_log is thread-safe) ----
    RunLog m_log;
    void AddLog(std::string_view text, bool heading = false) { m_log.AddLog(text, heading); }
    bool FlushLog() { return m_log.FlushLog(); }

    // ---- group 1: drive list and the chosen source ----
    CRemoteAgentClient* m_pAgentClient = nullptr;  // owned by the remote agent code that connects it
    std::shared_ptr<OpticalDriveList> m_pOpticalDrives;
    int m_hOpticalDevice = -1;                     // descriptor of the selected optical drive; its opener closes it
    DriveNode* m_pDriveCursor = nullptr;   // shared walk cursor and append tail
    DriveNode* m_pDriveList = nullptr;     // head of the drive list; freed by FreeDriveList
    DriveNode* m_pCurrentDrive = nullptr;  // source of the next task (not owning)
    DriveNode* m_pExtraDrive = nullptr;    // source node read back from saved scan information (owning)
    DriveNode* m_pImageFileNode = nullptr; // node AddImageFileNode appended last (not owning)

    std::shared_ptr<RaidState> m_pRaid;    // RAID set description, vectors and candidates
    int m_nRaidParityOrder = 0;
    uint64_t m_nRaidDiskSectors = 0;
    // History index hInfo and the records added in this run, as their 589-byte records.
    std::vector<std::array<uint8_t, 589>> m_infoRecords;

    // ---- group 2: scan results, engines and views ----
    uint64_t m_llScanCounter = 0;          // raw files posted in the current scan
    uint8_t m_bFindHasHit[3] = {0, 0, 0};
    std::string m_strLastFindText[3];
    std::shared_ptr<FoundList> m_pFoundList;
    std::string m_strPreviewTempPath;
    // The engine context of the last scan (its Kind() names the engine); it
    // stays for the saver and the previews. Destroying it releases it.
    std::unique_ptr<EngineContext> m_pEngineContext;
    ContextPtr<OpticalContext> m_pOpticalContext = NullContext<OpticalContext>();
    ContextPtr<UdfContext> m_pUdfContext = NullContext<UdfContext>();
    ContextPtr<HfsContext> m_pHfsContext = NullContext<HfsContext>();
    std::shared_ptr<MdfReader> m_pMdfReader;
    std::shared_ptr<MdfTables> m_pMdfTables;
    PreviewRect m_rcPreview;
    std::mutex m_csScanInfo;               // held by the scan-information saver for its whole run
    uint8_t m_nOpticalRowNo = 0;
    std::string m_strOpticalSizeText;
    std::string m_strOpticalLabel;
    int m_bAudioDisc = 0;

    // ---- group 3: work lists and choices ----
    std::string m_strOpticalRootName;
    int m_nAdvanceFsChoice = SCAN_AS_NONE;
    std::vector<uint8_t> m_pRunBuffer;     // NTFS run decoding buffer
    std::vector<std::string> m_pFileMaskList;  // save filter masks (UTF-8), in the order added
    int m_nSaveDialogResult = 0;
    uint8_t m_nFileMaskMode = 0;           // 0 include, 1 exclude
    uint8_t m_bLostOnDisk = 0;
    uint8_t m_bLostInImage = 0;
    uint8_t m_bLostOnRaid = 0;
    uint8_t m_bLostOnRemote = 0;
    uint8_t m_bOpticalMediaFound = 0;
    std::vector<PendingRename> m_pPendingRenames;
    std::vector<std::string> m_pViewMaskList;     // results-view filter masks (UTF-8)
    std::shared_ptr<HeaderList> m_pMasterHeaderList;  // all records of HeaderFile.cfg
    std::shared_ptr<HeaderList> m_pActiveHeaderList;  // records used by raw recovery

    // ---- group 5: paths and configuration texts ----
    std::string m_strInstallPath;          // product value Path: hInfo, HeaderFile.cfg, ...
    std::string m_strOpticalTempPath;      // optical reader's temporary file
    std::array<std::string, kIconKeyCount> m_strIconKeys;
    std::string m_strProductKey;           // name of the product values' section in the settings store
    std::shared_ptr<Settings> m_pSettings; // the settings store (product values, profile); set at start-up
    std::string m_szWorkPath;              // scratch path
    uint8_t m_bEngineContextReady = 0;     // an engine context is set up for a source
    uint8_t m_bHexPreviewShown = 0;
    uint8_t m_bRegionDialogOpen = 0;
    uint8_t m_bFirstDriveLoad = 1;
    uint8_t m_bRaidConstructed = 0;
    uint8_t m_bRaidDrivesPresent = 0;
    uint8_t m_bRemoteConnected = 0;
    uint8_t m_bRemoteRefreshNeeded = 0;
    std::array<std::string, CONTACT_COUNT> m_szContact;
    std::string m_szExeName;               // product value ExeName

    // ---- group 6: counters and run flags ----
    int m_nFindRow = 0;
    int m_nPreviewImageSize = 0;
    int m_nFilterFiles = 0;
    int m_nFilterEntries = 0;
    int m_nFilterFolders = 0;
    uint64_t m_llFilterBytes = 0;
    uint8_t m_nFixedDiskCount = 0;
    uint8_t m_nRemovableDiskCount = 0;
    int m_bAbsoluteSectors = 0;
    int m_bSmartListsReleased = 0;
    std::atomic<int> m_bBusy{0};
    std::atomic<int> m_bLoadingScanInfo{0};
    int m_bDocPreviewReady = 1;
    int m_bScanInfoReadOk = 1;
    int m_bPreviewTempDeleted = 1;
    int m_bPdfControlCreated = 0;
    uint8_t m_bTryPicturePreview = 0;
    uint8_t m_bPictureTooLarge = 0;
    int m_nDeletedScanStyle = 0;
    int m_bLostListSaved = 1;
    int m_bScanInfoHasLostList = 0;
    int m_bLoadedScanHasLostList = 0;
    int m_bScanInfoLoadFailed = 0;
    int m_bSkipScanInfoPrompt = 0;
    int m_bSortAscending = 0;
    uint8_t m_nSortColumn = 0;
    int m_bToolsTab = 0;
    int m_bSetRaw = 1;                     // profile Raw/SetRaw (default 1)
    std::atomic<int> m_bScanRunning{0};
    std::atomic<int> m_bAbort{0};
    std::atomic<int> m_bScanHasResults{0};
    int m_bCheckUpdate = 0;
    std::atomic<int> m_bConsoleBusy{0};
    int m_nOsBits = 0;
    int m_nRemoteDiskBase = 0;             // id of the last local disk node when the agent's list arrived

    // ---- group 7: task codes and ranges ----
    uint8_t m_bPhotoVolume = 0;
    uint8_t m_bPhotoDisk = 0;
    std::atomic<int> m_bDrivesChanged{0};
    std::atomic<int> m_bMainWindowIdle{1};
    int m_nMainTab = 0;
    int m_nScanMode = 0;
    int m_nSourceKind = SOURCE_LOCAL;
    int m_nSelectedDiskNo = 0;
    int m_nOpticalSectorSize = 0;
    unsigned m_nOpticalMediaCount = 0;
    MaskFilter m_maskFilter;
    int m_bPreviewAsHex = 0;
    int m_nCloneSourceDisk = 0;
    int m_nCloneDestDisk = 0;
    std::string m_strCloneSource;
    std::string m_strCloneDest;
    uint64_t m_nCloneSectors = 0;
    uint64_t m_llScanDiskSectors = 0;
    uint32_t m_nLostVolumeCount = 0;       // never reset in a run
    int m_bSourceChosen = 0;
    uint64_t m_llRangeStart = 0;
    uint64_t m_llRegionStart = 0;
    uint64_t m_llRegionEnd = 0;
    uint64_t m_llRangeEnd = 0;
    uint64_t m_llRegionBytes = 0;          // (m_llRegionEnd - m_llRegionStart) * 512
    std::string m_strStatusText;
    std::string m_strFinalStatusText;
    std::string m_strImageFilePath;
    std::string m_strImageFileName;
    std::string m_strScanInfoPath;
    std::string m_strSelectedFsName;
    std::string m_szScanDate;              // "%d-%b-%Y"
    std::vector<uint8_t> m_pPreviewBuffer; // selected file's bytes for the previews

    // ---- group 8: update and e-mail ----
    std::shared_ptr<CAutoUpdater> m_pUpdater;
    std::string m_strInstallerPath;
    std::atomic<int> m_bUpdateCancelled{1};
    std::atomic<int> m_bDownloadRunning{0};
    std::shared_ptr<EmailState> m_pEmail;
};

}  // namespace morvane
