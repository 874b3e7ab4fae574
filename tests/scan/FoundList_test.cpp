// Filing into the found list: the record layout, parents, the hidden-folder
// rule, File Type registration, optical nodes and scan-information records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

// Value-initialises the record, so a field not set here, such as start, view or typeParentId, is 0
// and a test states only what it depends on.
FoundItem Folder(int32_t id, int32_t parent, uint8_t flags = 0) {
    FoundItem r{};
    r.itemId = id;
    r.parentId = parent;
    r.attr = FOUND_ATTR_FOLDER;
    r.flags = flags;
    return r;
}

// Same zeroed base as Folder, with the file attribute and a size; start stays 0, so tests that
// look records up by start must set it themselves.
FoundItem File(int32_t id, int32_t parent, uint64_t size, uint8_t flags = 0) {
    FoundItem r{};
    r.itemId = id;
    r.parentId = parent;
    r.attr = FOUND_ATTR_FILE;
    r.size = size;
    r.flags = flags;
    return r;
}

// Pins the exported bytes of one record. Links, name offset and type parent depend on how the list
// files the item, so those are read back from the stored record; the other fields are compared
// with literals, so a change in order or width shows up.
TEST(FoundItemLayout, GoldenBytesOfAScanInfoRecord) {
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    list.InsertRootNode(0, u"Root");
    FoundItem f = File(7, 0, 0x0102030405060708ull);
    f.start = 0x1122334455667788ull;
    StoreU32(f.modified, 0x5A21);      // DOS time
    StoreU32(f.modified + 4, 0x4E3C);  // DOS date
    f.flags = FOUND_FLAG_DELETED;
    // The quick scan files three records here: group node 2, extension node 3 and the file at 4.
    // That is why the test later expects prev to be h - 1.
    const FoundHandle h = list.AddFoundItem(f, u"ab");
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> out;
    auto lock = list.Lock();
    // One length byte, the 73-byte record, then two UTF-16 units of two bytes: 78 bytes for the
    // name "ab".
    ASSERT_EQ(list.AppendScanInfoItem(h, out), 1u + 73u + 4u);
    const FoundItem& stored = list.RecordLocked(h);
    // Expected bytes, field by field, little-endian.
    std::vector<uint8_t> want = {2};
    auto u32 = [&](uint32_t v) {
        // Takes the lowest byte first by shifting, so the expected bytes do not depend on the byte
        // order of the machine running the test.
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(stored.next);
    u32(stored.prev);
    u32(0);  // files have no tree item
    u32(0);
    u64(0x0102030405060708ull);
    u64(0x1122334455667788ull);
    u32(0);  // parentId
    u32(7);  // itemId
    u32(stored.name);
    want.push_back(0x20);  // attr
    u32(0x5A21);
    u32(0x4E3C);
    u64(0);                // created
    want.push_back(0x01);  // flags
    want.push_back(0x11);  // check: unchecked in Classic and File Type
    u32(static_cast<uint32_t>(stored.typeParentId));
    want.push_back(0x1F);                           // Filtered state CHECK_OFF, group nibble 15 (registered)
    for (int i = 0; i < 5; ++i) want.push_back(0);  // dataOffset, dataMode, reserved, extra
    want.insert(want.end(), {'a', 0, 'b', 0});
    EXPECT_EQ(out, want);
    EXPECT_EQ(+stored.prev, h - 1);  // the extension node precedes the file
    EXPECT_EQ(+stored.next, 0u);
}

// The name length is stored in one byte. Without the cut, 300 would wrap to 44 (300 - 256) and a
// reader stepping by that length would lose its place among the records.
TEST(FoundItemLayout, LongNamesAreCutAt255UnitsNotWrapped) {
    FoundList list;
    list.InsertRootNode(0, u"Root");
    FoundItem f = File(1, 0, 1);
    const FoundHandle h = list.AddFoundItem(f, std::u16string(300, u'x'));
    std::vector<uint8_t> out;
    auto lock = list.Lock();
    list.AppendScanInfoItem(h, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out.size(), 1u + 73u + 2u * 255u);
}

// AddFoundItem takes the caller's record by reference and fills in what filing decided, so a
// caller can go on using the same record without looking it up again.
TEST(FoundListFiling, WritesCheckViewAndHandleBackIntoTheSentRecord) {
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    list.InsertRootNode(0, u"Root");
    FoundItem f = File(3, 0, 10);
    f.view = FOUND_FILTERED | 0x60;  // Filtered bits are reset, membership kept
    const FoundHandle h = list.AddFoundItem(f, u"a.txt");
    // In the sent record prev carries the new handle, while in the stored record prev links to the
    // preceding record (h - 1 in the golden test). The two copies must not be mixed up.
    EXPECT_EQ(+f.prev, h);
    // The unary plus turns the byte into an int, so a failed check prints a number and not a
    // character.
    EXPECT_EQ(+f.check, 0x11);
    EXPECT_EQ(+f.view, FOUND_FILTERED | 0x10 | FOUND_TYPE_REGISTERED);
    EXPECT_EQ(+list.Record(h).size, 10u);
    list.SetSize(h, 99);
    EXPECT_EQ(+list.Record(h).size, 99u);
    EXPECT_EQ(list.Name(h), u"a.txt");
}

// Handles start at 1 with the root, which leaves 0 free to mean that nothing was filed. The record
// is dropped rather than kept for a later root.
TEST(FoundListFiling, NothingIsFiledWithoutARoot) {
    FoundList list;
    FoundItem f = File(1, 0, 1);
    EXPECT_EQ(list.AddFoundItem(f, u"x"), 0u);
    EXPECT_EQ(list.Count(), 0u);
}

// A folder gets a node in the Classic tree only if its parent was found and has a node itself, so
// hiding passes down: 12 names the missing parent 99, and 13 is hidden because 12 is.
TEST(FoundListFiling, ParentLookupAndTheHiddenFolderRule) {
    FoundList list;
    list.InsertRootNode(0, u"Local Disk(/dev/sdb1)");
    struct Case {
        int32_t id, parent;
        uint8_t flags;
        bool shown;
    } cases[] = {
        {10, 0, 0, true},                    // under the root
        {11, 10, FOUND_FLAG_DELETED, true},  // under a shown folder
        {12, 99, 0, false},                  // no such parent
        {13, 12, 0, false},                  // parent has no tree item
        {14, 11, 0, true},
    };
    // The order of the cases matters: parents are looked up among the records already filed, so 10
    // has to come before 11, and 11 before 14.
    for (const Case& c : cases) {
        FoundItem f = Folder(c.id, c.parent, c.flags);
        const FoundHandle h = list.AddFoundItem(f, u"d");
        // Held for the rest of this pass only, so the lock is released before the next
        // AddFoundItem.
        auto lock = list.Lock();
        const FoundItem& r = list.RecordLocked(h);
        EXPECT_EQ(+r.treeItem != 0, c.shown) << c.id;
        if (r.treeItem) {
            const FoundTreeNode& n = list.TreeLocked(VIEW_CLASSIC).Node(r.treeItem);
            // The tree node carries the item id, not the handle: folder 10 sits at handle 2, yet
            // its data is 10.
            EXPECT_EQ(n.data, c.id);
            const bool deleted = c.flags & FOUND_FLAG_DELETED;
            EXPECT_EQ(n.image, deleted ? 2 : 1);
            // The selected picture is the normal one plus 2: 1 becomes 3, and for a deleted folder
            // 2 becomes 4.
            EXPECT_EQ(n.selectedImage, deleted ? 4 : 3);
        }
    }
    // Hidden folders are still in the folder index: the first folder per id counts.
    EXPECT_NE(list.FirstFolderByItemId(12), 0u);
    // Uses id 10 a second time. The new record gets handle 7, but the lookup must still answer 2,
    // or children filed later under 10 would move to another parent.
    FoundItem dup = Folder(10, 11);
    list.AddFoundItem(dup, u"again");
    EXPECT_EQ(list.FirstFolderByItemId(10), 2u);
}

// Follows the type nodes made on demand. A file is preceded by its group node and extension node
// if these do not exist yet, so the handles run: root 1, Miscellaneous 2, NoExt 3, README 4,
// Archive 5, gz 6, archive.TAR.GZ 7, other.gz 8, notes 9.
TEST(FoundListFiling, FileTypeRegistration) {
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    // Extension nodes take their ids downwards from here: NoExt gets -16 and gz -17. The
    // Miscellaneous group has its own id, -11, and uses up none of these.
    list.SetNextTypeNodeId(-16);
    list.InsertRootNode(5, u"Root");
    EXPECT_EQ(list.FoundFolders(), 1);

    FoundItem a = File(100, 5, 1);
    list.AddFoundItem(a, u"README");
    // Group node, extension node, file.
    {
        auto lock = list.Lock();
        const FoundItem& g = list.RecordLocked(2);
        const FoundItem& e = list.RecordLocked(3);
        EXPECT_EQ(+g.itemId, -11);
        // The group node hangs under the root's item id, which is 5 in this test, so a parent
        // fixed at 0 would be caught.
        EXPECT_EQ(+g.parentId, 5);
        EXPECT_EQ(GroupNibble(g), TYPE_GROUP_MISC);
        EXPECT_EQ(list.NameLocked(2), u"Miscellaneous");
        EXPECT_EQ(+e.itemId, -16);
        EXPECT_EQ(+e.parentId, -11);
        EXPECT_EQ(+e.typeParentId, -11);
        EXPECT_EQ(list.NameLocked(3), u"NoExt");
        EXPECT_EQ(+list.RecordLocked(4).typeParentId, -16);
    }
    FoundItem b = File(101, 5, 1);
    list.AddFoundItem(b, u"archive.TAR.GZ");
    FoundItem c = File(102, 5, 1);
    list.AddFoundItem(c, u"other.gz");  // same extension: only its own record
    FoundItem d = File(103, 5, 1);
    list.AddFoundItem(d, u"notes");  // NoExt again
    auto lock = list.Lock();
    EXPECT_EQ(list.NameLocked(5), u"Archive");
    // Only the part after the last dot counts, in lower case: "archive.TAR.GZ" is filed under gz,
    // which lets "other.gz" share the node.
    EXPECT_EQ(list.NameLocked(6), u"gz");
    EXPECT_EQ(+list.RecordLocked(6).itemId, -17);
    EXPECT_EQ(+list.RecordLocked(7).typeParentId, -17);
    EXPECT_EQ(+list.RecordLocked(8).typeParentId, -17);
    EXPECT_EQ(+list.RecordLocked(9).typeParentId, -16);
    EXPECT_EQ(list.NameLocked(9), u"notes");
    EXPECT_EQ(list.FileTypeNodesLocked().size(), 4u);
    // The Locked calls above run under the lock taken before them; the two counters below are read
    // after it is released.
    lock.unlock();
    EXPECT_EQ(list.NextTypeNodeId(), -18);
    // The folder count takes in the nodes the list made itself: the root, two groups and two
    // extensions make 5, and the four files add nothing.
    EXPECT_EQ(list.FoundFolders(), 5);
}

// In raw mode the photo is filed straight after the root. A quick scan would have put a group and
// an extension node between them, giving four records instead of two.
TEST(FoundListFiling, RawScansRegisterNoFileTypes) {
    FoundList list;
    list.SetScanMode(SCAN_RAW);
    list.InsertRootNode(0, u"Root");
    FoundItem f = File(1, 0, 1);
    list.AddFoundItem(f, u"photo.jpg");
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(GroupNibble(list.Record(2)), 0u);
    EXPECT_EQ(+list.Record(2).typeParentId, 0);
}

// Ids are numbered per kind: sessions from 1, tracks from 101, volumes from 201. A track goes
// under the current session and a volume under the latest track, so the second track returns to
// parent 1 and not to the volume before it.
TEST(FoundListFiling, OpticalNodesNumberAndReset) {
    FoundList list;
    list.InsertRootNode(0, u"Audio CD");
    const uint8_t kinds[] = {OPTICAL_NODE_SESSION, OPTICAL_NODE_TRACK, OPTICAL_NODE_VOLUME, OPTICAL_NODE_TRACK};
    const int32_t ids[] = {1, 101, 201, 102};
    const int32_t parents[] = {0, 1, 101, 1};
    for (int i = 0; i < 4; ++i) {
        // Id and parent are sent as 0 on purpose; AddOpticalNode has to replace both.
        FoundItem n = Folder(0, 0);
        n.extra = OPTFS_UDF;
        const FoundHandle h = list.AddOpticalNode(n, u"VOL", kinds[i], static_cast<uint8_t>(i + 1));
        EXPECT_EQ(+list.Record(h).itemId, ids[i]);
        EXPECT_EQ(+list.Record(h).parentId, parents[i]);
    }
    EXPECT_EQ(list.Name(2), u"Session 1");
    // The shown number is the one passed in, while the id is counted by the list: this track was
    // sent as number 2 and still has id 101.
    EXPECT_EQ(list.Name(3), u"Track 2");
    {
        auto lock = list.Lock();
        // Handle 4 is the volume. Its picture is chosen by the file system kind sent in extra,
        // counted from picture 8.
        EXPECT_EQ(list.TreeLocked(VIEW_CLASSIC).Node(list.RecordLocked(4).treeItem).image, 8 + OPTFS_UDF);
    }
    // A new root starts a new result set, so the numbering must start again: the session below
    // gets id 1, not 2.
    list.InsertRootNode(0, u"Audio CD");
    FoundItem n = Folder(0, 0);
    EXPECT_NE(list.AddOpticalNode(n, {}, OPTICAL_NODE_SESSION, 1), 0u);
    EXPECT_EQ(+n.itemId, 1);
}

// The walk visits every record but writes only some. The handles are root 1, dir 2, group 3,
// extension 4, a.doc 5 and zero 6.
TEST(FoundListFiling, ScanInfoWalkSkipsTypeNodesAndKeepsTheRoot) {
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    list.InsertRootNode(0, u"Root");
    FoundItem d = Folder(1, 0);
    list.AddFoundItem(d, u"dir");
    FoundItem f = File(2, 1, 5);
    list.AddFoundItem(f, u"a.doc");
    FoundItem odd{};  // a FAT entry whose attribute byte is 0
    odd.itemId = 3;
    // An attribute of 0 is neither file nor folder, so no type nodes are made for it. Otherwise
    // "zero", having no extension, would have added a Miscellaneous and a NoExt node and the count
    // below would be 8.
    list.AddFoundItem(odd, u"zero");
    list.ResetFoundCursor();
    std::vector<uint8_t> out;
    int records = 0;
    while (list.WriteNextScanInfoItem(out)) ++records;
    EXPECT_EQ(records, 6);  // root, dir, group, ext, file, zero
    // Written: root "Root", dir, a.doc (group/ext nodes and attr-0 records are not).
    size_t pos = 0;
    std::vector<std::u16string> names;
    // Steps by the length byte in front of each record: 1 + 73 bytes, then two per name unit.
    // "Root" takes 74 + 8 = 82 bytes, so dir begins at offset 82.
    while (pos < out.size()) {
        const size_t n = out[pos];
        std::u16string name;
        for (size_t i = 0; i < n; ++i)
            name.push_back(static_cast<char16_t>(out[pos + 74 + 2 * i] | (out[pos + 75 + 2 * i] << 8)));
        names.push_back(name);
        pos += 74 + 2 * n;
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Root", u"dir", u"a.doc"}));
}

// The folder is found by its start alone; the ids in the sent record are 0 and play no part. The
// name and the modified stamp are taken over from the sent record.
TEST(FoundListFiling, RenameFoundFolderByStartAndPendingRenames) {
    FoundList list;
    list.InsertRootNode(0, u"Root");
    FoundItem d = Folder(4, 0);
    d.start = 77;
    list.AddFoundItem(d, u"LOST0001");
    FoundItem named = Folder(0, 0);
    named.start = 77;
    StoreU32(named.modified + 4, 0x4E3C);
    list.RenameFoundFolder(named, u"Photos");
    EXPECT_EQ(list.Name(2), u"Photos");
    EXPECT_EQ(ModifiedHigh(list.Record(2)), 0x4E3Cu);
    FoundItem none = Folder(0, 0);
    none.start = 78;
    list.RenameFoundFolder(none, u"Nothing");  // no such start: no change
    // The record already has its new name at this point; the text of the tree node is checked only
    // after the pending renames are applied.
    list.ApplyPendingRenames();
    auto lock = list.Lock();
    EXPECT_EQ(list.TreeLocked(VIEW_CLASSIC).Node(list.RecordLocked(2).treeItem).text, u"Photos");
}

// The lowest handle with a matching start wins, whatever its kind. Raw mode keeps type nodes out,
// so handles follow the order of the add calls.
TEST(FoundListFiling, RenameFoundFolderTakesTheFirstRecordWithTheStart) {
    FoundList list;
    list.SetScanMode(SCAN_RAW);
    list.InsertRootNode(0, u"Root");  // the root's start is 0
    // The record is taken by value because AddFoundItem writes back into it and so needs a
    // variable, which the temporaries from Folder and File are not.
    auto add = [&](FoundItem r, uint64_t start, const char16_t* name) {
        r.start = start;
        return list.AddFoundItem(r, name);
    };
    add(Folder(1, 0), 77, u"A");   // 2
    add(File(2, 0, 1), 90, u"f");  // 3: any record counts, files too
    add(Folder(3, 0), 77, u"B");   // 4
    add(Folder(4, 0), 90, u"C");   // 5
    struct Case {
        uint64_t start;
        const char16_t* name;
        FoundHandle renamed;  // 0: none
    } cases[] = {
        {77, u"first77", 2}, {90, u"first90", 3}, {77, u"again77", 2}, {0, u"root", 1}, {55, u"none", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> before;
        // Keeps all names from before the rename, so the check also catches a second record
        // renamed by mistake, such as B at 4, which shares start 77 with A.
        for (FoundHandle h = 1; h <= list.Count(); ++h) before.push_back(list.Name(h));
        FoundItem named{};
        named.start = c.start;
        list.RenameFoundFolder(named, c.name);
        for (FoundHandle h = 1; h <= list.Count(); ++h)
            EXPECT_EQ(list.Name(h), h == c.renamed ? std::u16string(c.name) : before[h - 1]) << c.start << " " << h;
    }
    // Records filed after the first rename are found too; an earlier one still wins.
    const FoundHandle late = add(Folder(5, 0), 55, u"late");
    add(Folder(6, 0), 55, u"later");
    FoundItem named{};
    named.start = 55;
    list.RenameFoundFolder(named, u"late55");
    EXPECT_EQ(list.Name(late), u"late55");
    EXPECT_EQ(list.Name(late + 1), u"later");
    // A start changed through Update counts from then on.
    list.Update(5, [](FoundItem& r) { r.start = 12; });
    named.start = 12;
    list.RenameFoundFolder(named, u"moved");
    EXPECT_EQ(list.Name(5), u"moved");
    named.start = 90;
    list.RenameFoundFolder(named, u"still3");
    EXPECT_EQ(list.Name(3), u"still3");
}

// Handles are used again after a new root: handle 2 is "old set" first and "new set" later. A
// start of 77 remembered from the first set would rename the wrong record.
TEST(FoundListFiling, RenameFoundFolderForgetsTheStartsOfAnEmptiedList) {
    FoundList list;
    list.InsertRootNode(0, u"Root");
    FoundItem d = Folder(4, 0);
    d.start = 77;
    list.AddFoundItem(d, u"old set");
    FoundItem named = Folder(0, 0);
    named.start = 77;
    list.RenameFoundFolder(named, u"renamed");
    EXPECT_EQ(list.Name(2), u"renamed");
    list.InsertRootNode(0, u"Root");  // a new result set
    FoundItem other = Folder(4, 0);
    other.start = 5;
    list.AddFoundItem(other, u"new set");
    list.RenameFoundFolder(named, u"stale");
    EXPECT_EQ(list.Name(2), u"new set");
    EXPECT_EQ(list.Name(1), u"Root");
}

// Other code may hold a reference to a record while the list grows, so growth must add chunks and
// leave existing records at their address.
TEST(FoundListStorage, GrowsWithTheRecordsAndNeverMovesOne) {
    FoundList list;
    EXPECT_LT(list.MemoryBytes(), 256u);  // an empty list holds next to nothing
    list.SetScanMode(SCAN_RAW);           // files only, no File Type nodes between them
    list.InsertRootNode(0, u"Root");
    const size_t oneRecord = list.MemoryBytes();
    // Rules out a full chunk for the first record: 65536 records of at least 73 bytes would take
    // more than 4 MB.
    EXPECT_LT(oneRecord, 64u * 1024u);
    const FoundItem* root = nullptr;
    {
        auto lock = list.Lock();
        root = &list.RecordLocked(1);
    }
    // Past the small chunks and across several full ones.
    const int32_t files = 3 * 65536 + 300;
    for (int32_t i = 1; i <= files; ++i) {
        // The size is three times the id, so each record can be checked from its handle alone:
        // handle h holds file h - 1 with size (h - 1) * 3.
        FoundItem f = File(i, 0, static_cast<uint64_t>(i) * 3);
        ASSERT_EQ(list.AddFoundItem(f, u"f"), static_cast<FoundHandle>(i + 1));
    }
    auto lock = list.Lock();
    EXPECT_EQ(&list.RecordLocked(1), root);
    EXPECT_EQ(list.RecordLocked(1).itemId, 0);
    for (FoundHandle h = 2; h <= static_cast<FoundHandle>(files + 1); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        ASSERT_EQ(r.itemId, static_cast<int32_t>(h - 1)) << h;
        ASSERT_EQ(r.size, uint64_t{h - 1} * 3) << h;
        ASSERT_EQ(r.prev, h - 1) << h;
        // Raw mode leaves one unbroken chain: each file links to its neighbours by handle, and
        // only the last has next 0.
        ASSERT_EQ(r.next, h == static_cast<FoundHandle>(files + 1) ? 0u : h + 1) << h;
    }
    // Records take at most one 64K chunk more than they need.
    const size_t records = static_cast<size_t>(files) + 1;
    lock.unlock();
    // Allows one spare chunk of 65536 records, plus 64 bytes per record for names and whatever
    // else the list keeps.
    EXPECT_LE(list.MemoryBytes() - oneRecord, (records + 65536) * sizeof(FoundItem) + records * 64);
    list.DeleteAllFound();
    EXPECT_LT(list.MemoryBytes(), 1024u);
}

TEST(FoundListFiling, SetNameRenamesOneRecordAndIgnoresBadHandles) {
    FoundList list;
    list.InsertRootNode(0, u"Root");
    FoundItem d = Folder(4, 0);
    list.AddFoundItem(d, u"old");
    list.SetName(2, u"new name");
    EXPECT_EQ(list.Name(2), u"new name");
    EXPECT_EQ(list.Name(1), u"Root");
    list.SetName(0, u"x");  // no record 0, none past the end
    list.SetName(99, u"x");
    EXPECT_EQ(list.Count(), 2u);
}

// Checks that notices join without gaps or overlaps: each range must begin one past the end of the
// last. A reset puts last back to 0, so the next range has to begin at handle 1.
struct CountingObserver : IFoundListObserver {
    FoundHandle last = 0;
    int notices = 0, resets = 0;
    void OnFoundRowsAppended(FoundHandle first, FoundHandle l) override {
        EXPECT_EQ(first, last + 1);
        last = l;
        ++notices;
    }
    void OnFoundListReset() override {
        ++resets;
        last = 0;
    }
    void OnFoundViewChanged(int) override {}
};

TEST(FoundListFiling, ObserversGetCoalescedNotices) {
    FoundList list;
    CountingObserver obs;
    // Registered before the root goes in, so the observer also gets the reset that InsertRootNode
    // causes.
    list.AddObserver(&obs);
    // About 17 minutes, far longer than the test runs, so rows must be gathered and the rest
    // delivered by FlushNotices.
    list.SetNoticeInterval(std::chrono::milliseconds(1000000));
    list.InsertRootNode(0, u"Root");
    for (int i = 0; i < 5000; ++i) {
        FoundItem f = File(i + 1, 0, 1);
        list.AddFoundItem(f, u"f.bin");
    }
    list.FlushNotices();
    EXPECT_EQ(obs.resets, 1);
    EXPECT_EQ(obs.last, list.Tail());
    // More than 5000 records are filed, so one notice per record would miss this bound by far.
    EXPECT_LE(obs.notices, 2);
    // The observer is declared after the list and destroyed before it, so it is taken out while
    // its pointer is still valid.
    list.RemoveObserver(&obs);
}

}  // namespace
}  // namespace morvane
