// The input is a PST file, read in both layouts: its node B-tree walked into
// the live node tree, the raw scan over the whole file, block references
// taken from the input read through the block layer (data trees, decoding,
// subnode trees) and as heaps, and the input as a compressed RTF value and a
// one-off entry-id list. Checks the links of the live and found-node trees;
// everything else must simply end without a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../common/FuzzRate.h"
#include "pst/PstBlocks.h"
#include "pst/PstConvert.h"
#include "pst/PstFile.h"
#include "pst/PstHeap.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLiveTree.h"
#include "pst/PstScanner.h"

using namespace morvane::pst;

namespace {

constexpr size_t kPstFuzzMaxBytes = 64u << 10;
constexpr size_t kPstFuzzBlockRefs = 16;

// The input as a file: the reader takes files, so one temporary file is
// rewritten for every input and removed when the process ends.
struct PstFuzzFile {
    std::string path;
    PstFuzzFile() {
        char name[] = "/tmp/morvane-pstfuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~PstFuzzFile() { ::unlink(path.c_str()); }
};

const std::string& PstFuzzPath() {
    static const PstFuzzFile file;
    return file.path;
}

// Every listed child count matches its list, and the pre-order walk ends.
template <class Node, class Next>
void PstFuzzCheckTree(const std::vector<Node>& nodes, PstRef first, Next next) {
    size_t seen = 0;
    for (PstRef n = first; n != kPstNone; n = next(n)) {
        if (++seen > nodes.size()) std::abort();
        uint32_t children = 0;
        for (PstRef c = nodes[static_cast<size_t>(n)].firstChild; c != kPstNone;
             c = nodes[static_cast<size_t>(c)].nextSibling) {
            if (++children > nodes.size()) std::abort();
        }
        if (children != nodes[static_cast<size_t>(n)].childCount) std::abort();
    }
}

void PstFuzzCheckLive(const PstIndex& index) {
    PstFuzzCheckTree(index.live, index.liveFirst, [&](PstRef n) { return index.NextLivePreOrder(n); });
}

// The raw scan of the whole input: a complete found-node tree whose every
// node was reached, and blocks that lie inside the file.
template <class Layout>
void PstFuzzScan(const std::string& path, size_t size) {
    CPstScanner<Layout> scanner;
    PstIndex index;
    if (!scanner.ScanFile(index, path)) return;
    PstFuzzCheckLive(index);
    PstFuzzCheckTree(index.found, index.foundFirst, [&](PstRef n) { return index.NextFoundPreOrder(n); });
    size_t reached = 0;
    for (PstRef n = index.foundFirst; n != kPstNone; n = index.NextFoundPreOrder(n)) ++reached;
    if (reached != index.found.size()) std::abort();
    for (const PstBlockRef& b : index.blocks) {
        if (b.size == 0 || b.size > kPstMaxBlockData || b.offset >= size) std::abort();
    }
    if (index.cryptMethod > kPstCryptCyclic) std::abort();
}

uint32_t PstFuzzU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <class Layout>
void PstFuzzLayout(const PstFile& file, std::span<const uint8_t> data) {
    PstIndex live;
    if (ReadNbtRoot<Layout>(file, live)) BuildLiveTree<Layout>(file, live);
    PstFuzzCheckLive(live);

    // Block references from the input's first bytes: offset, size, id.
    PstIndex index;
    index.kind = Layout::kKind;
    index.cryptMethod = data[0] % 3;
    for (size_t i = 0; i < kPstFuzzBlockRefs && 12 * i + 12 <= data.size(); ++i) {
        PstBlockRef b;
        b.offset = PstFuzzU32(&data[12 * i]) % (data.size() + 1);
        b.size = PstFuzzU32(&data[12 * i + 4]) % (kPstMaxBlockBytes + 1);
        b.bid = PstFuzzU32(&data[12 * i + 8]) & ~1u;
        index.AddBlock(b);
    }
    std::vector<uint8_t> out;
    for (size_t b = 0; b < index.blocks.size(); ++b) {
        ReadIndexedBlock<Layout>(index, file, static_cast<PstRef>(b), true, kPstMaxTreeLevel, out);
        const PstSubnodeList list = ReadSubnodeTree<Layout>(index, file, static_cast<PstRef>(b));
        FindSubnode(list, 0x21);
        // The block as a heap (property or table context) with that list.
        PstHeapRead read{index, file, list};
        read.embeddedObjects = true;
        read.onEmbedded = [](PstRef, const PstSubnodeList&, int) {};
        ReadHeapNode<Layout>(read, static_cast<PstRef>(b));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < 12 || size > kPstFuzzMaxBytes) return 0;
    const std::string& path = PstFuzzPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    PstFile file;
    if (!file.Open(path)) return 0;
    const std::span<const uint8_t> bytes(data, size);
    PstFuzzLayout<UnicodeLayout>(file, bytes);
    PstFuzzLayout<AnsiLayout>(file, bytes);
    PstFuzzScan<UnicodeLayout>(path, size);
    PstFuzzScan<AnsiLayout>(path, size);

    DecompressRtf(bytes);
    PstItem item;
    ParseOneOffEntryIds(bytes, item);
    return 0;
}
