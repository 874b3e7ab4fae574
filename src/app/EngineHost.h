#pragma once
// The application's side of the engines: the scan sink over the application
// state, the sources of the chosen drive, and the device layer's log.
#include <memory>

#include "device/BlockSource.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"

namespace morvane {

struct AppState;
struct DriveNode;

// The sink of scans that run on app: the found list and status line of the
// console, the running scan's dialog and questions, and the flags, lists and
// log of the application state.
class AppScanSink : public ScanSink {
public:
    AppScanSink(AppState& app, ScanOptions options);

    FoundList& Found() override;
    void NewRoot(int32_t rootId) override;
    FoundHandle File(FoundItem& item, std::u16string_view name) override;
    void ShowTotals(const EngineCounters& live) override;
    IScanProgress* Progress() override;
    IQuestionSink* Questions() override;
    std::atomic<int>& StopFlag() override;
    void SetBusyFlag(bool busy) override;
    void SetScanRunning(bool running) override;
    void ContextReady() override;
    std::shared_ptr<HeaderList> Signatures() override;
    void Log(std::string_view text, bool heading = false) override;
    uint64_t CountRawFind() override;
    std::vector<PendingRename>& PendingRenames() override;

private:
    AppState& m_app;
};

// The options of a scan on app as they stand now (task code, SetRaw, photo
// volume, absolute sectors, source kind).
ScanOptions ScanOptionsOf(const AppState& app);

// The one place where drive bytes become block sources: the opener of
// sourceKind's drive bytes for work on app as it stands now. Local drives
// come through the device layer's drive list; the virtual RAID disk is read
// with the kind the chosen work needs (RaidReadKindFor, picked now); the
// agent's disks through the client app holds (RemoteReadTargetOf).
SourceOpener SourceOpenerFor(AppState& app, int sourceKind);

// Whether a node's sectors are read from its image file.
bool ReadsImageFile(const DriveNode& node);

// The setup of an engine context of `kind` for `task` on the application's
// chosen drive, as the scan worker makes it: the volume and sector range
// placed on the chosen node over the sources of m_nSourceKind, the node's
// facts, a sink over app.
EngineSetup MakeEngineSetup(AppState& app, EngineKind kind, ScanTask task = ScanTask::Quick);

// The device layer's log lines go to app's log while app lives (the last
// state made installs itself).
void InstallDeviceLog(AppState& app);
void ReleaseDeviceLog(AppState& app);

}  // namespace morvane
