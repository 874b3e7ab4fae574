// Probes of container and document formats: Sun audio, AVI, RAR, ZIP, HTML
// and the Office probe (OLE compound files and Office Open XML packages).
#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "signatures/FileEnds.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

using probe::Be32;
using probe::ClampToSource;
using probe::FileEnd;
using probe::kNoLimit;
using probe::Le16;
using probe::Le32;
using probe::Le64;
using probe::ProbeCursor;

namespace {
// Upper bound on the records any walk visits; real files stay far below.
constexpr uint32_t kMaxRecords = 1u << 20;
}  // namespace

// ---- Sun audio --------------------------------------------------------------------

int ProbeAuFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 512);
    const uint8_t* p = cur.At(0, 12);
    if (!p || std::memcmp(p, ".snd", 4) != 0) return 0;
    const uint32_t dataSize = Be32(p + 8);
    if (dataSize == 0xFFFFFFFFu) return 0;  // "size unknown": leave it to the engine's own sizing
    // Added in 64 bits: a 32-bit sum wraps on a damaged header.
    const uint64_t size = uint64_t{Be32(p + 4)} + dataSize;
    if (size < 24 || size > cur.BytesLeft()) return 0;
    out.size = size;
    return 1;
}

// ---- AVI ----------------------------------------------------------------------------

int ProbeAviFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 1024);
    const uint8_t* p = cur.At(0, 16);
    if (!p || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "AVI ", 4) != 0 ||
        std::memcmp(p + 12, "LIST", 4) != 0)
        return 0;
    const uint64_t firstRiff = 8 + uint64_t{Le32(p + 4)};
    FileEnd end = probe::RiffEnd(cur, maxSize);
    if (end.size != 0) {
        // The chunks of the first RIFF are walked as far as it is held: where
        // a chunk header cannot stand, the data is not the movie's and the
        // file ends there, cut.
        const uint64_t walked = probe::AviChunksEnd(cur, std::min(end.size, firstRiff));
        if (walked < end.size && walked < firstRiff) end = {walked, true};
    }
    out.size = end.size;
    out.cut = end.cut;
    return 1;
}

namespace probe {

namespace {

// A chunk name of a movie's streams: two digits of the stream and a kind
// ("00dc", "01wb"), or an index of OpenDML ("ix00").
bool IsStreamChunk(const uint8_t* id) {
    const auto digit = [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (std::memcmp(id, "ix", 2) == 0) return digit(id[2]) && digit(id[3]);
    if (!digit(id[0]) || !digit(id[1])) return false;
    for (const char* kind : {"dc", "db", "wb", "tx", "pc"})
        if (std::memcmp(id + 2, kind, 2) == 0) return true;
    return false;
}

bool IsFourCc(const uint8_t* id) {
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
}

}  // namespace

uint64_t AviChunksEnd(ProbeCursor& cur, uint64_t end) {
    // Top level: 12 bytes of RIFF header, then chunks (LIST hdrl, LIST movi,
    // idx1, JUNK ...), each padded to an even length. Inside LIST movi:
    // stream chunks and LIST rec, JUNK.
    uint64_t pos = 12;
    uint64_t listEnd = 0;  // the end of the movi list the walk is in; 0: top level
    for (uint32_t n = 0; n < kMaxRecords && !cur.Source().Aborted(); ++n) {
        if (listEnd != 0 && pos >= listEnd) {
            pos = listEnd;
            listEnd = 0;
        }
        if (pos >= end) return end;
        const uint8_t* c = cur.At(pos, 12);
        if (!c) return pos;
        const uint64_t size = Le32(c + 4);
        const uint64_t next = pos + 8 + size + (size & 1);
        const uint64_t limit = listEnd != 0 ? listEnd : end;
        const bool list = std::memcmp(c, "LIST", 4) == 0;
        if (listEnd != 0) {
            if (!(IsStreamChunk(c) || std::memcmp(c, "JUNK", 4) == 0 || (list && std::memcmp(c + 8, "rec ", 4) == 0)))
                return pos;
        } else if (!IsFourCc(c)) {
            return pos;
        }
        if (next > limit + 1) return pos;  // a chunk longer than what holds it
        if (list && listEnd == 0 && std::memcmp(c + 8, "movi", 4) == 0) {
            listEnd = std::min(next, end);
            pos += 12;
            continue;
        }
        if (list && listEnd != 0) {  // a "rec " list: its chunks are walked as the movi's
            pos += 12;
            continue;
        }
        pos = next;
    }
    return pos;
}

}  // namespace probe

// ---- RAR ------------------------------------------------------------------------------

int ProbeRarFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 1024);
    const uint8_t* p = cur.At(0, 4);
    if (!p || std::memcmp(p, "Rar!", 4) != 0) return 0;
    uint64_t pos = 20;  // marker block (7) and archive header (13)
    for (uint32_t n = 0; n < kMaxRecords; ++n) {
        if (src.Aborted()) return 0;
        // Only the block's header is needed; the packed data it describes is stepped over.
        const uint8_t* b = cur.At(pos, 7);
        if (!b) break;
        const uint8_t type = b[2];
        const uint16_t headerSize = Le16(b + 5);
        if (headerSize < 7) break;  // a zero-length block would never move on
        if (type == 0x7B) {
            // The end-of-archive block belongs to the archive.
            pos += headerSize;
            break;
        }
        b = cur.At(pos, 16);
        if (!b) break;
        const uint32_t packed = Le32(b + 7);
        if (type != 0x74 && b[15] != 2) break;
        pos += uint64_t{headerSize} + packed;
        if (pos >= cur.BytesLeft()) break;
    }
    if (pos > cur.BytesLeft()) return 0;
    out.size = pos;
    return 1;
}

// ---- ZIP ------------------------------------------------------------------------------------
// Local header: 0 signature  6 flags (bit 3: sizes follow the data)  8 method
//   18 compressed size  26 name length  28 extra length  30 name, extra, data.
// Central header: 0 signature  28 name length  30 extra length  32 comment
//   length  46 name, extra, comment.
// End record: 0 signature  4 this disk  6 directory's disk  8 entries here
//   10 entries  12 directory's length  16 directory's offset  20 comment
//   length  22 comment. ZIP64: the locator (20 bytes, 8: the ZIP64 end
//   record's offset) right before it, and that record (0 signature  4 its
//   length after 12 bytes  32 entries  40 directory's length  48 offset).

namespace probe {

namespace {

constexpr uint64_t kMaxZipBytes = 500ull << 20;
constexpr uint32_t kZipLocal = 0x04034B50u;
constexpr uint32_t kZipCentral = 0x02014B50u;
constexpr uint32_t kZipEnd = 0x06054B50u;
constexpr uint32_t kZip64End = 0x06064B50u;
constexpr uint32_t kZip64Locator = 0x07064B50u;

// The end record at `at`, when the central directory it describes ends
// where the record (or its ZIP64 record) begins and begins with a central
// header; end.size 0 otherwise. base: where the archive the record closes
// begins, from the directory's place and the offset the record gives it
// (0: at the candidate's start).
ZipEnd EndRecordAt(ProbeCursor& cur, uint64_t at, uint64_t bound, int64_t& base) {
    ZipEnd z;
    const uint8_t* e = cur.At(at, 22);
    if (!e || Le32(e) != kZipEnd || Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) return z;
    uint64_t entries = Le16(e + 10), length = Le32(e + 12), offset = Le32(e + 16);
    const uint16_t comment = Le16(e + 20);
    uint64_t dirEnd = at;
    if (entries == 0xFFFF || length == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) {
        const uint8_t* l = at >= 20 ? cur.At(at - 20, 20) : nullptr;
        if (!l || Le32(l) != kZip64Locator) return z;
        const uint64_t record = Le64(l + 8);
        const uint8_t* r = record <= at - 20 && at - 20 - record >= 56 ? cur.At(record, 56) : nullptr;
        if (!r || Le32(r) != kZip64End) return z;
        entries = Le64(r + 32);
        length = Le64(r + 40);
        offset = Le64(r + 48);
        dirEnd = record;
    }
    if (length > dirEnd || offset > (uint64_t{1} << 62)) return z;
    const uint64_t dir = dirEnd - length;
    if (entries != 0) {
        const uint8_t* first = cur.At(dir, 4);
        if (!first || Le32(first) != kZipCentral) return z;
    } else if (length != 0) {
        return z;
    }
    base = static_cast<int64_t>(dir) - static_cast<int64_t>(offset);
    z.directory = dir;
    z.directoryBytes = length;
    z.entries = entries;
    const uint64_t end = at + 22 + comment;
    z.end = end <= bound ? FileEnd{end, false} : FileEnd{bound, true};
    return z;
}

// Local headers from the first while their sizes are known: where the walk
// stopped; names, when given, sees each entry's name.
uint64_t WalkLocalHeaders(ProbeCursor& cur, uint64_t bound, const std::function<void(std::string_view)>& names) {
    uint64_t pos = 0;
    for (uint32_t n = 0; n < kMaxRecords && !cur.Source().Aborted(); ++n) {
        const uint8_t* r = cur.At(pos, 30);
        if (!r || Le32(r) != kZipLocal) break;
        const uint16_t flags = Le16(r + 6), nameLength = Le16(r + 26), extra = Le16(r + 28);
        const uint32_t packed = Le32(r + 18);
        if (names) {
            if (const uint8_t* name = cur.At(pos + 30, nameLength))
                names({reinterpret_cast<const char*>(name), nameLength});
        }
        // Sizes after the data, or in a ZIP64 extra field: the walk ends.
        if ((flags & 0x08) || packed == 0xFFFFFFFFu) break;
        const uint64_t next = pos + 30 + nameLength + extra + packed;
        if (next > bound) break;
        pos = next;
    }
    return pos;
}

}  // namespace

ZipEnd ZipArchiveEnd(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t bound = std::min(cur.BytesLeft(), maxBytes ? maxBytes : kMaxZipBytes);
    const uint64_t pos = WalkLocalHeaders(cur, bound, {});
    int64_t base = 0;
    if (const uint8_t* c = cur.At(pos, 4); c && Le32(c) == kZipCentral) {
        uint64_t at = pos;
        for (uint32_t n = 0; n < kMaxRecords; ++n) {
            const uint8_t* r = cur.At(at, 46);
            if (!r || Le32(r) != kZipCentral) break;
            at += 46 + uint64_t{Le16(r + 28)} + Le16(r + 30) + Le16(r + 32);
            if (at > bound) break;
        }
        // A ZIP64 end record and its locator come before the end record.
        if (const uint8_t* r = cur.At(at, 12); r && Le32(r) == kZip64End) {
            const uint64_t length = Le64(r + 4);
            if (length < bound) at += 12 + length + 20;
        }
        ZipEnd z = EndRecordAt(cur, at, bound, base);
        if (z.end.size != 0 && base == 0) return z;
    }
    // Sizes the walk could not take: the end record is searched for. One
    // that closes an archive begun after the candidate (an archive stored
    // in it, or the next file) is passed over; one that closes an archive
    // begun before it makes the candidate a member of that archive.
    for (uint64_t from = pos; !cur.Source().Aborted();) {
        const uint64_t hit = cur.Find(from, bound, std::string_view("PK\x05\x06", 4));
        if (hit == kNoLimit) break;
        ZipEnd z = EndRecordAt(cur, hit, bound, base);
        if (z.end.size != 0 && base == 0) return z;
        if (z.end.size != 0 && base < 0) {
            ZipEnd member;
            member.inside = true;
            return member;
        }
        from = hit + 1;
    }
    return {};
}

ZipPackage ZipPackageOf(ProbeCursor& cur, const ZipEnd& zip) {
    // OpenDocument: the first entry is "mimetype", stored, holding the type.
    if (const uint8_t* r = cur.At(0, 38);
        r && Le32(r) == kZipLocal && Le16(r + 8) == 0 && Le16(r + 26) == 8 && std::memcmp(r + 30, "mimetype", 8) == 0) {
        const uint32_t length = Le32(r + 18);
        static constexpr std::pair<std::string_view, ZipPackage> kTypes[] = {
            {"application/vnd.oasis.opendocument.text", ZipPackage::OdfText},
            {"application/vnd.oasis.opendocument.spreadsheet", ZipPackage::OdfSpreadsheet},
            {"application/vnd.oasis.opendocument.presentation", ZipPackage::OdfPresentation},
        };
        const uint8_t* d = length <= 128 ? cur.At(38 + uint64_t{Le16(r + 28)}, length) : nullptr;
        for (const auto& [mime, kind] : kTypes)
            if (d && std::string_view(reinterpret_cast<const char*>(d), length) == mime) return kind;
    }
    // Office Open XML: its content-types part and the parts of the document.
    bool types = false, word = false, excel = false, powerPoint = false;
    const auto look = [&](std::string_view name) {
        constexpr std::string_view kTypesPart = "[content_types].xml";
        if (name.size() == kTypesPart.size() &&
            std::equal(name.begin(), name.end(), kTypesPart.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; }))
            types = true;
        word = word || name.starts_with("word/");
        excel = excel || name.starts_with("xl/");
        powerPoint = powerPoint || name.starts_with("ppt/");
    };
    if (zip.end.size != 0) {
        const uint64_t dirEnd = zip.directory + zip.directoryBytes;
        uint64_t at = zip.directory;
        for (uint64_t n = 0; n < zip.entries && n < kMaxRecords && at < dirEnd; ++n) {
            const uint8_t* r = cur.At(at, 46);
            if (!r || Le32(r) != kZipCentral) break;
            const uint16_t nameLength = Le16(r + 28);
            const uint64_t next = at + 46 + nameLength + Le16(r + 30) + Le16(r + 32);
            if (const uint8_t* name = cur.At(at + 46, nameLength))
                look({reinterpret_cast<const char*>(name), nameLength});
            at = next;
        }
    } else {
        WalkLocalHeaders(cur, cur.BytesLeft(), look);
    }
    if (!types) return ZipPackage::Plain;
    if (word) return ZipPackage::WordXml;
    if (excel) return ZipPackage::ExcelXml;
    if (powerPoint) return ZipPackage::PowerPointXml;
    return ZipPackage::Plain;
}

}  // namespace probe

int ProbeZipFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 1u << 20);
    const uint8_t* p = cur.At(0, 30);
    if (!p || Le32(p) != probe::kZipLocal) return 0;
    const probe::ZipEnd zip = probe::ZipArchiveEnd(cur, maxSize);
    if (zip.inside) return 0;  // a member of an archive found before
    const probe::ZipPackage kind = probe::ZipPackageOf(cur, zip);
    ctx.m_bZipWord = kind == probe::ZipPackage::WordXml;
    ctx.m_bZipXl = kind == probe::ZipPackage::ExcelXml;
    ctx.m_bZipPpt = kind == probe::ZipPackage::PowerPointXml;
    ctx.m_bZipPlain = kind == probe::ZipPackage::Plain;
    // Documents are left to the Office entries, which name them.
    if (kind != probe::ZipPackage::Plain) return 0;
    // No end record: the archive is cut, and the engine sizes what is left.
    out.size = zip.end.size;
    out.cut = zip.end.size == 0 || zip.end.cut;
    return 1;
}

// ---- PDF ------------------------------------------------------------------------------------

namespace probe {

namespace {

constexpr uint64_t kMaxPdfBytes = 200ull << 20;
// How far past a "%%EOF" that closes nothing confirmed the next one is
// looked for.
constexpr uint64_t kPdfGuessReach = 16ull << 20;

bool IsPdfSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Whether a cross-reference section ("xref") or an object ("12 0 obj")
// begins at pos, after white space (a writer's offset may name the line
// end before it).
bool SectionAt(ProbeCursor& cur, uint64_t pos) {
    uint32_t n = 0;
    const uint8_t* p = cur.Run(pos, pos + 48, n);
    if (!p) return false;
    uint32_t i = 0;
    while (i < n && i < 16 && IsPdfSpace(p[i])) ++i;
    if (n - i >= 4 && std::memcmp(p + i, "xref", 4) == 0) return true;
    for (int field = 0; field < 2; ++field) {
        const uint32_t digits = i;
        while (i < n && IsDigit(p[i])) ++i;
        if (i == digits || i == n || !IsPdfSpace(p[i])) return false;
        while (i < n && IsPdfSpace(p[i])) ++i;
    }
    return n - i >= 3 && std::memcmp(p + i, "obj", 3) == 0;
}

// The offset the last "startxref" in the 1 KiB before `eof` names, and
// where that keyword lies; false when there is none.
bool StartXrefBefore(ProbeCursor& cur, uint64_t eof, uint64_t& offset, uint64_t& keyword) {
    const uint64_t from = eof > 1024 ? eof - 1024 : 0;
    const uint8_t* p = cur.At(from, static_cast<uint32_t>(eof - from));
    if (!p) return false;
    const std::string_view text(reinterpret_cast<const char*>(p), eof - from);
    const size_t at = text.rfind("startxref");
    if (at == std::string_view::npos) return false;
    size_t i = at + 9;
    while (i < text.size() && IsPdfSpace(static_cast<uint8_t>(text[i]))) ++i;
    if (i == text.size() || !IsDigit(static_cast<uint8_t>(text[i]))) return false;
    offset = 0;
    for (int digits = 0; i < text.size() && IsDigit(static_cast<uint8_t>(text[i])); ++i) {
        if (++digits > 15) return false;
        offset = offset * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    keyword = from + at;
    return true;
}

// Whether the classic cross-reference table at `offset` (an "xref" line,
// subsections of a "first count" line and entries "oooooooooo ggggg n"
// with their line ends, then "trailer") is whole before `keyword`, and each
// object it names in use begins where it says. A table written as a
// stream, or none, is not checked (true). false where the table or the
// objects are not where the file put them: data among the file's that is
// not its own.
bool XrefTableHolds(ProbeCursor& cur, uint64_t offset, uint64_t keyword) {
    constexpr uint32_t kMaxEntries = 1u << 20;
    uint64_t pos = offset;
    uint8_t c = 0;
    for (int i = 0; i < 16 && pos < keyword && cur.Byte(pos, c) && IsPdfSpace(c); ++i) ++pos;
    const uint8_t* x = pos + 4 <= keyword ? cur.At(pos, 4) : nullptr;
    if (!x || std::memcmp(x, "xref", 4) != 0) return true;
    pos += 4;
    // A number of at most `most` digits at pos; false when there is none.
    const auto number = [&](uint64_t& value, int most) {
        value = 0;
        int digits = 0;
        while (pos < keyword && digits <= most && cur.Byte(pos, c) && IsDigit(c)) {
            value = value * 10 + (c - '0');
            ++digits;
            ++pos;
        }
        return digits > 0 && digits <= most;
    };
    const auto spaces = [&] {
        uint32_t n = 0;
        while (pos < keyword && cur.Byte(pos, c) && IsPdfSpace(c)) ++pos, ++n;
        return n;
    };
    std::vector<uint64_t> objects;
    uint64_t entries = 0;
    for (uint32_t sections = 0; sections < kMaxEntries && !cur.Source().Aborted(); ++sections) {
        if (spaces() == 0) return false;
        const uint8_t* t = pos + 7 <= keyword ? cur.At(pos, 7) : nullptr;
        if (t && std::memcmp(t, "trailer", 7) == 0) break;
        uint64_t first = 0, count = 0;
        if (!number(first, 10) || spaces() == 0 || !number(count, 10)) return false;
        if (count > kMaxEntries - entries) return false;
        entries += count;
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t at = 0, generation = 0;
            if (spaces() == 0 || !number(at, 10) || spaces() == 0 || !number(generation, 5) || spaces() == 0)
                return false;
            if (pos >= keyword || !cur.Byte(pos, c) || (c != 'n' && c != 'f')) return false;
            ++pos;
            if (c == 'n' && at != 0) {
                if (at >= keyword) return false;
                objects.push_back(at);
            }
        }
    }
    // In the order they lie, so that the reads go forward.
    std::sort(objects.begin(), objects.end());
    for (const uint64_t at : objects)
        if (cur.Source().Aborted() || !SectionAt(cur, at)) return false;
    return true;
}

// The next "%%EOF" at or after pos, or the next sector start (past the
// first) that begins "%PDF-": the offset, and whether it is the latter.
uint64_t NextPdfMark(ProbeCursor& cur, uint64_t pos, uint64_t bound, bool& header) {
    header = false;
    while (!cur.Source().Aborted()) {
        uint32_t n = 0;
        const uint8_t* p = cur.Run(pos, bound, n);
        if (!p || n < 5) return kNoLimit;
        const void* hit = memmem(p, n, "%%EOF", 5);
        const uint64_t eof = hit ? pos + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p) : kNoLimit;
        uint64_t sector = std::max<uint64_t>((pos + kProbeSectorSize - 1) / kProbeSectorSize * kProbeSectorSize,
                                             kProbeSectorSize);
        for (; sector + 5 <= pos + n && sector < eof; sector += kProbeSectorSize) {
            if (std::memcmp(p + (sector - pos), "%PDF-", 5) == 0) {
                header = true;
                return sector;
            }
        }
        if (hit) return eof;
        pos += n - 4;
    }
    return kNoLimit;
}

}  // namespace

namespace {

// The length a linearized file states in its first object ("/Linearized 1
// /L 16641 ..."); 0 when it states none.
uint64_t LinearizedLength(ProbeCursor& cur) {
    uint32_t n = 0;
    const uint8_t* p = cur.Run(0, 1024, n);
    if (!p) return 0;
    const std::string_view head(reinterpret_cast<const char*>(p), n);
    const size_t dict = head.find("/Linearized");
    if (dict == std::string_view::npos) return 0;
    const size_t close = head.find(">>", dict);
    size_t at = head.find("/L", dict + 11);
    while (at != std::string_view::npos && at + 2 < head.size() && !IsPdfSpace(static_cast<uint8_t>(head[at + 2])))
        at = head.find("/L", at + 2);
    if (at == std::string_view::npos || close == std::string_view::npos || at > close) return 0;
    size_t i = at + 2;
    while (i < head.size() && IsPdfSpace(static_cast<uint8_t>(head[i]))) ++i;
    uint64_t length = 0;
    for (int digits = 0; i < head.size() && IsDigit(static_cast<uint8_t>(head[i])); ++i) {
        if (++digits > 15) return 0;
        length = length * 10 + static_cast<uint64_t>(head[i] - '0');
    }
    return length;
}

FileEnd PdfEndWalk(ProbeCursor& cur, uint64_t maxBytes);

}  // namespace

FileEnd PdfEnd(ProbeCursor& cur, uint64_t maxBytes) {
    FileEnd end = PdfEndWalk(cur, maxBytes);
    // A linearized file ends, as written, where its first object says: its
    // last "%%EOF" there (updates may follow). Where that is not so, the
    // bytes found are not all the file's own.
    const uint64_t length = LinearizedLength(cur);
    if (end.size != 0 && !end.cut && length != 0 && length != end.size) {
        bool closes = false;
        if (length <= end.size && length >= 5) {
            const uint64_t from = length > 8 ? length - 8 : 0;
            if (const uint8_t* p = cur.At(from, static_cast<uint32_t>(length - from)))
                closes = memmem(p, length - from, "%%EOF", 5) != nullptr;
        }
        if (!closes) end.cut = true;
    }
    return end;
}

namespace {

FileEnd PdfEndWalk(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t bound = std::min(cur.BytesLeft(), maxBytes ? maxBytes : kMaxPdfBytes);
    uint64_t end = 0;  // after the line of the last "%%EOF" that closed the file
    // After the line of the last "%%EOF" that closes nothing the file's own
    // cross-reference confirms (a file without one, or the first-page
    // trailer of a linearized file), when nothing but other data follows
    // it: where the file most likely ends, when no "%%EOF" counts.
    uint64_t guess = 0;
    uint64_t pos = 0;
    bool damaged = false;  // a cross-reference table that does not hold
    for (uint32_t updates = 0; updates < 4096 && !cur.Source().Aborted();) {
        bool header = false;
        // Past a guess, the next "%%EOF" is looked for only so far.
        const uint64_t reach = end == 0 && guess != 0 ? std::min(bound, guess + kPdfGuessReach) : bound;
        const uint64_t eof = NextPdfMark(cur, pos, reach, header);
        if (eof == kNoLimit || header) {
            // Nothing closes what was begun: the file is cut here.
            if (end != 0) return {end, true};
            if (guess != 0) return {guess, true};
            return {header ? eof : 0, true};
        }
        pos = eof + 5;
        uint64_t line = eof + 5;
        uint8_t c = 0;
        if (line < bound && cur.Byte(line, c) && c == '\r') ++line;
        if (line < bound && cur.Byte(line, c) && c == '\n') ++line;
        uint64_t next = line;
        for (int i = 0; i < 64 && next < bound && cur.Byte(next, c) && IsPdfSpace(c); ++i) ++next;
        const bool goesOn = next < bound && SectionAt(cur, next);
        // A "%%EOF" counts when the "startxref" before it names a
        // cross-reference section or an object of this file: the one of a
        // PDF stored uncompressed inside this one names an offset in that
        // PDF, where this one holds something else.
        uint64_t offset = 0, keyword = 0;
        if (!StartXrefBefore(cur, eof, offset, keyword) || offset >= keyword || !SectionAt(cur, offset)) {
            if (end == 0) guess = goesOn ? 0 : line;
            continue;
        }
        end = line;
        ++updates;
        // Objects the table names that are not where it says: the file's
        // bytes are not all its own (other data lies among its clusters).
        // What was found is kept, reported cut.
        if (!XrefTableHolds(cur, offset, keyword)) damaged = true;
        // An incremental update begins right after the line, or the file ends.
        if (!goesOn) return {end, damaged};
        pos = next;
    }
    return {end, end != 0};
}

}  // namespace

}  // namespace probe

int ProbePdfFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    ProbeCursor cur(src, start, 1u << 20);
    const uint8_t* h = cur.At(0, 5);
    if (!h || std::memcmp(h, "%PDF-", 5) != 0) return 0;
    const FileEnd end = probe::PdfEnd(cur, maxSize);
    out.size = end.size;
    out.cut = end.cut;
    return 1;
}

// ---- HTML ---------------------------------------------------------------------------------

int ProbeHtmlFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    constexpr uint32_t kWindow = 2097152;
    ProbeCursor cur(src, start, kWindow);
    uint64_t avail = 0;
    const uint8_t* d = cur.Span(0, avail);
    if (!d) return 0;
    const uint64_t n = std::min<uint64_t>(avail, kWindow);
    auto at = [&](uint64_t pos, const char* s) {
        const size_t len = std::strlen(s);
        return pos + len <= n && std::memcmp(d + pos, s, len) == 0;
    };
    if (!at(0, "<!DOCTYPE HTML ") && !at(0, "<!doctype html>") && !at(0, "<html") && !at(0, "<HTML")) return 0;
    uint64_t pos = 0;
    while (!src.Aborted() && pos + 7 <= kWindow - 1 && pos < n) {
        if (at(pos, "</html>") || at(pos, "</HTML>")) {
            pos += 9;  // the tag and a line end
            break;
        }
        if (at(pos, "<TITLE>") || at(pos, "<title>")) {
            pos += 7;
            for (int k = 0; k < 64 && pos < n && !at(pos, "</TITLE>") && !at(pos, "</title>"); ++k) ++pos;
            continue;
        }
        ++pos;
    }
    out.size = ClampToSource(std::min<uint64_t>(pos, n), cur.BytesLeft());
    return out.size != 0;
}

// ---- Office -----------------------------------------------------------------------------------

namespace {

constexpr uint32_t kOleMaxWindowSectors = 1000;

struct OleWalk {
    RawProbeContext& ctx;
    const ProbeSource& src;
    uint64_t start;
    uint64_t fileSectors;  // sectors of the source after the header sector

    uint32_t WindowSectors() const {
        uint64_t n = std::min<uint64_t>(ctx.m_nOleSectorCount, kOleMaxWindowSectors);
        return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
    }
    // Reads count sectors of compound-file sector s (file sector s + 1 after the start).
    bool Read(uint64_t s, std::vector<uint8_t>& buf, uint32_t count) const {
        const uint64_t sector = start + s + 1;
        if (sector < start) return false;
        buf.resize(uint64_t{count} * kProbeSectorSize);
        return src.ReadWindow(sector, buf.data(), static_cast<uint32_t>(buf.size()));
    }
};

std::u16string OleName12(const uint8_t* entry) {
    std::u16string s;
    for (int i = 0; i < 12; ++i) {
        const char16_t c = static_cast<char16_t>(Le16(entry + 2 * i));
        if (c == 0) break;
        s.push_back(c);
    }
    return s;
}

uint8_t ReadOleDirectory(OleWalk& w, uint32_t firstDirSector) {
    std::vector<uint8_t> win;
    const uint32_t winSectors = w.WindowSectors();
    uint64_t sector = firstDirSector;
    if (!w.Read(sector, win, winSectors)) return 0;
    if (OleName12(win.data()) != u"Root Entry") return 0;
    // The directory is scanned sector by sector from its first sector, for
    // as many sectors as the FAT describes (never past the source).
    const uint64_t total = std::min<uint64_t>(w.ctx.m_nOleSectorCount, w.fileSectors);
    uint64_t scanned = 0;
    while (scanned < total) {
        for (uint32_t s = 0; s < winSectors && scanned < total; ++s, ++scanned) {
            const uint8_t* sec = win.data() + uint64_t{s} * kProbeSectorSize;
            for (int e = 0; e < 4; ++e) {
                const std::u16string name = OleName12(sec + e * 128);
                if (name == u"WordDocument") return OFFICE_KIND_WORD;
                if (name == u"Workbook") return OFFICE_KIND_EXCEL;
                if (name == u"Quill") return OFFICE_KIND_PUBLISHER;
                // "PowerPoint Document" is cut to 12 characters here.
                if (name.rfind(u"PowerPoint", 0) == 0) return OFFICE_KIND_POWERPOINT;
                if (name == u"1Table") break;
            }
        }
        if (scanned >= total || w.src.Aborted()) break;
        sector += winSectors;
        if (!w.Read(sector, win, winSectors)) break;
    }
    return 0;
}

bool ReadOleDifat(OleWalk& w, uint32_t difatCount, uint32_t firstDifat) {
    if (w.ctx.m_nOleByteBound == 0) return false;
    const uint32_t winSectors = w.WindowSectors();
    std::vector<uint8_t> win;
    uint64_t base = uint64_t{firstDifat} + 1;
    if (!w.Read(firstDifat, win, winSectors)) return false;
    uint64_t offset = 0;  // of the current DIFAT sector in the window
    // A FAT of n sectors needs at most (n - 109) / 127 + 1 DIFAT sectors.
    const uint64_t fatSectors = w.ctx.m_nOleSectorCount / 128;
    const uint64_t maxDifat = fatSectors / 127 + 1;
    const uint64_t count = std::min<uint64_t>(difatCount, maxDifat);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* sec = win.data() + offset;
        for (int k = 0; k < 127; ++k) {
            const uint32_t e = Le32(sec + 4 * k);
            if (e >= 0xFFFFFFFCu) {
                if (i + 1 == count) return true;
                w.ctx.m_arrFatSectors.clear();
                return false;
            }
            w.ctx.m_arrFatSectors.push_back(e);
        }
        if (i + 1 == count) break;
        const uint64_t next1 = uint64_t{Le32(sec + 508)} + 1;
        if (next1 > base && next1 - base < kOleMaxWindowSectors &&
            (next1 - base + 1) * kProbeSectorSize <= win.size()) {
            offset = (next1 - base) * kProbeSectorSize;
        } else {
            if (!w.Read(next1 - 1, win, winSectors)) {
                w.ctx.m_arrFatSectors.clear();
                return false;
            }
            base = next1;
            offset = 0;
        }
    }
    return true;
}

bool ComputeOleFileSize(OleWalk& w, uint32_t& sizeOut) {
    const uint32_t winSectors = w.WindowSectors();
    std::vector<uint8_t> win;
    uint64_t base = 0;
    bool haveWindow = false;
    uint64_t used = 0;
    bool ok = true;
    const size_t n = w.ctx.m_arrFatSectors.size();
    for (size_t idx = 0; idx < n && ok; ++idx) {
        const uint64_t e = w.ctx.m_arrFatSectors[idx];
        uint64_t offset = 0;
        if (haveWindow && e >= base && e - base < kOleMaxWindowSectors &&
            (e - base + 1) * kProbeSectorSize <= win.size()) {
            offset = (e - base) * kProbeSectorSize;
        } else {
            if (!w.Read(e, win, winSectors)) {
                ok = false;
                break;
            }
            base = e;
            haveWindow = true;
        }
        const uint8_t* sec = win.data() + offset;
        const bool last = idx + 1 == n;
        for (int k = 0; k < 128; ++k) {
            const uint32_t g = Le32(sec + 4 * k);
            if (g != 0xFFFFFFFCu && g != 0xFFFFFFFDu && g != 0xFFFFFFFEu &&
                static_cast<uint32_t>((g + 1u) * 512u) >= w.ctx.m_nOleByteBound) {
                ok = false;
                break;
            }
            if (!(g == 0xFFFFFFFFu && last)) ++used;
        }
    }
    w.ctx.m_arrFatSectors.clear();
    if (ok && used > 0) {
        const uint64_t size = (used + 1) * kProbeSectorSize;
        const uint64_t left = w.src.BytesLeft(w.start);
        // A FAT describing more than the source holds: the engine sizes it instead.
        sizeOut = size > left || size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(size);
        w.ctx.m_nOleByteBound = 0;
    }
    return ok;
}

// A ZIP package: its kind from its parts (Office Open XML or OpenDocument,
// else a plain archive), its size from its end record.
uint32_t IdentifyOoxmlPackage(const ProbeSource& src, uint64_t start, OfficeProbeResult& r) {
    r.m_nKind = OFFICE_KIND_NONE;
    r.m_nPackage = OFFICE_PACKAGE_NONE;
    r.m_nSize = 0;
    r.m_nStatus = OFFICE_STATUS_BROKEN;
    ProbeCursor cur(src, start, 1u << 20);
    const uint8_t* p = cur.At(0, 30);
    if (!p || Le32(p) != probe::kZipLocal) return r.m_nStatus;
    const probe::ZipEnd zip = probe::ZipArchiveEnd(cur, 0);
    if (zip.inside) return r.m_nStatus;  // a member of an archive found before
    // Kind and package of each ZipPackage, in its order.
    static constexpr std::pair<uint8_t, uint8_t> kKinds[] = {
        {OFFICE_KIND_ZIP, OFFICE_PACKAGE_NONE},       {OFFICE_KIND_WORD, OFFICE_PACKAGE_OOXML},
        {OFFICE_KIND_EXCEL, OFFICE_PACKAGE_OOXML},    {OFFICE_KIND_POWERPOINT, OFFICE_PACKAGE_OOXML},
        {OFFICE_KIND_WORD, OFFICE_PACKAGE_ODF},       {OFFICE_KIND_EXCEL, OFFICE_PACKAGE_ODF},
        {OFFICE_KIND_POWERPOINT, OFFICE_PACKAGE_ODF},
    };
    std::tie(r.m_nKind, r.m_nPackage) = kKinds[static_cast<size_t>(probe::ZipPackageOf(cur, zip))];
    r.m_nSize = zip.end.size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(zip.end.size);
    r.m_nStatus = r.m_nSize != 0 && !zip.end.cut ? OFFICE_STATUS_COMPLETE : OFFICE_STATUS_INCOMPLETE;
    return r.m_nStatus;
}

}  // namespace

void ProbeOfficeFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, OfficeProbeResult& r) {
    uint8_t h[512];
    if (!src.ReadWindow(start, h, 512)) return;
    if (Le32(h) == 0x04034B50u) {
        IdentifyOoxmlPackage(src, start, r);
        return;
    }
    static const uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(h, kOle, 8) != 0) return;
    const uint32_t fatSectors = Le32(h + 44);
    ctx.m_nOleSectorCount = fatSectors * 128u;
    ctx.m_nOleByteBound = fatSectors * 65536u;
    auto fail = [&r]() {
        r.m_nKind = 0;
        r.m_nSize = 0;
        r.m_nStatus = 0;
    };
    if (Le16(h + 30) != 9) {
        fail();
        return;
    }
    const uint64_t left = src.BytesLeft(start);
    OleWalk w{ctx, src, start, left == probe::kNoLimit ? probe::kNoLimit : (left / kProbeSectorSize) - (left ? 1 : 0)};
    const uint8_t kind = ReadOleDirectory(w, Le32(h + 48));
    if (kind == 0) {
        fail();
        return;
    }
    r.m_nKind = kind;
    r.m_nStatus = OFFICE_STATUS_COMPLETE;
    ctx.m_arrFatSectors.clear();
    bool ok = true;
    for (int i = 0; i < 109; ++i) {
        const uint32_t e = Le32(h + 76 + 4 * i);
        if (static_cast<uint32_t>((e + 1u) * 512u) >= ctx.m_nOleByteBound) {
            ok = false;
            break;
        }
        if (e > 0xFFFFFFFBu) continue;
        ctx.m_arrFatSectors.push_back(e);
    }
    const uint32_t difatStart = Le32(h + 68);
    if (ok && difatStart != 0xFFFFFFFEu) ok = ReadOleDifat(w, Le32(h + 72), difatStart);
    if (ok) {
        uint32_t size = 0;
        r.m_nStatus = ComputeOleFileSize(w, size) ? OFFICE_STATUS_COMPLETE : OFFICE_STATUS_BROKEN;
        r.m_nSize = size;
    }
    ctx.m_arrFatSectors.clear();
}

}  // namespace morvane
