// scan-image --raid: the sample disk striped into member images (RAID 5
// whole and with one member missing, RAID 6 with two missing, RAID 0) and
// each of its volumes scanned through the virtual RAID disk: the listing is
// the one the plain image gives and holds every entry of the partition's
// manifest for the mode, and saved files have the manifest's bytes. Specs
// that cannot be read say why and exit 2; a volume the virtual disk lacks
// exits 3. A member that ends early is rebuilt from parity (RAID 5) or its
// files are reported partly recovered (RAID 0); a logical volume of a Linux
// (0x85) extended partition made by sfdisk lists on the RAID set as on the
// plain disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "RaidMembers.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

DriverRun RunScan(const std::string& args) { return RunDriverBinary(SCAN_IMAGE_PATH, args); }

std::set<std::string> LinesOf(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

// The manifest's entries in one state ("live", "deleted") as the driver prints them.
std::set<std::string> ManifestEntries(int volume, const std::string& state) {
    std::set<std::string> out;
    std::istringstream in(ReadText(FixtureDir() / ("sample-disk.p" + std::to_string(volume) + ".manifest.tsv")));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string entryState, type, size, sha, path;
        std::getline(f, entryState, '\t');
        std::getline(f, type, '\t');
        std::getline(f, size, '\t');
        std::getline(f, sha, '\t');
        std::getline(f, path);
        if (entryState == state) out.insert(type + "\t" + state + "\t" + (type == "d" ? "0" : size) + "\t" + path);
    }
    return out;
}

std::set<std::string> UnescapedPaths(const std::set<std::string>& lines) {
    std::set<std::string> out;
    for (const std::string& line : lines) {
        const size_t last = line.rfind('\t');
        out.insert(last == std::string::npos ? line : line.substr(0, last + 1) + Unescape(line.substr(last + 1)));
    }
    return out;
}

// The sample disk striped by the test generator into dir.
struct StripedSample {
    TempDir dir;
    std::vector<std::string> members;
    explicit StripedSample(const RaidLayoutSpec& spec) {
        members = WriteRaidMembers(FixtureImage("sample-disk.img").string(), spec, dir.path().string());
    }
    // LEVEL:BLOCK-KIB:ORDER:members, those in missing given as "-".
    std::string Spec(const RaidLayoutSpec& spec, const char* order, const std::set<size_t>& missing = {}) const {
        std::string text = std::to_string(spec.level) + ":" + std::to_string(spec.blockSectors / 2) + ":" + order + ":";
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) text += ",";
            text += missing.count(i) ? std::string("-") : members[i];
        }
        return text;
    }
};

// Each volume scanned through the RAID equals the image's own scan in that
// mode and lists every manifest entry of the mode (live for quick, deleted
// for deleted).
void ExpectVolumesScanLikeTheImage(const std::string& raidSpec, const std::string& mode,
                                   const std::vector<int>& volumes) {
    const fs::path image = FixtureImage("sample-disk.img");
    for (int volume : volumes) {
        SCOPED_TRACE("volume " + std::to_string(volume) + " --mode " + mode);
        const std::string common = " --volume " + std::to_string(volume) + " --mode " + mode;
        const DriverRun plain = RunScan(Quote(image.string()) + common);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const DriverRun raid = RunScan("--raid " + Quote(raidSpec) + common);
        ASSERT_EQ(raid.status, 0) << raid.err;
        EXPECT_EQ(raid.err, "");
        const std::set<std::string> got = LinesOf(raid.out);
        EXPECT_EQ(got, LinesOf(plain.out));
        const std::set<std::string> gotPaths = UnescapedPaths(got);
        const std::set<std::string> wanted = ManifestEntries(volume, mode == "quick" ? "live" : "deleted");
        EXPECT_FALSE(wanted.empty());
        for (const std::string& want : wanted) EXPECT_TRUE(gotPaths.count(want)) << "missing " << want;
    }
}

class RaidScan : public ::testing::Test {
protected:
    void SetUp() override {
        if (FixtureImage("sample-disk.img").empty()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    }
};

TEST_F(RaidScan, Raid5WholeAndWithOneMemberMissing) {
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_5;
    spec.order = PARITY_LEFT_ASYNCHRONOUS;
    spec.blockSectors = 128;
    spec.members = 4;
    const StripedSample sample(spec);
    ASSERT_EQ(sample.members.size(), 4u);
    ExpectVolumesScanLikeTheImage(sample.Spec(spec, "left-async"), "quick", {1, 2, 3});
    ExpectVolumesScanLikeTheImage(sample.Spec(spec, "left-async", {2}), "quick", {1, 2, 3});
    ExpectVolumesScanLikeTheImage(sample.Spec(spec, "left-async", {0}), "deleted", {1});

    // Saved through the virtual disk with a member rebuilt from parity: every
    // live file of the manifest with its bytes.
    TempDir out;
    const DriverRun saved = RunScan("--raid " + Quote(sample.Spec(spec, "left-async", {1})) +
                                    " --volume 3 --mode quick --save " + Quote(out.path().string()));
    EXPECT_EQ(saved.status, 0) << saved.err;
    int files = 0;
    for (const LiveManifestEntry& e : ManifestLiveEntries(FixtureDir() / "sample-disk.p3.manifest.tsv")) {
        if (e.type != "f") continue;
        ++files;
        EXPECT_EQ(Sha256OfFile(out.path() / e.path), e.sha) << e.path;
    }
    EXPECT_GT(files, 10);

    // What cannot be scanned says why.
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"--raid " + Quote(sample.Spec(spec, "left-async", {0, 1})) + " --volume 1", 2, "more members are missing"},
        {"--raid " + Quote(sample.Spec(spec, "sideways")) + " --volume 1", 2, "parity order"},
        {"--raid " + Quote("5:0:left-async:" + sample.members[0]) + " --volume 1", 2, "block size"},
        {"--raid " + Quote("4:64:left-async:" + sample.members[0]) + " --volume 1", 2, "level"},
        {"--raid " + Quote("5:64:left-async:/nonexistent-member.img,-,-") + " --volume 1", 2,
         "not a readable file: /nonexistent-member.img"},
        {"--raid " + Quote("5:64:left-async") + " --volume 1", 2, "LEVEL:BLOCK-KIB:ORDER"},
        {"--raid " + Quote(sample.Spec(spec, "left-async")) + " --volume 4", 3, "no such volume on the RAID disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverRun r = RunScan(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(RaidScan, Raid6WithTwoMembersMissing) {
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_6;
    spec.order = PARITY_RIGHT_SYNCHRONOUS;
    spec.blockSectors = 64;
    spec.members = 5;
    const StripedSample sample(spec);
    ASSERT_EQ(sample.members.size(), 5u);
    ExpectVolumesScanLikeTheImage(sample.Spec(spec, "right-sync", {1, 3}), "quick", {1, 2, 3});
}

TEST_F(RaidScan, Raid0) {
    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_0;
    spec.blockSectors = 256;
    spec.members = 3;
    const StripedSample sample(spec);
    ASSERT_EQ(sample.members.size(), 3u);
    ExpectVolumesScanLikeTheImage(sample.Spec(spec, "left-sync"), "quick", {1, 2, 3});
    // The whole virtual disk scans as the whole image does.
    const DriverRun plainDisk = RunScan(Quote(FixtureImage("sample-disk.img").string()) + " --disk --mode quick");
    const DriverRun raidDisk = RunScan("--raid " + Quote(sample.Spec(spec, "left-sync")) + " --disk --mode quick");
    EXPECT_EQ(raidDisk.status, plainDisk.status) << raidDisk.err;
    EXPECT_EQ(raidDisk.out, plainDisk.out);
    EXPECT_EQ(raidDisk.err, plainDisk.err);
    // A RAID 0 set rebuilds nothing.
    const DriverRun r = RunScan("--raid " + Quote(sample.Spec(spec, "left-sync", {1})) + " --volume 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("RAID 0"), std::string::npos) << r.err;
}

// A set whose member `cut` ends halfway through its data, scanned volume by
// volume and volume 3 saved: RAID 5 rebuilds the missing half from parity
// (the listing and every saved file as the plain image gives them, exit 0);
// RAID 0 cannot, so the save says some files are only partly recovered
// (exit 1), and no file whose bytes are wrong is counted as whole.
TEST_F(RaidScan, MemberEndingEarlyIsRebuiltOrReported) {
    struct Case {
        RaidLayoutSpec spec;
        const char* order;
        size_t cut;
        bool rebuilt;
    };
    const Case cases[] = {
        {{RAID_LEVEL_5, PARITY_LEFT_ASYNCHRONOUS, 1, 128, 4, 0}, "left-async", 1, true},
        {{RAID_LEVEL_0, PARITY_LEFT_SYNCHRONOUS, 1, 256, 3, 0}, "left-sync", 1, false},
    };
    const fs::path image = FixtureImage("sample-disk.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(RaidLayoutName(c.spec));
        const StripedSample sample(c.spec);
        fs::resize_file(sample.members[c.cut], fs::file_size(sample.members[c.cut]) / 2);
        const std::string raid = "--raid " + Quote(sample.Spec(c.spec, c.order));
        for (int volume : {2, 3}) {
            const std::string common = " --volume " + std::to_string(volume) + " --mode quick";
            const DriverRun plain = RunScan(Quote(image.string()) + common);
            const DriverRun got = RunScan(raid + common);
            if (c.rebuilt || volume == 3) {  // the NTFS volume of RAID 0 loses MFT records
                EXPECT_EQ(LinesOf(got.out), LinesOf(plain.out)) << "volume " << volume;
            }
        }

        TempDir out;
        const DriverRun saved = RunScan(raid + " --volume 3 --mode quick --save " + Quote(out.path().string()));
        int files = 0, wrong = 0;
        for (const LiveManifestEntry& e : ManifestLiveEntries(FixtureDir() / "sample-disk.p3.manifest.tsv")) {
            if (e.type != "f") continue;
            ++files;
            wrong += Sha256OfFile(out.path() / e.path) != e.sha;
        }
        EXPECT_GT(files, 10);
        if (c.rebuilt) {
            EXPECT_EQ(saved.status, 0) << saved.err;
            EXPECT_EQ(wrong, 0);
            continue;
        }
        EXPECT_EQ(saved.status, 1) << saved.err;
        const size_t at = saved.err.find(" partially recovered");
        ASSERT_NE(at, std::string::npos) << saved.err;
        const int partial = std::atoi(saved.err.c_str() + saved.err.rfind(' ', at - 1) + 1);
        EXPECT_GT(wrong, 0);
        EXPECT_LE(wrong, partial) << saved.err;
    }
}

// A disk made by sfdisk with a FAT primary and a FAT logical volume inside a
// Linux (0x85) extended partition, and the same disk striped as RAID 5: its
// second volume, the logical one, scans the same on both.
TEST_F(RaidScan, LogicalVolumeOfALinuxExtendedPartition) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "truncate"}) REQUIRE_TOOL(tool);
    const TempDir dir;
    const fs::path disk = dir.path() / "ext85.img";
    const fs::path file = dir.path() / "hello.txt";
    WriteBytes(file, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string d = Quote(disk.string());
    const std::string script =
        "label: dos\\nlabel-id: 0x4d4f5256\\nstart=2048,size=8192,type=c\\nstart=10240,type=85\\n"
        "start=12288,size=18432,type=6\\n";
    for (const std::string& cmd :
         {"truncate -s 16M " + d, "printf '" + script + "' | sfdisk -q " + d,
          "mkfs.fat -n PRIMARY --offset=2048 " + d + " 4096", "mkfs.fat -F 16 -n LOGICAL --offset=12288 " + d + " 9216",
          "mcopy -i " + d + "@@" + std::to_string(12288 * 512) + " " + Quote(file.string()) + " ::HELLO.TXT"})
        ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;

    RaidLayoutSpec spec;
    spec.level = RAID_LEVEL_5;
    spec.order = PARITY_RIGHT_SYNCHRONOUS;
    spec.blockSectors = 128;
    spec.members = 3;
    const std::vector<std::string> members =
        WriteRaidMembers(disk.string(), spec, (dir.path() / "members").string());
    std::string raid = "5:64:right-sync:";
    for (size_t i = 0; i < members.size(); ++i) raid += (i ? "," : "") + members[i];

    const DriverRun plain = RunScan(d + " --volume 2 --mode quick");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "f\tlive\t6\tHELLO.TXT\n");
    const DriverRun got = RunScan("--raid " + Quote(raid) + " --volume 2 --mode quick");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, plain.out);
}

}  // namespace
}  // namespace morvane::test
