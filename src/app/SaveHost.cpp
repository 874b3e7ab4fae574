#include "app/SaveHost.h"

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/RaidHost.h"
#include "app/RemoteHost.h"
#include "device/BlockSource.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "scan/EngineDispatch.h"

namespace morvane {

SaveJob SaveJobOf(AppState& app, const SaveRequest& request) {
    SaveJob job;
    job.request = request;
    job.ftp = app.save;
    job.fileMasks = app.save.m_pFileMaskList;
    job.fileMaskMode = app.save.m_nFileMaskMode;
    job.found = &FoundListOf(app);
    job.engine = app.scan.m_pEngineContext.get();
    job.optical = app.optical.m_pOpticalContext.get();
    job.sourceKind = app.source.m_nSourceKind;
    // Composed when a disk is opened, from the state as it is then.
    job.openSource = [&app](uint8_t driveByte) { return SourceOpenerFor(app, app.source.m_nSourceKind)(driveByte); };
    job.agent = app.remote.m_pAgentClient;
    job.abort = &app.scan.m_bAbort;
    job.running = &app.scan.m_bScanRunning;
    job.log = &app.m_log;
    job.statusLine = [&app] { UpdateStatusLine(app, 1); };
    job.holdSources = [&app](IQuestionSink* questions, std::function<void()> lost) {
        HoldRemoteReads(app, questions, std::move(lost));
    };
    return job;
}

SourceLocation SaveSourceLocationOf(AppState& app) {
    const DriveNode* node = app.source.m_pCurrentDrive;
    if (!node) return {};
    if (node->kind < NODE_RAID_DRIVE || node->kind > NODE_RAID_LOST_DEEP) return SourceOf(*node);
    // The members by the device map their disk numbers belong to.
    std::vector<std::string> members;
    const std::shared_ptr<const DeviceMap> map = app.raid.m_pRaidNumberMap;
    for (const RaidMember& m : RaidSetOf(app).m_raidConfig.members)
        if (map && m.nDisk >= 0 && static_cast<size_t>(m.nDisk) < map->disks.size())
            members.push_back(map->disks[static_cast<size_t>(m.nDisk)].devicePath);
    return SourceLocation::Members(std::move(members));
}

}  // namespace morvane
