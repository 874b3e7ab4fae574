#pragma once
// The one reader of exFAT directory entries and entry sets, and the one walk
// over a directory's entries, for the exFAT engine and the RAID rating.
// Fields are read through platform/ByteReader.h, so a field outside the span
// reads as 0, and a set is read only inside its buffer; which entries and
// sets a caller takes (deleted ones, sets whose checksum fails, counts it
// finds implausible) stays with the caller.
//
// Entry (32 bytes, little-endian). Byte 0 is the entry type: bit 7 set while
// the entry is in use (cleared when it is deleted), bit 6 a secondary entry,
// bit 5 a benign one. 0x00 ends the directory.
//   0x81 allocation bitmap: 1 flags (bit 0: the second FAT's bitmap)
//     20 FirstCluster (u32)   24 DataLength (u64)
//   0x82 up-case table: 4 TableChecksum (u32)   20 FirstCluster (u32)
//     24 DataLength (u64)
//   0x83 volume label: 1 CharacterCount (u8, at most 11)   2 VolumeLabel
//     (11 UTF-16 characters)
//   0x85 file (0x05 deleted): 1 SecondaryCount (u8)   2 SetChecksum (u16)
//     4 FileAttributes (u16)   8 CreateTimestamp   12 LastModifiedTimestamp
//     16 LastAccessedTimestamp (u32 each)   20 Create10msIncrement
//     21 LastModified10msIncrement   22 CreateUtcOffset
//     23 LastModifiedUtcOffset   24 LastAccessedUtcOffset (u8 each)
//   0xA0 volume GUID, 0xA1 TexFAT padding, 0xA2 access control table:
//     benign primaries a root folder may hold.
//   0xC0 stream extension (0x40 deleted): 1 GeneralSecondaryFlags (bit 0
//     AllocationPossible, bit 1 NoFatChain)   3 NameLength (u8)   4 NameHash
//     (u16)   8 ValidDataLength (u64)   20 FirstCluster (u32)   24 DataLength
//     (u64)
//   0xC1 file name (0x41 deleted): 1 flags   2 FileName (15 UTF-16 characters)
// Entry set: a file entry and SecondaryCount secondary entries after it
// (the stream extension, then ceil(NameLength / 15) name entries; 2 to 18).
// SetChecksum: over every byte of the set but bytes 2 and 3 of the file
// entry, a 16-bit rotate right by one plus the byte. A deleted set verifies
// once the in-use bits of its entries are set again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/ByteReader.h"

namespace morvane::exfatdir {

inline constexpr size_t kEntrySize = 32;

// Entry types.
inline constexpr uint8_t kEndOfDirectory = 0x00;
inline constexpr uint8_t kInUse = 0x80;
inline constexpr uint8_t kBitmap = 0x81;
inline constexpr uint8_t kUpCase = 0x82;
inline constexpr uint8_t kVolumeLabel = 0x83;
inline constexpr uint8_t kFile = 0x85;
inline constexpr uint8_t kVolumeGuid = 0xA0;
inline constexpr uint8_t kTexFatPadding = 0xA1;
inline constexpr uint8_t kAccessControl = 0xA2;
inline constexpr uint8_t kStream = 0xC0;
inline constexpr uint8_t kName = 0xC1;
// The same types with the in-use bit cleared.
constexpr uint8_t DeletedType(uint8_t type) { return static_cast<uint8_t>(type & ~kInUse); }

// File entry.
inline constexpr size_t kSecondaryCount = 1;  // u8
inline constexpr size_t kSetChecksum = 2;     // u16
inline constexpr size_t kFileAttributes = 4;  // u16
inline constexpr size_t kCreateTimestamp = 8;
inline constexpr size_t kModifiedTimestamp = 12;
inline constexpr size_t kAccessedTimestamp = 16;
inline constexpr size_t kCreate10ms = 20;
inline constexpr size_t kModified10ms = 21;
inline constexpr size_t kCreateUtcOffset = 22;
inline constexpr size_t kModifiedUtcOffset = 23;
inline constexpr size_t kAccessedUtcOffset = 24;
inline constexpr uint16_t kAttrDirectory = 0x10;
// Stream extension.
inline constexpr size_t kStreamFlags = 1;  // u8
inline constexpr size_t kNameLength = 3;   // u8
inline constexpr size_t kNameHash = 4;     // u16
inline constexpr size_t kValidDataLength = 8;
inline constexpr size_t kFirstCluster = 20;  // u32, also of the bitmap and the up-case table
inline constexpr size_t kDataLength = 24;    // u64, also of the bitmap and the up-case table
inline constexpr uint8_t kAllocationPossible = 0x01;
inline constexpr uint8_t kNoFatChain = 0x02;
// Up-case table.
inline constexpr size_t kTableChecksum = 4;  // u32
// File name and volume label.
inline constexpr size_t kNameChars = 2;
inline constexpr size_t kNameCharsPerEntry = 15;
inline constexpr size_t kLabelCharCount = 1;  // u8
inline constexpr size_t kMaxLabelChars = 11;
// Longest name: 255 characters, so at most 17 name entries.
inline constexpr size_t kMaxNameChars = 255;
inline constexpr size_t kMaxNameEntries = kMaxNameChars / kNameCharsPerEntry;

// A file entry in use or deleted.
constexpr bool IsFile(uint8_t type) { return type == kFile || type == DeletedType(kFile); }
// A stream extension in use or deleted.
constexpr bool IsStream(uint8_t type) { return type == kStream || type == DeletedType(kStream); }
// A file name entry in use or deleted.
constexpr bool IsName(uint8_t type) { return type == kName || type == DeletedType(kName); }
// The root folder's own entries: allocation bitmap, up-case table, volume label.
constexpr bool IsVolumeEntry(uint8_t type) { return type == kBitmap || type == kUpCase || type == kVolumeLabel; }
// The benign primaries a root folder may hold beside its own entries.
constexpr bool IsBenignPrimary(uint8_t type) {
    return type == kVolumeGuid || type == kTexFatPadding || type == kAccessControl;
}

// The entry type at byte 0; 0 (the end of the directory) for an empty span.
constexpr uint8_t TypeOf(std::span<const uint8_t> entry) { return bytes::U8(entry, 0); }

struct FileEntry {
    uint8_t secondaryCount = 0;
    uint16_t setChecksum = 0;
    uint16_t attributes = 0;
    uint32_t createTime = 0, modifiedTime = 0, accessedTime = 0;
    uint8_t create10ms = 0, modified10ms = 0;
    uint8_t createUtcOffset = 0, modifiedUtcOffset = 0, accessedUtcOffset = 0;
    constexpr bool IsDirectory() const { return (attributes & kAttrDirectory) != 0; }
};
constexpr FileEntry ReadFile(std::span<const uint8_t> e) {
    FileEntry f;
    f.secondaryCount = bytes::U8(e, kSecondaryCount);
    f.setChecksum = bytes::Le16(e, kSetChecksum);
    f.attributes = bytes::Le16(e, kFileAttributes);
    f.createTime = bytes::Le32(e, kCreateTimestamp);
    f.modifiedTime = bytes::Le32(e, kModifiedTimestamp);
    f.accessedTime = bytes::Le32(e, kAccessedTimestamp);
    f.create10ms = bytes::U8(e, kCreate10ms);
    f.modified10ms = bytes::U8(e, kModified10ms);
    f.createUtcOffset = bytes::U8(e, kCreateUtcOffset);
    f.modifiedUtcOffset = bytes::U8(e, kModifiedUtcOffset);
    f.accessedUtcOffset = bytes::U8(e, kAccessedUtcOffset);
    return f;
}

struct StreamEntry {
    uint8_t flags = 0;
    uint8_t nameLength = 0;
    uint16_t nameHash = 0;
    uint64_t validDataLength = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
    constexpr bool NoFatChain() const { return (flags & kNoFatChain) != 0; }
};
constexpr StreamEntry ReadStream(std::span<const uint8_t> e) {
    StreamEntry s;
    s.flags = bytes::U8(e, kStreamFlags);
    s.nameLength = bytes::U8(e, kNameLength);
    s.nameHash = bytes::Le16(e, kNameHash);
    s.validDataLength = bytes::Le64(e, kValidDataLength);
    s.firstCluster = bytes::Le32(e, kFirstCluster);
    s.dataLength = bytes::Le64(e, kDataLength);
    return s;
}

// The allocation bitmap's and the up-case table's entries (checksum 0 for the bitmap).
struct TableEntry {
    uint32_t checksum = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
};
constexpr TableEntry ReadBitmap(std::span<const uint8_t> e) {
    return {0, bytes::Le32(e, kFirstCluster), bytes::Le64(e, kDataLength)};
}
constexpr TableEntry ReadUpCase(std::span<const uint8_t> e) {
    return {bytes::Le32(e, kTableChecksum), bytes::Le32(e, kFirstCluster), bytes::Le64(e, kDataLength)};
}

// Character i (0 to 14) of a name entry.
constexpr char16_t NameChar(std::span<const uint8_t> e, size_t i) {
    return static_cast<char16_t>(bytes::Le16(e, kNameChars + 2 * i));
}

// The volume label: CharacterCount characters, at most 11.
inline std::u16string ReadVolumeLabel(std::span<const uint8_t> e) {
    const size_t n = std::min<size_t>(bytes::U8(e, kLabelCharCount), kMaxLabelChars);
    std::u16string label;
    for (size_t i = 0; i < n; ++i) label.push_back(NameChar(e, i));
    return label;
}

// The SetChecksum over entries (a set's entries, whole); restoreInUse sets
// bit 7 of each entry's type first, as a deleted set had it.
constexpr uint16_t SetChecksum(std::span<const uint8_t> entries, bool restoreInUse) {
    uint16_t sum = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i == kSetChecksum || i == kSetChecksum + 1) continue;
        uint8_t b = entries[i];
        if (restoreInUse && i % kEntrySize == 0) b |= kInUse;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

// The set whose file entry in use is at pos, exactly as SecondaryCount
// states it, when all of it lies in buf and its checksum holds; else empty.
constexpr std::span<const uint8_t> StatedSet(std::span<const uint8_t> buf, size_t pos) {
    if (!bytes::Fits(buf, pos, kEntrySize) || buf[pos] != kFile) return {};
    const size_t setBytes = (1 + size_t{buf[pos + kSecondaryCount]}) * kEntrySize;
    if (!bytes::Fits(buf, pos, setBytes)) return {};
    const std::span<const uint8_t> set = buf.subspan(pos, setBytes);
    return SetChecksum(set, false) == bytes::Le16(set, kSetChecksum) ? set : std::span<const uint8_t>();
}

// One entry set as a recovery reads it from a directory buffer: the file
// entry (in use or deleted) at a position, and after it the stream
// extensions and name entries (in use or deleted) that follow, up to
// SecondaryCount (a count of 0 read as 256, the byte wrapped) and never past
// the buffer; the first entry of another type ends the set. Where a set has
// two stream extensions the last one counts; name entries before any stream
// extension, or beyond its NameLength, are passed over.
struct EntrySet {
    bool started = false;       // a file entry at the position
    bool deletedEntry = false;  // the file entry is deleted
    FileEntry file;
    size_t endPos = 0;  // first byte not consumed
    uint32_t secondaries = 0;  // secondary entries consumed
    bool haveStream = false;
    size_t streamPos = 0;  // position of the stream extension
    StreamEntry stream;
    size_t nameEntries = 0;           // name entries copied into nameBuf
    char16_t nameBuf[kMaxNameChars]{};  // the name pieces as copied (zero-filled)
    bool checksumOk = false;  // SetChecksum over the consumed entries, in-use bits restored

    // The name: up to NameLength characters, cut at the first 0.
    std::u16string Name() const {
        const size_t limit = std::min<size_t>(stream.nameLength, kMaxNameChars);
        size_t n = 0;
        while (n < limit && nameBuf[n] != 0) ++n;
        return std::u16string(nameBuf, n);
    }
    bool NameStartsWithTwoZeros() const { return nameBuf[0] == 0 && nameBuf[1] == 0; }
    // The name entries NameLength needs were there (a name may still end
    // early at a 0 character).
    bool NameWhole() const {
        return haveStream && nameEntries * kNameCharsPerEntry >= std::min<size_t>(stream.nameLength, kMaxNameChars);
    }
    // Every secondary entry SecondaryCount states was there.
    bool AllSecondaries() const { return secondaries == (file.secondaryCount == 0 ? 256u : file.secondaryCount); }
    // Where the bytes the set was read from end: its entries and, when it
    // ended before SecondaryCount, the entry that ended it (at most bufSize).
    size_t ReadEnd(size_t bufSize) const { return std::min(AllSecondaries() ? endPos : endPos + kEntrySize, bufSize); }
};

inline EntrySet ReadEntrySet(std::span<const uint8_t> buf, size_t pos) {
    EntrySet s;
    if (!bytes::Fits(buf, pos, kEntrySize) || !IsFile(buf[pos])) return s;
    const std::span<const uint8_t> e = buf.subspan(pos, kEntrySize);
    s.started = true;
    s.deletedEntry = e[0] != kFile;
    s.file = ReadFile(e);
    const uint32_t maxSecondaries = s.file.secondaryCount == 0 ? 256 : s.file.secondaryCount;
    int expected = 0;  // name characters still to copy
    size_t p = pos + kEntrySize;
    uint32_t k = 0;
    for (; k < maxSecondaries && bytes::Fits(buf, p, kEntrySize); ++k, p += kEntrySize) {
        const std::span<const uint8_t> x = buf.subspan(p, kEntrySize);
        if (IsStream(x[0])) {
            s.haveStream = true;
            s.streamPos = p;
            s.stream = ReadStream(x);
            expected = s.stream.nameLength;
        } else if (IsName(x[0])) {
            if (expected > 0 && s.nameEntries < kMaxNameEntries) {
                for (size_t i = 0; i < kNameCharsPerEntry; ++i)
                    s.nameBuf[s.nameEntries * kNameCharsPerEntry + i] = NameChar(x, i);
                ++s.nameEntries;
                expected -= static_cast<int>(kNameCharsPerEntry);
            }
        } else {
            break;  // not consumed
        }
    }
    s.secondaries = k;
    s.endPos = p;
    s.checksumOk = SetChecksum(buf.subspan(pos, (1 + size_t{k}) * kEntrySize), true) == s.file.setChecksum;
    return s;
}

// The walk of a directory's entries as a recovery reads them, from pos while
// pos lies before end and a whole entry is left in buf (a set that opens
// before end may run on past it): the root folder's own entries are passed
// over whole, any other entry that opens no set half an entry at a time,
// and at each file entry (in use or deleted) atSet(pos) says where the walk
// goes on (end to stop); the walk always moves on. Returns where it stopped.
template <class AtSet>
size_t WalkEntrySets(std::span<const uint8_t> buf, size_t end, size_t pos, AtSet&& atSet) {
    constexpr size_t kHalfEntry = kEntrySize / 2;
    while (pos < end && bytes::Fits(buf, pos, kEntrySize)) {
        const uint8_t t = buf[pos];
        if (IsFile(t)) pos = std::max<size_t>(atSet(pos), pos + kHalfEntry);
        else pos += IsVolumeEntry(t) ? kEntrySize : kHalfEntry;
    }
    return pos;
}

}  // namespace morvane::exfatdir
