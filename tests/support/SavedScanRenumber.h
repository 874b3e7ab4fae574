#pragma once
// Rewrites a saved scan file's raw finds as older writers numbered them: the
// start of every raw file item moved by `shift` sectors (the disk's sector
// where the volume begins), and no checksums in the trailer, for tests that
// load such a file. The engine
// section after the header is `engineBytes` long; the drive records and the
// item section follow it up to the trailer block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/DriveRecords.h"
#include "platform/ByteReader.h"
#include "scan/FoundItem.h"
#include "scan/FoundRecord.h"
#include "scan/SavedRecords.h"
#include "scan/SavedScan.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane::test {

// Clears the checksums of a saved scan file's trailer (older writers wrote
// none), so that a file changed by a test loads.
inline void DropSavedChecksums(std::vector<uint8_t>& file) {
    if (file.size() < kSavedBlockSize) return;
    std::fill(file.end() - kSavedBlockSize + kInfoRecordSize, file.end(), 0);
}

// The number of raw file items moved; -1 when the file cannot be walked.
inline int ShiftRawFindStarts(std::vector<uint8_t>& file, uint64_t engineBytes, uint64_t shift) {
    if (file.size() < 2 * kSavedBlockSize || engineBytes > file.size() - 2 * kSavedBlockSize) return -1;
    const size_t first = kScanInfoHeaderSize + static_cast<size_t>(engineBytes);
    const std::span<uint8_t> rest(file.data() + first, file.size() - kSavedBlockSize - first);
    SpanScanIn in(rest);
    const unsigned nodes = bytes::Le16(std::span<const uint8_t>(file), scaninfo_header::kNodeCount);
    for (unsigned i = 0; i <= nodes; ++i) {  // the drive list, then the source node
        DriveNode node;
        if (!ReadNodeRecords(in, node)) return -1;
    }
    const std::span<uint8_t> items = rest.subspan(in.Position());
    size_t at = 0;
    int moved = 0;
    const bool whole = ForEachItemRecord(items, [&](const ScanInfoItem& rec) {
        if ((rec.item.flags & FOUND_FLAG_RAW) != 0 && rec.item.attr != 0 && (rec.item.attr & FOUND_ATTR_FOLDER) == 0) {
            bytes::PutLe64(items, at + 1 + found_record::kStart, rec.item.start + shift);
            ++moved;
        }
        at += kScanInfoItemHeader + 2 * rec.name.size();
        return true;
    });
    // Older writers wrote no checksums either.
    DropSavedChecksums(file);
    return whole ? moved : -1;
}

}  // namespace morvane::test
