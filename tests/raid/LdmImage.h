#pragma once
// Test-side generator of Windows dynamic (LDM) member disks: an MBR with one
// type 0x42 entry, the private header at sector 6, and at the end of the disk
// the database (TOCBLOCK, VMDB and the 128-byte VBLK records of the disk
// group, the disks "Disk1".."DiskN", and per volume its component and one
// partition per disk). Each volume's bytes are striped over its partitions
// (RAID 5 with a rotating parity block, or plain striping for "gen"
// volumes). Written from the published record layout, independently of the
// program's reader, and checked against ldmtool.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "raid/RaidSet.h"
#include "MemberSources.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane::test {

using LdmBlock = std::array<uint8_t, 128>;

// Minimal big-endian bytes of v behind their length byte (0 -> a single 0 length).
std::vector<uint8_t> LdmVarNumber(uint64_t v);

// VBLK records (one 128-byte block each; seq and record id in the block header = id).
LdmBlock LdmVolumeVblk(uint32_t id, const std::string& name, const std::string& type, uint64_t sizeSectors);
LdmBlock LdmComponentVblk(uint32_t id, const std::string& name, uint32_t parentVolume, bool raid5, uint32_t parts,
                          uint64_t stripeSectors);
LdmBlock LdmPartitionVblk(uint32_t id, const std::string& name, uint64_t start, uint64_t sizeSectors,
                          uint32_t parentComponent, uint32_t diskId, uint32_t column);
LdmBlock LdmDiskVblk(uint32_t id, const std::string& name, const std::string& guid);
LdmBlock LdmDiskGroupVblk(uint32_t id, const std::string& name);

struct LdmVolumeSpec {
    std::string name = "Volume1";
    std::string type = "raid5";        // "raid5" or "gen" (striped)
    uint32_t partitionSectors = 2048;  // per member, a multiple of stripeSectors
    uint32_t stripeSectors = 128;
    std::string contentImage;  // bytes of the volume (zero-padded); empty: a pattern
};

struct LdmDiskSetSpec {
    int members = 3;
    uint64_t diskSectors = 16384;               // per member disk
    uint64_t dataStart = 63;                    // logical disk start of the private header
    int parityOrder = PARITY_ORDER_LEFT_ASYNC;  // RAID 5 volumes, 0..3
    std::vector<LdmVolumeSpec> volumes;         // partitions back to back from the data start
    // LDM disk number of member i ("Disk<n>"); empty: i + 1.
    std::vector<int> ldmDiskNumbers;
    // GPT disks: a protective MBR, the partitions "LDM metadata" (sectors
    // 34..1890, the database from sector 40 and the private header in its last
    // sector) and "LDM data" from dataStart (at least 2048) to the end.
    bool gpt = false;
};

inline constexpr uint64_t kLdmImageConfigSectors = 2048;  // MBR disks: the last 2048 sectors
inline constexpr uint64_t kLdmImageGptConfigStart = 40;
inline constexpr uint64_t kLdmImageGptConfigSectors = 1800;
inline constexpr uint64_t kLdmImageGptPrivHead = 1890;
inline constexpr const char* kLdmImageGroupGuid = "6f1c3e55-52a4-4b0e-9d2c-7a0d1f2e3b4c";
inline constexpr const char* kLdmImageGroupName = "VornhalDg0";

// GUID string of member i's disk.
std::string LdmImageDiskGuid(int member);

// The bytes of each member disk, in member order.
std::vector<std::vector<uint8_t>> MakeLdmMembers(const LdmDiskSetSpec& spec);
// The same written to dir/ldm-<i>.img; the paths.
std::vector<std::string> WriteLdmMembers(const LdmDiskSetSpec& spec, const std::string& dir);
// The bytes a volume holds (its content image padded, or the pattern).
std::vector<uint8_t> LdmVolumeBytes(const LdmDiskSetSpec& spec, size_t volume);

// Member disks held in memory.
using LdmMemorySource = MemoryMembers;

// A whole file in one read (large volume images).
std::vector<uint8_t> LdmReadFile(const std::string& path);

}  // namespace morvane::test
