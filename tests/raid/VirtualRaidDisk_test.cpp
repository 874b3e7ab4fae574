// The virtual RAID disk over hand-striped members held in memory: block
// placement, the read table, parity rebuilds (XOR and the RAID 6 Q syndrome),
// failures, LDM volumes, and the refusal of sets that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MemberSources.h"
#include "TestPaths.h"
#include "app/RaidHost.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"
#include "raid/Galois.h"
#include "raid/ParityLayout.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

using namespace morvane;

namespace {

// A size_t, so products with the 32-bit block sizes below are computed in size_t rather than in 32
// bits.
constexpr size_t kSector = 512;

// Member disks in memory, changed by the tests as they go; broken disks fail
// every read; reads are logged.
struct MemoryMembers {
    // Keyed by the disk number a set names, not by position in the set. The helpers reach it with
    // operator[], so striping onto a new number creates that disk empty.
    std::map<int32_t, std::vector<uint8_t>> disks;
    // A number listed here fails with -1 even though its bytes are still held, which tells an
    // unreadable disk apart from one that is absent or too short.
    std::set<int32_t> broken;
    // Guards the read log alone. The disks and the broken set are changed only while no reader
    // thread is running, so lookups in them take no lock.
    mutable std::mutex mutex;
    mutable std::vector<std::pair<int32_t, uint64_t>> reads;  // (disk, byte offset)
};

// Disk d of held as it is at each read.
class HeldDisk final : public BlockSource {
public:
    // Keeps the disk number instead of a pointer to its bytes, so a disk resized or marked broken
    // after the virtual disk was created shows the change at the next read.
    HeldDisk(std::shared_ptr<MemoryMembers> held, int32_t disk) : m_held(std::move(held)), m_disk(disk) {}
    // Succeeds only when the full count was copied; after a short read the front of the buffer may
    // already be overwritten. The division guards the multiplication: a sector above UINT64_MAX /
    // 512 would wrap to a small offset and read the wrong bytes.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return sector <= UINT64_MAX / kSector && ReadPartial(sector * kSector, buffer, byteCount) == byteCount;
    }
    // Returns -1 for an absent or broken disk, 0 at or past its end, otherwise the bytes copied,
    // leaving the rest of the buffer as it was. On a disk of 4796 bytes, 4096 bytes asked for at
    // offset 4096 give 700.
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t bytes) override {
        {
            // Logged ahead of the outcome checks, so failed attempts and reads past the end appear
            // too. The inner scope drops the lock before the copy, leaving parallel readers to
            // wait for each other only here.
            std::lock_guard lock(m_held->mutex);
            m_held->reads.emplace_back(m_disk, byteOffset);
        }
        auto it = m_held->disks.find(m_disk);
        if (it == m_held->disks.end() || m_held->broken.count(m_disk)) return -1;
        const std::vector<uint8_t>& d = it->second;
        if (byteOffset >= d.size()) return 0;
        // The subtraction cannot wrap because offsets at or past the end have already returned.
        const size_t n = std::min<uint64_t>(bytes, d.size() - byteOffset);
        std::memcpy(buffer, d.data() + byteOffset, n);
        return static_cast<int64_t>(n);
    }
    // Rounds down to whole sectors, so a ragged tail is not counted. A broken disk still reports
    // its size, while an absent one gives 0.
    uint64_t SectorCount() const override {
        auto it = m_held->disks.find(m_disk);
        return it == m_held->disks.end() ? 0 : it->second.size() / kSector;
    }

private:
    std::shared_ptr<MemoryMembers> m_held;
    int32_t m_disk;
};

std::shared_ptr<const RaidMembers> MembersOf(std::shared_ptr<MemoryMembers> held) {
    // The lambda holds its own reference to the byte store, keeping it alive as long as the
    // members object. It hands out a source for any number, even one with no disk behind it; such
    // a source has 0 sectors and its reads return -1.
    return std::make_shared<const RaidMembers>(
        [held](int32_t disk) -> std::shared_ptr<BlockSource> { return std::make_shared<HeldDisk>(held, disk); });
}

// Byte i of virtual sector s (seeded so that two images differ).
uint8_t PatternByte(uint64_t s, size_t i, uint32_t seed = 0) {
    // The first eight bytes are the sector number plus seed, low byte first, so a misplaced sector
    // names itself in a failed comparison. Sector 300 with seed 0 starts 2C 01 00.
    if (i < 8) return static_cast<uint8_t>((s + seed) >> (8 * i));
    // The remainder depends on sector, position and seed together, cut to the low byte. The seed
    // is weighted differently from the sector here, so sector 1 with seed 1 and sector 0 with seed
    // 2 share their first eight bytes but not the rest.
    return static_cast<uint8_t>(s * 131 + i * 7 + (i * s >> 5) + seed * 29);
}

// Gives the expected answer for a virtual range without going through any layout code. The length
// need not be whole sectors: 1000 bytes from sector 6 are all of sector 6 and the first 488 bytes
// of sector 7.
std::vector<uint8_t> Pattern(uint64_t firstSector, uint64_t bytes, uint32_t seed = 0) {
    std::vector<uint8_t> out(bytes);
    for (uint64_t b = 0; b < bytes; ++b) out[b] = PatternByte(firstSector + b / kSector, b % kSector, seed);
    return out;
}

// Writes block w of the pattern image into disk at member sector at.
void PutBlock(std::vector<uint8_t>& disk, uint64_t atSector, uint64_t w, uint32_t blockSectors, uint32_t seed) {
    const std::vector<uint8_t> b = Pattern(w * blockSectors, blockSectors * kSector, seed);
    // Only ever grows the disk, with zeros, so blocks already placed further on survive.
    if (disk.size() < (atSector + blockSectors) * kSector) disk.resize((atSector + blockSectors) * kSector);
    std::memcpy(disk.data() + atSector * kSector, b.data(), b.size());
}

// RAID 0 members: row r holds blocks r*n .. r*n+n-1 on members 0..n-1.
void StripeRaid0(MemoryMembers& src, const std::vector<int32_t>& disks, uint32_t blockSectors, uint64_t rows,
                 uint64_t start = 0, uint32_t seed = 0) {
    const size_t n = disks.size();
    for (size_t c = 0; c < n; ++c) {
        std::vector<uint8_t>& d = src.disks[disks[c]];
        // Taking the larger size keeps what another call has placed on the same disk beyond this
        // range.
        d.resize(std::max<size_t>(d.size(), (start + rows * blockSectors) * kSector));
        // With two members and 8-sector blocks, row 1 on member 0 gets block 1 * 2 + 0 = 2, at
        // member sector start + 8.
        for (uint64_t r = 0; r < rows; ++r) PutBlock(d, start + r * blockSectors, r * n + c, blockSectors, seed);
    }
}

// RAID 5 Left Asynchronous members: parity of row r on member n-1-(r mod n),
// the data in ascending member order.
void StripeRaid5LeftAsync(MemoryMembers& src, const std::vector<int32_t>& disks, uint32_t blockSectors, uint64_t rows,
                          uint64_t start = 0, uint32_t seed = 0) {
    const size_t n = disks.size();
    const size_t bb = blockSectors * kSector;
    for (size_t c = 0; c < n; ++c) {
        std::vector<uint8_t>& d = src.disks[disks[c]];
        // Every member is sized before any row is written, because the parity copy at the end of a
        // row writes straight into its disk and does not grow it as PutBlock does.
        d.resize(std::max<size_t>(d.size(), (start + rows * blockSectors) * kSector));
    }
    for (uint64_t r = 0; r < rows; ++r) {
        // For three members the parity falls on members 2, 1, 0 in rows 0, 1, 2 and then starts
        // over.
        const size_t pm = n - 1 - r % n;
        std::vector<uint8_t> parity(bb, 0);
        uint64_t j = 0;
        for (size_t c = 0; c < n; ++c) {
            if (c == pm) continue;
            // The counter j advances only on data members, so the numbering skips the parity
            // position without a gap. In row 1 of three members, parity is on member 1, block 2
            // goes to member 0 and block 3 to member 2.
            const uint64_t w = r * (n - 1) + j++;
            PutBlock(src.disks[disks[c]], start + r * blockSectors, w, blockSectors, seed);
            const std::vector<uint8_t> b = Pattern(w * blockSectors, bb, seed);
            // Starting from zeros, this leaves the XOR of the row's data blocks, so XORing the
            // parity with the surviving data gives back whichever one block is lost.
            for (size_t i = 0; i < bb; ++i) parity[i] ^= b[i];
        }
        std::memcpy(src.disks[disks[pm]].data() + (start + r * blockSectors) * kSector, parity.data(), bb);
    }
}

// A set as DescribeRaidSet makes it, members starting at `start`.
RaidSetState MakeSet(uint8_t level, int32_t blockSectors, int order, const std::vector<int32_t>& disks,
                     int64_t start = 0) {
    std::vector<RaidMember> members;
    // A negative number marks a missing member. The listed size of 0 leaves the size to the disk
    // itself, as the SectorCount test relies on.
    for (int32_t d : disks) members.push_back(RaidMember{d, start, 0});
    RaidSetState set;
    std::string error;
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions work only in functions returning
    // void. A refused description is reported here and the test carries on with whatever the set
    // then holds.
    EXPECT_TRUE(DescribeRaidSet(set, level, blockSectors, order, 1, members, &error)) << error;
    return set;
}

std::shared_ptr<const VirtualRaidDisk> MakeDisk(const RaidSetState& set, std::shared_ptr<MemoryMembers> src) {
    std::string error;
    // The caller keeps its own reference to the byte store, which is how tests break or shorten
    // disks behind a virtual disk that already exists. The result is null after a refusal, so
    // callers assert on it before use.
    auto disk = VirtualRaidDisk::Create(set, MembersOf(std::move(src)), &error);
    EXPECT_TRUE(disk) << error;
    return disk;
}

std::vector<uint8_t> Read(const VirtualRaidDisk& disk, uint64_t sector, uint64_t bytes, bool* ok = nullptr,
                          RaidReadKind kind = RaidReadKind::Ordinary) {
    // The filler differs from the zeros expected for failed blocks, so a block that was skipped
    // and left untouched cannot pass for one that was zeroed.
    std::vector<uint8_t> out(bytes, 0xEE);
    const bool r = disk.ReadSectors(sector, out.data(), bytes, kind);
    if (ok) *ok = r;
    return out;
}

}  // namespace

TEST(VirtualRaidDisk, ReadTableOverStripedMembers) {
    // With 8-sector blocks the table covers both ends of a block: sector 13 is sector 5 of block
    // 1, and 24 sectors from sector 1 touch blocks 0 to 3 with the first and last only in part.
    constexpr uint32_t B = 8;
    struct Case {
        const char* what;
        uint64_t sector;
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"one sector mid-block", 13, 512},
        {"3 x B sectors from sector 1", 1, 3 * B * kSector},
        {"a count that is not a multiple of 512", 6, 1000},
        {"a whole block", 16, B * kSector},
        {"one byte", 23, 1},
        {"many blocks", 3, 20 * B * kSector + 77},
    };
    for (uint8_t level : {RAID_LEVEL_0, RAID_LEVEL_5}) {
        auto src = std::make_shared<MemoryMembers>();
        // Numbers out of ascending order, so mixing up a disk's number with its position in the
        // set would return wrong data. Twelve rows give 288 data sectors as RAID 0 and 192 as RAID
        // 5; the longest case ends within sector 163.
        const std::vector<int32_t> disks = {4, 9, 2};
        if (level == RAID_LEVEL_0) {
            StripeRaid0(*src, disks, B, 12, 16);
        } else {
            StripeRaid5LeftAsync(*src, disks, B, 12, 16);
        }
        auto disk = MakeDisk(MakeSet(level, B, PARITY_LEFT_ASYNCHRONOUS, disks, 16), src);
        ASSERT_TRUE(disk);
        for (const Case& k : cases) {
            bool ok = false;
            EXPECT_EQ(Read(*disk, k.sector, k.bytes, &ok), Pattern(k.sector, k.bytes)) << int{level} << ": " << k.what;
            EXPECT_TRUE(ok) << k.what;
        }
        // 0 bytes succeed and read nothing.
        src->reads.clear();
        // A single byte behind the pointer is enough to show a stray write, and the log cleared
        // just before shows a stray member read.
        uint8_t untouched = 0x5A;
        EXPECT_TRUE(disk->ReadSectors(40, &untouched, 0));
        EXPECT_EQ(untouched, 0x5A);
        EXPECT_TRUE(src->reads.empty());
        // ReadStripe gives the whole block holding the sector.
        std::vector<uint8_t> block(disk->BlockBytes());
        // Sector 21 lies in block 21 / 8 = 2, which starts at sector 16, so the answer begins
        // ahead of the sector asked for.
        EXPECT_TRUE(disk->ReadStripe(block.data(), 21));
        EXPECT_EQ(block, Pattern(16, B * kSector));
    }
}

TEST(VirtualRaidDisk, StripingPlacesBlocksOnTheirMembers) {
    auto src = std::make_shared<MemoryMembers>();
    StripeRaid0(*src, {0, 1}, 8, 4);
    auto disk = MakeDisk(MakeSet(RAID_LEVEL_0, 8, 0, {0, 1}), src);
    ASSERT_TRUE(disk);
    struct Case {
        uint64_t sector;
        int32_t disk;
        uint64_t memberSector;
    };
    // Sector 31 is block 3 at offset 7. Block 3 is the second block of row 1, hence member 1 at
    // sector 8 + 7 = 15.
    for (const Case& k : std::vector<Case>{{8, 1, 0}, {16, 0, 8}, {3, 0, 3}, {31, 1, 15}}) {
        src->reads.clear();
        bool ok = false;
        EXPECT_EQ(Read(*disk, k.sector, kSector, &ok), Pattern(k.sector, kSector)) << k.sector;
        EXPECT_TRUE(ok);
        // Fatal because the next lines index the log. The logged offset must be that of the sector
        // itself, so a read of the whole block around it would fail the test as well.
        ASSERT_EQ(src->reads.size(), 1u) << "a present block costs one read";
        EXPECT_EQ(src->reads[0].first, k.disk) << k.sector;
        EXPECT_EQ(src->reads[0].second, k.memberSector * kSector) << k.sector;
    }
    EXPECT_EQ(disk->SectorCount(), 2u * 32u);  // smallest member x data blocks per stripe
}

TEST(VirtualRaidDisk, Raid5WorkedExampleAndRebuild) {
    // n = 3, Left Asynchronous, B = 128: sector 300 is block 2 (label 3) on
    // member 0 at member sector 128 + 44. Disk number 0 is a member like any other.
    auto src = std::make_shared<MemoryMembers>();
    const std::vector<int32_t> disks = {0, 7, 3};
    StripeRaid5LeftAsync(*src, disks, 128, 6, 2048);
    auto disk = MakeDisk(MakeSet(RAID_LEVEL_5, 128, PARITY_LEFT_ASYNCHRONOUS, disks, 2048), src);
    ASSERT_TRUE(disk);
    // Drops whatever creating the disk may have read, so that the count below covers this one
    // read.
    src->reads.clear();
    EXPECT_EQ(Read(*disk, 300, kSector), Pattern(300, kSector));
    ASSERT_EQ(src->reads.size(), 1u);
    EXPECT_EQ(src->reads[0], std::make_pair(0, (2048 + 128 + 44) * uint64_t{kSector}));

    // Member 0 missing: its blocks are the XOR of the other two members.
    auto missing = MakeDisk(MakeSet(RAID_LEVEL_5, 128, PARITY_LEFT_ASYNCHRONOUS, {-1, 7, 3}, 2048), src);
    // Disk 0 still holds its bytes in memory; only the set calls it missing. The log therefore
    // proves that the data came from disks 7 and 3 and not from a quiet read of disk 0.
    ASSERT_TRUE(missing);
    src->reads.clear();
    bool ok = false;
    EXPECT_EQ(Read(*missing, 300, kSector, &ok), Pattern(300, kSector));
    EXPECT_TRUE(ok);
    // A set, because the point is which disks were asked, not how often or in what order.
    std::set<int32_t> read;
    for (auto& r : src->reads) read.insert(r.first);
    EXPECT_EQ(read, (std::set<int32_t>{7, 3}));
    // The whole image of 6 rows with 2 data blocks each. The missing member holds data in rows 0,
    // 1, 3 and 4 and parity in rows 2 and 5, so rebuilt rows and rows needing no rebuild are read
    // in one go.
    EXPECT_EQ(Read(*missing, 0, 6 * 2 * 128 * kSector, &ok), Pattern(0, 6 * 2 * 128 * kSector));
    EXPECT_TRUE(ok);
}

TEST(VirtualRaidDisk, BlocksThatCannotBeProducedFailTheRead) {
    constexpr uint32_t B = 4;
    const uint64_t bb = B * kSector;
    struct Case {
        const char* what;
        uint8_t level;
        std::vector<int32_t> set;  // members as described (negative: missing)
        std::set<int32_t> broken;
        // In the third RAID 5 rebuild case, blocks 0 and 2 need the broken disk 3 and blocks 3 and
        // 5 lie on it with member 0 gone, leaving only 1 and 4. The last case expects a present
        // member that answers -1 to fail its blocks without a rebuild, unlike a member that ends
        // early, which ShortMemberBlocksAreRebuiltOrFail covers.
        std::vector<bool> blockOk;  // blocks 0..5
    };
    // Three members. RAID 0: blocks 0, 3 on member 0, 1, 4 on member 1, 2, 5 on member 2.
    // RAID 5 Left Asynchronous: 0, 2 on member 0, 1, 4 on member 1, 3, 5 on member 2.
    const std::vector<Case> cases = {
        {"RAID 0 with a missing member", RAID_LEVEL_0, {1, -1, 3}, {}, {true, false, true, true, false, true}},
        {"RAID 0 with a member that cannot be read",
         RAID_LEVEL_0,
         {1, 2, 3},
         {1},
         {false, true, true, false, true, true}},
        {"RAID 5, a member that cannot be read in a rebuild",
         RAID_LEVEL_5,
         {-1, 2, 3},
         {3},
         {false, true, false, false, true, false}},
        {"RAID 5, read error on a present member",
         RAID_LEVEL_5,
         {1, 2, 3},
         {2},
         {true, false, true, true, false, true}},
    };
    for (const Case& k : cases) {
        auto src = std::make_shared<MemoryMembers>();
        if (k.level == RAID_LEVEL_0) {
            // Two rows of three data blocks here and three rows of two below both make the six
            // blocks the table judges.
            StripeRaid0(*src, {1, 2, 3}, B, 2);
        } else {
            StripeRaid5LeftAsync(*src, {1, 2, 3}, B, 3);
        }
        src->broken = k.broken;
        RaidSetState set = MakeSet(k.level, B, PARITY_LEFT_ASYNCHRONOUS,
                                   k.level == RAID_LEVEL_0 ? std::vector<int32_t>{1, 2, 3} : k.set);
        if (k.level == RAID_LEVEL_0) {
            // RAID 0 with a missing member cannot be described; build it by hand.
            for (size_t i = 0; i < k.set.size(); ++i) set.m_raidConfig.members[i].nDisk = k.set[i];
            // Builds the cells from the altered member list, so the layout and the members
            // describe the same set.
            BuildParityLayout(set.m_raidConfig, set.m_parityLayout, 0);
        }
        auto disk = MakeDisk(set, src);
        ASSERT_TRUE(disk) << k.what;
        bool all = true;
        for (size_t w = 0; w < k.blockOk.size(); ++w) {
            bool ok = false;
            // Reading block by block ties each result to a single block; a failed one must come
            // back as zeros, not as filler or partial data.
            const std::vector<uint8_t> got = Read(*disk, w * B, bb, &ok);
            EXPECT_EQ(ok, k.blockOk[w]) << k.what << ", block " << w;
            EXPECT_EQ(got, k.blockOk[w] ? Pattern(w * B, bb) : std::vector<uint8_t>(bb, 0))
                << k.what << ", block " << w;
            all = all && k.blockOk[w];
        }
        // One read across every block: false when any block failed, the good ones still copied.
        bool ok = true;
        // The result covers the whole range, so one bad block makes it false, yet the blocks after
        // it must still be read. Stopping at the first failure would leave filler in the later
        // ones.
        const std::vector<uint8_t> got = Read(*disk, 0, 6 * bb, &ok);
        EXPECT_EQ(ok, all) << k.what;
        for (size_t w = 0; w < k.blockOk.size(); ++w) {
            const std::vector<uint8_t> part(got.begin() + w * bb, got.begin() + (w + 1) * bb);
            EXPECT_EQ(part, k.blockOk[w] ? Pattern(w * B, bb) : std::vector<uint8_t>(bb, 0)) << k.what << " " << w;
        }
    }
}

TEST(VirtualRaidDisk, Raid5WithTwoMissingMembersRebuildsNothing) {
    auto src = std::make_shared<MemoryMembers>();
    StripeRaid5LeftAsync(*src, {1, 2, 3, 4}, 2, 4);
    // Described with its four members present and then altered, so the description step does not
    // see the two gaps.
    RaidSetState set = MakeSet(RAID_LEVEL_5, 2, PARITY_LEFT_ASYNCHRONOUS, {1, 2, 3, 4});
    // More missing members than RAID 5 rebuilds: only a hand-made set has them.
    set.m_raidConfig.members[0].nDisk = -1;
    // Another negative number than the first, which must count as missing just the same.
    set.m_raidConfig.members[1].nDisk = -2;
    set.m_nRaidMissingId = -2;
    set.m_parityLayout.clear();
    BuildParityLayout(set.m_raidConfig, set.m_parityLayout, PARITY_ORDER_LEFT_ASYNC);
    auto disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    // Row 0: blocks 0, 1, 2 on members 0, 1, 2; block 2 is present.
    for (uint64_t w : {0, 1, 2}) {
        // One XOR equation cannot yield two unknown blocks, so 0 and 1 fail. Block 2 needs no
        // rebuild and is read directly from its member, at virtual sector 4.
        bool ok = false;
        const std::vector<uint8_t> got = Read(*disk, w * 2, 1024, &ok);
        EXPECT_EQ(ok, w == 2) << w;
        EXPECT_EQ(got, w == 2 ? Pattern(4, 1024) : std::vector<uint8_t>(1024, 0)) << w;
    }
}

// A member that ends before a block is a failed read of that block, never
// zeros passed on as data: RAID 5 and 6 rebuild it from parity, RAID 0 (and a
// RAID 5 stripe with another member gone) fail it.
TEST(VirtualRaidDisk, ShortMemberBlocksAreRebuiltOrFail) {
    {
        SCOPED_TRACE("RAID 0, member 1 ends inside its second block");
        auto src = std::make_shared<MemoryMembers>();
        StripeRaid0(*src, {0, 1}, 8, 2);
        // Leaves block 1 whole and 700 bytes of block 3. The read of block 3, from sector 24, must
        // be all zeros: even the 700 bytes that exist are not handed over.
        src->disks[1].resize(8 * kSector + 700);
        auto disk = MakeDisk(MakeSet(RAID_LEVEL_0, 8, 0, {0, 1}), src);
        ASSERT_TRUE(disk);
        bool ok = true;
        EXPECT_EQ(Read(*disk, 24, 8 * kSector, &ok), std::vector<uint8_t>(8 * kSector, 0));
        EXPECT_FALSE(ok);
        EXPECT_EQ(Read(*disk, 16, 8 * kSector, &ok), Pattern(16, 8 * kSector));  // member 0's block
        EXPECT_TRUE(ok);
        // Sector 1000 is block 125, which is row 62 on member 1, far past its end. No sector of
        // the range exists, so the call has to report failure.
        EXPECT_FALSE(disk->ReadSectors(1000, std::vector<uint8_t>(512).data(), 512));  // past both members
    }
    struct Raid5Case {
        const char* name;
        std::vector<int32_t> disks;  // -1: missing
        bool secondHalfReads;
    };
    for (const Raid5Case& c : {Raid5Case{"RAID 5, member 2 ends halfway", {0, 1, 2, 3}, true},
                               Raid5Case{"and member 0 missing", {-1, 1, 2, 3}, false}}) {
        SCOPED_TRACE(c.name);
        auto src = std::make_shared<MemoryMembers>();
        StripeRaid5LeftAsync(*src, {0, 1, 2, 3}, 4, 8);
        // Cuts each row from 4 on down to three readable cells, or to two once member 0 is missing
        // as well.
        src->disks[2].resize(4 * 4 * kSector);  // rows 0..3 of 8
        auto disk = MakeDisk(MakeSet(RAID_LEVEL_5, 4, PARITY_LEFT_ASYNCHRONOUS, c.disks), src);
        ASSERT_TRUE(disk);
        // 4 sectors a block, 3 data blocks a row, 4 rows: 48 virtual sectors, the part in which
        // member 2 is still whole.
        constexpr uint64_t kHalf = 4 * 3 * 4;  // sectors of rows 0..3
        bool ok = false;
        // Holds in both cases: with member 0 missing, these rows have lost just one cell each and
        // XOR restores it.
        EXPECT_EQ(Read(*disk, 0, kHalf * kSector, &ok), Pattern(0, kHalf * kSector));
        EXPECT_TRUE(ok);
        const std::vector<uint8_t> second = Read(*disk, kHalf, kHalf * kSector, &ok);
        EXPECT_EQ(ok, c.secondHalfReads);
        // The failing case compares no bytes because its second half is mixed: data blocks on
        // members 1 and 3 still read, while those on members 0 and 2 do not.
        if (c.secondHalfReads) {
            EXPECT_EQ(second, Pattern(kHalf, kHalf * kSector));
        }
    }
    {
        SCOPED_TRACE("RAID 6, D1 and P end early: D1 from Q");
        std::vector<uint8_t> d1(kSector), d2(kSector), p(kSector), q(kSector);
        for (size_t i = 0; i < kSector; ++i) {
            d1[i] = static_cast<uint8_t>(i * 37 + 1);
            d2[i] = static_cast<uint8_t>(i * 11 + 5);
            p[i] = d1[i] ^ d2[i];
            // With D1 and P both gone, D1 is Q ^ 2 x D2. At i = 0, D1 = 1 and D2 = 5 give Q = 1 ^
            // 10 = 11, and 11 ^ 10 is 1 again.
            q[i] = d1[i] ^ gf::Mul(2, d2[i]);
        }
        auto src = std::make_shared<MemoryMembers>();
        const std::vector<int32_t> disks = {10, 11, 12, 13};
        // The first 100 bytes remain, but the cell counts as lost in full, because the read falls
        // short of the block.
        src->disks[10] = std::vector<uint8_t>(d1.begin(), d1.begin() + 100);
        src->disks[11] = d2;
        src->disks[12] = std::vector<uint8_t>(p.begin(), p.begin() + 100);
        src->disks[13] = q;
        auto disk = MakeDisk(MakeSet(RAID_LEVEL_6, 1, PARITY_LEFT_ASYNCHRONOUS, disks), src);
        ASSERT_TRUE(disk);
        bool ok = false;
        EXPECT_EQ(Read(*disk, 0, kSector, &ok), d1);
        EXPECT_TRUE(ok);
        // The same virtual disk is used on, so the shorter disk has to be noticed at read time. D2
        // then still reads, since it needs no other cell.
        src->disks[13].resize(10);  // Q too: three cells of the stripe are gone
        EXPECT_EQ(Read(*disk, 0, kSector, &ok), std::vector<uint8_t>(kSector, 0));
        EXPECT_FALSE(ok);
        EXPECT_EQ(Read(*disk, 1, kSector, &ok), d2);
        EXPECT_TRUE(ok);
    }
}

// RAID 6, n = 4, Left Asynchronous, B = 1: stripe 0 holds D1 on member 0, D2
// on member 1, P on 2, Q on 3 (Q = D1 ^ 2 x D2). Every pair of missing members.
TEST(VirtualRaidDisk, Raid6RebuildsEveryPairOfMissingMembers) {
    std::vector<uint8_t> d1(kSector), d2(kSector);
    for (size_t i = 0; i < kSector; ++i) {
        d1[i] = static_cast<uint8_t>(i * 37 + 1);
        // Doubling 142 gives 284, which no longer fits a byte and is reduced to 1, so the data
        // also covers products that overflow and not just plain shifts.
        d2[i] = static_cast<uint8_t>(i % 3 == 0 ? 142 : i * 11);  // 142 x 2 = 1
    }
    std::vector<uint8_t> p(kSector), q(kSector);
    for (size_t i = 0; i < kSector; ++i) {
        p[i] = d1[i] ^ d2[i];
        q[i] = d1[i] ^ gf::Mul(2, d2[i]);
    }
    // Anchors the multiplication to a value worked out by hand. Q is computed with the same
    // function the test data depends on, so an error shared by both sides could otherwise go
    // unseen.
    EXPECT_EQ(q[0], d1[0] ^ 1);
    const std::vector<std::vector<uint8_t>> cells = {d1, d2, p, q};
    // Starting at -1 adds the cases with a single missing member: four of those and six pairs, ten
    // in total.
    for (int a = -1; a < 4; ++a) {
        for (int b = a + 1; b < 4; ++b) {
            SCOPED_TRACE(testing::Message() << "missing " << a << " and " << b);
            auto src = std::make_shared<MemoryMembers>();
            std::vector<int32_t> disks = {10, 11, 12, 13};
            // Cells are stored under the real numbers before two entries are overwritten with
            // negative ones, so each set refers only to the disks it is meant to have.
            for (int m = 0; m < 4; ++m) src->disks[disks[m]] = cells[m];
            if (a >= 0) disks[a] = -5;
            disks[b] = -6;
            auto disk = MakeDisk(MakeSet(RAID_LEVEL_6, 1, PARITY_LEFT_ASYNCHRONOUS, disks), src);
            ASSERT_TRUE(disk);
            bool ok = false;
            EXPECT_EQ(Read(*disk, 0, kSector, &ok), d1);
            EXPECT_TRUE(ok);
            EXPECT_EQ(Read(*disk, 1, kSector, &ok), d2);
            EXPECT_TRUE(ok);
            // A member that cannot be read fails a rebuild that needs it.
            const int needed = (a == 0 || b == 0) ? (b == 1 ? 2 : 1) : -1;
            if (needed >= 0 && disks[needed] >= 0) {
                src->broken.insert(disks[needed]);
                EXPECT_EQ(Read(*disk, 0, kSector, &ok), std::vector<uint8_t>(kSector, 0));
                EXPECT_FALSE(ok);
            }
        }
    }
}

TEST(VirtualRaidDisk, Raid6WithThreeCellsOfAStripeGoneFailsOnlyThoseBlocks) {
    auto src = std::make_shared<MemoryMembers>();
    src->disks[1] = Pattern(1, kSector);  // D2 on member 1; D1, P and Q are gone
    RaidSetState set = MakeSet(RAID_LEVEL_6, 1, PARITY_LEFT_ASYNCHRONOUS, {0, 1, 2, 3});
    // Gives members 0, 2 and 3 the numbers -1, -3 and -4. P and Q are two equations at most, so a
    // stripe with three lost cells cannot be solved, but its remaining data cell can still be
    // read.
    for (int m : {0, 2, 3}) set.m_raidConfig.members[m].nDisk = -1 - m;
    BuildParityMap(set.m_raidConfig, set.m_parityLayout, PARITY_LEFT_ASYNCHRONOUS, set.m_nRaid6CycleCells);
    auto disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    bool ok = true;
    EXPECT_EQ(Read(*disk, 0, kSector, &ok), std::vector<uint8_t>(kSector, 0));
    EXPECT_FALSE(ok);
    EXPECT_EQ(Read(*disk, 1, kSector, &ok), Pattern(1, kSector));
    EXPECT_TRUE(ok);
}

TEST(VirtualRaidDisk, LdmVolumesReadFromTheirOwnPartitions) {
    // RAID 5 of disks 20, 21, 22, data areas at sector 100. Volume 1: block 4,
    // partitions at 0 (24 sectors each); volume 2: block 8, partitions at 24.
    constexpr int64_t kData = 100;
    auto src = std::make_shared<MemoryMembers>();
    const std::vector<int32_t> disks = {20, 21, 22};
    // Six rows of 4 sectors fill member sectors 100 to 123, and the next call's three rows of 8
    // fill 124 to 147. Each volume thus has 48 data sectors, and the two seeds reveal a read that
    // lands in the wrong one.
    StripeRaid5LeftAsync(*src, disks, 4, 6, kData + 0, 1);
    StripeRaid5LeftAsync(*src, disks, 8, 3, kData + 24, 2);

    // The plain set lists the members in another order, from sector 0.
    RaidSetState set = MakeSet(RAID_LEVEL_5, 4, PARITY_LEFT_ASYNCHRONOUS, {22, 20, 21});
    set.m_bRaidLdmLayout = 1;
    for (int v = 0; v < 2; ++v) {
        LdmRaidLayout layout;
        for (int c = 0; c < 3; ++c) {
            layout.extents.push_back(LdmMemberExtent{disks[c], c, kData});
            // Listed in the reverse disk order of the extents, so partitions have to be matched to
            // members by disk number; pairing them by position would swap disks 20 and 22.
            layout.partitions.push_back(LdmPartitionExtent{disks[2 - c], v * 24, 24, v * 24});
        }
        layout.nBlockSectors = v == 0 ? 4 : 8;
        // Counts data only: 24 sectors on each of two data members' worth, or 48 sectors, with
        // parity left out.
        layout.llVolumeBytes = 24 * 512 * 2;
        layout.nVolumeNumber = v + 1;
        set.ldm.m_ldmLayouts.push_back(layout);
    }
    auto disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    bool ok = false;
    EXPECT_EQ(Read(*disk, 0, 48 * kSector, &ok), Pattern(0, 48 * kSector, 1));
    EXPECT_TRUE(ok);
    // Volumes follow one another in the virtual address space, so virtual sector 48 is sector 0 of
    // the second volume.
    EXPECT_EQ(Read(*disk, 48, 48 * kSector, &ok), Pattern(0, 48 * kSector, 2));
    EXPECT_TRUE(ok);
    // Across the boundary, mid-block on both sides.
    std::vector<uint8_t> want = Pattern(45, 3 * kSector, 1);
    const std::vector<uint8_t> second = Pattern(0, 5 * kSector, 2);
    want.insert(want.end(), second.begin(), second.end());
    // Sectors 45 to 47 end the first volume and 48 to 52 are sectors 0 to 4 of the second, so one
    // request must switch block size as well as partition.
    EXPECT_EQ(Read(*disk, 45, 8 * kSector, &ok), want);
    EXPECT_TRUE(ok);
    // A stripe read inside a volume takes BlockBytes() from the volume's own block boundaries.
    std::vector<uint8_t> block(disk->BlockBytes());
    // Sector 50 is sector 2 of the second volume, inside its first 8-sector block. The length
    // still follows the plain set's 4-sector block, so half of the volume's block is returned.
    EXPECT_TRUE(disk->ReadStripe(block.data(), 50));
    EXPECT_EQ(block, Pattern(0, 4 * kSector, 2));
    // After the last volume nothing is addressed.
    EXPECT_EQ(Read(*disk, 95, 2 * kSector, &ok), [] {
        // Sector 95 is the last one of the second volume and must arrive intact; sector 96 belongs
        // to no volume, so it comes back as zeros and makes the result false.
        std::vector<uint8_t> w = Pattern(47, kSector, 2);
        w.resize(2 * kSector, 0);
        return w;
    }());
    EXPECT_FALSE(ok);
    // A plain read sees the plain set: member 22 first, from sector 0.
    EXPECT_EQ(Read(*disk, 0, kSector, &ok, RaidReadKind::Plain),
              std::vector<uint8_t>(src->disks[22].begin(), src->disks[22].begin() + kSector));
    // Sector 0 of disk 22 lies ahead of the data area and holds zeros, just as a failed read would
    // return, so this flag is what shows that the read succeeded.
    EXPECT_TRUE(ok);
    // Without the flag, ordinary reads are plain too.
    set.m_bRaidLdmLayout = 0;
    auto plain = MakeDisk(set, src);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Read(*plain, 0, kSector), std::vector<uint8_t>(src->disks[22].begin(), src->disks[22].begin() + kSector));
}

TEST(VirtualRaidDisk, CreateRefusesSetsThatCannotBeRead) {
    auto src = std::make_shared<MemoryMembers>();
    const RaidSetState good = MakeSet(RAID_LEVEL_5, 8, PARITY_LEFT_SYNCHRONOUS, {0, 1, 2});
    // Both base sets must be accepted first, otherwise a refusal in the loop would say nothing
    // about the spoiled field.
    ASSERT_TRUE(VirtualRaidDisk::Create(good, MembersOf(src)));
    const RaidSetState good6 = MakeSet(RAID_LEVEL_6, 8, PARITY_LEFT_SYNCHRONOUS, {0, 1, 2, 3});
    ASSERT_TRUE(VirtualRaidDisk::Create(good6, MembersOf(src)));
    struct Case {
        const char* what;
        void (*spoil)(RaidSetState&);
        bool raid6;
    };
    const std::vector<Case> cases = {
        {"level 4", [](RaidSetState& s) { s.m_raidConfig.nLevel = 4; }, false},
        {"RAID 5 of two", [](RaidSetState& s) { s.m_raidConfig.nMembers = 2; }, false},
        {"RAID 6 of 258",
         [](RaidSetState& s) {
             // The list grows along with the count, so the rule about a list shorter than its
             // count is not what refuses this set.
             s.m_raidConfig.nMembers = 258;
             s.m_raidConfig.members.resize(258);
         },
         true},
        {"RAID 0 of 261",
         [](RaidSetState& s) {
             s.m_raidConfig.nLevel = RAID_LEVEL_0;
             s.m_raidConfig.nMembers = 261;
             s.m_raidConfig.members.resize(261);
         },
         false},
        {"member list shorter than the count", [](RaidSetState& s) { s.m_raidConfig.members.pop_back(); }, false},
        {"block of 0 sectors",
         [](RaidSetState& s) {
             // Sector count and byte count change together, keeping them consistent, so that the
             // zero block size itself is what gets refused.
             s.m_raidConfig.nBlockSectors = 0;
             s.m_raidConfig.llBlockBytes = 0;
         },
         false},
        {"block of 65537 sectors",
         [](RaidSetState& s) {
             s.m_raidConfig.nBlockSectors = 65537;
             s.m_raidConfig.llBlockBytes = 65537u * 512u;
         },
         false},
        {"block bytes not sectors x 512", [](RaidSetState& s) { s.m_raidConfig.llBlockBytes = 4096 + (1ull << 32); },
         false},
        {"cycle longer than the layout", [](RaidSetState& s) { s.m_raidConfig.nCycleBlocks = 1 << 30; }, false},
        {"cycle of 0 blocks", [](RaidSetState& s) { s.m_raidConfig.nCycleBlocks = 0; }, false},
        {"a data block missing from the cycle", [](RaidSetState& s) { s.m_parityLayout[0].nBlock = 2; }, false},
        {"empty cycle", [](RaidSetState& s) { s.m_parityLayout.clear(); }, false},
        {"a member starting before its disk", [](RaidSetState& s) { s.m_raidConfig.members[1].llStart = -8; }, false},
        {"a RAID 6 stripe without Q",
         [](RaidSetState& s) {
             // Only stripe 1 loses its Q; a check that looked at the first stripe alone would let
             // this set through.
             for (ParityLayoutEntry& e : s.m_parityLayout)
                 if (e.nStripe == 1 && e.kind == ParityCell::Q) e.kind = ParityCell::P;
         },
         true},
        {"an LDM volume with a block of 0 sectors",
         [](RaidSetState& s) {
             s.m_bRaidLdmLayout = 1;
             s.ldm.m_ldmLayouts.resize(1);
             s.ldm.m_ldmLayouts[0].nBlockSectors = 0;
         },
         false},
        {"an LDM volume of negative size",
         [](RaidSetState& s) {
             s.m_bRaidLdmLayout = 1;
             s.ldm.m_ldmLayouts.resize(1);
             // A valid block size leaves the negative volume size as the fault under test.
             s.ldm.m_ldmLayouts[0].nBlockSectors = 8;
             s.ldm.m_ldmLayouts[0].llVolumeBytes = -512;
         },
         false},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case, so one case's damage does not carry over into the next.
        RaidSetState set = k.raid6 ? good6 : good;
        k.spoil(set);
        std::string error;
        EXPECT_FALSE(VirtualRaidDisk::Create(set, MembersOf(src), &error)) << k.what;
        // A refusal must also explain itself, since callers such as MakeDisk print this text.
        EXPECT_FALSE(error.empty()) << k.what;
    }
    std::string error;
    EXPECT_FALSE(VirtualRaidDisk::Create(good, nullptr, &error));
}

TEST(VirtualRaidDisk, SectorCount) {
    auto src = std::make_shared<MemoryMembers>();
    src->disks[0].resize(1000 * kSector);
    src->disks[1].resize(900 * kSector);
    src->disks[2].resize(5000 * kSector);
    RaidSetState set = MakeSet(RAID_LEVEL_5, 8, PARITY_LEFT_SYNCHRONOUS, {0, 1, 2}, 100);
    set.m_raidConfig.members[2].llSectors = 600;  // a listed size wins over the disk's
    auto disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    // The members offer 900, 800 and 500 sectors after the start, and the smallest counts. 500 is
    // not a multiple of the 8-sector block, and the result is 1000 rather than 992, so the size is
    // not rounded down to whole blocks.
    EXPECT_EQ(disk->SectorCount(), (600u - 100u) * 2u);
    set.m_raidConfig.members[2].nDisk = -1;  // missing members do not count
    set.m_parityLayout.clear();
    BuildParityLayout(set.m_raidConfig, set.m_parityLayout, PARITY_ORDER_LEFT_SYNC);
    disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    // With member 2 out, the smallest is disk 1 with 800 sectors; the size of 600 still listed for
    // the missing member must be ignored.
    EXPECT_EQ(disk->SectorCount(), (900u - 100u) * 2u);
    // A nonzero size in the set replaces the one worked out from the members.
    set.m_nRaidDiskSectors = 1234;
    disk = MakeDisk(set, src);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->SectorCount(), 1234u);
}

TEST(RaidMemberSources, FilesAreReadOnlyAndEndShort) {
    test::TempDir dir;
    const std::string a = (dir.path() / "a.img").string();
    // The temporary stream closes at the end of the statement, so the 1539 bytes are on disk
    // before the file is read.
    std::ofstream(a, std::ios::binary) << std::string(1536, 'A') << "xyz";
    auto src = test::ImageFileMembers({a, (dir.path() / "absent.img").string()});
    std::vector<char> buf(600, 0);
    // Asking for 600 bytes with 3 left gives a short count and no error; starting past the end
    // gives 0. Only a member that cannot be reached gives -1: an absent file, an index beyond the
    // list or a negative one.
    EXPECT_EQ(src->ReadMember(0, 1536, buf.data(), buf.size()), 3);
    EXPECT_EQ(std::string(buf.data(), 3), "xyz");
    EXPECT_EQ(src->ReadMember(0, 0, buf.data(), 512), 512);
    EXPECT_EQ(buf[511], 'A');
    EXPECT_EQ(src->ReadMember(0, 4096, buf.data(), 512), 0);
    EXPECT_EQ(src->MemberSectors(0), 3u);
    EXPECT_EQ(src->ReadMember(1, 0, buf.data(), 512), -1);
    EXPECT_EQ(src->ReadMember(2, 0, buf.data(), 512), -1);
    EXPECT_EQ(src->ReadMember(-1, 0, buf.data(), 512), -1);
    EXPECT_EQ(src->MemberSectors(1), 0u);

    auto devices = DeviceRaidMembers();
    EXPECT_EQ(devices->ReadMember(-1, 0, buf.data(), 512), -1);
    EXPECT_EQ(devices->ReadMember(128, 0, buf.data(), 512), -1);
    EXPECT_EQ(devices->MemberSectors(-2), 0u);
}

TEST(VirtualRaidDisk, ConcurrentReadsAgree) {
    auto src = std::make_shared<MemoryMembers>();
    const std::vector<int32_t> disks = {0, 1, 2, 3};
    StripeRaid5LeftAsync(*src, disks, 4, 16);
    // Member 1 is missing, so the threads rebuild blocks at the same time as well as reading them
    // directly.
    auto disk = MakeDisk(MakeSet(RAID_LEVEL_5, 4, PARITY_LEFT_ASYNCHRONOUS, {0, -1, 2, 3}), src);
    ASSERT_TRUE(disk);
    const uint64_t bytes = 16 * 3 * 4 * kSector;
    const std::vector<uint8_t> want = Pattern(0, bytes);
    // Each thread writes only its own int, which needs no lock; a vector<bool> would pack
    // neighbouring flags into shared storage. The totals are read after the joins.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Start sectors from 0 to 39 differ between threads and rounds and often fall
                // inside a block, while the length is cut so that each read ends with the image.
                const uint64_t first = static_cast<uint64_t>((t * 7 + round * 5) % 40);
                std::vector<uint8_t> got(bytes - first * kSector);
                const bool ok = disk->ReadSectors(first, got.data(), got.size());
                good[t] += ok && std::equal(got.begin(), got.end(), want.begin() + first * kSector);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(good, (std::vector<int>{20, 20, 20, 20}));
}

// Members reached through the device layer: image files as disks 0..2 of a
// private device map.
TEST(RaidMemberSources, DeviceMembersReadAttachedImages) {
    auto src = std::make_shared<MemoryMembers>();
    StripeRaid5LeftAsync(*src, {0, 1, 2}, 8, 5, 64);
    test::TempDir dir;
    DeviceMapOptions options;
    // Keeps the machine's own disks out of the map, so the images take numbers 0 to 2 in the order
    // they are added.
    options.includeRealDisks = false;
    options.probeFileSystems = false;
    for (int d = 0; d < 3; ++d) {
        const std::string path = (dir.path() / ("m" + std::to_string(d) + ".img")).string();
        const std::vector<uint8_t>& bytes = src->disks[d];
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        options.images.push_back(path);
    }
    SetDeviceMap(BuildDeviceMap(options));
    auto devices = DeviceRaidMembers();
    EXPECT_EQ(devices->MemberSectors(1), src->disks[1].size() / kSector);
    EXPECT_EQ(devices->ReadMember(5, 0, std::vector<uint8_t>(512).data(), 512), -1);  // no such disk
    std::string error;
    // Image 2 is attached but the set calls it missing, so reads through the device layer also go
    // through a rebuild.
    auto disk = VirtualRaidDisk::Create(MakeSet(RAID_LEVEL_5, 8, PARITY_LEFT_ASYNCHRONOUS, {0, 1, -1}, 64), devices,
                                        &error);
    ASSERT_TRUE(disk) << error;
    bool ok = false;
    EXPECT_EQ(Read(*disk, 3, 70 * kSector, &ok), Pattern(3, 70 * kSector));
    EXPECT_TRUE(ok);
    // Five rows of 8 sectors from sector 64 make files of 104 sectors, so (104 - 64) * 2 = 80.
    EXPECT_EQ(disk->SectorCount(), (src->disks[0].size() / kSector - 64) * 2);
    // The map is shared by the whole process; an empty one is put back so that later tests do not
    // see these images.
    SetDeviceMap(DeviceMap{});
}

// A member disk of the device layer ends where its file ends, whatever size
// the drive list gives it: none (0), the file's, or more than the file holds.
TEST(RaidMemberSources, DeviceMemberSizeIsWhatItsFileHolds) {
    test::TempDir dir;
    const std::string path = (dir.path() / "m0.img").string();
    std::ofstream(path, std::ios::binary) << std::string(7 * kSector + 100, 'M');
    struct Case {
        uint64_t listed;
        uint64_t sectors;  // whole sectors of the member
        int64_t last;      // bytes read from its last whole sector on
    };
    // The smaller of listed size and file size ends the member, with 0 meaning no listed size. Of
    // the file's 3684 bytes, 612 remain from sector 6 on; listing exactly 7 sectors cuts the
    // 100-byte tail and leaves 512.
    for (const Case& c : {Case{0, 7, kSector + 100}, Case{7 * kSector, 7, kSector}, Case{3 * kSector, 3, kSector},
                          Case{20 * kSector, 7, kSector + 100}}) {
        SCOPED_TRACE(c.listed);
        DeviceMap map;
        DiskEntry d;
        d.driveByte = 0x80;
        d.devicePath = path;
        d.isImage = true;
        d.sizeBytes = c.listed;
        map.disks.push_back(d);
        SetDeviceMap(map);
        auto devices = DeviceRaidMembers();
        EXPECT_EQ(devices->MemberSectors(0), c.sectors);
        // Larger than any expected count, so the number of bytes returned is set by the member's
        // end and not by the request.
        std::vector<uint8_t> buf(2 * kSector);
        EXPECT_EQ(devices->ReadMember(0, (c.sectors - 1) * kSector, buf.data(), buf.size()), c.last);
    }
    SetDeviceMap(DeviceMap{});
}
