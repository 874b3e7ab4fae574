#include "raid/LdmDatabase.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/Gpt.h"
#include "formats/Mbr.h"
#include "platform/ByteReader.h"
#include "raid/VirtualRaidDisk.h"

// Private header ("PRIVHEAD", big-endian):
//   0x000 magic[8]   0x11B logical disk start (u64)   0x12B database start (u64)
//   0x133 database size in sectors (u64)
// VBLK record (128 bytes): 0x00 "VBLK"  0x13 revision << 4 | kind  0x18 object id
// (variable-length number: a length byte, then that many big-endian bytes),
// then the name (a length byte and the characters), then the kind's fields.
//
// Numbers that do not fit the record fields (ids and columns longer than 4
// bytes, stripe sizes and partition starts or sizes over 32 bits) make the
// record unusable: it is skipped like a record whose fields run past its end.

namespace morvane {

namespace {

constexpr size_t kLdmSector = 512;
// The MBR and GPT layouts: formats/Mbr.h and formats/Gpt.h. The GPT entries
// of a dynamic disk are read at the smallest entry size.
constexpr size_t kLdmGptEntrySize = gpt::kMinEntrySize;
constexpr size_t kLdmPrivDataStart = 0x11B;
constexpr size_t kLdmPrivConfigStart = 0x12B;
constexpr size_t kLdmPrivConfigSize = 0x133;
constexpr size_t kLdmVblkKind = 0x13;
constexpr size_t kLdmVblkFields = 0x18;
// The forward search for the first record runs this far past the database's size.
constexpr uint64_t kLdmVblkSearchSlack = 8704;
// Sectors read per call by the sector-by-sector searches.
constexpr uint64_t kLdmSearchChunk = 128;
// Record pairings (volume-component, component-partition, partition-disk) the layouts are built from, at most.
constexpr uint64_t kLdmMaxPairings = 1u << 22;

// One record's bytes with bound-checked readers of its variable-length fields.
struct LdmRecordView {
    std::span<const uint8_t> rec;

    // Length byte at pos; nullopt when it or the bytes it announces run past the record.
    std::optional<size_t> Length(size_t pos) const {
        if (!bytes::Fits(rec, pos, 1)) return std::nullopt;
        size_t len = rec[pos];
        if (!bytes::Fits(rec, pos + 1, len)) return std::nullopt;
        return len;
    }
    // The number after the length byte at pos, when it holds at most maxBytes bytes.
    std::optional<uint64_t> Number(size_t pos, size_t maxBytes) const {
        auto len = Length(pos);
        if (!len || *len > maxBytes) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < *len; ++i) v = (v << 8) | rec[pos + 1 + i];
        return v;
    }
    std::optional<LdmId> Id(size_t pos) const {
        auto len = Length(pos);
        if (!len || *len > 4) return std::nullopt;
        LdmId id{};
        // Right-aligned, so that one value written with different lengths compares equal.
        std::memcpy(id.data() + (4 - *len), rec.data() + pos + 1, *len);
        return id;
    }
    std::optional<std::string> String(size_t pos) const {
        auto len = Length(pos);
        if (!len) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(rec.data() + pos + 1), *len);
    }
};

int32_t LdmIdValue(const LdmId& id) {
    return static_cast<int32_t>((uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | id[3]);
}

// The decimal number at the first digit at or after position from of name; 0 when none.
int32_t LdmNumberInName(const std::string& name, size_t from) {
    size_t i = from;
    while (i < name.size() && (name[i] < '0' || name[i] > '9')) ++i;
    int64_t v = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        v = v * 10 + (name[i] - '0');
        if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(v);
}

bool LdmParseVolume(const LdmRecordView& r, LdmState& ldm) {
    auto id = r.Id(kLdmVblkFields);
    if (!id) return false;
    size_t l1 = r.rec[kLdmVblkFields];
    auto name = r.String(0x19 + l1);
    if (!name) return false;
    auto type = r.String(0x1A + l1 + name->size());
    if (!type) return false;
    ldm.m_ldmVolumeRecords.push_back({VBLK_VOLUME, *id, *name, *type});
    return true;
}

bool LdmParseComponent(const LdmRecordView& r, LdmState& ldm) {
    auto id = r.Id(kLdmVblkFields);
    if (!id) return false;
    size_t l1 = r.rec[kLdmVblkFields];
    auto l2 = r.Length(0x19 + l1);
    if (!l2) return false;
    size_t pos3 = 0x1A + l1 + *l2;  // volume state
    auto l3 = r.Length(pos3);
    if (!l3) return false;
    size_t pos4 = 0x20 + l1 + *l2 + *l3;  // children count
    auto l4 = r.Length(pos4);
    if (!l4) return false;
    size_t pos5 = 0x31 + l1 + *l2 + *l3 + *l4;  // parent volume id
    auto parent = r.Id(pos5);
    if (!parent) return false;
    size_t l5 = r.rec[pos5];
    auto stripe = r.Number(0x33 + l1 + *l2 + *l3 + *l4 + l5, 4);
    if (!stripe || *stripe > uint64_t(std::numeric_limits<int32_t>::max())) return false;
    ldm.m_ldmComponentRecords.push_back({VBLK_COMPONENT, *id, *parent, static_cast<int32_t>(*stripe)});
    return true;
}

bool LdmParsePartition(const LdmRecordView& r, LdmState& ldm) {
    auto id = r.Id(kLdmVblkFields);
    if (!id) return false;
    size_t l1 = r.rec[kLdmVblkFields];
    auto l2 = r.Length(0x19 + l1);
    if (!l2) return false;
    size_t startPos = 0x26 + l1 + *l2;
    if (!bytes::Fits(r.rec, startPos, 8)) return false;
    uint64_t start = bytes::Be64(r.rec, startPos);
    size_t pos3 = 0x36 + l1 + *l2;
    auto size = r.Number(pos3, 8);
    if (!size) return false;
    size_t l3 = r.rec[pos3];
    size_t pos4 = 0x37 + l1 + *l2 + l3;
    auto parent = r.Id(pos4);
    if (!parent) return false;
    size_t l4 = r.rec[pos4];
    size_t pos5 = 0x38 + l1 + *l2 + l3 + l4;
    auto disk = r.Id(pos5);
    if (!disk) return false;
    size_t l5 = r.rec[pos5];
    auto column = r.Id(0x39 + l1 + *l2 + l3 + l4 + l5);
    if (!column) return false;
    if (start > std::numeric_limits<uint32_t>::max() || *size > std::numeric_limits<uint32_t>::max()) return false;
    ldm.m_ldmPartitionRecords.push_back(
        {VBLK_PARTITION, *id, *parent, *disk, static_cast<uint32_t>(start), static_cast<uint32_t>(*size), *column});
    return true;
}

bool LdmParseDisk(const LdmRecordView& r, LdmState& ldm) {
    auto id = r.Id(kLdmVblkFields);
    if (!id) return false;
    size_t l1 = r.rec[kLdmVblkFields];
    auto name = r.String(0x19 + l1);
    if (!name) return false;
    LdmDiskRecord rec;
    rec.byType = VBLK_DISK;
    rec.objectId = *id;
    rec.name = *name;
    rec.nLdmDiskNumber = name->size() > 4 ? LdmNumberInName(*name, 4) : 0;
    ldm.m_ldmDiskRecords.push_back(rec);
    return true;
}

// Reads up to count sectors from byte offset; the bytes read (a short read at the end of the disk).
int64_t LdmReadSectors(const RaidMembers& disks, int32_t disk, uint64_t offset, std::vector<uint8_t>& buf,
                       uint64_t count) {
    buf.assign(count * kLdmSector, 0);
    return disks.ReadMember(disk, offset, buf.data(), buf.size());
}

// Byte offset of the first of up to maxSectors sectors from offset (stepping by
// one sector, forwards or backwards) that begins with magic.
std::optional<uint64_t> LdmSearchSectors(const RaidMembers& disks, int32_t disk, uint64_t offset,
                                         uint64_t maxSectors, std::string_view magic, bool forwards) {
    std::vector<uint8_t> buf;
    uint64_t done = 0;
    while (done < maxSectors) {
        uint64_t count = std::min(kLdmSearchChunk, maxSectors - done);
        if (!forwards) count = 1;
        if (forwards && offset > std::numeric_limits<uint64_t>::max() - done * kLdmSector) return std::nullopt;
        uint64_t at = forwards ? offset + done * kLdmSector : offset - done * kLdmSector;
        int64_t got = LdmReadSectors(disks, disk, at, buf, count);
        if (got <= 0) return std::nullopt;
        uint64_t whole = static_cast<uint64_t>(got) / kLdmSector;
        for (uint64_t s = 0; s < whole; ++s) {
            if (std::memcmp(buf.data() + s * kLdmSector, magic.data(), magic.size()) == 0) return at + s * kLdmSector;
        }
        if (whole < count) return std::nullopt;  // end of the disk
        done += count;
        if (!forwards && at < kLdmSector) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void ReverseBytes(const uint8_t* src, size_t count, uint8_t* dst) {
    count = std::min<size_t>(count, 8);
    uint8_t tmp[8];
    for (size_t i = 0; i < count; ++i) tmp[i] = src[count - 1 - i];
    std::memcpy(dst, tmp, count);
}

int ReadPartitionTables(const RaidMembers& disks, int32_t disk, uint32_t entryOffset) {
    uint8_t sector[kLdmSector];
    if (entryOffset > kLdmSector - mbr::kEntryBytes) return 1;
    if (disks.ReadMember(disk, 0, sector, sizeof sector) != static_cast<int64_t>(sizeof sector)) return 1;
    uint64_t headerLba = bytes::Le32(sector, entryOffset + mbr::kEntryFirst);
    if (disks.ReadMember(disk, headerLba * kLdmSector, sector, sizeof sector) != static_cast<int64_t>(sizeof sector))
        return 1;
    uint64_t arrayLba = bytes::Le64(sector, gpt::kHdrEntriesLba);
    if (arrayLba > std::numeric_limits<uint64_t>::max() / kLdmSector) return 1;
    if (disks.ReadMember(disk, arrayLba * kLdmSector, sector, sizeof sector) != static_cast<int64_t>(sizeof sector))
        return 1;
    static constexpr uint8_t kLdmName[8] = {'L', 0, 'D', 0, 'M', 0, ' ', 0};
    for (size_t e = 0; e < kLdmSector / kLdmGptEntrySize; ++e) {
        if (std::memcmp(sector + e * kLdmGptEntrySize + gpt::kEntryName, kLdmName, sizeof kLdmName) == 0) return 0;
    }
    return 1;
}

int ReadPrivateHeader(const RaidMembers& disks, int32_t disk, bool gpt, LdmDiskHeader& header) {
    static constexpr std::string_view kMagic = "PRIVHEAD";
    uint8_t sector[kLdmSector] = {};
    uint64_t at = gpt ? kPrivHeadOffsetGpt : kPrivHeadOffsetMbr;
    bool found = disks.ReadMember(disk, at, sector, sizeof sector) == static_cast<int64_t>(sizeof sector) &&
                 std::memcmp(sector, kMagic.data(), kMagic.size()) == 0;
    if (!found) {
        auto pos = LdmSearchSectors(disks, disk, kLdmSector, kLdmSearchSectors, kMagic, true);
        if (!pos) return 0;
        if (disks.ReadMember(disk, *pos, sector, sizeof sector) != static_cast<int64_t>(sizeof sector)) return 0;
    }
    // The whole 64-bit fields are taken (disks over 2 TiB), bounded so that byte offsets cannot overflow.
    constexpr uint64_t kLimit = std::numeric_limits<int64_t>::max() / kLdmSector;
    uint64_t dataStart = bytes::Be64(sector, kLdmPrivDataStart);
    uint64_t configStart = bytes::Be64(sector, kLdmPrivConfigStart);
    uint64_t configSectors = bytes::Be64(sector, kLdmPrivConfigSize);
    if (dataStart > kLimit || configStart > kLimit) return 0;
    header.llDataStart = static_cast<int64_t>(dataStart);
    header.llConfigStart = static_cast<int64_t>(configStart);
    header.llConfigBytes = static_cast<int64_t>(std::min<uint64_t>(configSectors, kMaxLdmConfigBytes / kLdmSector) *
                                                kLdmSector);
    return 1;
}

int FindFirstVblk(const RaidMembers& disks, const LdmDiskHeader& header, uint64_t& position, int32_t& fromStart) {
    static constexpr std::string_view kMagic = "VBLK";
    const uint64_t configBytes = std::min<uint64_t>(std::max<int64_t>(header.llConfigBytes, 0), kMaxLdmConfigBytes);
    uint64_t span = (configBytes + kLdmVblkSearchSlack + kLdmSector - 1) / kLdmSector;
    span = std::min<uint64_t>(span, kLdmSearchSectors);
    if (header.llConfigStart >= 0 &&
        static_cast<uint64_t>(header.llConfigStart) <= std::numeric_limits<uint64_t>::max() / kLdmSector) {
        auto pos = LdmSearchSectors(disks, header.nDisk, static_cast<uint64_t>(header.llConfigStart) * kLdmSector, span,
                                    kMagic, true);
        if (pos) {
            position = *pos;
            fromStart = 1;
            return 1;
        }
    }
    if (header.bGpt) {
        fromStart = 1;
        auto pos = LdmSearchSectors(disks, header.nDisk, kLdmSector, kLdmSearchSectors, kMagic, true);
        if (!pos) return 0;
        position = *pos;
        return 1;
    }
    fromStart = 0;
    uint64_t diskBytes = disks.MemberSectors(header.nDisk) * kLdmSector;
    if (diskBytes < kLdmSector) return 0;
    auto pos = LdmSearchSectors(disks, header.nDisk, diskBytes - kLdmSector, kLdmSearchSectors, kMagic, false);
    if (!pos) return 0;
    // Searching backwards meets the last record sector first: step back to the
    // first sector of that run of records, so that the database read from
    // there holds all of them.
    uint64_t first = *pos;
    uint8_t sector[kLdmSector];
    for (uint64_t steps = 0; first >= kLdmSector && steps < kLdmSearchSectors; ++steps) {
        if (disks.ReadMember(header.nDisk, first - kLdmSector, sector, sizeof sector) !=
                static_cast<int64_t>(sizeof sector) ||
            std::memcmp(sector, kMagic.data(), kMagic.size()) != 0)
            break;
        first -= kLdmSector;
    }
    position = diskBytes - first;
    return 1;
}

int FindLdmDatabases(RaidSetState& set, const RaidMembers& disks) {
    set.ldm.m_ldmDiskHeaders.clear();
    RaidConfig& config = set.m_raidConfig;
    int result = 0;
    size_t count = std::min<size_t>(std::max(config.nMembers, 0), config.members.size());
    for (size_t m = 0; m < count; ++m) {
        RaidMember& member = config.members[m];
        if (member.nDisk < 0) continue;
        uint8_t first[kLdmSector];
        if (disks.ReadMember(member.nDisk, 0, first, sizeof first) != static_cast<int64_t>(sizeof first)) continue;
        for (unsigned e = 0; e < mbr::kEntryCount; ++e) {
            uint32_t entry = static_cast<uint32_t>(mbr::kEntries + e * mbr::kEntryBytes);
            uint8_t type = mbr::ReadEntry(first, e).type;
            if (type != kMbrTypeDynamic && type != kMbrTypeGptProtective) continue;
            result = 1;
            bool isGpt = type == kMbrTypeGptProtective;
            if (isGpt && ReadPartitionTables(disks, member.nDisk, entry) != 0) {
                // A GPT member without an LDM partition: the set is not read as dynamic disks.
                set.ldm.m_ldmDiskHeaders.clear();
                return 0;
            }
            LdmDiskHeader header;
            if (ReadPrivateHeader(disks, member.nDisk, isGpt, header)) {
                header.nDisk = member.nDisk;
                header.bGpt = isGpt ? 1 : 0;
                set.ldm.m_ldmDiskHeaders.push_back(header);
                member.llStart = header.llDataStart;
                break;
            }
        }
    }
    return result;
}

void ParseLdmDatabase(std::span<const uint8_t> database, LdmState& ldm) {
    for (size_t off = 0; off + kVblkBytes <= database.size(); off += kVblkBytes) {
        LdmRecordView r{database.subspan(off, kVblkBytes)};
        switch (r.rec[kLdmVblkKind]) {
        case VBLK_COMPONENT: LdmParseComponent(r, ldm); break;
        case VBLK_PARTITION: LdmParsePartition(r, ldm); break;
        case VBLK_DISK: LdmParseDisk(r, ldm); break;
        case VBLK_VOLUME: LdmParseVolume(r, ldm); break;
        default: break;
        }
    }
}

void ReadLdmDatabase(LdmState& ldm, const RaidMembers& disks) {
    std::vector<uint8_t> buf;
    for (const LdmDiskHeader& header : ldm.m_ldmDiskHeaders) {
        uint64_t position = 0;
        int32_t fromStart = 1;
        if (!FindFirstVblk(disks, header, position, fromStart)) continue;
        ldm.m_bLdmFromStart = fromStart;
        ldm.m_ldmVolumeRecords.clear();
        ldm.m_ldmComponentRecords.clear();
        ldm.m_ldmPartitionRecords.clear();
        ldm.m_ldmDiskRecords.clear();
        uint64_t bytesWanted = static_cast<uint64_t>(std::max<int64_t>(header.llConfigBytes, 0));
        bytesWanted = std::min<uint64_t>(bytesWanted, kMaxLdmConfigBytes);
        const uint64_t diskBytes = disks.MemberSectors(header.nDisk) * kLdmSector;
        uint64_t at = position;
        if (!fromStart) {
            if (position > diskBytes) continue;
            at = diskBytes - position;
        }
        // Nothing is read past the end of the disk, so no more is allocated
        // either; a header that gives no database size has nothing to read.
        if (at >= diskBytes) continue;
        bytesWanted = std::min(bytesWanted, diskBytes - at);
        if (bytesWanted == 0) continue;
        buf.assign(bytesWanted, 0);
        if (disks.ReadMember(header.nDisk, at, buf.data(), buf.size()) < 0) continue;
        ParseLdmDatabase(buf, ldm);
        if (!ldm.m_ldmVolumeRecords.empty() && !ldm.m_ldmComponentRecords.empty() &&
            !ldm.m_ldmPartitionRecords.empty() && !ldm.m_ldmDiskRecords.empty())
            return;
    }
}

void AssignLdmDiskRecords(LdmState& ldm, const RaidConfig& config) {
    std::stable_sort(
        ldm.m_ldmDiskRecords.begin(), ldm.m_ldmDiskRecords.end(),
        [](const LdmDiskRecord& a, const LdmDiskRecord& b) { return a.nLdmDiskNumber < b.nLdmDiskNumber; });
    size_t members = std::min<size_t>(std::max(config.nMembers, 0), config.members.size());
    size_t count = std::min(members, ldm.m_ldmDiskRecords.size());
    for (size_t i = 0; i < count; ++i) {
        ldm.m_ldmDiskRecords[i].nDisk = config.members[i].nDisk;
        ldm.m_ldmDiskRecords[i].llDataStart = config.members[i].llStart;
    }
}

void BuildLdmRaidLayouts(LdmState& ldm, const RaidConfig& config) {
    ldm.m_ldmLayouts.clear();
    const int64_t n = config.nMembers;
    // The records by the id they are looked up by, so that a crafted database
    // of many records costs the pairings it holds rather than every product;
    // those pairings are bounded too (a real database pairs a few thousand).
    std::multimap<LdmId, const LdmComponentRecord*> componentsOfVolume;
    for (const LdmComponentRecord& comp : ldm.m_ldmComponentRecords)
        componentsOfVolume.emplace(comp.parentVolumeId, &comp);
    std::multimap<LdmId, const LdmPartitionRecord*> partitionsOfComponent;
    for (const LdmPartitionRecord& part : ldm.m_ldmPartitionRecords)
        partitionsOfComponent.emplace(part.parentComponentId, &part);
    std::multimap<LdmId, const LdmDiskRecord*> disksById;
    for (const LdmDiskRecord& disk : ldm.m_ldmDiskRecords) disksById.emplace(disk.objectId, &disk);
    uint64_t pairings = 0;
    for (const LdmVolumeRecord& vol : ldm.m_ldmVolumeRecords) {
        bool raid5 = vol.volumeType == "raid5" && config.nLevel == RAID_LEVEL_5;
        bool stripe = vol.name.compare(0, 6, "stripe") == 0 && config.nLevel == RAID_LEVEL_0;
        if (!raid5 && !stripe) continue;
        LdmRaidLayout layout;
        // A volume has one partition per member at most.
        const auto open = [&] {
            return pairings < kLdmMaxPairings && layout.extents.size() < static_cast<size_t>(kMaxRaidMembers);
        };
        const auto comps = componentsOfVolume.equal_range(vol.objectId);
        for (auto c = comps.first; c != comps.second && open(); ++c, ++pairings) {
            const LdmComponentRecord& comp = *c->second;
            const auto parts = partitionsOfComponent.equal_range(comp.objectId);
            for (auto p = parts.first; p != parts.second && open(); ++p, ++pairings) {
                const LdmPartitionRecord& part = *p->second;
                const auto disks = disksById.equal_range(part.diskId);
                for (auto d = disks.first; d != disks.second && open(); ++d, ++pairings) {
                    const LdmDiskRecord& disk = *d->second;
                    layout.extents.push_back({disk.nDisk, LdmIdValue(part.column), disk.llDataStart});
                    // Reads of every volume add its partition's own start (see VirtualRaidDisk).
                    layout.partitions.push_back({disk.nDisk, part.nStart, part.nSize, part.nStart});
                    int64_t dataMembers = raid5 ? n - 1 : n;
                    layout.llVolumeBytes = static_cast<int64_t>(part.nSize) * 512 * std::max<int64_t>(dataMembers, 0);
                }
            }
            layout.nBlockSectors = comp.nStripeSectors;
        }
        std::stable_sort(layout.extents.begin(), layout.extents.end(),
                         [](const LdmMemberExtent& a, const LdmMemberExtent& b) { return a.nColumn < b.nColumn; });
        layout.nVolumeNumber = vol.name.size() > 4 ? LdmNumberInName(vol.name, 4) : 0;
        ldm.m_ldmLayouts.push_back(std::move(layout));
    }
    std::stable_sort(ldm.m_ldmLayouts.begin(), ldm.m_ldmLayouts.end(),
                     [](const LdmRaidLayout& a, const LdmRaidLayout& b) { return a.nVolumeNumber < b.nVolumeNumber; });
}

}  // namespace morvane
