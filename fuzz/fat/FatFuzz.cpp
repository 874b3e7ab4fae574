// libFuzzer target for the FAT12/16/32 readers: the boot-sector test, the
// FAT entry decoder, the 32-byte entry helpers and long names, and a whole
// engine run (Quick or Deleted) over the input taken as a small volume.
//
// Input: byte 0 chooses the scan (bits 0-1) and the FAT kind assumed when
// the boot sector is refused (bits 2-3); the rest is the volume image, cut
// to at most 128 KiB so that one run stays short (and every buffer stays in
// the sanitizer's small-block allocator).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "../common/EngineRun.h"
#include "../common/FuzzRate.h"
#include "device/SectorIO.h"
#include "engines/fat/FatOnDisk.h"
#include "scan/TaskCodes.h"

using namespace morvane;
using namespace morvane::fat;

namespace {

constexpr size_t kMaxImage = 128 * 1024;

void RunParsers(const uint8_t* data, size_t size) {
    uint8_t sector[512] = {};
    std::memcpy(sector, data, size < 512 ? size : 512);
    FatBootInfo info;
    ClassifyFatBootSector(info, sector);

    const std::span<const uint8_t> all(data, size);
    HasMediaSignature(all);
    if (size >= 64) {
        IsDirectoryStart(all);
        StartsWithDotEntry(all);
    }
    // FAT entries of every kind over the whole input, bounded by its length.
    for (uint8_t kind = kFat12; kind <= kFat32; ++kind) {
        const uint64_t entries = size * 2 / 3 + 2;
        for (uint64_t n = 0; n < entries && n < 256; ++n) {
            uint32_t v = 0;
            DecodeFatEntry(all, kind, n, v);
        }
    }
    // The first 32-byte slots as directory entries and long-name pieces (the
    // engine run below meets the rest in their real places).
    std::u16string lfn;
    for (size_t off = 0; off + kDirEntrySize <= size && off < 2 * 1024; off += kDirEntrySize) {
        const std::span<const uint8_t> e = all.subspan(off, kDirEntrySize);
        if (e[11] == kAttrLongName) {
            AppendLongNamePiece(e, lfn);
            continue;
        }
        const std::string shortName = ShortNameBytes(e, e[0] == kDeletedMark);
        const std::u16string ext = ExtensionOf(lfn.empty() ? std::u16string(shortName.begin(), shortName.end()) : lfn);
        lfn.clear();
        const int row = DeletedFileSignatureRow(ext);
        if (row >= 0) MatchesDeletedFileSignature(row, all.subspan(off));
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

    uint8_t sector[512] = {};
    std::memcpy(sector, data, size < 512 ? size : 512);
    FatBootInfo info;
    const uint8_t fallback = static_cast<uint8_t>(((mode >> 2) & 3) % 3);  // FS_CODE_FAT12..FAT32
    const uint8_t fsCode = ClassifyFatBootSector(info, sector) && info.fatKind <= 2 ? info.fatKind : fallback;
    switch (mode & 3) {
    case 0:
    case 3: runner.Run(data, size, fsCode, SCAN_QUICK, 0, SCAN_AS_FAT); break;
    case 1: runner.Run(data, size, fsCode, SCAN_DELETED, 1, SCAN_AS_FAT); break;  // quick deleted style
    case 2: runner.Run(data, size, fsCode, SCAN_DELETED, 0, SCAN_AS_FAT); break;  // deep deleted style
    }
    return 0;
}
