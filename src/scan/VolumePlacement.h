#pragma once
// Where a scan's engine reads: the disk or image file of the chosen drive
// node and the first sector of the volume on it, for each engine and task,
// and what the engine is told of the drive. The scan worker and the test and
// fuzz runners set engines up with these (PlaceEngine): the placement
// decides, the engine reads.
#include <cstdint>
#include <memory>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "scan/EngineDispatch.h"

namespace morvane {

struct DriveNode;

// The placement of the volume an engine of `kind` reads for `task` on node
// (may be null). imageFile: the node's sectors come from its image file;
// photoVolume: Photo Recovery of a volume (a sector range over the volume's
// own sectors, read from the volume's first sector). A volume node reads the
// disk that holds it from the volume's first sector (an image of one volume
// from its sector 0); any other sector range (RangeRaw) reads the node's disk
// from the disk's start. `range`: the disk the FAT engine's sector range of
// the same drive reads.
VolumePlacement PlaceVolume(EngineKind kind, ScanTask task, const DriveNode* node, bool imageFile, bool photoVolume);

// The first sector past node's entry (its start and sector count) that
// another volume of the list on the same disk holds: the start of one that
// begins past the entry, or the entry's end where one begins inside the
// entry and runs past it. Volumes that start where node starts or before it
// (an older, larger volume under a new one) are not counted. 0 when no
// volume holds sectors past the entry, or node is no volume. list may be
// null (nothing is known of neighbours).
uint64_t NeighbourSector(const DriveNode* list, const DriveNode& node);

// What the drive list knows of node (may be null) as an engine is told it;
// the volume's end counted from origin, the first sector the engine's
// volume reads; its neighbour on its disk from list (may be null).
DriveFacts DriveFactsOf(const DriveNode* node, uint64_t origin, const DriveNode* list = nullptr);

// The setup of an engine of `kind` for `task` on node, all but its sink:
// the volume of that placement and its sector-range disk, over the drives
// openDrive opens (and the node's image file), and the node's facts, with
// its neighbours among list's volumes (the drive list; may be null).
EngineSetup PlaceEngine(EngineKind kind, ScanTask task, const DriveNode* node, bool imageFile, bool photoVolume,
                        SourceOpener openDrive, const DriveNode* list = nullptr);

}  // namespace morvane
