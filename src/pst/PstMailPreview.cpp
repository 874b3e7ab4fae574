// The mail builder: one decoded mail item becomes a list row (row mode) or
// a preview record (preview mode). Attachment files are written into the
// run's private work folder; row mode only counts them and deletes them
// again, preview mode leaves them for the screen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstMailPreviewDetail.h"
#include "pst/PstPreview.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::pst {

namespace {
namespace pst_mail_preview {

// A FILETIME with its top bit set has no calendar form.
constexpr uint64_t kFileTimeLimit = 0x8000000000000000ull;
constexpr size_t kFileTimeBytes = 8;
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 3000;
constexpr int kTmYearBase = 1900;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Message flags: 1 (read, nothing else) and every value from 8 on count as
// read; 0 and 2 to 7 as unread.
constexpr int32_t kFlagsReadOnly = 1;
constexpr int32_t kFlagsUnreadBelow = 8;

// The compressed RTF header and the shortest RTF text that is shown.
constexpr size_t kCompressedRtfHeaderBytes = 16;
constexpr size_t kRtfShortestShownAbove = 18;

// Attachment files.
constexpr size_t kExtensionBelowBytes = 6;
constexpr size_t kShortNameBelowBytes = 250;
constexpr size_t kDisplayNameBelowBytes = 249;
constexpr int kNamedCreates = 3;
constexpr int kFallbackCreates = 3;
constexpr mode_t kFileReadOnly = S_IRUSR | S_IRGRP | S_IROTH;  // 0444
constexpr mode_t kFileNormal = S_IRUSR | S_IWUSR;              // writable again

// Whether bytes are well-formed UTF-8 (the round trip keeps them).
bool IsUtf8(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return Utf32ToUtf8(Utf8ToUtf32(s)) == s;
    return true;
}

// A text's year lies in what the time value can hold.
bool YearInRange(const std::tm& t) {
    const int year = t.tm_year + kTmYearBase;
    return year >= kFirstYear && year <= kLastYear;
}

// Local-time rules: fields to a time value, daylight saving decided by the
// library; nullopt outside 1970 to the year 3000.
std::optional<int64_t> LocalToTime(std::tm fields) {
    if (!YearInRange(fields)) return std::nullopt;
    fields.tm_isdst = -1;
    errno = 0;
    const time_t t = std::mktime(&fields);
    if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    const int64_t value = static_cast<int64_t>(t);
    if (value < 0 || value > kMailDateMaxTime) return std::nullopt;
    return value;
}

// Removes the files a call made (row mode), or makes them writable again.
void ReleaseFile(const std::string& path, bool remove) {
    ::chmod(path.c_str(), kFileNormal);
    if (remove) ::unlink(path.c_str());
}

// Writes all of data to fd; false on a write error.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

template <PstKind K>
class PreviewBuilder {
public:
    static constexpr bool kAnsi = K == PstKind::Ansi;

    PreviewBuilder(const PstItem& item, PstBuildContext& ctx) : m_item(item), m_ctx(ctx) {
        m_folder = ctx.workFolder.string();
        while (m_folder.size() > 1 && m_folder.back() == '/') m_folder.pop_back();
    }

    ~PreviewBuilder() {
        // Row mode deletes every file it made; preview mode keeps them (the
        // ANSI layout gives them the normal attribute back).
        const bool remove = !m_ctx.previewMode;
        if (remove || kAnsi)
            for (const std::string& path : m_tempFiles) ReleaseFile(path, remove);
    }

    PreviewBuilder(const PreviewBuilder&) = delete;
    PreviewBuilder& operator=(const PreviewBuilder&) = delete;

    void Run() {
        const PstMailFields* mail = m_item.pMail.get();
        if (mail != nullptr) {
            const int32_t flags = static_cast<int32_t>(mail->nMessageFlags);
            m_ctx.mailNotRead = flags != kFlagsReadOnly && flags < kFlagsUnreadBelow;
        }
        if (m_ctx.previewMode) m_preview.emplace();
        PstMailRow row;
        if (mail != nullptr) {
            Recipients(*mail, row);
            Subject(*mail, row);
            Date(*mail, row);
            if (m_preview) Body(*mail);
        }
        Attachments();
        if (mail != nullptr) From(*mail, row);
        row.attachments = m_files;
        row.node = m_ctx.node;
        row.lostFound = m_ctx.lostFound;
        row.notRead = m_ctx.mailNotRead;
        if (m_ctx.sink == nullptr) return;
        if (m_preview) {
            m_ctx.sink->PreviewReady(*m_preview);
        } else {
            m_ctx.sink->AddMailRow(row);
            m_ctx.sink->LogItem(kPstCategoryMail, row.attachments, row.subject, m_ctx.unreadable);
        }
    }

private:
    // An 8-bit text of the item as UTF-8.
    static std::string Text(std::string_view s) { return kAnsi ? NarrowToUtf8(s) : std::string(s); }
    // Bytes the original reads with the system ANSI code page: kept when a
    // Unicode file already has them as UTF-8.
    static std::string CodePageText(std::string_view s) {
        return !kAnsi && IsUtf8(s) ? std::string(s) : NarrowToUtf8(s);
    }

    void Recipients(const PstMailFields& mail, PstMailRow& row) {
        const PstText* to = mail.pszDisplayTo               ? &mail.pszDisplayTo
                            : mail.pszRcvdRepresentingEmail ? &mail.pszRcvdRepresentingEmail
                            : mail.pszReceivedByEmail       ? &mail.pszReceivedByEmail
                                                            : nullptr;
        if (to != nullptr) {
            row.to = Text(**to);
            if (m_preview) m_preview->m_strTo = *row.to;
        }
        if (m_preview && mail.pszDisplayCc) m_preview->m_strCc = Text(*mail.pszDisplayCc);
    }

    void Subject(const PstMailFields& mail, PstMailRow& row) {
        if (!mail.pSubject) return;
        row.subject = Text(mail.pSubject->pszText.value_or(std::string()));
        if (m_preview) m_preview->m_strSubject = *row.subject;
    }

    // Submit time; with none, nothing when a delivery time is there, else
    // the conversation index read as a submit time.
    void Date(const PstMailFields& mail, PstMailRow& row) {
        const PstBytes* source = nullptr;
        if (mail.pSubmitTime) source = &mail.pSubmitTime;
        else if (!mail.pDeliveryTime && mail.pConversationIndex) source = &mail.pConversationIndex;
        if (source == nullptr) return;
        const std::span<const uint8_t> value(**source);
        row.date = FormatMailDate(value, MailLocalBiasSeconds());
        if (row.date) row.time = bytes::Le64(value, 0);
    }

    // One body: HTML, else compressed RTF (no body when it is not compressed
    // or too short), else the plain text.
    void Body(const PstMailFields& mail) {
        if (mail.pszHtmlBody) {
            m_preview->m_strHtmlBody = CodePageText(*mail.pszHtmlBody);
            return;
        }
        if (mail.pRtfCompressed && mail.cbRtfCompressed != 0) {
            const std::vector<uint8_t>& stored = *mail.pRtfCompressed;
            const std::span<const uint8_t> rtf(stored.data(), std::min<size_t>(stored.size(), mail.cbRtfCompressed));
            if (rtf.size() < kCompressedRtfHeaderBytes || !IsCompressedRtf(rtf)) return;
            const std::optional<std::string> text = DecompressRtf(rtf);
            if (text && text->size() > kRtfShortestShownAbove) m_preview->m_strRtfBody = CodePageText(*text);
            return;
        }
        if (!mail.pszBody) return;
        // A Unicode item's body is already the whole UTF-8 text (its count
        // is in UTF-16 units, not bytes); an ANSI body is cut to its count.
        std::string_view body(*mail.pszBody);
        if (kAnsi) body = body.substr(0, mail.cchBody);
        m_preview->m_strTextBody = Text(body);
    }

    void From(const PstMailFields& mail, PstMailRow& row) {
        constexpr size_t kShortestSender = 4;
        if (!mail.pszSentRepresentingName || mail.pszSentRepresentingName->size() < kShortestSender) return;
        row.from = Text(*mail.pszSentRepresentingName);
        if (m_preview) m_preview->m_strFrom = *row.from;
    }

    void Attachments() {
        // Without a work folder no file is made: a path would then start at
        // the file system's root.
        if (m_folder.empty()) return;
        for (const PstAttachment* a = m_item.pAttachments.get(); a != nullptr; a = a->pNext.get()) {
            try {
                Attachment(*a);
            } catch (const std::bad_alloc&) {
                // Skips this attachment only; a file made for it is already
                // on the list.
            }
        }
    }

    // The name of the file for the attempt with number n: the first choice
    // for the first three attempts, then the fallback names.
    std::string FileName(int attempt, int n, std::string_view base, const std::string& ext) const {
        std::string path = m_folder + "/";
        if (attempt >= kNamedCreates) return path + "unknown" + std::to_string(n) + ext;
        if (m_folder.size() + base.size() < kShortNameBelowBytes) return path + std::to_string(n) + std::string(base);
        return path + std::to_string(n) + "Unknownfile" + std::to_string(n + 1) + ext;
    }

    // Every attachment with data of its own gets a file, however small, as
    // the export writes it.
    void Attachment(const PstAttachment& a) {
        if (!a.HasFileData()) return;
        const size_t size = std::min<size_t>(a.cbData, a.pData->size());

        std::string name;
        if (a.pszLongFileName) name = Text(*a.pszLongFileName);
        else if (a.pszFileName) name = Text(*a.pszFileName);
        else name = "fileno " + std::to_string(m_unnamed++);
        name = name.substr(0, name.find('\0'));
        const std::string ext = MailAttachmentExtension(name);
        const std::string_view base = MailAttachmentBaseName(name);

        std::string path;
        int fd = -1;
        for (int attempt = 0; attempt < kNamedCreates + kFallbackCreates && fd < 0; ++attempt) {
            path = FileName(attempt, m_number++, base, ext);
            if (path.size() >= PATH_MAX) continue;
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileReadOnly);
        }
        if (fd < 0) return;
        const bool written = WriteAll(fd, a.pData->data(), size);
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ReleaseFile(path, true);
            return;
        }
        m_tempFiles.push_back(path);
        ++m_files;
        if (m_preview) {
            std::string display = base.size() < kDisplayNameBelowBytes ? std::string(base) : LoadString(IDS_UNKNOWN);
            m_preview->m_arrAttachNames.push_back(std::move(display));
            m_preview->m_arrAttachPaths.emplace_back(path);
        }
    }

    const PstItem& m_item;
    PstBuildContext& m_ctx;
    std::string m_folder;
    std::optional<PstPreview> m_preview;
    std::vector<std::string> m_tempFiles;
    int m_number = 0;   // running file number
    int m_unnamed = 0;  // attachments without a name so far
    int m_files = 0;    // attachment files made
};

template <PstKind K>
void BuildFor(const PstItem& item, PstBuildContext& ctx) {
    PreviewBuilder<K> builder(item, ctx);
    try {
        builder.Run();
    } catch (const std::bad_alloc&) {
        // Nothing is sent; the files made so far are still released.
    }
}

}  // namespace pst_mail_preview
}  // namespace

int64_t MailLocalBiasSeconds() {
    const time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::optional<std::string> FormatMailDate(std::span<const uint8_t> fileTime, int64_t localBiasSeconds) {
    if (fileTime.size() < pst_mail_preview::kFileTimeBytes) return std::nullopt;
    const uint64_t ticks = bytes::Le64(fileTime, 0);
    if (ticks >= pst_mail_preview::kFileTimeLimit) return std::nullopt;
    // The local calendar time with the current bias.
    const time_t localSeconds = static_cast<time_t>(FileTimeToUnixTime(ticks) + localBiasSeconds);
    std::tm local{};
    if (gmtime_r(&localSeconds, &local) == nullptr) return std::nullopt;
    const std::optional<int64_t> first = pst_mail_preview::LocalToTime(local);
    if (!first || *first <= 0) return std::nullopt;
    // Its UTC fields, through the local-time rules again.
    const time_t firstTime = static_cast<time_t>(*first);
    std::tm utc{};
    if (gmtime_r(&firstTime, &utc) == nullptr) return std::nullopt;
    const std::optional<int64_t> second = pst_mail_preview::LocalToTime(utc);
    if (!second) return std::nullopt;
    const time_t secondTime = static_cast<time_t>(*second);
    std::tm shown{};
    if (localtime_r(&secondTime, &shown) == nullptr || !pst_mail_preview::YearInRange(shown)) return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", pst_mail_preview::kWeekdays[shown.tm_wday % 7],
                  pst_mail_preview::kMonths[shown.tm_mon % 12], shown.tm_mday, shown.tm_hour, shown.tm_min,
                  shown.tm_sec, shown.tm_year + pst_mail_preview::kTmYearBase);
    return std::string(text);
}

std::string MailAttachmentExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = name.substr(dot);
    if (ext.size() >= pst_mail_preview::kExtensionBelowBytes || ext.find_first_of("/\\") != std::string_view::npos)
        return {};
    return std::string(ext);
}

std::string_view MailAttachmentBaseName(std::string_view name) {
    const size_t sep = name.find_last_of("/\\");
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

void BuildMailPreview(const PstItem& item, PstBuildContext& ctx) {
    if (ctx.kind == PstKind::Ansi) {
        pst_mail_preview::BuildFor<PstKind::Ansi>(item, ctx);
    } else {
        pst_mail_preview::BuildFor<PstKind::Unicode>(item, ctx);
    }
}

}  // namespace morvane::pst
