#pragma once
// The one table of NTFS boot sectors that every reader of byte 13 is run
// over: the NTFS boot-sector reader and the boot-sector classifier
// (tests/formats), the NTFS engine's boot check (tests/engines/ntfs), the
// lost-volume candidate check (tests/lostvol), the RAID volume nodes
// (tests/raid), the remote agent's volume nodes (tests/remote) and the drive
// list of an image's partitions (tests/device). Each row is byte 13 as
// stored and the sectors per cluster it names; 0 where it names none.
#include <array>
#include <cstdint>
#include <cstring>

namespace morvane::test {

struct NtfsClusterCase {
    const char* what;
    uint8_t code;                // byte 13
    uint32_t sectorsPerCluster;  // 0: no cluster size
};

inline constexpr NtfsClusterCase kNtfsClusterCases[] = {
    {"0x08: 4 KiB clusters", 0x08, 8},
    {"0x01: one sector", 0x01, 1},
    {"0x80: 64 KiB clusters", 0x80, 128},
    {"0xF8: 128 KiB clusters, the negative form", 0xF8, 256},
    {"0xF7: 256 KiB clusters", 0xF7, 512},
    {"0xF5: 1 MiB clusters", 0xF5, 2048},
    {"0xF4: 2 MiB clusters, the largest", 0xF4, 4096},
    {"0xFF: two sectors in the negative form", 0xFF, 2},
    {"0x00: no cluster size", 0x00, 0},
    {"0x03: not a power of two", 0x03, 0},
    {"0x81: 2^127 sectors", 0x81, 0},
    {"0xF3: 4 MiB, past the largest", 0xF3, 0},
};

// The $MFT and $MFTMirr clusters of the table's boot sectors.
inline constexpr uint64_t kTableMftCluster = 2;
inline constexpr uint64_t kTableMirrCluster = 1;

// A boot sector as mkntfs lays it out (512-byte sectors, 1 KiB FILE records,
// 4 KiB index blocks) with this byte 13 and these fields.
inline std::array<uint8_t, 512> MakeNtfsBootSector(uint8_t code, uint64_t totalSectors,
                                                   uint64_t mftCluster = kTableMftCluster,
                                                   uint64_t mirrCluster = kTableMirrCluster) {
    std::array<uint8_t, 512> s{};
    auto put = [&s](size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    put(11, 512, 2);
    s[13] = code;
    s[21] = 0xF8;
    put(0x28, totalSectors, 8);
    put(0x30, mftCluster, 8);
    put(0x38, mirrCluster, 8);
    s[0x40] = 0xF6;  // 1 KiB records
    s[0x44] = 0xF4;  // 4 KiB index blocks
    put(0x48, 0x1234567890ABCDEFull, 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

}  // namespace morvane::test
