/*
 * Turns the named-property records of the file into the sorted list index.namedProps.
 * LoadNameMapOnce first strips the data block from all but one competing node, then tries
 * candidates in turn until a non-empty list comes out or none is left. State lives in the index:
 * the nodes' dataBlock and nameMapCandidate are changed as the work goes on, so the order of these
 * steps matters.
 */
#include "pst/PstNameMap.h"

#include <algorithm>

#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstConvert.h"
#include "pst/PstHeap.h"

namespace morvane::pst {

namespace {
namespace pst_name_map {

constexpr size_t kRecordBytes = 8;
constexpr size_t kRecordGuid = 4;
constexpr size_t kRecordIndex = 6;
constexpr uint16_t kStringBit = 0x0001;
constexpr size_t kLengthBytes = 4;

const PstPropValue* FindValue(const PstPropRow& row, uint32_t id) {
    for (const PstPropValue& v : row.values)
        if (v.id == id) return &v;
    return nullptr;
}

// The string name at offset in the string stream; empty when the offset or
// the text does not lie wholly inside the stream.
std::string StringAt(std::span<const uint8_t> strings, uint32_t offset) {
    // Two checks are needed because the length is itself file data: first that its four bytes fit,
    // then that the text does. The length counts bytes, not characters: offset 8 with length 6
    // needs bytes 12 to 17 and gives three UTF-16 units.
    if (!bytes::Fits(strings, offset, kLengthBytes)) return {};
    const uint32_t length = bytes::Le32(strings, offset);
    const size_t text = size_t{offset} + kLengthBytes;
    if (!bytes::Fits(strings, text, length)) return {};
    return Utf16ToUtf8Text(strings.subspan(text, length));
}

}  // namespace pst_name_map
}  // namespace

void KeepLargestNameMapNode(PstIndex& index) {
    PstRef kept = kPstNone;
    for (PstRef n = index.foundFirst; n != kPstNone; n = index.NextFoundPreOrder(n)) {
        PstNode& node = index.found[static_cast<size_t>(n)];
        if (node.nid != kPstNidNameToIdMap || node.dataBlock == kPstNone) continue;
        if (kept == kPstNone) {
            kept = n;
            continue;
        }
        PstNode& keptNode = index.found[static_cast<size_t>(kept)];
        const PstBlockRef* mine = index.Block(node.dataBlock);
        const PstBlockRef* best = index.Block(keptNode.dataBlock);
        // A block the index cannot find counts as size 0, so it loses to one with any size. With
        // sizes 100, 300, 300 the second node displaces the first, then the third displaces the
        // second.
        const uint32_t mineSize = mine ? mine->size : 0, bestSize = best ? best->size : 0;
        if (mineSize >= bestSize) {
            keptNode.dataBlock = kPstNone;
            kept = n;
        } else {
            node.dataBlock = kPstNone;
        }
    }
}

PstRef TakeNameMapNode(PstIndex& index) {
    for (PstRef n = index.foundFirst; n != kPstNone; n = index.NextFoundPreOrder(n)) {
        PstNode& node = index.found[static_cast<size_t>(n)];
        if (node.nid == kPstNidNameToIdMap && node.nameMapCandidate) {
            // Clearing the mark is what moves the search on, since each call starts again at
            // foundFirst.
            node.nameMapCandidate = 0;
            return n;
        }
    }
    return kPstNone;
}

template <class Layout>
bool LoadNamedPropertyMap(PstIndex& index, const PstFile& file, bool& pending) {
    const PstRef taken = TakeNameMapNode(index);
    if (taken == kPstNone) {
        pending = false;
        return false;
    }
    const PstNode node = index.found[static_cast<size_t>(taken)];
    // A node stripped by KeepLargestNameMapNode ends here. Pending stays true, so the caller goes
    // on to the next candidate.
    if (node.dataBlock == kPstNone) return false;
    const PstSubnodeList subnodes = node.subBlock == kPstNone ? PstSubnodeList{}
                                                              : ReadSubnodeTree<Layout>(index, file, node.subBlock);
    // The map's own streams have ids below 0x8000, so no translation applies.
    const PstPropRows rows = ReadHeapNode<Layout>(PstHeapRead{index, file, subnodes}, node.dataBlock);
    if (rows.empty() || rows.front().values.empty()) return false;
    const PstPropValue* entries = pst_name_map::FindValue(rows.front(), kPstNameMapEntryStream);
    if (entries == nullptr) return false;
    const PstPropValue* stringValue = pst_name_map::FindValue(rows.front(), kPstNameMapStringStream);
    // Without a string stream the map is still read: numeric names are complete and string names
    // come out empty.
    const std::span<const uint8_t> strings = stringValue ? stringValue->Bytes() : std::span<const uint8_t>{};
    const std::span<const uint8_t> records = entries->Bytes();

    std::vector<PstNamedProp> list;
    // A trailing piece shorter than a record is ignored: 20 bytes give two records.
    for (size_t at = 0; bytes::Fits(records, at, pst_name_map::kRecordBytes); at += pst_name_map::kRecordBytes) {
        const uint16_t guid = bytes::Le16(records, at + pst_name_map::kRecordGuid);
        // A zero guid word ends the list, so zero fill after the last record adds no entries.
        if (guid == 0) break;
        const uint32_t nameField = bytes::Le32(records, at);
        PstNamedProp entry;
        entry.id = kPstNamedPropFirst + bytes::Le16(records, at + pst_name_map::kRecordIndex);
        if ((guid & pst_name_map::kStringBit) == 0) {
            entry.kind = kPstNamedKindNumber;
            // Only the low 16 bits count: 0x00018233 becomes 0x8233.
            entry.number = nameField & 0xFFFF;
        } else {
            entry.kind = kPstNamedKindString;
            entry.name = pst_name_map::StringAt(strings, nameField);
        }
        // Inserting at the lower bound puts a repeated id before its earlier entry, so indexes 3,
        // 1, 3 are kept as 1, third record, first record.
        const auto pos = std::lower_bound(list.begin(), list.end(), entry.id,
                                          [](const PstNamedProp& p, uint32_t id) { return p.id < id; });
        list.insert(pos, std::move(entry));
    }
    // Replaced only here, so a failed read leaves the previous list untouched.
    index.namedProps = std::move(list);
    return true;
}

template <class Layout>
void LoadNameMapOnce(PstIndex& index, const PstFile& file) {
    KeepLargestNameMapNode(index);
    bool pending = true;
    // Each call takes one candidate, so the loop ends with the found nodes.
    while (index.namedProps.empty() && pending) LoadNamedPropertyMap<Layout>(index, file, pending);
}

// The candidate marks are not restored, so a later load tries only nodes still marked.
void FreeNamedPropertyMap(PstIndex& index) { index.namedProps.clear(); }

// The template bodies are in this source file, so both layouts are instantiated here for other
// files to link against.
template bool LoadNamedPropertyMap<UnicodeLayout>(PstIndex&, const PstFile&, bool&);
template bool LoadNamedPropertyMap<AnsiLayout>(PstIndex&, const PstFile&, bool&);
template void LoadNameMapOnce<UnicodeLayout>(PstIndex&, const PstFile&);
template void LoadNameMapOnce<AnsiLayout>(PstIndex&, const PstFile&);

}  // namespace morvane::pst
