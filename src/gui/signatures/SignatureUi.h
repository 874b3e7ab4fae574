#pragma once
// Small helpers shared by the signature screens: text conversions between
// the entries' UTF-16 and Qt, string-table texts, and placing a control at
// its dialog-unit rectangle.
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

#include "gui/ui/DialogScaler.h"
#include "res/StringTable.h"

namespace morvane::sigui {

inline QString Q(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
inline std::u16string U(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}
inline QString S(unsigned id) { return QString::fromStdString(LoadString(id)); }

// Names a control by its id and places it at its dialog-unit rectangle.
template <class W>
W* Place(W* w, int id, int x, int y, int cx, int cy) {
    if (id != -1) w->setObjectName(ControlName(id));
    w->setGeometry(DluToPixels(x, y, cx, cy));
    return w;
}

// Help topics of the signature screens.
enum : int { HELP_HEADER_LIST = 112, HELP_HEADER_EDITOR = 116, HELP_FILE_TYPE = 137 };

}  // namespace morvane::sigui
