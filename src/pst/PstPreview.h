#pragma once
// What the PST item builders hand to the e-mail screens: list rows and log
// rows while deleted items are listed (row mode), and a preview record for
// the item the user selected (preview mode). The screens implement PstSink;
// the listing and the preview entry of CPstEngine call the builders, which
// report through it. Every call is made on the worker's thread and
// everything passed is valid only during the call: a receiver copies what it
// keeps.
//
// Texts are UTF-8 in both layouts (the 8-bit texts of ANSI files are
// converted from the configured ANSI code page), and item values put into
// HTML are escaped: recovered items are untrusted, nothing in them is run or
// fetched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLayout.h"

namespace morvane::pst {

// Categories of listed items: the log row's label and, above 0, the
// category folder of the PST screen (strings 529-533 and 535-541).
inline constexpr int kPstCategoryMail = 0;
inline constexpr int kPstCategoryAppointment = 1;
inline constexpr int kPstCategoryContact = 2;
inline constexpr int kPstCategoryJournal = 3;
inline constexpr int kPstCategoryNote = 4;
inline constexpr int kPstCategoryTask = 5;
inline constexpr int kPstCategoryDistList = 6;

// One item preview.
struct PstPreview {
    std::string m_strTo;
    std::string m_strFrom;
    std::string m_strSubject;
    std::string m_strTextBody;
    std::string m_strRtfBody;   // decompressed RTF source text
    std::string m_strHtmlBody;  // the mail's HTML body, or the whole page of another item
    std::string m_strCc;
    // Display names and full paths of the attachment files, in attachment
    // order; always the same count.
    std::vector<std::string> m_arrAttachNames;
    std::vector<std::filesystem::path> m_arrAttachPaths;
};

// The list row of a mail (row mode).
struct PstMailRow {
    std::optional<std::string> from, to, subject, date;  // nullopt: an empty cell
    uint64_t time = 0;                                   // FILETIME of the date, the sort key; 0 without a date
    const PstNode* node = nullptr;
    int attachments = 0;  // attachment files the builder made for the row
    bool lostFound = false;
    bool notRead = false;
};

// The list row of an item of another kind (row mode).
struct PstOtherRow {
    const PstNode* node = nullptr;
    bool lostFound = false;
    int category = 0;  // kPstCategory*
    std::string text;  // the row's text (the item's subject line)
    // Its sender (the sent-representing name) and date (the submit time,
    // else the delivery time), as a mail row shows them; nullopt: none.
    std::optional<std::string> from, date;
    uint64_t time = 0;  // FILETIME of the date, the sort key; 0 without a date
};

// The screens' side of a listing and of a preview. The folder calls of the
// listing walk come through PstListSink.
class PstSink : public PstListSink {
public:
    // Before the walk: the folder tree gets its root.
    virtual void AddRoot() {}
    virtual void AddMailRow(const PstMailRow& row) { (void)row; }
    virtual void AddOtherItem(const PstOtherRow& row) { (void)row; }
    // A log row for a listed item: its category, attachment count and text
    // (nullopt: none); unreadable: the file's index names the item but its
    // data could not be read (it is listed empty, not recovered).
    virtual void LogItem(int category, int attachments, const std::optional<std::string>& text, bool unreadable) {
        (void)category;
        (void)attachments;
        (void)text;
        (void)unreadable;
    }
    virtual void PreviewReady(const PstPreview& preview) { (void)preview; }
    // The end of a listing, also after a stop.
    virtual void Done() {}
};

// What one builder call works with: the engine's run fields and the screen's
// mode.
struct PstBuildContext {
    PstSink* sink = nullptr;
    PstKind kind = PstKind::Unicode;
    bool previewMode = false;  // the screen's preview mode: a preview record instead of rows
    // Where the mail builder writes attachment files (a private folder of the
    // run; row mode deletes them again before it returns).
    std::filesystem::path workFolder;
    const PstNode* node = nullptr;  // the node of the item (row mode)
    bool lostFound = false;         // the item is filed under Lost&Found (row mode)
    bool unreadable = false;        // the item's data could not be read: it is listed empty (row mode)
    // The unread state of the last mail built: kept from call to call, a
    // mail without a mail record leaves it as it was.
    bool mailNotRead = false;
};

// The mail builder (row: AddMailRow then LogItem; preview: PreviewReady).
void BuildMailPreview(const PstItem& item, PstBuildContext& ctx);

// The builders of the other kinds (row: LogItem then AddOtherItem; preview:
// PreviewReady with the page in m_strHtmlBody).
void BuildAppointmentPreview(const PstItem& item, PstBuildContext& ctx);
void BuildContactPreview(const PstItem& item, PstBuildContext& ctx);
void BuildJournalPreview(const PstItem& item, PstBuildContext& ctx);
void BuildStickyNotePreview(const PstItem& item, PstBuildContext& ctx);
void BuildTaskPreview(const PstItem& item, PstBuildContext& ctx);
void BuildDistListPreview(const PstItem& item, PstBuildContext& ctx);

// The builder of the item's type; false (nothing sent) for a type without one.
bool BuildItemPreview(const PstItem& item, PstBuildContext& ctx);

}  // namespace morvane::pst
