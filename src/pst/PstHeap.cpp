#include "pst/PstHeap.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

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
constexpr size_t kBthLevels = 3;
constexpr size_t kBthRecords = 4;
// Index levels above the records a BTH may have: a heap of 65535 pages of
// 8 KiB holds no deeper one.
constexpr uint8_t kBthMaxLevels = 8;
constexpr size_t kBthHeaderBytes = 8;
constexpr uint8_t kPcKeySize = 2;
constexpr uint8_t kTcKeySize = 4;
constexpr size_t kPcRecordBytes = 8;

constexpr size_t kTcColumns = 1;
constexpr size_t kTcCebStart = 6;  // rgib[TCI_1b]: the end of the 1-byte cells, where the CEB starts
constexpr size_t kTcRowSize = 8;
constexpr size_t kTcRowIndex = 10;
constexpr size_t kTcRowMatrix = 14;
constexpr size_t kTcDescriptors = 22;
constexpr size_t kTcDescriptorBytes = 8;
constexpr size_t kTcCellSize = 6;  // in a column descriptor
constexpr size_t kTcCellBit = 7;   // in a column descriptor: its bit in the CEB
constexpr size_t kFixed8Bytes = 8;

constexpr uint32_t kSubnodeBits = 0x0F;  // any of these set: a subnode id
constexpr uint16_t kHidTypeBits = 0x1F;  // 0 in a heap id, the node type in a node id
constexpr uint32_t kObjectType = 0x000D;

template <class Layout>
constexpr size_t kRowIndexRecordBytes = Layout::kKind == PstKind::Unicode ? 8 : 6;

enum class DecodeKind : uint8_t { None, Inline, Reference };

// Fixed-size types of 8 bytes: PT_DOUBLE, PT_CURRENCY, PT_APPTIME, PT_I8,
// PT_SYSTIME. A property context keeps their value on the heap; a table
// keeps it in the row.
constexpr bool IsFixed8(uint32_t type) {
    return type == 0x0005 || type == 0x0006 || type == 0x0007 || type == 0x0014 || type == 0x0040;
}

// How a property record's 4-byte word gives its value: the value itself
// (fixed sizes up to 4 bytes) or a heap or subnode reference (variable sizes,
// and fixed sizes over 4 bytes, in both layouts).
template <class Layout>
DecodeKind DecodeOf(uint32_t type) {
    switch (type) {
    case 0x0002:
    case 0x0003:
    case 0x000B: return DecodeKind::Inline;
    case 0x0005:
    case 0x0006:
    case 0x0007:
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
    value.data.clear();
    value.data.reserve(bytes.size() + 1);
    value.data.assign(bytes.begin(), bytes.end());
    value.data.push_back(0);
    value.size = static_cast<uint32_t>(bytes.size());
}

// The same, taking over bytes read for the value (a block's data: no copy).
void SetData(PstPropValue& value, std::vector<uint8_t>&& bytes) {
    value.size = static_cast<uint32_t>(bytes.size());
    bytes.push_back(0);
    value.data = std::move(bytes);
}

void SetEmpty(PstPropValue& value) {
    value.data.assign(1, 0);
    value.size = 0;
}

void SetNone(PstPropValue& value) {
    value.data.clear();
    value.size = 0;
}

// The pages of a heap, one per data block of its node. A heap id names its
// page (bits 16-31) and an allocation of that page (bits 5-15, from 1);
// each page starts with the offset of its page map.
class HeapPages {
public:
    explicit HeapPages(std::vector<std::vector<uint8_t>> pages) : m_pages(std::move(pages)) {
        for (const auto& page : m_pages) {
            const std::span<const uint8_t> p(page);
            m_allocations += bytes::Le16(p, bytes::Le16(p, kHnpmOffset));
        }
    }

    // The allocation hid names; nullopt when hid is 0 or not a heap id, names
    // no page, or the allocation does not lie before its page's map.
    std::optional<std::span<const uint8_t>> Item(uint32_t hid) const {
        if ((hid & kHidTypeBits) != 0) return std::nullopt;
        const size_t index = hid >> 16;
        if (index >= m_pages.size()) return std::nullopt;
        const std::span<const uint8_t> page(m_pages[index]);
        const uint16_t ibHnpm = bytes::Le16(page, kHnpmOffset);
        if (ibHnpm > page.size()) return std::nullopt;
        uint16_t start = 0, end = 0;
        if (!LookupHeapId(hid & 0xFFFF, page, ibHnpm, start, end)) return std::nullopt;
        if (start > end || end > ibHnpm) return std::nullopt;
        return page.subspan(start, end - start);
    }

    // Allocations of all pages: no walk of the heap visits more.
    size_t Allocations() const { return m_allocations; }

private:
    std::vector<std::vector<uint8_t>> m_pages;
    size_t m_allocations = 0;
};

template <class Layout>
class HeapReader {
public:
    HeapReader(const PstHeapRead& read, const HeapPages& heap) : m_read(read), m_heap(heap) {}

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
        const std::optional<std::span<const uint8_t>> item = m_heap.Item(v);
        // A reference to no allocation (heap id 0 aside, an empty value)
        // keeps the value, without data: it is listed but cannot be read.
        if (!item && v != 0) {
            SetNone(value);
            return true;
        }
        if (!item || item->empty()) return false;
        SetData(value, *item);
        if (type == kObjectType) ReadObject(value);
        return true;
    }

    // A value a table row holds whole.
    void DecodeInRow(PstPropValue& value, uint32_t type, std::span<const uint8_t> cell) const {
        TranslateNamedId(m_read.index, value);
        value.type = type;
        SetData(value, cell);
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
        SetData(value, std::move(out));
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
    const HeapPages& m_heap;
};

// The leaf record allocations of the BTH whose header is at hid, in order;
// empty when the header is refused (type, key size, levels) or the walk
// meets a missing allocation.
std::vector<std::span<const uint8_t>> BthLeaves(const HeapPages& heap, uint32_t hid, uint8_t keySize) {
    const std::optional<std::span<const uint8_t>> header = heap.Item(hid);
    if (!header || header->size() < kBthHeaderBytes) return {};
    if (bytes::U8(*header, 0) != kPstBthType || bytes::U8(*header, kBthKeySize) != keySize) return {};
    const uint8_t levels = bytes::U8(*header, kBthLevels);
    if (levels > kBthMaxLevels) return {};
    std::vector<std::span<const uint8_t>> leaves;
    size_t visits = 0;
    const std::function<bool(uint32_t, uint8_t)> walk = [&](uint32_t at, uint8_t level) {
        if (++visits > heap.Allocations()) return false;
        const std::optional<std::span<const uint8_t>> item = heap.Item(at);
        if (!item) return false;
        if (level == 0) {
            leaves.push_back(*item);
            return true;
        }
        const size_t entry = size_t{keySize} + 4;
        for (size_t e = 0; e + entry <= item->size(); e += entry)
            if (!walk(bytes::Le32(*item, e + keySize), static_cast<uint8_t>(level - 1))) return false;
        return true;
    };
    const uint32_t root = bytes::Le32(*header, kBthRecords);
    if (root == 0 || !walk(root, levels)) return {};
    return leaves;
}

template <class Layout>
PstPropRows ReadPc(const PstHeapRead& read, const HeapPages& heap, uint32_t userRoot) {
    const std::vector<std::span<const uint8_t>> leaves = BthLeaves(heap, userRoot, kPcKeySize);
    if (leaves.empty()) return {};
    const HeapReader<Layout> reader(read, heap);
    PstPropRow row;
    row.rowCount = 1;
    for (const std::span<const uint8_t> records : leaves) {
        const size_t count = records.size() / kPcRecordBytes;
        row.recordCount += static_cast<uint32_t>(count);
        for (size_t i = 0; i < count; ++i) {
            const size_t at = i * kPcRecordBytes;
            PstPropValue value;
            value.id = bytes::Le16(records, at);
            if (reader.Decode(value, bytes::Le16(records, at + 2), bytes::Le32(records, at + 4)))
                row.values.push_back(std::move(value));
        }
    }
    PstPropRows rows;
    rows.push_back(std::move(row));
    return rows;
}

// How many whole rows of width bytes the row matrix's parts hold (each part
// holds as many as fit; a writer may pad a block past its last row).
size_t RowsThatFit(const std::vector<std::span<const uint8_t>>& matrix, size_t width) {
    if (width == 0) return 0;
    size_t rows = 0;
    for (const std::span<const uint8_t> part : matrix) rows += part.size() / width;
    return rows;
}

// heapBid: the block id of the table's heap, named when its rows do not fit.
template <class Layout>
PstPropRows ReadTc(const PstHeapRead& read, const HeapPages& heap, uint32_t userRoot, uint64_t heapBid) {
    const std::optional<std::span<const uint8_t>> info = heap.Item(userRoot);
    if (!info) return {};
    const size_t columns = bytes::U8(*info, kTcColumns);
    if (bytes::U8(*info, 0) != kPstClientTc || columns == 0) return {};
    if (!bytes::Fits(*info, kTcDescriptors, columns * kTcDescriptorBytes)) return {};
    uint32_t rowSize = bytes::Le16(*info, kTcRowSize);
    const size_t cebStart = bytes::Le16(*info, kTcCebStart);

    size_t rowCount = 0;
    for (const std::span<const uint8_t> records : BthLeaves(heap, bytes::Le32(*info, kTcRowIndex), kTcKeySize))
        rowCount += records.size() / kRowIndexRecordBytes<Layout>;
    if (rowCount == 0) return {};
    // The row matrix: a heap allocation, or (its id a node id) a subnode
    // whose data blocks each hold as many whole rows as fit.
    const uint32_t matrixId = bytes::Le32(*info, kTcRowMatrix);
    std::vector<std::vector<uint8_t>> matrixBlocks;
    std::vector<std::span<const uint8_t>> matrix;
    bool matrixWhole = true;  // no block of the matrix was left out
    if ((matrixId & kHidTypeBits) != 0) {
        const PstRef block = FindSubnode(read.subnodes, matrixId);
        if (block == kPstNone) return {};
        const PstReadProblems problems;
        matrixBlocks = ReadDataBlocks<Layout>(read.index, read.file, block);
        matrixWhole = problems.Empty();
        problems.PassOn();
        for (const auto& b : matrixBlocks) matrix.emplace_back(b);
    } else if (const std::optional<std::span<const uint8_t>> rows = heap.Item(matrixId)) {
        matrix.push_back(*rows);
    }
    if (matrix.empty()) return {};
    // A declared width that the rows do not fit (the matrix holds fewer of
    // them than the row index lists), or that is narrower than the columns'
    // cells and the cell existence bitmap after them need, is damage, told
    // as such. The width the columns give (the bitmap ends the row) is taken
    // when it holds every cell and all the listed rows fit it.
    const size_t cebBytes = (columns + 7) / 8;
    size_t cellsEnd = 0;
    for (size_t c = 0; c < columns; ++c) {
        const size_t d = kTcDescriptors + c * kTcDescriptorBytes;
        cellsEnd = std::max<size_t>(cellsEnd, size_t{bytes::Le16(*info, d + 4)} + bytes::U8(*info, d + kTcCellSize));
    }
    const bool narrower = rowSize != 0 && rowSize < cellsEnd + cebBytes;
    if (rowSize != 0 && matrixWhole && (narrower || RowsThatFit(matrix, rowSize) < rowCount)) {
        PstReadProblems::Record(heapBid, PstFault::RowWidth);
        const size_t own = cebStart + cebBytes;
        if (own != rowSize && own <= 0xFFFF && cebStart >= cellsEnd && RowsThatFit(matrix, own) >= rowCount)
            rowSize = static_cast<uint32_t>(own);
    }

    const HeapReader<Layout> reader(read, heap);
    PstPropRows rows;
    size_t block = 0, rowStart = 0;
    for (size_t r = 0; r < rowCount; ++r) {
        // The next row: in this block while it holds a whole one.
        while (rowSize != 0 && block < matrix.size() && matrix[block].size() - rowStart < rowSize) {
            ++block;
            rowStart = 0;
        }
        if (block >= matrix.size() || rowStart >= matrix[block].size()) break;
        const std::span<const uint8_t> bytesOfRow = matrix[block].subspan(rowStart);
        const std::span<const uint8_t> ownRow = rowSize == 0
                                                    ? bytesOfRow
                                                    : bytesOfRow.first(std::min<size_t>(rowSize, bytesOfRow.size()));
        PstPropRow row;
        row.rowCount = static_cast<uint32_t>(rowCount);
        row.recordCount = static_cast<uint32_t>(columns);
        for (size_t c = 0; c < columns; ++c) {
            const size_t d = kTcDescriptors + c * kTcDescriptorBytes;
            const size_t cell = bytes::Le16(*info, d + 4);
            if (cell > bytesOfRow.size()) continue;  // dropped for this row
            const uint32_t type = bytes::Le16(*info, d);
            PstPropValue value;
            value.id = bytes::Le16(*info, d + 2);
            if (IsFixed8(type) && bytes::U8(*info, d + kTcCellSize) == kFixed8Bytes) {
                // The cell's 8 bytes, when the row's cell existence bitmap
                // says it is set and it lies within the row.
                const size_t bit = bytes::U8(*info, d + kTcCellBit);
                const bool set = (bytes::U8(ownRow, cebStart + bit / 8) & (0x80u >> (bit % 8))) != 0;
                if (!set || !bytes::Fits(ownRow, cell, kFixed8Bytes)) continue;
                reader.DecodeInRow(value, type, ownRow.subspan(cell, kFixed8Bytes));
                row.values.push_back(std::move(value));
                continue;
            }
            // Four bytes of other cells; bytes past the block read as 0.
            uint32_t v = 0;
            for (size_t i = 0; i < 4; ++i) v |= uint32_t{bytes::U8(bytesOfRow, cell + i)} << (8 * i);
            if (reader.Decode(value, type, v)) row.values.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
        if (rowSize == 0) break;  // a row size of 0 would read the same row again
        rowStart += rowSize;
    }
    return rows;
}

// The row ids of a table context: the keys of its row index.
template <class Layout>
std::vector<uint32_t> TcRowIds(const HeapPages& heap, uint32_t userRoot) {
    const std::optional<std::span<const uint8_t>> info = heap.Item(userRoot);
    if (!info || !bytes::Fits(*info, kTcRowIndex, 4) || bytes::U8(*info, 0) != kPstClientTc) return {};
    std::vector<uint32_t> ids;
    for (const std::span<const uint8_t> records : BthLeaves(heap, bytes::Le32(*info, kTcRowIndex), kTcKeySize))
        for (size_t at = 0; at + kRowIndexRecordBytes<Layout> <= records.size(); at += kRowIndexRecordBytes<Layout>)
            ids.push_back(bytes::Le32(records, at));
    return ids;
}

// A node's heap: its pages, client and user root; nullopt when the block is
// refused or holds no heap.
struct OpenedHeap {
    HeapPages pages;
    uint8_t client = 0;
    uint32_t userRoot = 0;
};

// The heap of pages read; nullopt when the first holds no heap.
std::optional<OpenedHeap> HeapOf(std::vector<std::vector<uint8_t>> pages) {
    if (pages.empty() || pages[0].size() < kPstMinHeapBlockBytes) return std::nullopt;
    const std::span<const uint8_t> first(pages[0]);
    if (first[kSigOffset] != kPstHeapSignature) return std::nullopt;
    if (bytes::Le16(first, kHnpmOffset) > first.size()) return std::nullopt;
    const uint8_t client = first[kClientOffset];
    const uint32_t userRoot = bytes::Le32(first, kUserRootOffset);
    return OpenedHeap{HeapPages(std::move(pages)), client, userRoot};
}

template <class Layout>
std::optional<OpenedHeap> OpenHeap(const PstHeapRead& read, PstRef heapBlock) {
    const PstBlockRef* block = read.index.Block(heapBlock);
    if (block == nullptr || block->size < kPstMinHeapBlockBytes) return std::nullopt;
    return HeapOf(ReadDataBlocks<Layout>(read.index, read.file, heapBlock));
}

// A heap whose blocks (its one block, or its data tree and the blocks the
// tree names) fail their checksums alone, taken when its bytes read
// soundly: a table context whose row index and every row it lists read
// whole, or a property context whose records all have a known type,
// nothing else left out. Empty otherwise; taken gets the blocks read
// despite their checksums.
template <class Layout>
PstPropRows HeapDespiteChecksum(const PstHeapRead& read, PstRef heapBlock, std::vector<uint64_t>& taken) {
    std::vector<std::vector<uint8_t>> pages = ReadDataBlocks<Layout>(read.index, read.file, heapBlock, &taken);
    if (pages.empty() || taken.empty()) return {};
    const std::optional<OpenedHeap> heap = HeapOf(std::move(pages));
    if (!heap) return {};
    const PstReadProblems parse;
    if (heap->client == kPstClientPc) {
        PstPropRows rows = ReadPc<Layout>(read, heap->pages, heap->userRoot);
        if (rows.empty() || !parse.Empty() || rows.front().values.empty() ||
            rows.front().values.size() != rows.front().recordCount)
            return {};
        for (const PstPropValue& v : rows.front().values)
            if (v.type == 0) return {};
        return rows;
    }
    if (heap->client != kPstClientTc) return {};
    PstPropRows rows = ReadTc<Layout>(read, heap->pages, heap->userRoot, read.index.Block(heapBlock)->bid);
    if (rows.empty() || !parse.Empty() || rows.size() != rows.front().rowCount) return {};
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
    value.named = it->kind == 1 || it->kind == 2;
}

template <class Layout>
PstPropRows ReadHeapNode(const PstHeapRead& read, PstRef heapBlock) {
    std::optional<pst_heap::OpenedHeap> heap;
    PstPropRows taken;
    std::vector<uint64_t> takenBlocks;
    {
        const PstReadProblems tried;
        heap = pst_heap::OpenHeap<Layout>(read, heapBlock);
        if (!heap) {
            // A context whose blocks fail their checksums alone may still be
            // whole: taken when it reads soundly, and told.
            const std::vector<PstReadProblem> faults = tried.List();
            const bool checksumsOnly = !faults.empty() &&
                                       std::all_of(faults.begin(), faults.end(), [](const PstReadProblem& p) {
                                           return p.fault == PstFault::Checksum;
                                       });
            if (read.index.Block(heapBlock) != nullptr && checksumsOnly)
                taken = pst_heap::HeapDespiteChecksum<Layout>(read, heapBlock, takenBlocks);
            if (taken.empty()) {
                tried.PassOn();
                return {};
            }
        }
    }
    if (!heap) {
        for (const uint64_t bid : takenBlocks) PstReadProblems::Record(bid, PstFault::ChecksumTaken);
        return taken;
    }
    if (heap->client == kPstClientPc) return pst_heap::ReadPc<Layout>(read, heap->pages, heap->userRoot);
    if (heap->client == kPstClientTc)
        return pst_heap::ReadTc<Layout>(read, heap->pages, heap->userRoot, read.index.Block(heapBlock)->bid);
    return {};
}

template <class Layout>
std::vector<uint32_t> ReadTableRowIds(const PstHeapRead& read, PstRef heapBlock) {
    const std::optional<pst_heap::OpenedHeap> heap = pst_heap::OpenHeap<Layout>(read, heapBlock);
    if (!heap || heap->client != kPstClientTc) return {};
    return pst_heap::TcRowIds<Layout>(heap->pages, heap->userRoot);
}

template PstPropRows ReadHeapNode<UnicodeLayout>(const PstHeapRead&, PstRef);
template PstPropRows ReadHeapNode<AnsiLayout>(const PstHeapRead&, PstRef);
template std::vector<uint32_t> ReadTableRowIds<UnicodeLayout>(const PstHeapRead&, PstRef);
template std::vector<uint32_t> ReadTableRowIds<AnsiLayout>(const PstHeapRead&, PstRef);

}  // namespace morvane::pst
