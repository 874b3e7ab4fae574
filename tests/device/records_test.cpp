// Golden bytes of the drive records as saved scans and images store them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/DriveRecords.h"

namespace morvane {
namespace {

// Expected bytes are laid down with literal offsets, independent of the
// offsets the writer uses.
template <size_t N>
struct Golden {
    std::array<uint8_t, N> b{};
    void u8(size_t o, uint8_t v) { b.at(o) = v; }
    void le(size_t o, uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    void utf16(size_t o, std::u16string_view s) {
        for (size_t i = 0; i < s.size(); ++i) le(o + 2 * i, s[i], 2);
    }
    void ascii(size_t o, std::string_view s) { std::memcpy(b.data() + o, s.data(), s.size()); }
};

TEST(DriveRecords, SizesOfOnDiskForms) {
    EXPECT_EQ(SerializeDriveNode(DriveNode{}).size(), 532u);
    EXPECT_EQ(SerializeDiskDetail(DiskDetail{}).size(), 287u);
    EXPECT_EQ(SerializeVolumeDetail(VolumeDetail{}).size(), 407u);
    EXPECT_EQ(SerializeDiskIdentity(DiskIdentity{}).size(), 94u);
    EXPECT_EQ(SerializeSmartAttribute(SmartAttribute{}).size(), 98u);
}

TEST(DriveRecords, DriveNodeGoldenBytes) {
    DriveNode node;
    node.id = 0x0102;
    node.flags = NODE_FLAG_LOST_SEARCHED | NODE_FLAG_FROM_SCANINFO;
    node.kind = NODE_IMAGE_VOLUME;
    node.imagePath = "/tmp/dísk.img";
    node.next = &node;  // pointers never reach the file
    node.detail = VolumeDetail{};
    Golden<532> g;
    g.le(4, 0x0102, 2);
    g.u8(6, 0x11);
    g.u8(7, 10);
    g.utf16(8, u"/tmp/dísk.img");
    EXPECT_EQ(SerializeDriveNode(node), g.b);

    DriveNode back;
    ASSERT_TRUE(ParseDriveNode(g.b, back));
    EXPECT_EQ(back.id, 0x0102);
    EXPECT_EQ(back.flags, 0x11);
    EXPECT_EQ(back.kind, NODE_IMAGE_VOLUME);
    EXPECT_EQ(back.imagePath, "/tmp/dísk.img");
    EXPECT_EQ(back.next, nullptr);
}

TEST(DriveRecords, DiskDetailGoldenBytes) {
    DiskDetail d;
    d.driveByte = 0x81;
    d.sectorCount = 0x0102030405060708ull;
    d.sizeText = "465.76 GB";
    d.driveLetters = "Drive: /dev/sdb1 ";
    d.identity = DiskIdentity{};
    Golden<287> g;
    g.u8(0, 0x81);
    g.le(1, 0x0102030405060708ull, 8);
    g.utf16(9, u"465.76 GB");
    g.utf16(73, u"Drive: /dev/sdb1 ");
    EXPECT_EQ(SerializeDiskDetail(d), g.b);

    DiskDetail back;
    ASSERT_TRUE(ParseDiskDetail(g.b, back));
    EXPECT_EQ(back.driveByte, 0x81);
    EXPECT_EQ(back.sectorCount, 0x0102030405060708ull);
    EXPECT_EQ(back.sizeText, "465.76 GB");
    EXPECT_EQ(back.driveLetters, "Drive: /dev/sdb1 ");
    EXPECT_FALSE(back.identity.has_value());
}

TEST(DriveRecords, VolumeDetailGoldenBytes) {
    VolumeDetail v;
    v.letterIndex = 3;
    v.rootPath = "/dev/sda1";
    v.label = "Local Disk";
    v.typeText = "FIXED";
    v.freeBytes = 0x1111111122222222ull;
    v.totalBytes = 0x3333333344444444ull;
    v.fsName = "NTFS";
    v.multiExtent = 1;
    v.diskByte = 0x80;
    v.startSector = 2048;
    v.sectorCount = 0x10000;
    v.endSector = 2048 + 0x10000;
    v.fsCode = FS_CODE_NTFS;
    v.sectorsPerFat = 0xA1A2A3A4;
    v.reservedSectors = 0xB1B2B3B4;
    v.rootDirSectors = 0xC1C2;
    v.sectorsPerCluster = 8;
    v.rootCluster = 0xD1D2D3D4;
    v.deepData = {5, 6, 7};
    v.mftSector = 0x0000000E1E2E3E4Eull;
    v.mftMirrSector = 0x0000000F1F2F3F4Full;
    v.ntfsSectorsPerCluster = 0x1234;
    v.sizeText = "32.00 MB";
    Golden<407> g;
    g.u8(0, 3);
    g.utf16(1, u"/dev/sda1");
    g.utf16(65, u"Local Disk");
    g.utf16(131, u"FIXED");
    g.le(195, 0x1111111122222222ull, 8);
    g.le(203, 0x3333333344444444ull, 8);
    g.utf16(211, u"NTFS");
    g.u8(275, 1);
    g.u8(276, 0x80);
    g.le(277, 2048, 8);
    g.le(285, 0x10000, 8);
    g.le(293, 2048 + 0x10000, 8);
    g.u8(301, 7);
    g.le(302, 0xA1A2A3A4, 4);
    g.le(306, 0xB1B2B3B4, 4);
    g.le(310, 0xC1C2, 2);
    g.u8(312, 8);
    g.le(313, 0xD1D2D3D4, 4);
    g.le(317, 0, 4);  // pointer slot
    g.le(321, 3, 4);
    g.le(325, 0x0000000E1E2E3E4Eull, 8);
    g.le(333, 0x0000000F1F2F3F4Full, 8);
    g.le(341, 0x1234, 2);
    g.utf16(343, u"32.00 MB");
    EXPECT_EQ(SerializeVolumeDetail(v), g.b);

    VolumeDetail back;
    uint32_t deepCount = 0;
    ASSERT_TRUE(ParseVolumeDetail(g.b, back, &deepCount));
    EXPECT_EQ(deepCount, 3u);
    EXPECT_TRUE(back.deepData.empty());
    back.deepData = v.deepData;
    EXPECT_EQ(SerializeVolumeDetail(back), g.b);
}

TEST(DriveRecords, DiskIdentityAndSmartAttributeGoldenBytes) {
    DiskIdentity id;
    id.model = "WDC";
    id.serial = "WD-WCAWF1234567";
    id.firmware = "01.03B01";
    id.temperature = 41;
    id.attrTemperature = 41;
    id.smartEnabled = 1;
    id.smartStatus = SMART_STATUS_WARNING;
    id.cylinders = 16383;
    id.heads = 16;
    id.sectorsPerTrack = 63;
    id.totalSectors = 0x0FFFFFFF;
    id.attributeCount = 2;
    id.attributes.resize(2);
    Golden<94> g;
    g.ascii(4, "WDC");
    g.ascii(45, "WD-WCAWF1234567");
    g.ascii(66, "01.03B01");
    g.le(75, 41, 4);
    g.le(79, 41, 2);
    g.u8(81, 1);
    g.u8(82, 2);
    g.le(83, 16383, 2);
    g.le(85, 16, 2);
    g.le(87, 63, 2);
    g.le(89, 0x0FFFFFFF, 4);
    g.u8(93, 2);
    EXPECT_EQ(SerializeDiskIdentity(id), g.b);
    DiskIdentity back;
    ASSERT_TRUE(ParseDiskIdentity(g.b, back));
    EXPECT_EQ(back.model, "WDC");
    EXPECT_EQ(back.serial, "WD-WCAWF1234567");
    EXPECT_EQ(back.firmware, "01.03B01");
    EXPECT_EQ(back.totalSectors, 0x0FFFFFFFu);
    EXPECT_EQ(back.attributeCount, 2);

    SmartAttribute a;
    a.id = 194;
    a.name = "Temperature";
    a.value = 100;
    a.threshold = 0;
    a.worst = 253;
    a.status = SMART_STATUS_OK;
    Golden<98> ga;
    ga.u8(4, 194);
    ga.utf16(5, u"Temperature");
    ga.le(85, 100, 4);
    ga.le(89, 0, 4);
    ga.le(93, 253, 4);
    ga.u8(97, 1);
    EXPECT_EQ(SerializeSmartAttribute(a), ga.b);
    SmartAttribute aback;
    ASSERT_TRUE(ParseSmartAttribute(ga.b, aback));
    EXPECT_EQ(aback.name, "Temperature");
    EXPECT_EQ(aback.worst, 253u);
}

TEST(DriveRecords, LongTextsAreCutWithTheirTerminatorKept) {
    VolumeDetail v;
    // 40 characters into a 32-unit field: 31 kept, unit 31 is the terminator.
    v.rootPath = std::string(40, 'x');
    // A surrogate pair that would straddle the cut is dropped whole.
    v.label = std::string(31, 'a') + "\xF0\x9F\x98\x80";  // 31 units + U+1F600 (2 units) into 33
    auto b = SerializeVolumeDetail(v);
    VolumeDetail back;
    ASSERT_TRUE(ParseVolumeDetail(b, back));
    EXPECT_EQ(back.rootPath, std::string(31, 'x'));
    EXPECT_EQ(b[1 + 62], 0);
    EXPECT_EQ(back.label, std::string(31, 'a'));
    // An identity model longer than 40 characters keeps its zero at byte 44.
    DiskIdentity id;
    id.model = std::string(50, 'M');
    auto ib = SerializeDiskIdentity(id);
    EXPECT_EQ(ib[44], 0);
    DiskIdentity idBack;
    ASSERT_TRUE(ParseDiskIdentity(ib, idBack));
    EXPECT_EQ(idBack.model.size(), 40u);
}

TEST(DriveRecords, ShortSpansAreRefused) {
    std::vector<uint8_t> tooShort(100);
    DriveNode n;
    DiskDetail d;
    VolumeDetail v;
    DiskIdentity i;
    SmartAttribute a;
    EXPECT_FALSE(ParseDriveNode(tooShort, n));
    EXPECT_FALSE(ParseDiskDetail(tooShort, d));
    EXPECT_FALSE(ParseVolumeDetail(tooShort, v));
    EXPECT_FALSE(ParseDiskIdentity(std::span<const uint8_t>(tooShort.data(), 93), i));
    EXPECT_FALSE(ParseSmartAttribute(std::span<const uint8_t>(tooShort.data(), 97), a));
}

TEST(DriveRecords, FormatSectorSizeTable) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {700 * 1024, "700.00 KB"},
        {uint64_t{1} << 30, "1.00 GB"},
        {(uint64_t{1} << 30) - 512, "1024.00 MB"},  // 1 GiB less one sector
        {0, "0.00 KB"},
        {uint64_t{1} << 20, "1.00 MB"},
        {500107862016ull, "465.76 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSectorSize(c.bytes / 512), c.text) << c.bytes;
    }
    EXPECT_EQ(FormatVolumeSize((uint64_t{1} << 30) - 1), "1024.00 MB");
    EXPECT_EQ(FormatVolumeSize(700 * 1024), "700.00 KB");
}

TEST(DriveRecords, KindAndCodeClassification) {
    for (uint8_t k : {NODE_FIXED_DISK, NODE_REMOVABLE_DISK, NODE_OPTICAL_DRIVE, NODE_DISK_IMAGE, NODE_REMOVABLE_IMAGE,
                      NODE_RAID_DRIVE, NODE_REMOTE_DISK})
        EXPECT_TRUE(IsDiskKind(k)) << int(k);
    for (uint8_t k :
         {NODE_VOLUME, NODE_LOST_DEEP, NODE_VOLUME_IMAGE, NODE_IMAGE_VOLUME, NODE_RAW_VOLUME, NODE_REMOTE_VOLUME})
        EXPECT_FALSE(IsDiskKind(k)) << int(k);
    // Disk-like: the DiskDetail kinds and the optical image; nothing else of the 24 codes.
    for (uint8_t k = 0; k < 24; ++k) EXPECT_EQ(IsDiskLikeKind(k), IsDiskKind(k) || k == NODE_OPTICAL_IMAGE) << int(k);
    EXPECT_TRUE(IsDiskLikeKind(NODE_OPTICAL_DRIVE));
    EXPECT_TRUE(IsDiskLikeKind(NODE_OPTICAL_IMAGE));
    EXPECT_FALSE(IsDiskKind(NODE_OPTICAL_IMAGE));
    EXPECT_TRUE(IsDeepLostKind(NODE_LOST_DEEP));
    EXPECT_TRUE(IsDeepLostKind(NODE_IMAGE_LOST_DEEP));
    EXPECT_TRUE(IsDeepLostKind(NODE_RAID_LOST_DEEP));
    EXPECT_TRUE(IsDeepLostKind(NODE_REMOTE_LOST_DEEP));
    EXPECT_FALSE(IsDeepLostKind(NODE_LOST_QUICK));
    for (uint8_t c : {uint8_t{7}, uint8_t{0x42}, uint8_t{0x86}, uint8_t{0x87}}) EXPECT_TRUE(IsNtfsFsCode(c));
    EXPECT_FALSE(IsNtfsFsCode(FS_CODE_EXFAT));
}

TEST(DriveRecords, ListHelpersFreeAndAppend) {
    DriveNode* head = nullptr;
    for (uint16_t i = 0; i < 5; ++i) {
        auto* n = new DriveNode;
        n->id = i;
        n->detail = VolumeDetail{};
        n->Volume()->deepData.assign(1000, i);
        AppendDriveNode(head, n);
    }
    EXPECT_EQ(CountDriveNodes(head), 5u);
    EXPECT_EQ(LastDriveNode(head)->id, 4);
    EXPECT_TRUE(DriveListHolds(head, LastDriveNode(head)));
    DriveNode stranger;
    EXPECT_FALSE(DriveListHolds(head, &stranger));
    EXPECT_FALSE(DriveListHolds(head, nullptr));
    DriveNode* last = LastDriveNode(head);
    last->next = head;  // a damaged, cyclic list still ends the walk
    EXPECT_FALSE(DriveListHolds(head, &stranger));
    last->next = nullptr;
    FreeDriveList(head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(LastDriveNode(nullptr), nullptr);
}

}  // namespace
}  // namespace morvane
