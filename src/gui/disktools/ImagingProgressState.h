#pragma once
// What the imaging worker reports, kept for the image creation window: the
// worker's calls only store under a lock (any thread); the window copies a
// snapshot on its timer and shows it.
#include <cstdint>
#include <mutex>
#include <string>

#include "disktools/BlockMapModel.h"
#include "disktools/DriveImaging.h"

namespace morvane {

struct ImagingSnapshot {
    bool blockKnown = false;
    uint64_t sectorsPerCell = 0;
    bool reading = false;
    uint64_t readingSector = 0;
    bool processedKnown = false;
    uint64_t sectorsDone = 0;
    uint64_t sectorsTotal = 0;
    BlockMapModel cells;
    bool ended = false;
    ImagingResult result;  // valid once ended
};

class ImagingProgressState : public IImagingProgress {
public:
    void BlockSize(uint64_t sectorsPerCell) override;
    void Cell(size_t cell, BlockCellState state) override;
    void ReadingSector(uint64_t sector) override;
    void Processed(uint64_t sectorsDone, uint64_t sectorsTotal) override;
    // The imaging core writes the run log itself; the window shows no log.
    void Log(const std::string&, bool = false) override {}

    // The worker's last call: the outcome of the run.
    void Finish(const ImagingResult& result);
    ImagingSnapshot Snapshot() const;

private:
    mutable std::mutex m_mutex;
    ImagingSnapshot m_state;
};

}  // namespace morvane
