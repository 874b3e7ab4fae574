#pragma once
// What the drive list knows of the drive a scan was chosen on, handed to the
// engine as plain values in its setup (scan/EngineDispatch.h): the engine
// never sees the drive list. Made by the placement (scan/VolumePlacement.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// A volume of the drive list (device/DriveRecords.h: VolumeDetail).
struct VolumeFacts {
    std::string typeText;  // "FIXED", "REMOVABLE", "CDROM", ...
    uint8_t fsCode = 0;    // FAT_KIND_* / FS_CODE_*: what the volume holds (its name text is for the screens)
    // Where the drive list puts the volume, in its disk's sector numbers:
    // what the records keep (and a sector range of the whole disk reads).
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint64_t endSector = 0;
    // endSector counted from the first sector of the engine's volume (where
    // NTFS looks for its backup boot sector); 0 when it lies before it.
    uint64_t endInVolume = 0;
    // Where the free sectors past the volume's entry stop, in its disk's
    // sector numbers: the first sector past the entry that another volume
    // of the same disk (a partition, a found lost volume) holds; 0 when none
    // does (the disk's end bounds it). A file system longer than its entry
    // is read up to there only.
    uint64_t neighbourSector = 0;
    // The geometry a lost-volume search found (FAT; deepData: the deep
    // search's directory clusters) and the NTFS values of the drive list.
    uint8_t sectorsPerCluster = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t reservedSectors = 0;
    uint16_t rootDirSectors = 0;
    std::vector<uint32_t> deepData;
    uint64_t mftSector = 0;  // relative to the volume start
    uint16_t ntfsSectorsPerCluster = 0;
};

struct DriveFacts {
    bool chosen = false;  // a drive was chosen (else nothing below is known)
    uint8_t kind = 0;     // its NODE_* kind
    std::optional<VolumeFacts> volume;
};

}  // namespace morvane
