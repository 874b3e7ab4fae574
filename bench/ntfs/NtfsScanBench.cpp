// Times the NTFS Quick and Deleted scans on an image and, beside them,
// `fls -r` of The Sleuth Kit on the same image.
//
//   bench-ntfs-scan IMAGE [--rounds N] [--agent] [--quick-only]
// Prints one line per run: what, seconds, items, items/s; for each scan also
// the bytes it read from the image beside the bytes of the $MFT plus the
// index blocks of the folders (what one reading of each structure takes).
// The first round also times the claims table, the second the step after
// the scan that tells which deleted files are overwritten.
// Quick and `fls -r -p` take turns N times (5 unless given); their medians
// and the ratio follow. --agent scans the image (a bare volume) through the
// scan worker twice more, as a local image and through the test agent on
// 127.0.0.1, with the requests the agent was sent. --quick-only runs Quick
// alone N times (for a profiler).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AgentProcess.h"

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/RemoteHost.h"
#include "app/ScanHost.h"
#include "app/ScanWorker.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsVolume.h"
#include "engines/RegisterEngines.h"
#include "platform/ByteReader.h"
#include "remote/RemoteAgentClient.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scan/VolumePlacement.h"

using namespace morvane;

namespace {

// Reads through every CountingSource.
std::atomic<uint64_t> g_reads{0};

// The image file's source, counting the bytes read through it.
class CountingSource final : public BlockSource {
public:
    CountingSource(std::shared_ptr<BlockSource> inner, std::atomic<uint64_t>& bytes)
        : m_inner(std::move(inner)), m_bytes(bytes) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        m_bytes += byteCount;
        ++g_reads;
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }

private:
    std::shared_ptr<BlockSource> m_inner;
    std::atomic<uint64_t>& m_bytes;
};

// Bytes of the $MFT and of the index allocations of the folders in use (as
// their records give them; attribute lists are not followed).
uint64_t MftAndIndexBytes(NtfsEngineContext& ctx) {
    using namespace ntfs;
    uint64_t total = uint64_t{ctx.MftSectors} * 512;
    uint8_t rec[kMaxRecordSize];
    for (uint32_t r = 0; r < ctx.MftRecords(); ++r) {
        if (!NtfsReadMftRecord(ctx, r, rec) || !NtfsFixupRecord(rec) || rec[kRecFlags] != kRecordDirectory) continue;
        const std::span<const uint8_t> bytes = RecordSpan(rec);
        if (const auto a = Attributes(bytes).Find(kAttrIndexAllocation); a && bytes[a->offset + kAttrNonResident])
            total += bytes::Le64(bytes, a->offset + kAttrAllocatedSize);
    }
    return total;
}

// The image as an NTFS volume of its own.
DriveNode ImageVolumeNode(const std::string& image) {
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = image;
    VolumeDetail v;
    v.sectorCount = std::filesystem::file_size(image) / 512;
    v.endSector = v.sectorCount - 1;
    v.fsCode = FS_CODE_NTFS;
    v.fsName = "NTFS";
    node.detail = v;
    return node;
}

double RunScan(const std::string& image, int mode, uint64_t& items, uint64_t& bytesRead,
               uint64_t* structureBytes = nullptr, bool claims = false, bool marks = false) {
    AppState app;
    DriveNode node = ImageVolumeNode(image);
    app.source.m_pCurrentDrive = &node;
    app.scan.m_nScanMode = mode ? SCAN_DELETED : SCAN_QUICK;
    NullScanProgress progress;
    SetCurrentScanSinks(app, &progress, nullptr);
    app.scan.m_pEngineContext = CreateEngine<NtfsEngineContext>(MakeEngineSetup(app, EngineKind::Ntfs));
    EngineContext& ctx = *app.scan.m_pEngineContext;
    FoundListOf(app).SetScanMode(app.scan.m_nScanMode);
    ctx.InitContext();
    std::atomic<uint64_t> counted{0};
    const ImageOpener counting = [&counted](const std::string& path) -> std::shared_ptr<BlockSource> {
        return std::make_shared<CountingSource>(MakeImageFileSource(path), counted);
    };
    ctx.SetVolume(
        OpenVolume(PlaceVolume(EngineKind::Ntfs, mode ? ScanTask::DeletedDeep : ScanTask::Quick, &node, true, false),
                   nullptr, counting));
    auto t0 = std::chrono::steady_clock::now();
    ctx.QuickScan(mode);
    auto t1 = std::chrono::steady_clock::now();
    bytesRead = counted;
    if (claims) {
        // The table of what live items claim, as saving a deleted file first
        // builds it, with the reads it takes.
        const uint64_t before = counted, readsBefore = g_reads;
        const auto c0 = std::chrono::steady_clock::now();
        ntfs::NtfsClusterUseOf(static_cast<NtfsEngineContext&>(ctx));
        const auto c1 = std::chrono::steady_clock::now();
        std::printf("%-22s %9.3f s %9.1f MiB read in %llu reads\n", "claims table",
                    std::chrono::duration<double>(c1 - c0).count(), double(counted - before) / 1048576.0,
                    static_cast<unsigned long long>(g_reads - readsBefore));
    }
    if (marks) {
        // Which deleted files are overwritten, as the scan worker tells it
        // after the scan (building the claims table where a deleted file
        // has clusters to check), with the reads it takes.
        const uint64_t before = counted, readsBefore = g_reads;
        const auto m0 = std::chrono::steady_clock::now();
        ctx.MarkOverwrittenItems();
        const auto m1 = std::chrono::steady_clock::now();
        std::printf("%-22s %9.3f s %9.1f MiB read in %llu reads\n", "overwritten marks",
                    std::chrono::duration<double>(m1 - m0).count(), double(counted - before) / 1048576.0,
                    static_cast<unsigned long long>(g_reads - readsBefore));
    }
    // Records the found list holds, its root included.
    items = FoundListOf(app).Count();
    if (structureBytes) *structureBytes = MftAndIndexBytes(static_cast<NtfsEngineContext&>(ctx));
    SetCurrentScanSinks(app, nullptr, nullptr);
    app.scan.m_pEngineContext.reset();
    app.source.m_pCurrentDrive = nullptr;
    return std::chrono::duration<double>(t1 - t0).count();
}

double RunFls(const std::string& image, const char* flags, uint64_t& lines) {
    std::string cmd = std::string("fls ") + flags + " '" + image + "' 2>/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    lines = 0;
    if (!p) return -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    int rc = pclose(p);
    auto t1 = std::chrono::steady_clock::now();
    return rc == 0 ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

// The Quick scan as the program runs it (the scan worker), of a volume of
// the drive list; seconds, with the items found.
double WorkerQuick(AppState& app, DriveNode* node, uint64_t& items) {
    app.source.m_pCurrentDrive = node;
    app.scan.m_nScanMode = SCAN_QUICK;
    const VolumeDetail* v = node->Volume();
    app.source.m_llRangeStart = v->startSector;
    app.source.m_llRangeEnd = v->startSector + v->sectorCount;
    ScanProgressState progress;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanThreadOptions options;
    options.questions = &questions;
    const auto t0 = std::chrono::steady_clock::now();
    ScanThreadProc(app, progress, options);
    const auto t1 = std::chrono::steady_clock::now();
    items = FoundListOf(app).Count();
    return std::chrono::duration<double>(t1 - t0).count();
}

void Print(const char* what, double seconds, uint64_t items) {
    std::printf("%-22s %9.3f s %9llu items %12.0f items/s\n", what, seconds, static_cast<unsigned long long>(items),
                seconds > 0 ? items / seconds : 0.0);
}

void PrintBytes(uint64_t read, uint64_t structures) {
    std::printf("%-22s %9.1f MiB read, $MFT + index blocks %.1f MiB (%.2fx)\n", "", read / 1048576.0,
                structures / 1048576.0, structures ? double(read) / double(structures) : 0.0);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A disk image holding the volume image as its one partition (MBR, type 07,
// at sector 2048), for the agent, which serves volumes of disks; zero
// pieces are left as holes. Empty when it cannot be written.
std::string PartitionedCopy(const std::string& image, const std::string& folder) {
    constexpr uint64_t kStart = 2048;
    const uint64_t bytes = std::filesystem::file_size(image);
    const std::string out = folder + "/disk.img";
    FILE* in = std::fopen(image.c_str(), "rb");
    FILE* o = std::fopen(out.c_str(), "wb");
    bool ok = in && o;
    std::vector<uint8_t> buf(1 << 20);
    if (ok) {
        uint8_t mbr[512] = {};
        uint8_t* e = mbr + 446;
        e[4] = 0x07;
        const uint32_t first = kStart, count = static_cast<uint32_t>(bytes / 512);
        std::memcpy(e + 8, &first, 4);
        std::memcpy(e + 12, &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ok = std::fwrite(mbr, 1, sizeof mbr, o) == sizeof mbr;
    }
    for (uint64_t off = 0; ok && off < bytes; off += buf.size()) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) break;
        if (std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b == 0; }))
            continue;
        ok = fseeko(o, static_cast<off_t>(kStart * 512 + off), SEEK_SET) == 0 && std::fwrite(buf.data(), 1, n, o) == n;
    }
    if (in) std::fclose(in);
    if (o) ok = std::fclose(o) == 0 && ok;
    if (ok) std::filesystem::resize_file(out, kStart * 512 + bytes);
    return ok ? out : std::string();
}

// Quick through the scan worker on the image as a local volume and as the
// test agent's disk.
int AgentRuns(const std::string& image) {
    RegisterBuiltInEngines();
    uint64_t items = 0;
    {
        // The image as a volume of its own, as the scans above take it.
        AppState local;
        DriveNode node = ImageVolumeNode(image);
        const double s = WorkerQuick(local, &node, items);
        Print("quick (worker, local)", s, items);
        local.source.m_pCurrentDrive = nullptr;
    }
    std::string sandbox = (std::filesystem::temp_directory_path() / "bench-ntfs-agent-XXXXXX").string();
    if (!mkdtemp(sandbox.data())) return 1;
    int rc = 0;
    {
        const std::string disk = PartitionedCopy(image, sandbox);
        morvane::test::AgentProcess agent({disk}, sandbox);
        AppState app;
        std::string error;
        DriveNode* volume =
            !disk.empty() && agent.Running() ? ConnectRemoteSource(app, agent.HostPort(), 1, error) : nullptr;
        if (!volume) {
            std::fprintf(stderr, "agent: %s\n", agent.Running() ? error.c_str() : agent.Error().c_str());
            rc = 1;
        } else {
            const uint64_t before = app.remote.m_pAgentClient->m_nRequests;
            const double s = WorkerQuick(app, volume, items);
            Print("quick (worker, agent)", s, items);
            std::printf("%-22s %9llu requests to the agent\n", "",
                        static_cast<unsigned long long>(app.remote.m_pAgentClient->m_nRequests - before));
            ReleaseAgentClient(app);
            FreeDriveList(app.source.m_pDriveList);
        }
    }
    std::filesystem::remove_all(sandbox);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ntfs-scan IMAGE [--rounds N] [--agent] [--quick-only]\n");
        return 2;
    }
    std::string image = std::filesystem::absolute(argv[1]).string();
    int rounds = 5;
    bool agent = false, quickOnly = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--agent")) agent = true;
        else if (!std::strcmp(argv[i], "--quick-only")) quickOnly = true;
    }
    uint64_t items = 0, bytesRead = 0, structures = 0;
    if (quickOnly) {
        for (int i = 0; i < rounds; ++i) {
            // The scan first: an argument list may read `items` before
            // the call beside it fills it.
            const double seconds = RunScan(image, 0, items, bytesRead);
            Print("ntfs quick", seconds, items);
            PrintBytes(bytesRead, 0);
        }
        return 0;
    }
    std::vector<double> quick, fls;
    for (int i = 0; i < rounds; ++i) {
        double seconds = RunScan(image, 0, items, bytesRead, i == 0 ? &structures : nullptr, i == 0, i == 1);
        Print("ntfs quick", seconds, items);
        if (i == 0) PrintBytes(bytesRead, structures);
        quick.push_back(seconds);
        seconds = RunFls(image, "-r -p", items);
        Print("fls -r -p", seconds, items);
        fls.push_back(seconds);
    }
    const double q = Median(quick), f = Median(fls);
    std::printf("median of %d: quick %.3f s, fls -r -p %.3f s: quick = %.2fx fls\n", rounds, q, f, f > 0 ? q / f : 0);
    double seconds = RunScan(image, 1, items, bytesRead);
    Print("ntfs deleted", seconds, items);
    PrintBytes(bytesRead, structures);
    seconds = RunFls(image, "-r", items);
    Print("fls -r", seconds, items);
    seconds = RunFls(image, "-r -d", items);
    Print("fls -r -d", seconds, items);
    return agent ? AgentRuns(image) : 0;
}
