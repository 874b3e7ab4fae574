// libFuzzer target for the ISO 9660 reader. The input is a disc image of
// cooked 2048-byte sectors, sector 0 first, 17 to 256 sectors (a shorter
// input of at least one sector is placed from sector 16 on, after an empty
// system area, so that small inputs reach the descriptors). It is read
// through the simulated drive as one Mode 1 track and examined by the medium
// detection, then read by the reader with no questions (the answer is No);
// bit 0 of byte 0 stands for an advanced search already agreed to, so the
// root and path-table search runs on media without descriptors. Every item
// filed must hang under a node filed before it, no deeper than the walk's
// bound, and every directory sector read must lie on the medium.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../common/FuzzRate.h"
#include "../common/OpticalRun.h"
#include "optical/Iso9660.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

using namespace morvane;

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kMinSectors = 17;
constexpr size_t kMaxSectors = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    morvane::fuzz::DefaultMaxLen(argc, argv, kMaxSectors * kSector);
    morvane::fuzz::DefaultOpticalFlags(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < kSector) return 0;
    size = std::min(size, kMaxSectors * kSector);
    // One buffer for every input: its pages stay mapped between runs.
    static const auto image = std::make_shared<std::vector<uint8_t>>();
    image->reserve(kMaxSectors * kSector);
    const size_t lead = size < kMinSectors * kSector ? 16 * kSector : 0;
    // Zeros only where the input does not reach: the lead and the last sector's tail.
    image->assign(lead, 0);
    image->insert(image->end(), data, data + size);
    image->resize((lead + size + kSector - 1) / kSector * kSector, 0);
    const uint32_t sectors = static_cast<uint32_t>(image->size() / kSector);

    fuzz::OpticalRun run(image);
    if (!run.ready) return 0;
    FoundList& found = run.found;
    OpticalContext& ctx = run.ctx;
    ctx.advancedSearchAsked = (*image)[0] & 1;
    const int32_t trackId = run.trackId;

    ReadVolumeDescriptors(ctx);

    // Every item hangs under a node filed before it (a volume node of this
    // track or an earlier folder), at most the walk's depth below its volume.
    std::unordered_map<int32_t, int> depth;  // item id -> levels below the track
    depth[trackId] = 0;
    for (FoundHandle h = 1; h <= found.Count(); ++h) {
        const FoundItem r = found.Record(h);
        if (r.itemId <= trackId || r.itemId < 0) continue;  // root, session, track, file-type nodes
        const auto parent = depth.find(r.parentId);
        if (parent == depth.end()) std::abort();
        if (parent->second > kIsoMaxDepth + 3) std::abort();
        if (IsFolder(r)) depth[r.itemId] = parent->second + 1;
    }
    for (uint32_t s : ctx.visitedSectors)
        if (s >= sectors) std::abort();
    return 0;
}
