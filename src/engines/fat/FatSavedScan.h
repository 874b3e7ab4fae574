#pragma once
// The FAT engine's part of a saved scan: its header fields, its data section
// (the FAT copy and the cluster map) and the counters of a loaded scan.
#include <cstdint>
#include <span>

#include "scan/SavedScan.h"
#include "scan/ScanSink.h"

namespace morvane {

struct FatEngineContext;

// Fills the FAT fields of the zeroed 1024-byte header and writes the data
// section. False when a write failed or the scan cannot be described (no
// cluster size, an image path longer than the header's 259-unit field).
bool FatWriteScanInfo(FatEngineContext* ctx, std::span<uint8_t> header, SavedScanOut& out);
// Restores the context from the header (FatRestoreContext) and reads the data
// section. 0 when the scan cannot be restored or the file does not hold what
// the header announces; the context then holds no FAT copy and no map.
int FatReadScanInfo(FatEngineContext* ctx, std::span<uint8_t> header, SavedScanIn& in);

}  // namespace morvane
