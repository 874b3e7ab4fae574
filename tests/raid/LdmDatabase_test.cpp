// The LDM reader over hand-built records and generated dynamic member disks.
#include <gtest/gtest.h>

#include <cstring>

#include "LdmImage.h"
#include "raid/LdmDatabase.h"

namespace morvane {
namespace {

using test::LdmBlock;
using test::LdmDiskSetSpec;
using test::LdmMemorySource;

LdmId Id(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

LdmDiskSetSpec ThreeDisks() {
    LdmDiskSetSpec spec;
    spec.members = 3;
    spec.diskSectors = 8192;
    spec.dataStart = 63;
    spec.volumes = {{"Volume1", "raid5", 1024, 128, ""}, {"Volume2", "raid5", 512, 64, ""}};
    return spec;
}

RaidSetState SetOver(int members, uint8_t level) {
    RaidSetState set;
    set.m_raidConfig.nLevel = level;
    set.m_raidConfig.nMembers = members;
    for (int i = 0; i < members; ++i) set.m_raidConfig.members.push_back({i, 0, 8192});
    return set;
}

TEST(LdmDatabase, ReverseBytesTable) {
    struct Case {
        std::vector<uint8_t> in;
        size_t count;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 4, {4, 3, 2, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {{9}, 1, {9}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, {8, 7, 6, 5, 4, 3, 2, 1}},  // at most 8
        {{1, 2}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(10, 0xEE);
        ReverseBytes(c.in.data(), c.count, out.data());
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << "count " << c.count << " byte " << i;
        EXPECT_EQ(out[c.out.size()], 0xEE) << "wrote past the count " << c.count;
    }
}

// Each record kind, and blocks whose fields run past their 128 bytes.
TEST(LdmDatabase, VblkRecordTable) {
    LdmBlock comp = test::LdmComponentVblk(0x0105, "Volume1-01", 0x0104, true, 3, 256);
    // The stripe size is written as the two bytes 01 00 (the record's last two numbers are 02 01 00, 01 03).
    const uint8_t stripeBytes[] = {0x02, 0x01, 0x00, 0x01, 0x03};
    bool foundStripe = false;
    for (size_t i = 0; i + sizeof stripeBytes <= comp.size(); ++i)
        foundStripe |= std::memcmp(comp.data() + i, stripeBytes, sizeof stripeBytes) == 0;
    ASSERT_TRUE(foundStripe);

    LdmBlock volume = test::LdmVolumeVblk(0x0104, "Volume1", "raid5", 6144);
    LdmBlock part = test::LdmPartitionVblk(0x0106, "Disk2-01", 0x12345, 3072, 0x0105, 3, 1);
    LdmBlock disk = test::LdmDiskVblk(3, "Disk12", "0d15c0de-0002-4a5b-8c6d-000000001001");
    LdmBlock group = test::LdmDiskGroupVblk(1, "Dg0");

    // Lengths patched to run past the block: the name, the component's state,
    // its parent id, the partition's disk id and the volume type.
    LdmBlock longName = disk;
    longName[0x1A] = 120;
    LdmBlock longState = comp;
    longState[0x1A + 2 + 10] = 100;
    LdmBlock longVolType = volume;
    longVolType[0x1A + 2 + 7] = 127;
    LdmBlock longDiskId = part;
    const size_t l1 = 2, l2 = 8, l3 = 2, l4 = 2;
    longDiskId[0x38 + l1 + l2 + l3 + l4] = 90;
    LdmBlock wideId = disk;  // an id of 5 bytes does not fit the record
    wideId[0x18] = 5;
    // Numbers too long for their fields: a 5-byte stripe size, a partition over 2^32 sectors.
    LdmBlock wideStripe = test::LdmComponentVblk(0x0105, "Volume1-01", 0x0104, true, 3, uint64_t{1} << 32);
    LdmBlock widePart = test::LdmPartitionVblk(0x0106, "Disk2-01", 0, uint64_t{1} << 32, 0x0105, 3, 1);

    struct Case {
        const char* what;
        LdmBlock block;
        size_t volumes, components, partitions, disks;
    };
    const Case cases[] = {
        {"volume", volume, 1, 0, 0, 0},
        {"component", comp, 0, 1, 0, 0},
        {"partition", part, 0, 0, 1, 0},
        {"disk", disk, 0, 0, 0, 1},
        {"disk group", group, 0, 0, 0, 0},
        {"name past the end", longName, 0, 0, 0, 0},
        {"state past the end", longState, 0, 0, 0, 0},
        {"volume type past the end", longVolType, 0, 0, 0, 0},
        {"disk id past the end", longDiskId, 0, 0, 0, 0},
        {"five-byte id", wideId, 0, 0, 0, 0},
        {"five-byte stripe size", wideStripe, 0, 0, 0, 0},
        {"partition over 2^32 sectors", widePart, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        LdmState ldm;
        ParseLdmDatabase(c.block, ldm);
        EXPECT_EQ(ldm.m_ldmVolumeRecords.size(), c.volumes) << c.what;
        EXPECT_EQ(ldm.m_ldmComponentRecords.size(), c.components) << c.what;
        EXPECT_EQ(ldm.m_ldmPartitionRecords.size(), c.partitions) << c.what;
        EXPECT_EQ(ldm.m_ldmDiskRecords.size(), c.disks) << c.what;
    }

    LdmState ldm;
    std::vector<uint8_t> db;
    for (const LdmBlock* b : {&group, &disk, &volume, &comp, &part}) db.insert(db.end(), b->begin(), b->end());
    ParseLdmDatabase(db, ldm);
    ASSERT_EQ(ldm.m_ldmVolumeRecords.size(), 1u);
    EXPECT_EQ(ldm.m_ldmVolumeRecords[0].objectId, Id(0x0104));
    EXPECT_EQ(ldm.m_ldmVolumeRecords[0].name, "Volume1");
    EXPECT_EQ(ldm.m_ldmVolumeRecords[0].volumeType, "raid5");
    ASSERT_EQ(ldm.m_ldmComponentRecords.size(), 1u);
    EXPECT_EQ(ldm.m_ldmComponentRecords[0].objectId, Id(0x0105));
    EXPECT_EQ(ldm.m_ldmComponentRecords[0].parentVolumeId, Id(0x0104));
    EXPECT_EQ(ldm.m_ldmComponentRecords[0].nStripeSectors, 256);
    ASSERT_EQ(ldm.m_ldmPartitionRecords.size(), 1u);
    const LdmPartitionRecord& p = ldm.m_ldmPartitionRecords[0];
    EXPECT_EQ(p.objectId, Id(0x0106));
    EXPECT_EQ(p.parentComponentId, Id(0x0105));
    EXPECT_EQ(p.diskId, Id(3));
    EXPECT_EQ(p.nStart, 0x12345u);
    EXPECT_EQ(p.nSize, 3072u);
    EXPECT_EQ(p.column, Id(1));
    ASSERT_EQ(ldm.m_ldmDiskRecords.size(), 1u);
    EXPECT_EQ(ldm.m_ldmDiskRecords[0].name, "Disk12");
    EXPECT_EQ(ldm.m_ldmDiskRecords[0].nLdmDiskNumber, 12);
    EXPECT_EQ(ldm.m_ldmDiskRecords[0].objectId, Id(3));

    // A partial last block is not read.
    LdmState partial;
    ParseLdmDatabase(std::span<const uint8_t>(db.data(), db.size() - 1), partial);
    EXPECT_TRUE(partial.m_ldmPartitionRecords.empty());
    EXPECT_EQ(partial.m_ldmComponentRecords.size(), 1u);
}

// The private header at its place (sector 6 on a 0x42 disk, 1890 on a GPT
// disk) or, on member 2, moved away and found by the search.
TEST(LdmDatabase, PrivateHeaderGivesMemberDataStart) {
    struct Case {
        bool gpt;
        uint64_t headerSector, movedTo;
        int64_t configStart, configSectors;
    };
    const Case cases[] = {{false, 6, 40, 8192 - 2048, 2048}, {true, 1890, 1900, 40, 1800}};
    for (const Case& c : cases) {
        LdmDiskSetSpec spec = ThreeDisks();
        spec.gpt = c.gpt;
        spec.dataStart = 2048;
        auto disks = test::MakeLdmMembers(spec);
        std::vector<uint8_t>& d2 = disks[2];
        std::memcpy(d2.data() + c.movedTo * 512, d2.data() + c.headerSector * 512, 512);
        std::memset(d2.data() + c.headerSector * 512, 0, 512);
        LdmMemorySource src(std::move(disks));

        RaidSetState set = SetOver(3, RAID_LEVEL_5);
        for (int probe = 0; probe < 2; ++probe) {  // a second probe does not add to the list
            EXPECT_EQ(FindLdmDatabases(set, src), 1);
            ASSERT_EQ(set.ldm.m_ldmDiskHeaders.size(), 3u);
        }
        for (int i = 0; i < 3; ++i) {
            const LdmDiskHeader& h = set.ldm.m_ldmDiskHeaders[i];
            EXPECT_EQ(h.nDisk, i);
            EXPECT_EQ(h.llDataStart, 2048);
            EXPECT_EQ(h.llConfigStart, c.configStart);
            EXPECT_EQ(h.llConfigBytes, c.configSectors * 512);
            EXPECT_EQ(h.bGpt, c.gpt ? 1 : 0);
            EXPECT_EQ(set.m_raidConfig.members[i].llStart, 2048);
        }
        ReadLdmDatabase(set.ldm, src);
        EXPECT_EQ(set.ldm.m_ldmPartitionRecords.size(), 6u) << c.gpt;
        EXPECT_EQ(set.ldm.m_bLdmFromStart, 1);
    }
}

TEST(LdmDatabase, ProbeOfPlainAndUnreadableDisks) {
    auto disks = test::MakeLdmMembers(ThreeDisks());
    disks[1][446 + 4] = 0x07;                    // member 1 is a basic disk
    LdmMemorySource src(std::move(disks), {2});  // member 2 cannot be read
    RaidSetState set = SetOver(3, RAID_LEVEL_5);
    EXPECT_EQ(FindLdmDatabases(set, src), 1);
    ASSERT_EQ(set.ldm.m_ldmDiskHeaders.size(), 1u);
    EXPECT_EQ(set.ldm.m_ldmDiskHeaders[0].nDisk, 0);
    EXPECT_EQ(set.m_raidConfig.members[1].llStart, 0);

    auto plain = test::MakeLdmMembers(ThreeDisks());
    for (auto& d : plain) d[446 + 4] = 0x07;
    LdmMemorySource plainSrc(std::move(plain));
    EXPECT_EQ(FindLdmDatabases(set, plainSrc), 0);
    EXPECT_TRUE(set.ldm.m_ldmDiskHeaders.empty());
}

// A GPT member: only an entry named "LDM ..." among the first four makes it dynamic.
TEST(LdmDatabase, GptMemberNeedsLdmPartition) {
    struct Case {
        const char16_t* name;
        size_t entry;
        int expectProbe;
    };
    const Case cases[] = {{u"Basic data", 0, 0}, {u"LDM metadata", 0, 1}, {u"LDM data", 3, 1}, {u"LDM metadata", 4, 0}};
    for (const Case& c : cases) {
        auto disks = test::MakeLdmMembers(ThreeDisks());
        std::vector<uint8_t>& d = disks[0];
        std::memset(d.data() + 446, 0, 64);
        d[446 + 4] = 0xEE;
        d[446 + 8] = 1;                           // GPT header at sector 1
        d[512 + 72] = 2;                          // entry array at sector 2
        size_t e = 2 * 512 + c.entry * 128 + 56;  // name of the entry
        for (size_t i = 0; c.name[i]; ++i) d[e + 2 * i] = static_cast<uint8_t>(c.name[i]);
        LdmMemorySource src(std::move(disks));
        EXPECT_EQ(ReadPartitionTables(src, 0, 446), c.expectProbe ? 0 : 1) << c.entry;
        RaidSetState set = SetOver(3, RAID_LEVEL_5);
        EXPECT_EQ(FindLdmDatabases(set, src), c.expectProbe) << c.entry;
        if (c.expectProbe) {
            // The private header is not at the GPT place: found by the search from byte 512.
            ASSERT_EQ(set.ldm.m_ldmDiskHeaders.size(), 3u);
            EXPECT_EQ(set.ldm.m_ldmDiskHeaders[0].bGpt, 1);
            EXPECT_EQ(set.m_raidConfig.members[0].llStart, 63);
        } else {
            EXPECT_TRUE(set.ldm.m_ldmDiskHeaders.empty());
        }
    }
}

TEST(LdmDatabase, DatabaseFromFirstReadableDisk) {
    auto disks = test::MakeLdmMembers(ThreeDisks());
    LdmMemorySource all(disks);
    RaidSetState set = SetOver(3, RAID_LEVEL_5);
    ASSERT_EQ(FindLdmDatabases(set, all), 1);

    // Disk 0's database is wiped, so the records come from disk 1.
    auto wiped = disks;
    std::memset(wiped[0].data() + (8192 - 2048) * 512, 0, 2048 * 512);
    LdmMemorySource other(wiped);
    for (const RaidMembers* s : {static_cast<const RaidMembers*>(&all), static_cast<const RaidMembers*>(&other)}) {
        LdmState ldm = set.ldm;
        ldm.m_bLdmFromStart = 7;
        ReadLdmDatabase(ldm, *s);
        EXPECT_EQ(ldm.m_ldmVolumeRecords.size(), 2u);
        EXPECT_EQ(ldm.m_ldmComponentRecords.size(), 2u);
        EXPECT_EQ(ldm.m_ldmPartitionRecords.size(), 6u);
        EXPECT_EQ(ldm.m_ldmDiskRecords.size(), 3u);
        EXPECT_EQ(ldm.m_bLdmFromStart, 1);
    }

    // A header whose database start is wrong: the records are found back from the end of the disk.
    LdmState ldm = set.ldm;
    for (auto& h : ldm.m_ldmDiskHeaders) h.llConfigStart = 100;
    ReadLdmDatabase(ldm, all);
    EXPECT_EQ(ldm.m_bLdmFromStart, 0);
    EXPECT_EQ(ldm.m_ldmPartitionRecords.size(), 6u);
    uint64_t position = 0;
    int32_t fromStart = -1;
    ASSERT_EQ(FindFirstVblk(all, ldm.m_ldmDiskHeaders[0], position, fromStart), 1);
    EXPECT_EQ(fromStart, 0);
    EXPECT_EQ(position, (2048u - 18u) * 512u);
}

TEST(LdmDatabase, OversizedDatabaseIsCapped) {
    auto disks = test::MakeLdmMembers(ThreeDisks());
    for (auto& d : disks) std::memset(d.data() + 6 * 512 + 0x133, 0xFF, 8);  // size field all ones
    LdmMemorySource src(std::move(disks));
    RaidSetState set = SetOver(3, RAID_LEVEL_5);
    ASSERT_EQ(FindLdmDatabases(set, src), 1);
    EXPECT_EQ(static_cast<uint64_t>(set.ldm.m_ldmDiskHeaders[0].llConfigBytes), kMaxLdmConfigBytes);
    ReadLdmDatabase(set.ldm, src);
    EXPECT_EQ(set.ldm.m_ldmPartitionRecords.size(), 6u);
}

// A member disk that fails the test when asked for an empty read or a read
// into no buffer: a read of nothing must not be made at all.
class NoEmptyReads final : public BlockSource {
public:
    explicit NoEmptyReads(std::vector<uint8_t> bytes)
        : m_inner(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return m_inner.Read(sector, buffer, byteCount);
    }
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t bytes) override {
        if (buffer == nullptr || bytes == 0)
            ADD_FAILURE() << "read of " << bytes << " bytes into " << buffer << " at " << byteOffset;
        return m_inner.ReadPartial(byteOffset, buffer, bytes);
    }
    uint64_t SectorCount() const override { return m_inner.SectorCount(); }

private:
    MemoryBlockSource m_inner;
};

// A private header whose database size is 0 (found by fuzz_ldm: the reader
// handed the member source a null buffer of 0 bytes): nothing is read and no
// record comes from that disk; the members held in memory answer an empty
// read without touching the buffer.
TEST(LdmDatabase, HeaderWithoutDatabaseSizeReadsNothing) {
    auto disks = test::MakeLdmMembers(ThreeDisks());
    for (auto& d : disks) std::memset(d.data() + 6 * 512 + 0x133, 0, 8);  // size field 0
    std::vector<std::shared_ptr<BlockSource>> checked;
    for (const std::vector<uint8_t>& d : disks) checked.push_back(std::make_shared<NoEmptyReads>(d));
    const RaidMembers src(std::move(checked));
    const LdmMemorySource memory(std::move(disks));
    RaidSetState set = SetOver(3, RAID_LEVEL_5);
    ASSERT_EQ(FindLdmDatabases(set, src), 1);
    ASSERT_EQ(set.ldm.m_ldmDiskHeaders.size(), 3u);
    EXPECT_EQ(set.ldm.m_ldmDiskHeaders[0].llConfigBytes, 0);
    ReadLdmDatabase(set.ldm, src);
    EXPECT_TRUE(set.ldm.m_ldmVolumeRecords.empty());
    EXPECT_TRUE(set.ldm.m_ldmPartitionRecords.empty());

    EXPECT_EQ(memory.ReadMember(0, 0, nullptr, 0), 0);
    EXPECT_EQ(memory.ReadMember(0, 1u << 30, nullptr, 0), 0);
}

TEST(LdmDatabase, DiskRecordsOrderedByLdmNumber) {
    LdmDiskSetSpec spec = ThreeDisks();
    spec.ldmDiskNumbers = {3, 1, 2};
    LdmMemorySource src(test::MakeLdmMembers(spec));
    RaidSetState set = SetOver(3, RAID_LEVEL_5);
    set.m_raidConfig.members = {{10, 63, 0}, {11, 64, 0}, {12, 65, 0}};
    LdmState ldm;
    ldm.m_ldmDiskHeaders.push_back({0, 63, 8192 - 2048, 2048 * 512, 0});
    ReadLdmDatabase(ldm, src);
    ASSERT_EQ(ldm.m_ldmDiskRecords.size(), 3u);
    AssignLdmDiskRecords(ldm, set.m_raidConfig);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ldm.m_ldmDiskRecords[i].nLdmDiskNumber, i + 1);
        EXPECT_EQ(ldm.m_ldmDiskRecords[i].nDisk, 10 + i);
        EXPECT_EQ(ldm.m_ldmDiskRecords[i].llDataStart, 63 + i);
    }
    EXPECT_EQ(ldm.m_ldmDiskRecords[0].name, "Disk1");
}

LdmState RecordsOf(const LdmDiskSetSpec& spec) {
    LdmMemorySource src(test::MakeLdmMembers(spec));
    LdmState ldm;
    ldm.m_ldmDiskHeaders.push_back({0, int64_t(spec.dataStart), int64_t(spec.diskSectors - 2048), 2048 * 512, 0});
    ReadLdmDatabase(ldm, src);
    RaidConfig config;
    config.nMembers = spec.members;
    for (int i = 0; i < spec.members; ++i) config.members.push_back({20 + i, int64_t(spec.dataStart), 0});
    AssignLdmDiskRecords(ldm, config);
    return ldm;
}

TEST(LdmDatabase, LayoutsFollowLevelAndVolumeNumbers) {
    LdmDiskSetSpec spec = ThreeDisks();
    spec.volumes = {
        {"Volume10", "raid5", 256, 128, ""}, {"Volume2", "raid5", 512, 64, ""}, {"stripe1", "gen", 384, 32, ""}};
    LdmState ldm = RecordsOf(spec);
    RaidConfig config;
    config.nMembers = 3;

    config.nLevel = RAID_LEVEL_0;
    BuildLdmRaidLayouts(ldm, config);
    ASSERT_EQ(ldm.m_ldmLayouts.size(), 1u);  // the raid5 volumes are not RAID 0
    EXPECT_EQ(ldm.m_ldmLayouts[0].llVolumeBytes, 384 * 512 * 3);
    EXPECT_EQ(ldm.m_ldmLayouts[0].nBlockSectors, 32);

    config.nLevel = RAID_LEVEL_5;
    BuildLdmRaidLayouts(ldm, config);
    ASSERT_EQ(ldm.m_ldmLayouts.size(), 2u);
    const LdmRaidLayout& first = ldm.m_ldmLayouts[0];
    const LdmRaidLayout& second = ldm.m_ldmLayouts[1];
    EXPECT_EQ(first.nVolumeNumber, 2);
    EXPECT_EQ(second.nVolumeNumber, 10);
    EXPECT_EQ(first.llVolumeBytes, 512 * 512 * 2);
    EXPECT_EQ(first.nBlockSectors, 64);
    EXPECT_EQ(second.nBlockSectors, 128);
    ASSERT_EQ(first.extents.size(), 3u);
    ASSERT_EQ(first.partitions.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first.extents[i].nColumn, i);
        EXPECT_EQ(first.extents[i].nDisk, 20 + i);
        EXPECT_EQ(first.extents[i].llDataStart, 63);
        // Volume10 lies first on the disks (0..255), Volume2 after it.
        EXPECT_EQ(second.partitions[i].llStart, 0);
        EXPECT_EQ(second.partitions[i].llOffset, 0);
        EXPECT_EQ(first.partitions[i].llStart, 256);
        EXPECT_EQ(first.partitions[i].llOffset, 256);
        EXPECT_EQ(first.partitions[i].llSectors, 512);
    }
}

TEST(LdmDatabase, ExtentsSortedByColumn) {
    LdmState ldm = RecordsOf(ThreeDisks());
    // Columns given in reverse to the disks.
    for (size_t i = 0; i < ldm.m_ldmPartitionRecords.size(); ++i)
        ldm.m_ldmPartitionRecords[i].column = Id(static_cast<uint32_t>(2 - i % 3));
    RaidConfig config;
    config.nMembers = 3;
    config.nLevel = RAID_LEVEL_5;
    BuildLdmRaidLayouts(ldm, config);
    ASSERT_EQ(ldm.m_ldmLayouts.size(), 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ldm.m_ldmLayouts[0].extents[i].nColumn, i);
        EXPECT_EQ(ldm.m_ldmLayouts[0].extents[i].nDisk, 22 - i);
        EXPECT_EQ(ldm.m_ldmLayouts[0].partitions[i].nDisk, 20 + i);  // found order
    }
}

// A crafted database whose records all pair with each other: the layout
// keeps at most one extent per possible member and building it stays cheap.
TEST(LdmDatabase, CraftedPairingsAreBounded) {
    LdmState ldm;
    const LdmId volume{0, 0, 0, 1}, component{0, 0, 0, 2}, disk{0, 0, 0, 3};
    ldm.m_ldmVolumeRecords.push_back({VBLK_VOLUME, volume, "Volume1", "raid5"});
    for (int i = 0; i < 20000; ++i) {
        ldm.m_ldmComponentRecords.push_back({VBLK_COMPONENT, component, volume, 128});
        ldm.m_ldmPartitionRecords.push_back({VBLK_PARTITION, LdmId{}, component, disk, 0, 1000, LdmId{}});
    }
    LdmDiskRecord d;
    d.objectId = disk;
    ldm.m_ldmDiskRecords.push_back(d);
    RaidConfig config;
    config.nLevel = RAID_LEVEL_5;
    config.nMembers = 3;
    BuildLdmRaidLayouts(ldm, config);
    ASSERT_EQ(ldm.m_ldmLayouts.size(), 1u);
    EXPECT_EQ(ldm.m_ldmLayouts[0].extents.size(), static_cast<size_t>(kMaxRaidMembers));
    EXPECT_EQ(ldm.m_ldmLayouts[0].partitions.size(), static_cast<size_t>(kMaxRaidMembers));
}

}  // namespace
}  // namespace morvane
