// The large-file update from $LogFile. Not built yet: the update returns at
// once, so deleted files whose records lost their runs keep size 0 and the
// nodes the scans queued in LogFileRunlists keep no runs.
#include "engines/ntfs/NtfsScans.h"

namespace morvane::ntfs {

void NtfsLargeFileUpdate(NtfsEngineContext&, bool) {}

}  // namespace morvane::ntfs
