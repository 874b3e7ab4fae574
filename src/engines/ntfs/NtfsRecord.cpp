// MFT FILE records, attributes and runlists. The walks compare only the
// low byte of an attribute's type and follow its 16-bit length, at most 30
// attributes and never past the record's 1024 bytes.
#include "engines/ntfs/NtfsRecord.h"

#include <algorithm>
#include <cstring>

#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsVolume.h"

namespace morvane::ntfs {

namespace {

constexpr size_t R = kRecordSize;

inline uint16_t U16(const uint8_t* r, size_t pos) { return LeU16(r, R, pos); }
inline uint32_t U32(const uint8_t* r, size_t pos) { return LeU32(r, R, pos); }
inline uint64_t U64(const uint8_t* r, size_t pos) { return LeU64(r, R, pos); }

// Attribute flags of a non-resident $DATA.
constexpr uint16_t ATTR_FLAG_COMPRESSED = 0x0001;
constexpr uint16_t ATTR_FLAG_ENCRYPTED = 0x4000;
constexpr uint16_t ATTR_FLAG_SPARSE = 0x8000;

// Offset of the first attribute, or R when the header points outside.
size_t FirstAttribute(const uint8_t* rec) {
    size_t off = U16(rec, 20);
    return off < 24 ? R : off;  // the header itself is at least 24 bytes
}

// Walks the attributes until `stop` says so. Returns the offset where it
// stopped, or R when the list ended (0xFF, a zero length, 30 attributes or
// the record's end) without a stop.
template <class F>
size_t WalkAttributes(const uint8_t* rec, F&& stop) {
    size_t off = FirstAttribute(rec);
    for (int i = 0; i < kMaxAttributes && off < R; ++i) {
        uint8_t type = rec[off];
        if (stop(off, type)) return off;
        if (type == 0xFF) return R;
        uint16_t len = U16(rec, off + 4);
        if (len == 0) return R;
        off += len;
    }
    return R;
}

std::u16string ReadNameAt(const uint8_t* rec, size_t off) {
    size_t len = rec[off + 88];
    size_t avail = (R - std::min(R, off + 90)) / 2;
    len = std::min(len, avail);  // a damaged length never reads past the record
    std::u16string name(len, u'\0');
    for (size_t i = 0; i < len; ++i) name[i] = static_cast<char16_t>(U16(rec, off + 90 + 2 * i));
    NtfsEndNameAtNul(name);
    return name;
}

// The entries of an attribute list: the records that hold the file's $DATA
// (entries of type 0x80 without a name) or a folder's index allocation
// (0xA0 after the $INDEX_ROOT entry).
std::vector<uint32_t> ParseListEntries(std::span<const uint8_t> list, size_t maxFirstSearch) {
    std::vector<uint32_t> out;
    const uint8_t* p = list.data();
    size_t n = list.size();
    size_t pos = 0;
    size_t searched = 0;
    uint8_t wanted = 0;
    // Find the first data or index entry.
    while (pos + 24 <= n && searched < maxFirstSearch) {
        uint8_t type = p[pos];
        uint16_t len = LeU16(p, n, pos + 4);
        if (type == 0xFF || len < 24) return out;
        if (type == 0x80 && LeU8(p, n, pos + 6) == 0) {
            wanted = 0x80;
            out.push_back(LeU32(p, n, pos + 16));
            pos += len;
            break;
        }
        if (type == 0x90) {
            size_t next = pos + len;
            if (next + 24 <= n && p[next] == 0xA0) {
                wanted = 0xA0;
                out.push_back(LeU32(p, n, next + 16));
                pos = next + LeU16(p, n, next + 4);
                break;
            }
        }
        pos += len;
        ++searched;
    }
    if (out.empty()) return out;
    for (int more = 0; more < kMaxAttributes && pos + 24 <= n; ++more) {
        uint8_t type = p[pos];
        uint16_t len = LeU16(p, n, pos + 4);
        if (len < 24 || type != wanted) break;
        if (wanted == 0x80 && LeU8(p, n, pos + 6) != 0) break;  // a named stream is not the data
        uint32_t rec = LeU32(p, n, pos + 16);
        if (out.back() != rec) out.push_back(rec);
        pos += len;
    }
    return out;
}

}  // namespace

bool NtfsIsFileRecord(const uint8_t* record) {
    return record && std::memcmp(record, "FILE", 4) == 0 && (record[4] == '*' || record[4] == '0');
}

bool NtfsFixupRecord(uint8_t* record, bool indexVariant) {
    if (!record || std::memcmp(record, "FILE", 4) != 0) return false;
    size_t usa;
    if (record[4] == '*') usa = 42;
    else if (record[4] == '0') usa = 48;
    else return false;
    (void)indexVariant;  // both walks accept the same two forms
    uint16_t w1 = U16(record, usa + 2);
    uint16_t w2 = U16(record, usa + 4);
    std::memcpy(record + 510, &w1, 2);
    std::memcpy(record + 1022, &w2, 2);
    return true;
}

namespace {

int FindAttributes(NtfsAttrLocation& out, uint8_t* rec, NtfsEngineContext& ctx, bool stopAtData) {
    ctx.AttrListSeen = 0;
    out = {};
    if (!rec || !NtfsFixupRecord(rec, !stopAtData)) return 0;
    uint8_t status = DATA_PLAIN;
    bool fail = false;
    size_t off = WalkAttributes(rec, [&](size_t o, uint8_t type) {
        switch (type) {
        case 0x10:
            if (o + 57 >= R) { fail = true; return true; }
            status = rec[o + 57] == 0x08 ? DATA_COMPRESSED : DATA_PLAIN;
            return false;
        case 0x20: ctx.AttrListSeen = 1; return false;
        case 0x80: return stopAtData;
        case 0x90:
        case 0xA0:
        case 0xFF: return true;
        default: return false;
        }
    });
    if (fail) return 0;
    out.DataStatus = status;
    uint8_t type = off < R ? rec[off] : 0xFF;
    if (type == 0xFF) {
        if (!ctx.AttrListSeen) return 0;
        out.Kind = LOCATION_INDEX;
        return 1;
    }
    if (type == 0x90) {
        size_t root = off;
        size_t n = root + U16(rec, root + 4);
        if (U16(rec, root + 4) == 0 || n >= R) return 0;
        if (rec[n] == 0xA0) {
            if (n + 32 >= R) return 0;
            size_t pairs = n + U16(rec, n + 32);
            if (pairs >= R || root + 64 >= R) return 0;
            out.Offset = static_cast<uint16_t>(pairs);
            out.Resident = 0;
            out.Kind = LOCATION_INDEX;
            out.RootEntryOffset = U16(rec, root + 64) != 0 ? static_cast<uint16_t>(root + 64) : 0;
            return 1;
        }
        out.Kind = LOCATION_INDEX;
        if (ctx.AttrListSeen) return 1;
        if (root + 64 >= R) return 0;
        out.Offset = static_cast<uint16_t>(root + 64);
        out.Resident = 1;
        return 1;
    }
    if (type == 0xA0) {
        size_t pairs = off + U16(rec, off + 32);
        if (off + 32 >= R || pairs >= R) return 0;
        out.Offset = static_cast<uint16_t>(pairs);
        out.Resident = 0;
        out.Kind = LOCATION_INDEX;
        return 1;
    }
    // $DATA
    if (off + 24 >= R) return 0;
    bool nonResident = rec[off + 8] != 0;
    uint16_t flags = U16(rec, off + 12);
    if (out.DataStatus == DATA_PLAIN) {
        // The compression unit field exists only in a non-resident header;
        // in a resident one those bytes are file content.
        if (nonResident && U16(rec, off + 34) != 0) out.DataStatus = DATA_COMPRESSED;
        else if (flags & ATTR_FLAG_ENCRYPTED) out.DataStatus = DATA_ENCRYPTED;
    }
    out.Kind = LOCATION_FILE;
    if (!nonResident) {
        out.Offset = static_cast<uint16_t>(off);
        out.Resident = 1;
        return 1;
    }
    if (off + 32 >= R) return 0;
    size_t pairs = off + U16(rec, off + 32);
    if (pairs >= R) return 0;
    out.Offset = static_cast<uint16_t>(pairs);
    out.Resident = 0;
    return 1;
}

}  // namespace

int NtfsFindDataAttribute(NtfsAttrLocation& out, uint8_t* record, NtfsEngineContext& ctx) {
    return FindAttributes(out, record, ctx, true);
}

int NtfsFindIndexAttributes(NtfsAttrLocation& out, uint8_t* record, NtfsEngineContext& ctx) {
    return FindAttributes(out, record, ctx, false);
}

void NtfsEndNameAtNul(std::u16string& name) {
    if (const size_t z = name.find(u'\0'); z != std::u16string::npos) name.resize(z);
}

std::u16string NtfsReadRecordName(uint8_t* rec) {
    if (!NtfsFixupRecord(rec)) return {};
    std::u16string dosName;
    bool haveDos = false;
    bool fail = false;
    std::u16string found;
    bool haveFound = false;
    WalkAttributes(rec, [&](size_t off, uint8_t type) {
        if (type != 0x30) return false;
        if (off > 934) { fail = true; return true; }
        uint8_t ns = rec[off + 89];
        if (ns != 2) {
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

uint32_t NtfsReadParentRecord(uint8_t* rec) {
    if (!NtfsFixupRecord(rec)) return 0;
    size_t off = WalkAttributes(rec, [](size_t, uint8_t type) { return type == 0x30; });
    if (off >= R || rec[off] != 0x30) return 0;
    return U32(rec, off + 24);
}

void NtfsReadStandardTimes(uint8_t* rec, uint64_t& modified, uint64_t& created) {
    modified = created = 0;
    if (!NtfsFixupRecord(rec)) return;
    size_t off = FirstAttribute(rec);
    for (int i = 0; i < 9 && off < R; ++i) {
        if (rec[off] == 0x10) {
            if (off > 979) return;
            created = U64(rec, off + 24);
            modified = U64(rec, off + 32);
            return;
        }
        if (rec[off] == 0xFF) return;
        uint16_t len = U16(rec, off + 4);
        if (len == 0) return;
        off += len;
    }
}

uint64_t NtfsReadDataSize(uint8_t* rec, NtfsEngineContext& ctx, int which) {
    ctx.DataAttrOffset = 0;
    ctx.DataRunsOffset = 0;
    if (!NtfsFixupRecord(rec)) return 0;
    size_t off = WalkAttributes(rec, [](size_t, uint8_t type) { return type == 0x80; });
    if (off >= R || rec[off] != 0x80) return 0;
    if (off <= 992) {
        ctx.DataAttrOffset = static_cast<uint16_t>(off);
        ctx.DataRunsOffset = rec[off + 32];
    }
    if (off > 967) return 0;
    // The file's size is the data size; the initialized size can be smaller
    // (the rest reads as zeros) and would cut the file short.
    uint64_t size = which ? U64(rec, off + 40) : U64(rec, off + 48);
    uint16_t flags = U16(rec, off + 12);
    uint64_t bound = VolumeBytes(ctx);
    // A sparse or compressed file may be larger than the volume; its
    // allocation may not.
    if (which == 0 && (flags & (ATTR_FLAG_SPARSE | ATTR_FLAG_COMPRESSED))) {
        if (U64(rec, off + 40) / 512 > ctx.TotalSectors) return 0;
        bound = uint64_t(1) << 48;
    }
    if (size > bound || (size >> 63)) return 0;
    return size;
}

uint32_t NtfsResidentValueLength(const uint8_t* rec, uint16_t attrOffset) {
    return NtfsResidentValue(rec, attrOffset).size();
}

std::span<const uint8_t> NtfsResidentValue(const uint8_t* rec, uint16_t attrOffset) {
    size_t off = attrOffset;
    if (off + 24 > R) return {};
    size_t len = U32(rec, off + 16);
    size_t valueOff = off + U16(rec, off + 20);
    if (valueOff >= R) return {};
    len = std::min(len, R - valueOff);
    return {rec + valueOff, len};
}

bool NtfsDecodeMappingPairs(std::span<const uint8_t> bytes, size_t pos, std::vector<MappingPair>& pairs) {
    const size_t n = bytes.size();
    while (true) {
        if (pos >= n) return false;
        uint8_t h = bytes[pos];
        if (h == 0) return true;
        uint8_t lw = h & 0x0F, ow = h >> 4;
        if (lw < 1 || lw > 4 || ow > 4) return false;
        if (pos + 1 + lw + ow > n) return false;
        MappingPair p;
        for (int i = 0; i < lw; ++i) p.Length |= uint32_t(bytes[pos + 1 + i]) << (8 * i);
        for (int i = 0; i < ow; ++i) p.Offset |= uint32_t(bytes[pos + 1 + lw + i]) << (8 * i);
        p.Width = ow;
        pairs.push_back(p);
        pos += 1 + lw + ow;
    }
}

uint64_t NtfsDecodeRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> bytes, size_t pos,
                           std::vector<NtfsRunEntry>& rows, int keepPartial) {
    std::vector<MappingPair> pairs;
    bool ok = NtfsDecodeMappingPairs(bytes, pos, pairs);
    if (!ok && !keepPartial) return 0;
    uint64_t sectors = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        rows.push_back(NtfsRunEntry{0, pairs[i].Length, pairs[i].Offset, pairs[i].Width,
                                    i == 0 ? RUN_KIND_START : RUN_KIND_MORE});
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

std::vector<uint32_t> NtfsParseAttributeListBlock(std::span<const uint8_t> block) {
    return ParseListEntries(block, 10);
}

std::vector<uint32_t> NtfsReadAttributeList(uint8_t* rec, NtfsEngineContext& ctx) {
    if (!NtfsFixupRecord(rec)) return {};
    size_t off = WalkAttributes(rec, [](size_t, uint8_t type) { return type == 0x20; });
    if (off >= 1004 || rec[off] != 0x20) return {};
    size_t attrEnd = std::min(R, off + U16(rec, off + 4));
    if (rec[off + 8] == 0) {
        size_t start = off + (U16(rec, off + 20) & 0xFF);
        if (start >= attrEnd) return {};
        size_t valueLen = std::min<size_t>(U32(rec, off + 16), attrEnd - start);
        return ParseListEntries({rec + start, valueLen}, kMaxAttributes);
    }
    // Non-resident list: read its clusters, bounded by its data size.
    uint64_t dataSize = U64(rec, off + 48);
    const uint64_t clusterBytes = uint64_t(ctx.SectorsPerCluster) * 512;
    if (clusterBytes == 0 || dataSize == 0 || dataSize > (1u << 20)) return {};
    std::vector<NtfsRunEntry> rows;
    size_t pairsPos = off + U16(rec, off + 32);
    NtfsDecodeRunlist(ctx, {rec, R}, pairsPos, rows, 0);
    std::vector<uint8_t> list;
    for (const ResolvedRun& run : NtfsResolveRuns(rows)) {
        if (list.size() >= dataSize) break;
        if (!run.HasLcn) break;
        for (uint32_t c = 0; c < run.Length && list.size() < dataSize; ++c) {
            size_t at = list.size();
            list.resize(at + clusterBytes);
            NtfsReadVolumeBytes(ctx, list.data() + at, static_cast<uint32_t>(clusterBytes),
                                (run.Lcn + c) * ctx.SectorsPerCluster);
        }
    }
    if (list.size() > dataSize) list.resize(dataSize);
    return ParseListEntries(list, 10);
}

uint64_t NtfsSizeFromRunlist(NtfsEngineContext& ctx, uint8_t* rec, const NtfsAttrLocation& loc) {
    std::vector<NtfsRunEntry> rows;
    uint64_t sectors = NtfsDecodeRunlist(ctx, {rec, R}, loc.Offset, rows, 0);
    return sectors * 512;
}

uint64_t NtfsSizeFromExtensions(uint8_t* rec, NtfsEngineContext& ctx) {
    std::vector<uint32_t> list = NtfsReadAttributeList(rec, ctx);
    uint64_t sectors = 0;
    uint8_t ext[R];
    for (uint32_t number : list) {
        if (!NtfsReadMftRecord(ctx, number, ext)) break;
        NtfsAttrLocation loc;
        if (!NtfsIsFileRecord(ext) || !NtfsFindDataAttribute(loc, ext, ctx)) break;
        if (loc.Resident) break;
        // The extent that starts at VCN 0 carries the sizes of the whole stream.
        size_t attr = 0;
        {
            size_t off = WalkAttributes(ext, [](size_t, uint8_t type) { return type == 0x80; });
            if (off < R && ext[off] == 0x80) attr = off;
        }
        if (attr && U64(ext, attr + 16) == 0) {
            uint64_t size = U64(ext, attr + 48);
            uint64_t alloc = U64(ext, attr + 40);
            if (alloc / 512 <= ctx.TotalSectors && size <= (uint64_t(1) << 48)) return size;
        }
        std::vector<NtfsRunEntry> rows;
        sectors += NtfsDecodeRunlist(ctx, {ext, R}, loc.Offset, rows, 1);
    }
    ctx.AttrListSeen = 1;
    return sectors * 512;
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
