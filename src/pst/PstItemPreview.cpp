// The HTML pages of appointments, contacts, journal entries, sticky notes,
// tasks and distribution lists, and their hand-over to the screens: a list
// row and a log row while deleted items are listed, the page while one is
// previewed. A page is "<html>" followed by one labelled line per shown
// value; each layout has its own labels (kept exactly as the screens have
// always shown them). Values come from recovered, untrusted items and are
// HTML-escaped before they reach a page.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteReader.h"
#include "pst/PstConvert.h"
#include "pst/PstItemPreviewDetail.h"
#include "pst/PstMailPreviewDetail.h"
#include "pst/PstPreview.h"

namespace morvane::pst {
namespace detail {
namespace {
namespace pst_item_preview {

constexpr std::string_view kOpen = "<html>";
// Added only by EndPage when the caller asks for a closed page.
constexpr std::string_view kClose = "</html>";
constexpr size_t kFileTimeBytes = 8;
// Only the calendar form tests this bit; the local form relies on its range checks alone.
constexpr uint64_t kFileTimeTopBit = 1ull << 63;
// Contact lines on each page (the subject line not counted).
constexpr int kContactLinesUnicode = 78;
// Both counts must equal the highest position used in kContactLines for that layout. ContactPage
// stops at the count, so a row given a higher position would never be shown.
constexpr int kContactLinesAnsi = 82;

// Every kind other than Ansi takes the Unicode branch of the pages.
bool IsAnsi(PstKind kind) { return kind == PstKind::Ansi; }

// Appends a line made from a label format with one "%s", the value escaped.
void AddLine(std::string& page, std::string_view format, std::string_view value) {
    // The placeholder is found by plain search, not by a printf call, so a percent sign inside a
    // value is copied literally. Only the first placeholder is replaced.
    const size_t at = format.find("%s");
    // A format without a placeholder is appended as it stands and the value is dropped.
    if (at == std::string_view::npos) {
        page += format;
        return;
    }
    // Only the value is escaped; the label's own markup must pass through. With " Type : %s<p>",
    // at is 8: the first 8 characters go in, then the escaped value, then everything from offset
    // 10.
    page += format.substr(0, at);
    page += ItemPageEscape(value);
    page += format.substr(at + 2);
}

// The line of a text field, shown whenever the field is set.
void TextLine(std::string& page, std::string_view format, const PstText& text, PstKind kind) {
    // A field that is set but empty still yields its label with a blank value; only an unset field
    // drops the line. The time lines below differ, since they also drop an empty result.
    if (text) AddLine(page, format, ItemPageText(*text, kind));
}

// The line of a FILETIME field in the calendar-time form, shown when the
// field is set and the time can be shown.
void CalendarLine(std::string& page, std::string_view format, const PstBytes& time) {
    if (!time) return;
    // An empty string is the signal that the time can't be shown, so the label is left out along
    // with it.
    const std::string text = ItemPageCalendarTime(*time);
    if (!text.empty()) AddLine(page, format, text);
}

// Unlike CalendarLine, an instant past the year limit still produces a line here, because
// ItemPageLocalTime returns its invalid-date text rather than an empty string.
void LocalLine(std::string& page, std::string_view format, const PstBytes& time) {
    if (!time) return;
    const std::string text = ItemPageLocalTime(*time);
    if (!text.empty()) AddLine(page, format, text);
}

// The item's subject: the text of its mail record's subject, when present.
std::optional<std::string> SubjectOf(const PstItem& item, PstKind kind) {
    // Each link may be missing in a recovered item, so all three are tested in order before the
    // text is read. The empty optional means "no subject" and stays distinct from a subject that
    // is present but blank.
    if (!item.pMail || !item.pMail->pSubject || !item.pMail->pSubject->pszText) return std::nullopt;
    return ItemPageText(*item.pMail->pSubject->pszText, kind);
}

// Without a subject no line is added at all; a blank subject still shows its label.
void SubjectLine(std::string& page, std::string_view format, const PstItem& item, PstKind kind) {
    if (const auto subject = SubjectOf(item, kind)) AddLine(page, format, *subject);
}

// Whether the mail record carries a compressed RTF body.
bool HasRtf(const PstMailFields& mail) { return mail.pRtfCompressed && mail.cbRtfCompressed != 0; }

// Takes the page by value so that callers can move their finished string in and get it back
// without a copy.
std::string EndPage(std::string page, bool closed) {
    if (closed) page += kClose;
    return page;
}

// UTF-16 units to UTF-8, up to the first zero unit.
std::string WideText(const std::u16string& text) {
    // The converter takes bytes in little-endian order, so each unit is split by hand, low byte
    // first, whatever the host's byte order. The unit 0x0416 becomes 0x16, 0x04. Zero units are
    // copied too; cutting at the first one is left to Utf16ToUtf8Text.
    std::vector<uint8_t> le;
    le.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        le.push_back(static_cast<uint8_t>(unit & 0xFF));
        le.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return Utf16ToUtf8Text(le);
}

// The business city's value bytes decoded by layout, up to the first zero.
std::string BusinessCity(const std::vector<uint8_t>& value, PstKind kind) {
    if (IsAnsi(kind)) {
        // The value bytes need not end in a zero, so the view carries the explicit length instead
        // of relying on a terminator.
        const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
        // When no zero is found, find returns npos and substr keeps the whole value. The bytes
        // "Oslo", 0, "xy" give "Oslo".
        return NarrowToUtf8(bytes.substr(0, bytes.find('\0')));
    }
    return Utf16ToUtf8Text(value);
}

// The contact lines, one row per field as both pages show them.
const PstContactLine kContactLines[] = {
    {1, 1, " Fullname : %s<p>", nullptr, &PstContactFields::pszFullName},
    {2, 3, " Company Name : %s<p>", " Comapny Name : %s<p>", &PstContactFields::pszCompanyName},
    {3, 10, " Account Name : %s<p>", nullptr, &PstContactFields::pszAccountName},
    {4, 11, " Assistant Name : %s<p>", nullptr, &PstContactFields::pszAssistantName},
    {5, 12, " Assistant Phone : %s<p>", nullptr, &PstContactFields::pszAssistantPhone},
    {6, 13, " Billing Information : %s<p>", nullptr, &PstContactFields::pszBillingInformation},
    {7, 14, " Business Address : %s<p>", nullptr, &PstContactFields::pszBusinessAddress},
    {8, 15, " Business City : %s<p>", nullptr, nullptr},
    {9, 16, " Business Country : %s<p>", nullptr, &PstContactFields::pszBusinessCountry},
    {10, 17, " Business Fax : %s<p>", nullptr, &PstContactFields::pszBusinessFax},
    {11, 18, " Primary Fax : %s<p>", nullptr, &PstContactFields::pszPrimaryFax},
    {12, 19, " Business Homepage : %s<p>", nullptr, &PstContactFields::pszBusinessHomepage},
    {13, 4, " Business Phone : %s<p>", nullptr, &PstContactFields::pszBusinessPhone},
    {14, 5, " Business Phone2 : %s<p>", nullptr, &PstContactFields::pszBusinessPhone2},
    {15, 20, " Business PO Box : %s<p>", nullptr, &PstContactFields::pszBusinessPoBox},
    {16, 21, " Business Postal Code : %s<p>", " Business Postal code : %s<p>",
     &PstContactFields::pszBusinessPostalCode},
    {17, 22, " Business State : %s<p>", nullptr, &PstContactFields::pszBusinessState},
    {18, 23, " Business Street : %s<p>", nullptr, &PstContactFields::pszBusinessStreet},
    {19, 24, " Callback Phone : %s<p>", nullptr, &PstContactFields::pszCallbackPhone},
    {20, 25, " Car Phone : %s<p>", nullptr, &PstContactFields::pszCarPhone},
    {21, 2, " Company Main Phone : %s<p>", nullptr, &PstContactFields::pszCompanyMainPhone},
    {22, 6, " Display As1 : %s<p>", nullptr, &PstContactFields::pszDisplayAs1},
    {23, 7, " Address1 : %s<p>", nullptr, &PstContactFields::pszEmail1Address},
    {24, 8, " Address2 : %s<p>", nullptr, &PstContactFields::pszEmail2Address},
    {25, 9, " Address3 : %s<p>", nullptr, &PstContactFields::pszEmail3Address},
    {26, 26, " Computer Name : %s<p>", nullptr, &PstContactFields::pszComputerName},
    {27, 27, " Customer Id : %s<p>", nullptr, &PstContactFields::pszCustomerId},
    {28, 28, " TTY TDD Phone : %s<p>", nullptr, &PstContactFields::pszTtyTddPhone},
    {29, 29, " Def Postal Address : %s<p>", nullptr, &PstContactFields::pszDefPostalAddress},
    {30, 30, " Department : %s<p>", nullptr, &PstContactFields::pszDepartment},
    {31, 31, " Ftp Site : %s<p>", nullptr, &PstContactFields::pszFtpSite},
    {32, 32, " File As : %s<p>", " Fileas : %s<p>", &PstContactFields::pszFileAs},
    {33, 33, " Gov Id : %s<p>", nullptr, &PstContactFields::pszGovId},
    {34, 34, " Hobbies : %s<p>", nullptr, &PstContactFields::pszHobbies},
    {35, 35, " Home Address : %s<p>", nullptr, &PstContactFields::pszHomeAddress},
    {36, 36, " Home City : %s<p>", nullptr, &PstContactFields::pszHomeCity},
    {37, 37, " Home Country : %s<p>", nullptr, &PstContactFields::pszHomeCountry},
    {38, 38, " Home Fax : %s<p>", nullptr, &PstContactFields::pszHomeFax},
    {39, 39, " Home Phone : %s<p>", nullptr, &PstContactFields::pszHomePhone},
    {40, 40, " Home Phone2 : %s<p>", nullptr, &PstContactFields::pszHomePhone2},
    {41, 41, " Home PO Box : %s<p>", nullptr, &PstContactFields::pszHomePoBox},
    {42, 42, " Home Postal Code : %s<p>", nullptr, &PstContactFields::pszHomePostalCode},
    {43, 43, " Home State : %s<p>", nullptr, &PstContactFields::pszHomeState},
    {44, 44, " Home Street : %s<p>", nullptr, &PstContactFields::pszHomeStreet},
    {45, 45, " IM : %s<p>", nullptr, &PstContactFields::pszIm},
    {46, 46, " Doc Company Name : %s<p>", nullptr, &PstContactFields::pszDocCompanyName},
    {47, 47, " Callback : %s<p>", nullptr, &PstContactFields::pszCallback},
    {48, 48, " Initials : %s<p>", nullptr, &PstContactFields::pszInitials},
    {49, 49, " ISDN Phone : %s<p>", nullptr, &PstContactFields::pszIsdnPhone},
    {50, 50, " Job Title : %s<p>", nullptr, &PstContactFields::pszJobTitle},
    {51, 51, " Language : %s<p>", nullptr, &PstContactFields::pszLanguage},
    {52, 52, " Location : %s<p>", nullptr, &PstContactFields::pszLocation},
    {53, 53, " Manager Name : %s<p>", nullptr, &PstContactFields::pszManagerName},
    {54, 54, " Mileage : %s<p>", nullptr, &PstContactFields::pszMileage},
    {55, 55, " Mobile Phone : %s<p>", nullptr, &PstContactFields::pszMobilePhone},
    {56, 56, " Office Loc : %s<p>", nullptr, &PstContactFields::pszOfficeLoc},
    {57, 57, " Org Id : %s<p>", nullptr, &PstContactFields::pszOrgId},
    {58, 58, " Other Address : %s<p>", nullptr, &PstContactFields::pszOtherAddress},
    {59, 59, " Other City : %s<p>", nullptr, &PstContactFields::pszOtherCity},
    {60, 60, " Other Country : %s<p>", nullptr, &PstContactFields::pszOtherCountry},
    {61, 61, " Other Phone : %s<p>", nullptr, &PstContactFields::pszOtherPhone},
    {62, 62, " Other PO Box : %s<p>", nullptr, &PstContactFields::pszOtherPoBox},
    {63, 63, " Other Postal Code : %s<p>", nullptr, &PstContactFields::pszOtherPostalCode},
    {64, 64, " Other State : %s<p>", nullptr, &PstContactFields::pszOtherState},
    {65, 65, " Other Street : %s<p>", nullptr, &PstContactFields::pszOtherStreet},
    {66, 66, " Pager Phone : %s<p>", nullptr, &PstContactFields::pszPagerPhone},
    {67, 67, " Personal Homepage : %s<p>", nullptr, &PstContactFields::pszPersonalHomepage},
    {68, 68, " Primary Phone : %s<p>", nullptr, &PstContactFields::pszPrimaryPhone},
    {69, 69, " Profession : %s<p>", nullptr, &PstContactFields::pszProfession},
    {70, 70, " Radio Phone : %s<p>", nullptr, &PstContactFields::pszRadioPhone},
    {71, 71, " Referredby : %s<p>", nullptr, &PstContactFields::pszReferredBy},
    {72, 72, " Reminder Topic : %s<p>", nullptr, &PstContactFields::pszReminderTopic},
    {73, 73, " Spouse Name : %s<p>", nullptr, &PstContactFields::pszSpouseName},
    {74, 74, " Telex : %s<p>", nullptr, &PstContactFields::pszTelex},
    {75, 75, " Free Busy Address : %s<p>", nullptr, &PstContactFields::pszFreeBusyAddress},
    {0, 76, " Address1 Transport : %s<p>", nullptr, &PstContactFields::pszEmail1AddrType},
    {0, 77, " Address2 Transport : %s<p>", nullptr, &PstContactFields::pszEmail2AddrType},
    {0, 78, " Address3 Transport : %s<p>", nullptr, &PstContactFields::pszEmail3AddrType},
    {0, 79, " Abstract1 : %s<p>", nullptr, &PstContactFields::pszAbstract1},
    {76, 80, " Display As2 : %s<p>", nullptr, &PstContactFields::pszDisplayAs2},
    {77, 81, " Display As3 : %s<p>", nullptr, &PstContactFields::pszDisplayAs3},
    {78, 82, " Contact Company : %s<p>", nullptr, &PstContactFields::pszContactCompany},
};

// The hand-over common to every kind: the page in preview mode; in row
// mode the log row and then the list row, both with the subject.
void HandOverPage(const PstItem& item, PstBuildContext& ctx, int category,
                  std::string (*page)(const PstItem&, PstKind, bool)) {
    // Preview mode ends here: neither a list row nor a log row is produced. In row mode the page
    // function is never called, so a listing doesn't pay for building pages.
    if (ctx.previewMode) {
        PstPreview preview;
        // Passing true closes the page with its end tag.
        preview.m_strHtmlBody = page(item, ctx.kind, true);
        if (ctx.sink != nullptr) ctx.sink->PreviewReady(preview);
        return;
    }
    // Kept as an optional because the two receivers differ: the log gets the optional itself and
    // can tell a missing subject from a blank one, while the list row gets an empty string for
    // both.
    const std::optional<std::string> subject = SubjectOf(item, ctx.kind);
    PstOtherRow row;
    row.node = ctx.node;
    row.lostFound = ctx.lostFound;
    row.category = category;
    row.text = subject.value_or(std::string());
    // Without a mail record the sender, date and time keep the defaults of PstOtherRow, and the
    // row is still handed over.
    if (const PstMailFields* mail = item.pMail.get()) {
        if (mail->pszSentRepresentingName && !mail->pszSentRepresentingName->empty())
            row.from = ItemPageText(*mail->pszSentRepresentingName, ctx.kind);
        // The submit time wins whenever it is set; the delivery time is used only when it is
        // absent. The reference points into the item's mail record, so nothing is copied.
        const PstBytes& when = mail->pSubmitTime ? mail->pSubmitTime : mail->pDeliveryTime;
        if (when) {
            // The raw time is stored only if the date could be formatted, so a row without a
            // displayable date doesn't carry a time value either.
            row.date = FormatMailDate(*when, MailLocalBiasSeconds());
            if (row.date) row.time = bytes::Le64(*when, 0);
        }
    }
    // The sink is optional in both modes; without one the finished row is simply dropped.
    if (ctx.sink == nullptr) return;
    // The log row goes out before the list row; keep this order if the hand-over is changed.
    ctx.sink->LogItem(category, 0, subject, ctx.unreadable);
    ctx.sink->AddOtherItem(row);
}

}  // namespace pst_item_preview
}  // namespace

// One pass over the input, so the ampersands of the entities it writes are not escaped again.
// Working byte by byte is fine for UTF-8, since bytes of multi-byte characters never equal these
// ASCII characters. Calling it twice on the same text would double the escaping.
std::string ItemPageEscape(std::string_view text) {
    std::string out;
    // Only a lower bound: each replaced character grows to four to six.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string ItemPageText(const std::string& text, PstKind kind) {
    // The cut comes before the conversion, so bytes after the first zero never reach the code page
    // converter. Without a zero the whole text is kept.
    const std::string_view view = std::string_view(text).substr(0, text.find('\0'));
    // Texts of the non-ANSI layout are taken to be UTF-8 already and are only copied.
    return pst_item_preview::IsAnsi(kind) ? NarrowToUtf8(view) : std::string(view);
}

std::string ItemPageCalendarTime(std::span<const uint8_t> fileTime) {
    // The length is tested first because the next step reads 8 bytes. Longer input is accepted and
    // its remaining bytes are ignored, which the sticky note page depends on for the conversation
    // index.
    if (fileTime.size() < pst_item_preview::kFileTimeBytes) return {};
    const uint64_t ticks = bytes::Le64(fileTime, 0);
    if ((ticks & pst_item_preview::kFileTimeTopBit) != 0) return {};
    const int64_t seconds = FileTimeToUnixTime(ticks);
    // A FILETIME counts 100 ns steps from 1601, so a zeroed field lies well before 1970 and is
    // rejected here. 116444736000000000 ticks is exactly 1970, giving 0 seconds and no text; one
    // second more is accepted.
    if (seconds <= 0 || seconds > kItemPageLastUnixTime) return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // The caller-owned buffer avoids the shared static one of gmtime. Null means the instant can't
    // be broken down and counts as not showable.
    if (gmtime_r(&t, &utc) == nullptr) return {};
    return FormatLongDateTime(utc);
}

std::string ItemPageLocalTime(std::span<const uint8_t> fileTime) {
    if (fileTime.size() < pst_item_preview::kFileTimeBytes) return {};
    const int64_t seconds = FileTimeToUnixTime(bytes::Le64(fileTime, 0));
    // Too early and too late are treated differently: too early returns nothing, so the line
    // disappears, while too late returns a visible text. 32535215999 seconds is still formatted;
    // 32535216000 gives the invalid-date text.
    if (seconds <= 0) return {};
    if (seconds > kItemPageLastUnixTime) return std::string(kItemPageInvalidDateTime);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The result depends on the time zone of the running process. A failed conversion shows the
    // same text as an instant past the limit.
    if (localtime_r(&t, &local) == nullptr) return std::string(kItemPageInvalidDateTime);
    return FormatLongDateTime(local);
}

// The span refers to a constant static table, so it stays valid for the whole run. Rows come in
// table order, which differs from the order on the ANSI page.
std::span<const PstContactLine> ItemPageContactLines() { return pst_item_preview::kContactLines; }

// The subject opens this page, whereas the contact, journal and task pages put it last. Without
// appointment fields the page holds just the subject.
std::string AppointmentPage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    pst_item_preview::SubjectLine(page, " Subject : %s<p>", item, kind);
    if (const PstAppointmentFields* a = item.pAppointment.get()) {
        pst_item_preview::CalendarLine(page, " Start Time : %s<p>", a->pStartTime);
        pst_item_preview::CalendarLine(page, " End Time : %s<p>", a->pEndTime);
        pst_item_preview::TextLine(page, " Location : %s<p>", a->pszLocation, kind);
        // Types 0 and 1 share the organizer line; type 0 then adds the server and type 1 the url.
        // Any other type shows none of the three.
        if (a->nConferencingType == 0 || a->nConferencingType == 1)
            pst_item_preview::TextLine(page, " NetMeeting : %s<p>", a->pszOrganizerAlias, kind);
        if (a->nConferencingType == 0) pst_item_preview::TextLine(page, " Server Name : %s<p>", a->pszDirectory, kind);
        if (a->nConferencingType == 1) pst_item_preview::TextLine(page, " url : %s<p>", a->pszNetShowUrl, kind);
    }
    return pst_item_preview::EndPage(std::move(page), closed);
}

std::string ContactPage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    if (const PstContactFields* c = item.pContact.get()) {
        const bool ansi = pst_item_preview::IsAnsi(kind);
        const int count = ansi ? pst_item_preview::kContactLinesAnsi : pst_item_preview::kContactLinesUnicode;
        // Positions start at 1, so rows marked 0 for this layout never match. Each position is
        // looked up in the whole table because one row order can't serve both pages: position 2 is
        // the company name on the Unicode page but the company main phone on the ANSI page.
        for (int pos = 1; pos <= count; ++pos) {
            for (const PstContactLine& line : pst_item_preview::kContactLines) {
                if ((ansi ? line.ansiPos : line.unicodePos) != pos) continue;
                // The separate ANSI label is used only where a row has one; otherwise both pages
                // share the label.
                const char* label = ansi && line.ansiLabel != nullptr ? line.ansiLabel : line.label;
                // A null member pointer marks the business city, which is stored as raw bytes
                // rather than text. It must be tested before use, as going through a null member
                // pointer is undefined.
                if (line.field != nullptr) {
                    pst_item_preview::TextLine(page, label, c->*line.field, kind);
                } else if (c->pBusinessCity) {
                    pst_item_preview::AddLine(page, label, pst_item_preview::BusinessCity(*c->pBusinessCity, kind));
                }
                // The first row with the position wins, so a duplicated position would hide the
                // later row. A position that no row holds just adds no line.
                break;
            }
        }
    }
    pst_item_preview::SubjectLine(page, " Subject : %s<p>", item, kind);
    return pst_item_preview::EndPage(std::move(page), closed);
}

std::string JournalPage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    if (const PstJournalFields* j = item.pJournal.get()) {
        pst_item_preview::CalendarLine(page, " Start Time : %s<p>", j->pLogStart);
        pst_item_preview::CalendarLine(page, " End Time : %s<p>", j->pLogEnd);
        pst_item_preview::TextLine(page, " Type : %s<p>", j->pszLogType, kind);
    }
    pst_item_preview::SubjectLine(page, " Subject : %s<p>", item, kind);
    // The plain body appears only on the Unicode page, and only if the mail record has no
    // compressed RTF body. TaskPage applies the same rule.
    if (!pst_item_preview::IsAnsi(kind) && item.pMail && !pst_item_preview::HasRtf(*item.pMail))
        pst_item_preview::TextLine(page, " Body : %s<p>", item.pMail->pszBody, kind);
    return pst_item_preview::EndPage(std::move(page), closed);
}

std::string StickyNotePage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    // Everything shown here hangs on the mail record, even the modification time; without that
    // record the page has no lines.
    if (const PstMailFields* m = item.pMail.get()) {
        if (!pst_item_preview::IsAnsi(kind)) {
            pst_item_preview::SubjectLine(page, " Subject : %s <p>", item, kind);
            pst_item_preview::TextLine(page, " Body : %s <p>", m->pszBody, kind);
        } else {
            // On the ANSI page the subject text stands under the location label, and the body
            // isn't shown.
            pst_item_preview::SubjectLine(page, " Location : %s<p>", item, kind);
            // The note's time: its last change, else (without a client-submit
            // time) its delivery, else the conversation index's first 8 bytes.
            const PstBytes* time = nullptr;
            // The choice depends on which field is set, not on whether it can be shown: an
            // unusable modification time drops the line instead of falling back. With only a
            // submit time set, the pointer stays null and there is no time line.
            if (item.pLastModificationTime) {
                time = &item.pLastModificationTime;
            } else if (!m->pSubmitTime) {
                time = m->pDeliveryTime ? &m->pDeliveryTime : &m->pConversationIndex;
            }
            // The chosen field may itself be unset, as the conversation index is taken unchecked;
            // CalendarLine then adds nothing.
            if (time != nullptr) pst_item_preview::CalendarLine(page, " Time : %s<p>", *time);
        }
    }
    return pst_item_preview::EndPage(std::move(page), closed);
}

std::string TaskPage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    const bool ansi = pst_item_preview::IsAnsi(kind);
    if (const PstTaskFields* t = item.pTask.get()) {
        // Dates appear on the ANSI page only, in local time, unlike the UTC times of appointments
        // and journal entries.
        if (ansi) {
            pst_item_preview::LocalLine(page, " Due Date : %s<p>", t->pDueDate);
            pst_item_preview::LocalLine(page, " Start Date : %s<p>", t->pStartDate);
            pst_item_preview::LocalLine(page, " Date Complete : %s<p>", t->pDateCompleted);
        }
        pst_item_preview::TextLine(page, ansi ? " Owner : %s<p>" : " Owner: %s <p>", t->pszOwner, kind);
    }
    // These two values come from the item's contact record, so they can appear even when the task
    // record is missing.
    if (ansi && item.pContact) {
        pst_item_preview::TextLine(page, " Mileage : %s<p>", item.pContact->pszMileage, kind);
        pst_item_preview::TextLine(page, " Billing Information : %s<p>", item.pContact->pszBillingInformation, kind);
    }
    pst_item_preview::SubjectLine(page, ansi ? " Subject : %s<p>" : " Subject: %s <p>", item, kind);
    if (!ansi && item.pMail && !pst_item_preview::HasRtf(*item.pMail))
        pst_item_preview::TextLine(page, " Body: %s <p>", item.pMail->pszBody, kind);
    return pst_item_preview::EndPage(std::move(page), closed);
}

std::string DistListPage(const PstItem& item, PstKind kind, bool closed) {
    std::string page(pst_item_preview::kOpen);
    const bool ansi = pst_item_preview::IsAnsi(kind);
    if (const auto subject = pst_item_preview::SubjectOf(item, kind)) {
        // The subject has no label and so bypasses AddLine; it must therefore be escaped
        // explicitly here.
        page += "  ";
        page += ItemPageEscape(*subject);
        page += "<p><p>";
    }
    if (ansi) page += pst_item_preview::kOpen;
    if (const PstMemberList* members = item.pMembers.get()) {
        // The wide list takes precedence: the narrow one is read only when the wide one has no
        // head, and the two are never merged. This choice doesn't depend on the layout.
        if (members->pHeadW) {
            // The nodes are owned by the list, so the walk uses plain pointers and the item must
            // outlive it.
            for (const PstMemberW* m = members->pHeadW.get(); m != nullptr; m = m->pNext.get()) {
                if (m->pszDisplayName)
                    pst_item_preview::AddLine(page, " Name : %s<p>", pst_item_preview::WideText(*m->pszDisplayName));
                if (m->pszAddress)
                    pst_item_preview::AddLine(page, " Email Address : %s<p>",
                                              pst_item_preview::WideText(*m->pszAddress));
                if (m->pszAddrType)
                    pst_item_preview::AddLine(page, " Method : %s<p>", pst_item_preview::WideText(*m->pszAddrType));
            }
        } else {
            // Narrow members drop a value that is empty after the cut at its first zero, while
            // wide members show the label with a blank value.
            const auto line = [&](std::string_view format, const std::optional<std::string>& value) {
                if (!value) return;
                const std::string text = ItemPageText(*value, kind);
                if (!text.empty()) pst_item_preview::AddLine(page, format, text);
            };
            for (const PstMemberA* m = members->pHeadA.get(); m != nullptr; m = m->pNext.get()) {
                line(" Name : %s<p>", m->pszDisplayName);
                // A narrow list can also occur with the Unicode layout, hence the two label
                // spellings.
                line(ansi ? " Email Address : %s<p>" : " Email Address: %s<p>", m->pszAddress);
                line(ansi ? " Method : %s<p>" : " Method: %s<p>", m->pszAddrType);
            }
        }
    }
    return pst_item_preview::EndPage(std::move(page), closed);
}

}  // namespace detail

// The row's date comes from the mail record's submit or delivery time, not from the appointment's
// start. The category and the page function must belong to the same kind, since HandOverPage
// doesn't check the pair.
void BuildAppointmentPreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryAppointment, &detail::AppointmentPage);
}

// In row mode only the subject and mail fields are used; the contact lines appear in the preview
// alone.
void BuildContactPreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryContact, &detail::ContactPage);
}

void BuildJournalPreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryJournal, &detail::JournalPage);
}

// The list row's date follows the mail record too, so it can differ from the time shown on the
// ANSI page, which prefers the last change.
void BuildStickyNotePreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryNote, &detail::StickyNotePage);
}

// Due, start and completion dates never reach the list row.
void BuildTaskPreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryTask, &detail::TaskPage);
}

// Members are walked only for the preview; the list row carries just the list's subject.
void BuildDistListPreview(const PstItem& item, PstBuildContext& ctx) {
    detail::pst_item_preview::HandOverPage(item, ctx, kPstCategoryDistList, &detail::DistListPage);
}

}  // namespace morvane::pst
