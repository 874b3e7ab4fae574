// Times the NTFS Quick and Deleted scans on an image and, beside them,
// `fls -r` of The Sleuth Kit on the same image.
//
//   bench-ntfs-scan IMAGE
// Prints one line per run: what, seconds, items, items/s; for each scan also
// the bytes it read from the image beside the bytes of the $MFT plus the
// index blocks of the folders (what one reading of each structure takes).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsVolume.h"
#include "platform/ByteReader.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"
#include "scan/VolumePlacement.h"

using namespace morvane;

namespace {

// The image file's source, counting the bytes read through it.
class CountingSource final : public BlockSource {
public:
    CountingSource(std::shared_ptr<BlockSource> inner, std::atomic<uint64_t>& bytes)
        : m_inner(std::move(inner)), m_bytes(bytes) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        m_bytes += byteCount;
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

double RunScan(const std::string& image, int mode, uint64_t& items, uint64_t& bytesRead,
               uint64_t* structureBytes = nullptr) {
    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME_IMAGE;
    node.imagePath = image;
    VolumeDetail v;
    v.sectorCount = std::filesystem::file_size(image) / 512;
    v.endSector = v.sectorCount - 1;
    v.fsCode = FS_CODE_NTFS;
    v.fsName = "NTFS";
    node.detail = v;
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
    EngineCounters counters;
    ctx.GetCounters(counters);
    items = static_cast<uint64_t>(counters.foundEntries);
    bytesRead = counted;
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

void Print(const char* what, double seconds, uint64_t items) {
    std::printf("%-22s %9.3f s %9llu items %12.0f items/s\n", what, seconds, static_cast<unsigned long long>(items),
                seconds > 0 ? items / seconds : 0.0);
}

void PrintBytes(uint64_t read, uint64_t structures) {
    std::printf("%-22s %9.1f MiB read, $MFT + index blocks %.1f MiB (%.2fx)\n", "", read / 1048576.0,
                structures / 1048576.0, structures ? double(read) / double(structures) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ntfs-scan IMAGE\n");
        return 2;
    }
    std::string image = argv[1];
    uint64_t items = 0, bytesRead = 0, structures = 0;
    double seconds = RunScan(image, 0, items, bytesRead, &structures);
    Print("ntfs quick", seconds, items);
    PrintBytes(bytesRead, structures);
    seconds = RunScan(image, 1, items, bytesRead);
    Print("ntfs deleted", seconds, items);
    PrintBytes(bytesRead, structures);
    seconds = RunFls(image, "-r", items);
    Print("fls -r", seconds, items);
    seconds = RunFls(image, "-r -d", items);
    Print("fls -r -d", seconds, items);
    return 0;
}
