#pragma once
// A drive list of the attached images alone, so that a screen test sees the
// same rows on every machine: the machine's own disks (and a loop device
// that someone attaches meanwhile) are left out.
#include "ScreensTestEnv.h"
#include "app/AppState.h"
#include "device/DeviceMap.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/start/ZOKRAApp.h"

namespace morvane::test {

// The device map and the drive list rebuilt from the attached images, with
// the machine's own disks or without them.
inline void RebuildDriveList(bool machineDisks) {
    AppState& st = TheApp().State();
    DeviceMapOptions options;
    options.images = AttachedImagesFromEnv();
    options.includeRealDisks = machineDisks;
    options.takeDisk = CurrentMachineDiskFilter();  // of the machine's, the run's own
    SetDeviceMap(BuildDeviceMap(options));
    uint8_t fixed = 0, removable = 0;
    ScanPhysicalDisks(fixed, removable);
    st.source.m_pCurrentDrive = nullptr;
    FreeDriveList(st.source.m_pDriveList);
    const DriveListCounts counts = BuildLocalDriveList(*CurrentDeviceMap(), st.source.m_pDriveList);
    st.source.m_nFixedDiskCount = counts.fixedDiskCount;
    st.source.m_nRemovableDiskCount = counts.removableDiskCount;
    st.source.m_pDriveCursor = LastDriveNode(st.source.m_pDriveList);
}

inline void KeepOnlyAttachedImages() { RebuildDriveList(false); }

// While it lives, the drive list holds the attached images alone; the
// machine's disks come back after it.
struct AttachedImagesOnly {
    AttachedImagesOnly() { RebuildDriveList(false); }
    ~AttachedImagesOnly() { RebuildDriveList(true); }
    AttachedImagesOnly(const AttachedImagesOnly&) = delete;
    AttachedImagesOnly& operator=(const AttachedImagesOnly&) = delete;
};

}  // namespace morvane::test
