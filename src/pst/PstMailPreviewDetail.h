#pragma once
// Pieces of the mail builder (PstMailPreview.cpp) that tests check on their
// own: the list row's date text and the attachment file-name rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::pst {

// The latest time a date text is made for: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kMailDateMaxTime = 32535215999;

// The offset of local time from UTC now, in seconds (east positive).
int64_t MailLocalBiasSeconds();

// The Date column of a mail from the first eight bytes of a time value
// (a little-endian FILETIME): shifted by `localBiasSeconds` to a local
// calendar time, made a time value by the C library's local-time rules,
// its UTC fields made a time value again by the same rules, and that value
// shown as local time in the fixed 24-character form
// "Tue May 07 14:03:09 2013" (English names whatever the locale). Where the
// daylight-saving state at the mail's date equals the one the bias carries,
// the text is the mail's UTC time. nullopt for fewer than eight bytes, a
// FILETIME with its top bit set, a calendar time before 1970 or after the
// year 3000, and a value not greater than 0.
std::optional<std::string> FormatMailDate(std::span<const uint8_t> fileTime, int64_t localBiasSeconds);

// An attachment file name's extension: from the last '.' of the whole name
// on, dot included, when shorter than 6 bytes and free of '/' and '\'
// (a name from the file must not add folders to the path); empty otherwise.
std::string MailAttachmentExtension(std::string_view name);

// The part of an attachment file name after its last '/' or '\' (the
// whole name when it has neither).
std::string_view MailAttachmentBaseName(std::string_view name);

}  // namespace morvane::pst
