// The sector range dialog driven as a user would: it opens on the source's
// whole range, the slider's thumbs and the two number fields follow each
// other, typed values out of bounds are corrected when the user leaves the
// field, OK stores the region, Cancel and Esc leave it; run from the option
// panel's Select Range after a choice on the Disk Image page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "ImageScreenFixture.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SectorRangeDialog.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DoubleSlider.h"
#include "gui/ui/XColorListCtrl.h"

namespace morvane {
namespace {

using test::ImageScreen;
using test::SaveGrab;
using test::TheApp;

TEST(SectorRangeRules, ParseClampAndSliderMapping) {
    struct Parse {
        const char* text;
        uint64_t value;
    };
    for (const Parse& c :
         {Parse{"", 0}, Parse{"0", 0}, Parse{"123", 123}, Parse{"0042", 42}, Parse{"18446744073709551615", UINT64_MAX},
          Parse{"18446744073709551616", 0}, Parse{"12a", 0}, Parse{" 5", 0}, Parse{"-5", 0}})
        EXPECT_EQ(ParseSectorText(QString::fromLatin1(c.text)), c.value) << c.text;

    struct Clamp {
        uint64_t first, last, start, end;
        bool startEdited;
        SectorRegion want;
    };
    const Clamp clamps[] = {
        {0, 1000, 10, 20, false, {10, 20}},
        {0, 1000, 600, 500, true, {499, 500}},
        {0, 1000, 600, 500, false, {600, 601}},
        {100, 1100, 50, 500, true, {100, 500}},
        {0, 1000, 0, 5000, false, {0, 1000}},
        {0, 1000, 1000, 1000, true, {999, 1000}},
        {0, 1000, 1000, 1000, false, {999, 1000}},
        {0, 1000, 0, 0, false, {0, 1}},
        {100, 1100, 0, 0, false, {100, 101}},
        {0, 0, 5, 5, false, {0, 0}},
        {0, UINT64_MAX, UINT64_MAX, UINT64_MAX, false, {UINT64_MAX - 1, UINT64_MAX}},
    };
    for (const Clamp& c : clamps) {
        const SectorRegion got = ClampSectorRegion(c.first, c.last, c.start, c.end, c.startEdited);
        EXPECT_EQ(got, c.want) << c.first << ".." << c.last << " " << c.start << "," << c.end << " -> " << got.start
                               << "," << got.end;
        EXPECT_TRUE(IsValidSectorRegion(c.first, c.last, got));
    }

    struct Slide {
        uint64_t first, last;
        double low, high;
        SectorRegion want;
    };
    const Slide slides[] = {
        {0, 10, 0, 10, {0, 10}},
        {0, 10, 1.5, 10, {0, 10}},
        {0, 10, 5.5, 10, {4, 10}},
        {0, 10, 0, 0, {0, 1}},
        {0, 10, 5, 5, {4, 5}},
        {0, 10, 10, 10, {9, 10}},
        {100, 1100, 100, 1100, {100, 1100}},
        {100, 1100, 100.5, 100.5, {100, 101}},
        {0, 0, 0, 0, {0, 0}},
    };
    for (const Slide& c : slides) {
        const SectorRegion got = SliderToFields(c.first, c.last, c.low, c.high);
        EXPECT_EQ(got, c.want) << c.low << "," << c.high << " -> " << got.start << "," << got.end;
    }
}

// Sets the source's range for a dialog opened directly, and puts the state
// back afterwards.
struct RangeScope {
    RangeScope(uint64_t first, uint64_t last) : st(TheApp().State()) {
        saved[0] = st.source.m_llRangeStart;
        saved[1] = st.source.m_llRangeEnd;
        saved[2] = st.source.m_llRegionStart;
        saved[3] = st.source.m_llRegionEnd;
        st.source.m_llRangeStart = first;
        st.source.m_llRangeEnd = last;
        st.source.m_llRegionStart = 11;
        st.source.m_llRegionEnd = 22;
    }
    ~RangeScope() {
        st.source.m_llRangeStart = saved[0];
        st.source.m_llRangeEnd = saved[1];
        st.source.m_llRegionStart = saved[2];
        st.source.m_llRegionEnd = saved[3];
        st.start.m_bRegionDialogOpen = 0;
    }
    AppState& st;
    uint64_t saved[4];
};

// Drags a thumb (0 low, 1 high) so that it lands in the middle of sector
// `value` (values outside the range push it against the end).
void DragThumb(CDoubleSlider* slider, int thumb, double value) {
    slider->ComputeLayout();
    const SliderRect& r = thumb == 0 ? slider->m_rcLowThumb : slider->m_rcHighThumb;
    const QPoint press((r.left + r.right) / 2, slider->height() / 2);
    const double range = slider->m_dMax - slider->m_dMin;
    const int t = slider->m_nThumbSize;
    const double px = (value + 0.5 - slider->m_dMin) * slider->m_nTrackLength / range;
    const int x = static_cast<int>((thumb == 0 ? t / 2 : (3 * t) / 2) + px + 0.5);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, press);
    QTest::mouseMove(slider, QPoint(x, press.y()));
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, press.y()));
    QApplication::processEvents();
}

TEST(SpecifiedRegion, OpensOnTheWholeRangeAndCancelLeavesTheRegion) {
    RangeScope scope(100, 1100);
    CSpecifiedRegion dlg(TheApp());
    dlg.show();
    QApplication::processEvents();
    EXPECT_EQ(scope.st.start.m_bRegionDialogOpen, 1);
    EXPECT_EQ(dlg.StartEdit()->text(), "100");
    EXPECT_EQ(dlg.EndEdit()->text(), "1100");
    EXPECT_EQ(dlg.Slider()->m_dMin, 100.0);
    EXPECT_EQ(dlg.Slider()->m_dMax, 1100.0);
    EXPECT_EQ(dlg.Slider()->m_dLow, 100.0);
    EXPECT_EQ(dlg.Slider()->m_dHigh, 1100.0);
    EXPECT_EQ(dlg.StartEdit()->alignment() & Qt::AlignRight, Qt::AlignRight);
    EXPECT_EQ(dlg.findChild<QWidget*>("1036")->property("title").toString(), "Select Specified Region");
    SaveGrab(&dlg, "region-open");

    std::vector<int> contexts;
    SetHelpHook([&](int id, const QString&) { contexts.push_back(id); });
    QTest::mouseClick(dlg.HelpButton(), Qt::LeftButton);
    SetHelpHook(nullptr);
    EXPECT_EQ(contexts, std::vector<int>{155});

    DragThumb(dlg.Slider(), 0, 600);
    EXPECT_EQ(dlg.StartEdit()->text(), "599");
    QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), IDCANCEL);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(scope.st.start.m_bRegionDialogOpen, 0);
    EXPECT_EQ(scope.st.source.m_llRegionStart, 11u);
    EXPECT_EQ(scope.st.source.m_llRegionEnd, 22u);
}

TEST(SpecifiedRegion, DraggingTheThumbsFillsTheFields) {
    RangeScope scope(0, 10);
    CSpecifiedRegion dlg(TheApp());
    dlg.show();
    QApplication::processEvents();
    ASSERT_GT(dlg.Slider()->m_nTrackLength, 100);
    struct Drag {
        int thumb;
        double value;
        double low, high;  // the thumbs after the drag (sector middles)
        const char* start;
        const char* end;
    };
    const Drag drags[] = {
        {0, 1, 1.5, 10, "0", "10"},  // the start shown is one less than the low thumb
        {0, 5, 5.5, 10, "4", "10"},  //
        {1, 7, 5.5, 7.5, "4", "7"},  //
        {1, 2, 5.5, 5.5, "4", "5"},  // the high thumb stops at the low one
        {0, -3, 0, 5.5, "0", "5"},   // far left: 0, shown as 0
        {1, -3, 0, 0, "0", "1"},     // the high thumb at 0 shows 1
        {1, 20, 0, 10, "0", "10"},   // far right: the range's last sector
    };
    for (const Drag& d : drags) {
        SCOPED_TRACE(std::to_string(d.thumb) + " to " + std::to_string(d.value));
        DragThumb(dlg.Slider(), d.thumb, d.value);
        EXPECT_NEAR(dlg.Slider()->m_dLow, d.low, 0.1);
        EXPECT_NEAR(dlg.Slider()->m_dHigh, d.high, 0.1);
        EXPECT_EQ(dlg.StartEdit()->text(), d.start);
        EXPECT_EQ(dlg.EndEdit()->text(), d.end);
        EXPECT_FALSE(dlg.StartEdit()->property("invalid").toBool());
    }
    DragThumb(dlg.Slider(), 0, 3);
    DragThumb(dlg.Slider(), 1, 8);
    SaveGrab(&dlg, "region-dragged");
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(scope.st.source.m_llRegionStart, 2u);
    EXPECT_EQ(scope.st.source.m_llRegionEnd, 8u);
    EXPECT_EQ(scope.st.start.m_bRegionDialogOpen, 0);
}

TEST(SpecifiedRegion, TypingMovesTheSliderAndLeavingAFieldCorrectsIt) {
    RangeScope scope(100, 1100);
    CSpecifiedRegion dlg(TheApp());
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    QLineEdit* start = dlg.StartEdit();
    QLineEdit* end = dlg.EndEdit();
    struct Step {
        QLineEdit* field;
        const char* keys;
        const char* shown;      // the field's text right after typing
        bool valid;             // the typed pair moves the slider
        double low, high;       // the thumbs after typing
        const char* committed;  // the field after the user leaves it
        const char* otherAfter;
    };
    const Step steps[] = {
        {end, "5", "5", false, 100, 1100, "101", "100"},  // below the start: kept while typing, then clamped
        {end, "500", "500", true, 100, 500, "500", "100"},
        {start, "600", "600", false, 100, 500, "499", "500"},  // the start gives way below the end
        {end, "5000", "5000", false, 499, 500, "1100", "499"},
        {start, "50", "50", false, 499, 1100, "100", "1100"},    // below the range's first sector
        {start, "", "", false, 100, 1100, "100", "1100"},        // cleared: 0, then the first sector
        {start, "2x3y", "23", false, 100, 1100, "100", "1100"},  // digits only
        {start, "250", "250", true, 250, 1100, "250", "1100"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.field == start ? "start " : "end ") + s.keys);
        QLineEdit* other = s.field == start ? end : start;
        QTest::mouseClick(s.field, Qt::LeftButton);
        ASSERT_TRUE(s.field->hasFocus());
        QTest::keyClick(s.field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(s.field, Qt::Key_Backspace);
        QTest::keyClicks(s.field, QString::fromLatin1(s.keys));
        EXPECT_EQ(s.field->text(), s.shown);
        EXPECT_EQ(s.field->property("invalid").toBool(), !s.valid);
        EXPECT_EQ(dlg.Slider()->m_dLow, s.low);
        EXPECT_EQ(dlg.Slider()->m_dHigh, s.high);
        if (std::string(s.keys) == "600") SaveGrab(&dlg, "region-typing-invalid");
        QTest::mouseClick(other, Qt::LeftButton);  // the user leaves the field
        EXPECT_EQ(s.field->text(), s.committed);
        EXPECT_EQ(other->text(), s.otherAfter);
        EXPECT_EQ(dlg.Slider()->m_dLow, ParseSectorText(start->text()));
        EXPECT_EQ(dlg.Slider()->m_dHigh, ParseSectorText(end->text()));
        EXPECT_FALSE(s.field->property("invalid").toBool());
    }
    // Out of bounds typed and OK pressed at once: stored clamped.
    QTest::mouseClick(end, Qt::LeftButton);
    QTest::keyClick(end, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(end, "99999999999");
    QTest::keyClick(end, Qt::Key_Return);  // Enter presses OK
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(scope.st.source.m_llRegionStart, 250u);
    EXPECT_EQ(scope.st.source.m_llRegionEnd, 1100u);
}

// ---- run from the option panel --------------------------------------------------

// Runs `drive` on the region dialog once it is shown (it runs modally).
void WhenRegionDialogShows(QWidget* owner, std::function<void(CSpecifiedRegion&)> drive, int tries = 200) {
    QTimer::singleShot(10, [owner, drive, tries] {
        auto* dlg = owner->findChild<CSpecifiedRegion*>();
        if (dlg && dlg->isVisible()) {
            drive(*dlg);
            return;
        }
        if (tries > 0) WhenRegionDialogShows(owner, drive, tries - 1);
    });
}

TEST(SpecifiedRegion, SelectRangeOfTheImagePanelRunsItOverTheChosenVolume) {
    if (!test::SampleAttached()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    ImageScreen s;
    CDiskImage* page = s.page();
    ASSERT_NE(page, nullptr);
    AppState& st = TheApp().State();
    ASSERT_TRUE(HasTaskScreen(TaskScreen::SpecifiedRegion));
    int row = -1;
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        if (page->VolumeList()->GetItemText(r, 3) == "FAT32" &&
            page->VolumeList()->GetItemText(r, 0).startsWith("sample-disk.img"))
            row = r;
    ASSERT_GE(row, 0);
    const QRect cell = page->VolumeList()->visualItemRect(page->VolumeList()->item(row, 0));
    QTest::mouseClick(page->VolumeList()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    CSliderOptionDlg* panel = s.content()->OptionPanel();
    ASSERT_NE(panel, nullptr);
    const uint64_t sectors = st.source.m_pCurrentDrive->Volume()->sectorCount;
    ASSERT_EQ(st.source.m_llRangeEnd, sectors);
    QWidget* selectRange = panel->Control(IDC_PANEL_SELECT_RANGE);
    ASSERT_TRUE(selectRange->isVisible());

    struct Run {
        const char* name;
        const char* start;  // typed, or null
        const char* end;
        int button;  // IDOK, IDCANCEL, or 0 for Esc
        uint64_t regionStart, regionEnd;
    };
    const Run runs[] = {
        {"OK after typing", "2048", "4096", IDOK, 2048, 4096},
        {"Cancel after typing", "10", "20", IDCANCEL, 2048, 4096},
        {"Esc after typing", "30", "40", 0, 2048, 4096},
        {"OK beyond the end", "100", "999999999", IDOK, 100, sectors},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        int saveAsked = 0;
        SetSaveFileHook([&](QWidget*, const QString&, const QString&) {
            ++saveAsked;
            return QString();
        });
        bool driven = false;
        WhenRegionDialogShows(s.content(), [&](CSpecifiedRegion& dlg) {
            driven = true;
            EXPECT_EQ(st.start.m_bRegionDialogOpen, 1);
            EXPECT_EQ(dlg.RangeFirst(), 0u);
            EXPECT_EQ(dlg.RangeLast(), sectors);
            // The panel ignores Start Imaging and Select Range meanwhile.
            panel->OnStartImaging();
            panel->OnLink(IDC_PANEL_SELECT_RANGE);
            EXPECT_EQ(saveAsked, 0);
            EXPECT_EQ(s.content()->findChildren<CSpecifiedRegion*>().size(), 1);
            dlg.activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(&dlg));
            for (auto [edit, text] : {std::pair{dlg.StartEdit(), r.start}, std::pair{dlg.EndEdit(), r.end}}) {
                QTest::mouseClick(edit, Qt::LeftButton);
                QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(edit, QString::fromLatin1(text));
            }
            if (r.button == IDOK) SaveGrab(&dlg, "region-from-panel");
            if (r.button == IDOK) QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
            else if (r.button == IDCANCEL) QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
            else QTest::keyClick(&dlg, Qt::Key_Escape);
        });
        QTest::mouseClick(selectRange, Qt::LeftButton);
        SetSaveFileHook(nullptr);
        EXPECT_TRUE(driven);
        EXPECT_EQ(st.start.m_bRegionDialogOpen, 0);
        EXPECT_EQ(st.source.m_llRegionStart, r.regionStart);
        EXPECT_EQ(st.source.m_llRegionEnd, r.regionEnd);
        EXPECT_EQ(st.source.m_llRangeEnd, sectors) << "the source's range stays";
        if (r.button == IDOK) {
            EXPECT_EQ(st.source.m_llRegionBytes, (r.regionEnd - r.regionStart) * 512);
        }
        EXPECT_EQ(panel->m_bSubDialogOpen, 0);
    }
}

}  // namespace
}  // namespace morvane
