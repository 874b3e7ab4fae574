#pragma once
// The sample disk (FixtureImage("sample-disk.img"): MBR with FAT32, NTFS and
// exFAT) striped once per test process as RAID 5 of 4 members, 64 KiB
// blocks, left asynchronous; the member files live until the process ends.
#include <string>
#include <vector>

#include "RaidMembers.h"
#include "TestPaths.h"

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

}  // namespace morvane::test
