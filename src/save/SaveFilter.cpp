/*
 * Decides by wildcard masks which names a save lets through. A mask is upper-cased and split at
 * its last '.' once, in the constructor, and a name is upper-cased the same way before its parts
 * are matched. Both sides have to pass through UpperText, because MatchesUpper compares characters
 * as they stand. The filter converts a name once and tries the masks in order until one matches.
 */
#include "save/SaveFilter.h"

#include "platform/Text.h"

namespace morvane {

namespace {

std::u32string UpperText(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {  // the common case, without a conversion pass
        // ASCII text has one byte per character, so the result can be sized up front and filled
        // index by index.
        std::u32string s(utf8.size(), U'\0');
        for (size_t i = 0; i < utf8.size(); ++i) {
            const char c = utf8[i];
            s[i] = static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        return s;
    }
    std::u32string s = Utf8ToUtf32(utf8);
    for (char32_t& c : s) c = UpperCaseNameChar32(c);
    return s;
}

// Glob match of one part: '*' any run, '?' one character; '?' and '*' left
// over at the end of the text match nothing. Backtracks to the last '*' only,
// so the time stays linear in practice.
bool MatchPart(std::u32string_view pat, std::u32string_view text) {
    size_t p = 0, t = 0;
    size_t starP = std::u32string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == U'*') {
            // Remembers the star and lets it match nothing at first; each later mismatch makes it
            // take one character more. With "A*BC" and "ABXBC" the star first takes nothing, fails
            // at 'X', then grows to "BX" and the rest matches.
            starP = p++;
            starT = t;
        } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::u32string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pat.size() && (pat[p] == U'*' || pat[p] == U'?')) ++p;
    return p == pat.size();
}

}  // namespace

WildcardMask::WildcardMask(std::string_view mask) {
    std::u32string m = UpperText(mask);
    // Splits at the last '.', so "*.tar.gz" becomes "*.TAR" and "GZ".
    size_t dot = m.rfind(U'.');
    if (dot == std::u32string::npos) {
        m_name = std::move(m);
    } else {
        m_hasDot = true;
        m_name = m.substr(0, dot);
        m_ext = m.substr(dot + 1);
    }
}

bool WildcardMask::Matches(std::string_view name) const { return MatchesUpper(UpperText(name)); }

bool WildcardMask::MatchesUpper(std::u32string_view n) const {
    if (m_name.empty() && !m_hasDot) return false;  // an empty mask matches nothing
    // Without a '.' the mask sees the whole name: "*" matches "README", while "*.*" does not.
    if (!m_hasDot) return MatchPart(m_name, n);
    const size_t dot = n.rfind(U'.');
    if (dot == std::u32string::npos) return false;  // the mask wants an extension
    return MatchPart(m_name, n.substr(0, dot)) && MatchPart(m_ext, n.substr(dot + 1));
}

bool MatchWildcard(std::string_view mask, std::string_view name) { return WildcardMask(mask).Matches(name); }

FileFilter::FileFilter(const std::vector<std::string>& masks, int mode) : m_mode(mode) {
    m_masks.reserve(masks.size());
    for (const std::string& m : masks) m_masks.emplace_back(m);
}

bool FileFilter::Passes(std::string_view name) const {
    if (m_masks.empty()) return true;
    const std::u32string upper = UpperText(name);
    // The first match settles the answer: pass in mode 0, reject in every other mode.
    for (const WildcardMask& m : m_masks)
        if (m.MatchesUpper(upper)) return m_mode == 0;
    return m_mode != 0;
}

bool PassesFileFilter(std::string_view name, const std::vector<std::string>& masks, int mode) {
    if (masks.empty()) return true;
    const std::u32string upper = UpperText(name);
    // Compiles the masks again on every call, up to the first match; FileFilter avoids that for
    // many names.
    for (const std::string& m : masks)
        if (WildcardMask(m).MatchesUpper(upper)) return mode == 0;
    return mode != 0;
}

}  // namespace morvane
