/*
 * Finds items in a list by wildcard name patterns, optionally narrowed by deleted state, size and
 * date. The typed text is split at semicolons and each piece is analysed once into name part,
 * extension part and form; a walk over the list then tests each record against these results.
 * SearchNow installs a query for a view and starts at the list head, and RepeatFind goes on from
 * there, so it needs a SearchNow that ended in a hit. Between calls the query remembers the name
 * of its last hit, while the views hold the position.
 */
#include "scan/FindQuery.h"

#include <algorithm>

#include "scan/FoundList.h"

namespace morvane {
namespace {

constexpr size_t kMaxNamePart = 250;  // the analysis keeps positions for this many characters

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Swaps the case of an ASCII letter, as the two cases lie 32 apart (A is 65, a is 97); other
// characters come back unchanged.
char16_t Partner(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    return c;
}
// Case folding covers ASCII only, so an accented capital and its small form differ even without
// Match Case.
bool CharMatches(char16_t a, char16_t b, bool matchCase) {
    if (a == b) return true;
    return !matchCase && IsAsciiLetter(a) && Partner(a) == b;
}
std::u16string Lower(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
}

std::u16string_view Trim(std::u16string_view s) {
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// An empty pattern extension accepts any extension here, while ExtMatchesCase accepts only an
// empty one. A question mark stands for exactly one character: d?c fits doc but not dc.
bool ExtMatchesNoCase(std::u16string_view e, std::u16string_view x) {
    if (x.empty()) return true;
    if (e.size() != x.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != u'?' && !CharMatches(e[i], x[i], false)) return false;
    return true;
}

bool ExtMatchesCase(std::u16string_view e, std::u16string_view x) {
    if (e.empty() && x.empty()) return true;
    if (!x.empty() && x[0] == u'*') return true;
    if (e.empty() || x.empty() || e.size() != x.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != u'?' && e[i] != x[i]) return false;
    return true;
}

bool ExtTest(std::u16string_view e, std::u16string_view x, bool matchCase) {
    return matchCase ? ExtMatchesCase(e, x) : ExtMatchesNoCase(e, x);
}

// The star form; `strictExt` is set when, with Match Case, the extension
// must moreover equal the extension part.
bool MatchStarPattern(std::u16string_view p, std::u16string_view b, bool matchCase, bool& strictExt) {
    strictExt = false;
    const size_t n = p.size(), l = b.size();
    // Stars count towards the length, so each needs a character of its own: ab* does not match ab.
    // This also keeps the prefix and suffix indexes below inside b.
    if (l < n) return false;
    const size_t nonStar = static_cast<size_t>(std::count_if(p.begin(), p.end(), [](char16_t c) { return c != u'*'; }));
    if (nonStar == 0) return true;
    if (nonStar == 1) {
        // A single literal needs no general walk: a* tests the first character and *a the last.
        // For *a* the letter must stand at index k = 1 or later, so bab matches and abc does not.
        const size_t k = p.find_first_not_of(u'*');
        const char16_t c = p[k];
        if (c != u'?') {
            if (k == 0) return CharMatches(b[0], c, matchCase);
            if (k == n - 1) return CharMatches(b[l - 1], c, matchCase);
            if (b.find(c, k) != std::u16string_view::npos) return true;
            return !matchCase && IsAsciiLetter(c) && b.find(Partner(c), k) != std::u16string_view::npos;
        }
    }
    const size_t firstStar = p.find(u'*');
    const size_t lastStar = p.rfind(u'*');
    // Prefix.
    if (p[0] != u'*') {
        // Characters before the first star are compared at the same index in the name.
        for (size_t i = 0; i < firstStar; ++i)
            if (p[i] != u'?' && !CharMatches(b[i], p[i], matchCase)) return false;
    }
    // Suffix.
    size_t z = 0;
    if (p[n - 1] != u'*') {
        // The z characters after the last star are aligned with the end of the name: in a*bcd, n
        // is 5 and lastStar is 1, so z is 3 and the last three characters are compared.
        z = n - 1 - lastStar;
        for (size_t j = 0; j < z; ++j) {
            const char16_t c = p[n - z + j];
            if (c != u'?' && !CharMatches(b[l - z + j], c, matchCase)) return false;
            if (c != u'?') strictExt = true;
        }
    }
    // Middle.
    bool first = true, found = false;
    // s is where the next search is based, r the name index matched last, and prevK the pattern
    // index of the previous character that is not a star. For *bc* on abcd, b is found at index 1,
    // then c directly follows it in the pattern and is compared with index 2.
    size_t s = 0, r = 0, prevK = 0;
    long long prevFound = -1;
    for (size_t k = firstStar + 1; k < lastStar; ++k) {
        const char16_t c = p[k];
        if (c == u'*') continue;
        // The distance in the pattern is the least distance in the name; 1 means that no star lies
        // between the two characters.
        const size_t d = first ? 0 : k - prevK;
        if (first) s = k;
        // Before any literal is found r is 0 and only s and prevK record the question mark: *?b*
        // starts looking for b at index 2.
        if (c == u'?') {
            if (r != 0) {
                ++r;
                s = r;
            }
        } else if (d == 1 && found) {
            if (r + 1 >= l || !CharMatches(b[r + 1], c, matchCase)) return false;
            ++r;
            strictExt = true;
        } else {
            const size_t from = s + d;
            if (from >= l) return false;
            size_t pos = b.find(c, from);
            // Both spellings are tried. The first middle character prefers the spelling typed in
            // the pattern, later ones take whichever comes earlier.
            if (!matchCase && IsAsciiLetter(c)) {
                const size_t partner = b.find(Partner(c), from);
                if (!first && partner != std::u16string_view::npos &&
                    (pos == std::u16string_view::npos || partner < pos))
                    pos = partner;
                if (pos == std::u16string_view::npos || pos >= l - z) pos = partner;
            }
            // The last z characters belong to the suffix and may not serve the middle as well:
            // *b*b fails on axxb, where the only b is at index 3 and l - z is 3.
            if (pos == std::u16string_view::npos || pos >= l - z || static_cast<long long>(pos) == prevFound)
                return false;
            s = r = pos;
            prevFound = static_cast<long long>(pos);
            found = true;
        }
        prevK = k;
        first = false;
    }
    return true;
}

bool InView(const FoundItem& r, int view) {
    switch (view) {
    case VIEW_CLASSIC: return !(GroupNibble(r) != 0 && IsFolder(r));
    case VIEW_FILE_TYPE: return GroupNibble(r) != 0;
    case VIEW_FILTERED: return IsFiltered(r);
    default: return false;
    }
}

// Tells which records FindMatchNext may take for the last hit when it looks for its place again.
// In the classic view this asks for the file bit, or for a folder with group nibble 0.
bool ResumeMember(const FoundItem& r, int view) {
    switch (view) {
    case VIEW_CLASSIC: return (GroupNibble(r) == 0 && IsFolder(r)) || (r.attr & FOUND_ATTR_FILE);
    case VIEW_FILE_TYPE: return GroupNibble(r) != 0;
    case VIEW_FILTERED: return IsFiltered(r);
    default: return false;
    }
}

// The calendar date of a record's time as find decodes it (no "absent" rule:
// a zero date has day and month 0 and fails).
CalendarDate FindDate(const FoundItem& r, bool created, scan::TimeCoding coding) {
    const uint32_t low = created ? CreatedLow(r) : ModifiedLow(r);
    const uint32_t high = created ? CreatedHigh(r) : ModifiedHigh(r);
    scan::SystemTime t;
    switch (coding) {
    case scan::TimeCoding::Optical:
        t = (r.extra & 0x0F) == OPTFS_HFS ? scan::DecodeHfsTime(low) : scan::DecodeOpticalDecimalTime(low, high);
        break;
    case scan::TimeCoding::Fat:
        // DOS dates and times are 16-bit values, so both halves are cut to that width.
        scan::DecodeDosDateTime(static_cast<uint16_t>(high), static_cast<uint16_t>(low), t);
        break;
    case scan::TimeCoding::Ntfs:
        // A failed decode is cleared to zeros, and DateMatches then rejects the item because its
        // day is 0.
        if (!scan::DecodeFileTime(low, high, t)) t = {};
        break;
    case scan::TimeCoding::Exfat: scan::DecodeExfatTime(high, t); break;
    default: break;
    }
    return {t.day, t.month, t.year};
}

}  // namespace

std::vector<std::u16string> SplitFindPatterns(std::u16string_view text) {
    std::vector<std::u16string> out;
    std::u16string t(text);
    // The closing semicolon guarantees that the find below succeeds, so semi is never npos and the
    // loop ends.
    if (t.empty() || t.back() != u';') t.push_back(u';');
    size_t start = 0;
    while (start < t.size()) {
        const size_t semi = t.find(u';', start);
        std::u16string_view piece(t.data() + start, semi - start);
        // Blanks after a semicolon are dropped, so "*.doc; *.xls" gives *.doc and *.xls; blanks
        // before a semicolon stay part of the pattern.
        if (!out.empty()) {
            while (!piece.empty() && piece.front() == u' ') piece.remove_prefix(1);
        }
        // Pieces beyond the limit are dropped without notice to the caller.
        if (out.size() < kMaxFindPatterns) out.emplace_back(piece);
        start = semi + 1;
    }
    return out;
}

FindPattern AnalyseFindPattern(std::u16string_view p) {
    FindPattern a;
    const size_t firstDot = p.find(u'.');
    // The split is at the last dot: *.tar.gz gives *.tar and gz. A pattern without a dot, or
    // starting with one such as .txt, is compared with the whole name instead.
    if (firstDot != std::u16string_view::npos && firstDot != 0) {
        const size_t lastDot = p.rfind(u'.');
        a.namePart = std::u16string(p.substr(0, lastDot));
        a.extPart = std::u16string(p.substr(lastDot + 1));
        a.extCompare = true;
        // A lone star, or a star after the first character as in d*, switches the extension test
        // off, so report.d* is judged by its name part alone.
        if (a.extPart == u"*" || a.extPart.find(u'*', 1) != std::u16string::npos) {
            a.extPart.clear();
            a.extCompare = false;
        }
    } else {
        a.namePart = std::u16string(p);
        a.wholeName = true;
    }
    if (a.namePart.size() > kMaxNamePart) a.namePart.resize(kMaxNamePart);
    // The form is taken from the shortened name part. A star outranks a question mark, because
    // MatchStarPattern handles both while the Question form knows no star.
    const bool star = a.namePart.find(u'*') != std::u16string::npos;
    const bool question = a.namePart.find(u'?') != std::u16string::npos;
    a.form = star ? FindPattern::Form::Star : question ? FindPattern::Form::Question : FindPattern::Form::Plain;
    return a;
}

bool FindNameMatches(const FindPattern& a, std::u16string_view name, bool matchCase) {
    std::u16string_view base = name, ext;
    if (!a.wholeName) {
        const size_t dot = name.rfind(u'.');
        if (dot != std::u16string_view::npos) {
            base = name.substr(0, dot);
            ext = name.substr(dot + 1);
        }
        // Needed for Match Case: extPart is empty here, and ExtMatchesCase accepts that only
        // together with an empty extension.
        if (!a.extCompare) ext = {};
    }
    const std::u16string_view p = a.namePart;
    switch (a.form) {
    case FindPattern::Form::Plain:
        // Equal lengths ask for a full comparison including the extension. Any other length is a
        // substring search in the base, so port finds report.
        if (base.size() == p.size()) {
            for (size_t i = 0; i < p.size(); ++i)
                if (!CharMatches(base[i], p[i], matchCase)) return false;
            return ExtTest(ext, a.extPart, matchCase);
        }
        if (matchCase) return base.find(p) != std::u16string_view::npos;
        return Lower(base).find(Lower(p)) != std::u16string::npos;
    case FindPattern::Form::Question:
        // Each question mark takes exactly one character, so the lengths must agree: a?c fits abc
        // but not ac.
        if (base.size() != p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i] != u'?' && !CharMatches(base[i], p[i], matchCase)) return false;
        if (!ExtMatchesNoCase(ext, a.extPart)) return false;
        return !matchCase || ExtMatchesCase(ext, a.extPart);
    case FindPattern::Form::Star: {
        bool strictExt = false;
        if (!MatchStarPattern(p, base, matchCase, strictExt)) return false;
        if (!a.extCompare) return true;
        if (!ExtTest(ext, a.extPart, matchCase)) return false;
        if (matchCase && strictExt && ext != a.extPart) return false;
        return true;
    }
    }
    return false;
}

bool SizeMatches(const FoundItem& r, const FindCriteria& c) {
    // Items with id 0 or 5 never meet a size condition, and DateMatches excludes them too. The
    // limit itself counts as a match in both directions.
    if (r.itemId == 0 || r.itemId == 5) return false;
    return c.sizeAtLeast ? r.size >= c.sizeLimit : r.size <= c.sizeLimit;
}

// The two ends may come in either order and both belong to the range. The key puts the year first,
// so 31.12.2020 sorts before 1.1.2021.
bool IsBetweenDates(const CalendarDate& d, const CalendarDate& a, const CalendarDate& b) {
    auto key = [](const CalendarDate& x) { return std::make_tuple(x.year, x.month, x.day); };
    const auto lo = std::min(key(a), key(b)), hi = std::max(key(a), key(b));
    return key(d) >= lo && key(d) <= hi;
}

bool DateMatches(const FoundItem& r, const FindCriteria& c, scan::TimeCoding coding, const CalendarDate& today,
                 bool questionForm) {
    if (r.itemId == 0 || r.itemId == 5) return false;
    // With both dates ticked the modified date is compared; the created date is used only when it
    // is ticked alone.
    const bool created = c.createdDate && !c.modifiedDate;
    if (questionForm && c.createdDate && (CreatedLow(r) == 0 || CreatedHigh(r) == 0)) return false;
    const CalendarDate d = FindDate(r, created, coding);
    if (d.day == 0 || d.month == 0) return false;
    // The clamp comes before the cast, so a huge month count becomes 999 rather than a negative
    // int. If several ranges are set, months win over days, and days over the start and end dates.
    if (c.lastMonths) return IsWithinLastMonths(static_cast<int>(std::min<uint32_t>(c.months, 999)), d, today);
    if (c.lastDays) return IsWithinLastDays(c.days, d, today);
    if (c.between) return IsBetweenDates(d, c.start, c.end);
    return true;
}

// Forgets the last hit but keeps the patterns, so the next FindMatchNext tests the record at the
// given position instead of resuming behind a hit.
void FindQuery::ResetSearch() {
    m_bHasHit = false;
    m_bFoundInSearch = false;
    m_strLastHit.clear();
}

// Returns false for text that is empty or only white space, leaving no patterns; SearchNow then
// ends without a walk. The stored text always closes with a semicolon otherwise, so *.doc is kept
// as *.doc; for later display or reuse.
bool FindQuery::SetPatternText(std::u16string_view text) {
    ResetSearch();
    const std::u16string_view t = Trim(text);
    m_strPatternText = std::u16string(t);
    m_patterns.clear();
    m_analysis.clear();
    if (t.empty()) return false;
    if (m_strPatternText.back() != u';') m_strPatternText.push_back(u';');
    m_patterns = SplitFindPatterns(t);
    for (const auto& p : m_patterns) m_analysis.push_back(AnalyseFindPattern(p));
    return true;
}

bool FindQuery::NodeMatches(const FoundItem& r, std::u16string_view name, int view, scan::TimeCoding coding,
                            const CalendarDate& today) const {
    if (!InView(r, view)) return false;
    const bool deleted = (r.flags & FOUND_FLAG_DELETED) != 0;
    // Each switch restricts only when set alone; with both or neither, deleted and existing items
    // pass alike.
    if (criteria.deleted && !criteria.existing && !deleted) return false;
    if (criteria.existing && !criteria.deleted && deleted) return false;
    // One fitting pattern is enough, but size and date must hold along with it. The date test
    // depends on the pattern's form, so an item refused under one pattern can still pass under a
    // later one.
    for (const FindPattern& a : m_analysis) {
        if (!FindNameMatches(a, name, criteria.matchCase)) continue;
        if (criteria.sizeOn && !SizeMatches(r, criteria)) continue;
        if (criteria.dateOn && !DateMatches(r, criteria, coding, today, a.form == FindPattern::Form::Question))
            continue;
        return true;
    }
    return false;
}

bool FindQuery::FindMatchNext(const FoundList& list, int view, FoundHandle& position, int direction,
                              scan::TimeCoding coding, const CalendarDate& today, FindHit* hit) {
    // Held until return, since the walk uses the Locked accessors throughout.
    auto lock = list.Lock();
    // Direction 1 walks towards the head, any other value forwards. The index is signed and wide,
    // so stepping back from 1 gives 0 and fails the h >= 1 test instead of wrapping.
    const long long step = direction == 1 ? -1 : 1;
    auto valid = [&](long long h) { return h >= 1 && list.ValidLocked(static_cast<FoundHandle>(h)); };
    long long h = position == 0 ? 1 : position;
    if (!valid(h)) return false;
    // The last hit is recognised by name, starting from the stored position, and then stepped
    // over. After a hit at 7 the forward search goes on at 8; if that name now stands at 9, it
    // goes on at 10. If the name is not met, the search ends.
    if (m_bFoundInSearch) {
        while (valid(h)) {
            const FoundItem& r = list.RecordLocked(static_cast<FoundHandle>(h));
            if (ResumeMember(r, view) && list.NameLocked(static_cast<FoundHandle>(h)) == m_strLastHit) break;
            h += step;
        }
        if (!valid(h)) return false;
        h += step;
    }
    for (; valid(h); h += step) {
        const auto node = static_cast<FoundHandle>(h);
        const FoundItem& r = list.RecordLocked(node);
        const std::u16string_view name = list.NameLocked(node);
        if (!NodeMatches(r, name, view, coding, today)) continue;
        // Written only on a hit, so a failed search leaves the caller's position as it was.
        position = node;
        m_strLastHit = std::u16string(name);
        if (hit) {
            hit->node = node;
            hit->parentId = view == VIEW_FILE_TYPE ? r.typeParentId : r.parentId;
            hit->itemId = r.itemId;
            // Stays 0 when no folder with the parent's id is found.
            hit->folderItem = 0;
            if (FoundHandle f = list.FirstFolderByItemIdUnlocked(hit->parentId)) {
                const FoundItem& folder = list.RecordLocked(f);
                hit->folderItem = view == VIEW_FILTERED ? folder.filteredItem : folder.treeItem;
            }
        }
        return true;
    }
    return false;
}

bool FindQuery::FindNext(const FoundList& list, int view, FoundHandle& position, int direction, scan::TimeCoding coding,
                         const CalendarDate& today, FindHit* hit, bool* noMatchMessage) {
    if (noMatchMessage) *noMatchMessage = false;
    if (FindMatchNext(list, view, position, direction, coding, today, hit)) {
        m_bFoundInSearch = true;
        return true;
    }
    // The message is asked for only if nothing was found since the last reset; running out after
    // earlier hits is reported by the plain false.
    if (!m_bFoundInSearch && noMatchMessage) *noMatchMessage = true;
    return false;
}

void BeginFind(FindViews& views, int view, FoundHandle listHead) {
    if (view < 0 || view > 2) return;
    views.position[VIEW_CLASSIC] = listHead;
    // The text must be saved before the query is released below, and only a search that ended in a
    // hit is worth keeping. RepeatFind then returns NoMore until SearchNow installs a new query.
    if (views.query[view] && views.hasHit[view]) views.lastFindText[view] = views.query[view]->PatternText();
    views.query[view].reset();
}

FindOutcome SearchNow(FindViews& views, int view, std::unique_ptr<FindQuery> query, const FoundList& list,
                      scan::TimeCoding coding, const CalendarDate& today, FindHit* hit) {
    if (view < 0 || view > 2 || !query) return FindOutcome::Ended;
    views.query[view] = std::move(query);
    views.hasHit[view] = false;
    FindQuery& q = *views.query[view];
    // A query that was used before would otherwise look for its old hit first instead of testing
    // the list head.
    q.ResetSearch();
    views.position[view] = list.Head();
    if (q.Patterns().empty()) return FindOutcome::Ended;
    bool message = false;
    if (q.FindNext(list, view, views.position[view], 0, coding, today, hit, &message)) {
        q.m_bHasHit = true;
        views.hasHit[view] = true;
        return FindOutcome::Hit;
    }
    q.m_bHasHit = false;
    views.hasHit[view] = false;
    return message ? FindOutcome::NoMatch366 : FindOutcome::NoMore;
}

FindOutcome RepeatFind(FindViews& views, int view, int direction, const FoundList& list, scan::TimeCoding coding,
                       const CalendarDate& today, FindHit* hit) {
    if (view < 0 || view > 2 || !views.query[view]) return FindOutcome::NoMore;
    FindQuery& q = *views.query[view];
    bool message = false;
    // Without an earlier hit FindNext is not called at all, so message stays false and the result
    // is NoMore.
    if (q.m_bHasHit && q.FindNext(list, view, views.position[view], direction, coding, today, hit, &message))
        return FindOutcome::Hit;
    q.m_strLastHit.clear();
    views.hasHit[view] = false;
    return message ? FindOutcome::NoMatch366 : FindOutcome::NoMore;
}

}  // namespace morvane
