// Find Files: one view's find criteria, its patterns and its search state,
// and the matching rules of a found item against them. The dialog and the
// quick-search box edit a FindQuery; the console keeps one per view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundListView.h"
#include "scan/MaskFilter.h"

namespace morvane {

class FoundList;

// Splits a find text on ';' (',' is an ordinary character). A ';' is
// appended when the text lacks one at its end; in every pattern but the
// first, leading spaces are dropped. At most kMaxFindPatterns patterns are
// kept (further ones are ignored).
inline constexpr size_t kMaxFindPatterns = 25;
std::vector<std::u16string> SplitFindPatterns(std::u16string_view text);

// The analysis of one pattern (worked out once per search).
struct FindPattern {
    enum class Form { Plain, Question, Star };
    std::u16string namePart;
    std::u16string extPart;
    bool extCompare = false;
    bool wholeName = false;
    Form form = Form::Plain;
};
FindPattern AnalyseFindPattern(std::u16string_view pattern);

// The name test of one analysed pattern (base/extension split, the form's
// rule and the extension tests).
bool FindNameMatches(const FindPattern& pattern, std::u16string_view name, bool matchCase);

struct FindCriteria {
    bool matchCase = false;     // m_bMatchCase
    bool deleted = true;        // m_bDeleted
    bool existing = true;       // m_bExisting
    bool sizeOn = false;        // m_bSizeOn
    bool sizeAtLeast = true;    // "at least" (else "at most")
    uint64_t sizeLimit = 0;     // m_llSizeLimit, bytes
    bool dateOn = false;        // m_bDateOn
    bool createdDate = false;   // m_bCreatedDate
    bool modifiedDate = false;  // m_bModifiedDate
    bool lastMonths = false;    // m_bLastMonths
    bool lastDays = false;      // m_bLastDays
    bool between = false;       // m_bBetween
    uint32_t months = 1;        // m_nMonths
    int32_t days = 1;           // m_nDays
    CalendarDate start;         // picker 1248
    CalendarDate end;           // picker 1249
};

bool SizeMatches(const FoundItem& r, const FindCriteria& c);
bool DateMatches(const FoundItem& r, const FindCriteria& c, scan::TimeCoding coding, const CalendarDate& today,
                 bool questionForm);
bool IsBetweenDates(const CalendarDate& date, const CalendarDate& a, const CalendarDate& b);

// Where a hit is: the record, its parent id in the view and its item id,
// and the parent folder's item in the view's tree (0 when it has none).
struct FindHit {
    FoundHandle node = 0;
    int32_t parentId = 0;
    int32_t itemId = 0;
    TreeItemHandle folderItem = 0;
};

class FindQuery {
public:
    FindCriteria criteria;

    // Trims the text, keeps it with a ';' at its end (m_strPatternText) and
    // splits it; resets the search state. False when the trimmed text is empty.
    bool SetPatternText(std::u16string_view text);
    const std::u16string& PatternText() const { return m_strPatternText; }
    const std::vector<std::u16string>& Patterns() const { return m_patterns; }

    // One search step from `position` (the view's find position, moved to
    // the hit). direction 0 forward, 1 backward; no wrap-around.
    bool FindMatchNext(const FoundList& list, int view, FoundHandle& position, int direction, scan::TimeCoding coding,
                       const CalendarDate& today, FindHit* hit = nullptr);

    // FindNext: false with *noMatchMessage (366) when nothing was found in
    // the whole search so far.
    bool FindNext(const FoundList& list, int view, FoundHandle& position, int direction, scan::TimeCoding coding,
                  const CalendarDate& today, FindHit* hit, bool* noMatchMessage);

    // The node test of one record against every pattern.
    bool NodeMatches(const FoundItem& r, std::u16string_view name, int view, scan::TimeCoding coding,
                     const CalendarDate& today) const;

    bool m_bHasHit = false;
    bool m_bFoundInSearch = false;
    std::u16string m_strLastHit;
    void ResetSearch();

private:
    std::u16string m_strPatternText;
    std::vector<std::u16string> m_patterns;
    std::vector<FindPattern> m_analysis;
};

// The console's find state for its three views (m_pFindDlg, m_bFindHasHit,
// m_strLastFindText and each tree's m_pFindPos).
struct FindViews {
    std::array<std::unique_ptr<FindQuery>, 3> query;  // m_pFindDlg
    std::array<bool, 3> hasHit{};                     // m_bFindHasHit
    std::array<std::u16string, 3> lastFindText;       // m_strLastFindText
    std::array<FoundHandle, 3> position{};            // m_pFindPos of each view's tree
};

enum class FindOutcome { Hit, NoMatch366, NoMore, Ended };

// Search Now: registers the query for the view, starts at the list head and
// searches forward. NoMatch366 when nothing at all was found; Ended when
// the pattern text was empty (no search).
FindOutcome SearchNow(FindViews& views, int view, std::unique_ptr<FindQuery> query, const FoundList& list,
                      scan::TimeCoding coding, const CalendarDate& today, FindHit* hit);
// The console's Find command before the dialog: keeps the old text when it
// had hits, resets the Classic position, drops the view's object.
void BeginFind(FindViews& views, int view, FoundHandle listHead);
// Find next (0) or previous (1), for "->", F3 and Shift+F3: Hit, NoMore
// (the search ended now) or NoMatch366.
FindOutcome RepeatFind(FindViews& views, int view, int direction, const FoundList& list, scan::TimeCoding coding,
                       const CalendarDate& today, FindHit* hit);

}  // namespace morvane
