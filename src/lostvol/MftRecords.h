#pragma once
// Reading the "$MFT" record of an NTFS volume found by the deep lost-volume
// sweep: where its $DATA attribute lies, how many clusters its run list
// covers, and, for an $MFT whose runs continue in extension records (an
// attribute list), the cluster size and the volume start that make those
// runs add up to the attribute's allocated size.
//
// Every routine takes a 1024-byte MFT record, applies the update-sequence
// fix-up to it (idempotent), and gives nothing for a record that begins with
// neither "FILE*" nor "FILE0". Every offset and length read from a record is
// checked against its 1024 bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvane {

class CThreadForSearchVolume;

namespace lostvol {

inline constexpr uint32_t kMftRecordBytes = 1024;
using MftRecordSpan = std::span<uint8_t, kMftRecordBytes>;

// Whether the record begins with "FILE*" or "FILE0".
bool IsMftRecordSignature(std::span<const uint8_t, kMftRecordBytes> record);
// Applies the update-sequence array to the ends of the record's two sectors
// when the array lies inside the record; false for a record without the
// signature.
bool ApplyMftFixup(MftRecordSpan record);

// Where the data of a record lies.
inline constexpr uint8_t kDataClassFile = 32;       // a $DATA attribute
inline constexpr uint8_t kDataClassDirectory = 16;  // index attributes, or an attribute list only
struct RecordDataLocator {
    uint32_t position = 0;  // resident: the $DATA attribute; non-resident: its run list
    uint8_t resident = 0;
    uint8_t dataClass = 0;
    bool attributeList = false;      // an $ATTRIBUTE_LIST attribute was seen before $DATA
    uint32_t attributeListAt = 0;    // offset of that attribute
    uint32_t dataAttributeAt = 0;    // offset of the $DATA attribute (class 32)
    uint32_t indexRootAt = 0;        // $INDEX_ROOT (class 16)
    uint32_t indexAllocationAt = 0;  // $INDEX_ALLOCATION (class 16)
};
// Walks the record's attributes; true with the $DATA attribute found (class
// 32), or with the index attributes or only an attribute list (class 16).
bool LocateRecordData(RecordDataLocator& locator, MftRecordSpan record);

// The clusters of a non-resident attribute's run list at position.
struct RunTotals {
    uint64_t clusters = 0;      // sum of the run lengths; 0 for a damaged list
    uint64_t firstCluster = 0;  // first non-zero run offset
};
RunTotals SumRunClusters(MftRecordSpan record, uint32_t position);

// Allocated size of the record's non-resident $DATA attribute.
std::optional<uint64_t> GetDataAllocatedSize(MftRecordSpan record);

// One decoded run: absolute cluster and length in clusters.
struct MftRunNode {
    uint64_t cluster = 0;
    uint64_t length = 0;
};
// Decodes the run list at position (relative signed offsets accumulated);
// nothing for a damaged list or one without runs. Sparse runs are refused.
std::optional<std::vector<MftRunNode>> ParseRunListNodes(std::span<const uint8_t> record, uint32_t position);

// A stretch of the $MFT in sectors relative to the volume start.
struct MftRunEntry {
    uint64_t sector = 0;
    uint64_t sectors = 0;
};
// Most runs the resolution collects for one $MFT.
inline constexpr size_t kMaxMftRuns = 142857;
// Appends the runs of the record's $DATA run list at position to table with
// cluster numbers and lengths multiplied by spc; adds their length in sectors
// to total. The first run's raw cluster number goes to firstCluster. False
// for a damaged list or a full table.
bool AppendMftRuns(std::span<const uint8_t> record, uint32_t position, uint32_t spc, std::vector<MftRunEntry>& table,
                   uint64_t& total, uint64_t* firstCluster);

// The sectors (relative to the volume start) of the two halves of MFT record
// number recordNo over the runs collected so far; nothing when they do not
// reach that far.
std::optional<std::array<uint64_t, 2>> MftRecordSector(const std::vector<MftRunEntry>& table, uint64_t recordNo);

// Appends the record numbers of the $DATA entries in an attribute list value
// (in list order, each once, without skip); true when some entry names skip.
bool ParseAttributeListCluster(std::span<const uint8_t> value, uint64_t skip, std::vector<uint64_t>& records);
// The extension records named by the attribute list of the base record:
// from its resident value, or read from its clusters relative to start.
// Nothing when the list names no attribute of the base record itself (so a
// list read from where a wrong cluster size puts it is refused).
std::optional<std::vector<uint64_t>> ListMftExtensionRecords(MftRecordSpan base, const RecordDataLocator& locator,
                                                             CThreadForSearchVolume& thread, uint64_t start,
                                                             uint32_t spc);

// The record number of $BadClus, whose "$Bad" stream spans every cluster of
// the volume (sparse where no cluster is bad).
inline constexpr uint64_t kBadClusRecord = 8;
// The clusters of the volume as the $BadClus record counts them: the data
// size of its non-resident "$Bad" $DATA stream, in clusters of clusterBytes.
// Nothing when the record is not $BadClus (by its name, and by its own
// number where the header holds one) or the size is not a whole, non-zero
// number of clusters.
std::optional<uint64_t> VolumeClustersFromBadClus(MftRecordSpan record, uint64_t clusterBytes);

struct MftGeometry {
    uint32_t sectorsPerCluster = 0;
    uint64_t start = 0;  // the volume's first sector
};
// Cluster size and volume start of an $MFT (base record at sector, the
// allocated size of its $DATA) whose runs continue in extension records.
// Each trial size starts from the base record with an empty run table; the
// base record's own entry in the list is skipped; extension records are read
// into a buffer of their own; a size is accepted only when every listed
// extension record was read and added its runs.
std::optional<MftGeometry> ResolveMftWithAttributeList(MftRecordSpan base, CThreadForSearchVolume& thread,
                                                       const RecordDataLocator& locator, uint64_t sector,
                                                       uint64_t allocatedSize);

}  // namespace lostvol
}  // namespace morvane
