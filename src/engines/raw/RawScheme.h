#pragma once
// Raw recovery shared by the FAT, NTFS and exFAT engines: a matcher that
// decides whether a file of a known type begins at a sector (signature of
// the active header list, then the type's probe or default sizing), a poster
// that files finds under one folder per extension, a deferred poster that
// files queued finds under "Raw Data Folder(s)", and the sector-range scan.
//
// What differs between the engines (free clusters, cluster -> sector, folder
// capacity, where ids come from, the counters) is the RawEngine policy each
// engine implements.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>

#include "device/SpanRead.h"
#include "scan/FoundItem.h"
#include "signatures/Probes.h"

namespace morvane {

class BlockSource;
class VolumeSource;
struct HeaderEntry;
class IScanProgress;
class ScanSink;

namespace raw {

// One raw find handed to the poster (also a node of a deferred list).
struct RawFileRecord {
    std::u16string extension;  // at most 15 units
    uint64_t start = 0;        // the source's sector (sector scans) or the cluster (cluster scans)
    uint32_t size = 0;         // low 32 bits of the matcher's size
    // What the find's name counts from: the disk's sector at the source's
    // sector 0 for a sector scan (names show the disk's sectors), else 0.
    uint64_t nameOrigin = 0;
    bool cut = false;  // the probe found the file cut (FOUND_RAW_CUT)
    // The other raw bits of the find's extra byte (FOUND_RAW_FREE,
    // FOUND_RAW_GUESSED).
    uint8_t extra = 0;
};

// One folder of raw finds of an extension (names unique within a context).
struct RawTypeFolder {
    std::u16string name;  // at most 15 units
    int32_t parentId = 0;
    int32_t itemId = 0;
    uint16_t count = 0;
};

// The probe object of an engine context (the probes own its layout).
using RawProbeHolder = RawProbeContext;

// Cuts an extension to the 15 units a record keeps.
std::u16string CutExtension(std::u16string_view ext);

class FreeClusterRuns;

// What the scheme needs of an engine.
class RawEngine {
public:
    virtual ~RawEngine() = default;
    // The volume's free clusters a cluster scan's finds take their data
    // from (a find goes on in the next free cluster, past those in use);
    // null: finds lie in consecutive clusters or sectors.
    const FreeClusterRuns* FreeRuns() const { return m_freeRuns; }
    void UseFreeRuns(const FreeClusterRuns* runs) { m_freeRuns = runs; }
    virtual ScanSink& Sink() = 0;
    virtual RawProbeContext* Probe() = 0;   // null when it could not be made
    // What the probes read, at the volume's sectors, failed reads counted
    // as the engine's own (null: none).
    virtual BlockSource* Source() = 0;
    virtual IScanProgress* Progress() = 0;  // null: no dialog
    // The volume's root item: type folders hang under it (5 for NTFS, else 0).
    virtual int32_t RootId() const = 0;

    // Default sizing. By clusters when the engine sweeps clusters.
    virtual bool SizeByClusters() const = 0;
    virtual uint64_t ClusterBytes() const = 0;
    // Moves current to the next free cluster after it; false ends the sizing
    // (beyond the map, or no free cluster before the volume's end).
    virtual bool NextFreeCluster(uint64_t& current) = 0;
    virtual uint64_t ClusterFirstSector(uint64_t cluster) const = 0;  // the volume's sector
    // Reads count sectors at a sector of the engine's volume; false when the
    // read failed (counted with the engine's unreadable sectors).
    virtual bool ReadSectors(uint64_t sector, uint32_t count, uint8_t* buffer) = 0;
    // Reads a span of count sectors there through the engine's span read
    // (EngineContext::ReadSpan, units of one sector): the sectors that cannot
    // be read are zeros, unread and counted with the engine's unreadable
    // sectors.
    virtual SpanRead ReadSpan(uint64_t sector, uint64_t count, uint8_t* buffer) = 0;

    // Posting.
    virtual int FolderCapacity() const = 0;            // 2500 or 10000
    virtual bool StopFolderSearchOnAbort() const = 0;  // NTFS only
    virtual int32_t TakeItemId() = 0;                  // the engine's id source
    virtual int64_t Entries() const = 0;
    virtual void AddCounts(int entries, int folders, int files, uint64_t bytes) = 0;
    // Refreshes the console's status line from the engine's counters.
    virtual void UpdateStatus() = 0;
    virtual std::list<RawTypeFolder>& TypeFolders() = 0;

private:
    const FreeClusterRuns* m_freeRuns = nullptr;
};

// Where a cluster scan goes on after a find of `size` bytes at `cluster`:
// the cluster after its last one (its free ones where the engine uses free
// runs, else consecutive ones).
uint64_t RawResumeCluster(const RawEngine& engine, uint64_t cluster, uint64_t size);

// True when the signature of any entry of the active list is present in
// candidate (no probe, no copy).
bool AnySignatureAt(ScanSink& sink, std::span<const uint8_t> candidate);

// The matcher. candidate: the read buffer at the candidate sector (at least
// 512 bytes; signatures are compared only within it). matched null: only
// answers whether a signature is present. Otherwise the found item gets the
// size (and the probe's time, and FOUND_RAW_CUT in its extra byte when the
// probe found the file cut); the probe's picture name is left in the probe
// context's m_strProbeName; extOut the find's extension; skip is set to 1
// when the scan shall continue after the file. Returns 1 on a find.
// With the engine's free runs a cluster scan's find is probed, sized and
// looked into along the free clusters from its own on (FOUND_RAW_FREE);
// one that passes over clusters in use and whose structure does not
// confirm it whole across them is marked FOUND_RAW_GUESSED.
int RawMatchHeader(RawEngine& engine, std::span<const uint8_t> candidate, std::u16string& extOut, HeaderEntry* matched,
                   FoundItem& item, uint64_t sector, uint64_t cluster, uint8_t& skip);

// Files one raw find; suffix may be empty. Counts the raw find first.
void RawPostFile(RawEngine& engine, std::u16string_view suffix, const RawFileRecord& record, uint32_t dosDate,
                 uint32_t dosTime);

// Files the matcher's find (item: its size and the probe's time) that starts
// at `start` (the source's sector or the cluster): under the probe's picture
// name when the probe left one, which is then cleared, with the probe's time
// when probeTimes; else under nameOrigin + start, with no time.
void RawPostFind(RawEngine& engine, std::u16string_view extension, uint64_t start, const FoundItem& item,
                 bool probeTimes, uint64_t nameOrigin = 0);

// Files every queued find under a "Raw Data Folder(s)" folder and empties
// the list.
void RawNameFolders(RawEngine& engine, std::list<RawFileRecord>& pending);

// The first-find set-up and the posting of one record with its counters,
// progress step and status texts (shared by every poster of the engines).
// progressHigh is the main bar's range when this is the first find.
FoundHandle RawPostRecord(RawEngine& engine, FoundItem& item, std::u16string_view name, bool folder,
                          int64_t progressHigh);

// The sector loop of a raw scan over [first, first + count) of the engine's
// source: 1 MiB chunks read through the engine's ReadSpan (a sector that
// cannot be read is counted as unreadable and is no file's start), each
// sector read a candidate, its signature looked for in the sectors read from
// it on up to the end of the chunk or of the range, finds posted at once.
// Finds keep the source's own sectors; the progress text and the finds'
// names show the disk's (the source's Origin() + its own). sourceGone is
// asked after more than 25 consecutive chunks of which no sector could be
// read and ends the scan when it answers true.
struct SectorScanHooks {
    VolumeSource* source = nullptr;  // the engine's source, for its Origin() (null: 0)
    std::function<bool()> sourceGone;
    bool countFailures = true;  // device reads count failures; image reads do not
};
void RawScanSectorRange(RawEngine& engine, uint64_t first, uint64_t count, const SectorScanHooks& hooks);

}  // namespace raw
}  // namespace morvane
