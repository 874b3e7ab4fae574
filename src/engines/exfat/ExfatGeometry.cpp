// The cluster geometry an exFAT volume's directory entry sets were written
// with. A volume formatted again with another cluster size keeps its old
// folders, whose sets name clusters of the old size counted from the old
// cluster heap: read by the new boot sector, every old file lies elsewhere.
// The Advance sweep notes where sets lie and which folders they name; the
// cluster size the folders' lengths share and the heap start most folders
// agree on (each folder's first cluster where a directory lies) give the
// old geometry, which is taken when it places more folders than the boot
// sector's does.
#include <algorithm>
#include <map>
#include <numeric>

#include "engines/exfat/ExfatEngine.h"
#include "formats/ExfatDirectory.h"

namespace morvane::exfat {

namespace {

// What one sweep notes at most.
constexpr size_t kMaxFolders = 1024;
constexpr size_t kMaxDirectorySectors = 65536;

// The first entry of a sector opens a set whose checksum holds (in use or
// deleted), or is one of the root folder's own entries.
bool OpensWithEntries(std::span<const uint8_t> buffer, size_t pos) {
    const uint8_t t = buffer[pos];
    if (exfatdir::IsVolumeEntry(t)) return true;
    if (!exfatdir::IsFile(t)) return false;
    const exfatdir::EntrySet set = exfatdir::ReadEntrySet(buffer, pos);
    return set.checksumOk && set.haveStream && set.AllSecondaries();
}

}  // namespace

void GeometryEvidence::Note(std::span<const uint8_t> buffer, uint64_t firstSector) {
    for (size_t pos = 0; pos + kSector <= buffer.size(); pos += kSector) {
        if (!OpensWithEntries(buffer, pos)) continue;
        const uint64_t sector = firstSector + pos / kSector;
        if (directorySectors.size() < kMaxDirectorySectors) directorySectors.push_back(sector);
        if (exfatdir::IsVolumeEntry(buffer[pos]) && rootSectors.size() < kMaxFolders) rootSectors.push_back(sector);
        // The folders the sector's sets name.
        for (size_t e = pos; e < pos + kSector && folders.size() < kMaxFolders; e += exfatdir::kEntrySize) {
            if (!exfatdir::IsFile(buffer[e])) continue;
            const exfatdir::EntrySet set = exfatdir::ReadEntrySet(buffer, e);
            if (!set.checksumOk || !set.haveStream || !set.file.IsDirectory()) continue;
            if (set.stream.firstCluster >= 2 && set.stream.dataLength != 0)
                folders.push_back({set.stream.firstCluster, set.stream.dataLength, sector});
        }
    }
}

std::optional<WrittenGeometry> ExfatWrittenGeometry(const ExfatEngineContext* ctx, GeometryEvidence& ev) {
    if (ev.folders.empty() || ev.directorySectors.empty()) return std::nullopt;
    std::sort(ev.directorySectors.begin(), ev.directorySectors.end());
    std::sort(ev.rootSectors.begin(), ev.rootSectors.end());
    const auto has = [](const std::vector<uint64_t>& sorted, uint64_t sector) {
        return std::binary_search(sorted.begin(), sorted.end(), sector);
    };
    // The first sector of the run of sectors holding sets that a sector
    // lies in: the start of its directory cluster, as near as the sets tell.
    const auto runStart = [&](uint64_t sector) {
        while (sector > 0 && has(ev.directorySectors, sector - 1)) --sector;
        return sector;
    };
    // A folder lies where a geometry puts it when sets lie there, but not
    // the sets of the folder that names it (a folder never holds itself),
    // nor the root's own entries (no subfolder holds them): folders made one
    // after another lie next to each other, and a geometry one cluster off
    // would put each on its neighbour.
    const auto placesAt = [&](const GeometryEvidence::Folder& f, uint64_t sector) {
        return has(ev.directorySectors, sector) && !has(ev.rootSectors, sector) &&
               runStart(sector) != runStart(f.setSector);
    };
    // A folder's length is a whole number of clusters: the size all of them
    // share.
    uint64_t common = 0;
    for (const auto& f : ev.folders) common = std::gcd(common, f.dataLength);
    if (common % kSector != 0) return std::nullopt;
    const uint64_t spc = common / kSector;
    if (spc == 0 || spc > kMaxSectorsPerCluster || (spc & (spc - 1)) != 0) return std::nullopt;

    size_t current = 0;
    for (const auto& f : ev.folders)
        if (const std::optional<uint64_t> s = ctx->ClusterToSector(f.firstCluster); s && placesAt(f, *s)) ++current;
    // Where each folder's first cluster would put the heap, for every sector
    // holding sets: the heap start most folders agree on (the lowest of
    // equals, a folder's first sector before its others).
    std::map<uint64_t, size_t> votes;
    for (const auto& f : ev.folders) {
        const uint64_t offset = (uint64_t{f.firstCluster} - 2) * spc;
        for (const uint64_t s : ev.directorySectors)
            if (s >= offset && s - offset < ctx->VolumeSectors && placesAt(f, s)) ++votes[s - offset];
    }
    uint64_t heap = 0;
    size_t placed = 0;
    for (const auto& [start, n] : votes)
        if (n > placed) {
            heap = start;
            placed = n;
        }
    if (placed < 2 || placed <= current) return std::nullopt;
    if (spc == ctx->SectorsPerCluster && heap == ctx->DataStartSector) return std::nullopt;
    return WrittenGeometry{spc, heap, placed, current, ev.folders.size()};
}

bool ExfatRebuildGeometry(ExfatEngineContext* ctx, GeometryEvidence& ev) {
    const std::optional<WrittenGeometry> g = ExfatWrittenGeometry(ctx, ev);
    if (!g) return false;
    const uint64_t spc = g->sectorsPerCluster, heap = g->heapStart, placed = g->placed, current = g->current;
    Log(ctx, std::to_string(placed) + " of the " + std::to_string(ev.folders.size()) +
                 " folders the directory entry sets name lie where clusters of " + std::to_string(spc * kSector) +
                 " bytes from sector " + std::to_string(heap) + " put them, " + std::to_string(current) +
                 " where the boot sector's clusters of " + std::to_string(uint64_t{ctx->SectorsPerCluster} * kSector) +
                 " bytes from sector " + std::to_string(ctx->DataStartSector) +
                 " do: the volume was formatted again, and its folders are read by the geometry they were written "
                 "with, without a FAT (each file from consecutive clusters).");
    ctx->SectorsPerCluster = static_cast<uint32_t>(spc);
    ctx->DataStartSector = heap;
    ctx->ClusterCount = static_cast<uint32_t>(
        std::min<uint64_t>(ctx->VolumeSectors > heap ? (ctx->VolumeSectors - heap) / spc : 0, 0xFFFFFFF5u));
    ctx->FatMode = FAT_MODE_CONTIGUOUS;
    // The boot sector's root names no cluster of this geometry; the old
    // root is found by the sweep as a lost folder.
    ctx->RootCluster = 0;
    return true;
}

}  // namespace morvane::exfat
