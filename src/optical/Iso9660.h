#pragma once
// The ISO 9660 reader: the primary volume (ISO 9660 names, then Rock Ridge
// names), the Joliet volume, the El Torito boot catalog and image, older
// volumes of the session-history chain, and on damaged media the advanced
// search for roots and path tables and the lost-directory search.
//
// Every length, offset and count read from the disc is checked against the
// sector or record that holds it; directory and path-table sizes are capped
// (kIsoMaxTableBytes), directory walks are bounded in depth and never enter a
// directory twice, and the sector searches stay inside the session and stop
// when the user asks.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "optical/OpticalContext.h"

namespace morvane {

// A directory or path table larger than this is damaged: at most this much
// of it is read.
inline constexpr uint32_t kIsoMaxTableBytes = 16u << 20;
// Directory levels walked below a volume's root at most.
inline constexpr int kIsoMaxDepth = 64;

// Volume types (and the kind nibble of the items they file).
inline constexpr int ISO_TYPE_ANY = 0;
inline constexpr int ISO_TYPE_ISO9660 = 1;
inline constexpr int ISO_TYPE_JOLIET = 2;

struct IsoPathEntry {
    uint8_t identifierLength = 0;
    uint32_t extent = 0;
    uint16_t parent = 0;
    uint16_t number = 0;  // counted from 1 in table order
    std::u16string name;
};

struct IsoDirEntry {
    uint8_t recordLength = 0;
    uint32_t extent = 0;
    uint32_t dataLength = 0;
    uint8_t recorded[7] = {};  // rewritten in local time
    uint8_t flags = 0;
    uint8_t identifierLength = 0;
    std::u16string name;
    int32_t parentId = 0;
    int32_t itemId = 0;
};

// One primary or supplementary volume, filled from its descriptor.
struct IsoVolumeBlock {
    uint8_t type = 0;  // 1 primary, 2 supplementary
    uint8_t standardId[5] = {};
    uint8_t version = 0;
    uint8_t systemId[32] = {};
    uint8_t volumeId[32] = {};
    uint32_t volumeSpaceSize = 0;
    uint16_t volumeSetSize = 0;
    uint16_t volumeSequence = 0;
    uint16_t logicalBlockSize = 0;
    uint32_t pathTableSize = 0;
    uint32_t lPathTableSector = 0;
    uint32_t optionalLPathTableSector = 0;
    uint32_t mPathTableSector = 0;
    uint8_t rootRecord[34] = {};
    uint8_t dataPreparerId[128] = {};
    uint8_t applicationId[128] = {};
    uint8_t created[17] = {}, modified[17] = {}, expires[17] = {}, effective[17] = {};
    uint8_t fileStructureVersion = 0;
    // A path table found by the advanced search in big-endian order: it is
    // parsed in that order whatever sector it was found at.
    bool pathTableBigEndian = false;
    // The primary volume carries Rock Ridge: its records' System Use
    // entries are read for links and compressed files in both its listings.
    bool rockRidge = false;
    std::vector<IsoPathEntry> pathEntries;
    std::vector<IsoDirEntry> dirEntries;  // every depth, in reading order
    int32_t loaded = 0;
};

struct ElToritoBlock {
    uint8_t type = 0;
    uint8_t standardId[5] = {};
    uint8_t version = 0;
    uint8_t bootSystemId[32] = {};
    uint32_t catalogSector = 0;
    uint8_t headerId = 0;
    uint8_t platformId = 0;
    uint8_t idString[24] = {};
    uint16_t keyBytes = 0;
    uint8_t bootIndicator = 0;
    uint8_t mediaType = 0;
    uint32_t loadSector = 0;
};

// The reader's state of one session, held by OpticalSessionState::iso.
struct IsoSessionData {
    IsoVolumeBlock primary;
    IsoVolumeBlock supplementary;
    ElToritoBlock boot;
    // The volume node items are filed under (0: none yet in this session).
    int32_t currentVolumeId = 0;
    // Files of this session compressed by zisofs, by their extent: a Joliet
    // record of the same data (which carries no System Use entries) is
    // decompressed too.
    std::unordered_map<uint32_t, OpticalZisofsFile> zisofsByExtent;
};

// A path table the advanced search found.
struct IsoPathTableCandidate {
    uint32_t rootExtent = 0;
    uint32_t sector = 0;
    uint32_t size = 0;  // bytes up to the closing entry
    bool bigEndian = false;
    int type = 0;  // type of its names
};

// The whole reader for the context's current session (its last session state).
void ReadVolumeDescriptors(OpticalContext& ctx);

// The reader's data of the current session (made on first use); null without
// a current session.
IsoSessionData* CurrentIsoData(OpticalContext& ctx);

// Reads the path table (not with Rock Ridge) and the root directory of the
// block and walks the tree under the current volume node.
void ReadPathTable(OpticalContext& ctx, IsoVolumeBlock& block, bool rockRidge);
// Files the root's subdirectories from the path table when the root cannot be used.
void WalkPathTableRoot(OpticalContext& ctx, IsoVolumeBlock& block);
// The advanced search: 0 nothing found, 1 a root, 2 a path table.
int SearchIsoRootAndPathTables(OpticalContext& ctx, int type);
// The lost-directory search; returns the directories found.
int SearchLostIsoDirectories(OpticalContext& ctx, int type);
// An older volume from a session-history record (descriptor: 2048 bytes).
void AddVolumeRootItem(std::span<const uint8_t> descriptor, OpticalContext& ctx, uint32_t sector, int type);
void WalkSessionHistory(OpticalContext& ctx, uint32_t sector);

// Checks. `buffer` holds the directory's first sector (or more).
int CheckIsoRootDirectory(std::span<const uint8_t> buffer, uint32_t sector, int* type);
int CheckIsoDirectory(std::span<const uint8_t> buffer, OpticalContext& ctx, uint32_t sector, uint32_t* length,
                      int* type);
// Reads further sectors through ctx when the table goes on past `buffer`.
int CheckIsoPathTable(IsoPathTableCandidate& candidate, OpticalContext& ctx, std::span<const uint8_t> buffer,
                      uint32_t sector);
int CheckRockRidge(OpticalContext& ctx, const IsoVolumeBlock& block);
void FreeIsoVolumeBlockLists(IsoVolumeBlock& block);

// Fills a volume block from a 2048-byte descriptor.
void FillIsoVolumeBlock(IsoVolumeBlock& block, std::span<const uint8_t> descriptor, uint8_t type);
// The name of a directory record (`record` spans the whole record): type 2
// UCS-2 big-endian, type 1 Windows-1252, with Rock Ridge the NM entries of
// its System Use area. Version suffixes cut as the reader files them.
std::u16string IsoRecordName(std::span<const uint8_t> record, int type, bool rockRidge);
// Rewrites a recording time (years since 1900, month, day, hour, minute,
// second, offset from Greenwich in 15-minute units) in the local zone of the
// process, offset 0. False (left as it was) when it holds no date.
bool IsoRecordingTimeToLocal(uint8_t recorded[7]);

}  // namespace morvane
