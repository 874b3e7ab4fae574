#pragma once
// The description of a RAID set and everything derived from it that the
// virtual RAID disk, the volume lists and the RAID screens share: the member
// list, the block size, the parity cycle, the Windows LDM records of dynamic
// member disks and the volumes found on the virtual disk.
//
// Sectors are 512 bytes everywhere here; sector numbers are 64-bit.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// ---- levels, limits, parity orders ----------------------------------------------

inline constexpr uint8_t RAID_LEVEL_0 = 0;  // striping, "No Parity"
inline constexpr uint8_t RAID_LEVEL_5 = 5;  // one rotating parity block per stripe
inline constexpr uint8_t RAID_LEVEL_6 = 6;  // P and Q (Reed-Solomon) parity per stripe

inline constexpr int kMaxRaidMembers = 260;
// Q coefficients 2^0..2^254 are distinct only for up to 255 data blocks.
inline constexpr int kMaxRaid6Members = 257;
// Largest block (stripe unit) the reader accepts: 32 MiB.
inline constexpr int32_t kMaxRaidBlockSectors = 65536;

// Member numbers of members marked "Missing or Corrupt/Bad RAID Disk", in list order.
inline constexpr int32_t RAID_MISSING_FIRST = -1;
inline constexpr int32_t RAID_MISSING_SECOND = -2;

// Parity orders as the layout numbers them (BuildParityLayout, m_nRaidParityOrder).
inline constexpr int PARITY_ORDER_LEFT_SYNC = 0;
inline constexpr int PARITY_ORDER_LEFT_ASYNC = 1;
inline constexpr int PARITY_ORDER_RIGHT_SYNC = 2;
inline constexpr int PARITY_ORDER_RIGHT_ASYNC = 3;
// The same orders as the search and BuildParityMap number them.
inline constexpr int PARITY_LEFT_SYNCHRONOUS = 1;
inline constexpr int PARITY_LEFT_ASYNCHRONOUS = 2;
inline constexpr int PARITY_RIGHT_SYNCHRONOUS = 3;
inline constexpr int PARITY_RIGHT_ASYNCHRONOUS = 4;

// ---- the set -------------------------------------------------------------------

struct RaidMember {
    int32_t nDisk = 0;      // member disk number (the disk of RaidMembers); -1, -2 for missing members
    int64_t llStart = 0;    // first sector of the member's RAID data on its disk
    int64_t llSectors = 0;  // sector count of the member disk as listed
};

struct RaidConfig {
    uint8_t nLevel = RAID_LEVEL_5;
    uint8_t nParityRepeat = 1;  // stripes that keep their parity on one member before it moves on
    int32_t nMembers = 0;
    uint64_t llBlockBytes = 0;  // nBlockSectors x 512
    int32_t nBlockSectors = 0;
    int32_t nCycleBlocks = 0;         // data blocks of one parity cycle
    std::vector<RaidMember> members;  // in RAID order; entries 0..nMembers-1 count
};

// One cell of the parity cycle: a data block (numbered 1.. over the cycle),
// the parity block P, or the RAID 6 Q block (labelled "RS").
enum class ParityCell : uint8_t { Data, P, Q };

struct ParityLayoutEntry {
    int32_t nDisk = 0;  // nDisk of the member that holds the cell (-1, -2 for missing members)
    ParityCell kind = ParityCell::Data;
    int32_t nBlock = 0;   // data block number within the cycle (1..nCycleBlocks); 0 for P and Q
    int32_t nStripe = 0;  // row of the cycle for RAID 6 cells, 0 otherwise

    // "P", "RS" or the block number in decimal, as the parity map shows it.
    std::string Label() const {
        return kind == ParityCell::P ? "P" : kind == ParityCell::Q ? "RS" : std::to_string(nBlock);
    }
    bool operator==(const ParityLayoutEntry&) const = default;
};

// ---- Windows LDM (dynamic disk) records -------------------------------------------
// Object ids keep their raw big-endian bytes, zero-padded to 4 bytes.
using LdmId = std::array<uint8_t, 4>;

struct LdmDiskHeader {
    int32_t nDisk = 0;          // physical disk number
    int64_t llDataStart = 0;    // logical disk start of the private header (sectors)
    int64_t llConfigStart = 0;  // database start (sectors)
    int64_t llConfigBytes = 0;  // database size x 512
    int32_t bGpt = 0;
};

struct LdmVolumeRecord {
    uint8_t byType = 0;
    LdmId objectId{};
    std::string name;        // "Volume1"
    std::string volumeType;  // "raid5", "gen", ...
};

struct LdmComponentRecord {
    uint8_t byType = 0;
    LdmId objectId{};
    LdmId parentVolumeId{};
    int32_t nStripeSectors = 0;
};

struct LdmPartitionRecord {
    uint8_t byType = 0;
    LdmId objectId{};
    LdmId parentComponentId{};
    LdmId diskId{};
    uint32_t nStart = 0;  // sectors from the disk's data area
    uint32_t nSize = 0;   // sectors
    LdmId column{};
};

struct LdmDiskRecord {
    uint8_t byType = 0;
    LdmId objectId{};
    std::string name;            // "Disk2"
    int32_t nLdmDiskNumber = 0;  // the number after the first four characters of the name
    int32_t nDisk = 0;           // physical disk placed on this LDM disk (set by the analysis / applying)
    int64_t llDataStart = 0;     // that disk's data start
};

struct LdmMemberExtent {
    int32_t nDisk = 0;
    int32_t nColumn = 0;
    int64_t llDataStart = 0;
};

struct LdmPartitionExtent {
    int32_t nDisk = 0;
    int64_t llStart = 0;    // partition start, sectors from the disk's data area
    int64_t llSectors = 0;  // partition size
    int64_t llOffset = 0;   // what reads of this volume add on this disk (sectors)
};

struct LdmRaidLayout {
    std::vector<LdmMemberExtent> extents;        // sorted by column
    std::vector<LdmPartitionExtent> partitions;  // in the order found
    int64_t llVolumeBytes = 0;
    int32_t nBlockSectors = 0;
    int32_t nVolumeNumber = 0;  // from the volume's name ("Volume2" -> 2); sort key
};

struct LdmState {
    std::vector<LdmDiskHeader> m_ldmDiskHeaders;
    std::vector<LdmVolumeRecord> m_ldmVolumeRecords;
    std::vector<LdmComponentRecord> m_ldmComponentRecords;
    std::vector<LdmPartitionRecord> m_ldmPartitionRecords;
    std::vector<LdmDiskRecord> m_ldmDiskRecords;
    std::vector<LdmRaidLayout> m_ldmLayouts;
    int32_t m_bLdmFromStart = 0;  // the database was found counting from the disk's start (1) or its end (0)
};

// ---- volumes of the virtual disk -------------------------------------------------

struct RaidVolume {
    // The layout search's type: the MBR entry's, else 7 / 11 / 14 / 0 from
    // the boot sector's OEM name (what the points check rates).
    uint8_t byPartitionType = 0;
    uint8_t mbrType = 0;          // the MBR entry's type; 0 for a GPT entry or an LDM volume
    uint64_t llStartSector = 0;   // on the virtual disk
    std::array<uint8_t, 512> bootSector{};
    uint64_t llSectorCount = 0;
    int32_t nLdmLayout = 0;  // index into m_ldmLayouts; 0 for volumes of a partition table
};

// ---- the layout search -------------------------------------------------------------

// One combination to try.
struct RaidTrial {
    std::vector<int32_t> order;  // disk number of member 0..n-1 in RAID order (-1, -2: missing)
    int32_t nBlockKB = 0;        // 0 with an LDM layout
    int64_t llStartSector = 0;   // 0 when the start is not searched, and with an LDM layout
    int32_t nParityOrder = 0;    // PARITY_LEFT_SYNCHRONOUS..PARITY_RIGHT_ASYNCHRONOUS; 0 for RAID 0 with LDM
};

// One acceptable layout.
struct RaidCandidate {
    int32_t nVolumeCount = 0;    // volumes listed for the layout (all of them)
    std::vector<int32_t> order;  // as in RaidTrial
    int32_t nBlockKB = 0;
    int64_t llStartSector = 0;
    int32_t nParityOrder = 0;
    int32_t nPoints = 0;     // from ScoreRaidVolumes
    int32_t nScore = 0;      // percentage, from ScoreRaidCandidates
    int32_t nAgreement = 0;  // structures the closer check found in place (RankRaidCandidates); orders equal scores
};

// ---- the whole description ---------------------------------------------------------
// What the RAID screens, the analysis and the search fill in, and what a
// VirtualRaidDisk is built from (VirtualRaidDisk::Create takes a snapshot):
// everything but the search's lists. A trial of the search copies this part
// only (the lists grow with the search).
struct RaidSetLayout {
    RaidConfig m_raidConfig;
    std::vector<RaidMember> m_enteredRaidMembers;  // as entered on the set description screen
    int32_t m_nRaidMissingId = 0;                  // 0, -1 or -2: minus the number of missing members
    std::vector<ParityLayoutEntry> m_parityLayout;
    int32_t m_nRaid6CycleCells = 0;
    int32_t m_nRaidParityOrder = 0;  // 0..3
    int32_t m_bRaidLdmLayout = 0;
    int32_t m_nRaidLdmLayoutIndex = 0;
    uint64_t m_llRaidVolumeStart = 0;
    uint64_t m_nRaidDiskSectors = 0;
    LdmState ldm;
    std::vector<RaidVolume> m_raidVolumes;

    // Written by the set description screen (FillRaidConfig).
    std::string m_strRaidOrder;        // "0-M-2": the members' disks in RAID order
    std::string m_strParityOrderName;  // "Left Synchronous" ... as chosen; empty for RAID 0
    bool m_bTrialStartForAll = false;  // each trial's start sector applies to every member
};

struct RaidSetState : RaidSetLayout {
    // The layout search: the combinations to try and the layouts that passed
    // (kept after the scan dialog closes, for "Load Constructed RAID").
    std::vector<RaidTrial> m_raidTrials;
    std::vector<RaidCandidate> m_raidCandidates;
};

// Fills m_raidConfig, m_enteredRaidMembers, m_nRaidMissingId and the parity
// cycle (BuildParityMap) of a set given by hand: level, block size in
// sectors, parity order 1..4 (ignored for RAID 0), repetition and the members
// in RAID order (missing members carry nDisk < 0: they are renumbered -1, -2
// in list order). Clears the LDM state and the volume list. False, with the
// reason in error, when the set cannot be read as described: too few or too
// many members for the level, more missing members than the level rebuilds,
// a disk listed twice, a block size outside 1..kMaxRaidBlockSectors, an order
// outside 1..4 or a repetition of 0.
bool DescribeRaidSet(RaidSetState& set, uint8_t level, int32_t blockSectors, int parityOrder, int parityRepeat,
                     const std::vector<RaidMember>& members, std::string* error = nullptr);

}  // namespace morvane
