// Files whose $DATA initialized size is below their data size: NTFS reads
// their bytes past the initialized size as zeros, whatever the clusters
// there hold. A volume ntfs-3g fills with files of known bytes, whose
// initialized sizes are then lowered in the image's MFT records; scanned and
// saved through scan-image in every mode (and through a saved scan loaded
// again), compared with icat byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "NtfsPeerScan.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace ntfs_initialized_size {

constexpr uint64_t kClusterBytes = 4096;

// One file of the volume: its size, the initialized size written into its
// record, and whether it is deleted before the scan.
struct Case {
    const char* name;
    uint64_t size;
    uint64_t initialized;
    bool deleted;
};
constexpr Case kCases[] = {
    {"mid.bin", 20000, 5000, false},     // ends inside a cluster, whole clusters past it
    {"none.bin", 9000, 0, false},        // nothing initialized
    {"edge.bin", 16384, 8192, false},    // ends on a cluster boundary
    {"whole.bin", 12345, 12345, false},  // as written
    {"gone.bin", 14000, 3000, true},     // a deleted file's record
};

// The file's bytes as written: none of them zero.
std::string Written(const Case& c) {
    std::string s(c.size, '\0');
    for (uint64_t i = 0; i < c.size; ++i) s[i] = static_cast<char>(1 + (i * 7 + c.size) % 251);
    return s;
}

// The bytes NTFS gives for the file: zeros past the initialized size.
std::string Expected(const Case& c) {
    std::string s = Written(c);
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(c.initialized), s.end(), '\0');
    return s;
}

uint64_t Le(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

// Writes `initialized` into the unnamed non-resident $DATA attribute (offset
// 0x38 of its header) of MFT record `record` in the image. The field lies
// away from the sector ends the update sequence covers, so the record stays
// valid. Empty on success, else why not.
std::string SetInitializedSize(const fs::path& image, uint64_t record, uint64_t initialized) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> boot(512);
    if (!f.read(reinterpret_cast<char*>(boot.data()), 512)) return "no boot sector";
    const uint64_t clusterBytes = Le(boot, 0x0B, 2) * Le(boot, 0x0D, 1);
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
    const uint64_t recordBytes = perRecord < 0 ? uint64_t{1} << -perRecord : perRecord * clusterBytes;
    if (recordBytes != 1024) return "records of " + std::to_string(recordBytes) + " bytes";
    // The first records of a new volume's MFT lie together at its start.
    const uint64_t at = Le(boot, 0x30, 8) * clusterBytes + record * recordBytes;
    std::vector<uint8_t> rec(recordBytes);
    f.seekg(static_cast<std::streamoff>(at));
    if (!f.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()))) return "no record";
    if (std::memcmp(rec.data(), "FILE", 4) != 0 || Le(rec, 0x2C, 4) != record)
        return "record " + std::to_string(record) + " is not where the MFT's start puts it";
    for (size_t off = Le(rec, 0x14, 2); off + 16 <= rec.size();) {
        const uint64_t type = Le(rec, off, 4), length = Le(rec, off + 4, 4);
        if (type == 0xFFFFFFFF || length < 16) break;
        if (type == 0x80 && rec[off + 8] == 1 && rec[off + 9] == 0 && Le(rec, off + 0x10, 8) == 0) {
            const size_t field = off + 0x38;
            if (field % 512 + 8 > 510) return "the field meets a sector end";
            for (size_t i = 0; i < 8; ++i) rec[field + i] = static_cast<uint8_t>(initialized >> (8 * i));
            f.seekp(static_cast<std::streamoff>(at));
            f.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
            return f.good() ? std::string() : "the record could not be written";
        }
        off += length;
    }
    return "record " + std::to_string(record) + " has no non-resident $DATA";
}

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
        const fs::path inodes = dir_->path() / "inodes.txt";
        // Each file written, its record number noted (ntfs-3g's inode
        // numbers are the records'), the deleted ones removed.
        std::string populate = "python3 - <<'EOF' || exit 1\n";
        for (const Case& c : kCases)
            populate += std::string("open('") + c.name + "', 'wb').write(bytes(1 + (i * 7 + " + std::to_string(c.size) +
                        ") % 251 for i in range(" + std::to_string(c.size) + ")))\n";
        populate += "EOF\n";
        for (const Case& c : kCases) {
            populate += std::string("stat -c '%n %i' ") + c.name + " >> " + Quote(inodes.string()) + " || exit 1\n";
            if (c.deleted) populate += std::string("rm ") + c.name + " || exit 1\n";
        }
        why_ = MakeNtfs3gVolume(image_, "16M", "-c 4096", populate);
        if (!why_.empty()) return;
        std::ifstream in(inodes);
        std::string name;
        uint64_t record = 0;
        while (in >> name >> record) records_[name] = record;
        for (const Case& c : kCases) {
            if (!records_.count(c.name)) {
                why_ = std::string("no record number for ") + c.name;
                return;
            }
            if (c.initialized == c.size) continue;
            why_ = SetInitializedSize(image_, records_[c.name], c.initialized);
            if (!why_.empty()) return;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Each file the mode lists is listed at its size and saved in `saved`
    // with the bytes icat gives, which are the written ones with zeros past
    // the initialized size.
    static void ExpectSaved(const DriverRun& r, const fs::path& saved, bool live, bool deleted) {
        const std::map<std::string, std::string> liveFiles = ListedFiles(r.out, "live");
        const std::map<std::string, std::string> deletedFiles = ListedFiles(r.out, "deleted");
        for (const Case& c : kCases) {
            if (c.deleted ? !deleted : !live) continue;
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
    ExpectSaved(r, saved, live, true);

    const fs::path reloaded = dir_->path() / ("reloaded-" + mode);
    const DriverRun load = RunDriverBinary(
        SCAN_IMAGE_PATH,
        Quote(image_.string()) + " --load-scan " + Quote(scan.string()) + " --save " + Quote(reloaded.string()));
    EXPECT_EQ(load.status, 0) << load.err;
    ExpectSaved(load, reloaded, live, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsInitializedSize, ::testing::Values("quick", "deleted", "advance"));

}  // namespace ntfs_initialized_size
}  // namespace morvane::test
