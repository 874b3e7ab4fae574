#include "device/DriveRecords.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "device/SourceKinds.h"
#include "platform/Text.h"

namespace morvane {

namespace off = drive_record_offsets;

bool IsDiskKind(uint8_t kind) {
    switch (kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_OPTICAL_DRIVE:
    case NODE_DISK_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_RAID_DRIVE:
    case NODE_REMOTE_DISK: return true;
    default: return false;
    }
}

bool IsDiskLikeKind(uint8_t kind) { return IsDiskKind(kind) || kind == NODE_OPTICAL_IMAGE; }

bool IsLostVolumeKind(uint8_t kind) {
    switch (kind) {
    case NODE_LOST_QUICK:
    case NODE_LOST_DEEP:
    case NODE_IMAGE_LOST_QUICK:
    case NODE_IMAGE_LOST_DEEP:
    case NODE_RAID_LOST_QUICK:
    case NODE_RAID_LOST_DEEP:
    case NODE_REMOTE_LOST_QUICK:
    case NODE_REMOTE_LOST_DEEP: return true;
    default: return false;
    }
}

std::string DiskListName(const DiskDetail& detail) {
    if (!detail.listName.empty()) return detail.listName;
    return detail.identity ? detail.identity->model : std::string();
}

bool IsDeepLostKind(uint8_t kind) {
    return kind == NODE_LOST_DEEP || kind == NODE_IMAGE_LOST_DEEP || kind == NODE_RAID_LOST_DEEP ||
           kind == NODE_REMOTE_LOST_DEEP;
}

int SourceKindOfNodeKind(uint8_t kind) {
    switch (kind) {
    case NODE_RAID_DRIVE:
    case NODE_RAID_VOLUME:
    case NODE_RAID_LOST_QUICK:
    case NODE_RAID_LOST_DEEP: return SOURCE_RAID;
    case NODE_REMOTE_DISK:
    case NODE_REMOTE_VOLUME:
    case NODE_REMOTE_LOST_QUICK:
    case NODE_REMOTE_LOST_DEEP: return SOURCE_REMOTE;
    default: return SOURCE_LOCAL;
    }
}

bool IsNtfsFsCode(uint8_t fsCode) {
    return fsCode == FS_CODE_NTFS || fsCode == FS_CODE_NTFS_DYNAMIC || fsCode == FS_CODE_NTFS_FT ||
           fsCode == FS_CODE_NTFS_FT2;
}

// ---- list helpers ---------------------------------------------------------

void FreeDriveList(DriveNode*& head) {
    DriveNode* node = head;
    head = nullptr;
    while (node) {
        DriveNode* next = node->next;
        delete node;
        node = next;
    }
}

DriveNode* LastDriveNode(DriveNode* head) {
    if (!head) return nullptr;
    size_t guard = 0;
    while (head->next && ++guard < (size_t{1} << 20)) head = head->next;
    return head;
}

DriveNode* AppendDriveNode(DriveNode*& head, DriveNode* node) {
    node->next = nullptr;
    if (!head) {
        head = node;
    } else {
        LastDriveNode(head)->next = node;
    }
    return node;
}

size_t CountDriveNodes(const DriveNode* head) {
    size_t n = 0;
    while (head && n < (size_t{1} << 20)) {
        ++n;
        head = head->next;
    }
    return n;
}

bool DriveListHolds(const DriveNode* head, const DriveNode* node) {
    for (size_t n = 0; head && n < (size_t{1} << 20); ++n, head = head->next)
        if (head == node) return true;
    return false;
}

// ---- little-endian helpers --------------------------------------------------

namespace {

template <class T>
void Put(uint8_t* base, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        base[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <class T>
T Get(const uint8_t* base, size_t offset) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(base[offset + i]) << (8 * i);
    return static_cast<T>(v);
}

// UTF-16LE text into a field of `units` units, keeping a terminating zero and
// never splitting a surrogate pair.
void PutUtf16(uint8_t* base, size_t offset, size_t units, const std::string& text) {
    std::u16string u = Utf8ToUtf16(text);
    size_t n = u.size();
    if (n > units - 1) {
        n = units - 1;
        if (n > 0 && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
    }
    for (size_t i = 0; i < n; ++i) Put<uint16_t>(base, offset + 2 * i, static_cast<uint16_t>(u[i]));
}

std::string GetUtf16(const uint8_t* base, size_t offset, size_t units) {
    size_t n = 0;
    while (n < units && Get<uint16_t>(base, offset + 2 * n) != 0) ++n;
    return Utf8FromUtf16LeBytes(base + offset, n);
}

// ASCII text into a byte field (terminating zero kept).
void PutAscii(uint8_t* base, size_t offset, size_t bytes, const std::string& text) {
    size_t n = std::min(text.size(), bytes - 1);
    std::memcpy(base + offset, text.data(), n);
}

std::string GetAscii(const uint8_t* base, size_t offset, size_t bytes) {
    size_t n = 0;
    while (n < bytes && base[offset + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(base + offset), n);
}

}  // namespace

// ---- writers ----------------------------------------------------------------

DriveNodeBytes SerializeDriveNode(const DriveNode& node) {
    DriveNodeBytes b{};
    Put<uint32_t>(b.data(), off::kNodeNext, 0);
    Put<uint16_t>(b.data(), off::kNodeId, static_cast<uint16_t>(node.id));  // the record keeps 16 bits
    b[off::kNodeFlags] = node.flags;
    b[off::kNodeKind] = node.kind;
    PutUtf16(b.data(), off::kNodeImagePath, kImagePathUnits, node.imagePath);
    Put<uint32_t>(b.data(), off::kNodeDetail, 0);
    return b;
}

DiskDetailBytes SerializeDiskDetail(const DiskDetail& d) {
    DiskDetailBytes b{};
    b[off::kDiskDriveByte] = d.driveByte;
    Put<uint64_t>(b.data(), off::kDiskSectorCount, d.sectorCount);
    PutUtf16(b.data(), off::kDiskSizeText, kDiskSizeTextUnits, d.sizeText);
    PutUtf16(b.data(), off::kDiskDriveLetters, kDriveLettersUnits, d.driveLetters);
    Put<uint32_t>(b.data(), off::kDiskIdentity, 0);
    return b;
}

VolumeDetailBytes SerializeVolumeDetail(const VolumeDetail& v) {
    VolumeDetailBytes b{};
    uint8_t* p = b.data();
    p[off::kVolLetterIndex] = v.letterIndex;
    PutUtf16(p, off::kVolRootPath, kRootPathUnits, v.rootPath);
    PutUtf16(p, off::kVolLabel, kLabelUnits, v.label);
    PutUtf16(p, off::kVolTypeText, kTypeTextUnits, v.typeText);
    Put<uint64_t>(p, off::kVolFreeBytes, v.freeBytes);
    Put<uint64_t>(p, off::kVolTotalBytes, v.totalBytes);
    PutUtf16(p, off::kVolFsName, kFsNameUnits, v.fsName);
    p[off::kVolMultiExtent] = v.multiExtent;
    p[off::kVolDiskByte] = v.diskByte;
    Put<uint64_t>(p, off::kVolStartSector, v.startSector);
    Put<uint64_t>(p, off::kVolSectorCount, v.sectorCount);
    Put<uint64_t>(p, off::kVolEndSector, v.endSector);
    p[off::kVolFsCode] = v.fsCode;
    Put<uint32_t>(p, off::kVolSectorsPerFat, v.sectorsPerFat);
    Put<uint32_t>(p, off::kVolReservedSectors, v.reservedSectors);
    Put<uint16_t>(p, off::kVolRootDirSectors, v.rootDirSectors);
    p[off::kVolSectorsPerCluster] = v.sectorsPerCluster;
    Put<uint32_t>(p, off::kVolRootCluster, v.rootCluster);
    Put<uint32_t>(p, off::kVolDeepData, 0);
    Put<uint32_t>(p, off::kVolDeepCount, v.deepCount());
    Put<uint64_t>(p, off::kVolMftSector, v.mftSector);
    Put<uint64_t>(p, off::kVolMftMirrSector, v.mftMirrSector);
    Put<uint16_t>(p, off::kVolNtfsSectorsPerCluster, v.ntfsSectorsPerCluster);
    PutUtf16(p, off::kVolSizeText, kVolumeSizeTextUnits, v.sizeText);
    return b;
}

DiskIdentityBytes SerializeDiskIdentity(const DiskIdentity& id) {
    DiskIdentityBytes b{};
    uint8_t* p = b.data();
    Put<uint32_t>(p, off::kIdAttributes, 0);
    PutAscii(p, off::kIdModel, kModelBytes, id.model);
    PutAscii(p, off::kIdSerial, kSerialBytes, id.serial);
    PutAscii(p, off::kIdFirmware, kFirmwareBytes, id.firmware);
    Put<uint32_t>(p, off::kIdTemperature, id.temperature);
    Put<uint16_t>(p, off::kIdAttrTemperature, id.attrTemperature);
    p[off::kIdSmartEnabled] = id.smartEnabled;
    p[off::kIdSmartStatus] = id.smartStatus;
    Put<uint16_t>(p, off::kIdCylinders, id.cylinders);
    Put<uint16_t>(p, off::kIdHeads, id.heads);
    Put<uint16_t>(p, off::kIdSectorsPerTrack, id.sectorsPerTrack);
    Put<uint32_t>(p, off::kIdTotalSectors, id.totalSectors);
    p[off::kIdAttributeCount] = id.attributeCount;
    return b;
}

SmartAttributeBytes SerializeSmartAttribute(const SmartAttribute& a) {
    SmartAttributeBytes b{};
    uint8_t* p = b.data();
    Put<uint32_t>(p, off::kAttrNext, 0);
    p[off::kAttrId] = a.id;
    PutUtf16(p, off::kAttrName, kAttributeNameUnits, a.name);
    Put<uint32_t>(p, off::kAttrValue, a.value);
    Put<uint32_t>(p, off::kAttrThreshold, a.threshold);
    Put<uint32_t>(p, off::kAttrWorst, a.worst);
    p[off::kAttrStatus] = a.status;
    return b;
}

// ---- readers -------------------------------------------------------------------

bool ParseDriveNode(std::span<const uint8_t> bytes, DriveNode& out) {
    if (bytes.size() < kDriveNodeRecordSize) return false;
    const uint8_t* p = bytes.data();
    out.next = nullptr;
    out.id = Get<uint16_t>(p, off::kNodeId);
    out.flags = p[off::kNodeFlags];
    out.kind = p[off::kNodeKind];
    out.imagePath = GetUtf16(p, off::kNodeImagePath, kImagePathUnits);
    out.detail = std::monostate{};
    return true;
}

bool ParseDiskDetail(std::span<const uint8_t> bytes, DiskDetail& out) {
    if (bytes.size() < kDiskDetailRecordSize) return false;
    const uint8_t* p = bytes.data();
    out = DiskDetail{};
    out.driveByte = p[off::kDiskDriveByte];
    out.sectorCount = Get<uint64_t>(p, off::kDiskSectorCount);
    out.sizeText = GetUtf16(p, off::kDiskSizeText, kDiskSizeTextUnits);
    out.driveLetters = GetUtf16(p, off::kDiskDriveLetters, kDriveLettersUnits);
    return true;
}

bool ParseVolumeDetail(std::span<const uint8_t> bytes, VolumeDetail& out, uint32_t* storedDeepCount) {
    if (bytes.size() < kVolumeDetailRecordSize) return false;
    const uint8_t* p = bytes.data();
    out = VolumeDetail{};
    out.letterIndex = p[off::kVolLetterIndex];
    out.rootPath = GetUtf16(p, off::kVolRootPath, kRootPathUnits);
    out.label = GetUtf16(p, off::kVolLabel, kLabelUnits);
    out.typeText = GetUtf16(p, off::kVolTypeText, kTypeTextUnits);
    out.freeBytes = Get<uint64_t>(p, off::kVolFreeBytes);
    out.totalBytes = Get<uint64_t>(p, off::kVolTotalBytes);
    out.fsName = GetUtf16(p, off::kVolFsName, kFsNameUnits);
    out.multiExtent = p[off::kVolMultiExtent];
    out.diskByte = p[off::kVolDiskByte];
    out.startSector = Get<uint64_t>(p, off::kVolStartSector);
    out.sectorCount = Get<uint64_t>(p, off::kVolSectorCount);
    out.endSector = Get<uint64_t>(p, off::kVolEndSector);
    out.fsCode = p[off::kVolFsCode];
    out.sectorsPerFat = Get<uint32_t>(p, off::kVolSectorsPerFat);
    out.reservedSectors = Get<uint32_t>(p, off::kVolReservedSectors);
    out.rootDirSectors = Get<uint16_t>(p, off::kVolRootDirSectors);
    out.sectorsPerCluster = p[off::kVolSectorsPerCluster];
    out.rootCluster = Get<uint32_t>(p, off::kVolRootCluster);
    if (storedDeepCount) *storedDeepCount = Get<uint32_t>(p, off::kVolDeepCount);
    out.mftSector = Get<uint64_t>(p, off::kVolMftSector);
    out.mftMirrSector = Get<uint64_t>(p, off::kVolMftMirrSector);
    out.ntfsSectorsPerCluster = Get<uint16_t>(p, off::kVolNtfsSectorsPerCluster);
    out.sizeText = GetUtf16(p, off::kVolSizeText, kVolumeSizeTextUnits);
    return true;
}

bool ParseDiskIdentity(std::span<const uint8_t> bytes, DiskIdentity& out) {
    if (bytes.size() < kDiskIdentityRecordSize) return false;
    const uint8_t* p = bytes.data();
    out = DiskIdentity{};
    out.model = GetAscii(p, off::kIdModel, kModelBytes);
    out.serial = GetAscii(p, off::kIdSerial, kSerialBytes);
    out.firmware = GetAscii(p, off::kIdFirmware, kFirmwareBytes);
    out.temperature = Get<uint32_t>(p, off::kIdTemperature);
    out.attrTemperature = Get<uint16_t>(p, off::kIdAttrTemperature);
    out.smartEnabled = p[off::kIdSmartEnabled];
    out.smartStatus = p[off::kIdSmartStatus];
    out.cylinders = Get<uint16_t>(p, off::kIdCylinders);
    out.heads = Get<uint16_t>(p, off::kIdHeads);
    out.sectorsPerTrack = Get<uint16_t>(p, off::kIdSectorsPerTrack);
    out.totalSectors = Get<uint32_t>(p, off::kIdTotalSectors);
    out.attributeCount = p[off::kIdAttributeCount];
    return true;
}

bool ParseSmartAttribute(std::span<const uint8_t> bytes, SmartAttribute& out) {
    if (bytes.size() < kSmartAttributeRecordSize) return false;
    const uint8_t* p = bytes.data();
    out = SmartAttribute{};
    out.id = p[off::kAttrId];
    out.name = GetUtf16(p, off::kAttrName, kAttributeNameUnits);
    out.value = Get<uint32_t>(p, off::kAttrValue);
    out.threshold = Get<uint32_t>(p, off::kAttrThreshold);
    out.worst = Get<uint32_t>(p, off::kAttrWorst);
    out.status = p[off::kAttrStatus];
    return true;
}

// ---- size texts ----------------------------------------------------------------

namespace {
// "%.2f <unit>" with '.' as the decimal point whatever the process locale.
std::string TwoDecimals(double value, const char* unit) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text - 8, value, std::chars_format::fixed, 2);
    if (ec != std::errc()) return std::string("0.00 ") + unit;
    return std::string(text, end) + " " + unit;
}
}  // namespace

std::string FormatVolumeSize(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes >= (uint64_t{1} << 30)) return TwoDecimals(b / static_cast<double>(uint64_t{1} << 30), "GB");
    if (bytes >= (uint64_t{1} << 20)) return TwoDecimals(b / static_cast<double>(uint64_t{1} << 20), "MB");
    return TwoDecimals(b / 1024.0, "KB");
}

std::string FormatSectorSize(uint64_t sectorCount) {
    // Beyond 2^55 sectors the byte count would wrap; clamp instead.
    const uint64_t maxSectors = UINT64_MAX / 512;
    return FormatVolumeSize((sectorCount > maxSectors ? maxSectors : sectorCount) * 512);
}

}  // namespace morvane
