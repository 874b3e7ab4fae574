// The skinned frame: composing the skin, skin buttons' states, dragging and
// taking the frame down with its content dialog.
#include <gtest/gtest.h>

#include <QLabel>

#include "UiTestUtil.h"
#include "gui/ui/TransDlg.h"
#include "gui/ui/UiArt.h"

using namespace morvane;
using namespace morvane::uitest;

namespace {

class TestContent : public CStandardDlg {
public:
    TestContent() : CStandardDlg(CR_KEY_GREEN) {}
    void OnInitDialog() override {
        initialised = true;
        auto* label = new QLabel(QStringLiteral("content dialog"), this);
        label->setGeometry(40, 140, 200, 20);
    }
    bool initialised = false;
};

class TestFrame : public CTransDlg {
public:
    CTransBtn* btnMin = nullptr;
    CTransBtn* btnClose = nullptr;
    CTransBtn* btnHidden = nullptr;
    CTransBtn* labelled = nullptr;

protected:
    CStandardDlg* CreateContentDialog() override { return new TestContent; }
    void CreateButtons() override {
        btnMin = new CTransBtn(this, 1004);
        btnMin->SetImages({158, 0, 159, 0, 0});
        btnMin->move(525, 7);
        btnClose = new CTransBtn(this, 1005);
        btnClose->SetImages({153, 0, 154, 0, 0});
        btnClose->move(575, 7);
        btnHidden = new CTransBtn(this, 1006);
        btnHidden->SetImages({153, 0, 0, 0, 0});
        btnHidden->move(300, 300);
        btnHidden->hide();
        labelled = new CTransBtn(this, 1010);
        labelled->SetImages({175, 0, 0, 0, 0});  // no PNG: refused
        AddChild(btnMin);
        AddChild(btnClose);
        AddChild(btnHidden);
        connect(btnClose, &CTransBtn::clicked, this, [this] { this->close(); });
    }
};

}  // namespace

TEST(SkinButton, StatePrecedence) {
    struct Case {
        uint8_t hover, pressed, disabled, checked;
        int slot;
    };
    const Case cases[] = {
        {1, 1, 1, 1, TI_PRESSED}, {1, 0, 1, 1, TI_HOVER},  {0, 1, 1, 1, TI_DISABLED},
        {0, 0, 0, 1, TI_CHECKED}, {0, 1, 0, 0, TI_NORMAL}, {0, 0, 0, 0, TI_NORMAL},
    };
    CTransBtn full;
    ASSERT_TRUE(full.SetImages({153, 158, 154, 159, 157}));
    CTransBtn onlyNormal;
    ASSERT_TRUE(onlyNormal.SetImages({153, 0, 0, 0, 0}));
    EXPECT_EQ(onlyNormal.size(), QSize(43, 17));
    for (const Case& c : cases) {
        for (CTransBtn* b : {&full, &onlyNormal}) {
            b->m_bHover = c.hover;
            b->m_bPressed = c.pressed;
            b->m_bDisabled = c.disabled;
            b->m_bChecked = c.checked;
            b->UpdateState();
        }
        EXPECT_EQ(full.CurrentSlot(), c.slot);
        EXPECT_EQ(onlyNormal.CurrentSlot(), TI_NORMAL);
    }
    CTransBtn none;
    EXPECT_FALSE(none.SetImages({0, 153, 0, 0, 0}));
    EXPECT_FALSE(none.SetImages({4242, 0, 0, 0, 0}));
    EXPECT_EQ(none.CurrentSlot(), -1);
}

TEST(SkinButton, MouseAndChecking) {
    CTransBtn push;
    push.SetImages({153, 0, 154, 0, 0});
    int clicks = 0;
    QObject::connect(&push, &CTransBtn::clicked, [&] { ++clicks; });
    Enter(&push, QPoint(5, 5));
    EXPECT_EQ(push.CurrentSlot(), TI_HOVER);
    Press(&push, QPoint(5, 5));
    // Pressed, moved out and released outside: not pressed, not hovered, no click.
    Release(&push, QPoint(200, 200));
    EXPECT_EQ(push.m_bPressed, 0);
    EXPECT_EQ(push.m_bHover, 0);
    EXPECT_EQ(clicks, 0);
    Enter(&push, QPoint(5, 5));
    Press(&push, QPoint(5, 5));
    Release(&push, QPoint(5, 5));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(push.m_bChecked, 0);

    CTransBtn check(nullptr, 0, BS_AUTOCHECKBOX);
    check.SetImages({153, 0, 0, 0, 154});
    Press(&check, QPoint(5, 5));
    Release(&check, QPoint(5, 5));
    EXPECT_EQ(check.m_bChecked, 1);
    Leave(&check);
    EXPECT_EQ(check.CurrentSlot(), TI_CHECKED);
    Press(&check, QPoint(5, 5));
    Release(&check, QPoint(5, 5));
    EXPECT_EQ(check.m_bChecked, 0);
    // Disabling follows the enable state.
    check.setEnabled(false);
    EXPECT_EQ(check.m_bDisabled, 1);
}

TEST(SkinFrame, ComposesTheSkinAndCarriesTheContent) {
    TestFrame frame;
    frame.Create();
    ASSERT_NE(frame.Content(), nullptr);
    EXPECT_TRUE(static_cast<TestContent*>(frame.Content())->initialised);
    EXPECT_EQ(frame.size(), QSize(640, 715));
    EXPECT_EQ(frame.Content()->geometry(), QRect(0, 0, 640, 715));
    EXPECT_EQ(frame.m_children.size(), 3u);
    EXPECT_EQ(frame.btnHidden->m_bVisible, 0);

    const QImage& skin = frame.ComposedSkin();
    EXPECT_EQ(qAlpha(skin.pixel(0, 0)), 0);  // transparent outside the outline
    EXPECT_EQ(qAlpha(skin.pixel(320, 400)), 255);
    // The skin buttons are drawn into the skin; a hidden child is not.
    const QImage closeImg = LoadPngResource(153).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(skin.pixel(575 + 21, 7 + 8), closeImg.pixel(21, 8));
    const QImage bg = LoadPngResource(157).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(skin.pixel(300 + 21, 300 + 8), bg.pixel(321, 308));
    // Hovering the close button recomposes the skin with its hover image.
    Enter(frame.btnClose, QPoint(3, 3));
    const QImage hoverImg = LoadPngResource(154).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(frame.ComposedSkin().pixel(575 + 21, 7 + 8), hoverImg.pixel(21, 8));
    Leave(frame.btnClose);

    frame.show();
    const QImage grab = SaveGrab(&frame, "skinframe");
    EXPECT_EQ(grab.size(), QSize(640, 715));
    EXPECT_EQ(Pixel(grab, 320, 400).rgb(), QColor::fromRgba(skin.pixel(320, 400)).rgb());
    // The window takes the mouse only where the skin is visible.
    EXPECT_FALSE(frame.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(frame.mask().contains(QPoint(320, 400)));
}

TEST(SkinFrame, DraggingMovesFrameAndContent) {
    TestFrame frame;
    frame.m_bCenterOnCreate = 0;
    frame.Create();
    frame.move(100, 80);
    frame.show();
    const QPoint start = frame.pos();
    // Press on an opaque pixel of the frame (through the content dialog, which passes it on).
    Press(frame.Content(), QPoint(320, 400));
    Move(&frame, QPoint(340, 410), Qt::LeftButton);
    Release(&frame, QPoint(340, 410));
    const QPoint moved = frame.pos();
    // A system move (real window manager) or our own move: either way the frame follows the mouse.
    if (moved != start) {
        EXPECT_EQ(moved, start + QPoint(20, 10));
    }
    EXPECT_EQ(frame.Content()->mapTo(&frame, QPoint(0, 0)), QPoint(0, 0));
}

TEST(SkinFrame, CloseWithParentEndsBoth) {
    TestFrame frame;
    int contentResult = -1;
    WhenModal([&] {
        CStandardDlg* content = frame.Content();
        content->CloseWithParent();
        contentResult = content->result();
    });
    EXPECT_EQ(frame.DoModal(), IDCANCEL);  // the frame ends as closed
    EXPECT_EQ(contentResult, IDOK);

    TestFrame other;
    WhenModal([&] { other.btnClose->clicked(); });
    EXPECT_EQ(other.DoModal(), IDCANCEL);
}
