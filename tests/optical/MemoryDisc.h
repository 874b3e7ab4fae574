#pragma once
// Discs held in memory for the tests of reading found optical files: one
// track whose every byte tells its sector and place, and the bytes a file
// laid out on it should read back as.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundItem.h"

namespace morvane::test {

// Byte k of the user data of sector s.
inline uint8_t MemoryDiscByte(uint32_t sector, size_t k) {
    return static_cast<uint8_t>(sector * 31 + k * 7 + (k >> 8));
}

// One track of `sectors` sectors of `bytes` user-data bytes each; `patch`
// may change the bytes before the disc is made.
inline SimulatedDisc MemoryDisc(SimTrackKind kind, uint32_t sectors, size_t bytes,
                                const std::function<void(std::vector<uint8_t>&)>& patch = {}) {
    auto data = std::make_shared<std::vector<uint8_t>>(size_t{sectors} * bytes);
    for (uint32_t s = 0; s < sectors; ++s)
        for (size_t k = 0; k < bytes; ++k) (*data)[s * bytes + k] = MemoryDiscByte(s, k);
    if (patch) patch(*data);
    SimulatedDisc disc;
    SimulatedTrack t;
    t.kind = kind;
    t.start = 0;
    t.length = sectors;
    t.memory = data;
    t.layout = SimSectorLayout::UserData;
    disc.tracks.push_back(t);
    return disc;
}

// Bytes [from, from + n) of the user data of sector s.
inline std::vector<uint8_t> MemoryDiscBytes(uint32_t s, size_t from, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t k = 0; k < n; ++k) out[k] = MemoryDiscByte(s, from + k);
    return out;
}

// A found file of `size` bytes from sector `start`, read as Mode 1 data;
// `kind` is its kind byte (reader and flags), `dataOffset` where its data
// starts inside the first sector.
inline FoundItem MemoryDiscFile(uint32_t start, uint64_t size, uint8_t kind, uint16_t dataOffset = 0) {
    FoundItem r{};
    r.attr = FOUND_ATTR_FILE;
    r.start = start;
    r.size = size;
    r.dataMode = OPTICAL_MODE_1;
    r.extra = kind;
    r.dataOffset = dataOffset;
    return r;
}

inline void AppendBytes(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace morvane::test
