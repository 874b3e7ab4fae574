// Hard links across folders on a volume ntfs-3g fills here: Quick and
// Advance list a file under every one of its names (fls lists them all), each
// name once, and save each with the bytes icat gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using namespace morvane::test;

namespace {

// shared.bin has names in a/ (two), in the root, and in z/ and z/deep/,
// folders made after it (so that the scan places them after the file); a
// plain file beside it.
constexpr char kLinkedFiles[] = R"sh(
mkdir a && seq 1 30000 > a/shared.bin && ln a/shared.bin a/again.bin && ln a/shared.bin top.bin &&
  mkdir -p z/deep && ln a/shared.bin z/other.bin && ln a/shared.bin z/deep/far.bin &&
  echo small > a/small.txt && seq 5 20000 > z/plain.bin
)sh";

class NtfsHardLinks : public PeerCheckedScan {};

TEST_F(NtfsHardLinks, EveryModeListsEveryNameOnce) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    image_ = tmp_.path() / "links.img";
    const std::string why = MakeNtfs3gVolume(image_, "16M", "", kLinkedFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 3u);
    ASSERT_EQ(peers_.at(InodeOf("a/shared.bin")).paths.size(), 5u);
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(mode);
        fs::path saved;
        const DriverRun r = Scan(image_, mode, saved);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectFiles(r.out, saved, "live", AllInodes(), true);
        EXPECT_EQ(ListedLines(r.out, "live"), 7u) << r.out;
        EXPECT_EQ(r.out.find("Lost folder"), std::string::npos) << r.out;
    }
}

}  // namespace
