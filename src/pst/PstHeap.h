#pragma once
// Heap-on-node reading: turns the data block of a node (or subnode) into
// decoded property rows. The block holds a heap whose client is a property
// context (one row: a message, an attachment object, the name-to-id map) or
// a table context (rows of a table, such as the attachment table); both come
// out as a list of PstPropRow. Ids of named properties are translated
// through the index's namedProps; values kept outside the row are fetched
// from the heap or from subnodes.
//
//   HN header      0 ibHnpm (2), 2 0xEC, 3 client (0xBC PC, 0x7C TC),
//                  4 user-root heap id
//   later pages    0 ibHnpm (2): one heap page per data block of the node
//   page map       at ibHnpm: 0 allocation count, from +4, 16-bit allocation
//                  offsets; allocation n runs from the word before entry n
//                  to entry n
//   heap id        bits 5-15 allocation (from 1), 16-31 page; bits 0-4 are
//                  0 (else the value is a node id: a subnode)
//   BTH header     0 0xB5, 1 key size (2 PC, 4 TC row index), 3 index
//                  levels, 4 root heap id; an index level holds key and
//                  heap id pairs, the leaves hold the records
//   PC record      id (2), type (2), value (fixed sizes up to 4 bytes) or
//                  heap/subnode id (variable sizes, and fixed sizes over 4
//                  bytes: doubles, currency, times, 64-bit numbers)
//   TC info        0 0x7C, 1 columns, 6 start of the cell existence bitmap
//                  in a row, 8 row size, 10 row-index heap id,
//                  14 row matrix (heap id, or the node id of a subnode whose
//                  data blocks each hold whole rows), 22 column descriptors
//                  of 8: type (2), id (2), cell offset (2), cell size, bit
//   TC cell        fixed sizes up to 8 bytes in the row, others a heap or
//                  subnode id; the row has a value for the column whose bit
//                  is n when its bitmap has 0x80 >> n % 8 set in byte n / 8
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "pst/PstBlocks.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"

namespace morvane::pst {

inline constexpr uint8_t kPstHeapSignature = 0xEC;
inline constexpr uint8_t kPstClientPc = 0xBC;
inline constexpr uint8_t kPstClientTc = 0x7C;
inline constexpr uint8_t kPstBthType = 0xB5;
inline constexpr uint32_t kPstMinHeapBlockBytes = 16;
inline constexpr uint32_t kPstNamedPropFirst = 0x8000;
// Embedded messages nested deeper than this are not handed on.
inline constexpr int kPstMaxEmbeddedDepth = 8;

// One decoded property.
struct PstPropValue {
    uint32_t id = 0;    // property id; for a numeric named property, its number
    uint32_t type = 0;  // MS-PST property type; 0 when not decoded
    uint32_t size = 0;  // value byte count
    // The value bytes followed by one zero byte (so text is terminated);
    // empty when the value has no data.
    std::vector<uint8_t> data;
    std::string name;    // string name of a named property; else empty
    bool named = false;  // a named property the map translated (id its number or name kept)

    bool HasData() const { return !data.empty(); }
    std::span<const uint8_t> Bytes() const {
        return std::span<const uint8_t>(data.data(), std::min<size_t>(size, data.size()));
    }
};

// One row of a context (a property context gives one).
struct PstPropRow {
    uint32_t rowCount = 0;             // rows of the whole context (1 for a PC)
    uint32_t recordCount = 0;          // records (PC) or columns (TC) the row was read from
    std::vector<PstPropValue> values;  // the kept values, in record order
};
using PstPropRows = std::vector<PstPropRow>;

// Hands on an embedded message (an attachment object whose value names a
// subnode): its data block, its own flat subnode list and its nesting depth
// (1 for a message inside the item). The handler reads it with
// ReadHeapNode(..., depth) so nesting stays bounded.
using PstEmbeddedHandler = std::function<void(PstRef dataBlock, const PstSubnodeList& subnodes, int depth)>;

struct PstHeapRead {
    const PstIndex& index;
    const PstFile& file;
    const PstSubnodeList& subnodes;      // flat subnode list of the node read
    bool embeddedObjects = false;        // set only when an attachment object is read
    PstRef itemSubnodeBlock = kPstNone;  // subnode tree of the item (embedded lookups)
    PstEmbeddedHandler onEmbedded;       // may be empty
    int depth = 0;                       // nesting of the message being read
    bool* embeddedSeen = nullptr;        // set when a message was handed on
};

// Start and end offsets of the allocation of hid in the heap buffer; false
// when hid is 0, the buffer is empty or the page-map word lies outside it.
bool LookupHeapId(uint32_t hid, std::span<const uint8_t> heap, uint16_t ibHnpm, uint16_t& start, uint16_t& end);

// Reads the heap block and decodes its rows; empty when refused or when the
// context has no rows. A table's cell of a fixed 8-byte type is taken whole
// when its existence bit is set (else the row has no value for it); other
// cells are decoded from their first 4 bytes as a record's word is.
template <class Layout>
PstPropRows ReadHeapNode(const PstHeapRead& read, PstRef heapBlock);

// The row ids of the table context in the heap block (the keys of its row
// index, in key order); empty when refused, no table context or no rows.
template <class Layout>
std::vector<uint32_t> ReadTableRowIds(const PstHeapRead& read, PstRef heapBlock);

// The named-property translation of a value: the entry of namedProps with
// the value's id gives its number (kind 1) or its name (kind 2).
void TranslateNamedId(const PstIndex& index, PstPropValue& value);

}  // namespace morvane::pst
