// The virtual RAID disk read back over member images that the test-side
// generator striped from a known image: every level, parity order,
// repetition, block size and member count, whole and with members missing,
// must give back the image byte for byte. Also the generator's own layout
// tables, a real partitioned disk, and damaged or refused sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MemberSources.h"
#include "FileBytes.h"
#include "RaidMembers.h"
#include "TestPaths.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// Odd sizes: a whole number of stripes for none of the layouts below. The
// small image still holds more than one whole parity cycle of every layout
// with blocks of 1 and 8 sectors (the largest, RAID 6 of 6 members with
// repetition 2, cycles after 192 KiB); 128-sector blocks take the large one.
constexpr uint64_t kMatrixBaseBytes = 3 * 1048576 + 5 * 512 + 123;
// Each layout needs an image longer than one parity cycle. For the large image the hardest case is
// RAID 6 of 6 members with repetition 2 and 128-sector blocks: 12 rows of 4 data blocks of 64 KiB
// make exactly 3 MiB, so the extra 5 sectors and 123 bytes enter the second cycle. The 123 bytes
// also leave the last sector partly filled, so padding inside a sector is exercised.
constexpr uint64_t kMatrixSmallBaseBytes = 320 * 1024 + 5 * 512 + 123;

// A pattern image shared by the layout cases of one test process.
struct MatrixBase {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from dir.path().
    TempDir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    // Writes the pattern to disk and then reads it back into memory, so the expected bytes are
    // what the striping code will find in the file, not a second computation of the pattern.
    explicit MatrixBase(uint64_t size) : path((dir.path() / "base.img").string()) {
        WritePatternImage(path, size, 0x5EED);
        bytes = ReadBytes(path);
    }
};

// Built on the first call and shared afterwards; callers get a reference to a const object and
// copy bytes before padding or zeroing them.
const MatrixBase& LargeBase() {
    static const MatrixBase base(kMatrixBaseBytes);
    return base;
}

// Picks the image by block size so that small-block layouts, which cycle early, don't pay for
// striping megabytes. The 3 MiB image is created only when LargeBase is first asked for.
const MatrixBase& BaseFor(int32_t blockSectors) {
    static const MatrixBase small(kMatrixSmallBaseBytes);
    return blockSectors <= 8 ? small : LargeBase();
}

// Rounds up to a whole number of stripes, the size at which the virtual disk presents itself. RAID
// 5 of 4 members with 8-sector blocks has 3 x 4096 = 12288 data bytes a stripe, so the small image
// of 330363 bytes becomes 27 stripes, 331776 bytes, the last 1413 of them zeros. The block size
// must not be 0, since the stripe size is the divisor.
uint64_t PaddedBytes(const RaidLayoutSpec& spec, uint64_t bytes) {
    const uint64_t stripe = static_cast<uint64_t>(RaidDataBlocksPerStripe(spec)) * spec.blockSectors * 512;
    return (bytes + stripe - 1) / stripe * stripe;
}

::testing::AssertionResult SameBytes(const uint8_t* got, const uint8_t* want, size_t count, uint64_t at) {
    // Equal buffers, the usual case over megabytes, are settled by memcmp; the search for the
    // first differing byte runs only after a mismatch.
    if (std::memcmp(got, want, count) == 0) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got, got + count, want);
    if (diff.first == got + count) return ::testing::AssertionSuccess();
    const size_t i = static_cast<size_t>(diff.first - got);
    // The braces turn the bytes into int so that the message prints numbers; a uint8_t would be
    // streamed as a character.
    return ::testing::AssertionFailure() << "first difference at virtual byte " << (at + i) << " (sector "
                                         << (at + i) / 512 << "): got " << int{got[i]} << ", want " << int{want[i]};
}

// The whole virtual disk in one request, into a buffer filled with 0xCC
// first (kept between calls: a fresh one of megabytes is mapped anew each
// time, and its page faults were most of this suite's time).
::testing::AssertionResult ReadsWhole(const VirtualRaidDisk& disk, const std::vector<uint8_t>& want) {
    static std::vector<uint8_t> got;
    // Refilling matters because the buffer outlives the call: without it, bytes the disk failed to
    // write could still hold the right answer from the previous read.
    got.assign(want.size(), 0xCC);
    if (!disk.ReadSectors(0, got.data(), got.size())) return ::testing::AssertionFailure() << "whole read failed";
    return SameBytes(got.data(), want.data(), want.size(), 0);
}

// The virtual disk in requests of odd sizes from odd sectors: partial last
// sectors, single sectors, requests entering blocks in the middle and
// spanning many blocks. Consecutive requests overlap so every byte is read.
::testing::AssertionResult ReadsInChunks(const VirtualRaidDisk& disk, const std::vector<uint8_t>& want) {
    // A request takes sectors x 512 + extra bytes, but the next one starts just sectors further
    // on. {3, 1} reads bytes 0 to 1536 and its successor begins at byte 1536, so that byte is read
    // twice; with extra 0 the two requests merely touch. Either way no gap is left.
    struct Shape {
        uint64_t sectors;
        uint64_t extra;
    };
    // One round of the table advances 447 sectors. That number is odd, so successive rounds begin
    // at different offsets within blocks of 8 or 128 sectors instead of hitting the same positions
    // again.
    static constexpr Shape kShapes[] = {{3, 1}, {7, 300}, {1, 0}, {2, 13}, {300, 511}, {129, 0}, {5, 77}};
    const uint64_t total = want.size();
    std::vector<uint8_t> got;
    uint64_t sector = 0;
    for (size_t i = 0; sector * 512 < total; ++i) {
        const Shape& shape = kShapes[i % std::size(kShapes)];
        const uint64_t at = sector * 512;
        // Clamps the last request to the end of the disk. The loop condition keeps total - at
        // above zero, so count is at least 1.
        const uint64_t count = std::min(shape.sectors * 512 + shape.extra, total - at);
        got.assign(count, 0xCC);
        if (!disk.ReadSectors(sector, got.data(), count))
            return ::testing::AssertionFailure() << "read of " << count << " bytes at sector " << sector << " failed";
        auto same = SameBytes(got.data(), want.data() + at, count, at);
        if (!same) return same << " (request of " << count << " bytes at sector " << sector << ")";
        // Advances by the whole sectors and not by count: the extra bytes end inside a sector, and
        // requests can start only on a sector boundary.
        sector += shape.sectors;
    }
    return ::testing::AssertionSuccess();
}

// Member position sets to leave out: none, each one, and for RAID 6 each pair.
std::vector<std::vector<int>> MissingSets(const RaidLayoutSpec& spec) {
    // The list starts with one element, an empty set, which stands for the intact array. RAID 6 of
    // 6 members then gets 6 single sets and 15 pairs, 22 in all.
    std::vector<std::vector<int>> sets{{}};
    // RAID 0 keeps no parity, so nothing could be rebuilt and the intact set is the only one to
    // try.
    if (spec.level == RAID_LEVEL_0) return sets;
    for (int a = 0; a < spec.members; ++a) sets.push_back({a});
    if (spec.level == RAID_LEVEL_6)
        for (int a = 0; a < spec.members; ++a)
            for (int b = a + 1; b < spec.members; ++b) sets.push_back({a, b});
    return sets;
}

// Gives "missing { 1 3 }" for positions 1 and 3, and "missing { }" for an intact set, as a label
// in failure traces.
std::string Describe(const std::vector<int>& missing) {
    std::string s = "missing {";
    for (int m : missing) s += " " + std::to_string(m);
    return s + " }";
}

// Stripes the base in the given layout and reads it back through the program's virtual
// disk, intact and with every missing set; a whole read for each, requests in
// chunks for the intact set and the single missing members.
void CheckLayout(const RaidLayoutSpec& spec) {
    SCOPED_TRACE(RaidLayoutName(spec));
    const MatrixBase& base = BaseFor(spec.blockSectors);
    TempDir dir;
    // The returned paths are indexed by member position, the same numbering that RaidStripeLayout
    // uses for its cells.
    const std::vector<std::string> paths = WriteRaidMembers(base.path, spec, dir.path().string());
    const int n = spec.members;
    std::vector<uint8_t> want = base.bytes;
    // The base rarely fills its last stripe, so the expected image is extended with zeros to the
    // size the disk reports.
    want.resize(PaddedBytes(spec, want.size()), 0);

    for (const std::vector<int>& missing : MissingSets(spec)) {
        SCOPED_TRACE(Describe(missing));
        // With members missing the member files are listed in reverse, so
        // disk numbers differ from member positions.
        const bool reversed = !missing.empty();
        // Reversing separates two numberings that are easily confused. With 4 members and position
        // 1 missing, files holds members 3, 2, 1, 0 and disks becomes {3, -1, 1, 0}: disks[m] is
        // the index in files of the member at position m. Code that used the position as a file
        // index would read the wrong file here, yet pass on an intact set.
        std::vector<std::string> files(paths);
        if (reversed) std::reverse(files.begin(), files.end());
        std::vector<int32_t> disks(n);
        for (int m = 0; m < n; ++m) {
            const bool gone = std::find(missing.begin(), missing.end(), m) != missing.end();
            // A missing member is marked by -1 at its position. Its file stays on disk and in the
            // list, but no entry of disks points to it.
            disks[m] = gone ? -1 : (reversed ? n - 1 - m : m);
        }
        std::string error;
        const RaidSetState set = DescribeTestSet(spec, disks, &error);
        ASSERT_TRUE(error.empty()) << error;
        const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(files), &error);
        // A failed ASSERT leaves just this function, not the test that called it, which is why the
        // caller looks at HasFatalFailure after each layout.
        ASSERT_TRUE(disk) << error;
        EXPECT_EQ(disk->SectorCount(), want.size() / 512);
        EXPECT_TRUE(ReadsWhole(*disk, want));
        // Pairs get the whole read alone: their number grows with the square of the member count,
        // and the chunked read issues many requests for each set.
        if (missing.size() <= 1) {
            EXPECT_TRUE(ReadsInChunks(*disk, want));
        }
    }
}

struct MatrixRow {
    uint8_t level;
    int order;
    int repeat;
};

// "raid5-left-async-r1": the layout name without block, count and start.
std::string RowLabel(const MatrixRow& row) {
    RaidLayoutSpec spec;
    spec.level = row.level;
    spec.order = row.order;
    spec.repeat = row.repeat;
    const std::string name = RaidLayoutName(spec);
    return name.substr(0, name.find("-b"));
}

// googletest finds this function by argument lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const MatrixRow& row, std::ostream* os) { *os << RowLabel(row); }

// googletest accepts only letters, digits and underscores in parameter names and requires them to
// be unique within the suite, hence "raid5_left_async_r1".
std::string MatrixRowName(const ::testing::TestParamInfo<MatrixRow>& info) {
    std::string name = RowLabel(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class RaidMatrix : public ::testing::TestWithParam<MatrixRow> {};

TEST_P(RaidMatrix, VirtualDiskEqualsTheStripedImage) {
    const MatrixRow row = GetParam();
    // The counts begin at the fewest members each level can work with, where a RAID 5 or 6 stripe
    // has just 2 data blocks. RAID 0 starts at 1, the case where striping changes nothing.
    const std::vector<int> counts = row.level == RAID_LEVEL_0   ? std::vector<int>{1, 2, 3}
                                    : row.level == RAID_LEVEL_5 ? std::vector<int>{3, 4, 5}
                                                                : std::vector<int>{4, 5, 6};
    for (int32_t block : {1, 8, 128}) {
        for (int n : counts) {
            RaidLayoutSpec spec;
            spec.level = row.level;
            spec.order = row.order;
            spec.repeat = row.repeat;
            spec.blockSectors = block;
            spec.members = n;
            // The start varies along with the block size so that three alignments are covered
            // without another loop: 3 sectors, 2048 sectors, and no filler before the data at all.
            spec.startSector = block == 1 ? 3 : block == 8 ? 2048 : 0;
            CheckLayout(spec);
            // Stops after a failed ASSERT in CheckLayout. Mismatches reported through EXPECT are
            // not fatal, so after those the remaining layouts still run.
            if (HasFatalFailure()) return;
        }
    }
}

// RAID 0 gets a single row because parity order and repetition have nothing to act on there. The
// loop over orders relies on the parity constants being consecutive, with left synchronous the
// lowest and right asynchronous the highest.
std::vector<MatrixRow> MatrixRows() {
    std::vector<MatrixRow> rows{{RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1}};
    for (uint8_t level : {RAID_LEVEL_5, RAID_LEVEL_6})
        for (int order = PARITY_LEFT_SYNCHRONOUS; order <= PARITY_RIGHT_ASYNCHRONOUS; ++order)
            for (int repeat : {1, 2}) rows.push_back({level, order, repeat});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Layouts, RaidMatrix, ::testing::ValuesIn(MatrixRows()), MatrixRowName);

// ---- a real partitioned disk ----------------------------------------------------------

// The fixture disk (MBR with FAT32, NTFS and exFAT volumes) striped three
// ways reads back byte for byte, compared in 1 MiB pieces.
TEST(RaidMatrixDisk, PartitionedDiskReadsBackThroughEveryLevel) {
    const fs::path image = FixtureImage("sample-disk.img");
    // An empty path means that the fixture is not there. Under CI that fails the test, so the
    // coverage can't vanish unnoticed; elsewhere the test is skipped. Both macros return from the
    // test.
    if (image.empty()) {
        if (UnderCi()) FAIL() << FixtureMissingReason("sample-disk.img");
        GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    }
    struct Case {
        RaidLayoutSpec spec;
        std::vector<int> missing;
    };
    // The spec fields are, in order: level, parity order, repetition, block sectors, members,
    // start sector. The second case is therefore RAID 6 with 64-sector blocks on 5 members, read
    // with members 1 and 3 missing, so its data has to come from whatever three members are left.
    const Case cases[] = {
        {{RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 2048}, {}},
        {{RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 1, 64, 5, 0}, {1, 3}},
        {{RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 256, 3, 0}, {}},
    };
    const uint64_t baseBytes = fs::file_size(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(RaidLayoutName(c.spec) + " " + Describe(c.missing));
        TempDir dir;
        const std::vector<std::string> paths = WriteRaidMembers(image.string(), c.spec, dir.path().string());
        std::vector<int32_t> disks;
        for (int m = 0; m < c.spec.members; ++m)
            disks.push_back(std::find(c.missing.begin(), c.missing.end(), m) != c.missing.end() ? -1 : m);
        std::string error;
        const RaidSetState set = DescribeTestSet(c.spec, disks, &error);
        ASSERT_TRUE(error.empty()) << error;
        const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(paths), &error);
        ASSERT_TRUE(disk) << error;
        // At least, not equal: the disk is a whole number of stripes and may extend past the
        // image. Just the image's own bytes are compared below.
        ASSERT_GE(disk->SectorCount() * 512, baseBytes);

        std::ifstream base(image, std::ios::binary);
        // A multiple of 512, so at / 512 is an exact sector number for each piece. Working in
        // pieces keeps two buffers of 1 MiB in memory instead of two copies of the disk.
        constexpr uint64_t kPiece = 1048576;
        std::vector<uint8_t> want(kPiece);
        std::vector<uint8_t> got(kPiece);
        for (uint64_t at = 0; at < baseBytes; at += kPiece) {
            const size_t count = static_cast<size_t>(std::min(kPiece, baseBytes - at));
            base.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(count));
            // The stream is asked for exactly the bytes that remain, so a failed state here means
            // the file could not be read, not that its end was reached.
            ASSERT_TRUE(base) << "cannot read the fixture at " << at;
            ASSERT_TRUE(disk->ReadSectors(at / 512, got.data(), count)) << "read at sector " << at / 512;
            ASSERT_TRUE(SameBytes(got.data(), want.data(), count, at));
        }
    }
}

// ---- damaged members and refused sets ----------------------------------------------------

// A member cut short (mid-block, mid-sector): RAID 5 and 6 rebuild what it
// lacks from parity, so the whole disk reads right; at RAID 0 every block
// that reaches past its end fails the read and comes back as zeros, the rest
// of the disk is untouched.
TEST(RaidMatrixDamage, ShortMemberIsRebuiltOrFailsPastItsEnd) {
    struct Case {
        RaidLayoutSpec spec;
        int member;
        uint64_t keepBlocks;  // whole blocks kept on the member, then 3 sectors and 100 bytes
    };
    const Case cases[] = {
        {{RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 4, 3}, 2, 37},
        {{RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 3, 0}, 0, 11},
        {{RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 2, 8, 5, 64}, 4, 20},
    };
    const MatrixBase& base = LargeBase();
    for (const Case& c : cases) {
        SCOPED_TRACE(RaidLayoutName(c.spec) + " member " + std::to_string(c.member));
        TempDir dir;
        const std::vector<std::string> paths = WriteRaidMembers(base.path, c.spec, dir.path().string());
        const uint64_t blockBytes = static_cast<uint64_t>(c.spec.blockSectors) * 512;
        const uint64_t dataStart = c.spec.startSector * 512;
        // In the RAID 0 case the cut falls at 11 x 4096 + 1536 + 100 = 46692. Blocks of stripes 0
        // to 10 end at or before that byte and survive; stripe 11 keeps 1636 of its 4096 bytes and
        // counts as lost, as do the stripes after it.
        const uint64_t cut = dataStart + c.keepBlocks * blockBytes + 3 * 512 + 100;
        fs::resize_file(paths[c.member], cut);

        std::vector<uint8_t> want = base.bytes;
        want.resize(PaddedBytes(c.spec, want.size()), 0);
        std::vector<int32_t> disks;
        for (int m = 0; m < c.spec.members; ++m) disks.push_back(m);
        std::string error;
        // The shortened member is still described as present, so the disk has to notice the
        // shortage while reading and can't plan for it from the description.
        const auto disk = VirtualRaidDisk::Create(DescribeTestSet(c.spec, disks), ImageFileMembers(paths), &error);
        ASSERT_TRUE(disk) << error;
        if (c.spec.level != RAID_LEVEL_0) {
            EXPECT_TRUE(ReadsWhole(*disk, want));
            EXPECT_TRUE(ReadsInChunks(*disk, want));
            continue;
        }
        const uint64_t dataPerStripe = RaidDataBlocksPerStripe(c.spec);
        const uint64_t stripes = want.size() / (dataPerStripe * blockBytes);
        uint64_t failed = 0;
        for (uint64_t s = 0; s < stripes; ++s) {
            const RaidStripeCells cells = RaidStripeLayout(c.spec, s);
            for (uint64_t j = 0; j < dataPerStripe; ++j) {
                // Skips blocks held by other members and blocks that end at or before the cut. One
                // that lies partly before it is zeroed whole, because the expected result has no
                // partially valid blocks.
                if (cells.data[j] != c.member || dataStart + (s + 1) * blockBytes <= cut) continue;
                // s * dataPerStripe + j is the block's index on the virtual disk; parity takes no
                // virtual space, so only data blocks are counted.
                std::fill_n(want.begin() + static_cast<std::ptrdiff_t>((s * dataPerStripe + j) * blockBytes),
                            blockBytes, 0);
                ++failed;
            }
        }
        // Guards the test itself: if no block reached past the cut, there would be no failure to
        // observe. With 257 stripes and one block of member 0 in each, stripes 11 to 256 give 246.
        ASSERT_GT(failed, 0u);
        std::vector<uint8_t> got(want.size(), 0xCC);
        // The single request covers good and lost blocks alike. It must report failure and still
        // deliver the good blocks, which the comparison after it checks.
        EXPECT_FALSE(disk->ReadSectors(0, got.data(), got.size()));
        EXPECT_TRUE(SameBytes(got.data(), want.data(), want.size(), 0));
    }
}

// A damaged parity block changes exactly the blocks rebuilt from it, at the
// damaged byte positions; blocks read directly or rebuilt from the other
// parity stay right.
TEST(RaidMatrixDamage, CorruptParityChangesOnlyTheBlocksRebuiltFromIt) {
    struct Case {
        RaidLayoutSpec spec;
        uint64_t stripe;
        char damaged;                      // 'P' or 'Q' of that stripe
        std::vector<std::string> missing;  // "P", "Q" or "d<j>": members of that stripe left out
        std::vector<int> changed;          // data blocks j of the stripe expected to change
        bool xorOnly;                      // the change is the damage itself (rebuilt by XOR)
    };
    // Damage shows only where the damaged parity is used. In an intact set, parity isn't needed
    // for the data, so nothing changes. One lost RAID 6 data block is rebuilt from P, so damage to
    // Q is harmless unless P is gone too. With two data blocks lost, P and Q are solved together,
    // so damage to either one alters both results.
    const Case cases[] = {
        {{RAID_LEVEL_5, PARITY_LEFT_SYNCHRONOUS, 1, 8, 4, 0}, 5, 'P', {}, {}, true},
        {{RAID_LEVEL_5, PARITY_LEFT_SYNCHRONOUS, 1, 8, 4, 0}, 5, 'P', {"d1"}, {1}, true},
        {{RAID_LEVEL_6, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 5, 0}, 3, 'Q', {"P", "d2"}, {2}, false},
        {{RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 1, 8, 5, 0}, 2, 'P', {"d0", "d2"}, {0, 2}, false},
        {{RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 1, 8, 5, 0}, 2, 'Q', {"d0", "d2"}, {0, 2}, false},
        {{RAID_LEVEL_6, PARITY_RIGHT_ASYNCHRONOUS, 2, 8, 6, 0}, 4, 'Q', {"d1"}, {}, true},
        {{RAID_LEVEL_6, PARITY_RIGHT_ASYNCHRONOUS, 2, 8, 6, 0}, 4, 'P', {"d1", "Q"}, {1}, true},
    };
    const MatrixBase& base = LargeBase();
    constexpr uint8_t kDamage = 0x5A;
    // Hits offsets 5, 102, 199 and so on, 43 bytes in a 4096-byte block. Sparse positions reveal a
    // rebuild that spreads or shifts the damage, which a fully damaged block would hide.
    const auto damagedByte = [](uint64_t i) { return i % 97 == 5; };
    for (const Case& c : cases) {
        std::string what = RaidLayoutName(c.spec) + " stripe " + std::to_string(c.stripe) + " " + c.damaged +
                           " without";
        for (const std::string& m : c.missing) what += " " + m;
        SCOPED_TRACE(what);
        TempDir dir;
        const std::vector<std::string> paths = WriteRaidMembers(base.path, c.spec, dir.path().string());
        const RaidStripeCells cells = RaidStripeLayout(c.spec, c.stripe);
        const uint64_t blockBytes = static_cast<uint64_t>(c.spec.blockSectors) * 512;
        const uint64_t at = c.spec.startSector * 512 + c.stripe * blockBytes;
        {
            // P and Q move from stripe to stripe, so the file to damage is looked up in the layout
            // of this one stripe.
            const int member = c.damaged == 'P' ? cells.parity : cells.q;
            std::vector<uint8_t> bytes = ReadBytes(paths[member]);
            ASSERT_GE(bytes.size(), at + blockBytes);
            for (uint64_t i = 0; i < blockBytes; ++i)
                if (damagedByte(i)) bytes[at + i] ^= kDamage;
            WriteBytes(paths[member], bytes);
        }
        std::vector<int32_t> disks;
        for (int m = 0; m < c.spec.members; ++m) disks.push_back(m);
        for (const std::string& role : c.missing) {
            // Translates a role in the damaged stripe to a member position: "d2" becomes
            // cells.data[2]. The same member may hold parity or another data block in other
            // stripes.
            const int member = role == "P"   ? cells.parity
                               : role == "Q" ? cells.q
                                             : cells.data[std::stoi(role.substr(1))];
            // The member is gone from the whole set, not just from this stripe. Other stripes are
            // rebuilt as well, from undamaged parity, and have to come out right.
            disks[member] = -1;
        }
        std::string error;
        const RaidSetState set = DescribeTestSet(c.spec, disks, &error);
        ASSERT_TRUE(error.empty()) << error;
        const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(paths), &error);
        ASSERT_TRUE(disk) << error;

        std::vector<uint8_t> got(PaddedBytes(c.spec, base.bytes.size()));
        // The read is expected to succeed: wrong parity yields wrong bytes, not an error.
        ASSERT_TRUE(disk->ReadSectors(0, got.data(), got.size()));
        std::vector<uint8_t> want = base.bytes;
        want.resize(got.size(), 0);
        const uint64_t dataPerStripe = RaidDataBlocksPerStripe(c.spec);
        std::set<uint64_t> expectChanged;
        for (int j : c.changed) {
            // For stripe 5 of the 4-member RAID 5, data block 1 is virtual block 5 x 3 + 1 = 16
            // and starts at byte 65536, so the first byte expected to change is 65541.
            const uint64_t first = (c.stripe * dataPerStripe + j) * blockBytes;
            for (uint64_t i = 0; i < blockBytes; ++i)
                if (damagedByte(i)) expectChanged.insert(first + i);
        }
        std::set<uint64_t> changed;
        for (uint64_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i]) changed.insert(i);
        std::vector<uint64_t> wrong;
        // The symmetric difference catches both kinds of error: bytes that changed without cause,
        // and expected changes that did not happen. It needs sorted input, which std::set
        // provides.
        std::set_symmetric_difference(changed.begin(), changed.end(), expectChanged.begin(), expectChanged.end(),
                                      std::back_inserter(wrong));
        EXPECT_TRUE(wrong.empty()) << changed.size() << " bytes changed, " << expectChanged.size()
                                   << " expected; first unexpected outcome at virtual byte "
                                   << (wrong.empty() ? 0 : wrong.front());
        // XOR passes the flipped bits straight through, so the wrong byte is the right one ^ 0x5A.
        // A rebuild that involves Q also multiplies in the RAID 6 field, so there only the
        // positions are predicted. When no change is expected the loop has nothing to check.
        if (c.xorOnly) {
            for (uint64_t i : expectChanged) ASSERT_EQ(got[i], want[i] ^ kDamage) << "byte " << i;
        }
    }
}

TEST(RaidMatrixDamage, DescriptionsThatCannotBeReadAreRefused) {
    struct Case {
        const char* what;
        uint8_t level;
        int32_t blockSectors;
        int order;
        int repeat;
        std::vector<int32_t> disks;
    };
    // Each row breaks one rule and keeps the rest valid, so that a refusal can be tied to that
    // rule. Four members satisfy RAID 5, for instance, and {0, -1, -1, 3} fails solely for having
    // two of them missing.
    const Case cases[] = {
        {"RAID 6 with 3 members", RAID_LEVEL_6, 8, PARITY_LEFT_ASYNCHRONOUS, 1, {0, 1, 2}},
        {"RAID 5 with 2 members", RAID_LEVEL_5, 8, PARITY_LEFT_ASYNCHRONOUS, 1, {0, 1}},
        {"RAID 5 with two missing", RAID_LEVEL_5, 8, PARITY_LEFT_ASYNCHRONOUS, 1, {0, -1, -1, 3}},
        {"RAID 6 with three missing", RAID_LEVEL_6, 8, PARITY_LEFT_ASYNCHRONOUS, 1, {0, -1, -1, -1, 4}},
        {"a disk listed twice", RAID_LEVEL_5, 8, PARITY_LEFT_ASYNCHRONOUS, 1, {0, 1, 1, 3}},
        {"block size 0", RAID_LEVEL_5, 0, PARITY_LEFT_ASYNCHRONOUS, 1, {0, 1, 2, 3}},
        {"block size over the limit", RAID_LEVEL_0, kMaxRaidBlockSectors + 1, PARITY_LEFT_ASYNCHRONOUS, 1, {0, 1}},
        {"parity order 5", RAID_LEVEL_5, 8, 5, 1, {0, 1, 2, 3}},
        {"repetition 0", RAID_LEVEL_6, 8, PARITY_LEFT_ASYNCHRONOUS, 0, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RaidMember> members;
        for (int32_t d : c.disks) members.push_back({d, 0, 0});
        RaidSetState set;
        std::string error;
        // Refusal means a false result together with a message; the line after this one rejects a
        // silent failure.
        EXPECT_FALSE(DescribeRaidSet(set, c.level, c.blockSectors, c.order, c.repeat, members, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(RaidMatrixDamage, SetsThatCannotBeReadAreNotOpened) {
    TempDir dir;
    const std::string basePath = (dir.path() / "base.img").string();
    WritePatternImage(basePath, 64 * 1024, 3);
    const RaidLayoutSpec spec5{RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 4, 0};
    // Same block size and member count as spec5, so the one set of files written for RAID 5 can
    // back both descriptions. No data is read in this test; it is about opening.
    const RaidLayoutSpec spec6{RAID_LEVEL_6, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 4, 0};
    const auto paths = WriteRaidMembers(basePath, spec5, (dir.path() / "m").string());
    const auto source = ImageFileMembers(paths);
    std::string error;
    const RaidSetState good5 = DescribeTestSet(spec5, {0, 1, 2, 3}, &error);
    ASSERT_TRUE(error.empty()) << error;
    const RaidSetState good6 = DescribeTestSet(spec6, {0, 1, 2, 3}, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Both unmodified sets must open first. Otherwise the refusals below could come from the
    // source or the base description instead of the change under test.
    ASSERT_TRUE(VirtualRaidDisk::Create(good5, source, &error)) << error;
    ASSERT_TRUE(VirtualRaidDisk::Create(good6, source, &error)) << error;

    struct Case {
        const char* what;
        const RaidSetState* from;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(RaidSetState&);
    };
    const Case cases[] = {
        {"level 4", &good5, [](RaidSetState& s) { s.m_raidConfig.nLevel = 4; }},
        {"block size 0", &good5,
         [](RaidSetState& s) {
             // The block size is stored in sectors and in bytes, and both are changed together.
             // The refusal then concerns the size itself and not a disagreement between the two
             // fields.
             s.m_raidConfig.nBlockSectors = 0;
             s.m_raidConfig.llBlockBytes = 0;
         }},
        {"block size over the limit", &good5,
         [](RaidSetState& s) {
             s.m_raidConfig.nBlockSectors = kMaxRaidBlockSectors + 1;
             s.m_raidConfig.llBlockBytes = static_cast<uint64_t>(kMaxRaidBlockSectors + 1) * 512;
         }},
        {"RAID 6 with 3 members", &good6,
         [](RaidSetState& s) {
             // Count and list shrink together for the same reason: the set stays consistent and is
             // merely too small for RAID 6.
             s.m_raidConfig.nMembers = 3;
             s.m_raidConfig.members.resize(3);
         }},
        {"a data block missing from the cycle", &good5,
         [](RaidSetState& s) {
             auto& layout = s.m_parityLayout;
             // Erases the first data entry with block number 1. find_if has to find one, since
             // erase may not be given the end iterator; the layout of good5 therefore must contain
             // that block.
             layout.erase(std::find_if(layout.begin(), layout.end(), [](const ParityLayoutEntry& e) {
                 return e.kind == ParityCell::Data && e.nBlock == 1;
             }));
         }},
        {"an empty cycle", &good6, [](RaidSetState& s) { s.m_parityLayout.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for each case, so that one change doesn't carry over into the next through the
        // shared good5 or good6.
        RaidSetState set = *c.from;
        c.change(set);
        // Cleared so that a message found afterwards can come only from this call.
        error.clear();
        EXPECT_EQ(VirtualRaidDisk::Create(set, source, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

// ---- the generator's own layout ------------------------------------------------------

// One stripe as "1 2 3 P": block numbers within the cycle, "P" and "RS".
std::string StripeRow(const RaidLayoutSpec& spec, uint64_t stripe) {
    const RaidStripeCells cells = RaidStripeLayout(spec, stripe);
    std::vector<std::string> row(spec.members, "?");
    if (cells.parity >= 0) row[cells.parity] = "P";
    if (cells.q >= 0) row[cells.q] = "RS";
    for (size_t j = 0; j < cells.data.size(); ++j)
        row[cells.data[j]] = std::to_string(stripe * cells.data.size() + j + 1);
    std::string text;
    for (const std::string& cell : row) text += (text.empty() ? "" : " ") + cell;
    return text;
}

TEST(RaidGenerator, StripesFollowTheParityTables) {
    struct Case {
        uint8_t level;
        int order;
        int repeat;
        int members;
        std::vector<std::string> rows;
    };
    // Left orders start with the parity at the high end and move it down; right orders move it up.
    // Synchronous data starts on the member after the parity and wraps round, while asynchronous
    // data runs up from member 0 and skips the parity. Compare "5 6 P 4" with "4 5 P 6". In RAID
    // 6, RS sits on the member after P, wrapping to member 0. Repetition 2 keeps the parity in
    // place for two rows before it moves.
    const Case cases[] = {
        {RAID_LEVEL_5, PARITY_LEFT_SYNCHRONOUS, 1, 4, {"1 2 3 P", "5 6 P 4", "9 P 7 8", "P 10 11 12"}},
        {RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 4, {"1 2 3 P", "4 5 P 6", "7 P 8 9", "P 10 11 12"}},
        {RAID_LEVEL_5, PARITY_RIGHT_SYNCHRONOUS, 1, 4, {"P 1 2 3", "6 P 4 5", "8 9 P 7", "10 11 12 P"}},
        {RAID_LEVEL_5, PARITY_RIGHT_ASYNCHRONOUS, 1, 4, {"P 1 2 3", "4 P 5 6", "7 8 P 9", "10 11 12 P"}},
        {RAID_LEVEL_5,
         PARITY_LEFT_ASYNCHRONOUS,
         2,
         4,
         {"1 2 3 P", "4 5 6 P", "7 8 P 9", "10 11 P 12", "13 P 14 15", "16 P 17 18", "P 19 20 21", "P 22 23 24"}},
        {RAID_LEVEL_5, PARITY_LEFT_SYNCHRONOUS, 1, 3, {"1 2 P", "4 P 3", "P 5 6"}},
        {RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 1, 4, {"RS 1 2 P", "P RS 3 4", "6 P RS 5", "7 8 P RS"}},
        {RAID_LEVEL_6, PARITY_LEFT_SYNCHRONOUS, 1, 4, {"1 2 P RS", "4 P RS 3", "P RS 5 6", "RS 7 8 P"}},
        {RAID_LEVEL_6, PARITY_LEFT_ASYNCHRONOUS, 1, 5, {"1 2 3 P RS", "4 5 P RS 6", "7 P RS 8 9"}},
        {RAID_LEVEL_6, PARITY_RIGHT_ASYNCHRONOUS, 1, 5, {"RS 1 2 3 P", "P RS 4 5 6", "7 P RS 8 9"}},
        {RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 3, {"1 2 3", "4 5 6", "7 8 9"}},
    };
    for (const Case& c : cases) {
        RaidLayoutSpec spec;
        spec.level = c.level;
        spec.order = c.order;
        spec.repeat = c.repeat;
        spec.members = c.members;
        SCOPED_TRACE(RaidLayoutName(spec));
        for (size_t s = 0; s < c.rows.size(); ++s) {
            EXPECT_EQ(StripeRow(spec, s), c.rows[s]) << "stripe " << s;
        }
    }
}

TEST(RaidGenerator, EveryStripeUsesEachMemberOnceAndTheCycleRepeats) {
    for (uint8_t level : {RAID_LEVEL_0, RAID_LEVEL_5, RAID_LEVEL_6}) {
        for (int order = PARITY_LEFT_SYNCHRONOUS; order <= PARITY_RIGHT_ASYNCHRONOUS; ++order) {
            for (int repeat : {1, 2, 3}) {
                // Starts at 4, the smallest count that RAID 6 allows, so one range serves the
                // three levels.
                for (int n = 4; n <= 9; ++n) {
                    RaidLayoutSpec spec{level, order, repeat, 8, n, 0};
                    SCOPED_TRACE(RaidLayoutName(spec));
                    // Parity stays on a member for repeat rows and visits all n members before the
                    // pattern starts over: repetition 2 with 4 members cycles after 8 stripes.
                    // RAID 0 has no parity to move, so its cycle is one stripe.
                    const uint64_t cycleRows = level == RAID_LEVEL_0 ? 1 : static_cast<uint64_t>(repeat * n);
                    for (uint64_t s = 0; s < 2 * cycleRows; ++s) {
                        const RaidStripeCells cells = RaidStripeLayout(spec, s);
                        // A multiset keeps duplicates, so a member used twice in a stripe makes
                        // the comparison fail even if the others are all present.
                        std::multiset<int> used(cells.data.begin(), cells.data.end());
                        if (cells.parity >= 0) used.insert(cells.parity);
                        if (cells.q >= 0) used.insert(cells.q);
                        std::multiset<int> all;
                        for (int m = 0; m < n; ++m) all.insert(m);
                        ASSERT_EQ(used, all) << "stripe " << s;
                        EXPECT_EQ(static_cast<int>(cells.data.size()), RaidDataBlocksPerStripe(spec));
                        EXPECT_EQ(cells.parity >= 0, level != RAID_LEVEL_0);
                        EXPECT_EQ(cells.q >= 0, level == RAID_LEVEL_6);
                        // Compares with the stripe one cycle further on. As s runs over two
                        // cycles, three consecutive cycles are shown to be alike.
                        const RaidStripeCells again = RaidStripeLayout(spec, s + cycleRows);
                        EXPECT_EQ(again.data, cells.data);
                        EXPECT_EQ(again.parity, cells.parity);
                        EXPECT_EQ(again.q, cells.q);
                    }
                }
            }
        }
    }
}

// bytes[m] holds the complete file of the member at position m, filler included.
struct MemberFiles {
    std::vector<std::vector<uint8_t>> bytes;
};

MemberFiles ReadMembers(const std::vector<std::string>& paths) {
    MemberFiles files;
    for (const std::string& p : paths) files.bytes.push_back(ReadBytes(p));
    return files;
}

// Without the program: the member files give the base back, P is the XOR of
// the data blocks, the filler precedes the data.
TEST(RaidGenerator, MembersHoldTheBaseAndItsParity) {
    TempDir dir;
    const std::string basePath = (dir.path() / "base.img").string();
    // The 7 bytes past the last full sector make the generator pad within a sector as well as to
    // the end of the stripe.
    const uint64_t baseBytes = 200 * 1024 + 7;
    WritePatternImage(basePath, baseBytes, 7);
    const std::vector<uint8_t> base = ReadBytes(basePath);
    ASSERT_EQ(base.size(), baseBytes);

    const RaidLayoutSpec specs[] = {
        {RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 1, 0}, {RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 4, 3, 5},
        {RAID_LEVEL_5, PARITY_LEFT_SYNCHRONOUS, 2, 8, 4, 3},  {RAID_LEVEL_5, PARITY_RIGHT_ASYNCHRONOUS, 1, 1, 5, 0},
        {RAID_LEVEL_6, PARITY_RIGHT_SYNCHRONOUS, 1, 8, 5, 2}, {RAID_LEVEL_6, PARITY_LEFT_ASYNCHRONOUS, 2, 2, 6, 0},
    };
    for (const RaidLayoutSpec& spec : specs) {
        SCOPED_TRACE(RaidLayoutName(spec));
        // A directory named after the layout keeps the member files of one spec apart from those
        // of the others.
        const fs::path sub = dir.path() / RaidLayoutName(spec);
        const MemberFiles m = ReadMembers(WriteRaidMembers(basePath, spec, sub.string()));
        ASSERT_EQ(static_cast<int>(m.bytes.size()), spec.members);
        const size_t block = static_cast<size_t>(spec.blockSectors) * 512;
        const size_t start = spec.startSector * 512;
        const uint64_t padded = PaddedBytes(spec, baseBytes);
        const uint64_t stripes = padded / (block * RaidDataBlocksPerStripe(spec));
        for (const auto& member : m.bytes) {
            // All members have the same length, parity or not. The RAID 6 spec with 5 members has
            // 12288 data bytes a stripe, so 204807 bytes take 17 stripes and each file is 1024 +
            // 17 x 4096 = 70656 bytes long.
            ASSERT_EQ(member.size(), start + stripes * block);
            EXPECT_TRUE(
                std::all_of(member.begin(), member.begin() + start, [](uint8_t b) { return b == kRaidMemberFiller; }));
        }
        // With one member, striping is the identity: the file must equal the padded base. This
        // spec starts at sector 0, so no filler has to be skipped.
        if (spec.level == RAID_LEVEL_0 && spec.members == 1) {
            std::vector<uint8_t> want = base;
            want.resize(padded, 0);
            EXPECT_EQ(m.bytes[0], want);
        }
        // Collects the data blocks in the order of cells.data, which is virtual order. A layout
        // with the right members in the wrong order would give a shuffled image and fail at the
        // end.
        std::vector<uint8_t> rebuilt;
        for (uint64_t s = 0; s < stripes; ++s) {
            const RaidStripeCells cells = RaidStripeLayout(spec, s);
            const size_t at = start + s * block;
            for (int member : cells.data)
                rebuilt.insert(rebuilt.end(), m.bytes[member].begin() + at, m.bytes[member].begin() + at + block);
            // A negative parity position means that the level has none. For RAID 6 only P is
            // verified here; the values of Q have their own test.
            if (cells.parity < 0) continue;
            // P xor the data blocks is zero.
            for (size_t i = 0; i < block; ++i) {
                uint8_t x = m.bytes[cells.parity][at + i];
                for (int member : cells.data) x ^= m.bytes[member][at + i];
                ASSERT_EQ(x, 0) << "stripe " << s << " byte " << i;
            }
        }
        ASSERT_EQ(rebuilt.size(), padded);
        EXPECT_TRUE(SameBytes(rebuilt.data(), base.data(), base.size(), 0));
        EXPECT_TRUE(std::all_of(rebuilt.begin() + base.size(), rebuilt.end(), [](uint8_t b) { return b == 0; }));
    }
}

// Q weights the stripe's k-th data block by 2^k: a block of 142s in second
// place contributes 142 x 2 = 1 (exponents 254 + 1 wrap to 0).
TEST(RaidGenerator, QWeightsTheDataBlocksByPowersOfTwo) {
    TempDir dir;
    const fs::path basePath = dir.path() / "base.img";
    struct Case {
        int members;
        std::vector<uint8_t> blockBytes;  // one byte value per data block of stripe 0
        uint8_t p;
        uint8_t q;
    };
    // Multiplication is in the 256-element field of RAID 6, where addition is XOR. Doubling 142
    // gives 0x11C, which reduces to 1. For three blocks of 3, Q is 3 ^ 6 ^ 12 = 9, while P is 3 ^
    // 3 ^ 3 = 3. In the last row 0x80 doubles three times, through 0x1D and 0x3A to 0x74.
    const Case cases[] = {
        {4, {0, 142}, 142, 1},             // 2 x 142 = 1
        {4, {142, 0}, 142, 142},           // 1 x 142
        {5, {0, 0, 1}, 1, 4},              // 4 x 1
        {5, {3, 3, 3}, 3, 3 ^ 6 ^ 12},     // (1 + 2 + 4) x 3
        {6, {0, 0, 0, 0x80}, 0x80, 0x74},  // 8 x 0x80 = x^10 = 0x74 after reduction
    };
    for (const Case& c : cases) {
        const RaidLayoutSpec spec{RAID_LEVEL_6, PARITY_LEFT_ASYNCHRONOUS, 1, 1, c.members, 0};
        SCOPED_TRACE(RaidLayoutName(spec));
        std::vector<uint8_t> base;
        // One sector per data block, matching the block size of 1, so the base fills stripe 0
        // exactly and no padding enters P or Q.
        for (uint8_t v : c.blockBytes) base.insert(base.end(), 512, v);
        WriteBytes(basePath, base);
        const MemberFiles m = ReadMembers(WriteRaidMembers(basePath.string(), spec, (dir.path() / "m").string()));
        const RaidStripeCells cells = RaidStripeLayout(spec, 0);
        // One block and no filler makes 512 bytes. The cases share the directory, so this also
        // shows that the file holds this case's stripe alone.
        ASSERT_EQ(m.bytes[cells.parity].size(), 512u);
        EXPECT_EQ(m.bytes[cells.parity][0], c.p);
        EXPECT_EQ(m.bytes[cells.q][0], c.q);
        // The stripe has the same value at each offset, so the first and last byte of Q must
        // agree.
        EXPECT_EQ(m.bytes[cells.q][511], c.q);
    }
}

// Other tests write the pattern to a file and take it as the truth, so equal size and seed must
// give equal bytes, and the content must vary enough to expose misplaced blocks.
TEST(RaidGenerator, PatternImageIsDeterministic) {
    TempDir dir;
    const fs::path a = dir.path() / "a.img";
    const fs::path b = dir.path() / "b.img";
    const fs::path c = dir.path() / "c.img";
    WritePatternImage(a.string(), 3 * 1048576 + 5, 11);
    WritePatternImage(b.string(), 3 * 1048576 + 5, 11);
    WritePatternImage(c.string(), 4096, 12);
    const std::vector<uint8_t> ab = ReadBytes(a);
    EXPECT_EQ(ab.size(), 3u * 1048576 + 5);
    EXPECT_EQ(ab, ReadBytes(b));
    const std::vector<uint8_t> cb = ReadBytes(c);
    // Compares the 4096 bytes of seed 12 with the start of the seed 11 image. The three-iterator
    // form of std::equal needs the second range to be at least as long as the first, which it is
    // here.
    EXPECT_FALSE(std::equal(cb.begin(), cb.end(), ab.begin()));
    // Not a repeating short pattern: the 1 MiB chunks differ.
    EXPECT_FALSE(std::equal(ab.begin(), ab.begin() + 1048576, ab.begin() + 1048576));
    // Pins the name format, which RowLabel depends on when it cuts at "-b". RAID 0 omits order and
    // repetition.
    EXPECT_EQ(RaidLayoutName({RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 0}), "raid5-left-async-r1-b128-n4-s0");
    EXPECT_EQ(RaidLayoutName({RAID_LEVEL_0, PARITY_LEFT_ASYNCHRONOUS, 1, 8, 3, 2048}), "raid0-b8-n3-s2048");
}

}  // namespace
}  // namespace morvane::test
