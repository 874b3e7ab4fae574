#pragma once
// Matching units (the data read at a sector or cluster boundary) against a
// header list, in list order. The engines try entries from the first match
// on; when a probe rejects they continue after that entry.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "signatures/HeaderList.h"

namespace morvane {

inline constexpr size_t kNoHeaderMatch = static_cast<size_t>(-1);

// Plain form: index of the first entry at or after from whose signature the
// unit holds; kNoHeaderMatch when none.
size_t FindFirstMatch(const HeaderList& list, std::span<const uint8_t> unit, size_t from = 0);

// The same over a prepared copy of the signatures (8-byte masked compares);
// build it once per scan. It refers to no list entry after construction.
class HeaderMatcher {
public:
    HeaderMatcher() = default;
    explicit HeaderMatcher(const HeaderList& list);
    size_t FirstMatch(std::span<const uint8_t> unit, size_t from = 0) const;
    size_t size() const { return m_sigs.size(); }

private:
    struct Sig {
        uint32_t offset;
        uint32_t length;  // 0: never matches (unusable entry)
        uint64_t value;   // signature bytes, little-endian load
        uint64_t mask;
    };
    std::vector<Sig> m_sigs;
};

}  // namespace morvane
