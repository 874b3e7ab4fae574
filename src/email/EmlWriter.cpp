#include "email/EmlWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include "email/MapiDate.h"
#include "email/Mime.h"
#include "pst/PstConvert.h"
#include "pst/PstKindDetect.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;

namespace eml_writer {

constexpr std::string_view kFileExtension = ".eml";
constexpr std::string_view kRtfExtension = ".rtf";
constexpr std::string_view kRtfDefaultName = "EML Body";
constexpr std::string_view kNamelessPrefix = "fileno ";
constexpr std::string_view kUnknownFile = "Unknownfile";
constexpr std::string_view kUnknownTemp = "unknown";
// A decompressed RTF body of this many characters or fewer is not used.
constexpr size_t kShortestRtf = 18;
// "From": the sender name when longer than this, else the address when longer.
constexpr size_t kShortestFromName = 3;
constexpr size_t kShortestFromAddress = 5;
// Temporary attachment files: three names from the attachment, then three
// "unknown" names, whose extension is kept only when shorter than this.
constexpr int kTempNamedAttempts = 3;
constexpr int kTempUnknownAttempts = 3;
constexpr size_t kTempShortExtension = 6;
constexpr size_t kLongestFileName = 255;
// The conversation index header: a reserved byte 0x01, the high 40 bits of a
// FILETIME (big-endian), a GUID.
constexpr size_t kConversationHeaderBytes = 22;
constexpr uint8_t kConversationReserved = 0x01;
// How far into an HTML body its charset is looked for.
constexpr size_t kCharsetSearchBytes = 4096;
constexpr int kConversationTimeShift = 24;

std::string_view UntilNul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Cuts a UTF-8 text to at most max bytes without splitting a character.
void CutUtf8(std::string& text, size_t max) {
    if (text.size() <= max) return;
    size_t cut = max;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

// The UTC calendar fields of a FILETIME, when it lies after 1970-01-01
// 00:00:00 and within the four-digit years.
std::optional<std::tm> UtcFieldsOfTicks(uint64_t ticks) {
    const uint64_t seconds = ticks / kFileTimeTicksPerSecond;
    const uint64_t epochSeconds = kFileTimeUnixEpochTicks / kFileTimeTicksPerSecond;
    if (seconds <= epochSeconds) return std::nullopt;
    const auto unixSeconds = static_cast<std::time_t>(seconds - epochSeconds);
    std::tm fields{};
    if (!gmtime_r(&unixSeconds, &fields)) return std::nullopt;
    if (fields.tm_year + 1900 > 9999) return std::nullopt;
    return fields;
}

std::optional<std::tm> UtcFieldsOfFileTime(const pst::PstBytes& value) {
    if (!value || value->size() < sizeof(uint64_t)) return std::nullopt;
    uint64_t ticks = 0;
    for (size_t i = 0; i < sizeof(uint64_t); ++i) ticks |= static_cast<uint64_t>((*value)[i]) << (8 * i);
    return UtcFieldsOfTicks(ticks);
}

std::optional<std::tm> UtcFieldsOfConversationIndex(const pst::PstBytes& value) {
    if (!value || value->size() < kConversationHeaderBytes || (*value)[0] != kConversationReserved) return std::nullopt;
    uint64_t high = 0;
    for (size_t i = 1; i <= 5; ++i) high = (high << 8) | (*value)[i];
    return UtcFieldsOfTicks(high << kConversationTimeShift);
}

bool SetDateField(CMimeMessage& message, const std::optional<std::tm>& fields) {
    if (!fields) return false;
    return message.SetDate(fields->tm_year + 1900, fields->tm_mon + 1, fields->tm_mday, fields->tm_hour, fields->tm_min,
                           fields->tm_sec);
}

// The file-name stem of the item (UTF-8, ExportFileStem): none without mail
// fields.
std::optional<std::string> Stem(const pst::PstItem& item, EmlTextEncoding encoding) {
    if (!item.pMail) return std::nullopt;
    const pst::PstMailFields& mail = *item.pMail;
    if (!mail.pSubject || !mail.pSubject->pszText) return ExportFileStem(std::nullopt);
    return ExportFileStem(EmlTextToUtf8(*mail.pSubject->pszText, encoding));
}

// The name an attachment's part carries: the text after the last path
// separator, made safe; nullopt when nothing is left or it is too long for
// an attachment's name. However many bytes it takes, it names no file on
// disk: the temporary file gets a name that fits (WriteAttachmentTemp).
std::optional<std::string> SafeAttachmentFileName(std::string_view name) {
    const size_t separator = name.find_last_of("/\\");
    const std::string_view base = separator == std::string_view::npos ? name : name.substr(separator + 1);
    std::optional<std::string> safe = MakeSafeAttachmentName(base);
    if (!safe) return std::nullopt;
    if (*safe == "." || safe->find_first_not_of('.') == std::string::npos) return std::nullopt;
    return safe;
}

std::string FileExtensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Creates a temporary file exclusively and read-only, writes the bytes and
// closes it. False (nothing left behind) on any failure, with why.
bool WriteNewReadOnlyFile(const fs::path& path, std::span<const uint8_t> bytes, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR);
    if (fd < 0) {
        why = std::string("cannot create its temporary file: ") + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot write its temporary file: ") + (n < 0 ? std::strerror(errno) : "nothing written");
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && done == bytes.size()) {
        why = std::string("cannot finish its temporary file: ") + std::strerror(errno);
        done = 0;
    }
    if (done == bytes.size()) return true;
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    ::unlink(path.c_str());
    return false;
}

// Writes one attachment's bytes to a new temporary file in the work folder:
// "<n><name>", "<n>Unknownfile<n+1><ext>" for a name too long, then
// "unknown<n><ext>"; each name takes the next sequence number. The path
// made, or nullopt after six failures (why: the last one's reason).
std::optional<fs::path> WriteAttachmentTemp(const fs::path& workDir, const std::string& name,
                                            std::span<const uint8_t> bytes, int& sequence, std::string& why) {
    const std::string extension = FileExtensionOf(name);
    for (int attempt = 0; attempt < kTempNamedAttempts + kTempUnknownAttempts; ++attempt) {
        const int number = sequence++;
        std::string file;
        if (attempt < kTempNamedAttempts) {
            file = std::to_string(number) + name;
            if (file.size() > kLongestFileName) {
                file = std::to_string(number) + std::string(kUnknownFile) + std::to_string(number + 1);
                if (file.size() + extension.size() <= kLongestFileName) file += extension;
            }
        } else {
            file = std::string(kUnknownTemp) + std::to_string(number);
            if (extension.size() < kTempShortExtension) file += extension;
        }
        const fs::path path = workDir / file;
        if (WriteNewReadOnlyFile(path, bytes, why)) return path;
    }
    return std::nullopt;
}

void DeleteFile(const fs::path& path) {
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    ::unlink(path.c_str());
}

// Deletes the temporary files of the item when the writer returns, however
// it returns, and leaves the per-item texts empty.
class ItemCleanup {
public:
    explicit ItemCleanup(PstExportState& state) : m_state(state) {}
    ~ItemCleanup() {
        for (const fs::path& path : m_state.m_pTempFiles) DeleteFile(path);
        m_state.m_pTempFiles.clear();
        for (std::u16string& text : m_state.m_aItemScratch) text.clear();
    }
    ItemCleanup(const ItemCleanup&) = delete;
    ItemCleanup& operator=(const ItemCleanup&) = delete;

private:
    PstExportState& m_state;
};

// Creates the message file exclusively under dir/stem.eml or, when that
// exists, dir/stem1.eml, dir/stem2.eml and on. The descriptor and the path,
// or -1 when no name could be created (why: the system's reason).
int CreateMessageFile(const fs::path& dir, const std::string& stem, fs::path& path, std::string& why) {
    for (int number = 0; number <= kEmlMostNumberedNames; ++number) {
        std::string name = stem;
        if (number > 0) name += std::to_string(number);
        name += kFileExtension;
        path = dir / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            why = "cannot create " + path.string() + ": " + std::strerror(errno);
            return -1;
        }
    }
    why = "no free file name for " + (dir / (stem + std::string(kFileExtension))).string();
    return -1;
}

// Writes all of bytes to fd; false, with why, when any of it failed.
bool WriteAll(int fd, std::string_view bytes, std::string& why) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot write the message file: ") + (n < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes dir; error: errno when it cannot.
bool MakeDir(const std::string& dir, int& error) {
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    error = errno;
    return false;
}

// The item's texts that go into the message, as UTF-8 (kept alive until the
// message is stored, since the body parts refer to them).
struct MailTexts {
    std::string body;
    std::string charset;  // of the HTML body
};

// The recipient types of a recipient table row.
constexpr int32_t kRecipientTypeTo = 1;
constexpr int32_t kRecipientTypeCc = 2;
constexpr int32_t kRecipientTypeBcc = 3;

// Whether text is well-formed UTF-8 (ASCII included).
bool IsUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        size_t follow = 0;
        if (c >= 0xC2 && c <= 0xDF) follow = 1;
        else if ((c & 0xF0) == 0xE0) follow = 2;
        else if (c >= 0xF0 && c <= 0xF4) follow = 3;
        else if (c >= 0x80) return false;
        if (follow > text.size() - i - 1) return false;
        for (size_t k = 1; k <= follow; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        i += follow + 1;
    }
    return true;
}

// The charset of an HTML body as the message is stored (its bytes are kept
// as they are): the one its own meta tag names, else UTF-8 when the bytes
// are UTF-8, else the Windows code page the ANSI texts are read with.
std::string HtmlCharset(std::string_view html) {
    std::string lower(html.substr(0, std::min<size_t>(html.size(), kCharsetSearchBytes)));
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const size_t at = lower.find("charset=");
    if (at != std::string::npos) {
        size_t start = at + 8;
        if (start < lower.size() && (lower[start] == '"' || lower[start] == '\'')) ++start;
        size_t end = start;
        while (end < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[end])) || lower[end] == '-' ||
                                      lower[end] == '_' || lower[end] == ':' || lower[end] == '.'))
            ++end;
        if (end > start) return lower.substr(start, end - start);
    }
    return IsUtf8(html) ? "utf-8" : "windows-1252";
}

// The mailboxes of a display list ("Ann Lee; Bob Reader"): names whose
// addresses are not known.
std::vector<MimeMailbox> DisplayMailboxes(const pst::PstText& text, EmlTextEncoding encoding) {
    std::vector<MimeMailbox> out;
    if (!text) return out;
    const std::string names = EmlTextToUtf8(*text, encoding);
    size_t start = 0;
    while (start <= names.size()) {
        const size_t end = std::min(names.find(';', start), names.size());
        MimeMailbox m;
        m.name = names.substr(start, end - start);
        if (m.name.find_first_not_of(" \t") != std::string::npos) out.push_back(std::move(m));
        start = end + 1;
    }
    return out;
}

// One address text as a mailbox: an address when it is one, else a name.
MimeMailbox AddressMailbox(const std::string& text) {
    MimeMailbox m;
    (MimeIsAddress(text) ? m.address : m.name) = text;
    return m;
}

// The recipients of one type from the item's recipient table, with their
// SMTP address where the row has one.
std::vector<MimeMailbox> TableMailboxes(const std::vector<PstExportRecipient>& table, int32_t type) {
    std::vector<MimeMailbox> out;
    for (const PstExportRecipient& r : table) {
        if (r.type != type) continue;
        MimeMailbox m;
        m.name = r.name;
        if (MimeIsAddress(r.smtpAddress)) m.address = r.smtpAddress;
        else if (MimeIsAddress(r.address)) m.address = r.address;
        else if (m.name.empty()) m.name = !r.address.empty() ? r.address : r.smtpAddress;
        out.push_back(std::move(m));
    }
    return out;
}

void SetAddresses(CMimeMessage& message, std::string_view name, const std::vector<MimeMailbox>& mailboxes) {
    if (!MimeFormatAddressList(mailboxes).empty()) message.SetAddressField(name, mailboxes);
}

void ComposeMail(CMimeMessage& message, CMimeBody& firstPart, const PstExportState& state, const pst::PstItem& item,
                 const std::optional<std::string>& stem, EmlTextEncoding encoding, MailTexts& texts) {
    const pst::PstMailFields& mail = *item.pMail;
    // Recipients from the recipient table, with their addresses; without
    // rows of a type, the display list of that type (names only). "To"
    // falls back to the received-representing and received-by addresses.
    static const std::vector<PstExportRecipient> kNoTable;
    const std::vector<PstExportRecipient>& table = state.m_aRecipients ? *state.m_aRecipients : kNoTable;
    std::vector<MimeMailbox> to = TableMailboxes(table, kRecipientTypeTo);
    if (to.empty()) {
        if (mail.pszDisplayTo) to = DisplayMailboxes(mail.pszDisplayTo, encoding);
        else if (mail.pszRcvdRepresentingEmail)
            to.push_back(AddressMailbox(EmlTextToUtf8(*mail.pszRcvdRepresentingEmail, encoding)));
        else if (mail.pszReceivedByEmail)
            to.push_back(AddressMailbox(EmlTextToUtf8(*mail.pszReceivedByEmail, encoding)));
    }
    std::vector<MimeMailbox> cc = TableMailboxes(table, kRecipientTypeCc);
    if (cc.empty()) cc = DisplayMailboxes(mail.pszDisplayCc, encoding);
    std::vector<MimeMailbox> bcc = TableMailboxes(table, kRecipientTypeBcc);
    if (bcc.empty()) bcc = DisplayMailboxes(mail.pszDisplayBcc, encoding);
    SetAddresses(message, "To", to);
    SetAddresses(message, "CC", cc);
    SetAddresses(message, "BCC", bcc);
    if (mail.pSubject) message.SetField("Subject", EmlTextToUtf8(mail.pSubject->pszText.value_or(""), encoding));

    // Date: the submit time, then the delivery time (which wins); the
    // conversation index only when neither time is there.
    if (mail.pSubmitTime || mail.pDeliveryTime) {
        SetDateField(message, UtcFieldsOfFileTime(mail.pSubmitTime));
        SetDateField(message, UtcFieldsOfFileTime(mail.pDeliveryTime));
    } else {
        SetDateField(message, UtcFieldsOfConversationIndex(mail.pConversationIndex));
    }

    // Body: HTML alone; otherwise the plain text, and the RTF body as a part
    // of its own when it decompresses to more than 18 characters.
    if (mail.pszHtmlBody) {
        const std::string_view html = UntilNul(*mail.pszHtmlBody);
        texts.charset = HtmlCharset(html);
        firstPart.SetBodyText(html, "text/html", texts.charset);
        return;
    }
    if (mail.pszBody) {
        if (encoding == EmlTextEncoding::Utf8) {
            firstPart.SetBodyText(UntilNul(*mail.pszBody), "text/plain", "utf-8");
        } else {
            texts.body = EmlTextToUtf8(*mail.pszBody, encoding);
            firstPart.SetBodyText(texts.body, "text/plain", "utf-8");
        }
    }
    if (mail.pRtfCompressed && mail.cbRtfCompressed != 0) {
        const size_t size = std::min<size_t>(mail.cbRtfCompressed, mail.pRtfCompressed->size());
        const std::span<const uint8_t> value(mail.pRtfCompressed->data(), size);
        if (pst::IsCompressedRtf(value)) {
            std::optional<std::string> rtf = pst::DecompressRtf(value);
            if (rtf && rtf->size() > kShortestRtf) {
                std::optional<std::string> safe = stem ? MakeSafeFileName(*stem) : std::nullopt;
                const std::string name = (safe ? *safe : std::string(kRtfDefaultName)) + std::string(kRtfExtension);
                CMimeBody& part = message.CreatePart();
                part.SetField("Content-Transfer-Encoding", "base64");
                part.SetContent(std::move(*rtf));
                part.SetAttachmentName(name);
            }
        }
    }
}

// One part per attachment that holds data, through a temporary file; an
// attachment that cannot be staged, or whose record holds no data, is noted
// as lost and the next is tried. Embedded messages come as pending items.
void AddAttachments(CMimeMessage& message, PstExportState& state, const pst::PstItem& item, EmlTextEncoding encoding) {
    int sequence = 0;
    int nameless = 0;
    for (const pst::PstAttachment* attachment = item.pAttachments.get(); attachment;
         attachment = attachment->pNext.get()) {
        std::string name;
        try {
            if (attachment->nMethod == pst::kPstAttachEmbeddedMessage) continue;
            if (attachment->pszLongFileName && !UntilNul(*attachment->pszLongFileName).empty())
                name = EmlTextToUtf8(*attachment->pszLongFileName, encoding);
            else if (attachment->pszFileName && !UntilNul(*attachment->pszFileName).empty())
                name = EmlTextToUtf8(*attachment->pszFileName, encoding);
            else name = std::string(kNamelessPrefix) + std::to_string(nameless++);
            if (!attachment->HasFileData()) {
                NoteLostPart(state, PstLostPart::Attachment, name, std::string(kExportNoAttachmentData));
                continue;
            }
            const size_t size = std::min<size_t>(attachment->cbData, attachment->pData->size());
            const std::string display = ExportAttachmentName(name, sequence + 1);
            std::string why;
            const std::optional<fs::path> temp = WriteAttachmentTemp(state.m_szWorkDir, display,
                                                                     {attachment->pData->data(), size}, sequence, why);
            if (!temp) {
                NoteLostPart(state, PstLostPart::Attachment, name, why);
                continue;
            }
            state.m_pTempFiles.push_back(*temp);
            // A part is made only for a file that can be read back.
            if (!std::ifstream(*temp, std::ios::binary)) {
                NoteLostPart(state, PstLostPart::Attachment, name, "cannot read its temporary file back");
                continue;
            }
            CMimeBody& part = message.CreatePart();
            part.SetField("Content-Transfer-Encoding", "base64");
            if (!part.ReadFromFile(*temp, display))
                NoteLostPart(state, PstLostPart::Attachment, name, "cannot read its temporary file back");
        } catch (const std::exception& e) {
            // This attachment is left out; the next one is tried.
            NoteLostPart(state, PstLostPart::Attachment, name, e.what());
        }
    }
}

}  // namespace eml_writer
}  // namespace

EmlTextEncoding EmlTextEncodingOf(const PstExportState& state) {
    return state.m_app.m_nPstKind == pst::PST_KIND_ANSI ? EmlTextEncoding::AnsiCodePage : EmlTextEncoding::Utf8;
}

std::string EmlTextToUtf8(std::string_view text, EmlTextEncoding encoding) {
    text = eml_writer::UntilNul(text);
    if (encoding == EmlTextEncoding::Utf8) return std::string(text);
    return pst::NarrowToUtf8(text);
}

std::string ExportFileStem(const std::optional<std::string>& subjectUtf8) {
    std::string stem;
    if (subjectUtf8) {
        std::string subject = *subjectUtf8;
        eml_writer::CutUtf8(subject, kSafeFileNameMaxBytes);
        stem = StripFileNameBytes(subject).value_or(std::string());
        stem.erase(0, stem.find_first_not_of(". "));
        eml_writer::CutUtf8(stem, kEmlLongestNameBytes);
    }
    return stem.empty() ? LoadString(IDS_UNKNOWN) : stem;
}

std::string ExportAttachmentName(std::string_view name, int number) {
    if (std::optional<std::string> safe = eml_writer::SafeAttachmentFileName(name)) return *safe;
    std::string out = std::string(eml_writer::kUnknownFile) + std::to_string(number);
    const std::string extension = eml_writer::FileExtensionOf(name);
    if (eml_writer::SafeAttachmentFileName(extension) && extension.size() < eml_writer::kTempShortExtension * 3)
        out += extension;
    return out;
}

std::optional<fs::path> ExportItemDirectory(PstExportState& state, EmlTextEncoding encoding) {
    if (eml_writer::UntilNul(state.m_szFolderName).empty()) state.m_szFolderName = std::string(kEmlLostAndFound);
    const std::string root = state.m_strRecoveredFolder.string();
    if (state.m_szFolderName == kEmlLostAndFound) {
        const std::string dir = root + "/" + std::string(kEmlLostAndFound) + "/";
        int error = 0;
        if (!eml_writer::MakeDir(dir, error) && error != EEXIST) {
            state.m_strItemFailure = "cannot make the folder " + dir + ": " + std::strerror(error);
            return std::nullopt;
        }
        return fs::path(dir);
    }
    // A folder met anew, or one whose directory was never made, gets one now.
    if (!state.m_bNewFolder && !state.m_strFolderDir.empty()) return state.m_strFolderDir;
    std::string clean = EmlTextToUtf8(StripFileNameBytes(state.m_szFolderName).value_or(""), encoding);
    eml_writer::CutUtf8(clean, kEmlLongestNameBytes);
    const std::string base = root + "/" + clean;
    for (int number = 0; number <= kEmlMostNumberedNames; ++number) {
        const std::string dir = number == 0 ? base + "/" : base + std::to_string(number) + "/";
        int error = 0;
        if (eml_writer::MakeDir(dir, error)) {
            state.m_bNewFolder = false;
            state.m_strFolderDir = dir;
            return fs::path(dir);
        }
        if (error != EEXIST) {
            state.m_strItemFailure = "cannot make the folder " + dir + ": " + std::strerror(error);
            return std::nullopt;
        }
    }
    state.m_strItemFailure = "no free folder name for " + base;
    return std::nullopt;
}

void WriteEmlMailItem(PstExportState& state, const pst::PstItem& item, int embedded) {
    WriteEmlMailItem(state, item, embedded, EmlTextEncodingOf(state));
}

void WriteEmlMailItem(PstExportState& state, const pst::PstItem& item, int embedded, EmlTextEncoding encoding) {
    eml_writer::ItemCleanup cleanup(state);
    for (std::u16string& text : state.m_aItemScratch) text.clear();
    try {
        const std::optional<fs::path> dir = ExportItemDirectory(state, encoding);
        if (!dir) return;

        CMimeMessage message;
        CMimeBody& firstPart = message.CreatePart();
        message.SetField("MIME-Version", "1.0");
        message.SetMultipartMixed();

        const std::optional<std::string> stem = eml_writer::Stem(item, encoding);
        eml_writer::MailTexts texts;
        if (item.pMail) eml_writer::ComposeMail(message, firstPart, state, item, stem, encoding, texts);
        // A message without a body still says what its text part is.
        if (!firstPart.GetField("Content-Type")) firstPart.SetBodyText("", "text/plain", "utf-8");

        eml_writer::AddAttachments(message, state, item, encoding);

        // The embedded messages written just before (the pending slot, then
        // the queued ones) become parts; one that cannot is noted as lost.
        // Their files go with the temporary files however the message ends
        // (written, they are in it; not written, its failure is reported).
        while (state.m_bEmbeddedPending) {
            // The part is named after the file, the loss after the message.
            const std::string lostName = state.m_strEmbeddedFile.stem().string();
            if (state.m_nEmbeddedType != pst::PST_ITEM_MAIL || state.m_strEmbeddedFile.empty()) {
                NoteLostPart(state, PstLostPart::EmbeddedItem, lostName, "it has no message file");
            } else if (!std::ifstream(state.m_strEmbeddedFile, std::ios::binary)) {
                NoteLostPart(state, PstLostPart::EmbeddedItem, lostName, "cannot read its message file");
            } else {
                CMimeBody& part = message.CreatePart();
                part.SetField("Content-Transfer-Encoding", "base64");
                if (part.ReadFromFile(state.m_strEmbeddedFile, state.m_strEmbeddedFile.filename().string()))
                    state.m_pTempFiles.push_back(state.m_strEmbeddedFile);
                else NoteLostPart(state, PstLostPart::EmbeddedItem, lostName, "cannot read its message file");
            }
            state.m_strEmbeddedFile.clear();
            state.m_strEmbeddedName.clear();
            state.m_bEmbeddedPending = false;
            TakeQueuedPendingItem(state);
        }

        if (item.pMail) {
            // From: the sender's name (longer than 3 bytes) with its address
            // when that is one; a short name gives way to the address.
            const pst::PstMailFields& mail = *item.pMail;
            MimeMailbox from;
            if (mail.pszSentRepresentingName &&
                eml_writer::UntilNul(*mail.pszSentRepresentingName).size() > eml_writer::kShortestFromName)
                from.name = EmlTextToUtf8(*mail.pszSentRepresentingName, encoding);
            if (mail.pszSentRepresentingEmail &&
                eml_writer::UntilNul(*mail.pszSentRepresentingEmail).size() > eml_writer::kShortestFromAddress) {
                const std::string address = EmlTextToUtf8(*mail.pszSentRepresentingEmail, encoding);
                if (MimeIsAddress(address)) from.address = address;
                else if (from.name.empty()) from.name = address;
            }
            eml_writer::SetAddresses(message, "From", {from});
        }
        state.m_app.m_nPstCategory = 0;

        fs::path path;
        std::string why;
        const int fd = eml_writer::CreateMessageFile(*dir, stem.value_or(ExportFileStem(std::nullopt)), path, why);
        if (fd < 0) {
            state.m_strItemFailure = why;
            return;
        }
        bool stored = false;
        try {
            stored = message.Store([fd, &why](std::string_view bytes) { return eml_writer::WriteAll(fd, bytes, why); });
        } catch (const std::exception& e) {
            stored = false;  // the partial file is removed below
            why = e.what();
        }
        const bool closed = ::close(fd) == 0;
        if (stored && !closed) why = std::string("cannot finish the message file: ") + std::strerror(errno);
        if (!stored || !closed) {
            ::unlink(path.c_str());
            state.m_strItemFailure = why.empty() ? std::string("cannot write the message file") : why;
            return;
        }
        state.m_bItemWritten = true;
        if (embedded) {
            state.m_bEmbeddedPending = true;
            state.m_nEmbeddedType = pst::PST_ITEM_MAIL;
            state.m_strEmbeddedFile = path;
        }
    } catch (const std::exception& e) {
        // The message is abandoned: no file; the cleanup still runs.
        state.m_strItemFailure = e.what();
    }
}

}  // namespace morvane::mapi
