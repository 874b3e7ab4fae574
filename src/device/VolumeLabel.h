#pragma once
// The label a volume's file system holds, read over its sectors, for volumes
// the device map's probe does not reach (those of the virtual RAID disk):
//   NTFS   the name of $Volume (MFT record 3, attribute 0x60, resident,
//          UTF-16), the record fixed up and checked;
//   exFAT  the volume label entry (0x83: count u8 at 1, UTF-16 at 2) among
//          the first entries of the root directory;
//   FAT    the volume label entry (attribute 0x08) among the first entries
//          of the root directory, else the boot sector's label field (43 for
//          FAT12/16, 71 for FAT32), Windows-1252, blanks at the end dropped.
// Every place and length taken from the volume is checked against what was
// read and the volume's size; empty when there is no label or what is read
// does not hold together.
#include <cstdint>
#include <span>
#include <string>

#include "device/VolumeKind.h"

namespace morvane {

// fsCode: the volume's kind (FS_CODE_*, device/DriveRecords.h); boot512 its
// first sector; sectors its size in 512-byte sectors (0: unknown).
std::string ReadVolumeLabel(uint8_t fsCode, std::span<const uint8_t, 512> boot512, const VolumeSectorReader& read,
                            uint64_t sectors);

}  // namespace morvane
