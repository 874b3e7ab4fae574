#pragma once
// Test-side helpers over real and generated PST files: an index built from
// the file's own BBT and NBT (walked here, levels and counts bounded,
// independent of the program's raw scan), and the subjects lspst lists, for
// comparing what the reader decodes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstFile.h"
#include "pst/PstHeap.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"
#include "pst/PstNameMap.h"
#include "pst/PstReadItem.h"

namespace morvane::test {

using namespace morvane::pst;

// The shared sample PSTs (SharedDir() / "fixtures" / "pst").
inline constexpr const char* kPstSampleNames[] = {"200 recipients.pst", "attachAndInline.pst", "msgInMsg.pst",
                                                  "test_sample.pst"};

// One NBT leaf entry.
struct PstTestNode {
    uint64_t nid = 0, bidData = 0, bidSub = 0;
};

template <class L>
struct PstTestFileIndex {
    PstFile file;
    PstIndex index;
    std::map<uint64_t, PstTestNode> nodes;

    // Opens path, adds every BBT block to index and collects the NBT's nodes;
    // false when the file or one of its pages cannot be read as a tree.
    bool Open(const std::filesystem::path& path) {
        if (!file.Open(path.string())) return false;
        std::vector<uint8_t> header(kPstPageBytes + 16);
        if (!file.ReadExact(0, header.data(), header.size())) return false;
        index.kind = L::kKind;
        index.cryptMethod = header[L::kHeaderCryptMethod];
        const auto root = [&](size_t at) { return bytes::LeN<L::kIdBytes>(header, at); };
        return Walk(root(L::kHeaderBbtRoot), kPstPageBbt, 0) && Walk(root(L::kHeaderNbtRoot), kPstPageNbt, 0);
    }

    bool Walk(uint64_t page, uint8_t type, int depth) {
        std::vector<uint8_t> p(kPstPageBytes);
        if (depth > 8 || !file.ReadExact(page, p.data(), p.size()) || p[L::kPageTrailerPtype] != type) return false;
        const size_t cEnt = p[L::kPageCEnt], cbEnt = p[L::kPageCbEnt];
        if (cbEnt == 0 || cEnt * cbEnt > L::kPageEntriesBytes) return false;
        constexpr size_t w = L::kIdBytes;
        for (size_t i = 0; i < cEnt; ++i) {
            const std::span<const uint8_t> e(p.data() + i * cbEnt, cbEnt);
            if (p[L::kPageCLevel] != 0) {
                if (!Walk(bytes::LeN<w>(e, 2 * w), type, depth + 1)) return false;
            } else if (type == kPstPageBbt) {
                index.AddBlock({bytes::LeN<w>(e, 0), bytes::LeN<w>(e, w), bytes::Le16(e, 2 * w), kPstNone});
            } else {
                const PstTestNode n{bytes::LeN<w>(e, 0), bytes::LeN<w>(e, w), bytes::LeN<w>(e, 2 * w)};
                nodes[n.nid] = n;
            }
        }
        return true;
    }

    // The node's flattened subnode tree (empty without one).
    PstSubnodeList Subnodes(const PstTestNode& n) const {
        const PstRef sub = n.bidSub == 0 ? kPstNone : index.FindBlock(n.bidSub);
        return sub == kPstNone ? PstSubnodeList{} : ReadSubnodeTree<L>(index, file, sub);
    }
};

// A test index whose NBT nodes are also the index's found nodes (all at the
// top level, with the name map loaded), as the raw scan leaves a file
// without deletions.
template <class L>
struct PstTestFoundIndex : PstTestFileIndex<L> {
    using PstTestFileIndex<L>::index;
    using PstTestFileIndex<L>::file;
    using PstTestFileIndex<L>::nodes;

    bool Open(const std::filesystem::path& path) {
        if (!PstTestFileIndex<L>::Open(path)) return false;
        for (const auto& [nid, n] : nodes) {
            PstNode found;
            found.nid = nid;
            found.dataBlock = n.bidData ? index.FindBlock(n.bidData) : kPstNone;
            found.subBlock = n.bidSub ? index.FindBlock(n.bidSub) : kPstNone;
            index.AppendFound(found, kPstNone);
        }
        LoadNameMapOnce<L>(index, file);
        return true;
    }

    const PstNode* Node(uint64_t nid) const {
        const PstRef ref = index.FindFoundNode(nid);
        return ref == kPstNone ? nullptr : &index.found[ref];
    }

    std::unique_ptr<PstItem> Read(uint64_t nid) const {
        const PstNode* node = Node(nid);
        return node == nullptr ? nullptr : ReadItem<L>(node, PstItemRead{index, file});
    }
};

// A decoded value as the heap reader gives it (data followed by a zero), and
// one without data.
inline PstPropValue PstTestValue(uint32_t id, const std::vector<uint8_t>& bytes, std::string name = {}) {
    PstPropValue v;
    v.id = id;
    v.size = static_cast<uint32_t>(bytes.size());
    v.data = bytes;
    v.data.push_back(0);
    v.name = std::move(name);
    return v;
}

inline PstPropValue PstTestNoData(uint32_t id, uint32_t size) {
    PstPropValue v;
    v.id = id;
    v.size = size;
    return v;
}

// The subjects of the e-mails lspst lists in pst (empty without lspst).
inline std::multiset<std::string> LspstSubjects(const std::filesystem::path& pst) {
    std::multiset<std::string> out;
    const std::string cmd = "lspst '" + pst.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (s.rfind("Email", 0) != 0) continue;
        const size_t at = s.find("Subject: ");
        if (at == std::string::npos) continue;
        s = s.substr(at + 9);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        out.insert(s);
    }
    pclose(p);
    return out;
}

}  // namespace morvane::test
