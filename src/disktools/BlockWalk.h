#pragma once
// The walk the long disk tools share (imaging, cloning, surface scan): a
// range of sectors over the block map's cells, each cell read in pieces of
// up to kPieceSectors. A piece that fails, or that the tool's read calls
// slow, is read again sector by sector, each sector into its own place in
// the piece; a sector that stays unreadable is zeros there, is counted and
// turns its cell Bad. The tool keeps its own policy: what it shows and
// names, how it times reads, where a piece goes once read, where a stopped
// run goes on. Those are its hooks (BlockWalkTool) and rules (BlockWalkRules).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "disktools/BlockMapModel.h"
#include "disktools/DiskToolCommon.h"

namespace morvane::disktools {

// What a read found: nothing (failed), the sectors, or the sectors late.
enum class ReadOutcome : uint8_t { Failed, Read, Slow };

// What the walk found in a run of sectors, as it finds it.
enum class SectorKind : uint8_t { Good, Slow, Bad };

// What the sectors of a cell read so far found.
struct CellMarks {
    bool bad = false;
    bool slow = false;
    BlockCellState State() const {
        return bad ? BlockCellState::Bad : (slow ? BlockCellState::Slow : BlockCellState::Done);
    }
};

struct BlockWalkRules {
    // A stop ends a sector-by-sector re-read at the next sector, the piece
    // cut short; otherwise the piece is read to its end first.
    bool stopInsideReread = false;
    // A cell turns Bad when its first sector stays unreadable, not only when it ends.
    bool showBadAtOnce = true;
    // A cell the stop cut short is shown Pending (a later run reads the
    // rest); otherwise with what its part read found.
    bool stoppedCellPending = false;
};

// A tool's side of the walk. Sectors are numbered from the range's first
// sector, but where a hook says source sector.
class BlockWalkTool {
public:
    virtual ~BlockWalkTool() = default;
    // A cell's state on the map.
    virtual void Cell(size_t cell, BlockCellState state) = 0;
    // True: the cell was finished by an earlier run; it is not read (the tool shows it).
    virtual bool Skip(size_t /*cell*/) { return false; }
    // Where a cell with sectors is read from: `first`, or the place inside
    // it where an earlier run stopped (marks: what that part found).
    virtual uint64_t StartIn(size_t /*cell*/, uint64_t first, uint64_t /*end*/, CellMarks& /*marks*/) { return first; }
    // A piece of count sectors is about to be read.
    virtual void Reading(uint64_t /*sector*/, uint64_t /*count*/) {}
    // Reads count sectors from the source's own sector number into at.
    virtual ReadOutcome Read(BlockSource& source, uint64_t sourceSector, uint8_t* at, uint64_t count) {
        return source.Read(sourceSector, at, static_cast<uint32_t>(count * kSector)) ? ReadOutcome::Read
                                                                                 : ReadOutcome::Failed;
    }
    // What a run of sectors read as: a piece, a single sector of a re-read,
    // or a whole slow piece whose sectors read fast again (numbered from
    // the range's first sector; unreadable sectors are named from these).
    virtual void Sectors(uint64_t /*first*/, uint64_t /*count*/, SectorKind /*kind*/) {}
    // The piece at sector is read: data holds its first count sectors
    // (fewer than asked when a stop cut its re-read short). False: the walk
    // ends here (the tool could not take them).
    virtual bool PieceDone(size_t /*cell*/, uint64_t /*sector*/, const uint8_t* /*data*/, uint64_t /*count*/) {
        return true;
    }
    // The cell's sectors first .. end - 1 are all read; it shows state.
    virtual void CellDone(size_t /*cell*/, uint64_t /*first*/, uint64_t /*end*/, BlockCellState /*state*/) {}
    // A stop came inside the cell: sector is the next one it would read.
    virtual void StoppedIn(size_t /*cell*/, uint64_t /*sector*/, const CellMarks& /*marks*/) {}
};

struct BlockWalkResult {
    enum class End {
        Completed,  // every cell done
        Stopped,    // a stop came before the last sector
        Ended,      // the tool ended it (PieceDone)
    };
    End end = End::Completed;
    uint64_t badSectors = 0;  // unreadable sectors (zeros in the piece)
};

struct BlockWalkRange {
    BlockSource* source = nullptr;
    uint64_t origin = 0;  // the source sector of the range's first sector
    uint64_t total = 0;   // sectors in the range; cells of ImagingSectorsPerCell(total)
};

// Walks every cell from the first, reading into buffer (kPieceBytes). A
// stop (abort non-zero) is taken before a cell with sectors to read and
// after a piece that leaves sectors in its cell: once the last sector is
// read the walk is complete, whenever the stop came; the cells past the end
// of the range are shown Done.
BlockWalkResult WalkBlockMap(const BlockWalkRange& range, uint8_t* buffer, const std::atomic<int>& abort,
                             const BlockWalkRules& rules, BlockWalkTool& tool);

}  // namespace morvane::disktools
