#include "email/PstWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/ByteReader.h"

namespace morvane::mapi {
namespace {
namespace pst_writer {

using ByteVec = std::vector<uint8_t>;

// NDB layout of a Unicode file.
constexpr uint64_t kFirstAMap = 0x4400;
constexpr uint64_t kAMapCoverage = 496ull * 8 * 64;  // bytes one AMap page maps
constexpr size_t kPageBytes = 512;
constexpr size_t kPageData = 496;
constexpr size_t kBtEntries = 488;
constexpr size_t kBlockTrailer = 16;
constexpr size_t kMaxBlockData = 8176;
constexpr size_t kXBlockMaxIds = (kMaxBlockData - 8) / 8;
constexpr size_t kSlMaxEntries = (kMaxBlockData - 8) / 24;
constexpr size_t kSiMaxEntries = (kMaxBlockData - 8) / 16;
// Map pages at the start of an interval (the range one AMap maps), in this
// order: the AMap; a PMap every 8 intervals; an FMap every 496 intervals from
// the 128th (the header's own free map covers the first 128); an FPMap every
// 3968 intervals from the 8192nd (the header's covers the first 8192).
constexpr size_t kPMapEvery = 8;
constexpr size_t kFMapFirst = 128, kFMapEvery = 496;
constexpr size_t kFPMapFirst = 8192, kFPMapEvery = 496 * 8;
constexpr uint64_t kDListAt = 0x4200;
constexpr size_t kDListMaxEntries = 119;
constexpr uint8_t kPtypeBbt = 0x80, kPtypeNbt = 0x81, kPtypeFMap = 0x82, kPtypePMap = 0x83, kPtypeAMap = 0x84,
                  kPtypeFPMap = 0x85, kPtypeDList = 0x86;
// Output is written through a buffer of about this size.
constexpr size_t kFlushBytes = 4u << 20;

// LTP.
constexpr size_t kHeapMaxItem = 3580;
constexpr uint8_t kSigHn = 0xEC, kSigBth = 0xB5, kSigTc = 0x7C, kSigPc = 0xBC;
constexpr uint32_t kTagRowId = 0x67F20003, kTagRowVer = 0x67F30003;

// Node ids.
constexpr uint32_t kNidStore = 0x21, kNidNameMap = 0x61, kNidRoot = 0x122;
constexpr uint32_t kNidHierTemplate = 0x60D, kNidContentsTemplate = 0x60E, kNidFaiTemplate = 0x60F;
constexpr uint32_t kNidAttachTable = 0x671, kNidRecipTable = 0x692;
constexpr uint8_t kNidFolder = 0x02, kNidMessage = 0x04, kNidAttachment = 0x05, kNidHier = 0x0D, kNidContents = 0x0E,
                  kNidFai = 0x0F, kNidLtp = 0x1F;
constexpr uint32_t Nid(uint32_t index, uint8_t type) { return (index << 5) | type; }

uint16_t BlockSig(uint64_t ib, uint64_t bid) {
    ib ^= bid;
    return static_cast<uint16_t>(static_cast<uint16_t>(ib >> 16) ^ static_cast<uint16_t>(ib));
}

ByteVec Utf16(const std::u16string& s) {
    ByteVec b;
    b.reserve(s.size() * 2);
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// A node before it is laid out: its data blocks (one heap block or data
// slice each) and its subnodes.
struct PendingNode {
    uint32_t nid = 0;
    uint32_t parent = 0;
    std::vector<ByteVec> blocks;
    std::vector<PendingNode> subs;
    uint32_t nextSubIndex = 1;
    uint32_t NewSubNid(uint8_t type) { return Nid(0x100 + nextSubIndex++, type); }
};

std::vector<ByteVec> Slices(const ByteVec& data) {
    std::vector<ByteVec> out;
    for (size_t at = 0; at < data.size(); at += kMaxBlockData) {
        const size_t n = std::min(kMaxBlockData, data.size() - at);
        out.emplace_back(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    }
    if (out.empty()) out.emplace_back();
    return out;
}

// ---- Heap-on-node ----------------------------------------------------------

class HeapBuilder {
public:
    explicit HeapBuilder(uint8_t clientSig) : m_clientSig(clientSig) { m_blocks.emplace_back(); }

    uint32_t Alloc(ByteVec item) {
        auto& cur = m_blocks.back();
        size_t used = HeaderBytes(m_blocks.size() - 1);
        for (const auto& i : cur) used += i.size();
        const size_t map = 4 + 2 * (cur.size() + 2);
        if (used + item.size() + 1 + map > kMaxBlockData || cur.size() >= 2000) m_blocks.emplace_back();
        m_blocks.back().push_back(std::move(item));
        return static_cast<uint32_t>(((m_blocks.size() - 1) << 16) | (m_blocks.back().size() << 5));
    }
    // An allocation of size bytes whose content comes later (Fill): a
    // header that names allocations made after it.
    uint32_t Reserve(size_t size) { return Alloc(ByteVec(size, 0)); }
    // The content of a reserved allocation (the size it was reserved with).
    void Fill(uint32_t hid, ByteVec item) {
        ByteVec& slot = m_blocks.at(hid >> 16).at(((hid & 0xFFFF) >> 5) - 1);
        if (item.size() != slot.size()) throw std::logic_error("a heap allocation filled with another size");
        slot = std::move(item);
    }
    void SetRoot(uint32_t hid) { m_root = hid; }

    std::vector<ByteVec> Build() const {
        std::vector<ByteVec> out;
        for (size_t bi = 0; bi < m_blocks.size(); ++bi) {
            ByteVec b(HeaderBytes(bi), 0);
            std::vector<uint16_t> offsets;
            for (const auto& i : m_blocks[bi]) {
                offsets.push_back(static_cast<uint16_t>(b.size()));
                b.insert(b.end(), i.begin(), i.end());
            }
            offsets.push_back(static_cast<uint16_t>(b.size()));
            if (b.size() % 2) b.push_back(0);
            bytes::PutLe16(b, 0, static_cast<uint16_t>(b.size()));
            bytes::AppendLe16(b, static_cast<uint16_t>(m_blocks[bi].size()));
            bytes::AppendLe16(b, 0);
            for (uint16_t o : offsets) bytes::AppendLe16(b, o);
            if (bi == 0) {
                b[2] = kSigHn;
                b[3] = m_clientSig;
                bytes::PutLe32(b, 4, m_root);
            }
            out.push_back(std::move(b));
        }
        return out;
    }

private:
    static size_t HeaderBytes(size_t block) {
        if (block == 0) return 12;
        return (block >= 8 && (block - 8) % 128 == 0) ? 66 : 2;
    }
    uint8_t m_clientSig;
    uint32_t m_root = 0;
    std::vector<std::vector<ByteVec>> m_blocks;
};

// The bytes of a BTH header.
constexpr size_t kBthHeaderBytes = 8;

// A BTH of fixed-size records (key then data), sorted by key, under the
// header reserved at header (kBthHeaderBytes).
void BuildBth(HeapBuilder& heap, uint32_t header, uint8_t cbKey, uint8_t cbEnt, std::vector<ByteVec> records) {
    std::sort(records.begin(), records.end(), [cbKey](const ByteVec& a, const ByteVec& b) {
        for (size_t i = cbKey; i-- > 0;)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    });
    uint32_t root = 0;
    uint8_t levels = 0;
    size_t recBytes = cbKey + cbEnt;
    while (!records.empty()) {
        const size_t perItem = kHeapMaxItem / recBytes;
        std::vector<ByteVec> upper;
        for (size_t at = 0; at < records.size(); at += perItem) {
            ByteVec item;
            const size_t end = std::min(records.size(), at + perItem);
            for (size_t i = at; i < end; ++i) item.insert(item.end(), records[i].begin(), records[i].end());
            const uint32_t hid = heap.Alloc(std::move(item));
            ByteVec idx(records[at].begin(), records[at].begin() + cbKey);
            bytes::AppendLe32(idx, hid);
            upper.push_back(std::move(idx));
        }
        if (upper.size() == 1) {
            root = static_cast<uint32_t>(upper[0][cbKey] | upper[0][cbKey + 1] << 8 | upper[0][cbKey + 2] << 16 |
                                         static_cast<uint32_t>(upper[0][cbKey + 3]) << 24);
            break;
        }
        records = std::move(upper);
        recBytes = cbKey + 4u;
        ++levels;
    }
    ByteVec hdr{kSigBth, cbKey, cbEnt, levels};
    bytes::AppendLe32(hdr, root);
    heap.Fill(header, std::move(hdr));
}

// A variable-size multi-valued value: the count, each item's offset, then
// the items.
ByteVec MultiValue(const std::vector<ByteVec>& items) {
    ByteVec b;
    bytes::AppendLe32(b, static_cast<uint32_t>(items.size()));
    size_t at = 4 + 4 * items.size();
    for (const auto& item : items) {
        bytes::AppendLe32(b, static_cast<uint32_t>(at));
        at += item.size();
    }
    for (const auto& item : items) b.insert(b.end(), item.begin(), item.end());
    return b;
}

// The on-disk bytes of a variable-size or 8-byte value; nullopt for values
// kept inline (4 bytes or less).
std::optional<ByteVec> OutOfLine(const Property& p) {
    ByteVec b;
    if (const auto* v = std::get_if<double>(&p.value)) {
        uint64_t u = 0;
        static_assert(sizeof u == sizeof *v);
        std::memcpy(&u, v, sizeof u);
        bytes::AppendLe64(b, u);
    } else if (const auto* i = std::get_if<int64_t>(&p.value)) {
        bytes::AppendLe64(b, static_cast<uint64_t>(*i));
    } else if (const auto* t = std::get_if<FileTime>(&p.value)) {
        bytes::AppendLe64(b, t->ticks);
    } else if (const auto* s = std::get_if<std::u16string>(&p.value)) {
        b = Utf16(*s);
    } else if (const auto* bin = std::get_if<std::vector<uint8_t>>(&p.value)) {
        b = *bin;
    } else if (const auto* mv = std::get_if<std::vector<std::u16string>>(&p.value)) {
        std::vector<ByteVec> items;
        for (const auto& s : *mv) items.push_back(Utf16(s));
        b = MultiValue(items);
    } else if (const auto* mvb = std::get_if<std::vector<std::vector<uint8_t>>>(&p.value)) {
        b = MultiValue(*mvb);
    } else {
        return std::nullopt;
    }
    return b;
}

// The size of OutOfLine(p), without making it.
size_t OutOfLineSize(const Property& p) {
    if (const auto* s = std::get_if<std::u16string>(&p.value)) return s->size() * 2;
    if (const auto* bin = std::get_if<std::vector<uint8_t>>(&p.value)) return bin->size();
    if (std::holds_alternative<double>(p.value) || std::holds_alternative<int64_t>(p.value) ||
        std::holds_alternative<FileTime>(p.value))
        return 8;
    const auto b = OutOfLine(p);
    return b ? b->size() : 0;
}

uint32_t Inline(const Property& p) {
    if (const auto* s = std::get_if<int16_t>(&p.value)) return static_cast<uint16_t>(*s);
    if (const auto* l = std::get_if<int32_t>(&p.value)) return static_cast<uint32_t>(*l);
    if (const auto* f = std::get_if<bool>(&p.value)) return *f ? 1u : 0u;
    return 0;
}

// The HNID of an out-of-line value: a heap item, or a subnode of node when
// too large for the heap.
uint32_t StoreValue(HeapBuilder& heap, PendingNode& node, ByteVec bytes) {
    if (bytes.size() <= kHeapMaxItem) return heap.Alloc(std::move(bytes));
    PendingNode sub;
    sub.nid = node.NewSubNid(kNidLtp);
    sub.blocks = Slices(bytes);
    node.subs.push_back(std::move(sub));
    return node.subs.back().nid;
}

using Props = std::map<uint32_t, Property>;  // by full tag, sorted by id

Props FromModel(const PropertyMap& props) {
    Props out;
    for (const auto& [id, p] : props) {
        if (p.type == PT_OBJECT) continue;  // written by the attachment code
        out[(uint32_t{id} << 16) | p.type] = p;
    }
    return out;
}

// A property context holding props (extra holds PT_OBJECT cells: tag ->
// heap bytes).
//
// The heap is kept to one block where it can be: when the values would not
// fit, the largest go to subnodes until the rest do (readers that only look
// at a property context's first heap block then still see every value).
void BuildPc(PendingNode& node, const Props& props, const std::map<uint32_t, ByteVec>& objects = {}) {
    HeapBuilder heap(kSigPc);
    // The BTH header is the heap's first allocation (heap id 0x20), where
    // the files Outlook writes have it and some readers look for it.
    const uint32_t header = heap.Reserve(kBthHeaderBytes);
    std::map<uint32_t, ByteVec> outOfLine;
    for (const auto& [tag, p] : props)
        if (auto ool = OutOfLine(p)) outOfLine[tag] = std::move(*ool);
    std::set<uint32_t> toSubnode;
    {
        const size_t items = outOfLine.size() + objects.size() + 2;
        size_t bytes = 12 + 8 + 8 * (props.size() + objects.size()) + 4 + 2 * (items + 1) + 1;
        for (const auto& [tag, b] : objects) bytes += b.size();
        std::vector<std::pair<size_t, uint32_t>> bySize;
        for (const auto& [tag, b] : outOfLine) {
            bytes += b.size();
            bySize.push_back({b.size(), tag});
        }
        std::sort(bySize.rbegin(), bySize.rend());
        for (const auto& [size, tag] : bySize) {
            if (bytes <= kMaxBlockData) break;
            toSubnode.insert(tag);
            bytes -= size;
        }
    }
    std::vector<ByteVec> records;
    for (const auto& [tag, p] : props) {
        ByteVec r;
        bytes::AppendLe16(r, static_cast<uint16_t>(tag >> 16));
        bytes::AppendLe16(r, static_cast<uint16_t>(tag));
        const auto ool = outOfLine.find(tag);
        if (ool == outOfLine.end()) {
            bytes::AppendLe32(r, Inline(p));
        } else if (toSubnode.contains(tag)) {
            PendingNode sub;
            sub.nid = node.NewSubNid(kNidLtp);
            sub.blocks = Slices(ool->second);
            bytes::AppendLe32(r, sub.nid);
            node.subs.push_back(std::move(sub));
        } else {
            bytes::AppendLe32(r, StoreValue(heap, node, std::move(ool->second)));
        }
        records.push_back(std::move(r));
    }
    for (const auto& [tag, bytes] : objects) {
        ByteVec r;
        bytes::AppendLe16(r, static_cast<uint16_t>(tag >> 16));
        bytes::AppendLe16(r, static_cast<uint16_t>(tag));
        bytes::AppendLe32(r, heap.Alloc(bytes));
        records.push_back(std::move(r));
    }
    BuildBth(heap, header, 2, 6, std::move(records));
    heap.SetRoot(header);
    node.blocks = heap.Build();
}

size_t CellBytes(uint16_t type) {
    switch (type) {
    case PT_BOOLEAN: return 1;
    case PT_SHORT: return 2;
    case PT_DOUBLE:
    case PT_LONGLONG:
    case PT_SYSTIME: return 8;
    default: return 4;
    }
}

struct TableRow {
    uint32_t rowId = 0;
    Props cells;
};

// A table context with the given columns (besides the row id and version)
// and rows.
void BuildTc(PendingNode& node, std::vector<uint32_t> columns, const std::vector<TableRow>& rows) {
    HeapBuilder heap(kSigTc);
    std::erase_if(columns, [](uint32_t t) { return t == kTagRowId || t == kTagRowVer; });
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    struct Col {
        uint32_t tag;
        uint16_t ib;
        uint8_t cb, bit;
    };
    std::vector<Col> cols{{kTagRowId, 0, 4, 0}, {kTagRowVer, 4, 4, 1}};
    for (uint32_t t : columns) cols.push_back({t, 0, static_cast<uint8_t>(CellBytes(t & 0xFFFF)), 0});
    // Cells by size: 8- and 4-byte ones after the row id and version, then
    // 2-byte, then 1-byte ones, then the cell-existence bitmap.
    uint16_t at = 8;
    std::array<uint16_t, 4> ends{};
    const std::array<std::vector<uint8_t>, 3> groups{std::vector<uint8_t>{8, 4}, std::vector<uint8_t>{2},
                                                     std::vector<uint8_t>{1}};
    for (size_t g = 0; g < groups.size(); ++g) {
        for (uint8_t want : groups[g])
            for (size_t i = 2; i < cols.size(); ++i)
                if (cols[i].cb == want) {
                    cols[i].ib = at;
                    at = static_cast<uint16_t>(at + cols[i].cb);
                }
        ends[g] = at;
    }
    // The column count is one byte on disk.
    if (cols.size() > 255) throw std::length_error("a table with more than 255 columns");
    for (size_t i = 0; i < cols.size(); ++i) cols[i].bit = static_cast<uint8_t>(i);
    const size_t cebBytes = (cols.size() + 7) / 8;
    ends[3] = static_cast<uint16_t>(at + cebBytes);
    const size_t rowBytes = ends[3];

    // As for property contexts, the heap is kept to one block where it can
    // be: when the cells would not fit, the largest go to subnodes.
    std::set<std::pair<size_t, size_t>> toSubnode;  // (row, column)
    {
        const size_t indexBytes = 8 * rows.size();
        const size_t indexItems = (indexBytes + kHeapMaxItem - 1) / kHeapMaxItem;
        const size_t matrixBytes = rows.size() * rowBytes <= kHeapMaxItem ? rows.size() * rowBytes : 0;
        size_t items = 3 + indexItems + (indexItems > 1 ? 1 : 0) + (matrixBytes ? 1 : 0);
        size_t bytes = 12 + 22 + 8 * cols.size() + 8 + indexBytes + 12 * indexItems + matrixBytes + 8;
        std::vector<std::pair<size_t, std::pair<size_t, size_t>>> bySize;
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 2; c < cols.size(); ++c) {
                if (cols[c].cb == 8) continue;
                const auto it = rows[r].cells.find(cols[c].tag);
                if (it == rows[r].cells.end()) continue;
                if (auto ool = OutOfLine(it->second)) {
                    if (ool->size() > kHeapMaxItem) continue;
                    bytes += ool->size() + 2;
                    ++items;
                    bySize.push_back({ool->size(), {r, c}});
                }
            }
        bytes += 2 * items;
        std::sort(bySize.rbegin(), bySize.rend());
        for (const auto& [size, cell] : bySize) {
            if (bytes <= kMaxBlockData) break;
            toSubnode.insert(cell);
            bytes -= size + 4;
        }
    }
    // The row index's BTH header and the table's header come first (heap
    // ids 0x20 and 0x40), where the files Outlook writes have them and some
    // readers look for them; their contents follow once the rest is placed.
    constexpr size_t kTcInfoBytes = 22, kTcColumnBytes = 8;
    const uint32_t indexHeader = heap.Reserve(kBthHeaderBytes);
    const uint32_t infoHid = heap.Reserve(kTcInfoBytes + kTcColumnBytes * cols.size());
    std::vector<ByteVec> matrix;
    std::vector<ByteVec> index;
    for (size_t r = 0; r < rows.size(); ++r) {
        ByteVec row(rowBytes, 0);
        bytes::PutLe32(row, 0, rows[r].rowId);
        bytes::PutLe32(row, 4, 1);
        row[at] |= 0xC0;  // row id and version exist
        for (size_t c = 2; c < cols.size(); ++c) {
            const auto it = rows[r].cells.find(cols[c].tag);
            if (it == rows[r].cells.end()) continue;
            auto ool = OutOfLine(it->second);
            if (cols[c].cb == 8 && ool) {
                std::copy(ool->begin(), ool->end(), row.begin() + cols[c].ib);
            } else if (ool && toSubnode.contains({r, c})) {
                PendingNode sub;
                sub.nid = node.NewSubNid(kNidLtp);
                sub.blocks = Slices(*ool);
                bytes::PutLe32(row, cols[c].ib, sub.nid);
                node.subs.push_back(std::move(sub));
            } else if (ool) {
                bytes::PutLe32(row, cols[c].ib, StoreValue(heap, node, std::move(*ool)));
            } else {
                const uint32_t v = Inline(it->second);
                for (size_t k = 0; k < cols[c].cb; ++k) row[cols[c].ib + k] = static_cast<uint8_t>(v >> (8 * k));
            }
            row[at + cols[c].bit / 8] |= static_cast<uint8_t>(0x80 >> (cols[c].bit % 8));
        }
        matrix.push_back(std::move(row));
        ByteVec rec;
        bytes::AppendLe32(rec, rows[r].rowId);
        bytes::AppendLe32(rec, static_cast<uint32_t>(r));
        index.push_back(std::move(rec));
    }
    BuildBth(heap, indexHeader, 4, 4, std::move(index));
    uint32_t hnidRows = 0;
    if (!rows.empty()) {
        if (rows.size() * rowBytes <= kHeapMaxItem) {
            ByteVec all;
            for (const auto& r : matrix) all.insert(all.end(), r.begin(), r.end());
            hnidRows = heap.Alloc(std::move(all));
        } else {
            // Rows never straddle blocks: each block but the last is filled
            // with whole rows and padded to its full size.
            PendingNode sub;
            sub.nid = node.NewSubNid(kNidLtp);
            const size_t perBlock = kMaxBlockData / rowBytes;
            for (size_t r = 0; r < matrix.size(); r += perBlock) {
                ByteVec b;
                for (size_t k = r; k < std::min(matrix.size(), r + perBlock); ++k)
                    b.insert(b.end(), matrix[k].begin(), matrix[k].end());
                if (r + perBlock < matrix.size()) b.resize(kMaxBlockData, 0);
                sub.blocks.push_back(std::move(b));
            }
            hnidRows = sub.nid;
            node.subs.push_back(std::move(sub));
        }
    }
    ByteVec info{kSigTc, static_cast<uint8_t>(cols.size())};
    for (uint16_t e : ends) bytes::AppendLe16(info, e);
    bytes::AppendLe32(info, indexHeader);
    bytes::AppendLe32(info, hnidRows);
    bytes::AppendLe32(info, 0);
    std::sort(cols.begin(), cols.end(), [](const Col& a, const Col& b) { return a.tag < b.tag; });
    for (const Col& c : cols) {
        bytes::AppendLe32(info, c.tag);
        bytes::AppendLe16(info, c.ib);
        info.push_back(c.cb);
        info.push_back(c.bit);
    }
    heap.Fill(infoHid, std::move(info));
    heap.SetRoot(infoHid);
    node.blocks = heap.Build();
}

// ---- Messaging layer -------------------------------------------------------

constexpr uint32_t kTagDisplayName = 0x3001001F, kTagContentCount = 0x36020003, kTagUnreadCount = 0x36030003,
                   kTagSubfolders = 0x360A000B, kTagContainerClass = 0x3613001F, kTagMessageSize = 0x0E080003,
                   kTagMessageFlags = 0x0E070003, kTagMessageClass = 0x001A001F, kTagAttachDataObj = 0x3701000D,
                   kTagAttachMethod = 0x37050003, kTagAttachSize = 0x0E200003, kTagRecipientType = 0x0C150003,
                   kTagRecordKey = 0x0FF90102;
constexpr int32_t kMsgFlagHasAttach = 0x10;

const std::vector<uint32_t> kHierColumns = {kTagDisplayName, kTagContentCount, kTagUnreadCount, kTagSubfolders,
                                            kTagContainerClass};
const std::vector<uint32_t> kContentsColumns = {0x00170003,       kTagMessageClass, 0x0037001F, 0x0042001F,
                                                0x0E02001F,       0x0E03001F,       0x0E04001F, 0x0E060040,
                                                kTagMessageFlags, kTagMessageSize,  0x30080040};
const std::vector<uint32_t> kAttachColumns = {kTagAttachSize, 0x3704001F, kTagAttachMethod, 0x3707001F, 0x370B0003};
const std::vector<uint32_t> kRecipColumns = {kTagRecipientType, kTagDisplayName, 0x3002001F, 0x3003001F};

Property LongProp(int32_t v) { return {PT_LONG, v}; }
Property TextProp(const std::u16string& s) { return {PT_UNICODE, s}; }

Props MessageProps(const MessageModel& m);

// The message's PC and its recipient/attachment tables and attachments.
void BuildMessage(PendingNode& node, const MessageModel& m) {
    Props props = MessageProps(m);
    // Recipients.
    {
        PendingNode t;
        t.nid = kNidRecipTable;
        std::vector<uint32_t> cols = kRecipColumns;
        std::vector<TableRow> rows;
        for (size_t i = 0; i < m.recipients.size(); ++i) {
            TableRow r;
            r.rowId = static_cast<uint32_t>(i);
            r.cells = FromModel(m.recipients[i].props);
            if (!r.cells.contains(kTagRecipientType)) r.cells[kTagRecipientType] = LongProp(kRecipientTo);
            for (const auto& [tag, p] : r.cells) cols.push_back(tag);
            rows.push_back(std::move(r));
        }
        BuildTc(t, cols, rows);
        node.subs.push_back(std::move(t));
    }
    if (!m.attachments.empty()) {
        std::vector<TableRow> rows;
        for (size_t i = 0; i < m.attachments.size(); ++i) {
            const AttachmentModel& a = m.attachments[i];
            PendingNode an;
            an.nid = Nid(static_cast<uint32_t>(0x400 + i), kNidAttachment);
            Props ap = FromModel(a.props);
            std::map<uint32_t, ByteVec> objects;
            size_t size = 0;
            for (const auto& [tag, p] : ap) size += OutOfLineSize(p);
            if (a.embedded) {
                PendingNode en;
                en.nid = an.NewSubNid(kNidMessage);
                BuildMessage(en, *a.embedded);
                size_t bytes = 0;
                for (const auto& b : en.blocks) bytes += b.size();
                ByteVec obj;
                bytes::AppendLe32(obj, en.nid);
                bytes::AppendLe32(obj, static_cast<uint32_t>(bytes));
                objects[kTagAttachDataObj] = std::move(obj);
                an.subs.push_back(std::move(en));
                ap[kTagAttachMethod] = LongProp(kAttachEmbeddedMsg);
                size += bytes;
            } else if (!ap.contains(kTagAttachMethod)) {
                ap[kTagAttachMethod] = LongProp(kAttachByValue);
            }
            ap[kTagAttachSize] = LongProp(static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)));
            BuildPc(an, ap, objects);
            TableRow r;
            r.rowId = an.nid;
            r.cells = ap;
            rows.push_back(std::move(r));
            node.subs.push_back(std::move(an));
        }
        PendingNode t;
        t.nid = kNidAttachTable;
        BuildTc(t, kAttachColumns, rows);
        node.subs.push_back(std::move(t));
    }
    BuildPc(node, props);
}

Props MessageProps(const MessageModel& m) {
    Props props = FromModel(m.props);
    if (!props.contains(kTagMessageClass)) props[kTagMessageClass] = TextProp(u"IPM.Note");
    int32_t flags = 0;
    if (auto it = props.find(kTagMessageFlags); it != props.end())
        if (const auto* v = std::get_if<int32_t>(&it->second.value)) flags = *v;
    if (!m.attachments.empty()) flags |= kMsgFlagHasAttach;
    props[kTagMessageFlags] = LongProp(flags);
    size_t size = 0;
    for (const auto& [tag, p] : props) size += OutOfLineSize(p);
    props[kTagMessageSize] = LongProp(static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)));
    return props;
}

// Whether interval k holds an FMap or an FPMap page.
bool HasFMap(size_t k) { return k >= kFMapFirst && (k - kFMapFirst) % kFMapEvery == 0; }
bool HasFPMap(size_t k) { return k >= kFPMapFirst && (k - kFPMapFirst) % kFPMapEvery == 0; }
// The map pages at the start of interval k.
size_t MapPages(size_t k) { return 1 + (k % kPMapEvery == 0 ? 1 : 0) + (HasFMap(k) ? 1 : 0) + (HasFPMap(k) ? 1 : 0); }

// The file as it is written: blocks and pages go out through a buffer as
// they are laid out (allocation only moves forward), so memory holds one
// node's blocks and the B-tree entries, never the file. The maps and the
// header are written last, at their places.
class OutputFile {
public:
    explicit OutputFile(int fd) : m_fd(fd) {}

    // Adds a top-level node with its data and subnode blocks.
    void AddNode(const PendingNode& node) {
        const auto [data, sub] = WriteNodeBlocks(node);
        m_nbt.push_back({node.nid, data, sub, node.parent});
    }

    bool Finish(std::string& error) {
        std::sort(m_bbt.begin(), m_bbt.end(), [](const Bbt& a, const Bbt& b) { return a.bid < b.bid; });
        std::sort(m_nbt.begin(), m_nbt.end(), [](const Nbt& a, const Nbt& b) { return a.nid < b.nid; });
        // Leaf entries of both trees, then their pages level by level.
        std::vector<ByteVec> bbtLeaves, nbtLeaves;
        bbtLeaves.reserve(m_bbt.size());
        for (const Bbt& b : m_bbt) {
            ByteVec e;
            bytes::AppendLe64(e, b.bid);
            bytes::AppendLe64(e, b.ib);
            bytes::AppendLe16(e, b.cb);
            bytes::AppendLe16(e, 1);
            bytes::AppendLe32(e, 0);
            bbtLeaves.push_back(std::move(e));
        }
        std::vector<Bbt>().swap(m_bbt);
        nbtLeaves.reserve(m_nbt.size());
        for (const Nbt& n : m_nbt) {
            ByteVec e;
            bytes::AppendLe64(e, n.nid);
            bytes::AppendLe64(e, n.data);
            bytes::AppendLe64(e, n.sub);
            bytes::AppendLe32(e, n.parent);
            bytes::AppendLe32(e, 0);
            nbtLeaves.push_back(std::move(e));
        }
        std::vector<Nbt>().swap(m_nbt);
        const auto nbtRoot = WriteTree(kPtypeNbt, std::move(nbtLeaves), 32);
        const auto bbtRoot = WriteTree(kPtypeBbt, std::move(bbtLeaves), 24);
        Flush();
        // The file ends at the end of its last allocation map's range; the
        // space past the last page is free.
        const uint64_t used = m_size;
        const uint64_t eof = kFirstAMap + m_nextInterval * kAMapCoverage;

        // Allocation maps: everything below the last page written is in
        // use. Each interval's free space is one run at its end, which is
        // also what the free maps and the density list record.
        uint64_t amapFree = 0, lastAMap = kFirstAMap;
        std::vector<uint32_t> freeSlots(m_nextInterval);
        for (size_t k = 0; k < m_nextInterval; ++k) {
            const uint64_t start = kFirstAMap + k * kAMapCoverage;
            lastAMap = start;
            ByteVec page(kPageBytes, 0);
            for (uint64_t unit = 0; unit < kPageData * 8; ++unit) {
                if (start + unit * 64 < used) page[unit / 8] |= static_cast<uint8_t>(0x80 >> (unit % 8));
                else ++freeSlots[k];
            }
            amapFree += uint64_t{freeSlots[k]} * 64;
            uint64_t at = start;
            PutPage(page, at, kPtypeAMap, at, 0);
            if (k % kPMapEvery == 0) {
                at += kPageBytes;
                ByteVec pmap(kPageBytes, 0xFF);
                PutPage(pmap, at, kPtypePMap, at, 0);
            }
            if (HasFMap(k)) {
                // One byte per AMap from this one on: its longest free run
                // in 64-byte slots, at most 255.
                at += kPageBytes;
                ByteVec fmap(kPageBytes, 0);
                for (size_t i = 0; i < kPageData && k + i < m_nextInterval; ++i)
                    fmap[i] = static_cast<uint8_t>(std::min<uint32_t>(freeSlots[k + i], 255));
                PutPage(fmap, at, kPtypeFMap, at, 0);
            }
            if (HasFPMap(k)) {
                // One bit per PMap from this interval's on: set when its
                // range has a free page.
                at += kPageBytes;
                ByteVec fpmap(kPageBytes, 0);
                for (size_t i = 0; i < kPageData * 8; ++i) {
                    const size_t first = k + i * kPMapEvery;
                    if (first >= m_nextInterval) break;
                    bool free = false;
                    for (size_t j = first; j < std::min(m_nextInterval, first + kPMapEvery); ++j)
                        free = free || freeSlots[j] >= 8;
                    if (free) fpmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                }
                PutPage(fpmap, at, kPtypeFPMap, at, 0);
            }
        }
        if (!m_ok) {
            error = "cannot write the file: " + m_error;
            return false;
        }
        // Everything before the first map: the header and the density list.
        ByteVec h(kFirstAMap, 0);
        h[0] = '!', h[1] = 'B', h[2] = 'D', h[3] = 'N';
        h[8] = 'S', h[9] = 'M';
        bytes::PutLe16(h, 10, 23);
        bytes::PutLe16(h, 12, 19);
        h[14] = 1, h[15] = 1;
        bytes::PutLe64(h, 32, m_nextPageBid);
        bytes::PutLe32(h, 40, 1);
        for (size_t t = 0; t < 32; ++t) {
            uint32_t next = 0x400;
            if (t == kNidMessage) next = m_nextMessage;
            if (t == kNidFolder || t == kNidHier || t == kNidContents || t == kNidFai) next = m_nextFolder;
            if (t == 0x08) next = 0x8000;
            bytes::PutLe32(h, 44 + 4 * t, next);
        }
        bytes::PutLe64(h, 184, eof);
        bytes::PutLe64(h, 192, lastAMap);
        bytes::PutLe64(h, 200, amapFree);
        bytes::PutLe64(h, 208, 0);
        bytes::PutLe64(h, 216, nbtRoot.first);
        bytes::PutLe64(h, 224, nbtRoot.second);
        bytes::PutLe64(h, 232, bbtRoot.first);
        bytes::PutLe64(h, 240, bbtRoot.second);
        h[248] = 0x02;  // the maps are valid
        std::fill(h.begin() + 256, h.begin() + 512, 0xFF);
        h[512] = 0x80;
        h[513] = 0;  // no encryption
        bytes::PutLe64(h, 516, m_nextBid * 4);
        bytes::PutLe32(h, 4, MapiCrc32(h.data() + 8, 471));
        bytes::PutLe32(h, 524, MapiCrc32(h.data() + 8, 516));
        // Density list: the intervals with free space, least free first.
        {
            std::vector<std::pair<uint32_t, uint32_t>> entries;  // free slots, interval
            for (size_t k = 0; k < m_nextInterval; ++k)
                if (freeSlots[k] > 0) entries.push_back({freeSlots[k], static_cast<uint32_t>(k)});
            std::stable_sort(entries.begin(), entries.end());
            entries.resize(std::min(entries.size(), kDListMaxEntries));
            ByteVec d(kPageBytes, 0);
            d[0] = 0x01;  // backfill complete
            d[1] = static_cast<uint8_t>(entries.size());
            bytes::PutLe32(d, 4, static_cast<uint32_t>(m_nextInterval - 1));
            for (size_t i = 0; i < entries.size(); ++i)
                bytes::PutLe32(d, 8 + 4 * i, (entries[i].second & 0xFFFFF) | (std::min(entries[i].first, 0xFFFu) << 20));
            PutPageInto(d, kPtypeDList, kDListAt, 0);
            std::copy(d.begin(), d.end(), h.begin() + static_cast<ptrdiff_t>(kDListAt));
        }
        WriteAt(h.data(), h.size(), 0);
        if (m_ok && ::ftruncate(m_fd, static_cast<off_t>(eof)) != 0) Fail();
        if (!m_ok) {
            error = "cannot write the file: " + m_error;
            return false;
        }
        return true;
    }

    uint32_t m_nextFolder = 0x400, m_nextMessage = 0x10000;
    // The folder written as "Top of Personal Folders" and its name.
    const FolderModel* m_topModel = nullptr;
    std::u16string m_topName;

private:
    struct Bbt {
        uint64_t bid, ib;
        uint16_t cb;
    };
    struct Nbt {
        uint64_t nid, data, sub;
        uint32_t parent;
    };

    // The next free offset of size bytes at alignment align, past the map
    // pages of every interval the range reaches. The bytes up to it are
    // zero in the buffer.
    uint64_t Allocate(size_t size, size_t align) {
        uint64_t ib = (m_size + align - 1) / align * align;
        for (;;) {
            const uint64_t start = kFirstAMap + m_nextInterval * kAMapCoverage;
            if (ib + size <= start) break;
            const uint64_t reserved = start + kPageBytes * MapPages(m_nextInterval);
            ib = std::max(ib, (reserved + align - 1) / align * align);
            ++m_nextInterval;
        }
        m_size = ib + size;
        m_buf.resize(m_size - m_bufStart, 0);
        return ib;
    }

    // The buffered bytes at ib (allocated and not yet flushed).
    uint8_t* At(uint64_t ib) { return m_buf.data() + (ib - m_bufStart); }

    void Flush() {
        WriteAt(m_buf.data(), m_buf.size(), m_bufStart);
        m_bufStart = m_size;
        m_buf.clear();
    }
    void FlushIfFull() {
        if (m_buf.size() >= kFlushBytes) Flush();
    }

    void WriteAt(const uint8_t* data, size_t n, uint64_t at) {
        while (m_ok && n > 0) {
            const ssize_t w = ::pwrite(m_fd, data, n, static_cast<off_t>(at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                Fail();
                return;
            }
            data += w;
            at += static_cast<uint64_t>(w);
            n -= static_cast<size_t>(w);
        }
    }
    void Fail() {
        m_ok = false;
        m_error = std::strerror(errno != 0 ? errno : EIO);
    }

    uint64_t PutBlock(const ByteVec& data, bool internal) {
        const size_t total = (data.size() + kBlockTrailer + 63) / 64 * 64;
        const uint64_t ib = Allocate(total, 64);
        // A trailer signature of 0 is valid, but scans that rebuild an index
        // from the blocks (ours among them) pass such blocks over: take the
        // next id instead.
        uint64_t bid = 0;
        do bid = (m_nextBid++ << 2) | (internal ? 2 : 0);
        while (BlockSig(ib, bid) == 0);
        uint8_t* out = At(ib);
        std::copy(data.begin(), data.end(), out);
        const std::span<uint8_t> t(out + total - kBlockTrailer, kBlockTrailer);
        bytes::PutLe16(t, 0, static_cast<uint16_t>(data.size()));
        bytes::PutLe16(t, 2, BlockSig(ib, bid));
        bytes::PutLe32(t, 4, MapiCrc32(data.data(), data.size()));
        bytes::PutLe64(t, 8, bid);
        m_bbt.push_back({bid, ib, static_cast<uint16_t>(data.size())});
        FlushIfFull();
        return bid;
    }

    // One data block, or an XBLOCK (XXBLOCK) over the blocks.
    uint64_t PutData(const std::vector<ByteVec>& blocks) {
        if (blocks.size() == 1) return PutBlock(blocks[0], false);
        uint64_t total = 0;
        std::vector<uint64_t> bids;
        for (const auto& b : blocks) {
            bids.push_back(PutBlock(b, false));
            total += b.size();
        }
        auto xblock = [&](uint8_t level, const std::vector<uint64_t>& ids, uint64_t lcb) {
            ByteVec x{0x01, level};
            bytes::AppendLe16(x, static_cast<uint16_t>(ids.size()));
            bytes::AppendLe32(x, static_cast<uint32_t>(lcb));
            for (uint64_t id : ids) bytes::AppendLe64(x, id);
            return PutBlock(x, true);
        };
        if (bids.size() <= kXBlockMaxIds) return xblock(1, bids, total);
        std::vector<uint64_t> xs;
        for (size_t at = 0; at < bids.size(); at += kXBlockMaxIds) {
            const size_t end = std::min(bids.size(), at + kXBlockMaxIds);
            uint64_t lcb = 0;
            for (size_t i = at; i < end; ++i) lcb += blocks[i].size();
            xs.push_back(xblock(1, std::vector<uint64_t>(bids.begin() + at, bids.begin() + end), lcb));
        }
        return xblock(2, xs, total);
    }

    std::pair<uint64_t, uint64_t> WriteNodeBlocks(const PendingNode& node) {
        const uint64_t data = PutData(node.blocks);
        uint64_t sub = 0;
        if (!node.subs.empty()) {
            std::vector<const PendingNode*> subs;
            for (const auto& s : node.subs) subs.push_back(&s);
            std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->nid < b->nid; });
            std::vector<std::pair<uint64_t, uint64_t>> firstAndBid;
            for (size_t at = 0; at < subs.size(); at += kSlMaxEntries) {
                const size_t end = std::min(subs.size(), at + kSlMaxEntries);
                ByteVec sl{0x02, 0x00};
                bytes::AppendLe16(sl, static_cast<uint16_t>(end - at));
                bytes::AppendLe32(sl, 0);
                for (size_t i = at; i < end; ++i) {
                    const auto [d, s] = WriteNodeBlocks(*subs[i]);
                    bytes::AppendLe64(sl, subs[i]->nid);
                    bytes::AppendLe64(sl, d);
                    bytes::AppendLe64(sl, s);
                }
                firstAndBid.push_back({subs[at]->nid, PutBlock(sl, true)});
            }
            if (firstAndBid.size() == 1) {
                sub = firstAndBid[0].second;
            } else {
                // More subnodes than one SLBLOCK holds (bounded by one SIBLOCK).
                ByteVec si{0x02, 0x01};
                const size_t n = std::min(firstAndBid.size(), kSiMaxEntries);
                bytes::AppendLe16(si, static_cast<uint16_t>(n));
                bytes::AppendLe32(si, 0);
                for (size_t i = 0; i < n; ++i) {
                    bytes::AppendLe64(si, firstAndBid[i].first);
                    bytes::AppendLe64(si, firstAndBid[i].second);
                }
                sub = PutBlock(si, true);
            }
        }
        return {data, sub};
    }

    // Fills in a page's trailer.
    static void PutPageInto(ByteVec& page, uint8_t ptype, uint64_t bid, uint16_t sig) {
        page[kPageData] = ptype;
        page[kPageData + 1] = ptype;
        bytes::PutLe16(page, kPageData + 2, sig);
        bytes::PutLe32(page, kPageData + 4, MapiCrc32(page.data(), kPageData));
        bytes::PutLe64(page, kPageData + 8, bid);
    }

    // A page with its trailer at ib: into the buffer when ib is still
    // there, else straight to the file.
    void PutPage(ByteVec& page, uint64_t ib, uint8_t ptype, uint64_t bid, uint16_t sig) {
        PutPageInto(page, ptype, bid, sig);
        if (ib >= m_bufStart) std::copy(page.begin(), page.end(), At(ib));
        else WriteAt(page.data(), page.size(), ib);
    }

    // Writes the B-tree pages over sorted leaf entries; gives the root's
    // (bid, ib).
    std::pair<uint64_t, uint64_t> WriteTree(uint8_t ptype, std::vector<ByteVec> entries, uint8_t cbEnt) {
        uint8_t level = 0;
        for (;;) {
            const size_t perPage = kBtEntries / cbEnt;
            std::vector<ByteVec> upper;
            std::pair<uint64_t, uint64_t> last{};
            size_t at = 0;
            do {
                const size_t end = std::min(entries.size(), at + perPage);
                ByteVec page(kPageBytes, 0);
                for (size_t i = at; i < end; ++i)
                    std::copy(entries[i].begin(), entries[i].end(), page.begin() + (i - at) * cbEnt);
                page[488] = static_cast<uint8_t>(end - at);
                page[489] = static_cast<uint8_t>(perPage);
                page[490] = cbEnt;
                page[491] = level;
                const uint64_t ib = Allocate(kPageBytes, kPageBytes);
                uint64_t bid = 0;
                do bid = m_nextPageBid++;
                while (BlockSig(ib, bid) == 0);
                PutPage(page, ib, ptype, bid, BlockSig(ib, bid));
                FlushIfFull();
                ByteVec up(entries.empty() ? ByteVec(8, 0) : ByteVec(entries[at].begin(), entries[at].begin() + 8));
                bytes::AppendLe64(up, bid);
                bytes::AppendLe64(up, ib);
                upper.push_back(std::move(up));
                last = {bid, ib};
                at = end;
            } while (at < entries.size());
            if (upper.size() == 1) return last;
            entries = std::move(upper);
            cbEnt = 24;
            ++level;
        }
    }

    int m_fd;
    bool m_ok = true;
    std::string m_error;
    // Bytes [m_bufStart, m_size) wait in m_buf; everything below is written.
    uint64_t m_size = kFirstAMap, m_bufStart = kFirstAMap;
    ByteVec m_buf;
    std::vector<Bbt> m_bbt;
    std::vector<Nbt> m_nbt;
    uint64_t m_nextBid = 1;
    uint64_t m_nextPageBid = 1;
    size_t m_nextInterval = 0;
};

// flags (4 zero bytes), the store's record key, the node id.
ByteVec EntryId(const StoreModel& store, uint32_t nid) {
    ByteVec e(4 + store.recordKey.size() + 4, 0);
    std::copy(store.recordKey.begin(), store.recordKey.end(), e.begin() + 4);
    bytes::PutLe32(e, 4 + store.recordKey.size(), nid);
    return e;
}

// Writes folder (nid) with its tables, its messages and its subfolders.
void WriteFolder(OutputFile& file, const FolderModel& folder, uint32_t nid, uint32_t parent,
                 const std::vector<std::pair<const FolderModel*, uint32_t>>& extraChildren = {}) {
    std::vector<std::pair<const FolderModel*, uint32_t>> children;
    for (const auto& f : folder.folders) children.push_back({f.get(), Nid(file.m_nextFolder++, kNidFolder)});
    children.insert(children.end(), extraChildren.begin(), extraChildren.end());
    std::vector<std::pair<const MessageModel*, uint32_t>> messages;
    for (const auto& m : folder.messages)
        if (m) messages.push_back({m.get(), Nid(file.m_nextMessage++, kNidMessage)});

    auto folderProps = [&file](const FolderModel& f) {
        Props p = FromModel(f.props);
        p[kTagDisplayName] = TextProp(&f == file.m_topModel ? file.m_topName : f.name);
        if (!f.containerClass.empty()) p[kTagContainerClass] = TextProp(f.containerClass);
        int32_t unread = 0;
        for (const auto& m : f.messages) {
            if (!m) continue;
            const auto it = m->props.find(TagId(kTagMessageFlags));
            const auto* v = it == m->props.end() ? nullptr : std::get_if<int32_t>(&it->second.value);
            if (v == nullptr || (*v & kMsgFlagRead) == 0) ++unread;
        }
        p[kTagContentCount] = LongProp(static_cast<int32_t>(
            std::count_if(f.messages.begin(), f.messages.end(), [](const auto& m) { return m != nullptr; })));
        p[kTagUnreadCount] = LongProp(unread);
        p[kTagSubfolders] = Property{PT_BOOLEAN, !f.folders.empty()};
        return p;
    };
    PendingNode pc;
    pc.nid = nid;
    pc.parent = parent;
    Props own = folderProps(folder);
    if (!extraChildren.empty()) own[kTagSubfolders] = Property{PT_BOOLEAN, true};
    BuildPc(pc, own);
    file.AddNode(pc);

    const uint32_t index = nid >> 5;
    PendingNode hier;
    hier.nid = Nid(index, kNidHier);
    std::vector<TableRow> hierRows;
    for (const auto& [f, cnid] : children) hierRows.push_back({cnid, folderProps(*f)});
    BuildTc(hier, kHierColumns, hierRows);
    file.AddNode(hier);

    PendingNode contents;
    contents.nid = Nid(index, kNidContents);
    std::vector<TableRow> rows;
    // A row keeps only the table's columns: the bodies and the rest stay
    // out of memory.
    for (const auto& [m, mnid] : messages) {
        Props all = MessageProps(*m);
        Props cells;
        for (uint32_t tag : kContentsColumns)
            if (auto node = all.extract(tag)) cells.insert(std::move(node));
        rows.push_back({mnid, std::move(cells)});
    }
    BuildTc(contents, kContentsColumns, rows);
    file.AddNode(contents);

    PendingNode fai;
    fai.nid = Nid(index, kNidFai);
    BuildTc(fai, {}, {});
    file.AddNode(fai);

    for (const auto& [m, mnid] : messages) {
        PendingNode mn;
        mn.nid = mnid;
        mn.parent = nid;
        BuildMessage(mn, *m);
        file.AddNode(mn);
    }
    for (const auto& [f, cnid] : children) WriteFolder(file, *f, cnid, nid);
}

// The named-property map: GUID, entry and string streams and the hash
// buckets.
void WriteNameMap(OutputFile& file, const NameMap& names) {
    constexpr uint32_t kBuckets = 251;
    static const Guid psMapi{{0x28, 0x03, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    static const Guid psPublic{{0x29, 0x03, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    ByteVec guids, entries, strings;
    std::vector<ByteVec> buckets(kBuckets);
    std::vector<Guid> guidList;
    // Readers refuse a map without entries, or whose GUID or string stream
    // is empty (pst-extractor): a store whose own names leave one empty
    // still maps a name that every map Outlook writes has, PidLidReminderSet
    // (a GUID of its own) and "Keywords" (a string name), after the store's
    // own names so that their ids stay.
    std::vector<NamedProp> all = names.Names();
    const auto anyOf = [&all](auto&& test) { return std::any_of(all.begin(), all.end(), test); };
    if (!anyOf([](const NamedProp& n) { return n.set != psMapi && n.set != psPublic; }))
        all.push_back({PsetidCommon(), uint32_t{kLidReminderSet}});
    if (!anyOf([](const NamedProp& n) { return std::holds_alternative<std::u16string>(n.name); }))
        all.push_back({psPublic, std::u16string(u"Keywords")});
    for (size_t i = 0; i < all.size(); ++i) {
        const NamedProp& n = all[i];
        uint16_t wGuid = 0;
        if (n.set == psMapi) {
            wGuid = 1;
        } else if (n.set == psPublic) {
            wGuid = 2;
        } else {
            auto it = std::find(guidList.begin(), guidList.end(), n.set);
            if (it == guidList.end()) {
                guidList.push_back(n.set);
                guids.insert(guids.end(), n.set.bytes.begin(), n.set.bytes.end());
                it = guidList.end() - 1;
            }
            wGuid = static_cast<uint16_t>(3 + (it - guidList.begin()));
        }
        uint32_t key = 0, hash = 0;
        uint16_t kind = 0;
        if (const auto* lid = std::get_if<uint32_t>(&n.name)) {
            key = hash = *lid;
        } else {
            const ByteVec u = Utf16(std::get<std::u16string>(n.name));
            key = static_cast<uint32_t>(strings.size());
            bytes::AppendLe32(strings, static_cast<uint32_t>(u.size()));
            strings.insert(strings.end(), u.begin(), u.end());
            while (strings.size() % 4) strings.push_back(0);
            hash = MapiCrc32(u.data(), u.size());
            kind = 1;
        }
        const uint16_t guidAndKind = static_cast<uint16_t>((wGuid << 1) | kind);
        auto record = [&](uint32_t first) {
            ByteVec r;
            bytes::AppendLe32(r, first);
            bytes::AppendLe16(r, guidAndKind);
            bytes::AppendLe16(r, static_cast<uint16_t>(i));
            return r;
        };
        const ByteVec e = record(key);
        entries.insert(entries.end(), e.begin(), e.end());
        const ByteVec b = record(hash);
        auto& bucket = buckets[(hash ^ guidAndKind) % kBuckets];
        bucket.insert(bucket.end(), b.begin(), b.end());
    }
    Props props;
    props[0x00010003] = LongProp(static_cast<int32_t>(kBuckets));
    props[0x00020102] = Property{PT_BINARY, guids};
    props[0x00030102] = Property{PT_BINARY, entries};
    props[0x00040102] = Property{PT_BINARY, strings};
    for (uint32_t k = 0; k < kBuckets; ++k) props[((0x1000 + k) << 16) | PT_BINARY] = Property{PT_BINARY, buckets[k]};
    PendingNode node;
    node.nid = kNidNameMap;
    BuildPc(node, props);
    file.AddNode(node);
}

// Lays out every node of store in file.
bool BuildStore(OutputFile& file, const StoreModel& store, std::string& error) {
    const uint32_t topNid = Nid(file.m_nextFolder++, kNidFolder);
    const uint32_t searchNid = Nid(file.m_nextFolder++, kNidFolder);
    uint32_t wasteNid = 0;
    for (size_t i = 0; i < store.root.folders.size(); ++i)
        if (store.root.folders[i]->name == u"Deleted Items")
            wasteNid = Nid(file.m_nextFolder + static_cast<uint32_t>(i), kNidFolder);

    // The message store.
    {
        Props p;
        p[kTagRecordKey] = Property{PT_BINARY, std::vector<uint8_t>(store.recordKey.begin(), store.recordKey.end())};
        p[kTagDisplayName] = TextProp(store.displayName);
        p[0x35E00102] = Property{PT_BINARY, EntryId(store, topNid)};
        if (wasteNid != 0) p[0x35E30102] = Property{PT_BINARY, EntryId(store, wasteNid)};
        p[0x35E70102] = Property{PT_BINARY, EntryId(store, searchNid)};
        p[0x35DF0003] = LongProp(wasteNid != 0 ? 0x89 : 0x81);
        p[0x67FF0003] = LongProp(0);
        PendingNode node;
        node.nid = kNidStore;
        BuildPc(node, p);
        file.AddNode(node);
    }
    WriteNameMap(file, store.names);

    // Table templates, with no rows.
    for (const auto& [nid, cols] :
         {std::pair{kNidHierTemplate, kHierColumns}, std::pair{kNidContentsTemplate, kContentsColumns},
          std::pair{kNidFaiTemplate, std::vector<uint32_t>{kTagMessageClass}},
          std::pair{kNidAttachTable, kAttachColumns}, std::pair{kNidRecipTable, kRecipColumns}}) {
        PendingNode t;
        t.nid = nid;
        BuildTc(t, cols, {});
        file.AddNode(t);
    }

    // The root folder holds "Top of Personal Folders" (the store's root) and
    // "Search Root".
    file.m_topModel = &store.root;
    file.m_topName = store.root.name.empty() ? std::u16string(u"Top of Personal Folders") : store.root.name;
    const FolderModel root;
    FolderModel search;
    search.name = u"Search Root";
    WriteFolder(file, root, kNidRoot, kNidRoot, {{&store.root, topNid}, {&search, searchNid}});
    if (!file.Finish(error)) return false;
    return true;
}

}  // namespace pst_writer
}  // namespace

bool WritePstFile(const StoreModel& store, const std::filesystem::path& path, std::string& error) {
    // Written under a temporary name, made afresh (a stale one or a link
    // left there is removed, never followed), then renamed into place.
    const std::filesystem::path tmp = path.string() + ".part";
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    bool built = false;
    {
        pst_writer::OutputFile file(fd);
        try {
            built = pst_writer::BuildStore(file, store, error);
        } catch (const std::exception& e) {
            error = std::string("cannot build the store: ") + e.what();
        }
    }
    if (::close(fd) != 0 && built) {
        error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
        built = false;
    }
    if (built) {
        std::filesystem::rename(tmp, path, ec);
        if (ec) error = "cannot write " + path.string() + ": " + ec.message();
        built = !ec;
    }
    if (!built) std::filesystem::remove(tmp, ec);
    return built;
}

}  // namespace morvane::mapi
