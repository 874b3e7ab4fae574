#include "app/ScanHost.h"

#include <mutex>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/LostVolumeList.h"
#include "app/RaidHost.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "optical/OpticalContext.h"
#include "platform/Settings.h"
#include "scan/FoundList.h"

namespace morvane {

IScanProgress* CurrentScanProgress(const AppState& app) {
    std::lock_guard lock(app.scan.m_sinkMutex);
    return app.scan.m_pScanProgress;
}

IQuestionSink* CurrentQuestionSink(const AppState& app) {
    std::lock_guard lock(app.scan.m_sinkMutex);
    return app.scan.m_pQuestionSink;
}

void SetCurrentScanSinks(AppState& app, IScanProgress* progress, IQuestionSink* questions) {
    std::lock_guard lock(app.scan.m_sinkMutex);
    app.scan.m_pScanProgress = progress;
    app.scan.m_pQuestionSink = questions;
}

ScanRequest ScanRequestOf(AppState& app, IScanProgress& progress, IQuestionSink* questions) {
    ScanRequest r;
    ScanDispatchInput& in = r.choice;
    in.scanMode = app.scan.m_nScanMode;
    in.advanceFsChoice = app.scan.m_nAdvanceFsChoice;
    in.deletedScanStyle = app.scan.m_nDeletedScanStyle;
    in.photoVolume = app.scan.m_bPhotoVolume != 0;
    const DriveNode* node = app.source.m_pCurrentDrive;
    if (node) {
        in.hasNode = true;
        in.nodeKind = node->kind;
        if (const VolumeDetail* v = node->Volume()) in.fsCode = v->fsCode;
        r.imageFile = ReadsImageFile(*node);
    }
    r.photoDisk = app.scan.m_bPhotoDisk != 0;
    r.sourceKind = app.source.m_nSourceKind;
    r.rangeStart = app.source.m_llRangeStart;
    r.rangeEnd = app.source.m_llRangeEnd;

    r.openSource = SourceOpenerFor(app, app.source.m_nSourceKind);
    r.node = node;
    r.driveList = app.source.m_pDriveList;
    r.options = ScanOptionsOf(app);
    r.makeSink = [&app](const ScanOptions& options) { return std::make_shared<AppScanSink>(app, options); };
    r.optical = OpticalScanRequestOf(app);
    r.optical.questions = questions;

    r.found = &FoundListOf(app);
    r.log = [&app](std::string_view text) { app.AddLog(text); };
    r.started = [&app, &progress, questions] {
        // A new scan has no results until it finds some (the flag is only
        // ever set at a scan's end).
        app.scan.m_bScanHasResults = 0;
        SetCurrentScanSinks(app, &progress, questions);
    };
    r.finished = [&app] {
        FoundListOf(app).FlushNotices();
        OnScanFinished(app);
        UpdateStatusLine(app, 0);
        app.scan.m_strFinalStatusText = app.scan.m_strStatusText;
        app.FlushLog();
        SetCurrentScanSinks(app, nullptr, nullptr);
    };

    r.context = &app.scan.m_pEngineContext;
    r.rawFinds = &app.scan.m_llScanCounter;
    r.absoluteSectors = &app.scan.m_bAbsoluteSectors;
    r.running = &app.scan.m_bScanRunning;
    r.abort = &app.scan.m_bAbort;
    return r;
}

int ScanThreadProc(AppState& app, IScanProgress& progress, const ScanThreadOptions& options) {
    ScanRequest r = ScanRequestOf(app, progress, options.questions);
    if (options.loadScanInfo) r.loadScanInfo = [&app, load = options.loadScanInfo] { load(app); };
    return RunScan(r, progress);
}

LostListReadRequest LostListReadRequestOf(AppState& app, const std::string& path) {
    LostListReadRequest r;
    r.path = path;
    r.driveList = [&app] { return app.source.m_pDriveList; };
    r.append = [&app](DriveNode* tail, DriveNode* node) { LinkLostVolumeNode(app, tail, node); };
    r.remove = [&app](DriveNode* prev, DriveNode* node) {
        (prev != nullptr ? prev->next : app.source.m_pDriveList) = node->next;
        if (app.source.m_pCurrentDrive == node) app.source.m_pCurrentDrive = nullptr;
        if (app.source.m_pImageFileNode == node) app.source.m_pImageFileNode = nullptr;
        delete node;
    };
    r.setCursor = [&app](DriveNode* node) { app.source.m_pDriveCursor = node; };
    r.listSaved = [&app] { app.scaninfo.m_bLostListSaved = 1; };
    return r;
}

ScanInfoSaveRequest ScanInfoSaveRequestOf(AppState& app, const std::string& path, IScanProgress* progress) {
    ScanInfoSaveRequest r;
    r.path = path;
    r.owner = &app;
    r.context = app.scan.m_pEngineContext.get();
    r.driveList = app.source.m_pDriveList;
    r.currentDrive = app.source.m_pCurrentDrive;
    r.extraDrive = app.source.m_pExtraDrive;
    r.found = [&app]() -> FoundList& { return FoundListOf(app); };
    r.scanDate = app.scaninfo.m_szScanDate;
    r.hasLostList = app.scaninfo.m_bScanInfoHasLostList != 0;
    r.progress = progress;
    r.raidSet = [&app] { return CurrentRaidSetStamp(app); };
    r.log = [&app](std::string_view text, bool heading) { app.AddLog(text, heading); };
    r.flushLog = [&app] { app.FlushLog(); };
    r.saved = [&app, path](const InfoRecordBytes& record) {
        if (app.config.m_pSettings) app.config.m_pSettings->WriteProductString("ScanPath", path);
        AppendInfoRecord(app, record);
    };
    return r;
}

ScanInfoLoadRequest ScanInfoLoadRequestOf(AppState& app, const std::string& path) {
    ScanInfoLoadRequest r;
    r.path = path;
    r.owner = &app;
    r.progress = CurrentScanProgress(app);
    r.questions = CurrentQuestionSink(app);
    // The loader places the volume from the file.
    r.setup.sink = std::make_shared<AppScanSink>(app, ScanOptionsOf(app));
    r.sourceFor = [&app](int sourceKind) { return SourceOpenerFor(app, sourceKind); };
    r.raidSet = [&app] { return CurrentRaidSetStamp(app); };
    r.running = &app.scan.m_bScanRunning;
    r.abort = &app.scan.m_bAbort;
    r.log = [&app](std::string_view text, bool heading) { app.AddLog(text, heading); };
    r.started = [&app] { app.scaninfo.m_bScanInfoLoadFailed = 0; };
    r.refused = [&app] {
        app.scaninfo.m_bScanInfoLoadFailed = 1;
        app.scaninfo.m_bScanInfoReadOk = 0;
        app.source.m_bDrivesChanged = 1;
    };
    r.replaceScan = [&app](LoadedScanParts parts) {
        app.source.m_pCurrentDrive = nullptr;
        app.scan.m_bScanHasResults = 0;
        // The context may point at a node of the drive list: it goes first.
        app.scan.m_pEngineContext.reset();
        app.scan.m_bEngineContextReady = 0;
        FoundListOf(app).DeleteAllFound();
        app.scan.m_pPendingRenames.clear();
        app.preview.m_pPreviewBuffer.clear();
        FreeDriveList(app.source.m_pDriveList);
        app.source.m_pDriveCursor = nullptr;
        app.source.m_pImageFileNode = nullptr;
        delete app.source.m_pExtraDrive;
        app.source.m_pExtraDrive = nullptr;

        app.source.m_pDriveList = parts.drives;
        app.source.m_pDriveCursor = parts.tail;
        app.source.m_pExtraDrive = parts.source;
        app.source.m_pCurrentDrive = app.source.m_pExtraDrive;
        app.scan.m_pEngineContext = std::move(parts.context);
        app.scan.m_bEngineContextReady = 1;
    };
    r.newRoot = [&app] { UpdateFoundTree(app); };
    r.finished = [&app](int restored) {
        app.scan.m_strFinalStatusText = app.scan.m_strStatusText;
        app.scaninfo.m_bScanInfoReadOk = restored;
    };
    return r;
}

bool LiveEngineCounters(const AppState& app, EngineCounters& out) {
    if (app.scan.m_pEngineContext && app.scan.m_pEngineContext->GetCounters(out)) return true;
    // The optical readers count in their own context: the scan's last total
    // is the one its status line showed (the root and the disc's nodes
    // among the folders), not a recount of the list.
    if (const OpticalContext* optical = app.optical.m_pOpticalContext.get()) {
        out.foundBytes = optical->totalBytes;
        out.foundFiles = optical->files;
        out.foundFolders = optical->folders;
        out.foundEntries = optical->entries;
        return true;
    }
    return false;
}

}  // namespace morvane
