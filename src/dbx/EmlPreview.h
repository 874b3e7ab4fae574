#pragma once
// Reading a recovered EML file for the Outlook Express preview: its header
// texts, a self-contained HTML page of its body with nothing that could run
// or fetch, and a copy of every attachment in the preview folder under a
// safe, unique name. Recovered mail is untrusted: names are reduced to a
// base name before they touch the folder, and every file is created
// exclusively, relative to the folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::dbx {

// A part saved beside the preview. `name` is the decoded file name reduced by
// SafeAttachmentName ("attachment" for a part without one, "attachment.eml"
// for an attached message); the saved copy may carry a "(n)" suffix, so
// delete it by path.filename().
struct EmlAttachment {
    std::string name;            // the name shown (decoded filename, UTF-8)
    std::filesystem::path path;  // the saved copy in the preview folder (safe, unique name)
    uint64_t size = 0;
    std::string contentType;  // "application/pdf"
};

struct EmlPreview {
    bool ok = false;
    // The file does not read as a message (a carved message whose first
    // header line was damaged): `html` shows its text as it is, in <pre>.
    bool asText = false;
    std::string error;
    std::string from, to, cc, subject, date;  // decoded header texts (RFC 2047), UTF-8
    // A complete HTML page for QTextBrowser: the text/html part (script, iframe, object,
    // embed, form and on* attributes removed; http/https/ftp references dropped; cid:
    // references rewritten to the saved part files' names), else the text/plain part
    // escaped in <pre>; charset converted to UTF-8.
    // A rewritten cid: reference is the saved file's name as a relative URL
    // (percent-encoded), to be resolved against the preview folder; a cid: that names no
    // saved part, and every other reference but a mailto: or #fragment link, is dropped.
    std::string html;
    std::vector<EmlAttachment> attachments;  // in message order
};

// Parses the file with GMime; saves every attachment (and every part with a file name, and
// every other part that is not a text/plain or text/html body, such as an inline image) into
// folder (which must exist) under SafeAttachmentName, made unique ("a.pdf", "a(1).pdf"),
// created 0644 with O_EXCL|O_NOFOLLOW relative to the folder (so no file already there, the
// EML itself included, is ever overwritten). Never throws. A file that is text but does not
// start with a header line is shown as text (asText; up to 8 MiB of it, read as Windows-1252
// unless it is UTF-8). A file that holds no message (empty, or not text), an unreadable file
// or folder, or a file over 256 MiB gives ok = false.
EmlPreview ReadEmlPreview(const std::filesystem::path& emlFile, const std::filesystem::path& folder);

// A header value as the preview shows it, UTF-8: RFC 2047 encoded words of
// a 7-bit value decoded (each in the charset it names; the white space
// between two of them dropped); a value with 8-bit bytes of its own is read
// as Windows-1252, as the listing reads header text.
std::string DecodeHeaderText(std::string_view value);

// The base name of an untrusted file name: path parts and control bytes removed, "." and ".."
// and empty names become "attachment"; at most 200 bytes, cut on a UTF-8 boundary.
std::string SafeAttachmentName(std::string_view name);

// Overwrites a file's bytes with zeros (then the caller deletes it); false when it cannot.
// A read-only file is made writable first; a symbolic link or a non-regular file is refused.
bool WipeFile(const std::filesystem::path& file);

// Deletes the named saved copies inside folder only (names passed through SafeAttachmentName).
void DeleteSavedAttachments(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace morvane::dbx
