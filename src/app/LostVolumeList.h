#pragma once
// The lost-volume list file written next to a saved scan: "X.img" gets the
// companion "X Drives.img" holding the lost volumes found on a disk or in a
// disk image (node kinds 2, 3, 13 and 14).
//
// Layout (little-endian):
//   header   1024  zero except: u16 record count at 99, signature 1 at 101,
//                  signature 2 at 229, the file's own UTF-16 path at 358 (260 units)
//   records        per lost volume, in list order: DriveNode (532 bytes),
//                  VolumeDetail (407), and for kinds 3 and 14 the deep-search
//                  entries (4 bytes each, count as stored in the VolumeDetail)
//   trailer  1024  InfoRecord (kind 12, status 0) and 435 zeros

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

struct AppState;
struct DriveNode;

enum class LostListResult {
    Saved,
    PathTooLong,   // the path does not fit the 260-unit path fields
    CannotCreate,  // show string 124 "Can't open file " with the path
    WriteFailed,   // the file was removed again
};

// The companion name: " Drives" inserted before the last four characters.
std::string LostVolumeListPath(const std::string& scanInfoPath);

// The file's bytes for a drive list (no I/O). date is the "%d-%b-%Y" text.
// False when the path or date does not fit.
bool BuildLostVolumeList(const DriveNode* driveList, const std::string& listPath, const std::string& date,
                         std::vector<uint8_t>& out);

// CZOKRAApp::SaveLostVolumeList: writes the list for the scan-information
// file scanInfoPath with the date m_szScanDate. Only when the file was
// written completely: sets m_bScanInfoHasLostList and m_bLostListSaved,
// stores the product value ScanPath and appends the record to hInfo. On a
// failure no file is left and m_bScanInfoHasLostList is 0.
LostListResult SaveLostVolumeList(AppState& app, const std::string& scanInfoPath);

// Links a lost volume (found by a search or read back from the list file)
// after tail, or as the list's head when tail is null, and makes it the
// drive cursor: the append hook of the search and of the list reader.
void LinkLostVolumeNode(AppState& app, DriveNode* tail, DriveNode* node);

}  // namespace morvane
