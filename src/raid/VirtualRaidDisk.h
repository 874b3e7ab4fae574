#pragma once
// The virtual RAID disk: the run of 512-byte sectors a RAID 0, 5 or 6 set
// presents, read block by block from its member disks and rebuilt from
// parity (XOR, and the RAID 6 Q syndrome over GF(2^8)) where a member is
// missing. A VirtualRaidDisk is an immutable snapshot of a RaidSetState:
// reads are thread-safe and nothing is ever written to a member.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "raid/RaidSet.h"

namespace morvane {

// The member disks of a set by disk number (RaidMember::nDisk), each read
// through a block source the program composes for it: a disk of the device
// layer, an image file, bytes in memory. A disk without a source cannot be
// read. Safe to read from several threads at once.
class RaidMembers {
public:
    using Opener = std::function<std::shared_ptr<BlockSource>(int32_t disk)>;
    // Disk i reads disks[i] (null: a disk that cannot be opened).
    explicit RaidMembers(std::vector<std::shared_ptr<BlockSource>> disks);
    // Disk d reads opener(d): asked on the disk's first read and kept once it
    // gives a source (asked again while it gives none).
    explicit RaidMembers(Opener opener);
    RaidMembers(const RaidMembers&) = delete;
    RaidMembers& operator=(const RaidMembers&) = delete;

    // Reads up to bytes at byteOffset of disk: the number of bytes read (fewer
    // at the end of the disk, 0 past it), or -1 when the disk cannot be
    // opened or read.
    int64_t ReadMember(int32_t disk, uint64_t byteOffset, void* buffer, size_t bytes) const;
    // Size of the disk in 512-byte sectors; 0 when it cannot be opened.
    uint64_t MemberSectors(int32_t disk) const;
    // The logical sector size the disk states (a block device's); 0 when it
    // states none (an image file, memory) or cannot be opened.
    uint32_t MemberStatedSectorSize(int32_t disk) const;

private:
    BlockSource* Disk(int32_t disk) const;

    std::vector<std::shared_ptr<BlockSource>> m_disks;
    Opener m_opener;
    mutable std::mutex m_mutex;
    mutable std::map<int32_t, std::shared_ptr<BlockSource>> m_opened;  // guarded by m_mutex; never shrinks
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
    // or a parity cycle that does not hold each data block 1..nCycleBlocks,
    // or members that state different logical sector sizes.
    // With m_bRaidLdmLayout set, the volumes of ldm.m_ldmLayouts follow each
    // other on the disk (in that order, each llVolumeBytes / 512 sectors), and
    // an ordinary read of volume j reads its own partitions on the members.
    static std::shared_ptr<const VirtualRaidDisk> Create(const RaidSetState& set,
                                                         std::shared_ptr<const RaidMembers> members,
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

    uint32_t BlockBytes() const { return static_cast<uint32_t>(m_config.llBlockBytes); }
    // m_nRaidDiskSectors of the set when set, else the smallest present
    // member x data blocks per stripe.
    uint64_t SectorCount() const { return m_sectorCount; }

    // The logical sector size of the disk, in whose units its partition
    // table counts: the one its members state (block devices), else found
    // from what the disk holds as for an image file (FindSectorSize). Reads
    // stay addressed in 512-byte sectors whatever it is.
    uint32_t SectorSize() const;

    ~VirtualRaidDisk();
    VirtualRaidDisk(const VirtualRaidDisk&) = delete;
    VirtualRaidDisk& operator=(const VirtualRaidDisk&) = delete;

    struct Impl;

private:
    VirtualRaidDisk();
    RaidConfig m_config;
    uint64_t m_sectorCount = 0;
    uint32_t m_statedSectorSize = 0;  // the members' (0: none states one)
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
