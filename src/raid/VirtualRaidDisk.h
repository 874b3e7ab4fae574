#pragma once
// The virtual RAID disk: the run of 512-byte sectors a RAID 0, 5 or 6 set
// presents, read block by block from its member disks and rebuilt from
// parity (XOR, and the RAID 6 Q syndrome over GF(2^8)) where a member is
// missing. A VirtualRaidDisk is an immutable snapshot of a RaidSetState:
// reads are thread-safe and nothing is ever written to a member.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raid/RaidSet.h"

namespace morvane {

// Where member disks are read. Disk numbers are those of RaidMember::nDisk.
class RaidMemberSource {
public:
    virtual ~RaidMemberSource() = default;
    // Reads up to bytes at byteOffset of disk: the number of bytes read (fewer
    // at the end of the disk, 0 past it), or -1 when the disk cannot be
    // opened or read.
    virtual int64_t ReadMember(int32_t disk, uint64_t byteOffset, void* buffer, size_t bytes) const = 0;
    // Size of the disk in 512-byte sectors; 0 when it cannot be opened.
    virtual uint64_t MemberSectors(int32_t disk) const = 0;
};

// Disk d is the device layer's disk 0x80 + d (a real disk or an attached
// image), opened read-only once and kept open by the source.
std::shared_ptr<const RaidMemberSource> DeviceMemberSource();
// Disk i is the file paths[i], opened read-only (tests, benchmarks, tools).
std::shared_ptr<const RaidMemberSource> FileMemberSource(std::vector<std::string> paths);

// Members held in memory (tests, fuzzing): disk i reads members[i]. A disk
// listed in failing, and a read that reaches failFromByte, fail (-1); a disk
// past the list cannot be read.
class MemoryMemberSource final : public RaidMemberSource {
public:
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    explicit MemoryMemberSource(std::vector<std::vector<uint8_t>> members, std::vector<int32_t> failing = {},
                                uint64_t failFromByte = UINT64_MAX);
    // disks disks that all read one buffer, shared and not copied.
    MemoryMemberSource(Bytes shared, int32_t disks);
    int64_t ReadMember(int32_t disk, uint64_t byteOffset, void* buffer, size_t bytes) const override;
    uint64_t MemberSectors(int32_t disk) const override;

private:
    const std::vector<uint8_t>* Member(int32_t disk) const;
    std::vector<Bytes> m_members;
    std::vector<int32_t> m_failing;
    uint64_t m_failFrom = UINT64_MAX;
};

// An ordinary read addresses the volumes of an LDM layout; a plain read
// (raw recovery, the lost-volume search and the lost volumes found on the
// virtual disk) sees the plain RAID over the members' data areas. Without an
// LDM layout both are the same.
enum class RaidReadKind { Ordinary, Plain };

class VirtualRaidDisk {
public:
    // Snapshot of set read through members. Null, with the reason in error,
    // when the set cannot be read: a level other than 0, 5, 6, a member count
    // outside the level's range, a block size outside 1..kMaxRaidBlockSectors,
    // or a parity cycle that does not hold each data block 1..nCycleBlocks.
    // With m_bRaidLdmLayout set, the volumes of ldm.m_ldmLayouts follow each
    // other on the disk (in that order, each llVolumeBytes / 512 sectors), and
    // an ordinary read of volume j reads its own partitions on the members.
    static std::shared_ptr<const VirtualRaidDisk> Create(const RaidSetState& set,
                                                         std::shared_ptr<const RaidMemberSource> members,
                                                         std::string* error = nullptr);

    // Reads byteCount bytes from sector on. A block on a missing member, or
    // on a member that ends before it, is rebuilt from parity where the level
    // can. Bytes of blocks that cannot be produced (a member that cannot be
    // read, a block that cannot be rebuilt) are left zero and make the result
    // false; the other blocks are still copied. A count of 0 succeeds.
    bool ReadSectors(uint64_t sector, void* buffer, uint64_t byteCount,
                     RaidReadKind kind = RaidReadKind::Ordinary) const;

    // The whole block (BlockBytes() bytes) that holds sector; false when it
    // cannot be produced (block left zero).
    bool ReadStripe(uint8_t* block, uint64_t sector, RaidReadKind kind = RaidReadKind::Ordinary) const;

    // The set as read (LDM adjustments apart).
    const RaidConfig& Config() const { return m_config; }
    uint32_t BlockBytes() const { return static_cast<uint32_t>(m_config.llBlockBytes); }
    // m_nRaidDiskSectors of the set when set, else the smallest present
    // member x data blocks per stripe.
    uint64_t SectorCount() const { return m_sectorCount; }

    ~VirtualRaidDisk();
    VirtualRaidDisk(const VirtualRaidDisk&) = delete;
    VirtualRaidDisk& operator=(const VirtualRaidDisk&) = delete;

    struct Impl;

private:
    VirtualRaidDisk();
    RaidConfig m_config;
    uint64_t m_sectorCount = 0;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
