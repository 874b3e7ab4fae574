#pragma once
// The one reader of MBR partition tables and the one walk over the chain of
// extended boot records (EBRs), for the partition-table reader (device map,
// RAID disk) and the drive list's image partitions.
//
// Table sector (the MBR at sector 0, each EBR inside an extended
// partition): 446 four entries of 16 bytes, 510 55 AA.
// Entry: 0 status (0x00, or 0x80 bootable)   4 type   8 first sector (u32)
//   12 sector count (u32). Type 0 is an empty entry, 0xEE a GPT's
//   protective entry, 0x05, 0x0F and 0x85 an extended partition.
// In the MBR a first sector counts from the disk's start. In an EBR the
// first entry is a logical partition counted from the EBR itself and the
// second links the next EBR, counted from the start of the extended
// partition.
//
// The walk reads a table, hands its four entries to the caller in order
// and goes, depth first, into each further table the caller names, with a
// guard against tables met before and a depth bound. What is a volume and
// which link is followed stays with the caller: the partition-table reader
// follows the chain as above, the drive list's image walk (which reads no
// GPT: an MBR-only view) follows every extended entry of every table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/ByteReader.h"

namespace morvane::mbr {

inline constexpr size_t kTableBytes = 512;
inline constexpr size_t kEntries = 446;
inline constexpr size_t kEntryBytes = 16;
inline constexpr unsigned kEntryCount = 4;
inline constexpr size_t kSignature = 510;  // 55 AA
inline constexpr size_t kEntryStatus = 0;
inline constexpr size_t kEntryType = 4;
inline constexpr size_t kEntryFirst = 8;   // u32
inline constexpr size_t kEntryCount32 = 12;  // u32
inline constexpr uint8_t kStatusBootable = 0x80;
inline constexpr uint8_t kTypeEmpty = 0x00;
inline constexpr uint8_t kTypeGptProtective = 0xEE;

struct Entry {
    uint8_t status = 0;
    uint8_t type = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

// Entry i (0..3) of a table sector; fields outside the span read as 0.
constexpr Entry ReadEntry(std::span<const uint8_t> table, unsigned i) {
    const size_t at = kEntries + kEntryBytes * i;
    return {bytes::U8(table, at + kEntryStatus), bytes::U8(table, at + kEntryType),
            bytes::Le32(table, at + kEntryFirst), bytes::Le32(table, at + kEntryCount32)};
}

constexpr bool HasSignature(std::span<const uint8_t> table) {
    return bytes::U8(table, kSignature) == 0x55 && bytes::U8(table, kSignature + 1) == 0xAA;
}

// MBR types of an extended partition (the container of the logical ones).
constexpr bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Where the walk stands.
struct Table {
    uint64_t sector = 0;  // of the disk
    unsigned depth = 0;   // 0: the first table (the MBR); 1.. the EBRs
};

// Why the walk left a table unread.
enum class WalkStop {
    Loop,         // a table already read
    TooDeep,      // beyond the depth bound
    Unreadable,   // the read failed
    NoSignature,  // an EBR without 55 AA (when the rules ask for it)
};

struct WalkRules {
    unsigned maxDepth = 256;           // EBRs below the MBR
    bool ebrNeedsSignature = true;     // an EBR without 55 AA is not read
    size_t sectorBytes = kTableBytes;  // bytes read per table
    // Whether a link back to the first table counts as a loop. The
    // partition-table reader guards the EBR chain only, as it always has:
    // there a link to sector 0 reads the MBR once more as an EBR.
    bool firstTableInLoopGuard = true;
};

// Walks the tables from `first`: read(sector, span) fills a table sector
// (false when it cannot); visit(table, index, entry) sees each entry in
// order and returns the sector of a further table to walk at once, or
// nothing; stopped(table, why) hears of a table left unread. `root`, when
// given, is the first table's bytes already read.
template <class Read, class Visit, class Stopped>
void Walk(uint64_t first, const WalkRules& rules, Read&& read, Visit&& visit, Stopped&& stopped,
          std::span<const uint8_t> root = {}) {
    std::set<uint64_t> visited;
    std::vector<uint8_t> sector(rules.sectorBytes < kTableBytes ? kTableBytes : rules.sectorBytes);
    // Depth first, as a stack of tables with the entry each resumes at.
    struct Frame {
        Table table;
        std::vector<uint8_t> bytes;
        unsigned next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](Table t) {
        std::optional<WalkStop> why;
        if (t.depth > rules.maxDepth) {
            why = WalkStop::TooDeep;
        } else if ((t.depth > 0 || rules.firstTableInLoopGuard) && !visited.insert(t.sector).second) {
            why = WalkStop::Loop;
        } else if (t.depth == 0 && !root.empty()) {
            stack.push_back({t, std::vector<uint8_t>(root.begin(), root.end()), 0});
        } else if (!read(t.sector, std::span<uint8_t>(sector))) {
            why = WalkStop::Unreadable;
        } else if (t.depth > 0 && rules.ebrNeedsSignature && !HasSignature(sector)) {
            why = WalkStop::NoSignature;
        } else {
            stack.push_back({t, sector, 0});
        }
        if (why) stopped(t, *why);
    };
    enter({first, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == kEntryCount) {
            stack.pop_back();
            continue;
        }
        const unsigned i = f.next++;
        const Table t = f.table;
        const std::optional<uint64_t> link = visit(t, i, ReadEntry(f.bytes, i));
        if (link) enter({*link, t.depth + 1});
    }
}

}  // namespace morvane::mbr
