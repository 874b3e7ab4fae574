// The scan worker (declared in scan/EngineDispatch.h): it runs on the
// application state, makes the chosen engine's context over the drive's block
// source and the application's sink, runs the task and ends the scan.
#include <map>
#include <mutex>
#include <optional>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/OpticalHost.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

struct ScanSinks {
    IScanProgress* progress = nullptr;
    IQuestionSink* questions = nullptr;
};
std::mutex g_sinkMutex;
std::map<const AppState*, ScanSinks> g_sinks;

void LogUnavailable(AppState& app, const char* what) {
    app.AddLog(std::string(what) + " is not available in this build; the scan ends without results.");
}

}  // namespace

ScanDispatchInput DispatchInputFrom(const AppState& app) {
    ScanDispatchInput in;
    in.scanMode = app.scan.m_nScanMode;
    in.advanceFsChoice = app.scan.m_nAdvanceFsChoice;
    in.deletedScanStyle = app.scan.m_nDeletedScanStyle;
    in.photoVolume = app.scan.m_bPhotoVolume != 0;
    if (const DriveNode* node = app.source.m_pCurrentDrive) {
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
    return app.scan.m_pEngineContext && app.scan.m_pEngineContext->GetCounters(out);
}

// ---------------------------------------------------------------- the worker

namespace {

// Runs the chosen engine; false when it (or an operation the task needs) is missing.
bool RunEngine(AppState& app, EngineKind kind, ScanTask task, int fromImage) {
    const EngineFactory create = RegisteredEngine(kind);
    const std::string name = std::string("The ") + EngineName(kind) + " engine";
    std::unique_ptr<EngineContext> ctx = create ? create(MakeEngineSetup(app)) : nullptr;
    if (!ctx) {
        LogUnavailable(app, name.c_str());
        return false;
    }
    // Every operation the task needs must be there before anything runs.
    if (!EngineCanRun(*ctx, task)) {
        LogUnavailable(app, (name + " (this scan)").c_str());
        return false;
    }
    app.scan.m_pEngineContext = std::move(ctx);
    // The pages set the range as [start, end): the engine takes the last sector.
    const uint64_t first = app.source.m_llRangeStart, end = app.source.m_llRangeEnd;
    RunEngineTask(task, *app.scan.m_pEngineContext, fromImage, first, end > first ? end - 1 : first);
    return true;
}

void EndScan(AppState& app, IScanProgress& progress) {
    FoundListOf(app).FlushNotices();
    OnScanFinished(app);
    UpdateStatusLine(app, 0);
    app.scan.m_strFinalStatusText = app.scan.m_strStatusText;
    app.FlushLog();
    SetCurrentScanSinks(app, nullptr, nullptr);
    progress.ScanEnded();
}

}  // namespace

int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options) {
    SetCurrentScanSinks(app, &progress, options.questions);
    progress.SetMainPos(0);
    progress.SetSecondPos(0);
    app.scan.m_llScanCounter = 0;
    FoundList& found = FoundListOf(app);
    found.SetScanMode(app.scan.m_nScanMode);

    const ScanDispatch d = ChooseScanDispatch(DispatchInputFrom(app));
    if (d.task == ScanTask::LoadScanInfo) {
        if (options.loadScanInfo) options.loadScanInfo(app);
        else app.AddLog("Loading saved scan information is not available in this build.");
        EndScan(app, progress);
        return 0;
    }

    // The previous context releases what it holds.
    app.scan.m_pEngineContext.reset();
    app.scan.m_bScanRunning = 1;
    app.scan.m_bAbort = 0;
    app.scan.m_bAbsoluteSectors = (app.scan.m_bPhotoVolume || app.scan.m_bPhotoDisk ||
                                   app.source.m_nSourceKind == SOURCE_RAID || app.source.m_nSourceKind == SOURCE_REMOTE)
                                      ? 1
                                      : 0;
    int fromImage = 0;
    if (d.task != ScanTask::Optical && app.source.m_pCurrentDrive)
        fromImage = app.source.m_pCurrentDrive->imagePath.size() > 1 ? 1 : 0;

    if (d.task == ScanTask::Optical) {
        app.scan.m_bAbsoluteSectors = 1;
        if (const OpticalScanRunner run = RegisteredOpticalScanRunner()) run(OpticalScanRequestOf(app), progress);
        else LogUnavailable(app, "Optical media recovery");
    } else if (d.context == ScanContextChoice::None) {
        // An Advance Recovery choice that does not fit the volume.
        app.AddLog("The chosen file system does not fit this volume; nothing was scanned.");
    } else if (auto kind = EngineKindOf(d.context); kind && d.task != ScanTask::None) {
        RunEngine(app, *kind, d.task, fromImage);
    }
    EndScan(app, progress);
    return 0;
}

}  // namespace morvane
