// The appointment item writer over the recording session: the item's
// creation and finish, a table of source appointments (all-day, recurring,
// with attendees, private, with a reminder, with attachments, conferencing,
// from an ANSI file) and the calls they make, the tests of each value, the
// choice of the categories, the sender text, the containment of failed
// calls; then a new PST with appointments read back by pffexport and by the
// program's own reader, times exact to the second.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ExportWriterFixture.h"
#include "PffexportFields.h"
#include "PstReadBack.h"
#include "SourceItems.h"
#include "TestPaths.h"
#include "email/AppointmentWriter.h"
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
using ApLines = std::vector<std::string>;
using ApFill = std::function<void(pst::PstItem&)>;

// 2026-03-16 09:30:15 UTC, 11:15:45 UTC; 2026-07-01 10:00:00 UTC (summer
// time in most zones that have one); 2026-03-01 08:00:00 UTC.
constexpr int64_t kApStart = 1773653415;
constexpr int64_t kApEnd = 1773659745;
constexpr int64_t kApSummer = 1782900000;
constexpr int64_t kApSubmit = 1772352000;

pst::PstBytes ApFileTime(int64_t unixSeconds) {
    const uint64_t ticks = kFileTimeUnixEpochTicks + static_cast<uint64_t>(unixSeconds) * kFileTimeTicksPerSecond;
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ticks >> (8 * i));
    return b;
}

// A FILETIME of a whole second and ticks past it.
pst::PstBytes ApFileTimeTicks(int64_t unixSeconds, uint64_t extraTicks) {
    const uint64_t ticks = kFileTimeUnixEpochTicks + static_cast<uint64_t>(unixSeconds) * kFileTimeTicksPerSecond +
                           extraTicks;
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ticks >> (8 * i));
    return b;
}

int64_t ApUnix(const OleDate& d) { return pst::FileTimeToUnixTime(OleDateToFileTime(d).ticks); }

std::string ApValueText(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "";
    if (const auto* i = std::get_if<int16_t>(&v)) return " i2 " + std::to_string(*i);
    if (const auto* i = std::get_if<int32_t>(&v)) return " " + std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? " true" : " false";
    if (const auto* s = std::get_if<std::u16string>(&v)) return " '" + Utf16ToUtf8(*s) + "'";
    if (const auto* d = std::get_if<OleDate>(&v)) return " date " + std::to_string(ApUnix(*d));
    // A time put as ticks: its second, and its fraction (in ticks) where it has one.
    if (const auto* f = std::get_if<FileTime>(&v)) {
        const uint64_t rest = f->ticks % kFileTimeTicksPerSecond;
        return " time " + std::to_string(pst::FileTimeToUnixTime(f->ticks)) +
               (rest != 0 ? "+" + std::to_string(rest) : std::string());
    }
    if (const auto* mv = std::get_if<MvStrings>(&v)) {
        std::string out = " [";
        for (size_t i = 0; i < mv->size(); ++i) {
            if (i) out += "|";
            out += (*mv)[i] ? "'" + Utf16ToUtf8(*(*mv)[i]) + "'" : "-";
        }
        return out + "]";
    }
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) return " bytes " + std::to_string(bytes->size());
    return " ?";
}

// A call as a line: a class-specific put by its number, a put of a named
// property by its type only (the id depends on the order the store met the
// names), the other puts by their tag.
std::string ApDescribe(const Call& c) {
    std::string out = c.operation;
    if (c.operation == "SetClassProperty") out += " " + Hex8(c.tag);
    else if (c.operation == "SetField" && TagId(c.tag) >= NameMap::kFirstNamedId)
        out += " named:" + Hex8(c.tag).substr(4);
    else if (c.operation == "SetField") out += " " + Hex8(c.tag);
    if (c.operation == "AddFile") return out;  // a temporary path
    return out + ApValueText(c.value);
}

std::unique_ptr<pst::PstItem> ApItem(const ApFill& fill) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = pst::PST_ITEM_APPOINTMENT;
    if (fill) fill(*item);
    return item;
}

void ApApptCategories(pst::PstItem& item, const std::vector<uint8_t>& raw) {
    item.Appointment().pszProp8085 = std::string(raw.begin(), raw.end());
    item.Appointment().cbProp8085 = static_cast<uint32_t>(raw.size());
}
void ApMailCategories(pst::PstItem& item, const std::vector<uint8_t>& raw) {
    item.Mail().pKeywords = raw;
    item.Mail().cbKeywords = static_cast<uint32_t>(raw.size());
}

pst::PstAttachment& ApAttach(pst::PstItem& item, size_t size, const std::string& name) {
    pst::PstAttachment* a = item.AppendAttachment();
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
    a->pData = data;
    a->cbData = static_cast<uint32_t>(size);
    a->pszLongFileName = name;
    return *a;
}

// Operations a writer's content shows in.
const std::set<std::string> kApContentOps = {
    "SetClassProperty", "SetField", "ReminderSet", "Subject", "Body", "RtfBody",
    "HtmlBody",         "Add",      "AddFile",     "AddItem", "Save"};

// ---- The fixture --------------------------------------------------------------------

class AppointmentWriterTest : public ::testing::Test, protected ExportWriterFixture {
protected:
    void SetUp() override {
        calendar = UseSession(Session::CreateScratchStore(), u"Calendar", u"IPF.Appointment");
        app.m_nPstKind = pst::PST_KIND_UNICODE;
    }

    void Write(const pst::PstItem& item, int embedded = 0) {
        calls.clear();
        WriteAppointmentItem(state, item, embedded, calendar);
    }

    // The content calls of the message (and its collections), the message
    // flags left out.
    ApLines Content() const {
        ApLines lines;
        for (const Call& c : calls) {
            if (!kApContentOps.count(c.operation)) continue;
            if (c.object == "items" || c.object == "folders") continue;
            if (c.operation == "SetField" && c.tag == kFrameTagMessageFlags) continue;
            if (c.operation == "Save" && c.object != "message") continue;
            lines.push_back(ApDescribe(c));
        }
        return lines;
    }

    std::shared_ptr<MessageModel> Last() const {
        const auto saved = Saved(calendar);
        return saved.empty() ? nullptr : saved.back();
    }

    Folder calendar;
};

// ---- Creation and finish --------------------------------------------------------------

TEST_F(AppointmentWriterTest, CreatesAnAppointmentWithItsMessageFlags) {
    struct Case {
        std::optional<uint32_t> stored;  // nullopt: no mail fields
        int32_t written;
    };
    const Case cases[] = {{7, 7},           {5, 5}, {8, 1}, {9, 1}, {0x21, 1}, {0, 0}, {0x80000001u, INT32_MIN + 1},
                          {std::nullopt, 1}};
    for (const Case& c : cases) {
        auto item = ApItem([&](pst::PstItem& i) {
            if (c.stored) i.Mail().nMessageFlags = *c.stored;
        });
        state.m_bItemWritten = false;
        Write(*item);
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(calls[0].operation, "GetItems");
        EXPECT_EQ(calls[1].operation, "Add");
        EXPECT_EQ(calls[1].value, Value{std::u16string(u"IPM.Appointment")});
        EXPECT_EQ(calls[2].operation, "MessageClass");
        EXPECT_EQ(calls[3].operation, "SetField");
        EXPECT_EQ(calls[3].tag, kFrameTagMessageFlags);
        EXPECT_EQ(calls[3].value, Value{c.written}) << c.written;
        EXPECT_TRUE(state.m_bItemWritten);
        ASSERT_TRUE(Last());
        EXPECT_EQ(Last()->props.at(TagId(prop::kMessageClass)).value, PropValue{std::u16string(u"IPM.Appointment")});
    }
    EXPECT_EQ(Saved(calendar).size(), std::size(cases));
}

TEST_F(AppointmentWriterTest, AnEmbeddedAppointmentIsLeftPendingAndTheCategoryIsKept) {
    app.m_nPstCategory = 4;
    auto item = ApItem([](pst::PstItem& i) { SourceSubject(i, "Inner"); });
    Write(*item, 1);
    EXPECT_TRUE(state.m_bEmbeddedPending);
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_APPOINTMENT);
    EXPECT_FALSE(state.m_strEmbeddedItemId.empty());
    EXPECT_EQ(app.m_nPstCategory, 4);

    // The next appointment takes it in as its embedded item.
    auto outer = ApItem([](pst::PstItem& i) {
        i.Appointment().nBusyStatus = 2;
        SourceSubject(i, "Outer");
    });
    Write(*outer);
    EXPECT_FALSE(state.m_bEmbeddedPending);
    const ApLines want = {"SetClassProperty 60028205 2",
                          "SetClassProperty 60028241 0",
                          "AddItem 'Inner'",
                          "Subject 'Outer'",
                          "SetField 0C1A001E ''",
                          "SetField 0042001E ''",
                          "Save"};
    EXPECT_EQ(Content(), want);
    ASSERT_TRUE(Last());
    EXPECT_EQ(Last()->attachments.size(), 1u);
    // The inner copy is gone from the folder: only the outer item stays.
    EXPECT_EQ(Saved(calendar).size(), 1u);
}

TEST_F(AppointmentWriterTest, FailedCreationDropsTheItemAndAFailedSaveStillFinishes) {
    auto item = ApItem([](pst::PstItem& i) { i.Appointment().nColor = 2; });
    for (const std::string op : {"GetItems", "Add", "MessageClass", "SetField"}) {
        fail = [op](const Call& c) { return c.operation == op && c.object != "folders"; };
        state.m_bItemWritten = false;
        Write(*item, 1);
        EXPECT_FALSE(state.m_bItemWritten) << op;
        EXPECT_FALSE(state.m_bEmbeddedPending) << op;
        EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const Call& c) {
            return c.operation == "SetClassProperty";
        })) << op;
    }
    EXPECT_TRUE(Saved(calendar).empty());

    fail = [](const Call& c) { return c.operation == "Save" && c.object == "message"; };
    Write(*item, 1);
    EXPECT_FALSE(state.m_bItemWritten);
    EXPECT_TRUE(state.m_bEmbeddedPending);
    EXPECT_EQ(state.m_nEmbeddedType, pst::PST_ITEM_APPOINTMENT);
}

// ---- Source appointments --------------------------------------------------------------

TEST_F(AppointmentWriterTest, SourceAppointmentsBecomeTheirCalls) {
    struct Case {
        const char* name;
        int kind;
        ApFill fill;
        ApLines want;
    };
    const Case cases[] = {
        {"all-day",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.pStartTime = ApFileTime(1773619200);  // 2026-03-16 00:00:00 UTC
             a.pEndTime = ApFileTime(1773705600);
             a.nSubType = 1;
             a.nBusyStatus = 0;
             SourceSubject(i, "Holiday");
         },
         {"SetClassProperty 6002820D time 1773619200", "SetClassProperty 6002820E time 1773705600",
          "SetClassProperty 60028215 true", "SetClassProperty 60028241 0", "Subject 'Holiday'", "SetField 0C1A001E ''",
          "SetField 0042001E ''", "Save"}},
        // Times to the fraction of a second, as the source holds them.
        {"fractions",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.pStartTime = ApFileTimeTicks(kApStart, 5961753);
             a.pEndTime = ApFileTimeTicks(kApEnd, 1);
             i.Mail().pSubmitTime = ApFileTimeTicks(kApSubmit, 2710000);
             i.Mail().pDeliveryTime = ApFileTimeTicks(kApSummer, 9999999);
         },
         {"SetClassProperty 6002820D time 1773653415+5961753", "SetClassProperty 6002820E time 1773659745+1",
          "SetClassProperty 60028241 0", "SetField 0C1A001E ''", "SetField 00390040 time 1772352000+2710000",
          "SetField 0E060040 time 1782900000+9999999", "SetField 0042001E ''", "Save"}},
        // The source's recurrence pattern is not among the fields the reader
        // keeps: a recurring appointment is written as its first occurrence.
        {"recurring",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.pStartTime = ApFileTime(kApStart);
             a.pEndTime = ApFileTime(kApEnd);
             a.nStateFlags = 1;
             a.nBusyStatus = 7;
             a.nColor = 5;
             a.nConferencingType = 2;
             a.pszDirectory = "ils.example";
         },
         {"SetClassProperty 6002820D time 1773653415", "SetClassProperty 6002820E time 1773659745",
          "SetClassProperty 60028214 5", "SetClassProperty 60028205 3", "SetClassProperty 60028217 1", "Save"}},
        {"with attendees",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Appointment().nConferencingType = 5;
             i.Mail().pszDisplayTo = "Ann Lee; Bo\xc3\xab ";
             i.Mail().pszReceivedByEmail = "me@example.org";
             i.Mail().pContacts = SourceMultiRaw({SourceLe("Ann Lee"), SourceLe("Bo\xc3\xab")});
             i.Mail().cbContacts = static_cast<uint32_t>(i.Mail().pContacts->size());
             SourceSubject(i, "Planning");
         },
         {"SetField named:101E ['Ann Lee'|'Bo\xc3\xab']", "Add 'Ann Lee'", "Add 'Bo\xc3\xab'", "Subject 'Planning'",
          "SetField 0C1A001E ''", "SetField 0042001E ''", "Save"}},
        {"private",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Appointment().nPrivate = 255;
             i.Appointment().nConferencingType = -1;
             i.Appointment().pszLocation = "";
         },
         {"SetClassProperty 60028208 ''", "SetField named:000B i2 1", "SetField 0002000B i2 0",
          "SetField 002B000B i2 1", "SetField 00360003 2", "Save"}},
        {"with reminder",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Appointment().nReminderDelta = 15;
             i.Appointment().nReminderSet = 1;
             i.Appointment().nConferencingType = 3;
         },
         {"SetClassProperty 60088501 15", "ReminderSet true", "Save"}},
        {"reminder switch without a delta",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             i.Appointment().nReminderDelta = -5;
             i.Appointment().nReminderSet = -1;
             i.Appointment().nConferencingType = 3;
         },
         {"ReminderSet true", "Save"}},
        {"with attachments",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             ApAttach(i, 9, "short.bin");
             ApAttach(i, 10, "agenda.txt");
             i.Mail().pszSentRepresentingName = "Ann";
             i.Mail().pszSentRepresentingEmail = "ann@example.org";
             i.Mail().pszSentRepresentingAddrType = "EX";
             i.Mail().pszSenderAddrType = "SMTP";
             i.Mail().pSubmitTime = ApFileTime(kApSubmit);
         },
         // The attachments, however small, come before the sender and the
         // times, which are put as a mail's: each party's own values.
         {"AddFile", "SetField 3704001E 'short.bin'", "SetField 3707001E 'short.bin'", "AddFile",
          "SetField 3704001E 'agenda.txt'", "SetField 3707001E 'agenda.txt'", "SetField 0C1E001E 'SMTP'",
          "SetField 0C1A001E 'Ann'", "SetField 0C1F001E 'ann@example.org'", "SetField 00390040 time 1772352000",
          "SetField 0064001E 'EX'", "SetField 0042001E 'Ann'", "SetField 0065001E 'ann@example.org'", "Save"}},
        {"conferencing, NetMeeting",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.nConferencingCheck = 7;
             a.pszOrganizerAlias = "";
             a.pszDirectory = "ils.example";
             a.pszNetShowUrl = "http://show.example";
         },
         {"SetClassProperty 60028240 true", "SetClassProperty 60028241 0", "SetClassProperty 60028243 ''",
          "SetClassProperty 60028242 'ils.example'", "Save"}},
        {"conferencing, NetShow",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.nConferencingType = 1;
             a.pszOrganizerAlias = "host";
             a.pszDirectory = "ils.example";
             a.pszNetShowUrl = "http://show.example";
         },
         {"SetClassProperty 60028241 1", "SetClassProperty 60028243 'host'",
          "SetClassProperty 60028248 'http://show.example'", "Save"}},
        {"ANSI file",
         pst::PST_KIND_ANSI,
         [](pst::PstItem& i) {
             i.Appointment().pszLocation = "Caf\xe9";
             i.Appointment().nConferencingType = 4;
             ApApptCategories(i, SourceMultiRaw({"Gr\xfcn", "Rot"}));
             SourceSubject(i, "R\xe9union");
             i.Mail().pszBody = "na\xefve";
             i.Mail().pszSentRepresentingName = "Zo\xeb";
         },
         {"SetClassProperty 60028208 'Caf\xc3\xa9'", "SetField named:101E ['Gr\xc3\xbcn'|'Rot']",
          "Subject 'R\xc3\xa9union'", "Body 'na\xc3\xafve'", "SetField 0C1A001E 'Zo\xc3\xab'",
          "SetField 0042001E 'Zo\xc3\xab'", "Save"}},
        {"no appointment fields: no categories either",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             ApMailCategories(i, SourceMultiRaw({SourceLe("Red")}));
             i.Mail().pszBody = "text";
         },
         {"Body 'text'", "SetField 0C1A001E ''", "SetField 0042001E ''", "Save"}},
        {"zero and negative values",
         pst::PST_KIND_UNICODE,
         [](pst::PstItem& i) {
             pst::PstAppointmentFields& a = i.Appointment();
             a.pStartTime = ApFileTime(-315619200);    // 1960
             a.pEndTime = std::vector<uint8_t>(8, 0);  // 1601
             a.nColor = -1;
             a.nBusyStatus = -1;
             a.nStateFlags = 0;
             a.nSubType = -1;
             a.nConferencingType = 9;
         },
         {"Save"}},
    };
    for (const Case& c : cases) {
        app.m_nPstKind = c.kind;
        auto item = ApItem(c.fill);
        Write(*item);
        EXPECT_EQ(Content(), c.want) << c.name;
        EXPECT_TRUE(fs::is_empty(state.m_szWorkDir)) << c.name;
    }
}

TEST_F(AppointmentWriterTest, BusyStatusAndBodyChoices) {
    struct Busy {
        int32_t stored;
        std::optional<int32_t> written;
    };
    for (const Busy& b :
         {Busy{0, std::nullopt}, Busy{-1, std::nullopt}, Busy{1, 1}, Busy{2, 2}, Busy{3, 3}, Busy{4, 3}, Busy{7, 3}}) {
        auto item = ApItem([&](pst::PstItem& i) {
            i.Appointment().nBusyStatus = b.stored;
            i.Appointment().nConferencingType = 2;
        });
        Write(*item);
        const ApLines want = b.written ? ApLines{"SetClassProperty 60028205 " + std::to_string(*b.written), "Save"}
                                       : ApLines{"Save"};
        EXPECT_EQ(Content(), want) << b.stored;
    }

    // RTF beats the plain text; a plain text beats the HTML text; an HTML
    // text alone is still written.
    const std::string rtf = "{\\rtf1\\ansi plain appointment body}";
    struct Body {
        const char* name;
        bool withRtf;
        const char* plain;
        const char* html;
        std::string want;
        std::string lost;  // the body noted as left out when its put is refused
    };
    const Body bodies[] = {
        {"rtf and plain", true, "plain", nullptr, "RtfBody bytes", "RTF body"},
        {"plain and html", false, "plain", "<p>x</p>", "Body 'plain'", "body"},
        {"html only", false, nullptr, "<p>x</p>", "HtmlBody", "HTML body"},
    };
    for (const Body& b : bodies) {
        auto item = ApItem([&](pst::PstItem& i) {
            if (b.withRtf) {
                i.Mail().pRtfCompressed = CompressRtf(rtf);
                i.Mail().cbRtfCompressed = static_cast<uint32_t>(i.Mail().pRtfCompressed->size());
            }
            if (b.plain) i.Mail().pszBody = b.plain;
            if (b.html) i.Mail().pszHtmlBody = b.html;
        });
        Write(*item);
        const ApLines got = Content();
        ASSERT_FALSE(got.empty()) << b.name;
        EXPECT_EQ(got.front().substr(0, b.want.size()), b.want) << b.name;

        // A body the session refuses: the item is written without it and
        // says which.
        const std::string op = b.want.substr(0, b.want.find(' '));
        fail = [&](const Call& c) { return c.operation == op; };
        state.m_aLostParts.clear();
        state.m_bItemWritten = false;
        Write(*item);
        fail = nullptr;
        EXPECT_TRUE(state.m_bItemWritten) << b.name;
        ASSERT_EQ(state.m_aLostParts.size(), 1u) << b.name;
        EXPECT_EQ(state.m_aLostParts[0].part, PstLostPart::Body) << b.name;
        EXPECT_EQ(state.m_aLostParts[0].name, b.lost) << b.name;
        EXPECT_EQ(state.m_aLostParts[0].reason, "failed by the test") << b.name;
    }
}

TEST_F(AppointmentWriterTest, CategoriesComeFromTheAppointmentFieldsFirst) {
    const auto nineteen = std::vector<std::string>(19, SourceLe("c"));
    const auto twenty = std::vector<std::string>(20, SourceLe("c"));
    struct Case {
        const char* name;
        ApFill fill;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"both: the appointment's",
         [](pst::PstItem& i) {
             ApApptCategories(i, SourceMultiRaw({SourceLe("Appt")}));
             ApMailCategories(i, SourceMultiRaw({SourceLe("Mail")}));
         },
         "['Appt']"},
        {"mail's only",
         [](pst::PstItem& i) {
             i.Appointment();
             ApMailCategories(i, SourceMultiRaw({SourceLe("Mail")}));
         },
         "['Mail']"},
        {"a bad appointment value is not replaced",
         [](pst::PstItem& i) {
             ApApptCategories(i, std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0});
             ApMailCategories(i, SourceMultiRaw({SourceLe("Mail")}));
         },
         std::nullopt},
        {"19 entries", [&](pst::PstItem& i) { ApApptCategories(i, SourceMultiRaw(nineteen)); },
         "[" + std::string("'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'|'c'") + "]"},
        {"20 entries", [&](pst::PstItem& i) { ApApptCategories(i, SourceMultiRaw(twenty)); }, std::nullopt},
        {"offsets without text",
         [](pst::PstItem& i) {
             ApApptCategories(i, {1, 0, 0, 0, 8, 0, 0, 0});
         },
         std::nullopt},
        {"an empty middle entry",
         [](pst::PstItem& i) {
             ApApptCategories(i, SourceMultiRaw({SourceLe("A"), "", SourceLe("C")}));
         },
         "['A'|'C'|-]"},
        {"an entry past the value is left out",
         [](pst::PstItem& i) {
             ApApptCategories(i, {3, 0, 0, 0, 16, 0, 0, 0, 18, 0, 0, 0, 20, 0, 0, 0, 'A', 0});
         },
         "['A'|-|-]"},
    };
    for (const Case& c : cases) {
        auto item = ApItem([&](pst::PstItem& i) {
            c.fill(i);
            i.Appointment().nConferencingType = 2;
        });
        Write(*item);
        ApLines want;
        if (c.want) want.push_back("SetField named:101E " + *c.want);
        want.push_back("Save");
        ApLines got = Content();
        std::erase_if(got, [](const std::string& l) { return l.rfind("SetField 0", 0) == 0; });  // sender puts
        EXPECT_EQ(got, want) << c.name;
    }
}

// The sender's and the sent-representing party's fields go as a mail's
// do: each party's own name, address and address type, else the other's; a
// type only with an address (SMTP when neither holds one); times in exact UTC,
// absent ones not written.
TEST_F(AppointmentWriterTest, SenderFieldsAreWrittenAsAMailsAre) {
    struct Case {
        const char* name;
        ApFill fill;
        ApLines want;
    };
    const Case cases[] = {
        {"two parties, each with its own values",
         [](pst::PstItem& i) {
             i.Mail().pszSenderName = "Desk";
             i.Mail().pszSenderEmail = "desk@example.org";
             i.Mail().pszSenderAddrType = "SMTP";
             i.Mail().pszSentRepresentingName = "Cyndy Foulkrod";
             i.Mail().pszSentRepresentingEmail = "/O=ENRON/CN=CFOULKR";
             i.Mail().pszSentRepresentingAddrType = "EX";
         },
         {"SetField 0C1E001E 'SMTP'", "SetField 0C1A001E 'Desk'", "SetField 0C1F001E 'desk@example.org'",
          "SetField 0064001E 'EX'", "SetField 0042001E 'Cyndy Foulkrod'", "SetField 0065001E '/O=ENRON/CN=CFOULKR'"}},
        {"one party: the other takes its values",
         [](pst::PstItem& i) {
             i.Mail().pszSentRepresentingName = "Ann";
             i.Mail().pszSentRepresentingEmail = "ann@example.org";
         },
         {"SetField 0C1E001E 'SMTP'", "SetField 0C1A001E 'Ann'", "SetField 0C1F001E 'ann@example.org'",
          "SetField 0064001E 'SMTP'", "SetField 0042001E 'Ann'", "SetField 0065001E 'ann@example.org'"}},
        {"times exact UTC, absent ones not written",
         [](pst::PstItem& i) {
             i.Mail().pDeliveryTime = ApFileTime(kApSummer);
             i.Mail().pConversationIndex = ApFileTime(kApStart);
         },
         {"SetField 0C1A001E ''", "SetField 0E060040 time 1782900000", "SetField 0042001E ''"}},
    };
    for (const Case& c : cases) {
        auto item = ApItem(c.fill);
        Write(*item);
        ApLines got = Content();
        std::erase(got, "Save");
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// ---- Failures and stored values ------------------------------------------------------------

TEST_F(AppointmentWriterTest, ARefusedPutSkipsOnlyItsProperty) {
    auto item = ApItem([](pst::PstItem& i) {
        pst::PstAppointmentFields& a = i.Appointment();
        a.pStartTime = ApFileTime(kApStart);
        a.nPrivate = 1;
        a.nColor = 4;
        a.nBusyStatus = 1;
        a.nConferencingType = 1;
        a.pszOrganizerAlias = "host";
        a.pszNetShowUrl = "u";
        SourceSubject(i, "S");
    });
    // The colour, the organizer alias and the second privacy put fail.
    fail = [](const Call& c) {
        return (c.operation == "SetClassProperty" &&
                (c.tag == kApptDispidColor || c.tag == kApptDispidOrganizerAlias)) ||
               (c.operation == "SetField" && c.tag == 0x0002000B);
    };
    Write(*item);
    const ApLines want = {"SetClassProperty 6002820D time 1773653415",
                          "SetField named:000B i2 1",
                          "SetField 0002000B i2 0",
                          "SetClassProperty 60028214 4",
                          "SetClassProperty 60028205 1",
                          "SetClassProperty 60028241 1",
                          "SetClassProperty 60028243 'host'",
                          "SetClassProperty 60028248 'u'",
                          "Subject 'S'",
                          "SetField 0C1A001E ''",
                          "SetField 0042001E ''",
                          "Save"};
    EXPECT_EQ(Content(), want);
    EXPECT_TRUE(state.m_bItemWritten);
}

TEST_F(AppointmentWriterTest, ClassPutsAreStoredAsTheirNamedProperties) {
    auto item = ApItem([](pst::PstItem& i) {
        pst::PstAppointmentFields& a = i.Appointment();
        a.pStartTime = ApFileTime(kApSummer);
        a.pEndTime = ApFileTime(kApSummer + 1800);
        a.pszLocation = "Room 4";
        a.nSubType = 1;
        a.nReminderDelta = 10;
        a.nConferencingType = 1;
        a.pszNetShowUrl = "u";
    });
    Write(*item);
    ASSERT_TRUE(Last());
    const MessageModel& saved = *Last();
    const NameMap& names = session.GetDefaultStore().Model()->names;
    const Guid appointment = *ParseGuidText(kApptPsetidAppointment);
    const Guid common = *ParseGuidText(kFramePsetidCommon);
    const auto named = [&](const Guid& set, uint32_t lid) -> std::optional<Property> {
        const std::optional<PropId> id = names.Find(NamedProp{set, lid});
        if (!id) return std::nullopt;
        const auto it = saved.props.find(*id);
        if (it == saved.props.end()) return std::nullopt;
        return it->second;
    };
    const uint64_t startTicks = kFileTimeUnixEpochTicks + kApSummer * kFileTimeTicksPerSecond;
    EXPECT_EQ(named(appointment, 0x820D), (Property{PT_SYSTIME, FileTime{startTicks}}));
    EXPECT_EQ(named(appointment, 0x820E),
              (Property{PT_SYSTIME, FileTime{startTicks + 1800 * kFileTimeTicksPerSecond}}));
    EXPECT_EQ(named(appointment, 0x8208), (Property{PT_UNICODE, std::u16string(u"Room 4")}));
    EXPECT_EQ(named(appointment, 0x8215), (Property{PT_BOOLEAN, true}));
    EXPECT_EQ(named(common, 0x8501), (Property{PT_LONG, int32_t{10}}));
    EXPECT_EQ(named(appointment, 0x8241), (Property{PT_LONG, int32_t{1}}));
    EXPECT_EQ(named(appointment, 0x8248), (Property{PT_UNICODE, std::u16string(u"u")}));
    EXPECT_EQ(named(appointment, 0x8242), std::nullopt);
}

// ---- A new PST read back ------------------------------------------------------------------

class AppointmentPstTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (s_dir) return;
        s_dir = std::make_unique<test::TempDir>();
        s_path = s_dir->path() / "calendar.pst";
        NewPstOutput out(s_path, s_dir->path() / "work", u"Calendar store");
        PstExportState& state = out.state;
        Session& s = out.session;
        Store& store = out.store;
        Folder calendar = store.GetRootFolder().GetFolders().AddFolder(u"Calendar", u"IPF.Appointment");
        auto item = ApItem([](pst::PstItem& i) {
            pst::PstAppointmentFields& a = i.Appointment();
            a.pStartTime = ApFileTime(kApSummer);
            a.pEndTime = ApFileTime(kApSummer + 5415);
            a.pszLocation = "Salle \xc3\xa9t\xc3\xa9";
            a.nBusyStatus = 2;
            a.nReminderDelta = 15;
            a.nReminderSet = 1;
            SourceSubject(i, "Design review");
            i.Mail().pszBody = "Bring the \xe2\x82\xac figures.";
            i.Mail().pszSentRepresentingName = "Ann";
            i.Mail().pszSentRepresentingEmail = "ann@example.org";
            i.Mail().pszSenderName = "Desk";
            i.Mail().pszSenderEmail = "desk@example.org";
            i.Mail().pSubmitTime = ApFileTime(kApSubmit);
            ApAttach(i, 12, "agenda.txt");
        });
        WriteAppointmentItem(state, *item, 0, calendar);
        s_written = state.m_bItemWritten;
        s.Logoff();
        s_leftOver = state.m_bEmbeddedPending || !fs::is_empty(state.m_szWorkDir);
    }

    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_path;
    static inline bool s_written = false;
    static inline bool s_leftOver = true;
};

TEST_F(AppointmentPstTest, PffexportReadsTheAppointment) {
    ASSERT_TRUE(s_written);
    EXPECT_FALSE(s_leftOver);
    REQUIRE_TOOL("pffexport");
    test::TempDir out;
    const fs::path target = out.path() / "pff";
    const auto run = test::RunShell("TZ=Asia/Tokyo pffexport -q -m all -t '" + target.string() + "' '" +
                                    s_path.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path dir = target.string() + ".export/Top of Personal Folders/Calendar/Appointment00001";
    ASSERT_TRUE(fs::is_directory(dir)) << run.output;
    const auto fields = PffexportFields(ReadFileText(dir / "Appointment.txt"));
    const std::pair<const char*, const char*> wants[] = {
        {"Subject", "Design review"},
        {"Start time", "Jul 01, 2026 10:00:00.000000000 UTC"},
        {"End time", "Jul 01, 2026 11:30:15.000000000 UTC"},
        {"Location", "Salle \xc3\xa9t\xc3\xa9"},
        {"Busy status", "0x00000002"},
        {"Client submit time", "Mar 01, 2026 08:00:00.000000000 UTC"},
        // Each party's own name and address, as a mail's are written.
        {"Sender name", "Desk"},
        {"Sender email address", "desk@example.org"},
        {"Sent representing name", "Ann"},
        {"Sent representing email address", "ann@example.org"},
        {"Is a reminder", "yes"},
    };
    for (const auto& [key, value] : wants) {
        const auto it = fields.find(key);
        EXPECT_TRUE(it != fields.end() && it->second == value)
            << key << " is " << (it == fields.end() ? "missing" : it->second);
    }
    // pffexport prints no appointment body: our own reader checks it.
    EXPECT_EQ(ReadFileText(dir / "Attachments/1_agenda.txt"), "abcdefghijkl");
}

class ApCollectSink : public pst::PstListSink {
public:
    std::vector<std::map<std::string, std::string>> appointments;

    void Item(const pst::PstListedItem& listed) override {
        const pst::PstItem& item = *listed.item;
        if (item.nType != pst::PST_ITEM_APPOINTMENT) return;
        std::map<std::string, std::string> f;
        const auto time = [&f](const char* key, const pst::PstBytes& b) {
            if (b && b->size() >= 8) {
                uint64_t ticks = 0;
                for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | (*b)[static_cast<size_t>(i)];
                f[key] = std::to_string(pst::FileTimeToUnixTime(ticks));
            }
        };
        if (const auto* m = item.pMail.get()) {
            if (m->pSubject && m->pSubject->pszText) f["subject"] = *m->pSubject->pszText;
            if (m->pszBody) f["body"] = *m->pszBody;
            if (m->pszSentRepresentingName) f["sender"] = *m->pszSentRepresentingName;
            time("submit", m->pSubmitTime);
        }
        if (const auto* a = item.pAppointment.get()) {
            if (a->pszLocation) f["location"] = *a->pszLocation;
            time("start", a->pStartTime);
            time("end", a->pEndTime);
            f["busy"] = std::to_string(a->nBusyStatus);
            f["delta"] = std::to_string(a->nReminderDelta);
        }
        f["attachments"] = std::to_string(item.AttachmentCount());
        appointments.push_back(std::move(f));
    }
};

TEST_F(AppointmentPstTest, OurReaderReadsTheSameValues) {
    ApCollectSink sink;
    ASSERT_TRUE(test::ReadPstBack(s_path, sink));
    ASSERT_EQ(sink.appointments.size(), 1u);
    const std::map<std::string, std::string> want{{"subject", "Design review"},
                                                  {"body", "Bring the \xe2\x82\xac figures."},
                                                  {"sender", "Ann"},
                                                  {"submit", std::to_string(kApSubmit)},
                                                  {"location", "Salle \xc3\xa9t\xc3\xa9"},
                                                  {"start", std::to_string(kApSummer)},
                                                  {"end", std::to_string(kApSummer + 5415)},
                                                  {"busy", "2"},
                                                  {"delta", "15"},
                                                  {"attachments", "1"}};
    EXPECT_EQ(sink.appointments.front(), want);
}

}  // namespace
}  // namespace morvane::mapi
