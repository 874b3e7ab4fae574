// The NTFS engine's part of a saved scan: the header fields the restore
// reads back, and after the header the $MFT run table (or the FILE-record
// index of an Advance scan) and the runlists rebuilt from $LogFile, so that
// a loaded scan reads found files exactly as the scan that was saved.
#include "engines/ntfs/NtfsSavedScan.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/DriveRecords.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsLayout.h"
#include "engines/ntfs/NtfsOnDisk.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsFileName.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

using namespace ntfs;
namespace sh = scaninfo_header;

namespace {

constexpr size_t kRunlistNodeBytes = sizeof(NtfsLogFileRunlistRecord);

// Header byte kNtfsRawNumbering: what the raw finds' starts count. The
// starts themselves are stored as the scan numbered them, so that a file
// means the same to a program that does not know the byte. Scans number
// them by the volume's clusters (the sector scan: one sector per cluster);
// files written before that may hold the sector scan's finds by the disk's
// sectors, which the load turns into the volume's.
enum RawNumbering : uint8_t {
    kRawNumberingNotRecorded = 0,  // written before the byte was
    kRawFindsVolumeClusters = 1,
    kRawFindsDiskSectors = 2,  // the sector scan, written before its finds kept the volume's sectors
};

// Whether a file's raw finds count the disk's sectors. A file without the
// byte was written when only the sector scan left one sector per cluster with
// neither a run table nor a record index (the Quick and Deleted scans keep
// the run table, the Advance scan the index, the free-cluster scan the
// volume's cluster size). A free-cluster scan of a volume of 512-byte
// clusters left the same: such an old file is read as the sector scan's.
bool RawFindsOnDisk(std::span<const uint8_t> h) {
    switch (bytes::U8(h, sh::kNtfsRawNumbering)) {
    case kRawFindsVolumeClusters: return false;
    case kRawFindsDiskSectors: return true;
    default:
        return bytes::Le16(h, sh::kSectorsPerCluster16) == 1 && bytes::U8(h, sh::kRunTableHeld) != 1 &&
               bytes::Le32(h, sh::kRecordIndexCount) == 0;
    }
}

template <class Row>
bool WriteRows(SavedScanOut& out, const std::vector<Row>& rows) {
    if (rows.empty()) return true;
    return out.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * sizeof(Row)));
}

// A runlist node as stored: its fields, the pointers written as 0.
std::vector<uint8_t> NodeBytes(const NtfsLogFileRunlist& n) {
    std::vector<uint8_t> b(kRunlistNodeBytes, 0);
    const std::span<uint8_t> s(b);
    bytes::PutLe32(s, offsetof(NtfsLogFileRunlistRecord, RecordNumber), n.RecordNumber);
    bytes::PutLe32(s, offsetof(NtfsLogFileRunlistRecord, RecordCluster), n.RecordCluster);
    bytes::PutLe32(s, offsetof(NtfsLogFileRunlistRecord, RecordVcn), n.RecordVcn);
    bytes::PutLe32(s, offsetof(NtfsLogFileRunlistRecord, RunCount), n.RunCount);
    bytes::PutLe32(s, offsetof(NtfsLogFileRunlistRecord, RunBytes), static_cast<uint32_t>(n.RunData.size()));
    bytes::PutLe16(s, offsetof(NtfsLogFileRunlistRecord, BlockInCluster), n.BlockInCluster);
    bytes::PutLe16(s, offsetof(NtfsLogFileRunlistRecord, DataAttrOffset), n.DataAttrOffset);
    bytes::PutLe16(s, offsetof(NtfsLogFileRunlistRecord, MappingPairsOffset), n.MappingPairsOffset);
    s[offsetof(NtfsLogFileRunlistRecord, DataStatus)] = n.DataStatus;
    bytes::PutLe64(s, offsetof(NtfsLogFileRunlistRecord, Size), n.Size);
    return b;
}

NtfsLogFileRunlist NodeFrom(std::span<const uint8_t> s) {
    NtfsLogFileRunlist n;
    n.RecordNumber = bytes::Le32(s, offsetof(NtfsLogFileRunlistRecord, RecordNumber));
    n.RecordCluster = bytes::Le32(s, offsetof(NtfsLogFileRunlistRecord, RecordCluster));
    n.RecordVcn = bytes::Le32(s, offsetof(NtfsLogFileRunlistRecord, RecordVcn));
    n.RunCount = bytes::Le32(s, offsetof(NtfsLogFileRunlistRecord, RunCount));
    n.RunBytes = bytes::Le32(s, offsetof(NtfsLogFileRunlistRecord, RunBytes));
    n.BlockInCluster = bytes::Le16(s, offsetof(NtfsLogFileRunlistRecord, BlockInCluster));
    n.DataAttrOffset = bytes::Le16(s, offsetof(NtfsLogFileRunlistRecord, DataAttrOffset));
    n.MappingPairsOffset = bytes::Le16(s, offsetof(NtfsLogFileRunlistRecord, MappingPairsOffset));
    n.DataStatus = bytes::U8(s, offsetof(NtfsLogFileRunlistRecord, DataStatus));
    n.Size = bytes::Le64(s, offsetof(NtfsLogFileRunlistRecord, Size));
    n.FoundItem = kNoFound;  // the readers find the item's runlist by its record number
    return n;
}

// Reads count rows of a packed row type; false when the file is short.
template <class Row>
bool ReadRows(SavedScanIn& in, uint64_t count, std::vector<Row>& rows) {
    if (count > in.Remaining() / sizeof(Row)) return false;
    std::vector<uint8_t> raw(static_cast<size_t>(count * sizeof(Row)));
    if (!raw.empty() && !in.Read(raw)) return false;
    rows.resize(static_cast<size_t>(count));
    if (!raw.empty()) std::memcpy(rows.data(), raw.data(), raw.size());
    return true;
}

void DropSection(NtfsEngineContext& ctx) {
    ctx.MftRuns.clear();
    ctx.MftRunCount = 0;
    ctx.MftRunBytes = 0;
    ctx.RecordIndex.clear();
    ctx.RecordIndexByNumber.clear();
    ctx.RecordIndexCount = 0;
    ctx.LogFileRunlists.clear();
    ctx.FormerMfts.clear();
}

}  // namespace

bool NtfsWriteScanInfo(NtfsEngineContext& ctx, std::span<uint8_t> h, SavedScanOut& out) {
    if (h.size() < kScanInfoHeaderSize) return false;
    if (!PutSavedSource(h, ctx)) return false;
    // A scan holds the index (Advance) or the run table, never both; the
    // index wins as it is what the data readers use when it is there.
    const bool index = !ctx.RecordIndex.empty();
    const bool runs = !index && !ctx.MftRuns.empty();
    if (ctx.RecordIndex.size() > std::numeric_limits<uint32_t>::max() / sizeof(NtfsRecordIndexEntry) ||
        ctx.MftRuns.size() > std::numeric_limits<uint32_t>::max() / sizeof(NtfsRunEntry) ||
        ctx.LogFileRunlists.size() > std::numeric_limits<uint32_t>::max())
        return false;
    h[sh::kFatSectorsPerCluster] = 0;  // never set for NTFS: the loader's engine choice
    h[sh::kFsCode] = FS_CODE_NTFS;
    h[sh::kNtfsRawNumbering] = kRawFindsVolumeClusters;
    bytes::PutLe64(h, sh::kMftSector, ctx.MftSector);
    bytes::PutLe64(h, sh::kMftMirrSector, ctx.MftMirrSector);
    bytes::PutLe32(h, sh::kMftRunCount, runs ? static_cast<uint32_t>(ctx.MftRuns.size()) : 0);
    bytes::PutLe32(h, sh::kMftRunBytes, runs ? static_cast<uint32_t>(ctx.MftRuns.size() * sizeof(NtfsRunEntry)) : 0);
    bytes::PutLe32(h, sh::kRecordIndexCount, index ? static_cast<uint32_t>(ctx.RecordIndex.size()) : 0);
    bytes::PutLe32(h, sh::kFirstIndexedRecord, ctx.FirstIndexedRecord);
    bytes::PutLe16(h, sh::kSectorsPerCluster16, static_cast<uint16_t>(ctx.SectorsPerCluster));
    h[sh::kRunTableHeld] = runs ? 1 : 0;
    bytes::PutLe64(h, sh::kRangeStart, ctx.StartOnDisk());
    bytes::PutLe64(h, sh::kRangeEnd, ctx.EndDiskSector);
    bytes::PutLe64(h, sh::kTotalSectors, ctx.VolumeSectors);
    bytes::PutLe64(h, sh::kFoundBytes, ctx.TotalBytes);
    bytes::PutLe32(h, sh::kEntryCount, ctx.EntryCount);
    bytes::PutLe32(h, sh::kLogFileRunlists, static_cast<uint32_t>(ctx.LogFileRunlists.size()));

    if (index && !WriteRows(out, ctx.RecordIndex)) return false;
    if (runs && !WriteRows(out, ctx.MftRuns)) return false;
    for (const NtfsLogFileRunlist& n : ctx.LogFileRunlists) {
        if (n.RunData.size() > std::numeric_limits<uint32_t>::max()) return false;
        if (!out.Write(NodeBytes(n))) return false;
        if (!n.RunData.empty() && !out.Write(n.RunData)) return false;
    }
    return true;
}

int NtfsReadScanInfo(NtfsEngineContext& ctx, std::span<uint8_t> h, SavedScanIn& in) {
    if (h.size() < kScanInfoHeaderSize) return 0;
    DropSection(ctx);
    if (NtfsRestoreContext(ctx, h, in) == 0) {
        DropSection(ctx);
        return 0;
    }
    auto refuse = [&](const char* why) {
        Log(ctx, why);
        DropSection(ctx);
        return 0;
    };
    // Read once here: the items are renumbered as they are loaded.
    ctx.LoadedRawOrigin = RawFindsOnDisk(h) ? bytes::Le64(h, sh::kRangeStart) : 0;
    // Every row stands for at least one sector of the volume.
    const uint64_t rowBound = std::max<uint64_t>(ctx.VolumeSectors, 1);
    const std::span<const uint8_t> header = h;
    if (bytes::U8(header, sh::kRunTableHeld) == 1) {
        const uint64_t count = bytes::Le32(header, sh::kMftRunCount);
        if (uint64_t{bytes::Le32(header, sh::kMftRunBytes)} != count * sizeof(NtfsRunEntry) || count > rowBound)
            return refuse("The scan information's $MFT run table does not match its length.");
        if (!ReadRows(in, count, ctx.MftRuns)) return refuse("The scan information's $MFT run table is cut short.");
        ctx.MftRunCount = static_cast<uint32_t>(count);
        ctx.MftRunBytes = static_cast<uint32_t>(count * sizeof(NtfsRunEntry));
        ctx.RecordIndexCount = 0;
    } else {
        ctx.MftRunCount = ctx.MftRunBytes = 0;
        const uint64_t count = ctx.RecordIndexCount;
        if (count > rowBound) return refuse("The scan information's record index is larger than its volume.");
        if (!ReadRows(in, count, ctx.RecordIndex)) return refuse("The scan information's record index is cut short.");
        for (size_t i = 0; i < ctx.RecordIndex.size(); ++i)
            ctx.RecordIndexByNumber.emplace(ctx.RecordIndex[i].RecordNumber, i);
        // Which records a former file system wrote, as the scan found them.
        NtfsFindFormerMfts(ctx);
    }
    const uint64_t nodes = bytes::Le32(header, sh::kLogFileRunlists);
    if (nodes > rowBound || nodes > in.Remaining() / kRunlistNodeBytes)
        return refuse("The scan information's $LogFile runlists are cut short.");
    ctx.LogFileRunlists.reserve(static_cast<size_t>(nodes));
    for (uint64_t i = 0; i < nodes; ++i) {
        std::vector<uint8_t> raw(kRunlistNodeBytes);
        if (!in.Read(raw)) return refuse("The scan information's $LogFile runlists are cut short.");
        NtfsLogFileRunlist n = NodeFrom(raw);
        if (n.RunBytes > in.Remaining()) return refuse("The scan information's $LogFile runlists are cut short.");
        n.RunData.resize(n.RunBytes);
        if (!n.RunData.empty() && !in.Read(n.RunData))
            return refuse("The scan information's $LogFile runlists are cut short.");
        ctx.LogFileRunlists.push_back(std::move(n));
    }
    return 1;
}

namespace {

// Whether the resident $FILE_NAME attribute at off of a fixed-up record
// names `name` (its characters up to the first NUL); a non-resident one
// names nothing.
bool FileNameIs(std::span<const uint8_t> record, size_t off, std::u16string_view name) {
    const std::span<const uint8_t> r = RecordSpan(record);
    if (r[off + kAttrNonResident] != 0) return name.empty();
    const FileNameFields f = ReadFileNameFields(r, off);
    const size_t units = FileNameUnitsInside(r, f);
    size_t i = 0;
    for (; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(bytes::Le16(r, f.charsAt + 2 * i));
        if (c == u'\0') break;
        if (i >= name.size() || c != name[i]) return false;
    }
    return i == name.size();
}

// Whether an item stands for a file record of the volume that can be read
// again: a file, not a raw find or a file rebuilt from $LogFile.
bool FoundInRecord(const FoundItem& item) {
    return item.attr != 0 && !IsFolder(item) && (item.flags & FOUND_FLAG_RAW) == 0 &&
           (item.extra & FOUND_NTFS_LOGFILE_RUNS) == 0 && item.itemId >= 0;
}

// Whether the record an item was found in, read again and fixed up, still
// holds it: in use or deleted as the item is (a former file system's record
// is listed deleted either way), naming it among its $FILE_NAMEs (when it
// has any: a nameless record's file is listed as "File N").
bool RecordHoldsItem(NtfsEngineContext& ctx, std::span<const uint8_t> rec, std::optional<bool> deleted,
                     std::u16string_view name) {
    const bool inUse = (rec[kRecFlags] & kRecordFile) != 0;
    if (deleted && inUse == *deleted) return false;

    bool named = false, anyName = false;
    for (const AttributeRef a : Attributes(RecordSpan(rec))) {
        if (a.type != kAttrFileName) continue;
        anyName = true;
        if (FileNameIs(rec, a.offset, name)) named = true;
    }
    if (!named) {
        // A file with many names keeps some or all of them in extension records.
        NtfsForEachListedAttribute(ctx, rec, ListedAttribute::FileName, [&](std::span<const uint8_t> r, size_t off) {
            anyName = true;
            named = FileNameIs(r, off, name);
            return !named;
        });
    }
    return named || !anyName;
}

// Records read again for a loaded scan are read in the volume's order, and
// records that lie close together in one read of at most this many sectors;
// a gap of more than kRecordGapSectors between two starts a new read.
constexpr uint64_t kRecordReadSectors = 512;
constexpr uint64_t kRecordGapSectors = 16;

}  // namespace

// The record each file item was found in is read again, as the scan found
// it: by the item's record number through the $MFT run table, or at the
// item's start sector when the scan kept a record index. The records are
// read in the volume's order, neighbours together; a bad sector costs only
// the record that holds it.
// A record that is not a file record once read (or cannot be read) tells
// nothing: the save reports what it reads.
void NtfsEngineContext::FindChangedLoadedItems(const LoadedItems& items, std::vector<bool>& changed) {
    // Whole sectors of a record, as NtfsReadRecordAt reads it.
    const uint64_t recordBytes = std::min<uint64_t>(RecordBytes, kMaxRecordSize) / 512 * 512;
    if (recordBytes == 0 || changed.size() < items.Count()) return;
    const bool byStart = !RecordIndex.empty() && MftRuns.empty();
    const uint32_t inMft = byStart ? 0 : NtfsMftDataRecords(*this);
    const NtfsRecordPlaces places(*this);
    struct Wanted {
        uint64_t sector;
        uint32_t item;
        std::optional<bool> deleted;
    };
    std::vector<Wanted> wanted;
    wanted.reserve(items.Count());
    FoundItem item;
    std::u16string name;
    // Past the record's whole sectors the buffer holds zeros, as
    // NtfsReadRecordAt leaves it.
    uint8_t rec[kMaxRecordSize] = {};
    // Checks the record in `record` (fixed up in place) against the items
    // found in it.
    const auto check = [&](std::span<uint8_t> record, std::span<const Wanted> in) {
        if (!NtfsIsFileRecord(record) || !NtfsFixupRecord(record)) return;
        for (const Wanted& w : in) {
            items.Get(w.item, item, &name);
            if (!RecordHoldsItem(*this, record, w.deleted, name)) changed[w.item] = true;
        }
    };
    for (size_t i = 0; i < items.Count() && i <= UINT32_MAX; ++i) {
        items.Get(i, item, nullptr);
        if (!FoundInRecord(item)) continue;
        std::optional<bool> deleted = (item.flags & FOUND_FLAG_DELETED) != 0;
        uint64_t sector = 0, second = 0;
        if (byStart) {
            if (item.start == 0 || item.start >= VolumeSectors) continue;
            sector = item.start;
            if (NtfsRecordOfFormerVolume(*this, sector)) deleted.reset();
        } else {
            sector = places.Locate(second, static_cast<uint32_t>(item.itemId));
            if (sector == 0) continue;
            // A record past the $MFT's data size was listed as deleted
            // whatever its own flag says.
            if (inMft != 0 && static_cast<uint32_t>(item.itemId) >= inMft) deleted.reset();
        }
        const Wanted one{sector, static_cast<uint32_t>(i), deleted};
        if (second != 0) {
            // A record in two pieces (clusters smaller than a record) is read on its own.
            NtfsReadRecordAt(*this, sector, second, rec);
            check(rec, {&one, 1});
            std::memset(rec + recordBytes, 0, sizeof rec - recordBytes);
            continue;
        }
        wanted.push_back(one);
    }
    const auto before = [](const Wanted& a, const Wanted& b) { return a.sector < b.sector; };
    if (!std::is_sorted(wanted.begin(), wanted.end(), before)) std::sort(wanted.begin(), wanted.end(), before);

    const uint64_t recordSectors = recordBytes / 512;
    std::vector<uint8_t> run;
    for (size_t first = 0; first < wanted.size();) {
        const uint64_t start = wanted[first].sector;
        size_t last = first + 1;
        while (last < wanted.size() && wanted[last].sector + recordSectors - start <= kRecordReadSectors &&
               wanted[last].sector <= wanted[last - 1].sector + recordSectors + kRecordGapSectors)
            ++last;
        const uint64_t sectors = wanted[last - 1].sector + recordSectors - start;
        run.resize(static_cast<size_t>(sectors * 512));
        const SpanRead read = ReadSpan(start, sectors, run.data());
        // Each record once for the items found in it (a file's names in
        // several folders).
        for (size_t w = first, next; w < last; w = next) {
            const uint64_t sector = wanted[w].sector;
            for (next = w + 1; next < last && wanted[next].sector == sector;) ++next;
            const std::span<const Wanted> in(wanted.data() + w, next - w);
            const std::span<uint8_t> inRun(run.data() + (sector - start) * 512, static_cast<size_t>(recordBytes));
            // A record with a sector that could not be read tells nothing.
            bool whole = true;
            for (uint64_t k = sector - start; k < sector - start + recordSectors && whole; ++k)
                whole = read.UnitRead(k);
            if (!whole) continue;
            if (bytes::Le32(inRun, kRecAllocated) <= recordBytes && RecordBytesOf(inRun) <= recordBytes) {
                // Fixed up where it was read: the record ends inside its sectors.
                check(inRun, in);
                continue;
            }
            std::memcpy(rec, inRun.data(), inRun.size());
            // The fixup writes only within the size the record gives itself:
            // past the sectors read only when that size is larger.
            const bool spills = RecordSpan(rec).size() > recordBytes;
            check(rec, in);
            if (spills) std::memset(rec + recordBytes, 0, sizeof rec - recordBytes);
        }
        first = last;
    }
}

// A raw find of a file that numbered the sector scan's finds on the disk:
// the volume's sector. One that names a sector before the volume names none
// of it (a start no cluster list reaches).
void NtfsEngineContext::RenumberLoadedItem(FoundItem& item) const {
    if (LoadedRawOrigin == 0 || item.attr == 0 || IsFolder(item) || (item.flags & FOUND_FLAG_RAW) == 0) return;
    item.start = item.start >= LoadedRawOrigin ? item.start - LoadedRawOrigin : UINT64_MAX;
}

}  // namespace morvane
