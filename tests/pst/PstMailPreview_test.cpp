// The mail builder: list rows and previews of hand-made mail items through a
// recording sink, the date text under fixed time zones, the attachment files
// in a private work folder, and one generated mail read back from its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "pst/PstMailPreviewDetail.h"
#include "pst/PstPreview.h"

using namespace morvane;
using namespace morvane::pst;
namespace fs = std::filesystem;

// Helpers of this file in a namespace of their own (unity builds).
namespace mailprev_test {

using Bytes = std::vector<uint8_t>;

// Seconds since 1970 UTC to FILETIME bytes.
Bytes FileTimeBytes(int64_t unixSeconds, size_t extra = 0) {
    // FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds
    // from there to 1970. The sum is made in signed arithmetic before the cast, so small negative
    // inputs such as -1 or -86400 still give a valid tick count just before 1970.
    const uint64_t ft = static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ull;
    // The bytes after the first eight keep the filler 0x5A, so a reader that takes in more than
    // eight bytes gets a visibly wrong time.
    Bytes b(8 + extra, 0x5A);
    // Lowest byte first, the order in which a FILETIME is stored.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ft >> (8 * i));
    return b;
}
// The same conversion as FileTimeBytes, but as a number, for comparing with the time field of a
// row.
uint64_t FileTimeValue(int64_t unixSeconds) { return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ull; }

constexpr int64_t kMay7th2013 = 1367935389;   // Tue May 07 14:03:09 2013 UTC
constexpr int64_t kJul15th2013 = 1373889600;  // Mon Jul 15 12:00:00 2013 UTC

// Changes the zone of the whole process, not of one test. Without tzset the C library may go on
// using the rules it read earlier.
void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// What the sink received. The calls list keeps the order across the three kinds of callback, which
// the separate vectors cannot show; each vector keeps the order within its own kind.
struct Recorded {
    std::vector<std::string> calls;
    std::vector<PstMailRow> rows;
    struct Log {
        int category, attachments;
        std::optional<std::string> text;
    };
    std::vector<Log> logs;
    std::vector<PstPreview> previews;
};

// Stores copies of the rows and previews, so a test can look at them after BuildMailPreview has
// returned. It filters nothing: a second row or preview shows up as a wrong count.
class RecordingSink : public PstSink {
public:
    Recorded r;
    void AddMailRow(const PstMailRow& row) override {
        r.calls.push_back("row");
        r.rows.push_back(row);
    }
    // The last argument is not recorded, so no test here depends on it.
    void LogItem(int category, int attachments, const std::optional<std::string>& text, bool) override {
        r.calls.push_back("log");
        r.logs.push_back({category, attachments, text});
    }
    void PreviewReady(const PstPreview& preview) override {
        r.calls.push_back("preview");
        r.previews.push_back(preview);
    }
};

// Mail() is called for its effect: afterwards pMail can be dereferenced, which the tests do at
// once. The test for an item without a mail record builds a bare PstItem instead.
std::unique_ptr<PstItem> NewMail() {
    auto item = std::make_unique<PstItem>();
    item->nType = PST_ITEM_MAIL;
    item->Mail();
    return item;
}

// The names are optional, and std::nullopt (no such field) is a different input from an empty
// string. The item keeps the attachment; the returned pointer lets a test alter it afterwards, for
// example to make cbData disagree with the data.
PstAttachment* AddAttachment(PstItem& item, PstText longName, PstText shortName, const Bytes& data) {
    PstAttachment* a = item.AppendAttachment();
    a->pszLongFileName = std::move(longName);
    a->pszFileName = std::move(shortName);
    a->pData = data;
    a->cbData = static_cast<uint32_t>(data.size());
    return a;
}

// Byte i is seed + 13 * i modulo 256, so Pattern(12, 1) starts 1, 14, 27. Different seeds differ
// from the first byte on, so files with swapped contents are noticed.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// A file that cannot be opened also gives an empty result, so an expected empty file needs a
// separate check that it exists.
Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A set, because directory order is not defined. Subfolders are left out, which lets a test keep
// its work folder inside the folder it lists. A missing folder throws.
std::set<std::string> FolderNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
}

// A compressed RTF value of literals only: the text, an end-of-stream tail
// and COMPSIZE over all of it; RAWSIZE is the text's size.
Bytes CompressedRtf(const std::string& text) {
    // Room for the 16-byte header, filled in at the end when the sizes are known. Bytes 12 to 15
    // stay zero.
    Bytes v(16, 0);
    // Each group starts with a flag byte whose eight bits describe the next eight items; 0 means
    // all are plain bytes. A text of 19 bytes makes groups of 8, 8 and 3, and the tail then falls
    // into the free places of the last group.
    for (size_t i = 0; i < text.size(); i += 8) {
        v.push_back(0);  // eight literals
        for (size_t k = i; k < text.size() && k < i + 8; ++k) v.push_back(static_cast<uint8_t>(text[k]));
    }
    for (uint8_t b : {0x00, 0x78, 0x78, 0x78, 0x78}) v.push_back(b);
    const auto put = [&v](size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
    };
    // COMPSIZE does not count its own four bytes. For a text of 19 bytes the value has 16 + 3 + 19
    // + 5 = 43 bytes, so 39 is stored. This must come after the last push_back.
    put(0, static_cast<uint32_t>(v.size() - 4));
    put(4, static_cast<uint32_t>(text.size()));
    put(8, 0x75465A4C);  // "LZFu"
    return v;
}

// One builder call in a fresh work folder.
class MailPrevTest : public ::testing::Test {
protected:
    // A new fixture object is made for each test, so files, sink and node are not shared between
    // tests.
    test::TempDir dir;
    RecordingSink sink;
    PstNode node;

    // Expected date texts are written in UTC, so the zone of the machine must not leak in. This
    // also resets whatever zone an earlier test has set.
    void SetUp() override { SetTimeZone("UTC"); }

    // The context points to the fixture's sink and node, so it must not outlive the fixture. Tests
    // that call the builder in a loop put in a sink of their own, so that the counts start at zero
    // for each case.
    PstBuildContext Context(bool preview, PstKind kind = PstKind::Unicode) {
        PstBuildContext ctx;
        ctx.sink = &sink;
        ctx.kind = kind;
        ctx.previewMode = preview;
        ctx.workFolder = dir.path();
        ctx.node = &node;
        return ctx;
    }
    // With no row at all, at() throws and the test fails there instead of reading past the end of
    // an empty vector. With two rows the failure is noted and the first one is returned.
    const PstMailRow& Row() {
        EXPECT_EQ(sink.r.rows.size(), 1u);
        return sink.r.rows.at(0);
    }
    const PstPreview& Preview() {
        EXPECT_EQ(sink.r.previews.size(), 1u);
        return sink.r.previews.at(0);
    }
};

}  // namespace mailprev_test

using namespace mailprev_test;

// ---- Rows -----------------------------------------------------------------

TEST_F(MailPrevTest, UnreadFollowsTheMessageFlags) {
    // All these cases fit one rule: taken as a signed number, a value below 8 other than 1 is
    // unread. It is not a test of the lowest bit alone, since 3 and 7 have it set like 1 and still
    // count as unread.
    const struct {
        uint32_t flags;
        bool unread;
    } cases[] = {{0, true},  {1, false},    {2, true},           {3, true},         {7, true},
                 {8, false}, {0x11, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, true} /* -1 as a signed value */};
    for (const auto& c : cases) {
        RecordingSink s;
        auto item = NewMail();
        item->pMail->nMessageFlags = c.flags;
        PstBuildContext ctx = Context(false);
        ctx.sink = &s;
        // Start from the opposite of the expected state, so the check passes only if the builder
        // really sets it.
        ctx.mailNotRead = !c.unread;
        BuildMailPreview(*item, ctx);
        EXPECT_EQ(ctx.mailNotRead, c.unread) << c.flags;
        ASSERT_EQ(s.r.rows.size(), 1u);
        EXPECT_EQ(s.r.rows[0].notRead, c.unread) << c.flags;
    }
}

TEST_F(MailPrevTest, ItemWithoutMailRecordKeepsUnreadStateAndStillSendsARow) {
    // Both starting values are tried, because a builder that simply reset the state would pass
    // with one of them.
    for (bool before : {false, true}) {
        RecordingSink s;
        PstItem item;
        item.nType = PST_ITEM_MAIL;
        AddAttachment(item, "a.txt", std::nullopt, Pattern(12, 1));
        PstBuildContext ctx = Context(false);
        ctx.sink = &s;
        ctx.mailNotRead = before;
        BuildMailPreview(item, ctx);
        EXPECT_EQ(ctx.mailNotRead, before);
        ASSERT_EQ(s.r.rows.size(), 1u);
        const PstMailRow& row = s.r.rows[0];
        // The four fields are absent, not empty strings; only the attachment count and the unread
        // state carry information in this row.
        EXPECT_FALSE(row.from || row.to || row.subject || row.date);
        EXPECT_EQ(row.attachments, 1);
        EXPECT_EQ(row.notRead, before);
        ASSERT_EQ(s.r.logs.size(), 1u);
        EXPECT_FALSE(s.r.logs[0].text);
    }
}

TEST_F(MailPrevTest, ToComesFromTheFirstPresentOfThreeFields) {
    // Each case removes the fields from the front. Presence decides, not content: an empty display
    // text still wins over the address behind it and gives an empty To.
    const struct {
        PstText displayTo, representing, receivedBy;
        std::optional<std::string> expected;
    } cases[] = {
        {"Bob; Cy", "rep@example.com", "by@example.com", "Bob; Cy"},
        {std::nullopt, "rep@example.com", "by@example.com", "rep@example.com"},
        {std::nullopt, std::nullopt, "by@example.com", "by@example.com"},
        {"", "rep@example.com", std::nullopt, ""},  // present though empty
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // A row keeps the difference between absent and empty, while a preview holds plain strings, so
    // an absent To becomes "" there.
    for (bool preview : {false, true}) {
        for (const auto& c : cases) {
            RecordingSink s;
            auto item = NewMail();
            item->pMail->pszDisplayTo = c.displayTo;
            item->pMail->pszRcvdRepresentingEmail = c.representing;
            item->pMail->pszReceivedByEmail = c.receivedBy;
            // Cc is present in every case, also when all three To sources are absent, which shows
            // that it does not serve as a fallback for To.
            item->pMail->pszDisplayCc = "Dee";
            PstBuildContext ctx = Context(preview);
            ctx.sink = &s;
            BuildMailPreview(*item, ctx);
            if (preview) {
                ASSERT_EQ(s.r.previews.size(), 1u);
                EXPECT_EQ(s.r.previews[0].m_strTo, c.expected.value_or(""));
                EXPECT_EQ(s.r.previews[0].m_strCc, "Dee");
                EXPECT_TRUE(s.r.rows.empty());
            } else {
                ASSERT_EQ(s.r.rows.size(), 1u);
                EXPECT_EQ(s.r.rows[0].to, c.expected);
            }
        }
    }
}

TEST_F(MailPrevTest, FromNeedsASenderNameOfFourBytes) {
    // The limit counts bytes: "Ann" has three and gives no From at all, "Anne" has four and is
    // kept whole.
    const struct {
        PstText sender;
        std::optional<std::string> expected;
    } cases[] = {{"Ann", std::nullopt}, {"Anne", "Anne"}, {std::nullopt, std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        for (bool preview : {false, true}) {
            RecordingSink s;
            auto item = NewMail();
            item->pMail->pszSentRepresentingName = c.sender;
            item->pMail->pszSenderEmail = "ann@example.com";  // never combined into From
            PstBuildContext ctx = Context(preview);
            ctx.sink = &s;
            BuildMailPreview(*item, ctx);
            if (preview) {
                ASSERT_EQ(s.r.previews.size(), 1u);
                EXPECT_EQ(s.r.previews[0].m_strFrom, c.expected.value_or(""));
            } else {
                ASSERT_EQ(s.r.rows.size(), 1u);
                EXPECT_EQ(s.r.rows[0].from, c.expected);
            }
        }
    }
}

TEST_F(MailPrevTest, RowThenLogCarryTheSubjectNodeAndPlace) {
    // The two numbers in front of the subject text do not cut it: "RE: Lunch" arrives whole,
    // prefix included.
    const struct {
        std::optional<PstSubject> subject;
        std::optional<std::string> expected;
    } cases[] = {
        {PstSubject{1, 4, "RE: Lunch"}, "RE: Lunch"},
        {PstSubject{}, ""},  // a subject record without text
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingSink s;
        auto item = NewMail();
        item->pMail->pSubject = c.subject;
        PstBuildContext ctx = Context(false);
        ctx.sink = &s;
        ctx.lostFound = true;
        BuildMailPreview(*item, ctx);
        // The row must arrive before the log entry. The outer parentheses keep the macro from
        // splitting its arguments at the comma inside the braces.
        EXPECT_EQ(s.r.calls, (std::vector<std::string>{"row", "log"}));
        ASSERT_EQ(s.r.rows.size(), 1u);
        EXPECT_EQ(s.r.rows[0].subject, c.expected);
        EXPECT_EQ(s.r.rows[0].node, &node);
        EXPECT_TRUE(s.r.rows[0].lostFound);
        ASSERT_EQ(s.r.logs.size(), 1u);
        EXPECT_EQ(s.r.logs[0].category, kPstCategoryMail);
        EXPECT_EQ(s.r.logs[0].attachments, 0);
        // The log text is the subject again, with absent and empty kept apart just as in the row.
        EXPECT_EQ(s.r.logs[0].text, c.expected);
    }
}

TEST_F(MailPrevTest, AnsiTextsAreConvertedFromTheCodePage) {
    // Each text holds one byte above 0x7F. Such a byte alone is not valid UTF-8, so a field passed
    // through without conversion would not match the expected two-byte form.
    auto item = NewMail();
    item->pMail->pszDisplayTo = "Ren\xE9";
    item->pMail->pszDisplayCc = "Zo\xEB";
    item->pMail->pSubject = PstSubject{0, 0, "Caf\xE9"};
    item->pMail->pszSentRepresentingName = "J\xFCrgen";
    item->pMail->pszBody = "na\xEFve";
    // The count is in bytes of the stored text, before conversion; in UTF-8 the same word takes
    // six.
    item->pMail->cchBody = 5;
    PstBuildContext ctx = Context(true, PstKind::Ansi);
    BuildMailPreview(*item, ctx);
    const PstPreview& p = Preview();
    EXPECT_EQ(p.m_strTo, "Ren\u00E9");
    EXPECT_EQ(p.m_strCc, "Zo\u00EB");
    EXPECT_EQ(p.m_strSubject, "Caf\u00E9");
    EXPECT_EQ(p.m_strFrom, "J\u00FCrgen");
    EXPECT_EQ(p.m_strTextBody, "na\u00EFve");
}

// ---- Date -----------------------------------------------------------------

TEST_F(MailPrevTest, RowDateFromSubmitTimeElseConversationIndexUnlessDelivered) {
    // The submit time decides whenever it is present, even if it cannot be converted: the bad
    // value in "unconvertible submit" is not replaced by the conversation index. That index is
    // used only when submit and delivery time are both absent, and a delivery time alone gives no
    // date.
    const struct {
        const char* name;
        PstBytes submit, delivery, conversation;
        std::optional<std::string> date;
        uint64_t time;
    } cases[] = {
        {"submit", FileTimeBytes(kMay7th2013), FileTimeBytes(kJul15th2013), std::nullopt, "Tue May 07 14:03:09 2013",
         FileTimeValue(kMay7th2013)},
        {"delivery only", std::nullopt, FileTimeBytes(kMay7th2013), FileTimeBytes(kJul15th2013), std::nullopt, 0},
        {"conversation index", std::nullopt, std::nullopt, FileTimeBytes(kJul15th2013, 14), "Mon Jul 15 12:00:00 2013",
         FileTimeValue(kJul15th2013)},
        {"unconvertible submit", Bytes(8, 0xFF), std::nullopt, FileTimeBytes(kJul15th2013), std::nullopt, 0},
        {"short submit", Bytes(7, 0x01), std::nullopt, std::nullopt, std::nullopt, 0},
        {"submit before 1970", FileTimeBytes(-1), std::nullopt, std::nullopt, std::nullopt, 0},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        RecordingSink s;
        auto item = NewMail();
        item->pMail->pSubmitTime = c.submit;
        item->pMail->pDeliveryTime = c.delivery;
        item->pMail->pConversationIndex = c.conversation;
        PstBuildContext ctx = Context(false);
        ctx.sink = &s;
        BuildMailPreview(*item, ctx);
        ASSERT_EQ(s.r.rows.size(), 1u) << c.name;
        EXPECT_EQ(s.r.rows[0].date, c.date) << c.name;
        // The time is the unchanged FILETIME number when there is a date text, and 0 whenever the
        // text is absent.
        EXPECT_EQ(s.r.rows[0].time, c.time) << c.name;
    }
}

TEST_F(MailPrevTest, DateTextBoundsAndForm) {
    // The accepted range starts at second 1 and includes kMailDateMaxTime itself, one second more
    // being refused. The value with only the top byte 0x80 set would be negative as a signed
    // 64-bit number. Fewer than eight bytes give no text.
    const struct {
        Bytes value;
        std::optional<std::string> text;
    } cases[] = {
        {FileTimeBytes(kMay7th2013), "Tue May 07 14:03:09 2013"},
        {FileTimeBytes(978404645), "Tue Jan 02 03:04:05 2001"},
        {FileTimeBytes(1), "Thu Jan 01 00:00:01 1970"},
        {FileTimeBytes(0), std::nullopt},  // not greater than 0
        {FileTimeBytes(-86400), std::nullopt},
        {FileTimeBytes(kMailDateMaxTime), "Wed Dec 31 23:59:59 3000"},
        {FileTimeBytes(kMailDateMaxTime + 1), std::nullopt},
        {Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}, std::nullopt},
        {Bytes(7, 0x10), std::nullopt},
        {Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatMailDate(c.value, 0), c.text) << (c.text ? *c.text : "none");
}

TEST_F(MailPrevTest, DateShowsUtcWhenTheDaylightStateMatchesTheBias) {
    // The rule is written out, so the test needs no zone database: five hours behind UTC, four
    // from the second Sunday in March to the first in November. The result is UTC plus the bias
    // minus the zone's own offset for that date. For July, 12:00 - 5 h + 4 h gives 11:00, while a
    // bias of -4 h cancels out.
    SetTimeZone("EST5EDT,M3.2.0,M11.1.0");
    // A summer mail read with the summer bias: its UTC time.
    EXPECT_EQ(FormatMailDate(FileTimeBytes(kJul15th2013), -4 * 3600), "Mon Jul 15 12:00:00 2013");
    // With the winter bias the hour is off by the daylight-saving shift.
    EXPECT_EQ(FormatMailDate(FileTimeBytes(kJul15th2013), -5 * 3600), "Mon Jul 15 11:00:00 2013");
    // A winter mail with the winter bias: UTC again.
    EXPECT_EQ(FormatMailDate(FileTimeBytes(978404645), -5 * 3600), "Tue Jan 02 03:04:05 2001");
    // The zone outlives the test, and code that runs later in this process would otherwise see the
    // changed one.
    SetTimeZone("UTC");
}

// ---- Body -----------------------------------------------------------------

TEST_F(MailPrevTest, OneBodyByPriority) {
    // This text has 24 bytes, above the 18 at which an RTF body is still left out.
    const std::string rtfText = "{\\rtf1\\ansi hello world}";
    // HTML comes first, then RTF, then text. An RTF value that is present but unusable does not
    // open the way for the text: those cases expect all three bodies to be empty although "plain"
    // is there.
    const struct {
        const char* name;
        PstText html;
        PstBytes rtf;
        PstText text;
        std::string expectHtml, expectRtf, expectText;
    } cases[] = {
        {"html over rtf and text", "<HTML><BODY>hi</BODY></HTML>", CompressedRtf(rtfText), "plain",
         "<HTML><BODY>hi</BODY></HTML>", "", ""},
        {"compressed rtf over text", std::nullopt, CompressedRtf(rtfText), "plain", "", rtfText, ""},
        {"uncompressed rtf: no body", std::nullopt,
         [] {
             Bytes v = CompressedRtf("{\\rtf1 some uncompressed text}");
             // Only the four-byte mark at offset 8 is replaced. The two sizes stay consistent and
             // the text is long enough, so neither of them can be the reason for the missing body.
             v[8] = 'M', v[9] = 'E', v[10] = 'L', v[11] = 'A';
             return v;
         }(),
         "plain", "", "", ""},
        {"rtf of 18 bytes: no body", std::nullopt, CompressedRtf(std::string(18, 'r')), "plain", "", "", ""},
        {"rtf of 19 bytes", std::nullopt, CompressedRtf(std::string(19, 'r')), "plain", "", std::string(19, 'r'),
         ""},
        {"rtf shorter than its header", std::nullopt, Bytes{0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x4C, 0x5A}, "plain", "", "",
         ""},
        {"text only", std::nullopt, std::nullopt, "plain", "", "", "plain"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        RecordingSink s;
        auto item = NewMail();
        item->pMail->pszHtmlBody = c.html;
        item->pMail->pRtfCompressed = c.rtf;
        item->pMail->cbRtfCompressed = c.rtf ? static_cast<uint32_t>(c.rtf->size()) : 0;
        item->pMail->pszBody = c.text;
        item->pMail->cchBody = c.text ? static_cast<uint32_t>(c.text->size()) : 0;
        PstBuildContext ctx = Context(true);
        ctx.sink = &s;
        BuildMailPreview(*item, ctx);
        ASSERT_EQ(s.r.previews.size(), 1u) << c.name;
        const PstPreview& p = s.r.previews[0];
        // All three bodies are checked in every case, so a second body filled next to the right
        // one is noticed.
        EXPECT_EQ(p.m_strHtmlBody, c.expectHtml) << c.name;
        EXPECT_EQ(p.m_strRtfBody, c.expectRtf) << c.name;
        EXPECT_EQ(p.m_strTextBody, c.expectText) << c.name;
    }
}

TEST_F(MailPrevTest, RtfSizeIsBoundedByTheStoredCount) {
    // A count of 10 leaves less than the header: no body, and no text either.
    auto item = NewMail();
    item->pMail->pRtfCompressed = CompressedRtf("{\\rtf1 long enough to be shown}");
    // The vector itself holds a complete value that would be shown with its full count. Only the
    // stored count is too small, so using the vector's size alone would make this test fail.
    item->pMail->cbRtfCompressed = 10;
    item->pMail->pszBody = "plain";
    item->pMail->cchBody = 5;
    PstBuildContext ctx = Context(true);
    BuildMailPreview(*item, ctx);
    const PstPreview& p = Preview();
    EXPECT_EQ(p.m_strRtfBody, "");
    EXPECT_EQ(p.m_strTextBody, "");
}

TEST_F(MailPrevTest, TextBodyCountPerLayout) {
    // ANSI: the count is in bytes and cuts the text. Unicode: the count is in
    // UTF-16 units and the UTF-8 text is kept whole.
    for (PstKind kind : {PstKind::Ansi, PstKind::Unicode}) {
        RecordingSink s;
        auto item = NewMail();
        const bool ansi = kind == PstKind::Ansi;
        item->pMail->pszBody = ansi ? std::string("abc\xE9xyz") : std::string("\u00E9t\u00E9 \u2603");
        // ANSI: four bytes of "abc\xE9xyz" leave out "xyz". Unicode: the text is five UTF-16 units
        // but nine bytes in UTF-8, so a cut after five bytes would lose the space and the snowman.
        item->pMail->cchBody = ansi ? 4 : 5;
        PstBuildContext ctx = Context(true, kind);
        ctx.sink = &s;
        BuildMailPreview(*item, ctx);
        ASSERT_EQ(s.r.previews.size(), 1u);
        EXPECT_EQ(s.r.previews[0].m_strTextBody, ansi ? "abc\u00E9" : "\u00E9t\u00E9 \u2603");
    }
}

TEST_F(MailPrevTest, BodiesAreLeftOutOfRows) {
    auto item = NewMail();
    item->pMail->pszBody = "plain";
    item->pMail->cchBody = 5;
    item->pMail->pszDisplayCc = "Dee";
    PstBuildContext ctx = Context(false);
    BuildMailPreview(*item, ctx);
    // Being handed a body and a Cc must not turn the call into a preview; the context's
    // previewMode alone selects the output.
    EXPECT_EQ(sink.r.calls, (std::vector<std::string>{"row", "log"}));
    EXPECT_TRUE(sink.r.previews.empty());
}

// ---- Attachment files -----------------------------------------------------

TEST(MailPrevNames, ExtensionAndBaseName) {
    // The extension runs from the last dot to the end, dot included, and is dropped when it has
    // more than five bytes or contains a separator. The base name is what follows the last slash
    // or backslash, so "a/b\\c.tar.gz" gives ".gz" and "c.tar.gz". A name ending in a separator
    // has an empty base name.
    const struct {
        const char* name;
        const char* ext;
        const char* base;
    } cases[] = {
        {"report.pdf", ".pdf", "report.pdf"},
        {"C:\\docs\\report.pdf", ".pdf", "report.pdf"},
        {"a/b\\c.tar.gz", ".gz", "c.tar.gz"},
        {"photo.jpeg1", "", "photo.jpeg1"},  // six bytes: not usable
        {"noext", "", "noext"},
        {"x.", ".", "x."},
        {"dir.d/../x", "", "x"},  // "./../x" would climb out of the folder
        {"a./x", "", "x"},
        {"a.\\x", "", "x"},
        {"dir/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MailAttachmentExtension(c.name), c.ext) << c.name;
        EXPECT_EQ(MailAttachmentBaseName(c.name), c.base) << c.name;
    }
}

// Every attachment with data of its own gets a file and a line, however
// small (9 and 0 bytes), as the export writes it; one without data (a size
// only, an embedded message) gets none.
TEST_F(MailPrevTest, PreviewWritesNumberedFilesAndKeepsThem) {
    auto item = NewMail();
    const Bytes unnamed1 = Pattern(9, 1), unnamed2 = Pattern(300, 2), report = Pattern(2000, 3);
    AddAttachment(*item, std::nullopt, std::nullopt, unnamed1);
    AddAttachment(*item, std::nullopt, std::nullopt, unnamed2);
    AddAttachment(*item, "C:\\docs\\report.pdf", "REPORT~1.PDF", report);
    AddAttachment(*item, std::nullopt, "short.txt", Pattern(40, 4));
    // A stored count above the data is bounded by the data.
    PstAttachment* big = AddAttachment(*item, "big.bin", std::nullopt, Pattern(20, 5));
    big->cbData = 1000;
    AddAttachment(*item, "empty.txt", std::nullopt, Bytes{});
    // Resetting pData makes the data absent, unlike the empty but present data of "empty.txt",
    // which does get a file.
    AddAttachment(*item, "size only.bin", std::nullopt, Bytes{})->pData.reset();
    // Here 30 bytes are present, so it is the size-only mark that keeps the attachment from
    // getting a file.
    AddAttachment(*item, "sized.bin", std::nullopt, Pattern(30, 6))->bSizeOnly = true;
    PstBuildContext ctx = Context(true);
    BuildMailPreview(*item, ctx);
    const PstPreview& p = Preview();
    // The name shown is the base name of the long name, the short name if there is no long one,
    // and "fileno" with the number if both are absent.
    EXPECT_EQ(p.m_arrAttachNames,
              (std::vector<std::string>{"fileno 0", "fileno 1", "report.pdf", "short.txt", "big.bin", "empty.txt"}));
    // On disk the number is put in front of the shown name, so two attachments of the same name do
    // not collide.
    const std::vector<std::string> files = {"0fileno 0",  "1fileno 1", "2report.pdf",
                                            "3short.txt", "4big.bin",  "5empty.txt"};
    ASSERT_EQ(p.m_arrAttachPaths.size(), files.size());
    // Names and paths are parallel lists: entry i of one belongs to entry i of the other.
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(p.m_arrAttachPaths[i], dir.path() / files[i]);
    // Comparing the whole set also shows that the two attachments without usable data left nothing
    // behind.
    EXPECT_EQ(FolderNames(dir.path()), std::set<std::string>(files.begin(), files.end()));
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[0]), unnamed1);
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[1]), unnamed2);
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[2]), report);
    // Twenty bytes, not the 1000 of the stored count.
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[4]), Pattern(20, 5));
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[5]), Bytes{});
    struct stat st {};
    ASSERT_EQ(::stat(p.m_arrAttachPaths[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);  // read-only, kept so
}

TEST_F(MailPrevTest, RowModeCountsFilesAndLeavesNone) {
    // Both layouts are run because preview files differ in their permissions: read-only for
    // Unicode, writable for ANSI. Row mode must leave an empty folder in either case.
    for (PstKind kind : {PstKind::Unicode, PstKind::Ansi}) {
        RecordingSink s;
        auto item = NewMail();
        AddAttachment(*item, "a.txt", std::nullopt, Pattern(10, 1));
        AddAttachment(*item, "b.txt", std::nullopt, Pattern(9, 2));
        AddAttachment(*item, std::nullopt, std::nullopt, Pattern(100, 3));
        PstBuildContext ctx = Context(false, kind);
        ctx.sink = &s;
        BuildMailPreview(*item, ctx);
        ASSERT_EQ(s.r.rows.size(), 1u);
        // The count stands for attachments whose file could be made. The same kind of item counts
        // 0 when there is no usable work folder.
        EXPECT_EQ(s.r.rows[0].attachments, 3);
        ASSERT_EQ(s.r.logs.size(), 1u);
        EXPECT_EQ(s.r.logs[0].attachments, 3);
        EXPECT_TRUE(FolderNames(dir.path()).empty());
    }
}

TEST_F(MailPrevTest, WithoutAWorkFolderNoFileIsMade) {
    // An empty folder would put the files at the file system's root.
    auto item = NewMail();
    AddAttachment(*item, "a.txt", std::nullopt, Pattern(100, 1));
    PstBuildContext ctx = Context(false);
    ctx.workFolder.clear();
    BuildMailPreview(*item, ctx);
    // The attachment has data, yet it does not count, because no file could be made for it. The
    // row itself is still sent.
    EXPECT_EQ(Row().attachments, 0);
    EXPECT_FALSE(std::filesystem::exists("/0a.txt"));
}

TEST_F(MailPrevTest, OnlyANineByteAttachmentGivesAnIcon) {
    auto item = NewMail();
    AddAttachment(*item, "tiny.txt", std::nullopt, Pattern(9, 1));
    PstBuildContext ctx = Context(false);
    BuildMailPreview(*item, ctx);
    // Nine bytes are enough for a count above zero; there is no lower size limit for the count.
    EXPECT_EQ(Row().attachments, 1);
    EXPECT_TRUE(FolderNames(dir.path()).empty());
}

TEST_F(MailPrevTest, TakenNamesMoveOnToTheNextNumberThenToFallbacks) {
    // A single attachment has number 0. The builder tries its name with the numbers 0, 1 and 2,
    // then "unknown" with 3, 4 and 5 and the extension, and gives up after these six. A later name
    // is used only when all the earlier ones are taken.
    const struct {
        std::vector<std::string> taken;
        std::optional<std::string> file;  // nullopt: given up
    } cases[] = {
        {{}, "0a.txt"},
        {{"0a.txt"}, "1a.txt"},
        {{"0a.txt", "1a.txt", "2a.txt"}, "unknown3.txt"},
        {{"0a.txt", "1a.txt", "2a.txt", "unknown3.txt", "unknown4.txt"}, "unknown5.txt"},
        {{"0a.txt", "1a.txt", "2a.txt", "unknown3.txt", "unknown4.txt", "unknown5.txt"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A separate folder for each case, so the names taken in one do not count in the next.
        test::TempDir work;
        for (const std::string& t : c.taken) std::ofstream(work.path() / t) << "x";
        RecordingSink s;
        auto item = NewMail();
        AddAttachment(*item, "a.txt", std::nullopt, Pattern(16, 7));
        PstBuildContext ctx = Context(true);
        ctx.sink = &s;
        ctx.workFolder = work.path();
        BuildMailPreview(*item, ctx);
        ASSERT_EQ(s.r.previews.size(), 1u);
        const PstPreview& p = s.r.previews[0];
        if (c.file) {
            ASSERT_EQ(p.m_arrAttachPaths.size(), 1u);
            EXPECT_EQ(p.m_arrAttachPaths[0], work.path() / *c.file);
            // Only the file on disk is renamed; the name shown to the user stays that of the
            // attachment.
            EXPECT_EQ(p.m_arrAttachNames, std::vector<std::string>{"a.txt"});
            EXPECT_EQ(ReadAll(p.m_arrAttachPaths[0]), Pattern(16, 7));
        } else {
            // An attachment that is given up goes into neither list, so names and paths stay
            // parallel.
            EXPECT_TRUE(p.m_arrAttachPaths.empty());
            EXPECT_TRUE(p.m_arrAttachNames.empty());
        }
        // What existed before is untouched.
        for (const std::string& t : c.taken) EXPECT_EQ(ReadAll(work.path() / t), Bytes{'x'}) << t;
    }
}

TEST_F(MailPrevTest, LongFolderAndNameGiveUnknownfileForms) {
    // A folder of exactly 249 bytes: any base name reaches 250.
    fs::path folder = dir.path();
    while (folder.string().size() < 249 - 51) folder /= std::string(50, 'd');
    // Each round of the loop adds 51 bytes, a separator and 50 letters. From a start below 198 it
    // stops at 198 to 248, so after one more separator 0 to 50 letters are missing to reach 249.
    folder /= std::string(249 - folder.string().size() - 1, 'e');
    ASSERT_EQ(folder.string().size(), 249u);
    fs::create_directories(folder);
    auto item = NewMail();
    AddAttachment(*item, "C:\\docs\\report.pdf", std::nullopt, Pattern(12, 1));
    AddAttachment(*item, "notes.backup", std::nullopt, Pattern(12, 2));  // extension too long
    AddAttachment(*item, "x.a/c", std::nullopt, Pattern(12, 3));         // extension with '/'
    // With 304 bytes this name is too long to be shown, so the list says "Unknown" instead, while
    // the file still gets the usable extension ".doc".
    AddAttachment(*item, std::string(300, 'n') + ".doc", std::nullopt, Pattern(12, 4));
    PstBuildContext ctx = Context(true);
    ctx.workFolder = folder;
    BuildMailPreview(*item, ctx);
    const PstPreview& p = Preview();
    // The number in front counts from 0 and the one after "Unknownfile" from 1. The extension is
    // added only if it is usable, so ".backup" and the one with a slash are missing.
    EXPECT_EQ(FolderNames(folder),
              (std::set<std::string>{"0Unknownfile1.pdf", "1Unknownfile2", "2Unknownfile3", "3Unknownfile4.doc"}));
    EXPECT_EQ(p.m_arrAttachNames, (std::vector<std::string>{"report.pdf", "notes.backup", "c", "Unknown"}));
    ASSERT_EQ(p.m_arrAttachPaths.size(), 4u);
    EXPECT_EQ(p.m_arrAttachPaths[0], folder / "0Unknownfile1.pdf");
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[3]), Pattern(12, 4));
}

TEST_F(MailPrevTest, FirstChoiceNameWhileFolderAndBaseStayBelow250) {
    // Fills the path up to exactly 200 bytes, one of them for the separator. The temporary
    // folder's own path must be shorter than that, since the subtraction is unsigned.
    fs::path folder = dir.path() / std::string(200 - dir.path().string().size() - 1, 'f');
    ASSERT_EQ(folder.string().size(), 200u);
    fs::create_directories(folder);
    auto item = NewMail();
    // The sum is folder plus base name: 200 + 45 + 4 = 249. The separator and the number in front
    // are not counted, as this name would otherwise be over the limit too.
    AddAttachment(*item, std::string(45, 'a') + ".txt", std::nullopt, Pattern(12, 1));  // 249 in all
    AddAttachment(*item, std::string(46, 'b') + ".txt", std::nullopt, Pattern(12, 2));  // 250 in all
    PstBuildContext ctx = Context(true);
    ctx.workFolder = folder;
    BuildMailPreview(*item, ctx);
    EXPECT_EQ(FolderNames(folder), (std::set<std::string>{"0" + std::string(45, 'a') + ".txt", "1Unknownfile2.txt"}));
    // Only the file name falls back; the preview still shows the real 50-byte name.
    EXPECT_EQ(Preview().m_arrAttachNames.at(1), std::string(46, 'b') + ".txt");
}

TEST_F(MailPrevTest, UntrustedNamesStayInTheWorkFolder) {
    // The work folder lies one level inside the test's folder, so a file that climbs out by one
    // level lands where the second listing finds it.
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    auto item = NewMail();
    AddAttachment(*item, "../../escape.sh", std::nullopt, Pattern(12, 1));
    AddAttachment(*item, "..\\..\\escape2.sh", std::nullopt, Pattern(12, 2));
    AddAttachment(*item, "..", std::nullopt, Pattern(12, 3));
    AddAttachment(*item, "sub/", std::nullopt, Pattern(12, 4));
    PstBuildContext ctx = Context(true);
    ctx.workFolder = work;
    BuildMailPreview(*item, ctx);
    // The number in front makes even ".." an ordinary file name, "2..". "sub/" has an empty base
    // name, so the number alone is its file name.
    EXPECT_EQ(FolderNames(work), (std::set<std::string>{"0escape.sh", "1escape2.sh", "2..", "3"}));
    // The work folder is in there too, but FolderNames lists regular files only.
    EXPECT_EQ(FolderNames(dir.path()), std::set<std::string>{});
    for (const fs::path& path : Preview().m_arrAttachPaths) EXPECT_EQ(path.parent_path(), work);
}

TEST_F(MailPrevTest, PathOverTheLimitFailsCleanly) {
    auto item = NewMail();
    AddAttachment(*item, "a.txt", std::nullopt, Pattern(12, 1));
    PstBuildContext ctx = Context(false);
    // PATH_MAX letters on top of the folder's own path are longer than any path the system calls
    // accept. The folder is not created, and the builder has to cope with the failure by itself.
    ctx.workFolder = dir.path() / std::string(PATH_MAX, 'p');
    BuildMailPreview(*item, ctx);
    EXPECT_EQ(Row().attachments, 0);
    EXPECT_TRUE(FolderNames(dir.path()).empty());
}

TEST_F(MailPrevTest, AnsiPreviewFilesAreWritableAndNamesConverted) {
    auto item = NewMail();
    AddAttachment(*item, "caf\xE9.txt", std::nullopt, Pattern(12, 1));
    PstBuildContext ctx = Context(true, PstKind::Ansi);
    BuildMailPreview(*item, ctx);
    const PstPreview& p = Preview();
    EXPECT_EQ(p.m_arrAttachNames, std::vector<std::string>{"caf\u00E9.txt"});
    ASSERT_EQ(p.m_arrAttachPaths.size(), 1u);
    // The conversion applies to the file on disk as well as to the name shown, so both are UTF-8.
    EXPECT_EQ(p.m_arrAttachPaths[0], dir.path() / "0caf\u00E9.txt");
    struct stat st {};
    ASSERT_EQ(::stat(p.m_arrAttachPaths[0].c_str(), &st), 0);
    // The counterpart of the Unicode preview, whose files have mode 0444.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[0]), Pattern(12, 1));
}

TEST_F(MailPrevTest, NoSinkStillReleasesRowFiles) {
    auto item = NewMail();
    AddAttachment(*item, "a.txt", std::nullopt, Pattern(12, 1));
    PstBuildContext ctx = Context(false);
    // Without a sink there is no row to look at. The builder must accept the null pointer and
    // still remove the files it made for counting, so the folder is the one thing to check.
    ctx.sink = nullptr;
    BuildMailPreview(*item, ctx);
    EXPECT_TRUE(FolderNames(dir.path()).empty());
}

// ---- A generated mail -------------------------------------------------------

template <class L>
class MailPrevFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override { SetTimeZone("UTC"); }
};
using MailPrevLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
// Runs each typed test once per layout, so the same mail is written and read back in both file
// formats.
TYPED_TEST_SUITE(MailPrevFileTest, MailPrevLayouts);

TYPED_TEST(MailPrevFileTest, GeneratedMailPreviewsWhatWasWritten) {
    using L = TypeParam;
    const bool unicode = L::kKind == PstKind::Unicode;
    test::PstGenMessage m;
    m.subject = "Quarterly numbers";
    m.senderName = "Ann Smith";
    m.senderEmail = "ann@example.com";
    m.body = "Please find the numbers attached.";
    // The one time given to the generator, and the row is expected to show it. As a delivery time
    // alone gives no date, the generated mail must also carry it where the builder does look.
    m.deliveryTime = FileTimeValue(kMay7th2013);
    // The last number is the kind of recipient: 1 ends up in To and 2 in Cc, as the checks on Bob
    // and Cy show.
    m.recipients = {{"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 2}};
    const Bytes data = Pattern(3000, 1);
    m.attachments.push_back({"numbers.bin", data, "application/octet-stream", nullptr, false});
    m.attachments.push_back({"tiny.txt", Bytes{'h', 'i'}, "text/plain", nullptr, false});
    test::PstGenSpec spec;
    spec.format = unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    test::PstGenReport report;
    // Inside a typed test the fixture is a base class that depends on the type parameter, so its
    // members are found only through this->.
    const fs::path pst = this->dir.path() / "gen.pst";
    std::string error;
    // The report is filled by this call and supplies the message's id below, so a failed write has
    // to end the test here.
    ASSERT_TRUE(test::Write(pst, spec, error, &report)) << error;
    test::PstTestFoundIndex<L> f;
    ASSERT_TRUE(f.Open(pst));
    const auto item = f.Read(report.messageNids.at(0));
    // Everything after this dereferences both the item and its mail record.
    ASSERT_TRUE(item && item->pMail);

    // A folder apart from the one holding gen.pst, which would otherwise show up in the listing
    // that must be empty.
    const fs::path work = this->dir.path() / "work";
    fs::create_directories(work);
    RecordingSink sink;
    PstBuildContext ctx;
    ctx.sink = &sink;
    ctx.kind = L::kKind;
    ctx.workFolder = work;
    // The node comes from the opened index f, which therefore has to stay alive as long as the
    // context is used.
    ctx.node = f.Node(report.messageNids.at(0));

    // The row: the attachment flag makes the flags 0x11, a read mail.
    BuildMailPreview(*item, ctx);
    ASSERT_EQ(sink.r.rows.size(), 1u);
    const PstMailRow& row = sink.r.rows[0];
    EXPECT_EQ(row.subject, "Quarterly numbers");
    EXPECT_EQ(row.from, "Ann Smith");
    EXPECT_EQ(row.to, "Bob");
    EXPECT_EQ(row.date, "Tue May 07 14:03:09 2013");
    EXPECT_EQ(row.time, FileTimeValue(kMay7th2013));
    EXPECT_EQ(row.attachments, 2);
    EXPECT_EQ(row.node, ctx.node);
    EXPECT_FALSE(row.notRead);
    // Both attachments were counted, yet no file remains from the row call, so the preview below
    // can start again at number 0.
    EXPECT_TRUE(FolderNames(work).empty());

    // The same item and context serve again with only the mode changed, so the row call must not
    // have used up or altered the item's data.
    ctx.previewMode = true;
    BuildMailPreview(*item, ctx);
    ASSERT_EQ(sink.r.previews.size(), 1u);
    const PstPreview& p = sink.r.previews[0];
    EXPECT_EQ(p.m_strSubject, "Quarterly numbers");
    EXPECT_EQ(p.m_strFrom, "Ann Smith");
    EXPECT_EQ(p.m_strTo, "Bob");
    EXPECT_EQ(p.m_strCc, "Cy");
    EXPECT_EQ(p.m_strTextBody, "Please find the numbers attached.");
    EXPECT_EQ(p.m_strHtmlBody, "");
    EXPECT_EQ(p.m_arrAttachNames, (std::vector<std::string>{"numbers.bin", "tiny.txt"}));
    ASSERT_EQ(p.m_arrAttachPaths.size(), 2u);
    EXPECT_EQ(p.m_arrAttachPaths[0], work / "0numbers.bin");
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[0]), data);
    // The number 0 in front of the first file and 1 here follow the order in which the attachments
    // were added to the message.
    EXPECT_EQ(p.m_arrAttachPaths[1], work / "1tiny.txt");
    EXPECT_EQ(ReadAll(p.m_arrAttachPaths[1]), (Bytes{'h', 'i'}));
}
