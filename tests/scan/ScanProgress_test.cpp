// The progress state the scan and saving dialogs poll: one rule for stepping
// a bar past its end, one for bringing a bar into a widget's int range, and
// the texts of both dialogs' lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"
#include "scan/ScanSink.h"

using namespace morvane;

namespace {

// One stepping example: the bar's range, where it stands, how far it steps, and the position it
// must show afterwards.
struct StepCase {
    const char* name;
    int64_t low, high, pos, step;
    int64_t expected;
};

// A sum past the high end keeps only its excess, counted from low: 95 + 10 is 105, 5 past 100, so
// the bar lands on 5. Whole multiples of the range drop out, as 0 + 43 over 0..10 gives 3, but an
// exact multiple lands on high and not on low: 10 + 10 gives 10. Sums below low are left as they
// are.
const StepCase kStepCases[] = {
    {"inside the range", 0, 100, 40, 10, 50},
    {"onto the high end", 0, 100, 90, 10, 100},
    {"one past the end starts over after low", 0, 100, 100, 1, 1},
    {"the excess is carried", 0, 100, 95, 10, 5},
    {"a step of the whole range lands on high", 0, 10, 10, 10, 10},
    {"a step longer than the range stays inside", 0, 10, 0, 3 + 10 * 4, 3},
    {"a range not starting at 0", 50, 60, 58, 5, 53},
    {"a position left beyond the range wraps", 0, 5, 10, 1, 1},
    {"an empty range keeps low", 7, 7, 7, 1, 7},
    {"an inverted range keeps low", 10, 0, 0, 11, 10},
    {"a negative step is not wrapped", 0, 100, 5, -10, -5},
    {"byte counts beyond 32 bits", 0, int64_t(1) << 40, (int64_t(1) << 40) - 1, 3, 2},
};

// The maximum and value are what the widget gets. The value is counted from low, so 150 in
// 100..300 becomes 50 of 200.
struct ScaleCase {
    const char* name;
    int64_t low, high, pos;
    int maximum, value;
};

// Ranges above INT_MAX / 2 are halved until they fit, and the position with them. A range of 2^30
// is one too many and becomes 2^29, taking 1001 to 500; 2^40 needs eleven halvings to reach 2^29,
// which takes 2^39 to 2^28.
const ScaleCase kScaleCases[] = {
    {"a small range as it is", 0, 100, 40, 100, 40},
    {"a range not starting at 0", 100, 300, 150, 200, 50},
    {"a position below the range", 0, 100, -5, 100, 0},
    {"a position beyond the range", 0, 100, 250, 100, 100},
    {"an empty range shows 0..1", 0, 0, 0, 1, 0},
    {"an inverted range is swapped", 100, 0, 30, 100, 30},
    {"INT_MAX/2 needs no scaling", 0, INT_MAX / 2, 1000, INT_MAX / 2, 1000},
    {"one more halves both", 0, int64_t(INT_MAX / 2) + 1, 1001, (INT_MAX / 2 + 1) / 2, 500},
    {"sector counts of a large disk", 0, int64_t(1) << 40, int64_t(1) << 39, 1 << 29, 1 << 28},
};

}  // namespace

TEST(ScanProgress, SteppingPastTheEndWrapsInsideTheRange) {
    for (const StepCase& c : kStepCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SteppedBarPos(c.low, c.high, c.pos, c.step), c.expected);
        // Both bars of the state step by the same rule.
        ScanProgressState state;
        state.SetMainRange(c.low, c.high);
        state.SetMainPos(c.pos);
        state.SetMainStep(c.step);
        state.StepMain();
        state.SetSecondRange(c.low, c.high);
        state.SetSecondPos(c.pos);
        state.SetSecondStep(c.step);
        state.StepSecond();
        // Taken only after both bars have stepped, so a step that moved the other bar as well
        // would show here.
        const ScanProgressSnapshot s = state.Snapshot();
        EXPECT_EQ(s.mainPos, c.expected);
        EXPECT_EQ(s.secondPos, c.expected);
    }
}

TEST(ScanProgress, StepsCycleThroughTheRange) {
    // From 0 by 1 over 0..3: 1 2 3, then 1 2 3 again (never beyond high).
    ScanProgressState state;
    state.SetMainRange(0, 3);
    state.SetMainPos(0);
    state.SetMainStep(1);
    std::vector<int64_t> seen;
    for (int i = 0; i < 6; ++i) {
        state.StepMain();
        seen.push_back(state.Snapshot().mainPos);
    }
    // Low itself does not come back after the start: 3 + 1 is one past the end and goes straight
    // to 1.
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 1, 2, 3}));
}

TEST(ScanProgress, BarsAreScaledIntoTheWidgetRange) {
    for (const ScaleCase& c : kScaleCases) {
        SCOPED_TRACE(c.name);
        const BarView v = ScaleBar(c.low, c.high, c.pos);
        EXPECT_EQ(v.maximum, c.maximum);
        EXPECT_EQ(v.value, c.value);
        // Positions outside the range are in the table too, so these bounds hold for -5 and 250 as
        // well as for ordinary positions.
        EXPECT_GE(v.value, 0);
        EXPECT_LE(v.value, v.maximum);
    }
}

TEST(ScanProgress, PositionsSetDirectlyAreKeptAsGiven) {
    ScanProgressState state;
    state.SetMainRange(0, 100000);
    state.SetMainPos(100000);
    state.SetSecondRange(0, 10);
    // Only a step wraps. A position set directly is stored raw, even at 25 in a range of 0..10.
    state.SetSecondPos(25);
    const ScanProgressSnapshot s = state.Snapshot();
    EXPECT_EQ(s.mainPos, 100000);
    EXPECT_EQ(s.secondPos, 25);  // the display clamps it
    EXPECT_EQ(ScaleBar(s.secondLow, s.secondHigh, s.secondPos).value, 10);
}

TEST(ScanProgress, TextsOfBothDialogsAndTheirHistory) {
    ScanProgressState state;
    // Has to be on before the first SetText, since the history holds only texts set while it is
    // kept.
    state.KeepTextHistory(true);
    const struct {
        int id;
        const char* text;
    } texts[] = {{IDC_SCAN_TEXT_1, "one"},   {IDC_SCAN_TEXT_2, "two"}, {IDC_SCAN_TEXT_3, "three"},
                 {IDC_SAVE_TEXT_TOP, "top"}, {1231, "folder"},         {1232, "file"},
                 {1207, "not a text line"}};
    for (const auto& t : texts) state.SetText(t.id, t.text);
    const ScanProgressSnapshot s = state.Snapshot();
    EXPECT_EQ(s.text1214, "one");
    EXPECT_EQ(s.text1215, "two");
    EXPECT_EQ(s.text1216, "three");
    EXPECT_EQ(s.text1228, "top");
    EXPECT_EQ(s.text1231, "folder");
    EXPECT_EQ(s.text1232, "file");
    // Each entry is the control id, a tab and the text, in call order. Seven texts were set but
    // six are kept, because 1207 belongs to no line.
    EXPECT_EQ(state.TextHistory(), (std::vector<std::string>{"1214\tone", "1215\ttwo", "1216\tthree", "1228\ttop",
                                                             "1231\tfolder", "1232\tfile"}));
    // Switching the history off stops new entries but keeps the six old ones, and the line itself
    // still changes.
    state.KeepTextHistory(false);
    state.SetText(IDC_SCAN_TEXT_1, "later");
    EXPECT_EQ(state.TextHistory().size(), 6u);
    EXPECT_EQ(state.Snapshot().text1214, "later");
}

// The scan dialog's lines as the engines name them: the stage and the entry
// count on the top line, the reading position on the bottom one.
TEST(ScanProgress, SinkWritesTheNamedLinesOfTheScanDialog) {
    ScanProgressState state;
    state.KeepTextHistory(true);
    BasicScanSink sink;
    sink.SetProgress(&state);
    sink.ShowStage("stage");
    sink.ShowPosition("Reading sector 8 of 16");
    sink.ShowEntryCount(3);
    // The entry count goes to the same line as the stage, 1214, so it replaces the stage on screen
    // while the history shows both. Its wording comes from the string table, so the test follows a
    // change of that text.
    EXPECT_EQ(state.TextHistory(), (std::vector<std::string>{"1214\tstage", "1216\tReading sector 8 of 16",
                                                             "1214\t3 " + LoadString(IDS_ENTRIES_FOUND)}));
}

TEST(ScanProgress, StopAndEnd) {
    ScanProgressState state;
    EXPECT_TRUE(state.Snapshot().stopEnabled);
    EXPECT_FALSE(state.Snapshot().secondShown);
    state.EnableStop(false);
    state.ShowSecond(true);
    EXPECT_FALSE(state.Snapshot().stopEnabled);
    EXPECT_TRUE(state.Snapshot().secondShown);
    EXPECT_FALSE(state.Ended());
    state.ScanEnded();
    // The end is visible both directly and in the snapshot, which is what a polling dialog reads.
    EXPECT_TRUE(state.Ended());
    EXPECT_TRUE(state.Snapshot().ended);
}
