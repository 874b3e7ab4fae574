#pragma once
// Which disk or image file a volume's sectors come from, and the view an
// engine gets over it. For the code that chooses the source (the scan
// worker's placement, the saved-scan loader, test and fuzz runners) and the
// code that records it (saved scans, the remote agent's copy); an engine
// sees only its VolumeSource (device/VolumeSource.h).
#include <cstdint>
#include <memory>
#include <string>

#include "device/BlockSource.h"
#include "device/VolumeSource.h"

namespace morvane {

struct SourceIdentity {
    uint8_t driveByte = 0;   // the drive list's disk (or volume slot) read when not fromImage
    bool fromImage = false;  // the sectors come from the image file imagePath
    std::string imagePath;   // UTF-8; kept (and saved) also when the sectors come from the drive
};

// Whether two identities read the same disk or file.
bool SameDisk(const SourceIdentity& a, const SourceIdentity& b);

// Where a view lies: the disk it reads and its first sector there, and the
// disk a sector range of the same drive reads (OpenSectorRange).
struct VolumePlacement {
    SourceIdentity source;
    uint64_t origin = 0;
    bool absolute = false;  // numbered from the disk's start (origin 0)
    SourceIdentity range;
};

// The view of a placement. Nothing is opened here: a drive's source
// (openDrive; none: every read fails) or the image file (openImage) is
// opened on the first read, once.
std::shared_ptr<VolumeSource> OpenVolume(const VolumePlacement& placement, SourceOpener openDrive,
                                         ImageOpener openImage = MakeImageFileSource);
// The view a sector range of the same drive reads: the placement's range
// disk whole, from its first sector (Absolute()); through the disk volume
// has opened (or will open) when it is that disk, else opened on its own.
std::shared_ptr<VolumeSource> OpenSectorRange(const VolumePlacement& placement, const VolumeSource& volume,
                                              SourceOpener openDrive, ImageOpener openImage = MakeImageFileSource);

}  // namespace morvane
