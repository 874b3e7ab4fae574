#pragma once
// Reading a found file's data back through the engine that found it, for the
// saving thread. The engines' source copies what the engine's item reader
// (scan/ItemData.h) says a file holds, reading clusters through that reader;
// the optical source reads the medium itself. The shared part here copies
// cluster lists with the per-sector retry of unreadable clusters, the stop
// prompt between clusters and the log lines of bad clusters.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

struct FoundItem;
struct ItemLayout;
class ClusterReader;
struct SaveJob;
class CThreadForSavingFiles;
class ISaveRun;

// Where the bytes of one file go, and how the copy went.
struct CopyContext {
    // Receives the file's bytes in order; false stops the copy (write error).
    std::function<bool(const uint8_t*, size_t)> write;
    std::string displayName;  // for the stop prompt
    uint64_t remaining = 0;   // bytes still owed (starts at the size)
    uint64_t written = 0;
    bool complete = true;  // every unit read, not stopped, nothing missing
    bool writeFailed = false;
    bool stopped = false;  // "Abort Immediately"
    int abortAnswer = -1;  // ABORT_*, -1 while none was given
    bool hasData = true;   // false: the engine gave nothing to copy
};

class SaveSource {
public:
    explicit SaveSource(CThreadForSavingFiles& thread) : m_thread(thread) {}
    virtual ~SaveSource() = default;
    virtual uint32_t EngineKind() const = 0;  // SAVE_ENGINE_*
    virtual uint32_t ClusterBytes() const = 0;
    // Bytes of the volume the engine reads: no file holds more.
    virtual uint64_t VolumeBytes() const = 0;
    // Copies the item's data into ctx. folderDeleted: the folder that holds
    // the item is deleted (cluster lists then never follow a chain).
    virtual void Copy(const FoundItem& item, bool folderDeleted, CopyContext& ctx) = 0;
    // Whether a saved file gets the item's times (raw finds have none).
    virtual bool HasTimes(const FoundItem& item) const;

protected:
    // One cluster of `clusters` into buffer: on failure each sector again on its own
    // (sectors that stay unreadable are zeros), the log lines of an
    // unreadable cluster, complete cleared.
    void ReadCluster(ClusterReader& clusters, uint64_t cluster, uint8_t* buffer, CopyContext& ctx);
    // Writes min(length, remaining) bytes; false when the copy must end.
    bool Emit(const uint8_t* data, uint64_t length, CopyContext& ctx);
    // The stop prompt; false when the copy must end now.
    bool StopCheck(CopyContext& ctx);
    // Bounds the bytes owed to capacity, what the volume holds for the
    // file. A recorded size beyond it is impossible: the copy owes only the
    // capacity, the file is incomplete and the log says so. False when the
    // size was cut.
    bool BoundSize(uint64_t capacity, CopyContext& ctx);
    // Clusters in list order until the size is reached; a size beyond the
    // list or the volume's size is cut to it (BoundSize). shortExplained:
    // the engine says why the list may be short (ItemLayout::guessed), and a
    // size the volume could hold is cut to the list without more words.
    void CopyClusterList(ClusterReader& reader, const std::vector<uint32_t>& clusters, CopyContext& ctx,
                         bool shortExplained = false);

    CThreadForSavingFiles& m_thread;
};

// A cluster list that is partly a guess (ItemLayout::guessed): the file is
// only partly recovered, and the log says why.
void NoteGuessedClusters(ISaveRun& run, const ItemLayout& layout, CopyContext& ctx);
// A raw find whose own structure goes on past its size (FOUND_RAW_CUT): the
// file is only partly recovered, and the log says why.
void NoteCutRawFind(ISaveRun& run, const FoundItem& item, CopyContext& ctx);

// The source of the job's results: the optical medium when an optical
// context holds them, else the engine's; null when none does.
std::unique_ptr<SaveSource> MakeSaveSource(const SaveJob& job, CThreadForSavingFiles& thread);

}  // namespace morvane
