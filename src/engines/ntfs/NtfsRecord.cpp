// MFT FILE records, attributes and runlists. The fix-up and the attribute
// walks are the shared ones (formats/): never past the record's own size.
#include "engines/ntfs/NtfsRecord.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsVolume.h"

namespace morvane::ntfs {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using bytes::U8;

// The furthest offsets, from the end of a record of `r` bytes, at which the
// readers still take an attribute; one that starts later is treated as damaged.
constexpr size_t LastFileNameAt(size_t r) { return r - kResidentValueStart - kFnName; }
constexpr size_t LastStandardInfoAt(size_t r) { return r - 45; }
constexpr size_t LastDataRunsByteAt(size_t r) { return r - 32; }
constexpr size_t LastDataSizesAt(size_t r) { return r - 57; }
constexpr size_t LastAttributeListAt(size_t r) { return r - 20; }
// Records below this one belong to the file system.
constexpr uint32_t kFirstUserRecord = 16;
// A larger attribute list is not read (a real one holds a few hundred entries).
constexpr uint64_t kMaxAttributeListBytes = 1u << 20;

// Walks the attributes until `stop` says so. Returns the offset where it
// stopped, or the record's size when the list ended (the end marker or a damaged header)
// without a stop.
template <class F>
size_t WalkAttributes(std::span<const uint8_t> rec, F&& stop) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    for (const AttributeRef& a : Attributes(r))
        if (stop(a.offset, a.type)) return a.offset;
    return r.size();
}

// The name of the $FILE_NAME attribute at off.
std::u16string ReadNameAt(std::span<const uint8_t> rec, size_t off) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    const FileNameFields f = ReadFileNameFields(r, off);
    // A damaged length never reads past the record.
    std::u16string name = ReadFileNameChars(r, f, FileNameUnitsInside(r, f));
    NtfsEndNameAtNul(name);
    return name;
}

// Whether an attribute list entry as NTFS writes it begins at `at`: a type of
// an attribute, a length of whole 8-byte steps that holds the entry and its
// name, and the name where it always lies.
bool LooksLikeListEntry(std::span<const uint8_t> list, size_t at) {
    constexpr uint32_t kLastAttributeType = 0x100;
    constexpr size_t kEntryNameOffset = 0x1A, kEntryStep = 8;
    if (!bytes::Fits(list, at, kAlEntryMin)) return false;
    const uint32_t type = Le32(list, at + kAlType);
    const size_t length = Le16(list, at + kAlLength);
    const size_t nameBytes = size_t{U8(list, at + kAlNameLength)} * 2;
    return type != 0 && type % 0x10 == 0 && type <= kLastAttributeType && length >= kEntryNameOffset &&
           length % kEntryStep == 0 && U8(list, at + kAlNameOffset) == kEntryNameOffset &&
           kEntryNameOffset + nameBytes <= length && bytes::Fits(list, at, length);
}

// Every entry of an attribute list in order (AttributeListEntries). An entry
// that ends that walk before the list's end (a length of 0 or past the list,
// the end marker) is damage that costs only itself: the walk goes on at the
// next 8-byte step (where entries lie) at which an entry as NTFS writes it
// begins. f returns false to stop.
template <class F>
void ForEachListEntry(std::span<const uint8_t> list, F&& f) {
    constexpr size_t kEntryStep = 8;
    size_t from = 0;
    while (from < list.size()) {
        size_t stop = from;
        for (AttributeListEntry e : AttributeListEntries(list.subspan(from))) {
            e.offset += from;
            if (!f(e)) return;
            stop = e.offset + e.length;
        }
        size_t next = (stop / kEntryStep + 1) * kEntryStep;
        while (next < list.size() && !LooksLikeListEntry(list, next)) next += kEntryStep;
        from = next;
    }
}

// The records an attribute list names for the file's unnamed $DATA, else for
// its index allocation, in list order; consecutive entries naming the same
// record give it once. Record numbers beyond the engine's 32 bits are left out.
std::vector<uint32_t> ListedRecords(std::span<const uint8_t> list) {
    std::vector<uint32_t> data, index;
    ForEachListEntry(list, [&](const AttributeListEntry& e) {
        std::vector<uint32_t>* out = e.type == kAttrData && e.nameLength == 0 ? &data
                                     : e.type == kAttrIndexAllocation         ? &index
                                                                              : nullptr;
        if (out && e.record <= UINT32_MAX && (out->empty() || out->back() != e.record))
            out->push_back(static_cast<uint32_t>(e.record));
        return true;
    });
    return data.empty() ? index : data;
}

// The name a folder's index (root and allocation) carries.
constexpr char16_t kI30Name[] = u"$I30";

bool NamesI30(const AttributeListEntry& e) {
    if (e.nameLength != 4 || e.name.size() != 8) return false;
    for (size_t i = 0; i < 4; ++i)
        if (Le16(e.name, 2 * i) != kI30Name[i]) return false;
    return true;
}

bool Names(const AttributeListEntry& e, ListedAttribute which) {
    switch (which) {
    case ListedAttribute::Data: return e.type == kAttrData && e.nameLength == 0;
    case ListedAttribute::Index: return e.type == kAttrIndexAllocation && NamesI30(e);
    case ListedAttribute::IndexRoot: return e.type == kAttrIndexRoot && NamesI30(e);
    case ListedAttribute::IndexBitmap: return e.type == kAttrBitmap && NamesI30(e);
    case ListedAttribute::FileName: return e.type == kAttrFileName;
    case ListedAttribute::StandardInformation: return e.type == kAttrStandardInformation;
    }
    return false;
}

}  // namespace

bool NtfsIsFileRecord(std::span<const uint8_t> record) { return IsFileRecordSignature(record); }

bool NtfsFixupRecord(std::span<uint8_t> record) {
    return ApplyFixup(record.first(RecordSpan(record).size()), FixupRule::Lenient);
}

namespace {

int FindAttributes(NtfsAttrLocation& out, std::span<uint8_t> rec, bool stopAtData) {
    out = {};
    if (!NtfsFixupRecord(rec)) return 0;
    const std::span<const uint8_t> r = RecordSpan(rec);
    const size_t R = r.size();
    uint8_t status = DATA_PLAIN;
    bool fail = false;
    size_t off = WalkAttributes(rec, [&](size_t o, uint32_t type) {
        switch (type) {
        case kAttrStandardInformation: {
            // The compressed bit lies in the second byte of the file
            // attributes; that byte must be exactly 0x08.
            const size_t at = o + kResidentValueStart + kSiFileAttributes + 1;
            if (at >= R) {
                fail = true;
                return true;
            }
            status = rec[at] == (kFileAttrCompressed >> 8) ? DATA_COMPRESSED : DATA_PLAIN;
            return false;
        }
        case kAttrAttributeList: out.AttrListSeen = 1; return false;
        case kAttrData: return stopAtData;
        case kAttrIndexRoot:
        case kAttrIndexAllocation: return true;
        default: return false;
        }
    });
    if (fail) return 0;
    out.DataStatus = status;
    uint8_t type = off < R ? rec[off] : kAttrEndByte;
    if (type == kAttrEndByte) {
        if (!out.AttrListSeen) return 0;
        out.Kind = LOCATION_INDEX;
        return 1;
    }
    if (type == kAttrIndexRoot) {
        size_t root = off;
        size_t n = root + Le16(r, root + kAttrLength);
        if (Le16(r, root + kAttrLength) == 0 || n >= R) return 0;
        const size_t firstEntry = root + kI30RootFirstEntry;
        if (rec[n] == kAttrIndexAllocation) {
            if (n + kAttrMappingPairs >= R) return 0;
            size_t pairs = n + Le16(r, n + kAttrMappingPairs);
            if (pairs >= R || firstEntry >= R) return 0;
            out.Offset = static_cast<uint16_t>(pairs);
            out.Resident = 0;
            out.Kind = LOCATION_INDEX;
            out.RootEntryOffset = Le16(r, firstEntry + kIeRecord) != 0 ? static_cast<uint16_t>(firstEntry) : 0;
            return 1;
        }
        out.Kind = LOCATION_INDEX;
        if (out.AttrListSeen) return 1;
        if (firstEntry >= R) return 0;
        out.Offset = static_cast<uint16_t>(firstEntry);
        out.Resident = 1;
        return 1;
    }
    if (type == kAttrIndexAllocation) {
        size_t pairs = off + Le16(r, off + kAttrMappingPairs);
        if (off + kAttrMappingPairs >= R || pairs >= R) return 0;
        out.Offset = static_cast<uint16_t>(pairs);
        out.Resident = 0;
        out.Kind = LOCATION_INDEX;
        return 1;
    }
    // $DATA
    if (off + kResidentValueStart >= R) return 0;
    bool nonResident = rec[off + kAttrNonResident] != 0;
    if (out.DataStatus == DATA_PLAIN) out.DataStatus = NtfsDataAttributeStatus(rec, off);
    out.Kind = LOCATION_FILE;
    if (!nonResident) {
        out.Offset = static_cast<uint16_t>(off);
        out.Resident = 1;
        return 1;
    }
    if (off + kAttrMappingPairs >= R) return 0;
    size_t pairs = off + Le16(r, off + kAttrMappingPairs);
    if (pairs >= R) return 0;
    out.Offset = static_cast<uint16_t>(pairs);
    out.Resident = 0;
    return 1;
}

}  // namespace

uint8_t NtfsDataAttributeStatus(std::span<const uint8_t> rec, size_t off) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    // The compression unit field exists only in a non-resident header; in a
    // resident one those bytes are file content.
    if (U8(r, off + kAttrNonResident) != 0 && Le16(r, off + kAttrCompressionUnit) != 0) return DATA_COMPRESSED;
    if (Le16(r, off + kAttrFlags) & kAttrFlagEncrypted) return DATA_ENCRYPTED;
    return DATA_PLAIN;
}

int NtfsFindDataAttribute(NtfsAttrLocation& out, std::span<uint8_t> record) {
    return FindAttributes(out, record, true);
}

int NtfsFindIndexAttributes(NtfsAttrLocation& out, std::span<uint8_t> record) {
    return FindAttributes(out, record, false);
}

void NtfsEndNameAtNul(std::u16string& name) {
    if (const size_t z = name.find(u'\0'); z != std::u16string::npos) name.resize(z);
}

std::u16string NtfsReadRecordName(std::span<uint8_t> rec) {
    if (!NtfsFixupRecord(rec)) return {};
    std::u16string dosName;
    bool haveDos = false;
    bool fail = false;
    std::u16string found;
    bool haveFound = false;
    const size_t R = RecordSpan(rec).size();
    WalkAttributes(rec, [&](size_t off, uint32_t type) {
        if (type != kAttrFileName) return false;
        if (off > LastFileNameAt(R)) {
            fail = true;
            return true;
        }
        uint8_t ns = rec[off + kResidentValueStart + kFnNamespace];
        if (ns != kNamespaceDos) {
            found = ReadNameAt(rec, off);
            haveFound = true;
            return true;
        }
        dosName = ReadNameAt(rec, off);
        haveDos = true;
        return false;
    });
    if (fail) return {};
    if (haveFound) return found;
    return haveDos ? dosName : std::u16string();
}

uint32_t NtfsReadParentRecord(std::span<uint8_t> rec) {
    if (!NtfsFixupRecord(rec)) return 0;
    const std::span<const uint8_t> r = RecordSpan(rec);
    size_t off = WalkAttributes(r, [](size_t, uint32_t type) { return type == kAttrFileName; });
    if (off >= r.size() || r[off] != kAttrFileName) return 0;
    return Le32(r, off + kResidentValueStart + kFnParent);
}

void NtfsReadStandardTimes(std::span<uint8_t> rec, uint64_t& modified, uint64_t& created) {
    modified = created = 0;
    if (!NtfsFixupRecord(rec)) return;
    const std::span<const uint8_t> r = RecordSpan(rec);
    const auto si = Attributes(r).Find(kAttrStandardInformation);
    if (!si || si->offset > LastStandardInfoAt(r.size())) return;
    created = Le64(r, si->offset + kResidentValueStart + kSiCreated);
    modified = Le64(r, si->offset + kResidentValueStart + kSiModified);
}

NtfsDataSize NtfsReadDataSize(std::span<uint8_t> rec, const NtfsEngineContext& ctx, int which) {
    NtfsDataSize out;
    if (!NtfsFixupRecord(rec)) return out;
    const std::span<const uint8_t> r = RecordSpan(rec);
    const size_t R = r.size();
    size_t off = WalkAttributes(r, [](size_t, uint32_t type) { return type == kAttrData; });
    if (off >= R || r[off] != kAttrData) return out;
    if (off <= LastDataRunsByteAt(R)) {
        out.DataAttrOffset = static_cast<uint16_t>(off);
        // The low byte of the mapping pairs offset.
        out.DataRunsOffset = U8(r, off + kAttrMappingPairs);
    }
    if (off > LastDataSizesAt(R)) return out;
    // The file's size is the data size; the initialized size can be smaller
    // (the rest reads as zeros) and would cut the file short.
    uint64_t size = which ? Le64(r, off + kAttrAllocatedSize) : Le64(r, off + kAttrDataSize);
    uint16_t flags = Le16(r, off + kAttrFlags);
    uint64_t bound = VolumeBytes(ctx);
    // A sparse or compressed file may be larger than the volume; its
    // allocation may not.
    if (which == 0 && (flags & (kAttrFlagSparse | kAttrFlagCompressed))) {
        if (Le64(r, off + kAttrAllocatedSize) / 512 > ctx.VolumeSectors) return out;
        bound = uint64_t(1) << 48;
    }
    if (size <= bound && !(size >> 63)) out.Size = size;
    return out;
}

uint32_t NtfsRecordOwnClusterSectors(std::span<uint8_t> record) {
    if (!NtfsFixupRecord(record)) return 0;
    const std::span<const uint8_t> r = RecordSpan(record);
    uint32_t found = 0;
    for (const AttributeRef& a : Attributes(r)) {
        // Its attributes may continue in other records: the first extent's
        // VCNs are not the whole allocation.
        if (a.type == kAttrAttributeList) return 0;
        if (U8(r, a.offset + kAttrNonResident) == 0 || a.length < kNonResidentHeader ||
            !bytes::Fits(r, a.offset, kNonResidentHeader) || Le64(r, a.offset + kAttrStartVcn) != 0)
            continue;
        const uint64_t vcns = Le64(r, a.offset + kAttrLastVcn) + 1, allocated = Le64(r, a.offset + kAttrAllocatedSize);
        if (vcns == 0 || allocated == 0) continue;  // an empty stream
        const uint64_t clusterBytes = allocated / vcns;
        if (allocated % vcns != 0 || clusterBytes % 512 != 0 || clusterBytes / 512 > UINT32_MAX ||
            !IsUsableClusterSize(static_cast<uint32_t>(clusterBytes / 512)))
            return 0;
        const uint32_t spc = static_cast<uint32_t>(clusterBytes / 512);
        if (found != 0 && found != spc) return 0;
        found = spc;
    }
    return found;
}

uint32_t NtfsResidentValueLength(std::span<const uint8_t> rec, uint16_t attrOffset) {
    return NtfsResidentValue(rec, attrOffset).size();
}

std::span<const uint8_t> NtfsResidentValue(std::span<const uint8_t> rec, uint16_t attrOffset) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    size_t off = attrOffset;
    const size_t R = r.size();
    if (off + kResidentValueStart > R) return {};
    size_t len = Le32(r, off + kAttrValueLength);
    size_t valueOff = off + Le16(r, off + kAttrValueOffset);
    if (valueOff >= R) return {};
    len = std::min(len, R - valueOff);
    return r.subspan(valueOff, len);
}

bool NtfsDecodeMappingPairs(std::span<const uint8_t> bytes, size_t pos, std::vector<MappingPair>& pairs) {
    RunListReader runs(bytes, pos, kEngineRunRules);
    while (const auto p = runs.Next())
        pairs.push_back({static_cast<uint32_t>(p->length), static_cast<uint32_t>(p->storedOffset), p->offsetWidth});
    return runs.Stop() == RunListStop::Terminator;
}

uint64_t NtfsDecodeRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> bytes, size_t pos,
                           std::vector<NtfsRunEntry>& rows, int keepPartial) {
    std::vector<MappingPair> pairs;
    bool ok = NtfsDecodeMappingPairs(bytes, pos, pairs);
    if (!ok && !keepPartial) return 0;
    uint64_t sectors = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        rows.push_back(
            NtfsRunEntry{0, pairs[i].Length, pairs[i].Offset, pairs[i].Width, i == 0 ? RUN_KIND_START : RUN_KIND_MORE});
        sectors += uint64_t(pairs[i].Length) * ctx.SectorsPerCluster;
    }
    return sectors;
}

uint64_t NtfsDecodeCompressedRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> bytes, size_t pos,
                                     std::vector<NtfsCompressedRunEntry>& rows, int keepPartial) {
    std::vector<MappingPair> pairs;
    bool ok = NtfsDecodeMappingPairs(bytes, pos, pairs);
    if (!ok && !keepPartial) return 0;
    const uint64_t spc = ctx.SectorsPerCluster;
    uint64_t sectors = 0;
    const size_t first = rows.size();
    for (size_t i = 0; i < pairs.size(); ++i) {
        const MappingPair& p = pairs[i];
        uint8_t kind = i == 0 ? RUN_KIND_START : RUN_KIND_MORE;
        sectors += uint64_t(p.Length) * spc;
        if (p.Width != 0 || rows.size() == first) {
            if (p.Width == 0) rows.push_back({p.Length, 0, 0, kind, 0, 1});
            else rows.push_back({p.Length, p.Offset, p.Width, kind, 0, 0});
            continue;
        }
        // A sparse pair after data: the data before it ends a compressed unit.
        uint32_t carried = 0;
        NtfsCompressedRunEntry& last = rows.back();
        uint32_t L = last.Length;
        if (L > 16) {
            uint32_t keep = L - L % 16;
            carried = L % 16;
            if (carried != 0) {
                last.Length = keep;
                last.CompressedUnit = 0;
                last.Sparse = 0;
                uint32_t tailOffset = last.Offset + keep;
                rows.push_back({carried, tailOffset, 0, RUN_KIND_MORE, 1, 0});
            }
        } else if (L < 16) {
            last.CompressedUnit = 1;
            carried = L;
        }
        uint32_t S = p.Length;
        if (carried != 0 && S > 16 - carried) {
            rows.push_back({16 - carried, 0, 0, 0, 1, 0});
            rows.push_back({S - (16 - carried), 0, 0, kind, 0, 1});
        } else if (carried != 0) {
            rows.push_back({S, 0, 0, kind, 1, 0});
        } else {
            rows.push_back({S, 0, 0, kind, 0, 1});
        }
    }
    return sectors;
}

std::vector<uint32_t> NtfsParseAttributeListBlock(std::span<const uint8_t> block) { return ListedRecords(block); }

namespace {

// The value of the non-resident attribute at off of record r (its header
// whole inside r): its clusters read in order, bounded by its data size,
// which must be at most maxBytes. The value ends at a cluster outside the
// volume or a sparse run; complete (when given) tells whether it reached
// its data size.
std::vector<uint8_t> ReadNonResidentValue(NtfsEngineContext& ctx, std::span<const uint8_t> r, size_t off,
                                          uint64_t maxBytes, bool* complete = nullptr) {
    if (complete) *complete = false;
    const size_t attrEnd = std::min<size_t>(off + Le32(r, off + kAttrLength), r.size());
    const uint64_t dataSize = Le64(r, off + kAttrDataSize);
    const uint64_t clusterBytes = uint64_t(ctx.SectorsPerCluster) * 512;
    const uint64_t volumeClusters = ctx.SectorsPerCluster ? ctx.VolumeSectors / ctx.SectorsPerCluster : 0;
    if (clusterBytes == 0 || dataSize == 0 || dataSize > maxBytes) return {};
    std::vector<NtfsRunEntry> rows;
    NtfsDecodeRunlist(ctx, r.first(attrEnd), off + Le16(r, off + kAttrMappingPairs), rows, 0);
    std::vector<uint8_t> value;
    for (const ResolvedRun& run : NtfsResolveRuns(rows)) {
        if (value.size() >= dataSize || !run.HasLcn) break;
        for (uint32_t c = 0; c < run.Length && value.size() < dataSize; ++c) {
            if (run.Lcn + c >= volumeClusters) {
                value.resize(std::min<size_t>(value.size(), dataSize));
                return value;
            }
            const size_t at = value.size();
            value.resize(at + clusterBytes);
            // The value ends where its clusters cannot be read.
            if (!ctx.ReadClusterSectors(run.Lcn + c, 0, ctx.SectorsPerCluster, value.data() + at)) {
                value.resize(std::min<size_t>(at, dataSize));
                return value;
            }
        }
    }
    if (value.size() > dataSize) value.resize(dataSize);
    if (complete) *complete = value.size() == dataSize;
    return value;
}

}  // namespace

std::vector<uint8_t> NtfsReadAttributeListValue(std::span<const uint8_t> rec, NtfsEngineContext& ctx) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    const auto found = Attributes(r).Find(kAttrAttributeList);
    if (!found || found->offset >= LastAttributeListAt(r.size())) return {};
    const size_t off = found->offset;
    const size_t attrEnd = off + found->length;
    if (r[off + kAttrNonResident] == 0) {
        // The value offset's low byte only.
        const size_t start = off + (Le16(r, off + kAttrValueOffset) & 0xFF);
        if (start >= attrEnd) return {};
        const size_t valueLen = std::min<size_t>(Le32(r, off + kAttrValueLength), attrEnd - start);
        const std::span<const uint8_t> value = r.subspan(start, valueLen);
        return {value.begin(), value.end()};
    }
    // Non-resident list: read its clusters, bounded by its data size.
    return ReadNonResidentValue(ctx, r, off, kMaxAttributeListBytes);
}

std::vector<uint32_t> NtfsReadAttributeList(std::span<uint8_t> rec, NtfsEngineContext& ctx) {
    if (!NtfsFixupRecord(rec)) return {};
    return ListedRecords(NtfsReadAttributeListValue(rec, ctx));
}

namespace {

// The records of a file with an attribute list: its base record and the
// extension records of it that the list names, read one at a time. The base
// record's number is its own where it carries one, else the one the list
// names for $STANDARD_INFORMATION; that attribute must lie in the base record
// or in an extension record of it, else the list is another file's and the
// file is not Valid().
class ListedFile {
public:
    ListedFile(NtfsEngineContext& ctx, std::span<const uint8_t> base)
        : m_ctx(ctx), m_base(RecordSpan(base)), m_value(NtfsReadAttributeListValue(base, ctx)) {
        ForEachListEntry(m_value, [this](const AttributeListEntry& e) {
            m_entries.push_back(e);
            return true;
        });
        const auto si = std::find_if(m_entries.begin(), m_entries.end(),
                                     [](const AttributeListEntry& e) { return e.type == kAttrStandardInformation; });
        if (si == m_entries.end()) return;
        m_number = U8(m_base, kRecUsaOffset) == kUsaOffsetNew ? Le32(m_base, kRecNumber) : si->record;
        m_inUse = (U8(m_base, kRecFlags) & kRecFlagInUse) != 0;
        m_valid = !Of(si->record).empty();
    }

    bool Valid() const { return m_valid; }
    const std::vector<AttributeListEntry>& Entries() const { return m_entries; }

    // Record `number` when it is the base record or an extension record of
    // it (one in use, when the base record is), else empty. Valid until the
    // next call.
    std::span<const uint8_t> Of(uint64_t number) {
        if (number == m_number) return m_base;
        if (m_heldNumber != number && m_badNumber != number) {
            m_heldNumber.reset();
            if (number <= UINT32_MAX && NtfsReadMftRecord(m_ctx, static_cast<uint32_t>(number), m_held) &&
                NtfsFixupRecord(m_held) && (Le64(RecordSpan(m_held), kRecBaseRecord) & kRecordNumberMask) == m_number &&
                (!m_inUse || (m_held[kRecFlags] & kRecFlagInUse) != 0))
                m_heldNumber = number;
            else m_badNumber = number;
        }
        return m_heldNumber == number ? RecordSpan(m_held) : std::span<const uint8_t>();
    }

    // The base record's number, then every other record the list names, each once.
    std::vector<uint64_t> Records() const {
        std::vector<uint64_t> out{m_number};
        for (const AttributeListEntry& e : m_entries)
            if (std::find(out.begin(), out.end(), e.record) == out.end()) out.push_back(e.record);
        return out;
    }

private:
    NtfsEngineContext& m_ctx;
    std::span<const uint8_t> m_base;
    std::vector<uint8_t> m_value;
    std::vector<AttributeListEntry> m_entries;  // names point into m_value
    uint64_t m_number = 0;
    bool m_inUse = false;
    bool m_valid = false;
    uint8_t m_held[kMaxRecordSize];
    std::optional<uint64_t> m_heldNumber;  // the extension record in m_held
    std::optional<uint64_t> m_badNumber;   // the last record that could not be had
};

// Whether the attribute `a` of record `r` is one of `which` (by its own
// header, for attributes no list entry leads to).
bool HoldsListed(std::span<const uint8_t> r, const AttributeRef& a, ListedAttribute which) {
    const uint8_t nameLength = U8(r, a.offset + kAttrNameLength);
    auto namedI30 = [&] {
        const size_t at = a.offset + Le16(r, a.offset + kAttrNameOffset);
        if (nameLength != 4 || !bytes::Fits(r, at, 8)) return false;
        for (size_t i = 0; i < 4; ++i)
            if (Le16(r, at + 2 * i) != kI30Name[i]) return false;
        return true;
    };
    switch (which) {
    case ListedAttribute::Data: return a.type == kAttrData && nameLength == 0;
    case ListedAttribute::Index: return a.type == kAttrIndexAllocation && namedI30();
    case ListedAttribute::IndexRoot: return a.type == kAttrIndexRoot && namedI30();
    case ListedAttribute::IndexBitmap: return a.type == kAttrBitmap && namedI30();
    case ListedAttribute::FileName: return a.type == kAttrFileName;
    case ListedAttribute::StandardInformation: return a.type == kAttrStandardInformation;
    }
    return false;
}

// Calls take(record number, record, attribute offset) for every attribute of
// `which` the file's records hold: first those the list's entries name, in
// list order (each in the record the entry names, by type and id), then
// those of the base record and of every record the list names that no entry
// led to (a damaged entry costs only itself), while `more` says so before
// each record. Each attribute once; take returns false to stop.
template <class Take, class More>
void ForEachHeldAttribute(ListedFile& file, ListedAttribute which, Take&& take, More&& more) {
    std::set<std::pair<uint64_t, size_t>> seen;
    for (const AttributeListEntry& e : file.Entries()) {
        if (!Names(e, which)) continue;
        const std::span<const uint8_t> rec = file.Of(e.record);
        const std::optional<AttributeRef> attr = Attributes(rec).FindId(e.type, e.id);
        if (!attr || !seen.emplace(e.record, attr->offset).second) continue;
        if (!take(e.record, rec, attr->offset)) return;
    }
    for (const uint64_t number : file.Records()) {
        if (!more()) return;
        const std::span<const uint8_t> rec = file.Of(number);
        for (const AttributeRef& a : Attributes(rec)) {
            if (!HoldsListed(rec, a, which) || !seen.emplace(number, a.offset).second) continue;
            if (!take(number, rec, a.offset)) return;
        }
    }
}

}  // namespace

size_t NtfsForEachListedAttribute(
    NtfsEngineContext& ctx, std::span<const uint8_t> base, ListedAttribute which,
    const std::function<bool(std::span<const uint8_t> record, size_t attrOffset)>& visit) {
    ListedFile file(ctx, base);
    if (!file.Valid()) return 0;
    size_t visited = 0;
    ForEachHeldAttribute(
        file, which,
        [&](uint64_t, std::span<const uint8_t> rec, size_t off) {
            ++visited;
            return visit(rec, off);
        },
        [] { return true; });
    return visited;
}

size_t NtfsForEachListedExtent(NtfsEngineContext& ctx, std::span<const uint8_t> base, ListedAttribute stream,
                               const std::function<void(std::span<const uint8_t> record, size_t attrOffset)>& visit) {
    ListedFile file(ctx, base);
    if (!file.Valid()) return 0;
    // An extent where it lies, with its VCNs from its own header (last: one
    // below first for an empty extent) and, at VCN 0, the stream's allocated size.
    struct Extent {
        uint64_t record = 0;
        size_t offset = 0;
        bool resident = false;
        uint64_t first = 0, last = 0, allocated = 0;
    };
    std::vector<Extent> found;
    auto take = [&](uint64_t number, std::span<const uint8_t> rec, size_t off) {
        Extent x{number, off, U8(rec, off + kAttrNonResident) == 0};
        if (!x.resident) {
            if (Le32(rec, off + kAttrLength) < kNonResidentHeader) return true;
            x.first = Le64(rec, off + kAttrStartVcn);
            x.last = Le64(rec, off + kAttrLastVcn);
            if (x.last + 1 < x.first) return true;
            if (x.first == 0) x.allocated = Le64(rec, off + kAttrAllocatedSize);
        }
        found.push_back(x);
        return true;
    };
    // Resident extents first, the others by first VCN.
    auto byFirstVcn = [](const Extent& a, const Extent& b) {
        return a.resident != b.resident ? a.resident : !a.resident && a.first < b.first;
    };
    // The list's entries describe the whole stream: no other record is read.
    auto incomplete = [&] {
        std::vector<Extent> sorted = found;
        std::stable_sort(sorted.begin(), sorted.end(), byFirstVcn);
        uint64_t next = 0;
        std::optional<uint64_t> allocated;
        for (const Extent& x : sorted) {
            if (x.resident) return false;
            if (x.first > next) return true;
            if (x.first == 0 && !allocated) allocated = x.allocated;
            if (x.last == UINT64_MAX) return false;
            next = std::max(next, x.last + 1);
        }
        const uint64_t clusterBytes = uint64_t{ctx.SectorsPerCluster} * 512;
        return !allocated || clusterBytes == 0 || next < *allocated / clusterBytes;
    };
    ForEachHeldAttribute(file, stream, take, incomplete);

    // A resident extent is the whole stream (unless one at VCN 0 is not).
    const auto resident = std::find_if(found.begin(), found.end(), [](const Extent& x) { return x.resident; });
    const bool fromZero = std::any_of(found.begin(), found.end(),
                                      [](const Extent& x) { return !x.resident && x.first == 0; });
    if (resident != found.end() && !fromZero) {
        const std::span<const uint8_t> rec = file.Of(resident->record);
        if (rec.empty()) return 0;
        visit(rec, resident->offset);
        return 1;
    }
    // The others in VCN order, each where its own header places it; one that
    // overlaps an extent taken before it is passed over.
    std::erase_if(found, [](const Extent& x) { return x.resident; });
    std::stable_sort(found.begin(), found.end(), byFirstVcn);
    size_t visited = 0;
    uint64_t next = 0;
    for (const Extent& x : found) {
        if (x.first < next) continue;
        const std::span<const uint8_t> rec = file.Of(x.record);
        if (rec.empty()) continue;
        visit(rec, x.offset);
        ++visited;
        if (x.last == UINT64_MAX) break;
        next = std::max(next, x.last + 1);
    }
    return visited;
}

std::optional<std::vector<uint8_t>> NtfsReadIndexBitmap(NtfsEngineContext& ctx, std::span<uint8_t> rec) {
    if (!NtfsFixupRecord(rec)) return std::nullopt;
    std::optional<std::vector<uint8_t>> bitmap;
    auto take = [&](std::span<const uint8_t> held, size_t off) {
        const std::span<const uint8_t> r = RecordSpan(held);
        if (r[off + kAttrNonResident] == 0) {
            const std::span<const uint8_t> v = NtfsResidentValue(r, static_cast<uint16_t>(off));
            bitmap.emplace(v.begin(), v.end());
        } else if (Le32(r, off + kAttrLength) >= kNonResidentHeader) {
            // One bit per block: a larger bitmap than this is no folder's.
            bool complete = false;
            std::vector<uint8_t> value = ReadNonResidentValue(ctx, r, off, kMaxAttributeListBytes, &complete);
            if (complete) bitmap = std::move(value);
        }
        return false;
    };
    if (NtfsForEachListedAttribute(ctx, rec, ListedAttribute::IndexBitmap, take) == 0) {
        const std::span<const uint8_t> r = RecordSpan(rec);
        for (const AttributeRef& a : Attributes(r)) {
            if (a.type == kAttrBitmap && HoldsListed(r, a, ListedAttribute::IndexBitmap)) {
                take(rec, a.offset);
                break;
            }
        }
    }
    return bitmap;
}

bool NtfsReadFileName(NtfsEngineContext& ctx, std::span<uint8_t> rec, std::u16string& name, uint32_t& parent) {
    name = NtfsReadRecordName(rec);
    parent = NtfsReadParentRecord(rec);
    if (!name.empty() || Attributes(RecordSpan(rec)).Find(kAttrFileName)) return !name.empty();
    // Every name in extension records: the first one outside the DOS
    // namespace, else the last DOS name; the parent is the first one's.
    std::u16string dosName;
    bool first = true;
    NtfsForEachListedAttribute(ctx, rec, ListedAttribute::FileName, [&](std::span<const uint8_t> r, size_t off) {
        if (off > LastFileNameAt(RecordSpan(r).size())) return true;
        if (first) parent = Le32(RecordSpan(r), off + kResidentValueStart + kFnParent);
        first = false;
        if (r[off + kResidentValueStart + kFnNamespace] == kNamespaceDos) {
            dosName = ReadNameAt(r, off);
            return true;
        }
        name = ReadNameAt(r, off);
        return false;
    });
    if (name.empty()) name = dosName;
    return !name.empty();
}

std::vector<NtfsLink> NtfsReadLinks(NtfsEngineContext& ctx, std::span<uint8_t> rec) {
    std::vector<NtfsLink> links;
    if (!NtfsFixupRecord(rec)) return links;
    auto take = [&links](std::span<const uint8_t> r, size_t off) {
        const std::span<const uint8_t> held = RecordSpan(r);
        if (off > LastFileNameAt(held.size()) || held[off + kAttrNonResident] != 0 ||
            held[off + kResidentValueStart + kFnNamespace] == kNamespaceDos)
            return true;
        NtfsLink link{Le32(held, off + kResidentValueStart + kFnParent), ReadNameAt(r, off)};
        if (!link.Name.empty() && std::find(links.begin(), links.end(), link) == links.end())
            links.push_back(std::move(link));
        return true;
    };
    // With an attribute list its walk finds the base record's own names too.
    if (NtfsForEachListedAttribute(ctx, rec, ListedAttribute::FileName, take) == 0)
        for (const AttributeRef& a : Attributes(RecordSpan(rec)))
            if (a.type == kAttrFileName) take(rec, a.offset);
    return links;
}

void NtfsReadStandardTimes(NtfsEngineContext& ctx, std::span<uint8_t> rec, uint64_t& modified, uint64_t& created) {
    NtfsReadStandardTimes(rec, modified, created);
    if (!NtfsFixupRecord(rec) || Attributes(RecordSpan(rec)).Find(kAttrStandardInformation)) return;
    NtfsForEachListedAttribute(ctx, rec, ListedAttribute::StandardInformation,
                               [&](std::span<const uint8_t> r, size_t off) {
                                   if (off > LastStandardInfoAt(RecordSpan(r).size())) return true;
                                   created = Le64(RecordSpan(r), off + kResidentValueStart + kSiCreated);
                                   modified = Le64(RecordSpan(r), off + kResidentValueStart + kSiModified);
                                   return false;
                               });
}

bool NtfsIsExtensionRecord(std::span<const uint8_t> rec) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    const uint64_t base = Le64(r, kRecBaseRecord) & kRecordNumberMask;
    if (base == 0) return !Attributes(r).Find(kAttrStandardInformation);
    return U8(r, kRecUsaOffset) != kUsaOffsetNew || base != Le32(r, kRecNumber);
}

bool NtfsIsNamelessFile(NtfsEngineContext& ctx, std::span<uint8_t> rec) {
    if (!NtfsFixupRecord(rec) || (rec[kRecFlags] != kRecordDeletedFile && rec[kRecFlags] != kRecordFile) ||
        NtfsIsExtensionRecord(rec))
        return false;
    // The first records in use are the file system's own (12 to 15 are
    // reserved, nameless and empty).
    if (rec[kRecFlags] == kRecordFile && rec[kRecUsaOffset] == kUsaOffsetNew &&
        Le32(RecordSpan(rec), kRecNumber) < kFirstUserRecord)
        return false;
    std::u16string name;
    uint32_t parent = 0;
    if (NtfsReadFileName(ctx, rec, name, parent)) return false;
    const std::span<const uint8_t> r = RecordSpan(rec);
    for (const AttributeRef& a : Attributes(r))
        if (a.type == kAttrData && U8(r, a.offset + kAttrNameLength) == 0) return true;
    return NtfsForEachListedExtent(ctx, rec, ListedAttribute::Data, [](std::span<const uint8_t>, size_t) {}) != 0;
}

uint64_t NtfsSizeFromRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> rec, const NtfsAttrLocation& loc) {
    std::vector<NtfsRunEntry> rows;
    uint64_t sectors = NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
    return sectors * 512;
}

uint64_t NtfsSizeFromExtensions(std::span<uint8_t> rec, NtfsEngineContext& ctx) {
    uint64_t sectors = 0;
    std::optional<uint64_t> size;
    if (NtfsFixupRecord(rec)) {
        NtfsForEachListedExtent(ctx, rec, ListedAttribute::Data, [&](std::span<const uint8_t> r, size_t off) {
            if (size) return;
            const std::span<const uint8_t> s = RecordSpan(r);
            if (s[off + kAttrNonResident] == 0) {
                size = NtfsResidentValue(r, static_cast<uint16_t>(off)).size();
                return;
            }
            // The extent that starts at VCN 0 carries the sizes of the whole stream.
            if (Le64(s, off + kAttrStartVcn) == 0) {
                const uint64_t dataSize = Le64(s, off + kAttrDataSize);
                const uint64_t alloc = Le64(s, off + kAttrAllocatedSize);
                if (alloc / 512 <= ctx.VolumeSectors && dataSize <= (uint64_t(1) << 48)) {
                    size = dataSize;
                    return;
                }
            }
            std::vector<NtfsRunEntry> rows;
            sectors += NtfsDecodeRunlist(ctx, s, off + Le16(s, off + kAttrMappingPairs), rows, 1);
        });
    }
    return size ? *size : sectors * 512;
}

std::vector<ResolvedRun> NtfsResolveRuns(std::span<const NtfsRunEntry> rows) {
    std::vector<ResolvedRun> out;
    out.reserve(rows.size());
    int64_t lcn = 0;
    for (const NtfsRunEntry& row : rows) {
        if (row.Kind == RUN_KIND_START) lcn = 0;
        ResolvedRun run;
        run.Length = row.Length;
        if (row.Width != 0) {
            lcn += SignExtendRunOffset(row.Offset, row.Width);
            run.HasLcn = lcn >= 0;
            run.Lcn = lcn >= 0 ? static_cast<uint64_t>(lcn) : 0;
        }
        out.push_back(run);
    }
    return out;
}

}  // namespace morvane::ntfs
