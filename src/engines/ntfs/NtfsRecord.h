#pragma once
// MFT FILE records: signature and update-sequence fix-ups, the attribute
// walks, names, parents, times and sizes, and the decoding of mapping pairs
// into the two run-table forms. A record is passed as its buffer (a span of
// the bytes read for it); every reader stays inside the record's own size
// (RecordBytesOf) and inside the buffer, whatever the record claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/ntfs/NtfsLayout.h"
#include "engines/ntfs/NtfsOnDisk.h"

namespace morvane {
struct NtfsEngineContext;
}

namespace morvane::ntfs {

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
    uint8_t AttrListSeen = 0;  // the record has an $ATTRIBUTE_LIST (before the attribute found)
    // Of a file that NtfsDescribeRecord described: where its first $DATA
    // attribute lies, as NtfsReadDataSize gives it.
    uint16_t DataAttrOffset = 0;
    uint16_t DataRunsOffset = 0;
};

// The record in `buffer` as a span of its own size, never past the buffer.
inline std::span<const uint8_t> RecordSpan(std::span<const uint8_t> buffer) {
    return buffer.first(std::min(buffer.size(), RecordBytesOf(buffer)));
}

// The record's signature ("FILE*" or "FILE0") and its fix-ups applied in
// place. False for anything else.
bool NtfsFixupRecord(std::span<uint8_t> record);
// True when the record begins "FILE" and byte 4 is '*' or '0'.
bool NtfsIsFileRecord(std::span<const uint8_t> record);

// Where the record's data (or index) lies, and whether it has an attribute
// list; 0 when the record (fixed up in place) gives none.
int NtfsFindDataAttribute(NtfsAttrLocation& out, std::span<uint8_t> record);
int NtfsFindIndexAttributes(NtfsAttrLocation& out, std::span<uint8_t> record);

// The record's name: the first $FILE_NAME outside the DOS namespace, else
// the last DOS name. Empty when there is none. A name ends at its first 0
// character (a damaged or hostile name may hold one inside its length).
std::u16string NtfsReadRecordName(std::span<uint8_t> record);
// Cuts a name read by its stored length at its first 0 character.
void NtfsEndNameAtNul(std::u16string& name);
// Parent record number of the first $FILE_NAME; 0 when there is none.
uint32_t NtfsReadParentRecord(std::span<uint8_t> record);
// The name and parent of a record as NtfsReadRecordName and
// NtfsReadParentRecord take them from its own $FILE_NAMEs; a base record that
// has none (a file with many names keeps them in extension records) takes
// them, by the same rule, from the $FILE_NAMEs its attribute list names.
// False when there is no name.
bool NtfsReadFileName(NtfsEngineContext& ctx, std::span<uint8_t> record, std::u16string& name, uint32_t& parent);
// One name of a file (a hard link each): the folder's record that holds it
// and the name in that folder.
struct NtfsLink {
    uint32_t Parent = 0;
    std::u16string Name;
    bool operator==(const NtfsLink&) const = default;
};
// Every name of the file whose base record is `record` (fixed up in place),
// outside the DOS namespace (a DOS name is an alias of a name listed on its
// own), each (folder, name) once, in the order its records hold them: the
// record's own $FILE_NAMEs, or with an attribute list those its walk finds.
std::vector<NtfsLink> NtfsReadLinks(NtfsEngineContext& ctx, std::span<uint8_t> record);
// Creation and modification FILETIMEs of $STANDARD_INFORMATION, or zeros.
void NtfsReadStandardTimes(std::span<uint8_t> record, uint64_t& modified, uint64_t& created);
// The same; a base record without its own $STANDARD_INFORMATION takes the
// one its attribute list names.
void NtfsReadStandardTimes(NtfsEngineContext& ctx, std::span<uint8_t> record, uint64_t& modified, uint64_t& created);
// An extension record: one whose base reference names another record, or
// one without $STANDARD_INFORMATION, which every base record carries (an
// extension record whose reference was lost). A record whose reference names
// itself is a base record with a damaged field.
bool NtfsIsExtensionRecord(std::span<const uint8_t> record);
// A file (a base record, deleted or in use) of which no name can be had, in
// the record or in the records its attribute list names (ntfs-3g removes a
// file's names as it unlinks it; a damaged list or extension record loses
// them), while its unnamed $DATA still is: the scans list it under their
// lost folders by its record number.
bool NtfsIsNamelessFile(NtfsEngineContext& ctx, std::span<uint8_t> record);
// Size of the (first) $DATA attribute: which = 1 allocated size, 0 the
// file's data size (a size beyond the volume is 0), with where the attribute
// lies: its offset and the low byte of its mapping-pairs offset (both 0 when
// that byte lies outside the record).
struct NtfsDataSize {
    uint64_t Size = 0;
    uint16_t DataAttrOffset = 0;
    uint16_t DataRunsOffset = 0;
};
NtfsDataSize NtfsReadDataSize(std::span<uint8_t> record, const NtfsEngineContext& ctx, int which);
// The cluster size (sectors) the record's own runs were written with: the
// allocated size of each non-resident attribute that lies whole in it (from
// VCN 0, in a record without an attribute list) over its VCNs, when they all
// agree on a power of two (the file system that wrote the record). 0 when
// none tells, or they disagree. The record is fixed up in place.
uint32_t NtfsRecordOwnClusterSectors(std::span<uint8_t> record);
// The resident value's length of the attribute at offset (0 out of bounds).
uint32_t NtfsResidentValueLength(std::span<const uint8_t> record, uint16_t attrOffset);
// The resident value itself (bounded by the record).
std::span<const uint8_t> NtfsResidentValue(std::span<const uint8_t> record, uint16_t attrOffset);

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

// ---- Attribute lists ----
// The value of the record's (fixed-up) $ATTRIBUTE_LIST: resident, or read from
// its clusters on the volume (at most 1 MiB; it ends at a cluster outside the
// volume or a sparse run). Empty when the record has none.
std::vector<uint8_t> NtfsReadAttributeListValue(std::span<const uint8_t> record, NtfsEngineContext& ctx);

// Record numbers of the records that hold the data (or index allocation) of
// a record with an $ATTRIBUTE_LIST: every record the list names for its
// unnamed $DATA, else for its $INDEX_ALLOCATION, in list order (a record
// that consecutive entries name once; the base record too when it holds an
// extent).
std::vector<uint32_t> NtfsReadAttributeList(std::span<uint8_t> record, NtfsEngineContext& ctx);
std::vector<uint32_t> NtfsParseAttributeListBlock(std::span<const uint8_t> block);

// The attributes an attribute list is walked for: the file's unnamed $DATA,
// a folder's "$I30" $INDEX_ALLOCATION, $INDEX_ROOT and $BITMAP, the
// $FILE_NAMEs and $STANDARD_INFORMATION.
enum class ListedAttribute { Data, Index, IndexRoot, IndexBitmap, FileName, StandardInformation };

// Visits every attribute of `which` of the file whose base record is `base`
// (fixed up, with an attribute list), each in the record that holds it (the
// base record itself or an extension record of it): first those the list's
// entries name, in list order, then those the base record and the records
// the list names hold that no entry led to, so that a damaged entry costs
// only what it alone describes. visit gets that record (fixed up; valid
// during the call) and the attribute's offset in it, and returns false to
// stop. A non-resident attribute is visited once per extent. The base
// record's number is its own where it carries one, else the one the list
// names for $STANDARD_INFORMATION; a list whose $STANDARD_INFORMATION lies
// in neither the base record nor an extension record of it belongs to
// another file and is not walked. A record is taken only when it can be read
// (it lies inside the MFT), names the base record as its base and, when the
// base record is in use, is in use. An entry whose length ends the walk over
// the list is passed over to the next entry. Returns the attributes visited;
// 0 when the record has no attribute list or none can be had.
size_t NtfsForEachListedAttribute(NtfsEngineContext& ctx, std::span<const uint8_t> base, ListedAttribute which,
                                  const std::function<bool(std::span<const uint8_t> record, size_t attrOffset)>& visit);

// Visits the extents of `stream` (Data or Index) the file's records hold, as
// NtfsForEachListedAttribute finds them, in the order of the first VCN their
// own headers give (the records beyond those the entries name are read only
// while the extents found leave part of the stream undescribed). An extent
// that overlaps one taken before it is passed over; a part of the stream no
// extent describes is left out, so the caller places each extent at its own
// first VCN. A resident extent is the whole stream. Returns the extents
// visited; 0 when the record has no attribute list or none can be had.
size_t NtfsForEachListedExtent(NtfsEngineContext& ctx, std::span<const uint8_t> base, ListedAttribute stream,
                               const std::function<void(std::span<const uint8_t> record, size_t attrOffset)>& visit);

// The data status (plain, compressed, encrypted) that the header of a $DATA
// attribute (or extent) gives.
uint8_t NtfsDataAttributeStatus(std::span<const uint8_t> record, size_t attrOffset);

// Which blocks of a folder's index allocation are in use: the value of its
// "$I30" $BITMAP (bit b of byte b / 8: block b), from the folder's record
// (fixed up) or the records its attribute list names. None when the folder
// has no such bitmap or its clusters cannot be read.
std::optional<std::vector<uint8_t>> NtfsReadIndexBitmap(NtfsEngineContext& ctx, std::span<uint8_t> record);

// Sizes computed from runs when the record gives none.
uint64_t NtfsSizeFromRunlist(NtfsEngineContext& ctx, std::span<const uint8_t> record, const NtfsAttrLocation& loc);
uint64_t NtfsSizeFromExtensions(std::span<uint8_t> record, NtfsEngineContext& ctx);

// Visits the runs of a run table in order with their LCNs resolved
// (sparse runs: hasLcn false).
struct ResolvedRun {
    uint64_t Lcn = 0;
    uint32_t Length = 0;
    bool HasLcn = false;
};
std::vector<ResolvedRun> NtfsResolveRuns(std::span<const NtfsRunEntry> rows);

}  // namespace morvane::ntfs
