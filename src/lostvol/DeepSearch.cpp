// The deep lost-volume search: reads the whole source once, in chunks, and
// looks at every sector for a boot sector, the "$MFT" record of an NTFS
// volume (its start and cluster size follow from the record's run list) and
// the first sector of a FAT subdirectory cluster. The directory clusters are
// then grouped by where cluster 2 of their volume would begin, and each
// group of four or more is handed to the FAT rebuild.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "device/DriveRecords.h"
#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "formats/FatDirectory.h"
#include "formats/NtfsFileRecord.h"
#include "lostvol/LostVolumeSearch.h"
#include "lostvol/MftRecords.h"
#include "platform/ByteReader.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

constexpr uint32_t kChunkSectors = 2048;
// Sectors read past each chunk so that the tests of its last sectors can
// look ahead (an MFT record's second half, the record 8 sectors on).
constexpr uint32_t kLookAheadSectors = 10;
// The directory-cluster table stops growing here (about 48 MiB); what the
// sweep finds beyond is counted and logged, not kept.
constexpr size_t kMaxDirClusters = size_t{1} << 21;
// A volume is not inferred to start below the usual first partition sector,
// but for the disk's own first sector: a volume without a partition table
// (a bare image of one volume) starts there.
constexpr uint64_t kMinInferredStart = 63;
bool InferableStart(uint64_t start) { return start == 0 || start >= kMinInferredStart; }
constexpr uint32_t kMinGroupEntries = 4;
// The cluster-size estimate looks at no more than this many entries: its
// pairs (about 12.5 million) bound the cost per group.
constexpr size_t kMaxEstimateEntries = 5000;
constexpr uint32_t kTrialSizes[] = {8, 64, 16, 32, 128, 4, 1, 2};

bool BeginsFile(const uint8_t* b) { return std::memcmp(b, ntfs::kFileMagic, ntfs::kMagicBytes) == 0; }

// The sectors of one FILE record of the $MFT whose record 0 is b: its
// header's allocated size (1024, 2048 or 4096 bytes: volumes formatted for
// 4 KiB sectors have 4 KiB records), 2 for any other value.
uint64_t RecordSectors(const uint8_t* b) {
    const uint32_t bytes = bytes::Le32({b, lostvol::kMftRecordBytes}, 28);
    return bytes == 2048 || bytes == 4096 ? bytes / 512 : lostvol::kMftRecordBytes / 512;
}

// The sectors of the NTFS volume at start whose $MFT record lies at
// mftSector, with spc sectors per cluster and records of recordSectors. Its
// $BadClus record (8 records on, in the $MFT's first run) counts its
// clusters; the total sectors lie within the last cluster after them, where
// the backup boot sector is: that one's total when it describes this volume
// (as the quick search would list it), else the sectors of the clusters.
// Without $BadClus, or with more clusters than the source holds: to the
// source's end.
uint64_t DeepNtfsSectors(CThreadForSearchVolume& thread, uint64_t start, uint32_t spc, uint64_t mftSector,
                         uint64_t recordSectors) {
    const uint64_t rest = thread.m_llSectors - start;
    std::array<uint8_t, lostvol::kMftRecordBytes> record{};
    if (!thread.ReadSectors(mftSector + lostvol::kBadClusRecord * recordSectors, lostvol::kMftRecordBytes / 512,
                            record.data()))
        return rest;
    const auto clusters = lostvol::VolumeClustersFromBadClus(record, uint64_t{spc} * 512);
    if (!clusters || *clusters > rest / spc) return rest;
    const uint64_t used = *clusters * spc;
    // The last cluster's worth of sectors from start + used (spc is at most
    // 4096: 2 MiB).
    std::vector<uint8_t> tail(size_t{spc} * 512);
    const SpanRead tailRead = thread.ReadSpan(start + used, spc, tail.data());
    for (uint32_t k = 0; k < spc; ++k) {
        if (!tailRead.UnitRead(k)) continue;
        const std::span<const uint8_t> b(tail.data() + size_t{k} * 512, 512);
        const BootSectorInfo boot = ClassifyBootSector(b);
        if (boot.fs != BootFs::Ntfs || !boot.signature) continue;
        const uint64_t scale = boot.ntfs.SectorBytes() / 512;
        if (boot.ntfs.totalSectors * scale == used + k && boot.ntfs.Sectors512PerCluster() == spc &&
            boot.ntfs.MftSector() == mftSector - start)
            return std::min(used + k, rest);
    }
    return used;
}

// The records looked at to tell whether an $MFT lies somewhere: as many as
// the system records ($MFT to $Extend and the reserved ones after them),
// and, where the $MFT's first records may be wiped, the ones every volume
// formats after those.
constexpr uint32_t kSystemRecords = 24;
constexpr uint32_t kLookedAtRecords = 64;
// The records the $MFTMirr copies at least: the $MFT's first four; and the
// clusters a mirror spans at most (four records of 4 KiB in clusters of 512
// bytes), beyond which its run list is damaged.
constexpr uint32_t kMirroredRecords = 4;
constexpr uint64_t kMaxMirrorClusters = 32;

// Whether one of records [first, first + count) of an $MFT at sector mft is
// there with its own number, as the volume wrote it.
bool NumberedRecordsAt(CThreadForSearchVolume& thread, uint64_t mft, uint64_t recordSectors, uint64_t first,
                       uint32_t count) {
    std::vector<uint8_t> records(static_cast<size_t>(count * recordSectors) * 512);
    const SpanRead read = thread.ReadSpan(mft + first * recordSectors, count * recordSectors, records.data(),
                                          static_cast<uint32_t>(recordSectors));
    for (uint32_t i = 0; i < count; ++i) {
        if (!read.UnitRead(i)) continue;
        const std::span<const uint8_t> r(records.data() + static_cast<size_t>(i * recordSectors) * 512,
                                         lostvol::kMftRecordBytes);
        if (BeginsFile(r.data()) && bytes::Le32(r, ntfs::kRecNumber) == first + i) return true;
    }
    return false;
}

// Whether the "$MFT" record (the $MFT's own, or its copy) lies at sector.
bool MftRecordAt(CThreadForSearchVolume& thread, uint64_t sector) {
    std::array<uint8_t, lostvol::kMftRecordBytes> record{};
    if (!thread.ReadSectors(sector, lostvol::kMftRecordBytes / 512, record.data())) return false;
    const auto name = ReadMftRecordName(record);
    return name && *name == u"$MFT";
}

// Where the volume of the "$MFT" record at s starts, start being where it
// would if s were the $MFT itself. The copy in $MFTMirr carries the same run
// list, so taken for the $MFT it would place a volume where there is none:
// record 1 beside it ($MFTMirr) says where the mirror lies, and with it
// where the volume would start if s were the mirror. s is the $MFT when its
// volume holds the mirror's copy where record 1 says, or when its records go
// on past what the mirror holds; else s is the mirror of the volume that
// holds its $MFT where the copy's run list says (its first records may be
// wiped, its later ones still stand), or of none: no volume is placed.
// Records count in the volume's record size (4 KiB on volumes of 4 KiB
// sectors). Where record 1 cannot be read it cannot be told whether s is the
// mirror: no volume is placed from s (the other copy places it).
std::optional<uint64_t> MftVolumeStart(CThreadForSearchVolume& thread, uint64_t s, uint64_t start, uint32_t spc,
                                       uint64_t recordSectors) {
    std::array<uint8_t, lostvol::kMftRecordBytes> mirr{};
    if (!thread.ReadSectors(s + recordSectors, lostvol::kMftRecordBytes / 512, mirr.data())) return std::nullopt;
    std::array<uint8_t, lostvol::kMftRecordBytes> named = mirr;
    const auto name = ReadMftRecordName(named);
    if (!name || *name != u"$MFTMirr") return start;
    lostvol::RecordDataLocator locator;
    if (!lostvol::LocateRecordData(locator, mirr) || locator.dataClass != lostvol::kDataClassFile || locator.resident)
        return start;
    const lostvol::RunTotals runs = lostvol::SumRunClusters(mirr, locator.position);
    if (runs.clusters == 0 || runs.firstCluster > s / spc) return start;
    const uint64_t mirror = runs.firstCluster * spc;  // from the volume's start
    const uint64_t mirrorStart = s - mirror;
    if (mirrorStart == start) return start;  // the run lists put the $MFT and its mirror in one place
    if (MftRecordAt(thread, start + mirror)) return start;
    // What the mirror holds: four records, or its whole clusters (a cluster
    // larger than four records is copied whole).
    const uint64_t mirrorRecords = runs.clusters <= kMaxMirrorClusters
                                       ? std::max<uint64_t>(kMirroredRecords, runs.clusters * spc / recordSectors)
                                       : 0;
    if (mirrorRecords != 0 && NumberedRecordsAt(thread, s, recordSectors, mirrorRecords, kSystemRecords)) return start;
    const uint64_t mft = mirrorStart + (s - start);
    if (mirrorStart < kMinInferredStart || mft >= thread.m_llSectors ||
        !NumberedRecordsAt(thread, mft, recordSectors, 0, kLookedAtRecords))
        return std::nullopt;
    return mirrorStart;
}

// The "$MFT" record at sector s (1024 bytes at b): the NTFS volume it
// implies is appended unless it is listed already.
void TryMftRecord(CThreadForSearchVolume& thread, const uint8_t* b, uint64_t s) {
    std::array<uint8_t, lostvol::kMftRecordBytes> named{};
    std::memcpy(named.data(), b, named.size());
    const auto name = ReadMftRecordName(named);
    if (!name || *name != u"$MFT") return;
    const uint64_t recordSectors = RecordSectors(b);

    std::array<uint8_t, lostvol::kMftRecordBytes> record{};
    std::memcpy(record.data(), b, record.size());
    lostvol::RecordDataLocator locator;
    if (!lostvol::LocateRecordData(locator, record) || locator.dataClass != lostvol::kDataClassFile || locator.resident)
        return;
    const auto allocated = lostvol::GetDataAllocatedSize(record);
    if (!allocated) return;

    uint32_t spc = 0;
    uint64_t start = 0;
    if (!locator.attributeList) {
        const lostvol::RunTotals runs = lostvol::SumRunClusters(record, locator.position);
        if (runs.clusters == 0) return;
        for (uint32_t p = 1; p <= ntfsboot::kMaxSectorsPerCluster; p *= 2) {
            if (runs.clusters * 512 * p == *allocated) {
                spc = p;
                break;
            }
        }
        if (spc == 0) return;
        const uint64_t offset = runs.firstCluster * spc;
        if (s < offset || !InferableStart(s - offset)) return;
        start = s - offset;
    } else {
        const auto geometry = lostvol::ResolveMftWithAttributeList(record, thread, locator, s, *allocated);
        if (!geometry) return;
        spc = geometry->sectorsPerCluster;
        start = geometry->start;
    }
    if (!InferableStart(start) || start >= thread.m_llSectors) return;
    const std::optional<uint64_t> placed = MftVolumeStart(thread, s, start, spc, recordSectors);
    if (!placed) return;
    const uint64_t mftOffset = s - start;  // where the volume keeps its $MFT, wherever it starts
    start = *placed;
    if (IsKnownLostVolume(thread, FS_CODE_NTFS, start) != 0) return;

    VolumeDetail detail;
    detail.ntfsSectorsPerCluster = static_cast<uint16_t>(spc);
    detail.fsCode = FS_CODE_NTFS;
    detail.mftSector = mftOffset;
    detail.mftMirrSector = 0;
    detail.startSector = start;
    detail.sectorCount = DeepNtfsSectors(thread, start, spc, start + mftOffset, recordSectors);
    detail.endSector = start + detail.sectorCount;
    detail.diskByte = thread.DiskByte();
    detail.sizeText = FormatSectorSize(detail.sectorCount);
    detail.fsName = "NTFS";
    DriveNode* node = AppendLostVolumeNode(thread, thread.DeepKind(), std::move(detail));
    if (node != nullptr) thread.VolumeAccepted(*node);
}

// A boot sector (with its signature) tested as the quick search tests one.
void TestBootSector(CThreadForSearchVolume& thread, const uint8_t* b, uint64_t s) {
    const uint8_t kind = thread.QuickKind();
    int accepted = 0;
    const BootFs fs = ClassifyBootSector({b, 512}).fs;
    if (fs == BootFs::Ntfs) {
        accepted = CheckNtfsCandidate(b, thread, s, kind);
    } else if (fs == BootFs::Exfat) {
        accepted = CheckExfatCandidate(thread, b, s, kind);
    } else {
        accepted = CheckFatCandidate(thread, b, s, kind);
    }
    if (accepted == 0) return;
    if (DriveNode* node = thread.ListTail()) thread.VolumeAccepted(*node);
}

// Groups the directory clusters under each trial cluster size by the sector
// where cluster 2 would begin; every group of four or more with a cluster
// size estimate goes to the FAT rebuild. Groups are taken in the order of
// their first entry in the table, each entry in table order.
void GroupAndRebuild(CThreadForSearchVolume& thread, std::vector<LostDirCluster>& table) {
    const uint64_t n = thread.m_llSectors;
    std::vector<uint64_t> keys(table.size());
    std::vector<uint32_t> order;
    order.reserve(table.size());
    std::vector<LostDirCluster> group;
    for (uint32_t t : kTrialSizes) {
        order.clear();
        for (uint32_t i = 0; i < table.size(); ++i) {
            LostDirCluster& e = table[i];
            e.grouped = 1;
            e.key = 0;
            // An entry whose cluster 2 would lie before sector 0 or past the
            // end of the source groups with nobody.
            if (e.firstCluster < 2) continue;
            const uint64_t back = uint64_t{e.firstCluster - 2} * t;
            if (back > e.sector || e.sector - back > n) continue;
            keys[i] = e.sector - back;
            e.key = static_cast<uint32_t>(keys[i]);
            order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        // [begin, end) ranges of equal keys, ordered by their first (lowest) table index.
        std::vector<std::pair<size_t, size_t>> ranges;
        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
            if (j - i >= kMinGroupEntries) ranges.emplace_back(i, j);
            i = j;
        }
        std::sort(ranges.begin(), ranges.end(),
                  [&order](const auto& a, const auto& b) { return order[a.first] < order[b.first]; });
        for (const auto& [begin, end] : ranges) {
            group.clear();
            for (size_t i = begin; i < end; ++i) {
                table[order[i]].grouped = 0;
                group.push_back(table[order[i]]);
            }
            const uint32_t spc = EstimateClusterSize(group);
            if (spc != 0) RebuildFatVolumes(thread, group, spc, thread.DeepKind());
        }
    }
}

}  // namespace

uint32_t EstimateClusterSize(std::span<const LostDirCluster> group) {
    // Pairs are compared in full: O(n^2) over at most 5000 entries.
    const size_t count = std::min(group.size(), kMaxEstimateEntries);
    std::array<uint64_t, 8> votes{};  // ratios 1, 2, 4, ..., 128
    for (size_t j = 0; j < count; ++j) {
        const LostDirCluster& a = group[j];
        for (size_t k = j + 1; k < count; ++k) {
            const LostDirCluster& b = group[k];
            if (a.firstCluster >= b.firstCluster || a.sector >= b.sector) continue;
            const uint64_t r = (b.sector - a.sector) / (b.firstCluster - a.firstCluster);
            if (!IsClusterSize(r)) continue;
            ++votes[static_cast<size_t>(std::countr_zero(r))];
        }
    }
    uint32_t best = 0;
    uint64_t bestVotes = 0;
    for (size_t i = 0; i < votes.size(); ++i) {
        if (votes[i] > bestVotes) {  // strictly more: a tie keeps the smaller ratio
            bestVotes = votes[i];
            best = uint32_t{1} << i;
        }
    }
    return best;
}

void CThreadForSearchVolume::DeepVolumeSearch() {
    BeginSearch();
    m_nVerifyCounter = 0;
    const uint64_t n = m_llSectors;
    const uint64_t chunks = (n + kChunkSectors - 1) / kChunkSectors;
    const uint32_t range = static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX));
    m_progress.SetRange(range);

    std::vector<LostDirCluster> table;
    uint64_t leftOut = 0;
    {
        // A source smaller than one chunk gets a buffer of its own size.
        const uint64_t step = std::clamp<uint64_t>(n, 1, kChunkSectors);
        std::vector<uint8_t> chunk(static_cast<size_t>(step + kLookAheadSectors) * 512);
        const std::string reading = LoadString(IDS_READING_SECTOR);
        const std::string of = " " + LoadString(IDS_OF) + " " + std::to_string(n);
        // Every chunk, the last one too: sectors past the end are not read.
        for (uint64_t c = 0; c < n; c += step) {
            m_progress.Status(reading + std::to_string(c) + of);
            m_progress.Step();
            if (Aborted()) break;
            const uint64_t count = std::min<uint64_t>(step, n - c);
            // A chunk of zeros holds nothing the tests below take.
            if (NextDataSector(c, c + count) == c + count) continue;
            // A sector that was not read is no evidence of anything.
            const SpanRead read = ReadSpan(c, step + kLookAheadSectors, chunk.data());
            for (uint64_t i = 0; i < count; ++i) {
                if (!read.UnitRead(i)) continue;
                const uint8_t* b = chunk.data() + i * 512;
                const uint64_t s = c + i;
                const std::span<const uint8_t> sector(b, 512);
                if (fatdir::IsDirectoryStart(sector)) {
                    if (table.size() < kMaxDirClusters) {
                        const uint32_t first = fatdir::FirstCluster(sector);
                        table.push_back({s, first, 1, 0});
                    } else {
                        ++leftOut;
                    }
                }
                // An MFT record read whole, and a record 8 sectors on.
                if (BeginsFile(b) && read.UnitRead(i + 1) && read.UnitRead(i + 8) && BeginsFile(b + 8 * 512)) {
                    if (const uint8_t usa = sector[ntfs::kRecUsaOffset];
                        usa == ntfs::kUsaOffsetOld || usa == ntfs::kUsaOffsetNew)
                        TryMftRecord(*this, b, s);
                } else if (b[510] == 0x55 && b[511] == 0xAA) {
                    TestBootSector(*this, b, s);
                }
            }
        }
    }
    m_progress.SetPos(range);
    m_progress.ShowProgress(false);
    m_progress.HideStop();
    m_progress.Busy(true);
    if (leftOut != 0) Log(LoadString(IDS_DIR_CLUSTERS_NOT_COLLECTED) + std::to_string(leftOut));
    if (!table.empty()) GroupAndRebuild(*this, table);
    LogSearchEnd();
    m_progress.Busy(false);
}

}  // namespace morvane
