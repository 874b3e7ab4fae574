#include "app/LostSearchHost.h"

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/LostVolumeList.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace morvane {

LostVolumeSearchRequest LostVolumeSearchRequestOf(AppState& app, ILostSearchProgress& progress, bool image,
                                                  std::shared_ptr<BlockSource> source) {
    LostVolumeSearchRequest r;
    const int kind = app.source.m_nSourceKind;
    r.identity.fromImage = image;
    r.sourceKind = kind;
    r.identity.imagePath = app.scaninfo.m_strScanInfoPath;
    const DiskDetail* disk = nullptr;
    if (const DriveNode* drive = app.source.m_pCurrentDrive) {
        disk = drive->Disk();
        r.removable = drive->kind == NODE_REMOVABLE_DISK;
    }
    if (disk != nullptr) {
        r.identity.driveByte = disk->driveByte;
        r.diskSectors = disk->sectorCount;
    }
    if (source) {
        r.source = std::move(source);
        const uint64_t known = r.source->SectorCount();
        r.sectors = known != 0 ? known : image ? 0 : r.diskSectors;
    } else if (image) {
        // Whole sectors of the file; a short one at its end is not searched.
        r.source = MakeImageFileSource(r.identity.imagePath);
        r.sectors = r.source->SectorCount();
    } else if (disk != nullptr) {
        r.source = SourceOpenerFor(app, kind)(disk->driveByte);
        r.sectors = disk->sectorCount;
    }
    r.running = &app.scan.m_bScanRunning;
    r.abort = &app.scan.m_bAbort;
    r.hasResults = &app.scan.m_bScanHasResults;
    r.progress = &progress;

    LostSearchHooks& h = r.hooks;
    h.log = [&app](std::string_view text, bool heading) { app.AddLog(text, heading); };
    h.releaseScan = [&app] {
        // The totals of the last scan (the status line's and the saver's) go with its engine context.
        app.scan.m_llScanCounter = 0;
        if (app.scan.m_pFoundList) {
            for (int view = 0; view < 3; ++view) app.scan.m_pFoundList->SetMarkedCounts(view, MarkedCounts{});
        }
        app.scan.m_pEngineContext.reset();
        app.scan.m_bEngineContextReady = 0;
        FreeWorkLists(app);
    };
    h.driveList = [&app] { return app.source.m_pDriveList; };
    h.append = [&app](DriveNode* tail, DriveNode* node) { LinkLostVolumeNode(app, tail, node); };
    h.countVolume = [&app] { return ++app.scaninfo.m_nLostVolumeCount; };
    h.listChanged = [&app] { app.scaninfo.m_bLostListSaved = 0; };
    h.finished = [&app] { OnScanFinished(app); };
    return r;
}

}  // namespace morvane
