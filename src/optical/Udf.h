#pragma once
// The UDF reader: the volume of the context's current session (physical,
// virtual-allocation-table, sparable and metadata partitions) and the older
// volumes of a packet-writing session table, filed into the found list.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "optical/OpticalContext.h"
#include "scan/ClusterClaims.h"

namespace morvane {

// One file identifier descriptor read: its first 36 bytes, its length of
// implementation use and its identifier bytes.
struct UdfDirEntryNode {
    std::array<uint8_t, 36> head{};
    uint16_t implementationUseLength = 0;
    std::vector<uint8_t> identifier;
};

// One extent of the directory being walked.
struct UdfDirExtent {
    uint32_t length = 0;        // bytes
    uint32_t sector = 0;        // first sector
    uint32_t entrySector = 0;   // the directory's (extended) file entry
    uint32_t sourceSector = 0;  // the sector holding the allocation descriptor
    uint8_t adType = 0;
    uint32_t position = 0;  // first block inside its partition
    bool physical = false;  // a block of the physical (or sparable) partition
};

struct UdfMetadataExtent {
    uint32_t sectors = 0;   // extent length / 2048
    uint32_t position = 0;  // block of the physical partition
};

// An identifier descriptor marked deleted, filed after the tree was walked
// when its file entry is still its own.
struct UdfDeletedEntry {
    std::vector<uint8_t> fid;
    std::u16string name;
    int32_t parentId = 0;
    int depth = 0;
};

// The first 88 bytes of one session-table record.
struct UdfSessionRecord {
    std::array<uint8_t, 88> bytes{};
};

// Bounds of the reader on damaged discs.
inline constexpr int kUdfMaxDirectoryDepth = 64;
inline constexpr uint32_t kUdfMaxVdsSectors = 256;
inline constexpr uint32_t kUdfMaxVatEntries = 1u << 22;
inline constexpr uint32_t kUdfMaxDirectoryBytes = 16u << 20;
inline constexpr uint64_t kUdfMaxHeldDirectoryBytes = uint64_t{64} << 20;  // by all directories being walked
// Allocation extent descriptors followed per entry: a chain is walked to its
// end (each descriptor once); this only bounds a damaged one.
inline constexpr uint32_t kUdfMaxAllocationExtents = 1u << 16;
inline constexpr uint32_t kUdfMaxSessionRecords = 256;
// Earlier tables a virtual allocation table's chain is followed to at most.
inline constexpr uint32_t kUdfMaxPreviousVats = 256;
inline constexpr uint32_t kUdfNoPreviousVat = 0xFFFFFFFFu;
inline constexpr size_t kUdfMaxRecordedEntries = size_t{1} << 20;
// Copies of a sparing table a sparable partition names at most, and the
// bytes of one read at most.
inline constexpr size_t kUdfMaxSparingTables = 4;
inline constexpr uint32_t kUdfMaxSparingTableBytes = 64u << 10;
// The smallest logical block a UDF volume has.
inline constexpr size_t kUdfMinBlockBytes = 512;

struct UdfContext {
    OpticalContext* opticalContext = nullptr;
    // The volume's logical block size: 2048 on discs, 512, 1024 or 4096 on
    // images of disks formatted UDF (where the anchor lies tells). Every
    // block and sector number of this context below counts such blocks; the
    // session summary and the items are in the medium's 2048-byte sectors.
    uint32_t blockSize = 2048;
    std::vector<UdfSessionRecord> sessionRecords;
    std::array<uint8_t, 32> anchor{};
    std::array<uint8_t, 490> firstDescriptor{};
    std::array<uint8_t, 356> partitionDescriptor{};
    std::array<uint8_t, 440> logicalVolumeDescriptor{};
    int32_t fallback = 0;
    int32_t virtualPartition = 0, metadataPartition = 0;
    // A sparable partition (rewritable discs): its packets' length in
    // blocks, where its sparing table's copies lie (sectors of the medium)
    // and their size; the packets the table moves (their first block inside
    // the partition, to the sector of their spare packet), and the packets
    // whose spare lies off the medium (their blocks cannot be read).
    int32_t sparablePartition = 0;
    uint32_t packetLength = 0;
    std::vector<uint32_t> sparingTableSectors;
    uint32_t sparingTableBytes = 0;
    std::map<uint32_t, uint32_t> sparedPackets;
    std::unordered_set<uint32_t> lostPackets;
    int32_t metadataSplit = 0;
    uint8_t revisionMajor = 0, revisionMinor = 0;
    uint32_t partitionStart = 0;
    uint32_t partitionLength = 0;
    uint32_t fsdSector = 0;
    uint32_t rootFeSector = 0;
    uint32_t streamDirSector = 0;
    uint32_t rootDirSector = 0;
    uint32_t fsdBlock = 0;
    uint32_t metadataLocation = 0;
    uint32_t vatTableSector = 0;
    uint32_t entrySector = 0;
    std::vector<uint32_t> vatTable;
    uint32_t vatCount = 0;
    // The table written before the loaded one: its (extended) file entry's
    // block in the physical partition, kUdfNoPreviousVat when none.
    uint32_t previousVat = kUdfNoPreviousVat;
    std::string versionText;
    std::u16string volumeIdentifier;
    std::vector<UdfDirEntryNode> dirEntries;  // every identifier descriptor read (bounded)
    std::vector<UdfDirExtent> dirExtents;     // of the directory being walked
    std::vector<UdfMetadataExtent> metadataExtents;
    uint8_t mediaIndex = 0, mediaFamily = 0;
    uint8_t fromImage = 0;
    uint32_t olderSessionStart = 0;
    std::string imagePath;
    int32_t olderSlot = -1;
    int32_t missingMode = 0;
    // The volume node of the volume being read, the (extended) file entries
    // of directories already walked (directories that refer to each other
    // are walked once), and, when entries or directories must be searched
    // for, the sectors of the (extended) file entries and of the identifier
    // descriptors that begin a sector, by their tag location (one pass over
    // the session, made at the first search).
    int32_t volumeNodeId = 0;
    std::unordered_set<uint32_t> walkedDirectories;
    bool entryIndexBuilt = false;
    std::unordered_map<uint32_t, uint32_t> entryIndex;
    std::unordered_map<uint32_t, uint32_t> fidIndex;
    uint64_t heldDirectoryBytes = 0;
    // The (extended) file entries of live entries filed, and the deleted
    // identifier descriptors met, filed when the walk is done (bounded).
    std::unordered_set<uint32_t> liveEntrySectors;
    std::vector<UdfDeletedEntry> deletedEntries;
    // The unique ids of the live entries (to their items), and what the live
    // entries claim, in the volume's blocks (their entries, folder and file
    // data): a removed entry's data is checked against it before it is
    // called recovered. The table is made when the first removed file is filed.
    std::unordered_map<uint64_t, int32_t> liveUniqueIds;
    ClusterClaimsBuilder liveClaims;
    std::shared_ptr<const ClusterClaims> claims;
    // The removed entries filed (by sector and unique id), so that a file
    // removed is listed once, at its newest: the trees of earlier virtual
    // allocation tables are walked newest first.
    std::unordered_set<uint32_t> removedEntrySectors;
    std::unordered_set<uint64_t> removedUniqueIds;
};

void UdfInitContext(UdfContext& udf, OpticalContext& ctx, int fromImage);
void UdfRunScan(UdfContext& udf, OpticalContext& ctx);
void UdfFreeContext(UdfContext& udf);

// A d-string's text: compression 8 (one byte a character, CP1252) or 16
// (big-endian UCS-2) in the `length` - 1 bytes after the compression byte,
// up to the first zero character; other compressions give "".
std::u16string UdfDecodeDString(std::span<const uint8_t> dstring, size_t length);
// A fixed d-string field whose last byte holds the used length.
std::u16string UdfDecodeDStringField(std::span<const uint8_t> field);

// Element n is bit n of the value.
std::array<uint8_t, 17> BitsOf16(uint16_t value);
std::array<uint8_t, 9> BitsOf8(uint8_t value);

// "%x.%x" of the revision, "%x.0%x" when the minor byte is below 10.
std::string UdfVersionText(uint8_t major, uint8_t minor);

// The length of a file identifier descriptor from its L_IU and L_FI
// (38 + L_IU + L_FI, padded to 4 bytes).
uint32_t UdfFidLength(std::span<const uint8_t> fid);

// A UDF timestamp (12 bytes) as local time, written with SetOpticalTime;
// false (fields left zero) for an impossible date.
bool UdfSetItemTime(FoundItem& item, std::span<const uint8_t> timestamp);

}  // namespace morvane
