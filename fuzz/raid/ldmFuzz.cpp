// libFuzzer target for the LDM (dynamic disk) reader. The input is read two
// ways: as a database (consecutive 128-byte records) and as a member disk
// (sector 0 first, at most 4096 sectors, the last one padded) that all three
// members of a RAID 5 set share, so the partition-table probe, the private
// header and first-record searches, the database read and the layouts all
// see it. The records must stay inside their fields, a header's database
// size within the cap, and every layout hold one partition per extent, its
// extents in column order and its partitions read at their own starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../common/FuzzRate.h"
#include "raid/LdmDatabase.h"
#include "raid/VirtualRaidDisk.h"

using namespace morvane;

namespace {

constexpr size_t kFuzzSector = 512;
constexpr size_t kFuzzMaxSectors = 4096;

void CheckRecords(const LdmState& ldm) {
    for (const LdmComponentRecord& c : ldm.m_ldmComponentRecords)
        if (c.nStripeSectors < 0) std::abort();
    for (const LdmVolumeRecord& v : ldm.m_ldmVolumeRecords)
        if (v.name.size() > 127 || v.volumeType.size() > 127) std::abort();
    for (const LdmDiskRecord& d : ldm.m_ldmDiskRecords)
        if (d.name.size() > 127 || d.nLdmDiskNumber < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    size = std::min(size, kFuzzMaxSectors * kFuzzSector);

    LdmState parsed;
    ParseLdmDatabase(std::span<const uint8_t>(data, size), parsed);
    CheckRecords(parsed);

    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize((size + kFuzzSector - 1) / kFuzzSector * kFuzzSector, 0);
    // Three members that all read these bytes.
    const RaidMembers disk(
        std::vector<std::shared_ptr<BlockSource>>(3, std::make_shared<MemoryBlockSource>(std::span<const uint8_t>(bytes))));

    RaidSetState set;
    set.m_raidConfig.nLevel = RAID_LEVEL_5;
    set.m_raidConfig.nMembers = 3;
    for (int32_t i = 0; i < 3; ++i) set.m_raidConfig.members.push_back({i, 0, 0});
    if (!FindLdmDatabases(set, disk)) return 0;
    for (const LdmDiskHeader& h : set.ldm.m_ldmDiskHeaders)
        if (h.llConfigBytes < 0 || static_cast<uint64_t>(h.llConfigBytes) > kMaxLdmConfigBytes) std::abort();
    ReadLdmDatabase(set.ldm, disk);
    CheckRecords(set.ldm);
    AssignLdmDiskRecords(set.ldm, set.m_raidConfig);
    for (uint8_t level : {RAID_LEVEL_5, RAID_LEVEL_0}) {
        set.m_raidConfig.nLevel = level;
        BuildLdmRaidLayouts(set.ldm, set.m_raidConfig);
        for (const LdmRaidLayout& layout : set.ldm.m_ldmLayouts) {
            if (layout.extents.size() != layout.partitions.size() || layout.llVolumeBytes < 0) std::abort();
            for (size_t i = 1; i < layout.extents.size(); ++i)
                if (layout.extents[i - 1].nColumn > layout.extents[i].nColumn) std::abort();
            for (const LdmPartitionExtent& p : layout.partitions)
                if (p.llOffset != p.llStart) std::abort();
        }
    }
    return 0;
}
