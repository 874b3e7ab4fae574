// Files whose $DATA initialized size is below their data size, plain and
// compressed (NtfsInitializedVolume.h), scanned and saved through scan-image in every mode (and through a saved scan
// loaded again), compared with icat byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsHarness.h"
#include "NtfsInitializedVolume.h"
#include "NtfsPeerScan.h"
#include "SavedItemBytes.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "app/ScanHost.h"
#include "device/BlockSource.h"
#include "device/SourceIdentity.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace ntfs_initialized_size {

using namespace ntfs_initialized;

class NtfsInitializedSize : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"icat", "mkntfs", "ntfs-3g", "mountpoint", "python3"})
            if (!HaveTool(tool)) {
                why_ = std::string(tool) + " is not installed";
                return;
            }
        dir_ = new TempDir;
        image_ = dir_->path() / "initialized.img";
        why_ = MakeInitializedVolume(image_, records_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Each deleted file (and each live one when `live`) is listed at its
    // size and saved in `saved` with the bytes icat gives, which are the
    // written ones with zeros past the initialized size.
    static void ExpectSaved(const DriverRun& r, const fs::path& saved, bool live) {
        const std::map<std::string, std::string> liveFiles = ListedFiles(r.out, "live");
        const std::map<std::string, std::string> deletedFiles = ListedFiles(r.out, "deleted");
        std::vector<Case> all(std::begin(kCases), std::end(kCases));
        all.insert(all.end(), std::begin(kPackedCases), std::end(kPackedCases));
        for (const Case& c : all) {
            if (!c.deleted && !live) continue;
            SCOPED_TRACE(c.name);
            const std::map<std::string, std::string>& listed = c.deleted ? deletedFiles : liveFiles;
            ASSERT_EQ(listed.count(c.name), 1u) << r.out;
            EXPECT_EQ(listed.at(c.name), std::to_string(c.size));
            const std::string icat = RunCommand("icat " + Quote(image_.string()) + " " +
                                                std::to_string(records_.at(c.name)));
            ASSERT_EQ(icat, Expected(c)) << "icat reads the record otherwise";
            const std::string bytes = ReadText(saved / c.name);
            EXPECT_EQ(bytes.size(), c.size);
            EXPECT_TRUE(bytes == icat) << "saved bytes differ from icat's";
        }
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path image_;
    static inline std::string why_;
    static inline std::map<std::string, uint64_t> records_;
};

// The save after the scan and the save after the scan is saved and loaded
// again give the same bytes: the runs are read again from the records.
TEST_P(NtfsInitializedSize, BytesPastTheInitializedSizeAreSavedAsZeros) {
    if (!why_.empty()) SKIP_UNLESS_CI() << why_;
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    const std::string mode = GetParam();
    const bool live = mode != "deleted";
    const fs::path saved = dir_->path() / ("saved-" + mode), scan = dir_->path() / ("scan-" + mode + ".dat");
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH, Quote(image_.string()) + " --mode " + mode + " --save " +
                                                             Quote(saved.string()) + " --save-scan " +
                                                             Quote(scan.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSaved(r, saved, live);

    const fs::path reloaded = dir_->path() / ("reloaded-" + mode);
    const DriverRun load = RunDriverBinary(
        SCAN_IMAGE_PATH,
        Quote(image_.string()) + " --load-scan " + Quote(scan.string()) + " --save " + Quote(reloaded.string()));
    EXPECT_EQ(load.status, 0) << load.err;
    ExpectSaved(load, reloaded, live);
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsInitializedSize, ::testing::Values("quick", "deleted", "advance"));

// The clusters of a file that lie wholly past its initialized size are
// zeros whatever they hold: the save writes them without reading them, so
// a disk that cannot read them still gives the whole file, recovered.
TEST_F(NtfsInitializedSize, ClustersWhollyPastTheInitializedSizeAreNotRead) {
    if (!why_.empty()) SKIP_UNLESS_CI() << why_;
    REQUIRE_TOOL("istat");
    // edge.bin: 16384 bytes, 8192 of them initialized: its third and fourth
    // clusters lie past that.
    const Case& edge = kCases[2];
    ASSERT_EQ(std::string(edge.name), "edge.bin");
    const std::string stat = RunCommand("istat " + Quote(image_.string()) + " " +
                                        std::to_string(records_.at("edge.bin")));
    const size_t data = stat.find("Type: $DATA (128-");
    ASSERT_NE(data, std::string::npos) << stat;
    std::istringstream runs(stat.substr(stat.find('\n', data) + 1));
    std::vector<uint64_t> clusters;
    for (uint64_t c; runs >> c;) clusters.push_back(c);
    ASSERT_EQ(clusters.size(), 4u) << stat;
    // 4096-byte clusters of 512-byte sectors, the volume at the image's start.
    const UnreadableSectors::Ranges bad = {{clusters[2] * 8, clusters[2] * 8 + 8},
                                           {clusters[3] * 8, clusters[3] * 8 + 8}};

    NtfsHarness h(image_, SCAN_QUICK);
    h.node.kind = NODE_VOLUME;
    h.node.imagePath.clear();
    h.node.Volume()->diskByte = 0x80;
    h.app.scan.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    RegisterEngine(EngineKind::Ntfs, &CreateEngine<NtfsEngineContext>);
    ScanProgressState progress;
    ScanRequest scan = ScanRequestOf(h.app, progress, nullptr);
    scan.openSource = [disk = std::make_shared<UnreadableSectors>(MakeImageFileSource(image_.string()), bad)](uint8_t) {
        return disk;
    };
    RunScan(scan, progress);
    ASSERT_TRUE(progress.Ended());

    std::optional<FoundItem> file;
    for (const PostedItem& p : h.Items())
        if (p.path == "edge.bin") file = p.item;
    ASSERT_TRUE(file);
    const SavedItem saved = SaveItemBytes(h.engine(), *file);
    UnregisterAllEngines();
    EXPECT_TRUE(std::string(saved.bytes.begin(), saved.bytes.end()) == Expected(edge)) << "saved bytes differ";
    EXPECT_TRUE(saved.whole) << saved.log;
}

}  // namespace ntfs_initialized_size
}  // namespace morvane::test
