#pragma once
// The drive-list builders: the local disks and volumes of the machine (from
// the device map) and the partitions found inside a disk image.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/DriveRecords.h"

namespace morvane {

struct DeviceMap;

inline constexpr uint16_t kFirstVolumeNodeId = 257;
inline constexpr unsigned kListedDiskNumbers = 24;  // disks 0..23 are listed; all are counted

// Reads a disk's identity; the default is ReadDiskIdentity.
using IdentityReader = std::function<int(uint8_t driveByte, DiskIdentity& identity)>;

struct DriveListCounts {
    uint8_t fixedDiskCount = 0;
    uint8_t removableDiskCount = 0;
    // Log lines: each volume read from elsewhere than its partition entry
    // says (its boot sector lies a few sectors off), each disk whose
    // partitions come from its backup GPT.
    std::vector<std::string> notes;
};

// Appends the local part of the list to head, in order: fixed disks by disk
// number, removable disks by disk number, then volumes in slot order. Volume
// ids count from 257. Sector 0 of a volume is read locally when the map does
// not know its file system. Returns the disk counts.
DriveListCounts BuildLocalDriveList(const DeviceMap& map, DriveNode*& head, const IdentityReader& readIdentity = {});

// The "Drive: " text of a disk: "Drive: " then each volume on the disk, its
// root text and one space, cut to the field.
std::string ListDiskVolumeLetters(const DeviceMap& map, uint8_t driveByte);

// Reads the MBR at sector 0 of an image file and appends a NODE_IMAGE_VOLUME
// per FAT, NTFS or exFAT partition, following extended partitions (EBR chain
// bounded in depth and guarded against loops). Image volumes are numbered
// "IMG_Volume 1", "IMG_Volume 2" ... Ids continue from the last node's id
// (257 on an empty list). A volume starts where its boot sector lies; notes
// (when given) receives a log line for each that is not where its entry
// says. Returns the number of nodes appended.
int AddImagePartitions(DriveNode*& head, const std::string& imagePath, std::vector<std::string>* notes = nullptr);

}  // namespace morvane
