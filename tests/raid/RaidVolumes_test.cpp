// The volumes of LDM layouts on the virtual RAID disk, over generated dynamic
// member disks (checked against ldmtool) and real file systems inside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "FileBytes.h"
#include "LdmImage.h"
#include "TestPaths.h"
#include "raid/LdmDatabase.h"
#include "raid/RaidVolumes.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {
namespace {

using test::LdmDiskSetSpec;
using test::LdmMemorySource;

// The analysis of an LDM set: probe, records, disk order, layouts, volumes.
// Member i is the physical disk order[i] (default: disk i).
RaidSetState AnalyseLdm(const LdmDiskSetSpec& spec, uint8_t level, const std::shared_ptr<const RaidMembers>& src,
                        const std::vector<int32_t>& order = {}) {
    // Each step works on the set filled by the steps before it, so the order is fixed: the
    // configuration comes first, then the databases and their records, then the disk assignment,
    // the layouts built on it, and last the volumes.
    RaidSetState set;
    std::vector<RaidMember> members;
    // With an order given, at() throws if it has fewer entries than the spec has members, so a
    // short list cannot pass unnoticed.
    for (int i = 0; i < spec.members; ++i)
        members.push_back({order.empty() ? i : order.at(i), 0, static_cast<int64_t>(spec.diskSectors)});
    std::string error;
    // The stripe size comes from the first volume alone, and at(0) throws for a spec without
    // volumes. The parity order goes in here plus one, while m_nRaidParityOrder and
    // CheckRaidVolumes below take it unshifted.
    EXPECT_TRUE(DescribeRaidSet(set, level, static_cast<int32_t>(spec.volumes.at(0).stripeSectors),
                                spec.parityOrder + 1, 1, members, &error))
        << error;
    // These checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function that
    // returns void. A failed step is recorded and the analysis still runs to its end.
    EXPECT_EQ(FindLdmDatabases(set, *src), 1);
    ReadLdmDatabase(set.ldm, *src);
    set.m_bRaidLdmLayout = 1;
    // The disk records are tied to the members of m_raidConfig before the layouts are built, since
    // the layouts name member disks. The order argument therefore has its effect here.
    AssignLdmDiskRecords(set.ldm, set.m_raidConfig);
    BuildLdmRaidLayouts(set.ldm, set.m_raidConfig);
    set.m_nRaidParityOrder = spec.parityOrder;
    CheckRaidVolumes(set, spec.parityOrder, src);
    return set;
}

// A boot sector with only what the OEM name test needs: a jump opcode at byte 0, the name from
// byte 3 and the 55 AA signature at bytes 510 and 511. The name is copied without its terminator
// and the rest stays zero. It should be at most 8 characters, the width of the OEM field.
std::array<uint8_t, 512> BootWithOem(const char* oem) {
    std::array<uint8_t, 512> b{};
    b[0] = 0xEB;
    std::memcpy(b.data() + 3, oem, std::strlen(oem));
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(RaidVolumes, TypeFromOemName) {
    // The names must match over the whole field, padding included: "NTF" leaves zeros where "NTFS
    // " has a letter and spaces, and gives 0. A valid signature with an unlisted name, such as
    // "mkfs.fat", gives 0 as well.
    const std::pair<const char*, uint8_t> cases[] = {
        {"NTFS    ", 7}, {"EXFAT   ", 7}, {"MSDOS5.0", 11}, {"MSWIN4.1", 11}, {"mkfs.fat", 0}, {"", 0}, {"NTF", 0},
    };
    for (const auto& [oem, type] : cases) EXPECT_EQ(PartitionTypeFromOemName(BootWithOem(oem).data()), type) << oem;
}

TEST(RaidVolumes, LayoutsFollowEachOther) {
    LdmDiskSetSpec spec;
    spec.diskSectors = 4096;
    // The numbers are sectors per member and stripe sectors. The stripes differ (100 and 50) so
    // that the checks at the end can tell which layout the set was left on.
    spec.volumes = {{"Volume1", "raid5", 500, 100, ""}, {"Volume2", "raid5", 1000, 50, ""}};
    auto src = std::make_shared<LdmMemorySource>(test::MakeLdmMembers(spec));
    RaidSetState set = AnalyseLdm(spec, RAID_LEVEL_5, src);
    ASSERT_EQ(set.m_raidVolumes.size(), 2u);
    // RAID 5 over three members has two data columns, so 500 sectors per member make a volume of
    // 1000 and 1000 make 2000. The second volume starts where the first ends, at sector 1000 of
    // the virtual disk.
    const uint64_t starts[] = {0, 1000}, counts[] = {1000, 2000};
    for (size_t j = 0; j < 2; ++j) {
        const RaidVolume& v = set.m_raidVolumes[j];
        EXPECT_EQ(v.llStartSector, starts[j]);
        EXPECT_EQ(v.llSectorCount, counts[j]);
        EXPECT_EQ(v.nLdmLayout, static_cast<int32_t>(j));
        std::vector<uint8_t> bytes = test::LdmVolumeBytes(spec, j);
        EXPECT_TRUE(std::equal(v.bootSector.begin(), v.bootSector.end(), bytes.begin())) << "volume " << j;
    }
    // CheckRaidVolumes leaves the set on the last layout it visited: start 1000, index 1 and a
    // block of 50 sectors (25600 bytes), not the 100 sectors that AnalyseLdm described the set
    // with.
    EXPECT_EQ(set.m_llRaidVolumeStart, 1000u);
    EXPECT_EQ(set.m_nRaidLdmLayoutIndex, 1);
    EXPECT_EQ(set.m_bRaidLdmLayout, 1);
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, 50);
    EXPECT_EQ(set.m_raidConfig.llBlockBytes, 50u * 512u);
    EXPECT_FALSE(set.m_parityLayout.empty());
}

// Every volume reads back whole through the virtual disk, for each parity
// order and for a striped set; the second volume lies behind the first on
// the same disks.
TEST(RaidVolumes, VolumesReadThroughVirtualDisk) {
    // One row makes one disk set. Both volumes of a row share its type, and the order is 0 for the
    // striped row, which has no parity to place.
    struct Case {
        uint8_t level;
        int order;
        const char* type;
        const char* names[2];
        bool gpt;
    };
    const Case cases[] = {
        {RAID_LEVEL_5, PARITY_ORDER_LEFT_SYNC, "raid5", {"Volume1", "Volume2"}, false},
        {RAID_LEVEL_5, PARITY_ORDER_LEFT_ASYNC, "raid5", {"Volume1", "Volume2"}, false},
        {RAID_LEVEL_5, PARITY_ORDER_RIGHT_SYNC, "raid5", {"Volume1", "Volume2"}, false},
        {RAID_LEVEL_5, PARITY_ORDER_RIGHT_ASYNC, "raid5", {"Volume1", "Volume2"}, true},
        {RAID_LEVEL_0, 0, "gen", {"stripe1", "stripe2"}, false},
    };
    for (const Case& c : cases) {
        LdmDiskSetSpec spec;
        spec.members = 4;
        spec.diskSectors = 6144;
        spec.gpt = c.gpt;
        spec.dataStart = c.gpt ? 2048 : 2048 - 17;
        spec.parityOrder = c.order;
        // The two volumes have different stripe sizes, 128 and 16 sectors, so a disk that kept the
        // first volume's stripe for the second would return its data in the wrong order.
        spec.volumes = {{c.names[0], c.type, 1024, 128, ""}, {c.names[1], c.type, 768, 16, ""}};
        auto src = std::make_shared<LdmMemorySource>(test::MakeLdmMembers(spec));
        RaidSetState set = AnalyseLdm(spec, c.level, src);
        ASSERT_EQ(set.m_raidVolumes.size(), 2u) << c.order;
        std::string error;
        auto disk = VirtualRaidDisk::Create(set, src, &error);
        ASSERT_TRUE(disk) << error;
        for (size_t j = 0; j < 2; ++j) {
            std::vector<uint8_t> want = test::LdmVolumeBytes(spec, j);
            // The sizes must agree before the read, because the buffer is sized from the expected
            // bytes and has to cover the whole volume.
            ASSERT_EQ(set.m_raidVolumes[j].llSectorCount * 512, want.size());
            // The 0xEE filler makes bytes that the read never wrote show up as a mismatch, where a
            // zeroed buffer could hide them in zero data.
            std::vector<uint8_t> got(want.size(), 0xEE);
            EXPECT_TRUE(disk->ReadSectors(set.m_raidVolumes[j].llStartSector, got.data(), got.size()));
            EXPECT_TRUE(got == want) << "level " << int(c.level) << " order " << c.order << " volume " << j;
        }
    }
}

// A volume whose first sector cannot be produced is listed with type 0 and zeros.
TEST(RaidVolumes, UnreadableVolumeListedEmpty) {
    test::TempDir dir;
    // Two data columns of 512 sectors of 512 bytes: 524288 bytes, or 1024 sectors, exactly one of
    // the volumes below.
    std::vector<uint8_t> ntfs(2 * 512 * 512, 0);
    auto boot = BootWithOem("NTFS    ");
    std::copy(boot.begin(), boot.end(), ntfs.begin());
    test::WriteBytes(dir.path() / "ntfs.bin", ntfs);
    LdmDiskSetSpec spec;
    spec.diskSectors = 4096;
    spec.volumes = {{"Volume1", "raid5", 512, 64, (dir.path() / "ntfs.bin").string()},
                    {"Volume2", "raid5", 512, 64, (dir.path() / "ntfs.bin").string()}};
    auto disks = test::MakeLdmMembers(spec);
    auto good = std::make_shared<LdmMemorySource>(disks);
    RaidSetState set = AnalyseLdm(spec, RAID_LEVEL_5, good);
    ASSERT_EQ(set.m_raidVolumes.size(), 2u);
    // Type 7 is checked on the intact disks first, so that the type 0 expected later can only come
    // from the damage.
    EXPECT_EQ(set.m_raidVolumes[0].byPartitionType, 7);
    EXPECT_EQ(set.m_raidVolumes[1].byPartitionType, 7);

    // Two members lost: a RAID 5 set cannot rebuild them.
    auto broken = std::make_shared<LdmMemorySource>(disks, std::vector<int32_t>{0, 1});
    // The copy still carries type 7 and the boot sectors of the good run. The zeros expected below
    // thus show that a second CheckRaidVolumes replaces old entries and does not keep them.
    RaidSetState lost = set;
    CheckRaidVolumes(lost, spec.parityOrder, broken);
    // A stripe size of 0 in the second layout: no virtual disk can be made of it.
    RaidSetState badStripe = set;
    // Only the second layout is spoiled, yet both volumes are expected to come out blank, as the
    // virtual disk spans all layouts.
    badStripe.ldm.m_ldmLayouts[1].nBlockSectors = 0;
    CheckRaidVolumes(badStripe, spec.parityOrder, good);

    // Either way the volumes keep their places, with type 0 and a zero boot sector.
    const std::array<uint8_t, 512> zeros{};
    for (const RaidSetState* broke : {&lost, &badStripe}) {
        ASSERT_EQ(broke->m_raidVolumes.size(), 2u);
        for (size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(broke->m_raidVolumes[j].byPartitionType, 0);
            EXPECT_EQ(broke->m_raidVolumes[j].bootSector, zeros);
            // The places come from the layouts and not from data read off the disk, so they
            // survive: volume 0 at sector 0 and volume 1 at 1024.
            EXPECT_EQ(broke->m_raidVolumes[j].llStartSector, 1024u * j);
            EXPECT_EQ(broke->m_raidVolumes[j].llSectorCount, 1024u);
        }
    }
}

// Returns what the command prints on standard output. Standard error is dropped to keep tool
// messages out of the JSON parsed later. The status is pclose's wait status and not a bare exit
// code, so compare it with 0 only; it is -1 when the pipe cannot be opened.
std::string RunShell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Makes one shell word of any path: a quote inside closes the quoted text, adds an escaped quote
// and opens it again, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) { return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'"; }

// A file system made by a real tool inside an LDM RAID 5 volume: the volume
// read through the virtual disk equals the image, and its type follows the OEM name.
TEST(RaidVolumes, RealFileSystemInsideVolume) {
    struct Case {
        const char* tool;
        const char* command;  // %s: the image
        uint64_t megabytes;
        bool patchOem;
        uint8_t type;
    };
    // The first two rows differ in the OEM name: mkfs.fat's own gives type 0, and the patched one
    // gives 11. At one sector per cluster, 34 MiB stays above the 65525 clusters that FAT32 needs.
    const Case cases[] = {
        {"mkfs.fat", "mkfs.fat -F 32 -s 1 -n RAIDVOL %s", 34, true, 11},
        {"mkfs.fat", "mkfs.fat -F 32 -s 1 %s", 34, false, 0},
        {"mkntfs", "mkntfs -F -Q -q -L RAIDVOL %s", 24, false, 7},
    };
    for (const Case& c : cases) {
        if (!test::HaveTool(c.tool)) {
            if (test::UnderCi()) ADD_FAILURE() << c.tool << " is expected under CI";
            continue;
        }
        test::TempDir dir;
        const std::string image = (dir.path() / "volume.img").string();
        {
            std::vector<uint8_t> empty(c.megabytes << 20, 0);
            test::WriteBytes(image, empty);
        }
        char cmd[256];
        // The row's command is itself the format string, so each must hold exactly one %s, which
        // takes the quoted path.
        std::snprintf(cmd, sizeof cmd, c.command, Quote(image).c_str());
        int status = 0;
        RunShell(cmd, &status);
        ASSERT_EQ(status, 0) << cmd;
        std::vector<uint8_t> fs = test::LdmReadFile(image);
        // The patch goes into both the buffer and the file: the generator takes the volume's
        // content from the file, and the final comparison uses the buffer.
        if (c.patchOem) {
            std::memcpy(fs.data() + 3, "MSWIN4.1", 8);
            test::WriteBytes(image, fs);
        }
        LdmDiskSetSpec spec;
        spec.members = 3;
        // Sectors per member: the image's sectors halved over the two data columns of three
        // members, rounded up to whole stripes of 128. For 34 MiB that is 69632 / 2 = 34816,
        // already 272 stripes.
        const uint32_t partition = static_cast<uint32_t>(((c.megabytes << 20) / 512 / 2 + 127) / 128 * 128);
        spec.diskSectors = 63 + partition + 2048 + 64;
        spec.volumes = {{"Volume1", "raid5", partition, 128, image}};
        auto src = std::make_shared<LdmMemorySource>(test::MakeLdmMembers(spec));
        RaidSetState set = AnalyseLdm(spec, RAID_LEVEL_5, src);
        ASSERT_EQ(set.m_raidVolumes.size(), 1u) << cmd;
        EXPECT_EQ(set.m_raidVolumes[0].byPartitionType, c.type) << cmd;
        auto disk = VirtualRaidDisk::Create(set, src);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> got(fs.size(), 0xEE);
        // The only volume starts at sector 0 of the virtual disk. The read covers the image's
        // length, which the volume may exceed by the rounding above.
        EXPECT_TRUE(disk->ReadSectors(0, got.data(), got.size()));
        EXPECT_TRUE(got == fs) << cmd;
    }
}

// "key" : value of an ldmtool JSON answer.
std::string JsonField(const std::string& json, const std::string& key) {
    // Finds the first match of the key, written with one space on each side of the colon as
    // ldmtool prints it. The value is a string or a run of digits, and quotes are stripped:
    // "chunk-size" : 128 gives 128. A missing key gives an empty string, which then fails the
    // caller's comparison.
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\" : (\"[^\"]*\"|[0-9]+)"))) return "";
    std::string v = m[1];
    return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Collects the strings of a flat array. The match stops at the first closing bracket, so nested
// arrays are not handled, and a missing key looks the same as an empty list.
std::vector<std::string> JsonList(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\" : \\[([^\\]]*)\\]"))) return out;
    // The list is copied into a string of its own because the iterator below refers to the text
    // and needs it to outlive the loop.
    std::string body = m[1];
    static const std::regex item("\"([^\"]*)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), item), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// ldmtool reads the generated disks as the generator meant them, and the
// program's layouts agree with what ldmtool prints.
TEST(RaidVolumes, LdmtoolAgreesWithLayouts) {
    if (!test::HaveTool("ldmtool")) {
        if (test::UnderCi()) FAIL() << "ldmtool is expected under CI";
        GTEST_SKIP() << "ldmtool is not installed";
    }
    test::TempDir dir;
    const std::pair<uint8_t, bool> cases[] = {{RAID_LEVEL_5, false}, {RAID_LEVEL_0, false}, {RAID_LEVEL_5, true}};
    for (const auto& [level, gpt] : cases) {
        LdmDiskSetSpec spec;
        spec.members = 3;
        spec.diskSectors = 8192;
        spec.gpt = gpt;
        spec.dataStart = gpt ? 2048 : 63;
        // Image 0 is Disk2, image 1 is Disk3 and image 2 is Disk1. No image sits at the place its
        // number suggests, so code that confused the two would fail the device check.
        spec.ldmDiskNumbers = {2, 3, 1};
        const char* type = level == RAID_LEVEL_5 ? "raid5" : "gen";
        const char* n1 = level == RAID_LEVEL_5 ? "Volume1" : "stripe1";
        const char* n2 = level == RAID_LEVEL_5 ? "Volume2" : "stripe2";
        spec.volumes = {{n1, type, 1024, 128, ""}, {n2, type, 2048, 256, ""}};
        auto paths = test::WriteLdmMembers(spec, (dir.path() / (std::to_string(level) + (gpt ? "gpt" : ""))).string());
        std::string devices, files;
        // The show commands take each image behind a -d option, while scan takes them as plain
        // arguments.
        for (const auto& p : paths) {
            devices += " -d " + Quote(p);
            files += " " + Quote(p);
        }
        int status = 0;
        std::string scan = RunShell("ldmtool scan" + files, &status);
        // The scan prints a bare array. Putting a key in front lets JsonList read it like any
        // other list.
        std::vector<std::string> groups = JsonList("\"groups\" : " + scan, "groups");
        ASSERT_EQ(groups, std::vector<std::string>{test::kLdmImageGroupGuid}) << scan;
        const std::string group = groups[0];

        // The in-memory members come from the same spec as the files given to ldmtool, so both
        // sides describe the same disks.
        auto src = std::make_shared<LdmMemorySource>(test::MakeLdmMembers(spec));
        // Members entered in LDM disk order: Disk1 is image 2, Disk2 image 0, Disk3 image 1.
        RaidSetState set = AnalyseLdm(spec, level, src, {2, 0, 1});
        ASSERT_EQ(set.ldm.m_ldmLayouts.size(), 2u);
        const char* names[] = {n1, n2};
        for (size_t j = 0; j < 2; ++j) {
            std::string vol = RunShell("ldmtool" + devices + " show volume " + group + " " + names[j], &status);
            ASSERT_EQ(status, 0) << vol;
            const LdmRaidLayout& layout = set.ldm.m_ldmLayouts[j];
            EXPECT_EQ(JsonField(vol, "type"), level == RAID_LEVEL_5 ? "RAID5" : "striped");
            EXPECT_EQ(JsonField(vol, "size"), std::to_string(layout.llVolumeBytes / 512)) << vol;
            EXPECT_EQ(JsonField(vol, "chunk-size"), std::to_string(layout.nBlockSectors)) << vol;
            std::vector<std::string> parts = JsonList(vol, "partitions");
            // Equal counts are required before the loop, which uses one index for ldmtool's
            // partitions and the layout's extents.
            ASSERT_EQ(parts.size(), layout.partitions.size()) << vol;
            for (size_t k = 0; k < parts.size(); ++k) {
                std::string p = RunShell("ldmtool" + devices + " show partition " + group + " " + parts[k], &status);
                // ldmtool lists a volume's partitions by column, as the layout's extents are.
                std::string diskName = JsonField(p, "disk");
                // The name must be longer than "Disk" for a number to follow at offset 4. Disk1
                // then gives 1 and record 0, since the records are held in LDM number order.
                ASSERT_GT(diskName.size(), 4u) << p;
                int ldmNumber = std::atoi(diskName.c_str() + 4);
                const LdmDiskRecord& rec = set.ldm.m_ldmDiskRecords.at(static_cast<size_t>(ldmNumber - 1));
                EXPECT_EQ(rec.name, diskName);
                std::string d = RunShell("ldmtool" + devices + " show disk " + group + " " + diskName, &status);
                // The record's nDisk is the image's index and not its LDM number: for Disk1 it is
                // 2, so the device must be the third path.
                EXPECT_EQ(JsonField(d, "device"), paths.at(static_cast<size_t>(rec.nDisk))) << d;
                EXPECT_EQ(JsonField(d, "data-start"), std::to_string(rec.llDataStart)) << d;
                EXPECT_EQ(layout.extents[k].nDisk, rec.nDisk) << p;
                // The layout's partitions are searched by disk and not by index, so their order
                // need not follow the columns. Without the flag, a disk missing from the list
                // would skip the comparisons and pass.
                bool found = false;
                for (const LdmPartitionExtent& e : layout.partitions) {
                    if (e.nDisk != rec.nDisk) continue;
                    found = true;
                    EXPECT_EQ(JsonField(p, "start"), std::to_string(e.llStart)) << p;
                    EXPECT_EQ(JsonField(p, "size"), std::to_string(e.llSectors)) << p;
                }
                EXPECT_TRUE(found) << p;
            }
        }
    }
}

}  // namespace
}  // namespace morvane
