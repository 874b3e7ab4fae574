#pragma once
// Which file system a volume's boot sector (or a copy of it) belongs to, and
// its geometry as that file system's reader gives it: the one test behind
// the NTFS engine, the drive list, the partition-table reader, the
// lost-volume search, the RAID volumes and rating, and the remote agent's
// volumes. It states facts; which of them a caller asks for (the signature,
// the whole OEM id, an "MS" OEM id, a FAT block of its own rules) and what
// it makes of a kind stays with the caller.
//
// The kind, by the OEM id at byte 3: "NTFS" an NTFS boot sector
// (formats/NtfsBootSector.h), "EXFAT" an exFAT one
// (formats/ExfatBootSector.h); otherwise a FAT one when ClassifyFatBootSector
// takes its parameter block (formats/FatBootSector.h); otherwise none.
#include <cstdint>
#include <span>

#include "formats/ExfatBootSector.h"
#include "formats/FatBootSector.h"
#include "formats/NtfsBootSector.h"

namespace morvane {

enum class BootFs : uint8_t { None, Ntfs, Exfat, Fat };

struct BootSectorInfo {
    BootFs fs = BootFs::None;
    bool signature = false;    // 55 AA at 510
    bool fullOemId = false;    // the OEM id is all of "NTFS    " or "EXFAT   " (the NTFS and exFAT kinds)
    bool msOemId = false;      // the OEM id begins "MS" (MSDOS5.0, MSWIN4.1: FAT as Windows writes it)
    bool jump = false;         // EB xx or E9 xx xx at 0
    bool fatTypeText = false;  // "FAT" at 54 (FAT12/16) or at 82 (FAT32)
    // The sector size the boot sector of the kind found states (NTFS and FAT
    // byte 11, exFAT byte 108), 512 where that field names none the file
    // system has; 0 for no kind. The kind's counts are in sectors of this size.
    uint32_t sectorBytes = 0;
    // Each reader's fields, whatever the kind; those of the kind found are the volume's.
    ntfsboot::Boot ntfs;
    exfatboot::Boot exfat;
    fatboot::Bpb bpb;
    FatBootInfo fat;            // ClassifyFatBootSector's reading, filled as far as it went
    bool fatPlausible = false;  // ClassifyFatBootSector took the block
};

// The facts of a boot sector; bytes past the span read as 0.
BootSectorInfo ClassifyBootSector(std::span<const uint8_t> sector);

}  // namespace morvane
