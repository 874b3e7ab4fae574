#pragma once
// The name-to-id map (node 0x61): the meaning of the named properties, ids
// 0x8000 and up. It is read from one chosen copy of node 0x61 into the
// index's namedProps (sorted by id), through which the heap reader gives a
// named property its numeric name or attaches its string name.
//
//   entry stream (property 0x0003)   8-byte records: name field (4: the
//                                    numeric name, or the offset of the
//                                    string in the string stream), guid word
//                                    (2: bit 0 string name, bits 1-15 the
//                                    property set), property index (2)
//   string stream (property 0x0004)  at each offset: length (4), UTF-16 text
//
// Property sets are not told apart: two names of different sets that share
// a number translate alike.
#include <cstdint>

#include "pst/PstFile.h"
#include "pst/PstIndex.h"

namespace morvane::pst {

inline constexpr uint32_t kPstNameMapEntryStream = 0x0003;
inline constexpr uint32_t kPstNameMapStringStream = 0x0004;
inline constexpr uint32_t kPstNamedKindNumber = 1;
inline constexpr uint32_t kPstNamedKindString = 2;

// Among the found nodes with id 0x61 that have a data block, keeps the data
// block on the one with the largest block (on equal size the later in a
// pre-order walk) and clears it on every other.
void KeepLargestNameMapNode(PstIndex& index);

// The first found node (pre-order) with id 0x61 still a candidate; it stops
// being one. kPstNone when none is left.
PstRef TakeNameMapNode(PstIndex& index);

// Takes the next candidate and reads its map into index.namedProps (sorted by
// id; entries of equal id in reverse order of reading). True when a map was
// read (it may be empty); false when the candidate cannot be read, and false
// with pending cleared when no candidate is left.
template <class Layout>
bool LoadNamedPropertyMap(PstIndex& index, const PstFile& file, bool& pending);

// KeepLargestNameMapNode, then LoadNamedPropertyMap while the map is empty
// and candidates are left.
template <class Layout>
void LoadNameMapOnce(PstIndex& index, const PstFile& file);

void FreeNamedPropertyMap(PstIndex& index);

}  // namespace morvane::pst
