#pragma once
// Fonts of the screens. Layouts are measured in Arial and Verdana metrics:
// Arial is drawn as Liberation Sans and Verdana as DejaVu Sans (same metrics
// or close); the dialog templates' font is Liberation Sans as well. Heights are pixel
// heights, as the screens give them (-16 means a 16-pixel character height).
#include <QFont>
#include <QString>

namespace morvane {

QString MapFontFamily(const QString& windowsFamily);
QFont UiFont(const QString& windowsFamily, int pixelHeight, bool bold = false, bool italic = false,
             bool underline = false);
inline QFont ArialFont(int pixelHeight, bool bold = false, bool italic = false, bool underline = false) {
    return UiFont(QStringLiteral("Arial"), pixelHeight, bold, italic, underline);
}
// The bold title font of caption-less dialogs ("Arial Bold", height -16).
QFont TitleFont();
// The dialog templates' font: "MS Shell Dlg" 8 points at 96 DPI (11 pixels).
QFont DialogFont();
// font, one pixel smaller at a time (not below minPixelSize), until text is
// no wider than width: for a caption whose box cannot grow.
QFont FontToFit(QFont font, const QString& text, int width, int minPixelSize);

}  // namespace morvane
