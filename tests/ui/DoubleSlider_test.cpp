// The range slider's arithmetic: thumb places, clamping with notices,
// dragging each part.
#include <gtest/gtest.h>

#include <vector>

#include "UiTestUtil.h"
#include "gui/ui/DoubleSlider.h"
#include "gui/ui/UiColors.h"

using namespace morvane;
using namespace morvane::uitest;

namespace {
struct Recorder {
    std::vector<int> notices;
    void Attach(CDoubleSlider& s) {
        QObject::connect(&s, &CDoubleSlider::SliderChanged, [this](int w) { notices.push_back(w); });
    }
};

// 200 x 24, range 0..1000, thumbs at 250 and 750.
void SetUpStandard(CDoubleSlider& s) {
    s.resize(200, 24);
    s.SetRange(0, 1000);
    s.SetPos(250, 750);
    s.ComputeLayout();
}
}  // namespace

TEST(DoubleSlider, ThumbPlaces) {
    CDoubleSlider s;
    SetUpStandard(s);
    EXPECT_EQ(s.m_nThumbSize, 18);
    EXPECT_EQ(s.m_nTrackLength, 164);
    EXPECT_EQ(s.LowPos(), 41);
    EXPECT_EQ(s.HighPos() + s.m_nThumbSize, 141);
    EXPECT_EQ(s.m_rcLowThumb.left, 42);
    EXPECT_EQ(s.m_rcLowThumb.right, 57);
    EXPECT_EQ(s.m_rcHighThumb.left, 142);
    EXPECT_EQ(s.m_rcHighThumb.right, 157);

    const QImage img = SaveGrab(&s, "doubleslider");
    EXPECT_EQ(Pixel(img, 48, 5).rgb(), ColorRef(0x0F4311).rgb());    // left thumb body
    EXPECT_EQ(Pixel(img, 100, 12).rgb(), ColorRef(0x14CEB7).rgb());  // the bar between the thumbs
    EXPECT_EQ(Pixel(img, 20, 12).rgb(), ColorRef(0xF1FFF4).rgb());   // background
    EXPECT_EQ(Pixel(img, 0, 0).rgb(), QColor(Qt::black).rgb());      // outline
}

TEST(DoubleSlider, ClampingNotifiesForEveryThumbThatMoved) {
    struct Case {
        double min, max, low, high;  // state before
        double a, b;                 // SetRange(a, b)
        double wantMin, wantMax, wantLow, wantHigh;
        std::vector<int> notices;
    };
    const Case cases[] = {
        {0, 1000, 250, 750, 500, 100, 100, 500, 250, 500, {1}},
        {0, 1000, 50, 80, 500, 100, 100, 500, 100, 100, {0, 1}},
        {0, 1000, 600, 900, 100, 500, 100, 500, 500, 500, {1, 0}},
        {0, 1000, 250, 750, 0, 2000, 0, 2000, 250, 750, {}},
    };
    for (const Case& c : cases) {
        CDoubleSlider s;
        s.SetRange(c.min, c.max);
        s.SetPos(c.low, c.high);
        Recorder rec;
        rec.Attach(s);
        s.SetRange(c.a, c.b);
        EXPECT_EQ(s.m_dMin, c.wantMin);
        EXPECT_EQ(s.m_dMax, c.wantMax);
        EXPECT_EQ(s.m_dLow, c.wantLow);
        EXPECT_EQ(s.m_dHigh, c.wantHigh);
        EXPECT_EQ(rec.notices, c.notices) << c.a << "," << c.b;
    }
    // Positions in the wrong order stay so when no clamp applies.
    CDoubleSlider s;
    s.SetRange(0, 1000);
    s.SetPos(700, 300);
    EXPECT_EQ(s.m_dLow, 700);
    EXPECT_EQ(s.m_dHigh, 300);
}

TEST(DoubleSlider, DraggingEachPart) {
    {  // The left thumb stops at the right thumb's value.
        CDoubleSlider s;
        SetUpStandard(s);
        Recorder rec;
        rec.Attach(s);
        Press(&s, QPoint(49, 12));
        EXPECT_TRUE(s.m_bDragging);
        EXPECT_EQ(s.m_nDragPart, 0);
        Move(&s, QPoint(90, 12), Qt::LeftButton);
        EXPECT_DOUBLE_EQ(s.m_dLow, (90.0 - 9) / 164 * 1000);
        Move(&s, QPoint(199, 12), Qt::LeftButton);
        EXPECT_EQ(s.m_dLow, 750);
        Move(&s, QPoint(-50, 12), Qt::LeftButton);
        EXPECT_EQ(s.m_dLow, 0);
        Release(&s, QPoint(-50, 12));
        EXPECT_FALSE(s.m_bDragging);
        EXPECT_EQ(rec.notices, (std::vector<int>{0, 0, 0}));
    }
    {  // The right thumb stops at the left one; its notice is 1 only when it moved.
        CDoubleSlider s;
        SetUpStandard(s);
        Recorder rec;
        rec.Attach(s);
        Press(&s, QPoint(149, 12));
        EXPECT_EQ(s.m_nDragPart, 1);
        Move(&s, QPoint(0, 12), Qt::LeftButton);
        EXPECT_EQ(s.m_dHigh, 250);
        Move(&s, QPoint(0, 12), Qt::LeftButton);
        Move(&s, QPoint(400, 12), Qt::LeftButton);
        EXPECT_EQ(s.m_dHigh, 1000);
        Release(&s, QPoint(400, 12));
        EXPECT_EQ(rec.notices, (std::vector<int>{1, 0, 1}));
    }
    {  // The bar moves nothing but still notifies with 0.
        CDoubleSlider s;
        SetUpStandard(s);
        Recorder rec;
        rec.Attach(s);
        Press(&s, QPoint(100, 12));
        EXPECT_EQ(s.m_nDragPart, 2);
        Move(&s, QPoint(130, 12), Qt::LeftButton);
        EXPECT_EQ(s.m_dLow, 250);
        EXPECT_EQ(s.m_dHigh, 750);
        EXPECT_EQ(rec.notices, (std::vector<int>{0}));
        Release(&s, QPoint(130, 12));
    }
    {  // A press outside every part starts no drag.
        CDoubleSlider s;
        SetUpStandard(s);
        Press(&s, QPoint(5, 12));
        EXPECT_FALSE(s.m_bDragging);
    }
}

TEST(DoubleSlider, EmptyRangeOrNoTrackDividesByNothing) {
    CDoubleSlider s;
    s.resize(20, 24);  // track 20 - 36 < 0
    s.SetRange(5, 5);
    s.SetPos(5, 5);
    s.ComputeLayout();
    EXPECT_EQ(s.LowPos(), 0);
    EXPECT_EQ(s.HighPos(), 0);
    Press(&s, QPoint(s.m_rcLowThumb.left, 5));
    Move(&s, QPoint(15, 5), Qt::LeftButton);
    EXPECT_EQ(s.m_dLow, 5);
    EXPECT_EQ(s.m_dHigh, 5);
    Release(&s, QPoint(15, 5));
    (void)s.grab();  // paints without trouble
}
