#pragma once
// The update screens' texts of the string table as QString.
#include <QString>

#include "res/StringTable.h"

namespace morvane::detail {

inline QString Str(unsigned id) { return QString::fromStdString(LoadString(id)); }

}  // namespace morvane::detail
