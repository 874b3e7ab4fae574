#pragma once
// SHA-256 as lower-case hex, for comparing recovered data with the fixture
// manifests.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace morvane::test {

std::string Sha256Hex(std::span<const uint8_t> data);
// Of a whole file; empty when it cannot be read.
std::string Sha256OfFile(const std::filesystem::path& file);

}  // namespace morvane::test
