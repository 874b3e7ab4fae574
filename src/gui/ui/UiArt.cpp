#include "gui/ui/UiArt.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <map>
#include <mutex>

#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {

enum class Art {
    Skin,
    SkinClose,
    SkinMinimize,
    FeatureHeader,
    TabButton,
    SmallTool,
    PanelClose,
    PanelAction,
    PanelDecor,
    Splash,
    WizardSide,
    ProductPicture,
    MsgError,
    MsgQuestion,
    MsgInfo,
    MsgWarning,
    CheckStates,
    AppIcon,
    CollapseIcon,
    HtmlCheck
};

struct ArtEntry {
    UiImageKind kind;
    int width;  // one frame
    int height;
    int frames;
    Art art;
    const char* label;
    int variant;  // hover image, checked icon, glyph number ...
};

const std::map<unsigned, ArtEntry>& ArtTable() {
    static const std::map<unsigned, ArtEntry> table = {
        {157, {UiImageKind::Png, 640, 715, 1, Art::Skin, "Vornhal Morvane", 0}},
        {153, {UiImageKind::Png, 43, 17, 1, Art::SkinClose, "", 0}},
        {154, {UiImageKind::Png, 43, 17, 1, Art::SkinClose, "", 1}},
        {158, {UiImageKind::Png, 26, 17, 1, Art::SkinMinimize, "", 0}},
        {159, {UiImageKind::Png, 26, 17, 1, Art::SkinMinimize, "", 1}},
        // Feature headers of the feature bars.
        {164, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Drive Recovery", 0}},
        {141, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "CD DVD Recovery", 1}},
        {162, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Photo Recovery", 2}},
        {166, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Email Recovery", 3}},
        {163, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Raid Recovery", 4}},
        {143, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Create Drive Image", 5}},
        {144, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Create Disk Clone", 6}},
        {165, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Disk Status", 7}},
        {284, {UiImageKind::Bitmap, 498, 74, 4, Art::FeatureHeader, "Remote Recovery", 8}},
        // Main tabs.
        {170, {UiImageKind::Bitmap, 198, 47, 4, Art::TabButton, "Recover Data", 0}},
        {168, {UiImageKind::Bitmap, 198, 47, 4, Art::TabButton, "Resume Recovery", 1}},
        {169, {UiImageKind::Bitmap, 197, 47, 4, Art::TabButton, "Disk Tools", 2}},
        // Settings, About, Help.
        {213, {UiImageKind::Bitmap, 22, 23, 4, Art::SmallTool, "", 0}},
        {214, {UiImageKind::Bitmap, 22, 23, 4, Art::SmallTool, "", 1}},
        {215, {UiImageKind::Bitmap, 22, 23, 4, Art::SmallTool, "", 2}},
        // Option panel.
        {142, {UiImageKind::Bitmap, 24, 13, 4, Art::PanelClose, "", 0}},
        {175, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Start Imaging", 0}},
        {176, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Advance Recovery", 1}},
        {177, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Deleted Recovery", 2}},
        {178, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Quick Recovery", 3}},
        {179, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Raw Recovery", 4}},
        {180, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Search Lost Volume", 5}},
        {181, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Scan Now", 6}},
        {182, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Scan Disk", 7}},
        {183, {UiImageKind::Bitmap, 196, 66, 4, Art::PanelAction, "Start Cloning", 8}},
        {140, {UiImageKind::Bitmap, 197, 70, 1, Art::PanelDecor, "", 0}},
        {145, {UiImageKind::Bitmap, 204, 15, 1, Art::PanelDecor, "", 1}},
        {146, {UiImageKind::Bitmap, 204, 111, 1, Art::PanelDecor, "", 2}},
        {147, {UiImageKind::Bitmap, 197, 36, 1, Art::PanelDecor, "", 3}},
        // Splash, wizard, About.
        {240, {UiImageKind::Bitmap, 180, 91, 1, Art::Splash, "Vornhal Morvane", 0}},
        {272, {UiImageKind::Bitmap, 180, 91, 1, Art::Splash, "Refreshing drives", 1}},
        {246, {UiImageKind::Bitmap, 120, 200, 1, Art::WizardSide, "", 0}},
        {268, {UiImageKind::Bitmap, 96, 96, 1, Art::ProductPicture, "", 0}},
        // Message box pictures.
        {223, {UiImageKind::Bitmap, 53, 53, 1, Art::MsgError, "", 0}},
        {224, {UiImageKind::Bitmap, 53, 53, 1, Art::MsgQuestion, "", 0}},
        {225, {UiImageKind::Bitmap, 53, 53, 1, Art::MsgInfo, "", 0}},
        {241, {UiImageKind::Bitmap, 55, 55, 1, Art::MsgWarning, "", 0}},
        {233, {UiImageKind::Bitmap, 14, 13, 4, Art::CheckStates, "", 0}},
        // Icons.
        {128, {UiImageKind::Icon, 32, 32, 1, Art::AppIcon, "", 0}},
        {187, {UiImageKind::Icon, 16, 16, 1, Art::CollapseIcon, "", 0}},
        {174, {UiImageKind::Icon, 72, 72, 1, Art::HtmlCheck, "", 0}},
        {171, {UiImageKind::Icon, 72, 72, 1, Art::HtmlCheck, "", 1}},
    };
    return table;
}

// Palette of the skin: greens of the title band and the light dialog colour.
const QColor kDark(31, 54, 0);
const QColor kBand(125, 160, 80);
const QColor kBandDeep(39, 56, 22);
const QColor kLight = ColorRef(CR_DIALOG_BACK);
const QColor kAccent(168, 195, 0);

QColor FrameTint(const QColor& c, int frame) {
    switch (frame) {
    case 1: return c.lighter(118);
    case 2: return c.darker(125);
    case 3: {
        const int g = qGray(c.rgb());
        return QColor(g, g, g).lighter(110);
    }
    default: return c;
    }
}

void DrawLabel(QPainter& p, const QRect& r, const QString& text, int pixel, const QColor& colour, int flags,
               bool bold = true) {
    p.setFont(ArialFont(pixel, bold));
    p.setPen(colour);
    p.drawText(r, flags, text);
}

void PaintSkin(QPainter& p, int w, int h) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0.5, 0.5, w - 1.0, h - 1.0), 14, 14);
    p.fillPath(outline, kLight);
    // Title band with the product name.
    QLinearGradient band(0, 0, 0, 96);
    band.setColorAt(0, kBand);
    band.setColorAt(1, kBandDeep);
    QPainterPath top;
    top.addRoundedRect(QRectF(0.5, 0.5, w - 1.0, 110), 14, 14);
    QPainterPath cut;
    cut.addRect(QRectF(0, 96, w, 20));
    p.fillPath(top.subtracted(cut), band);
    p.fillRect(QRect(0, 96, w, 2), kAccent);
    DrawLabel(p, QRect(24, 18, 400, 40), QStringLiteral("Vornhal Morvane"), 30, kLight,
              Qt::AlignLeft | Qt::AlignVCenter);
    DrawLabel(p, QRect(26, 56, 400, 24), QStringLiteral("Windows Data Recovery"), 16, QColor(220, 240, 200),
              Qt::AlignLeft | Qt::AlignVCenter, false);
    // A faint footer band.
    p.fillRect(QRect(12, h - 22, w - 24, 1), kAccent);
    p.setPen(QPen(kDark, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}

void PaintSkinButton(QPainter& p, int w, int h, bool close, bool hover) {
    QColor base = close ? QColor(200, 50, 40) : kBandDeep;
    if (hover) base = base.lighter(140);
    p.setPen(QPen(kLight, 1));
    p.setBrush(base);
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1.0, h - 1.0), 3, 3);
    p.setPen(QPen(Qt::white, 2));
    if (close) {
        const int cx = w / 2, cy = h / 2;
        p.drawLine(cx - 4, cy - 4, cx + 4, cy + 4);
        p.drawLine(cx - 4, cy + 4, cx + 4, cy - 4);
    } else {
        p.drawLine(w / 2 - 5, h - 5, w / 2 + 5, h - 5);
    }
}

void PaintFeatureHeader(QPainter& p, const QRect& r, const QString& title, int variant, int frame) {
    static const QColor glyphs[] = {QColor(60, 120, 200), QColor(180, 120, 40), QColor(200, 80, 120),
                                    QColor(60, 150, 160), QColor(120, 90, 170), QColor(70, 140, 70),
                                    QColor(150, 100, 60), QColor(200, 150, 30), QColor(80, 110, 150)};
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, FrameTint(QColor(236, 250, 226), frame));
    g.setColorAt(1, FrameTint(QColor(196, 226, 168), frame));
    p.setPen(QPen(FrameTint(kBandDeep, frame), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(r).adjusted(1.5, 1.5, -1.5, -1.5), 8, 8);
    // Emblem of the feature.
    const QRect emblem(r.left() + 14, r.top() + 11, 52, 52);
    p.setBrush(FrameTint(glyphs[variant % 9], frame));
    p.setPen(QPen(FrameTint(kDark, frame), 1));
    p.drawEllipse(emblem);
    DrawLabel(p, emblem, title.left(1), 26, Qt::white, Qt::AlignCenter);
    const int dx = frame == 2 ? 1 : 0;
    DrawLabel(p, QRect(r.left() + 84 + dx, r.top() + dx, r.width() - 100, r.height()), title, 22,
              FrameTint(kDark, frame), Qt::AlignLeft | Qt::AlignVCenter);
}

void PaintGreenButton(QPainter& p, const QRect& r, const QString& label, int frame, int pixel, int radius) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, FrameTint(kBand.lighter(120), frame));
    g.setColorAt(1, FrameTint(kBandDeep, frame));
    p.setPen(QPen(FrameTint(kDark, frame), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    if (!label.isEmpty()) {
        const int dx = frame == 2 ? 1 : 0;
        DrawLabel(p, r.translated(dx, dx).adjusted(6, 0, -6, 0), label, pixel,
                  frame == 3 ? QColor(230, 230, 230) : kLight, Qt::AlignCenter | Qt::TextWordWrap);
    }
}

void PaintSmallTool(QPainter& p, const QRect& r, int variant, int frame) {
    PaintGreenButton(p, r, QString(), frame, 12, 4);
    p.setPen(QPen(frame == 3 ? QColor(220, 220, 220) : Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    const QPoint c = r.center();
    if (variant == 0) {  // Settings: a cog
        p.drawEllipse(c, 4, 4);
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(c);
            p.rotate(45.0 * i);
            p.drawLine(0, 5, 0, 8);
            p.restore();
        }
    } else {
        DrawLabel(p, r, variant == 1 ? QStringLiteral("i") : QStringLiteral("?"), 15, Qt::white, Qt::AlignCenter);
    }
}

void PaintMessagePicture(QPainter& p, int w, int h, Art art) {
    p.fillRect(QRect(0, 0, w, h), kLight);  // 24-bit pictures: no alpha, drawn on the dialog colour
    const QRectF disc(3.5, 3.5, w - 7.0, h - 7.0);
    if (art == Art::MsgWarning) {
        QPolygonF tri;
        tri << QPointF(w / 2.0, 3) << QPointF(w - 3.0, h - 5.0) << QPointF(3, h - 5.0);
        p.setPen(QPen(QColor(120, 90, 0), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(250, 205, 30));
        p.drawPolygon(tri);
        DrawLabel(p, QRect(0, 12, w, h - 16), QStringLiteral("!"), 30, Qt::black, Qt::AlignCenter);
        return;
    }
    const QColor base = art == Art::MsgError ? QColor(205, 35, 30) : QColor(40, 150, 50);
    QRadialGradient g(disc.center() - QPointF(8, 8), w * 0.6);
    g.setColorAt(0, base.lighter(150));
    g.setColorAt(1, base);
    p.setPen(QPen(base.darker(150), 1.5));
    p.setBrush(g);
    p.drawEllipse(disc);
    if (art == Art::MsgError) {
        p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
        const double m = 16;
        p.drawLine(QPointF(m, m), QPointF(w - m, h - m));
        p.drawLine(QPointF(m, h - m), QPointF(w - m, m));
    } else {
        DrawLabel(p, QRect(0, 0, w, h), art == Art::MsgQuestion ? QStringLiteral("?") : QStringLiteral("i"), 32,
                  Qt::white, Qt::AlignCenter);
    }
}

void PaintCheckState(QPainter& p, const QRect& r, int frame) {
    // 0 blank, 1 empty box, 2 green tick, 3 green square.
    if (frame == 0) return;
    const QRect box = r.adjusted(1, 0, -2, -1);
    p.setPen(QPen(QColor(28, 81, 128), 1));
    p.setBrush(Qt::white);
    p.drawRect(box);
    if (frame == 2) {
        p.setPen(QPen(QColor(30, 140, 30), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygon() << QPoint(box.left() + 3, box.top() + 6) << QPoint(box.left() + 5, box.top() + 9)
                                  << QPoint(box.right() - 2, box.top() + 3));
    } else if (frame == 3) {
        p.fillRect(box.adjusted(3, 3, -2, -2), QColor(30, 140, 30));
    }
}

void PaintHtmlCheck(QPainter& p, bool checked) {
    // The 72 x 72 image keeps a 15 x 15 box at its top-left; the rest is clear.
    const QRect box(0, 0, 14, 14);
    p.setPen(QPen(kDark, 1));
    p.setBrush(Qt::white);
    p.drawRect(box);
    if (checked) {
        p.setPen(QPen(QColor(30, 140, 30), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygon() << QPoint(3, 7) << QPoint(6, 10) << QPoint(11, 3));
    }
}

void PaintStatic(QPainter& p, const ArtEntry& e) {
    const QRect r(0, 0, e.width, e.height);
    switch (e.art) {
    case Art::PanelDecor: {
        QLinearGradient g(0, 0, 0, e.height);
        g.setColorAt(0, QColor(220, 240, 200));
        g.setColorAt(1, kLight);
        p.fillRect(r, g);
        p.fillRect(QRect(0, e.height - 2, e.width, 1), kAccent);
        break;
    }
    case Art::Splash: {
        QLinearGradient g(0, 0, 0, e.height);
        g.setColorAt(0, kBand);
        g.setColorAt(1, kBandDeep);
        p.fillRect(r, g);
        DrawLabel(p, r.adjusted(0, 8, 0, -30), QString::fromUtf8(e.label), 16, kLight, Qt::AlignCenter);
        break;
    }
    case Art::WizardSide: {
        p.fillRect(r, kDark);
        p.setPen(QPen(kAccent, 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPoint(e.width / 2, e.height / 2), 36, 36);
        p.drawLine(e.width / 2, e.height / 2 - 20, e.width / 2, e.height / 2 + 10);
        p.drawLine(e.width / 2 - 12, e.height / 2, e.width / 2, e.height / 2 + 12);
        p.drawLine(e.width / 2 + 12, e.height / 2, e.width / 2, e.height / 2 + 12);
        break;
    }
    case Art::ProductPicture: {
        p.fillRect(r, kLight);
        p.setPen(QPen(kDark, 2));
        p.setBrush(QColor(200, 200, 190));
        p.drawRoundedRect(QRect(14, 22, 68, 52), 6, 6);
        p.setBrush(kBand);
        p.drawEllipse(QPoint(48, 48), 18, 18);
        p.setBrush(kDark);
        p.drawEllipse(QPoint(48, 48), 4, 4);
        break;
    }
    default: break;
    }
}

QImage Paint(const ArtEntry& e) {
    QImage img(e.width * e.frames, e.height, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    for (int f = 0; f < e.frames; ++f) {
        const QRect r(f * e.width, 0, e.width, e.height);
        const QString label = QString::fromUtf8(e.label);
        switch (e.art) {
        case Art::Skin: PaintSkin(p, e.width, e.height); break;
        case Art::SkinClose: PaintSkinButton(p, e.width, e.height, true, e.variant == 1); break;
        case Art::SkinMinimize: PaintSkinButton(p, e.width, e.height, false, e.variant == 1); break;
        case Art::FeatureHeader: PaintFeatureHeader(p, r, label, e.variant, f); break;
        case Art::TabButton: PaintGreenButton(p, r.adjusted(1, 1, -1, 0), label, f, 17, 6); break;
        case Art::SmallTool: PaintSmallTool(p, r, e.variant, f); break;
        case Art::PanelClose: {
            PaintGreenButton(p, r, QString(), f, 10, 2);
            p.setPen(QPen(Qt::white, 1.5));
            const QPoint c = r.center();
            p.drawLine(c.x() - 3, c.y() - 3, c.x() + 3, c.y() + 3);
            p.drawLine(c.x() - 3, c.y() + 3, c.x() + 3, c.y() - 3);
            break;
        }
        case Art::PanelAction: PaintGreenButton(p, r.adjusted(2, 2, -2, -2), label, f, 17, 10); break;
        case Art::MsgError:
        case Art::MsgQuestion:
        case Art::MsgInfo:
        case Art::MsgWarning: PaintMessagePicture(p, e.width, e.height, e.art); break;
        case Art::CheckStates: PaintCheckState(p, r, f); break;
        case Art::AppIcon: PaintGreenButton(p, r, QStringLiteral("VM"), 0, 12, 6); break;
        case Art::CollapseIcon:
            p.setPen(QPen(kDark, 1));
            p.setBrush(ColorRef(0xE1FFEB));
            p.drawRect(QRect(2, 2, 11, 11));
            p.drawLine(5, 7, 10, 7);
            break;
        case Art::HtmlCheck: PaintHtmlCheck(p, e.variant == 1); break;
        default: PaintStatic(p, e); break;
        }
    }
    return img;
}

std::mutex g_cacheLock;

}  // namespace

UiImageInfo GetUiImageInfo(unsigned id) {
    const auto& table = ArtTable();
    const auto it = table.find(id);
    if (it == table.end()) return {};
    return {it->second.kind, QSize(it->second.width * it->second.frames, it->second.height), it->second.frames};
}

QImage LoadUiImage(unsigned id) {
    const auto& table = ArtTable();
    const auto it = table.find(id);
    if (it == table.end()) return {};
    std::lock_guard<std::mutex> lock(g_cacheLock);
    static std::map<unsigned, QImage> cache;
    auto& img = cache[id];
    if (img.isNull()) img = Paint(it->second);
    return img;
}

static QImage LoadOfKind(unsigned id, UiImageKind kind) {
    return GetUiImageInfo(id).kind == kind ? LoadUiImage(id) : QImage();
}

QImage LoadPngResource(unsigned id) { return LoadOfKind(id, UiImageKind::Png); }
QImage LoadBitmapResource(unsigned id) { return LoadOfKind(id, UiImageKind::Bitmap); }
QImage LoadIconResource(unsigned id) { return LoadOfKind(id, UiImageKind::Icon); }

QCursor LoadHandCursor() { return QCursor(Qt::PointingHandCursor); }

QImage PaintButtonStrip(int w, int h, const ButtonStripLook& look, const ButtonStripGlyph& glyph) {
    QImage strip(w * 4, h, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    for (int frame = 0; frame < 4; ++frame) {
        const QRectF r(frame * w + look.inset, look.inset, w - 2 * look.inset, h - 2 * look.inset);
        QColor top = look.top, bottom = look.bottom, outline = look.outline;
        if (frame == 1) top = top.lighter(look.hoverLighter), bottom = bottom.lighter(look.hoverLighter);
        if (frame == 2) std::swap(top, bottom);
        if (frame == 3)
            top = QColor(0xD8, 0xD8, 0xD8), bottom = QColor(0xA8, 0xA8, 0xA8), outline = QColor(0x90, 0x90, 0x90);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.setBrush(g);
        p.setPen(QPen(outline, 1));
        if (look.radius < 0) p.drawEllipse(r);
        else p.drawRoundedRect(r, look.radius, look.radius);
        if (glyph) {
            p.save();
            glyph(p, r, frame == 3 ? look.disabledInk : look.ink);
            p.restore();
        }
    }
    return strip;
}

QImage StopButtonStrip(int size) {
    ButtonStripLook look;
    look.top = QColor(0xF0, 0x60, 0x50);
    look.bottom = QColor(0xB0, 0x20, 0x10);
    look.outline = QColor(0x70, 0x10, 0x08);
    look.radius = -1;
    look.inset = 1.5;
    return PaintButtonStrip(size, size, look, [size](QPainter& p, const QRectF& r, const QColor& ink) {
        const double side = size * 0.34;
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawRect(QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side));
    });
}

}  // namespace morvane
