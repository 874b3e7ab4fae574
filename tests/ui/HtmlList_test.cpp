// The HTML list: measuring, selection by keys and clicks, check boxes,
// notifications and scrolling.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QScrollBar>

#include "UiTestUtil.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/HtmlText.h"

using namespace morvane;
using namespace morvane::uitest;

namespace {
struct Notices {
    std::vector<HtmlListNotify> list;
    void Attach(CHTMLListCtrl& c) {
        QObject::connect(&c, &CHTMLListCtrl::Notify, [this](const HtmlListNotify& n) { list.push_back(n); });
    }
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const auto& n : list) codes.push_back(n.code);
        return codes;
    }
};

std::vector<QImage> Pictures() {
    QImage pic(64, 56, QImage::Format_ARGB32_Premultiplied);
    pic.fill(QColor(90, 140, 60));
    return {pic, pic};
}
}  // namespace

TEST(HtmlList, RowsAreMeasuredByKind) {
    CHTMLListCtrl list;
    list.Create(nullptr, QRect(0, 0, 420, 300), 1500);
    const int plainLine = QFontMetrics(list.m_font).height();
    EXPECT_EQ(list.InsertItem(HTMLLIST_PATH, QStringLiteral("/media/disk/a/long/path/to/saved scan.img")), 0);
    EXPECT_EQ(list.GetItem(0)->m_nHeight, plainLine + 10);
    list.InsertItem(HTMLLIST_HTML, QStringLiteral("<b>Scan</b><br>second line"));
    EXPECT_EQ(list.GetItem(1)->m_nHeight, 2 * plainLine + 10);
    list.InsertItem(7, QStringLiteral("unknown kind"));
    EXPECT_EQ(list.GetItem(2)->m_nHeight, 0);
    list.InsertItem(HTMLLIST_PLAIN, QStringLiteral("fixed"), 0, 33, 5);
    EXPECT_TRUE(list.GetItem(3)->m_bFixedHeight);
    EXPECT_EQ(list.GetItem(3)->m_nHeight, 33);
    EXPECT_EQ(list.m_bNoOverlay, 1);
    EXPECT_EQ(list.GetItemCount(), 4);
    EXPECT_EQ(list.m_nTotalHeight, 3 * plainLine + 20 + 33);
    // Narrowing re-measures wrapped rows; the fixed one keeps its height.
    list.InsertItem(HTMLLIST_PLAIN, QStringLiteral("a plain row of several words that wraps when narrow"));
    const int wide = list.GetItem(4)->m_nHeight;
    list.resize(150, 300);
    EXPECT_GT(list.GetItem(4)->m_nHeight, wide);
    EXPECT_EQ(list.GetItem(3)->m_nHeight, 33);
}

TEST(HtmlList, KeysClicksAndChecks) {
    CHTMLListCtrl list;
    list.Create(nullptr, QRect(0, 0, 420, 200), 1500);
    for (int i = 0; i < 6; ++i) list.InsertItem(HTMLLIST_HTML, QStringLiteral("<b>Row %1</b> text").arg(i));
    list.SetItemUserData(2, 77);
    Notices n;
    n.Attach(list);
    // Down with no selection selects the last row; Up with none the first.
    SendKey(&list, Qt::Key_Down);
    EXPECT_EQ(list.GetSelected(), 5);
    ASSERT_EQ(n.list.back().code, HTMLLIST_SELECTION);
    EXPECT_EQ(n.list.back().item, 5);
    EXPECT_EQ(list.ScrollPos(), list.verticalScrollBar()->maximum());  // brought into view
    list.m_nSelected = -1;
    SendKey(&list, Qt::Key_Up);
    EXPECT_EQ(list.GetSelected(), 0);
    EXPECT_EQ(list.ScrollPos(), 0);
    SendKey(&list, Qt::Key_Up);
    EXPECT_EQ(list.GetSelected(), 0);

    // A click: code 2 without a row, then 1 with the row.
    list.show();
    (void)list.grab();  // paint once so that rows know their rectangles
    n.list.clear();
    const QRect row2 = list.GetItem(2)->m_rcItem;
    Press(list.viewport(), row2.center());
    EXPECT_EQ(n.Codes(), (std::vector<int>{HTMLLIST_LBUTTONDOWN, HTMLLIST_SELECTION}));
    EXPECT_EQ(n.list[0].item, -1);
    EXPECT_EQ(n.list[1].item, 2);
    EXPECT_EQ(n.list[1].userData, 77);
    EXPECT_EQ(n.list[1].id, 1500u);
    EXPECT_EQ(list.GetSelected(), 2);
    // Right button and double click carry no row.
    n.list.clear();
    Press(list.viewport(), row2.center(), Qt::RightButton);
    SendMouse(list.viewport(), QEvent::MouseButtonDblClick, row2.center(), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(n.Codes(), (std::vector<int>{HTMLLIST_RBUTTONDOWN, HTMLLIST_DBLCLICK}));

    // Check boxes: the box toggles with a click on it and with Space.
    list.SetStyle(HTMLLIST_STYLE_CHECKBOX | HTMLLIST_STYLE_EDGES);
    (void)list.grab();
    const QRect r1 = list.GetItem(1)->m_rcItem;
    n.list.clear();
    Press(list.viewport(), QPoint(r1.left() + 8, r1.top() + r1.height() / 2));
    EXPECT_TRUE(list.GetItem(1)->m_bChecked);
    EXPECT_EQ(n.Codes(), (std::vector<int>{HTMLLIST_LBUTTONDOWN, HTMLLIST_CHECKCHANGED, HTMLLIST_SELECTION}));
    SendKey(&list, Qt::Key_Space);
    EXPECT_FALSE(list.GetItem(1)->m_bChecked);
    // A click outside every row clears the selection.
    n.list.clear();
    list.resize(420, 600);
    (void)list.grab();
    Press(list.viewport(), QPoint(50, 590));
    EXPECT_EQ(list.GetSelected(), -1);
    EXPECT_EQ(n.list.back().code, HTMLLIST_SELECTION);
    EXPECT_EQ(n.list.back().item, -1);
}

TEST(HtmlList, Scrolling) {
    CHTMLListCtrl list;
    list.Create(nullptr, QRect(0, 0, 300, 150), 1);
    for (int i = 0; i < 20; ++i) list.InsertItem(HTMLLIST_PLAIN, QStringLiteral("row %1").arg(i));
    QScrollBar* bar = list.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), list.m_nTotalHeight - list.m_nPageHeight);
    Wheel(list.viewport(), -1);  // one notch down
    EXPECT_EQ(list.ScrollPos(), 40);
    Wheel(list.viewport(), 1);
    EXPECT_EQ(list.ScrollPos(), 0);
    Wheel(list.viewport(), 1);  // at the top: unchanged
    EXPECT_EQ(list.ScrollPos(), 0);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(list.ScrollPos(), 50);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(list.ScrollPos(), 100);
    bar->setValue(bar->maximum());
    Wheel(list.viewport(), -1);  // at the end: unchanged
    EXPECT_EQ(list.ScrollPos(), bar->maximum());
}

TEST(HtmlList, Grab) {
    CHTMLListCtrl list;
    list.Create(nullptr, QRect(0, 0, 460, 330), 1400);
    const auto pictures = Pictures();
    list.m_pImageList = &pictures;
    list.ApplyDefaultStyle();
    EXPECT_EQ(list.m_nStyle, 6u);
    list.InsertItem(HTMLLIST_HTML,
                    QStringLiteral("<b>Drive Recovery</b> <font color=0000FF>NTFS</font><br>Saved: 12-Mar-2024 "
                                   "<i>Quick scan</i>"),
                    0, 70, 2);
    list.InsertItem(HTMLLIST_HTML, QStringLiteral("<b>Image</b> sample-disk.img<br><u>3 volumes</u>"), 1, 70, 0);
    list.InsertItem(HTMLLIST_PATH,
                    QStringLiteral("/home/user/scans/a/very/long/folder/name/that/is/shortened/scan.img"), 0, 70, 0);
    list.m_nSelected = 1;
    list.show();
    const QImage img = SaveGrab(&list, "htmllist");
    // Row backs: highlighted (mark 2) 0xEBFFFA, selected 0xF0FFF0, plain 0xFAFAFA.
    const QRect r0 = list.GetItem(0)->m_rcItem.translated(list.viewport()->pos());
    const QRect r1 = list.GetItem(1)->m_rcItem.translated(list.viewport()->pos());
    const QRect r2 = list.GetItem(2)->m_rcItem.translated(list.viewport()->pos());
    EXPECT_EQ(Pixel(img, r0.right() - 3, r0.bottom() - 3).rgb(), ColorRef(0xEBFFFA).rgb());
    EXPECT_EQ(Pixel(img, r1.right() - 3, r1.bottom() - 3).rgb(), ColorRef(0xF0FFF0).rgb());
    EXPECT_EQ(Pixel(img, r2.right() - 3, r2.bottom() - 3).rgb(), ColorRef(0xFAFAFA).rgb());
    // The picture sits 5 pixels in.
    EXPECT_EQ(Pixel(img, r0.left() + 5 + 10, r0.top() + r0.height() / 2).rgb(), QColor(90, 140, 60).rgb());
}

// The overlay icon marks the picture's corner and stays on the picture:
// beside a picture smaller than the program's first ones it fell on the
// row's text (the resume page's "Image Path:"). A row without text shows
// nothing but its back right of the picture.
TEST(HtmlList, TheOverlayStaysOnThePicture) {
    for (const QSize size : {QSize(48, 48), QSize(64, 56), QSize(32, 32)}) {
        SCOPED_TRACE(size.width());
        CHTMLListCtrl list;
        list.Create(nullptr, QRect(0, 0, 460, 200), 1400);
        QImage pic(size, QImage::Format_ARGB32_Premultiplied);
        pic.fill(QColor(90, 140, 60));
        const std::vector<QImage> pictures = {pic};
        list.m_pImageList = &pictures;
        list.ApplyDefaultStyle();
        list.InsertItem(HTMLLIST_HTML, QString(), 0, 80, 0);
        list.show();
        const QImage img = SaveGrab(&list, "htmllist-overlay-" + std::to_string(size.width()));
        const QRect row = list.GetItem(0)->m_rcItem.translated(list.viewport()->pos());
        const CHTMLListCtrl::RowParts parts = list.PartsOf(*list.GetItem(0), list.GetItem(0)->m_rcItem);
        EXPECT_TRUE(parts.picture.contains(parts.overlay)) << "the overlay is drawn on the picture";
        int painted = 0;
        for (int y = row.top() + 2; y < row.bottom() - 1; ++y)
            for (int x = row.left() + size.width() + 15; x < row.right() - 2; ++x)
                if (Pixel(img, x, y).rgb() != ColorRef(0xFAFAFA).rgb()) ++painted;
        EXPECT_EQ(painted, 0) << "pixels drawn where the row's text goes";
    }
}
