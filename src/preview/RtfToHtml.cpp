/*
 * Turns RTF text into an HTML page in stages. The text is first split into a tree of groups, from
 * which the code page, colours and fonts are taken; head and body depend on these, so the tables
 * are read before either. The body stage walks the root group's own text and collects tags and
 * text in a capped element list, which is written out last. Characters wait in pending buffers for
 * plain text, code page bytes and finished references, and are flushed in document order whenever
 * the kind of input changes.
 */
#include "preview/RtfToHtml.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {

// Characters that form a whole control word by themselves after a backslash. ReadControlWord,
// TakesDelimiterBlank and ParseDocument all test against this set, so a change here affects how
// each of them cuts the text.
constexpr std::string_view kSymbols = "\\{}~-_*:|";

// Digits and ";" are not delimiters, so "f0" comes out as one word and "{\colortbl;" yields the
// name "colortbl;".
bool IsWordDelimiter(char c) { return c == ' ' || c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call only after IsHexDigit has accepted c; any other character gives a meaningless number.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// True for an empty string as well, so callers that need at least one digit check the length
// themselves.
bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The result points into s and copies nothing, so the underlying text must outlive it.
std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Calls fn for every control word of text.
template <typename Fn>
void ForEachControlWord(std::string_view text, Fn fn) {
    for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const std::string_view word = CRTF_HTMLConverter::ReadControlWord(text, i);
        fn(word);
        // Steps over the backslash and the word. This moves on even for an empty word, and for an
        // escaped backslash it passes both characters, so the second one does not start a word.
        i += 1 + word.size();
    }
}

// The group name: from the group text's third character up to a delimiter.
std::string GroupName(std::string_view text, size_t begin) {
    std::string name;
    // begin is the position of "{", and two characters are skipped for "{\". "{\fonttbl" gives
    // "fonttbl" and "{\*\panose" gives "*". A group at the very end of the text gives an empty
    // name.
    for (size_t i = begin + 2;
         i < text.size() && !IsWordDelimiter(text[i]) && name.size() < CRTF_HTMLConverter::kMaxNameChars; ++i)
        name.push_back(text[i]);
    return name;
}

// A font face fit for a style attribute: letters, digits, blanks, "-", "_"
// and "." only (a face cannot end the attribute or add declarations).
std::string SafeFace(std::string_view face) {
    std::string out;
    for (char c : Trim(face)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '_' || c == '.';
        if (ok && out.size() < CRTF_HTMLConverter::kMaxNameChars) out.push_back(c);
    }
    // Trimmed again because dropping characters can expose blanks: "(Arial )" is filtered to
    // "Arial " and only now becomes "Arial".
    return std::string(Trim(out));
}

// A character as HTML text: ASCII escaped where markup needs it, the rest as
// a numeric reference; C0 controls other than tab, LF and CR are dropped.
void AppendHtmlChar(std::string& out, char32_t cp) {
    switch (cp) {
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    case '&': out += "&amp;"; return;
    case '"': out += "&quot;"; return;
    default: break;
    }
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return;
    if (cp < 0x7F) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    // The longest output for a 32-bit value is 12 characters and the terminator, so the buffer
    // cannot be overrun.
    char buf[16];
    std::snprintf(buf, sizeof buf, "&#x%02x;", static_cast<unsigned>(cp));
    out += buf;
}

// The code page of a font's \fcharset; 0 for the document's own (ANSI,
// default, symbol and unknown charsets).
int CharsetCodePage(long long charset) {
    switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    // With 0 the font gets no entry in m_mapFontCodePages, and selecting it later returns to the
    // document's code page.
    default: return 0;
    }
}

// A decoded character in the numeric reference form of byte escapes.
void AppendReference(std::string& out, char32_t cp) {
    // Unlike AppendHtmlChar, this writes ASCII as references too: \'3c becomes "&#x3c;" and cannot
    // open a tag.
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return;
    char buf[16];
    std::snprintf(buf, sizeof buf, "&#x%02x;", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

// Bytes of the document's code page to Unicode: Windows-1252 from the
// platform table, other code pages through iconv (1252 when iconv lacks
// the code page).
class CodePageDecoder {
public:
    explicit CodePageDecoder(long long codePage) {
        // Leaves m_cd at kNone, which is what sends Decode to the built-in table.
        if (codePage == 1252) return;
        std::string name = "CP" + std::to_string(codePage);
        if (codePage == 65001) name = "UTF-8";
        if (codePage == 10000) name = "MACINTOSH";
        if (codePage == 20127) name = "ASCII";
        // iconv_open reports failure with the same value as kNone, so an unsupported code page
        // falls back to the table without a separate check. Naming the byte order keeps a byte
        // order mark out of the output and matches the Le32 reads in Decode.
        m_cd = iconv_open("UTF-32LE", name.c_str());
        m_multiByte = codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950 || codePage == 1361;
    }
    ~CodePageDecoder() {
        if (m_cd != kNone) iconv_close(m_cd);
    }
    // A copy would close the same iconv descriptor a second time.
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    // Invalid bytes and an incomplete last character become U+FFFD.
    std::u32string Decode(std::string_view bytes, bool* incomplete = nullptr) const {
        std::u32string out;
        if (incomplete) *incomplete = false;
        if (m_cd == kNone) {
            for (char c : bytes) out.push_back(Cp1252ToUnicode(static_cast<uint8_t>(c)));
            return out;
        }
        // The descriptor is reused for many calls. This puts it back into its initial state, so
        // nothing left from an earlier string affects this one.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        // iconv's signature wants a non-const pointer, but it only moves the pointer and does not
        // write to the input.
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        uint8_t buf[1024];
        const auto take = [&](size_t n) {
            for (size_t k = 0; k + 4 <= n; k += 4) out.push_back(bytes::Le32(buf, k));
        };
        while (inLeft > 0) {
            char* o = reinterpret_cast<char*>(buf);
            size_t oLeft = sizeof buf;
            // Advances in and inLeft past what was converted. The 1024-byte buffer holds 256
            // characters; longer input ends a call with E2BIG and goes on in the next round with
            // an emptied buffer.
            const size_t r = iconv(m_cd, &in, &inLeft, &o, &oLeft);
            take(sizeof buf - oLeft);
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            out.push_back(kReplacementChar);
            // EINVAL means the input stops inside a character. The rest yields the single
            // replacement character just added, and NeedsMore learns of it through incomplete.
            if (errno == EINVAL) {
                if (incomplete) *incomplete = true;
                break;
            }
            ++in;  // EILSEQ: pass over one byte
            --inLeft;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        char* o = reinterpret_cast<char*>(buf);
        size_t oLeft = sizeof buf;
        // Lets a stateful encoding write whatever it still holds back at the end of the input.
        iconv(m_cd, nullptr, nullptr, &o, &oLeft);
        take(sizeof buf - oLeft);
        return out;
    }

    // Whether bytes end inside a double-byte character (whose second byte
    // may follow as a plain character).
    bool NeedsMore(std::string_view bytes) const {
        // Single-byte code pages and the table fallback can never end inside a character, so they
        // skip the trial decoding.
        if (!m_multiByte || m_cd == kNone) return false;
        bool incomplete = false;
        Decode(bytes, &incomplete);
        return incomplete;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    iconv_t m_cd = kNone;
    bool m_multiByte = false;
};

// Keeps one value per name: \qc followed by \qr on the same paragraph leaves only "right". The
// value is written to the page as given, so the caller supplies its quotes.
void CRTF_HTMLConverter::CHTMLElement::SetAttribute(const std::string& name, const std::string& value) {
    for (auto& a : m_attributes)
        if (a.first == name) {
            a.second = value;
            return;
        }
    m_attributes.emplace_back(name, value);
}

// ---------------------------------------------------------------- text helpers

std::string_view CRTF_HTMLConverter::ReadControlWord(std::string_view text, size_t pos) {
    // pos is the index of the backslash, and the word is returned without it, so callers advance
    // by 1 + word.size(). A backslash before a blank or line end gives an empty word.
    const size_t s = pos + 1;
    if (s >= text.size()) return {};
    // Takes the quote and at most two more characters, because text may follow with no delimiter:
    // "\'e4bc" gives "'e4" and leaves "bc".
    if (text[s] == '\'') return text.substr(s, std::min<size_t>(3, text.size() - s));
    if (kSymbols.find(text[s]) != std::string_view::npos) return text.substr(s, 1);
    size_t e = s;
    while (e < text.size() && !IsWordDelimiter(text[e])) ++e;
    return text.substr(s, e - s);
}

// Tells whether a blank right after the word merely ends it and is swallowed. In "\b text" it is;
// after "\~" or "\'e4", which need no delimiter, it is text.
bool CRTF_HTMLConverter::TakesDelimiterBlank(std::string_view word) {
    if (!word.empty() && word[0] == '\'') return false;
    if (word.size() == 1 && kSymbols.find(word[0]) != std::string_view::npos) return false;
    // "\u8364?": the stand-in ended the word, a blank after it is text.
    if (word.size() > 1 && word[0] == 'u') {
        size_t k = word[1] == '-' ? 2 : 1;
        if (k < word.size() && word[k] >= '0' && word[k] <= '9') {
            while (k < word.size() && word[k] >= '0' && word[k] <= '9') ++k;
            return k == word.size();
        }
    }
    return true;
}

// Reads optional blanks, one sign and digits, and stops at the first other character: "255x" gives
// 255, and text without digits gives 0.
long long CRTF_HTMLConverter::StringToInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Values are held at this limit instead of overflowing. Below kLimit / 10 another digit still
    // fits under it, and once reached the limit stays, so the negation at the end cannot overflow
    // either.
    constexpr long long kLimit = 1'000'000'000'000'000'000LL;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v >= kLimit / 10 ? kLimit : v * 10 + (text[i] - '0');
    return negative ? -v : v;
}

// Always returns at least one piece, and a closing ";" leaves an empty last one: "a;b;" gives "a",
// "b" and "". The pieces point into text.
std::vector<std::string_view> CRTF_HTMLConverter::SplitAtSemicolon(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = text.find(';'); i != std::string_view::npos; i = text.find(';', start)) {
        pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Removes each control word with its delimiter blank, so "\f0\fswiss Arial;" becomes "Arial;".
// Escaped characters are control words here and are dropped too.
std::string CRTF_HTMLConverter::PlainText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
            continue;
        }
        const std::string_view word = ReadControlWord(text, i);
        i += 1 + word.size();
        if (TakesDelimiterBlank(word) && i < text.size() && text[i] == ' ') ++i;
    }
    return out;
}

// ---------------------------------------------------------------- conversion

void CRTF_HTMLConverter::ConvertRtf(std::string_view rtf) {
    m_strRtf.assign(rtf);
    Convert();
}

void CRTF_HTMLConverter::Convert() {
    m_strHtml.clear();
    while (!m_strRtf.empty() && m_strRtf.back() == '\n') m_strRtf.pop_back();
    while (!m_strRtf.empty() && m_strRtf.back() == '\r') m_strRtf.pop_back();
    // Comes before the signature check, so input that is not RTF ends with empty HTML and default
    // state, not with remains of an earlier document.
    ResetDefaults();
    // A document cut short (no closing brace) converts what it holds.
    if (m_strRtf.size() < 7 || m_strRtf.compare(0, 6, "{\\rtf1") != 0) return;
    ParseDocument();
    ReadHeaderTables();
    BuildHead();
    ConvertBody();
    m_strHtml += "    ";
    // Elements are written only after the whole body is converted, because \ql, \qr and \qc still
    // change a paragraph tag that is already in the list.
    WriteElements(m_strHtml);
    m_strHtml += "\r\n";
    BuildTail();
}

// Leaves m_strTitle alone: RtfToHtml sets it before the conversion starts. A new member that
// carries state between words must be reset here.
void CRTF_HTMLConverter::ResetDefaults() {
    m_strCodePage = "1252";
    m_strColor = "#000000";
    m_strFontFace = "Arial";
    m_strFontSize = "10";
    m_mapFonts.clear();
    m_mapFontCodePages.clear();
    m_arrColors.clear();
    m_arrElements.clear();
    m_root = {};
    m_pendingText.clear();
    m_pendingBytes.clear();
    m_pendingRefs.clear();
    m_highSurrogate = 0;
    m_nUnicodeSkip = 1;
    m_nSkipLeft = 0;
    // SIZE_MAX stands for "no paragraph opened yet"; \par and the alignment words test for it
    // before using the index.
    m_nLastOpenP = SIZE_MAX;
    m_bParagraphHasText = false;
    m_nLastFontType = ELEMENT_NONE;
    m_bFull = false;
    m_decoder.reset();
    m_decoders.clear();
}

// One pass over the text with an explicit stack: each group becomes a node
// with the characters of its own level; "\{", "\}" and "\\" are text, not
// structure. Groups deeper than kMaxDepth, or beyond kMaxGroups, are passed
// over with their contents; "{}" adds no node.
void CRTF_HTMLConverter::ParseDocument() {
    const std::string_view text = m_strRtf;
    m_root.m_nBegin = 0;
    m_root.m_strName = GroupName(text, 0);
    // Children are added only to the node on top, and at that moment none of its other children is
    // on the stack. The pointers therefore stay valid even if adding a child moves its siblings.
    std::vector<CRTFNodeA*> stack{&m_root};
    // Per level: whether its own text ends inside a control word. A
    // sub-group ends that word ("\froman{\*\panose ...}Times"), so a blank
    // is put in its place: without it the word would run on into the text
    // that follows the sub-group.
    std::vector<char> inWord{0};
    size_t skipped = 0;
    size_t groups = 1;
    // Starts at 1 because Convert has checked that the first character is the root's "{". The loop
    // ends when the root closes, so text after that is ignored.
    for (size_t i = 1; i < text.size() && !stack.empty(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            if (!skipped) {
                stack.back()->m_strOwnText.append(text.substr(i, 2));
                const char n = text[i + 1];
                // Only a character that starts a longer word sets the flag; "\'", the
                // one-character symbols and a backslash before a delimiter do not.
                inWord.back() = n != '\'' && kSymbols.find(n) == std::string_view::npos && !IsWordDelimiter(n);
            }
            // Also done inside a skipped group, where an escaped "\}" would otherwise lower the
            // count too early.
            ++i;
        } else if (c == '{') {
            if (!skipped && inWord.back()) {
                stack.back()->m_strOwnText.push_back(' ');
                inWord.back() = 0;
            }
            if (skipped || stack.size() >= kMaxDepth || groups >= kMaxGroups) {
                // Counts the braces open inside the skipped part. For "{a{b}c}" it goes 1, 2, 1,
                // 0, and normal parsing resumes at 0.
                ++skipped;
                continue;
            }
            CRTFNodeA& child = stack.back()->m_children.emplace_back();
            child.m_nBegin = i;
            child.m_strName = GroupName(text, i);
            ++groups;
            stack.push_back(&child);
            inWord.push_back(0);
        } else if (c == '}') {
            if (skipped) {
                --skipped;
                continue;
            }
            CRTFNodeA* node = stack.back();
            stack.pop_back();
            inWord.pop_back();
            node->m_nEnd = i + 1;
            // "{}" spans two characters. The node just closed is its parent's last child, so
            // pop_back removes exactly that one; the root has no parent and stays.
            if (node->m_nEnd - node->m_nBegin <= 2 && !stack.empty()) {
                stack.back()->m_children.pop_back();
                --groups;
            }
        } else if (!skipped) {
            stack.back()->m_strOwnText.push_back(c);
            if (IsWordDelimiter(c)) inWord.back() = 0;
        }
    }
    for (CRTFNodeA* node : stack) node->m_nEnd = text.size();  // groups the text never closes
}

void CRTF_HTMLConverter::ReadHeaderTables() {
    ForEachControlWord(m_root.m_strOwnText, [this](std::string_view word) {
        if (word.substr(0, 7) != "ansicpg") return;
        const std::string_view rest = word.substr(7);
        // Only a number: the value goes into the page's charset.
        if (!rest.empty() && rest.size() <= 5 && AllDigits(rest)) m_strCodePage = std::to_string(StringToInt(rest));
    });
    for (const CRTFNodeA& child : m_root.m_children) {
        // ";" does not end a word, so the name includes it when the table opens with the empty
        // entry, and lacks it when a colour follows directly.
        if (child.m_strName == "colortbl" || child.m_strName == "colortbl;") ReadColorTable(child);
        if (child.m_strName == "fonttbl") ReadFontTable(child);
    }
}

// Entries end with ";"; "\colortbl;..." starts with the empty (automatic)
// entry. Each entry appends one colour, black when it names no component.
void CRTF_HTMLConverter::ReadColorTable(const CRTFNodeA& table) {
    const std::string_view own = table.m_strOwnText;
    // Nine characters are "\colortbl". "\colortbl;\red255\green0\blue0;" gives three pieces: the
    // empty entry 0, red as entry 1, and the empty rest after the last ";", which adds one more
    // black.
    for (std::string_view piece : SplitAtSemicolon(own.size() > 9 ? own.substr(9) : std::string_view{})) {
        uint32_t red = 0, green = 0, blue = 0;
        ForEachControlWord(Trim(piece), [&](std::string_view word) {
            // Only the low byte is kept, so 256 becomes 0 and a component cannot spill into its
            // neighbour.
            if (word.substr(0, 3) == "red") red = static_cast<uint32_t>(StringToInt(word.substr(3))) & 0xFF;
            if (word.substr(0, 5) == "green") green = static_cast<uint32_t>(StringToInt(word.substr(5))) & 0xFF;
            if (word.substr(0, 4) == "blue") blue = static_cast<uint32_t>(StringToInt(word.substr(4))) & 0xFF;
        });
        // Red sits in the lowest byte: red 255, green 128, blue 0 gives 0x0080FF. The \cf branch
        // of ConvertControlWord unpacks the same order.
        m_arrColors.push_back(red | green << 8 | blue << 16);
    }
}

// One group per font ("{\f0\fswiss Arial;}": key "f0", face "Arial"), or
// entries written straight into the table ("\f0\fswiss Arial;\f1 ...;").
// Sub-groups of an entry (panose, alternative names) are not part of the face.
void CRTF_HTMLConverter::ReadFontTable(const CRTFNodeA& table) {
    const auto add = [this](const std::string& key, std::string_view text) {
        if (key.empty()) return;
        std::string face = PlainText(text);
        face.erase(std::remove(face.begin(), face.end(), ';'), face.end());
        face = SafeFace(face);
        // An entry without a usable face leaves any face already stored under the key.
        if (!face.empty()) m_mapFonts[key] = std::move(face);
        int codePage = 0;
        ForEachControlWord(text, [&](std::string_view word) {
            if (word.substr(0, 8) == "fcharset") codePage = CharsetCodePage(StringToInt(word.substr(8)));
        });
        // The else branch matters when a key is defined twice: a later entry without a mapped
        // charset must not keep the earlier code page.
        if (codePage != 0) m_mapFontCodePages[key] = codePage;
        else m_mapFontCodePages.erase(key);
    };
    for (std::string_view piece : SplitAtSemicolon(table.m_strOwnText)) {
        std::string key;
        ForEachControlWord(piece, [&](std::string_view word) {
            // The first "f" word with only digits is the key, so "fonttbl" and "fswiss" are passed
            // over. In a table of groups the table's own text yields no key, and add ignores it.
            if (key.empty() && word.size() > 1 && word[0] == 'f' && AllDigits(word.substr(1))) key = word;
        });
        add(key, piece);
    }
    for (const CRTFNodeA& font : table.m_children) add(font.m_strName, font.m_strOwnText);
}

// ---------------------------------------------------------------- body

void CRTF_HTMLConverter::ConvertBody() {
    // Sets m_decoder before the loop, which dereferences it without a check.
    UseCodePage(0);
    const std::string_view text = m_root.m_strOwnText;
    for (size_t i = 0; i < text.size() && !m_bFull;) {
        char c = text[i];
        if (c == '\\') {
            const std::string_view word = ReadControlWord(text, i);
            i += 1 + word.size();
            if (TakesDelimiterBlank(word) && i < text.size() && text[i] == ' ') ++i;
            if (m_nSkipLeft > 0) {  // the stand-in of a \uN character
                --m_nSkipLeft;
                continue;
            }
            if (word.size() == 3 && word[0] == '\'' && IsHexDigit(word[1]) && IsHexDigit(word[2])) {
                // Earlier plain text goes out first to keep the order. The byte itself waits,
                // because the next escape may be the second half of the same character.
                FlushPlainText();
                m_pendingBytes.push_back(static_cast<char>(HexValue(word[1]) * 16 + HexValue(word[2])));
                continue;
            }
            if (word == "\\" || word == "{" || word == "}") {
                c = word[0];  // an escaped character is text
            } else {
                ConvertControlWord(word);
                continue;
            }
        } else {
            ++i;
            if (m_nSkipLeft > 0) {
                --m_nSkipLeft;
                continue;
            }
            // A double-byte character whose second byte is written as it is.
            if (c >= 0x40 && c <= 0x7E && !m_pendingBytes.empty() && m_decoder->NeedsMore(m_pendingBytes)) {
                // With code page 932, "\'83A" is one character: 0x83 is a lead byte and the plain
                // "A" (0x41) completes it.
                m_pendingBytes.push_back(c);
                continue;
            }
        }
        // Plain text is never pending together with bytes or references; each side is flushed
        // before the other is filled. Skipping this would put characters out of order.
        FlushCharacters();
        m_pendingText.push_back(c);
    }
    FlushPlainText();
    FlushCharacters();
}

// 0: the document's code page.
void CRTF_HTMLConverter::UseCodePage(int codePage) {
    if (codePage == 0) codePage = static_cast<int>(StringToInt(m_strCodePage));
    // One decoder is kept per code page, so switching between fonts does not open iconv again each
    // time.
    std::shared_ptr<CodePageDecoder>& decoder = m_decoders[codePage];
    if (!decoder) decoder = std::make_shared<CodePageDecoder>(codePage);
    m_decoder = decoder;
}

void CRTF_HTMLConverter::FlushPlainText() {
    if (m_pendingText.empty()) return;
    std::string out;
    // Pure ASCII skips the decoder; a single higher byte sends the whole run through the current
    // code page.
    const bool ascii = std::all_of(m_pendingText.begin(), m_pendingText.end(),
                                   [](char c) { return static_cast<uint8_t>(c) < 0x80; });
    if (ascii) {
        for (char c : m_pendingText) AppendHtmlChar(out, static_cast<uint8_t>(c));
    } else {
        for (char32_t cp : m_decoder->Decode(m_pendingText)) AppendHtmlChar(out, cp);
    }
    m_pendingText.clear();
    AppendText(std::move(out));
}

void CRTF_HTMLConverter::FlushCharacters() {
    if (!m_pendingBytes.empty()) {
        for (char32_t cp : m_decoder->Decode(m_pendingBytes)) AppendReference(m_pendingRefs, cp);
        m_pendingBytes.clear();
    }
    // A high surrogate still waiting here was never followed by its low half.
    if (m_highSurrogate) AppendReference(m_pendingRefs, kReplacementChar);
    m_highSurrogate = 0;
    if (!m_pendingRefs.empty()) AppendText(std::move(m_pendingRefs));
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    m_pendingRefs.clear();
}

// \uN (N a signed 16-bit value; a surrogate pair makes one character),
// followed by \ucN stand-in characters, which are passed over: first the
// rest of the word ("\u8364?"), then what follows.
void CRTF_HTMLConverter::ConvertUnicode(std::string_view word) {
    // ConvertControlWord has checked that word[1] exists and is "-" or a digit.
    size_t k = 1;
    const bool negative = word[k] == '-';
    if (negative) ++k;
    long long v = 0;
    for (; k < word.size() && word[k] >= '0' && word[k] <= '9'; ++k)
        v = std::min<long long>(v * 10 + (word[k] - '0'), 1'000'000);
    if (negative) v = -v;
    if (v < 0) v += 65536;
    FlushPlainText();
    // Earlier bytes are turned into references but not flushed, since FlushCharacters would also
    // give up a high surrogate that this word may complete.
    if (!m_pendingBytes.empty()) {
        for (char32_t cp : m_decoder->Decode(m_pendingBytes)) AppendReference(m_pendingRefs, cp);
        m_pendingBytes.clear();
    }
    const char16_t high = m_highSurrogate;
    m_highSurrogate = 0;
    if (v < 0 || v > 0xFFFF) {
        AppendReference(m_pendingRefs, kReplacementChar);
    } else if (v >= 0xD800 && v <= 0xDBFF) {
        if (high) AppendReference(m_pendingRefs, kReplacementChar);
        m_highSurrogate = static_cast<char16_t>(v);
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
        AppendReference(m_pendingRefs, high ? 0x10000 + ((high - 0xD800) << 10) + (static_cast<char32_t>(v) - 0xDC00)
                                            : kReplacementChar);
    } else {
        if (high) AppendReference(m_pendingRefs, kReplacementChar);
        AppendReference(m_pendingRefs, static_cast<char32_t>(v));
    }
    const std::string_view rest = word.substr(k);
    const size_t skipped = std::min<size_t>(rest.size(), static_cast<size_t>(m_nUnicodeSkip));
    m_nSkipLeft = m_nUnicodeSkip - static_cast<int>(skipped);
    if (skipped < rest.size()) {
        FlushCharacters();
        m_pendingText.assign(rest.substr(skipped));
    }
}

void CRTF_HTMLConverter::AppendElement(CHTMLElement element) {
    if (m_arrElements.size() >= kMaxElements) {
        // The element is dropped, and the flag ends the loop in ConvertBody, so a huge document is
        // cut short and not refused.
        m_bFull = true;
        return;
    }
    m_arrElements.push_back(std::move(element));
}

// Text already in HTML form. A paragraph holding only empty texts, line
// breaks or "b" counts as empty (it gets a non-breaking space when closed).
void CRTF_HTMLConverter::AppendText(std::string text) {
    if (text.empty()) return;
    if (text != "\r" && text != "\n" && text != "\r\n" && text != "b") m_bParagraphHasText = true;
    CHTMLElement e;
    e.m_nType = ELEMENT_TEXT;
    e.m_strName = std::move(text);
    AppendElement(std::move(e));
}

// A font element carries the current size, face and colour; it closes the
// font element before it when that one is still open.
void CRTF_HTMLConverter::AppendFontElement() {
    if (m_nLastFontType == ELEMENT_OPEN) {
        CHTMLElement close;
        close.m_nType = ELEMENT_CLOSE;
        close.m_strName = "font";
        AppendElement(std::move(close));
    }
    CHTMLElement open;
    open.m_nType = ELEMENT_OPEN;
    open.m_strName = "font";
    // WriteElements copies values unchanged, so the quotes belong to them and no part may contain
    // one. Faces come through SafeFace; size and colour are formatted from numbers.
    open.SetAttribute("style", "\"font-size: " + m_strFontSize + "pt; font-family:" + m_strFontFace + ";\"");
    open.SetAttribute("color", "\"" + m_strColor + "\"");
    AppendElement(std::move(open));
    m_nLastFontType = ELEMENT_OPEN;
}

void CRTF_HTMLConverter::ConvertControlWord(std::string_view word) {
    const auto tag = [this](int type, const char* name) {
        CHTMLElement e;
        e.m_nType = type;
        e.m_strName = name;
        AppendElement(std::move(e));
    };
    // Handled before the flushes below, which would break up a surrogate pair. "ul" and "uc1" fail
    // the digit test and go on.
    if (word.size() > 1 && word[0] == 'u' && (word[1] == '-' || (word[1] >= '0' && word[1] <= '9'))) {
        ConvertUnicode(word);
        return;
    }
    // Text ahead of the word must precede its tag, and it must be decoded before a font word
    // switches the code page.
    FlushPlainText();
    FlushCharacters();
    if (word.empty()) return;
    if (word == "b") {
        tag(ELEMENT_OPEN, "b");
    } else if (word == "b0") {
        tag(ELEMENT_CLOSE, "b");
    } else if (word == "i") {
        tag(ELEMENT_OPEN, "i");
    } else if (word == "i0") {
        tag(ELEMENT_CLOSE, "i");
    } else if (word == "ul") {
        tag(ELEMENT_OPEN, "u");
    } else if (word == "ulnone") {
        tag(ELEMENT_CLOSE, "u");
    } else if (word == "par") {
        if (m_nLastOpenP != SIZE_MAX) {
            // Two \par in a row give "<p>&nbsp;</p><p>". AppendText sets the text flag here, which
            // is why it is cleared after the new paragraph opens.
            if (!m_bParagraphHasText) AppendText("&nbsp;");
            tag(ELEMENT_CLOSE, "p");
        }
        tag(ELEMENT_OPEN, "p");
        // When the list is full the new tag was not stored, and the last index would belong to
        // some other element.
        if (!m_bFull) m_nLastOpenP = m_arrElements.size() - 1;
        m_bParagraphHasText = false;
    } else if (word[0] == 'q') {
        const std::string_view rest = word.substr(1);
        const char* align = rest == "l" ? "left" : rest == "r" ? "right" : rest == "c" ? "center" : nullptr;
        // Changes the paragraph opened last. Before the first \par there is none, and an unknown
        // "q" word sets nothing; both still add a font element.
        if (align && m_nLastOpenP != SIZE_MAX)
            m_arrElements[m_nLastOpenP].SetAttribute("align", std::string("\"") + align + "\"");
        AppendFontElement();
    } else if (word.substr(0, 2) == "cf") {
        const long long n = StringToInt(word.substr(2));
        // An index outside the table keeps the current colour.
        if (n >= 0 && static_cast<unsigned long long>(n) < m_arrColors.size()) {
            const uint32_t c = m_arrColors[static_cast<size_t>(n)];
            char buf[8];
            std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
            m_strColor = buf;
        }
        AppendFontElement();
    } else if (word.substr(0, 2) == "fs") {
        // RTF gives sizes in half points: \fs24 is 12pt. Results outside the accepted range keep
        // the previous size.
        const long long points = StringToInt(word.substr(2)) / 2;
        if (points >= 1 && points <= 1638) m_strFontSize = std::to_string(points);
        AppendFontElement();
    } else if (word[0] == 'f' && AllDigits(word.substr(1))) {
        const std::string id(word);
        const auto it = m_mapFonts.find(id);
        if (it != m_mapFonts.end()) m_strFontFace = it->second;
        const auto cp = m_mapFontCodePages.find(id);
        // A font with its own charset changes how later \'xx bytes read: with fcharset 204, \'e4
        // is U+0434. A font missing from the table keeps both the current face and code page.
        if (cp != m_mapFontCodePages.end()) UseCodePage(cp->second);
        else if (it != m_mapFonts.end()) UseCodePage(0);
        AppendFontElement();
    } else if (word.size() > 2 && word.substr(0, 2) == "uc" && AllDigits(word.substr(2))) {
        m_nUnicodeSkip = static_cast<int>(std::min<long long>(StringToInt(word.substr(2)), 255));
    } else if (word == "~") {
        AppendText("&#xa0;");
    } else if (word == "_") {
        AppendText("&#x2011;");
    }
    // Every other word is dropped.
}

// ---------------------------------------------------------------- page

void CRTF_HTMLConverter::WriteElements(std::string& out) const {
    for (const CHTMLElement& e : m_arrElements) {
        switch (e.m_nType) {
        case ELEMENT_OPEN:
            out += '<';
            out += e.m_strName;
            for (const auto& [name, value] : e.m_attributes) {
                out += ' ';
                out += name;
                out += " = ";
                out += value;
            }
            out += '>';
            break;
        case ELEMENT_CLOSE:
            out += "</";
            out += e.m_strName;
            out += '>';
            break;
        // The text is already escaped or in reference form, so escaping it here would do it twice.
        case ELEMENT_TEXT: out += e.m_strName; break;
        default: break;
        }
    }
}

void CRTF_HTMLConverter::BuildHead() {
    std::string title;
    // Non-ASCII characters become references, so the title reads the same whatever charset the
    // page declares.
    for (char32_t cp : Utf8ToUtf32(m_strTitle)) AppendHtmlChar(title, cp);
    m_strHtml +=
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//DE\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n"
        "<html>\r\n"
        "  <head>\r\n"
        "     <meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-";
    m_strHtml += m_strCodePage;
    m_strHtml += "\">\r\n     <title>";
    m_strHtml += title;
    m_strHtml += "</title>\r\n  </head>\r\n  <body>\r\n";
}

void CRTF_HTMLConverter::BuildTail() { m_strHtml += "  </body>\r\n</html>\r\n"; }

std::string RtfToHtml(std::string_view rtf, std::string_view title) {
    CRTF_HTMLConverter converter;
    converter.m_strTitle.assign(title);
    converter.ConvertRtf(rtf);
    // A member is not moved implicitly on return; without std::move the page would be copied.
    return std::move(converter.m_strHtml);
}

}  // namespace morvane
