// The volume points check: the sample disk (FAT32, NTFS, exFAT) read as a
// one-member RAID 0 held in memory, intact and with single structures
// damaged, the striped RAID 5 sample, and the MFT record readers over
// hand-made records (zero attribute lengths, run lists outside the record).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "MemberSources.h"
#include "SampleRaid.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Le16At(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The sample disk in memory, its FAT32 OEM name made "MSWIN4.1" (mkfs.fat
// writes its own name, which the check does not take for FAT).
struct PointsSample {
    // The image is shared with the disk's member source, not copied: the
    // tests damage it in place and put it back.
    std::shared_ptr<std::vector<uint8_t>> shared = std::make_shared<std::vector<uint8_t>>();
    std::vector<uint8_t>& image = *shared;
    std::shared_ptr<const VirtualRaidDisk> disk;
    std::vector<RaidVolume> volumes;  // FAT32, NTFS, exFAT

    bool Load(std::string* reason) {
        const auto path = FixtureImage("sample-disk.img");
        if (path.empty()) {
            *reason = FixtureMissingReason("sample-disk.img");
            return false;
        }
        image = ReadBytes(path);
        std::memcpy(image.data() + 2048 * 512 + 3, "MSWIN4.1", 8);
        RaidSetState set;
        RaidMember m;
        m.llSectors = static_cast<int64_t>(image.size() / 512);
        if (!DescribeRaidSet(set, RAID_LEVEL_0, 128, 0, 1, {m}, reason)) return false;
        disk = VirtualRaidDisk::Create(set, std::make_shared<MemoryMembers>(shared, 1), reason);
        if (!disk || !ListRaidVolumesStrict(*disk, volumes) || volumes.size() != 3) {
            *reason = "the sample disk does not list three volumes";
            return false;
        }
        return true;
    }
    int32_t Score(const std::vector<RaidVolume>& list) const { return ScoreRaidVolumes(*disk, list); }
    int32_t Score(size_t volume) const { return Score(std::vector<RaidVolume>{volumes[volume]}); }
    uint64_t Start(size_t volume) const { return volumes[volume].llStartSector; }
    // Zeroes count bytes at sector (plus byte offset) and returns what was there.
    std::vector<uint8_t> Zero(uint64_t sector, size_t count) {
        const size_t at = static_cast<size_t>(sector * 512);
        std::vector<uint8_t> old(image.begin() + at, image.begin() + at + count);
        std::fill_n(image.begin() + at, count, 0);
        return old;
    }
    void Restore(uint64_t sector, const std::vector<uint8_t>& old) {
        std::copy(old.begin(), old.end(), image.begin() + static_cast<size_t>(sector * 512));
    }
};

constexpr size_t kFat = 0, kNtfs = 1, kExFat = 2;

#define LOAD_SAMPLE(sample)                                \
    PointsSample sample;                                   \
    {                                                      \
        std::string reason;                                \
        if (!sample.Load(&reason)) GTEST_SKIP() << reason; \
    }

TEST(RaidPoints, IntactSampleEarnsSixPointsPerVolume) {
    LOAD_SAMPLE(s);
    EXPECT_EQ(s.volumes[kFat].byPartitionType, 0x0C);
    EXPECT_EQ(s.Score(kFat), 6);
    EXPECT_EQ(s.Score(kNtfs), 6);
    EXPECT_EQ(s.Score(kExFat), 6);
    EXPECT_EQ(s.Score(s.volumes), 18);
}

// Single structures damaged: the points each check still gives.
TEST(RaidPoints, DamagedStructuresEarnPartialPoints) {
    LOAD_SAMPLE(s);
    // NTFS: $MFT at spc x cluster; record 1 ($MFTMirr) two sectors on; its data run names the mirror.
    const std::vector<uint8_t> ntfsBoot(s.volumes[kNtfs].bootSector.begin(), s.volumes[kNtfs].bootSector.end());
    const uint64_t ntfsSpc = ntfsBoot[13];
    uint64_t mftCluster = 0;
    for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | ntfsBoot[48 + i];
    const uint64_t mftSector = s.Start(kNtfs) + ntfsSpc * mftCluster;
    const std::vector<uint8_t> mirrRecord(s.image.begin() + (mftSector + 2) * 512,
                                          s.image.begin() + (mftSector + 2) * 512 + kRaidMftRecordBytes);
    const auto run = ReadRaidFirstDataRun(mirrRecord);
    ASSERT_TRUE(run.has_value());
    ASSERT_GT(*run, 0);
    const uint64_t mirrorSector = s.Start(kNtfs) + ntfsSpc * static_cast<uint64_t>(*run);

    // FAT32: the first FAT sector and the root directory's cluster (root cluster 2).
    const std::vector<uint8_t> fatBoot(s.volumes[kFat].bootSector.begin(), s.volumes[kFat].bootSector.end());
    const uint64_t fatSector = s.Start(kFat) + Le16At(fatBoot, 14);
    const uint64_t rootSector = fatSector + 2ull * Le32At(fatBoot, 36);
    ASSERT_EQ(Le32At(fatBoot, 44), 2u);

    // exFAT: the FAT sector and the root directory's first sector.
    const std::vector<uint8_t> exBoot(s.volumes[kExFat].bootSector.begin(), s.volumes[kExFat].bootSector.end());
    const uint64_t exFatSector = s.Start(kExFat) + Le32At(exBoot, 80);
    const uint64_t exRootSector = s.Start(kExFat) + Le32At(exBoot, 88) +
                                  (uint64_t{Le32At(exBoot, 96)} - 2) * (uint64_t{1} << exBoot[109]);

    struct Case {
        const char* what;
        size_t volume;
        std::vector<std::pair<uint64_t, size_t>> zeroed;  // sector, bytes
        int32_t points;
    };
    const std::vector<Case> cases = {
        {"$MFT record", kNtfs, {{mftSector, kRaidMftRecordBytes}}, 4},
        {"$MFTMirr record", kNtfs, {{mftSector + 2, kRaidMftRecordBytes}}, 2},
        {"the mirror's copy of $MFT", kNtfs, {{mirrorSector, kRaidMftRecordBytes}}, 4},
        {"$MFT and $MFTMirr records", kNtfs, {{mftSector, 4 * 512}}, 0},
        // Root cluster 2 still gives 3; the root directory still leads to "." and "..".
        {"FAT sector", kFat, {{fatSector, 512}}, 6},
        {"root directory", kFat, {{rootSector, 512}}, 3},
        {"FAT sector and root directory", kFat, {{fatSector, 512}, {rootSector, 512}}, 3},
        {"exFAT FAT sector", kExFat, {{exFatSector, 512}}, 3},
        {"exFAT root directory", kExFat, {{exRootSector, 512}}, 3},
        {"exFAT FAT and root", kExFat, {{exFatSector, 512}, {exRootSector, 512}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> saved;
        for (const auto& [sector, bytes] : c.zeroed) saved.push_back(s.Zero(sector, bytes));
        EXPECT_EQ(s.Score(c.volume), c.points);
        for (size_t i = c.zeroed.size(); i-- > 0;) s.Restore(c.zeroed[i].first, saved[i]);
    }
    EXPECT_EQ(s.Score(s.volumes), 18);  // everything restored
}

// An exFAT structure that cannot be read earns nothing, whatever the failed
// read left: the FAT sector and the root directory's first sector, each
// unreadable on the member.
TEST(RaidPoints, UnreadableExFatStructuresEarnNothing) {
    LOAD_SAMPLE(s);
    const std::vector<uint8_t> exBoot(s.volumes[kExFat].bootSector.begin(), s.volumes[kExFat].bootSector.end());
    const uint64_t fat = s.Start(kExFat) + Le32At(exBoot, 80);
    const uint64_t root = s.Start(kExFat) + Le32At(exBoot, 88) +
                          (uint64_t{Le32At(exBoot, 96)} - 2) * (uint64_t{1} << exBoot[109]);
    struct Case {
        const char* what;
        UnreadableSectors::Ranges bad;
        int32_t points;
    };
    const Case cases[] = {
        {"everything reads", {}, 6},
        {"FAT sector", {{fat, fat + 1}}, 3},
        {"root directory", {{root, root + 1}}, 3},
        {"FAT and root", {{fat, fat + 1}, {root, root + 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RaidSetState set;
        RaidMember m;
        m.llSectors = static_cast<int64_t>(s.image.size() / 512);
        std::string reason;
        ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_0, 128, 0, 1, {m}, &reason)) << reason;
        auto member = std::make_shared<UnreadableSectors>(std::make_shared<MemoryBlockSource>(s.shared), c.bad);
        const auto disk = VirtualRaidDisk::Create(
            set, std::make_shared<RaidMembers>(std::vector<std::shared_ptr<BlockSource>>{member}), &reason);
        ASSERT_TRUE(disk) << reason;
        EXPECT_EQ(ScoreRaidVolumes(*disk, {s.volumes[kExFat]}), c.points);
    }
}

// The root-directory chain is followed through the FAT sectors it needs only:
// a chain that loops ends, and a FAT size far past the disk is never read whole.
TEST(RaidPoints, FatChainEndsOnLoopsAndReadsOnlyTheSectorsItNeeds) {
    LOAD_SAMPLE(s);
    const auto& boot = s.volumes[kFat].bootSector;
    ASSERT_EQ(boot[13], 1);  // one sector per cluster
    const uint64_t fatSector = s.Start(kFat) + (boot[14] | boot[15] << 8);
    const uint64_t sectorsPerFat = boot[36] | boot[37] << 8 | boot[38] << 16 | uint64_t{boot[39]} << 24;
    const uint64_t cluster2 = fatSector + 2 * sectorsPerFat;
    // Clusters 2 and 3 (no directory entries) point at each other.
    const auto savedFat = s.Zero(fatSector, 512);
    const auto savedDir = s.Zero(cluster2, 2 * 512);
    uint8_t* fat = s.image.data() + fatSector * 512;
    fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF, fat[3] = 0x0F;
    fat[8] = 3;   // cluster 2 -> 3
    fat[12] = 2;  // cluster 3 -> 2
    EXPECT_EQ(s.Score(kFat), 3);
    fat[12] = 3;  // cluster 3 -> itself
    EXPECT_EQ(s.Score(kFat), 3);
    s.Restore(cluster2, savedDir);
    s.Restore(fatSector, savedFat);

    RaidVolume hugeFat = s.volumes[kFat];
    std::fill_n(hugeFat.bootSector.begin() + 36, 4, 0xFF);  // 2 TiB per FAT
    EXPECT_EQ(s.Score({hugeFat}), 3);
}

// The boot-sector copy decides which check runs and where it reads.
TEST(RaidPoints, BootSectorFieldsChooseTheCheck) {
    LOAD_SAMPLE(s);
    struct Case {
        const char* what;
        size_t volume;
        size_t offset;
        std::vector<uint8_t> bytes;
        int32_t points;
    };
    const std::vector<Case> cases = {
        {"FAT OEM name not MS", kFat, 3, {'m', 'k', 'f', 's'}, 0},
        {"NTFS OEM name changed", kNtfs, 3, {'N', 'T', 'F', 'X'}, 0},
        {"exFAT OEM name changed", kExFat, 3, {'E', 'X', 'F', 'A', 'X'}, 0},
        // Root cluster 0 with a good FAT keeps the FAT's 3 points; no chain to follow.
        {"FAT32 root cluster 0", kFat, 44, {0, 0, 0, 0}, 3},
        {"exFAT root cluster 0", kExFat, 96, {0, 0, 0, 0}, 3},
        {"exFAT cluster shift out of range", kExFat, 109, {200}, 3},
        {"NTFS $MFT cluster at the end of 64 bits", kNtfs, 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RaidVolume v = s.volumes[c.volume];
        std::copy(c.bytes.begin(), c.bytes.end(), v.bootSector.begin() + c.offset);
        EXPECT_EQ(s.Score({v}), c.points);
    }
    RaidVolume typeZero = s.volumes[kNtfs];
    typeZero.byPartitionType = 0;
    EXPECT_EQ(s.Score({typeZero, s.volumes[kExFat]}), 6);
}

// A FAT16 volume earns nothing, so a layout of FAT16 volumes only is
// rejected; one whose FAT does not begin F8 FF rejects the whole layout.
TEST(RaidPoints, Fat16VolumesEarnNothingAndABadTableRejects) {
    LOAD_SAMPLE(s);
    const std::vector<uint8_t> fatBoot(s.volumes[kFat].bootSector.begin(), s.volumes[kFat].bootSector.end());
    const uint64_t fatSector = s.Start(kFat) + Le16At(fatBoot, 14);
    for (uint8_t type : {0x06, 0x0E, 0x04}) {
        SCOPED_TRACE(static_cast<int>(type));
        RaidVolume fat16 = s.volumes[kFat];  // its FAT begins F8 FF
        fat16.byPartitionType = type;
        EXPECT_EQ(s.Score({fat16}), 0);
        EXPECT_EQ(s.Score({s.volumes[kNtfs], fat16}), 6);
        const auto saved = s.Zero(fatSector, 512);
        EXPECT_EQ(s.Score({s.volumes[kNtfs], s.volumes[kExFat], fat16}), 0);
        s.Restore(fatSector, saved);
    }
}

TEST(RaidPoints, OnlyTheFirstThreeVolumesAreRated) {
    LOAD_SAMPLE(s);
    const uint64_t fatSector = s.Start(kFat) + (s.volumes[kFat].bootSector[14] | s.volumes[kFat].bootSector[15] << 8);
    RaidVolume badFat16 = s.volumes[kFat];
    badFat16.byPartitionType = 0x06;
    const auto saved = s.Zero(fatSector, 512);
    std::vector<RaidVolume> five = {s.volumes[kNtfs], s.volumes[kExFat], s.volumes[kNtfs], badFat16, badFat16};
    EXPECT_EQ(s.Score(five), 18);
    s.Restore(fatSector, saved);
    EXPECT_EQ(s.Score(std::vector<RaidVolume>{}), 0);
}

TEST(RaidPoints, StopEndsTheCheckBeforeTheNextVolume) {
    LOAD_SAMPLE(s);
    RaidWorkProgress stopped;
    stopped.stop = true;
    EXPECT_EQ(ScoreRaidVolumes(*s.disk, s.volumes, &stopped), 0);
}

// The sample striped as RAID 5 and read through its members: the FAT32
// volume keeps the OEM name mkfs.fat gave it, so only NTFS and exFAT count.
TEST(RaidPoints, StripedSampleAsFormattedEarnsNtfsAndExFatPoints) {
    if (FixtureImage("sample-disk.img").empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    const SampleRaid& raid = SampleRaid5();
    const RaidSetState set = DescribeTestSet(raid.spec, {0, 1, 2, 3});
    auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(raid.members));
    ASSERT_TRUE(disk);
    std::vector<RaidVolume> volumes;
    ASSERT_TRUE(ListRaidVolumesStrict(*disk, volumes));
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(std::memcmp(volumes[0].bootSector.data() + 3, "mkfs.fat", 8), 0);
    EXPECT_EQ(ScoreRaidVolumes(*disk, volumes), 12);
    int32_t points = 0;
    EXPECT_TRUE(TryRaidLayout(*disk, volumes, points));
    EXPECT_EQ(points, 12);
}

// An exFAT volume of 4096-byte sectors (at disk sector 2048) earns its
// points where its own sectors place the FAT (its sector 256) and the root
// folder (cluster 4 of one sector, the heap at its sector 512).
TEST(RaidPoints, ExFatOf4KiBSectorsEarnsItsPoints) {
    constexpr uint64_t kStart = 2048, kSector = 4096;
    auto shared = std::make_shared<std::vector<uint8_t>>(size_t{8} << 20);
    std::vector<uint8_t>& image = *shared;
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const size_t boot = kStart * 512;
    std::memcpy(image.data() + boot + 3, "EXFAT   ", 8);
    put32(boot + 72, 1536);  // volume length (4 KiB sectors)
    put32(boot + 80, 256);   // FAT offset
    put32(boot + 84, 1);     // FAT length
    put32(boot + 88, 512);   // heap offset
    put32(boot + 92, 1000);  // clusters
    put32(boot + 96, 4);     // root cluster
    image[boot + 108] = 12;  // 4096-byte sectors
    image[boot + 109] = 0;   // one sector per cluster
    image[boot + 510] = 0x55;
    image[boot + 511] = 0xAA;
    const uint8_t fatStart[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(image.data() + boot + 256 * kSector, fatStart, 8);
    const size_t root = boot + (512 + 2) * kSector;
    image[root] = 0x83;
    image[root + 32] = 0x81;
    image[root + 64] = 0x82;

    RaidSetState set;
    RaidMember m;
    m.llSectors = static_cast<int64_t>(image.size() / 512);
    std::string reason;
    ASSERT_TRUE(DescribeRaidSet(set, RAID_LEVEL_0, 128, 0, 1, {m}, &reason)) << reason;
    const auto disk = VirtualRaidDisk::Create(set, std::make_shared<MemoryMembers>(shared, 1), &reason);
    ASSERT_TRUE(disk) << reason;
    RaidVolume volume;
    volume.byPartitionType = 0x07;
    volume.llStartSector = kStart;
    volume.llSectorCount = 1536 * 8;
    std::copy_n(image.begin() + boot, 512, volume.bootSector.begin());
    EXPECT_EQ(ScoreRaidVolumes(*disk, {volume}), 6);
}

// ---- MFT record readers over hand-made records ----

struct Record {
    std::vector<uint8_t> b = std::vector<uint8_t>(kRaidMftRecordBytes, 0);
    Record() {
        std::memcpy(b.data(), "FILE", 4);
        b[4] = 0x30;
        b[20] = 0x38;  // first attribute
        // Update sequence: the stored sector ends are restored from 0x32 and 0x34.
        b[0x30] = 0x01;
        b[0x32] = 0xAB;
        b[0x34] = 0xCD;
        b[510] = 0x01;
        b[1022] = 0x01;
    }
    void Put16(size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // A resident $FILE_NAME of length len at offset at.
    size_t Name(size_t at, const std::string& name, uint8_t space) {
        b[at] = 0x30;
        const size_t len = 0x5A + 2 * name.size();
        Put16(at + 4, static_cast<uint16_t>((len + 7) & ~size_t{7}));
        b[at + 0x58] = static_cast<uint8_t>(name.size());
        b[at + 0x59] = space;
        for (size_t i = 0; i < name.size(); ++i) b[at + 0x5A + 2 * i] = static_cast<uint8_t>(name[i]);
        return at + ((len + 7) & ~size_t{7});
    }
    // A non-resident $DATA whose run list holds runBytes.
    size_t Data(size_t at, const std::vector<uint8_t>& runBytes) {
        b[at] = 0x80;
        Put16(at + 4, 0x48);
        b[at + 8] = 1;
        Put16(at + 0x20, 0x40);
        std::copy(runBytes.begin(), runBytes.end(), b.begin() + at + 0x40);
        return at + 0x48;
    }
    void End(size_t at) { std::fill_n(b.begin() + at, 4, 0xFF); }
};

std::string Ascii(const std::optional<std::u16string>& s) {
    if (!s) return "<none>";
    std::string out;
    for (char16_t c : *s) out.push_back(static_cast<char>(c));
    return out;
}

TEST(RaidPoints, MftRecordNameTakesTheLongNameOverTheDosName) {
    Record both;
    both.End(both.Name(both.Name(0x38, "MFTMIR~1", 2), "$MFTMirr", 1));
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(both.b)), "$MFTMirr");
    Record dosOnly;
    dosOnly.End(dosOnly.Name(0x38, "MFTMIR~1", 2));
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(dosOnly.b)), "MFTMIR~1");
    Record badUsa;
    badUsa.End(badUsa.Name(0x38, "$MFT", 3));
    badUsa.b[4] = 0x28;
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(badUsa.b)), "<none>");
    Record fieldsPastEnd;  // the name fields of an attribute at byte 1000 lie past the record
    fieldsPastEnd.Put16(20, 1000);
    fieldsPastEnd.b[1000] = 0x30;
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(fieldsPastEnd.b)), "<none>");
    Record namePastEnd;  // 255 characters from byte 0x35A reach past byte 1023
    namePastEnd.Put16(20, 0x300);
    namePastEnd.b[0x300] = 0x30;
    namePastEnd.b[0x358] = 255;
    namePastEnd.b[0x359] = 1;
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(namePastEnd.b)), "<none>");
    // The fix-up restores the sector ends: a name crossing byte 510 reads the stored value.
    Record fixup;
    fixup.Put16(20, 0x1A0);
    fixup.End(fixup.Name(0x1A0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1));
    fixup.b[510] = 'x';
    fixup.b[0x32] = 'C';  // character 2 of the name lies at bytes 510-511
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(fixup.b)), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

// The rating reads records of the layouts it tries and keeps its own walk:
// a type is the first byte of its field, a length the low 16 bits of its.
TEST(RaidPoints, MftRecordWalkReadsTypeBytesAndShortLengths) {
    Record wideType;
    wideType.End(wideType.Name(0x38, "$MFTMirr", 1));
    wideType.b[0x39] = 0x01;  // type 0x130
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(wideType.b)), "$MFTMirr");
    Record wideLength;
    wideLength.End(wideLength.Name(wideLength.Name(0x38, "MFTMIR~1", 2), "$MFTMirr", 1));
    wideLength.b[0x38 + 6] = 0x01;  // the high half of the first length
    EXPECT_EQ(Ascii(ReadRaidMftRecordName(wideLength.b)), "$MFTMirr");
    Record byteEnd;  // FF in the first byte ends the walk before $DATA
    byteEnd.Data(byteEnd.Name(0x38, "$MFTMirr", 1), {0x11, 0x08, 0x02});
    byteEnd.b[0x38] = 0xFF;
    EXPECT_EQ(ReadRaidFirstDataRun(byteEnd.b), std::nullopt);
}

TEST(RaidPoints, FirstDataRunReadsOffsetFieldsOfEachWidth) {
    struct Case {
        std::vector<uint8_t> run;
        std::optional<int64_t> first;
    };
    const std::vector<Case> cases = {
        {{0x11, 0x08, 0xF0}, 0xF0},                         // 1 byte, unsigned
        {{0x21, 0x08, 0xF0, 0xFF}, 0xFFF0},                 // 2 bytes, unsigned
        {{0x31, 0x08, 0xF0, 0xFF, 0xFF}, -16},              // 3 bytes, signed
        {{0x31, 0x08, 0x00, 0x40, 0x00}, 0x4000},           // 3 bytes, positive
        {{0x41, 0x08, 0x00, 0x00, 0x00, 0x80}, INT32_MIN},  // 4 bytes, signed
        {{0x22, 0x00, 0x01, 0x34, 0x12}, 0x1234},           // 2-byte length field
        {{0x51, 0x08, 1, 2, 3, 4, 5}, 0},                   // 5 bytes: read as 0
    };
    for (const Case& c : cases) {
        Record r;
        r.End(r.Data(r.Name(0x38, "$MFTMirr", 1), c.run));
        EXPECT_EQ(ReadRaidFirstDataRun(r.b), c.first) << static_cast<int>(c.run[0]);
    }
}

// Walks that must end: a zero attribute length (which would name the same
// attribute forever), a run list placed outside the record, $INDEX_ROOT or
// the end marker before any $DATA.
TEST(RaidPoints, FirstDataRunWalkStaysInsideTheRecord) {
    Record zeroLength;
    zeroLength.b[0x38] = 0x10;  // $STANDARD_INFORMATION of length 0
    EXPECT_EQ(ReadRaidFirstDataRun(zeroLength.b), std::nullopt);
    EXPECT_EQ(ReadRaidMftRecordName(zeroLength.b), std::nullopt);

    Record runOutside;
    const size_t data = runOutside.Name(0x38, "$MFTMirr", 1);
    runOutside.End(runOutside.Data(data, {0x11, 0x08, 0x02}));
    runOutside.Put16(data + 0x20, 0xFFF0);
    EXPECT_EQ(ReadRaidFirstDataRun(runOutside.b), std::nullopt);

    Record offsetPastEnd;
    offsetPastEnd.Put16(20, 1020);
    offsetPastEnd.b[1020] = 0x80;
    EXPECT_EQ(ReadRaidFirstDataRun(offsetPastEnd.b), std::nullopt);

    Record indexFirst;
    indexFirst.b[0x38] = 0x90;
    indexFirst.Put16(0x38 + 4, 0x20);
    indexFirst.Data(0x58, {0x11, 0x08, 0x02});
    EXPECT_EQ(ReadRaidFirstDataRun(indexFirst.b), std::nullopt);

    Record endFirst;
    endFirst.End(0x38);
    EXPECT_EQ(ReadRaidFirstDataRun(endFirst.b), std::nullopt);

    Record shortBuffer;
    EXPECT_EQ(ReadRaidFirstDataRun(std::span<const uint8_t>(shortBuffer.b.data(), 512)), std::nullopt);
}

}  // namespace
}  // namespace morvane::test
