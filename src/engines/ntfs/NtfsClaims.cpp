// What the live items of an NTFS scan claim (scan/ClusterClaims.h): the root
// folder's and each live folder's index allocation, each live file's data
// runs; and the volume's $Bitmap, read a sector at a time as deleted files'
// clusters are asked about.
#include "engines/ntfs/NtfsClaims.h"

#include <algorithm>
#include <set>

#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsOnDisk.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsVolume.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

// Clusters one sector of $Bitmap covers.
constexpr uint64_t kClustersPerBitmapSector = kSectorBytes * 8;

// Reads the records of the items (by their record numbers) in runs of up
// to 64 in record order: one read for many records, each a request of its
// own to a remote agent; records between two wanted ones, up to `gap` of
// them, are read with them rather than start a new run. `each(i, record)`
// is called once per record number, for the first item of it (in record
// order) whose record could be read; `same(i, first)` for each further item
// of the same number.
template <class Each, class Same>
void ReadItemRecords(NtfsEngineContext& ctx, const std::vector<std::pair<FoundItem, FoundHandle>>& items, uint32_t gap,
                     Each&& each, Same&& same) {
    std::vector<size_t> order;
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].first.itemId >= 0) order.push_back(i);
    const auto record = [&items](size_t i) { return static_cast<uint32_t>(items[i].first.itemId); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return record(a) < record(b); });
    NtfsRecordRuns reader(ctx);
    uint8_t rec[kMaxRecordSize];
    for (size_t k = 0; k < order.size(); ++k) {
        const uint32_t r = record(order[k]);
        if (k > 0 && record(order[k - 1]) == r) {
            same(order[k], order[k - 1]);
            continue;
        }
        uint64_t end = uint64_t{r} + 1;
        if (r - reader.First() >= reader.Count())
            for (size_t n = k + 1; n < order.size() && record(order[n]) - r < NtfsRecordRuns::kRunRecords &&
                                   uint64_t{record(order[n])} + 1 - end <= gap;
                 ++n)
                end = uint64_t{record(order[n])} + 1;
        if (reader.Read(r, rec, end)) each(order[k], std::span<uint8_t>(rec));
    }
}

// The runs of each item (by its record number), its records read in runs.
// Empty for a record that cannot be read or is not in use.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> RunsByRecord(
    NtfsEngineContext& ctx, const std::vector<std::pair<FoundItem, FoundHandle>>& items) {
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> out(items.size());
    ReadItemRecords(
        ctx, items, NtfsRecordRuns::kRunGap,
        [&](size_t i, std::span<uint8_t> rec) { NtfsLiveRecordRuns(ctx, rec, out[i]); },
        [&](size_t i, size_t first) { out[i] = out[first]; });
    return out;
}

std::shared_ptr<const ClusterClaims> BuildClaims(NtfsEngineContext& ctx) {
    ClusterClaimsBuilder builder;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (NtfsLiveItemRuns(ctx, FoundItem{}, true, runs)) builder.AddRuns(ClusterClaimant{}, runs);
    if (!ctx.Sink) return builder.Finish(FoundList{});
    FoundList& list = ctx.Sink->Found();
    std::vector<std::pair<FoundItem, FoundHandle>> items;
    {
        auto lock = list.Lock();
        for (FoundHandle h = 1; list.ValidLocked(h); ++h) {
            const FoundItem& r = list.RecordLocked(h);
            if (r.itemId <= 0 || (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW))) continue;
            // The lost-folder root stands for no record of its own.
            if (r.itemId == kQuickLostRootId) continue;
            items.emplace_back(r, h);
        }
    }
    // Each record once (a file's other names, a folder met twice).
    std::set<std::pair<int32_t, uint64_t>> seen;
    const bool byStart = !ctx.RecordIndex.empty() && ctx.MftRuns.empty();
    // Located by record number, the records are read in runs, in record
    // order, and their runs added in the list's order.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> byRecord;
    if (!byStart) byRecord = RunsByRecord(ctx, items);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& [item, handle] = items[i];
        if (!seen.insert({byStart ? 0 : item.itemId, byStart ? uint64_t{item.start} : 0}).second) continue;
        if (!byStart) runs = std::move(byRecord[i]);
        else if (!NtfsLiveItemRuns(ctx, item, false, runs)) continue;
        if (runs.empty()) continue;
        ClusterClaimant c;
        c.itemId = item.itemId;
        c.start = item.start;
        c.file = !IsFolder(item);
        c.consistent = true;  // a run list says exactly where the data lies
        c.handle = handle;
        builder.AddRuns(c, runs);
    }
    return builder.Finish(list);
}

}  // namespace

uint64_t NtfsBitmapRunTable(NtfsEngineContext& ctx, std::vector<NtfsRunEntry>& rows) {
    rows.clear();
    uint8_t rec[kMaxRecordSize];
    uint64_t total = 0;
    NtfsAttrLocation loc;
    if (NtfsReadMftRecord(ctx, 6, rec) && NtfsIsFileRecord(rec) && NtfsFindDataAttribute(loc, rec)) {
        if (loc.AttrListSeen) {
            uint8_t ext[kMaxRecordSize];
            for (uint32_t number : NtfsReadAttributeList(rec, ctx)) {
                NtfsAttrLocation extLoc;
                if (NtfsReadMftRecord(ctx, number, ext) && NtfsFindDataAttribute(extLoc, ext) && !extLoc.Resident)
                    total += NtfsDecodeRunlist(ctx, RecordSpan(ext), extLoc.Offset, rows, 1);
            }
        } else if (!loc.Resident) {
            total += NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);
        }
    }
    return total;
}

NtfsClusterUse::NtfsClusterUse(NtfsEngineContext& ctx, std::shared_ptr<const ClusterClaims> claims)
    : m_ctx(ctx), m_claims(std::move(claims)) {}

std::optional<bool> NtfsClusterUse::BitmapInUse(uint64_t cluster) {
    const uint64_t spc = m_ctx.SectorsPerCluster;
    if (spc == 0 || cluster >= m_ctx.VolumeSectors / spc) return std::nullopt;
    if (!m_runsRead) {
        m_runsRead = true;
        std::vector<NtfsRunEntry> rows;
        NtfsBitmapRunTable(m_ctx, rows);
        m_bitmapRuns = NtfsResolveRuns(rows);
    }
    const uint64_t index = cluster / kClustersPerBitmapSector;
    auto it = m_sectors.find(index);
    if (it == m_sectors.end()) {
        // The bitmap's sector `index`: its cluster (VCN) through the runs.
        std::vector<uint8_t> sector(kSectorBytes);
        uint64_t vcn = 0;
        const uint64_t wanted = index / spc;
        bool read = false;
        for (const ResolvedRun& run : m_bitmapRuns) {
            if (wanted >= vcn + run.Length) {
                vcn += run.Length;
                continue;
            }
            read = run.HasLcn &&
                   m_ctx.ReadSectors(m_ctx.ClusterSector(run.Lcn + (wanted - vcn)) + index % spc, 1, sector.data());
            break;
        }
        if (!read) sector.clear();
        it = m_sectors.emplace(index, std::move(sector)).first;
    }
    if (it->second.empty()) return std::nullopt;
    const uint64_t bit = cluster % kClustersPerBitmapSector;
    return ((it->second[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) != 0;
}

NtfsClusterState NtfsClusterUse::StateOf(uint64_t cluster, uint64_t count, uint64_t& same) {
    same = 1;
    if (count == 0) count = 1;
    const std::vector<std::pair<uint64_t, uint64_t>>& claimed = m_claims->claimed;
    const auto it = std::upper_bound(claimed.begin(), claimed.end(), cluster,
                                     [](uint64_t c, const std::pair<uint64_t, uint64_t>& r) { return c < r.first; });
    if (it != claimed.begin() && cluster < std::prev(it)->second) {
        same = std::min(count, std::prev(it)->second - cluster);
        return NtfsClusterState::Taken;
    }
    // Up to the next claimed cluster, by the bitmap.
    uint64_t limit = count;
    if (it != claimed.end() && it->first - cluster < limit) limit = it->first - cluster;
    std::lock_guard lock(m_mutex);
    const std::optional<bool> first = BitmapInUse(cluster);
    while (same < limit && BitmapInUse(cluster + same) == first) ++same;
    if (!first) return NtfsClusterState::Unknown;
    return *first ? NtfsClusterState::Taken : NtfsClusterState::Free;
}

std::string NtfsClusterUse::OwnerOf(uint64_t cluster) const {
    const std::optional<FoundHandle> owner = m_claims->Owner(cluster);
    if (!owner) return {};
    if (*owner == kNoFound || !m_ctx.Sink) return "the root folder";
    const FoundList& list = m_ctx.Sink->Found();
    std::string path = Utf16ToUtf8(list.Name(*owner));
    int32_t parent = list.Record(*owner).parentId;
    for (int depth = 0; depth < 256 && parent != list.RootId(); ++depth) {
        const FoundHandle folder = list.FirstFolderByItemId(parent);
        if (folder == kNoFound) break;
        path = Utf16ToUtf8(list.Name(folder)) + "/" + path;
        parent = list.Record(folder).parentId;
    }
    return path;
}

std::shared_ptr<NtfsClusterUse> NtfsClusterUseOf(NtfsEngineContext& ctx) {
    std::lock_guard lock(ctx.ClusterUseMutex);
    if (!ctx.ClusterUse) ctx.ClusterUse = std::make_shared<NtfsClusterUse>(ctx, BuildClaims(ctx));
    return ctx.ClusterUse;
}

void NtfsResetClusterUse(NtfsEngineContext& ctx) {
    std::lock_guard lock(ctx.ClusterUseMutex);
    ctx.ClusterUse.reset();
}

void NtfsMarkOverwrittenItems(NtfsEngineContext& ctx) {
    if (!ctx.Sink || ctx.Sink->Aborted()) return;
    FoundList& list = ctx.Sink->Found();
    const std::vector<std::pair<FoundItem, FoundHandle>> candidates = DeletedFilesWithData(list);
    if (candidates.empty()) return;
    std::vector<uint8_t> overwritten(candidates.size());
    const bool byStart = !ctx.RecordIndex.empty() && ctx.MftRuns.empty();
    if (byStart) {
        // Located at their start sectors: each record where it lies; a
        // record's other names share its answer.
        std::map<uint64_t, bool> decided;
        for (size_t i = 0; i < candidates.size() && !ctx.Sink->Aborted(); ++i) {
            const FoundItem& item = candidates[i].first;
            auto it = decided.find(item.start);
            if (it == decided.end())
                it = decided.emplace(item.start, NtfsDeletedDataLoss(ctx, item).Overwritten()).first;
            overwritten[i] = it->second;
        }
    } else {
        // By record number: the records read in runs, in record order. The
        // deleted ones lie scattered among live ones: a run takes every
        // record up to the next one wanted within its reach (a few records
        // more cost less than a read, a request to a remote agent, each).
        ReadItemRecords(
            ctx, candidates, NtfsRecordRuns::kRunRecords,
            [&](size_t i, std::span<uint8_t> rec) {
                overwritten[i] = NtfsDeletedDataLoss(ctx, candidates[i].first, rec).Overwritten();
            },
            [&](size_t i, size_t first) { overwritten[i] = overwritten[first]; });
    }
    if (ctx.Sink->Aborted()) return;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (overwritten[i]) list.Update(candidates[i].second, [](FoundItem& r) { r.flags |= FOUND_FLAG_OVERWRITTEN; });
}

std::string NtfsDataLoss::Note() const {
    std::string note;
    if (taken != 0) {
        const uint64_t all = own + taken + unknown;
        note = "Cluster " + std::to_string(firstTaken) +
               (owner.empty() ? " is in use again (the volume's $Bitmap marks it)" : " now belongs to " + owner);
        if (Overwritten()) {
            note += all > 1 ? ", and all " + std::to_string(all) + " clusters of the deleted file are in use again"
                            : std::string();
            note += ": the deleted file's data is overwritten, and nothing of it is saved.";
            return note;
        }
        note += ", and " + std::to_string(taken) + " of the deleted file's " + std::to_string(all) +
                " clusters are in use again: they are not its data and are saved as zeros, so the file is only "
                "partly recovered.";
    }
    if (unknown != 0) {
        if (!note.empty()) note += " ";
        note += "Whether cluster " + std::to_string(firstUnknown) + " and " + std::to_string(unknown - 1) +
                " more of the deleted file's clusters are still free could not be read from the volume's $Bitmap: "
                "they are saved as the file's, a guess, so the file is only partly recovered.";
    }
    return note;
}

}  // namespace morvane::ntfs
