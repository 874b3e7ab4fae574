#include "gui/ui/HtmlText.h"

#include <QFont>
#include <QFontMetrics>
#include <QPaintDevice>
#include <QPainter>

#include <array>

namespace morvane {

namespace {

enum class Tok { Bold, Break, Italic, Font, Paragraph, Sub, Sup, Underline, Space };

struct TagDef {
    const char* name;
    Tok token;
    bool params;
    bool block;
};

// Searched from the last entry to the first.
constexpr TagDef kTags[] = {
    {"b", Tok::Bold, false, false},      {"br", Tok::Break, false, true},     {"em", Tok::Italic, false, false},
    {"font", Tok::Font, true, false},    {"i", Tok::Italic, false, false},    {"p", Tok::Paragraph, false, true},
    {"strong", Tok::Bold, false, false}, {"sub", Tok::Sub, false, false},     {"sup", Tok::Sup, false, false},
    {"u", Tok::Underline, false, false}, {"space", Tok::Space, false, false},
};

// The program-wide colour stack: shared by every call, emptied at the start of each.
std::array<QColor, 8> g_colourStack = {Qt::black, Qt::black, Qt::black, Qt::black,
                                       Qt::black, Qt::black, Qt::black, Qt::black};
int g_colourCount = 0;

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n') ||
           c == QLatin1Char('\f') || c == QLatin1Char('\v');
}

const TagDef* LookUp(const QString& t, int nameStart, int n) {
    for (int k = static_cast<int>(std::size(kTags)) - 1; k >= 0; --k) {
        const QLatin1String name(kTags[k].name);
        if (n - nameStart >= name.size() &&
            QStringView(t).mid(nameStart, name.size()).compare(name, Qt::CaseInsensitive) == 0)
            return &kTags[k];
    }
    return nullptr;
}

int HexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return 0;
}

QColor ParseColour(const QString& tagText, int pos) {
    if (pos < tagText.size() && (tagText[pos] == QLatin1Char('"') || tagText[pos] == QLatin1Char('\''))) ++pos;
    if (pos < tagText.size() && tagText[pos] == QLatin1Char('#')) ++pos;
    int v[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 6; ++k) v[k] = pos + k < tagText.size() ? HexDigit(tagText[pos + k]) : 0;
    return QColor(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
}

// A signed decimal number as atoi reads it: blanks, a sign, digits; the rest is ignored.
int ParseDecimal(QStringView s) {
    int k = 0;
    while (k < s.size() && IsBlank(s[k])) ++k;
    bool negative = false;
    if (k < s.size() && (s[k] == QLatin1Char('-') || s[k] == QLatin1Char('+'))) negative = s[k++] == QLatin1Char('-');
    long long v = 0;
    while (k < s.size() && s[k].isDigit() && s[k].unicode() < 128 && v < 1000000) v = v * 10 + (s[k++].unicode() - '0');
    return static_cast<int>(negative ? -v : v);
}

QFont FontForStyle(const QFont& base, int style) {
    if (style == 0) return base;
    QFont f(base);
    f.setWeight((style & HTML_BOLD) ? QFont::Bold : QFont::Normal);
    f.setItalic((style & HTML_ITALIC) != 0);
    f.setUnderline((style & HTML_UNDERLINE) != 0);
    if (style & (HTML_SUPERSCRIPT | HTML_SUBSCRIPT)) {
        if (base.pixelSize() > 0) f.setPixelSize(qMax(1, base.pixelSize() * 7 / 10));
        else f.setPointSizeF(qMax(1.0, base.pointSizeF() * 0.7));
    }
    return f;
}

}  // namespace

int DrawHtmlText(QPainter* dc, const QString& text, int length, QRect* rect, unsigned format,
                 std::vector<HtmlTextRun>* runs) {
    if (!dc || text.isNull()) return 0;
    const int n = (length < 0 || length > text.size()) ? static_cast<int>(text.size()) : length;

    int left = 0, top = 0, width = 0;
    if (rect) {
        left = rect->left();
        top = rect->top();
        width = rect->width();
    } else if (dc->device()) {
        width = dc->device()->width();
    }
    if (width < 0) width = 0;
    format = (format & ~(DT_CENTER | DT_RIGHT | DT_TABSTOP)) | DT_NOPREFIX;
    const bool measureOnly = (format & DT_CALCRECT) != 0;
    const bool singleLine = (format & DT_SINGLELINE) != 0;
    const bool wordBreak = (format & DT_WORDBREAK) != 0;

    dc->save();
    const QFont base = dc->font();
    const int lineHeight = QFontMetrics(base).height();
    std::array<QFont, 32> fonts;
    std::array<bool, 32> made{};
    fonts[0] = base;
    made[0] = true;
    g_colourCount = 0;
    QColor colour = dc->pen().color();

    int x = 0, y = 0, widest = 0, style = 0, lastStyle = -1, blank = 0;
    bool wsPending = false;
    QFont current = base;

    auto drawWord = [&](const QString& word) {
        if (style != lastStyle) {
            const int slot = style & 31;
            if (!made[slot]) {
                fonts[slot] = FontForStyle(base, slot);
                made[slot] = true;
            }
            current = fonts[slot];
            blank = QFontMetrics(current).horizontalAdvance(QLatin1Char(' '));
            lastStyle = style;
        }
        const QFontMetrics fm(current);
        const int ww = fm.horizontalAdvance(word);
        if (ww > width) width = ww;
        if (wsPending) x += blank;
        if (x + ww > width && wsPending) {
            if (wordBreak) {
                y += lineHeight;
                x = 0;
            } else {
                width = x + ww;
            }
        }
        if (!measureOnly) {
            dc->setFont(current);
            dc->setPen(colour);
            int baseline = top + y + fm.ascent();
            if (style & HTML_SUBSCRIPT) baseline = top + y + lineHeight - fm.descent();
            if (wsPending && (style & HTML_UNDERLINE) && x >= blank)
                dc->drawText(QPoint(left + x - blank, baseline), QStringLiteral(" "));
            dc->drawText(QPoint(left + x, baseline), word);
        }
        if (runs) runs->push_back({word, style, colour, x, y, ww});
        x += ww;
        widest = qMax(widest, x);
        wsPending = false;
    };

    int i = 0;
    while (i < n) {
        if (IsBlank(text[i])) {
            while (i < n && IsBlank(text[i])) ++i;
            wsPending = true;
            if (i >= n) break;
        }
        if (text[i] == QLatin1Char('<')) {
            const int tagStart = i;
            const bool closing = i + 1 < n && text[i + 1] == QLatin1Char('/');
            const int nameStart = i + (closing ? 2 : 1);
            int j = nameStart;
            while (j < n && !IsBlank(text[j]) && text[j] != QLatin1Char('<') && text[j] != QLatin1Char('>')) ++j;
            const TagDef* tag = LookUp(text, nameStart, n);
            int end = j;
            if (tag) {
                if (tag->params && !closing) {
                    while (end < n && text[end] != QLatin1Char('>') && text[end] != QLatin1Char('<')) ++end;
                } else if (!(j < n && text[j] == QLatin1Char('>'))) {
                    tag = nullptr;
                }
            }
            if (!tag) {
                if (closing) {  // unknown closing tags are ignored
                    i = (j < n && text[j] == QLatin1Char('>')) ? j + 1 : j;
                    continue;
                }
                // An unknown opening tag is drawn as a word, brackets and all.
                const int wordEnd = (j < n && text[j] == QLatin1Char('>')) ? j + 1 : j;
                drawWord(text.mid(i, wordEnd - i));
                i = wordEnd;
                continue;
            }
            const QString tagText = text.mid(tagStart, end - tagStart);
            if (end < n && text[end] == QLatin1Char('>')) ++end;
            const bool wasPending = wsPending;
            if (tag->block) wsPending = false;
            i = end;
            if (tag->block || wasPending)
                while (i < n && IsBlank(text[i])) ++i;

            switch (tag->token) {
            case Tok::Bold: style = closing ? (style & ~HTML_BOLD) : (style | HTML_BOLD); break;
            case Tok::Italic: style = closing ? (style & ~HTML_ITALIC) : (style | HTML_ITALIC); break;
            case Tok::Underline: style = closing ? (style & ~HTML_UNDERLINE) : (style | HTML_UNDERLINE); break;
            case Tok::Sup: style = closing ? (style & ~HTML_SUPERSCRIPT) : (style | HTML_SUPERSCRIPT); break;
            case Tok::Sub: style = closing ? (style & ~HTML_SUBSCRIPT) : (style | HTML_SUBSCRIPT); break;
            case Tok::Break:
                if (!closing && !singleLine) {
                    y += lineHeight;
                    x = 0;
                }
                break;
            case Tok::Paragraph:
                if (!closing && !singleLine) {
                    if (tagStart != 0) y += (3 * lineHeight) / 2;
                    x = 0;
                }
                break;
            case Tok::Font:
                if (!closing) {
                    if (tagText.size() >= 12 &&
                        QStringView(tagText).mid(6, 6).compare(QLatin1String("color="), Qt::CaseInsensitive) == 0) {
                        if (g_colourCount < static_cast<int>(g_colourStack.size()))
                            g_colourStack[g_colourCount++] = colour;
                        colour = ParseColour(tagText, 12);
                    }
                } else if (g_colourCount > 0) {
                    colour = g_colourStack[--g_colourCount];
                } else {
                    colour = g_colourStack[0];
                }
                break;
            case Tok::Space:
                if (!closing &&
                    QStringView(text).mid(nameStart, 6).compare(QLatin1String("space="), Qt::CaseInsensitive) == 0) {
                    const int eq = nameStart + 5;
                    int gt = -1;
                    for (int k = eq + 1; k < n && k <= eq + 10; ++k)
                        if (text[k] == QLatin1Char('>')) {
                            gt = k;
                            break;
                        }
                    if (gt > 0) x += ParseDecimal(QStringView(text).mid(eq + 1, gt - eq - 1));
                }
                break;
            }
            continue;
        }
        int j = i;
        while (j < n && !IsBlank(text[j]) && text[j] != QLatin1Char('<')) ++j;
        drawWord(text.mid(i, j - i));
        i = j;
    }

    dc->restore();
    if (measureOnly && rect) {
        rect->setRight(left + widest - 1);
        if (top >= 0) rect->setBottom(top + y + lineHeight - 1);
        else rect->setBottom(top - y - lineHeight - 1);
    }
    return y;
}

}  // namespace morvane
