/*
 * Converts and scales Windows colour values and paints the dialog background, whose row colours
 * come from GradientRowColour so that the colour of a single row can also be asked for.
 */
#include "gui/ui/UiColors.h"

#include <QPainter>
#include <QRect>

#include <algorithm>

namespace morvane {

COLORREF GetSysColorRef(SysColor which) {
    switch (which) {
    case SysColor::ButtonFace: return RGBRef(240, 240, 240);
    case SysColor::WindowText: return RGBRef(0, 0, 0);
    case SysColor::Highlight3D: return RGBRef(255, 255, 255);
    case SysColor::Shadow3D: return RGBRef(160, 160, 160);
    case SysColor::Window: return RGBRef(255, 255, 255);
    }
    return 0;
}

COLORREF Darken(COLORREF c, double f) {
    f = std::clamp(f, 0.0, 1.0);
    return RGBRef(static_cast<int>(GetRValue(c) * f), static_cast<int>(GetGValue(c) * f),
                  static_cast<int>(GetBValue(c) * f));
}

COLORREF Lighten(COLORREF c, double f) {
    if (f < 1.0) f = 1.0;
    // Capped before RGBRef, which keeps only the low 8 bits: 200 times 1.5 is 300 and would wrap
    // to 44.
    auto ch = [f](int v) { return std::min(255, static_cast<int>(v * f)); };
    return RGBRef(ch(GetRValue(c)), ch(GetGValue(c)), ch(GetBValue(c)));
}

QColor GradientRowColour(int row) {
    // Integer division fades the band from (125, 160, 80) in row 0 to (39, 56, 22) in row 34; rows
    // 35 and 36 are the two single lines below it.
    if (row >= 0 && row < kGradientBandRows)
        return QColor(125 - (89 * row) / 35, 160 - (108 * row) / 35, 80 - (60 * row) / 35);
    if (row == kGradientBandRows) return QColor(168, 195, 0);
    if (row == kGradientBandRows + 1) return QColor(220, 240, 200);
    return ColorRef(CR_DIALOG_BACK);
}

bool PaintGradientBackground(QPainter& painter, const QRect& client) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.fillRect(client, ColorRef(CR_DIALOG_BACK));
    for (int r = 0; r <= kGradientBandRows + 1; ++r)
        painter.fillRect(QRect(client.left(), client.top() + r, client.width(), 1), GradientRowColour(r));
    painter.restore();
    return true;
}

}  // namespace morvane
