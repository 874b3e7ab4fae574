/*
 * Builds the screens' fonts: a Windows family name is mapped to a Liberation or DejaVu family,
 * then given its pixel size and style.
 */
#include "gui/ui/UiFonts.h"

#include <QFontMetrics>

namespace morvane {

QString MapFontFamily(const QString& windowsFamily) {
    const QString f = windowsFamily.trimmed().toLower();
    if (f == QLatin1String("verdana") || f == QLatin1String("tahoma")) return QStringLiteral("DejaVu Sans");
    if (f == QLatin1String("courier new") || f == QLatin1String("courier")) return QStringLiteral("Liberation Mono");
    if (f == QLatin1String("times new roman")) return QStringLiteral("Liberation Serif");
    // Arial, "Arial Bold", MS Shell Dlg, MS Sans Serif, Microsoft Sans Serif and anything unknown.
    return QStringLiteral("Liberation Sans");
}

QFont UiFont(const QString& windowsFamily, int pixelHeight, bool bold, bool italic, bool underline) {
    QFont font(MapFontFamily(windowsFamily));
    font.setStyleHint(QFont::SansSerif);
    // Qt refuses a pixel size of zero or less, so 1 is the floor.
    font.setPixelSize(pixelHeight > 0 ? pixelHeight : 1);
    font.setBold(bold);
    font.setItalic(italic);
    font.setUnderline(underline);
    return font;
}

// The name itself maps to plain Liberation Sans; the weight comes from the bold flag.
QFont TitleFont() { return UiFont(QStringLiteral("Arial Bold"), 16, true); }

QFont DialogFont() { return UiFont(QStringLiteral("MS Shell Dlg"), 11); }

QFont FontToFit(QFont font, const QString& text, int width, int minPixelSize) {
    // At minPixelSize the loop stops even if the text is still too wide.
    while (font.pixelSize() > minPixelSize && QFontMetrics(font).horizontalAdvance(text) > width)
        font.setPixelSize(font.pixelSize() - 1);
    return font;
}

}  // namespace morvane
