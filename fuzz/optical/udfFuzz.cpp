// libFuzzer target for the UDF reader. The input is a disc image of cooked
// 2048-byte sectors, sector 0 first (at most 1024 sectors). An image too
// short to hold its own anchor at sector 256 gets one there that names a
// volume descriptor sequence of 16 sectors at sector 16, so that small
// inputs reach the sequence, partitions, file sets and directories. Sector 0
// (which UDF leaves unused) chooses the packet-writing session history: byte
// 0 bit 0 a session table, bit 1 its absence, bytes 4-7 the table's sector
// and 8-11 the previous session's start. Every item filed must be sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../common/FuzzRate.h"
#include "../common/OpticalRun.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"
#include "optical/Udf.h"
#include "platform/ByteReader.h"
#include "scan/FoundList.h"

using namespace morvane;

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kMaxSectors = 1024;
constexpr size_t kAnchor = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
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
    image->assign(data, data + size);
    const bool ownAnchor = size < (kAnchor + 1) * kSector;
    image->resize(std::max<size_t>((size + kSector - 1) / kSector, kAnchor + 44) * kSector, 0);
    if (ownAnchor) {
        std::span<uint8_t> a(image->data() + kAnchor * kSector, kSector);
        std::fill(a.begin(), a.end(), uint8_t{0});
        bytes::PutLe16(a, 0, 2);
        bytes::PutLe32(a, 12, kAnchor);
        bytes::PutLe32(a, 16, 16 * kSector);
        bytes::PutLe32(a, 20, 16);
        bytes::PutLe32(a, 24, 16 * kSector);
        bytes::PutLe32(a, 28, 16);
    }
    const uint32_t sectors = static_cast<uint32_t>(image->size() / kSector);

    fuzz::OpticalRun run(image);
    if (!run.ready) return 0;
    FoundList& found = run.found;
    OpticalContext& ctx = run.ctx;
    ctx.media.sessionTableFound = (*image)[0] & 1;
    ctx.media.noSessionTable = ((*image)[0] >> 1) & 1;
    ctx.media.sessionTableSector = bytes::Le32(*image, 4);
    ctx.media.previousSessionStart = bytes::Le32(*image, 8);

    UdfContext udf;
    UdfInitContext(udf, ctx, 0);
    UdfRunScan(udf, ctx);
    UdfFreeContext(udf);

    // Items lie on the medium; extents name their file's first sector.
    for (FoundHandle h = 1; h <= found.Count(); ++h) {
        const FoundItem& r = found.Record(h);
        if (r.itemId >= static_cast<int32_t>(kOpticalFirstItemId) && r.start >= sectors && r.size != 0) std::abort();
    }
    if (ctx.sessionStates.back().session.udfOlderVdsSectors.size() > kUdfOlderSlots) std::abort();
    for (const OpticalFileExtents& x : ctx.fileExtents) {
        if (x.sectors.size() != x.lengths.size() || x.sectors.empty() || x.sectors.front() != x.key) std::abort();
        for (uint32_t s : x.sectors)
            if (s >= sectors) std::abort();
    }
    return 0;
}
