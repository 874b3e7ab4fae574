#pragma once
// The drive list: one node per source the user can pick (disk, volume, image,
// partition inside an image, lost volume, RAID disk and volumes, remote disk
// and volumes), and the detail records that describe each.
//
// Two forms of every record:
//  - in memory: ordinary structs with named fields (UTF-8 text, owned blocks
//    as values), used by the builders, engines and screens;
//  - on disk: the packed little-endian bytes that saved scans, lost-volume
//    lists and drive images store (DriveNode 532, DiskDetail 287,
//    VolumeDetail 407, DiskIdentity 94, SmartAttribute 98 bytes). Pointer
//    slots are 4 bytes and are written as 0; readers never trust them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace morvane {

// ---- Node kinds (the kind byte of a DriveNode) ----------------------------
inline constexpr uint8_t NODE_FIXED_DISK = 0;      // DiskDetail with DiskIdentity
inline constexpr uint8_t NODE_VOLUME = 1;          // VolumeDetail
inline constexpr uint8_t NODE_LOST_QUICK = 2;      // lost volume, quick pass, local disk
inline constexpr uint8_t NODE_LOST_DEEP = 3;       // lost volume, deep pass (owns deepData)
inline constexpr uint8_t NODE_REMOVABLE_DISK = 4;  // DiskDetail without DiskIdentity
// A local optical drive used as a source (disc imaging, optical scans). It
// carries a DiskDetail and no volume geometry; the scan-information writer
// treats it like a removable disk and the image writer records it as an
// optical image.
inline constexpr uint8_t NODE_OPTICAL_DRIVE = 5;
inline constexpr uint8_t NODE_DISK_IMAGE = 6;       // image of a whole hard disk
inline constexpr uint8_t NODE_VOLUME_IMAGE = 7;     // image of one volume (starts at sector 0)
inline constexpr uint8_t NODE_OPTICAL_IMAGE = 8;    // image of optical media
inline constexpr uint8_t NODE_REMOVABLE_IMAGE = 9;  // image of removable media
inline constexpr uint8_t NODE_IMAGE_VOLUME = 10;    // partition found inside a disk image
// 11 and 12 are never made.
inline constexpr uint8_t NODE_IMAGE_LOST_QUICK = 13;
inline constexpr uint8_t NODE_IMAGE_LOST_DEEP = 14;
inline constexpr uint8_t NODE_RAW_VOLUME = 15;  // volume without a known file system ("RAW")
inline constexpr uint8_t NODE_RAID_DRIVE = 16;  // virtual RAID disk, drive byte 255
inline constexpr uint8_t NODE_RAID_VOLUME = 17;
inline constexpr uint8_t NODE_RAID_LOST_QUICK = 18;
inline constexpr uint8_t NODE_RAID_LOST_DEEP = 19;
inline constexpr uint8_t NODE_REMOTE_DISK = 20;
inline constexpr uint8_t NODE_REMOTE_VOLUME = 21;
inline constexpr uint8_t NODE_REMOTE_LOST_QUICK = 22;
inline constexpr uint8_t NODE_REMOTE_LOST_DEEP = 23;

// Flags byte: low nibble / high nibble.
inline constexpr uint8_t NODE_FLAG_FROM_SCANINFO = 0x01;  // restored from saved scan information
inline constexpr uint8_t NODE_FLAG_LOST_SEARCHED = 0x10;  // disk already searched for lost volumes

// Kinds whose detail is a DiskDetail (everything else has a VolumeDetail):
// 0, 4, 5, 6, 9, 16 and 20.
bool IsDiskKind(uint8_t kind);
// The disk-like kinds: whole disks and images of whole media, those above and
// NODE_OPTICAL_IMAGE. An engine takes no volume geometry from them, and their
// Raw Recovery scans a sector range.
bool IsDiskLikeKind(uint8_t kind);
// The volumes the lost-volume search made, on a disk, in an image file, on
// the virtual RAID disk or on a remote disk (2, 3, 13, 14, 18, 19, 22, 23).
bool IsLostVolumeKind(uint8_t kind);
// Kinds whose VolumeDetail owns the deep-search directory-cluster array.
bool IsDeepLostKind(uint8_t kind);
// The source kind (device/SourceKinds.h: SOURCE_LOCAL, SOURCE_RAID or
// SOURCE_REMOTE) whose reads reach a node of this kind.
int SourceKindOfNodeKind(uint8_t kind);

// ---- File-system codes (VolumeDetail::fsCode) -----------------------------
inline constexpr uint8_t FAT_KIND_FAT12 = 0;
inline constexpr uint8_t FAT_KIND_FAT16 = 1;
inline constexpr uint8_t FAT_KIND_FAT32 = 2;
inline constexpr uint8_t FS_CODE_FAT12 = FAT_KIND_FAT12;
inline constexpr uint8_t FS_CODE_FAT16 = FAT_KIND_FAT16;
inline constexpr uint8_t FS_CODE_FAT32 = FAT_KIND_FAT32;
inline constexpr uint8_t FS_CODE_EXFAT = 3;
inline constexpr uint8_t FS_CODE_RAW = 4;
inline constexpr uint8_t FS_CODE_NTFS = 7;
// Image partitions keep these MBR partition types; every reader treats them as NTFS.
inline constexpr uint8_t FS_CODE_NTFS_DYNAMIC = 0x42;
inline constexpr uint8_t FS_CODE_NTFS_FT = 0x86;
inline constexpr uint8_t FS_CODE_NTFS_FT2 = 0x87;

// True for 7, 0x42, 0x86 and 0x87.
bool IsNtfsFsCode(uint8_t fsCode);

// Special drive bytes.
inline constexpr uint8_t DRIVE_BYTE_FIRST_DISK = 0x80;
inline constexpr uint8_t DRIVE_BYTE_RAID = 255;
inline constexpr uint8_t DISK_BYTE_LOST_IN_IMAGE = 255;  // VolumeDetail::diskByte of a lost volume found in an image

// SMART status values (DiskIdentity::smartStatus, SmartAttribute::status).
inline constexpr uint8_t SMART_STATUS_NONE = 0;
inline constexpr uint8_t SMART_STATUS_OK = 1;
inline constexpr uint8_t SMART_STATUS_WARNING = 2;
inline constexpr uint8_t SMART_STATUS_FAILED = 3;

// ---- Sizes of the on-disk forms -------------------------------------------
inline constexpr size_t kDriveNodeRecordSize = 532;
inline constexpr size_t kDiskDetailRecordSize = 287;
inline constexpr size_t kVolumeDetailRecordSize = 407;
inline constexpr size_t kDiskIdentityRecordSize = 94;
inline constexpr size_t kSmartAttributeRecordSize = 98;

// Field widths in UTF-16 units (including the terminating zero) or bytes.
inline constexpr size_t kImagePathUnits = 260;
inline constexpr size_t kDiskSizeTextUnits = 32;
inline constexpr size_t kDriveLettersUnits = 105;
inline constexpr size_t kRootPathUnits = 32;
inline constexpr size_t kLabelUnits = 33;
inline constexpr size_t kTypeTextUnits = 32;
inline constexpr size_t kFsNameUnits = 32;
inline constexpr size_t kVolumeSizeTextUnits = 32;
inline constexpr size_t kModelBytes = 41;
inline constexpr size_t kSerialBytes = 21;
inline constexpr size_t kFirmwareBytes = 9;
inline constexpr size_t kAttributeNameUnits = 40;

// ---- In-memory records ----------------------------------------------------

struct SmartAttribute {
    uint8_t id = 0;
    std::string name;    // from the string table (UTF-8)
    uint32_t value = 0;  // current normalised value
    uint32_t threshold = 0;
    uint32_t worst = 0;
    uint8_t status = 0;  // SMART_STATUS_OK / _WARNING / _FAILED
};

struct DiskIdentity {
    std::vector<SmartAttribute> attributes;  // in the drive's table order
    std::string model;                       // ASCII, at most 40 characters
    std::string serial;                      // at most 20
    std::string firmware;                    // at most 8
    uint32_t temperature = 0;                // first raw byte of attribute 194, 0 when absent
    uint16_t attrTemperature = 0;
    uint8_t smartEnabled = 0;
    uint8_t smartSupported = 0;  // IDENTIFY word 82 bit 0: the SMART feature set (not in the record)
    uint8_t smartStatus = 0;     // worst attribute status, 0 without attributes
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectorsPerTrack = 0;
    uint32_t totalSectors = 0;  // IDENTIFY words 60-61
    uint8_t attributeCount = 0;
};

struct DiskDetail {
    uint8_t driveByte = 0;                 // 0x80 + n local, 255 RAID, remote per the agent client
    uint64_t sectorCount = 0;              // 512-byte sectors
    std::string sizeText;                  // FormatSectorSize
    std::string driveLetters;              // "Drive: " + the volumes that start on this disk
    std::optional<DiskIdentity> identity;  // fixed and remote disks only
    // In memory only, never part of the record: the name lists show the disk
    // by (see DiskListName). The local builder sets it; disks restored from
    // saved records or reported by an agent have none.
    std::string listName;
};

struct VolumeDetail {
    uint8_t letterIndex = 0;  // the volume's slot (its drive byte); 0 without one
    std::string rootPath;     // device path or mount point; display name of other volumes
    std::string label;        // "Local Disk" when the volume has none
    std::string typeText;     // "FIXED", "REMOVABLE", "FIXED_IMG", "FIXED_LOST", ...
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    std::string fsName;  // "NTFS", "FAT32", "FAT", "exFAT", "RAW", ...
    uint8_t multiExtent = 0;
    uint8_t diskByte = 0;      // drive byte of the disk holding it (see builders)
    uint64_t startSector = 0;  // first sector on its disk or image
    uint64_t sectorCount = 0;
    uint64_t endSector = 0;
    uint8_t fsCode = 0;            // FAT_KIND_* / FS_CODE_*
    uint32_t sectorsPerFat = 0;    // FAT; exFAT: FAT length
    uint32_t reservedSectors = 0;  // FAT; exFAT: FAT offset
    uint16_t rootDirSectors = 0;
    uint8_t sectorsPerCluster = 0;
    uint32_t rootCluster = 0;
    std::vector<uint32_t> deepData;  // deep lost kinds: directory-cluster numbers
    uint64_t mftSector = 0;          // relative to the volume start
    uint64_t mftMirrSector = 0;
    uint16_t ntfsSectorsPerCluster = 0;
    std::string sizeText;

    uint32_t deepCount() const { return static_cast<uint32_t>(deepData.size()); }
};

// One node of the drive list. Nodes are heap blocks chained through `next`
// (the list's head lives in the application state); a node owns its detail.
struct DriveNode {
    DriveNode* next = nullptr;
    uint32_t id = 0;  // 32-bit in memory (a lost-volume search may add more than 65 535); 16-bit on disk
    uint8_t flags = 0;
    uint8_t kind = 0;
    std::string imagePath;  // UTF-8; image kinds and volumes inside images
    std::variant<std::monostate, DiskDetail, VolumeDetail> detail;

    DiskDetail* Disk() { return std::get_if<DiskDetail>(&detail); }
    const DiskDetail* Disk() const { return std::get_if<DiskDetail>(&detail); }
    VolumeDetail* Volume() { return std::get_if<VolumeDetail>(&detail); }
    const VolumeDetail* Volume() const { return std::get_if<VolumeDetail>(&detail); }
};

// What lists and logs show a disk as, so that two disks of one size can be
// told apart: its list name, else its identity's model; "" when neither is
// known.
std::string DiskListName(const DiskDetail& detail);

// Frees every node of a list (iteratively) and sets head to null.
void FreeDriveList(DriveNode*& head);
// Appends node at the end of the list headed by head; returns node.
DriveNode* AppendDriveNode(DriveNode*& head, DriveNode* node);
// The last node of a list, null when empty.
DriveNode* LastDriveNode(DriveNode* head);
// Number of nodes (bounded walk: a corrupted cycle stops after 1<<20 nodes).
size_t CountDriveNodes(const DriveNode* head);
// Whether node is one of the list's nodes (the same bounded walk).
bool DriveListHolds(const DriveNode* head, const DriveNode* node);

// ---- On-disk forms --------------------------------------------------------
using DriveNodeBytes = std::array<uint8_t, kDriveNodeRecordSize>;
using DiskDetailBytes = std::array<uint8_t, kDiskDetailRecordSize>;
using VolumeDetailBytes = std::array<uint8_t, kVolumeDetailRecordSize>;
using DiskIdentityBytes = std::array<uint8_t, kDiskIdentityRecordSize>;
using SmartAttributeBytes = std::array<uint8_t, kSmartAttributeRecordSize>;

// Field offsets inside the on-disk forms.
namespace drive_record_offsets {
// DriveNode
inline constexpr size_t kNodeNext = 0, kNodeId = 4, kNodeFlags = 6, kNodeKind = 7, kNodeImagePath = 8,
                        kNodeDetail = 528;
// DiskDetail
inline constexpr size_t kDiskDriveByte = 0, kDiskSectorCount = 1, kDiskSizeText = 9, kDiskDriveLetters = 73,
                        kDiskIdentity = 283;
// VolumeDetail
inline constexpr size_t kVolLetterIndex = 0, kVolRootPath = 1, kVolLabel = 65, kVolTypeText = 131, kVolFreeBytes = 195,
                        kVolTotalBytes = 203, kVolFsName = 211, kVolMultiExtent = 275, kVolDiskByte = 276,
                        kVolStartSector = 277, kVolSectorCount = 285, kVolEndSector = 293, kVolFsCode = 301,
                        kVolSectorsPerFat = 302, kVolReservedSectors = 306, kVolRootDirSectors = 310,
                        kVolSectorsPerCluster = 312, kVolRootCluster = 313, kVolDeepData = 317, kVolDeepCount = 321,
                        kVolMftSector = 325, kVolMftMirrSector = 333, kVolNtfsSectorsPerCluster = 341,
                        kVolSizeText = 343;
// DiskIdentity
inline constexpr size_t kIdAttributes = 0, kIdModel = 4, kIdSerial = 45, kIdFirmware = 66, kIdTemperature = 75,
                        kIdAttrTemperature = 79, kIdSmartEnabled = 81, kIdSmartStatus = 82, kIdCylinders = 83,
                        kIdHeads = 85, kIdSectorsPerTrack = 87, kIdTotalSectors = 89, kIdAttributeCount = 93;
// SmartAttribute
inline constexpr size_t kAttrNext = 0, kAttrId = 4, kAttrName = 5, kAttrValue = 85, kAttrThreshold = 89,
                        kAttrWorst = 93, kAttrStatus = 97;
}  // namespace drive_record_offsets

// Writers. Text is converted to UTF-16 (ASCII for the identity texts) and cut
// so that the field keeps its terminating zero; pointer slots are 0.
DriveNodeBytes SerializeDriveNode(const DriveNode& node);
DiskDetailBytes SerializeDiskDetail(const DiskDetail& detail);
VolumeDetailBytes SerializeVolumeDetail(const VolumeDetail& detail);
DiskIdentityBytes SerializeDiskIdentity(const DiskIdentity& identity);
SmartAttributeBytes SerializeSmartAttribute(const SmartAttribute& attribute);

// Readers. False when the span is shorter than the record. Text fields are
// read up to their first zero within the field. Pointers are ignored:
// ParseDriveNode leaves next null and detail empty; ParseDiskDetail leaves
// identity empty (the caller knows by the kind whether one follows);
// ParseVolumeDetail leaves deepData empty and reports the stored count;
// ParseDiskIdentity leaves attributes empty (attributeCount keeps the stored count).
bool ParseDriveNode(std::span<const uint8_t> bytes, DriveNode& out);
bool ParseDiskDetail(std::span<const uint8_t> bytes, DiskDetail& out);
bool ParseVolumeDetail(std::span<const uint8_t> bytes, VolumeDetail& out, uint32_t* storedDeepCount = nullptr);
bool ParseDiskIdentity(std::span<const uint8_t> bytes, DiskIdentity& out);
bool ParseSmartAttribute(std::span<const uint8_t> bytes, SmartAttribute& out);

// Writes "%.2f GB" (from 2^30 bytes), "%.2f MB" (from 2^20) or "%.2f KB" of
// sectorCount x 512 bytes.
std::string FormatSectorSize(uint64_t sectorCount);
// The same rule over a byte count (volume size texts).
std::string FormatVolumeSize(uint64_t bytes);

}  // namespace morvane
