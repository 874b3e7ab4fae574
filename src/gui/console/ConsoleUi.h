#pragma once
// Small helpers the console screens share: string-table texts as QString,
// UTF-16 conversions, the program's message box, and the wait cursor.
#include <QString>

#include <string>
#include <string_view>

class QWidget;

namespace morvane {

// The text of a string id.
QString Str(unsigned id);
QString Q16(std::u16string_view text);
std::u16string U16(const QString& text);
QString Q8(const std::string& utf8);
std::string U8(const QString& text);

// The program's message box (picture 223/224/225/241, style 401..404);
// returns 1 OK, 2 Cancel, 6 Yes, 7 No. Tests answer it through
// CMessageBox::SetAutoAnswer.
int ConsoleMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style);
inline int ConsoleMessage(QWidget* parent, unsigned stringId, unsigned picture, unsigned style) {
    return ConsoleMessage(parent, Str(stringId), picture, style);
}

// Control ids as object names (tests find controls by them).
QString IdName(int id);

// The wait cursor for the life of the object.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace morvane
