#pragma once
// What the screens keep of a chosen disk or source so that they find it
// again after the device map is rebuilt. A local disk's number (drive byte
// 0x80 + n) is its place in the map, and the map is built again whenever a
// device comes or goes: a disk attached before it moves every later disk
// up. A choice is therefore kept as the disk's identity (its device or
// image file and what the kernel and the disk say of it: the model and
// serial number a saved scan stamps, its size) and looked up by that
// identity in the map of the moment.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace morvane {

struct DeviceMap;
struct DiskEntry;
struct DriveNode;

// A disk of the device map as it is told apart from every other one.
struct DiskKey {
    std::string devicePath;     // "/dev/sdb", "/dev/loop3" or the attached image file
    uint64_t rdev = 0;          // a block device's number
    std::string backingFile;    // a loop device's file
    uint64_t fileDev = 0;       // an image file: st_dev and st_ino
    uint64_t fileIno = 0;
    uint64_t sizeBytes = 0;
    std::string model, serial;  // as the kernel or the disk reports them
    bool operator==(const DiskKey&) const = default;
};

DiskKey DiskKeyOf(const DiskEntry& disk);
// The disk numbered diskNo in map (nullopt when there is none).
std::optional<DiskKey> DiskKeyOfNumber(const DeviceMap& map, int diskNo);
// The number the disk has in map, or -1 when it is not there.
int DiskNumberOf(const DeviceMap& map, const DiskKey& key);

// A source of the drive list as it is found again in a rebuilt list: its
// kind, where it starts and how long it is, and what it is read from. A
// local disk or volume names its disk by the disk's key; a node read from an
// image file by that file; a RAID or remote node by its drive byte, which a
// rebuild of the local list leaves alone.
struct SourceKey {
    uint8_t kind = 0;
    bool volume = false;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    std::optional<DiskKey> disk;  // local kinds
    uint8_t driveByte = 0;        // other kinds
    std::string imagePath;
    std::string rootPath;  // a volume's root text (a volume whose disk is not in the map)
    bool operator==(const SourceKey&) const = default;
};

// The key of a node, its local disk looked up in map; nullopt for a local
// node whose disk the map does not hold (it cannot be told again).
std::optional<SourceKey> SourceKeyOf(const DriveNode& node, const DeviceMap& map);
// The node of the list headed by head whose key (in map) is key; null when
// none.
DriveNode* FindSource(DriveNode* head, const SourceKey& key, const DeviceMap& map);

// Where each local disk of one map went in the next: its number there, or
// -1 for a disk that went away.
class DiskRenumbering {
public:
    DiskRenumbering() = default;
    DiskRenumbering(const DeviceMap& before, const DeviceMap& after);
    // The number after the rebuild of the disk numbered diskNo before; -1
    // when it went away, or when no disk had that number.
    int After(int diskNo) const;
    // Drive bytes likewise (0x80 + n); nullopt when gone or not a disk.
    std::optional<uint8_t> AfterByte(uint8_t driveByte) const;
    // It describes a refresh (outside one nothing is renumbered).
    bool Active() const { return !m_after.empty(); }

    // The remote disks, numbered on after the local ones, moved by this many
    // drive bytes (past a local disk attached since they were numbered).
    void SetRemoteShift(int shift) { m_remoteShift = shift; }
    // A key taken before the rebuild as it reads after it: a remote source's
    // drive byte moved with the remote disks (a local disk's key names it by
    // identity already).
    SourceKey Follow(SourceKey key) const;

private:
    std::map<int, int> m_after;
    int m_remoteShift = 0;
};

}  // namespace morvane
