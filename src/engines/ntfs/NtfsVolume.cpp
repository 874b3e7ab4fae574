// Context creation and the engine's reads of records and boot sectors. Every
// read goes through the context (EngineContext::ReadSectors, ReadSpan) and is
// checked: a record that cannot be read whole is none.
#include "engines/ntfs/NtfsVolume.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "device/DriveRecords.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "formats/BootSector.h"
#include "formats/ClusterSize.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using bytes::U8;

// Reads the record at `sector` whose size only its own header tells (the
// $MFT's record, before the records' size is known): kMaxRecordSize bytes,
// true when the sectors of the size it gives itself were read. The sectors
// after it hold the next records: one of them that cannot be read is zeros.
bool ReadRecordOfUnknownSize(NtfsEngineContext& ctx, uint64_t sector, uint8_t (&rec)[kMaxRecordSize]) {
    const SpanRead read = ctx.ReadSpan(sector, kMaxRecordSize / 512, rec);
    const size_t sectors = RecordBytesOf(rec) / 512;
    for (size_t k = 0; k < sectors; ++k)
        if (!read.UnitRead(k)) return false;
    return true;
}

}  // namespace

bool IsNtfsBootSector(std::span<const uint8_t, kSectorBytes> sector) {
    const BootSectorInfo boot = ClassifyBootSector(sector);
    return boot.signature && boot.fs == BootFs::Ntfs;
}

uint64_t NtfsBootClusterSector(const NtfsEngineContext& ctx, uint64_t cluster) {
    const uint64_t spc = ctx.SectorsPerCluster;
    return spc != 0 && cluster <= UINT64_MAX / spc ? ctx.ClusterSector(cluster) : 0;
}

bool IsUsableClusterSize(uint32_t spc) { return IsClusterSize(spc, ntfsboot::kMaxSectorsPerCluster); }

void NtfsInitContext(NtfsEngineContext& ctx) {
    const DriveFacts& drive = ctx.Drive;
    if (!drive.chosen || IsDiskLikeKind(drive.kind)) return;
    const std::optional<VolumeFacts>& v = drive.volume;
    if (!v) return;
    // The volume is read from its first sector on.
    ctx.VolumeSectors = v->sectorCount;
    ctx.EndDiskSector = v->endSector;
    ctx.VolumeEnd = v->endInVolume;
    ctx.FsCode = v->fsCode;
    ctx.RootRecord = 5;
    ctx.LostRootMade = 0;
}

int NtfsRestoreContext(NtfsEngineContext& ctx, std::span<uint8_t> header, SavedScanIn& in) {
    namespace sh = scaninfo_header;
    if (header.size() < kScanInfoHeaderSize) return 0;
    const std::span<const uint8_t> h = header;
    ctx.SectorsPerCluster = Le16(h, sh::kSectorsPerCluster16);
    ctx.EndDiskSector = Le64(h, sh::kRangeEnd);
    ctx.VolumeSectors = Le64(h, sh::kTotalSectors);
    ctx.MftSector = Le64(h, sh::kMftSector);
    ctx.MftMirrSector = Le64(h, sh::kMftMirrSector);
    ctx.MftRunCount = Le32(h, sh::kMftRunCount);
    ctx.MftRunBytes = Le32(h, sh::kMftRunBytes);
    ctx.FirstIndexedRecord = Le32(h, sh::kFirstIndexedRecord);
    ctx.RecordIndexCount = Le32(h, sh::kRecordIndexCount);
    ctx.FsCode = FS_CODE_NTFS;
    ctx.RootRecord = 5;
    ctx.EntryCount = ctx.FolderCount = ctx.FileCount = 0;
    ctx.TotalBytes = 0;

    // Read from the disk where it is now; without one, tell the user.
    SavedSource source = in.LocateSource(header, EngineKind::Ntfs);
    int result = 0;
    if (source.search != SavedSourceSearch::NotFound) {
        ctx.SetVolume(std::move(source.volume));
        ctx.FirstSourceSector = source.firstSector;
        // Records are read at the size the $MFT record's own header gives.
        uint8_t rec[kMaxRecordSize];
        if (ctx.MftSector != 0 && ReadRecordOfUnknownSize(ctx, ctx.MftSector, rec) && NtfsIsFileRecord(rec))
            ctx.RecordBytes = static_cast<uint32_t>(RecordBytesOf(rec));
        result = 1;
    } else if (IQuestionSink* q = ctx.Sink->Questions()) {
        q->Ask(LoadString(IDS_SOURCE_DRIVE_NOT_FOUND), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    ctx.Sink->ContextReady();
    return result;
}

void NtfsFreeContext(NtfsEngineContext& ctx) {
    ctx.MftRuns.clear();
    ctx.MftRuns.shrink_to_fit();
    ctx.MftRunCount = 0;
    ctx.MftRunBytes = 0;
    ctx.RecordIndex.clear();
    ctx.RecordIndex.shrink_to_fit();
    ctx.RecordIndexCount = 0;
    ctx.RecordIndexByNumber.clear();
    ctx.FolderList.clear();
    ctx.FolderIndex.clear();
    ctx.PendingFolders.clear();
    ctx.AdvanceFolders.clear();
    ctx.AdvanceFolderIndex.clear();
    ctx.ClusterKinds.clear();
    ctx.PendingFiles.clear();
    ctx.VisitedMap.clear();
    ctx.VisitedMap.shrink_to_fit();
    ctx.FreeExtents.clear();
    ctx.LogFileExtents.clear();
    ctx.LogFileRunlists.clear();
    ctx.DeletedFiles.clear();
    ctx.DeletedFolders.clear();
    ctx.DeletedFolderIndex.clear();
}

namespace {

// The runs of an $MFT run table as sectors of the $MFT data, in order:
// take(sectors, placed, at) for each (placed false for a sparse run or one
// before the volume, `at` its first sector on the volume) until it returns
// true.
template <class Take>
void ForEachMftRun(const NtfsEngineContext& ctx, std::span<const NtfsRunEntry> rows, Take&& take) {
    const uint64_t spc = ctx.SectorsPerCluster;
    int64_t lcn = 0;
    for (const NtfsRunEntry& row : rows) {
        if (row.Kind == RUN_KIND_START) lcn = 0;
        lcn += SignExtendRunOffset(row.Offset, row.Width);
        const bool placed = row.Width != 0 && lcn >= 0;
        if (take(uint64_t(row.Length) * spc, placed, placed ? ctx.ClusterSector(uint64_t(lcn)) : 0)) return;
    }
}

// The first sector of a record at `first` (0: nowhere), and in `second` that
// of its second half when it does not follow: a record spans two clusters
// only where clusters are smaller than it (1 KiB records in 512-byte
// clusters), and its halves may lie apart.
template <class SectorOf>
uint64_t RecordPlace(uint64_t& second, uint64_t target, uint32_t recordSectors, SectorOf&& sectorOf) {
    second = 0;
    const uint64_t first = sectorOf(target);
    if (first == 0) return 0;
    const uint32_t half = recordSectors / 2;
    const uint64_t next = sectorOf(target + half);
    if (next != first + half) second = next;
    return first;
}

}  // namespace

uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record,
                            std::span<const NtfsRunEntry> rows) {
    second = 0;
    if (ctx.VolumeSectors < record) return 0;
    // Where the sector `s` of the $MFT data lies on the volume (0: nowhere).
    auto locate = [&](uint64_t s) -> uint64_t {
        uint64_t covered = 0, found = 0;
        ForEachMftRun(ctx, rows, [&](uint64_t sectors, bool placed, uint64_t at) {
            if (s < covered + sectors) {
                found = placed ? at + (s - covered) : 0;
                return true;
            }
            covered += sectors;
            return false;
        });
        return found;
    };
    return RecordPlace(second, uint64_t(record) * ctx.RecordSectors(), ctx.RecordSectors(), locate);
}

NtfsRecordPlaces::NtfsRecordPlaces(const NtfsEngineContext& ctx)
    : m_volumeSectors(ctx.VolumeSectors), m_recordSectors(ctx.RecordSectors()) {
    uint64_t covered = 0;
    ForEachMftRun(ctx, ctx.MftRuns, [&](uint64_t sectors, bool placed, uint64_t at) {
        // A damaged table that counts past 2^64 sectors places nothing further.
        if (covered + sectors < covered) return true;
        covered += sectors;
        if (sectors != 0) m_extents.push_back({covered, sectors, at, placed});
        return false;
    });
}

uint64_t NtfsRecordPlaces::SectorOf(uint64_t s) const {
    // The first extent that ends past s.
    const auto it = std::upper_bound(m_extents.begin(), m_extents.end(), s,
                                     [](uint64_t v, const Extent& e) { return v < e.end; });
    if (it == m_extents.end() || !it->placed) return 0;
    return it->at + (s - (it->end - it->sectors));
}

uint64_t NtfsRecordPlaces::Locate(uint64_t& second, uint32_t record) const {
    second = 0;
    if (m_volumeSectors < record) return 0;
    return RecordPlace(second, uint64_t(record) * m_recordSectors, m_recordSectors,
                       [this](uint64_t s) { return SectorOf(s); });
}

uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record) {
    return NtfsRecordToSector(second, ctx, record, ctx.MftRuns);
}

uint32_t NtfsRecordClusterSectors(const NtfsEngineContext& ctx, uint64_t sector) {
    for (const NtfsFormerMft& f : ctx.FormerMfts)
        if (sector >= f.FirstSector && sector < f.EndSector) return f.SectorsPerCluster;
    return ctx.SectorsPerCluster;
}

bool NtfsRecordInPresentMft(const NtfsEngineContext& ctx, uint64_t sector) {
    if (ctx.PresentMft.empty()) return true;
    for (const NtfsFormerMft& p : ctx.PresentMft)
        if (sector >= p.FirstSector && sector < p.EndSector) return true;
    return false;
}

bool NtfsRecordOfFormerVolume(const NtfsEngineContext& ctx, uint64_t sector) {
    return !NtfsRecordInPresentMft(ctx, sector) || NtfsRecordClusterSectors(ctx, sector) != ctx.SectorsPerCluster;
}

uint32_t NtfsMftDataRecords(NtfsEngineContext& ctx) {
    uint8_t rec[kMaxRecordSize];
    if (ctx.RecordBytes == 0 || !NtfsReadMftRecord(ctx, 0, rec) || !NtfsFixupRecord(rec)) return 0;
    const std::span<const uint8_t> r = RecordSpan(rec);
    for (const AttributeRef& a : Attributes(r)) {
        if (a.type != kAttrData || U8(r, a.offset + kAttrNameLength) != 0 || U8(r, a.offset + kAttrNonResident) == 0 ||
            !bytes::Fits(r, a.offset, kAttrDataSize + 8) || Le64(r, a.offset + kAttrStartVcn) != 0)
            continue;
        return static_cast<uint32_t>(
            std::min<uint64_t>(Le64(r, a.offset + kAttrDataSize) / ctx.RecordBytes, UINT32_MAX));
    }
    return 0;
}

bool NtfsReadRecordAt(NtfsEngineContext& ctx, uint64_t sector, uint64_t second, std::span<uint8_t> buffer) {
    // Whole sectors of the record that the buffer holds.
    const uint32_t sectors = static_cast<uint32_t>(std::min<size_t>(ctx.RecordBytes, buffer.size()) / 512);
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(size_t{sectors} * 512), buffer.end(), 0);
    const uint32_t half = ctx.RecordSectors() / 2;
    // Each half read as one unit: only the sectors that fail are counted.
    const auto whole = [&ctx](uint64_t at, uint32_t count, uint8_t* into) {
        return ctx.ReadSpan(at, count, into, count).Whole();
    };
    const bool read = second == 0 || sectors <= half
                          ? whole(sector, sectors, buffer.data())
                          : whole(sector, half, buffer.data()) &&
                                whole(second, sectors - half, buffer.data() + size_t{half} * 512);
    // Part of a record is no record.
    if (!read) std::fill(buffer.begin(), buffer.end(), 0);
    return read;
}

bool NtfsReadMftRecordFromRows(NtfsEngineContext& ctx, uint32_t record, std::span<uint8_t> buffer,
                               std::span<const NtfsRunEntry> rows) {
    uint64_t second = 0;
    uint64_t first = NtfsRecordToSector(second, ctx, record, rows);
    if (first == 0) {
        std::fill(buffer.begin(), buffer.end(), 0);
        return false;
    }
    return NtfsReadRecordAt(ctx, first, second, buffer);
}

bool NtfsRecordRuns::Read(uint32_t record, std::span<uint8_t> out, uint64_t end) {
    if (record - m_first >= m_count) Fill(record, end);
    if (record - m_first < m_count) {
        if (!m_read.UnitRead(record - m_first)) {
            std::fill(out.begin(), out.end(), 0);
            return false;
        }
        const size_t bytes = std::min<size_t>(m_ctx.RecordBytes, out.size());
        std::memcpy(out.data(), m_buf.data() + size_t{record - m_first} * m_ctx.RecordBytes, bytes);
        std::fill(out.begin() + static_cast<ptrdiff_t>(bytes), out.end(), 0);
        return true;
    }
    return NtfsReadMftRecord(m_ctx, record, out);
}

std::span<const uint8_t> NtfsRecordRuns::Held(uint32_t record) const {
    if (record - m_first >= m_count || !m_read.UnitRead(record - m_first)) return {};
    return std::span<const uint8_t>(m_buf).subspan(size_t{record - m_first} * m_ctx.RecordBytes, m_ctx.RecordBytes);
}

void NtfsRecordRuns::Fill(uint32_t record, uint64_t end) {
    m_first = record;
    m_count = 0;
    if (m_ctx.MftRuns.empty()) return;
    uint64_t second = 0;
    const uint64_t sector = NtfsRecordToSector(second, m_ctx, record);
    if (sector == 0 || second != 0) return;
    const uint64_t spc = std::max<uint64_t>(1, m_ctx.SectorsPerCluster);
    const uint64_t rs = m_ctx.RecordSectors();
    const uint64_t last = std::min<uint64_t>({end, m_ctx.VolumeSectors + 1, uint64_t{record} + kRunRecords});
    uint32_t n = 1;
    for (uint64_t r = uint64_t{record} + 1; r < last; ++r, ++n) {
        // With a cluster of two records or more, a record never straddles
        // two clusters: only those that start one are checked.
        if (spc > rs && spc % rs == 0 && (rs * r) % spc != 0) continue;
        const uint64_t at = NtfsRecordToSector(second, m_ctx, static_cast<uint32_t>(r));
        if (at != sector + rs * (r - record) || second != 0) break;
    }
    if (n < 2) return;
    m_buf.resize(size_t{n} * m_ctx.RecordBytes);
    m_read = m_ctx.ReadSpan(sector, uint64_t{n} * rs, m_buf.data(), static_cast<uint32_t>(rs));
    m_count = n;
}

int NtfsLookupIndexedRecord(const NtfsEngineContext& ctx, uint32_t record, uint64_t& sector) {
    if (!ctx.RecordIndexByNumber.empty()) {
        auto it = ctx.RecordIndexByNumber.find(record);
        if (it == ctx.RecordIndexByNumber.end() || it->second >= ctx.RecordIndex.size()) return 0;
        sector = ctx.RecordIndex[it->second].RecordSector;
        return 1;
    }
    for (const NtfsRecordIndexEntry& row : ctx.RecordIndex) {
        if (row.RecordNumber == record) {
            sector = row.RecordSector;
            return 1;
        }
    }
    return 0;
}

bool NtfsReadMftRecord(NtfsEngineContext& ctx, uint32_t record, std::span<uint8_t> buffer) {
    if (ctx.MftRuns.empty() && !ctx.RecordIndex.empty()) {
        uint64_t sector = 0;
        uint32_t first = ctx.RecordIndex[0].RecordNumber;
        size_t row = size_t(record) - first;
        if (record >= first && row < ctx.RecordIndex.size() && ctx.RecordIndex[row].RecordNumber == record)
            sector = ctx.RecordIndex[row].RecordSector;
        else if (!NtfsLookupIndexedRecord(ctx, record, sector)) sector = 0;
        if (sector == 0) {
            std::fill(buffer.begin(), buffer.end(), 0);
            return false;
        }
        return NtfsReadRecordAt(ctx, sector, 0, buffer);
    }
    return NtfsReadMftRecordFromRows(ctx, record, buffer, ctx.MftRuns);
}

namespace {

// True when the record at `sector` is the $MFT's own: a FILE record whose
// unnamed, non-resident $DATA starts at `mftCluster`.
bool MftRecordAt(NtfsEngineContext& ctx, uint64_t sector, uint64_t mftCluster) {
    uint8_t rec[kMaxRecordSize];
    if (!ReadRecordOfUnknownSize(ctx, sector, rec)) return false;
    NtfsAttrLocation loc;
    if (!NtfsIsFileRecord(rec) || !NtfsFindDataAttribute(loc, rec) || loc.Kind != LOCATION_FILE || loc.Resident)
        return false;
    RunListReader runs(RecordSpan(rec), loc.Offset);
    const auto first = runs.Next();
    return first && first->offsetWidth != 0 && first->Delta() >= 0 && uint64_t(first->Delta()) == mftCluster;
}

// The cluster size (512-byte sectors) that puts the $MFT record where its
// own run list says it lies: the boot sector's when it does, else the one
// size NTFS has that does; the boot sector's when none does. A byte 13 that
// looks valid but was damaged would read every cluster from the wrong place.
uint32_t ClusterSizeOfMftRecord(NtfsEngineContext& ctx, const ntfsboot::Boot& boot) {
    const uint32_t stated = boot.Sectors512PerCluster();
    const uint64_t mft = boot.mftCluster;
    auto fits = [&](uint64_t spc) {
        return mft != 0 && mft <= (ctx.VolumeSectors - 1) / spc && MftRecordAt(ctx, mft * spc, mft);
    };
    if (stated == 0 || ctx.VolumeSectors == 0 || fits(stated)) return stated;
    std::optional<uint32_t> found;
    for (uint32_t spc = 1; spc <= ntfsboot::kMaxSectorsPerCluster; spc *= 2) {
        if (spc == stated || !fits(spc)) continue;
        if (found) return stated;  // two sizes fit: nothing to believe over the boot sector
        found = spc;
    }
    return found.value_or(stated);
}

}  // namespace

int NtfsCheckBootSector(NtfsEngineContext& ctx) {
    uint8_t sector[kSectorBytes];
    // A boot sector gives the geometry it codes (byte 13 in either form); a
    // sector that is none leaves the geometry as it was, which is then taken
    // when it is usable.
    auto tryAt = [&](uint64_t at) {
        if (ctx.ReadSectors(at, 1, sector) && IsNtfsBootSector(sector)) {
            const ntfsboot::Boot boot = ntfsboot::ReadBoot(sector);
            if (IsRecordSize(boot.RecordBytes())) ctx.RecordBytes = static_cast<uint32_t>(boot.RecordBytes());
            ctx.SectorsPerCluster = ClusterSizeOfMftRecord(ctx, boot);
            ctx.MftSector = NtfsBootClusterSector(ctx, boot.mftCluster);
            ctx.MftMirrSector = NtfsBootClusterSector(ctx, boot.mftMirrCluster);
        }
        return IsUsableClusterSize(ctx.SectorsPerCluster);
    };
    if (tryAt(0)) return 1;
    if (ctx.EndDiskSector != 0 && tryAt(ctx.VolumeEnd)) return 1;
    if (ctx.EndDiskSector != 0 && tryAt(ctx.VolumeEnd - 1)) return 1;
    return 0;
}

int NtfsLoadMftRunlist(NtfsEngineContext& ctx) {
    ctx.MftRunCount = 0;
    std::vector<NtfsRunEntry> rows;
    uint64_t mftSectors = 0;
    uint8_t rec[kMaxRecordSize];

    // One attempt from the record at `sector`; false on a hard failure. The
    // $MFT record's own header gives the size of every record.
    auto attempt = [&](uint64_t sector, bool strict) -> bool {
        rows.clear();
        mftSectors = 0;
        if (!ReadRecordOfUnknownSize(ctx, sector, rec)) return true;
        if (NtfsIsFileRecord(rec)) ctx.RecordBytes = static_cast<uint32_t>(RecordBytesOf(rec));
        std::memset(rec + ctx.RecordBytes, 0, kMaxRecordSize - ctx.RecordBytes);
        NtfsAttrLocation loc;
        if (!NtfsIsFileRecord(rec) || !NtfsFindDataAttribute(loc, rec)) return true;
        bool own = loc.Kind == LOCATION_FILE && !loc.Resident;
        if (loc.AttrListSeen) {
            std::vector<uint32_t> list = NtfsReadAttributeList(rec, ctx);
            if (own) mftSectors = NtfsDecodeRunlist(ctx, {rec, ctx.RecordBytes}, loc.Offset, rows, 0);
            if (!rows.empty()) {
                uint8_t ext[kMaxRecordSize];
                for (size_t i = 1; i < list.size(); ++i) {
                    if (!NtfsReadMftRecordFromRows(ctx, list[i], ext, rows) || !NtfsIsFileRecord(ext)) {
                        if (strict) return false;
                        break;
                    }
                    NtfsAttrLocation extLoc;
                    if (!NtfsFindDataAttribute(extLoc, ext) || extLoc.Resident || extLoc.Kind != LOCATION_FILE) break;
                    mftSectors += NtfsDecodeRunlist(ctx, {ext, ctx.RecordBytes}, extLoc.Offset, rows, 1);
                }
            }
        } else if (own) {
            mftSectors = NtfsDecodeRunlist(ctx, {rec, ctx.RecordBytes}, loc.Offset, rows, 0);
        }
        return true;
    };

    bool ok = attempt(ctx.MftSector, false);
    if (rows.empty() && ctx.MftMirrSector != 0) ok = attempt(ctx.MftMirrSector, true);
    if (ok && !rows.empty()) {
        const NtfsRunEntry& first = rows.front();
        ok = ctx.ClusterSector(first.Offset) == ctx.MftSector && ctx.MftSector < (uint64_t(1) << 32);
    } else {
        ok = false;
    }
    // A run table larger than the volume is not a $MFT.
    if (ok && ctx.VolumeSectors != 0 && mftSectors > ctx.VolumeSectors) ok = false;
    if (!ok || mftSectors > 0xFFFFFFFFull) {
        ctx.MftRuns.clear();
        ctx.MftRunCount = 0;
        ctx.MftRunBytes = 0;
        return 0;
    }
    ctx.MftRuns = std::move(rows);
    ctx.MftRunCount = static_cast<uint32_t>(ctx.MftRuns.size());
    ctx.MftRunBytes = ctx.MftRunCount * sizeof(NtfsRunEntry);
    ctx.MftSectors = static_cast<uint32_t>(mftSectors);
    ctx.VisitedMap.assign(ctx.MftRecords(), 0);
    if (ctx.VisitedMap.size() >= 2) ctx.VisitedMap[0] = ctx.VisitedMap[1] = 1;
    return 1;
}

}  // namespace morvane::ntfs
