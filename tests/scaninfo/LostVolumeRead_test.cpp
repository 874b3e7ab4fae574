#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FileBytes.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/LostVolumeList.h"
#include "app/ScanHost.h"
#include "device/DriveRecords.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;

DriveNode* Lost(uint16_t id, uint8_t kind, uint8_t fsCode, std::vector<uint32_t> extents = {}) {
    auto* n = new DriveNode;
    n->id = id;
    n->kind = kind;
    if (kind == NODE_IMAGE_LOST_QUICK || kind == NODE_IMAGE_LOST_DEEP) n->imagePath = "/img/disk.img";
    VolumeDetail v;
    v.fsCode = fsCode;
    v.startSector = 1000u * id;
    v.deepData = std::move(extents);
    n->detail = v;
    return n;
}

// A list file written by the program's writer from the given nodes.
fs::path WriteList(const fs::path& folder, const char* name, std::initializer_list<DriveNode*> nodes) {
    DriveNode* head = nullptr;
    for (DriveNode* n : nodes) AppendDriveNode(head, n);
    std::vector<uint8_t> bytes;
    const fs::path p = folder / name;
    EXPECT_TRUE(BuildLostVolumeList(head, p.string(), "2-Jun-2025", bytes));
    FreeDriveList(head);
    WriteBytes(p, bytes);
    return p;
}

std::vector<uint16_t> Ids(const DriveNode* head) {
    std::vector<uint16_t> out;
    for (const DriveNode* n = head; n; n = n->next) out.push_back(n->id);
    return out;
}

struct LostReadTest : ::testing::Test {
    test::TempDir dir;
    AppState app;
    LostReadTest() {
        auto* disk = new DriveNode;
        disk->id = 1;
        disk->kind = NODE_FIXED_DISK;
        disk->detail = DiskDetail{};
        AppendDriveNode(app.source.m_pDriveList, disk);
        app.scaninfo.m_bLostListSaved = 0;
    }
};

// The read over the drive list of `app`, as the Resume Recovery page runs it.
bool ReadList(AppState& app, const std::string& path, std::vector<const DriveNode*>* rows = nullptr) {
    return ReadLostVolumeList(LostListReadRequestOf(app, path), rows);
}

TEST_F(LostReadTest, RestoresNodesAndRowsByKind) {
    const fs::path p = WriteList(dir.path(), "a Drives.img",
                                 {Lost(10, NODE_LOST_QUICK, FS_CODE_FAT32), Lost(11, NODE_LOST_DEEP, FS_CODE_FAT16),
                                  Lost(12, NODE_LOST_DEEP, FS_CODE_NTFS), Lost(13, NODE_IMAGE_LOST_DEEP, 2, {5, 6, 7}),
                                  Lost(14, NODE_IMAGE_LOST_QUICK, FS_CODE_EXFAT)});
    std::vector<const DriveNode*> rows;
    ASSERT_TRUE(ReadList(app, p.string(), &rows));
    EXPECT_EQ(Ids(app.source.m_pDriveList), (std::vector<uint16_t>{1, 10, 11, 12, 13, 14}));
    // A deep-found FAT volume without extents is restored without a row; NTFS without extents has one.
    std::vector<uint16_t> rowIds;
    for (const DriveNode* n : rows) rowIds.push_back(n->id);
    EXPECT_EQ(rowIds, (std::vector<uint16_t>{10, 12, 13, 14}));
    const DriveNode* deep = rows[2];
    EXPECT_EQ(deep->flags & 0x0F, NODE_FLAG_FROM_SCANINFO);
    EXPECT_EQ(deep->imagePath, "/img/disk.img");
    EXPECT_EQ(deep->Volume()->deepData, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(deep->Volume()->startSector, 13000u);
    EXPECT_EQ(app.scaninfo.m_bLostListSaved, 1);
    EXPECT_EQ(app.source.m_pDriveCursor, LastDriveNode(app.source.m_pDriveList));
}

TEST_F(LostReadTest, SecondListReplacesTheFirstAndKeepsOtherNodes) {
    ASSERT_TRUE(ReadList(app, WriteList(dir.path(), "a.img", {Lost(10, NODE_LOST_QUICK, 2)}).string()));
    auto* later = new DriveNode;  // a node of the machine added after the first read
    later->id = 2;
    later->kind = NODE_VOLUME;
    later->detail = VolumeDetail{};
    AppendDriveNode(app.source.m_pDriveList, later);
    ASSERT_TRUE(ReadList(
        app, WriteList(dir.path(), "b.img", {Lost(20, NODE_LOST_QUICK, 2), Lost(21, NODE_LOST_QUICK, 1)}).string()));
    EXPECT_EQ(Ids(app.source.m_pDriveList), (std::vector<uint16_t>{1, 2, 20, 21}));
}

TEST_F(LostReadTest, ForeignCutAndEmptyFiles) {
    const fs::path good = WriteList(dir.path(), "g.img",
                                    {Lost(10, NODE_LOST_QUICK, 2), Lost(11, NODE_IMAGE_LOST_DEEP, 7, {1, 2})});
    std::ifstream in(good, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Refused without any change: one character of the second signature off, a file too short for a header.
    std::vector<uint8_t> foreign = bytes;
    foreign[229 + 35] ^= 1;
    WriteBytes(dir.path() / "f.img", foreign);
    WriteBytes(dir.path() / "s.img", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    for (const char* name : {"f.img", "s.img", "missing.img"}) {
        EXPECT_FALSE(ReadList(app, (dir.path() / name).string())) << name;
        EXPECT_EQ(Ids(app.source.m_pDriveList), (std::vector<uint16_t>{1})) << name;
        EXPECT_EQ(app.scaninfo.m_bLostListSaved, 0) << name;
    }

    // Cut inside the second record, or with counts far beyond the file: the whole records before it.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 1024 + 939 + 600);
    WriteBytes(dir.path() / "c.img", cut);
    std::vector<uint8_t> grown = bytes;
    grown[99] = 0xFF;
    grown[1024 + 939 + 532 + 321 + 3] = 0xFF;  // extent count of the second record
    WriteBytes(dir.path() / "x.img", grown);
    for (const char* name : {"c.img", "x.img"}) {
        std::vector<const DriveNode*> rows;
        EXPECT_TRUE(ReadList(app, (dir.path() / name).string(), &rows)) << name;
        EXPECT_EQ(Ids(app.source.m_pDriveList), (std::vector<uint16_t>{1, 10})) << name;
        EXPECT_EQ(rows.size(), 1u) << name;
    }

    // A list written without lost volumes: header and trailer only, nothing added.
    const fs::path empty = WriteList(dir.path(), "e.img", {});
    EXPECT_EQ(fs::file_size(empty), 2048u);
    std::vector<const DriveNode*> rows;
    EXPECT_TRUE(ReadList(app, empty.string(), &rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(Ids(app.source.m_pDriveList), (std::vector<uint16_t>{1}));
}

}  // namespace
}  // namespace morvane
