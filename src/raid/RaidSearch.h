#pragma once
// The layout search of a RAID set described with open parameters (member
// order, start sector, block size, parity order): the list of combinations to
// try, the test of one combination (the volumes its virtual disk lists and the
// points their file-system structures earn), and the scored candidates.
// Every trial reads through a VirtualRaidDisk of its own, so the search never
// changes the set that other readers see.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/NtfsFileRecord.h"
#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;
class VirtualRaidDisk;

// Bounds of a search (the number of trials is n! x sizes x starts x orders).
inline constexpr int kMaxSearchedMembers = 8;
inline constexpr size_t kMaxRaidTrials = 200000;

// The values the user left open, as the set description screen collects them.
struct RaidSearchChoices {
    std::vector<int32_t> blockSizesKB;  // at least one
    std::vector<int64_t> startSectors;  // at least one; {0} when the start is known
    std::vector<int32_t> parityOrders;  // 1..4, at least one
    bool startForAll = false;           // each trial's start sector applies to every member (m_bTrialStartForAll)
};

// Every order of members (n <= kMaxSearchedMembers), in the exchange
// recursion's order: a-b-c, a-c-b, b-a-c, b-c-a, c-b-a, c-a-b.
std::vector<std::vector<int32_t>> PermuteMemberOrder(const std::vector<int32_t>& members);

// The trial list: every member order x block size x start sector x parity order
// (innermost); with an LDM layout (set.m_bRaidLdmLayout) every member order x
// parity order at RAID 5, every member order at RAID 0, nothing at RAID 6. False,
// with the reason, when there are more than kMaxSearchedMembers members or the
// list would exceed kMaxRaidTrials.
bool BuildRaidTrials(const RaidSetState& set, const RaidSearchChoices& choices, std::vector<RaidTrial>& trials,
                     std::string* error = nullptr);

// What a running search or analysis reports, and how it is stopped. Calls
// come from the worker's thread.
class RaidWorkProgress {
public:
    virtual ~RaidWorkProgress() = default;
    virtual void Step(size_t done, size_t total) { (void)done, (void)total; }
    bool Stopped() const { return stop.load(); }
    std::atomic<bool> stop{false};
};

// The points the first three volumes of the list earn through disk (NTFS
// $MFT/$MFTMirr, FAT32 FAT and a sub-directory, exFAT FAT and root entries);
// 0 rejects the layout (a FAT16 volume earns nothing, and one whose FAT does
// not begin F8 FF rejects the whole layout). stop is looked at before each
// volume, each root-directory cluster and each directory entry.
int32_t ScoreRaidVolumes(const VirtualRaidDisk& disk, const std::vector<RaidVolume>& volumes,
                         const RaidWorkProgress* progress = nullptr);

// An MFT record as the points check reads it: 1024 bytes of 512-byte sectors.
inline constexpr size_t kRaidMftRecordBytes = ntfs::kRecordSize;

// The file name of an MFT record (update-sequence offset 0x30, fix-up applied
// to a copy): the first $FILE_NAME that is not a DOS 8.3 name, else the DOS
// name; none when the walk (the shared attribute walk, at most 30
// attributes) meets no name or a name would reach past the record.
std::optional<std::u16string> ReadRaidMftRecordName(std::span<const uint8_t> record);

// The first cluster of the first run of the record's $DATA attribute (a 1- or
// 2-byte offset field unsigned, 3 or 4 bytes signed, any other size 0); none
// when the walk (the shared attribute walk, at most 30 attributes) meets
// $INDEX_ROOT or ends without a $DATA, or the run list lies outside the
// record.
std::optional<int64_t> ReadRaidFirstDataRun(std::span<const uint8_t> record);

// The test of one layout: lists the volumes of disk strictly (GPT, else the
// MBR walk) into volumes and scores them; false when the walk rejects the
// layout, nothing is listed or nothing scores.
bool TryRaidLayout(const VirtualRaidDisk& disk, std::vector<RaidVolume>& volumes, int32_t& points,
                   const RaidWorkProgress* progress = nullptr);

// The set as trial makes it: members' disks from the order, starts from the
// trial (startForAll) or as entered (the first of m_enteredRaidMembers with
// the same disk; unchanged when there is none), block size, cycle
// (repeat x (n-1) x n, or the level's own) and parity map. With an LDM layout
// the starts come from the disks' LDM headers, the disk records m take
// member m's disk and start, and m_nRaidParityOrder = order - 1 (0 at
// RAID 0); block sizes and cycles are then the LDM volumes' own
// (BuildLdmRaidLayouts and CheckRaidVolumes finish the set). The result
// carries no trials or candidates.
RaidSetState SetForTrial(const RaidSetState& set, const RaidTrial& trial, bool startForAll);

// Runs the trials over set (not changed) and returns the candidates, in the
// order found; stops at a trial boundary once progress->stop is set.
std::vector<RaidCandidate> RunRaidSearch(const RaidSetState& set, const std::vector<RaidTrial>& trials,
                                         bool startForAll, std::shared_ptr<const RaidMembers> members,
                                         RaidWorkProgress* progress = nullptr);

// nScore = nPoints x 100 / (6, 12 or 18 by the volume count), then the list
// sorted by score, highest first (equal scores keep their order).
void ScoreRaidCandidates(std::vector<RaidCandidate>& candidates);

}  // namespace morvane
