#include "dbx/DbxEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>

#include "dbx/DbxIndex.h"
#include "dbx/DbxStore.h"
#include "dbx/EmlPreview.h"
#include "platform/ByteReader.h"
#include "platform/CivilDate.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::dbx {

namespace {
namespace dbx_engine {

constexpr size_t kCacheBytes = 64u << 10;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;  // offsets are 32-bit

// The bytes up to the first zero: the keyword tests end there.
std::string_view TextView(const uint8_t* bytes, size_t n) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, n));
    return {reinterpret_cast<const char*>(bytes), end ? static_cast<size_t>(end - bytes) : n};
}

std::string_view UpToZero(std::string_view text) {
    const size_t z = text.find('\0');
    return z == std::string_view::npos ? text : text.substr(0, z);
}

bool HasAny(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

constexpr std::string_view kQuickWords[] = {
    "Return-Path: ",    "Return-path: ", "From: ",     "Received: from ", "Date: ",
    "AntiVirusDelay: ", "X-MWSCAN: ",    "Comments: ", "X-Symantec-T"};
constexpr std::string_view kHeaderWords[] = {"Return-Path: ", "Return-path: ", "From: ", "Received: from ", "Date: "};
constexpr std::string_view kCarveWords[] = {
    "rn-Path: ", "From: ", "Received: from ", "Date: ", "AntiVirusDelay: ", "X-MWSCAN: ", "Comments: ", "X-Symantec-T"};
constexpr std::string_view kCarveHeaderWords[] = {"rn-Path: ", "From: ", "Received: from ", "Date: "};

constexpr std::string_view kRule1Confirm[] = {
    "\r\nReceived: ", "GMT",      "\r\nMessage-ID: ", "From: ",        "\r\nReceived: from ",
    "\r\nDate: ",     "\r\nTo: ", "\r\nReferences: ", "\r\nSubject: ", "\r\nContent-Type: "};
constexpr std::string_view kRule2Confirm[] = {
    "\r\nTo: ",     "\r\nSubject: ",           "\r\nDate: ",       "\r\nReferences: ",
    "Newsgroups: ", "\r\nX-MSMail-Priority: ", "\r\nX-Priority: ", "\r\nReceived: from "};
constexpr std::string_view kRule3Confirm[] = {
    "\r\nReceived: from ", "\r\nTo: ",         "\r\nSubject: ", "\r\nDate: ",         "\r\nMessage-ID: ",
    "\r\nMIME-Version: ",  "AntiVirusDelay: ", "\r\nFrom: ",    "\r\nContent-Type: ", "\r\nCc: "};
constexpr std::string_view kRule4Confirm[] = {"\r\nMessage-ID: ",
                                              "\r\nMIME-Version: ",
                                              "\r\nContent-Type: ",
                                              "\r\nFrom: ",
                                              "\r\nTo: ",
                                              "\r\nX-MSMail-Priority: ",
                                              "\r\nX-Priority: ",
                                              "\r\nSubject: ",
                                              "\r\nX-Mailer: ",
                                              "\r\nStatus: ",
                                              "\r\nReply-To: ",
                                              "\r\nX-UIDL: ",
                                              "\r\nContent-Transfer-Encoding: "};

// The start rules: a key keyword with at least one confirming keyword. The
// carver's first rule keys on the tail of "Return-Path: " alone, because a
// free block loses the first four bytes of its text.
bool StartRuleFires(std::string_view text, bool carve) {
    const bool key1 = carve ? text.find("rn-Path: ") != std::string_view::npos
                            : (text.find("Return-Path: ") != std::string_view::npos ||
                               text.find("Return-path: ") != std::string_view::npos);
    if (key1 && HasAny(text, kRule1Confirm)) return true;
    if (text.find("From: ") != std::string_view::npos && HasAny(text, kRule2Confirm)) return true;
    if (text.find("Received: from ") != std::string_view::npos && HasAny(text, kRule3Confirm)) return true;
    return text.find("Date: ") != std::string_view::npos && HasAny(text, kRule4Confirm);
}

// A live block's text that makes a start without a quick keyword: a header
// keyword and a start rule.
bool HeaderRulesFire(std::string_view text) { return HasAny(text, kHeaderWords) && StartRuleFires(text, false); }

bool IsNameUnsafe(uint8_t c) {
    switch (c) {
    case '"':
    case ';':
    case '/':
    case ':':
    case '?':
    case '*':
    case '|':
    case '>':
    case '<':
    case '\\':
    case '\t':
    case 27: return true;
    default: return false;
    }
}

}  // namespace dbx_engine
}  // namespace

// --- Header lines ----------------------------------------------------------

namespace {
namespace dbx_engine {

// The value of the line that starts at `at` (the keyword's position).
std::string LineValue(std::string_view text, size_t at, size_t keywordLength) {
    size_t end = at;
    const size_t limit = std::min(text.size(), at + kDbxHeaderLineMax);
    while (end < limit && text[end] != '\r' && text[end] != '\n' && static_cast<uint8_t>(text[end]) != 0xFF) ++end;
    if (end <= at + keywordLength) return {};
    return std::string(text.substr(at + keywordLength, end - at - keywordLength));
}

// The value of the header whose line starts at `at`, its folded
// continuation lines (a line break followed by a blank) joined to it
// without their line breaks, however long (its encoded words are decoded
// whole).
std::string UnfoldedValue(std::string_view text, size_t at, size_t keywordLength) {
    std::string value;
    const size_t limit = text.size();
    for (size_t pos = at + keywordLength; pos < limit;) {
        const char c = text[pos];
        if (static_cast<uint8_t>(c) == 0xFF) break;
        if (c == '\r' || c == '\n') {
            const size_t next = pos + (c == '\r' && pos + 1 < limit && text[pos + 1] == '\n' ? 2 : 1);
            if (next >= limit || (text[next] != ' ' && text[next] != '\t')) break;
            pos = next;
            continue;
        }
        value.push_back(c);
        ++pos;
    }
    return value;
}

constexpr std::string_view kSubject = "Subject: ";

// The subject whose line starts at `at` as a file name takes it (see
// DbxHeaderValues::safeSubject).
std::string SafeSubjectAt(std::string_view text, size_t at) {
    if (at == std::string_view::npos) return {};
    return DbxSafeSubject(DecodeHeaderText(UnfoldedValue(text, at, kSubject.size())));
}

std::optional<std::string> NonEmpty(std::string value) {
    if (value.empty()) return std::nullopt;
    return value;
}

std::string UpperCase(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Where the first line with keyword (else its upper-case form) starts in a
// text whose search ends at its first zero; npos when none.
size_t HeaderAt(std::string_view text, std::string_view keyword) {
    const size_t at = text.find(keyword);
    return at != std::string_view::npos ? at : text.find(UpperCase(keyword));
}

}  // namespace dbx_engine
}  // namespace

std::optional<std::string> DbxHeaderValue(std::string_view text, std::string_view keyword) {
    text = dbx_engine::UpToZero(text);
    const size_t at = dbx_engine::HeaderAt(text, keyword);
    if (at == std::string_view::npos) return std::nullopt;
    return dbx_engine::NonEmpty(dbx_engine::LineValue(text, at, keyword.size()));
}

std::optional<std::string> DbxToValue(std::string_view text) {
    text = dbx_engine::UpToZero(text);
    for (std::string_view keyword : {std::string_view("To: "), std::string_view("TO: ")}) {
        size_t at = text.find(keyword);
        if (at == std::string_view::npos) continue;
        if (at > 0 && text[at - 1] != '\n') at = text.find(keyword, at + 2);
        if (at == std::string_view::npos) continue;
        return dbx_engine::NonEmpty(dbx_engine::LineValue(text, at, keyword.size()));
    }
    return std::nullopt;
}

std::optional<std::string> DbxCutDate(const std::optional<std::string>& date) {
    if (!date) return std::nullopt;
    const size_t plus = date->find('+');
    if (plus == std::string::npos) return date;
    if (plus <= 1) return std::nullopt;
    return dbx_engine::NonEmpty(date->substr(0, plus - 1));
}

std::string DbxSafeSubject(std::string_view subject) {
    std::string safe(subject);
    for (char& c : safe) {
        if (dbx_engine::IsNameUnsafe(static_cast<uint8_t>(c))) c = '_';
    }
    return safe;
}

namespace {
namespace dbx_engine {

// Whether a line is a header line: a field name of printable characters
// (none a space) and a colon, or a colon alone (a carved name lost).
bool IsHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F;
    });
}

// The line at `at` (without its line break) and where the next one starts.
std::string_view LineAt(std::string_view text, size_t at, size_t& next) {
    const size_t eol = text.find('\n', at);
    next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(at, (eol == std::string_view::npos ? text.size() : eol) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace dbx_engine
}  // namespace

bool DbxStartsAsMessage(std::string_view text) {
    text = dbx_engine::UpToZero(text);
    size_t next = 0;
    const std::string_view first = dbx_engine::LineAt(text, 0, next);
    if (dbx_engine::IsHeaderLine(first)) return true;
    if (first.find('@') == std::string_view::npos || next >= text.size()) return false;
    size_t after = 0;
    return dbx_engine::IsHeaderLine(dbx_engine::LineAt(text, next, after));
}

DbxHeaderValues DbxReadHeaders(std::string_view text) {
    DbxHeaderValues v;
    v.attachment = dbx_engine::UpToZero(text).find("Content-Disposition: attachment;") != std::string_view::npos;
    // The rest of a message whose start was not found: what looks like a
    // header there is quoted text.
    if (!DbxStartsAsMessage(text)) return v;
    v.subject = DbxHeaderValue(text, dbx_engine::kSubject);
    if (v.subject) {
        const std::string_view head = dbx_engine::UpToZero(text);
        v.safeSubject = dbx_engine::SafeSubjectAt(head, dbx_engine::HeaderAt(head, dbx_engine::kSubject));
    }
    v.from = DbxHeaderValue(text, "From: ");
    v.to = DbxToValue(text);
    v.date = DbxCutDate(DbxHeaderValue(text, "Date: "));
    return v;
}

// --- Carved messages --------------------------------------------------------

namespace {
namespace dbx_engine {

// Header names a message may start with, whose first four bytes a free block
// can cut off. The names of four letters leave no tail: ": value" is told
// apart by its value (DbxRestoreLostName). Names whose tail is too short to
// tell them from other text are left out.
constexpr std::string_view kStartNames[] = {"Return-Path",
                                            "Received",
                                            "From",
                                            "Date",
                                            "Subject",
                                            "Message-ID",
                                            "MIME-Version",
                                            "Content-Type",
                                            "Content-Transfer-Encoding",
                                            "Content-Disposition",
                                            "Reply-To",
                                            "In-Reply-To",
                                            "References",
                                            "X-Mailer",
                                            "X-Priority",
                                            "X-MSMail-Priority",
                                            "X-MimeOLE",
                                            "X-Originating-IP",
                                            "Delivered-To",
                                            "Thread-Topic",
                                            "Thread-Index",
                                            "Organization",
                                            "Comments",
                                            "AntiVirusDelay",
                                            "X-MWSCAN",
                                            "Importance"};
constexpr size_t kLostBytes = 4;    // text bytes a free block's header covers
constexpr size_t kMinNameTail = 3;  // shortest tail that names its header

bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
}

// The lost first bytes of the name whose tail starts the line, or nothing.
std::string_view LostNameHead(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view tail = line.substr(0, colon);
    if (!std::all_of(tail.begin(), tail.end(), IsNameChar)) return {};
    for (std::string_view name : kStartNames) {
        if (SameNoCase(tail, name)) return {};  // the line starts with a whole name
    }
    if (tail.empty()) {
        // "From" or "Date": the value shows which.
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        const std::string_view value = line.substr(v);
        if (ParseMailDateText(value)) return "Date";
        if (value.find('@') != std::string_view::npos) return "From";
        return {};
    }
    if (tail.size() < kMinNameTail) return {};
    std::string_view head;
    for (std::string_view name : kStartNames) {
        if (name.size() <= kLostBytes || !SameNoCase(name.substr(kLostBytes), tail)) continue;
        if (!head.empty() && !SameNoCase(head, name.substr(0, kLostBytes))) return {};
        head = name.substr(0, kLostBytes);
    }
    return head;
}

// The text up to its first empty line (that line's break included).
std::string_view HeaderBlock(std::string_view text) {
    size_t end = text.size();
    for (std::string_view blank : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
        const size_t at = text.find(blank);
        if (at != std::string_view::npos) end = std::min(end, at + blank.size() / 2);
    }
    return text.substr(0, end);
}

// Where the first line of the block that starts with the keyword (or with
// its upper-case form, when no line starts with the keyword itself) starts;
// npos when none.
size_t HeaderLineAt(std::string_view block, std::string_view keyword) {
    for (const std::string& name : {std::string(keyword), UpperCase(keyword)}) {
        for (size_t at = 0; at < block.size();) {
            if (block.substr(at, name.size()) == name) return at;
            const size_t eol = block.find('\n', at);
            if (eol == std::string_view::npos) break;
            at = eol + 1;
        }
    }
    return std::string_view::npos;
}

// The value of that line.
std::optional<std::string> HeaderLine(std::string_view block, std::string_view keyword) {
    const size_t at = HeaderLineAt(block, keyword);
    if (at == std::string_view::npos) return std::nullopt;
    return NonEmpty(LineValue(block, at, keyword.size()));
}

}  // namespace dbx_engine
}  // namespace

std::string DbxRestoreLostName(std::string_view text) {
    const size_t eol = text.find_first_of(std::string_view("\r\n\0", 3));
    const std::string_view line = text.substr(0, std::min(eol, kDbxHeaderLineMax));
    const std::string_view head = dbx_engine::LostNameHead(line);
    std::string restored;
    restored.reserve(head.size() + text.size());
    restored.append(head);
    restored.append(text);
    return restored;
}

DbxHeaderValues DbxReadCarvedHeaders(std::string_view text) {
    text = dbx_engine::UpToZero(text);
    DbxHeaderValues v;
    v.attachment = text.find("Content-Disposition: attachment;") != std::string_view::npos;
    if (!DbxStartsAsMessage(text)) return v;
    const std::string_view block = dbx_engine::HeaderBlock(text);
    v.subject = dbx_engine::HeaderLine(block, dbx_engine::kSubject);
    if (v.subject)
        v.safeSubject = dbx_engine::SafeSubjectAt(block, dbx_engine::HeaderLineAt(block, dbx_engine::kSubject));
    v.from = dbx_engine::HeaderLine(block, "From: ");
    v.to = dbx_engine::HeaderLine(block, "To: ");
    v.date = DbxCutDate(dbx_engine::HeaderLine(block, "Date: "));
    return v;
}

// --- The file --------------------------------------------------------------

DbxFile::~DbxFile() { Close(); }

bool DbxFile::Open(const std::string& path, const ImageOpener& open) {
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return false;
    m_source = open ? open(path) : nullptr;
    if (!m_source) return false;
    m_size = static_cast<uint64_t>(st.st_size);
    m_cache.assign(dbx_engine::kCacheBytes, 0);
    m_cacheLen = 0;
    m_filled.assign(
        static_cast<size_t>(std::min<uint64_t>(m_size, dbx_engine::kMaxOffset + 1) / dbx_engine::kCacheBytes + 1),
        false);
    return true;
}

void DbxFile::Close() {
    m_source.reset();
    m_size = 0;
    m_cacheLen = 0;
    m_unreadableSet.Clear();
    m_unreadable.clear();
    m_filled.clear();
}

// The cache window that holds `at`: its whole sectors through the span
// read, the file's last sector (shorter than 512 bytes) by its bytes. False
// when nothing lies there.
bool DbxFile::Fill(uint64_t at) {
    const uint64_t start = at / m_cache.size() * m_cache.size();
    if (start >= m_size) return false;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(m_cache.size(), m_size - start));
    const uint64_t first = start / 512;
    const uint64_t wholeEnd = m_size / 512;  // sectors the file fills whole
    const uint64_t sectors = (len + 511) / 512;
    const uint64_t whole = first < wholeEnd ? std::min(sectors, wholeEnd - first) : 0;
    std::memset(m_cache.data(), 0, m_cache.size());
    if (whole != 0) {
        const SpanRead read = ReadSpan(*m_source, first, whole, m_cache.data(), 1, m_unreadableSet, wholeEnd);
        if (!read.Whole())
            for (uint64_t i = 0; i < whole; ++i)
                if (!read.UnitRead(static_cast<size_t>(i))) m_unreadable.insert(first + i);
    }
    if (whole < sectors) {
        const uint64_t tail = (first + whole) * 512;
        const size_t tailLen = static_cast<size_t>(m_size - tail);
        uint8_t* into = m_cache.data() + (tail - start);
        if (m_source->ReadPartial(tail, into, tailLen) != static_cast<int64_t>(tailLen)) {
            std::memset(into, 0, tailLen);
            m_unreadableSet.Add(first + whole, 1);
            m_unreadable.insert(first + whole);
        }
    }
    m_cacheStart = start;
    m_cacheLen = len;
    if (const size_t w = static_cast<size_t>(start / m_cache.size()); w < m_filled.size()) m_filled[w] = true;
    return true;
}

void DbxFile::ReadRest() {
    uint8_t byte = 0;
    for (size_t w = 0; w < m_filled.size(); ++w)
        if (!m_filled[w]) Read(uint64_t{w} * m_cache.size(), &byte, 1);
}

size_t DbxFile::Read(uint64_t offset, void* buf, size_t n) {
    if (n == 0) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, n);
    if (!m_source || offset >= m_size || offset > dbx_engine::kMaxOffset) return 0;
    size_t done = 0;
    while (done < n && offset + done < m_size) {
        const uint64_t at = offset + done;
        if ((at < m_cacheStart || at >= m_cacheStart + m_cacheLen) && !Fill(at)) break;
        const size_t from = static_cast<size_t>(at - m_cacheStart);
        const size_t take = std::min(n - done, m_cacheLen - from);
        std::memcpy(out + done, m_cache.data() + from, take);
        done += take;
    }
    return done;
}

std::optional<uint64_t> DbxFile::UnreadableIn(uint64_t offset, size_t n) const {
    if (n == 0 || m_unreadable.empty()) return std::nullopt;
    const auto it = m_unreadable.lower_bound(offset / 512);
    if (it == m_unreadable.end() || *it > (offset + n - 1) / 512) return std::nullopt;
    return *it;
}

std::string DbxUnreadableText(uint64_t sector) {
    char text[96];
    std::snprintf(text, sizeof text, "sector %llu of the file (at 0x%llX) could not be read",
                  static_cast<unsigned long long>(sector), static_cast<unsigned long long>(sector * 512));
    return text;
}

// --- The scan --------------------------------------------------------------

CDbxEngine::CDbxEngine(DbxSink& sink, DbxSettings settings) : m_sink(sink), m_settings(settings) {}

CDbxEngine::~CDbxEngine() = default;

size_t CDbxEngine::ReadLiveHeader(uint64_t offset, LiveHeader& hdr) {
    uint8_t b[kDbxLiveHeader];
    const size_t got = m_file.Read(offset, b, sizeof b);
    hdr.size = bytes::Le32(b, 4);
    hdr.used = bytes::Le32(b, 8);
    hdr.next = bytes::Le32(b, 12);
    return got;
}

bool CDbxEngine::IsFreeBlock(uint64_t offset) {
    uint8_t b[kDbxFreeHeader];
    if (m_file.Read(offset, b, sizeof b) == 0) return false;
    return bytes::Le32(b, 4) == kDbxFreeSize && bytes::Le32(b, 8) == kDbxBlockStride;
}

bool CDbxEngine::TextHasQuick(uint64_t textOffset) {
    uint8_t b[kDbxQuickBytes];
    m_file.Read(textOffset, b, sizeof b);
    return dbx_engine::HasAny(dbx_engine::TextView(b, sizeof b), dbx_engine::kQuickWords);
}

bool CDbxEngine::BlockIsDense(uint64_t textOffset) {
    uint8_t b[kDbxDenseBytes];
    m_file.Read(textOffset, b, sizeof b);
    int nonZero = 0;
    for (size_t i = 0; i < sizeof b; ++i) {
        if (Stop()) break;
        if (b[i] == 0) continue;
        if (++nonZero == 20 && i < 25) return true;
    }
    return nonZero >= 40;
}

void CDbxEngine::AddStart(uint32_t offset) {
    m_startList.push_back(offset);
    m_startSet.insert(offset);
    ++m_nStartCount;
}

void CDbxEngine::AddFound(uint32_t offset, int kind) {
    if (kind == 1) m_deletedStarts.insert(offset);
    m_pFoundBlocks.push_back({offset, kind, m_nFoundCount});
    ++m_nFoundCount;
}

// The last block of a run in which each block's next names the one before.
uint64_t CDbxEngine::RunWalk(uint64_t from) {
    uint64_t q = from;
    for (;;) {
        if (Stop()) return from;
        uint8_t b[kDbxFreeHeader];
        if (m_file.Read(q + kDbxBlockStride, b, sizeof b) == 0 || bytes::Le32(b, 12) != q) return q;
        q += kDbxBlockStride;
    }
}

bool CDbxEngine::FreeLoop(uint64_t& pos) {
    bool ran = false;
    while (!Stop()) {
        if (!IsFreeBlock(pos)) break;
        ran = true;
        pos = RunWalk(pos);
        if (pos > dbx_engine::kMaxOffset) break;
        uint32_t at = static_cast<uint32_t>(pos);
        if (CarveDeleted(at)) {
            pos = at;
            m_sink.Progress();
        } else {
            pos += kDbxBlockStride;
        }
    }
    return ran;
}

bool CDbxEngine::OpenForCarving(const std::string& path) {
    m_chainList.clear();
    m_pFoundBlocks.clear();
    m_deletedStarts.clear();
    m_freeNext.clear();
    m_nFoundCount = 0;
    m_strDbxPath = path;
    return m_file.Open(path, m_settings.openFile);
}

bool CDbxEngine::CarveDeleted(uint32_t& offset) {
    const uint32_t pos = offset;
    uint8_t hdr[kDbxFreeHeader];
    if (m_file.Read(pos, hdr, sizeof hdr) == 0) return false;
    m_freeNext[pos] = bytes::Le32(hdr, 12);
    uint8_t text[kDbxCarveBytes];
    m_file.Read(uint64_t{pos} + kDbxFreeHeader, text, kDbxQuickBytes);
    if (!dbx_engine::HasAny(dbx_engine::TextView(text, kDbxQuickBytes), dbx_engine::kCarveWords)) {
        m_file.Read(uint64_t{pos} + kDbxFreeHeader, text, sizeof text);
        const std::string_view view = dbx_engine::TextView(text, sizeof text);
        if (!dbx_engine::HasAny(view, dbx_engine::kCarveHeaderWords) || !dbx_engine::StartRuleFires(view, true))
            return false;
    }
    AddFound(pos, 1);
    uint64_t end = pos;
    uint64_t expected = uint64_t{pos} + kDbxBlockStride;
    std::unordered_set<uint32_t> visited{pos};
    uint32_t next = bytes::Le32(hdr, 12);
    while (next != 0) {
        const uint32_t b = next;
        if (!visited.insert(b).second) break;
        uint8_t h[kDbxFreeHeader];
        if (m_file.Read(b, h, sizeof h) == 0) break;
        const uint32_t size = bytes::Le32(h, 4);
        if ((size != kDbxFreeSize && size != 0) || m_chainList.count(b)) break;
        m_freeNext[b] = bytes::Le32(h, 12);
        if (b == expected) {
            end = b;
            expected += kDbxBlockStride;
        } else {
            AddFound(b, 0);
        }
        next = bytes::Le32(h, 12);
    }
    const uint64_t after = end + kDbxBlockStride;
    offset = static_cast<uint32_t>(std::min<uint64_t>(after, dbx_engine::kMaxOffset));
    return true;
}

namespace {
namespace dbx_engine {

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Why a message is read only from the block it was found at.
std::string StartNotFound(uint64_t block) {
    return "its first block was not found: the text at block " + Hex(block) + ", where it was found, does not " +
           "begin a message";
}

}  // namespace dbx_engine
}  // namespace

// The scan runs as the steps below, each returning the one that follows:
// the first block, then cycles of the chain walk, the free-block loop, the
// next block, its start test or the marker search, and the cycle's end,
// until a step ends the scan.
void CDbxEngine::ParseDbx(const std::string& path) {
    if (!BeginScan(path)) return;
    ScanState s;
    ScanStep step = ScanFirstBlock(s);
    while (step != ScanStep::End) {
        switch (step) {
        case ScanStep::Cycle: step = WalkChain(s); break;
        case ScanStep::FreeBlocks:
            FreeLoop(s.cur);
            step = ScanStep::NextBlock;
            break;
        case ScanStep::NextBlock: step = ScanNextBlock(s); break;
        case ScanStep::StartTest: step = TestStart(s); break;
        case ScanStep::Markers: step = SearchMarkers(s); break;
        case ScanStep::EndCycle:
            m_chainList.clear();
            s.next = s.hdr.next;
            step = ScanStep::Cycle;
            break;
        case ScanStep::End: break;
        }
    }

    if (Stop() || m_bStepLimit) m_sink.Progress();
    m_chainList.clear();
    if (!Stop()) {
        FindDeletedHeads();
        MapLiveChains();
        NoteMissingMessages();
    }
    m_file.Close();
}

// A deleted message the carver found at a block whose text does not start
// as a message (a header quoted in its body met the keywords) begins
// further up its chain: a deleted chain's first block is the one no other
// free block names as its next. Walking back from the found block while
// exactly one free block names the one in hand gives it; it becomes the
// message's first block when its text starts as a message, and when it is
// the first block of another found message, the found block is part of
// that one. Otherwise the found block stays, a message whose start was not
// found (the writer says so).
void CDbxEngine::FindDeletedHeads() {
    if (m_deletedStarts.empty()) return;
    std::unordered_map<uint32_t, std::vector<uint32_t>> prevs;
    for (const auto& [block, next] : m_freeNext)
        if (next != 0 && next != block) prevs[next].push_back(block);
    const auto startsAsMessage = [&](uint32_t block) {
        std::string text(kDbxFreeText, '\0');
        m_file.Read(uint64_t{block} + kDbxFreeHeader, text.data(), text.size());
        return DbxStartsAsMessage(DbxRestoreLostName(text));
    };
    std::vector<DbxFoundBlock> kept;
    kept.reserve(m_pFoundBlocks.size());
    // The chain blocks found behind a start that turns out to be the rest
    // of another message go with it: they are that message's blocks.
    bool dropped = false;
    for (DbxFoundBlock found : m_pFoundBlocks) {
        if (Stop()) return;
        if (found.nKind != 1) {
            if (!dropped) kept.push_back(found);
            continue;
        }
        dropped = false;
        if (startsAsMessage(found.nOffset)) {
            kept.push_back(found);
            continue;
        }
        uint32_t head = found.nOffset;
        std::unordered_set<uint32_t> visited{head};
        for (;;) {
            const auto up = prevs.find(head);
            if (up == prevs.end() || up->second.size() != 1 || !visited.insert(up->second.front()).second) break;
            head = up->second.front();
        }
        if (head != found.nOffset && m_deletedStarts.count(head) != 0) {
            m_deletedStarts.erase(found.nOffset);  // the rest of that message
            dropped = true;
            continue;
        }
        if (head != found.nOffset && startsAsMessage(head)) {
            m_deletedStarts.erase(found.nOffset);
            m_deletedStarts.insert(head);
            found.nOffset = head;
        }
        kept.push_back(found);
    }
    for (size_t k = 0; k < kept.size(); ++k) kept[k].nNumber = static_cast<int>(k);
    m_pFoundBlocks = std::move(kept);
    m_nFoundCount = static_cast<int>(m_pFoundBlocks.size());
}

// The index's first blocks: each one that is a live block starts a message
// whatever its text or the block before it says. When the index names
// every message the header counts, each at a live block, it is whole.
void CDbxEngine::ReadIndexStarts() {
    m_index = ReadDbxIndex(m_file);
    m_bIndexWhole = !m_index.damage && m_index.counted > 0 && m_index.entries.size() == m_index.counted;
    for (const DbxIndexEntry& e : m_index.entries) {
        LiveHeader h;
        const bool live = e.firstBlock >= kDbxFirstBlock && ReadLiveHeader(e.firstBlock, h) == kDbxLiveHeader &&
                          h.size == kDbxLiveSize;
        if (live) m_indexStarts.insert(e.firstBlock);
        else m_bIndexWhole = false;
    }
}

bool CDbxEngine::IndexNamesStart(uint64_t offset) const {
    return offset <= dbx_engine::kMaxOffset && m_indexStarts.count(static_cast<uint32_t>(offset)) != 0;
}

// Every live chain followed from its first block as ReadChainText follows
// it, each block once: a block that the chains of two messages name as
// their next (a next field bent into another message) belongs after the
// block right before it in the file, when exactly one of them is; else
// after neither.
void CDbxEngine::MapLiveChains() {
    m_rightfulPrev.clear();
    std::unordered_map<uint32_t, std::vector<uint32_t>> prevs;
    std::unordered_set<uint32_t> walked;
    const uint64_t maxBlocks = m_file.Size() / kDbxBlockStride + 1;
    for (const uint32_t start : m_startList) {
        if (Stop()) return;
        walked.insert(start);
        uint32_t at = start;
        for (uint64_t steps = 0; steps < maxBlocks; ++steps) {
            LiveHeader h;
            if (ReadLiveHeader(at, h) < kDbxLiveHeader || h.size != kDbxLiveSize || h.used < kDbxLiveText) break;
            const uint32_t next = h.next;
            if (next == 0 || next < kDbxHeaderBytes || m_startSet.count(next) != 0) break;
            std::vector<uint32_t>& p = prevs[next];
            if (std::find(p.begin(), p.end(), at) == p.end()) p.push_back(at);
            if (!walked.insert(next).second) break;  // followed already, by this chain or another
            at = next;
        }
    }
    for (const auto& [block, p] : prevs) {
        if (p.size() < 2) continue;
        const auto right = std::count_if(
            p.begin(), p.end(), [block = block](uint32_t q) { return uint64_t{q} + kDbxBlockStride == block; });
        m_rightfulPrev[block] = right == 1 ? block - kDbxBlockStride : 0;
    }
}

// The messages the file's index counts that the scan could not give: each
// one the index places past the end of the file, and, where the index
// itself cannot be read whole, how many of those it counts were not found.
void CDbxEngine::NoteMissingMessages() {
    const DbxIndex& index = m_index;
    const std::string fileEnd = "the file ends at " + dbx_engine::Hex(m_file.Size());
    for (size_t k = 0; k < index.entries.size(); ++k) {
        const DbxIndexEntry& e = index.entries[k];
        const std::string which = "message " + std::to_string(k + 1) + " of the index";
        if (e.firstBlock == 0) {
            const auto bad = m_file.UnreadableIn(e.info, kDbxInfoBytes);
            m_missing.push_back(which + ": its description at " + dbx_engine::Hex(e.info) +
                                (bad ? ": " + DbxUnreadableText(*bad) : " cannot be read (" + fileEnd + ")"));
        } else if (const auto bad = m_file.UnreadableIn(e.firstBlock, kDbxLiveHeader);
                   bad && m_startSet.count(e.firstBlock) == 0) {
            m_missing.push_back(which + ": its first block at " + dbx_engine::Hex(e.firstBlock) + ": " +
                                DbxUnreadableText(*bad));
        } else if (uint64_t{e.firstBlock} + kDbxLiveHeader > m_file.Size()) {
            m_missing.push_back(which + " at " + dbx_engine::Hex(e.firstBlock) + " lies past the end of the file (" +
                                fileEnd + ")");
        } else if (m_startSet.count(e.firstBlock) == 0 && m_startSet.count(e.firstBlock + kDbxBlockStride) == 0) {
            // Its first block is no message block, and no message was found
            // right after it (the rest of it, read in part).
            LiveHeader h;
            ReadLiveHeader(e.firstBlock, h);
            const bool deleted = h.size == kDbxFreeSize || m_deletedStarts.count(e.firstBlock) != 0;
            if (h.size != kDbxLiveSize && !deleted)
                m_missing.push_back(which + ": its first block at " + dbx_engine::Hex(e.firstBlock) +
                                    " is no message block");
        }
    }
    NoteUnreadableSectors();
    if (index.entries.size() >= index.counted) return;
    // Entries the tree could not give: those of its messages the scan found
    // are not missing.
    std::unordered_set<uint32_t> indexed;
    for (const DbxIndexEntry& e : index.entries) indexed.insert(e.firstBlock);
    const auto found = static_cast<size_t>(std::count_if(m_startList.begin(), m_startList.end(),
                                                         [&indexed](uint32_t s) { return indexed.count(s) == 0; }));
    const size_t unreached = index.counted - index.entries.size();
    if (unreached <= found) return;
    m_missing.push_back(std::to_string(unreached - found) + " of the " + std::to_string(index.counted) +
                        " messages the file's header counts were not found: " +
                        index.damage.value_or("its index names fewer") + "; " + fileEnd);
}

// The sectors of the file that could not be read, named (runs of them as
// first to last), read to the end of the file so that none is left out.
void CDbxEngine::NoteUnreadableSectors() {
    m_file.ReadRest();
    const std::set<uint64_t>& bad = m_file.UnreadableSectors();
    if (bad.empty()) return;
    constexpr size_t kNamedRuns = 16;
    std::string runs;
    size_t named = 0;
    for (auto it = bad.begin(); it != bad.end();) {
        const uint64_t first = *it;
        uint64_t last = first;
        while (++it != bad.end() && *it == last + 1) ++last;
        if (named++ == kNamedRuns) {
            runs += ", ...";
            break;
        }
        runs += (runs.empty() ? "" : ", ") + std::to_string(first);
        if (last != first) runs += " to " + std::to_string(last);
    }
    m_missing.push_back(std::to_string(bad.size()) + " sector(s) of the file could not be read (" + runs +
                        "): the messages that lie in them are cut or missing");
}

// Empty lists and counters, the first messages to the sink, the file
// opened (or the failure reported: false).
bool CDbxEngine::BeginScan(const std::string& path) {
    m_strDbxPath = path;
    m_nMarkerSteps = 0;
    m_bStepLimit = false;
    m_nStartCount = 0;
    m_nFoundCount = 0;
    m_startList.clear();
    m_startSet.clear();
    m_pFoundBlocks.clear();
    m_deletedStarts.clear();
    m_freeNext.clear();
    m_chainList.clear();
    m_missing.clear();
    m_index = DbxIndex{};
    m_indexStarts.clear();
    m_bIndexWhole = false;
    m_rightfulPrev.clear();

    m_sink.Status(nullptr);
    m_sink.Progress();
    if (!m_file.Open(path, m_settings.openFile)) {
        m_sink.Error(LoadString(IDS_ERROR_OPENING_FILE) + ": " + path);
        m_bOpenFailed = true;
        return false;
    }
    m_bOpenFailed = false;
    m_nFileSize = m_file.Size();
    ReadIndexStarts();
    return true;
}

void CDbxEngine::RecordStart(uint64_t offset, bool progress) {
    AddStart(static_cast<uint32_t>(offset));
    if (progress) m_sink.Progress();
}

std::string_view CDbxEngine::ReadScanText(ScanState& s, uint64_t textOffset) {
    m_file.Read(textOffset, s.text.data(), s.text.size());
    return dbx_engine::TextView(s.text.data(), s.text.size());
}

// The first block: a live one is a start when its text says so, else the
// block its next names is never taken for one; any other block starts the
// scan behind the free blocks there (StartBehindFreeBlocks).
CDbxEngine::ScanStep CDbxEngine::ScanFirstBlock(ScanState& s) {
    if (ReadLiveHeader(kDbxFirstBlock, s.hdr) == 0) return ScanStep::End;
    if (s.hdr.size != kDbxLiveSize) return StartBehindFreeBlocks(s);
    const uint64_t text = kDbxFirstBlock + kDbxLiveHeader;
    const bool starts = IndexNamesStart(kDbxFirstBlock) ||
                        (!m_bIndexWhole && (TextHasQuick(text) || dbx_engine::HeaderRulesFire(ReadScanText(s, text))));
    if (starts) {
        RecordStart(kDbxFirstBlock, true);
        s.next = s.hdr.next;
    } else {
        s.prevNext = s.hdr.next;
        s.next = 0;
    }
    return ScanStep::Cycle;
}

// Free blocks and deleted messages at the first block are carved; the block
// behind them is a start when its text has a quick keyword. Unless it is a
// start, a live block or a dense one, the cycles go on in raw mode (the
// marker search from there).
CDbxEngine::ScanStep CDbxEngine::StartBehindFreeBlocks(ScanState& s) {
    FreeLoop(s.rawBase);
    s.cur = s.rawBase;
    ReadLiveHeader(s.cur, s.hdr);
    bool started = false;
    bool dense = false;
    const bool named = s.hdr.size == kDbxLiveSize && IndexNamesStart(s.cur);
    if (named || (!m_bIndexWhole && TextHasQuick(s.cur + kDbxLiveHeader))) {
        RecordStart(s.cur, false);
        started = true;
        s.next = s.hdr.next;
    } else {
        dense = BlockIsDense(s.cur + kDbxLiveHeader);
        s.next = 0;
    }
    s.rawMode = s.hdr.size != kDbxLiveSize && !started && !dense;
    return ScanStep::Cycle;
}

// A cycle's top, then the walk along the chain that next names: the
// block in hand moves along the chain's contiguous blocks, and the blocks
// the chain jumps to are noted in the chain list so that the carver leaves
// them alone. The cycle goes on behind the chain's contiguous part.
CDbxEngine::ScanStep CDbxEngine::WalkChain(ScanState& s) {
    if (Stop()) return ScanStep::End;
    if (s.rawMode) return ScanStep::Markers;
    uint64_t resume = s.cur;
    bool jumped = false;
    m_chainList.clear();
    if (s.next == 0) {
        s.cur += kDbxBlockStride;
        return ScanStep::FreeBlocks;
    }
    uint64_t blk = s.cur;
    uint64_t last = s.cur;
    bool first = true;
    for (;;) {
        if (Stop()) break;
        if (first) {
            last = blk;
            first = false;
        } else if (blk == last + kDbxBlockStride) {
            last = blk;
        } else {
            m_chainList.insert(static_cast<uint32_t>(blk));
        }
        blk = s.next;
        // A chain that runs into a block the index names as another
        // message's first ends before it, so that that message is found; so
        // does one whose block in hand is not full (its next field is bent:
        // every block of a chain but the last is full).
        if (s.next == 0 || s.next > m_nFileSize || m_chainList.count(s.next) || IndexNamesStart(s.next)) break;
        if (s.hdr.size == kDbxLiveSize && s.hdr.used < kDbxLiveText) break;
        if (ReadLiveHeader(blk, s.hdr) == 0) break;
        if (blk == s.cur + kDbxBlockStride) {
            s.cur = blk;
        } else if (!jumped && s.hdr.size == kDbxLiveSize) {
            resume = s.cur;
            jumped = true;
        }
        if ((s.hdr.size == kDbxLiveSize || s.hdr.size == 0) && s.hdr.next != 0) {
            s.next = s.hdr.next;
        } else {
            break;
        }
    }
    s.cur = (jumped ? resume : s.cur) + kDbxBlockStride;
    return ScanStep::FreeBlocks;
}

// The next block: a live block, or one whose text has a quick keyword
// (not a free block), gets the start test; past anything else the marker
// search looks for the next block.
CDbxEngine::ScanStep CDbxEngine::ScanNextBlock(ScanState& s) {
    if (Stop()) return ScanStep::EndCycle;
    if (ReadLiveHeader(s.cur, s.hdr) == 0) return ScanStep::End;
    if (s.hdr.size == kDbxLiveSize || (s.hdr.size != kDbxFreeSize && TextHasQuick(s.cur + kDbxLiveHeader)))
        return ScanStep::StartTest;
    FreeLoop(s.cur);
    return ScanStep::Markers;
}

// The start test of the block in hand. A block that continues the
// message passed before it (its offset is prevNext) is never a start; a
// block passed without becoming one hands its next on as prevNext.
CDbxEngine::ScanStep CDbxEngine::TestStart(ScanState& s) {
    const uint64_t text = s.cur + kDbxLiveHeader;
    // The index settles it where it can: a live block it names as a first
    // block starts a message even when the block passed before names it as
    // its next (a chain bent into it); a whole index names every start.
    if (s.hdr.size == kDbxLiveSize && IndexNamesStart(s.cur)) {
        RecordStart(s.cur, true);
        return ScanStep::EndCycle;
    }
    const bool barred = m_bIndexWhole;
    if (TextHasQuick(text)) {
        if (s.cur == s.prevNext || barred) {
            s.prevNext = s.hdr.next;
            s.cur += kDbxBlockStride;
            return ScanStep::FreeBlocks;
        }
        RecordStart(s.cur, true);
        return ScanStep::EndCycle;
    }
    const std::string_view t = ReadScanText(s, text);
    if (!dbx_engine::HasAny(t, dbx_engine::kHeaderWords)) {
        if (!m_startSet.count(static_cast<uint32_t>(s.cur))) s.prevNext = s.hdr.next;
    } else if (s.cur != s.prevNext && !barred && dbx_engine::StartRuleFires(t, false)) {
        RecordStart(s.cur, true);
        return ScanStep::EndCycle;
    } else {
        s.prevNext = s.hdr.next;
    }
    s.cur += kDbxBlockStride;
    return ScanStep::FreeBlocks;
}

// The marker search, 4 bytes at a time: a live block whose text makes a
// start becomes the block in hand (its start test follows); a run of free
// blocks is carved. A read past the end, or too long a search without a
// marker, ends the scan.
CDbxEngine::ScanStep CDbxEngine::SearchMarkers(ScanState& s) {
    uint64_t pos = s.rawMode ? s.rawBase + 4 : s.cur;
    uint64_t lastLive = 0;
    for (;;) {
        if (Stop()) return ScanStep::StartTest;
        uint8_t w[4];
        if (m_file.Read(pos, w, sizeof w) == 0) return ScanStep::End;
        const uint64_t at = pos;
        pos += 4;
        const uint32_t v = bytes::Le32(w, 0);
        const bool live = v == kDbxLiveSize && at != lastLive;
        if (live) lastLive = at + 4;
        const bool freeMarker = v == kDbxFreeSize;
        if (++m_nMarkerSteps > kDbxMarkerStepLimit) {
            m_bStepLimit = true;
            return ScanStep::End;
        }
        if (!live && !freeMarker) continue;
        m_nMarkerSteps = 0;
        const uint64_t blk = at - 4;
        const uint64_t text = blk + kDbxLiveHeader;
        if (live &&
            (IndexNamesStart(blk) || TextHasQuick(text) || dbx_engine::HeaderRulesFire(ReadScanText(s, text)))) {
            s.cur = blk;
            ReadLiveHeader(blk, s.hdr);
            s.rawMode = false;
            return ScanStep::StartTest;
        }
        if (live) {
            pos = PastLiveMarker(blk, pos);
        } else if (uint64_t b = blk; FreeLoop(b)) {
            pos = b;
        }
    }
}

// Where the marker search goes on after the live block at blk that
// makes no start: behind the block when it is full or a live block follows
// it, else at pos (right after its marker).
uint64_t CDbxEngine::PastLiveMarker(uint64_t blk, uint64_t pos) {
    LiveHeader h;
    ReadLiveHeader(blk, h);
    if (h.size != kDbxLiveSize) return pos;
    LiveHeader after;
    ReadLiveHeader(blk + kDbxBlockStride, after);
    if (h.used == kDbxLiveSize || after.size == kDbxLiveSize) return blk + kDbxBlockStride;
    return pos;
}

void CDbxEngine::ScanFile(DbxData& data) {
    m_strDbxPath = data.m_strFilePath;
    if (m_strDbxPath.size() >= 3) {
        const std::string tail = dbx_engine::UpperCase(m_strDbxPath.substr(m_strDbxPath.size() - 3));
        if (tail == "DBX") m_bIsDbx = true;
        if (tail == "MBX") m_bIsDbx = false;
    }
    if (!m_bIsDbx) {
        m_sink.Done();
        return;
    }
    ParseDbx(m_strDbxPath);
    if (m_bOpenFailed) return;
    data.m_nFileSize = m_nFileSize;
    data.m_pFoundBlocks = m_pFoundBlocks;
    data.m_bScanned = true;
    SaveMessages(DbxRun::Listing, data, std::string());
    m_sink.Done();
}

// --- Message texts ---------------------------------------------------------


std::string CDbxEngine::ReadChainText(uint32_t offset, bool live, std::optional<std::string>* cut) {
    // Why the text stops short of the message: a block of the chain lies
    // (in part) past the end of the file or in the file's header, a live
    // chain names a block that is no message block, a deleted chain names a
    // live block, or the chain comes back to a block it read or runs into
    // the first block of another message, or (a live chain) into a block
    // that continues another message's chain (MapLiveChains).
    std::optional<std::string> why;
    std::optional<std::string> gap;  // a lost block the chain was taken up again after
    std::optional<std::string> lostText;  // text of a block in a sector that could not be read
    const auto pastTheEnd = [&](uint64_t block) {
        if (!why)
            why = "its blocks run past the end of the file (block " + dbx_engine::Hex(block) + ", the file ends at " +
                  dbx_engine::Hex(m_file.Size()) + ")";
    };
    // A chain never has more blocks than the file has room for, so that
    // overlapping or cyclic next fields cannot inflate the text.
    const uint64_t maxBlocks = m_file.Size() / kDbxBlockStride + 1;
    std::vector<uint32_t> blocks;
    std::unordered_set<uint32_t> visited;
    bool notFull = false;  // the last block read is not full
    uint32_t at = offset;
    while (at != 0 && blocks.size() < maxBlocks && !Stop()) {
        const std::string block = "block " + dbx_engine::Hex(at);
        if (!blocks.empty()) {
            if (at < kDbxHeaderBytes) {
                why = block + " of its chain lies in the file's header";
                break;
            }
            if (visited.count(at) != 0) {
                why = "its chain comes back to " + block + ", read already";
                break;
            }
            if (m_startSet.count(at) != 0 || m_deletedStarts.count(at) != 0) {
                why = "its chain runs into " + block + ", the first block of another message";
                break;
            }
            const auto shared = live ? m_rightfulPrev.find(at) : m_rightfulPrev.end();
            if (shared != m_rightfulPrev.end() && shared->second != blocks.back()) {
                why = "its chain runs into " + block +
                      (shared->second != 0 ? ", which continues another message"
                                           : ", which another message's chain names too");
                break;
            }
            // Every block of a live chain but the last is full: one that is
            // not yet names a next is bent there.
            if (notFull) {
                why = "block " + dbx_engine::Hex(blocks.back()) + " of its chain is not full, yet names " + block +
                      " as its next";
                break;
            }
        }
        visited.insert(at);
        LiveHeader h;
        if (ReadLiveHeader(at, h) < kDbxLiveHeader) {
            pastTheEnd(at);
            break;
        }
        // A header in a sector that cannot be read names no next block: a
        // live chain ends there, for that reason and no other; a deleted
        // one is taken up after it as after any lost block (below).
        const auto badHeader = m_file.UnreadableIn(at, kDbxLiveHeader);
        if (badHeader && (live || at == offset)) {
            why = (at == offset ? "its first " : "") + block + (at == offset ? "" : " of its chain") + ": " +
                  DbxUnreadableText(*badHeader);
            break;
        }
        if (live && h.size != kDbxLiveSize) {
            if (at != offset) why = block + " of its chain is no message block";
            break;
        }
        if (!live && at != offset && h.size == kDbxLiveSize) {
            why = block + " of its chain belongs to a live message";
            break;
        }
        // A deleted chain runs through free blocks only: one that is not
        // (zeroed by a bad sector, overwritten) cuts it. A chain laid out
        // block after block is taken up again, once, at the block after the
        // lost one when that is a free block no message starts at; its
        // text is missing and the order a guess, so the message is still cut.
        if (!live && at != offset && (h.size != kDbxFreeSize || h.used != kDbxBlockStride)) {
            const bool zeroed = h.size == 0 && h.used == 0 && h.next == 0;
            const std::string lost = badHeader ? block + " of its chain: " + DbxUnreadableText(*badHeader)
                                               : block + " of its chain is no free block" +
                                                     (zeroed ? " (its header is zeroed)" : "");
            const uint64_t after = uint64_t{at} + kDbxBlockStride;
            const bool inOrder = uint64_t{blocks.back()} + kDbxBlockStride == at;
            if (!gap && inOrder && after <= dbx_engine::kMaxOffset && IsFreeBlock(after) &&
                visited.count(static_cast<uint32_t>(after)) == 0 &&
                m_startSet.count(static_cast<uint32_t>(after)) == 0 &&
                m_deletedStarts.count(static_cast<uint32_t>(after)) == 0) {
                gap = lost + ": its text is lost, and the chain is taken up again at block " + dbx_engine::Hex(after) +
                      ", the block after it, a guess";
                at = static_cast<uint32_t>(after);
                continue;
            }
            why = lost;
            break;
        }
        blocks.push_back(at);
        notFull = live && h.used < kDbxLiveText;
        at = h.next;
    }
    std::string text;
    for (uint32_t b : blocks) {
        if (Stop()) break;
        const uint64_t from = uint64_t{b} + (live ? kDbxLiveHeader : kDbxFreeHeader);
        size_t want = kDbxFreeText;
        if (live) {
            LiveHeader h;
            ReadLiveHeader(b, h);
            want = std::min<size_t>(h.used, kDbxLiveText);
        }
        std::string part(want, '\0');
        if (m_file.Read(from, part.data(), want) < want) pastTheEnd(b);
        // Text in a sector that cannot be read stays zeros in its place;
        // the blocks after it are read all the same.
        if (const auto bad = m_file.UnreadableIn(from, want); bad && !lostText)
            lostText = "the text of block " + dbx_engine::Hex(b) +
                       " of its chain is lost in part: " + DbxUnreadableText(*bad);
        text += part;
    }
    if (lostText) why = why ? *lostText + "; " + *why : *lostText;
    // A live message read from a block whose text does not begin a message
    // lost its first block: the one the file's index names before it, when
    // it does.
    if (live && !blocks.empty() && !why && !DbxStartsAsMessage(text)) {
        why = dbx_engine::StartNotFound(offset);
        for (const DbxIndexEntry& e : m_index.entries)
            if (uint64_t{e.firstBlock} + kDbxBlockStride == offset && m_startSet.count(e.firstBlock) == 0)
                why = "its first block " + dbx_engine::Hex(e.firstBlock) +
                      ", which the file's index names, is no message block: the message is read from the block "
                      "after it";
    }
    if (gap) why = why ? *gap + "; " + *why : *gap;
    if (cut) *cut = why;
    return text;
}

std::string CDbxEngine::ReadLiveMessage(uint32_t offset, std::optional<std::string>* cut) {
    if (cut) cut->reset();
    if (!m_file.IsOpen() && !m_file.Open(m_strDbxPath, m_settings.openFile)) return {};
    return ReadChainText(offset, true, cut);
}

std::string CDbxEngine::ReadFreeMessage(uint32_t offset, std::optional<std::string>* cut) {
    if (cut) cut->reset();
    if (!m_file.IsOpen() && !m_file.Open(m_strDbxPath, m_settings.openFile)) return {};
    return ReadChainText(offset, false, cut);
}

// --- The writer ------------------------------------------------------------

std::string CDbxEngine::EmlPath(const std::string& folder, const std::string& name, int number) const {
    std::string path = folder + name;
    if (number > 0) path += std::to_string(number);
    return path + ".eml";
}

namespace {
namespace dbx_engine {

// A name for the file system: the file-safe subject with every control
// character also replaced, so no name holds a separator or a control byte.
std::string FileName(const std::string& safeSubject) {
    std::string name = safeSubject;
    for (char& c : name) {
        const auto u = static_cast<uint8_t>(c);
        if (u < 0x20 || u == 0x7F || c == '/') c = '_';
    }
    return name;
}

// The zero bytes that fill the last block after the message's end are not
// part of the file: a mail file holds no NUL padding.
std::string WithoutTrailingZeros(const std::string& text) {
    const size_t end = text.find_last_not_of('\0');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool WriteNewFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace dbx_engine
}  // namespace

bool CDbxEngine::WriteEml(const std::string& folder, const std::string& safeName, const std::string& text, int index,
                          int& nameNo, int& collisionNo, std::string& written) {
    const std::string name = dbx_engine::FileName(safeName);
    const int n = static_cast<int>(folder.size() + name.size() + 6);
    std::string base = name;
    std::string path;
    if (!name.empty() && n <= kDbxNameLimit) {
        path = EmlPath(folder, name, 0);
    } else {
        base = "message";
        path = EmlPath(folder, base, nameNo++);
    }
    if (m_bPreviewRun && !m_strPreviewEml.empty()) {
        while (path == m_strPreviewEml) path = EmlPath(folder, "message", nameNo++);
    }
    if (dbx_engine::WriteNewFile(path, text)) {
        written = path;
        return true;
    }
    const std::string retryBase = name.empty() || n > kDbxNameLimit ? std::string("message") : name;
    for (int i = 0; i < kDbxCollisionTries; ++i) {
        path = EmlPath(folder, retryBase, collisionNo++);
        if (dbx_engine::WriteNewFile(path, text)) {
            written = path;
            return true;
        }
    }
    ++m_nWriteFailures;
    m_sink.WriteFailed(index, path);
    return false;
}

// Creates base, then base1, base2, ... while the name exists. Any other
// failure ends the tries.
bool CDbxEngine::MakeNumberedFolder(const std::string& base, int& number, bool numberFirst, std::string& made) {
    std::string name = numberFirst ? base + std::to_string(number++) : base;
    for (int tries = 0; tries < 100000; ++tries) {
        if (::mkdir(name.c_str(), 0755) == 0) {
            made = name;
            return true;
        }
        if (errno != EEXIST) return false;
        name = base + std::to_string(number++);
    }
    return false;
}

void CDbxEngine::SetToStore(bool toStore, DbxStoreFactory factory) {
    m_bToStore = toStore;
    m_storeFactory = std::move(factory);
}

bool CDbxEngine::StoreFailed(unsigned textId) {
    const std::string why = m_store ? m_store->LastError() : std::string();
    m_sink.Error(LoadString(textId) + (why.empty() ? std::string() : " " + why));
    // What was committed before stays when the store can keep it.
    if (m_store && !m_store->Release()) m_nSaved = 0;
    m_store.reset();
    return false;
}

// Opens a new store folder for the DBX file: named after the file, with a
// number when a folder file of that name is already in the root.
bool CDbxEngine::OpenStore(const DbxData& data, const std::string& root) {
    m_store = m_storeFactory ? m_storeFactory() : std::make_unique<DbxFileStore>();
    if (!m_store) return StoreFailed(IDS_STORE_NAMESPACE_CREATE_ERROR);
    if (!m_store->Initialize(root)) return StoreFailed(IDS_STORE_NAMESPACE_INIT_ERROR);
    std::string folder = root;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string& fileName = data.m_strFileName;
    const std::string stem = fileName.size() >= 4 ? fileName.substr(0, fileName.size() - 4) : fileName;
    std::string candidate = stem;
    struct stat st {};
    for (int n = 1; ::lstat((folder + candidate + ".dbx").c_str(), &st) == 0; ++n) {
        candidate = stem + std::to_string(n);
    }
    m_strStoreFolder = candidate;
    if (!m_store->CreateFolder(candidate)) return StoreFailed(IDS_ERROR_CREATING_FOLDER);
    if (!m_store->OpenFolder()) return StoreFailed(IDS_ERROR_OPENING_FOLDER);
    return true;
}

bool CDbxEngine::ImportMessage(const std::string& text) {
    if (!m_store->CreateStream()) return StoreFailed(IDS_CANNOT_CREATE_STREAM);
    if (!m_store->Write(text)) return StoreFailed(IDS_CANNOT_WRITE_MESSAGE);
    if (!m_store->CommitStream()) return StoreFailed(IDS_CANNOT_COMMIT_STREAM);
    return true;
}

bool CDbxEngine::SaveMessages(DbxRun run, DbxData& data, const std::string& outputFolder, int previewRow) {
    m_nSaved = 0;
    m_nNotSaved = 0;
    m_nPartlySaved = 0;
    const bool ok = RunWriter(run, data, outputFolder, previewRow);
    if (run == DbxRun::Save) {
        const auto ticked = std::count_if(data.m_vecEntries.begin(), data.m_vecEntries.end(),
                                          [](const DbxMailEntry& e) { return e.bChecked; });
        m_nNotSaved = ok ? m_nWriteFailures : std::max(0, static_cast<int>(ticked) - m_nSaved);
    }
    return ok;
}

bool CDbxEngine::RunWriter(DbxRun run, DbxData& data, const std::string& outputFolder, int previewRow) {
    m_strDbxPath = data.m_strFilePath;
    m_strOutputFolder = outputFolder;
    m_nWriteFailures = 0;
    m_bPreviewRun = run == DbxRun::Preview;
    const bool toStore = run == DbxRun::Save && m_bToStore;
    // A save with no ticked message writes nothing: no folder, no store.
    if (run == DbxRun::Save &&
        std::none_of(data.m_vecEntries.begin(), data.m_vecEntries.end(), [](const DbxMailEntry& e) { return e.bChecked; }))
        return true;
    // A deleted chain stops at another message's first block; a save run
    // knows them from the scan's found-message list.
    for (const DbxFoundBlock& b : data.m_pFoundBlocks)
        if (b.nKind == 1) m_deletedStarts.insert(b.nOffset);
    if (run == DbxRun::Save && !toStore) {
        std::string stem = data.m_strFileName.size() >= 4 ? data.m_strFileName.substr(0, data.m_strFileName.size() - 4)
                                                          : std::string();
        for (char& c : stem) {
            if (c == '/') c = '_';
        }
        std::string root = outputFolder;
        if (!root.empty() && root.back() != '/') root += '/';
        const std::string base = root + stem + " " + LoadString(IDS_RECOVERED);
        std::string made;
        if (!MakeNumberedFolder(base, m_nFolderNo, false, made)) {
            m_sink.Error(LoadString(IDS_ERROR_CREATING_FOLDER) + " " + base);
            return false;
        }
        m_strOutputFolder = made;
    }
    int subFolderNo = 1;
    std::string folderPath = m_strOutputFolder;
    if (folderPath.empty() || folderPath.back() != '/') folderPath += '/';

    if (!m_file.Open(m_strDbxPath, m_settings.openFile)) {
        m_sink.Error(LoadString(IDS_ERROR_OPENING_FILE) + ": " + m_strDbxPath);
        return false;
    }
    if (toStore && !OpenStore(data, outputFolder)) {
        m_file.Close();
        return false;
    }

    int count = 0;
    int nextSwitch = m_settings.subFolderSize + 1;
    int switches = 0;
    int nameNo = 1;
    int collisionNo = 1;
    size_t entryCursor = 0;
    size_t node = 0;
    int entryIndex = 0;
    bool ok = true;
    while (node < data.m_pFoundBlocks.size() && !Stop()) {
        ++count;
        if (run == DbxRun::Save && !toStore && count == nextSwitch && switches < kDbxSubFolderCount) {
            std::string made;
            if (!MakeNumberedFolder(m_strOutputFolder + "/accidentaldeleted", subFolderNo, true, made)) {
                m_sink.Error(LoadString(IDS_ERROR_CREATING_FOLDER) + " " + m_strOutputFolder);
                ok = false;
                break;
            }
            folderPath = made + "/";
            ++switches;
            nextSwitch += m_settings.subFolderSize;
        }
        while (node < data.m_pFoundBlocks.size() && data.m_pFoundBlocks[node].nKind == 0) ++node;
        if (node >= data.m_pFoundBlocks.size()) break;

        uint32_t first = 0;
        if (run == DbxRun::Preview) {
            if (previewRow < 0 || static_cast<size_t>(previewRow) >= data.m_vecEntries.size()) break;
            first = data.m_vecEntries[static_cast<size_t>(previewRow)].nFirstBlock;
        } else if (run == DbxRun::Save) {
            while (entryCursor < data.m_vecEntries.size() && !data.m_vecEntries[entryCursor].bChecked) ++entryCursor;
            if (entryCursor >= data.m_vecEntries.size()) break;
            first = data.m_vecEntries[entryCursor].nFirstBlock;
            ++entryCursor;
        } else {
            first = data.m_pFoundBlocks[node].nOffset;
        }

        std::optional<std::string> cut;
        const std::string text = first == 0 ? std::string() : DbxRestoreLostName(ReadChainText(first, false, &cut));
        // The rest of a message whose first block was not found is saved in
        // part, and said to be.
        if (first != 0 && !cut && !DbxStartsAsMessage(text)) cut = dbx_engine::StartNotFound(first);
        const DbxHeaderValues values = DbxReadCarvedHeaders(text);
        const std::optional<std::string> safe = values.safeSubject.empty()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(values.safeSubject);

        if (run == DbxRun::Listing) {
            auto utf8 = [](const std::optional<std::string>& v) -> std::optional<std::string> {
                if (!v) return std::nullopt;
                return Cp1252ToUtf8(*v);
            };
            DbxMailEntry entry;
            entry.pszFrom = utf8(values.from);
            entry.pszTo = utf8(values.to);
            entry.pszSubject = safe;
            entry.pszDate = utf8(values.date);
            entry.nIndex = entryIndex++;
            entry.nFirstBlock = first;
            entry.bChecked = true;
            entry.bAttachment = values.attachment;
            entry.pszCut = cut;
            data.m_vecEntries.push_back(entry);
            m_sink.AddRow(data.m_vecEntries.back());
            m_sink.LogMail(safe ? &*safe : nullptr);
            m_sink.Status(safe ? &*safe : nullptr);
            m_sink.Progress();
        }
        if (run == DbxRun::Save) {
            m_sink.Status(safe ? &*safe : nullptr);
            m_sink.Progress();
        }
        if (run != DbxRun::Listing) {
            if (run == DbxRun::Preview) {
                m_sink.ClearPreview();
                ::mkdir(m_strOutputFolder.c_str(), 0700);
            }
            const int index = run == DbxRun::Preview ? previewRow : static_cast<int>(entryCursor) - 1;
            // A message cut short is saved with what could be read of it, and
            // said to be saved only in part.
            const auto savedInPart = [&] {
                if (run != DbxRun::Save || !cut) return;
                ++m_nPartlySaved;
                m_sink.PartlySaved(index, *cut);
            };
            if (toStore) {
                if (!ImportMessage(dbx_engine::WithoutTrailingZeros(text))) {
                    ok = false;
                    break;
                }
                ++m_nSaved;
                savedInPart();
                if (m_settings.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_settings.pauseMs));
                if (entryCursor >= data.m_vecEntries.size()) break;
                continue;
            }
            std::string written;
            if (WriteEml(folderPath, values.safeSubject, dbx_engine::WithoutTrailingZeros(text), index, nameNo,
                         collisionNo, written)) {
                if (run == DbxRun::Save) ++m_nSaved;
                savedInPart();
                if (run == DbxRun::Preview) {
                    m_strPreviewEml = written;
                    m_sink.ShowPreview(written);
                }
            }
        }
        if (m_settings.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_settings.pauseMs));
        if (run == DbxRun::Preview) break;
        if (run == DbxRun::Save) {
            if (entryCursor >= data.m_vecEntries.size()) break;
        } else {
            ++node;
        }
    }
    m_file.Close();
    if (m_store) {
        if (!m_store->Release()) {
            const std::string why = m_store->LastError();
            m_sink.Error(LoadString(IDS_ERROR_CREATING_FOLDER) + (why.empty() ? std::string() : " " + why));
            m_nSaved = 0;
            ok = false;
        }
        m_store.reset();
    }
    return ok;
}

}  // namespace morvane::dbx
