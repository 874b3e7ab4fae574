// libFuzzer target for the exFAT readers: the boot-sector reader and its
// geometry checks, entry sets, timestamps, and a whole engine run (Quick,
// Deleted) over the input taken as a small volume. The engine's work files
// (exFat.dat, ClusterMap.dat) are private to each run.
//
// Input: byte 0 chooses the scan (bits 0-1); the rest is the volume image,
// cut to at most 128 KiB so that one run stays short.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "../common/EngineRun.h"
#include "../common/FuzzRate.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngine.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "scan/TaskCodes.h"

using namespace morvane;
using namespace morvane::exfat;

namespace {

constexpr size_t kMaxImage = 128 * 1024;

void RunParsers(const uint8_t* data, size_t size) {
    uint8_t boot[512] = {};
    std::memcpy(boot, data, size < 512 ? size : 512);
    ExfatEngineContext ctx;
    ExfatParseBootSector(boot, &ctx);
    ExfatGeometryProblem(&ctx);

    // Entry sets wherever a file entry (in use or deleted) starts, in the
    // first 16 KiB; each set reads only inside the buffer.
    const std::span<const uint8_t> all(data, size);
    for (size_t pos = 0; pos + 32 <= size && pos < 16 * 1024; pos += 32) {
        if (!exfatdir::IsFile(data[pos])) continue;
        EntrySet set = ReadEntrySet(all, pos);
        set.Name();
        ExfatDecodeItemTime(set.item.modified);
        ExfatDecodeItemTime(set.item.created);
        const size_t count = size - pos >= 19 * 32 ? 19 : (size - pos) / 32;
        exfatdir::SetChecksum(all.subspan(pos, count * 32), true);
    }
    if (size >= 8) {
        uint32_t ts = 0;
        std::memcpy(&ts, data + 4, 4);
        ExfatDecodeTimestamp(ts, data[0], data[1]);
    }
    if (ctx.SectorsPerCluster && ctx.SectorsPerCluster <= 256 && size >= 512) {
        const size_t clusterBytes = static_cast<size_t>(ctx.SectorsPerCluster) * 512;
        ExfatIsDirectoryCluster(&ctx, all.first(clusterBytes < size ? clusterBytes : size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    static fuzz::EngineRunner runner;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (size > kMaxImage) size = kMaxImage;
    RunParsers(data, size);
    switch (mode & 3) {
    case 0:
    case 3: runner.Run(data, size, FS_CODE_EXFAT, SCAN_QUICK, 0, SCAN_AS_EXFAT); break;
    case 1: runner.Run(data, size, FS_CODE_EXFAT, SCAN_DELETED, 1, SCAN_AS_EXFAT); break;
    case 2: runner.Run(data, size, FS_CODE_EXFAT, SCAN_DELETED, 0, SCAN_AS_EXFAT); break;
    }
    return 0;
}
