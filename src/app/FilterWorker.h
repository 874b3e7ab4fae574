// The results-view filter on the application state: the filter worker and the
// time coding of the current results.
#pragma once

#include <string>

#include "scan/MaskFilter.h"

namespace morvane {

struct AppState;

// The filter worker on the application state (CThreadForMask::Run): busy
// flags, counters m_nFilter*, the run, OnScanFinished, the root's Filtered
// item. Returns the final progress text. Runs on the caller's thread.
std::string RunFilterWorker(AppState& app, const FilterRunOptions& options = {});

// The time coding of the current results (optical, FAT, NTFS, exFAT order).
scan::TimeCoding CurrentTimeCoding(const AppState& app);

}  // namespace morvane
