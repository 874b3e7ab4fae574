#pragma once
// Text escaping shared by the test drivers (scan-image, pst-image): what a
// driver prints from a disk or a file is data, so that each record stays
// one line of its fields and nothing reaches a terminal as a control
// sequence.
#include <string>
#include <string_view>

namespace morvane::tools {

// Control bytes (C0, DEL, the two bytes of a C1 control), bytes that are
// not part of valid UTF-8 and backslashes escaped ("\t", "\n", "\r", "\\",
// "\xNN"); with escapeSlash a '/' too (within a name, where '/' joins path
// components). keepLines keeps line feeds, tabs and CR LF as they are and
// backslashes unescaped (messages and logs on stderr).
std::string Escape(std::string_view text, bool keepLines, bool escapeSlash);

}  // namespace morvane::tools
