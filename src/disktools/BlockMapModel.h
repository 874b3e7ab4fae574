#pragma once
// The block map of the long disk tools (imaging, cloning, surface scan):
// the range divided into 42 x 42 cells of consecutive sectors, each in one
// state. This is the model; the screens paint it (gui/disktools).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

enum class BlockCellState : uint8_t {
    Pending,
    Processing,
    Done,
    Bad,
    Slow,
    // Surface scan: read without error by an earlier run of a scan that was
    // stopped and continued (shown apart from the cells of this run).
    DoneEarlier,
};

inline constexpr size_t kBlockMapSide = 42;
inline constexpr size_t kBlockMapCells = kBlockMapSide * kBlockMapSide;

class BlockMapModel {
public:
    BlockMapModel() : m_cells(kBlockMapCells, BlockCellState::Pending) {}
    void Reset() { m_cells.assign(kBlockMapCells, BlockCellState::Pending); }
    void Set(size_t cell, BlockCellState state) {
        if (cell < m_cells.size()) m_cells[cell] = state;
    }
    BlockCellState At(size_t cell) const { return cell < m_cells.size() ? m_cells[cell] : BlockCellState::Pending; }

private:
    std::vector<BlockCellState> m_cells;
};

// Image creation divides its range of N sectors by one less than the cell
// count, rounding up: the cells take `block` sectors each until the range
// runs out, the last used cell what is left, and the 1764th cell none. A
// range under 1763 sectors gives one sector per cell. 64-bit throughout:
// ranges of 2^32 sectors and more work.
inline constexpr uint64_t kImagingCellDivisor = kBlockMapCells - 1;  // 1763

inline constexpr uint64_t ImagingSectorsPerCell(uint64_t totalSectors) {
    return totalSectors == 0 ? 0 : (totalSectors - 1) / kImagingCellDivisor + 1;
}

// Sectors of the next cell once `processed` of `total` sectors are done: the
// block size, or what is left of the range when that is less.
inline constexpr uint64_t ImagingCellSectors(uint64_t block, uint64_t processed, uint64_t total) {
    if (processed >= total) return 0;
    const uint64_t left = total - processed;
    return left < block ? left : block;
}

}  // namespace morvane
