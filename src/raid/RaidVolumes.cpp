#include "raid/RaidVolumes.h"

#include <algorithm>

#include "formats/BootSector.h"
#include "raid/ParityLayout.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

constexpr uint8_t kVolTypeNtfs = 7;  // NTFS and exFAT
constexpr uint8_t kVolTypeFat = 11;

}  // namespace

uint8_t PartitionTypeFromOemName(const uint8_t* bootSector512) {
    const BootSectorInfo boot = ClassifyBootSector({bootSector512, fatboot::kSectorBytes});
    if (boot.fs == BootFs::Ntfs || boot.fs == BootFs::Exfat) return kVolTypeNtfs;
    if (boot.msOemId) return kVolTypeFat;
    return 0;
}

void CheckRaidVolumes(RaidSetState& set, int parityOrder, std::shared_ptr<const RaidMembers> disks) {
    set.m_raidVolumes.clear();
    uint64_t running = 0;
    RaidConfig& config = set.m_raidConfig;
    for (size_t j = 0; j < set.ldm.m_ldmLayouts.size(); ++j) {
        const LdmRaidLayout& layout = set.ldm.m_ldmLayouts[j];
        // The members of this volume in column order, with its stripe size.
        size_t count = std::min(layout.extents.size(), config.members.size());
        for (size_t i = 0; i < count; ++i) {
            config.members[i].nDisk = layout.extents[i].nDisk;
            config.members[i].llStart = layout.extents[i].llDataStart;
        }
        config.nBlockSectors = layout.nBlockSectors;
        config.llBlockBytes = static_cast<uint64_t>(std::max(layout.nBlockSectors, 0)) * 512;
        set.m_parityLayout.clear();
        if (config.nLevel == RAID_LEVEL_5)
            config.nCycleBlocks = config.nParityRepeat * std::max(config.nMembers - 1, 0) * config.nMembers;
        BuildParityLayout(config, set.m_parityLayout, parityOrder);

        RaidVolume volume;
        volume.llStartSector = running;
        volume.llSectorCount = static_cast<uint64_t>(std::max<int64_t>(layout.llVolumeBytes, 0)) / 512;
        volume.nLdmLayout = static_cast<int32_t>(j);
        running += volume.llSectorCount;

        // The virtual disk builds each volume's parity cycle with the set's order.
        if (parityOrder >= PARITY_ORDER_LEFT_SYNC && parityOrder <= PARITY_ORDER_RIGHT_ASYNC)
            set.m_nRaidParityOrder = parityOrder;
        set.m_bRaidLdmLayout = 1;
        set.m_nRaidLdmLayoutIndex = static_cast<int32_t>(j);
        set.m_llRaidVolumeStart = volume.llStartSector;

        auto disk = VirtualRaidDisk::Create(set, disks);
        if (!disk || !disk->ReadSectors(volume.llStartSector, volume.bootSector.data(), volume.bootSector.size(),
                                        RaidReadKind::Ordinary)) {
            volume.bootSector.fill(0);
        }
        volume.byPartitionType = PartitionTypeFromOemName(volume.bootSector.data());
        set.m_raidVolumes.push_back(volume);
    }
}

}  // namespace morvane
