// The engine on the NTFS fixture made by mkntfs and ntfs-3g: listings and
// file contents against the manifest, which The Sleuth Kit checked when the
// image was built.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "NtfsHarness.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "platform/ByteReader.h"
#include "scan/VolumePlacement.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

struct Fixture {
    fs::path image;
    std::vector<ManifestEntry> manifest;
};

bool LoadFixture(Fixture& f) {
    f.image = FixtureImage("ntfs.img");
    if (f.image.empty()) return false;
    f.manifest = ReadManifest(f.image.parent_path() / "ntfs.manifest.tsv");
    return !f.manifest.empty();
}

void ExpectContent(NtfsHarness& h, const PostedItem& p, const ManifestEntry& e) {
    std::vector<uint8_t> data;
    ntfs::NtfsReadReport report;
    ASSERT_TRUE(ntfs::NtfsReadItemContent(h.ctx(), p.item, data, &report)) << e.path;
    EXPECT_TRUE(report.complete) << e.path;
    EXPECT_EQ(data.size(), e.size) << e.path;
    EXPECT_EQ(Sha256Hex(data), e.sha256) << e.path;
}

}  // namespace

TEST(NtfsFixture, QuickListsEveryFileWithPathSizeAndContent) {
    Fixture f;
    if (!LoadFixture(f)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    NtfsHarness h(f.image, SCAN_QUICK);
    ASSERT_EQ(h.engine().QuickScan(0), 1);
    auto items = ByPath(h.Items());
    for (const ManifestEntry& e : f.manifest) {
        auto it = items.find(e.path);
        ASSERT_NE(it, items.end()) << "missing " << e.state << " " << e.path;
        const FoundItem& item = it->second.item;
        EXPECT_EQ(IsFolder(item), e.type == "d") << e.path;
        EXPECT_EQ((item.flags & FOUND_FLAG_DELETED) != 0, e.state == "deleted") << e.path;
        if (e.type == "f") {
            EXPECT_EQ(uint64_t{item.size}, e.size) << e.path;
            ExpectContent(h, it->second, e);
        }
    }
    EXPECT_GT(h.ctx().EntryCount, f.manifest.size());
    EXPECT_EQ(h.ctx().EntryCount, h.Items().size() + 1);  // the root counts once
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
}

TEST(NtfsFixture, DeletedListsEveryDeletedFileUnderItsPath) {
    Fixture f;
    if (!LoadFixture(f)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    NtfsHarness h(f.image, SCAN_DELETED);
    ASSERT_EQ(h.engine().QuickScan(1), 1);
    std::vector<PostedItem> posted = h.Items();
    auto items = ByPath(posted);
    std::set<std::string> deletedFiles;
    for (const ManifestEntry& e : f.manifest) {
        if (e.state != "deleted" || e.type != "f") continue;
        deletedFiles.insert(e.path);
        auto it = items.find(e.path);
        ASSERT_NE(it, items.end()) << "missing " << e.path;
        EXPECT_TRUE(it->second.item.flags & FOUND_FLAG_DELETED) << e.path;
        EXPECT_EQ(it->second.item.size, e.size) << e.path;
        ExpectContent(h, it->second, e);
    }
    // Only deleted files are listed as files; folders are those above them.
    for (const PostedItem& p : posted) {
        if (IsFolder(p.item)) continue;
        EXPECT_TRUE(p.item.flags & FOUND_FLAG_DELETED) << p.path;
    }
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
}

namespace {

// A copy of the fixture with its boot sector and the root folder's record
// (record 5) zeroed.
fs::path WipedCopy(const fs::path& image, const fs::path& dir) {
    fs::path copy = dir / "ntfs-wiped.img";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t boot[512];
    f.read(reinterpret_cast<char*>(boot), 512);
    uint64_t spc = boot[13];
    uint64_t mftLcn = bytes::Le64(boot, 48);
    std::vector<char> zeros(1024, 0);
    f.seekp(0);
    f.write(zeros.data(), 512);
    f.seekp(static_cast<std::streamoff>(mftLcn * spc * 512 + 5 * 1024));
    f.write(zeros.data(), 1024);
    return copy;
}

}  // namespace

TEST(NtfsFixture, AdvanceFindsFilesWithBootSectorAndRootWiped) {
    Fixture f;
    if (!LoadFixture(f)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    TempDir dir;
    fs::path wiped = WipedCopy(f.image, dir.path());
    NtfsHarness h(wiped, SCAN_ADVANCED);
    ASSERT_EQ(h.engine().AdvancedScan(0), 1);
    EXPECT_EQ(h.ctx().SectorsPerCluster, 8);
    EXPECT_FALSE(h.ctx().RecordIndex.empty());
    auto items = ByPath(h.Items());
    // Top-level items keep their place under the root although the root
    // record is gone, and every file is found at its path with its content.
    for (const ManifestEntry& e : f.manifest) {
        auto it = items.find(e.path);
        ASSERT_NE(it, items.end()) << "missing " << e.state << " " << e.path;
        EXPECT_EQ(IsFolder(it->second.item), e.type == "d") << e.path;
        if (e.type == "f") {
            EXPECT_EQ(it->second.item.size, e.size) << e.path;
            ExpectContent(h, it->second, e);
        }
    }
    EXPECT_EQ(h.app.scan.m_bBusy.load(), 0);
}

namespace {

// The fixture image with one sector that cannot be read: a read touching it
// fails and leaves zeros, as a device with a bad sector does.
class BadSectorSource final : public BlockSource {
public:
    BadSectorSource(std::shared_ptr<BlockSource> inner, uint64_t bad) : m_inner(std::move(inner)), m_bad(bad) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        if (m_bad >= sector && m_bad < sector + (uint64_t{byteCount} + 511) / 512) {
            std::memset(buffer, 0, byteCount);
            return false;
        }
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }

private:
    std::shared_ptr<BlockSource> m_inner;
    uint64_t m_bad;
};

std::set<std::string> Paths(NtfsHarness& h) {
    std::set<std::string> out;
    for (const PostedItem& p : h.Items()) out.insert(p.path);
    return out;
}

}  // namespace

// The records the Quick scan finds outside the directory tree are read many
// at a time; a bad sector under one of them costs that record only.
TEST(NtfsFixture, QuickLosesOnlyTheRecordUnderABadSector) {
    Fixture f;
    if (!LoadFixture(f)) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    std::set<std::string> clean;
    std::vector<std::pair<std::string, uint64_t>> deleted;  // path, sector of its record
    {
        NtfsHarness h(f.image, SCAN_QUICK);
        ASSERT_EQ(h.engine().QuickScan(0), 1);
        clean = Paths(h);
        for (const PostedItem& p : h.Items()) {
            if (IsFolder(p.item) || (p.item.flags & FOUND_FLAG_DELETED) == 0) continue;
            uint64_t second = 0;
            const uint64_t at = ntfs::NtfsRecordToSector(second, h.ctx(), static_cast<uint32_t>(p.item.itemId));
            deleted.emplace_back(p.path, h.ctx().StartOnDisk() + at + 1);  // the record's second sector
        }
    }
    ASSERT_GE(deleted.size(), 2u);
    for (const auto& [path, sector] : deleted) {
        NtfsHarness h(f.image, SCAN_QUICK);
        const uint64_t bad = sector;
        const ImageOpener badImage = [bad](const std::string& image) -> std::shared_ptr<BlockSource> {
            return std::make_shared<BadSectorSource>(MakeImageFileSource(image), bad);
        };
        h.ctx().SetVolume(
            OpenVolume(PlaceVolume(EngineKind::Ntfs, ScanTask::Quick, &h.node, true, false), nullptr, badImage));
        ASSERT_EQ(h.engine().QuickScan(0), 1);
        std::set<std::string> expected = clean;
        expected.erase(path);
        EXPECT_EQ(Paths(h), expected) << "bad sector under " << path;
    }
}
