#pragma once
// Reading a found item's data back through the engine that found it: what
// the saver (save/SaveSource.h) and the previews need of an engine context.
// Each engine gives one reader per context (EngineContext::ItemData); the
// copying itself (retries, stop prompt, bounds, log lines) is the caller's.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvane {

struct FoundItem;
enum class EngineKind;

// One run of an item's run table: length clusters from lcn, or a sparse run
// (no clusters: zeros) when hasLcn is false.
struct ItemRun {
    uint64_t lcn = 0;
    uint64_t length = 0;
    bool hasLcn = false;
};

// Where an item's data lies.
struct ItemLayout {
    enum class Kind {
        None,      // the engine has nothing to copy for the item
        Clusters,  // clusters, in file order
        Runs,      // an ordinary run table
        Stream,    // compressed data: read through ItemDataReader::Stream
        Resident,  // the bytes themselves (data kept inside the file record)
    };
    Kind kind = Kind::None;
    std::vector<uint32_t> clusters;  // Clusters
    // Why part of the list (or run table, or stream) is a guess or why it
    // falls short of the size (a chain broken on the disk, a deleted file's
    // clusters taken by live files), for the log; empty when the layout is
    // the whole file. The copy takes it, but the file is then only partly
    // recovered.
    std::string guessed;
    std::vector<ItemRun> runs;       // Runs
    uint64_t heldClusters = 0;       // Runs: clusters the volume holds for the file
    uint64_t volumeClusters = 0;     // Runs: clusters of the volume (runs beyond it are not read)
    // Runs: the file reads as zeros from this byte on, whatever its clusters
    // hold (exFAT's valid data length below the size: the clusters wholly
    // past it are given as a sparse run, this cuts the one it ends in).
    std::optional<uint64_t> zerosFrom;
    std::vector<uint8_t> resident;   // Resident
    // The second bar's range (one step per cluster) to set before the copy
    // of a run table or stream; none: the copy sets its own.
    std::optional<uint64_t> progressClusters;
};

// The remote agent copies an item from its own disk: the volume in the
// agent's sectors.
struct AgentVolume {
    uint64_t startSector = 0;  // on the agent's disk
    uint64_t sectors = 0;      // 0 when unknown
    uint32_t sectorsPerCluster = 0;
};

// One row of a compressed run table as the agent copies it. Sectors are
// relative to the volume and may lie outside it (the copier checks).
struct AgentUnitRow {
    enum class Kind {
        Unit,      // a compression unit: `count` stored sectors the agent decompresses
        Clusters,  // `count` plain clusters from `sector`
        Zero,      // `count` sectors of zeros
        Tail,      // the rest of a unit, already covered by the unit's output
    };
    Kind kind = Kind::Zero;
    int64_t sector = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;  // Unit, Tail: file bytes the row covers
};

// A resident value as the agent writes it: it reads the file record at
// recordSector (the record's second half at secondSector when the record
// spans two runs) and writes the value at valueOffset.
struct AgentResidentValue {
    uint64_t recordSector = 0;
    uint64_t secondSector = 0;
    uint32_t valueOffset = 0;
    uint64_t valueBytes = 0;
};

// What a stream read reports.
struct ItemStreamReport {
    bool complete = true;               // every cluster read and every unit decoded
    std::vector<uint64_t> badClusters;  // clusters that could not be read
};

// The one cluster read of the program: a saver or a preview reads an item's
// clusters through it, and each engine answers it with the engine base's
// cluster read (EngineContext::ReadClusterSectors; sectors are 512 bytes).
class ClusterReader {
public:
    virtual ~ClusterReader() = default;
    // count sectors from sector `first` of a cluster into buffer (count x 512
    // bytes); false when the read failed or the sectors cannot be addressed.
    virtual bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer) = 0;
    // The cluster's first sector as the save fault hook numbers sectors.
    virtual uint64_t ClusterSector(uint64_t cluster) const = 0;
};

class ItemDataReader : public ClusterReader {
public:
    virtual EngineKind Kind() const = 0;
    virtual uint32_t ClusterBytes() const = 0;
    // Bytes of the volume the engine reads: no file holds more.
    virtual uint64_t VolumeBytes() const = 0;
    // Whether a saved file gets the item's times (raw finds have none).
    virtual bool HasTimes(const FoundItem& item) const;
    // The item's layout. folderDeleted: the folder that holds the item is
    // deleted (cluster lists then never follow a chain).
    virtual ItemLayout Layout(const FoundItem& item, bool folderDeleted) = 0;
    // Layout kind Stream: the bytes the volume holds for the item (none: no
    // bound), and the decoded bytes in file order to piece (which returns
    // false to stop). False when nothing could be read.
    virtual std::optional<uint64_t> StreamHeldBytes(const FoundItem& item);
    virtual bool Stream(const FoundItem& item, const std::function<bool(std::span<const uint8_t>)>& piece,
                        ItemStreamReport& report);

    // The remote agent's copy. The volume; a cluster's absolute sector on the
    // agent's disk (false when the cluster lies outside the volume); for
    // layout kind Stream the rows of the compressed table; for kind
    // Resident where the value lies (none: the file stays short).
    virtual AgentVolume Volume() const = 0;
    virtual bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const = 0;
    virtual std::vector<AgentUnitRow> AgentUnits(const FoundItem& item);
    virtual std::optional<AgentResidentValue> AgentResident(const FoundItem& item);
};

}  // namespace morvane
