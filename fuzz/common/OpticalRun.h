#pragma once
// What the optical readers' fuzz targets share: a disc of one in-memory
// Mode 1 track over the input image, examined as a drive's medium, and a scan
// context over it with the root, a session node and a track node filed, as
// the session scan hands a reader its session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "optical/OpticalContext.h"
#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::fuzz {

struct OpticalRun {
    // image: whole 2048-byte sectors.
    explicit OpticalRun(std::shared_ptr<std::vector<uint8_t>> image) {
        SimulatedDisc disc;
        SimulatedTrack track;
        track.kind = SimTrackKind::Mode1;
        track.length = static_cast<uint32_t>(image->size() / 2048);
        track.memory = std::move(image);
        disc.tracks.push_back(track);
        auto drive = std::make_shared<SimulatedMmcDrive>(disc);

        OpticalDriveList list;
        OpticalMedia& detected = list.media.emplace_back();
        list.selectedMedia = 0;
        DetectMedia(list, detected, *drive);
        if (detected.sessionList.empty()) return;

        ctx.found = &found;
        ctx.progress = &progress;
        ctx.stop = &stop;
        ctx.media = detected;
        ctx.drive = drive;
        ctx.reader = std::make_unique<OpticalSectorReader>(drive.get(), ctx.media.mediaFamily);
        ctx.sessionStates.push_back({ctx.media.sessionList[0], nullptr});
        found.InsertRootNode(0, u"Disc");
        FoundItem node{};
        node.attr = FOUND_ATTR_FOLDER;
        found.AddOpticalNode(node, u"", OPTICAL_NODE_SESSION, 1);
        node = FoundItem{};
        node.attr = FOUND_ATTR_FOLDER;
        found.AddOpticalNode(node, u"", OPTICAL_NODE_TRACK, 1);
        trackId = node.itemId;
        ready = true;
    }

    FoundList found;
    NullScanProgress progress;
    std::atomic<int> stop{0};
    OpticalContext ctx;
    int32_t trackId = 0;
    bool ready = false;  // false: the detection found no session to read
};

}  // namespace morvane::fuzz
