// The "$MFT" record routines of the deep lost-volume search (see MftRecords.h).
#include "lostvol/MftRecords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/NtfsAttributeList.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsFileRecord.h"
#include "formats/NtfsFixup.h"
#include "formats/NtfsRunList.h"
#include "lostvol/LostVolumeSearch.h"
#include "platform/ByteReader.h"

namespace morvane::lostvol {

namespace {

using ntfs::AttributeRef;
using ntfs::Attributes;
using ntfs::kAttrAttributeList;
using ntfs::kAttrData;
using ntfs::kAttrIndexAllocation;
using ntfs::kAttrIndexRoot;
// ParseRunListNodes rejects a list with more nodes than this outright instead of returning its
// first part.
constexpr size_t kMaxRunNodes = 65536;
// An attribute list larger than this is not read (a real one holds a few
// hundred entries).
constexpr uint64_t kMaxAttributeListBytes = 4u << 20;
// Bounds the record list, and with it the linear duplicate search that ParseAttributeListCluster
// makes for each $DATA entry.
constexpr size_t kMaxExtensionRecords = 65536;
// The $MFT's run list has no sparse runs. Its totals are summed over fields
// of up to 4 bytes; its nodes take lengths of up to 8 bytes and offsets of
// up to 7.
constexpr ntfs::RunListRules kSummedRuns{1, 4, 1, 4};
constexpr ntfs::RunListRules kNodeRuns{1, 8, 1, 7};

std::span<const uint8_t> Const(MftRecordSpan record) { return {record.data(), record.size()}; }

// The record's own number (NTFS 3.1 headers only; 0 otherwise).
uint64_t OwnRecordNumber(std::span<const uint8_t> record) {
    // The fallback 0 is also the $MFT's own record number, so it still works as the record to skip
    // in ListMftExtensionRecords; VolumeClustersFromBadClus takes 0 as "number not known".
    return bytes::Le16(record, ntfs::kRecUsaOffset) >= ntfs::kFileUsaNew ? bytes::Le32(record, ntfs::kRecNumber) : 0;
}

}  // namespace

bool IsMftRecordSignature(std::span<const uint8_t, kMftRecordBytes> record) {
    return ntfs::IsFileRecordSignature(record);
}

// Changes the caller's buffer. The routines here that take a plain const span, such as
// ParseRunListNodes and AppendMftRuns, cannot do this themselves and need a record that has been
// through it.
bool ApplyMftFixup(MftRecordSpan record) {
    // Writing the saved words back is the same whether or not it was done before.
    return ntfs::ApplyFixup(record, ntfs::FixupRule::AsStored);
}

// Walks the attributes in stored order and stops at the first $DATA, so a record with one is
// classed as a file whatever follows. Index attributes and the attribute list are only noted on
// the way. On false the locator may be partly filled, so callers must test the result before using
// it.
bool LocateRecordData(RecordDataLocator& locator, MftRecordSpan record) {
    locator = {};
    if (!ApplyMftFixup(record)) return false;
    const std::span<const uint8_t> r = Const(record);
    for (const AttributeRef& a : Attributes(r)) {
        const uint32_t offset = static_cast<uint32_t>(a.offset);
        const uint32_t type = a.type;
        if (type == kAttrAttributeList) {
            locator.attributeList = true;
            locator.attributeListAt = offset;
        } else if (type == kAttrData) {
            locator.dataAttributeAt = offset;
            locator.dataClass = kDataClassFile;
            if (bytes::U8(r, offset + ntfs::kAttrNonResident) == 0) {
                locator.position = offset;
                locator.resident = 1;
                return true;
            }
            // The mapping pairs offset counts from the attribute, not the record: an attribute at
            // 256 with offset 64 has its run list at 320.
            const uint32_t runs = offset + bytes::Le16(r, offset + ntfs::kAttrMappingPairs);
            if (runs >= kMftRecordBytes) return false;
            locator.position = runs;
            locator.resident = 0;
            return true;
        } else if (type == kAttrIndexRoot) {
            locator.indexRootAt = offset;
        } else if (type == kAttrIndexAllocation) {
            locator.indexAllocationAt = offset;
        }
    }
    // Reached only when no $DATA was met. An attribute list or index allocation alone also counts
    // as a directory; indexRootAt is then 0, and so is position, which in that case is no usable
    // offset.
    if (locator.indexRootAt != 0 || locator.indexAllocationAt != 0 || locator.attributeList) {
        locator.dataClass = kDataClassDirectory;
        locator.position = locator.indexRootAt;
        return true;
    }
    return false;
}

RunTotals SumRunClusters(MftRecordSpan record, uint32_t position) {
    if (!ApplyMftFixup(record)) return {};
    ntfs::RunListReader runs(Const(record), position, kSummedRuns);
    RunTotals totals;
    while (const auto p = runs.Next()) {
        totals.clusters += p->length;
        // Zero means "not taken yet". The first run's offset counts from cluster 0, so its stored
        // value is already the absolute cluster; later offsets are relative to the run before.
        if (totals.firstCluster == 0) totals.firstCluster = p->storedOffset;
    }
    // A list that ends in any way but its terminator yields zero totals, never a partial sum.
    if (runs.Stop() != ntfs::RunListStop::Terminator) return {};
    return totals;
}

// Empty for a resident $DATA, because only the non-resident attribute header has an allocated size
// field.
std::optional<uint64_t> GetDataAllocatedSize(MftRecordSpan record) {
    RecordDataLocator locator;
    if (!LocateRecordData(locator, record) || locator.dataClass != kDataClassFile || locator.resident) return {};
    const std::span<const uint8_t> r = Const(record);
    const size_t at = locator.dataAttributeAt + ntfs::kAttrAllocatedSize;
    if (!bytes::Fits(r, at, 8)) return {};
    return bytes::Le64(r, at);
}

// Turns the relative run offsets into absolute clusters: offsets 100, 50 and -30 give clusters
// 100, 150 and 120. One bad run discards the whole list, and an empty list counts as a failure
// too, so callers may use front() on the result.
std::optional<std::vector<MftRunNode>> ParseRunListNodes(std::span<const uint8_t> record, uint32_t position) {
    std::vector<MftRunNode> nodes;
    int64_t cluster = 0;
    ntfs::RunListReader runs(record, position, kNodeRuns);
    while (const auto p = runs.Next()) {
        cluster += p->Delta();
        const uint64_t length = p->length;
        // The length limit of 2^48 clusters keeps length times sectors per cluster within 64 bits
        // for the trial sizes up to 128. Refusing empty runs also lets MftRecordSector rely on the
        // next run having a first sector.
        if (cluster < 0 || length == 0 || length > (uint64_t{1} << 48) || nodes.size() >= kMaxRunNodes) return {};
        nodes.push_back({static_cast<uint64_t>(cluster), length});
    }
    if (runs.Stop() != ntfs::RunListStop::Terminator || nodes.empty()) return {};
    return nodes;
}

// Adds the runs to table in sectors relative to the volume start, and their lengths to total. A
// failure partway leaves the runs added so far in both, so the caller must drop them, as
// ResolveMftWithAttributeList does by starting afresh for each trial size.
bool AppendMftRuns(std::span<const uint8_t> record, uint32_t position, uint32_t spc, std::vector<MftRunEntry>& table,
                   uint64_t& total, uint64_t* firstCluster) {
    const auto nodes = ParseRunListNodes(record, position);
    if (!nodes || spc == 0) return false;
    if (firstCluster) *firstCluster = nodes->front().cluster;
    for (const MftRunNode& node : *nodes) {
        if (table.size() >= kMaxMftRuns) return false;
        if (node.cluster > std::numeric_limits<uint64_t>::max() / 1024) return false;
        table.push_back({node.cluster * spc, node.length * spc});
        total += node.length * spc;
    }
    return true;
}

// Returns the two sectors separately because, with one sector per cluster, a run can have an odd
// length and split a record. With runs of 3 sectors at 800 and 8 at 2000, record 1 is sectors 802
// and 2000, and record 2 is 2001 and 2002. Sectors are relative to the volume start.
std::optional<std::array<uint64_t, 2>> MftRecordSector(const std::vector<MftRunEntry>& table, uint64_t recordNo) {
    if (recordNo > (uint64_t{1} << 48)) return {};
    const uint64_t first = recordNo * 2;  // two sectors per record
    uint64_t covered = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const MftRunEntry& run = table[i];
        if (first < covered + run.sectors) {
            const uint64_t a = run.sector + (first - covered);
            if (first + 1 < covered + run.sectors) return std::array<uint64_t, 2>{a, a + 1};
            // The record crosses the end of this run: its second half opens the next.
            if (i + 1 >= table.size()) return {};
            return std::array<uint64_t, 2>{a, table[i + 1].sector};
        }
        covered += run.sectors;
    }
    return {};
}

// Collects each other record that holds a $DATA piece once, in list order; that order matters,
// since the runs of one record may be needed to find the next. The result tells whether any entry,
// of whatever type, names skip, which callers use as proof that the bytes really are this record's
// list.
bool ParseAttributeListCluster(std::span<const uint8_t> value, uint64_t skip, std::vector<uint64_t>& records) {
    bool namesSkip = false;
    for (const ntfs::AttributeListEntry& e : ntfs::AttributeListEntries(value)) {
        if (records.size() >= kMaxExtensionRecords) break;
        if (e.record == skip) namesSkip = true;
        if (e.type == kAttrData && e.record != skip &&
            std::find(records.begin(), records.end(), e.record) == records.end())
            records.push_back(e.record);
    }
    return namesSkip;
}

// An empty vector means the list is good but names no extension record; nothing means it could not
// be read or does not belong to base. start and spc matter only for a non-resident list, so a
// resident one gives the same answer at every trial size.
std::optional<std::vector<uint64_t>> ListMftExtensionRecords(MftRecordSpan base, const RecordDataLocator& locator,
                                                             CThreadForSearchVolume& thread, uint64_t start,
                                                             uint32_t spc) {
    std::vector<uint64_t> records;
    if (!locator.attributeList || !ApplyMftFixup(base)) return {};
    const std::span<const uint8_t> r = Const(base);
    const uint32_t at = locator.attributeListAt;
    const uint64_t own = OwnRecordNumber(r);
    const uint32_t attrLength = bytes::Le32(r, at + ntfs::kAttrLength);
    if (!bytes::Fits(r, at, attrLength) || attrLength < 24) return {};
    if (bytes::U8(r, at + ntfs::kAttrNonResident) == 0) {
        const uint32_t valueLength = bytes::Le32(r, at + ntfs::kAttrValueLength);
        const uint32_t valueOffset = bytes::Le16(r, at + ntfs::kAttrValueOffset);
        // Comparing with the remainder avoids a 32-bit overflow of offset plus length: in a
        // 60-byte attribute with its value at 24, at most 36 bytes are accepted.
        if (valueOffset > attrLength || attrLength - valueOffset < valueLength) return {};
        if (!ParseAttributeListCluster(r.subspan(at + valueOffset, valueLength), own, records)) return {};
        return records;
    }
    // Non-resident list: its clusters, relative to the volume start.
    const auto nodes = ParseRunListNodes(r.subspan(0, size_t{at} + attrLength),
                                         at + bytes::Le16(r, at + ntfs::kAttrMappingPairs));
    const uint64_t size = std::min<uint64_t>(bytes::Le64(r, at + ntfs::kAttrDataSize), kMaxAttributeListBytes);
    if (!nodes || size == 0) return {};
    std::vector<uint8_t> value;
    for (const MftRunNode& node : *nodes) {
        if (node.cluster > (uint64_t{1} << 48)) break;  // beyond any volume
        // Reads whole clusters until size is covered, and the surplus is trimmed below: 5000 bytes
        // at 8 sectors per cluster take two reads, 8192 bytes, cut back to 5000.
        for (uint64_t c = 0; c < node.length && value.size() < size; ++c) {
            const size_t at2 = value.size();
            value.resize(at2 + size_t{spc} * 512);
            // A list with a cluster that cannot be read is not known whole.
            if (!thread.ReadSectors(start + (node.cluster + c) * spc, spc, value.data() + at2)) return {};
        }
        if (value.size() >= size) break;
    }
    value.resize(std::min<size_t>(value.size(), size));
    // A list read from the wrong place (a wrong trial size) does not name the base record.
    if (!ParseAttributeListCluster(value, own, records)) return {};
    return records;
}

// The $Bad stream of $BadClus is as long as the volume itself, so its data size divided by the
// cluster size is the cluster count: 409600000 bytes at 4096 give 100000.
std::optional<uint64_t> VolumeClustersFromBadClus(MftRecordSpan record, uint64_t clusterBytes) {
    static constexpr char16_t kBadStream[] = u"$Bad";
    constexpr size_t kBadStreamUnits = 4;
    if (clusterBytes == 0 || !IsMftRecordSignature(record)) return {};
    // ReadMftRecordName applies the update sequence in place, so it gets a copy, and a record of
    // another name leaves here unchanged.
    std::array<uint8_t, kMftRecordBytes> named{};
    std::copy(record.begin(), record.end(), named.begin());
    const auto name = ReadMftRecordName(named);
    if (!name || *name != u"$BadClus" || !ApplyMftFixup(record)) return {};
    const std::span<const uint8_t> r = Const(record);
    const uint64_t own = OwnRecordNumber(r);
    if (own != 0 && own != kBadClusRecord) return {};
    for (const AttributeRef& a : Attributes(r)) {
        const std::span<const uint8_t> attr = r.subspan(a.offset, a.length);
        // Non-resident, named "$Bad": the name (UTF-16) at its offset, the data size at 48.
        if (a.type != kAttrData || bytes::U8(attr, ntfs::kAttrNonResident) == 0 ||
            bytes::U8(attr, ntfs::kAttrNameLength) != kBadStreamUnits)
            continue;
        const size_t nameAt = bytes::Le16(attr, ntfs::kAttrNameOffset);
        if (!bytes::Fits(attr, nameAt, 2 * kBadStreamUnits) || !bytes::Fits(attr, ntfs::kAttrDataSize, 8)) continue;
        bool isBad = true;
        for (size_t i = 0; i < kBadStreamUnits; ++i)
            isBad = isBad && bytes::Le16(attr, nameAt + 2 * i) == kBadStream[i];
        if (!isBad) continue;
        const uint64_t size = bytes::Le64(attr, ntfs::kAttrDataSize);
        // A size that is no whole number of clusters shows that clusterBytes does not fit this
        // volume.
        if (size == 0 || size % clusterBytes != 0) return {};
        return size / clusterBytes;
    }
    return {};
}

// Tries each cluster size, largest first. The $MFT's sector and first cluster then give a volume
// start, from which the extension records are read; the first size whose runs add up to
// allocatedSize bytes wins.
std::optional<MftGeometry> ResolveMftWithAttributeList(MftRecordSpan base, CThreadForSearchVolume& thread,
                                                       const RecordDataLocator& locator, uint64_t sector,
                                                       uint64_t allocatedSize) {
    if (!ApplyMftFixup(base) || locator.resident || locator.dataClass != kDataClassFile) return {};
    std::vector<MftRunEntry> table;
    std::array<uint8_t, kMftRecordBytes> extension{};
    for (uint32_t spc : {128u, 64u, 32u, 16u, 8u, 4u, 2u, 1u}) {
        table.clear();
        uint64_t total = 0;
        uint64_t first = 0;
        // Nothing that makes this fail depends on spc, so a failure ends the search instead of
        // moving on to the next size.
        if (!AppendMftRuns(Const(base), locator.position, spc, table, total, &first)) return {};
        // A start before sector 0 is impossible. For a $MFT at sector 6293504 with first cluster
        // 786432, 16 sectors per cluster would need 12582912 sectors before it; 8 needs 6291456
        // and puts the start at 2048.
        if (sector < first * spc) continue;
        const uint64_t start = sector - first * spc;
        // Every listed extension record must be read and add its runs: a total
        // that matches without some of them is a coincidence, not the $MFT.
        const auto listed = ListMftExtensionRecords(base, locator, thread, start, spc);
        if (!listed) continue;
        bool complete = true;
        for (uint64_t recordNo : *listed) {
            complete = false;
            const auto halves = MftRecordSector(table, recordNo);
            if (!halves) break;
            // A record of which a half cannot be read is no record.
            if (!thread.ReadSectors(start + (*halves)[0], 1, extension.data()) ||
                !thread.ReadSectors(start + (*halves)[1], 1, extension.data() + 512))
                break;
            RecordDataLocator extLocator;
            if (!IsMftRecordSignature(extension) || !LocateRecordData(extLocator, extension) ||
                extLocator.dataClass != kDataClassFile || extLocator.resident)
                break;
            // LocateRecordData has already applied the fixup to extension. The added runs extend
            // table, so a later record in the list can be found through them.
            if (!AppendMftRuns(extension, extLocator.position, spc, table, total, nullptr)) break;
            complete = true;
        }
        // The division test keeps total * 512 from wrapping round to a false match.
        if (complete && total <= std::numeric_limits<uint64_t>::max() / 512 && total * 512 == allocatedSize)
            return MftGeometry{spc, start};
    }
    return {};
}

}  // namespace morvane::lostvol
