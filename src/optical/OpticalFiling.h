#pragma once
// What the optical file-system readers share: reading cooked 2048-byte
// sectors of the medium, filing volume nodes, folders and files into the
// found list with the counts, progress and status text of the scan, the read
// error message, the questions, and the decimal time fields of optical items.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

struct OpticalContext;
struct OpticalSessionState;
struct OpticalFileExtents;

// The message of a failed read: prefix ("PVD ", "Directory ", ...) followed
// by "reading error: [Sector - %ld]".
std::string OpticalReadErrorText(const std::string& prefix, uint32_t sector);

// Reads `count` cooked 2048-byte sectors from `first` into `out` (resized to
// count x 2048; zeros where the read failed). Non-zero on success. Reads of
// many sectors go in commands of at most 50 sectors; `count` is bounded by
// the caller (a directory or table size from the disc): at most
// kOpticalMaxReadSectors, else the read fails without touching the drive.
inline constexpr uint32_t kOpticalMaxReadSectors = 8192;  // 16 MiB
int OpticalReadCooked(OpticalContext& ctx, uint32_t first, uint32_t count, std::vector<uint8_t>& out);

// A line of the scan's log (a heading or not).
void OpticalLog(const OpticalContext& ctx, const std::string& text, bool heading = false);
// A text line of the scan dialog (IDC_SCAN_TEXT_1..3).
void OpticalStatusText(const OpticalContext& ctx, int control, const std::string& text);

// The failed read's text on the scan dialog's second line and in the log.
void OpticalReportReadError(OpticalContext& ctx, const std::string& prefix, uint32_t sector);

// The name a volume node of the current track gets: `name`, or, when
// another volume of the track has it, `name` with its tree's kind ("CDROM
// (Joliet)", "CDROM (UDF)"; a number after the kind when that is taken
// too), so that each tree is saved in a folder of its own.
std::u16string OpticalUniqueVolumeName(OpticalContext& ctx, std::u16string_view name, uint8_t kind);

// A volume node (AddOpticalNode, OPTICAL_NODE_VOLUME) named as
// OpticalUniqueVolumeName says: the node becomes the parent of the next
// items; returns its item id (0 when it was not filed). Counts one entry
// and one folder.
int32_t OpticalAddVolumeNode(OpticalContext& ctx, FoundItem& item, std::u16string_view name);

// A file or folder item (AddFoundItem) with the scan's bookkeeping: entries,
// files or folders, total bytes of files, one progress step, the status
// line and the "%d Entries Found" text. Returns the handle (0 when refused).
FoundHandle OpticalFileItem(OpticalContext& ctx, FoundItem& item, std::u16string_view name);

// Asks the user (Yes/No question); `fallback` when the scan has no question
// sink (headless runs).
int OpticalAsk(OpticalContext& ctx, const std::string& text, int fallback);

// Writes the optical time fields: HHMMSS (hour x 10000 + minute x 100 +
// second) then DDMMYYYY (day x 1000000 + month x 10000 + year) into the
// item's modified field; the creation field stays zero.
void SetOpticalTime(FoundItem& item, int year, int month, int day, int hour, int minute, int second);

// The current session state (the last one), or null.
OpticalSessionState* CurrentSessionState(OpticalContext& ctx);

// The sector after the medium's last: its capacity, or the end of its
// furthest session when that lies beyond; 2^32 when nothing tells. Sectors
// and file data from the disc are checked against it.
uint64_t OpticalMediumEnd(const OpticalContext& ctx);

// Bounds the extents of a file stored in several pieces by the medium: no
// extent reaches past the medium's last sector, and together they list no
// more sectors than the medium has (pieces that overlap or repeat cannot
// make a file larger than its disc). `fileBytes`: the bytes of data the file
// claims (its recorded size); extents wholly past them (space kept for the
// file, never its data) are dropped once the claim was cut, so that nothing
// else stands in for the data cut off. Holes (zeros on no sector) take no
// part in the checks.
// The list is marked with what keeps the file from being saved whole (cut at
// the medium, pieces on the same bytes, pieces short of the claim); then
// the scan's log says so for the file `name`, naming the recorded size, and
// the result is true.
bool OpticalBoundFileExtents(OpticalContext& ctx, OpticalFileExtents& list, uint64_t fileBytes,
                             std::u16string_view name);

}  // namespace morvane
