/*
 * Checks AddImageFileNode against small image files written to a temporary folder. Source builds
 * the drive node to save, MakeImage writes it into the trailer behind filler sectors, and
 * StartList gives the app a list to append to. The tests then look at the new node's kind, id,
 * position and sector count, at inputs that must leave the list alone, and at a list that starts
 * empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/Services.h"
#include "device/DriveRecords.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

// An image of dataSectors sectors followed by its two trailer blocks; the
// first holds the source node and its detail.
fs::path MakeImage(const fs::path& dir, const std::string& name, uint64_t dataSectors, const DriveNode& source) {
    // With 10 data sectors this is 5120 bytes; the two 1024-byte trailer blocks bring the file to
    // 7168.
    std::vector<uint8_t> bytes(dataSectors * 512, 0xAB);
    std::vector<uint8_t> block(1024, 0);
    const DriveNodeBytes node = SerializeDriveNode(source);
    std::copy(node.begin(), node.end(), block.begin());
    if (const DiskDetail* d = source.Disk()) {
        const DiskDetailBytes b = SerializeDiskDetail(*d);
        // The detail starts at byte 532 of the block, and std::copy checks no bounds, so its
        // serialized form must fit in the remaining 492 bytes.
        std::copy(b.begin(), b.end(), block.begin() + 532);
    } else if (const VolumeDetail* v = source.Volume()) {
        const VolumeDetailBytes b = SerializeVolumeDetail(*v);
        std::copy(b.begin(), b.end(), block.begin() + 532);
    }
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.insert(bytes.end(), 1024, 0);
    const fs::path p = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test opens it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

DriveNode Source(uint8_t kind) {
    DriveNode n;
    n.id = 0x80;
    n.kind = kind;
    if (IsDiskKind(kind)) {
        DiskDetail d;
        d.driveByte = 0x81;
        // Differs from every data size used in the tests, so a count copied from the saved detail
        // cannot pass for one computed from the file size.
        d.sectorCount = 999999;
        d.sizeText = "488.28 MB";
        n.detail = d;
    } else {
        VolumeDetail v;
        v.fsCode = FS_CODE_FAT32;
        v.fsName = "FAT32";
        v.label = "CAMERA";
        v.sectorCount = 999999;
        v.endSector = 999999;
        n.detail = v;
    }
    return n;
}

void StartList(AppState& app) {
    auto* disk = new DriveNode;
    disk->id = 0x80;
    disk->kind = NODE_FIXED_DISK;
    disk->detail = DiskDetail{};
    AppendDriveNode(app.source.m_pDriveList, disk);
    auto* vol = new DriveNode;
    // The highest id in the starting list; an added image is expected to get 258.
    vol->id = 257;
    vol->kind = NODE_VOLUME;
    vol->detail = VolumeDetail{};
    AppendDriveNode(app.source.m_pDriveList, vol);
}

TEST(AddImageFileNode, SavedKindGivesImageKindAndDataSectors) {
    test::TempDir dir;
    struct Case {
        uint8_t saved;
        uint8_t expected;
    };
    // Four saved volume kinds, lost and raw ones included, share one image kind, while the fixed,
    // removable and optical kinds each have their own.
    const Case cases[] = {
        {NODE_FIXED_DISK, NODE_DISK_IMAGE},       {NODE_REMOVABLE_DISK, NODE_REMOVABLE_IMAGE},
        {NODE_VOLUME, NODE_VOLUME_IMAGE},         {NODE_LOST_QUICK, NODE_VOLUME_IMAGE},
        {NODE_LOST_DEEP, NODE_VOLUME_IMAGE},      {NODE_RAW_VOLUME, NODE_VOLUME_IMAGE},
        {NODE_OPTICAL_DRIVE, NODE_OPTICAL_IMAGE},
    };
    for (const Case& c : cases) {
        // A fresh state per case keeps the expected id at 258; a shared list would grow with each
        // image.
        AppState app;
        StartList(app);
        const fs::path img = MakeImage(dir.path(), "k" + std::to_string(c.saved) + ".img", 10, Source(c.saved));
        ASSERT_TRUE(AddImageFileNode(app, img.string())) << int(c.saved);
        DriveNode* n = app.source.m_pImageFileNode;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(LastDriveNode(app.source.m_pDriveList), n);
        EXPECT_EQ(n->kind, c.expected) << int(c.saved);
        EXPECT_EQ(n->id, 258);
        EXPECT_EQ(n->imagePath, img.string());
        // The image's data are the sectors before its two trailer blocks.
        if (const DiskDetail* d = n->Disk()) {
            // 7168 bytes are 14 sectors, less 4 for the trailer blocks, which gives 10 and not the
            // saved 999999.
            EXPECT_EQ(d->sectorCount, 10u);
            EXPECT_EQ(d->sizeText, "488.28 MB");
        } else {
            ASSERT_NE(n->Volume(), nullptr);
            EXPECT_EQ(n->Volume()->sectorCount, 10u);
            if (c.saved == NODE_OPTICAL_DRIVE)  // the drive's disk detail gives size text and drive byte
                EXPECT_EQ(n->Volume()->sizeText, "488.28 MB");
            else EXPECT_EQ(n->Volume()->label, "CAMERA") << int(c.saved);
            if (c.expected == NODE_VOLUME_IMAGE) {
                EXPECT_EQ(n->Volume()->endSector, 10u);
            }
        }
    }
}

TEST(AddImageFileNode, BadInputChangesNothing) {
    test::TempDir dir;
    AppState app;
    StartList(app);
    EXPECT_FALSE(AddImageFileNode(app, (dir.path() / "missing.img").string()));
    // Too small for a trailer.
    const fs::path tiny = dir.path() / "tiny.img";
    // 100 bytes, where the two trailer blocks alone take 2048.
    std::ofstream(tiny, std::ios::binary) << std::string(100, 'x');
    EXPECT_FALSE(AddImageFileNode(app, tiny.string()));
    // A directory is not an image.
    EXPECT_FALSE(AddImageFileNode(app, dir.path().string()));
    // A saved kind with no image kind.
    const fs::path odd = MakeImage(dir.path(), "odd.img", 1, Source(NODE_REMOTE_VOLUME));
    EXPECT_FALSE(AddImageFileNode(app, odd.string()));
    // One count after all four refused calls: a node left behind by any of them would make it
    // exceed the two from StartList.
    size_t count = 0;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next) ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(app.source.m_pImageFileNode, nullptr);
}

// A machine whose disks are not listed still opens an image: the node
// becomes the first of the list, numbered as the first volume.
TEST(AddImageFileNode, EmptyDriveListTakesTheImageAsItsFirstNode) {
    test::TempDir dir;
    AppState empty;
    const fs::path good = MakeImage(dir.path(), "good.img", 4, Source(NODE_FIXED_DISK));
    ASSERT_TRUE(AddImageFileNode(empty, good.string()));
    ASSERT_NE(empty.source.m_pDriveList, nullptr);
    EXPECT_EQ(empty.source.m_pImageFileNode, empty.source.m_pDriveList);
    EXPECT_EQ(empty.source.m_pDriveList->next, nullptr);
    EXPECT_EQ(empty.source.m_pDriveList->kind, NODE_DISK_IMAGE);
    EXPECT_EQ(empty.source.m_pDriveList->id, 257);
    ASSERT_NE(empty.source.m_pDriveList->Disk(), nullptr);
    EXPECT_EQ(empty.source.m_pDriveList->Disk()->sectorCount, 4u);
}

}  // namespace
}  // namespace morvane
