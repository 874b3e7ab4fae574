// The mail item writer of the PST export over the recording session: the
// calls each source item produces (properties, attachments, the pending
// embedded item, the completion), the containment of a failed call, the
// names of MSG output; then a new PST read back by readpst and pffexport
// and MSG files read by olefile and msgconvert.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "PeerProbes.h"
#include "RtfStrict.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/ItemWriterFrame.h"
#include "email/MailWriter.h"
#include "email/MapiDate.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstItem.h"
#include "pst/PstKindDetect.h"
#include "pst/PstRecoveryState.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using MailTestLines = std::vector<std::string>;
using MailTestFill = std::function<void(pst::PstItem&)>;

// ---- Describing calls ---------------------------------------------------

std::string MailTestValueText(const std::string& operation, const Value& v) {
    // Turns the value of a recorded call into the text that the expected lists are written in. The
    // alternatives are tried one by one: no value gives "-", a Boolean gives "true" or "false", a
    // string is quoted as UTF-8. The operation matters for byte values alone, where the same
    // variant alternative holds either compressed RTF or plain bytes.
    if (std::holds_alternative<std::monostate>(v)) return "-";
    if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (const auto* s = std::get_if<std::u16string>(&v)) return "'" + Utf16ToUtf8(*s) + "'";
    // Dates are compared as whole Unix seconds, so an expected line can be built from MailTestUnix
    // with integer text instead of the OLE date's own representation.
    if (const auto* d = std::get_if<OleDate>(&v)) {
        const FileTime ft = OleDateToFileTime(*d);
        return "date " + std::to_string(pst::FileTimeToUnixTime(ft.ticks));
    }
    // Byte values have two readings. The one handed to RtfBody is expanded by the test's own
    // strict reader, and a stream it can't read shows as rtf '?', which fails the comparison with
    // a readable message. Other bytes are copied one to one, so an HTML body with a byte such as
    // E9 appears exactly as it was handed over.
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
        if (operation == "RtfBody") {
            const std::optional<std::string> rtf = test::StrictRtfText(*bytes);
            return "rtf '" + rtf.value_or("?") + "'";
        }
        return "'" + std::string(bytes->begin(), bytes->end()) + "'";
    }
    // An alternative that has no text form here ends as "?", so a new kind of value shows up as a
    // mismatch in the expected list instead of stopping the test.
    return "?";
}

// One line per call: operation, tag in hex when it isn't 0, value when there is one. Importance 2
// on tag 00170003 reads "Importance 00170003 2", while a call with neither is the bare word, such
// as "Save". A value of zero is still printed, as in "FlagStatus 10900003 0". The object isn't
// part of the line, so callers that care which object was called must filter on it first.
std::string MailTestDescribe(const Call& c) {
    std::string out = c.operation;
    if (c.tag != 0) out += " " + Hex8(c.tag);
    if (!std::holds_alternative<std::monostate>(c.value)) out += " " + MailTestValueText(c.operation, c.value);
    return out;
}

// ---- Source items -------------------------------------------------------

uint64_t MailTestTicks(int year, int month, int day, int hour, int minute, int second) {
    // UTC fields go through the OLE date and back to FILETIME ticks of 100 ns. The fields are
    // taken as UTC, so the results don't depend on the time zone of the machine that runs the
    // tests.
    return OleDateToFileTime(OleDateFromUtcFields(year, month, day, hour, minute, second)).ticks;
}

// The same moment in Unix seconds, the unit in which MailTestValueText prints a date.
int64_t MailTestUnix(int year, int month, int day, int hour, int minute, int second) {
    return pst::FileTimeToUnixTime(MailTestTicks(year, month, day, hour, minute, second));
}

// Starts from a plain mail item of class IPM.Note and lets the case fill it. A null fill leaves
// Mail() untouched, which is a case of its own: the writer is then expected to set flags 1 and the
// subject 'Unknown', whereas an item whose Mail() was touched without setting either gets flags 0
// and no subject call.
std::unique_ptr<pst::PstItem> MailTestItem(const MailTestFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = pst::PST_ITEM_MAIL;
    item->pszMessageClass = "IPM.Note";
    if (fill) fill(*item);
    return item;
}

// Appends an attachment record with its size field kept in step with the data. After each append
// the item's current-attachment pointer goes back to the head of the list, so a writer that walks
// from there meets the records in the order they were added. The returned reference lets the
// caller set names and identifiers on the record afterwards.
pst::PstAttachment& MailTestAttach(pst::PstItem& item, const std::vector<uint8_t>& data) {
    pst::PstAttachment* a = item.AppendAttachment();
    a->pData = data;
    a->cbData = static_cast<uint32_t>(data.size());
    item.pCurAttachment = item.pAttachments.get();
    return *a;
}

// A repeatable pattern in which byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so
// on. As 7 has no factor in common with 256, the values repeat only after 256 bytes, so shifted or
// cut data is noticed by a comparison.
std::vector<uint8_t> MailTestBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

std::vector<uint8_t> MailTestRtfValue(const std::string& rtf) { return CompressRtf(rtf); }

// ---- The fixture ----------------------------------------------------------

class MailWriterTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    // The save folder must be there before a case writes to it, as the MSG and EML cases expect
    // their directories below it. A scratch store is enough for tests that only look at calls and
    // the saved model.
    void SetUp() override {
        fs::create_directories(out);
        UseSession(Session::CreateScratchStore());
    }

    // Makes the session current and takes its Inbox as the default target. The tests that write a
    // real PST call this a second time with a session of their own, which replaces the inbox of
    // SetUp; items written before that belong to the earlier session.
    void UseSession(Session s) {
        inbox = ExportWriterFixture::UseSession(s, u"Inbox", u"IPF.Note");
        state.m_strRecoveredFolder = out;
    }

    // The short form writes to the inbox. The argument embedded is handed on as it is; the cases
    // pass 1 for an item that is to be taken in by the next parent.
    void Write(const pst::PstItem& item, int embedded = 0) { Write(item, embedded, inbox); }
    void Write(const pst::PstItem& item, int embedded, const Folder& target) {
        // The recording starts empty for each item, so calls holds what the last write did. The
        // export state isn't reset: a pending embedded item, the current directory and the
        // lost-part notes carry over from one write to the next, and the embedding tests depend on
        // that.
        calls.clear();
        WriteMailItem(state, item, embedded, target);
    }

    // The calls of the item whose operation is one of ops (and, for
    // SetField, whose tag is one of tags).
    MailTestLines Calls(const std::set<std::string>& ops, const std::set<PropTag>& fieldTags = {}) const {
        // Recording order is kept, so comparing the result with a list checks the order of the
        // calls too. A SetField on an object other than the message is dropped, which keeps
        // attachment puts out of the property lists; other operations are taken from any object.
        // With no fieldTags given, no SetField appears at all.
        MailTestLines lines;
        for (const Call& c : calls) {
            if (!ops.count(c.operation)) continue;
            if (c.operation == "SetField" && c.object != "message") continue;
            if (c.operation == "SetField" && !fieldTags.count(c.tag)) continue;
            lines.push_back(MailTestDescribe(c));
        }
        return lines;
    }

    // Sorted, because a directory is listed in no particular order and the result is compared with
    // a fixed list.
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Built from the temporary directory of the base class, which exists before this member is
    // initialised.
    fs::path out = dir.path() / "out";
    Folder inbox;
};

// Looks a property up by its identifier without the type half of the tag, so a text put as 001E is
// found by a 001F tag as well. A missing property and one of another type come back as two marker
// texts, which makes a failed comparison say which of them it was.
std::u16string MailTestText(const PropertyMap& props, PropTag tag) {
    const auto it = props.find(TagId(tag));
    if (it == props.end()) return u"<absent>";
    const auto* s = std::get_if<std::u16string>(&it->second.value);
    return s ? *s : u"<not text>";
}

std::u16string MailTestText(const MessageModel& m, PropTag tag) { return MailTestText(m.props, tag); }

bool MailTestHas(const MessageModel& m, PropTag tag) { return m.props.count(TagId(tag)) != 0; }

// ---- Header and body properties -------------------------------------------

const std::set<std::string> kMailTestPropertyOps = {"MessageClass", "SetField", "To",         "Cc",
                                                    "Bcc",          "Subject",  "Importance", "FlagStatus",
                                                    "Body",         "RtfBody",  "HtmlBody"};
// The SetField puts that belong to the property stage. The sender and time puts of the completion
// use SetField as well and are left out by this set.
const std::set<PropTag> kMailTestPropertyTags = {kMailTagMessageFlags, kMailTagIconIndex};

// One source item and the exact list of calls it should produce; a field that yields no call is
// tested by its absence from want.
struct MailTestPropertyCase {
    const char* name;
    MailTestFill fill;
    MailTestLines want;  // the property calls after the item was created
};

// Writes one item per case and compares the filtered calls in order. Each list begins with the
// message class and the message flags, which are set before the step table runs; the rest follows
// the order that PropertyTableListsEveryStepInOrder pins down. A change to the order of the steps
// therefore has to be made in both tests.
TEST_F(MailWriterTest, StoreItemGetsThePropertiesOfItsFields) {
    // Longer than the 18 characters up to which the writer leaves RTF aside, so the cases that use
    // it do reach the RTF step unless something else stops it.
    const std::string rtf = "{\\rtf1\\ansi\\deff0 Hello in RTF\\par}";
    // The first case has no mail fields at all, and it is the one where the writer supplies values
    // itself: flags 1 and the subject 'Unknown'. In the later cases without a subject record no
    // Subject call is expected.
    const std::vector<MailTestPropertyCase> cases = {
        {"no mail fields",
         nullptr,
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 1", "Subject 0037001F 'Unknown'"}},
        {"every header field",
         [](pst::PstItem& i) {
             // Every step of the header takes part here. The received-by address is set too but
             // must not show up, since a display-to is given. The flags 5 are within the range
             // that is passed on unchanged, and the icon index 0x105 appears as decimal 261.
             auto& m = i.Mail();
             m.nMessageFlags = 5;
             m.pszDisplayTo = "Ann";
             m.pszReceivedByEmail = "not@used.example";
             m.pszDisplayCc = "Bob";
             m.pszDisplayBcc = "Cy";
             SourceSubject(i, "RE: Hello");
             m.nImportance = 2;
             m.nFlagStatus = 1;
             m.nIconIndex = 0x105;
             m.pszBody = "Body text";
             m.cchBody = 9;
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 5", "To 0E04001F 'Ann'", "Cc 0E03001F 'Bob'",
          "Bcc 0E02001F 'Cy'", "Subject 0037001F 'RE: Hello'", "Importance 00170003 2", "FlagStatus 10900003 1",
          "SetField 10800003 261", "Body 1000001F 'Body text'"}},
        {"flags above 7, flag status above 2, zero importance and icon",
         [](pst::PstItem& i) {
             // Values out of range are replaced, not passed on: flags 9 are above 7 and become 1,
             // flag status 3 is above 2 and becomes 0. Importance and icon index stay at zero and
             // give no call, so the list ends with the flag status.
             auto& m = i.Mail();
             m.nMessageFlags = 9;
             m.nFlagStatus = 3;
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 1", "FlagStatus 10900003 0"}},
        {"zero flags, flag status 2, importance 1, negative icon",
         [](pst::PstItem& i) {
             // The other side of the same limits: flags 0 are written as 0, flag status 2 is the
             // highest that is kept, and importance 1 is written. An icon index of -1 is treated
             // like 0 and gives no call.
             auto& m = i.Mail();
             m.nFlagStatus = 2;
             m.nImportance = 1;
             m.nIconIndex = -1;
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "Importance 00170003 1", "FlagStatus 10900003 2"}},
        {"negative flags stay",
         [](pst::PstItem& i) { i.Mail().nMessageFlags = static_cast<uint32_t>(-2); },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 -2"}},
        {"empty display-to wins over the addresses",
         [](pst::PstItem& i) {
             // Presence decides, not content: a display-to that is there but empty is written as
             // an empty text, and the address set beside it isn't used.
             i.Mail().pszDisplayTo = "";
             i.Mail().pszRcvdRepresentingEmail = "rep@example.org";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "To 0E04001F ''"}},
        {"representing address before received-by address",
         [](pst::PstItem& i) {
             // With no display-to the representing address comes first and the received-by address
             // second. The case after this one leaves the first out to show the last fallback.
             i.Mail().pszRcvdRepresentingEmail = "rep@example.org";
             i.Mail().pszReceivedByEmail = "by@example.org";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "To 0E04001F 'rep@example.org'"}},
        {"received-by address alone",
         [](pst::PstItem& i) { i.Mail().pszReceivedByEmail = "by@example.org"; },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "To 0E04001F 'by@example.org'"}},
        {"HTML wins over RTF, the plain text is kept beside it",
         [&](pst::PstItem& i) {
             // Only one formatted body is handed over. HTML is preferred, so a valid RTF stream
             // beside it gives no RtfBody call, while the plain text still follows as a body of
             // its own.
             i.Mail().pszHtmlBody = "<HTML><BODY><p>Hi</p></BODY></HTML>";
             i.Mail().pRtfCompressed = MailTestRtfValue(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0",
          "HtmlBody 10130102 '<HTML><BODY><p>Hi</p></BODY></HTML>'", "Body 1000001F 'plain'"}},
        {"compressed RTF with the plain text beside it",
         [&](pst::PstItem& i) {
             // The expected text comes from the product's decompressor and the recorded one from
             // the test's strict reader, so the case holds only if both read the stream alike. The
             // separate byte count has to be set along with the data, since a count of 0 makes the
             // writer ignore the stream.
             i.Mail().pRtfCompressed = MailTestRtfValue(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0",
          "RtfBody 10090102 rtf '" + pst::DecompressRtf(CompressRtf(rtf)).value_or("") + "'", "Body 1000001F 'plain'"}},
        {"RTF of 18 characters or fewer leaves the plain text",
         [](pst::PstItem& i) {
             // The text has 13 characters, below the limit of 18, so the stream is passed over
             // although it is well formed, and the plain text is the only body.
             i.Mail().pRtfCompressed = MailTestRtfValue("{\\rtf1 short}");
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "Body 1000001F 'plain'"}},
        {"uncompressed RTF leaves the plain text",
         [&](pst::PstItem& i) {
             std::vector<uint8_t> v = MailTestRtfValue(rtf);
             // Bytes 8 to 11 of the stream's header hold its compression type. Writing MELA there
             // marks the content as stored uncompressed, and the writer then skips the RTF step
             // and uses the plain text.
             v[8] = 'M', v[9] = 'E', v[10] = 'L', v[11] = 'A';
             i.Mail().pRtfCompressed = v;
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(v.size());
             i.Mail().pszBody = "plain";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "Body 1000001F 'plain'"}},
        {"RTF byte count 0",
         [&](pst::PstItem& i) {
             // The stream itself is intact; the count of 0 alone makes it count as absent.
             i.Mail().pRtfCompressed = MailTestRtfValue(rtf);
             i.Mail().cbRtfCompressed = 0;
             i.Mail().pszBody = "plain";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "Body 1000001F 'plain'"}},
        {"plain text cut at a zero byte",
         [](pst::PstItem& i) { i.Mail().pszBody = std::string("before\0after", 12); },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "Body 1000001F 'before'"}},
        {"non-ASCII texts arrive unchanged",
         [](pst::PstItem& i) {
             i.Mail().pszDisplayTo = "Zoë Ünal";
             SourceSubject(i, "Grüße – 東京");
             i.Mail().pszBody = "Ça va?";
         },
         {"MessageClass 001A001F 'IPM.Note'", "SetField 0E070003 0", "To 0E04001F 'Zoë Ünal'",
          "Subject 0037001F 'Grüße – 東京'", "Body 1000001F 'Ça va?'"}},
    };
    // The cases share one inbox and one export state, so they also show that an item leaves
    // nothing behind that changes the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = MailTestItem(c.fill);
        Write(*item);
        EXPECT_EQ(Calls(kMailTestPropertyOps, kMailTestPropertyTags), c.want);
    }
    // One saved item per case: each of them, including those whose body was skipped, reached the
    // end of the completion.
    EXPECT_EQ(Saved(inbox).size(), cases.size());
}

// Pins the tables that drive the writer. HtmlBody before RtfBody before Body is the order behind
// the choice of one formatted body with the plain text last. Message class and flags aren't in the
// table, as a failure there gives up the whole item instead of one step.
TEST_F(MailWriterTest, PropertyTableListsEveryStepInOrder) {
    MailTestLines steps;
    for (const MailPropertyStep& s : MailPropertySteps()) steps.push_back(std::string(s.operation) + " " + Hex8(s.tag));
    EXPECT_EQ(steps, (MailTestLines{"To 0E04001F", "Cc 0E03001F", "Bcc 0E02001F", "Subject 0037001F",
                                    "Importance 00170003", "FlagStatus 10900003", "SetField 10800003",
                                    "HtmlBody 10130102", "RtfBody 10090102", "Body 1000001F"}));
    MailTestLines completion;
    // The completion is compared by tag alone. Type, name and address of the sender come first,
    // then the submit and delivery times, then the same three for the sent-representing party.
    for (const MailCompletionStep& s : MailCompletionSteps()) completion.push_back(Hex8(s.tag));
    EXPECT_EQ(completion, (MailTestLines{"0C1E001E", "0C1A001E", "0C1F001E", "00390040", "0E060040", "0064001E",
                                         "0042001E", "0065001E"}));
}

// ---- Items of an ANSI file ----------------------------------------------------

// An ANSI file's texts are 8-bit in its code page (CP1252 here): every text
// read from a string property reaches the item, the attachment names and
// the MSG file's name converted from it; the HTML body's bytes stay as they
// are in both layouts.
TEST_F(MailWriterTest, AnsiItemTextsAreOfTheCodePage) {
    const std::set<std::string> ops = {"To", "Cc", "Subject", "Body", "HtmlBody", "AddFile", "SetField"};
    const std::set<PropTag> tags = {kMailTagSenderName, kMailTagSenderAddrType, kMailTagContentIdA};
    // The same 8-bit bytes serve both cases; only the kind of the source file differs. No sender
    // fields are set, so the expected sender type and name also show that the sent-representing
    // values stand in for them after conversion.
    const auto fill = [](pst::PstItem& i) {
        auto& m = i.Mail();
        m.pszDisplayTo = "Zo\xEB";
        // The literal is split because a hex escape takes in all hex digits that follow it: the
        // letter e directly after \xE9 would become part of the number. The subject and the body
        // below are split for the same reason, while the name "Andr\xE9 Roy" needs no split, as a
        // space ends the escape.
        m.pszDisplayCc =
            "Ren\xE9"
            "e";
        SourceSubject(i,
                      "Gr\xFC\xDF"
                      "e");
        m.pszBody =
            "\xC7"
            "a va";
        m.pszSentRepresentingName = "Andr\xE9 Roy";
        m.pszSentRepresentingEmail = "andre@example.com";
        m.pszSentRepresentingAddrType = "SMTP\xAE";
        auto& a = MailTestAttach(i, MailTestBytes(20, 1));
        a.pszLongFileName = "r\xE9sum\xE9.txt";
        a.pszContentId = "c\xE9";
    };
    struct Case {
        const char* name;
        int kind;
        MailTestLines want;
    };
    // The texts come in the order of the calls: the property steps, the content identifier on the
    // attachment, then the sender of the completion. In the Unicode case one bad byte gives one
    // replacement character, so the two in the subject give two.
    const std::vector<Case> cases = {
        {"ANSI file",
         pst::PST_KIND_ANSI,
         {"To 0E04001F 'Zoë'", "Cc 0E03001F 'Renée'", "Subject 0037001F 'Grüße'", "Body 1000001F 'Ça va'",
          "SetField 3712001E 'cé'", "SetField 0C1E001E 'SMTP®'", "SetField 0C1A001E 'André Roy'"}},
        // The same bytes from a Unicode file are no valid UTF-8: each one
        // that cannot be read becomes U+FFFD rather than a wrong letter.
        {"Unicode file",
         pst::PST_KIND_UNICODE,
         {"To 0E04001F 'Zo\xEF\xBF\xBD'",
          "Cc 0E03001F 'Ren\xEF\xBF\xBD"
          "e'",
          "Subject 0037001F 'Gr\xEF\xBF\xBD\xEF\xBF\xBD"
          "e'",
          "Body 1000001F '\xEF\xBF\xBD"
          "a va'",
          "SetField 3712001E 'c\xEF\xBF\xBD'", "SetField 0C1E001E 'SMTP\xEF\xBF\xBD'",
          "SetField 0C1A001E 'Andr\xEF\xBF\xBD Roy'"}},
    };
    // With an 8-bit store the content identifier is put under 3712001E; a Unicode store would use
    // 3712001F and the expected tags would have to change.
    state.m_bUnicodeStore = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind of the source file selects the conversion and is read from the application
        // state at the time of the write, so it has to be set before Write.
        app.m_nPstKind = c.kind;
        const auto item = MailTestItem(fill);
        Write(*item);
        MailTestLines got;
        // Calls() can't be used here: it drops a SetField made on an attachment, and the content
        // identifier is one. The value of AddFile is a path inside the temporary work folder, so
        // that call is left out of the comparison.
        for (const Call& call : calls) {
            if (!ops.count(call.operation)) continue;
            if (call.operation == "SetField" && !tags.count(call.tag)) continue;
            if (call.operation == "AddFile") continue;
            got.push_back(MailTestDescribe(call));
        }
        EXPECT_EQ(got, c.want);
    }
    // The attachment of the ANSI item: its file and display name in UTF-8.
    const auto& ansi = *Saved(inbox).front();
    // The first saved item is the one of the ANSI case, as the cases ran in that order. The size
    // is asserted first because the next line indexes the list.
    ASSERT_EQ(ansi.attachments.size(), 1u);
    EXPECT_EQ(MailTestText(ansi.attachments[0].props, kMailTagAttachLongFilename), u"résumé.txt");

    // The HTML body's bytes are handed over unchanged from either layout.
    app.m_nPstKind = pst::PST_KIND_ANSI;
    const auto html = MailTestItem([](pst::PstItem& i) { i.Mail().pszHtmlBody = "<p>caf\xE9</p>"; });
    Write(*html);
    EXPECT_EQ(Calls({"HtmlBody"}), (MailTestLines{"HtmlBody 10130102 '<p>caf\xE9</p>'"}));

    // An MSG file of an ANSI item is named after its converted subject, and
    // an embedded one hands that name to its parent.
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    // Folder name and new-folder flag together make the writer create the directory Inbox below
    // the save folder before the first message file goes into it.
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    const auto msg = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Caf\xE9 r\xE9sum\xE9"); });
    // Written as an embedded item, so the name is checked in two places: on the file and in the
    // state, where the parent's write would pick it up.
    Write(*msg, 1, deleted);
    EXPECT_TRUE(fs::exists(out / "Inbox" / "Café résumé.msg"));
    EXPECT_EQ(state.m_strEmbeddedName, u"Café résumé");
}

// ---- Times ------------------------------------------------------------------

// The submit and delivery times reach the item as their exact UTC reading,
// to the whole second; a time at or before 1970 or after 3000 gives none.
TEST(MailWriterTimes, TimesReadAsTheExactUtcSeconds) {
    struct Case {
        const char* name;
        pst::PstBytes bytes;
        std::optional<OleDate> want;
    };
    const std::optional<OleDate> none;
    // The limits are exclusive at the bottom: 1970 itself gives none, one second later gives a
    // date. A fraction is cut off, not rounded, so 9,999,999 ticks past 14:03:09 still read as
    // 14:03:09. The summer and winter dates come back with their own hour, which shows that no
    // daylight shift is applied.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, none},
        {"too short", std::vector<uint8_t>{1, 2, 3}, none},
        {"zero FILETIME", SourceFileTime(0), none},
        {"year 1800", SourceFileTime(MailTestTicks(1800, 6, 1, 0, 0, 0)), none},
        {"1969", SourceFileTime(MailTestTicks(1969, 12, 31, 23, 59, 59)), none},
        {"1970 itself", SourceFileTime(kFileTimeUnixEpochTicks), none},
        {"one second after 1970", SourceFileTime(kFileTimeUnixEpochTicks + kFileTimeTicksPerSecond),
         OleDateFromUtcFields(1970, 1, 1, 0, 0, 1)},
        {"summer 2013", SourceFileTime(MailTestTicks(2013, 7, 7, 14, 3, 9)),
         OleDateFromUtcFields(2013, 7, 7, 14, 3, 9)},
        {"summer 2013 and a fraction",
         SourceFileTime(MailTestTicks(2013, 7, 7, 14, 3, 9) + kFileTimeTicksPerSecond - 1),
         OleDateFromUtcFields(2013, 7, 7, 14, 3, 9)},
        {"winter 2013", SourceFileTime(MailTestTicks(2013, 1, 7, 9, 0, 0)), OleDateFromUtcFields(2013, 1, 7, 9, 0, 0)},
        {"after 3000", SourceFileTime(MailTestTicks(3001, 1, 1, 0, 0, 0)), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameDateOf(c.bytes), c.want);
        // The completion takes both times by that one reading.
        pst::PstMailFields mail;
        // Both fields get the same bytes, so any difference between the completion's reading and
        // FrameDateOf, or between the two times, fails the case.
        mail.pSubmitTime = c.bytes;
        mail.pDeliveryTime = c.bytes;
        const MailSenderValues values = MailSenderFor(&mail);
        EXPECT_EQ(values.submitDate, c.want);
        EXPECT_EQ(values.deliveryDate, c.want);
    }
}

// ---- Completion ---------------------------------------------------------------

const std::set<std::string> kMailTestCompletionOps = {"SetField", "SentFlag", "Save", "ItemId", "FileInFolder"};
const std::set<PropTag> kMailTestCompletionTags = {kMailTagSenderAddrType,       kMailTagSenderName,
                                                   kMailTagSenderEmail,          kMailTagClientSubmitTime,
                                                   kMailTagDeliveryTime,         kMailTagSentRepresentingAddrType,
                                                   kMailTagSentRepresentingName, kMailTagSentRepresentingEmail};

// Source folder name, item and expected completion. The folder is part of the case because an item
// from Drafts is marked as unsent.
struct MailTestCompletionCase {
    const char* name;
    std::string folder;
    MailTestFill fill;
    MailTestLines want;
};

// Each case is compared with the complete list of completion calls, so a put that is left out is
// tested as strictly as one that is made. The store calls come last, after all properties are set:
// Save, ItemId, FileInFolder.
TEST_F(MailWriterTest, CompletionSetsSenderTimesAndStoresTheItem) {
    const std::string submit = std::to_string(MailTestUnix(2013, 7, 7, 14, 3, 9));
    const std::string delivery = std::to_string(MailTestUnix(2013, 7, 7, 14, 5, 0));
    // The completion of a mail whose sender and sent-representing party
    // are given: name, address type and address (none: not written) each.
    struct Party {
        std::string name, type, email;
    };
    const auto parties = [](const Party& sender, const Party& representing) {
        MailTestLines lines;
        // Builds the expected puts of the sender first and the sent-representing party second,
        // each as type, name, address. The name is put even when empty; an empty type or address
        // gives no line. Times would fall between the two parties, which is why the cases with
        // times write out their list by hand.
        for (const auto& [p, tags] : {std::pair{&sender, std::array{"0C1E001E", "0C1A001E", "0C1F001E"}},
                                      std::pair{&representing, std::array{"0064001E", "0042001E", "0065001E"}}}) {
            if (!p->type.empty()) lines.push_back(std::string("SetField ") + tags[0] + " '" + p->type + "'");
            lines.push_back(std::string("SetField ") + tags[1] + " '" + p->name + "'");
            if (!p->email.empty()) lines.push_back(std::string("SetField ") + tags[2] + " '" + p->email + "'");
        }
        for (const char* op : {"Save", "ItemId", "FileInFolder"}) lines.push_back(op);
        return lines;
    };
    // Both parties alike: a source that holds one of them stands for both.
    const auto sender = [&](const std::string& name, const std::string& type = "", const std::string& email = "") {
        return parties({name, type, email}, {name, type, email});
    };
    // A null argument leaves the field absent, which differs from an empty one. The lambda keeps
    // copies of the pointers, which is enough because the callers pass string literals.
    const auto named = [](const char* name, const char* address) {
        return [=](pst::PstItem& i) {
            if (name) i.Mail().pszSentRepresentingName = name;
            if (address) i.Mail().pszSentRepresentingEmail = address;
        };
    };
    // An address without a type of its own is expected to get SMTP, whether or not it contains an
    // '@'. A name alone gets neither type nor address, as the non-ASCII case shows.
    const std::vector<MailTestCompletionCase> cases = {
        {"name and address", "Inbox", named("Ann Lee", "anne@example.com"),
         sender("Ann Lee", "SMTP", "anne@example.com")},
        {"short name and address, as the source holds them", "Inbox", named("Ann", "a@b.c"),
         sender("Ann", "SMTP", "a@b.c")},
        {"address without @", "Inbox", named("Anne", "someone.example"), sender("Anne", "SMTP", "someone.example")},
        // Without a name the combined text stands in: the address in
        // brackets, when it has an '@' and at least 6 bytes.
        {"no name", "Inbox", named(nullptr, "a@b.cd"), sender("[a@b.cd]", "SMTP", "a@b.cd")},
        {"no name, address without @", "Inbox", named(nullptr, "someone.example"),
         sender("", "SMTP", "someone.example")},
        {"non-ASCII name", "Inbox", named("Zoë Ünal", nullptr), sender("Zoë Ünal")},
        {"each party as the source holds it", "Inbox",
         [](pst::PstItem& i) {
             // With both parties given in full, nothing is borrowed in either direction: the types
             // EX and SMTP, the names and the addresses stay with their own party.
             auto& m = i.Mail();
             m.pszSenderName = "Enron Announcements/Corp/Enron@ENRON";
             m.pszSenderEmail = "IMCEANOTES-Enron+20Announcements@ENRON.com";
             m.pszSenderAddrType = "EX";
             m.pszSentRepresentingName = "General Announcements@ENRON";
             m.pszSentRepresentingEmail = "IMCEANOTES-General+20Announcements@ENRON.com";
             m.pszSentRepresentingAddrType = "SMTP";
         },
         parties({"Enron Announcements/Corp/Enron@ENRON", "EX", "IMCEANOTES-Enron+20Announcements@ENRON.com"},
                 {"General Announcements@ENRON", "SMTP", "IMCEANOTES-General+20Announcements@ENRON.com"})},
        {"each party's own address type", "Inbox",
         [](pst::PstItem& i) {
             // Types alone are enough to be written. Both names still appear, as empty texts.
             i.Mail().pszSentRepresentingAddrType = "EX";
             i.Mail().pszSenderAddrType = "X400";
         },
         parties({"", "X400", ""}, {"", "EX", ""})},
        {"sender type stands in for a missing one", "Inbox",
         [](pst::PstItem& i) { i.Mail().pszSenderAddrType = "X400"; }, sender("", "X400")},
        {"sender type stands in for one of 200 bytes", "Inbox",
         [](pst::PstItem& i) {
             // An address type of 200 bytes isn't taken as one; the case expects the same result
             // as if it were missing, so the sender's type is used for both parties.
             i.Mail().pszSentRepresentingAddrType = std::string(200, 'E');
             i.Mail().pszSenderAddrType = "X400";
         },
         sender("", "X400")},
        {"times",
         "Inbox",
         [](pst::PstItem& i) {
             // Both times lie between the sender's puts and those of the representing party, in
             // the order submit, delivery. The names are empty because the item has no party.
             i.Mail().pSubmitTime = SourceFileTime(MailTestTicks(2013, 7, 7, 14, 3, 9));
             i.Mail().pDeliveryTime = SourceFileTime(MailTestTicks(2013, 7, 7, 14, 5, 0));
         },
         {"SetField 0C1A001E ''", "SetField 00390040 date " + submit, "SetField 0E060040 date " + delivery,
          "SetField 0042001E ''", "Save", "ItemId", "FileInFolder"}},
        {"submit time of 1969 and no delivery time", "Inbox",
         [](pst::PstItem& i) { i.Mail().pSubmitTime = SourceFileTime(MailTestTicks(1969, 3, 1, 0, 0, 0)); },
         sender("")},
        {"no mail fields", "Inbox", nullptr, sender("")},
        {"Drafts",
         "Drafts",
         [](pst::PstItem& i) { i.Mail().pszBody = "draft"; },
         {"SetField 0C1A001E ''", "SetField 0042001E ''", "SentFlag 0E070003 false", "Save", "ItemId", "FileInFolder"}},
        {"drafts in other letter case", "drafts", nullptr, sender("")},
        {"Drafts with a further character", "Drafts2", nullptr, sender("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the folder name in the state changes. The item is still written to the inbox of the
        // session, so the draft handling depends on the source folder's name and not on the
        // target.
        state.m_szFolderName = c.folder;
        const auto item = MailTestItem(c.fill);
        Write(*item);
        EXPECT_EQ(Calls(kMailTestCompletionOps, kMailTestCompletionTags), c.want);
    }
    // The saved draft is marked unsent; the others are not.
    int unsent = 0;
    // Checks the effect of the SentFlag call in the saved model. Exactly one case has the folder
    // "Drafts", so exactly one message may carry the unsent flag.
    for (const auto& m : Saved(inbox)) {
        const auto flags = std::get<int32_t>(m->props.at(TagId(kMailTagMessageFlags)).value);
        if (flags & kMsgFlagUnsent) ++unsent;
    }
    EXPECT_EQ(unsent, 1);
    EXPECT_EQ(Saved(inbox).size(), cases.size());
}

// ---- Attachments ----------------------------------------------------------------

struct MailTestAttachCase {
    const char* name;
    MailTestFill fill;
    std::vector<std::string> leftovers;  // files already in the work folder
    MailTestLines want;                  // "<temporary file name> => <display name>"
};

// Each attachment is written to a temporary file in the work folder and added from there. A case
// lists the temporary name and the display name together, because the two follow different rules:
// the temporary name has a number in front and is replaced when it gets too long, while the
// display name stays close to the source.
TEST_F(MailWriterTest, AttachmentsGoThroughNumberedTemporaryFiles) {
    const std::string workText = work.string();
    // Sized so that the work path, the base and ".pdf" add up to exactly kMailTempNameLimit. At
    // that length the temporary file already gets the substitute name Unknownfile1, while the
    // display name is still kept. The work path has to be shorter than the limit less 4, as the
    // unsigned subtraction would wrap otherwise.
    const std::string longBase(kMailTempNameLimit - workText.size() - 4, 'L');  // with ".pdf": 250 bytes
    // Long enough that the display name is given up as well, so both names become Unknownfile1
    // with the source's extension, if it has one.
    const std::string hugeBase(300, 'H');
    const auto named = [](std::optional<std::string> longName, std::optional<std::string> shortName, size_t bytes) {
        return [=](pst::PstItem& i) {
            auto& a = MailTestAttach(i, MailTestBytes(bytes, 1));
            a.pszLongFileName = longName;
            a.pszFileName = shortName;
        };
    };
    // Runs two fills on one item; the first one's attachment gets the lower number. Both are
    // captured by value, so temporaries can be passed in.
    const auto both = [](MailTestFill a, MailTestFill b) {
        return [=](pst::PstItem& i) {
            a(i);
            b(i);
        };
    };
    // The number in front rises with each attempt, not with each success. With a leftover 0a.txt
    // the first attachment becomes 1a.txt and the next one 2b.txt. After three failed creations
    // the name falls back to unknown3 with the extension, where ".jpeg" with 5 characters is kept
    // and ".jpeg2" with 6 is dropped. The display name isn't touched by any of this.
    const std::vector<MailTestAttachCase> cases = {
        {"long name",
         named("Quarterly report.pdf", "QUARTE~1.PDF", 100),
         {},
         {"0Quarterly report.pdf => Quarterly report.pdf"}},
        {"short name alone", named(std::nullopt, "SHORT.TXT", 100), {}, {"0SHORT.TXT => SHORT.TXT"}},
        {"empty long name", named("", "SHORT.TXT", 100), {}, {"0SHORT.TXT => SHORT.TXT"}},
        {"no names",
         both(named(std::nullopt, std::nullopt, 10), named(std::nullopt, std::nullopt, 20)),
         {},
         {"0fileno 0 => fileno 0", "1fileno 1 => fileno 1"}},
        {"9 bytes kept",
         both(named("nine.bin", std::nullopt, 9), named("ten.bin", std::nullopt, 10)),
         {},
         {"0nine.bin => nine.bin", "1ten.bin => ten.bin"}},
        {"folder parts",
         both(named("C:\\mail/att\\pic.jpg", std::nullopt, 50), named("C:\\mail\\pic.jpg", std::nullopt, 50)),
         {},
         {"0pic.jpg => pic.jpg", "1pic.jpg => pic.jpg"}},
        {"same name twice",
         both(named("a.txt", std::nullopt, 50), named("a.txt", std::nullopt, 50)),
         {},
         {"0a.txt => a.txt", "1a.txt => a.txt"}},
        {"leftover file",
         both(named("a.txt", std::nullopt, 50), named("b.txt", std::nullopt, 50)),
         {"0a.txt"},
         {"1a.txt => a.txt", "2b.txt => b.txt"}},
        {"long base name",
         named(longBase + ".pdf", std::nullopt, 50),
         {},
         {"0Unknownfile1.pdf => " + longBase + ".pdf"}},
        {"huge base name with a long extension",
         named(hugeBase + ".backup", std::nullopt, 50),
         {},
         {"0Unknownfile1.backup => Unknownfile1.backup"}},
        {"huge base name without extension", named(hugeBase, std::nullopt, 50), {}, {"0Unknownfile1 => Unknownfile1"}},
        {"three creations fail",
         named("x.jpeg", std::nullopt, 50),
         {"0x.jpeg", "1x.jpeg", "2x.jpeg"},
         {"unknown3.jpeg => x.jpeg"}},
        {"fallback drops an extension of 6 characters",
         named("x.jpeg2", std::nullopt, 50),
         {"0x.jpeg2", "1x.jpeg2", "2x.jpeg2"},
         {"unknown3 => x.jpeg2"}},
        {"non-ASCII name", named("Résumé.pdf", std::nullopt, 50), {}, {"0Résumé.pdf => Résumé.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the case before would shift the numbers, so the work folder is emptied
        // first.
        for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
        // The stream is a temporary that is closed at the end of the statement, so the file is
        // complete before the item is written.
        for (const std::string& f : c.leftovers) std::ofstream(work / f) << "old";
        const auto item = MailTestItem(c.fill);
        Write(*item);
        MailTestLines got;
        for (const Call& call : calls) {
            // AddFile carries the full path. Its folder is checked here and only the file name
            // goes into the comparison, as the work folder differs from run to run.
            if (call.operation != "AddFile") continue;
            const fs::path path(Utf16ToUtf8(std::get<std::u16string>(call.value)));
            EXPECT_EQ(path.parent_path(), work);
            got.push_back(path.filename().string() + " => ");
        }
        // The display names are read from the saved model and joined to the recorded file names by
        // position, which needs the two lists to be of equal length; the assertion guards the
        // indexing below.
        const auto& m = *Saved(inbox).back();
        ASSERT_EQ(m.attachments.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            got[i] += Utf16ToUtf8(MailTestText(m.attachments[i].props, kMailTagAttachFilename));
            // Both file-name properties carry the display name.
            EXPECT_EQ(MailTestText(m.attachments[i].props, kMailTagAttachFilename),
                      MailTestText(m.attachments[i].props, kMailTagAttachLongFilename));
        }
        EXPECT_EQ(got, c.want);
        // The temporary files are gone after the item; leftovers stay.
        std::vector<std::string> left = c.leftovers;
        // WorkFiles() returns sorted names, so the expected leftovers are sorted too. A leftover
        // must survive: the writer may remove only the files it created itself.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(WorkFiles(), left);
        EXPECT_TRUE(state.m_pTempFiles.empty());
    }
}

// Compares the stored bytes with the source, for a payload of 5000 bytes. The size-only record
// beside it carries no content, so it must be left out and the message ends up with one
// attachment, not two.
TEST_F(MailWriterTest, AttachmentBytesReachTheItem) {
    const std::vector<uint8_t> data = MailTestBytes(5000, 3);
    const auto item = MailTestItem([&](pst::PstItem& i) {
        auto& a = MailTestAttach(i, data);
        a.pszLongFileName = "data.bin";
        // A record whose data field holds only the 4 bytes of its size.
        MailTestAttach(i, {0x10, 0, 0, 0}).bSizeOnly = true;
    });
    Write(*item);
    const auto& m = *Saved(inbox).back();
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(m.attachments[0].props.at(TagId(prop::kAttachDataBin)).value), data);
}

// The save kind and the width of the store's strings are part of the case, because both change
// which calls are made for the same attachment.
struct MailTestInlineCase {
    const char* name;
    int kind;
    bool unicodeStore;
    std::optional<std::string> contentId, contentLocation;
    MailTestLines want;
};

TEST_F(MailWriterTest, InlineAttachmentsAreMarked) {
    // A content identifier or a content location marks the attachment as inline: NamedTag and its
    // put on the message come before the file is added. The identifier is used when both are
    // there, and an empty location still counts as present. The store's width changes only the
    // type half of 3712 and 3713; the two file-name puts keep 001E in either store. For a message
    // file the SetOpenFlag calls are missing.
    const std::vector<MailTestInlineCase> cases = {
        {"content id, Unicode store",
         pst::PST_SAVE_NEW_PST,
         true,
         "img1@x",
         std::nullopt,
         {"NamedTag 34068", "SetField 8000000B 1", "AddFile", "SetField 3712001F 'img1@x'", "SetOpenFlag false",
          "SetOpenFlag false", "SetField 3704001E 'pic.png'", "SetField 3707001E 'pic.png'", "Save"}},
        {"content id, 8-bit store",
         pst::PST_SAVE_NEW_PST,
         false,
         "img1@x",
         std::nullopt,
         {"NamedTag 34068", "SetField 8000000B 1", "AddFile", "SetField 3712001E 'img1@x'", "SetOpenFlag false",
          "SetOpenFlag false", "SetField 3704001E 'pic.png'", "SetField 3707001E 'pic.png'", "Save"}},
        {"content id wins over location",
         pst::PST_SAVE_NEW_PST,
         true,
         "img1@x",
         "http://x/pic.png",
         {"NamedTag 34068", "SetField 8000000B 1", "AddFile", "SetField 3712001F 'img1@x'", "SetOpenFlag false",
          "SetOpenFlag false", "SetField 3704001E 'pic.png'", "SetField 3707001E 'pic.png'", "Save"}},
        {"empty content location",
         pst::PST_SAVE_NEW_PST,
         true,
         std::nullopt,
         "",
         {"NamedTag 34068", "SetField 8000000B 1", "AddFile", "SetField 3713001F ''", "SetOpenFlag false",
          "SetOpenFlag false", "SetField 3704001E 'pic.png'", "SetField 3707001E 'pic.png'", "Save"}},
        {"plain attachment",
         pst::PST_SAVE_NEW_PST,
         true,
         std::nullopt,
         std::nullopt,
         {"AddFile", "SetOpenFlag false", "SetOpenFlag false", "SetField 3704001E 'pic.png'",
          "SetField 3707001E 'pic.png'", "Save"}},
        {"MSG file: no Boolean puts",
         pst::PST_SAVE_MSG,
         true,
         "img1@x",
         std::nullopt,
         {"NamedTag 34068", "SetField 8000000B 1", "AddFile", "SetField 3712001F 'img1@x'",
          "SetField 3704001E 'pic.png'", "SetField 3707001E 'pic.png'", "Save"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.m_nPstSaveKind = c.kind;
        state.m_bUnicodeStore = c.unicodeStore;
        // The folder name and the flag matter to the message-file case, which needs a directory;
        // the cases that write to the store go to the inbox.
        state.m_szFolderName = "Inbox";
        state.m_bNewFolder = true;
        const auto item = MailTestItem([&](pst::PstItem& i) {
            SourceSubject(i, std::string("inline ") + c.name);
            auto& a = MailTestAttach(i, MailTestBytes(64, 9));
            a.pszLongFileName = "pic.png";
            a.pszContentId = c.contentId;
            a.pszContentLocation = c.contentLocation;
        });
        Write(*item);
        // The calls from the attachment collection to the completion.
        MailTestLines got;
        // Cuts out the calls between two landmarks. Recording starts after GetAttachments, because
        // the flag is set only once that call has been passed over, and stops at the sender name,
        // which the completion puts even when it is empty. AddFile is reduced to its word, as its
        // path changes with the work folder.
        bool inAttachment = false;
        for (const Call& call : calls) {
            if (call.operation == "SetField" && call.tag == kMailTagSenderName) break;
            if (inAttachment) got.push_back(call.operation == "AddFile" ? "AddFile" : MailTestDescribe(call));
            if (call.operation == "GetAttachments") inAttachment = true;
        }
        EXPECT_EQ(got, c.want);
    }
}

// ---- Failure containment ------------------------------------------------------------

struct MailTestFailCase {
    // Object, operation and tag select the call that is made to fail; tag 0 stands for any tag.
    // The field saved tells whether the item is expected in the inbox afterwards, and check looks
    // at the saved model only in that case.
    const char* name;
    std::string object, operation;
    PropTag tag;
    bool saved;
    std::function<void(const MessageModel&)> check;
    MailTestLines wantCalls = {};  // "object operation" calls that still run
    MailTestLines lost = {};       // the parts noted as left out: "what: why"
};

// Sorts the calls into those the item can't do without and those it can. A failure in the items
// collection, the new item, its class, its flags or Save leaves no saved item. Any other failure
// listed here costs just its own step, and the remaining steps still run.
TEST_F(MailWriterTest, AFailedCallSkipsOnlyItsStep) {
    const std::vector<MailTestFailCase> cases = {
        {"items collection", "folder", "GetItems", 0, false, nullptr},
        {"new item", "items", "Add", 0, false, nullptr},
        {"message class", "message", "MessageClass", 0, false, nullptr},
        {"message flags", "message", "SetField", kMailTagMessageFlags, false, nullptr},
        {"To", "message", "To", 0, true,
         [](const MessageModel& m) {
             // The step after the failed one has run: the recipient text is missing, the subject
             // is there.
             EXPECT_FALSE(MailTestHas(m, prop::kDisplayTo));
             EXPECT_EQ(MailTestText(m, prop::kSubject), u"Subject");
         }},
        {"subject", "message", "Subject", 0, true,
         [](const MessageModel& m) {
             EXPECT_FALSE(MailTestHas(m, prop::kSubject));
             EXPECT_EQ(MailTestText(m, prop::kDisplayTo), u"Ann");
             EXPECT_TRUE(MailTestHas(m, prop::kBody));
         }},
        {"body",
         "message",
         "Body",
         0,
         true,
         [](const MessageModel& m) { EXPECT_FALSE(MailTestHas(m, prop::kBody)); },
         {"attachments AddFile"},
         {"body: failed by the test"}},
        {"sender name", "message", "SetField", kMailTagSenderName, true,
         [](const MessageModel& m) {
             // The two parties are put separately, so losing the sender's name doesn't affect the
             // sent-representing name, although both come from the same source field here.
             EXPECT_FALSE(MailTestHas(m, kMailTagSenderName));
             EXPECT_EQ(MailTestText(m, kMailTagSentRepresentingName), u"Ann Lee");
         }},
        {"sent flag of a draft", "message", "SentFlag", 0, true, nullptr, {"message Save", "message FileInFolder"}},
        {"save", "message", "Save", 0, false, nullptr},
        {"attachment collection",
         "message",
         "GetAttachments",
         0,
         true,
         [](const MessageModel& m) { EXPECT_TRUE(m.attachments.empty()); },
         {},
         {"a.txt: failed by the test"}},
        {"adding the file",
         "attachments",
         "AddFile",
         0,
         true,
         [](const MessageModel& m) { EXPECT_TRUE(m.attachments.empty()); },
         {},
         {"a.txt: failed by the test"}},
        {"a file-name put",
         "attachment",
         "SetField",
         kMailTagAttachFilename,
         true,
         [](const MessageModel& m) { EXPECT_EQ(m.attachments.size(), 1u); },
         {"attachment SetField", "attachment Save"}},
        {"the inline marker",
         "message",
         "NamedTag",
         0,
         true,
         [](const MessageModel& m) { EXPECT_EQ(m.attachments.size(), 1u); },
         {"attachments AddFile", "attachment Save"}},
        {"the content id put",
         "attachment",
         "SetField",
         kMailTagContentIdW,
         true,
         [](const MessageModel& m) { EXPECT_EQ(m.attachments.size(), 1u); },
         {"attachment Save"}},
        {"attachment save", "attachment", "Save", 0, true,
         [](const MessageModel& m) { EXPECT_EQ(m.attachments.size(), 1u); }},
    };
    // SentFlag is called only for items of this folder, and one of the cases makes that call fail.
    state.m_szFolderName = "Drafts";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed anew for each case and taken out straight after the write, so the checks that
        // follow work on a session that doesn't fail. The lambda refers to the current case and
        // must not outlive the loop pass.
        fail = [&](const Call& call) {
            return call.object == c.object && call.operation == c.operation && (c.tag == 0 || call.tag == c.tag);
        };
        // Some cases save nothing and the inbox is shared, so the check is on the growth of the
        // list and not on its length.
        const size_t before = Saved(inbox).size();
        const auto item = MailTestItem([](pst::PstItem& i) {
            i.Mail().pszDisplayTo = "Ann";
            SourceSubject(i, "Subject");
            i.Mail().pszBody = "Body";
            i.Mail().pszSentRepresentingName = "Ann Lee";
            i.Mail().pszSentRepresentingEmail = "ann@example.com";
            auto& a = MailTestAttach(i, MailTestBytes(40, 5));
            a.pszLongFileName = "a.txt";
            a.pszContentId = "cid1";
        });
        // The notes collect in the state across items and have to be cleared, or a case would see
        // the losses of the ones before it.
        state.m_aLostParts.clear();
        Write(*item);
        fail = nullptr;
        std::set<std::string> made;
        for (const Call& call : calls) made.insert(call.object + " " + call.operation);
        for (const std::string& want : c.wantCalls) EXPECT_TRUE(made.count(want)) << want;
        MailTestLines lost;
        // Body and attachment content are noted as lost; the cases with a lost recipient, subject
        // or sender name expect no note. An attachment is noted under its file name, "a.txt".
        for (const PstLostPartNote& l : state.m_aLostParts) lost.push_back(l.name + ": " + l.reason);
        EXPECT_EQ(lost, c.lost);
        ASSERT_EQ(Saved(inbox).size(), before + (c.saved ? 1 : 0));
        if (c.saved && c.check) c.check(*Saved(inbox).back());
        // Whatever failed, no temporary file stays behind.
        EXPECT_TRUE(WorkFiles().empty());
    }
}

// ---- Pending embedded item -----------------------------------------------------------

TEST_F(MailWriterTest, EmbeddedMailIsAttachedToItsParentAndLeavesDeletedItems) {
    // The whole path of an embedded mail: the inner item is saved in Deleted Items and noted in
    // the state, the next item written takes it in, and the standalone copy is removed.
    struct Case {
        const char* name;
        std::string subject;
        std::u16string wantName;
    };
    for (const Case& c : {Case{"with subject", "Inner", u"Inner"}, Case{"empty subject", "", u"Unknown"}}) {
        SCOPED_TRACE(c.name);
        const auto inner = MailTestItem([&](pst::PstItem& i) {
            SourceSubject(i, c.subject);
            i.Mail().pszBody = "inner body";
        });
        // The write leaves the item's type and identifier in the state. The copy in the folder is
        // needed until the parent is written, because the parent reopens the item by that
        // identifier.
        Write(*inner, 1, deleted);
        ASSERT_TRUE(state.m_bEmbeddedPending);
        EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_MAIL);
        EXPECT_FALSE(state.m_strEmbeddedItemId.empty());
        EXPECT_EQ(Saved(deleted).size(), 1u);

        const auto parent = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Outer"); });
        Write(*parent);
        // Taking the item in empties the slot. If it stayed filled, the next unrelated item would
        // try to attach the same mail again.
        EXPECT_FALSE(state.m_bEmbeddedPending);
        EXPECT_TRUE(state.m_strEmbeddedItemId.empty());
        EXPECT_TRUE(Saved(deleted).empty());
        const auto& m = *Saved(inbox).back();
        ASSERT_EQ(m.attachments.size(), 1u);
        ASSERT_NE(m.attachments[0].embedded, nullptr);
        EXPECT_EQ(MailTestText(*m.attachments[0].embedded, prop::kBody), u"inner body");
        EXPECT_EQ(MailTestText(m.attachments[0].props, prop::kDisplayName), c.wantName);
        // One call of each kind: reopen by identifier, read the subject for the attachment's name,
        // add the item, delete the standalone copy.
        EXPECT_EQ(Calls({"OpenItemById", "GetSubject", "AddItem", "Delete"}).size(), 4u);
    }
}

// Items are written from the inside out. The slot holds a single item, and the middle mail uses it
// twice: its write first takes in the inner mail and then leaves the middle mail itself as
// pending, so the outer one receives both levels in one attachment.
TEST_F(MailWriterTest, EmbeddedMailInsideEmbeddedMailNestsBothLevels) {
    const auto inner = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Inner"); });
    Write(*inner, 1, deleted);
    const auto middle = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Middle"); });
    Write(*middle, 1, deleted);
    const auto outer = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Outer"); });
    Write(*outer);
    EXPECT_TRUE(Saved(deleted).empty());
    const auto& m = *Saved(inbox).back();
    ASSERT_EQ(m.attachments.size(), 1u);
    const auto& mid = *m.attachments[0].embedded;
    EXPECT_EQ(MailTestText(mid, prop::kSubject), u"Middle");
    ASSERT_EQ(mid.attachments.size(), 1u);
    EXPECT_EQ(MailTestText(*mid.attachments[0].embedded, prop::kSubject), u"Inner");
}

// Fills the slot by hand to reach states that a normal write doesn't produce, and checks for each
// what happens to the parent, the standalone copy, the slot and the notes. The parent is saved in
// every case.
TEST_F(MailWriterTest, PendingSlotCasesForAStoreParent) {
    struct Case {
        const char* name;
        int32_t type;
        bool emptyId;
        std::string failOperation;
        size_t wantAttachments;
        bool wantStandaloneStays;
        bool wantPending;
        bool wantOpenFlag;     // the parent's open-flag put once the pending item was reopened
        std::string wantLost;  // the embedded item noted as left out ("name: why"), if any
    };
    // An empty identifier is the one case in which the slot stays pending and nothing is noted.
    // The note's name is empty until the pending item's subject has been read, so a failure to
    // reopen gives ": failed by the test" and a failure to add gives "Standalone: failed by the
    // test". When only the delete fails, the mail is attached and its copy stays as well, without
    // a note.
    const std::vector<Case> cases = {
        {"contact", pst::PST_ITEM_CONTACT, false, "", 1, false, false, true, ""},
        {"task", pst::PST_ITEM_TASK, false, "", 1, false, false, true, ""},
        {"other type", pst::PST_ITEM_OTHER, false, "", 0, true, false, false,
         ": an item of this type cannot be embedded"},
        {"empty identifier", pst::PST_ITEM_MAIL, true, "", 0, true, true, false, ""},
        {"reopening fails", pst::PST_ITEM_MAIL, false, "OpenItemById", 0, true, false, false, ": failed by the test"},
        {"adding fails", pst::PST_ITEM_MAIL, false, "AddItem", 0, true, false, true, "Standalone: failed by the test"},
        {"deleting fails", pst::PST_ITEM_MAIL, false, "Delete", 1, true, false, true, ""},
        {"collection fails: parent still saved", pst::PST_ITEM_MAIL, false, "GetAttachments", 0, true, false, false,
         ": failed by the test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The nested write of another item type: a saved item in Deleted Items.
        Message standalone = deleted.GetItems().Add(c.type == pst::PST_ITEM_MAIL ? u"IPM.Note" : u"IPM.Contact");
        standalone.SetSubject(u"Standalone");
        standalone.Save();
        state.m_bEmbeddedPending = true;
        state.m_nEmbeddedType = c.type;
        state.m_strEmbeddedItemId = c.emptyId ? std::u16string() : standalone.ItemId();
        fail = [&](const Call& call) { return !c.failOperation.empty() && call.operation == c.failOperation; };
        const size_t before = Saved(inbox).size();
        const auto parent = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Parent"); });
        state.m_aLostParts.clear();
        Write(*parent);
        fail = nullptr;
        ASSERT_EQ(Saved(inbox).size(), before + 1);
        MailTestLines lost;
        for (const PstLostPartNote& l : state.m_aLostParts) {
            EXPECT_EQ(l.part, PstLostPart::EmbeddedItem);
            lost.push_back(l.name + ": " + l.reason);
        }
        EXPECT_EQ(lost, c.wantLost.empty() ? MailTestLines{} : MailTestLines{c.wantLost});
        EXPECT_EQ(Saved(inbox).back()->attachments.size(), c.wantAttachments);
        // Deleted Items gathers the copies that earlier cases left behind, so the test looks for
        // this case's own message model instead of counting.
        const auto left = Saved(deleted);
        EXPECT_EQ(std::find(left.begin(), left.end(), standalone.Model()) != left.end(), c.wantStandaloneStays);
        EXPECT_EQ(state.m_bEmbeddedPending, c.wantPending);
        // Counted on message objects only, since attachments of a store item receive SetOpenFlag
        // calls as well.
        EXPECT_EQ(
            std::count_if(calls.begin(), calls.end(),
                          [](const Call& call) { return call.object == "message" && call.operation == "SetOpenFlag"; }),
            c.wantOpenFlag ? 1 : 0);
        state.m_bEmbeddedPending = false;
    }
}

// ---- MSG output -------------------------------------------------------------------

TEST_F(MailWriterTest, MsgFilesAreNamedAfterTheirSubjects) {
    // The cases build on one another. They write into one directory, and a name that is taken gets
    // a number: three times "Report" gives Report, Report1 and Report2, and the three items
    // without a usable subject become Unknown, Unknown1 and Unknown2. Moving a case changes the
    // numbers expected of the later ones.
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    struct Case {
        const char* name;
        MailTestFill fill;
        std::string want;
    };
    const auto subject = [](std::string s) { return [=](pst::PstItem& i) { SourceSubject(i, s); }; };
    // Characters that can't stand in a file name are dropped, not replaced: "Re: a/b" becomes "Re
    // ab". A run of dots shrinks to one, and a dot left at the start is removed, so "..profile"
    // becomes "profile".
    const std::vector<Case> cases = {
        {"first Report", subject("Report"), "Report.msg"},
        {"second Report", subject("Report"), "Report1.msg"},
        {"third Report", subject("Report"), "Report2.msg"},
        {"unsafe bytes", subject("Re: a/b"), "Re ab.msg"},
        {"path", subject("C:\\temp\\x"), "Ctempx.msg"},
        {"dots", subject("x..y"), "x.y.msg"},
        // A file is never hidden: an empty subject, or one that starts
        // with a dot, still names a visible file.
        {"empty subject", subject(""), "Unknown.msg"},
        {"subject of 249 bytes", subject(std::string(249, 's')), ""},  // as long as the path allows
        {"no subject record", [](pst::PstItem& i) { i.Mail().pszBody = "b"; }, "Unknown1.msg"},
        {"no mail fields", nullptr, "Unknown2.msg"},
        {"leading dots", subject("..profile"), "profile.msg"},
    };
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = MailTestItem(c.fill);
        // The 249-byte subject has no fixed expected name, because the cut depends on the length
        // of the temporary path. It is worked out from 240 characters, which are cut to the same
        // name, and before the write, while no file of that name is in the directory.
        const std::string want =
            !c.want.empty() ? c.want : MailMsgFilePath(out / "Inbox", std::string(240, 's'))->filename().string();
        Write(*item, 0, deleted);
        const MailTestLines created = Calls({"CreateMsgFile"});
        ASSERT_EQ(created.size(), 1u);
        EXPECT_TRUE(fs::exists(out / "Inbox" / want)) << created[0];
        // An item is never handed a class of its own, nor filed.
        EXPECT_TRUE(Calls({"MessageClass", "FileInFolder", "SentFlag"}).empty());
    }
    // The first write used up the flag when it made the directory. If it stayed set, each message
    // would go into a new directory of its own.
    EXPECT_FALSE(state.m_bNewFolder);
}

TEST_F(MailWriterTest, MsgDirectoriesFollowTheSourceFolders) {
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    struct Case {
        std::string folder;
        bool newFolder;
        std::string wantDir;
    };
    // With the flag set a new directory is made, and a name that is taken gets a number, so a
    // second "Inbox" becomes Inbox1. Without the flag the name isn't looked at: "Other" goes on
    // into Inbox1. An empty name and ".." come down to the save folder itself, which exists, and
    // so give "1" and ".1".
    const std::vector<Case> cases = {
        {"Inbox", true, "Inbox"},
        {"Inbox", true, "Inbox1"},
        {"Other", false, "Inbox1"},
        {"", true, "1"},
        {"Lost&Found", true, "Lost&Found"},
        {"Lost&Found", false, "Lost&Found"},
        {"a/b", true, "ab"},
        // A run of dots shrinks to one: never a way out of the save folder.
        {"..", true, ".1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " -> " + c.wantDir);
        state.m_szFolderName = c.folder;
        state.m_bNewFolder = c.newFolder;
        const auto item = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Mail"); });
        Write(*item, 0, deleted);
        // The second recorded call carries the path of the message file. at() throws if the write
        // stopped earlier, instead of reading past the end of the list.
        const fs::path made(Utf16ToUtf8(std::get<std::u16string>(calls.at(1).value)));
        EXPECT_EQ(made.parent_path(), out / c.wantDir);
        EXPECT_TRUE(fs::exists(made));
    }
}

// Three equal subjects of 240 characters, too long for the path limit. Each resulting path has
// exactly the maximum length, so the number that keeps the names apart takes the place of subject
// characters and doesn't make the path longer.
TEST_F(MailWriterTest, LongMsgPathsAreCutAndStayDistinct) {
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    const std::string subject(240, 'r');
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        const auto item = MailTestItem([&](pst::PstItem& it) { SourceSubject(it, subject); });
        Write(*item, 0, deleted);
        made.emplace_back(Utf16ToUtf8(std::get<std::u16string>(calls.at(1).value)));
    }
    for (const fs::path& p : made) {
        // The limit is counted in UTF-16 units, so the path is measured in that form and not in
        // its UTF-8 bytes.
        EXPECT_EQ(p.u16string().size(), kMailMaxMsgPathChars) << p;
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), 3u);
    EXPECT_TRUE(made[1].filename().string().ends_with("1.msg"));
}

TEST_F(MailWriterTest, MsgGateFailureLeavesNoFile) {
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    // Fails the folder's item collection, which the writer asks for before it creates the file.
    // The directory has been made by then and stays, but empty.
    fail = [](const Call& c) { return c.operation == "GetItems"; };
    const auto item = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Gate"); });
    Write(*item, 0, deleted);
    EXPECT_TRUE(fs::is_directory(out / "Inbox"));
    EXPECT_TRUE(fs::is_empty(out / "Inbox"));
    EXPECT_TRUE(Calls({"CreateMsgFile"}).empty());
}

TEST_F(MailWriterTest, EmbeddedMsgFileBecomesAnAttachmentOfItsParent) {
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    const auto inner = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Inner"); });
    Write(*inner, 1, deleted);
    ASSERT_TRUE(state.m_bEmbeddedPending);
    // Copied, because the parent's write clears the path in the state and the test needs it
    // afterwards.
    const fs::path innerFile = state.m_strEmbeddedFile;
    EXPECT_EQ(innerFile, out / "Inbox" / "Inner.msg");
    EXPECT_TRUE(fs::exists(innerFile));
    EXPECT_EQ(state.m_strEmbeddedName, u"Inner");

    const auto parent = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "Outer"); });
    Write(*parent, 0, deleted);
    // The inner message file is added from where it was written, with no numbered copy in the work
    // folder. It is removed once the parent has it, so only the outer message is left in the
    // directory.
    EXPECT_EQ(Calls({"AddFile"}), (MailTestLines{"AddFile '" + innerFile.string() + "'"}));
    EXPECT_FALSE(fs::exists(innerFile));
    EXPECT_TRUE(state.m_strEmbeddedFile.empty());
    EXPECT_FALSE(state.m_bEmbeddedPending);
    EXPECT_TRUE(fs::exists(out / "Inbox" / "Outer.msg"));

    EXPECT_TRUE(state.m_aLostParts.empty());

    // A non-mail pending item is not attached, and its file stays; the
    // parent is written without it and says so.
    std::ofstream(out / "Inbox" / "Contact.msg") << "x";
    // The slot is filled by hand with a contact, as though another item writer had run before. The
    // parent gives the slot up and notes the loss, but leaves the contact's file alone, since that
    // file is then the only place that holds the contact.
    state.m_bEmbeddedPending = true;
    state.m_nEmbeddedType = pst::PST_ITEM_CONTACT;
    state.m_strEmbeddedFile = out / "Inbox" / "Contact.msg";
    state.m_strEmbeddedName = u"Ann";
    Write(*parent, 0, deleted);
    EXPECT_TRUE(Calls({"AddFile"}).empty());
    EXPECT_FALSE(state.m_bEmbeddedPending);
    EXPECT_TRUE(fs::exists(out / "Inbox" / "Contact.msg"));
    ASSERT_EQ(state.m_aLostParts.size(), 1u);
    EXPECT_EQ(state.m_aLostParts[0].name, "Ann");
    EXPECT_EQ(state.m_aLostParts[0].reason, "a message file takes in embedded mail items only");
    state.m_aLostParts.clear();

    // A mail item's file the parent cannot take in goes, and the parent says
    // what it lacks.
    Write(*inner, 1, deleted);
    ASSERT_TRUE(state.m_bEmbeddedPending);
    const fs::path refused = state.m_strEmbeddedFile;
    // Set only after the inner mail has been written, so the failure hits the parent's attempt to
    // add the file.
    fail = [](const Call& c) { return c.operation == "AddFile"; };
    Write(*parent, 0, deleted);
    fail = nullptr;
    EXPECT_FALSE(fs::exists(refused));
    EXPECT_FALSE(state.m_bEmbeddedPending);
    ASSERT_EQ(state.m_aLostParts.size(), 1u);
    EXPECT_EQ(state.m_aLostParts[0].part, PstLostPart::EmbeddedItem);
    EXPECT_EQ(state.m_aLostParts[0].name, "Inner");
    EXPECT_EQ(state.m_aLostParts[0].reason, "failed by the test");
    // The parent is written for the third time here, after Outer.msg and Outer1.msg, and it is
    // written even though its embedded mail was refused.
    EXPECT_TRUE(fs::exists(out / "Inbox" / "Outer2.msg"));
}

TEST_F(MailWriterTest, EmlKindGoesToTheSuppliedWriter) {
    app.m_nPstSaveKind = pst::PST_SAVE_EML;
    const auto item = MailTestItem([](pst::PstItem& i) { SourceSubject(i, "To EML"); });
    std::vector<int> seen;
    MailWriterOptions options;
    // The supplied writer must get the caller's own state and item, not copies, as it changes the
    // one and reads the other; comparing addresses proves that. The embedded argument is handed on
    // unchanged.
    options.emlWriter = [&](PstExportState& s, const pst::PstItem& it, int embedded) {
        EXPECT_EQ(&s, &state);
        EXPECT_EQ(&it, item.get());
        seen.push_back(embedded);
    };
    WriteMailItem(state, *item, 1, Folder{}, options);
    EXPECT_EQ(seen, std::vector<int>{1});
    // Without a writer nothing is written, and no session call is made.
    calls.clear();
    // Options given without a writer turn EML output off. The call without options, further down,
    // is different: it uses the built-in EML writer and creates the file.
    WriteMailItem(state, *item, 0, inbox, MailWriterOptions{});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(Saved(inbox).empty());
    // The plain entry writes the EML file itself.
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    WriteMailItem(state, *item, 0, inbox);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(fs::exists(out / "Inbox" / "To EML.eml"));
}

TEST_F(MailWriterTest, OtherSaveKindsTakeTheMsgBranch) {
    // Two save kinds with no branch of their own. Both end in a message file, so a value the
    // writer doesn't know still yields output.
    for (int kind : {0, 4}) {
        app.m_nPstSaveKind = kind;
        state.m_szFolderName = "Lost&Found";
        const auto item = MailTestItem([&](pst::PstItem& i) { SourceSubject(i, "kind " + std::to_string(kind)); });
        Write(*item, 0, deleted);
        EXPECT_TRUE(fs::exists(out / "Lost&Found" / ("kind " + std::to_string(kind) + ".msg")));
    }
}

// ---- End to end ---------------------------------------------------------------------

struct MailTestRun {
    // Stays -1 when the command couldn't be started, so the check for 0 fails in that case too.
    int status = -1;
    std::string output;
};

MailTestRun MailTestCommand(const std::string& command) {
    MailTestRun run;
    // Error output is joined to the normal output, so that a failed check can print all the tool
    // said. The command runs through the shell, which is why the callers put their paths in single
    // quotes.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    // The output has been read to its end by now, so the command isn't held up by a full pipe. The
    // result is the wait status and not the bare exit code; it is 0 only when the command ended
    // normally with code 0.
    run.status = pclose(pipe);
    return run;
}

// Joins all paths and file contents below a folder into one text. One search then covers an
// attachment's file name, which is part of a path, and a body, which is part of a file, without
// relying on how the tool lays out its output.
std::string MailTestAllText(const fs::path& dir) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        all += e.path().string() + "\n";
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// The item that the PST and the message-file test share, so both formats are checked against the
// same content. Only the sent-representing party is set; the sender that the tools report comes
// from the writer's fallback. The data is captured by reference, which is fine because the fill
// runs before MailTestItem returns.
std::unique_ptr<pst::PstItem> MailTestFullItem(const std::vector<uint8_t>& data) {
    return MailTestItem([&](pst::PstItem& i) {
        auto& m = i.Mail();
        SourceSubject(i, "Quarterly figures");
        m.pszDisplayTo = "Bob Reader";
        m.pszBody = "Please find the figures attached.";
        m.pszSentRepresentingName = "Ann Lee";
        m.pszSentRepresentingEmail = "ann@example.com";
        m.pSubmitTime = SourceFileTime(MailTestTicks(2013, 7, 7, 14, 3, 9));
        m.nMessageFlags = 1;
        auto& a = MailTestAttach(i, data);
        a.pszLongFileName = "figures.bin";
    });
}

TEST_F(MailWriterTest, NewPstIsReadBackByReadpstAndPffexport) {
    REQUIRE_TOOL("readpst");
    REQUIRE_TOOL("pffexport");
    const fs::path pst = dir.path() / "out.pst";
    // A store with a real file behind it. The writer function has to be installed before Logoff,
    // and the tools open the file only after that call.
    Session s = Session::CreatePstStore(pst, u"Recovered");
    s.SetStoreWriter(WritePstFile);
    UseSession(s);
    const std::vector<uint8_t> data = MailTestBytes(3000, 11);
    const auto inner = MailTestItem([](pst::PstItem& i) {
        SourceSubject(i, "Forwarded note");
        i.Mail().pszBody = "Inner text";
    });
    // The embedded note goes first and is taken in by the full item, so the file that is read back
    // holds a plain attachment and an embedded message on the same mail.
    Write(*inner, 1, deleted);
    Write(*MailTestFullItem(data));
    session.Logoff();

    const fs::path target = dir.path() / "readpst";
    fs::create_directories(target);
    const MailTestRun run = MailTestCommand("readpst -j 0 -q -o '" + target.string() + "' '" + pst.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = MailTestAllText(target);
    for (const char* want : {"Subject: Quarterly figures", "Please find the figures attached.",
                             "From: \"Ann Lee\" <ann@example.com>", "figures.bin", "Forwarded note", "Inner text"})
        EXPECT_NE(text.find(want), std::string::npos) << want;

    // The tool appends ".export" to the target name given with -t, so the result is looked for in
    // that directory.
    const fs::path exported = dir.path() / "pff";
    const MailTestRun pff = MailTestCommand("pffexport -q -m all -t '" + exported.string() + "' '" + pst.string() +
                                            "'");
    ASSERT_EQ(pff.status, 0) << pff.output;
    // Without this the test would pass when the attachment isn't exported at all, since the
    // comparison is made only for a file that is found. The name is matched at its end, so a
    // prefix added by the tool does no harm.
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(exported.string() + ".export")) {
        if (!e.path().filename().string().ends_with("figures.bin")) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, data);
        found = true;
    }
    EXPECT_TRUE(found);
}

// RTF bodies in a new PST, on a mail with an attachment and an embedded
// message that has an RTF body of its own: pffexport takes every body, the
// attachment and the embedded message without a complaint. Texts of every
// length modulo 8 put the end reference at each place of its run.
TEST_F(MailWriterTest, RtfBodiesOfANewPstAreReadByPffexport) {
    REQUIRE_TOOL("pffexport");
    const std::vector<uint8_t> data = MailTestBytes(500, 3);
    // Each length gets its own PST, export directory and log, so no pass can read the files of
    // another. Outer and inner body use different filler letters and texts, which keeps the two
    // apart in the comparison.
    for (size_t extra = 0; extra < 8; ++extra) {
        SCOPED_TRACE(extra);
        const std::string rtf = "{\\rtf1\\ansi\\deff0 Outer body" + std::string(extra, 'x') + "\\par}";
        const std::string innerRtf = "{\\rtf1\\ansi\\deff0 Inner body" + std::string(extra, 'y') + "\\par}";
        const fs::path pst = dir.path() / ("rtf" + std::to_string(extra) + ".pst");
        Session s = Session::CreatePstStore(pst, u"Recovered");
        s.SetStoreWriter(WritePstFile);
        UseSession(s);
        const auto inner = MailTestItem([&](pst::PstItem& i) {
            SourceSubject(i, "Inner");
            i.Mail().pRtfCompressed = CompressRtf(innerRtf);
            i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
        });
        Write(*inner, 1, deleted);
        const auto outer = MailTestItem([&](pst::PstItem& i) {
            SourceSubject(i, "Outer");
            i.Mail().pRtfCompressed = CompressRtf(rtf);
            i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
            MailTestAttach(i, data).pszLongFileName = "data.bin";
        });
        Write(*outer);
        session.Logoff();

        const fs::path exported = dir.path() / ("pff" + std::to_string(extra));
        const fs::path log = dir.path() / ("pff" + std::to_string(extra) + ".log");
        const MailTestRun pff = MailTestCommand("pffexport -q -m all -l '" + log.string() + "' -t '" +
                                                exported.string() + "' '" + pst.string() + "'");
        ASSERT_EQ(pff.status, 0) << pff.output;
        // The exit status alone isn't relied on: the log is searched as well, so that an item the
        // tool reports it was unable to read fails the test.
        std::ifstream logIn(log);
        const std::string logText((std::istreambuf_iterator<char>(logIn)), {});
        EXPECT_EQ(logText.find("Unable"), std::string::npos) << logText;
        std::vector<std::string> bodies;
        bool attachment = false;
        for (const auto& e : fs::recursive_directory_iterator(exported.string() + ".export")) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // Both bodies have the same file name in different folders, so they are collected in a
            // list. The text is taken up to the first zero byte, or whole when there is none.
            if (e.path().filename() == "Message.rtf") bodies.push_back(bytes.substr(0, bytes.find('\0')));
            if (e.path().filename().string().ends_with("data.bin"))
                attachment = bytes == std::string(data.begin(), data.end());
        }
        std::sort(bodies.begin(), bodies.end());
        // The bodies are what the reader took from the source.
        std::vector<std::string> want = {pst::DecompressRtf(CompressRtf(innerRtf)).value_or(""),
                                         pst::DecompressRtf(CompressRtf(rtf)).value_or("")};
        // Both lists are sorted, because the order in which the folders are visited isn't fixed.
        // Equality also demands exactly two bodies, one of each message.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(bodies, want);
        EXPECT_TRUE(attachment);
    }
}

// Reads the message file without any code of the product. Each stream name ends in the property's
// tag, and the text streams, of type 001F, are decoded as UTF-16. A missing stream prints
// '<absent>', which shows up in the comparison. Only attachment storages at the top level are
// listed, with their data in hex, so the whole result is plain text.
constexpr char kMailTestOleScript[] = R"PY(
import sys
import olefile
ole = olefile.OleFileIO(sys.argv[1])
def text(name):
    return ole.openstream(name).read().decode('utf-16-le') if ole.exists(name) else '<absent>'
print('SUBJECT', text('__substg1.0_0037001F'))
print('BODY', text('__substg1.0_1000001F'))
print('SENDER', text('__substg1.0_0C1A001F'), '<%s>' % text('__substg1.0_0C1F001F'))
print('TO', text('__substg1.0_0E04001F'))
for e in sorted(ole.listdir(streams=False, storages=True)):
    if len(e) == 1 and e[0].startswith('__attach'):
        data = ole.openstream(e[0] + '/__substg1.0_37010102').read()
        print('ATTACH', text(e[0] + '/__substg1.0_3707001F'), data.hex())
)PY";

// Returns the first interpreter that can import olefile, trying the system one before the one on
// the path. An empty result means that neither can, and the caller decides whether to skip.
std::string MailTestOlePython() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import olefile' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return {};
}

// Two lower-case digits per byte, high half first, the same form that hex() gives in the script:
// byte 0x0B becomes "0b".
std::string MailTestHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xF]);
    }
    return hex;
}

TEST_F(MailWriterTest, MsgFileIsReadByOlefileAndMsgconvert) {
    const std::string python = MailTestOlePython();
    // A missing module is a reason to skip on a developer's machine but a failure under CI, where
    // a skip would go unnoticed.
    if (python.empty()) {
        if (test::UnderCi()) FAIL() << "python3-olefile is expected under CI";
        GTEST_SKIP() << "python3 with olefile is not installed";
    }
    app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    state.m_szFolderName = "Inbox";
    state.m_bNewFolder = true;
    const std::vector<uint8_t> data = MailTestBytes(3000, 11);
    Write(*MailTestFullItem(data), 0, deleted);
    const fs::path msg = out / "Inbox" / "Quarterly figures.msg";
    ASSERT_TRUE(fs::exists(msg));

    const fs::path script = dir.path() / "check.py";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the interpreter starts.
    std::ofstream(script) << kMailTestOleScript;
    const MailTestRun run = MailTestCommand(python + " '" + script.string() + "' '" + msg.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    // The output is compared as a whole, which checks at once that there is one attachment and
    // that its bytes are unchanged. The sender line shows the sent-representing party, as the item
    // has no sender of its own.
    EXPECT_EQ(run.output,
              "SUBJECT Quarterly figures\nBODY Please find the figures attached.\n"
              "SENDER Ann Lee <ann@example.com>\nTO Bob Reader\nATTACH figures.bin " +
                  MailTestHex(data) + "\n");

    // Asked for only now, so the checks with olefile have already run when this tool is missing.
    REQUIRE_WORKING_TOOL("msgconvert", test::MsgconvertProbe());
    const fs::path eml = dir.path() / "out.eml";
    const MailTestRun convert = MailTestCommand("msgconvert --outfile '" + eml.string() + "' '" + msg.string() + "'");
    ASSERT_EQ(convert.status, 0) << convert.output;
    std::ifstream in(eml, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Subject: Quarterly figures"), std::string::npos) << text;
    EXPECT_NE(text.find("figures.bin"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane::mapi
