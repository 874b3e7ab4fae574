#include "formats/PartitionTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "formats/FatBootSector.h"
#include "formats/Gpt.h"
#include "formats/Mbr.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "platform/RawDevice.h"
#include "platform/Text.h"

namespace morvane {

namespace {

using ReadFn = PartitionReadFn;

constexpr uint32_t kMaxGptEntries = 4096;
constexpr uint32_t kMaxGptEntrySize = 4096;

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;

bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// A volume boot record at sector 0 (a bare file system) also ends in 55 AA;
// its boot code must not be read as partition entries. NTFS and exFAT by
// their whole OEM id; FAT by a jump, a sound parameter block and its type
// text.
bool LooksLikeBootSector(std::span<const uint8_t> s) {
    const BootSectorInfo boot = ClassifyBootSector(s);
    if ((boot.fs == BootFs::Ntfs || boot.fs == BootFs::Exfat) && boot.fullOemId) return true;
    if (!boot.jump) return false;
    const fatboot::Bpb& bpb = boot.bpb;
    if (!fatboot::IsSectorSize(bpb.bytesPerSector) || !IsClusterSize(bpb.sectorsPerCluster) ||
        bpb.reservedSectors == 0 || !fatboot::StatesFatCount(bpb.fatCount))
        return false;
    return boot.fatTypeText;
}

// Adds an entry after clipping it to the device; false when it lies outside.
bool AddChecked(PartitionTable& t, PartitionTableEntry e, uint64_t deviceSize) {
    if (e.sizeBytes == 0) return false;
    if (e.startBytes >= deviceSize) {
        t.warnings.push_back("partition " + std::to_string(e.number) + " starts beyond the end of the device");
        return false;
    }
    if (e.sizeBytes > deviceSize - e.startBytes) {
        t.warnings.push_back("partition " + std::to_string(e.number) + " is cut short by the end of the device");
        e.sizeBytes = deviceSize - e.startBytes;
    }
    t.entries.push_back(std::move(e));
    return true;
}

enum class GptHeader { None, BadChecksum, Sound };

// Whether hdr (one sector) holds a GPT header: its signature, a size that
// fits the sector and the checksum over that size.
GptHeader CheckGptHeader(std::span<const uint8_t> hdr) {
    if (!gpt::HasSignature(hdr)) return GptHeader::None;
    const uint32_t hdrSize = Le32(hdr, gpt::kHdrSize);
    if (hdrSize < gpt::kHdrMinSize || hdrSize > hdr.size()) return GptHeader::None;
    std::vector<uint8_t> copy(hdr.begin(), hdr.begin() + hdrSize);
    std::memset(&copy[gpt::kHdrCrc], 0, 4);
    return Crc32(copy) == Le32(hdr, gpt::kHdrCrc) ? GptHeader::Sound : GptHeader::BadChecksum;
}

bool ReadGpt(PartitionTable& t, const ReadFn& read, uint64_t deviceSize, uint32_t ss, uint64_t headerLba) {
    std::vector<uint8_t> hdr(ss);
    if (!read(headerLba * ss, hdr.data(), ss)) return false;
    const GptHeader check = CheckGptHeader(hdr);
    if (check == GptHeader::BadChecksum)
        t.warnings.push_back("GPT header checksum mismatch at LBA " + std::to_string(headerLba));
    if (check != GptHeader::Sound) return false;
    uint64_t entriesLba = Le64(hdr, gpt::kHdrEntriesLba);
    uint32_t count = Le32(hdr, gpt::kHdrEntryCount);
    uint32_t entrySize = Le32(hdr, gpt::kHdrEntrySize);
    if (entrySize < gpt::kMinEntrySize || entrySize > kMaxGptEntrySize || entrySize % 8 != 0 || count == 0 ||
        count > kMaxGptEntries)
        return false;
    uint64_t bytes = static_cast<uint64_t>(count) * entrySize;
    if (entriesLba > deviceSize / ss || entriesLba * ss + bytes > deviceSize) return false;
    std::vector<uint8_t> entries(bytes);
    if (!read(entriesLba * ss, entries.data(), entries.size())) return false;
    if (Crc32(entries) != Le32(hdr, gpt::kHdrEntriesCrc)) t.warnings.push_back("GPT entry array checksum mismatch");
    t.type = "gpt";
    static const uint8_t zero[gpt::kGuidBytes] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> p(entries.data() + static_cast<size_t>(i) * entrySize, entrySize);
        if (std::memcmp(p.data() + gpt::kEntryTypeGuid, zero, gpt::kGuidBytes) == 0) continue;
        uint64_t first = Le64(p, gpt::kEntryFirstLba), last = Le64(p, gpt::kEntryLastLba);
        if (last < first || first > deviceSize / ss) {
            t.warnings.push_back("GPT entry " + std::to_string(i + 1) + " has an invalid range");
            continue;
        }
        PartitionTableEntry e;
        e.number = static_cast<int>(i + 1);
        e.gptTypeGuid = FormatGuid(p.data() + gpt::kEntryTypeGuid);
        e.gptPartGuid = FormatGuid(p.data() + gpt::kEntryPartGuid);
        e.gptName = Utf8FromUtf16LeBytes(p.data() + gpt::kEntryName, gpt::EntryNameUnits(p));
        e.startBytes = first * ss;
        e.sizeBytes = (last - first + 1) * ss;
        AddChecked(t, e, deviceSize);
    }
    return true;
}

// The primary entries of the MBR and the chain of EBRs of its first
// extended partition: each EBR's first entry is a logical partition, its
// second links the next EBR (inside the container). The chain ends at a link
// of another type or 0; a loop, a link outside the container, an unreadable
// EBR or one without its signature, and too many logical partitions stop it
// with a warning.
void ReadMbrAndChain(PartitionTable& t, const ReadFn& read, uint64_t deviceSize, uint32_t ss,
                     std::span<const uint8_t> mbrSector) {
    t.type = "dos";
    bool extendedSeen = false;
    uint64_t extStart = 0, extSectors = 0;
    int number = 5;
    mbr::WalkRules rules;
    rules.maxDepth = kMaxLogicalPartitions;
    rules.ebrNeedsSignature = true;
    rules.sectorBytes = ss;
    rules.firstTableInLoopGuard = false;
    auto visit = [&](const mbr::Table& table, unsigned k, const mbr::Entry& e) -> std::optional<uint64_t> {
        if (table.depth == 0) {
            if (e.type == mbr::kTypeEmpty || e.type == mbr::kTypeGptProtective || e.count == 0) return std::nullopt;
            PartitionTableEntry p;
            p.number = static_cast<int>(k) + 1;
            p.mbrType = e.type;
            p.bootable = e.status == mbr::kStatusBootable;
            p.startBytes = static_cast<uint64_t>(e.first) * ss;
            p.sizeBytes = static_cast<uint64_t>(e.count) * ss;
            p.isExtended = mbr::IsExtendedType(e.type);
            if (!AddChecked(t, p, deviceSize) || !p.isExtended) return std::nullopt;
            if (extendedSeen) {
                t.warnings.push_back("second extended partition ignored");
                return std::nullopt;
            }
            extendedSeen = true;
            extStart = e.first;
            extSectors = t.entries.back().sizeBytes / ss;
        } else if (k == 0) {
            if (e.type != mbr::kTypeEmpty && !mbr::IsExtendedType(e.type) && e.count != 0) {
                PartitionTableEntry p;
                p.number = number++;
                p.isLogical = true;
                p.mbrType = e.type;
                p.bootable = e.status == mbr::kStatusBootable;
                p.startBytes = (table.sector + e.first) * ss;
                p.sizeBytes = static_cast<uint64_t>(e.count) * ss;
                AddChecked(t, p, deviceSize);
            }
            return std::nullopt;
        } else if (k == 1) {
            if (!mbr::IsExtendedType(e.type) || e.first == 0) return std::nullopt;  // end of chain
        } else {
            return std::nullopt;
        }
        // The first EBR opens the container; the links count from its start.
        const uint64_t next = table.depth == 0 ? extStart : extStart + e.first;
        if (next < extStart || next >= extStart + extSectors) {
            t.warnings.push_back("extended partition link points outside the container; stopped");
            return std::nullopt;
        }
        return next;
    };
    auto stopped = [&](const mbr::Table&, mbr::WalkStop why) {
        switch (why) {
        case mbr::WalkStop::Loop: t.warnings.push_back("extended partition chain loops; stopped"); break;
        case mbr::WalkStop::TooDeep: t.warnings.push_back("too many logical partitions; stopped"); break;
        case mbr::WalkStop::Unreadable: t.warnings.push_back("extended boot record cannot be read; stopped"); break;
        case mbr::WalkStop::NoSignature:
            t.warnings.push_back("extended boot record without signature; stopped");
            break;
        }
    };
    auto readTable = [&](uint64_t sector, std::span<uint8_t> out) { return read(sector * ss, out.data(), ss); };
    mbr::Walk(0, rules, readTable, visit, stopped, mbrSector);
}

PartitionTable ParseWith(const ReadFn& read, uint64_t deviceSize, uint32_t ss) {
    PartitionTable t;
    if (ss < 512 || ss > 65536 || !IsPowerOfTwo(ss) || deviceSize < ss) return t;
    std::vector<uint8_t> mbrSector(ss);
    if (!read(0, mbrSector.data(), ss)) {
        t.warnings.push_back("first sector cannot be read");
        return t;
    }
    bool signature = mbr::HasSignature(mbrSector);
    bool protective = false;
    for (unsigned k = 0; k < mbr::kEntryCount; ++k)
        if (mbr::ReadEntry(mbrSector, k).type == mbr::kTypeGptProtective) protective = true;

    if (protective || !signature) {
        uint64_t lastLba = deviceSize / ss - 1;
        if (ReadGpt(t, read, deviceSize, ss, 1)) return t;
        // The backup GPT, where the MBR is a protective one or gone too (a
        // wiped start of the disk); a bare volume has no GPT header there.
        if (lastLba > 1 && ReadGpt(t, read, deviceSize, ss, lastLba)) {
            t.warnings.push_back("primary GPT unusable; backup GPT used");
            t.backupGptLba = lastLba;
            return t;
        }
        if (!signature) return t;
    }
    if (LooksLikeBootSector(mbrSector)) return t;

    // Status bytes other than 0x00/0x80 mean these 64 bytes are not a table.
    for (unsigned k = 0; k < mbr::kEntryCount; ++k) {
        uint8_t status = mbr::ReadEntry(mbrSector, k).status;
        if (status != 0x00 && status != mbr::kStatusBootable) return t;
    }
    ReadMbrAndChain(t, read, deviceSize, ss, mbrSector);
    return t;
}

// The sector sizes a disk image may have been written with, smallest first.
constexpr uint32_t kImageSectorSizes[] = {512, 1024, 2048, 4096};
// Sectors (of the size tried) an MBR entry may lie off its volume's boot
// sector and still show the disk's sector size.
constexpr uint64_t kEntrySlackUnits = 8;

// A GPT header at LBA 1 of sectors of ss bytes, naming LBA 1 as its own place.
bool GptHeaderAt(const ReadFn& read, uint64_t deviceSize, uint32_t ss) {
    std::vector<uint8_t> hdr(ss);
    if (deviceSize < 2 * uint64_t{ss} || !read(ss, hdr.data(), ss)) return false;
    return CheckGptHeader(hdr) == GptHeader::Sound && Le64(hdr, gpt::kHdrMyLba) == 1;
}

// A backup GPT header at the last LBA of sectors of ss bytes, naming that
// LBA as its own place.
bool BackupGptHeaderAt(const ReadFn& read, uint64_t deviceSize, uint32_t ss) {
    std::vector<uint8_t> hdr(ss);
    const uint64_t last = deviceSize / ss;
    if (last < 3 || !read((last - 1) * ss, hdr.data(), ss)) return false;
    return CheckGptHeader(hdr) == GptHeader::Sound && Le64(hdr, gpt::kHdrMyLba) == last - 1;
}

uint32_t SectorSizeFromContents(const ReadFn& read, uint64_t deviceSize) {
    constexpr uint32_t kDefault = 512;
    for (const uint32_t ss : kImageSectorSizes)
        if (GptHeaderAt(read, deviceSize, ss)) return ss;
    for (const uint32_t ss : kImageSectorSizes)
        if (BackupGptHeaderAt(read, deviceSize, ss)) return ss;
    std::vector<uint8_t> first(mbr::kTableBytes);
    if (!read(0, first.data(), first.size()) || !mbr::HasSignature(first) || LooksLikeBootSector(first))
        return kDefault;
    // The MBR's volumes: the sizes in whose units their first sectors hold
    // boot sectors (of the size they state, above 512 bytes); or, for an
    // entry a few sectors off its volume (a table rebuilt with another
    // alignment), lie a few sectors of that size from a boot sector that
    // states it.
    std::array<unsigned, std::size(kImageSectorSizes)> agree{};
    std::vector<uint8_t> boot(fatboot::kSectorBytes);
    const auto bootSectorAt = [&](uint64_t at, uint64_t ss, bool exact) {
        if (at >= deviceSize || !read(at, boot.data(), boot.size())) return false;
        const BootSectorInfo info = ClassifyBootSector(boot);
        return info.fs != BootFs::None && ((exact && ss == kDefault) || info.sectorBytes == ss);
    };
    for (unsigned k = 0; k < mbr::kEntryCount; ++k) {
        const mbr::Entry e = mbr::ReadEntry(first, k);
        if (e.type == mbr::kTypeEmpty || e.type == mbr::kTypeGptProtective || mbr::IsExtendedType(e.type) ||
            e.count == 0)
            continue;
        bool placed = false;
        for (size_t i = 0; i < agree.size(); ++i) {
            const uint64_t ss = kImageSectorSizes[i];
            if (bootSectorAt(uint64_t{e.first} * ss, ss, true)) {
                ++agree[i];
                placed = true;
            }
        }
        if (placed) continue;
        for (size_t i = 0; i < agree.size(); ++i) {
            const uint64_t ss = kImageSectorSizes[i];
            for (uint64_t d = 1; d <= kEntrySlackUnits; ++d) {
                if (bootSectorAt((uint64_t{e.first} + d) * ss, ss, false) ||
                    (e.first >= d && bootSectorAt((uint64_t{e.first} - d) * ss, ss, false))) {
                    ++agree[i];
                    break;
                }
            }
        }
    }
    // A volume found in 512-byte units keeps the disk at 512 bytes.
    if (agree[0] != 0) return kDefault;
    const auto best = std::max_element(agree.begin(), agree.end());
    return *best != 0 ? kImageSectorSizes[best - agree.begin()] : kDefault;
}

}  // namespace

bool IsExtendedPartitionType(uint8_t type) { return mbr::IsExtendedType(type); }

PartitionTable ReadPartitionTable(const PartitionReadFn& read, uint64_t deviceSize, uint32_t sectorSize) {
    return ParseWith(read, deviceSize, sectorSize);
}

std::string FormatGuid(const uint8_t* b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32({b, 16}, 0),
                  Le16({b, 16}, 4), Le16({b, 16}, 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

uint32_t FindSectorSize(const DeviceHandle& handle) {
    if (handle.isBlockDevice) return handle.sectorSize;
    ReadFn read = [&](uint64_t off, void* buf, size_t len) { return static_cast<bool>(ReadAt(handle, off, buf, len)); };
    return SectorSizeFromContents(read, handle.size);
}

uint32_t FindSectorSize(const PartitionReadFn& read, uint64_t deviceSize) {
    return SectorSizeFromContents(read, deviceSize);
}

PartitionTable ReadPartitionTable(const DeviceHandle& handle, uint32_t sectorSize) {
    ReadFn read = [&](uint64_t off, void* buf, size_t len) { return static_cast<bool>(ReadAt(handle, off, buf, len)); };
    return ParseWith(read, handle.size, sectorSize);
}

PartitionTable ParsePartitionTable(const uint8_t* data, uint64_t size, uint32_t sectorSize) {
    ReadFn read = [&](uint64_t off, void* buf, size_t len) {
        if (off > size || len > size - off) return false;
        std::memcpy(buf, data + off, len);
        return true;
    };
    return ParseWith(read, size, sectorSize);
}

}  // namespace morvane
