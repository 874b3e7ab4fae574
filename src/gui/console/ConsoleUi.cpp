/*
 * Thin wrappers that keep the standard-string world of the application and the QString world of
 * the widgets apart. Narrow strings are taken and given as UTF-8.
 */
#include "gui/console/ConsoleUi.h"

#include <QApplication>
#include <QCursor>

#include "gui/ui/MessageBox.h"
#include "res/StringTable.h"

namespace morvane {

QString Str(unsigned id) { return QString::fromStdString(LoadString(id)); }

QString Q16(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

std::u16string U16(const QString& text) { return text.toStdU16String(); }
QString Q8(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string U8(const QString& text) { return text.toStdString(); }

int ConsoleMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style) {
    CMessageBox box(text, picture, style, parent);
    return box.DoModal();
}

QString IdName(int id) { return QString::number(id); }

// Qt keeps override cursors on a stack, so these objects may be nested; each destructor takes off
// one cursor.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace morvane
