#include "raid/RaidAnalysis.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "raid/LdmDatabase.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidVolumes.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {
namespace {

constexpr size_t kRaAnSectorBytes = 512;

using RaAnSector = std::array<uint8_t, kRaAnSectorBytes>;

bool RaAnStopped(const RaidWorkProgress* progress) { return progress && progress->Stopped(); }

// Whether sector 0 of the virtual disk as set describes it can be read.
bool RaAnFirstSectorReads(const std::shared_ptr<const VirtualRaidDisk>& disk) {
    RaAnSector first{};
    return disk && disk->ReadSectors(0, first.data(), first.size());
}

void RaAnClearLdmRecords(LdmState& ldm) {
    ldm.m_ldmVolumeRecords.clear();
    ldm.m_ldmComponentRecords.clear();
    ldm.m_ldmPartitionRecords.clear();
    ldm.m_ldmDiskRecords.clear();
    ldm.m_ldmLayouts.clear();
}

bool RaAnAllRecordKinds(const LdmState& ldm) {
    return !ldm.m_ldmVolumeRecords.empty() && !ldm.m_ldmComponentRecords.empty() &&
           !ldm.m_ldmPartitionRecords.empty() && !ldm.m_ldmDiskRecords.empty();
}

// Every record kind, and a disk record for each member.
bool RaAnLdmComplete(const LdmState& ldm, const RaidConfig& config) {
    return RaAnAllRecordKinds(ldm) && ldm.m_ldmDiskRecords.size() >= static_cast<size_t>(std::max(config.nMembers, 0));
}

enum class RaAnLdmOutcome { Incomplete, Stopped, Listed };

// The LDM path once FindLdmDatabases has found dynamic members: the database,
// the disk records completed with the members, the layouts and their volumes
// read with parity order (0..3). Nothing is listed unless the outcome is Listed.
RaAnLdmOutcome RaAnListLdmVolumes(RaidSetState& set, const std::shared_ptr<const RaidMembers>& members,
                                  int parityOrder, const RaidWorkProgress* progress) {
    if (set.ldm.m_ldmDiskHeaders.empty()) return RaAnLdmOutcome::Incomplete;
    if (RaAnStopped(progress)) return RaAnLdmOutcome::Stopped;
    // Records of an earlier read must not stand in for a database that cannot be read now.
    RaAnClearLdmRecords(set.ldm);
    ReadLdmDatabase(set.ldm, *members);
    if (!RaAnLdmComplete(set.ldm, set.m_raidConfig)) return RaAnLdmOutcome::Incomplete;
    if (RaAnStopped(progress)) return RaAnLdmOutcome::Stopped;
    set.m_bRaidLdmLayout = 1;
    AssignLdmDiskRecords(set.ldm, set.m_raidConfig);
    BuildLdmRaidLayouts(set.ldm, set.m_raidConfig);
    set.m_nRaidParityOrder = parityOrder;
    CheckRaidVolumes(set, parityOrder, members);
    return RaAnLdmOutcome::Listed;
}

// FindLdmDatabases over set; when it reports no LDM data the members keep the
// starts they had (a probe that ends early may have moved some of them).
bool RaAnFindLdm(RaidSetState& set, const RaidMembers& members) {
    std::vector<RaidMember> before = set.m_raidConfig.members;
    if (FindLdmDatabases(set, members) != 0) return true;
    set.m_raidConfig.members = std::move(before);
    return false;
}

}  // namespace

bool CompareDiskRecords(const LdmDiskRecord& a, const LdmDiskRecord& b) { return a.nLdmDiskNumber < b.nLdmDiskNumber; }

RaidAnalysisResult RunRaidAnalysis(RaidSetState& set, std::shared_ptr<const RaidMembers> members,
                                   RaidWorkProgress* progress) {
    set.m_raidVolumes.clear();
    set.m_bRaidLdmLayout = 0;
    if (!members || RaAnStopped(progress)) return RaidAnalysisResult::NoResult;

    const auto disk = VirtualRaidDisk::Create(set, members);
    if (RaAnFirstSectorReads(disk) && progress) progress->Step(1, 1);
    if (RaAnStopped(progress)) return RaidAnalysisResult::NoResult;

    if (RaAnFindLdm(set, *members)) {
        switch (RaAnListLdmVolumes(set, members, set.m_nRaidParityOrder, progress)) {
        case RaAnLdmOutcome::Incomplete:
        case RaAnLdmOutcome::Stopped: set.ldm.m_ldmLayouts.clear(); return RaidAnalysisResult::NoResult;
        case RaAnLdmOutcome::Listed: break;
        }
    } else {
        if (RaAnStopped(progress)) return RaidAnalysisResult::NoResult;
        if (!disk) return RaidAnalysisResult::NoVolume;
        ListRaidVolumes(*disk, set.m_raidVolumes);
    }
    return set.m_raidVolumes.empty() ? RaidAnalysisResult::NoVolume : RaidAnalysisResult::Volumes;
}

bool ApplyRaidCandidate(RaidSetState& set, const RaidCandidate& candidate, bool startForAll,
                        std::shared_ptr<const RaidMembers> members) {
    RaidTrial trial;
    trial.order = candidate.order;
    trial.nBlockKB = candidate.nBlockKB;
    trial.llStartSector = candidate.llStartSector;
    trial.nParityOrder = candidate.nParityOrder;
    // The set takes the candidate's layout and keeps its trials and candidates.
    static_cast<RaidSetLayout&>(set) = SetForTrial(set, trial, startForAll);
    // Each member keeps the size entered for its disk (0 when no entered member has it).
    RaidConfig& config = set.m_raidConfig;
    const size_t n = std::min<size_t>(std::max(config.nMembers, 0), config.members.size());
    const size_t entered = std::min(set.m_enteredRaidMembers.size(), n);
    for (size_t m = 0; m < n; ++m) {
        RaidMember& member = config.members[m];
        member.llSectors = 0;
        for (size_t e = 0; e < entered; ++e) {
            if (set.m_enteredRaidMembers[e].nDisk == member.nDisk) {
                member.llSectors = set.m_enteredRaidMembers[e].llSectors;
                break;
            }
        }
    }
    // RAID 0 candidates carry no parity order.
    const bool orderGiven = candidate.nParityOrder >= PARITY_LEFT_SYNCHRONOUS &&
                            candidate.nParityOrder <= PARITY_RIGHT_ASYNCHRONOUS;
    const int parityOrder = orderGiven ? candidate.nParityOrder - 1 : PARITY_ORDER_LEFT_SYNC;

    // The table is read through the plain set, never through LDM layouts of an earlier run.
    set.m_bRaidLdmLayout = 0;
    set.m_raidVolumes.clear();
    set.ldm.m_ldmLayouts.clear();
    if (!members) return true;
    const auto disk = VirtualRaidDisk::Create(set, members);

    if (RaAnFindLdm(set, *members)) {
        set.m_nRaidParityOrder = PARITY_ORDER_LEFT_SYNC;
        if (RaAnListLdmVolumes(set, members, parityOrder, nullptr) != RaAnLdmOutcome::Listed) {
            set.ldm.m_ldmLayouts.clear();
            return false;
        }
        return true;
    }
    set.m_nRaidParityOrder = parityOrder;
    if (disk) ListRaidVolumes(*disk, set.m_raidVolumes);
    return true;
}

void ProbeLdmForSearch(RaidSetState& set, const RaidMembers& members) {
    const uint8_t level = set.m_raidConfig.nLevel;
    if (level != RAID_LEVEL_0 && level != RAID_LEVEL_5) return;
    if (FindLdmDatabases(set, members) == 0 || set.ldm.m_ldmDiskHeaders.empty()) return;
    // Read aside, so that a probe that finds nothing leaves the records as they were.
    LdmState probe;
    probe.m_ldmDiskHeaders = set.ldm.m_ldmDiskHeaders;
    ReadLdmDatabase(probe, members);
    if (!RaAnAllRecordKinds(probe)) return;
    set.ldm.m_ldmVolumeRecords = std::move(probe.m_ldmVolumeRecords);
    set.ldm.m_ldmComponentRecords = std::move(probe.m_ldmComponentRecords);
    set.ldm.m_ldmPartitionRecords = std::move(probe.m_ldmPartitionRecords);
    set.ldm.m_ldmDiskRecords = std::move(probe.m_ldmDiskRecords);
    set.ldm.m_bLdmFromStart = probe.m_bLdmFromStart;
    std::stable_sort(set.ldm.m_ldmDiskRecords.begin(), set.ldm.m_ldmDiskRecords.end(), CompareDiskRecords);
    set.m_bRaidLdmLayout = 1;
}

}  // namespace morvane
