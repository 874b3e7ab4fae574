// Colour values, the dialog background, the tab colour arithmetic, dialog
// units and the sizes of the program's pictures.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>

#include "TestPaths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XColorTab.h"

using namespace morvane;

TEST(UiColors, ColorRefHasBlueInTheHighByte) {
    EXPECT_EQ(ColorRef(0xF1FFF4), QColor(244, 255, 241));
    EXPECT_EQ(ColorRef(0xFF0000), QColor(0, 0, 255));
    EXPECT_EQ(ColorRef(0xCEE9DD), QColor(0xDD, 0xE9, 0xCE));
    EXPECT_EQ(ToColorRef(QColor(0xDD, 0xE9, 0xCE)), 0xCEE9DDu);
    EXPECT_EQ(RGBRef(1, 2, 3), 0x030201u);
}

TEST(UiColors, DarkenAndLightenClampAndCap) {
    EXPECT_EQ(Darken(RGBRef(240, 240, 240), 0.9), RGBRef(216, 216, 216));
    EXPECT_EQ(Darken(RGBRef(240, 100, 50), 0.1), RGBRef(24, 10, 5));
    EXPECT_EQ(Darken(RGBRef(240, 100, 50), 1.7), RGBRef(240, 100, 50));  // f clamped to 1
    EXPECT_EQ(Darken(RGBRef(240, 100, 50), -1), RGBRef(0, 0, 0));
    EXPECT_EQ(Lighten(RGBRef(240, 100, 50), 1.1), RGBRef(255, 110, 55));  // capped at 255
    EXPECT_EQ(Lighten(RGBRef(240, 100, 50), 0.5), RGBRef(240, 100, 50));  // below 1 taken as 1
}

TEST(UiColors, GradientBackgroundRows) {
    EXPECT_EQ(GradientRowColour(0), QColor(125, 160, 80));
    EXPECT_EQ(GradientRowColour(34), QColor(39, 56, 22));
    EXPECT_EQ(GradientRowColour(17), QColor(125 - 89 * 17 / 35, 160 - 108 * 17 / 35, 80 - 60 * 17 / 35));
    EXPECT_EQ(GradientRowColour(35), QColor(168, 195, 0));
    EXPECT_EQ(GradientRowColour(36), QColor(220, 240, 200));
    EXPECT_EQ(GradientRowColour(37), QColor(244, 255, 241));

    QImage img(50, 60, QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    EXPECT_TRUE(PaintGradientBackground(p, img.rect()));
    p.end();
    for (int row : {0, 10, 34, 35, 36, 37, 59})
        for (int x : {0, 25, 49}) EXPECT_EQ(QColor(img.pixel(x, row)), GradientRowColour(row)) << row << "," << x;
}

TEST(UiColors, TabGradientBands) {
    // A 40-pixel unselected tab: 20 bands of 2 pixels, the last at y = 38.
    const COLORREF top = Darken(GetSysColorRef(SysColor::ButtonFace), 0.9);
    const COLORREF bottom = Darken(GetSysColorRef(SysColor::ButtonFace), 0.7);
    const auto bands = CXColorTab::GradientBands(40, top, bottom);
    ASSERT_EQ(bands.size(), 20u);
    EXPECT_EQ(bands.front().y, 0);
    EXPECT_EQ(bands.front().colour, top);
    EXPECT_EQ(bands.back().y, 38);
    EXPECT_EQ(GetRValue(bands.back().colour), 216 + (38 * (168 - 216)) / 40);
    EXPECT_TRUE(CXColorTab::GradientBands(0, top, bottom).empty());
    EXPECT_EQ(CXColorTab::GradientBands(3, top, bottom).size(), 2u);
    // Selected tabs lose a pixel at the bottom, others gain two.
    EXPECT_EQ(CXColorTab::FillRect(QRect(0, 0, 60, 20), true).height(), 19);
    EXPECT_EQ(CXColorTab::FillRect(QRect(0, 0, 60, 20), false).height(), 22);
}

TEST(DialogUnits, TemplateToPixels) {
    EXPECT_EQ(TemplateFontPixelHeight(8, 96.0), 11);
    EXPECT_EQ(TemplateFontPixelHeight(8, 120.0), 13);
    EXPECT_EQ(TemplateFontPixelHeight(-8, 96.0), 11);

    DialogTemplate tpl;
    tpl.cx = 250;
    tpl.cy = 125;
    const DialogBaseUnits u = TemplateBaseUnits(tpl, 96.0);
    EXPECT_EQ(u.cx, 6);
    EXPECT_EQ(u.cy, 13);
    EXPECT_EQ(DluToPixels(0, 0, 250, 125, u).size(), QSize(375, 203));
    // The message box buttons: OK at (102, 105) 50 x 14.
    EXPECT_EQ(DluToPixels(102, 105, 50, 14), QRect(153, 171, 75, 23));
    EXPECT_EQ(DluToPixels(0, 0, 250, 22).height(), 36);
    // Other base units are measured: the width formula (w/26 + 1) / 2.
    const DialogBaseUnits measured = MeasureBaseUnits(QFont(QStringLiteral("Liberation Sans"), 20));
    EXPECT_GT(measured.cx, 6);
    EXPECT_GT(measured.cy, 13);
}

TEST(UiArt, EveryPictureHasItsSize) {
    struct Case {
        unsigned id;
        int width, height, frames;
    };
    const Case cases[] = {
        {157, 640, 715, 1},    {153, 43, 17, 1},      {154, 43, 17, 1},      {158, 26, 17, 1},
        {159, 26, 17, 1},      {164, 498 * 4, 74, 4}, {284, 498 * 4, 74, 4}, {170, 198 * 4, 47, 4},
        {169, 197 * 4, 47, 4}, {213, 22 * 4, 23, 4},  {142, 24 * 4, 13, 4},  {175, 196 * 4, 66, 4},
        {183, 196 * 4, 66, 4}, {223, 53, 53, 1},      {224, 53, 53, 1},      {225, 53, 53, 1},
        {241, 55, 55, 1},      {233, 56, 13, 4},      {174, 72, 72, 1},      {171, 72, 72, 1},
    };
    for (const Case& c : cases) {
        const QImage img = LoadUiImage(c.id);
        ASSERT_FALSE(img.isNull()) << c.id;
        EXPECT_EQ(img.size(), QSize(c.width, c.height)) << c.id;
        EXPECT_EQ(GetUiImageInfo(c.id).frames, c.frames) << c.id;
    }
    EXPECT_TRUE(LoadUiImage(9999).isNull());
    // Kinds are kept apart: a bitmap is no PNG.
    EXPECT_TRUE(LoadPngResource(223).isNull());
    EXPECT_FALSE(LoadBitmapResource(223).isNull());
    // The skin is transparent outside its rounded outline and opaque inside.
    const QImage skin = LoadPngResource(157);
    EXPECT_EQ(qAlpha(skin.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(skin.pixel(320, 400)), 255);
    // The error picture is a red disc.
    const QColor centre = QColor(LoadBitmapResource(223).pixel(26, 8));
    EXPECT_GT(centre.red(), 150);
    EXPECT_LT(centre.green(), 120);
}

TEST(UiArt, SheetOfEveryPicture) {
    // One sheet with every picture (strips with all four frames) for a reviewer to look at.
    const unsigned ids[] = {164, 141, 162, 166, 163, 143, 144, 165, 284, 170, 168, 169, 175, 176, 177, 178,
                            179, 180, 181, 182, 183, 213, 214, 215, 142, 233, 223, 224, 225, 241, 153, 154,
                            158, 159, 128, 187, 174, 171, 140, 145, 146, 147, 240, 272, 246, 268};
    int width = 0, height = 0;
    for (unsigned id : ids) {
        const QSize s = GetUiImageInfo(id).size;
        width = std::max(width, s.width());
        height += s.height() + 4;
    }
    QImage sheet(width, height, QImage::Format_ARGB32);
    sheet.fill(QColor(200, 200, 200));
    QPainter p(&sheet);
    int y = 0;
    for (unsigned id : ids) {
        const QImage img = LoadUiImage(id);
        ASSERT_FALSE(img.isNull()) << id;
        p.drawImage(0, y, img);
        y += img.height() + 4;
    }
    p.end();
    EXPECT_TRUE(sheet.save(QString::fromStdString((morvane::test::GrabDir() / "ui_art_sheet.png").string())));
}
