// The partition tables of the virtual RAID disk: hand-made MBR, EBR and GPT
// sectors on a one-member RAID 0 disk held in memory (lenient and strict
// listings, loops, bounds, unreadable sectors), each listed as the platform's
// reader lists the same bytes as a plain disk, and the real sample disk
// striped as RAID 5, whose table must read as mmls reads the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MemberSources.h"
#include "RaidMembers.h"
#include "SampleRaid.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "formats/PartitionTable.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// A member whose reads that reach byte failFrom fail.
class FailingFrom final : public BlockSource {
public:
    FailingFrom(std::vector<uint8_t> bytes, uint64_t failFrom)
        : m_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), m_failFrom(failFrom) {}
    // Whole reads or nothing: a short count from ReadPartial is a failure too. The bound on sector
    // keeps sector * 512 from wrapping.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return sector <= UINT64_MAX / 512 && ReadPartial(sector * 512, buffer, byteCount) == byteCount;
    }
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t bytes) override {
        // A read may end at m_failFrom but not pass it: with a limit of 1048576, 512 bytes at
        // 1048064 go through and 513 fail. Subtracting instead of adding keeps the test right for
        // huge offsets.
        if (byteOffset > m_failFrom || bytes > m_failFrom - byteOffset) return -1;
        return m_bytes.ReadPartial(byteOffset, buffer, bytes);
    }
    uint64_t SectorCount() const override { return m_bytes.SectorCount(); }

private:
    MemoryBlockSource m_bytes;
    uint64_t m_failFrom;
};

// A RAID 0 disk of one member: the virtual disk is the member's bytes.
std::shared_ptr<const VirtualRaidDisk> OneMemberDisk(const std::vector<uint8_t>& bytes, int32_t blockSectors = 128,
                                                     uint64_t failFromSector = UINT64_MAX / 512) {
    // Failures are recorded without ending the test and answered with null, so callers must check
    // the result before using it.
    RaidSetState set;
    RaidMember m;
    m.nDisk = 0;
    m.llSectors = static_cast<int64_t>(bytes.size() / 512);
    std::string error;
    if (!DescribeRaidSet(set, RAID_LEVEL_0, blockSectors, 0, 1, {m}, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    // FailingFrom gets its own copy of bytes, so changes to the image have to be made before this
    // call. The default failFromSector times 512 still fits in 64 bits and lies past the end of
    // the image, so it makes no read fail.
    auto disk = VirtualRaidDisk::Create(
        set,
        std::make_shared<const RaidMembers>(std::vector<std::shared_ptr<BlockSource>>{
            std::make_shared<FailingFrom>(bytes, failFromSector * 512)}),
        &error);
    if (!disk) ADD_FAILURE() << error;
    return disk;
}

// A disk image in memory with helpers for its tables.
class TableImage {
public:
    explicit TableImage(uint64_t sectors) : m_bytes(sectors * 512, 0) {}

    uint8_t* Sector(uint64_t s) { return m_bytes.data() + s * 512; }
    void Sign(uint64_t s) {
        Sector(s)[510] = 0x55;
        Sector(s)[511] = 0xAA;
    }
    // Entry i of the MBR or EBR at sector s.
    void Entry(uint64_t s, int i, uint8_t type, uint32_t first, uint32_t count) {
        // The four 16-byte entries start at 446 and end at 510, right before the signature. first
        // is stored as given, so the caller chooses what it counts from: the disk in an MBR, the
        // EBR or the extended partition in an EBR.
        uint8_t* e = Sector(s) + 446 + 16 * i;
        e[4] = type;
        std::memcpy(e + 8, &first, 4);
        std::memcpy(e + 12, &count, 4);
        Sign(s);
    }
    // A boot sector with an OEM name, a reserved-sector count and (sign) 55 AA.
    void Boot(uint64_t s, const char* oem, uint16_t reserved = 0, bool sign = true) {
        std::memcpy(Sector(s) + 3, oem, std::strlen(oem));
        std::memcpy(Sector(s) + 14, &reserved, 2);
        if (sign) Sign(s);
    }
    void GptHeader(uint64_t s, uint64_t arrayStart, uint32_t count, uint32_t size) {
        // The header size and checksum fields stay zero until SealGptChecksums fills them.
        std::memcpy(Sector(s), "EFI PART", 8);
        std::memcpy(Sector(s) + 72, &arrayStart, 8);
        std::memcpy(Sector(s) + 80, &count, 4);
        std::memcpy(Sector(s) + 84, &size, 4);
    }
    void GptEntry(uint64_t arrayStart, uint32_t size, int i, uint64_t first, uint64_t last) {
        // last is inclusive, so 2048 to 4095 is 2048 sectors. The two fields end at byte 48 of the
        // entry, which is past the entry itself when size is 32.
        uint8_t* e = Sector(arrayStart) + static_cast<size_t>(i) * size;
        e[0] = 0xA2;  // a non-zero type GUID
        std::memcpy(e + 32, &first, 8);
        std::memcpy(e + 40, &last, 8);
    }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// build writes into an image of zeros; the lists hold type, first sector and sector count in the
// order of the walk. A strict walk can accept a disk and still list fewer volumes than the lenient
// one, so strictAccepts is kept apart from strict.
struct WalkCase {
    const char* name;
    void (*build)(TableImage&);
    std::vector<Listed> lenient;
    std::vector<Listed> strict;
    bool strictAccepts;
    bool gpt;             // a GPT is listed
    bool sealGpt = true;  // the GPT's size and checksums written
};

const std::vector<WalkCase>& WalkCases() {
    static const std::vector<WalkCase> cases = {
        {"primary and one logical",
         [](TableImage& t) {
             t.Entry(0, 0, 0x07, 64, 100);
             t.Entry(0, 1, 0x05, 1000, 2000);
             // The start in an EBR's first entry counts from that EBR, so 63 here is sector 1000 +
             // 63 = 1063.
             t.Entry(1000, 0, 0x07, 63, 50);
             t.Boot(64, "NTFS    ");
             t.Boot(1063, "NTFS    ");
         },
         {{0x07, 64, 100}, {0x07, 1063, 50}},
         {{0x07, 64, 100}, {0x07, 1063, 50}},
         true,
         false},
        {"gpt entries typed by their boot sectors",
         [](TableImage& t) {
             t.Entry(0, 1, 0xEE, 1, 4000);
             t.GptHeader(1, 2, 5, 128);
             t.GptEntry(2, 128, 0, 2048, 4095);  // NTFS
             t.GptEntry(2, 128, 1, 100, 199);    // FAT32 (32 reserved sectors)
             t.GptEntry(2, 128, 2, 300, 399);    // FAT16 (4 reserved sectors)
             t.GptEntry(2, 128, 3, 400, 400);    // last not above first: skipped
             t.GptEntry(2, 128, 4, 500, 599);    // exFAT
             t.Boot(2048, "NTFS    ");
             t.Boot(100, "MSWIN4.1", 32);
             t.Boot(300, "MSDOS5.0", 4);
             t.Boot(500, "EXFAT   ");
         },
         {{7, 2048, 2048}, {11, 100, 100}, {14, 300, 100}, {7, 500, 100}},
         {{7, 2048, 2048}, {11, 100, 100}, {14, 300, 100}, {7, 500, 100}},
         true,
         true},
        {"gpt volume of an unknown file system",
         [](TableImage& t) {
             t.Entry(0, 0, 0xEE, 1, 4000);
             t.GptHeader(1, 2, 1, 128);
             t.GptEntry(2, 128, 0, 64, 127);
             // This OEM name with no reserved sectors gives no type, so the volume is listed as
             // type 0 and the strict walk still accepts it.
             t.Boot(64, "mkfs.fat");
         },
         {{0, 64, 64}},
         {{0, 64, 64}},
         true,
         true},
        {"second entry of another type",
         [](TableImage& t) {
             t.Entry(0, 0, 0x07, 64, 100);
             // Type 0x83 ends the strict walk without a refusal: this entry and the one after it
             // are left out, while the lenient walk lists all three.
             t.Entry(0, 1, 0x83, 200, 100);
             t.Entry(0, 2, 0x0C, 400, 100);
             t.Boot(64, "NTFS    ");
             t.Boot(400, "MSWIN4.1", 32);
         },
         {{0x07, 64, 100}, {0x83, 200, 100}, {0x0C, 400, 100}},
         {{0x07, 64, 100}},
         true,
         false},
        {"boot sector without a signature",
         [](TableImage& t) {
             t.Entry(0, 0, 0x0C, 64, 100);
             t.Entry(0, 1, 0x07, 200, 100);
             // The missing signature makes the strict walk refuse, but after this volume was added
             // to its list and before the one at 200 was.
             t.Boot(64, "MSWIN4.1", 32, false);
             t.Boot(200, "NTFS    ");
         },
         {{0x0C, 64, 100}, {0x07, 200, 100}},
         {{0x0C, 64, 100}},
         false,
         false},
        {"table without a signature",  // no table, as on a plain disk
         [](TableImage& t) {
             t.Entry(0, 0, 0x07, 64, 100);
             t.Boot(64, "NTFS    ");
             // Entry signs the sector, so the signature can be broken only after it.
             t.Sector(0)[510] = 0;
         },
         {},
         {},
         true,
         false},
        {"EBR naming itself",
         [](TableImage& t) {
             // The link leads back to the EBR at 1000, and its volume must be listed once, not
             // once per visit.
             t.Entry(0, 0, 0x05, 1000, 2000);
             t.Entry(1000, 0, 0x07, 10, 5);
             t.Entry(1000, 1, 0x05, 0, 2000);  // the extended base + 0: itself
             t.Boot(1010, "NTFS    ");
         },
         {{0x07, 1010, 5}},
         {{0x07, 1010, 5}},
         true,
         false},
        {"EBR loop A B A",
         [](TableImage& t) {
             t.Entry(0, 0, 0x0F, 1000, 2000);
             t.Entry(1000, 0, 0x07, 10, 5);
             t.Entry(1000, 1, 0x05, 500, 100);  // B at 1500
             // Volumes count from their own EBR, 1500 + 10 = 1510, while links count from the
             // start of the extended partition, 1000 + 500 = 1500.
             t.Entry(1500, 0, 0x07, 10, 5);
             t.Entry(1500, 1, 0x05, 0, 100);  // back to A
             t.Boot(1010, "NTFS    ");
             t.Boot(1510, "NTFS    ");
         },
         {{0x07, 1010, 5}, {0x07, 1510, 5}},
         {{0x07, 1010, 5}, {0x07, 1510, 5}},
         true,
         false},
        {"gpt entry array beyond the bound",  // no GPT: the protective MBR lists nothing
         [](TableImage& t) {
             t.Entry(0, 0, 0xEE, 1, 4000);
             // This array would take 549755813760 bytes against the image's 2150400, so
             // SealGptChecksums leaves its checksum unset and seals just the header.
             t.GptHeader(1, 2, 0xFFFFFFFFu, 128);
             t.GptEntry(2, 128, 0, 2048, 4095);
             t.Boot(2048, "NTFS    ");
         },
         {},
         {},
         true,
         false},
        {"gpt entries shorter than 48 bytes",
         [](TableImage& t) {
             t.Entry(0, 0, 0xEE, 1, 4000);
             // The first and last sector of an entry need bytes 32 to 47, which 32-byte entries do
             // not have. The checksums are filled in, so the entry size is what rules this GPT
             // out.
             t.GptHeader(1, 2, 4, 32);
             t.GptEntry(2, 128, 0, 2048, 4095);
             t.Boot(2048, "NTFS    ");
         },
         {},
         {},
         true,
         false},
        {"gpt without checksums nor a backup",
         [](TableImage& t) {
             t.Entry(0, 0, 0xEE, 1, 4000);
             // Left unsealed by the last field of the case: the signature and a filled entry are
             // not enough for the GPT to be listed.
             t.GptHeader(1, 2, 4, 128);
             t.GptEntry(2, 128, 0, 2048, 4095);
             t.Boot(2048, "NTFS    ");
         },
         {},
         {},
         true,
         false,
         false},
        {"logical volumes in a 0x85 extended partition",
         [](TableImage& t) {
             t.Entry(0, 0, 0x0C, 64, 100);
             t.Entry(0, 1, 0x85, 1000, 2000);
             t.Entry(1000, 0, 0x07, 63, 50);
             t.Entry(1000, 1, 0x05, 500, 200);  // the next EBR at 1500
             t.Entry(1500, 0, 0x06, 10, 20);
             t.Boot(64, "MSWIN4.1", 32);
             t.Boot(1063, "NTFS    ");
             t.Boot(1510, "MSDOS5.0", 4);
         },
         {{0x0C, 64, 100}, {0x07, 1063, 50}, {0x06, 1510, 20}},
         {{0x0C, 64, 100}, {0x07, 1063, 50}, {0x06, 1510, 20}},
         true,
         false},
        {"logical volume of another type ends its extended partition only",
         [](TableImage& t) {
             t.Entry(0, 0, 0x0F, 1000, 2000);
             t.Entry(0, 1, 0x07, 64, 100);
             // The lenient walk lists this volume and goes on to the EBR at 1500. The strict walk
             // leaves the chain here but returns to the MBR and still lists the volume at 64. That
             // volume comes last in the lenient list because its slot follows the extended one.
             t.Entry(1000, 0, 0x83, 63, 50);
             t.Entry(1000, 1, 0x05, 500, 200);
             t.Entry(1500, 0, 0x07, 10, 20);
             t.Boot(64, "NTFS    ");
             t.Boot(1510, "NTFS    ");
         },
         {{0x83, 1063, 50}, {0x07, 1510, 20}, {0x07, 64, 100}},
         {{0x07, 64, 100}},
         true,
         false},
    };
    return cases;
}

TEST(RaidPartitionWalks, ListTheTablesOfTheVirtualDisk) {
    for (const WalkCase& c : WalkCases()) {
        SCOPED_TRACE(c.name);
        TableImage image(4200);
        c.build(image);
        // Sealing must follow build, which writes the fields it covers, and precede OneMemberDisk,
        // which copies the bytes. It does nothing on images without a GPT header.
        if (c.sealGpt) SealGptChecksums(image.Bytes());
        const auto disk = OneMemberDisk(image.Bytes());
        ASSERT_TRUE(disk);

        std::vector<RaidVolume> volumes{RaidVolume{}};  // emptied by the listing
        ListRaidVolumes(*disk, volumes);
        EXPECT_EQ(Summary(volumes), c.lenient);
        for (const RaidVolume& v : volumes) {
            std::array<uint8_t, 512> boot{};
            std::memcpy(boot.data(), image.Sector(v.llStartSector), 512);
            EXPECT_EQ(v.bootSector, boot) << "boot sector copy of " << v.llStartSector;
            EXPECT_EQ(v.nLdmLayout, 0);
        }

        // Starts as the opposite of the expected answer, so the check fails if the walk does not
        // set it.
        bool gptSeen = !c.gpt;
        std::vector<RaidVolume> strict{RaidVolume{}};
        EXPECT_EQ(ListRaidVolumesStrict(*disk, strict, &gptSeen), c.strictAccepts);
        EXPECT_EQ(Summary(strict), c.strict);
        EXPECT_EQ(gptSeen, c.gpt);

        // The same bytes as a plain disk: the same volumes.
        const PartitionTable plain = ParsePartitionTable(image.Bytes().data(), image.Bytes().size());
        // Extended entries are containers, not volumes, so they are left out. For a GPT,
        // one-sector entries are dropped too, because the walk skips an entry whose last sector is
        // not above its first, such as 400 to 400.
        std::vector<Listed> plainVolumes;
        for (const PartitionTableEntry& e : plain.entries)
            if (!e.isExtended && (!c.gpt || e.sizeBytes > 512))
                plainVolumes.push_back({c.gpt ? uint8_t{0} : e.mbrType, e.startBytes / 512, e.sizeBytes / 512});
        std::vector<Listed> listed = Summary(volumes);
        if (c.gpt)
            for (Listed& v : listed) v.type = 0;  // typed by their boot sectors here
        EXPECT_EQ(listed, plainVolumes);
    }
}

// A chain of EBRs that never ends is followed kMaxEbrDepth deep.
TEST(RaidPartitionWalks, EbrChainDepthIsBounded) {
    constexpr int kChain = kMaxEbrDepth + 40;
    // Each link takes two sectors: the EBR at 1000 + 2i and its volume's boot sector right after.
    // The spare sectors at the end hold the zeros that the last link points to.
    TableImage image(1000 + 2 * kChain + 10);
    image.Entry(0, 0, 0x05, 1000, 2 * kChain);
    for (int i = 0; i < kChain; ++i) {
        const uint64_t ebr = 1000 + 2 * static_cast<uint64_t>(i);
        image.Entry(ebr, 0, 0x07, 1, 1);
        image.Entry(ebr, 1, 0x05, static_cast<uint32_t>(2 * (i + 1)), 2);
        image.Boot(ebr + 1, "NTFS    ");
    }
    const auto disk = OneMemberDisk(image.Bytes());
    ASSERT_TRUE(disk);
    std::vector<RaidVolume> volumes;
    ListRaidVolumes(*disk, volumes);
    ASSERT_EQ(volumes.size(), static_cast<size_t>(kMaxEbrDepth));
    // The volume of EBR number i starts at 1000 + 2i + 1, and the last one followed is i =
    // kMaxEbrDepth - 1.
    EXPECT_EQ(volumes.back().llStartSector, 1000u + 2u * (kMaxEbrDepth - 1) + 1u);
    // Reaching the depth limit is no refusal. The vector still holds the first listing, so the
    // equal size also shows that it was emptied.
    EXPECT_TRUE(ListRaidVolumesStrict(*disk, volumes));
    EXPECT_EQ(volumes.size(), static_cast<size_t>(kMaxEbrDepth));
}

// Sectors that cannot be read count as zeros: the lenient walk lists the
// volume with a zero boot sector, the strict walk rejects the layout, and an
// EBR that cannot be read is not followed.
TEST(RaidPartitionWalks, UnreadableSectorsCountAsZeros) {
    TableImage image(4096);
    image.Entry(0, 0, 0x07, 64, 100);
    image.Entry(0, 1, 0x07, 3000, 100);  // boot sector in the failing range
    image.Entry(0, 2, 0x05, 3500, 100);  // EBR in the failing range
    image.Boot(64, "NTFS    ");
    // Real contents are written in the failing range too, so a read that got through would show as
    // a non-zero boot sector or as an extra volume at 3510.
    image.Boot(3000, "NTFS    ");
    image.Entry(3500, 0, 0x07, 10, 5);
    const auto disk = OneMemberDisk(image.Bytes(), /*blockSectors=*/8, /*failFromSector=*/2048);
    ASSERT_TRUE(disk);

    std::vector<RaidVolume> volumes;
    ListRaidVolumes(*disk, volumes);
    ASSERT_EQ(Summary(volumes), (std::vector<Listed>{{0x07, 64, 100}, {0x07, 3000, 100}}));
    EXPECT_EQ(volumes[1].bootSector, (std::array<uint8_t, 512>{}));
    // The refusal comes with a full list: both volumes are there although the strict walk returns
    // false.
    EXPECT_FALSE(ListRaidVolumesStrict(*disk, volumes));
    EXPECT_EQ(Summary(volumes), (std::vector<Listed>{{0x07, 64, 100}, {0x07, 3000, 100}}));
}

// ---- the sample disk striped as RAID 5 -------------------------------------------

TEST(RaidPartitionWalks, SampleDiskStripedAsRaid5ReadsAsMmlsReadsTheImage) {
    const fs::path image = FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
    REQUIRE_TOOL("mmls");
    const std::vector<Listed> want = MmlsPartitions(image);
    ASSERT_EQ(want.size(), 3u);

    const SampleRaid& raid = SampleRaid5();
    ASSERT_EQ(raid.members.size(), 4u);
    // Whole, and with one member missing (rebuilt from parity).
    for (int missing = -1; missing < 4; ++missing) {
        SCOPED_TRACE("missing member " + std::to_string(missing));
        // Disk numbers equal the RAID positions; with -1 in one slot, the data blocks of that
        // member have to come from the XOR of the other three.
        std::vector<int32_t> disks = {0, 1, 2, 3};
        if (missing >= 0) disks[static_cast<size_t>(missing)] = -1;
        const RaidSetState set = DescribeTestSet(raid.spec, disks);
        std::string error;
        // All four files are handed over in every round; just the disk number in the set marks one
        // as missing.
        const auto disk = VirtualRaidDisk::Create(set, ImageFileMembers(raid.members), &error);
        ASSERT_TRUE(disk) << error;
        std::vector<RaidVolume> volumes;
        ListRaidVolumes(*disk, volumes);
        EXPECT_EQ(Summary(volumes), want);
        bool gptSeen = true;
        EXPECT_TRUE(ListRaidVolumesStrict(*disk, volumes, &gptSeen));
        EXPECT_FALSE(gptSeen);
        EXPECT_EQ(Summary(volumes), want);
        // Each boot sector copy is the image's.
        std::ifstream in(image, std::ios::binary);
        // Compared with the image file itself, so the rebuilt bytes are checked and not just the
        // table.
        for (const RaidVolume& v : volumes) {
            std::array<uint8_t, 512> boot{};
            in.seekg(static_cast<std::streamoff>(v.llStartSector * 512));
            in.read(reinterpret_cast<char*>(boot.data()), 512);
            EXPECT_EQ(v.bootSector, boot) << v.llStartSector;
        }
    }
}

}  // namespace
}  // namespace morvane::test
