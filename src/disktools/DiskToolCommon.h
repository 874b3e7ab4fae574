#pragma once
// What the long disk tools (imaging, cloning, surface scan) share: the piece
// they read at a time, its buffer, and the texts they log in the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLog.h"

namespace morvane {

// Sectors first .. first + count - 1.
struct SectorRange {
    uint64_t first = 0;
    uint64_t count = 0;
    bool operator==(const SectorRange&) const = default;
};

}  // namespace morvane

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

// Ranges of one kind (unreadable, slow) kept in a result and named in the
// log; the sector counts cover every range even beyond these, and the log
// ends with how many ranges it did not name.
inline constexpr size_t kRangeLimit = 4096;

// Consecutive sectors of one kind merged into ranges; a range is named in
// the log once it is closed (a sector of another kind, a gap, the end of the
// run): "<prefix>first - last (count)", or the sector alone.
class SectorRangeLog {
public:
    // ranges gets the first kRangeLimit ranges, count every sector added;
    // every (when not null) gets every range, for a caller that works on
    // them all (the clone's second try), not only on those shown.
    SectorRangeLog(std::string prefix, std::vector<SectorRange>& ranges, uint64_t& count,
                   std::function<void(const std::string&)> log, std::vector<SectorRange>* every = nullptr);
    void Add(uint64_t first, uint64_t n);
    void Close();
    // The end of the run: the open range, and how many were not named.
    void Finish();

private:
    std::string m_prefix;
    std::vector<SectorRange>& m_ranges;
    uint64_t& m_count;
    std::function<void(const std::string&)> m_log;
    std::vector<SectorRange>* m_every;
    bool m_open = false;
    SectorRange m_current;
    uint64_t m_dropped = 0;
};

// "first - last (count)", or the sector alone.
std::string RangeText(const SectorRange& range);

// The system's text for an errno value.
std::string ErrorText(int error);
// "12.50 MB" for a sector count.
std::string Megabytes(uint64_t sectors);
// "%I:%M:%S %p" of the local time, English whatever the locale ("07:55:29 PM").
std::string ClockText();

}  // namespace morvane::disktools
