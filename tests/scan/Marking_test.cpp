// Marking: per-view tri-state marks, folder states from their children,
// counts, and what the savers read back.
#include <gtest/gtest.h>

#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

// root(0)
//   A(1): a1.txt(11, 100 B), a2.txt(12, 200 B), D(4): d1.jpg(15), d2.jpg(16)
//   C(3): c1.doc(14), zero(17, attr 0)
class MarkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        list.SetScanMode(SCAN_QUICK);
        list.InsertRootNode(0, u"Root");
        AddFolder(1, 0, u"A");
        AddFolder(3, 0, u"C");
        AddFolder(4, 1, u"D");
        AddFile(11, 1, 100, u"a1.txt");
        AddFile(12, 1, 200, u"a2.txt");
        AddFile(14, 3, 300, u"c1.doc");
        AddFile(15, 4, 400, u"d1.jpg");
        AddFile(16, 4, 500, u"d2.jpg");
        FoundItem zero{};
        zero.itemId = 17;
        zero.parentId = 3;
        zero.size = 999;
        list.AddFoundItem(zero, u"zero");
    }
    FoundHandle AddFolder(int32_t id, int32_t parent, const char16_t* name) {
        FoundItem r{};
        r.itemId = id;
        r.parentId = parent;
        r.attr = FOUND_ATTR_FOLDER;
        return list.AddFoundItem(r, name);
    }
    FoundHandle AddFile(int32_t id, int32_t parent, uint64_t size, const char16_t* name) {
        FoundItem r{};
        r.itemId = id;
        r.parentId = parent;
        r.attr = FOUND_ATTR_FILE;
        r.size = size;
        return list.AddFoundItem(r, name);
    }
    TreeItemHandle Item(int32_t folderId) {
        auto lock = list.Lock();
        return list.RecordLocked(list.FirstFolderByItemIdUnlocked(folderId)).treeItem;
    }
    uint8_t State(int32_t folderId, int view = VIEW_CLASSIC) {
        auto lock = list.Lock();
        return ViewState(list.RecordLocked(list.FirstFolderByItemIdUnlocked(folderId)), view);
    }
    uint8_t FileState(int32_t id, int view = VIEW_CLASSIC) {
        auto lock = list.Lock();
        for (FoundHandle h = 1; list.ValidLocked(h); ++h)
            if (list.RecordLocked(h).itemId == id && !IsFolder(list.RecordLocked(h)))
                return ViewState(list.RecordLocked(h), view);
        return 0;
    }
    FoundList list;
};

TEST_F(MarkingTest, FilesMarkTheirFoldersPartialThenCheckedUpToTheFirstUnmarkedSibling) {
    const TreeItemHandle d = Item(4);
    list.ClickListCheck(VIEW_CLASSIC, d, true, false, 15);
    EXPECT_EQ(FileState(15), CHECK_ON);
    EXPECT_EQ(State(4), CHECK_PARTIAL);
    EXPECT_EQ(State(1), CHECK_PARTIAL);
    EXPECT_EQ(State(0), CHECK_PARTIAL);
    const MarkedCounts c = list.ClickListCheck(VIEW_CLASSIC, d, true, false, 16);
    EXPECT_EQ(State(4), CHECK_ON);
    EXPECT_EQ(State(1), CHECK_PARTIAL);  // a1 and a2 are still unmarked
    EXPECT_EQ(State(0), CHECK_PARTIAL);
    EXPECT_EQ(c.files, 2);
    EXPECT_EQ(c.bytes, 900u);
    EXPECT_EQ(c.folders, 3);  // D checked, A and the root partial
    // Unmarking both clears D and, with nothing else marked, its ancestors.
    list.ClickListCheck(VIEW_CLASSIC, d, false, false, 15);
    list.ClickListCheck(VIEW_CLASSIC, d, false, false, 16);
    EXPECT_EQ(State(4), CHECK_OFF);
    EXPECT_EQ(State(1), CHECK_OFF);
    EXPECT_EQ(State(0), CHECK_OFF);
}

TEST_F(MarkingTest, APartialFolderIsClearedByAClickAndMarkedByTheNext) {
    list.ClickListCheck(VIEW_CLASSIC, Item(4), true, false, 15);
    ASSERT_EQ(State(1), CHECK_PARTIAL);
    TreeClickResult r = list.ClickTreeCheck(VIEW_CLASSIC, Item(1), Item(1));
    EXPECT_EQ(r.newState, CHECK_OFF);
    EXPECT_EQ(r.rows, ListRowUpdate::AllRows);
    EXPECT_EQ(FileState(15), CHECK_OFF);
    EXPECT_EQ(State(4), CHECK_OFF);
    EXPECT_EQ(State(0), CHECK_OFF);
    r = list.ClickTreeCheck(VIEW_CLASSIC, Item(1), Item(3));
    EXPECT_EQ(r.newState, CHECK_ON);
    EXPECT_EQ(r.rows, ListRowUpdate::None);  // the list shows C, which is not related
    for (int32_t id : {11, 12, 15, 16}) EXPECT_EQ(FileState(id), CHECK_ON) << id;
    EXPECT_EQ(State(1), CHECK_ON);
    EXPECT_EQ(State(0), CHECK_PARTIAL);  // C is unmarked
    EXPECT_EQ(r.counts.files, 4);
}

TEST_F(MarkingTest, ATreeClickTellsTheListWhichRowsChange) {
    // The list shows A; D is a child of A: its row takes D's new picture.
    TreeClickResult r = list.ClickTreeCheck(VIEW_CLASSIC, Item(4), Item(1));
    EXPECT_EQ(r.rows, ListRowUpdate::OneRow);
    EXPECT_EQ(r.rowId, 4);
    EXPECT_EQ(r.rowTreePicture, 2);
    // The list shows D, below the clicked A: every row changes.
    r = list.ClickTreeCheck(VIEW_CLASSIC, Item(1), Item(4));
    EXPECT_EQ(r.rows, ListRowUpdate::AllRows);
}

TEST_F(MarkingTest, TheRootMarksEverythingAndTheCountsSkipAttributeZero) {
    const TreeClickResult r = list.ClickTreeCheck(VIEW_CLASSIC, Item(0), 0);
    EXPECT_EQ(r.rows, ListRowUpdate::AllRows);
    EXPECT_EQ(r.counts.folders, 4);  // root, A, C, D; File Type nodes are not Classic folders
    EXPECT_EQ(r.counts.files, 5);    // the attr-0 record counts nowhere
    EXPECT_EQ(r.counts.bytes, 1500u);
    EXPECT_EQ(list.MarkedCountsOf(VIEW_CLASSIC).files, 5);
    EXPECT_EQ(list.RootCheck(VIEW_CLASSIC) & 0x0F, CHECK_ON);
    // The File Type view keeps its own marks.
    EXPECT_EQ(list.CountMarked(VIEW_FILE_TYPE).files, 0);
    EXPECT_EQ(FileState(15, VIEW_FILE_TYPE), CHECK_OFF);
    EXPECT_EQ(list.CountCheckedFiles(VIEW_CLASSIC), 6);  // every non-folder record, attr 0 too
}

TEST_F(MarkingTest, FileTypeViewMarksAreItsOwn) {
    list.ShowView(VIEW_FILE_TYPE);
    ASSERT_TRUE(list.FileTypeTreeBuilt());
    TreeItemHandle pictures = 0;
    {
        auto lock = list.Lock();
        const FoundTree& tree = list.TreeLocked(VIEW_FILE_TYPE);
        for (TreeItemHandle c : tree.Children(tree.Root()))
            if (tree.Node(c).data == -2) pictures = c;  // Graphics & Photos
    }
    ASSERT_NE(pictures, 0u);
    const TreeClickResult r = list.ClickTreeCheck(VIEW_FILE_TYPE, pictures, 0);
    EXPECT_EQ(r.counts.files, 2);
    EXPECT_EQ(r.counts.folders, 3);  // the group, its "jpg" node and the partial root
    EXPECT_EQ(FileState(15, VIEW_FILE_TYPE), CHECK_ON);
    EXPECT_EQ(FileState(15, VIEW_CLASSIC), CHECK_OFF);
    list.ShowView(VIEW_CLASSIC);
    EXPECT_EQ(list.CountMarked(VIEW_CLASSIC).files, 0);
}

TEST_F(MarkingTest, ChildItemsForTheSavers) {
    list.ClickTreeCheck(VIEW_CLASSIC, Item(0), 0);
    const auto all = list.GetChildItems(VIEW_CLASSIC, 3, true);
    ASSERT_EQ(all.size(), 1u);  // c1.doc; the attr-0 record is never returned
    EXPECT_EQ(+list.Record(all[0]).itemId, 14);
    const auto top = list.GetChildItems(VIEW_CLASSIC, 0, true);
    for (FoundHandle h : top) EXPECT_NE(h, 1u) << "the root is never a child";
    EXPECT_EQ(top.size(), 2u);  // A and C (group nodes are not real folders)
    EXPECT_TRUE(list.GetChildItems(VIEW_CLASSIC, int64_t{1} << 32, true).empty());
    list.ClickListCheck(VIEW_CLASSIC, Item(1), false, false, 11);
    EXPECT_EQ(list.GetChildItems(VIEW_CLASSIC, 1, false).size(), 2u);  // a2 and D
}

TEST_F(MarkingTest, DemotingFolderMarksAfterSaving) {
    list.ClickTreeCheck(VIEW_CLASSIC, Item(4), 0);
    ASSERT_EQ(State(4), CHECK_ON);
    list.DemoteFolderCheck(VIEW_CLASSIC, Item(4), true, false);
    EXPECT_EQ(State(4), CHECK_PARTIAL);
    list.DemoteFolderCheck(VIEW_CLASSIC, Item(4), false, false);
    EXPECT_EQ(State(4), CHECK_OFF);
    // With a save filter: some children still marked -> partial, and stop.
    list.ClickTreeCheck(VIEW_CLASSIC, Item(4), 0);
    list.ClickListCheck(VIEW_CLASSIC, Item(4), false, false, 15);
    list.ClickTreeCheck(VIEW_CLASSIC, Item(4), 0);  // partial -> off
    list.ClickListCheck(VIEW_CLASSIC, Item(4), true, false, 16);
    ASSERT_EQ(State(4), CHECK_PARTIAL);
    list.DemoteFolderCheck(VIEW_CLASSIC, Item(4), false, true);
    EXPECT_EQ(State(4), CHECK_PARTIAL);
    list.DemoteFolderCheck(VIEW_CLASSIC, 0, false, true);  // no item: nothing
}

TEST_F(MarkingTest, DeletedFilesAreCountedPerView) {
    FoundItem r{};
    r.itemId = 20;
    r.parentId = 1;
    r.attr = FOUND_ATTR_FILE;
    r.flags = FOUND_FLAG_DELETED;
    list.AddFoundItem(r, u"gone.txt");
    EXPECT_EQ(list.CountDeletedFiles(VIEW_CLASSIC), 1);
    EXPECT_EQ(list.CountDeletedFiles(VIEW_FILTERED), 0);  // not filtered
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(MarkingTest, FolderRowsFollowTheView) {
    list.ShowView(VIEW_FILE_TYPE);
    auto lock = list.Lock();
    auto ids = [&](int view, int32_t folder) {
        std::vector<int32_t> out;
        for (FoundHandle h : list.FolderRowsLocked(view, folder)) out.push_back(int32_t{list.RecordLocked(h).itemId});
        return out;
    };
    EXPECT_EQ(ids(VIEW_CLASSIC, 1), (std::vector<int32_t>{4, 11, 12}));
    EXPECT_EQ(ids(VIEW_CLASSIC, 3), (std::vector<int32_t>{14, 17}));
    // File Type view: the root lists the groups; a group its extensions; an
    // extension its files.
    // The three groups, and the attribute-0 record: an unregistered file
    // lists at the File Type root.
    const std::vector<int32_t> groups = ids(VIEW_FILE_TYPE, 0);
    EXPECT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups.back(), 17);
    EXPECT_EQ(ids(VIEW_FILE_TYPE, -2).size(), 1u);
    const int32_t jpg = ids(VIEW_FILE_TYPE, -2)[0];
    EXPECT_EQ(ids(VIEW_FILE_TYPE, jpg), (std::vector<int32_t>{15, 16}));
    EXPECT_TRUE(ids(VIEW_FILTERED, 1).empty());  // nothing filtered yet
}

}  // namespace
}  // namespace morvane
