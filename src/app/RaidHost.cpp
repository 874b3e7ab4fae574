#include "app/RaidHost.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "device/BlockSource.h"
#include "device/DeviceMap.h"
#include "device/DiskIdentity.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "scan/TaskCodes.h"

namespace morvane {

namespace {

bool IsRaidKind(uint8_t kind) { return kind >= NODE_RAID_DRIVE && kind <= NODE_RAID_LOST_DEEP; }

}  // namespace

RaidSetState& RaidSetOf(AppState& app) {
    std::lock_guard lock(app.raid.m_raidDiskMutex);
    if (!app.raid.m_pRaidSet) app.raid.m_pRaidSet = std::make_shared<RaidSetState>();
    return *app.raid.m_pRaidSet;
}

std::shared_ptr<const VirtualRaidDisk> CurrentRaidDisk(const AppState& app) {
    std::lock_guard lock(app.raid.m_raidDiskMutex);
    return app.raid.m_pRaidDisk;
}

void SetCurrentRaidDisk(AppState& app, std::shared_ptr<const VirtualRaidDisk> disk) {
    std::lock_guard lock(app.raid.m_raidDiskMutex);
    app.raid.m_pRaidDisk = std::move(disk);
}

std::shared_ptr<const RaidMembers> DeviceRaidMembers() {
    return std::make_shared<const RaidMembers>([](int32_t disk) -> std::shared_ptr<BlockSource> {
        if (disk < 0 || disk > 0x7F) return nullptr;
        const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
        const DiskEntry* entry = map ? map->FindDisk(static_cast<uint8_t>(DRIVE_BYTE_FIRST_DISK + disk)) : nullptr;
        if (!entry) return nullptr;
        auto member = std::make_shared<ListedDiskSource>(*entry);
        if (!member->Readable()) return nullptr;  // not there (yet): asked again on the next read
        return member;
    });
}

bool RebuildRaidDisk(AppState& app, std::string* error) {
    app.raid.m_pRaidNumberMap = CurrentDeviceMap();  // the members are opened by their numbers there
    const RaidSetState& set = RaidSetOf(app);
    std::shared_ptr<const VirtualRaidDisk> disk = VirtualRaidDisk::Create(set, DeviceRaidMembers(), error);
    const bool built = disk != nullptr;
    SetCurrentRaidDisk(app, std::move(disk));
    return built;
}

RaidReadKind RaidReadKindFor(const AppState& app) {
    const int mode = app.scan.m_nScanMode;
    if (mode == SCAN_RAW || mode == SCAN_LOST_VOLUME) return RaidReadKind::Plain;
    const DriveNode* node = app.source.m_pCurrentDrive;
    if (node && (node->kind == NODE_RAID_LOST_QUICK || node->kind == NODE_RAID_LOST_DEEP)) return RaidReadKind::Plain;
    return RaidReadKind::Ordinary;
}

RaidSetStamp CurrentRaidSetStamp(AppState& app) {
    const RaidSetState& set = RaidSetOf(app);
    const RaidConfig& config = set.m_raidConfig;
    const size_t count = std::min<size_t>(static_cast<size_t>(std::max(config.nMembers, 0)), config.members.size());
    if (count == 0) return {};
    std::vector<RaidMemberStamp> members;
    // Each member's content as well: another disk under the same name (an
    // image of the same file name elsewhere) has the same identity.
    const std::shared_ptr<const RaidMembers> disks = DeviceRaidMembers();
    for (size_t i = 0; i < count && i < 255; ++i) {
        const RaidMember& m = config.members[i];
        RaidMemberStamp stamp;
        stamp.present = m.nDisk >= 0 && m.nDisk <= 0x7F;
        if (stamp.present) {
            DiskIdentity identity;
            ReadDiskIdentity(static_cast<uint8_t>(DRIVE_BYTE_FIRST_DISK + m.nDisk), identity);
            stamp.identity = identity.model + '\n' + identity.serial;
            stamp.dataStart = static_cast<uint64_t>(std::max<int64_t>(m.llStart, 0));
            stamp.sectors = disks->MemberSectors(m.nDisk);
            stamp.content = SampledDiskDigest(stamp.sectors, [&](uint64_t sector, std::span<uint8_t, 512> out) {
                return disks->ReadMember(m.nDisk, sector * 512, out.data(), out.size()) == 512;
            });
        }
        members.push_back(std::move(stamp));
    }
    RaidSetStamp out;
    out.level = config.nLevel;
    out.parityOrder = static_cast<uint8_t>(set.m_nRaidParityOrder);
    out.parityRepeat = config.nParityRepeat;
    out.members = static_cast<uint8_t>(members.size());
    out.blockSectors = static_cast<uint32_t>(std::max(config.nBlockSectors, 0));
    // An LDM layout reads the volumes its database names: which one is part of the set read.
    const uint64_t ldm = set.m_bRaidLdmLayout ? (uint64_t{1} << 32) | static_cast<uint32_t>(set.m_nRaidLdmLayoutIndex)
                                              : 0;
    out.memberDigest = RaidMemberDigest(members, ldm);
    const std::optional<uint32_t> content = RaidContentDigest(members);
    out.contentStamped = content.has_value();
    out.contentDigest = content.value_or(0);
    return out;
}

void AddRaidVolumeNodes(AppState& app, bool diskOnly) {
    RaidSetState& set = RaidSetOf(app);
    RemoveDriveNodes(app, [](const DriveNode& n) { return IsRaidKind(n.kind); });

    const DriveNode* last = LastDriveNode(app.source.m_pDriveList);
    const uint32_t diskId = last ? last->id + 1 : 0;
    auto* diskNode = new DriveNode;
    diskNode->id = diskId;
    diskNode->kind = NODE_RAID_DRIVE;
    DiskDetail disk;
    disk.driveByte = DRIVE_BYTE_RAID;
    disk.sectorCount = set.m_nRaidDiskSectors;
    disk.sizeText = FormatSectorSize(set.m_nRaidDiskSectors);
    diskNode->detail = std::move(disk);
    app.source.m_pDriveCursor = AppendDriveNode(app.source.m_pDriveList, diskNode);

    if (!diskOnly) {
        // The volumes' kinds may be read from their backup boot sectors.
        const std::shared_ptr<const VirtualRaidDisk> virtualDisk = VirtualRaidDisk::Create(set, DeviceRaidMembers());
        for (size_t j = 0; j < set.m_raidVolumes.size(); ++j) {
            auto* node = new DriveNode;
            node->id = static_cast<uint16_t>(diskId + 1 + j);
            node->kind = NODE_RAID_VOLUME;
            node->detail = RaidVolumeDetail(set.m_raidVolumes[j], j, virtualDisk.get());
            app.source.m_pDriveCursor = AppendDriveNode(app.source.m_pDriveList, node);
        }
    }
    app.raid.m_bRaidDrivesPresent = 1;
    app.raid.m_bRaidListsStale = 1;
}

}  // namespace morvane
