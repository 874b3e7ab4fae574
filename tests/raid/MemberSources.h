#pragma once
// Member disks for the RAID tests and benchmarks, as the program composes
// them outside the RAID reader: image files, and bytes held in memory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {

// Disk i reads the image file paths[i] (one that is not there cannot be read).
inline std::shared_ptr<const RaidMembers> ImageFileMembers(const std::vector<std::string>& paths) {
    std::vector<std::shared_ptr<BlockSource>> disks;
    disks.reserve(paths.size());
    for (const std::string& path : paths) disks.push_back(MakeImageFileSource(path));
    return std::make_shared<const RaidMembers>(std::move(disks));
}

// Members held in memory: disk i reads members[i]; a disk listed in failing,
// and one past the list, cannot be opened.
class MemoryMembers : public RaidMembers {
public:
    explicit MemoryMembers(std::vector<std::vector<uint8_t>> members, const std::vector<int32_t>& failing = {})
        : RaidMembers(Disks(std::move(members), failing)) {}
    // disks disks that all read one buffer, shared and not copied.
    MemoryMembers(std::shared_ptr<const std::vector<uint8_t>> shared, int32_t disks)
        : RaidMembers(std::vector<std::shared_ptr<BlockSource>>(static_cast<size_t>(disks),
                                                                std::make_shared<MemoryBlockSource>(std::move(shared)))) {}

private:
    static std::vector<std::shared_ptr<BlockSource>> Disks(std::vector<std::vector<uint8_t>> members,
                                                           const std::vector<int32_t>& failing) {
        std::vector<std::shared_ptr<BlockSource>> disks;
        for (size_t i = 0; i < members.size(); ++i) {
            bool fails = false;
            for (int32_t f : failing) fails = fails || f == static_cast<int32_t>(i);
            auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(members[i]));
            disks.push_back(fails ? nullptr : std::make_shared<MemoryBlockSource>(std::move(bytes)));
        }
        return disks;
    }
};

}  // namespace morvane::test
