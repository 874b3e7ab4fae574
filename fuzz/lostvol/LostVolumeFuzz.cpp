// libFuzzer target for the lost-volume search. Byte 0 chooses the search
// (bit 0: deep) and whether the disk is removable (bit 1); the rest of the
// input is the disk, sector 0 first. Every volume found must lie on the disk
// it was found on and be listed once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <tuple>

#include "../common/FuzzRate.h"
#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "lostvol/LostVolumeSearch.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < 1 + 512) return 0;
    const uint8_t mode = data[0];
    const std::span<const uint8_t> disk(data + 1, (size - 1) / 512 * 512);

    AppState app;
    auto* node = new DriveNode;
    node->kind = (mode & 2) != 0 ? NODE_REMOVABLE_DISK : NODE_FIXED_DISK;
    DiskDetail detail;
    detail.driveByte = DRIVE_BYTE_FIRST_DISK;
    detail.sectorCount = disk.size() / 512;
    node->detail = detail;
    AppendDriveNode(app.source.m_pDriveList, node);
    app.source.m_pCurrentDrive = node;

    NullLostSearchProgress progress;
    for (int run = 0; run < 2; ++run) {  // a second search must add nothing
        LostVolumeSearchRequest request =
            LostVolumeSearchRequestOf(app, progress, false, std::make_shared<MemoryBlockSource>(disk));
        request.deep = (mode & 1) != 0;
        CThreadForSearchVolume search(std::move(request));
        const size_t before = CountDriveNodes(app.source.m_pDriveList);
        search.Run();
        if (run == 1 && CountDriveNodes(app.source.m_pDriveList) != before) std::abort();
    }

    std::set<std::tuple<uint64_t, uint8_t, uint32_t, uint32_t>> seen;
    for (const DriveNode* n = app.source.m_pDriveList->next; n != nullptr; n = n->next) {
        const VolumeDetail* v = n->Volume();
        if (v == nullptr || v->startSector >= detail.sectorCount) std::abort();
        if (!seen.emplace(v->startSector, v->fsCode, v->sectorsPerFat, v->sectorsPerCluster).second) std::abort();
    }
    FreeDriveList(app.source.m_pDriveList);
    return 0;
}
