/*
 * Searches for the layout of a RAID set by trying combinations of member order, block size, start
 * sector and parity order. BuildRaidTrials checks the choices and writes out the list;
 * RunRaidSearch turns each entry into a set of its own with SetForTrial, reads the volumes through
 * a virtual disk and keeps the entries that earn points. ScoreRaidCandidates then turns those
 * points into percentages and sorts. LDM sets take a separate branch at each stage, because their
 * block sizes and start sectors come from the LDM records. The functions share no state beyond
 * their arguments, and the caller's set is only read.
 */
#include "raid/RaidSearch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "raid/LdmDatabase.h"
#include "raid/ParityLayout.h"
#include "raid/RaidPartitions.h"
#include "raid/RaidVolumes.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

namespace {

// Puts each remaining element at position first in turn and recurses on the rest, so out receives
// one full copy per order. Equal values are not detected and would give repeated orders.
void SearchPermute(std::vector<int32_t>& order, size_t first, std::vector<std::vector<int32_t>>& out) {
    if (first + 1 >= order.size()) {
        out.push_back(order);
        return;
    }
    for (size_t i = first; i < order.size(); ++i) {
        std::swap(order[first], order[i]);
        SearchPermute(order, first + 1, out);
        // Undoes the swap so that the next i starts from the same arrangement; without it, orders
        // would be repeated or lost.
        std::swap(order[first], order[i]);
    }
}

// count x factor, false when the product passes limit.
bool SearchMultiplyWithin(size_t& count, size_t factor, size_t limit) {
    // Dividing first means the product is never computed when it would pass the limit. With count
    // 40320 and limit 200000, a factor of 5 fails because 40320 > 40000. A factor of 0 is let
    // through and makes count 0.
    if (factor != 0 && count > limit / factor) return false;
    count *= factor;
    return count <= limit;
}

void SearchSetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

std::vector<std::vector<int32_t>> PermuteMemberOrder(const std::vector<int32_t>& members) {
    std::vector<std::vector<int32_t>> out;
    // Both cases give an empty list rather than an error. Eight members already make 40320 orders.
    if (members.empty() || members.size() > static_cast<size_t>(kMaxSearchedMembers)) return out;
    std::vector<int32_t> order = members;
    SearchPermute(order, 0, out);
    return out;
}

// Checks everything and counts the combinations before building any, so a failure leaves trials
// empty. True with an empty list is also possible and means there is nothing to try.
bool BuildRaidTrials(const RaidSetState& set, const RaidSearchChoices& choices, std::vector<RaidTrial>& trials,
                     std::string* error) {
    trials.clear();
    const RaidConfig& config = set.m_raidConfig;
    const int n = config.nMembers;
    // The second test guards the later loop, which indexes config.members up to n - 1.
    if (n < 1 || static_cast<size_t>(n) > config.members.size()) {
        SearchSetError(error, "The set has no members to order.");
        return false;
    }
    if (n > kMaxSearchedMembers) {
        SearchSetError(error, "A search tries every order of the members and is limited to " +
                                  std::to_string(kMaxSearchedMembers) + " members; the set has " + std::to_string(n) +
                                  ".");
        return false;
    }
    const bool ldm = set.m_bRaidLdmLayout != 0;
    if (!ldm) {
        if (choices.blockSizesKB.empty() || choices.startSectors.empty() || choices.parityOrders.empty()) {
            SearchSetError(error, "Choose at least one block size, start sector and parity order.");
            return false;
        }
        for (int32_t kb : choices.blockSizesKB) {
            // SetForTrial doubles the KB value to get sectors, so the limit is halved here: 32768
            // KB makes exactly 65536 sectors.
            if (kb < 1 || kb > kMaxRaidBlockSectors / 2) {
                SearchSetError(error, "Block size " + std::to_string(kb) + " KB is out of range.");
                return false;
            }
        }
        for (int64_t start : choices.startSectors) {
            if (start < 0) {
                SearchSetError(error, "Start sector " + std::to_string(start) + " is negative.");
                return false;
            }
        }
    }
    // With LDM, parity orders matter at RAID 5 only. Without LDM they are checked at every level,
    // since they are always one of the factors.
    if (!ldm || config.nLevel == RAID_LEVEL_5) {
        for (int32_t order : choices.parityOrders) {
            if (order < PARITY_LEFT_SYNCHRONOUS || order > PARITY_RIGHT_ASYNCHRONOUS) {
                SearchSetError(error, "Parity order " + std::to_string(order) + " is out of range.");
                return false;
            }
        }
    }

    // Without a start to search, every member keeps its own start: one start, written as 0.
    const std::vector<int64_t> starts = choices.startForAll ? choices.startSectors : std::vector<int64_t>{0};

    // Starts from n!, which cannot overflow as n is at most 8. For example, 4 members, 3 block
    // sizes, 2 starts and 4 parity orders make 24 x 3 x 2 x 4 = 576 trials.
    size_t count = 1;
    for (int i = 2; i <= n; ++i) count *= static_cast<size_t>(i);
    bool within = true;
    if (!ldm) {
        within = SearchMultiplyWithin(count, choices.blockSizesKB.size(), kMaxRaidTrials) &&
                 SearchMultiplyWithin(count, starts.size(), kMaxRaidTrials) &&
                 SearchMultiplyWithin(count, choices.parityOrders.size(), kMaxRaidTrials);
    } else if (config.nLevel == RAID_LEVEL_5) {
        within = SearchMultiplyWithin(count, choices.parityOrders.size(), kMaxRaidTrials);
    } else if (config.nLevel != RAID_LEVEL_0) {
        count = 0;  // LDM holds no RAID 6 volumes: nothing to try
    }
    if (!within || count > kMaxRaidTrials) {
        SearchSetError(error, "The choices make more than " + std::to_string(kMaxRaidTrials) +
                                  " combinations; choose fewer block sizes, start sectors or parity orders.");
        return false;
    }
    if (count == 0) return true;

    std::vector<int32_t> members;
    // Missing members are permuted too, under their negative numbers, so the search also finds the
    // slot a missing disk belongs in.
    for (int i = 0; i < n; ++i) members.push_back(config.members[i].nDisk);
    const auto orders = PermuteMemberOrder(members);
    trials.reserve(count);
    for (const auto& order : orders) {
        if (!ldm) {
            for (int32_t kb : choices.blockSizesKB)
                for (int64_t start : starts)
                    for (int32_t parity : choices.parityOrders) trials.push_back({order, kb, start, parity});
        } else if (config.nLevel == RAID_LEVEL_5) {
            for (int32_t parity : choices.parityOrders) trials.push_back({order, 0, 0, parity});
        } else {
            trials.push_back({order, 0, 0, 0});
        }
    }
    return true;
}

RaidSetState SetForTrial(const RaidSetState& set, const RaidTrial& trial, bool startForAll) {
    // The trial and candidate lists stay behind: a copy of them per trial made
    // the search grow with the square of its trials.
    RaidSetState out;
    static_cast<RaidSetLayout&>(out) = set;
    RaidConfig& config = out.m_raidConfig;
    // The smallest of the three sizes keeps index m valid in both config.members and trial.order.
    const int n = std::min<int>(
        {config.nMembers, static_cast<int>(config.members.size()), static_cast<int>(trial.order.size())});
    const bool ldm = set.m_bRaidLdmLayout != 0;
    for (int m = 0; m < n; ++m) {
        RaidMember& member = config.members[m];
        member.nDisk = trial.order[m];
        if (ldm) {
            // The start belongs to the disk, not to the slot, so it is looked up again for the
            // disk now placed here. Without a matching header the slot keeps the start it had.
            for (const LdmDiskHeader& header : set.ldm.m_ldmDiskHeaders) {
                if (header.nDisk == member.nDisk) {
                    member.llStart = header.llDataStart;
                    break;
                }
            }
            if (static_cast<size_t>(m) < out.ldm.m_ldmDiskRecords.size()) {
                out.ldm.m_ldmDiskRecords[m].nDisk = member.nDisk;
                out.ldm.m_ldmDiskRecords[m].llDataStart = member.llStart;
            }
        } else if (startForAll) {
            member.llStart = trial.llStartSector;
        } else {
            // Starts follow their disks here as well. If disk 0 was entered with start 63 and disk
            // 1 with 2048, the order 1, 0 gives slot 0 the start 2048 and slot 1 the start 63.
            const size_t entered = std::min<size_t>(set.m_enteredRaidMembers.size(), static_cast<size_t>(n));
            for (size_t e = 0; e < entered; ++e) {
                if (set.m_enteredRaidMembers[e].nDisk == member.nDisk) {
                    member.llStart = set.m_enteredRaidMembers[e].llStart;
                    break;
                }
            }
        }
    }
    // For three members and a repetition of 1 this is 1 x 2 x 3 = 6 data blocks.
    config.nCycleBlocks = config.nParityRepeat * std::max(config.nMembers - 1, 0) * config.nMembers;
    if (ldm) {
        // Block size and cycle come from each LDM volume; the order is the layout's 0..3.
        out.m_nRaidParityOrder = std::max(trial.nParityOrder - 1, 0);
        return out;
    }
    // A sector is 512 bytes, so 64 KB becomes 128 sectors and 65536 bytes.
    config.nBlockSectors = trial.nBlockKB * 2;
    config.llBlockBytes = static_cast<uint64_t>(std::max(trial.nBlockKB, 0)) * 1024;
    // The copied map names the disks of the original order, so it must be rebuilt once the
    // members, cycle and block size are final.
    out.m_parityLayout.clear();
    BuildParityMap(config, out.m_parityLayout, trial.nParityOrder, out.m_nRaid6CycleCells);
    return out;
}

// Resets both outputs first. When volumes are listed but earn nothing, the result is false while
// volumes stays filled.
bool TryRaidLayout(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, int32_t& points,
                   const RaidWorkProgress* progress) {
    points = 0;
    volumes.clear();
    if (!ListRaidVolumesStrict(disk, volumes) || volumes.empty()) return false;
    points = ScoreRaidVolumes(disk, volumes, progress);
    return points != 0;
}

std::vector<RaidCandidate> RunRaidSearch(const RaidSetState& set, const std::vector<RaidTrial>& trials,
                                         bool startForAll, std::shared_ptr<const RaidMembers> members,
                                         RaidWorkProgress* progress) {
    std::vector<RaidCandidate> candidates;
    const size_t total = trials.size();
    const bool ldm = set.m_bRaidLdmLayout != 0;
    // An LDM database naming another number of disks than the set has cannot be matched.
    if (ldm && set.ldm.m_ldmDiskRecords.size() != static_cast<size_t>(std::max(set.m_raidConfig.nMembers, 0)))
        return candidates;
    for (size_t i = 0; i < total; ++i) {
        // Candidates found before the stop are still returned.
        if (progress && progress->Stopped()) break;
        const RaidTrial& trial = trials[i];
        RaidSetState trialSet = SetForTrial(set, trial, startForAll);
        std::vector<RaidVolume> volumes;
        int32_t points = 0;
        bool passed = false;
        if (!ldm) {
            // A disk that cannot be created only fails this trial; the search goes on with the
            // next one.
            if (auto disk = VirtualRaidDisk::Create(trialSet, members))
                passed = TryRaidLayout(*disk, volumes, points, progress);
        } else {
            // The order matters: the layouts are built from the disk records SetForTrial filled
            // in, the volume check then works on those layouts, and the disk is created last
            // because it takes a snapshot of trialSet.
            BuildLdmRaidLayouts(trialSet.ldm, trialSet.m_raidConfig);
            CheckRaidVolumes(trialSet, trialSet.m_nRaidParityOrder, members);
            volumes = trialSet.m_raidVolumes;
            if (!volumes.empty()) {
                if (auto disk = VirtualRaidDisk::Create(trialSet, members)) {
                    points = ScoreRaidVolumes(*disk, volumes, progress);
                    passed = points != 0;
                }
            }
        }
        if (passed) {
            // Only the settings are kept, not the volumes or the set; SetForTrial can rebuild the
            // set from them.
            RaidCandidate candidate;
            candidate.nVolumeCount = static_cast<int32_t>(volumes.size());
            candidate.order = trial.order;
            candidate.nBlockKB = trial.nBlockKB;
            candidate.llStartSector = trial.llStartSector;
            candidate.nParityOrder = trial.nParityOrder;
            candidate.nPoints = points;
            candidates.push_back(std::move(candidate));
        }
        // Reported for failed trials too, so an unstopped search ends with done equal to total.
        if (progress) progress->Step(i + 1, total);
    }
    return candidates;
}

void ScoreRaidCandidates(std::vector<RaidCandidate>& candidates) {
    for (RaidCandidate& c : candidates) {
        // The full mark is 6 points per volume for at most three volumes, as only the first three
        // are scored. Two volumes with 9 points give 900 / 12 = 75.
        const int32_t divisor = c.nVolumeCount == 1 ? 6 : c.nVolumeCount == 2 ? 12 : 18;
        // The product is formed in 64 bits, and the division drops the fraction: 5 points on one
        // volume give 83.
        c.nScore = static_cast<int32_t>(static_cast<int64_t>(c.nPoints) * 100 / divisor);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RaidCandidate& a, const RaidCandidate& b) { return a.nScore > b.nScore; });
}

}  // namespace morvane
