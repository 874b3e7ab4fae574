#include "gui/disktools/ImagingProgressState.h"

namespace morvane {

void ImagingProgressState::BlockSize(uint64_t sectorsPerCell) {
    std::lock_guard lock(m_mutex);
    m_state.blockKnown = true;
    m_state.sectorsPerCell = sectorsPerCell;
}

void ImagingProgressState::Cell(size_t cell, BlockCellState state) {
    std::lock_guard lock(m_mutex);
    m_state.cells.Set(cell, state);
}

void ImagingProgressState::ReadingSector(uint64_t sector) {
    std::lock_guard lock(m_mutex);
    m_state.reading = true;
    m_state.readingSector = sector;
}

void ImagingProgressState::Processed(uint64_t sectorsDone, uint64_t sectorsTotal) {
    std::lock_guard lock(m_mutex);
    m_state.processedKnown = true;
    m_state.sectorsDone = sectorsDone;
    m_state.sectorsTotal = sectorsTotal;
}

void ImagingProgressState::Finish(const ImagingResult& result) {
    std::lock_guard lock(m_mutex);
    m_state.result = result;
    m_state.ended = true;
}

ImagingSnapshot ImagingProgressState::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

}  // namespace morvane
