#pragma once
// A small MIME kit for writing RFC 5322 messages with a multipart/mixed body
// (RFC 2045, 2046): header fields kept in the order they are first set, parts
// whose content is a text held by the part, a text borrowed from the caller
// or a file read while the message is stored, and the coders the stored form
// needs:
//  - base64 with 76-character lines, every line ending in CR LF;
//  - quoted-printable for text parts (hard line breaks as CR LF, soft breaks
//    so that no line passes 76 characters);
//  - RFC 2047 encoded words ("=?UTF-8?B?...?=") for header values that hold
//    bytes above 127, control characters (CR and LF included) or words too
//    long to fold, so that no value can start a header line of its own;
//  - RFC 2231 parameter values (name*0*=UTF-8''...) for non-ASCII file names;
//  - header folding at white space, outside quoted strings.
//
// Texts handed to the kit are UTF-8. A message is stored by streaming it to a
// sink: file contents and long bodies are encoded chunk by chunk, never held
// whole a second time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::mapi {

// Receives the stored message piece by piece; false stops the store.
using MimeSink = std::function<bool(std::string_view)>;

// Line length of encoded content and folded header lines, without CR LF.
inline constexpr size_t kMimeLineLength = 76;
// Bytes of input per base64 line (57 bytes give 76 characters).
inline constexpr size_t kMimeBase64LineBytes = 57;
// The boundary: a counter that runs 001 to 009 and two random numbers.
inline constexpr std::string_view kMimeBoundaryPrefix = "__=_Part_Boundary_";
inline constexpr int kMimeBoundaryCounterMax = 9;

// --- Coders --------------------------------------------------------------

// Base64 of a whole byte run in lines of 76 characters, each ending in CR LF
// (an empty input gives an empty text).
std::string MimeEncodeBase64(std::span<const uint8_t> data);

// Base64 encoder over a stream of chunks: Feed any number of times, then
// Finish; full lines go to the sink as they are made.
class MimeBase64Encoder {
public:
    explicit MimeBase64Encoder(const MimeSink& sink) : m_sink(sink) {}
    bool Feed(std::span<const uint8_t> data);
    bool Finish();

private:
    bool FlushLine(std::span<const uint8_t> bytes);
    const MimeSink& m_sink;
    uint8_t m_pending[kMimeBase64LineBytes] = {};
    size_t m_nPending = 0;
    std::string m_lines;  // where Feed encodes whole lines; kept from one call to the next
};

// Quoted-printable of a text (RFC 2045 6.7): CR LF and a bare LF are hard
// line breaks (written CR LF), a bare CR is "=0D", "=" and bytes outside
// 33-126 are "=XX", a space or tab before a line break is encoded, and soft
// breaks keep every line at 76 characters or fewer. Streams to the sink.
bool MimeEncodeQuotedPrintable(std::string_view text, const MimeSink& sink);
std::string MimeEncodeQuotedPrintable(std::string_view text);

// Whether a header value can be written as it is: printable ASCII and tabs
// only, no "=?" that a reader would take for an encoded word, no leading or
// trailing white space, and no word too long to fold.
bool MimeHeaderValueIsPlain(std::string_view value);

// One header field "Name: value" as folded lines, each ending in CR LF. A
// plain value is folded before white space (outside quoted strings) so that
// lines stay within 76 characters where a break exists; any other value is
// written as RFC 2047 encoded words of UTF-8 ("B" encoding, split on
// character boundaries), one per line.
std::string MimeFoldField(std::string_view name, std::string_view value);

// A parameter "name=value" for Content-Type or Content-Disposition: a quoted
// string for printable ASCII (quotes and backslashes escaped); otherwise the
// RFC 2231 form with UTF-8 percent-encoding, split into numbered segments
// ("name*0*=UTF-8''...; name*1*=...") so that each fits on a folded line.
std::string MimeFormatParameter(std::string_view name, std::string_view value);

// The media type of a file name, by the text after its last dot (compared
// without regard to case); "application/octet-stream" when it is unknown.
std::string_view MimeTypeForFileName(std::string_view fileName);

// One mailbox of an address field, in UTF-8: a display name and an address,
// either of which may be empty.
struct MimeMailbox {
    std::string name;
    std::string address;
};

// Whether text can stand as the address of a mailbox: an RFC 5322 addr-spec
// of dot-atoms around one "@" (printable ASCII, no white space, no quoted
// local part, no domain literal).
bool MimeIsAddress(std::string_view text);

// An RFC 5322 address list, ", " between the mailboxes: "name" <address>
// (the name a quoted string, or RFC 2047 encoded words when it is not
// printable ASCII), an address without a name alone, and a name whose
// address is not known (or not usable) as an empty group ("name": ;) so
// that no reader takes the name for an address. Control characters in a
// name become spaces; a mailbox with neither name nor address is left out.
std::string MimeFormatAddressList(const std::vector<MimeMailbox>& list);

// "Sun, 5 Mar 2013 14:03:09 +0000" for UTC calendar fields (month 1-12).
// nullopt when the fields are out of range or before 1970-01-01 00:00:01.
std::optional<std::string> MimeFormatUtcDate(int year, int month, int day, int hour, int minute, int second);

// --- Process-wide settings -------------------------------------------------

class CMimeEnvironment {
public:
    // The two random numbers of each boundary (0 to 999999 is used); by
    // default a generator seeded from the system. Tests install their own.
    static void SetBoundaryRandom(std::function<uint32_t()> random);
    // The next boundary: "__=_Part_Boundary_%03d_%06d.%06d", the counter
    // running 001 to 009 and then from 001 again, for the whole process.
    static std::string NextBoundary();
};

// --- Header, part, message ---------------------------------------------------

class CMimeHeader {
public:
    struct Field {
        std::string name;
        std::string value;
        bool addressList = false;  // value built by MimeFormatAddressList
    };

    // Adds the field at the end, or, when a field of that name exists (names
    // compared without regard to case), replaces its value in place.
    void SetField(std::string_view name, std::string_view value);
    // The same for an address field (From, To, CC, BCC): the value is the
    // mailboxes' address list, only folded when stored.
    void SetAddressField(std::string_view name, const std::vector<MimeMailbox>& mailboxes);
    // The value of a field, nullopt when there is none.
    std::optional<std::string> GetField(std::string_view name) const;
    const std::vector<Field>& Fields() const { return m_fields; }

protected:
    // The header lines and the empty line that ends them.
    bool StoreHeader(const MimeSink& sink) const;

private:
    std::vector<Field> m_fields;
};

// One part of a multipart message. A part whose "Content-Transfer-Encoding"
// is "base64" is stored base64-encoded, one that is "quoted-printable" is so
// encoded, any other is stored as it is (the caller keeps such texts within
// the line limits; SetBodyText chooses for itself).
class CMimeBody : public CMimeHeader {
public:
    // The part's content becomes a copy of the bytes (moved in).
    void SetContent(std::string content);
    // The part's content is the caller's text, which must outlive the store.
    void SetContentRef(std::string_view content);
    // A text body: the content refers to the caller's text (which must
    // outlive the store); "Content-Type" is set to mediaType (with the
    // charset when one is given) and the transfer encoding is chosen: none
    // for short-lined ASCII without "=", quoted-printable otherwise. Bare LF
    // line breaks are written CR LF.
    void SetBodyText(std::string_view text, std::string_view mediaType, std::string_view charset);
    // The content is the file's bytes, read while the message is stored.
    // The part gets "Content-Type" by displayName's extension with the
    // parameter "name", and "Content-Disposition: attachment" with
    // "filename", both displayName. False (part unchanged) when the file
    // cannot be opened now.
    bool ReadFromFile(const std::filesystem::path& path, std::string_view displayName);
    // Names an in-memory attachment: the same two fields as ReadFromFile.
    void SetAttachmentName(std::string_view displayName);

    bool Store(const MimeSink& sink) const;

private:
    bool StoreContent(const MimeSink& sink, std::string_view encoding) const;
    bool StoreFile(const MimeSink& sink, std::string_view encoding) const;

    std::string m_owned;
    std::string_view m_content;  // into m_owned or the caller's text
    std::optional<std::filesystem::path> m_file;
    bool m_bNormalizeLineEnds = false;
};

class CMimeMessage : public CMimeHeader {
public:
    CMimeMessage() = default;
    CMimeMessage(const CMimeMessage&) = delete;
    CMimeMessage& operator=(const CMimeMessage&) = delete;

    // A new empty part at the end of the part list.
    CMimeBody& CreatePart();

    // Generates the boundary and sets "Content-Type" to "multipart/mixed"
    // with it as the quoted "boundary" parameter.
    void SetMultipartMixed();

    // Sets "Date" from UTC calendar fields, written with the zone +0000.
    // Sets nothing (false) for fields out of range or not after 1970.
    bool SetDate(int year, int month, int day, int hour, int minute, int second);

    // Streams the message: the header, an empty line, each part after its
    // delimiter line and the closing delimiter. No preamble, no epilogue.
    bool Store(const MimeSink& sink) const;

private:
    std::vector<std::unique_ptr<CMimeBody>> m_parts;
    std::string m_boundary;
};

}  // namespace morvane::mapi
