/*
 * Connects the scan engines and the device layer to the application state. MakeEngineSetup places
 * an engine on the current drive and attaches an AppScanSink, through which finds, counters, flags
 * and log lines reach the AppState. The sink refers to the state without owning it, so the state
 * must outlive it. Device log text takes a separate path through one global owner pointer.
 */
#include "app/EngineHost.h"

#include <mutex>

#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/RaidHost.h"
#include "app/RemoteHost.h"
#include "app/ScanWorker.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "raid/RaidBlockSource.h"
#include "scan/FoundList.h"
#include "scan/VolumePlacement.h"

namespace morvane {

// ---------------------------------------------------------------- the sink

AppScanSink::AppScanSink(AppState& app, ScanOptions options) : ScanSink(std::move(options)), m_app(app) {}

FoundList& AppScanSink::Found() { return FoundListOf(m_app); }

void AppScanSink::NewRoot(int32_t rootId) { UpdateFoundTree(m_app, rootId); }

FoundHandle AppScanSink::File(FoundItem& item, std::u16string_view name) { return PostFoundItem(m_app, item, name); }

void AppScanSink::ShowTotals(const EngineCounters& live) { UpdateStatusLine(m_app, 0, live); }

IScanProgress* AppScanSink::Progress() { return CurrentScanProgress(m_app); }

IQuestionSink* AppScanSink::Questions() { return CurrentQuestionSink(m_app); }

// Hands out the flag itself, not its value, so an abort set during the scan is seen by whoever
// holds the reference.
std::atomic<int>& AppScanSink::StopFlag() { return m_app.scan.m_bAbort; }

void AppScanSink::SetBusyFlag(bool busy) { m_app.scan.m_bBusy = busy ? 1 : 0; }

void AppScanSink::SetScanRunning(bool running) { m_app.scan.m_bScanRunning = running ? 1 : 0; }

void AppScanSink::ContextReady() { m_app.scan.m_bEngineContextReady = 1; }

std::shared_ptr<HeaderList> AppScanSink::Signatures() { return m_app.signatures.m_pActiveHeaderList; }

void AppScanSink::Log(std::string_view text, bool heading) { m_app.AddLog(text, heading); }

// Returns the count including this find: the first one after a counter of 0 gets 1.
uint64_t AppScanSink::CountRawFind() { return ++m_app.scan.m_llScanCounter; }

std::vector<PendingRename>& AppScanSink::PendingRenames() { return m_app.scan.m_pPendingRenames; }


// ---------------------------------------------------------------- setup

ScanOptions ScanOptionsOf(const AppState& app) {
    // A snapshot: settings changed later do not reach a sink already built from it.
    ScanOptions o;
    o.scanMode = app.scan.m_nScanMode;
    o.setRaw = app.signatures.m_bSetRaw != 0;
    o.photoVolume = app.scan.m_bPhotoVolume != 0;
    o.absoluteSectors = app.scan.m_bAbsoluteSectors != 0;
    o.remoteSource = app.source.m_nSourceKind == SOURCE_REMOTE;
    return o;
}

SourceOpener SourceOpenerFor(AppState& app, int sourceKind) {
    if (sourceKind == SOURCE_RAID) return RaidSourceOpener(CurrentRaidDisk(app), RaidReadKindFor(app));
    if (sourceKind == SOURCE_REMOTE && app.remote.m_pAgentClient) return RemoteSourceOpener(RemoteReadTargetOf(app));
    // Without an agent client the device layer refuses the reads (and says so once).
    return [sourceKind](uint8_t driveByte) { return MakeDriveSource(sourceKind, driveByte); };
}

// A path of a single character counts as no image file, just like an empty one.
bool ReadsImageFile(const DriveNode& node) { return node.imagePath.size() > 1; }

EngineSetup MakeEngineSetup(AppState& app, EngineKind kind, ScanTask task) {
    const DriveNode* node = app.source.m_pCurrentDrive;
    const ScanOptions options = ScanOptionsOf(app);
    // The node may be null when no source is chosen; the image test is then skipped and the null
    // is passed on. Placement and sink share one options snapshot.
    EngineSetup setup = PlaceEngine(kind, task, node, node && ReadsImageFile(*node), options.photoVolume,
                                    SourceOpenerFor(app, app.source.m_nSourceKind), app.source.m_pDriveList);
    setup.sink = std::make_shared<AppScanSink>(app, options);
    return setup;
}

// ---------------------------------------------------------------- the device log

namespace {

std::mutex g_logOwnerMutex;
AppState* g_logOwner = nullptr;  // guarded by g_logOwnerMutex

}  // namespace

// A later call replaces the owner. The callback captures nothing and looks the owner up for each
// message, so text arriving after ReleaseDeviceLog is dropped.
void InstallDeviceLog(AppState& app) {
    std::lock_guard lock(g_logOwnerMutex);
    g_logOwner = &app;
    SetDeviceLog([](std::string_view text) {
        // The lock is held through AddLog, so ReleaseDeviceLog waits for a message in progress
        // before the state goes away. The mutex is not recursive: AddLog must not write to the
        // device log itself.
        std::lock_guard inner(g_logOwnerMutex);
        if (g_logOwner) g_logOwner->AddLog(text);
    });
}

void ReleaseDeviceLog(AppState& app) {
    std::lock_guard lock(g_logOwnerMutex);
    // Only the current owner is cleared. If state B was installed after A, destroying A leaves B
    // receiving the log.
    if (g_logOwner == &app) g_logOwner = nullptr;
}

}  // namespace morvane
