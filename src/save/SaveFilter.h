#pragma once
// The save filter: the masks of the filter dialog that decide which found
// files a save writes.

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// One save-filter mask ("*.jpg", "report.doc", "a?c.*", "*"), compiled once.
// A mask with a '.' matches a name that has a '.' and whose part before its
// last '.' and part after it match the mask's two parts; a mask without a
// '.' matches the whole name. '*' matches any run of characters, '?' one
// character or nothing at the end of a part; case is ignored. A mask must
// match a whole part: "AB.TXT" does not match "ABC.TXT".
class WildcardMask {
public:
    explicit WildcardMask(std::string_view mask);
    bool Matches(std::string_view name) const;
    // name already upper-cased as the masks are.
    bool MatchesUpper(std::u32string_view upperName) const;

private:
    std::u32string m_name;  // upper case
    std::u32string m_ext;
    bool m_hasDot = false;
};

// True when mask matches name (see WildcardMask).
bool MatchWildcard(std::string_view mask, std::string_view name);

// The save filter. An empty list passes every name; otherwise mode 0
// (include) passes the names some mask matches and mode 1 (exclude) the
// names no mask matches.
bool PassesFileFilter(std::string_view name, const std::vector<std::string>& masks, int mode);

// The same with the masks compiled once (the saving loop's form).
class FileFilter {
public:
    FileFilter(const std::vector<std::string>& masks, int mode);
    bool Passes(std::string_view name) const;

private:
    std::vector<WildcardMask> m_masks;
    int m_mode = 0;
};

}  // namespace morvane
