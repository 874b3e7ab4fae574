#pragma once
// The NTFS engine's part of a saved scan: its header fields, its data section
// (the $MFT run table or the FILE-record index, then the runlists rebuilt
// from $LogFile) and the counters of a loaded scan.
#include <cstdint>
#include <span>

#include "scan/SavedScan.h"
#include "scan/ScanSink.h"

namespace morvane {

struct NtfsEngineContext;

// Fills the NTFS fields of the zeroed 1024-byte header and writes the data
// section. False when a write failed or the image path is longer than the
// header's 259-unit field.
bool NtfsWriteScanInfo(NtfsEngineContext& ctx, std::span<uint8_t> header, SavedScanOut& out);
// Restores the context from the header (NtfsRestoreContext) and reads the
// data section. A rebuilt runlist is found again by its record number, as
// after a scan. 0 when the scan cannot be restored or the file does not hold
// what the header announces; the context then holds no run table, index or
// runlist.
int NtfsReadScanInfo(NtfsEngineContext& ctx, std::span<uint8_t> header, SavedScanIn& in);

}  // namespace morvane
