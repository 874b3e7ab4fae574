#pragma once
// The update-sequence fix-up of NTFS multi-sector records: FILE records of
// the MFT, INDX blocks of directories and RCRD pages of the $LogFile. It is
// on the hot path of every NTFS scan, so it is inline and allocates nothing.
//
// Record header: 0 signature (4 bytes: "FILE", "INDX", "RCRD" ...)
//   4 update sequence offset (u16)   6 update sequence count (u16: the
//   sectors of the record + 1)
// Update sequence array (at its offset): the update sequence number (u16),
//   then one u16 per 512-byte sector. When the record is written, the last
//   two bytes of each sector are saved in the array and replaced by the
//   number; the fix-up puts the saved words back. A FILE record's array lies
//   at 0x2A (the older form, "FILE*") or 0x30 ("FILE0"): the offset's low
//   byte follows the signature. INDX blocks and RCRD pages keep it at 0x28.
//
// The callers differ in what a damaged header does, and each keeps its rule
// (FixupRule): the NTFS engine and the lost-volume candidate check patch
// what they can and read on; the $MFT reader of the deep search honours the
// stored offset and count; the RAID rating refuses any record whose sectors
// do not all carry the update sequence number, since a wrong layout reads
// sectors of other records; the NTFS engine's directory-block walk and
// $LogFile reader take the array where INDX blocks and RCRD pages keep it,
// whatever their header says.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::ntfs {

inline constexpr size_t kFixupSectorBytes = 512;
inline constexpr size_t kHdrUsaOffset = 4;  // u16
inline constexpr size_t kHdrUsaCount = 6;   // u16
// The FILE record the fix-up rules other than Verified assume: two sectors.
inline constexpr size_t kFileRecordBytes = 1024;
// Update sequence offsets of the two FILE record forms.
inline constexpr uint8_t kFileUsaOld = 0x2A;  // '*'
inline constexpr uint8_t kFileUsaNew = 0x30;  // '0'
// Update sequence offset of INDX blocks and RCRD pages.
inline constexpr size_t kIndexUsaOffset = 0x28;

// "FILE" followed by the low byte of one of the two update sequence offsets.
inline bool IsFileRecordSignature(std::span<const uint8_t> record) {
    return record.size() > kHdrUsaOffset && std::memcmp(record.data(), "FILE", 4) == 0 &&
           (record[kHdrUsaOffset] == kFileUsaOld || record[kHdrUsaOffset] == kFileUsaNew);
}

// Puts back the last two bytes of the first `sectors` 512-byte sectors of a
// record from its update sequence array at usaOffset: sector k's from array
// entry k + 1. A sector or an entry outside the record is left alone. The
// update sequence number is not compared.
constexpr void PatchSectorEnds(std::span<uint8_t> record, size_t usaOffset, size_t sectors) {
    for (size_t k = 0; k < sectors; ++k) {
        const size_t entry = usaOffset + 2 * (k + 1);
        const size_t end = (k + 1) * kFixupSectorBytes - 2;
        if (!bytes::Fits(record, entry, 2) || !bytes::Fits(record, end, 2)) continue;
        record[end] = record[entry];
        record[end + 1] = record[entry + 1];
    }
}

enum class FixupRule {
    // A FILE record of 1024 bytes or more (the span is the record) with
    // IsFileRecordSignature: the array lies where the offset's low byte puts
    // it, every whole sector of the span is patched, the stored count and
    // the update sequence number are not looked at.
    Lenient,
    // A FILE record of 1024 bytes with IsFileRecordSignature: the array lies
    // at the stored offset (all 16 bits) and holds the stored count; when it
    // has fewer than two entries or does not fit in the record, nothing is
    // patched (the record is still taken). At most the record's two sectors
    // are patched.
    AsStored,
    // Any multi-sector record of whole sectors that begins with `signature`:
    // the count must be the record's sectors + 1, the offset even, at least
    // 8 and the array inside the record, and every sector must end with the
    // update sequence number; otherwise the record is refused unchanged.
    Verified,
    // An INDX block or RCRD page: the array lies at kIndexUsaOffset and
    // every whole sector of the record is patched. The signature, the stored
    // offset and count and the update sequence number are not looked at, so
    // a damaged header (an offset or count that points outside the record)
    // does not change what is patched. Never refuses.
    FixedIndex,
};

// Applies the fix-up by `rule`; false (the record unchanged) when the record
// is refused. Applying it again changes nothing more for Lenient, AsStored
// and FixedIndex; Verified refuses a record already fixed up.
inline bool ApplyFixup(std::span<uint8_t> record, FixupRule rule, const char* signature = "FILE") {
    switch (rule) {
    case FixupRule::Lenient:
        if (record.size() < kFileRecordBytes || !IsFileRecordSignature(record)) return false;
        PatchSectorEnds(record, record[kHdrUsaOffset], record.size() / kFixupSectorBytes);
        return true;
    case FixupRule::AsStored: {
        if (record.size() < kFileRecordBytes || !IsFileRecordSignature(record)) return false;
        const size_t offset = bytes::Le16(record, kHdrUsaOffset);
        const size_t count = bytes::Le16(record, kHdrUsaCount);
        if (count < 2 || !bytes::Fits(kFileRecordBytes, offset, 2 * count)) return true;
        const size_t sectors = count - 1 < kFileRecordBytes / kFixupSectorBytes ? count - 1 : kFileRecordBytes / kFixupSectorBytes;
        PatchSectorEnds(record.first(kFileRecordBytes), offset, sectors);
        return true;
    }
    case FixupRule::Verified: {
        if (record.size() < 4 || std::memcmp(record.data(), signature, 4) != 0) return false;
        const size_t offset = bytes::Le16(record, kHdrUsaOffset);
        const size_t count = bytes::Le16(record, kHdrUsaCount);
        if (count != record.size() / kFixupSectorBytes + 1 || offset < 8 || (offset & 1) ||
            !bytes::Fits(record, offset, 2 * count))
            return false;
        const uint16_t usn = bytes::Le16(record, offset);
        for (size_t k = 1; k < count; ++k)
            if (bytes::Le16(record, k * kFixupSectorBytes - 2) != usn) return false;
        PatchSectorEnds(record, offset, count - 1);
        return true;
    }
    case FixupRule::FixedIndex:
        PatchSectorEnds(record, kIndexUsaOffset, record.size() / kFixupSectorBytes);
        return true;
    }
    return false;
}

}  // namespace morvane::ntfs
