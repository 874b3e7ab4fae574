#pragma once
// The message index of an Outlook Express folder file: how many messages
// its header counts, and where the index tree says each one begins. The
// scan finds messages by their blocks; the index tells which of the
// messages the file holds could not be found, so that a file cut short or
// damaged never loses them without a word.
//
// Layout (32-bit little-endian):
//   header: 0xC4 messages in the index; 0xE4 offset of the index tree's root
//     (the header ends at 0x24BC)
//   tree node: 0 its own offset; 8 child node (values below the first entry);
//     17 entries (u8, at most 0x33); 24 the entries, 12 bytes each: message
//     info offset, child node, values in that child
//   message info: 0 its own offset; 10 entries (u8); 12 the entries, 4 bytes
//     each: index in the low byte (bit 7: the value is the next 24 bits),
//     else the 24 bits are an offset from the end of the entries to a u32;
//     index 4 is the offset of the message's first block
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::dbx {

class DbxFile;

inline constexpr uint32_t kDbxHeaderBytes = 0x24BC;
inline constexpr uint32_t kDbxIndexCountAt = 0xC4;
inline constexpr uint32_t kDbxIndexRootAt = 0xE4;
inline constexpr uint32_t kDbxTreeNodeBytes = 0x27C;
inline constexpr uint32_t kDbxTreeEntriesAt = 24;
inline constexpr uint32_t kDbxTreeEntryBytes = 12;
inline constexpr uint8_t kDbxTreeMaxEntries = 0x33;
inline constexpr uint8_t kDbxInfoMessageIndex = 4;
inline constexpr uint32_t kDbxInfoBytes = 12;  // a message info's head: its offset, ..., entry count

struct DbxIndexEntry {
    uint32_t info = 0;     // offset of the message info
    uint32_t firstBlock = 0;  // offset of the message's first block; 0 when the info could not be read
};

struct DbxIndex {
    uint32_t counted = 0;  // messages the header counts
    uint32_t root = 0;     // offset of the tree's root (0: none)
    std::vector<DbxIndexEntry> entries;
    // Why some entries could not be reached: a node past the end of the
    // file, one that is no tree node, or a message record without entries
    // (left out of entries); empty when the whole tree was read.
    std::optional<std::string> damage;
};

// The header's count and the entries the tree gives, walked with every
// node taken once and at most `counted` entries (bounded by what the file
// can hold); a message record without entries gives none. Nothing is read
// past the end of the file.
DbxIndex ReadDbxIndex(DbxFile& file);

}  // namespace morvane::dbx
