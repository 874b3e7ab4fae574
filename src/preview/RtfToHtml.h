#pragma once
// RTF to HTML: a small HTML page made of the text that stands directly in an
// RTF document's group, with its bold, italic and underline runs,
// paragraphs and their alignment, font faces, sizes and colours. The RTF
// previews and the mail previews show RTF through it.
//
// The page is plain ASCII (so it reads the same under any charset label):
// characters the document gives as code-page bytes (\'hh, or raw bytes of
// 0x80 and above) or as \uN escapes are written as numeric character
// references, decoded from the document's code page (\ansicpgN, 1252 by
// default) or, in a font with a \fcharsetN of another script, from that
// script's code page; the RTF text's "<", ">", "&" and '"' are escaped.
// Control symbols (\\, \{, \}, \~, \_) give their characters. Everything is
// bounded: groups deeper than kMaxDepth are skipped, at most kMaxGroups
// groups and kMaxElements output elements are kept, and the parse is one pass
// without recursion, so no input can exhaust the stack or memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {

class CodePageDecoder;

class CRTF_HTMLConverter {
public:
    static constexpr size_t kMaxDepth = 256;           // the document group is depth 1
    static constexpr size_t kMaxGroups = 1'000'000;    // groups kept in the parse tree
    static constexpr size_t kMaxElements = 1'000'000;  // output elements; the rest of the body is dropped
    static constexpr size_t kMaxNameChars = 259;       // group names and font faces

    enum ElementType { ELEMENT_OPEN = 0, ELEMENT_CLOSE = 1, ELEMENT_TEXT = 2, ELEMENT_NONE = 3 };

    // One output element: a start tag, an end tag or text written as it is
    // (text elements are stored already escaped).
    struct CHTMLElement {
        int m_nType = ELEMENT_NONE;
        std::string m_strName;  // tag name, or the text of a text element
        // Attribute name to value, in the order written; the value holds its
        // own quotation marks.
        std::vector<std::pair<std::string, std::string>> m_attributes;
        void SetAttribute(const std::string& name, const std::string& value);
    };

    // One RTF group of the parse tree. The group's text is
    // m_strRtf[m_nBegin, m_nEnd), braces included (a group the document
    // never closes ends at the end of the text).
    struct CRTFNodeA {
        std::string m_strName;  // the group's first control word ("fonttbl", "f0", "colortbl;")
        size_t m_nBegin = 0;
        size_t m_nEnd = 0;
        std::string m_strOwnText;  // the text at the group's own level, control words included
        std::vector<CRTFNodeA> m_children;
    };

    std::string m_strRtf;   // RTF input
    std::string m_strHtml;  // HTML output (UTF-8; in practice ASCII)
    std::string m_strTitle = "RTF2HTML Generated Document";

    std::string m_strCodePage = "1252";  // written into the page's charset and used to decode bytes
    std::string m_strFontSize = "10";    // points
    std::string m_strFontFace = "Arial";
    std::string m_strColor = "#000000";
    std::map<std::string, std::string> m_mapFonts;  // font id ("f0") to face
    // Font id to the code page of its \fcharset, for fonts of another script
    // than the document's code page: their text's bytes are decoded with it.
    std::map<std::string, int> m_mapFontCodePages;
    std::vector<uint32_t> m_arrColors;  // 0x00BBGGRR, one per colour-table entry
    std::vector<CHTMLElement> m_arrElements;
    CRTFNodeA m_root;  // the document group (empty when the text is not RTF)

    // Stores a copy of rtf in m_strRtf and converts it.
    void ConvertRtf(std::string_view rtf);
    void Convert();

    // Text helpers with the RTF reading rules.
    // The control word after the "\" at `pos`: up to a blank, "{", "}", "\",
    // CR, LF or the end; "'" and two characters for a byte escape; one
    // character for a control symbol ("\\", "\{", "\}", "\~", "\-", "\_",
    // "\*", "\:", "\|").
    static std::string_view ReadControlWord(std::string_view text, size_t pos);
    // Whether `word` (as ReadControlWord gives it) is followed by a
    // delimiter blank that belongs to it.
    static bool TakesDelimiterBlank(std::string_view word);
    static long long StringToInt(std::string_view text);  // strtol-like, saturating
    static std::vector<std::string_view> SplitAtSemicolon(std::string_view text);
    // The text with every control word (and its delimiter blank) removed.
    static std::string PlainText(std::string_view text);

private:
    void ResetDefaults();
    void ParseDocument();
    void ReadHeaderTables();
    void ReadColorTable(const CRTFNodeA& table);
    void ReadFontTable(const CRTFNodeA& table);
    void ConvertBody();
    void ConvertControlWord(std::string_view word);
    void ConvertUnicode(std::string_view word);
    void AppendElement(CHTMLElement element);
    void AppendText(std::string text);
    void AppendFontElement();
    void FlushPlainText();
    void FlushCharacters();
    void WriteElements(std::string& out) const;
    void BuildHead();
    void BuildTail();

    // Body state of one conversion.
    std::string m_pendingText;   // raw characters not yet appended
    std::string m_pendingBytes;  // \'hh bytes not yet decoded
    std::string m_pendingRefs;   // decoded characters as references, not yet appended
    char16_t m_highSurrogate = 0;
    int m_nUnicodeSkip = 1;  // \ucN
    int m_nSkipLeft = 0;     // characters still to skip after a \uN
    size_t m_nLastOpenP = SIZE_MAX;
    bool m_bParagraphHasText = false;
    int m_nLastFontType = ELEMENT_NONE;
    bool m_bFull = false;  // kMaxElements reached
    // Decoders by code page; m_decoder decodes the current font's bytes.
    std::map<int, std::shared_ptr<CodePageDecoder>> m_decoders;
    std::shared_ptr<CodePageDecoder> m_decoder;
    void UseCodePage(int codePage);
};

// One call: the page for rtf with that title.
std::string RtfToHtml(std::string_view rtf, std::string_view title);

}  // namespace morvane
