// Reading a recovered EML file for its preview with GMime: header texts,
// the body as a page with nothing that runs or fetches, and copies of the
// attachments written beside it. Every size taken from the message is
// bounded, every decoding loop ends, and every file is created relative to
// the preview folder under a base name that cannot leave it.
#include "dbx/EmlPreview.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/Text.h"

namespace morvane::dbx {
namespace {
namespace eml_preview {

constexpr uint64_t kMaxFileBytes = 256ull << 20;  // larger files are not previewed
constexpr size_t kMaxBodyBytes = 8u << 20;        // body text taken for the page
constexpr size_t kMaxFileNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 16;  // an extension kept when a long name is cut
constexpr int kMaxPartDepth = 64;          // nesting of multiparts walked
constexpr size_t kMaxParts = 2048;         // leaf parts looked at
constexpr int kMaxUniqueTries = 10000;     // "a(1).pdf" ... per saved part
constexpr size_t kReadChunk = 64u << 10;
constexpr int kMaxIdleReads = 4096;  // decoding reads in a row that give no byte
constexpr const char* kFallbackName = "attachment";
constexpr const char* kMessageName = "attachment.eml";

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owners of a descriptor and of a GObject reference.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

template <class T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) g_object_unref(p);
    }
};

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && LowerCase(s.substr(0, prefix.size())) == prefix;
}

// Valid UTF-8: NUL bytes dropped, broken sequences replaced.
std::string ValidUtf8(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (char c : s)
        if (c != '\0') bytes.push_back(c);
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
    gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string r(fixed ? fixed : "");
    g_free(fixed);
    return r;
}

// Each byte as the ISO-8859-1 character of that value: always succeeds.
std::string Latin1ToUtf8(std::string_view s) {
    std::string r;
    r.reserve(s.size() + s.size() / 4);
    for (unsigned char c : s) {
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

// Text bytes in the declared charset as UTF-8. Without a charset, valid
// UTF-8 is kept and anything else read as ISO-8859-1; a charset that cannot
// be converted falls back the same way.
std::string ToUtf8(std::string_view bytes, const char* charset) {
    const std::string cs = charset ? LowerCase(charset) : std::string();
    const bool utf8 = cs == "utf-8" || cs == "utf8";
    if (cs.empty() || utf8 || cs == "us-ascii" || cs == "ascii") {
        if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return ValidUtf8(bytes);
        return utf8 ? ValidUtf8(bytes) : Latin1ToUtf8(bytes);
    }
    const char* from = g_mime_charset_iconv_name(charset);
    gsize written = 0;
    GError* err = nullptr;
    gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from ? from : charset, nullptr,
                           &written, &err);
    if (err) g_error_free(err);
    if (!out) return Latin1ToUtf8(bytes);
    std::string r(out, written);
    g_free(out);
    return ValidUtf8(r);
}

// A header text for a label: valid UTF-8, line breaks and other control
// bytes as spaces, surrounding blanks trimmed.
std::string HeaderText(const char* s) {
    if (!s) return {};
    std::string r = ValidUtf8(s);
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    const size_t b = r.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return r.substr(b, r.find_last_not_of(' ') - b + 1);
}

// The subject as the listing decodes it (DecodeHeaderText), from the raw
// value the message holds.
std::string SubjectText(GMimeMessage* msg) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg));
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, "Subject") : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (raw == nullptr) return HeaderText(g_mime_message_get_subject(msg));
    return HeaderText(DecodeHeaderText(raw).c_str());
}

std::string AddressText(GMimeMessage* msg, GMimeAddressType type, const char* header) {
    InternetAddressList* list = g_mime_message_get_addresses(msg, type);
    if (list && internet_address_list_length(list) > 0) {
        char* s = internet_address_list_to_string(list, nullptr, FALSE);
        std::string r = HeaderText(s);
        g_free(s);
        if (!r.empty()) return r;
    }
    // Text that does not parse as addresses is shown as it is.
    return HeaderText(g_mime_object_get_header(GMIME_OBJECT(msg), header));
}

// Reads a part's content with its transfer encoding undone and hands it
// over in chunks until the end, `cap` bytes, or a false from `sink`.
// False when the content could not be read to its end.
bool ReadDecoded(GMimePart* part, uint64_t cap, const std::function<bool(const char*, size_t)>& sink) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (!wrapper) return true;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
    if (!raw) return true;
    if (g_mime_stream_reset(raw) == -1) return false;
    Ref<GMimeStream> filtered(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(wrapper);
    if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        enc == GMIME_CONTENT_ENCODING_UUENCODE) {
        Ref<GMimeFilter> decoder(g_mime_filter_basic_new(enc, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.p), decoder.p);
    }
    std::string buf(kReadChunk, '\0');
    uint64_t total = 0;
    int idle = 0;
    while (total < cap) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - total));
        const ssize_t n = g_mime_stream_read(filtered.p, buf.data(), want);
        if (n < 0) return false;
        if (n == 0) {
            if (g_mime_stream_eos(filtered.p)) return true;
            if (++idle > kMaxIdleReads) return false;
            continue;
        }
        idle = 0;
        total += static_cast<uint64_t>(n);
        if (!sink(buf.data(), static_cast<size_t>(n))) return false;
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// "a.pdf" -> "a" and ".pdf"; a leading dot starts no extension.
void SplitExtension(const std::string& name, std::string& stem, std::string& ext) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

// Byte count at most `max` that does not split a UTF-8 sequence of `s`.
size_t Utf8Cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The n-th name tried for `base`: "stem(n).ext", the stem cut so that the
// name stays within the name limit (and so is its own safe name).
std::string NumberedName(const std::string& base, int n) {
    if (n == 0) return base;
    const std::string suffix = "(" + std::to_string(n) + ")";
    std::string stem, ext;
    SplitExtension(base, stem, ext);
    if (ext.size() + suffix.size() >= kMaxFileNameBytes) {
        stem = base;
        ext.clear();
    }
    stem.resize(Utf8Cut(stem, kMaxFileNameBytes - suffix.size() - ext.size()));
    return stem + suffix + ext;
}

// Creates a new file for a part in the folder: `base`, then "stem(1).ext"
// and on while the name is taken. The descriptor, or -1.
int CreateUnique(int dirfd, const std::string& base, std::map<std::string, int>& nextSuffix, std::string& chosen) {
    int& next = nextSuffix[base];
    for (int tries = 0; tries < kMaxUniqueTries; ++tries, ++next) {
        const std::string name = NumberedName(base, next);
        const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);  // the mode asked for, whatever the umask
            chosen = name;
            ++next;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

GMimeContentType* ContentType(GMimeObject* obj) { return g_mime_object_get_content_type(obj); }

std::string MimeType(GMimeObject* obj) {
    GMimeContentType* ct = ContentType(obj);
    if (!ct) return "application/octet-stream";
    char* s = g_mime_content_type_get_mime_type(ct);
    std::string r = s ? LowerCase(HeaderText(s)) : std::string("application/octet-stream");
    g_free(s);
    return r;
}

// The decoded file name a part carries (disposition filename, else the
// content type's name), empty when it has none.
std::string PartFileName(GMimeObject* obj) {
    const char* name = nullptr;
    if (GMIME_IS_PART(obj)) {
        name = g_mime_part_get_filename(GMIME_PART(obj));
    } else {
        name = g_mime_object_get_content_disposition_parameter(obj, "filename");
        if (!name) name = g_mime_object_get_content_type_parameter(obj, "name");
    }
    return HeaderText(name);
}

bool IsAttachment(GMimeObject* obj) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
    return (d && g_mime_content_disposition_is_attachment(d)) || !PartFileName(obj).empty();
}

bool IsTextBody(GMimeObject* obj, const char* subtype) {
    GMimeContentType* ct = ContentType(obj);
    return GMIME_IS_PART(obj) && ct && g_mime_content_type_is_type(ct, "text", subtype) && !IsAttachment(obj);
}

// Leaf parts in message order; a message/rfc822 part is a leaf (it is
// saved whole, its own parts are not shown).
void CollectLeaves(GMimeObject* obj, int depth, std::vector<GMimeObject*>& out) {
    if (!obj || depth > kMaxPartDepth || out.size() >= kMaxParts) return;
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n && out.size() < kMaxParts; ++i)
            CollectLeaves(g_mime_multipart_get_part(mp, i), depth + 1, out);
        return;
    }
    out.push_back(obj);
}

// ---- the page ----

std::string EscapeHtml(std::string_view s) {
    std::string r;
    r.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        case '\r': break;
        default: r.push_back(c);
        }
    }
    return r;
}

// A file name as a relative reference: everything but a few plain
// characters percent-encoded, so no scheme, query or fragment is read in it.
std::string UrlOfName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::strchr("-._~()!$*+,;=@", c) != nullptr;
        if (plain && c != 0) {
            r.push_back(static_cast<char>(c));
        } else {
            r.push_back('%');
            r.push_back(kHex[c >> 4]);
            r.push_back(kHex[c & 15]);
        }
    }
    return r;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            r.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
            i += 2;
        } else {
            r.push_back(s[i]);
        }
    }
    return r;
}

// An attribute value as a browser reads it: character references decoded
// (numeric ones and the few named ones that can build a scheme), then
// blanks and control characters removed.
std::string ReferenceText(std::string_view v) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '&') {
            // A reference is short: its ';' is looked for in the next few bytes only.
            const size_t semi = v.substr(0, std::min(v.size(), i + 12)).find(';', i);
            const size_t end = semi == std::string_view::npos ? std::min(v.size(), i + 12) : semi;
            const std::string ent = LowerCase(v.substr(i + 1, end - i - 1));
            long code = -1;
            if (ent.size() > 1 && ent[0] == '#') {
                const bool hex = ent[1] == 'x';
                const std::string digits = ent.substr(hex ? 2 : 1);
                if (!digits.empty() && digits.size() <= 7 &&
                    digits.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") == std::string::npos)
                    code = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
            } else if (ent == "colon") {
                code = ':';
            } else if (ent == "tab") {
                code = '\t';
            } else if (ent == "newline") {
                code = '\n';
            } else if (ent == "amp") {
                code = '&';
            } else if (ent == "sol") {
                code = '/';
            }
            if (code >= 0 && code < 0x80) {
                r.push_back(static_cast<char>(code));
                i = semi == std::string_view::npos ? end - 1 : end;
                continue;
            }
        }
        r.push_back(v[i]);
    }
    std::string out;
    for (char c : r)
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

class HtmlCleaner {
public:
    explicit HtmlCleaner(const std::map<std::string, std::string>& cidFiles) : m_cidFiles(cidFiles) {}

    std::string Clean(std::string_view in) {
        m_in = in;
        m_at = 0;
        m_out.clear();
        while (m_at < m_in.size()) {
            const size_t lt = m_in.find('<', m_at);
            if (lt == std::string_view::npos) {
                m_out.append(m_in.substr(m_at));
                break;
            }
            m_out.append(m_in.substr(m_at, lt - m_at));
            m_at = lt;
            Markup();
        }
        return m_out;
    }

private:
    static bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    // Elements dropped with all they hold.
    static bool DropsContent(const std::string& n) {
        static const std::set<std::string> k = {"script",   "iframe", "object",  "applet", "frameset",
                                                "template", "title",  "noembed", "xml"};
        return k.count(n) != 0;
    }
    // Elements whose tags are dropped and whose text stays.
    static bool DropsTag(const std::string& n) {
        static const std::set<std::string> k = {"embed",    "form", "input", "button", "select",  "option",
                                                "textarea", "meta", "base",  "link",   "frame",   "param",
                                                "noscript", "html", "head",  "body",   "isindex", "keygen"};
        return k.count(n) != 0;
    }
    static bool IsReferenceAttribute(const std::string& n) {
        static const std::set<std::string> k = {
            "href",     "src",     "background", "lowsrc",     "dynsrc",      "poster", "data", "codebase",
            "usemap",   "action",  "formaction", "srcset",     "longdesc",    "cite",   "ping", "profile",
            "manifest", "archive", "classid",    "xlink:href", "imagesrcset", "srcdoc"};
        return k.count(n) != 0;
    }

    std::string ReadName() {
        const size_t b = m_at;
        while (m_at < m_in.size() && !IsBlank(m_in[m_at]) && m_in[m_at] != '/' && m_in[m_at] != '>') ++m_at;
        return LowerCase(m_in.substr(b, m_at - b));
    }

    void SkipPast(std::string_view end) {
        const size_t e = m_in.find(end, m_at);
        m_at = e == std::string_view::npos ? m_in.size() : e + end.size();
    }

    // Position of the end tag "</name" (then a blank, '/' or '>') from the
    // current place, or npos.
    size_t FindEndTag(const std::string& name) const {
        for (size_t p = m_in.find("</", m_at); p != std::string_view::npos; p = m_in.find("</", p + 2)) {
            const size_t after = p + 2 + name.size();
            if (after > m_in.size() || LowerCase(m_in.substr(p + 2, name.size())) != name) continue;
            if (after == m_in.size() || IsBlank(m_in[after]) || m_in[after] == '/' || m_in[after] == '>') return p;
        }
        return std::string::npos;
    }

    // Tag names other than letters, digits, ':' and '-' are not written.
    static bool IsPlainName(const std::string& n) {
        return !n.empty() && n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:-") == std::string::npos;
    }

    void Markup() {
        const std::string_view rest = m_in.substr(m_at);
        if (rest.substr(0, 4) == "<!--") {
            m_at += 4;
            SkipPast("-->");
        } else if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
            SkipPast(">");
        } else if (rest.size() > 2 && rest[1] == '/' && IsNameStart(rest[2])) {
            m_at += 2;
            const std::string name = ReadName();
            SkipPast(">");
            if (IsPlainName(name) && !DropsContent(name) && !DropsTag(name)) m_out += "</" + name + ">";
        } else if (rest.size() > 1 && IsNameStart(rest[1])) {
            StartTag();
        } else {
            m_out += "&lt;";
            ++m_at;
        }
    }

    void StartTag() {
        ++m_at;
        const std::string name = ReadName();
        std::string attrs;
        bool selfClosing = false;
        bool closed = false;
        while (m_at < m_in.size()) {
            const char c = m_in[m_at];
            if (c == '>') {
                ++m_at;
                closed = true;
                break;
            }
            if (IsBlank(c) || c == '/') {
                selfClosing = c == '/';
                ++m_at;
                continue;
            }
            selfClosing = false;
            // One attribute: name, then an optional value.
            const size_t b = m_at;
            ++m_at;  // the first character always belongs to the name
            while (m_at < m_in.size() && !IsBlank(m_in[m_at]) && m_in[m_at] != '/' && m_in[m_at] != '>' &&
                   m_in[m_at] != '=')
                ++m_at;
            const std::string attr = LowerCase(m_in.substr(b, m_at - b));
            size_t p = m_at;
            while (p < m_in.size() && IsBlank(m_in[p])) ++p;
            std::string_view value;
            bool hasValue = false;
            if (p < m_in.size() && m_in[p] == '=') {
                ++p;
                while (p < m_in.size() && IsBlank(m_in[p])) ++p;
                hasValue = true;
                if (p < m_in.size() && (m_in[p] == '"' || m_in[p] == '\'')) {
                    const size_t q = m_in.find(m_in[p], p + 1);
                    if (q == std::string_view::npos) {
                        m_at = m_in.size();  // a cut-off tag is dropped
                        break;
                    }
                    value = m_in.substr(p + 1, q - p - 1);
                    p = q + 1;
                } else {
                    const size_t vb = p;
                    while (p < m_in.size() && !IsBlank(m_in[p]) && m_in[p] != '>') ++p;
                    value = m_in.substr(vb, p - vb);
                }
                m_at = p;
            }
            attrs += Attribute(attr, value, hasValue);
        }
        if (!closed) return;
        if (DropsContent(name)) {
            if (selfClosing) return;
            const size_t end = FindEndTag(name);
            m_at = end == std::string::npos ? m_in.size() : end;
            if (end != std::string::npos) {
                m_at += 2;
                ReadName();
                SkipPast(">");
            }
            return;
        }
        if (DropsTag(name) || !IsPlainName(name)) return;
        m_out += "<" + name + attrs + (selfClosing ? "/>" : ">");
        if (name == "style") {
            // Style sheets are text up to their end tag.
            const size_t end = FindEndTag(name);
            const size_t stop = end == std::string::npos ? m_in.size() : end;
            m_out += CleanCss(m_in.substr(m_at, stop - m_at));
            m_at = stop;
        }
    }

    std::string Attribute(const std::string& name, std::string_view value, bool hasValue) {
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789:_-") != std::string::npos)
            return {};
        if (name.compare(0, 2, "on") == 0) return {};  // event handlers
        std::string v(value);
        if (IsReferenceAttribute(name)) {
            const std::string ref = ReferenceText(value);
            if (StartsWithNoCase(ref, "cid:")) {
                const auto it = m_cidFiles.find(PercentDecode(ref.substr(4)));
                if (it == m_cidFiles.end()) return {};
                return " " + name + "=\"" + it->second + "\"";
            }
            const bool keep = name == "href" && (StartsWithNoCase(ref, "mailto:") || (!ref.empty() && ref[0] == '#'));
            if (!keep) return {};
            // The link as it was read, not as it was written.
            std::string out = " " + name + "=\"";
            for (char c : ref)
                out += c == '&' ? std::string("&amp;") : c == '"' ? std::string("&quot;") : std::string(1, c);
            return out + "\"";
        } else if (name == "style") {
            v = CleanCss(v);
        }
        if (!hasValue) return " " + name;
        std::string out = " " + name + "=\"";
        for (char c : v) {
            if (c == '"') out += "&quot;";
            else out.push_back(c);
        }
        return out + "\"";
    }

    // Style text as plain text: no "<" (nor the old "<!--" / "-->"
    // wrappers), so nothing in it can be read as a tag.
    static std::string CssText(std::string_view css) {
        std::string out;
        for (size_t i = 0; i < css.size(); ++i) {
            if (css.substr(i, 4) == "<!--") {
                i += 3;
            } else if (css.substr(i, 3) == "-->") {
                i += 2;
            } else if (css[i] != '<') {
                out.push_back(css[i]);
            }
        }
        return out;
    }

    // Style text without url(...) references (a cid: one becomes the saved
    // file) and without @import rules.
    std::string CleanCss(std::string_view css) const {
        std::string out;
        const std::string lower = LowerCase(css);
        size_t at = 0;
        size_t u = lower.find("url(");
        size_t imp = lower.find("@import");
        while (at < css.size()) {
            // Each search runs again only once the place is past its last hit.
            if (u != std::string::npos && u < at) u = lower.find("url(", at);
            if (imp != std::string::npos && imp < at) imp = lower.find("@import", at);
            const size_t next = std::min(u, imp);
            if (next == std::string::npos) {
                out += CssText(css.substr(at));
                break;
            }
            out += CssText(css.substr(at, next - at));
            if (next == imp) {
                const size_t semi = lower.find(';', imp);
                at = semi == std::string::npos ? css.size() : semi + 1;
                continue;
            }
            const size_t close = lower.find(')', u);
            const size_t end = close == std::string::npos ? css.size() : close + 1;
            std::string ref = ReferenceText(css.substr(u + 4, end - u - 4 - (close == std::string::npos ? 0 : 1)));
            if (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref.erase(0, 1);
            if (!ref.empty() && (ref.back() == '"' || ref.back() == '\'')) ref.pop_back();
            const auto it = StartsWithNoCase(ref, "cid:") ? m_cidFiles.find(PercentDecode(ref.substr(4)))
                                                          : m_cidFiles.end();
            out += it == m_cidFiles.end() ? std::string("none") : "url(" + it->second + ")";
            at = end;
        }
        return out;
    }

    const std::map<std::string, std::string>& m_cidFiles;
    std::string_view m_in;
    size_t m_at = 0;
    std::string m_out;
};

constexpr const char* kPageHead = "<html><head><meta charset=\"utf-8\"></head><body>";
constexpr const char* kPageTail = "</body></html>";
// The charset of text without a declared one: UTF-8 when it reads as such,
// else the 8-bit code page of mail folder files.
const char* TextCharset(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? "utf-8" : "windows-1252";
}

// Up to cap bytes from the start of the file, when they are text (no NUL
// byte); empty otherwise.
std::string ReadText(int fd, size_t cap) {
    std::string text(cap, '\0');
    size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::pread(fd, text.data() + got, cap - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (text.find('\0') != std::string::npos) return {};
    return text;
}

}  // namespace eml_preview
}  // namespace

namespace {
namespace eml_preview {

// One piece of a header value: text as it stands (charset empty), or the
// bytes an encoded word decodes to, with the charset it names (lower case).
struct HeaderPiece {
    std::string bytes;
    std::string charset;
    bool encoded = false;
};

// The bytes of an encoded word's text: Q ('_' a space, "=XX" a byte, any
// other '=' kept) or B (padding added where missing, other characters than
// the alphabet's skipped); nullopt for B text that is no base64.
std::optional<std::string> DecodeWordText(char encoding, std::string_view text) {
    std::string out;
    if (encoding == 'q' || encoding == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                out.push_back(' ');
            } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                       HexValue(text[i + 2]) >= 0) {
                out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        if (c == '=') break;  // padding ends the data
        const size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // A lone sixth of a byte is no base64.
    if (held == 6) return std::nullopt;
    return out;
}

// The encoded word that starts at `at` ("=?charset?B|Q?text?="): its end
// (past "?="), charset, encoding and text; false when none starts there.
bool EncodedWordAt(std::string_view line, size_t at, size_t& end, std::string_view& charset, char& encoding,
                   std::string_view& text) {
    if (line.substr(at, 2) != "=?") return false;
    const size_t q1 = line.find('?', at + 2);
    if (q1 == std::string_view::npos || q1 + 3 > line.size() || line[q1 + 2] != '?') return false;
    encoding = line[q1 + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return false;
    const size_t close = line.find("?=", q1 + 3);
    if (close == std::string_view::npos) return false;
    charset = line.substr(at + 2, q1 - at - 2);
    text = line.substr(q1 + 3, close - q1 - 3);
    end = close + 2;
    return true;
}

bool IsBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Whether c keeps a decoded word apart from the text beside it: a blank or
// a comment's parenthesis or quoting backslash.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '\\'; }

// The pieces of a value: line by line (a folded value's line breaks end
// its lines), the blanks that begin a line dropped, each encoded word
// decoded on its own; the blanks between two encoded words are dropped, and
// adjacent pieces of one charset are joined (their bytes, so that a
// character split over two words is whole again; text pieces with a space).
std::vector<HeaderPiece> HeaderPieces(std::string_view value) {
    std::vector<HeaderPiece> words;
    size_t lineStart = 0;
    while (lineStart <= value.size()) {
        size_t lineEnd = value.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = value.size();
        std::string_view line = value.substr(lineStart, lineEnd - lineStart);
        size_t firstText = 0;
        while (firstText < line.size() && (line[firstText] == ' ' || line[firstText] == '\t')) ++firstText;
        line.remove_prefix(firstText);
        size_t textStart = 0;
        for (size_t at = 0; at < line.size();) {
            size_t end = 0;
            std::string_view charset, text;
            char encoding = 0;
            std::optional<std::string> bytes;
            if (EncodedWordAt(line, at, end, charset, encoding, text)) bytes = DecodeWordText(encoding, text);
            if (!bytes) {
                ++at;
                continue;
            }
            if (at > textStart) words.push_back({std::string(line.substr(textStart, at - textStart)), {}, false});
            words.push_back({std::move(*bytes), LowerCase(charset), true});
            at = textStart = end;
        }
        if (textStart < line.size()) words.push_back({std::string(line.substr(textStart)), {}, false});
        if (lineEnd >= value.size()) break;
        lineStart = lineEnd +
                    (value[lineEnd] == '\r' && lineEnd + 1 < value.size() && value[lineEnd + 1] == '\n' ? 2 : 1);
    }
    std::vector<HeaderPiece> kept;
    for (size_t n = 0; n < words.size(); ++n) {
        const bool between = n > 0 && n + 1 < words.size() && !words[n].encoded && words[n - 1].encoded &&
                             words[n + 1].encoded && IsBlank(words[n].bytes);
        if (!between) kept.push_back(std::move(words[n]));
    }
    std::vector<HeaderPiece> joined;
    for (HeaderPiece& piece : kept) {
        if (!joined.empty() && joined.back().encoded == piece.encoded && joined.back().charset == piece.charset) {
            joined.back().bytes += (piece.encoded ? "" : " ") + piece.bytes;
            continue;
        }
        joined.push_back(std::move(piece));
    }
    return joined;
}

}  // namespace eml_preview
}  // namespace

std::string DecodeHeaderText(std::string_view value) {
    value = value.substr(0, std::min(value.find('\0'), value.size()));
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || value.find("=?") == std::string_view::npos) return Cp1252ToUtf8(value);
    eml_preview::InitGMime();
    // A space stands between a decoded word and text beside it, unless the
    // text brings its own blank there.
    std::string out;
    bool lastEncoded = false, lastApart = false;
    const std::vector<eml_preview::HeaderPiece> pieces = eml_preview::HeaderPieces(value);
    for (size_t k = 0; k < pieces.size(); ++k) {
        const eml_preview::HeaderPiece& piece = pieces[k];
        const bool encoded = piece.encoded && piece.charset != "us-ascii";
        const std::string text = piece.encoded ? eml_preview::ToUtf8(piece.bytes, piece.charset.c_str())
                                               : Cp1252ToUtf8(piece.bytes);
        if (k > 0) {
            const bool startsApart = !text.empty() && eml_preview::IsSeparator(text.front());
            if (lastEncoded ? !encoded && !startsApart : encoded && !lastApart) out.push_back(' ');
        }
        out += text;
        lastEncoded = encoded;
        lastApart = !text.empty() && eml_preview::IsSeparator(text.back());
    }
    return out;
}

std::string SafeAttachmentName(std::string_view name) {
    std::string clean;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
    const size_t sep = clean.find_last_of("/\\");
    if (sep != std::string::npos) clean.erase(0, sep + 1);
    const size_t b = clean.find_first_not_of(' ');
    clean = b == std::string::npos ? std::string() : clean.substr(b, clean.find_last_not_of(' ') - b + 1);
    if (clean.empty() || clean == "." || clean == "..") return eml_preview::kFallbackName;
    if (clean.size() <= eml_preview::kMaxFileNameBytes) return clean;
    // Too long: the stem is cut, a short extension is kept.
    std::string stem, ext;
    eml_preview::SplitExtension(clean, stem, ext);
    if (ext.size() > eml_preview::kMaxExtensionBytes || eml_preview::Utf8Cut(ext, ext.size()) != ext.size()) {
        stem = clean;
        ext.clear();
    }
    stem.resize(eml_preview::Utf8Cut(stem, eml_preview::kMaxFileNameBytes - ext.size()));
    if (ext.empty()) stem.erase(stem.find_last_not_of(' ') + 1);  // the cut may end on a blank
    return stem + ext;
}

bool WipeFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A read-only file is made writable first, as its owner may.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(file.c_str(), st.st_mode | S_IWUSR) == 0)
            fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    eml_preview::OwnedFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::string zeros(eml_preview::kReadChunk, '\0');
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (!eml_preview::WriteAll(fd, zeros.data(), n)) return false;
        left -= n;
    }
    return ::fsync(fd) == 0;
}

void DeleteSavedAttachments(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    eml_preview::OwnedFd owner(dirfd);
    for (const std::string& n : names) ::unlinkat(dirfd, SafeAttachmentName(n).c_str(), 0);
}

EmlPreview ReadEmlPreview(const std::filesystem::path& emlFile, const std::filesystem::path& folder) {
    EmlPreview r;
    try {
        eml_preview::InitGMime();
        const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) {
            r.error = "cannot open the preview folder";
            return r;
        }
        eml_preview::OwnedFd dirOwner(dirfd);
        const int fd = ::open(emlFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            r.error = "cannot open the message file";
            return r;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > eml_preview::kMaxFileBytes) {
            ::close(fd);
            r.error = "the message file is not a regular file of a size that can be shown";
            return r;
        }
        eml_preview::Ref<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns fd from here
        eml_preview::Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
        eml_preview::Ref<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
        if (!msg.p) {
            // What was carved is still shown when it is text.
            const std::string text = eml_preview::ReadText(
                fd, static_cast<size_t>(std::min<uint64_t>(st.st_size, eml_preview::kMaxBodyBytes)));
            if (text.empty()) {
                r.error = "the file holds no message";
                return r;
            }
            r.html = std::string(eml_preview::kPageHead) + "<pre style=\"white-space: pre-wrap\">" +
                     eml_preview::EscapeHtml(eml_preview::ToUtf8(text, eml_preview::TextCharset(text))) + "</pre>" +
                     eml_preview::kPageTail;
            r.asText = true;
            r.ok = true;
            return r;
        }

        r.from = eml_preview::AddressText(msg.p, GMIME_ADDRESS_TYPE_FROM, "From");
        r.to = eml_preview::AddressText(msg.p, GMIME_ADDRESS_TYPE_TO, "To");
        r.cc = eml_preview::AddressText(msg.p, GMIME_ADDRESS_TYPE_CC, "Cc");
        r.subject = eml_preview::SubjectText(msg.p);
        r.date = eml_preview::HeaderText(g_mime_object_get_header(GMIME_OBJECT(msg.p), "Date"));

        std::vector<GMimeObject*> leaves;
        eml_preview::CollectLeaves(g_mime_message_get_mime_part(msg.p), 0, leaves);

        // The body: the first text/html part that is not an attachment,
        // else the first such text/plain part.
        GMimeObject* body = nullptr;
        bool bodyIsHtml = false;
        for (GMimeObject* o : leaves)
            if (eml_preview::IsTextBody(o, "html")) {
                body = o;
                bodyIsHtml = true;
                break;
            }
        if (!body)
            for (GMimeObject* o : leaves)
                if (eml_preview::IsTextBody(o, "plain")) {
                    body = o;
                    break;
                }

        // Every other part but the text alternatives is saved.
        std::map<std::string, std::string> cidFiles;
        std::map<std::string, int> nextSuffix;
        for (GMimeObject* o : leaves) {
            if (o == body || eml_preview::IsTextBody(o, "html") || eml_preview::IsTextBody(o, "plain")) continue;
            const bool isMessage = GMIME_IS_MESSAGE_PART(o);
            if (!isMessage && !GMIME_IS_PART(o)) continue;
            const std::string fileName = eml_preview::PartFileName(o);
            const std::string base = fileName.empty() ? SafeAttachmentName(isMessage ? eml_preview::kMessageName : "")
                                                      : SafeAttachmentName(fileName);
            std::string saved;
            const int out = eml_preview::CreateUnique(dirfd, base, nextSuffix, saved);
            if (out < 0) {
                r.error = "cannot create a file for " + base;
                continue;
            }
            eml_preview::OwnedFd outOwner(out);
            uint64_t size = 0;
            bool written = true;
            if (isMessage) {
                GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
                eml_preview::Ref<GMimeStream> fs(g_mime_stream_fs_new(out));
                g_mime_stream_fs_set_owner(GMIME_STREAM_FS(fs.p), FALSE);
                const ssize_t n = inner ? g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, fs.p) : 0;
                written = n >= 0;  // the stream writes straight to the descriptor
            } else {
                // A part that cannot be read to its end keeps what was decoded.
                eml_preview::ReadDecoded(GMIME_PART(o), eml_preview::kMaxFileBytes, [&](const char* p, size_t n) {
                    if (!eml_preview::WriteAll(out, p, n)) return written = false;
                    return true;
                });
            }
            struct stat outStat {};
            if (written && ::fstat(out, &outStat) == 0) size = static_cast<uint64_t>(outStat.st_size);
            if (!written) {
                ::unlinkat(dirfd, saved.c_str(), 0);
                r.error = "cannot write " + saved;
                continue;
            }
            EmlAttachment a;
            a.name = base;
            a.path = folder / saved;
            a.size = size;
            a.contentType = isMessage ? std::string("message/rfc822") : eml_preview::MimeType(o);
            r.attachments.push_back(std::move(a));
            if (const char* cid = g_mime_object_get_content_id(o); cid && *cid)
                cidFiles.emplace(cid, eml_preview::UrlOfName(saved));
        }

        std::string text;
        if (body) {
            eml_preview::ReadDecoded(GMIME_PART(body), eml_preview::kMaxBodyBytes, [&](const char* p, size_t n) {
                text.append(p, n);
                return true;
            });
            text = eml_preview::ToUtf8(text, g_mime_object_get_content_type_parameter(body, "charset"));
        }
        if (bodyIsHtml) {
            eml_preview::HtmlCleaner cleaner(cidFiles);
            r.html = eml_preview::kPageHead + cleaner.Clean(text) + eml_preview::kPageTail;
        } else {
            r.html = std::string(eml_preview::kPageHead) + "<pre style=\"white-space: pre-wrap\">" +
                     eml_preview::EscapeHtml(text) + "</pre>" + eml_preview::kPageTail;
        }
        r.ok = true;
    } catch (...) {
        r.ok = false;
        r.error = "the message could not be read";
    }
    return r;
}

}  // namespace morvane::dbx
