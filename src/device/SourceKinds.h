#pragma once
// Source kinds (the application state's m_nSourceKind): where the sectors
// of the current drive come from; ReadWriteSectors routes by it. The
// numbers follow the task codes (scan/TaskCodes.h) and never change.

namespace morvane {

inline constexpr int SOURCE_LOCAL = 0;     // local volumes, disks and image files
inline constexpr int SOURCE_RAID = 524;    // the virtual RAID disk
inline constexpr int SOURCE_REMOTE = 525;  // the remote agent's disks

}  // namespace morvane
