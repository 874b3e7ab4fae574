#pragma once
// The sample disk (FixtureImage("sample-disk.img"): MBR with FAT32, NTFS and
// exFAT) striped once per test process as RAID 5 of 4 members, 64 KiB
// blocks, left asynchronous; the member files live until the process ends.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "RaidMembers.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "raid/RaidSet.h"

namespace morvane::test {

struct SampleRaid {
    TempDir dir;
    RaidLayoutSpec spec;
    std::vector<std::string> members;
    SampleRaid() {
        spec.level = RAID_LEVEL_5;
        spec.order = PARITY_LEFT_ASYNCHRONOUS;
        spec.blockSectors = 128;
        spec.members = 4;
        members = WriteRaidMembers(FixtureImage("sample-disk.img").string(), spec, dir.path().string());
    }
};

inline const SampleRaid& SampleRaid5() {
    static const SampleRaid raid;
    return raid;
}

// A volume as a partition table lists it.
struct Listed {
    uint8_t type;
    uint64_t start;
    uint64_t count;
    bool operator==(const Listed&) const = default;
};

inline void PrintTo(const Listed& v, std::ostream* os) {
    *os << "{type " << int{v.type} << ", start " << v.start << ", count " << v.count << "}";
}

inline std::vector<Listed> Summary(const std::vector<RaidVolume>& volumes) {
    std::vector<Listed> out;
    for (const RaidVolume& v : volumes) out.push_back({v.byPartitionType, v.llStartSector, v.llSectorCount});
    return out;
}

// mmls's data partitions of an image: type byte, start and length.
inline std::vector<Listed> MmlsPartitions(const std::filesystem::path& image) {
    std::vector<Listed> out;
    std::istringstream in(RunCommand("mmls " + Quote(image.string())));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, table;
        uint64_t start = 0, end = 0, length = 0;
        if (!(f >> slot >> table >> start >> end >> length)) continue;
        if (table.find(':') == std::string::npos) continue;  // Meta, unallocated
        const size_t open = line.rfind("(0x");
        if (open == std::string::npos) continue;
        out.push_back({static_cast<uint8_t>(std::stoul(line.substr(open + 3, 2), nullptr, 16)), start, length});
    }
    return out;
}

}  // namespace morvane::test
