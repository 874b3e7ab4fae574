#pragma once
// Colours of the program's look. Colour values in the screens' tables are
// Windows colour values with blue in the high byte (0xF1FFF4 is red 244,
// green 255, blue 241); ColorRef() is the one place that turns them into
// QColor, so no screen swaps red and blue by hand.
#include <QColor>

#include <cstdint>

class QPainter;
class QRect;

namespace morvane {

using COLORREF = uint32_t;

constexpr COLORREF RGBRef(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }

// A Windows colour value (blue in the high byte) as a QColor.
inline QColor ColorRef(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
inline COLORREF ToColorRef(const QColor& c) { return RGBRef(c.red(), c.green(), c.blue()); }

// Colours every dialog shares.
constexpr COLORREF CR_DIALOG_BACK = 0xF1FFF4;  // dialog background, control text background
constexpr COLORREF CR_TITLE_TEXT = 0xF1FFF4;   // "Vornhal Morvane" on the title band
constexpr COLORREF CR_LINK_TEXT = 0xFF0000;    // links (pure blue)
constexpr COLORREF CR_KEY_GREEN = 0x00FF00;    // transparent key of the main content dialog

// The system colours the controls fall back to, fixed at the classic values
// so that every machine draws the same.
enum class SysColor { ButtonFace, WindowText, Highlight3D, Shadow3D, Window };
COLORREF GetSysColorRef(SysColor which);

// Colour arithmetic of the tab control: each channel times f.
// Darken clamps f to 0..1; Lighten takes f below 1 as 1 and caps at 255.
COLORREF Darken(COLORREF c, double f);
COLORREF Lighten(COLORREF c, double f);

// The shared dialog background: the client area in 0xF1FFF4 with a green
// title band of 35 rows, then one row RGB(168,195,0) and one RGB(220,240,200).
constexpr int kGradientBandRows = 35;
QColor GradientRowColour(int row);  // row 0..36; other rows: the dialog colour
bool PaintGradientBackground(QPainter& painter, const QRect& client);

}  // namespace morvane
