// The closer check that orders layout candidates of equal Score: structures
// of each volume that can only be read back in place through the true layout
// (directory back-links, FAT entries linking a cluster to the next, MFT and
// index records that name themselves, checksummed exFAT entry sets reached
// from the root) are counted over many blocks spread over the volume. Mere
// equality of two copies is not counted: a RAID 5 or 6 parity block equals
// the one data block of a stripe whose other blocks are zero, so a wrong
// layout can read the same sector twice. Every field comes from the disk, so
// every count, offset and chain is bounded, and the reads of one volume have
// a budget.
#include "raid/RaidRank.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "formats/ExfatBootSector.h"
#include "formats/ExfatDirectory.h"
#include "formats/FatBootSector.h"
#include "formats/FatDirectory.h"
#include "formats/FatTable.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsFileRecord.h"
#include "formats/NtfsFixup.h"
#include "formats/NtfsIndex.h"
#include "formats/NtfsRunList.h"
#include "platform/ByteReader.h"
#include "raid/LdmDatabase.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidVolumes.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

constexpr uint64_t kRankSector = 512;
// Directories walked per volume, clusters followed per directory chain.
constexpr size_t kRankMaxDirectories = 4096;
constexpr size_t kRankMaxChainClusters = 65536;
// Largest cluster (or index block, MFT record) read in one piece.
constexpr uint64_t kRankMaxUnitBytes = 1u << 20;

// ---- reading with a budget ------------------------------------------------------

class RankReader {
public:
    RankReader(const VirtualRaidDisk& disk, const RaidWorkProgress* progress)
        : m_disk(disk), m_progress(progress), m_budget(kMaxRankReadBytesPerVolume) {}
    // Still reading: not stopped and budget left.
    bool Alive() const { return m_budget > 0 && !(m_progress && m_progress->Stopped()); }
    // out.size() bytes at sector; false, out zeroed, when the budget does not
    // cover them (the budget is then spent) or the read fails.
    bool Read(uint64_t sector, std::span<uint8_t> out) {
        if (!Alive() || out.size() > m_budget) {
            m_budget = 0;
            std::fill(out.begin(), out.end(), 0);
            return false;
        }
        m_budget -= out.size();
        if (m_disk.ReadSectors(sector, out.data(), out.size())) return true;
        std::fill(out.begin(), out.end(), 0);
        return false;
    }

private:
    const VirtualRaidDisk& m_disk;
    const RaidWorkProgress* m_progress;
    uint64_t m_budget;
};

// a + b x c, nullopt when it does not fit 64 bits.
std::optional<uint64_t> RankSectorAt(uint64_t a, uint64_t b, uint64_t c) {
    if (b != 0 && c > std::numeric_limits<uint64_t>::max() / b) return std::nullopt;
    const uint64_t product = b * c;
    if (a > std::numeric_limits<uint64_t>::max() - product) return std::nullopt;
    return a + product;
}

bool RankAllZero(std::span<const uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// ---- FAT ---------------------------------------------------------------------------

// FAT sectors compared: all when the FAT has up to kRankFatWholeSectors,
// else kRankFatChunks runs of kRankFatChunkSectors spread over it.
constexpr uint64_t kRankFatWholeSectors = 1024;
constexpr uint64_t kRankFatChunks = 128;
constexpr uint64_t kRankFatChunkSectors = 8;

struct RankFatGeometry {
    uint8_t kind = fatboot::kKindFat32;  // fatboot::kKindFat12, 16 or 32
    uint64_t unit = 1;            // 512-byte sectors per FAT sector
    uint64_t fatStart = 0;        // disk sectors
    uint64_t fatSectors = 0;      // disk sectors of one FAT
    uint64_t fats = 0;            // copies
    uint64_t rootStart = 0;       // FAT12/16 root region (disk sectors)
    uint64_t rootSectors = 0;     // its length
    uint64_t dataStart = 0;       // disk sector of cluster 2
    uint64_t clusterSectors = 0;  // disk sectors per cluster
    uint64_t clusters = 0;        // data clusters
    uint32_t rootCluster = 0;     // FAT32
};

std::optional<RankFatGeometry> RankFatGeometryOf(const RaidVolume& volume) {
    const fatboot::Bpb bpb = fatboot::ReadBpb(volume.bootSector);
    const uint64_t bps = bpb.bytesPerSector;
    const uint64_t spc = bpb.sectorsPerCluster;
    if (!fatboot::IsSectorSize(bps)) return std::nullopt;
    if (!IsClusterSize(spc)) return std::nullopt;
    RankFatGeometry g;
    g.unit = fatboot::UnitsPerSector(bpb);
    const uint64_t reserved = bpb.reservedSectors;
    const uint64_t size16 = bpb.sectorsPerFat16;
    const uint64_t fatSize = size16 != 0 ? size16 : bpb.sectorsPerFat32;
    const uint64_t total = bpb.TotalSectors();
    if (reserved == 0 || fatSize == 0 || !fatboot::StatesFatCount(bpb.fatCount)) return std::nullopt;
    g.fats = bpb.fatCount;
    // All fields are at most 32 bits wide, so these sums stay far inside 64 bits.
    const uint64_t rootSectors = fatboot::RootRegionUnits(bpb.rootEntries, bps) / g.unit;
    const uint64_t dataStart = reserved + g.fats * fatSize + rootSectors;
    g.clusters = total > dataStart ? (total - dataStart) / spc : 0;
    if (size16 == 0) {
        g.kind = fatboot::kKindFat32;
    } else {
        g.kind = g.clusters < fatboot::kMaxFat12Clusters ? fatboot::kKindFat12 : fatboot::kKindFat16;
    }
    if (g.kind != fatboot::kKindFat32 && rootSectors == 0) return std::nullopt;
    g.fatStart = volume.llStartSector + reserved * g.unit;
    g.fatSectors = fatSize * g.unit;
    g.rootStart = g.fatStart + g.fats * g.fatSectors;
    g.rootSectors = rootSectors * g.unit;
    g.dataStart = volume.llStartSector + dataStart * g.unit;
    g.clusterSectors = spc * g.unit;
    g.rootCluster = bpb.rootCluster32;
    if (g.clusterSectors * kRankSector > kRankMaxUnitBytes) return std::nullopt;
    return g;
}

// The entry of cluster whose first byte is at `at` of fat; 0 when its bytes
// are not all inside.
uint32_t RankFatEntryAt(std::span<const uint8_t> fat, size_t at, uint32_t cluster, uint8_t kind) {
    uint32_t value = 0;
    fattable::DecodeFatEntryAt(fat, at, kind, cluster, value);
    return value;
}

// Sectors of both FATs that are in place: every entry is free, a chain end or
// a data cluster, and one links its cluster to the next one. Equal copies
// alone prove nothing: a parity block equals the one data block of a stripe
// whose other blocks are zero, so a wrong layout can read a FAT sector twice.
int32_t RankFatTables(RankReader& reader, const RankFatGeometry& g) {
    const uint64_t chunks = g.fatSectors <= kRankFatWholeSectors
                                ? (g.fatSectors + kRankFatChunkSectors - 1) / kRankFatChunkSectors
                                : kRankFatChunks;
    const uint64_t stride = g.fatSectors <= kRankFatWholeSectors ? kRankFatChunkSectors : g.fatSectors / chunks;
    const uint32_t bad = fattable::FatBadCluster(g.kind);
    std::array<uint8_t, kRankFatChunkSectors * kRankSector> chunk{};
    int32_t agreed = 0;
    for (uint64_t copy = 0; copy < std::min<uint64_t>(g.fats, 2); ++copy) {
        for (uint64_t c = 0; c < chunks && reader.Alive(); ++c) {
            const uint64_t at = c * stride;
            const uint64_t count = std::min(kRankFatChunkSectors, g.fatSectors - at);
            std::span<uint8_t> s(chunk.data(), static_cast<size_t>(count * kRankSector));
            if (!reader.Read(g.fatStart + copy * g.fatSectors + at, s)) continue;
            // Entries whose first byte lies in the chunk and whose last byte does too.
            const uint64_t firstByte = at * kRankSector;
            uint64_t cluster = fattable::FirstEntryFrom(g.kind, firstByte);
            std::array<bool, kRankFatChunkSectors> linked{}, wrong{};
            for (;; ++cluster) {
                const uint64_t byte = fattable::FatEntryOffset(g.kind, cluster);
                if (byte + fattable::FatEntryBytes(g.kind) > firstByte + s.size()) break;
                if (cluster < 2 || cluster - 2 >= g.clusters) continue;
                const size_t local = static_cast<size_t>(byte - firstByte);
                const uint32_t v = RankFatEntryAt(s, local, static_cast<uint32_t>(cluster), g.kind);
                const size_t sector = local / kRankSector;
                if (v == cluster + 1) linked[sector] = true;
                if (v == 1 || (v >= 2 && v < bad && v - 2 >= g.clusters)) wrong[sector] = true;
            }
            for (uint64_t k = 0; k < count; ++k)
                if (linked[k] && !wrong[k]) ++agreed;
        }
    }
    return agreed;
}

// The FAT entry of a cluster, read through a small window of the first FAT.
class RankFatTable {
public:
    RankFatTable(RankReader& reader, const RankFatGeometry& g) : m_reader(reader), m_g(g) {}
    // The next cluster of the chain; nullopt at its end or on anything that is
    // not a data cluster.
    std::optional<uint32_t> Next(uint32_t cluster) {
        const uint64_t offset = fattable::FatEntryOffset(m_g.kind, cluster);
        const uint64_t sector = offset / kRankSector;
        if (sector >= m_g.fatSectors) return std::nullopt;
        if (sector != m_loaded) {
            if (!m_reader.Read(m_g.fatStart + sector, m_window)) return std::nullopt;
            m_loaded = sector;
        }
        const uint32_t next = RankFatEntryAt(m_window, static_cast<size_t>(offset % kRankSector), cluster, m_g.kind);
        if (next < 2 || next - 2 >= m_g.clusters) return std::nullopt;
        return next;
    }

private:
    RankReader& m_reader;
    const RankFatGeometry& m_g;
    std::array<uint8_t, 2 * kRankSector> m_window{};  // an entry may straddle two sectors (FAT12)
    uint64_t m_loaded = std::numeric_limits<uint64_t>::max();
};

uint32_t RankFatEntryCluster(std::span<const uint8_t> entry, const RankFatGeometry& g) {
    return g.kind == fatboot::kKindFat32 ? fatdir::FirstCluster(entry) : fatdir::FirstClusterLow(entry);
}

// Sub-directories reached from the root whose first cluster opens with "."
// naming itself and ".." naming its parent; only those are walked further.
int32_t RankFatDirectories(RankReader& reader, const RankFatGeometry& g) {
    RankFatTable table(reader, g);
    const bool fat32 = g.kind == fatboot::kKindFat32;
    auto clusterSector = [&](uint32_t cluster) -> std::optional<uint64_t> {
        if (cluster < 2 || cluster - 2 >= g.clusters) return std::nullopt;
        return RankSectorAt(g.dataStart, cluster - 2, g.clusterSectors);
    };
    struct Dir {
        uint32_t cluster;  // 0: the FAT12/16 root region
        uint32_t parent;   // what ".." names
    };
    std::deque<Dir> queue;
    std::set<uint32_t> seen;
    if (fat32) {
        if (!clusterSector(g.rootCluster)) return 0;
        seen.insert(g.rootCluster);
        queue.push_back({g.rootCluster, 0});
    } else {
        queue.push_back({0, 0});
    }
    const uint32_t rootCluster = fat32 ? g.rootCluster : 0;
    std::vector<uint8_t> piece;
    std::array<uint8_t, kRankSector> first{};
    int32_t agreed = 0;
    // Examines the entries of one piece of a directory; false at its end marker.
    auto examine = [&](const Dir& dir) {
        for (size_t at = 0; at + fatdir::kEntrySize <= piece.size(); at += fatdir::kEntrySize) {
            if (!reader.Alive()) return false;
            std::span<const uint8_t> e(piece.data() + at, fatdir::kEntrySize);
            if (e[fatdir::kName] == fatdir::kEndMark) return false;
            if (e[fatdir::kName] == fatdir::kDeletedMark || e[fatdir::kName] == '.' ||
                !fatdir::IsDirectoryAttribute(e) || (e[fatdir::kAttribute] & fatdir::kAttrVolumeLabel))
                continue;
            const uint32_t sub = RankFatEntryCluster(e, g);
            const auto sector = clusterSector(sub);
            if (!sector || seen.count(sub) || seen.size() >= kRankMaxDirectories) continue;
            if (!reader.Read(*sector, first)) continue;
            std::span<const uint8_t> dot(first.data(), fatdir::kEntrySize),
                dotdot(first.data() + fatdir::kDotDotEntry, fatdir::kEntrySize);
            const uint32_t up = RankFatEntryCluster(dotdot, g);
            // ".." of a directory in the root names 0 (some writers name the FAT32 root cluster).
            const bool parentOk = up == dir.cluster || (dir.cluster == rootCluster && (up == 0 || up == rootCluster));
            if (fatdir::ShortNameIs(dot, fatdir::kDotShortName) && fatdir::IsDirectoryAttribute(dot) &&
                RankFatEntryCluster(dot, g) == sub && fatdir::ShortNameIs(dotdot, fatdir::kDotDotShortName) &&
                fatdir::IsDirectoryAttribute(dotdot) && parentOk) {
                ++agreed;
                seen.insert(sub);
                queue.push_back({sub, dir.cluster});
            }
        }
        return true;
    };
    while (!queue.empty() && reader.Alive()) {
        const Dir dir = queue.front();
        queue.pop_front();
        if (dir.cluster == 0) {
            // The fixed root region, 32 sectors at a time.
            for (uint64_t at = 0; at < g.rootSectors && reader.Alive(); at += 32) {
                piece.assign(static_cast<size_t>(std::min<uint64_t>(32, g.rootSectors - at) * kRankSector), 0);
                if (!reader.Read(g.rootStart + at, piece)) break;
                if (!examine(dir)) break;
            }
            continue;
        }
        std::set<uint32_t> chain;
        std::optional<uint32_t> cluster = dir.cluster;
        while (cluster && chain.size() < kRankMaxChainClusters && chain.insert(*cluster).second && reader.Alive()) {
            const auto sector = clusterSector(*cluster);
            if (!sector) break;
            piece.assign(static_cast<size_t>(g.clusterSectors * kRankSector), 0);
            if (!reader.Read(*sector, piece) || !examine(dir)) break;
            cluster = table.Next(*cluster);
        }
    }
    return agreed;
}

// An "MS" OEM id, or the type text "FAT12"/"FAT16" or "FAT32" where the block keeps it.
bool RankLooksFat(const RaidVolume& volume, const BootSectorInfo& boot) {
    const uint8_t* b = volume.bootSector.data();
    return boot.msOemId || std::memcmp(b + fatboot::kTypeText16, "FAT1", 4) == 0 ||
           std::memcmp(b + fatboot::kTypeText32, "FAT32", 5) == 0;
}

int32_t RankFat(RankReader& reader, const RaidVolume& volume) {
    const auto g = RankFatGeometryOf(volume);
    if (!g) return 0;
    int32_t agreed = RankFatTables(reader, *g);
    agreed += RankFatDirectories(reader, *g);
    return agreed;
}

// ---- NTFS ----------------------------------------------------------------------------

// FILE records (formats/NtfsFileRecord.h), their attributes
// (formats/NtfsAttributes.h) and INDX blocks (formats/NtfsIndex.h).
constexpr size_t kRankMaxAttributes = 64;
constexpr size_t kRankMaxRuns = 256;
// Fields of up to 8 bytes; sparse runs are read and left out.
constexpr ntfs::RunListRules kRankRunRules{1, 8, 0, 8};
// MFT records checked per volume, index records per directory and per volume,
// records of $MFTMirr compared.
constexpr uint64_t kRankMftRecords = 1024;
constexpr uint64_t kRankIndexRecordsPerDirectory = 64;
constexpr uint64_t kRankIndexRecords = 512;
constexpr uint64_t kRankMirrorRecords = 4;

struct RankRun {
    uint64_t lcn = 0;
    uint64_t clusters = 0;
};

// The size in bytes of an NTFS record or index block as the boot sector
// codes it (formats/NtfsBootSector.h); nullopt when implausible.
std::optional<uint64_t> RankNtfsUnitBytes(int8_t code, uint64_t clusterBytes) {
    const uint64_t size = ntfsboot::DecodeUnitBytes(code, clusterBytes);
    if (size < kRankSector || size > 64 * 1024 || size % kRankSector != 0) return std::nullopt;
    return size;
}

// Applies the update-sequence fix-up in place; false unless the record holds
// signature and every sector ends with the update sequence number.
bool RankFixup(std::span<uint8_t> record, const char* signature) {
    return ntfs::ApplyFixup(record, ntfs::FixupRule::Verified, signature);
}

// The run list of the first non-resident attribute of type in a fixed-up
// record (sparse runs left out); empty when there is none or it is damaged.
std::vector<RankRun> RankAttributeRuns(std::span<const uint8_t> record, uint32_t type) {
    std::vector<RankRun> runs;
    size_t seen = 0;
    for (const ntfs::AttributeRef& a : ntfs::Attributes(record)) {
        if (++seen > kRankMaxAttributes) break;
        if (a.type == type && bytes::U8(record, a.offset + ntfs::kAttrNonResident) != 0 &&
            a.length >= ntfs::kNonResidentHeader) {
            std::span<const uint8_t> attr = record.subspan(a.offset, a.length);
            ntfs::RunListReader pairs(attr, bytes::Le16(attr, ntfs::kAttrMappingPairs), kRankRunRules);
            int64_t lcn = 0;
            while (runs.size() < kRankMaxRuns) {
                const auto pair = pairs.Next();
                if (!pair) break;
                if (pair->offsetWidth == 0) continue;  // sparse
                lcn = static_cast<int64_t>(static_cast<uint64_t>(lcn) + static_cast<uint64_t>(pair->Delta()));
                if (lcn < 0) break;
                runs.push_back({static_cast<uint64_t>(lcn), pair->length});
            }
            return runs;
        }
    }
    return runs;
}

struct RankNtfsGeometry {
    uint64_t start = 0;  // volume start (disk sectors)
    uint64_t clusterBytes = 0;
    uint64_t recordBytes = 0;
    uint64_t indexBytes = 0;
};

// The disk sector of byte offset within the data described by runs.
std::optional<uint64_t> RankRunSector(const RankNtfsGeometry& g, const std::vector<RankRun>& runs, uint64_t offset) {
    for (const RankRun& run : runs) {
        const uint64_t clusters = offset / g.clusterBytes;
        if (clusters < run.clusters) {
            const auto cluster = RankSectorAt(run.lcn, 1, clusters);
            if (!cluster) return std::nullopt;
            const auto byte = RankSectorAt(offset % g.clusterBytes, *cluster, g.clusterBytes);
            if (!byte) return std::nullopt;
            return RankSectorAt(g.start, 1, *byte / kRankSector);
        }
        offset -= run.clusters * g.clusterBytes;
    }
    return std::nullopt;
}

uint64_t RankRunBytes(const RankNtfsGeometry& g, const std::vector<RankRun>& runs) {
    uint64_t total = 0;
    for (const RankRun& run : runs) {
        if (run.clusters > (std::numeric_limits<uint64_t>::max() - total) / g.clusterBytes) break;
        total += run.clusters * g.clusterBytes;
    }
    return total;
}

// Index records of one directory's $INDEX_ALLOCATION with "INDX", intact
// fix-ups and the VCN of their place.
int32_t RankNtfsIndex(RankReader& reader, const RankNtfsGeometry& g, std::span<const uint8_t> record,
                      uint64_t& indexBudget) {
    const std::vector<RankRun> runs = RankAttributeRuns(record, ntfs::kAttrIndexAllocation);
    const uint64_t blocks = RankRunBytes(g, runs) / g.indexBytes;
    std::vector<uint8_t> block(static_cast<size_t>(g.indexBytes));
    int32_t agreed = 0;
    for (uint64_t b = 0; b < blocks && b < kRankIndexRecordsPerDirectory && indexBudget > 0 && reader.Alive(); ++b) {
        const uint64_t offset = b * g.indexBytes;
        const auto sector = RankRunSector(g, runs, offset);
        if (!sector) break;
        --indexBudget;
        if (!reader.Read(*sector, block) || !RankFixup(block, ntfs::kIndexBlockMagic)) continue;
        // The VCN counts clusters, or 512-byte units when index records are smaller than a cluster.
        const uint64_t vcn = bytes::Le64(block, ntfs::kIndxVcn);
        if (vcn == offset / g.clusterBytes || vcn == offset / kRankSector) ++agreed;
    }
    return agreed;
}

int32_t RankNtfs(RankReader& reader, const RaidVolume& volume) {
    const ntfsboot::Boot boot = ntfsboot::ReadBoot(volume.bootSector);
    // A sector size of 512 to 4096 bytes and a cluster NTFS has (byte 13 in
    // either form, at most 2 MiB); clusters are never read in one piece here.
    if (!fatboot::IsSectorSize(boot.bytesPerSector) || boot.sectorsPerCluster == 0 ||
        boot.ClusterBytes() > ntfsboot::kMaxClusterBytes)
        return 0;
    RankNtfsGeometry g;
    g.start = volume.llStartSector;
    g.clusterBytes = boot.ClusterBytes();
    const auto recordBytes = RankNtfsUnitBytes(boot.recordCode, g.clusterBytes);
    const auto indexBytes = RankNtfsUnitBytes(boot.indexCode, g.clusterBytes);
    if (!recordBytes || !indexBytes) return 0;
    g.recordBytes = *recordBytes;
    g.indexBytes = *indexBytes;

    // Record 0 ($MFT) gives the runs of the whole table.
    const uint64_t mftCluster = boot.mftCluster;
    if (mftCluster > std::numeric_limits<uint64_t>::max() / g.clusterBytes) return 0;
    const auto mftSector = RankSectorAt(g.start, 1, mftCluster * g.clusterBytes / kRankSector);
    if (!mftSector) return 0;
    std::vector<uint8_t> record(static_cast<size_t>(g.recordBytes));
    if (!reader.Read(*mftSector, record) || !RankFixup(record, ntfs::kFileMagic)) return 0;
    const std::vector<RankRun> mft = RankAttributeRuns(record, ntfs::kAttrData);
    const uint64_t records = RankRunBytes(g, mft) / g.recordBytes;
    if (records == 0) return 0;

    int32_t agreed = 0;
    uint64_t indexBudget = kRankIndexRecords;
    const uint64_t checked = std::min(records, kRankMftRecords);
    for (uint64_t k = 0; k < checked && reader.Alive(); ++k) {
        // Every record of a small table, else records spread evenly over it.
        const uint64_t index = records <= kRankMftRecords ? k : k * (records / kRankMftRecords);
        const auto sector = RankRunSector(g, mft, index * g.recordBytes);
        if (!sector) break;
        if (!reader.Read(*sector, record) || !RankFixup(record, ntfs::kFileMagic)) continue;
        // Records with a 0x30 update-sequence offset (NTFS 3.1) name themselves.
        if (bytes::Le16(record, ntfs::kRecUsaOffset) >= ntfs::kFileUsaNew &&
            bytes::Le32(record, ntfs::kRecNumber) != (index & 0xFFFFFFFF))
            continue;
        ++agreed;
        const uint16_t flags = bytes::Le16(record, ntfs::kRecFlags);
        if ((flags & ntfs::kRecFlagInUse) && (flags & ntfs::kRecFlagDirectory))
            agreed += RankNtfsIndex(reader, g, record, indexBudget);
    }

    // $MFTMirr holds copies of the first records.
    const uint64_t mirrorCluster = boot.mftMirrCluster;
    if (mirrorCluster > std::numeric_limits<uint64_t>::max() / g.clusterBytes) return agreed;
    const auto mirrorSector = RankSectorAt(g.start, 1, mirrorCluster * g.clusterBytes / kRankSector);
    if (!mirrorSector) return agreed;
    std::vector<uint8_t> mirror(static_cast<size_t>(g.recordBytes));
    const uint64_t recordSectors = g.recordBytes / kRankSector;
    for (uint64_t k = 0; k < std::min(records, kRankMirrorRecords) && reader.Alive(); ++k) {
        const auto sector = RankRunSector(g, mft, k * g.recordBytes);
        const auto copy = RankSectorAt(*mirrorSector, k, recordSectors);
        if (!sector || !copy) break;
        if (!reader.Read(*sector, record) || !reader.Read(*copy, mirror) || record != mirror) continue;
        // A copy read from a parity block also equals its record: the copy must name its place too.
        if (RankFixup(mirror, ntfs::kFileMagic) && (bytes::Le16(mirror, ntfs::kRecUsaOffset) < ntfs::kFileUsaNew ||
                                                    bytes::Le32(mirror, ntfs::kRecNumber) == k))
            ++agreed;
    }
    return agreed;
}

// ---- exFAT ---------------------------------------------------------------------------

constexpr size_t kRankExFatBootSectors = exfatboot::kBackupBootSector;  // the boot region: 11 sectors and their checksum sector
// The secondary entries a file's set counted here has: its stream
// extension and one to 17 name entries.
constexpr uint32_t kRankExFatMinSecondaries = 2;
constexpr uint32_t kRankExFatMaxSecondaries = 1 + exfatdir::kMaxNameEntries;
// Bytes of one directory and of the up-case table read.
constexpr uint64_t kRankExFatMaxDirectoryBytes = 256 * 1024;
constexpr uint64_t kRankExFatMaxUpCaseBytes = 128 * 1024;

struct RankExFatGeometry {
    uint64_t start = 0;
    uint64_t unit = 1;  // disk sectors per exFAT sector
    uint64_t fatStart = 0;
    uint64_t heapStart = 0;
    uint64_t clusterSectors = 0;  // disk sectors
    uint64_t clusters = 0;
};

// The exFAT boot region at sector first (of the volume) sums up to the
// checksum its twelfth sector repeats.
bool RankExFatBootChecksum(RankReader& reader, const RankExFatGeometry& g, uint64_t first) {
    const uint64_t sectorBytes = g.unit * kRankSector;
    std::vector<uint8_t> region(static_cast<size_t>(kRankExFatBootSectors * sectorBytes));
    const auto sector = RankSectorAt(g.start, first, g.unit);
    if (!sector || !reader.Read(*sector, region)) return false;
    // A blank region sums to 0 and repeats 0: it proves nothing.
    const size_t summed = static_cast<size_t>(exfatboot::kChecksummedSectors * sectorBytes);
    if (RankAllZero(std::span<const uint8_t>(region).first(summed))) return false;
    return exfatboot::BootRegionChecksumHolds(region, static_cast<size_t>(sectorBytes));
}

// The bytes of a cluster chain (contiguous when noFatChain), up to limit
// bytes, or length bytes when given.
std::vector<uint8_t> RankExFatRead(RankReader& reader, const RankExFatGeometry& g, uint32_t first,
                                   std::optional<uint64_t> length, bool noFatChain, uint64_t limit) {
    std::vector<uint8_t> out;
    const uint64_t clusterBytes = g.clusterSectors * kRankSector;
    const uint64_t want = std::min(length.value_or(limit), limit);
    std::array<uint8_t, kRankSector> fat{};
    uint64_t fatLoaded = std::numeric_limits<uint64_t>::max();
    std::set<uint32_t> visited;
    uint32_t cluster = first;
    while (out.size() < want && reader.Alive()) {
        if (cluster < 2 || cluster - 2 >= g.clusters || !visited.insert(cluster).second) break;
        const auto sector = RankSectorAt(g.heapStart, cluster - 2, g.clusterSectors);
        if (!sector) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(clusterBytes));
        if (!reader.Read(*sector, std::span<uint8_t>(out).subspan(at))) break;
        if (noFatChain) {
            ++cluster;
            continue;
        }
        const uint64_t entry = uint64_t{cluster} * 4;
        if (entry / kRankSector != fatLoaded) {
            fatLoaded = entry / kRankSector;
            if (!reader.Read(g.fatStart + fatLoaded, fat)) break;
        }
        cluster = bytes::Le32(fat, static_cast<size_t>(entry % kRankSector));
    }
    if (out.size() > want) out.resize(static_cast<size_t>(want));
    return out;
}

int32_t RankExFat(RankReader& reader, const RaidVolume& volume) {
    const exfatboot::Boot boot = exfatboot::ReadBoot(volume.bootSector);
    const uint8_t bytesShift = boot.bytesPerSectorShift;
    const uint8_t clusterShift = boot.sectorsPerClusterShift;
    if (bytesShift < 9 || bytesShift > 12 || bytesShift + clusterShift > 25) return 0;
    RankExFatGeometry g;
    g.start = volume.llStartSector;
    g.unit = uint64_t{1} << (bytesShift - 9);
    g.clusterSectors = g.unit << clusterShift;
    g.clusters = boot.clusterCount;
    g.fatStart = g.start + uint64_t{boot.fatOffset} * g.unit;
    g.heapStart = g.start + uint64_t{boot.heapOffset} * g.unit;
    if (g.clusterSectors * kRankSector > kRankMaxUnitBytes) return 0;

    int32_t agreed = 0;
    if (RankExFatBootChecksum(reader, g, 0)) ++agreed;
    if (RankExFatBootChecksum(reader, g, kRankExFatBootSectors)) ++agreed;

    struct Dir {
        uint32_t cluster;
        std::optional<uint64_t> length;
        bool noFatChain;
    };
    std::deque<Dir> queue;
    std::set<uint32_t> seen;
    const uint32_t root = boot.rootCluster;
    queue.push_back({root, std::nullopt, false});
    seen.insert(root);
    bool isRoot = true;
    while (!queue.empty() && reader.Alive()) {
        const Dir dir = queue.front();
        queue.pop_front();
        const std::vector<uint8_t> d = RankExFatRead(reader, g, dir.cluster, dir.length, dir.noFatChain,
                                                     kRankExFatMaxDirectoryBytes);
        std::span<const uint8_t> s(d);
        for (size_t at = 0; at + exfatdir::kEntrySize <= s.size();) {
            const std::span<const uint8_t> entry = s.subspan(at, exfatdir::kEntrySize);
            const uint8_t type = exfatdir::TypeOf(entry);
            if (type == exfatdir::kEndOfDirectory) break;
            if (isRoot && type == exfatdir::kUpCase) {
                const exfatdir::TableEntry upCase = exfatdir::ReadUpCase(entry);
                const uint64_t length = upCase.dataLength;
                if (length > 0 && length <= kRankExFatMaxUpCaseBytes) {
                    const auto table = RankExFatRead(reader, g, upCase.firstCluster, length, false, length);
                    uint32_t sum = 0;
                    for (uint8_t b : table) sum = exfatboot::ChecksumStep(sum, b);
                    if (table.size() == length && sum == upCase.checksum) ++agreed;
                }
            }
            // A file's set in use, whole as its count states it, its checksum holding.
            const exfatdir::FileEntry file = exfatdir::ReadFile(entry);
            const std::span<const uint8_t> set = file.secondaryCount >= kRankExFatMinSecondaries &&
                                                         file.secondaryCount <= kRankExFatMaxSecondaries
                                                     ? exfatdir::StatedSet(s, at)
                                                     : std::span<const uint8_t>();
            if (set.empty()) {
                at += exfatdir::kEntrySize;
                continue;
            }
            ++agreed;
            const std::span<const uint8_t> stream = set.subspan(exfatdir::kEntrySize, exfatdir::kEntrySize);
            if (file.IsDirectory() && exfatdir::TypeOf(stream) == exfatdir::kStream &&
                seen.size() < kRankMaxDirectories) {
                const exfatdir::StreamEntry st = exfatdir::ReadStream(stream);
                if (seen.insert(st.firstCluster).second)
                    queue.push_back({st.firstCluster, st.dataLength, st.NoFatChain()});
            }
            at += set.size();
        }
        isRoot = false;
    }
    return agreed;
}

// ---- ranking ------------------------------------------------------------------------

int32_t RankCandidate(const RaidSetState& set, const RaidCandidate& candidate, bool startForAll,
                      const std::shared_ptr<const RaidMembers>& members, const RaidWorkProgress* progress) {
    const RaidTrial trial{candidate.order, candidate.nBlockKB, candidate.llStartSector, candidate.nParityOrder};
    RaidSetState trialSet = SetForTrial(set, trial, startForAll);
    std::vector<RaidVolume> volumes;
    std::shared_ptr<const VirtualRaidDisk> disk;
    if (set.m_bRaidLdmLayout == 0) {
        disk = VirtualRaidDisk::Create(trialSet, members);
        if (!disk || !ListRaidVolumesStrict(*disk, volumes)) return 0;
    } else {
        BuildLdmRaidLayouts(trialSet.ldm, trialSet.m_raidConfig);
        CheckRaidVolumes(trialSet, trialSet.m_nRaidParityOrder, members);
        volumes = trialSet.m_raidVolumes;
        disk = VirtualRaidDisk::Create(trialSet, members);
        if (!disk) return 0;
    }
    return RaidVolumesAgreement(*disk, volumes, progress);
}

}  // namespace

int32_t RaidVolumesAgreement(const VirtualRaidDisk& disk, const std::vector<RaidVolume>& volumes,
                             const RaidWorkProgress* progress) {
    int64_t agreed = 0;
    const size_t rated = std::min(volumes.size(), kMaxRankedVolumes);
    for (size_t v = 0; v < rated; ++v) {
        if (progress && progress->Stopped()) break;
        const RaidVolume& volume = volumes[v];
        if (volume.byPartitionType == 0) continue;
        RankReader reader(disk, progress);
        const BootSectorInfo boot = ClassifyBootSector(volume.bootSector);
        if (boot.fs == BootFs::Ntfs) {
            agreed += RankNtfs(reader, volume);
        } else if (boot.fs == BootFs::Exfat) {
            agreed += RankExFat(reader, volume);
        } else if (RankLooksFat(volume, boot)) {
            agreed += RankFat(reader, volume);
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(agreed, std::numeric_limits<int32_t>::max()));
}

void RankRaidCandidates(const RaidSetState& set, std::vector<RaidCandidate>& candidates, bool startForAll,
                        std::shared_ptr<const RaidMembers> members, RaidWorkProgress* progress) {
    ScoreRaidCandidates(candidates);
    for (RaidCandidate& c : candidates) c.nAgreement = 0;
    auto stopped = [progress] { return progress && progress->Stopped(); };

    // Score groups [first, last) of two or more; the first kMaxRankedCandidates of each are checked.
    std::vector<std::pair<size_t, size_t>> groups;
    size_t toCheck = 0;
    for (size_t first = 0; first < candidates.size();) {
        size_t last = first + 1;
        while (last < candidates.size() && candidates[last].nScore == candidates[first].nScore) ++last;
        if (last - first > 1) {
            groups.emplace_back(first, last);
            toCheck += std::min(last - first, kMaxRankedCandidates);
        }
        first = last;
    }
    size_t checked = 0;
    for (const auto& [first, last] : groups) {
        for (size_t i = first; i < last && i - first < kMaxRankedCandidates; ++i) {
            if (stopped()) break;
            candidates[i].nAgreement = RankCandidate(set, candidates[i], startForAll, members, progress);
            if (progress) progress->Step(++checked, toCheck);
        }
    }
    if (stopped()) {
        for (RaidCandidate& c : candidates) c.nAgreement = 0;
        return;
    }
    for (const auto& [first, last] : groups) {
        std::stable_sort(candidates.begin() + static_cast<std::ptrdiff_t>(first),
                         candidates.begin() + static_cast<std::ptrdiff_t>(last),
                         [](const RaidCandidate& a, const RaidCandidate& b) { return a.nAgreement > b.nAgreement; });
    }
}

}  // namespace morvane
