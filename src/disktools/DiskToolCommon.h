#pragma once
// What the long disk tools (imaging, cloning, surface scan) share: the piece
// they read at a time, its buffer, and the texts they log in the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/RunLog.h"

namespace morvane::disktools {

inline constexpr uint64_t kSector = 512;
inline constexpr uint64_t kPieceSectors = 2048;  // one transfer of at most 1 MiB
inline constexpr size_t kPieceBytes = kPieceSectors * kSector;
inline constexpr size_t kBufferAlign = 4096;  // also right for O_DIRECT

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};
using PieceBuffer = std::unique_ptr<uint8_t, AlignedFree>;
// One piece's buffer, aligned; null when memory ran out.
inline PieceBuffer AllocPiece() {
    return PieceBuffer(static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, kPieceBytes)));
}

// A line for the run log (none when null) and for the window that shows the
// tool's progress.
template <class Progress>
void Log(RunLog* log, Progress& progress, const std::string& line, bool heading = false) {
    if (log != nullptr) log->AddLog(line, heading);
    progress.Log(line, heading);
}

// The system's text for an errno value.
std::string ErrorText(int error);
// "12.50 MB" for a sector count.
std::string Megabytes(uint64_t sectors);
// The sector-read error text (string table) with the sector put where its number goes.
std::string SectorReadError(uint64_t sector);
// "%I:%M:%S %p" of the local time, English whatever the locale ("07:55:29 PM").
std::string ClockText();

}  // namespace morvane::disktools
