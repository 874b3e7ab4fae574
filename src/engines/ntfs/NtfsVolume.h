#pragma once
// Creation, restoration and release of the NTFS engine context, and the
// reads every other NTFS operation stands on: MFT records by number, the
// boot sector and the $MFT run table. Sectors and clusters are read through
// the context (EngineContext::ReadSectors, ReadSpan, ReadClusterSectors).
// Nothing here ever writes to the source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engines/ntfs/NtfsEngineContext.h"

namespace morvane::ntfs {

void NtfsInitContext(NtfsEngineContext& ctx);
// header: the 1024-byte header of a scan-information file (a writable copy;
// the drive byte of the disk found is written at offset 1).
int NtfsRestoreContext(NtfsEngineContext& ctx, std::span<uint8_t> header, SavedScanIn& in);
void NtfsFreeContext(NtfsEngineContext& ctx);

// Volume-relative first sector of record n (0 when it does not lie in the
// runs); `second` receives the sector of the second half when it is not the
// one after the first.
uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record,
                            std::span<const NtfsRunEntry> rows);
uint64_t NtfsRecordToSector(uint64_t& second, const NtfsEngineContext& ctx, uint32_t record);

// NtfsRecordToSector through the context's $MFT run table, read once into
// sector extents: for many records at a time (a table of r runs costs
// log r per record instead of r).
class NtfsRecordPlaces {
public:
    explicit NtfsRecordPlaces(const NtfsEngineContext& ctx);
    uint64_t Locate(uint64_t& second, uint32_t record) const;

private:
    struct Extent {
        uint64_t end;  // the $MFT data's sectors before and in the extent
        uint64_t sectors;
        uint64_t at;  // its first sector on the volume
        bool placed;  // false: sparse, or before the volume
    };
    uint64_t SectorOf(uint64_t s) const;

    std::vector<Extent> m_extents;
    uint64_t m_volumeSectors;
    uint32_t m_recordSectors;
};

// Reads record n into `buffer` (zeros when it cannot be located or read;
// zeros past the record; a buffer smaller than a record gets its first
// bytes). With a record index, the record is found through it. True when
// located and read.
bool NtfsReadMftRecord(NtfsEngineContext& ctx, uint32_t record, std::span<uint8_t> buffer);
bool NtfsReadMftRecordFromRows(NtfsEngineContext& ctx, uint32_t record, std::span<uint8_t> buffer,
                               std::span<const NtfsRunEntry> rows);
// Reads records in runs: one read of up to 64 records that lie back to back
// on the volume, in place of a read per record, never past the end the
// caller gives (a sweep: all of the records; the Quick walk: the run of
// consecutive records it needs). A record of the run that cannot be read
// whole is unreadable, and only it. Records the run cannot take (split over
// two data runs, an MFT known only through its record index) are read one
// by one (NtfsReadMftRecord). What is read is described where it is read, so
// that no record is read twice.
class NtfsRecordRuns {
public:
    explicit NtfsRecordRuns(NtfsEngineContext& ctx) : m_ctx(ctx) {}
    // Records one run reads at most.
    static constexpr uint32_t kRunRecords = 64;
    // Records between two a caller wants that it lets a run take with them
    // rather than start a new run (a read of a few records more costs less
    // than a read of its own, a request of its own to a remote agent).
    static constexpr uint32_t kRunGap = 8;
    // Record `record` into out (zeros past the record); false (out cleared)
    // when it cannot be located or read.
    bool Read(uint32_t record, std::span<uint8_t> out, uint64_t end);
    // The records the last run read holds (count 0: none), which Read gives
    // from it without reading again.
    uint32_t First() const { return m_first; }
    uint32_t Count() const { return m_count; }
    // Record `record` as the present run holds it, without a copy; empty
    // when the run does not hold it or could not read it whole.
    std::span<const uint8_t> Held(uint32_t record) const;

private:
    // Reads the records from `record` on that follow it on the volume.
    void Fill(uint32_t record, uint64_t end);

    NtfsEngineContext& m_ctx;
    uint32_t m_first = 0, m_count = 0;
    SpanRead m_read;  // which records of the run were read whole
    std::vector<uint8_t> m_buf;
};

// Reads the record whose first half is at volume-relative sector `sector`;
// false (the buffer cleared) when a sector of it could not be read.
bool NtfsReadRecordAt(NtfsEngineContext& ctx, uint64_t sector, uint64_t second, std::span<uint8_t> buffer);
// The sector of record n through the record index (first row that holds it).
int NtfsLookupIndexedRecord(const NtfsEngineContext& ctx, uint32_t record, uint64_t& sector);

// The geometry from the first boot sector of the volume that gives a usable
// cluster size: at its start, else, when the drive list knows the volume's
// end, the backup copies there and one sector before (VolumeEnd). 1 when
// one did (or the geometry held already was usable).
int NtfsCheckBootSector(NtfsEngineContext& ctx);
int NtfsLoadMftRunlist(NtfsEngineContext& ctx);

// The sector of a cluster a boot sector names, in the context's cluster
// size; 0 (none) when the product does not fit 64 bits.
uint64_t NtfsBootClusterSector(const NtfsEngineContext& ctx, uint64_t cluster);

// A cluster size NTFS has: a power of two up to 4096 sectors (2 MiB).
bool IsUsableClusterSize(uint32_t spc);
// An NTFS boot sector by formats/BootSector.h: its 55 AA signature and
// "NTFS" OEM id.
bool IsNtfsBootSector(std::span<const uint8_t, 512> sector);

// The cluster size (sectors) the runs of the FILE record at volume-relative
// `sector` count: that of the former file system whose $MFT holds the
// sector (NtfsEngineContext::FormerMfts), else the volume's.
uint32_t NtfsRecordClusterSectors(const NtfsEngineContext& ctx, uint64_t sector);
// Whether the record at volume-relative `sector` lies among the present
// $MFT's records (NtfsEngineContext::PresentMft; true when they are not known).
bool NtfsRecordInPresentMft(const NtfsEngineContext& ctx, uint64_t sector);
// Whether the record at volume-relative `sector` is none of the present
// volume's files: it lies outside the present $MFT, or in a former file
// system's.
bool NtfsRecordOfFormerVolume(const NtfsEngineContext& ctx, uint64_t sector);

// Records the $MFT holds by its data size (record 0's unnamed $DATA): the
// records past it, though its runs may reach them (space allocated ahead,
// or the $MFT of a file system formatted over), are none of its files. 0
// when record 0 gives no size.
uint32_t NtfsMftDataRecords(NtfsEngineContext& ctx);

// Sectors of the volume: the bound for every size read from disk.
inline uint64_t VolumeBytes(const NtfsEngineContext& ctx) { return ctx.VolumeSectors * 512ULL; }

}  // namespace morvane::ntfs
