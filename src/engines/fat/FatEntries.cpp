// FAT directory entries: one 32-byte entry (with the long-name entries in
// front of it) becomes a found item; plausibility tests for entries met in
// clusters of unknown content; reading a directory's clusters.
#include <algorithm>
#include <array>
#include <cstring>

#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "platform/Text.h"

namespace morvane {

using namespace fat;

namespace {

constexpr size_t kMaxNameUnits = 260;

bool SectorShowsDotDotDot(FatEngineContext* ctx, uint64_t cluster) {
    if (cluster < 2) return false;
    uint8_t s[512] = {};
    if (!ctx->ReadClusterSectors(cluster, 0, 1, s)) return false;
    return fatdir::OpensWithDots(std::span<const uint8_t>(s, sizeof s));
}

bool SectorMatchesRow(FatEngineContext* ctx, uint64_t cluster, int row) {
    if (cluster < 2) return false;
    uint8_t s[512] = {};
    if (!ctx->ReadClusterSectors(cluster, 0, 1, s)) return false;
    return MatchesDeletedFileSignature(row, std::span<const uint8_t>(s, 512));
}

// The first cluster of a deleted entry may have lost its high word. Tries the
// entry's own cluster, then the high word of the directory cluster, then
// high words 1..13. Returns the confirmed cluster, or 0 when none was.
// `ended` is set when a candidate beyond the volume ended the search early.
template <class Test>
uint64_t FindCandidateCluster(FatEngineContext* ctx, std::span<const uint8_t> e, uint64_t own, uint64_t current,
                              Test test, bool& ended) {
    ended = false;
    if (test(own)) return own;
    const uint32_t low = fatdir::FirstClusterLow(e);
    int index = 1;  // the entry's own cluster was candidate 1
    if (current != 0) {
        ++index;
        const uint64_t c = (current & 0xFFFF0000u) | low;
        if (c < ctx->ClusterLimit && test(c)) return c;
    }
    for (uint32_t k = 1; k <= 13 && index < 15; ++k) {
        ++index;
        const uint64_t c = low | (k << 16) | (static_cast<uint32_t>(bytes::U8(e, 21)) << 24);
        if (c >= ctx->ClusterLimit) {
            if (index == 2) continue;
            ended = true;
            return 0;
        }
        if (test(c)) return c;
    }
    return 0;
}

// A deleted folder's chain is gone from the FAT, but a folder written in one
// go lies in consecutive clusters, as deleted files are taken to. The next
// cluster continues the folder only when nothing else can own it (free in the
// FAT, unclaimed, no folder's own start) and it begins with a believable
// entry; a folder never exceeds 65536 entries.
bool ContinuesDeletedFolder(FatEngineContext* ctx, uint64_t next, size_t clustersSoFar, std::vector<uint8_t>& probe) {
    const uint64_t clusterBytes = static_cast<uint64_t>(ctx->SectorsPerCluster) * 512;
    if (clusterBytes == 0 || clustersSoFar >= std::max<uint64_t>(1, 65536ull * 32 / clusterBytes)) return false;
    if (next < 2 || next >= ctx->ClusterLimit || next >= DataClusters(ctx) + 2) return false;
    if (ctx->FatMode != FAT_MODE_CONTIGUOUS) {
        uint32_t v = 0;
        if (!FatReadEntry(ctx, next, v) || v != 0) return false;
    }
    if (next < ctx->ClusterMap.size() && ctx->ClusterMap[next] == 2) return false;
    if (ctx->KnownFolders.Contains(next) || ctx->DeletedFolders.Contains(next)) return false;
    probe.assign(static_cast<size_t>(clusterBytes), 0);
    if (!ReadCluster(ctx, next, probe)) return false;
    if (probe[0] == 0 || probe[0] == '.') return false;
    return FatValidateEntryFindHigh(nullptr, ctx, std::span<const uint8_t>(probe).first(kDirEntrySize),
                                    ctx->ClusterLimit) != 0;
}

// Every entry of the cluster up to its end mark is one (FatValidateEntry),
// and one at least names a file or folder: a directory cluster, not data.
bool HoldsOnlyEntries(FatEngineContext* ctx, std::span<const uint8_t> cluster) {
    bool named = false;
    for (size_t off = 0; off + kDirEntrySize <= cluster.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e = cluster.subspan(off, kDirEntrySize);
        if (e[0] == 0) break;
        const int v = FatValidateEntry(ctx, e, ctx->ClusterLimit);
        if (v == 0) return false;
        named = named || v == 1;
    }
    return named;
}

// Whether a subfolder entry of the cluster names a folder whose ".." entry
// names another parent than `folder`: the cluster is another folder's.
bool NamesAnotherParent(FatEngineContext* ctx, std::span<const uint8_t> cluster, uint64_t folder) {
    for (size_t off = 0; off + kDirEntrySize <= cluster.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e = cluster.subspan(off, kDirEntrySize);
        if (e[0] == 0) break;
        if (!fatdir::IsDirectoryAttribute(e) || IsDotEntry(e)) continue;
        uint8_t s[512] = {};
        const uint32_t sub = EntryFirstCluster(e);
        if (sub < 2 || !ctx->ReadClusterSectors(sub, 0, 1, s) || !IsDirectoryStart(std::span<const uint8_t>(s, 512)))
            continue;
        const uint32_t parent = EntryFirstCluster(std::span<const uint8_t>(s + fatdir::kDotDotEntry, kDirEntrySize));
        if (parent != folder) return true;
    }
    return false;
}

// Clusters looked at, from the predicted one on, for a deleted folder's
// next cluster.
constexpr uint32_t kContinuationWindow = 64;

// The next cluster of a deleted folder whose clusters do not lie together
// (its directory grew while files were written between them): a folder
// grows when an entry no longer fits, into the cluster the file system
// hands out next, the one right after the data of the last file the full
// cluster lists. That cluster, or the first after it in a short window,
// that is free, unclaimed and holds nothing but entries (no subfolder of
// another parent among them) goes on the folder; none when there is none.
std::optional<uint32_t> OrphanContinuation(FatEngineContext* ctx, const DirCluster& last, uint64_t folder,
                                           size_t clustersSoFar, std::vector<uint8_t>& probe) {
    const uint64_t cb = uint64_t{ctx->SectorsPerCluster} * 512;
    if (cb == 0) return std::nullopt;
    uint64_t predicted = 0;
    for (size_t off = 0; off + kDirEntrySize <= last.bytes.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e = last.bytes.subspan(off, kDirEntrySize);
        if (e[0] == 0) break;
        if (fatdir::Attribute(e) == kAttrLongName || (fatdir::Attribute(e) & kAttrVolumeLabel) || IsDotEntry(e))
            continue;
        const uint64_t first = EntryFirstCluster(e);
        if (first < 2) continue;
        predicted = first + std::max<uint64_t>(1, (uint64_t{fatdir::FileSize(e)} + cb - 1) / cb);
    }
    if (predicted == 0) return std::nullopt;
    for (uint64_t c = predicted; c < predicted + kContinuationWindow; ++c) {
        if (c <= last.cluster || !ContinuesDeletedFolder(ctx, c, clustersSoFar, probe)) continue;
        if (HoldsOnlyEntries(ctx, probe) && !NamesAnotherParent(ctx, probe, folder)) return static_cast<uint32_t>(c);
    }
    return std::nullopt;
}

void StoreDosTime(uint8_t* field, uint16_t time, uint16_t date) {
    StoreU32(field, time);
    StoreU32(field + 4, date);
}

}  // namespace

int FatParseDirectoryEntry(uint32_t off, std::u16string& name, FatEngineContext* ctx, std::span<const uint8_t> buf,
                           FoundItem& item, int64_t preceding, uint64_t current, int confirm,
                           std::span<const uint8_t> lead) {
    name.clear();
    if (static_cast<size_t>(off) + kDirEntrySize > buf.size()) return 0;
    const std::span<const uint8_t> e = buf.subspan(off, kDirEntrySize);
    // A subdirectory's own "." and ".." are no items; any other name, "/" and
    // ".." inside it included, is listed as it stands (the saver makes every
    // name safe before it becomes a file name).
    if (e[0] == 0 || IsDotEntry(e)) return 0;
    item.attr = fatdir::Attribute(e);
    if (item.attr == kAttrLongName || (item.attr & kAttrVolumeLabel)) return 0;
    const uint32_t fc = EntryFirstCluster(e);
    item.start = fc;
    // An empty file owns no cluster: its first cluster is 0 and it is still a
    // file the user expects to see (and to get back, empty).
    const bool empty = IsEmptyFileEntry(e);
    if (!empty && (fc < 2 || fc >= ctx->ClusterLimit)) return 0;
    if (empty) item.start = 0;
    item.itemId = ctx->NextItemId++;

    if (ctx->FsCode == kFat32) {
        StoreDosTime(item.modified, fatdir::WriteTime(e), fatdir::WriteDate(e));
        StoreDosTime(item.created, fatdir::CreateTime(e), fatdir::CreateDate(e));
    } else {
        StoreDosTime(item.modified, fatdir::WriteTime(e), fatdir::WriteDate(e));
        StoreDosTime(item.created, fatdir::WriteTime(e), fatdir::WriteDate(e));
    }
    item.size = fatdir::FileSize(e);
    const uint64_t ds = FatDataStart(ctx);
    if (item.size > (ctx->VolumeSectors > ds ? (ctx->VolumeSectors - ds) * 512 : 0)) return 0;
    if (item.attr & kAttrDirectory) item.size = 0;

    // Long name: the 0x0F entries right in front, continued in the lead (the
    // clusters walked before this one) or, without one, at the end of the
    // preceding directory cluster. The name ends at its first 0 character,
    // in whichever piece it stands.
    std::u16string lfn;
    bool walkEnded = false;
    bool nameEnded = false;
    // A live entry's long name is its own only when its pieces carry the
    // short name's checksum and count up from 1 to the piece marked last: a
    // piece lost (a zeroed or unreadable sector) leaves the short name.
    // Deleting overwrites the pieces' sequence bytes and the short name's
    // first byte, so a deleted entry's pieces are taken as they stand.
    const bool checkPieces = e[0] != kDeletedMark;
    const uint8_t checksum = fatdir::ShortNameChecksum(e);
    uint8_t nextPiece = 1;
    bool lastPiece = false;
    bool piecesBroken = false;
    // Walks the entries of `in` back from `from`; false when the name grew
    // too long.
    auto walkBack = [&](std::span<const uint8_t> in, int64_t from) {
        for (int64_t o = from; o >= 0 && !walkEnded; o -= static_cast<int64_t>(kDirEntrySize)) {
            const std::span<const uint8_t> le = in.subspan(static_cast<size_t>(o), kDirEntrySize);
            if (fatdir::Attribute(le) != kAttrLongName) {
                walkEnded = true;
                break;
            }
            if (checkPieces && ((le[0] & 0x1F) != nextPiece || le[fatdir::kLongNameChecksum] != checksum)) {
                piecesBroken = true;
                walkEnded = true;
                break;
            }
            ++nextPiece;
            if (!nameEnded) nameEnded = AppendLongNamePiece(le, lfn);
            if (lfn.size() > kMaxNameUnits) return false;
            if (checkPieces && (le[0] & 0x40)) {
                lastPiece = true;
                walkEnded = true;
                break;
            }
        }
        return true;
    };
    if (!walkBack(buf, static_cast<int64_t>(off) - static_cast<int64_t>(kDirEntrySize))) return 0;
    if (!walkEnded && !nameEnded && !lead.empty()) {
        const size_t whole = lead.size() - lead.size() % kDirEntrySize;
        if (!walkBack(lead, static_cast<int64_t>(whole) - static_cast<int64_t>(kDirEntrySize))) return 0;
    } else if (!walkEnded && !nameEnded && preceding != -1 && preceding != 0 && preceding != 1 &&
               ctx->SectorsPerCluster > 0) {
        const uint32_t count = ctx->SectorsPerCluster >= 2 ? 2 : 1;
        std::vector<uint8_t> tail(static_cast<size_t>(count) * 512, 0);
        // A sector that cannot be read is zeros, which end the name's pieces.
        if (ReadClusterSpan(ctx, static_cast<uint64_t>(preceding), ctx->SectorsPerCluster - count, count, tail.data(),
                            1) &&
            !walkBack(tail, static_cast<int64_t>(tail.size()) - static_cast<int64_t>(kDirEntrySize)))
            return 0;
    }

    if (checkPieces && (piecesBroken || !lastPiece)) lfn.clear();
    const bool entryDeleted = e[0] == kDeletedMark;
    std::u16string ext;
    if (lfn.empty()) {
        const std::string shortName = ShortNameBytes(e, entryDeleted);
        if (shortName.empty()) return 0;
        name = Cp1252ToUtf16(shortName.substr(0, 13));
        std::string sext;
        for (int i = 8; i < 11 && e[i] != ' ' && e[i] != 0; ++i) sext.push_back(static_cast<char>(e[i]));
        ext = Cp1252ToUtf16(sext);
    } else {
        name = lfn;
        ext = ExtensionOf(lfn);
    }

    if (entryDeleted || (item.flags & FOUND_FLAG_DELETED)) {
        item.flags |= FOUND_FLAG_DELETED;
        if (item.attr & kAttrDirectory) {
            item.attr = kAttrDirectory;
            bool ended = false;
            const uint64_t c = FindCandidateCluster(
                ctx, e, fc, current, [&](uint64_t cand) { return SectorShowsDotDotDot(ctx, cand); }, ended);
            if (c != 0) {
                item.start = c;
            } else if (ended || !confirm) {
                item.start = fc;
            } else {
                item.start = 0;
                return 0;
            }
        } else {
            const int row = DeletedFileSignatureRow(ext);
            if (row >= 0) {
                item.attr = kAttrArchive;
                bool ended = false;
                const uint64_t c = FindCandidateCluster(
                    ctx, e, fc, current, [&](uint64_t cand) { return SectorMatchesRow(ctx, cand, row); }, ended);
                item.start = c != 0 ? c : fc;
            }
        }
    }
    item.typeParentId = 0;
    item.view = 0;
    return 1;
}

int FatValidateEntryFindHigh(uint32_t* out, FatEngineContext* ctx, std::span<const uint8_t> e, uint64_t highest) {
    if (out) *out = 0;
    if (e.size() < kDirEntrySize) return 0;
    const uint8_t attr = fatdir::Attribute(e);
    if (attr == kAttrLongName) return 2;
    if (attr > 0x3F) return 0;
    const uint32_t fc = EntryFirstCluster(e);
    if (fc > highest) return 0;
    const uint64_t ds = FatDataStart(ctx);
    const uint64_t dataSectors = ctx->VolumeSectors > ds ? ctx->VolumeSectors - ds : 0;
    if (fatdir::FileSize(e) / 512 > dataSectors) return 0;
    for (int i = 0; i < 11; ++i)
        if (e[i] == 0) return 0;
    // The write date: a month and a day, or 0 as drivers without a clock
    // (cameras, loggers) write it.
    const uint16_t date = fatdir::WriteDate(e);
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    if (date != 0 && (month < 1 || month > 12 || day < 1)) return 0;
    if (attr < 0x08) return 0;
    if (attr & kAttrArchive) {
        // "/" is left out: a name holding it is hostile, not impossible, and
        // is listed like any other (the saver makes it safe).
        static constexpr char kBad[] = "\\:*?\"<>|";
        for (int i = 0; i < 8; ++i)
            if (std::memchr(kBad, e[i], sizeof kBad - 1)) return 0;
    }
    if ((attr & kAttrDirectory) && !(attr & kAttrArchive)) {
        auto confirmed = [&](uint64_t c) {
            if (c < 2) return false;
            uint8_t s[512] = {};
            if (!ctx->ReadClusterSectors(c, 0, 1, s)) return false;
            return fatdir::NamesBeginWithDots(std::span<const uint8_t>(s, sizeof s));
        };
        if (!confirmed(fc)) {
            if (out && ctx->FsCode == kFat32 && e[0] == kDeletedMark) {
                uint32_t c = fc;
                for (int i = 0; i < 15; ++i) {
                    const uint32_t hi = ((((c >> 16) & 0xFF) + 1) & 0xFF) << 16;
                    c = (c & 0xFF00FFFFu) | hi;
                    if (c >= highest) break;
                    if (confirmed(c)) {
                        *out = c;
                        break;
                    }
                }
            } else {
                return 0;
            }
        }
    }
    if (fc >= 2) return (attr & kAttrVolumeLabel) ? 2 : 1;
    return 2;
}

int FatValidateRootEntry(uint32_t* out, FatEngineContext* ctx, std::span<const uint8_t> e, uint64_t highest) {
    if (!IsEmptyFileEntry(e)) return FatValidateEntryFindHigh(out, ctx, e, highest);
    // The first cluster of an empty file names none: it is judged as 0.
    std::array<uint8_t, kDirEntrySize> entry{};
    std::copy_n(e.begin(), entry.size(), entry.begin());
    bytes::PutLe16(entry, fatdir::kClusterHigh, 0);
    bytes::PutLe16(entry, fatdir::kClusterLow, 0);
    const int v = FatValidateEntryFindHigh(out, ctx, entry, highest);
    return v == 2 ? 1 : v;
}

int FatValidateEntry(FatEngineContext* ctx, std::span<const uint8_t> e, uint64_t highest) {
    // Without an out value the deleted FAT32 folder search does not run.
    return FatValidateEntryFindHigh(nullptr, ctx, e, highest);
}

void FatWalkDirectory(FatEngineContext* ctx, int32_t parentId, uint64_t first, int single, int claim) {
    std::vector<uint32_t> list;
    if (single) {
        list.push_back(static_cast<uint32_t>(first));
    } else {
        uint32_t bytes = 0;
        list = FatFollowChain(bytes, ctx, static_cast<uint32_t>(first));
    }
    FoundItem tmpl{};
    tmpl.parentId = parentId;
    if (single) tmpl.flags |= FOUND_FLAG_DELETED;
    DirWalkRules rules;
    // A cluster that yielded nothing ends the directory; deleted folders
    // queued from it count as something.
    rules.stopWhenBarren = true;
    // A subdirectory's first cluster starts with its "." or ".." entry.
    rules.accept = [](const DirCluster& d) {
        return d.index != 0 || d.bytes[fatdir::kName] == '.' || d.bytes[fatdir::kDotDotEntry] == '.';
    };
    std::vector<uint8_t> probe;
    // A deleted folder goes on in the cluster right after a full one, or
    // where its directory grew to while files were written.
    if (single)
        rules.extend = [&](const DirCluster& last, size_t count) -> std::optional<uint32_t> {
            if (ContinuesDeletedFolder(ctx, uint64_t{last.cluster} + 1, count, probe)) return last.cluster + 1;
            return OrphanContinuation(ctx, last, first, count, probe);
        };
    ForEachDirCluster(ctx, std::move(list), rules, [&](const DirCluster& d) {
        if (ctx->AdvancedMode && ctx->FatMode != FAT_MODE_CONTIGUOUS && d.cluster < ctx->ClusterMap.size())
            ctx->ClusterMap[d.cluster] = 2;
        // A chain is walked to its end; a deleted folder's guessed clusters
        // end at its end mark.
        return FatParseDirectoryCluster(ctx, d.bytes, tmpl, d.preceding, d.cluster, claim, d.lead) != 0 || !single;
    });
}

void FatParseClusterTail(FatEngineContext* ctx, int32_t parentId, uint64_t cluster, int claim) {
    if (ctx->SectorsPerCluster <= 1) return;
    std::vector<uint8_t> buf;
    if (!ReadDirectoryCluster(ctx, cluster, buf)) return;
    for (uint32_t s = 1; s < ctx->SectorsPerCluster && !Aborted(ctx); ++s) {
        for (uint32_t k = 0; k < 16; ++k) {
            const size_t off = static_cast<size_t>(s) * 512 + k * kDirEntrySize;
            const int r = FatValidateEntry(ctx, std::span<const uint8_t>(buf).subspan(off, kDirEntrySize),
                                           ctx->ClusterLimit);
            if (r == 2) continue;
            if (r == 0) break;
            FoundItem tmpl{};
            tmpl.parentId = parentId;
            tmpl.flags = FOUND_FLAG_DELETED;
            std::span<const uint8_t> rest(buf.data() + static_cast<size_t>(s) * 512,
                                          static_cast<size_t>(ctx->SectorsPerCluster - s) * 512);
            FatParseDirectoryCluster(ctx, rest, tmpl, -1, cluster, claim);
            return;
        }
    }
}

int FatRemoveLostFolder(FatEngineContext* ctx, uint64_t cluster) { return ctx->LostFolders.Remove(cluster) ? 1 : 0; }

}  // namespace morvane
