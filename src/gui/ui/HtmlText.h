#pragma once
// DrawHtmlText: draws text with a small set of HTML-like tags, with word
// wrapping, or only measures it.
//
// Tags (names compared without regard to case; a tag matches when the text
// after "<" or "</" begins with its name, tried from the end of the table,
// so "br" before "b" and "<bx>" counts as "b"):
//   b, strong  bold        i, em  italic      u  underline
//   sup        superscript sub    subscript
//   br         line break  p      paragraph (1.5 lines; none at the start)
//   font       colour: <font color=RRGGBB>, optional quote and '#', exactly
//              one blank between "font" and "color="; </font> restores
//   space      <space=N> moves the next word N pixels right
// A tag without parameters must end right after its name ("<b >" is drawn
// as text). Unknown opening tags are drawn as words; unknown closing tags
// are ignored. Saved colours live in one program-wide stack of 8 entries.
#include <QColor>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;

namespace morvane {

// Draw-text format flags (the values of the Windows flags).
enum : unsigned {
    DT_TOP = 0x0,
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10,
    DT_SINGLELINE = 0x20,
    DT_EXPANDTABS = 0x40,
    DT_TABSTOP = 0x80,
    DT_NOCLIP = 0x100,
    DT_EXTERNALLEADING = 0x200,
    DT_CALCRECT = 0x400,
    DT_NOPREFIX = 0x800,
    DT_PATH_ELLIPSIS = 0x4000,
    DT_END_ELLIPSIS = 0x8000,
};

// Style bits of a word.
enum : int {
    HTML_BOLD = 0x1,
    HTML_ITALIC = 0x2,
    HTML_UNDERLINE = 0x4,
    HTML_SUPERSCRIPT = 0x8,
    HTML_SUBSCRIPT = 0x10,
};

// One word as laid out (x, y relative to the start point).
struct HtmlTextRun {
    QString text;
    int style = 0;
    QColor colour;
    int x = 0;
    int y = 0;
    int width = 0;
};

// Draws (or with DT_CALCRECT only measures) text in rect, or without a
// rectangle from (0, 0) across the painter's device. length -1 = the whole
// text. Returns the height of all lines above the last one; 0 without
// drawing for a null painter or a null text. When measuring with a
// rectangle, its right edge becomes left + the widest line and its bottom
// top + the returned height + one line. runs, when given, receives every
// word as laid out.
int DrawHtmlText(QPainter* dc, const QString& text, int length, QRect* rect, unsigned format,
                 std::vector<HtmlTextRun>* runs = nullptr);

}  // namespace morvane
