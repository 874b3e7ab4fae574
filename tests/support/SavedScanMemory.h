#pragma once
// In-memory ends of a saved scan's engine section, for engine tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/SavedScan.h"

namespace morvane::test {

class MemoryOut final : public SavedScanOut {
public:
    bool Write(std::span<const uint8_t> b) override {
        if (failAfter >= 0 && static_cast<int64_t>(bytes.size() + b.size()) > failAfter) return false;
        bytes.insert(bytes.end(), b.begin(), b.end());
        return true;
    }
    std::vector<uint8_t> bytes;
    int64_t failAfter = -1;  // refuse writes past this many bytes (-1: never)
};

class MemoryIn final : public SavedScanIn {
public:
    explicit MemoryIn(std::vector<uint8_t> b) : m_bytes(std::move(b)) {}
    bool Read(std::span<uint8_t> out) override {
        if (out.size() > Remaining()) return false;
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos), out.size(), out.begin());
        m_pos += out.size();
        return true;
    }
    uint64_t Remaining() const override { return m_bytes.size() - m_pos; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

}  // namespace morvane::test
