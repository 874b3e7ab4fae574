#pragma once
// The exFAT engine's part of a saved scan: its header fields, its data
// section (the FAT copy and the cluster map of its work files) and the
// counters of a loaded scan.
#include <cstdint>
#include <span>

#include "scan/SavedScan.h"
#include "scan/ScanSink.h"

namespace morvane {

struct ExfatEngineContext;

// Fills the exFAT fields of the zeroed 1024-byte header and writes the data
// section. False when a write failed or the scan cannot be described (a
// cluster size the 16-bit field cannot hold, an image path longer than the
// header's 259-unit field).
bool ExfatWriteScanInfo(ExfatEngineContext* ctx, std::span<uint8_t> header, SavedScanOut& out);
// Restores the context from the header (ExfatRestoreContext) and reads the
// data section into fresh work files. 0 when the scan cannot be restored or
// the file does not hold what the header announces; no work file is then open.
int ExfatReadScanInfo(ExfatEngineContext* ctx, std::span<uint8_t> header, SavedScanIn& in);

}  // namespace morvane
