// The scan worker and the one table through which it reaches the engines.
// Each engine (FAT, NTFS, exFAT) fills an EngineEntries with wrappers around
// its own functions; the program registers them at start (RegisterEngine).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

struct AppState;
class IScanProgress;
class IQuestionSink;

// The counters an engine keeps of what it found (status line, "has results").
struct EngineCounters {
    uint64_t foundBytes = 0;
    int64_t foundFiles = 0;
    int64_t foundFolders = 0;
    int64_t foundEntries = 0;   // running count of posted entries (ItemCount / EntryCount)
};

struct EngineEntries {              // one per engine: FAT, NTFS, exFAT
    void (*AllocateContext)(AppState&) = nullptr;       // zeroed context into m_pFatEngine / m_pNtfsEngine / m_pExfatEngine
    void (*FreeContext)(AppState&) = nullptr;           // FatFreeContext etc., then release
    int (*InitContext)(AppState&, int fromImage) = nullptr;        // FatInitContext / NtfsInitContext / ExfatInitContext
    int (*QuickScan)(AppState&, int deletedOnly) = nullptr;        // FatQuickScan / NtfsQuickScan / ExfatQuickScan
    int (*AdvancedScan)(AppState&, int deletedOnly) = nullptr;     // FatAdvancedScan / NtfsAdvancedScan / ExfatAdvancedScan
    int (*DeletedScan)(AppState&) = nullptr;                       // ExfatDeletedScan (exFAT only; null elsewhere)
    int (*RawScan)(AppState&) = nullptr;                           // FatRawScan / NtfsRawScan / ExfatRawScan
    int (*InitSectorRange)(AppState&, int fromImage, uint64_t first, uint64_t last) = nullptr;  // FAT only
    int (*RawSectorScan)(AppState&) = nullptr;                     // FAT only
    // Optional (may stay null): the live context's counters; false when the
    // engine has no context. Used by the status line and the end of a scan.
    bool (*GetCounters)(const AppState&, EngineCounters&) = nullptr;
};

enum class EngineKind { Fat, Ntfs, Exfat };

// A null entry or an unregistered engine: the worker logs that the engine is
// not available and ends the scan cleanly.
void RegisterEngine(EngineKind kind, const EngineEntries& entries);
// The registered table, or null.
const EngineEntries* RegisteredEngine(EngineKind kind);
void UnregisterAllEngines();  // tests
const char* EngineName(EngineKind kind);  // "FAT", "NTFS", "exFAT"

// ---- the choice the worker makes (a pure function, tested by tables) ----

enum class ScanContextChoice { None, Fat, Ntfs, Exfat, Optical };

enum class ScanTask {
    None,          // no context, or a task code the worker does not run
    LoadScanInfo,  // SCAN_SAVED_INFO: the loader does the work
    Optical,       // SCAN_OPTICAL
    RangeRaw,      // InitSectorRange + RawSectorScan (FAT)
    Raw,           // RawScan
    Quick,         // QuickScan(ctx, 0)
    QuickDeleted,  // QuickScan(ctx, 1)
    DeletedDeep,   // FAT AdvancedScan(ctx, 1); NTFS QuickScan(ctx, 1); exFAT DeletedScan
    Advanced,      // AdvancedScan(ctx, 0)
};

struct ScanDispatchInput {
    int scanMode = 0;           // m_nScanMode
    bool hasNode = false;       // m_pCurrentDrive set
    uint8_t nodeKind = 0;       // NODE_*
    uint8_t fsCode = 0;         // VolumeDetail fsCode (0 for disk kinds)
    int advanceFsChoice = 0;    // m_nAdvanceFsChoice (SCAN_AS_*)
    int deletedScanStyle = 0;   // m_nDeletedScanStyle
    bool photoVolume = false;   // m_bPhotoVolume
};

struct ScanDispatch {
    ScanContextChoice context = ScanContextChoice::None;
    ScanTask task = ScanTask::None;
};

ScanDispatch ChooseScanDispatch(const ScanDispatchInput& in);
// Fills a ScanDispatchInput from the application state.
ScanDispatchInput DispatchInputFrom(const AppState& app);

// ---- the worker ----

struct ScanThreadOptions {
    IQuestionSink* questions = nullptr;  // engines' questions (null: none asked)
    // SCAN_SAVED_INFO: starts the loader of saved scan information (the
    // console's StartLoadScanInfo), which ends the scan itself. Null: the
    // worker logs that no loader is present and ends the scan.
    std::function<void(AppState&)> loadScanInfo;
};

// The scan worker: frees the previous contexts, chooses and sets up the
// engine context, runs the task, then ends the scan (OnScanFinished of
// app/AppLifecycle.h, status line, final status text, FlushLog,
// progress.ScanEnded()). Returns 0.
// Runs on the caller's thread; the screens start it on a std::thread.
int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options = {});

// The progress sink and question sink of the scan running on `app` (null when
// none): what the engines' contexts keep as "the dialog".
IScanProgress* CurrentScanProgress(const AppState& app);
IQuestionSink* CurrentQuestionSink(const AppState& app);
void SetCurrentScanSinks(const AppState& app, IScanProgress* progress, IQuestionSink* questions);

// Counters of the live engine context (first present of FAT, NTFS, exFAT);
// false when no context exists or its engine gives no counters.
bool LiveEngineCounters(const AppState& app, EngineCounters& out);

}  // namespace morvane
