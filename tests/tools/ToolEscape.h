#pragma once
// The drivers' escaping of text read from a disk, a mail store or the
// network: every record they print stays one line of its fields, and nothing
// reaches the terminal as a control sequence.
#include <string>
#include <string_view>

namespace morvane::tools {

// "\\" a backslash, "\t" a tab, "\n" a line feed, "\r" a carriage return,
// "\xNN" any other control byte (C0, DEL, the two bytes of a C1 control) and
// every byte that is not part of valid UTF-8; '/' too when `escapeSlash` (a
// name inside a path). `keepLines` keeps line feeds, a carriage return before
// one, tabs and backslashes (messages and logs on stderr). Other UTF-8 is
// kept as it is.
std::string Escape(std::string_view text, bool keepLines, bool escapeSlash);

}  // namespace morvane::tools
