#include "email/Mime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

namespace morvane::mapi {
namespace {
namespace mime {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kCrLf = "\r\n";
// Stored text is handed to the sink in pieces of about this size.
constexpr size_t kChunkBytes = 64 * 1024;
// File contents are read in whole base64 lines.
constexpr size_t kFileChunkBytes = kMimeBase64LineBytes * 1024;
// An encoded word: "=?UTF-8?B?" + text + "?=".
constexpr std::string_view kEncodedWordStart = "=?UTF-8?B?";
constexpr std::string_view kEncodedWordEnd = "?=";
// The longest word of a plain header value; a longer one cannot be folded
// within the line length, so the value is written as encoded words.
constexpr size_t kLongestPlainWord = 60;
// The longest parameter value written as one quoted string, and the most
// characters of one RFC 2231 segment.
constexpr size_t kLongestQuotedParameter = 60;
constexpr size_t kParameterSegmentChars = 48;
constexpr uint32_t kBoundaryRandomModulus = 1000000;
// Bytes of a display name in one encoded word: 60 base64 characters, a
// word of 72 characters with its frame.
constexpr size_t kEncodedWordBytes = 45;

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// A byte that continues a UTF-8 sequence (never the start of a character).
bool IsUtf8Continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The end of the character that starts at `at`: its lead byte and the
// continuation bytes after it.
size_t Utf8CharEnd(std::string_view text, size_t at) {
    size_t end = at + 1;
    while (end < text.size() && IsUtf8Continuation(text[end])) ++end;
    return end;
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

// The two base64 characters of every 12-bit value: a group of three bytes
// is two look-ups.
constexpr std::array<std::array<char, 2>, 4096> MakeBase64Pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 0x3F]};
    return pairs;
}
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = MakeBase64Pairs();

// Base64 of whole 3-byte groups, four characters each, written at out;
// returns the end of what was written.
char* EncodeBase64Groups(const uint8_t* p, size_t groups, char* out) {
    for (size_t g = 0; g < groups; ++g, p += 3, out += 4) {
        const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
        std::memcpy(out, kBase64Pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kBase64Pairs[v & 0xFFF].data(), 2);
    }
    return out;
}

// Base64 of n bytes appended to out without line breaks: the whole groups,
// then a last group of 1 or 2 bytes padded with '='.
void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
    const size_t groups = n / 3;
    const size_t tail = n % 3;
    const size_t at = out.size();
    out.resize(at + (groups + (tail > 0 ? 1 : 0)) * 4);
    char* end = EncodeBase64Groups(p, groups, out.data() + at);
    if (tail == 0) return;
    const uint8_t* t = p + groups * 3;
    const uint32_t v = (static_cast<uint32_t>(t[0]) << 16) | (tail > 1 ? static_cast<uint32_t>(t[1]) << 8 : 0u);
    end[0] = kBase64Alphabet[v >> 18];
    end[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    end[2] = tail > 1 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    end[3] = '=';
}

// Base64 of a short run without line breaks (encoded words).
std::string Base64Flat(std::string_view bytes) {
    std::string out;
    AppendBase64(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return out;
}

// Header fields whose syntax the kit builds itself: never encoded words.
bool IsStructuredField(std::string_view name) {
    return EqualNoCase(name, "MIME-Version") || (name.size() >= 8 && EqualNoCase(name.substr(0, 8), "Content-"));
}

// Folds "Name: value" before white space outside quoted strings.
std::string FoldPlain(std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    const size_t valueStart = name.size() + 2;
    std::vector<size_t> breaks;
    bool quoted = false;
    bool escaped = false;
    for (size_t i = valueStart; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (IsWsp(c) && i > valueStart && !IsWsp(line[i - 1])) {
            breaks.push_back(i);
        }
    }
    breaks.push_back(line.size());
    std::string out;
    size_t lineStart = 0;
    size_t previous = std::string::npos;
    for (size_t candidate : breaks) {
        if (candidate - lineStart > kMimeLineLength && previous != std::string::npos && previous > lineStart) {
            out.append(line, lineStart, previous - lineStart).append(kCrLf);
            lineStart = previous;
        }
        previous = candidate;
    }
    out.append(line, lineStart, std::string::npos).append(kCrLf);
    return out;
}

// "Name: =?UTF-8?B?...?=" with one encoded word per line, each word holding
// whole UTF-8 characters where the text is valid UTF-8.
std::string FoldEncoded(std::string_view name, std::string_view value) {
    std::string out;
    out.append(name).append(":");
    size_t prefix = name.size() + 2;
    size_t pos = 0;
    bool first = true;
    do {
        const size_t overhead = kEncodedWordStart.size() + kEncodedWordEnd.size();
        const size_t room = kMimeLineLength > prefix + overhead ? kMimeLineLength - prefix - overhead : 0;
        size_t take = std::max<size_t>(room / 4 * 3, 3);
        take = std::min(take, value.size() - pos);
        // Do not end a word inside a UTF-8 sequence.
        size_t cut = take;
        while (pos + cut < value.size() && cut > 0 && IsUtf8Continuation(value[pos + cut])) --cut;
        if (cut == 0) cut = take;
        if (!first) out.append(kCrLf);
        out.append(" ").append(kEncodedWordStart).append(Base64Flat(value.substr(pos, cut)));
        out.append(kEncodedWordEnd);
        pos += cut;
        prefix = 1;
        first = false;
    } while (pos < value.size());
    out.append(kCrLf);
    return out;
}

bool IsAtext(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One encoded word of UTF-8 text.
std::string EncodedWord(std::string_view text) {
    return std::string(kEncodedWordStart) + Base64Flat(text) + std::string(kEncodedWordEnd);
}

// A display name as an RFC 5322 phrase: a quoted string for printable
// ASCII; otherwise its words, plain where they are atoms and in RFC 2047
// encoded words where they are not. A run of words that need encoding is
// one encoded word (readers drop the space between two adjacent encoded
// words), split at a space kept at the end of a word only when it passes
// kEncodedWordBytes.
std::string DisplayName(std::string_view name) {
    bool plain = name.find("=?") == std::string_view::npos;
    for (char c : name)
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7E) plain = false;
    std::string out;
    if (plain) {
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    std::vector<std::string_view> words;
    for (size_t pos = 0; pos < name.size();) {
        const size_t end = std::min(name.find(' ', pos), name.size());
        if (end > pos) words.push_back(name.substr(pos, end - pos));
        pos = end + 1;
    }
    const auto isAtom = [](std::string_view word) {
        if (word.find("=?") != std::string_view::npos) return false;
        return std::all_of(word.begin(), word.end(), [](char c) { return IsAtext(static_cast<uint8_t>(c)); });
    };
    std::string run;  // words waiting to be encoded, with their spaces
    const auto flush = [&] {
        size_t pos = 0;
        while (pos < run.size()) {
            size_t take = std::min(kEncodedWordBytes, run.size() - pos);
            if (pos + take < run.size()) {
                // Prefer to end at a space (kept in this word), else on a
                // character boundary.
                const size_t space = run.rfind(' ', pos + take - 1);
                if (space != std::string::npos && space >= pos) take = space - pos + 1;
                else
                    while (take > 1 && IsUtf8Continuation(run[pos + take])) --take;
            }
            if (!out.empty()) out += ' ';
            out += EncodedWord(std::string_view(run).substr(pos, take));
            pos += take;
        }
        run.clear();
    };
    for (std::string_view word : words) {
        if (isAtom(word)) {
            flush();
            if (!out.empty()) out += ' ';
            out.append(word);
        } else {
            if (!run.empty()) run += ' ';
            run.append(word);
        }
    }
    flush();
    return out;
}

bool IsAttributeChar(uint8_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

bool IsPrintableAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7E) return false;
    return true;
}

std::mutex& RandomMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<uint32_t()>& RandomSource() {
    static std::function<uint32_t()> source;
    return source;
}

uint32_t NextRandom() {
    std::lock_guard<std::mutex> lock(RandomMutex());
    auto& source = RandomSource();
    if (source) return source();
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<uint32_t>(engine());
}

std::atomic<int> g_boundaryCounter{0};

}  // namespace mime
}  // namespace

// --- Coders --------------------------------------------------------------

std::string MimeEncodeBase64(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4 + (data.size() / kMimeBase64LineBytes + 1) * 2);
    const MimeSink sink = [&out](std::string_view piece) {
        out.append(piece);
        return true;
    };
    MimeBase64Encoder encoder(sink);
    encoder.Feed(data);
    encoder.Finish();
    return out;
}

bool MimeBase64Encoder::FlushLine(std::span<const uint8_t> bytes) {
    std::string line;
    line.reserve(kMimeLineLength + 2);
    mime::AppendBase64(line, bytes.data(), bytes.size());
    line.append(mime::kCrLf);
    return m_sink(line);
}

bool MimeBase64Encoder::Feed(std::span<const uint8_t> data) {
    size_t pos = 0;
    if (m_nPending > 0) {
        const size_t n = std::min(kMimeBase64LineBytes - m_nPending, data.size());
        std::copy_n(data.begin(), n, m_pending + m_nPending);
        m_nPending += n;
        pos = n;
        if (m_nPending < kMimeBase64LineBytes) return true;
        if (!FlushLine({m_pending, kMimeBase64LineBytes})) return false;
        m_nPending = 0;
    }
    // Whole lines straight from the input, encoded a piece of lines at a
    // time into the encoder's buffer (kept from call to call) and handed
    // over in pieces of at least kChunkBytes.
    constexpr size_t kLineChars = kMimeLineLength + mime::kCrLf.size();
    constexpr size_t kLinesPerPiece = (mime::kChunkBytes + kLineChars - 1) / kLineChars;
    static_assert(kMimeBase64LineBytes % 3 == 0 && kMimeBase64LineBytes / 3 * 4 == kMimeLineLength);
    for (size_t lines = (data.size() - pos) / kMimeBase64LineBytes; lines > 0;) {
        const size_t piece = std::min(lines, kLinesPerPiece);
        if (m_lines.size() < piece * kLineChars) m_lines.resize(piece * kLineChars);
        char* out = m_lines.data();
        for (size_t l = 0; l < piece; ++l, pos += kMimeBase64LineBytes) {
            out = mime::EncodeBase64Groups(data.data() + pos, kMimeBase64LineBytes / 3, out);
            *out++ = '\r';
            *out++ = '\n';
        }
        if (!m_sink(std::string_view(m_lines.data(), piece * kLineChars))) return false;
        lines -= piece;
    }
    m_nPending = data.size() - pos;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), m_nPending, m_pending);
    return true;
}

bool MimeBase64Encoder::Finish() {
    if (m_nPending == 0) return true;
    const bool ok = FlushLine({m_pending, m_nPending});
    m_nPending = 0;
    return ok;
}

bool MimeEncodeQuotedPrintable(std::string_view text, const MimeSink& sink) {
    std::string out;
    size_t lineLength = 0;
    auto lineBreakAt = [&text](size_t i) {
        return i >= text.size() || text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            out.append(mime::kCrLf);
            lineLength = 0;
        } else {
            const auto b = static_cast<uint8_t>(c);
            char token[3];
            size_t tokenLength = 1;
            const bool literal = (b >= 33 && b <= 126 && c != '=') || (mime::IsWsp(c) && !lineBreakAt(i + 1));
            if (literal) {
                token[0] = c;
            } else {
                token[0] = '=';
                token[1] = mime::kHexDigits[b >> 4];
                token[2] = mime::kHexDigits[b & 0x0F];
                tokenLength = 3;
            }
            // Keep room for the "=" of a soft break.
            if (lineLength + tokenLength > kMimeLineLength - 1) {
                out.append("=\r\n");
                lineLength = 0;
            }
            out.append(token, tokenLength);
            lineLength += tokenLength;
        }
        if (out.size() >= mime::kChunkBytes) {
            if (!sink(out)) return false;
            out.clear();
        }
    }
    return out.empty() || sink(out);
}

std::string MimeEncodeQuotedPrintable(std::string_view text) {
    std::string out;
    MimeEncodeQuotedPrintable(text, [&out](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

bool MimeHeaderValueIsPlain(std::string_view value) {
    if (!value.empty() && (mime::IsWsp(value.front()) || mime::IsWsp(value.back()))) return false;
    if (value.find("=?") != std::string_view::npos) return false;
    size_t word = 0;
    for (char c : value) {
        const auto b = static_cast<uint8_t>(c);
        if (c == '\t' || c == ' ') {
            word = 0;
            continue;
        }
        if (b < 0x20 || b > 0x7E) return false;
        if (++word > mime::kLongestPlainWord) return false;
    }
    return true;
}

std::string MimeFoldField(std::string_view name, std::string_view value) {
    if (mime::IsStructuredField(name)) {
        // Built by the kit; a stray control character becomes a space so
        // that it can never end the line.
        std::string clean(value);
        for (char& c : clean)
            if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) == 0x7F) c = ' ';
        return mime::FoldPlain(name, clean);
    }
    if (MimeHeaderValueIsPlain(value)) return mime::FoldPlain(name, value);
    return mime::FoldEncoded(name, value);
}

std::string MimeFormatParameter(std::string_view name, std::string_view value) {
    std::string out;
    if (mime::IsPrintableAscii(value) && value.size() <= mime::kLongestQuotedParameter) {
        out.append(name).append("=\"");
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    // RFC 2231: percent-encoded UTF-8 in numbered segments. A segment ends
    // only between characters: readers decode each segment on its own, and
    // a character split over two would be undecodable in both.
    std::vector<std::string> segments(1);
    for (size_t at = 0; at < value.size();) {
        const size_t end = mime::Utf8CharEnd(value, at);
        std::string piece;
        for (; at < end; ++at) {
            const auto b = static_cast<uint8_t>(value[at]);
            if (mime::IsAttributeChar(b)) piece += value[at];
            else piece += {'%', mime::kHexDigits[b >> 4], mime::kHexDigits[b & 0x0F]};
        }
        if (!segments.back().empty() && segments.back().size() + piece.size() > mime::kParameterSegmentChars)
            segments.emplace_back();
        segments.back() += piece;
    }
    if (segments.size() == 1) {
        out.append(name).append("*=UTF-8''").append(segments[0]);
        return out;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out.append("; ");
        out.append(name).append("*").append(std::to_string(i)).append("*=");
        if (i == 0) out.append("UTF-8''");
        out.append(segments[i]);
    }
    return out;
}

std::string_view MimeTypeForFileName(std::string_view fileName) {
    struct TypeRow {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<TypeRow, 16> kRows{{
        {"xml", "application/xml"},
        {"doc", "application/msword"},
        {"rtf", "application/rtf"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"gif", "image/gif"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"wav", "audio/basic"},
        {"mp3", "audio/basic"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
    }};
    constexpr std::string_view kOctetStream = "application/octet-stream";
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return kOctetStream;
    const std::string_view extension = fileName.substr(dot + 1);
    if (extension.empty()) return kOctetStream;
    for (const TypeRow& row : kRows)
        if (mime::EqualNoCase(row.extension, extension)) return row.type;
    return kOctetStream;
}

bool MimeIsAddress(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    // A dot-atom: atext runs joined by single dots.
    const auto dotAtom = [](std::string_view part) {
        if (part.empty() || part.front() == '.' || part.back() == '.') return false;
        for (size_t i = 0; i < part.size(); ++i) {
            const auto c = static_cast<uint8_t>(part[i]);
            if (c == '.') {
                if (part[i - 1] == '.') return false;
                continue;
            }
            if (!mime::IsAtext(c)) return false;
        }
        return true;
    };
    return dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

std::string MimeFormatAddressList(const std::vector<MimeMailbox>& list) {
    std::string out;
    for (const MimeMailbox& mailbox : list) {
        std::string name = mailbox.name;
        for (char& c : name)
            if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) == 0x7F) c = ' ';
        const size_t first = name.find_first_not_of(' ');
        name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
        const bool address = MimeIsAddress(mailbox.address);
        if (name.empty() && !address) continue;
        if (!out.empty()) out.append(", ");
        if (name.empty()) {
            out.append(mailbox.address);
            continue;
        }
        const std::string phrase = mime::DisplayName(name);
        out.append(phrase);
        if (address) out.append(" <").append(mailbox.address).append(">");
        // An encoded word must not touch the colon.
        else out.append(phrase.back() == '"' ? ": ;" : " : ;");
    }
    return out;
}

std::optional<std::string> MimeFormatUtcDate(int year, int month, int day, int hour, int minute, int second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    if (year == 1970 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0) return std::nullopt;
    // Days since 1970-01-01 (a Thursday).
    int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    const int weekday = static_cast<int>((days + 4) % 7);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d", kDays[weekday], day, kMonths[month - 1],
                  year, hour, minute, second, '+', 0, 0);
    return std::string(text);
}

// --- Process-wide settings -------------------------------------------------

void CMimeEnvironment::SetBoundaryRandom(std::function<uint32_t()> random) {
    std::lock_guard<std::mutex> lock(mime::RandomMutex());
    mime::RandomSource() = std::move(random);
}

std::string CMimeEnvironment::NextBoundary() {
    int counter = mime::g_boundaryCounter.load();
    int next = 0;
    do {
        next = counter % kMimeBoundaryCounterMax + 1;
    } while (!mime::g_boundaryCounter.compare_exchange_weak(counter, next));
    const uint32_t first = mime::NextRandom() % mime::kBoundaryRandomModulus;
    const uint32_t second = mime::NextRandom() % mime::kBoundaryRandomModulus;
    char text[64];
    std::snprintf(text, sizeof text, "%.*s%03d_%06u.%06u", static_cast<int>(kMimeBoundaryPrefix.size()),
                  kMimeBoundaryPrefix.data(), next, first, second);
    return std::string(text);
}

// --- Header, part, message ---------------------------------------------------

void CMimeHeader::SetField(std::string_view name, std::string_view value) {
    for (Field& field : m_fields) {
        if (mime::EqualNoCase(field.name, name)) {
            field.value.assign(value);
            field.addressList = false;
            return;
        }
    }
    m_fields.push_back(Field{std::string(name), std::string(value), false});
}

void CMimeHeader::SetAddressField(std::string_view name, const std::vector<MimeMailbox>& mailboxes) {
    SetField(name, MimeFormatAddressList(mailboxes));
    for (Field& field : m_fields)
        if (mime::EqualNoCase(field.name, name)) field.addressList = true;
}

std::optional<std::string> CMimeHeader::GetField(std::string_view name) const {
    for (const Field& field : m_fields)
        if (mime::EqualNoCase(field.name, name)) return field.value;
    return std::nullopt;
}

bool CMimeHeader::StoreHeader(const MimeSink& sink) const {
    for (const Field& field : m_fields) {
        // An address list is ASCII already, encoded words included.
        const std::string line = field.addressList ? mime::FoldPlain(field.name, field.value)
                                                   : MimeFoldField(field.name, field.value);
        if (!sink(line)) return false;
    }
    return sink(mime::kCrLf);
}

void CMimeBody::SetContent(std::string content) {
    m_file.reset();
    m_owned = std::move(content);
    m_content = m_owned;
}

void CMimeBody::SetContentRef(std::string_view content) {
    m_file.reset();
    m_owned.clear();
    m_content = content;
}

void CMimeBody::SetBodyText(std::string_view text, std::string_view mediaType, std::string_view charset) {
    SetContentRef(text);
    std::string type(mediaType);
    if (!charset.empty()) type.append("; ").append(MimeFormatParameter("charset", charset));
    SetField("Content-Type", type);
    // As it is only when every line is short printable ASCII without "="
    // (so no boundary can appear in it) and without trailing white space.
    bool plain = true;
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size() && plain; ++i) {
        const char c = text[i];
        const auto b = static_cast<uint8_t>(c);
        const bool atBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (atBreak) {
            if (i > 0 && mime::IsWsp(text[i - 1])) plain = false;
            if (c == '\r') ++i;
            lineLength = 0;
        } else if ((b < 0x20 && c != '\t') || b > 0x7E || c == '=' || ++lineLength > kMimeLineLength) {
            plain = false;
        }
    }
    if (plain && !text.empty() && mime::IsWsp(text.back())) plain = false;
    m_bNormalizeLineEnds = plain;
    if (!plain) SetField("Content-Transfer-Encoding", "quoted-printable");
}

void CMimeBody::SetAttachmentName(std::string_view displayName) {
    std::string type(MimeTypeForFileName(displayName));
    type.append("; ").append(MimeFormatParameter("name", displayName));
    SetField("Content-Type", type);
    SetField("Content-Disposition", "attachment; " + MimeFormatParameter("filename", displayName));
}

bool CMimeBody::ReadFromFile(const std::filesystem::path& path, std::string_view displayName) {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return false;
    m_owned.clear();
    m_content = {};
    m_file = path;
    SetAttachmentName(displayName);
    return true;
}

bool CMimeBody::Store(const MimeSink& sink) const {
    if (!StoreHeader(sink)) return false;
    const std::string encoding = GetField("Content-Transfer-Encoding").value_or("");
    return m_file ? StoreFile(sink, encoding) : StoreContent(sink, encoding);
}

bool CMimeBody::StoreContent(const MimeSink& sink, std::string_view encoding) const {
    if (mime::EqualNoCase(encoding, "base64")) {
        MimeBase64Encoder encoder(sink);
        return encoder.Feed({reinterpret_cast<const uint8_t*>(m_content.data()), m_content.size()}) && encoder.Finish();
    }
    if (mime::EqualNoCase(encoding, "quoted-printable")) return MimeEncodeQuotedPrintable(m_content, sink);
    if (!m_bNormalizeLineEnds) return m_content.empty() || sink(m_content);
    // A bare LF becomes CR LF.
    std::string out;
    for (size_t i = 0; i < m_content.size(); ++i) {
        if (m_content[i] == '\n' && (i == 0 || m_content[i - 1] != '\r')) out += '\r';
        out += m_content[i];
        if (out.size() >= mime::kChunkBytes) {
            if (!sink(out)) return false;
            out.clear();
        }
    }
    return out.empty() || sink(out);
}

bool CMimeBody::StoreFile(const MimeSink& sink, std::string_view encoding) const {
    // A file that went away since it was named leaves the part empty.
    std::ifstream in(*m_file, std::ios::binary);
    if (!in) return true;
    std::vector<char> buffer(mime::kFileChunkBytes);
    const bool base64 = mime::EqualNoCase(encoding, "base64");
    MimeBase64Encoder encoder(sink);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        const bool ok = base64 ? encoder.Feed({reinterpret_cast<const uint8_t*>(buffer.data()), got})
                               : sink(std::string_view(buffer.data(), got));
        if (!ok) return false;
    }
    return !base64 || encoder.Finish();
}

CMimeBody& CMimeMessage::CreatePart() {
    m_parts.push_back(std::make_unique<CMimeBody>());
    return *m_parts.back();
}

void CMimeMessage::SetMultipartMixed() {
    m_boundary = CMimeEnvironment::NextBoundary();
    SetField("Content-Type", "multipart/mixed; " + MimeFormatParameter("boundary", m_boundary));
}

bool CMimeMessage::SetDate(int year, int month, int day, int hour, int minute, int second) {
    const std::optional<std::string> date = MimeFormatUtcDate(year, month, day, hour, minute, second);
    if (!date) return false;
    SetField("Date", *date);
    return true;
}

bool CMimeMessage::Store(const MimeSink& sink) const {
    if (!StoreHeader(sink)) return false;
    for (size_t i = 0; i < m_parts.size(); ++i) {
        if (i > 0 && !sink(mime::kCrLf)) return false;
        if (!sink("--" + m_boundary + "\r\n")) return false;
        if (!m_parts[i]->Store(sink)) return false;
    }
    if (m_parts.empty()) return true;
    return sink("\r\n--" + m_boundary + "--\r\n");
}

}  // namespace morvane::mapi
