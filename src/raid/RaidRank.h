#pragma once
// The order of layout candidates of equal Score. The points check reads a
// handful of blocks per volume, so several member or parity orders can earn
// the same points; a closer check then counts the file-system structures
// that are found in place over many more blocks of each volume, and the
// layout that agrees most is listed first. The Score itself is not changed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;
class VirtualRaidDisk;

// Candidates of one score group that are checked (the first ones in the
// search's order); the rest keep agreement 0.
inline constexpr size_t kMaxRankedCandidates = 32;
// Bytes the closer check reads per volume at most.
inline constexpr uint64_t kMaxRankReadBytesPerVolume = 4u << 20;
// Volumes of a layout that the closer check looks at (the first ones listed).
inline constexpr size_t kMaxRankedVolumes = 3;

// The structures found in place on the first kMaxRankedVolumes volumes, read
// through disk (at most kMaxRankReadBytesPerVolume per volume):
// - FAT (12, 16, 32): sectors of both FATs whose entries are all plausible
//   and one links its cluster to the next, and sub-directories reached from
//   the root whose first cluster opens with "." naming itself and ".."
//   naming its parent;
// - NTFS: MFT records along $MFT's data runs with the "FILE" signature,
//   intact fix-ups and their own record number, records of $MFTMirr equal
//   to the first records of $MFT and naming their own number, and index
//   records of the directories ("INDX", fix-ups, their own VCN);
// - exFAT: the boot region checksums (main and backup), the up-case table
//   checksum and the directory entry sets, from the root down, whose
//   SetChecksum matches.
// Damaged or foreign data only gives fewer agreements. progress->stop ends
// the count early.
int32_t RaidVolumesAgreement(const VirtualRaidDisk& disk, const std::vector<RaidVolume>& volumes,
                             const RaidWorkProgress* progress = nullptr);

// Scores the candidates (ScoreRaidCandidates) and orders each group of
// equal score by a closer check of their volumes (RaidCandidate::nAgreement,
// higher first; equal agreement keeps the search's order). Reads through a
// VirtualRaidDisk per candidate checked (its set made by SetForTrial, its
// volumes listed as the search lists them); at most kMaxRankedCandidates per
// score group are checked, and a group of one candidate is not checked.
// progress->Step(checked, toCheck) follows each candidate checked.
// progress->stop ends the checking early (the order then falls back to the
// score alone, every nAgreement 0).
void RankRaidCandidates(const RaidSetState& set, std::vector<RaidCandidate>& candidates, bool startForAll,
                        std::shared_ptr<const RaidMembers> members, RaidWorkProgress* progress = nullptr);

}  // namespace morvane
