/*
 * Lays out a dialog from a registered template: the template's font gives the base units, these
 * turn dialog units into pixels, and the dialog and its children get the resulting geometry and
 * font. A scaler passed along remembers the dialog, its former font and the item ids, so that the
 * fonts can be put back later. Templates are looked up by id in one registry shared by the
 * process, so one must be registered before it is scaled by id.
 */
#include "gui/ui/DialogScaler.h"

#include <QFontMetrics>

#include <map>

#include "gui/ui/UiFonts.h"

namespace morvane {

// The sign of the size is dropped and the result rounded to the nearest pixel: 8 points at 96 dpi
// give 10.67, so 11.
int TemplateFontPixelHeight(double pointSize, double fontDpi) {
    if (pointSize < 0) pointSize = -pointSize;
    return static_cast<int>(pointSize * fontDpi / 72.0 + 0.5);
}

QFont TemplateFont(const DialogTemplate& tpl, double fontDpi) {
    QFont font = UiFont(tpl.face, TemplateFontPixelHeight(tpl.pointSize, fontDpi), false, tpl.italic);
    font.setWeight(tpl.weight >= 600 ? QFont::Bold : QFont::Normal);
    return font;
}

// The 52 letters' width over 26 is twice the average letter width; adding 1 before halving rounds
// it. A width of 300 gives 11, then 6.
DialogBaseUnits MeasureBaseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    return {(width / 26 + 1) / 2, fm.height()};
}

DialogBaseUnits TemplateBaseUnits(const DialogTemplate& tpl, double fontDpi) {
    const QString face = tpl.face.trimmed().toLower();
    const bool classic = face == QLatin1String("ms shell dlg") || face == QLatin1String("ms shell dlg 2") ||
                         face == QLatin1String("ms sans serif") || face == QLatin1String("microsoft sans serif");
    // At this height the classic faces get fixed units, whatever font is really installed; other
    // heights are measured.
    if (classic && TemplateFontPixelHeight(tpl.pointSize, fontDpi) == 11) return {6, 13};
    return MeasureBaseUnits(TemplateFont(tpl, fontDpi));
}

int DluToPixelsX(int v, DialogBaseUnits u) { return static_cast<int>(v * u.cx * 0.25 + 0.5); }
int DluToPixelsY(int v, DialogBaseUnits u) { return static_cast<int>(v * u.cy * 0.125 + 0.5); }

QRect DluToPixels(int x, int y, int cx, int cy, DialogBaseUnits u) {
    return QRect(DluToPixelsX(x, u), DluToPixelsY(y, u), DluToPixelsX(cx, u), DluToPixelsY(cy, u));
}

// Always computed for 96 dpi, whatever the dialog was scaled to; an id not in the template gives
// an empty rectangle.
QRect TemplateItemRect(const DialogTemplate& tpl, int controlId) {
    for (const DlgItem& item : tpl.items)
        if (item.id == controlId) return DluToPixels(item, TemplateBaseUnits(tpl, 96.0));
    return {};
}

namespace {
std::map<unsigned, DialogTemplate>& Registry() {
    static std::map<unsigned, DialogTemplate> templates;
    return templates;
}

// The forward walk over the dialog's direct children: continue after the
// child found for the previous item.
QWidget* FindChildFrom(QWidget* dlg, int id, int& cursor) {
    // The cursor moves only on a match, so items sharing an id get successive children, provided
    // the children stand in template order.
    const QObjectList& children = dlg->children();
    const QString name = ControlName(id);
    for (int i = cursor; i < children.size(); ++i) {
        auto* w = qobject_cast<QWidget*>(children[i]);
        if (w && !w->isWindow() && w->objectName() == name) {
            cursor = i + 1;
            return w;
        }
    }
    return nullptr;
}
}  // namespace

// Registering an id again overwrites its template in place, so pointers handed out by
// FindDialogTemplate then show the new content.
void RegisterDialogTemplate(const DialogTemplate& tpl) { Registry()[tpl.id] = tpl; }

const DialogTemplate* FindDialogTemplate(unsigned id) {
    const auto it = Registry().find(id);
    return it == Registry().end() ? nullptr : &it->second;
}

DialogScaler::~DialogScaler() { RestoreDialogFonts(this); }

DialogScaler& SharedDialogScaler() {
    static DialogScaler scaler;
    return scaler;
}

void ScaleDialogForDpi(QWidget* dlg, const DialogTemplate& tpl, double fontDpi, DialogScaler* scaler) {
    if (!dlg) return;
    if (scaler) {
        // A scaler serves one dialog at a time. Restoring first also matters when the same dialog
        // is scaled again: the font saved below is then its original one, not the scaled one.
        if (scaler->m_hWnd) RestoreDialogFonts(scaler);
        scaler->m_nTemplateId = tpl.id;
        scaler->m_hWnd = dlg;
        scaler->m_itemIds.clear();
        for (const DlgItem& item : tpl.items) scaler->m_itemIds.push_back(item.id);
    }
    const QFont font = TemplateFont(tpl, fontDpi);
    if (scaler) {
        scaler->m_hNewFont = font;
        scaler->m_hOldFont = dlg->font();
    }
    dlg->setFont(font);
    const DialogBaseUnits units = TemplateBaseUnits(tpl, fontDpi);
    // The dialog keeps its position and gets the template's client size.
    const QRect client = DluToPixels(0, 0, tpl.cx, tpl.cy, units);
    dlg->resize(client.size());
    int cursor = 0;
    for (const DlgItem& item : tpl.items) {
        if (item.id == -1) continue;  // unnamed statics are painted by their dialog
        QWidget* child = FindChildFrom(dlg, item.id, cursor);
        // The first item without a child ends the walk; later children keep their geometry and
        // font.
        if (!child) break;
        child->setGeometry(DluToPixels(item, units));
        child->setFont(font);
    }
}

void ScaleDialogForDpi(QWidget* dlg, unsigned templateId, double fontDpi, DialogScaler* scaler) {
    if (const DialogTemplate* tpl = FindDialogTemplate(templateId)) ScaleDialogForDpi(dlg, *tpl, fontDpi, scaler);
}

void RestoreDialogFonts(DialogScaler* scaler) {
    if (!scaler) return;
    // Only fonts go back; sizes and positions stay as scaled.
    if (QWidget* dlg = scaler->m_hWnd.data()) {
        dlg->setFont(scaler->m_hOldFont);
        int cursor = 0;
        for (int id : scaler->m_itemIds) {
            if (id == -1) continue;
            QWidget* child = FindChildFrom(dlg, id, cursor);
            if (!child) break;
            child->setFont(scaler->m_hOldFont);
        }
    }
    // Once cleared, another restore, such as the destructor's, changes no dialog.
    scaler->m_hWnd = nullptr;
    scaler->m_hNewFont = QFont();
    scaler->m_hOldFont = QFont();
    scaler->m_itemIds.clear();
}

// Searches nested children too, unlike FindChildFrom, which sees direct ones only.
QWidget* GetDlgItem(const QWidget* parent, int id) {
    return parent ? parent->findChild<QWidget*>(ControlName(id)) : nullptr;
}

}  // namespace morvane
