#pragma once
// A file as the kernel tells files apart, and the file behind a loop device.
#include <cstdint>
#include <optional>

namespace morvane {

// st_dev and st_ino.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file a loop device (or a partition of one) reads, as the device
// tells it through its open descriptor (LOOP_GET_STATUS64: right also when
// the file's name is gone); nullopt for any other device.
std::optional<FileId> LoopFileOf(int fd);

}  // namespace morvane
