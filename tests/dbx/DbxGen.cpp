#include "DbxGen.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace morvane::dbx::test {

namespace {

constexpr uint8_t kDbxGenSignature[] = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3,
                                        0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0, 0x4F, 0xA3, 0x09, 0xD4};

uint32_t DbxGenU32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void DbxGenSetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

DbxGen::DbxGen() : m_bytes(kDbxFirstBlock, 0) {
    std::memcpy(m_bytes.data(), kDbxGenSignature, sizeof kDbxGenSignature);
}

void DbxGen::Grow(uint64_t size) {
    if (m_bytes.size() < size) m_bytes.resize(size, 0);
}

void DbxGen::Put(uint32_t offset, const std::string& bytes) {
    Grow(uint64_t{offset} + bytes.size());
    std::memcpy(m_bytes.data() + offset, bytes.data(), bytes.size());
}

void DbxGen::PutU32(uint32_t offset, uint32_t value) {
    Grow(uint64_t{offset} + 4);
    DbxGenSetU32(m_bytes, offset, value);
}

void DbxGen::Live(const std::string& text, const std::vector<uint32_t>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint32_t at = blocks[i];
        Grow(uint64_t{at} + kDbxBlockStride);
        const size_t from = i * kDbxLiveText;
        const size_t used = from < text.size() ? std::min(kDbxLiveText, text.size() - from) : 0;
        PutU32(at, at);
        PutU32(at + 4, kDbxLiveSize);
        PutU32(at + 8, static_cast<uint32_t>(used));
        PutU32(at + 12, i + 1 < blocks.size() ? blocks[i + 1] : 0);
        if (used > 0) Put(at + static_cast<uint32_t>(kDbxLiveHeader), text.substr(from, used));
    }
}

void DbxGen::Free(const std::string& text, const std::vector<uint32_t>& blocks, uint32_t lastNext) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint32_t at = blocks[i];
        Grow(uint64_t{at} + kDbxBlockStride);
        PutU32(at, 0);
        PutU32(at + 4, kDbxFreeSize);
        PutU32(at + 8, kDbxBlockStride);
        PutU32(at + 12, i + 1 < blocks.size() ? blocks[i + 1] : lastNext);
        PutU32(at + 16, 0);
        const size_t from = i * kDbxFreeText;
        if (from < text.size()) {
            Put(at + static_cast<uint32_t>(kDbxFreeHeader),
                text.substr(from, std::min(kDbxFreeText, text.size() - from)));
        }
    }
}

void DbxGen::Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_bytes.data()), static_cast<std::streamsize>(m_bytes.size()));
}

std::vector<uint32_t> DbxMarkChainDeleted(std::vector<uint8_t>& bytes, uint32_t first) {
    std::vector<uint32_t> blocks;
    std::unordered_set<uint32_t> seen;
    for (uint32_t at = first; at != 0 && uint64_t{at} + kDbxBlockStride <= bytes.size() && seen.insert(at).second;) {
        if (DbxGenU32(bytes, at + 4) != kDbxLiveSize) break;
        blocks.push_back(at);
        const uint32_t next = DbxGenU32(bytes, at + 12);
        DbxGenSetU32(bytes, at + 4, kDbxFreeSize);
        DbxGenSetU32(bytes, at + 8, kDbxBlockStride);
        DbxGenSetU32(bytes, at + 16, 0);
        at = next;
    }
    return blocks;
}

std::string DbxDeletedText(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& blocks) {
    std::string text;
    for (uint32_t b : blocks) {
        const size_t from = b + kDbxFreeHeader;
        for (size_t i = 0; i < kDbxFreeText; ++i) {
            text += from + i < bytes.size() ? static_cast<char>(bytes[from + i]) : '\0';
        }
    }
    return text;
}

std::vector<uint8_t> DbxReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace morvane::dbx::test
