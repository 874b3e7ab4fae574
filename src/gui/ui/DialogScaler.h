#pragma once
// Dialog templates and their re-layout in pixels.
//
// The screens are laid out from template tables in dialog units (DLU) of
// the template font, "MS Shell Dlg" 8 points, whose base units at 96 DPI
// are 6 x 13 pixels. A dialog lists its template once (DialogTemplate) and
// lays itself out with ScaleDialogForDpi(dialog, template, 96.0, scaler):
// the dialog gets the template font for 96 DPI and every control (found by
// its numeric id as object name) the pixel rectangle of its DLU rectangle.
// Qt's own high-DPI scaling then maps those 96-DPI pixels to the screen, so
// a dialog looks on every screen as it does at 96 DPI.
#include <QFont>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

namespace morvane {

struct DlgItem {
    int id;  // control id (object name), -1 for unnamed statics
    int x, y, cx, cy;
};

struct DialogTemplate {
    unsigned id = 0;
    int cx = 0, cy = 0;  // client size in DLU
    double pointSize = 8;
    int weight = 400;
    bool italic = false;
    QString face = QStringLiteral("MS Shell Dlg");
    std::vector<DlgItem> items;  // in template order
};

struct DialogBaseUnits {
    int cx = 6;
    int cy = 13;
};

// The font height in pixels for a point size at a font DPI:
// truncate(points x dpi / 72 + 0.5) (8 points at 96 DPI: 11; at 120 DPI: 13).
int TemplateFontPixelHeight(double pointSize, double fontDpi);
// The template's font for a font DPI (face mapped to an installed family).
QFont TemplateFont(const DialogTemplate& tpl, double fontDpi);
// Base units of a font: horizontal = (width of "a..zA..Z" / 26 + 1) / 2,
// vertical = the character height.
DialogBaseUnits MeasureBaseUnits(const QFont& font);
// Base units of a template at a font DPI. The classic dialog fonts at 8
// points and 96 DPI have the well-known 6 x 13; others are measured.
DialogBaseUnits TemplateBaseUnits(const DialogTemplate& tpl, double fontDpi);

// DLU -> pixels: x and widths truncate(v x cx x 0.25 + 0.5), y and heights
// truncate(v x cy x 0.125 + 0.5).
int DluToPixelsX(int v, DialogBaseUnits u = {});
int DluToPixelsY(int v, DialogBaseUnits u = {});
QRect DluToPixels(int x, int y, int cx, int cy, DialogBaseUnits u = {});
inline QRect DluToPixels(const DlgItem& item, DialogBaseUnits u = {}) {
    return DluToPixels(item.x, item.y, item.cx, item.cy, u);
}
// A template item's rectangle in 96-DPI pixels (standard base units).
QRect TemplateItemRect(const DialogTemplate& tpl, int controlId);

// Templates by id, so that a dialog can be re-laid out by its id alone.
void RegisterDialogTemplate(const DialogTemplate& tpl);
const DialogTemplate* FindDialogTemplate(unsigned id);

// The one shared scaler (the application object's m_dpiScaler): remembers
// the last re-laid-out dialog and the font it had, to give it back.
struct DialogScaler {
    unsigned m_nTemplateId = 0;
    QPointer<QWidget> m_hWnd;
    QFont m_hNewFont;
    QFont m_hOldFont;
    std::vector<int> m_itemIds;  // the template's items, for restoring fonts
    DialogScaler() = default;
    DialogScaler(const DialogScaler&) = delete;
    DialogScaler& operator=(const DialogScaler&) = delete;
    ~DialogScaler();
};

// The program-wide scaler.
DialogScaler& SharedDialogScaler();

// Re-lays out dlg from its template: template font at fontDpi, client size
// and every control's rectangle from the template's DLU. Controls are found
// by a forward walk of the dialog's children in template order; the first
// item whose control is missing ends the re-layout (later items keep their
// places). Unnamed items (id -1) are skipped. The dialog keeps its position.
void ScaleDialogForDpi(QWidget* dlg, const DialogTemplate& tpl, double fontDpi, DialogScaler* scaler);
// The same by template id; an id with no registered template does nothing.
void ScaleDialogForDpi(QWidget* dlg, unsigned templateId, double fontDpi, DialogScaler* scaler);
// Gives the last re-laid-out dialog (and its controls) the font it had.
void RestoreDialogFonts(DialogScaler* scaler);

// A control id as the object name tests and screens find controls by.
inline QString ControlName(int id) { return QString::number(id); }
// The child of parent with control id (object name), or null.
QWidget* GetDlgItem(const QWidget* parent, int id);

}  // namespace morvane
