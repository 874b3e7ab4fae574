/*
 * Tests the list file of lost volumes that is saved beside a scan file. The file is a 1024-byte
 * header, one entry per lost volume and a 1024-byte trailer that begins with the info record.
 * Expected bytes are built by hand at fixed offsets, so a change of layout fails here even if
 * writer and reader change together. The tests go from file name to empty list, volume entries,
 * long paths and failed writes, and also check the flags, the hInfo index and the ScanPath setting
 * that a save updates.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/LostVolumeList.h"
#include "scan/SavedRecords.h"
#include "device/DriveRecords.h"
#include "platform/Settings.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes only the low byte of each 16-bit character, so it needs a zeroed buffer and plain ASCII
// text.
void PutAscii16(std::vector<uint8_t>& v, size_t off, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) v[off + 2 * i] = static_cast<uint8_t>(s[i]);
}

uint32_t Le32(const std::vector<uint8_t>& v, size_t off) {
    // The top byte is cast before the shift, because shifting a value of 0x80 or more by 24 would
    // not fit in a signed int.
    return v[off] | (v[off + 1] << 8) | (v[off + 2] << 16) | (static_cast<uint32_t>(v[off + 3]) << 24);
}

// The bytes of a list file without volumes, built by hand from the layout.
std::vector<uint8_t> ExpectedEmptyList(const std::string& path, const std::string& date) {
    // 1024 bytes of header and 1024 of trailer with no volumes between them. The path is stored
    // twice, in the header at 358 and in the trailer at 64, and whatever is not set below must be
    // zero in the file.
    std::vector<uint8_t> v(2048, 0);
    const std::string sig1 = "Vornhal Morvane - Best Data Recovery Software";
    const std::string sig2 = "Vornhal Morvane Scan Information 1.0";
    std::copy(sig1.begin(), sig1.end(), v.begin() + 101);
    std::copy(sig2.begin(), sig2.end(), v.begin() + 229);
    PutAscii16(v, 358, path);
    PutAscii16(v, 1024 + 0, date);
    PutAscii16(v, 1024 + 64, path);
    v[1024 + 584] = 12;
    return v;
}

// Appends a node with just enough detail to be written. The start sector depends on the id (258
// gives 2306), so entries swapped in the file would be noticed.
DriveNode* AddNode(AppState& app, uint16_t id, uint8_t kind) {
    auto* n = new DriveNode;
    n->id = id;
    n->kind = kind;
    if (IsDiskKind(kind)) {
        DiskDetail d;
        d.driveByte = static_cast<uint8_t>(0x80 + id % 8);
        n->detail = d;
    } else {
        VolumeDetail vd;
        vd.diskByte = 0x80;
        vd.startSector = 2048 + id;
        vd.sectorCount = 1000;
        vd.fsCode = FS_CODE_NTFS;
        vd.fsName = "NTFS";
        n->detail = vd;
    }
    return AppendDriveNode(app.source.m_pDriveList, n);
}

// The suffix goes before the extension, whose letter case is kept, and at the end of a name that
// has none.
TEST(LostVolumeList, CompanionName) {
    EXPECT_EQ(LostVolumeListPath("/home/u/scan.img"), "/home/u/scan Drives.img");
    EXPECT_EQ(LostVolumeListPath("/x/a.IMG"), "/x/a Drives.IMG");
    EXPECT_EQ(LostVolumeListPath("ab"), "ab Drives");
}

TEST(LostVolumeList, EmptyListIsHeaderAndTrailerOnly) {
    test::TempDir dir;
    AppState app;
    app.config.m_strInstallPath = dir.path().string();
    app.scaninfo.m_szScanDate = "5-Mar-2024";
    // Cleared first, so that the 1 expected below can only come from the save.
    app.scaninfo.m_bLostListSaved = 0;
    AddNode(app, 0x80, NODE_FIXED_DISK);
    AddNode(app, 257, NODE_VOLUME);  // not a lost volume: not written

    const fs::path scan = dir.path() / "scan.img";
    ASSERT_EQ(SaveLostVolumeList(app, scan.string()), LostListResult::Saved);
    const fs::path list = dir.path() / "scan Drives.img";
    EXPECT_EQ(ReadBytes(list), ExpectedEmptyList(list.string(), "5-Mar-2024"));
    EXPECT_EQ(app.scaninfo.m_bScanInfoHasLostList, 1);
    EXPECT_EQ(app.scaninfo.m_bLostListSaved, 1);

    // hInfo holds the record with the path shifted; m_infoRecords the plain one.
    const std::vector<uint8_t> index = ReadBytes(dir.path() / "hInfo");
    ASSERT_EQ(index.size(), 589u);
    ASSERT_EQ(app.scaninfo.m_infoRecords.size(), 1u);
    const std::vector<uint8_t> expected = ExpectedEmptyList(list.string(), "5-Mar-2024");
    // The record kept in memory must equal the start of the file's trailer, with the path in plain
    // form.
    EXPECT_TRUE(std::equal(app.scaninfo.m_infoRecords[0].begin(), app.scaninfo.m_infoRecords[0].end(),
                           expected.begin() + 1024));
    // The path field starts at offset 64 of the record. Only its first character is compared
    // directly; undoing the shift on the whole record below covers the others.
    EXPECT_EQ(index[64], static_cast<uint8_t>(list.string()[0] + kInfoPathShift));
    EXPECT_EQ(index[584], 12);
    InfoRecordBytes stored;
    std::copy(index.begin(), index.end(), stored.begin());
    EXPECT_EQ(UnshiftInfoPath(stored), app.scaninfo.m_infoRecords[0]);
}

TEST(LostVolumeList, VolumeRecordsInListOrder) {
    test::TempDir dir;
    AppState app;
    app.config.m_strInstallPath = dir.path().string();
    app.scaninfo.m_szScanDate = "5-Mar-2024";
    AddNode(app, 0x80, NODE_FIXED_DISK);
    DriveNode* quick = AddNode(app, 258, NODE_LOST_QUICK);
    DriveNode* deep = AddNode(app, 259, NODE_LOST_DEEP);
    deep->Volume()->deepData = {0x11223344, 7};
    AddNode(app, 260, NODE_RAID_LOST_DEEP);                           // RAID: not written
    DriveNode* deepNoData = AddNode(app, 261, NODE_IMAGE_LOST_DEEP);  // no deep data: node and detail only
    deepNoData->imagePath = "/img/disk.img";

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(BuildLostVolumeList(app.source.m_pDriveList, "/x Drives.img", "5-Mar-2024", bytes));
    // Each volume takes 532 bytes of node and 407 of detail. The 8 extra bytes are the two 32-bit
    // deep values of volume 259, which gives 4873 bytes in all.
    ASSERT_EQ(bytes.size(), 1024u + 3 * (532 + 407) + 8 + 1024);
    EXPECT_EQ(bytes[99], 3);
    EXPECT_EQ(bytes[100], 0);

    // Walks the entries by their sizes: the nodes start at 1024, 1963 and 2910, the last one 8
    // bytes later because of the deep data before it. The walk ends at 3849, where the trailer
    // begins.
    size_t off = 1024;
    for (const DriveNode* n : {quick, deep, deepNoData}) {
        EXPECT_EQ(bytes[off + 4] | (bytes[off + 5] << 8), n->id);
        EXPECT_EQ(bytes[off + 7], n->kind);
        const DriveNodeBytes node = SerializeDriveNode(*n);
        EXPECT_TRUE(std::equal(node.begin(), node.end(), bytes.begin() + static_cast<long>(off)));
        const size_t detail = off + 532;
        EXPECT_EQ(bytes[detail + 301], FS_CODE_NTFS);
        EXPECT_EQ(Le32(bytes, detail + 277), n->Volume()->startSector);
        // The detail stores the number of deep values, 2 for volume 259 and 0 for the other two. A
        // reader needs it to find the next entry.
        EXPECT_EQ(Le32(bytes, detail + 321), n->Volume()->deepData.size());
        off = detail + 407;
        if (n == deep) {
            EXPECT_EQ(Le32(bytes, off), 0x11223344u);
            EXPECT_EQ(Le32(bytes, off + 4), 7u);
            off += 8;
        }
    }
    EXPECT_EQ(off, bytes.size() - 1024);
    EXPECT_EQ(bytes[off + 584], 12);
}

TEST(LostVolumeList, LongPathIsStoredWholeOrRefused) {
    AppState app;
    std::vector<uint8_t> bytes;
    const std::string longPath = "/" + std::string(200, 'p') + " Drives.img";  // more than 129 characters
    // The path has 212 characters, or 424 bytes in 16-bit form, and fits in both places. A null
    // drive list is accepted and gives a list without volumes.
    ASSERT_TRUE(BuildLostVolumeList(nullptr, longPath, "1-Jan-2024", bytes));
    std::vector<uint8_t> expected = ExpectedEmptyList(longPath, "1-Jan-2024");
    EXPECT_EQ(bytes, expected);

    const std::string tooLong = "/" + std::string(300, 'q') + ".img";
    // Set beforehand to show that a refused save clears the flag instead of leaving an older
    // value.
    app.scaninfo.m_bScanInfoHasLostList = 1;
    EXPECT_EQ(SaveLostVolumeList(app, tooLong), LostListResult::PathTooLong);
    EXPECT_EQ(app.scaninfo.m_bScanInfoHasLostList, 0);
}

TEST(LostVolumeList, FailuresLeaveNoFlagFileOrHistory) {
    test::TempDir dir;
    auto settings = std::make_shared<Settings>(dir.path() / "config");
    AppState app;
    app.config.m_pSettings = settings;
    app.config.m_strInstallPath = dir.path().string();
    app.scaninfo.m_szScanDate = "5-Mar-2024";
    app.scaninfo.m_bLostListSaved = 0;

    // The folder does not exist: nothing can be created.
    EXPECT_EQ(SaveLostVolumeList(app, (dir.path() / "missing" / "s.img").string()), LostListResult::CannotCreate);
    EXPECT_EQ(app.scaninfo.m_bScanInfoHasLostList, 0);
    EXPECT_EQ(app.scaninfo.m_bLostListSaved, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));
    EXPECT_TRUE(app.scaninfo.m_infoRecords.empty());
    EXPECT_EQ(settings->GetProductString("ScanPath"), "");

    // A write that fails (a full device) removes what was made.
    const fs::path list = dir.path() / "full Drives.img";
    // On Linux /dev/full can be opened but fails each write for lack of space, so creation
    // succeeds and the later write error is reached.
    fs::create_symlink("/dev/full", list);
    EXPECT_EQ(SaveLostVolumeList(app, (dir.path() / "full.img").string()), LostListResult::WriteFailed);
    // symlink_status looks at the link itself and not at the device behind it, so this checks that
    // the list's own directory entry was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(list)));
    EXPECT_EQ(app.scaninfo.m_bScanInfoHasLostList, 0);
    EXPECT_EQ(app.scaninfo.m_bLostListSaved, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "hInfo"));

    // A good save stores ScanPath.
    EXPECT_EQ(SaveLostVolumeList(app, (dir.path() / "ok.img").string()), LostListResult::Saved);
    EXPECT_EQ(settings->GetProductString("ScanPath"), (dir.path() / "ok Drives.img").string());
}

}  // namespace
}  // namespace morvane
