#pragma once
// The EML output of the mail writer: one recovered item (a PstItem with its
// mail fields and attachments) becomes one RFC 5322 message file with a
// multipart/mixed body, in a directory named after the item's source folder
// below the save's output folder.
//
// The message holds, in this order, the header fields MIME-Version,
// Content-Type, To, CC, BCC, Subject, Date and From (each when the item has
// it), then the parts: the body (HTML, else the plain text), the RTF body as
// an attachment when there is no HTML, one part per attachment and the
// embedded message written just before (the pending embedded item). Item
// texts are 8-bit: UTF-8 from a Unicode file, the ANSI code page from an ANSI
// file; both become UTF-8 in the message, with RFC 2047 encoded words where a
// header value is not plain ASCII, so no value can add a header line.
//
// The Date is the item's delivery time, else its submit time, else the time
// in its conversation index header, converted exactly from the FILETIME and
// written in UTC (+0000).
//
// Names: the directory is the cleaned folder name (numbered Inbox, Inbox1,
// ... for a folder met anew whose name is taken; "Lost&Found" for items
// without a known folder), the file the cleaned subject ("Unknown" without a
// subject) with ".eml", numbered Report.eml, Report1.eml, ... and never
// overwriting an existing file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// How the 8-bit texts of an item are encoded.
enum class EmlTextEncoding { Utf8, AnsiCodePage };

// The encoding of the items of the running save: ANSI for an ANSI file (the
// application state's m_nPstKind), UTF-8 otherwise.
EmlTextEncoding EmlTextEncodingOf(const PstExportState& state);

// An item text (ending at its first NUL) as UTF-8.
std::string EmlTextToUtf8(std::string_view text, EmlTextEncoding encoding);

// The longest file-name stem or directory name written, in bytes, leaving
// room for a number and the extension within a file name's 255 bytes.
inline constexpr size_t kEmlLongestNameBytes = 240;
// How many numbered names are tried for a directory or a file.
inline constexpr int kEmlMostNumberedNames = 100000;
inline constexpr std::string_view kEmlLostAndFound = "Lost&Found";

// The stem of a message's file name in MSG and EML output (UTF-8, at most
// kEmlLongestNameBytes): its subject (of which at most the first 248 bytes)
// without the bytes no file name may hold (StripFileNameBytes), and without
// the dots and blanks at its start that would hide the file; "Unknown"
// without a subject, or when nothing is left.
std::string ExportFileStem(const std::optional<std::string>& subjectUtf8);

// The name an attachment goes under in every kind of output (UTF-8): the
// text after its last path separator made safe (MakeSafeAttachmentName);
// when that leaves nothing (no name, dots only) or too long a name,
// "Unknownfile<number>" with the name's extension where that is safe and
// shorter than 18 bytes. number tells such names of one item apart.
std::string ExportAttachmentName(std::string_view name, int number);

// The output directory of the current item (ending with a separator), made
// as needed from the state's folder name, new-folder flag and last folder
// directory; an empty folder name becomes "Lost&Found". nullopt when the
// directory cannot be made.
std::optional<std::filesystem::path> ExportItemDirectory(PstExportState& state, EmlTextEncoding encoding);

// Writes the item as an EML file. embedded: non-zero for a message embedded
// in another one; its file then waits in the state's pending embedded item
// and the next message written takes it in as a part and deletes it. Never
// throws; a failure leaves no file (state.m_bItemWritten stays false), and
// an attachment or embedded message the file goes without is noted in
// state.m_aLostParts.
void WriteEmlMailItem(PstExportState& state, const pst::PstItem& item, int embedded);
void WriteEmlMailItem(PstExportState& state, const pst::PstItem& item, int embedded, EmlTextEncoding encoding);

}  // namespace morvane::mapi
