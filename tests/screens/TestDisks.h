#pragma once
// Image files (or devices) attached as the program's disks for one test:
// entries of the device map beside what it holds, and fixed-disk nodes for
// them in place of the drive list; both put back when the object goes.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ScreensTestEnv.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "disktools/DiskClone.h"
#include "gui/start/ZOKRAApp.h"
#include "device/DeviceMap.h"

namespace morvane::test {

// A fixed disk's node as the local drive list makes it.
inline DriveNode* TestDiskNode(int disk, const std::string& model, uint64_t sectors) {
    auto* n = new DriveNode;
    n->kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = static_cast<uint8_t>(0x80 + disk);
    d.sectorCount = sectors;
    d.sizeText = std::to_string(sectors / 2) + " KB";
    DiskIdentity id;
    id.model = model;
    id.serial = "SN-" + model;
    d.identity = id;
    n->detail = std::move(d);
    return n;
}

// The disks are numbered firstDisk, firstDisk + 1, ... (far from the
// machine's and the sample's), named by their models.
struct TestDisks {
    TestDisks(int firstDisk, const std::vector<std::pair<std::string, std::filesystem::path>>& disks)
        : st(TheApp().State()), savedMap(*CurrentDeviceMap()) {
        DeviceMap map = savedMap;
        savedList = st.source.m_pDriveList;
        st.source.m_pDriveList = nullptr;
        for (size_t i = 0; i < disks.size(); ++i) {
            const int n = firstDisk + static_cast<int>(i);
            DiskEntry d;
            d.driveByte = static_cast<uint8_t>(0x80 + n);
            d.devicePath = disks[i].second.string();
            d.name = disks[i].first;
            struct stat s {};
            d.isImage = ::stat(d.devicePath.c_str(), &s) == 0 && S_ISREG(s.st_mode);
            std::string error;
            CloneEndpoint e;
            if (DescribeCloneEndpoint(d.devicePath, e, error)) d.sizeBytes = e.sizeBytes;
            map.disks.push_back(d);
            AppendDriveNode(st.source.m_pDriveList, TestDiskNode(n, disks[i].first, d.sizeBytes / 512));
        }
        SetDeviceMap(map);
    }
    ~TestDisks() {
        FreeDriveList(st.source.m_pDriveList);
        st.source.m_pDriveList = savedList;
        SetDeviceMap(savedMap);
    }
    TestDisks(const TestDisks&) = delete;
    TestDisks& operator=(const TestDisks&) = delete;

    AppState& st;
    DeviceMap savedMap;
    DriveNode* savedList;
};

}  // namespace morvane::test
