#pragma once
// Helpers of the scaninfo library over the saved-file records: the fields of
// an InfoRecord, the header checks, the node records and the item section,
// shared by the readers, the writer, the tests and the fuzz target.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scan/SavedRecords.h"
#include "device/DriveRecords.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/SavedScan.h"

namespace morvane {

// Zero-terminated UTF-16LE text of a field of `units` units (the whole field
// when it has no terminator), as UTF-8.
std::string ReadUtf16Field(std::span<const uint8_t> bytes, size_t offset, size_t units);

// Read-only view of a 589-byte InfoRecord with a plain path.
class InfoRecordView {
public:
    explicit InfoRecordView(const InfoRecordBytes& rec) : m_rec(rec) {}
    std::string Date() const;
    std::string Path() const;
    uint8_t Kind() const { return m_rec[kInfoKindOffset]; }
    uint32_t Status() const;

private:
    const InfoRecordBytes& m_rec;
};

// Whether a 1024-byte header carries both signatures (each compared as a
// zero-terminated byte string). False for a shorter span.
bool HasSavedSignatures(std::span<const uint8_t> header);

}  // namespace morvane

// ---- sections of a scan-information file, shared by the readers and tests ----
namespace morvane {

// Kinds whose DiskDetail is followed by a DiskIdentity and its SMART attribute
// records (fixed disks, images of fixed disks and remote disks). Only kinds
// for which IsDiskKind holds are asked.
bool CarriesDiskIdentity(uint8_t kind);

// Appends a node's records: the 532-byte node, then by IsDiskKind either its
// DiskDetail (with identity and attributes for CarriesDiskIdentity kinds) or
// its VolumeDetail and, when it holds any, its extent array. A node without
// the detail its kind needs gets a zeroed one.
void AppendNodeRecords(const DriveNode& node, std::vector<uint8_t>& out);

// Reads one node as AppendNodeRecords wrote it. The node gets the stored id,
// kind and image path, flags 0 and no link. False (node unusable) when a
// record is cut short or a count does not fit what is left.
bool ReadNodeRecords(SavedScanIn& in, DriveNode& node);

// The engine a header was written by: FAT when byte 16 is set, exFAT when the
// $MFT sector and the record-index count are 0 and the file-system code is
// not NTFS's, else NTFS.
EngineKind EngineOfHeader(std::span<const uint8_t> header);

// A SavedScanIn over bytes in memory (tests, the fuzz target).
class SpanScanIn : public SavedScanIn {
public:
    explicit SpanScanIn(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    bool Read(std::span<uint8_t> bytes) override;
    uint64_t Remaining() const override { return m_bytes.size() - m_pos; }
    size_t Position() const { return m_pos; }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
};

// One item record of the item section.
struct ScanInfoItem {
    FoundItem item;
    std::u16string name;
};

// The length of the item record at pos of the section (its header and
// name); 0 when it does not fit what is left.
size_t ItemRecordBytes(std::span<const uint8_t> section, size_t pos);
// The name of the item record at pos, which ItemRecordBytes found whole.
void ReadItemName(std::span<const uint8_t> section, size_t pos, std::u16string& name);
// Reads the item record at pos; its length, or 0 when it does not fit or
// its item bytes are refused.
size_t ReadItemRecord(std::span<const uint8_t> section, size_t pos, ScanInfoItem& rec);

// Walks the item section (everything between the source node and the
// trailer): calls `each` for every record in order until it returns false.
// False when a record does not fit what is left of the section (a cut or
// damaged file); `count` (when given) gets the number of whole records.
bool ForEachItemRecord(std::span<const uint8_t> section, const std::function<bool(const ScanInfoItem&)>& each,
                       size_t* count = nullptr);

}  // namespace morvane
