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
    if (!HaveTools()) GTEST_SKIP() << "mkfs.fat or mtools not installed";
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
    if (!HaveTools()) GTEST_SKIP() << "mkfs.fat or mtools not installed";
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

}  // namespace
}  // namespace morvane::test
