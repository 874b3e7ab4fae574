/*
 * Paints 16-pixel icons at run time instead of loading pictures. On first use each of two strips,
 * one for the list and one for the trees, is built by calling a drawing function per index. The
 * pixmap getters cut a single cell from a strip and cache it, and TreeItemIcon pairs two such
 * cells. Check boxes are drawn and cached apart from the strips. The picture numbers in the
 * switches are what callers pass in, so renumbering a case changes what they get. The caches have
 * no lock and hold pixmaps, so the getters belong on the GUI thread.
 */
#include "gui/console/FileTypeIcons.h"

#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <string>

#include "scan/FoundListView.h"

namespace morvane {
namespace {

constexpr int kSize = 16;

// A colour per family of extension keys, so that pictures, documents,
// archives and code look apart at a glance.
QColor KeyColour(const std::string& key) {
    static const QHash<QString, QColor> colours = {
        {".jpg", QColor(0xE0, 0x6C, 0x1B)}, {".gif", QColor(0xD8, 0x8A, 0x1E)}, {".bmp", QColor(0xC0, 0x50, 0x20)},
        {".tif", QColor(0xB8, 0x60, 0x30)}, {".psd", QColor(0x2B, 0x5C, 0xB8)}, {".doc", QColor(0x2A, 0x57, 0xA8)},
        {".xls", QColor(0x1E, 0x7B, 0x3A)}, {".ppt", QColor(0xC4, 0x3E, 0x1C)}, {".pps", QColor(0xC4, 0x3E, 0x1C)},
        {".pdf", QColor(0xC8, 0x16, 0x16)}, {".txt", QColor(0x60, 0x60, 0x60)}, {".htm", QColor(0x1F, 0x6F, 0xC8)},
        {".xml", QColor(0x6A, 0x8E, 0x23)}, {".zip", QColor(0x8B, 0x6B, 0x10)}, {".rar", QColor(0x7A, 0x2E, 0x8E)},
        {".au", QColor(0x0E, 0x8C, 0x8C)},  {".avi", QColor(0x30, 0x30, 0x90)}, {".swf", QColor(0xB0, 0x20, 0x20)},
        {".exe", QColor(0x40, 0x40, 0x40)}, {".dll", QColor(0x55, 0x55, 0x70)}, {".msi", QColor(0x50, 0x50, 0x50)},
        {".mdb", QColor(0x9E, 0x23, 0x2B)}, {".dbf", QColor(0x9E, 0x23, 0x2B)}, {".eml", QColor(0xC0, 0x9A, 0x10)},
        {".wab", QColor(0xC0, 0x9A, 0x10)}, {".bkf", QColor(0x5A, 0x7D, 0x2A)}, {".chm", QColor(0x5E, 0x4F, 0xA2)},
        {".hlp", QColor(0x5E, 0x4F, 0xA2)}, {".fon", QColor(0x33, 0x33, 0x33)}, {".reg", QColor(0x2E, 0x86, 0x9E)},
        {".ini", QColor(0x7A, 0x7A, 0x40)}, {".cfg", QColor(0x7A, 0x7A, 0x40)}, {".nfo", QColor(0x3C, 0x78, 0xB4)},
    };
    // The match is exact, including the dot and lower case; "unknown" and keys without an entry
    // fall through to the last colour.
    auto it = colours.find(QString::fromStdString(key));
    if (it != colours.end()) return it.value();
    return QColor(0x3C, 0x6E, 0x9A);  // source code and the rest
}

void DrawPage(QPainter& p, const QColor& fill, const QColor& border) {
    QPainterPath page;
    page.moveTo(3, 0.5);
    page.lineTo(10, 0.5);
    page.lineTo(13.5, 4);
    page.lineTo(13.5, 15.5);
    page.lineTo(2.5, 15.5);
    page.lineTo(2.5, 0.5);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawPath(page);
    // The outline cuts the corner from (10, 0.5) to (13.5, 4); these two lines complete the
    // triangle of a folded page corner.
    p.drawLine(QPointF(10, 0.5), QPointF(10, 4));
    p.drawLine(QPointF(10, 4), QPointF(13.5, 4));
}

// x and y are the top left of a 5-pixel cross. At (9, 9) it ends at (14, 14), inside the 16-pixel
// cell and over the lower right of the picture, so it must be drawn after it.
void DrawCross(QPainter& p, int x, int y) {
    p.setPen(QPen(QColor(0xD0, 0x10, 0x10), 2));
    p.drawLine(x, y, x + 5, y + 5);
    p.drawLine(x + 5, y, x, y + 5);
}

void DrawFolder(QPainter& p, bool open) {
    const QColor edge(0xB0, 0x80, 0x10);
    p.setPen(QPen(edge, 1));
    p.setBrush(QColor(0xF0, 0xC8, 0x50));
    p.drawRect(QRectF(1.5, 3.5, 6, 2));  // tab
    if (open) {
        p.setBrush(QColor(0xE8, 0xB8, 0x40));
        p.drawRect(QRectF(1.5, 4.5, 12, 9));
        QPainterPath front;
        front.moveTo(3.5, 7.5);
        front.lineTo(15.5, 7.5);
        front.lineTo(13.5, 13.5);
        front.lineTo(1.5, 13.5);
        front.closeSubpath();
        // Drawn last, so the slanted front covers the lower part of the back.
        p.setBrush(QColor(0xFF, 0xDC, 0x70));
        p.drawPath(front);
    } else {
        p.setBrush(QColor(0xF8, 0xD0, 0x58));
        p.drawRect(QRectF(1.5, 5.5, 13, 8));
    }
}

void DrawDisk(QPainter& p) {
    p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1));
    p.setBrush(QColor(0xC8, 0xC8, 0xD0));
    p.drawRoundedRect(QRectF(0.5, 4.5, 15, 8), 2, 2);
    p.setBrush(QColor(0x40, 0xC0, 0x40));
    p.drawRect(QRectF(11.5, 9.5, 2, 1));
    p.setPen(QColor(0x80, 0x80, 0x88));
    p.drawLine(2, 7, 9, 7);
}

// Leaves its own pen and brush on the painter, so callers must set theirs again after it.
void DrawDisc(QPainter& p) {
    p.setPen(QPen(QColor(0x70, 0x70, 0x80), 1));
    p.setBrush(QColor(0xD8, 0xE0, 0xF0));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(6, 6, 4, 4));
}

void DrawLabel(QPainter& p, const QString& text, const QColor& colour, const QRect& band) {
    p.fillRect(band, colour);
    QFont f(QStringLiteral("DejaVu Sans"));
    // Six pixels is the tallest text that leaves a spare row in the 7-pixel band.
    f.setPixelSize(6);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(band, Qt::AlignCenter, text);
}

QImage MakeListIcon(int index) {
    QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels until it is filled.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    switch (index) {
    case 0: DrawFolder(p, false); break;
    case 1:
        DrawFolder(p, false);
        DrawCross(p, 9, 9);
        break;
    case 2: DrawPage(p, Qt::white, QColor(0x70, 0x70, 0x70)); break;
    case 3:
        DrawPage(p, QColor(0xE4, 0xE4, 0xE4), QColor(0x90, 0x90, 0x90));
        DrawCross(p, 8, 9);
        break;
    default: {
        const auto& keys = scan::IconKeys();
        // The index goes straight into the key table, so its first four places belong to the fixed
        // pictures above. An index past the end is drawn as "unknown".
        const std::string key = index < static_cast<int>(keys.size()) ? keys[index] : std::string("unknown");
        DrawPage(p, Qt::white, QColor(0x70, 0x70, 0x70));
        QString label = QString::fromStdString(key);
        if (label.startsWith('.')) label.remove(0, 1);
        if (label == QLatin1String("unknown")) label = QStringLiteral("?");
        // The dot goes first, then the text is cut to fit the band: ".jpg" gives JPG and ".au"
        // gives AU. "unknown" is swapped for a question mark before the cut, or it would read UNK.
        // The colour lookup still uses the full key with its dot.
        label = label.left(3).toUpper();
        DrawLabel(p, label, KeyColour(key), QRect(1, 8, 14, 7));
        break;
    }
    }
    return img;
}

QImage MakeTreeImage(int index) {
    QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    switch (index) {
    case 0: DrawDisk(p); break;
    case 1: DrawFolder(p, false); break;
    case 2:
        DrawFolder(p, false);
        DrawCross(p, 9, 9);
        break;
    case 3: DrawFolder(p, true); break;
    case 4:
        DrawFolder(p, true);
        DrawCross(p, 9, 9);
        break;
    case 5: DrawDisc(p); break;
    case 6:
        p.setPen(QColor(0x50, 0x50, 0x50));
        p.setBrush(QColor(0xB0, 0xB0, 0xB8));
        // The box comes before the disc, which then covers part of it.
        p.drawRect(QRectF(0.5, 9.5, 15, 5));
        DrawDisc(p);
        break;
    case 7:
        DrawDisc(p);
        // Set after DrawDisc, which has replaced the pen and brush.
        p.setPen(QPen(QColor(0x20, 0x20, 0x90), 1.5));
        p.drawLine(QPointF(12, 3), QPointF(12, 11));
        p.setBrush(QColor(0x20, 0x20, 0x90));
        p.drawEllipse(QRectF(9, 10, 3.5, 3));
        break;
    default: {
        static const char* badges[] = {"", "ISO", "JOL", "UDF", "RR", "HFS"};
        const int k = index - 8;
        DrawDisc(p);
        // The test also keeps the array index in range. Index 9 gives k = 1 and "ISO"; index 8 or
        // 14 has no badge and shows its number, 0 or 6.
        const QString text = (k >= 1 && k <= 5) ? QString::fromLatin1(badges[k]) : QString::number(k);
        DrawLabel(p, text, QColor(0x30, 0x60, 0xA0), QRect(0, 9, 16, 7));
        break;
    }
    }
    return img;
}

// Lays the pictures side by side: a count of 3 makes a strip 48 pixels wide, with picture 2 at x =
// 32. The getters cut at the same offsets.
QImage MakeStrip(int count, QImage (*make)(int)) {
    QImage strip(kSize * count, kSize, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    for (int i = 0; i < count; ++i) p.drawImage(i * kSize, 0, make(i));
    return strip;
}

}  // namespace

const QImage& ListIconStrip() {
    // Built on the first call and kept, so the returned reference stays good while the program
    // runs.
    static const QImage strip = MakeStrip(kListIconCount, MakeListIcon);
    return strip;
}

const QImage& TreeImageStrip() {
    static const QImage strip = MakeStrip(kTreeImageCount, MakeTreeImage);
    return strip;
}

QPixmap ListIconPixmap(int index) {
    static QHash<int, QPixmap> cache;
    // Falls back to the plain page. This comes before the lookup, so bad indexes share its cache
    // entry.
    if (index < 0 || index >= kListIconCount) index = 2;
    auto it = cache.find(index);
    if (it == cache.end())
        it = cache.insert(index, QPixmap::fromImage(ListIconStrip().copy(index * kSize, 0, kSize, kSize)));
    return it.value();
}

QPixmap TreeImagePixmap(int index) {
    static QHash<int, QPixmap> cache;
    // Here the fallback is the closed folder.
    if (index < 0 || index >= kTreeImageCount) index = 1;
    auto it = cache.find(index);
    if (it == cache.end())
        it = cache.insert(index, QPixmap::fromImage(TreeImageStrip().copy(index * kSize, 0, kSize, kSize)));
    return it.value();
}

QIcon TreeItemIcon(int image, int selectedImage) {
    static QHash<int, QIcon> cache;
    // Unique as long as selectedImage stays within 0 to 63: images 1 and 3 give 67.
    const int key = image * 64 + selectedImage;
    auto it = cache.find(key);
    if (it == cache.end()) {
        QIcon icon;
        icon.addPixmap(TreeImagePixmap(image), QIcon::Normal);
        // Item views take the Selected picture for a selected item, so it can differ from the
        // normal one, such as an open folder for a closed one.
        icon.addPixmap(TreeImagePixmap(selectedImage), QIcon::Selected);
        it = cache.insert(key, icon);
    }
    return it.value();
}

// Takes 1 for empty, 2 for ticked and 3 for partly marked; other values give a null pixmap. The
// list model counts from 2 to 4, so its value must be shifted first, or an unmarked row would show
// a tick.
QPixmap CheckStatePixmap(int statePicture) {
    if (statePicture < 1 || statePicture > 3) return {};
    static QPixmap cache[4];
    QPixmap& pm = cache[statePicture];
    // A null entry means not drawn yet. pm refers into the cache, so the assignment below stores
    // the picture for later calls.
    if (pm.isNull()) {
        QImage img(14, 14, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setPen(QColor(0x1C, 0x51, 0x80));
        p.setBrush(Qt::white);
        p.drawRect(1, 1, 11, 11);
        if (statePicture == 2) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(0x21, 0xA1, 0x21), 2));
            p.drawLine(QPointF(3.5, 7), QPointF(6, 9.5));
            p.drawLine(QPointF(6, 9.5), QPointF(10.5, 3.5));
        } else if (statePicture == 3) {
            p.fillRect(4, 4, 6, 6, QColor(0x21, 0xA1, 0x21));
        }
        pm = QPixmap::fromImage(img);
    }
    return pm;
}

}  // namespace morvane
