#pragma once
// A volume's kind, name and geometry from its boot sector: the one rule of
// every volume list (the local volumes and the partitions of a disk image in
// the drive list, the volumes of the virtual RAID disk, the remote agent's
// volumes). The boot sector decides, through the classifier of
// formats/BootSector.h: NTFS and exFAT by their OEM ids, FAT when the FAT
// classifier takes its parameter block and the sector is laid out as a boot
// sector (a jump or 55 AA, a sector size FAT has, 1 to 4 FATs as
// fatboot::StatesFatCount, the lost-volume search's rule, takes them).
// Where the first sector is none of them (wiped or damaged), a backup boot
// sector decides when the caller lets the rule read more of the volume:
// exFAT's backup region (sector 12 of the volume's own sectors), FAT32's
// backup boot sector (sector 6 of its own sectors) and NTFS's copy in the
// volume's last sector (where the caller knows the volume's length). A copy
// is taken only where its own fields put it (exFAT's sector size, FAT32's
// byte 50, NTFS's total sectors) and what it places is there (exFAT: its
// region's checksum or the FAT's first entries; FAT32: the FAT's first
// entry; NTFS: the $MFT or $MFTMirr record), so that a stale copy of an
// earlier file system does not decide; where copies of two file systems
// still hold, the one the type byte names. The partition table's type byte
// counts only where no boot sector is found (the engines then read around
// it); the type of another file system, or none, leaves the volume RAW.
//
// A volume is read from where its boot sector lies. Where a table entry's
// first sector and the backups at their places hold none, a boot sector a
// few sectors before or after that first sector (or an NTFS backup boot
// sector as near the entry's end) whose volume holds what it places where
// it says ($MFT and $MFTMirr, the FAT) moves the volume's start there: an
// entry written a few sectors off does not shift every file read.
//
// Geometry is counted in the drive records' 512-byte sectors whatever sector
// size the volume states (a FAT32 volume of 4 KiB sectors with 32 reserved
// sectors has 256); a value that does not fit its record field is 0, unknown.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "device/DriveRecords.h"

namespace morvane {

struct VolumeKind {
    uint8_t fsCode = FS_CODE_RAW;  // FS_CODE_* / FAT_KIND_*
    std::string fsName = "RAW";    // "NTFS", "FAT32", "FAT", "exFAT", "RAW"
    bool fromBootSector = false;   // a boot sector gave the kind (else the type byte, or nothing)
    uint64_t bootSectorAt = 0;     // where that boot sector lies: 0, or its backup's 512-byte sector
    uint64_t totalSectors = 0;     // the volume's length its boot sector states; 0 when it states none
    uint32_t sectorBytes = 512;    // the sector size its boot sector states (512 where it states none)
    // FAT: as the parameter block gives them; exFAT: the FAT offset and
    // length in reservedSectors and sectorsPerFat.
    uint8_t sectorsPerCluster = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t reservedSectors = 0;
    uint16_t rootDirSectors = 0;
    uint32_t rootCluster = 0;
    // NTFS: from the volume's start.
    uint64_t mftSector = 0;
    uint64_t mftMirrSector = 0;
    uint16_t ntfsSectorsPerCluster = 0;
    // Where the volume starts, in 512-byte sectors from the first sector its
    // table entry names: 0, or where a boot sector found near that sector
    // puts it (VolumeKindNear). bootSectorAt counts from the volume's start.
    int64_t startShift = 0;
};

// How far from the first sector a table entry names the boot sector of its
// volume is looked for, in 512-byte sectors: two sectors of 4 KiB.
inline constexpr uint64_t kVolumeStartSlack = 16;
// How far from the first sector a table entry names an NTFS volume's boot
// sector (or its backup from the entry's end) is looked for when none lies
// within kVolumeStartSlack: a table rebuilt with another alignment (63
// against 2048) moves an entry by up to this many sectors.
inline constexpr uint64_t kVolumeFarSlack = 2048;

// Reads 512-byte sectors of a volume from `sector` (counted from its first
// sector) into `into`, a whole number of them; false when they cannot all be read.
using VolumeSectorReader = std::function<bool(uint64_t sector, std::span<uint8_t> into)>;

// The kind of the volume whose first sector is bootSector (bytes past the
// span read as 0) in a partition of MBR type partitionType (0: none, a GPT
// entry, a volume without a table). read (when given) reaches the backup
// boot sectors; volumeSectors is the volume's length in 512-byte sectors as
// its partition entry gives it (0: unknown, NTFS's copy is not looked for).
VolumeKind VolumeKindOf(std::span<const uint8_t> bootSector, uint8_t partitionType = 0,
                        const VolumeSectorReader& read = {}, uint64_t volumeSectors = 0);

// The kind of the volume whose sectors read reaches from its first one (a
// whole disk without a table): its first sector, else the backups, as
// VolumeKindOf; a first sector that cannot be read is none.
VolumeKind VolumeKindAt(const VolumeSectorReader& read, uint8_t partitionType, uint64_t volumeSectors);

// The kind of the volume a table entry names, and where it starts. read
// reaches the disk from `before` sectors ahead of the entry's first sector
// (at most kVolumeFarSlack are used; 0 where nothing before it can be
// read): its sector `before` is the entry's first. The entry's first sector
// and the backups at their places decide as VolumeKindOf; where they give no
// kind, a boot sector at most kVolumeStartSlack sectors from the entry's
// first sector, then an NTFS backup boot sector as near its end, whose
// volume holds what it places where it says, gives the kind and its start
// (startShift; the nearest first); then, for an entry of an NTFS type or
// none (0: a GPT entry), as far as kVolumeFarSlack, an NTFS boot sector or a
// backup near the entry's end whose volume holds its $MFT and $MFTMirr
// records where it places them; else the type byte decides.
VolumeKind VolumeKindNear(const VolumeSectorReader& read, uint64_t before, uint8_t partitionType,
                          uint64_t volumeSectors);

// Writes the kind's code, name and geometry into a volume's record.
void ApplyVolumeKind(VolumeDetail& volume, const VolumeKind& kind);

}  // namespace morvane
