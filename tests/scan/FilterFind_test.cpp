// The results filter (masks, criteria, date windows, the Filtered Tree) and
// Find Files (patterns, the matching rules, the walk).
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "scan/FindQuery.h"
#include "scan/FoundList.h"
#include "scan/MaskFilter.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

TEST(MaskText, Splitting) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitMaskText("*.jpg;*.png"), (V{"*.jpg", "*.png"}));
    EXPECT_EQ(SplitMaskText("*.jpeg;*.gif"), (V{"*.jpeg", "*.gif"}));
    // An empty entry between two separators is kept, whereas the one after a trailing separator,
    // as in the next check, is dropped.
    EXPECT_EQ(SplitMaskText("*.doc;;*.txt"), (V{"*.doc", "", "*.txt"}));
    EXPECT_EQ(SplitMaskText("*.doc;"), (V{"*.doc"}));
    // Blanks are not trimmed. The second mask keeps its leading blank, and the last check of this
    // test shows the effect: a.png does not match it.
    EXPECT_EQ(SplitMaskText("*.jpg; *.png"), (V{"*.jpg", " *.png"}));
    EXPECT_EQ(SplitMaskText("*.a,*.b"), (V{"*.a", "*.b"}));
    // A lone star gives an empty list, and an empty list lets through names with a dot only, as
    // the x.any and noext checks of the next test show.
    EXPECT_TRUE(SplitMaskText("*").empty());
    // Each mask is cut to 255 characters, so the 600 typed here do not survive.
    EXPECT_EQ(SplitMaskText(std::string(600, 'x'))[0].size(), 255u);
    EXPECT_FALSE(MatchFileMasks(u"a.png", SplitMaskText("*.jpg; *.png")));
}

TEST(MaskText, ChecksAndNames) {
    MaskFilter f;
    ResetMaskFilter(f);
    f.bSizeMinOn = 1;
    f.llSizeMin = 100 * 1024;
    // 0 means the filter is acceptable; a failed check returns a nonzero code that says which
    // limit is wrong.
    EXPECT_EQ(CheckMaskFilter(f, 0, 0), 0u);  // a lower limit alone passes
    f.bSizeMaxOn = 1;
    f.llSizeMax = 50 * 1024;
    // The lower limit of 100 KB lies above the upper one of 50 KB, and this contradiction has its
    // own code.
    EXPECT_EQ(CheckMaskFilter(f, 0, 0), 370u);
    // The size conflict is removed first so that the next code can only come from the day figure,
    // passed as the second argument. The days are then cleared in the same way before the month
    // figure is tried through the third.
    f.bSizeMaxOn = 0;
    f.nLastDays = 1;
    EXPECT_EQ(CheckMaskFilter(f, 366, 0), 368u);
    f.nLastDays = 0;
    f.nLastMonths = 2;
    EXPECT_EQ(CheckMaskFilter(f, 0, 1000), 369u);
    const std::vector<std::string> jpg = {"*.JPG"};
    EXPECT_TRUE(MatchFileMasks(u"photo.jpg", jpg));
    // Only the end of the name counts: this one ends in .bak, so the jpg in the middle does not
    // help.
    EXPECT_FALSE(MatchFileMasks(u"archive.jpg.bak", {"*.jpg"}));
    EXPECT_TRUE(MatchFileMasks(u"x.any", {}));
    EXPECT_FALSE(MatchFileMasks(u"noext", {}));
    // A mask is not a general wildcard pattern. Text before the star makes it miss even a name
    // that a shell would match.
    EXPECT_FALSE(MatchFileMasks(u"a.jpg", {"a*.jpg"}));
}

TEST(DateWindows, Days) {
    const CalendarDate jan10{10, 1, 2013};
    EXPECT_TRUE(IsWithinLastDays(45, {3, 1, 2013}, jan10));
    EXPECT_TRUE(IsWithinLastDays(45, {25, 11, 2012}, jan10));
    EXPECT_FALSE(IsWithinLastDays(45, {24, 11, 2012}, jan10));
    // A date after today is outside the window, however large the window is.
    EXPECT_FALSE(IsWithinLastDays(45, {1, 1, 2014}, jan10));
    const CalendarDate mar15{15, 3, 2013};
    // 10 February 2012 lies 399 days before 15 March 2013, with the leap day included. Counting
    // today as day 1 it is day 400 and still inside, while the day before is out.
    EXPECT_TRUE(IsWithinLastDays(400, {10, 2, 2012}, mar15));
    EXPECT_FALSE(IsWithinLastDays(400, {9, 2, 2012}, mar15));
    EXPECT_TRUE(IsWithinLastDays(800, {5, 1, 2011}, mar15));
    EXPECT_FALSE(IsWithinLastDays(800, {4, 1, 2011}, mar15));
    EXPECT_TRUE(IsWithinLastDays(800, {1, 1, 2012}, mar15));
    EXPECT_TRUE(IsWithinLastDays(10, {1, 1, 2013}, {10, 1, 2013}));  // d0 == R: day 1
    // Counted the same way, 31 December is day 11 of a window of 10.
    EXPECT_FALSE(IsWithinLastDays(10, {31, 12, 2012}, {10, 1, 2013}));
    // An all-zero date means there is none, and it never falls inside a window.
    EXPECT_FALSE(IsWithinLastDays(5, {0, 0, 0}, mar15));
}

TEST(DateWindows, MonthsAndSeconds) {
    const CalendarDate mar15{15, 3, 2013};
    // The edge keeps today's day of the month: the 15th of January is in and the 14th is out.
    EXPECT_TRUE(IsWithinLastMonths(3, {15, 1, 2013}, mar15));
    EXPECT_FALSE(IsWithinLastMonths(3, {14, 1, 2013}, mar15));
    EXPECT_FALSE(IsWithinLastMonths(3, {31, 12, 2012}, mar15));
    EXPECT_TRUE(IsWithinLastMonths(14, {15, 1, 2012}, mar15));
    // Seconds are counted from 30 December 1899, the zero day of OLE Automation dates, so 1
    // January 1900 is two days on.
    EXPECT_EQ(DateToSeconds(1899, 12, 30), 0);
    EXPECT_EQ(DateToSeconds(1900, 1, 1), 2 * 86400);
}

// Builds a file record whose modified date is packed the FAT way: years since 1980 from bit 9, the
// month from bit 5, the day below. 1 March 2013 gives 33 * 512 + 3 * 32 + 1 = 16993. Years before
// 1980 cannot be expressed. The record starts zeroed and no creation time is set, which the tests
// below use as an absent date.
FoundItem FatFile(int32_t id, int32_t parent, uint64_t size, int y, int m, int d, uint8_t flags = 0) {
    FoundItem r{};
    r.itemId = id;
    r.parentId = parent;
    r.attr = FOUND_ATTR_FILE;
    r.size = size;
    r.flags = flags;
    StoreU32(r.modified + 4, static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d));
    return r;
}

// Gives each test a fresh list: the root holds a, a holds b, and b holds c. Two JPEG files lie in
// c, the deleted top.jpg lies in the root, and notes.txt and README lie in a. The expected counts
// below all follow from these five files, so changing one of them shifts several tests.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        list.SetScanMode(SCAN_QUICK);
        list.InsertRootNode(0, u"Root");
        Folder(1, 0, u"a");
        Folder(2, 1, u"b");
        Folder(3, 2, u"c");
        File(FatFile(10, 3, 5000, 2013, 3, 1), u"deep.jpg");
        File(FatFile(11, 3, 100, 2013, 3, 31), u"second.JPG");
        File(FatFile(12, 0, 200, 2013, 2, 28, FOUND_FLAG_DELETED), u"top.jpg");
        File(FatFile(13, 1, 300, 2013, 4, 1), u"notes.txt");
        File(FatFile(14, 1, 300, 2013, 4, 1), u"README");
    }
    void Folder(int32_t id, int32_t parent, const char16_t* name) {
        FoundItem r{};
        r.itemId = id;
        r.parentId = parent;
        r.attr = FOUND_ATTR_FOLDER;
        list.AddFoundItem(r, name);
    }
    void File(FoundItem r, const char16_t* name) { list.AddFoundItem(r, name); }
    // Fixes the current day at 10 April 2013, so the date windows give the same result whenever
    // the tests run.
    FilterRunOptions Today() {
        FilterRunOptions o;
        o.today = [] { return CalendarDate{10, 4, 2013}; };
        return o;
    }
    FoundList list;
};

TEST_F(FilterTest, MasksBuildTheFilteredTreeWithFolderChains) {
    MaskFilter f;
    ResetMaskFilter(f);
    const FilterCounters c = RunMaskFilter(list, f, {"*.jpg"}, scan::TimeCoding::Fat, Today());
    // deep.jpg, second.JPG and top.jpg match, since case is ignored. Their sizes 5000, 100 and 200
    // add up to the 5300 bytes checked next.
    EXPECT_EQ(c.files, 3);
    EXPECT_EQ(c.bytes, 5300u);
    EXPECT_EQ(c.folders, 2);  // the root and one chain a/b/c
    // Entries are files plus counted folders, 3 + 2. The chain a/b/c counts as a single folder
    // here although it takes three nodes in the tree.
    EXPECT_EQ(c.entries, 5);
    EXPECT_EQ(FilterProgressText(c), "Total 5 Entries processed in 3 file(s) in 2 folder(s)");
    // Held to the end of the test, so the tree reference, the record and the handles below all
    // describe the same state.
    auto lock = list.Lock();
    const FoundTree& tree = list.TreeLocked(VIEW_FILTERED);
    EXPECT_EQ(tree.Node(tree.Root()).text, u"Filtered Files");
    EXPECT_EQ(tree.Size(), 4u);  // root, a, b, c
    const FoundItem& c3 = list.RecordLocked(list.FirstFolderByItemIdUnlocked(3));
    EXPECT_TRUE(IsFiltered(c3));
    // The node of c must hang under the node of b, which shows that the real hierarchy is rebuilt
    // and not flattened. The unary plus passes a copy of the member's value to EXPECT_EQ, which
    // takes its arguments by reference.
    EXPECT_EQ(tree.Node(c3.filteredItem).parent, +list.RecordLocked(list.FirstFolderByItemIdUnlocked(2)).filteredItem);
}

TEST_F(FilterTest, CriteriaTable) {
    struct Case {
        const char* what;
        std::vector<std::string> masks;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*set)(MaskFilter&);
        int files;
    } cases[] = {
        {"*.* passes dotless names", {"*.*"}, [](MaskFilter&) {}, 5},
        {"empty list: names with a dot", {}, [](MaskFilter&) {}, 4},
        {"deleted only", {"*.*"}, [](MaskFilter& f) { f.bExisting = 0; }, 1},
        {"existing only", {"*.*"}, [](MaskFilter& f) { f.bDeleted = 0; }, 4},
        {"neither: all", {"*.*"}, [](MaskFilter& f) { f.bDeleted = f.bExisting = 0; }, 5},
        {"size at least 300",
         {"*.*"},
         [](MaskFilter& f) {
             // The limit is inclusive: 5000 passes, and so do the two files of exactly 300 bytes.
             f.bSizeMinOn = 1;
             f.llSizeMin = 300;
         },
         3},
        {"size up to 300",
         {"*.*"},
         [](MaskFilter& f) {
             // Inclusive as well: 100, 200 and the two files of 300 pass, and only the one of 5000
             // is left out.
             f.bSizeMaxOn = 1;
             f.llSizeMax = 300;
         },
         4},
        {"between March, reversed pickers",
         {"*.*"},
         [](MaskFilter& f) {
             // The left date, 31 March, is later than the right one, 1 March, and the range still
             // works. Both ends are inclusive, as the two hits are dated exactly on them. The
             // arrays hold year, month and day in that order.
             f.bDateModified = 1;
             f.bBetweenOn = 1;
             f.betweenLeft[0] = 2013;
             f.betweenLeft[1] = 3;
             f.betweenLeft[2] = 31;
             f.betweenRight[0] = 2013;
             f.betweenRight[1] = 3;
             f.betweenRight[2] = 1;
         },
         2},
        {"last 10 days",
         {"*.*"},
         [](MaskFilter& f) {
             // Counting 10 April as day 1, the window reaches back to 1 April. The two files of
             // that day pass, and 31 March is just outside.
             f.bDateModified = 1;
             f.bLastDaysOn = 1;
             f.nLastDays = 10;
         },
         2},
        {"last month",
         {"*.*"},
         [](MaskFilter& f) {
             // One month back from 10 April is 10 March, so 31 March and the two files of 1 April
             // pass, while 1 March and 28 February do not.
             f.bDateModified = 1;
             f.bLastMonthsOn = 1;
             f.nLastMonths = 1;
         },
         3},
        {"a window with N 0 does not filter",
         {"*.*"},
         [](MaskFilter& f) {
             // The window is switched on but its length stays at the reset value 0, so all five
             // files must pass.
             f.bDateModified = 1;
             f.bLastDaysOn = 1;
         },
         5},
        {"created date absent",
         {"*.*"},
         [](MaskFilter& f) {
             // None of the records has a creation date, and a missing date fails the condition
             // instead of being ignored.
             f.bDateCreated = 1;
             f.bLastDaysOn = 1;
             f.nLastDays = 10;
         },
         0},
    };
    for (auto& c : cases) {
        MaskFilter f;
        // The filter starts from its defaults in each case, but the list is shared by all of them.
        // A run must therefore replace the marks and counts of the one before, or later rows would
        // come out wrong.
        ResetMaskFilter(f);
        c.set(f);
        EXPECT_EQ(RunMaskFilter(list, f, c.masks, scan::TimeCoding::Fat, Today()).files, c.files) << c.what;
    }
}

TEST_F(FilterTest, TheWorkerOnTheApplicationState) {
    AppState app;
    // The list is a member of the fixture, so the shared pointer gets a deleter that does nothing.
    // An ordinary one would free memory it does not own.
    app.scan.m_pFoundList = std::shared_ptr<FoundList>(&list, [](FoundList*) {});
    ResetMaskFilter(app.scan.m_maskFilter);
    app.scan.m_pViewMaskList = {"*.txt"};
    app.scan.m_bAbort = 1;  // cleared by the worker before it starts
    const std::string text = RunFilterWorker(app, Today());
    // Only notes.txt matches. It brings the root and the chain to a, so 1 file and 2 folders make
    // 3 entries, although no hit lies in the root itself.
    EXPECT_EQ(text, "Total 3 Entries processed in 1 file(s) in 2 folder(s)");
    EXPECT_EQ(app.scan.m_nFilterFiles, 1);
    // The busy flag must be back at 0 once the worker has returned.
    EXPECT_EQ(app.scan.m_bConsoleBusy.load(), 0);
    EXPECT_TRUE(IsFiltered(list.Record(1)));
    EXPECT_NE(+list.Record(1).filteredItem, 0u);
    // Marks in the Filtered view count filtered records only.
    auto root = [&] {
        auto l = list.Lock();
        return list.TreeLocked(VIEW_FILTERED).Root();
    }();
    // Ticking the root reaches notes.txt alone, one file of 300 bytes, and not the four files that
    // the filter left out.
    const TreeClickResult r = list.ClickTreeCheck(VIEW_FILTERED, root, 0);
    EXPECT_EQ(r.counts.files, 1);
    EXPECT_EQ(r.counts.bytes, 300u);
}

// ---- Find ----

TEST(FindPatterns, Splitting) {
    using V = std::vector<std::u16string>;
    EXPECT_EQ(SplitFindPatterns(u"a;b"), (V{u"a", u"b"}));
    EXPECT_EQ(SplitFindPatterns(u"a;b;"), (V{u"a", u"b"}));
    // Blanks are dropped after a semicolon but kept at the very start and inside a pattern. The
    // empty pattern between the two semicolons is kept too.
    EXPECT_EQ(SplitFindPatterns(u" a;  b c;;d"), (V{u" a", u"b c", u"", u"d"}));
    // A comma is ordinary text here, whereas SplitMaskText treats it as a separator.
    EXPECT_EQ(SplitFindPatterns(u"x,y"), (V{u"x,y"}));
    // Thirty separators would give far more empty patterns than allowed, so the list is cut at the
    // maximum.
    EXPECT_EQ(SplitFindPatterns(std::u16string(30, u';')).size(), kMaxFindPatterns);
}

// The rows pin down Find's own rules, which differ from shell wildcards. Plain text such as doc is
// found anywhere in a name, a* needs at least one more character, and *.* misses .profile yet hits
// the dotless x. Some patterns also change their result with matchCase, so a change to the matcher
// has to be compared with each row.
TEST(FindPatterns, MatchingRules) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool matchCase;
        bool hit;
    } cases[] = {
        {u"doc", u"mydocs.txt", false, true},
        {u"readme.txt", u"README.TXT", false, true},
        {u"readme.txt", u"README.TXT", true, false},
        {u"readme.txt", u"readme.doc", false, false},
        {u"readme.txt", u"readme2.doc", false, true},
        {u".txt", u"a.txt", false, true},
        {u".txt", u"a.doc", false, false},
        {u"a*", u"a", false, false},
        {u"a*", u"ab", false, true},
        {u"*", u"x", false, true},
        {u"*.TXT", u"notes.txt", false, true},
        {u"*.TXT", u"notes", false, false},
        {u"*.txt", u"notes.TXT", true, false},
        {u"*.*", u".profile", false, false},
        {u"*.*", u"x", false, true},
        {u"name.", u"name.txt", false, true},
        {u"name.", u"name.txt", true, false},
        {u"name.", u"name", true, true},
        {u"a.*x", u"a.x", false, false},
        {u"a.*x", u"a.doc", true, true},
        {u"?", u"a", false, true},
        {u"?", u"ab", false, false},
        {u"a?c", u"abc", false, true},
        {u"a?c", u"ABC", false, true},
        {u"a?c", u"ABC", true, false},
        {u"a?c", u"abcd", false, false},
        {u"*b*", u"abc", false, true},
        {u"*B*", u"abc", false, true},
        {u"*B*", u"abc", true, false},
        {u"a*c", u"abbbc", false, true},
        {u"a*c", u"abbbd", false, false},
        {u"*bc*f", u"xbcdef", false, true},
        {u"*bc*f", u"xbdcef", false, false},
        {u"x*y*z", u"xaaybbz", false, true},
        {u"x*y*z", u"xaazbby", false, false},
    };
    for (const Case& c : cases) {
        // The pattern is analysed without knowing about case; the flag is given only when a name
        // is compared.
        const FindPattern a = AnalyseFindPattern(c.pattern);
        // The failure message copies the UTF-16 texts into narrow strings unit by unit, which is
        // enough because the rows hold ASCII only.
        EXPECT_EQ(FindNameMatches(a, c.name, c.matchCase), c.hit)
            << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern)) << " / "
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
}

TEST(FindConditions, SizeDateAndBetween) {
    FindCriteria c;
    c.sizeOn = true;
    c.sizeLimit = 0;
    FoundItem root{};
    root.itemId = 5;
    FoundItem f = FatFile(7, 5, 10, 2013, 3, 1);
    // Its size of 0 would satisfy a lower limit of 0, so the refusal comes from the record not
    // being a file.
    EXPECT_FALSE(SizeMatches(root, c));
    EXPECT_TRUE(SizeMatches(f, c));
    c.sizeAtLeast = false;
    c.sizeLimit = 9;
    EXPECT_FALSE(SizeMatches(f, c));
    c.dateOn = true;
    c.modifiedDate = true;
    c.between = true;
    // The start is later than the end, as with the reversed pickers of the results filter. The
    // file's date equals the earlier one, so the range must be put in order and include its ends.
    c.start = {31, 3, 2013};
    c.end = {1, 3, 2013};
    EXPECT_TRUE(DateMatches(f, c, scan::TimeCoding::Fat, {1, 4, 2013}, false));
    // This record has no modified date, so a date condition cannot be met.
    EXPECT_FALSE(DateMatches(root, c, scan::TimeCoding::Fat, {1, 4, 2013}, false));
    EXPECT_TRUE(IsBetweenDates({31, 3, 2013}, {1, 3, 2013}, {31, 3, 2013}));
    c.createdDate = true;
    c.modifiedDate = false;
    EXPECT_FALSE(DateMatches(f, c, scan::TimeCoding::Fat, {1, 4, 2013}, false));  // no creation date
}

TEST(FindWalk, ForwardBackwardAndTheEnd) {
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    list.InsertRootNode(0, u"Root");
    // Items 10 and 12 are named a.txt, 11 and 13 b.txt, so a search for a.txt has exactly two hits
    // with a miss after each.
    for (int i = 0; i < 4; ++i) {
        FoundItem r = FatFile(10 + i, 0, 1, 2013, 1, 1);
        list.AddFoundItem(r, i % 2 ? u"b.txt" : u"a.txt");
    }
    FindViews views;
    auto q = std::make_unique<FindQuery>();
    ASSERT_TRUE(q->SetPatternText(u"  a.txt  "));
    // The outer blanks are trimmed and a closing semicolon is added to the stored text.
    EXPECT_EQ(q->PatternText(), u"a.txt;");
    FindHit hit;
    const CalendarDate today{1, 1, 2014};
    // The query is moved into the search. The repeats below pass none, so they depend on what
    // views has kept, and views must outlive them.
    ASSERT_EQ(SearchNow(views, VIEW_CLASSIC, std::move(q), list, scan::TimeCoding::Fat, today, &hit), FindOutcome::Hit);
    const int32_t first = hit.itemId;
    EXPECT_EQ(first, 10);
    // The third argument gives the direction: 0 searches forward from the last hit, 1 backward.
    ASSERT_EQ(RepeatFind(views, VIEW_CLASSIC, 0, list, scan::TimeCoding::Fat, today, &hit), FindOutcome::Hit);
    EXPECT_EQ(hit.itemId, 12);
    // Backwards finds the earlier hit again.
    ASSERT_EQ(RepeatFind(views, VIEW_CLASSIC, 1, list, scan::TimeCoding::Fat, today, &hit), FindOutcome::Hit);
    EXPECT_EQ(hit.itemId, 10);
    // Moves forward again to the second hit. After it only item 13 is left, which does not match,
    // so the next repeat ends the search and clears the hit.
    ASSERT_EQ(RepeatFind(views, VIEW_CLASSIC, 0, list, scan::TimeCoding::Fat, today, &hit), FindOutcome::Hit);
    EXPECT_EQ(RepeatFind(views, VIEW_CLASSIC, 0, list, scan::TimeCoding::Fat, today, &hit), FindOutcome::NoMore);
    EXPECT_FALSE(views.hasHit[VIEW_CLASSIC]);
    // The File Type view keeps its own position and object.
    auto t = std::make_unique<FindQuery>();
    t->SetPatternText(u"zzz");
    // A first search without a hit has its own outcome, different from NoMore, which is what a
    // repeat returns when it runs out.
    EXPECT_EQ(SearchNow(views, VIEW_FILE_TYPE, std::move(t), list, scan::TimeCoding::Fat, today, &hit),
              FindOutcome::NoMatch366);
    EXPECT_NE(views.position[VIEW_CLASSIC], views.position[VIEW_FILE_TYPE]);
    BeginFind(views, VIEW_FILE_TYPE, list.Head());
    EXPECT_EQ(views.position[VIEW_CLASSIC], list.Head());  // Find resets the Classic position
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Random patterns and names never read outside either text.
TEST(FindPatterns, RandomPatternsStayInBounds) {
    // The array also holds a terminating zero as its eighth element. Taking the index modulo 7
    // keeps that zero out of the texts.
    const char16_t alphabet[] = u"ab*?.AB";
    // A fixed seed makes every run produce the same patterns, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] {
        // A linear congruential step; unsigned overflow wraps, as intended. The result is taken
        // from bits 16 to 30, because the low bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    int hits = 0;
    for (int i = 0; i < 200000; ++i) {
        std::u16string p, n;
        // Lengths run from 0 to 8, so empty patterns and empty names are tried as well.
        for (uint32_t k = next() % 9; k > 0; --k) p.push_back(alphabet[next() % 7]);
        for (uint32_t k = next() % 9; k > 0; --k) n.push_back(alphabet[next() % 7]);
        hits += FindNameMatches(AnalyseFindPattern(p), n, (next() & 1) != 0) ? 1 : 0;
    }
    // This only shows that the loop reached real matches. A read outside the texts would appear as
    // a crash or in a memory checker, not in this count.
    EXPECT_GT(hits, 0);
}

}  // namespace
}  // namespace morvane
