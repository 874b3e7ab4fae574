// Saving to a folder on the remote agent's machine after a scan of an NTFS
// volume the test agent serves: compressed files (LZNT1, written through
// ntfs-3g into a folder marked compressed) reach the agent's folder with the
// bytes icat gives, in Quick and in Advance alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "AgentProcess.h"
#include "NtfsInitializedVolume.h"
#include "NtfsPeerScan.h"
#include "Sha256.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/RemoteHost.h"
#include "app/SaveHost.h"
#include "app/ScanWorker.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "engines/RegisterEngines.h"
#include "platform/Text.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// A folder ntfs-3g compresses (its files inherit the attribute), holding
// text that compresses well, bytes that do not (stored units), files whose
// units alternate between the two, and one smaller than a unit; plain files
// after them, so that the records around theirs hold files of both kinds.
// The bytes come from a seeded generator, the same on every run.
constexpr char kPackedFiles[] = R"sh(
mkdir packed && setfattr -n system.ntfs_attrib_be -v 0x00000800 packed || exit 1
python3 - <<'EOF' || exit 1
import random
r = random.Random(90)
def noise(n): return bytes(r.getrandbits(8) for _ in range(n))
def text(n, tag): return (''.join('%s line %06d\n' % (tag, i) for i in range(n // 16 + 1))).encode()[:n]
unit = 65536
files = {
    'packed/text.txt': text(300000, 'text'),
    'packed/noise.bin': noise(150000),
    'packed/mixed.bin': b''.join(text(unit, 'u%d' % k) if k % 3 != 2 else noise(unit) for k in range(7)) + b'tail',
    'packed/small.txt': text(3000, 'small'),
    'packed/half.bin': text(unit + 1000, 'half') + noise(unit // 2),
    'packed/zeros.bin': bytes(200000) + text(5000, 'end'),
}
for k in range(24):
    files['plain-%02d.txt' % k] = text(20000 + k, 'plain %d' % k)
for name, data in files.items():
    with open(name, 'wb') as f: f.write(data)
EOF
)sh";

// Scans remote volume 1 of the agent at `host` in `mode` and saves every
// found file into C:\saved on the agent's machine.
void ScanAndSave(const std::string& host, int mode, SaveRunTotals& totals) {
    AppState app;
    struct Release {
        AppState& app;
        ~Release() {
            ReleaseAgentClient(app);
            FreeDriveList(app.source.m_pDriveList);
        }
    } release{app};
    std::string error;
    RecordingQuestionSink messages(ANSWER_NO);
    DriveNode* node = ConnectRemoteSource(app, host, 1, error, &messages);
    ASSERT_NE(node, nullptr) << error;
    app.remote.m_pAgentClient->SetIoTimeoutMs(10000);
    const VolumeDetail* v = node->Volume();
    app.source.m_pCurrentDrive = node;
    app.scan.m_nScanMode = mode;
    app.scan.m_nAdvanceFsChoice = SCAN_AS_NTFS;
    app.source.m_llRangeStart = v->startSector;
    app.source.m_llRangeEnd = v->startSector + v->sectorCount;
    FoundListOf(app).SetNextTypeNodeId(-16);
    RegisterBuiltInEngines();
    NullScanProgress progress;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanThreadOptions options;
    options.questions = &questions;
    ScanThreadProc(app, progress, options);
    ASSERT_GT(FoundListOf(app).Count(), 1u) << "the remote scan found nothing";
    SaveRequest r;
    r.m_nSaveDestKind = SAVE_DEST_REMOTE;
    r.m_szSaveDestPath = "C:\\saved";
    RecordingQuestionSink answers(ANSWER_NO);
    SaveAllFound(SaveJobOf(app, r), progress, answers, &totals);
}

// Starts an agent serving `disk` with its files in `sandbox` and saves what
// a scan in `mode` finds there (ScanAndSave); call through
// ASSERT_NO_FATAL_FAILURE.
void SaveThroughAgent(const fs::path& disk, const fs::path& sandbox, int mode, SaveRunTotals& totals) {
    fs::create_directories(sandbox);
    AgentProcess agent({disk.string()}, sandbox.string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    ScanAndSave(agent.HostPort(), mode, totals);
    ASSERT_FALSE(totals.runFailed) << totals.failure;
}

class NtfsAgentSave : public PeerCheckedScan {};

// Every compressed file (and the plain one) is written on the agent's
// machine with the bytes icat gives; nothing but the file system's own files
// is left out.
TEST_F(NtfsAgentSave, CompressedFilesAreDecompressedInEveryMode) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint", "setfattr", "sfdisk", "python3"})
        REQUIRE_TOOL(tool);
    image_ = tmp_.path() / "volume.img";
    const std::string why = MakeNtfs3gVolume(image_, "32M", "", kPackedFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    peers_ = PeerFiles(image_);
    ASSERT_EQ(peers_.size(), 30u);
    const fs::path disk = tmp_.path() / "disk.img";
    ASSERT_EQ(PartitionDisk(image_, disk), "");
    SetReconnectQuestionDelayMs(0);

    for (const auto& [name, mode] : {std::pair{"quick", SCAN_QUICK}, std::pair{"advance", SCAN_ADVANCED}}) {
        SCOPED_TRACE(name);
        const fs::path sandbox = tmp_.path() / (std::string("sandbox-") + name);
        SaveRunTotals totals;
        ASSERT_NO_FATAL_FAILURE(SaveThroughAgent(disk, sandbox, mode, totals));
        EXPECT_EQ(totals.failed + totals.partial, 0) << totals.status;
        size_t compressed = 0;
        for (const auto& [inode, f] : peers_) {
            for (const std::string& path : f.paths) {
                EXPECT_EQ(Sha256OfFile(sandbox / "C" / "saved" / path), f.sha) << path;
                if (path.rfind("packed/", 0) == 0) ++compressed;
            }
        }
        EXPECT_EQ(compressed, 6u);
    }
}

// Deleted compressed files whose clusters a new file took (D/ compressed,
// the volume filled, 50 of its files deleted, a new file written into their
// space): the agent's copy of each is what the local save writes (the units
// that lost a cluster as zeros, a file with no cluster of its own empty).
constexpr char kTakenPackedFiles[] = R"sh(
mkdir D N && setfattr -n system.ntfs_attrib_be -v 0x00000800 D || exit 1
for i in $(seq 10 69); do (head -c 40000 /dev/urandom; seq 1 5000) > D/old_$i.bin || exit 1; done
head -c 20M /dev/urandom > pad.bin 2>/dev/null
rm D/old_1* D/old_2* D/old_3* D/old_4* D/old_5* || exit 1
head -c 614400 /dev/urandom > N/fill.bin || exit 1
)sh";

TEST_F(NtfsAgentSave, DeletedCompressedFilesLeaveOutClustersOthersTook) {
    for (const char* tool : {"fls", "icat", "mkntfs", "ntfs-3g", "mountpoint", "setfattr", "sfdisk"})
        REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    image_ = tmp_.path() / "taken.img";
    const std::string why = MakeNtfs3gVolume(image_, "16M", "-c 4096", kTakenPackedFiles);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    // The local save, as the reference.
    const fs::path local = tmp_.path() / "local";
    const DriverRun r = RunDriverBinary(SCAN_IMAGE_PATH,
                                        Quote(image_.string()) + " --mode quick --log --save " + Quote(local.string()));
    ASSERT_NE(r.err.find("are not its data and are saved as zeros"), std::string::npos) << r.err;
    ASSERT_NE(r.err.find("data is overwritten"), std::string::npos) << r.err;
    const std::map<std::string, std::string> deleted = ListedFiles(r.out, "deleted");
    ASSERT_GE(deleted.size(), 40u) << r.out;

    const fs::path disk = tmp_.path() / "taken-disk.img";
    ASSERT_EQ(PartitionDisk(image_, disk), "");
    SetReconnectQuestionDelayMs(0);
    const fs::path sandbox = tmp_.path() / "sandbox-taken";
    SaveRunTotals totals;
    ASSERT_NO_FATAL_FAILURE(SaveThroughAgent(disk, sandbox, SCAN_QUICK, totals));
    size_t whole = 0;
    for (const auto& [path, size] : deleted) {
        SCOPED_TRACE(path);
        const std::string bytes = ReadText(local / path);
        EXPECT_EQ(ReadText(sandbox / "C" / "saved" / path), bytes);
        if (bytes.size() == std::stoull(size) && bytes.find_first_not_of('\0') != std::string::npos) ++whole;
    }
    EXPECT_GT(whole, 0u);
}

// Files whose initialized size is below their size (NtfsInitializedVolume.h):
// the agent writes each at its size with zeros past the initialized size, as
// icat reads it.
TEST_F(NtfsAgentSave, BytesPastTheInitializedSizeAreZeros) {
    for (const char* tool : {"icat", "mkntfs", "ntfs-3g", "mountpoint", "sfdisk", "python3"}) REQUIRE_TOOL(tool);
    image_ = tmp_.path() / "initialized.img";
    std::map<std::string, uint64_t> records;
    const std::string why = ntfs_initialized::MakeInitializedVolume(image_, records);
    if (!why.empty()) SKIP_UNLESS_CI() << why;
    const fs::path disk = tmp_.path() / "initialized-disk.img";
    ASSERT_EQ(PartitionDisk(image_, disk), "");
    SetReconnectQuestionDelayMs(0);
    const fs::path sandbox = tmp_.path() / "sandbox-initialized";
    SaveRunTotals totals;
    ASSERT_NO_FATAL_FAILURE(SaveThroughAgent(disk, sandbox, SCAN_QUICK, totals));
    EXPECT_EQ(totals.failed + totals.partial, 0) << totals.status;
    for (const ntfs_initialized::Case& c : ntfs_initialized::kCases) {
        SCOPED_TRACE(c.name);
        const std::string icat = RunCommand("icat " + Quote(image_.string()) + " " +
                                            std::to_string(records.at(c.name)));
        ASSERT_EQ(icat, ntfs_initialized::Expected(c)) << "icat reads the record otherwise";
        const std::string bytes = ReadText(sandbox / "C" / "saved" / c.name);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_TRUE(bytes == icat) << "saved bytes differ from icat's";
    }
}

}  // namespace
