#pragma once
// The raw scan of a PST file: rebuilds the file's index from its bytes
// instead of trusting its B-trees, so that nodes and blocks the trees no
// longer reach (deleted items) are found as well as live ones.
//
// The scan looks at the file in 512-byte steps from ten start offsets
// (passes) near the end of each page:
//   - node B-tree leaf pages, by their trailer (ptype 0x81 twice) and the
//     page's entry-count bytes; every entry of the page's entry area is
//     collected, also those left behind cEnt by an earlier, fuller version
//     of the page;
//   - data blocks, by their trailer: the block's offset is rebuilt from the
//     trailer's signature, block id and position, and kept only when the
//     signature matches (see PstBlockOffsetFromTrailer).
// The file is read once, in large chunks, and every pass offset of a chunk
// is looked at on that one read; what each pass finds is then taken in
// pass order, so the order of discovery (which decides first versions and
// the order of block copies) is that of ten separate passes.
//
// Of a block id found at several offsets, the copy the file's own block
// B-tree (BBT) names is taken, when it holds its checksum; only for what the
// BBT cannot give does a copy found elsewhere stand in (the first found, or
// the first that holds its checksum).
//
// Collected entries are kept sorted by node id, every distinct version once
// (exact repeats, as from an old copy of a page, are dropped). The file's
// own tree places the live items: each entry it holds comes first among
// its id's versions, and an entry found elsewhere that names a live
// folder's or message's data block otherwise is dropped (TakeLiveEntries).
// The entries become the found-node tree: parentless entries at the top
// level, the others below the node of their parent's live entry, else the
// first node of their parent id already in the tree (or at the top level
// when it is not there yet). A block found at several offsets gives one
// found node per copy. Then the encryption is decided by sampling the heap
// headers of data blocks, and last the live folders and messages are
// checked against their blocks and the folders' contents tables
// (CheckLiveNodes): what the file's own tree names but cannot give is told
// as the damage of the tree is.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "pst/PstBlocks.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"

namespace morvane::pst {

// Progress ranges and the texts (string ids) the scan reports.
inline constexpr int kPstScanFileRange = 500;    // the file bar: 0..500
inline constexpr int kPstScanOverallRange = 12;  // the overall bar: ten passes, building, end
inline constexpr int kPstScanStringScanning = 515;
inline constexpr int kPstScanStringCollecting = 516;

// First offset of pass 0: 16 bytes before 0x4800, the trailer of the page at
// 0x4600; pass k starts 16 * k bytes later.
inline constexpr uint64_t kPstScanFirstOffset = 0x47F0;
inline constexpr uint64_t kPstScanStride = 512;
inline constexpr size_t kPstScanPasses = 10;
// 512-byte steps read at once: the file is read in chunks of 4 MiB.
inline constexpr size_t kPstScanChunkSteps = 8192;

// Why ScanFile failed, besides the reason of opening the file.
inline constexpr const char* kPstScanStoppedText = "Process aborted by user.";
inline constexpr const char* kPstScanNoMemoryText = "Not enough memory to scan the file.";

// Where the scan reports to; every call is made on the scanning thread.
// The default does nothing and never stops.
class PstScanSink {
public:
    virtual ~PstScanSink() = default;
    // The live-node tree is built: from here on a stop is honoured.
    virtual void CriticalPhaseOver() {}
    virtual void Status(int stringId) { (void)stringId; }
    virtual void FileProgress(int position) { (void)position; }     // 0..kPstScanFileRange
    virtual void OverallProgress(int position) { (void)position; }  // 0..kPstScanOverallRange
    // Polled at every progress point and between the steps of a pass.
    virtual bool StopRequested() { return false; }
};

// What one scan did, for the log and the benchmark.
struct PstScanStats {
    uint64_t fileSize = 0;
    uint64_t bytesRead = 0;
    uint64_t leafPages = 0;        // NBT leaf pages met (over all passes)
    uint64_t blockCandidates = 0;  // trailers within the offset window
    uint64_t blocksAccepted = 0;   // candidates whose signature matched
    uint64_t entries = 0;          // distinct entry versions kept
};

// One NBTENTRY met in a leaf page (a working record of the scan).
struct PstNbtEntry {
    uint64_t nid = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0;
    uint64_t nidParent = 0;
    int32_t firstVersion = 1;
    bool live = false;  // the entry the file's own NBT holds for nid
    // Met among the entries of a leaf page the live walk refused for its
    // checksum, with a key outside the range the page's place in the tree
    // gives it: the key is damaged (see PstNode::keyDamaged).
    bool keyDamaged = false;
    bool superseded = false;  // see PstNode::superseded
    uint64_t lostBidSub = 0;  // see PstNode::lostBidSub
};

// The block offset a trailer names, from the position S of the first data
// byte the trailer's size implies: the bits above bit 15 are those of S, the
// low 16 are (wSig ^ bid bits 0-15 ^ bid bits 16-31 ^ S bits 16-31) &
// 0xFFF0. When that lies outside S - 160 < ib <= S + 4 and the window
// crosses a 64 KiB boundary, the neighbouring 64 KiB window is tried the same
// way (its bits 16-31 taking the place of S's), so a block whose first byte
// and S lie on two sides of a boundary is found too. False when no result
// lies in the window.
bool PstBlockOffsetFromTrailer(uint64_t s, uint16_t wSig, uint64_t bid, uint64_t& ib);

template <class Layout>
class CPstScanner {
public:
    // Fills index (cleared first) from the file at path. False, with a reason
    // in error, when the file cannot be opened, memory runs out, or the sink
    // asked to stop; a stopped or failed scan leaves no block or node in the
    // index (after a stop, nbtRoot, nbtDepth and leafSeen keep their
    // values). A header without an NBT root, or an NBT that cannot be
    // walked, is no failure: the scan finds what the file holds and
    // index.LiveCoverage() tells how much of the file's own tree was read.
    bool ScanFile(PstIndex& index, const std::string& path, PstScanSink* sink = nullptr, std::string* error = nullptr);

    const PstScanStats& Stats() const { return m_stats; }

    // The steps of ScanFile, public for tests.

    // Reads the whole file once, looking at every pass offset, and keeps
    // what each pass finds: leaf entries (through AddRootEntry /
    // AddChildEntry) and accepted blocks (into index), in pass order.
    // False when stopped.
    bool ScanPasses(const PstFile& file, PstIndex& index);
    // Sorted insertion of one entry (see the header comment); false when the
    // entry was an exact repeat and dropped.
    bool AddRootEntry(uint64_t nid, uint64_t bidData, uint64_t bidSub, bool keyDamaged = false);
    bool AddChildEntry(uint64_t nid, uint64_t bidData, uint64_t bidSub, uint64_t nidParent, bool keyDamaged = false);
    // The two entry lists in their order (for tests).
    std::vector<PstNbtEntry> RootEntries() const;
    std::vector<PstNbtEntry> ChildEntries() const;
    // Turn the two lists into the found-node tree of index.
    void BuildRootNodes(PstIndex& index);
    void BuildChildNodes(PstIndex& index);
    // The file's own NBT places live items; entries found elsewhere add only
    // what it lacks. For each node the live walk met, its entry becomes the
    // first version of its id and parent in its list (added when the scan
    // did not meet it), so that a folder's record and a mail's one listing
    // are the version the file holds now; an entry found elsewhere that
    // names a live folder's or message's data block under another id,
    // parent or subnode tree (an old copy of a page from before the item
    // moved, or one whose key was damaged) is that item again and is
    // dropped. Older versions (other data blocks) stay.
    void TakeLiveEntries(const PstIndex& index);
    // Of the versions of a node id the file's own NBT does not reach (a page
    // that could not be read, a deleted item) whose data blocks differ,
    // those whose block the file's own block B-tree no longer holds, beside
    // one whose block it holds, are superseded: the past of an item that was
    // changed and written to a new block (PstNode::superseded). The first
    // version that is not superseded becomes its id's first version.
    void MarkSupersededEntries(const PstFile& file, const PstIndex& index);
    // kPstCryptNone / Permute / Cyclic from up to five sampled data blocks.
    static uint8_t DetectEncryption(const PstIndex& index, const PstFile& file);

    // Test hook: 512-byte steps per read (at least 1), to put chunk
    // boundaries anywhere in a small file.
    void SetChunkSteps(size_t steps) { m_chunkSteps = steps == 0 ? 1 : steps; }
    // What the file's sectors are read from (an image file source when not
    // set; tests put failing sectors in its way).
    void SetFileOpener(ImageOpener open) { m_openFile = std::move(open); }

private:
    // What one pass found, kept until the passes before it are taken.
    struct PassFinds {
        std::vector<PstNbtEntry> entries;
        std::vector<PstBlockRef> blocks;
    };

    void ScanStep(const uint8_t* window, uint64_t step, uint64_t fileSize, PstIndex& index,
                  std::vector<PassFinds>& later);
    void TakeLeafPage(const uint8_t* page, uint64_t pageOffset, size_t pass, std::vector<PassFinds>& later);
    void TakeEntry(const PstNbtEntry& e);
    void ClearLists();
    static void ClearScanResults(PstIndex& index);

    // Progress: a stop, once seen, is kept; nothing is reported after it.
    bool Stopped();
    void StepFile();
    void StepOverall();
    void SetFile(int position);
    void SetOverall(int position);

    PstScanSink m_noSink;
    PstScanSink* m_sink = &m_noSink;
    PstScanStats m_stats;
    size_t m_chunkSteps = kPstScanChunkSteps;
    ImageOpener m_openFile;
    bool m_stopped = false;
    int m_filePos = 0;
    int m_overallPos = 0;
    // The entry lists: by node id, each id's versions in list order.
    std::map<uint64_t, std::vector<PstNbtEntry>> m_rootEntries;
    std::map<uint64_t, std::vector<PstNbtEntry>> m_childEntries;
    // While the found-node tree is built: the node of each id's live entry.
    std::unordered_map<uint64_t, PstRef> m_liveNodes;
    // The leaf pages the live walk refused for their checksum, by offset,
    // with the key range [first, end) their place in the tree gives them.
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> m_refusedLeaves;
};

using CPstScannerUnicode = CPstScanner<UnicodeLayout>;
using CPstScannerAnsi = CPstScanner<AnsiLayout>;

}  // namespace morvane::pst
