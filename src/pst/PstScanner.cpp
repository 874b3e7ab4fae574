// The raw scan of a PST file: one sequential read of the file looking at
// every pass offset of each 512-byte step, the sorted entry lists, the
// found-node tree and the encryption guess.
#include "pst/PstScanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstLiveCheck.h"
#include "pst/PstLiveTree.h"

namespace morvane::pst {

namespace {
namespace pst_scanner {

// Start of each pass, in 16-byte units after kPstScanFirstOffset.
template <class Layout>
constexpr std::array<uint64_t, kPstScanPasses> kPassStarts =
    Layout::kKind == PstKind::Unicode ? std::array<uint64_t, kPstScanPasses>{0, 4, 8, 12, 16, 20, 24, 28, 30, 31}
                                      : std::array<uint64_t, kPstScanPasses>{0, 2, 4, 8, 12, 16, 20, 24, 28, 30};
constexpr uint64_t kPassUnit = 16;

// A step of step number i looks at the bytes from kWindowStart + 512 i:
// the page that ends 16 bytes after the first pass offset, and 512 bytes
// more for the later pass offsets. The chunk buffer holds one page more
// than its steps so that the last step's window fits.
constexpr uint64_t kWindowStart = kPstScanFirstOffset + kPassUnit - kPstPageBytes;  // 0x4600
constexpr size_t kPassOffset = kPstScanFirstOffset - kWindowStart;                  // 0x1F0
constexpr size_t kChunkTail = kPstPageBytes;

// The trailer of a page lies 496 bytes after its start, where pass 0 looks.
constexpr size_t kPageToPassOffset = 496;

// Page trailer marks and the leaf page's fixed counts.
template <class Layout>
constexpr uint8_t kLeafCEntMax = static_cast<uint8_t>(Layout::kMaxNbtEntries);
template <class Layout>
constexpr uint8_t kLeafCbEnt = static_cast<uint8_t>(Layout::kNbtEntryBytes);

// The window in which a rebuilt block offset must lie around S.
constexpr uint64_t kIbBelow = 160;
constexpr uint64_t kIbAbove = 4;

// Progress: a file-bar step after this many leaf pages / block candidates,
// and while building nodes after this many entries of each list.
constexpr uint64_t kLeafPagesPerStep = 100;
constexpr uint64_t kCandidatesPerStep = 50;
constexpr size_t kRootEntriesPerStep = 40;
constexpr size_t kChildEntriesPerStep = 50;

// Encryption sampling: heap-on-node headers of a property and a table
// context as stored plain and under the permute coding.
constexpr int kCryptSamples = 5;
constexpr size_t kSampleBytes = 16;
constexpr size_t kSigWord = 2;    // bSig, bClientSig
constexpr size_t kRootWord = 4;   // low half of hidUserRoot
constexpr size_t kItemWord = 12;  // bType, cbKey of the first heap item
constexpr size_t kCyclicMinBytes = 5;

struct HeapShape {
    uint16_t sig, item, root;
};
constexpr HeapShape kPlainShapes[] = {{0xBCEC, 0x02B5, 0x0020}, {0x7CEC, 0x04B5, 0x0040}};
constexpr HeapShape kPermutedShapes[] = {{0x93FF, 0x13A6, 0x414C}, {0x1CFF, 0xA8A6, 0x41AA}};

template <size_t N>
bool MatchesShape(std::span<const uint8_t> b, const HeapShape (&shapes)[N]) {
    for (const HeapShape& s : shapes) {
        if (bytes::Le16(b, kSigWord) == s.sig && bytes::Le16(b, kItemWord) == s.item &&
            bytes::Le16(b, kRootWord) == s.root)
            return true;
    }
    return false;
}

// Leaf entries whose four fields carry one value are filler.
bool IsFiller(const PstNbtEntry& e) {
    return e.nid != 0 && e.nid == e.bidData && e.nid == e.bidSub && e.nidParent == e.nid;
}

// The first of several found nodes in a pre-order walk. Nodes are only ever
// appended at the end of their sibling list and after their parent, so
// sibling order is record order and the walk's order is the lexicographic
// order of the record paths from the top level down.
PstRef PreOrderFirst(const PstIndex& index, const std::vector<PstRef>& refs) {
    PstRef best = kPstNone;
    std::vector<PstRef> bestPath, path;
    for (const PstRef r : refs) {
        path.clear();
        for (PstRef cur = r; cur != kPstNone && path.size() <= index.found.size();
             cur = index.found[static_cast<size_t>(cur)].parent)
            path.push_back(cur);
        std::reverse(path.begin(), path.end());
        if (best == kPstNone ||
            std::lexicographical_compare(path.begin(), path.end(), bestPath.begin(), bestPath.end())) {
            best = r;
            bestPath = path;
        }
    }
    return best;
}

}  // namespace pst_scanner
}  // namespace

bool PstBlockOffsetFromTrailer(uint64_t s, uint16_t wSig, uint64_t bid, uint64_t& ib) {
    const uint64_t low = s >= pst_scanner::kIbBelow ? s - pst_scanner::kIbBelow + 1 : 0;  // smallest ib in the window
    const uint64_t high = s + pst_scanner::kIbAbove;
    const uint64_t bidFold = (bid ^ (bid >> 16)) & 0xFFFF;
    // S's own 64 KiB window first, then the neighbour the window reaches into.
    const uint64_t windows[] = {s >> 16, low >> 16, high >> 16};
    for (size_t i = 0; i < std::size(windows); ++i) {
        const uint64_t w = windows[i];
        if (i > 0 && w == (s >> 16)) continue;
        const uint64_t candidate = (w << 16) | ((wSig ^ bidFold ^ (w & 0xFFFF)) & 0xFFF0);
        if (candidate >= low && candidate <= high) {
            ib = candidate;
            return true;
        }
    }
    return false;
}

template <class Layout>
bool CPstScanner<Layout>::Stopped() {
    if (!m_stopped && m_sink->StopRequested()) m_stopped = true;
    return m_stopped;
}

template <class Layout>
void CPstScanner<Layout>::SetFile(int position) {
    m_filePos = position;
    if (!Stopped()) m_sink->FileProgress(position);
}

template <class Layout>
void CPstScanner<Layout>::SetOverall(int position) {
    m_overallPos = position;
    if (!Stopped()) m_sink->OverallProgress(position);
}

template <class Layout>
void CPstScanner<Layout>::StepFile() {
    // A bar stepped past its end starts over, as a stepped progress bar does.
    int next = m_filePos + 1;
    if (next > kPstScanFileRange) next %= kPstScanFileRange;
    SetFile(next);
}

template <class Layout>
void CPstScanner<Layout>::StepOverall() {
    SetOverall(std::min(m_overallPos + 1, kPstScanOverallRange));
}

template <class Layout>
void CPstScanner<Layout>::ClearLists() {
    m_rootEntries.clear();
    m_childEntries.clear();
    m_liveNodes.clear();
    m_refusedLeaves.clear();
}

template <class Layout>
void CPstScanner<Layout>::ClearScanResults(PstIndex& index) {
    index.blocks.clear();
    index.blockById.clear();
    index.found.clear();
    index.foundFirst = index.foundLast = kPstNone;
    index.live.clear();
    index.liveById.clear();
    index.liveFirst = index.liveLast = kPstNone;
    index.liveUnread.clear();
    index.liveLeaves.clear();
    index.namedProps.clear();
    index.cryptMethod = kPstCryptNone;
}

template <class Layout>
bool CPstScanner<Layout>::AddRootEntry(uint64_t nid, uint64_t bidData, uint64_t bidSub, bool keyDamaged) {
    std::vector<PstNbtEntry>& versions = m_rootEntries[nid];
    for (const PstNbtEntry& e : versions) {
        if (e.bidData == bidData && e.bidSub == bidSub) return false;  // an exact repeat
    }
    PstNbtEntry entry{nid, bidData, bidSub, 0, versions.empty() ? 1 : 0, false, keyDamaged};
    versions.push_back(entry);
    ++m_stats.entries;
    return true;
}

template <class Layout>
bool CPstScanner<Layout>::AddChildEntry(uint64_t nid, uint64_t bidData, uint64_t bidSub, uint64_t nidParent,
                                        bool keyDamaged) {
    if (nidParent == nid) nidParent = 0;  // names itself as parent; stays in this list
    std::vector<PstNbtEntry>& versions = m_childEntries[nid];
    for (const PstNbtEntry& e : versions) {
        if (e.nidParent == nidParent && e.bidData == bidData && e.bidSub == bidSub) return false;
    }
    PstNbtEntry entry{nid, bidData, bidSub, nidParent, 1, false, keyDamaged};
    if (versions.empty()) {
        versions.push_back(entry);
    } else if (versions.front().nidParent != nidParent) {
        versions.insert(versions.begin(), entry);  // another parent: before the id's first entry
    } else {
        entry.firstVersion = 0;
        versions.push_back(entry);
    }
    ++m_stats.entries;
    return true;
}

template <class Layout>
std::vector<PstNbtEntry> CPstScanner<Layout>::RootEntries() const {
    std::vector<PstNbtEntry> out;
    for (const auto& [nid, versions] : m_rootEntries) out.insert(out.end(), versions.begin(), versions.end());
    return out;
}

template <class Layout>
std::vector<PstNbtEntry> CPstScanner<Layout>::ChildEntries() const {
    std::vector<PstNbtEntry> out;
    for (const auto& [nid, versions] : m_childEntries) out.insert(out.end(), versions.begin(), versions.end());
    return out;
}

template <class Layout>
void CPstScanner<Layout>::TakeEntry(const PstNbtEntry& e) {
    if (e.nidParent == 0) AddRootEntry(e.nid, e.bidData, e.bidSub, e.keyDamaged);
    else AddChildEntry(e.nid, e.bidData, e.bidSub, e.nidParent, e.keyDamaged);
}

template <class Layout>
void CPstScanner<Layout>::TakeLeafPage(const uint8_t* page, uint64_t pageOffset, size_t pass,
                                       std::vector<PassFinds>& later) {
    constexpr size_t w = Layout::kIdBytes;
    const std::span<const uint8_t> area(page, Layout::kMaxNbtEntries * Layout::kNbtEntryBytes);
    // A page of the file's own tree refused for its checksum: a key among
    // its entries outside the page's range is a damaged one (entries behind
    // cEnt are the page's past and may lie anywhere).
    const auto refused = m_refusedLeaves.find(pageOffset);
    const size_t cEnt = page[Layout::kPageCEnt];
    // The whole entry area, not only cEnt entries: a page that shrank keeps
    // its former entries behind cEnt.
    for (size_t i = 0; i < Layout::kMaxNbtEntries; ++i) {
        const size_t at = i * Layout::kNbtEntryBytes;
        PstNbtEntry e;
        e.nid = bytes::LeN<w>(area, at);
        e.bidData = bytes::LeN<w>(area, at + w);
        e.bidSub = bytes::LeN<w>(area, at + 2 * w);
        e.nidParent = bytes::Le32(area, at + 3 * w);
        if (e.nid == 0 && e.bidData == 0) break;
        if (pst_scanner::IsFiller(e)) continue;
        if (refused != m_refusedLeaves.end() && i < cEnt)
            e.keyDamaged = e.nid < refused->second.first || e.nid >= refused->second.second;
        if (pass == 0) TakeEntry(e);
        else later[pass].entries.push_back(e);
    }
    if (++m_stats.leafPages % pst_scanner::kLeafPagesPerStep == 0) StepFile();
}

template <class Layout>
void CPstScanner<Layout>::ScanStep(const uint8_t* window, uint64_t step, uint64_t fileSize, PstIndex& index,
                                   std::vector<PassFinds>& later) {
    constexpr bool unicode = Layout::kKind == PstKind::Unicode;
    for (size_t pass = 0; pass < kPstScanPasses; ++pass) {
        const uint64_t k = pst_scanner::kPassStarts<Layout>[pass];
        const uint64_t p = kPstScanFirstOffset + step * kPstPageBytes + k * pst_scanner::kPassUnit;
        if (p > fileSize) continue;  // this pass has ended
        const size_t rel = pst_scanner::kPassOffset + static_cast<size_t>(k * pst_scanner::kPassUnit);
        const std::span<const uint8_t> t(window + rel, pst_scanner::kPassUnit);
        const uint8_t* page = window + rel - pst_scanner::kPageToPassOffset;
        uint32_t cb = 0;
        uint16_t wSig = 0;
        uint64_t bid = 0;
        if constexpr (unicode) {
            if (t[0] == kPstPageNbt && t[1] == kPstPageNbt) {
                // Page bytes 488..491 lie 8 bytes before the trailer.
                const uint8_t* c = page + Layout::kPageCEnt;
                if (c[0] <= pst_scanner::kLeafCEntMax<Layout> && c[1] == pst_scanner::kLeafCEntMax<Layout> &&
                    c[2] == pst_scanner::kLeafCbEnt<Layout> && c[3] == 0)
                    TakeLeafPage(page, p - pst_scanner::kPageToPassOffset, pass, later);
                continue;
            }
            cb = bytes::Le16(t, 0);
            wSig = bytes::Le16(t, 2);
            bid = bytes::Le64(t, 8);
        } else {
            if (t[1] == pst_scanner::kLeafCEntMax<Layout> && t[2] == pst_scanner::kLeafCbEnt<Layout> && t[3] == 0) {
                if (t[4] == kPstPageNbt && t[5] == kPstPageNbt && t[0] <= t[1])
                    TakeLeafPage(page, p - pst_scanner::kPageToPassOffset, pass, later);
                continue;
            }
            cb = bytes::Le16(t, 4);
            wSig = bytes::Le16(t, 6);
            bid = bytes::Le32(t, 8);
        }
        if (bid == 0 || wSig == 0 || cb == 0 || cb > kPstMaxBlockData) continue;
        const uint64_t s = p - cb;
        uint64_t ib = 0;
        if (!PstBlockOffsetFromTrailer(s, wSig, bid, ib)) continue;
        if (++m_stats.blockCandidates % pst_scanner::kCandidatesPerStep == 0) StepFile();
        if (wSig != PstComputeSig(ib, bid)) continue;
        ++m_stats.blocksAccepted;
        const PstBlockRef block{bid, ib, cb, kPstNone};
        if (pass == 0) index.AddBlock(block);
        else later[pass].blocks.push_back(block);
    }
}

template <class Layout>
bool CPstScanner<Layout>::ScanPasses(const PstFile& file, PstIndex& index) {
    const uint64_t fileSize = file.Size();
    m_stats.fileSize = fileSize;
    // Steps of pass 0 (the longest): its offsets up to the end of the file.
    const uint64_t steps = fileSize < kPstScanFirstOffset ? 0 : (fileSize - kPstScanFirstOffset) / kPstPageBytes + 1;
    // Pass 0's finds go straight in; the others wait for the passes before.
    std::vector<PassFinds> later(kPstScanPasses);
    // No larger than the file needs: small files are scanned often (tests, fuzzing).
    const size_t chunkSteps = static_cast<size_t>(std::min<uint64_t>(m_chunkSteps, std::max<uint64_t>(steps, 1)));
    const size_t chunkBytes = chunkSteps * kPstPageBytes;
    std::vector<uint8_t> buffer(chunkBytes + pst_scanner::kChunkTail, 0);
    uint64_t bufferStart = pst_scanner::kWindowStart;
    size_t valid = 0;  // bytes of buffer read from the file; zeros after them
    int overallShown = 0;
    for (uint64_t first = 0; first < steps; first += chunkSteps) {
        if (first == 0) {
            valid = file.ReadAt(bufferStart, buffer.data(), buffer.size());
            m_stats.bytesRead += valid;
        } else {
            // The last page of the chunk opens the next one.
            std::memmove(buffer.data(), buffer.data() + chunkBytes, pst_scanner::kChunkTail);
            bufferStart += chunkBytes;
            const bool full = valid == buffer.size();
            valid = valid > chunkBytes ? valid - chunkBytes : 0;
            if (full) {
                const size_t n = file.ReadAt(bufferStart + pst_scanner::kChunkTail,
                                             buffer.data() + pst_scanner::kChunkTail, chunkBytes);
                m_stats.bytesRead += n;
                valid += n;
            }
        }
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(valid), buffer.end(), uint8_t{0});
        const uint64_t end = std::min<uint64_t>(steps, first + chunkSteps);
        for (uint64_t step = first; step < end; ++step) {
            if (Stopped()) return false;
            ScanStep(buffer.data() + (step - first) * kPstPageBytes, step, fileSize, index, later);
            // The overall bar moves as the ten passes would, one step per
            // tenth of the file.
            const int overall = static_cast<int>((step + 1) * kPstScanPasses / steps);
            while (overallShown < overall) {
                ++overallShown;
                StepOverall();
            }
        }
    }
    if (Stopped()) return false;
    for (size_t pass = 1; pass < kPstScanPasses; ++pass) {
        for (const PstNbtEntry& e : later[pass].entries) TakeEntry(e);
        for (const PstBlockRef& b : later[pass].blocks) index.AddBlock(b);
        later[pass] = PassFinds{};
    }
    // A file too small for any step still counts its ten passes.
    while (overallShown < static_cast<int>(kPstScanPasses)) {
        ++overallShown;
        StepOverall();
    }
    return !Stopped();
}

namespace {
namespace pst_scanner {

// Whether the block's trailer holds and carries a checksum of its data (a
// trailer without one, stored as 0, proves nothing here).
template <class Layout>
bool ChecksumHolds(const PstFile& file, const PstBlockRef& b) {
    std::vector<uint8_t> raw(PstBlockSpan<Layout>(b.size));
    if (!file.ReadExact(b.offset, raw.data(), raw.size())) return false;
    const size_t crcAt = raw.size() - Layout::kBlockTrailerBytes + Layout::kBlockTrailerCrc;
    return bytes::Le32(raw, crcAt) != 0 && CheckBlockTrailer<Layout>(raw, b.offset, b.size, b.bid) == PstFault::None;
}

// Block ids are never reused, so two blocks found with one id are the same
// block or one of them is not a block at all: bytes that happen to look like
// a trailer (a B-tree page's entries can). When the block found first fails
// its checksum and a later one passes, the earliest that passes takes its
// place and the ones that fail are dropped. Ids whose blocks all fail, or
// whose first passes, keep their blocks as found. Only ids found more than
// once are read.
template <class Layout>
void PreferChecksummedCopies(const PstFile& file, PstIndex& index) {
    for (const auto& [bid, firstRef] : index.blockById) {
        PstBlockRef& first = index.blocks[static_cast<size_t>(firstRef)];
        if (first.nextCopy == kPstNone || ChecksumHolds<Layout>(file, first)) continue;
        // The chain holds the later copies newest first.
        std::vector<PstRef> copies;
        for (PstRef c = first.nextCopy; c != kPstNone && copies.size() < index.blocks.size();
             c = index.blocks[static_cast<size_t>(c)].nextCopy)
            copies.push_back(c);
        std::vector<PstRef> holding;
        for (auto it = copies.rbegin(); it != copies.rend(); ++it)
            if (ChecksumHolds<Layout>(file, index.blocks[static_cast<size_t>(*it)])) holding.push_back(*it);
        if (holding.empty()) continue;
        const PstBlockRef& good = index.blocks[static_cast<size_t>(holding.front())];
        first.offset = good.offset;
        first.size = good.size;
        // The other holding copies stay chained, in their order of discovery
        // reversed as before.
        PstRef chain = kPstNone;
        for (size_t i = 1; i < holding.size(); ++i) {
            index.blocks[static_cast<size_t>(holding[i])].nextCopy = chain;
            chain = holding[i];
        }
        first.nextCopy = chain;
    }
}

// The BBT root and the file's size as its header records them, and the
// file's own size (values that cannot be read stay 0).
template <class Layout>
void ReadHeaderPlaces(const PstFile& file, PstIndex& index) {
    constexpr size_t w = Layout::kIdBytes;
    uint8_t raw[2 * w] = {};
    const std::span<const uint8_t> bytes(raw);
    index.fileSize = file.Size();
    if (file.ReadExact(Layout::kHeaderBbtBid, raw, sizeof raw)) {
        index.bbtRootBid = bytes::LeN<w>(bytes, 0);
        index.bbtRoot = bytes::LeN<w>(bytes, w);
    }
    if (file.ReadExact(Layout::kHeaderFileEof, raw, w)) index.headerFileEof = bytes::LeN<w>(bytes, 0);
}

// The offset the file's own block B-tree (BBT) gives bid: a search from its
// root page down to the leaf whose key range holds bid, each page checked
// (its trailer, a level one below its parent's, its entry size and count)
// before it is used. nullopt when the header names no root, a page on the
// way fails, or the leaf lacks bid.
template <class Layout>
std::optional<uint64_t> BbtBlockOffset(const PstFile& file, const PstIndex& index, uint64_t bid) {
    constexpr size_t w = Layout::kIdBytes;
    const uint64_t key = bid & ~uint64_t{1};
    uint64_t page = index.bbtRoot, pageBid = index.bbtRootBid;
    int wantLevel = -1;  // the root sets the depth
    std::array<uint8_t, kPstPageBytes> raw{};
    const std::span<const uint8_t> bytes(raw);
    for (int depth = 0; depth <= kPstLiveMaxLevel && page != 0; ++depth) {
        if (page >= file.Size() || file.Size() - page < raw.size() || !file.ReadExact(page, raw.data(), raw.size()))
            return std::nullopt;
        if (CheckPageTrailer<Layout>(bytes, kPstPageBbt, page, pageBid) != PstFault::None) return std::nullopt;
        const int level = raw[Layout::kPageCLevel];
        if (level > kPstLiveMaxLevel || (wantLevel >= 0 && level != wantLevel)) return std::nullopt;
        const bool leaf = level == 0;
        const size_t entryBytes = leaf ? Layout::kBbtEntryBytes : Layout::kBtEntryBytes;
        const size_t count = raw[Layout::kPageCEnt];
        if (raw[Layout::kPageCbEnt] != entryBytes || count > (leaf ? Layout::kMaxBbtEntries : Layout::kMaxBtEntries))
            return std::nullopt;
        if (leaf) {
            for (size_t i = 0; i < count; ++i)
                if ((bytes::LeN<w>(bytes, i * entryBytes) & ~uint64_t{1}) == key)
                    return bytes::LeN<w>(bytes, i * entryBytes + w);
            return std::nullopt;
        }
        // The last entry whose key is at most bid leads to it.
        size_t pick = count;
        for (size_t i = 0; i < count && (bytes::LeN<w>(bytes, i * entryBytes) & ~uint64_t{1}) <= key; ++i) pick = i;
        if (pick == count) return std::nullopt;
        pageBid = bytes::LeN<w>(bytes, pick * entryBytes + w);
        page = bytes::LeN<w>(bytes, pick * entryBytes + 2 * w);
        wantLevel = level - 1;
    }
    return std::nullopt;
}

// Walks the file's own block B-tree from its root, each page checked as
// BbtBlockOffset checks it, handing every page's offset to page and every
// leaf entry (bid, ib, cb) to entry; false when a page cannot be read or
// fails the checks (a page that lies past the end of the file among them).
template <class Layout>
bool WalkBbt(const PstFile& file, const PstIndex& index, const std::function<void(uint64_t)>& page,
             const std::function<void(uint64_t, uint64_t, uint16_t)>& entry) {
    constexpr size_t w = Layout::kIdBytes;
    if (index.bbtRoot == 0) return false;
    std::unordered_set<uint64_t> visited;
    std::array<uint8_t, kPstPageBytes> raw{};
    const std::span<const uint8_t> bytes(raw);
    const std::function<bool(uint64_t, uint64_t, int, int)> walk = [&](uint64_t at, uint64_t pageBid, int wantLevel,
                                                                       int depth) {
        if (depth > kPstLiveMaxLevel || !visited.insert(at).second) return false;
        if (at >= file.Size() || file.Size() - at < raw.size() || !file.ReadExact(at, raw.data(), raw.size()))
            return false;
        if (CheckPageTrailer<Layout>(bytes, kPstPageBbt, at, pageBid) != PstFault::None) return false;
        const int level = raw[Layout::kPageCLevel];
        if (level > kPstLiveMaxLevel || (wantLevel >= 0 && level != wantLevel)) return false;
        const bool leaf = level == 0;
        const size_t entryBytes = leaf ? Layout::kBbtEntryBytes : Layout::kBtEntryBytes;
        const size_t count = raw[Layout::kPageCEnt];
        if (raw[Layout::kPageCbEnt] != entryBytes || count > (leaf ? Layout::kMaxBbtEntries : Layout::kMaxBtEntries))
            return false;
        page(at);
        std::vector<std::pair<uint64_t, uint64_t>> children;
        for (size_t i = 0; i < count; ++i) {
            const size_t e = i * entryBytes;
            if (leaf) entry(bytes::LeN<w>(bytes, e), bytes::LeN<w>(bytes, e + w), bytes::Le16(bytes, e + 2 * w));
            else children.emplace_back(bytes::LeN<w>(bytes, e + 2 * w), bytes::LeN<w>(bytes, e + w));
        }
        for (const auto& [child, childBid] : children)
            if (!walk(child, childBid, level - 1, depth + 1)) return false;
        return true;
    };
    return walk(index.bbtRoot, index.bbtRootBid, -1, 0);
}

// The end of the last page and block the file's own block B-tree names;
// nullopt when its walk fails.
template <class Layout>
std::optional<uint64_t> BbtDataEnd(const PstFile& file, const PstIndex& index) {
    uint64_t end = 0;
    const bool walked = WalkBbt<Layout>(
        file, index, [&](uint64_t page) { end = std::max(end, page + kPstPageBytes); },
        [&](uint64_t, uint64_t ib, uint16_t cb) { end = std::max(end, ib + PstBlockSpan<Layout>(cb)); });
    if (!walked) return std::nullopt;
    return end;
}

// The blocks the file's own block B-tree places in sectors that could not be
// read, and that the scan therefore did not find: a read of one of them
// says so rather than that it is nowhere in the file. Whatever part of the
// tree can be walked is taken.
template <class Layout>
void NoteUnreadableBlocks(const PstFile& file, PstIndex& index) {
    if (file.UnreadableSectors() == 0) return;
    WalkBbt<Layout>(
        file, index, [](uint64_t) {},
        [&](uint64_t bid, uint64_t ib, uint16_t cb) {
            if (cb == 0 || cb > kPstMaxBlockData || ib >= file.Size()) return;
            const uint64_t span = std::min<uint64_t>(PstBlockSpan<Layout>(cb), file.Size() - ib);
            if (file.Unreadable(ib, static_cast<size_t>(span)) && index.FindBlock(bid) == kPstNone)
                index.unreadableBlocks.emplace(bid & ~uint64_t{1}, ib);
        });
}

// A file shorter than its header records whose own trees name nothing past
// its end (the pages of the node B-tree walked, every page and block of the
// block B-tree) was not cut: the header's size field is damaged.
template <class Layout>
void CheckHeaderFileEof(const PstFile& file, PstIndex& index) {
    if (index.headerFileEof <= index.fileSize) return;
    for (const PstUnreadRange& range : index.liveUnread)
        if (range.kind == PstDamageKind::Page && (range.fault == PstFault::OutsideFile || range.Whole())) return;
    for (const PstLivePage& leaf : index.liveLeaves)
        if (leaf.pageOffset + kPstPageBytes > index.fileSize) return;
    const std::optional<uint64_t> end = BbtDataEnd<Layout>(file, index);
    index.headerFileEofDamaged = end && *end <= index.fileSize;
}

// Of a block id found at several offsets, the copy the file's own block
// B-tree names is the block; the others are stale copies left in free
// space. When that copy holds its checksum it becomes the one found by id
// (trading places with the first found). Ids whose place the BBT cannot
// give keep their copies as found.
template <class Layout>
void PreferBbtCopies(const PstFile& file, PstIndex& index) {
    if (index.bbtRoot == 0) return;
    for (const auto& [bid, firstRef] : index.blockById) {
        PstBlockRef& first = index.blocks[static_cast<size_t>(firstRef)];
        if (first.nextCopy == kPstNone) continue;
        const std::optional<uint64_t> place = BbtBlockOffset<Layout>(file, index, first.bid);
        if (!place || *place == first.offset) continue;
        size_t steps = 0;
        for (PstRef c = first.nextCopy; c != kPstNone && steps++ < index.blocks.size();
             c = index.blocks[static_cast<size_t>(c)].nextCopy) {
            PstBlockRef& copy = index.blocks[static_cast<size_t>(c)];
            if (copy.offset != *place || !ChecksumHolds<Layout>(file, copy)) continue;
            std::swap(first.offset, copy.offset);
            std::swap(first.size, copy.size);
            break;
        }
    }
}

// The found node of an entry, followed by one more node for each further
// copy of its data block (the same id and subnode block, that copy as data,
// not a first version).
std::vector<PstNode> NodesOf(const PstIndex& index, const PstNbtEntry& e) {
    PstNode node;
    node.nid = e.nid;
    node.subBlock = index.FindBlock(e.bidSub);
    node.dataBlock = index.FindBlock(e.bidData);
    node.bidData = e.bidData;
    node.bidSub = e.bidSub;
    node.lostBidSub = e.lostBidSub;
    node.keyDamaged = e.keyDamaged;
    node.superseded = e.superseded;
    node.firstVersion = e.firstVersion;
    node.nameMapCandidate = 1;
    std::vector<PstNode> nodes{node};
    const PstBlockRef* data = index.Block(node.dataBlock);
    for (PstRef copy = data ? data->nextCopy : kPstNone; copy != kPstNone;
         copy = index.blocks[static_cast<size_t>(copy)].nextCopy) {
        PstNode& extra = nodes.emplace_back(node);
        extra.dataBlock = copy;
        extra.firstVersion = 0;
    }
    return nodes;
}

}  // namespace pst_scanner
}  // namespace

template <class Layout>
void CPstScanner<Layout>::TakeLiveEntries(const PstIndex& index) {
    const auto blockKey = [](uint64_t bid) { return bid & ~uint64_t{1}; };
    // A live folder or message whose subnode tree id names no block found
    // (a damaged id) takes it from an older copy of its entry that names
    // the same data block and a subnode tree that was found, as a message
    // whose data block id is damaged is read from an older copy.
    std::unordered_map<uint64_t, uint64_t> olderSub;  // by node id
    for (const PstTreeNode& live : index.live) {
        const uint64_t type = live.nid & kPstNidTypeMask;
        if (live.bidSub == 0 || live.bidData == 0 || index.FindBlock(live.bidSub) != kPstNone ||
            (type != kPstNidTypeFolder && type != kPstNidTypeMessage))
            continue;
        for (const auto* lists : {&m_rootEntries, &m_childEntries}) {
            const auto versions = lists->find(live.nid);
            if (versions == lists->end()) continue;
            for (const PstNbtEntry& e : versions->second)
                if (blockKey(e.bidData) == blockKey(live.bidData) && e.bidSub != 0 &&
                    index.FindBlock(e.bidSub) != kPstNone) {
                    olderSub.try_emplace(live.nid, e.bidSub);
                    break;
                }
        }
    }
    // A node's entry as the lists keep it: in the parented list unless its
    // parent is 0; a parent naming the node itself kept as 0.
    const auto entryOf = [&olderSub](const PstTreeNode& live) {
        PstNbtEntry e{live.nid, live.bidData, live.bidSub, live.parentNid == live.nid ? 0 : live.parentNid, 1, true};
        if (const auto older = olderSub.find(live.nid); older != olderSub.end()) {
            e.lostBidSub = live.bidSub;
            e.bidSub = older->second;
        }
        return std::make_pair(e, live.parentNid != 0);
    };
    const auto same = [&](const PstNbtEntry& a, const PstNbtEntry& b) {
        return a.nid == b.nid && blockKey(a.bidData) == blockKey(b.bidData) && a.bidSub == b.bidSub &&
               a.nidParent == b.nidParent;
    };
    // The live folders and messages by data block: folders and messages
    // never share one, so any other entry naming it is one of them again.
    std::unordered_map<uint64_t, std::vector<std::pair<PstNbtEntry, bool>>> byBlock;
    for (const PstTreeNode& live : index.live) {
        const uint64_t type = live.nid & kPstNidTypeMask;
        if (live.bidData != 0 && (type == kPstNidTypeFolder || type == kPstNidTypeMessage))
            byBlock[blockKey(live.bidData)].push_back(entryOf(live));
    }
    for (const bool parented : {false, true}) {
        auto& lists = parented ? m_childEntries : m_rootEntries;
        for (auto& [nid, versions] : lists) {
            std::erase_if(versions, [&](const PstNbtEntry& e) {
                const auto it = byBlock.find(blockKey(e.bidData));
                return it != byBlock.end() && std::none_of(it->second.begin(), it->second.end(), [&](const auto& l) {
                           return l.second == parented && same(l.first, e);
                       });
            });
        }
        std::erase_if(lists, [](const auto& item) { return item.second.empty(); });
    }
    // Each live entry first among the versions of its id and parent.
    std::unordered_set<uint64_t> done;  // an id the live tree holds twice is taken once
    for (const PstTreeNode& live : index.live) {
        if (live.bidData == 0 || !done.insert(live.nid).second) continue;
        const std::pair<PstNbtEntry, bool> own = entryOf(live);
        const PstNbtEntry& entry = own.first;
        const bool parented = own.second;
        std::vector<PstNbtEntry>& versions = (parented ? m_childEntries : m_rootEntries)[live.nid];
        const auto group = [&](const PstNbtEntry& e) { return !parented || e.nidParent == entry.nidParent; };
        const auto at = std::find_if(versions.begin(), versions.end(),
                                     [&](const PstNbtEntry& e) { return same(e, entry); });
        if (at == versions.end()) {
            ++m_stats.entries;
        } else {
            versions.erase(at);
        }
        for (PstNbtEntry& e : versions)
            if (group(e)) e.firstVersion = 0;
        const auto first = std::find_if(versions.begin(), versions.end(), group);
        versions.insert(first, entry);
    }
}

template <class Layout>
void CPstScanner<Layout>::MarkSupersededEntries(const PstFile& file, const PstIndex& index) {
    if (index.bbtRoot == 0) return;
    const auto blockKey = [](uint64_t bid) { return bid & ~uint64_t{1}; };
    std::unordered_map<uint64_t, bool> held;  // by block key: the BBT holds it
    const auto isHeld = [&](uint64_t bid) {
        const auto [it, inserted] = held.try_emplace(blockKey(bid), false);
        if (inserted) it->second = pst_scanner::BbtBlockOffset<Layout>(file, index, blockKey(bid)).has_value();
        return it->second;
    };
    for (auto* lists : {&m_rootEntries, &m_childEntries}) {
        for (auto& [nid, versions] : *lists) {
            if (versions.size() < 2 || index.FindLiveNode(nid) != kPstNone) continue;
            bool differ = false;
            for (const PstNbtEntry& e : versions)
                differ = differ || blockKey(e.bidData) != blockKey(versions[0].bidData);
            if (!differ) continue;
            bool anyHeld = false;
            for (const PstNbtEntry& e : versions) anyHeld = anyHeld || (e.bidData != 0 && isHeld(e.bidData));
            if (!anyHeld) continue;
            // The first version that is not superseded takes the place of
            // one that is as the first: a folder's record is made from it.
            bool firstMoved = false;
            for (PstNbtEntry& e : versions) {
                e.superseded = e.bidData != 0 && !isHeld(e.bidData);
                if (e.superseded && e.firstVersion != 0) {
                    e.firstVersion = 0;
                    firstMoved = true;
                }
            }
            for (PstNbtEntry& e : versions) {
                if (!firstMoved) break;
                if (e.superseded) continue;
                e.firstVersion = 1;
                firstMoved = false;
            }
        }
    }
}

template <class Layout>
void CPstScanner<Layout>::BuildRootNodes(PstIndex& index) {
    size_t taken = 0;
    for (const auto& [nid, versions] : m_rootEntries) {
        for (const PstNbtEntry& e : versions) {
            for (const PstNode& node : pst_scanner::NodesOf(index, e)) {
                const PstRef r = index.AppendFound(node, kPstNone);
                if (e.live && r != kPstNone) m_liveNodes.try_emplace(e.nid, r);
            }
            if (++taken % pst_scanner::kRootEntriesPerStep == 0) StepFile();
        }
    }
}

template <class Layout>
void CPstScanner<Layout>::BuildChildNodes(PstIndex& index) {
    // Found nodes by id, and the parent each id resolved to: the node of its
    // live entry, else the first node of that id in pre-order when it was
    // first looked up.
    std::unordered_map<uint64_t, std::vector<PstRef>> byNid;
    for (size_t r = 0; r < index.found.size(); ++r) byNid[index.found[r].nid].push_back(static_cast<PstRef>(r));
    std::unordered_map<uint64_t, PstRef> parentCache;
    const auto findParent = [&](uint64_t nid) {
        if (const auto live = m_liveNodes.find(nid); live != m_liveNodes.end()) return live->second;
        const auto cached = parentCache.find(nid);
        if (cached != parentCache.end()) return cached->second;
        const auto it = byNid.find(nid);
        if (it == byNid.end()) return kPstNone;
        // A superseded version (the item's past) is no parent while the
        // current one is there.
        std::vector<PstRef> current;
        for (const PstRef r : it->second)
            if (!index.found[static_cast<size_t>(r)].superseded) current.push_back(r);
        const std::vector<PstRef>& candidates = current.empty() ? it->second : current;
        const PstRef parent = candidates.size() == 1 ? candidates.front()
                                                     : pst_scanner::PreOrderFirst(index, candidates);
        parentCache.emplace(nid, parent);
        return parent;
    };
    const auto append = [&](const PstNode& node, PstRef parent) {
        const PstRef r = index.AppendFound(node, parent);
        if (r != kPstNone) byNid[node.nid].push_back(r);
    };
    size_t taken = 0;
    for (const auto& [nid, versions] : m_childEntries) {
        for (const PstNbtEntry& e : versions) {
            // The copies are made before the parent is looked up, as they
            // are queued behind the node; they join the tree after it.
            const std::vector<PstNode> nodes = pst_scanner::NodesOf(index, e);
            const PstRef parent = e.nidParent == 0 ? kPstNone : findParent(e.nidParent);
            const size_t before = index.found.size();
            for (const PstNode& node : nodes) append(node, parent);
            if (e.live && index.found.size() > before) m_liveNodes.try_emplace(e.nid, static_cast<PstRef>(before));
            if (++taken % pst_scanner::kChildEntriesPerStep == 0) StepFile();
        }
    }
}

template <class Layout>
uint8_t CPstScanner<Layout>::DetectEncryption(const PstIndex& index, const PstFile& file) {
    const auto hasData = [&](PstRef n) { return index.found[static_cast<size_t>(n)].dataBlock != kPstNone; };
    const auto hasChildren = [&](PstRef n) { return index.found[static_cast<size_t>(n)].firstChild != kPstNone; };
    // The node after n when n's children are not entered: its next sibling,
    // or the next sibling of the nearest ancestor that has one.
    const auto nextSkippingChildren = [&](PstRef n) {
        for (size_t climb = 0; n != kPstNone && climb <= index.found.size(); ++climb) {
            const PstNode& node = index.found[static_cast<size_t>(n)];
            if (node.nextSibling != kPstNone) return node.nextSibling;
            n = node.parent;
        }
        return kPstNone;
    };
    int plain = 0, permuted = 0, cyclic = 0;
    std::vector<uint8_t> block;
    PstRef n = index.foundFirst;
    // Every node is visited at most once: the walk only moves forward in pre-order.
    for (size_t visits = 0;
         n != kPstNone && visits <= index.found.size() && plain + permuted + cyclic < pst_scanner::kCryptSamples;
         ++visits) {
        if (!hasData(n)) {
            n = hasChildren(n) ? index.found[static_cast<size_t>(n)].firstChild : nextSkippingChildren(n);
            continue;
        }
        const PstBlockRef& b = index.blocks[static_cast<size_t>(index.found[static_cast<size_t>(n)].dataBlock)];
        n = nextSkippingChildren(n);
        uint8_t head[pst_scanner::kSampleBytes] = {};
        file.ReadAt(b.offset, head, sizeof head);
        if (pst_scanner::MatchesShape(head, pst_scanner::kPlainShapes)) {
            ++plain;
        } else if (pst_scanner::MatchesShape(head, pst_scanner::kPermutedShapes)) {
            ++permuted;
        } else if (b.size >= pst_scanner::kCyclicMinBytes) {
            block.resize(b.size);
            if (!file.ReadExact(b.offset, block.data(), block.size())) continue;
            DecryptBlock(kPstCryptCyclic, block, b.bid);
            if (pst_scanner::MatchesShape(block, pst_scanner::kPlainShapes)) ++cyclic;
        }
    }
    if (permuted > plain && permuted > cyclic) return kPstCryptPermute;
    if (cyclic > plain && cyclic > permuted) return kPstCryptCyclic;
    return kPstCryptNone;
}

template <class Layout>
bool CPstScanner<Layout>::ScanFile(PstIndex& index, const std::string& path, PstScanSink* sink, std::string* error) {
    m_sink = sink ? sink : &m_noSink;
    m_stats = PstScanStats{};
    m_stopped = false;
    m_filePos = m_overallPos = 0;
    ClearLists();
    index = PstIndex{};
    index.kind = Layout::kKind;
    index.nbtDepth = 0xFF;
    // The caller may always stop once the scan returns, whichever way.
    bool criticalOver = false;
    const auto endCritical = [&] {
        if (!criticalOver) m_sink->CriticalPhaseOver();
        criticalOver = true;
    };
    const auto fail = [&](const char* reason) {
        ClearLists();
        ClearScanResults(index);
        endCritical();
        if (error) *error = reason;
        return false;
    };
    try {
        PstFile file;
        if (!file.Open(path, error, m_openFile)) {
            endCritical();
            return false;
        }
        // A header without an NBT root leaves the live state of every node
        // unknown; the scan still finds what the file holds.
        if (ReadNbtRoot<Layout>(file, index)) BuildLiveTree<Layout>(file, index);
        else index.MarkLiveTreeUnread(0, PstFault::NoRoot);
        pst_scanner::ReadHeaderPlaces<Layout>(file, index);
        pst_scanner::CheckHeaderFileEof<Layout>(file, index);
        for (const PstUnreadRange& range : index.liveUnread)
            if (range.kind == PstDamageKind::Page && range.fault == PstFault::Checksum && range.pageOffset != 0)
                m_refusedLeaves.emplace(range.pageOffset, std::make_pair(range.first, range.end));
        endCritical();

        SetFile(0);
        SetOverall(0);
        if (!Stopped()) m_sink->Status(kPstScanStringScanning);
        const bool scanned = ScanPasses(file, index);
        StepFile();
        StepFile();
        if (scanned && !Stopped()) {
            m_sink->Status(kPstScanStringCollecting);
            pst_scanner::PreferBbtCopies<Layout>(file, index);
            pst_scanner::PreferChecksummedCopies<Layout>(file, index);
            pst_scanner::NoteUnreadableBlocks<Layout>(file, index);
            TakeLiveEntries(index);
            MarkSupersededEntries(file, index);
            BuildRootNodes(index);
            BuildChildNodes(index);
        }
        StepOverall();
        ClearLists();
        if (!Stopped()) {
            StepFile();
            index.cryptMethod = DetectEncryption(index, file);
            // What the file's own tree names but its blocks and folders say
            // against: told as the damage of the tree is.
            CheckLiveNodes<Layout>(file, index);
            StepFile();
            StepFile();
            SetFile(kPstScanFileRange);
        }
        if (Stopped()) return fail(kPstScanStoppedText);
        StepOverall();
        return true;
    } catch (const std::bad_alloc&) {
        return fail(kPstScanNoMemoryText);
    }
}

template class CPstScanner<UnicodeLayout>;
template class CPstScanner<AnsiLayout>;

}  // namespace morvane::pst
