/*
 * Walks FAT directories at two levels, cluster by cluster and, within one buffer, entry by entry,
 * and leaves it to the caller's functions what becomes of each. A cluster is read, has its zeroed
 * name bytes mended, and only then reaches the caller, with the long-name entries that ended the
 * clusters before it. That order counts, because an unmended entry would read as the directory's
 * end. The FAT12/16 root region is read and mended likewise, as one buffer.
 */
#include "engines/fat/FatDirWalk.h"

#include <algorithm>
#include <array>

#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/FatDirectory.h"

namespace morvane::fat {

DirEntriesEnd ForEachDirEntry(FatEngineContext* ctx, std::span<const uint8_t> buf,
                              const std::function<bool(uint32_t, std::span<const uint8_t>)>& visit, bool pastEndMark) {
    DirEntriesEnd end;
    for (size_t off = 0; off + kDirEntrySize <= buf.size() && !Aborted(ctx); off += kDirEntrySize) {
        const std::span<const uint8_t> e = buf.subspan(off, kDirEntrySize);
        if (buf[off] == 0) {
            if (!end.endMarker) {
                end.endMarker = true;
                end.offset = off;
            }
            if (!pastEndMark) break;
            continue;
        }
        // Past the end mark only what looks like an entry is taken.
        if (end.endMarker && FatValidateEntry(ctx, e, ctx->ClusterLimit) == 0) {
            std::array<uint8_t, kDirEntrySize> plain{};
            std::copy(e.begin(), e.end(), plain.begin());
            plain[fatdir::kAttribute] |= kAttrArchive;  // a file without its archive bit
            // Only attributes below the volume label's bit get the second try, with the archive
            // bit set in a copy: a read-only file's 0x01 is tested as 0x21, while a folder's 0x10
            // is passed over. visit still receives the unchanged entry.
            if (fatdir::Attribute(e) >= kAttrVolumeLabel || FatValidateEntry(ctx, plain, ctx->ClusterLimit) == 0)
                continue;
        }
        if (!visit(static_cast<uint32_t>(off), e)) break;
    }
    return end;
}

size_t MendZeroedNameBytes(std::span<uint8_t> buf, std::span<const uint8_t> lead) {
    size_t mended = 0;
    for (size_t off = 0; off + kDirEntrySize <= buf.size(); off += kDirEntrySize) {
        const std::span<uint8_t> e = buf.subspan(off, kDirEntrySize);
        if (e[0] != 0) continue;
        const uint8_t attr = fatdir::Attribute(e);
        if (attr == kAttrLongName || (attr & 0xC0)) continue;
        bool printable = true;
        // Bytes 1 to 10 of the short name must be 0x20 or more, so a real end mark of zeros fails
        // at once. A name with a space in second place, such as a one-letter name, is left alone
        // too.
        for (size_t i = 1; i < fatdir::kShortNameBytes && printable; ++i) printable = e[i] >= 0x20;
        if (!printable || e[1] == ' ') continue;
        // The long name in front, when there is one, names the byte: in
        // this cluster, or at the end of the one before.
        uint8_t first = '_';
        const std::span<const uint8_t> before =
            off >= kDirEntrySize          ? std::span<const uint8_t>(buf).subspan(off - kDirEntrySize, kDirEntrySize)
            : lead.size() >= kDirEntrySize ? lead.subspan(lead.size() - kDirEntrySize)
                                           : std::span<const uint8_t>();
        if (!before.empty() && fatdir::Attribute(before) == kAttrLongName) {
            const uint8_t sum = before[fatdir::kLongNameChecksum];
            // Each step of the checksum is reversible, so at most one first byte gives the stored
            // sum. If that byte is below 0x21 or is the deleted mark, '_' stays, as the mark would
            // turn the file into a deleted one.
            for (unsigned b = 0x21; b <= 0xFF; ++b) {
                e[0] = static_cast<uint8_t>(b);
                if (fatdir::ShortNameChecksum(e) == sum && b != kDeletedMark) {
                    first = static_cast<uint8_t>(b);
                    break;
                }
            }
        }
        e[0] = first;
        ++mended;
    }
    return mended;
}

namespace {

// The lead of the cluster after buf: the long-name entries that end buf,
// behind `lead` when buf holds nothing else; at most the last
// kMaxLeadEntries of them.
std::vector<uint8_t> NextLead(std::span<const uint8_t> lead, std::span<const uint8_t> buf) {
    size_t from = buf.size() - buf.size() % kDirEntrySize;
    // In a 4096-byte cluster that ends in two long-name entries, from stops at 4032 and the last
    // 64 bytes become the lead.
    while (from >= kDirEntrySize && buf[from - kDirEntrySize] != 0 &&
           buf[from - kDirEntrySize + fatdir::kAttribute] == kAttrLongName)
        from -= kDirEntrySize;
    std::vector<uint8_t> next;
    if (from == 0) next.assign(lead.begin(), lead.end());
    next.insert(next.end(), buf.begin() + static_cast<std::ptrdiff_t>(from),
                buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - buf.size() % kDirEntrySize));
    const size_t most = kMaxLeadEntries * kDirEntrySize;
    if (next.size() > most) next.erase(next.begin(), next.end() - static_cast<std::ptrdiff_t>(most));
    return next;
}

}  // namespace

// A partial read counts as success: with 8 sectors per cluster, 7 failed ones still give true and
// 8 give false. buf is cleared first, so nothing of the cluster read before remains in it.
bool ReadDirectoryCluster(FatEngineContext* ctx, uint64_t cluster, std::vector<uint8_t>& buf) {
    const uint32_t spc = ctx->SectorsPerCluster;
    buf.assign(size_t{spc} * 512, 0);
    if (spc == 0) return false;
    const std::optional<SpanRead> read = ReadClusterSpan(ctx, cluster, 0, spc, buf.data(), 1);
    if (!read) return false;
    for (uint32_t s = 0; s < spc; ++s)
        if (!read->UnitRead(s))
            Log(ctx, "Sector " + std::to_string(ctx->DiskOrigin + ctx->ClusterToSector(cluster).value_or(0) + s) +
                         " of the folder cluster " + std::to_string(cluster) +
                         " could not be read: the entries it held are missing.");
    return read->FailedSectors() < spc;
}

// The list is taken by value because extend may add to it while the walk runs.
void ForEachDirCluster(FatEngineContext* ctx, std::vector<uint32_t> clusters, const DirWalkRules& rules,
                       const std::function<bool(const DirCluster&)>& visit) {
    if (ctx->SectorsPerCluster == 0) return;
    // Sized by each cluster's read (ReadDirectoryCluster).
    std::vector<uint8_t> buf;
    int64_t preceding = -1;
    int32_t entriesBefore = 0;
    size_t queuedBefore = 0;
    std::vector<uint8_t> lead;
    bool blank = false;  // the cluster before held nothing (zeros, or unreadable)
    for (size_t i = 0; i < clusters.size() && !Aborted(ctx); ++i) {
        if (i > 0) {
            if (rules.goOn && !rules.goOn()) break;
            // A blank cluster is no evidence that the folder ended: a zeroed
            // or unreadable one may lie inside it.
            if (rules.stopWhenBarren && !ctx->DeletedOnly && ctx->EntryCount == entriesBefore &&
                ctx->DeletedFolders.Size() == queuedBefore && lead.empty() && !blank)
                break;
        }
        // Taken before the visit, so that the barren test ahead of the next cluster sees what this
        // one added: an EntryCount of 12 both here and there means it posted nothing.
        entriesBefore = ctx->EntryCount;
        queuedBefore = ctx->DeletedFolders.Size();
        const uint32_t c = clusters[i];
        if (!ReadDirectoryCluster(ctx, c, buf)) {
            // An unreadable cluster lists nothing; the chain goes on after it.
            lead.clear();
            // preceding follows the list, not the successful reads, so an unreadable cluster still
            // counts as the one before the next.
            preceding = c;
            blank = true;
            continue;
        }
        MendZeroedNameBytes(buf, lead);
        blank = std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; });
        // The view points into buf and lead, which later steps of the loop overwrite: accept,
        // visit and extend must not keep it.
        const DirCluster view{i, c, preceding, buf, lead};
        if (rules.accept && !rules.accept(view)) break;
        if (!visit(view)) break;
        // An added cluster becomes the last one, so extend is asked again after it; it has to
        // answer none at some point, with the count to go by.
        if (rules.extend && i + 1 == clusters.size())
            if (const std::optional<uint32_t> next = rules.extend(view, clusters.size())) clusters.push_back(*next);
        lead = NextLead(lead, buf);
        preceding = c;
    }
}

bool ReadRootRegion(FatEngineContext* ctx, std::vector<uint8_t>& buf, bool logUnreadable) {
    const uint32_t sectors = ctx->RootDirSectors;
    buf.assign(static_cast<size_t>(sectors) * 512, 0);
    const uint64_t start = FatRootRegionStart(ctx);
    const SpanRead read = ctx->ReadSpan(start, sectors, buf.data());
    for (uint32_t s = 0; s < sectors && logUnreadable; ++s)
        if (!read.UnitRead(s))
            Log(ctx, "Sector " + std::to_string(ctx->DiskOrigin + start + s) +
                         " of the root folder could not be read: the entries it held are missing.");
    MendZeroedNameBytes(buf);
    // A volume without a root region, as on FAT32, has 0 sectors: the empty buffer then counts as
    // success, not as a failed read.
    return sectors == 0 || read.FailedSectors() < sectors;
}

}  // namespace morvane::fat
