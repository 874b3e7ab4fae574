// The headless scan driver on the sample disk (FAT32, NTFS, exFAT): every
// live file and folder the fixture manifest lists is printed as live with
// its size and path, whether the volume is picked from the partition table
// or given as a sector range; --save writes every live file with the
// manifest's bytes, and --zip one writes an archive that unzip accepts.
// Command lines that cannot scan or cannot save say why and exit non-zero;
// names with control characters are printed escaped, one record a line. The
// lost-volume options refuse what they cannot do and list and scan a volume
// the search finds.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace {

using morvane::test::DriverRun;
using ManifestEntry = morvane::test::LiveManifestEntry;
using morvane::test::ManifestLiveEntries;
using morvane::test::Quote;
using morvane::test::ReadText;
using morvane::test::RunCommand;
using morvane::test::Sha256OfFile;
using morvane::test::Unescape;

// The driver with `args`, stdout and stderr apart.
DriverRun RunScan(const std::string& args) { return morvane::test::RunDriverBinary(SCAN_IMAGE_PATH, args); }

std::string RunDriver(const std::string& args) {
    return RunCommand(std::string(SCAN_IMAGE_PATH) + " " + args + " 2>/dev/null");
}

// "type\tstate\tsize\tpath" records, the path unescaped. A line that is not
// four fields is kept as it is (and matches nothing expected).
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t tabs = 0, last = 0;
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] == '\t') ++tabs, last = i;
        out.insert(tabs == 3 ? line.substr(0, last + 1) + Unescape(line.substr(last + 1)) : line);
    }
    return out;
}

// A tool of dosfstools or mtools: its path, or empty when it is not installed.
std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
    return std::string();
}

// The manifest's live entries in the driver's form.
std::set<std::string> ManifestLive(const std::filesystem::path& manifest) {
    std::set<std::string> out;
    for (const ManifestEntry& e : ManifestLiveEntries(manifest))
        out.insert(e.type + "\tlive\t" + (e.type == "d" ? "0" : e.size) + "\t" + e.path);
    return out;
}

struct Volume {
    int number;
    const char* startSector;
};

class ScanImageTest : public ::testing::TestWithParam<Volume> {};

TEST_P(ScanImageTest, QuickScanListsEveryLiveEntry) {
    const auto image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    ASSERT_TRUE(std::filesystem::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const Volume v = GetParam();
    const auto manifest = image.parent_path() / ("sample-disk.p" + std::to_string(v.number) + ".manifest.tsv");
    const std::set<std::string> want = ManifestLive(manifest);
    ASSERT_FALSE(want.empty());
    for (const std::string& args :
         {"--volume " + std::to_string(v.number), std::string("--start-sector ") + v.startSector}) {
        const std::set<std::string> got = Lines(RunDriver("'" + image.string() + "' --mode quick " + args));
        for (const std::string& line : want) EXPECT_TRUE(got.count(line)) << args << ": missing " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(SampleDisk, ScanImageTest,
                         ::testing::Values(Volume{1, "2048"}, Volume{2, "133120"}, Volume{3, "198656"}),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return "volume" + std::to_string(info.param.number);
                         });

TEST_P(ScanImageTest, SaveWritesEveryLiveFileWithItsBytes) {
    const auto image = morvane::test::FixtureImage("sample-disk.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
    const Volume v = GetParam();
    const auto manifest = image.parent_path() / ("sample-disk.p" + std::to_string(v.number) + ".manifest.tsv");
    morvane::test::TempDir out;
    const std::string args = "'" + image.string() + "' --mode quick --volume " + std::to_string(v.number);
    const int rc = std::system(
        (std::string(SCAN_IMAGE_PATH) + " " + args + " --save '" + out.path().string() + "' >/dev/null 2>&1").c_str());
    // 0: every file recovered; 1: some deleted file was only partly recovered.
    EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << rc;
    int files = 0;
    for (const ManifestEntry& e : ManifestLiveEntries(manifest)) {
        const auto saved = out.path() / e.path;
        if (e.type == "d") {
            EXPECT_TRUE(std::filesystem::is_directory(saved)) << e.path;
            continue;
        }
        ++files;
        ASSERT_TRUE(std::filesystem::is_regular_file(saved)) << e.path;
        EXPECT_EQ(std::to_string(std::filesystem::file_size(saved)), e.size) << e.path;
        EXPECT_EQ(Sha256OfFile(saved), e.sha) << e.path;
    }
    EXPECT_GT(files, 10);

    // One archive: unzip checks every entry's CRC and lists the same files.
    morvane::test::TempDir zipped;
    const int zipRc = std::system((std::string(SCAN_IMAGE_PATH) + " " + args + " --save '" + zipped.path().string() +
                                   "' --zip one >/dev/null 2>&1")
                                      .c_str());
    EXPECT_TRUE(zipRc == 0 || WEXITSTATUS(zipRc) == 1) << zipRc;
    const auto archive = zipped.path() / "Recovered Data.zip";
    ASSERT_TRUE(std::filesystem::is_regular_file(archive));
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) SKIP_UNLESS_CI() << "unzip is not installed";
    EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null 2>&1").c_str()), 0);
    // Names are listed by Python's zipfile, which honours the UTF-8 name flag
    // whatever the archive's host system says.
    const std::string listing = RunCommand(
        "python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
        archive.string() + "'");
    for (const ManifestEntry& e : ManifestLiveEntries(manifest)) {
        if (e.type != "f") continue;
        EXPECT_NE(listing.find(e.path), std::string::npos) << e.path;
    }
}

TEST(ScanImageDriver, RefusesBadArguments) {
    EXPECT_EQ(RunDriver("--mode quick"), "");
    EXPECT_EQ(RunDriver("/nonexistent.img"), "");
    EXPECT_NE(std::system((std::string(SCAN_IMAGE_PATH) + " /nonexistent.img >/dev/null 2>&1").c_str()), 0);
}

// Command lines on which nothing can be scanned or saved: the program's own
// message on stderr and a non-zero exit status; the scan's output, when
// there was a scan, is still printed. Beside them, scans that ran (a volume
// with files, an empty volume) say nothing and exit 0, and so does saving
// what an empty scan found (nothing).
TEST(ScanImageDriver, SaysWhyItCannotScanOrSave) {
    const auto image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    morvane::test::TempDir tmp;
    const std::string plainFile = (tmp.path() / "plain-file").string();
    { std::ofstream(plainFile) << "x"; }
    const std::string lastSector = std::to_string(std::filesystem::file_size(image) / 512 - 1);
    const std::string notAVolume = morvane::LoadString(morvane::IDS_NOT_A_VALID_VOLUME);
    const std::string noFolder = morvane::LoadString(morvane::IDS_CANNOT_CREATE_FOLDER);
    struct Case {
        std::string args, message;
        int status;
        bool listed;  // the scan ran and printed its files
    };
    const std::vector<Case> cases = {
        {"--start-sector " + lastSector, notAVolume, 3, false},
        {"--mode advance --scan-as ntfs", notAVolume, 3, false},
        {"--mode advance --scan-as exfat", notAVolume, 3, false},
        {"--disk", notAVolume, 3, false},
        {"--volume 2", "no such volume", 3, false},
        {"--save " + Quote(plainFile), noFolder + plainFile + ": ", 2, true},
        {"--save " + Quote(plainFile + "/out"), noFolder + plainFile + "/out: ", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverRun r = RunScan(Quote(image.string()) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("scan-image: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(!r.out.empty(), c.listed) << r.out;
    }

    // Scans that ran: a volume with files, and a volume with none.
    DriverRun r = RunScan(Quote(image.string()) + " --mode quick");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    const std::string mkfs = Tool("mkfs.fat");
    if (mkfs.empty()) SKIP_UNLESS_CI() << "mkfs.fat is not installed";
    const std::string empty = (tmp.path() / "empty.img").string();
    ASSERT_EQ(std::system((mkfs + " -C " + Quote(empty) + " 2048 >/dev/null").c_str()), 0);
    for (const char* mode : {"quick", "deleted", "advance"}) {
        SCOPED_TRACE(mode);
        r = RunScan(Quote(empty) + " --mode " + mode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    // Saving what an empty scan found: nothing was left unsaved (2 is for a
    // file not written), and the status line says there was nothing.
    for (const char* mode : {"quick", "raw"}) {
        SCOPED_TRACE(std::string("--save, ") + mode);
        r = RunScan(Quote(empty) + " --mode " + mode + " --save " + Quote((tmp.path() / mode).string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "status: No recovered files to save.\n");
        EXPECT_EQ(r.out, "");
    }
}

// The lost-volume options: command lines that cannot search say why and exit
// 2; a bare volume searched as a disk is found at sector 0 (one line of
// start, sectors, file system and name) and scans like any volume; asking
// for a volume past the last one found exits 3 and says how many there were.
TEST(ScanImageDriver, LostVolumeOptions) {
    morvane::test::TempDir tmp;
    const std::string plainFile = (tmp.path() / "plain-file").string();
    { std::ofstream(plainFile) << "x"; }
    const std::string img = Quote(plainFile);
    const std::vector<std::pair<std::string, std::string>> usage = {
        {img + " --lost-volumes", "needs --disk"},
        {img + " --disk --deep", "--deep needs --lost-volumes or --lost-volume N"},
        {img + " --disk --lost-volumes --lost-volume 1", "not both"},
        {img + " --disk --lost-volume 0", "bad --lost-volume"},
        {img + " --disk --lost-volume x", "bad --lost-volume"},
        {img + " --disk --lost-volumes --save " + Quote((tmp.path() / "out").string()), "only lists"},
        {img + " --disk --lost-volume 1 --start-sector 63", "no --start-sector"},
        {"--remote 127.0.0.1:1 --disk --lost-volumes", "needs an IMAGE"},
    };
    for (const auto& [args, message] : usage) {
        SCOPED_TRACE(args);
        const DriverRun r = RunScan(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out"));

    const auto image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    const DriverRun list = RunScan(Quote(image.string()) + " --disk --lost-volumes");
    EXPECT_EQ(list.status, 0) << list.err;
    // FAT16: 4 sectors per cluster x 64 sectors per FAT x 256 entries.
    EXPECT_EQ(list.out, "0\t65536\tFAT\tStd Vol 1\n");
    const DriverRun scan = RunScan(Quote(image.string()) + " --disk --lost-volume 1 --mode quick");
    EXPECT_EQ(scan.status, 0) << scan.err;
    const std::set<std::string> got = Lines(scan.out);
    for (const std::string& line : ManifestLive(image.parent_path() / "fat16.manifest.tsv"))
        EXPECT_TRUE(got.count(line)) << "missing " << line;
    const DriverRun past = RunScan(Quote(image.string()) + " --disk --lost-volume 2");
    EXPECT_EQ(past.status, 3);
    EXPECT_EQ(past.out, "");
    EXPECT_NE(past.err.find("scan-image: no lost volume 2 in "), std::string::npos) << past.err;
    EXPECT_NE(past.err.find("the search found 1"), std::string::npos) << past.err;
}

// The machine's own disks are not the tool's: with more loop devices
// attached than a drive list shows (another process's, here this test's),
// the image given is still found as a disk and as its volume.
TEST(ScanImageDriver, TheImageIsFoundWhateverDisksTheMachineHas) {
    REQUIRE_TOOL("losetup");
    const auto image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    morvane::test::TempDir tmp;
    std::vector<std::unique_ptr<morvane::test::LoopDevice>> loops;
    for (int i = 0; i < 26; ++i) {
        const auto file = tmp.path() / ("disk" + std::to_string(i) + ".img");
        { std::ofstream made(file); }
        std::filesystem::resize_file(file, 1u << 20);  // a small, empty disk of its own
        loops.push_back(std::make_unique<morvane::test::LoopDevice>(file, 512));
        if (!loops.back()->Attached()) {
            SKIP_UNLESS_CI() << loops.back()->Why();
        }
    }
    const DriverRun list = RunScan(Quote(image.string()) + " --disk --lost-volumes");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "0\t65536\tFAT\tStd Vol 1\n");
    const DriverRun scan = RunScan(Quote(image.string()) + " --mode quick");
    EXPECT_EQ(scan.status, 0) << scan.err;
    const std::set<std::string> got = Lines(scan.out);
    for (const std::string& line : ManifestLive(image.parent_path() / "fat16.manifest.tsv"))
        EXPECT_TRUE(got.count(line)) << "missing " << line;
}

// A save folder nothing can be created in (root passes permission bits, so
// these are really unwritable: /proc, and a read-only tmpfs mount where one
// can be made): exit 2, the reason on stderr, and a status line that counts
// no file as saved.
TEST(ScanImageDriver, UnwritableSaveFolderFailsAndSaysWhy) {
    const auto image = morvane::test::FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("fat16.img");
    morvane::test::TempDir tmp;
    struct ReadOnlyMount {
        std::filesystem::path at;
        bool mounted = false;
        ~ReadOnlyMount() {
            if (mounted) ::umount(at.c_str());
        }
    } ro{tmp.path() / "ro"};
    std::filesystem::create_directories(ro.at);
    ro.mounted = ::mount("none", ro.at.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    std::vector<std::string> folders = {"/proc"};
    if (ro.mounted) folders.push_back(ro.at.string()), folders.push_back((ro.at / "new").string());
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const DriverRun r = RunScan(Quote(image.string()) + " --save " + Quote(folder));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("scan-image: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.find(morvane::LoadString(morvane::IDS_CANNOT_CREATE_FOLDER) + folder) != std::string::npos ||
                    r.err.find(morvane::LoadString(morvane::IDS_CANNOT_CREATE_FILE) + folder) != std::string::npos ||
                    r.err.find("Unable to write to folder : " + folder + ": ") != std::string::npos)
            << r.err;
        // "status: Saved 0 of N file(s), N not saved"
        const size_t at = r.err.find("status: Saved 0 of ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string n = r.err.substr(at + 19, r.err.find(' ', at + 19) - at - 19);
        EXPECT_NE(r.err.find("file(s), " + n + " not saved\n", at), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Unable to create folder : " + folder + "/"), std::string::npos)
            << "a failed run goes on folder by folder: " << r.err;
    }
}

// Names with control characters, a backslash or a slash (patched into a
// FAT volume's long names) are printed escaped, each record one line; and
// saved under safe names. A folder whose safe name is that of a file beside
// it ("c\t9 x" and "c_9 x") is saved as Copy1_<name> with its file.
TEST(ScanImageDriver, HostileNamesArePrintedEscapedAndSavedWhole) {
    const std::string mkfs = Tool("mkfs.fat"), mcopy = Tool("mcopy"), mmd = Tool("mmd");
    if (mkfs.empty() || mcopy.empty() || mmd.empty()) SKIP_UNLESS_CI() << "dosfstools or mtools is not installed";
    morvane::test::TempDir tmp;
    const std::filesystem::path img = tmp.path() / "names.img";
    ASSERT_EQ(std::system((mkfs + " -C " + Quote(img.string()) + " 2048 >/dev/null").c_str()), 0);
    // Each long name holds '#' and a digit; the '#' becomes the character.
    struct Name {
        std::string made;    // the name written with mtools
        char16_t becomes;    // what its '#' is patched to
        std::string listed;  // the driver's path for it
        std::string saved;   // the saved file's path
    };
    const std::vector<Name> names = {
        {"n#0 x.txt", u'\n', "n\\n0 x.txt", "n_0 x.txt"},
        {"t#1 x.txt", u'\t', "t\\t1 x.txt", "t_1 x.txt"},
        {"e#2 x.txt", u'\x1b', "e\\x1B2 x.txt", "e_2 x.txt"},
        {"b#3 x.txt", u'\\', "b\\\\3 x.txt", "b_3 x.txt"},
        {"d#4 x.txt", u'\x7f', "d\\x7F4 x.txt", "d_4 x.txt"},
        {"c#5 x.txt", u'\u009b', "c\\xC2\\x9B5 x.txt", "c_5 x.txt"},
        {"s#6 x.txt", u'/', "s\\x2F6 x.txt", "s_6 x.txt"},
        {"u#7 x.txt", u'\u00e9', "u\u00e97 x.txt", "u\u00e97 x.txt"},
        {"c#9 x", u'\t', "c\\t9 x", "Copy1_c_9 x"},  // a folder
    };
    const std::string env = "MTOOLS_SKIP_CHECK=1 ";
    std::map<std::string, std::string> content;  // saved path -> bytes
    for (const Name& n : names) {
        const bool folder = n.made == "c#9 x";
        const auto local = tmp.path() / (folder ? "inner.txt" : n.made);
        const std::string bytes = "bytes of " + n.made;
        std::ofstream(local, std::ios::binary) << bytes;
        if (folder) {
            ASSERT_EQ(std::system((env + mmd + " -i " + Quote(img.string()) + " " + Quote("::" + n.made)).c_str()), 0);
            ASSERT_EQ(std::system((env + mcopy + " -i " + Quote(img.string()) + " " + Quote(local.string()) + " " +
                                   Quote("::" + n.made + "/inner.txt"))
                                      .c_str()),
                      0);
            content[n.saved + "/inner.txt"] = bytes;
        } else {
            ASSERT_EQ(
                std::system((env + mcopy + " -i " + Quote(img.string()) + " " + Quote(local.string()) + " ::").c_str()),
                0);
            content[n.saved] = bytes;
        }
    }
    // The plain file whose name the folder's safe name is.
    std::ofstream(tmp.path() / "c_9 x", std::ios::binary) << "the plain file";
    ASSERT_EQ(
        std::system((env + mcopy + " -i " + Quote(img.string()) + " " + Quote((tmp.path() / "c_9 x").string()) + " ::")
                        .c_str()),
        0);
    content["c_9 x"] = "the plain file";
    // Patch the long names: '#' then the digit, as UTF-16LE (the 8.3 names
    // hold single bytes, never this pattern).
    std::string data = ReadText(img);
    for (const Name& n : names) {
        const char digit = n.made[n.made.find('#') + 1];
        const std::string pattern = std::string("#\0", 2) + digit + std::string(1, '\0');
        const size_t at = data.find(pattern);
        ASSERT_NE(at, std::string::npos) << n.made;
        data[at] = static_cast<char>(n.becomes & 0xFF);
        data[at + 1] = static_cast<char>(n.becomes >> 8);
        ASSERT_EQ(data.find(pattern), std::string::npos) << n.made;
    }
    std::ofstream(img, std::ios::binary | std::ios::trunc) << data;

    const std::filesystem::path out = tmp.path() / "out";
    const DriverRun r = RunScan(Quote(img.string()) + " --save " + Quote(out.string()));
    // Every record is one line of four fields, printed escaped.
    std::set<std::string> raw;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        raw.insert(line.substr(line.rfind('\t') + 1));
    }
    for (const Name& n : names) EXPECT_TRUE(raw.count(n.listed)) << n.listed << "\n" << r.out;
    EXPECT_TRUE(raw.count("c\\t9 x/inner.txt")) << r.out;
    EXPECT_TRUE(Lines(r.out).count("f\tlive\t" + std::to_string(content["n_0 x.txt"].size()) + "\tn\n0 x.txt"));

    // Saved whole: every file under its safe name, exit 0, nothing said but
    // the status line.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "status: Saved 10 of 10 file(s)\n");
    std::map<std::string, std::string> got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        if (e.is_regular_file()) got[std::filesystem::relative(e.path(), out).string()] = ReadText(e.path());
    EXPECT_EQ(got, content);
}

// --preview PATH: the class of a found file and what its preview lists. A
// ZIP made by zip inside a FAT volume made by mkfs.vfat and mcopy lists its
// entries as zipinfo does, last entry first; a name without a dot shows hex
// page 0; a path no found file has says so.
TEST(ScanImageDriver, PreviewListsArchiveEntriesAndHex) {
    const std::string mkfs = Tool("mkfs.vfat"), mcopy = Tool("mcopy"), mmd = Tool("mmd");
    if (mkfs.empty() || mcopy.empty() || mmd.empty()) {
        if (morvane::test::UnderCi()) FAIL() << "dosfstools and mtools are expected under CI";
        GTEST_SKIP() << "mkfs.vfat or mtools is not installed";
    }
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("zipinfo");
    morvane::test::TempDir tmp;
    const std::filesystem::path tree = tmp.path() / "tree";
    std::filesystem::create_directories(tree / "inner");
    const std::vector<std::pair<std::string, size_t>> files = {
        {"alpha.txt", 1200}, {"inner/beta.bin", 70000}, {"gamma.dat", 0}, {"inner/delta.txt", 33}};
    for (const auto& [name, size] : files) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
        std::ofstream(tree / name, std::ios::binary) << data;
    }
    const std::filesystem::path zip = tmp.path() / "archive.zip";
    ASSERT_EQ(std::system(("cd " + Quote(tree.string()) + " && zip -q -r " + Quote(zip.string()) +
                           " alpha.txt inner gamma.dat >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string readme = "Hello\x01\xE9 world, this is more than sixteen bytes long.";
    std::ofstream(tmp.path() / "README", std::ios::binary) << readme;
    const std::filesystem::path img = tmp.path() / "vol.img";
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(std::system((mkfs + " -C " + Quote(img.string()) + " 8192 >/dev/null 2>&1 && " + mtools + mmd + " -i " +
                           Quote(img.string()) + " ::DOCS && " + mtools + mcopy + " -i " + Quote(img.string()) + " " +
                           Quote(zip.string()) + " ::DOCS/ARCHIVE.ZIP && " + mtools + mcopy + " -i " +
                           Quote(img.string()) + " " + Quote((tmp.path() / "README").string()) + " ::README")
                              .c_str()),
              0);

    // zipinfo's entry lines: permissions, version, system, size, ..., name.
    std::vector<std::string> want;
    std::istringstream info(RunCommand("zipinfo " + Quote(zip.string())));
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 9 && (f[0][0] == '-' || f[0][0] == 'd')) want.push_back("entry\t" + f.back() + "\t" + f[3]);
    }
    ASSERT_EQ(want.size(), 5u);  // the four files and the folder inner/
    std::reverse(want.begin(), want.end());

    DriverRun r = RunScan(Quote(img.string()) + " --preview DOCS/ARCHIVE.ZIP");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "class\t2\tarchive");
    std::vector<std::string> got;
    while (std::getline(out, line)) {
        // Name and uncompressed size: the fields zipinfo gives too (its
        // type is its own: the listing calls every empty entry a folder).
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        ASSERT_EQ(f.size(), 7u) << line;
        got.push_back(f[0] + "\t" + f[1] + "\t" + f[3]);
    }
    EXPECT_EQ(got, want) << r.out;

    r = RunScan(Quote(img.string()) + " --preview README");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "class\t-1\thex\n"
              "hex\t0000000000\t48 65 6C 6C 6F 01 E9 20 77 6F 72 6C 64 2C 20 74\tHello.\xC3\xA9 world, t\n"
              "hex\t0000000010\t68 69 73 20 69 73 20 6D 6F 72 65 20 74 68 61 6E\this is more than\n"
              "hex\t0000000020\t20 73 69 78 74 65 65 6E 20 62 79 74 65 73 20 6C\t sixteen bytes l\n"
              "hex\t0000000030\t6F 6E 67 2E\tong.\n");

    r = RunScan(Quote(img.string()) + " --preview DOCS/MISSING.ZIP");
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("no found file DOCS/MISSING.ZIP"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    r = RunScan(Quote(img.string()) + " --preview README --save " + Quote((tmp.path() / "out").string()));
    EXPECT_EQ(r.status, 2);
}

}  // namespace
