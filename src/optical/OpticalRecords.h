#pragma once
// The optical drives of the machine and the media in them: one OpticalMedia
// per drive (a /dev/srN found in sysfs, or a disc image the user opened as a
// medium), with its sessions and tracks, the data mode of each session and
// the file systems it carries. The optical page builds the list
// (EnumerateOpticalDrives, then DetectMedia of OpticalDetect.h for each
// drive); the scan, the saver and the previews read the selected medium.
// Texts are UTF-8; positions are 2048-byte sectors (LBA).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

class MmcTransport;

// Media families.
inline constexpr uint8_t MEDIA_HD_DVD = 0;  // also any profile the table does not name
inline constexpr uint8_t MEDIA_CD = 1;
inline constexpr uint8_t MEDIA_DVD = 2;
inline constexpr uint8_t MEDIA_BD = 3;

// Data modes.
inline constexpr uint8_t OPTICAL_MODE_RAW = 0;
inline constexpr uint8_t OPTICAL_MODE_1 = 1;
inline constexpr uint8_t OPTICAL_MODE_2 = 2;
inline constexpr uint8_t TRACK_MODE_AUDIO = 15;
inline constexpr uint8_t OPTICAL_MODE_2_FORM2 = 60;
inline constexpr uint8_t OPTICAL_MODE_UNSET = 255;

// Disc kinds of the disk-type answer.
inline constexpr uint8_t DISC_KIND_AUDIO = 1;
inline constexpr uint8_t DISC_KIND_DATA = 2;
inline constexpr uint8_t DISC_KIND_MIXED = 3;

// Older UDF sessions a session records at most.
inline constexpr size_t kUdfOlderSlots = 65;

// One READ TRACK INFORMATION answer (the detection's working lists).
struct OpticalTocEntry {
    uint8_t sessionNumber = 0;
    uint8_t trackNumber = 0;
    uint8_t mode = 0;
    uint8_t status = 0;  // 1 size taken from the recorded or writable address, 3 otherwise
    uint32_t nwaValid = 0, lraValid = 0;
    uint32_t size = 0;
    uint32_t nextWritable = 0;
    uint32_t start = 0;
    uint32_t lastRecorded = 0;
};

struct OpticalTrack {
    uint8_t trackNumber = 0;
    uint8_t mode = 0;
    uint8_t readable = 0;
    uint32_t nwaValid = 0, lraValid = 0;
    uint32_t size = 0;
    uint32_t nextWritable = 0, lastRecorded = 0;
    uint32_t start = 0;
    uint32_t end = 0;  // start + size
};

struct OpticalSession {
    uint8_t sessionNumber = 0;
    uint8_t status = 0;
    uint8_t trackCount = 0;
    uint8_t dataMode = OPTICAL_MODE_UNSET;
    uint32_t anchorSector = 0;
    uint32_t firstDataSector = 0;
    uint32_t length = 0;
    uint32_t startSector = 0;
    uint32_t endSector = 0;
    uint32_t nextWritable = 0;
    uint32_t lastRecorded = 0;
    // HFS summary (the HFS reader; partition start and length by the detection).
    uint8_t hfsKind = 5;
    uint32_t hfsVolumeSector = 0, hfsCatalogHeaderSector = 0, hfsExtentsHeaderSector = 0;
    uint32_t hfsBlockSize = 0, hfsNodeSize = 0, hfsTotalBlocks = 0;
    uint32_t hfsPartitionStart = 0, hfsPartitionBlocks = 0;
    // UDF summary (the UDF reader).
    int32_t udfVirtual = 0, udfMetadata = 0;
    uint32_t udfVdsSector = 0;
    uint32_t udfPartitionStart = 0, udfFsdSector = 0, udfRootFeSector = 0, udfRootDirSector = 0;
    uint32_t udfVatTableSector = 0, udfMetadataLocation = 0;
    std::vector<uint32_t> udfOlderVdsSectors;  // at most kUdfOlderSlots
    std::string udfVersionText;
    std::vector<std::string> udfOlderVersionTexts;
    // ISO 9660 summary (the ISO 9660 reader).
    uint32_t isoPvdRootSector = 0, isoSvdRootSector = 0;
    uint32_t isoPvdPathTableSector = 0, isoSvdPathTableSector = 0;
    // What the content inspection found.
    int32_t isoFound = 0, udfFound = 0, hfsFound = 0;
    uint32_t beaSector = 0, nsrSector = 0, teaSector = 0;
    uint8_t nsrVersion = 0;
    uint32_t pvdCount = 0, svdCount = 0;
    int32_t bootRecordFound = 0, terminatorFound = 0;
    uint32_t pvdSectors[8] = {}, svdSectors[8] = {};
    uint32_t bootRecordSector = 0, terminatorSector = 0;
    uint32_t pvdRootExtent = 0, svdRootExtent = 0;
    std::string fileSystemText;
    std::string label;
    std::vector<OpticalTrack> trackList;
    uint8_t firstAudioTrack = 0, lastAudioTrack = 0;
};

struct OpticalMedia {
    uint8_t driveIndex = 0;
    uint8_t trackCount = 0;
    uint8_t sessionCount = 0;
    uint8_t lastSessionState = 0;
    uint8_t discStatus = 0;
    uint8_t diskType = 0;
    uint8_t mediaFamily = 0;
    int32_t erasable = 0;
    int32_t elToritoBoot = 0;
    int32_t capacityKnown = 0;
    int32_t mediaError = 0;
    std::string readModeText;
    std::string profileName;
    std::string discTypeText;
    // The disc image behind a medium opened from a file (read through a
    // SimulatedMmcDrive); empty for a drive.
    std::string imagePath;
    // The drive's device name ("sr0"; the image's file name for an image) and
    // device node ("/dev/sr0"; the image path). driveName stands where a
    // drive letter would: it names the medium in the list and the log.
    std::string driveName;
    std::string devicePath;
    uint64_t capacityBytes = 0;
    uint64_t sectorCount = 0;
    std::vector<OpticalTocEntry> trackInfoList;
    std::vector<OpticalTocEntry> sessionInfoList;
    std::vector<OpticalSession> sessionList;
    std::string volumeLabel;
    std::string fileSystemName;
    uint32_t volumeSerial = 0;
    int32_t sessionTableFound = 0;
    int32_t noSessionTable = 0;
    uint32_t sessionTableSector = 0;
    uint32_t previousSessionStart = 0;
};

// Files of a UDF, ISO 9660 or HFS volume whose data lies in more than one
// extent, or in extents that are not plain runs of whole sectors: extent k
// holds lengths[k] bytes of the file from byte offsets[k] of sector
// sectors[k] on (the sectors after it following in order), or, when
// holes[k] is set, lengths[k] zeros recorded on no sector (space a UDF file
// leaves unrecorded). `offsets` and `holes` may be empty: every extent then
// starts at its sector's first byte and holds data.
struct OpticalFileExtents {
    uint64_t totalSize = 0;
    uint32_t key = 0;  // the file's first data sector (the found item's start)
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> sectors;
    std::vector<uint16_t> offsets;
    std::vector<bool> holes;
    uint32_t OffsetAt(size_t k) const { return k < offsets.size() ? offsets[k] : 0; }
    bool HoleAt(size_t k) const { return k < holes.size() && holes[k]; }
    // What OpticalBoundFileExtents found; each means the file cannot be
    // saved whole. The extents claimed more than the medium holds (their
    // lengths were cut to it); two extents lie on the same sectors; the
    // extents hold fewer bytes than the file's recorded size; an extent lies
    // outside the file's own volume (the reader cut the list before it); a
    // removed file's piece lies on space its volume gives to another file
    // now (the list was cut before it); a removed file's space could not be
    // checked against its volume's allocation map.
    bool cutAtMedium = false;
    bool piecesOverlap = false;
    bool shortOfRecord = false;
    bool foreignBlocks = false;
    bool claimedByOthers = false;
    bool spaceUnchecked = false;
};

// Opens a medium's drive for commands: SG_IO for a /dev/srN, a
// SimulatedMmcDrive over the image for an image medium. Null when it cannot.
using OpticalDriveOpener = std::function<std::unique_ptr<MmcTransport>(const OpticalMedia& media, std::string* error)>;

struct OpticalDriveList {
    std::vector<OpticalMedia> media;  // drives in enumeration order, then image media
    int selectedMedia = -1;           // index into media; -1 until the user picks one
    std::vector<OpticalFileExtents> extents;
    uint8_t driveCount = 0;
    uint8_t mediaCount = 0;  // media whose capacity could be read
    // Working state of the content inspection (user-data offsets inside the
    // 2352-byte raw buffer, set from the read-mode text).
    uint8_t userDataOffset = 0;
    uint8_t bootIdStart = 0, bootIdEnd = 0;
    uint8_t rootExtentOffset = 0;
    uint8_t volumeIdOffset = 0;
    int32_t capacityCorrected = 0;
    int currentSession = -1;  // index into the medium's sessionList being filled
    // The label of the last UDF primary volume descriptor the inspection
    // read: the medium's volume label when it carries no ISO 9660 volume.
    std::string udfLabel;
    // How media of this list are opened (set by the enumeration).
    OpticalDriveOpener opener;

    const OpticalMedia* Selected() const {
        return selectedMedia >= 0 && static_cast<size_t>(selectedMedia) < media.size() ? &media[selectedMedia]
                                                                                       : nullptr;
    }
};

// Where drives are looked for: /sys/class/block/sr* and their /dev nodes,
// opened by `open` (SG_IO by default). Tests point it at a made-up sysfs
// tree and simulated drives.
struct OpticalDriveSource {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    OpticalDriveOpener open;  // empty: OpenSgIoTransport on the device node
};
void SetOpticalDriveSource(OpticalDriveSource source);
const OpticalDriveSource& CurrentOpticalDriveSource();

// Appends one medium per optical drive (sr0, sr1, ... in number order): each
// drive that can be opened is examined by DetectMedia; one that cannot keeps
// only its index and name. Sets the list's opener.
void EnumerateOpticalDrives(OpticalDriveList& list);
void EnumerateOpticalDrives(OpticalDriveList& list, const OpticalDriveSource& source);

// Appends a medium read from a disc image (an ISO, or a CUE sheet with its
// BIN files) and examines it like a drive. False with a message when the
// file is not a disc image this program reads.
bool AddImageMedium(OpticalDriveList& list, const std::string& path, std::string* error = nullptr);

// Opens the medium at `index` with the list's opener (null when it cannot).
std::unique_ptr<MmcTransport> OpenOpticalMedium(const OpticalDriveList& list, size_t index,
                                                std::string* error = nullptr);

// Empties the list (media, sessions, tracks, working lists, extents).
void FreeOpticalDriveList(OpticalDriveList& list);

}  // namespace morvane
