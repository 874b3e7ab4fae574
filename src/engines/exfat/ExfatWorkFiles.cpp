// The FAT check, the FAT copy exFat.dat, cluster chains, and the cluster
// map ClusterMap.dat expanded from the allocation bitmap. Both work files
// are written in large blocks and then mapped, so a chain step or a cluster
// test is a memory access. Every scan has work files of its own (anonymous
// memory, or unlinked files in a private folder), never on the device being
// recovered.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "device/SourcePlacement.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngine.h"
#include "formats/ExfatDirectory.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "res/StringIds.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;

// Sectors of the FAT that hold entries of real clusters (0 .. ClusterCount + 1)
// and lie inside the source: what a boot sector claims beyond the source's
// end cannot be read, and copying it would only write zeros into exFat.dat.
uint64_t FatSectorsNeeded(const ExfatEngineContext* ctx) {
    const uint64_t bytes = (static_cast<uint64_t>(ctx->ClusterCount) + 2) * 4;
    uint64_t sectors = std::min<uint64_t>(ctx->FatLength, (bytes + kSector - 1) / kSector);
    if (ctx->SourceSectors != 0)
        sectors = std::min<uint64_t>(sectors,
                                     ctx->SourceSectors > ctx->FatOffset ? ctx->SourceSectors - ctx->FatOffset : 0);
    return sectors;
}

}  // namespace

std::filesystem::path ExfatWorkFolder(const ExfatEngineContext* ctx) {
    if (!ctx->WorkFolder.empty()) return ctx->WorkFolder;
    return UserTempFolder();
}

uint64_t ExfatSourceClusterCount(const ExfatEngineContext* ctx) {
    uint64_t cc = ctx->ClusterCount;
    if (ctx->SourceSectors != 0) {
        const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
        const uint64_t heapStart = ExfatDataStartSector(ctx);
        cc = std::min<uint64_t>(cc, ctx->SourceSectors > heapStart ? (ctx->SourceSectors - heapStart) / spc : 0);
    }
    return cc;
}

namespace {

// Anonymous memory the two work files of one scan may take: a quarter GiB,
// and never more than an eighth of the machine's memory.
uint64_t WorkMemoryBudget() {
    constexpr uint64_t kCap = uint64_t{256} << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kCap;
    return std::min<uint64_t>(kCap, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 8);
}

// What the FAT copy and the cluster map of this volume take together.
uint64_t WorkBytesNeeded(const ExfatEngineContext* ctx) {
    return FatSectorsNeeded(ctx) * kSector + ExfatSourceClusterCount(ctx) + 2 + 4096;
}

// The block device this scan reads, when it reads one (a local disk or
// volume, or an image path that names a block device); empty otherwise. An
// image file is not changed by new files beside it.
std::string SourceBlockDevice(const ExfatEngineContext* ctx) {
    // Only a local source names a device here.
    const std::string path = ctx->Volume().LocalPath();
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return path;
}

// Tells the user once per scan that the work files cannot be made; the
// reason goes to the log.
void ReportWorkFileFailure(ExfatEngineContext* ctx, const std::string& reason) {
    Log(ctx, reason);
    if (ctx->WorkFilesFailed) return;
    ctx->WorkFilesFailed = true;
    ShowError(ctx, IDS_WORK_FILES_FAILED);
}

// Makes one work file of this scan: anonymous memory when no folder is set
// and both files fit the memory budget, else a private folder inside the
// work folder, which must not lie on the source device.
bool CreateWorkFile(ExfatEngineContext* ctx, WorkFile& file, const char* name, uint64_t totalBytes) {
    std::string error;
    if (ctx->WorkFolder.empty() && totalBytes <= WorkMemoryBudget()) {
        if (file.CreateInMemory(name, &error)) return true;
        Log(ctx, "The work file " + std::string(name) + " cannot be kept in memory (" + error + ").");
    }
    const std::filesystem::path folder = ExfatWorkFolder(ctx);
    const std::string source = SourceBlockDevice(ctx);
    if (!source.empty() &&
        DestinationOnSource(SourceLocation::Local(source), folder.string(), Destination::LocalFolder)) {
        ReportWorkFileFailure(ctx, Str(IDS_CANNOT_CREATE_FILE) + (folder / name).string() + ": the folder " +
                                       folder.string() + " lies on the drive being recovered (" + source + ").");
        return false;
    }
    if (!file.CreateInFolder(folder, name, &error)) {
        ReportWorkFileFailure(ctx, Str(IDS_CANNOT_CREATE_FILE) + error);
        return false;
    }
    return true;
}

}  // namespace

int ExfatCheckFat(ExfatEngineContext* ctx) {
    uint8_t sector[kSector] = {};
    const bool read = ctx->ReadSectors(ctx->FatOffset, 1, sector);
    const bool usable = read && sector[0] == 0xF8 && sector[1] == 0xFF && sector[2] == 0xFF;
    // A first sector that cannot be read says nothing against the FAT: the
    // rest of it is read, and the chains through the lost entries are
    // unknown (ExfatFatEntryUnread).
    const bool unreadStart = !read && ctx->FatLength != 0 &&
                             (ctx->SourceSectors == 0 || ctx->FatOffset < ctx->SourceSectors);
    SetBusy(ctx, true);
    if (usable) {
        const uint32_t errors = ExfatVerifyFat(ctx);
        if (errors != 0) {
            Log(ctx, Str(IDS_FAT1_VERIFIED));
            Log(ctx, std::to_string(errors) + " " + Str(IDS_ERROR_FOUND));
        }
    }
    SetBusy(ctx, false);
    ctx->FatMode = usable || unreadStart ? FAT_MODE_FAT1 : FAT_MODE_CONTIGUOUS;
    return ExfatCopyFatToFile(ctx);
}

uint32_t ExfatVerifyFat(ExfatEngineContext* ctx) {
    IScanProgress& p = ProgressOf(ctx);
    ShowStage(ctx, Str(IDS_VERIFYING_FAT) + "1");
    p.SetMainRange(0, ctx->FatLength);
    p.SetMainStep(1);
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    const uint64_t heap = ctx->VolumeSectors > static_cast<uint64_t>(ctx->FatOffset) + ctx->FatLength
                              ? ctx->VolumeSectors - ctx->FatOffset - ctx->FatLength
                              : 0;
    const uint32_t limit = static_cast<uint32_t>(heap / spc + 2);
    uint32_t errors = 0;
    // Only the sectors whose entries describe clusters are judged: the rest
    // is padding, and a damaged boot sector could make it enormous.
    const uint64_t sectors = FatSectorsNeeded(ctx);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kSweepSectors, sectors)) * kSector);
    uint64_t entryIndex = 0;
    for (uint64_t i = 0; i < sectors; i += kSweepSectors) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSweepSectors, sectors - i));
        const SpanRead read = ctx->ReadSpan(ctx->FatOffset + i, n, block.data());
        for (uint32_t s = 0; s < n; ++s) {
            uint8_t* sec = block.data() + static_cast<size_t>(s) * kSector;
            if (!read.UnitRead(s)) {
                ++errors;
                entryIndex += kSector / 4;
                continue;
            }
            for (uint32_t e = 0; e < kSector / 4; ++e, ++entryIndex) {
                // Entries 0 and 1 hold the media descriptor, not clusters.
                if (entryIndex < 2) continue;
                const uint32_t v = bytes::Le32(std::span<const uint8_t>(sec, kSector), 4 * e);
                if (v != kEndOfChain && v > limit) ++errors;
            }
        }
        p.SetMainPos(static_cast<int64_t>(i + n));
    }
    return errors;
}

int ExfatCopyFatToFile(ExfatEngineContext* ctx) {
    ctx->FatFileHandle.Close();
    if (!CreateWorkFile(ctx, ctx->FatFileHandle, "exFat.dat", WorkBytesNeeded(ctx))) return 0;
    IScanProgress& p = ProgressOf(ctx);
    const bool absolute = ctx->Sink->Options().absoluteSectors;
    const bool dialog = ctx->Sink->Progress() != nullptr;
    if (!absolute && dialog) {
        ShowStage(ctx, Str(IDS_LOADING_FAT));
        p.SetMainRange(0, ctx->FatLength);
        p.SetMainStep(1);
    }
    SetBusy(ctx, true);
    Log(ctx, Str(IDS_FAT_LINKING_MODE), true);
    Log(ctx, Str(IDS_LOADING_FAT) + " " + std::to_string(ctx->FatMode + 1));
    Log(ctx, Str(IDS_PROCESS_STARTED));
    // Only the part of the FAT that describes clusters is copied: a damaged
    // boot sector cannot make the engine write gigabytes of nothing.
    const uint64_t sectors = FatSectorsNeeded(ctx);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kSweepSectors, sectors)) * kSector);
    bool written = true;
    ctx->FatUnreadSectors.clear();
    for (uint64_t i = 0; i < sectors && written; i += kSweepSectors) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSweepSectors, sectors - i));
        // One bad sector costs only its own entries: those of an unreadable
        // one are zeros (no chain runs through them), and noted as unknown.
        const SpanRead read = ctx->ReadSpan(ctx->FatOffset + i, n, block.data());
        for (uint32_t s = 0; s < n && !read.Whole(); ++s)
            if (!read.UnitRead(s)) ctx->FatUnreadSectors.push_back(i + s);
        written = ctx->FatFileHandle.Append(block.data(), static_cast<size_t>(n) * kSector);
        if (dialog) p.SetMainPos(static_cast<int64_t>(i + n));
    }
    if (!ctx->FatUnreadSectors.empty())
        Log(ctx, std::to_string(ctx->FatUnreadSectors.size()) +
                     " sector(s) of the FAT could not be read: the chains through their entries are unknown, and "
                     "what is read of them is a guess.");
    const bool mapped = written && ctx->FatFileHandle.Map(false);
    if (!mapped) {
        ReportWorkFileFailure(ctx, "Cannot write the work file " + ctx->FatFileHandle.Path().string());
        ctx->FatFileHandle.Close();
    }
    SetBusy(ctx, false);
    return mapped ? 1 : 0;
}

int ExfatWriteClusterMap(ExfatEngineContext* ctx) {
    ctx->ClusterMapHandle.Close();
    ctx->ClusterMapBytes = 0;
    if (!CreateWorkFile(ctx, ctx->ClusterMapHandle, "ClusterMap.dat", WorkBytesNeeded(ctx))) return 0;
    Log(ctx, Str(IDS_CREATING_FREE_CLUSTER_LIST), true);
    Log(ctx, Str(IDS_PROCESS_STARTED));
    Log(ctx, Str(IDS_STARTED_ON) + ScanSink::LogTime());
    IScanProgress& p = ProgressOf(ctx);
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    ShowStage(ctx, Str(IDS_SEARCHING_CRITICAL_INFO));
    p.SetMainRange(0, static_cast<int64_t>(spc * (((ctx->ClusterCount / 4096) + spc - 1) / spc)));
    p.SetMainStep(1);
    p.SetMainPos(0);
    SetBusy(ctx, true);

    // The bitmap's clusters: its chain, or (without a usable FAT) as many
    // consecutive clusters as the bitmap needs.
    std::vector<uint32_t> clusters;
    uint32_t bytes = 0;
    const uint64_t clusterBytes = spc * kSector;
    const uint64_t cc = ExfatSourceClusterCount(ctx);
    const uint64_t bitmapClusters = ((cc + 7) / 8 + clusterBytes - 1) / clusterBytes;
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS)
        clusters = ExfatGetFileClusters(bytes, ctx, ctx->BitmapCluster, bitmapClusters * clusterBytes, 1);
    else clusters = ExfatFollowChain(ctx->BitmapCluster, ctx, bytes);

    const uint8_t zeros[2] = {0, 0};
    bool ok = ctx->ClusterMapHandle.Append(zeros, 2);
    uint64_t recorded = 0;
    uint64_t sectorsExpanded = 0;
    bool ended = false;
    std::vector<uint8_t> cluster(static_cast<size_t>(clusterBytes));
    // Written out in pieces of 1 MiB; a small volume's map is smaller.
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(1u << 20, (cc / 4096 + 1) * 4096)));
    for (uint32_t c : clusters) {
        if (ended || !ok) break;
        // The clusters an unreadable bitmap sector describes stay free
        // (zeros): nothing says they are in use, so the searches look at them.
        ReadClusterSpan(ctx, c, cluster);
        for (uint64_t s = 0; s < spc && !ended; ++s) {
            p.StepMain();
            const uint8_t* sec = cluster.data() + s * kSector;
            const size_t blockStart = out.size();
            out.resize(blockStart + 4096, 0);
            for (uint32_t b = 0; b < kSector && !ended; ++b) {
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint64_t k = 4096 * sectorsExpanded + 8 * b + i;
                    const bool set = (sec[b] >> i) & 1;
                    if ((set && k >= cc) || k > cc) {
                        ended = true;
                        break;
                    }
                    out[blockStart + 8 * b + i] = set ? 1 : 0;
                    ++recorded;
                }
            }
            ++sectorsExpanded;
            if (out.size() >= (1u << 20)) {
                ok = ctx->ClusterMapHandle.Append(out.data(), out.size());
                out.clear();
            }
        }
    }
    if (ok && !out.empty()) ok = ctx->ClusterMapHandle.Append(out.data(), out.size());
    ctx->ClusterMapBytes = static_cast<uint32_t>(std::min<uint64_t>(recorded + 2, UINT32_MAX));
    Log(ctx, Str(IDS_PROCESS_COMPLETED));
    Log(ctx, Str(IDS_COMPLETED_ON) + ScanSink::LogTime());
    SetBusy(ctx, false);
    if (!ok || !ctx->ClusterMapHandle.Map(true)) {
        ReportWorkFileFailure(ctx, "Cannot write the work file " + ctx->ClusterMapHandle.Path().string());
        ctx->ClusterMapHandle.Close();
        ctx->ClusterMapBytes = 0;
        return 0;
    }
    return 1;
}

void ExfatMarkClusterMap(uint64_t cluster, const FoundItem& item, ExfatEngineContext* ctx) {
    uint8_t* map = ctx->ClusterMapHandle.MutableData();
    if (cluster == 4 || !ctx->ClusterMapHandle.IsOpen() || !map) return;
    const uint64_t limit = std::min<uint64_t>(ctx->ClusterMapBytes, ctx->ClusterMapHandle.Size());
    if (cluster > ctx->ClusterCount || cluster >= limit) return;
    uint64_t count = 1;
    if (item.flags & FOUND_FLAG_FAT_CHAIN) {
        const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
        const uint64_t size = item.size;
        count = ((size + kSector - 1) / kSector + spc - 1) / spc;
    }
    const uint64_t end = std::min<uint64_t>(cluster + count, limit);
    if (end > cluster) std::memset(map + cluster, 1, static_cast<size_t>(end - cluster));
}

namespace {

// The bitmap's first cluster and length: the root folder's bitmap entry
// when its first cluster lies in the heap and it covers every cluster;
// else BitmapCluster with the length the clusters need.
std::pair<uint64_t, uint64_t> BitmapPlace(ExfatEngineContext* ctx) {
    const uint64_t needed = (uint64_t{ctx->ClusterCount} + 7) / 8;
    std::vector<uint8_t> root;
    // A sector that could not be read ends the entries (zeros).
    if (ReadClusterSpan(ctx, ctx->RootCluster, root))
        for (size_t pos = 0; pos + exfatdir::kEntrySize <= root.size(); pos += exfatdir::kEntrySize) {
            const std::span<const uint8_t> e = std::span<const uint8_t>(root).subspan(pos, exfatdir::kEntrySize);
            const uint8_t t = exfatdir::TypeOf(e);
            if (t == exfatdir::kEndOfDirectory) break;
            if (t != exfatdir::kBitmap) continue;
            const exfatdir::TableEntry map = exfatdir::ReadBitmap(e);
            if (map.firstCluster >= 2 && map.firstCluster <= uint64_t{ctx->ClusterCount} + 1 &&
                map.dataLength >= needed)
                return {map.firstCluster, needed};
            break;
        }
    return {ctx->BitmapCluster, needed};
}

std::shared_ptr<const AllocationBitmap> ReadAllocationBitmap(ExfatEngineContext* ctx) {
    const uint64_t spc = ctx->SectorsPerCluster;
    if (spc == 0 || spc > kMaxSectorsPerCluster || ctx->ClusterCount == 0) return nullptr;
    // Folders read by the geometry they were written with (a volume formatted
    // again) have no root of that geometry, and the boot sector's bitmap
    // speaks of other clusters.
    if (ctx->RootCluster < 2) return nullptr;
    const auto [first, bytes] = BitmapPlace(ctx);
    const uint64_t clusterBytes = spc * kSector;
    const uint64_t count = (bytes + clusterBytes - 1) / clusterBytes;
    // A bitmap as long as the largest exFAT volume needs at most.
    if (bytes > (uint64_t{1} << 29) || first + count - 1 > uint64_t{ctx->ClusterCount} + 1) return nullptr;
    std::vector<uint32_t> clusters;
    uint32_t listBytes = 0;
    if (ExfatChainStarts(ctx, first)) clusters = ExfatFollowChain(first, ctx, listBytes);
    if (clusters.size() < count) clusters = ExfatGetFileClusters(listBytes, ctx, first, count * clusterBytes, 1);
    if (clusters.size() < count) return nullptr;
    auto map = std::make_shared<AllocationBitmap>();
    map->bits.reserve(static_cast<size_t>(count * clusterBytes));
    std::vector<uint8_t> buffer;
    for (uint64_t i = 0; i < count; ++i) {
        // A sector that cannot be read says nothing of its clusters; the
        // rest of the bitmap still holds.
        const std::optional<SpanRead> read = ReadClusterSpan(ctx, clusters[static_cast<size_t>(i)], buffer);
        if (!read) return nullptr;
        for (uint64_t s = 0; s < spc && !read->Whole(); ++s)
            if (!read->UnitRead(static_cast<size_t>(s)) && (i * spc + s) * kSector < bytes)
                map->unreadSectors.push_back(i * spc + s);
        map->bits.insert(map->bits.end(), buffer.begin(), buffer.end());
    }
    if (map->unreadSectors.size() * kSector >= bytes) return nullptr;
    map->bits.resize(static_cast<size_t>(bytes));
    map->clusters = ctx->ClusterCount;
    return map;
}

}  // namespace

std::shared_ptr<const AllocationBitmap> ExfatAllocationOf(ExfatEngineContext* ctx) {
    std::lock_guard lock(ctx->ClaimsMutex);
    if (!ctx->AllocationRead) {
        ctx->Allocation = ReadAllocationBitmap(ctx);
        ctx->AllocationRead = true;
    }
    return ctx->Allocation;
}

bool ExfatFatEntryUnread(const ExfatEngineContext* ctx, uint64_t cluster) {
    const std::vector<uint64_t>& unread = ctx->FatUnreadSectors;
    return !unread.empty() && ctx->FatMode != FAT_MODE_CONTIGUOUS &&
           std::binary_search(unread.begin(), unread.end(), cluster * 4 / kSector);
}

bool ExfatClusterInUse(const ExfatEngineContext* ctx, uint64_t cluster) {
    const uint8_t* map = ctx->ClusterMapHandle.Data();
    const uint64_t limit = std::min<uint64_t>(ctx->ClusterMapBytes, ctx->ClusterMapHandle.Size());
    if (!map || cluster >= limit) return true;
    return map[cluster] != 0;
}

}  // namespace morvane::exfat

namespace morvane {

using namespace exfat;

std::vector<uint32_t> ExfatFollowChain(uint64_t firstCluster, const ExfatEngineContext* ctx, uint32_t& byteCount) {
    std::vector<uint32_t> list;
    byteCount = 0;
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) {
        list.push_back(static_cast<uint32_t>(firstCluster));
        byteCount = 4;
        return list;
    }
    if (firstCluster < 2 || firstCluster > UINT32_MAX) return list;
    const uint8_t* fatData = ctx->FatFileHandle.Data();
    const std::span<const uint8_t> fat(fatData, fatData ? static_cast<size_t>(ctx->FatFileHandle.Size()) : 0);
    const uint64_t fatBytes = fat.size();
    const uint64_t last = static_cast<uint64_t>(ctx->ClusterCount) + 1;
    std::unordered_set<uint32_t> seen;
    uint64_t c = firstCluster;
    while (c != kEndOfChain && c <= last) {
        if (!seen.insert(static_cast<uint32_t>(c)).second) break;  // a loop
        list.push_back(static_cast<uint32_t>(c));
        if (4 * c >= fatBytes) break;  // no copy, or the entry lies beyond it
        const uint32_t next = bytes::Le32(fat, static_cast<size_t>(4 * c));
        if (next < 2) break;
        c = next;
    }
    byteCount = static_cast<uint32_t>(std::min<uint64_t>(list.size() * 4, UINT32_MAX));
    return list;
}

std::vector<uint32_t> exfat::ExfatUsableChain(const ExfatEngineContext* ctx, uint64_t firstCluster, uint64_t size) {
    std::vector<uint32_t> list;
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS || size == 0) return list;
    const uint64_t last = static_cast<uint64_t>(ctx->ClusterCount) + 1;
    if (firstCluster < 2 || firstCluster > last) return list;
    const uint64_t clusterBytes = static_cast<uint64_t>(std::max<uint32_t>(ctx->SectorsPerCluster, 1)) * kSector;
    const uint64_t needed = (size - 1) / clusterBytes + 1;
    if (needed > ctx->ClusterCount) return list;
    const uint8_t* fatData = ctx->FatFileHandle.Data();
    const std::span<const uint8_t> fat(fatData, fatData ? static_cast<size_t>(ctx->FatFileHandle.Size()) : 0);
    list.reserve(static_cast<size_t>(std::min<uint64_t>(needed, 1u << 16)));
    // A chain that loops never reaches the end mark, so counting to `needed`
    // is enough to end every walk.
    uint64_t c = firstCluster;
    for (uint64_t i = 0;; ++i) {
        if (c < 2 || c > last || 4 * c + 4 > fat.size()) return {};
        list.push_back(static_cast<uint32_t>(c));
        const uint32_t next = bytes::Le32(fat, static_cast<size_t>(4 * c));
        if (i + 1 == needed) {
            if (next != kEndOfChain) return {};  // runs on past the size
            return list;
        }
        if (next == kEndOfChain) return {};  // ends before the size
        c = next;
    }
}

bool exfat::ExfatChainStarts(const ExfatEngineContext* ctx, uint64_t firstCluster) {
    if (ctx->FatMode == FAT_MODE_CONTIGUOUS) return false;
    if (firstCluster < 2 || firstCluster > static_cast<uint64_t>(ctx->ClusterCount) + 1) return false;
    const uint8_t* fatData = ctx->FatFileHandle.Data();
    const std::span<const uint8_t> fat(fatData, fatData ? static_cast<size_t>(ctx->FatFileHandle.Size()) : 0);
    if (4 * firstCluster + 4 > fat.size()) return false;
    return bytes::Le32(fat, static_cast<size_t>(4 * firstCluster)) != 0;
}

std::vector<uint32_t> ExfatGetFileClusters(uint32_t& byteCount, const ExfatEngineContext* ctx, uint64_t firstCluster,
                                           uint64_t size, int contiguous) {
    if (!contiguous && ctx->FatMode != FAT_MODE_CONTIGUOUS) return ExfatFollowChain(firstCluster, ctx, byteCount);
    std::vector<uint32_t> list;
    byteCount = 0;
    const uint64_t spc = std::max<uint32_t>(ctx->SectorsPerCluster, 1);
    uint64_t count = ((size + kSector - 1) / kSector + spc - 1) / spc;
    const uint64_t last = static_cast<uint64_t>(ctx->ClusterCount) + 1;
    if (firstCluster < 2 || firstCluster > last) return list;
    // Never past the end of the cluster heap.
    count = std::min<uint64_t>(count, last - firstCluster + 1);
    list.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) list.push_back(static_cast<uint32_t>(firstCluster + i));
    byteCount = static_cast<uint32_t>(std::min<uint64_t>(list.size() * 4, UINT32_MAX));
    return list;
}

std::span<const uint8_t> ExfatFatCopyBytes(const ExfatEngineContext* ctx) {
    const uint8_t* d = ctx->FatFileHandle.Data();
    return d ? std::span<const uint8_t>(d, static_cast<size_t>(ctx->FatFileHandle.Size())) : std::span<const uint8_t>();
}

std::span<const uint8_t> ExfatClusterMapView(const ExfatEngineContext* ctx) {
    const uint8_t* d = ctx->ClusterMapHandle.Data();
    return d ? std::span<const uint8_t>(d, static_cast<size_t>(ctx->ClusterMapHandle.Size()))
             : std::span<const uint8_t>();
}

int ExfatRestoreWorkFiles(ExfatEngineContext* ctx, std::span<const uint8_t> fatBytes,
                          std::span<const uint8_t> clusterMapBytes) {
    ctx->FatFileHandle.Close();
    ctx->ClusterMapHandle.Close();
    ctx->ClusterMapBytes = 0;
    const uint64_t total = static_cast<uint64_t>(fatBytes.size()) + clusterMapBytes.size();
    if (!CreateWorkFile(ctx, ctx->FatFileHandle, "exFat.dat", total)) return 0;
    if (!ctx->FatFileHandle.Append(fatBytes.data(), fatBytes.size()) || !ctx->FatFileHandle.Map(false)) {
        ReportWorkFileFailure(ctx, "Cannot write the work file " + ctx->FatFileHandle.Path().string());
        ctx->FatFileHandle.Close();
        return 0;
    }
    if (!CreateWorkFile(ctx, ctx->ClusterMapHandle, "ClusterMap.dat", total)) return 0;
    if (!ctx->ClusterMapHandle.Append(clusterMapBytes.data(), clusterMapBytes.size()) ||
        !ctx->ClusterMapHandle.Map(true)) {
        ReportWorkFileFailure(ctx, "Cannot write the work file " + ctx->ClusterMapHandle.Path().string());
        ctx->ClusterMapHandle.Close();
        return 0;
    }
    ctx->ClusterMapBytes = static_cast<uint32_t>(std::min<size_t>(clusterMapBytes.size(), UINT32_MAX));
    return 1;
}

int ExfatRestoreWorkFilesFrom(ExfatEngineContext* ctx, uint64_t fatBytes, uint64_t mapBytes, uint32_t clusterMapBytes,
                              const std::function<bool(std::span<uint8_t>)>& read) {
    ctx->FatFileHandle.Close();
    ctx->ClusterMapHandle.Close();
    ctx->ClusterMapBytes = 0;
    const uint64_t total = fatBytes + mapBytes;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{1} << 20)));
    auto fill = [&](WorkFile& file, const char* name, uint64_t bytes, bool writable) {
        if (bytes == 0) return true;
        if (!CreateWorkFile(ctx, file, name, total)) return false;
        for (uint64_t left = bytes; left != 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            if (!read(std::span<uint8_t>(piece.data(), n))) {
                Log(ctx, "The saved " + std::string(name) + " is incomplete.");
                return false;
            }
            if (!file.Append(piece.data(), n)) {
                ReportWorkFileFailure(ctx, "Cannot write the work file " + file.Path().string());
                return false;
            }
            left -= n;
        }
        if (!file.Map(writable)) {
            ReportWorkFileFailure(ctx, "Cannot write the work file " + file.Path().string());
            return false;
        }
        return true;
    };
    if (!fill(ctx->FatFileHandle, "exFat.dat", fatBytes, false) ||
        !fill(ctx->ClusterMapHandle, "ClusterMap.dat", mapBytes, true)) {
        ctx->FatFileHandle.Close();
        ctx->ClusterMapHandle.Close();
        return 0;
    }
    ctx->ClusterMapBytes = mapBytes != 0 ? clusterMapBytes : 0;
    return 1;
}

}  // namespace morvane
