// The session objects of the e-mail export over the in-memory model: value
// conversions, named ids, entry ids, failing calls and the call hook, empty
// holders, the store skeleton and its hand-over at log-off, attachments, the
// exact UTC date conversion, safe file names and compressed RTF bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "RtfStrict.h"
#include "TestPaths.h"
#include "email/MapiDate.h"
#include "email/MapiSession.h"
#include "platform/Text.h"
#include "pst/PstConvert.h"

using namespace morvane::mapi;
namespace fs = std::filesystem;

namespace mapisession_test {

// Looks a property up by its 16-bit id, not by a full tag, so callers holding a tag pass it
// through TagId first. The result is null when the id is absent and otherwise points into the
// message's own map, so read it before the model changes or goes away.
const Property* Find(const MessageModel& m, PropId id) {
    const auto it = m.props.find(id);
    return it == m.props.end() ? nullptr : &it->second;
}

// Adds an item to the folder a fresh store already has. The item has a model at once, but it
// enters the folder's message list only when Save succeeds, so tests that count messages or ask
// for an entry id must save first.
Message NewItem(Session& s, std::u16string_view cls = u"IPM.Note") {
    return s.GetDefaultStore().GetRootFolder().GetFolders().GetFolder(u"Deleted Items").GetItems().Add(cls);
}

// Reads in binary mode so that the bytes compare exactly, with no line-end translation. A file
// that cannot be opened reads as an empty string, so an empty result alone does not tell a missing
// file from an empty one.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes with the tests' own strict reader instead of the program's, so an error shared by the
// program's writer and reader would still show. The result is nullopt when the stream fails a
// check such as the CRC.
std::optional<std::string> StrictDecompress(const std::vector<uint8_t>& v) { return morvane::test::StrictRtfText(v); }

// ---- value conversions -------------------------------------------------------

TEST(MapiCoerce, Table) {
    struct Row {
        // The high 16 bits are the property id and the low 16 bits the type to convert to:
        // 0x0E070003 is id 0x0E07 with type 0x0003, a 32-bit integer.
        PropTag tag;
        Value value;
        std::optional<Property> stored;  // nullopt: raises Error
    };
    // Both text types, 001E and 001F, are stored as PT_UNICODE, and text ends at its first NUL, so
    // the five units "ab\0cd" become "ab". Integers convert only if they fit: 40000 exceeds the
    // 16-bit maximum of 32767 and raises. In string lists a gap becomes an empty string but
    // trailing gaps are dropped, so {a, -, c, -, -} gives {a, "", c}; binary lists keep a trailing
    // empty entry.
    const std::vector<Row> rows = {
        {0x3712001E, std::u16string(u"cid"), Property{PT_UNICODE, std::u16string(u"cid")}},
        {0x3712001F, std::u16string(u"ab\0cd", 5), Property{PT_UNICODE, std::u16string(u"ab")}},
        {0x0002000B, int16_t{0}, Property{PT_BOOLEAN, false}},
        {0x002B000B, int16_t{1}, Property{PT_BOOLEAN, true}},
        {0x002B000B, int32_t{-1}, Property{PT_BOOLEAN, true}},
        {0x002B000B, true, Property{PT_BOOLEAN, true}},
        {0x0E070003, int32_t{7}, Property{PT_LONG, int32_t{7}}},
        {0x0E070003, int16_t{3}, Property{PT_LONG, int32_t{3}}},
        {0x00010002, int32_t{40000}, std::nullopt},
        {0x00010002, int32_t{-5}, Property{PT_SHORT, int16_t{-5}}},
        {0x81020005, 0.75, Property{PT_DOUBLE, 0.75}},
        {0x81020005, int32_t{1}, Property{PT_DOUBLE, 1.0}},
        {0x00010014, int32_t{9}, Property{PT_LONGLONG, int64_t{9}}},
        {0x00390040, OleDateFromUtcFields(2012, 7, 1, 9, 30, 0),
         Property{PT_SYSTIME, FileTime{116444736000000000ULL + 1341135000ULL * 10000000ULL}}},
        {0x00390040, FileTime{5}, Property{PT_SYSTIME, FileTime{5}}},
        {0x10090102, std::vector<uint8_t>{1, 2}, Property{PT_BINARY, std::vector<uint8_t>{1, 2}}},
        {0x853A101E, MvStrings{u"a", std::nullopt, u"c", std::nullopt, std::nullopt},
         Property{PT_MV_UNICODE, std::vector<std::u16string>{u"a", u"", u"c"}}},
        {0x853A101F, MvStrings{std::nullopt, std::nullopt}, Property{PT_MV_UNICODE, std::vector<std::u16string>{}}},
        {0x80551102, MvBinary{{1}, {}}, Property{PT_MV_BINARY, std::vector<std::vector<uint8_t>>{{1}, {}}}},
        // Wrong value types.
        {0x0E070003, std::u16string(u"7"), std::nullopt},
        {0x0037001F, int32_t{1}, std::nullopt},
        {0x0002000B, 1.0, std::nullopt},
        {0x00390040, int32_t{1}, std::nullopt},
        {0x10090102, std::u16string(u"x"), std::nullopt},
        {0x853A101E, std::u16string(u"a"), std::nullopt},
        {0x80551102, std::vector<uint8_t>{1}, std::nullopt},
        {0x0E070003, Value{}, std::nullopt},
        {0x3701000D, std::vector<uint8_t>{}, std::nullopt},
        {0x00390040, OleDate{std::nan("")}, std::nullopt},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Rows have no names, so the index in the trace is what identifies a failing one.
        SCOPED_TRACE(i);
        // Equality covers the stored type as well as the value, so an int16_t 3 left unwidened
        // under PT_LONG would fail against the expected int32_t 3.
        if (rows[i].stored) EXPECT_EQ(CoerceValue(rows[i].tag, rows[i].value), *rows[i].stored);
        else EXPECT_THROW(CoerceValue(rows[i].tag, rows[i].value), Error);
    }
}

TEST(MapiCoerce, ByTagPutsAreOnePropertyPerId) {
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s);
    m.SetField(0x3712001E, std::u16string(u"first"));
    // The two tags differ only in their type half, 001E against 001F. The map is keyed by the id
    // 0x3712, so this put replaces the first one and does not add a second entry.
    m.SetField(0x3712001F, std::u16string(u"second"));
    const Property* p = Find(*m.Model(), 0x3712);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, (Property{PT_UNICODE, std::u16string(u"second")}));
    // A failed conversion leaves the earlier value.
    EXPECT_THROW(m.SetField(0x37120003, std::u16string(u"x")), Error);
    EXPECT_EQ(*Find(*m.Model(), 0x3712), (Property{PT_UNICODE, std::u16string(u"second")}));
}

// ---- named properties -------------------------------------------------------

TEST(MapiNamed, StablePerStoreAndPerMsgFile) {
    const std::u16string common = u"{00062008-0000-0000-C000-000000000046}";
    Session s = Session::CreateScratchStore();
    Message a = NewItem(s);
    Message b = NewItem(s);
    // NamedTag gives a tag without a type: the allotted id in the high half and zero in the low
    // half. A caller has to OR the wanted type in before using it with SetField.
    const PropTag t1 = a.NamedTag(common, int32_t{0x8506});
    EXPECT_EQ(t1 & 0xFFFF, 0u);
    // Named ids are handed out in order of first use from 0x8000, so the first name gives the tag
    // 0x80000000 and the next new one 0x80010000.
    EXPECT_EQ(t1, 0x80000000u);
    // Another message of the same store gets the same id, and the set is matched as a parsed GUID:
    // the missing braces and lower-case digits make no difference.
    EXPECT_EQ(b.NamedTag(u"00062008-0000-0000-c000-000000000046", int32_t{0x8506}), t1);
    const PropTag t2 = b.NamedTag(u"{00020329-0000-0000-C000-000000000046}", std::u16string(u"Keywords"));
    EXPECT_EQ(t2, 0x80010000u);
    EXPECT_EQ(a.NamedTag(u"{00020329-0000-0000-C000-000000000046}", std::u16string(u"Keywords")), t2);
    const NameMap& names = s.GetDefaultStore().Model()->names;
    // Asking again for a known name must not add an entry, so four requests leave two names. The
    // assertion also guards the indexing below.
    ASSERT_EQ(names.Names().size(), 2u);
    EXPECT_EQ(names.Names()[0].set, PsetidCommon());
    EXPECT_EQ(names.Names()[0].set.bytes[0], 0x08);  // Data1 little-endian on disk
    // The number is passed as int32_t but held as uint32_t. std::get throws if the variant holds
    // another alternative, so this line checks the stored type too.
    EXPECT_EQ(std::get<uint32_t>(names.Names()[0].name), 0x8506u);

    // Another store and an MSG file start their own maps.
    Session other = Session::CreateScratchStore();
    EXPECT_EQ(NewItem(other).NamedTag(u"{00020329-0000-0000-C000-000000000046}", std::u16string(u"Keywords")),
              0x80000000u);
    morvane::test::TempDir dir;
    // The MSG file comes from the same session, whose store already has Keywords at 0x8001.
    // Getting 0x8000 below shows that the file does not share the store's map.
    Message msg = s.CreateMsgFile(dir.path() / "a.msg");
    EXPECT_EQ(msg.NamedTag(u"{00020329-0000-0000-C000-000000000046}", std::u16string(u"Keywords")), 0x80000000u);

    // The four bad sets are an empty text, a last group one digit short, a plus sign where a
    // hyphen belongs, and a G among the hex digits.
    for (std::u16string_view bad :
         {u"", u"{00062008-0000-0000-C000-00000000004}", u"{00062008+0000-0000-C000-000000000046}",
          u"{0006200G-0000-0000-C000-000000000046}"})
        EXPECT_THROW(a.NamedTag(bad, int32_t{1}), Error);
}

// The setters allot their ids on first use, so the test finds each property by its number in the
// common set and relies on no fixed id.
TEST(MapiNamed, TypedPutsUseTheCommonSet) {
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s);
    m.SetReminderSet(true);
    m.SetReminderPlaySound(false);
    m.SetReminderSoundFile(u"ding.wav");
    m.SetReminderTime(OleDateFromUtcFields(2013, 1, 15, 14, 0, 0));
    m.SetBilling(u"B");
    m.SetMileage(u"12 km");
    // This is a reference to the store's live map, not to a map inside the message: names belong
    // to the store and values to the message, and the loop below needs both.
    const NameMap& names = s.GetDefaultStore().Model()->names;
    struct Row {
        uint32_t lid;
        Property stored;
    };
    // The sound file name goes under the file-parameter number, and the reminder time is converted
    // from an OLE date to file time before it is stored.
    const Row rows[] = {
        {kLidReminderSet, {PT_BOOLEAN, true}},
        {kLidReminderPlaySound, {PT_BOOLEAN, false}},
        {kLidReminderFileParameter, {PT_UNICODE, std::u16string(u"ding.wav")}},
        {kLidReminderTime, {PT_SYSTIME, OleDateToFileTime(OleDateFromUtcFields(2013, 1, 15, 14, 0, 0))}},
        {kLidBilling, {PT_UNICODE, std::u16string(u"B")}},
        {kLidMileage, {PT_UNICODE, std::u16string(u"12 km")}},
    };
    for (const Row& r : rows) {
        // First the name gives the id, then the id gives the value. Both steps are asserted
        // because the next line dereferences the result.
        const std::optional<PropId> id = names.Find(NamedProp{PsetidCommon(), r.lid});
        ASSERT_TRUE(id) << r.lid;
        const Property* p = Find(*m.Model(), *id);
        ASSERT_NE(p, nullptr) << r.lid;
        EXPECT_EQ(*p, r.stored) << r.lid;
    }
}

// ---- typed puts ---------------------------------------------------------------

TEST(MapiMessage, TypedPutsMapToProperties) {
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s, u"IPM.Note");
    // One subject put fills three properties: the whole text, the prefix "RE: " and the rest,
    // "Hello". They have to be kept consistent with each other.
    m.SetSubject(u"RE: Hello");
    m.SetTo(u"Ann; Bob");
    m.SetCc(u"Cy");
    m.SetBcc(u"Di");
    m.SetBody(u"plain");
    // Wide HTML is stored as UTF-8 bytes, so U+00E9 becomes C3 A9, and the put also records code
    // page 65001 so that a reader knows how to decode them.
    m.SetHtmlBody(u"<p>\u00e9</p>");
    // Replaces the class that was given when the item was added.
    m.SetMessageClass(u"IPM.Note.Custom");
    m.SetImportance(2);
    m.SetFlagStatus(1);
    m.SetOpenFlag(false);
    struct Row {
        PropTag tag;
        Property stored;
    };
    const Row rows[] = {
        {prop::kSubject, {PT_UNICODE, std::u16string(u"RE: Hello")}},
        {prop::kSubjectPrefix, {PT_UNICODE, std::u16string(u"RE: ")}},
        {prop::kNormalizedSubject, {PT_UNICODE, std::u16string(u"Hello")}},
        {prop::kDisplayTo, {PT_UNICODE, std::u16string(u"Ann; Bob")}},
        {prop::kDisplayCc, {PT_UNICODE, std::u16string(u"Cy")}},
        {prop::kDisplayBcc, {PT_UNICODE, std::u16string(u"Di")}},
        {prop::kBody, {PT_UNICODE, std::u16string(u"plain")}},
        {prop::kHtml, {PT_BINARY, std::vector<uint8_t>{'<', 'p', '>', 0xC3, 0xA9, '<', '/', 'p', '>'}}},
        {prop::kInternetCpid, {PT_LONG, int32_t{65001}}},
        {prop::kMessageClass, {PT_UNICODE, std::u16string(u"IPM.Note.Custom")}},
        {prop::kImportance, {PT_LONG, int32_t{2}}},
        {prop::kFlagStatus, {PT_LONG, int32_t{1}}},
    };
    for (const Row& r : rows) {
        // The rows hold full tags while the model is keyed by id, hence TagId. The type half is
        // checked through the stored Property instead.
        const Property* p = Find(*m.Model(), TagId(r.tag));
        ASSERT_NE(p, nullptr) << std::hex << r.tag;
        EXPECT_EQ(*p, r.stored) << std::hex << r.tag;
    }
    EXPECT_EQ(m.Subject(), u"RE: Hello");
    // HTML handed over as bytes is kept as it is.
    Message raw = NewItem(s);
    // The narrow overload does no conversion: the single byte E9 stays as it is, although it is
    // not valid UTF-8 here.
    raw.SetHtmlBody(std::string_view("<p>\xe9</p>"));
    EXPECT_EQ(*Find(*raw.Model(), TagId(prop::kHtml)),
              (Property{PT_BINARY, std::vector<uint8_t>{'<', 'p', '>', 0xE9, '<', '/', 'p', '>'}}));
    // With bytes handed over, the encoding is the caller's matter, so no code page is recorded.
    // Writing 65001 here would mislabel the E9 byte.
    EXPECT_EQ(Find(*raw.Model(), TagId(prop::kInternetCpid)), nullptr);
}

// The recipient rows of a message as "type name address addrtype smtp rowid".
std::vector<std::string> RecipientRows(const Message& m) {
    std::vector<std::string> out;
    // A dash stands for a property that is absent or does not hold text. A stored empty text would
    // show as nothing between two spaces, so the two cases stay distinct.
    const auto text = [](const RecipientModel& r, PropTag tag) {
        const auto it = r.props.find(TagId(tag));
        const auto* t = it == r.props.end() ? nullptr : std::get_if<std::u16string>(&it->second.value);
        return t ? morvane::Utf16ToUtf8(*t) : std::string("-");
    };
    // The same rule for integers, used for the recipient type and the row id.
    const auto number = [](const RecipientModel& r, PropTag tag) {
        const auto it = r.props.find(TagId(tag));
        const auto* n = it == r.props.end() ? nullptr : std::get_if<int32_t>(&it->second.value);
        return n ? std::to_string(*n) : std::string("-");
    };
    // Rows are listed in model order and not sorted, so comparing the lists also checks the order
    // in which puts and saves leave them.
    for (const RecipientModel& r : m.Model()->recipients)
        out.push_back(number(r, prop::kRecipientType) + " " + text(r, prop::kDisplayName) + " " +
                      text(r, prop::kEmailAddress) + " " + text(r, prop::kAddrType) + " " +
                      text(r, prop::kSmtpAddress) + " " + number(r, prop::kRowId));
    return out;
}

// A put of a To, Cc or Bcc text makes that type's recipient rows, one per
// name (a later put of the same type replaces them); at the first save the
// rows of the table the session's recipient source gives, where it gives
// one (even without rows), take their place, in a store and in an MSG file
// alike.
TEST(MapiMessage, RecipientRowsFromTextsAndFromTheSource) {
    const std::vector<SourceRecipient> table = {
        {kRecipientTo, u"Ann Lee", u"/O=ORG/CN=ANN", u"EX", u"ann@example.com"},
        {kRecipientCc, u"Cy", u"cy@example.com", u"SMTP", u""},
        {kRecipientBcc, u"Bob", u"bob@example.com", u"SMTP", u""},
    };
    const std::vector<std::string> fromTexts = {"2 Cy - - - 0", "1 Ann - - - 1",
                                                "1 bob@example.com bob@example.com SMTP - 2", "3 Di - - - 3"};
    // Rows from the source keep the table's order and are numbered from 0. An empty SMTP address
    // in the table leaves that property out, which shows as a dash.
    const std::vector<std::string> fromSource = {"1 Ann Lee /O=ORG/CN=ANN EX ann@example.com 0",
                                                 "2 Cy cy@example.com SMTP - 1", "3 Bob bob@example.com SMTP - 2"};
    morvane::test::TempDir dir;
    using Table = std::optional<std::vector<SourceRecipient>>;
    // The optional separates two cases that must not be merged: nullopt means the source has no
    // table and the rows from the texts stay, while a table with no rows clears them.
    struct Case {
        const char* name;
        bool msgFile;
        Table source;
        std::vector<std::string> saved;
    } cases[] = {
        {"store, no table", false, std::nullopt, fromTexts},
        {"store, table", false, table, fromSource},
        {"store, table without rows", false, std::vector<SourceRecipient>{}, {}},
        {"msg file, no table", true, std::nullopt, fromTexts},
        {"msg file, table", true, table, fromSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = Session::CreateScratchStore();
        // The source callback captures this local by reference, so it has to stay alive until Save
        // has asked for the table.
        const Table source = c.source;
        s.SetRecipientSource([&source] { return source; });
        // Each case needs its own file name, because CreateMsgFile refuses a path that already
        // exists and the directory is shared by all cases.
        Message m = c.msgFile ? s.CreateMsgFile(dir.path() / (std::string(c.name) + ".msg")) : NewItem(s, u"IPM.Note");
        m.SetTo(u"Zed");  // replaced by the next put of To
        m.SetCc(u"Cy");
        m.SetTo(u" Ann ;; bob@example.com ;");
        m.SetBcc(u"Di");
        // Checked before Save: setting a source does not touch the rows until then.
        EXPECT_EQ(RecipientRows(m), fromTexts);
        // The display text keeps the caller's spaces and empty parts; only the recipient rows are
        // made from the cleaned names.
        EXPECT_EQ(*Find(*m.Model(), TagId(prop::kDisplayTo)),
                  (Property{PT_UNICODE, std::u16string(u" Ann ;; bob@example.com ;")}));
        m.Save();
        EXPECT_EQ(RecipientRows(m), c.saved);
    }
}

TEST(MapiMessage, SubjectPrefixRule) {
    // Two or three letters followed by a colon and a space count as a prefix. Four letters ("Note:
    // "), digits ("12: "), a missing space ("RE:x") and a blank before the colon ("a b: c") do
    // not.
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"Fwd: x", u"Fwd: "}, {u"AW: y", u"AW: "}, {u"Note: z", u""}, {u"12: z", u""},
        {u"RE:x", u""},        {u"", u""},          {u"a b: c", u""},
    };
    Session s = Session::CreateScratchStore();
    for (const auto& [subject, prefix] : rows) {
        Message m = NewItem(s);
        m.SetSubject(subject);
        // An empty prefix is still stored as a property; were it left out, Find would give null
        // here.
        EXPECT_EQ(std::get<std::u16string>(Find(*m.Model(), TagId(prop::kSubjectPrefix))->value), prefix);
        // The rest begins right after the prefix: for "Fwd: x" the prefix has five units, which
        // leaves "x". Without a prefix the whole subject is the normalized one.
        EXPECT_EQ(std::get<std::u16string>(Find(*m.Model(), TagId(prop::kNormalizedSubject))->value),
                  subject.substr(prefix.size()));
    }
}

TEST(MapiMessage, SentFlagTogglesUnsent) {
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s);
    // Starts with another flag set, so the checks below show that the sent flag changes its own
    // bit and leaves the rest alone.
    m.SetField(prop::kMessageFlags, int32_t{kMsgFlagRead});
    // The stored bit has the opposite sense: not sent sets kMsgFlagUnsent, and sent clears it.
    m.SetSentFlag(false);
    EXPECT_EQ(std::get<int32_t>(Find(*m.Model(), TagId(prop::kMessageFlags))->value), kMsgFlagRead | kMsgFlagUnsent);
    m.SetSentFlag(true);
    EXPECT_EQ(std::get<int32_t>(Find(*m.Model(), TagId(prop::kMessageFlags))->value), kMsgFlagRead);
}

TEST(MapiMessage, RtfBodyIsStoredCompressed) {
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s);
    const std::string rtf = "{\\rtf1\\ansi hello}";
    m.SetRtfBody(rtf);
    // This refers to the value inside the model, which the second SetRtfBody below replaces. The
    // result is therefore fetched again there and this reference is not used after it.
    const auto& bytes = std::get<std::vector<uint8_t>>(Find(*m.Model(), TagId(prop::kRtfCompressed))->value);
    EXPECT_EQ(StrictDecompress(bytes), rtf);
    EXPECT_EQ(*Find(*m.Model(), TagId(prop::kRtfInSync)), (Property{PT_BOOLEAN, true}));
    m.SetRtfBody(std::u16string_view(u"{\\rtf1 \u00e9\u4e00}"));
    const auto& wide = std::get<std::vector<uint8_t>>(Find(*m.Model(), TagId(prop::kRtfCompressed))->value);
    // Wide RTF is narrowed to single bytes: U+00E9 becomes E9, and U+4E00, which has no
    // single-byte form here, becomes a question mark.
    EXPECT_EQ(StrictDecompress(wide), std::string("{\\rtf1 \xe9?}"));
}

TEST(MapiMessage, ClassPropertiesGoThroughRegisteredHandlers) {
    Session s = Session::CreateScratchStore();
    Message task = NewItem(s, u"IPM.Task");
    // With no handler registered for the class the call raises; it is not silently dropped.
    EXPECT_THROW(task.SetClassProperty(0x60040022, int32_t{2}), Error);
    std::vector<uint32_t> seen;
    // The handler is found at call time, so it also serves the task made before it was registered.
    // The class name matches regardless of case and covers classes below it, such as
    // IPM.Task.Custom.
    s.SetClassPropertyHandler(u"ipm.task",
                              [&](MessageModel& m, NameMap&, uint32_t dispid, const std::vector<Value>& args) {
                                  seen.push_back(dispid);
                                  m.props[0x1234] = Property{PT_LONG, std::get<int32_t>(args.at(0))};
                              });
    // A property put reaches the handler as a call whose only argument is the new value, so
    // args.at(0) is 2.
    task.SetClassProperty(0x60040022, int32_t{2});
    Message derived = NewItem(s, u"IPM.Task.Custom");
    // A method call takes the same route with its whole argument list. The handler writes 5 into
    // this message's model, so the 2 in the first task stays.
    derived.InvokeClassMethod(0x6004000B, {int32_t{5}, std::u16string(u"x")});
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x60040022, 0x6004000B}));
    EXPECT_EQ(*Find(*task.Model(), 0x1234), (Property{PT_LONG, int32_t{2}}));
    // "IPM.Taskforce" is not a task.
    EXPECT_THROW(NewItem(s, u"IPM.Taskforce").SetClassProperty(0x60040022, int32_t{1}), Error);
}

// ---- store, folders, entry ids ------------------------------------------------

TEST(MapiStore, SkeletonAndFolders) {
    Session s = Session::CreateScratchStore();
    Folder root = s.GetDefaultStore().GetRootFolder();
    EXPECT_EQ(root.Name(), u"Top of Personal Folders");
    Folders children = root.GetFolders();
    EXPECT_EQ(children.Count(), 1);
    EXPECT_EQ(children.GetFolder(u"deleted items").Name(), u"Deleted Items");
    // Looking up an unknown folder gives an empty holder and does not raise, so callers test
    // IsEmpty before they add the folder.
    EXPECT_TRUE(children.GetFolder(u"Inbox").IsEmpty());
    Folder inbox = children.AddFolder(u"Inbox", u"IPF.Note");
    // Folder names are unique under one parent regardless of case, so "INBOX" clashes with
    // "Inbox". An empty name is refused as well.
    EXPECT_THROW(children.AddFolder(u"INBOX", u"IPF.Note"), Error);
    EXPECT_THROW(children.AddFolder(u"", u"IPF.Note"), Error);
    Folder cal = inbox.GetFolders().AddFolder(u"Cal", u"");
    // The container class has a field of its own in the folder model and is set there, while other
    // tags, such as the one on the next line, go into the property map.
    cal.SetField(prop::kContainerClass, std::u16string(u"IPF.Appointment"));
    cal.SetField(0x36010003, int32_t{1});
    EXPECT_EQ(cal.Model()->containerClass, u"IPF.Appointment");
    EXPECT_EQ(cal.Model()->props.at(0x3601), (Property{PT_LONG, int32_t{1}}));
    // The count comes from a holder fetched before the folder was added, so holders see later
    // changes. The two refused adds left nothing behind, and the nested folder does not count
    // here.
    EXPECT_EQ(children.Count(), 2);
    // Comparing model pointers shows that both holders refer to the same folder and not to equal
    // copies.
    EXPECT_EQ(inbox.GetFolders().GetFolder(u"cal").Model(), cal.Model());
}

TEST(MapiStore, EntryIdsRoundTrip) {
    Session s = Session::CreateScratchStore();
    Store store = s.GetDefaultStore();
    Folder deleted = store.GetRootFolder().GetFolders().GetFolder(u"Deleted Items");
    Message m = deleted.GetItems().Add(u"IPM.Note");
    EXPECT_THROW(m.ItemId(), Error);  // not saved yet
    m.SetSubject(u"one");
    // The first save puts the item into its folder and gives it the entry id, which is why ItemId
    // raised above.
    m.Save();
    const std::u16string id = m.ItemId();
    // 48 hex digits, which is 24 bytes, written in upper case.
    EXPECT_EQ(id.size(), 48u);
    EXPECT_EQ(id.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
    Message second = deleted.GetItems().Add(u"IPM.Note");
    second.Save();
    EXPECT_NE(second.ItemId(), id);
    EXPECT_EQ(deleted.GetItems().Count(), 2);

    Message opened = s.OpenItemById(id, store.StoreId(), 16);
    // A reopened item shares the model with the first holder, so changes through one are seen
    // through the other.
    EXPECT_EQ(opened.Model(), m.Model());
    EXPECT_EQ(opened.Subject(), u"one");
    std::u16string lower = id;
    // Adding 32 turns A to F into a to f in ASCII; digits are left as they are.
    for (auto& c : lower) c = (c >= u'A' && c <= u'F') ? static_cast<char16_t>(c + 32) : c;
    // Ids are accepted in either case, and an empty store id means that the session's own store is
    // searched.
    EXPECT_EQ(s.OpenItemById(lower, u"", 16).Model(), m.Model());

    Session other = Session::CreateScratchStore();
    EXPECT_NE(other.GetDefaultStore().StoreId(), store.StoreId());
    EXPECT_THROW(other.OpenItemById(id, u"", 16), Error);
    // The item exists in this store, but the store id names another one. A store id that is given
    // has to match.
    EXPECT_THROW(s.OpenItemById(id, other.GetDefaultStore().StoreId(), 16), Error);
    // Too short in different ways: nothing, text that is not hex, and a valid id cut by one byte
    // to 46 digits.
    for (std::u16string_view bad :
         {std::u16string_view(u""), std::u16string_view(u"XYZ"), std::u16string_view(id).substr(0, 46)})
        EXPECT_THROW(s.OpenItemById(bad, u"", 16), Error);

    // Deleting through the reopened copy takes the item out of its folder.
    opened.Delete(0);
    EXPECT_EQ(deleted.GetItems().Count(), 1);
    // The id stops resolving once the item is deleted.
    EXPECT_THROW(s.OpenItemById(id, store.StoreId(), 16), Error);
    // The older holder shares the deleted model, and its Save has to fail; otherwise it would
    // bring the item back.
    EXPECT_THROW(m.Save(), Error);
    EXPECT_EQ(s.OpenItemById(second.ItemId(), u"", 16).Model(), second.Model());
}

TEST(MapiStore, FileInFolderMovesASavedItem) {
    Session s = Session::CreateScratchStore();
    Folders top = s.GetDefaultStore().GetRootFolder().GetFolders();
    Folder deleted = top.GetFolder(u"Deleted Items");
    Folder inbox = top.AddFolder(u"Inbox", u"IPF.Note");
    Message m = inbox.GetItems().Add(u"IPM.Note");
    m.Save();
    const std::u16string id = m.ItemId();
    // Filing an item into the folder it is already in succeeds and must not list it twice.
    EXPECT_FALSE(m.FileInFolder(inbox).IsEmpty());
    EXPECT_EQ(inbox.Model()->messages.size(), 1u);
    m.FileInFolder(deleted);
    EXPECT_TRUE(inbox.Model()->messages.empty());
    ASSERT_EQ(deleted.Model()->messages.size(), 1u);
    // A move keeps the entry id, so ids noted before it still open the item.
    EXPECT_EQ(m.ItemId(), id);
    EXPECT_EQ(s.OpenItemById(id, u"", 16).Model(), m.Model());
    Session other = Session::CreateScratchStore();
    // An item can be filed only within its own store. An empty target raises too, because the
    // message itself is not empty.
    EXPECT_THROW(m.FileInFolder(other.GetDefaultStore().GetRootFolder()), Error);
    EXPECT_THROW(m.FileInFolder(Folder{}), Error);
}

TEST(MapiStore, PstStoreIsCreatedExclusivelyAndHandedOverAtLogoff) {
    morvane::test::TempDir dir;
    const fs::path path = dir.path() / "out.pst";
    {
        std::ofstream(path) << "keep";
        // The path is claimed when the store is created, and an existing file makes that fail with
        // its content unchanged.
        EXPECT_THROW(Session::CreatePstStore(path, u"Recovered"), Error);
        EXPECT_EQ(ReadAll(path), "keep");
        // The path has to be free again before the next exclusive creation.
        fs::remove(path);
    }
    // Without a writer the file stays empty.
    Session plain = Session::CreatePstStore(path, u"Recovered");
    // The file is there from creation on, before anything has been written into it; this holds the
    // name until log-off.
    ASSERT_TRUE(fs::exists(path));
    plain.Logoff();
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_THROW(plain.GetDefaultStore(), Error);
    fs::remove(path);

    Session s = Session::CreatePstStore(path, u"Recovered");
    Message m = NewItem(s);
    m.SetSubject(u"kept");
    // The writer sees saved items only, so without this save the message count below would be 0.
    m.Save();
    std::u16string seenName, seenFolder;
    size_t seenMessages = 0;
    // The writer runs during Logoff with the finished store model, the claimed path and a string
    // for an error text. Values are copied out here because the checks run after the session has
    // ended.
    s.SetStoreWriter([&](const StoreModel& store, const fs::path& p, std::string&) {
        seenName = store.displayName;
        seenFolder = store.root.folders.at(0)->name;
        seenMessages = store.root.folders.at(0)->messages.size();
        std::ofstream(p, std::ios::binary) << "PST";
        return true;
    });
    s.Logoff();
    EXPECT_EQ(seenName, u"Recovered");
    EXPECT_EQ(seenFolder, u"Deleted Items");
    EXPECT_EQ(seenMessages, 1u);
    EXPECT_EQ(ReadAll(path), "PST");
    // Every object of an ended session refuses calls.
    EXPECT_THROW(m.SetSubject(u"late"), Error);
    // A second log-off of a session that was real raises, unlike Logoff on a holder that never had
    // one.
    EXPECT_THROW(s.Logoff(), Error);

    Session failing = Session::CreatePstStore(dir.path() / "bad.pst", u"X");
    // Returning false reports failure, and Logoff turns that into an Error, so a caller cannot
    // take an unwritten store for a finished one.
    failing.SetStoreWriter([](const StoreModel&, const fs::path&, std::string& error) {
        error = "disk full";
        return false;
    });
    EXPECT_THROW(failing.Logoff(), Error);
}

TEST(MapiStore, ObjectsOutlivingTheSessionRefuseCalls) {
    Message m;
    {
        Session s = Session::CreateScratchStore();
        // The session ends with this block while the message holder lives on outside it.
        m = NewItem(s);
    }
    // The holder is not empty, it refers to something that has ended, so the call raises. Only
    // holders that never held anything ignore calls.
    EXPECT_THROW(m.SetBody(u"x"), Error);
}

// ---- attachments and recipients -----------------------------------------------

TEST(MapiAttach, FileContentIsTakenAtTheCall) {
    morvane::test::TempDir dir;
    const fs::path file = dir.path() / "report.pdf";
    std::ofstream(file, std::ios::binary) << "PDFDATA";
    Session s = Session::CreateScratchStore();
    Message m = NewItem(s);
    Attachments list = m.GetAttachments();
    Attachment a = list.AddFile(file, 1, u"report.pdf");
    // The source file is removed straight after the call, so the data checked below can come only
    // from what AddFile read.
    fs::remove(file);
    a.SetField(0x3712001E, std::u16string(u"cid1"));
    a.SetOpenFlag(false);
    a.Save();
    ASSERT_EQ(m.Model()->attachments.size(), 1u);
    const PropertyMap& p = m.Model()->attachments[0].props;
    // The seven bytes are held in the message itself, and the size property has to agree with
    // their count.
    EXPECT_EQ(p.at(TagId(prop::kAttachDataBin)),
              (Property{PT_BINARY, std::vector<uint8_t>{'P', 'D', 'F', 'D', 'A', 'T', 'A'}}));
    EXPECT_EQ(p.at(TagId(prop::kAttachMethod)), (Property{PT_LONG, kAttachByValue}));
    EXPECT_EQ(p.at(TagId(prop::kAttachSize)), (Property{PT_LONG, int32_t{7}}));
    EXPECT_EQ(p.at(TagId(prop::kAttachLongFilename)), (Property{PT_UNICODE, std::u16string(u"report.pdf")}));
    // The extension keeps its leading dot.
    EXPECT_EQ(p.at(TagId(prop::kAttachExtension)), (Property{PT_UNICODE, std::u16string(u".pdf")}));
    EXPECT_EQ(p.at(0x3712), (Property{PT_UNICODE, std::u16string(u"cid1")}));
    // An unreadable file raises before any attachment is added, so the count below stays at 1.
    EXPECT_THROW(list.AddFile(file, 2, u"gone"), Error);
    EXPECT_EQ(list.Count(), 1);
}

TEST(MapiAttach, EmbeddedItemIsADeepCopyWithRemappedNames) {
    morvane::test::TempDir dir;
    Session s = Session::CreateScratchStore();
    // Without this, the named property below would get 0x8000 in both the store and the MSG file,
    // and a missing remap would go unnoticed.
    NewItem(s).NamedTag(NamedProp{PsetidCommon(), uint32_t{0x8501}});  // takes the store's first id
    Message inner = NewItem(s, u"IPM.Contact");
    inner.SetSubject(u"inner");
    // The typeless tag is completed with the boolean type: 0x80010000 | 0x000B gives 0x8001000B.
    const PropTag named = inner.NamedTag(NamedProp{PsetidCommon(), uint32_t{0x8506}}) | PT_BOOLEAN;
    EXPECT_EQ(named, 0x8001000Bu);
    inner.SetField(named, int16_t{1});
    inner.GetRecipients().Add(u"Ann");
    inner.Save();

    Message outer = s.CreateMsgFile(dir.path() / "outer.msg");
    // The item is copied at this call, with its properties and recipients, and named ids are
    // translated from the store's map to that of the MSG file.
    Attachment a = outer.GetAttachments().AddItem(inner, 1, u"inner");
    EXPECT_FALSE(a.IsEmpty());
    // The change and the deletion both come after the copy, and neither may reach the embedded
    // message.
    inner.SetSubject(u"changed later");
    inner.Delete(0);
    ASSERT_EQ(outer.Model()->attachments.size(), 1u);
    const AttachmentModel& att = outer.Model()->attachments[0];
    EXPECT_EQ(att.props.at(TagId(prop::kAttachMethod)), (Property{PT_LONG, kAttachEmbeddedMsg}));
    ASSERT_TRUE(att.embedded);
    EXPECT_EQ(*Find(*att.embedded, TagId(prop::kSubject)), (Property{PT_UNICODE, std::u16string(u"inner")}));
    ASSERT_EQ(att.embedded->recipients.size(), 1u);
    EXPECT_EQ(att.embedded->recipients[0].props.at(TagId(prop::kDisplayName)),
              (Property{PT_UNICODE, std::u16string(u"Ann")}));
    // The MSG file's own map gives the named property its first id.
    EXPECT_EQ(*Find(*att.embedded, 0x8000), (Property{PT_BOOLEAN, true}));
    // The store's id must not survive in the copy: in the MSG file's map 0x8001 has not been given
    // to any name.
    EXPECT_EQ(Find(*att.embedded, 0x8001), nullptr);
    // An empty item cannot be embedded, and since the list itself belongs to a real message this
    // raises.
    EXPECT_THROW(outer.GetAttachments().AddItem(Message{}, 2, u"none"), Error);
}

// ---- MSG files ------------------------------------------------------------------

TEST(MapiMsgFile, BoundMessageWritesItsFileOnSave) {
    morvane::test::TempDir dir;
    Session s = Session::CreateScratchStore();
    const fs::path path = dir.path() / "mail.msg";
    Message m = s.CreateMsgFile(path, true);
    // A new MSG message starts with the class IPM.Note, although none was passed in.
    EXPECT_EQ(*Find(*m.Model(), TagId(prop::kMessageClass)), (Property{PT_UNICODE, std::u16string(u"IPM.Note")}));
    m.SetSubject(u"hello");
    m.Save();
    // An OLE compound file.
    EXPECT_EQ(ReadAll(path).substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    m.SetBody(u"more");
    const uintmax_t firstSize = fs::file_size(path);
    // The exclusive check guards the first save only. After that the file belongs to this message
    // and may be replaced.
    m.Save();  // a second save rewrites the file
    EXPECT_EQ(ReadAll(path).substr(0, 4), std::string("\xD0\xCF\x11\xE0", 4));
    // Not strictly greater: compound files grow in whole sectors, so a short body may fit into
    // space the file already has.
    EXPECT_GE(fs::file_size(path), firstSize);
    EXPECT_THROW(m.ItemId(), Error);  // a file, not an item of the store
    // By now the file exists, so binding a second message to the same path is refused.
    EXPECT_THROW(s.CreateMsgFile(path), Error);

    // A name taken between the binding and the save is never overwritten.
    const fs::path taken = dir.path() / "taken.msg";
    // Binding checks the path but does not create the file, in contrast to a PST store, so the
    // name can still be taken before Save.
    Message late = s.CreateMsgFile(taken);
    std::ofstream(taken) << "someone else";
    // Save therefore has to check again when it creates the file, and the other content must come
    // through unchanged.
    EXPECT_THROW(late.Save(), Error);
    EXPECT_EQ(ReadAll(taken), "someone else");
}

// ---- the hook, failing calls, empty holders -------------------------------------

TEST(MapiHook, RecordsEveryCallAndFailsTheChosenOne) {
    Session s = Session::CreateScratchStore();
    std::vector<Call> calls;
    // The hook runs before the operation takes effect, so throwing from it makes the call fail
    // with nothing done. The call is recorded first, which is why the failed put still appears in
    // the list.
    s.SetCallHook([&](const Call& c) {
        calls.push_back(c);
        if (c.operation == "SetField" && c.tag == 0x00360003) throw Error("injected");
    });
    Folder f = s.GetDefaultStore().GetRootFolder();
    Message m = f.GetItems().Add(u"IPM.Note");
    m.SetField(0x0E070003, int32_t{1});
    EXPECT_THROW(m.SetField(0x00360003, int32_t{2}), Error);
    m.SetSubject(u"s");
    m.Save();
    // SetSubject is reported as one call named "Subject", although it writes several properties;
    // the property writes inside it are not reported separately.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"session", "GetDefaultStore"}, {"store", "GetRootFolder"}, {"folder", "GetItems"}, {"items", "Add"},
        {"message", "SetField"},        {"message", "SetField"},    {"message", "Subject"}, {"message", "Save"},
    };
    // The sizes have to match before the loop, which indexes both lists with one counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].object, expected[i].first) << i;
        EXPECT_EQ(calls[i].operation, expected[i].second) << i;
    }
    // Entry 3 is Add, whose value is the message class. Entries 4 and 5 are the two field puts,
    // the second of which failed.
    EXPECT_EQ(calls[3].value, Value{std::u16string(u"IPM.Note")});
    EXPECT_EQ(calls[4].tag, 0x0E070003u);
    EXPECT_EQ(calls[4].value, Value{int32_t{1}});
    // The failed put stored nothing; the others did.
    EXPECT_EQ(Find(*m.Model(), 0x0036), nullptr);
    EXPECT_NE(Find(*m.Model(), 0x0E07), nullptr);
    EXPECT_EQ(f.Model()->messages.size(), 1u);

    // A failed save leaves the item out of its folder.
    s.SetCallHook([](const Call& c) {
        // Setting a hook replaces the earlier one, so from here on only Save fails and calls are
        // no longer recorded.
        if (c.operation == "Save") throw Error("injected");
    });
    Message n = f.GetItems().Add(u"IPM.Note");
    EXPECT_THROW(n.Save(), Error);
    EXPECT_EQ(f.Model()->messages.size(), 1u);
    // No entry id is given out by a save that failed.
    EXPECT_THROW(n.ItemId(), Error);
}

TEST(MapiHook, EmptyHoldersDoNothing) {
    // A default-made holder refers to nothing. Calls on it return empty holders, empty texts or
    // zero, so chains of calls can run through without a check at each step.
    Session s;
    EXPECT_NO_THROW(s.Logoff());
    EXPECT_TRUE(s.GetDefaultStore().IsEmpty());
    // On a real session this malformed id would raise; here the arguments are not examined at all.
    EXPECT_TRUE(s.OpenItemById(u"00", u"", 16).IsEmpty());
    EXPECT_TRUE(s.CreateMsgFile("/nonexistent/x.msg").IsEmpty());
    Store store;
    EXPECT_TRUE(store.StoreId().empty());
    EXPECT_TRUE(store.GetRootFolder().IsEmpty());
    Folder f;
    EXPECT_TRUE(f.GetItems().Add(u"IPM.Note").IsEmpty());
    EXPECT_TRUE(f.GetFolders().AddFolder(u"x", u"y").IsEmpty());
    EXPECT_EQ(f.GetFolders().Count(), 0);
    // An empty value cannot be converted and raises on a real folder, but an empty holder returns
    // before any conversion.
    EXPECT_NO_THROW(f.SetField(prop::kContainerClass, Value{}));
    Message m;
    EXPECT_NO_THROW(m.SetField(0x0E070003, std::u16string(u"wrong type ignored")));
    // The malformed set is ignored too, and the result is the tag 0, which names no property.
    EXPECT_EQ(m.NamedTag(u"bad", int32_t{1}), 0u);
    EXPECT_NO_THROW(m.SetSubject(u"s"));
    EXPECT_TRUE(m.Subject().empty());
    EXPECT_NO_THROW(m.SetRtfBody(std::string_view("{\\rtf1}")));
    EXPECT_NO_THROW(m.SetClassProperty(0x60040000, int32_t{1}));
    EXPECT_NO_THROW(m.Save());
    EXPECT_TRUE(m.ItemId().empty());
    EXPECT_NO_THROW(m.Delete(0));
    // An empty message gives an empty result even where the target folder is empty as well.
    EXPECT_TRUE(m.FileInFolder(f).IsEmpty());
    EXPECT_TRUE(m.GetAttachments().AddFile("/nonexistent", 1, u"x").IsEmpty());
    EXPECT_EQ(m.GetAttachments().Count(), 0);
    EXPECT_NO_THROW(m.GetRecipients().Add(u"x"));
    EXPECT_EQ(m.Model(), nullptr);
    Attachment a;
    EXPECT_NO_THROW(a.SetField(0x3712001F, int32_t{1}));
    EXPECT_NO_THROW(a.Save());
}

// ---- dates ---------------------------------------------------------------------

constexpr uint64_t kTicksPerSecond = 10000000ULL;
// The span from 1601-01-01 to 1970-01-01 in units of 100 ns: 11644473600 seconds times 10000000.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
// Turns Unix seconds into file time; FromUnix(1) is 116444736010000000 ticks. The sum is done in
// signed numbers so that negative seconds reach back before 1970. Seconds before 1601 would wrap
// when cast to unsigned, so callers stay above that. extraTicks adds a part of a second.
FileTime FromUnix(int64_t seconds, uint64_t extraTicks = 0) {
    return FileTime{static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochTicks) + seconds * 10000000LL) + extraTicks};
}

TEST(MapiDate, ExactUtcConversionAndGates) {
    struct Row {
        FileTime in;
        std::optional<double> out;  // nullopt: no value
    };
    // Day 25569 is 1970-01-01 counted from 1899-12-30. 1341135000 seconds are 15522 days and 34200
    // seconds, which gives day 41091 and 9.5 hours. Times before 1900 and the exact start of 1970
    // give no value, while those from 3001 on give the date 0.0, which is a value, so callers have
    // to tell the two apart.
    const Row rows[] = {
        {FileTime{0}, std::nullopt},                            // 1601
        {FromUnix(-2208988801LL), std::nullopt},                // 1899-12-31 23:59:59
        {FromUnix(0), std::nullopt},                            // exactly 1970-01-01 00:00:00
        {FromUnix(1), 25569.0 + 1.0 / 86400},                   // 1970-01-01 00:00:01
        {FromUnix(1341135000), 41091.0 + 9.5 / 24},             // 2012-07-01 09:30:00, whatever the zone
        {FromUnix(1341135000, 9999999), 41091.0 + 9.5 / 24},    // fractions of a second dropped
        {FromUnix(1358258400), 41289.0 + 14.0 / 24},            // 2013-01-15 14:00:00
        {FromUnix(1275393600), 40330.5},                        // 2010-06-01 12:00:00
        {FromUnix(32535215999LL), 402133.0 + 86399.0 / 86400},  // 3000-12-31 23:59:59
        {FromUnix(32535216000LL), 0.0},                         // 3001-01-01: the date 0.0
        {FileTime{UINT64_MAX}, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in.ticks);
        const std::optional<OleDate> d = FileTimeToUtcOleDate(r.in);
        // The row's presence must match first; the value is compared only where there is one.
        ASSERT_EQ(d.has_value(), r.out.has_value());
        if (d) {
            // The tolerance of 1e-9 days is under a tenth of a millisecond, enough for rounding in
            // a double but far below the one second that matters.
            EXPECT_NEAR(d->days, *r.out, 1e-9);
        }
    }
    // 1900 up to 1970 raises.
    for (int64_t s : {-2208988800LL, -631152000LL /* 1950 */, -1LL})
        EXPECT_THROW(FileTimeToUtcOleDate(FromUnix(s)), Error);
}

TEST(MapiDate, CalendarFieldsAndInverse) {
    EXPECT_EQ(OleDateFromUtcFields(1899, 12, 30, 0, 0, 0).days, 0.0);
    // Before day 0 the whole part counts down but the fraction still runs forward through the day:
    // -1.25 is one day before 1899-12-30, at 06:00, not 18:00 the day before that.
    EXPECT_EQ(OleDateFromUtcFields(1899, 12, 29, 6, 0, 0).days, -1.25);
    EXPECT_NEAR(OleDateFromUtcFields(2012, 7, 1, 9, 30, 0).days, 41091.0 + 9.5 / 24, 1e-9);
    // 2000 is a leap year because it divides by 400, so 29 February is accepted, while the same
    // day in 2001 is refused below.
    EXPECT_EQ(OleDateFromUtcFields(2000, 2, 29, 0, 0, 0).days, 36585.0);
    // Fields out of range raise and are not carried over: hour 24 does not become the next day,
    // nor 31 April the first of May.
    for (auto bad : {std::array{2001, 2, 29, 0, 0, 0}, std::array{2000, 13, 1, 0, 0, 0},
                     std::array{2000, 1, 1, 24, 0, 0}, std::array{2000, 4, 31, 0, 0, 0}})
        EXPECT_THROW(OleDateFromUtcFields(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]), Error);

    // Round trip of whole seconds, and the negative-day encoding.
    for (int64_t s : {1LL, 1341135000LL, 1358258400LL, 32535215999LL}) {
        const FileTime ft = FromUnix(s);
        // Equality here is to the tick. A day count in a double cannot hold most seconds exactly,
        // so the inverse has to round to get back the same time.
        EXPECT_EQ(OleDateToFileTime(*FileTimeToUtcOleDate(ft)), ft) << s;
    }
    // Day 0 is -2209161600 in Unix seconds; one day less plus 21600 seconds is 06:00 on
    // 1899-12-29.
    EXPECT_EQ(OleDateToFileTime(OleDate{-1.25}), FromUnix(-2209161600LL - 86400 + 21600));
    EXPECT_EQ(OleDateToFileTime(OleDate{0.0}), FromUnix(-2209161600LL));
    EXPECT_THROW(OleDateToFileTime(OleDate{std::nan("")}), Error);
    EXPECT_THROW(OleDateToFileTime(OleDate{INFINITY}), Error);
    EXPECT_THROW(OleDateToFileTime(OleDate{-110000.0}), Error);     // before 1601
    EXPECT_THROW(OleDateToFileTime(OleDate{2958466.0}), Error);     // after 9999
    // Day -109205 is the earliest date file time can hold and is still accepted, giving tick 0.
    EXPECT_EQ(OleDateToFileTime(OleDate{-109205.0}), FileTime{0});  // 1601-01-01
    EXPECT_EQ(FromUnix(0).ticks, kUnixEpochTicks);
    // Ties the test's own constant to the program's, since the expected values above are worked
    // out without using it.
    EXPECT_EQ(kTicksPerSecond, kFileTimeTicksPerSecond);
}

// ---- safe names, profile ----------------------------------------------------------

// Each input with what MakeSafeFileName (replace) and StripFileNameBytes
// (remove) make of it.
TEST(MapiNames, SafeFileNameTable) {
    struct Row {
        std::string in;
        // The two functions refuse the same inputs, but a name made only of forbidden characters
        // strips to an empty string, which is a value and not nullopt. Callers of the stripping
        // form have to handle that.
        std::optional<std::string> replaced, stripped;
    };
    // In a run of dots only the last one is kept: "a..b" becomes "a_.b" or "a.b". Stripping judges
    // dots after the other characters are gone, so "./." first becomes ".." and then ".", whereas
    // replacing gives "._.". Control characters count as forbidden, bytes of UTF-8 text pass
    // unchanged, and the input ends at a NUL. 248 bytes is the longest accepted input.
    const Row rows[] = {
        {"Re: a/b?", "Re_ a_b_", "Re ab"},
        {"a..b", "a_.b", "a.b"},
        {"a..b...c", "a_.b__.c", "a.b.c"},
        {"...", "__.", "."},
        {"./.", "._.", "."},
        {"\\/:?*\"<>|", "_________", ""},
        {"C:\\temp\\x", "C__temp_x", "Ctempx"},
        {"line\r\nInjected\x7f", "line__Injected_", "lineInjected"},
        {"x.y", "x.y", "x.y"},
        {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
        {"", std::nullopt, std::nullopt},
        {std::string(248, 'a'), std::string(248, 'a'), std::string(248, 'a')},
        {std::string(249, 'a'), std::nullopt, std::nullopt},
        {std::string("ab\0cd", 5), "ab", "ab"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(MakeSafeFileName(r.in), r.replaced) << r.in;
        EXPECT_EQ(StripFileNameBytes(r.in), r.stripped) << r.in;
    }
}

TEST(MapiNames, RemoveProfileForgetsTheName) {
    std::string name = "Morvane Profile 1";
    // The name is taken by reference and cleared, so the caller's variable shows that the profile
    // is gone. The second call, with an empty name, changes nothing.
    RemoveMapiProfile(name);
    EXPECT_TRUE(name.empty());
    RemoveMapiProfile(name);
    EXPECT_TRUE(name.empty());
}

// ---- compressed RTF -------------------------------------------------------------

TEST(MapiRtf, LiteralStreamReadsBack) {
    std::string big;
    // The pieces are 7 to 9 bytes long and add up to 6190 bytes, so the write position passes the
    // end of the dictionary once.
    for (int i = 0; i < 700; ++i) big += "{\\b x" + std::to_string(i) + "}";  // wraps the 4096-byte dictionary
    // The short lengths 7, 9 and 10 lie around a group border, as one control byte covers eight
    // tokens and the end marker takes one of them. The empty text must also give a complete
    // stream.
    for (const std::string& rtf : {std::string(), std::string("{"), std::string("{\\rtf1}"), std::string("{\\rtf1 a}"),
                                   std::string("{\\rtf1 ab}"), std::string(300, 'q'), big}) {
        SCOPED_TRACE(rtf.size());
        // Sizes are stored low byte first: for the longest text, 6190 is 0x182E, so bytes 4 to 7
        // are 2E 18 00 00.
        const std::vector<uint8_t> value = CompressRtf(rtf);
        // Header: COMPSIZE, RAWSIZE, "LZFu"; CRC checked by the strict decoder.
        EXPECT_EQ(value[4] | value[5] << 8 | value[6] << 16 | value[7] << 24, static_cast<int>(rtf.size()));
        EXPECT_TRUE(morvane::pst::IsCompressedRtf(value));
        // Both readers must agree with the input: the strict one checks that the stream is well
        // formed, the program's own that it can read what it writes.
        EXPECT_EQ(StrictDecompress(value), rtf);
        // The reader gives the text back byte for byte.
        EXPECT_EQ(morvane::pst::DecompressRtf(value), rtf);
    }
    // A damaged byte fails the CRC.
    std::vector<uint8_t> value = CompressRtf("{\\rtf1 hello}");
    // The header takes 16 bytes, so index 20 lies in the data the CRC covers. Flipping one bit
    // leaves the length and the header fields intact.
    value[20] ^= 1;
    EXPECT_EQ(StrictDecompress(value), std::nullopt);
}

}  // namespace mapisession_test
