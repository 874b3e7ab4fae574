// The tagged-text engine: the tag table and its quirks, colours, spacing,
// wrapping and measuring.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "TestPaths.h"
#include "gui/ui/HtmlText.h"
#include "gui/ui/UiFonts.h"

using namespace morvane;

namespace {

struct Layout {
    std::vector<HtmlTextRun> runs;
    int result = 0;
    QRect rect;
};

QFont TestFont() { return ArialFont(16); }

Layout Lay(const QString& text, unsigned format = DT_WORDBREAK | DT_CALCRECT, int width = 400) {
    QImage img(10, 10, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setFont(TestFont());
    p.setPen(Qt::black);
    Layout out;
    out.rect = QRect(0, 0, width, 300);
    out.result = DrawHtmlText(&p, text, -1, &out.rect, format, &out.runs);
    return out;
}

int LineHeight() { return QFontMetrics(TestFont()).height(); }
int Width(const QString& s, int style = 0) {
    QFont f = TestFont();
    f.setBold(style & HTML_BOLD);
    return QFontMetrics(f).horizontalAdvance(s);
}

std::vector<QString> Words(const Layout& l) {
    std::vector<QString> w;
    for (const auto& r : l.runs) w.push_back(r.text);
    return w;
}

}  // namespace

TEST(DrawHtmlText, TagTable) {
    struct Case {
        const char* text;
        std::vector<QString> words;
        std::vector<int> styles;
    };
    const Case cases[] = {
        {"<B>bold</b> plain", {"bold", "plain"}, {HTML_BOLD, 0}},
        {"<strong>s</STRONG><em>e</em><i>i</i><u>u</u>",
         {"s", "e", "i", "u"},
         {HTML_BOLD, HTML_ITALIC, HTML_ITALIC, HTML_UNDERLINE}},
        {"<sup>2</sup><sub>3</sub>", {"2", "3"}, {HTML_SUPERSCRIPT, HTML_SUBSCRIPT}},
        {"<b><i>both</i></b>", {"both"}, {HTML_BOLD | HTML_ITALIC}},
        // A name that begins with a table name counts as that tag.
        {"<bx>word</b>", {"word"}, {HTML_BOLD}},
        // A blank before ">" makes it no tag: drawn as words.
        {"<b >x", {"<b", ">x"}, {0, 0}},
        // Unknown opening tags are words, unknown closing tags vanish.
        {"a<zz>b</zz>c", {"a", "<zz>", "b", "c"}, {0, 0, 0, 0}},
        {"<>", {"<>"}, {0}},
    };
    for (const Case& c : cases) {
        const Layout l = Lay(QString::fromUtf8(c.text));
        EXPECT_EQ(Words(l), c.words) << c.text;
        ASSERT_EQ(l.runs.size(), c.styles.size()) << c.text;
        for (size_t i = 0; i < c.styles.size(); ++i) EXPECT_EQ(l.runs[i].style, c.styles[i]) << c.text << " #" << i;
    }
}

TEST(DrawHtmlText, BlanksBetweenWordsAndTags) {
    const int blank = Width(QStringLiteral(" "));
    Layout l = Lay(QStringLiteral("a b"));
    ASSERT_EQ(l.runs.size(), 2u);
    EXPECT_EQ(l.runs[1].x, Width(QStringLiteral("a")) + blank);
    // A closing tag between a word and the next word without blanks adds none.
    l = Lay(QStringLiteral("a</zz>b"));
    EXPECT_EQ(l.runs[1].x, Width(QStringLiteral("a")));
    // Blanks around an inline tag give one blank.
    l = Lay(QStringLiteral("a <b> b"));
    EXPECT_EQ(l.runs[1].x, Width(QStringLiteral("a")) + Width(QStringLiteral(" "), HTML_BOLD));
}

TEST(DrawHtmlText, BreaksAndParagraphs) {
    const int lh = LineHeight();
    Layout l = Lay(QStringLiteral("a<br> b"));
    ASSERT_EQ(l.runs.size(), 2u);
    EXPECT_EQ(l.runs[1].y, lh);
    EXPECT_EQ(l.runs[1].x, 0);
    EXPECT_EQ(l.result, lh);
    // A paragraph at the very start adds no space; later one and a half lines.
    l = Lay(QStringLiteral("<p>first<p>second"));
    EXPECT_EQ(l.runs[0].y, 0);
    EXPECT_EQ(l.runs[1].y, (3 * lh) / 2);
    EXPECT_EQ(l.runs[1].x, 0);
    // Single-line text ignores both.
    l = Lay(QStringLiteral("a<br>b<p>c"), DT_SINGLELINE | DT_CALCRECT);
    for (const auto& r : l.runs) EXPECT_EQ(r.y, 0);
}

TEST(DrawHtmlText, Colours) {
    Layout l = Lay(QStringLiteral("<font color=FF0000>red</font> black"));
    ASSERT_EQ(l.runs.size(), 2u);
    EXPECT_EQ(l.runs[0].colour, QColor(255, 0, 0));
    EXPECT_EQ(l.runs[1].colour, QColor(Qt::black));
    l = Lay(QStringLiteral("<FONT COLOR=\"#00ff00\">green</font>"));
    EXPECT_EQ(l.runs[0].colour, QColor(0, 255, 0));
    // Two blanks between "font" and "color=": no colour change.
    l = Lay(QStringLiteral("<font  color=FF0000>same"));
    EXPECT_EQ(l.runs[0].colour, QColor(Qt::black));
    // A non-hex digit counts as 0.
    l = Lay(QStringLiteral("<font color=FZ0000>x"));
    EXPECT_EQ(l.runs[0].colour, QColor(0xF0, 0, 0));
}

TEST(DrawHtmlText, NineNestedColoursKeepEightSaved) {
    QString text;
    for (int k = 1; k <= 9; ++k)
        text += QStringLiteral("<font color=0000%1>w%2 ").arg(k, 2, 10, QLatin1Char('0')).arg(k);
    for (int k = 9; k >= 1; --k) text += QStringLiteral("</font>c%1 ").arg(k);
    const Layout l = Lay(text);
    ASSERT_EQ(l.runs.size(), 18u);
    EXPECT_EQ(l.runs[8].colour, QColor(0, 0, 9));
    // The 9th colour was not saved: its closing goes back to the 7th.
    EXPECT_EQ(l.runs[9].colour, QColor(0, 0, 7));
    EXPECT_EQ(l.runs[10].colour, QColor(0, 0, 6));
    // In the end the stack is empty and its bottom entry (the start colour) is set again.
    EXPECT_EQ(l.runs[16].colour, QColor(Qt::black));
    EXPECT_EQ(l.runs[17].colour, QColor(Qt::black));
}

TEST(DrawHtmlText, SpaceTag) {
    Layout l = Lay(QStringLiteral("<space=25>b"));
    EXPECT_EQ(l.runs[0].x, 25);
    l = Lay(QStringLiteral("a<SPACE=-2>b"));
    EXPECT_EQ(l.runs[1].x, Width(QStringLiteral("a")) - 2);
    // No ">" within 10 characters after "=": nothing.
    l = Lay(QStringLiteral("<space=12345678901>b"));
    EXPECT_EQ(l.runs.back().x, 0);
}

TEST(DrawHtmlText, WrappingAndMeasuring) {
    const int lh = LineHeight();
    const int wa = Width(QStringLiteral("aaaa"));
    // Two words that do not fit side by side wrap with the word-break flag.
    Layout l = Lay(QStringLiteral("aaaa aaaa"), DT_WORDBREAK | DT_CALCRECT, wa + 5);
    EXPECT_EQ(l.runs[1].y, lh);
    EXPECT_EQ(l.runs[1].x, 0);
    EXPECT_EQ(l.result, lh);
    EXPECT_EQ(l.rect.width(), wa);
    EXPECT_EQ(l.rect.height(), 2 * lh);
    // Without it the box widens instead.
    l = Lay(QStringLiteral("aaaa aaaa"), DT_CALCRECT, wa + 5);
    EXPECT_EQ(l.runs[1].y, 0);
    // A single word wider than the box widens the box instead of breaking.
    const QString longWord = QStringLiteral("supercalifragilisticexpialidocious");
    l = Lay(longWord, DT_WORDBREAK | DT_CALCRECT, 30);
    EXPECT_EQ(l.runs[0].y, 0);
    EXPECT_EQ(l.rect.width(), Width(longWord));
    // Null painter or null text: 0, nothing drawn.
    QRect rc(0, 0, 10, 10);
    EXPECT_EQ(DrawHtmlText(nullptr, QStringLiteral("x"), -1, &rc, 0), 0);
    QImage img(10, 10, QImage::Format_ARGB32);
    QPainter p(&img);
    EXPECT_EQ(DrawHtmlText(&p, QString(), -1, &rc, 0), 0);
    // A length limits the text.
    std::vector<HtmlTextRun> runs;
    DrawHtmlText(&p, QStringLiteral("ab cd"), 2, &rc, DT_CALCRECT, &runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, QStringLiteral("ab"));
}

TEST(DrawHtmlText, DrawsColouredWords) {
    QImage img(360, 80, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setFont(TestFont());
    p.setPen(Qt::black);
    QRect rc(4, 4, 350, 70);
    DrawHtmlText(&p,
                 QStringLiteral("<b>Volume</b> <font color=FF0000>C:</font><br><u>underlined text</u> "
                                "x<sup>2</sup> H<sub>2</sub>O"),
                 -1, &rc, DT_WORDBREAK);
    p.end();
    img.save(QString::fromStdString((morvane::test::GrabDir() / "ui_drawhtmltext.png").string()));
    int red = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 200; ++x) {
            const QColor c(img.pixel(x, y));
            if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++red;
        }
    EXPECT_GT(red, 10);
}
