// Data of found NTFS items. Content is read by cluster number in the file's
// own order (VCN): runs are placed at their VCNs, sparse runs read as zeros,
// and a compression unit whose clusters are not all stored is LZNT1 data,
// wherever its stored clusters lie.
#include "engines/ntfs/NtfsData.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "engines/raw/RawFreeRuns.h"

namespace morvane::ntfs {

// ---------------------------------------------------------------- LZNT1 ----

int NtfsDecompressLznt1(std::span<const uint8_t> input, uint8_t* output, uint32_t& produced) {
    const uint32_t capacity = produced;
    produced = 0;
    size_t ip = 0;
    size_t window = 0;  // start of the current 4096-byte window in the output
    const size_t n = input.size();
    while (ip + 2 <= n) {
        uint16_t header = bytes::Le16(input, ip);
        if (header == 0) return 1;
        if (window >= capacity) return 1;
        if (capacity - window < 4096) return 0;
        size_t stored = size_t(header & 0x0FFF) + 1;
        if (ip + 2 + stored > n) return 0;
        const uint8_t* chunk = input.data() + ip + 2;
        uint8_t* out = output + window;
        size_t p = 0;
        if (header & 0x8000) {
            size_t cp = 0;
            while (cp < stored && p < 4096) {
                uint8_t flags = chunk[cp++];
                for (int bit = 0; bit < 8 && cp < stored && p < 4096; ++bit) {
                    if (!(flags & (1u << bit))) {
                        out[p++] = chunk[cp++];
                        continue;
                    }
                    if (cp + 2 > stored) {
                        produced += p;
                        return 0;
                    }
                    uint16_t token = bytes::Le16(input, ip + 2 + cp);
                    cp += 2;
                    if (p == 0) {
                        produced += 0;
                        return 0;
                    }
                    int k = 0;
                    for (size_t q = p - 1; q >= 16; q >>= 1) ++k;
                    size_t displacement = size_t(token >> (12 - k)) + 1;
                    size_t length = size_t(token & (0x0FFFu >> k)) + 3;
                    if (displacement > p || p + length > 4096) {
                        produced += p;
                        return 0;
                    }
                    // Overlapping copies repeat what was just written.
                    for (size_t i = 0; i < length; ++i, ++p) out[p] = out[p - displacement];
                }
            }
        } else {
            // A stored chunk holds its bytes as they are (4096 of them except
            // possibly at the very end of the data).
            p = std::min<size_t>(stored, 4096);
            std::memcpy(out, chunk, p);
        }
        std::memset(out + p, 0, 4096 - p);
        produced += static_cast<uint32_t>(p);
        window += 4096;
        ip += 2 + stored;
    }
    return 1;
}

// ---------------------------------------------------------- helpers ----

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;
using bytes::U8;

// Whether the item's record is found at its start sector (a scan that kept
// a record index) rather than by its record number.
bool LocatedByStart(const NtfsEngineContext& ctx) { return !ctx.RecordIndex.empty() && ctx.MftRuns.empty(); }

bool LoadItemRecord(NtfsEngineContext& ctx, const FoundItem& item, std::span<uint8_t> rec) {
    if (LocatedByStart(ctx)) {
        if (item.start == 0 || item.start >= ctx.VolumeSectors) return false;
        if (!NtfsReadRecordAt(ctx, item.start, 0, rec)) return false;
    } else {
        if (item.itemId < 0) return false;
        if (!NtfsReadMftRecord(ctx, static_cast<uint32_t>(item.itemId), rec)) return false;
    }
    return NtfsIsFileRecord(rec);
}

void SetFlagsFromStatus(FoundItem& item, uint8_t status) {
    if (status == DATA_COMPRESSED) item.flags |= FOUND_FLAG_COMPRESSED;
    else if (status == DATA_ENCRYPTED) item.flags |= FOUND_FLAG_ENCRYPTED;
    if (status == DATA_PLAIN) item.flags &= static_cast<uint8_t>(~FOUND_FLAG_COMPRESSED);
}

struct DataExtent {
    uint64_t vcn = 0;
    uint64_t length = 0;
    uint64_t lcn = 0;
    bool sparse = false;
    // Of a deleted file: its clusters belong to another item now, and are
    // not its data.
    bool lost = false;
};

struct DataInfo {
    uint32_t clusterSectors = 0;  // of the file system that wrote the runs
    bool found = false;
    bool resident = false;
    std::vector<uint8_t> value;
    std::vector<DataExtent> extents;
    std::set<uint64_t> seenStarts;  // starting VCNs of the extents taken
    uint32_t unitClusters = 0;      // compression unit (0: not compressed)
    uint64_t dataSize = 0;
    uint64_t initSize = 0;
    bool haveSizes = false;
};

// One unnamed $DATA attribute (or extent) at off: a resident value, or the
// runs of an extent placed at its VCNs (an extent seen before is not taken
// twice).
void CollectExtent(std::span<const uint8_t> rec, size_t off, DataInfo& info) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    info.found = true;
    if (r[off + kAttrNonResident] == 0) {
        std::span<const uint8_t> v = NtfsResidentValue(rec, static_cast<uint16_t>(off));
        info.resident = true;
        info.value.assign(v.begin(), v.end());
        return;
    }
    uint64_t startVcn = Le64(r, off + kAttrStartVcn);
    if (!info.seenStarts.insert(startVcn).second) return;
    if (startVcn == 0) {
        uint16_t flags = Le16(r, off + kAttrFlags);
        uint16_t cu = Le16(r, off + kAttrCompressionUnit);
        if (cu != 0 && cu <= 8 && (flags & kAttrFlagCompressed)) info.unitClusters = 1u << cu;
        info.dataSize = Le64(r, off + kAttrDataSize);
        info.initSize = Le64(r, off + kAttrInitializedSize);
        info.haveSizes = true;
    }
    const size_t end = off + Le32(r, off + kAttrLength);
    std::vector<MappingPair> pairs;
    NtfsDecodeMappingPairs(r.first(std::min(end, r.size())), off + Le16(r, off + kAttrMappingPairs), pairs);
    uint64_t vcn = startVcn;
    int64_t lcn = 0;
    for (const MappingPair& p : pairs) {
        DataExtent e;
        e.vcn = vcn;
        e.length = p.Length;
        if (p.Width == 0) {
            e.sparse = true;
        } else {
            lcn += SignExtendRunOffset(p.Offset, p.Width);
            e.sparse = lcn < 0;
            e.lcn = lcn < 0 ? 0 : static_cast<uint64_t>(lcn);
        }
        info.extents.push_back(e);
        vcn += p.Length;
    }
}

// The unnamed $DATA attribute(s) of one record.
void CollectData(std::span<const uint8_t> rec, DataInfo& info) {
    const std::span<const uint8_t> r = RecordSpan(rec);
    for (const AttributeRef& a : Attributes(r)) {
        if (a.type != kAttrData || U8(r, a.offset + kAttrNameLength) != 0) continue;
        CollectExtent(rec, a.offset, info);
        if (info.resident) return;
    }
}

// Extents from a run table kept for a $LogFile runlist.
void ExtentsFromRunData(const NtfsLogFileRunlist& node, bool compressed, DataInfo& info) {
    uint64_t vcn = 0;
    if (!compressed) {
        size_t rows = node.RunData.size() / sizeof(NtfsRunEntry);
        std::vector<NtfsRunEntry> table(rows);
        if (rows) std::memcpy(table.data(), node.RunData.data(), rows * sizeof(NtfsRunEntry));
        for (const ResolvedRun& r : NtfsResolveRuns(table)) {
            info.extents.push_back({vcn, r.Length, r.Lcn, !r.HasLcn});
            vcn += r.Length;
        }
        return;
    }
    size_t rows = node.RunData.size() / sizeof(NtfsCompressedRunEntry);
    int64_t lcn = 0;
    uint64_t lastDataEnd = 0;
    for (size_t i = 0; i < rows; ++i) {
        NtfsCompressedRunEntry row;
        std::memcpy(&row, node.RunData.data() + i * sizeof row, sizeof row);
        DataExtent e;
        e.vcn = vcn;
        e.length = row.Length;
        if (row.Width != 0) {
            if (row.Kind == RUN_KIND_START) lcn = 0;
            lcn += SignExtendRunOffset(row.Offset, row.Width);
            e.lcn = lcn < 0 ? 0 : uint64_t(lcn);
            e.sparse = lcn < 0;
            lastDataEnd = e.lcn + row.Length;
        } else if (row.Offset != 0 && row.CompressedUnit) {
            e.lcn = lastDataEnd;  // a split-off tail continues the data before it
            lastDataEnd += row.Length;
        } else {
            e.sparse = true;
        }
        info.extents.push_back(e);
        vcn += row.Length;
    }
    info.unitClusters = 16;
}

// The runs of a folder's "$I30" index allocation, placed at their VCNs.
void CollectIndex(NtfsEngineContext& ctx, std::span<uint8_t> rec, DataInfo& info) {
    if (NtfsForEachListedExtent(ctx, rec, ListedAttribute::Index,
                                [&info](std::span<const uint8_t> r, size_t off) { CollectExtent(r, off, info); }))
        return;
    const std::span<const uint8_t> r = RecordSpan(rec);
    for (const AttributeRef& a : Attributes(r))
        if (a.type == kAttrIndexAllocation && r[a.offset + kAttrNonResident] != 0) CollectExtent(rec, a.offset, info);
}

bool GatherRecordData(NtfsEngineContext& ctx, std::span<uint8_t> rec, DataInfo& info);

bool GatherData(NtfsEngineContext& ctx, const FoundItem& item, DataInfo& info) {
    info.clusterSectors = NtfsItemClusterSectors(ctx, item);
    if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
        for (const NtfsLogFileRunlist& node : ctx.LogFileRunlists) {
            if (node.RecordNumber == static_cast<uint32_t>(item.itemId) && !node.RunData.empty()) {
                info.found = true;
                ExtentsFromRunData(node, (item.flags & FOUND_FLAG_COMPRESSED) != 0, info);
                return true;
            }
        }
    }
    uint8_t rec[kMaxRecordSize];
    if (!LoadItemRecord(ctx, item, rec)) return false;
    return GatherRecordData(ctx, rec, info);
}

// The same from the item's record, read already (not yet fixed up).
bool GatherRecordData(NtfsEngineContext& ctx, std::span<uint8_t> rec, DataInfo& info) {
    if (!NtfsFixupRecord(rec)) return false;
    // With an attribute list the extents are those it names, in whichever
    // record holds them; without one (or when it names none) the record's own.
    NtfsForEachListedExtent(ctx, rec, ListedAttribute::Data,
                            [&info](std::span<const uint8_t> r, size_t off) { CollectExtent(r, off, info); });
    if (!info.found) CollectData(rec, info);
    if (info.resident) return true;
    std::sort(info.extents.begin(), info.extents.end(),
              [](const DataExtent& a, const DataExtent& b) { return a.vcn < b.vcn; });
    // Runs a former file system wrote in clusters of a whole number of the
    // volume's are counted in the volume's (as the saver copies them), so
    // that what the present volume took of them is told cluster by cluster.
    // Compressed data keeps its own clusters: its units are counted in them.
    const uint32_t spc = ctx.SectorsPerCluster;
    if (spc != 0 && info.unitClusters == 0 && info.clusterSectors > spc && info.clusterSectors % spc == 0) {
        const uint64_t scale = info.clusterSectors / spc, bound = UINT64_MAX / scale / 2;
        if (std::all_of(info.extents.begin(), info.extents.end(),
                        [bound](const DataExtent& e) { return e.vcn < bound && e.lcn < bound && e.length < bound; })) {
            for (DataExtent& e : info.extents) {
                e.vcn *= scale;
                e.lcn *= scale;
                e.length *= scale;
            }
            info.clusterSectors = spc;
        }
    }
    return info.found;
}

// Counts what the volume holds for a stream, run by run in file order.
class HeldSpan {
public:
    explicit HeldSpan(uint64_t volumeClusters) : m_volumeClusters(volumeClusters) {}
    // A run of length clusters at lcn (stored) or of zeros; false once the
    // span has ended.
    bool Add(uint64_t length, bool stored, uint64_t lcn) {
        if (m_ended) return false;
        if (!stored) {
            m_span = length > UINT64_MAX - m_span ? UINT64_MAX : m_span + length;
            return true;
        }
        uint64_t room = lcn < m_volumeClusters ? m_volumeClusters - lcn : 0;
        room = std::min(room, m_volumeClusters - m_stored);
        const uint64_t take = std::min(length, room);
        m_span = take > UINT64_MAX - m_span ? UINT64_MAX : m_span + take;
        m_stored += take;
        m_ended = take < length;
        return !m_ended;
    }
    uint64_t Clusters() const { return m_span; }

private:
    uint64_t m_volumeClusters;
    uint64_t m_span = 0;    // clusters from VCN 0
    uint64_t m_stored = 0;  // of them on the volume
    bool m_ended = false;
};

uint64_t VolumeClusters(const NtfsEngineContext& ctx, uint32_t spc) { return spc ? ctx.VolumeSectors / spc : 0; }

// The span of gathered extents (sorted by VCN): a gap between them reads
// as zeros, a part seen twice counts once.
uint64_t HeldClustersOf(const DataInfo& info, uint64_t volumeClusters) {
    HeldSpan held(volumeClusters);
    for (const DataExtent& e : info.extents) {
        const uint64_t at = held.Clusters();
        const uint64_t end = e.length > UINT64_MAX - e.vcn ? UINT64_MAX : e.vcn + e.length;
        if (end <= at) continue;
        if (e.vcn > at && !held.Add(e.vcn - at, false, 0)) break;
        const uint64_t skip = at > e.vcn ? at - e.vcn : 0;
        if (!held.Add(end - std::max(at, e.vcn), !e.sparse, e.lcn + skip)) break;
    }
    return held.Clusters();
}

// The state of one of the item's clusters (of `itemSpc` sectors) in the
// present volume's clusters: taken when any volume cluster it covers is,
// else unknown when any is; the volume cluster that decides it.
NtfsClusterState ItemClusterState(NtfsClusterUse& use, uint64_t lcn, uint64_t itemSpc, uint64_t spc,
                                  uint64_t& deciding) {
    const uint64_t first = lcn * itemSpc / spc, end = ((lcn + 1) * itemSpc + spc - 1) / spc;
    NtfsClusterState state = NtfsClusterState::Free;
    deciding = first;
    for (uint64_t c = first; c < end;) {
        uint64_t same = 1;
        const NtfsClusterState s = use.StateOf(c, end - c, same);
        if (s == NtfsClusterState::Taken) {
            deciding = c;
            return s;
        }
        if (s == NtfsClusterState::Unknown && state == NtfsClusterState::Free) {
            state = s;
            deciding = c;
        }
        c += std::max<uint64_t>(same, 1);
    }
    return state;
}

// A deleted item's stored extents split where the present volume gives
// their clusters to others; those parts are marked lost. Counts what the
// item's size needs of them.
NtfsDataLoss MarkTakenClusters(NtfsEngineContext& ctx, const FoundItem& item, DataInfo& info) {
    NtfsDataLoss loss;
    const uint64_t spc = ctx.SectorsPerCluster, itemSpc = info.clusterSectors;
    if (spc == 0 || itemSpc == 0) return loss;
    const std::shared_ptr<NtfsClusterUse> use = NtfsClusterUseOf(ctx);
    if (!use) return loss;
    const uint64_t clusterBytes = itemSpc * 512;
    const uint64_t needed = item.size / clusterBytes + (item.size % clusterBytes != 0);
    const uint64_t volumeClusters = VolumeClusters(ctx, static_cast<uint32_t>(itemSpc));
    std::vector<DataExtent> out;
    out.reserve(info.extents.size());
    for (const DataExtent& e : info.extents) {
        if (e.sparse || e.vcn >= needed || e.lcn >= volumeClusters) {
            out.push_back(e);
            continue;
        }
        const uint64_t length = std::min({e.length, needed - e.vcn, volumeClusters - e.lcn});
        for (uint64_t k = 0; k < length;) {
            uint64_t same = 1, deciding = 0;
            NtfsClusterState state;
            if (itemSpc == spc) {
                state = use->StateOf(e.lcn + k, length - k, same);
                deciding = e.lcn + k;
                same = std::max<uint64_t>(same, 1);
            } else {
                state = ItemClusterState(*use, e.lcn + k, itemSpc, spc, deciding);
            }
            DataExtent piece = e;
            piece.vcn = e.vcn + k;
            piece.lcn = e.lcn + k;
            piece.length = same;
            if (state == NtfsClusterState::Taken) {
                if (loss.taken == 0) {
                    loss.firstTaken = deciding;
                    loss.owner = use->OwnerOf(deciding);
                }
                loss.taken += same;
                piece.lost = true;
            } else if (state == NtfsClusterState::Unknown) {
                if (loss.unknown == 0) loss.firstUnknown = deciding;
                loss.unknown += same;
            } else {
                loss.own += same;
            }
            // Pieces of one state join.
            if (!out.empty() && out.back().lost == piece.lost && !out.back().sparse &&
                out.back().vcn + out.back().length == piece.vcn && out.back().lcn + out.back().length == piece.lcn)
                out.back().length += piece.length;
            else out.push_back(piece);
            k += same;
        }
        if (length < e.length) {
            DataExtent rest = e;
            rest.vcn = e.vcn + length;
            rest.lcn = e.lcn + length;
            rest.length = e.length - length;
            out.push_back(rest);
        }
    }
    info.extents = std::move(out);
    return loss;
}

uint64_t ClustersToBytes(uint64_t clusters, uint64_t clusterBytes) {
    return clusterBytes != 0 && clusters > UINT64_MAX / clusterBytes ? UINT64_MAX : clusters * clusterBytes;
}

// Reads `count` clusters of `spc` sectors from `lcn` into out: those of the
// volume in one span read, those past its end as zeros. A cluster not read
// whole is noted (as the volume's clusters number it) and makes the read
// incomplete; its unreadable sectors are zeros.
void ReadClusters(NtfsEngineContext& ctx, uint64_t lcn, uint64_t count, uint8_t* out, NtfsReadReport* report,
                  uint64_t spc) {
    const uint64_t volumeClusters = spc ? ctx.VolumeSectors / spc : 0;
    const uint64_t inside = lcn < volumeClusters ? std::min(count, volumeClusters - lcn) : 0;
    auto bad = [&](uint64_t cluster) {
        if (!report) return;
        report->complete = false;
        report->badClusters.push_back(cluster * spc / std::max<uint64_t>(1, ctx.SectorsPerCluster));
    };
    if (inside != 0) {
        const SpanRead read = ctx.ReadSpan(lcn * spc, inside * spc, out, static_cast<uint32_t>(spc));
        for (uint64_t k = 0; k < inside && !read.Whole(); ++k)
            if (!read.UnitRead(k)) bad(lcn + k);
    }
    std::memset(out + inside * spc * 512, 0, (count - inside) * spc * 512);
    for (uint64_t k = inside; k < count; ++k) bad(lcn + k);
}

}  // namespace

uint32_t NtfsItemClusterSectors(NtfsEngineContext& ctx, const FoundItem& item) {
    if ((item.flags & FOUND_FLAG_RAW) || (item.extra & FOUND_NTFS_LOGFILE_RUNS)) return ctx.SectorsPerCluster;
    // A file of the present $MFT counts the volume's clusters, one of a
    // former file system's $MFT that one's. A record elsewhere (a deleted
    // one Quick found past the $MFT's data size) may be a former file
    // system's whose own record 0 is gone: its runs say which.
    if (LocatedByStart(ctx)) {
        const uint32_t spc = NtfsRecordClusterSectors(ctx, item.start);
        if (spc != ctx.SectorsPerCluster || NtfsRecordInPresentMft(ctx, item.start)) return spc;
    } else if (!(item.flags & FOUND_FLAG_DELETED)) {
        return ctx.SectorsPerCluster;
    }
    uint8_t rec[kMaxRecordSize];
    if (!LoadItemRecord(ctx, item, rec)) return ctx.SectorsPerCluster;
    const uint32_t own = NtfsRecordOwnClusterSectors(rec);
    return own != 0 ? own : ctx.SectorsPerCluster;
}

// ------------------------------------------------------------ stream ----

bool NtfsStreamItemData(NtfsEngineContext& ctx, const FoundItem& item,
                        const std::function<bool(std::span<const uint8_t>)>& sink, NtfsReadReport* report) {
    NtfsReadReport localReport;
    NtfsReadReport& rep = report ? *report : localReport;
    rep = {};
    if (IsFolder(item) || ctx.SectorsPerCluster == 0) return false;
    uint64_t clusterBytes = uint64_t(ctx.SectorsPerCluster) * 512;
    uint64_t remaining = item.size;
    auto emit = [&](const uint8_t* data, uint64_t len) {
        len = std::min(len, remaining);
        if (len == 0) return false;
        remaining -= len;
        rep.bytes += len;
        if (!sink({data, static_cast<size_t>(len)})) {
            remaining = 0;
            return false;
        }
        return remaining > 0;
    };

    if (item.flags & FOUND_FLAG_RAW) {
        uint32_t listBytes = 0;
        std::vector<uint32_t> clusters = NtfsGetRawItemClusters(ctx, item, listBytes);
        std::vector<uint8_t> buf(clusterBytes);
        for (uint32_t c : clusters) {
            ReadClusters(ctx, c, 1, buf.data(), &rep, ctx.SectorsPerCluster);
            if (!emit(buf.data(), clusterBytes)) break;
        }
        if (remaining) rep.complete = false;
        return true;
    }

    DataInfo info;
    if (!GatherData(ctx, item, info)) return false;
    if (info.resident) {
        if (!info.value.empty()) emit(info.value.data(), info.value.size());
        if (remaining) rep.complete = false;
        return true;
    }
    // A deleted file's clusters that others own now are not its data: they
    // read as zeros, and the read is incomplete.
    if ((item.flags & FOUND_FLAG_DELETED) && MarkTakenClusters(ctx, item, info).taken != 0) rep.complete = false;
    // The runs count the clusters of the file system that wrote them.
    const uint32_t spc = info.clusterSectors;
    clusterBytes = uint64_t(spc) * 512;
    // A size beyond what the volume holds for the stream is impossible:
    // only the held part is read.
    const uint64_t heldBytes = ClustersToBytes(HeldClustersOf(info, VolumeClusters(ctx, spc)), clusterBytes);
    if (remaining > heldBytes) {
        remaining = heldBytes;
        rep.complete = false;
    }
    const uint64_t initBytes = info.haveSizes ? info.initSize : UINT64_MAX;
    std::vector<uint8_t> zeros(clusterBytes * 16, 0);
    // Past the initialized size the file reads as zeros, whatever its
    // clusters (or its decoded units) hold there.
    const auto zeroPastInitialized = [initBytes](uint8_t* data, size_t size, uint64_t offset) {
        if (offset + size <= initBytes) return;
        const size_t keep = initBytes > offset ? static_cast<size_t>(initBytes - offset) : 0;
        std::memset(data + keep, 0, size - keep);
    };

    // LCN of cluster vcn (sparse: false). A cluster before the last extent's
    // end that no extent describes is missing: it reads as zeros, and the
    // read is incomplete.
    size_t cursor = 0;
    uint64_t describedEnd = 0;
    for (const DataExtent& e : info.extents)
        describedEnd = std::max(describedEnd, e.length > UINT64_MAX - e.vcn ? UINT64_MAX : e.vcn + e.length);
    bool gap = false;
    auto lookup = [&](uint64_t vcn, uint64_t& lcn, uint64_t& runLeft) -> bool {
        if (cursor < info.extents.size() && vcn < info.extents[cursor].vcn) cursor = 0;
        while (cursor < info.extents.size() && vcn >= info.extents[cursor].vcn + info.extents[cursor].length) ++cursor;
        if (cursor >= info.extents.size() || vcn < info.extents[cursor].vcn) {
            runLeft = cursor < info.extents.size() ? info.extents[cursor].vcn - vcn : 1;
            if (vcn < describedEnd) gap = true;
            return false;
        }
        const DataExtent& e = info.extents[cursor];
        runLeft = e.vcn + e.length - vcn;
        if (e.sparse || e.lost) return false;
        lcn = e.lcn + (vcn - e.vcn);
        return true;
    };

    const uint64_t totalClusters = remaining / clusterBytes + (remaining % clusterBytes != 0);
    if (info.unitClusters == 0) {
        std::vector<uint8_t> buf;
        uint64_t offset = 0;
        for (uint64_t vcn = 0; vcn < totalClusters && remaining;) {
            uint64_t lcn = 0, runLeft = 0;
            bool stored = lookup(vcn, lcn, runLeft);
            uint64_t n = std::min<uint64_t>({runLeft, totalClusters - vcn, 256});
            buf.assign(n * clusterBytes, 0);
            // Clusters wholly past the initialized size are not read.
            const uint64_t wanted = offset >= initBytes ? 0 : std::min(n, (initBytes - offset - 1) / clusterBytes + 1);
            if (stored && wanted != 0) ReadClusters(ctx, lcn, wanted, buf.data(), &rep, spc);
            zeroPastInitialized(buf.data(), buf.size(), offset);
            emit(buf.data(), buf.size());
            offset += buf.size();
            vcn += n;
        }
    } else {
        const uint64_t unit = info.unitClusters;
        std::vector<uint8_t> packed(unit * clusterBytes);
        std::vector<uint8_t> plain(unit * clusterBytes);
        for (uint64_t u = 0; u * unit < totalClusters && remaining; ++u) {
            const uint64_t offset = u * unit * clusterBytes;
            if (offset >= initBytes) {
                // A unit wholly past the initialized size reads as zeros.
                std::fill(plain.begin(), plain.end(), 0);
                emit(plain.data(), plain.size());
                continue;
            }
            uint64_t storedCount = 0;
            size_t pos = 0;
            bool lost = false;  // a cluster of the unit is another's now: the unit cannot be decoded
            for (uint64_t k = 0; k < unit; ++k) {
                uint64_t lcn = 0, runLeft = 0;
                if (lookup(u * unit + k, lcn, runLeft)) {
                    ReadClusters(ctx, lcn, 1, packed.data() + pos, &rep, spc);
                    pos += clusterBytes;
                    ++storedCount;
                } else if (cursor < info.extents.size() && info.extents[cursor].lost &&
                           u * unit + k >= info.extents[cursor].vcn) {
                    lost = true;
                }
            }
            if (lost) {
                std::fill(plain.begin(), plain.end(), 0);
                emit(plain.data(), plain.size());
            } else if (storedCount == unit) {
                zeroPastInitialized(packed.data(), packed.size(), offset);
                emit(packed.data(), packed.size());
            } else if (storedCount == 0) {
                std::fill(plain.begin(), plain.end(), 0);
                emit(plain.data(), plain.size());
            } else {
                uint32_t produced = static_cast<uint32_t>(plain.size());
                std::fill(plain.begin(), plain.end(), 0);
                if (!NtfsDecompressLznt1({packed.data(), pos}, plain.data(), produced)) rep.complete = false;
                zeroPastInitialized(plain.data(), plain.size(), offset);
                emit(plain.data(), plain.size());
            }
        }
    }
    if (remaining || gap) rep.complete = false;
    return true;
}

bool NtfsItemRecordReadable(NtfsEngineContext& ctx, const FoundItem& item) {
    uint8_t rec[kMaxRecordSize];
    return LoadItemRecord(ctx, item, rec) && NtfsFixupRecord(rec);
}

NtfsDataLoss NtfsDeletedDataLoss(NtfsEngineContext& ctx, const FoundItem& item, std::span<uint8_t> record) {
    DataInfo info;
    if (!(item.flags & FOUND_FLAG_DELETED) || (item.flags & FOUND_FLAG_RAW) || IsFolder(item)) return {};
    bool gathered = false;
    if (!record.empty() && !LocatedByStart(ctx) && !(item.extra & FOUND_NTFS_LOGFILE_RUNS)) {
        // A deleted record by number counts the clusters it says of itself
        // (NtfsItemClusterSectors, without reading it again).
        if (!NtfsIsFileRecord(record)) return {};
        const uint32_t own = NtfsRecordOwnClusterSectors(record);
        info.clusterSectors = own != 0 ? own : ctx.SectorsPerCluster;
        gathered = GatherRecordData(ctx, record, info);
    } else {
        gathered = GatherData(ctx, item, info);
    }
    if (!gathered || info.resident) return {};
    return MarkTakenClusters(ctx, item, info);
}

namespace {

// The runs of a live record (read whole, fixed up here): a folder's (or,
// with root, the root folder's) index allocation, a file's unnamed $DATA.
bool LiveRecordRuns(NtfsEngineContext& ctx, std::span<uint8_t> rec, bool root,
                    std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    if (!NtfsFixupRecord(rec) || !(rec[kRecFlags] & kRecFlagInUse)) return false;
    DataInfo info;
    if (root || (rec[kRecFlags] & kRecFlagDirectory)) {
        CollectIndex(ctx, rec, info);
    } else {
        NtfsForEachListedExtent(ctx, rec, ListedAttribute::Data,
                                [&info](std::span<const uint8_t> r, size_t off) { CollectExtent(r, off, info); });
        if (!info.found) CollectData(rec, info);
    }
    if (info.resident) return true;
    const uint64_t volumeClusters = VolumeClusters(ctx, ctx.SectorsPerCluster);
    for (const DataExtent& e : info.extents) {
        if (e.sparse || e.lcn >= volumeClusters) continue;
        runs.emplace_back(e.lcn, std::min(e.length, volumeClusters - e.lcn));
    }
    return true;
}

}  // namespace

bool NtfsLiveItemRuns(NtfsEngineContext& ctx, const FoundItem& item, bool root,
                      std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    runs.clear();
    uint8_t rec[kMaxRecordSize];
    const bool read = root ? NtfsReadMftRecord(ctx, ctx.RootRecord, rec) && NtfsIsFileRecord(rec)
                           : LoadItemRecord(ctx, item, rec);
    return read && LiveRecordRuns(ctx, rec, root, runs);
}

bool NtfsLiveRecordRuns(NtfsEngineContext& ctx, std::span<uint8_t> rec,
                        std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    runs.clear();
    return NtfsIsFileRecord(rec) && LiveRecordRuns(ctx, rec, false, runs);
}

bool NtfsDataAttributeCompressed(NtfsEngineContext& ctx, const FoundItem& item) {
    // The record and the rule the stream read decompresses by: the item's
    // own record wherever the scan located it, its first extent's flags.
    DataInfo info;
    if (!GatherData(ctx, item, info)) return true;
    return info.unitClusters != 0;
}

uint64_t NtfsHeldClusters(std::span<const ResolvedRun> runs, uint64_t volumeClusters) {
    HeldSpan held(volumeClusters);
    for (const ResolvedRun& run : runs)
        if (!held.Add(run.Length, run.HasLcn, run.Lcn)) break;
    return held.Clusters();
}

std::optional<uint64_t> NtfsItemHeldBytes(NtfsEngineContext& ctx, const FoundItem& item) {
    if (IsFolder(item) || ctx.SectorsPerCluster == 0) return std::nullopt;
    const uint64_t clusterBytes = uint64_t(ctx.SectorsPerCluster) * 512;
    if (item.flags & FOUND_FLAG_RAW) {
        uint32_t listBytes = 0;
        return ClustersToBytes(NtfsGetRawItemClusters(ctx, item, listBytes).size(), clusterBytes);
    }
    DataInfo info;
    if (!GatherData(ctx, item, info)) return std::nullopt;
    if (info.resident) return info.value.size();
    return ClustersToBytes(HeldClustersOf(info, VolumeClusters(ctx, info.clusterSectors)),
                           uint64_t(info.clusterSectors) * 512);
}

std::optional<uint64_t> NtfsItemZerosFrom(NtfsEngineContext& ctx, const FoundItem& item) {
    if (IsFolder(item) || (item.flags & FOUND_FLAG_RAW)) return std::nullopt;
    DataInfo info;
    if (!GatherData(ctx, item, info) || info.resident || !info.haveSizes || info.initSize >= item.size)
        return std::nullopt;
    return info.initSize;
}

bool NtfsReadItemContent(NtfsEngineContext& ctx, const FoundItem& item, std::vector<uint8_t>& out,
                         NtfsReadReport* report, uint64_t maxBytes) {
    out.clear();
    if (item.size <= maxBytes) out.reserve(static_cast<size_t>(std::min<uint64_t>(item.size, 1ull << 30)));
    return NtfsStreamItemData(
        ctx, item,
        [&](std::span<const uint8_t> piece) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), maxBytes - out.size()));
            out.insert(out.end(), piece.begin(), piece.begin() + take);
            return out.size() < maxBytes;
        },
        report);
}

// -------------------------------------------------- run tables, lists ----

std::vector<uint8_t> NtfsGetFileRunlist(uint32_t& clusterCount, FoundItem& item, NtfsEngineContext& ctx,
                                        uint32_t& tableBytes, std::vector<uint8_t>* resident, bool* missing) {
    clusterCount = 0;
    tableBytes = 0;
    if (missing) *missing = false;
    uint8_t rec[kMaxRecordSize];
    if (!LoadItemRecord(ctx, item, rec)) return {};
    uint8_t flags = rec[kRecFlags];
    NtfsAttrLocation loc;
    int found = flags <= kRecordFile ? NtfsFindDataAttribute(loc, rec) : NtfsFindIndexAttributes(loc, rec);
    if (!found) return {};
    auto residentValue = [&](std::span<const uint8_t> r, size_t off) {
        tableBytes = static_cast<uint32_t>(off);
        if (resident) {
            std::span<const uint8_t> v = NtfsResidentValue(r, static_cast<uint16_t>(off));
            resident->assign(v.begin(), v.end());
        }
    };
    // A resident $DATA is the whole file, attribute list or not.
    if (loc.Resident && (!loc.AttrListSeen || loc.Kind == LOCATION_FILE)) {
        if (loc.Kind == LOCATION_FILE) residentValue(rec, loc.Offset);
        else tableBytes = loc.Offset;
        return {};
    }
    std::vector<NtfsRunEntry> plain;
    std::vector<NtfsCompressedRunEntry> packed;
    uint64_t sectors = 0;
    auto decode = [&](std::span<const uint8_t> r, size_t pairs, int keep) {
        if (pairs == 0) return;
        if (item.flags & FOUND_FLAG_COMPRESSED)
            sectors += NtfsDecodeCompressedRunlist(ctx, RecordSpan(r), pairs, packed, keep);
        else sectors += NtfsDecodeRunlist(ctx, RecordSpan(r), pairs, plain, keep);
    };
    // With an attribute list, every extent the file's records hold, in
    // whichever record holds it (the base record's own among them): the rows
    // follow each other in VCN order, a part no extent describes a sparse
    // row, so the record's own runs, whose place the list alone tells, are
    // not taken without it.
    if (loc.AttrListSeen) {
        const bool file = flags <= kRecordFile;
        const uint8_t baseStatus = loc.DataStatus;
        bool residentData = false;
        uint64_t nextVcn = 0;
        bool gapTooLarge = false;
        const size_t extents = NtfsForEachListedExtent(
            ctx, rec, file ? ListedAttribute::Data : ListedAttribute::Index,
            [&](std::span<const uint8_t> r, size_t off) {
                const std::span<const uint8_t> s = RecordSpan(r);
                if (s[off + kAttrNonResident] == 0) {
                    if (file) residentValue(r, off);
                    residentData = file;
                    return;
                }
                if (gapTooLarge) return;
                if (plain.empty() && packed.empty()) {
                    const uint8_t own = file ? NtfsDataAttributeStatus(r, off) : DATA_PLAIN;
                    SetFlagsFromStatus(item, baseStatus != DATA_PLAIN ? baseStatus : own);
                }
                const uint64_t first = Le64(s, off + kAttrStartVcn);
                if (first > nextVcn) {
                    // A row holds at most 32 bits of clusters.
                    if (first - nextVcn > UINT32_MAX) {
                        gapTooLarge = true;
                        return;
                    }
                    const uint32_t gap = static_cast<uint32_t>(first - nextVcn);
                    if (item.flags & FOUND_FLAG_COMPRESSED) packed.push_back({gap, 0, 0, RUN_KIND_MORE, 0, 1});
                    else plain.push_back({0, gap, 0, 0, RUN_KIND_MORE});
                    if (missing) *missing = true;
                }
                decode(r, off + Le16(s, off + kAttrMappingPairs), 1);
                nextVcn = Le64(s, off + kAttrLastVcn) + 1;
            });
        if (residentData) return {};
        // A list that cannot be had: the record's own runs, from VCN 0.
        if (extents == 0 && loc.Kind == LOCATION_FILE && !loc.Resident) {
            SetFlagsFromStatus(item, loc.DataStatus);
            decode(rec, loc.Offset, 0);
        }
    } else {
        SetFlagsFromStatus(item, loc.DataStatus);
        if (!loc.Resident) decode(rec, loc.Offset, 0);
    }
    std::vector<uint8_t> table;
    if (item.flags & FOUND_FLAG_COMPRESSED) {
        table.resize(packed.size() * sizeof(NtfsCompressedRunEntry));
        if (!table.empty()) std::memcpy(table.data(), packed.data(), table.size());
    } else {
        table.resize(plain.size() * sizeof(NtfsRunEntry));
        if (!table.empty()) std::memcpy(table.data(), plain.data(), table.size());
    }
    tableBytes = static_cast<uint32_t>(table.size());
    clusterCount = ctx.SectorsPerCluster ? static_cast<uint32_t>(sectors / ctx.SectorsPerCluster) : 0;
    return table;
}

std::vector<uint32_t> NtfsGetFileClusters(NtfsEngineContext& ctx, FoundItem& item, uint32_t& listBytes,
                                          uint32_t& clusterCount, std::vector<uint8_t>* resident) {
    listBytes = 0;
    clusterCount = 0;
    std::vector<uint8_t> table;
    uint32_t tableBytes = 0;
    bool fromLog = false;
    if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
        for (const NtfsLogFileRunlist& node : ctx.LogFileRunlists) {
            if (node.RecordNumber == static_cast<uint32_t>(item.itemId)) {
                table = node.RunData;
                tableBytes = static_cast<uint32_t>(table.size());
                fromLog = true;
                break;
            }
        }
    }
    std::vector<uint8_t> value;
    if (!fromLog) table = NtfsGetFileRunlist(clusterCount, item, ctx, tableBytes, resident ? &value : nullptr);
    const uint64_t clusterBytes = uint64_t(ctx.SectorsPerCluster) * 512;
    if (table.empty()) {
        if (resident && tableBytes != 0) {
            *resident = value;
            listBytes = tableBytes;
        }
        return {};
    }
    if (clusterBytes == 0) return {};
    uint64_t capacity = IsFolder(item) ? clusterCount : (item.size + clusterBytes - 1) / clusterBytes;
    capacity = std::max<uint64_t>(capacity, clusterCount);
    capacity = std::min<uint64_t>(capacity, ctx.VolumeSectors / ctx.SectorsPerCluster + 1);
    std::vector<uint32_t> list;
    list.reserve(static_cast<size_t>(capacity));
    auto append = [&](int64_t first, uint32_t length) {
        for (uint32_t k = 0; k < length && list.size() < capacity; ++k)
            list.push_back(static_cast<uint32_t>(first + k));
    };
    if (item.flags & FOUND_FLAG_COMPRESSED) {
        int64_t lcn = 0, saved = 0, lastData = 0;
        size_t rows = table.size() / sizeof(NtfsCompressedRunEntry);
        for (size_t i = 0; i < rows; ++i) {
            NtfsCompressedRunEntry row;
            std::memcpy(&row, table.data() + i * sizeof row, sizeof row);
            if (row.Offset == 0) continue;
            if (row.Width != 0) {
                saved = lcn;
                if (row.Kind == RUN_KIND_START) lcn = 0;
                lcn += SignExtendRunOffset(row.Offset, row.Width);
                append(lcn, row.Length);
                lastData = lcn + row.Length;
            } else {
                (void)saved;
                // A split-off tail continues right after the part the row
                // before it kept.
                append(lastData, row.Length);
                lastData += row.Length;
            }
        }
    } else {
        size_t rows = table.size() / sizeof(NtfsRunEntry);
        std::vector<NtfsRunEntry> plain(rows);
        std::memcpy(plain.data(), table.data(), rows * sizeof(NtfsRunEntry));
        for (const ResolvedRun& r : NtfsResolveRuns(plain))
            if (r.HasLcn && r.Length) append(static_cast<int64_t>(r.Lcn), r.Length);
    }
    listBytes = static_cast<uint32_t>(list.size() * 4);
    return list;
}

bool NtfsClusterIsFree(const NtfsEngineContext& ctx, uint64_t cluster) {
    for (const FreeExtent& e : ctx.FreeExtents) {
        if (e.FirstCluster > cluster) return false;
        if (cluster < uint64_t(e.FirstCluster) + e.ClusterCount) return true;
    }
    return false;
}

std::vector<uint32_t> NtfsGetRawFileClusters(NtfsEngineContext& ctx, uint64_t firstCluster, uint32_t& listBytes,
                                             uint64_t size) {
    listBytes = 0;
    std::vector<uint32_t> list;
    if (ctx.SectorsPerCluster == 0) return list;
    uint64_t sectors = (size + 511) / 512;
    uint64_t n = (sectors + ctx.SectorsPerCluster - 1) / ctx.SectorsPerCluster;
    // A list entry holds 32 bits: clusters beyond are never named.
    uint64_t volumeClusters = std::min<uint64_t>(ctx.VolumeSectors / ctx.SectorsPerCluster, uint64_t{UINT32_MAX} + 1);
    n = std::min(n, volumeClusters);
    if (!ctx.ClusterRawMatching) {
        for (uint64_t c = firstCluster; list.size() < n && c < volumeClusters; ++c)
            list.push_back(static_cast<uint32_t>(c));
    } else {
        // Only free clusters, from the first one up to the volume's end; the
        // walk never wraps around, so it always ends.
        for (uint64_t c = firstCluster; list.size() < n && c < volumeClusters; ++c)
            if (NtfsClusterIsFree(ctx, c)) list.push_back(static_cast<uint32_t>(c));
    }
    listBytes = static_cast<uint32_t>(list.size() * 4);
    return list;
}

std::shared_ptr<const raw::FreeClusterRuns> NtfsRawFreeRunsOf(NtfsEngineContext& ctx, bool fresh) {
    {
        std::lock_guard lock(ctx.RawFreeMutex);
        if (ctx.RawFree && !fresh) return ctx.RawFree;
        ctx.RawFree.reset();
    }
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (const FreeExtent& e : ctx.FreeExtents)
        if (e.ClusterCount != 0) free.emplace_back(e.FirstCluster, uint64_t{e.FirstCluster} + e.ClusterCount);
    if (free.empty() && ctx.MftRuns.empty() && ctx.MftSector != 0) {
        // A scan loaded again: $Bitmap is found through the $MFT's runs, as
        // the raw scan found it.
        std::lock_guard lock(ctx.RawFreeMutex);
        if (ctx.MftRuns.empty() && NtfsLoadMftRunlist(ctx)) NtfsResetClusterUse(ctx);
    }
    std::vector<std::pair<uint64_t, uint64_t>> unsure = ctx.UnsureFreeClusters;
    if (free.empty() && !ctx.MftRuns.empty()) {
        // A scan loaded again: the free extents of $Bitmap, read as the raw
        // scan read them.
        std::vector<NtfsRunEntry> rows;
        NtfsBitmapRunTable(ctx, rows);
        std::vector<FreeExtent> extents;
        NtfsReadFreeExtents(ctx, rows, extents, unsure, {});
        for (const FreeExtent& e : extents)
            if (e.ClusterCount != 0) free.emplace_back(e.FirstCluster, uint64_t{e.FirstCluster} + e.ClusterCount);
    }
    if (free.empty()) return nullptr;
    const std::shared_ptr<NtfsClusterUse> use = NtfsClusterUseOf(ctx);
    auto runs = std::make_shared<const raw::FreeClusterRuns>(
        raw::FreeClusterRuns::FromRuns(free, use ? &use->Claims() : nullptr, std::move(unsure)));
    std::lock_guard lock(ctx.RawFreeMutex);
    ctx.RawFree = runs;
    return runs;
}

std::vector<uint32_t> NtfsGetRawItemClusters(NtfsEngineContext& ctx, const FoundItem& item, uint32_t& listBytes,
                                             std::string* note) {
    if ((item.extra & FOUND_RAW_FREE) && ctx.SectorsPerCluster != 0) {
        // A raw find of the free space lies in the free clusters from its
        // first on, as the scan sized it.
        const uint64_t cb = uint64_t(ctx.SectorsPerCluster) * 512;
        const std::shared_ptr<const raw::FreeClusterRuns> runs = NtfsRawFreeRunsOf(ctx);
        if (std::optional<raw::FindClusters> found =
                raw::RawFindClusters(runs.get(), item, (item.size + cb - 1) / cb)) {
            listBytes = static_cast<uint32_t>(std::min<uint64_t>(found->clusters.size() * 4, UINT32_MAX));
            if (note) *note = std::move(found->note);
            return std::move(found->clusters);
        }
        if (note) *note = raw::RawNoFreeRunsNote(item);
    }
    return NtfsGetRawFileClusters(ctx, item.start, listBytes, item.size);
}

}  // namespace morvane::ntfs
