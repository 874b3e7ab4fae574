#pragma once
// What a saved scan records of the source it read, so that a load reads the
// same volume again and not another one that is found under the same disk
// identity (two images of one file name in different folders, a RAID set
// that is not composed or composed otherwise, a disk repartitioned since):
// the file system's volume serial and its own sector count, taken from the
// first sector of the scanned range, and for a lost volume also from the
// sector the lost-volume search recognises it by; the size of the disk or
// image file read; and the RAID set a scan of the virtual RAID disk read.
// They are fields of the scaninfo writer in header bytes the file layout
// leaves unused (266 to 306 and 963 to 1010), zero in files written before
// they existed. The first-sector stamp keeps its place and meaning, so that
// a file loads in a program that knows only that one. Later fields add
// what a sector's stamp cannot tell: whether the header's geometry agreed
// with the boot sector the stamp was taken from, the content of each RAID
// member, and for a volume not stamped by a boot sector (one rebuilt by the
// deep search, a disk) the content of files it lists.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/FoundItem.h"
#include "scan/SavedScan.h"

namespace morvane {

struct VolumeDetail;
class ItemDataReader;

namespace scaninfo_header {
// A lost volume's stamp (zero for other sources): taken from the sector the
// search recognises it by, that sector's offset from the volume's first
// sector, and the volume's start and size as the search gave them.
inline constexpr size_t kLostStampKind = 266;      // u8 VolumeStampKind
inline constexpr size_t kLostStampSerial = 267;    // u64
inline constexpr size_t kLostStampSectors = 275;   // u64
inline constexpr size_t kLostStampAt = 283;        // u64
inline constexpr size_t kLostVolumeStart = 291;    // u64
inline constexpr size_t kLostVolumeSectors = 299;  // u64
inline constexpr size_t kLostStampEnd = 307;
// The first sector of the scanned range.
inline constexpr size_t kVolumeStampKind = 963;     // u8 VolumeStampKind (writer)
inline constexpr size_t kVolumeStampSerial = 964;   // u64
inline constexpr size_t kVolumeStampSectors = 972;  // u64
// Sectors of the whole disk or image file the scan read (0: not known).
inline constexpr size_t kSourceDiskSectors = 980;  // u64
// Scans of the virtual RAID disk only (zero otherwise): the set.
inline constexpr size_t kRaidLevel = 988;         // u8
inline constexpr size_t kRaidParityOrder = 989;   // u8 0..3
inline constexpr size_t kRaidParityRepeat = 990;  // u8
inline constexpr size_t kRaidMemberCount = 991;   // u8 (never 0 for a set)
inline constexpr size_t kRaidBlockSectors = 992;  // u32
inline constexpr size_t kRaidMemberDigest = 996;  // u32
// Bit 0: the engine's geometry fields agreed with the boot sector the
// volume's stamp was taken from (0: not checked, or a file written before).
inline constexpr size_t kGeometryChecks = 1000;  // u8
// RAID scans: 1 when the members' content digest follows (0: older file).
inline constexpr size_t kRaidContentStamped = 1001;  // u8
inline constexpr size_t kRaidContentDigest = 1002;   // u32
// Volumes not stamped by a boot sector: 1 when the listed files' content
// digest follows (0: not recorded).
inline constexpr size_t kListedContentStamped = 1006;  // u8
inline constexpr size_t kListedContentDigest = 1007;   // u32
inline constexpr size_t kStampFieldsEnd = 1011;
}  // namespace scaninfo_header

enum class VolumeStampKind : uint8_t {
    None = 0,        // nothing recorded (a file written before stamps existed)
    Fat = 1,         // FAT boot sector: volume serial (volume id), total sectors
    Ntfs = 2,        // NTFS boot sector: volume serial, total sectors
    Exfat = 3,       // exFAT boot sector: volume serial, volume length
    Sector = 4,      // any other sector (a damaged volume, a disk, an $MFT record): its CRC-32 as the serial
    Unreadable = 5,  // the sector could not be read when the scan was saved
};

struct VolumeStamp {
    VolumeStampKind kind = VolumeStampKind::None;
    uint64_t serial = 0;
    uint64_t sectors = 0;
    // A lost volume's stamp: the stamped sector (from the volume's first
    // sector), and the volume's start and sector count. Zero otherwise.
    uint64_t at = 0;
    uint64_t volumeStart = 0;
    uint64_t volumeSectors = 0;
    bool operator==(const VolumeStamp&) const = default;
};

// The stamp of a sector as read (Unreadable when shorter than 512 bytes).
VolumeStamp StampOfFirstSector(std::span<const uint8_t> sector);
// The first-sector stamp fields of a 1024-byte header (None for a shorter
// span); at and the volume fields are not part of it.
VolumeStamp VolumeStampOf(std::span<const uint8_t> header);
void PutVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp);
// The lost-volume stamp fields (None: not a lost volume, or a file written
// before they existed).
VolumeStamp LostVolumeStampOf(std::span<const uint8_t> header);
void PutLostVolumeStamp(std::span<uint8_t> header, const VolumeStamp& stamp);

// The sector at an offset from a volume's first sector; empty when it
// cannot be read.
using SectorAtOffset = std::function<std::vector<uint8_t>(uint64_t offset)>;

// The stamp of a lost volume that starts at `start`, taken where the search
// recognises such a volume: its own boot sector when the first sector holds
// one of its file system; else the backup copy (NTFS: the sector its size
// gives, the volume's last; exFAT: sector 12; FAT32: sector 6); else the
// structure the deep search infers a volume from (NTFS: its $MFT record;
// FAT: the first FAT sector); else its first sector as it is (blank
// included). The stamp records the sector's offset and the volume's start
// and size.
VolumeStamp StampOfLostVolume(const VolumeDetail& volume, uint64_t start, const SectorAtOffset& read);

// Whether a volume whose stamped sector now gives `now` is the volume a scan
// stamped `saved` was made of (`now` read at saved.at, and for a lost-volume
// stamp with the volume's start and size as the load places it). A sector
// that cannot be read is accepted only where it could not be read at save
// time either; a file without a stamp asks only that the sector can be
// read.
bool StampsMatch(const VolumeStamp& saved, const VolumeStamp& now);

// The RAID set a scan of the virtual RAID disk read: level, parity order
// (0..3, 0 for RAID 0) and repetition, block size, member count, a CRC-32
// of the members in RAID order (each one's disk identity and the start of
// its RAID data, or a mark for a missing member), and a CRC-32 of their
// content (each one's size and sampled sectors): two images of one file
// name in different folders have the same identity, not the same content.
struct RaidSetStamp {
    uint8_t level = 0;
    uint8_t parityOrder = 0;
    uint8_t parityRepeat = 0;
    uint8_t members = 0;  // 0: no set recorded
    uint32_t blockSectors = 0;
    uint32_t memberDigest = 0;
    // False: a file written before the content digest, or a member sector
    // that could not be read (a failing disk is not refused for it).
    bool contentStamped = false;
    uint32_t contentDigest = 0;
    bool operator==(const RaidSetStamp&) const = default;
};
// One member of a set for its digests: present (the disk is known), its
// identity text (model and serial) and the start of its RAID data; its
// size in sectors and the digest of its sampled sectors (SampledDiskDigest;
// none when one could not be read).
struct RaidMemberStamp {
    bool present = false;
    std::string identity;
    uint64_t dataStart = 0;
    uint64_t sectors = 0;
    std::optional<uint32_t> content;
};
// The digest of members in RAID order (extra: what else names the layout,
// e.g. an LDM volume's index).
uint32_t RaidMemberDigest(std::span<const RaidMemberStamp> members, uint64_t extra);
// The digest of the members' content in RAID order; none when a present
// member's content is not known.
std::optional<uint32_t> RaidContentDigest(std::span<const RaidMemberStamp> members);
RaidSetStamp RaidSetStampOf(std::span<const uint8_t> header);
void PutRaidSetStamp(std::span<uint8_t> header, const RaidSetStamp& stamp);
// Whether the set composed now is the one a scan recorded: the same
// layout and members, and the same content where the file recorded it and
// the members can be read now.
bool RaidSetsMatch(const RaidSetStamp& saved, const RaidSetStamp& now);

// Sectors a content digest samples from a disk.
inline constexpr uint32_t kSampledDiskSectors = 512;
// Reads one 512-byte sector; false when it cannot be read.
using ReadOneSector = std::function<bool(uint64_t sector, std::span<uint8_t, 512> out)>;
// A CRC-32 of a disk's size and of kSampledDiskSectors sectors spread evenly
// across it, its first and last included; none when one cannot be read (a
// digest that a failing disk would change proves nothing).
std::optional<uint32_t> SampledDiskDigest(uint64_t sectors, const ReadOneSector& read);

// The geometry fields of the engine that wrote the header agree with a boot
// sector of its file system: FAT cluster size, reserved sectors, root-folder
// sectors, FAT size and root cluster; exFAT FAT offset and length, cluster
// size, cluster count and root cluster; NTFS cluster size and the $MFT and
// $MFTMirr sectors. None when the sector is no such boot sector.
std::optional<bool> GeometryAgreesWithBoot(std::span<const uint8_t> header, std::span<const uint8_t> sector);

// The files a listed-content digest reads: offered in list order, those
// with data kept evenly spread over the list (every stride-th, the stride
// doubling whenever 2 x kListedSampleFiles are kept), so that the same list
// gives the same choice whoever reads it.
inline constexpr size_t kListedSampleFiles = 32;
class ListedFileSample {
public:
    void Offer(const FoundItem& item);
    const std::vector<FoundItem>& Files() const { return m_kept; }

private:
    std::vector<FoundItem> m_kept;
    uint64_t m_seen = 0;
    uint64_t m_stride = 1;
};
// A CRC-32 of the first sector of each sampled file as the engine reads it
// (its first cluster, or its resident bytes), a mark for a file with none;
// none when a sector cannot be read.
std::optional<uint32_t> ListedContentDigest(std::span<const FoundItem> files, ItemDataReader& reader);

}  // namespace morvane
