// Reading optical sectors: which command a read sends and how many, where
// the payload of raw and Mode 2 sectors lies, the cooked fallback, image
// files, the sector list of a found file and UDF embedded data.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "TestPaths.h"
#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalFiling.h"
#include "optical/OpticalRead.h"
#include "platform/ByteReader.h"
#include "scan/FoundItem.h"

namespace morvane::test {
namespace {

// The byte at offset k of sector lba (k counts from the start of the raw
// sector): every payload can be checked against where it came from.
uint8_t Pat(uint32_t lba, size_t k) { return static_cast<uint8_t>(lba * 13 + k * 7 + (k >> 8)); }

struct SectorKind {
    uint8_t mode = 1;
    uint8_t submode = 0;
};

std::vector<uint8_t> RawSector(uint32_t lba, SectorKind kind) {
    std::vector<uint8_t> s(kRawSector);
    for (size_t k = 0; k < s.size(); ++k) s[k] = Pat(lba, k);
    s[0] = 0;
    std::memset(s.data() + 1, 0xFF, 10);
    s[11] = 0;
    const Msf m = LbaToMsf(lba);
    s[12] = ToBcd(m.minute);
    s[13] = ToBcd(m.second);
    s[14] = ToBcd(m.frame);
    s[15] = kind.mode;
    if (kind.mode == 2) {
        for (int copy = 0; copy < 2; ++copy) {
            s[16 + copy * 4] = 0;
            s[17 + copy * 4] = 0;
            s[18 + copy * 4] = kind.submode;
            s[19 + copy * 4] = 0;
        }
    }
    return s;
}

// A drive that answers READ CD (whole sectors, or CD-DA user data) and
// READ(10) (the 2048 bytes at 16) from RawSector, records what it was asked
// and fails the sectors it is told to.
class FakeDrive : public MmcTransport {
public:
    std::map<uint32_t, SectorKind> kinds;  // default: Mode 1
    std::set<uint32_t> failing;
    MmcResult failure{MmcStatus::CheckCondition, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0, 0};
    size_t shortAnswer = 0;  // bytes left out of every answer
    size_t cookedShortBy = 0;
    std::vector<std::vector<uint8_t>> cdbs;
    std::vector<unsigned> timeouts;
    std::vector<std::pair<uint64_t, size_t>> cookedReads;

    SectorKind KindOf(uint32_t lba) const {
        auto it = kinds.find(lba);
        return it == kinds.end() ? SectorKind{} : it->second;
    }
    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override {
        cdbs.emplace_back(cdb.begin(), cdb.end());
        timeouts.push_back(timeoutMs);
        const uint32_t lba = bytes::Be32(cdb, 2);
        uint32_t count = 0;
        size_t per = 0, skip = 0;
        if (cdb[0] == MMC_READ_CD) {
            count = static_cast<uint32_t>(cdb[6]) << 16 | cdb[7] << 8 | cdb[8];
            per = kRawSector;
        } else if (cdb[0] == MMC_READ_10) {
            count = bytes::Be16(cdb, 7);
            per = kCookedSector;
            skip = 16;
        } else {
            return {MmcStatus::CheckCondition, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0, 0};
        }
        for (uint32_t i = 0; i < count; ++i)
            if (failing.count(lba + i)) return failure;
        size_t done = 0;
        for (uint32_t i = 0; i < count && done < dataIn.size(); ++i) {
            const auto raw = RawSector(lba + i, KindOf(lba + i));
            const size_t n = std::min(per, dataIn.size() - done);
            std::memcpy(dataIn.data() + done, raw.data() + skip, n);
            done += n;
        }
        return {MmcStatus::Good, 0, 0, 0, done - std::min(done, shortAnswer)};
    }
    MmcResult ReadCooked(uint64_t byteOffset, std::span<uint8_t> out) override {
        cookedReads.emplace_back(byteOffset, out.size());
        const uint32_t lba = static_cast<uint32_t>(byteOffset / kCookedSector);
        for (size_t i = 0; i * kCookedSector < out.size(); ++i) {
            const auto raw = RawSector(lba + static_cast<uint32_t>(i), {});
            std::memcpy(out.data() + i * kCookedSector, raw.data() + 16, kCookedSector);
        }
        return {MmcStatus::Good, 0, 0, 0, out.size() - cookedShortBy};
    }
    std::string Name() const override { return "fake drive"; }
};

// Whether buffer[at, at + len) holds sector lba's bytes from offset skip.
bool HoldsPayload(std::span<const uint8_t> buffer, size_t at, uint32_t lba, size_t skip, size_t len) {
    if (at + len > buffer.size()) return false;
    for (size_t k = 0; k < len; ++k) {
        const size_t src = skip + k;
        // Header bytes differ by sector kind; compare only the pattern area.
        if (src >= 24 && buffer[at + k] != Pat(lba, src)) return false;
    }
    return true;
}

TEST(OpticalReadSectors, CommandsAndCountsPerRequest) {
    struct Case {
        uint8_t family;
        int readKind;
        uint8_t mode;
        uint32_t count;
        uint8_t opcode;
        size_t commands;
    };
    const Case cases[] = {
        {MEDIA_CD, 1, OPTICAL_MODE_1, 50, MMC_READ_10, 1},      {MEDIA_CD, 1, OPTICAL_MODE_1, 51, MMC_READ_10, 51},
        {MEDIA_CD, 1, OPTICAL_MODE_RAW, 50, MMC_READ_CD, 1},    {MEDIA_CD, 1, OPTICAL_MODE_2, 3, MMC_READ_CD, 1},
        {MEDIA_CD, 1, OPTICAL_MODE_2_FORM2, 1, MMC_READ_CD, 1}, {MEDIA_CD, 2, OPTICAL_MODE_RAW, 2, MMC_READ_10, 1},
        {MEDIA_CD, 3, OPTICAL_MODE_2, 2, MMC_READ_10, 1},       {MEDIA_DVD, 1, OPTICAL_MODE_RAW, 2, MMC_READ_10, 1},
        {MEDIA_BD, 1, OPTICAL_MODE_2, 60, MMC_READ_10, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << int(c.family) << " kind " << c.readKind << " mode "
                                        << int(c.mode) << " count " << c.count);
        FakeDrive drive;
        OpticalSectorReader reader(&drive, c.family);
        std::vector<uint8_t> buf(size_t{c.count} * kRawSector);
        EXPECT_EQ(reader.OpticalReadSectors(buf, 100, c.count, c.mode, c.readKind), 1);
        ASSERT_EQ(drive.cdbs.size(), c.commands);
        const uint32_t perCommand = c.commands == 1 ? c.count : 1;
        for (size_t i = 0; i < drive.cdbs.size(); ++i) {
            const auto& cdb = drive.cdbs[i];
            EXPECT_EQ(cdb[0], c.opcode);
            EXPECT_EQ(bytes::Be32(cdb, 2), 100 + (c.commands == 1 ? 0 : i));
            if (c.opcode == MMC_READ_CD) {
                EXPECT_EQ(cdb[1], READ_CD_ANY_TYPE);
                EXPECT_EQ(cdb[9], READ_CD_WHOLE_SECTOR);
                EXPECT_EQ(bytes::BeN<3>(cdb, 6), perCommand);
            } else {
                EXPECT_EQ(bytes::Be16(cdb, 7), perCommand);
            }
            EXPECT_EQ(drive.timeouts[i], kMmcReadTimeoutMs);
        }
    }
}

TEST(OpticalReadSectors, UndefinedModesKindsAndShortBuffersSendNothing) {
    struct Case {
        uint8_t family;
        int readKind;
        uint8_t mode;
        size_t bufferBytes;
    };
    const Case cases[] = {
        {MEDIA_CD, 1, 3, 4 * kRawSector},               // no such data mode
        {MEDIA_CD, 4, OPTICAL_MODE_1, 4 * kRawSector},  // no such read kind
        {MEDIA_CD, 0, OPTICAL_MODE_1, 4 * kRawSector},
        {MEDIA_HD_DVD, 1, OPTICAL_MODE_1, 4 * kRawSector},  // family without a command
        {MEDIA_CD, 1, OPTICAL_MODE_1, 4 * kCookedSector - 1},
        {MEDIA_CD, 1, OPTICAL_MODE_RAW, 4 * kRawSector - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << int(c.family) << " kind " << c.readKind << " mode "
                                        << int(c.mode) << " buffer " << c.bufferBytes);
        FakeDrive drive;
        OpticalSectorReader reader(&drive, c.family);
        std::vector<uint8_t> buf(c.bufferBytes, 0xAB);
        EXPECT_EQ(reader.OpticalReadSectors(buf, 7, 4, c.mode, c.readKind), 0);
        EXPECT_TRUE(drive.cdbs.empty());
        EXPECT_TRUE(drive.cookedReads.empty());
        EXPECT_EQ(bytes::Be32(buf, 0), 0u);
        EXPECT_EQ(buf[4], 0xAB);  // only the first four bytes are touched
        // The same over the one-by-one path.
        std::vector<uint8_t> big(c.bufferBytes, 0xAB);
        EXPECT_EQ(reader.OpticalReadSectorsOneByOne(7, 60, big, c.mode, c.readKind), 0);
        EXPECT_TRUE(drive.cdbs.empty());
    }
}

TEST(OpticalReadSectors, PayloadOfRawAndCookedReads) {
    FakeDrive drive;
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(3 * kRawSector);
    ASSERT_EQ(reader.OpticalReadSectors(buf, 20, 3, OPTICAL_MODE_RAW, 1), 1);
    EXPECT_EQ(reader.SectorSize(), int(3 * kRawSector));
    EXPECT_EQ(buf[15], 1);                           // the mode byte of the first sector
    EXPECT_EQ(buf[kRawSector + 100], Pat(21, 100));  // whole sectors back to back
    ASSERT_EQ(reader.OpticalReadSectors(buf, 20, 3, OPTICAL_MODE_1, 1), 1);
    EXPECT_EQ(reader.SectorSize(), int(3 * kCookedSector));
    EXPECT_TRUE(HoldsPayload(buf, 2 * kCookedSector, 22, 16, kCookedSector));
}

TEST(OpticalReadSectors, Mode2PayloadFollowsEachSectorsHeader) {
    struct Case {
        SectorKind kind;
        uint8_t dataMode;
        size_t skip, payload;
    };
    const Case cases[] = {
        {{2, 0x20}, OPTICAL_MODE_2, 24, kForm2Payload},        // Form 2
        {{2, 0x08}, OPTICAL_MODE_2, 24, kCookedSector},        // Form 1
        {{1, 0}, OPTICAL_MODE_2, 16, kCookedSector},           // a Mode 1 sector read as Mode 2
        {{2, 0x08}, OPTICAL_MODE_2_FORM2, 24, kCookedSector},  // the header wins over the mode asked
        {{0, 0}, OPTICAL_MODE_2_FORM2, 24, kForm2Payload},     // no mode byte: the mode asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sector mode " << int(c.kind.mode) << " submode " << int(c.kind.submode)
                                        << " data mode " << int(c.dataMode));
        for (uint32_t count : {1u, 3u, 51u}) {
            FakeDrive drive;
            for (uint32_t i = 0; i < count; ++i) drive.kinds[500 + i] = c.kind;
            OpticalSectorReader reader(&drive, MEDIA_CD);
            std::vector<uint8_t> buf(count * kForm2Payload, 0);
            ASSERT_EQ(reader.OpticalReadSectors(buf, 500, count, c.dataMode, 1), 1) << count;
            EXPECT_EQ(reader.SectorSize(), int(c.payload));
            // Every sector's payload is delivered, sector i at i x payload.
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_TRUE(HoldsPayload(buf, i * c.payload, 500 + i, c.skip, c.payload)) << "sector " << i;
        }
    }
}

TEST(OpticalReadSectors, Form2SectorThatDoesNotFitTheBufferFails) {
    FakeDrive drive;
    drive.kinds[9] = {2, 0x20};
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(kCookedSector, 0x55);  // room for a Form 1 payload only
    EXPECT_EQ(reader.OpticalReadSectors(buf, 9, 1, OPTICAL_MODE_2, 1), 0);
    EXPECT_EQ(bytes::Be32(buf, 0), 0u);
    EXPECT_EQ(buf[4], 0x55);
}

TEST(OpticalReadSectors, CookedFallbackAtA64BitOffset) {
    // Sectors beyond 1,048,575 lie past byte 2^31.
    const uint32_t first = 1'048'576 + 5;
    FakeDrive drive;
    drive.failing = {first + 1};
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(4 * kCookedSector);
    ASSERT_EQ(reader.OpticalReadSectors(buf, first, 4, OPTICAL_MODE_1, 1), 1);
    ASSERT_EQ(drive.cookedReads.size(), 1u);
    EXPECT_EQ(drive.cookedReads[0].first, uint64_t{first} * 2048);
    EXPECT_GT(drive.cookedReads[0].first, uint64_t{1} << 31);
    EXPECT_EQ(drive.cookedReads[0].second, 4 * kCookedSector);
    EXPECT_EQ(reader.SectorSize(), int(4 * kCookedSector));
    EXPECT_TRUE(HoldsPayload(buf, 3 * kCookedSector, first + 3, 16, kCookedSector));

    // The one-by-one path falls back per sector, at that sector's offset.
    std::vector<uint8_t> many(60 * kCookedSector);
    drive.cookedReads.clear();
    ASSERT_EQ(reader.OpticalReadSectorsOneByOne(first, 60, many, OPTICAL_MODE_1, 1), 1);
    ASSERT_EQ(drive.cookedReads.size(), 1u);
    EXPECT_EQ(drive.cookedReads[0], std::make_pair(uint64_t{first + 1} * 2048, kCookedSector));
    EXPECT_TRUE(HoldsPayload(many, kCookedSector, first + 1, 16, kCookedSector));
    EXPECT_EQ(reader.SectorSize(), int(kCookedSector));
}

TEST(OpticalReadSectors, WhenTheFallbackIsNotTried) {
    struct Case {
        const char* what;
        uint8_t mode;
        MmcResult failure;
        size_t cookedShortBy;
        bool fallback;
    };
    const MmcResult medium{MmcStatus::CheckCondition, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0, 0};
    const Case cases[] = {
        {"medium error, short cooked read", OPTICAL_MODE_1, medium, 1, true},
        {"illegal request",
         OPTICAL_MODE_1,
         {MmcStatus::CheckCondition, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0, 0},
         0,
         false},
        {"timeout", OPTICAL_MODE_1, {MmcStatus::Timeout, 0, 0, 0, 0}, 0, false},
        {"transport", OPTICAL_MODE_1, {MmcStatus::TransportError, 0, 0, 0, 0}, 0, false},
        {"raw read", OPTICAL_MODE_RAW, medium, 0, false},
        {"mode 2 read", OPTICAL_MODE_2, medium, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDrive drive;
        drive.failing = {3};
        drive.failure = c.failure;
        drive.cookedShortBy = c.cookedShortBy;
        OpticalSectorReader reader(&drive, MEDIA_CD);
        std::vector<uint8_t> buf(2 * kRawSector, 0x77);
        EXPECT_EQ(reader.OpticalReadSectors(buf, 2, 2, c.mode, 1), 0);
        EXPECT_EQ(drive.cookedReads.size(), c.fallback ? 1u : 0u);
        EXPECT_EQ(bytes::Be32(buf, 0), 0u);
    }
}

TEST(OpticalReadSectors, ShortAnswerIsAFailure) {
    FakeDrive drive;
    drive.shortAnswer = 1;
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(2 * kRawSector);
    EXPECT_EQ(reader.OpticalReadSectors(buf, 2, 2, OPTICAL_MODE_RAW, 1), 0);
    // A cooked read falls back to the block device, which answers in full.
    EXPECT_EQ(reader.OpticalReadSectors(buf, 2, 2, OPTICAL_MODE_1, 1), 1);
    EXPECT_EQ(drive.cookedReads.size(), 1u);
}

TEST(OpticalReadSectors, OneByOneGoesOnPastAFailedSector) {
    FakeDrive drive;
    drive.failing = {10, 12};
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(4 * kRawSector, 0xEE);
    // Sector 12 is the last one read: its failure is the result.
    EXPECT_EQ(reader.OpticalReadSectorsOneByOne(9, 4, buf, OPTICAL_MODE_RAW, 1), 0);
    EXPECT_EQ(drive.cdbs.size(), 4u);
    EXPECT_EQ(bytes::Be32(buf, 0), 0u);                  // a failure zeroed the head
    EXPECT_EQ(buf[kRawSector + 100], 0xEE);              // sector 10 left as it was
    EXPECT_EQ(buf[2 * kRawSector + 100], Pat(11, 100));  // sector 11 read
    // The last sector read: success.
    drive.failing = {10};
    EXPECT_EQ(reader.OpticalReadSectorsOneByOne(9, 4, buf, OPTICAL_MODE_RAW, 1), 1);
    EXPECT_EQ(reader.SectorSize(), int(kRawSector));
    EXPECT_EQ(reader.OpticalReadSectorsOneByOne(9, 0, buf, OPTICAL_MODE_RAW, 1), 0);
}

TEST(OpticalReadSectors, NoDriveFails) {
    OpticalSectorReader reader(nullptr, MEDIA_CD);
    std::vector<uint8_t> buf(kRawSector, 1);
    EXPECT_EQ(reader.OpticalReadSectors(buf, 0, 1, OPTICAL_MODE_1, 1), 0);
    EXPECT_EQ(bytes::Be32(buf, 0), 0u);
    EXPECT_EQ(reader.ReadRawAudioSectors(0, 1, buf), 0);
}

TEST(ReadRawAudioSectors, CddaCommandsOfAtMost50Sectors) {
    FakeDrive drive;
    OpticalSectorReader reader(&drive, MEDIA_CD);
    std::vector<uint8_t> buf(120 * kRawSector);
    ASSERT_EQ(reader.ReadRawAudioSectors(1000, 120, buf), 1);
    ASSERT_EQ(drive.cdbs.size(), 3u);
    const uint32_t counts[] = {50, 50, 20};
    for (size_t i = 0; i < 3; ++i) {
        const auto& cdb = drive.cdbs[i];
        EXPECT_EQ(cdb[0], MMC_READ_CD);
        EXPECT_EQ((cdb[1] >> 2) & 0x07, READ_CD_CDDA);
        EXPECT_EQ(cdb[9], READ_CD_USER_DATA);
        EXPECT_EQ(bytes::Be32(cdb, 2), 1000 + 50 * i);
        EXPECT_EQ(bytes::BeN<3>(cdb, 6), counts[i]);
    }
    EXPECT_EQ(buf[119 * kRawSector + 40], Pat(1119, 40));
    EXPECT_EQ(reader.SectorSize(), int(120 * kRawSector));

    // Short answers, failing sectors and small buffers fail.
    drive.shortAnswer = 2;
    EXPECT_EQ(reader.ReadRawAudioSectors(1000, 2, buf), 0);
    drive.shortAnswer = 0;
    drive.failing = {1001};
    EXPECT_EQ(reader.ReadRawAudioSectors(1000, 2, buf), 0);
    const size_t sent = drive.cdbs.size();
    EXPECT_EQ(reader.ReadRawAudioSectors(1000, 2, std::span<uint8_t>(buf).first(2 * kRawSector - 1)), 0);
    EXPECT_EQ(drive.cdbs.size(), sent);
}

// ---- image files ----

class ImageFile {
public:
    ImageFile(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& sectors) : m_path(path) {
        std::ofstream out(path, std::ios::binary);
        for (const auto& s : sectors) out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::vector<uint8_t> CookedOf(uint32_t lba) {
    const auto raw = RawSector(lba, {});
    return {raw.begin() + 16, raw.begin() + 16 + kCookedSector};
}

TEST(OpticalReadImageSectors, CookedImage) {
    TempDir dir;
    std::vector<std::vector<uint8_t>> sectors;
    for (uint32_t i = 0; i < 6; ++i) sectors.push_back(CookedOf(i));
    const ImageFile iso(dir.path() / "data.iso", sectors);
    const OpticalImageSource cd{iso.path().string(), MEDIA_CD, false, false};
    std::vector<uint8_t> buf(3 * kCookedSector);
    int size = 0;
    // Read kind other than the data mode: a cooked image.
    ASSERT_EQ(OpticalReadImageSectors(cd, 2, 3, buf, OPTICAL_MODE_1, 2, size), 1);
    EXPECT_EQ(size, int(kCookedSector));
    EXPECT_TRUE(HoldsPayload(buf, 2 * kCookedSector, 4, 16, kCookedSector));
    // A DVD's family stands for the read kind: cooked too.
    const OpticalImageSource dvd{iso.path().string(), MEDIA_DVD, false, false};
    ASSERT_EQ(OpticalReadImageSectors(dvd, 0, 1, buf, OPTICAL_MODE_1, 1, size), 1);
    EXPECT_TRUE(HoldsPayload(buf, 0, 0, 16, kCookedSector));
    // The cooked flag takes 2048 bytes a sector whatever the data mode.
    const OpticalImageSource flagged{iso.path().string(), MEDIA_CD, true, false};
    ASSERT_EQ(OpticalReadImageSectors(flagged, 5, 1, buf, OPTICAL_MODE_2, 1, size), 1);
    EXPECT_EQ(size, int(kCookedSector));
    EXPECT_TRUE(HoldsPayload(buf, 0, 5, 16, kCookedSector));
}

TEST(OpticalReadImageSectors, RawImagePayloads) {
    TempDir dir;
    const ImageFile bin(dir.path() / "data.bin", {RawSector(0, {1, 0}), RawSector(1, {2, 0x08}),
                                                  RawSector(2, {2, 0x20}), RawSector(3, {2, 0x20})});
    struct Case {
        uint32_t lba;
        uint8_t mode;
        bool rawScan;
        size_t skip, payload;
    };
    const Case cases[] = {
        {0, OPTICAL_MODE_1, false, 16, kCookedSector}, {1, OPTICAL_MODE_1, false, 24, kCookedSector},
        {0, OPTICAL_MODE_2, false, 16, kCookedSector}, {1, OPTICAL_MODE_2, false, 24, kCookedSector},
        {2, OPTICAL_MODE_2, false, 24, kForm2Payload}, {2, OPTICAL_MODE_2_FORM2, false, 24, kForm2Payload},
        {2, OPTICAL_MODE_2, true, 24, kCookedSector},  {3, OPTICAL_MODE_RAW, false, 0, kRawSector},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lba " << c.lba << " mode " << int(c.mode) << " raw scan " << c.rawScan);
        const OpticalImageSource src{bin.path().string(), MEDIA_CD, false, c.rawScan};
        std::vector<uint8_t> buf(kRawSector);
        int size = 0;
        ASSERT_EQ(OpticalReadImageSectors(src, c.lba, 1, buf, c.mode, 1, size), 1);
        EXPECT_EQ(size, int(c.payload));
        EXPECT_TRUE(HoldsPayload(buf, 0, c.lba, c.skip, c.payload));
    }
}

TEST(OpticalReadImageSectors, MissingSectorsAndFiles) {
    TempDir dir;
    const ImageFile bin(dir.path() / "short.bin", {RawSector(0, {2, 0x08}), RawSector(1, {2, 0x08})});
    const OpticalImageSource src{bin.path().string(), MEDIA_CD, false, false};
    std::vector<uint8_t> buf(3 * kCookedSector, 0x33);
    int size = 0;
    // Sector 2 is past the file's end: the head is zeroed, the loop goes on,
    // and the last sector's failure is the result.
    EXPECT_EQ(OpticalReadImageSectors(src, 0, 3, buf, OPTICAL_MODE_2, 1, size), 0);
    EXPECT_EQ(bytes::Be32(buf, 0), 0u);
    EXPECT_TRUE(HoldsPayload(buf, kCookedSector, 1, 24, kCookedSector));
    EXPECT_EQ(OpticalReadImageSectors(src, 1, 1, buf, OPTICAL_MODE_2, 1, size), 1);

    struct Bad {
        const char* what;
        OpticalImageSource source;
        uint8_t mode;
        int kind;
        size_t bytes;
    };
    const Bad bad[] = {
        {"no file", {(dir.path() / "none.bin").string(), MEDIA_CD, false, false}, OPTICAL_MODE_2, 1, kCookedSector},
        {"mode 7", src, 7, 1, kRawSector},
        {"read kind 9", src, OPTICAL_MODE_2, 9, kRawSector},
        {"small buffer", src, OPTICAL_MODE_2, 1, kCookedSector - 1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<uint8_t> out(b.bytes, 0x44);
        EXPECT_EQ(OpticalReadImageSectors(b.source, 0, 1, out, b.mode, b.kind, size), 0);
        EXPECT_EQ(bytes::Be32(out, 0), 0u);
    }
}

// ---- sectors of a found file ----

TEST(OpticalGetFileSectors, UnitsOfAFile) {
    struct Case {
        uint8_t attr;
        uint32_t first;
        uint64_t size;
        size_t count;
    };
    const Case cases[] = {
        {FOUND_ATTR_FILE, 300, 5000, 3},
        {FOUND_ATTR_AUDIO_TRACK, 0, 2352 * 10, 10},
        {FOUND_ATTR_AUDIO_TRACK, 0, 2352 * 10 + 1, 11},
        {FOUND_ATTR_FILE, 300, 2048, 1},
        {FOUND_ATTR_FILE, 300, 0, 0},
        // Sector numbers stop at the last 32-bit address.
        {FOUND_ATTR_FILE, UINT32_MAX - 1, 10 * 2048, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "attr " << int(c.attr) << " size " << c.size);
        const auto sectors = OpticalGetFileSectors(c.attr, {}, c.first, c.size, false);
        ASSERT_EQ(sectors.size(), c.count);
        for (size_t i = 0; i < sectors.size(); ++i) EXPECT_EQ(sectors[i], c.first + i);
    }
    // A damaged size does not make a list larger than any disc.
    const auto huge = OpticalGetFileSectors(FOUND_ATTR_FILE, {}, 0, uint64_t{1} << 62, false);
    EXPECT_EQ(huge.size(), size_t{1} << 26);
}

TEST(OpticalGetFileSectors, Extents) {
    std::vector<OpticalFileExtents> extents(3);
    extents[0].key = 77;  // another file
    extents[0].lengths = {4096};
    extents[0].sectors = {1};
    extents[1].key = 500;
    extents[1].lengths = {3000, 100, 4096};  // lengths that are not whole units
    extents[1].sectors = {500, 900, 2000};
    // The same file listed again (another volume's names for it): its list
    // adds nothing, however much room the size leaves.
    extents[2].key = 500;
    extents[2].lengths = {3000, 100, 4096};
    extents[2].sectors = {500, 900, 2000};
    const auto all = OpticalGetFileSectors(FOUND_ATTR_FILE, extents, 500, 100 * 2048, true);
    EXPECT_EQ(all, (std::vector<uint32_t>{500, 501, 900, 2000, 2001}));
    // Never more entries than the size asks for.
    const auto cut = OpticalGetFileSectors(FOUND_ATTR_FILE, extents, 500, 4096, true);
    EXPECT_EQ(cut, (std::vector<uint32_t>{500, 501}));
    // An extent at the last address does not wrap to sector 0.
    std::vector<OpticalFileExtents> edge(1);
    edge[0].key = 5;
    edge[0].lengths = {3 * 2048};
    edge[0].sectors = {UINT32_MAX - 1};
    EXPECT_EQ(OpticalGetFileSectors(FOUND_ATTR_FILE, edge, 5, 3 * 2048, true),
              (std::vector<uint32_t>{UINT32_MAX - 1, UINT32_MAX}));
    EXPECT_TRUE(OpticalGetFileSectors(FOUND_ATTR_FILE, extents, 12, 4096, true).empty());
}

// A file's extents against a medium of 100 sectors: each reaches no further
// than the medium's end, all together list no more sectors than it has, and
// once the file's data was cut, extents past its data (UDF space kept for
// the file) are dropped so that they never stand in for it. A cut is logged
// with the file's name and marked on the list.
TEST(OpticalBoundFileExtents, NoFileIsLargerThanItsMedium) {
    constexpr uint32_t S = 2048;
    struct Case {
        const char* what;
        std::vector<uint32_t> sectors, lengths;
        uint64_t fileBytes;
        std::vector<uint32_t> boundLengths;  // the extents left, and their lengths
        bool cut;
    };
    const Case cases[] = {
        {"inside the medium", {0, 50}, {10 * S, 10 * S}, 20 * S, {10 * S, 10 * S}, false},
        {"the last extent is not whole sectors", {0, 99}, {99 * S, 1000}, 99 * S + 1000, {99 * S, 1000}, false},
        {"past the end", {20, 95}, {S, 10 * S}, 11 * S, {S, 5 * S}, true},
        {"past the end, then inside", {95, 20}, {10 * S, S}, 11 * S, {5 * S, S}, true},
        {"the same sectors three times", {0, 0, 0}, {100 * S, 100 * S, 100 * S}, 300 * S, {100 * S, 0, 0}, true},
        {"4 GiB sections from sector 16",
         {16, 16},
         {0xFFFFF800u, 0xFFFFF800u},
         2 * uint64_t{0xFFFFF800u},
         {84 * S, 16 * S},
         true},
        {"kept space after the data, not cut", {0, 95}, {10 * S, 40 * S}, 10 * S, {10 * S, 40 * S}, false},
        {"kept space after the data, cut", {80, 10}, {50 * S, 40 * S}, 50 * S, {20 * S}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpticalContext ctx;
        ctx.media.sectorCount = 100;
        std::vector<std::string> log;
        ctx.log = [&log](const std::string& text, bool) { log.push_back(text); };
        OpticalFileExtents list;
        list.sectors = c.sectors;
        list.lengths = c.lengths;
        EXPECT_EQ(OpticalBoundFileExtents(ctx, list, c.fileBytes, u"f.bin"), c.cut);
        EXPECT_EQ(list.cutAtMedium, c.cut);
        EXPECT_EQ(list.lengths, c.boundLengths);
        EXPECT_EQ(list.sectors, std::vector<uint32_t>(c.sectors.begin(), c.sectors.begin() + c.boundLengths.size()));
        ASSERT_EQ(log.size(), c.cut ? 1u : 0u);
        if (c.cut) {
            EXPECT_EQ(log[0].rfind("f.bin: the disc records " + std::to_string(c.fileBytes) + " bytes", 0), 0u);
        }
    }
}

// Extents inside the medium that still keep the file from being saved whole:
// two on the same sectors (a sound file never has that; a hole of no sectors
// takes no part), or together fewer bytes than the file's recorded size. The
// list is marked, nothing is cut, and the log names the recorded size.
TEST(OpticalBoundFileExtents, OverlappingOrShortPiecesAreMarked) {
    constexpr uint32_t S = 2048;
    struct Case {
        const char* what;
        std::vector<uint32_t> sectors, lengths;
        std::vector<bool> unplaced;
        uint64_t fileBytes;
        bool overlap, shortOfRecord;
        const char* logged;  // after "f.bin: the disc records <fileBytes> bytes for this file"
        std::vector<uint16_t> offsets = {};
    };
    const Case cases[] = {
        {"apart", {10, 20}, {2 * S, 2 * S}, {}, 4 * S, false, false, nullptr},
        {"end to end", {10, 12}, {2 * S, 1000}, {}, 2 * S + 1000, false, false, nullptr},
        {"50 pieces at sector 0",
         std::vector<uint32_t>(50, 0),
         std::vector<uint32_t>(50, 100),
         {},
         5000,
         true,
         false,
         " in pieces that lie on the same sectors"},
        {"one sector shared", {10, 11}, {2 * S, S}, {}, 3 * S, true, false, " in pieces that lie on the same sectors"},
        {"two holes at sector 0", {0, 5, 0}, {S, S, S}, {true, false, true}, 3 * S, false, false, nullptr},
        {"recorded size above the pieces", {10}, {S}, {}, 5 * S, false, true, " but its pieces hold only 2048 bytes"},
        // Blocks smaller than a sector: pieces may share a sector, not its bytes.
        {"quarters of one sector", {10, 10, 11}, {1024, 512, S}, {}, 1536 + S, false, false, nullptr, {0, 1536, 0}},
        {"the same quarter twice",
         {10, 10},
         {1024, 512},
         {},
         1536,
         true,
         false,
         " in pieces that lie on the same sectors",
         {0, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpticalContext ctx;
        ctx.media.sectorCount = 100;
        std::vector<std::string> log;
        ctx.log = [&log](const std::string& text, bool) { log.push_back(text); };
        OpticalFileExtents list;
        list.sectors = c.sectors;
        list.lengths = c.lengths;
        list.holes = c.unplaced;
        list.offsets = c.offsets;
        const bool marked = c.overlap || c.shortOfRecord;
        EXPECT_EQ(OpticalBoundFileExtents(ctx, list, c.fileBytes, u"f.bin"), marked);
        EXPECT_FALSE(list.cutAtMedium);
        EXPECT_EQ(list.piecesOverlap, c.overlap);
        EXPECT_EQ(list.shortOfRecord, c.shortOfRecord);
        EXPECT_EQ(list.sectors, c.sectors);
        EXPECT_EQ(list.lengths, c.lengths);
        ASSERT_EQ(log.size(), marked ? 1u : 0u);
        if (marked) {
            const std::string head = "f.bin: the disc records " + std::to_string(c.fileBytes) + " bytes for this file" +
                                     c.logged;
            EXPECT_EQ(log[0].rfind(head, 0), 0u) << log[0];
        }
    }
}

// ---- reading a found file ----

// A drive whose sector 40 holds a UDF file entry.
class EntryDrive : public FakeDrive {
public:
    std::vector<uint8_t> entry = std::vector<uint8_t>(kCookedSector, 0);
    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override {
        MmcResult r = FakeDrive::Execute(cdb, dataIn, timeoutMs);
        if (r.Ok() && cdb[0] == MMC_READ_10 && bytes::Be32(cdb, 2) == 40)
            std::memcpy(dataIn.data(), entry.data(), std::min(dataIn.size(), entry.size()));
        return r;
    }
};

std::vector<uint8_t> FileEntry(uint16_t tag, uint8_t fileType, uint32_t eaLength, uint32_t adLength) {
    std::vector<uint8_t> e(kCookedSector, 0);
    const std::span<uint8_t> s(e);
    bytes::PutLe16(s, 0, tag);
    e[27] = fileType;
    const size_t field = tag == 261 ? 168 : 208;
    const size_t base = tag == 261 ? 176 : 216;
    bytes::PutLe32(s, field, eaLength);
    bytes::PutLe32(s, field + 4, adLength);
    for (size_t k = base; k < e.size(); ++k) e[k] = static_cast<uint8_t>(k * 3 + 1);
    return e;
}

TEST(OpticalReadFileSector, EmbeddedDataOfUdfEntries) {
    struct Case {
        const char* what;
        uint16_t tag;
        uint8_t fileType;
        uint32_t ea, ad;
        uint8_t embedded;
        bool moved;
    };
    const Case cases[] = {
        {"file entry, regular file", 261, 5, 8, 100, 0x10, true},
        {"extended file entry", 266, 5, 0, 1832, 0x30, true},  // ends exactly at the sector's end
        {"directory", 261, 4, 0, 100, 0x10, false},
        {"not embedded", 261, 5, 0, 100, 0, false},
        {"lengths past the sector", 261, 5, 2000, 100, 0x10, false},
        {"length near 2^32", 266, 5, 16, 0xFFFFFFF0u, 0x10, false},
        {"not an entry", 260, 5, 0, 100, 0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryDrive drive;
        drive.entry = FileEntry(c.tag, c.fileType, c.ea, c.ad);
        OpticalSectorReader reader(&drive, MEDIA_CD);
        std::vector<uint8_t> buf(kCookedSector);
        int size = 0;
        ASSERT_EQ(
            OpticalReadFileSector(40, {&reader, nullptr}, buf, 1, c.embedded, FOUND_ATTR_FILE, OPTICAL_MODE_1, size),
            1);
        EXPECT_EQ(size, int(kCookedSector));
        if (c.moved) {
            const size_t from = (c.tag == 261 ? 176 : 216) + c.ea;
            EXPECT_EQ(0, std::memcmp(buf.data(), drive.entry.data() + from, c.ad));
        } else {
            EXPECT_EQ(buf, drive.entry);
        }
    }
}

TEST(OpticalReadFileSector, ChoosesTheReadByItemAndMedium) {
    FakeDrive drive;
    drive.kinds[8] = {2, 0x20};
    int size = 0;
    std::vector<uint8_t> buf(2 * kRawSector);
    // A CD item read in its own data mode.
    OpticalSectorReader cd(&drive, MEDIA_CD);
    ASSERT_EQ(OpticalReadFileSector(8, {&cd, nullptr}, buf, 1, 0, FOUND_ATTR_FILE, OPTICAL_MODE_2_FORM2, size), 1);
    EXPECT_EQ(drive.cdbs.back()[0], MMC_READ_CD);
    EXPECT_EQ(size, int(kForm2Payload));
    // An audio track as raw CD-DA.
    ASSERT_EQ(OpticalReadFileSector(8, {&cd, nullptr}, buf, 2, 0, FOUND_ATTR_AUDIO_TRACK, 15, size), 1);
    EXPECT_EQ((drive.cdbs.back()[1] >> 2) & 0x07, READ_CD_CDDA);
    EXPECT_EQ(size, int(2 * kRawSector));
    // A DVD reads 2048-byte user data whatever the item's data mode.
    OpticalSectorReader dvd(&drive, MEDIA_DVD);
    ASSERT_EQ(OpticalReadFileSector(9, {&dvd, nullptr}, buf, 1, 0, FOUND_ATTR_FILE, OPTICAL_MODE_2, size), 1);
    EXPECT_EQ(drive.cdbs.back()[0], MMC_READ_10);
    EXPECT_EQ(size, int(kCookedSector));
    // An image source has no raw audio; no source at all reads nothing.
    TempDir dir;
    const ImageFile iso(dir.path() / "a.iso", {CookedOf(0)});
    const OpticalImageSource image{iso.path().string(), MEDIA_CD, false, false};
    std::fill(buf.begin(), buf.end(), 0x99);
    EXPECT_EQ(OpticalReadFileSector(0, {nullptr, &image}, buf, 1, 0, FOUND_ATTR_AUDIO_TRACK, 15, size), 0);
    EXPECT_EQ(bytes::Be32(buf, 0), 0u);
    EXPECT_EQ(OpticalReadFileSector(0, {nullptr, nullptr}, buf, 1, 0, FOUND_ATTR_FILE, OPTICAL_MODE_1, size), 0);
    // An image item in data mode 1 on a CD: read kind 1 takes raw sectors,
    // a raw signature scan reads with kind 2 (cooked).
    const OpticalImageSource scan{iso.path().string(), MEDIA_CD, false, true};
    ASSERT_EQ(OpticalReadFileSector(0, {nullptr, &scan}, buf, 1, 0, FOUND_ATTR_FILE, OPTICAL_MODE_1, size), 1);
    EXPECT_TRUE(HoldsPayload(buf, 0, 0, 16, kCookedSector));
}

}  // namespace
}  // namespace morvane::test
