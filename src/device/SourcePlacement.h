#pragma once
// Whether writing a destination would write onto a source being recovered:
// the one rule every place that saves, images, clones, rips or keeps work
// files asks (DestinationOnSource; the clone check, which describes its ends
// from opened handles, asks WritesReachSource). Device numbers are compared,
// never path prefixes.
//
// A source is either a file (an image: its bytes are the file's) or a device
// (a block device, or the file system holding a mount point: its bytes are
// the device's). A destination's writes land on the device it is or lies on
// and, for a regular file, in that file. Both sides widen to whole disks: a
// partition's disk and the devices under a device-mapper or md device. Where
// a loop device is met on the destination's side, its writes land in the file
// behind it too, and on the device holding that file. The destination is on
// the source when the two sides share a device, or when the destination's
// writes land in the source file or in a file behind a loop device of the
// source.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/FileId.h"

namespace morvane {

struct DriveNode;  // device/DriveRecords.h

// A source or a destination as the rule compares them.
struct Placement {
    uint64_t device = 0;         // a block device's own number, else the file system holding it
    std::optional<FileId> file;  // a regular file: the file itself
};

// Where the rule looks at the system. Tests point it at a fake sysfs tree
// and answer the loop question themselves.
struct DeviceView {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    // The file a loop device reads, as the device itself tells it
    // (LOOP_GET_STATUS64: true also when that file's name is gone); nullopt
    // for any other device or one that cannot be asked. Empty: the real device
    // is asked. The sysfs backing_file is the fallback either way.
    std::function<std::optional<FileId>(uint64_t device)> askLoop;
};

// stat(path) as the rule sees it; nullopt when it cannot be stat'ed.
std::optional<Placement> DescribePlacement(const std::string& path);

// The file behind a loop device: the device's answer, else sysfs's
// loop/backing_file (a trailing " (deleted)" taken off) stat'ed. nullopt for
// any other device, a partition included.
std::optional<FileId> LoopBackingFile(uint64_t device, const DeviceView& view = {});

// The files behind the loop devices among the whole disks of a device.
std::vector<FileId> LoopFilesUnder(uint64_t device, const DeviceView& view = {});

// The rule over described ends (the clone check describes its ends from
// opened handles).
bool WritesReachSource(const Placement& destination, const Placement& source, const DeviceView& view = {});

// A source as the rule names it: where its bytes are read from, as the drive
// list (SourceOf) or the code that opened it knows it.
struct SourceLocation {
    // Local paths the bytes come from: a block device, an image file, or a
    // folder of a mounted volume (standing for the device that volume is on);
    // a RAID set names each of its members. Empty paths name nothing.
    std::vector<std::string> paths;
    // A volume of the remote agent: its root text on the agent machine ("D:\").
    std::string agentRoot;

    static SourceLocation Local(std::string path);
    static SourceLocation Members(std::vector<std::string> paths);
    static SourceLocation AgentVolume(std::string root);
};

// How the source of a drive list node is named: a volume of the remote agent
// by its root text; a node read from an image file (an image, a volume inside
// one) by that file; a volume or disk of the device map by the device or file
// its drive byte routes to (a volume no longer routed: by its root text, when
// that is an absolute path); a lost volume of a local disk by that disk.
// Other kinds (a RAID, a remote disk, an optical drive) name nothing here:
// the code that opens them names what it opened.
SourceLocation SourceOf(const DriveNode& node);

// The drives holding the image files a source is read from: each regular
// file among its paths, and the file behind each loop device among them (a
// partition of one included), named by the folder it lies in (a folder
// stands for the device its volume is on; a file whose name is gone, by the
// node of the device holding it). Names nothing when no image file is read.
SourceLocation DrivesHoldingImageFiles(const SourceLocation& source, const DeviceView& view = {});

// What is written at a destination.
enum class Destination : uint8_t {
    LocalFolder,  // a folder of this machine that files will be written into
    LocalFile,    // a file of this machine
    AgentFolder,  // a folder on the remote agent's machine (a Windows path)
};

// The rule: whether writing the destination would write onto the source.
// A local destination meets only the source's local paths; it need not exist
// yet: a folder counts as itself when it exists, else as the nearest existing
// folder above it; a file counts as itself when it exists and always as the
// nearest existing folder above it. A source path that cannot be stat'ed is
// still met by a destination naming it. A folder on the agent machine meets
// only the agent's volume, and lies on it when its first three characters
// (all of it when shorter) are those of the volume's root text, as written:
// the drive letter, colon and backslash.
bool DestinationOnSource(const SourceLocation& source, const std::string& destination, Destination kind,
                         const DeviceView& view = {});

}  // namespace morvane
