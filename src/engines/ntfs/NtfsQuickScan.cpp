// Quick Recovery: walk the directory indexes from the root, then place the
// records the walk did not reach under their parents, placeholder folders or
// the lost-folder root.
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "formats/NtfsFixup.h"
#include "res/StringIds.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using bytes::U8;

constexpr int kMaxWalkDepth = 512;  // deeper index trees are damaged or cyclic
constexpr int kMaxEntriesPerBlock = 4096;

// What the sweep makes of one record: a folder or a file to place.
struct SweptRecord {
    bool folder = false;
    NtfsPendingRecord pending;
};

// Records the walk read beside those it checked (its reads take whole runs
// of the $MFT) that no index entry of a live folder can name: not in use,
// extension records, no FILE record, unreadable. What the sweep makes of
// each is kept from those bytes, so that the sweep does not read them again.
struct SweptAhead {
    std::vector<uint8_t> known;  // per record: 1 when its sweep result is here
    std::unordered_map<uint32_t, SweptRecord> found;
    std::optional<uint32_t> inMft;  // NtfsMftDataRecords, once
};

// State of one directory walk: the folders on the current path and those
// walked already, so cyclic indexes end, the index entries left out as
// damage, and the walk's reader of records: one run of the $MFT after
// another, kept from folder to folder, so that a record is read once.
struct WalkState {
    explicit WalkState(NtfsEngineContext& ctx) : reader(ctx) {}
    std::unordered_set<uint32_t> walked;
    int depth = 0;
    uint64_t damaged = 0;
    NtfsRecordRuns reader;
    uint32_t runFirst = 0, runCount = 0;  // the run whose records were swept ahead last
    SweptAhead ahead;
};

std::optional<SweptRecord> SweepRecord(NtfsEngineContext& ctx, uint32_t r, std::span<uint8_t> rec, uint32_t inMft);
void SweepUnvisitedRecords(NtfsEngineContext& ctx, SweptAhead* ahead);

// So many damaged entries are named in the log one by one; the rest are counted.
constexpr uint64_t kDamagedEntriesNamed = 20;

// Walks a folder: its record is read, or given (`known`: the bytes read for
// it, empty when they could not be read).
int WalkDirectory(NtfsEngineContext& ctx, WalkState& state, uint32_t folder,
                  const std::vector<uint8_t>* known = nullptr);

FoundHandle QuickPost(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name) {
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    return PostItem(ctx, item, name);
}

FoundHandle QuickPostFolder(NtfsEngineContext& ctx, int32_t itemId, int32_t parentId, uint64_t start,
                            std::u16string_view name) {
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    return PostFolder(ctx, itemId, parentId, start, name);
}

bool Placed(const NtfsEngineContext& ctx, uint32_t record) {
    const int32_t* id = FindFolder(ctx, record);
    return id && *id != 0;
}

// An index entry as its node holds it: what listing it posts, and the record
// its file reference names, with the sequence number the reference carries.
struct IndexEntry {
    FoundItem item{};
    std::u16string name;
    uint32_t record = 0;
    uint16_t sequence = 0;
    // A folder's record as it was read to check the entry (empty: it could
    // not be read), so that its walk does not read it again.
    std::vector<uint8_t> folderRecord;
};

// Reads the entry at pos (its key is the $FILE_NAME value); false for one
// the walk passes over: a DOS alias of a name listed on its own, the file
// system's records 0, 1 and 5, no parent, no name, a size beyond the volume.
bool ReadIndexEntry(const NtfsEngineContext& ctx, std::span<const uint8_t> buf, size_t pos, IndexEntry& e) {
    const size_t key = pos + kIeKey;
    if (U8(buf, key + kFnNamespace) == kNamespaceDos) return false;
    const uint32_t record = Le32(buf, pos + kIeRecord);
    const uint32_t parent = Le32(buf, key + kFnParent);
    if (record == 0 || record == 1 || record == 5 || parent == 0) return false;
    FoundItem& item = e.item;
    item.size = Le64(buf, key + kFnDataSize);
    item.start = record;
    item.parentId = static_cast<int32_t>(parent);
    item.itemId = static_cast<int32_t>(record);
    // Bytes of the file attributes, each compared on its own.
    bool folder = (U8(buf, key + kFnFileAttributes + 3) & (kFileAttrDirectory >> 24)) != 0;
    item.attr = folder ? FOUND_ATTR_FOLDER : FOUND_ATTR_FILE;
    SetTime(item.modified, Le64(buf, key + kFnModified));
    SetTime(item.created, Le64(buf, key + kFnCreated));
    uint8_t nameFlags = U8(buf, key + kFnFileAttributes + 1);
    if (nameFlags == (kFileAttrCompressed >> 8)) item.flags |= FOUND_FLAG_COMPRESSED;
    else if (nameFlags == (kFileAttrEncrypted >> 8)) item.flags |= FOUND_FLAG_ENCRYPTED;
    const FileNameFields fileName = ReadFileNameValue(buf, key);
    AssignFileNameChars(e.name, buf, fileName, FileNameUnitsInside(buf, fileName));
    NtfsEndNameAtNul(e.name);
    if (e.name.empty()) return false;
    if (item.size >= VolumeBytes(ctx) || (item.size >> 63)) return false;
    e.record = record;
    e.sequence = Le16(buf, pos + kIeSequence);
    return true;
}

// Index entries lie on 8-byte steps.
constexpr size_t kEntryStep = 8;

// The first place from `from` on (up to bound) where an entry of `folder`
// as NTFS writes it begins: a length of whole steps that holds its key, a
// key that holds its name, a Win32, DOS or POSIX name, and the folder as
// the key's parent. Where a damaged entry's length leads nowhere, the walk
// goes on there.
std::optional<size_t> NextEntryOf(std::span<const uint8_t> buf, size_t from, size_t bound, uint32_t folder) {
    for (size_t p = from; p <= bound && p + kIeKey + kFnName <= buf.size(); p += kEntryStep) {
        const size_t len = Le16(buf, p + kIeLength), keyLen = Le16(buf, p + kIeKeyLength);
        const size_t key = p + kIeKey;
        if (len % kEntryStep != 0 || len < kIeKey + kFnName + 2 || p + len > buf.size() || keyLen < kFnName + 2 ||
            kIeKey + keyLen > len || (Le16(buf, p + kIeFlags) & kIeFlagLast) != 0)
            continue;
        const size_t units = U8(buf, key + kFnNameLength);
        if (units == 0 || kFnName + 2 * units > keyLen || U8(buf, key + kFnNamespace) > kNamespaceWin32AndDos ||
            Le32(buf, key + kFnParent) != folder)
            continue;
        return p;
    }
    return std::nullopt;
}

void NoteDamagedEntry(NtfsEngineContext& ctx, WalkState& state, uint32_t folder, const std::string& what) {
    if (++state.damaged <= kDamagedEntriesNamed)
        Log(ctx, "The index of folder record " + std::to_string(folder) + " holds a damaged entry (" + what +
                     "): it is left out.");
}

void LogDamagedEntries(NtfsEngineContext& ctx, const WalkState& state) {
    if (state.damaged > kDamagedEntriesNamed)
        Log(ctx, std::to_string(state.damaged) + " damaged index entries were left out in all.");
}

// Takes the entries of one index node from `pos` while below `bound`.
void CollectEntries(NtfsEngineContext& ctx, WalkState& state, std::span<const uint8_t> buf, size_t pos, size_t bound,
                    bool stopAtAllocation, uint32_t folder, std::vector<IndexEntry>& out) {
    for (int n = 0; n < kMaxEntriesPerBlock; ++n) {
        if (pos > bound || pos + kIeHeaderBytes > buf.size()) break;
        // In a root record the $INDEX_ALLOCATION attribute follows the entries.
        if (stopAtAllocation && n > 0 && buf[pos] == kAttrIndexAllocation) break;
        uint16_t len = Le16(buf, pos + kIeLength);
        uint16_t entryFlags = Le16(buf, pos + kIeFlags);
        uint32_t record = Le32(buf, pos + kIeRecord);
        if (record == 0) {
            // $MFT is record 0; its entry must not end the list.
            const size_t nameAt = pos + kIeKey + kFnName;
            bool isMft = Le16(buf, nameAt) == u'$' && Le16(buf, nameAt + 2) == u'M';
            if (!isMft || (entryFlags & kIeFlagLast)) break;
        } else if (entryFlags & kIeFlagLast) {
            break;  // the end marker carries no key
        }
        if (len < kIeHeaderBytes || len % kEntryStep != 0 || pos + len > buf.size()) {
            // No entry has this length: the entries go on where the next one lies.
            NoteDamagedEntry(ctx, state, folder, "its length is " + std::to_string(len));
            const std::optional<size_t> next = NextEntryOf(buf, pos + kEntryStep, bound, folder);
            if (!next) break;
            pos = *next;
            continue;
        }
        IndexEntry e;
        if (Le16(buf, pos + kIeKeyLength) >= kFnName && ReadIndexEntry(ctx, buf, pos, e)) out.push_back(std::move(e));
        pos += len;
    }
}

// Index blocks one read takes at most (of 4 KiB: 64 KiB).
constexpr uint64_t kIndexBlocksPerRead = 16;

// Keeps what the sweep makes of the records of the reader's present run
// that no entry of a live folder can name (SweptAhead) and that the walk
// has not placed.
void SweepAheadOfRun(NtfsEngineContext& ctx, WalkState& state) {
    NtfsRecordRuns& reader = state.reader;
    SweptAhead& ahead = state.ahead;
    const uint32_t records = ctx.MftRecords();
    if (ahead.known.size() != records) ahead.known.assign(records, 0);
    uint8_t rec[kMaxRecordSize];
    for (uint32_t q = reader.First(); q - reader.First() < reader.Count() && q < records; ++q) {
        if (ahead.known[q] || IsVisited(ctx, q)) continue;
        // Looked at where the run holds it; copied only to be swept.
        const std::span<const uint8_t> held = reader.Held(q);
        if (!held.empty() && NtfsIsFileRecord(held) && !NtfsIsExtensionRecord(held) &&
            (held[kRecFlags] & kRecFlagInUse) != 0)
            continue;  // a live file's: an entry may name it yet
        ahead.known[q] = 1;
        if (held.empty() || !reader.Read(q, rec, records)) continue;
        if (!ahead.inMft) ahead.inMft = NtfsMftDataRecords(ctx);
        if (std::optional<SweptRecord> swept = SweepRecord(ctx, q, rec, *ahead.inMft))
            ahead.found.emplace(q, std::move(*swept));
    }
}

// Reads a record an entry names through the walk's reader, kept from
// folder to folder: when the reader's run does not hold it, the run from
// it up to `end` (the last record the folder's entries name within 64 of
// it, whatever records lie between); the records of each new run that the
// sweep will want are swept ahead.
bool ReadWalkRecord(NtfsEngineContext& ctx, WalkState& state, uint32_t record, std::span<uint8_t> rec, uint64_t end) {
    const bool read = state.reader.Read(record, rec, end);
    if (state.reader.Count() != 0 &&
        (state.reader.First() != state.runFirst || state.reader.Count() != state.runCount)) {
        state.runFirst = state.reader.First();
        state.runCount = state.reader.Count();
        SweepAheadOfRun(ctx, state);
    }
    return read;
}

// Which entries of `folder` their records name back: the record lies in the
// $MFT, is a base record in use, has the sequence number the reference
// carries (when it carries one) and holds the entry's name in the folder
// among its names. An entry from a live index that fails this is no file of
// the folder (its record was freed, reused or never its own): it is damage,
// left out and logged, and its record is listed as it describes itself. A
// record that cannot be read, or is no FILE record, tells nothing: its entry
// is kept as the index gives it. Each record is read once, consecutive ones
// together.
std::vector<uint8_t> VerifyEntries(NtfsEngineContext& ctx, WalkState& state, uint32_t folder,
                                   std::vector<IndexEntry>& entries) {
    std::vector<uint8_t> keep(entries.size(), 0);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].record < entries[b].record; });
    uint8_t rec[kMaxRecordSize];
    for (size_t i = 0; i < order.size() && !Aborted(ctx);) {
        const uint32_t record = entries[order[i]].record;
        size_t j = i + 1;
        while (j < order.size() && entries[order[j]].record == record) ++j;
        // A new run takes the records the entries name from this one on,
        // over gaps of a few records (deleted files between live ones: the
        // sweep wants them), not over wider ones (other folders' files,
        // which their own walks read).
        uint64_t end = uint64_t{record} + 1;
        if (record - state.reader.First() >= state.reader.Count())
            for (size_t k = j; k < order.size() && entries[order[k]].record - record < NtfsRecordRuns::kRunRecords &&
                               uint64_t{entries[order[k]].record} + 1 - end <= NtfsRecordRuns::kRunGap;
                 ++k)
                end = uint64_t{entries[order[k]].record} + 1;
        uint64_t second = 0;
        const bool located = NtfsRecordToSector(second, ctx, record) != 0;
        const bool read = located && ReadWalkRecord(ctx, state, record, rec, end);
        // A record that is no FILE record at all (zeroed, torn) is damaged,
        // not given to another file: like one that cannot be read, it tells
        // nothing against its entries.
        const bool sound = read && NtfsIsFileRecord(rec) && NtfsFixupRecord(rec);
        std::vector<NtfsLink> links;
        std::optional<uint16_t> sequence;
        if (sound && (rec[kRecFlags] & kRecFlagInUse) != 0 && !NtfsIsExtensionRecord(rec)) {
            sequence = Le16(RecordSpan(rec), kRecSequence);
            links = NtfsReadLinks(ctx, rec);
        }
        for (size_t k = i; k < j; ++k) {
            IndexEntry& e = entries[order[k]];
            if (IsFolder(e.item) && read) e.folderRecord.assign(rec, rec + sizeof rec);
            if (located && !sound) {
                keep[order[k]] = 1;
            } else if (sequence && (e.sequence == 0 || e.sequence == *sequence) &&
                       std::any_of(links.begin(), links.end(), [&](const NtfsLink& l) {
                           return l.Parent == folder && l.Name == e.name;
                       })) {
                keep[order[k]] = 1;
            } else {
                NoteDamagedEntry(ctx, state, folder,
                                 "it names record " + std::to_string(record) + ", which does not name it back");
            }
        }
        i = j;
    }
    return keep;
}

// Lists the entries of `folder` whose records name them back, in the order
// of the index, each under the folder; a subfolder is walked before the
// next entry.
void PostEntries(NtfsEngineContext& ctx, WalkState& state, uint32_t folder, std::vector<IndexEntry>& entries) {
    const std::vector<uint8_t> keep = VerifyEntries(ctx, state, folder, entries);
    for (size_t i = 0; i < entries.size() && !Aborted(ctx); ++i) {
        if (!keep[i]) continue;
        IndexEntry& e = entries[i];
        if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
        e.item.parentId = static_cast<int32_t>(folder);
        QuickPost(ctx, e.item, e.name);
        ctx.TotalBytes += e.item.size;
        if (e.record <= ctx.MftRecords()) MarkVisited(ctx, e.record);
        if (IsFolder(e.item)) {
            ++ctx.FolderCount;
            AddFolder(ctx, e.record, static_cast<int32_t>(e.record));
            WalkDirectory(ctx, state, e.record, &e.folderRecord);
            std::vector<uint8_t>().swap(e.folderRecord);
        } else {
            ++ctx.FileCount;
        }
        // Its name is filed: the walk keeps no copy of it.
        std::u16string().swap(e.name);
    }
}

// The smallest index entry the block walk reads: through the first name
// character of its key.
constexpr size_t kSmallestEntry = kIeKey + kFnName + 2;
// The resident entries of a root record of `r` bytes are read up to this
// offset (one less when index blocks follow).
constexpr size_t LastRootEntry(size_t r) { return r - 84; }

// Describes a pending record from its bytes, as placing it posts it.
void DescribePending(NtfsEngineContext& ctx, std::span<uint8_t> rec, NtfsPendingRecord& p) {
    p.Item = FoundItem{};
    p.Item.parentId = static_cast<int32_t>(p.ParentRecord);
    p.Item.start = p.RecordNumber;
    p.Item.itemId = static_cast<int32_t>(p.RecordNumber);
    NtfsAttrLocation loc;
    p.Postable = NtfsDescribeRecord(ctx, rec, p.Item, p.Name, loc) ? 1 : 0;
    p.DataStatus = loc.DataStatus;
    p.DataAttrOffset = loc.DataAttrOffset;
    p.MappingPairsOffset = loc.DataRunsOffset;
    p.Described = 1;
}

// Posts a pending record under parentId: as the sweep described it, else
// read and described now.
int PostPending(NtfsEngineContext& ctx, NtfsPendingRecord& p, uint32_t parentId) {
    const uint32_t record = p.RecordNumber;
    uint64_t second = 0, first = 0;
    if (ctx.RecordIndex.empty()) {
        first = NtfsRecordToSector(second, ctx, record);
    } else if (!NtfsLookupIndexedRecord(ctx, record, first)) {
        return 0;
    }
    if (first == 0) return 0;
    if (!p.Described) {
        uint8_t rec[kMaxRecordSize];
        if (!NtfsReadRecordAt(ctx, first, second, rec)) return 0;
        DescribePending(ctx, rec, p);
    }
    if (!p.Postable) return 0;
    FoundItem item = p.Item;
    item.parentId = static_cast<int32_t>(parentId);
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    if (item.attr == FOUND_ATTR_FOLDER) {
        ++ctx.FolderCount;
        QuickPost(ctx, item, p.Name);
        return 1;
    }
    bool deleted = (item.flags & FOUND_FLAG_DELETED) != 0;
    ptrdiff_t node = -1;
    if (deleted && item.size == 0 && (ctx.LogFileRead != 1 || !ctx.LogFileExtents.empty())) {
        NtfsLogFileRunlist n;
        uint32_t spc = std::max<uint32_t>(1, ctx.SectorsPerCluster);
        n.RecordNumber = record;
        n.RecordCluster = static_cast<uint32_t>(first / spc);
        n.RecordVcn = record * ctx.RecordSectors() / spc;
        n.BlockInCluster = static_cast<uint16_t>(record * ctx.RecordSectors() % spc);
        n.DataAttrOffset = p.DataAttrOffset;
        n.MappingPairsOffset = p.MappingPairsOffset;
        n.DataStatus = p.DataStatus;
        ctx.LogFileRunlists.push_back(std::move(n));
        node = static_cast<ptrdiff_t>(ctx.LogFileRunlists.size()) - 1;
    }
    ++ctx.FileCount;
    ctx.TotalBytes += item.size;
    FoundHandle h = QuickPost(ctx, item, p.Name);
    if (node >= 0) ctx.LogFileRunlists[size_t(node)].FoundItem = h;
    return 1;
}

}  // namespace

int NtfsQuickScan(NtfsEngineContext& ctx, int mode) {
    ctx.DeletedOnly = mode != 0 ? 1 : 0;
    if (const std::optional<VolumeFacts>& v = ctx.Drive.volume) {
        ctx.SectorsPerCluster = v->ntfsSectorsPerCluster;
        ctx.MftSector = v->mftSector;
    }
    // The boot sector is read even when the drive list gave the geometry, so
    // that a scan of the same volume from any list reads it alike.
    bool usable = NtfsCheckBootSector(ctx) != 0;
    bool loaded = usable && NtfsLoadMftRunlist(ctx);
    if (mode == 0) {
        if (loaded) NtfsBuildDirectoryTree(ctx);
        else NtfsAdvancedScan(ctx);
    } else if (loaded) {
        NtfsDeletedSweep(ctx);
        NtfsPostDeletedFiles(ctx);
    } else {
        // Without a boot sector and $MFT to read, Deleted Recovery has
        // nothing to sweep: it says so rather than list nothing.
        Ask(ctx, IDS_NOT_A_VALID_VOLUME, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    return 1;
}

void NtfsBuildDirectoryTree(NtfsEngineContext& ctx) {
    LogStageStart(ctx, IDS_CREATING_DIRECTORY_TREE);
    WalkState state(ctx);
    MarkVisited(ctx, ctx.RootRecord);
    WalkDirectory(ctx, state, ctx.RootRecord);
    LogDamagedEntries(ctx, state);
    if (!Aborted(ctx)) {
        if (ctx.EntryCount != 0) {
            SweepUnvisitedRecords(ctx, &state.ahead);
        } else {
            NtfsPostRootChildren(ctx);
            if (!Aborted(ctx) && ctx.EntryCount != 0) NtfsSweepUnvisitedRecords(ctx);
        }
    }
    LogStageEnd(ctx);
}

int NtfsWalkDirectory(NtfsEngineContext& ctx, uint32_t folder) {
    WalkState state(ctx);
    const int walked = WalkDirectory(ctx, state, folder);
    LogDamagedEntries(ctx, state);
    return walked;
}

namespace {

int WalkDirectory(NtfsEngineContext& ctx, WalkState& state, uint32_t folder, const std::vector<uint8_t>* known) {
    if (state.depth >= kMaxWalkDepth || !state.walked.insert(folder).second) return 1;
    ++state.depth;
    struct Depth {
        int& d;
        ~Depth() { --d; }
    } depthGuard{state.depth};

    if (folder <= ctx.MftRecords()) MarkVisited(ctx, folder);
    uint8_t rec[kMaxRecordSize];
    if (known) {
        if (known->size() != sizeof rec) return 1;
        std::memcpy(rec, known->data(), sizeof rec);
    } else if (!NtfsReadMftRecord(ctx, folder, rec)) {
        return 1;
    }
    NtfsAttrLocation loc;
    if (!NtfsIsFileRecord(rec) || !NtfsFindIndexAttributes(loc, rec) || loc.Kind != LOCATION_INDEX) return 1;
    // The folder's entries, from every node of its index, listed once their
    // records are read.
    std::vector<IndexEntry> entries;
    if (loc.Resident) {
        CollectEntries(ctx, state, RecordSpan(rec), loc.Offset, LastRootEntry(RecordSpan(rec).size()), false, folder,
                       entries);
        PostEntries(ctx, state, folder, entries);
        return 1;
    }
    const bool listed = loc.AttrListSeen != 0;
    // The $INDEX_ROOT: with an attribute list, in whichever record the list
    // names for it (the base record among them), else the record's own.
    // (On the heap: the walk recurses through this frame.)
    std::vector<uint8_t> rootRec;
    std::optional<AttributeRef> root;
    if (listed) {
        NtfsForEachListedAttribute(ctx, rec, ListedAttribute::IndexRoot, [&](std::span<const uint8_t> r, size_t off) {
            const std::span<const uint8_t> held = RecordSpan(r);
            rootRec.assign(held.begin(), held.end());
            root = AttributeRules::Load(rootRec, off);
            return false;
        });
    }
    if (!root) {
        const std::span<const uint8_t> own = RecordSpan(rec);
        rootRec.assign(own.begin(), own.end());
        root = Attributes(rootRec).Find(kAttrIndexRoot);
    }
    // Bytes per index block, from the $INDEX_ROOT.
    uint32_t blockBytes = 0;
    if (root) {
        const std::span<const uint8_t> r{rootRec};
        size_t value = root->offset + Le16(r, root->offset + kAttrValueOffset);
        blockBytes = Le32(r, value + kIrBlockBytes);
    }
    std::vector<NtfsRunEntry> rows;
    size_t extents = 0;
    if (listed) {
        // Every extent of the index allocation the records hold, in whichever
        // record holds it, at its own first VCN: a part no extent describes is
        // a sparse row, whose blocks are not read.
        uint64_t nextVcn = 0;
        extents = NtfsForEachListedExtent(
            ctx, rec, ListedAttribute::Index, [&](std::span<const uint8_t> r, size_t off) {
                const std::span<const uint8_t> bytes = RecordSpan(r);
                const uint64_t first = Le64(bytes, off + kAttrStartVcn);
                if (bytes[off + kAttrNonResident] == 0 || first - nextVcn > UINT32_MAX) return;
                if (first > nextVcn) rows.push_back({0, static_cast<uint32_t>(first - nextVcn), 0, 0, RUN_KIND_MORE});
                NtfsDecodeRunlist(ctx, bytes, off + Le16(bytes, off + kAttrMappingPairs), rows, 1);
                nextVcn = Le64(bytes, off + kAttrLastVcn) + 1;
            });
    }
    // Without a list, or with one that cannot be followed, the record's own allocation.
    if (extents == 0 && loc.Offset != 0) NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
    if (!rows.empty()) {
        // Blocks lie back to back in the allocation's cluster space; a block
        // that spans two runs is read from both.
        std::vector<ResolvedRun> runs = NtfsResolveRuns(rows);
        uint64_t spc = ctx.SectorsPerCluster;
        uint64_t totalSectors = 0;
        for (const ResolvedRun& r : runs) totalSectors += uint64_t(r.Length) * spc;
        uint32_t blockSectors;
        if (blockBytes >= 512 && blockBytes <= 65536 && (blockBytes & (blockBytes - 1)) == 0) {
            blockSectors = blockBytes / 512;
        } else {
            blockSectors = 4;
            if (!runs.empty() && uint64_t(runs[0].Length) * spc >= 8 && runs[0].HasLcn) {
                uint8_t probe[4096];
                // An INDX block half way in: blocks of 2048 bytes (a first
                // cluster that cannot be read shows none).
                const bool read = ctx.ReadClusterSectors(runs[0].Lcn, 0, sizeof probe / 512, probe);
                blockSectors = read && std::memcmp(probe + 2048, kIndexBlockMagic, 2) == 0 ? 4 : 8;
            }
        }
        totalSectors = std::min(totalSectors, ctx.VolumeSectors);
        // A block the index's bitmap marks free holds entries the folder no
        // longer has (moved, or of files deleted since): it is not read.
        // Without a bitmap every block counts.
        const std::optional<std::vector<uint8_t>> bitmap = NtfsReadIndexBitmap(ctx, rec);
        auto inUse = [&bitmap](uint64_t b) {
            return !bitmap || (b / 8 < bitmap->size() && (((*bitmap)[b / 8] >> (b % 8)) & 1) != 0);
        };
        std::vector<uint8_t> block(size_t(blockSectors) * 512);
        // Volume sector of allocation sector s.
        size_t runIdx = 0;
        uint64_t runStart = 0;
        auto sectorOf = [&](uint64_t s, bool& ok) -> uint64_t {
            if (s < runStart) runIdx = 0, runStart = 0;
            while (runIdx < runs.size() && s >= runStart + uint64_t(runs[runIdx].Length) * spc) {
                runStart += uint64_t(runs[runIdx].Length) * spc;
                ++runIdx;
            }
            ok = runIdx < runs.size() && runs[runIdx].HasLcn;
            return ok ? ctx.ClusterSector(runs[runIdx].Lcn) + (s - runStart) : 0;
        };
        // Blocks b.. that are in use and lie back to back on the volume (from
        // sector v on): how many of them one read takes.
        auto blocksInRow = [&](uint64_t b, uint64_t v) {
            uint64_t n = 0;
            for (; n < kIndexBlocksPerRead && (b + n + 1) * blockSectors <= totalSectors && (n == 0 || inUse(b + n));
                 ++n) {
                bool along = true;
                for (uint32_t k = 0; k < blockSectors && along; ++k) {
                    bool ok = true;
                    along = sectorOf((b + n) * blockSectors + k, ok) == v + n * blockSectors + k && ok;
                }
                if (!along) break;
            }
            return n;
        };
        // Blocks read together: the first and how many, and which were read whole.
        std::vector<uint8_t> row;
        uint64_t rowFirst = 0, rowCount = 0;
        SpanRead rowRead;
        for (uint64_t b = 0; (b + 1) * blockSectors <= totalSectors && !Aborted(ctx); ++b) {
            if (!inUse(b)) continue;
            if (b - rowFirst >= rowCount) {
                bool located = true;
                const uint64_t v = sectorOf(b * blockSectors, located);
                const uint64_t n = located ? blocksInRow(b, v) : 0;
                if (n >= 2) {
                    row.resize(size_t(n * blockSectors) * 512);
                    rowRead = ctx.ReadSpan(v, n * blockSectors, row.data(), blockSectors);
                    rowFirst = b;
                    rowCount = n;
                }
            }
            bool ok = true, read = true;
            if (b - rowFirst < rowCount) {
                read = rowRead.UnitRead(b - rowFirst);
                if (read)
                    std::memcpy(block.data(), row.data() + size_t((b - rowFirst) * blockSectors) * 512, block.size());
            }
            // Else the block in pieces that are contiguous on the volume.
            uint64_t s = b * blockSectors;
            uint32_t done = b - rowFirst < rowCount ? blockSectors : 0;
            while (done < blockSectors && ok && read) {
                uint64_t v = sectorOf(s + done, ok);
                if (!ok) break;
                uint32_t piece = 1;
                bool ok2 = true;
                while (done + piece < blockSectors && sectorOf(s + done + piece, ok2) == v + piece && ok2) ++piece;
                read = ctx.ReadSpan(v, piece, block.data() + size_t(done) * 512, piece).Whole();
                done += piece;
            }
            // No clusters are known for this block, or they cannot be read.
            if (!ok || !read) continue;
            if (std::memcmp(block.data(), kIndexBlockMagic, kMagicBytes) != 0) break;
            ApplyFixup(block, FixupRule::FixedIndex);  // every sector, from the array at 0x28
            size_t first = size_t(Le32(block, kIndxIndexHeader + kIhFirstEntry)) + kIndxIndexHeader;
            size_t used = size_t(Le32(block, kIndxIndexHeader + kIhBytesInUse)) + kIndxIndexHeader;
            size_t bound = std::min(block.size() - kSmallestEntry, used);
            if (first > block.size() - kSmallestEntry) continue;
            CollectEntries(ctx, state, block, first, bound, false, folder, entries);
        }
    }
    if (Aborted(ctx)) return 1;
    if (!listed) {
        if (loc.RootEntryOffset != 0) {
            NtfsFixupRecord(rec);
            CollectEntries(ctx, state, RecordSpan(rec), loc.RootEntryOffset, LastRootEntry(RecordSpan(rec).size()) - 1,
                           true, folder, entries);
        }
    } else if (root) {
        // The root's own entries, read inside the root attribute wherever it lies.
        CollectEntries(ctx, state, std::span<const uint8_t>(rootRec).first(root->offset + root->length),
                       root->offset + kI30RootFirstEntry, LastRootEntry(rootRec.size()), false, folder, entries);
    }
    PostEntries(ctx, state, folder, entries);
    return 1;
}

}  // namespace

namespace {

std::optional<SweptRecord> SweepRecord(NtfsEngineContext& ctx, uint32_t r, std::span<uint8_t> rec, uint32_t inMft) {
    if (!NtfsIsFileRecord(rec)) return std::nullopt;
    // An extension record belongs to its base record's file.
    if (NtfsIsExtensionRecord(rec)) return std::nullopt;
    if (inMft != 0 && r >= inMft) rec[kRecFlags] &= static_cast<uint8_t>(~kRecFlagInUse);
    std::u16string name;
    uint32_t parent = 0;
    NtfsReadFileName(ctx, rec, name, parent);
    // A deleted file with no name left goes to the lost folders.
    if (parent == 0 && NtfsIsNamelessFile(ctx, rec)) parent = kQuickLostRootId;
    if (parent == 0) return std::nullopt;
    uint8_t flags = rec[kRecFlags];
    const bool folder = flags == kRecordDeletedDirectory || flags == kRecordDirectory;
    if (!folder && flags != kRecordDeletedFile && flags != kRecordFile) return std::nullopt;
    SweptRecord swept{folder, NtfsPendingRecord{r, parent, 0}};
    // Described from the bytes read here; where a record index locates
    // the records, placing it reads it through the index instead (it
    // may name another copy than the one swept).
    if (ctx.RecordIndex.empty()) DescribePending(ctx, rec, swept.pending);
    return swept;
}

// The sweep; `ahead`: records the walk has swept already (null: none).
void SweepUnvisitedRecords(NtfsEngineContext& ctx, SweptAhead* ahead) {
    Log(ctx, Str(IDS_ADDING_DELETED_ENTRIES));
    if (ctx.VisitedMap.empty()) return;
    ctx.LostRootMade = 0;
    uint32_t records = ctx.MftRecords();
    // Records past the $MFT's data size are in use by no file of it: what
    // they hold is listed as deleted.
    const uint32_t inMft = ahead && ahead->inMft ? *ahead->inMft : NtfsMftDataRecords(ctx);
    auto sweptAhead = [&](uint32_t r) { return ahead && r < ahead->known.size() && ahead->known[r]; };
    auto take = [&ctx](SweptRecord&& swept) {
        (swept.folder ? ctx.PendingFolders : ctx.PendingFiles).push_back(std::move(swept.pending));
    };
    if (ctx.MftRecords() > 16) {
        uint8_t rec[kMaxRecordSize];
        NtfsRecordRuns reader(ctx);
        // From the first record on: a file of the file system's own whose
        // entry was damaged is placed as any other ($MFT and $MFTMirr, which
        // no listing names, count as visited from the start).
        // The records not visited from r on, read together: the walk has
        // read those it visited, and those it swept ahead.
        uint32_t runEnd = 0;
        for (uint32_t r = 0; r < records && !Aborted(ctx); ++r) {
            if (IsVisited(ctx, r)) continue;
            if (sweptAhead(r)) {
                MarkVisited(ctx, r);
                if (const auto it = ahead->found.find(r); it != ahead->found.end()) take(std::move(it->second));
                continue;
            }
            if (runEnd <= r)
                for (runEnd = r + 1; runEnd < records && !IsVisited(ctx, runEnd) && !sweptAhead(runEnd);) ++runEnd;
            MarkVisited(ctx, r);
            if (!reader.Read(r, rec, runEnd)) continue;
            if (std::optional<SweptRecord> swept = SweepRecord(ctx, r, rec, inMft)) take(std::move(*swept));
        }
    }
    if (ahead) *ahead = SweptAhead{};
    if (!Aborted(ctx)) NtfsPlacePendingFolders(ctx);
    if (!Aborted(ctx)) NtfsPlacePendingFiles(ctx);
    // Their descriptions are posted: the names go with them.
    ctx.PendingFolders.clear();
    ctx.PendingFolders.shrink_to_fit();
    ctx.PendingFiles.clear();
    ctx.PendingFiles.shrink_to_fit();
    if (!ctx.LogFileRunlists.empty()) NtfsLargeFileUpdate(ctx, true);
    ctx.VisitedMap.clear();
    ctx.VisitedMap.shrink_to_fit();
    if (Aborted(ctx)) Log(ctx, Str(IDS_PROCESS_ABORTED_BY_USER));
}

}  // namespace

void NtfsSweepUnvisitedRecords(NtfsEngineContext& ctx) { SweepUnvisitedRecords(ctx, nullptr); }

namespace {

void MakeQuickLostRoot(NtfsEngineContext& ctx) {
    if (ctx.LostRootMade) return;
    QuickPostFolder(ctx, kQuickLostRootId, ctx.RootRecord, kQuickLostRootId, U16(Str(IDS_LOST_FOLDERS)));
    AddFolder(ctx, kQuickLostRootId, kQuickLostRootId);
    ctx.LostRootMade = 1;
}

void PostMissingParent(NtfsEngineContext& ctx, uint32_t parent) {
    MakeQuickLostRoot(ctx);
    QuickPostFolder(ctx, static_cast<int32_t>(parent), kQuickLostRootId, parent,
                    U16(Str(IDS_FOLDER) + " " + std::to_string(parent)));
    AddFolder(ctx, parent, static_cast<int32_t>(parent));
}

}  // namespace

void NtfsPlacePendingFolders(NtfsEngineContext& ctx) {
    auto& pending = ctx.PendingFolders;
    // Unplaced pending folders by record.
    std::unordered_map<uint32_t, size_t> unplaced;
    for (size_t i = 0; i < pending.size(); ++i) unplaced.emplace(pending[i].RecordNumber, i);
    auto place = [&](size_t i, uint32_t parentId) {
        NtfsPendingRecord& f = pending[i];
        PostPending(ctx, f, parentId);
        f.Placed = 1;
        unplaced.erase(f.RecordNumber);
        AddFolder(ctx, f.RecordNumber, static_cast<int32_t>(f.RecordNumber));
    };
    // First pass.
    for (size_t i = 0; i < pending.size() && !Aborted(ctx); ++i) {
        uint32_t p = pending[i].ParentRecord;
        if (p == ctx.RootRecord || Placed(ctx, p)) {
            place(i, p);
        } else if (unplaced.count(p) && p != pending[i].RecordNumber) {
            continue;
        } else {
            PostMissingParent(ctx, p);
            place(i, p);
        }
    }
    // Further passes; a pass that places nothing while folders remain means
    // their parents form a cycle: the first of them goes to the lost folders.
    for (size_t guard = 0; guard <= pending.size() && !Aborted(ctx) && !unplaced.empty(); ++guard) {
        bool any = false;
        for (size_t i = 0; i < pending.size() && !Aborted(ctx); ++i) {
            if (pending[i].Placed) continue;
            uint32_t p = pending[i].ParentRecord;
            if (unplaced.count(p)) continue;
            place(i, p);
            any = true;
        }
        if (!any && !unplaced.empty()) {
            size_t first = pending.size();
            for (size_t i = 0; i < pending.size(); ++i)
                if (!pending[i].Placed) {
                    first = i;
                    break;
                }
            if (first == pending.size()) break;
            uint32_t p = pending[first].ParentRecord;
            if (!Placed(ctx, p)) PostMissingParent(ctx, p);
            place(first, p);
        }
    }
}

void NtfsPlacePendingFiles(NtfsEngineContext& ctx) {
    for (size_t i = 0; i < ctx.PendingFiles.size() && !Aborted(ctx); ++i) {
        NtfsPendingRecord& f = ctx.PendingFiles[i];
        uint32_t p = f.ParentRecord;
        if (p == kQuickLostRootId) MakeQuickLostRoot(ctx);
        else if (p != ctx.RootRecord && !Placed(ctx, p)) PostMissingParent(ctx, p);
        PostPending(ctx, f, p);
        f.Placed = 1;
    }
}

bool NtfsDescribeRecord(NtfsEngineContext& ctx, std::span<uint8_t> rec, FoundItem& item, std::u16string& name,
                        NtfsAttrLocation& loc) {
    if (!NtfsIsFileRecord(rec)) return false;
    uint8_t flags = rec[kRecFlags];
    int found = flags <= kRecordFile ? NtfsFindDataAttribute(loc, rec) : NtfsFindIndexAttributes(loc, rec);
    if (!found) return false;
    uint32_t parent = 0;
    if (!NtfsReadFileName(ctx, rec, name, parent)) {
        if (!NtfsIsNamelessFile(ctx, rec)) return false;
        // Named by its record number (a record that carries none: by its item id).
        const std::span<const uint8_t> r = RecordSpan(rec);
        name = NamelessFileName(rec[kRecUsaOffset] == kUsaOffsetNew ? Le32(r, kRecNumber)
                                                                    : static_cast<uint32_t>(item.itemId));
    } else if (name == u".") {
        return false;
    }
    uint64_t modified = 0, created = 0;
    NtfsReadStandardTimes(ctx, rec, modified, created);
    SetTime(item.modified, modified);
    SetTime(item.created, created);
    if (loc.DataStatus == DATA_COMPRESSED) item.flags |= FOUND_FLAG_COMPRESSED;
    else if (loc.DataStatus == DATA_ENCRYPTED) item.flags |= FOUND_FLAG_ENCRYPTED;
    if (flags == kRecordDeletedFile || flags == kRecordDeletedDirectory) item.flags |= FOUND_FLAG_DELETED;
    if (flags == kRecordDeletedDirectory || flags == kRecordDirectory) {
        item.attr = FOUND_ATTR_FOLDER;
        item.size = 0;
        return true;
    }
    item.attr = FOUND_ATTR_FILE;
    uint64_t size = 0;
    // Where the data lies is kept for the $LogFile node.
    const NtfsDataSize data = NtfsReadDataSize(rec, ctx, 0);
    loc.DataAttrOffset = data.DataAttrOffset;
    loc.DataRunsOffset = data.DataRunsOffset;
    if (loc.Kind == LOCATION_FILE && loc.Resident) {
        size = NtfsResidentValueLength(rec, loc.Offset);
    } else {
        size = data.Size;
        if (size == 0) {
            if (loc.AttrListSeen) size = NtfsSizeFromExtensions(rec, ctx);
            else if (loc.Offset != 0) size = NtfsSizeFromRunlist(ctx, rec, loc);
        }
    }
    item.size = size;
    return true;
}

void NtfsPostRootChildren(NtfsEngineContext& ctx) {
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.MftRecords());
    uint32_t records = ctx.MftRecords();
    uint8_t rec[kMaxRecordSize];
    // From the first record on: the file system's own files in the root
    // ($LogFile to $Extend) are its children as much as any; those the walk
    // never lists ($MFT, $MFTMirr, the root itself) are visited already.
    for (uint32_t i = 0; i < records; ++i) {
        if (i % 8 == 0) {
            ProgressOf(ctx).StepMain();
            if (Aborted(ctx)) break;
        }
        if (IsVisited(ctx, i)) continue;
        if (!NtfsReadMftRecord(ctx, i, rec) || !NtfsIsFileRecord(rec)) continue;
        // An extension record belongs to its base record's file.
        if (NtfsIsExtensionRecord(rec)) continue;
        FoundItem item{};
        std::u16string name;
        uint32_t parent = 0;
        NtfsReadFileName(ctx, rec, name, parent);
        item.parentId = static_cast<int32_t>(parent);
        item.start = i;
        item.itemId = static_cast<int32_t>(i);
        if (parent != ctx.RootRecord) continue;
        // Placed here: the sweep that follows takes only the records not visited.
        MarkVisited(ctx, i);
        if (NtfsPostRecordItem(ctx, rec, item) && item.attr == FOUND_ATTR_FOLDER) {
            AddFolder(ctx, i, static_cast<int32_t>(i));
            NtfsWalkDirectory(ctx, i);
        }
    }
}

int NtfsPostRecordItem(NtfsEngineContext& ctx, std::span<uint8_t> rec, FoundItem& item, std::u16string* posted) {
    std::u16string name;
    NtfsAttrLocation loc;
    if (!NtfsDescribeRecord(ctx, rec, item, name, loc)) return 0;
    if (item.attr != FOUND_ATTR_FOLDER && item.size > VolumeBytes(ctx) && !(item.flags & FOUND_FLAG_COMPRESSED))
        return 0;
    if (item.attr == FOUND_ATTR_FOLDER) {
        if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.RecordIndexCount, true);
        ++ctx.FolderCount;
        PostItem(ctx, item, name);
    } else {
        NtfsPostFileItem(ctx, item, name);
    }
    if (posted) *posted = std::move(name);
    return 1;
}

void NtfsPostFileItem(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name) {
    if (ctx.EntryCount == 0) FirstPostSetup(ctx, ctx.RecordIndexCount, true);
    ++ctx.FileCount;
    ctx.TotalBytes += item.size;
    PostItem(ctx, item, name);
}

}  // namespace morvane::ntfs
