// The probes' shared pieces: the sector source, the byte cursor, byte-order
// helpers, and the picture name with its date.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"
#include "signatures/HeaderList.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

// ---- ProbeSource -------------------------------------------------------------------

uint64_t ProbeSource::BytesLeft(uint64_t start) const {
    // A sector count of 0 means the size is unknown, not that the source is empty.
    if (sectorCount == 0) return probe::kNoLimit;
    if (start >= sectorCount) return 0;
    const uint64_t sectors = sectorCount - start;
    // Checked by division before multiplying, so a huge source is reported as unlimited instead of
    // wrapping to a small number.
    if (sectors > probe::kNoLimit / kProbeSectorSize) return probe::kNoLimit;
    return sectors * kProbeSectorSize;
}

// Accepts whole sectors only. A window reaching past a known end still succeeds, with its missing
// tail set to zero: with 100 sectors, asking for 4 at sector 98 reads 2 and clears 2. The caller
// is not told of the cut and has to compare with BytesLeft.
bool ProbeSource::ReadWindow(uint64_t sector, uint8_t* buffer, uint32_t bytes) const {
    if (!read || bytes == 0 || bytes % kProbeSectorSize != 0) return false;
    uint32_t want = bytes;
    if (sectorCount != 0) {
        if (sector >= sectorCount) return false;
        const uint64_t avail = sectorCount - sector;
        if (avail < bytes / kProbeSectorSize) want = static_cast<uint32_t>(avail) * kProbeSectorSize;
    } else if (sector > probe::kNoLimit - bytes / kProbeSectorSize) {
        return false;
    }
    if (want < bytes) std::memset(buffer + want, 0, bytes - want);
    return read(sector, buffer, want);
}

// The source keeps the pointer and not the bytes, so the buffer must outlive it and its copies. A
// trailing part shorter than a sector is not counted in sectorCount.
ProbeSource MakeBufferProbeSource(const uint8_t* data, size_t bytes, const std::atomic<int>* abort) {
    ProbeSource src;
    src.sectorCount = bytes / kProbeSectorSize;
    src.abort = abort;
    src.read = [data, bytes](uint64_t sector, uint8_t* out, uint32_t n) {
        // This check keeps off at or below bytes, so the subtraction two lines down cannot wrap.
        if (sector > bytes / kProbeSectorSize) return false;
        const uint64_t off = sector * kProbeSectorSize;
        if (n > bytes - off) return false;
        std::memcpy(out, data + off, n);
        return true;
    };
    return src;
}

// ---- the cursor --------------------------------------------------------------------------

namespace probe {

ProbeCursor::ProbeCursor(const ProbeSource& src, uint64_t startSector, uint32_t windowBytes)
    : m_src(src),
      m_start(startSector),
      m_windowBytes(std::max<uint32_t>(windowBytes, kProbeSectorSize)),
      m_left(src.BytesLeft(startSector)) {
    // ReadWindow refuses partial sectors, so a window of one and a half sectors becomes two.
    m_windowBytes = (m_windowBytes + kProbeSectorSize - 1) / kProbeSectorSize * kProbeSectorSize;
}

// Loads a sector-aligned window that covers n bytes at pos, normally with read-ahead up to the
// window size. Positions count from the start sector, not from the start of the source.
bool ProbeCursor::Fetch(uint64_t pos, uint32_t n) {
    constexpr uint32_t kMaxFetch = 1u << 20;
    if (n > kMaxFetch) return false;
    // Written as a subtraction because pos + n could overflow for a position near the top of the
    // range.
    if (pos >= m_left || n > m_left - pos) return false;
    const uint64_t winPos = pos - pos % kProbeSectorSize;
    // need counts from the sector start: for a pos 10 bytes into a sector and n of one sector, it
    // is a sector plus 10 bytes, which rounds up to two sectors.
    const uint64_t need = pos - winPos + n;
    uint64_t size = std::max<uint64_t>(m_windowBytes,
                                       (need + kProbeSectorSize - 1) / kProbeSectorSize * kProbeSectorSize);
    if (m_left != kNoLimit) {
        // Never ask for sectors past the source's end.
        const uint64_t leftRounded = (m_left - winPos + kProbeSectorSize - 1) / kProbeSectorSize * kProbeSectorSize;
        size = std::min(size, leftRounded);
    }
    const uint64_t sector = m_start + winPos / kProbeSectorSize;
    if (sector < m_start) return false;  // wrapped
    m_buf.resize(size);
    // The buffer is about to be overwritten, so the old window is dropped first; after a failed
    // read, At then finds nothing valid to hand out.
    m_winValid = 0;
    // A sector of the read-ahead that cannot be read costs no more than
    // itself: the bytes asked for are read alone, and so are those of every
    // later window that would take in the window that failed.
    const uint64_t needSize = (need + kProbeSectorSize - 1) / kProbeSectorSize * kProbeSectorSize;
    const bool nearBad = winPos < m_badEnd && m_badFrom < winPos + size;
    if (nearBad || !m_src.ReadWindow(sector, m_buf.data(), static_cast<uint32_t>(size))) {
        if (!nearBad) {
            // Only the latest failed window is remembered. Windows overlapping it skip the
            // read-ahead and go straight to the smaller read.
            m_badFrom = winPos;
            m_badEnd = winPos + size;
        }
        // If the failed read was already the smallest that covers the request, repeating it would
        // gain nothing.
        if ((!nearBad && needSize >= size) ||
            !m_src.ReadWindow(sector, m_buf.data(), static_cast<uint32_t>(std::min(needSize, size))))
            return false;
        size = std::min(needSize, size);
    }
    m_winPos = winPos;
    m_winValid = std::min<uint64_t>(size, m_left - winPos);
    return pos + n <= m_winPos + m_winValid;
}

// The pointer holds until a later call loads another window, since the same buffer is reused. Copy
// what is needed before asking for another position.
const uint8_t* ProbeCursor::At(uint64_t pos, uint32_t n) {
    // A request for 0 bytes would pass the test below even on an empty window, so it is treated as
    // 1.
    if (n == 0) n = 1;
    if (!(pos >= m_winPos && pos - m_winPos <= m_winValid && n <= m_winValid - (pos - m_winPos))) {
        if (!Fetch(pos, n)) return nullptr;
    }
    return m_buf.data() + (pos - m_winPos);
}

// Gives what the window already holds from pos on, at least one byte on success, without reading
// further to fill it up.
const uint8_t* ProbeCursor::Span(uint64_t pos, uint64_t& available) {
    const uint8_t* p = At(pos, 1);
    available = p ? m_winValid - (pos - m_winPos) : 0;
    return p;
}

// limit is an exclusive end position, not a length. On success n is at least 1 and at most the
// window size; it may fall short of the limit, so callers loop.
const uint8_t* ProbeCursor::Run(uint64_t pos, uint64_t limit, uint32_t& n) {
    n = 0;
    limit = std::min(limit, m_left);
    if (pos >= limit) return nullptr;
    auto want = static_cast<uint32_t>(std::min<uint64_t>(limit - pos, m_windowBytes));
    const uint8_t* p = At(pos, want);
    // A window that cannot be read whole gives what can be read of it before
    // the sector that fails: halves of it, down to the bytes of one sector.
    while (!p && want > 1) {
        want /= 2;
        p = At(pos, want);
    }
    if (p) n = want;
    return p;
}

// Returns the position of the first whole match before limit. kNoLimit stands for no match, an
// abort, an unreadable stretch and an unusable pattern alike.
uint64_t ProbeCursor::Find(uint64_t pos, uint64_t limit, std::string_view pattern) {
    const size_t len = pattern.size();
    if (len == 0 || len > m_windowBytes) return kNoLimit;
    while (!m_src.Aborted()) {
        uint32_t n = 0;
        const uint8_t* p = Run(pos, limit, n);
        // Too few bytes for the pattern also ends a normal search: with 100 bytes and a 4-byte
        // pattern, the first run moves pos to 97, and the 3 bytes left stop the loop.
        if (!p || n < len) return kNoLimit;
        const void* hit = memmem(p, n, pattern.data(), len);
        if (hit) return pos + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
        // A match may straddle this run's end: the next run starts on its tail.
        pos += n - (len - 1);
    }
    return kNoLimit;
}

}  // namespace probe

// ---- small helpers -------------------------------------------------------------------

uint32_t ReadU32Endian(const uint8_t* bytes, int bigEndian) {
    // Only the value 1 selects big-endian; other nonzero values read as little-endian.
    return bigEndian == 1 ? probe::Be32(bytes) : probe::Le32(bytes);
}
uint16_t ReadU16Endian(const uint8_t* bytes, int bigEndian) {
    return bigEndian == 1 ? probe::Be16(bytes) : probe::Le16(bytes);
}

// Puts the lowest bit in first and each higher one before it, without padding: 6 gives 110. Zero
// needs its own case because the loop would leave the text empty.
std::string FormatBinaryDigits(uint32_t value) {
    if (value == 0) return "0";
    std::string s;
    while (value) {
        s.insert(s.begin(), static_cast<char>('0' + (value & 1)));
        value >>= 1;
    }
    return s;
}

// Drops blanks, dashes and colons, then cuts by position: 2023:05:14 10:20:31 becomes
// 20230514102031. Characters after the 14th are ignored and ranges are not checked here, so month
// 99 passes. On failure fields stays untouched.
bool SplitDateTimeString(const std::string& text, int fields[6]) {
    std::string digits;
    for (size_t i = 0; i < text.size() && i < 32; ++i) {
        const char c = text[i];
        if (c == '\0') break;
        if (c == ' ' || c == '-' || c == ':') continue;
        digits.push_back(c);
    }
    if (digits.size() < 14) return false;
    // A text that is not a run of digits (a PNG "Sat, 03 May ..." date, say)
    // gives no date rather than a made-up one.
    for (size_t i = 0; i < 14; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return false;
    }
    static const int kPos[6][2] = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}};
    for (int f = 0; f < 6; ++f) {
        int v = 0;
        for (int k = 0; k < kPos[f][1]; ++k) v = v * 10 + (digits[static_cast<size_t>(kPos[f][0] + k)] - '0');
        fields[f] = v;
    }
    return true;
}

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The checks a calendar time must pass to become a file time and then a DOS
// date (1980..2107).
bool DosDateTime(const int f[6], uint16_t& dosDate, uint16_t& dosTime) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1) return false;
    const int dim = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > dim || hour > 23 || minute > 59 || second > 59) return false;
    // The year has 7 bits, hence the 1980 to 2107 limit. 2023-05-14 gives 43 * 512 + 5 * 32 + 14 =
    // 22190.
    dosDate = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    // Seconds are stored in steps of two, so 10:20:31 keeps 15 and reads back as 30 seconds.
    dosTime = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.substr(b, e - b);
}

}  // namespace

// Joins up to three parts: date, text and pixel size; any of them may be missing, so the result
// can be empty. timeOut may be null and is written only when the date passes the calendar checks.
std::u16string BuildPictureName(const std::string& dateText, const std::string& textPart, uint32_t width,
                                uint32_t height, ProbeOutcome* timeOut) {
    std::string name;
    int f[6];
    if (!dateText.empty() && SplitDateTimeString(dateText, f)) {
        char buf[96];
        // The order is month, day, year, and an odd second goes up to the next even one: 10:20:31
        // on 2023-05-14 prints as (5-14-2023 10-20-32).
        std::snprintf(buf, sizeof buf, "(%d-%d-%d %d-%d-%d)", f[1], f[2], f[0], f[3], f[4], f[5] % 2 ? f[5] + 1 : f[5]);
        name += buf;
        uint16_t d = 0, t = 0;
        if (timeOut && DosDateTime(f, d, t)) {
            timeOut->hasTime = true;
            timeOut->dosDate = d;
            timeOut->dosTime = t;
        }
    }
    // Metadata text is bytes of the picture: control characters become blanks.
    std::string text = textPart;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    // Trimming comes after the loop, so line breaks or tabs at the ends, now blanks, are removed
    // too.
    std::u16string out = Utf8ToUtf16(name) + Cp1252ToUtf16(Trim(text));
    // Leaves out an unknown size and sides of five or more digits.
    if (width != 0 && height != 0 && width < 10000 && height < 10000) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "(%ux%u)", width, height);
        out += Utf8ToUtf16(buf);
    }
    return out;
}

const char16_t* OfficeExtension(const OfficeProbeResult& r) {
    // By package (none, OOXML, ODF), then kind (Word, Excel, PowerPoint).
    static constexpr const char16_t* kExtensions[3][3] = {
        {u"DOC", u"XLS", u"PPT"}, {u"DOCX", u"XLSX", u"PPTX"}, {u"ODT", u"ODS", u"ODP"}};
    // These checks keep both table indexes in range; a result without a usable kind gives null,
    // which callers must handle.
    if (r.m_nStatus == 0 || r.m_nKind < OFFICE_KIND_WORD || r.m_nKind > OFFICE_KIND_POWERPOINT ||
        r.m_nPackage > OFFICE_PACKAGE_ODF)
        return nullptr;
    return kExtensions[r.m_nPackage][r.m_nKind - OFFICE_KIND_WORD];
}

// Returns the chosen probe's own result, or 0 when the type code has none. Only some probes take
// maxSize, so the others do not see that limit.
int RunProbe(uint16_t typeCode, RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out,
             uint64_t maxSize, OfficeProbeResult* office) {
    switch (ProbeKindForTypeCode(typeCode)) {
    case PROBE_JPEG: return ProbeJpegFile(ctx, src, start, out, maxSize);
    case PROBE_TIFF: return ProbeTiffFile(ctx, src, start, out);
    case PROBE_BMP: return ProbeBmpFile(ctx, src, start, out);
    case PROBE_GIF: return ProbeGifFile(ctx, src, start, out);
    case PROBE_PNG: return ProbePngFile(ctx, src, start, out);
    case PROBE_RAR: return ProbeRarFile(ctx, src, start, out);
    case PROBE_ZIP: return ProbeZipFile(ctx, src, start, out, maxSize);
    case PROBE_AU: return ProbeAuFile(ctx, src, start, out);
    case PROBE_HTML: return ProbeHtmlFile(ctx, src, start, out);
    case PROBE_AVI: return ProbeAviFile(ctx, src, start, out, maxSize);
    case PROBE_WAV: return ProbeWavFile(ctx, src, start, out, maxSize);
    case PROBE_MP3: return ProbeMp3File(ctx, src, start, out, maxSize);
    case PROBE_MP4: return ProbeMp4File(ctx, src, start, out, maxSize);
    case PROBE_PDF: return ProbePdfFile(ctx, src, start, out, maxSize);
    case PROBE_OFFICE: {
        OfficeProbeResult local;
        // The probe needs somewhere to put its result even when the caller passes no office
        // pointer and wants only the size.
        OfficeProbeResult& r = office ? *office : local;
        ProbeOfficeFile(ctx, src, start, r);
        out.size = r.m_nSize;
        out.cut = r.m_nStatus == OFFICE_STATUS_INCOMPLETE;
        // The answer is 1 whatever the status, so a caller that must tell a failed Office probe
        // has to pass office and look at m_nStatus.
        return 1;
    }
    default: return 0;
    }
}

}  // namespace morvane
