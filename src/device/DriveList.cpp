#include "device/DriveList.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "device/DeviceMap.h"
#include "device/DiskIdentity.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "device/VolumeKind.h"
#include "formats/Mbr.h"
#include "platform/RawDevice.h"

namespace morvane {

namespace {

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text a volume is shown and listed by: its device path, or for a volume
// inside an attached image file the file's name and partition number. A
// partition the kernel made no device for (a loop device attached without
// partition scanning) is read from its disk at an offset: the disk's path
// and the partition number tell it from the disk's other partitions.
std::string VolumeRootText(const VolumeEntry& v) {
    if (!v.isImage) {
        if (v.offset > 0 && v.partitionNumber > 0) return v.devicePath + "#" + std::to_string(v.partitionNumber);
        return v.devicePath;
    }
    std::string name = FileNameOf(v.devicePath);
    if (v.partitionNumber > 0) name += "#" + std::to_string(v.partitionNumber);
    return name;
}

// The log line of a volume read from elsewhere than its table entry says
// (sectors of its disk).
std::string MovedVolumeNote(const std::string& name, uint64_t tableStart, uint64_t start, const VolumeKind& kind) {
    std::string text = "Volume " + name + ": the partition table starts it at sector " + std::to_string(tableStart);
    if (kind.bootSectorAt != 0)
        text += ", its backup boot sector (sector " + std::to_string(start + kind.bootSectorAt) + ") at sector ";
    else text += ", its boot sector lies at sector ";
    return text + std::to_string(start) + "; the volume is read from there";
}

// The kind of a local volume from its sectors, where its boot sector lies.
// The local builder always reads the local devices, whatever source the
// application has chosen for scans. A partition is read through its disk
// where it has one, so that a boot sector a little before the partition's
// first sector is seen; its own sectors fall back on the volume's device. A
// volume without a table (a whole disk) starts where the disk does.
VolumeKind LocalVolumeKind(const VolumeEntry& v) {
    const uint64_t sectors = v.sizeBytes / kSectorSize;
    const auto ownSectors = [&v](uint64_t sector, std::span<uint8_t> into) {
        return ReadWriteVolumeSectors(false, static_cast<uint32_t>(into.size()), v.slot, sector, into.data()) != 0;
    };
    if (v.partitionNumber == 0) return VolumeKindAt(ownSectors, v.partitionType, sectors);
    const bool onDisk = v.parentDiskByte >= DRIVE_BYTE_FIRST_DISK;
    const uint64_t first = v.startOnDisk / kSectorSize;
    const uint64_t before = onDisk ? std::min(first, kVolumeFarSlack) : 0;
    return VolumeKindNear(
        [&](uint64_t sector, std::span<uint8_t> into) {
            if (onDisk && ReadWriteSectors(SOURCE_LOCAL, false, static_cast<uint32_t>(into.size()), v.parentDiskByte,
                                           first - before + sector, into.data()) != 0)
                return true;
            return sector >= before && ownSectors(sector - before, into);
        },
        before, v.partitionType, sectors);
}

// Where the volume lies when its boot sector moved its start away from the
// partition's first sector: on its disk from there, or (read through its own
// device) that many sectors into it. The note names the disagreement.
void MoveVolumeStart(const VolumeEntry& v, const VolumeKind& kind, VolumeDetail& d, std::vector<std::string>& notes) {
    if (kind.startShift == 0) return;
    const uint64_t first = v.startOnDisk / kSectorSize;
    if (v.parentDiskByte >= DRIVE_BYTE_FIRST_DISK && d.multiExtent == 0) {
        d.diskByte = v.parentDiskByte;
        d.startSector = first + kind.startShift;
    } else if (kind.startShift > 0) {
        d.startSector = static_cast<uint64_t>(kind.startShift);
    } else {
        return;
    }
    d.endSector = d.startSector + d.sectorCount;
    notes.push_back(MovedVolumeNote(d.rootPath, first, first + kind.startShift, kind));
}

VolumeDetail MakeLocalVolume(const VolumeEntry& v, bool& skip, VolumeKind& kind) {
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
    // The kind from the boot sector or its backup (the partition type where
    // they give none, or cannot be read).
    kind = LocalVolumeKind(v);
    ApplyVolumeKind(d, kind);
    if (d.totalBytes == 0 && kind.totalSectors <= UINT64_MAX / kSectorSize)
        d.totalBytes = kind.totalSectors * kSectorSize;
    d.sizeText = FormatVolumeSize(d.totalBytes);
    // The whole partition, not only the part a mounted file system reports
    // as its size: raw scans must see every sector of the volume.
    d.sectorCount = v.sizeBytes / kSectorSize;
    if (d.sectorCount == 0) d.sectorCount = d.totalBytes / kSectorSize;
    d.endSector = d.sectorCount;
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
        if (d->backupGptLba != 0)
            counts.notes.push_back("Disk " + (d->isImage ? FileNameOf(d->devicePath) : d->devicePath) +
                                   ": the primary GPT header is missing or fails its checksum; the partitions are "
                                   "read from the backup GPT at its last sector (LBA " +
                                   std::to_string(d->backupGptLba) + ")");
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
        VolumeKind kind;
        VolumeDetail d = MakeLocalVolume(*v, skip, kind);
        if (skip) continue;
        ResolveVolumeExtent(*v, d);
        MoveVolumeStart(*v, kind, d, counts.notes);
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
    ImagePartitionWalker(DriveNode*& head, std::string path, DeviceHandle& image, std::vector<std::string>* notes)
        : m_head(head), m_path(std::move(path)), m_image(image), m_sectorBytes(FindSectorSize(image)), m_notes(notes) {
        DriveNode* last = LastDriveNode(head);
        m_nextId = last ? last->id + 1 : kFirstVolumeNodeId;
    }

    // An MBR-only view of the image (no GPT is read, no signature asked
    // for): every entry of every table, and every table an extended entry
    // leads to, depth first. A chain that points back to a table already
    // read, or nests without end, stops there. The entries count sectors of
    // the size the image's contents show (FindSectorSize).
    int Walk() {
        mbr::WalkRules rules;
        rules.maxDepth = kMaxTableDepth;
        rules.ebrNeedsSignature = false;
        rules.sectorBytes = m_sectorBytes;
        mbr::Walk(
            0, rules, [this](uint64_t sector, std::span<uint8_t> buf) { return ReadTable(sector, buf); },
            [this](const mbr::Table& table, unsigned, const mbr::Entry& e) { return TableEntry(table.sector, e); },
            [](const mbr::Table&, mbr::WalkStop) {});
        return m_added;
    }

private:
    // The sectors of the volume that starts at 512-byte sector start.
    VolumeSectorReader VolumeReader(uint64_t start) const {
        return [this, start](uint64_t sector, std::span<uint8_t> into) {
            if (sector > UINT64_MAX / kSectorSize - start) return false;
            return ReadAt(m_image, (start + sector) * kSectorSize, into).complete;
        };
    }

    bool ReadTable(uint64_t sector, std::span<uint8_t> buf) {
        std::fill(buf.begin(), buf.end(), 0);
        if (sector > UINT64_MAX / m_sectorBytes) return false;
        return ReadAt(m_image, sector * m_sectorBytes, buf.data(), m_sectorBytes).complete;
    }

    // Adds the volume of one entry; the sector of the table an extended
    // entry links, or nothing.
    std::optional<uint64_t> TableEntry(uint64_t tableSector, const mbr::Entry& e) {
        if (e.type == 0x05 || e.type == 0x0F) {
            // The first extended entry met gives the start the later links count from.
            if (m_extendedStart == 0) {
                m_extendedStart = e.first;
                return tableSector + e.first;
            }
            return m_extendedStart + e.first;
        }
        if (e.type != mbr::kTypeEmpty) AddVolume(e.type, tableSector + e.first, e.count);
        return std::nullopt;
    }

    // The volume of an entry, in 512-byte sectors, when its boot sector (or,
    // where that gives none, its type) names a file system the program reads.
    // It starts where its boot sector lies (a note says so where that is not
    // where the entry puts it).
    void AddVolume(uint8_t type, uint64_t first, uint64_t count) {
        const uint64_t scale = m_sectorBytes / kSectorSize;
        if (first > UINT64_MAX / m_sectorBytes) return;
        const uint64_t entryStart = first * scale;
        count *= scale;
        const uint64_t before = std::min(entryStart, kVolumeFarSlack);
        const VolumeKind kind = VolumeKindNear(VolumeReader(entryStart - before), before, type, count);
        if (kind.fsCode == FS_CODE_RAW) return;
        const uint64_t start = entryStart + kind.startShift;
        auto* node = new DriveNode;
        node->id = m_nextId++;
        node->kind = NODE_IMAGE_VOLUME;
        node->imagePath = m_path;
        VolumeDetail d;
        d.startSector = start;
        d.sectorCount = count;
        d.endSector = start + count;
        // An NTFS volume ends where its boot sector says; the list keeps the
        // low 32 bits of the total sectors (an MBR entry counts no more).
        if (kind.fsCode == FS_CODE_NTFS && kind.fromBootSector)
            d.endSector = start + static_cast<uint32_t>(kind.totalSectors);
        ApplyVolumeKind(d, kind);
        d.label = "Local DiskImage";
        d.typeText = "FIXED_IMG";
        // Under 1 KiB (0 or 1 sector) the size is given in bytes.
        d.sizeText = count >= 2 ? FormatSectorSize(count) : std::to_string(count * kSectorSize) + ".00 bytes";
        d.rootPath = "IMG_Volume " + std::to_string(++m_counter);
        if (kind.startShift != 0 && m_notes) m_notes->push_back(MovedVolumeNote(d.rootPath, entryStart, start, kind));
        node->detail = std::move(d);
        AppendDriveNode(m_head, node);
        ++m_added;
    }

    DriveNode*& m_head;
    std::string m_path;
    DeviceHandle& m_image;
    uint32_t m_sectorBytes = 512;
    std::vector<std::string>* m_notes = nullptr;
    uint32_t m_nextId = kFirstVolumeNodeId;
    uint16_t m_counter = 0;
    uint64_t m_extendedStart = 0;
    int m_added = 0;
};

}  // namespace

int AddImagePartitions(DriveNode*& head, const std::string& imagePath, std::vector<std::string>* notes) {
    std::unique_ptr<DeviceHandle> image = OpenRawDevice(imagePath, DeviceAccess::ReadOnly);
    if (!image) return 0;
    ImagePartitionWalker walker(head, imagePath, *image, notes);
    return walker.Walk();
}

}  // namespace morvane
