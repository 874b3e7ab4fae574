// The contact item writer over the recording session: the order and values
// of its puts, the stored properties of a table of source contacts (empty,
// very long, non-ASCII, several e-mail entries, ANSI), the multi-valued
// texts, the dates, the containment of refused puts and the class-specific
// puts; then a new PST with a contact read back by pffexport and by the
// program's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "PffexportFields.h"
#include "PstReadBack.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/ContactWriter.h"
#include "email/ItemWriterFrame.h"
#include "email/MapiDate.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstItem.h"
#include "pst/PstKindDetect.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using CwLines = std::vector<std::string>;
using CwFill = std::function<void(pst::PstItem&)>;

// Turns a put's value into text for the expected lists. The leading blank is part of the result,
// so a call with no value adds nothing to its line. A 16-bit number carries an "i2" mark, which
// keeps it apart from a 32-bit one: int16 1 gives " i2 1", int32 1 gives " 1". A value type not
// handled here gives an empty text, so it looks the same as no value.
std::string CwValueText(const Value& v) {
    if (const auto* i = std::get_if<int16_t>(&v)) return " i2 " + std::to_string(*i);
    if (const auto* i = std::get_if<int32_t>(&v)) return " " + std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? " true" : " false";
    if (const auto* s = std::get_if<std::u16string>(&v)) return " '" + Utf16ToUtf8(*s) + "'";
    if (const auto* d = std::get_if<OleDate>(&v)) {
        char buf[40];
        // Six decimals of a day are finer than a tenth of a second, so a date off by one second
        // changes the text.
        std::snprintf(buf, sizeof buf, " date %.6f", d->days);
        return buf;
    }
    if (const auto* mv = std::get_if<MvStrings>(&v)) {
        std::string out = " [";
        for (size_t i = 0; i < mv->size(); ++i) {
            if (i) out += "|";
            // An empty slot prints as "-" and an empty string as two quotes, so a test can tell a
            // slot that was not filled from a text that is empty.
            out += (*mv)[i] ? "'" + Utf16ToUtf8(*(*mv)[i]) + "'" : "-";
        }
        return out + "]";
    }
    return "";
}

// SetClassProperty is left out because its tag field holds a dispid such as 60040004 and not a
// property tag; that number is fixed and can be shown in full.
bool CwIsNamed(const Call& c) { return c.operation != "SetClassProperty" && TagId(c.tag) >= NameMap::kFirstNamedId; }

// A put of a named property shows its type only: its id depends on the order
// in which the store met the names.
std::string CwDescribe(const Call& c) {
    std::string out = c.operation;
    // Cutting the first four of the eight hex digits leaves the property type, so a named
    // multi-valued text shows as "named:101E" whatever id the store gave it.
    if (CwIsNamed(c)) out += " named:" + Hex8(c.tag).substr(4);
    else if (c.tag != 0) out += " " + Hex8(c.tag);
    return out + CwValueText(c.value);
}

// Bytes for the contact fields that are held raw instead of as text, such as the business city of
// a Unicode file.
std::vector<uint8_t> CwLeBytes(std::string_view utf8) {
    const std::string s = SourceLe(utf8);
    return {s.begin(), s.end()};
}

// Builds a contact item and lets the caller fill it. With a null fill the item holds its type and
// nothing else, which is the case that tests the bare save.
std::unique_ptr<pst::PstItem> CwItem(const CwFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = pst::PST_ITEM_CONTACT;
    if (fill) fill(*item);
    return item;
}

void CwSetChildren(pst::PstContactFields& c, std::vector<uint8_t> raw) {
    // The size has to be taken before the move below, which leaves the vector without its bytes.
    // The writer gets the count and the buffer as two fields that must agree.
    c.cbChildrensNames = static_cast<uint32_t>(raw.size());
    c.pChildrensNames = std::move(raw);
}

// 2026-03-17 08:00:00 UTC.
constexpr int64_t kCwTime = 1773734400;

// Runs the writer against a scratch store through a session that records each call. Tests look at
// a write in two ways: Puts() gives the calls in order, and Only() or Saved() gives the stored
// message with its properties after conversion.
class ContactWriterTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    void SetUp() override {
        contacts = UseSession(Session::CreateScratchStore(), u"Contacts", u"IPF.Contact");
        // Unicode is the default for each test; the table of contacts overrides it case by case to
        // reach the ANSI texts.
        app.m_nPstKind = pst::PST_KIND_UNICODE;
    }

    void Write(const pst::PstItem& item, int embedded = 0) {
        // Clearing the log makes Puts() cover the latest write alone. The saved messages and the
        // export state are not reset, so they carry over between writes in one test.
        calls.clear();
        // An embedded item is written to the deleted folder, where it waits until the next item
        // takes it in as an attachment.
        WriteContactItem(state, item, embedded, embedded ? deleted : contacts);
    }

    // The puts of the item (not the creation, the finish or the attachments).
    CwLines Puts() const {
        // An operation missing from this set is dropped without notice. A new kind of put in the
        // writer must be added here before an expected list can see it.
        static const std::set<std::string> ops = {"SetClassProperty",  "SetField", "NamedTag", "Billing", "Mileage",
                                                  "ReminderSoundFile", "Subject",  "Body",     "RtfBody"};
        CwLines lines;
        for (const Call& c : calls) {
            if (c.object != "message" || !ops.count(c.operation)) continue;
            // The message flags and the message class (001A) belong to the frame around the item,
            // so they are kept out of the lists and checked on the stored message instead.
            if (c.operation == "SetField" && (c.tag == kFrameTagMessageFlags || c.tag == 0x001A001F)) continue;
            lines.push_back(CwDescribe(c));
        }
        return lines;
    }

    // Null stands for both no message and more than one, so a single ASSERT_TRUE on the result
    // also catches an item that was saved twice.
    std::shared_ptr<MessageModel> Only(const Folder& f) const {
        const auto saved = Saved(f);
        return saved.size() == 1 ? saved.front() : nullptr;
    }

    std::optional<PropId> Named(std::u16string_view set, uint32_t lid) const {
        // Looks the name up among those the store has met. A name that was never put gives no id,
        // which CwText then shows as "<no name>".
        return session.GetDefaultStore().Model()->names.Find(NamedProp{*ParseGuidText(set), lid});
    }
    std::optional<PropId> Named(std::u16string_view set, std::u16string name) const {
        return session.GetDefaultStore().Model()->names.Find(NamedProp{*ParseGuidText(set), std::move(name)});
    }

    Folder contacts;
};

// Reads a stored property as text with a mark for its type: "#2" for a number, "@484531200" for a
// time in Unix seconds, "[a|b]" for a list. The marks keep a number from passing as the text "2".
// "<no name>" means the named property was never registered, "<absent>" that it has an id but this
// message does not hold it.
std::string CwText(const MessageModel& m, std::optional<PropId> id) {
    if (!id) return "<no name>";
    const auto it = m.props.find(*id);
    if (it == m.props.end()) return "<absent>";
    if (const auto* s = std::get_if<std::u16string>(&it->second.value)) return Utf16ToUtf8(*s);
    if (const auto* i = std::get_if<int32_t>(&it->second.value)) return "#" + std::to_string(*i);
    if (const auto* i = std::get_if<int16_t>(&it->second.value)) return "#" + std::to_string(*i);
    if (const auto* t = std::get_if<FileTime>(&it->second.value))
        return "@" + std::to_string(pst::FileTimeToUnixTime(t->ticks));
    if (const auto* mv = std::get_if<std::vector<std::u16string>>(&it->second.value)) {
        std::string out;
        for (const auto& s : *mv) out += (out.empty() ? "" : "|") + Utf16ToUtf8(s);
        return "[" + out + "]";
    }
    return "<other>";
}
// Only the id half of the tag is used. A text put under type 001E is therefore found with a 001F
// tag, and the type given by the caller is not checked.
std::string CwText(const MessageModel& m, PropTag tag) { return CwText(m, std::optional<PropId>(TagId(tag))); }

// ---- Order and values of the puts ----------------------------------------------------

TEST_F(ContactWriterTest, PutsFollowTheFieldOrderOfEveryGroup) {
    // The fill order differs from the order of the puts on purpose of the check: the primary fax
    // is set before the business fax, yet "bf" is expected before "pf". The expected list is the
    // writer's own sequence, and moving a put in the writer breaks it.
    const auto item = CwItem([](pst::PstItem& i) {
        pst::PstContactFields& c = i.Contact();
        c.pszAccountName = "acct";
        c.pszAssistantName = "Ann";
        c.pszBillingInformation = "bill";
        c.pBusinessCity = CwLeBytes("Oslo");
        c.pszBusinessCountry = "Norway";
        c.pszPrimaryFax = "pf";
        c.pszBusinessFax = "bf";
        c.pszBusinessPostalCode = "0150";
        CwSetChildren(c, SourceMultiRaw({SourceLe("Kim"), SourceLe("Lee")}));
        c.pszCompanyName = "Acme";
        c.pszSurname = "Smith";
        c.wGender = 2;
        c.pszHomeCountry = "Sweden";
        c.pProp8056 = SourceMultiRaw({SourceLe("a")});
        c.cbProp8056 = static_cast<uint32_t>(c.pProp8056->size());
        // Zero is a real value here and is expected as a put of its own, so the number cannot be
        // treated as unset when it is 0.
        c.nProp8057 = 0;
        c.pszCallback = "cb";
        c.pszLocation = "loc";
        c.pszMileage = "12 km";
        c.pszOtherCity = "Bergen";
        c.pszReminderTopic = "Follow up";
        c.pszEmail1Address = "a@x.example";
        c.pszAbstract1 = "12345";
        c.pBirthday = SourceFileTime(SourceTicks(484531200));  // 1985-05-10 00:00:00 UTC
        c.pszContactCompany = "Norway";
        c.pszGivenName = "Jo";
        c.pszUserField4 = "u4";
        // The sound file and the reminder delta live in the task and appointment records, not in
        // the contact record, and their puts come after those of the contact fields.
        i.Task().pszReminderSoundFile = "ding.wav";
        i.Appointment().nReminderDelta = 15;
    });
    Write(*item);
    // The business city and the postal code each appear twice, as a class put and then as a put of
    // the plain tag. NamedTag takes its number in decimal: 32854 is 0x8056, 32840 is 0x8048 and
    // 34049 is 0x8501. The birthday is 5608 days after 1970-01-01, and 25569 + 5608 gives 31177.
    const CwLines want = {
        "SetField 3A00001E 'acct'",
        "SetClassProperty 60040004 'Ann'",
        "Billing 'bill'",
        "SetClassProperty 6004000E 'Oslo'",
        "SetField 3A27001E 'Oslo'",
        "SetClassProperty 60040010 'Norway'",
        "SetClassProperty 6004001A 'bf'",
        "SetClassProperty 600400B2 'pf'",
        "SetClassProperty 60040012 '0150'",
        "SetField 3A2A001E '0150'",
        "SetField 3A58101E ['Kim'|'Lee']",
        "SetClassProperty 6004002D 'Acme'",
        "SetClassProperty 60040083 'Smith'",
        "SetClassProperty 60040054 2",
        "SetClassProperty 60040061 'Sweden'",
        "NamedTag 32854",
        "SetField named:101E ['a']",
        "NamedTag 32855",
        "SetField named:0003 0",
        "SetField 3A02001E 'cb'",
        "SetField 3A0D001E 'loc'",
        "Mileage '12 km'",
        "SetClassProperty 600400A6 'Bergen'",
        "NamedTag 34096",
        "SetField named:001E 'Follow up'",
        "SetClassProperty 60040035 'a@x.example'",
        "NamedTag 32840",
        "SetField named:001E '12345'",
        "SetClassProperty 60040008 date 31177.000000",
        "SetClassProperty 6004004D 'Jo'",
        "NamedTag 32841",
        "SetField named:001E 'Norway'",
        "SetClassProperty 600400D4 'u4'",
        "ReminderSoundFile 'ding.wav'",
        "NamedTag 34049",
        "SetField named:0003 15",
    };
    EXPECT_EQ(Puts(), want);
    const auto m = Only(contacts);
    ASSERT_TRUE(m);
    EXPECT_TRUE(state.m_bItemWritten);
    EXPECT_EQ(app.m_nPstCategory, kContactCategory);
    EXPECT_EQ(CwText(*m, prop::kMessageClass), "IPM.Contact");
    // The business country stays: the home country has its own property.
    EXPECT_EQ(CwText(*m, 0x3A26001F), "Norway");
    EXPECT_EQ(CwText(*m, 0x3A5A001F), "Sweden");
    // 0x8048 is the number 32840 seen in the NamedTag call above. Reading it back through the name
    // map proves that the put reached the property of that name, which the "named:001E" line alone
    // cannot show.
    EXPECT_EQ(CwText(*m, Named(kContactPsetidAddress, 0x8048)), "12345");
    EXPECT_EQ(CwText(*m, Named(kContactPsetidAddress, 0x8049)), "Norway");
    // This copy of the city comes from the class put 6004000E, while the plain tag 3A27 is filled
    // by the second put.
    EXPECT_EQ(CwText(*m, Named(kContactPsetidAddress, 0x8046)), "Oslo");
    EXPECT_EQ(CwText(*m, Named(kContactPsetidAddress, 0x8057)), "#0");
    EXPECT_EQ(CwText(*m, 0x3A4D0002), "#2");
    // The put carried a day count of 31177, and the store holds it as a FILETIME. Back in Unix
    // seconds it equals the source value, so nothing shifted by a time zone on the way.
    EXPECT_EQ(CwText(*m, 0x3A420040), "@484531200");
}

// A table of source contacts and what the saved item holds.
TEST_F(ContactWriterTest, StoredFieldsOfATableOfContacts) {
    const std::string longText(5000, 'x');
    struct Want {
        // The two ranges cannot meet: a full tag has its id in the upper 16 bits and so lies above
        // 0xFFFF, while a LID such as 0x8083 fits in the lower 16.
        uint32_t where;  // a tag, or (below 0x10000) a PSETID_Address LID
        std::string text;
    };
    struct Case {
        const char* name;
        int kind;
        CwFill fill;
        std::vector<Want> want;
    };
    const Case cases[] = {
        {"empty texts are written as empty texts",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // An empty source text must be stored as an empty property, not skipped. The given
             // name and the business country are left unset and have to stay absent, which shows
             // the two states side by side.
             pst::PstContactFields& c = i.Contact();
             c.pszSurname = "";
             c.pszBusinessState = "";
             c.pszEmail1Address = "";
         },
         {{0x3A11001F, ""}, {0x3A28001F, ""}, {0x8083, ""}, {0x3A06001F, "<absent>"}, {0x3A26001F, "<absent>"}}},
        {"very long fields are kept whole",
         pst::PST_KIND_UNICODE,
         [&](pst::PstItem& i) {
             i.Contact().pszCompanyName = longText;
             i.Contact().pszHomeStreet = longText;
             i.Contact().pszUserField1 = longText;
         },
         {{0x3A16001F, longText}, {0x3A5D001F, longText}, {0x804F, longText}}},
        {"non-ASCII names of a Unicode file",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // The text fields hold UTF-8 in this case, while the city holds raw bytes. Both ways
             // must end in the same kind of stored Unicode text.
             pst::PstContactFields& c = i.Contact();
             c.pszGivenName = "Bj\xc3\xb8rn";
             c.pszSurname = "\xe5\xb1\xb1\xe7\x94\xb0";
             c.pszFileAs = "\xe5\xb1\xb1\xe7\x94\xb0, Bj\xc3\xb8rn";
             c.pBusinessCity = CwLeBytes("Z\xc3\xbcrich");
         },
         {{0x3A06001F, "Bj\xc3\xb8rn"},
          {0x3A11001F, "\xe5\xb1\xb1\xe7\x94\xb0"},
          {0x3001001F, "\xe5\xb1\xb1\xe7\x94\xb0, Bj\xc3\xb8rn"},
          {0x8046, "Z\xc3\xbcrich"},
          {0x3A27001F, "Z\xc3\xbcrich"}}},
        {"three e-mail entries",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             // The properties of the three entries lie 0x10 apart: the addresses are at 0x8083,
             // 0x8093 and 0x80A3. The third entry has the type EX and an address that is not an
             // SMTP one, and both are stored as they stand.
             pst::PstContactFields& c = i.Contact();
             c.pszEmail1Address = "one@x.example";
             c.pszEmail1AddrType = "SMTP";
             c.pszDisplayAs1 = "One";
             c.pszEmail2Address = "two@x.example";
             c.pszEmail2AddrType = "SMTP";
             c.pszDisplayAs2 = "Two";
             c.pszEmail3Address = "/o=Org/cn=three";
             c.pszEmail3AddrType = "EX";
             c.pszDisplayAs3 = "Three";
         },
         {{0x8083, "one@x.example"},
          {0x8082, "SMTP"},
          {0x8080, "One"},
          {0x8093, "two@x.example"},
          {0x8090, "Two"},
          {0x80A3, "/o=Org/cn=three"},
          {0x80A2, "EX"},
          {0x80A0, "Three"}}},
        {"texts of an ANSI file",
         pst::PST_KIND_ANSI,
         [](pst::PstItem& i) {
             // Each of these bytes above 0x7F is one ANSI character, for example 0xFC for the
             // u-umlaut, and the stored text must be its Unicode form.
             pst::PstContactFields& c = i.Contact();
             c.pszSurname = "M\xfcller";
             c.pszHomeCity = "K\xf6ln";
             // The raw city has a byte after its NUL. The expected text ends before the NUL, so
             // the "x" must not get through.
             c.pBusinessCity = std::vector<uint8_t>{'G', 0xE4, 'v', 'l', 'e', 0, 'x'};
             CwSetChildren(c, SourceMultiRaw({"J\xf6rg", "Ana"}));
         },
         {{0x3A11001F, "M\xc3\xbcller"},
          {0x3A59001F, "K\xc3\xb6ln"},
          {0x8046, "G\xc3\xa4vle"},
          {0x3A58101F, "[J\xc3\xb6rg|Ana]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file kind decides how the source texts are decoded, so it has to be set before the
        // write.
        app.m_nPstKind = c.kind;
        const auto item = CwItem(c.fill);
        Write(*item);
        // Messages from earlier cases stay in the folder, so the one just written is the last. The
        // check for an empty list must come before the call of back().
        const auto saved = Saved(contacts);
        ASSERT_FALSE(saved.empty());
        const MessageModel& m = *saved.back();
        for (const Want& w : c.want) {
            // Chooses the lookup by size: 0x3A11001F is read as a tag, 0x8083 as a LID that is
            // first turned into this store's id.
            const std::string got = w.where > 0xFFFF ? CwText(m, PropTag{w.where})
                                                     : CwText(m, Named(kContactPsetidAddress, w.where));
            EXPECT_EQ(got, w.text) << Hex8(w.where);
        }
    }
}

// ---- Multi-valued texts ------------------------------------------------------------------

TEST_F(ContactWriterTest, ChildrenAndAddressListLimits) {
    // Builds n short, distinct entries "c0", "c1" and so on, so that the number of entries is the
    // one thing that varies between the limit cases.
    const auto names = [](size_t n) {
        std::vector<std::string> v;
        for (size_t k = 0; k < n; ++k) v.push_back(SourceLe("c" + std::to_string(k)));
        return v;
    };
    // With two entries the count and the offsets take 4 + 4 * 2 = 12 bytes. A buffer of just that
    // size has no text in it and gives no put.
    std::vector<uint8_t> headerOnly = SourceMultiRaw({"", ""});  // size exactly 4 + 4 * N
    struct Case {
        const char* name;
        std::vector<uint8_t> children;
        std::vector<uint8_t> list;
        bool childrenPut;
        bool listPut;  // with its number
    };
    // The limits are exclusive: 19 children pass and 20 do not, 9 list entries pass and 10 do not.
    // Past the limit the whole list is dropped, not cut short. In the case with a count of 0 the
    // buffer has 5 bytes, more than its 4-byte header, so the size alone does not rule it out.
    const Case cases[] = {
        {"19 children and 9 list entries", SourceMultiRaw(names(19)), SourceMultiRaw(names(9)), true, true},
        {"20 children and 10 list entries", SourceMultiRaw(names(20)), SourceMultiRaw(names(10)), false, false},
        {"no byte after the offsets", headerOnly, headerOnly, false, false},
        {"a count of 0", std::vector<uint8_t>{0, 0, 0, 0, 'x'}, std::vector<uint8_t>{0, 0, 0, 0, 'x'}, false, false},
        {"entries left out keep their slots", SourceMultiRaw({SourceLe("a"), "", SourceLe("b")}),
         SourceMultiRaw({"", ""}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = CwItem([&](pst::PstItem& i) {
            CwSetChildren(i.Contact(), c.children);
            i.Contact().pProp8056 = c.list;
            i.Contact().cbProp8056 = static_cast<uint32_t>(c.list.size());
            // The number is set in each case, but it is expected only when the list before it was
            // put; the two go together.
            i.Contact().nProp8057 = 7;
        });
        Write(*item);
        const CwLines puts = Puts();
        // Only the start of the line is compared, since the cases differ in their texts and the
        // question here is whether the put happened at all.
        const bool children = std::any_of(puts.begin(), puts.end(),
                                          [](const std::string& s) { return s.starts_with("SetField 3A58101E"); });
        const bool number = std::count(puts.begin(), puts.end(), "SetField named:0003 7") == 1;
        EXPECT_EQ(children, c.childrenPut);
        EXPECT_EQ(number, c.listPut);
    }
    // Two empty entries still give a put: its leftover slots are empty.
    const auto item = CwItem([](pst::PstItem& i) {
        // The one text found moves to the first slot, while the array keeps the source's count of
        // three. The result has "z" in front and two slots that were never filled.
        CwSetChildren(i.Contact(), SourceMultiRaw({"", "", SourceLe("z")}));
    });
    Write(*item);
    EXPECT_EQ(Puts(), (CwLines{"SetField 3A58101E ['z'|-|-]"}));
}

// ---- Dates ---------------------------------------------------------------------------------

TEST(ContactDayDate, ExactUtcWholeSecondsOverTheWholeRange) {
    // The ticks go in as FILETIME bytes, and a missing day count means that no date may come out.
    // Absent ticks stand for an empty field, which is a different input from a FILETIME of 0,
    // though both give no date.
    struct Case {
        std::optional<uint64_t> ticks;
        std::optional<double> days;
    };
    // Day 0 is 1899-12-30, so 1970-01-01 is day 25569. Noon on 2000-01-01 is 10957.5 days later
    // and gives 36526.5; 9000000 ticks of 100 ns are the 0.9 s that get dropped. The range is
    // closed at both ends: the last second before 3001-01-01 is converted, the next one is
    // refused.
    const Case cases[] = {
        {SourceTicks(484531200), 31177.0},            // 1985-05-10 00:00:00
        {SourceTicks(946728000) + 9000000, 36526.5},  // 2000-01-01 12:00:00.9: the fraction dropped
        {SourceTicks(-631152000), 18264.0},           // 1950-01-01: a birthday before 1970 is kept
        {SourceTicks(0), 25569.0},                    // 1970-01-01 00:00:00
        {SourceTicks(-2209161600), 0.0},              // 1899-12-30 00:00:00
        {SourceTicks(-2209161601), std::nullopt},     // before it
        {SourceTicks(kOleDateLastUnixSecond), 402133.0 + 86399.0 / 86400},
        {SourceTicks(kOleDateLastUnixSecond + 1), std::nullopt},  // 3001-01-01: not written at all
        {0, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const pst::PstBytes value = c.ticks ? SourceFileTime(*c.ticks) : pst::PstBytes{};
        const std::optional<OleDate> got = ContactDayDateOf(value);
        // This must be an ASSERT: it ends the test before a missing result could be compared with
        // an expected day count.
        ASSERT_EQ(got.has_value(), c.days.has_value()) << (c.ticks ? *c.ticks : 0);
        if (got) {
            // One second is about 0.0000116 of a day, so a tolerance of 1e-9 allows for rounding
            // of the double but not for a lost second.
            EXPECT_NEAR(got->days, *c.days, 1e-9) << *c.ticks;
        }
    }
    EXPECT_FALSE(ContactDayDateOf(std::vector<uint8_t>{1, 2, 3}));  // shorter than a FILETIME
}

// Message times follow another rule than the day dates: 1970-01-01 is a valid birthday, but as a
// delivery time it is not written. The anniversary in the year 4501 lies past the end of the
// day-date range and leaves no property either.
TEST_F(ContactWriterTest, MessageDatesSenderTopicEachUnderItsOwnProperty) {
    const auto item = CwItem([](pst::PstItem& i) {
        i.pCreationTime = SourceFileTime(SourceTicks(kCwTime - 3600));
        i.Mail().pSubmitTime = SourceFileTime(SourceTicks(kCwTime) + 7000000);  // .7 s dropped
        i.Mail().pDeliveryTime = SourceFileTime(SourceTicks(0));                // 1970-01-01: not written
        i.pLastModificationTime = SourceFileTime(SourceTicks(kCwTime + 60));
        i.Mail().pszSentRepresentingName = "";
        i.Mail().pszConversationTopic = "Topic";
        i.Contact().pWeddingAnniversary = SourceFileTime(SourceTicks(79870665600));  // 4501: not written
    });
    Write(*item);
    const auto m = Only(contacts);
    ASSERT_TRUE(m);
    EXPECT_EQ(CwText(*m, kContactTagCreationTime), "@" + std::to_string(kCwTime - 3600));
    // The 7000000 ticks added to the submit time are 0.7 s; the stored time is back on the whole
    // second.
    EXPECT_EQ(CwText(*m, kContactTagClientSubmitTime), "@" + std::to_string(kCwTime));
    EXPECT_EQ(CwText(*m, kContactTagDeliveryTime), "<absent>");
    EXPECT_EQ(CwText(*m, kContactTagLastModificationTime), "@" + std::to_string(kCwTime + 60));
    // The source gives no sender name, yet the property exists with an empty text. An item with
    // mail fields has both party names put, even when they are empty.
    EXPECT_EQ(CwText(*m, 0x0C1A001F), "");
    EXPECT_EQ(CwText(*m, 0x0042001F), "");
    EXPECT_EQ(CwText(*m, 0x0070001F), "Topic");
    EXPECT_EQ(CwText(*m, 0x3A410040), "<absent>");
}

// The sender's and the sent-representing party's names, addresses and
// address types go as a mail's do, each party's own (never the combined
// "name[address]" text).
TEST_F(ContactWriterTest, SenderFieldsAreWrittenAsAMailsAre) {
    // Two different parties with different names and addresses, so a value that landed under the
    // other party's property would show up.
    const auto item = CwItem([](pst::PstItem& i) {
        i.Mail().pszSenderName = "Desk";
        i.Mail().pszSenderEmail = "desk@example.org";
        i.Mail().pszSentRepresentingName = "Ann Lee";
        i.Mail().pszSentRepresentingEmail = "/O=ORG/CN=ALEE";
        i.Mail().pszSentRepresentingAddrType = "EX";
    });
    Write(*item);
    const auto m = Only(contacts);
    ASSERT_TRUE(m);
    EXPECT_EQ(CwText(*m, 0x0C1A001F), "Desk");
    EXPECT_EQ(CwText(*m, 0x0C1F001F), "desk@example.org");
    EXPECT_EQ(CwText(*m, 0x0C1E001F), "EX");  // the sender holds no type: the other party's
    EXPECT_EQ(CwText(*m, 0x0042001F), "Ann Lee");
    EXPECT_EQ(CwText(*m, 0x0065001F), "/O=ORG/CN=ALEE");
    EXPECT_EQ(CwText(*m, 0x0064001F), "EX");
}

// ---- Sub-records, refused puts and the finish ------------------------------------------------

TEST_F(ContactWriterTest, WhatRunsWithoutContactOrMailFields) {
    // Each case leaves out the contact record, the mail record or both. It checks that the
    // remaining records are still written and that the item is saved even if nothing was put.
    struct Case {
        const char* name;
        CwFill fill;
        CwLines want;
    };
    const Case cases[] = {
        {"nothing but the save", nullptr, {}},
        {"task fields only: the sound file",
         [](pst::PstItem& i) { i.Task().pszReminderSoundFile = "s.wav"; },
         {"ReminderSoundFile 's.wav'"}},
        {"private, no reminder delta",
         [](pst::PstItem& i) {
             // Being private takes four puts: the named flag 34054 (0x8506), two plain flags, and
             // a sensitivity of 2, the MAPI value for private. The flags travel as 16-bit numbers
             // under the boolean type 000B. The negative delta gives no put of 34049.
             i.Appointment().nPrivate = 1;
             i.Appointment().nReminderDelta = -5;
         },
         {"NamedTag 34054", "SetField named:000B i2 1", "SetField 0002000B i2 0", "SetField 002B000B i2 1",
          "SetField 00360003 2"}},
        {"mail fields without a contact record",
         [](pst::PstItem& i) {
             // The fill sets the subject first, but the body is expected before it.
             i.Mail().pSubject = pst::PstSubject{0, 0, std::string("Card")};
             i.Mail().pszBody = "notes";
         },
         {"SetField 0C1A001E ''", "SetField 0042001E ''", "Body 1000001F 'notes'", "Subject 0037001F 'Card'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = CwItem(c.fill);
        // The flag would stay true from the case before, so it is reset to make each write prove
        // itself.
        state.m_bItemWritten = false;
        Write(*item);
        EXPECT_EQ(Puts(), c.want);
        EXPECT_TRUE(state.m_bItemWritten);
    }
    const auto saved = Saved(contacts);
    // Each case must have left one message, including the one without a single put.
    ASSERT_EQ(saved.size(), std::size(cases));
    // The first message is the bare save. Its flags of 1 are the MAPI read flag, so an exported
    // contact does not show up as unread.
    const auto flags = saved.front()->props.at(TagId(kFrameTagMessageFlags)).value;
    EXPECT_EQ(std::get<int32_t>(flags), 1);
}

// A refused put is contained within its own field. Where a field takes two steps, the second
// depends on the first: no class put of the postal code, no tag put; no list, no number. Fields
// next to each other are independent, so the refused address of the first e-mail entry does not
// hold back its type, nor the second entry.
TEST_F(ContactWriterTest, ARefusedPutSkipsOnlyTheRestOfItsField) {
    const auto item = CwItem([](pst::PstItem& i) {
        pst::PstContactFields& c = i.Contact();
        c.pszBusinessPostalCode = "0150";
        c.pszBusinessState = "Oslo";
        c.pszPagerPhone = "pg";
        c.pszPrimaryPhone = "pp";
        c.pProp8056 = SourceMultiRaw({SourceLe("a")});
        c.cbProp8056 = static_cast<uint32_t>(c.pProp8056->size());
        c.nProp8057 = 3;
        c.pszEmail1Address = "e1";
        c.pszEmail1AddrType = "t1";
        c.pszEmail2Address = "e2";
    });
    // The last condition matches the named list 0x8056 but would not match the children's names,
    // whose id 3A58 lies below the named range.
    fail = [](const Call& c) {
        return (c.operation == "SetClassProperty" &&
                (c.tag == 0x60040012 || c.tag == 0x600400B6 || c.tag == 0x60040035 || c.tag == 0x60040037)) ||
               (c.operation == "SetField" && TagId(c.tag) >= NameMap::kFirstNamedId && TagType(c.tag) == PT_MV_STRING8);
    };
    Write(*item);
    // A refused call is still in the log, because it is recorded as an attempt. What shows the
    // refusal is the call that does not follow it, such as NamedTag 32855 after the list.
    const CwLines want = {
        "SetClassProperty 60040012 '0150'",  // refused: no tag put of the postal code
        "SetClassProperty 60040016 'Oslo'", "SetField 3A28001E 'Oslo'",       "NamedTag 32854",
        "SetField named:101E ['a']",  // refused: no number
        "SetClassProperty 600400B6 'pg'",   "SetClassProperty 600400BA 'pp'", "SetClassProperty 60040035 'e1'",
        "SetClassProperty 60040037 't1'",   "SetClassProperty 6004003B 'e2'",
    };
    EXPECT_EQ(Puts(), want);
    const auto m = Only(contacts);
    ASSERT_TRUE(m);
    // Neither of the two ways to store the postal code was left: the class put was refused and the
    // tag put was not tried.
    EXPECT_EQ(CwText(*m, 0x3A2A001F), "<absent>");
    EXPECT_EQ(CwText(*m, 0x3A1A001F), "pp");
}

// Follows an embedded item through its two stages. Written first, it is saved in the deleted
// folder and noted in the export state as pending. The next item written attaches it, clears the
// pending mark and leaves the deleted folder empty. The inner item therefore has to be written
// before the outer one.
TEST_F(ContactWriterTest, AnEmbeddedContactBecomesThePendingItem) {
    const auto item = CwItem([](pst::PstItem& i) { i.Contact().pszSurname = "Inner"; });
    Write(*item, 1);
    EXPECT_TRUE(state.m_bEmbeddedPending);
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_CONTACT);
    ASSERT_EQ(Saved(deleted).size(), 1u);
    EXPECT_FALSE(state.m_strEmbeddedItemId.empty());
    // The containing contact takes it in as its first attachment.
    const auto outer = CwItem([](pst::PstItem& i) { i.Contact().pszSurname = "Outer"; });
    // Nothing tells this write about the inner item; the link is the export state that the first
    // write left behind.
    Write(*outer);
    EXPECT_FALSE(state.m_bEmbeddedPending);
    const auto m = Only(contacts);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attachments.size(), 1u);
    ASSERT_TRUE(m->attachments[0].embedded);
    EXPECT_EQ(CwText(*m->attachments[0].embedded, 0x3A11001F), "Inner");
    EXPECT_TRUE(Saved(deleted).empty());
}

TEST_F(ContactWriterTest, ClassPutsBecomeTheirProperties) {
    // The class puts are made straight on a message here, without the contact writer, so the test
    // registers their handler itself.
    RegisterContactClassHandler(session);
    Message m = contacts.GetItems().Add(kContactMessageClass);
    m.SetMessageClass(kContactMessageClass);
    std::set<uint32_t> seen;
    for (const ContactClassMapping& map : ContactClassPropertyMappings()) {
        // Two entries for one dispid would make the target property ambiguous, so a repeated
        // dispid fails here.
        EXPECT_TRUE(seen.insert(map.dispid).second) << Hex8(map.dispid);
        // An entry without a tag describes a named property: it is found by its LID and is
        // expected to be a Unicode text.
        const uint16_t type = map.tag ? TagType(map.tag) : PT_UNICODE;
        // The value has to suit the property type. A short gets a 32-bit number on purpose, and
        // the type check below then proves that it is stored as a 16-bit property.
        const Value v = type == PT_SYSTIME ? Value{OleDate{45000.5}}
                        : type == PT_SHORT ? Value{int32_t{1}}
                                           : Value{std::u16string(u"t")};
        m.SetClassProperty(map.dispid, v);
        const std::optional<PropId> id = map.tag ? std::optional<PropId>(TagId(map.tag))
                                                 : Named(kContactPsetidAddress, map.lid);
        ASSERT_TRUE(id) << Hex8(map.dispid);
        ASSERT_TRUE(m.Model()->props.count(*id)) << Hex8(map.dispid);
        EXPECT_EQ(m.Model()->props.at(*id).type, type) << Hex8(map.dispid);
    }
    // The count fixes the size of the table, so adding or removing a mapping means changing this
    // number too.
    EXPECT_EQ(seen.size(), 86u);
    // Both refusals must throw: a dispid that the handler does not take, and a text where the
    // birthday needs a date.
    EXPECT_THROW(m.SetClassProperty(0x60040020, std::u16string(u"x")), Error);
    EXPECT_THROW(m.SetClassProperty(kContactDispidBirthday, std::u16string(u"x")), Error);
}

// ---- A new PST read back ----------------------------------------------------------------------

class ContactWriterPstTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The file is written once and read by both tests. The guard matters when the suite is run
        // repeatedly in one process, since googletest then calls this function again while the
        // directory still exists.
        if (s_dir) return;
        s_dir = std::make_unique<test::TempDir>();
        s_path = s_dir->path() / "contacts.pst";
        NewPstOutput out(s_path, s_dir->path() / "work", u"Contacts store");
        PstExportState& state = out.state;
        Session& s = out.session;
        Store& store = out.store;
        Folder folder = store.GetRootFolder().GetFolders().AddFolder(u"Contacts", u"IPF.Contact");
        const auto item = CwItem([](pst::PstItem& i) {
            pst::PstContactFields& c = i.Contact();
            c.pszGivenName = "Bj\xc3\xb8rn";
            c.pszSurname = "Lund";
            c.pszFileAs = "Lund, Bj\xc3\xb8rn";
            c.pszCompanyName = "Acme \xe2\x82\xac";
            c.pszJobTitle = "Engineer";
            c.pszBusinessPhone = "+47 1111";
            c.pszHomePhone = "+47 2222";
            c.pszMobilePhone = "+47 3333";
            c.pszEmail1Address = "bjorn@x.example";
            c.pszEmail1AddrType = "SMTP";
            c.pszDisplayAs1 = "Bj\xc3\xb8rn Lund";
            c.pszBusinessStreet = "Gate 1";
            c.pszBusinessPostalCode = "0150";
            c.pBusinessCity = CwLeBytes("Oslo");
            c.pBirthday = SourceFileTime(SourceTicks(484531200));
            i.Mail().pSubject = pst::PstSubject{0, 0, std::string("Bj\xc3\xb8rn Lund")};
            i.Mail().pszBody = "Met at the fair.";
            i.Mail().pszSenderName = "Desk";
            i.Mail().pszSenderEmail = "desk@example.org";
            i.Mail().pszSentRepresentingName = "Ann";
            i.Mail().pszSentRepresentingEmail = "ann@example.org";
        });
        WriteContactItem(state, *item, 0, folder);
        // The session is logged off before the result is judged and before either test opens the
        // file.
        s.Logoff();
        // Success needs an empty work directory as well, so a temporary file left behind by the
        // export fails both tests. The result is kept in a flag because the state is gone when
        // this function returns.
        s_written = state.m_bItemWritten && fs::is_empty(state.m_szWorkDir);
    }

    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_path;
    static inline bool s_written = false;
};

TEST_F(ContactWriterPstTest, PffexportReadsTheContact) {
    ASSERT_TRUE(s_written);
    REQUIRE_TOOL("pffexport");
    test::TempDir out;
    const fs::path target = out.path() / "pff";
    const auto run = test::RunShell("TZ=UTC pffexport -q -m all -t '" + target.string() + "' '" + s_path.string() +
                                    "'");
    ASSERT_EQ(run.status, 0) << run.output;
    // pffexport adds ".export" to the target name it is given, and then builds folders from the
    // store's own tree.
    const fs::path dir = target.string() + ".export/Top of Personal Folders/Contacts/Contact00001";
    ASSERT_TRUE(fs::is_directory(dir)) << run.output;
    const auto fields = PffexportFields(ReadFileText(dir / "Contact.txt"));
    const std::pair<const char*, const char*> wants[] = {
        {"Subject", "Bj\xc3\xb8rn Lund"},
        {"Display name", "Lund, Bj\xc3\xb8rn"},
        {"Given name", "Bj\xc3\xb8rn"},
        {"Surname", "Lund"},
        {"Company name", "Acme \xe2\x82\xac"},
        {"Job title", "Engineer"},
        {"Locality", "Oslo"},
        {"Business phone number 1", "+47 1111"},
        {"Home phone number", "+47 2222"},
        {"Mobile phone number", "+47 3333"},
        {"Email address 1", "bjorn@x.example"},
        // Each party's own name and address, as a mail's are written.
        {"Sender name", "Desk"},
        {"Sender email address", "desk@example.org"},
        {"Sent representing name", "Ann"},
        {"Sent representing email address", "ann@example.org"},
    };
    // A field that is missing and one with a wrong value both fail, and the message says which it
    // was. The loop goes on, so one run reports all the differences.
    for (const auto& [key, value] : wants) {
        const auto it = fields.find(key);
        EXPECT_TRUE(it != fields.end() && it->second == value)
            << key << " is " << (it == fields.end() ? "missing" : it->second);
    }
    // Carriage returns are removed first, so the comparison is about the text and not about the
    // line ends.
    EXPECT_EQ(WithoutCr(ReadFileText(dir / "Message.txt")), "Met at the fair.");
}

// Collects the contacts that the program's own reader lists, each as a map from a short key to its
// text. Other item types, and contact items without a contact record, are passed over.
class CwCollectSink : public pst::PstListSink {
public:
    std::vector<std::map<std::string, std::string>> contacts;

    void Item(const pst::PstListedItem& listed) override {
        const pst::PstItem& item = *listed.item;
        if (item.nType != pst::PST_ITEM_CONTACT || !item.pContact) return;
        const pst::PstContactFields& c = *item.pContact;
        std::map<std::string, std::string> f;
        const auto text = [&f](const char* key, const pst::PstText& t) {
            // A field the reader did not find gets no key, which lets the test tell "missing" from
            // an empty text.
            if (t) f[key] = *t;
        };
        text("given", c.pszGivenName);
        text("surname", c.pszSurname);
        text("fileas", c.pszFileAs);
        text("company", c.pszCompanyName);
        text("title", c.pszJobTitle);
        text("business", c.pszBusinessPhone);
        text("home", c.pszHomePhone);
        text("mobile", c.pszMobilePhone);
        text("street", c.pszBusinessStreet);
        text("postal", c.pszBusinessPostalCode);
        text("email1", c.pszEmail1Address);
        // The birthday is kept as Unix seconds, the same unit the source item was built from.
        if (c.pBirthday) f["birthday"] = std::to_string(pst::FileTimeToUnixTime(*c.pBirthday));
        if (item.pMail && item.pMail->pSubject && item.pMail->pSubject->pszText)
            f["subject"] = *item.pMail->pSubject->pszText;
        if (item.pMail && item.pMail->pszBody) f["body"] = *item.pMail->pszBody;
        contacts.push_back(std::move(f));
    }
};

// Closes the circle: the fields set on the source item go through the writer into a PST file and
// come back through the reader. The birthday must return as the same 484531200 seconds, although
// it was put as a day count in between.
TEST_F(ContactWriterPstTest, OurReaderReadsTheSameFields) {
    ASSERT_TRUE(s_written);
    CwCollectSink sink;
    ASSERT_TRUE(test::ReadPstBack(s_path, sink));
    // This has to stop the test on a mismatch, because the first contact is taken below without
    // another check.
    ASSERT_EQ(sink.contacts.size(), 1u);
    const std::map<std::string, std::string> want{{"given", "Bj\xc3\xb8rn"},
                                                  {"surname", "Lund"},
                                                  {"fileas", "Lund, Bj\xc3\xb8rn"},
                                                  {"company", "Acme \xe2\x82\xac"},
                                                  {"title", "Engineer"},
                                                  {"business", "+47 1111"},
                                                  {"home", "+47 2222"},
                                                  {"mobile", "+47 3333"},
                                                  {"street", "Gate 1"},
                                                  {"postal", "0150"},
                                                  {"birthday", "484531200"},
                                                  {"subject", "Bj\xc3\xb8rn Lund"},
                                                  {"body", "Met at the fair."}};
    const auto& got = sink.contacts.front();
    for (const auto& [key, value] : want) {
        const auto it = got.find(key);
        EXPECT_TRUE(it != got.end() && it->second == value)
            << key << " is " << (it == got.end() ? "missing" : it->second);
    }
}

}  // namespace
}  // namespace morvane::mapi
