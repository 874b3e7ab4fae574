// The item record: message and container class rules, one-off member
// lists, and release of everything an item owns.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pst/PstItem.h"

using namespace morvane::pst;

namespace {

using Bytes = std::vector<uint8_t>;

void ItemPutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One entry of a one-off member list: flags, provider UID, version, flags
// word (0x8000 = Unicode strings), then three zero-terminated strings.
struct Entry {
    bool unicode = false;
    std::string name, addrType, address;
    uint32_t uidWord = kOneOffProviderUidWord;
};

Bytes EntryBytes(const Entry& e) {
    Bytes b(kOneOffFixedBytes, 0);
    ItemPutLe32(b, 4, e.uidWord);
    const uint8_t rest[12] = {0xA3, 0xBE, 0x19, 0x10, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
    std::copy(std::begin(rest), std::end(rest), b.begin() + 8);
    b[22] = 0x00;
    b[23] = e.unicode ? 0x80 : 0x00;
    for (const std::string* s : {&e.name, &e.addrType, &e.address}) {
        for (char c : *s) {
            b.push_back(static_cast<uint8_t>(c));
            if (e.unicode) b.push_back(0);
        }
        b.push_back(0);
        if (e.unicode) b.push_back(0);
    }
    return b;
}

// A member list value: count, offsets, entries one after another.
Bytes ListBytes(const std::vector<Entry>& entries) {
    Bytes v(4 + 4 * entries.size(), 0);
    ItemPutLe32(v, 0, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        ItemPutLe32(v, 4 + 4 * i, static_cast<uint32_t>(v.size()));
        const Bytes e = EntryBytes(entries[i]);
        v.insert(v.end(), e.begin(), e.end());
    }
    return v;
}

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Parses a value into a fresh item whose member list exists (as the
// mapping makes it before the call).
std::unique_ptr<PstItem> Parse(const Bytes& value) {
    auto item = std::make_unique<PstItem>();
    item->Members();
    ParseOneOffEntryIds(value, *item);
    return item;
}

// Enough nodes that releasing them one frame per node would need far more
// than the small stack below.
constexpr size_t kLongList = 20000;
constexpr size_t kSmallStackBytes = 256 * 1024;

// Runs fn on a thread whose stack is kSmallStackBytes; its result.
int RunOnSmallStack(std::function<int()> fn) {
    struct Job {
        std::function<int()> fn;
        int result = -1;
    } job{std::move(fn)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->result = j->fn();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -2;
    pthread_join(thread, nullptr);
    return job.result;
}

}  // namespace

TEST(PstItemClass, MatchPrefixNoCase) {
    struct Case {
        std::string pattern;
        int n;
        std::string text;
        bool match;
    } cases[] = {
        {"ipm.note", 8, "IPM.Note.SMIME", true},
        {"ipm.note", 8, "Ipm.Note", true},
        {"ipm.note", 8, "iPM.NOTE", true},
        {"ipm.note", 8, "IPM.Not", false},        // text shorter than n
        {"ipm", 8, "IPM.Note", false},            // pattern shorter than n
        {"REPORT.IPM", 10, "report.ipm", false},  // uppercase pattern letters match only themselves
        {"REPORT.IPM", 10, "REPORT.IPM.Note", true},
        {"ipm.note", 8, "IPM\x0eNOTE", true},                 // any character also matches itself minus 32
        {"\xE9", 1, "\xC9", true},                            // signed 8-bit characters
        {"ipm.note", 8, std::string("IPM\0NOTE", 8), false},  // the text ends at its zero byte
        {"ipm.note", 0, "", true},
        {"ipm.note", -1, "IPM.Note", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchPrefixNoCase(c.pattern, c.n, c.text), c.match) << c.pattern << " / " << c.text << " / " << c.n;
}

TEST(PstItemClass, MessageClassGivesTheTypePerVariant) {
    struct Case {
        const char* cls;
        int32_t unicode;
        int32_t ansi;
    } cases[] = {
        {"IPM.Note", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"IPM.Note.SMIME", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"Ipm.Note", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"iPM.NOTE", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"IPM.Post", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"IPF.Note", PST_ITEM_OTHER, PST_ITEM_OTHER},
        {"REPORT.IPM.Note.IPNRN", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"report.ipm.note.ipnrn", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"REPORT.IPM.Note.NDR", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"REPORT.IPM.Note.DR", PST_ITEM_MAIL, PST_ITEM_MAIL},
        {"REPORT", PST_ITEM_OTHER, PST_ITEM_OTHER},
        {"IPM.Contact", PST_ITEM_CONTACT, PST_ITEM_CONTACT},
        {"IPM.Appointment", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.Schedule.Meeting.Resp.Pos", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.Schedule.Meeting.Resp.Neg", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.Schedule.Meeting.Resp.Tent", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.Schedule.Meeting.Request", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.Schedule.Meeting.Canceled", PST_ITEM_APPOINTMENT, PST_ITEM_APPOINTMENT},
        {"IPM.StickyNote", PST_ITEM_STICKY_NOTE, PST_ITEM_STICKY_NOTE},
        {"IPM.Activity", PST_ITEM_JOURNAL, PST_ITEM_JOURNAL},
        {"IPM.Task", PST_ITEM_TASK, PST_ITEM_TASK},
        {"IPM.TaskRequest", PST_ITEM_TASK, PST_ITEM_TASK},
        {"IPM.DistList", PST_ITEM_DISTLIST, PST_ITEM_DISTLIST},
        {"IPM", PST_ITEM_OTHER, PST_ITEM_OTHER},
        {"", PST_ITEM_OTHER, PST_ITEM_OTHER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ItemTypeFromMessageClass(c.cls, PstKind::Unicode), c.unicode) << c.cls;
        EXPECT_EQ(ItemTypeFromMessageClass(c.cls, PstKind::Ansi), c.ansi) << c.cls;
    }
}

TEST(PstItemClass, ContainerClassIsCaseSensitive) {
    struct Case {
        const char* cls;
        int32_t type;
    } cases[] = {
        {"IPF.Note", PST_ITEM_MAIL},
        {"IPF.Note.OutlookHomepage", PST_ITEM_MAIL},
        {"ipf.note", PST_ITEM_OTHER},
        {"IPF.Contact", PST_ITEM_CONTACT},
        {"IPF.Journal", PST_ITEM_JOURNAL},
        {"IPF.Appointment", PST_ITEM_APPOINTMENT},
        {"IPF.StickyNote", PST_ITEM_STICKY_NOTE},
        {"IPF.Task", PST_ITEM_TASK},
        {"IPM.DistList", PST_ITEM_DISTLIST},  // the one prefix compared as for message classes
        {"IPF.Imap", PST_ITEM_OTHER},
        {"", PST_ITEM_OTHER},
    };
    for (const Case& c : cases) EXPECT_EQ(ItemTypeFromContainerClass(c.cls), c.type) << c.cls;
}

// As the mapping uses it: a class value without data stores nothing, so
// the slot holds no text and the class does not count; a later class of the
// same call is classified. A folder's container class overrides the type.
TEST(PstItemClass, ClassifyFromTheStoredClass) {
    PstItem item;
    EXPECT_FALSE(ClassifyMessageClass(item, PstKind::Unicode));
    EXPECT_EQ(item.nType, PST_ITEM_OTHER);
    item.pszMessageClass = "IPM.Note";
    EXPECT_TRUE(ClassifyMessageClass(item, PstKind::Unicode));
    EXPECT_EQ(item.nType, PST_ITEM_MAIL);
    item.pszMessageClass = "";  // set but empty: classified, matches nothing
    EXPECT_TRUE(ClassifyMessageClass(item, PstKind::Ansi));
    EXPECT_EQ(item.nType, PST_ITEM_OTHER);

    item.pszMessageClass = "IPF.Appointment";
    ClassifyContainerClass(item);
    EXPECT_EQ(item.nType, PST_ITEM_APPOINTMENT);
    item.pszMessageClass.reset();
    ClassifyContainerClass(item);
    EXPECT_EQ(item.nType, PST_ITEM_OTHER);
}

TEST(PstItemMembers, CountAndSizeBounds) {
    const Entry e{false, "Ann Smith", "SMTP", "ann@example.org"};
    struct Case {
        const char* name;
        Bytes value;
        size_t members;
    } cases[] = {
        {"count 256",
         [&] {
             Bytes v = ListBytes(std::vector<Entry>(256, e));
             return v;
         }(),
         0},
        {"count 255", ListBytes(std::vector<Entry>(255, e)), 255},
        {"count 2, 77 bytes",
         [] {
             Bytes v(77, 0);
             ItemPutLe32(v, 0, 2);
             return v;
         }(),
         0},
        {"count 2, 78 bytes of zeros",
         [] {
             Bytes v(78, 0);
             ItemPutLe32(v, 0, 2);
             return v;
         }(),
         0},  // accepted, but both offsets point at the count: no provider UID
        {"negative count",
         [] {
             Bytes v(64, 0);
             ItemPutLe32(v, 0, 0xFFFFFFFF);
             return v;
         }(),
         0},
        {"count 0", Bytes{0, 0, 0, 0}, 0},
        {"three bytes", Bytes{1, 0, 0}, 0},
        {"empty", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        auto item = Parse(c.value);
        ASSERT_TRUE(item->pMembers) << c.name;
        EXPECT_EQ(item->pMembers->CountA() + item->pMembers->CountW(), c.members) << c.name;
    }
}

// Minimum lengths: UTF-16 strings need 4 characters; 8-bit display names 2,
// 8-bit address types and addresses 4.
TEST(PstItemMembers, StringMinimumsPerList) {
    auto item = Parse(ListBytes({
        {true, "Bob", "SMTP", "bob@example.org"},    // name of 3: left out
        {true, "Bobby", "X4", "bobby@example.org"},  // address type of 2: left out
        {false, "Al", "SMTP", "al@example.org"},     // 2-character name kept
        {false, "A", "SMTP", "a@example.org"},       // 1-character name left out
        {false, "Carl", "SMT", "carl"},              // 3-character address type left out
    }));
    const PstMemberList& m = *item->pMembers;
    ASSERT_EQ(m.CountW(), 2u);
    ASSERT_EQ(m.CountA(), 3u);

    const PstMemberW* w = m.pHeadW.get();
    EXPECT_FALSE(w->pszDisplayName.has_value());
    EXPECT_EQ(w->pszAddrType, U16("SMTP"));
    EXPECT_EQ(w->pszAddress, U16("bob@example.org"));
    w = w->pNext.get();
    EXPECT_EQ(w->pszDisplayName, U16("Bobby"));
    EXPECT_FALSE(w->pszAddrType.has_value());
    EXPECT_EQ(w->pszAddress, U16("bobby@example.org"));
    EXPECT_EQ(m.pTailW, w);

    const PstMemberA* a = m.pHeadA.get();
    EXPECT_EQ(a->pszDisplayName, "Al");
    EXPECT_EQ(a->pszAddrType, "SMTP");
    EXPECT_EQ(a->pszAddress, "al@example.org");
    a = a->pNext.get();
    EXPECT_FALSE(a->pszDisplayName.has_value());
    EXPECT_EQ(a->pszAddress, "a@example.org");
    a = a->pNext.get();
    EXPECT_EQ(a->pszDisplayName, "Carl");
    EXPECT_FALSE(a->pszAddrType.has_value());
    EXPECT_EQ(a->pszAddress, "carl");
    EXPECT_EQ(m.pTailA, a);
}

// An entry of another provider adds nothing; the entries after it are read
// at their own offsets. Calls append to the lists already there.
TEST(PstItemMembers, OtherProviderSkippedAndListsAppend) {
    Entry other{false, "Ghost", "EX", "/o=x"};
    other.uidWord = 0x12345678;
    auto item = Parse(
        ListBytes({{false, "First", "SMTP", "first@x.org"}, other, {false, "Third", "SMTP", "third@x.org"}}));
    ParseOneOffEntryIds(ListBytes({{false, "Fourth", "SMTP", "fourth@x.org"}}), *item);
    std::vector<std::string> names;
    for (const PstMemberA* a = item->pMembers->pHeadA.get(); a; a = a->pNext.get()) names.push_back(*a->pszDisplayName);
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Third", "Fourth"}));
}

// Entries not below their bound (the next entry's offset, 8180 for the last)
// are added without strings.
TEST(PstItemMembers, EntryAtOrPastItsBoundHasNoStrings) {
    // Two offsets naming the same entry: the first is not below its bound.
    Bytes v = ListBytes({{false, "Dana", "SMTP", "dana@x.org"}, {false, "Eve", "SMTP", "eve@x.org"}});
    ItemPutLe32(v, 8, 12);  // second offset = first offset
    auto item = Parse(v);
    ASSERT_EQ(item->pMembers->CountA(), 2u);
    EXPECT_FALSE(item->pMembers->pHeadA->pszDisplayName.has_value());
    EXPECT_EQ(item->pMembers->pHeadA->pNext->pszDisplayName, "Dana");

    // The last entry placed at 8180 or later.
    Bytes far(4 + 4 + 37, 0);
    ItemPutLe32(far, 0, 1);
    ItemPutLe32(far, 4, kOneOffLastEntryBound);
    const Bytes e = EntryBytes({true, "Frank", "SMTP", "frank@x.org"});
    far.resize(kOneOffLastEntryBound, 0);
    far.insert(far.end(), e.begin(), e.end());
    auto item2 = Parse(far);
    ASSERT_EQ(item2->pMembers->CountW(), 1u);
    EXPECT_FALSE(item2->pMembers->pHeadW->pszDisplayName.has_value());
    EXPECT_FALSE(item2->pMembers->pHeadW->pszAddress.has_value());
}

// Offsets from the value are checked: an entry whose provider UID lies
// outside is skipped, one whose fixed part runs past the end has no
// strings, and a string scan stops at the end of the value. The values are
// exactly sized so the sanitizer build sees any read past them.
TEST(PstItemMembers, OffsetsPastTheValueAreNotRead) {
    const Entry e{false, "Gina", "SMTP", "gina@x.org"};
    Bytes v = ListBytes({e, e, e});
    const uint32_t size = static_cast<uint32_t>(v.size());
    ItemPutLe32(v, 4, 0xFFFFFFF0);  // far outside
    ItemPutLe32(v, 12, size - 10);  // the last entry: provider UID inside, fixed part not
    ItemPutLe32(v, size - 10 + 4, kOneOffProviderUidWord);
    auto item = Parse(v);
    ASSERT_EQ(item->pMembers->CountA(), 2u);
    EXPECT_EQ(item->pMembers->pHeadA->pszDisplayName, "Gina");
    EXPECT_FALSE(item->pMembers->pTailA->pszDisplayName.has_value());
    EXPECT_FALSE(item->pMembers->pTailA->pszAddress.has_value());

    // The last entry's address runs to the end without its zero byte.
    Bytes cut = ListBytes({{false, "Hugo", "SMTP", "hugo@x.org"}});
    cut.pop_back();
    auto item2 = Parse(cut);
    ASSERT_EQ(item2->pMembers->CountA(), 1u);
    EXPECT_EQ(item2->pMembers->pHeadA->pszAddress, "hugo@x.org");
    Bytes cutWide = ListBytes({{true, "Hugo", "SMTP", "hugo@x.org"}});
    cutWide.resize(cutWide.size() - 3);  // the last unit's high byte and the zero unit gone
    auto item3 = Parse(cutWide);
    ASSERT_EQ(item3->pMembers->CountW(), 1u);
    EXPECT_EQ(item3->pMembers->pHeadW->pszAddress, U16("hugo@x.or"));
}

// The member list need not exist before the call.
TEST(PstItemMembers, ListMadeWhenMissing) {
    PstItem item;
    ParseOneOffEntryIds(ListBytes({{false, "Ivy", "SMTP", "ivy@x.org"}}), item);
    ASSERT_TRUE(item.pMembers);
    EXPECT_EQ(item.pMembers->CountA(), 1u);
}

// An item with everything set, members in both lists and long lists, is
// released in full (the sanitizer build checks for leaks) without recursion.
TEST(PstItemRecord, FreeReleasesEverything) {
    auto item = std::make_unique<PstItem>();
    item->Mail().pSubject = PstSubject{1, 4, "RE: hello"};
    item->Mail().pszBody = "body";
    item->Folder().pIpmSubtreeEntryId = Bytes{1, 2, 3};
    item->Contact().pszFileAs = "Ann";
    item->Appointment().pszLocation = "Room";
    item->Journal().pszLogType = "Phone call";
    item->Note().nWidth = 200;
    item->Task().pszOwner = "Ann";
    item->pszMessageClass = "IPM.DistList";
    item->pCreationTime = Bytes(8, 0x11);
    ParseOneOffEntryIds(ListBytes({{true, "Wide Member", "SMTP", "w@x.org"}, {false, "Narrow", "SMTP", "n@x.org"}}),
                        *item);
    EXPECT_EQ(item->pMembers->CountW(), 1u);
    EXPECT_EQ(item->pMembers->CountA(), 1u);

    PstAttachment* first = item->AppendAttachment();
    first->pszLongFileName = "a.txt";
    item->AppendAttachment()->pData = Bytes(4, 0);
    item->pCurAttachment = first;
    EXPECT_EQ(item->AttachmentCount(), 2u);
    EXPECT_EQ(item->pAttachments.get(), first);

    // Long lists, linked directly, released on a thread with a small stack:
    // a release that recursed per node would overflow it.
    PstAttachment* tail = first->pNext.get();
    for (size_t i = 0; i < kLongList; ++i) {
        tail->pNext = std::make_unique<PstAttachment>();
        tail = tail->pNext.get();
    }
    for (size_t i = 0; i < kLongList; ++i) item->pMembers->AppendA(std::make_unique<PstMemberA>());
    EXPECT_EQ(item->pMembers->CountA(), kLongList + 1);
    EXPECT_EQ(RunOnSmallStack([&] { return FreePstItem(std::move(item)); }), 0);
    EXPECT_EQ(FreePstItem(nullptr), 0);
}

TEST(PstItemRecord, SubRecordsAreMadeOnce) {
    PstItem item;
    EXPECT_FALSE(item.pMail);
    PstMailFields& mail = item.Mail();
    mail.cchBody = 7;
    EXPECT_EQ(&item.Mail(), &mail);
    EXPECT_EQ(item.Mail().cchBody, 7u);
    EXPECT_FALSE(item.pContact);
    EXPECT_FALSE(item.pszDisplayName.has_value());
    item.pszDisplayName = "";
    EXPECT_TRUE(item.pszDisplayName.has_value());  // set but empty stays apart from not set
    EXPECT_EQ(item.nType, 0);
}
