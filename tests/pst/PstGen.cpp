#include "PstGen.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

#include "Crc32.h"

namespace morvane::test {

namespace {

// ---- file format facts --------------------------------------------------

constexpr uint64_t kPstGenAmapFirst = 0x4400;          // first AMap page
constexpr uint64_t kPstGenAmapSpan = 496ull * 8 * 64;  // bytes one AMap covers
constexpr uint64_t kPstGenPageBytes = 512;
constexpr uint32_t kPstGenHeapMaxAlloc = 3580;  // larger values go to subnodes

constexpr uint8_t kPstGenPtypeBbt = 0x80;
constexpr uint8_t kPstGenPtypeNbt = 0x81;
constexpr uint8_t kPstGenPtypePmap = 0x83;
constexpr uint8_t kPstGenPtypeAmap = 0x84;

// Node id types.
// Values kept in subnodes get nids of the LTP type (low bits 0x1F).
constexpr uint32_t kPstGenNidLtp = 0x1F;
constexpr uint32_t kPstGenNidFolder = 0x02;
constexpr uint32_t kPstGenNidMessage = 0x04;
constexpr uint32_t kPstGenNidAttachment = 0x05;
constexpr uint32_t kPstGenNidHierarchy = 0x0D;
constexpr uint32_t kPstGenNidContents = 0x0E;
constexpr uint32_t kPstGenNidAssocContents = 0x0F;

constexpr uint32_t kPstGenNidStore = 0x21;
constexpr uint32_t kPstGenNidNameMap = 0x61;
constexpr uint32_t kPstGenNidRoot = 0x122;
constexpr uint32_t kPstGenNidTopOfFolders = 0x8022;
constexpr uint32_t kPstGenNidAttachTable = 0x671;
constexpr uint32_t kPstGenNidRecipTable = 0x692;

// Property types.
constexpr uint16_t kPstGenPtLong = 0x0003;
constexpr uint16_t kPstGenPtBool = 0x000B;
constexpr uint16_t kPstGenPtLongLong = 0x0014;
constexpr uint16_t kPstGenPtString8 = 0x001E;
constexpr uint16_t kPstGenPtUnicode = 0x001F;
constexpr uint16_t kPstGenPtTime = 0x0040;
constexpr uint16_t kPstGenPtBinary = 0x0102;

constexpr uint32_t kPstGenTagRowId = 0x67F20003;
constexpr uint32_t kPstGenTagRowVer = 0x67F30003;

// The byte substitution tables of the permute and cyclic encodings: R, S
// (an involution) and I, the inverse of R, computed at first use.
constexpr std::array<uint8_t, 256> kPstGenCryptR = {
    65,  54,  19,  98,  168, 33,  110, 187, 244, 22,  204, 4,   127, 100, 232, 93,  30,  242, 203, 42,  116, 197,
    94,  53,  210, 149, 71,  158, 150, 45,  154, 136, 76,  125, 132, 63,  219, 172, 49,  182, 72,  95,  246, 196,
    216, 57,  139, 231, 35,  59,  56,  142, 200, 193, 223, 37,  177, 32,  165, 70,  96,  78,  156, 251, 170, 211,
    86,  81,  69,  124, 85,  0,   7,   201, 43,  157, 133, 155, 9,   160, 143, 173, 179, 15,  99,  171, 137, 75,
    215, 167, 21,  90,  113, 102, 66,  191, 38,  74,  107, 152, 250, 234, 119, 83,  178, 112, 5,   44,  253, 89,
    58,  134, 126, 206, 6,   235, 130, 120, 87,  199, 141, 67,  175, 180, 28,  212, 91,  205, 226, 233, 39,  79,
    195, 8,   114, 128, 207, 176, 239, 245, 40,  109, 190, 48,  77,  52,  146, 213, 14,  60,  34,  50,  229, 228,
    249, 159, 194, 209, 10,  129, 18,  225, 238, 145, 131, 118, 227, 151, 230, 97,  138, 23,  121, 164, 183, 220,
    144, 122, 92,  140, 2,   166, 202, 105, 222, 80,  26,  17,  147, 185, 82,  135, 88,  252, 237, 29,  55,  73,
    27,  106, 224, 41,  51,  153, 189, 108, 217, 148, 243, 64,  84,  111, 240, 198, 115, 184, 214, 62,  101, 24,
    68,  31,  221, 103, 16,  241, 12,  25,  236, 174, 3,   161, 20,  123, 169, 11,  255, 248, 163, 192, 162, 1,
    247, 46,  188, 36,  104, 117, 13,  254, 186, 47,  181, 208, 218, 61};
constexpr std::array<uint8_t, 256> kPstGenCryptS = {
    20,  83,  15,  86,  179, 200, 122, 156, 235, 101, 72,  23,  22,  21,  159, 2,   204, 84,  124, 131, 0,   13,
    12,  11,  162, 98,  168, 118, 219, 217, 237, 199, 197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154,
    150, 113, 102, 195, 99,  153, 184, 221, 115, 146, 142, 132, 125, 165, 94,  209, 93,  147, 177, 87,  81,  80,
    128, 137, 82,  148, 79,  78,  10,  107, 188, 141, 127, 110, 71,  70,  65,  64,  68,  1,   17,  203, 3,   63,
    247, 244, 225, 169, 143, 60,  58,  249, 251, 240, 25,  48,  130, 9,   46,  201, 157, 160, 134, 73,  238, 111,
    77,  109, 196, 45,  129, 52,  37,  135, 27,  136, 170, 252, 6,   161, 18,  56,  253, 76,  66,  114, 100, 19,
    55,  36,  106, 117, 119, 67,  255, 230, 180, 75,  54,  92,  228, 216, 53,  61,  69,  185, 44,  236, 183, 49,
    43,  41,  7,   104, 163, 14,  105, 123, 24,  158, 33,  57,  190, 40,  26,  91,  120, 245, 35,  202, 42,  176,
    175, 62,  254, 4,   140, 231, 229, 152, 50,  149, 211, 246, 74,  232, 166, 234, 233, 243, 213, 47,  112, 32,
    242, 31,  5,   103, 173, 85,  16,  206, 205, 227, 39,  59,  218, 186, 215, 194, 38,  212, 145, 29,  210, 28,
    34,  51,  248, 250, 241, 90,  239, 207, 144, 182, 139, 181, 189, 192, 191, 8,   151, 30,  108, 226, 97,  224,
    198, 193, 89,  171, 187, 88,  222, 95,  223, 96,  121, 126, 178, 138};

const std::array<uint8_t, 256>& PstGenCryptI() {
    static const std::array<uint8_t, 256> inv = [] {
        std::array<uint8_t, 256> t{};
        for (size_t i = 0; i < 256; ++i) t[kPstGenCryptR[i]] = static_cast<uint8_t>(i);
        return t;
    }();
    return inv;
}

// ---- little-endian output -------------------------------------------------

using PstGenBytes = std::vector<uint8_t>;

void PstGenPut(PstGenBytes& b, size_t at, uint64_t v, size_t n) {
    if (b.size() < at + n) b.resize(at + n);
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PstGenAppend(PstGenBytes& b, uint64_t v, size_t n) { PstGenPut(b, b.size(), v, n); }
void PstGenAppendBytes(PstGenBytes& b, const PstGenBytes& more) { b.insert(b.end(), more.begin(), more.end()); }
uint64_t PstGenAlign(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// UTF-8 to UTF-16LE (code points above the BMP as surrogate pairs).
PstGenBytes PstGenUtf16(const std::string& s) {
    PstGenBytes out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
        if (i + len > s.size()) {
            PstGenAppend(out, '?', 2);  // a cut sequence at the end
            break;
        }
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            PstGenAppend(out, 0xD800 + (cp >> 10), 2);
            PstGenAppend(out, 0xDC00 + (cp & 0x3FF), 2);
        } else {
            PstGenAppend(out, cp, 2);
        }
    }
    return out;
}

// ---- format parameters ------------------------------------------------------

struct PstGenFmt {
    bool unicode = true;
    size_t id = 8;               // bytes of a block id / file offset
    size_t blockTrailer = 16;    // block trailer bytes
    size_t maxBlockData = 8176;  // largest cb
    size_t pageData = 496;       // bytes before the page trailer
    size_t btEntries = 488;      // bytes of entries in a BT page
    size_t nbtEntry = 32, bbtEntry = 24, btEntry = 24;
    size_t slEntry = 24, slHeader = 8;
    size_t rowIndexEnt = 4;  // dwRowIndex of a table's row index

    static PstGenFmt For(PstGenFormat f) {
        PstGenFmt g;
        if (f == PstGenFormat::Ansi) {
            g.unicode = false;
            g.id = 4;
            g.blockTrailer = 12;
            g.maxBlockData = 8180;
            g.pageData = 500;
            g.btEntries = 496;
            g.nbtEntry = 16;
            g.bbtEntry = 12;
            g.btEntry = 12;
            g.slEntry = 12;
            g.slHeader = 4;
            g.rowIndexEnt = 2;
        }
        return g;
    }
    uint16_t textType() const { return unicode ? kPstGenPtUnicode : kPstGenPtString8; }
    PstGenBytes text(const std::string& s) const { return unicode ? PstGenUtf16(s) : PstGenBytes(s.begin(), s.end()); }
};

uint16_t PstGenSig(uint64_t ib, uint64_t bid) {
    const uint64_t x = ib ^ bid;
    return static_cast<uint16_t>((x >> 16) ^ x);
}

// A property ready to store: type and value bytes in the file's encoding.
struct PstGenValue {
    uint16_t id = 0;
    uint16_t type = 0;
    PstGenBytes bytes;
};

// Types whose value sits in the record itself (short, long, float, error, boolean).
bool PstGenInlineType(uint16_t type) {
    return type == 0x0002 || type == kPstGenPtLong || type == 0x0004 || type == 0x000A || type == kPstGenPtBool;
}
bool PstGenVariableType(uint16_t type) {
    return type == kPstGenPtUnicode || type == kPstGenPtString8 || type == kPstGenPtBinary;
}
size_t PstGenCellSize(uint16_t type) {
    if (type == kPstGenPtTime || type == kPstGenPtLongLong || type == 0x0005) return 8;
    if (type == kPstGenPtBool) return 1;
    if (type == 0x0002) return 2;
    return 4;
}

PstGenValue PstGenLong(uint16_t id, uint32_t v) {
    PstGenValue p{id, kPstGenPtLong, {}};
    PstGenAppend(p.bytes, v, 4);
    return p;
}
PstGenValue PstGenBool(uint16_t id, bool v) {
    return PstGenValue{id, kPstGenPtBool, PstGenBytes{static_cast<uint8_t>(v ? 1 : 0)}};
}
PstGenValue PstGenTime(uint16_t id, uint64_t v) {
    PstGenValue p{id, kPstGenPtTime, {}};
    PstGenAppend(p.bytes, v, 8);
    return p;
}
PstGenValue PstGenText(const PstGenFmt& f, uint16_t id, const std::string& s) {
    return PstGenValue{id, f.textType(), f.text(s)};
}
PstGenValue PstGenBinary(uint16_t id, PstGenBytes b) { return PstGenValue{id, kPstGenPtBinary, std::move(b)}; }

PstGenValue PstGenFromProp(const PstGenFmt& f, const PstGenProp& p) {
    switch (p.kind) {
    case PstGenProp::Kind::Long: return PstGenLong(p.id, static_cast<uint32_t>(p.number));
    case PstGenProp::Kind::Bool: return PstGenBool(p.id, p.number != 0);
    case PstGenProp::Kind::Time: return PstGenTime(p.id, static_cast<uint64_t>(p.number));
    case PstGenProp::Kind::LongLong: {
        PstGenValue v{p.id, kPstGenPtLongLong, {}};
        PstGenAppend(v.bytes, static_cast<uint64_t>(p.number), 8);
        return v;
    }
    case PstGenProp::Kind::Text: return PstGenText(f, p.id, p.text);
    case PstGenProp::Kind::Binary: return PstGenBinary(p.id, p.bytes);
    case PstGenProp::Kind::Raw: return PstGenValue{p.id, p.type, p.bytes};
    }
    return PstGenValue{};
}

// ---- blocks -----------------------------------------------------------------

struct PstGenBlock {
    uint64_t bid = 0;
    PstGenBytes data;  // as the reader sees it after decoding
    bool internal = false;
    uint64_t ib = 0;
};

struct PstGenSubnode {
    uint32_t nid = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0;
};

class PstGenBlocks {
public:
    PstGenBlocks(const PstGenFmt& f, size_t maxXIds, size_t maxSubnodes)
        : m_f(f), m_maxXIds(maxXIds), m_maxSubnodes(maxSubnodes) {}

    uint64_t Add(PstGenBytes data, bool internal) {
        const uint64_t bid = m_nextBid | (internal ? 2u : 0u);
        m_nextBid += 4;
        m_blocks.push_back(PstGenBlock{bid, std::move(data), internal, 0});
        return bid;
    }

    // One block, or an XBLOCK over blocks of whole chunks.
    // One block, an XBLOCK over blocks of whole chunks, or an XXBLOCK over
    // XBLOCKs when one XBLOCK cannot list them all.
    bool AddChunks(const std::vector<PstGenBytes>& chunks, uint64_t& bid, std::string& error) {
        if (chunks.size() == 1) {
            bid = Add(chunks[0], false);
            return true;
        }
        size_t maxIds = (m_f.maxBlockData - 8) / m_f.id;
        if (m_maxXIds >= 2) maxIds = std::min(maxIds, m_maxXIds);
        if (chunks.size() > maxIds * maxIds) {
            error = "value too large for an XXBLOCK";
            return false;
        }
        std::vector<std::pair<uint64_t, uint64_t>> ids;  // bid, bytes
        for (const auto& c : chunks) ids.emplace_back(Add(c, false), c.size());
        for (uint8_t level = 1;; ++level) {
            std::vector<std::pair<uint64_t, uint64_t>> up;
            for (size_t at = 0; at < ids.size(); at += maxIds) {
                const size_t n = std::min(maxIds, ids.size() - at);
                uint64_t total = 0;
                for (size_t i = at; i < at + n; ++i) total += ids[i].second;
                PstGenBytes x;
                PstGenAppend(x, 0x01, 1);
                PstGenAppend(x, level, 1);
                PstGenAppend(x, n, 2);
                PstGenAppend(x, total, 4);
                for (size_t i = at; i < at + n; ++i) PstGenAppend(x, ids[i].first, m_f.id);
                up.emplace_back(Add(std::move(x), true), total);
            }
            if (up.size() == 1) {
                bid = up[0].first;
                return true;
            }
            ids = std::move(up);
        }
    }

    bool AddData(const PstGenBytes& data, uint64_t& bid, std::string& error) {
        std::vector<PstGenBytes> chunks;
        for (size_t at = 0; at < data.size(); at += m_f.maxBlockData) {
            const size_t n = std::min(m_f.maxBlockData, data.size() - at);
            chunks.emplace_back(data.begin() + static_cast<ptrdiff_t>(at),
                                data.begin() + static_cast<ptrdiff_t>(at + n));
        }
        if (chunks.empty()) chunks.emplace_back();
        return AddChunks(chunks, bid, error);
    }

    // An SLBLOCK over the entries (sorted by nid); 0 when there are none.
    // An SLBLOCK over the entries (sorted by nid), or SLBLOCKs under an
    // SIBLOCK when they do not fit one; 0 when there are none.
    bool AddSubnodes(std::vector<PstGenSubnode> subs, uint64_t& bid, std::string& error) {
        bid = 0;
        if (subs.empty()) return true;
        std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.nid < b.nid; });
        size_t perSl = (m_f.maxBlockData - m_f.slHeader) / m_f.slEntry;
        if (m_maxSubnodes >= 2) perSl = std::min(perSl, m_maxSubnodes);
        const size_t perSi = (m_f.maxBlockData - m_f.slHeader) / (2 * m_f.id);
        if (subs.size() > perSl * perSi) {
            error = "too many subnodes for one SIBLOCK";
            return false;
        }
        auto header = [&](PstGenBytes& b, uint8_t level, size_t count) {
            PstGenAppend(b, 0x02, 1);
            PstGenAppend(b, level, 1);
            PstGenAppend(b, count, 2);
            if (m_f.unicode) PstGenAppend(b, 0, 4);
        };
        std::vector<std::pair<uint32_t, uint64_t>> leaves;  // first nid, SLBLOCK bid
        for (size_t at = 0; at < subs.size(); at += perSl) {
            const size_t n = std::min(perSl, subs.size() - at);
            PstGenBytes sl;
            header(sl, 0, n);
            for (size_t i = at; i < at + n; ++i) {
                PstGenAppend(sl, subs[i].nid, m_f.id);
                PstGenAppend(sl, subs[i].bidData, m_f.id);
                PstGenAppend(sl, subs[i].bidSub, m_f.id);
            }
            leaves.emplace_back(subs[at].nid, Add(std::move(sl), true));
        }
        if (leaves.size() == 1) {
            bid = leaves[0].second;
            return true;
        }
        PstGenBytes si;
        header(si, 1, leaves.size());
        for (const auto& [nid, leaf] : leaves) {
            PstGenAppend(si, nid, m_f.id);
            PstGenAppend(si, leaf, m_f.id);
        }
        bid = Add(std::move(si), true);
        return true;
    }

    std::vector<PstGenBlock>& blocks() { return m_blocks; }
    uint64_t nextBid() const { return m_nextBid; }

private:
    const PstGenFmt& m_f;
    size_t m_maxXIds = 0;
    size_t m_maxSubnodes = 0;
    std::vector<PstGenBlock> m_blocks;
    uint64_t m_nextBid = 4;
};

// ---- heap-on-node, property and table contexts ------------------------------

// A heap over one or more blocks: block 0 starts with the HNHDR, the others
// with an HNPAGEHDR (an HNBITMAPHDR at block 8 and every 128th after it);
// each ends with its own page map. HIDs carry the block index.
class PstGenHeap {
public:
    explicit PstGenHeap(size_t maxBlock) : m_max(maxBlock) { m_blocks.emplace_back(); }

    uint32_t Add(PstGenBytes bytes) {
        if (BlockSize(m_blocks.size() - 1, bytes.size(), 1) > m_max) m_blocks.emplace_back();
        auto& blk = m_blocks.back();
        blk.push_back(std::move(bytes));
        return static_cast<uint32_t>(m_blocks.size() - 1) << 16 | static_cast<uint32_t>(blk.size()) << 5;
    }
    // Fills an allocation made earlier as a placeholder of the same size.
    void Set(uint32_t hid, PstGenBytes bytes) {
        auto& a = m_blocks[hid >> 16][((hid >> 5) & 0x7FF) - 1];
        bytes.resize(a.size(), 0);
        a = std::move(bytes);
    }

    std::vector<PstGenBytes> Build(uint8_t clientSig, uint32_t hidUserRoot) const {
        std::vector<PstGenBytes> out;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            PstGenBytes b(HeaderSize(i), 0);
            std::vector<uint16_t> offsets;
            for (const auto& a : m_blocks[i]) {
                offsets.push_back(static_cast<uint16_t>(b.size()));
                PstGenAppendBytes(b, a);
            }
            offsets.push_back(static_cast<uint16_t>(b.size()));
            if (b.size() % 2) b.push_back(0);
            PstGenPut(b, 0, b.size(), 2);  // ibHnpm
            if (i == 0) {
                b[2] = 0xEC;
                b[3] = clientSig;
                PstGenPut(b, 4, hidUserRoot, 4);
            }
            PstGenAppend(b, m_blocks[i].size(), 2);  // cAlloc
            PstGenAppend(b, 0, 2);                   // cFree
            for (uint16_t o : offsets) PstGenAppend(b, o, 2);
            out.push_back(std::move(b));
        }
        return out;
    }

private:
    static size_t HeaderSize(size_t index) {
        if (index == 0) return 12;
        return (index >= 8 && (index - 8) % 128 == 0) ? 66 : 2;
    }
    size_t BlockSize(size_t index, size_t extra, size_t extraCount) const {
        size_t size = HeaderSize(index) + extra;
        for (const auto& a : m_blocks[index]) size += a.size();
        size += size % 2;
        return size + 4 + 2 * (m_blocks[index].size() + extraCount + 1);
    }

    size_t m_max;
    std::vector<std::vector<PstGenBytes>> m_blocks;
};

// Builds the heap blocks and subnode list of one node.
struct PstGenNodeParts {
    std::vector<PstGenBytes> heap;
    std::vector<PstGenSubnode> subs;
};

class PstGenLtp {
public:
    PstGenLtp(const PstGenFmt& f, PstGenBlocks& blocks) : m_f(f), m_blocks(blocks) {}

    // A variable value: on the heap up to the largest allocation, else in a
    // subnode.
    bool StoreValue(PstGenHeap& heap, const PstGenBytes& v, std::vector<PstGenSubnode>& subs, uint32_t& nextSub,
                    uint32_t& hnid, std::string& error) {
        if (v.size() <= kPstGenHeapMaxAlloc) {
            hnid = heap.Add(v);
            return true;
        }
        PstGenSubnode s;
        s.nid = (nextSub++ << 5) | kPstGenNidLtp;
        if (!m_blocks.AddData(v, s.bidData, error)) return false;
        subs.push_back(s);
        hnid = s.nid;
        return true;
    }

    // A BTH over sorted records (key then data): leaves of at most one
    // allocation each, index levels above them as needed. Returns hidRoot.
    static uint32_t BuildBth(PstGenHeap& heap, size_t cbKey, std::vector<PstGenBytes> records, uint8_t& levels) {
        levels = 0;
        if (records.empty()) return 0;
        for (;;) {
            const size_t per = kPstGenHeapMaxAlloc / records[0].size();
            std::vector<PstGenBytes> up;
            uint32_t hid = 0;
            for (size_t at = 0; at < records.size(); at += per) {
                PstGenBytes alloc;
                for (size_t i = at; i < records.size() && i < at + per; ++i) PstGenAppendBytes(alloc, records[i]);
                hid = heap.Add(std::move(alloc));
                PstGenBytes entry(records[at].begin(), records[at].begin() + static_cast<ptrdiff_t>(cbKey));
                PstGenAppend(entry, hid, 4);
                up.push_back(std::move(entry));
            }
            if (up.size() == 1) return hid;
            records = std::move(up);
            ++levels;
        }
    }

    static PstGenBytes BthHeader(size_t cbKey, size_t cbEnt, uint8_t levels, uint32_t hidRoot) {
        PstGenBytes bth;
        PstGenAppend(bth, 0xB5, 1);
        PstGenAppend(bth, cbKey, 1);
        PstGenAppend(bth, cbEnt, 1);
        PstGenAppend(bth, levels, 1);
        PstGenAppend(bth, hidRoot, 4);
        return bth;
    }

    bool BuildPc(std::vector<PstGenValue> props, PstGenNodeParts& out, uint32_t& nextSub, std::string& error) {
        std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        PstGenHeap heap(m_f.maxBlockData);
        const uint32_t hidBth = heap.Add(PstGenBytes(8, 0));
        std::vector<PstGenBytes> records;
        for (const auto& p : props) {
            uint32_t hnid = 0;
            if (PstGenInlineType(p.type)) {
                PstGenBytes v = p.bytes;
                v.resize(4, 0);
                hnid = static_cast<uint32_t>(v[0] | (v[1] << 8) | (v[2] << 16) | (uint32_t(v[3]) << 24));
            } else if (!StoreValue(heap, p.bytes, out.subs, nextSub, hnid, error)) {
                return false;
            }
            PstGenBytes r;
            PstGenAppend(r, p.id, 2);
            PstGenAppend(r, p.type, 2);
            PstGenAppend(r, hnid, 4);
            records.push_back(std::move(r));
        }
        uint8_t levels = 0;
        const uint32_t hidRoot = BuildBth(heap, 2, std::move(records), levels);
        heap.Set(hidBth, BthHeader(2, 6, levels, hidRoot));
        out.heap = heap.Build(0xBC, hidBth);
        return true;
    }

    // A table: columns are tags (type in the low word); each row is a row
    // id and values by tag (missing values leave the cell unset).
    struct Row {
        uint32_t rowId = 0;
        std::vector<PstGenValue> values;
    };

    bool BuildTc(std::vector<uint32_t> tags, const std::vector<Row>& rows, PstGenNodeParts& out, uint32_t& nextSub,
                 std::string& error) {
        tags.push_back(kPstGenTagRowId);
        tags.push_back(kPstGenTagRowVer);
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
        // Cell layout: row id, row version, then 8-, 4-, 2- and 1-byte cells.
        struct Col {
            uint32_t tag;
            uint16_t ib;
            uint8_t cb;
            uint8_t bit;
        };
        std::vector<Col> cols;
        size_t ib = 8;
        uint8_t bit = 2;
        cols.push_back(Col{kPstGenTagRowId, 0, 4, 0});
        cols.push_back(Col{kPstGenTagRowVer, 4, 4, 1});
        size_t ends[4] = {0, 0, 0, 0};
        const size_t sizes[4] = {8, 4, 2, 1};
        for (size_t s = 0; s < 4; ++s) {
            for (uint32_t tag : tags) {
                if (tag == kPstGenTagRowId || tag == kPstGenTagRowVer) continue;
                if (PstGenCellSize(static_cast<uint16_t>(tag)) != sizes[s]) continue;
                cols.push_back(Col{tag, static_cast<uint16_t>(ib), static_cast<uint8_t>(sizes[s]), bit++});
                ib += sizes[s];
            }
            ends[s] = ib;
        }
        const size_t ceb = (cols.size() + 7) / 8;
        const size_t rowSize = ib + ceb;

        PstGenHeap heap(m_f.maxBlockData);
        const uint32_t hidInfo = heap.Add(PstGenBytes(22 + 8 * cols.size(), 0));
        const uint32_t hidIndexHeader = heap.Add(PstGenBytes(8, 0));
        // Row index: BTH keyed by row id.
        std::vector<std::pair<uint32_t, uint32_t>> index;
        for (size_t r = 0; r < rows.size(); ++r) index.emplace_back(rows[r].rowId, static_cast<uint32_t>(r));
        std::sort(index.begin(), index.end());
        std::vector<PstGenBytes> indexRecords;
        for (const auto& [id, pos] : index) {
            PstGenBytes r;
            PstGenAppend(r, id, 4);
            PstGenAppend(r, pos, m_f.rowIndexEnt);
            indexRecords.push_back(std::move(r));
        }
        uint8_t indexLevels = 0;
        const uint32_t hidIndexRoot = BuildBth(heap, 4, std::move(indexRecords), indexLevels);
        // The matrix stays on the heap when it fits: its place is taken
        // before the variable values fill the heap.
        const size_t matrixSize = rowSize * rows.size();
        const bool matrixInHeap = !rows.empty() && matrixSize <= kPstGenHeapMaxAlloc;
        uint32_t hnidRows = matrixInHeap ? heap.Add(PstGenBytes(matrixSize, 0)) : 0;
        PstGenBytes matrix;
        for (size_t r = 0; r < rows.size(); ++r) {
            PstGenBytes row(rowSize, 0);
            for (const auto& c : cols) {
                const PstGenValue* v = nullptr;
                PstGenValue own;
                if (c.tag == kPstGenTagRowId) {
                    own = PstGenLong(0x67F2, rows[r].rowId);
                    v = &own;
                } else if (c.tag == kPstGenTagRowVer) {
                    own = PstGenLong(0x67F3, static_cast<uint32_t>(r + 1));
                    v = &own;
                } else {
                    for (const auto& x : rows[r].values) {
                        if ((uint32_t(x.id) << 16 | x.type) == c.tag) v = &x;
                    }
                }
                if (!v) continue;
                if (PstGenVariableType(v->type)) {
                    uint32_t hnid = 0;
                    if (!StoreValue(heap, v->bytes, out.subs, nextSub, hnid, error)) return false;
                    PstGenPut(row, c.ib, hnid, 4);
                } else {
                    for (size_t k = 0; k < c.cb && k < v->bytes.size(); ++k) row[c.ib + k] = v->bytes[k];
                }
                row[ib + c.bit / 8] |= static_cast<uint8_t>(0x80 >> (c.bit % 8));
            }
            PstGenAppendBytes(matrix, row);
        }
        if (!rows.empty()) {
            if (matrixInHeap) {
                heap.Set(hnidRows, matrix);
            } else {
                // Rows in a subnode; a row never spans two blocks.
                const size_t perBlock = m_f.maxBlockData / rowSize;
                std::vector<PstGenBytes> chunks;
                for (size_t at = 0; at < matrix.size(); at += perBlock * rowSize) {
                    const size_t n = std::min(perBlock * rowSize, matrix.size() - at);
                    chunks.emplace_back(matrix.begin() + static_cast<ptrdiff_t>(at),
                                        matrix.begin() + static_cast<ptrdiff_t>(at + n));
                }
                PstGenSubnode s;
                s.nid = (nextSub++ << 5) | kPstGenNidLtp;
                if (!m_blocks.AddChunks(chunks, s.bidData, error)) return false;
                out.subs.push_back(s);
                hnidRows = s.nid;
            }
        }
        PstGenBytes info;
        PstGenAppend(info, 0x7C, 1);
        PstGenAppend(info, cols.size(), 1);
        PstGenAppend(info, ends[1], 2);  // end of 8- and 4-byte cells
        PstGenAppend(info, ends[2], 2);  // end of 2-byte cells
        PstGenAppend(info, ends[3], 2);  // end of 1-byte cells
        PstGenAppend(info, rowSize, 2);  // end of the existence bitmap
        PstGenAppend(info, hidIndexHeader, 4);
        PstGenAppend(info, hnidRows, 4);
        PstGenAppend(info, 0, 4);  // hidIndex (unused)
        std::vector<Col> sorted = cols;
        std::sort(sorted.begin(), sorted.end(), [](const Col& a, const Col& b) { return a.tag < b.tag; });
        for (const auto& c : sorted) {
            PstGenAppend(info, c.tag, 4);
            PstGenAppend(info, c.ib, 2);
            PstGenAppend(info, c.cb, 1);
            PstGenAppend(info, c.bit, 1);
        }
        heap.Set(hidInfo, info);
        heap.Set(hidIndexHeader, BthHeader(4, m_f.rowIndexEnt, indexLevels, hidIndexRoot));
        out.heap = heap.Build(0x7C, hidInfo);
        return true;
    }

private:
    const PstGenFmt& m_f;
    PstGenBlocks& m_blocks;
};

// ---- the writer ---------------------------------------------------------------

struct PstGenNode {
    uint32_t nid = 0;
    uint64_t bidData = 0;
    uint64_t bidSub = 0;
    uint32_t parent = 0;
    bool deleted = false;
};

class PstGenWriter {
public:
    PstGenWriter(const PstGenSpec& spec)
        : m_spec(spec),
          m_f(PstGenFmt::For(spec.format)),
          m_blocks(m_f, spec.maxXBlockIds, spec.maxSubnodeEntries),
          m_ltp(m_f, m_blocks) {}

    bool Run(const std::filesystem::path& path, std::string& error, PstGenReport* report);

private:
    bool AddNode(uint32_t nid, uint32_t parent, const PstGenNodeParts& parts, bool deleted, std::string& error) {
        PstGenNode n{nid, 0, 0, parent, deleted};
        if (!m_blocks.AddChunks(parts.heap, n.bidData, error)) return false;
        if (!m_blocks.AddSubnodes(parts.subs, n.bidSub, error)) return false;
        m_nodes.push_back(n);
        return true;
    }
    bool AddPcNode(uint32_t nid, uint32_t parent, std::vector<PstGenValue> props, std::string& error) {
        PstGenNodeParts parts;
        uint32_t nextSub = 0x400;
        return m_ltp.BuildPc(std::move(props), parts, nextSub, error) && AddNode(nid, parent, parts, false, error);
    }
    bool AddTcNode(uint32_t nid, std::vector<uint32_t> tags, const std::vector<PstGenLtp::Row>& rows,
                   std::string& error) {
        PstGenNodeParts parts;
        uint32_t nextSub = 0x400;
        return m_ltp.BuildTc(std::move(tags), rows, parts, nextSub, error) && AddNode(nid, 0, parts, false, error);
    }
    PstGenBytes EntryId(uint32_t nid) const {
        PstGenBytes e(4, 0);
        PstGenAppendBytes(e, m_storeUid);
        PstGenAppend(e, nid, 4);
        return e;
    }
    uint32_t TextTag(uint16_t id) const { return uint32_t(id) << 16 | m_f.textType(); }

    std::vector<PstGenValue> FolderProps(const std::string& name, const std::string& cls, uint32_t count,
                                         bool hasSub) const {
        std::vector<PstGenValue> p;
        p.push_back(PstGenText(m_f, 0x3001, name));
        p.push_back(PstGenLong(0x3602, count));
        p.push_back(PstGenLong(0x3603, 0));
        p.push_back(PstGenBool(0x360A, hasSub));
        if (!cls.empty()) p.push_back(PstGenText(m_f, 0x3613, cls));
        return p;
    }
    bool AddFolder(uint32_t nid, uint32_t parent, const std::string& name, const std::string& cls,
                   const std::vector<PstGenMessage>& messages, const std::vector<PstGenFolder>& subfolders,
                   std::string& error);
    bool AddMessage(uint32_t nid, uint32_t folder, const PstGenMessage& m, std::string& error);
    bool BuildMessage(const PstGenMessage& m, PstGenNodeParts& parts, int depth, std::string& error);
    bool Layout(std::string& error);
    bool BuildTree(bool nbt, uint64_t& rootBid, uint64_t& rootIb, uint32_t& levels);
    void PlacePage(uint8_t ptype, const PstGenBytes& entries, uint8_t cEnt, uint8_t cEntMax, uint8_t cbEnt,
                   uint8_t level, uint64_t& bid, uint64_t& ib);
    uint64_t Alloc(uint64_t size, uint64_t align);

    const PstGenSpec& m_spec;
    PstGenFmt m_f;
    PstGenBlocks m_blocks;
    PstGenLtp m_ltp;
    std::vector<PstGenNode> m_nodes;
    std::vector<uint32_t> m_messageNids;
    uint32_t m_nextFolder = 0x402;
    uint32_t m_nextMessage = 0x10000;
    uint32_t m_maxFolderIndex = 0;
    uint32_t m_maxMessageIndex = 0;
    PstGenBytes m_storeUid = {0x4D, 0x6F, 0x72, 0x76, 0x61, 0x6E, 0x65, 0x47,
                              0x65, 0x6E, 0x50, 0x53, 0x54, 0x00, 0x01, 0x02};

    // File image and allocation.
    PstGenBytes m_file;
    uint64_t m_cursor = kPstGenAmapFirst;
    uint64_t m_nextPageBid = 0x10000;
    std::vector<std::pair<uint64_t, uint64_t>> m_used;  // offset, size
    PstGenReport m_report;
};

uint64_t PstGenWriter::Alloc(uint64_t size, uint64_t align) {
    for (;;) {
        // The AMap slot (and PMap slot of every eighth one) at each span start.
        const uint64_t k = (m_cursor - kPstGenAmapFirst) / kPstGenAmapSpan;
        const uint64_t amap = kPstGenAmapFirst + k * kPstGenAmapSpan;
        const uint64_t reserved = amap + kPstGenPageBytes * ((k % 8 == 0) ? 2 : 1);
        if (m_cursor < reserved) m_cursor = reserved;
        const uint64_t at = PstGenAlign(m_cursor, align);
        if (at + size <= amap + kPstGenAmapSpan) {
            m_cursor = at + size;
            m_used.emplace_back(at, size);
            return at;
        }
        m_cursor = amap + kPstGenAmapSpan;
    }
}

void PstGenWriter::PlacePage(uint8_t ptype, const PstGenBytes& entries, uint8_t cEnt, uint8_t cEntMax, uint8_t cbEnt,
                             uint8_t level, uint64_t& bid, uint64_t& ib) {
    ib = Alloc(kPstGenPageBytes, kPstGenPageBytes);
    bid = m_nextPageBid;
    m_nextPageBid += 4;
    PstGenBytes page(kPstGenPageBytes, 0);
    std::copy(entries.begin(), entries.end(), page.begin());
    const size_t c = m_f.btEntries;
    page[c] = cEnt;
    page[c + 1] = cEntMax;
    page[c + 2] = cbEnt;
    page[c + 3] = level;
    const size_t t = m_f.pageData;
    page[t] = ptype;
    page[t + 1] = ptype;
    PstGenPut(page, t + 2, PstGenSig(ib, bid), 2);
    const uint32_t crc = PstGenCrc(page.data(), m_f.pageData);
    if (m_f.unicode) {
        PstGenPut(page, t + 4, crc, 4);
        PstGenPut(page, t + 8, bid, 8);
    } else {
        PstGenPut(page, t + 4, bid, 4);
        PstGenPut(page, t + 8, crc, 4);
    }
    if (m_file.size() < ib + kPstGenPageBytes) m_file.resize(ib + kPstGenPageBytes, 0);
    std::copy(page.begin(), page.end(), m_file.begin() + static_cast<ptrdiff_t>(ib));
}

bool PstGenWriter::BuildTree(bool nbt, uint64_t& rootBid, uint64_t& rootIb, uint32_t& levels) {
    // Leaf entries with their keys.
    std::vector<std::pair<uint64_t, PstGenBytes>> entries;
    if (nbt) {
        for (const auto& n : m_nodes) {
            if (n.deleted) continue;
            PstGenBytes e;
            PstGenAppend(e, n.nid, m_f.id);
            PstGenAppend(e, n.bidData, m_f.id);
            PstGenAppend(e, n.bidSub, m_f.id);
            PstGenAppend(e, n.parent, 4);
            if (m_f.unicode) PstGenAppend(e, 0, 4);
            entries.emplace_back(n.nid, std::move(e));
        }
    } else {
        for (const auto& b : m_blocks.blocks()) {
            PstGenBytes e;
            PstGenAppend(e, b.bid, m_f.id);
            PstGenAppend(e, b.ib, m_f.id);
            PstGenAppend(e, b.data.size(), 2);
            PstGenAppend(e, 2, 2);  // cRef
            if (m_f.unicode) PstGenAppend(e, 0, 4);
            entries.emplace_back(b.bid, std::move(e));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint8_t ptype = nbt ? kPstGenPtypeNbt : kPstGenPtypeBbt;
    size_t cbEnt = nbt ? m_f.nbtEntry : m_f.bbtEntry;
    size_t cap = m_f.btEntries / cbEnt;
    size_t perPage = cap;
    if (m_spec.maxLeafEntries > 0) perPage = std::min(cap, m_spec.maxLeafEntries);
    uint8_t level = 0;
    levels = 0;
    for (;;) {
        std::vector<std::pair<uint64_t, PstGenBytes>> up;
        for (size_t at = 0; at < entries.size() || (at == 0 && entries.empty()); at += perPage) {
            const size_t n = std::min(perPage, entries.size() - at);
            PstGenBytes body;
            for (size_t i = 0; i < n; ++i) PstGenAppendBytes(body, entries[at + i].second);
            uint64_t bid = 0, ib = 0;
            PlacePage(ptype, body, static_cast<uint8_t>(n), static_cast<uint8_t>(cap), static_cast<uint8_t>(cbEnt),
                      level, bid, ib);
            PstGenBytes e;
            PstGenAppend(e, n ? entries[at].first : 0, m_f.id);
            PstGenAppend(e, bid, m_f.id);
            PstGenAppend(e, ib, m_f.id);
            up.emplace_back(n ? entries[at].first : 0, std::move(e));
            if (entries.empty()) break;
        }
        ++levels;
        if (up.size() == 1) {
            // The BREF of the only page is in up[0]'s entry bytes.
            const PstGenBytes& e = up[0].second;
            rootBid = 0;
            rootIb = 0;
            for (size_t i = 0; i < m_f.id; ++i) {
                rootBid |= uint64_t(e[m_f.id + i]) << (8 * i);
                rootIb |= uint64_t(e[2 * m_f.id + i]) << (8 * i);
            }
            return true;
        }
        entries = std::move(up);
        cbEnt = m_f.btEntry;
        cap = m_f.btEntries / cbEnt;
        perPage = m_spec.maxLeafEntries > 0 ? std::min(cap, std::max<size_t>(2, m_spec.maxLeafEntries)) : cap;
        ++level;
    }
}

bool PstGenWriter::BuildMessage(const PstGenMessage& m, PstGenNodeParts& parts, int depth, std::string& error) {
    if (depth > 8) {
        error = "embedded messages nested too deep";
        return false;
    }
    uint32_t nextSub = 0x400;
    // Recipients.
    std::vector<PstGenLtp::Row> recipRows;
    std::string displayTo, displayCc;
    for (size_t i = 0; i < m.recipients.size(); ++i) {
        const auto& r = m.recipients[i];
        PstGenLtp::Row row;
        row.rowId = static_cast<uint32_t>(i);
        row.values = {PstGenLong(0x0C15, static_cast<uint32_t>(r.type)),
                      PstGenBool(0x0E0F, true),
                      PstGenLong(0x0FFE, 6),
                      PstGenText(m_f, 0x3001, r.name),
                      PstGenText(m_f, 0x3002, "SMTP"),
                      PstGenText(m_f, 0x3003, r.email),
                      PstGenLong(0x3900, 0),
                      PstGenText(m_f, 0x39FE, r.email)};
        recipRows.push_back(std::move(row));
        std::string& list = r.type == 2 ? displayCc : displayTo;
        if (r.type == 1 || r.type == 2) list += (list.empty() ? "" : "; ") + r.name;
    }
    {
        PstGenNodeParts t;
        uint32_t tSub = 0x400;
        if (!m_ltp.BuildTc({0x0C150003, 0x0E0F000B, 0x0FFE0003, TextTag(0x3001), TextTag(0x3002), TextTag(0x3003),
                            0x39000003, TextTag(0x39FE)},
                           recipRows, t, tSub, error))
            return false;
        PstGenSubnode s{kPstGenNidRecipTable, 0, 0};
        if (!m_blocks.AddChunks(t.heap, s.bidData, error)) return false;
        if (!m_blocks.AddSubnodes(t.subs, s.bidSub, error)) return false;
        parts.subs.push_back(s);
    }
    // Attachments: a table plus one property context each.
    if (!m.attachments.empty()) {
        std::vector<PstGenLtp::Row> rows;
        for (size_t i = 0; i < m.attachments.size(); ++i) {
            const auto& a = m.attachments[i];
            const uint32_t anid = ((0x401u + static_cast<uint32_t>(i)) << 5) | kPstGenNidAttachment;
            const bool embedded = a.embedded != nullptr;
            const uint32_t method = embedded ? 5 : 1;
            const uint32_t attachSize = static_cast<uint32_t>(
                embedded ? a.embedded->body.size() + a.embedded->subject.size() : a.data.size());
            if (!a.omitObject) {
                std::vector<PstGenValue> props = {
                    PstGenLong(0x0E20, attachSize),      PstGenLong(0x0E21, static_cast<uint32_t>(i)),
                    PstGenText(m_f, 0x3001, a.filename), PstGenText(m_f, 0x3704, a.filename),
                    PstGenLong(0x3705, method),          PstGenText(m_f, 0x3707, a.filename),
                    PstGenLong(0x370B, 0xFFFFFFFFu),     PstGenText(m_f, 0x370E, a.mimeType)};
                std::vector<PstGenSubnode> inner;
                uint32_t aSub = 0x400;
                if (embedded) {
                    // The message is a subnode of the attachment; the object
                    // value names it: nid (4) and size (4).
                    PstGenNodeParts mp;
                    if (!BuildMessage(*a.embedded, mp, depth + 1, error)) return false;
                    PstGenSubnode e{(aSub++ << 5) | kPstGenNidLtp, 0, 0};
                    if (!m_blocks.AddChunks(mp.heap, e.bidData, error)) return false;
                    if (!m_blocks.AddSubnodes(mp.subs, e.bidSub, error)) return false;
                    inner.push_back(e);
                    PstGenValue object{0x3701, 0x000D, {}};
                    PstGenAppend(object.bytes, e.nid, 4);
                    PstGenAppend(object.bytes, attachSize, 4);
                    props.push_back(std::move(object));
                } else {
                    props.push_back(PstGenBinary(0x3701, a.data));
                }
                PstGenNodeParts ap;
                if (!m_ltp.BuildPc(props, ap, aSub, error)) return false;
                ap.subs.insert(ap.subs.end(), inner.begin(), inner.end());
                PstGenSubnode s{anid, 0, 0};
                if (!m_blocks.AddChunks(ap.heap, s.bidData, error)) return false;
                if (!m_blocks.AddSubnodes(ap.subs, s.bidSub, error)) return false;
                parts.subs.push_back(s);
            }
            PstGenLtp::Row row;
            row.rowId = anid;
            row.values = {PstGenLong(0x0E20, attachSize), PstGenText(m_f, 0x3704, a.filename),
                          PstGenLong(0x3705, method), PstGenLong(0x370B, 0xFFFFFFFFu)};
            rows.push_back(std::move(row));
        }
        PstGenNodeParts t;
        uint32_t tSub = 0x400;
        if (!m_ltp.BuildTc({0x0E200003, TextTag(0x3704), 0x37050003, 0x370B0003}, rows, t, tSub, error)) return false;
        PstGenSubnode s{kPstGenNidAttachTable, 0, 0};
        if (!m_blocks.AddChunks(t.heap, s.bidData, error)) return false;
        if (!m_blocks.AddSubnodes(t.subs, s.bidSub, error)) return false;
        parts.subs.push_back(s);
    }
    uint32_t size = static_cast<uint32_t>(m.body.size() + m.subject.size());
    for (const auto& a : m.attachments) size += static_cast<uint32_t>(a.data.size());

    std::vector<PstGenValue> props = {PstGenLong(0x0017, 1),
                                      PstGenText(m_f, 0x001A, m.messageClass),
                                      PstGenLong(0x0036, 0),
                                      PstGenText(m_f, 0x0037, m.subject),
                                      PstGenTime(0x0039, m.deliveryTime),
                                      PstGenText(m_f, 0x0042, m.senderName),
                                      PstGenText(m_f, 0x0064, "SMTP"),
                                      PstGenText(m_f, 0x0065, m.senderEmail),
                                      PstGenText(m_f, 0x0C1A, m.senderName),
                                      PstGenText(m_f, 0x0C1E, "SMTP"),
                                      PstGenText(m_f, 0x0C1F, m.senderEmail),
                                      PstGenText(m_f, 0x0E03, displayCc),
                                      PstGenText(m_f, 0x0E04, displayTo),
                                      PstGenTime(0x0E06, m.deliveryTime),
                                      PstGenLong(0x0E07, 0x1u | (m.attachments.empty() ? 0u : 0x10u)),
                                      PstGenLong(0x0E08, size),
                                      PstGenBool(0x0E1B, !m.attachments.empty()),
                                      PstGenText(m_f, 0x1000, m.body),
                                      PstGenTime(0x3007, m.deliveryTime),
                                      PstGenTime(0x3008, m.deliveryTime)};
    for (const auto& p : m.extraProps) {
        PstGenValue v = PstGenFromProp(m_f, p);
        auto same = std::find_if(props.begin(), props.end(), [&](const PstGenValue& x) { return x.id == v.id; });
        if (same != props.end()) *same = std::move(v);
        else props.push_back(std::move(v));
    }
    return m_ltp.BuildPc(props, parts, nextSub, error);
}

bool PstGenWriter::AddMessage(uint32_t nid, uint32_t folder, const PstGenMessage& m, std::string& error) {
    PstGenNodeParts parts;
    if (!BuildMessage(m, parts, 0, error)) return false;
    if (!AddNode(nid, m.parentNid ? m.parentNid : folder, parts, m.deleted, error)) return false;
    m_messageNids.push_back(nid);
    return true;
}

bool PstGenWriter::AddFolder(uint32_t nid, uint32_t parent, const std::string& name, const std::string& cls,
                             const std::vector<PstGenMessage>& messages, const std::vector<PstGenFolder>& subfolders,
                             std::string& error) {
    uint32_t live = 0;
    for (const auto& m : messages) live += m.deleted ? 0 : 1;
    if (!AddPcNode(nid, parent, FolderProps(name, cls, live, !subfolders.empty()), error)) return false;
    const uint32_t base = nid & ~0x1Fu;
    // Hierarchy table: one row per subfolder.
    std::vector<uint32_t> childNids;
    std::vector<PstGenLtp::Row> hrows;
    for (const auto& f : subfolders) {
        const uint32_t child = ((f.nidIndex ? f.nidIndex : m_nextFolder++) << 5) | kPstGenNidFolder;
        m_maxFolderIndex = std::max(m_maxFolderIndex, child >> 5);
        childNids.push_back(child);
        uint32_t count = 0;
        for (const auto& m : f.messages) count += m.deleted ? 0 : 1;
        PstGenLtp::Row row;
        row.rowId = child;
        row.values = FolderProps(f.name, f.containerClass, count, !f.subfolders.empty());
        hrows.push_back(std::move(row));
    }
    if (!AddTcNode(base | kPstGenNidHierarchy, {TextTag(0x3001), 0x36020003, 0x36030003, 0x360A000B, TextTag(0x3613)},
                   hrows, error))
        return false;
    // Contents table: one row per live message.
    std::vector<uint32_t> msgNids;
    std::vector<PstGenLtp::Row> crows;
    for (const auto& m : messages) {
        const uint32_t mnid = ((m.nidIndex ? m.nidIndex : m_nextMessage++) << 5) | kPstGenNidMessage;
        m_maxMessageIndex = std::max(m_maxMessageIndex, mnid >> 5);
        msgNids.push_back(mnid);
        if (m.deleted) continue;
        PstGenLtp::Row row;
        row.rowId = mnid;
        row.values = {PstGenLong(0x0017, 1),
                      PstGenText(m_f, 0x001A, m.messageClass),
                      PstGenLong(0x0036, 0),
                      PstGenText(m_f, 0x0037, m.subject),
                      PstGenText(m_f, 0x0042, m.senderName),
                      PstGenTime(0x0E06, m.deliveryTime),
                      PstGenLong(0x0E07, 0x1u | (m.attachments.empty() ? 0u : 0x10u)),
                      PstGenLong(0x0E08, static_cast<uint32_t>(m.body.size()))};
        crows.push_back(std::move(row));
    }
    if (!AddTcNode(base | kPstGenNidContents,
                   {0x00170003, TextTag(0x001A), 0x00360003, TextTag(0x0037), TextTag(0x0042), 0x0E060040, 0x0E070003,
                    0x0E080003},
                   crows, error))
        return false;
    if (!AddTcNode(base | kPstGenNidAssocContents, {TextTag(0x001A), 0x0E070003, TextTag(0x3001)}, {}, error))
        return false;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!AddMessage(msgNids[i], nid, messages[i], error)) return false;
    }
    for (size_t i = 0; i < subfolders.size(); ++i) {
        const auto& f = subfolders[i];
        if (!AddFolder(childNids[i], nid, f.name, f.containerClass, f.messages, f.subfolders, error)) return false;
    }
    return true;
}

bool PstGenWriter::Run(const std::filesystem::path& path, std::string& error, PstGenReport* report) {
    // Message store.
    std::vector<PstGenValue> store = {PstGenBinary(0x0FF9, m_storeUid), PstGenText(m_f, 0x3001, m_spec.storeName),
                                      PstGenLong(0x35DF, 0x1), PstGenBinary(0x35E0, EntryId(kPstGenNidTopOfFolders))};
    if (!AddPcNode(kPstGenNidStore, 0, store, error)) return false;
    // Name-to-id map: GUID stream (PSETID_Common), entry stream in the
    // order given, string stream of length-prefixed UTF-16 names.
    PstGenBytes guids = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    PstGenBytes entries, strings;
    for (const auto& n : m_spec.namedProps) {
        const bool isString = !n.name.empty();
        if (isString) {
            PstGenAppend(entries, strings.size(), 4);
            const PstGenBytes name = PstGenUtf16(n.name);
            PstGenAppend(strings, name.size(), 4);
            PstGenAppendBytes(strings, name);
            while (strings.size() % 4) strings.push_back(0);
        } else {
            PstGenAppend(entries, n.lid, 4);
        }
        PstGenAppend(entries, static_cast<uint32_t>(n.guid) << 1 | (isString ? 1u : 0u), 2);
        PstGenAppend(entries, n.index, 2);
    }
    std::vector<PstGenValue> names = {PstGenLong(0x0001, 251), PstGenBinary(0x0002, guids),
                                      PstGenBinary(0x0003, entries), PstGenBinary(0x0004, strings)};
    if (!AddPcNode(kPstGenNidNameMap, 0, names, error)) return false;
    // Root folder (its own parent) holding "Top of Personal Folders".
    PstGenFolder top;
    top.name = "Top of Personal Folders";
    top.containerClass.clear();
    top.subfolders = m_spec.folders;
    if (!AddPcNode(kPstGenNidRoot, kPstGenNidRoot, FolderProps("", "", 0, true), error)) return false;
    {
        PstGenLtp::Row row;
        row.rowId = kPstGenNidTopOfFolders;
        row.values = FolderProps(top.name, "", 0, !top.subfolders.empty());
        if (!AddTcNode((kPstGenNidRoot & ~0x1Fu) | kPstGenNidHierarchy,
                       {TextTag(0x3001), 0x36020003, 0x36030003, 0x360A000B, TextTag(0x3613)}, {row}, error))
            return false;
        if (!AddTcNode((kPstGenNidRoot & ~0x1Fu) | kPstGenNidContents, {TextTag(0x0037), 0x0E060040}, {}, error))
            return false;
        if (!AddTcNode((kPstGenNidRoot & ~0x1Fu) | kPstGenNidAssocContents, {TextTag(0x001A)}, {}, error)) return false;
    }
    if (!AddFolder(kPstGenNidTopOfFolders, kPstGenNidRoot, top.name, "", {}, top.subfolders, error)) return false;
    if (!Layout(error)) return false;

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_file.data()), static_cast<std::streamsize>(m_file.size()));
    if (!out) {
        error = "cannot write " + path.string();
        return false;
    }
    if (report) {
        report->fileSize = m_file.size();
        report->blockCount = m_blocks.blocks().size();
        report->messageNids = m_messageNids;
        std::map<uint64_t, const PstGenBlock*> byBid;
        for (const auto& b : m_blocks.blocks()) byBid[b.bid] = &b;
        for (const auto& n : m_nodes) {
            PstGenNodeInfo i;
            i.nid = n.nid;
            i.parentNid = n.parent;
            i.dataBid = n.bidData;
            i.dataOffset = byBid[n.bidData]->ib;
            i.dataSize = static_cast<uint32_t>(byBid[n.bidData]->data.size());
            i.deleted = n.deleted;
            report->nodes.push_back(i);
        }
    }
    if (report) {
        report->nbtRootOffset = m_report.nbtRootOffset;
        report->bbtRootOffset = m_report.bbtRootOffset;
        report->nbtLevels = m_report.nbtLevels;
        report->bbtLevels = m_report.bbtLevels;
    }
    return true;
}

bool PstGenWriter::Layout(std::string& error) {
    const auto crypt = m_spec.crypt;
    for (auto& b : m_blocks.blocks()) {
        const uint64_t total = PstGenAlign(b.data.size() + m_f.blockTrailer, 64);
        if (b.data.size() > m_f.maxBlockData) {
            error = "block over the largest size";
            return false;
        }
        b.ib = Alloc(total, 64);
        PstGenBytes blk = b.data;
        if (!b.internal) PstGenEncode(crypt, static_cast<uint32_t>(b.bid), blk.data(), blk.size());
        const uint32_t crc = PstGenCrc(blk.data(), blk.size());
        blk.resize(total, 0);
        const size_t t = total - m_f.blockTrailer;
        PstGenPut(blk, t, b.data.size(), 2);
        PstGenPut(blk, t + 2, PstGenSig(b.ib, b.bid), 2);
        if (m_f.unicode) {
            PstGenPut(blk, t + 4, crc, 4);
            PstGenPut(blk, t + 8, b.bid, 8);
        } else {
            PstGenPut(blk, t + 4, b.bid, 4);
            PstGenPut(blk, t + 8, crc, 4);
        }
        if (m_file.size() < b.ib + total) m_file.resize(b.ib + total, 0);
        std::copy(blk.begin(), blk.end(), m_file.begin() + static_cast<ptrdiff_t>(b.ib));
    }
    uint64_t nbtBid = 0, nbtIb = 0, bbtBid = 0, bbtIb = 0;
    BuildTree(true, nbtBid, nbtIb, m_report.nbtLevels);
    BuildTree(false, bbtBid, bbtIb, m_report.bbtLevels);
    m_report.nbtRootOffset = nbtIb;
    m_report.bbtRootOffset = bbtIb;

    // Allocation maps: one bit per 64 bytes of each span, set where used.
    const uint64_t eof = PstGenAlign(std::max<uint64_t>(m_cursor, kPstGenAmapFirst + 2 * kPstGenPageBytes),
                                     kPstGenPageBytes);
    m_file.resize(eof, 0);
    const uint64_t amaps = (eof - kPstGenAmapFirst + kPstGenAmapSpan - 1) / kPstGenAmapSpan;
    const size_t bitsAt = m_f.unicode ? 0 : 4;
    uint64_t freeBytes = 0, lastAmap = kPstGenAmapFirst;
    for (uint64_t k = 0; k < amaps; ++k) {
        const uint64_t amap = kPstGenAmapFirst + k * kPstGenAmapSpan;
        lastAmap = amap;
        PstGenBytes page(kPstGenPageBytes, 0);
        auto mark = [&](uint64_t off, uint64_t size) {
            for (uint64_t bit = (off - amap) / 64; bit < (off - amap + size + 63) / 64 && bit < 496 * 8; ++bit) {
                page[bitsAt + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
        };
        mark(amap, kPstGenPageBytes);
        if (k % 8 == 0) mark(amap + kPstGenPageBytes, kPstGenPageBytes);
        for (const auto& [off, size] : m_used) {
            if (off >= amap && off < amap + kPstGenAmapSpan) mark(off, size);
        }
        for (size_t i = 0; i < 496; ++i) {
            for (int bit = 0; bit < 8; ++bit) freeBytes += (page[bitsAt + i] & (0x80 >> bit)) ? 0 : 64;
        }
        auto finish = [&](PstGenBytes& pg, uint8_t ptype, uint64_t ib) {
            const size_t t = m_f.pageData;
            pg[t] = ptype;
            pg[t + 1] = ptype;
            PstGenPut(pg, t + 2, 0, 2);
            const uint32_t crc = PstGenCrc(pg.data(), m_f.pageData);
            if (m_f.unicode) {
                PstGenPut(pg, t + 4, crc, 4);
                PstGenPut(pg, t + 8, ib, 8);
            } else {
                PstGenPut(pg, t + 4, ib, 4);
                PstGenPut(pg, t + 8, crc, 4);
            }
            if (m_file.size() < ib + kPstGenPageBytes) m_file.resize(ib + kPstGenPageBytes, 0);
            std::copy(pg.begin(), pg.end(), m_file.begin() + static_cast<ptrdiff_t>(ib));
        };
        finish(page, kPstGenPtypeAmap, amap);
        if (k % 8 == 0) {
            PstGenBytes pmap(kPstGenPageBytes, 0);
            std::fill(pmap.begin() + static_cast<ptrdiff_t>(bitsAt),
                      pmap.begin() + static_cast<ptrdiff_t>(bitsAt + 496), 0xFF);
            finish(pmap, kPstGenPtypePmap, amap + kPstGenPageBytes);
        }
    }
    const uint64_t fileSize = m_file.size();

    // Header.
    PstGenBytes& h = m_file;
    const char magic[4] = {'!', 'B', 'D', 'N'};
    for (size_t i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(magic[i]);
    h[8] = 'S';
    h[9] = 'M';
    PstGenPut(h, 10, m_f.unicode ? 23 : 14, 2);
    PstGenPut(h, 12, 19, 2);
    h[14] = 1;
    h[15] = 1;
    std::array<uint32_t, 32> rgnid{};
    rgnid.fill(0x400);
    rgnid[3] = 0x4000;
    rgnid[8] = 0x8000;
    rgnid[kPstGenNidFolder] = std::max({0x400u, m_nextFolder, m_maxFolderIndex + 1});
    rgnid[kPstGenNidMessage] = std::max({0x10000u, m_nextMessage, m_maxMessageIndex + 1});
    const size_t rgnidAt = m_f.unicode ? 44 : 36;
    for (size_t i = 0; i < 32; ++i) PstGenPut(h, rgnidAt + 4 * i, rgnid[i], 4);
    if (m_f.unicode) {
        PstGenPut(h, 32, m_nextPageBid, 8);
        PstGenPut(h, 40, 0x4D4F5256, 4);
        PstGenPut(h, 184, fileSize, 8);
        PstGenPut(h, 192, lastAmap, 8);
        PstGenPut(h, 200, freeBytes, 8);
        PstGenPut(h, 208, 0, 8);
        PstGenPut(h, 216, nbtBid, 8);
        PstGenPut(h, 224, nbtIb, 8);
        PstGenPut(h, 232, bbtBid, 8);
        PstGenPut(h, 240, bbtIb, 8);
        h[248] = 0x02;
        std::fill(h.begin() + 256, h.begin() + 512, 0xFF);
        h[512] = 0x80;
        h[513] = static_cast<uint8_t>(crypt);
        PstGenPut(h, 516, m_blocks.nextBid(), 8);
        PstGenPut(h, 4, PstGenCrc(h.data() + 8, 471), 4);
        PstGenPut(h, 524, PstGenCrc(h.data() + 8, 516), 4);
    } else {
        PstGenPut(h, 24, m_blocks.nextBid(), 4);
        PstGenPut(h, 28, m_nextPageBid, 4);
        PstGenPut(h, 32, 0x4D4F5256, 4);
        PstGenPut(h, 168, fileSize, 4);
        PstGenPut(h, 172, lastAmap, 4);
        PstGenPut(h, 176, freeBytes, 4);
        PstGenPut(h, 180, 0, 4);
        PstGenPut(h, 184, nbtBid, 4);
        PstGenPut(h, 188, nbtIb, 4);
        PstGenPut(h, 192, bbtBid, 4);
        PstGenPut(h, 196, bbtIb, 4);
        h[200] = 0x02;
        std::fill(h.begin() + 204, h.begin() + 460, 0xFF);
        h[460] = 0x80;
        h[461] = static_cast<uint8_t>(crypt);
        PstGenPut(h, 4, PstGenCrc(h.data() + 8, 471), 4);
    }
    if (!m_f.unicode && fileSize > 0xFFFFFFFFull) {
        error = "file too large for the ANSI layout";
        return false;
    }
    return true;
}

}  // namespace

PstGenProp PstGenProp::Long(uint16_t id, int32_t v) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Long;
    p.number = v;
    return p;
}
PstGenProp PstGenProp::Bool(uint16_t id, bool v) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Bool;
    p.number = v ? 1 : 0;
    return p;
}
PstGenProp PstGenProp::Time(uint16_t id, uint64_t fileTime) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Time;
    p.number = static_cast<int64_t>(fileTime);
    return p;
}
PstGenProp PstGenProp::Text(uint16_t id, std::string v) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Text;
    p.text = std::move(v);
    return p;
}
PstGenProp PstGenProp::Raw(uint16_t id, uint16_t type, std::vector<uint8_t> v) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Raw;
    p.type = type;
    p.bytes = std::move(v);
    return p;
}
PstGenProp PstGenProp::Binary(uint16_t id, std::vector<uint8_t> v) {
    PstGenProp p;
    p.id = id;
    p.kind = Kind::Binary;
    p.bytes = std::move(v);
    return p;
}

uint32_t PstGenCrc(const uint8_t* data, size_t size) { return Crc32Update(0, data, size); }

uint16_t PstGenSignature(uint64_t ib, uint64_t bid) { return PstGenSig(ib, bid); }

void PstGenEncode(PstGenCrypt crypt, uint32_t key, uint8_t* data, size_t size) {
    if (crypt == PstGenCrypt::Permute) {
        for (size_t i = 0; i < size; ++i) data[i] = kPstGenCryptR[data[i]];
    } else if (crypt == PstGenCrypt::Cyclic) {
        const auto& inv = PstGenCryptI();
        auto w = static_cast<uint16_t>(key ^ (key >> 16));
        for (size_t i = 0; i < size; ++i) {
            auto b = static_cast<uint8_t>(data[i] + static_cast<uint8_t>(w));
            b = kPstGenCryptR[b];
            b = static_cast<uint8_t>(b + static_cast<uint8_t>(w >> 8));
            b = kPstGenCryptS[b];
            b = static_cast<uint8_t>(b - static_cast<uint8_t>(w >> 8));
            b = inv[b];
            b = static_cast<uint8_t>(b - static_cast<uint8_t>(w));
            data[i] = b;
            w = static_cast<uint16_t>(w + 1);
        }
    }
}

namespace {

// ---- deleting a node ----------------------------------------------------------

uint64_t PstGenGet(const PstGenBytes& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// Reads and rewrites the blocks of a PST of either layout through its own
// B-trees (the header gives the roots and the encoding): what HideNode
// needs to take a row out of a folder's contents table, on written files
// and on real ones alike.
class PstGenFileEditor {
public:
    struct Block {
        uint64_t bid = 0, ib = 0;
        uint32_t cb = 0;
        PstGenBytes data;  // decoded, for data blocks
        bool dirty = false;
    };

    PstGenFileEditor(std::fstream& f, PstGenFormat format) : m_f(f), m_fmt(PstGenFmt::For(format)) {}

    bool Open() {
        PstGenBytes header;
        if (!Read(0, 528, header)) return false;
        m_nbtRoot = PstGenGet(header, m_fmt.unicode ? 224 : 188, m_fmt.id);
        m_bbtRoot = PstGenGet(header, m_fmt.unicode ? 240 : 196, m_fmt.id);
        m_crypt = static_cast<PstGenCrypt>(header[m_fmt.unicode ? 513 : 461]);
        return true;
    }

    // The data and subnode-tree block ids of node nid; false when the NBT has no such node.
    bool FindNode(uint64_t nid, uint64_t& bidData, uint64_t& bidSub) {
        PstGenBytes page;
        size_t at = 0;
        if (!FindEntry(m_nbtRoot, nid, m_fmt.nbtEntry, ~uint64_t{0}, page, at)) return false;
        bidData = PstGenGet(page, at + m_fmt.id, m_fmt.id);
        bidSub = PstGenGet(page, at + 2 * m_fmt.id, m_fmt.id);
        return true;
    }

    // The data blocks of bid in order: the block itself, or the blocks its
    // XBLOCK (or XXBLOCK) lists; decoded.
    bool LoadData(uint64_t bid, std::vector<Block>& out, int depth = 0) {
        Block b;
        if (depth > 2 || !Load(bid, (bid & 2) == 0, b)) return false;
        if ((bid & 2) == 0) {
            out.push_back(std::move(b));
            return true;
        }
        if (b.data.size() < 8 || b.data[0] != 1) return false;
        const size_t count = PstGenGet(b.data, 2, 2);
        for (size_t i = 0; i < count; ++i)
            if (!LoadData(PstGenGet(b.data, 8 + i * m_fmt.id, m_fmt.id), out, depth + 1)) return false;
        return true;
    }

    // The data block id of subnode nid in the subnode tree bidSub; 0 when none.
    uint64_t SubnodeData(uint64_t bidSub, uint64_t nid, int depth = 0) {
        Block b;
        if (bidSub == 0 || depth > 4 || !Load(bidSub, false, b) || b.data.size() < 4 || b.data[0] != 2) return 0;
        const bool leaf = b.data[1] == 0;
        const size_t entry = leaf ? 3 * m_fmt.id : 2 * m_fmt.id;
        const size_t count = PstGenGet(b.data, 2, 2);
        uint64_t child = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = m_fmt.slHeader + i * entry;
            const uint64_t key = PstGenGet(b.data, at, m_fmt.id);
            if (leaf && key == nid) return PstGenGet(b.data, at + m_fmt.id, m_fmt.id);
            if (!leaf && key <= nid) child = PstGenGet(b.data, at + m_fmt.id, m_fmt.id);
        }
        return leaf ? 0 : SubnodeData(child, nid, depth + 1);
    }

    // Writes a block's data back in place (same size), encoded as the file
    // encodes data blocks, and makes its trailer's CRC again.
    bool Store(const Block& b) {
        PstGenBytes raw = b.data;
        if ((b.bid & 2) == 0) PstGenEncode(m_crypt, static_cast<uint32_t>(b.bid), raw.data(), raw.size());
        const uint64_t span = PstGenAlign(b.cb + m_fmt.blockTrailer, 64);
        const uint64_t crcAt = b.ib + span - m_fmt.blockTrailer + (m_fmt.unicode ? 4 : 8);
        PstGenBytes crc;
        PstGenPut(crc, 0, PstGenCrc(raw.data(), raw.size()), 4);
        return Write(b.ib, raw) && Write(crcAt, crc);
    }

private:
    bool Read(uint64_t at, size_t n, PstGenBytes& out) {
        out.assign(n, 0);
        m_f.clear();
        m_f.seekg(static_cast<std::streamoff>(at));
        m_f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        return m_f.good();
    }
    bool Write(uint64_t at, const PstGenBytes& bytes) {
        m_f.clear();
        m_f.seekp(static_cast<std::streamoff>(at));
        m_f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return m_f.good();
    }

    // Down a B-tree from the page at root to the leaf entry with key (leaf
    // entries of entryBytes, keys compared under mask): that page and the
    // entry's offset in it.
    bool FindEntry(uint64_t root, uint64_t key, size_t entryBytes, uint64_t mask, PstGenBytes& page, size_t& at) {
        const size_t cEntAt = m_fmt.btEntries, cLevelAt = cEntAt + 3;
        uint64_t ib = root;
        for (int level = 0; level < 16; ++level) {
            if (!Read(ib, kPstGenPageBytes, page)) return false;
            const size_t count = page[cEntAt];
            if (page[cLevelAt] == 0) {
                for (size_t i = 0; i < count; ++i)
                    if ((PstGenGet(page, i * entryBytes, m_fmt.id) & mask) == (key & mask)) {
                        at = i * entryBytes;
                        return true;
                    }
                return false;
            }
            uint64_t next = 0;
            for (size_t i = 0; i < count && PstGenGet(page, i * m_fmt.btEntry, m_fmt.id) <= key; ++i)
                next = PstGenGet(page, i * m_fmt.btEntry + 2 * m_fmt.id, m_fmt.id);
            if (next == 0) return false;
            ib = next;
        }
        return false;
    }

    // A block by id through the BBT; its data decoded when decode.
    bool Load(uint64_t bid, bool decode, Block& out) {
        PstGenBytes page;
        size_t at = 0;
        if (!FindEntry(m_bbtRoot, bid, m_fmt.bbtEntry, ~uint64_t{1}, page, at)) return false;
        out.bid = bid;
        out.ib = PstGenGet(page, at + m_fmt.id, m_fmt.id);
        out.cb = static_cast<uint32_t>(PstGenGet(page, at + 2 * m_fmt.id, 2));
        if (!Read(out.ib, out.cb, out.data)) return false;
        if (decode && m_crypt == PstGenCrypt::Permute) {
            for (uint8_t& x : out.data) x = PstGenCryptI()[x];
        } else if (decode && m_crypt == PstGenCrypt::Cyclic) {
            PstGenEncode(m_crypt, static_cast<uint32_t>(bid), out.data.data(), out.data.size());  // its own inverse
        }
        return true;
    }

    std::fstream& m_f;
    PstGenFmt m_fmt;
    uint64_t m_nbtRoot = 0, m_bbtRoot = 0;
    PstGenCrypt m_crypt = PstGenCrypt::None;
};

// An allocation of a heap on node: its page and its byte range there.
struct PstGenAlloc {
    size_t page = 0, start = 0, end = 0;
};

bool PstGenFindAlloc(const std::vector<PstGenFileEditor::Block>& pages, uint64_t hid, PstGenAlloc& out) {
    const size_t page = hid >> 16, index = (hid >> 5) & 0x7FF;
    if ((hid & 0x1F) != 0 || page >= pages.size() || index == 0) return false;
    const PstGenBytes& d = pages[page].data;
    const size_t map = PstGenGet(d, 0, 2);
    if (map + 4 + 2 * (index + 1) > d.size() || index > PstGenGet(d, map, 2)) return false;
    out = {page, PstGenGet(d, map + 2 + 2 * index, 2), PstGenGet(d, map + 4 + 2 * index, 2)};
    return out.start <= out.end && out.end <= map;
}

// Takes n bytes at offset at out of allocation hid: the allocations after
// it on its page move down, their offsets with them; the page map stays.
void PstGenCutAlloc(std::vector<PstGenFileEditor::Block>& pages, uint64_t hid, size_t at, size_t n) {
    PstGenFileEditor::Block& page = pages[hid >> 16];
    PstGenBytes& d = page.data;
    const size_t map = PstGenGet(d, 0, 2), count = PstGenGet(d, map, 2), index = (hid >> 5) & 0x7FF;
    const size_t used = PstGenGet(d, map + 4 + 2 * count, 2);
    std::copy(d.begin() + static_cast<ptrdiff_t>(at + n), d.begin() + static_cast<ptrdiff_t>(used),
              d.begin() + static_cast<ptrdiff_t>(at));
    std::fill(d.begin() + static_cast<ptrdiff_t>(used - n), d.begin() + static_cast<ptrdiff_t>(used), uint8_t{0});
    for (size_t i = index; i <= count; ++i) PstGenPut(d, map + 4 + 2 * i, PstGenGet(d, map + 4 + 2 * i, 2) - n, 2);
    page.dirty = true;
}

// One record of a table's row index: the leaf allocation that holds it,
// its place there, the row id and the row's position in the matrix.
struct PstGenRowRecord {
    uint64_t leaf = 0;
    size_t at = 0;
    uint64_t rowId = 0, row = 0;
};

bool PstGenRowRecords(const std::vector<PstGenFileEditor::Block>& pages, uint64_t hid, int levels, size_t rowBytes,
                      std::vector<PstGenRowRecord>& out) {
    PstGenAlloc a;
    if (levels < 0 || !PstGenFindAlloc(pages, hid, a)) return false;
    const PstGenBytes& d = pages[a.page].data;
    const size_t entry = levels == 0 ? 4 + rowBytes : 8;
    for (size_t at = a.start; at + entry <= a.end; at += entry) {
        if (levels == 0) out.push_back({hid, at - a.start, PstGenGet(d, at, 4), PstGenGet(d, at + 4, rowBytes)});
        else if (!PstGenRowRecords(pages, PstGenGet(d, at + 4, 4), levels - 1, rowBytes, out)) return false;
    }
    return true;
}

// Takes nid's row out of the contents table of folder folderNid, as a PST
// writer does when it deletes an item: its row-index record goes, the
// matrix's last row moves into its place (its record follows it) and the
// matrix loses its last row (a matrix kept in a subnode keeps its size, the
// row zeroed). Nothing to do, and true, when the folder has no contents
// table or the table does not list nid.
bool RemoveContentsRow(std::fstream& f, PstGenFormat format, uint64_t folderNid, uint64_t nid, std::string& error) {
    const PstGenFmt fmt = PstGenFmt::For(format);
    PstGenFileEditor file(f, format);
    uint64_t bidData = 0, bidSub = 0;
    if (!file.Open()) {
        error = "cannot read the header";
        return false;
    }
    if (!file.FindNode((folderNid & ~uint64_t{0x1F}) | kPstGenNidContents, bidData, bidSub)) return true;
    std::vector<PstGenFileEditor::Block> heap;
    PstGenAlloc info;
    if (!file.LoadData(bidData, heap) || heap[0].data.size() < 8 || heap[0].data[3] != 0x7C ||
        !PstGenFindAlloc(heap, PstGenGet(heap[0].data, 4, 4), info) || info.end - info.start < 22) {
        error = "the contents table of folder " + std::to_string(folderNid) + " cannot be read";
        return false;
    }
    const PstGenBytes& tc = heap[info.page].data;
    const size_t rowSize = PstGenGet(tc, info.start + 8, 2);
    const uint64_t hidIndex = PstGenGet(tc, info.start + 10, 4), hnidRows = PstGenGet(tc, info.start + 14, 4);
    PstGenAlloc bth;
    std::vector<PstGenRowRecord> records;
    if (!PstGenFindAlloc(heap, hidIndex, bth) ||
        !PstGenRowRecords(heap, PstGenGet(heap[bth.page].data, bth.start + 4, 4), heap[bth.page].data[bth.start + 3],
                          fmt.rowIndexEnt, records)) {
        error = "the row index of folder " + std::to_string(folderNid) + " cannot be read";
        return false;
    }
    const auto gone = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.rowId == nid; });
    if (gone == records.end()) return true;
    const size_t n = records.size(), row = gone->row, last = n - 1;
    const auto moved = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.row == last; });

    // The last row into the freed place.
    std::vector<PstGenFileEditor::Block> matrix;
    PstGenAlloc rows;
    const bool inHeap = (hnidRows & 0x1F) == 0;
    if (hnidRows != 0 && inHeap && PstGenFindAlloc(heap, hnidRows, rows) && rows.end - rows.start >= n * rowSize) {
        PstGenBytes& d = heap[rows.page].data;
        std::copy_n(d.begin() + static_cast<ptrdiff_t>(rows.start + last * rowSize), rowSize,
                    d.begin() + static_cast<ptrdiff_t>(rows.start + row * rowSize));
    } else if (hnidRows != 0 && !inHeap && file.LoadData(file.SubnodeData(bidSub, hnidRows), matrix)) {
        // Each block holds whole rows.
        std::vector<std::pair<size_t, size_t>> places;
        for (size_t b = 0; b < matrix.size() && rowSize != 0; ++b)
            for (size_t at = 0; at + rowSize <= matrix[b].data.size(); at += rowSize) places.emplace_back(b, at);
        if (places.size() >= n) {
            const auto [lb, la] = places[last];
            const auto [rb, ra] = places[row];
            std::copy_n(matrix[lb].data.begin() + static_cast<ptrdiff_t>(la), rowSize,
                        matrix[rb].data.begin() + static_cast<ptrdiff_t>(ra));
            std::fill_n(matrix[lb].data.begin() + static_cast<ptrdiff_t>(la), rowSize, uint8_t{0});
            matrix[lb].dirty = matrix[rb].dirty = true;
        }
    }
    if (moved != records.end() && moved != gone) {
        PstGenAlloc a;
        PstGenFindAlloc(heap, moved->leaf, a);
        PstGenPut(heap[a.page].data, a.start + moved->at + 4, row, fmt.rowIndexEnt);
        heap[a.page].dirty = true;
    }
    PstGenAlloc leaf;
    PstGenFindAlloc(heap, gone->leaf, leaf);
    PstGenCutAlloc(heap, gone->leaf, leaf.start + gone->at, 4 + fmt.rowIndexEnt);
    if (hnidRows != 0 && inHeap && PstGenFindAlloc(heap, hnidRows, rows) && rows.end - rows.start >= n * rowSize)
        PstGenCutAlloc(heap, hnidRows, rows.start + last * rowSize, rowSize);
    if (n == 1) {
        // An empty table names no row index leaf and no matrix.
        const uint64_t userRoot = PstGenGet(heap[0].data, 4, 4);
        if (PstGenFindAlloc(heap, userRoot, info)) PstGenPut(heap[info.page].data, info.start + 14, 0, 4);
        if (PstGenFindAlloc(heap, hidIndex, bth)) PstGenPut(heap[bth.page].data, bth.start + 4, 0, 4);
        heap[info.page].dirty = heap[bth.page].dirty = true;
    }
    for (const auto* blocks : {&heap, &matrix})
        for (const PstGenFileEditor::Block& b : *blocks)
            if (b.dirty && !file.Store(b)) {
                error = "cannot write block " + std::to_string(b.bid);
                return false;
            }
    return true;
}

// Moves nid's entry out of the live part of its NBT leaf page (just behind
// cEnt) and makes the page's CRC again; parentNid: the entry's nidParent.
bool DropLeafEntry(std::fstream& f, PstGenFormat format, const PstGenReport& report, uint64_t nid, uint64_t& parentNid,
                   std::string& error) {
    const bool unicode = format == PstGenFormat::Unicode;
    const size_t idBytes = unicode ? 8 : 4, entryBytes = unicode ? 32 : 16, btEntryBytes = unicode ? 24 : 12;
    const size_t cEntAt = unicode ? 488 : 496, cLevelAt = cEntAt + 3;
    const size_t crcAt = unicode ? 500 : 508, crcBytes = unicode ? 496 : 500;
    const auto id = [&](const PstGenBytes& page, size_t at) {
        uint64_t v = 0;
        for (size_t b = 0; b < idBytes; ++b) v |= static_cast<uint64_t>(page[at + b]) << (8 * b);
        return v;
    };
    PstGenBytes page(512);
    uint64_t pageAt = report.nbtRootOffset;
    // Down the index levels to the leaf whose key range holds nid.
    for (uint32_t level = 0; level < report.nbtLevels; ++level) {
        f.seekg(static_cast<std::streamoff>(pageAt));
        f.read(reinterpret_cast<char*>(page.data()), 512);
        if (!f.good()) {
            error = "cannot read the page at " + std::to_string(pageAt);
            return false;
        }
        if (page[cLevelAt] == 0) break;
        uint64_t next = 0;
        for (size_t i = 0; i < page[cEntAt] && id(page, i * btEntryBytes) <= nid; ++i)
            next = id(page, i * btEntryBytes + 2 * idBytes);
        if (next == 0) {
            error = "no NBT page holds the node";
            return false;
        }
        pageAt = next;
    }
    const size_t cEnt = page[cEntAt];
    size_t at = cEnt;
    for (size_t i = 0; i < cEnt; ++i)
        if (id(page, i * entryBytes) == nid) at = i;
    if (page[cLevelAt] != 0 || at >= cEnt) {
        error = "the node is not in its leaf page";
        return false;
    }
    const PstGenBytes entry(page.begin() + at * entryBytes, page.begin() + (at + 1) * entryBytes);
    parentNid = PstGenGet(entry, 3 * idBytes, 4);
    std::copy(page.begin() + (at + 1) * entryBytes, page.begin() + cEnt * entryBytes, page.begin() + at * entryBytes);
    std::copy(entry.begin(), entry.end(), page.begin() + (cEnt - 1) * entryBytes);
    page[cEntAt] = static_cast<uint8_t>(cEnt - 1);
    PstGenPut(page, crcAt, PstGenCrc(page.data(), crcBytes), 4);
    f.seekp(static_cast<std::streamoff>(pageAt));
    f.write(reinterpret_cast<const char*>(page.data()), 512);
    if (!f.good()) {
        error = "cannot write the page at " + std::to_string(pageAt);
        return false;
    }
    return true;
}

}  // namespace

bool DropNodeEntry(const std::filesystem::path& path, PstGenFormat format, const PstGenReport& report, uint64_t nid,
                   std::string& error) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint64_t parentNid = 0;
    return DropLeafEntry(f, format, report, nid, parentNid, error);
}

bool HideNode(const std::filesystem::path& path, PstGenFormat format, const PstGenReport& report, uint64_t nid,
              std::string& error) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint64_t parentNid = 0;
    return DropLeafEntry(f, format, report, nid, parentNid, error) &&
           (parentNid == 0 || RemoveContentsRow(f, format, parentNid, nid, error));
}

bool Write(const std::filesystem::path& path, const PstGenSpec& spec, std::string& error, PstGenReport* report) {
    PstGenWriter writer(spec);
    return writer.Run(path, error, report);
}

}  // namespace morvane::test
