// Files whose $DATA initialized size is below their data size
// (NtfsInitializedVolume.h), scanned and saved through scan-image in every mode (and through a saved scan loaded
// again), compared with icat byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "NtfsInitializedVolume.h"
#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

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
        for (const Case& c : kCases) {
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

}  // namespace ntfs_initialized_size
}  // namespace morvane::test
