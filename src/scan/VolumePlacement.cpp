#include "scan/VolumePlacement.h"

#include <algorithm>

#include "device/DriveRecords.h"

namespace morvane {

namespace {

// The drive a sector range over node reads, after `prior` (the drive the
// context read before: 0 for a fresh one). Photo Recovery of a volume and a
// volume without a disk read the disk that holds the volume, a disk node
// reads that disk.
uint8_t RangeDriveByte(const DriveNode* node, bool photoVolume, uint8_t prior) {
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    if (photoVolume && v) return v->diskByte;
    if (node && node->Disk()) return node->Disk()->driveByte;
    if (v && prior == 0) return v->diskByte;
    return prior;
}

// Whether InitContext of the engine places the volume on node. FAT places
// every node that is not a disk (a node without volume detail keeps sector
// 0 and drive 0); exFAT and NTFS only volumes, optical images left out.
bool PlacesVolume(EngineKind kind, const DriveNode& node) {
    if (IsDiskKind(node.kind)) return false;
    if (kind == EngineKind::Fat) return true;
    return node.kind != NODE_OPTICAL_IMAGE && node.Volume() != nullptr;
}

// Whether two volume nodes lie on one disk: one image file, else one drive
// byte reached through one kind of source.
bool SameDisk(const DriveNode& a, const DriveNode& b) {
    if (!a.imagePath.empty() || !b.imagePath.empty()) return a.imagePath == b.imagePath;
    return a.Volume()->diskByte == b.Volume()->diskByte && SourceKindOfNodeKind(a.kind) == SourceKindOfNodeKind(b.kind);
}

constexpr size_t kMaxListWalk = size_t{1} << 20;  // a drive list's nodes, at most (a damaged chain stops there)

}  // namespace

uint64_t NeighbourSector(const DriveNode* list, const DriveNode& node) {
    const VolumeDetail* own = node.Volume();
    if (!own || own->multiExtent != 0) return 0;
    const uint64_t start = own->startSector;
    const uint64_t entryEnd = start + std::min(own->sectorCount, UINT64_MAX - start);
    uint64_t first = 0;
    size_t walked = 0;
    for (const DriveNode* n = list; n && walked < kMaxListWalk; n = n->next, ++walked) {
        const VolumeDetail* v = n->Volume();
        if (n == &node || !v || v->multiExtent != 0 || v->startSector <= start || !SameDisk(node, *n)) continue;
        const uint64_t end = v->startSector + std::min(v->sectorCount, UINT64_MAX - v->startSector);
        if (end <= entryEnd) continue;  // inside the entry: nothing past it
        const uint64_t held = std::max(v->startSector, entryEnd);
        if (first == 0 || held < first) first = held;
    }
    return first;
}

VolumePlacement PlaceVolume(EngineKind kind, ScanTask task, const DriveNode* node, bool imageFile, bool photoVolume) {
    const bool fromImage = node != nullptr && imageFile;
    VolumePlacement p;
    if (task == ScanTask::RangeRaw) {
        p.source.driveByte = RangeDriveByte(node, photoVolume, 0);
        p.source.fromImage = fromImage;
        if (fromImage) p.source.imagePath = node->imagePath;
        // Photo Recovery of a volume reads the volume's own sectors, where
        // the drive list places it; any other range the whole disk.
        const VolumeDetail* v = node ? node->Volume() : nullptr;
        if (photoVolume && v) p.origin = v->startSector;
        else p.absolute = true;
        p.range = p.source;
        return p;
    }
    if (node && PlacesVolume(kind, *node)) {
        if (const VolumeDetail* v = node->Volume()) {
            // An image of one volume holds it from its sector 0.
            p.origin = node->kind == NODE_VOLUME_IMAGE ? 0 : v->startSector;
            p.source.driveByte = v->diskByte;
        }
        if (node->kind == NODE_VOLUME_IMAGE || !node->imagePath.empty()) p.source.imagePath = node->imagePath;
        p.source.fromImage = fromImage;
    }
    p.range = p.source;
    if (kind == EngineKind::Fat) {
        // A volume the FAT engine cannot use is scanned as a sector range.
        p.range.driveByte = RangeDriveByte(node, photoVolume, p.source.driveByte);
        if (p.range.fromImage && node) p.range.imagePath = node->imagePath;
    }
    return p;
}

DriveFacts DriveFactsOf(const DriveNode* node, uint64_t origin, const DriveNode* list) {
    DriveFacts facts;
    if (!node) return facts;
    facts.chosen = true;
    facts.kind = node->kind;
    if (const VolumeDetail* v = node->Volume()) {
        VolumeFacts& f = facts.volume.emplace();
        f.typeText = v->typeText;
        f.fsCode = v->fsCode;
        f.startSector = v->startSector;
        f.sectorCount = v->sectorCount;
        f.endSector = v->endSector;
        f.endInVolume = v->endSector >= origin ? v->endSector - origin : 0;
        f.neighbourSector = NeighbourSector(list, *node);
        f.sectorsPerCluster = v->sectorsPerCluster;
        f.sectorsPerFat = v->sectorsPerFat;
        f.reservedSectors = v->reservedSectors;
        f.rootDirSectors = v->rootDirSectors;
        f.deepData = v->deepData;
        f.mftSector = v->mftSector;
        f.ntfsSectorsPerCluster = v->ntfsSectorsPerCluster;
    }
    return facts;
}

EngineSetup PlaceEngine(EngineKind kind, ScanTask task, const DriveNode* node, bool imageFile, bool photoVolume,
                        SourceOpener openDrive, const DriveNode* list) {
    const VolumePlacement p = PlaceVolume(kind, task, node, imageFile, photoVolume);
    EngineSetup setup;
    setup.volume = OpenVolume(p, openDrive);
    setup.range = OpenSectorRange(p, *setup.volume, std::move(openDrive));
    setup.drive = DriveFactsOf(node, setup.volume->Origin(), list);
    return setup;
}

}  // namespace morvane
