// Disk cloning: the destination checks (over hand-made mount tables and a
// hand-made sysfs tree, then real loop devices), clones of image disks to an
// image file and to a loop device compared byte for byte, unreadable source
// sectors, failing and short writes, and Stop.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../device/FakeSysfs.h"
#include "ImagingTestSupport.h"
#include "LoopDevice.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DeviceMap.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "disktools/DiskClone.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::FakeSysfs;
using test::ReadAll;
using test::RecordingProgress;
using test::TestSource;
using Verdict = CloneCheck::Verdict;
using CloneOutcome = CloneResult::Outcome;

// ---- helpers ----------------------------------------------------------------------

std::string RunCloneCommand(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A file of `sectors` sectors whose bytes come from TestSource's pattern.
void WritePatternFile(const fs::path& file, uint64_t sectors) {
    TestSource pattern(sectors);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::array<uint8_t, 512> s{};
    for (uint64_t i = 0; i < sectors; ++i) {
        pattern.Fill(i, s.data());
        out.write(reinterpret_cast<const char*>(s.data()), s.size());
    }
}

void WriteFilled(const fs::path& file, uint64_t bytes, uint8_t value) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::vector<char> data(bytes, static_cast<char>(value));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Disks 0 and 1 of the device map are these image files.
void MapImages(const std::vector<fs::path>& files) {
    DeviceMap map;
    for (size_t i = 0; i < files.size(); ++i) {
        DiskEntry d;
        d.driveByte = static_cast<uint8_t>(0x80 + i);
        d.devicePath = files[i].string();
        d.name = files[i].filename().string();
        d.isImage = true;
        d.sizeBytes = fs::file_size(files[i]);
        map.disks.push_back(d);
    }
    SetDeviceMap(map);
}

struct CloneLoopDevice {
    std::string path;
    fs::path image;
    explicit CloneLoopDevice(const fs::path& file, bool partitions = false) : image(file) {
        if (geteuid() != 0) return;
        path = RunCloneCommand("losetup -f --show " + std::string(partitions ? "-P " : "") + "'" + file.string() +
                               "' 2>/dev/null");
    }
    ~CloneLoopDevice() {
        if (!path.empty()) test::DetachLoopDevice(path, image);
    }
    uint64_t Rdev() const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
    }
};

// The node of partition n of a loop device: /dev/loopNpn, or one made in
// dir from sysfs where no device manager creates nodes (the partitions added
// with partx where the kernel's own scan finds none). "" when there is none.
std::string PartitionNode(const std::string& loop, int n, const fs::path& dir) {
    const std::string name = fs::path(loop).filename().string() + "p" + std::to_string(n);
    if (fs::exists("/dev/" + name)) return "/dev/" + name;
    // A kernel without the table's parser lists no partitions: add them by hand.
    if (!fs::exists("/sys/class/block/" + name)) std::system(("partx -a '" + loop + "' >/dev/null 2>&1").c_str());
    std::ifstream in("/sys/class/block/" + name + "/dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return {};
    const fs::path node = dir / name;
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0) return {};
    return node.string();
}

#define SKIP_WITHOUT_LOOP(loop)                                                                    \
    if ((loop).path.empty()) {                                                                     \
        if (std::getenv("CI")) FAIL() << "loop devices are expected under CI";                     \
        GTEST_SKIP() << "no loop device can be attached here (needs root and a free loop device)"; \
    }

// Everything the clone wrote, with a chosen failure.
class MemoryWriter final : public CloneWriter {
public:
    explicit MemoryWriter(uint64_t bytes) : data(bytes, 0xAB) {}
    IoResult Write(uint64_t offset, const void* src, size_t length) override {
        IoResult r;
        ++writes;
        if (offset / 4096 * 4096 < sentEnd) ++pagesWrittenAgain;  // its first page is already on its way
        size_t n = length;
        if (failAt != UINT64_MAX && offset + length > failAt) {
            if (shortBy == 0) {
                r.error = EIO;
                return r;
            }
            n = length - shortBy;  // the device took less than asked
        }
        if (offset > data.size() || n > data.size() - offset) {
            r.endOfDevice = true;
            return r;
        }
        std::memcpy(data.data() + offset, src, n);
        r.bytes = n;
        r.complete = n == length;
        r.endOfDevice = !r.complete;
        return r;
    }
    int Sync() override {
        ++syncs;
        return syncError;
    }
    int StartWriteback(uint64_t offset, uint64_t length) override {
        started.emplace_back(offset, length);
        sentEnd = std::max(sentEnd, offset + length);
        return 0;
    }
    int WaitWriteback(uint64_t offset, uint64_t length) override {
        waited.emplace_back(offset, length);
        return offset <= writebackFailAt && writebackFailAt < offset + length ? EIO : 0;
    }
    std::vector<uint8_t> data;
    uint64_t failAt = UINT64_MAX;  // byte offset from which writes fail
    size_t shortBy = 0;            // ... or come up this many bytes short
    int syncError = 0;
    uint64_t writebackFailAt = UINT64_MAX;  // a byte whose writeback fails
    int writes = 0, syncs = 0;
    std::vector<std::pair<uint64_t, uint64_t>> started, waited;  // writeback ranges asked for
    uint64_t sentEnd = 0;                                        // the end of the furthest range started
    int pagesWrittenAgain = 0;                                   // writes into a page after its writeback started
};

CloneEndpoint Block(uint64_t rdev, uint64_t bytes, const std::string& path = "/dev/x") {
    CloneEndpoint e;
    e.path = path;
    e.isBlockDevice = true;
    e.rdev = rdev;
    e.sizeBytes = bytes;
    return e;
}

constexpr uint64_t kMiB = 1 << 20;

// ---- the mount table ---------------------------------------------------------------

TEST(CloneSystemView, ParsesMountInfoLinesWithOptionalFieldsAndEscapes) {
    const std::string text =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "35 22 259:3 / /mnt/my\\040disk rw shared:5 master:2 - vfat /dev/nvme0n1p3 rw\n"
        "40 22 0:45 / /home rw - btrfs /dev/sdb1 rw\n"
        "garbage line\n"
        "41 22 x:y / /bad rw - ext4 /dev/sdc1 rw\n"
        "42 22 7:0 / /tail rw\n";
    const std::vector<MountRecord> m = ParseMountInfo(text);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].device, makedev(8, 2));
    EXPECT_EQ(m[0].source, "/dev/sda2");
    EXPECT_EQ(m[0].mountPoint, "/");
    EXPECT_EQ(m[1].device, makedev(259, 3));
    EXPECT_EQ(m[1].mountPoint, "/mnt/my disk");
    EXPECT_EQ(m[1].source, "/dev/nvme0n1p3");
    EXPECT_EQ(m[2].device, makedev(0, 45));
    EXPECT_EQ(m[3].device, makedev(7, 0));  // no separator: the device still counts
    EXPECT_EQ(m[3].source, "");
}

TEST(CloneSystemView, TheRealViewKnowsTheRootDevice) {
    const CloneSystemView view = ReadCloneSystemView();
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    EXPECT_EQ(view.rootDevice, root.st_dev);
    EXPECT_FALSE(view.mounts.empty());
}

// ---- the checks over a hand-made system ------------------------------------------------

// sda (8:0) with sda1, sda2; sdb (8:16) with sdb1; sdc (8:32) bare; dm-0
// (253:0) over sda2; sdd (8:48) whose sdd1 an md array holds.
struct FakeSystem : ::testing::Test {
    test::TempDir dir;
    FakeSysfs sys{dir.path() / "sys"};
    CloneSystemView view;
    void SetUp() override {
        sys.Disk("sda", makedev(8, 0));
        sys.Part("sda", "sda1", makedev(8, 1));
        sys.Part("sda", "sda2", makedev(8, 2));
        sys.Disk("sdb", makedev(8, 16));
        sys.Part("sdb", "sdb1", makedev(8, 17));
        sys.Disk("sdc", makedev(8, 32));
        sys.Disk("sdd", makedev(8, 48));
        sys.Part("sdd", "sdd1", makedev(8, 49));
        sys.Holder("sdd/sdd1", "md0");
        sys.Disk("dm-0", makedev(253, 0));
        sys.Slave("dm-0", "sda/sda2");
        view.sysfsRoot = sys.Root();
    }
};

TEST_F(FakeSystem, WholeDisksFollowPartitionsAndSlaves) {
    auto has = [](const std::vector<uint64_t>& v, uint64_t d) { return std::find(v.begin(), v.end(), d) != v.end(); };
    EXPECT_TRUE(has(WholeDisksOf(makedev(8, 1), view.sysfsRoot), makedev(8, 0)));
    EXPECT_TRUE(has(WholeDisksOf(makedev(253, 0), view.sysfsRoot), makedev(8, 0)));
    EXPECT_FALSE(has(WholeDisksOf(makedev(8, 17), view.sysfsRoot), makedev(8, 0)));
    EXPECT_EQ(WholeDisksOf(makedev(9, 9), view.sysfsRoot), std::vector<uint64_t>{makedev(9, 9)});
}

// sysfs marks a loop device's file "(deleted)" once the name it was attached
// by is gone; a file by that name now (put back, or another link) is still
// taken as the one it reads: the safe side.
TEST_F(FakeSystem, ALoopDevicesFileUnderADeletedNameIsTheSameDevice) {
    const fs::path image = dir.path() / "relinked.img";
    WriteFilled(image, kMiB, 0);
    sys.Loop("loop7", makedev(7, 7), image.string() + " (deleted)");
    CloneEndpoint file, loop = Block(makedev(7, 7), kMiB, "/dev/loop7");
    std::string error;
    ASSERT_TRUE(DescribeCloneEndpoint(image.string(), file, error)) << error;
    EXPECT_EQ(CheckCloneTarget(loop, file, view).verdict, Verdict::OnSource);
    EXPECT_EQ(CheckCloneTarget(file, loop, view).verdict, Verdict::OnSource);
}

TEST_F(FakeSystem, EachRefusalHasItsOwnVerdictAndMessage) {
    struct Case {
        const char* what;
        uint64_t root;
        std::vector<MountRecord> mounts;
        CloneEndpoint source, target;
        Verdict want;
        unsigned messageId;
    };
    const uint64_t sda = makedev(8, 0), sdb = makedev(8, 16), sdc = makedev(8, 32), sdd = makedev(8, 48);
    CloneEndpoint big4k = Block(sdc, 64 * kMiB);
    big4k.sectorSize = 4096;
    const Case cases[] = {
        {"clean pair", makedev(8, 1), {}, Block(sdb, 32 * kMiB), Block(sdc, 32 * kMiB), Verdict::Ok, 0},
        {"same disk",
         0,
         {},
         Block(sdb, 32 * kMiB),
         Block(sdb, 64 * kMiB),
         Verdict::OnSource,
         IDS_SAME_SOURCE_AND_DESTINATION},
        {"source is a partition of the target",
         0,
         {},
         Block(makedev(8, 17), kMiB),
         Block(sdb, 64 * kMiB),
         Verdict::OnSource,
         IDS_SAME_SOURCE_AND_DESTINATION},
        {"target is a partition",
         0,
         {},
         Block(sdc, kMiB),
         Block(makedev(8, 17), 64 * kMiB),
         Verdict::NotWholeDisk,
         IDS_CLONE_TARGET_NOT_WHOLE_DISK},
        {"root on a partition of the target",
         makedev(8, 1),
         {},
         Block(sdc, kMiB),
         Block(sda, 64 * kMiB),
         Verdict::SystemDisk,
         IDS_SYSTEM_DISK_AS_DESTINATION},
        {"root on a mapped device over the target",
         makedev(253, 0),
         {},
         Block(sdc, kMiB),
         Block(sda, 64 * kMiB),
         Verdict::SystemDisk,
         IDS_SYSTEM_DISK_AS_DESTINATION},
        {"system disk also too small: system wins",
         makedev(8, 2),
         {},
         Block(sdc, 64 * kMiB),
         Block(sda, kMiB),
         Verdict::SystemDisk,
         IDS_SYSTEM_DISK_AS_DESTINATION},
        {"a partition of the target mounted",
         0,
         {{makedev(8, 17), "/dev/sdb1", "/media/b"}},
         Block(sdc, kMiB),
         Block(sdb, 64 * kMiB),
         Verdict::Mounted,
         IDS_CLONE_TARGET_MOUNTED},
        {"swap on the target",
         0,
         {{sdc, "/dev/sdc", "[swap]"}},
         Block(sdb, kMiB),
         Block(sdc, 64 * kMiB),
         Verdict::Mounted,
         IDS_CLONE_TARGET_MOUNTED},
        {"a partition held by an array",
         0,
         {},
         Block(sdb, kMiB),
         Block(sdd, 64 * kMiB),
         Verdict::Mounted,
         IDS_CLONE_TARGET_MOUNTED},
        {"mounts elsewhere do not count",
         makedev(8, 1),
         {{makedev(8, 2), "/dev/sda2", "/home"}},
         Block(sdb, kMiB),
         Block(sdc, kMiB),
         Verdict::Ok,
         0},
        {"one sector too small",
         0,
         {},
         Block(sdb, 32 * kMiB),
         Block(sdc, 32 * kMiB - 512),
         Verdict::TooSmall,
         IDS_DESTINATION_TOO_SMALL},
        {"other sector size",
         0,
         {},
         Block(sdb, 32 * kMiB),
         big4k,
         Verdict::SectorSizeDiffers,
         IDS_CLONE_SECTOR_SIZE_DIFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view.rootDevice = c.root;
        view.mounts = c.mounts;
        const CloneCheck check = CheckCloneTarget(c.source, c.target, view);
        EXPECT_EQ(check.verdict, c.want);
        if (c.messageId != 0) EXPECT_EQ(check.message, LoadString(c.messageId));
        else EXPECT_TRUE(check.message.empty());
    }
}

// ---- clones of image disks -----------------------------------------------------------------

struct CloneFixture : ::testing::Test {
    test::TempDir dir;
    AppState app;
    RecordingProgress progress;
    std::atomic<int> abort{0};
    void SetUp() override { progress.abort = &abort; }
    void TearDown() override { SetDeviceMap(DeviceMap{}); }
    CloneResult Run(CloneRequest request) {
        request.retryDelayMs = 0;
        if (!request.view) request.view = ReadCloneSystemView();
        if (!request.openSource) request.openSource = SourceOpenerFor(app, SOURCE_LOCAL);  // as the window does
        request.log = &app.m_log;
        return CloneDisk(request, progress, abort);
    }
};

constexpr uint64_t kCloneDiskSectors = 5000;  // cells of 3 sectors, the last ones shorter

TEST_F(CloneFixture, ImageDiskClonedToASameSizeImageFileAndToAnAttachedDisk) {
    const fs::path source = dir.path() / "source.img", target = dir.path() / "target.img",
                   target2 = dir.path() / "target2.img";
    WritePatternFile(source, kCloneDiskSectors);
    WriteFilled(target, kCloneDiskSectors * 512, 0x5A);
    WriteFilled(target2, kCloneDiskSectors * 512 + 4096, 0x5A);
    MapImages({source, target2});

    CloneRequest byPath;
    byPath.sourceDisk = 0;
    byPath.targetPath = target.string();
    const CloneResult r = Run(byPath);
    ASSERT_EQ(r.outcome, CloneOutcome::Completed) << r.error << " " << r.check.message;
    EXPECT_EQ(r.sectorsDone, kCloneDiskSectors);
    EXPECT_EQ(r.badSectors, 0u);
    EXPECT_FALSE(r.targetIsBlockDevice);
    EXPECT_EQ(ReadAll(target), ReadAll(source));
    EXPECT_EQ(progress.block, 3u);
    for (size_t cell = 0; cell < kBlockMapCells; ++cell) EXPECT_EQ(progress.model.At(cell), BlockCellState::Done);
    ASSERT_GE(progress.lines.size(), 4u);
    EXPECT_EQ(progress.lines[0], std::make_pair(std::string("Disk cloning process started"), true));
    EXPECT_TRUE(progress.Logged(LoadString(IDS_SOURCE_DISK) + source.string()));
    EXPECT_EQ(progress.lines.back().first.rfind(LoadString(IDS_CLONING_COMPLETED_AT), 0), 0u);
    EXPECT_FALSE(progress.Logged(LoadString(IDS_CLONE_SHARED_IDENTIFIERS)));

    // Disk 1 (an attached image, larger by 8 sectors): the copy, then the old bytes.
    CloneRequest byDisk;
    byDisk.sourceDisk = 0;
    byDisk.targetDisk = 1;
    ASSERT_EQ(Run(byDisk).outcome, CloneOutcome::Completed);
    std::vector<uint8_t> got = ReadAll(target2);
    const std::vector<uint8_t> want = ReadAll(source);
    ASSERT_EQ(got.size(), want.size() + 4096);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_TRUE(
        std::all_of(got.begin() + static_cast<long>(want.size()), got.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Disks attached through MORVANE_ATTACH_IMAGES, found by their paths.
TEST_F(CloneFixture, ClonesDisksAttachedThroughTheEnvironment) {
    const fs::path source = dir.path() / "env-source.img", target = dir.path() / "env-target.img";
    WritePatternFile(source, 3000);
    WriteFilled(target, 3000 * 512, 0);
    ::setenv(kAttachImagesEnv, (source.string() + ":" + target.string()).c_str(), 1);
    RefreshDeviceMap();
    ::unsetenv(kAttachImagesEnv);
    int src = -1, dst = -1;
    for (const DiskEntry& d : CurrentDeviceMap()->disks) {
        if (d.devicePath == source.string()) src = d.driveByte - 0x80;
        if (d.devicePath == target.string()) dst = d.driveByte - 0x80;
    }
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    EXPECT_TRUE(CheckCloneDisks(src, dst, ReadCloneSystemView()).ok());
    EXPECT_EQ(CheckCloneDisks(src, src, ReadCloneSystemView()).verdict, Verdict::OnSource);
    EXPECT_EQ(CheckCloneDisks(dst, src, ReadCloneSystemView()).verdict, Verdict::Ok);  // equal sizes
    const CloneCheck missing = CheckCloneDisks(src, 127, ReadCloneSystemView());
    EXPECT_EQ(missing.verdict, Verdict::CannotOpen);
    EXPECT_EQ(missing.message.rfind(LoadString(IDS_CLONE_CANNOT_OPEN), 0), 0u);
    CloneRequest request;
    request.sourceDisk = src;
    request.targetDisk = dst;
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Completed) << r.error << r.check.message;
    EXPECT_EQ(ReadAll(target), ReadAll(source));
}

TEST_F(CloneFixture, RefusalsWriteNothing) {
    const fs::path source = dir.path() / "source.img", small = dir.path() / "small.img";
    WritePatternFile(source, 2000);
    WriteFilled(small, 2000 * 512 - 512, 0x11);
    MapImages({source, small});
    struct Case {
        const char* what;
        int targetDisk;
        std::string targetPath;
        Verdict want;
    };
    const Case cases[] = {
        {"same disk number", 0, "", Verdict::OnSource},
        {"the source's own file", -1, source.string(), Verdict::OnSource},
        {"one sector short", 1, "", Verdict::TooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        progress.lines.clear();
        CloneRequest request;
        request.sourceDisk = 0;
        request.targetDisk = c.targetDisk;
        request.targetPath = c.targetPath;
        const CloneResult r = Run(request);
        EXPECT_EQ(r.outcome, CloneOutcome::Refused);
        EXPECT_EQ(r.check.verdict, c.want);
        EXPECT_TRUE(progress.Logged(CloneCheckText(c.want)));
        EXPECT_FALSE(progress.Logged(LoadString(IDS_CLONING_STARTED_AT)));
    }
    EXPECT_EQ(ReadAll(small), std::vector<uint8_t>(2000 * 512 - 512, 0x11));
    std::vector<uint8_t> want(2000 * 512);
    TestSource pattern(2000);
    for (uint64_t s = 0; s < 2000; ++s) pattern.Fill(s, want.data() + s * 512);
    EXPECT_EQ(ReadAll(source), want);
}

// ---- faults --------------------------------------------------------------------------------------

// Unreadable sectors are written as zeros and named as ranges as the pass
// finds them, with no pause and no second read on the spot; once the pass
// has copied the whole disk, each range is read once more (as a range, then
// sector by sector), its cells shown in progress again, and what reads then
// (sectors that failed for a while) is written in place of its zeros. Reads
// are counted, not timed.
TEST_F(CloneFixture, UnreadableRangesAreReadOnceMoreAfterThePass) {
    auto source = std::make_shared<TestSource>(6000);
    source->bad = {7, 2048, 2049, 5999};
    // Failing twice: in their piece and alone in the pass; read in the second try.
    source->weak = {{3000, 2}, {4500, 2}, {4501, 2}, {4502, 2}, {4503, 2}};
    auto writer = std::make_shared<MemoryWriter>(6000 * 512);
    CloneRequest request;
    request.sourceDisk = 0;
    request.openSource = test::Serving(source);
    request.targetOverride = writer;
    request.targetOverrideBytes = writer->data.size();
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Completed) << r.error << r.check.message;
    EXPECT_EQ(r.badSectors, 4u);
    EXPECT_EQ(r.badRanges, (std::vector<SectorRange>{{7, 1}, {2048, 2}, {5999, 1}}));
    std::array<uint8_t, 512> want{};
    for (uint64_t s = 0; s < 6000; ++s) {
        if (source->bad.count(s)) want.fill(0);
        else source->Fill(s, want.data());
        ASSERT_EQ(std::memcmp(writer->data.data() + s * 512, want.data(), 512), 0) << "sector " << s;
    }

    // The pass ends with the read of the last cell; every second try comes after it.
    const auto reads = source->Reads();
    size_t passEnd = 0;
    while (passEnd < reads.size() && reads[passEnd].first + reads[passEnd].second < 6000) ++passEnd;
    ASSERT_LT(passEnd, reads.size());
    std::vector<size_t> aloneOf7;
    for (size_t i = 0; i < reads.size(); ++i)
        if (reads[i] == std::make_pair(uint64_t{7}, uint64_t{1})) aloneOf7.push_back(i);
    ASSERT_EQ(aloneOf7.size(), 2u);  // once in the pass, once in the second try
    EXPECT_LT(aloneOf7[0], passEnd);
    EXPECT_GT(aloneOf7[1], passEnd);
    const std::vector<std::pair<uint64_t, uint64_t>> again(reads.begin() + static_cast<long>(passEnd) + 1, reads.end());
    for (const auto& range : std::vector<std::pair<uint64_t, uint64_t>>{{7, 1}, {2048, 2}, {3000, 1}, {4500, 4}})
        EXPECT_NE(std::find(again.begin(), again.end(), range), again.end()) << range.first;

    const std::string named = LoadString(IDS_SURFACE_UNREADABLE_SECTORS),
                      second = LoadString(IDS_CLONE_READ_ON_SECOND_TRY);
    for (const char* range : {"7", "2048 - 2049 (2)", "3000", "4500 - 4503 (4)", "5999"})
        EXPECT_TRUE(progress.Logged(named + range)) << range;
    EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_READING_AGAIN) + "9 sector(s) in 5 range(s)"));
    EXPECT_EQ(test::NamedSectors(progress.lines, second), (std::set<uint64_t>{3000, 4500, 4501, 4502, 4503}));
    EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_UNREADABLE_SECTORS) + "4"));

    // The cells read again are shown in progress, then as the second try left them.
    const auto lastTwo = [&](uint64_t sector) {
        std::vector<BlockCellState> seen;
        for (const auto& [cell, state] : progress.events)
            if (cell == sector / progress.block) seen.push_back(state);
        return seen.size() < 2 ? seen : std::vector<BlockCellState>(seen.end() - 2, seen.end());
    };
    EXPECT_EQ(lastTwo(7), (std::vector<BlockCellState>{BlockCellState::Processing, BlockCellState::Bad}));
    EXPECT_EQ(lastTwo(3000), (std::vector<BlockCellState>{BlockCellState::Processing, BlockCellState::Done}));
    EXPECT_EQ(progress.model.At(4501 / progress.block), BlockCellState::Done);
    EXPECT_EQ(progress.model.At(2048 / progress.block), BlockCellState::Bad);
    EXPECT_EQ(progress.model.At(1000 / progress.block), BlockCellState::Done);
}

// More separate unreadable ranges than the log names: the log stops naming
// them at its limit, but the second try reads every one, those past the
// limit too, and writes what reads then.
TEST_F(CloneFixture, TheSecondTryReadsEveryRangeNotOnlyThoseTheLogNames) {
    constexpr uint64_t kRanges = disktools::kRangeLimit + 904, kSectors = 2 * kRanges + 100;
    auto source = std::make_shared<TestSource>(kSectors);
    // Every odd sector fails in the pass, each a range of its own; every
    // other one of them reads on the second try.
    std::set<uint64_t> stayBad;
    for (uint64_t i = 0; i < kRanges; ++i) {
        const uint64_t sector = 2 * i + 1;
        if (i % 2 == 0) source->weak[sector] = 2;  // its piece and itself in the pass
        else {
            source->bad.insert(sector);
            stayBad.insert(sector);
        }
    }
    auto writer = std::make_shared<MemoryWriter>(kSectors * 512);
    CloneRequest request;
    request.sourceDisk = 0;
    request.openSource = test::Serving(source);
    request.targetOverride = writer;
    request.targetOverrideBytes = writer->data.size();
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Completed) << r.error << r.check.message;

    EXPECT_TRUE(progress.Logged(LoadString(IDS_SURFACE_UNREADABLE_SECTORS) + "904 " +
                                LoadString(IDS_SURFACE_RANGES_NOT_LISTED)));
    const std::string again = std::to_string(kRanges) + " sector(s) in " + std::to_string(kRanges) + " range(s)";
    EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_READING_AGAIN) + again));
    EXPECT_EQ(r.badSectors, stayBad.size());
    std::set<uint64_t> resultBad;
    for (const SectorRange& range : r.badRanges)
        for (uint64_t s = range.first; s < range.first + range.count; ++s) resultBad.insert(s);
    EXPECT_EQ(resultBad, stayBad);
    // Every sector as the source gives it now, the ones past the limit too.
    std::array<uint8_t, 512> want{};
    size_t wrong = 0;
    uint64_t firstWrong = 0;
    for (uint64_t s = 0; s < kSectors; ++s) {
        if (stayBad.count(s)) want.fill(0);
        else source->Fill(s, want.data());
        if (std::memcmp(writer->data.data() + s * 512, want.data(), 512) != 0 && wrong++ == 0) firstWrong = s;
    }
    EXPECT_EQ(wrong, 0u) << "first at sector " << firstWrong;
}

// A stop during the second try ends it there: the ranges after it stay
// zeros and unreadable, and the clone says it was stopped.
TEST_F(CloneFixture, AStopDuringTheSecondTryLeavesTheRestAsZeros) {
    auto source = std::make_shared<TestSource>(6000);
    source->weak = {{7, 2}, {3000, 2}};
    auto writer = std::make_shared<MemoryWriter>(6000 * 512);
    CloneRequest request;
    request.sourceDisk = 0;
    request.openSource = test::Serving(source);
    request.targetOverride = writer;
    request.targetOverrideBytes = writer->data.size();
    progress.stopAtReading = 1500 + 1;  // the pass reads 1500 cells of 4 sectors, then the first range again
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Stopped) << r.error;
    EXPECT_EQ(r.sectorsDone, 6000u);
    EXPECT_EQ(r.badSectors, 1u);
    EXPECT_EQ(r.badRanges, (std::vector<SectorRange>{{3000, 1}}));
    std::array<uint8_t, 512> want{};
    source->Fill(7, want.data());
    EXPECT_EQ(std::memcmp(writer->data.data() + 7 * 512, want.data(), 512), 0);
    const std::array<uint8_t, 512> zeros{};
    EXPECT_EQ(std::memcmp(writer->data.data() + 3000 * 512, zeros.data(), 512), 0);
    EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONING_STOPPED_AT)));
}

TEST_F(CloneFixture, FailedShortOrUnsyncedWritesStopTheCloneAndNeverSayCompleted) {
    struct Case {
        const char* what;
        uint64_t sectors;
        uint64_t failAt;
        size_t shortBy;
        int syncError;
        uint64_t writebackFailAt;
        uint64_t wantSector;
        const char* wantText;
    };
    constexpr uint64_t kNever = UINT64_MAX;
    const Case cases[] = {
        {"write error", 6000, 4096 * 512, 0, 0, kNever, 4096, "Input/output error"},
        {"short write", 6000, 2048 * 512, 512, 0, kNever, 2048, "short write"},
        {"sync error", 6000, kNever, 0, EIO, kNever, 6000, "Input/output error"},
        // Pieces go to the medium while the copy goes on: one whose
        // writeback fails ends the clone at its first sector.
        {"writeback error", 80000, kNever, 0, 0, 5000 * 512, 4096, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        progress = RecordingProgress{};
        progress.abort = &abort;
        auto writer = std::make_shared<MemoryWriter>(c.sectors * 512);
        writer->failAt = c.failAt;
        writer->shortBy = c.shortBy;
        writer->syncError = c.syncError;
        writer->writebackFailAt = c.writebackFailAt;
        CloneRequest request;
        request.sourceDisk = 0;
        request.openSource = test::Serving(std::make_shared<TestSource>(c.sectors));
        request.targetOverride = writer;
        request.targetOverrideBytes = writer->data.size();
        const CloneResult r = Run(request);
        EXPECT_EQ(r.outcome, CloneOutcome::WriteFailed);
        EXPECT_EQ(r.failedSector, c.wantSector);
        EXPECT_NE(r.error.find(c.wantText), std::string::npos) << r.error;
        EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_WRITE_FAILED) + std::to_string(c.wantSector)));
        EXPECT_FALSE(progress.Logged(LoadString(IDS_CLONING_COMPLETED_AT)));
        EXPECT_GE(writer->syncs, 1);
        if (c.syncError == 0) {
            EXPECT_EQ(r.sectorsDone, c.wantSector);
            EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_SECTORS_COPIED) + std::to_string(c.wantSector) + " / " +
                                        std::to_string(c.sectors)));
        }
        if (c.writebackFailAt != kNever) {
            // Every piece written was started on its way; the waits went in
            // order from the first piece up to the one that failed.
            const std::vector<std::pair<uint64_t, uint64_t>> waited = {
                {0, 2048 * 512}, {2048 * 512, 2048 * 512}, {4096 * 512, 2048 * 512}};
            EXPECT_EQ(writer->waited, waited);
            // Whole 1 MiB pieces, in order, none of them written again:
            // the map's cells end inside pages here.
            ASSERT_FALSE(writer->started.empty());
            uint64_t next = 0;
            for (auto [offset, length] : writer->started) {
                EXPECT_EQ(offset, next);
                EXPECT_EQ(length % (2048 * 512), 0u);
                next = offset + length;
            }
            EXPECT_NE(progress.block * 512 % 4096, 0u);
            EXPECT_EQ(writer->pagesWrittenAgain, 0);
            // The map: the failed piece's cell bad, the cell the copy was at not copied.
            EXPECT_EQ(progress.model.At(4096 / progress.block), BlockCellState::Bad);
            ASSERT_FALSE(progress.events.empty());
            EXPECT_EQ(progress.events.back().second, BlockCellState::Pending);
            EXPECT_GT(progress.events.back().first, 4096 / progress.block);
        }
    }
}

TEST_F(CloneFixture, StopLeavesTheLogTellingHowFarItGot) {
    auto source = std::make_shared<TestSource>(20000);
    auto writer = std::make_shared<MemoryWriter>(20000 * 512);
    progress.stopAtDone = 4000;  // stops after the piece that passes 4000 sectors
    CloneRequest request;
    request.sourceDisk = 0;
    request.openSource = test::Serving(source);
    request.targetOverride = writer;
    request.targetOverrideBytes = writer->data.size();
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Stopped);
    EXPECT_GE(r.sectorsDone, 4000u);
    EXPECT_LT(r.sectorsDone, 4000u + 2048u + 12u);
    const std::string howFar = LoadString(IDS_CLONE_SECTORS_COPIED) + std::to_string(r.sectorsDone) + " / 20000";
    ASSERT_GE(progress.lines.size(), 2u);
    EXPECT_EQ(progress.lines[progress.lines.size() - 2].first.rfind(LoadString(IDS_CLONING_STOPPED_AT), 0), 0u);
    EXPECT_EQ(progress.lines.back().first.rfind(howFar, 0), 0u) << progress.lines.back().first;
    EXPECT_FALSE(progress.Logged(LoadString(IDS_CLONING_COMPLETED_AT)));
    // Copied up to there, untouched after.
    std::array<uint8_t, 512> want{};
    source->Fill(r.sectorsDone - 1, want.data());
    EXPECT_EQ(std::memcmp(writer->data.data() + (r.sectorsDone - 1) * 512, want.data(), 512), 0);
    EXPECT_EQ(writer->data[r.sectorsDone * 512], 0xAB);
}

// A source of more than 2^32 sectors keeps its 64-bit count and block size.
TEST_F(CloneFixture, SourcesBeyond32BitSectorCountsAreNotTruncated) {
    const uint64_t sectors = (1ull << 32) + 4096;
    progress.stopAtDone = 1;
    CloneRequest request;
    request.sourceDisk = 0;
    request.openSource = test::Serving(std::make_shared<TestSource>(sectors));
    request.targetOverride = std::make_shared<MemoryWriter>(4096 * 512);
    request.targetOverrideBytes = sectors * 512;
    // Writes go to a buffer of 4096 sectors only: the stop comes first.
    const CloneResult r = Run(request);
    EXPECT_EQ(r.outcome, CloneOutcome::Stopped);
    EXPECT_EQ(r.sectorsTotal, sectors);
    EXPECT_EQ(progress.block, (sectors - 1) / 1763 + 1);
    EXPECT_EQ(progress.lastTotal, sectors);
}

// ---- loop devices -------------------------------------------------------------------------

TEST_F(CloneFixture, ImageDiskClonedToALoopDeviceEqualsByteForByte) {
    const fs::path source = dir.path() / "source.img", backing = dir.path() / "loop.bin";
    // A partitioned source, so that the reread has a table to find.
    WritePatternFile(source, 8192);
    if (std::system(("printf 'start=2048, size=4096, type=c\\n' | sfdisk -q '" + source.string() + "' >/dev/null 2>&1")
                        .c_str()) != 0)
        SKIP_UNLESS_CI() << "sfdisk is not available";
    WriteFilled(backing, 8192 * 512, 0x33);
    CloneLoopDevice loop(backing, true);
    SKIP_WITHOUT_LOOP(loop);
    MapImages({source});
    CloneRequest request;
    request.sourceDisk = 0;
    request.targetPath = loop.path;
    const CloneResult r = Run(request);
    ASSERT_EQ(r.outcome, CloneOutcome::Completed) << r.error << r.check.message << r.check.detail;
    EXPECT_TRUE(r.targetIsBlockDevice);
    EXPECT_EQ(r.rereadError, 0);
    EXPECT_TRUE(progress.Logged(LoadString(IDS_CLONE_SHARED_IDENTIFIERS)));
    // Read back through the device itself, as cmp would.
    const std::vector<uint8_t> want = ReadAll(source);
    std::vector<uint8_t> got(want.size());
    std::unique_ptr<DeviceHandle> h = OpenRawDevice(loop.path);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ReadAt(*h, 0, got.data(), got.size()));
    EXPECT_EQ(got, want);
}

TEST_F(CloneFixture, RealLoopDevicesMountedSystemPartitionAndBackingFileAreRefused) {
    const fs::path source = dir.path() / "source.img", backing = dir.path() / "target.bin";
    WritePatternFile(source, 4096);
    WriteFilled(backing, 32 * kMiB, 0);
    if (std::system(
            ("printf 'start=2048, type=c\\n' | sfdisk -q '" + backing.string() + "' >/dev/null 2>&1").c_str()) != 0)
        SKIP_UNLESS_CI() << "sfdisk is not available";
    CloneLoopDevice loop(backing, true);
    SKIP_WITHOUT_LOOP(loop);
    CloneLoopDevice sourceLoop(source);
    SKIP_WITHOUT_LOOP(sourceLoop);
    const std::string part = PartitionNode(loop.path, 1, dir.path());
    CloneEndpoint src, target, partition, sourceFile, sourceDev;
    std::string error;
    ASSERT_TRUE(DescribeCloneEndpoint(source.string(), src, error)) << error;
    ASSERT_TRUE(DescribeCloneEndpoint(loop.path, target, error)) << error;
    ASSERT_TRUE(DescribeCloneEndpoint(sourceLoop.path, sourceDev, error)) << error;
    CloneSystemView view = ReadCloneSystemView();
    EXPECT_TRUE(CheckCloneTarget(src, target, view).ok());

    // The running system injected onto the target's partition.
    CloneSystemView system = view;
    if (!part.empty() && DescribeCloneEndpoint(part, partition, error)) {
        EXPECT_EQ(CheckCloneTarget(src, partition, view).verdict, Verdict::NotWholeDisk);
        system.rootDevice = partition.rdev;
        EXPECT_EQ(CheckCloneTarget(src, target, system).verdict, Verdict::SystemDisk);
    }
    system.rootDevice = target.rdev;
    EXPECT_EQ(CheckCloneTarget(src, target, system).verdict, Verdict::SystemDisk);
    // The loop device reading the source file, and the source file itself as a destination.
    EXPECT_EQ(CheckCloneTarget(src, sourceDev, view).verdict, Verdict::OnSource);
    EXPECT_EQ(CheckCloneTarget(sourceDev, src, view).verdict, Verdict::OnSource);

    // A real mount of the partition.
    const fs::path mnt = dir.path() / "mnt";
    fs::create_directory(mnt);
    if (part.empty() || std::system(("mkfs.ext2 -q -F '" + part + "' >/dev/null 2>&1").c_str()) != 0 ||
        ::mount(part.c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot make and mount a file system here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mnt};
    const CloneCheck mounted = CheckCloneTarget(src, target, ReadCloneSystemView());
    EXPECT_EQ(mounted.verdict, Verdict::Mounted);
    EXPECT_NE(mounted.detail.find(mnt.string()), std::string::npos) << mounted.detail;
    // The whole clone refuses it too, and the device keeps its bytes.
    MapImages({source});
    CloneRequest request;
    request.sourceDisk = 0;
    request.targetPath = loop.path;
    const CloneResult r = Run(request);
    EXPECT_EQ(r.outcome, CloneOutcome::Refused);
    EXPECT_EQ(r.check.verdict, Verdict::Mounted);
    EXPECT_TRUE(fs::is_directory(mnt));
}

}  // namespace
}  // namespace morvane
