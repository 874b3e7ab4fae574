/*
 * Reads the partitions of a disk or image from a GPT, or from an MBR with its chain of logical
 * partitions. The public readers wrap their source of bytes in one read callback and hand it to
 * ParseWith, which picks the format. The format readers fill one shared PartitionTable, and
 * AddChecked clips what they find to the device. Damage met on the way is mostly recorded as a
 * warning, so entries found before it are kept.
 */
#include "platform/PartitionTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "platform/RawDevice.h"
#include "platform/Text.h"

namespace morvane {

namespace {

using ReadFn = PartitionReadFn;

// Together these cap the entry array ReadGpt allocates at 4096 * 4096 bytes, 16 MiB, whatever a
// damaged header claims.
constexpr uint32_t kMaxGptEntries = 4096;
constexpr uint32_t kMaxGptEntrySize = 4096;

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;

// A power of two shares no bit with the number below it: 512 & 511 is 0, but 96 & 95 is 64. Zero
// would pass that test, so it is refused first.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// A volume boot record at sector 0 (a bare file system) also ends in 55 AA;
// its boot code must not be read as partition entries.
bool LooksLikeBootSector(std::span<const uint8_t> s) {
    if (std::memcmp(&s[3], "NTFS    ", 8) == 0 || std::memcmp(&s[3], "EXFAT   ", 8) == 0) return true;
    if (s[0] != 0xEB && s[0] != 0xE9) return false;
    uint32_t bps = Le16(s, 11);
    uint32_t spc = s[13];
    uint32_t reserved = Le16(s, 14);
    uint32_t fats = s[16];
    if (!IsPowerOfTwo(bps) || bps < 512 || bps > 4096 || !IsPowerOfTwo(spc) || reserved == 0 || fats == 0 || fats > 2)
        return false;
    // FAT12 and FAT16 keep this label at 0x36, FAT32 at 0x52.
    return std::memcmp(&s[0x36], "FAT", 3) == 0 || std::memcmp(&s[0x52], "FAT", 3) == 0;
}

// Adds an entry after clipping it to the device; false when it lies outside.
bool AddChecked(PartitionTable& t, PartitionTableEntry e, uint64_t deviceSize) {
    if (e.sizeBytes == 0) return false;
    if (e.startBytes >= deviceSize) {
        t.warnings.push_back("partition " + std::to_string(e.number) + " starts beyond the end of the device");
        return false;
    }
    // Compared by subtraction because start plus size could wrap. With a start of 900 and a size
    // of 300 on a device of 1000, 100 remains. The clipping changes this function's copy, so a
    // caller reads the final size from t.entries.
    if (e.sizeBytes > deviceSize - e.startBytes) {
        t.warnings.push_back("partition " + std::to_string(e.number) + " is cut short by the end of the device");
        e.sizeBytes = deviceSize - e.startBytes;
    }
    t.entries.push_back(std::move(e));
    return true;
}

// Follows the linked extended boot records of one container. Two bases are in play: a record's
// data partition counts from that record, its link from the start of the container. With a
// container at 2048, a link of 1000 leads to the record at 3048, and a data offset of 63 there
// gives a partition at 3111.
void ReadEbrChain(PartitionTable& t, const ReadFn& read, uint64_t deviceSize, uint32_t ss, uint64_t extStartLba,
                  uint64_t extSectors) {
    std::vector<uint8_t> sector(ss);
    std::set<uint64_t> visited;
    uint64_t ebrLba = extStartLba;
    int number = 5;
    for (unsigned n = 0; n < kMaxLogicalPartitions; ++n) {
        // A link may point backwards, so a damaged chain could circle; a record seen before ends
        // it.
        if (!visited.insert(ebrLba).second) {
            t.warnings.push_back("extended partition chain loops; stopped");
            return;
        }
        if (ebrLba < extStartLba || ebrLba >= extStartLba + extSectors) {
            t.warnings.push_back("extended partition link points outside the container; stopped");
            return;
        }
        if (!read(ebrLba * ss, sector.data(), ss)) {
            t.warnings.push_back("extended boot record cannot be read; stopped");
            return;
        }
        if (sector[510] != 0x55 || sector[511] != 0xAA) {
            t.warnings.push_back("extended boot record without signature; stopped");
            return;
        }
        const std::span<const uint8_t> e0 = std::span<const uint8_t>(sector).subspan(446, 16);
        const std::span<const uint8_t> e1 = std::span<const uint8_t>(sector).subspan(462, 16);
        uint8_t type0 = e0[4];
        uint32_t rel0 = Le32(e0, 8), cnt0 = Le32(e0, 12);
        if (type0 != 0 && !IsExtendedPartitionType(type0) && cnt0 != 0) {
            PartitionTableEntry e;
            // Logical numbers start at 5, after the four MBR slots. The number is used up even if
            // AddChecked then rejects the entry.
            e.number = number++;
            e.isLogical = true;
            e.mbrType = type0;
            e.bootable = e0[0] == 0x80;
            e.startBytes = (ebrLba + rel0) * ss;
            e.sizeBytes = static_cast<uint64_t>(cnt0) * ss;
            AddChecked(t, e, deviceSize);
        }
        uint8_t type1 = e1[4];
        uint32_t rel1 = Le32(e1, 8);
        if (!IsExtendedPartitionType(type1) || rel1 == 0) return;  // end of chain
        ebrLba = extStartLba + rel1;
    }
    t.warnings.push_back("too many logical partitions; stopped");
}

// Tries the GPT whose header is at headerLba. On false, neither the type nor the entries of t have
// changed, though a warning may have been added, so the caller can go on to the backup header or
// the MBR.
bool ReadGpt(PartitionTable& t, const ReadFn& read, uint64_t deviceSize, uint32_t ss, uint64_t headerLba) {
    std::vector<uint8_t> hdr(ss);
    if (!read(headerLba * ss, hdr.data(), ss)) return false;
    if (std::memcmp(hdr.data(), "EFI PART", 8) != 0) return false;
    uint32_t hdrSize = Le32(hdr, 12);
    if (hdrSize < 92 || hdrSize > ss) return false;
    std::vector<uint8_t> copy(hdr.begin(), hdr.begin() + hdrSize);
    // The header checksum is defined with its own field taken as zero, hence the patched copy.
    std::memset(&copy[16], 0, 4);
    if (Crc32(copy) != Le32(hdr, 16)) {
        t.warnings.push_back("GPT header checksum mismatch at LBA " + std::to_string(headerLba));
        return false;
    }
    uint64_t entriesLba = Le64(hdr, 72);
    uint32_t count = Le32(hdr, 80);
    uint32_t entrySize = Le32(hdr, 84);
    // The 128-byte minimum covers every field read below: the name starts at 56 and takes 36 units
    // of 2 bytes, ending at 128.
    if (entrySize < 128 || entrySize > kMaxGptEntrySize || entrySize % 8 != 0 || count == 0 || count > kMaxGptEntries)
        return false;
    uint64_t bytes = static_cast<uint64_t>(count) * entrySize;
    // The first test bounds entriesLba before it is multiplied, so the product cannot wrap.
    if (entriesLba > deviceSize / ss || entriesLba * ss + bytes > deviceSize) return false;
    std::vector<uint8_t> entries(bytes);
    if (!read(entriesLba * ss, entries.data(), entries.size())) return false;
    // Unlike a bad header checksum, this does not reject the table: the entries are still used,
    // each with its own range check.
    if (Crc32(entries) != Le32(hdr, 88))
        t.warnings.push_back("GPT entry array checksum mismatch");
    t.type = "gpt";
    static const uint8_t zero[16] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = entries.data() + static_cast<size_t>(i) * entrySize;
        // A zero type GUID marks an unused slot. Numbers come from the slot index, so gaps remain:
        // slots 1 and 3 in use give partitions 1 and 3.
        if (std::memcmp(p, zero, 16) == 0) continue;
        uint64_t first = Le64({p, entrySize}, 32), last = Le64({p, entrySize}, 40);
        if (last < first || first > deviceSize / ss) {
            t.warnings.push_back("GPT entry " + std::to_string(i + 1) + " has an invalid range");
            continue;
        }
        PartitionTableEntry e;
        e.number = static_cast<int>(i + 1);
        e.gptTypeGuid = FormatGuid(p);
        e.gptPartGuid = FormatGuid(p + 16);
        size_t nameChars = 0;
        while (nameChars < 36 && (p[56 + 2 * nameChars] | p[57 + 2 * nameChars])) ++nameChars;
        e.gptName = Utf8FromUtf16LeBytes(p + 56, nameChars);
        e.startBytes = first * ss;
        // Both ends are inclusive: first 2048 and last 4095 make 2048 sectors.
        e.sizeBytes = (last - first + 1) * ss;
        AddChecked(t, e, deviceSize);
    }
    return true;
}

PartitionTable ParseWith(const ReadFn& read, uint64_t deviceSize, uint32_t ss) {
    PartitionTable t;
    if (ss < 512 || ss > 65536 || !IsPowerOfTwo(ss) || deviceSize < ss) return t;
    std::vector<uint8_t> mbr(ss);
    if (!read(0, mbr.data(), ss)) {
        t.warnings.push_back("first sector cannot be read");
        return t;
    }
    bool signature = mbr[510] == 0x55 && mbr[511] == 0xAA;
    bool protective = false;
    for (int k = 0; k < 4; ++k)
        if (mbr[446 + 16 * k + 4] == 0xEE) protective = true;

    // Type 0xEE is the protective entry of a GPT disk. A missing signature also leads here, so a
    // GPT is still found when the MBR has been wiped.
    if (protective || !signature) {
        uint64_t lastLba = deviceSize / ss - 1;
        if (ReadGpt(t, read, deviceSize, ss, 1)) return t;
        // The backup header lies in the last sector. It is tried only when a protective entry
        // vouches for a GPT, and not when the last sector is LBA 1, which was just read.
        if (protective && lastLba > 1 && ReadGpt(t, read, deviceSize, ss, lastLba)) {
            t.warnings.push_back("primary GPT unusable; backup GPT used");
            return t;
        }
        if (!signature) return t;
    }
    // Reached with a valid signature, also when a protective entry exists but neither GPT could be
    // used.
    if (LooksLikeBootSector(mbr)) return t;

    // Status bytes other than 0x00/0x80 mean these 64 bytes are not a table.
    for (int k = 0; k < 4; ++k) {
        uint8_t status = mbr[446 + 16 * k];
        if (status != 0x00 && status != 0x80) return t;
    }
    t.type = "dos";
    bool extendedSeen = false;
    for (int k = 0; k < 4; ++k) {
        const std::span<const uint8_t> p = std::span<const uint8_t>(mbr).subspan(446 + 16 * size_t(k), 16);
        uint8_t type = p[4];
        uint32_t lba = Le32(p, 8), count = Le32(p, 12);
        // The protective entry describes no real partition, so it is left out when a disk falls
        // back to its MBR.
        if (type == 0 || type == 0xEE || count == 0) continue;
        PartitionTableEntry e;
        e.number = k + 1;
        e.mbrType = type;
        e.bootable = p[0] == 0x80;
        e.startBytes = static_cast<uint64_t>(lba) * ss;
        e.sizeBytes = static_cast<uint64_t>(count) * ss;
        e.isExtended = IsExtendedPartitionType(type);
        if (!AddChecked(t, e, deviceSize)) continue;
        if (e.isExtended) {
            // The second container stays in the entries, but its chain is not followed, since
            // logical numbering would start at 5 again.
            if (extendedSeen) {
                t.warnings.push_back("second extended partition ignored");
                continue;
            }
            extendedSeen = true;
            // The size is read back after clipping, so links are held to the part of the container
            // that exists on the device.
            ReadEbrChain(t, read, deviceSize, ss, lba, t.entries.back().sizeBytes / ss);
        }
    }
    return t;
}

}  // namespace

bool IsExtendedPartitionType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

PartitionTable ReadPartitionTable(const PartitionReadFn& read, uint64_t deviceSize, uint32_t sectorSize) {
    return ParseWith(read, deviceSize, sectorSize);
}

// The first three fields are stored little-endian, the last eight bytes in printed order: 28 73 2A
// C1 at the start prints as C12A7328. The text is 36 characters, which fits the buffer with its
// terminator.
std::string FormatGuid(const uint8_t* b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32({b, 16}, 0),
                  Le16({b, 16}, 4), Le16({b, 16}, 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

PartitionTable ReadPartitionTable(const DeviceHandle& handle, uint32_t sectorSize) {
    ReadFn read = [&](uint64_t off, void* buf, size_t len) { return static_cast<bool>(ReadAt(handle, off, buf, len)); };
    return ParseWith(read, handle.size, sectorSize);
}

PartitionTable ParsePartitionTable(const uint8_t* data, uint64_t size, uint32_t sectorSize) {
    ReadFn read = [&](uint64_t off, void* buf, size_t len) {
        // A read must fit whole: 512 bytes at offset 600 of a 1000-byte image fail, as 400 remain.
        // Testing off first keeps the subtraction from wrapping.
        if (off > size || len > size - off) return false;
        std::memcpy(buf, data + off, len);
        return true;
    };
    return ParseWith(read, size, sectorSize);
}

}  // namespace morvane
