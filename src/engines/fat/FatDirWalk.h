#pragma once
// The walk of a FAT directory's clusters, shared by the tree builders and the
// lost-root pass, and the walk of the 32-byte entries inside one buffer,
// shared by every reader of directory clusters and of the FAT12/16 root
// region. The walks differ in when they stop; those differences are rules
// here, so each caller keeps its own reads, order and stop conditions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace morvane {

struct FatEngineContext;

namespace fat {

// How an entry walk over one buffer ended.
struct DirEntriesEnd {
    bool endMarker = false;  // an entry whose first byte is 0 ended the directory
    size_t offset = 0;       // where that entry stands (when endMarker)
};

// Hands each whole 32-byte entry of buf to visit(offset, entry) in order. The
// walk ends at an entry whose first byte is 0 (not visited), at the end of
// the buffer, when the scan is stopped, or when visit returns false. With
// pastEndMark the end mark is a hint, not a wall (a zeroed or unreadable
// sector reads as one): the walk goes on, past entries whose first byte is
// 0, visiting the entries after it that pass FatValidateEntry's test.
DirEntriesEnd ForEachDirEntry(FatEngineContext* ctx, std::span<const uint8_t> buf,
                              const std::function<bool(uint32_t offset, std::span<const uint8_t> entry)>& visit,
                              bool pastEndMark = false);

// Entries whose first byte was zeroed (by damage: a driver never writes 0
// there into an entry in use) while the rest is an entry's: the byte is put
// back from the checksum the long name in front of the entry carries, or
// '_' without one. A real end mark (a whole entry of zeros, or of bytes no
// entry has) is left. lead: the long-name entries that ended the folder's
// previous cluster, in front of buf's first entry. The number of entries
// mended.
size_t MendZeroedNameBytes(std::span<uint8_t> buf, std::span<const uint8_t> lead = {});

// One cluster of a directory walk.
struct DirCluster {
    size_t index = 0;  // 0 for the first cluster of the walk
    uint32_t cluster = 0;
    int64_t preceding = -1;          // the cluster walked before this one; -1 for the first
    std::span<const uint8_t> bytes;  // the whole cluster; zeros where a read failed
    // The long-name entries that end the clusters walked before this one
    // (the pieces of a name whose short entry lies in this cluster), up to
    // the most a name has; empty for the first cluster.
    std::span<const uint8_t> lead;
};

// Long-name entries a name may have (255 characters, 13 to an entry), and
// one more, so that a longer run is seen as too long.
inline constexpr size_t kMaxLeadEntries = 21;

// What ends a directory walk besides the end of its cluster list, a stop of
// the scan and the visitor's end of the directory. Empty rules never stop it.
struct DirWalkRules {
    // Checked before each cluster after the first is read: false ends the walk.
    std::function<bool()> goOn;
    // A cluster after the first is walked only when the one before it posted
    // an item, queued a deleted folder or ended in the long-name entries of
    // a name that goes on in it (not in the Deleted style, which walks them
    // all).
    bool stopWhenBarren = false;
    // Checked on each cluster once read, before its entries: false ends the
    // walk (the cluster is no part of this directory).
    std::function<bool(const DirCluster&)> accept;
    // Checked after the last listed cluster was walked (and did not end the
    // directory): the cluster the walk goes on into, or none (count: the
    // clusters listed so far).
    std::function<std::optional<uint32_t>(const DirCluster& last, size_t count)> extend;
};

// Reads a directory's cluster into buf (SectorsPerCluster sectors; when it
// cannot be read whole, sector by sector, each sector that cannot be read
// left as zeros and named in the log). False when none of it could be read
// (or the cluster has no sector).
bool ReadDirectoryCluster(FatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buf);

// Reads each listed cluster (ReadDirectoryCluster), mends zeroed name bytes
// (MendZeroedNameBytes) and hands it to visit, in order, by the rules.
// visit returns false when the directory ended in that cluster. Nothing is
// read without a cluster size.
void ForEachDirCluster(FatEngineContext* ctx, std::vector<uint32_t> clusters, const DirWalkRules& rules,
                       const std::function<bool(const DirCluster&)>& visit);

// Reads the FAT12/16 root region (RootDirSectors sectors after the FAT
// copies) into buf, zeroed first; when it cannot be read whole, sector by
// sector, each sector that cannot be read left as zeros (and named in the
// log with logUnreadable). False when none of it could be read. Zeroed name
// bytes are mended (MendZeroedNameBytes).
[[nodiscard]] bool ReadRootRegion(FatEngineContext* ctx, std::vector<uint8_t>& buf, bool logUnreadable = false);

}  // namespace fat
}  // namespace morvane
