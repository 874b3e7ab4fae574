// One found file, folder or view node as the found list keeps it in memory: an
// ordinary aligned struct. Its stored form, the 73-byte record that
// scan-information files hold byte for byte, lays the same fields out one
// after the other (scan/FoundRecord.h: AppendFoundRecord, ReadFoundRecord).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/ByteReader.h"

namespace morvane {

static_assert(std::endian::native == std::endian::little,
              "the time fields and the stored record hold numbers as memory does; the layout is little-endian");

// Handles are indexes + 1 into the found list (0 = none). They stand where the
// record holds a pointer (next, prev, name) or a tree item (treeItem,
// filteredItem); tree items are handles into the core tree of that view.
using FoundHandle = uint32_t;
using TreeItemHandle = uint32_t;
inline constexpr FoundHandle kNoFound = 0;
inline constexpr TreeItemHandle kNoTreeItem = 0;

// Field order and comments follow the stored record (byte offsets there).
struct FoundItem {
    uint32_t next;          // 0  next record of the list (handle)
    uint32_t prev;          // 4  previous record; in a sent record: the stored copy's handle
    uint32_t treeItem;      // 8  Classic Tree item (folders), File Type item (type nodes)
    uint32_t filteredItem;  // 12 Filtered Tree item
    uint64_t size;          // 16
    uint64_t start;         // 24 first cluster / MFT record / first block
    int32_t parentId;       // 32
    int32_t itemId;         // 36
    uint32_t name;          // 40 name handle inside the list (meaningless when read from a file)
    uint8_t attr;           // 44 FOUND_ATTR_*
    uint8_t modified[8];    // 45 engine-coded time
    uint8_t created[8];     // 53 engine-coded time
    uint8_t flags;          // 61 FOUND_FLAG_*
    uint8_t check;          // 62 low nibble Classic state, high nibble File Type state
    int32_t typeParentId;   // 63 parent id in the File Type view
    uint8_t view;           // 67 bits 0-3 group nibble, 4-6 Filtered state, 7 FOUND_FILTERED
    uint16_t dataOffset;    // 68 optical
    uint8_t dataMode;       // 70 optical
    uint8_t reserved;       // 71
    uint8_t extra;          // 72 engine-specific bits
};

// Copied, zeroed (FoundItem item{} or memset) and compared field by field;
// never written out as it stands in memory.
static_assert(std::is_trivially_copyable_v<FoundItem> && std::is_standard_layout_v<FoundItem>);
static_assert(alignof(FoundItem) == alignof(uint64_t));

// Bytes of the stored record (scan/FoundRecord.h).
inline constexpr size_t kFoundRecordSize = 73;

// Check states (the same values in the Classic, File Type and Filtered places).
inline constexpr uint8_t CHECK_OFF = 1;
inline constexpr uint8_t CHECK_ON = 2;
inline constexpr uint8_t CHECK_PARTIAL = 4;

// attr
inline constexpr uint8_t FOUND_ATTR_FOLDER = 0x10;
inline constexpr uint8_t FOUND_ATTR_FILE = 0x20;
inline constexpr uint8_t FOUND_ATTR_AUDIO_TRACK = 0x40;  // optical: raw 2352-byte sectors
inline constexpr uint8_t FOUND_ATTR_FORM2_TRACK = 0x80;  // optical

// flags
inline constexpr uint8_t FOUND_FLAG_DELETED = 0x01;
inline constexpr uint8_t FOUND_FLAG_COMPRESSED = 0x02;  // NTFS
inline constexpr uint8_t FOUND_FLAG_FAT_CHAIN = 0x02;   // exFAT: clusters follow the FAT chain
inline constexpr uint8_t FOUND_FAT_CHAIN = FOUND_FLAG_FAT_CHAIN;
inline constexpr uint8_t FOUND_FLAG_RAW = 0x04;
inline constexpr uint8_t FOUND_FLAG_ENCRYPTED = 0x08;
// Set by a load, never saved by a scan: the volume no longer holds the item
// as the scan found it (its file record holds another file now), so its
// data is not the item's and it is not saved.
inline constexpr uint8_t FOUND_FLAG_CHANGED = 0x10;
// Set by the scan on a deleted or lost file (FOUND_FLAG_DELETED stays set)
// none of whose data clusters is its own any more: each is in use again or
// another item claims it (scan/ClusterClaims.h). Nothing of its data is
// left; saved, it is saved empty with the reason. Kept in a saved scan.
inline constexpr uint8_t FOUND_FLAG_OVERWRITTEN = 0x20;

// extra
inline constexpr uint8_t FOUND_LOGFILE_RUNS = 0x80;  // NTFS
// A raw find (FOUND_FLAG_RAW) whose own structure goes on past its size:
// damaged, overwritten or cut by the medium's end; saved, it is only partly
// recovered.
inline constexpr uint8_t FOUND_RAW_CUT = 0x01;
// A raw find of a volume's free clusters whose data lies in the free
// clusters from its first on (the allocation map's, less what live items
// claim), not in consecutive ones.
inline constexpr uint8_t FOUND_RAW_FREE = 0x02;
// Such a find that passes over clusters in use where its own structure does
// not confirm it whole across them: that its data goes on in the next free
// cluster is a guess, and saved, it is only partly recovered.
inline constexpr uint8_t FOUND_RAW_GUESSED = 0x04;
inline constexpr uint8_t FOUND_NTFS_LOGFILE_RUNS = FOUND_LOGFILE_RUNS;
inline constexpr uint8_t OPTFS_ISO9660 = 1;
inline constexpr uint8_t OPTFS_JOLIET = 2;
inline constexpr uint8_t OPTFS_UDF = 3;
inline constexpr uint8_t OPTFS_ISO_LOST = 4;
inline constexpr uint8_t OPTFS_HFS = 5;

// view byte
inline constexpr uint8_t FOUND_FILTERED = 0x80;
inline constexpr uint8_t FOUND_TYPE_REGISTERED = 15;  // group nibble of a registered file

// Views of the console; every per-view array is indexed by them.
inline constexpr int VIEW_CLASSIC = 0;
inline constexpr int VIEW_FILE_TYPE = 1;
inline constexpr int VIEW_FILTERED = 2;

// File-type groups (group nibble).
inline constexpr unsigned TYPE_GROUP_PICTURES = 2;
inline constexpr unsigned TYPE_GROUP_DOCUMENTS = 3;
inline constexpr unsigned TYPE_GROUP_AUDIO = 4;
inline constexpr unsigned TYPE_GROUP_VIDEO = 5;
inline constexpr unsigned TYPE_GROUP_TEXT = 6;
inline constexpr unsigned TYPE_GROUP_ARCHIVE = 7;
inline constexpr unsigned TYPE_GROUP_APPLICATION = 8;
inline constexpr unsigned TYPE_GROUP_DATABASE = 9;
inline constexpr unsigned TYPE_GROUP_MAIL = 10;
inline constexpr unsigned TYPE_GROUP_MISC = 11;

// Optical node kinds of FoundList::AddOpticalNode.
inline constexpr uint8_t OPTICAL_NODE_SESSION = 1;
inline constexpr uint8_t OPTICAL_NODE_TRACK = 101;
inline constexpr uint8_t OPTICAL_NODE_VOLUME = 201;

// ---- small accessors ----

inline bool IsFolder(const FoundItem& r) { return (r.attr & FOUND_ATTR_FOLDER) != 0; }
inline unsigned GroupNibble(const FoundItem& r) { return r.view & 0x0Fu; }
inline bool IsFiltered(const FoundItem& r) { return (r.view & FOUND_FILTERED) != 0; }

// The 8-byte fields hold two little-endian u32 halves.
inline uint32_t LoadU32(const uint8_t* p) { return bytes::Le32({p, 4}, 0); }
inline void StoreU32(uint8_t* p, uint32_t v) { bytes::PutLe32({p, 4}, 0, v); }
// Low and high halves of the 8-byte time fields.
inline uint32_t ModifiedLow(const FoundItem& r) { return LoadU32(r.modified); }
inline uint32_t ModifiedHigh(const FoundItem& r) { return LoadU32(r.modified + 4); }
inline uint32_t CreatedLow(const FoundItem& r) { return LoadU32(r.created); }
inline uint32_t CreatedHigh(const FoundItem& r) { return LoadU32(r.created + 4); }

// The check state of a record in a view (0 Classic, 1 File Type, 2 Filtered).
inline uint8_t ViewState(const FoundItem& r, int view) {
    switch (view) {
    case VIEW_CLASSIC: return r.check & 0x0F;
    case VIEW_FILE_TYPE: return (r.check >> 4) & 0x0F;
    case VIEW_FILTERED: return (r.view >> 4) & 0x07;
    default: return 0;
    }
}
inline void SetViewState(FoundItem& r, int view, uint8_t state) {
    switch (view) {
    case VIEW_CLASSIC: r.check = static_cast<uint8_t>((r.check & 0xF0) | (state & 0x0F)); break;
    case VIEW_FILE_TYPE: r.check = static_cast<uint8_t>((r.check & 0x0F) | ((state & 0x0F) << 4)); break;
    case VIEW_FILTERED: r.view = static_cast<uint8_t>((r.view & 0x8F) | ((state & 0x07) << 4)); break;
    default: break;
    }
}

// A scan-information record of one item: n (name length mod 256), the 73
// record bytes, then n UTF-16 units of the name.
inline constexpr size_t kScanInfoItemHeader = 1 + kFoundRecordSize;

}  // namespace morvane
