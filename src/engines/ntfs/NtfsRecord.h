#pragma once
// MFT FILE records: signature and update-sequence fix-ups, the attribute
// walks, names, parents, times and sizes, and the decoding of mapping pairs
// into the two run-table forms. Every reader stays inside the 1024-byte
// record (or the byte span it was given) whatever the record claims.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engines/ntfs/NtfsLayout.h"
#include "engines/ntfs/NtfsOnDisk.h"

namespace morvane {
struct NtfsEngineContext;
}

namespace morvane::ntfs {

inline constexpr int kMaxAttributes = 30;

// Data status of a located data attribute.
inline constexpr uint8_t DATA_PLAIN = 0;
inline constexpr uint8_t DATA_COMPRESSED = 1;
inline constexpr uint8_t DATA_ENCRYPTED = 2;

inline constexpr uint8_t LOCATION_FILE = 0x20;
inline constexpr uint8_t LOCATION_INDEX = 0x10;

// Where a record's data (or index) lives.
struct NtfsAttrLocation {
    uint16_t Offset = 0;  // resident $DATA: the attribute; non-resident: the mapping pairs;
                          // resident index: the first index entry
    uint8_t Resident = 0;
    uint8_t Kind = 0;              // LOCATION_FILE or LOCATION_INDEX
    uint16_t RootEntryOffset = 0;  // first $INDEX_ROOT entry when an allocation follows
    uint8_t DataStatus = DATA_PLAIN;
};

// The record's signature ("FILE*" or "FILE0", or any byte 4 of '0' for the
// index walk) and its fix-ups applied in place. False for anything else.
bool NtfsFixupRecord(uint8_t* record, bool indexVariant = false);
// True when the record begins "FILE" and byte 4 is '*' or '0'.
bool NtfsIsFileRecord(const uint8_t* record);

int NtfsFindDataAttribute(NtfsAttrLocation& out, uint8_t* record, NtfsEngineContext& ctx);
int NtfsFindIndexAttributes(NtfsAttrLocation& out, uint8_t* record, NtfsEngineContext& ctx);

// The record's name: the first $FILE_NAME outside the DOS namespace, else
// the last DOS name. Empty when there is none. A name ends at its first 0
// character (a damaged or hostile name may hold one inside its length).
std::u16string NtfsReadRecordName(uint8_t* record);
// Cuts a name read by its stored length at its first 0 character.
void NtfsEndNameAtNul(std::u16string& name);
// Parent record number of the first $FILE_NAME; 0 when there is none.
uint32_t NtfsReadParentRecord(uint8_t* record);
// Creation and modification FILETIMEs of $STANDARD_INFORMATION, or zeros.
void NtfsReadStandardTimes(uint8_t* record, uint64_t& modified, uint64_t& created);
// Size of the (first) $DATA attribute: which = 1 allocated size, 0 the
// file's data size. Sets DataAttrOffset and DataRunsOffset. A size beyond
// the volume is 0.
uint64_t NtfsReadDataSize(uint8_t* record, NtfsEngineContext& ctx, int which);
// The resident value's length of the attribute at offset (0 out of bounds).
uint32_t NtfsResidentValueLength(const uint8_t* record, uint16_t attrOffset);
// The resident value itself (bounded by the record).
std::span<const uint8_t> NtfsResidentValue(const uint8_t* record, uint16_t attrOffset);

// One decoded mapping pair.
struct MappingPair {
    uint32_t Length = 0;
    uint32_t Offset = 0;  // zero-extended
    uint8_t Width = 0;
};
// Decodes the mapping pairs starting at pos inside bytes. Returns false on a
// malformed pair or a list that runs past the span; pairs holds what was
// decoded before the fault.
bool NtfsDecodeMappingPairs(std::span<const uint8_t> bytes, size_t pos, std::vector<MappingPair>& pairs);

// Ordinary run table: appends rows to `rows` ('S' for the first of this
// list, 'M' after). Returns the sectors decoded (0 when nothing counted).
// keepPartial 0: a malformed list counts no rows (they are removed again).
uint64_t NtfsDecodeRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> bytes, size_t pos,
                           std::vector<NtfsRunEntry>& rows, int keepPartial);
// Compressed run table in 16-cluster units.
uint64_t NtfsDecodeCompressedRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> bytes, size_t pos,
                                     std::vector<NtfsCompressedRunEntry>& rows, int keepPartial);

// Record numbers of the extension records that hold the data (or index
// allocation) of a record with an $ATTRIBUTE_LIST.
std::vector<uint32_t> NtfsReadAttributeList(uint8_t* record, NtfsEngineContext& ctx);
std::vector<uint32_t> NtfsParseAttributeListBlock(std::span<const uint8_t> block);

// Sizes computed from runs when the record gives none.
uint64_t NtfsSizeFromRunlist(NtfsEngineContext& ctx, uint8_t* record, const NtfsAttrLocation& loc);
uint64_t NtfsSizeFromExtensions(uint8_t* record, NtfsEngineContext& ctx);

// Visits the runs of a run table in order with their LCNs resolved
// (sparse runs: hasLcn false).
struct ResolvedRun {
    uint64_t Lcn = 0;
    uint32_t Length = 0;
    bool HasLcn = false;
};
std::vector<ResolvedRun> NtfsResolveRuns(std::span<const NtfsRunEntry> rows);

}  // namespace morvane::ntfs
