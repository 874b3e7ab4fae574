// Chosen disks and sources kept by identity. See SourceKeys.h.
#include "gui/start/SourceKeys.h"

#include "device/DeviceMap.h"
#include "device/DriveRecords.h"

namespace morvane {

namespace {

constexpr size_t kWalkLimit = 1u << 20;  // a damaged (cyclic) list ends the walk here

// Kinds read through the local device map by their disk's drive byte.
bool IsLocalKind(uint8_t kind) {
    return kind == NODE_FIXED_DISK || kind == NODE_REMOVABLE_DISK || kind == NODE_VOLUME || kind == NODE_LOST_QUICK ||
           kind == NODE_LOST_DEEP || kind == NODE_RAW_VOLUME;
}

}  // namespace

DiskKey DiskKeyOf(const DiskEntry& disk) {
    DiskKey k;
    k.devicePath = disk.devicePath;
    k.rdev = disk.rdev;
    k.backingFile = disk.backingFile;
    k.fileDev = disk.dev;
    k.fileIno = disk.ino;
    k.sizeBytes = disk.sizeBytes;
    k.model = disk.model;
    k.serial = disk.serial;
    return k;
}

std::optional<DiskKey> DiskKeyOfNumber(const DeviceMap& map, int diskNo) {
    if (diskNo < 0 || diskNo >= 0x7F) return std::nullopt;
    const DiskEntry* d = map.FindDisk(static_cast<uint8_t>(kFirstDiskByte + diskNo));
    if (!d) return std::nullopt;
    return DiskKeyOf(*d);
}

int DiskNumberOf(const DeviceMap& map, const DiskKey& key) {
    for (const DiskEntry& d : map.disks)
        if (d.driveByte >= kFirstDiskByte && DiskKeyOf(d) == key) return d.driveByte - kFirstDiskByte;
    return -1;
}

std::optional<SourceKey> SourceKeyOf(const DriveNode& node, const DeviceMap& map) {
    SourceKey k;
    k.kind = node.kind;
    k.imagePath = node.imagePath;
    uint8_t driveByte = 0;
    if (const DiskDetail* d = node.Disk()) {
        driveByte = d->driveByte;
        k.sectorCount = d->sectorCount;
    } else if (const VolumeDetail* v = node.Volume()) {
        k.volume = true;
        driveByte = v->diskByte;
        k.startSector = v->startSector;
        k.sectorCount = v->sectorCount;
        k.rootPath = v->rootPath;
    } else {
        return std::nullopt;
    }
    if (!IsLocalKind(node.kind)) {
        k.driveByte = driveByte;
        return k;
    }
    // A disk's size text and counts may be read again differently; its
    // identity in the map is what tells it.
    if (!k.volume) k.sectorCount = 0;
    if (const DiskEntry* disk = map.FindDisk(driveByte)) {
        k.disk = DiskKeyOf(*disk);
        if (k.volume) k.rootPath.clear();
        return k;
    }
    // A volume the map does not place on a disk (none of its disks holds
    // it): its root text, a device path or mount point, names it.
    if (k.volume && !k.rootPath.empty()) return k;
    return std::nullopt;
}

DriveNode* FindSource(DriveNode* head, const SourceKey& key, const DeviceMap& map) {
    size_t walked = 0;
    for (DriveNode* n = head; n && walked < kWalkLimit; n = n->next, ++walked) {
        if (n->kind != key.kind) continue;
        const std::optional<SourceKey> k = SourceKeyOf(*n, map);
        if (k && *k == key) return n;
    }
    return nullptr;
}

DiskRenumbering::DiskRenumbering(const DeviceMap& before, const DeviceMap& after) {
    for (const DiskEntry& d : before.disks) {
        if (d.driveByte < kFirstDiskByte) continue;
        m_after[d.driveByte - kFirstDiskByte] = DiskNumberOf(after, DiskKeyOf(d));
    }
}

int DiskRenumbering::After(int diskNo) const {
    const auto it = m_after.find(diskNo);
    return it == m_after.end() ? -1 : it->second;
}

std::optional<uint8_t> DiskRenumbering::AfterByte(uint8_t driveByte) const {
    if (driveByte < kFirstDiskByte) return std::nullopt;
    const int after = After(driveByte - kFirstDiskByte);
    if (after < 0) return std::nullopt;
    return static_cast<uint8_t>(kFirstDiskByte + after);
}

SourceKey DiskRenumbering::Follow(SourceKey key) const {
    if (key.kind >= NODE_REMOTE_DISK && key.kind <= NODE_REMOTE_LOST_DEEP)
        key.driveByte = static_cast<uint8_t>(key.driveByte + m_remoteShift);
    return key;
}

}  // namespace morvane
