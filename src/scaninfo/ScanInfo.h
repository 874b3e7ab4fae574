#pragma once
// Saved work kept for later: scan-information files (a finished scan saved
// and loaded again), the history index hInfo of every saved item, and the
// reader of lost-volume list files. Core, no Qt; the screens (console,
// Resume Recovery page) and scan-image call these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/SavedRecords.h"
#include "scaninfo/ScanInfoRequests.h"

namespace morvane {

struct DriveNode;
class IScanProgress;
class IQuestionSink;

// ---- history (hInfo) ------------------------------------------------------

// One listed item of the history, as the Resume Recovery page shows it.
struct SavedItem {
    std::string path;  // UTF-8
    std::string date;  // "%d-%b-%Y"
    uint8_t kind = 0;  // INFO_KIND_*
    uint32_t status = 0;
    std::string sizeText;    // FormatByteSize of the file's size
    size_t recordIndex = 0;  // index in InfoIndex::records
};

// The file's trailer kind (byte 584 of its last 1024 bytes); none when the
// file cannot be opened or is shorter than 1024 bytes.
std::optional<uint8_t> ReadTrailerKind(const std::string& path);
// Whether the file's trailer carries `kind`; sizeText (when given) gets the
// file's size text whenever the file could be opened.
bool CheckInfoTarget(const std::string& path, uint8_t kind, std::string* sizeText = nullptr);
// The history as read: its records (the caller keeps them as
// app.scaninfo.m_infoRecords) and the items to list, newest first.
struct InfoIndex {
    std::vector<InfoRecordBytes> records;
    std::vector<SavedItem> items;
};
// Reads <installPath>/hInfo, dropping records whose file no longer ends with
// a trailer of their kind. Nothing when installPath is empty.
InfoIndex LoadInfoIndex(const std::string& installPath);
// Rewrites <installPath>/hInfo from records (only when there are records;
// false when the file could not be written).
bool RewriteInfoIndex(const std::string& installPath, const std::vector<InfoRecordBytes>& records);

// ---- scan information -----------------------------------------------------

enum class ScanInfoSave {
    Saved,
    NoScan,        // no engine context holds results, or the scan found nothing (no root)
    PathTooLong,   // the path does not fit the 260-unit path fields
    CannotCreate,  // string 124 "Can't open file " with the path
    WriteFailed,   // a write failed: the file at the path is as it was, no history entry
};

// Writes the request's scan to request.path (save mode of the scan
// information worker): written to a temporary file in the same folder and
// renamed over the path only when every write succeeded; then calls
// request.saved (the product value ScanPath, the history record). The
// request's progress (may be null) gets the range 0..entries and one step
// per item record. A scan loaded from a file and saved again keeps that file's drive list, source node, item
// records (those not shown included), counts and source-disk identity: the
// same bytes up to the trailer while the disk keeps its number. reason
// (may be null) gets the system's text for a file that could not be created
// or written ("File too large", "No space left on device"), when there is one.
// A scan whose found list has no root (a raw scan that found nothing) gives
// NoScan and writes nothing: its file would hold no item record to load.
ScanInfoSave SaveScanInfo(const ScanInfoSaveRequest& request, std::string* reason = nullptr);

// The console's check before it starts a load: the two header signatures
// and an engine to load with. False for a file that cannot be read.
bool IsLoadableScanInfo(const std::string& path);

// Load mode: run on the scan worker as ScanRequest::loadScanInfo
// (the worker ends the scan afterwards). Uses the request's progress and
// question sinks. A file that cannot be opened asks string 352 and changes
// nothing; a file refused later (bad engine data, missing source disk:
// string 285, truncated or foreign file) loads no context, changes no scan
// and calls request.refused (app.scaninfo.m_bScanInfoLoadFailed set,
// m_bScanInfoReadOk = 0). An accepted file replaces the current scan
// (request.replaceScan) and files its items through the setup's sink.
// Returns the restore result (non-zero when the scan was loaded).
int LoadScanInfo(const ScanInfoLoadRequest& request);

// ---- lost-volume lists ----------------------------------------------------

// Reads the lost-volume list file request.path into the request's drive
// list: first removes the nodes restored earlier from saved files, then
// appends the stored lost volumes and calls listSaved; `rows` gets the nodes
// to show as volume rows (in file order). False, with nothing changed, when
// the file cannot be opened or its signatures do not match.
bool ReadLostVolumeList(const LostListReadRequest& request, std::vector<const DriveNode*>* rows = nullptr);

}  // namespace morvane
