// libFuzzer target for the RTF-to-HTML converter. The input is the RTF text;
// inputs that do not start with "{\rtf1" get it put in front, so that every
// input reaches the parser. The page must be ASCII, framed by the page head
// and tail, and its body may hold only the converter's own tags and
// references: nothing of the input may reach it as markup. A second
// conversion with the same converter must give the same page.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../common/FuzzRate.h"
#include "preview/RtfToHtml.h"

using namespace morvane;

namespace {

constexpr std::string_view kBodyOpen = "  <body>\r\n    ";
constexpr std::string_view kTail = "\r\n  </body>\r\n</html>\r\n";

bool StartsWith(std::string_view s, size_t at, std::string_view prefix) {
    return s.substr(at, prefix.size()) == prefix;
}

bool TagAllowed(std::string_view body, size_t at) {
    for (std::string_view tag : {"<b>", "</b>", "<i>", "</i>", "<u>", "</u>", "<p>", "<p align = \"", "</p>",
                                 "<font style = \"font-size: ", "</font>"})
        if (StartsWith(body, at, tag)) return true;
    return false;
}

bool ReferenceAllowed(std::string_view body, size_t at) {
    for (std::string_view ref : {"&lt;", "&gt;", "&amp;", "&quot;", "&nbsp;"})
        if (StartsWith(body, at, ref)) return true;
    if (!StartsWith(body, at, "&#x")) return false;
    size_t k = at + 3, digits = 0;
    while (k < body.size() && std::isxdigit(static_cast<unsigned char>(body[k]))) ++k, ++digits;
    return digits >= 2 && digits <= 6 && k < body.size() && body[k] == ';';
}

void Check(const std::string& html) {
    if (html.empty()) return;
    for (char c : html)
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    const size_t open = html.find(kBodyOpen);
    if (html.rfind("<!DOCTYPE HTML PUBLIC", 0) != 0 || open == std::string::npos || html.size() < kTail.size() ||
        html.compare(html.size() - kTail.size(), kTail.size(), kTail) != 0)
        std::abort();
    const std::string_view body = std::string_view(html).substr(open + kBodyOpen.size(),
                                                                html.size() - kTail.size() - open - kBodyOpen.size());
    bool inTag = false;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '<') {
            if (inTag || !TagAllowed(body, i)) std::abort();
            inTag = true;
        } else if (body[i] == '>') {
            if (!inTag) std::abort();
            inTag = false;
        } else if (!inTag && body[i] == '&' && !ReferenceAllowed(body, i)) {
            std::abort();
        }
    }
    if (inTag) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    std::string rtf(reinterpret_cast<const char*>(data), size);
    if (rtf.rfind("{\\rtf1", 0) != 0) rtf.insert(0, "{\\rtf1");
    CRTF_HTMLConverter converter;
    converter.m_strTitle = "t";
    converter.ConvertRtf(rtf);
    const std::string first = converter.m_strHtml;
    Check(first);
    converter.ConvertRtf(rtf);
    if (converter.m_strHtml != first) std::abort();
    return 0;
}
