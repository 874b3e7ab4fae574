#include "optical/Iso9660.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "optical/MmcCommands.h"
#include "optical/OpticalFiling.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

constexpr uint32_t kMaxTableSectors = kIsoMaxTableBytes / kCookedSector;
// Sectors the searches read in one command.
constexpr uint32_t kSearchChunk = 32;
// Path-table entries at most: parent numbers are 16-bit.
constexpr uint32_t kMaxPathEntries = 65535;
// Session-history chain: sectors read at most, record bytes at most.
constexpr size_t kMaxHistorySectors = 256;
constexpr uint32_t kMaxHistoryRecord = 64 * 1024;

std::string Format(unsigned id, long value) {
    char text[160];
    std::snprintf(text, sizeof text, LoadString(id).c_str(), value);
    return text;
}

uint32_t SessionEnd(const OpticalSession& s) { return s.endSector ? s.endSector : s.startSector + s.length; }

// The extent of a directory record: little-endian unless below 16.
uint32_t RecordExtent(std::span<const uint8_t> rec) {
    const uint32_t le = bytes::Le32(rec, 2);
    return le < 16 ? bytes::Be32(rec, 6) : le;
}
// The data length: little-endian unless 0.
uint32_t RecordLength(std::span<const uint8_t> rec) {
    const uint32_t le = bytes::Le32(rec, 10);
    return le == 0 ? bytes::Be32(rec, 14) : le;
}

// Sectors to read for `length` bytes at `extent`: at least one, capped at
// kIsoMaxTableBytes and at the session's end.
uint32_t SectorsFor(const OpticalSession& s, uint32_t extent, uint64_t length) {
    uint64_t count = std::max<uint64_t>(1, (length + kCookedSector - 1) / kCookedSector);
    count = std::min<uint64_t>(count, kMaxTableSectors);
    const uint32_t end = SessionEnd(s);
    if (end > extent) count = std::min<uint64_t>(count, end - extent);
    else if (end != 0) count = 1;
    return static_cast<uint32_t>(count);
}

bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n = 0;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// UCS-2 big-endian characters (Joliet).
std::u16string Ucs2Be(std::span<const uint8_t> b) {
    std::u16string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char16_t>(b[i] << 8 | b[i + 1]));
    return out;
}

std::u16string Ansi(std::span<const uint8_t> b) {
    return Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The version suffix: a ';' one before the last unit ends the name, and a
// control character before it goes too; without it a last control character
// is cut.
void CutVersion(std::u16string& name) {
    const size_t n = name.size();
    if (n >= 2 && name[n - 2] == u';') {
        name.resize(n - 2);
        if (!name.empty() && name.back() < 32) name.pop_back();
    } else if (n >= 1 && name.back() < 32) {
        name.pop_back();
    }
}

// "README." is a file name without an extension: the dot only stands
// before the empty extension and is no part of the name.
void CutEmptyExtension(std::u16string& name) {
    if (name.size() > 1 && name.back() == u'.') name.pop_back();
}

void TrimBlanks(std::u16string& s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == 0)) s.pop_back();
}

// A volume identifier as the node's name: Windows-1252 characters up to the
// first NUL (UCS-2 big-endian for Joliet), trailing blanks removed.
std::u16string VolumeName(const uint8_t (&id)[32], int type) {
    std::u16string name;
    if (type == ISO_TYPE_JOLIET) {
        name = Ucs2Be(std::span<const uint8_t>(id, 32));
        const size_t nul = name.find(u'\0');
        if (nul != std::u16string::npos) name.resize(nul);
    } else {
        size_t n = 0;
        while (n < 32 && id[n] != 0) ++n;
        name = Ansi(std::span<const uint8_t>(id, n));
    }
    TrimBlanks(name);
    return name;
}

// The System Use entries of `area` (signature at 0 and 1, length at 2), each
// wholly inside it, up to an "ST" entry or one whose length cannot be right.
// `visit` returns false to stop.
template <typename Visit>
void ForEachSystemUseEntry(std::span<const uint8_t> area, Visit&& visit) {
    size_t at = 0;
    while (at + 4 <= area.size()) {
        const size_t len = area[at + 2];
        if (len < 4 || at + len > area.size()) return;
        if (area[at] == 'S' && area[at + 1] == 'T') return;
        if (!visit(area.subspan(at, len))) return;
        at += len;
    }
}

// The System Use area of a directory record: after the identifier and its
// pad byte (empty when the record has none).
std::span<const uint8_t> SystemUseArea(std::span<const uint8_t> rec) {
    if (rec.size() < 33) return {};
    const size_t idLen = rec[32];
    const size_t at = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
    return at < rec.size() ? rec.subspan(at) : std::span<const uint8_t>{};
}

bool Is(std::span<const uint8_t> entry, char a, char b) { return entry[0] == a && entry[1] == b; }

// Reads `count` sectors one command at a time through the cooked reader.
bool Read(OpticalContext& ctx, uint32_t first, uint32_t count, std::vector<uint8_t>& out) {
    return OpticalReadCooked(ctx, first, count, out) != 0;
}

// Continuation areas (CE) followed for one record at most, and the bytes of
// System Use entries taken for it: a chain that loops or runs on ends there.
constexpr int kMaxContinuations = 32;
constexpr size_t kMaxSystemUseBytes = 16 * 1024;

// A record's System Use entries joined in order: those of its own area, then
// those of each continuation area a CE entry names (a long Rock Ridge name,
// a long link, times ...). An area lies inside one sector of the medium; a
// CE that points past the medium, at an area already taken or whose area
// cannot be read ends the chain, and a length past its sector's end is cut
// there. CE and ST entries are not passed on. Keeps the last sector read:
// the areas of one directory's records share a few sectors.
class SystemUseReader {
public:
    // Without a context only the record's own area is taken.
    explicit SystemUseReader(OpticalContext* ctx) : m_ctx(ctx) {}

    std::vector<uint8_t> Entries(std::span<const uint8_t> rec) {
        std::vector<uint8_t> out;
        std::vector<uint64_t> taken;  // sector << 11 | offset of each area followed
        std::span<const uint8_t> area = SystemUseArea(rec);
        bool full = false;
        for (int hop = 0;; ++hop) {
            uint32_t ceSector = 0, ceOffset = 0, ceLength = 0;
            ForEachSystemUseEntry(area, [&](std::span<const uint8_t> e) {
                if (Is(e, 'C', 'E')) {
                    if (e.size() >= 28) {
                        ceSector = bytes::Le32(e, 4);
                        ceOffset = bytes::Le32(e, 12);
                        ceLength = bytes::Le32(e, 20);
                    }
                    return true;
                }
                full = out.size() + e.size() > kMaxSystemUseBytes;
                if (!full) out.insert(out.end(), e.begin(), e.end());
                return !full;
            });
            if (!m_ctx || full || hop == kMaxContinuations || ceLength == 0 || ceOffset >= kCookedSector ||
                ceSector >= OpticalMediumEnd(*m_ctx))
                break;
            const uint64_t key = uint64_t{ceSector} << 11 | ceOffset;
            if (std::find(taken.begin(), taken.end(), key) != taken.end()) break;
            taken.push_back(key);
            if (!Load(ceSector)) break;
            area = std::span<const uint8_t>(m_sector).subspan(ceOffset,
                                                              std::min<size_t>(ceLength, kCookedSector - ceOffset));
        }
        return out;
    }

private:
    bool Load(uint32_t sector) {
        if (m_loaded && m_at == sector) return true;
        m_loaded = Read(*m_ctx, sector, 1, m_sector);
        m_at = sector;
        return m_loaded;
    }

    OpticalContext* m_ctx;
    std::vector<uint8_t> m_sector;
    uint32_t m_at = 0;
    bool m_loaded = false;
};

// The Rock Ridge name in a record's System Use entries: its NM entries
// (continued ones joined).
bool RockRidgeName(std::span<const uint8_t> systemUse, std::u16string& out) {
    std::string nm;
    bool found = false;
    ForEachSystemUseEntry(systemUse, [&](std::span<const uint8_t> e) {
        if (Is(e, 'N', 'M') && e.size() >= 5 && (e[4] & 0x06) == 0) {  // not "." or ".."
            nm.append(reinterpret_cast<const char*>(e.data() + 5), e.size() - 5);
            found = true;
        }
        return true;
    });
    if (!found || nm.empty()) return false;
    out = IsValidUtf8(nm) ? Utf8ToUtf16(nm) : Cp1252ToUtf16(nm);
    return true;
}

// Directories moved away by the image's maker (deeper than ISO 9660
// allows) are marked by Rock Ridge: where the directory belongs, a file
// record with a "CL" entry names its extent; the moved directory's own
// record, in the relocation folder, carries "RE".
struct Relocation {
    uint32_t childLink = 0;  // CL: the directory that stands here
    bool moved = false;      // RE: listed at its original place instead
};
Relocation RockRidgeRelocation(std::span<const uint8_t> systemUse) {
    Relocation r;
    ForEachSystemUseEntry(systemUse, [&](std::span<const uint8_t> e) {
        if (Is(e, 'C', 'L') && e.size() >= 12) r.childLink = bytes::Le32(e, 4);
        else if (Is(e, 'R', 'E')) r.moved = true;
        return true;
    });
    return r;
}

// The target of a Rock Ridge symbolic link: the components of its SL
// entries joined by "/" ("." and ".." for the current and parent folder, a
// leading "/" for the root); a component continued in the next entry is
// joined without one. False when the record has no SL entry.
bool RockRidgeLinkTarget(std::span<const uint8_t> systemUse, std::string& out) {
    out.clear();
    bool found = false, joinNext = false;
    ForEachSystemUseEntry(systemUse, [&](std::span<const uint8_t> e) {
        if (!Is(e, 'S', 'L') || e.size() < 5) return true;
        found = true;
        for (size_t at = 5; at + 2 <= e.size();) {
            const uint8_t flags = e[at], length = e[at + 1];
            if (at + 2 + length > e.size()) break;
            std::string part;
            if (flags & 0x02) part = ".";
            else if (flags & 0x04) part = "..";
            else if (flags & 0x08) part = "";
            else part.assign(reinterpret_cast<const char*>(e.data() + at + 2), length);
            if (flags & 0x08) out = "/";
            else {
                if (!joinNext && !out.empty() && out.back() != '/') out += '/';
                out += part;
            }
            joinNext = (flags & 0x01) != 0;
            at += 2 + size_t{length};
        }
        return true;
    });
    return found;
}

// The name of a record: with Rock Ridge (`systemUse` given) its NM entries
// when it has them.
std::u16string RecordName(std::span<const uint8_t> rec, int type, const std::vector<uint8_t>* systemUse) {
    if (rec.size() < 33) return {};
    const size_t idLen = std::min<size_t>(rec[32], rec.size() - 33);
    const auto id = rec.subspan(33, idLen);
    std::u16string name;
    if (type == ISO_TYPE_JOLIET) {
        name = Ucs2Be(id);
    } else {
        if (systemUse && RockRidgeName(*systemUse, name)) return name;
        name = Ansi(id);
    }
    CutVersion(name);
    CutEmptyExtension(name);
    return name;
}

// The identifiers of the Rock Ridge versions in use, as an "ER" entry gives
// them: 1.09 and 1.10 (genisoimage, xorriso), 1.12 (draft and final).
bool IsRockRidgeExtension(std::span<const uint8_t> er) {
    if (er.size() < 8) return false;
    const size_t idLen = er[4];
    if (8 + idLen > er.size()) return false;
    const std::string_view id(reinterpret_cast<const char*>(er.data() + 8), idLen);
    return id == "RRIP_1991A" || id == "IEEE_P1282" || id == "IEEE_1282";
}

// A volume node of the current session; it becomes the parent of the next items.
int32_t AddVolume(OpticalContext& ctx, std::u16string_view name, uint32_t start, uint8_t kind) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso) return 0;
    FoundItem item{};
    item.size = kCookedSector;
    item.start = start;
    item.dataMode = st->session.dataMode;
    item.reserved = st->session.sessionNumber;
    item.extra = kind;
    const int32_t id = OpticalAddVolumeNode(ctx, item, name);
    if (id) iso->currentVolumeId = id;
    return id;
}

// A file or folder item of the reader.
FoundHandle AddItem(OpticalContext& ctx, std::u16string_view name, bool folder, uint64_t size, uint32_t start,
                    int32_t parentId, int32_t itemId, uint8_t kind, const uint8_t* localTime) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    FoundItem item{};
    item.attr = folder ? FOUND_ATTR_FOLDER : FOUND_ATTR_FILE;
    item.size = size;
    item.start = start;
    item.parentId = parentId;
    item.itemId = itemId;
    item.dataMode = st ? st->session.dataMode : 0;
    item.extra = kind;
    if (localTime)
        SetOpticalTime(item, 1900 + localTime[0], localTime[1], localTime[2], localTime[3], localTime[4], localTime[5]);
    return OpticalFileItem(ctx, item, name);
}

// Sectors of the session read a chunk at a time for the searches; a chunk
// that fails is read again a sector at a time so that only the bad sectors
// are lost.
class SearchReader {
public:
    SearchReader(OpticalContext& ctx, uint32_t end) : m_ctx(ctx), m_end(end) {}
    const uint8_t* Get(uint32_t sector) {
        if (sector < m_first || sector >= m_first + m_count) {
            m_first = sector;
            m_count = std::min(kSearchChunk, m_end - sector);
            m_ok = Read(m_ctx, sector, m_count, m_chunk);
        }
        if (m_ok) return m_chunk.data() + static_cast<size_t>(sector - m_first) * kCookedSector;
        return Read(m_ctx, sector, 1, m_one) ? m_one.data() : nullptr;
    }

private:
    OpticalContext& m_ctx;
    uint32_t m_end;
    uint32_t m_first = 0, m_count = 0;
    bool m_ok = false;
    std::vector<uint8_t> m_chunk, m_one;
};

// One more unreadable sector of a search: every tenth gives the warning.
void CountBadSector(OpticalContext& ctx, uint32_t& bad) {
    if (++bad % 10 != 0) return;
    const std::string& text = LoadString(IDS_TOO_MANY_BAD_SECTORS);
    OpticalLog(ctx, text, true);
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, text);
}

void ShowReadingSector(OpticalContext& ctx, uint32_t sector, uint32_t end) {
    if (!ctx.progress) return;
    ctx.progress->SetText(IDC_SCAN_TEXT_2, LoadString(IDS_READING_SECTOR) + std::to_string(sector) + " " +
                                               LoadString(IDS_OF) + " " + std::to_string(end));
    ctx.progress->StepMain();
}

void ResetBlock(IsoVolumeBlock& block, int type) {
    block = IsoVolumeBlock{};
    block.type = static_cast<uint8_t>(type);
}

// The checks of a directory's first sector: "." has `sector` as its
// extent in both byte orders, ".." has equal extents in both byte orders
// (for a root: the same as "."), the data lengths of "." agree (for a root:
// and those of ".."). The third record's identifier decides the type: every
// byte at an even position zero reads as UCS-2 (Joliet). `length` receives
// the "." data length.
bool DirectoryCheck(std::span<const uint8_t> buf, uint32_t sector, bool root, uint32_t* length, int* type) {
    if (buf.size() < kCookedSector) return false;
    const size_t dd = buf[0];
    if (dd < 34) return false;
    const size_t ddLen = buf[dd];
    if (ddLen < 34 || dd + ddLen > kCookedSector) return false;
    if (bytes::Le32(buf, 2) != sector || bytes::Be32(buf, 6) != sector) return false;
    const uint32_t parent = bytes::Le32(buf, dd + 2);
    if (parent != bytes::Be32(buf, dd + 6) || (root && parent != sector)) return false;
    const uint32_t len = bytes::Le32(buf, 10);
    if (bytes::Be32(buf, 14) != len) return false;
    const uint32_t parentLen = bytes::Le32(buf, dd + 10);
    if (parentLen != bytes::Be32(buf, dd + 14) || (root && parentLen != len)) return false;
    int t = ISO_TYPE_JOLIET;
    const size_t third = dd + ddLen;
    if (third + 33 <= kCookedSector && buf[third] >= 33 && third + buf[third] <= kCookedSector) {
        const size_t idLen = std::min<size_t>(buf[third + 32], buf[third] - 33u);
        for (size_t i = 0; i < idLen; i += 2)
            if (buf[third + 33 + i] != 0) t = ISO_TYPE_ISO9660;
    }
    if (length) *length = len;
    if (type) *type = t;
    return true;
}

// ---- the record walk ----

constexpr uint8_t kFlagDirectory = 0x02;
// The record is one section of a file stored in several extents: the next
// record holds the file's next section.
constexpr uint8_t kFlagMultiExtent = 0x80;
// Item byte 72: the file's sectors are listed in an OpticalFileExtents.
constexpr uint8_t kExtentListBit = 0x40;

struct Walk {
    IsoVolumeBlock& block;
    int type;
    bool rockRidge;
    std::unordered_set<uint32_t> walked;  // directory extents entered in this walk
    SystemUseReader systemUse;            // with Rock Ridge: each record's entries
};

void WalkDirectory(OpticalContext& ctx, Walk& w, IsoDirEntry dir, int depth, bool check);

struct Section {
    uint32_t extent = 0;
    uint32_t length = 0;
};

struct PendingRecord {
    IsoDirEntry entry;
    bool folder;
    std::string identifier;         // the raw identifier, which every section repeats
    std::vector<Section> sections;  // the file's data, in order (the entry's own first)
    bool continued = false;         // the last section read was flagged: another follows
    uint32_t childLink = 0;         // Rock Ridge CL: the moved directory that stands here
    bool link = false;              // Rock Ridge SL: a symbolic link to `linkTarget`
    std::string linkTarget;
    bool zisofs = false;  // Rock Ridge ZF: the data is compressed
    ZisofsField zfField;  // the entry as recorded
    ZisofsEntry zf;       // as the data is decompressed
    uint64_t zfClaimed = 0;
};

// A sector that may continue a directory: it begins with a record, every
// record fits it, holds its identifier and agrees with itself (extent and
// length both ways), and none is the "." of a directory of its own.
bool ContinuesDirectory(std::span<const uint8_t> sector) {
    if (sector.empty() || sector[0] == 0) return false;
    for (size_t pos = 0; pos < sector.size();) {
        const size_t len = sector[pos];
        if (len == 0) break;  // the rest of the sector is empty
        if (len < 34 || pos + len > sector.size() || 33u + sector[pos + 32] > len) return false;
        const std::span<const uint8_t> rec = sector.subspan(pos, len);
        if (bytes::Le32(rec, 2) != bytes::Be32(rec, 6) || bytes::Le32(rec, 10) != bytes::Be32(rec, 14)) return false;
        if (rec[32] == 1 && rec[33] == 0) return false;  // another directory's "."
        pos += len;
    }
    return true;
}

// The records of a directory's sectors after "." and "..": a length byte of
// 0 (or a record that would cross the sector's end) passes to the next
// sector, a record too short for its identifier is passed over, and one
// whose identifier length is 0 ends the directory when its extent is 0 and
// is passed over otherwise. A later sector whose records are not sound (or
// that begins another directory) ends the directory: a damaged length
// reaches past it. `visit` returns false to stop.
template <typename Visit>
void ForEachRecord(std::span<const uint8_t> buf, Visit&& visit) {
    size_t pos = 0;
    for (int k = 0; k < 2; ++k) {  // "." and ".."
        if (pos >= buf.size()) return;
        const size_t len = buf[pos];
        if (len == 0 || pos % kCookedSector + len > kCookedSector) return;
        pos += len;
    }
    while (pos < buf.size()) {
        if (pos % kCookedSector == 0 &&
            !ContinuesDirectory(buf.subspan(pos, std::min<size_t>(kCookedSector, buf.size() - pos))))
            return;
        const size_t len = buf[pos];
        if (len == 0 || pos % kCookedSector + len > kCookedSector) {  // the rest of this sector is empty
            pos = (pos / kCookedSector + 1) * kCookedSector;
            continue;
        }
        const std::span<const uint8_t> rec = buf.subspan(pos, len);
        pos += len;
        if (len < 33 || 33u + rec[32] > len) continue;
        if (rec[32] == 0) {
            if (RecordExtent(rec) == 0) return;
            continue;
        }
        if (!visit(rec)) return;
    }
}

// The records of one directory (its sectors in `buf`, "." first) to be filed
// under `parentId`. The sections of a file stored in several extents are
// joined into one record; with Rock Ridge, directories moved away are left
// out here and moved ones noted where they belong.
std::vector<PendingRecord> ParseRecords(OpticalContext& ctx, Walk& w, std::span<const uint8_t> buf, uint32_t dirExtent,
                                        int32_t parentId) {
    std::vector<PendingRecord> records;
    ForEachRecord(buf, [&](std::span<const uint8_t> rec) {
        if (ctx.Stopped()) return false;
        PendingRecord* open = !records.empty() && records.back().continued ? &records.back() : nullptr;
        if (open) open->continued = false;  // whatever this record is, it ends or continues that file
        const uint32_t extent = RecordExtent(rec);
        if (extent == dirExtent) return true;
        const uint8_t flags = rec[25];
        // A directory is one extent: a record flagged as a section of a
        // file stored in several is a file, whatever its directory flag says
        // (walking its section as a folder would search the whole medium).
        const bool folder = (flags & kFlagDirectory) != 0 && (flags & kFlagMultiExtent) == 0;
        const std::string_view id(reinterpret_cast<const char*>(rec.data() + 33), rec[32]);
        if (open && !folder && open->identifier == id) {
            open->sections.push_back({extent, RecordLength(rec)});
            open->continued = (flags & kFlagMultiExtent) != 0;
            return true;
        }
        Relocation moved;
        std::vector<uint8_t> systemUse;
        if (w.rockRidge || w.block.rockRidge) systemUse = w.systemUse.Entries(rec);
        if (w.rockRidge) {
            moved = RockRidgeRelocation(systemUse);
            if (moved.moved) return true;  // listed where its CL record stands
        }
        PendingRecord p{};
        IsoDirEntry& e = p.entry;
        e.recordLength = static_cast<uint8_t>(rec.size());
        e.extent = extent;
        e.dataLength = RecordLength(rec);
        std::memcpy(e.recorded, rec.data() + 18, 7);
        e.flags = flags;
        e.identifierLength = rec[32];
        e.name = RecordName(rec, w.type, w.rockRidge ? &systemUse : nullptr);
        e.parentId = parentId;
        p.folder = folder;
        p.identifier = id;
        p.sections.push_back({extent, e.dataLength});
        p.continued = !folder && (flags & kFlagMultiExtent) != 0;
        p.childLink = folder ? 0 : moved.childLink;
        if (!folder && !systemUse.empty()) {
            p.link = RockRidgeLinkTarget(systemUse, p.linkTarget);
            p.zisofs = !p.link && FindZisofsField(systemUse, p.zfField);
        }
        records.push_back(std::move(p));
        return true;
    });
    return records;
}

// A Rock Ridge CL record stands for the directory at its link: it becomes
// that directory when the link holds one ("." pointing at itself).
void FollowChildLink(OpticalContext& ctx, PendingRecord& p) {
    std::vector<uint8_t> buf;
    if (!Read(ctx, p.childLink, 1, buf)) {
        OpticalReportReadError(ctx, "Directory ", p.childLink);
        return;
    }
    uint32_t length = 0;
    if (!DirectoryCheck(buf, p.childLink, false, &length, nullptr)) return;
    p.folder = true;
    p.entry.extent = p.childLink;
    p.entry.dataLength = length;
    p.entry.flags |= kFlagDirectory;
    p.sections.assign(1, {p.childLink, length});
}

// The folder a Rock Ridge image's maker moved deep directories into
// ("rr_moved", ".rr_moved" in the root): it holds nothing but moved
// directories, each listed where it belongs, so the folder itself is not
// listed (as Linux does not list what it holds).
bool IsRelocationFolder(OpticalContext& ctx, const PendingRecord& p) {
    std::u16string lower = p.entry.name;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (lower != u"rr_moved" && lower != u".rr_moved") return false;
    OpticalSessionState* st = CurrentSessionState(ctx);
    std::vector<uint8_t> buf;
    if (!st || !Read(ctx, p.entry.extent, SectorsFor(st->session, p.entry.extent, p.entry.dataLength), buf))
        return false;
    if (!DirectoryCheck(buf, p.entry.extent, false, nullptr, nullptr)) return false;
    bool moved = false, other = false;
    SystemUseReader systemUse(&ctx);
    ForEachRecord(buf, [&](std::span<const uint8_t> rec) {
        if (RockRidgeRelocation(systemUse.Entries(rec)).moved) moved = true;
        else other = true;
        return !other;
    });
    return moved && !other;
}

// How a file with a ZF entry is read: by its compressed data's own header
// (its first sector read), the entry taken only where it agrees; what
// disagreed is logged. False: the file is read as stored.
bool ResolveZisofs(OpticalContext& ctx, PendingRecord& p, std::u16string_view name) {
    std::vector<uint8_t> first;
    ZisofsEntry header;
    const bool hasHeader = p.entry.dataLength >= 16 && Read(ctx, p.entry.extent, 1, first) &&
                           ReadZisofsHeader(first, header);
    std::string note;
    const uint32_t firstPointer = hasHeader ? bytes::Le32(first, 16) : p.entry.dataLength;
    const bool decompress = ResolveZisofsEntry(p.zfField, hasHeader ? &header : nullptr, firstPointer,
                                               p.entry.dataLength, p.zf, note);
    p.zfClaimed = hasHeader && header.uncompressedSize > p.zf.uncompressedSize ? header.uncompressedSize : 0;
    if (!note.empty()) OpticalLog(ctx, Utf16ToUtf8(name) + ": compressed (zisofs) file: " + note + ".");
    return decompress;
}

// Files a directory's records, walking folders at once. A file of several
// sections is one item of their joined size, its sectors listed for the
// saver and the previews.
void FileRecords(OpticalContext& ctx, Walk& w, std::vector<PendingRecord>& records, int depth) {
    const OpticalSessionState* st = CurrentSessionState(ctx);
    for (PendingRecord& p : records) {
        if (ctx.Stopped()) return;
        if (p.childLink) FollowChildLink(ctx, p);
        if (w.rockRidge && depth == 0 && p.folder && IsRelocationFolder(ctx, p)) continue;
        IsoDirEntry& e = p.entry;
        // A file an earlier session's tree of the same kind listed (kept by
        // this session from the one before) is listed and saved once.
        if (!p.folder) {
            const uint8_t session = st ? st->session.sessionNumber : 0;
            const auto key = std::make_tuple(static_cast<uint8_t>(w.rockRidge ? OPTFS_ISO_LOST : w.type), e.extent,
                                             uint64_t{e.dataLength}, e.name);
            const auto [it, added] = ctx.isoFilesListed.emplace(key, session);
            if (!added && it->second < session) continue;
        }
        e.itemId = static_cast<int32_t>(ctx.nextItemId++);
        uint64_t size = e.dataLength;
        uint8_t kind = static_cast<uint8_t>(w.type);
        if (!p.folder && p.sections.size() > 1) {
            OpticalFileExtents list;
            list.key = e.extent;
            for (const Section& s : p.sections) {
                list.sectors.push_back(s.extent);
                list.lengths.push_back(s.length);
                list.totalSize += s.length;
            }
            // The sections are read no further than the medium's end, and
            // all of them together no more than the medium holds; the item
            // keeps the size its records claim, so a file cut here saves as
            // partly recovered.
            OpticalBoundFileExtents(ctx, list, list.totalSize, e.name);
            size = list.totalSize;
            kind |= kExtentListBit;
            ctx.fileExtents.push_back(std::move(list));
        }
        // A symbolic link is the text of its target; a compressed file is
        // as large as its data decompressed (a Joliet record of the same
        // data, which carries no entries, too).
        IsoSessionData* iso = CurrentIsoData(ctx);
        if (!p.folder && p.sections.size() == 1 && iso) {
            // The data of a file another listing of the session resolved
            // (the Rock Ridge names, a Joliet record) is read the same way.
            if (const auto known = iso->zisofsByExtent.find(e.extent);
                known != iso->zisofsByExtent.end() && known->second.compressedSize == e.dataLength) {
                p.zisofs = true;
                p.zf = known->second.entry;
                p.zfClaimed = known->second.claimedSize;
            } else if (p.zisofs) {
                p.zisofs = ResolveZisofs(ctx, p, e.name);
                if (p.zisofs) iso->zisofsByExtent[e.extent] = {p.zf, e.dataLength, p.zfClaimed};
            }
        } else {
            p.zisofs = false;
        }
        if (p.link) size = p.linkTarget.size();
        else if (p.zisofs && p.sections.size() == 1) size = p.zf.uncompressedSize;
        const bool dated = IsoRecordingTimeToLocal(e.recorded);
        if (AddItem(ctx, e.name, p.folder, size, e.extent, e.parentId, e.itemId, kind, dated ? e.recorded : nullptr)) {
            if (p.link) ctx.linkTargets[e.itemId] = p.linkTarget;
            else if (p.zisofs && p.sections.size() == 1) ctx.zisofsFiles[e.itemId] = {p.zf, e.dataLength, p.zfClaimed};
        }
        w.block.dirEntries.push_back(e);
        if (p.folder) WalkDirectory(ctx, w, e, depth + 1, true);
    }
}

void MarkVisited(OpticalContext& ctx, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ctx.visitedSectors.insert(first + i);
}

void WalkDirectory(OpticalContext& ctx, Walk& w, IsoDirEntry dir, int depth, bool check) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    if (!st || ctx.Stopped() || depth > kIsoMaxDepth) return;
    // A directory met again (an extent that points at an ancestor, at itself
    // or at a directory already listed) is not entered twice.
    if (!w.walked.insert(dir.extent).second) return;
    const uint32_t count = SectorsFor(st->session, dir.extent, dir.dataLength);
    std::vector<uint8_t> buf;
    if (!Read(ctx, dir.extent, count, buf)) {
        OpticalReportReadError(ctx, "Directory ", dir.extent);
        if (check) ++ctx.failedDirectories;  // a lost directory's own failure is only reported
        return;
    }
    size_t bytes = buf.size();
    if (check) {
        uint32_t length = 0;
        int type = 0;
        if (!CheckIsoDirectory(buf, ctx, dir.extent, &length, &type)) {
            ++ctx.failedDirectories;
            return;
        }
        dir.dataLength = length;
        if (length)
            bytes = std::min<size_t>(bytes, (uint64_t{length} + kCookedSector - 1) / kCookedSector * kCookedSector);
    }
    MarkVisited(ctx, dir.extent, count);
    auto records = ParseRecords(ctx, w, std::span<const uint8_t>(buf.data(), bytes), dir.extent, dir.itemId);
    // The directory's bytes are let go before walking deeper.
    std::vector<uint8_t>().swap(buf);
    FileRecords(ctx, w, records, depth);
}

// The path table of the block into its entry list.
void LoadPathTable(OpticalContext& ctx, IsoVolumeBlock& block) {
    block.pathEntries.clear();
    const uint32_t size = std::min(block.pathTableSize, kIsoMaxTableBytes);
    if (size == 0) return;
    const uint32_t count = (size + kCookedSector - 1) / kCookedSector;
    std::vector<uint8_t> buf;
    bool bigEndian = block.pathTableBigEndian;
    bool ok = Read(ctx, bigEndian ? block.mPathTableSector : block.lPathTableSector, count, buf);
    if (!ok && !bigEndian) {
        bigEndian = true;
        ok = Read(ctx, block.mPathTableSector, count, buf);
    }
    if (!ok) {
        OpticalReportReadError(ctx, "Path table ", block.mPathTableSector);
        return;
    }
    const std::span<const uint8_t> t(buf.data(), size);
    size_t pos = 0;
    for (uint32_t number = 1; number <= kMaxPathEntries && pos + 8 <= size; ++number) {
        if (ctx.Stopped()) return;
        const uint8_t len = t[pos];
        if (len == 0 || pos + 8 + len > size) break;  // also the all-zero entry that closes a table
        IsoPathEntry e;
        e.identifierLength = len;
        e.extent = bigEndian ? bytes::Be32(t, pos + 2) : bytes::Le32(t, pos + 2);
        e.parent = bigEndian ? bytes::Be16(t, pos + 6) : bytes::Le16(t, pos + 6);
        e.number = static_cast<uint16_t>(number);
        const auto id = t.subspan(pos + 8, len);
        e.name = block.type == ISO_TYPE_JOLIET ? Ucs2Be(id) : Ansi(id);
        block.pathEntries.push_back(std::move(e));
        pos += 8 + len + (len & 1);
    }
}

bool IsJolietDescriptor(std::span<const uint8_t> d) {
    if (d[88] != '%' || d[89] != '/') return false;
    return d[90] == '@' || d[90] == 'C' || d[90] == 'E';
}

// The name of the boot image: the ID string without trailing blanks, ".img".
std::u16string BootImageName(const ElToritoBlock& b) {
    size_t n = 0;
    while (n < sizeof b.idString && b.idString[n] != 0) ++n;
    std::u16string name = Ansi(std::span<const uint8_t>(b.idString, n));
    TrimBlanks(name);
    return name.empty() ? u"BootImage.img" : name + u".img";
}

uint64_t BootImageSize(uint8_t mediaType) {
    switch (mediaType) {
    case 0: return 2048;
    case 1: return 1228800;
    case 2: return 1474560;
    case 3: return 2949120;
    case 4: return 2048000;
    default: return 0;
    }
}

// The entries of a boot catalog's sections, after its validation and
// initial entries: each section header (0x90, or 0x91 for the last) names
// its platform and its number of entries; an entry is bootable (0x88) or
// not (0x00); extension entries (0x44) are passed over. `visit` gets the
// platform and the entry's 32 bytes.
template <typename Visit>
void ForEachSectionEntry(std::span<const uint8_t> catalog, Visit&& visit) {
    constexpr size_t kEntry = 32;
    size_t at = 2 * kEntry;
    while (at + kEntry <= catalog.size()) {
        const uint8_t header = catalog[at];
        if (header != 0x90 && header != 0x91) return;
        const uint8_t platform = catalog[at + 1];
        const uint16_t entries = bytes::Le16(catalog, at + 2);
        at += kEntry;
        for (uint16_t i = 0; i < entries && at + kEntry <= catalog.size(); at += kEntry) {
            const uint8_t indicator = catalog[at];
            if (indicator == 0x44) continue;
            if (indicator != 0x88 && indicator != 0x00) return;
            visit(platform, catalog.subspan(at, kEntry));
            ++i;
        }
        if (header == 0x91) return;
    }
}

std::u16string PlatformName(uint8_t platform) {
    switch (platform) {
    case 0x00: return u"BIOS";
    case 0x01: return u"PowerPC";
    case 0x02: return u"Mac";
    case 0xEF: return u"UEFI";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "Platform%02X", platform);
        return Utf8ToUtf16(text);
    }
    }
}

// The bytes of the FAT volume whose boot sector is `first` (an EFI system
// image), or 0 when it holds none.
uint64_t FatVolumeBytes(std::span<const uint8_t> first) {
    if (first.size() < 512 || first[510] != 0x55 || first[511] != 0xAA) return 0;
    const uint16_t sectorBytes = bytes::Le16(first, 11);
    if (sectorBytes < 512 || sectorBytes > 4096 || (sectorBytes & (sectorBytes - 1)) != 0 || first[13] == 0) return 0;
    const uint32_t sectors = bytes::Le16(first, 19) != 0 ? bytes::Le16(first, 19) : bytes::Le32(first, 32);
    return uint64_t{sectors} * sectorBytes;
}

// The bytes of the disk a hard-disk emulation image holds: the end of its
// master boot record's furthest partition, or 0 when it shows none.
uint64_t MbrDiskBytes(std::span<const uint8_t> first) {
    if (first.size() < 512 || first[510] != 0x55 || first[511] != 0xAA) return 0;
    uint64_t end = 0;
    for (size_t k = 0; k < 4; ++k) {
        const size_t e = 446 + 16 * k;
        if (first[e + 4] == 0) continue;
        end = std::max(end, uint64_t{bytes::Le32(first, e + 8)} + bytes::Le32(first, e + 12));
    }
    return end * 512;
}

// The size of the boot image of a catalog entry (media type, sectors to
// load, first sector): no emulation, the sectors loaded (512 bytes each) or,
// when the entry gives none, the FAT volume the image holds; hard-disk
// emulation, the disk its master boot record describes; a floppy, its size.
uint64_t EntryImageSize(OpticalContext& ctx, uint8_t media, uint16_t loadSectors, uint32_t load) {
    std::vector<uint8_t> first;
    if (media == 0) {
        uint64_t size = uint64_t{loadSectors} * 512;
        if (size == 0 && Read(ctx, load, 1, first)) size = FatVolumeBytes(first);
        return size != 0 ? size : kCookedSector;
    }
    if (media == 4 && Read(ctx, load, 1, first)) {
        const uint64_t disk = MbrDiskBytes(first);
        // No more than the medium holds after the image's start.
        const uint64_t room = (OpticalMediumEnd(ctx) - std::min<uint64_t>(load, OpticalMediumEnd(ctx))) * kCookedSector;
        if (disk != 0 && disk <= room) return disk;
    }
    return BootImageSize(media);
}

// A primary (1) or supplementary (2) descriptor's volume.
void ReadDescriptorVolume(OpticalContext& ctx, int type) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso) return;
    OpticalSession& s = st->session;
    const uint32_t sector = type == ISO_TYPE_ISO9660 ? s.pvdSectors[0] : s.svdSectors[0];
    std::vector<uint8_t> d;
    const bool ok = Read(ctx, sector, 1, d) && d[0] == type && std::memcmp(d.data() + 1, "CD001", 5) == 0;
    if (!ok) {
        OpticalReportReadError(ctx, type == ISO_TYPE_ISO9660 ? "PVD " : "SVD ", sector);
        if (SearchIsoRootAndPathTables(ctx, type) == 0) SearchLostIsoDirectories(ctx, type);
        return;
    }
    if (type == ISO_TYPE_JOLIET && !IsJolietDescriptor(d)) return;
    IsoVolumeBlock& block = type == ISO_TYPE_ISO9660 ? iso->primary : iso->supplementary;
    FreeIsoVolumeBlockLists(block);
    FillIsoVolumeBlock(block, d, static_cast<uint8_t>(type));
    const uint32_t root = RecordExtent(block.rootRecord);
    if (type == ISO_TYPE_ISO9660) {
        s.isoPvdRootSector = root;
        s.isoPvdPathTableSector = block.lPathTableSector;
    } else {
        s.isoSvdRootSector = root;
        s.isoSvdPathTableSector = block.lPathTableSector;
        // A Joliet volume over the primary's own tree is listed once.
        if (s.isoSvdRootSector == s.isoPvdRootSector) return;
    }
    std::u16string name = VolumeName(block.volumeId, type);
    if (name.empty()) name = type == ISO_TYPE_ISO9660 ? u"ISO Volume" : u"JOLIET Volume";
    const bool rockRidge = type == ISO_TYPE_ISO9660 && !ctx.Stopped() && CheckRockRidge(ctx, block);
    block.rockRidge = rockRidge;
    AddVolume(ctx, name, sector, static_cast<uint8_t>(type));
    const bool usable = block.pathTableSize || block.volumeSpaceSize || block.logicalBlockSize ||
                        std::any_of(std::begin(block.rootRecord), std::end(block.rootRecord),
                                    [](uint8_t b) { return b != 0; });
    if (usable) ReadPathTable(ctx, block, false);
    if (!rockRidge || ctx.Stopped()) return;
    FreeIsoVolumeBlockLists(block);
    FillIsoVolumeBlock(block, d, static_cast<uint8_t>(type));
    block.rockRidge = true;
    AddVolume(ctx, u"RockRidge Volume", sector, OPTFS_ISO_LOST);
    ReadPathTable(ctx, block, true);
}

// The El Torito boot record at sector 17: false when the reader ends there.
bool ReadBootRecord(OpticalContext& ctx) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso) return false;
    const OpticalSession& s = st->session;
    if (!s.bootRecordFound) return true;
    if (s.bootRecordSector != 17) return false;
    std::vector<uint8_t> d;
    if (!Read(ctx, 17, 1, d)) {
        OpticalReportReadError(ctx, "BVD ", 17);
        return false;
    }
    ElToritoBlock& b = iso->boot;
    b = ElToritoBlock{};
    b.type = d[0];
    std::memcpy(b.standardId, d.data() + 1, 5);
    b.version = d[6];
    std::memcpy(b.bootSystemId, d.data() + 7, 32);
    b.catalogSector = bytes::Le32(d, 71);
    const int32_t node = AddVolume(ctx, u"Bootable Disc", 17, 0);
    std::vector<uint8_t> c;
    if (!Read(ctx, b.catalogSector, 1, c)) {
        OpticalReportReadError(ctx, "BVD ", b.catalogSector);
        return false;
    }
    b.headerId = c[0];
    b.platformId = c[1];
    std::memcpy(b.idString, c.data() + 4, 24);
    b.keyBytes = bytes::Le16(c, 30);
    b.bootIndicator = c[32];
    b.mediaType = c[33];
    b.loadSector = bytes::Le32(c, 40);
    if (!node) return true;
    AddItem(ctx, u"BootCatalog.cat", false, kCookedSector, b.catalogSector, node,
            static_cast<int32_t>(ctx.nextItemId++), 0, nullptr);
    AddItem(ctx, BootImageName(b), false, EntryImageSize(ctx, b.mediaType & 0x0F, bytes::Le16(c, 38), b.loadSector),
            b.loadSector, node, static_cast<int32_t>(ctx.nextItemId++), 0, nullptr);
    // The images of the catalog's sections (UEFI, other platforms), each
    // named by its number and platform: they need lie in no directory.
    int number = 2;
    ForEachSectionEntry(c, [&](uint8_t platform, std::span<const uint8_t> e) {
        const uint32_t load = bytes::Le32(e, 8);
        if (load == 0 || load >= OpticalMediumEnd(ctx)) return;
        const uint64_t size = EntryImageSize(ctx, e[1] & 0x0F, bytes::Le16(e, 6), load);
        std::u16string name = u"BootImage" + Utf8ToUtf16(std::to_string(number++)) + u"-" + PlatformName(platform) +
                              u".img";
        AddItem(ctx, name, false, size, load, node, static_cast<int32_t>(ctx.nextItemId++), 0, nullptr);
    });
    return true;
}

// One sector of the session-history chain, and the sectors it names.
void WalkHistorySector(OpticalContext& ctx, uint32_t sector, int depth) {
    if (ctx.Stopped() || depth > kIsoMaxDepth || ctx.sessionHistory.size() >= kMaxHistorySectors) return;
    if (std::find(ctx.sessionHistory.begin(), ctx.sessionHistory.end(), sector) != ctx.sessionHistory.end()) return;
    ctx.sessionHistory.push_back(sector);
    std::vector<uint8_t> buf;
    if (!Read(ctx, sector, 1, buf)) return;
    uint32_t loaded = 1;  // sectors joined into buf
    size_t pos = 0;
    // Joins the next sectors until `need` bytes from pos are in buf.
    auto have = [&](size_t need) {
        while (pos + need > buf.size()) {
            if (loaded >= kIsoMaxTableBytes / kCookedSector / 64) return false;
            std::vector<uint8_t> next;
            if (!Read(ctx, sector + loaded, 1, next)) return false;
            buf.insert(buf.end(), next.begin(), next.end());
            ++loaded;
        }
        return true;
    };
    while (!ctx.Stopped()) {
        if (!have(16)) return;
        const uint32_t length = bytes::Le32(buf, pos + 8);
        const uint32_t advance = length & 0xFFFF;
        if (advance == 0 || length > kMaxHistoryRecord) return;
        if (!have(std::max<size_t>(length, 16))) return;
        const uint32_t number = bytes::Le32(buf, pos + 12);
        const uint32_t recordSector = sector + static_cast<uint32_t>(pos / kCookedSector);
        if (std::memcmp(buf.data() + pos + 5, "CES", 3) == 0) {
            if (number != 15) {
                if (!have(16 + kCookedSector)) return;
                const std::span<const uint8_t> desc(buf.data() + pos + 16, kCookedSector);
                const bool cd0 = std::memcmp(desc.data() + 1, "CD0", 3) == 0;
                if (cd0 && desc[0] == 1) AddVolumeRootItem(desc, ctx, recordSector, ISO_TYPE_ISO9660);
                else if (cd0 && desc[0] == 2) AddVolumeRootItem(desc, ctx, recordSector, ISO_TYPE_JOLIET);
                else return;
            }
        } else if (number > 15) {
            WalkHistorySector(ctx, number, depth + 1);
        }
        pos += advance;
    }
}

}  // namespace

// ---- public ----

IsoSessionData* CurrentIsoData(OpticalContext& ctx) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    if (!st) return nullptr;
    if (!st->iso) st->iso = std::make_shared<IsoSessionData>();
    return st->iso.get();
}

void FreeIsoVolumeBlockLists(IsoVolumeBlock& block) {
    block.pathEntries.clear();
    block.dirEntries.clear();
}

void FillIsoVolumeBlock(IsoVolumeBlock& block, std::span<const uint8_t> d, uint8_t type) {
    auto copy = [&](uint8_t* to, size_t at, size_t n) {
        if (bytes::Fits(d, at, n)) std::memcpy(to, d.data() + at, n);
    };
    block.type = type;
    copy(block.standardId, 1, 5);
    block.version = bytes::U8(d, 6);
    copy(block.systemId, 8, 32);
    copy(block.volumeId, 40, 32);
    block.volumeSpaceSize = bytes::Le32(d, 80);
    block.volumeSetSize = bytes::Le16(d, 120);
    block.volumeSequence = bytes::Le16(d, 124);
    block.logicalBlockSize = bytes::Le16(d, 128);
    block.pathTableSize = bytes::Le32(d, 132);
    block.lPathTableSector = bytes::Le32(d, 140);
    block.optionalLPathTableSector = bytes::Le32(d, 144);
    block.mPathTableSector = bytes::Be32(d, 148);
    copy(block.rootRecord, 156, 34);
    copy(block.dataPreparerId, 446, 128);
    copy(block.applicationId, 574, 128);
    copy(block.created, 813, 17);
    copy(block.modified, 830, 17);
    copy(block.expires, 847, 17);
    copy(block.effective, 864, 17);
    block.fileStructureVersion = bytes::U8(d, 881);
    block.pathTableBigEndian = false;
    block.loaded = 1;
}

std::u16string IsoRecordName(std::span<const uint8_t> rec, int type, bool rockRidge) {
    if (!rockRidge || type == ISO_TYPE_JOLIET) return RecordName(rec, type, nullptr);
    const std::vector<uint8_t> systemUse = SystemUseReader(nullptr).Entries(rec);
    return RecordName(rec, type, &systemUse);
}

bool IsoRecordingTimeToLocal(uint8_t recorded[7]) {
    if (recorded[1] == 0 || recorded[2] == 0) return false;
    std::tm tm{};
    tm.tm_year = recorded[0];
    tm.tm_mon = recorded[1] - 1;
    tm.tm_mday = recorded[2];
    tm.tm_hour = recorded[3];
    tm.tm_min = recorded[4];
    tm.tm_sec = recorded[5];
    const auto offset = static_cast<int8_t>(recorded[6]);
    const time_t utc = timegm(&tm) - static_cast<time_t>(offset) * 15 * 60;
    std::tm local{};
    if (!localtime_r(&utc, &local) || local.tm_year < 0 || local.tm_year > 255) return false;
    recorded[0] = static_cast<uint8_t>(local.tm_year);
    recorded[1] = static_cast<uint8_t>(local.tm_mon + 1);
    recorded[2] = static_cast<uint8_t>(local.tm_mday);
    recorded[3] = static_cast<uint8_t>(local.tm_hour);
    recorded[4] = static_cast<uint8_t>(local.tm_min);
    recorded[5] = static_cast<uint8_t>(local.tm_sec);
    recorded[6] = 0;
    return true;
}

int CheckIsoRootDirectory(std::span<const uint8_t> buf, uint32_t sector, int* type) {
    return DirectoryCheck(buf, sector, true, nullptr, type) ? 1 : 0;
}

int CheckIsoDirectory(std::span<const uint8_t> buf, OpticalContext& ctx, uint32_t sector, uint32_t* length, int* type) {
    int t = 0;
    if (!DirectoryCheck(buf, sector, false, length, &t)) return 0;
    if (t == ISO_TYPE_JOLIET) ++ctx.jolietLookingDirs;
    else ++ctx.isoLookingDirs;
    if (type) *type = t;
    return 1;
}

int CheckIsoPathTable(IsoPathTableCandidate& c, OpticalContext& ctx, std::span<const uint8_t> first, uint32_t sector) {
    if (first.size() < kCookedSector || first[0] != 1) return 0;
    bool bigEndian;
    if (bytes::Le16(first, 6) == 1) bigEndian = false;
    else if (bytes::Be16(first, 6) == 1) bigEndian = true;
    else return 0;
    auto parentAt = [&](std::span<const uint8_t> t, size_t at) {
        return bigEndian ? bytes::Be16(t, at + 6) : bytes::Le16(t, at + 6);
    };
    auto extentAt = [&](std::span<const uint8_t> t, size_t at) {
        return bigEndian ? bytes::Be32(t, at + 2) : bytes::Le32(t, at + 2);
    };
    const size_t second = 10;  // 8 + identifier 1 + pad
    const uint8_t len2 = first[second];
    if (len2 == 0 || first[second + 1] != first[1] || parentAt(first, second) != 1 || second + 8 + len2 > kCookedSector)
        return 0;
    // The table is followed into the next sectors up to its closing entry.
    const OpticalSessionState* st = CurrentSessionState(ctx);
    const uint32_t end = st ? SessionEnd(st->session) : 0;
    std::vector<uint8_t> table(first.begin(), first.begin() + kCookedSector);
    auto have = [&](size_t need) {
        while (need > table.size()) {
            const uint32_t next = sector + static_cast<uint32_t>(table.size() / kCookedSector);
            if (table.size() >= kIsoMaxTableBytes || next >= end) return false;
            std::vector<uint8_t> more;
            if (!Read(ctx, next, 1, more)) return false;
            table.insert(table.end(), more.begin(), more.end());
        }
        return true;
    };
    size_t pos = 0;
    for (uint32_t n = 0; n < kMaxPathEntries && !ctx.Stopped(); ++n) {
        if (!have(pos + 8)) break;
        const uint8_t len = table[pos];
        if (len == 0) break;  // the closing entry (length, extent and parent 0) or damage
        if (!have(pos + 8 + len)) break;
        pos += 8 + len + (len & 1);
    }
    c.rootExtent = extentAt(table, 0);
    c.sector = sector;
    c.size = static_cast<uint32_t>(std::min<size_t>(pos, kIsoMaxTableBytes));
    c.bigEndian = bigEndian;
    c.type = ISO_TYPE_JOLIET;
    for (size_t i = 0; i < len2; i += 2)
        if (first[second + 8 + i] != 0) c.type = ISO_TYPE_ISO9660;
    return 1;
}

int CheckRockRidge(OpticalContext& ctx, const IsoVolumeBlock& block) {
    const uint32_t root = RecordExtent(block.rootRecord);
    std::vector<uint8_t> buf;
    if (!Read(ctx, root, 1, buf) || !CheckIsoRootDirectory(buf, root, nullptr)) return 0;
    // The layout of Rock Ridge 1.09 as genisoimage writes it: SP, RR, PX.
    if (buf[0] > 48 && buf[32] == 1 && buf[36] == 7 && buf[43] == 5 && buf[46] == 'P' && buf[47] == 'X') return 1;
    // Otherwise the root's "." record opens with the SP entry and names the
    // extension in an ER entry, in its System Use area or in the
    // continuation area a CE entry points to (xorriso, Rock Ridge 1.10 and
    // 1.12 alike).
    const std::span<const uint8_t> dot(buf.data(), buf[0]);
    if (dot[32] != 1 || !bytes::Fits(dot, 34, 7) || dot[34] != 'S' || dot[35] != 'P' || dot[36] != 7 ||
        dot[38] != 0xBE || dot[39] != 0xEF)
        return 0;
    bool named = false;
    ForEachSystemUseEntry(SystemUseReader(&ctx).Entries(dot), [&](std::span<const uint8_t> e) {
        named = Is(e, 'E', 'R') && IsRockRidgeExtension(e);
        return !named;
    });
    return named ? 1 : 0;
}

namespace {

// The question of a damaged volume, once a scan (never from inside a
// search); true when the search ran.
bool OfferAdvancedSearch(OpticalContext& ctx, int type) {
    if (ctx.advancedSearchAsked || ctx.advancedSearchDeclined || ctx.advancedSearchRunning || ctx.Stopped())
        return false;
    if (OpticalAsk(ctx, LoadString(IDS_ASK_OPTICAL_ADVANCED_SCAN), ANSWER_NO) != ANSWER_YES) {
        ctx.advancedSearchDeclined = 1;
        return false;
    }
    ctx.advancedSearchAsked = 1;
    if (SearchIsoRootAndPathTables(ctx, type) == 0) SearchLostIsoDirectories(ctx, type);
    return true;
}

}  // namespace

void ReadPathTable(OpticalContext& ctx, IsoVolumeBlock& block, bool rockRidge) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso || ctx.Stopped()) return;
    ctx.failedDirectories = 0;
    if (!rockRidge) LoadPathTable(ctx, block);
    const uint32_t root = RecordExtent(block.rootRecord);
    const uint32_t length = RecordLength(block.rootRecord);
    bool usable = root != 0 && length != 0;
    std::vector<uint8_t> buf;
    uint32_t count = 0;
    if (usable) {
        count = SectorsFor(st->session, root, length);
        if (!Read(ctx, root, count, buf)) {
            OpticalReportReadError(ctx, "Root directory ", root);
            usable = false;
        } else {
            usable = CheckIsoRootDirectory(buf, root, nullptr) != 0;
        }
    }
    if (!usable) {
        // A volume whose root cannot be read is damaged, not empty (an image
        // cut before its root would read as a sound empty volume): the
        // advanced search is offered as for a damaged descriptor; without
        // it the tree is rebuilt from the path table where there is one.
        if (OfferAdvancedSearch(ctx, block.type)) return;
        if (!block.pathEntries.empty()) WalkPathTableRoot(ctx, block);
        else SearchLostIsoDirectories(ctx, block.type);
        return;
    }
    Walk w{block, block.type, rockRidge, {}, SystemUseReader(&ctx)};
    w.walked.insert(root);
    MarkVisited(ctx, root, count);
    auto records = ParseRecords(ctx, w, buf, root, iso->currentVolumeId);
    std::vector<uint8_t>().swap(buf);
    FileRecords(ctx, w, records, 0);
    if (ctx.failedDirectories && !ctx.Stopped()) SearchLostIsoDirectories(ctx, block.type);
}

void WalkPathTableRoot(OpticalContext& ctx, IsoVolumeBlock& block) {
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!iso) return;
    Walk w{block, block.type, false, {}, SystemUseReader(&ctx)};
    const std::vector<IsoPathEntry> entries = block.pathEntries;
    for (size_t i = 1; i < entries.size(); ++i) {
        if (ctx.Stopped()) return;
        const IsoPathEntry& p = entries[i];
        if (p.parent != 1) continue;
        IsoDirEntry d;
        d.extent = p.extent;
        d.dataLength = kCookedSector;
        d.flags = 0x02;
        d.identifierLength = p.identifierLength;
        d.name = p.name;
        d.parentId = iso->currentVolumeId;
        d.itemId = static_cast<int32_t>(ctx.nextItemId++);
        AddItem(ctx, d.name, true, kCookedSector, d.extent, d.parentId, d.itemId, block.type, nullptr);
        block.dirEntries.push_back(d);
        WalkDirectory(ctx, w, d, 1, true);
    }
    if (ctx.failedDirectories && !ctx.Stopped()) SearchLostIsoDirectories(ctx, block.type);
}

namespace {

// Marks a sector search as running while it lives.
struct SearchRunning {
    explicit SearchRunning(OpticalContext& c) : ctx(c) { ++ctx.advancedSearchRunning; }
    ~SearchRunning() { --ctx.advancedSearchRunning; }
    SearchRunning(const SearchRunning&) = delete;
    SearchRunning& operator=(const SearchRunning&) = delete;
    OpticalContext& ctx;
};

// The Rock Ridge tree of a primary volume the search found (its descriptor
// lost): the root's own "." record says whether the volume carries Rock
// Ridge, and the tree is then listed a second time with its names, as from
// a sound descriptor. `found` is the block as the search made it.
void ReadFoundRockRidge(OpticalContext& ctx, IsoVolumeBlock& block, const IsoVolumeBlock& found, uint32_t descriptor) {
    if (ctx.Stopped() || found.type != ISO_TYPE_ISO9660 || !CheckRockRidge(ctx, found)) return;
    block = found;
    block.rockRidge = true;
    OpticalLog(ctx,
               "The volume's descriptor is lost; its root's own records carry Rock Ridge: the Rock Ridge tree is "
               "read from the root at sector " +
                   std::to_string(RecordExtent(found.rootRecord)) + ".");
    AddVolume(ctx, u"RockRidge Volume", descriptor, OPTFS_ISO_LOST);
    ReadPathTable(ctx, block, true);
}

}  // namespace

int SearchIsoRootAndPathTables(OpticalContext& ctx, int type) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso || ctx.Stopped()) return 0;
    const SearchRunning running(ctx);
    OpticalSession& s = st->session;
    const uint32_t start = s.startSector, end = SessionEnd(s);
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, LoadString(IDS_SEARCHING_DIRECTORIES));
    OpticalLog(ctx, LoadString(IDS_MEDIA_CORRUPT_ADVANCE_MODE));
    OpticalLog(ctx, LoadString(IDS_SEARCHING_ROOT_AND_PATH_TABLES));
    if (ctx.progress) {
        ctx.progress->SetMainRange(0, s.length);
        ctx.progress->SetMainStep(1);
    }
    int roots = 0;
    std::vector<IsoPathTableCandidate> candidates;
    uint32_t bad = 0;
    SearchReader reader(ctx, end);
    for (uint32_t sector = start + 18; sector < end && sector >= start; ++sector) {
        if (ctx.Stopped()) break;
        ShowReadingSector(ctx, sector, end);
        const uint8_t* p = reader.Get(sector);
        if (!p) {
            CountBadSector(ctx, bad);
            continue;
        }
        const std::span<const uint8_t> one(p, kCookedSector);
        int t = 0;
        if (CheckIsoRootDirectory(one, sector, &t)) {
            if (type != ISO_TYPE_ANY && t != type) break;
            OpticalLog(ctx, Format(IDS_ROOT_DIRECTORY_FOUND_AT, static_cast<long>(sector)));
            const std::u16string name = t == ISO_TYPE_ISO9660 ? u"ISO 9660" : u"JOLIET";
            const uint32_t descriptor = start + (t == ISO_TYPE_ISO9660 ? 16 : 17);
            AddVolume(ctx, name, descriptor, static_cast<uint8_t>(t));
            OpticalLog(ctx, LoadString(IDS_TREE_FROM_ROOT_DIRECTORY) + Utf16ToUtf8(name));
            IsoVolumeBlock& block = t == ISO_TYPE_ISO9660 ? iso->primary : iso->supplementary;
            ResetBlock(block, t);
            std::memcpy(block.rootRecord, p, sizeof block.rootRecord);
            if (t == ISO_TYPE_ISO9660) {
                s.pvdSectors[0] = descriptor;
                s.isoPvdRootSector = sector;
            } else {
                s.svdSectors[0] = descriptor;
                s.isoSvdRootSector = sector;
            }
            const IsoVolumeBlock found = block;
            ReadPathTable(ctx, block, false);
            ReadFoundRockRidge(ctx, block, found, descriptor);
            if (++roots == 2) break;
        } else if (roots == 0 && candidates.size() < 4) {
            IsoPathTableCandidate c;
            if (CheckIsoPathTable(c, ctx, one, sector)) {
                candidates.push_back(c);
                OpticalLog(ctx, Format(IDS_PATH_TABLE_FOUND_AT, static_cast<long>(sector)));
            }
        }
    }
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, "");
    if (roots) return 1;
    // The L and M tables of one volume share a root extent: the larger of each
    // pair is taken, two volumes at most.
    std::vector<IsoPathTableCandidate> taken;
    for (const IsoPathTableCandidate& c : candidates) {
        auto same = std::find_if(taken.begin(), taken.end(),
                                 [&](const IsoPathTableCandidate& t) { return t.rootExtent == c.rootExtent; });
        if (same != taken.end()) {
            if (c.size > same->size) *same = c;
        } else if (taken.size() < 2) {
            taken.push_back(c);
        }
    }
    int result = 0;
    for (const IsoPathTableCandidate& c : taken) {
        if (ctx.Stopped() || c.size <= 18) continue;
        const int t = c.type;
        const std::u16string name = t == ISO_TYPE_ISO9660 ? u"ISO 9660" : u"JOLIET";
        const uint32_t descriptor = start + (t == ISO_TYPE_ISO9660 ? 16 : 17);
        AddVolume(ctx, name, descriptor, static_cast<uint8_t>(t));
        OpticalLog(ctx, LoadString(IDS_TREE_FROM_PATH_TABLE) + Utf16ToUtf8(name));
        IsoVolumeBlock& block = t == ISO_TYPE_ISO9660 ? iso->primary : iso->supplementary;
        ResetBlock(block, t);
        block.pathTableSize = c.size;
        block.lPathTableSector = block.mPathTableSector = c.sector;
        block.pathTableBigEndian = c.bigEndian;
        if (t == ISO_TYPE_ISO9660) {
            s.isoPvdRootSector = c.rootExtent;
            s.isoPvdPathTableSector = c.sector;
            s.pvdSectors[0] = descriptor;
        } else {
            s.isoSvdRootSector = c.rootExtent;
            s.isoSvdPathTableSector = c.sector;
            s.svdSectors[0] = descriptor;
        }
        ReadPathTable(ctx, block, false);
        result = 2;
    }
    if (result == 0) OpticalLog(ctx, LoadString(IDS_NO_ROOT_OR_PATH_TABLE));
    return result;
}

int SearchLostIsoDirectories(OpticalContext& ctx, int type) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!st || !iso || ctx.Stopped() || st->session.udfFound) return 0;
    const SearchRunning running(ctx);
    OpticalSession& s = st->session;
    const uint32_t start = s.startSector, end = SessionEnd(s);
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, LoadString(IDS_SEARCHING_BROKEN_DIRECTORIES));
    OpticalLog(ctx, LoadString(IDS_MEDIA_SEVERELY_CORRUPTED));
    OpticalLog(ctx, LoadString(IDS_SEARCHING_BROKEN_ENTRIES));
    if (ctx.progress) {
        ctx.progress->SetMainRange(0, s.length);
        ctx.progress->SetMainStep(1);
    }
    int found = 0;
    uint32_t bad = 0;
    SearchReader reader(ctx, end);
    for (uint32_t sector = start + 19; sector < end && sector >= start; ++sector) {
        if (ctx.Stopped()) break;
        if (ctx.visitedSectors.count(sector)) continue;
        ShowReadingSector(ctx, sector, end);
        const uint8_t* p = reader.Get(sector);
        if (!p) {
            CountBadSector(ctx, bad);
            continue;
        }
        uint32_t length = 0;
        int t = 0;
        if (!CheckIsoDirectory(std::span<const uint8_t>(p, kCookedSector), ctx, sector, &length, &t)) continue;
        if (type != ISO_TYPE_ANY && t != type) break;
        const bool iso9660 = t == ISO_TYPE_ISO9660;
        const uint32_t descriptor = start + (iso9660 ? 16 : 17);
        const bool firstOfKind = iso9660 ? ctx.isoLookingDirs == 1 && s.pvdCount == 0
                                         : ctx.jolietLookingDirs == 1 && s.svdCount == 0;
        if (firstOfKind || iso->currentVolumeId == 0)
            AddVolume(ctx, iso9660 ? u"ISO 9660" : u"JOLIET", descriptor, static_cast<uint8_t>(t));
        if (ctx.failedDirectories) {
            ctx.failedDirectories = 0;
            AddVolume(ctx, iso9660 ? u"ISO 9660 Lost Folder" : u"JOLIET Lost Folder", descriptor,
                      static_cast<uint8_t>(t + 3));
        }
        IsoVolumeBlock& block = iso9660 ? iso->primary : iso->supplementary;
        ResetBlock(block, t);
        std::memcpy(block.rootRecord, p, sizeof block.rootRecord);
        if (iso9660) s.pvdSectors[0] = descriptor;
        else s.svdSectors[0] = descriptor;

        IsoDirEntry d;
        d.extent = sector;
        d.dataLength = length;
        d.flags = 0x02;
        d.parentId = iso->currentVolumeId;
        d.itemId = static_cast<int32_t>(ctx.nextItemId + 1);
        ctx.nextItemId += 2;
        char name[32];
        std::snprintf(name, sizeof name, "DIR_%ld", static_cast<long>(sector));
        d.name = Utf8ToUtf16(name);
        OpticalLog(ctx, LoadString(IDS_DIRECTORY_FOUND_TREE) + name);
        AddItem(ctx, d.name, true, length, sector, d.parentId, d.itemId, static_cast<uint8_t>(t), nullptr);
        block.dirEntries.push_back(d);
        ++found;
        Walk w{block, t, false, {}, SystemUseReader(&ctx)};
        WalkDirectory(ctx, w, d, 1, false);
    }
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, "");
    if (found == 0) OpticalLog(ctx, LoadString(IDS_NO_DIRECTORY_FOUND));
    return found;
}

void AddVolumeRootItem(std::span<const uint8_t> descriptor, OpticalContext& ctx, uint32_t sector, int type) {
    IsoSessionData* iso = CurrentIsoData(ctx);
    if (!iso || descriptor.size() < kCookedSector) return;
    IsoVolumeBlock& block = type == ISO_TYPE_ISO9660 ? iso->primary : iso->supplementary;
    FreeIsoVolumeBlockLists(block);
    FillIsoVolumeBlock(block, descriptor, static_cast<uint8_t>(type));
    // An older Joliet volume over the older primary's tree is listed once.
    if (type == ISO_TYPE_JOLIET && RecordExtent(iso->supplementary.rootRecord) == RecordExtent(iso->primary.rootRecord))
        return;
    AddVolume(ctx, VolumeName(block.volumeId, type) + Utf8ToUtf16(LoadString(IDS_OLD_VOLUME_SUFFIX)), sector,
              static_cast<uint8_t>(type));
    ReadPathTable(ctx, block, false);
}

void WalkSessionHistory(OpticalContext& ctx, uint32_t sector) { WalkHistorySector(ctx, sector, 0); }

void ReadVolumeDescriptors(OpticalContext& ctx) {
    OpticalSessionState* st = CurrentSessionState(ctx);
    if (!st || !CurrentIsoData(ctx)) return;
    const OpticalSession& s = st->session;
    if (s.pvdCount == 0 && s.svdCount == 0 && !s.udfFound) {
        bool search = ctx.advancedSearchAsked != 0;
        if (!search) search = OpticalAsk(ctx, LoadString(IDS_ASK_OPTICAL_ADVANCED_SCAN), ANSWER_NO) == ANSWER_YES;
        if (search && !ctx.Stopped()) {
            ctx.advancedSearchAsked = 1;
            if (SearchIsoRootAndPathTables(ctx, ISO_TYPE_ANY) == 0) SearchLostIsoDirectories(ctx, ISO_TYPE_ANY);
        }
    } else {
        if (s.pvdCount && !ctx.Stopped()) {
            ReadDescriptorVolume(ctx, ISO_TYPE_ISO9660);
        } else if (s.svdCount && !s.udfFound && !ctx.Stopped()) {
            // Every ISO 9660 volume has a primary descriptor: a supplementary
            // one alone means it was lost. The primary tree (and its Rock
            // Ridge names) is searched for, as for a descriptor that cannot be read.
            OpticalLog(ctx, "The session's primary volume descriptor is missing; its ISO 9660 tree is searched for.");
            SearchIsoRootAndPathTables(ctx, ISO_TYPE_ISO9660);
        }
        if (s.svdCount && !ctx.Stopped()) ReadDescriptorVolume(ctx, ISO_TYPE_JOLIET);
    }
    if (ctx.Stopped() || !ReadBootRecord(ctx) || ctx.Stopped()) return;
    if (ctx.media.sessionTableFound) WalkSessionHistory(ctx, ctx.media.sessionTableSector);
}

}  // namespace morvane
