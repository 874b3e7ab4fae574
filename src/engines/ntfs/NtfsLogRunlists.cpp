// Rebuilding runlists and sizes from the log records that the $LogFile walk
// collected. NTFS often logs only part of the mapping pairs (from one byte
// in, with the first header byte unchanged, or only the tail that changed),
// so the pieces are put together and a rebuilt runlist is trusted when its
// clusters match an allocated size the log also recorded for the file.
#include <algorithm>
#include <cstring>

#include "engines/ntfs/NtfsLogFile.h"
#include "engines/ntfs/NtfsRecord.h"

namespace morvane::ntfs {

namespace {

struct SizeRecord {
    uint64_t Allocated = 0;
    uint64_t DataSize = 0;
    uint64_t Initialized = 0;
};

SizeRecord ReadSizes(const NtfsLogRecordCopy& r) {
    return {bytes::Le64(r.Data, kLsAllocated), bytes::Le64(r.Data, kLsDataSize), bytes::Le64(r.Data, kLsInitialized)};
}

uint64_t ClusterBytes(const NtfsLogParser& p) { return uint64_t(p.SectorsPerCluster) * 512; }

uint64_t TotalClusters(const std::vector<NtfsLogExtent>& extents) {
    uint64_t total = 0;
    for (const NtfsLogExtent& e : extents) total += e.Length;
    return total;
}

// A logged size that may be used: something was written, and no more than
// the volume holds.
bool UsableSize(const NtfsLogParser& p, const SizeRecord& s) {
    return s.Initialized != 0 && s.Initialized < p.Ctx->VolumeSectors * 512;
}

// The file's size from a size record: its data size when that is
// consistent, so that a file whose tail was never written is not cut short.
uint64_t FileSizeOf(const SizeRecord& s) {
    if (s.DataSize >= s.Initialized && s.DataSize <= s.Allocated) return s.DataSize;
    return s.Initialized;
}

// The bytes decoded into the result's run table (the plain or compressed
// rows the readers of the file expect). The logged bytes need not end with
// the list's terminator; the end of the data ends the list.
void DecodeRuns(NtfsLogParser& p, NtfsLogResult& result, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    buf.push_back(0);
    result.RunData.clear();
    if (result.DataStatus == DATA_COMPRESSED) {
        std::vector<NtfsCompressedRunEntry> rows;
        NtfsDecodeCompressedRunlist(*p.Ctx, buf, 0, rows, 1);
        result.RunData.resize(rows.size() * sizeof(NtfsCompressedRunEntry));
        if (!rows.empty()) std::memcpy(result.RunData.data(), rows.data(), result.RunData.size());
        result.RunCount = static_cast<uint32_t>(rows.size());
    } else {
        std::vector<NtfsRunEntry> rows;
        NtfsDecodeRunlist(*p.Ctx, buf, 0, rows, 1);
        result.RunData.resize(rows.size() * sizeof(NtfsRunEntry));
        if (!rows.empty()) std::memcpy(result.RunData.data(), rows.data(), result.RunData.size());
        result.RunCount = static_cast<uint32_t>(rows.size());
    }
    result.RunBytes = static_cast<uint32_t>(result.RunData.size());
}

// Runs, extents and clusters of a result from one piece of mapping pairs.
void TakeBytes(NtfsLogParser& p, NtfsLogResult& result, std::span<const uint8_t> bytes) {
    DecodeRuns(p, result, bytes);
    result.Extents = NtfsLogDecodeExtents(bytes);
    result.Clusters = TotalClusters(result.Extents);
}

bool SameRecord(const NtfsLogRecordCopy& a, const NtfsLogRecordCopy& b) {
    return a.TargetRecord == b.TargetRecord && a.ClientDataLength == b.ClientDataLength &&
           a.AttrOffset == b.AttrOffset && a.DataLength == b.DataLength &&
           a.ClusterBlockOffset == b.ClusterBlockOffset && a.Data == b.Data;
}

void DropDuplicates(std::vector<NtfsLogRecordCopy>& list) {
    std::vector<NtfsLogRecordCopy> kept;
    for (NtfsLogRecordCopy& r : list) {
        bool dup = std::any_of(kept.begin(), kept.end(), [&](const NtfsLogRecordCopy& k) { return SameRecord(k, r); });
        if (!dup) kept.push_back(std::move(r));
    }
    list = std::move(kept);
}

// One group per target, from the first target that has a record on.
std::vector<NtfsLogGroup> Group(const NtfsLogParser& p, const std::vector<NtfsLogRecordCopy>& list) {
    std::vector<NtfsLogGroup> groups;
    bool started = false;
    for (const NtfsLogTarget& t : p.Targets) {
        NtfsLogGroup g;
        g.RecordNumber = t.RecordNumber;
        for (const NtfsLogRecordCopy& r : list)
            if (r.TargetRecord == t.RecordNumber) g.Records.push_back(r);
        if (!started && g.Records.empty()) continue;
        started = true;
        groups.push_back(std::move(g));
    }
    return groups;
}

const NtfsLogTarget* TargetOf(const NtfsLogParser& p, uint32_t record) {
    for (const NtfsLogTarget& t : p.Targets)
        if (t.RecordNumber == record) return &t;
    return nullptr;
}

uint8_t StatusOf(const NtfsLogParser& p, uint32_t record) {
    const NtfsLogTarget* t = TargetOf(p, record);
    return t ? t->DataStatus : 0;
}

uint64_t LargestAllocation(const NtfsLogParser& p, uint32_t record) {
    uint64_t m = 0;
    for (const NtfsLogGroup& g : p.SizeGroups)
        if (g.RecordNumber == record)
            for (const NtfsLogRecordCopy& r : g.Records) m = std::max(m, ReadSizes(r).Allocated);
    return m;
}

const NtfsLogCandidate* LargestCandidate(const NtfsLogParser& p, uint32_t record) {
    const NtfsLogCandidate* best = nullptr;
    for (const NtfsLogCandidate& c : p.Candidates)
        if (c.RecordNumber == record && (!best || c.Clusters > best->Clusters)) best = &c;
    return best;
}

// A candidate whose clusters match a logged allocated size of its file
// becomes the current (last) result.
bool AcceptCandidate(NtfsLogParser& p, const NtfsLogCandidate& cand, std::span<const uint8_t> bytes) {
    const uint64_t cb = ClusterBytes(p);
    for (const NtfsLogGroup& g : p.SizeGroups) {
        if (g.RecordNumber != cand.RecordNumber) continue;
        for (const NtfsLogRecordCopy& r : g.Records) {
            SizeRecord s = ReadSizes(r);
            if (s.Allocated != cand.Clusters * cb || !UsableSize(p, s)) continue;
            NtfsLogResult& result = p.Results.back();
            DecodeRuns(p, result, bytes);
            result.Clusters = cand.Clusters;
            result.Extents = cand.Extents;
            result.Size = FileSizeOf(s);
            result.Resolved = 1;
            return true;
        }
    }
    return false;
}

void RebuildFromUndo(NtfsLogParser& p) {
    for (NtfsLogGroup& g : p.UndoGroups) {
        NtfsLogResult result;
        result.RecordNumber = g.RecordNumber;
        result.DataStatus = StatusOf(p, g.RecordNumber);
        p.Results.push_back(result);
        NtfsLogResult& res = p.Results.back();
        if (g.Records.empty()) {
            res.Resolved = 1;
            continue;
        }
        if (g.Records.size() == 1) {
            const NtfsLogRecordCopy& u = g.Records.front();
            std::vector<uint8_t> bytes = u.Data;
            // A longer redo piece of the same file's mapping pairs wins; one
            // that starts a byte later gets the unchanged first byte back.
            for (const NtfsLogRecordCopy& e : p.RedoList) {
                if (e.TargetRecord != g.RecordNumber || e.Data.size() <= bytes.size()) continue;
                std::vector<uint8_t> next;
                if (u.AttrOffset < e.AttrOffset && !bytes.empty() && bytes[0] != 0) {
                    next.push_back(bytes[0]);
                    // Bytes between the two offsets that no record gives: none
                    // here, since both offsets lie within one byte of the pairs.
                    for (size_t k = 1; k < size_t(e.AttrOffset - u.AttrOffset); ++k) next.push_back(0);
                }
                next.insert(next.end(), e.Data.begin(), e.Data.end());
                bytes = std::move(next);
            }
            TakeBytes(p, res, bytes);
            res.Resolved = 1;
            continue;
        }
        // Several pieces: sorted by where they start in the mapping pairs.
        DropDuplicates(g.Records);
        std::stable_sort(
            g.Records.begin(), g.Records.end(),
            [](const NtfsLogRecordCopy& a, const NtfsLogRecordCopy& b) { return a.AttrOffset < b.AttrOffset; });
        const auto& recs = g.Records;
        size_t e = recs.size() - 1;
        for (size_t i = 1; i < recs.size(); ++i) {
            if (recs[i].AttrOffset != recs[i - 1].AttrOffset) {
                e = i;
                break;
            }
        }
        bool done = false;
        bool madeCandidate = false;
        for (; e < recs.size() && !done; ++e) {
            // The prefix byte: the largest first byte among the pieces before E.
            bool havePrefix = false;
            uint8_t prefix = 0;
            for (size_t d = 0; d < e; ++d) {
                if (recs[d].AttrOffset >= recs[e].AttrOffset) continue;
                size_t len = std::min<size_t>(recs[e].AttrOffset - recs[d].AttrOffset, recs[d].Data.size());
                if (len == 0) continue;
                prefix = havePrefix ? std::max(prefix, recs[d].Data[0]) : recs[d].Data[0];
                havePrefix = true;
            }
            if (!havePrefix) continue;
            for (size_t k = e; k < recs.size(); ++k) {
                std::vector<uint8_t> bytes;
                bytes.push_back(prefix);
                bytes.insert(bytes.end(), recs[k].Data.begin(), recs[k].Data.end());
                NtfsLogCandidate cand;
                cand.RecordNumber = g.RecordNumber;
                cand.Extents = NtfsLogDecodeExtents(bytes);
                cand.Clusters = TotalClusters(cand.Extents);
                p.Candidates.push_back(cand);
                madeCandidate = true;
                if (AcceptCandidate(p, p.Candidates.back(), bytes) && k + 1 == recs.size()) done = true;
            }
            break;  // every record from E on has been offered
        }
        if (!madeCandidate) {
            // No piece to put in front: the longest piece alone.
            const NtfsLogRecordCopy* longest = &recs.front();
            for (const NtfsLogRecordCopy& r : recs)
                if (r.Data.size() >= longest->Data.size()) longest = &r;
            NtfsLogResult& last = p.Results.back();
            TakeBytes(p, last, longest->Data);
            last.Resolved = 1;
        }
    }
}

void MatchSizes(NtfsLogParser& p, const std::vector<NtfsLogRecordCopy>& list) {
    const uint64_t cb = ClusterBytes(p);
    for (NtfsLogResult& result : p.Results) {
        if (result.Size != 0) continue;
        const uint64_t m = LargestAllocation(p, result.RecordNumber);
        bool done = false;
        for (const NtfsLogRecordCopy& r : list) {
            if (done) break;
            if (r.TargetRecord != result.RecordNumber) continue;
            std::vector<NtfsLogExtent> ext = NtfsLogDecodeExtents(r.Data);
            uint64_t t = TotalClusters(ext);
            for (const NtfsLogGroup& g : p.SizeGroups) {
                if (done || g.RecordNumber != result.RecordNumber) continue;
                for (const NtfsLogRecordCopy& sr : g.Records) {
                    SizeRecord s = ReadSizes(sr);
                    if (s.Allocated != t * cb || !UsableSize(p, s) || s.Allocated != m) continue;
                    if (result.Clusters > t) {
                        result.Size = result.Clusters * cb;
                    } else {
                        TakeBytes(p, result, r.Data);
                        result.Size = FileSizeOf(s);
                        result.Resolved = 1;
                    }
                    done = true;
                    break;
                }
            }
        }
    }
}

void ResolveRemaining(NtfsLogParser& p) {
    const uint64_t cb = ClusterBytes(p);
    for (NtfsLogResult& result : p.Results) {
        if (!result.Resolved) {
            if (const NtfsLogCandidate* c = LargestCandidate(p, result.RecordNumber)) {
                result.Extents = c->Extents;
                result.Clusters = TotalClusters(result.Extents);
            }
            result.Resolved = 1;
        }
        if (result.Clusters != 0 && result.Size == 0) result.Size = result.Clusters * cb;
    }
}

}  // namespace

std::vector<NtfsLogExtent> NtfsLogDecodeExtents(std::span<const uint8_t> bytes) {
    std::vector<NtfsLogExtent> out;
    // A logged piece may hold pairs without a length; bytes never written
    // (0xFF) end it as a header outside the widths does.
    constexpr RunListRules kLoggedRuns{0, 4, 0, 4};
    RunListReader runs(bytes, 0, kLoggedRuns);
    int64_t lcn = 0;
    while (const auto p = runs.Next()) {
        lcn += p->Delta();
        if (p->lengthWidth != 0) out.push_back({lcn, static_cast<uint32_t>(p->length)});
    }
    return out;
}

void NtfsLogBuildRunlists(NtfsLogParser& p) {
    if (!p.Ctx) return;
    p.Results.clear();
    p.Candidates.clear();
    if (!p.SizeList.empty()) p.SizeGroups = Group(p, p.SizeList);
    if (!p.UndoList.empty()) {
        DropDuplicates(p.UndoList);
        p.UndoGroups = Group(p, p.UndoList);
        RebuildFromUndo(p);
        MatchSizes(p, p.RedoList);
        MatchSizes(p, p.UndoList);
        ResolveRemaining(p);
        p.Candidates.clear();
    } else {
        for (const NtfsLogTarget& t : p.Targets) {
            NtfsLogResult r;
            r.RecordNumber = t.RecordNumber;
            r.DataStatus = t.DataStatus;
            p.Results.push_back(r);
        }
        MatchSizes(p, p.RedoList);
        // Only redo pieces: each file takes the last piece logged for it,
        // the mapping pairs as they stood after its last change.
        const uint64_t cb = ClusterBytes(p);
        for (NtfsLogResult& result : p.Results) {
            const NtfsLogRecordCopy* last = nullptr;
            for (const NtfsLogRecordCopy& r : p.RedoList)
                if (r.TargetRecord == result.RecordNumber) last = &r;
            if (!last) continue;
            uint64_t matchedClusters = result.Clusters;
            uint64_t matchedSize = result.Size;
            TakeBytes(p, result, last->Data);
            // A size matched to these very runs is exact; otherwise the
            // runs' whole clusters are all that is known.
            result.Size = (matchedSize != 0 && matchedClusters == result.Clusters) ? matchedSize : result.Clusters * cb;
            result.Resolved = 1;
        }
    }
    // The results go into the queued files' nodes.
    for (const NtfsLogResult& result : p.Results) {
        if (result.RunData.empty()) continue;
        for (NtfsLogFileRunlist& node : p.Ctx->LogFileRunlists) {
            if (node.RecordNumber != result.RecordNumber) continue;
            node.RunData = result.RunData;
            node.RunBytes = result.RunBytes;
            node.RunCount = result.RunCount;
            node.Size = result.Size;
        }
    }
}

}  // namespace morvane::ntfs
