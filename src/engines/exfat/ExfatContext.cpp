// The exFAT context: creation from the chosen source, release, the boot
// sector, the geometry, the sector readers, restoring from saved scan
// information, and what every pass shares (log, progress, posting).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "device/DriveRecords.h"
#include "engines/exfat/ExfatEngine.h"
#include "formats/ExfatBootSector.h"
#include "platform/ByteReader.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::exfat {

// ------------------------------------------------------------------ work files

WorkFile::~WorkFile() { Close(); }

bool WorkFile::CreateInMemory(const char* name, std::string* error) {
    Close();
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::string("memory:") + name + ": " + std::strerror(errno);
        return false;
    }
    m_fd.Reset(fd);
    m_path = std::string("memory:") + name;
    m_size = 0;
    return true;
}

bool WorkFile::CreateInFolder(const std::filesystem::path& folder, const char* name, std::string* error) {
    Close();
    std::string why;
    const std::filesystem::path dir = MakePrivateDirIn(folder, "vornhal-exfat-", &why);
    if (dir.empty()) {
        if (error) *error = why;
        return false;
    }
    const std::filesystem::path path = dir / name;
    // O_EXCL in a folder only this process knows: never someone else's file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int openErrno = errno;
    if (fd >= 0) ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    if (fd < 0) {
        if (error) *error = path.string() + ": " + std::strerror(openErrno);
        return false;
    }
    m_fd.Reset(fd);
    m_path = path;
    m_size = 0;
    return true;
}

bool WorkFile::Append(const void* data, size_t bytes) {
    if (!m_fd.Valid() || m_map) return false;
    IoResult r = WriteFullAt(m_fd.Get(), m_size, data, bytes);
    m_size += r.bytes;
    return r.complete;
}

bool WorkFile::Map(bool writable) {
    if (!m_fd.Valid()) return false;
    m_writable = writable;
    if (m_size == 0) return true;  // nothing to map; readers see an empty file
    void* p = ::mmap(nullptr, m_size, writable ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED, m_fd.Get(), 0);
    if (p == MAP_FAILED) {
        Close();
        return false;
    }
    m_map = static_cast<uint8_t*>(p);
    return true;
}

void WorkFile::Close() {
    if (m_map) ::munmap(m_map, m_size);
    m_map = nullptr;
    m_fd.Reset();
    m_size = 0;
    m_writable = false;
}

// ------------------------------------------------------------------ lists

void FolderNodeList::Append(uint64_t firstCluster, int32_t itemId) {
    m_nodes.push_back({firstCluster, itemId});
    ++m_index[firstCluster];
}

void FolderNodeList::Clear() {
    m_nodes.clear();
    m_index.clear();
}

void CandidateNodeList::Append(const ExfatDirCandidate& c) {
    m_nodes.push_back(c);
    m_nodes.back().Dropped = false;
    ++m_index[c.FirstCluster];
    ++m_live;
}

bool CandidateNodeList::Contains(uint64_t firstCluster) const { return m_index.count(firstCluster) != 0; }

bool CandidateNodeList::Drop(uint64_t firstCluster) {
    auto it = m_index.find(firstCluster);
    if (it == m_index.end()) return false;
    for (auto& n : m_nodes) {
        if (n.Dropped || n.FirstCluster != firstCluster) continue;
        n.Dropped = true;
        if (--it->second == 0) m_index.erase(it);
        --m_live;
        return true;
    }
    return false;
}

void CandidateNodeList::Clear() {
    m_nodes.clear();
    m_index.clear();
    m_live = 0;
}

// ------------------------------------------------------------------ shared helpers

const std::string& Str(unsigned id) { return LoadString(id); }

void FirstItemStep(ExfatEngineContext* ctx) {
    IScanProgress& p = ProgressOf(ctx);
    p.SetMainRange(0, 100000);
    p.SetMainStep(1);
    ctx->EntryCount += 1;
    ctx->FolderCount += 1;
    ctx->Sink->NewRoot(0);
    ctx->UpdateStatus();
}

FoundHandle SendItem(ExfatEngineContext* ctx, FoundItem& item, std::u16string_view name) {
    // Every file is filed as one, whatever its archive bit says, so that it
    // is counted, marked and saved.
    if (!(item.attr & FOUND_ATTR_FOLDER)) item.attr |= FOUND_ATTR_FILE;
    const FoundHandle h = ctx->Sink->File(item, name);
    ctx->UpdateStatus();
    ctx->ShowEntryCount();
    return h;
}

void ShowError(ExfatEngineContext* ctx, unsigned stringId) {
    if (IQuestionSink* q = ctx->Sink->Questions()) q->Ask(Str(stringId), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    Log(ctx, Str(stringId));
}

// ------------------------------------------------------------------ context

int ExfatInitContext(ExfatEngineContext* ctx) {
    ProgressOf(ctx).SetMainPos(0);
    const DriveFacts& drive = ctx->Drive;
    if (drive.chosen && !IsDiskLikeKind(drive.kind)) {
        if (const std::optional<VolumeFacts>& v = drive.volume) {
            // The volume is read from its first sector on.
            ctx->VolumeSectors = v->sectorCount;
            ctx->SourceSectors = v->sectorCount;
            ctx->EndDiskSector = v->endSector;
            ctx->FsCode = v->fsCode;
            ctx->BitmapCluster = 2;
            ctx->Sink->ContextReady();
        }
    }
    ctx->RawProbe = std::make_unique<RawProbeContext>();
    return 1;
}

void ExfatFreeContext(ExfatEngineContext* ctx) {
    if (!ctx) return;
    ctx->RawProbe.reset();
    ctx->FolderList.Clear();
    ctx->CandidateList.Clear();
    ctx->RawFolderList.clear();
    ctx->PendingFolders.clear();
    ctx->FatFileHandle.Close();
    ctx->ClusterMapHandle.Close();
    ctx->WorkFilesFailed = false;
}

int ExfatParseBootSector(std::span<const uint8_t> b, ExfatEngineContext* ctx) {
    ctx->FsCode = FS_CODE_EXFAT;
    const exfatboot::Boot boot = exfatboot::ReadBoot(b);
    // Every size in 512-byte units, the unit the engine reads in, whatever
    // sector size the volume states.
    const uint64_t volumeLength = boot.VolumeLength512();
    const uint64_t fatOffset = boot.FatOffset512();
    const uint64_t fatLength = boot.FatLength512();
    const uint32_t clusterCount = boot.clusterCount;
    const uint32_t rootCluster = boot.rootCluster;
    ctx->VolumeSectorBytes = static_cast<uint32_t>(boot.UnitsPerSector() * kSector);
    ctx->VolumeSectors = volumeLength;
    ctx->FatOffset = static_cast<uint32_t>(std::min<uint64_t>(fatOffset, UINT32_MAX));
    ctx->FatLength = static_cast<uint32_t>(std::min<uint64_t>(fatLength, UINT32_MAX));
    ctx->ClusterCount = clusterCount;
    ctx->RootCluster = rootCluster;
    if (volumeLength == 0 || clusterCount == 0 || fatOffset > UINT32_MAX || fatLength > UINT32_MAX) return 0;
    // The derived rule: length / clusters, and the first multiple of the FAT
    // offset after the first FAT.
    const uint64_t derivedSpc = volumeLength / clusterCount;
    ctx->SectorsPerCluster = static_cast<uint32_t>(std::min<uint64_t>(derivedSpc, UINT32_MAX));
    ctx->DataStartSector = 0;
    if (fatOffset != 0) ctx->DataStartSector = ((fatLength + fatOffset - 1) / fatOffset + 1) * fatOffset;
    // The derived rule is wrong on small volumes (an 8 MiB volume gives 10
    // sectors per cluster instead of 8). Where the boot sector's own cluster
    // size and heap offset are consistent with the volume, they win.
    if (boot.HeapFits()) {
        ctx->SectorsPerCluster = static_cast<uint32_t>(boot.Sectors512PerCluster());
        ctx->DataStartSector = boot.HeapOffset512();
    }
    ctx->EndDiskSector = ctx->StartOnDisk() + volumeLength;
    ctx->StartItemIds(rootCluster == 0 || rootCluster > 0x7FFFFFF0u ? 5 : static_cast<int32_t>(rootCluster + 1));
    return 1;
}

std::string ExfatGeometryProblem(const ExfatEngineContext* ctx) {
    if (ctx->VolumeSectors == 0 || ctx->ClusterCount == 0) return "the volume length or the cluster count is 0";
    if (ctx->FatOffset == 0) return "the FAT offset is 0";
    if (ctx->FatLength == 0) return "the FAT length is 0";
    if (ctx->SectorsPerCluster == 0) return "the cluster size is 0";
    if (ctx->SectorsPerCluster > kMaxSectorsPerCluster) return "the cluster size is above 32 MiB";
    if (static_cast<uint64_t>(ctx->FatOffset) + ctx->FatLength > ctx->VolumeSectors)
        return "the FAT lies past the volume's end";
    if (ctx->ClusterCount > 0xFFFFFFF5u) return "the cluster count is above the exFAT limit";
    if (ctx->DataStartSector >= ctx->VolumeSectors) return "the cluster heap starts past the volume's end";
    return {};
}

// ------------------------------------------------------------------ restore

int ExfatRestoreContext(ExfatEngineContext* ctx, std::span<uint8_t> h, SavedScanIn& in) {
    namespace sh = scaninfo_header;
    if (h.size() < kScanInfoHeaderSize) return 0;
    ctx->EndDiskSector = bytes::Le64(h, sh::kRangeEnd);
    ctx->VolumeSectors = bytes::Le64(h, sh::kTotalSectors);
    ctx->FsCode = h[sh::kFsCode];
    ctx->SectorsPerCluster = bytes::Le16(h, sh::kSectorsPerCluster16);
    ctx->RootCluster = bytes::Le32(h, sh::kRootCluster);
    ctx->ClusterMapBytes = bytes::Le32(h, sh::kClusterMapBytes);
    ctx->FatLength = bytes::Le32(h, sh::kFatLength);
    ctx->FatMode = h[sh::kFatMode];
    ctx->FatOffset = bytes::Le32(h, sh::kExfatFatOffset);
    ctx->ClusterCount = bytes::Le32(h, sh::kExfatClusterCount);
    ctx->EntryCount = ctx->FolderCount = ctx->FileCount = 0;
    ctx->TotalBytes = 0;
    ctx->StartItemIds(5);
    // The heap the scan read by; a file written before the header recorded
    // it: the derived rule (a zero FAT offset leaves it 0 and the readers
    // refuse the geometry), which ExfatReadScanInfo may still correct.
    ctx->DataStartSector = bytes::Le32(h, sh::kExfatHeapOffset);
    if (ctx->DataStartSector == 0 && ctx->FatOffset != 0)
        ctx->DataStartSector =
            (static_cast<uint64_t>((ctx->FatLength + static_cast<uint64_t>(ctx->FatOffset) - 1) / ctx->FatOffset) + 1) *
            ctx->FatOffset;
    // The disk may carry another number than when the scan was saved: read
    // from where it is now.
    SavedSource source = in.LocateSource(h, EngineKind::Exfat);
    ctx->Sink->ContextReady();
    if (source.search == SavedSourceSearch::NotFound) {
        ShowError(ctx, IDS_SOURCE_DRIVE_NOT_FOUND);
        return 0;
    }
    ctx->SetVolume(std::move(source.volume));
    ctx->FirstSourceSector = source.firstSector;
    return 1;
}

}  // namespace morvane::exfat

// ------------------------------------------------------------------ readers (public)

namespace morvane {

using namespace exfat;

uint64_t ExfatDataStartSector(const ExfatEngineContext* ctx) { return ctx->DataStartSector; }

// The engine's one cluster rule: cluster 2 starts the heap; clusters 0 and 1
// do not exist and have no sector, nor has one whose sector cannot be
// numbered in 64 bits.
std::optional<uint64_t> ExfatEngineContext::ClusterToSector(uint64_t cluster) const {
    if (cluster < 2) return std::nullopt;
    const uint64_t index = cluster - 2;
    if (SectorsPerCluster != 0 && index > (UINT64_MAX - DataStartSector) / SectorsPerCluster) return std::nullopt;
    return DataStartSector + index * SectorsPerCluster;
}

}  // namespace morvane
