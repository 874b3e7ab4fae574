// The shared item-writer frame and the task and sticky-note writers over the
// recording session: the creation and finish of an item, the containment of
// failed calls, the task and note fields, the common message properties of
// both source layouts, the attachment transfer, the pending embedded item;
// then a new PST with a task and a sticky note read back by pffexport and
// the program's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "PffexportFields.h"
#include "PstReadBack.h"
#include "RtfStrict.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/ItemWriterFrame.h"
#include "email/MailWriter.h"
#include "email/MapiDate.h"
#include "email/MapiSession.h"
#include "email/NoteWriter.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "email/TaskWriter.h"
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
using IwLines = std::vector<std::string>;
using IwFill = std::function<void(pst::PstItem&)>;

// ---- Describing calls ---------------------------------------------------------

std::string IwValueText(const Call& c) {
    const Value& v = c.value;
    if (std::holds_alternative<std::monostate>(v)) return "";
    if (const auto* i = std::get_if<int16_t>(&v)) return " i2 " + std::to_string(*i);
    if (const auto* i = std::get_if<int32_t>(&v)) return " " + std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? " true" : " false";
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " r8 %g", *d);
        return buf;
    }
    if (const auto* s = std::get_if<std::u16string>(&v)) return " '" + Utf16ToUtf8(*s) + "'";
    if (const auto* d = std::get_if<OleDate>(&v))
        return " date " + std::to_string(pst::FileTimeToUnixTime(OleDateToFileTime(*d).ticks));
    if (const auto* mv = std::get_if<MvStrings>(&v)) {
        std::string out = " [";
        for (size_t i = 0; i < mv->size(); ++i) {
            if (i) out += "|";
            out += (*mv)[i] ? "'" + Utf16ToUtf8(*(*mv)[i]) + "'" : "-";
        }
        return out + "]";
    }
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
        if (c.operation == "RtfBody") return " rtf '" + test::StrictRtfText(*bytes).value_or("?") + "'";
        return " bytes";
    }
    return " ?";
}

// Stands in a tag filter for every put of a named property.
constexpr PropTag kIwAnyNamed = 0xFFFFFFFF;

bool IwIsNamed(const Call& c) { return c.operation == "SetField" && TagId(c.tag) >= NameMap::kFirstNamedId; }

// A put of a named property shows its type only: the id depends on the
// order in which the store met the names.
std::string IwDescribe(const Call& c) {
    std::string out = c.operation;
    if (IwIsNamed(c)) out += " named:" + Hex8(c.tag).substr(4);
    else if (c.tag != 0) out += " " + Hex8(c.tag);
    return out + IwValueText(c);
}

// ---- Source items -----------------------------------------------------------------

// 2026-03-17 08:00:00 UTC and friends.
constexpr int64_t kIwStart = 1773734400;
constexpr int64_t kIwDue = 1774026000;

std::unique_ptr<pst::PstItem> IwItem(int32_t type, const IwFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = type;
    if (fill) fill(*item);
    return item;
}

std::vector<uint8_t> IwBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

pst::PstAttachment& IwAttach(pst::PstItem& item, const std::vector<uint8_t>& data) {
    pst::PstAttachment* a = item.AppendAttachment();
    a->pData = data;
    a->cbData = static_cast<uint32_t>(data.size());
    item.pCurAttachment = item.pAttachments.get();
    return *a;
}

// ---- The fixture ---------------------------------------------------------------------

enum class IwWriter { Task, Note };

class ItemWritersTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    void SetUp() override {
        tasks = UseSession(Session::CreateScratchStore(), u"Tasks", u"IPF.Task");
        app.m_nPstKind = pst::PST_KIND_UNICODE;
    }

    void Write(IwWriter writer, const pst::PstItem& item, int embedded = 0) { Write(writer, item, embedded, tasks); }
    void Write(IwWriter writer, const pst::PstItem& item, int embedded, const Folder& target) {
        calls.clear();
        if (writer == IwWriter::Task) WriteTaskItem(state, item, embedded, target);
        else WriteStickyNoteItem(state, item, embedded, target);
    }

    // The calls whose operation is one of ops (SetField of the message only
    // when its tag is one of tags, or every one when tags is empty).
    IwLines Calls(const std::set<std::string>& ops, const std::set<PropTag>& tags = {}) const {
        IwLines lines;
        for (const Call& c : calls) {
            if (!ops.count(c.operation)) continue;
            if (c.operation == "SetField" && !tags.empty() && !tags.count(c.tag) &&
                !(IwIsNamed(c) && tags.count(kIwAnyNamed)))
                continue;
            lines.push_back(IwDescribe(c));
        }
        return lines;
    }
    bool Called(const std::string& op) const {
        return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.operation == op; });
    }

    size_t WorkFileCount() const { return static_cast<size_t>(std::distance(fs::directory_iterator(work), {})); }

    Folder tasks;
};

std::u16string IwText(const MessageModel& m, PropTag tag) {
    const auto it = m.props.find(TagId(tag));
    if (it == m.props.end()) return u"<absent>";
    const auto* s = std::get_if<std::u16string>(&it->second.value);
    return s ? *s : u"<not text>";
}

std::u16string IwText(const PropertyMap& props, PropTag tag) {
    MessageModel m;
    m.props = props;
    return IwText(m, tag);
}

// ---- Creation and finish -----------------------------------------------------------------

TEST_F(ItemWritersTest, AFailedCreationStepDropsTheItemWithoutATrace) {
    struct Case {
        const char* failing;
        PropTag tag;
    };
    const Case cases[] = {{"GetItems", 0}, {"Add", 0}, {"MessageClass", 0}, {"SetField", kFrameTagMessageFlags}};
    for (IwWriter writer : {IwWriter::Task, IwWriter::Note}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.failing);
            auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
                SourceSubject(i, "dropped");
                IwAttach(i, IwBytes(20, 1)).pszLongFileName = "a.bin";
            });
            app.m_nPstCategory = 99;
            state.m_bEmbeddedPending = false;
            fail = [&](const Call& call) { return call.operation == c.failing && (c.tag == 0 || call.tag == c.tag); };
            Write(writer, *item, 1);
            fail = nullptr;
            EXPECT_TRUE(Saved(tasks).empty());
            EXPECT_FALSE(Called("Save"));
            EXPECT_FALSE(Called("Subject"));
            EXPECT_EQ(app.m_nPstCategory, 99);
            EXPECT_FALSE(state.m_bEmbeddedPending);
            EXPECT_EQ(WorkFileCount(), 0u);
        }
    }
    // An empty target folder makes no call at all.
    auto item = IwItem(pst::PST_ITEM_TASK, nullptr);
    Write(IwWriter::Task, *item, 0, Folder());
    EXPECT_TRUE(calls.empty());
}

TEST_F(ItemWritersTest, MessageFlagsAboveSevenBecomeOne) {
    struct Case {
        bool mail;
        uint32_t flags;
        int32_t sent;
    };
    const Case cases[] = {{false, 0, 1},
                          {true, 0, 0},
                          {true, 7, 7},
                          {true, 8, 1},
                          {true, 0x0F, 1},
                          {true, 0xFFFFFFFFu, -1},
                          {true, 0x80000000u, INT32_MIN}};
    for (IwWriter writer : {IwWriter::Task, IwWriter::Note}) {
        for (const Case& c : cases) {
            auto item = IwItem(pst::PST_ITEM_TASK, [&](pst::PstItem& i) {
                if (c.mail) i.Mail().nMessageFlags = c.flags;
            });
            Write(writer, *item);
            EXPECT_EQ(Calls({"SetField"}, {kFrameTagMessageFlags}),
                      (IwLines{"SetField 0E070003 " + std::to_string(c.sent)}))
                << c.flags;
        }
    }
}

// The finish of each writer: its class, category, pending type and whether
// the saved item is handed to its folder; a failed save or entry id still
// finishes the item.
TEST_F(ItemWritersTest, FinishSetsCategoryEntryIdAndPendingRecord) {
    struct Case {
        IwWriter writer;
        const char* cls;
        int32_t category;
        int32_t type;
        bool filed;
    };
    const Case cases[] = {{IwWriter::Task, "IPM.Task", 5, pst::PST_ITEM_TASK, true},
                          {IwWriter::Note, "IPM.StickyNote", 4, pst::PST_ITEM_STICKY_NOTE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto item = IwItem(pst::PST_ITEM_OTHER, [](pst::PstItem& i) { SourceSubject(i, "kept"); });
        state.m_bItemWritten = false;
        Write(c.writer, *item, 1, deleted);
        ASSERT_EQ(Saved(deleted).size(), 1u);
        EXPECT_TRUE(state.m_bItemWritten);
        EXPECT_EQ(IwText(*Saved(deleted).back(), prop::kMessageClass), Utf8ToUtf16(c.cls));
        EXPECT_EQ(Calls({"Add", "MessageClass"}),
                  (IwLines{std::string("Add '") + c.cls + "'", std::string("MessageClass 001A001F '") + c.cls + "'"}));
        EXPECT_EQ(app.m_nPstCategory, c.category);
        EXPECT_EQ(Called("FileInFolder"), c.filed);
        EXPECT_TRUE(state.m_bEmbeddedPending);
        EXPECT_EQ(state.m_nEmbeddedType, c.type);
        EXPECT_FALSE(state.m_strEmbeddedItemId.empty());
        EXPECT_NO_THROW(session.OpenItemById(state.m_strEmbeddedItemId, state.m_strStoreId));

        // A failed save still sets the category, asks for the entry id and
        // records the (then empty) entry id.
        app.m_nPstCategory = 0;
        state.m_bItemWritten = false;
        fail = [](const Call& call) { return call.operation == "Save" || call.operation == "ItemId"; };
        Write(c.writer, *item, 1, deleted);
        fail = nullptr;
        EXPECT_FALSE(state.m_bItemWritten);
        EXPECT_EQ(app.m_nPstCategory, c.category);
        EXPECT_TRUE(Called("ItemId"));
        EXPECT_EQ(Called("FileInFolder"), c.filed);
        EXPECT_TRUE(state.m_bEmbeddedPending);
        EXPECT_TRUE(state.m_strEmbeddedItemId.empty());
        EXPECT_EQ(state.m_nEmbeddedType, c.type);
        state.m_bEmbeddedPending = false;
    }
}

// ---- Task fields ---------------------------------------------------------------------------

const std::set<std::string> kIwTaskOps = {"SetClassProperty",  "ReminderTime", "ReminderSoundFile",
                                          "ReminderPlaySound", "NamedTag",     "SetField"};

TEST_F(ItemWritersTest, TaskFieldsAreWrittenInOrderWithTheirTests) {
    auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        pst::PstTaskFields& t = i.Task();
        t.pDueDate = SourceFileTime(SourceTicks(kIwDue));
        t.pStartDate = SourceFileTime(SourceTicks(kIwStart));
        t.pReminderTime = SourceFileTime(SourceTicks(kIwStart + 60));
        t.pDateCompleted = SourceFileTime(SourceTicks(kIwDue + 1));
        t.pszOwner = "Ren\xc3\xa9";
        t.pszReminderSoundFile = "ding.wav";
        t.nReminderPlaySound = 1;
        t.nStatus = 7;
        t.nTeamTask = 1;
        t.nEstimatedEffort = 90;
        t.nActualEffort = 45;
        t.nComplete = 0;
        t.pPercentComplete = SourceDouble(0.75);
    });
    Write(IwWriter::Task, *item);
    EXPECT_EQ(
        Calls(kIwTaskOps, {kIwAnyNamed}),
        (IwLines{"SetClassProperty 60040011 date " + std::to_string(kIwDue),
                 "SetClassProperty 60040020 date " + std::to_string(kIwStart),
                 "ReminderTime date " + std::to_string(kIwStart + 60),
                 "SetClassProperty 6004000A date " + std::to_string(kIwDue + 1),
                 "SetClassProperty 60040016 'Ren\xc3\xa9'", "ReminderSoundFile 'ding.wav'", "ReminderPlaySound true",
                 "SetClassProperty 60040022 4", "NamedTag 33026", "SetField named:0005 r8 0.75",
                 "SetClassProperty 60040028 true", "SetClassProperty 6004002A 90", "SetClassProperty 60040000 45"}));
    // The store keeps each as its PSETID_Task property.
    const MessageModel& saved = *Saved(tasks).back();
    const NameMap& names = session.GetDefaultStore().Model()->names;
    const Guid taskSet = *ParseGuidText(kFramePsetidTask);
    const auto named = [&](uint32_t lid) -> const Property* {
        const std::optional<PropId> id = names.Find(NamedProp{taskSet, lid});
        if (!id) return nullptr;
        const auto it = saved.props.find(*id);
        return it == saved.props.end() ? nullptr : &it->second;
    };
    ASSERT_NE(named(0x8105), nullptr);
    EXPECT_EQ(*named(0x8105), (Property{PT_SYSTIME, FileTime{SourceTicks(kIwDue)}}));
    EXPECT_EQ(*named(0x811F), (Property{PT_UNICODE, std::u16string(u"Ren\u00e9")}));
    EXPECT_EQ(*named(0x8101), (Property{PT_LONG, int32_t{4}}));
    EXPECT_EQ(*named(0x8102), (Property{PT_DOUBLE, 0.75}));
    EXPECT_EQ(*named(0x8103), (Property{PT_BOOLEAN, true}));
    EXPECT_EQ(*named(0x8110), (Property{PT_LONG, int32_t{45}}));
    EXPECT_EQ(named(0x811C), nullptr);  // not complete: nothing written
}

TEST_F(ItemWritersTest, TaskFieldTestsAndValues) {
    struct Case {
        const char* name;
        IwFill fill;
        IwLines want;
    };
    const auto task = [](std::function<void(pst::PstTaskFields&)> f) { return [f](pst::PstItem& i) { f(i.Task()); }; };
    const Case cases[] = {
        {"status 0", task([](auto& t) { t.nStatus = 0; }), {}},
        {"status -1", task([](auto& t) { t.nStatus = -1; }), {}},
        {"status 4", task([](auto& t) { t.nStatus = 4; }), {"SetClassProperty 60040022 4"}},
        {"complete without percent", task([](auto& t) { t.nComplete = 1; }), {"SetClassProperty 60040004 true"}},
        {"due at 1970", task([](auto& t) { t.pDueDate = SourceFileTime(SourceTicks(0)); }), {}},
        {"due a second later",
         task([](auto& t) { t.pDueDate = SourceFileTime(SourceTicks(1)); }),
         {"SetClassProperty 60040011 date 1"}},
        {"due after 3000",
         task([](auto& t) { t.pDueDate = SourceFileTime(SourceTicks(kOleDateLastUnixSecond + 1)); }),
         {}},
        {"due short value",
         task([](auto& t) {
             t.pDueDate = std::vector<uint8_t>{1, 2, 3};
         }),
         {}},
        {"empty owner", task([](auto& t) { t.pszOwner = ""; }), {"SetClassProperty 60040016 ''"}},
        {"sound flag without file", task([](auto& t) { t.nReminderPlaySound = 1; }), {"ReminderPlaySound true"}},
        {"negative counts",
         task([](auto& t) {
             t.nTeamTask = -1;
             t.nEstimatedEffort = -5;
             t.nActualEffort = 0;
         }),
         {}},
    };
    for (const Case& c : cases) {
        auto item = IwItem(pst::PST_ITEM_TASK, c.fill);
        Write(IwWriter::Task, *item);
        EXPECT_EQ(Calls(kIwTaskOps, {kIwAnyNamed}), c.want) << c.name;
    }
}

TEST_F(ItemWritersTest, ARefusedTaskFieldSkipsOnlyThatField) {
    auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        i.Task().pDueDate = SourceFileTime(SourceTicks(kIwDue));
        i.Task().pStartDate = SourceFileTime(SourceTicks(kIwStart));
        i.Task().nStatus = 2;
        i.Task().nActualEffort = 5;
        i.Task().pPercentComplete = SourceDouble(1.0);
    });
    fail = [](const Call& c) { return c.tag == kTaskDispidDueDate || c.operation == "NamedTag"; };
    Write(IwWriter::Task, *item);
    EXPECT_EQ(Calls({"SetClassProperty", "SetField"}, {kIwAnyNamed}),
              (IwLines{"SetClassProperty 60040011 date " + std::to_string(kIwDue),
                       "SetClassProperty 60040020 date " + std::to_string(kIwStart), "SetClassProperty 60040022 2",
                       "SetClassProperty 60040000 5"}));
    EXPECT_EQ(Saved(tasks).size(), 1u);
}

// The percent complete is the source's PidLidPercentComplete, the double
// its 8 value bytes hold, written as it is from 0.0 to 1.0: a task at 0 % is
// written at 0, not at a step of a scale; a value of another size (a record's
// 4-byte word) is no value.
TEST_F(ItemWritersTest, TaskPercentCompleteIsTheSourceDouble) {
    struct Case {
        const char* name;
        pst::PstBytes source;  // the task field's value bytes
        int32_t complete;
        IwLines want;
    };
    const Case cases[] = {
        {"0 %", SourceDouble(0.0), 0, {"NamedTag 33026", "SetField named:0005 r8 0"}},
        {"37.5 %", SourceDouble(0.375), 0, {"NamedTag 33026", "SetField named:0005 r8 0.375"}},
        {"100 %", SourceDouble(1.0), 0, {"NamedTag 33026", "SetField named:0005 r8 1"}},
        {"half done, marked complete",
         SourceDouble(0.5),
         1,
         {"NamedTag 33026", "SetField named:0005 r8 0.5", "SetClassProperty 60040004 true"}},
        {"above 1", SourceDouble(1.5), 0, {"NamedTag 33026", "SetField named:0005 r8 1"}},
        {"below 0", SourceDouble(-0.25), 0, {"NamedTag 33026", "SetField named:0005 r8 0"}},
        {"not a number", SourceDouble(std::numeric_limits<double>::quiet_NaN()), 0, {}},
        {"4 bytes", std::vector<uint8_t>{0xA0, 0x02, 0, 0}, 0, {}},
        {"none", std::nullopt, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = IwItem(pst::PST_ITEM_TASK, [&](pst::PstItem& i) {
            i.Task().pPercentComplete = c.source;
            i.Task().nComplete = c.complete;
        });
        Write(IwWriter::Task, *item);
        EXPECT_EQ(Calls(kIwTaskOps, {kIwAnyNamed}), c.want);
    }
}

// Companies, mileage and billing, the private-flag block and the reminder
// flag come from other sub-records, with or without task fields.
TEST_F(ItemWritersTest, TaskFieldsOfOtherSubRecords) {
    const std::set<std::string> ops = {"Mileage", "Billing", "NamedTag", "SetField", "ReminderSet"};
    const std::set<PropTag> tags = {kIwAnyNamed, kFrameTagAlternateRecipientAllowed,
                                    kFrameTagRecipientReassignmentProhibited, kFrameTagSensitivity};
    struct Case {
        const char* name;
        IwFill fill;
        std::function<bool(const Call&)> failing;
        IwLines want;
    };
    const Case cases[] = {
        {"billing only",
         [](pst::PstItem& i) { i.Contact().pszBillingInformation = "acct 7"; },
         nullptr,
         {"Billing 'acct 7'"}},
        {"mileage refused, billing still",
         [](pst::PstItem& i) {
             i.Contact().pszMileage = "12 km";
             i.Contact().pszBillingInformation = "";
         },
         [](const Call& c) { return c.operation == "Mileage"; },
         {"Mileage '12 km'", "Billing ''"}},
        {"private -1 and reminder",
         [](pst::PstItem& i) {
             i.Appointment().nPrivate = -1;
             i.Appointment().nReminderSet = 1;
         },
         nullptr,
         {"NamedTag 34054", "SetField named:000B i2 1", "SetField 0002000B i2 0", "SetField 002B000B i2 1",
          "SetField 00360003 2", "ReminderSet true"}},
        {"private tag refused",
         [](pst::PstItem& i) {
             i.Appointment().nPrivate = 1;
             i.Appointment().nReminderSet = 3;
         },
         [](const Call& c) { return c.operation == "NamedTag"; },
         {"NamedTag 34054", "ReminderSet true"}},
        {"reminder -1, not private", [](pst::PstItem& i) { i.Appointment().nReminderSet = -1; }, nullptr, {}},
        {"companies",
         [](pst::PstItem& i) {
             i.Journal().pCompanies = SourceMultiRaw({SourceLe("Acme"), SourceLe("Globex")});
             i.Journal().cbCompanies = static_cast<uint32_t>(i.Journal().pCompanies->size());
         },
         nullptr,
         {"NamedTag 34105", "SetField named:101E ['Acme'|'Globex']"}},
    };
    for (const Case& c : cases) {
        auto item = IwItem(pst::PST_ITEM_TASK, c.fill);
        fail = c.failing;
        Write(IwWriter::Task, *item);
        fail = nullptr;
        EXPECT_EQ(Calls(ops, tags), c.want) << c.name;
        EXPECT_EQ(Saved(tasks).size(), 1u) << c.name;
        const_cast<FolderModel*>(tasks.Model())->messages.clear();
    }
}

// ---- Multi-valued texts -----------------------------------------------------------------------

TEST(ItemFrameMultiString, DecodesBothLayoutsAndLeavesBadEntriesOut) {
    const auto raw = [](const std::vector<uint8_t>& v) { return std::span<const uint8_t>(v); };
    const auto slots = [](std::initializer_list<const char16_t*> texts) {
        MvStrings out;
        for (const char16_t* t : texts) out.push_back(t ? std::optional<std::u16string>(t) : std::nullopt);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> value;
        EmlTextEncoding encoding;
        int32_t limit;
        std::optional<MvStrings> want;
    };
    std::vector<uint8_t> decreasing = SourceMultiRaw({"ab", "cd", "ef"});
    decreasing[8] = 30;  // the first entry would run past the value, the second ends before it starts
    std::vector<uint8_t> beyond = SourceMultiRaw({"ab", "cd", "ef"});
    beyond[12] = 200;  // the last entry starts past the value, the second ends there
    std::vector<uint8_t> odd = SourceMultiRaw({std::string("A\0B", 3)});
    const Case cases[] = {
        {"header only", {1, 0, 0, 0, 8, 0, 0, 0}, EmlTextEncoding::AnsiCodePage, 20, std::nullopt},
        {"too short", {1, 0, 0}, EmlTextEncoding::AnsiCodePage, 20, std::nullopt},
        {"count 0", SourceMultiRaw({}), EmlTextEncoding::AnsiCodePage, 20, std::nullopt},
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, EmlTextEncoding::AnsiCodePage, 20, std::nullopt},
        {"one of one byte", {1, 0, 0, 0, 8, 0, 0, 0, 'x'}, EmlTextEncoding::AnsiCodePage, 20, slots({u"x"})},
        {"ansi code page", SourceMultiRaw({"caf\xe9", "b"}), EmlTextEncoding::AnsiCodePage, 20,
         slots({u"caf\u00e9", u"b"})},
        {"utf-16 entries", SourceMultiRaw({SourceLe("\xe2\x82\xac uro"), SourceLe("x")}), EmlTextEncoding::Utf8, 20,
         slots({u"\u20ac uro", u"x"})},
        {"middle empty", SourceMultiRaw({"a", "", "c"}), EmlTextEncoding::AnsiCodePage, 20,
         slots({u"a", u"c", nullptr})},
        {"an offset out of order", decreasing, EmlTextEncoding::AnsiCodePage, 20, slots({u"ef", nullptr, nullptr})},
        {"an offset past the value", beyond, EmlTextEncoding::AnsiCodePage, 20, slots({u"ab", nullptr, nullptr})},
        {"odd utf-16 length", odd, EmlTextEncoding::Utf8, 20, slots({u"AB"})},
        {"zero unit first", SourceMultiRaw({std::string("\0\0xy", 4)}), EmlTextEncoding::Utf8, 20, slots({u""})},
        {"all skipped",
         {2, 0, 0, 0, 13, 0, 0, 0, 20, 0, 0, 0, 'x'},
         EmlTextEncoding::AnsiCodePage,
         20,
         slots({nullptr, nullptr})},
        {"empty entries only", SourceMultiRaw({"", ""}), EmlTextEncoding::AnsiCodePage, 20, std::nullopt},
        {"count 19 of 20", SourceMultiRaw(std::vector<std::string>(19, "k")), EmlTextEncoding::AnsiCodePage, 20,
         MvStrings(19, std::u16string(u"k"))},
        {"count 20 of 20", SourceMultiRaw(std::vector<std::string>(20, "k")), EmlTextEncoding::AnsiCodePage, 20,
         std::nullopt},
        {"count 49 of 50", SourceMultiRaw(std::vector<std::string>(49, "k")), EmlTextEncoding::AnsiCodePage, 50,
         MvStrings(49, std::u16string(u"k"))},
        {"count 99 of 100", SourceMultiRaw(std::vector<std::string>(99, "k")), EmlTextEncoding::AnsiCodePage, 100,
         MvStrings(99, std::u16string(u"k"))},
        {"count 100 of 100", SourceMultiRaw(std::vector<std::string>(100, "k")), EmlTextEncoding::AnsiCodePage, 100,
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeFrameMultiString(raw(c.value), c.limit, c.encoding), c.want) << c.name;
}

// ---- Common mail properties ----------------------------------------------------------------------

TEST_F(ItemWritersTest, CommonMailPropertiesOfBothLayouts) {
    const std::set<std::string> ops = {"Importance", "NamedTag", "SetField", "Subject", "Body", "RtfBody"};
    const std::set<PropTag> tags = {kIwAnyNamed};
    const std::string rtf = "{\\rtf1\\ansi body text}";  // 22 characters
    struct Case {
        const char* name;
        IwWriter writer;
        int kind;
        IwFill fill;
        IwLines want;
        bool refuseContacts = false;
    };
    const Case cases[] = {
        {"task, ansi texts",
         IwWriter::Task,
         pst::PST_KIND_ANSI,
         [](pst::PstItem& i) {
             i.Mail().nImportance = 7;
             i.Mail().pContacts = SourceMultiRaw({"Zo\xeb"});
             i.Mail().cbContacts = static_cast<uint32_t>(i.Mail().pContacts->size());
             i.Mail().pKeywords = SourceMultiRaw({"Red", "Blue"});
             i.Mail().cbKeywords = static_cast<uint32_t>(i.Mail().pKeywords->size());
             SourceSubject(i, "Caf\xe9");
             i.Mail().pszBody = "na\xefve";
         },
         {"Importance 00170003 2", "NamedTag 34106", "SetField named:101E ['Zo\xc3\xab']", "NamedTag 'Keywords'",
          "SetField named:101E ['Red'|'Blue']", "Subject 0037001F 'Caf\xc3\xa9'", "Body 1000001F 'na\xc3\xafve'"}},
        {"task, unicode texts",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Mail().nImportance = 1;
             i.Mail().pKeywords = SourceMultiRaw({SourceLe("\xe7\xba\xa2")});
             i.Mail().cbKeywords = static_cast<uint32_t>(i.Mail().pKeywords->size());
             SourceSubject(i, "\xe4\xb8\x80 long subject " + std::string(300, 's'));
             i.Mail().pszBody = "\xe4\xb8\x80\xe4\xba\x8c";
             i.Mail().cchBody = 2;  // UTF-16 units: the whole text is still written
         },
         {"Importance 00170003 1", "NamedTag 'Keywords'", "SetField named:101E ['\xe7\xba\xa2']",
          "Subject 0037001F '\xe4\xb8\x80 long subject " + std::string(300, 's') + "'",
          "Body 1000001F '\xe4\xb8\x80\xe4\xba\x8c'"}},
        {"task, usable rtf wins",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [&](pst::PstItem& i) {
             i.Mail().pszBody = "plain";
             i.Mail().pRtfCompressed = CompressRtf(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
         },
         // What the reader gives is written exactly.
         {"RtfBody 10090102 rtf '" + pst::DecompressRtf(CompressRtf(rtf)).value_or("") + "'"}},
        {"task, rtf of another compression keeps the plain text",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Mail().pszBody = "plain";
             std::vector<uint8_t> raw = CompressRtf("{\\rtf1\\ansi body text}");
             raw[8] = 'M';
             raw[9] = 'E';
             raw[10] = 'L';
             raw[11] = 'A';
             i.Mail().pRtfCompressed = raw;
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(raw.size());
         },
         {"Body 1000001F 'plain'"}},
        {"task, rtf of 18 characters",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Mail().pszBody = "";
             i.Mail().pRtfCompressed = CompressRtf("{\\rtf1 short text}");  // 18 characters
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
         },
         {"Body 1000001F ''"}},
        {"task, rtf value of size 0",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [&](pst::PstItem& i) {
             i.Mail().pszBody = "plain";
             i.Mail().pRtfCompressed = CompressRtf(rtf);
             i.Mail().cbRtfCompressed = 0;
         },
         {"Body 1000001F 'plain'"}},
        {"task, importance 0 and no subject text",
         IwWriter::Task,
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Mail().nImportance = 0;
             i.Mail().pSubject = pst::PstSubject{};
         },
         {}},
        {"note, plain text although rtf, no importance",
         IwWriter::Note,
         pst::PST_KIND_UNICODE,
         [&](pst::PstItem& i) {
             i.Mail().nImportance = 2;
             i.Mail().pszBody = std::string("up to\0here", 10);
             i.Mail().pRtfCompressed = CompressRtf(rtf);
             i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
             SourceSubject(i, "");
         },
         {"Subject 0037001F ''", "Body 1000001F 'up to'"}},
        {"contacts refused, the rest goes on",
         IwWriter::Note,
         pst::PST_KIND_ANSI,
         [](pst::PstItem& i) {
             i.Mail().pContacts = SourceMultiRaw({"a"});
             i.Mail().cbContacts = static_cast<uint32_t>(i.Mail().pContacts->size());
             SourceSubject(i, "s");
         },
         {"NamedTag 34106", "Subject 0037001F 's'"},
         true},
    };
    for (const Case& c : cases) {
        app.m_nPstKind = c.kind;
        auto item = IwItem(pst::PST_ITEM_TASK, c.fill);
        if (c.refuseContacts)
            fail = [](const Call& call) {
                return call.operation == "NamedTag" && call.value == Value{int32_t{kFrameLidContacts}};
            };
        Write(c.writer, *item);
        fail = nullptr;
        EXPECT_EQ(Calls(ops, tags), c.want) << c.name;
    }
}

// An RTF body keeps every byte: a whole stored stream whose text ends with
// a NUL its RAWSIZE counts (as the RTF bodies of contacts and appointments
// do) is written as it is stored, the bytes COMPSIZE counts. A stream whose
// CRC does not match, and one whose text holds all of it (here the example
// of MS-OXRTFCP, which refers to the initial dictionary), are written as
// the decompressed text compressed again. The task writer (the frame's body
// step) and the mail writer follow the same rule.
TEST_F(ItemWritersTest, AWholeRtfStreamIsWrittenAsStored) {
    const std::string text = std::string("{\\rtf1\\ansi an appointment's body}\r\n") + '\0';
    const std::vector<uint8_t> whole = CompressRtf(text);
    std::vector<uint8_t> padded = whole;
    padded.insert(padded.end(), {0, 0, 0, 0});
    std::vector<uint8_t> damaged = whole;
    damaged[12] ^= 0xFF;  // the CRC
    const std::vector<uint8_t> example = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                                          0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                                          0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                                          0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
    struct Case {
        const char* name;
        std::vector<uint8_t> stored;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"a NUL at the end", whole, whole},
        {"bytes after the stream", padded, whole},
        {"CRC does not match", damaged, CompressRtf(pst::DecompressRtf(damaged).value_or(""))},
        {"no NUL", example, CompressRtf("{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n")},
    };
    for (const bool mail : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mail ? ", mail" : ", task"));
            auto item = IwItem(mail ? pst::PST_ITEM_MAIL : pst::PST_ITEM_TASK, [&](pst::PstItem& i) {
                SourceSubject(i, "rtf");
                i.Mail().pszBody = "plain";
                i.Mail().pRtfCompressed = c.stored;
                i.Mail().cbRtfCompressed = static_cast<uint32_t>(c.stored.size());
            });
            if (mail) WriteMailItem(state, *item, 0, tasks);
            else Write(IwWriter::Task, *item);
            const MessageModel& saved = *Saved(tasks).back();
            const auto rtf = saved.props.find(TagId(prop::kRtfCompressed));
            ASSERT_NE(rtf, saved.props.end());
            EXPECT_EQ(std::get<std::vector<uint8_t>>(rtf->second.value), c.want);
        }
    }
}

TEST_F(ItemWritersTest, WithoutMailFieldsTheItemGoesStraightToItsSave) {
    auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        i.Task().nStatus = 1;
        IwAttach(i, IwBytes(40, 3)).pszLongFileName = "lost.bin";
    });
    Write(IwWriter::Task, *item);
    EXPECT_TRUE(Called("SetClassProperty"));
    EXPECT_FALSE(Called("GetAttachments"));
    EXPECT_FALSE(Called("Subject"));
    EXPECT_EQ(Calls({"Save", "ItemId", "FileInFolder"}), (IwLines{"Save", "ItemId", "FileInFolder"}));
    EXPECT_EQ(WorkFileCount(), 0u);
}

// The frame with a writer of another kind: only the recipient step, no
// pending item, no attachments.
constexpr ItemStep kIwRecipientSteps[] = {PutRecipientStep};
const ItemWriterSpec kIwRecipientSpec{u"IPM.Appointment", 1,    pst::PST_ITEM_APPOINTMENT, true, {}, false,
                                      kIwRecipientSteps,  false};

TEST_F(ItemWritersTest, RecipientStepAddsOneRecipientPerName) {
    struct Case {
        const char* name;
        IwFill fill;
        IwLines want;
    };
    const Case cases[] = {
        {"display to",
         [](pst::PstItem& i) {
             i.Mail().pszDisplayTo = " Ada Lovelace ; Charles Babbage;;";
             i.Mail().pszReceivedByEmail = "x@y";
         },
         {"GetRecipients", "Add 'Ada Lovelace'", "Add 'Charles Babbage'"}},
        {"received representing",
         [](pst::PstItem& i) {
             i.Mail().pszRcvdRepresentingEmail = "rep@example";
             i.Mail().pszReceivedByEmail = "by@example";
         },
         {"GetRecipients", "Add 'rep@example'"}},
        {"received by, ansi",
         [](pst::PstItem& i) { i.Mail().pszReceivedByEmail = "Jos\xe9"; },
         {"GetRecipients", "Add 'Jos\xc3\xa9'"}},
        {"blank display to", [](pst::PstItem& i) { i.Mail().pszDisplayTo = " ; "; }, {}},
        {"none", [](pst::PstItem& i) { i.Mail(); }, {}},
    };
    app.m_nPstKind = pst::PST_KIND_ANSI;
    for (const Case& c : cases) {
        auto item = IwItem(pst::PST_ITEM_APPOINTMENT, c.fill);
        calls.clear();
        WriteFramedItem(state, *item, 0, tasks, kIwRecipientSpec);
        IwLines got;
        for (const Call& call : calls)
            if (call.object == "recipients" || call.operation == "GetRecipients") got.push_back(IwDescribe(call));
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(Saved(tasks).size(), 5u);
    EXPECT_EQ(Saved(tasks)[0]->recipients.size(), 2u);
    EXPECT_EQ(app.m_nPstCategory, 1);
}

// ---- Attachments ----------------------------------------------------------------------------------

TEST_F(ItemWritersTest, AttachmentsGoThroughTemporaryFilesThatAreRemoved) {
    auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        SourceSubject(i, "with files");
        IwAttach(i, IwBytes(30, 1)).pszLongFileName = "report.pdf";
        IwAttach(i, IwBytes(9, 2)).pszLongFileName = "small.txt";  // kept, however small
        IwAttach(i, IwBytes(12, 3));                               // no name
        pst::PstAttachment& photo = IwAttach(i, IwBytes(16, 4));
        photo.pszFileName = "PHOTO~1.JPG";
        photo.pszLongFileName = "a\\b/photo.jpg";
        pst::PstAttachment& inline1 = IwAttach(i, IwBytes(11, 5));
        inline1.pszLongFileName = "logo.png";
        inline1.pszContentId = "logo@x";
        inline1.pszContentLocation = "http://x/logo.png";
        pst::PstAttachment& inline2 = IwAttach(i, IwBytes(11, 6));
        inline2.pszLongFileName = "";
        inline2.pszContentLocation = "here";
    });
    const std::string w = work.string();
    Write(IwWriter::Task, *item);
    EXPECT_EQ(Calls({"AddFile", "SetField", "NamedTag"}, {kIwAnyNamed, kFrameTagContentIdW, kFrameTagContentLocationW}),
              (IwLines{"AddFile '" + w + "/0report.pdf'", "AddFile '" + w + "/1small.txt'",
                       "AddFile '" + w + "/2fileno 0'", "AddFile '" + w + "/3photo.jpg'", "NamedTag 34068",
                       "SetField named:000B 1", "AddFile '" + w + "/4logo.png'", "SetField 3712001F 'logo@x'",
                       "NamedTag 34068", "SetField named:000B 1", "AddFile '" + w + "/5fileno 1'",
                       "SetField 3713001F 'here'"}));
    ASSERT_EQ(Saved(tasks).size(), 1u);
    const MessageModel& saved = *Saved(tasks).back();
    ASSERT_EQ(saved.attachments.size(), 6u);
    const std::u16string names[] = {u"report.pdf", u"small.txt", u"fileno 0", u"photo.jpg", u"logo.png", u"fileno 1"};
    for (size_t n = 0; n < 6; ++n) EXPECT_EQ(IwText(saved.attachments[n].props, prop::kAttachLongFilename), names[n]);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(saved.attachments[0].props.at(TagId(prop::kAttachDataBin)).value),
              IwBytes(30, 1));
    EXPECT_EQ(WorkFileCount(), 0u);
    EXPECT_TRUE(state.m_pTempFiles.empty());
    EXPECT_EQ(item->pCurAttachment, item->pAttachments.get());  // the source item is not changed
}

TEST_F(ItemWritersTest, AttachmentNamesTagsAndFailures) {
    // Taken names move on to the next number, three times, then to the
    // fallback form.
    for (const char* taken : {"0a.txt", "1a.txt", "2a.txt"}) std::ofstream(work / taken) << "x";
    state.m_bUnicodeStore = false;
    auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        SourceSubject(i, "s");
        pst::PstAttachment& a = IwAttach(i, IwBytes(10, 1));
        a.pszLongFileName = "a.txt";
        a.pszContentId = "cid";
        IwAttach(i, IwBytes(10, 2)).pszLongFileName = "b.txt";
        IwAttach(i, IwBytes(10, 3)).pszLongFileName = "c.txt";
    });
    const std::string w = work.string();
    // The second attachment's file is refused by the session.
    fail = [&](const Call& c) {
        return c.operation == "AddFile" && std::get<std::u16string>(c.value) == Utf8ToUtf16(w + "/4b.txt");
    };
    state.m_aLostParts.clear();
    Write(IwWriter::Task, *item);
    fail = nullptr;
    EXPECT_EQ(Calls({"AddFile", "SetField"}, {kFrameTagContentIdA, kFrameTagAttachFilename}),
              (IwLines{"AddFile '" + w + "/unknown3.txt'", "SetField 3712001E 'cid'", "SetField 3704001E 'a.txt'",
                       "AddFile '" + w + "/4b.txt'", "AddFile '" + w + "/5c.txt'", "SetField 3704001E 'c.txt'"}));
    // The item is written without b.txt, and says so.
    ASSERT_EQ(state.m_aLostParts.size(), 1u);
    EXPECT_EQ(state.m_aLostParts[0].part, PstLostPart::Attachment);
    EXPECT_EQ(state.m_aLostParts[0].name, "b.txt");
    EXPECT_EQ(state.m_aLostParts[0].reason, "failed by the test");
    // Only the files the test made are left.
    EXPECT_EQ(WorkFileCount(), 3u);

    EXPECT_EQ(FrameTempPath(w, 7, std::string(250 - w.size(), 'x') + ".dat", std::string(".dat"), false),
              w + "/7Unknownfile8.dat");
    EXPECT_EQ(FrameTempPath(w, 7, std::string(249 - w.size(), 'x'), std::nullopt, false),
              w + "/7" + std::string(249 - w.size(), 'x'));
    EXPECT_EQ(FrameTempPath(w, 7, "x", std::string(".jpeg2"), true), w + "/unknown7");
    EXPECT_EQ(FrameAttachmentBaseName("x/y\\z.txt"), "z.txt");
    EXPECT_EQ(FrameAttachmentBaseName("x\\y/z.txt"), "z.txt");
    EXPECT_EQ(FrameAttachmentExtension("old.dir\\readme"), std::optional<std::string>(".dir\\readme"));
}

// A name of up to 248 characters is the item's, however many bytes they
// take (Chinese takes three a character: 300 bytes are more than a file
// name on disk may hold); the temporary file then gets a name of its own
// that the file system takes. A longer name becomes "Unknownfile<N>" (with
// its extension, when it has one), so that no two share one.
TEST_F(ItemWritersTest, LongDisplayNamesBecomeUnknown) {
    const auto repeat = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string chinese100 = repeat("\xe6\x96\x87", 96) + ".url";  // 100 characters, 292 bytes
    const std::string chinese249 = repeat("\xe6\x96\x87", 249);
    auto item = IwItem(pst::PST_ITEM_TASK, [&](pst::PstItem& i) {
        SourceSubject(i, "s");
        IwAttach(i, IwBytes(10, 1)).pszLongFileName = std::string(248, 'a');
        IwAttach(i, IwBytes(10, 2)).pszLongFileName = std::string(249, 'b');
        IwAttach(i, IwBytes(10, 3)).pszLongFileName = chinese100;
        IwAttach(i, IwBytes(10, 4)).pszLongFileName = chinese249;
    });
    Write(IwWriter::Task, *item);
    const MessageModel& saved = *Saved(tasks).back();
    ASSERT_EQ(saved.attachments.size(), 4u);
    EXPECT_EQ(IwText(saved.attachments[0].props, prop::kAttachLongFilename), std::u16string(248, u'a'));
    EXPECT_EQ(IwText(saved.attachments[1].props, prop::kAttachLongFilename), u"Unknownfile2");
    EXPECT_EQ(IwText(saved.attachments[2].props, prop::kAttachLongFilename), Utf8ToUtf16(chinese100));
    EXPECT_EQ(IwText(saved.attachments[2].props, prop::kAttachFilename), Utf8ToUtf16(chinese100));
    EXPECT_EQ(IwText(saved.attachments[3].props, prop::kAttachLongFilename), u"Unknownfile4");
    for (const Call& c : calls) {
        if (c.operation == "AddFile") {
            EXPECT_LE(fs::path(std::get<std::u16string>(c.value)).filename().string().size(), 255u);
        }
    }
    // An extension that would make the file name pass 255 bytes is left out.
    const std::string w = work.string();
    EXPECT_EQ(FrameTempPath(w, 7, chinese100, std::string(".url"), false), w + "/7Unknownfile8.url");
    EXPECT_EQ(FrameTempPath(w, 7, "a." + std::string(300, 'e'), "." + std::string(300, 'e'), false),
              w + "/7Unknownfile8");
}

// An attachment name is valid UTF-8 from its reading on: the bytes of an ANSI
// file converted from the code page, a byte of a Unicode file that cannot be
// read as U+FFFD, alike in the temporary file and the display name.
TEST_F(ItemWritersTest, AttachmentNamesAreValidUtf8) {
    struct Case {
        const char* name;
        int kind;
        std::string want;
    };
    const Case cases[] = {
        {"ANSI file", pst::PST_KIND_ANSI, "r\xC3\xA9sum\xC3\xA9.txt"},
        {"Unicode file", pst::PST_KIND_UNICODE, "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt"},
    };
    const std::string w = work.string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.m_nPstKind = c.kind;
        auto item = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
            SourceSubject(i, "s");
            IwAttach(i, IwBytes(10, 1)).pszLongFileName = "r\xE9sum\xE9.txt";
        });
        Write(IwWriter::Task, *item);
        EXPECT_EQ(Calls({"AddFile"}), (IwLines{"AddFile '" + w + "/0" + c.want + "'"}));
        const MessageModel& saved = *Saved(tasks).back();
        ASSERT_EQ(saved.attachments.size(), 1u);
        EXPECT_EQ(IwText(saved.attachments[0].props, prop::kAttachLongFilename), Utf8ToUtf16(c.want));
    }
}

// ---- The pending embedded item -----------------------------------------------------------------------

TEST_F(ItemWritersTest, APendingItemIsAttachedAndItsCopyDeleted) {
    auto inner = IwItem(pst::PST_ITEM_STICKY_NOTE, [](pst::PstItem& i) { SourceSubject(i, "inner note"); });
    Write(IwWriter::Note, *inner, 1, deleted);
    ASSERT_EQ(Saved(deleted).size(), 1u);
    auto outer = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
        i.Task().nStatus = 1;
        SourceSubject(i, "outer");
        IwAttach(i, IwBytes(12, 1)).pszLongFileName = "f.txt";
    });
    Write(IwWriter::Task, *outer);
    // After the own fields and before the mail properties; the embedded item
    // is the first attachment.
    const IwLines ops = Calls({"GetAttachments", "GetSubject", "AddItem", "Delete", "Subject", "AddFile"});
    EXPECT_EQ(ops, (IwLines{"GetAttachments", "GetSubject", "AddItem 'inner note'", "Delete 0",
                            "Subject 0037001F 'outer'", "GetAttachments", "AddFile '" + work.string() + "/0f.txt'"}));
    EXPECT_TRUE(Saved(deleted).empty());
    const MessageModel& saved = *Saved(tasks).back();
    ASSERT_EQ(saved.attachments.size(), 2u);
    ASSERT_TRUE(saved.attachments[0].embedded);
    EXPECT_EQ(IwText(*saved.attachments[0].embedded, prop::kSubject), u"inner note");
    EXPECT_EQ(IwText(saved.attachments[0].props, prop::kDisplayName), u"inner note");
    EXPECT_FALSE(state.m_bEmbeddedPending);
    EXPECT_TRUE(state.m_strEmbeddedItemId.empty());
    EXPECT_TRUE(state.m_strEmbeddedName.empty());
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_STICKY_NOTE);
}

TEST_F(ItemWritersTest, PendingRecordCases) {
    struct Case {
        const char* name;
        bool pending;
        bool emptyId;
        int32_t type;
        std::string subject;
        std::function<bool(const Call&)> failing;
        IwLines want;
        bool attached;
        bool copyStays;
        bool recordEmptied;
    };
    const Case cases[] = {
        {"nothing pending", false, false, pst::PST_ITEM_TASK, "x", nullptr, {}, false, true, false},
        {"empty entry id", true, true, pst::PST_ITEM_TASK, "x", nullptr, {}, false, true, false},
        {"other type", true, false, pst::PST_ITEM_OTHER, "x", nullptr, {"GetAttachments"}, false, true, true},
        {"empty subject",
         true,
         false,
         pst::PST_ITEM_MAIL,
         "",
         nullptr,
         {"GetAttachments", "OpenItemById", "GetSubject", "AddItem 'Unknown'", "Delete 0"},
         true,
         false,
         true},
        {"subject refused",
         true,
         false,
         pst::PST_ITEM_TASK,
         "s",
         [](const Call& c) { return c.operation == "GetSubject"; },
         {"GetAttachments", "OpenItemById", "GetSubject", "AddItem 'Unknown'", "Delete 0"},
         true,
         false,
         true},
        {"fetch refused",
         true,
         false,
         pst::PST_ITEM_TASK,
         "s",
         [](const Call& c) { return c.operation == "OpenItemById"; },
         {"GetAttachments", "OpenItemById"},
         false,
         true,
         true},
        {"attach refused",
         true,
         false,
         pst::PST_ITEM_TASK,
         "s",
         [](const Call& c) { return c.operation == "AddItem"; },
         {"GetAttachments", "OpenItemById", "GetSubject", "AddItem 's'"},
         false,
         true,
         true},
        {"delete refused",
         true,
         false,
         pst::PST_ITEM_TASK,
         "s",
         [](const Call& c) { return c.operation == "Delete"; },
         {"GetAttachments", "OpenItemById", "GetSubject", "AddItem 's'", "Delete 0"},
         true,
         true,
         true},
        {"collection refused",
         true,
         false,
         pst::PST_ITEM_TASK,
         "s",
         [](const Call& c) { return c.operation == "GetAttachments"; },
         {"GetAttachments"},
         false,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const_cast<FolderModel*>(deleted.Model())->messages.clear();
        const_cast<FolderModel*>(tasks.Model())->messages.clear();
        Message copy = deleted.GetItems().Add(u"IPM.Note");
        copy.SetSubject(Utf8ToUtf16(c.subject));
        copy.Save();
        state.m_bEmbeddedPending = c.pending;
        state.m_strEmbeddedItemId = c.emptyId ? std::u16string() : copy.ItemId();
        state.m_nEmbeddedType = c.type;
        state.m_strEmbeddedName = u"left";
        auto item = IwItem(pst::PST_ITEM_TASK, nullptr);  // no mail fields: no other attachment call
        fail = c.failing;
        Write(IwWriter::Task, *item);
        fail = nullptr;
        IwLines got = Calls({"GetAttachments", "OpenItemById", "GetSubject", "AddItem", "Delete"});
        for (std::string& line : got)
            if (line.rfind("OpenItemById", 0) == 0) line = "OpenItemById";
        EXPECT_EQ(got, c.want);
        ASSERT_EQ(Saved(tasks).size(), 1u);
        EXPECT_EQ(Saved(tasks).back()->attachments.size(), c.attached ? 1u : 0u);
        EXPECT_EQ(Saved(deleted).size(), c.copyStays ? 1u : 0u);
        EXPECT_EQ(state.m_bEmbeddedPending, c.pending && !c.recordEmptied);
        EXPECT_EQ(state.m_strEmbeddedName, c.recordEmptied ? u"" : u"left");
        EXPECT_EQ(state.m_nEmbeddedType, c.type);
    }
}

// A sticky note takes no pending item: written on its own it leaves the
// record as it is; written embedded it replaces it.
TEST_F(ItemWritersTest, AStickyNoteLeavesOrReplacesThePendingRecord) {
    state.m_bEmbeddedPending = true;
    state.m_strEmbeddedItemId = u"00AA";
    state.m_nEmbeddedType = pst::PST_ITEM_MAIL;
    auto note = IwItem(pst::PST_ITEM_STICKY_NOTE, [](pst::PstItem& i) { SourceSubject(i, "n"); });
    Write(IwWriter::Note, *note, 0);
    EXPECT_FALSE(Called("GetAttachments"));
    EXPECT_TRUE(state.m_bEmbeddedPending);
    EXPECT_EQ(state.m_strEmbeddedItemId, u"00AA");
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_MAIL);
    Write(IwWriter::Note, *note, 1, deleted);
    EXPECT_FALSE(Called("GetAttachments"));
    EXPECT_NE(state.m_strEmbeddedItemId, u"00AA");
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_STICKY_NOTE);
}

// ---- Sticky-note fields ---------------------------------------------------------------------------------

TEST_F(ItemWritersTest, NoteFieldsAreWrittenWhenAboveZero) {
    struct Case {
        const char* name;
        pst::PstNoteFields note;
        std::function<bool(const Call&)> failing;
        IwLines want;
    };
    const Case cases[] = {
        {"all",
         {7, 166, 200, 30, 40},
         nullptr,
         {"SetClassProperty 60040008 4", "SetClassProperty 60040006 30", "SetClassProperty 60040004 40",
          "SetClassProperty 60040002 166", "SetClassProperty 60040000 200"}},
        {"colour 0, x 0, y 120", {0, 0, 0, 0, 120}, nullptr, {"SetClassProperty 60040004 120"}},
        {"negatives", {-1, -5, -6, -7, -8}, nullptr, {}},
        {"colour 1 refused",
         {1, 0, 9, 0, 0},
         [](const Call& c) { return c.tag == kNoteDispidColor; },
         {"SetClassProperty 60040008 1", "SetClassProperty 60040000 9"}},
    };
    for (const Case& c : cases) {
        auto item = IwItem(pst::PST_ITEM_STICKY_NOTE, [&](pst::PstItem& i) { i.Note() = c.note; });
        fail = c.failing;
        Write(IwWriter::Note, *item);
        fail = nullptr;
        EXPECT_EQ(Calls({"SetClassProperty"}), c.want) << c.name;
        EXPECT_FALSE(Saved(tasks).empty()) << c.name;
    }
    // Without note fields nothing of them, the rest as usual.
    auto plain = IwItem(pst::PST_ITEM_STICKY_NOTE, [](pst::PstItem& i) { SourceSubject(i, "s"); });
    Write(IwWriter::Note, *plain);
    EXPECT_FALSE(Called("SetClassProperty"));
    EXPECT_TRUE(Called("Subject"));
}

TEST_F(ItemWritersTest, NoteIconIndexAndModificationTime) {
    constexpr int64_t kLast = 1336287489;  // 2012-05-06 07:08:09 UTC
    constexpr int64_t kDelivery = 1336200000;
    // A conversation index header: 0x01, the five high bytes of a FILETIME, a GUID.
    const uint64_t indexTicks = SourceTicks(kDelivery + 3600) & ~uint64_t{0xFFFFFF};
    std::vector<uint8_t> index(22, 0xAB);
    index[0] = 0x01;
    for (int b = 0; b < 5; ++b) index[1 + b] = static_cast<uint8_t>(indexTicks >> (56 - 8 * b));
    struct Case {
        const char* name;
        IwFill fill;
        IwLines want;
    };
    const auto mail = [](std::function<void(pst::PstItem&, pst::PstMailFields&)> f) {
        return [f](pst::PstItem& i) { f(i, i.Mail()); };
    };
    const std::string lastDate = "SetField 30080040 date " + std::to_string(kLast);
    const Case cases[] = {
        {"last modification wins",
         mail([&](pst::PstItem& i, pst::PstMailFields& m) {
             i.pLastModificationTime = SourceFileTime(SourceTicks(kLast) + 2500000);  // .25 s: whole seconds
             m.pSubmitTime = SourceFileTime(SourceTicks(kDelivery));
             m.pDeliveryTime = SourceFileTime(SourceTicks(kDelivery));
             m.nIconIndex = 0x300;
         }),
         {"SetField 10800003 768", lastDate}},
        {"submit time rules the rest out",
         mail([&](pst::PstItem&, pst::PstMailFields& m) {
             m.pSubmitTime = SourceFileTime(SourceTicks(kDelivery));
             m.pDeliveryTime = SourceFileTime(SourceTicks(kDelivery));
             m.nIconIndex = -1;
         }),
         {}},
        {"delivery time",
         mail([&](pst::PstItem&, pst::PstMailFields& m) {
             m.pDeliveryTime = SourceFileTime(SourceTicks(kDelivery));
             m.pConversationIndex = std::vector<uint8_t>(22, 1);
         }),
         {"SetField 30080040 date " + std::to_string(kDelivery)}},
        {"conversation index header",
         mail([&](pst::PstItem&, pst::PstMailFields& m) { m.pConversationIndex = index; }),
         {"SetField 30080040 date " + std::to_string(pst::FileTimeToUnixTime(indexTicks))}},
        {"short conversation index",
         mail([&](pst::PstItem&, pst::PstMailFields& m) {
             m.pConversationIndex = std::vector<uint8_t>(index.begin(), index.begin() + 8);
         }),
         {}},
        {"at 1970",
         mail([&](pst::PstItem& i, pst::PstMailFields&) { i.pLastModificationTime = SourceFileTime(SourceTicks(0)); }),
         {}},
        {"after 3000",
         mail([&](pst::PstItem& i, pst::PstMailFields&) {
             i.pLastModificationTime = SourceFileTime(SourceTicks(kOleDateLastUnixSecond + 1));
         }),
         {}},
        {"no mail fields", [&](pst::PstItem& i) { i.pLastModificationTime = SourceFileTime(SourceTicks(kLast)); }, {}},
    };
    for (const Case& c : cases) {
        auto item = IwItem(pst::PST_ITEM_STICKY_NOTE, c.fill);
        Write(IwWriter::Note, *item);
        EXPECT_EQ(Calls({"SetField"}, {kNoteTagIconIndex, kNoteTagLastModificationTime}), c.want) << c.name;
    }
}

TEST_F(ItemWritersTest, ClassPutsBecomeNamedPropertiesOfTheirSet) {
    struct Case {
        IwWriter writer;
        std::span<const ClassPropertyMapping> mappings;
        std::u16string_view set;
        const char16_t* cls;
    };
    const Case cases[] = {{IwWriter::Task, TaskClassPropertyMappings(), kFramePsetidTask, u"IPM.Task"},
                          {IwWriter::Note, NoteClassPropertyMappings(), kFramePsetidNote, u"IPM.StickyNote"}};
    for (const Case& c : cases) {
        if (c.writer == IwWriter::Task) RegisterTaskClassHandler(session);
        else RegisterNoteClassHandler(session);
        Message m = tasks.GetItems().Add(c.cls);
        m.SetMessageClass(c.cls);
        for (const ClassPropertyMapping& map : c.mappings) {
            const Value v = map.type == PT_SYSTIME   ? Value{OleDate{45000.5}}
                            : map.type == PT_BOOLEAN ? Value{true}
                            : map.type == PT_UNICODE ? Value{std::u16string(u"t")}
                                                     : Value{int32_t{3}};
            m.SetClassProperty(map.dispid, v);
            const std::optional<PropId> id = session.GetDefaultStore().Model()->names.Find(
                NamedProp{*ParseGuidText(c.set), map.lid});
            ASSERT_TRUE(id) << Hex8(map.dispid);
            EXPECT_EQ(m.Model()->props.at(*id).type, map.type) << Hex8(map.dispid);
            EXPECT_EQ(map.propertySet, c.set);
        }
        EXPECT_THROW(m.SetClassProperty(0x60040099, int32_t{1}), Error);
        EXPECT_THROW(m.SetClassProperty(c.mappings[0].dispid, std::vector<uint8_t>{1}), Error);
    }
}

// ---- A new PST read back ---------------------------------------------------------------------------------

// The source items of the file: a task with its fields, non-ASCII texts,
// categories, companies, an attachment and an embedded sticky note, and a
// sticky note on its own.
class ItemWritersPstTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (s_dir) return;
        s_dir = std::make_unique<test::TempDir>();
        s_path = s_dir->path() / "items.pst";
        WriteStore();
    }

    static void WriteStore() {
        NewPstOutput out(s_path, s_dir->path() / "work", u"Items store");
        PstExportState& state = out.state;
        Session& s = out.session;
        Store& store = out.store;
        Folders top = store.GetRootFolder().GetFolders();
        Folder deletedItems = top.GetFolder(u"Deleted Items");
        Folder tasks = top.AddFolder(u"Tasks", u"IPF.Task");
        Folder notes = top.AddFolder(u"Notes", u"IPF.StickyNote");

        auto inner = IwItem(pst::PST_ITEM_STICKY_NOTE, [](pst::PstItem& i) {
            SourceSubject(i, "Inner note");
            i.Mail().pszBody = "inside the task";
        });
        WriteStickyNoteItem(state, *inner, 1, deletedItems);
        auto task = IwItem(pst::PST_ITEM_TASK, [](pst::PstItem& i) {
            pst::PstTaskFields& t = i.Task();
            t.nStatus = 2;
            t.pStartDate = SourceFileTime(SourceTicks(kIwStart));
            t.pDueDate = SourceFileTime(SourceTicks(kIwDue));
            t.pszOwner = "Ren\xc3\xa9";
            t.nActualEffort = 30;
            t.nEstimatedEffort = 60;
            t.pPercentComplete = SourceDouble(0.5);
            SourceSubject(i, "R\xc3\xa9sum\xc3\xa9 review");
            i.Mail().pszBody = "Check the \xe2\x82\xac figures.";
            i.Mail().nImportance = 2;
            i.Mail().pKeywords = SourceMultiRaw({SourceLe("Red"), SourceLe("Gr\xc3\xbcn")});
            i.Mail().cbKeywords = static_cast<uint32_t>(i.Mail().pKeywords->size());
            i.Journal().pCompanies = SourceMultiRaw({SourceLe("Acme")});
            i.Journal().cbCompanies = static_cast<uint32_t>(i.Journal().pCompanies->size());
            IwAttach(i, std::vector<uint8_t>{'l', 'e', 'd', 'g', 'e', 'r', ' ', 'r', 'o', 'w', 's', '\n'})
                .pszLongFileName = "ledger.txt";
        });
        WriteTaskItem(state, *task, 0, tasks);
        auto note = IwItem(pst::PST_ITEM_STICKY_NOTE, [](pst::PstItem& i) {
            i.Note() = pst::PstNoteFields{3, 166, 200, 40, 50};
            SourceSubject(i, "Buy milk");
            i.Mail().pszBody = "Buy milk\r\nand bread";
            i.pLastModificationTime = SourceFileTime(SourceTicks(kIwStart));
        });
        WriteStickyNoteItem(state, *note, 0, notes);
        s.Logoff();
        s_leftOver = state.m_bEmbeddedPending || !fs::is_empty(state.m_szWorkDir);
    }

    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_path;
    static inline bool s_leftOver = true;
};

TEST_F(ItemWritersPstTest, NothingIsLeftOver) {
    EXPECT_FALSE(s_leftOver);
    EXPECT_GT(fs::file_size(s_path), 0u);
}

TEST_F(ItemWritersPstTest, PffexportReadsTheTaskAndTheNote) {
    REQUIRE_TOOL("pffexport");
    test::TempDir out;
    const fs::path target = out.path() / "pff";
    const auto run = test::RunShell("TZ=UTC pffexport -q -m all -t '" + target.string() + "' '" + s_path.string() +
                                    "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path top = target.string() + ".export/Top of Personal Folders";
    ASSERT_TRUE(fs::is_directory(top / "Tasks/Task00001")) << run.output;
    // The embedded note went into the task: "Deleted Items" holds nothing.
    EXPECT_FALSE(fs::exists(top / "Deleted Items/Note00001"));
    const auto task = PffexportFields(ReadFileText(top / "Tasks/Task00001/Task.txt"));
    const std::pair<const char*, const char*> wants[] = {
        {"Subject", "R\xc3\xa9sum\xc3\xa9 review"},
        {"Start date", "Mar 17, 2026 08:00:00.000000000 UTC"},
        {"Due date", "Mar 20, 2026 17:00:00.000000000 UTC"},
        {"Status", "0x00000002"},
        {"Percentage complete", "5.000000e-01"},
    };
    for (const auto& [key, value] : wants) {
        const auto it = task.find(key);
        EXPECT_TRUE(it != task.end() && it->second == value)
            << key << " is " << (it == task.end() ? "missing" : it->second);
    }
    EXPECT_EQ(WithoutCr(ReadFileText(top / "Tasks/Task00001/Message.txt")), "Check the \xe2\x82\xac figures.");
    EXPECT_EQ(ReadFileText(top / "Tasks/Task00001/Attachments/2_ledger.txt"), "ledger rows\n");
    const auto note = PffexportFields(ReadFileText(top / "Notes/Note00001/Note.txt"));
    EXPECT_EQ(note.count("Subject") ? note.at("Subject") : "", "Buy milk");
    EXPECT_EQ(WithoutCr(ReadFileText(top / "Notes/Note00001/Message.txt")), "Buy milk\nand bread");
}

class IwCollectSink : public pst::PstListSink {
public:
    std::vector<std::unique_ptr<pst::PstItem>> kept;
    std::map<int32_t, std::map<std::string, std::string>> byType;

    void Item(const pst::PstListedItem& listed) override {
        const pst::PstItem& item = *listed.item;
        auto& f = byType[item.nType];
        if (item.pMail && item.pMail->pSubject && item.pMail->pSubject->pszText)
            f["subject"] = *item.pMail->pSubject->pszText;
        if (item.pMail && item.pMail->pszBody) f["body"] = *item.pMail->pszBody;
        if (item.pMail) f["importance"] = std::to_string(item.pMail->nImportance);
        if (const auto* t = item.pTask.get()) {
            f["status"] = std::to_string(t->nStatus);
            f["owner"] = t->pszOwner.value_or("-");
            f["actual"] = std::to_string(t->nActualEffort);
            f["estimated"] = std::to_string(t->nEstimatedEffort);
            f["start"] = t->pStartDate ? std::to_string(pst::FileTimeToUnixTime(*t->pStartDate)) : "-";
        }
        if (const auto* j = item.pJournal.get()) f["companies"] = j->pCompanies ? "yes" : "no";
        if (const auto* n = item.pNote.get())
            f["note"] = std::to_string(n->nColor) + " " + std::to_string(n->nHeight) + " " + std::to_string(n->nWidth) +
                        " " + std::to_string(n->nX) + " " + std::to_string(n->nY);
        if (item.pLastModificationTime)
            f["modified"] = std::to_string(pst::FileTimeToUnixTime(*item.pLastModificationTime));
        f["attachments"] = std::to_string(item.AttachmentCount());
    }
};

TEST_F(ItemWritersPstTest, OurReaderReadsTheSameValues) {
    IwCollectSink sink;
    ASSERT_TRUE(test::ReadPstBack(s_path, sink));
    ASSERT_TRUE(sink.byType.count(pst::PST_ITEM_TASK));
    ASSERT_TRUE(sink.byType.count(pst::PST_ITEM_STICKY_NOTE));
    const auto& task = sink.byType[pst::PST_ITEM_TASK];
    const std::map<std::string, std::string> wantTask{{"subject", "R\xc3\xa9sum\xc3\xa9 review"},
                                                      {"body", "Check the \xe2\x82\xac figures."},
                                                      {"importance", "2"},
                                                      {"status", "2"},
                                                      {"owner", "Ren\xc3\xa9"},
                                                      {"actual", "30"},
                                                      {"estimated", "60"},
                                                      {"start", std::to_string(kIwStart)},
                                                      {"companies", "yes"},
                                                      {"attachments", "2"}};
    for (const auto& [key, value] : wantTask) {
        const auto it = task.find(key);
        EXPECT_TRUE(it != task.end() && it->second == value)
            << key << " is " << (it == task.end() ? "missing" : it->second);
    }
    // The categories are not checked here: the reader takes them only from a
    // fixed set of name-map ids, which depend on the order the store met the
    // names.
    const auto& note = sink.byType[pst::PST_ITEM_STICKY_NOTE];
    EXPECT_EQ(note.at("subject"), "Buy milk");
    EXPECT_EQ(note.at("body"), "Buy milk\r\nand bread");
    EXPECT_EQ(note.at("note"), "3 166 200 40 50");
    EXPECT_EQ(note.at("modified"), std::to_string(kIwStart));
}

}  // namespace
}  // namespace morvane::mapi
