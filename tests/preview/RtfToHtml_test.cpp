// RTF to HTML: exact body fragments of small documents, the page frame, the
// header tables, the reading helpers, hostile inputs (markup, deep nesting,
// huge element counts), and the visible words against unrtf.
#include "preview/RtfToHtml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "platform/Text.h"

using namespace morvane;

namespace {

// These strings repeat the page writer's bytes, line breaks and indent included. A change to the
// page layout has to be made here too.
constexpr std::string_view kBodyOpen = "  <body>\r\n    ";
constexpr std::string_view kBodyClose = "\r\n  </body>\r\n</html>\r\n";

// The written element list of the page (line 8 without its indent).
std::string Body(const std::string& html) {
    const size_t a = html.find(kBodyOpen);
    // The closing part must be the very end of the page. The length is tested first because the
    // unsigned subtraction would wrap for a shorter string. The marker keeps a refused document,
    // whose page is an empty string, apart from a page with an empty body.
    if (a == std::string::npos || html.size() < kBodyClose.size() ||
        html.compare(html.size() - kBodyClose.size(), kBodyClose.size(), kBodyClose) != 0)
        return "<no page>";
    const size_t from = a + kBodyOpen.size();
    return html.substr(from, html.size() - kBodyClose.size() - from);
}

// Builds the opening tag only. The closing tag is written when the next font change comes, so a
// font still open at the end of the document has none in the expected bodies.
std::string Font(const std::string& size, const std::string& face, const std::string& color) {
    return "<font style = \"font-size: " + size + "pt; font-family:" + face + ";\" color = \"" + color + "\">";
}

struct BodyCase {
    const char* name;
    std::string rtf;
    std::string body;
};

// The text before the first semicolon is entry 0, so colour index 0 is red here. Both tables stand
// before the case list, which is built from them when the program starts.
const std::string kRed = "{\\colortbl\\red255\\green0\\blue0;}";
const std::string kTimes = "{\\fonttbl{\\f1\\froman Times New Roman;}}";

const std::vector<BodyCase> kBodyCases = {
    {"plain", "{\\rtf1 Hello}", "Hello"},
    {"paragraphs", "{\\rtf1 a\\par c\\par}", "a<p>c</p><p>"},
    {"paragraph of only b counts as empty", "{\\rtf1 \\par b\\par}", "<p>b&nbsp;</p><p>"},
    {"empty paragraph", "{\\rtf1 \\par\\par x}", "<p>&nbsp;</p><p>x"},
    {"line breaks count as empty", "{\\rtf1 \\par\r\n\\pard\r\n\\par}", "<p>\r\n\r\n&nbsp;</p><p>"},
    {"LF ends a word", "{\\rtf1 a\\par\nb}", "a<p>\nb"},
    {"bold keeps the second blank", "{\\rtf1 \\b bold\\b0  plain}", "<b>bold</b> plain"},
    {"italic underline", "{\\rtf1 \\i it\\i0 \\ul un\\ulnone x}", "<i>it</i><u>un</u>x"},
    {"byte escape", "{\\rtf1 caf\\'e9}", "caf&#xe9;"},
    {"byte escape keeps the next blank", "{\\rtf1 caf\\'e9 bar}", "caf&#xe9; bar"},
    {"1252 euro", "{\\rtf1 \\'80}", "&#x20ac;"},
    {"upper-case hex", "{\\rtf1 \\'C9}", "&#xc9;"},
    {"invalid hex dropped", "{\\rtf1 a\\'zzb}", "ab"},
    {"control byte dropped", "{\\rtf1 a\\'00b}", "ab"},
    {"code page 1251", "{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1}", "&#x410;&#x431;"},
    {"code page 932 pair", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0}", "&#x3042;"},
    {"code page 932 plain trail byte", "{\\rtf1\\ansi\\ansicpg932 \\'83e!}", "&#x30c6;!"},
    {"font charset decodes its bytes",
     "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 Times New Roman Cyr;}"
     "{\\f2\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}}\\'c0\\f1\\'c0\\f2\\'cb\\'ce\\f7\\'cb\\'ce\\f0\\'c0}",
     "&#xc0;" + Font("10", "Times New Roman Cyr", "#000000") + "&#x410;</font>" +
         Font("10", "Times New Roman Cyr", "#000000") + "&#x5b8b;</font>" +
         Font("10", "Times New Roman Cyr", "#000000") + "&#x5b8b;</font>" + Font("10", "Arial", "#000000") + "&#xc0;"},
    {"code page 932 cut character", "{\\rtf1\\ansi\\ansicpg932 \\'83<}", "&#xfffd;&lt;"},
    {"code page 65001", "{\\rtf1\\ansi\\ansicpg65001 \\'c3\\'a9!}", "&#xe9;!"},
    {"unknown code page reads as 1252", "{\\rtf1\\ansi\\ansicpg99999 \\'e9}", "&#xe9;"},
    {"raw high bytes decoded", "{\\rtf1 caf\xe9}", "caf&#xe9;"},
    {"nested group dropped", "{\\rtf1 {\\b bold} tail}", " tail"},
    {"destination dropped", "{\\rtf1 {\\*\\generator Riched20 10.0;}x}", "x"},
    {"markup escaped", "{\\rtf1 a<b>&\"c}", "a&lt;b&gt;&amp;&quot;c"},
    {"script injection", "{\\rtf1 <script>alert(1)</script>}", "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"escaped braces and backslash", "{\\rtf1 \\{x\\} a\\\\b}", "{x} a\\b"},
    {"control symbols", "{\\rtf1 a\\~b\\-c\\_d}", "a&#xa0;bc&#x2011;d"},
    {"unknown words dropped", "{\\rtf1 \\pard\\plain\\tab x\\line y}", "xy"},
    {"colour from table", "{\\rtf1" + kRed + "\\cf0 x}", Font("10", "Arial", "#ff0000") + "x"},
    {"colour index beyond table", "{\\rtf1" + kRed + "\\cf5 x}", Font("10", "Arial", "#000000") + "x"},
    {"negative colour index", "{\\rtf1" + kRed + "\\cf-1 x}", Font("10", "Arial", "#000000") + "x"},
    {"empty colour entry is black", "{\\rtf1{\\colortbl\\red0\\green0\\blue255;}\\cf1\\cf0 x}",
     Font("10", "Arial", "#000000") + "</font>" + Font("10", "Arial", "#0000ff") + "x"},
    {"colour table with automatic entry", "{\\rtf1{\\colortbl;\\red0\\green128\\blue255;}\\cf1 x}",
     Font("10", "Arial", "#0080ff") + "x"},
    {"colour components cut to 8 bits", "{\\rtf1{\\colortbl\\red257\\green0\\blue0;}\\cf0 x}",
     Font("10", "Arial", "#010000") + "x"},
    {"font face", "{\\rtf1" + kTimes + "\\f1 x}", Font("10", "Times New Roman", "#000000") + "x"},
    {"font id missing", "{\\rtf1" + kTimes + "\\f7 x}", Font("10", "Arial", "#000000") + "x"},
    {"font entries without groups", "{\\rtf1{\\fonttbl\\f0\\fswiss Helvetica;\\f1 Courier;}\\f1 x}",
     Font("10", "Courier", "#000000") + "x"},
    {"panose group not in face",
     "{\\rtf1{\\fonttbl{\\f0\\froman{\\*\\panose 02020603050405020304}Times New Roman;}}\\f0 x}",
     Font("10", "Times New Roman", "#000000") + "x"},
    {"face cannot end the attribute", "{\\rtf1{\\fonttbl{\\f0 A\"><b>;}}\\f0 x}", Font("10", "Ab", "#000000") + "x"},
    {"two font words", "{\\rtf1" + kTimes + kRed + "\\f1\\cf0 x}",
     Font("10", "Times New Roman", "#000000") + "</font>" + Font("10", "Times New Roman", "#ff0000") + "x"},
    {"font size", "{\\rtf1 \\fs24 x\\fs-4 y\\fs0 z}",
     Font("12", "Arial", "#000000") + "x</font>" + Font("12", "Arial", "#000000") + "y</font>" +
         Font("12", "Arial", "#000000") + "z"},
    {"centre after par", "{\\rtf1 \\par\\qc x}", "<p align = \"center\">" + Font("10", "Arial", "#000000") + "x"},
    {"alignment values", "{\\rtf1 \\par\\ql\\par\\qr\\par\\qj x}",
     "<p align = \"left\">" + Font("10", "Arial", "#000000") + "&nbsp;</p><p align = \"right\"></font>" +
         Font("10", "Arial", "#000000") + "&nbsp;</p><p></font>" + Font("10", "Arial", "#000000") + "x"},
    {"alignment before any paragraph", "{\\rtf1 \\qc x}", Font("10", "Arial", "#000000") + "x"},
    {"unicode with stand-in", "{\\rtf1 \\u8364?x}", "&#x20ac;x"},
    {"blank after stand-in is text", "{\\rtf1 \\u8364? or}", "&#x20ac; or"},
    {"sub-group ends a word", "{\\rtf1 \\b{\\*\\x y}bold\\b0{}  z}", "<b>bold</b>  z"},
    {"unicode skip count", "{\\rtf1 \\uc2\\u8364??x}", "&#x20ac;x"},
    {"unicode stand-in byte escape", "{\\rtf1 \\u8364\\'80 x}", "&#x20ac; x"},
    {"unicode no stand-in", "{\\rtf1 \\uc0\\u233 x}", "&#xe9;x"},
    {"unicode negative", "{\\rtf1 \\u-3913?}", "&#xf0b7;"},
    {"unicode surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "&#x1f600;"},
    {"unicode lone surrogate", "{\\rtf1 \\u-10179?x}", "&#xfffd;x"},
    {"unicode escaped markup", "{\\rtf1 \\u60?}", "&#x3c;"},
    {"truncated document", "{\\rtf1 Hello \\b world", "Hello <b>world"},
    {"truncated inside a table", "{\\rtf1{\\colortbl\\red255\\green0\\blue0;", ""},
    {"text after the document ignored", "{\\rtf1 x} y", "x"},
    {"trailing CR LF", "{\\rtf1 x}\r\n", "x"},
    {"empty document", "{\\rtf1}", ""},
    {"empty groups", "{\\rtf1 a{}b}", "ab"},
};

TEST(RtfToHtml, BodyFragments) {
    for (const BodyCase& c : kBodyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Body(RtfToHtml(c.rtf, "t")), c.body);
    }
}

// Pins the whole frame, which the other tests cut away or search in. No title or code page is
// given, so the built-in title and windows-1252 appear.
TEST(RtfToHtml, WholePage) {
    CRTF_HTMLConverter converter;
    converter.ConvertRtf("{\\rtf1 Hello}");
    EXPECT_EQ(converter.m_strHtml,
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//DE\" "
              "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n"
              "<html>\r\n"
              "  <head>\r\n"
              "     <meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\r\n"
              "     <title>RTF2HTML Generated Document</title>\r\n"
              "  </head>\r\n"
              "  <body>\r\n"
              "    Hello\r\n"
              "  </body>\r\n"
              "</html>\r\n");
}

TEST(RtfToHtml, TitleAndCharset) {
    struct Case {
        std::string rtf, title, expect;
    };
    // The title comes in as UTF-8 and leaves as references, so the bytes C3 A9 become e9. Of two
    // code page words the later one counts, and one in a nested group does not. A number with
    // other characters attached falls back to 1252, so its text cannot close the charset
    // attribute.
    const std::vector<Case> cases = {
        {"{\\rtf1 x}", "HTML document", "<title>HTML document</title>"},
        {"{\\rtf1 x}", "<b>&", "<title>&lt;b&gt;&amp;</title>"},
        {"{\\rtf1 x}", "caf\xc3\xa9", "<title>caf&#xe9;</title>"},
        {"{\\rtf1\\ansi\\ansicpg1251 x}", "t", "charset=windows-1251\">"},
        {"{\\rtf1\\ansicpg1250\\ansicpg1253 x}", "t", "charset=windows-1253\">"},
        {"{\\rtf1\\ansicpg1251\"><script>x}", "t", "charset=windows-1252\">"},
        {"{\\rtf1{\\ansicpg1251 x}}", "t", "charset=windows-1252\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf + " / " + c.title);
        EXPECT_NE(RtfToHtml(c.rtf, c.title).find(c.expect), std::string::npos);
    }
}

TEST(RtfToHtml, NotRtfGivesNothing) {
    // The signature must stand at the very start, in lower case and with version 1. On its own it
    // gives nothing, while with a closing brace it is an empty document that does get a page.
    for (const char* text : {"", "{\\rtf1", "{\\rtf", "hello world", "{\\rtf2 x}", " {\\rtf1 x}", "{\\RTF1 x}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RtfToHtml(text, "t"), "");
    }
}

TEST(RtfToHtml, PageIsAsciiWithoutRawMarkup) {
    const std::string html = RtfToHtml("{\\rtf1\\ansicpg932 \\'82\\'a0 <i> \xe9\xff \\u1234? \\'ff}", "\xe6\x97\xa5");
    // Where char is signed, a byte such as E9 would be negative and pass this comparison without
    // the cast.
    for (char c : html) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
}

TEST(RtfToHtml, TablesAreRead) {
    CRTF_HTMLConverter c;
    c.ConvertRtf(
        "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fnil\\fcharset0 Courier New;}{\\f1 Later;}}"
        "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}x}");
    // f1 is defined twice, and the later face replaces the first.
    EXPECT_EQ(c.m_mapFonts, (std::map<std::string, std::string>{{"f0", "Arial"}, {"f1", "Later"}}));
    // Red is the low byte: red 255 is 0x0000FF and blue 255 is 0xFF0000. The empty entry before
    // the first semicolon and the empty piece after the last both count as 0, so three semicolons
    // give four entries.
    EXPECT_EQ(c.m_arrColors, (std::vector<uint32_t>{0, 0x0000FF, 0xFF0000, 0}));
}

TEST(RtfToHtml, EachConversionStartsFromDefaults) {
    CRTF_HTMLConverter c;
    // The title is the caller's input, not a result, so it has to outlast conversions that reset
    // the rest.
    c.m_strTitle = "kept";
    c.ConvertRtf("{\\rtf1\\ansicpg1251" + kTimes + kRed + "\\f1\\cf0\\fs30\\par x}");
    c.ConvertRtf("{\\rtf1 \\f1\\cf0 y}");
    // Each of the two font words writes a tag with the defaults: the face f1, the red entry and
    // the 15 pt of the first document must be gone.
    EXPECT_EQ(Body(c.m_strHtml), Font("10", "Arial", "#000000") + "</font>" + Font("10", "Arial", "#000000") + "y");
    EXPECT_NE(c.m_strHtml.find("charset=windows-1252"), std::string::npos);
    EXPECT_NE(c.m_strHtml.find("<title>kept</title>"), std::string::npos);
    EXPECT_TRUE(c.m_mapFonts.empty());
    // A refused document also has to clear the former page and its elements.
    c.ConvertRtf("not rtf");
    EXPECT_EQ(c.m_strHtml, "");
    EXPECT_TRUE(c.m_arrElements.empty());
}

TEST(RtfToHtml, DeepNestingIsBounded) {
    const size_t deep = 10000;
    const std::string nested = "{\\rtf1 a" + std::string(deep, '{') + "x" + std::string(deep, '}') + " b}";
    EXPECT_EQ(Body(RtfToHtml(nested, "t")), "a b");
    // Never closed: nothing of the groups reaches the page, the parse tree
    // stops at the depth bound.
    CRTF_HTMLConverter c;
    c.ConvertRtf("{\\rtf1 a" + std::string(200000, '{') + "x");
    EXPECT_EQ(Body(c.m_strHtml), "a");
    size_t depth = 1;
    // Following the last child is enough, since each group was opened inside the one before it.
    // The count starts at 1 for the root.
    for (const CRTF_HTMLConverter::CRTFNodeA* n = &c.m_root; !n->m_children.empty(); n = &n->m_children.back()) ++depth;
    // Equality and not an upper limit: a tree that kept no groups at all would pass a limit check.
    EXPECT_EQ(depth, CRTF_HTMLConverter::kMaxDepth);
    // Many closing braces past the document's end.
    EXPECT_EQ(Body(RtfToHtml("{\\rtf1 a}" + std::string(100000, '}'), "t")), "a");
}

TEST(RtfToHtml, LongAlignmentRun) {
    // Alignment words after one paragraph all set that paragraph's alignment;
    // each finds it without searching the element list back, so this input
    // stays linear.
    const size_t words = 100000;
    std::string rtf = "{\\rtf1 \\par";
    // The run starts with right at k = 0, so the last word, at the odd k = 99999, is the centring
    // one and decides the result.
    for (size_t k = 0; k < words; ++k) rtf += k % 2 ? "\\qc" : "\\qr";
    rtf += "}";
    CRTF_HTMLConverter c;
    c.ConvertRtf(rtf);
    // One paragraph, a font for each word and a closing font before each word but the first: 1 +
    // 100000 + 99999. The element cap must therefore stay at 200000 or more.
    EXPECT_EQ(c.m_arrElements.size(), 2 * words);
    // A single pair shows that each word replaces the value instead of adding an attribute. The
    // value carries its own quotes.
    EXPECT_EQ(c.m_arrElements[0].m_attributes,
              (std::vector<std::pair<std::string, std::string>>{{"align", "\"center\""}}));
}

TEST(RtfToHtml, ElementCountIsCapped) {
    std::string rtf = "{\\rtf1 ";
    // A repeated bold word adds an element even though bold is already on, so this many words run
    // past the cap.
    for (size_t k = 0; k < CRTF_HTMLConverter::kMaxElements + 1000; ++k) rtf += "\\b ";
    rtf += "end}";
    CRTF_HTMLConverter c;
    c.ConvertRtf(rtf);
    EXPECT_EQ(c.m_arrElements.size(), CRTF_HTMLConverter::kMaxElements);
    // Text after the cap is dropped, yet the page is still closed. The whole page can be searched
    // because its frame does not contain these letters.
    EXPECT_EQ(c.m_strHtml.find("end"), std::string::npos);
    EXPECT_NE(c.m_strHtml.find("</html>"), std::string::npos);
}

TEST(RtfToHtml, ReadingHelpers) {
    struct WordCase {
        std::string text;
        std::string word;
    };
    // The second argument is the position of the backslash, which the result leaves out. A byte
    // escape takes the apostrophe and at most two characters, so e9abc stops after e9. A Unicode
    // word keeps the question mark that stands in for it. A backslash before a blank or at the end
    // gives an empty word.
    for (const WordCase& w : std::vector<WordCase>{{"\\fs20 x", "fs20"},
                                                   {"\\'e9abc", "'e9"},
                                                   {"\\'e", "'e"},
                                                   {"\\u8364?", "u8364?"},
                                                   {"\\b\\i", "b"},
                                                   {"\\par\r\n", "par"},
                                                   {"\\{x", "{"},
                                                   {"\\\\b", "\\"},
                                                   {"\\", ""},
                                                   {"\\ x", ""}}) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(CRTF_HTMLConverter::ReadControlWord(w.text, 0), w.word);
    }
    struct IntCase {
        std::string text;
        long long value;
    };
    for (const IntCase& n : std::vector<IntCase>{{"20", 20}, {" -12x", -12}, {"+7", 7}, {"abc", 0}, {"", 0}}) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(CRTF_HTMLConverter::StringToInt(n.text), n.value);
    }
    // 400 digits exceed long long, and the result has to stay large and positive instead of
    // wrapping.
    EXPECT_GT(CRTF_HTMLConverter::StringToInt(std::string(400, '9')), 2'000'000'000LL);
    using Pieces = std::vector<std::string_view>;
    // The empty piece after a trailing semicolon is kept, and an empty string is one empty piece.
    EXPECT_EQ(CRTF_HTMLConverter::SplitAtSemicolon("a;b;"), (Pieces{"a", "b", ""}));
    EXPECT_EQ(CRTF_HTMLConverter::SplitAtSemicolon(""), (Pieces{""}));
    EXPECT_EQ(CRTF_HTMLConverter::PlainText("\\f0\\fswiss Arial;"), "Arial;");
}

// ------------------------------------------------------------------ unrtf

// The visible words of a page: tags removed, references decoded.
std::vector<std::string> PageWords(const std::string& html) {
    // The marker for a missing page looks like a tag and is skipped whole. That leaves no words,
    // which cannot equal the list that the caller has checked not to be empty.
    std::string body = Body(html), text;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '<') {  // tags join text, paragraphs part it
            // Style tags must add no blank: the comma right after the italic text in the first
            // document belongs to the word before it.
            if (body.compare(i, 2, "<p") == 0 || body.compare(i, 3, "</p") == 0) text += ' ';
            i = body.find('>', i);
            // Otherwise the loop's increment would wrap from npos to 0 and start over.
            if (i == std::string::npos) break;
            continue;
        }
        if (body[i] == '&') {
            const size_t end = body.find(';', i);
            const std::string ref = body.substr(i + 1, end - i - 1);
            if (ref[0] == '#') {
                // Skips the # and the x: from #xe9 the digits e9 give 0xE9, stored as two UTF-8
                // bytes like the words of the other list.
                AppendUtf8(text, static_cast<char32_t>(std::stoul(ref.substr(2), nullptr, 16)));
            } else {
                // The last choice covers the non-breaking blank that fills empty paragraphs. As a
                // plain blank it vanishes when the words are split.
                text += ref == "lt" ? "<" : ref == "gt" ? ">" : ref == "amp" ? "&" : ref == "quot" ? "\"" : " ";
            }
            i = end;
            continue;
        }
        text += body[i];
    }
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// unrtf's plain text (after its header), its bytes read as Windows-1252.
std::vector<std::string> UnrtfWords(const std::filesystem::path& file) {
    const std::string cmd = "unrtf --text '" + file.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    // Appending by count keeps the output whole even if it holds a zero byte.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    const size_t rule = out.find("-----------------\n");
    // 18 is the length of the pattern, 17 dashes and a line break. Without such a line the whole
    // output is kept.
    if (rule != std::string::npos) out.erase(0, rule + 18);
    std::vector<std::string> words;
    std::istringstream in(Cp1252ToUtf8(out));
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(RtfToHtml, VisibleWordsMatchUnrtf) {
    REQUIRE_TOOL("unrtf");
    // The documents differ in grouped and plain font tables, line ends and an ignorable group, and
    // the second names no code page. A byte escape takes just two digits, so in fcber the b is
    // already text, although it could be a hex digit.
    const std::vector<std::string> documents = {
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times New Roman;}}\r\n"
        "{\\colortbl;\\red255\\green0\\blue0;}\r\n"
        "\\pard\\f0\\fs20 Recovered \\b letter\\b0  from the archive\\par\r\n"
        "\\qc\\cf1 Dear caf\\'e9 owner, the na\\'efve plan\\cf0\\par\r\n"
        "\\ql\\f1\\i Kind regards\\i0 ,\\par\r\n}",
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard\n"
        "Price: 5 \\'a5 or \\'a3 4\\par\n\\ul Underlined\\ulnone  words \\{braced\\} and a \\\\ slash\\par\n}",
        "{\\rtf1\\ansi\\ansicpg1252{\\*\\generator Riched20 10.0.19041;}\\viewkind4\\uc1 \r\n"
        "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 First paragraph with text.\\par\r\n"
        "Second one: \\'fcber \\'c6sop \\'bd\\par\r\n}",
    };
    test::TempDir dir;
    for (size_t k = 0; k < documents.size(); ++k) {
        SCOPED_TRACE(k);
        const auto file = dir.path() / ("doc" + std::to_string(k) + ".rtf");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before unrtf reads it.
        std::ofstream(file, std::ios::binary) << documents[k];
        const std::vector<std::string> expected = UnrtfWords(file);
        // Two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(PageWords(RtfToHtml(documents[k], "t")), expected);
    }
}

}  // namespace
