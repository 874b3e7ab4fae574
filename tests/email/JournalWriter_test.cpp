// The journal item writer over the recording session: the PSETID_Log
// properties, side effects, companies and private flag of items of both
// source layouts, the containment of failed calls, the order of the frame's
// steps around them; then a new PST with a journal entry read back by
// pffexport and the program's own reader.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "PffexportFields.h"
#include "PstReadBack.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/ItemWriterFrame.h"
#include "email/JournalWriter.h"
#include "email/MapiDate.h"
#include "email/MapiSession.h"
#include "email/NoteWriter.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstItem.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using JwLines = std::vector<std::string>;
using JwFill = std::function<void(pst::PstItem&)>;

// ---- Describing calls -------------------------------------------------------------

std::string JwHex(uint32_t v, int digits) {
    // The digit count is a minimum width, not a cut: a larger value prints in full. Eight hex
    // digits are the most a uint32_t needs, and the buffer holds them for both widths used here, 4
    // and 8.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// Each non-empty text starts with a space, so JwDescribe can append it straight to the operation
// or tag. A call without a value adds nothing. A 16-bit integer is marked "i2" so that a put of
// the wrong integer width fails the comparison; a type without a branch shows as "?".
std::string JwValueText(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "";
    if (const auto* i = std::get_if<int16_t>(&v)) return " i2 " + std::to_string(*i);
    if (const auto* i = std::get_if<int32_t>(&v)) return " " + std::to_string(*i);
    if (const auto* s = std::get_if<std::u16string>(&v)) return " '" + Utf16ToUtf8(*s) + "'";
    // Dates are shown as Unix seconds, going through FILETIME ticks, so an expected line can be
    // built from the same constant that filled the source item.
    if (const auto* d = std::get_if<OleDate>(&v))
        return " date " + std::to_string(pst::FileTimeToUnixTime(OleDateToFileTime(*d).ticks));
    // A slot without a string shows as "-" with no quotes, which keeps it apart from an empty
    // string, shown as ''. Slots 'A', 'B' and an empty one read ['A'|'B'|-].
    if (const auto* mv = std::get_if<MvStrings>(&v)) {
        std::string out = " [";
        for (size_t i = 0; i < mv->size(); ++i) {
            if (i) out += "|";
            out += (*mv)[i] ? "'" + Utf16ToUtf8(*(*mv)[i]) + "'" : "-";
        }
        return out + "]";
    }
    return " ?";
}

// A lookup shows its LID (or name); a put of a named property shows its
// type bits only, since the id depends on the order the store met the names.
std::string JwDescribe(const Call& c) {
    // Lookups come first because the LID sits in the value, where the general path would print it
    // in decimal. LID 0x8706 gives "NamedTag 8706"; a lookup by name falls through to the quoted
    // text, as in "NamedTag 'Keywords'".
    if (c.operation == "NamedTag") {
        if (const auto* lid = std::get_if<int32_t>(&c.value)) return "NamedTag " + JwHex(*lid, 4);
        return "NamedTag" + JwValueText(c.value);
    }
    std::string out = c.operation;
    // The low 16 bits of a tag are its type, so a put of a named date reads "named:0040" whichever
    // id the store gave it. Other tags print all eight digits, and a call with tag 0 prints none.
    if (c.operation == "SetField" && TagId(c.tag) >= NameMap::kFirstNamedId)
        out += " named:" + JwHex(c.tag & 0xFFFF, 4);
    else if (c.tag != 0) out += " " + JwHex(c.tag, 8);
    return out + JwValueText(c.value);
}

// ---- Source items -----------------------------------------------------------------------

// 2026-03-18 14:05:07 and 14:47:09 UTC; 2013-06-01 12:00:00 UTC; 1960-01-01.
constexpr int64_t kJwStart = 1773842707;
// The two times lie 2522 seconds apart, 42 minutes and 2 seconds. Cases that set both also set
// their own duration, such as 30, and expect that number back, so the duration has to come from
// its source field and not from the times.
constexpr int64_t kJwEnd = 1773845229;
constexpr int64_t kJw2013 = 1370088000;
// Negative as Unix time but still positive as a FILETIME, which counts from 1601; it tests the
// lower bound on dates and not a broken value.
constexpr int64_t kJw1960 = -315619200;

std::unique_ptr<pst::PstItem> JwItem(const JwFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    // The type is set before the fill runs, so a fill can replace it; the PST suite does this to
    // turn its inner item into a sticky note.
    item->nType = pst::PST_ITEM_JOURNAL;
    if (fill) fill(*item);
    return item;
}

// Entries are taken as raw bytes in the source's own layout: callers pass them through SourceLe
// for a Unicode file and as plain 8-bit text for an ANSI one. The byte count is taken from the
// finished buffer, so the two always agree.
void JwCompanies(pst::PstItem& item, const std::vector<std::string>& entries) {
    item.Journal().pCompanies = SourceMultiRaw(entries);
    item.Journal().cbCompanies = static_cast<uint32_t>(item.Journal().pCompanies->size());
}

// Appends an attachment whose size field matches its data, then points the item's current
// attachment back at the head of the list, so that after several appends it is still the first
// one. The reference stays tied to the item.
pst::PstAttachment& JwAttach(pst::PstItem& item, const std::string& name, const std::string& data) {
    pst::PstAttachment* a = item.AppendAttachment();
    a->pData = std::vector<uint8_t>(data.begin(), data.end());
    a->cbData = static_cast<uint32_t>(data.size());
    a->pszLongFileName = name;
    item.pCurAttachment = item.pAttachments.get();
    return *a;
}

// ---- The fixture ---------------------------------------------------------------------------

class JournalWriterTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    // Every test starts with a scratch store, an empty journal folder and the Unicode source
    // layout; the table test changes the layout case by case.
    void SetUp() override {
        journal = UseSession(Session::CreateScratchStore(), u"Journal", u"IPF.Journal");
        app.m_nPstKind = pst::PST_KIND_UNICODE;
    }

    void Write(const pst::PstItem& item, int embedded = 0) { Write(item, embedded, journal); }
    void Write(const pst::PstItem& item, int embedded, const Folder& target) {
        // The recording is cleared before each write, so Puts, Ops and Called see the latest item
        // alone. The folders are not cleared: saved messages add up within a test.
        calls.clear();
        WriteJournalItem(state, item, embedded, target);
    }

    // The lookups and by-tag puts of the message, in order.
    JwLines Puts() const {
        // Only calls on the message object count here, which leaves out by-tag puts made on
        // attachments or other objects.
        JwLines lines;
        for (const Call& c : calls)
            if (c.object == "message" && (c.operation == "NamedTag" || c.operation == "SetField"))
                lines.push_back(JwDescribe(c));
        return lines;
    }
    JwLines Ops(const std::set<std::string>& ops) const {
        JwLines lines;
        // Calls on all objects are kept, in the order they were made. A save is prefixed with its
        // object, because the order of the attachment's save and the message's save is part of
        // what the tests check.
        for (const Call& c : calls)
            if (ops.count(c.operation)) lines.push_back(c.operation == "Save" ? c.object + " Save" : JwDescribe(c));
        return lines;
    }
    bool Called(const std::string& op) const {
        for (const Call& c : calls)
            if (c.operation == op) return true;
        return false;
    }

    Folder journal;
};

// The first put expected on every journal message that has been created. An item without mail
// fields still gets its message flags, with the value 1.
const std::string kJwFlagsWithoutMail = "SetField 0E070003 1";
// The private-flag block as a unit: one lookup and four puts in a fixed order. It is expected
// whole or not at all, except when a put inside it fails.
const JwLines kJwPrivacy = {"NamedTag 8506", "SetField named:000B i2 1", "SetField 0002000B i2 0",
                            "SetField 002B000B i2 1", "SetField 00360003 2"};

// Joins the parts in the order given, so a case can spell out its own lines and reuse the shared
// blocks.
JwLines JwJoin(std::initializer_list<JwLines> parts) {
    JwLines out;
    for (const JwLines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- The journal's properties ----------------------------------------------------------------

TEST_F(JournalWriterTest, JournalPropertiesPerSourceItem) {
    // The wanted list is the complete output of Puts, so a case fails on an extra or misplaced
    // lookup as well as on a missing one. The kind picks the source layout in which the fill's
    // bytes must be written.
    struct Case {
        const char* name;
        int kind;
        JwFill fill;
        JwLines want;
    };
    // In the case with a fraction, the 7'000'000 added ticks of 100 ns are 0.7 seconds. The
    // expected time stays 1370088000; rounding up would show 1370088001.
    const Case cases[] = {
        {"every field", pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // Sets all the fields to fix the order of the puts: start, end, duration, type, side
             // effects, companies, privacy. The type text goes out under two LIDs, 8700 and 8712.
             // A private value of 2 counts as private just as 1 does, and side effects 0x400 show
             // as 1024.
             pst::PstJournalFields& j = i.Journal();
             j.pLogStart = SourceFileTime(SourceTicks(kJwStart));
             j.pLogEnd = SourceFileTime(SourceTicks(kJwEnd));
             j.nLogDuration = 30;
             j.pszLogType = "Phone call";
             j.nSideEffects = 0x400;
             JwCompanies(i, {SourceLe("Acme"), SourceLe("B\xc3\xb6lt")});
             i.Appointment().nPrivate = 2;
         },
         JwJoin({{kJwFlagsWithoutMail, "NamedTag 8706", "SetField named:0040 date " + std::to_string(kJwStart),
                  "NamedTag 8708", "SetField named:0040 date " + std::to_string(kJwEnd), "NamedTag 8707",
                  "SetField named:0003 30", "NamedTag 8700", "SetField named:001E 'Phone call'", "NamedTag 8712",
                  "SetField named:001E 'Phone call'", "NamedTag 8510", "SetField named:0003 1024", "NamedTag 8539",
                  "SetField named:101E ['Acme'|'B\xc3\xb6lt']"},
                 kJwPrivacy})},
        // Absent, zero, negative and pre-1970 values write nothing; an empty
        // type text is still written twice.
        {"empty fields",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // None of the skipped values may cause even a lookup: the wanted list has no 8706,
             // 8708, 8707, 8510, 8539 or 8506. The type text is judged by presence and not by
             // length, so "" is still written.
             pst::PstJournalFields& j = i.Journal();
             j.pLogStart = SourceFileTime(0);
             j.pLogEnd = SourceFileTime(SourceTicks(kJw1960));
             j.nLogDuration = -5;
             j.pszLogType = "";
             j.nSideEffects = INT32_MIN;
             i.Appointment().nPrivate = 0;
         },
         {kJwFlagsWithoutMail, "NamedTag 8700", "SetField named:001E ''", "NamedTag 8712", "SetField named:001E ''"}},
        {"short FILETIME values",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // A FILETIME takes eight bytes, so seven bytes and an empty buffer are both present
             // but too short to read. The duration of 1, the smallest that is written, shows that
             // the writer carries on after them.
             i.Journal().pLogStart = std::vector<uint8_t>(7, 0x40);
             i.Journal().pLogEnd = std::vector<uint8_t>();
             i.Journal().nLogDuration = 1;
         },
         {kJwFlagsWithoutMail, "NamedTag 8707", "SetField named:0003 1"}},
        // The time is cut to whole seconds of its UTC reading.
        {"log end only, fraction of a second",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) { i.Journal().pLogEnd = SourceFileTime(SourceTicks(kJw2013) + 7'000'000); },
         {kJwFlagsWithoutMail, "NamedTag 8708", "SetField named:0040 date " + std::to_string(kJw2013)}},
        {"no journal fields, private", pst::PST_KIND_UNICODE, [](pst::PstItem& i) { i.Appointment().nPrivate = 1; },
         JwJoin({{kJwFlagsWithoutMail}, kJwPrivacy})},
        {"non-ASCII type, Unicode file",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) { i.Journal().pszLogType = "R\xc3\xa9union \xe4\xbc\x9a\xe8\xad\xb0"; },
         {kJwFlagsWithoutMail, "NamedTag 8700", "SetField named:001E 'R\xc3\xa9union \xe4\xbc\x9a\xe8\xad\xb0'",
          "NamedTag 8712", "SetField named:001E 'R\xc3\xa9union \xe4\xbc\x9a\xe8\xad\xb0'"}},
        {"ANSI file",
         pst::PST_KIND_ANSI,
         [](pst::PstItem& i) {
             // In an ANSI file the texts are single-byte, so the company entries skip SourceLe.
             // Byte E9 has to come out as the character that UTF-8 spells C3 A9, the form in which
             // the expected lines are written.
             i.Journal().pszLogType = "R\xe9union";
             JwCompanies(i, {"Acme", "B\xf6lt"});
         },
         {kJwFlagsWithoutMail, "NamedTag 8700", "SetField named:001E 'R\xc3\xa9union'", "NamedTag 8712",
          "SetField named:001E 'R\xc3\xa9union'", "NamedTag 8539", "SetField named:101E ['Acme'|'B\xc3\xb6lt']"}},
        // A type text ends at its first NUL.
        {"type with NUL",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) { i.Journal().pszLogType = std::string("Fax\0junk", 8); },
         {kJwFlagsWithoutMail, "NamedTag 8700", "SetField named:001E 'Fax'", "NamedTag 8712",
          "SetField named:001E 'Fax'"}},
        // 50 companies are refused as a whole; an empty entry leaves an
        // empty slot at the end.
        {"50 companies",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) { JwCompanies(i, std::vector<std::string>(50, SourceLe("C"))); },
         {kJwFlagsWithoutMail}},
        {"empty company entry",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // The empty entry stands in the middle on purpose: the filled ones close up to 'A',
             // 'B', while the array keeps three slots and the last stays empty.
             JwCompanies(i, {SourceLe("A"), "", SourceLe("B")});
         },
         {kJwFlagsWithoutMail, "NamedTag 8539", "SetField named:101E ['A'|'B'|-]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout has to be set before the write, because the writer reads the item's bytes
        // according to it.
        app.m_nPstKind = c.kind;
        auto item = JwItem(c.fill);
        // All cases write into one folder, so each compares with the count before it. Every case
        // must add exactly one message, even the one whose companies are refused: a bad field
        // never costs the entry.
        const size_t before = Saved(journal).size();
        Write(*item);
        EXPECT_EQ(Puts(), c.want);
        EXPECT_EQ(Saved(journal).size(), before + 1);
    }
}

// The upper limit from its accepted side: 49 entries are written, where 50 in the table above
// leave out the whole property.
TEST_F(JournalWriterTest, FortyNineCompaniesAreWritten) {
    auto item = JwItem([](pst::PstItem& i) { JwCompanies(i, std::vector<std::string>(49, SourceLe("C"))); });
    Write(*item);
    const JwLines puts = Puts();
    // The flags put, the lookup and the companies put. This has to be an assertion that stops the
    // test, since the lines below index into the list.
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[1], "NamedTag 8539");
    std::string want = "SetField named:101E [";
    // The separator comes before every entry but the first, matching the form JwValueText gives.
    for (int k = 0; k < 49; ++k) want += k ? "|'C'" : "'C'";
    EXPECT_EQ(puts[2], want + "]");
}

// The values reach the store under their PSETID_Log names, the texts as
// Unicode strings whatever the tag's type said.
TEST_F(JournalWriterTest, StoredUnderTheirNamedProperties) {
    // The recorded calls show only the type bits of a named put, so this test goes on to the
    // stored message and checks the name, type and value that ended up there.
    auto item = JwItem([](pst::PstItem& i) {
        i.Journal().pLogStart = SourceFileTime(SourceTicks(kJwStart));
        i.Journal().nLogDuration = 42;
        i.Journal().pszLogType = "Phone call";
    });
    Write(*item);
    ASSERT_EQ(Saved(journal).size(), 1u);
    const MessageModel& saved = *Saved(journal).back();
    // The store's own name map turns a property set and LID into the id it assigned, so the test
    // does not depend on the order in which names were first met.
    const NameMap& names = session.GetDefaultStore().Model()->names;
    const Guid log = *ParseGuidText(kJournalPsetidLog);
    // Returns null in two cases: the store never met the name, or it knows the name but this
    // message has no such property. Both mean that nothing was stored.
    const auto stored = [&](int32_t lid) -> const Property* {
        const std::optional<PropId> id = names.Find(NamedProp{log, static_cast<uint32_t>(lid)});
        if (!id) return nullptr;
        const auto it = saved.props.find(*id);
        return it == saved.props.end() ? nullptr : &it->second;
    };
    struct Want {
        int32_t lid;
        uint16_t type;
        PropValue value;
    };
    // The type texts are expected as PT_UNICODE although the recorded puts carry type 001E. The
    // start is compared in full ticks, which is stricter than the whole seconds of the call texts.
    const Want wants[] = {
        {kJournalLidLogStart, PT_SYSTIME, PropValue{FileTime{SourceTicks(kJwStart)}}},
        {kJournalLidLogDuration, PT_LONG, PropValue{int32_t{42}}},
        {kJournalLidLogType, PT_UNICODE, PropValue{std::u16string(u"Phone call")}},
        {kJournalLidLogTypeDesc, PT_UNICODE, PropValue{std::u16string(u"Phone call")}},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.lid);
        const Property* p = stored(w.lid);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, w.type);
        EXPECT_TRUE(p->value == w.value);
    }
    // The source item has no log end, so nothing may be stored for it.
    EXPECT_EQ(stored(kJournalLidLogEnd), nullptr);
}

// ---- Failed calls --------------------------------------------------------------------------------

TEST_F(JournalWriterTest, AFailedCallSkipsOnlyItsProperty) {
    // Each case makes one chosen call fail and lists every lookup and put still expected. A
    // failing call is itself recorded, so a failed put remains in the list and a failed lookup
    // shows without the put that would follow it.
    struct Case {
        const char* name;
        const char* op;
        int32_t afterLid;  // the failing call follows the lookup of this LID (0: any)
        PropTag tag;       // and has this tag (0: any)
        JwLines want;
    };
    // These pieces are shared by the cases below, so what differs between their lists is the
    // effect of the failure alone.
    const std::string start = "SetField named:0040 date " + std::to_string(kJwStart);
    const std::string end = "SetField named:0040 date " + std::to_string(kJwEnd);
    const JwLines tail = {"NamedTag 8539", "SetField named:101E ['Acme']"};
    // When the put of the type under 8700 fails, the lookup of 8712 is missing as well: the two
    // type properties form one block that ends at its first failure. The other cases lose only the
    // rest of their own block, and the properties after it follow as usual.
    const Case cases[] = {
        {"log start lookup", "NamedTag", kJournalLidLogStart, 0,
         JwJoin({{kJwFlagsWithoutMail, "NamedTag 8706", "NamedTag 8708", end, "NamedTag 8707", "SetField named:0003 30",
                  "NamedTag 8700", "SetField named:001E 'Log'", "NamedTag 8712", "SetField named:001E 'Log'",
                  "NamedTag 8510", "SetField named:0003 4"},
                 tail,
                 kJwPrivacy})},
        {"type put", "SetField", kJournalLidLogType, 0,
         JwJoin({{kJwFlagsWithoutMail, "NamedTag 8706", start, "NamedTag 8708", end, "NamedTag 8707",
                  "SetField named:0003 30", "NamedTag 8700", "SetField named:001E 'Log'", "NamedTag 8510",
                  "SetField named:0003 4"},
                 tail,
                 kJwPrivacy})},
        {"side effects put", "SetField", kJournalLidSideEffects, 0,
         JwJoin({{kJwFlagsWithoutMail, "NamedTag 8706", start, "NamedTag 8708", end, "NamedTag 8707",
                  "SetField named:0003 30", "NamedTag 8700", "SetField named:001E 'Log'", "NamedTag 8712",
                  "SetField named:001E 'Log'", "NamedTag 8510", "SetField named:0003 4"},
                 tail,
                 kJwPrivacy})},
        // The second put of the private-flag block ends the block.
        {"second privacy put", "SetField", 0, kFrameTagAlternateRecipientAllowed,
         JwJoin({{kJwFlagsWithoutMail, "NamedTag 8706", start, "NamedTag 8708", end, "NamedTag 8707",
                  "SetField named:0003 30", "NamedTag 8700", "SetField named:001E 'Log'", "NamedTag 8712",
                  "SetField named:001E 'Log'", "NamedTag 8510", "SetField named:0003 4"},
                 tail,
                 {"NamedTag 8506", "SetField named:000B i2 1", "SetField 0002000B i2 0"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every property is present in the source, so a line missing from the result can only come
        // from the failed call.
        auto item = JwItem([](pst::PstItem& i) {
            pst::PstJournalFields& j = i.Journal();
            j.pLogStart = SourceFileTime(SourceTicks(kJwStart));
            j.pLogEnd = SourceFileTime(SourceTicks(kJwEnd));
            j.nLogDuration = 30;
            j.pszLogType = "Log";
            j.nSideEffects = 4;
            JwCompanies(i, {SourceLe("Acme")});
            i.Appointment().nPrivate = 1;
        });
        // The LID of the latest lookup. A put carries an id that varies with the store, so the
        // hook recognises it by the lookup made just before it.
        int32_t lastLid = 0;
        fail = [&](const Call& call) {
            // Updated before the test below, so a case that fails a lookup matches that very
            // lookup. A lookup by name leaves the value as it was.
            if (call.operation == "NamedTag")
                if (const auto* lid = std::get_if<int32_t>(&call.value)) lastLid = *lid;
            return call.operation == c.op && (c.afterLid == 0 || lastLid == c.afterLid) &&
                   (c.tag == 0 || call.tag == c.tag);
        };
        const size_t before = Saved(journal).size();
        // Cleared for each case, since the previous one left it true and the check at the end
        // would otherwise prove nothing.
        state.m_bItemWritten = false;
        Write(*item);
        // The hook holds references to this round's case and LID, so it must be gone before they
        // are.
        fail = nullptr;
        EXPECT_EQ(Puts(), c.want);
        EXPECT_EQ(Saved(journal).size(), before + 1);
        EXPECT_TRUE(state.m_bItemWritten);
    }
}

// A failure of the calls that make the item drops it before any journal
// property is tried.
TEST_F(JournalWriterTest, AFailedCreationDropsTheItem) {
    // Four points at which making the message can fail, in the order given here. A tag of 0
    // matches any call of that name; the last case needs the tag to single out the flags put from
    // other by-tag puts.
    const std::pair<const char*, PropTag> cases[] = {
        {"GetItems", 0}, {"Add", 0}, {"MessageClass", 0}, {"SetField", kFrameTagMessageFlags}};
    for (const auto& [op, tag] : cases) {
        SCOPED_TRACE(op);
        auto item = JwItem([](pst::PstItem& i) {
            i.Journal().pszLogType = "Log";
            SourceSubject(i, "dropped");
        });
        state.m_bItemWritten = false;
        // A marker value that the writer's normal finish would replace with the journal category.
        // Finding 99 afterwards shows that the finish did not run.
        app.m_nPstCategory = 99;
        // The copies in the capture list are needed because op and tag are structured bindings,
        // which a lambda cannot capture directly before C++20.
        fail = [&, op = op, tag = tag](const Call& call) {
            return call.operation == op && (tag == 0 || call.tag == tag);
        };
        // Written as an embedded item, so that a success would set the pending flag; the check
        // below then shows that a dropped item is not announced to the next one.
        Write(*item, 1);
        fail = nullptr;
        EXPECT_TRUE(Saved(journal).empty());
        EXPECT_FALSE(Called("NamedTag"));
        EXPECT_FALSE(Called("Save"));
        EXPECT_FALSE(state.m_bItemWritten);
        EXPECT_FALSE(state.m_bEmbeddedPending);
        EXPECT_EQ(app.m_nPstCategory, 99);
    }
}

// ---- The frame's steps around the journal's own ------------------------------------------------------

// Own properties, the pending embedded item, contacts, categories, subject,
// body, attachments, then the finish with category 3 and pending type 10.
TEST_F(JournalWriterTest, StepsRunInTheirOrderAndTheEntryIsFinished) {
    // An embedded item takes two steps. It is first saved in the deleted-items folder and marked
    // pending in the shared state; the next item written picks it up as an attachment.
    auto inner = JwItem([](pst::PstItem& i) { SourceSubject(i, "inner entry"); });
    Write(*inner, 1, deleted);
    ASSERT_EQ(Saved(deleted).size(), 1u);
    EXPECT_TRUE(state.m_bEmbeddedPending);
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_JOURNAL);
    EXPECT_EQ(app.m_nPstCategory, kJournalCategory);

    // Fills a field for each of the frame's steps, so that every one leaves a call whose place can
    // be checked.
    auto outer = JwItem([](pst::PstItem& i) {
        i.Journal().nLogDuration = 5;
        i.Mail().nMessageFlags = 0x11;
        i.Mail().nImportance = 2;
        i.Mail().pContacts = SourceMultiRaw({SourceLe("Ada")});
        i.Mail().cbContacts = static_cast<uint32_t>(i.Mail().pContacts->size());
        i.Mail().pKeywords = SourceMultiRaw({SourceLe("Red")});
        i.Mail().cbKeywords = static_cast<uint32_t>(i.Mail().pKeywords->size());
        SourceSubject(i, "outer");
        i.Mail().pszBody = "plain text";
        JwAttach(i, "notes.txt", "twelve bytes");
    });
    // Both values were set by the inner write. Resetting them makes the checks after the outer
    // write show what that write did.
    app.m_nPstCategory = 0;
    state.m_bItemWritten = false;
    Write(*outer);
    // The importance and the RTF body are in the filter but not in the wanted list, so neither may
    // be called, even though the source has importance 2. The pending item is attached after the
    // journal's own 8707 and before the lookups for contacts and categories; the attachment is
    // saved before the message.
    EXPECT_EQ(
        Ops({"NamedTag", "AddItem", "Subject", "Body", "RtfBody", "Importance", "AddFile", "Save", "FileInFolder"}),
        (JwLines{"NamedTag 8707", "AddItem 'inner entry'", "NamedTag 853A", "NamedTag 'Keywords'",
                 "Subject 0037001F 'outer'", "Body 1000001F 'plain text'",
                 "AddFile '" + (work / "0notes.txt").string() + "'", "attachment Save", "message Save",
                 "FileInFolder"}));
    // The source flags are 0x11, but the first put carries 1: bit 0x10 does not reach the message.
    EXPECT_EQ(Puts().front(), "SetField 0E070003 1");
    EXPECT_TRUE(state.m_bItemWritten);
    EXPECT_EQ(app.m_nPstCategory, kJournalCategory);
    EXPECT_FALSE(state.m_bEmbeddedPending);
    // Once attached, the inner item must have left its folder, or the store would hold it twice.
    EXPECT_TRUE(Saved(deleted).empty());
    const MessageModel& saved = *Saved(journal).back();
    // The embedded item comes first and the file second. The work folder must be empty again, so
    // the temporary copy used to attach the file is gone too.
    ASSERT_EQ(saved.attachments.size(), 2u);
    EXPECT_TRUE(saved.attachments[0].embedded);
    EXPECT_TRUE(fs::is_empty(state.m_szWorkDir));
}

TEST_F(JournalWriterTest, WithoutMailFieldsTheEntryGoesStraightToItsSave) {
    // The fill never asks for mail fields, so the item has none. Subject, body and even the
    // attachment it does have are then passed over, yet the entry is still saved.
    auto item = JwItem([](pst::PstItem& i) {
        i.Journal().pszLogType = "Log";
        JwAttach(i, "skipped.txt", "twelve bytes");
    });
    Write(*item);
    EXPECT_FALSE(Called("Subject"));
    EXPECT_FALSE(Called("Body"));
    EXPECT_FALSE(Called("AddFile"));
    EXPECT_TRUE(Called("Save"));
    EXPECT_EQ(Saved(journal).size(), 1u);
}

// A failed subject still leaves the body, the attachments and the save.
TEST_F(JournalWriterTest, AFailedSubjectStillSavesTheEntry) {
    auto item = JwItem([](pst::PstItem& i) {
        SourceSubject(i, "lost");
        i.Mail().pszBody = "kept";
        JwAttach(i, "a.txt", "twelve bytes");
    });
    fail = [](const Call& c) { return c.operation == "Subject"; };
    Write(*item);
    fail = nullptr;
    EXPECT_TRUE(Called("Body"));
    EXPECT_TRUE(Called("AddFile"));
    ASSERT_EQ(Saved(journal).size(), 1u);
    EXPECT_TRUE(state.m_bItemWritten);
    // The message is saved without any subject property, and not with an empty one.
    EXPECT_EQ(Saved(journal).back()->props.count(TagId(prop::kSubject)), 0u);
}

// ---- A new PST read back ----------------------------------------------------------------------------------

// The first value line of each named property in a pffexport item-values
// dump, as "hh hh ..." under the LID it maps to ("8706").
std::map<std::string, std::string> JwNamedValues(const std::string& text) {
    // The scan works as a small state machine: a mapping line sets the LID, the next line at
    // offset zero supplies the bytes, and the LID is then cleared. If a LID appears twice, the
    // later value wins.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string lid;
    for (std::string line; std::getline(in, line);) {
        if (const size_t at = line.find("Maps to entry type:"); at != std::string::npos) {
            // The LID is read as the last four characters of the mapping line, so a line that
            // ended in anything else would give a wrong key.
            lid = line.substr(line.size() >= 4 ? line.size() - 4 : 0);
            continue;
        }
        // Value lines with a non-zero offset are passed over, and so is the value of a property
        // with no mapping line before it.
        if (lid.empty() || line.rfind("0x00000000:", 0) != 0) continue;
        // The prefix "0x00000000:" is 11 characters long, so the rest starts with the byte
        // columns.
        std::istringstream bytes(line.substr(11));
        std::string hex;
        for (std::string token; bytes >> token && token.size() == 2 && std::isxdigit(token[0]) &&
                                std::isxdigit(token[1]) && hex.size() < 16 * 3;)
            hex += (hex.empty() ? "" : " ") + token;
        out[lid] = hex;
        // Without this, the first line of a later unnamed property would be stored under this LID.
        lid.clear();
    }
    return out;
}

// Lowest byte first, as the values lie in the file, and in lower case as the dump prints them: 42
// over four bytes gives "2a 00 00 00".
std::string JwHexBytes(uint64_t value, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + JwHex(static_cast<uint8_t>(value >> (8 * i)), 2);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// A journal entry with its log fields, a non-ASCII subject and body, an
// attachment and an embedded sticky note.
class JournalWriterPstTest : public ::testing::Test {
protected:
    // Builds the PST once for the whole suite; the tests then only read it. The guard keeps a
    // second call from building another file while the first is in use.
    static void SetUpTestSuite() {
        if (s_dir) return;
        s_dir = std::make_unique<test::TempDir>();
        s_path = s_dir->path() / "journal.pst";
        NewPstOutput out(s_path, s_dir->path() / "work", u"Journal store");
        PstExportState& state = out.state;
        Session& s = out.session;
        Store& store = out.store;
        Folders top = store.GetRootFolder().GetFolders();
        Folder deletedItems = top.GetFolder(u"Deleted Items");
        Folder journal = top.AddFolder(u"Journal", u"IPF.Journal");

        // The fill replaces the journal type that JwItem set, so the embedded item is of another
        // kind than the entry that takes it in.
        auto inner = JwItem([](pst::PstItem& i) {
            i.nType = pst::PST_ITEM_STICKY_NOTE;
            SourceSubject(i, "Inner note");
        });
        // Must come before the entry: it leaves the note pending in the state that
        // WriteJournalItem then reads.
        WriteStickyNoteItem(state, *inner, 1, deletedItems);
        auto entry = JwItem([](pst::PstItem& i) {
            pst::PstJournalFields& j = i.Journal();
            j.pLogStart = SourceFileTime(SourceTicks(kJwStart));
            j.pLogEnd = SourceFileTime(SourceTicks(kJwEnd));
            j.nLogDuration = 42;
            j.pszLogType = "Phone call";
            JwCompanies(i, {SourceLe("Acme")});
            SourceSubject(i, "Call with Ren\xc3\xa9");
            i.Mail().pszBody = "Talked about the \xe2\x82\xac budget.";
            JwAttach(i, "minutes.txt", "minutes of the call\n");
        });
        WriteJournalItem(state, *entry, 0, journal);
        // Copied to a static because the state belongs to the local output object, which ends with
        // this function.
        s_written = state.m_bItemWritten;
        // The session is closed before any test opens the file for reading.
        s.Logoff();
        s_leftOver = state.m_bEmbeddedPending || !fs::is_empty(state.m_szWorkDir);
    }

    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_path;
    // Both flags start at their failing values, so a setup that stops early fails the first test
    // and does not pass unnoticed.
    static inline bool s_written = false;
    static inline bool s_leftOver = true;
};

TEST_F(JournalWriterPstTest, TheEntryIsWrittenAndNothingIsLeftOver) {
    EXPECT_TRUE(s_written);
    EXPECT_FALSE(s_leftOver);
    EXPECT_GT(fs::file_size(s_path), 0u);
}

TEST_F(JournalWriterPstTest, PffexportReadsTheEntry) {
    REQUIRE_TOOL("pffexport");
    test::TempDir out;
    const fs::path target = out.path() / "pff";
    // The fixed time zone keeps the export independent of the machine's settings. The -d option
    // makes pffexport write the item values, from which the named properties are read below; the
    // tool adds ".export" to the target name itself.
    const auto run = test::RunShell("TZ=UTC pffexport -q -d -m all -t '" + target.string() + "' '" + s_path.string() +
                                    "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path entry = fs::path(target.string() + ".export") / "Top of Personal Folders/Journal/Activity00001";
    ASSERT_TRUE(fs::is_directory(entry)) << run.output;
    const auto fields = PffexportFields(ReadFileText(entry / "Activity.txt"));
    const std::pair<const char*, const char*> wants[] = {
        {"Subject", "Call with Ren\xc3\xa9"},
    };
    for (const auto& [key, value] : wants) {
        const auto it = fields.find(key);
        EXPECT_TRUE(it != fields.end() && it->second == value)
            << key << " is " << (it == fields.end() ? "missing" : it->second);
    }
    // The journal's named properties in the item's values.
    const auto named = JwNamedValues(ReadFileText(entry / "ItemValues.txt"));
    // "Phone ca" in UTF-16LE: the first dump line holds 16 bytes, so only eight of the ten
    // characters of "Phone call" can be compared.
    const std::string phone = "50 00 68 00 6f 00 6e 00 65 00 20 00 63 00 61 00";
    // The companies value starts with a count of 1 and an offset of 8, both four bytes long,
    // followed by "Acme" in UTF-16LE. That is 16 bytes in all, so this one fits the first line
    // completely.
    const std::map<std::string, std::string> wantNamed{{"8706", JwHexBytes(SourceTicks(kJwStart), 8)},
                                                       {"8708", JwHexBytes(SourceTicks(kJwEnd), 8)},
                                                       {"8707", JwHexBytes(42, 4)},
                                                       {"8700", phone},
                                                       {"8712", phone},
                                                       {"8539", "01 00 00 00 08 00 00 00 41 00 63 00 6d 00 65 00"}};
    for (const auto& [lid, hex] : wantNamed) {
        const auto it = named.find(lid);
        EXPECT_TRUE(it != named.end() && it->second == hex)
            << lid << " is " << (it == named.end() ? "missing" : it->second);
    }
    EXPECT_EQ(WithoutCr(ReadFileText(entry / "Message.txt")), "Talked about the \xe2\x82\xac budget.");
    // The file is numbered 2 because the embedded note is attachment 1.
    EXPECT_EQ(ReadFileText(entry / "Attachments/2_minutes.txt"), "minutes of the call\n");
    // The note must exist only inside the entry, no longer in the folder where it was first saved.
    EXPECT_FALSE(fs::exists(fs::path(target.string() + ".export") / "Top of Personal Folders/Deleted Items/Note00001"));
}

class JwCollectSink : public pst::PstListSink {
public:
    // Holds copies of the values as text, so the test can compare them after the reader's items
    // are gone. A second journal entry would overwrite the first one's keys.
    std::map<std::string, std::string> journal;

    void Item(const pst::PstListedItem& listed) override {
        const pst::PstItem& item = *listed.item;
        // Items of other kinds are passed over, so a listed sticky note cannot overwrite the
        // entry's values.
        if (item.nType != pst::PST_ITEM_JOURNAL) return;
        auto& f = journal;
        if (item.pMail && item.pMail->pSubject && item.pMail->pSubject->pszText)
            f["subject"] = *item.pMail->pSubject->pszText;
        if (item.pMail && item.pMail->pszBody) f["body"] = *item.pMail->pszBody;
        if (const auto* j = item.pJournal.get()) {
            // An absent value becomes "-", which keeps it apart from an empty or zero one. For the
            // companies only their presence is recorded, not their text.
            f["type"] = j->pszLogType.value_or("-");
            f["start"] = j->pLogStart ? std::to_string(pst::FileTimeToUnixTime(*j->pLogStart)) : "-";
            f["end"] = j->pLogEnd ? std::to_string(pst::FileTimeToUnixTime(*j->pLogEnd)) : "-";
            f["duration"] = std::to_string(j->nLogDuration);
            f["companies"] = j->pCompanies ? "yes" : "no";
        }
        f["attachments"] = std::to_string(item.AttachmentCount());
    }
};

TEST_F(JournalWriterPstTest, OurReaderReadsTheSameValues) {
    JwCollectSink sink;
    ASSERT_TRUE(test::ReadPstBack(s_path, sink));
    // The attachment count of 2 covers the embedded note and the text file. The times are compared
    // in whole seconds.
    const std::map<std::string, std::string> want{{"subject", "Call with Ren\xc3\xa9"},
                                                  {"body", "Talked about the \xe2\x82\xac budget."},
                                                  {"type", "Phone call"},
                                                  {"start", std::to_string(kJwStart)},
                                                  {"end", std::to_string(kJwEnd)},
                                                  {"duration", "42"},
                                                  {"companies", "yes"},
                                                  {"attachments", "2"}};
    // Comparing whole maps also catches a key too many, and a missing entry shows up as an empty
    // map.
    EXPECT_EQ(sink.journal, want);
}

}  // namespace
}  // namespace morvane::mapi
