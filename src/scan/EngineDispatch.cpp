#include "scan/EngineDispatch.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/Codes.h"
#include "device/DriveRecords.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

std::mutex g_engineMutex;
std::array<std::optional<EngineEntries>, 3> g_engines;

size_t IndexOf(EngineKind kind) { return static_cast<size_t>(kind); }

struct ScanSinks {
    IScanProgress* progress = nullptr;
    IQuestionSink* questions = nullptr;
};
std::mutex g_sinkMutex;
std::map<const AppState*, ScanSinks> g_sinks;

bool IsRangeKind(uint8_t kind) {
    switch (kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_DISK_IMAGE:
    case NODE_OPTICAL_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_RAID_DRIVE:
    case NODE_REMOTE_DISK:
        return true;
    default:
        return false;
    }
}

bool HasDiskDetailKind(uint8_t kind) {
    return kind != NODE_OPTICAL_IMAGE && IsRangeKind(kind);
}

std::optional<EngineKind> KindOf(ScanContextChoice c) {
    switch (c) {
    case ScanContextChoice::Fat: return EngineKind::Fat;
    case ScanContextChoice::Ntfs: return EngineKind::Ntfs;
    case ScanContextChoice::Exfat: return EngineKind::Exfat;
    default: return std::nullopt;
    }
}

void LogUnavailable(AppState& app, const char* what) {
    app.AddLog(std::string(what) + " is not available in this build; the scan ends without results.");
}

}  // namespace

void RegisterEngine(EngineKind kind, const EngineEntries& entries) {
    std::lock_guard lock(g_engineMutex);
    g_engines[IndexOf(kind)] = entries;
}

const EngineEntries* RegisteredEngine(EngineKind kind) {
    std::lock_guard lock(g_engineMutex);
    auto& e = g_engines[IndexOf(kind)];
    return e ? &*e : nullptr;
}

void UnregisterAllEngines() {
    std::lock_guard lock(g_engineMutex);
    for (auto& e : g_engines) e.reset();
}

const char* EngineName(EngineKind kind) {
    switch (kind) {
    case EngineKind::Fat: return "FAT";
    case EngineKind::Ntfs: return "NTFS";
    case EngineKind::Exfat: return "exFAT";
    }
    return "?";
}

// ---------------------------------------------------------------- the choice

ScanDispatch ChooseScanDispatch(const ScanDispatchInput& in) {
    ScanDispatch d;
    if (in.scanMode == SCAN_SAVED_INFO) {
        d.task = ScanTask::LoadScanInfo;
        return d;
    }
    if (in.scanMode == SCAN_OPTICAL) {
        d.context = ScanContextChoice::Optical;
        d.task = ScanTask::Optical;
        return d;
    }
    const bool advanced = in.scanMode == SCAN_ADVANCED;
    const bool rangeRaw = in.scanMode == SCAN_RAW && ((in.hasNode && IsRangeKind(in.nodeKind)) || in.photoVolume);
    // The context, first matching row wins.
    if (in.photoVolume || (in.hasNode && HasDiskDetailKind(in.nodeKind))) {
        d.context = ScanContextChoice::Fat;
    } else if (IsNtfsFsCode(in.fsCode)) {
        if (!advanced) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
    } else if (in.fsCode == FS_CODE_EXFAT) {
        if (!advanced) d.context = ScanContextChoice::Exfat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_EXFAT) d.context = ScanContextChoice::Exfat;
    } else {
        if (!advanced) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
    }
    // A range scan needs the FAT context whatever the node's file system.
    if (rangeRaw) d.context = ScanContextChoice::Fat;
    if (d.context == ScanContextChoice::None) return d;
    switch (in.scanMode) {
    case SCAN_RAW: d.task = rangeRaw ? ScanTask::RangeRaw : ScanTask::Raw; break;
    case SCAN_QUICK: d.task = ScanTask::Quick; break;
    case SCAN_DELETED: d.task = in.deletedScanStyle == 1 ? ScanTask::QuickDeleted : ScanTask::DeletedDeep; break;
    case SCAN_ADVANCED: d.task = ScanTask::Advanced; break;
    default: d.task = ScanTask::None; break;
    }
    return d;
}

ScanDispatchInput DispatchInputFrom(const AppState& app) {
    ScanDispatchInput in;
    in.scanMode = app.m_nScanMode;
    in.advanceFsChoice = app.m_nAdvanceFsChoice;
    in.deletedScanStyle = app.m_nDeletedScanStyle;
    in.photoVolume = app.m_bPhotoVolume != 0;
    if (const DriveNode* node = app.m_pCurrentDrive) {
        in.hasNode = true;
        in.nodeKind = node->kind;
        if (const VolumeDetail* v = node->Volume()) in.fsCode = v->fsCode;
    }
    return in;
}

// ---------------------------------------------------------------- sinks

IScanProgress* CurrentScanProgress(const AppState& app) {
    std::lock_guard lock(g_sinkMutex);
    auto it = g_sinks.find(&app);
    return it == g_sinks.end() ? nullptr : it->second.progress;
}

IQuestionSink* CurrentQuestionSink(const AppState& app) {
    std::lock_guard lock(g_sinkMutex);
    auto it = g_sinks.find(&app);
    return it == g_sinks.end() ? nullptr : it->second.questions;
}

void SetCurrentScanSinks(const AppState& app, IScanProgress* progress, IQuestionSink* questions) {
    std::lock_guard lock(g_sinkMutex);
    if (!progress && !questions) g_sinks.erase(&app);
    else g_sinks[&app] = {progress, questions};
}

bool LiveEngineCounters(const AppState& app, EngineCounters& out) {
    std::optional<EngineKind> kind;
    if (app.m_pFatEngine) kind = EngineKind::Fat;
    else if (app.m_pNtfsEngine) kind = EngineKind::Ntfs;
    else if (app.m_pExfatEngine) kind = EngineKind::Exfat;
    if (!kind) return false;
    const EngineEntries* e = RegisteredEngine(*kind);
    if (!e || !e->GetCounters) return false;
    return e->GetCounters(app, out);
}

// ---------------------------------------------------------------- the worker

namespace {

void FreePreviousContexts(AppState& app) {
    const struct {
        EngineKind kind;
        bool present;
    } order[] = {{EngineKind::Fat, static_cast<bool>(app.m_pFatEngine)},
                 {EngineKind::Ntfs, static_cast<bool>(app.m_pNtfsEngine)},
                 {EngineKind::Exfat, static_cast<bool>(app.m_pExfatEngine)}};
    for (const auto& o : order) {
        if (!o.present) continue;
        const EngineEntries* e = RegisteredEngine(o.kind);
        if (e && e->FreeContext) e->FreeContext(app);
    }
    // Whatever an engine left behind is released by its deleter.
    app.m_pFatEngine.reset();
    app.m_pNtfsEngine.reset();
    app.m_pExfatEngine.reset();
}

bool ContextPresent(const AppState& app, EngineKind kind) {
    switch (kind) {
    case EngineKind::Fat: return static_cast<bool>(app.m_pFatEngine);
    case EngineKind::Ntfs: return static_cast<bool>(app.m_pNtfsEngine);
    case EngineKind::Exfat: return static_cast<bool>(app.m_pExfatEngine);
    }
    return false;
}

// Runs the chosen engine; false when it (or the entry the task needs) is missing.
bool RunEngine(AppState& app, EngineKind kind, ScanTask task, int fromImage) {
    const EngineEntries* e = RegisteredEngine(kind);
    const std::string name = std::string("The ") + EngineName(kind) + " engine";
    if (!e || !e->AllocateContext) {
        LogUnavailable(app, name.c_str());
        return false;
    }
    // Every entry the task needs must be there before anything runs.
    bool ok = true;
    switch (task) {
    case ScanTask::RangeRaw: ok = e->InitSectorRange && e->RawSectorScan; break;
    case ScanTask::Raw: ok = e->InitContext && e->RawScan; break;
    case ScanTask::Quick:
    case ScanTask::QuickDeleted: ok = e->InitContext && e->QuickScan; break;
    case ScanTask::DeletedDeep:
        ok = e->InitContext && (kind == EngineKind::Fat ? e->AdvancedScan != nullptr
                                : kind == EngineKind::Ntfs ? e->QuickScan != nullptr
                                                           : e->DeletedScan != nullptr);
        break;
    case ScanTask::Advanced: ok = e->InitContext && e->AdvancedScan; break;
    default: break;
    }
    if (!ok) {
        LogUnavailable(app, (name + " (this scan)").c_str());
        return false;
    }
    e->AllocateContext(app);
    if (!ContextPresent(app, kind)) {
        LogUnavailable(app, name.c_str());
        return false;
    }
    // Set-up.
    if (task == ScanTask::RangeRaw) e->InitSectorRange(app, fromImage, app.m_llRangeStart, app.m_llRangeEnd);
    else e->InitContext(app, fromImage);
    // The task.
    switch (task) {
    case ScanTask::RangeRaw: e->RawSectorScan(app); break;
    case ScanTask::Raw: e->RawScan(app); break;
    case ScanTask::Quick: e->QuickScan(app, 0); break;
    case ScanTask::QuickDeleted: e->QuickScan(app, 1); break;
    case ScanTask::DeletedDeep:
        if (kind == EngineKind::Fat) e->AdvancedScan(app, 1);
        else if (kind == EngineKind::Ntfs) e->QuickScan(app, 1);
        else e->DeletedScan(app);  // sets its deleted-only and deep-search flags itself
        break;
    case ScanTask::Advanced: e->AdvancedScan(app, 0); break;
    default: break;
    }
    return true;
}

void EndScan(AppState& app, IScanProgress& progress) {
    FoundListOf(app).FlushNotices();
    OnScanFinished(app);
    UpdateStatusLine(app, 0);
    app.m_strFinalStatusText = app.m_strStatusText;
    app.FlushLog();
    SetCurrentScanSinks(app, nullptr, nullptr);
    progress.ScanEnded();
}

}  // namespace

int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options) {
    SetCurrentScanSinks(app, &progress, options.questions);
    progress.SetMainPos(0);
    progress.SetSecondPos(0);
    app.m_llScanCounter = 0;
    FoundList& found = FoundListOf(app);
    found.SetScanMode(app.m_nScanMode);

    const ScanDispatch d = ChooseScanDispatch(DispatchInputFrom(app));
    if (d.task == ScanTask::LoadScanInfo) {
        if (options.loadScanInfo) {
            options.loadScanInfo(app);  // the loader ends the scan
            return 0;
        }
        app.AddLog("Loading saved scan information is not available in this build.");
        EndScan(app, progress);
        return 0;
    }

    FreePreviousContexts(app);
    app.m_bScanRunning = 1;
    app.m_bAbort = 0;
    app.m_bAbsoluteSectors = (app.m_bPhotoVolume || app.m_bPhotoDisk || app.m_nSourceKind == SOURCE_RAID ||
                              app.m_nSourceKind == SOURCE_REMOTE)
                                 ? 1
                                 : 0;
    int fromImage = 0;
    if (d.task != ScanTask::Optical && app.m_pCurrentDrive) fromImage = app.m_pCurrentDrive->imagePath.size() > 1 ? 1 : 0;

    if (d.task == ScanTask::Optical) {
        app.m_bAbsoluteSectors = 1;
        LogUnavailable(app, "Optical media recovery");
    } else if (d.context == ScanContextChoice::None) {
        // An Advance Recovery choice that does not fit the volume.
        app.AddLog("The chosen file system does not fit this volume; nothing was scanned.");
    } else if (auto kind = KindOf(d.context); kind && d.task != ScanTask::None) {
        RunEngine(app, *kind, d.task, fromImage);
    }
    EndScan(app, progress);
    return 0;
}

}  // namespace morvane
