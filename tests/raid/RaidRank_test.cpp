// The closer check that orders candidates of equal score: the structures it
// counts on the sample disk (FAT32, NTFS, exFAT), fewer of them on a damaged
// copy, no crash or hang on nonsense, and the order of candidates it makes.
// The sample is striped in memory as RAID 0 of two members, 64 KiB blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileBytes.h"
#include "RaidMembers.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "raid/RaidDrives.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidRank.h"
#include "raid/RaidSearch.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

constexpr int kRankTestMembers = 2;
constexpr int32_t kRankTestBlockSectors = 128;
constexpr uint64_t kRankTestBlockBytes = kRankTestBlockSectors * 512;

// A RAID 0 member over an image in memory: member m holds the image's blocks
// m, m + n, m + 2n, ...; past the image everything reads as zeros.
class StripedImageMember final : public BlockSource {
public:
    StripedImageMember(const std::vector<uint8_t>& image, int32_t disk) : m_image(image), m_disk(disk) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return sector <= UINT64_MAX / 512 && ReadPartial(sector * 512, buffer, byteCount) == byteCount;
    }
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t bytes) override {
        const auto disk = static_cast<uint64_t>(m_disk);
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t done = 0; done < bytes;) {
            const uint64_t at = byteOffset + done;
            const uint64_t within = at % kRankTestBlockBytes;
            const uint64_t block = at / kRankTestBlockBytes * kRankTestMembers + disk;
            const uint64_t source = block * kRankTestBlockBytes + within;
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kRankTestBlockBytes - within, bytes - done));
            for (size_t i = 0; i < count; ++i) out[done + i] = source + i < m_image.size() ? m_image[source + i] : 0;
            done += count;
        }
        return static_cast<int64_t>(bytes);
    }
    uint64_t SectorCount() const override {
        const uint64_t blocks = (m_image.size() + kRankTestBlockBytes - 1) / kRankTestBlockBytes;
        return (blocks + kRankTestMembers - 1) / kRankTestMembers * kRankTestBlockSectors;
    }

private:
    const std::vector<uint8_t>& m_image;
    int32_t m_disk;
};

std::shared_ptr<const RaidMembers> StripedImageMembers(const std::vector<uint8_t>& image) {
    std::vector<std::shared_ptr<BlockSource>> disks;
    for (int32_t d = 0; d < kRankTestMembers; ++d) disks.push_back(std::make_shared<StripedImageMember>(image, d));
    return std::make_shared<const RaidMembers>(std::move(disks));
}

// The set as the search describes it: disks 0 and 1, block size left open.
RaidSetState RankTestSet() {
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_0;
    spec.members = kRankTestMembers;
    spec.blockSectors = kRankTestBlockSectors;
    return DescribeTestSet(spec, {0, 1});
}

class RaidRank : public testing::Test {
public:
    void SetUp() override {
        const auto path = FixtureImage("sample-disk.img");
        if (path.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
        image = ReadBytes(path);
        source = StripedImageMembers(image);
        disk = VirtualRaidDisk::Create(RankTestSet(), source);
        ASSERT_TRUE(disk);
        ASSERT_TRUE(ListRaidVolumesStrict(*disk, volumes));
        ASSERT_EQ(volumes.size(), 3u);  // FAT32, NTFS, exFAT
    }
    int32_t Agreement(size_t volume) const { return RaidVolumesAgreement(*disk, {volumes[volume]}); }
    // The boot sector of a volume as the image holds it now.
    std::span<uint8_t> Boot(size_t volume) {
        return std::span<uint8_t>(image).subspan(volumes[volume].llStartSector * 512, 512);
    }
    uint64_t VolumeByte(size_t volume, uint64_t sector) const { return (volumes[volume].llStartSector + sector) * 512; }

    std::vector<uint8_t> image;
    std::shared_ptr<const RaidMembers> source;
    std::shared_ptr<const VirtualRaidDisk> disk;
    std::vector<RaidVolume> volumes;
};

// ---- where the damage goes -----------------------------------------------------------

// FAT32 (volume 0): the sector of the first FAT and of a cluster.
uint64_t FatFirstSector(std::span<const uint8_t> boot) { return bytes::Le16(boot, 14); }
uint64_t FatClusterSector(std::span<const uint8_t> boot, uint64_t cluster) {
    return bytes::Le16(boot, 14) + 2 * uint64_t{bytes::Le32(boot, 36)} + (cluster - 2) * bytes::U8(boot, 13);
}

// The byte of the first sub-directory entry in the FAT32 root directory's first cluster.
uint64_t FatFirstSubDirectoryEntry(const std::vector<uint8_t>& image, uint64_t volumeByte,
                                   std::span<const uint8_t> boot) {
    const uint64_t root = volumeByte + FatClusterSector(boot, bytes::Le32(boot, 44)) * 512;
    for (uint64_t at = root; at < root + bytes::U8(boot, 13) * 512; at += 32)
        if (image[at] != 0xE5 && image[at] != '.' && image[at + 11] == 0x10) return at;
    return 0;
}

// exFAT (volume 2): the byte of the first file entry set in the root directory.
uint64_t ExFatFirstFileEntry(const std::vector<uint8_t>& image, uint64_t volumeByte, std::span<const uint8_t> boot) {
    const uint64_t clusterBytes = uint64_t{512} << bytes::U8(boot, 109);
    const uint64_t root = volumeByte + bytes::Le32(boot, 88) * 512 + (bytes::Le32(boot, 96) - 2) * clusterBytes;
    for (uint64_t at = root; at < root + clusterBytes; at += 32)
        if (image[at] == 0x85) return at;
    return 0;
}

TEST_F(RaidRank, SampleVolumesAgreeThroughTheTrueLayout) {
    for (size_t v = 0; v < volumes.size(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_GT(Agreement(v), 10);
    }
    EXPECT_EQ(RaidVolumesAgreement(*disk, volumes), Agreement(0) + Agreement(1) + Agreement(2));

    // Another block size reads most structures out of place.
    RaidSetState other = RankTestSet();
    other = SetForTrial(other, {{0, 1}, 32, 0, PARITY_LEFT_SYNCHRONOUS}, true);
    const auto wrong = VirtualRaidDisk::Create(other, source);
    ASSERT_TRUE(wrong);
    EXPECT_LT(RaidVolumesAgreement(*wrong, volumes), RaidVolumesAgreement(*disk, volumes));
}

// Each damage takes away what it breaks and nothing crashes.
TEST_F(RaidRank, DamageLowersTheAgreement) {
    struct Case {
        const char* what;
        size_t volume;
        std::function<void(RaidRank&)> damage;
        int32_t atLeast;  // agreements lost at least
    };
    const std::vector<Case> cases = {
        {"FAT32: the first 16 sectors of both FATs overwritten", 0,
         [](RaidRank& t) {
             const uint64_t fat = t.VolumeByte(0, FatFirstSector(t.Boot(0)));
             const uint64_t size = uint64_t{bytes::Le32(t.Boot(0), 36)} * 512;
             std::fill_n(t.image.begin() + static_cast<std::ptrdiff_t>(fat), 16 * 512, 0xA5);
             std::fill_n(t.image.begin() + static_cast<std::ptrdiff_t>(fat + size), 16 * 512, 0xA5);
         },
         20},
        {"FAT32: a sub-directory's \".\" names another cluster", 0,
         [](RaidRank& t) {
             const uint64_t entry = FatFirstSubDirectoryEntry(t.image, t.VolumeByte(0, 0), t.Boot(0));
             ASSERT_NE(entry, 0u);
             const uint64_t cluster = (uint64_t{bytes::Le16(t.image, entry + 20)} << 16) |
                                      bytes::Le16(t.image, entry + 26);
             const uint64_t dot = t.VolumeByte(0, FatClusterSector(t.Boot(0), cluster));
             t.image[dot + 26] ^= 0x01;
         },
         1},
        {"NTFS: the fix-up of MFT record 3 broken", 1,
         [](RaidRank& t) {
             const uint64_t clusterBytes = uint64_t{bytes::Le16(t.Boot(1), 11)} * bytes::U8(t.Boot(1), 13);
             const uint64_t record3 = t.VolumeByte(1, 0) + bytes::Le64(t.Boot(1), 0x30) * clusterBytes + 3 * 1024;
             ASSERT_EQ(std::memcmp(&t.image[record3], "FILE", 4), 0);
             t.image[record3 + 510] ^= 0xFF;
         },
         1},
        {"NTFS: $MFT's record 0 unreadable", 1,
         [](RaidRank& t) {
             const uint64_t clusterBytes = uint64_t{bytes::Le16(t.Boot(1), 11)} * bytes::U8(t.Boot(1), 13);
             const uint64_t record0 = t.VolumeByte(1, 0) + bytes::Le64(t.Boot(1), 0x30) * clusterBytes;
             std::memcpy(&t.image[record0], "BAAD", 4);
         },
         20},
        {"exFAT: a name byte of a file entry set changed", 2,
         [](RaidRank& t) {
             const uint64_t entry = ExFatFirstFileEntry(t.image, t.VolumeByte(2, 0), t.Boot(2));
             ASSERT_NE(entry, 0u);
             t.image[entry + 64 + 2] ^= 0x20;
         },
         1},
        {"exFAT: the main boot region changed", 2, [](RaidRank& t) { t.image[t.VolumeByte(2, 1) + 200] ^= 0x5A; }, 1},
    };
    const std::vector<uint8_t> intact = image;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t before = Agreement(c.volume);
        c.damage(*this);
        if (HasFatalFailure()) return;
        EXPECT_LE(Agreement(c.volume), before - c.atLeast);
        image = intact;
        EXPECT_EQ(Agreement(c.volume), before);
    }
}

// Boot sectors and structures full of nonsense give few agreements, in bounded time.
TEST_F(RaidRank, NonsenseGivesNoCrashAndNoHang) {
    std::vector<RaidVolume> listed = volumes;
    // Every boot field after the OEM name set to all ones.
    for (RaidVolume& v : listed) std::fill(v.bootSector.begin() + 11, v.bootSector.begin() + 510, 0xFF);
    EXPECT_EQ(RaidVolumesAgreement(*disk, listed), 0);
    // Fields that name huge, zero or odd geometry.
    listed = volumes;
    bytes::PutLe32(listed[0].bootSector, 36, 0xFFFFFFFF);  // sectors per FAT
    bytes::PutLe32(listed[0].bootSector, 44, 0xFFFFFFFF);  // root cluster
    listed[1].bootSector[0x40] = 0x81;                     // MFT records of 2^127 bytes
    bytes::PutLe64(listed[1].bootSector, 0x30, ~uint64_t{0});
    listed[2].bootSector[109] = 30;  // clusters of 2^39 bytes
    EXPECT_EQ(RaidVolumesAgreement(*disk, listed), 0);

    // The root directory's chain loops onto itself and every sub-directory names itself its parent.
    const uint64_t volume = VolumeByte(0, 0);
    std::span<const uint8_t> boot = Boot(0);
    const uint32_t root = bytes::Le32(boot, 44);
    bytes::PutLe32(image, volume + FatFirstSector(boot) * 512 + root * 4, root);
    EXPECT_GT(Agreement(0), 0);

    // A volume of pseudo-random bytes after its boot sector.
    std::vector<uint8_t> noise(4u << 20);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (size_t v = 0; v < volumes.size(); ++v)
        std::copy(noise.begin(), noise.end(), image.begin() + static_cast<std::ptrdiff_t>(VolumeByte(v, 1)));
    EXPECT_LT(RaidVolumesAgreement(*disk, volumes), 4);
}

// ---- the order of candidates ---------------------------------------------------------

RaidCandidate RankTestCandidate(std::vector<int32_t> order, int32_t blockKB, int32_t volumes, int32_t points) {
    RaidCandidate c;
    c.order = std::move(order);
    c.nBlockKB = blockKB;
    c.nVolumeCount = volumes;
    c.nPoints = points;
    return c;
}

struct RankCounting : RaidWorkProgress {
    std::vector<std::pair<size_t, size_t>> steps;
    size_t stopAfter = SIZE_MAX;
    void Step(size_t done, size_t total) override {
        steps.emplace_back(done, total);
        if (steps.size() >= stopAfter) stop = true;
    }
};

TEST_F(RaidRank, EqualScoresAreOrderedByAgreement) {
    const RaidSetState set = RankTestSet();
    // As the search found them: two wrong layouts before the true one, all 100;
    // a candidate of its own score is not checked.
    std::vector<RaidCandidate> candidates = {
        RankTestCandidate({0, 1}, 32, 3, 18),  // wrong block size
        RankTestCandidate({0, 1}, 16, 1, 3),   // score 50
        RankTestCandidate({1, 0}, 64, 3, 18),  // wrong order
        RankTestCandidate({0, 1}, 64, 3, 18),  // true
    };
    RankCounting progress;
    RankRaidCandidates(set, candidates, true, source, &progress);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0].order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(candidates[0].nBlockKB, 64);
    EXPECT_EQ(candidates[0].nAgreement, RaidVolumesAgreement(*disk, volumes));
    EXPECT_EQ(candidates[1].nBlockKB, 32);
    EXPECT_GT(candidates[1].nAgreement, 0);
    EXPECT_LT(candidates[1].nAgreement, candidates[0].nAgreement);
    EXPECT_EQ(candidates[2].order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(candidates[2].nAgreement, 0);  // lists no volume
    EXPECT_EQ(candidates[3].nScore, 50);
    EXPECT_EQ(candidates[3].nAgreement, 0);
    EXPECT_EQ(progress.steps, (std::vector<std::pair<size_t, size_t>>{{1, 3}, {2, 3}, {3, 3}}));

    // Stopped while checking: the order of the score alone, no agreement kept.
    std::vector<RaidCandidate> stopped = {
        RankTestCandidate({1, 0}, 64, 3, 18),
        RankTestCandidate({0, 1}, 64, 3, 18),
    };
    RankCounting stopping;
    stopping.stopAfter = 1;
    RankRaidCandidates(set, stopped, true, source, &stopping);
    EXPECT_EQ(stopped[0].order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(stopped[1].nAgreement, 0);
    EXPECT_EQ(stopping.steps.size(), 1u);
}

TEST_F(RaidRank, OnlyTheFirstCandidatesOfAGroupAreChecked) {
    const RaidSetState set = RankTestSet();
    std::vector<RaidCandidate> candidates(kMaxRankedCandidates, RankTestCandidate({1, 0}, 64, 3, 18));
    candidates.push_back(RankTestCandidate({0, 1}, 64, 3, 18));  // the true layout, past the bound
    candidates.insert(candidates.begin() + 1, RankTestCandidate({0, 1}, 32, 3, 18));
    RankCounting progress;
    RankRaidCandidates(set, candidates, true, source, &progress);
    ASSERT_EQ(progress.steps.size(), kMaxRankedCandidates);
    EXPECT_EQ(candidates[0].nBlockKB, 32);  // the one checked layout that agrees
    EXPECT_EQ(candidates.back().order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(candidates.back().nAgreement, 0);
}

// A volume mkntfs made with 2 MiB clusters (byte 13 = 0xF4, the negative
// form) striped with the rest of its disk: its node gets its cluster size,
// the points check finds its $MFT and $MFTMirr where the boot sector puts
// them, and the closer check counts its records.
TEST(RaidRankLargeClusters, NtfsOfTwoMebibyteClustersIsRatedAndListed) {
    REQUIRE_TOOL("mkntfs");
    REQUIRE_TOOL("ntfsinfo");
    TempDir dir;
    const std::string vol = (dir.path() / "ntfs.img").string();
    const CommandRun made = RunShell("truncate -s 64M '" + vol +
                                     "' && mkntfs -F -Q -q -p 2048 -H 255 -S 63 -c 2097152 '" + vol + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    const CommandRun info = RunShell("ntfsinfo -m '" + vol + "'");
    const size_t at = info.output.find("LCN of Data Attribute for FILE_MFT: ");
    ASSERT_NE(at, std::string::npos) << info.output;
    const uint64_t mftCluster = std::stoull(info.output.substr(at + 36));

    // The disk: an MBR with one type 7 entry at 2048, then the volume.
    const std::vector<uint8_t> volume = ReadBytes(vol);
    ASSERT_EQ(volume[13], 0xF4);
    std::vector<uint8_t> image(2048 * 512, 0);
    image.insert(image.end(), volume.begin(), volume.end());
    image[446 + 4] = 0x07;
    bytes::PutLe32(image, 446 + 8, 2048);
    bytes::PutLe32(image, 446 + 12, static_cast<uint32_t>(volume.size() / 512));
    image[510] = 0x55;
    image[511] = 0xAA;
    const auto disk = VirtualRaidDisk::Create(RankTestSet(), StripedImageMembers(image));
    ASSERT_TRUE(disk);
    std::vector<RaidVolume> volumes;
    ASSERT_TRUE(ListRaidVolumesStrict(*disk, volumes));
    ASSERT_EQ(volumes.size(), 1u);

    const VolumeDetail node = RaidVolumeDetail(volumes[0], 1);
    EXPECT_EQ(node.ntfsSectorsPerCluster, 4096);
    EXPECT_EQ(node.mftSector, mftCluster * 4096);
    EXPECT_EQ(ScoreRaidVolumes(*disk, volumes), 6);
    EXPECT_GT(RaidVolumesAgreement(*disk, volumes), 0);
}

}  // namespace
}  // namespace morvane::test
