// libFuzzer target for the partition tables of the virtual RAID disk: the
// lenient and the strict walks (MBR, EBR chains, GPT) over a RAID 0 disk of
// one member whose bytes are the input.
//
// Input: byte 0 chooses the block size (1..128 sectors); the rest is the
// member disk, cut to at most 2 MiB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/FuzzRate.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

using namespace morvane;

namespace {

constexpr size_t kMaxMemberBytes = 2u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    if (size < 1) return 0;
    const int32_t blockSectors = 1 + (data[0] & 0x7F);
    std::vector<uint8_t> member(data + 1, data + 1 + std::min(size - 1, kMaxMemberBytes));
    RaidSetState set;
    RaidMember m;
    m.nDisk = 0;
    m.llSectors = static_cast<int64_t>(member.size() / 512);
    if (!DescribeRaidSet(set, RAID_LEVEL_0, blockSectors, 0, 1, {m})) return 0;
    const auto disk = VirtualRaidDisk::Create(
        set, std::make_shared<const RaidMembers>(std::vector<std::shared_ptr<BlockSource>>{
                 std::make_shared<MemoryBlockSource>(std::make_shared<const std::vector<uint8_t>>(std::move(member)))}));
    if (!disk) return 0;
    std::vector<RaidVolume> volumes;
    ListRaidVolumes(*disk, volumes);
    bool gptSeen = false;
    ListRaidVolumesStrict(*disk, volumes, &gptSeen);
    return 0;
}
