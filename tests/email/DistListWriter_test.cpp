// The distribution-list writer over the recording session: the calls each
// source list produces (creation, members, private marking, name, body,
// attachments, the pending embedded item, the completion), the members'
// entry ids, and a new PST with a list read back by pffexport, readpst and
// our own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "RtfStrict.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/DistListWriter.h"
#include "email/ItemWriterFrame.h"
#include "email/MailWriter.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstKindDetect.h"
#include "pst/PstPreview.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using DlTestLines = std::vector<std::string>;
using DlTestFill = std::function<void(pst::PstItem&)>;

// Flattens one recorded call to text so that whole sequences compare as string lists: operation,
// tag if there is one, then the value by its held type. An int16 of 1 on tag 002B000B becomes
// "SetField 002B000B short 1". A value of a type not tested below adds nothing.
std::string DlTestDescribe(const Call& c) {
    std::string out = c.operation;
    // Tag 0 counts as no tag and is left out, which keeps "Save" bare and makes the 34054 in
    // "NamedTag 34054" the call's integer value, not a tag.
    if (c.tag != 0) out += " " + Hex8(c.tag);
    const Value& v = c.value;
    // The integer widths print differently: int32 bare, int16 with "short". A put that keeps its
    // number but changes its width therefore still fails the comparison.
    if (const auto* i = std::get_if<int32_t>(&v)) out += " " + std::to_string(*i);
    else if (const auto* s = std::get_if<int16_t>(&v)) out += " short " + std::to_string(*s);
    else if (const auto* b = std::get_if<bool>(&v)) out += *b ? " true" : " false";
    else if (const auto* t = std::get_if<std::u16string>(&v)) out += " '" + Utf16ToUtf8(*t) + "'";
    else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
        // Byte values are shown as the RTF text they decode to, so an expectation need not spell
        // out compressed bytes. Bytes that do not decode show as '?'.
        const std::optional<std::string> rtf = test::StrictRtfText(*bytes);
        out += " rtf '" + rtf.value_or("?") + "'";
    }
    return out;
}

// Makes a bare list item and lets the case add its fields. The caller owns the result and must
// keep it alive through the write. An empty fill is allowed; passing nullptr gives a list with no
// fields at all.
std::unique_ptr<pst::PstItem> DlTestItem(const DlTestFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = pst::PST_ITEM_DISTLIST;
    item->pszMessageClass = "IPM.DistList";
    if (fill) fill(*item);
    return item;
}

// Appends a UTF-16 member, which the item then owns. A null argument leaves that field unset,
// which is not the same as an empty string: the entry id test expects an unset type to come back
// unset.
void DlTestMemberW(pst::PstItem& item, const char16_t* name, const char16_t* address, const char16_t* type) {
    auto m = std::make_unique<pst::PstMemberW>();
    if (name) m->pszDisplayName = std::u16string(name);
    if (address) m->pszAddress = std::u16string(address);
    if (type) m->pszAddrType = std::u16string(type);
    item.Members().AppendW(std::move(m));
}

// Appends to the separate 8-bit member list. The bytes are stored as given, with no conversion
// here, so a case can pass code page bytes such as \xEB and check what the writer makes of them.
void DlTestMemberA(pst::PstItem& item, const char* name, const char* address, const char* type) {
    auto m = std::make_unique<pst::PstMemberA>();
    if (name) m->pszDisplayName = std::string(name);
    if (address) m->pszAddress = std::string(address);
    if (type) m->pszAddrType = std::string(type);
    item.Members().AppendA(std::move(m));
}

// Adds an attachment whose byte count agrees with its data and hands back a reference for further
// fields. The item keeps ownership. A null name leaves the file name unset, as the unnamed
// attachment case needs.
pst::PstAttachment& DlTestAttach(pst::PstItem& item, size_t size, const char* name) {
    pst::PstAttachment* a = item.AppendAttachment();
    a->pData = std::vector<uint8_t>(size, 0x5A);
    a->cbData = static_cast<uint32_t>(size);
    if (name) a->pszLongFileName = std::string(name);
    // Sets the cursor to the head of the chain after every append, so it points at the first
    // attachment however many a case adds.
    item.pCurAttachment = item.pAttachments.get();
    return *a;
}

// Joins the recording session to a Contacts folder. A test builds an item, passes it to Write,
// then checks the recorded calls, the saved models or the shared state the writer leaves behind.
class DistListWriterTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    void SetUp() override { UseSession(Session::CreateScratchStore()); }

    // Switches the test to another session, also in mid-test, and takes the target folder from it.
    // It resets the source kind to Unicode, so a test that wants an ANSI source must set
    // m_nPstKind after this call.
    void UseSession(Session s) {
        contacts = ExportWriterFixture::UseSession(s, u"Contacts", u"IPF.Contact");
        app.m_nPstKind = pst::PST_KIND_UNICODE;
    }

    void Write(const pst::PstItem& item, int embedded = 0) { Write(item, embedded, contacts); }
    void Write(const pst::PstItem& item, int embedded, const Folder& target) {
        // Drops what was recorded earlier, including calls made while a test prepared its pending
        // item, so the checks see this one write alone.
        calls.clear();
        WriteDistListItem(state, item, embedded, target);
    }

    // The calls on the list item (not on its attachments), described.
    DlTestLines ItemCalls() const {
        DlTestLines lines;
        // "items" is included because the Add that creates the list is made on the collection,
        // before there is a message to call.
        for (const Call& c : calls)
            if (c.object == "message" || c.object == "items") lines.push_back(DlTestDescribe(c));
        return lines;
    }
    DlTestLines AllCalls() const {
        DlTestLines lines;
        for (const Call& c : calls) lines.push_back(c.object + " " + DlTestDescribe(c));
        return lines;
    }

    Folder contacts;
};

// The calls that make and complete every list, around the case's own.
DlTestLines DlTestFramed(int32_t flags, const DlTestLines& middle) {
    // The flags print as a signed decimal, so a case with flags -1 expects "SetField 0E070003 -1".
    DlTestLines lines{"Add 'IPM.DistList'", "MessageClass 001A001F 'IPM.DistList'",
                      "SetField 0E070003 " + std::to_string(flags)};
    lines.insert(lines.end(), middle.begin(), middle.end());
    // The closing order is part of the expectation: the item is saved, then its id is read, then
    // it is filed in the target folder.
    for (const char* end : {"Save", "ItemId", "FileInFolder"}) lines.push_back(end);
    return lines;
}

// One row of the call table. It holds only what is special to the case; DlTestFramed adds the
// opening and closing calls.
struct DlTestCase {
    const char* name;
    bool ansi;
    DlTestFill fill;
    DlTestLines want;  // the calls between the message flags and the save
    // Rows that never touch Mail() expect 1. Rows that do, without setting flags, expect the
    // default 0.
    int32_t flags = 0;
};

TEST_F(DistListWriterTest, ListGetsTheCallsOfItsFields) {
    const std::string rtf = "{\\rtf1\\ansi\\deff0 Team list in RTF\\par}";
    const auto rtfValue = [](const std::string& text) { return CompressRtf(text); };
    const std::vector<DlTestCase> cases = {
        {"no mail fields: members and marking only, no attachments",
         false,
         [](pst::PstItem& i) {
             // The expected order is members first, then the marking. The marking starts by
             // resolving named property 34054, and the 8002000B of the next put is the tag that
             // came back for it.
             DlTestMemberW(i, u"Ada", u"ada@x.example", u"SMTP");
             i.Appointment().nPrivate = 1;
             DlTestAttach(i, 50, "a.txt");
         },
         {"InvokeClassMethod 6004000B 'Ada'", "NamedTag 34054", "SetField 8002000B short 1",
          "SetField 0002000B short 0", "SetField 002B000B short 1", "SetField 00360003 2"},
         1},
        {"flags above 7 become 1", false, [](pst::PstItem& i) { i.Mail().nMessageFlags = 9; }, {}, 1},
        {"flags 7 stay", false, [](pst::PstItem& i) { i.Mail().nMessageFlags = 7; }, {}, 7},
        {"negative flags stay",
         false,
         [](pst::PstItem& i) { i.Mail().nMessageFlags = static_cast<uint32_t>(-1); },
         {},
         -1},
        {"both member lists: only the UTF-16 one",
         false,
         [](pst::PstItem& i) {
             // The 8-bit member is appended first and still must not appear, so the choice does
             // not depend on append order. Bob has neither address nor type and is still added.
             DlTestMemberA(i, "Narrow", "n@x.example", "SMTP");
             DlTestMemberW(i, u"Ada", u"ada@x.example", u"SMTP");
             DlTestMemberW(i, u"Bob", nullptr, nullptr);
         },
         {"InvokeClassMethod 6004000B 'Ada'", "InvokeClassMethod 6004000B 'Bob'"},
         1},
        {"8-bit members from the ANSI code page",
         false,
         [](pst::PstItem& i) {
             // This row is a Unicode file, yet \xEB must become ë: 8-bit members are read in the
             // ANSI code page whatever the file kind. The second member has no name and is added
             // with an empty one.
             DlTestMemberA(i, "Zo\xEB", "zoe@x.example", "SMTP");
             DlTestMemberA(i, nullptr, "c@x.example", nullptr);
         },
         {"InvokeClassMethod 6004000B 'Zoë'", "InvokeClassMethod 6004000B ''"},
         1},
        {"private 0 sets no marking", false, [](pst::PstItem& i) { i.Appointment().nPrivate = 0; }, {}, 1},
        {"name and HTML body, RTF and plain text unused",
         false,
         [&](pst::PstItem& i) {
             // All three body forms are set and one body put is expected, the HTML one. Its \xE9
             // must turn into é although the file is Unicode, so the HTML is read by code page,
             // unlike the subject and plain body in the UTF-8 row below.
             i.Mail().pSubject = pst::PstSubject{0, 0, "Team"};
             i.Mail().pszHtmlBody = "<HTML><BODY>caf\xE9</BODY></HTML>";
             i.Mail().pRtfCompressed = rtfValue(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"SetClassProperty 60040002 'Team'", "SetField 1013001E '<HTML><BODY>café</BODY></HTML>'"}},
        {"RTF body over the plain text",
         false,
         [&](pst::PstItem& i) {
             // The expected text comes from a compress and decompress round trip of the same RTF.
             // If decoding failed on both sides the row would still fail, since one side would
             // show '' and the other '?'.
             i.Mail().pRtfCompressed = rtfValue(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"RtfBody 10090102 rtf '" + pst::DecompressRtf(CompressRtf(rtf)).value_or("") + "'"}},
        {"RTF too short keeps the plain text",
         false,
         [&](pst::PstItem& i) {
             // This value is valid RTF, only short. The writer must pass over it and go on to the
             // plain text instead of leaving the list without a body.
             i.Mail().pRtfCompressed = rtfValue("{\\rtf1 short}");
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             i.Mail().pszBody = "plain";
         },
         {"Body 1000001F 'plain'"}},
        {"empty subject is an empty name",
         false,
         [](pst::PstItem& i) {
             // A subject that is present but empty still sets the name. Only an item with no
             // subject skips the call, as the rows that give a body alone show.
             i.Mail().pSubject = pst::PstSubject{0, 0, ""};
         },
         {"SetClassProperty 60040002 ''"}},
        {"Unicode file: texts are UTF-8",
         false,
         [](pst::PstItem& i) {
             i.Mail().pSubject = pst::PstSubject{0, 0, "Grüße"};
             i.Mail().pszBody = "Ça va";
         },
         {"SetClassProperty 60040002 'Grüße'", "Body 1000001F 'Ça va'"}},
        {"ANSI file: texts are of the code page",
         true,
         [](pst::PstItem& i) {
             // The literal is split because a hex escape takes every hex digit after it: written
             // as one piece, \xDF followed by e would be read as the single escape \xDFe.
             i.Mail().pSubject = pst::PstSubject{0, 0,
                                                 "Gr\xFC\xDF"
                                                 "e"};
             // Split for the same reason, since the a after \xC7 is a hex digit too.
             i.Mail().pszBody =
                 "\xC7"
                 "a va";
         },
         {"SetClassProperty 60040002 'Grüße'", "Body 1000001F 'Ça va'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind decides how the subject and plain body bytes are decoded, so it has to be set
        // before the write. Every row sets it, which stops an ANSI row from leaking into the next.
        app.m_nPstKind = c.ansi ? pst::PST_KIND_ANSI : pst::PST_KIND_UNICODE;
        const auto item = DlTestItem(c.fill);
        Write(*item);
        DlTestLines got = ItemCalls();
        EXPECT_EQ(got, DlTestFramed(c.flags, c.want));
    }
    // All rows write into the same folder, one saved list each, so a row whose list was dropped
    // shows up here as well.
    EXPECT_EQ(Saved(contacts).size(), cases.size());
    EXPECT_EQ(app.m_nPstCategory, kDistListCategory);
}

// Pins the tables that drive the writer. The order of the body steps is also their precedence:
// HTML, then RTF, then plain text.
TEST_F(DistListWriterTest, StepTablesListTheirPutsInOrder) {
    DlTestLines body;
    for (const MailPropertyStep& s : DistListBodySteps()) body.push_back(std::string(s.operation) + " " + Hex8(s.tag));
    EXPECT_EQ(body, (DlTestLines{"SetField 1013001E", "RtfBody 10090102", "Body 1000001F"}));
    DlTestLines marking;
    // A step with a nonzero lid is a named property, and its tag holds just the type: 34054 with
    // 0000000B becomes 8002000B once the session has given it an id. Steps with lid 0 carry their
    // full tag.
    for (const FramePrivacyStep& s : FramePrivacySteps())
        marking.push_back(std::to_string(s.lid) + " " + Hex8(s.tag) + " " + std::to_string(s.value) +
                          (s.asShort ? " short" : ""));
    EXPECT_EQ(marking,
              (DlTestLines{"34054 0000000B 1 short", "0 0002000B 0 short", "0 002B000B 1 short", "0 00360003 2"}));
}

// The members the handler stores read back as our reader reads a list.
TEST_F(DistListWriterTest, MembersAreStoredAsOneOffEntryIds) {
    // Charles has no address type, to check that the gap survives storing and reading instead of
    // turning into a default.
    const auto item = DlTestItem([](pst::PstItem& i) {
        DlTestMemberW(i, u"Ada Lovelace", u"ada@engines.example", u"SMTP");
        DlTestMemberW(i, u"Charles", u"charles@engines.example", nullptr);
        i.Mail().pSubject = pst::PstSubject{0, 0, "Engine team"};
    });
    Write(*item);
    ASSERT_EQ(Saved(contacts).size(), 1u);
    const MessageModel& m = *Saved(contacts)[0];
    // One name call fills two properties, the subject and the display name, and they must agree.
    EXPECT_EQ(std::get<std::u16string>(m.props.at(TagId(prop::kSubject)).value), u"Engine team");
    EXPECT_EQ(std::get<std::u16string>(m.props.at(TagId(prop::kDisplayName)).value), u"Engine team");

    // The member properties are found by type, not by tag, so the loop below puts both through the
    // same check.
    size_t lists = 0;
    for (const auto& [id, p] : m.props) lists += p.type == PT_MV_BINARY ? 1 : 0;
    ASSERT_EQ(lists, 2u);  // the members and the one-off members
    for (const auto& [id, p] : m.props) {
        if (p.type != PT_MV_BINARY) continue;
        const auto& entries = std::get<std::vector<std::vector<uint8_t>>>(p.value);
        ASSERT_EQ(entries.size(), 2u);
        // The reader's form of the value: a count, the offsets, the entries.
        std::vector<uint8_t> value(4 + 4 * entries.size());
        // The vector starts zeroed and only the low byte of each four-byte number is written, so
        // the count and every offset must stay below 256. Two entries give a 12-byte header, so
        // the first offset is 12. Longer names or more members would need the other bytes as well.
        value[0] = static_cast<uint8_t>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            // The offset is the current end of the value, so it has to be taken before the entry
            // is appended.
            value[4 + 4 * i] = static_cast<uint8_t>(value.size());
            value.insert(value.end(), entries[i].begin(), entries[i].end());
        }
        pst::PstItem back;
        pst::ParseOneOffEntryIds(value, back);
        ASSERT_TRUE(back.pMembers);
        std::vector<std::u16string> got;
        // Unset fields print as "-", which tells a missing address type from an empty one.
        for (const pst::PstMemberW* w = back.pMembers->pHeadW.get(); w; w = w->pNext.get())
            got.push_back(w->pszDisplayName.value_or(u"-") + u"|" + w->pszAddrType.value_or(u"-") + u"|" +
                          w->pszAddress.value_or(u"-"));
        EXPECT_EQ(got, (std::vector<std::u16string>{u"Ada Lovelace|SMTP|ada@engines.example",
                                                    u"Charles|-|charles@engines.example"}));
    }
}

// Calls the class handler directly, with no session around it: once with an unknown id, once with
// too few arguments, once with a number in place of the name.
TEST_F(DistListWriterTest, HandlerRefusesUnknownCallsAndArguments) {
    MessageModel m;
    NameMap names;
    const ClassPropertyHandler handler = DistListClassHandler();
    EXPECT_THROW(handler(m, names, 0x60040099, {Value{std::u16string(u"x")}}), Error);
    EXPECT_THROW(handler(m, names, kDistListAddMember, {Value{std::u16string(u"only a name")}}), Error);
    EXPECT_THROW(handler(m, names, kDistListSetName, {Value{int32_t{3}}}), Error);
    // Refusal must come before anything is stored, so a rejected call leaves no half-written
    // property behind.
    EXPECT_TRUE(m.props.empty());
}

// Runs the same three attachments against a Unicode and an ANSI store. The content id and location
// tags change type with the store, 001F or 001E, while the file name tags stay 001E in both.
TEST_F(DistListWriterTest, AttachmentsOfAnySizeLeaveNoFiles) {
    for (const bool unicode : {true, false}) {
        SCOPED_TRACE(unicode);
        state.m_bUnicodeStore = unicode;
        const auto item = DlTestItem([](pst::PstItem& i) {
            // Called for its effect alone: it gives the item its mail fields, which the list in
            // the call table that is written without attachments does not have.
            i.Mail();
            DlTestAttach(i, 9, "tiny.txt");
            // The name contains a folder part. Only "report.txt" may reach the temporary file and
            // the name properties.
            DlTestAttach(i, 100, "docs\\report.txt").pszContentId = "cid1";
            pst::PstAttachment& last = DlTestAttach(i, 50, nullptr);
            last.pszContentLocation = "http://x.example/a";
        });
        Write(*item);
        DlTestLines got;
        // Keeps the attachment calls plus two kinds of message call. SetOpenFlag is let through so
        // that one would break the comparison if it were made.
        for (const Call& c : calls)
            if (c.object == "attachments" || c.object == "attachment" ||
                (c.object == "message" && (c.operation == "NamedTag" || c.operation == "SetOpenFlag")))
                got.push_back(c.object + " " + DlTestDescribe(c));
        const std::string cid = unicode ? "3712001F" : "3712001E";
        const std::string loc = unicode ? "3713001F" : "3713001E";
        // Temporary files are named by position and then file name, so the second attachment is
        // "1report.txt" while its name properties stay "report.txt". The unnamed third one becomes
        // "2fileno 0". NamedTag 34068 is expected between attachments, not after the last.
        const std::string at = "attachments AddFile '" + work.string() + "/";
        EXPECT_EQ(got,
                  (DlTestLines{at + "0tiny.txt'", "attachment SetField 3704001E 'tiny.txt'",
                               "attachment SetField 3707001E 'tiny.txt'", "attachment Save", "message NamedTag 34068",
                               at + "1report.txt'", "attachment SetField " + cid + " 'cid1'",
                               "attachment SetField 3704001E 'report.txt'", "attachment SetField 3707001E 'report.txt'",
                               "attachment Save", "message NamedTag 34068", at + "2fileno 0'",
                               "attachment SetField " + loc + " 'http://x.example/a'",
                               "attachment SetField 3704001E 'fileno 0'", "attachment SetField 3707001E 'fileno 0'",
                               "attachment Save"}));
        // Both the folder and the list of temporary files must be empty after the write, since the
        // second pass uses the same names again.
        EXPECT_TRUE(fs::is_empty(work));
        EXPECT_TRUE(state.m_pTempFiles.empty());
    }
    ASSERT_EQ(Saved(contacts).size(), 2u);
    EXPECT_EQ(Saved(contacts)[0]->attachments.size(), 3u);
}

// The pending embedded item: what a list takes and what it leaves.
TEST_F(DistListWriterTest, PendingSlotCases) {
    // One row describes the slot before the write, whether the list is itself embedded, and the
    // slot afterwards. wantType is compared only in rows that expect something to stay pending.
    struct Case {
        const char* name;
        int32_t pendingType;  // 0: nothing pending
        const char* subject;  // of the pending item
        bool emptyId;
        int embedded;
        size_t wantAttached;
        bool wantPending;
        int32_t wantType;
    };
    const std::vector<Case> cases = {
        {"nothing pending, top level", 0, nullptr, false, 0, 0, false, 0},
        {"pending mail attached", pst::PST_ITEM_MAIL, "Inner", false, 0, 1, false, 0},
        {"pending list with an empty subject", pst::PST_ITEM_DISTLIST, "", false, 0, 1, false, 0},
        {"other type is only cleared", pst::PST_ITEM_OTHER, "Other", false, 0, 0, false, 0},
        {"empty id stays pending", pst::PST_ITEM_MAIL, "Inner", true, 0, 0, true, pst::PST_ITEM_MAIL},
        {"embedded list leaves itself", 0, nullptr, false, 1, 0, true, pst::PST_ITEM_DISTLIST},
        {"embedded list takes the pending one first", pst::PST_ITEM_TASK, "Chore", false, 1, 1, true,
         pst::PST_ITEM_DISTLIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot lives in the shared state and some rows leave it filled, so each row starts by
        // emptying it. Otherwise the row after "empty id stays pending" would begin with a pending
        // mail.
        state.m_bEmbeddedPending = false;
        state.m_strEmbeddedItemId.clear();
        state.m_nEmbeddedType = 0;
        if (c.pendingType != 0) {
            // The pending item is a real saved message in the deleted folder, because the slot
            // holds only its id and the writer has to open it from there.
            Message copy = deleted.GetItems().Add(u"IPM.Note");
            copy.SetSubject(Utf8ToUtf16(c.subject));
            copy.Save();
            state.m_bEmbeddedPending = true;
            state.m_strEmbeddedItemId = c.emptyId ? u"" : copy.ItemId();
            state.m_nEmbeddedType = c.pendingType;
        }
        // Counted after the copy was made. With 1 item there, a top-level list that takes the copy
        // leaves 0; an embedded list takes the copy but is filed there itself, which leaves 1.
        const size_t deletedBefore = Saved(deleted).size();
        Write(*DlTestItem(nullptr), c.embedded, c.embedded ? deleted : contacts);
        const Folder& target = c.embedded ? deleted : contacts;
        ASSERT_FALSE(Saved(target).empty());
        const MessageModel& list = *Saved(target).back();
        ASSERT_EQ(list.attachments.size(), c.wantAttached);
        if (c.wantAttached) {
            const AttachmentModel& a = list.attachments[0];
            ASSERT_TRUE(a.embedded);
            // A pending item with an empty subject is attached under the name "Unknown".
            const std::u16string want = *c.subject ? Utf8ToUtf16(c.subject) : u"Unknown";
            EXPECT_EQ(std::get<std::u16string>(a.props.at(TagId(prop::kDisplayName)).value), want);
            EXPECT_EQ(std::get<int32_t>(a.props.at(TagId(prop::kAttachMethod)).value), kAttachEmbeddedMsg);
            // The stand-alone copy is gone (and the list, when embedded, came in).
            EXPECT_EQ(Saved(deleted).size(), deletedBefore - 1 + (c.embedded ? 1 : 0));
        }
        EXPECT_EQ(state.m_bEmbeddedPending, c.wantPending);
        if (c.wantPending) {
            EXPECT_EQ(state.m_nEmbeddedType, c.wantType);
        }
        // An embedded list is not finished when it is written: it leaves its own id in the slot
        // for the item that will contain it. If something was pending before, it must be attached
        // first, as the slot holds one id.
        if (c.embedded) {
            // The id left pending opens the list itself.
            Message back = session.OpenItemById(state.m_strEmbeddedItemId, state.m_strStoreId);
            // Compares addresses, not contents, so a different item with equal fields would not
            // pass.
            EXPECT_EQ(back.Model().get(), &list);
        }
        if (!c.wantPending) {
            EXPECT_TRUE(state.m_strEmbeddedItemId.empty());
        }
        // No SetOpenFlag on a list.
        for (const Call& call : calls) EXPECT_NE(call.operation, "SetOpenFlag");
    }
}

// A list takes the pending embedded item after its own file attachments.
TEST_F(DistListWriterTest, PendingItemFollowsTheFileAttachments) {
    // Fills the slot by hand, as an embedded item written just before this list would leave it.
    Message copy = deleted.GetItems().Add(u"IPM.Note");
    copy.SetSubject(u"Inner");
    copy.Save();
    state.m_bEmbeddedPending = true;
    state.m_strEmbeddedItemId = copy.ItemId();
    state.m_nEmbeddedType = pst::PST_ITEM_MAIL;
    const auto item = DlTestItem([](pst::PstItem& i) {
        i.Mail().pSubject = pst::PstSubject{0, 0, "Team"};
        DlTestAttach(i, 9, "tiny.txt");
        DlTestAttach(i, 20, "a.txt");
    });
    Write(*item);
    DlTestLines got;
    for (const Call& c : calls)
        if (c.operation == "AddFile" || c.operation == "AddItem") got.push_back(c.operation);
    EXPECT_EQ(got, (DlTestLines{"AddFile", "AddFile", "AddItem"}));
    ASSERT_EQ(Saved(contacts).size(), 1u);
    const MessageModel& list = *Saved(contacts)[0];
    ASSERT_EQ(list.attachments.size(), 3u);
    EXPECT_FALSE(list.attachments[0].embedded);
    EXPECT_FALSE(list.attachments[1].embedded);
    EXPECT_TRUE(list.attachments[2].embedded);
    EXPECT_FALSE(state.m_bEmbeddedPending);
    // Filing the list must also report success through the shared state, not only empty the slot.
    EXPECT_TRUE(state.m_bItemWritten);
}

// A failed call skips its own step only; a failure while the item is made
// drops it and leaves the pending slot alone.
TEST_F(DistListWriterTest, FailedCallsAreContained) {
    struct Case {
        const char* name;
        // Asked about a call; returning true makes that call fail. Each row picks out one step of
        // the write.
        std::function<bool(const Call&)> fail;
        size_t wantSaved;
        size_t wantMembers;  // entries in each member property
        bool wantPrivate;    // the sensitivity put reached the item
    };
    const std::vector<Case> cases = {
        {"items collection", [](const Call& c) { return c.operation == "GetItems"; }, 0, 0, false},
        {"new item", [](const Call& c) { return c.operation == "Add" && c.object == "items"; }, 0, 0, false},
        {"message class", [](const Call& c) { return c.operation == "MessageClass"; }, 0, 0, false},
        {"message flags", [](const Call& c) { return c.tag == kMailTagMessageFlags; }, 0, 0, false},
        {"first member",
         [](const Call& c) {
             // The value is tested for text before it is compared, since other calls carry other
             // types. Only Ada's call fails, so Bob alone must remain: 1 member, not 0.
             const auto* s = std::get_if<std::u16string>(&c.value);
             return c.operation == "InvokeClassMethod" && s && *s == u"Ada";
         },
         1, 1, true},
        {"private marking", [](const Call& c) { return c.tag == kDistListTagAlternateRecipientAllowed; }, 1, 2, false},
        {"name", [](const Call& c) { return c.operation == "SetClassProperty"; }, 1, 2, true},
        {"save", [](const Call& c) { return c.operation == "Save" && c.object == "message"; }, 0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for every row, so the saved count is that of this row and not a running
        // total.
        UseSession(Session::CreateScratchStore());
        state.m_bEmbeddedPending = true;
        // With no id there is nothing to attach, so the slot stays pending even in rows where the
        // write runs to its end. That lets one check after the write serve all rows.
        state.m_strEmbeddedItemId = u"";
        state.m_nEmbeddedType = pst::PST_ITEM_MAIL;
        // Set once the session and its folder exist and cleared right after the write, so that
        // only the writer's own calls can fail, not the setup or the checks.
        fail = c.fail;
        const auto item = DlTestItem([](pst::PstItem& i) {
            DlTestMemberW(i, u"Ada", u"ada@x.example", u"SMTP");
            DlTestMemberW(i, u"Bob", u"bob@x.example", u"SMTP");
            i.Appointment().nPrivate = 1;
            i.Mail().pSubject = pst::PstSubject{0, 0, "Team"};
        });
        Write(*item);
        fail = nullptr;
        ASSERT_EQ(Saved(contacts).size(), c.wantSaved);
        // The slot (pending, with no id) is untouched in every case.
        EXPECT_TRUE(state.m_bEmbeddedPending);
        // With nothing saved there is no item to inspect, so the member and marking columns of
        // such rows are not read.
        if (!c.wantSaved) continue;
        const MessageModel& m = *Saved(contacts)[0];
        for (const auto& [id, p] : m.props) {
            if (p.type == PT_MV_BINARY) {
                EXPECT_EQ(std::get<std::vector<std::vector<uint8_t>>>(p.value).size(), c.wantMembers);
            }
        }
        // When an earlier put of the marking fails, the sensitivity put after it must not be
        // reached, while members and save go on. A failed member or name call leaves the marking
        // whole.
        EXPECT_EQ(m.props.count(TagId(kDistListTagSensitivity)) != 0, c.wantPrivate);
    }
}

// ---- A new PST read back --------------------------------------------------------

test::CommandRun DlTestCommand(const std::string& command) { return test::RunShell("TZ=UTC " + command); }

// Keeps a copy of each preview, so the page can still be checked after the engine's run has ended.
class DlTestPreviewSink : public pst::PstSink {
public:
    std::vector<pst::PstPreview> previews;
    void PreviewReady(const pst::PstPreview& preview) override { previews.push_back(preview); }
};

// Collects the nodes of distribution lists and ignores other items. It stores plain pointers it
// does not own, so they must be used while the index and the run still stand.
class DlTestListSink : public pst::PstListSink {
public:
    std::vector<const pst::PstNode*> lists;
    void Item(const pst::PstListedItem& listed) override {
        if (listed.item->nType == pst::PST_ITEM_DISTLIST) lists.push_back(listed.node);
    }
};

TEST_F(DistListWriterTest, NewPstIsReadBackWithItsMembers) {
    const fs::path pst = dir.path() / "lists.pst";
    Session s = Session::CreatePstStore(pst, u"Recovered");
    // The writer has to be in place before Logoff, the step after which the file is expected on
    // disk.
    s.SetStoreWriter(WritePstFile);
    UseSession(s);
    // The target store is Unicode although the source is ANSI, so the 8-bit names must be
    // converted on the way. This is also why the Unicode scanner and engine read the file back.
    state.m_bUnicodeStore = true;
    // An ANSI source list: 8-bit members of the code page.
    app.m_nPstKind = pst::PST_KIND_ANSI;
    const auto item = DlTestItem([](pst::PstItem& i) {
        DlTestMemberA(i, "Ada Lovelace", "ada@engines.example", "SMTP");
        DlTestMemberA(i, "Zo\xEB Babbage", "zoe@engines.example", "SMTP");
        i.Mail().pSubject = pst::PstSubject{0, 0, "Engine team"};
        i.Mail().pszBody = "The engine builders.";
    });
    Write(*item);
    ASSERT_EQ(Saved(contacts).size(), 1u);
    // Closes the session before the file is opened by any reader.
    session.Logoff();
    ASSERT_TRUE(fs::exists(pst));

    pst::PstIndex index;
    pst::CPstScannerUnicode scanner;
    pst::CPstEngineUnicode engine;
    std::string error;
    // The reading order matters: the scan fills the index, the run begins on that index, the walk
    // finds the list's node, and the preview needs that node before EndRun.
    ASSERT_TRUE(scanner.ScanFile(index, pst.string(), nullptr, &error)) << error;
    ASSERT_TRUE(engine.BeginRun(index, pst.string(), &error)) << error;
    DlTestListSink list;
    ASSERT_TRUE(engine.WalkItems(list, true));
    ASSERT_EQ(list.lists.size(), 1u);
    DlTestPreviewSink sink;
    test::TempDir preview;
    ASSERT_TRUE(engine.PreviewItem(list.lists[0], sink, preview.path()));
    engine.EndRun();
    ASSERT_EQ(sink.previews.size(), 1u);
    // The page must show names and addresses alike. "Zoë Babbage" went in as the byte \xEB, so
    // finding it in UTF-8 proves the conversion through the whole path.
    const std::string& page = sink.previews[0].m_strHtmlBody;
    for (const char* want :
         {"Engine team", "Ada Lovelace", "ada@engines.example", "Zoë Babbage", "zoe@engines.example"})
        EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
    // The peers last: a missing one skips only what follows.
    REQUIRE_TOOL("pffexport");
    {
        const fs::path target = dir.path() / "pff";
        const fs::path log = dir.path() / "pff.log";
        const auto run = DlTestCommand("pffexport -q -m all -l '" + log.string() + "' -t '" + target.string() + "' '" +
                                       pst.string() + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // A zero exit status is not enough here: the tool's log is searched too, for anything it
        // was unable to read.
        EXPECT_EQ(text.find("unable"), std::string::npos) << text;
        EXPECT_TRUE(
            fs::is_directory(target.string() + ".export/Top of Personal Folders/Contacts/DistributionList00001"))
            << run.output;
    }
    REQUIRE_TOOL("readpst");
    {
        // readpst converts no distribution list, but reads and names it
        // in its debug log.
        const fs::path target = dir.path() / "readpst";
        const fs::path log = dir.path() / "readpst.log";
        fs::create_directories(target);
        // Parallel jobs are turned off with -j 0, and -d with -L 2 writes the debug log that the
        // checks below search.
        const auto run = DlTestCommand("readpst -j 0 -S -cv -L 2 -d '" + log.string() + "' -o '" + target.string() +
                                       "' '" + pst.string() + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        std::ifstream in(log, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const char* want : {"Message class IPM.DistList [13]", "Engine team"})
            EXPECT_NE(text.find(want), std::string::npos) << want;
        // Skipped is the expected result for a list: 0 done and 1 skipped shows that the folder
        // held exactly one item and that it was seen.
        EXPECT_NE(run.output.find("\"Contacts\" - 0 items done, 1 items skipped."), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace morvane::mapi
