// libFuzzer target for the HFS, HFS+ and HFSX reader. The input is a disc
// image of cooked 2048-byte sectors, sector 0 first (2 to 256 sectors; the
// last one padded). The session is read as HFS whatever the detection
// found, and the advanced search is answered Yes, so that damaged catalogs
// reach the node-size search and the broken-node scan. Every item filed
// must lie under a folder filed before it, ids must be unique and below the
// context's next id, and every extent list must name its file's first sector.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "../common/FuzzRate.h"
#include "../common/OpticalRun.h"
#include "optical/Hfs.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

using namespace morvane;

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kMinSectors = 2;
constexpr size_t kMaxSectors = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    morvane::fuzz::DefaultMaxLen(argc, argv, kMaxSectors * kSector);
    morvane::fuzz::DefaultOpticalFlags(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < 1) return 0;
    size = std::min(size, kMaxSectors * kSector);
    // One buffer for every input: its pages stay mapped between runs.
    static const auto image = std::make_shared<std::vector<uint8_t>>();
    image->reserve(kMaxSectors * kSector);
    // Zeros only where the input does not reach: the last sector's tail.
    image->assign(data, data + size);
    image->resize(std::max((size + kSector - 1) / kSector, kMinSectors) * kSector, 0);

    fuzz::OpticalRun run(image);
    if (!run.ready) return 0;
    FoundList& found = run.found;
    OpticalContext& ctx = run.ctx;
    RecordingQuestionSink questions(ANSWER_YES);
    ctx.questions = &questions;
    ctx.sessionStates.back().session.hfsFound = 1;

    HfsContext hfs;
    HfsInitContext(hfs, ctx, 0);
    HfsRunScan(hfs, ctx);
    HfsFreeContext(hfs);

    std::unordered_set<int32_t> folders, ids;
    for (FoundHandle h = 1; h <= found.Count(); ++h) {
        const FoundItem r = found.Record(h);
        if (r.itemId >= static_cast<int32_t>(kOpticalFirstItemId)) {
            if (!folders.count(r.parentId) || !ids.insert(r.itemId).second) std::abort();
            if (static_cast<uint32_t>(r.itemId) >= ctx.nextItemId) std::abort();
            if ((r.extra & 0x0F) != OPTFS_HFS) std::abort();
        }
        if (IsFolder(r)) folders.insert(r.itemId);
    }
    for (const OpticalFileExtents& x : ctx.fileExtents)
        if (x.sectors.size() != x.lengths.size() || x.sectors.empty() || x.sectors.front() != x.key) std::abort();
    return 0;
}
