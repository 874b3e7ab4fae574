// The block-map walk of the long disk tools. See BlockWalk.h.
#include "disktools/BlockWalk.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvane::disktools {

namespace {

// Drives one pass over the block map and tells the tool what it finds. Run works out each cell's
// sectors, ReadPiece fills the one shared buffer and raises the cell's marks, and PieceDone gets
// that buffer before the next piece overwrites it. The marks last for one cell and settle its
// final state, while the bad-sector count in m_result runs on across cells and is not reset, so an
// object serves a single Run.
class Walk {
public:
    Walk(const BlockWalkRange& range, uint8_t* buffer, const std::atomic<int>& abort, const BlockWalkRules& rules,
         BlockWalkTool& tool)
        : m_source(*range.source),
          m_origin(range.origin),
          m_total(range.total),
          m_buffer(buffer),
          m_abort(abort),
          m_rules(rules),
          m_tool(tool) {}

    BlockWalkResult Run() {
        const uint64_t block = ImagingSectorsPerCell(m_total);
        for (size_t cell = 0; cell < kBlockMapCells; ++cell) {
            if (m_tool.Skip(cell)) continue;
            const uint64_t first = static_cast<uint64_t>(cell) * block;
            // For 4000 sectors block is 3: cell 1333 starts at 3999 and gets the one sector left,
            // while cell 1334 starts at 4002, past the range, so end equals first and nothing is
            // read.
            const uint64_t end = first + ImagingCellSectors(block, first, m_total);
            if (first < end && StopAsked()) return End(BlockWalkResult::End::Stopped);
            CellMarks marks;
            // StartIn may return end itself; the cell then skips the loop and finishes with
            // whatever marks the tool put back.
            uint64_t sector = first < end ? m_tool.StartIn(cell, first, end, marks) : end;
            if (sector < end) m_tool.Cell(cell, BlockCellState::Processing);
            while (sector < end) {
                const uint64_t count = std::min(end - sector, kPieceSectors);
                const uint64_t done = ReadPiece(cell, sector, count, marks);
                if (!m_tool.PieceDone(cell, sector, m_buffer, done)) return End(BlockWalkResult::End::Ended);
                // Moves on only after the tool took the piece, so StoppedIn names a sector with
                // nothing unsaved before it. ReadPiece returns at least 1 here, which keeps the
                // loop advancing.
                sector += done;
                if (sector < end && StopAsked()) {
                    m_tool.StoppedIn(cell, sector, marks);
                    m_tool.Cell(cell, m_rules.stoppedCellPending ? BlockCellState::Pending : marks.State());
                    return End(BlockWalkResult::End::Stopped);
                }
            }
            m_tool.Cell(cell, marks.State());
            m_tool.CellDone(cell, first, end, marks.State());
        }
        return End(BlockWalkResult::End::Completed);
    }

private:
    bool StopAsked() const { return m_abort.load(std::memory_order_relaxed) != 0; }

    BlockWalkResult End(BlockWalkResult::End end) {
        m_result.end = end;
        return std::move(m_result);
    }

    // The piece read, again sector by sector when it failed or was slow;
    // the sectors it holds now (fewer than count only when a stop cut the
    // re-read short).
    uint64_t ReadPiece(size_t cell, uint64_t sector, uint64_t count, CellMarks& marks) {
        m_tool.Reading(sector, count);
        const ReadOutcome piece = m_tool.Read(m_source, m_origin + sector, m_buffer, count);
        // A slow single sector is accepted as it is, since a re-read would only repeat the same
        // request.
        if (piece == ReadOutcome::Read || (piece == ReadOutcome::Slow && count == 1)) {
            if (piece == ReadOutcome::Slow) marks.slow = true;
            m_tool.Sectors(sector, count, piece == ReadOutcome::Read ? SectorKind::Good : SectorKind::Slow);
            return count;
        }
        bool anySlow = false;
        uint64_t done = 0;
        for (; done < count; ++done) {
            // The first sector is read even when a stop is pending, so a piece never comes back
            // empty.
            if (done != 0 && m_rules.stopInsideReread && StopAsked()) break;
            const uint64_t at = sector + done;
            uint8_t* const into = m_buffer + done * kSector;
            const ReadOutcome got = m_tool.Read(m_source, m_origin + at, into, 1);
            if (got == ReadOutcome::Failed) {
                // Zeros, so that the sectors after it keep their places.
                std::memset(into, 0, kSector);
                // Tested before marks.bad is set, so a cell is sent as Bad once, not for each
                // unreadable sector.
                if (m_rules.showBadAtOnce && !marks.bad) m_tool.Cell(cell, BlockCellState::Bad);
                marks.bad = true;
                ++m_result.badSectors;
                m_tool.Sectors(at, 1, SectorKind::Bad);
            } else if (got == ReadOutcome::Slow) {
                marks.slow = anySlow = true;
                m_tool.Sectors(at, 1, SectorKind::Slow);
            } else {
                m_tool.Sectors(at, 1, SectorKind::Good);
            }
        }
        // A piece slow as a whole whose sectors are fast when read again (a
        // disk that recovered, a cache): the piece is slow.
        if (piece == ReadOutcome::Slow && !anySlow && done == count) {
            marks.slow = true;
            m_tool.Sectors(sector, count, SectorKind::Slow);
        }
        return done;
    }

    BlockSource& m_source;
    const uint64_t m_origin;
    const uint64_t m_total;
    uint8_t* const m_buffer;
    const std::atomic<int>& m_abort;
    const BlockWalkRules& m_rules;
    BlockWalkTool& m_tool;
    BlockWalkResult m_result;
};

}  // namespace

BlockWalkResult WalkBlockMap(const BlockWalkRange& range, uint8_t* buffer, const std::atomic<int>& abort,
                             const BlockWalkRules& rules, BlockWalkTool& tool) {
    // The walk holds references to its arguments, which is sound because it ends with this
    // expression.
    return Walk(range, buffer, abort, rules, tool).Run();
}

}  // namespace morvane::disktools
