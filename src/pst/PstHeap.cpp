#include "pst/PstHeap.h"

#include <algorithm>

#include "platform/ByteReader.h"

namespace morvane::pst {

namespace {
namespace pst_heap {

constexpr size_t kHnpmOffset = 0;
constexpr size_t kSigOffset = 2;
constexpr size_t kClientOffset = 3;
constexpr size_t kUserRootOffset = 4;
constexpr size_t kPageMapAllocs = 4;  // allocation offsets from ibHnpm + 4

constexpr size_t kBthKeySize = 1;
constexpr size_t kBthRecords = 4;
constexpr size_t kBthHeaderBytes = 8;
constexpr uint8_t kPcKeySize = 2;
constexpr uint8_t kTcKeySize = 4;
constexpr size_t kPcRecordBytes = 8;

constexpr size_t kTcColumns = 1;
constexpr size_t kTcRowSize = 8;
constexpr size_t kTcRowIndex = 10;
constexpr size_t kTcRowMatrix = 14;
constexpr size_t kTcDescriptors = 22;
constexpr size_t kTcDescriptorBytes = 8;

constexpr uint32_t kSubnodeBits = 0x0F;  // any of these set: a subnode id
constexpr uint16_t kHidTypeBits = 0x1F;  // 0 in a heap id, the node type in a node id
constexpr uint32_t kObjectType = 0x000D;

// Data bytes a block holds at most.
template <class Layout>
constexpr size_t kBlockData = Layout::kKind == PstKind::Unicode ? 8176 : kPstMaxBlockData;

template <class Layout>
constexpr size_t kRowIndexRecordBytes = Layout::kKind == PstKind::Unicode ? 8 : 6;

enum class DecodeKind : uint8_t { None, Inline, Reference };

template <class Layout>
DecodeKind DecodeOf(uint32_t type) {
    switch (type) {
    case 0x0002:
    case 0x0003:
    case 0x000B: return DecodeKind::Inline;
    case 0x0005: return Layout::kKind == PstKind::Unicode ? DecodeKind::Inline : DecodeKind::None;
    case 0x000D:
    case 0x0014:
    case 0x001E:
    case 0x0040:
    case 0x0048:
    case 0x0102:
    case 0x1003:
    case 0x101E:
    case 0x1102: return DecodeKind::Reference;
    case 0x001F:
    case 0x101F: return Layout::kKind == PstKind::Unicode ? DecodeKind::Reference : DecodeKind::None;
    default: return DecodeKind::None;
    }
}

// Sets the value's bytes (plus the terminating zero).
void SetData(PstPropValue& value, std::span<const uint8_t> bytes) {
    value.data.assign(bytes.begin(), bytes.end());
    value.data.push_back(0);
    value.size = static_cast<uint32_t>(bytes.size());
}

void SetEmpty(PstPropValue& value) {
    value.data.assign(1, 0);
    value.size = 0;
}

void SetNone(PstPropValue& value) {
    value.data.clear();
    value.size = 0;
}

// A header allocation: resolved and lying between 0 and ibHnpm.
bool HeaderAlloc(uint32_t hid, std::span<const uint8_t> heap, uint16_t ibHnpm, uint16_t& start, uint16_t& end) {
    if (!LookupHeapId(hid, heap, ibHnpm, start, end)) return false;
    return start <= ibHnpm && end <= ibHnpm;
}

template <class Layout>
class HeapReader {
public:
    HeapReader(const PstHeapRead& read, std::span<const uint8_t> heap, uint16_t ibHnpm)
        : m_read(read), m_heap(heap), m_hnpm(ibHnpm) {}

    // Decodes one value; false when it is dropped.
    bool Decode(PstPropValue& value, uint32_t type, uint32_t v) const {
        TranslateNamedId(m_read.index, value);
        const DecodeKind how = DecodeOf<Layout>(type);
        if (how == DecodeKind::None) return true;  // kept with type 0, no data
        value.type = type;
        if (how == DecodeKind::Inline) {
            uint8_t b[4];
            for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
            SetData(value, b);
            return true;
        }
        if ((v & kSubnodeBits) != 0) {
            ReadSubnodeValue(value, v);
            return true;
        }
        uint16_t start = 0, end = 0;
        if (v == 0 || !LookupHeapId(v, m_heap, m_hnpm, start, end)) return false;
        if (start >= m_hnpm || end > m_hnpm || end == 0 || end <= start) return false;
        SetData(value, m_heap.subspan(start, end - start));
        if (type == kObjectType) ReadObject(value);
        return true;
    }

private:
    void ReadBlockValue(PstPropValue& value, PstRef block) const {
        const PstBlockRef* b = m_read.index.Block(block);
        std::vector<uint8_t> out;
        if (b == nullptr || b->size < kPstMinHeapBlockBytes ||
            ReadIndexedBlock<Layout>(m_read.index, m_read.file, block, true, kPstMaxTreeLevel, out) == 0) {
            SetNone(value);
            return;
        }
        SetData(value, out);
    }

    void ReadSubnodeValue(PstPropValue& value, uint32_t nid) const {
        const PstRef block = FindSubnode(m_read.subnodes, nid);
        if (block == kPstNone) {
            SetNone(value);
            return;
        }
        ReadBlockValue(value, block);
    }

    void ReadObject(PstPropValue& value) const {
        if (value.size < 4) {
            SetEmpty(value);
            return;
        }
        const uint32_t nid = bytes::Le32(value.data, 0);
        const PstRef block = m_read.index.FindBlock(nid);
        if (block != kPstNone) {
            ReadBlockValue(value, block);
            return;
        }
        const PstRef sub = FindSubnode(m_read.subnodes, nid);
        if (m_read.embeddedObjects && sub != kPstNone) {
            // An embedded message: handed on with its own subnodes; the
            // value keeps the heap item.
            if (m_read.onEmbedded && m_read.depth < kPstMaxEmbeddedDepth) {
                const PstSubnodeList own = m_read.itemSubnodeBlock == kPstNone
                                               ? PstSubnodeList{}
                                               : FindSubnodeTree<Layout>(m_read.index, m_read.file, nid,
                                                                         m_read.itemSubnodeBlock);
                m_read.onEmbedded(sub, own, m_read.depth + 1);
                if (m_read.embeddedSeen != nullptr) *m_read.embeddedSeen = true;
            }
            return;
        }
        SetEmpty(value);
    }

    const PstHeapRead& m_read;
    std::span<const uint8_t> m_heap;
    uint16_t m_hnpm;
};

// The records heap id of the BTH at hid, with the key size checked; 0 when refused.
uint32_t BthRecords(std::span<const uint8_t> heap, uint16_t ibHnpm, uint32_t hid, uint8_t keySize) {
    uint16_t start = 0, end = 0;
    if (!HeaderAlloc(hid, heap, ibHnpm, start, end)) return 0;
    if (end < start || size_t{end} - start < kBthHeaderBytes) return 0;
    if (bytes::U8(heap, start) != kPstBthType || bytes::U8(heap, start + kBthKeySize) != keySize) return 0;
    return bytes::Le32(heap, start + kBthRecords);
}

template <class Layout>
PstPropRows ReadPc(const PstHeapRead& read, std::span<const uint8_t> heap, uint16_t ibHnpm) {
    const uint32_t records = BthRecords(heap, ibHnpm, bytes::Le16(heap, kUserRootOffset), kPcKeySize);
    uint16_t start = 0, end = 0;
    if (records == 0 || !HeaderAlloc(records, heap, ibHnpm, start, end)) return {};
    const size_t count = end > start ? (end - start) / kPcRecordBytes : 0;
    const HeapReader<Layout> reader(read, heap, ibHnpm);
    PstPropRow row;
    row.rowCount = 1;
    row.recordCount = static_cast<uint32_t>(count);
    row.values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = start + i * kPcRecordBytes;
        PstPropValue value;
        value.id = bytes::Le16(heap, at);
        if (reader.Decode(value, bytes::Le16(heap, at + 2), bytes::Le32(heap, at + 4)))
            row.values.push_back(std::move(value));
    }
    PstPropRows rows;
    rows.push_back(std::move(row));
    return rows;
}

template <class Layout>
PstPropRows ReadTc(const PstHeapRead& read, std::span<const uint8_t> heap, uint16_t ibHnpm) {
    uint16_t info = 0, infoEnd = 0;
    if (!HeaderAlloc(bytes::Le16(heap, kUserRootOffset), heap, ibHnpm, info, infoEnd)) return {};
    const size_t columns = bytes::U8(heap, info + kTcColumns);
    if (bytes::U8(heap, info) != kPstClientTc || columns == 0) return {};
    const size_t descriptors = info + kTcDescriptors;
    if (!bytes::Fits(heap, descriptors, columns * kTcDescriptorBytes)) return {};
    const uint32_t rowSize = bytes::Le16(heap, info + kTcRowSize);

    const uint32_t indexRecords = BthRecords(heap, ibHnpm, bytes::Le16(heap, info + kTcRowIndex), kTcKeySize);
    uint16_t start = 0, end = 0;
    if (indexRecords == 0 || !HeaderAlloc(indexRecords, heap, ibHnpm, start, end) || end <= start) return {};
    const uint32_t rowCount = static_cast<uint32_t>((end - start) / kRowIndexRecordBytes<Layout>);
    if (rowCount == 0) return {};
    // The row matrix: a heap allocation, or (its id a node id) a subnode
    // whose data tree holds the rows in order. Each block of such a tree
    // holds as many whole rows as fit; a writer may pad every block but the
    // last to its full size, which shows as a matrix longer than its rows.
    const uint32_t matrixId = bytes::Le32(heap, info + kTcRowMatrix);
    std::vector<uint8_t> subnodeMatrix;
    std::span<const uint8_t> matrixBytes = heap;
    size_t matrix = 0, cellLimit = ibHnpm;
    size_t rowsPerBlock = 0;  // padded blocks: rows in each
    constexpr size_t blockData = kBlockData<Layout>;
    if ((matrixId & kHidTypeBits) != 0) {
        const PstRef block = FindSubnode(read.subnodes, matrixId);
        if (block == kPstNone ||
            ReadIndexedBlock<Layout>(read.index, read.file, block, true, kPstMaxTreeLevel, subnodeMatrix) == 0)
            return {};
        matrixBytes = subnodeMatrix;
        cellLimit = subnodeMatrix.size();
        if (rowSize != 0 && rowSize <= blockData && subnodeMatrix.size() > size_t{rowCount} * rowSize)
            rowsPerBlock = blockData / rowSize;
    } else {
        uint16_t start16 = 0, end16 = 0;
        if (!HeaderAlloc(matrixId, heap, ibHnpm, start16, end16)) return {};
        matrix = start16;
    }

    const HeapReader<Layout> reader(read, heap, ibHnpm);
    PstPropRows rows;
    size_t rowStart = matrix;
    for (uint32_t r = 0; r < rowCount; ++r) {
        if (rowsPerBlock != 0) rowStart = (r / rowsPerBlock) * blockData + (r % rowsPerBlock) * rowSize;
        if (rowStart > matrixBytes.size()) break;
        PstPropRow row;
        row.rowCount = rowCount;
        row.recordCount = static_cast<uint32_t>(columns);
        for (size_t c = 0; c < columns; ++c) {
            const size_t d = descriptors + c * kTcDescriptorBytes;
            const size_t cell = rowStart + bytes::Le16(heap, d + 4);
            if (cell > cellLimit) continue;  // dropped for this row
            // Four bytes whatever the cell size; bytes past the buffer read as 0.
            uint32_t v = 0;
            for (size_t i = 0; i < 4; ++i) v |= uint32_t{bytes::U8(matrixBytes, cell + i)} << (8 * i);
            PstPropValue value;
            value.id = bytes::Le16(heap, d + 2);
            if (reader.Decode(value, bytes::Le16(heap, d), v)) row.values.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
        if (rowSize == 0) break;  // a row size of 0 would read the same row again
        rowStart += rowSize;
    }
    return rows;
}

}  // namespace pst_heap
}  // namespace

bool LookupHeapId(uint32_t hid, std::span<const uint8_t> heap, uint16_t ibHnpm, uint16_t& start, uint16_t& end) {
    if (hid == 0 || heap.empty()) return false;
    const size_t endWord = size_t{ibHnpm} + pst_heap::kPageMapAllocs + (hid >> 4);
    if (endWord < 2 || !bytes::Fits(heap, endWord - 2, 4)) return false;
    start = bytes::Le16(heap, endWord - 2);
    end = bytes::Le16(heap, endWord);
    return true;
}

void TranslateNamedId(const PstIndex& index, PstPropValue& value) {
    if (value.id < kPstNamedPropFirst) return;
    const auto it = std::lower_bound(index.namedProps.begin(), index.namedProps.end(), value.id,
                                     [](const PstNamedProp& p, uint32_t id) { return p.id < id; });
    if (it == index.namedProps.end() || it->id != value.id) return;
    if (it->kind == 1) value.id = it->number;
    else if (it->kind == 2) value.name = it->name;
}

template <class Layout>
PstPropRows ReadHeapNode(const PstHeapRead& read, PstRef heapBlock) {
    const PstBlockRef* block = read.index.Block(heapBlock);
    if (block == nullptr || block->size < kPstMinHeapBlockBytes) return {};
    std::vector<uint8_t> heap;
    if (ReadIndexedBlock<Layout>(read.index, read.file, heapBlock, true, 0, heap) < kPstMinHeapBlockBytes) return {};
    if (heap[pst_heap::kSigOffset] != kPstHeapSignature) return {};
    const uint16_t ibHnpm = bytes::Le16(heap, pst_heap::kHnpmOffset);
    if (ibHnpm > heap.size()) return {};
    const uint8_t client = heap[pst_heap::kClientOffset];
    if (client == kPstClientPc) return pst_heap::ReadPc<Layout>(read, heap, ibHnpm);
    if (client == kPstClientTc) return pst_heap::ReadTc<Layout>(read, heap, ibHnpm);
    return {};
}

template PstPropRows ReadHeapNode<UnicodeLayout>(const PstHeapRead&, PstRef);
template PstPropRows ReadHeapNode<AnsiLayout>(const PstHeapRead&, PstRef);

}  // namespace morvane::pst
