#pragma once
// Names read from a scanned disk are data: before one becomes a file or
// folder name on the destination (or a ZIP entry name) it is made safe, so
// that nothing is ever written outside the chosen destination.
#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr size_t kMaxNameBytes = 255;

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), 0
// when the bytes there are not one (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// One path component: '/', '\\', NUL and control characters (and invalid
// UTF-8) become '_', the names "." and ".." and the empty name become "_",
// "__" and "_". A name longer than maxBytes UTF-8 bytes is shortened to
// them, cut on a character boundary before its extension (a last ".xyz" of
// at most 32 bytes), which it keeps; shortened (when given) says whether it
// was. The file is never dropped: some name always results.
std::string MakeSafeComponent(std::string_view name, size_t maxBytes = kMaxNameBytes, bool* shortened = nullptr);

// prefix + name + suffix, the name cut so that the whole stays within
// kMaxNameBytes ("Copy3_" + name, name + ".zip").
std::string ComposeSafeName(std::string_view prefix, std::string_view name, std::string_view suffix);

}  // namespace morvane
