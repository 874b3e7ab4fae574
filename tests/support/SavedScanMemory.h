#pragma once
// In-memory ends of a saved scan's engine section, for engine tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "device/SourceKinds.h"
#include "scan/EngineDispatch.h"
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
    // The scan's drives are the machine's local ones, as the loader opens
    // them for a local source.
    SourceOpener SourceDrives(std::span<const uint8_t>) override {
        return [](uint8_t driveByte) { return MakeDriveSource(SOURCE_LOCAL, driveByte); };
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

// Gives ctx's source another image path (what its saved header names and
// where work files may not go); the context reads as before.
inline void NameImagePath(EngineContext& ctx, const std::string& path) {
    VolumePlacement p;
    p.source = ctx.Volume().Identity();
    p.source.imagePath = path;
    p.origin = ctx.Volume().Origin();
    p.absolute = ctx.Volume().Absolute();
    p.range = p.source;
    ctx.SetVolume(OpenVolume(p, [](uint8_t driveByte) { return MakeDriveSource(SOURCE_LOCAL, driveByte); }));
}

}  // namespace morvane::test
