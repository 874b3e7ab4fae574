// The PST engine's listing walk over a found-node tree laid out as the raw
// scan leaves it: generated files whose deleted messages keep their blocks,
// with every node written (deleted ones too) hung below its parent and the
// file's own NBT as the live tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "pst/PstEngine.h"
#include "pst/PstPreview.h"
#include "pst/PstScanner.h"

namespace morvane::pst {
namespace {

using EngineLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;

// Records what a walk reports, one line per event.
struct EngineRecorder : PstListSink {
    std::vector<std::string> events;
    int stopAfterItems = -1;
    int items = 0;
    std::function<std::string(const PstFolderRecord&)> path;

    void FolderAdded(const PstFolderRecord& folder, const PstFolderRecord* parent) override {
        events.push_back("folder " + folder.name + (parent ? " in " + parent->name : std::string(" at root")));
    }
    void FolderChanged(const PstFolderRecord* folder) override {
        events.push_back("to " + (folder ? folder->name : std::string("(lost)")));
    }
    void ClearList() override { events.push_back("clear"); }
    void Item(const PstListedItem& item) override {
        ++items;
        const auto& mail = item.item->pMail;
        std::string subject = mail && mail->pSubject ? mail->pSubject->pszText.value_or("") : "";
        events.push_back("item " + subject + (item.stateUnknown ? " unknown" : item.deleted ? " deleted" : " live") +
                         (item.unreadable ? " unreadable" : "") + " in " +
                         (item.folder ? path(*item.folder) : std::string("?")) + (item.lostFound ? " (lost)" : ""));
    }
    bool StopRequested() override { return stopAfterItems >= 0 && items >= stopAfterItems; }
};

template <class L>
class PstEngineTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::PstTestFileIndex<L> file;
    test::PstGenReport report;
    std::filesystem::path path;

    // Writes spec and lays out its nodes as found nodes (each below the
    // first node of its parent id; every node written, deleted ones too,
    // in the order written) and its NBT as the live tree.
    void Make(test::PstGenSpec spec) {
        spec.format = L::kKind == PstKind::Unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
        path = dir.path() / "engine.pst";
        std::string error;
        ASSERT_TRUE(test::Write(path, spec, error, &report)) << error;
        ASSERT_TRUE(file.Open(path));
        PstIndex& index = file.index;
        for (const auto& n : report.nodes) {
            PstNode found;
            found.nid = n.nid;
            found.dataBlock = index.FindBlock(n.dataBid);
            const auto live = file.nodes.find(n.nid);
            if (live != file.nodes.end() && live->second.bidSub != 0)
                found.subBlock = index.FindBlock(live->second.bidSub);
            const PstRef parent = n.parentNid == 0 || n.parentNid == n.nid ? kPstNone
                                                                           : index.FindFoundNode(n.parentNid);
            index.AppendFound(found, parent);
        }
        for (const auto& [nid, n] : file.nodes) index.AppendLive(nid, kPstNone);
    }

    std::vector<std::string> Walk(CPstEngine<L>& engine, bool allItems, int stopAfter = -1) {
        EngineRecorder rec;
        rec.stopAfterItems = stopAfter;
        rec.path = [&](const PstFolderRecord& f) { return engine.FolderPath(f); };
        std::string error;
        EXPECT_TRUE(engine.BeginRun(file.index, path.string(), &error)) << error;
        EXPECT_TRUE(engine.WalkItems(rec, allItems));
        return rec.events;
    }
};
TYPED_TEST_SUITE(PstEngineTest, EngineLayouts);

test::PstGenMessage EngineMail(std::string subject, bool deleted, std::string body = "text") {
    test::PstGenMessage m;
    m.subject = std::move(subject);
    m.senderName = "Ann Smith";
    m.body = std::move(body);
    m.deleted = deleted;
    return m;
}

TYPED_TEST(PstEngineTest, ListsDeletedItemsUnderTheirFoldersAndOrphansUnderLostAndFound) {
    test::PstGenSpec spec;
    // Two deleted mails whose parent is a mail node, not a folder: both go to
    // Lost&Found, the second without folder messages.
    test::PstGenMessage kept = EngineMail("kept", false);
    kept.nidIndex = 0x10100;
    test::PstGenMessage child1 = EngineMail("child 1", true), child2 = EngineMail("child 2", true);
    child1.parentNid = child2.parentNid = (0x10100 << 5) | 4;
    test::PstGenFolder inbox{"Inbox", "IPF.Note", {kept, EngineMail("gone 1", true), child1, child2}, {}, 0};
    inbox.subfolders.push_back({"Old", "IPF.Note", {EngineMail("gone 2", true), EngineMail("gone 3", true)}, {}, 0});
    test::PstGenMessage orphan = EngineMail("orphan", true);
    orphan.parentNid = 0x7FE2;  // a folder id no node has
    test::PstGenMessage empty = EngineMail("no body", true, "");
    empty.parentNid = 0x7FE2;
    test::PstGenFolder sent{"Sent", "IPF.Note", {orphan, empty, EngineMail("sent live", false)}, {}, 0};
    spec.folders = {inbox, sent};
    this->Make(spec);

    CPstEngine<TypeParam> engine;
    const auto events = this->Walk(engine, false);
    // Folders are announced as the walk meets them; the deleted mails follow
    // their folder's messages; the orphan (its parent id has no node) goes
    // to Lost&Found, announced once.
    const auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    const std::string top = "Top of Personal Folders";
    EXPECT_TRUE(has("item gone 1 deleted in " + top + "/Inbox")) << ::testing::PrintToString(events);
    EXPECT_TRUE(has("item gone 2 deleted in " + top + "/Inbox/Old"));
    EXPECT_TRUE(has("item gone 3 deleted in " + top + "/Inbox/Old"));
    EXPECT_TRUE(has("item orphan deleted in Lost&Found (lost)"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "folder Lost&Found at root"), 1);
    EXPECT_FALSE(has("item kept live in " + top + "/Inbox"));        // live items only with allItems
    EXPECT_FALSE(has("item no body deleted in Lost&Found (lost)"));  // parentless and empty
    int items = 0;
    for (const auto& e : events) items += e.rfind("item ", 0) == 0;
    EXPECT_EQ(items, 6);
    const auto c1 = std::find(events.begin(), events.end(), "item child 1 deleted in Lost&Found (lost)");
    ASSERT_NE(c1, events.end()) << ::testing::PrintToString(events);
    EXPECT_EQ(*(c1 + 1), "item child 2 deleted in Lost&Found (lost)");

    // A second deleted mail of the same folder sends no folder messages.
    const auto g2 = std::find(events.begin(), events.end(), "item gone 2 deleted in " + top + "/Inbox/Old");
    ASSERT_NE(g2, events.end());
    EXPECT_EQ(*(g2 + 1), "item gone 3 deleted in " + top + "/Inbox/Old");
    EXPECT_EQ(*(g2 - 1), "clear");
    EXPECT_EQ(*(g2 - 2), "to Old");

    const auto all = this->Walk(engine, true);
    const auto hasAll = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) != all.end(); };
    EXPECT_TRUE(hasAll("item kept live in " + top + "/Inbox"));
    EXPECT_TRUE(hasAll("item sent live live in " + top + "/Sent")) << ::testing::PrintToString(all);
    EXPECT_TRUE(hasAll("item gone 1 deleted in " + top + "/Inbox"));
}

TYPED_TEST(PstEngineTest, TwoVersionsAreListedOnceAndAStopEndsTheWalk) {
    test::PstGenSpec spec;
    spec.folders = {{"Inbox",
                     "IPF.Note",
                     {EngineMail("mail a", true), EngineMail("mail b", true), EngineMail("mail c", true)},
                     {},
                     0}};
    this->Make(spec);
    // A second version of the first deleted mail: a copy of its node.
    PstIndex& index = this->file.index;
    const PstRef first = index.FindFoundNode(this->report.messageNids.at(0));
    ASSERT_NE(first, kPstNone);
    PstNode copy = index.found[first];
    copy.firstVersion = 0;
    copy.firstChild = copy.lastChild = copy.prevSibling = copy.nextSibling = kPstNone;
    index.AppendFound(copy, index.found[first].parent);

    CPstEngine<TypeParam> engine;
    auto events = this->Walk(engine, false);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("item mail a ", 0) == 0; }),
              1)
        << ::testing::PrintToString(events);

    events = this->Walk(engine, false, 1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("item", 0) == 0; }),
              1);
}

TYPED_TEST(PstEngineTest, DeletionFollowsTheLiveTreeAndFreeIndexEmptiesIt) {
    test::PstGenSpec spec;
    spec.folders = {{"Inbox", "IPF.Note", {EngineMail("live", false), EngineMail("dead", true)}, {}, 0}};
    this->Make(spec);
    CPstEngine<TypeParam> engine;
    std::string error;
    ASSERT_TRUE(engine.BeginRun(this->file.index, this->path.string(), &error));
    const PstIndex& index = this->file.index;
    const PstNode* live = &index.found[index.FindFoundNode(this->report.messageNids.at(0))];
    const PstNode* dead = &index.found[index.FindFoundNode(this->report.messageNids.at(1))];
    EXPECT_FALSE(engine.IsItemDeleted(live));
    EXPECT_TRUE(engine.IsItemDeleted(dead));
    // A stopped test answers "live".
    struct Stop : PstListSink {
        bool StopRequested() override { return true; }
    } stop;
    EXPECT_FALSE(engine.IsItemDeleted(dead, &stop));
    const auto item = engine.ReadItem(dead);
    ASSERT_TRUE(item && item->pMail && item->pMail->pSubject);
    EXPECT_EQ(item->pMail->pSubject->pszText, "dead");

    EXPECT_EQ(CPstEngine<TypeParam>::FreeIndex(this->file.index), 0);
    EXPECT_TRUE(index.found.empty() && index.live.empty() && index.blocks.empty() && index.blockById.empty());
    EXPECT_EQ(index.foundFirst, kPstNone);
    EXPECT_EQ(index.liveFirst, kPstNone);
    EXPECT_TRUE(index.namedProps.empty());

    engine.EndRun();
    EXPECT_FALSE(engine.BeginRun(this->file.index, (this->dir.path() / "missing.pst").string(), &error));
    EXPECT_FALSE(error.empty());
    EngineRecorder rec;
    EXPECT_FALSE(engine.WalkItems(rec));
}

// A node missing from the live tree but in a part of the file's tree the
// live walk could not read is of unknown state: offered for recovery and
// listed, but called neither live nor deleted. A live node stays live there.
TYPED_TEST(PstEngineTest, NodesInAnUnreadPartOfTheTreeAreOfUnknownState) {
    test::PstGenSpec spec;
    spec.folders = {{"Inbox", "IPF.Note", {EngineMail("live", false), EngineMail("dead", true)}, {}, 0}};
    this->Make(spec);
    const uint64_t liveNid = this->report.messageNids.at(0), deadNid = this->report.messageNids.at(1);
    this->file.index.liveUnread = {{liveNid, liveNid + 1}, {deadNid, deadNid + 1}};
    CPstEngine<TypeParam> engine;
    std::string error;
    ASSERT_TRUE(engine.BeginRun(this->file.index, this->path.string(), &error));
    const PstIndex& index = this->file.index;
    const PstNode* live = &index.found[index.FindFoundNode(liveNid)];
    const PstNode* dead = &index.found[index.FindFoundNode(deadNid)];
    EXPECT_EQ(engine.ItemState(live), PstItemState::Live);
    EXPECT_EQ(engine.ItemState(dead), PstItemState::Unknown);
    EXPECT_FALSE(engine.IsItemDeleted(live));
    EXPECT_TRUE(engine.IsItemDeleted(dead));
    struct States : PstListSink {
        std::vector<std::string> items;
        void Item(const PstListedItem& item) override {
            items.push_back(item.item->pMail->pSubject->pszText.value_or("") +
                            (item.stateUnknown ? " unknown" : item.deleted ? " deleted" : " live"));
        }
    } states;
    ASSERT_TRUE(engine.WalkItems(states, false));
    EXPECT_EQ(states.items, std::vector<std::string>{"dead unknown"});
}

// ---- What the file's own tree names but cannot give ---------------------

// A generated file scanned as the program scans it, after damage that
// passes the checks of the file's own tree: a mail whose entry left its
// leaf page while its folder's contents table still lists it (what a
// damaged page looks like), a mail whose data block is garbled (its
// checksum wrong, or made again over zeros), a folder whose data block is
// garbled, next to a mail deleted as a PST writer deletes (its row gone
// from the contents table as well); a leaf page per node, so that each
// lies in a key range of its own. The dropped mail is of unknown state,
// never deleted, and its leaf page is named (every node of that page's
// range is of unknown state then); the garbled mail is listed
// without its contents, of unknown state; the garbled folder's mail goes to
// Lost&Found, live as the tree says; only the deleted mail is deleted.
template <class L>
class PstDamageListingTest : public ::testing::Test {
protected:
    static constexpr test::PstGenFormat kFormat = L::kKind == PstKind::Unicode ? test::PstGenFormat::Unicode
                                                                               : test::PstGenFormat::Ansi;

    // The data block of node nid overwritten with zeros; its CRC made again when sealed.
    void Garble(uint64_t nid, bool sealed) {
        const auto node = std::find_if(report.nodes.begin(), report.nodes.end(),
                                       [&](const test::PstGenNodeInfo& n) { return n.nid == nid; });
        ASSERT_NE(node, report.nodes.end());
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::vector<char> zeros(node->dataSize, 0);
        f.seekp(static_cast<std::streamoff>(node->dataOffset));
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        if (sealed) {
            const uint64_t span = (node->dataSize + L::kBlockTrailerBytes + 63) / 64 * 64;
            const uint32_t crc = test::PstGenCrc(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size());
            char le[4];
            for (int i = 0; i < 4; ++i) le[i] = static_cast<char>(crc >> (8 * i));
            f.seekp(static_cast<std::streamoff>(node->dataOffset + span - L::kBlockTrailerBytes +
                                                L::kBlockTrailerCrc));
            f.write(le, 4);
        }
        ASSERT_TRUE(f.good());
    }

    test::TempDir dir;
    std::filesystem::path path;
    test::PstGenReport report;
};
TYPED_TEST_SUITE(PstDamageListingTest, EngineLayouts);

TYPED_TEST(PstDamageListingTest, WhatTheTreeNamesButCannotGiveIsListedAndTold) {
    using L = TypeParam;
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "checksums made again" : "checksums wrong");
        test::PstGenSpec spec;
        spec.format = this->kFormat;
        spec.maxLeafEntries = 1;
        spec.folders = {{"Inbox",
                         "IPF.Note",
                         {EngineMail("kept", false), EngineMail("dropped", false), EngineMail("garbled", false),
                          EngineMail("gone", false)},
                         {},
                         0},
                        {"Broken", "IPF.Note", {EngineMail("in broken", false)}, {}, 0}};
        this->path = this->dir.path() / (sealed ? "sealed.pst" : "damaged.pst");
        std::string error;
        ASSERT_TRUE(test::Write(this->path, spec, error, &this->report)) << error;
        const std::vector<uint32_t>& mails = this->report.messageNids;
        ASSERT_EQ(mails.size(), 5u);
        uint64_t brokenNid = 0;  // the folder "Broken"
        for (const test::PstGenNodeInfo& n : this->report.nodes)
            if (n.nid == mails[4]) brokenNid = n.parentNid;
        ASSERT_NE(brokenNid, 0u);
        ASSERT_TRUE(test::DropNodeEntry(this->path, this->kFormat, this->report, mails[1], error)) << error;
        ASSERT_TRUE(test::HideNode(this->path, this->kFormat, this->report, mails[3], error)) << error;
        this->Garble(mails[2], sealed);
        this->Garble(brokenNid, sealed);

        PstIndex index;
        ASSERT_TRUE(CPstScanner<L>().ScanFile(index, this->path.string(), nullptr, &error)) << error;
        ASSERT_EQ(index.liveUnread.size(), 3u);
        const PstUnreadRange& page = index.liveUnread[0];
        EXPECT_EQ(page.kind, PstDamageKind::Page);
        EXPECT_EQ(page.fault, PstFault::LacksListedItems);
        EXPECT_TRUE(page.first <= mails[1] && mails[1] < page.end);
        ASSERT_NE(index.LiveLeafFor(mails[1]), nullptr);
        EXPECT_EQ(page.pageOffset, index.LiveLeafFor(mails[1])->pageOffset);
        const PstFault fault = sealed ? PstFault::NotPropertyContext : PstFault::Checksum;
        EXPECT_EQ(index.liveUnread[1], (PstUnreadRange{brokenNid, brokenNid + 1, index.liveUnread[1].pageOffset,
                                                       fault, PstDamageKind::ItemData, index.liveUnread[1].bid}));
        EXPECT_EQ(index.liveUnread[2], (PstUnreadRange{mails[2], mails[2] + 1, index.liveUnread[2].pageOffset, fault,
                                                       PstDamageKind::ItemData, index.liveUnread[2].bid}));
        EXPECT_NE(index.liveUnread[2].pageOffset, 0u);

        CPstEngine<L> engine;
        ASSERT_TRUE(engine.BeginRun(index, this->path.string(), &error)) << error;
        EngineRecorder rec;
        rec.path = [&](const PstFolderRecord& f) { return engine.FolderPath(f); };
        ASSERT_TRUE(engine.WalkItems(rec, true));
        std::vector<std::string> items;
        for (const std::string& e : rec.events)
            if (e.rfind("item ", 0) == 0) items.push_back(e);
        const std::vector<std::string> want = {"item kept live in Top of Personal Folders/Inbox",
                                               "item dropped unknown in Top of Personal Folders/Inbox",
                                               "item  unknown unreadable in Top of Personal Folders/Inbox",
                                               "item gone deleted in Top of Personal Folders/Inbox",
                                               "item in broken live in Lost&Found (lost)"};
        EXPECT_EQ(items, want) << ::testing::PrintToString(rec.events);
    }
}

// The same with the folder's contents table dropped from the tree as well
// as the mail (both pages damaged): the table's version the raw scan found
// still lists the mail, which is therefore of unknown state, not deleted.
TYPED_TEST(PstDamageListingTest, AMailWhoseFolderTableLeftTheTreeTooIsNotDeleted) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = this->kFormat;
    spec.maxLeafEntries = 1;
    spec.folders = {{"Inbox", "IPF.Note", {EngineMail("kept", false), EngineMail("dropped", false)}, {}, 0}};
    this->path = this->dir.path() / "table.pst";
    std::string error;
    ASSERT_TRUE(test::Write(this->path, spec, error, &this->report)) << error;
    const std::vector<uint32_t>& mails = this->report.messageNids;
    ASSERT_EQ(mails.size(), 2u);
    uint64_t inbox = 0;
    for (const test::PstGenNodeInfo& n : this->report.nodes)
        if (n.nid == mails[1]) inbox = n.parentNid;
    ASSERT_NE(inbox, 0u);
    for (const uint64_t nid : {uint64_t{mails[1]}, (inbox & ~kPstNidTypeMask) | kPstNidTypeContentsTable})
        ASSERT_TRUE(test::DropNodeEntry(this->path, this->kFormat, this->report, nid, error)) << error;

    PstIndex index;
    ASSERT_TRUE(CPstScanner<L>().ScanFile(index, this->path.string(), nullptr, &error)) << error;
    CPstEngine<L> engine;
    ASSERT_TRUE(engine.BeginRun(index, this->path.string(), &error)) << error;
    EngineRecorder rec;
    rec.path = [&](const PstFolderRecord& f) { return engine.FolderPath(f); };
    ASSERT_TRUE(engine.WalkItems(rec, true));
    std::vector<std::string> items;
    for (const std::string& e : rec.events)
        if (e.rfind("item ", 0) == 0) items.push_back(e);
    EXPECT_EQ(items, (std::vector<std::string>{"item kept live in Top of Personal Folders/Inbox",
                                               "item dropped unknown in Top of Personal Folders/Inbox"}))
        << ::testing::PrintToString(rec.events);
}

// ---- The recovery listing and the preview entry --------------------------

// Records the screens' side of a listing or a preview, one line per call.
struct ListingRecorder : PstSink {
    std::vector<std::string> events;
    std::vector<PstPreview> previews;

    void AddRoot() override { events.push_back("root"); }
    void FolderAdded(const PstFolderRecord& folder, const PstFolderRecord*) override {
        events.push_back("folder " + folder.name);
    }
    void FolderChanged(const PstFolderRecord* folder) override {
        events.push_back("to " + (folder ? folder->name : std::string("(lost)")));
    }
    void ClearList() override { events.push_back("clear"); }
    void AddMailRow(const PstMailRow& row) override {
        events.push_back("mail " + row.subject.value_or("") + (row.lostFound ? " (lost)" : ""));
    }
    void AddOtherItem(const PstOtherRow& row) override { events.push_back("other " + std::to_string(row.category)); }
    void LogItem(int category, int attachments, const std::optional<std::string>& text, bool) override {
        events.push_back("log " + std::to_string(category) + " " + std::to_string(attachments) + " " +
                         text.value_or("-"));
    }
    void PreviewReady(const PstPreview& preview) override { previews.push_back(preview); }
    void Done() override { events.push_back("done"); }
};

template <class L>
class PstListingTest : public ::testing::Test {
protected:
    static constexpr test::PstGenFormat kFormat = L::kKind == PstKind::Unicode ? test::PstGenFormat::Unicode
                                                                               : test::PstGenFormat::Ansi;

    // Inbox with three mails, Sent with two; "inbox 2" and "sent 1" are
    // deleted by taking their entries out of the live part of their leaf
    // pages, and the file is scanned as the program scans it.
    void SetUp() override {
        test::PstGenSpec spec;
        spec.format = kFormat;
        spec.folders = {{"Inbox",
                         "IPF.Note",
                         {EngineMail("inbox 1", false), EngineMail("inbox 2", false), EngineMail("inbox 3", false)},
                         {},
                         0},
                        {"Sent", "IPF.Note", {EngineMail("sent 1", false), EngineMail("sent 2", false)}, {}, 0}};
        path = dir.path() / "listing.pst";
        std::string error;
        ASSERT_TRUE(test::Write(path, spec, error, &report)) << error;
        ASSERT_EQ(report.messageNids.size(), 5u);
        ASSERT_TRUE(test::HideNode(path, kFormat, report, report.messageNids[1], error)) << error;
        ASSERT_TRUE(test::HideNode(path, kFormat, report, report.messageNids[3], error)) << error;
        CPstScanner<L> scanner;
        ASSERT_TRUE(scanner.ScanFile(index, path.string(), nullptr, &error)) << error;
        ASSERT_TRUE(engine.BeginRun(index, path.string(), &error)) << error;
    }

    test::TempDir dir;
    std::filesystem::path path;
    test::PstGenReport report;
    PstIndex index;
    CPstEngine<L> engine;
};
TYPED_TEST_SUITE(PstListingTest, EngineLayouts);

TYPED_TEST(PstListingTest, ListsExactlyTheDeletedMailsUnderTheirFolders) {
    ListingRecorder rec;
    ASSERT_TRUE(this->engine.ListDeletedItems(rec));
    const std::vector<std::string> want = {"root",
                                           "folder Top of Personal Folders",
                                           "folder Inbox",
                                           "to Inbox",
                                           "clear",
                                           "mail inbox 2",
                                           "log 0 0 inbox 2",
                                           "folder Sent",
                                           "to Sent",
                                           "clear",
                                           "mail sent 1",
                                           "log 0 0 sent 1",
                                           "done"};
    // Folder records of the store's other folders may come first; from the
    // top folder on the sequence is exact.
    const auto top = std::find(rec.events.begin(), rec.events.end(), "folder Top of Personal Folders");
    ASSERT_NE(top, rec.events.end()) << ::testing::PrintToString(rec.events);
    EXPECT_EQ(rec.events.front(), "root");
    std::vector<std::string> fromTop(top, rec.events.end());
    fromTop.insert(fromTop.begin(), "root");
    EXPECT_EQ(fromTop, want) << ::testing::PrintToString(rec.events);
}

TYPED_TEST(PstListingTest, PreviewShowsItemsButNotFolders) {
    ListingRecorder rec;
    const PstRef gone = this->index.FindFoundNode(this->report.messageNids[1]);
    ASSERT_NE(gone, kPstNone);
    const test::TempDir work;
    ASSERT_TRUE(this->engine.PreviewItem(&this->index.found[gone], rec, work.path()));
    // The same row twice reads the node twice, with nothing carried over.
    ASSERT_TRUE(this->engine.PreviewItem(&this->index.found[gone], rec, work.path()));
    ASSERT_EQ(rec.previews.size(), 2u);
    EXPECT_EQ(rec.previews[0].m_strSubject, "inbox 2");
    EXPECT_EQ(rec.previews[0].m_strTextBody, "text");
    EXPECT_EQ(rec.previews[1].m_strSubject, rec.previews[0].m_strSubject);

    const PstRef live = this->index.FindFoundNode(this->report.messageNids[0]);
    ASSERT_TRUE(this->engine.PreviewItem(&this->index.found[live], rec, work.path()));
    EXPECT_EQ(rec.previews.back().m_strSubject, "inbox 1");

    // A folder has no page.
    const PstRef inbox = this->index.found[gone].parent;
    ASSERT_NE(inbox, kPstNone);
    EXPECT_FALSE(this->engine.PreviewItem(&this->index.found[inbox], rec, work.path()));
    EXPECT_EQ(rec.previews.size(), 3u);
    EXPECT_TRUE(rec.events.empty()) << ::testing::PrintToString(rec.events);
}

}  // namespace
}  // namespace morvane::pst
