#pragma once
// Reading sectors of an optical medium: cooked and raw data sectors through
// the drive (at most 50 sectors a command, one command a sector beyond
// that), sectors of a disc image file, raw audio sectors, and the sectors of
// a found file for the saver and the previews.
//
// Every reader writes only inside the buffer it is given; a buffer too small
// for the request is a failure. On failure the first four bytes of the
// buffer are zeroed and 0 is returned. The payload size of the last read
// (2048, 2324, 2352 or a multiple) is kept by the reader object, per reader,
// not shared between threads.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "optical/OpticalRecords.h"

namespace morvane {

class MmcTransport;
struct FoundItem;

// Read kinds: on a CD, 1 lets the data mode choose the command, 2 and 3 use
// READ(10); on a DVD or BD the medium's family stands in its place.
inline constexpr int OPTICAL_READ_BY_MODE = 1;
// Most sectors sent in one command.
inline constexpr uint32_t kOpticalMaxSectorsPerCommand = 50;

class OpticalSectorReader {
public:
    // `drive` may be null (image sources only); `family` is MEDIA_CD/DVD/BD.
    OpticalSectorReader(MmcTransport* drive, uint8_t family) : m_drive(drive), m_family(family) {}

    // Up to 50 sectors in one command, more one command a sector. Raw
    // (data mode 0) and cooked (1) reads deliver whole sectors back to back
    // and SectorSize() is their total. Mode 2 reads (2 and 60) deliver every
    // sector's payload as its own header says (2048 from 16 for a Mode 1
    // sector, 2324 or 2048 from 24 for Form 2 or Form 1), sector i at i x
    // that payload; SectorSize() is the last sector's payload. A read that
    // goes by READ(10) (read kinds 2 and 3, DVD, BD) delivers the 2048 bytes
    // of user data a sector. A failed cooked read is tried once more as a
    // plain read of the block device, unless the device itself failed.
    int OpticalReadSectors(std::span<uint8_t> buffer, uint32_t first, uint32_t count, uint8_t dataMode, int readKind);
    // One command a sector; a failed sector zeroes the buffer's head and the
    // loop goes on. The result and SectorSize() are those of the last sector.
    int OpticalReadSectorsOneByOne(uint32_t first, uint32_t count, std::span<uint8_t> buffer, uint8_t dataMode,
                                   int readKind);
    // 1 when the drive delivered count x 2352 bytes of CD audio.
    int ReadRawAudioSectors(uint32_t first, uint32_t count, std::span<uint8_t> buffer);

    // Payload bytes the last read delivered.
    int SectorSize() const { return m_nOpticalSectorSize; }
    uint8_t Family() const { return m_family; }
    MmcTransport* Drive() const { return m_drive; }

private:
    bool ReadCommand(std::span<uint8_t> out, uint32_t first, uint32_t count, uint8_t dataMode, int readKind,
                     uint64_t slot);

    MmcTransport* m_drive;
    uint8_t m_family;
    int m_nOpticalSectorSize = 0;
};

// Reading sectors of a disc image file (cooked 2048-byte or raw 2352-byte
// sectors, as the data mode, read kind and cooked flag say).
struct OpticalImageSource {
    std::string imagePath;
    uint8_t family = MEDIA_CD;
    bool cookedImage = false;       // every sector is 2048 bytes (in the file and delivered)
    bool rawSignatureScan = false;  // a raw signature scan: Mode 2 payloads are 2048
};
// Returns the result of the last sector; `sectorSize` receives the payload.
int OpticalReadImageSectors(const OpticalImageSource& source, uint32_t first, uint32_t count, std::span<uint8_t> buffer,
                            uint8_t dataMode, int readKind, int& sectorSize);

// The sector numbers that hold a found file: from the extent list when
// `useExtents` (the sectors its extents of data lie on, holes having none),
// else consecutive from `first`. Units of 2352 bytes for an audio track,
// else 2048; never more entries than ceil(size / unit). A file whose
// extents are listed is read piece by piece (OpticalFilePieces).
std::vector<uint32_t> OpticalGetFileSectors(uint8_t attribute, const std::vector<OpticalFileExtents>& extents,
                                            uint32_t first, uint64_t size, bool useExtents);
// The extent list of the file whose first data sector is `first`: the first
// list of that key (every volume listing one file, as the ISO 9660 and the
// Rock Ridge names do, appends a list of its own). Null when there is none.
const OpticalFileExtents* OpticalFindFileExtents(const std::vector<OpticalFileExtents>& extents, uint32_t first);

// One piece of a found file's data, in the file's order: `bytes` bytes from
// byte `offset` of sector `sector` on (the sectors after it following in
// order), or, for a hole, `bytes` zeros that lie on no sector.
struct OpticalFilePiece {
    uint32_t sector = 0;
    uint32_t offset = 0;
    uint64_t bytes = 0;
    bool hole = false;
};
// The pieces of a file laid out in `list`, up to `size` bytes of it (fewer
// when its extents hold fewer); pieces that follow one another on the disc
// are one.
std::vector<OpticalFilePiece> OpticalFilePieces(const OpticalFileExtents& list, uint64_t size);

// Where a found optical file is read from: the drive (through `reader`) or
// an image (through `image`, when reader is null).
struct OpticalFileSource {
    OpticalSectorReader* reader = nullptr;
    const OpticalImageSource* image = nullptr;
};
// Reads `count` sectors of a found file at `first` into buffer. `embedded`
// is the item's OPTFS_EMBEDDED bits: a UDF file entry of a regular file
// whose data it holds itself has that data moved to the buffer's start
// (bounded by the sector). `sectorSize` receives the payload of the read.
int OpticalReadFileSector(uint32_t first, const OpticalFileSource& source, std::span<uint8_t> buffer, uint32_t count,
                          uint8_t embedded, uint8_t attribute, uint8_t dataMode, int& sectorSize);

}  // namespace morvane
