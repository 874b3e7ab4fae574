#include "pst/PstHeap.h"

#include <algorithm>

#include "platform/ByteReader.h"

namespace morvane::pst {

namespace {

constexpr size_t kHeapHnpmOffset = 0;
constexpr size_t kHeapSigOffset = 2;
constexpr size_t kHeapClientOffset = 3;
constexpr size_t kHeapUserRootOffset = 4;
constexpr size_t kHeapPageMapAllocs = 4;  // allocation offsets from ibHnpm + 4

constexpr size_t kHeapBthKeySize = 1;
constexpr size_t kHeapBthRecords = 4;
constexpr size_t kHeapBthHeaderBytes = 8;
constexpr uint8_t kHeapPcKeySize = 2;
constexpr uint8_t kHeapTcKeySize = 4;
constexpr size_t kHeapPcRecordBytes = 8;

constexpr size_t kHeapTcColumns = 1;
constexpr size_t kHeapTcRowSize = 8;
constexpr size_t kHeapTcRowIndex = 10;
constexpr size_t kHeapTcRowMatrix = 14;
constexpr size_t kHeapTcDescriptors = 22;
constexpr size_t kHeapTcDescriptorBytes = 8;

constexpr uint32_t kHeapSubnodeBits = 0x0F;  // any of these set: a subnode id
constexpr uint16_t kHeapHidTypeBits = 0x1F;  // 0 in a heap id, the node type in a node id
constexpr uint32_t kHeapObjectType = 0x000D;

// Data bytes a block holds at most.
template <class Layout>
constexpr size_t kHeapBlockData = Layout::kKind == PstKind::Unicode ? 8176 : kPstMaxBlockData;

template <class Layout>
constexpr size_t kHeapRowIndexRecordBytes = Layout::kKind == PstKind::Unicode ? 8 : 6;

enum class HeapDecode : uint8_t { None, Inline, Reference };

template <class Layout>
HeapDecode HeapDecodeOf(uint32_t type) {
    switch (type) {
    case 0x0002:
    case 0x0003:
    case 0x000B: return HeapDecode::Inline;
    case 0x0005: return Layout::kKind == PstKind::Unicode ? HeapDecode::Inline : HeapDecode::None;
    case 0x000D:
    case 0x0014:
    case 0x001E:
    case 0x0040:
    case 0x0048:
    case 0x0102:
    case 0x1003:
    case 0x101E:
    case 0x1102: return HeapDecode::Reference;
    case 0x001F:
    case 0x101F: return Layout::kKind == PstKind::Unicode ? HeapDecode::Reference : HeapDecode::None;
    default: return HeapDecode::None;
    }
}

// Sets the value's bytes (plus the terminating zero).
void HeapSetData(PstPropValue& value, std::span<const uint8_t> bytes) {
    value.data.assign(bytes.begin(), bytes.end());
    value.data.push_back(0);
    value.size = static_cast<uint32_t>(bytes.size());
}

void HeapSetEmpty(PstPropValue& value) {
    value.data.assign(1, 0);
    value.size = 0;
}

void HeapSetNone(PstPropValue& value) {
    value.data.clear();
    value.size = 0;
}

// A header allocation: resolved and lying between 0 and ibHnpm.
bool HeapHeaderAlloc(uint32_t hid, std::span<const uint8_t> heap, uint16_t ibHnpm, uint16_t& start, uint16_t& end) {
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
        const HeapDecode how = HeapDecodeOf<Layout>(type);
        if (how == HeapDecode::None) return true;  // kept with type 0, no data
        value.type = type;
        if (how == HeapDecode::Inline) {
            uint8_t b[4];
            for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
            HeapSetData(value, b);
            return true;
        }
        if ((v & kHeapSubnodeBits) != 0) {
            ReadSubnodeValue(value, v);
            return true;
        }
        uint16_t start = 0, end = 0;
        if (v == 0 || !LookupHeapId(v, m_heap, m_hnpm, start, end)) return false;
        if (start >= m_hnpm || end > m_hnpm || end == 0 || end <= start) return false;
        HeapSetData(value, m_heap.subspan(start, end - start));
        if (type == kHeapObjectType) ReadObject(value);
        return true;
    }

private:
    void ReadBlockValue(PstPropValue& value, PstRef block) const {
        const PstBlockRef* b = m_read.index.Block(block);
        std::vector<uint8_t> out;
        if (b == nullptr || b->size < kPstMinHeapBlockBytes ||
            ReadIndexedBlock<Layout>(m_read.index, m_read.file, block, true, kPstMaxTreeLevel, out) == 0) {
            HeapSetNone(value);
            return;
        }
        HeapSetData(value, out);
    }

    void ReadSubnodeValue(PstPropValue& value, uint32_t nid) const {
        const PstRef block = FindSubnode(m_read.subnodes, nid);
        if (block == kPstNone) {
            HeapSetNone(value);
            return;
        }
        ReadBlockValue(value, block);
    }

    void ReadObject(PstPropValue& value) const {
        if (value.size < 4) {
            HeapSetEmpty(value);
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
        HeapSetEmpty(value);
    }

    const PstHeapRead& m_read;
    std::span<const uint8_t> m_heap;
    uint16_t m_hnpm;
};

// The records heap id of the BTH at hid, with the key size checked; 0 when refused.
uint32_t HeapBthRecords(std::span<const uint8_t> heap, uint16_t ibHnpm, uint32_t hid, uint8_t keySize) {
    uint16_t start = 0, end = 0;
    if (!HeapHeaderAlloc(hid, heap, ibHnpm, start, end)) return 0;
    if (end < start || size_t{end} - start < kHeapBthHeaderBytes) return 0;
    if (bytes::U8(heap, start) != kPstBthType || bytes::U8(heap, start + kHeapBthKeySize) != keySize) return 0;
    return bytes::Le32(heap, start + kHeapBthRecords);
}

template <class Layout>
PstPropRows HeapReadPc(const PstHeapRead& read, std::span<const uint8_t> heap, uint16_t ibHnpm) {
    const uint32_t records = HeapBthRecords(heap, ibHnpm, bytes::Le16(heap, kHeapUserRootOffset), kHeapPcKeySize);
    uint16_t start = 0, end = 0;
    if (records == 0 || !HeapHeaderAlloc(records, heap, ibHnpm, start, end)) return {};
    const size_t count = end > start ? (end - start) / kHeapPcRecordBytes : 0;
    const HeapReader<Layout> reader(read, heap, ibHnpm);
    PstPropRow row;
    row.rowCount = 1;
    row.recordCount = static_cast<uint32_t>(count);
    row.values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = start + i * kHeapPcRecordBytes;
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
PstPropRows HeapReadTc(const PstHeapRead& read, std::span<const uint8_t> heap, uint16_t ibHnpm) {
    uint16_t info = 0, infoEnd = 0;
    if (!HeapHeaderAlloc(bytes::Le16(heap, kHeapUserRootOffset), heap, ibHnpm, info, infoEnd)) return {};
    const size_t columns = bytes::U8(heap, info + kHeapTcColumns);
    if (bytes::U8(heap, info) != kPstClientTc || columns == 0) return {};
    const size_t descriptors = info + kHeapTcDescriptors;
    if (!bytes::Fits(heap, descriptors, columns * kHeapTcDescriptorBytes)) return {};
    const uint32_t rowSize = bytes::Le16(heap, info + kHeapTcRowSize);

    const uint32_t indexRecords = HeapBthRecords(heap, ibHnpm, bytes::Le16(heap, info + kHeapTcRowIndex),
                                                 kHeapTcKeySize);
    uint16_t start = 0, end = 0;
    if (indexRecords == 0 || !HeapHeaderAlloc(indexRecords, heap, ibHnpm, start, end) || end <= start) return {};
    const uint32_t rowCount = static_cast<uint32_t>((end - start) / kHeapRowIndexRecordBytes<Layout>);
    if (rowCount == 0) return {};
    // The row matrix: a heap allocation, or (its id a node id) a subnode
    // whose data tree holds the rows in order. Each block of such a tree
    // holds as many whole rows as fit; a writer may pad every block but the
    // last to its full size, which shows as a matrix longer than its rows.
    const uint32_t matrixId = bytes::Le32(heap, info + kHeapTcRowMatrix);
    std::vector<uint8_t> subnodeMatrix;
    std::span<const uint8_t> matrixBytes = heap;
    size_t matrix = 0, cellLimit = ibHnpm;
    size_t rowsPerBlock = 0;  // padded blocks: rows in each
    constexpr size_t blockData = kHeapBlockData<Layout>;
    if ((matrixId & kHeapHidTypeBits) != 0) {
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
        if (!HeapHeaderAlloc(matrixId, heap, ibHnpm, start16, end16)) return {};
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
            const size_t d = descriptors + c * kHeapTcDescriptorBytes;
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

}  // namespace

bool LookupHeapId(uint32_t hid, std::span<const uint8_t> heap, uint16_t ibHnpm, uint16_t& start, uint16_t& end) {
    if (hid == 0 || heap.empty()) return false;
    const size_t endWord = size_t{ibHnpm} + kHeapPageMapAllocs + (hid >> 4);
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
    if (heap[kHeapSigOffset] != kPstHeapSignature) return {};
    const uint16_t ibHnpm = bytes::Le16(heap, kHeapHnpmOffset);
    if (ibHnpm > heap.size()) return {};
    const uint8_t client = heap[kHeapClientOffset];
    if (client == kPstClientPc) return HeapReadPc<Layout>(read, heap, ibHnpm);
    if (client == kPstClientTc) return HeapReadTc<Layout>(read, heap, ibHnpm);
    return {};
}

template PstPropRows ReadHeapNode<UnicodeLayout>(const PstHeapRead&, PstRef);
template PstPropRows ReadHeapNode<AnsiLayout>(const PstHeapRead&, PstRef);

}  // namespace morvane::pst
