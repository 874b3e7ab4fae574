// NTFS files with many names, as ntfs-3g writes them (the ntfs-links
// fixture): past a few names a file gets an attribute list, and its names,
// and the extents of a sparse file's data, go to extension records. Every
// scan mode lists such files and saves them (through scan-image, as the
// program saves) with the bytes icat gives for their records, under the
// names fls gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// A file as the peers see it: its record (inode), the sha256 icat gives for
// it, its size, and every name fls lists for it.
struct PeerFile {
    std::string sha;
    uint64_t size = 0;
    std::set<std::string> paths;
};

// The regular files of the image by inode, from fls -r -p -u and icat.
std::map<std::string, PeerFile> PeerFiles(const fs::path& image) {
    std::map<std::string, PeerFile> out;
    const std::string listing = RunCommand("fls -r -p -u " + Quote(image.string()));
    const std::regex line(R"(^r/r (\d+)-\d+-\d+:\t(.*)$)");
    std::istringstream in(listing);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, m, line) || m[2].str().rfind('$', 0) == 0) continue;
        PeerFile& f = out[m[1]];
        if (f.paths.empty()) {
            const std::string bytes = RunCommand("icat " + Quote(image.string()) + " " + m[1].str());
            f.sha = Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            f.size = bytes.size();
        }
        f.paths.insert(m[2]);
    }
    return out;
}

// The records istat lists in the attribute list of a file ("MFT Entry: N").
std::set<uint64_t> ListedRecords(const fs::path& image, const std::string& inode) {
    std::set<uint64_t> out;
    const std::string text = RunCommand("istat " + Quote(image.string()) + " " + inode);
    const std::regex entry(R"(MFT Entry: (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        out.insert(std::stoull((*it)[1]));
    return out;
}

// The files scan-image listed ("f state size path"), unescaped, by path;
// the file system's own ($MFT, $LogFile, ...) left out.
std::map<std::string, std::string> ListedFiles(const std::string& out, const std::string& state) {
    std::map<std::string, std::string> files;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        std::string type, st, bytes, path;
        if (!std::getline(f, type, '\t') || !std::getline(f, st, '\t') || !std::getline(f, bytes, '\t') ||
            !std::getline(f, path) || type != "f" || st != state || path.rfind('$', 0) == 0)
            continue;
        files[Unescape(path)] = bytes;
    }
    return files;
}

class NtfsAttributeList : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat", "istat"}) REQUIRE_TOOL(tool);
        ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
        image_ = FixtureImage("ntfs-links.img");
        if (image_.empty()) {
            if (UnderCi()) FAIL() << FixtureMissingReason("ntfs-links.img");
            GTEST_SKIP() << FixtureMissingReason("ntfs-links.img");
        }
        peers_ = PeerFiles(image_);
        // The fixture's files with 5, 8 and 12 extra names, the resident one
        // and the sparse one, each under its folder.
        ASSERT_EQ(peers_.size(), 5u);
        for (const char* name :
             {"links5/a.txt", "links8/b.txt", "links12/c.txt", "resident/small.txt", "sparse/extents.bin"})
            ASSERT_NE(InodeOf(name), "") << name;
    }

    std::string InodeOf(const std::string& path) const {
        for (const auto& [inode, f] : peers_)
            if (f.paths.count(path)) return inode;
        return {};
    }

    // scan-image over image in mode, saving to a fresh folder: what it
    // printed, the folder, and its exit status.
    DriverRun Scan(const fs::path& image, const std::string& mode, fs::path& saved) {
        saved = tmp_.path() / ("saved-" + mode);
        return RunDriverBinary(SCAN_IMAGE_PATH,
                               Quote(image.string()) + " --mode " + mode + " --save " + Quote(saved.string()));
    }

    // Each file of `inodes` is listed (in `state`) under every one of its
    // names, or under exactly one, with its size, and saved with its bytes.
    void ExpectFiles(const std::string& out, const fs::path& saved, const std::string& state,
                     const std::set<std::string>& inodes, bool everyName) {
        const std::map<std::string, std::string> listed = ListedFiles(out, state);
        for (const std::string& inode : inodes) {
            const PeerFile& f = peers_.at(inode);
            SCOPED_TRACE("record " + inode + ", " + *f.paths.begin());
            size_t found = 0;
            for (const std::string& path : f.paths) {
                const auto it = listed.find(path);
                if (it == listed.end()) {
                    EXPECT_FALSE(everyName) << "not listed: " << path;
                    continue;
                }
                ++found;
                EXPECT_EQ(it->second, std::to_string(f.size)) << path;
                EXPECT_EQ(Sha256OfFile(saved / path), f.sha) << path;
            }
            if (!everyName) {
                EXPECT_EQ(found, 1u) << out;
            }
        }
    }

    std::set<std::string> AllInodes() const {
        std::set<std::string> out;
        for (const auto& [inode, f] : peers_) out.insert(inode);
        return out;
    }

    TempDir tmp_;
    fs::path image_;
    std::map<std::string, PeerFile> peers_;
};

// The Quick scan lists every name from the folders' indexes.
TEST_F(NtfsAttributeList, QuickListsEveryNameAndSavesItsBytes) {
    fs::path saved;
    const DriverRun r = Scan(image_, "quick", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), true);
}

// The Advance scan lists each file record once, under the name and in the
// folder its first name gives, also when all its names sit in extension
// records; the extension records are no files of their own.
TEST_F(NtfsAttributeList, AdvanceListsEachFileOnceWithItsBytes) {
    fs::path saved;
    const DriverRun r = Scan(image_, "advance", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "live", AllInodes(), false);
    EXPECT_EQ(ListedFiles(r.out, "live").size(), peers_.size()) << r.out;
}

// Records freed as Windows frees them (the in-use flag cleared, names and
// attribute list kept) are listed by the Deleted scan with their bytes.
TEST_F(NtfsAttributeList, DeletedListsFreedRecordsWithTheirBytes) {
    const fs::path copy = tmp_.path() / "freed.img";
    fs::copy_file(image_, copy);
    const std::set<std::string> freed = {InodeOf("links8/b.txt"), InodeOf("sparse/extents.bin")};
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        uint8_t boot[512];
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        uint64_t mftCluster = 0;
        for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | boot[48 + i];
        const uint64_t mft = mftCluster * boot[13] * 512;
        for (const std::string& inode : freed) {
            for (uint64_t n : ListedRecords(image_, inode)) {
                uint8_t rec[1024];
                f.seekg(static_cast<std::streamoff>(mft + n * 1024));
                f.read(reinterpret_cast<char*>(rec), sizeof rec);
                const uint32_t number = rec[44] | rec[45] << 8 | rec[46] << 16 | uint32_t{rec[47]} << 24;
                ASSERT_TRUE(std::string(reinterpret_cast<char*>(rec), 4) == "FILE" && number == n) << n;
                rec[22] &= 0xFE;  // not in use
                f.seekp(static_cast<std::streamoff>(mft + n * 1024));
                f.write(reinterpret_cast<const char*>(rec), sizeof rec);
            }
        }
    }
    fs::path saved;
    const DriverRun r = Scan(copy, "deleted", saved);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectFiles(r.out, saved, "deleted", freed, false);
    EXPECT_EQ(ListedFiles(r.out, "deleted").size(), freed.size()) << r.out;
}

}  // namespace
