#include "device/DriveList.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "device/DiskIdentity.h"
#include "device/SectorIO.h"
#include "formats/BootSector.h"
#include "formats/FatBootSector.h"
#include "formats/Mbr.h"
#include "device/DeviceMap.h"
#include "platform/RawDevice.h"

namespace morvane {

namespace {

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text a volume is shown and listed by: its device path, or for a volume
// inside an attached image file the file's name and partition number.
std::string VolumeRootText(const VolumeEntry& v) {
    if (!v.isImage) return v.devicePath;
    std::string name = FileNameOf(v.devicePath);
    if (v.partitionNumber > 0) name += "#" + std::to_string(v.partitionNumber);
    return name;
}

// The file-system name as Windows would report it; empty when unknown.
std::string FsNameFromProbe(const VolumeEntry& v) {
    if (v.fsType == "ntfs") return "NTFS";
    if (v.fsType == "exfat") return "exFAT";
    if (v.fsType == "vfat" || v.fsType == "msdos") return v.fsVersion == "FAT32" ? "FAT32" : "FAT";
    return std::string();
}

bool ReadVolumeBootSector(uint8_t slot, uint8_t (&sector)[512]) {
    std::memset(sector, 0, sizeof sector);
    // The local builder always reads the local volume, whatever source the
    // application has chosen for scans.
    return ReadWriteVolumeSectors(false, 512, slot, 0, sector) != 0;
}

VolumeDetail MakeLocalVolume(const VolumeEntry& v, bool& skip) {
    skip = false;
    VolumeDetail d;
    d.letterIndex = v.slot;
    d.rootPath = VolumeRootText(v);
    d.label = v.label.empty() ? "Local Disk" : v.label;
    if (v.removable) {
        d.typeText = "REMOVABLE";
        d.diskByte = v.slot;
    } else {
        d.typeText = "FIXED";
    }
    if (v.hasSpaceInfo) {
        d.freeBytes = v.freeBytes;
        d.totalBytes = v.totalBytes;
    } else {
        d.totalBytes = v.sizeBytes;
    }
    d.fsName = FsNameFromProbe(v);
    uint8_t boot[512];
    bool bootRead = false;
    if (d.fsName.empty()) {
        bootRead = ReadVolumeBootSector(v.slot, boot);
        const BootSectorInfo info = ClassifyBootSector(boot);
        if (bootRead && info.fs == BootFs::Exfat) {
            d.fsName = "exFAT";
            if (d.totalBytes == 0) {
                const uint64_t len = info.exfat.volumeLength;
                d.totalBytes = len <= UINT64_MAX / 512 ? len * 512 : 0;
            }
        } else if (bootRead && info.signature && info.fs == BootFs::Ntfs) {
            // An NTFS boot sector the probe does not take (byte 13 naming no
            // cluster size, ...): the engine finds the geometry from the records.
            d.fsName = "NTFS";
        } else {
            d.fsName = "RAW";
        }
    }
    d.sizeText = FormatVolumeSize(d.totalBytes);
    // The whole partition, not only the part a mounted file system reports
    // as its size: raw scans must see every sector of the volume.
    d.sectorCount = v.sizeBytes / kSectorSize;
    if (d.sectorCount == 0) d.sectorCount = d.totalBytes / kSectorSize;
    d.endSector = d.sectorCount;
    if (d.fsName == "RAW") {
        d.fsCode = FS_CODE_RAW;
    } else if (d.fsName == "exFAT") {
        d.fsCode = FS_CODE_EXFAT;
    } else if (d.fsName == "NTFS") {
        d.fsCode = FS_CODE_NTFS;
    } else if (d.fsName == "FAT32") {
        d.fsCode = FS_CODE_FAT32;
    } else if (d.fsName == "FAT") {
        if (!bootRead) bootRead = ReadVolumeBootSector(v.slot, boot);
        if (bootRead) {
            const int32_t perFat = fatboot::SignedWord(boot, fatboot::kSectorsPerFat16);
            d.fsCode = perFat > 12 ? FS_CODE_FAT16 : FS_CODE_FAT12;
        } else {
            d.fsCode = v.fsVersion == "FAT16" ? FS_CODE_FAT16 : FS_CODE_FAT12;
        }
    }
    if (d.totalBytes == 0 && d.typeText != "FIXED" && d.typeText != "REMOVABLE") skip = true;
    return d;
}

// Where a FIXED volume lies: one extent on its parent disk, or (no parent
// disk, e.g. a device-mapper or md volume) read through the volume itself.
void ResolveVolumeExtent(const VolumeEntry& v, VolumeDetail& d) {
    if (d.typeText != "FIXED") return;
    if (v.parentDiskByte >= DRIVE_BYTE_FIRST_DISK) {
        d.multiExtent = 0;
        d.startSector = v.startOnDisk / kSectorSize;
        d.endSector = d.startSector + v.sizeBytes / kSectorSize;
        d.diskByte = v.parentDiskByte;
    } else {
        d.multiExtent = 1;
        d.startSector = 0;
        d.endSector = d.sectorCount;
        d.diskByte = d.letterIndex;
    }
}

// A name for a list cell and a log line: control characters (a newline in a
// file name) become '?', so that a name is always one line.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The list name of a local disk: an attached image by its file name (by
// its path when another attached image has the same file name), a loop
// device by its backing file's name and its path, any other device by its
// model and path, or by its path alone when it has no model (a virtio disk).
std::string LocalDiskListName(const DiskEntry& disk, const std::string& model, bool fileNameShared) {
    if (disk.isImage) return OneLine(fileNameShared ? disk.devicePath : FileNameOf(disk.devicePath));
    const std::string path = " (" + disk.devicePath + ")";
    if (disk.isLoop && !disk.backingFile.empty()) return OneLine(FileNameOf(disk.backingFile) + path);
    const std::string shown = Trimmed(model);
    return OneLine(shown.empty() ? disk.devicePath : shown + path);
}

bool ImageFileNameShared(const DeviceMap& map, const DiskEntry& disk) {
    if (!disk.isImage) return false;
    const std::string name = FileNameOf(disk.devicePath);
    for (const DiskEntry& other : map.disks)
        if (&other != &disk && other.isImage && FileNameOf(other.devicePath) == name) return true;
    return false;
}

DriveNode* NewNode(uint16_t id, uint8_t kind) {
    auto* node = new DriveNode;
    node->id = id;
    node->kind = kind;
    return node;
}

}  // namespace

std::string ListDiskVolumeLetters(const DeviceMap& map, uint8_t driveByte) {
    std::string text = "Drive: ";
    std::vector<const VolumeEntry*> vols;
    for (const VolumeEntry& v : map.volumes)
        if (v.parentDiskByte == driveByte) vols.push_back(&v);
    std::sort(vols.begin(), vols.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    for (const VolumeEntry* v : vols) text += VolumeRootText(*v) + " ";
    return text;
}

DriveListCounts BuildLocalDriveList(const DeviceMap& map, DriveNode*& head, const IdentityReader& readIdentity) {
    DriveListCounts counts;
    std::vector<const DiskEntry*> disks;
    for (const DiskEntry& d : map.disks)
        if (d.driveByte >= DRIVE_BYTE_FIRST_DISK) disks.push_back(&d);
    std::sort(disks.begin(), disks.end(), [](auto* a, auto* b) { return a->driveByte < b->driveByte; });
    for (const DiskEntry* d : disks) {
        uint8_t& c = d->removable ? counts.removableDiskCount : counts.fixedDiskCount;
        if (c < 255) ++c;
    }

    // Disks: fixed ones first, then removable ones; only disk numbers 0..23
    // are listed.
    for (int pass = 0; pass < 2; ++pass) {
        const bool removablePass = pass == 1;
        for (const DiskEntry* disk : disks) {
            if (disk->removable != removablePass) continue;
            const unsigned number = disk->driveByte - DRIVE_BYTE_FIRST_DISK;
            if (number >= kListedDiskNumbers) continue;
            DriveNode* node = NewNode(disk->driveByte, removablePass ? NODE_REMOVABLE_DISK : NODE_FIXED_DISK);
            DiskDetail detail;
            detail.driveByte = disk->driveByte;
            detail.sectorCount = disk->sizeBytes / kSectorSize;
            detail.sizeText = FormatSectorSize(detail.sectorCount);
            if (!removablePass) {
                DiskIdentity identity;
                if (readIdentity) {
                    readIdentity(disk->driveByte, identity);
                } else {
                    ReadDiskIdentity(disk->driveByte, identity);
                }
                detail.identity = std::move(identity);
            }
            detail.listName = LocalDiskListName(*disk, detail.identity ? detail.identity->model : disk->model,
                                                ImageFileNameShared(map, *disk));
            detail.driveLetters = ListDiskVolumeLetters(map, disk->driveByte);
            node->detail = std::move(detail);
            AppendDriveNode(head, node);
        }
    }

    // Volumes in slot order.
    std::vector<const VolumeEntry*> vols;
    for (const VolumeEntry& v : map.volumes)
        if (v.slot < kMaxVolumeSlots) vols.push_back(&v);
    std::sort(vols.begin(), vols.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    uint16_t nextId = kFirstVolumeNodeId;
    for (const VolumeEntry* v : vols) {
        bool skip = false;
        VolumeDetail d = MakeLocalVolume(*v, skip);
        if (skip) continue;
        ResolveVolumeExtent(*v, d);
        DriveNode* node = NewNode(nextId++, d.fsName == "RAW" ? NODE_RAW_VOLUME : NODE_VOLUME);
        node->detail = std::move(d);
        AppendDriveNode(head, node);
    }
    return counts;
}

// ---- partitions inside an image file ---------------------------------------------------

namespace {

constexpr int kMaxTableDepth = 128;  // nested EBRs followed at most

class ImagePartitionWalker {
public:
    ImagePartitionWalker(DriveNode*& head, std::string path, DeviceHandle& image)
        : m_head(head), m_path(std::move(path)), m_image(image) {
        DriveNode* last = LastDriveNode(head);
        m_nextId = last ? last->id + 1 : kFirstVolumeNodeId;
    }

    // An MBR-only view of the image (no GPT is read, no signature asked
    // for): every entry of every table, and every table an extended entry
    // leads to, depth first. A chain that points back to a table already
    // read, or nests without end, stops there.
    int Walk() {
        mbr::WalkRules rules;
        rules.maxDepth = kMaxTableDepth;
        rules.ebrNeedsSignature = false;
        mbr::Walk(
            0, rules, [this](uint64_t sector, std::span<uint8_t> buf) { return ReadSector(sector, buf); },
            [this](const mbr::Table& table, unsigned, const mbr::Entry& e) { return TableEntry(table.sector, e); },
            [](const mbr::Table&, mbr::WalkStop) {});
        return m_added;
    }

private:
    bool ReadSector(uint64_t sector, std::span<uint8_t> buf) {
        std::fill(buf.begin(), buf.end(), 0);
        if (sector > UINT64_MAX / kSectorSize) return false;
        return ReadAt(m_image, sector * kSectorSize, buf.data(), kSectorSize).complete;
    }

    // Adds the volume of one entry; the sector of the table an extended
    // entry links, or nothing.
    std::optional<uint64_t> TableEntry(uint64_t tableSector, const mbr::Entry& e) {
        switch (e.type) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0B:
        case 0x0C:
        case 0x0E: AddFat(e.type, tableSector + e.first, e.count); break;
        case 0x07:
        case 0x42:
        case 0x86:
        case 0x87: AddNtfsType(e.type, tableSector + e.first, e.count); break;
        case 0x05:
        case 0x0F:
            // The first extended entry met gives the start the later links count from.
            if (m_extendedStart == 0) {
                m_extendedStart = e.first;
                return tableSector + e.first;
            }
            return m_extendedStart + e.first;
        default: break;
        }
        return std::nullopt;
    }

    VolumeDetail& Append(uint64_t start, uint32_t count, uint8_t fsCode) {
        auto* node = new DriveNode;
        node->id = m_nextId++;
        node->kind = NODE_IMAGE_VOLUME;
        node->imagePath = m_path;
        VolumeDetail d;
        d.startSector = start;
        d.sectorCount = count;
        d.endSector = start + count;
        d.fsCode = fsCode;
        d.label = "Local DiskImage";
        d.typeText = "FIXED_IMG";
        // Under 1 KiB (0 or 1 sector) the size is given in bytes.
        d.sizeText = count >= 2 ? FormatSectorSize(count) : std::to_string(count * kSectorSize) + ".00 bytes";
        d.rootPath = "IMG_Volume " + std::to_string(++m_counter);
        node->detail = std::move(d);
        AppendDriveNode(m_head, node);
        ++m_added;
        return *node->Volume();
    }

    void AddFat(uint8_t type, uint64_t start, uint32_t count) {
        const uint8_t code = type == 0x01                     ? FS_CODE_FAT12
                             : (type == 0x0B || type == 0x0C) ? FS_CODE_FAT32
                                                              : FS_CODE_FAT16;
        VolumeDetail& d = Append(start, count, code);
        d.fsName = code == FS_CODE_FAT32 ? "FAT32" : "FAT";
    }

    void AddNtfsType(uint8_t type, uint64_t start, uint32_t count) {
        VolumeDetail& d = Append(start, count, type);
        uint8_t boot[512];
        if (ReadSector(start, boot)) {
            // The kind by the boot sector (a FAT volume by an "MS" OEM id), whatever its signature.
            const BootSectorInfo info = ClassifyBootSector(boot);
            if (info.fs == BootFs::Ntfs) {
                // The list keeps the low 32 bits of the total sectors (an MBR entry counts no more),
                // counted in 512-byte sectors whatever sector size the volume states.
                d.endSector = start + static_cast<uint32_t>(info.ntfs.totalSectors * (info.ntfs.SectorBytes() / 512));
            } else if (info.msOemId) {
                const int32_t reserved = fatboot::SignedWord(boot, fatboot::kReservedSectors);
                d.fsCode = reserved >= fatboot::kFat32MinReserved ? FS_CODE_FAT32 : FS_CODE_FAT16;
            } else if (info.fs == BootFs::Exfat) {
                d.fsCode = FS_CODE_EXFAT;
            }
        }
        d.fsName = IsNtfsFsCode(d.fsCode)      ? "NTFS"
                   : d.fsCode == FS_CODE_EXFAT ? "exFAT"
                   : d.fsCode == FS_CODE_FAT32 ? "FAT32"
                                               : "FAT";
    }

    DriveNode*& m_head;
    std::string m_path;
    DeviceHandle& m_image;
    uint32_t m_nextId = kFirstVolumeNodeId;
    uint16_t m_counter = 0;
    uint64_t m_extendedStart = 0;
    int m_added = 0;
};

}  // namespace

int AddImagePartitions(DriveNode*& head, const std::string& imagePath) {
    std::unique_ptr<DeviceHandle> image = OpenRawDevice(imagePath, DeviceAccess::ReadOnly);
    if (!image) return 0;
    ImagePartitionWalker walker(head, imagePath, *image);
    return walker.Walk();
}

}  // namespace morvane
