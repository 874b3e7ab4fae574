/*
 * Holds three sets of settings (product, profile, user), each loaded from its own INI file into a
 * map of sections, keys and text values. Getters go through Lookup and fall back to a default;
 * setters go through Write, which merges one value into the current file content and replaces the
 * whole file. Reading and writing share one quoting scheme: what EncodeQuoted produces, IniHandler
 * joins and DecodeQuoted turns back, so the two sides must change together. Numbers are stored as
 * text and parsed at each read. One mutex guards the maps and the last error.
 */
#include "platform/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"

namespace morvane {

namespace {

// libinih reads lines of at most 200 bytes, cuts values at " ;" and strips
// blanks at both ends. Values that would suffer from that are written
// quoted with escapes and, when long, split over continuation lines (which
// inih hands over as repeated values of the same key).
constexpr size_t kChunk = 120;

// Tells whether a value would change if written bare. An empty value is written as "key=" and
// needs no quotes. A backslash alone does not call for quoting, because the reader decodes escapes
// only in values that begin with a quote: C:\Temp is stored and read back as it stands.
bool NeedsQuoting(const std::string& v) {
    if (v.empty()) return false;
    if (v.size() > kChunk) return true;
    if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return true;
    // A bare value starting with a quote would be taken by IniHandler for an encoded one.
    if (v.front() == '"') return true;
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == ';' || c == '#') return true;
    }
    return false;
}

// Encoded tokens of a value: each token stays on one line.
std::vector<std::string> EncodeTokens(const std::string& v) {
    std::vector<std::string> tokens;
    tokens.reserve(v.size());
    // Works byte by byte, so UTF-8 sequences pass through as separate tokens and are joined again
    // on reading.
    for (unsigned char c : v) {
        char buf[8];
        switch (c) {
        case '\\': tokens.emplace_back("\\\\"); break;
        case '"': tokens.emplace_back("\\\""); break;
        case '\n': tokens.emplace_back("\\n"); break;
        case '\r': tokens.emplace_back("\\r"); break;
        case '\t': tokens.emplace_back("\\t"); break;
        // The backslash put before ';' and '#' keeps the reader from seeing a blank followed by a
        // comment sign, or a continuation line that starts with one.
        case ';': tokens.emplace_back("\\;"); break;
        case '#': tokens.emplace_back("\\#"); break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // Control bytes become four characters, for example byte 1 becomes \x01. This also
                // carries NUL, which would otherwise end the C string that inih hands over.
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                tokens.emplace_back(buf);
            } else {
                tokens.emplace_back(1, static_cast<char>(c));
            }
        }
    }
    return tokens;
}

// Lines of a quoted value: the first follows "key=", the rest are indented.
std::vector<std::string> EncodeQuoted(const std::string& v) {
    std::vector<std::string> tokens = EncodeTokens(v);
    std::vector<std::string> lines;
    std::string line = "\"";
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string tok = tokens[i];
        // Predicts whether this token closes the line, since a blank in that place must be escaped
        // before it is added. With 119 bytes in the line, a blank reaches 120, so it is written as
        // \x20 and the line ends at 123 bytes.
        bool lineEnd = (line.size() + tok.size() >= kChunk) || i + 1 == tokens.size();
        // Blanks at a line's edge would be stripped by the reader.
        if (tok == " " && (line.empty() || lineEnd)) tok = "\\x20";
        line += tok;
        // Lines break only between tokens, so no escape is split. A line holds at most 119 bytes
        // before its last token of up to 4, plus the closing quote: 124. With a 45 byte key and
        // "=" that is 170, below the reader's limit of 200.
        if (line.size() >= kChunk && i + 1 < tokens.size()) {
            lines.push_back(line);
            line.clear();
        }
    }
    line += "\"";
    lines.push_back(line);
    return lines;
}

// Returns -1 for a character that is not a hex digit; DecodeQuoted tests for that before using the
// value.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when s (starting with '"') has its closing quote; decoded gets the text.
bool DecodeQuoted(const std::string& s, std::string& decoded) {
    decoded.clear();
    // Starts at 1 to skip the opening quote. Text after the closing quote is ignored, and a lone
    // backslash at the very end is kept as it is.
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return true;
        if (c != '\\' || i + 1 >= s.size()) {
            decoded.push_back(c);
            continue;
        }
        char e = s[++i];
        switch (e) {
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'x':
            if (i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
                // The two digits form one byte: \x41 gives 4 * 16 + 1 = 65, the letter A. Without
                // two valid digits only the backslash is dropped and the x stays.
                decoded.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
                i += 2;
            } else {
                decoded.push_back('x');
            }
            break;
        default: decoded.push_back(e); break;
        }
    }
    return false;
}

// State carried between handler calls. While pending is set, pendingRaw gathers the still encoded
// pieces of one quoted value whose closing quote has not been seen.
struct ParseState {
    Settings::IniData data;
    std::string pendingSection, pendingKey, pendingRaw;
    bool pending = false;
};

int IniHandler(void* user, const char* section, const char* name, const char* value) {
    auto* st = static_cast<ParseState*>(user);
    std::string sec = section ? section : "";
    std::string key = name ? name : "";
    std::string val = value ? value : "";
    std::string decoded;
    // The same section and key again while a quote is open means a continuation line. Once the
    // quote is closed, a repeated key starts afresh and its last value wins.
    if (st->pending && sec == st->pendingSection && key == st->pendingKey) {
        st->pendingRaw += val;
    } else {
        st->pending = false;
        if (val.empty() || val.front() != '"') {
            st->data[sec][key] = val;
            return 1;
        }
        st->pendingSection = sec;
        st->pendingKey = key;
        st->pendingRaw = val;
        st->pending = true;
    }
    // Decodes the gathered raw text from its start each time, so the stored value is replaced by a
    // longer one with every piece.
    bool closed = DecodeQuoted(st->pendingRaw, decoded);
    st->data[sec][key] = decoded;  // an unclosed quote keeps what it has
    if (closed) st->pending = false;
    // inih takes a nonzero result as success; 0 would mark the line as an error.
    return 1;
}

}  // namespace

// Accepts one whole number with blanks around it; empty text, trailing characters or a value out
// of range give def. Base 0 lets strtoll read prefixes: "0x10" is 16 and "010" is 8.
int ParseIniInt(const std::string& text, int def) {
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s) return def;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    if (end == s || errno == ERANGE) return def;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return def;
    // The range spans signed and unsigned 32-bit numbers, so a DWORD written as 0xFFFFFFFF is
    // accepted and comes back as -1.
    if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return def;
    return static_cast<int>(static_cast<int64_t>(v));
}

// Returns nullopt when the file cannot be opened or read. After a syntax error it returns the
// parsed values and also sets error, so a result does not mean that error is empty.
std::optional<Settings::IniData> Settings::ReadIniFile(const std::filesystem::path& file, std::string* error) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        if (error) *error = file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    ParseState st;
    int rc = ini_parse_file(f, IniHandler, &st);
    std::fclose(f);
    // A positive result is the number of the first bad line, a negative one a failure to read.
    if (rc != 0) {
        if (error) {
            *error = file.string() +
                     (rc > 0 ? ": syntax error on line " + std::to_string(rc) : std::string(": cannot be read"));
        }
        if (rc < 0) return std::nullopt;
        // A bad line: keep what parsed (inih goes on after it).
    }
    return std::move(st.data);
}

bool Settings::WriteIniFile(const std::filesystem::path& file, const IniData& data, std::string* error) {
    std::string text;
    for (const auto& [section, keys] : data) {
        // Names are written without escapes, so those that would break the syntax or exceed 45
        // bytes are refused. One bad name fails the whole write, before the disk is touched.
        if (section.size() > 45 || section.find_first_of("[]\n\r") != std::string::npos) {
            if (error) *error = "invalid section name: " + section;
            return false;
        }
        if (!section.empty() || !keys.empty()) text += "[" + section + "]\n";
        for (const auto& [key, value] : keys) {
            if (key.empty() || key.size() > 45 || key.find_first_of("=:;#[]\n\r\"") != std::string::npos ||
                key.front() == ' ' || key.back() == ' ') {
                if (error) *error = "invalid key name: " + key;
                return false;
            }
            if (!NeedsQuoting(value)) {
                text += key + "=" + value + "\n";
                continue;
            }
            std::vector<std::string> lines = EncodeQuoted(value);
            text += key + "=" + lines[0] + "\n";
            for (size_t i = 1; i < lines.size(); ++i) text += "  " + lines[i] + "\n";
        }
        text += "\n";
    }

    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The temporary file sits in the target's own folder because rename replaces a file atomically
    // only within one file system. mkstemp fills in the X characters in place, so tmpl then holds
    // the real name.
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error) *error = file.string() + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from done.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Saved now because the calls below may change errno before the message is built.
    int savedErrno = errno;
    // The data is forced to disk before the rename, so that a crash does not leave the final name
    // on a file with missing content.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        savedErrno = errno;
    }
    ::fchmod(fd, 0600);
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    // On failure the temporary file is removed and the earlier settings file remains in place.
    if (!ok) {
        ::unlink(tmpl.c_str());
        if (error) *error = file.string() + ": " + std::strerror(savedErrno);
    }
    return ok;
}

Settings::Settings() : Settings(DefaultConfigRoot()) {}

Settings::Settings(std::filesystem::path configRoot) : m_root(std::move(configRoot)) { Reload(); }

std::filesystem::path Settings::DefaultConfigRoot() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one; otherwise the folder would depend
    // on the working directory.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "vornhal";
    return UserHomeFolder() / ".config" / "vornhal";
}

std::filesystem::path Settings::ProductFile() const { return m_root / "product.ini"; }
std::filesystem::path Settings::ProfileFile() const { return m_root / "profile.ini"; }
std::filesystem::path Settings::UserFile() const { return m_root / "user.ini"; }

// Must pair each store with the same set as DataOf does, or one store's values would land in
// another's file.
std::filesystem::path Settings::FileOf(Store s) const {
    switch (s) {
    case Store::Product: return ProductFile();
    case Store::Profile: return ProfileFile();
    case Store::User: break;
    }
    return UserFile();
}

Settings::IniData& Settings::DataOf(Store s) {
    return s == Store::Product ? m_product : s == Store::Profile ? m_profile : m_user;
}

const Settings::IniData& Settings::DataOf(Store s) const {
    return s == Store::Product ? m_product : s == Store::Profile ? m_profile : m_user;
}

// Caller holds m_mutex. The set is cleared first, so values from a file that has since vanished do
// not linger; a missing file is no error.
void Settings::LoadOne(Store s) {
    std::filesystem::path file = FileOf(s);
    std::error_code ec;
    DataOf(s).clear();
    if (!std::filesystem::exists(file, ec)) return;  // defaults
    std::string err;
    auto data = ReadIniFile(file, &err);
    if (data) DataOf(s) = std::move(*data);
    if (!err.empty()) m_lastError = err;
}

// False means that at least one file had a problem, yet whatever could be parsed is in use. With
// several problems, m_lastError keeps the last one.
bool Settings::Reload() {
    std::lock_guard lock(m_mutex);
    m_lastError.clear();
    LoadOne(Store::Product);
    LoadOne(Store::Profile);
    LoadOne(Store::User);
    return m_lastError.empty();
}

std::string Settings::LastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

// Returns a copy, usable after the lock is gone. A key stored with an empty value is found and
// gives "", so callers fall back to their default only for a missing key.
std::optional<std::string> Settings::Lookup(Store s, const std::string& section, const std::string& key) const {
    std::lock_guard lock(m_mutex);
    const IniData& d = DataOf(s);
    auto sec = d.find(section);
    if (sec == d.end()) return std::nullopt;
    auto it = sec->second.find(key);
    if (it == sec->second.end()) return std::nullopt;
    return it->second;
}

// Rewrites the whole file from the merged values, so comments typed into it by hand are not kept.
bool Settings::Write(Store s, const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard lock(m_mutex);
    // Start from the file as it is now, so values written by another
    // instance since we read it are kept.
    IniData merged;
    std::error_code ec;
    if (std::filesystem::exists(FileOf(s), ec)) {
        // An unreadable file falls back to the values in memory; a file that does not exist starts
        // from an empty set.
        if (auto onDisk = ReadIniFile(FileOf(s))) merged = std::move(*onDisk);
        else merged = DataOf(s);
    }
    merged[section][key] = value;
    std::string err;
    if (!WriteIniFile(FileOf(s), merged, &err)) {
        m_lastError = err;
        return false;
    }
    // Memory changes only after the file was written, so a failed write leaves the getters on the
    // old values. It also takes in what other instances had stored.
    DataOf(s) = std::move(merged);
    return true;
}

std::string Settings::GetProductString(const std::string& key, const std::string& def) const {
    return Lookup(Store::Product, kProductSection, key).value_or(def);
}

int Settings::GetProductInt(const std::string& key, int def) const {
    auto v = Lookup(Store::Product, kProductSection, key);
    return v ? ParseIniInt(*v, def) : def;
}

// Tells a missing key from one stored empty, which GetProductString with an empty default cannot.
bool Settings::HasProductValue(const std::string& key) const {
    return Lookup(Store::Product, kProductSection, key).has_value();
}

bool Settings::WriteProductString(const std::string& key, const std::string& value) {
    return Write(Store::Product, kProductSection, key, value);
}

bool Settings::WriteProductInt(const std::string& key, int value) {
    // Decimal text without leading zeros reads back unchanged through ParseIniInt, negative
    // numbers included.
    return Write(Store::Product, kProductSection, key, std::to_string(value));
}

int Settings::DefaultProfileInt(const std::string& section, const std::string& key) {
    if (section == "Raw" && key == "SetRaw") return 1;
    return 0;  // LOG/SaveLog, LOG/ShowDlg, Update/CheckUpdate and the rest
}

int Settings::GetProfileInt(const std::string& section, const std::string& key, int def) const {
    auto v = Lookup(Store::Profile, section, key);
    return v ? ParseIniInt(*v, def) : def;
}

// Takes its default from DefaultProfileInt, which also applies when the stored text is not a
// number: a garbled Raw/SetRaw reads as 1.
int Settings::GetProfileInt(const std::string& section, const std::string& key) const {
    return GetProfileInt(section, key, DefaultProfileInt(section, key));
}

std::string Settings::GetProfileString(const std::string& section, const std::string& key,
                                       const std::string& def) const {
    return Lookup(Store::Profile, section, key).value_or(def);
}

bool Settings::WriteProfileInt(const std::string& section, const std::string& key, int value) {
    return Write(Store::Profile, section, key, std::to_string(value));
}

bool Settings::WriteProfileString(const std::string& section, const std::string& key, const std::string& value) {
    return Write(Store::Profile, section, key, value);
}

int Settings::GetUserInt(const std::string& section, const std::string& key, int def) const {
    auto v = Lookup(Store::User, section, key);
    return v ? ParseIniInt(*v, def) : def;
}

bool Settings::WriteUserInt(const std::string& section, const std::string& key, int value) {
    return Write(Store::User, section, key, std::to_string(value));
}

}  // namespace morvane
