#include "pst/PstConvert.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane::pst {

namespace {
namespace pst_convert {

constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n"
    "\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == kRtfInitialDictionaryBytes);

constexpr size_t kCompSizeOffset = 0;
constexpr size_t kRawSizeOffset = 4;
constexpr size_t kCompTypeOffset = 8;
constexpr size_t kDictMask = kRtfDictionaryBytes - 1;
constexpr size_t kMinRefLength = 2;

// 100-ns ticks from 1601-01-01 to 1970-01-01, and ticks per second.
constexpr uint64_t kEpochTicks = 116444736000000000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

constexpr std::string_view kDefaultCodePage = "CP1252";
constexpr char kUnmappable = '?';

// Runs the token loop over the stream after the header, appending to out,
// until the end-of-stream reference (a reference to the dictionary's write
// position), rawSize bytes of output (0: no size given) or the stream's end:
// COMPSIZE bytes after the size field, and never past the value. True when
// the stream ended as a sound one does (its end reference or rawSize).
bool DecodeRtfStream(std::span<const uint8_t> value, uint32_t compSize, uint32_t rawSize, std::string& out) {
    std::array<uint8_t, kRtfDictionaryBytes> dict{};
    std::copy(kInitialDictionary.begin(), kInitialDictionary.end(), dict.begin());
    size_t write = kRtfInitialDictionaryBytes;
    const size_t end = std::min<uint64_t>(value.size(), uint64_t{compSize} + kRawSizeOffset);
    size_t p = kRtfHeaderBytes;
    const auto full = [&] { return rawSize != 0 && out.size() >= rawSize; };
    auto put = [&](uint8_t c) {
        out.push_back(static_cast<char>(c));
        dict[write] = c;
        write = (write + 1) & kDictMask;
    };

    while (p < end) {
        const uint8_t control = value[p++];
        for (int bit = 0; bit < 8; ++bit) {
            if (full()) return true;
            if ((control & (1u << bit)) == 0) {
                if (p >= end) return false;
                put(value[p++]);
                continue;
            }
            if (p + 2 > end) return false;  // the reference's second byte is not in the stream
            const uint16_t word = bytes::Be16(value, p);
            p += 2;
            const size_t offset = word >> 4;
            if (offset == write) return true;  // the end of the stream
            const size_t count = (word & 0xF) + kMinRefLength;
            for (size_t i = 0; i < count && !full(); ++i) put(dict[(offset + i) & kDictMask]);
        }
    }
    return full();
}

std::mutex& CodePageMutex() {
    static std::mutex m;
    return m;
}

std::string& CodePageSetting() {
    static std::string cp{kDefaultCodePage};
    return cp;
}

bool IsCp1252(std::string_view codePage) {
    std::string upper;
    for (char c : codePage) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
    return upper == "CP1252" || upper == "1252" || upper == "WINDOWS-1252" || upper == "MS-ANSI";
}

// The UTF-16 units of the bytes up to the first zero unit.
std::u16string UnitsToZero(std::span<const uint8_t> utf16) {
    const size_t units = utf16.size() / 2;
    std::u16string s;
    s.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = static_cast<char16_t>(bytes::Le16(utf16, 2 * i));
        if (u == 0) break;
        s.push_back(u);
    }
    return s;
}

// One iconv conversion descriptor, closed on scope exit.
class Iconv {
public:
    Iconv(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv() {
        if (ok()) iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts in, handing each unconvertible input piece to onBad, which
    // returns how many input bytes to skip (at least 1) and appends its stand-in.
    template <typename OnBad>
    void Convert(std::string_view in, std::string& out, OnBad onBad) {
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        std::array<char, 1024> buf;
        while (srcLeft > 0) {
            char* dst = buf.data();
            size_t dstLeft = buf.size();
            const size_t r = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf.data(), buf.size() - dstLeft);
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: the input at src has no form in the target.
            const size_t skip = std::min(srcLeft, std::max<size_t>(1, onBad(src, srcLeft, out)));
            src += skip;
            srcLeft -= skip;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        iconv(m_cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf.data(), buf.size() - dstLeft);
    }

private:
    iconv_t m_cd;
};

std::string LowBytes(std::u16string_view units) {
    std::string s;
    s.reserve(units.size());
    for (char16_t u : units) s.push_back(static_cast<char>(u & 0xFF));
    return s;
}

}  // namespace pst_convert
}  // namespace

std::string_view RtfInitialDictionary() { return pst_convert::kInitialDictionary; }

bool IsCompressedRtf(std::span<const uint8_t> value) {
    return value.size() >= kRtfHeaderBytes && bytes::Le32(value, pst_convert::kCompTypeOffset) == kRtfCompTypeLzfu;
}

std::optional<std::string> DecompressRtf(std::span<const uint8_t> value) {
    if (!bytes::Fits(value, pst_convert::kRawSizeOffset, 4)) return std::nullopt;
    const uint32_t compSize = bytes::Le32(value, pst_convert::kCompSizeOffset);
    const uint32_t rawSize = bytes::Le32(value, pst_convert::kRawSizeOffset);
    try {
        std::string out;
        // RAWSIZE is read from the file: reserve no more than the value can
        // expand to, the output grows as needed beyond that.
        const size_t bound = value.size() * kRtfMaxExpansion;
        out.reserve(std::min<size_t>(rawSize, bound));
        const bool whole = pst_convert::DecodeRtfStream(value, compSize, rawSize, out);
        // The text is zero-terminated: a zero byte decoded from a damaged
        // stream ends it there.
        const size_t nul = out.find('\0');
        if (nul != std::string::npos) {
            out.resize(nul);
            return out;
        }
        // A stream cut short leaves the document open: closed here.
        if (!whole) out.append(kRtfClosing);
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int64_t FileTimeToUnixTime(uint64_t fileTime) {
    if (fileTime >= pst_convert::kEpochTicks)
        return static_cast<int64_t>((fileTime - pst_convert::kEpochTicks) / pst_convert::kTicksPerSecond);
    // Before 1970: round towards minus infinity.
    const uint64_t before = pst_convert::kEpochTicks - fileTime;
    return -static_cast<int64_t>((before + pst_convert::kTicksPerSecond - 1) / pst_convert::kTicksPerSecond);
}

int64_t FileTimeToUnixTime(std::span<const uint8_t> fileTime) { return FileTimeToUnixTime(bytes::Le64(fileTime, 0)); }

std::string Utf16ToUtf8Text(std::span<const uint8_t> utf16) { return Utf16ToUtf8(pst_convert::UnitsToZero(utf16)); }

void Utf16ToUtf8Copy(size_t n, const uint8_t* text, std::optional<std::string>& place) {
    if (text == nullptr) return;
    place = Utf16ToUtf8Text(std::span<const uint8_t>(text, n));
}

std::string PstAnsiCodePage() {
    std::lock_guard<std::mutex> lock(pst_convert::CodePageMutex());
    return pst_convert::CodePageSetting();
}

void SetPstAnsiCodePage(std::string_view codePage) {
    std::lock_guard<std::mutex> lock(pst_convert::CodePageMutex());
    pst_convert::CodePageSetting() = codePage.empty() ? std::string(pst_convert::kDefaultCodePage)
                                                      : std::string(codePage);
}

std::string Utf16ToNarrowCopy(std::span<const uint8_t> utf16) { return Utf16ToNarrowCopy(utf16, PstAnsiCodePage()); }

std::string Utf16ToNarrowCopy(std::span<const uint8_t> utf16, std::string_view codePage) {
    const std::u16string units = pst_convert::UnitsToZero(utf16);
    if (pst_convert::IsCp1252(codePage)) return Utf16ToCp1252(units, pst_convert::kUnmappable);
    pst_convert::Iconv cd(std::string(codePage), "UTF-16LE");
    if (!cd.ok()) return pst_convert::LowBytes(units);
    const std::string le = Utf16ToLeBytes(units);
    std::string out;
    out.reserve(units.size());
    cd.Convert(le, out, [](const char* at, size_t left, std::string& o) -> size_t {
        o.push_back(pst_convert::kUnmappable);
        // A surrogate pair is one character: skip both units.
        if (left >= 4) {
            const auto hi = static_cast<uint16_t>(static_cast<uint8_t>(at[0]) | (static_cast<uint8_t>(at[1]) << 8));
            const auto lo = static_cast<uint16_t>(static_cast<uint8_t>(at[2]) | (static_cast<uint8_t>(at[3]) << 8));
            if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) return 4;
        }
        return 2;
    });
    return out;
}

std::string NarrowToUtf8(std::string_view text) { return NarrowToUtf8(text, PstAnsiCodePage()); }

std::string NarrowToUtf8(std::string_view text, std::string_view codePage) {
    if (pst_convert::IsCp1252(codePage)) return Cp1252ToUtf8(text);
    pst_convert::Iconv cd("UTF-8", std::string(codePage));
    if (!cd.ok()) return Cp1252ToUtf8(text);
    std::string out;
    out.reserve(text.size());
    cd.Convert(text, out, [](const char*, size_t, std::string& o) -> size_t {
        AppendUtf8(o, kReplacementChar);
        return 1;
    });
    return out;
}

std::string FormatLongDateTime(const std::tm& time) {
    static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
    const int day = time.tm_wday >= 0 && time.tm_wday < 7 ? time.tm_wday : 0;
    const int month = time.tm_mon >= 0 && time.tm_mon < 12 ? time.tm_mon : 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %s %02d, %04d %02d:%02d:%02d", kDays[day], kMonths[month], time.tm_mday,
                  time.tm_year + 1900, time.tm_hour, time.tm_min, time.tm_sec);
    return buf;
}

std::string FormatLongLocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatLongDateTime(local);
}

}  // namespace morvane::pst
