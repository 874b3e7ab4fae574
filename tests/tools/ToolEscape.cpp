/*
 * Walks the text one UTF-8 sequence at a time and appends a printable form of each. Invalid bytes
 * and C1 pairs turn into hex, longer sequences are copied whole, and single bytes take the first
 * matching case below.
 */
#include "ToolText.h"

#include <cstdint>

#include "save/SafeName.h"

namespace morvane::tools {

std::string Escape(std::string_view text, bool keepLines, bool escapeSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto hex = [&](uint8_t b) {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        const size_t n = Utf8SequenceLength(text, i);
        if (n == 0) {
            hex(c);
            ++i;
            continue;
        }
        // U+0080 to U+009F encode as C2 80 to C2 9F, so U+0085 gives "\xC2\x85" while C2 A0 passes
        // through.
        if (n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {  // C1 controls
            hex(c);
            hex(static_cast<uint8_t>(text[i + 1]));
            i += 2;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        // The index is already past c, so text[i] is the next byte; a lone or final '\r' is
        // escaped even with keepLines.
        const bool lineEnd = c == '\r' && i < text.size() && text[i] == '\n';
        if ((c == '\n' || c == '\t' || lineEnd) && keepLines) out.push_back(static_cast<char>(c));
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\\' && !keepLines) out += "\\\\";
        else if (c == '/' && escapeSlash) hex(c);
        else if (c < 0x20 || c == 0x7F) hex(c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace morvane::tools
