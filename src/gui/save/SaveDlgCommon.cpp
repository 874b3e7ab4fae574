/*
 * Supplies the common pieces from which the saving dialogs are built. Text is converted between
 * the UTF-8 strings of the core and QString, and control ids become object names. SetUpSaveDialog
 * gives a window its size, font and title strip before the dialog adds its own controls. Picture
 * buttons get a strip of four frames from SaveButtonStrip through MakeSaveButton, and
 * SetSaveButtonEnabled switches between two of them.
 */
#include "gui/save/SaveDlgCommon.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "gui/start/HelpLauncher.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringTable.h"

namespace morvane {

QString SaveStr(unsigned id) { return QString::fromStdString(LoadString(id)); }
QString SaveQ8(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string SaveU8(const QString& text) { return text.toStdString(); }
QString SaveControlName(int id) { return QString::number(id); }

int SaveMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style) {
    CMessageBox box(text, picture, style, parent);
    return box.DoModal();
}

int DialogQuestionSink::Ask(const std::string& text, int picture, int style) {
    return SaveMessage(m_parent, SaveQ8(text), static_cast<unsigned>(picture), static_cast<unsigned>(style));
}

QFont SaveFontBold16() { return ArialFont(16, true); }
QFont SaveFontBold14() { return ArialFont(14, true); }
QFont SaveFontNormal16() { return ArialFont(16, false); }

// Meant for the dialog's constructor: setWindowFlags hides a widget that is already visible.
CDragTitle* SetUpSaveDialog(QWidget* dlg, int templateId, int cxDlu, int cyDlu) {
    dlg->setObjectName(SaveControlName(templateId));
    dlg->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    dlg->setFixedSize(DluToPixels(0, 0, cxDlu, cyDlu).size());
    dlg->setFont(DialogFont());
    // For a widget not derived from CGradientDialog the cast gives null, and the black frame is
    // left out.
    if (auto* g = qobject_cast<CGradientDialog*>(dlg)) g->SetBlackFrame(true);
    auto* title = new CDragTitle(dlg, 1093);
    title->setGeometry(DluToPixels(0, 0, cxDlu, 22));
    return title;
}

namespace {

// Four frames side by side: normal, hover, pressed, disabled; a rounded
// face in the program's green with a white glyph.
QImage SaveButtonStrip(unsigned id, int w, int h) {
    QImage strip(w * 4, h, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor faces[4] = {QColor(104, 150, 20), QColor(134, 180, 40), QColor(74, 110, 10), QColor(170, 175, 165)};
    for (int f = 0; f < 4; ++f) {
        // Frame f starts at x = f * w, so for w 20 the pressed frame begins at 40. The half-pixel
        // inset centres the 1-pixel outline on the pixels and keeps it inside its own frame.
        const QRectF r(f * w + 0.5, 0.5, w - 1.0, h - 1.0);
        p.setPen(QColor(40, 60, 0));
        p.setBrush(faces[f]);
        p.drawRoundedRect(r, 3, 3);
        p.setPen(QPen(f == 3 ? QColor(230, 230, 230) : Qt::white, 2));
        p.setBrush(Qt::NoBrush);
        const QPointF c = r.center();
        // Half the glyph's width, taken from the shorter side so that it fits: 24 by 16 gives 4,
        // and the Stop square becomes 8 by 8.
        const double s = std::min(w, h) * 0.25;
        switch (id) {
        case 227:  // minimise
            p.drawLine(QPointF(c.x() - s, c.y() + s / 2), QPointF(c.x() + s, c.y() + s / 2));
            break;
        case 220:  // enlarge
            p.drawRect(QRectF(c.x() - s, c.y() - s * 0.8, 2 * s, 1.6 * s));
            break;
        case 226:  // close
            p.drawLine(QPointF(c.x() - s, c.y() - s * 0.7), QPointF(c.x() + s, c.y() + s * 0.7));
            p.drawLine(QPointF(c.x() - s, c.y() + s * 0.7), QPointF(c.x() + s, c.y() - s * 0.7));
            break;
        case 243: {  // Stop: a square
            p.setBrush(f == 3 ? QColor(230, 230, 230) : QColor(200, 30, 20));
            p.drawRect(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s));
            break;
        }
        // Ids without a case above also end here. The font shrinks with the button but not below
        // 8: height 20 gives 12, height 14 gives 8.
        default: {  // help: "?"
            QFont font = ArialFont(std::max(8, h - 8), true);
            p.setFont(font);
            p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
        }
    }
    return strip;
}

}  // namespace

CXBitmapButton* MakeSaveButton(QWidget* parent, int controlId, unsigned bitmapId, int width, int height, int x, int y,
                               const QString& tooltip) {
    auto* button = new CXBitmapButton(parent, controlId);
    button->setObjectName(SaveControlName(controlId));
    button->Setup(width, height, x, y, QString(), QString(), bitmapId);
    // Set after Setup, so the strip drawn here is what m_bitmap holds afterwards.
    button->m_bitmap = SaveButtonStrip(bitmapId, width, height);
    if (!tooltip.isEmpty()) button->SetTooltip(tooltip);
    button->setGeometry(x, y, width, height);
    return button;
}

void SetSaveButtonEnabled(CXBitmapButton* button, bool enabled) {
    if (!button) return;
    // The state is the frame number in the strip. It is set together with Qt's enabled flag so
    // that picture and behaviour agree.
    button->m_nState = enabled ? 0 : 3;
    button->setEnabled(enabled);
    button->update();
}

void OpenSaveHelp(const AppState& app, int contextId) { OpenHelpContext(app, contextId); }

}  // namespace morvane
