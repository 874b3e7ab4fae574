#include "optical/Udf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "optical/MmcCommands.h"
#include "optical/OpticalFiling.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace udfreader {
namespace {

constexpr uint16_t kTagPvd = 1, kTagAnchor = 2, kTagPd = 5, kTagLvd = 6;
constexpr uint16_t kTagFsd = 256, kTagFid = 257, kTagAed = 258, kTagFe = 261, kTagEfe = 266;
constexpr uint8_t kTypeDirectory = 4, kTypeFile = 5, kTypeStreamDir = 13, kTypeVat20 = 248, kTypeMetadata = 250;
constexpr uint8_t kAdEmbedded = 3;
constexpr uint8_t kEmbeddedBits = 0x10;  // OPTFS_EMBEDDED in bits 4-5 of extra
constexpr uint8_t kExtentListBit = 0x40;
constexpr uint32_t kAnchorProbes = 259;
constexpr uint32_t kVatSearchReads = 56;
constexpr uint32_t kVatSearchDownward = 51;
constexpr uint32_t kFsdSearch = 100;
constexpr uint32_t kVatEntrySearch = 64;
constexpr uint32_t kMaxAds = 1u << 20;  // allocation descriptors of one entry
constexpr uint32_t kSearchChunk = 32;
constexpr uint32_t kUnused = 0xFFFFFFFFu;

using Bytes = std::vector<uint8_t>;

uint16_t TagId(std::span<const uint8_t> s) { return bytes::Le16(s, 0); }
uint32_t TagLocation(std::span<const uint8_t> s) { return bytes::Le32(s, 12); }

OpticalSession& Session(UdfContext& udf) { return udf.opticalContext->sessionStates.back().session; }

bool Stopped(const UdfContext& udf) { return udf.opticalContext->Stopped(); }

// Every block number of the volume counts logical blocks of the volume's
// own size: 2048 bytes on discs, the device's block size (512, 1024 or 4096) on
// images of disks formatted UDF. The medium is read in 2048-byte sectors.
uint64_t BlockBytes(const UdfContext& udf) { return udf.blockSize; }

// The 2048-byte sector that holds block `block`, and where in it the block begins.
uint64_t SectorOfBlock(const UdfContext& udf, uint64_t block) { return block * BlockBytes(udf) / kCookedSector; }
uint32_t OffsetOfBlock(const UdfContext& udf, uint64_t block) {
    return static_cast<uint32_t>(block * BlockBytes(udf) % kCookedSector);
}
// The first block of 2048-byte sector `sector` (sector numbers of the medium's records).
uint64_t BlockOfSector(const UdfContext& udf, uint64_t sector) { return sector * kCookedSector / BlockBytes(udf); }
uint32_t Sector32(uint64_t sector) { return static_cast<uint32_t>(std::min<uint64_t>(sector, UINT32_MAX)); }

// `count` blocks from `first` (count x the block size); zeros where the
// medium could not be read.
bool ReadBlocks(UdfContext& udf, uint64_t first, uint32_t count, Bytes& out) {
    const uint64_t size = BlockBytes(udf);
    const uint64_t bytes = uint64_t{count} * size;
    const uint64_t sector = SectorOfBlock(udf, first);
    const uint32_t inner = OffsetOfBlock(udf, first);
    const uint64_t sectors = (inner + bytes + kCookedSector - 1) / kCookedSector;
    Bytes raw;
    bool ok = false;
    if (count > 0 && sector <= UINT32_MAX && sectors <= kOpticalMaxReadSectors)
        ok = OpticalReadCooked(*udf.opticalContext, static_cast<uint32_t>(sector), static_cast<uint32_t>(sectors),
                               raw) != 0;
    out.assign(static_cast<size_t>(bytes), 0);
    if (ok) std::copy_n(raw.begin() + inner, bytes, out.begin());
    return ok;
}

// One block; zeros when it cannot be read.
bool ReadSector(UdfContext& udf, uint32_t block, Bytes& out) { return ReadBlocks(udf, block, 1, out); }

// Blocks beyond the medium are never asked for: partition-relative
// addresses from the disc are checked against it.
uint64_t MediumLimit(const UdfContext& udf) {
    return BlockOfSector(udf, OpticalMediumEnd(*udf.opticalContext));
}

bool OnMedium(const UdfContext& udf, uint64_t sector) { return sector < MediumLimit(udf); }

// The first block of the packet holding `position`, when the sparing table
// moved that packet; its spare's sector goes to `mapped`.
bool SparedPacket(const UdfContext& udf, uint32_t position, uint32_t& packet, uint32_t& mapped) {
    if (udf.sparedPackets.empty() || udf.packetLength == 0) return false;
    packet = position - position % udf.packetLength;
    const auto it = udf.sparedPackets.find(packet);
    if (it == udf.sparedPackets.end()) return false;
    mapped = it->second;
    return true;
}

// A block of the physical partition; on a sparable one, a block of a packet
// the sparing table moved lies in the spare packet (none when that lies off
// the medium).
bool PhysicalSector(const UdfContext& udf, uint32_t position, uint32_t& out) {
    uint32_t packet = 0, mapped = 0;
    uint64_t s = uint64_t{udf.partitionStart} + position;
    if (SparedPacket(udf, position, packet, mapped)) {
        if (udf.lostPackets.count(packet)) return false;
        s = uint64_t{mapped} + (position - packet);
    }
    if (!OnMedium(udf, s)) return false;
    out = static_cast<uint32_t>(s);
    return true;
}

// `count` blocks of the physical partition from `position`, packet by
// packet where the sparing table moved some (zeros for a packet that cannot
// be read); false when any block could not be read.
bool ReadPartitionBlocks(UdfContext& udf, uint32_t position, uint32_t count, Bytes& out) {
    uint32_t first = 0;
    if (udf.sparedPackets.empty() || udf.packetLength == 0) {
        if (!PhysicalSector(udf, position, first)) {
            out.assign(size_t{count} * udf.blockSize, 0);
            return false;
        }
        return ReadBlocks(udf, first, count, out);
    }
    out.clear();
    bool ok = true;
    Bytes piece;
    for (uint64_t at = position; at < uint64_t{position} + count;) {
        const uint64_t packetEnd = at - at % udf.packetLength + udf.packetLength;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(packetEnd, uint64_t{position} + count) - at);
        if (at > UINT32_MAX || !PhysicalSector(udf, static_cast<uint32_t>(at), first)) {
            piece.assign(size_t{n} * udf.blockSize, 0);
            ok = false;
        } else {
            ok = ReadBlocks(udf, first, n, piece) && ok;
        }
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
    }
    return ok;
}

// A block of the metadata partition: through its extents, or relative to
// the file set descriptor when the metadata file was not found.
bool MetadataSector(const UdfContext& udf, uint32_t block, uint32_t& out) {
    if (udf.metadataExtents.empty()) {
        const uint64_t s = uint64_t{udf.fsdSector} + block;
        if (!OnMedium(udf, s)) return false;
        out = static_cast<uint32_t>(s);
        return true;
    }
    uint64_t before = 0;
    for (const UdfMetadataExtent& e : udf.metadataExtents) {
        if (block < before + e.sectors)
            return PhysicalSector(
                udf, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e.position} + (block - before), UINT32_MAX)),
                out);
        before += e.sectors;
    }
    return false;
}

bool VirtualSector(const UdfContext& udf, uint32_t block, uint32_t& out) {
    if (block >= udf.vatTable.size() || udf.vatTable[block] == kUnused) return false;
    return PhysicalSector(udf, udf.vatTable[block], out);
}

// A parsed (extended) file entry.
struct Entry {
    bool extended = false;
    uint8_t fileType = 0;
    uint8_t adType = 0;
    uint64_t infoLength = 0;
    size_t adOffset = 0;
    uint32_t adLength = 0;
    size_t timeOffset = 0;
    uint32_t tagLocation = 0;
};

bool ParseEntry(std::span<const uint8_t> s, Entry& e) {
    size_t eaField = 0, base = 0;
    switch (TagId(s)) {
    case kTagFe:
        e.extended = false;
        eaField = 168;
        base = 176;
        e.timeOffset = 84;
        break;
    case kTagEfe:
        e.extended = true;
        eaField = 208;
        base = 216;
        e.timeOffset = 92;
        break;
    default: return false;
    }
    if (s.size() < kUdfMinBlockBytes) return false;
    const uint32_t ea = bytes::Le32(s, eaField);
    if (ea > s.size() - base) return false;
    e.adOffset = base + ea;
    e.adLength = std::min<uint32_t>(bytes::Le32(s, eaField + 4), static_cast<uint32_t>(s.size() - e.adOffset));
    e.fileType = bytes::U8(s, 27);
    e.adType = static_cast<uint8_t>(bytes::Le16(s, 34) & 7);
    e.infoLength = bytes::Le64(s, 56);
    e.tagLocation = TagLocation(s);
    return true;
}

struct Ad {
    uint32_t length = 0;  // 30-bit extent length
    uint32_t position = 0;
    uint8_t kind = 0;  // the two high bits of the length field
    uint32_t source = 0;
};

size_t AdSize(uint8_t type) {
    switch (type) {
    case 0: return 8;
    case 1: return 16;
    case 2: return 20;
    default: return 0;
    }
}

Ad ReadAd(std::span<const uint8_t> s, size_t at, uint8_t type) {
    Ad ad;
    const uint32_t field = bytes::Le32(s, at);
    ad.length = field & 0x3FFFFFFFu;
    ad.kind = static_cast<uint8_t>(field >> 30);
    ad.position = bytes::Le32(s, at + (type == 2 ? 12 : 4));
    return ad;
}

// The allocation descriptors of an entry, following allocation extent
// descriptors (a bounded number of them, each once) where an extent of kind
// 3 points to the next piece of the list.
template <typename Resolve>
std::vector<Ad> CollectAds(UdfContext& udf, std::span<const uint8_t> entrySector, const Entry& e, uint32_t sector,
                           Resolve resolve) {
    std::vector<Ad> out;
    const size_t step = AdSize(e.adType);
    if (step == 0) return out;
    Bytes piece(entrySector.begin(), entrySector.end());
    size_t at = e.adOffset, end = e.adOffset + e.adLength;
    uint32_t source = sector;
    std::unordered_set<uint32_t> seen;
    for (uint32_t hops = 0; !Stopped(udf);) {
        bool next = false;
        for (; at + step <= end && out.size() < kMaxAds; at += step) {
            Ad ad = ReadAd(piece, at, e.adType);
            if (ad.length == 0) break;
            if (ad.kind == 3) {
                uint32_t aed = 0;
                if (++hops > kUdfMaxAllocationExtents || !resolve(ad.position, aed) || !seen.insert(aed).second) break;
                Bytes b;
                if (!ReadSector(udf, aed, b) || TagId(b) != kTagAed || TagLocation(b) != ad.position) break;
                piece = std::move(b);
                at = 24;
                end = 24 + std::min<uint32_t>(bytes::Le32(piece, 20), static_cast<uint32_t>(piece.size() - 24));
                source = aed;
                next = true;
                break;
            }
            ad.source = source;
            out.push_back(ad);
        }
        if (!next) break;
    }
    return out;
}

// ---------------- volume descriptors ----------------

void ResetVolume(UdfContext& udf) {
    udf.fallback = 0;
    udf.sparablePartition = 0;
    udf.packetLength = udf.sparingTableBytes = 0;
    udf.sparingTableSectors.clear();
    udf.sparedPackets.clear();
    udf.lostPackets.clear();
    udf.virtualPartition = udf.metadataPartition = udf.metadataSplit = 0;
    udf.revisionMajor = udf.revisionMinor = 0;
    udf.partitionStart = udf.partitionLength = 0;
    udf.fsdSector = udf.rootFeSector = udf.streamDirSector = udf.rootDirSector = 0;
    udf.fsdBlock = udf.metadataLocation = udf.vatTableSector = udf.entrySector = 0;
    udf.vatTable.clear();
    udf.vatCount = 0;
    udf.volumeIdentifier.clear();
    udf.dirExtents.clear();
    udf.metadataExtents.clear();
    udf.walkedDirectories.clear();
    udf.entryIndexBuilt = false;
    udf.entryIndex.clear();
    udf.fidIndex.clear();
    udf.liveEntrySectors.clear();
    udf.deletedEntries.clear();
    udf.previousVat = kUdfNoPreviousVat;
    udf.liveUniqueIds.clear();
    udf.liveClaims = ClusterClaimsBuilder{};
    udf.claims.reset();
    udf.removedEntrySectors.clear();
    udf.removedUniqueIds.clear();
}

void ReadPartitionMaps(UdfContext& udf, std::span<const uint8_t> lvd) {
    if (lvd.size() <= 440) return;
    const uint32_t tableLength = std::min<uint32_t>(bytes::Le32(lvd, 264), static_cast<uint32_t>(lvd.size() - 440));
    const uint32_t count = bytes::Le32(lvd, 268);
    size_t at = 440;
    const size_t end = 440 + tableLength;
    for (uint32_t i = 0; i < count && at + 2 <= end; ++i) {
        const uint8_t length = bytes::U8(lvd, at + 1);
        if (length == 0 || at + length > end) break;
        if (length > 30) {
            const auto id = lvd.subspan(at + 5, 23);
            if (std::memcmp(id.data(), "*UDF Virtual Partition\0", 23) == 0) {
                udf.virtualPartition = 1;
            } else if (std::memcmp(id.data(), "*UDF Metadata Partition", 23) == 0 && length >= 44) {
                udf.metadataPartition = 1;
                udf.metadataLocation = bytes::Le32(lvd, at + 40);
            } else if (std::memcmp(id.data(), "*UDF Sparable Partition", 23) == 0 && length >= 52) {
                // Packet length at 40, number of sparing tables at 42, the
                // size of each at 44, their locations from 48.
                udf.sparablePartition = 1;
                udf.packetLength = bytes::Le16(lvd, at + 40);
                udf.sparingTableBytes = bytes::Le32(lvd, at + 44);
                const size_t tables = std::min<size_t>(
                    {bytes::U8(lvd, at + 42), kUdfMaxSparingTables, (length - 48u) / 4});
                udf.sparingTableSectors.clear();
                for (size_t t = 0; t < tables; ++t)
                    udf.sparingTableSectors.push_back(bytes::Le32(lvd, at + 48 + 4 * t));
            }
        }
        at += length;
    }
}

bool ReadVds(UdfContext& udf, bool older, bool reserve) {
    const std::span<const uint8_t> anchor(udf.anchor);
    const uint32_t mainLocation = bytes::Le32(anchor, 20);
    const bool useMain = !reserve && mainLocation != 0;
    const uint32_t location = useMain ? mainLocation : bytes::Le32(anchor, 28);
    const uint32_t length = std::min(bytes::Le32(anchor, useMain ? 16 : 24) / udf.blockSize, kUdfMaxVdsSectors);
    Bytes b;
    ReadSector(udf, location, b);
    if (TagId(b) != kTagPvd && TagLocation(b) != location) ReadSector(udf, bytes::Le32(anchor, useMain ? 28 : 20), b);
    std::copy_n(b.begin(), 488, udf.firstDescriptor.begin());
    OpticalSession& session = Session(udf);
    if (!older) {
        session.udfVdsSector = Sector32(SectorOfBlock(udf, location));
    } else if (udf.olderSlot >= 0) {
        if (session.udfOlderVdsSectors.size() <= static_cast<size_t>(udf.olderSlot))
            session.udfOlderVdsSectors.resize(static_cast<size_t>(udf.olderSlot) + 1);
        session.udfOlderVdsSectors[static_cast<size_t>(udf.olderSlot)] = location;
    }
    bool pdSeen = false, lvdSeen = false;
    for (uint32_t i = 1; i < length && !(pdSeen && lvdSeen) && !Stopped(udf); ++i) {
        const uint64_t sector = uint64_t{location} + i;
        if (!OnMedium(udf, sector)) break;
        if (!ReadSector(udf, static_cast<uint32_t>(sector), b)) continue;
        const std::span<const uint8_t> s(b);
        if (TagId(s) == kTagPd) {
            std::copy_n(b.begin(), udf.partitionDescriptor.size(), udf.partitionDescriptor.begin());
            udf.partitionStart = bytes::Le32(s, 188);
            udf.partitionLength = bytes::Le32(s, 192);
            pdSeen = TagLocation(s) == sector;
        } else if (TagId(s) == kTagLvd) {
            std::copy_n(b.begin(), udf.logicalVolumeDescriptor.size(), udf.logicalVolumeDescriptor.begin());
            udf.fsdBlock = bytes::Le32(s, 252);
            udf.revisionMinor = bytes::U8(s, 240);
            udf.revisionMajor = bytes::U8(s, 241);
            const std::string text = UdfVersionText(udf.revisionMajor, udf.revisionMinor);
            if (!older) {
                udf.versionText = text;
            } else if (udf.olderSlot >= 0) {
                if (session.udfOlderVersionTexts.size() <= static_cast<size_t>(udf.olderSlot))
                    session.udfOlderVersionTexts.resize(static_cast<size_t>(udf.olderSlot) + 1);
                session.udfOlderVersionTexts[static_cast<size_t>(udf.olderSlot)] = text;
            }
            udf.volumeIdentifier = UdfDecodeDStringField(s.subspan(84, 128));
            udf.virtualPartition = udf.metadataPartition = 0;
            ReadPartitionMaps(udf, s);
            lvdSeen = TagLocation(s) == sector;
        }
    }
    return pdSeen && lvdSeen;
}

// ---------------- the virtual allocation table ----------------

uint8_t EntryFileType(UdfContext& udf, uint32_t sector) {
    Bytes b;
    Entry e;
    if (!ReadSector(udf, sector, b) || !ParseEntry(b, e)) return 0xFF;
    return e.fileType;
}

// `data` holds the VAT from its start (header included); `size` its bytes.
bool LoadVat(UdfContext& udf, std::span<const uint8_t> data, uint64_t size, bool v150) {
    size = std::min<uint64_t>(size, data.size());
    uint64_t header = 0, entriesBytes = 0;
    udf.previousVat = kUdfNoPreviousVat;
    if (v150) {
        if (size < 36) return false;
        if (std::memcmp(data.data() + size - 35, "*UDF Virtual Alloc Tbl", 22) != 0) return false;
        entriesBytes = size - 36;
        udf.previousVat = bytes::Le32(data, static_cast<size_t>(size - 4));  // after the identifier
    } else {
        header = bytes::Le16(data, 0);
        if (header > size) return false;
        entriesBytes = size - header;
        if (header >= 136) udf.previousVat = bytes::Le32(data, 132);  // after the volume's identifier
    }
    const uint64_t count = std::min<uint64_t>(entriesBytes / 4, kUdfMaxVatEntries);
    udf.vatTable.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) udf.vatTable[i] = bytes::Le32(data, static_cast<size_t>(header + i * 4));
    udf.vatCount = static_cast<uint32_t>(count);
    if (count == 0) return false;

    auto at = [&](uint32_t index, uint32_t& out) { return VirtualSector(udf, index, out); };
    uint32_t s = 0;
    if (at(udf.fsdBlock, s) || at(0, s)) udf.fsdSector = s;
    udf.rootFeSector = at(1, s) ? s : 0;
    udf.streamDirSector = at(2, s) ? s : 0;
    if (udf.rootFeSector != 0 && EntryFileType(udf, udf.rootFeSector) == kTypeStreamDir) {
        udf.streamDirSector = udf.rootFeSector;
        udf.rootFeSector = at(2, s) ? s : 0;
    }
    if (udf.streamDirSector != 0 && EntryFileType(udf, udf.streamDirSector) != kTypeStreamDir) udf.streamDirSector = 0;
    return true;
}

bool IsVat20Header(std::span<const uint8_t> s, size_t at) {
    return bytes::Fits(s, at, 4) && bytes::Le16(s, at) >= 152 && bytes::Le16(s, at) - bytes::Le16(s, at + 2) == 152;
}

// The VAT's file entry near the session's end; 0 when none.
uint32_t FindVatEntry(UdfContext& udf) {
    const OpticalSession& session = Session(udf);
    int64_t sector = static_cast<int64_t>(BlockOfSector(udf, session.endSector)) - (session.status == 1 ? 0 : 1);
    const int64_t start = static_cast<int64_t>(BlockOfSector(udf, session.startSector));
    Bytes b;
    for (uint32_t read = 0; read < kVatSearchReads && !Stopped(udf); ++read, --sector) {
        if (read == kVatSearchDownward) {
            const uint32_t jump = session.lastRecorded != 0 ? session.lastRecorded : session.nextWritable;
            if (jump != 0) sector = static_cast<int64_t>(BlockOfSector(udf, jump));
        }
        if (sector <= start || !OnMedium(udf, static_cast<uint64_t>(sector))) continue;
        if (!ReadSector(udf, static_cast<uint32_t>(sector), b)) continue;
        Entry e;
        if (ParseEntry(b, e) && (e.fileType == kTypeVat20 || e.fileType == 0)) return static_cast<uint32_t>(sector);
    }
    return 0;
}

// Loads the table of the VAT entry at `vatSector`: embedded in the entry,
// or in the blocks its first descriptor names.
bool LoadVatOfEntry(UdfContext& udf, uint32_t vatSector) {
    Bytes entry;
    Entry e;
    bool loaded = false;
    if (vatSector != 0 && ReadSector(udf, vatSector, entry) && ParseEntry(entry, e)) {
        udf.vatTableSector = vatSector;
        const std::span<const uint8_t> area = std::span<const uint8_t>(entry).subspan(e.adOffset, e.adLength);
        if (e.adType == kAdEmbedded && IsVat20Header(area, 0)) {
            loaded = LoadVat(udf, area, std::min<uint64_t>(e.infoLength, area.size()), false);
        } else if (e.adType == kAdEmbedded && e.fileType == 0) {
            // A 1.50 table small enough to lie inside its entry.
            loaded = LoadVat(udf, area, std::min<uint64_t>(e.infoLength, area.size()), true);
        } else if (AdSize(e.adType) != 0 && e.adLength >= AdSize(e.adType)) {
            const Ad first = ReadAd(area, 0, e.adType);
            uint32_t dataSector = 0;
            const uint64_t size = e.infoLength;
            if (PhysicalSector(udf, first.position, dataSector) &&
                size <= uint64_t{kOpticalMaxReadSectors} * kCookedSector - udf.blockSize) {
                const uint32_t blocks = static_cast<uint32_t>(
                    std::max<uint64_t>(1, (size + udf.blockSize - 1) / udf.blockSize));
                Bytes data;
                ReadBlocks(udf, dataSector, blocks, data);
                if (IsVat20Header(data, 0)) {
                    udf.vatTableSector = dataSector;
                    loaded = LoadVat(udf, data, size, false);
                } else if (e.fileType == 0) {
                    udf.vatTableSector = dataSector;
                    loaded = LoadVat(udf, data, size, true);
                }
            }
        }
    }
    return loaded;
}

void LocateVat(UdfContext& udf) {
    if (!LoadVatOfEntry(udf, FindVatEntry(udf))) {
        udf.vatTable.clear();
        udf.vatCount = 0;
        udf.virtualPartition = 0;
        udf.fallback = 1;
    }
}

void BuildMetadataExtents(UdfContext& udf, std::span<const uint8_t> entrySector, const Entry& e, uint32_t sector) {
    const auto ads = CollectAds(udf, entrySector, e, sector,
                                [&](uint32_t p, uint32_t& out) { return PhysicalSector(udf, p, out); });
    udf.metadataExtents.clear();
    for (const Ad& ad : ads) udf.metadataExtents.push_back({ad.length / udf.blockSize, ad.position});
    udf.metadataSplit = udf.metadataExtents.size() > 1 ? 1 : 0;
}

void LocateFsd(UdfContext& udf) {
    if (udf.virtualPartition) LocateVat(udf);
    if (!udf.fallback && udf.virtualPartition) return;  // the VAT named it
    if (!udf.fallback && udf.metadataPartition && udf.revisionMinor > 79) {
        uint32_t f = 0;
        uint32_t sector = 0;
        Bytes b;
        Entry e;
        if (PhysicalSector(udf, udf.metadataLocation, sector) && ReadSector(udf, sector, b)) {
            if (ParseEntry(b, e) && e.fileType == kTypeMetadata) {
                BuildMetadataExtents(udf, b, e, sector);
                uint32_t mapped = 0;
                if (MetadataSector(udf, udf.fsdBlock, mapped)) {
                    udf.fsdSector = mapped;
                    return;
                }
                f = udf.metadataExtents.empty() ? 0 : udf.metadataExtents.front().position;
            } else if (TagId(b) == kTagFsd) {
                f = udf.metadataLocation + udf.fsdBlock;
            }
        }
        udf.fsdSector = PhysicalSector(udf, f, sector) ? sector : udf.partitionStart;
        return;
    }
    uint32_t sector = 0;
    udf.fsdSector = PhysicalSector(udf, udf.fsdBlock, sector) ? sector : udf.partitionStart;
}

// ---------------- the sparing table ----------------

// The sparing table of a sparable partition (UDF 2.01 2.2.12): of its
// copies, the sound one (tag identifier 0 at its own location, "*UDF
// Sparing Table", its entries inside it) with the highest sequence number.
// Each entry moves the packet whose first block (inside the partition) it
// names to the spare packet at a sector of the medium; available and
// defective spares (0xFFFFFFFF, 0xFFFFFFF0) move nothing. What cannot be
// mapped is logged: no copy to read, or a spare off the medium.
void LoadSparingTable(UdfContext& udf) {
    if (!udf.sparablePartition) return;
    OpticalContext& ctx = *udf.opticalContext;
    const uint32_t bytesWanted = std::min(udf.sparingTableBytes, kUdfMaxSparingTableBytes);
    const uint32_t blocks = std::max<uint32_t>(1, (bytesWanted + udf.blockSize - 1) / udf.blockSize);
    Bytes best;
    uint32_t bestSequence = 0;
    for (const uint32_t at : udf.sparingTableSectors) {
        Bytes b;
        if (!OnMedium(udf, uint64_t{at} + blocks - 1) || !ReadBlocks(udf, at, blocks, b)) continue;
        if (TagId(b) != 0 || TagLocation(b) != at || std::memcmp(b.data() + 17, "*UDF Sparing Table", 18) != 0)
            continue;
        const uint32_t entries = bytes::Le16(b, 48);
        if (56 + uint64_t{entries} * 8 > b.size()) continue;
        const uint32_t sequence = bytes::Le32(b, 52);
        if (best.empty() || sequence > bestSequence) {
            best = std::move(b);
            bestSequence = sequence;
        }
    }
    if (udf.packetLength == 0) return;
    if (best.empty()) {
        OpticalLog(ctx, "UDF: none of the " + std::to_string(udf.sparingTableSectors.size()) +
                            " copies of the sparing table can be read; blocks moved to spare packets cannot be found.");
        return;
    }
    const uint32_t entries = bytes::Le16(best, 48);
    for (uint32_t k = 0; k < entries; ++k) {
        const uint32_t original = bytes::Le32(best, 56 + 8 * size_t{k});
        const uint32_t mapped = bytes::Le32(best, 60 + 8 * size_t{k});
        if (original >= 0xFFFFFFF0u || original % udf.packetLength != 0) continue;
        udf.sparedPackets[original] = mapped;
        if (!OnMedium(udf, uint64_t{mapped} + udf.packetLength - 1)) {
            udf.lostPackets.insert(original);
            OpticalLog(ctx, "UDF: the sparing table moves the packet at block " + std::to_string(original) +
                                " to sector " + std::to_string(mapped) +
                                ", which is not on the medium; its blocks cannot be read.");
        }
    }
}

// ---------------- opening a volume ----------------

bool IsAnchorAt(std::span<const uint8_t> s, uint32_t sector) {
    return TagId(s) == kTagAnchor && TagLocation(s) == sector;
}

// The anchor of a volume of another block size at its block 256 (images of
// disks formatted UDF on 512-, 1024- or 4096-byte blocks). Sets the block size.
bool FindOtherBlockSizeAnchor(UdfContext& udf, uint64_t startSector) {
    for (const uint32_t size : {512u, 1024u, 4096u}) {
        udf.blockSize = size;
        const uint64_t candidate = BlockOfSector(udf, startSector) + 256;
        Bytes b;
        if (candidate <= UINT32_MAX && OnMedium(udf, candidate) &&
            ReadSector(udf, static_cast<uint32_t>(candidate), b) && IsAnchorAt(b, static_cast<uint32_t>(candidate))) {
            std::copy_n(b.begin(), 32, udf.anchor.begin());
            return true;
        }
    }
    udf.blockSize = static_cast<uint32_t>(kCookedSector);
    return false;
}

// The anchors of a session's end: at its last block N and at N - 256, on
// blocks of 2048 bytes, then 512, 1024 and 4096 (the first two anchors may
// be lost while these hold). Sets the block size.
bool FindEndAnchor(UdfContext& udf, uint64_t startSector, uint64_t endSector) {
    for (const uint32_t size : {2048u, 512u, 1024u, 4096u}) {
        udf.blockSize = size;
        const uint64_t first = BlockOfSector(udf, startSector);
        const uint64_t end = BlockOfSector(udf, endSector);
        // A volume holds at least the anchor at block 256 and one past it.
        if (end <= first + 257) continue;
        const uint64_t last = end - 1;
        for (const uint64_t candidate : {last - 256, last}) {
            Bytes b;
            if (candidate < first + 257 || candidate > UINT32_MAX || !OnMedium(udf, candidate)) continue;
            if (ReadSector(udf, static_cast<uint32_t>(candidate), b) &&
                IsAnchorAt(b, static_cast<uint32_t>(candidate))) {
                std::copy_n(b.begin(), 32, udf.anchor.begin());
                return true;
            }
        }
    }
    udf.blockSize = static_cast<uint32_t>(kCookedSector);
    return false;
}

bool OpenVolume(UdfContext& udf, bool older) {
    ResetVolume(udf);
    udf.blockSize = static_cast<uint32_t>(kCookedSector);
    const OpticalSession& session = Session(udf);
    uint32_t base = session.startSector;
    if (older) {
        ++udf.olderSlot;
        base = udf.olderSessionStart;
    }
    const bool useAnchorSector = !older && session.anchorSector != 0;
    const uint64_t candidate64 = useAnchorSector ? session.anchorSector : uint64_t{base} + 256;
    const bool candidateOnMedium = OnMedium(udf, candidate64);
    const uint32_t candidate = static_cast<uint32_t>(std::min<uint64_t>(candidate64, UINT32_MAX));
    Bytes b;
    bool found = false;
    if (candidateOnMedium) {
        ReadSector(udf, candidate, b);
        found = TagId(b) == kTagAnchor || TagLocation(b) == candidate;
        if (found) std::copy_n(b.begin(), 32, udf.anchor.begin());
    }
    // The block size is where the anchor lies: block 256 of 2048, 512, 1024
    // or 4096 bytes (a disk's image uses the device's block size).
    if (!found && !older && !useAnchorSector) found = FindOtherBlockSizeAnchor(udf, base);
    if (!found && !older && !useAnchorSector) found = FindEndAnchor(udf, base, session.endSector);
    if (!found && !candidateOnMedium) return false;
    if (!found) {
        // Backwards from the session's end (or the candidate), at distances
        // 1, 3, 6, 10, ... never below the volume's start.
        const uint64_t from = (!older && !useAnchorSector) ? session.endSector : candidate;
        uint64_t distance = 0;
        for (uint32_t k = 1; k <= kAnchorProbes && !Stopped(udf); ++k) {
            distance += k;
            if (distance > from || from - distance < base) break;
            const uint32_t probe = static_cast<uint32_t>(from - distance);
            if (!OnMedium(udf, probe)) continue;
            if (ReadSector(udf, probe, b) && IsAnchorAt(b, probe)) {
                std::copy_n(b.begin(), 32, udf.anchor.begin());
                found = true;
                break;
            }
        }
    }
    if (!found || Stopped(udf)) return false;
    if (!ReadVds(udf, older, false) && !ReadVds(udf, older, true)) return false;
    LoadSparingTable(udf);
    LocateFsd(udf);
    return true;
}

// ---------------- the directory tree ----------------

// Every (extended) file entry and every sector that begins with an
// identifier descriptor from the partition's start to the session's end, by
// tag location: the search for entries and directories whose blocks cannot
// be mapped. The first sector of each location is kept.
void BuildEntryIndex(UdfContext& udf) {
    udf.entryIndexBuilt = true;
    const uint64_t end = std::min<uint64_t>(BlockOfSector(udf, Session(udf).endSector), MediumLimit(udf));
    Bytes chunk;
    for (uint64_t s = udf.partitionStart; s < end && !Stopped(udf); s += kSearchChunk) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSearchChunk, end - s));
        ReadBlocks(udf, s, n, chunk);
        for (uint32_t i = 0; i < n; ++i) {
            const std::span<const uint8_t> one = std::span<const uint8_t>(chunk).subspan(size_t{i} * udf.blockSize,
                                                                                         udf.blockSize);
            const uint16_t tag = TagId(one);
            if (tag == kTagFe || tag == kTagEfe) udf.entryIndex.emplace(TagLocation(one), static_cast<uint32_t>(s + i));
            else if (tag == kTagFid) udf.fidIndex.emplace(TagLocation(one), static_cast<uint32_t>(s + i));
        }
    }
}

bool HoldsEntry(UdfContext& udf, uint32_t sector, uint32_t block) {
    Bytes b;
    Entry e;
    return ReadSector(udf, sector, b) && ParseEntry(b, e) && e.tagLocation == block;
}

// The sector of the (extended) file entry of ICB block n; false when it
// cannot be located.
bool LocateEntry(UdfContext& udf, uint32_t n, uint32_t& out) {
    if (udf.virtualPartition && !udf.vatTable.empty()) {
        for (uint64_t i = n; i < udf.vatTable.size() && i < uint64_t{n} + kVatEntrySearch && !Stopped(udf); ++i) {
            uint32_t s = 0;
            if (!VirtualSector(udf, static_cast<uint32_t>(i), s)) continue;
            Bytes b;
            if (!ReadSector(udf, s, b)) return false;
            Entry e;
            if (ParseEntry(b, e) && e.tagLocation == n) {
                out = s;
                return true;
            }
        }
        return false;
    }
    if (udf.metadataPartition) return MetadataSector(udf, n, out);
    if (udf.fallback) {
        if (udf.rootDirSector != 0 && HoldsEntry(udf, udf.rootDirSector, n)) {
            out = udf.rootDirSector;
            return true;
        }
        if (!udf.entryIndexBuilt) BuildEntryIndex(udf);
        const auto it = udf.entryIndex.find(n);
        if (it == udf.entryIndex.end()) return false;
        out = it->second;
        return true;
    }
    return PhysicalSector(udf, n, out);
}

// Where a directory's data block lies.
bool DirectoryDataSector(const UdfContext& udf, uint32_t position, bool extended, uint32_t& out) {
    if (extended && udf.metadataPartition) return MetadataSector(udf, position, out);
    if (udf.virtualPartition && VirtualSector(udf, position, out)) return true;
    return PhysicalSector(udf, position, out);
}

bool ConfirmDirectory(UdfContext& udf, uint32_t& sector, uint32_t position);

// The extents of a directory and their bytes joined in order (a descriptor
// cut by an extent boundary comes out whole). With `confirm`, the first
// extent must hold identifier descriptors, or be found by its block (else
// nothing is read).
Bytes ReadDirectoryData(UdfContext& udf, std::span<const uint8_t> entrySector, const Entry& e, uint32_t sector,
                        bool confirm) {
    Bytes data;
    const auto ads = CollectAds(udf, entrySector, e, sector, [&](uint32_t p, uint32_t& out) {
        return DirectoryDataSector(udf, p, e.extended, out);
    });
    udf.dirExtents.clear();
    const bool physical = !(e.extended && udf.metadataPartition) && !udf.virtualPartition;
    for (const Ad& ad : ads) {
        uint32_t s = 0;
        if (ad.kind != 0 || !DirectoryDataSector(udf, ad.position, e.extended, s)) break;
        udf.dirExtents.push_back({ad.length, s, sector, ad.source, e.adType, ad.position, physical});
    }
    if (udf.dirExtents.empty()) return data;
    if (confirm && !ConfirmDirectory(udf, udf.dirExtents.front().sector, ads.front().position)) {
        udf.dirExtents.clear();
        return data;
    }
    Bytes piece;
    for (const UdfDirExtent& x : udf.dirExtents) {
        const uint64_t room = std::min<uint64_t>(
            kUdfMaxDirectoryBytes,
            kUdfMaxHeldDirectoryBytes - std::min(udf.heldDirectoryBytes, kUdfMaxHeldDirectoryBytes));
        if (Stopped(udf) || data.size() + x.length > room) break;
        // An extent that runs past the medium ends there.
        const uint32_t blocks = static_cast<uint32_t>((uint64_t{x.length} + udf.blockSize - 1) / udf.blockSize);
        if (blocks == 0) continue;
        if (!OnMedium(udf, uint64_t{x.sector} + blocks - 1)) break;
        // A moved packet lies elsewhere: blocks of a sparable partition are
        // read packet by packet.
        uint32_t mapped = 0;
        if (x.physical && !udf.sparedPackets.empty() && PhysicalSector(udf, x.position, mapped) && mapped == x.sector)
            ReadPartitionBlocks(udf, x.position, blocks, piece);
        else ReadBlocks(udf, x.sector, blocks, piece);
        data.insert(data.end(), piece.begin(), piece.begin() + x.length);
    }
    return data;
}

// An item's first sector and its data's offset in it, for data at byte
// `offset` of block `block`.
void PlaceAt(const UdfContext& udf, FoundItem& item, uint64_t block, uint32_t offset) {
    const uint64_t byte = block * udf.blockSize + offset;
    item.start = Sector32(byte / kCookedSector);
    item.dataOffset = static_cast<uint16_t>(byte % kCookedSector);
}

// A file's extents in the medium's sectors, each from the byte where its
// block begins (blocks smaller than a sector begin inside one). An extent
// recorded nowhere (allocated and not recorded, or neither) is a hole: the
// file reads zeros there, whatever the blocks it names hold.
// On a sparable partition an extent is split where the sparing table moved
// a packet of it; the list ends at a block that cannot be mapped.
void FileExtentsOf(const UdfContext& udf, const std::vector<Ad>& ads, OpticalFileExtents& out) {
    const auto put = [&](uint64_t byte, uint32_t length, bool hole) {
        out.sectors.push_back(Sector32(byte / kCookedSector));
        out.offsets.push_back(static_cast<uint16_t>(byte % kCookedSector));
        out.lengths.push_back(length);
        out.holes.push_back(hole);
    };
    bool mapped = true;
    for (const Ad& ad : ads) {
        out.totalSize += ad.length;
        if (!mapped) continue;
        if (ad.kind != 0) {
            put(0, ad.length, true);
            continue;
        }
        if (udf.sparedPackets.empty() || udf.packetLength == 0) {
            put((uint64_t{udf.partitionStart} + ad.position) * udf.blockSize, ad.length, false);
            continue;
        }
        // Packet by packet, each where it lies now.
        uint64_t done = 0;
        for (uint64_t block = ad.position; done < ad.length;) {
            const uint64_t packetEnd = block - block % udf.packetLength + udf.packetLength;
            const uint64_t bytes = std::min<uint64_t>((packetEnd - block) * udf.blockSize, ad.length - done);
            uint32_t sector = 0;
            if (block > UINT32_MAX || !PhysicalSector(udf, static_cast<uint32_t>(block), sector)) {
                mapped = false;
                break;
            }
            put(uint64_t{sector} * udf.blockSize, static_cast<uint32_t>(bytes), false);
            done += bytes;
            block = packetEnd;
        }
    }
}

bool StartsWithParentFid(std::span<const uint8_t> data) { return TagId(data) == kTagFid && bytes::U8(data, 19) == 0; }

void WalkDirectory(UdfContext& udf, std::span<const uint8_t> data, int32_t parentId, int depth, bool deleted);

// The blocks of a file's pieces of data (holes hold none), up to `size` bytes.
void AddClaimedBlocks(const UdfContext& udf, const OpticalFileExtents& x, uint64_t size,
                      std::vector<std::pair<uint64_t, uint64_t>>& out) {
    uint64_t left = size;
    for (size_t k = 0; k < std::min(x.sectors.size(), x.lengths.size()) && left > 0; ++k) {
        const uint64_t length = std::min<uint64_t>(x.lengths[k], left);
        left -= length;
        if (x.HoleAt(k) || length == 0) continue;
        const uint64_t byte = uint64_t{x.sectors[k]} * kCookedSector + x.OffsetAt(k);
        const uint64_t first = byte / udf.blockSize;
        out.emplace_back(first, (byte + length - 1) / udf.blockSize - first + 1);
    }
}

// A removed file's pieces end where a block some live entry claims begins:
// that block is the live entry's, not the file's. The list is marked and the
// log says so; true when it was cut.
bool CutAtClaimedBlocks(UdfContext& udf, OpticalFileExtents& x, std::u16string_view name) {
    OpticalContext& ctx = *udf.opticalContext;
    if (!udf.claims) {
        if (!ctx.found) return false;
        udf.claims = udf.liveClaims.Finish(*ctx.found);
    }
    const size_t n = std::min(x.sectors.size(), x.lengths.size());
    for (size_t k = 0; k < n; ++k) {
        if (x.HoleAt(k) || x.lengths[k] == 0) continue;
        const uint64_t byte = uint64_t{x.sectors[k]} * kCookedSector + x.OffsetAt(k);
        const uint64_t first = byte / udf.blockSize;
        const auto hit = udf.claims->FirstClaimed(first, (byte + x.lengths[k] - 1) / udf.blockSize - first + 1);
        if (!hit) continue;
        // What lies before the claimed block is kept; a list cut to nothing
        // keeps its first piece, emptied (the list names the file's first sector).
        const uint64_t kept = *hit * udf.blockSize > byte ? *hit * udf.blockSize - byte : 0;
        size_t keep = k;
        if (kept > 0 || k == 0) {
            x.lengths[k] = static_cast<uint32_t>(std::min<uint64_t>(kept, x.lengths[k]));
            keep = k + 1;
        }
        x.lengths.resize(keep);
        x.sectors.resize(keep);
        if (x.offsets.size() > keep) x.offsets.resize(keep);
        if (x.holes.size() > keep) x.holes.resize(keep);
        x.claimedByOthers = true;
        OpticalLog(ctx, Utf16ToUtf8(name) + ": this removed file's data reaches block " + std::to_string(*hit) +
                            ", which a live file or folder of the volume holds now; the file is read up to it.");
        return true;
    }
    return false;
}

// The UDF unique id of an (extended) file entry (its low 32 bits are what an
// identifier descriptor's ICB carries).
uint64_t EntryUniqueId(std::span<const uint8_t> entry, const Entry& e) {
    return bytes::Le64(entry, e.extended ? 200 : 160);
}

// Files one identifier descriptor's entry; walks it when it is a directory.
// A deleted entry (marked so, or inside a deleted folder) is filed only
// when its file entry is sound, lies at the block named, and belongs to no
// live entry and to no other file (the unique ids agree): then its data is
// still the file's.
void FileEntryItem(UdfContext& udf, std::span<const uint8_t> fid, std::u16string_view name, int32_t parentId, int depth,
                   bool deleted = false) {
    OpticalContext& ctx = *udf.opticalContext;
    const OpticalSession& session = Session(udf);
    const bool directory = BitsOf8(bytes::U8(fid, 18))[1] != 0;
    FoundItem item{};
    item.attr = directory ? FOUND_ATTR_FOLDER : FOUND_ATTR_FILE;
    item.extra = OPTFS_UDF;
    item.dataMode = session.dataMode;
    item.reserved = session.sessionNumber;
    item.parentId = parentId;

    uint32_t sector = 0;
    Bytes entry;
    Entry e;
    Bytes childData;
    bool walkChild = false;
    const uint32_t icb = bytes::Le32(fid, 24);
    if (!LocateEntry(udf, icb, sector)) return;  // an entry that cannot be located is skipped
    const bool sound = ReadSector(udf, sector, entry) && ParseEntry(entry, e);
    const uint64_t uniqueId = sound ? EntryUniqueId(entry, e) : 0;
    if (deleted) {
        const uint32_t fidUniqueId = bytes::Le32(fid, 32);
        if (!sound || e.tagLocation != icb || udf.liveEntrySectors.count(sector) ||
            (fidUniqueId != 0 && static_cast<uint32_t>(uniqueId) != fidUniqueId))
            return;
        // A file still live (rewritten since, or under another name) is not
        // removed; one that another identifier or an earlier table names too
        // is filed once.
        if (uniqueId != 0 && (udf.liveUniqueIds.count(uniqueId) || udf.removedUniqueIds.count(uniqueId))) return;
        if (!udf.removedEntrySectors.insert(sector).second) return;
        if (uniqueId != 0) udf.removedUniqueIds.insert(uniqueId);
        item.flags |= FOUND_FLAG_DELETED;
    } else {
        udf.liveEntrySectors.insert(sector);
    }
    // What a live entry claims, in the volume's blocks: its entry, then its data.
    std::vector<std::pair<uint64_t, uint64_t>> claimed;
    if (sound) claimed.emplace_back(sector, 1);
    if (sound) {
        udf.entrySector = sector;
        const std::span<const uint8_t> area = std::span<const uint8_t>(entry).subspan(e.adOffset, e.adLength);
        if (e.adType == kAdEmbedded) {
            if (udf.blockSize == kCookedSector) {
                item.extra |= kEmbeddedBits;
                item.start = sector;
            } else {
                // The entry is not a sector of its own: the data is read
                // where it lies, inside the sector that holds the entry.
                PlaceAt(udf, item, sector, static_cast<uint32_t>(e.adOffset));
            }
            item.size = e.adLength;
            if (directory && StartsWithParentFid(area)) {
                childData.assign(area.begin(), area.end());
                walkChild = true;
            } else if (e.fileType == kTypeFile && e.infoLength < item.size) {
                item.size = e.infoLength;
            }
        } else if (directory || e.fileType == kTypeDirectory) {
            childData = ReadDirectoryData(udf, entry, e, sector, udf.fallback != 0);
            for (const UdfDirExtent& x : udf.dirExtents)
                claimed.emplace_back(x.sector, (uint64_t{x.length} + udf.blockSize - 1) / udf.blockSize);
            if (!udf.dirExtents.empty()) PlaceAt(udf, item, udf.dirExtents.front().sector, 0);
            item.size = udf.dirExtents.empty() ? 0 : udf.dirExtents.front().length;
            walkChild = directory;
        } else {
            const auto ads = CollectAds(udf, entry, e, sector,
                                        [&](uint32_t p, uint32_t& out) { return PhysicalSector(udf, p, out); });
            // Every descriptor is kept where it points, on the medium or
            // not: the shared bound below cuts what lies past the medium's
            // end, and the file is listed with its recorded size, so that
            // what cannot be read saves as partly recovered.
            OpticalFileExtents extents;
            FileExtentsOf(udf, ads, extents);
            // The information length is the file's length: extents past it
            // (kept for the file, or stale) are no data.
            item.size = e.infoLength;
            // The list is found by the first data sector, or by the entry's
            // own when the file starts with a hole or off the medium.
            if (!extents.sectors.empty() && !extents.HoleAt(0) && extents.sectors.front() < OpticalMediumEnd(ctx)) {
                item.start = extents.sectors.front();
                item.dataOffset = extents.offsets.front();
            } else {
                PlaceAt(udf, item, sector, 0);
                item.dataOffset = 0;
            }
            extents.key = static_cast<uint32_t>(item.start);
            if (extents.sectors.empty() && item.size > 0) {
                // No piece holds the file's data: one empty piece names where it would begin.
                extents.sectors.push_back(static_cast<uint32_t>(item.start));
                extents.offsets.push_back(item.dataOffset);
                extents.lengths.push_back(0);
                extents.holes.push_back(false);
            }
            bool damaged = OpticalBoundFileExtents(ctx, extents, item.size, name);
            if (deleted) damaged = CutAtClaimedBlocks(udf, extents, name) || damaged;
            else AddClaimedBlocks(udf, extents, item.size, claimed);
            const bool holes = std::find(extents.holes.begin(), extents.holes.end(), true) != extents.holes.end();
            if (extents.sectors.size() > 1 || holes || damaged) {
                ctx.fileExtents.push_back(std::move(extents));
                item.extra |= kExtentListBit;
            }
        }
        UdfSetItemTime(item, std::span<const uint8_t>(entry).subspan(e.timeOffset, 12));
    }
    item.itemId = static_cast<int32_t>(ctx.nextItemId++);
    const FoundHandle handle = OpticalFileItem(ctx, item, name);
    if (!handle) return;
    if (!deleted) {
        if (uniqueId != 0) udf.liveUniqueIds.emplace(uniqueId, item.itemId);
        udf.liveClaims.AddRuns({item.itemId, item.start, !directory, true, handle}, claimed);
    }
    // Each directory is walked once, and never deeper than the bound; the
    // data of the directories being walked counts against one budget.
    if (walkChild && depth + 1 < kUdfMaxDirectoryDepth && udf.walkedDirectories.insert(sector).second) {
        udf.heldDirectoryBytes += childData.size();
        WalkDirectory(udf, childData, item.itemId, depth + 1, deleted);
        udf.heldDirectoryBytes -= childData.size();
    }
}

// Identifier descriptors of a directory's data, in order. Deleted ones are
// kept for FileDeletedEntries; inside a deleted folder every entry is filed
// as deleted.
// Calls f with each file identifier descriptor of a directory's data, in
// order, up to the first that is not one or runs past the data.
template <class F>
void ForEachFid(UdfContext& udf, std::span<const uint8_t> data, F&& f) {
    for (size_t offset = 0; offset + 38 <= data.size() && !Stopped(udf);) {
        const std::span<const uint8_t> rest = data.subspan(offset);
        if (TagId(rest) != kTagFid) break;
        const uint32_t length = UdfFidLength(rest);
        if (length > rest.size()) break;
        offset += length;
        f(rest.first(length));
    }
}

void WalkDirectory(UdfContext& udf, std::span<const uint8_t> data, int32_t parentId, int depth, bool deleted) {
    ForEachFid(udf, data, [&](std::span<const uint8_t> fid) {
        const uint16_t liu = bytes::Le16(fid, 36);
        const uint8_t lfi = bytes::U8(fid, 19);
        const auto identifier = fid.subspan(38 + size_t{liu}, lfi);
        if (udf.dirEntries.size() < kUdfMaxRecordedEntries) {
            UdfDirEntryNode node;
            std::copy_n(fid.begin(), node.head.size(), node.head.begin());
            node.implementationUseLength = liu;
            node.identifier.assign(identifier.begin(), identifier.end());
            udf.dirEntries.push_back(std::move(node));
        }
        if (lfi == 0) return;  // the parent entry
        if (BitsOf8(bytes::U8(fid, 18))[2] != 0) {
            if (udf.deletedEntries.size() < kUdfMaxRecordedEntries)
                udf.deletedEntries.push_back(
                    {std::vector<uint8_t>(fid.begin(), fid.end()), UdfDecodeDString(identifier, lfi), parentId, depth});
            return;
        }
        FileEntryItem(udf, fid, UdfDecodeDString(identifier, lfi), parentId, depth, deleted);
    });
}

// The deleted entries met, once the live tree is filed (so that an entry
// still live under another name is not filed again); deleted folders add
// theirs as they are walked.
void FileDeletedEntries(UdfContext& udf) {
    for (size_t i = 0; i < udf.deletedEntries.size() && !Stopped(udf); ++i) {
        const UdfDeletedEntry d = udf.deletedEntries[i];
        FileEntryItem(udf, d.fid, d.name, d.parentId, d.depth, true);
    }
    udf.deletedEntries.clear();
}

// Whether `sector` holds the identifier descriptors of directory block
// `position`; when it does not, the sector found for that block by the
// search takes its place.
bool ConfirmDirectory(UdfContext& udf, uint32_t& sector, uint32_t position) {
    Bytes b;
    if (ReadSector(udf, sector, b) && TagId(b) == kTagFid) return true;
    if (!udf.entryIndexBuilt) BuildEntryIndex(udf);
    const auto it = udf.fidIndex.find(position);
    if (it == udf.fidIndex.end()) return false;
    sector = it->second;
    return true;
}

// ---------------- the advanced search ----------------

std::u16string VolumeName(const UdfContext& udf) {
    return udf.volumeIdentifier.empty() ? Utf8ToUtf16(LoadString(IDS_UDF_VOLUME)) : udf.volumeIdentifier;
}

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
// Blocks of a directory whose file entry is lost read at most.
constexpr uint32_t kLostDirectoryBlocks = 64;

// The data of a directory whose file entry is lost, from its block
// `position` (partition-relative) at `sector` on: identifier descriptors as
// long as each lies in the block its tag names.
Bytes LostDirectoryData(UdfContext& udf, uint32_t position, uint32_t sector) {
    const uint64_t last = std::min<uint64_t>(uint64_t{sector} + kLostDirectoryBlocks, MediumLimit(udf));
    Bytes data;
    if (last <= sector) return data;
    ReadBlocks(udf, sector, static_cast<uint32_t>(last - sector), data);
    size_t offset = 0;
    while (offset + 38 <= data.size()) {
        const std::span<const uint8_t> rest = std::span<const uint8_t>(data).subspan(offset);
        if (TagId(rest) != kTagFid || TagLocation(rest) != position + offset / udf.blockSize) break;
        const uint32_t length = UdfFidLength(rest);
        if (length > rest.size()) break;
        offset += length;
    }
    data.resize(offset);
    return data;
}

// The block a directory's first identifier descriptor (its parent entry)
// names, or kNoBlock.
uint32_t ParentBlock(std::span<const uint8_t> data) {
    if (data.size() < 38 || TagId(data) != kTagFid || bytes::U8(data, 19) != 0) return kNoBlock;
    return bytes::Le32(data, 24);
}

// A folder "DIR_<sector>" under the volume node, its entries walked below it.
void FileLostDirectory(UdfContext& udf, uint32_t sector, std::span<const uint8_t> data) {
    OpticalContext& ctx = *udf.opticalContext;
    const OpticalSession& session = Session(udf);
    FoundItem item{};
    item.attr = FOUND_ATTR_FOLDER;
    item.extra = OPTFS_UDF;
    item.dataMode = session.dataMode;
    item.reserved = session.sessionNumber;
    item.parentId = udf.volumeNodeId;
    PlaceAt(udf, item, sector, 0);
    item.size = data.size();
    item.itemId = static_cast<int32_t>(ctx.nextItemId++);
    const std::string name = "DIR_" + std::to_string(item.start);
    OpticalLog(ctx, LoadString(IDS_DIRECTORY_FOUND_TREE) + name);
    if (OpticalFileItem(ctx, item, Utf8ToUtf16(name))) WalkDirectory(udf, data, item.itemId, 1, false);
}

// The advanced search of a volume whose file set descriptor or root folder
// cannot be read: the partition's blocks are searched for directories (the
// file entries of folders, and identifier descriptors no folder's entry
// names), and each whose parent is not among them is walked: the root (its
// parent itself, or `rootBlock` of the file set descriptor) under the
// volume node, any other as a "DIR_<sector>" folder.
void SearchLostUdfDirectories(UdfContext& udf, uint32_t rootBlock) {
    OpticalContext& ctx = *udf.opticalContext;
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, LoadString(IDS_SEARCHING_BROKEN_DIRECTORIES));
    OpticalLog(ctx, LoadString(IDS_MEDIA_CORRUPT_ADVANCE_MODE));
    OpticalLog(ctx, LoadString(IDS_SEARCHING_BROKEN_ENTRIES));
    if (!udf.entryIndexBuilt) BuildEntryIndex(udf);
    struct Directory {
        uint32_t entrySector = kNoBlock;  // none: its entry is lost
        uint32_t dataSector = 0;
        uint32_t parent = kNoBlock;
        Bytes data;
    };
    std::map<uint32_t, Directory> byBlock;  // by the block of its entry, or of its data when the entry is lost
    std::unordered_set<uint32_t> ownedData;
    for (const auto& [block, sector] : udf.entryIndex) {
        if (Stopped(udf)) return;
        Bytes entry;
        Entry e;
        if (!ReadSector(udf, sector, entry) || !ParseEntry(entry, e) || e.fileType != kTypeDirectory) continue;
        Directory d;
        d.entrySector = sector;
        const std::span<const uint8_t> area = std::span<const uint8_t>(entry).subspan(e.adOffset, e.adLength);
        if (e.adType == kAdEmbedded) {
            d.data.assign(area.begin(), area.end());
            d.dataSector = sector;
        } else {
            d.data = ReadDirectoryData(udf, entry, e, sector, false);
            if (udf.dirExtents.empty()) continue;
            d.dataSector = udf.dirExtents.front().sector;
            ownedData.insert(d.dataSector);
        }
        d.parent = ParentBlock(d.data);
        if (d.parent != kNoBlock) byBlock.emplace(block, std::move(d));
    }
    for (const auto& [block, sector] : udf.fidIndex) {
        if (Stopped(udf) || ownedData.count(sector) || byBlock.count(block)) continue;
        // Only a directory's first block opens with its parent entry.
        Bytes first;
        if (!ReadSector(udf, sector, first) || ParentBlock(first) == kNoBlock) continue;
        Directory d;
        d.dataSector = sector;
        d.data = LostDirectoryData(udf, block, sector);
        d.parent = ParentBlock(d.data);
        if (d.parent != kNoBlock) byBlock.emplace(block, std::move(d));
    }
    size_t found = 0;
    for (auto& [block, d] : byBlock) {
        if (Stopped(udf)) break;
        const bool root = d.parent == block || (rootBlock != kNoBlock && d.parent == rootBlock);
        const bool parentFound = !root && byBlock.count(d.parent) && byBlock.at(d.parent).entrySector != kNoBlock;
        if (parentFound) continue;  // walked as its parent's entry
        if (d.entrySector != kNoBlock && !udf.walkedDirectories.insert(d.entrySector).second) continue;
        ++found;
        if (root) {
            if (udf.rootDirSector == 0) udf.rootDirSector = d.dataSector;
            WalkDirectory(udf, d.data, udf.volumeNodeId, 0, false);
        } else {
            FileLostDirectory(udf, d.dataSector, d.data);
        }
    }
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, "");
    if (found == 0) OpticalLog(ctx, LoadString(IDS_NO_DIRECTORY_FOUND));
}

// What keeps the volume's tree from being read, said in the log; then the
// advanced search, when the user wants it (asked once a scan, as for a
// damaged ISO 9660 volume).
void OfferLostDirectorySearch(UdfContext& udf, const std::string& damage, uint32_t rootBlock) {
    OpticalContext& ctx = *udf.opticalContext;
    OpticalLog(ctx, "UDF volume " + Utf16ToUtf8(VolumeName(udf)) + ": " + damage + ".");
    if (ctx.advancedSearchDeclined || ctx.advancedSearchRunning || Stopped(udf)) return;
    if (!ctx.advancedSearchAsked) {
        if (OpticalAsk(ctx, LoadString(IDS_ASK_OPTICAL_ADVANCED_SCAN), ANSWER_NO) != ANSWER_YES) {
            ctx.advancedSearchDeclined = 1;
            return;
        }
        ctx.advancedSearchAsked = 1;
    }
    ++ctx.advancedSearchRunning;
    SearchLostUdfDirectories(udf, rootBlock);
    --ctx.advancedSearchRunning;
    FileDeletedEntries(udf);
}

// The file set descriptor, the root folder's entry and its tree; when one
// of them cannot be read, the advanced search is offered.
bool ReadFileSet(UdfContext& udf) {
    Bytes b;
    ReadSector(udf, udf.fsdSector, b);
    if (TagId(b) != kTagFsd) {
        bool found = false;
        for (uint32_t i = 1; i <= kFsdSearch && !Stopped(udf); ++i) {
            const uint64_t s = uint64_t{udf.fsdSector} + i;
            if (!OnMedium(udf, s)) break;
            if (ReadSector(udf, static_cast<uint32_t>(s), b) && TagId(b) == kTagFsd) {
                udf.fsdSector = static_cast<uint32_t>(s);
                found = true;
                break;
            }
        }
        if (!found) {
            if (!Stopped(udf)) OfferLostDirectorySearch(udf, "its file set descriptor cannot be found", kNoBlock);
            return false;
        }
    }
    const uint32_t block = bytes::Le32(b, 404);
    uint32_t s = 0;
    if (udf.fallback) {
        udf.rootFeSector = OnMedium(udf, uint64_t{udf.fsdSector} + block) ? udf.fsdSector + block : 0;
    } else if (udf.metadataPartition) {
        udf.rootFeSector = MetadataSector(udf, block, s) ? s : 0;
    } else if (udf.virtualPartition) {
        if (VirtualSector(udf, block, s)) udf.rootFeSector = s;
    } else {
        udf.rootFeSector = PhysicalSector(udf, block, s) ? s : 0;
    }
    Bytes entry;
    Entry e;
    if (udf.fallback && udf.rootFeSector != 0 && !(ReadSector(udf, udf.rootFeSector, entry) && ParseEntry(entry, e))) {
        // The root's entry searched for by its block.
        uint32_t found = 0;
        udf.rootFeSector = LocateEntry(udf, block, found) ? found : 0;
    }
    if (Stopped(udf)) return false;
    const bool entryRead = udf.rootFeSector != 0 && ReadSector(udf, udf.rootFeSector, entry) && ParseEntry(entry, e) &&
                           (e.extended || e.tagLocation == block);
    if (Stopped(udf)) return false;
    if (!entryRead) {
        OfferLostDirectorySearch(udf, "its root folder's file entry cannot be read", block);
        return false;
    }
    udf.walkedDirectories.insert(udf.rootFeSector);
    const std::span<const uint8_t> area = std::span<const uint8_t>(entry).subspan(e.adOffset, e.adLength);
    if (e.adType == kAdEmbedded) {
        if (!StartsWithParentFid(area)) return true;
        udf.rootDirSector = udf.rootFeSector;
        const Bytes data(area.begin(), area.end());
        WalkDirectory(udf, data, udf.volumeNodeId, 0, false);
        FileDeletedEntries(udf);
        return true;
    }
    const Bytes data = ReadDirectoryData(udf, entry, e, udf.rootFeSector, true);
    if (udf.dirExtents.empty()) {
        OfferLostDirectorySearch(udf, "its root folder's data cannot be read", block);
        return true;
    }
    udf.rootDirSector = udf.dirExtents.front().sector;
    WalkDirectory(udf, data, udf.volumeNodeId, 0, false);
    FileDeletedEntries(udf);
    return true;
}

// ---------------- earlier virtual allocation tables ----------------

// The data of the directory whose entry is `entry` (at `sector`): inside
// the entry where it is embedded, else read from its extents.
Bytes EntryDirectoryData(UdfContext& udf, std::span<const uint8_t> entry, const Entry& e, uint32_t sector) {
    if (e.adType != kAdEmbedded) return ReadDirectoryData(udf, entry, e, sector, false);
    const auto area = entry.subspan(e.adOffset, e.adLength);
    return Bytes(area.begin(), area.end());
}

// A directory of an earlier table's tree: entries the live tree no longer
// holds are filed as removed (a removed folder with what it held); a folder
// still live is walked on under its live item, for what was removed inside it.
void WalkPreviousDirectory(UdfContext& udf, std::span<const uint8_t> data, int32_t parentId, int depth) {
    ForEachFid(udf, data, [&](std::span<const uint8_t> fid) {
        const uint8_t lfi = bytes::U8(fid, 19);
        if (lfi == 0) return;  // the parent entry
        const auto identifier = fid.subspan(38 + size_t{bytes::Le16(fid, 36)}, lfi);
        const std::u16string name = UdfDecodeDString(identifier, lfi);
        uint32_t sector = 0;
        Bytes entry;
        Entry e;
        if (!LocateEntry(udf, bytes::Le32(fid, 24), sector) || !ReadSector(udf, sector, entry) || !ParseEntry(entry, e))
            return;
        const auto live = udf.liveUniqueIds.find(EntryUniqueId(entry, e));
        const bool folder = BitsOf8(bytes::U8(fid, 18))[1] != 0 && e.fileType == kTypeDirectory;
        if (folder && live != udf.liveUniqueIds.end() && live->first != 0) {
            if (depth + 1 >= kUdfMaxDirectoryDepth || !udf.walkedDirectories.insert(sector).second) return;
            const Bytes child = EntryDirectoryData(udf, entry, e, sector);
            udf.heldDirectoryBytes += child.size();
            WalkPreviousDirectory(udf, child, live->second, depth + 1);
            udf.heldDirectoryBytes -= child.size();
            return;
        }
        FileEntryItem(udf, fid, name, parentId, depth, true);
    });
}

// The tree of the table now loaded, from its file set's root, for removed entries.
bool WalkPreviousTree(UdfContext& udf) {
    Bytes b;
    uint32_t rootSector = udf.rootFeSector;
    if (ReadSector(udf, udf.fsdSector, b) && TagId(b) == kTagFsd) {
        uint32_t s = 0;
        if (VirtualSector(udf, bytes::Le32(b, 404), s)) rootSector = s;
    }
    Bytes entry;
    Entry e;
    if (rootSector == 0 || !ReadSector(udf, rootSector, entry) || !ParseEntry(entry, e) || e.fileType != kTypeDirectory)
        return false;
    udf.walkedDirectories.insert(rootSector);
    WalkPreviousDirectory(udf, EntryDirectoryData(udf, entry, e, rootSector), udf.volumeNodeId, 0);
    return true;
}

// A packet-written volume keeps every table it wrote: each names the one
// before it. Their trees hold the files a later write removed; each is
// filed once, as removed, under the live folder that held it (or the
// removed folder), its data checked against what the live entries claim.
// Earlier tables lie before later ones on a write-once disc.
void FollowPreviousVats(UdfContext& udf) {
    OpticalContext& ctx = *udf.opticalContext;
    const auto table = std::move(udf.vatTable);
    const uint32_t count = udf.vatCount, fsd = udf.fsdSector, root = udf.rootFeSector;
    const uint32_t stream = udf.streamDirSector, vatSector = udf.vatTableSector, rootDir = udf.rootDirSector;
    const auto walked = std::move(udf.walkedDirectories);
    uint32_t previous = udf.previousVat, below = vatSector, read = 0;
    std::unordered_set<uint32_t> seen;
    for (uint32_t n = 0; n < kUdfMaxPreviousVats && previous != kUdfNoPreviousVat && !Stopped(udf); ++n) {
        uint32_t sector = 0;
        Bytes b;
        Entry e;
        const bool sound = seen.insert(previous).second && PhysicalSector(udf, previous, sector) && sector < below &&
                           ReadSector(udf, sector, b) && ParseEntry(b, e) &&
                           (e.fileType == kTypeVat20 || e.fileType == 0) && LoadVatOfEntry(udf, sector);
        if (!sound) {
            OpticalLog(ctx, "UDF volume " + Utf16ToUtf8(VolumeName(udf)) +
                                ": the earlier virtual allocation table at block " + std::to_string(previous) +
                                " cannot be read; files removed before it was written cannot be found.");
            break;
        }
        udf.walkedDirectories.clear();
        if (WalkPreviousTree(udf)) ++read;
        FileDeletedEntries(udf);
        below = sector;
        previous = udf.previousVat;
    }
    if (read > 0)
        OpticalLog(ctx, "UDF volume " + Utf16ToUtf8(VolumeName(udf)) + ": " + std::to_string(read) +
                            " earlier virtual allocation table(s) read for removed files.");
    udf.vatTable = std::move(table);
    udf.vatCount = count;
    udf.fsdSector = fsd;
    udf.rootFeSector = root;
    udf.streamDirSector = stream;
    udf.vatTableSector = vatSector;
    udf.rootDirSector = rootDir;
    udf.walkedDirectories = std::move(walked);
}

// The volume node; its id becomes the parent of the root's entries.
void AddVolumeNode(UdfContext& udf, std::u16string name, uint32_t start) {
    const OpticalSession& session = Session(udf);
    FoundItem item{};
    item.attr = FOUND_ATTR_FOLDER;
    item.size = kCookedSector;
    item.start = start;
    item.extra = OPTFS_UDF;
    item.dataMode = session.dataMode;
    item.reserved = session.sessionNumber;
    udf.volumeNodeId = OpticalAddVolumeNode(*udf.opticalContext, item, name);
}

void OpenOlderVolume(UdfContext& udf) {
    if (udf.olderSlot + 1 >= static_cast<int32_t>(kUdfOlderSlots) || Stopped(udf)) return;
    if (!OpenVolume(udf, true)) return;
    std::u16string name = VolumeName(udf) +
                          Utf8ToUtf16(LoadString(udf.missingMode ? IDS_UDF_MISSING_SUFFIX : IDS_OLD_VOLUME_SUFFIX));
    const auto& vds = Session(udf).udfOlderVdsSectors;
    const uint32_t start = static_cast<size_t>(udf.olderSlot) < vds.size() ? vds[static_cast<size_t>(udf.olderSlot)]
                                                                           : 0;
    AddVolumeNode(udf, std::move(name), start);
    if (udf.volumeNodeId != 0) ReadFileSet(udf);
}

void ReadSessionTable(UdfContext& udf) {
    const OpticalMedia& media = udf.opticalContext->media;
    uint64_t sector = media.sessionTableSector;
    Bytes b;
    if (!OnMedium(udf, sector) || !ReadSector(udf, static_cast<uint32_t>(sector), b)) return;
    Bytes record;
    size_t at = 0;
    uint32_t sectorsRead = 1;
    std::unordered_set<uint32_t> opened;
    for (uint32_t n = 0; n < kUdfMaxSessionRecords && !Stopped(udf); ++n) {
        // A record cut by the sector's end continues at the next sector's start.
        auto take = [&](size_t want, Bytes& out) {
            out.clear();
            while (out.size() < want) {
                if (at >= kCookedSector) {
                    if (++sectorsRead > kUdfMaxSessionRecords || !OnMedium(udf, ++sector) ||
                        !ReadSector(udf, static_cast<uint32_t>(sector), b))
                        return false;
                    at = 0;
                }
                const size_t n2 = std::min(want - out.size(), kCookedSector - at);
                out.insert(out.end(), b.begin() + at, b.begin() + at + n2);
                at += n2;
            }
            return true;
        };
        if (!take(20, record)) return;
        const uint32_t length = bytes::Le32(record, 8);
        if (length < 20 || length > 16 * kCookedSector) return;
        Bytes tail;
        if (!take(length - 20, tail)) return;
        record.insert(record.end(), tail.begin(), tail.end());
        UdfSessionRecord stored;
        std::copy_n(record.begin(), std::min(record.size(), stored.bytes.size()), stored.bytes.begin());
        udf.sessionRecords.push_back(stored);
        if (std::memcmp(record.data() + 5, "CES", 3) == 0) return;
        const uint32_t value = bytes::Le32(record, 16);
        // Each older volume is opened once, however often the table names it.
        if (value < 257 || !opened.insert(value - 257).second) continue;
        udf.olderSessionStart = value - 257;
        if (udf.olderSlot + 1 >= static_cast<int32_t>(kUdfOlderSlots)) return;
        OpenOlderVolume(udf);
    }
}

void OlderVolumes(UdfContext& udf) {
    const OpticalMedia& media = udf.opticalContext->media;
    // A session history is written on discs only, in 2048-byte blocks.
    if (udf.blockSize != kCookedSector) return;
    if (media.sessionTableFound) {
        udf.fallback = 0;
        udf.missingMode = 0;
        ReadSessionTable(udf);
    } else if (media.noSessionTable) {
        udf.fallback = 0;
        udf.missingMode = 0;
    } else {
        return;
    }
    const uint64_t history = uint64_t{media.previousSessionStart} + 15;
    Bytes b;
    if (Stopped(udf) || !OnMedium(udf, history) || !ReadSector(udf, static_cast<uint32_t>(history), b)) return;
    if (b[3] == 'M' && b[4] == 'S') {
        udf.missingMode = 1;
        udf.olderSessionStart = media.previousSessionStart;
        OpenOlderVolume(udf);
    }
}

}  // namespace
}  // namespace udfreader

std::u16string UdfDecodeDString(std::span<const uint8_t> dstring, size_t length) {
    std::u16string out;
    length = std::min(length, dstring.size());
    if (length < 2) return out;
    const uint8_t compression = dstring[0];
    if (compression == 8) {
        for (size_t i = 1; i < length && dstring[i] != 0; ++i) out.push_back(Cp1252ToUnicode(dstring[i]));
    } else if (compression == 16) {
        for (size_t i = 1; i + 1 < length; i += 2) {
            const char16_t c = static_cast<char16_t>(dstring[i] << 8 | dstring[i + 1]);
            if (c == 0) break;
            out.push_back(c);
        }
    }
    return out;
}

std::u16string UdfDecodeDStringField(std::span<const uint8_t> field) {
    if (field.empty()) return {};
    const size_t used = field.back();
    return UdfDecodeDString(field, used >= 1 && used < field.size() ? used : field.size() - 1);
}

std::array<uint8_t, 17> BitsOf16(uint16_t value) {
    std::array<uint8_t, 17> bits{};
    for (size_t n = 0; n < 16; ++n) bits[n] = static_cast<uint8_t>((value >> n) & 1);
    return bits;
}

std::array<uint8_t, 9> BitsOf8(uint8_t value) {
    std::array<uint8_t, 9> bits{};
    for (size_t n = 0; n < 8; ++n) bits[n] = static_cast<uint8_t>((value >> n) & 1);
    return bits;
}

std::string UdfVersionText(uint8_t major, uint8_t minor) {
    char text[16];
    std::snprintf(text, sizeof text, minor < 10 ? "%x.0%x" : "%x.%x", major, minor);
    return text;
}

uint32_t UdfFidLength(std::span<const uint8_t> fid) {
    const uint32_t raw = 38u + bytes::Le16(fid, 36) + bytes::U8(fid, 19);
    return (raw + 3) & ~3u;
}

bool UdfSetItemTime(FoundItem& item, std::span<const uint8_t> ts) {
    if (ts.size() < 12) return false;
    const uint16_t typeZone = bytes::Le16(ts, 0);
    const int type = typeZone >> 12;
    int zone = typeZone & 0x0FFF;
    if (zone & 0x800) zone -= 0x1000;
    std::tm t{};
    t.tm_year = bytes::Le16(ts, 2) - 1900;
    t.tm_mon = bytes::U8(ts, 4) - 1;
    t.tm_mday = bytes::U8(ts, 5);
    t.tm_hour = bytes::U8(ts, 6);
    t.tm_min = bytes::U8(ts, 7);
    t.tm_sec = bytes::U8(ts, 8);
    if (t.tm_year + 1900 < 1 || t.tm_year + 1900 > 9999 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
        t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
        return false;
    // Coordinated universal time (type 0) or a local time with its zone
    // (type 1) is shown in the machine's local time; other times as recorded.
    const bool known = type == 0 || (type == 1 && zone != -2047 && zone >= -1440 && zone <= 1440);
    if (known) {
        const time_t utc = timegm(&t) - static_cast<time_t>(type == 0 ? 0 : zone) * 60;
        std::tm local{};
        if (localtime_r(&utc, &local)) t = local;
    }
    SetOpticalTime(item, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return true;
}

void UdfInitContext(UdfContext& udf, OpticalContext& ctx, int fromImage) {
    udf.opticalContext = &ctx;
    if (ctx.progress) ctx.progress->SetMainPos(0);
    udf.imagePath = ctx.media.imagePath;
    udf.fromImage = static_cast<uint8_t>(fromImage != 0);
}

void UdfRunScan(UdfContext& udf, OpticalContext& ctx) {
    udf.opticalContext = &ctx;
    if (ctx.sessionStates.empty()) return;
    udf.mediaFamily = ctx.media.mediaFamily;
    udf.mediaIndex = ctx.media.driveIndex;
    udf.olderSlot = -1;
    if (!udfreader::OpenVolume(udf, false)) return;
    udfreader::AddVolumeNode(udf, udfreader::VolumeName(udf), udfreader::Session(udf).udfVdsSector);
    if (udf.volumeNodeId != 0) udfreader::ReadFileSet(udf);

    OpticalSession& session = udfreader::Session(udf);
    const auto sector = [&](uint32_t block) { return udfreader::Sector32(udfreader::SectorOfBlock(udf, block)); };
    session.udfVirtual = udf.virtualPartition;
    session.udfMetadata = udf.metadataPartition;
    session.udfPartitionStart = sector(udf.partitionStart);
    session.udfFsdSector = sector(udf.fsdSector);
    session.udfRootFeSector = sector(udf.rootFeSector);
    session.udfRootDirSector = sector(udf.rootDirSector);
    session.udfVatTableSector = sector(udf.vatTableSector);
    session.udfMetadataLocation = udf.metadataLocation;
    session.udfVersionText = udf.versionText;

    if (udf.virtualPartition && !udf.vatTable.empty() && udf.volumeNodeId != 0) udfreader::FollowPreviousVats(udf);
    udfreader::OlderVolumes(udf);
}

void UdfFreeContext(UdfContext& udf) {
    udf.dirEntries.clear();
    udf.dirEntries.shrink_to_fit();
    udf.dirExtents.clear();
    udf.metadataExtents.clear();
    udf.vatTable.clear();
    udf.vatTable.shrink_to_fit();
    udf.vatCount = 0;
    udf.sessionRecords.clear();
    udf.walkedDirectories.clear();
    udf.entryIndex.clear();
    udf.fidIndex.clear();
    udf.entryIndexBuilt = false;
}

}  // namespace morvane
