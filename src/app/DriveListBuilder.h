#pragma once
// The application's drive-list builders: the device layer's builders run on
// the application state's list (m_pDriveList, m_pDriveCursor and the disk
// counts).
#include <cstdint>
#include <string>

#include "device/DriveList.h"

namespace morvane {

struct AppState;

// Its constructor frees the application's drive list; BuildDriveList
// refreshes the device map and appends the local disks and volumes (setting
// m_nFixedDiskCount and m_nRemovableDiskCount).
class CCreateDiskDriveList {
public:
    explicit CCreateDiskDriveList(AppState& app);
    virtual ~CCreateDiskDriveList();
    CCreateDiskDriveList(const CCreateDiskDriveList&) = delete;
    CCreateDiskDriveList& operator=(const CCreateDiskDriveList&) = delete;

    void BuildDriveList();

private:
    AppState& m_app;
    uint16_t m_nNextVolumeId = kFirstVolumeNodeId;
};

// Convenience for RefreshDriveList: frees the application's list and builds it.
void BuildDriveList(AppState& app);

// AddImagePartitions on the application's list; m_pDriveCursor ends on the
// last node. Returns the number of nodes appended.
int AddImagePartitions(AppState& app, const std::string& imagePath);

}  // namespace morvane
