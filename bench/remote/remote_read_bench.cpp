// bench_remote_read IMAGE [MiB] [--split N] [--bad-checksum K]
//
// Reads the first MiB (default 64) of IMAGE through the remote block source from
// the test agent on 127.0.0.1 (one 64 KiB request per piece), in calls of
// 64 KiB and of 1 MiB, and the same bytes through the local device layer
// (the image attached as a disk through the device map), and prints MB/s for each.
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/RemoteHost.h"
#include "device/BlockSource.h"
#include "device/DriveList.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"

using namespace morvane;

namespace {

// Times one front-to-back pass in calls of `chunk` bytes and returns the rate in units of 1024 *
// 1024 bytes per second. `bytes` has to be a multiple of `chunk`, since each call reads a full
// chunk. `ok` is cleared on a failed read and never set back to true, so one flag can collect the
// outcome of several passes.
double Run(AppState& app, uint8_t driveByte, uint64_t bytes, uint32_t chunk, bool& ok) {
    std::vector<uint8_t> buf(chunk);
    // The agent's disk is read through the source the program composes for it.
    const std::shared_ptr<BlockSource> remote =
        app.source.m_nSourceKind == SOURCE_REMOTE ? SourceOpenerFor(app, SOURCE_REMOTE)(driveByte) : nullptr;
    // The clock starts after the buffer is allocated and the remote source opened, so neither
    // counts towards the rate.
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < bytes; off += chunk) {
        // Both readers take a sector number, not a byte offset: the second 64 KiB call starts at
        // 65536 / 512 = sector 128, the second 1 MiB call at sector 2048.
        const bool read = remote ? remote->Read(off / 512, buf.data(), chunk)
                                 : ReadWriteSectors(app.source.m_nSourceKind, false, chunk, driveByte, off / 512,
                                                    buf.data()) != 0;
        if (!read) {
            ok = false;
            break;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_remote_read IMAGE [MiB] [agent switches...]\n");
        return 2;
    }
    const std::string image = std::filesystem::absolute(argv[1]).string();
    uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    // The min keeps the range valid when MiB is left out: with argc 2 both ends are argv + 2 and
    // the list is empty. With argc 5 it holds argv[3] and argv[4].
    std::vector<std::string> switches(argv + std::min(argc, 3), argv + argc);
    const uint64_t size = std::filesystem::file_size(image);
    // Zero, which strtoull also gives for text that is no number, or more than the image holds
    // means every whole MiB of the image: 100.5 MiB gives 100. Whole MiB also divide evenly by
    // both chunk sizes.
    if (mib == 0 || mib * 1024 * 1024 > size) mib = size / (1024 * 1024);
    const uint64_t bytes = mib * 1024 * 1024;

    // Local: the image attached as disk 0x80.
    setenv(kAttachImagesEnv, image.c_str(), 1);
    RefreshDeviceMap();
    uint8_t localByte = 0;
    for (const DiskEntry& d : CurrentDeviceMap()->disks) {
        std::error_code ec;
        // equivalent() compares the files themselves, so another spelling of the path or a
        // symbolic link still matches. With the error_code overload a path that can't be resolved
        // counts as no match instead of throwing. A drive byte of 0 stands for not found.
        if (d.isImage && std::filesystem::equivalent(d.devicePath, image, ec)) localByte = d.driveByte;
    }
    if (localByte == 0) {
        std::fprintf(stderr, "the image could not be attached\n");
        return 1;
    }
    AppState local;
    bool ok = true;
    const double local64 = Run(local, localByte, bytes, 65536, ok);
    const double local1m = Run(local, localByte, bytes, 1 << 20, ok);
    if (!ok) std::fprintf(stderr, "local reads failed\n");

    std::string sandbox = std::filesystem::temp_directory_path() / ("bench-remote-XXXXXX");
    // mkdtemp writes the real name over the X's in place, so `sandbox` holds the created folder
    // from here on.
    if (!mkdtemp(sandbox.data())) return 1;
    double remote64 = 0, remote1m = 0;
    uint64_t resends = 0, requests = 0;
    {
        // The block sets the lifetimes: `app` is declared after `agent` and so destroyed before
        // it, and both are gone before the sandbox folder is deleted.
        morvane::test::AgentProcess agent({image}, sandbox, switches);
        if (!agent.Running()) {
            std::fprintf(stderr, "%s\n", agent.Error().c_str());
            return 1;
        }
        AppState app;
        std::string error;
        DriveNode* disk = ConnectRemoteSource(app, agent.HostPort(), 0, error);
        if (!disk) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const uint8_t driveByte = disk->Disk()->driveByte;
        remote64 = Run(app, driveByte, bytes, 65536, ok);
        remote1m = Run(app, driveByte, bytes, 1 << 20, ok);
        // Read the counters before ReleaseAgentClient, as they are reached through the client.
        // They cover both remote passes together.
        resends = app.remote.m_pAgentClient->m_nResends;
        requests = app.remote.m_pAgentClient->m_nRequests;
        ReleaseAgentClient(app);
        FreeDriveList(app.source.m_pDriveList);
    }
    std::filesystem::remove_all(sandbox);
    std::printf("bytes per pass\t%llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("local  64 KiB calls\t%.1f MB/s\n", local64);
    std::printf("local  1 MiB calls\t%.1f MB/s\n", local1m);
    std::printf("remote 64 KiB calls\t%.1f MB/s\n", remote64);
    std::printf("remote 1 MiB calls\t%.1f MB/s\n", remote1m);
    if (!ok) std::fprintf(stderr, "some reads failed\n");
    std::printf("remote requests\t%llu (resends %llu)\n", static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(resends));
    // A failed local pass doesn't stop the remote ones, but it still makes the exit status 1.
    return ok ? 0 : 1;
}
