/*
 * Turns untrusted bytes into a single usable path component. Utf8SequenceLength is the shared
 * decoder: MakeSafeComponent walks the name with it to replace bad characters, then shortens
 * through CutOnCharacter, which steps with it again. ComposeSafeName runs MakeSafeComponent twice,
 * on the name alone and then on the joined result.
 */
#include "save/SafeName.h"

#include <algorithm>
#include <cstdint>

namespace morvane {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // none of them is a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 0;
    // Reading s[i + 1] is in range because n is at least 2 here and the length was checked above.
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return n;
}

namespace {

// The longest extension (with its dot) a shortened name keeps.
constexpr size_t kMaxKeptExtension = 32;

// The first bytes of s up to maxBytes, cut on a character boundary (s is
// well-formed UTF-8).
std::string_view CutOnCharacter(std::string_view s, size_t maxBytes) {
    size_t end = 0;
    while (end < s.size()) {
        const size_t n = std::max<size_t>(Utf8SequenceLength(s, end), 1);
        if (end + n > maxBytes) break;
        end += n;
    }
    return s.substr(0, end);
}

}  // namespace

std::string MakeSafeComponent(std::string_view name, size_t maxBytes, bool* shortened) {
    if (maxBytes == 0) maxBytes = 1;
    if (shortened) *shortened = false;
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<uint8_t>(name[i]);
        size_t n = Utf8SequenceLength(name, i);
        bool replace = false;
        // Only one byte is consumed, so a valid character right after a broken one survives.
        if (n == 0) {
            replace = true;
            n = 1;
        } else if (n == 1 && (c < 0x20 || c == 0x7F || c == '/' || c == '\\')) {
            replace = true;
        } else if (n == 2 && c == 0xC2 && static_cast<uint8_t>(name[i + 1]) < 0xA0) {
            replace = true;  // C1 control characters
        }
        if (replace) out.push_back('_');
        else out.append(name.substr(i, n));
        i += n;
    }
    if (out.size() > maxBytes) {
        // Too long for the destination: the end of the name goes, its
        // extension stays, so the file still opens with what it is.
        if (shortened) *shortened = true;
        const size_t dot = out.rfind('.');
        std::string ext;
        // A leading dot does not start an extension. With maxBytes 255, a 300-byte name ending in
        // ".jpg" keeps 251 bytes of stem plus those 4.
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtension &&
            out.size() - dot < maxBytes / 2)
            ext = out.substr(dot);
        const std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
        out = std::string(CutOnCharacter(stem, maxBytes - ext.size())) + ext;
    }
    // Checked after the cut, which can itself leave nothing: a two-byte character with maxBytes 1
    // gives "", hence "_".
    if (out.empty()) out = "_";
    else if (out == ".") out = "_";
    else if (out == "..") out = "__";
    return out;
}

std::string ComposeSafeName(std::string_view prefix, std::string_view name, std::string_view suffix) {
    const size_t fixed = prefix.size() + suffix.size();
    // "Copy3_" leaves 249 bytes for the name. If prefix and suffix already fill the limit, the
    // second pass below cuts the whole.
    const size_t room = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 1;
    std::string whole = std::string(prefix) + MakeSafeComponent(name, room) + std::string(suffix);
    return MakeSafeComponent(whole);
}

}  // namespace morvane
