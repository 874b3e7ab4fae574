/*
 * Draws the console's button pictures in code with QPainter and builds the buttons that show them.
 * The bitmap id is the key throughout: it picks the gradient colours in ConsoleButtonStrip and the
 * symbol in Glyph, which runs as a callback of PaintButtonStrip. MakeConsoleButton stores the
 * finished strip in the button, and SetButtonEnabled later only switches the button's state
 * without painting a new strip.
 */
#include "gui/console/ConsoleArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "gui/console/ConsoleUi.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"

namespace morvane {
namespace {

// Sets pen and brush anew on entry, so nothing left by an earlier call shows through. It does not
// restore the painter, so pen, brush and, for text symbols, the font stay changed on return.
void Glyph(QPainter& p, unsigned id, const QRectF& r, const QColor& ink) {
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    // Half the symbol's usual width, taken from the shorter side so that it fits a wide button: a
    // 60 by 30 rectangle gives 8.4, and the plus of id 231 spans 16.8 pixels.
    const qreal s = std::min(r.width(), r.height()) * 0.28;
    QFont f(QStringLiteral("Liberation Sans"));
    f.setBold(true);
    switch (id) {
    case 227: p.drawLine(QPointF(c.x() - s, c.y() + s * 0.6), QPointF(c.x() + s, c.y() + s * 0.6)); break;
    case 220: p.drawRect(QRectF(c.x() - s, c.y() - s * 0.8, 2 * s, 1.6 * s)); break;
    case 226:
        p.drawLine(QPointF(c.x() - s * 0.7, c.y() - s * 0.7), QPointF(c.x() + s * 0.7, c.y() + s * 0.7));
        p.drawLine(QPointF(c.x() + s * 0.7, c.y() - s * 0.7), QPointF(c.x() - s * 0.7, c.y() + s * 0.7));
        break;
    case 217:
        p.drawLine(QPointF(c.x() - s, c.y()), QPointF(c.x() + s, c.y()));
        p.drawLine(QPointF(c.x() + s * 0.3, c.y() - s * 0.7), QPointF(c.x() + s, c.y()));
        p.drawLine(QPointF(c.x() + s * 0.3, c.y() + s * 0.7), QPointF(c.x() + s, c.y()));
        break;
    case 218:
        p.drawEllipse(QPointF(c.x() - s * 0.3, c.y() - s * 0.3), s * 0.7, s * 0.7);
        p.drawLine(QPointF(c.x() + s * 0.2, c.y() + s * 0.2), QPointF(c.x() + s, c.y() + s));
        break;
    case 231:
        p.drawLine(QPointF(c.x() - s, c.y()), QPointF(c.x() + s, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - s), QPointF(c.x(), c.y() + s));
        break;
    case 234: {
        QPainterPath arrow;
        arrow.moveTo(c.x() + s, c.y());
        arrow.lineTo(c.x() - s, c.y());
        // A second subpath, so the head is stroked apart from the shaft; its two strokes meet at
        // the tip in a round join.
        arrow.moveTo(c.x() - s * 0.2, c.y() - s * 0.8);
        arrow.lineTo(c.x() - s, c.y());
        arrow.lineTo(c.x() - s * 0.2, c.y() + s * 0.8);
        p.drawPath(arrow);
        break;
    }
    case 243:
        // Fixed red: this symbol ignores the ink passed in.
        p.setBrush(QColor(0xC8, 0x20, 0x20));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s), 2, 2);
        break;
    case 221: {
        f.setPixelSize(static_cast<int>(r.height() * 0.22));
        p.setFont(f);
        // Replaces the 2-pixel pen, so the shape is outlined more thinly than the other symbols.
        p.setPen(ink);
        QPainterPath disk;
        disk.addRoundedRect(QRectF(c.x() - s * 1.3, r.top() + r.height() * 0.18, s * 2.6, s * 1.2), 3, 3);
        p.setBrush(QColor(255, 255, 255, 90));
        p.drawPath(disk);
        p.drawText(r.adjusted(0, r.height() * 0.45, 0, 0), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Recover"));
        break;
    }
    // An id without a drawing shows a question mark instead of a blank button. Id 228 shares the
    // branch with a smaller font for its three letters: 12 pixels instead of 18 at a height of 30.
    default: {
        QString text = QStringLiteral("?");
        if (id == 228) text = QStringLiteral("Log");
        f.setPixelSize(static_cast<int>(r.height() * (id == 228 ? 0.42 : 0.6)));
        p.setFont(f);
        p.setPen(ink);
        p.drawText(r, Qt::AlignCenter, text);
        break;
    }
    }
}

}  // namespace

QImage ConsoleButtonStrip(unsigned id, int width, int height) {
    ButtonStripLook look;
    look.top = id == 226 ? QColor(0xE8, 0x70, 0x60) : QColor(0x9C, 0xD0, 0x5C);
    look.bottom = id == 226 ? QColor(0xB0, 0x28, 0x18) : QColor(0x4E, 0x8C, 0x1E);
    look.outline = QColor(0x3A, 0x6A, 0x14);
    return PaintButtonStrip(width, height, look,
                            [id](QPainter& p, const QRectF& r, const QColor& ink) { Glyph(p, id, r, ink); });
}

CXBitmapButton* MakeConsoleButton(QWidget* parent, int controlId, unsigned bitmapId, int width, int height, int x,
                                  int y, const QString& tooltip) {
    auto* button = new CXBitmapButton(parent, controlId);
    button->setObjectName(IdName(controlId));
    button->Setup(width, height, x, y, QString(), QString(), bitmapId);
    // The strip must be painted with the same id and size as given to Setup and setGeometry.
    button->m_bitmap = ConsoleButtonStrip(bitmapId, width, height);
    if (!tooltip.isEmpty()) button->SetTooltip(tooltip);
    button->setGeometry(x, y, width, height);
    return button;
}

void SetButtonEnabled(CXBitmapButton* button, bool enabled) {
    if (!button) return;
    // The button's own state and Qt's enabled flag are separate, so both change here together; a
    // null button is ignored.
    button->m_nState = enabled ? 0 : 3;
    button->setEnabled(enabled);
    button->update();
}

}  // namespace morvane
