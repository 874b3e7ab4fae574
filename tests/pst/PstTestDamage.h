#pragma once
// Test-side helpers that damage copies of real Unicode PST files the way
// disks and writers damage them: the leaf pages of the file's node B-tree,
// the header's CRCs made again after a change, and the blocks of one mail
// (the nested subnode tree of an attachment, the data block of its body).
// Everything is found from the file's own trees, read here apart from the
// reader under test.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "platform/ByteReader.h"

namespace morvane::test {

// One leaf page of a node B-tree: its offset and the node ids of its entries.
struct PstTestLeaf {
    uint64_t offset = 0;
    std::vector<uint64_t> nids;
};

// The leaf pages of the Unicode NBT below page, in key order, trusting cLevel
// and cEnt (levels bounded); the offsets of the pages above them into
// intermediates, when given (each before its children). False when a page
// lies outside bytes.
inline bool PstTestNbtLeaves(std::span<const uint8_t> b, uint64_t page, std::vector<PstTestLeaf>& out,
                             std::vector<uint64_t>* intermediates = nullptr, int depth = 0) {
    using L = pst::UnicodeLayout;
    if (depth > 8 || page > b.size() || b.size() - page < pst::kPstPageBytes) return false;
    const std::span<const uint8_t> p = b.subspan(page, pst::kPstPageBytes);
    const size_t cEnt = p[L::kPageCEnt];
    if (p[L::kPageCLevel] != 0) {
        if (intermediates != nullptr) intermediates->push_back(page);
        for (size_t i = 0; i < cEnt && i < L::kMaxBtEntries; ++i)
            if (!PstTestNbtLeaves(b, bytes::Le64(p, i * L::kBtEntryBytes + 16), out, intermediates, depth + 1))
                return false;
        return true;
    }
    PstTestLeaf leaf{page, {}};
    for (size_t i = 0; i < cEnt && i < L::kMaxNbtEntries; ++i)
        leaf.nids.push_back(bytes::Le64(p, i * L::kNbtEntryBytes));
    out.push_back(std::move(leaf));
    return true;
}

// Makes a Unicode header's two CRCs again after a test changed the header,
// as a PST writer does: dwCRCPartial over 471 bytes and dwCRCFull over 516,
// both from offset 8.
inline void PstTestSealHeader(std::vector<uint8_t>& b) {
    bytes::PutLe32(b, 4, PstGenCrc(b.data() + 8, 471));
    bytes::PutLe32(b, 524, PstGenCrc(b.data() + 8, 516));
}

// Makes the CRC of the Unicode page at page again, as a PST writer does.
inline void PstTestSealPage(std::vector<uint8_t>& b, uint64_t page) {
    bytes::PutLe32(b, page + 500, PstGenCrc(b.data() + page, 496));
}

// The allocation map of a Unicode file: a bit per 64 bytes, the first of
// each byte the lowest offset, in a map page at 0x4400 and every 253952
// bytes after it, each covering the bytes from its own offset on.
inline constexpr uint64_t kPstTestAmapFirst = 0x4400;
inline constexpr uint64_t kPstTestAmapSpan = 253952;

// Whether the map calls the 64 bytes at `at` allocated; with set, makes it
// so (or free) and seals the map page.
inline bool PstTestAmapBit(std::vector<uint8_t>& b, uint64_t at, std::optional<bool> set = std::nullopt) {
    const uint64_t map = kPstTestAmapFirst + (at - kPstTestAmapFirst) / kPstTestAmapSpan * kPstTestAmapSpan;
    const uint64_t unit = (at - map) / 64;
    uint8_t& byte = b.at(map + unit / 8);
    const auto mask = static_cast<uint8_t>(0x80 >> (unit % 8));
    const bool was = (byte & mask) != 0;
    if (set) {
        byte = *set ? (byte | mask) : static_cast<uint8_t>(byte & ~mask);
        PstTestSealPage(b, map);
    }
    return was;
}

// The first of from, from + step, from + 2 step, ... (from a multiple of
// 64 past the first map) where size bytes lie that the map calls free,
// within one map's span and not over its map page; 0 when there is none.
inline uint64_t PstTestAmapFreePlace(std::vector<uint8_t>& b, uint64_t from, uint64_t size, uint64_t step) {
    for (uint64_t at = from; at >= kPstTestAmapFirst && at + size <= b.size(); at += step) {
        const uint64_t in = (at - kPstTestAmapFirst) % kPstTestAmapSpan;
        bool free = in >= kPstPageBytes && in + size <= kPstTestAmapSpan;
        for (uint64_t u = at; free && u < at + size; u += 64) free = !PstTestAmapBit(b, u);
        if (free) return at;
    }
    return 0;
}

// Where a block lies: its offset and its data byte count (cb).
struct PstTestBlockPlace {
    uint64_t offset = 0;
    uint32_t size = 0;
    // The bytes it takes with its trailer (64-byte units).
    uint64_t Span() const { return (uint64_t{size} + 16 + 63) / 64 * 64; }
};

// The blocks of one mail of a Unicode file.
class PstTestMailBlocks {
public:
    bool Open(const std::filesystem::path& path, uint64_t nid) {
        if (!m_f.Open(path)) return false;
        const auto it = m_f.nodes.find(nid);
        if (it == m_f.nodes.end()) return false;
        m_node = it->second;
        return true;
    }

    // The nested subnode tree (SLBLOCK) of the attachment subnode attachNid.
    std::optional<PstTestBlockPlace> AttachmentTree(uint32_t attachNid) const {
        for (const auto& [sub, data, nested] : Entries(m_node.bidSub))
            if (sub == attachNid && nested != 0) return Place(nested);
        return std::nullopt;
    }

    // The block of the mail's property context (its first data block).
    std::optional<PstTestBlockPlace> PropertyContext() const { return Place(m_node.bidData); }
    uint64_t PcBid() const { return m_node.bidData; }

    // The data block id of the subnode nid of the mail's own tree (0 when
    // it has none).
    uint64_t SubnodeDataBid(uint32_t nid) const {
        for (const auto& [sub, data, nested] : Entries(m_node.bidSub))
            if (sub == nid) return data;
        return 0;
    }

    // The mail's own subnode tree (its SLBLOCK or SIBLOCK).
    std::optional<PstTestBlockPlace> SubnodeTree() const { return Place(m_node.bidSub); }

    // The data block of the subnode nid of the mail's own tree (0x692: its
    // recipient table, 0x671: its attachment table).
    std::optional<PstTestBlockPlace> SubnodeData(uint32_t nid) const {
        for (const auto& [sub, data, nested] : Entries(m_node.bidSub))
            if (sub == nid) return Place(data);
        return std::nullopt;
    }

    // Points the heap reference of the mail's property id (a value kept in
    // the heap of its property context) at an allocation that is not there,
    // in file (a copy of the file's bytes), the block's CRC made again so
    // that only the reference is wrong. False when the value is not there.
    bool BreakHeapReference(std::vector<uint8_t>& file, uint16_t id) const {
        const std::optional<std::vector<uint8_t>> pc = Bytes(m_node.bidData, true);
        const std::optional<PstTestBlockPlace> place = Place(m_node.bidData);
        if (!pc || !place || pc->size() < 16) return false;
        const std::span<const uint8_t> h(*pc);
        const auto alloc = [&](uint32_t hid) -> std::pair<size_t, size_t> {
            const size_t map = bytes::Le16(h, 0), index = (hid >> 5) - 1;
            return {bytes::Le16(h, map + 4 + 2 * index), bytes::Le16(h, map + 6 + 2 * index)};
        };
        const size_t bth = alloc(bytes::Le32(h, 4)).first;
        const auto [records, end] = alloc(bytes::Le32(h, bth + 4));
        for (size_t at = records; at + 8 <= end; at += 8) {
            if (bytes::Le16(h, at) != id || (bytes::Le32(h, at + 4) & 0x1F) != 0) continue;
            uint8_t hid[4] = {0xE0, 0xFF, 0, 0};  // allocation 2047 of the first page
            if (m_f.index.cryptMethod == pst::kPstCryptPermute) PstGenEncode(PstGenCrypt::Permute, 0, hid, 4);
            if (place->offset + place->Span() > file.size()) return false;
            std::copy(hid, hid + 4, file.begin() + static_cast<std::ptrdiff_t>(place->offset + at + 4));
            bytes::PutLe32(file, place->offset + place->Span() - 12, PstGenCrc(file.data() + place->offset, place->size));
            return true;
        }
        return false;
    }

    // The data block of the body (0x1000), when it lives in a subnode.
    std::optional<PstTestBlockPlace> BodyBlock() const {
        const std::optional<std::vector<uint8_t>> pc = Bytes(m_node.bidData, true);
        if (!pc || pc->size() < 16) return std::nullopt;
        const std::span<const uint8_t> h(*pc);
        // Heap allocation hid: [start, end) from the page map at ibHnpm.
        const auto alloc = [&](uint32_t hid) -> std::pair<size_t, size_t> {
            const size_t map = bytes::Le16(h, 0), index = (hid >> 5) - 1;
            return {bytes::Le16(h, map + 4 + 2 * index), bytes::Le16(h, map + 6 + 2 * index)};
        };
        const size_t bth = alloc(bytes::Le32(h, 4)).first;
        const auto [records, end] = alloc(bytes::Le32(h, bth + 4));
        for (size_t at = records; at + 8 <= end; at += 8) {
            if (bytes::Le16(h, at) != 0x1000) continue;
            const uint32_t hnid = bytes::Le32(h, at + 4);
            if ((hnid & 0x1F) == 0) return std::nullopt;  // in the heap itself
            for (const auto& [sub, data, nested] : Entries(m_node.bidSub))
                if (sub == hnid) return Place(data);
        }
        return std::nullopt;
    }

private:
    std::optional<PstTestBlockPlace> Place(uint64_t bid) const {
        const pst::PstBlockRef* b = m_f.index.Block(m_f.index.FindBlock(bid));
        if (b == nullptr) return std::nullopt;
        return PstTestBlockPlace{b->offset, b->size};
    }

    // A block's bytes; decode undoes the permutation of an encoded file
    // (the inverse of PstGenEncode's).
    std::optional<std::vector<uint8_t>> Bytes(uint64_t bid, bool decode) const {
        const std::optional<PstTestBlockPlace> b = Place(bid);
        if (!b) return std::nullopt;
        std::vector<uint8_t> out(b->size);
        if (!m_f.file.ReadExact(b->offset, out.data(), out.size())) return std::nullopt;
        if (decode && m_f.index.cryptMethod == pst::kPstCryptPermute) {
            std::array<uint8_t, 256> inverse{};
            for (int v = 0; v < 256; ++v) {
                auto e = static_cast<uint8_t>(v);
                PstGenEncode(PstGenCrypt::Permute, 0, &e, 1);
                inverse[e] = static_cast<uint8_t>(v);
            }
            for (uint8_t& x : out) x = inverse[x];
        }
        return out;
    }

    // The entries of the SLBLOCK bid: (subnode id, data block id, nested tree id).
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> Entries(uint64_t bid) const {
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> out;
        const std::optional<std::vector<uint8_t>> b = Bytes(bid, false);
        if (!b || b->size() < 8 || (*b)[0] != 2) return out;
        const std::span<const uint8_t> s(*b);
        const size_t count = bytes::Le16(s, 2);
        for (size_t i = 0; i < count && bytes::Fits(s, 8 + 24 * i, 24); ++i)
            out.emplace_back(static_cast<uint32_t>(bytes::Le64(s, 8 + 24 * i)), bytes::Le64(s, 16 + 24 * i),
                             bytes::Le64(s, 24 + 24 * i));
        return out;
    }

    PstTestFileIndex<pst::UnicodeLayout> m_f;
    PstTestNode m_node;
};

}  // namespace morvane::test
