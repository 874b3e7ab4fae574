#include "preview/ArchiveList.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "preview/PreviewFile.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using Bytes = std::vector<uint8_t>;

// Longest name shown, in UTF-16 units.
constexpr size_t kMaxNameChars = 259;

// Bytes of a tar long name or pax header read for the next entry; longer
// ones are stepped over unread.
constexpr uint64_t kMaxTarMetaBytes = 64 * 1024;

// The found file's bytes, bounded by its size: a read that does not lie
// wholly inside the file fails without touching the source.
class ArchiveBytes {
public:
    explicit ArchiveBytes(const PreviewFileInfo& info) : m_source(info.source.get()) {
        if (m_source) m_size = std::min(info.llSize, m_source->Size());
    }
    uint64_t Size() const { return m_size; }
    bool Fits(uint64_t offset, uint64_t count) const { return offset <= m_size && m_size - offset >= count; }
    bool Read(uint64_t offset, size_t count, Bytes& out) const {
        out.assign(count, 0);
        if (!Fits(offset, count)) return false;
        return count == 0 || m_source->Read(offset, out.data(), count);
    }
    // At most count bytes at offset: as many as the file holds (at least min).
    bool ReadUpTo(uint64_t offset, size_t count, size_t min, Bytes& out) const {
        const uint64_t left = offset <= m_size ? m_size - offset : 0;
        return Read(offset, static_cast<size_t>(std::min<uint64_t>(count, left)), out) && out.size() >= min;
    }

private:
    PreviewByteSource* m_source = nullptr;
    uint64_t m_size = 0;
};

std::u16string Utf16(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// A name cut at the longest shown length, never inside a surrogate pair.
std::u16string CapName(std::u16string name) {
    if (name.size() > kMaxNameChars) {
        size_t n = kMaxNameChars;
        if (name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;
        name.resize(n);
    }
    return name;
}

// Bytes up to the first NUL.
std::string_view UpToNul(std::span<const uint8_t> raw) {
    const auto end = std::find(raw.begin(), raw.end(), uint8_t{0});
    return {reinterpret_cast<const char*>(raw.data()), static_cast<size_t>(end - raw.begin())};
}

// Names in the ANSI code page (Windows-1252), and UTF-8 names.
std::u16string AnsiName(std::span<const uint8_t> raw) { return CapName(Cp1252ToUtf16(UpToNul(raw))); }
std::u16string Utf8Name(std::span<const uint8_t> raw) { return CapName(Utf8ToUtf16(UpToNul(raw))); }

std::u16string FormatClock(int year, int month, int day, int hour, int minute) {
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char text[48];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d, %02d:%02d:%s", month, day, year, hour12, minute,
                  hour < 12 ? "AM" : "PM");
    return Utf16(text);
}

// An MS-DOS date and time as stored (no time-zone conversion); empty when
// they hold no valid date or time.
std::u16string FormatDosTime(uint16_t time, uint16_t date) {
    const int month = (date >> 5) & 0x0F, day = date & 0x1F;
    const int hour = time >> 11, minute = (time >> 5) & 0x3F;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return {};
    return FormatClock(1980 + (date >> 9), month, day, hour, minute);
}

// Seconds since 1970 UTC shown in local time; empty when not convertible.
std::u16string FormatUnixTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year > 9999 - 1900) return {};
    return FormatClock(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::u16string SizeText(uint64_t v) { return Utf16(std::to_string(v)); }

std::u16string RatioText(float ratio) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %%", static_cast<double>(ratio));
    return Utf16(text);
}

// (uncompressed - compressed) x 100 / uncompressed in single precision; 0
// when either size is 0.
float Ratio(uint64_t unpacked, uint64_t packed) {
    if (unpacked == 0 || packed == 0) return 0.0f;
    return static_cast<float>((static_cast<double>(unpacked) - static_cast<double>(packed)) * 100.0 /
                              static_cast<double>(unpacked));
}

// Collects rows in reading order, up to the row cap.
class Rows {
public:
    bool Full() const { return m_rows.size() >= kMaxArchiveRows; }

    // A row of the formats that show a ratio: "File" when both sizes are
    // non-zero, else "Folder".
    void AddPacked(std::u16string name, uint64_t unpacked, uint64_t packed, std::u16string time) {
        ArchiveRow& r = Add(std::move(name), unpacked, packed, std::move(time));
        r.type = Utf16(LoadString(unpacked != 0 && packed != 0 ? IDS_FILE : IDS_FOLDER));
        r.ratioText = RatioText(Ratio(unpacked, packed));
    }
    // A TAR row: always "File", no ratio.
    void AddTar(std::u16string name, uint64_t size, std::u16string time) {
        Add(std::move(name), size, size, std::move(time)).type = Utf16(LoadString(IDS_FILE));
    }
    // A CAB row: "File" when the size is non-zero, else "Folder"; no ratio.
    void AddCab(std::u16string name, uint64_t size, std::u16string time) {
        Add(std::move(name), size, size, std::move(time)).type = Utf16(LoadString(size != 0 ? IDS_FILE : IDS_FOLDER));
    }
    ArchiveRow& Last() { return m_rows.back(); }

    // The rows as shown: the last entry read first.
    std::vector<ArchiveRow> Shown() {
        std::reverse(m_rows.begin(), m_rows.end());
        return std::move(m_rows);
    }

private:
    ArchiveRow& Add(std::u16string name, uint64_t unpacked, uint64_t packed, std::u16string time) {
        ArchiveRow& r = m_rows.emplace_back();
        r.name = std::move(name);
        r.uncompressed = unpacked;
        r.compressed = packed;
        r.uncompressedText = SizeText(unpacked);
        r.compressedText = SizeText(packed);
        r.modifiedText = std::move(time);
        return r;
    }
    std::vector<ArchiveRow> m_rows;
};

// ---- RAR 1.5 to 4.x -------------------------------------------------------------------------------
// Block: 0 CRC16, 2 type, 3 flags, 5 HEAD_SIZE; flag 0x8000: a 4-byte ADD_SIZE
// of data after the header at 7. File header (0x74) and service header (0x7A):
// 7 PACK_SIZE, 11 UNP_SIZE, 15 HOST_OS, 20 DOS time and date, 26 NAME_SIZE;
// flag 0x100: HIGH_PACK_SIZE at 32, HIGH_UNP_SIZE at 36, the name at 40,
// else at 32. 0x7B ends the archive.
constexpr uint8_t kRarMarker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint8_t kRar5Marker[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// A file name with flag 0x200: the ANSI name, a NUL and the Unicode name
// packed against it (a high byte, then two flag bits per character: 0 a
// byte, 1 a byte with the high byte, 2 a 16-bit character, 3 a run copied
// from the ANSI name, with a correction added when its length has 0x80);
// without a NUL the name is UTF-8.
std::u16string RarUnicodeName(std::span<const uint8_t> raw) {
    const auto nul = std::find(raw.begin(), raw.end(), uint8_t{0});
    if (nul == raw.end()) return Utf8Name(raw);
    const std::span<const uint8_t> ansi(raw.data(), static_cast<size_t>(nul - raw.begin()));
    const std::span<const uint8_t> enc = raw.subspan(ansi.size() + 1);
    if (enc.empty()) return AnsiName(ansi);
    std::u16string out;
    size_t e = 0;
    const uint8_t high = enc[e++];
    unsigned flags = 0, bits = 0;
    while (e < enc.size() && out.size() < kMaxNameChars) {
        if (bits == 0) {
            flags = enc[e++];
            bits = 8;
            if (e >= enc.size()) break;
        }
        switch ((flags >> 6) & 3) {
        case 0: out += static_cast<char16_t>(enc[e++]); break;
        case 1: out += static_cast<char16_t>(enc[e++] | (high << 8)); break;
        case 2:
            if (e + 1 >= enc.size()) return CapName(std::move(out));
            out += static_cast<char16_t>(enc[e] | (enc[e + 1] << 8));
            e += 2;
            break;
        default: {
            const uint8_t length = enc[e++];
            uint8_t correction = 0;
            if (length & 0x80) {
                if (e >= enc.size()) return CapName(std::move(out));
                correction = enc[e++];
            }
            for (int n = (length & 0x7F) + 2; n > 0 && out.size() < ansi.size(); --n) {
                const uint8_t b = ansi[out.size()];
                out += (length & 0x80) ? static_cast<char16_t>(static_cast<uint8_t>(b + correction) | (high << 8))
                                       : Cp1252ToUnicode(b);
            }
            break;
        }
        }
        flags <<= 2;
        bits -= 2;
    }
    return CapName(std::move(out));
}

void ListRar(const ArchiveBytes& f, Rows& rows) {
    Bytes h;
    if (f.Read(0, 8, h) && std::equal(h.begin(), h.end(), kRar5Marker)) return;  // RAR 5: another block format
    uint64_t p = 20;
    if (f.Read(7, 7, h) && h[2] == 0x73 && Le16(h, 5) >= 7) p = 7 + Le16(h, 5);
    while (p < f.Size() && !rows.Full()) {
        if (!f.ReadUpTo(p, 7, 7, h)) {
            ++p;  // unreadable: try the next byte
            continue;
        }
        const uint8_t type = h[2];
        const uint16_t flags = Le16(h, 3), headSize = Le16(h, 5);
        if (type < 0x72 || type > 0x7B || headSize < 7) return;
        if (type == 0x7B) return;
        uint64_t next = headSize;
        if (type == 0x74 || type == 0x7A) {
            const bool wide = flags & 0x100;
            const size_t nameAt = wide ? 40 : 32;
            if (headSize < nameAt) return;
            if (!f.Read(p, headSize, h)) {
                ++p;
                continue;
            }
            uint64_t packed = Le32(h, 7), unpacked = Le32(h, 11);
            if (wide) {
                packed |= uint64_t{Le32(h, 32)} << 32;
                unpacked |= uint64_t{Le32(h, 36)} << 32;
            }
            const uint16_t nameSize = Le16(h, 26);
            if (nameAt + nameSize > headSize) return;
            if (type == 0x74) {
                const std::span<const uint8_t> raw(h.data() + nameAt, nameSize);
                rows.AddPacked((flags & 0x200) ? RarUnicodeName(raw) : AnsiName(raw), unpacked, packed,
                               FormatDosTime(Le16(h, 20), Le16(h, 22)));
            }
            next += packed;
        } else if (flags & 0x8000) {
            if (!f.Read(p, 11, h)) return;
            next += Le32(h, 7);
        }
        if (next > f.Size() - p) return;
        p += next;
    }
}

// ---- ZIP ------------------------------------------------------------------------------------------
// End record (22 bytes + comment): 10 entries, 12 directory size, 16 directory
// offset, 20 comment length. Central header (46 bytes + name, extra,
// comment): 8 flags, 12 DOS time, 14 date, 20 compressed, 24 uncompressed,
// 28 name length, 30 extra length, 32 comment length.
constexpr uint32_t kZipEnd = 0x06054B50, kZipCentral = 0x02014B50;
constexpr uint32_t kZip64End = 0x06064B50, kZip64Locator = 0x07064B50;

// The end record's position: searched backwards from the last possible
// place over the longest comment; one whose comment ends exactly at the end
// of the file is preferred, else the last one found.
std::optional<uint64_t> FindZipEnd(const ArchiveBytes& f) {
    if (f.Size() < 22) return std::nullopt;
    const uint64_t span = std::min<uint64_t>(f.Size(), 22 + 65535);
    const uint64_t start = f.Size() - span;
    Bytes t;
    if (!f.Read(start, static_cast<size_t>(span), t)) return std::nullopt;
    std::optional<uint64_t> last;
    for (size_t i = t.size() - 22 + 1; i-- > 0;) {
        if (Le32(t, i) != kZipEnd) continue;
        if (i + 22 + Le16(t, i + 20) == t.size()) return start + i;
        if (!last) last = start + i;
    }
    return last;
}

void ListZip(const ArchiveBytes& f, Rows& rows) {
    const std::optional<uint64_t> end = FindZipEnd(f);
    if (!end) return;
    Bytes h;
    if (!f.Read(*end, 22, h)) return;
    uint64_t dir = Le32(h, 16);
    if (dir == 0xFFFFFFFF || Le16(h, 10) == 0xFFFF || Le32(h, 12) == 0xFFFFFFFF) {
        // ZIP64: the locator before the end record names the 64-bit end record.
        if (*end >= 20 && f.Read(*end - 20, 20, h) && Le32(h, 0) == kZip64Locator) {
            const uint64_t at = Le64(h, 8);
            if (at < *end && f.Read(at, 56, h) && Le32(h, 0) == kZip64End) dir = Le64(h, 48);
        }
    }
    if (dir >= *end) return;
    uint64_t c = dir;
    while (f.Fits(c, 46) && !rows.Full()) {
        if (!f.Read(c, 46, h)) {
            ++c;  // unreadable: try the next byte
            continue;
        }
        if (Le32(h, 0) != kZipCentral) return;
        const uint16_t flags = Le16(h, 8), nameLen = Le16(h, 28), extraLen = Le16(h, 30), commentLen = Le16(h, 32);
        uint64_t packed = Le32(h, 20), unpacked = Le32(h, 24);
        const std::u16string time = FormatDosTime(Le16(h, 12), Le16(h, 14));
        Bytes name, extra;
        if (!f.Read(c + 46, nameLen, name)) return;
        if ((packed == 0xFFFFFFFF || unpacked == 0xFFFFFFFF) && f.Read(c + 46 + nameLen, extraLen, extra)) {
            // ZIP64 extra field (0x0001): the 8-byte uncompressed then
            // compressed size, each present only when its field is full.
            for (size_t e = 0; e + 4 <= extra.size();) {
                const uint16_t id = Le16(extra, e), len = Le16(extra, e + 2);
                if (id == 0x0001) {
                    const std::span<const uint8_t> z(extra.data() + e + 4, std::min<size_t>(len, extra.size() - e - 4));
                    size_t at = 0;
                    if (unpacked == 0xFFFFFFFF && bytes::Fits(z, at, 8)) unpacked = Le64(z, at), at += 8;
                    if (packed == 0xFFFFFFFF && bytes::Fits(z, at, 8)) packed = Le64(z, at);
                    break;
                }
                e += 4 + size_t{len};
            }
        }
        rows.AddPacked((flags & 0x800) ? Utf8Name(name) : AnsiName(name), unpacked, packed, time);
        c += 46 + uint64_t{nameLen} + extraLen + commentLen;
    }
}

// ---- ARJ ------------------------------------------------------------------------------------------
// Header: 0 id 0x60 0xEA, 2 basic header size (0: end of archive, at most
// 2600), then the basic header, its 4-byte CRC and extended headers (each a
// 2-byte size, data and a 4-byte CRC; size 0 ends them). Basic header:
// 0 first_hdr_size, 3 host OS, 6 file type, 8 time and date, 12 compressed,
// 16 uncompressed size; the name (NUL-terminated) at first_hdr_size.
constexpr uint16_t kArjMaxBasic = 2600;

// The position after the header at h: basic header, CRC, extended headers.
std::optional<uint64_t> SkipArjHeader(const ArchiveBytes& f, uint64_t h, uint16_t basicSize) {
    uint64_t p = h + 4 + basicSize + 4;
    Bytes s;
    while (true) {
        if (!f.Read(p, 2, s)) return std::nullopt;
        const uint16_t ext = Le16(s, 0);
        p += 2;
        if (ext == 0) return p;
        if (!f.Fits(p, uint64_t{ext} + 4)) return std::nullopt;
        p += uint64_t{ext} + 4;
    }
}

void ListArj(const ArchiveBytes& f, Rows& rows) {
    Bytes h;
    if (!f.Read(0, 4, h) || h[0] != 0x60 || h[1] != 0xEA) return;
    const uint16_t mainSize = Le16(h, 2);
    if (mainSize == 0 || mainSize > kArjMaxBasic) return;
    std::optional<uint64_t> at = SkipArjHeader(f, 0, mainSize);
    while (at && !rows.Full()) {
        const uint64_t p = *at;
        if (!f.Read(p, 4, h) || h[0] != 0x60 || h[1] != 0xEA) return;
        const uint16_t basic = Le16(h, 2);
        if (basic == 0 || basic > kArjMaxBasic || !f.Read(p + 4, basic, h)) return;
        const uint8_t first = h[0];
        if (first < 20 || first > basic) return;
        const uint64_t packed = Le32(h, 12), unpacked = Le32(h, 16);
        // Archives made on Unix (host 2) keep Unix time, the others MS-DOS time.
        rows.AddPacked(AnsiName(std::span<const uint8_t>(h).subspan(first)), unpacked, packed,
                       h[3] == 2 ? FormatUnixTime(Le32(h, 8)) : FormatDosTime(Le16(h, 8), Le16(h, 10)));
        at = SkipArjHeader(f, p, basic);
        if (at && !f.Fits(*at, packed)) return;
        if (at) *at += packed;
    }
}

// ---- LZH ------------------------------------------------------------------------------------------
// Every level: 2 method "-lh?-" or "-lz?-", 7 compressed size (level 1: with
// the extended headers), 11 uncompressed size, 15 time, 20 level.
// Level 0 and 1: 0 header size (after the first two bytes), 15 DOS time and
// date, 21 name length, 22 name; level 1 ends its basic header with the size
// of the first extended header. Level 2: 0 total header size, 15 Unix time,
// 24 the first extended header's size. Extended header: type, data, the
// next one's size (0: last). Types: 1 name, 2 directory (0xFF separators),
// 0x54 Unix time.
struct LzhExtended {
    Bytes name, dir;
    std::optional<uint32_t> unixTime;
    uint64_t total = 0;
};

bool ReadLzhExtended(const ArchiveBytes& f, uint64_t p, uint16_t size, LzhExtended& x) {
    Bytes e;
    while (size != 0) {
        if (size < 3 || !f.Read(p, size, e)) return false;
        const std::span<const uint8_t> data(e.data() + 1, size - 3u);
        if (e[0] == 0x01) x.name.assign(data.begin(), data.end());
        if (e[0] == 0x02) x.dir.assign(data.begin(), data.end());
        if (e[0] == 0x54 && data.size() >= 4) x.unixTime = Le32(data, 0);
        x.total += size;
        p += size;
        size = Le16(e, size - 2u);
    }
    return true;
}

void ListLzh(const ArchiveBytes& f, Rows& rows) {
    uint64_t p = 0;
    Bytes h;
    while (p < f.Size() && !rows.Full()) {
        if (!f.ReadUpTo(p, 27, 1, h) || h[0] == 0 || h.size() < 22) return;  // 0: end of archive
        if (h[2] != '-' || h[3] != 'l' || (h[4] != 'h' && h[4] != 'z') || h[6] != '-') return;
        const uint8_t level = h[20];
        const uint64_t packedField = Le32(h, 7), unpacked = Le32(h, 11);
        LzhExtended x;
        std::u16string time;
        uint64_t next = 0, packed = packedField;
        Bytes base;
        if (level == 0 || level == 1) {
            const uint64_t headSize = 2 + uint64_t{h[0]};
            const uint8_t nameLen = h[21];
            if (22 + uint64_t{nameLen} + (level == 1 ? 5 : 2) > headSize || !f.Read(p, headSize, base)) return;
            x.name.assign(base.begin() + 22, base.begin() + 22 + nameLen);
            time = FormatDosTime(Le16(base, 15), Le16(base, 17));
            if (level == 1) {
                if (!ReadLzhExtended(f, p + headSize, Le16(base, headSize - 2), x) || x.total > packedField) return;
                packed = packedField - x.total;
            }
            next = headSize + packedField;
        } else if (level == 2) {
            const uint16_t total = Le16(h, 0);
            if (total < 26 || h.size() < 26 || !ReadLzhExtended(f, p + 26, Le16(h, 24), x) || 26 + x.total > total)
                return;
            x.unixTime = Le32(h, 15);
            next = total + packedField;
        } else {
            return;
        }
        if (x.unixTime) time = FormatUnixTime(*x.unixTime);
        // Paths are shown with '/', as the LHA tools list them: level 0 and 1
        // names hold '\\', directory headers 0xFF.
        for (uint8_t& b : x.dir)
            if (b == 0xFF || b == '\\') b = '/';
        for (uint8_t& b : x.name)
            if (b == '\\') b = '/';
        std::u16string name = Cp1252ToUtf16(UpToNul(x.dir));
        if (!name.empty() && name.back() != u'/') name += u'/';
        name += Cp1252ToUtf16(UpToNul(x.name));
        rows.AddPacked(CapName(std::move(name)), unpacked, packed, std::move(time));
        if (next > f.Size() - p) return;
        p += next;
    }
}

// ---- TAR ------------------------------------------------------------------------------------------
// 512-byte header: 0 name (100), 124 size (12), 136 mtime (12), 148
// checksum (8), 156 type, 257 magic "ustar\0" (POSIX: 345 name prefix, 155).
// Numbers are octal, or base-256 big-endian when the first byte has 0x80.

// Octal: leading spaces, digits 0 to 7, ended by NUL, space or the field's end.
std::optional<uint64_t> ParseTarOctal(std::span<const uint8_t> field) {
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    uint64_t v = 0;
    for (; i < field.size(); ++i) {
        const uint8_t c = field[i];
        if (c == 0 || c == ' ') break;
        if (c < '0' || c > '7' || v > (UINT64_MAX >> 3)) return std::nullopt;
        v = (v << 3) | static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::optional<uint64_t> ParseTarNumber(std::span<const uint8_t> field) {
    if (field.empty() || !(field[0] & 0x80)) return ParseTarOctal(field);
    if (field[0] == 0xFF) return std::nullopt;  // negative
    uint64_t v = field[0] & 0x7F;
    for (size_t i = 1; i < field.size(); ++i) {
        if (v > (UINT64_MAX >> 8)) return std::nullopt;
        v = (v << 8) | field[i];
    }
    return v;
}

bool TarChecksumOk(std::span<const uint8_t> h) {
    const std::optional<uint64_t> stored = ParseTarOctal(h.subspan(148, 8));
    if (!stored) return false;
    uint64_t sum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < 512; ++i) {
        const uint8_t b = (i >= 148 && i < 156) ? uint8_t{' '} : h[i];
        sum += b;
        signedSum += static_cast<int8_t>(b);
    }
    return *stored == sum || static_cast<int64_t>(*stored) == signedSum;
}

// Pax records "LEN key=value\n": path, size and mtime for the next entry.
struct TarPending {
    std::optional<std::u16string> name;
    std::optional<uint64_t> size, mtime;
};

void ParsePax(std::span<const uint8_t> d, TarPending& next) {
    size_t i = 0;
    while (i < d.size()) {
        size_t len = 0, j = i;
        while (j < d.size() && d[j] >= '0' && d[j] <= '9' && len < d.size()) len = len * 10 + (d[j++] - '0');
        if (j >= d.size() || d[j] != ' ' || len <= j - i || len > d.size() - i) return;
        const std::string_view rec(reinterpret_cast<const char*>(d.data()) + j + 1, i + len - j - 1);
        i += len;
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos || rec.empty() || rec.back() != '\n') continue;
        const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1, rec.size() - eq - 2);
        auto number = [&]() -> std::optional<uint64_t> {
            uint64_t v = 0;
            size_t k = 0;
            for (; k < value.size() && value[k] >= '0' && value[k] <= '9'; ++k) {
                if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
                v = v * 10 + uint64_t(value[k] - '0');
            }
            if (k == 0 || (k < value.size() && value[k] != '.')) return std::nullopt;
            return v;
        };
        if (key == "path") next.name = CapName(Utf8ToUtf16(value));
        if (key == "size") next.size = number();
        if (key == "mtime") next.mtime = number();
    }
}

void ListTar(const ArchiveBytes& f, Rows& rows) {
    uint64_t p = 0;
    Bytes h, meta;
    TarPending pending;
    while (f.Fits(p, 512) && !rows.Full()) {
        if (!f.Read(p, 512, h) || !TarChecksumOk(h)) return;
        const std::span<const uint8_t> hs(h);
        const uint8_t type = h[156];
        std::optional<uint64_t> size = ParseTarNumber(hs.subspan(124, 12));
        if (!size) return;
        const uint64_t dataAt = p + 512;
        const bool isMeta = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        if (isMeta) {
            const bool keep = (type == 'L' || type == 'x') && *size <= kMaxTarMetaBytes;
            if (keep && f.Read(dataAt, static_cast<size_t>(*size), meta)) {
                if (type == 'L') pending.name = AnsiName(meta);
                else ParsePax(meta, pending);
            }
        } else {
            if (pending.size) size = pending.size;
            std::u16string name;
            if (pending.name) {
                name = *pending.name;
            } else {
                const std::span<const uint8_t> prefix = hs.subspan(345, 155);
                const bool posix = std::equal(h.begin() + 257, h.begin() + 263, "ustar");  // with its NUL
                if (posix && prefix[0] != 0) name = Cp1252ToUtf16(UpToNul(prefix)) + u"/";
                name = CapName(name + Cp1252ToUtf16(UpToNul(hs.subspan(0, 100))));
            }
            const std::optional<uint64_t> mtime = pending.mtime ? pending.mtime : ParseTarNumber(hs.subspan(136, 12));
            std::u16string time;
            if (mtime && *mtime <= static_cast<uint64_t>(INT64_MAX))
                time = FormatUnixTime(static_cast<int64_t>(*mtime));
            if (!name.empty()) rows.AddTar(std::move(name), *size, std::move(time));
            pending = {};
        }
        const uint64_t left = f.Size() - dataAt;
        if (*size > left) return;
        const uint64_t padded = *size + (512 - *size % 512) % 512;
        if (padded > left) return;
        p = dataAt + padded;
    }
}

// ---- CAB ------------------------------------------------------------------------------------------
// Header: 0 "MSCF", 16 coffFiles, 26 cFolders, 28 cFiles, 30 flags (1: previous
// cabinet names, 2: next cabinet names, 4: reserve fields at 36: cbCFHeader
// (2), cbCFFolder (1), cbCFData (1), then cbCFHeader bytes). File entry:
// 0 size, 10 DOS date, 12 time, 14 attributes (0x80: UTF-8 name), 16 name
// (at most 256 bytes and its NUL).
void ListCab(const ArchiveBytes& f, Rows& rows) {
    Bytes h;
    if (!f.Read(0, 36, h) || !std::equal(h.begin(), h.begin() + 4, "MSCF")) return;
    const uint64_t files = Le32(h, 16);
    const uint16_t count = Le16(h, 28), flags = Le16(h, 30);
    // The first folder entry (its first data block ends the file entries)
    // follows the reserve fields and the cabinet names.
    uint64_t folder = 36, end = f.Size();
    bool known = true;
    if (flags & 4) {
        known = f.Read(36, 4, h);
        folder = 40 + uint64_t{Le16(h, 0)};
    }
    for (int names = ((flags & 1) ? 2 : 0) + ((flags & 2) ? 2 : 0); known && names > 0; --names) {
        known = f.ReadUpTo(folder, 256, 1, h);
        const auto nul = std::find(h.begin(), h.end(), uint8_t{0});
        known = known && nul != h.end();
        folder += static_cast<uint64_t>(nul - h.begin()) + 1;
    }
    if (known && f.Read(folder, 4, h) && Le32(h, 0) > files && Le32(h, 0) <= f.Size()) end = Le32(h, 0);
    uint64_t p = files;
    for (uint32_t i = 0; i < count && p < end && !rows.Full(); ++i) {
        Bytes e;
        if (!f.Read(p, 16, e) || !f.ReadUpTo(p + 16, 257, 1, h)) return;
        const auto nul = std::find(h.begin(), h.end(), uint8_t{0});
        if (nul == h.end()) return;
        const std::span<const uint8_t> raw(h.data(), static_cast<size_t>(nul - h.begin()));
        rows.AddCab((Le16(e, 14) & 0x80) ? Utf8Name(raw) : AnsiName(raw), Le32(e, 0),
                    FormatDosTime(Le16(e, 12), Le16(e, 10)));
        p += 16 + raw.size() + 1;
    }
}

// ---- ALZ ------------------------------------------------------------------------------------------
// After the 8-byte archive header, entries: 0 "BLZ\x01", 4 name length,
// 7 DOS time and date, 11 size-field descriptor (high nibble: bytes per
// size, 1, 2, 4 or 8; 0: a folder without sizes and a 13-byte header),
// 19 compressed size, 19 + n uncompressed size, then the name.
void ListAlz(const ArchiveBytes& f, Rows& rows) {
    uint64_t p = 8;
    Bytes h, name;
    while (f.Fits(p, 13) && !rows.Full()) {
        if (!f.Read(p, 13, h) || !std::equal(h.begin(), h.begin() + 4, "BLZ\x01")) return;
        const uint16_t nameLen = Le16(h, 4);
        const uint8_t descriptor = h[11];
        const size_t n = descriptor >> 4;
        if (n != 0 && n != 1 && n != 2 && n != 4 && n != 8) return;
        const size_t fixed = n == 0 ? 13 : 19 + 2 * n;
        if (!f.Read(p, fixed, h) || !f.Read(p + fixed, nameLen, name)) return;
        uint64_t packed = 0, unpacked = 0;
        for (size_t i = n; i-- > 0;) {
            packed = (packed << 8) | h[19 + i];
            unpacked = (unpacked << 8) | h[19 + n + i];
        }
        rows.AddPacked(AnsiName(name), unpacked, packed, FormatDosTime(Le16(h, 7), Le16(h, 9)));
        // One-byte sizes: the percentage in whole numbers, truncated.
        if (n == 1 && unpacked != 0 && packed != 0)
            rows.Last().ratioText = RatioText(static_cast<float>(
                (static_cast<int>(unpacked) - static_cast<int>(packed)) * 100 / static_cast<int>(unpacked)));
        const uint64_t next = fixed + uint64_t{nameLen} + packed;
        if (next > f.Size() - p) return;
        p += next;
    }
}

}  // namespace

std::vector<ArchiveRow> ListArchiveEntries(const PreviewFileInfo& info, std::u16string_view name) {
    if (name.size() < 4) return {};
    const std::u16string ext = UpperCaseName(name.substr(name.size() - 4));
    const ArchiveBytes f(info);
    Rows rows;
    if (ext == u".RAR") ListRar(f, rows);
    else if (ext == u".ZIP") ListZip(f, rows);
    else if (ext == u".ARJ") ListArj(f, rows);
    else if (ext == u".LZH") ListLzh(f, rows);
    else if (ext == u".TAR") ListTar(f, rows);
    else if (ext == u".CAB") ListCab(f, rows);
    else if (ext == u".ALZ") ListAlz(f, rows);
    return rows.Shown();
}

}  // namespace morvane
