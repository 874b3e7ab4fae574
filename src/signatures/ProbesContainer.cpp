// Probes of container and document formats: Sun audio, AVI, RAR, ZIP, HTML
// and the Office probe (OLE compound files and Office Open XML packages).
#include <algorithm>
#include <cstring>

#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

using probe::Be32;
using probe::ClampToSource;
using probe::Le16;
using probe::Le32;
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

int ProbeAviFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 1024);
    const uint8_t* p = cur.At(0, 12);
    if (!p || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "AVI ", 4) != 0) return 0;
    uint64_t pos = 12;
    uint32_t walked = 0;
    while (walked < kMaxRecords && pos < cur.BytesLeft()) {
        const uint8_t* c = cur.At(pos, 8);
        if (!c) break;
        if (std::memcmp(c, "LIST", 4) != 0 && std::memcmp(c, "JUNK", 4) != 0 && std::memcmp(c, "idx1", 4) != 0) break;
        const uint32_t size = Le32(c + 4);
        // RIFF chunks are padded to an even length.
        pos += 8 + uint64_t{size} + (size & 1);
        ++walked;
    }
    // A chunk that reaches past the source's end has a damaged length.
    if (walked == 0 || pos > cur.BytesLeft()) return 0;
    out.size = pos;
    return 1;
}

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

int ProbeZipFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    if (src.Aborted()) return 0;
    ProbeCursor cur(src, start, 1024);
    const uint8_t* p = cur.At(0, 30);
    if (!p || Le32(p) != 0x04034B50u) return 0;
    if (p[6] == 8) {  // sizes follow the data: nothing to walk
        out.size = ClampToSource(maxSize, cur.BytesLeft());
        return out.size != 0;
    }
    ctx.m_bZipWord = ctx.m_bZipPpt = ctx.m_bZipXl = 0;
    ctx.m_bZipPlain = 1;
    uint64_t pos = 30 + uint64_t{Le16(p + 26)} + Le16(p + 28) + Le32(p + 18);
    bool sized = false;
    for (uint32_t n = 0; n < kMaxRecords; ++n) {
        const uint8_t* r = cur.At(pos, 4);
        if (!r) break;
        const uint32_t sig = Le32(r);
        uint64_t step = 0;
        if (sig == 0x04034B50u) {
            r = cur.At(pos, 30);
            if (!r) break;
            if (r[6] == 8) {
                sized = true;
                break;
            }
            const uint16_t nameLen = Le16(r + 26);
            const uint64_t localStep = 30 + uint64_t{nameLen} + Le32(r + 18) + Le16(r + 28);
            const uint32_t prefixLen = std::min<uint32_t>(nameLen, 4);
            uint8_t prefix[4] = {0, 0, 0, 0};
            if (prefixLen > 0) {
                const uint8_t* name = cur.At(pos + 30, prefixLen);
                if (!name) break;
                std::memcpy(prefix, name, prefixLen);
            }
            auto begins = [&](const char* text, uint32_t len) {
                return prefixLen >= len && std::memcmp(prefix, text, len) == 0;
            };
            if (begins("word", 4)) {
                ctx.m_bZipWord = 1;
                ctx.m_bZipPlain = 0;
            }
            if (begins("xl", 2)) {
                ctx.m_bZipXl = 1;
                ctx.m_bZipPlain = 0;
            }
            if (begins("ppt", 3)) {
                ctx.m_bZipPpt = 1;
                ctx.m_bZipPlain = 0;
            }
            step = localStep;
        } else if (sig == 0x02014B50u) {
            r = cur.At(pos, 46);
            if (!r) break;
            // Name, extra field and the entry's comment all follow the fixed part.
            const uint64_t var = uint64_t{Le16(r + 28)} + Le16(r + 30) + Le16(r + 32);
            const uint8_t* next = cur.At(pos + 46 + var, 4);
            if (!next) break;
            sized = true;
            if (Le32(next) == 0x06054B50u) {
                if (cur.At(pos + 46 + var, 22)) {
                    pos += 46 + var + 22;
                } else {
                    pos += 46 + var;
                }
                break;
            }
            step = 46 + var;
        } else {
            break;
        }
        pos += step;
        if (src.Aborted()) break;
    }
    if (!sized) return 0;
    if (ctx.m_bZipWord || ctx.m_bZipXl || ctx.m_bZipPpt) return 0;  // left to the Office entries
    if (pos > cur.BytesLeft()) return 0;
    out.size = pos;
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

uint32_t IdentifyOoxmlPackage(const ProbeSource& src, uint64_t start, OfficeProbeResult& r) {
    constexpr uint32_t kWindow = 512000;
    r.m_nKind = 0;
    r.m_nSize = 0;
    r.m_nStatus = 0;
    std::vector<uint8_t> win(kWindow);
    uint64_t winSector = start;
    uint64_t moved = 0;
    uint64_t off = 0;
    uint32_t locals = 0, centrals = 0;
    bool endSeen = false, first = true, package = false;
    const uint64_t left = src.BytesLeft(start);
    if (!src.ReadWindow(winSector, win.data(), kWindow)) return 0;
    auto move = [&]() {
        const uint64_t sectors = off / kProbeSectorSize;
        if (sectors == 0 || winSector + sectors < winSector) return false;
        winSector += sectors;
        moved += sectors * kProbeSectorSize;
        off %= kProbeSectorSize;
        return moved < left && src.ReadWindow(winSector, win.data(), kWindow);
    };
    uint32_t inWindow = 0;
    for (uint32_t total = 0; total < kMaxRecords && inWindow < 1000; ++total) {
        if (off + 4 > kWindow) {
            if (!move()) break;
            inWindow = 0;
            continue;
        }
        const uint32_t sig = Le32(win.data() + off);
        if (sig == 0x04034B50u) {
            if (off + 30 > kWindow) {
                if (!move()) break;
                inWindow = 0;
                continue;
            }
            const uint8_t* h = win.data() + off;
            const uint16_t nameLen = Le16(h + 26);
            if (off + 30 + nameLen > kWindow) {
                if (!move()) break;
                inWindow = 0;
                continue;
            }
            ++locals;
            const std::string name(reinterpret_cast<const char*>(h + 30), nameLen);
            if (first) {
                first = false;
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                if (lower == "[content_types].xml") package = true;
                else r.m_nKind = OFFICE_KIND_ZIP;
            } else if (package) {
                if (name == "word/document.xml") r.m_nKind = OFFICE_KIND_WORD;
                else if (name == "xl/workbook.xml") r.m_nKind = OFFICE_KIND_EXCEL;
                else if (name == "ppt/presentation.xml") r.m_nKind = OFFICE_KIND_POWERPOINT;
            }
            off += 30u + uint64_t{nameLen} + Le16(h + 28) + Le32(h + 18);
        } else if (sig == 0x02014B50u) {
            if (off + 46 > kWindow) {
                if (!move()) break;
                inWindow = 0;
                continue;
            }
            const uint8_t* h = win.data() + off;
            ++centrals;
            off += 46u + uint64_t{Le16(h + 28)} + Le16(h + 30) + Le16(h + 32);
        } else if (sig == 0x06054B50u) {
            endSeen = true;
            off += 22;
            break;
        } else {
            break;
        }
        ++inWindow;
        if (moved + off >= left) break;
    }
    const uint64_t size = moved + off;
    r.m_nSize = size > left || size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(size);
    if (locals == centrals && locals > 0) r.m_nStatus = endSeen ? OFFICE_STATUS_COMPLETE : OFFICE_STATUS_INCOMPLETE;
    else if (locals > centrals && centrals >= 1) r.m_nStatus = OFFICE_STATUS_INCOMPLETE;
    else r.m_nStatus = OFFICE_STATUS_BROKEN;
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
