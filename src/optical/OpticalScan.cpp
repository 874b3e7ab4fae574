#include "optical/OpticalScan.h"

#include <algorithm>
#include <mutex>

#include "optical/AudioTracks.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalScanDriver.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

std::mutex g_runnerMutex;
OpticalScanRunner g_runner;

using OpticalContextPtr = std::unique_ptr<OpticalContext, void (*)(OpticalContext*)>;

// The medium the user chose: the list's selection, else the medium of the
// drive clicked on the optical page. -1 when there is none.
int SelectedMedium(int selectedDrive, const OpticalDriveList& list) {
    if (list.Selected()) return list.selectedMedia;
    for (size_t i = 0; i < list.media.size(); ++i)
        if (selectedDrive >= 0 && list.media[i].driveIndex == selectedDrive)
            return static_cast<int>(i);
    return -1;
}

// What the scan worked out of the medium goes back into the drive list the
// optical page shows and the previews read: the readers' summary of each
// session, the disc kind (a mixed disc with a Mode 2 Form 2 track is a data
// disc) and the files whose data lies in several extents.
void CopyBackIntoList(const OpticalContext& ctx, OpticalDriveList& list, size_t index) {
    if (index >= list.media.size()) return;
    OpticalMedia& media = list.media[index];
    media.diskType = ctx.media.diskType;
    const size_t n = std::min(media.sessionList.size(), ctx.media.sessionList.size());
    for (size_t i = 0; i < n; ++i) OpticalCopySessionSummary(ctx.media.sessionList[i], media.sessionList[i]);
    list.extents = ctx.fileExtents;
}

}  // namespace

void SetOpticalScanRunner(OpticalScanRunner runner) {
    std::lock_guard lock(g_runnerMutex);
    g_runner = std::move(runner);
}

OpticalScanRunner RegisteredOpticalScanRunner() {
    std::lock_guard lock(g_runnerMutex);
    return g_runner;
}

void RegisterOpticalScan() { SetOpticalScanRunner(RunOpticalScan); }

void RunOpticalScan(const OpticalScanRequest& request, IScanProgress& progress) {
    const std::shared_ptr<OpticalDriveList> list = request.drives;
    const int index = list ? SelectedMedium(request.selectedDrive, *list) : -1;
    if (index < 0) {
        request.log("Optical scan: no optical medium is selected.", false);
        return;
    }
    const OpticalMedia& media = list->media[static_cast<size_t>(index)];

    // The context closes its drive and releases its lists when it is freed.
    *request.context = OpticalContextPtr(new OpticalContext{}, [](OpticalContext* p) {
        OpticalFreeContext(*p);
        delete p;
    });
    OpticalContext& ctx = **request.context;
    ctx.found = request.found;
    ctx.progress = &progress;
    ctx.stop = request.stop;
    ctx.log = request.log;
    ctx.media = media;
    ctx.driveList = list;
    ctx.driveIndex = media.driveIndex;
    ctx.mediaFamily = media.mediaFamily;
    ctx.imagePath = media.imagePath;
    ctx.questions = request.questions;
    // The status line from the context's counts: counting the found list
    // at every item would make a listing take time in the square of its size.
    ctx.updateStatusLine = [statusLine = request.statusLine, &ctx] {
        EngineCounters live;
        live.foundBytes = ctx.totalBytes;
        live.foundFiles = ctx.files;
        live.foundFolders = ctx.folders;
        live.foundEntries = ctx.entries;
        statusLine(live);
    };
    OpticalInitContext(ctx, 0);

    std::string error;
    ctx.drive = std::shared_ptr<MmcTransport>(OpenOpticalMedium(*list, static_cast<size_t>(index), &error));
    if (!ctx.drive) {
        request.log("Optical scan: the drive " + media.driveName + " cannot be opened" +
                        (error.empty() ? std::string(".") : ": " + error),
                    false);
        return;
    }
    ctx.reader = std::make_unique<OpticalSectorReader>(ctx.drive.get(), media.mediaFamily);

    *request.rootName = media.profileName;
    *request.running = 1;
    if (media.diskType == DISC_KIND_AUDIO) {
        *request.audioDisc = 1;
        OpticalListAudioTracks(0, ctx, 0, 0);
    } else {
        *request.audioDisc = 0;
        OpticalRunScan(ctx);
        CopyBackIntoList(ctx, *list, static_cast<size_t>(index));
    }
    // The question sink is the scan's; the context outlives it.
    ctx.questions = nullptr;
}

}  // namespace morvane
