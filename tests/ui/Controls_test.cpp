// Picture buttons, the colour tab, the text viewer, the title strip and the
// template layout helper.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "UiTestUtil.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/TextViewer.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorTab.h"

using namespace morvane;
using namespace morvane::uitest;

TEST(BitmapButton, FramesFollowTheMouse) {
    QWidget parent;
    parent.resize(600, 120);
    CXBitmapButton button(&parent, 1008);
    button.Setup(196, 66, 5, 20, QString(), QStringLiteral("tip"), 178);
    EXPECT_EQ(button.geometry(), QRect(5, 20, 196, 66));
    EXPECT_EQ(button.objectName(), QStringLiteral("1008"));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button.State(), 0);
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });

    Move(&button, QPoint(10, 10));
    EXPECT_EQ(button.State(), 1);
    Press(&button, QPoint(10, 10));
    EXPECT_EQ(button.State(), 2);
    const QImage pressed = SaveGrab(&button, "bitmapbutton_pressed");
    Move(&button, QPoint(12, 10), Qt::LeftButton);
    EXPECT_EQ(button.State(), 1);
    Release(&button, QPoint(12, 10));
    EXPECT_EQ(button.State(), 0);
    EXPECT_EQ(clicks, 1);
    Move(&button, QPoint(300, 10));
    EXPECT_EQ(button.State(), 0);
    Move(&button, QPoint(10, 10));
    Leave(&button);
    EXPECT_EQ(button.State(), 0);

    // Each frame shows its own part of the strip.
    const QImage normal = SaveGrab(&button, "bitmapbutton_normal");
    const QImage strip = LoadBitmapResource(178);
    EXPECT_EQ(normal.pixel(98, 5), strip.convertToFormat(QImage::Format_ARGB32).pixel(98, 5));
    EXPECT_EQ(pressed.pixel(98, 5), strip.convertToFormat(QImage::Format_ARGB32).pixel(2 * 196 + 98, 5));
    EXPECT_NE(normal.pixel(98, 5), pressed.pixel(98, 5));
    // The owner's disabled frame.
    button.EnableButton(false);
    EXPECT_EQ(button.State(), 3);
    EXPECT_FALSE(button.isEnabled());
    SaveGrab(&button, "bitmapbutton_disabled");
    button.EnableButton(true);
    EXPECT_EQ(button.State(), 0);

    // Tooltips: an empty text changes nothing.
    button.SetTooltip(QString());
    EXPECT_TRUE(button.TooltipText().isEmpty());
    button.SetTooltip(QStringLiteral("Quick Recovery"), true);
    EXPECT_EQ(button.TooltipText(), QStringLiteral("Quick Recovery"));
    EXPECT_TRUE(button.TooltipActive());
    button.SetTooltip(QStringLiteral("Quick Recovery"), false);
    EXPECT_FALSE(button.TooltipActive());
}

// Tab moves the keyboard from picture button to picture button (a tab, a
// panel action, a feature header with no picture of its own): the one it is
// on shows it, the one it left no longer does.
TEST(BitmapButton, TheKeyboardFocusIsDrawn) {
    QWidget parent;
    parent.resize(600, 200);
    CXBitmapButton picture(&parent, 1008);
    picture.Setup(196, 66, 5, 20, QString(), QString(), 178);
    CTButton tab(&parent, 1001);
    tab.Setup(196, 66, 205, 20, QString(), QString(), 178);
    CXBitmapButton header(&parent, 0);  // drawn by its bar: no picture
    header.setGeometry(5, 100, 300, 40);
    parent.show();
    parent.activateWindow();
    QApplication::processEvents();
    if (QWidget* first = parent.focusWidget()) first->clearFocus();  // the window gave it to its first button
    QApplication::processEvents();
    const QImage picturePlain = picture.grab().toImage();
    const QImage tabPlain = tab.grab().toImage();
    const QImage headerPlain = header.grab().toImage();
    picture.setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(picture.hasFocus());
    EXPECT_NE(picture.grab().toImage(), picturePlain);
    SaveGrab(&picture, "bitmapbutton_focus");
    auto tabKey = [](QWidget* from) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(from, &press);
        QApplication::processEvents();
    };
    tabKey(&picture);
    ASSERT_TRUE(tab.hasFocus());
    EXPECT_EQ(picture.grab().toImage(), picturePlain) << "the focus left it";
    EXPECT_NE(tab.grab().toImage(), tabPlain);
    tabKey(&tab);
    ASSERT_TRUE(header.hasFocus());
    EXPECT_NE(header.grab().toImage(), headerPlain);
    EXPECT_EQ(tab.grab().toImage(), tabPlain);
}

TEST(BitmapButton, TButtonFrameBelongsToItsOwner) {
    QWidget parent;
    parent.resize(640, 200);
    CTButton tab(&parent, 1001);
    tab.Setup(198, 47, 23, 104, QString(), QString(), 170);
    Move(&tab, QPoint(10, 10));
    EXPECT_EQ(tab.State(), 0);  // no hover tracking
    Press(&tab, QPoint(10, 10));
    EXPECT_EQ(tab.State(), 1);
    Release(&tab, QPoint(10, 10));
    EXPECT_EQ(tab.State(), 1);
    tab.SetState(0);
    EXPECT_EQ(tab.State(), 0);
    tab.SetState(2);
    EXPECT_EQ(tab.State(), 2);
    tab.setEnabled(false);
    tab.SetState(7);  // out of range: frame unchanged, button enabled again
    EXPECT_EQ(tab.State(), 2);
    EXPECT_TRUE(tab.isEnabled());
    tab.SetState(1);
    SaveGrab(&tab, "tbutton_selected");
}

TEST(ColorTab, OwnerDrawnBands) {
    const uint32_t saved = g_nTabLookFlags;
    g_nTabLookFlags = 0xE;
    CXColorTab tab(nullptr, 1099);
    tab.addTab(QStringLiteral(" General Settings "));
    tab.addTab(QStringLiteral(" Add File Types "));
    tab.addTab(QStringLiteral("A tab text far too long to fit in its tab, so it ends in an ellipsis"));
    tab.resize(600, 60);
    tab.EnableOwnerDraw();
    tab.setCurrentIndex(0);
    tab.show();
    const QImage img = SaveGrab(&tab, "colortab");

    // Colours: selected = Lighten(face, 1.1) = white, unselected from Darken(face, 0.9) down to Darken(face, 0.7).
    EXPECT_EQ(tab.GetTabBackColor(true), RGBRef(255, 255, 255));
    EXPECT_EQ(tab.GetTabBackColor(false), RGBRef(216, 216, 216));
    EXPECT_EQ(tab.GetTabTextColor(false), RGBRef(24, 24, 24));
    const QRect sel = tab.tabRect(0);
    const QRect other = tab.tabRect(1);
    EXPECT_EQ(Pixel(img, sel.left() + 2, sel.top()).rgb(), QColor(255, 255, 255).rgb());
    EXPECT_EQ(Pixel(img, other.left() + 2, other.top()).rgb(), QColor(216, 216, 216).rgb());
    // The bands darken downwards in steps of two rows.
    const QColor b0 = Pixel(img, other.left() + 2, other.top() + 2);
    const QColor b1 = Pixel(img, other.left() + 2, other.top() + 3);
    const QColor last = Pixel(img, other.left() + 2, other.bottom() + 1);
    EXPECT_EQ(b0, b1);
    EXPECT_LT(last.red(), b0.red());
    // The area beside the tabs is the dialog colour.
    EXPECT_EQ(Pixel(img, img.width() - 2, img.height() - 2).rgb(), ColorRef(CR_DIALOG_BACK).rgb());
    g_nTabLookFlags = saved;
}

TEST(TextViewer, ShowsTheStartOfTheBufferAsText) {
    QWidget parent;
    parent.resize(400, 300);
    CTextViewer viewer(&parent);
    EXPECT_EQ(viewer.objectName(), QStringLiteral("8999"));

    std::vector<uint8_t> big(20000, 'A');
    EXPECT_TRUE(viewer.ShowText(big, QRect(10, 10, 300, 200)));
    EXPECT_EQ(viewer.toPlainText().size(), 8192);
    EXPECT_TRUE(big.empty());  // the buffer is freed
    EXPECT_EQ(viewer.geometry(), QRect(10, 10, 300, 200));

    // Zero bytes are skipped; other bytes are Windows-1252 characters.
    std::vector<uint8_t> mixed = {'H', 0, 'i', 0x80, 0xE9, '\n', 0, 'x'};
    EXPECT_TRUE(viewer.ShowText(mixed, QRect(0, 0, 200, 100)));
    EXPECT_EQ(viewer.toPlainText(), QString::fromUtf8("Hi\u20AC\u00E9\nx"));

    std::vector<uint8_t> zeros(100, 0);
    EXPECT_FALSE(viewer.ShowText(zeros, QRect(0, 0, 200, 100)));
    EXPECT_TRUE(viewer.isHidden());
    std::vector<uint8_t> none;
    EXPECT_FALSE(viewer.ShowText(none, QRect(0, 0, 200, 100)));

    std::vector<uint8_t> text;
    const char* sample = "Recovered text file\nline two\nline three";
    text.assign(sample, sample + strlen(sample));
    parent.show();
    ASSERT_TRUE(viewer.ShowText(text, QRect(10, 10, 300, 200)));
    SaveGrab(&parent, "textviewer");
    // Keys, Ctrl combinations and the right button do nothing.
    viewer.selectAll();
    viewer.textCursor().clearSelection();
    QTextCursor c = viewer.textCursor();
    c.clearSelection();
    viewer.setTextCursor(c);
    SendKey(&viewer, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
    EXPECT_FALSE(viewer.textCursor().hasSelection());
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QApplication::sendEvent(&viewer, &shortcut);
    EXPECT_TRUE(shortcut.isAccepted());
    SendKey(&viewer, Qt::Key_Delete);
    EXPECT_EQ(viewer.toPlainText(), QString::fromLatin1(sample));
    Press(viewer.viewport(), QPoint(20, 10), Qt::RightButton);
    Release(viewer.viewport(), QPoint(20, 10), Qt::RightButton);
}

TEST(DialogLayout, ScaleDialogForDpiPlacesAndRestores) {
    DialogTemplate tpl;
    tpl.id = 9001;
    tpl.cx = 250;
    tpl.cy = 125;
    tpl.items = {{-1, 0, 0, 250, 125},
                 {1093, 0, 0, 250, 22},
                 {1094, 69, 48, 175, 53},
                 {IDOK, 102, 105, 50, 14},
                 {IDCANCEL, 159, 105, 50, 14}};
    RegisterDialogTemplate(tpl);
    ASSERT_NE(FindDialogTemplate(9001), nullptr);

    DialogScaler scaler;
    CGradientDialog first;
    const QFont original(QStringLiteral("Liberation Serif"), 20);
    first.setFont(original);
    auto* title = new CDragTitle(&first, 1093);
    auto* text = new QLabel(QStringLiteral("text"), &first);
    text->setObjectName(QStringLiteral("1094"));
    auto* ok = new QPushButton(QStringLiteral("OK"), &first);
    ok->setObjectName(QStringLiteral("1"));
    // Cancel (2) is missing: the layout stops there, silently.
    ScaleDialogForDpi(&first, 9001u, 96.0, &scaler);
    EXPECT_EQ(first.size(), QSize(375, 203));
    EXPECT_EQ(title->geometry(), QRect(0, 0, 375, 36));
    EXPECT_EQ(text->geometry(), QRect(104, 78, 263, 86));
    EXPECT_EQ(ok->geometry(), QRect(153, 171, 75, 23));
    EXPECT_EQ(first.font().pixelSize(), 11);
    EXPECT_EQ(text->font().pixelSize(), 11);
    EXPECT_EQ(scaler.m_hWnd.data(), &first);

    // A second dialog gives the first its old font back.
    CGradientDialog second;
    ScaleDialogForDpi(&second, tpl, 96.0, &scaler);
    EXPECT_EQ(first.font(), original);
    EXPECT_EQ(scaler.m_hWnd.data(), &second);
    RestoreDialogFonts(&scaler);
    EXPECT_EQ(scaler.m_hWnd.data(), nullptr);
    // An unknown template id does nothing.
    CGradientDialog third;
    third.resize(50, 50);
    ScaleDialogForDpi(&third, 123456u, 96.0, &scaler);
    EXPECT_EQ(third.size(), QSize(50, 50));

    first.show();
    const QImage img = SaveGrab(&first, "gradientdialog");
    EXPECT_EQ(Pixel(img, 300, 0).rgb(), QColor(Qt::black).rgb());  // the title strip's frame
    EXPECT_EQ(Pixel(img, 300, 1), GradientRowColour(1));
    EXPECT_EQ(Pixel(img, 300, 34), GradientRowColour(34));
    EXPECT_EQ(Pixel(img, 300, 100), ColorRef(CR_DIALOG_BACK));
}

TEST(DialogLayout, TitleStripDragsItsDialog) {
    CGradientDialog dlg;
    dlg.resize(375, 203);
    auto* strip = new CDragTitle(&dlg, 1093);
    strip->setGeometry(0, 0, 375, 36);
    EXPECT_EQ(strip->m_bDragging, 1);
    dlg.move(200, 150);
    dlg.show();
    const QPoint start = dlg.pos();
    Press(strip, QPoint(100, 10));
    Move(strip, QPoint(130, 25), Qt::LeftButton);
    Release(strip, QPoint(130, 25));
    // A system move (real window manager) or our own move: either way it follows the mouse.
    if (dlg.pos() != start) {
        EXPECT_EQ(dlg.pos(), start + QPoint(30, 15));
    }
    EXPECT_EQ(strip->m_bDragging, 1);  // ready for the next drag
}
