#pragma once
// The partition table of a disk: its MBR (with the chain of extended boot
// records) or its GPT, for the device map (plain disks and image files) and
// the virtual RAID disk. The layouts and the EBR walk are formats/Mbr.h and
// formats/Gpt.h. Every value comes from a possibly damaged disk: offsets and
// counts are checked against the device, the EBR chain is bounded and
// loop-guarded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morvane {

struct DeviceHandle;

struct PartitionTableEntry {
    int number = 0;           // 1..4 primary, 5.. logical (kernel numbering)
    uint64_t startBytes = 0;  // from the start of the disk / image
    uint64_t sizeBytes = 0;
    uint8_t mbrType = 0;
    bool isLogical = false;
    bool isExtended = false;  // the container entry (listed, not a volume)
    bool bootable = false;
    std::string gptTypeGuid;
    std::string gptPartGuid;
    std::string gptName;  // UTF-8
};

struct PartitionTable {
    std::string type;                          // "dos", "gpt" or "" (none found)
    std::vector<PartitionTableEntry> entries;  // container entries included; logicals follow their container
    std::vector<std::string> warnings;         // loops, out-of-range entries ...
    // The GPT was read from its backup at the disk's last sector: the
    // primary header is missing or fails its checksum (LBA of the backup).
    uint64_t backupGptLba = 0;
};

// Logical partitions read from one extended partition, at most.
inline constexpr unsigned kMaxLogicalPartitions = 256;

// MBR types of an extended partition (the container of the logical ones).
bool IsExtendedPartitionType(uint8_t type);

// Reads len bytes at byte offset of the disk (a multiple of the sector
// size); false when they cannot be read.
using PartitionReadFn = std::function<bool(uint64_t offset, void* buffer, size_t len)>;

// Reads the MBR (with EBR chains, loop-guarded) or GPT of a disk of
// deviceSize bytes whose logical sector size is sectorSize, through read.
// Where the primary GPT header is missing or fails its checksum, and the MBR
// is a protective one or gone, the backup GPT at the last sector is read.
// Entries outside the device are dropped, and entries that run past its end
// cut short, with a warning.
PartitionTable ReadPartitionTable(const PartitionReadFn& read, uint64_t deviceSize, uint32_t sectorSize = 512);

// The same over an open disk or image.
PartitionTable ReadPartitionTable(const DeviceHandle& handle, uint32_t sectorSize = 512);

// The same over an in-memory disk image (for checks and tests).
PartitionTable ParsePartitionTable(const uint8_t* data, uint64_t size, uint32_t sectorSize = 512);

// The logical sector size of a disk, for reading its table. A block device
// states it (BLKSSZGET); an image file carries none, so it is found from
// what the image holds: a GPT header at LBA 1 of 512-byte sectors gives 512,
// else one at LBA 1 of 1, 2 or 4 KiB sectors that size, else a backup GPT
// header at the last sector of one of those sizes that size; an MBR (not a bare
// volume's boot sector) whose entries lead to boot sectors only when they
// count sectors of a larger size, boot sectors that state that size, gives
// it. Anything else, an MBR whose entries lead to a boot sector in 512-byte
// sectors among them, gives 512.
uint32_t FindSectorSize(const DeviceHandle& handle);

// The size found from what a disk of deviceSize bytes holds, read through
// read, as for an image file above (a disk that states none: an image, the
// virtual RAID disk of image members).
uint32_t FindSectorSize(const PartitionReadFn& read, uint64_t deviceSize);

// Text form of a 16-byte GUID as stored on disk (mixed-endian), upper case.
std::string FormatGuid(const uint8_t* bytes16);

}  // namespace morvane
