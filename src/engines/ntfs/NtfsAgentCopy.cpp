// What the remote agent needs to copy NTFS data on its own disk: the rows of
// a compressed run table in its terms (it decompresses whole units itself)
// and whether the data attribute is really compressed.
#include <cstring>

#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsOnDisk.h"
#include "engines/ntfs/NtfsVolume.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

std::vector<AgentUnitRow> NtfsAgentUnitRows(const NtfsEngineContext& ctx, std::span<const uint8_t> tableBytes,
                                            bool compressed) {
    const uint32_t spc = ctx.SectorsPerCluster;
    std::vector<NtfsCompressedRunEntry> entries(tableBytes.size() / sizeof(NtfsCompressedRunEntry));
    if (!entries.empty())
        std::memcpy(entries.data(), tableBytes.data(), entries.size() * sizeof(NtfsCompressedRunEntry));
    const uint64_t clusterBytes = uint64_t(spc) * kSectorBytes;
    std::vector<AgentUnitRow> rows;
    rows.reserve(entries.size());
    // p: the cluster the last row with a width led to; p0: the one before
    // it. A completing row (no width) continues from p0 in the last
    // direction. A cluster before 0 (a damaged table) keeps its 64-bit
    // two's-complement sector, as the agent has always been given it.
    auto sector = [&ctx](int64_t cluster) { return static_cast<int64_t>(ctx.ClusterSector(uint64_t(cluster))); };
    int64_t p = 0, p0 = 0;
    bool forward = true;
    for (const NtfsCompressedRunEntry& e : entries) {
        if (e.Width != 0) p0 = p;
        if (e.Kind == RUN_KIND_START) {
            p = int64_t(e.Offset);
        } else if (e.Width >= 1 && e.Width <= 4) {
            const int64_t d = SignExtendRunOffset(e.Offset, e.Width);
            p += d;
            forward = d >= 0;
        }
        const int64_t continued = sector(forward ? p0 + int64_t(e.Offset) : p0 - int64_t(e.Offset));
        const uint64_t span = uint64_t(e.Length) * clusterBytes;
        AgentUnitRow row;
        if (e.Offset != 0 && e.CompressedUnit && compressed) {
            row = {AgentUnitRow::Kind::Unit, e.Width != 0 ? sector(p) : continued, uint64_t(e.Length) * spc, span};
        } else if (e.Offset != 0) {
            // A unit row of a file that is not compressed continues its run
            // the way a unit would.
            row = {AgentUnitRow::Kind::Clusters, (e.Width != 0 || !e.CompressedUnit) ? sector(p) : continued, e.Length,
                   0};
        } else if (e.Sparse || !compressed) {
            // A sparse run (in a sparse file that is not compressed, also the
            // rest of a unit after its stored clusters).
            row = {AgentUnitRow::Kind::Zero, 0, uint64_t(e.Length) * spc, 0};
        } else {
            // The tail of a compression unit: the unit's output already covers it.
            row = {AgentUnitRow::Kind::Tail, 0, 0, span};
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace morvane::ntfs
