#pragma once
// A disk whose reads fail wherever they touch chosen sectors: any read that
// overlaps a range [first, end) fails whole and copies nothing, as a
// device's read over a bad sector does. The rest reads through.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/BlockSource.h"

namespace morvane::test {

class UnreadableSectors final : public BlockSource {
public:
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // [first, end)
    UnreadableSectors(std::shared_ptr<BlockSource> inner, Ranges bad)
        : m_inner(std::move(inner)), m_bad(std::move(bad)) {}
    UnreadableSectors(std::shared_ptr<BlockSource> inner, uint64_t first, uint64_t end)
        : UnreadableSectors(std::move(inner), Ranges{{first, end}}) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t past = sector + (uint64_t{byteCount} + 511) / 512;
        for (const auto& [first, end] : m_bad)
            if (sector < end && past > first) return false;
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }

private:
    std::shared_ptr<BlockSource> m_inner;
    Ranges m_bad;
};

}  // namespace morvane::test
