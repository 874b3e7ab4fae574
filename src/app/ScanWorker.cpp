// The scan worker: it runs on a ScanRequest, makes the chosen engine's
// context over the request's block source and sink, runs the task and ends
// the scan.
#include "app/ScanWorker.h"

#include <string>

#include "device/SourceKinds.h"
#include "device/SpanRead.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/VolumePlacement.h"

namespace morvane {

namespace {

void LogUnavailable(const ScanRequest& r, const char* what) {
    r.log(std::string(what) + " is not available in this build; the scan ends without results.");
}

// Runs the chosen engine; false when it (or an operation the task needs) is missing.
bool RunEngine(const ScanRequest& r, EngineKind kind, ScanTask task) {
    const EngineFactory create = RegisteredEngine(kind);
    const std::string name = std::string("The ") + EngineName(kind) + " engine";
    std::unique_ptr<EngineContext> ctx;
    if (create) {
        ScanOptions options = r.options;
        options.absoluteSectors = *r.absoluteSectors != 0;
        // The placement decides what the engine reads (the volume, or the
        // whole disk of a sector range); the engine reads it.
        EngineSetup setup = PlaceEngine(kind, task, r.node, r.imageFile, options.photoVolume, r.openSource,
                                        r.driveList);
        setup.sink = r.makeSink(options);
        ctx = create(setup);
    }
    if (!ctx) {
        LogUnavailable(r, name.c_str());
        return false;
    }
    // Every operation the task needs must be there before anything runs.
    if (!EngineCanRun(*ctx, task)) {
        LogUnavailable(r, (name + " (this scan)").c_str());
        return false;
    }
    *r.context = std::move(ctx);
    // The pages set the range as [start, end): the engine takes the last sector.
    const uint64_t first = r.rangeStart, end = r.rangeEnd;
    RunEngineTask(task, **r.context, first, end > first ? end - 1 : first);
    // Sectors that could not be read are named: what they hold is missing
    // from the results, not empty.
    if (const uint64_t unreadable = (*r.context)->UnreadableSectors()) r.log(UnreadableSectorsLine(unreadable));
    return true;
}

void EndScan(const ScanRequest& r, IScanProgress& progress) {
    r.finished();
    progress.ScanEnded();
}

}  // namespace

int RunScan(const ScanRequest& r, IScanProgress& progress) {
    r.started();
    progress.SetMainPos(0);
    progress.SetSecondPos(0);
    *r.rawFinds = 0;
    r.found->SetScanMode(r.choice.scanMode);

    const ScanDispatch d = ChooseScanDispatch(r.choice);
    if (d.task == ScanTask::LoadScanInfo) {
        if (r.loadScanInfo) r.loadScanInfo();
        else r.log("Loading saved scan information is not available in this build.");
        EndScan(r, progress);
        return 0;
    }

    // The previous context releases what it holds.
    r.context->reset();
    *r.running = 1;
    *r.abort = 0;
    const bool absolute = r.choice.photoVolume || r.photoDisk || r.sourceKind == SOURCE_RAID ||
                          r.sourceKind == SOURCE_REMOTE;
    *r.absoluteSectors = absolute ? 1 : 0;

    if (d.task == ScanTask::Optical) {
        *r.absoluteSectors = 1;
        if (const OpticalScanRunner run = RegisteredOpticalScanRunner()) run(r.optical, progress);
        else LogUnavailable(r, "Optical media recovery");
    } else if (d.context == ScanContextChoice::None) {
        // An Advance Recovery choice that does not fit the volume.
        r.log("The chosen file system does not fit this volume; nothing was scanned.");
    } else if (auto kind = EngineKindOf(d.context); kind && d.task != ScanTask::None) {
        RunEngine(r, *kind, d.task);
    }
    EndScan(r, progress);
    return 0;
}

}  // namespace morvane
