// libFuzzer target: MFT FILE records, mapping pairs and LZNT1 data from
// arbitrary bytes. The first byte chooses what the rest is fed to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../common/FuzzRate.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"

using namespace morvane;
using namespace morvane::ntfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    if (size < 1) return 0;
    uint8_t mode = data[0] % 3;
    ++data;
    --size;
    NtfsEngineContext ctx;
    ctx.SectorsPerCluster = 8;
    ctx.VolumeSectors = 1u << 20;
    if (mode == 0) {
        // A record: the parsers read only the 1024 bytes they are given.
        uint8_t rec[1024] = {};
        std::memcpy(rec, data, size < 1024 ? size : 1024);
        std::memcpy(rec, "FILE", 4);
        NtfsAttrLocation loc;
        NtfsFindDataAttribute(loc, rec);
        std::vector<NtfsRunEntry> rows;
        NtfsDecodeRunlist(ctx, {rec, 1024}, loc.Offset, rows, 1);
        std::vector<NtfsCompressedRunEntry> packed;
        NtfsDecodeCompressedRunlist(ctx, {rec, 1024}, loc.Offset, packed, 1);
        NtfsResolveRuns(rows);
        NtfsFindIndexAttributes(loc, rec);
        NtfsReadRecordName(rec);
        NtfsReadParentRecord(rec);
        uint64_t a = 0, b = 0;
        NtfsReadStandardTimes(rec, a, b);
        NtfsReadDataSize(rec, ctx, 0);
        NtfsParseAttributeListBlock({rec, 1024});
    } else if (mode == 1) {
        std::vector<MappingPair> pairs;
        NtfsDecodeMappingPairs({data, size}, 0, pairs);
    } else {
        std::vector<uint8_t> out(16 * 4096);
        uint32_t produced = static_cast<uint32_t>(out.size());
        NtfsDecompressLznt1({data, size}, out.data(), produced);
    }
    return 0;
}
