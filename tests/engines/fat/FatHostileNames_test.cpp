// 8.3-only names a hostile or damaged FAT directory holds ("../ESC6",
// "A/B.TXT", a file named "..", a deleted "/ONE.TXT"), made by mkfs.fat and
// mtools and then written over the entries' name bytes: scan-image lists
// them in every mode, in the root and in a subfolder, and saves their data
// under safe names inside the destination. The subfolder's own "." and ".."
// are still not listed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FatTestSupport.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace morvane::test {
namespace {

const char* const kPath = "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 ";

bool HaveTools() {
    return std::system((std::string(kPath) + "sh -c 'command -v mkfs.fat && command -v mcopy && command -v mmd && "
                                             "command -v mdel' >/dev/null 2>&1")
                           .c_str()) == 0;
}

std::string RunCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Overwrites the 11 name bytes of every 32-byte entry that holds `from`.
int ReplaceNames(std::vector<uint8_t>& img, const std::string& from, const std::string& to) {
    int n = 0;
    for (size_t i = 0; i + 32 <= img.size(); i += 32) {
        if (std::memcmp(img.data() + i, from.data(), 11) != 0) continue;
        std::memcpy(img.data() + i, to.data(), 11);
        ++n;
    }
    return n;
}

// A FAT12 volume: in the root and in SUB the files ESC6, AXB.TXT, DOTS and
// (deleted) GONE.TXT, renamed on disk to "../ESC6", "A/B.TXT", ".." and
// "\xE5/ONE.TXT".
std::filesystem::path MakeHostileVolume(const std::filesystem::path& dir) {
    const std::map<std::string, std::string> files = {
        {"ESC6", "escape six\n"}, {"AXB.TXT", "a slash b\n"}, {"DOTS", "two dots\n"}, {"GONE.TXT", "gone but saved\n"}};
    for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
    const auto img = dir / "hostile.img";
    std::string script = std::string(kPath) + "sh -c \"mkfs.fat -C -F 12 -s 4 -i 2024C0DE " + Quote(img) +
                         " 4096 && mmd -i " + Quote(img) + " ::SUB";
    for (const auto& [name, text] : files)
        script += " && mcopy -i " + Quote(img) + " " + Quote(dir / name) + " ::" + name + " && mcopy -i " + Quote(img) +
                  " " + Quote(dir / name) + " ::SUB/" + name;
    script += " && mdel -i " + Quote(img) + " ::GONE.TXT ::SUB/GONE.TXT\" >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) return {};
    std::vector<uint8_t> bytes = ReadAt(img, 0, std::filesystem::file_size(img));
    const int renamed = ReplaceNames(bytes, "ESC6       ", "../ESC6    ") +
                        ReplaceNames(bytes, "AXB     TXT", "A/B     TXT") +
                        ReplaceNames(bytes, "DOTS       ", "..         ") +
                        ReplaceNames(bytes, "\xE5ONE    TXT", "\xE5/ONE   TXT");
    if (renamed != 8) return {};
    WriteAt(img, 0, bytes);
    return img;
}

using morvane::test::Unescape;

std::set<std::string> Listing(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(Unescape(line));
    return out;
}

TEST(FatHostileNames, ListedInEveryModeAndSavedUnderSafeNames) {
    if (!HaveTools()) SKIP_UNLESS_CI() << "mkfs.fat or mtools not installed";
    TempDir tmp;
    const auto img = MakeHostileVolume(tmp.path());
    ASSERT_FALSE(img.empty()) << "the volume could not be made";
    const std::set<std::string> live = {
        "f\tlive\t11\t../ESC6",     "f\tlive\t10\tA/B.TXT",     "f\tlive\t9\t..",     "d\tlive\t0\tSUB",
        "f\tlive\t11\tSUB/../ESC6", "f\tlive\t10\tSUB/A/B.TXT", "f\tlive\t9\tSUB/..",
    };
    const std::set<std::string> deleted = {"f\tdeleted\t15\tX/ONE.TXT", "f\tdeleted\t15\tSUB/X/ONE.TXT"};
    std::set<std::string> all = live;
    all.insert(deleted.begin(), deleted.end());
    const std::set<std::string> deletedWithFolder = {"d\tlive\t0\tSUB", *deleted.begin(), *deleted.rbegin()};
    const std::string driver = std::string("'") + SCAN_IMAGE_PATH + "' " + Quote(img);
    for (const auto& [mode, want] : std::map<std::string, std::set<std::string>>{
             {"quick", all}, {"deleted", deletedWithFolder}, {"advance", all}}) {
        int status = -1;
        const std::string out = RunCommand(driver + " --mode " + mode + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << mode;
        EXPECT_EQ(Listing(out), want) << mode;
    }

    // Saved: every file's data, each under one safe name inside the
    // destination, nothing beside it.
    const auto area = tmp.path() / "area";
    const auto dest = area / "a" / "b" / "saved";
    int status = -1;
    RunCommand(driver + " --mode quick --save " + Quote(dest) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::map<std::string, int> contents;
    for (const auto& e : std::filesystem::recursive_directory_iterator(area)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().string().rfind(dest.string() + "/", 0), 0u) << "written outside the destination";
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        ++contents[ss.str()];
    }
    EXPECT_EQ(contents, (std::map<std::string, int>{
                            {"escape six\n", 2}, {"a slash b\n", 2}, {"two dots\n", 2}, {"gone but saved\n", 2}}));
}

// Files whose archive bit is clear (read-only, hidden, system, or plain 0x00
// after a backup cleared it) are files all the same: listed in the root and
// in a subfolder, and saved.
TEST(FatPlainAttributes, FilesWithoutArchiveBitAreListedAndSaved) {
    if (!HaveTools()) SKIP_UNLESS_CI() << "mkfs.fat or mtools not installed";
    TempDir tmp;
    const std::map<std::string, std::string> files = {{"READONLY.TXT", "read only\n"},
                                                      {"HIDDEN.TXT", "hidden\n"},
                                                      {"SYSTEM.TXT", "system\n"},
                                                      {"PLAIN.TXT", "plain\n"}};
    const std::map<std::string, std::string> attrs = {
        {"READONLY.TXT", "-a +r"}, {"HIDDEN.TXT", "-a +h"}, {"SYSTEM.TXT", "-a +s"}, {"PLAIN.TXT", "-a"}};
    for (const auto& [name, text] : files) std::ofstream(tmp.path() / name, std::ios::binary) << text;
    const auto img = tmp.path() / "plain.img";
    std::string script = std::string(kPath) + "sh -c \"mkfs.fat -C -F 12 -s 4 " + Quote(img) + " 4096 && mmd -i " +
                         Quote(img) + " ::SUB";
    for (const auto& [name, text] : files)
        for (const std::string folder : {"::", "::SUB/"})
            script += " && mcopy -i " + Quote(img) + " " + Quote(tmp.path() / name) + " " + folder + name +
                      " && mattrib -i " + Quote(img) + " " + attrs.at(name) + " " + folder + name;
    script += "\" >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << "the volume could not be made";

    std::set<std::string> want = {"d\tlive\t0\tSUB"};
    for (const auto& [name, text] : files) {
        want.insert("f\tlive\t" + std::to_string(text.size()) + "\t" + name);
        want.insert("f\tlive\t" + std::to_string(text.size()) + "\tSUB/" + name);
    }
    const std::string driver = std::string("'") + SCAN_IMAGE_PATH + "' " + Quote(img);
    int status = -1;
    EXPECT_EQ(Listing(RunCommand(driver + " --mode quick 2>/dev/null", &status)), want);
    EXPECT_EQ(status, 0);

    const auto dest = tmp.path() / "saved";
    RunCommand(driver + " --mode quick --save " + Quote(dest) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::map<std::string, int> contents;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        ++contents[ss.str()];
    }
    std::map<std::string, int> expected;
    for (const auto& [name, text] : files) expected[text] = 2;
    EXPECT_EQ(contents, expected);
}

// fls's live files and folders of a volume, as scan-image lists them
// ("d" or "f", "live", the path), without the Sleuth Kit's own entries.
std::set<std::string> FlsLive(const std::filesystem::path& img) {
    std::set<std::string> out;
    std::istringstream in(RunCommand("fls -r -p -u " + Quote(img) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(tab + 1, 1, "$") == 0) continue;
        if (line.rfind("r/r ", 0) == 0) out.insert("f\tlive\t" + line.substr(tab + 1));
        else if (line.rfind("d/d ", 0) == 0) out.insert("d\tlive\t" + line.substr(tab + 1));
    }
    return out;
}

// Type and path of every listed line of one state ("live" or "deleted").
std::set<std::string> WithState(const std::set<std::string>& listing, const std::string& state) {
    std::set<std::string> out;
    for (const auto& l : listing) {
        std::istringstream ls(l);
        std::string type, st, size, path;
        std::getline(ls, type, '\t');
        std::getline(ls, st, '\t');
        std::getline(ls, size, '\t');
        std::getline(ls, path);
        if (st == state) out.insert(type + "\t" + st + "\t" + path);
    }
    return out;
}

// Empty files own no cluster (first cluster 0). In the root folder, as in a
// subfolder, they are listed in every mode (a deleted one in Deleted
// Recovery), on the volume and on the same volume found as a lost volume,
// and saved as empty files; the live listing is what fls lists.
TEST(FatEmptyFiles, ListedInTheRootInEveryModeAndSaved) {
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mcopy");
    REQUIRE_TOOL("fls");
    TempDir tmp;
    std::ofstream(tmp.path() / "EMPTY.TXT", std::ios::binary).flush();
    std::ofstream(tmp.path() / "GONE.TXT", std::ios::binary).flush();
    std::ofstream(tmp.path() / "HI.TXT", std::ios::binary) << "hi\n";
    const struct {
        const char* fat;
        uint32_t kib;
        uint8_t partitionType;
    } volumes[] = {{"12", 4096, 0x01}, {"16", 20480, 0x06}, {"32", 40960, 0x0C}};
    for (const auto& v : volumes) {
        SCOPED_TRACE(std::string("FAT") + v.fat);
        const auto img = tmp.path() / (std::string("fat") + v.fat + ".img");
        const auto f = [&](const char* name) { return Quote(tmp.path() / name); };
        const std::string i = " -i " + Quote(img) + " ";
        const std::string script = std::string(kPath) + "sh -c \"mkfs.fat -C -F " + v.fat + " " + Quote(img) + " " +
                                   std::to_string(v.kib) + " && mmd" + i + "::SUB && mcopy" + i + f("EMPTY.TXT") + " " +
                                   f("HI.TXT") + " " + f("GONE.TXT") + " :: && mcopy" + i + f("EMPTY.TXT") + " " +
                                   f("GONE.TXT") + " ::SUB && mdel" + i + "::GONE.TXT ::SUB/GONE.TXT\"" +
                                   " >/dev/null 2>&1";
        ASSERT_EQ(std::system(script.c_str()), 0) << "the volume could not be made";

        const std::set<std::string> live = {"d\tlive\tSUB", "f\tlive\tEMPTY.TXT", "f\tlive\tHI.TXT",
                                            "f\tlive\tSUB/EMPTY.TXT"};
        ASSERT_EQ(FlsLive(img), live) << "the peer lists the volume otherwise";
        const std::set<std::string> deleted = {"f\tdeleted\tXONE.TXT", "f\tdeleted\tSUB/XONE.TXT"};
        const std::string driver = std::string("'") + SCAN_IMAGE_PATH + "' " + Quote(img);
        for (const std::string mode : {"quick", "advance"}) {
            int status = -1;
            const auto listing = Listing(RunCommand(driver + " --mode " + mode + " 2>/dev/null", &status));
            EXPECT_EQ(status, 0) << mode;
            EXPECT_EQ(WithState(listing, "live"), live) << mode;
        }
        int status = -1;
        EXPECT_EQ(WithState(Listing(RunCommand(driver + " --mode deleted 2>/dev/null", &status)), "deleted"), deleted);

        // The same volume in a disk's first partition, found by the
        // lost-volume search (quick and deep).
        const auto disk = tmp.path() / (std::string("disk") + v.fat + ".img");
        std::vector<uint8_t> mbr(512, 0);
        mbr[446 + 4] = v.partitionType;
        const uint32_t start = 2048, sectors = v.kib * 2;
        for (int k = 0; k < 4; ++k) {
            mbr[446 + 8 + k] = static_cast<uint8_t>(start >> (8 * k));
            mbr[446 + 12 + k] = static_cast<uint8_t>(sectors >> (8 * k));
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        std::ofstream(disk, std::ios::binary).flush();
        std::filesystem::resize_file(disk, (uint64_t{start} + sectors + 2048) * 512);
        WriteAt(disk, 0, mbr);
        WriteAt(disk, uint64_t{start} * 512, ReadAt(img, 0, std::filesystem::file_size(img)));
        for (const std::string deep : {"", " --deep"}) {
            const auto listing = Listing(RunCommand(std::string("'") + SCAN_IMAGE_PATH + "' " + Quote(disk) +
                                                        " --disk --lost-volume 1" + deep + " --mode quick 2>/dev/null",
                                                    &status));
            EXPECT_EQ(status, 0) << "lost volume" << deep;
            EXPECT_EQ(WithState(listing, "live"), live) << "lost volume" << deep;
        }

        // Saved: the empty files as empty files, beside the others.
        const auto dest = tmp.path() / (std::string("saved") + v.fat);
        RunCommand(driver + " --mode quick --save " + Quote(dest) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        for (const char* path : {"EMPTY.TXT", "SUB/EMPTY.TXT", "XONE.TXT", "SUB/XONE.TXT"}) {
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::is_regular_file(dest / path)) << path;
            EXPECT_EQ(std::filesystem::file_size(dest / path, ec), 0u) << path;
        }
        EXPECT_EQ(ReadText(dest / "HI.TXT"), "hi\n");
    }
}

}  // namespace
}  // namespace morvane::test
