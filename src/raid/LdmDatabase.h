#pragma once
// Windows LDM (dynamic disk) metadata of RAID member disks: the dynamic-disk
// partition entry (MBR type 0x42, or a GPT partition named "LDM "), the
// private header ("PRIVHEAD"), the database's 128-byte VBLK records and the
// RAID 5 and striped volumes they describe. LDM numbers are big-endian;
// MBR and GPT fields little-endian. Member disks are only read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;

inline constexpr uint8_t kMbrTypeDynamic = 0x42;
inline constexpr uint8_t kMbrTypeGptProtective = 0xEE;
inline constexpr uint64_t kPrivHeadOffsetMbr = 3072;    // sector 6
inline constexpr uint64_t kPrivHeadOffsetGpt = 967680;  // sector 1890
inline constexpr uint32_t kLdmSearchSectors = 262145;   // bound of every sector-by-sector search
inline constexpr uint32_t kVblkBytes = 128;
inline constexpr uint8_t VBLK_COMPONENT = 0x32;
inline constexpr uint8_t VBLK_PARTITION = 0x33;
inline constexpr uint8_t VBLK_DISK = 0x34;
inline constexpr uint8_t VBLK_VOLUME = 0x51;
// Largest database read (real ones are about 1 MiB).
inline constexpr uint64_t kMaxLdmConfigBytes = 16u << 20;

// 1 when a member of set.m_raidConfig holds a dynamic-disk partition. Empties
// and refills ldm.m_ldmDiskHeaders with one header per member whose private
// header was read, and sets that member's llStart to the header's data start.
// A GPT member without an "LDM " partition among its first four entries ends
// the probe with 0 and an empty header list.
int FindLdmDatabases(RaidSetState& set, const RaidMembers& disks);

// 0 when one of the first four entries of the GPT behind the protective
// entry at MBR byte entryOffset is named "LDM ", else 1.
int ReadPartitionTables(const RaidMembers& disks, int32_t disk, uint32_t entryOffset);

// 1 when "PRIVHEAD" was found (at its usual place, else sector by sector from
// byte 512); fills the header's data start, database start and size (the
// whole 64-bit fields; the size capped at kMaxLdmConfigBytes). 0, header
// untouched, when not found or when a start is too large to address.
int ReadPrivateHeader(const RaidMembers& disks, int32_t disk, bool gpt, LdmDiskHeader& header);

// 1 when a sector beginning "VBLK" was found for header: position is its byte
// offset from the disk's start (fromStart 1) or its distance back from the
// disk's end (fromStart 0). The search backwards from the end returns the
// first sector of the run of record sectors it meets, not the last.
int FindFirstVblk(const RaidMembers& disks, const LdmDiskHeader& header, uint64_t& position, int32_t& fromStart);

// Fills the four record lists from the first header's database that yields
// all four kinds (each header's database is tried in order).
void ReadLdmDatabase(LdmState& ldm, const RaidMembers& disks);

// Parses one database (consecutive 128-byte blocks) into the four record
// lists (appended); a block whose fields run past its 128 bytes is skipped,
// and so is one with a number too long for its record field (ids, columns
// and stripe sizes over 4 bytes, partition starts and sizes over 32 bits).
// Ids are kept right-aligned, so one value compares equal whatever its length.
void ParseLdmDatabase(std::span<const uint8_t> database, LdmState& ldm);

// Sorts m_ldmDiskRecords by LDM disk number and gives record m the nDisk and
// llStart (data start) of member m of config.
void AssignLdmDiskRecords(LdmState& ldm, const RaidConfig& config);

// Rebuilds ldm.m_ldmLayouts from the records for config's level (RAID 5:
// "raid5" volumes; RAID 0: volumes named "stripe...") and member count. Every
// partition's llOffset is its own start: reads of volume j lose the volume's
// start on the virtual disk and add that on each member. nVolumeNumber is the
// number at the first digit from the name's fifth character ("Volume2" -> 2).
void BuildLdmRaidLayouts(LdmState& ldm, const RaidConfig& config);

// Copies count (at most 8) bytes of src to dst in reverse order.
void ReverseBytes(const uint8_t* src, size_t count, uint8_t* dst);

}  // namespace morvane
