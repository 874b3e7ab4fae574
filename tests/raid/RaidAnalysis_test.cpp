// The analysis of a described RAID set, the applying of a chosen layout and
// the LDM probe before a search: the sample disk striped as RAID 5 (its table
// must read as mmls reads the image) and generated LDM member disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MemberSources.h"
#include "FileBytes.h"
#include "LdmImage.h"
#include "RaidMembers.h"
#include "SampleRaid.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "raid/RaidAnalysis.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// ---- the sample disk striped as RAID 5 --------------------------------------------

std::array<uint8_t, 512> ImageSector(const fs::path& image, uint64_t sector) {
    std::array<uint8_t, 512> s{};
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    in.read(reinterpret_cast<char*>(s.data()), 512);
    return s;
}

// Whether every volume's boot sector copy is the image's sector at its start.
bool BootSectorsMatchImage(const std::vector<RaidVolume>& volumes, const fs::path& image) {
    for (const RaidVolume& v : volumes)
        if (v.bootSector != ImageSector(image, v.llStartSector)) return false;
    return true;
}

#define REQUIRE_SAMPLE(image)                                                   \
    const fs::path image = FixtureImage("sample-disk.img");                     \
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img"); \
    REQUIRE_TOOL("mmls")

TEST(RaidAnalysis, SampleSetAnalysedAsDescribedListsThePartitionsMmlsReads) {
    REQUIRE_SAMPLE(image);
    const std::vector<Listed> want = MmlsPartitions(image);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(want[0].type, 0x0c);
    EXPECT_EQ(want[1].type, 0x07);
    EXPECT_EQ(want[2].type, 0x07);

    const SampleRaid& raid = SampleRaid5();
    RaidSetState set = DescribeTestSet(raid.spec, {0, 1, 2, 3});
    set.m_bRaidLdmLayout = 1;  // left from an earlier set: the analysis starts afresh
    struct CountingProgress : RaidWorkProgress {
        int steps = 0;
        void Step(size_t done, size_t total) override { steps += (done == 1 && total == 1) ? 1 : 100; }
    } progress;
    EXPECT_EQ(RunRaidAnalysis(set, ImageFileMembers(raid.members), &progress), RaidAnalysisResult::Volumes);
    EXPECT_EQ(Summary(set.m_raidVolumes), want);
    EXPECT_TRUE(BootSectorsMatchImage(set.m_raidVolumes, image));
    EXPECT_EQ(set.m_bRaidLdmLayout, 0);
    EXPECT_EQ(progress.steps, 1);
}

// Wrong block sizes and parity orders. Where sector 0 still lies in block 0
// of member 0 the lenient walk lists the table's entries, but the file systems
// behind them are not read where they are; a right-hand order reads sector 0
// from another member and lists nothing.
TEST(RaidAnalysis, WrongLayoutIsNotReadAsTheSampleDisk) {
    REQUIRE_SAMPLE(image);
    const std::vector<Listed> want = MmlsPartitions(image);
    const SampleRaid& raid = SampleRaid5();
    struct Case {
        int32_t blockSectors;
        int order;
        RaidAnalysisResult result;
    };
    const Case cases[] = {
        {64, PARITY_LEFT_ASYNCHRONOUS, RaidAnalysisResult::Volumes},
        {256, PARITY_LEFT_ASYNCHRONOUS, RaidAnalysisResult::Volumes},
        {16, PARITY_LEFT_ASYNCHRONOUS, RaidAnalysisResult::Volumes},
        {128, PARITY_RIGHT_SYNCHRONOUS, RaidAnalysisResult::NoVolume},
        {64, PARITY_RIGHT_ASYNCHRONOUS, RaidAnalysisResult::NoVolume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.blockSectors) + " order " + std::to_string(c.order));
        RaidLayoutSpec spec = raid.spec;
        spec.blockSectors = c.blockSectors;
        spec.order = c.order;
        RaidSetState set = DescribeTestSet(spec, {0, 1, 2, 3});
        EXPECT_EQ(RunRaidAnalysis(set, ImageFileMembers(raid.members)), c.result);
        if (c.result == RaidAnalysisResult::Volumes) {
            EXPECT_EQ(Summary(set.m_raidVolumes), want);
            EXPECT_FALSE(BootSectorsMatchImage(set.m_raidVolumes, image));
        } else {
            EXPECT_TRUE(set.m_raidVolumes.empty());
        }
    }
}

// A virtual disk that cannot be read or made: nothing listed, "Create Virtual RAID Drive".
TEST(RaidAnalysis, UnreadableFirstSectorGivesNoVolume) {
    TempDir dir;
    // A plain RAID 5 description over four members.
    RaidLayoutSpec spec;
    spec.blockSectors = 128;
    spec.members = 4;
    const std::vector<std::string> absent = {(dir.path() / "a.img").string(), (dir.path() / "b.img").string(),
                                             (dir.path() / "c.img").string(), (dir.path() / "d.img").string()};
    struct Case {
        const char* name;
        int32_t blockSectors;  // forced into the config after the description
    };
    const Case cases[] = {{"member files that do not exist", 128}, {"no virtual disk can be made", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaidSetState set = DescribeTestSet(spec, {0, 1, 2, 3});
        set.m_raidConfig.nBlockSectors = c.blockSectors;
        set.m_raidConfig.llBlockBytes = static_cast<uint64_t>(c.blockSectors) * 512;
        set.m_raidVolumes.resize(2);  // a stale list is not kept
        EXPECT_EQ(RunRaidAnalysis(set, ImageFileMembers(absent)), RaidAnalysisResult::NoVolume);
        EXPECT_TRUE(set.m_raidVolumes.empty());
        EXPECT_EQ(set.m_bRaidLdmLayout, 0);
    }
}

// Plain members whose virtual disk has a GPT behind a protective entry that
// shares the MBR with an ordinary entry: only the GPT's entry is listed.
TEST(RaidAnalysis, GptDiskListsOnlyTheGptEntries) {
    TempDir dir;
    std::vector<uint8_t> base(4096 * 512, 0);
    auto put = [&](uint64_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) base.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    put(446 + 4, 0xEE, 1);  // protective entry: header at sector 1
    put(446 + 8, 1, 4);
    put(446 + 12, 4095, 4);
    put(446 + 16 + 4, 0x07, 1);  // an ordinary entry beside it
    put(446 + 16 + 8, 3000, 4);
    put(446 + 16 + 12, 500, 4);
    put(510, 0xAA55, 2);
    std::copy_n("EFI PART", 8, base.begin() + 512);
    put(512 + 72, 2, 8);    // entry array at sector 2
    put(512 + 80, 4, 4);    // 4 entries
    put(512 + 84, 128, 4);  // of 128 bytes
    base.at(1024) = 0xA2;   // a non-zero type GUID
    put(1024 + 32, 2048, 8);
    put(1024 + 40, 2559, 8);
    SealGptChecksums(base);
    WriteBytes(dir.path() / "gpt.img", base);

    RaidLayoutSpec spec;
    spec.blockSectors = 16;
    spec.members = 3;
    const std::vector<std::string> members = WriteRaidMembers((dir.path() / "gpt.img").string(), spec,
                                                              (dir.path() / "members").string());
    RaidSetState set = DescribeTestSet(spec, {0, 1, 2});
    EXPECT_EQ(RunRaidAnalysis(set, ImageFileMembers(members)), RaidAnalysisResult::Volumes);
    ASSERT_EQ(set.m_raidVolumes.size(), 1u);
    EXPECT_EQ(set.m_raidVolumes[0].llStartSector, 2048u);
    EXPECT_EQ(set.m_raidVolumes[0].llSectorCount, 512u);
    EXPECT_EQ(set.m_bRaidLdmLayout, 0);
}

// The set as a search screen holds it (wrong block size and order), then a candidate applied.
RaidSetState SearchScreenSet(const RaidLayoutSpec& spec) {
    RaidLayoutSpec screen = spec;
    screen.blockSectors = 8;
    screen.order = PARITY_RIGHT_SYNCHRONOUS;
    return DescribeTestSet(screen, {0, 1, 2, 3});
}

TEST(RaidAnalysis, AppliedCandidateListsWhatTheAnalysisLists) {
    REQUIRE_SAMPLE(image);
    const SampleRaid& raid = SampleRaid5();
    RaidSetState analysed = DescribeTestSet(raid.spec, {0, 1, 2, 3});
    ASSERT_EQ(RunRaidAnalysis(analysed, ImageFileMembers(raid.members)), RaidAnalysisResult::Volumes);

    RaidCandidate c;
    c.order = {0, 1, 2, 3};
    c.nBlockKB = raid.spec.blockSectors / 2;
    c.llStartSector = 0;
    c.nParityOrder = raid.spec.order;
    RaidSetState set = SearchScreenSet(raid.spec);
    // The search's lists stay with the set ("Load Constructed RAID" offers the rows again).
    set.m_raidTrials.assign(3, RaidTrial{c.order, c.nBlockKB, 0, c.nParityOrder});
    set.m_raidCandidates = {c, c};
    EXPECT_TRUE(ApplyRaidCandidate(set, c, false, ImageFileMembers(raid.members)));
    EXPECT_EQ(set.m_raidTrials.size(), 3u);
    EXPECT_EQ(set.m_raidCandidates.size(), 2u);
    EXPECT_EQ(Summary(set.m_raidVolumes), Summary(analysed.m_raidVolumes));
    EXPECT_TRUE(BootSectorsMatchImage(set.m_raidVolumes, image));
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, raid.spec.blockSectors);
    EXPECT_EQ(set.m_raidConfig.llBlockBytes, static_cast<uint64_t>(raid.spec.blockSectors) * 512);
    EXPECT_EQ(set.m_nRaidParityOrder, raid.spec.order - 1);
    EXPECT_EQ(set.m_bRaidLdmLayout, 0);
}

// Physical disk d holds member perm[d]: the candidate's order names the disk of
// each member, and the applied set reads the sample disk again.
TEST(RaidAnalysis, AppliedCandidateReordersTheMembers) {
    REQUIRE_SAMPLE(image);
    const SampleRaid& raid = SampleRaid5();
    const std::vector<Listed> want = MmlsPartitions(image);
    const int perm[] = {2, 0, 3, 1};
    std::vector<std::string> disks;
    for (int m : perm) disks.push_back(raid.members[static_cast<size_t>(m)]);
    const auto source = ImageFileMembers(disks);

    RaidCandidate c;
    c.order = {1, 3, 0, 2};  // member 0 is disk 1, member 1 disk 3, ...
    c.nBlockKB = raid.spec.blockSectors / 2;
    c.nParityOrder = raid.spec.order;
    RaidSetState set = SearchScreenSet(raid.spec);
    // Sizes as entered, per disk: they follow the disks into their new places.
    for (size_t d = 0; d < 4; ++d) {
        set.m_enteredRaidMembers.at(d).llSectors = static_cast<int64_t>(1000 + d);
        set.m_raidConfig.members.at(d).llSectors = static_cast<int64_t>(1000 + d);
    }
    EXPECT_TRUE(ApplyRaidCandidate(set, c, false, source));
    ASSERT_EQ(set.m_raidConfig.members.size(), 4u);
    for (size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(set.m_raidConfig.members[m].nDisk, c.order[m]) << m;
        EXPECT_EQ(set.m_raidConfig.members[m].llSectors, 1000 + c.order[m]) << m;
    }
    EXPECT_EQ(Summary(set.m_raidVolumes), want);
    EXPECT_TRUE(BootSectorsMatchImage(set.m_raidVolumes, image));

    // The identity order over the shuffled disks lists the table but not the file systems.
    c.order = {0, 1, 2, 3};
    RaidSetState wrong = SearchScreenSet(raid.spec);
    EXPECT_TRUE(ApplyRaidCandidate(wrong, c, false, source));
    EXPECT_FALSE(BootSectorsMatchImage(wrong.m_raidVolumes, image) && Summary(wrong.m_raidVolumes) == want);
}

// ---- LDM member disks --------------------------------------------------------------

LdmDiskSetSpec LdmRaid5Spec() {
    LdmDiskSetSpec spec;
    spec.members = 3;
    spec.diskSectors = 8192;
    spec.parityOrder = PARITY_ORDER_LEFT_ASYNC;
    spec.volumes = {{"Volume1", "raid5", 1024, 128, ""}, {"Volume2", "raid5", 512, 64, ""}};
    return spec;
}

// The set over members disks[i]; each member's size as generated.
RaidSetState DescribeLdmSet(const LdmDiskSetSpec& spec, const std::vector<int32_t>& disks) {
    std::vector<RaidMember> members;
    for (int32_t d : disks) members.push_back({d, 0, static_cast<int64_t>(spec.diskSectors)});
    RaidSetState set;
    std::string error;
    EXPECT_TRUE(DescribeRaidSet(set, RAID_LEVEL_5, 8, spec.parityOrder + 1, 1, members, &error)) << error;
    return set;
}

TEST(RaidAnalysis, LdmRaid5SetListsItsVolumes) {
    const LdmDiskSetSpec spec = LdmRaid5Spec();
    auto src = std::make_shared<LdmMemorySource>(MakeLdmMembers(spec));
    RaidSetState set = DescribeLdmSet(spec, {0, 1, 2});
    EXPECT_EQ(RunRaidAnalysis(set, src), RaidAnalysisResult::Volumes);
    EXPECT_EQ(set.m_bRaidLdmLayout, 1);
    EXPECT_EQ(set.m_nRaidParityOrder, spec.parityOrder);
    ASSERT_EQ(set.m_raidVolumes.size(), 2u);
    const uint64_t starts[] = {0, 2048}, counts[] = {2048, 1024};
    for (size_t j = 0; j < 2; ++j) {
        const RaidVolume& v = set.m_raidVolumes[j];
        EXPECT_EQ(v.llStartSector, starts[j]) << j;
        EXPECT_EQ(v.llSectorCount, counts[j]) << j;
        EXPECT_EQ(v.nLdmLayout, static_cast<int32_t>(j));
        const std::vector<uint8_t> bytes = LdmVolumeBytes(spec, j);
        EXPECT_TRUE(std::equal(v.bootSector.begin(), v.bootSector.end(), bytes.begin())) << "volume " << j;
    }
    // Every member starts at its disk's LDM data start.
    for (const RaidMember& m : set.m_raidConfig.members) EXPECT_EQ(m.llStart, static_cast<int64_t>(spec.dataStart));
}

// Records "Disk3", "Disk1", "Disk2" on members 0, 1, 2 (physical disks 2, 0, 1):
// sorted by number, record k takes member k's disk and start.
TEST(RaidAnalysis, LdmDiskRecordsSortedAndGivenTheMembersInOrder) {
    LdmDiskSetSpec spec = LdmRaid5Spec();
    spec.ldmDiskNumbers = {3, 1, 2};
    auto src = std::make_shared<LdmMemorySource>(MakeLdmMembers(spec));
    RaidSetState set = DescribeLdmSet(spec, {2, 0, 1});
    EXPECT_EQ(RunRaidAnalysis(set, src), RaidAnalysisResult::Volumes);
    ASSERT_EQ(set.ldm.m_ldmDiskRecords.size(), 3u);
    const int32_t wantDisk[] = {2, 0, 1};
    for (size_t k = 0; k < 3; ++k) {
        const LdmDiskRecord& r = set.ldm.m_ldmDiskRecords[k];
        EXPECT_EQ(r.nLdmDiskNumber, static_cast<int32_t>(k + 1));
        EXPECT_EQ(r.name, "Disk" + std::to_string(k + 1));
        EXPECT_EQ(r.nDisk, wantDisk[k]) << k;
        EXPECT_EQ(r.llDataStart, static_cast<int64_t>(spec.dataStart)) << k;
    }
}

// The database names three disks; the set has a fourth (plain) member.
TEST(RaidAnalysis, LdmDatabaseNamingFewerDisksThanMembersHasNoResult) {
    const LdmDiskSetSpec spec = LdmRaid5Spec();
    std::vector<std::vector<uint8_t>> disks = MakeLdmMembers(spec);
    disks.emplace_back(spec.diskSectors * 512, 0);
    auto src = std::make_shared<LdmMemorySource>(disks);
    RaidSetState set = DescribeLdmSet(spec, {0, 1, 2, 3});
    EXPECT_EQ(RunRaidAnalysis(set, src), RaidAnalysisResult::NoResult);
    EXPECT_TRUE(set.m_raidVolumes.empty());
    EXPECT_EQ(set.m_bRaidLdmLayout, 0);

    // Applied as a candidate: false, nothing listed.
    RaidCandidate c;
    c.order = {0, 1, 2, 3};
    c.nParityOrder = spec.parityOrder + 1;
    RaidSetState applied = DescribeLdmSet(spec, {0, 1, 2, 3});
    EXPECT_FALSE(ApplyRaidCandidate(applied, c, false, src));
    EXPECT_TRUE(applied.m_raidVolumes.empty());
    EXPECT_EQ(applied.m_bRaidLdmLayout, 0);
}

// Stop set before the run, or while it runs (at the first progress step): no result.
TEST(RaidAnalysis, StopEndsTheAnalysisWithNoResult) {
    const LdmDiskSetSpec spec = LdmRaid5Spec();
    auto src = std::make_shared<LdmMemorySource>(MakeLdmMembers(spec));
    struct StopAtStep : RaidWorkProgress {
        void Step(size_t, size_t) override { stop = true; }
    };
    RaidWorkProgress before;
    before.stop = true;
    StopAtStep during;
    for (RaidWorkProgress* progress : {&before, static_cast<RaidWorkProgress*>(&during)}) {
        RaidSetState set = DescribeLdmSet(spec, {0, 1, 2});
        EXPECT_EQ(RunRaidAnalysis(set, src, progress), RaidAnalysisResult::NoResult);
        EXPECT_TRUE(set.m_raidVolumes.empty());
        EXPECT_EQ(set.m_bRaidLdmLayout, 0);
        EXPECT_TRUE(progress->Stopped());
    }
}

TEST(RaidAnalysis, AppliedLdmCandidateListsTheLdmVolumes) {
    const LdmDiskSetSpec spec = LdmRaid5Spec();
    auto src = std::make_shared<LdmMemorySource>(MakeLdmMembers(spec));
    RaidSetState analysed = DescribeLdmSet(spec, {0, 1, 2});
    ASSERT_EQ(RunRaidAnalysis(analysed, src), RaidAnalysisResult::Volumes);

    RaidCandidate c;
    c.order = {0, 1, 2};
    c.nParityOrder = spec.parityOrder + 1;
    RaidSetState set = DescribeLdmSet(spec, {0, 1, 2});
    set.m_nRaidParityOrder = PARITY_ORDER_RIGHT_ASYNC;
    EXPECT_TRUE(ApplyRaidCandidate(set, c, false, src));
    EXPECT_EQ(set.m_bRaidLdmLayout, 1);
    EXPECT_EQ(set.m_nRaidParityOrder, spec.parityOrder);
    ASSERT_EQ(set.m_raidVolumes.size(), analysed.m_raidVolumes.size());
    for (size_t j = 0; j < set.m_raidVolumes.size(); ++j) {
        EXPECT_EQ(set.m_raidVolumes[j].llStartSector, analysed.m_raidVolumes[j].llStartSector);
        EXPECT_EQ(set.m_raidVolumes[j].llSectorCount, analysed.m_raidVolumes[j].llSectorCount);
        EXPECT_EQ(set.m_raidVolumes[j].bootSector, analysed.m_raidVolumes[j].bootSector);
    }
}

TEST(RaidAnalysis, LdmProbeBeforeSearch) {
    LdmDiskSetSpec spec = LdmRaid5Spec();
    spec.ldmDiskNumbers = {3, 1, 2};
    const auto ldm = std::make_shared<LdmMemorySource>(MakeLdmMembers(spec));
    // LDM members: the flag is set and the disk records are sorted.
    RaidSetState set = DescribeLdmSet(spec, {0, 1, 2});
    ProbeLdmForSearch(set, *ldm);
    EXPECT_EQ(set.m_bRaidLdmLayout, 1);
    ASSERT_EQ(set.ldm.m_ldmDiskRecords.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(set.ldm.m_ldmDiskRecords[k].nLdmDiskNumber, static_cast<int32_t>(k + 1));
    EXPECT_FALSE(set.ldm.m_ldmVolumeRecords.empty());

    // RAID 6 sets are not probed.
    RaidSetState raid6 = DescribeLdmSet(spec, {0, 1, 2});
    raid6.m_raidConfig.nLevel = RAID_LEVEL_6;
    ProbeLdmForSearch(raid6, *ldm);
    EXPECT_EQ(raid6.m_bRaidLdmLayout, 0);
    EXPECT_TRUE(raid6.ldm.m_ldmDiskRecords.empty());

    // Plain members: the flag stays as it was, and so do the records.
    const auto plain = std::make_shared<LdmMemorySource>(
        std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(spec.diskSectors * 512, 0)));
    for (int32_t flag : {0, 1}) {
        RaidSetState p = set;
        p.m_bRaidLdmLayout = flag;
        ProbeLdmForSearch(p, *plain);
        EXPECT_EQ(p.m_bRaidLdmLayout, flag);
        EXPECT_EQ(p.ldm.m_ldmDiskRecords.size(), 3u);
    }
}

}  // namespace
}  // namespace morvane::test
