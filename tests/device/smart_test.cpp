// Identity and SMART decoding from canned 512-byte ATA pages.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "TestPaths.h"
#include "device/DiskIdentity.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"

namespace morvane {
namespace {

// IDENTIFY text fields hold two characters per word, the first in the high
// byte.
void PutAtaString(uint8_t* page, size_t byteOffset, size_t length, const std::string& text) {
    std::string padded = text;
    padded.resize(length, ' ');
    for (size_t i = 0; i < length; i += 2) {
        page[byteOffset + i] = static_cast<uint8_t>(padded[i + 1]);
        page[byteOffset + i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

void PutWord(uint8_t* page, size_t word, uint16_t value) {
    page[2 * word] = static_cast<uint8_t>(value);
    page[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

struct IdentifyPage {
    uint8_t b[512] = {};
    IdentifyPage() {
        PutWord(b, 1, 16383);
        PutWord(b, 3, 16);
        PutWord(b, 6, 63);
        PutWord(b, 60, 0xFFFF);
        PutWord(b, 61, 0x0FFF);
        PutWord(b, 82, 0x0001);  // SMART supported
        PutWord(b, 85, 0x0001);  // SMART enabled
        PutAtaString(b, 54, 40, "WDC WD5000AAKS-00V1A0");
        PutAtaString(b, 20, 20, "     WD-WCAWF1234567");
        PutAtaString(b, 46, 8, "01.03B01");
    }
};

struct SmartEntry {
    uint8_t id, value, worst, raw0, threshold;
};

struct SmartPages {
    uint8_t data[512] = {};
    uint8_t thresholds[512] = {};
    void Set(size_t slot, const SmartEntry& e) {
        uint8_t* d = data + 2 + 12 * slot;
        d[0] = e.id;
        d[1] = 0x33;
        d[3] = e.value;
        d[4] = e.worst;
        d[5] = e.raw0;
        uint8_t* t = thresholds + 2 + 12 * slot;
        t[0] = e.id;
        t[1] = e.threshold;
    }
};

TEST(IdentifyText, AlignmentRules) {
    struct Case {
        std::string stored;
        size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"WDC WD5000AAKS", 40, "WDC"},                    // left-aligned: the first word
        {"     WD-WCAWF1234567", 20, "WD-WCAWF1234567"},  // right-aligned: the last word
        {"ST3500418AS", 40, "ST3500418AS"},               // one word padded
        {"ABCDEFGH", 8, "ABCDEFGH"},                      // no space: the whole field
        {"", 20, ""},                                     // blank
        {"  X 123", 8, "123"},                            // second character a space
    };
    for (const Case& c : cases) {
        uint8_t field[64] = {};
        PutAtaString(field, 0, c.length, c.stored);
        EXPECT_EQ(IdentifyText(field, c.length), c.expected) << '"' << c.stored << '"';
    }
}

TEST(IdentifyPageDecode, GeometryTextsAndSize) {
    IdentifyPage p;
    DiskIdentity id;
    DecodeIdentifyPage(p.b, false, id);
    EXPECT_EQ(id.model, "WDC");
    EXPECT_EQ(id.serial, "WD-WCAWF1234567");
    EXPECT_EQ(id.firmware, "01.03B01");
    EXPECT_EQ(id.cylinders, 16383);
    EXPECT_EQ(id.heads, 16);
    EXPECT_EQ(id.sectorsPerTrack, 63);
    EXPECT_EQ(id.totalSectors, 0x0FFFFFFFu);
    EXPECT_TRUE(IdentifySmartSupported(p.b));
    EXPECT_TRUE(IdentifySmartEnabled(p.b));

    // A packet device fills its texts and size, no geometry.
    DiskIdentity atapi;
    DecodeIdentifyPage(p.b, true, atapi);
    EXPECT_EQ(atapi.model, "WDC");
    EXPECT_EQ(atapi.totalSectors, 0x0FFFFFFFu);
    EXPECT_EQ(atapi.cylinders, 0);
    EXPECT_EQ(atapi.heads, 0);
}

TEST(SmartAttributes, ListNamesCountAndTemperature) {
    SmartPages p;
    p.Set(0, {1, 200, 200, 0, 51});
    p.Set(1, {3, 180, 175, 0, 21});
    p.Set(5, {194, 110, 90, 38, 0});  // gaps with id 0 do not end the table
    SmartListSummary s;
    auto list = BuildSmartAttributeList(p.data, p.thresholds, s);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(list[0].name, "Raw Read Error Rate");
    EXPECT_EQ(list[1].name, "Spin Up Time");
    EXPECT_EQ(list[2].name, "Temperature");
    EXPECT_EQ(list[0].threshold, 51u);
    EXPECT_EQ(list[1].worst, 175u);
    EXPECT_EQ(s.temperature, 38);
    EXPECT_EQ(SmartTemperature(p.data), 38u);
    EXPECT_EQ(s.status, SMART_STATUS_OK);
}

TEST(SmartAttributes, NamesByIdTable) {
    struct Case {
        uint8_t id;
        int stringId;
        const char* name;
    };
    const Case cases[] = {
        {1, 156, "Raw Read Error Rate"},   {12, 167, "Power Cycle Count"},    {191, 168, "Gsence Error Rate"},
        {195, 172, "(Unknown Attribute)"}, {204, 181, "Raw Read Error Rate"}, {209, 186, "Offline Seek Performance"},
        {230, 187, "(Unknown Attribute)"}, {13, 187, "(Unknown Attribute)"},  {190, 187, "(Unknown Attribute)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SmartAttributeStringId(c.id), c.stringId) << int(c.id);
        EXPECT_EQ(SmartAttributeName(c.id), c.name) << int(c.id);
    }
}

TEST(SmartAttributes, StatusAgainstThreshold) {
    struct Case {
        uint8_t value, threshold, nodeStatus;
    };
    const Case cases[] = {
        {100, 100, SMART_STATUS_WARNING}, {101, 100, SMART_STATUS_OK}, {99, 100, SMART_STATUS_FAILED}};
    for (const Case& c : cases) {
        SmartPages p;
        p.Set(0, {5, c.value, c.value, 0, c.threshold});
        p.Set(1, {9, 100, 100, 0, 0});
        SmartListSummary s;
        auto list = BuildSmartAttributeList(p.data, p.thresholds, s);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].status, c.nodeStatus) << int(c.value);
        EXPECT_EQ(s.status, c.nodeStatus) << int(c.value);  // the worst node decides
    }
    // Without a threshold page every threshold reads 0.
    SmartPages p;
    p.Set(0, {5, 0, 0, 0, 9});
    SmartListSummary s;
    auto list = BuildSmartAttributeList(p.data, nullptr, s);
    EXPECT_EQ(list[0].threshold, 0u);
    EXPECT_EQ(list[0].status, SMART_STATUS_WARNING);
    // No attributes: status 0.
    SmartPages empty;
    BuildSmartAttributeList(empty.data, empty.thresholds, s);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.status, SMART_STATUS_NONE);
}

// A transport that answers from canned pages.
class CannedAta : public AtaTransport {
public:
    bool packet = false, identifyOk = true, dataOk = true, thresholdsOk = true;
    IdentifyPage identify;
    SmartPages smart;
    int smartReads = 0;
    bool IsPacketDevice() const override { return packet; }
    bool Identify(uint8_t page[512]) override {
        std::memcpy(page, identify.b, 512);
        return identifyOk;
    }
    bool SmartReadData(uint8_t page[512]) override {
        ++smartReads;
        std::memcpy(page, smart.data, 512);
        return dataOk;
    }
    bool SmartReadThresholds(uint8_t page[512]) override {
        std::memcpy(page, smart.thresholds, 512);
        return thresholdsOk;
    }
};

TEST(QueryIdentifyAndSmart, FullSequence) {
    CannedAta ata;
    ata.smart.Set(0, {194, 100, 100, 45, 0});
    ata.smart.Set(1, {5, 100, 100, 0, 100});
    DiskIdentity id;
    ASSERT_EQ(QueryIdentifyAndSmart(ata, id), 1);
    EXPECT_EQ(id.model, "WDC");
    EXPECT_EQ(id.smartEnabled, 1);
    EXPECT_EQ(id.temperature, 45u);
    EXPECT_EQ(id.attrTemperature, 45);
    EXPECT_EQ(id.attributeCount, 2);
    EXPECT_EQ(id.smartStatus, SMART_STATUS_WARNING);
    ASSERT_EQ(id.attributes.size(), 2u);
}

TEST(QueryIdentifyAndSmart, NotAvailablePaths) {
    {  // IDENTIFY refused: nothing.
        CannedAta ata;
        ata.identifyOk = false;
        DiskIdentity id;
        EXPECT_EQ(QueryIdentifyAndSmart(ata, id), 0);
        EXPECT_TRUE(id.model.empty());
    }
    {  // A packet device gets no SMART read and no geometry.
        CannedAta ata;
        ata.packet = true;
        DiskIdentity id;
        EXPECT_EQ(QueryIdentifyAndSmart(ata, id), 1);
        EXPECT_EQ(ata.smartReads, 0);
        EXPECT_EQ(id.cylinders, 0);
        EXPECT_EQ(id.model, "WDC");
    }
    {  // SMART switched off on the drive: not switched on, not read.
        CannedAta ata;
        PutWord(ata.identify.b, 85, 0);
        DiskIdentity id;
        EXPECT_EQ(QueryIdentifyAndSmart(ata, id), 1);
        EXPECT_EQ(id.smartEnabled, 0);
        EXPECT_EQ(ata.smartReads, 0);
        EXPECT_EQ(id.smartStatus, SMART_STATUS_NONE);
    }
    {  // SMART READ DATA refused: enabled, no attributes, status 0.
        CannedAta ata;
        ata.dataOk = false;
        DiskIdentity id;
        EXPECT_EQ(QueryIdentifyAndSmart(ata, id), 1);
        EXPECT_EQ(id.smartEnabled, 1);
        EXPECT_TRUE(id.attributes.empty());
        EXPECT_EQ(id.smartStatus, SMART_STATUS_NONE);
    }
}

TEST(QueryIdentifyAndSmart, ImageFileHasNoPassThrough) {
    // A regular file takes no SG_IO: the "not available" path.
    EXPECT_EQ(OpenSgIoAtaTransport("/proc/self/exe"), nullptr);
    EXPECT_EQ(OpenSgIoAtaTransport("/nonexistent/device"), nullptr);
}

// Where a saved scan's source disk is attached now. An image is known by its
// file's name; a fixed disk with no model or serial of its own (a virtual
// disk) matches a record without one by its size, and never a record that
// names another disk.
TEST(FindSavedSourceDisk, ByIdentityOrByTheSizeOfADiskWithoutOne) {
    test::TempDir dir;
    auto file = [&](const char* name, uint64_t sectors) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary).seekp(static_cast<std::streamoff>(sectors * 512 - 1)).put('\0');
        return path;
    };
    DeviceMap map;
    auto add = [&](uint8_t byte, const std::string& path, bool image, uint64_t sectors, const char* model,
                   const char* serial) {
        DiskEntry d;
        d.driveByte = byte;
        d.devicePath = path;
        d.name = path.substr(path.find_last_of('/') + 1);
        d.isImage = image;
        d.sizeBytes = sectors * 512;
        d.model = model;
        d.serial = serial;
        map.disks.push_back(d);
    };
    add(0x80, file("scanned.img", 64), true, 64, "", "");
    add(0x81, file("vda", 128), false, 128, "", "");
    add(0x82, file("sdb", 256), false, 256, "WDCX", "S1");
    // An image numbered after many loop devices (disk 40).
    add(0x80 + 40, file("late.img", 32), true, 32, "", "");
    SetDeviceMap(map);

    struct Case {
        SavedDiskIdentity saved;
        int drive;
    };
    const Case cases[] = {
        {{"scanned.img", "", "", 64}, 0x80},
        {{"other.img", "", "", 64}, -1},  // another image of the same size
        {{"", "", "", 128}, 0x81},
        {{"", "", "", 99}, -1},
        {{"WDCX", "S1", "", 256}, 0x82},
        {{"WDCX", "S2", "", 256}, -1},
        {{"Some disk", "S9", "", 128}, -1},  // a named disk is never taken for an anonymous one
        {{"late.img", "", "", 32}, 0x80 + 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindSavedSourceDisk(c.saved), c.drive) << c.saved.model << "/" << c.saved.totalSectors;

    uint8_t header[1024] = {};
    std::memcpy(header + 878, "WDCX", 4);
    std::memcpy(header + 919, "S1", 2);
    header[949] = 0x00;
    header[950] = 0x01;  // 256 sectors
    const SavedDiskIdentity read = SavedDiskIdentityOf(header);
    EXPECT_EQ(read.model, "WDCX");
    EXPECT_EQ(read.serial, "S1");
    EXPECT_EQ(read.totalSectors, 256u);
    SetDeviceMap(DeviceMap{});
}

}  // namespace
}  // namespace morvane
