#pragma once
// What the optical readers' fuzz targets share: a disc of one in-memory
// Mode 1 track over the input image, examined as a drive's medium, and a scan
// context over it with the root, a session node and a track node filed, as
// the session scan hands a reader its session.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "optical/OpticalContext.h"
#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::fuzz {

// libFuzzer reads its flags after LLVMFuzzerInitialize: adds -name=value
// unless the command line sets that flag.
inline void DefaultFlag(int* argc, char*** argv, const std::string& name, const std::string& value) {
    const std::string given = "-" + name + "=";
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], given.c_str(), given.size()) == 0) return;
    static std::deque<std::string> flags;  // stable addresses for argv
    static std::vector<char*> args;
    flags.push_back(given + value);
    std::vector<char*> next(*argv, *argv + *argc);
    next.push_back(flags.back().data());
    next.push_back(nullptr);
    args = std::move(next);
    *argv = args.data();
    ++*argc;
}

// A target that reads at most maxBytes of an input adds -max_len=maxBytes,
// so that libFuzzer neither makes nor copies longer inputs (the seeds may be
// longer; the target cuts them to the same length).
inline void DefaultMaxLen(int* argc, char*** argv, size_t maxBytes) {
    DefaultFlag(argc, argv, "max_len", std::to_string(maxBytes));
}

// The optical targets' inputs are disc images of up to a few hundred KiB:
// libFuzzer's default reload of the corpus folder every second (meant for
// processes that share one folder) reread and hashed every input it had
// just written there, about a tenth of a run's time.
inline void DefaultOpticalFlags(int* argc, char*** argv) { DefaultFlag(argc, argv, "reload", "0"); }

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
