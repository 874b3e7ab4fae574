#pragma once
// A volume image file read as the volume-kind and label readers read a
// volume: its first sector, and its sectors none past the file's end.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "device/VolumeKind.h"

namespace morvane::test {

inline std::array<uint8_t, 512> FirstSectorOf(const std::filesystem::path& image) {
    std::array<uint8_t, 512> s{};
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(s.data()), s.size());
    return s;
}

inline VolumeSectorReader VolumeFileReader(const std::filesystem::path& image) {
    return [image](uint64_t sector, std::span<uint8_t> into) {
        const uint64_t size = std::filesystem::file_size(image);
        if (sector > size / 512 || into.size() > size - sector * 512) return false;
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
        return static_cast<bool>(in);
    };
}

}  // namespace morvane::test
