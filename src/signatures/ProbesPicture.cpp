// Picture probes: JPEG, TIFF, BMP, GIF and PNG. Besides the size they name
// the picture after its date, its metadata text and its dimensions.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "signatures/FileEnds.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

using probe::Be16;
using probe::Be32;
using probe::FileEnd;
using probe::Le16;
using probe::Le32;
using probe::ProbeCursor;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kMaxSteps = 1u << 20;

void FinishName(ProbeOutcome& out, const std::string& date, const std::string& text, uint32_t w, uint32_t h) {
    out.name = BuildPictureName(date, text, w, h, &out);
}

// ---- JPEG metadata (the first directory of the EXIF block) ----------------------------

uint32_t TiffTypeSize(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
    }
}

void ReadExifText(const uint8_t* data, size_t len, size_t tiff, std::string& date, std::string& text) {
    if (tiff + 10 > len) return;
    static const uint8_t kMM[8] = {'M', 'M', 0, '*', 0, 0, 0, 8};
    const int be = std::memcmp(data + tiff, kMM, 8) == 0 ? 1 : 0;
    const uint16_t count = ReadU16Endian(data + tiff + 8, be);
    char area[256] = {};
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = tiff + 10 + size_t{12} * i;
        if (e + 12 > len) break;
        const uint16_t type = ReadU16Endian(data + e + 2, be);
        const uint32_t n = ReadU32Endian(data + e + 4, be) & 0xFFFFu;
        const uint32_t vlen = n * TiffTypeSize(type);
        if (vlen <= 4) continue;
        const size_t vpos = tiff + (ReadU32Endian(data + e + 8, be) & 0xFFFFu);
        if (vpos <= tiff || vpos >= len) continue;
        if (vpos + vlen >= len) break;
        if (total + vlen > 255) break;
        const uint8_t* v = data + vpos;
        const size_t zeros = static_cast<size_t>(std::count(v, v + vlen, 0));
        const size_t colons = static_cast<size_t>(std::count(v, v + vlen, ':'));
        if (zeros >= 2) {
            // skipped, but its bytes keep their place in the text area
        } else if (colons >= 4) {
            if (vlen < 128) {
                std::string d(reinterpret_cast<const char*>(v), vlen);
                d = d.substr(0, d.find('\0'));
                std::replace(d.begin(), d.end(), ':', '-');
                date = d;
            }
        } else {
            for (uint32_t k = 0; k < vlen; ++k) area[total + k] = v[k] == 0 ? ' ' : static_cast<char>(v[k]);
        }
        total += vlen;
    }
    text.assign(area, strnlen(area, sizeof area));
}

}  // namespace

int ProbeJpegFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    out.skipFlag = 0;
    ProbeCursor cur(src, start, 1024);
    const uint8_t* b = cur.At(0, 4);
    if (!b) return 0;
    uint8_t head[1024] = {};
    {
        uint64_t avail = 0;
        const uint8_t* p = cur.Span(0, avail);
        std::memcpy(head, p, std::min<uint64_t>(avail, sizeof head));
    }
    const uint64_t headLen = std::min<uint64_t>(cur.BytesLeft(), sizeof head);
    bool found = false;
    uint64_t walk = 0;
    int64_t app1 = -1;
    bool secondSoi = false;  // APP0, then SOI again before APP1
    bool bare = false;       // SOI and then a segment that is no metadata
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF &&
        (head[3] == 0xE0 || head[3] == 0xFE || head[3] == 0xE2 || head[3] == 0xEC || head[3] == 0xED ||
         head[3] == 0xEE)) {
        const uint32_t L = Be16(head + 4);
        walk = L + 4;
        found = true;
        if (L < 1016) {
            if (head[L + 4] == 0xFF && head[L + 5] == 0xE1) app1 = L + 4;
            else if (head[L + 4] == 0xFF && head[L + 5] == 0xD8 && head[L + 6] == 0xFF && head[L + 7] == 0xE1) {
                app1 = L + 6;
                secondSoi = true;
            }
        }
    } else if (head[0] == 0xFF && head[1] == 0xE1) {
        app1 = 0;
    } else if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && head[3] == 0xE1) {
        app1 = 2;
    } else if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && head[3] >= 0xC0 && head[3] != 0xFF &&
               !(head[3] >= 0xD0 && head[3] <= 0xDA)) {
        // No metadata segment (stripped by an editor or a messenger): any
        // segment may follow SOI, the walk below must then meet a frame.
        found = true;
        bare = true;
    }
    std::string date, text;
    uint32_t width = 0, height = 0;
    if (app1 >= 0 && static_cast<uint64_t>(app1) + 4 <= headLen) {
        const uint64_t segEnd = static_cast<uint64_t>(app1) + 2 + Be16(head + app1 + 2);
        walk = segEnd;
        found = true;
        // The whole segment from the file's start, in whole sectors.
        const uint64_t want = std::min<uint64_t>((segEnd + 511) / 512 * 512, cur.BytesLeft());
        if (const uint8_t* seg = cur.At(0, static_cast<uint32_t>(want))) {
            const std::vector<uint8_t> copy(seg, seg + want);
            ReadExifText(copy.data(), copy.size(), static_cast<size_t>(app1) + 10, date, text);
        }
    }
    if (!found) return 0;
    // The end is walked from the first segment after SOI (an MPF index may
    // follow the metadata segments read above).
    const bool soi = head[0] == 0xFF && head[1] == 0xD8 && !secondSoi;
    ProbeCursor walker(src, start, static_cast<uint32_t>(kMiB));
    const FileEnd end = JpegEnd(walker, soi ? 2 : walk, maxSize, &width, &height);
    if (end.size == 0 || (bare && (width == 0 || height == 0))) return 0;
    out.size = end.size;
    out.cut = end.cut;
    out.skipFlag = 1;
    FinishName(out, date, text, width, height);
    return 1;
}

namespace probe {

namespace {

// The images a Multi-Picture Format index (an APP2 segment "MPF\0",
// as cameras write for their previews and stereo pairs) places after the
// primary image. Segment: 0 FF E2  2 length  4 "MPF\0"  8 a TIFF header
// ("II*\0" or "MM\0*", 4: the first directory's offset). Tag 0xB002 of
// that directory: 16 bytes per image (4 size, 8 offset from the TIFF
// header; 0 for the primary image).
struct MpfIndex {
    uint64_t end = 0;  // the end of the last image; 0: no index
    std::array<uint64_t, 16> starts{};
    size_t count = 0;
};

MpfIndex ReadMpfIndex(std::span<const uint8_t> seg, uint64_t segPos) {
    MpfIndex index;
    if (seg.size() < 16 || std::memcmp(seg.data() + 4, "MPF\0", 4) != 0) return index;
    const auto tiff = seg.subspan(8);
    const bool be = tiff[0] == 'M';
    const auto u16 = [&](size_t at) { return be ? bytes::Be16(tiff, at) : bytes::Le16(tiff, at); };
    const auto u32 = [&](size_t at) { return be ? bytes::Be32(tiff, at) : bytes::Le32(tiff, at); };
    if (!(be ? std::memcmp(tiff.data(), "MM\0*", 4) == 0 : std::memcmp(tiff.data(), "II*\0", 4) == 0)) return index;
    const size_t dir = u32(4);
    const size_t entries = u16(dir);
    for (size_t i = 0; i < entries && bytes::Fits(tiff, dir + 2 + 12 * i, 12); ++i) {
        const size_t e = dir + 2 + 12 * i;
        if (u16(e) != 0xB002) continue;
        const size_t images = u32(e + 4) / 16, at = u32(e + 8);
        for (size_t k = 0; k < images && bytes::Fits(tiff, at + 16 * k, 16); ++k) {
            const uint64_t size = u32(at + 16 * k + 4), offset = u32(at + 16 * k + 8);
            if (offset == 0) continue;  // the primary image
            if (index.count == index.starts.size()) return {};
            index.starts[index.count++] = segPos + 8 + offset;
            index.end = std::max(index.end, segPos + 8 + offset + size);
        }
    }
    return index;
}

}  // namespace

namespace {

FileEnd JpegWalk(ProbeCursor& cur, uint64_t from, uint64_t maxBytes, uint32_t* width, uint32_t* height,
                 bool followMpf);

}  // namespace

FileEnd JpegEnd(ProbeCursor& cur, uint64_t from, uint64_t maxBytes, uint32_t* width, uint32_t* height) {
    return JpegWalk(cur, from, maxBytes, width, height, true);
}

namespace {

// The walk of JpegEnd; followMpf: the images an MPF index names are walked
// too (not for those images themselves).
FileEnd JpegWalk(ProbeCursor& cur, uint64_t from, uint64_t maxBytes, uint32_t* width, uint32_t* height,
                 bool followMpf) {
    const uint64_t bound = std::min(cur.BytesLeft(), maxBytes ? maxBytes : kMaxJpegBytes);
    if (from >= bound || bound - from < 2) return {};
    const ProbeSource& src = cur.Source();
    uint64_t pos = from;
    uint64_t strayFrom = 0;  // where the run of bytes that are no marker began
    uint32_t stray = 0, fill = 0;
    MpfIndex mpf;
    bool mpfMissing = false;  // an image the index names is not where it says
    // Between segments: the next marker. Stray bytes (up to 64 in a row) and
    // fill bytes FF (as many) are passed over; anything else ends the file.
    while (!src.Aborted()) {
        if (pos >= bound || bound - pos < 2) return {std::min(pos, bound), true};
        const uint8_t* m = cur.At(pos, 2);
        if (!m) return {pos, true};
        if (m[0] != 0xFF) {
            if (stray++ == 0) strayFrom = pos;
            if (stray > 64) return {strayFrom, true};
            ++pos;
            continue;
        }
        stray = 0;
        const uint8_t k = m[1];
        if (k == 0xFF) {
            if (++fill > 64) return {pos, true};
            ++pos;
            continue;
        }
        fill = 0;
        if (k == 0xD9) {  // EOI; the images an MPF index names follow it
            // Each of them is walked to its own EOI: the first whose walk
            // fails (data that is not its own) ends the file there, cut.
            std::array<uint64_t, 16> starts = mpf.starts;
            std::sort(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(mpf.count));
            for (size_t i = 0; i < mpf.count && mpf.end != 0; ++i) {
                if (starts[i] < pos + 2 || starts[i] + 2 > bound) continue;
                const FileEnd image = JpegWalk(cur, starts[i] + 2, maxBytes, nullptr, nullptr, false);
                if (image.size == 0) return {starts[i], true};
                if (image.cut) return image;
            }
            const uint64_t end = std::max(pos + 2, mpf.end);
            if (end > bound) return {bound, true};
            return {end, mpfMissing};
        }
        if ((k >= 0xD0 && k <= 0xD7) || k == 0x01) {  // RSTn, TEM: no length
            pos += 2;
            continue;
        }
        if (k == 0xD8 || k < 0xC0) return {pos, true};  // another image, or no marker
        const uint8_t* seg = cur.At(pos, 4);
        if (!seg) return {pos, true};
        const uint16_t length = Be16(seg + 2);
        if (length < 2 || pos + 2 + length > bound) return {pos, true};
        if (k == 0xE2 && mpf.end == 0 && followMpf) {
            if (const uint8_t* app2 = cur.At(pos, 2u + length)) mpf = ReadMpfIndex({app2, 2u + length}, pos);
            // Each further image must begin where the index puts it (one
            // past the bound makes the file cut at its EOI). Where one does
            // not, the picture ends at its own EOI, and the file is not
            // whole: other data lies where the index puts its images.
            for (size_t i = 0; i < mpf.count && mpf.end != 0; ++i) {
                if (mpf.starts[i] + 2 > bound) continue;
                const uint8_t* soi = cur.At(mpf.starts[i], 2);
                if (!soi || soi[0] != 0xFF || soi[1] != 0xD8) {
                    mpf = {};
                    mpfMissing = true;
                }
            }
        }
        if (k >= 0xC0 && k <= 0xCF && k != 0xC4 && k != 0xC8 && k != 0xCC && length >= 7) {
            if (const uint8_t* sof = cur.At(pos, 9)) {
                if (height) *height = Be16(sof + 5);
                if (width) *width = Be16(sof + 7);
            }
        }
        pos += 2 + uint64_t{length};
        if (k != 0xDA) continue;
        // Entropy-coded data of the scan: up to the first marker that is
        // not part of it (FF 00 is a stuffed FF, RSTn a restart, FF FF fill).
        for (;;) {
            if (src.Aborted()) return {};
            uint32_t n = 0;
            const uint8_t* p = cur.Run(pos, bound, n);
            if (!p) return {std::min(pos, bound), true};
            const uint8_t* end = p + n;
            const uint8_t* q = p;
            bool marker = false;
            while ((q = static_cast<const uint8_t*>(std::memchr(q, 0xFF, static_cast<size_t>(end - q))))) {
                if (q + 1 == end) break;  // looked at again at the start of the next run
                const uint8_t c = q[1];
                if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) q += 2;
                else if (c == 0xFF) q += 1;
                else {
                    marker = true;
                    break;
                }
                if (q >= end) break;
            }
            if (marker) {
                pos += static_cast<uint64_t>(q - p);
                break;
            }
            const uint64_t step = q && q + 1 == end ? n - 1u : n;
            if (step == 0) return {bound, true};
            pos += step;
        }
    }
    return {};
}

}  // namespace

}  // namespace probe

// ---- TIFF -------------------------------------------------------------------------------

namespace {

struct TiffEntry {
    uint16_t tag, type;
    uint32_t count, value;
    uint32_t raw;  // the 4-byte value field as a number in the file's order
    uint64_t byteLen() const { return uint64_t{count} * TiffTypeSize(type); }
};

bool ReadTiffDirectory(ProbeCursor& cur, uint64_t off, int be, std::vector<TiffEntry>& entries, uint32_t& next) {
    const uint8_t* c = cur.At(off, 2);
    if (!c) return false;
    const uint16_t n = ReadU16Endian(c, be);
    if (n == 0 || n > 4096) return false;
    const uint8_t* d = cur.At(off + 2, uint32_t{n} * 12 + 4);
    if (!d) return false;
    entries.clear();
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = d + size_t{12} * i;
        TiffEntry t{ReadU16Endian(e, be), ReadU16Endian(e + 2, be), ReadU32Endian(e + 4, be), 0,
                    ReadU32Endian(e + 8, be)};
        // Inline values are left-justified in the 4-byte field.
        t.value = t.type == 3 && t.count == 1 ? ReadU16Endian(e + 8, be) : t.raw;
        entries.push_back(t);
    }
    next = ReadU32Endian(d + size_t{12} * n, be);
    return true;
}

std::string TiffText(ProbeCursor& cur, const TiffEntry& t, int be) {
    const uint64_t len = t.byteLen();
    if (len == 0 || len >= 1024) return {};
    std::string s;
    if (len <= 4) {
        uint8_t raw[4];
        const uint32_t v = t.raw;
        if (be) {
            raw[0] = uint8_t(v >> 24);
            raw[1] = uint8_t(v >> 16);
            raw[2] = uint8_t(v >> 8);
            raw[3] = uint8_t(v);
        } else {
            raw[0] = uint8_t(v);
            raw[1] = uint8_t(v >> 8);
            raw[2] = uint8_t(v >> 16);
            raw[3] = uint8_t(v >> 24);
        }
        s.assign(reinterpret_cast<const char*>(raw), len);
    } else {
        const uint8_t* p = cur.At(t.value, static_cast<uint32_t>(len));
        if (!p) return {};
        s.assign(reinterpret_cast<const char*>(p), len);
    }
    return s.substr(0, s.find('\0'));
}

// End of an offset table's data: max over i of offsets[i] + counts[i].
uint64_t TableEnd(ProbeCursor& cur, const TiffEntry& offs, const TiffEntry& counts, int be) {
    const uint32_t n = std::min(offs.count, counts.count);
    if (n == 0 || n > 65536) return 0;
    auto item = [&](const TiffEntry& t, uint32_t i, uint64_t& v) {
        const uint32_t sz = TiffTypeSize(t.type);
        if (sz != 2 && sz != 4) return false;
        if (t.count == 1) {
            v = t.value;
            return true;
        }
        if (t.byteLen() <= 4) {  // two SHORTs inline
            v = i == 0 ? (be ? t.raw >> 16 : t.raw & 0xFFFF) : (be ? t.raw & 0xFFFF : t.raw >> 16);
            return true;
        }
        const uint8_t* p = cur.At(uint64_t{t.value} + uint64_t{i} * sz, sz);
        if (!p) return false;
        v = sz == 2 ? ReadU16Endian(p, be) : ReadU32Endian(p, be);
        return true;
    };
    uint64_t end = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t o = 0, c = 0;
        if (!item(offs, i, o) || !item(counts, i, c)) return 0;
        end = std::max(end, o + c);
    }
    return end;
}

}  // namespace

int ProbeTiffFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    ProbeCursor cur(src, start, 1024);
    const uint8_t* h = cur.At(0, 8);
    if (!h) return 0;
    int be;
    if (h[0] == 'I' && h[1] == 'I' && h[2] == '*' && h[3] == 0) be = 0;
    else if (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == '*') be = 1;
    else return 0;
    const uint32_t firstIfd = ReadU32Endian(h + 4, be);
    std::vector<TiffEntry> dir;
    uint32_t next = 0;
    if (!ReadTiffDirectory(cur, firstIfd, be, dir, next)) return 0;

    bool raw = false;
    uint32_t exifIfd = 0;
    for (const TiffEntry& t : dir) {
        if (t.tag == 0x014A || t.tag == 0xC612) raw = true;
        else if (t.tag == 0x83BB) raw = false;
        else if (t.tag == 0x8769) exifIfd = t.value;
    }
    if (raw) return 0;  // camera raw files have entries of their own

    uint32_t width = 0, height = 0;
    bool haveW = false, haveH = false, haveDate = false, haveModel = false, haveDoc = false;
    std::string date, model, docName;
    uint64_t end = 0;
    std::set<uint64_t> visited;
    // Every directory of the chain (and the EXIF one): the file ends after the
    // last of its directories, their values and their image data.
    std::vector<uint64_t> work;
    uint64_t ifd = firstIfd;
    bool haveDir = true;
    for (int guard = 0; guard < 64 && !src.Aborted(); ++guard) {
        if (!haveDir) {
            if (work.empty()) break;
            ifd = work.back();
            work.pop_back();
            if (visited.count(ifd) || !ReadTiffDirectory(cur, ifd, be, dir, next)) continue;
        }
        haveDir = false;
        visited.insert(ifd);
        end = std::max<uint64_t>(end, ifd + 2 + 12 * uint64_t(dir.size()) + 4);
        const TiffEntry* so = nullptr;
        const TiffEntry* sc = nullptr;
        const TiffEntry* to = nullptr;
        const TiffEntry* tc = nullptr;
        for (const TiffEntry& t : dir) {
            if (t.byteLen() > 4) end = std::max<uint64_t>(end, uint64_t{t.value} + t.byteLen());
            switch (t.tag) {
            case 0x0100:
                if (!haveW) {
                    width = t.value;
                    haveW = true;
                }
                break;
            case 0x0101:
                if (!haveH) {
                    height = t.value;
                    haveH = true;
                }
                break;
            case 0x010D:
                if (!haveDoc) {
                    haveDoc = true;
                    const std::string s = TiffText(cur, t, be);
                    if (s.rfind("NEW", 0) == 0) {
                        const size_t dot = s.find(".tiff");
                        docName = dot == std::string::npos ? std::string() : s.substr(0, dot);
                    }
                }
                break;
            case 0x0132:
                if (!haveDate) {
                    haveDate = true;
                    date = TiffText(cur, t, be);
                }
                break;
            case 0x0110:
                if (!haveModel) {
                    haveModel = true;
                    model = TiffText(cur, t, be);
                }
                break;
            case 0x0111: so = &t; break;
            case 0x0117: sc = &t; break;
            case 0x0144: to = &t; break;
            case 0x0145: tc = &t; break;
            default: break;
            }
        }
        if (so && sc) end = std::max(end, TableEnd(cur, *so, *sc, be));
        if (to && tc) end = std::max(end, TableEnd(cur, *to, *tc, be));
        if (ifd == firstIfd && exifIfd) work.push_back(exifIfd);
        if (next != 0 && next >= firstIfd) work.push_back(next);
    }
    // Sizes come from the header's offsets: one that reaches past the source
    // (or finds no image data) means this is no TIFF the probe can size.
    if (end <= 8 || end > cur.BytesLeft()) return 0;
    out.size = end;
    std::u16string prefix;
    if (!haveDate || date.empty()) {
        for (unsigned char c : docName) prefix.push_back(static_cast<char16_t>(c < 0x20 ? ' ' : c));
    }
    FinishName(out, date, model, width, height);
    out.name = prefix + out.name;
    return 1;
}

// ---- BMP ----------------------------------------------------------------------------------

int ProbeBmpFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    constexpr uint64_t kMaxBmp = 52428800;
    ProbeCursor cur(src, start, 512);
    uint8_t b[64] = {};
    {
        uint64_t avail = 0;
        const uint8_t* p = cur.Span(0, avail);
        if (!p || avail < 26) return 0;
        std::memcpy(b, p, std::min<uint64_t>(avail, sizeof b));
    }
    if (Le32(b + 6) != 0) return 0;
    const uint32_t header = Le32(b + 14);
    const uint32_t pixels = Le32(b + 10);
    const uint32_t fileSize = Le32(b + 2);
    uint64_t width, height, bits;
    uint64_t size;
    auto product = [](uint64_t a, uint64_t b2, uint64_t c, uint64_t& r) {
        // Saturates: anything this large is refused below anyway.
        if (a && b2 > (~uint64_t{0} >> 20) / a) return false;
        r = a * b2;
        if (r && c > (~uint64_t{0} >> 20) / r) return false;
        r *= c;
        return true;
    };
    if (header == 12) {
        width = Le16(b + 18);
        height = Le16(b + 20);
        bits = Le16(b + 24);
        uint64_t p = 0;
        if (!product(width, height, bits, p)) return 0;
        size = std::max<uint64_t>(p / 8 + pixels, fileSize);
    } else {
        width = Le32(b + 18);
        // A negative height is a top-down bitmap of that many rows.
        const int32_t h32 = static_cast<int32_t>(Le32(b + 22));
        const uint32_t imageSize = Le32(b + 34);
        if (imageSize != 0) {
            size = uint64_t{imageSize} + pixels;
            height = h32 < 0 ? uint64_t(-int64_t{h32}) : uint64_t(h32);
        } else {
            if (header >= 40) {
                bits = Le16(b + 28);
                height = h32 < 0 ? uint64_t(-int64_t{h32}) : uint64_t(h32);
            } else {
                bits = Le16(b + 24);
                height = Le16(b + 20);
            }
            uint64_t p = 0;
            if (!product(bits, width, height, p)) return 0;
            size = std::max<uint64_t>(p / 8 + pixels, fileSize);
        }
    }
    if (size > kMaxBmp) {
        out.size = 0;
        return 0;
    }
    if (size < 26 || size > cur.BytesLeft()) return 0;
    out.size = size;
    FinishName(out, {}, {}, static_cast<uint32_t>(std::min<uint64_t>(width, 0xFFFFFFFF)),
               static_cast<uint32_t>(std::min<uint64_t>(height, 0xFFFFFFFF)));
    return 1;
}

// ---- GIF ------------------------------------------------------------------------------------

int ProbeGifFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    ProbeCursor cur(src, start, 1536);
    const uint8_t* h = cur.At(0, 13);
    if (!h || (std::memcmp(h, "GIF87a", 6) != 0 && std::memcmp(h, "GIF89a", 6) != 0)) return 0;
    const uint32_t width = Le16(h + 6), height = Le16(h + 8);
    uint64_t pos = 13;
    if (FormatBinaryDigits(h[10] | 0x100u)[1] == '1') pos += 3ull << ((h[10] & 7) + 1);

    // Sub-blocks: a length byte and that many bytes, up to a zero length.
    auto skipSubBlocks = [&](uint64_t& p) {
        for (uint32_t guard = 0; guard < kMaxSteps; ++guard) {
            uint8_t len;
            if (!cur.Byte(p, len)) return false;
            ++p;
            if (len == 0) return true;
            p += len;
        }
        return false;
    };
    // The blocks are walked to the trailer; a block that cannot stand where
    // the walk is (data that is not the picture's) ends the file there, cut.
    bool trailer = false;
    for (uint32_t step = 0; step < kMaxSteps && !src.Aborted(); ++step) {
        uint8_t b0, b1;
        if (!cur.Byte(pos, b0)) break;
        if (b0 == 0x3B) {  // trailer
            ++pos;
            trailer = true;
            break;
        }
        if (!cur.Byte(pos + 1, b1)) break;
        if (b0 == 0x21 && (b1 == 0xFF || b1 == 0x01 || b1 == 0xFE)) {
            uint8_t size;
            if (!cur.Byte(pos + 2, size)) break;
            uint64_t p = pos + 3 + size;
            if (!skipSubBlocks(p)) break;
            pos = p;
        } else if (b0 == 0x21 && b1 == 0xF9) {
            pos += 8;
        } else if (b0 == 0x2C) {
            uint8_t before = 1;
            if (pos > 0) cur.Byte(pos - 1, before);
            if (before != 0 && b1 != 0) break;
            const uint8_t* d = cur.At(pos, 10);
            if (!d) break;
            const uint8_t flags = d[9];
            uint64_t p = pos + 10;
            if (flags & 0x80) p += 3ull << ((flags & 7) + 1);
            p += 1;  // LZW code size
            if (!skipSubBlocks(p)) break;
            pos = p;
        } else if (b0 == 0x00 && b1 == 0x3B) {
            pos += 2;
            trailer = true;
            break;
        } else {
            break;
        }
    }
    if (pos > cur.BytesLeft()) return 0;
    out.size = pos;
    out.cut = !trailer;
    FinishName(out, {}, {}, width, height);
    return 1;
}

// ---- PNG ---------------------------------------------------------------------------------------

namespace {

// A file bigger than this is not taken for one picture: a chunk walk that
// runs on past it has left the PNG.
constexpr uint64_t kMaxPngBytes = uint64_t{1} << 30;

bool IsChunkType(const uint8_t* t) {
    for (int i = 0; i < 4; ++i)
        if (!((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z'))) return false;
    return true;
}

}  // namespace

namespace probe {

FileEnd PngEnd(ProbeCursor& cur, uint64_t maxBytes, const PngChunkVisitor& chunk) {
    const uint64_t bound = std::min(cur.BytesLeft(), maxBytes ? maxBytes : kMaxPngBytes);
    const ProbeSource& src = cur.Source();
    uint64_t pos = 8;
    bool image = false;
    bool damaged = false;  // a chunk whose CRC alone differs was kept
    while (!src.Aborted()) {
        // A chunk is whole when its type is four letters, its length fits
        // and its CRC (over type and data) matches.
        uint8_t type[4] = {};
        uint32_t length = 0;
        bool whole = false;
        if (const uint8_t* h = cur.At(pos, 8)) {
            std::memcpy(type, h + 4, 4);
            length = Be32(h);
            whole = IsChunkType(type) && length <= 0x7FFFFFFFu && pos + 12 + length <= bound;
        }
        bool crcOk = whole;
        if (whole) {
            uint32_t crc = Crc32Update(0xFFFFFFFFu, {type, 4});
            const uint64_t dataEnd = pos + 8 + length;
            for (uint64_t at = pos + 8; at < dataEnd && whole;) {
                uint32_t n = 0;
                const uint8_t* d = cur.Run(at, dataEnd, n);
                if (!d) whole = false;
                else crc = Crc32Update(crc, {d, n});
                at += n;
            }
            const uint8_t* stored = whole ? cur.At(dataEnd, 4) : nullptr;
            whole = stored != nullptr;
            crcOk = whole && Be32(stored) == ~crc;
        }
        // The header chunk must be whole: else this is no PNG.
        if (pos == 8 && (!crcOk || std::memcmp(type, "IHDR", 4) != 0)) return {};
        // A chunk that cannot stand ends the picture before it, cut; one whose
        // data differs from its CRC is kept (the picture is damaged, not cut
        // short).
        if (!whole) return {pos, true};
        if (!crcOk) {
            // The CRC alone differs when another chunk follows where the
            // length says; else the length is what is damaged.
            const uint8_t* next = cur.At(pos + 12 + uint64_t{length}, 8);
            if (!next || !IsChunkType(next + 4)) return {pos, true};
            damaged = true;
        }
        if (chunk) chunk(pos, length, type);
        if (std::memcmp(type, "IDAT", 4) == 0) image = true;
        pos += 12 + uint64_t{length};
        if (std::memcmp(type, "IEND", 4) == 0) return image ? FileEnd{pos, damaged} : FileEnd{};
    }
    return {};
}

}  // namespace probe

int ProbePngFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    ProbeCursor cur(src, start, 1024);
    const uint8_t* h = cur.At(0, 8);
    if (!h || h[0] != 0x89 || h[1] != 'P' || h[2] != 'N' || h[3] != 'G' || src.Aborted()) return 0;
    uint32_t width = 0, height = 0;
    std::string date, text;
    // A text chunk's value when its keyword (with its zero byte) is key.
    auto chunkText = [&](uint64_t data, uint32_t len, const char* key, std::string& dst) {
        const size_t klen = std::strlen(key) + 1;
        if (len <= klen) return false;
        const uint32_t n = std::min<uint32_t>(len, 1024);
        const uint8_t* d = cur.At(data, n);
        if (!d || std::memcmp(d, key, klen) != 0) return false;
        dst.assign(reinterpret_cast<const char*>(d + klen), n - klen);
        dst = dst.substr(0, dst.find('\0'));
        return true;
    };
    ProbeCursor walker(src, start, static_cast<uint32_t>(kMiB));
    const FileEnd end = PngEnd(walker, 0, [&](uint64_t offset, uint32_t len, const uint8_t* type) {
        if (std::memcmp(type, "IHDR", 4) == 0 && len >= 8) {
            if (const uint8_t* d = cur.At(offset + 8, 8)) {
                width = Be32(d);
                height = Be32(d + 4);
            }
        } else if (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0) {
            if (!chunkText(offset + 8, len, "CreationTime", date)) chunkText(offset + 8, len, "Source", text);
        }
    });
    if (end.size == 0) return 0;
    out.size = end.size;
    out.cut = end.cut;
    FinishName(out, date, text, width, height);
    return 1;
}

}  // namespace morvane
