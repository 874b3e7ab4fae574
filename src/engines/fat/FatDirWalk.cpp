#include "engines/fat/FatDirWalk.h"

#include <algorithm>

#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/FatDirectory.h"

namespace morvane::fat {

DirEntriesEnd ForEachDirEntry(FatEngineContext* ctx, std::span<const uint8_t> buf,
                              const std::function<bool(uint32_t, std::span<const uint8_t>)>& visit) {
    DirEntriesEnd end;
    for (size_t off = 0; off + kDirEntrySize <= buf.size() && !Aborted(ctx); off += kDirEntrySize) {
        if (buf[off] == 0) {
            end.endMarker = true;
            end.offset = off;
            break;
        }
        if (!visit(static_cast<uint32_t>(off), buf.subspan(off, kDirEntrySize))) break;
    }
    return end;
}

namespace {

// The lead of the cluster after buf: the long-name entries that end buf,
// behind `lead` when buf holds nothing else; at most the last
// kMaxLeadEntries of them.
std::vector<uint8_t> NextLead(std::span<const uint8_t> lead, std::span<const uint8_t> buf) {
    size_t from = buf.size() - buf.size() % kDirEntrySize;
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

void ForEachDirCluster(FatEngineContext* ctx, std::vector<uint32_t> clusters, const DirWalkRules& rules,
                       const std::function<bool(const DirCluster&)>& visit) {
    std::vector<uint8_t> buf(static_cast<size_t>(ctx->SectorsPerCluster) * 512);
    if (buf.empty()) return;
    int64_t preceding = -1;
    int32_t entriesBefore = 0;
    size_t queuedBefore = 0;
    std::vector<uint8_t> lead;
    for (size_t i = 0; i < clusters.size() && !Aborted(ctx); ++i) {
        if (i > 0) {
            if (rules.goOn && !rules.goOn()) break;
            if (rules.stopWhenBarren && !ctx->DeletedOnly && ctx->EntryCount == entriesBefore &&
                ctx->DeletedFolders.Size() == queuedBefore && lead.empty())
                break;
        }
        entriesBefore = ctx->EntryCount;
        queuedBefore = ctx->DeletedFolders.Size();
        const uint32_t c = clusters[i];
        if (!ReadCluster(ctx, c, buf)) {
            // An unreadable cluster lists nothing; the chain goes on after it.
            lead.clear();
            preceding = c;
            continue;
        }
        const DirCluster view{i, c, preceding, buf, lead};
        if (rules.accept && !rules.accept(view)) break;
        if (!visit(view)) break;
        lead = NextLead(lead, buf);
        preceding = c;
        if (rules.extend && i + 1 == clusters.size() && rules.extend(uint64_t{c} + 1, clusters.size()))
            clusters.push_back(c + 1);
    }
}

bool ReadRootRegion(FatEngineContext* ctx, std::vector<uint8_t>& buf) {
    buf.assign(static_cast<size_t>(ctx->RootDirSectors) * 512, 0);
    return ctx->ReadSectors(FatRootRegionStart(ctx), ctx->RootDirSectors, buf.data());
}

}  // namespace morvane::fat
