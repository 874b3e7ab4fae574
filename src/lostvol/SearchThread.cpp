#include "device/SourceKinds.h"
#include "lostvol/LostVolumeSearch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "platform/RawDevice.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanSink.h"

namespace morvane {

// The open source of one search: the override, the image file or the drive.
// It is opened once, on the first read (or when the size is asked), so that a
// search does not reopen its source for every sector.
struct CThreadForSearchVolume::Reader {
    std::shared_ptr<BlockSource> source;  // override or drive
    std::unique_ptr<DeviceHandle> image;  // image file
    uint64_t limit = 0;                   // sectors the source holds; 0 = unknown
    // The local drive's device or file, opened only to ask where its holes
    // are (a sparse image file attached as a disk); at routeOffset bytes.
    std::unique_ptr<DeviceHandle> extents;
    uint64_t routeOffset = 0;
};

namespace {

ILostSearchProgress& ProgressOf(const LostVolumeSearchRequest& request) {
    static NullLostSearchProgress none;
    return request.progress != nullptr ? *request.progress : none;
}

}  // namespace

CThreadForSearchVolume::CThreadForSearchVolume(LostVolumeSearchRequest request)
    : m_request(std::move(request)), m_progress(ProgressOf(m_request)) {
    m_running = m_request.running != nullptr ? m_request.running : &m_ownRunning;
    m_abort = m_request.abort != nullptr ? m_request.abort : &m_ownAbort;
    m_hasResults = m_request.hasResults != nullptr ? m_request.hasResults : &m_ownHasResults;
}

CThreadForSearchVolume::~CThreadForSearchVolume() = default;

LostVolumeSearchResult CThreadForSearchVolume::Run() {
    *m_running = 1;
    *m_abort = 0;
    *m_hasResults = 0;
    m_found.clear();
    m_stopped = false;
    if (!m_request.image && m_request.disk) m_nDrive = m_request.disk->driveByte;
    GetSearchSourceSize();
    m_progress.SetPos(0);
    // The drive list changes only through this search until it ends.
    m_known.Clear();
    m_bKeepKnown = true;
    if (m_request.deep) {
        DeepVolumeSearch();
    } else {
        QuickVolumeSearch();
    }
    m_bKeepKnown = false;
    m_known.Clear();
    CloseSource();
    LostVolumeSearchResult result;
    result.found = std::move(m_found);
    result.sectors = m_llSectors;
    result.aborted = m_stopped;
    if (m_request.hooks.finished) m_request.hooks.finished();
    return result;
}

void CThreadForSearchVolume::Log(std::string_view text, bool heading) {
    if (m_request.hooks.log) m_request.hooks.log(text, heading);
}

void CThreadForSearchVolume::BeginSearch() {
    *m_running = 1;
    *m_abort = 0;
    *m_hasResults = 0;
    if (m_request.hooks.releaseScan) m_request.hooks.releaseScan();
    Log(LoadString(IDS_SEARCHING_VOLUME), true);
    Log(LoadString(IDS_PROCESS_STARTED));
    Log(LoadString(IDS_STARTED_ON) + ScanSink::LogTime());
}

void CThreadForSearchVolume::LogSearchEnd() {
    m_stopped = Aborted();
    if (m_stopped) {
        Log(LoadString(IDS_PROCESS_ABORTED_BY_USER));
        Log(LoadString(IDS_ABORTED_ON) + ScanSink::LogTime());
    } else {
        Log(LoadString(IDS_PROCESS_COMPLETED));
        Log(LoadString(IDS_COMPLETED_ON) + ScanSink::LogTime());
    }
}

// ---- source -------------------------------------------------------------------------

void CThreadForSearchVolume::GetSearchSourceSize() {
    const std::shared_ptr<BlockSource>& override = m_request.sourceOverride;
    if (override && override->SectorCount() != 0) {
        m_llSectors = override->SectorCount();
        return;
    }
    if (m_request.image) {
        if (!override) {
            if (!m_reader) ReadSectors(0, 0, nullptr);  // opens the file
            if (m_reader && m_reader->image) m_llSectors = m_reader->image->size / 512;
        }
        return;
    }
    if (m_request.disk) m_llSectors = m_request.disk->sectorCount;
}

void CThreadForSearchVolume::CloseSource() { m_reader.reset(); }

bool CThreadForSearchVolume::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
    if (!m_reader) {
        m_reader = std::make_unique<Reader>();
        const std::shared_ptr<BlockSource>& override = m_request.sourceOverride;
        if (override) {
            m_reader->source = override;
            m_reader->limit = override->SectorCount();
        } else if (m_request.image) {
            m_reader->image = OpenRawDevice(m_request.imagePath, DeviceAccess::ReadOnly);
            if (m_reader->image) m_reader->limit = m_reader->image->size / 512;
        } else if (m_request.disk && m_request.openSource) {
            m_reader->source = m_request.openSource(m_nDrive);
            const uint64_t known = m_reader->source ? m_reader->source->SectorCount() : 0;
            m_reader->limit = known != 0 ? known : m_request.disk->sectorCount;
            if (m_request.sourceKind == SOURCE_LOCAL) {
                const DeviceRoute route = ResolveDriveByte(m_nDrive);
                if (route.valid) {
                    m_reader->extents = OpenRawDevice(route.path, DeviceAccess::ReadOnly);
                    m_reader->routeOffset = route.offset;
                }
            }
        }
        if (m_reader->limit == 0 && override && m_llSectors != 0) m_reader->limit = m_llSectors;
    }
    if (buffer == nullptr || count == 0) return count == 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t bytes = static_cast<size_t>(count) * 512;
    // What is not read is zeros (the buffer is cleared only where no read lands).
    auto unread = [out, bytes](uint64_t fromSector) {
        std::memset(out + fromSector * 512, 0, bytes - static_cast<size_t>(fromSector) * 512);
        return false;
    };
    if (count > UINT32_MAX / 512) return unread(0);  // one transfer carries at most 4 GiB
    if (!m_reader->source && !m_reader->image) return unread(0);
    if (sector > UINT64_MAX / 512) return unread(0);

    // Only what lies before a known end is read; the rest stays zeros.
    uint64_t avail = count;
    bool whole = true;
    if (m_reader->limit != 0) {
        if (sector >= m_reader->limit) return unread(0);
        if (m_reader->limit - sector < avail) {
            avail = m_reader->limit - sector;
            whole = false;
            unread(avail);
        }
    }
    auto readRange = [this, out, sector](uint64_t first, uint64_t n) {
        uint8_t* dst = out + (first - sector) * 512;
        const size_t len = static_cast<size_t>(n) * 512;
        bool ok = false;
        if (m_reader->image) {
            ok = ReadAt(*m_reader->image, first * 512, dst, len).complete;
        } else {
            ok = m_reader->source->Read(first, dst, static_cast<uint32_t>(len));
        }
        if (!ok) std::memset(dst, 0, len);  // never the stale bytes of a failed read
        return ok;
    };
    if (readRange(sector, avail)) return whole;
    // Salvage the readable sectors of a failed multi-sector read.
    if (avail > 1) {
        for (uint64_t i = 0; i < avail; ++i) readRange(sector + i, 1);
    }
    return false;
}

uint64_t CThreadForSearchVolume::NextDataSector(uint64_t sector, uint64_t end) {
    if (!m_reader) ReadSectors(0, 0, nullptr);  // opens the source
    const DeviceHandle* file = m_reader->image ? m_reader->image.get() : m_reader->extents.get();
    if (file == nullptr || file->isBlockDevice || sector >= end) return sector;
    const uint64_t base = m_reader->image ? 0 : m_reader->routeOffset;
    if (sector > (static_cast<uint64_t>(INT64_MAX) - base) / 512) return sector;
    const off_t data = ::lseek(file->Fd(), static_cast<off_t>(base + sector * 512), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : sector;  // ENXIO: nothing but hole up to the end of the file
    const uint64_t at = (static_cast<uint64_t>(data) - base) / 512;
    return std::clamp(at, sector, end);
}

// ---- what the checks and the rebuild need ---------------------------------------

uint8_t CThreadForSearchVolume::QuickKind() const {
    if (m_request.image) return NODE_IMAGE_LOST_QUICK;
    if (m_request.sourceKind == SOURCE_RAID) return NODE_RAID_LOST_QUICK;
    if (m_request.sourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_QUICK;
    return NODE_LOST_QUICK;
}

uint8_t CThreadForSearchVolume::DeepKind() const {
    if (m_request.image) return NODE_IMAGE_LOST_DEEP;
    if (m_request.sourceKind == SOURCE_RAID) return NODE_RAID_LOST_DEEP;
    if (m_request.sourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_DEEP;
    return NODE_LOST_DEEP;
}

uint8_t CThreadForSearchVolume::DiskByte() const { return m_request.image ? DISK_BYTE_LOST_IN_IMAGE : m_nDrive; }

uint64_t CThreadForSearchVolume::DiskSectorCount() const {
    return m_request.disk && m_request.disk->sectorCount != 0 ? m_request.disk->sectorCount : m_llSectors;
}

void CThreadForSearchVolume::VolumeAccepted(DriveNode& node) {
    const uint32_t number = m_request.hooks.countVolume ? m_request.hooks.countVolume() : ++m_ownCount;
    const VolumeDetail* volume = node.Volume();
    const uint64_t start = volume != nullptr ? volume->startSector : 0;
    Log("Volume: " + (" " + std::to_string(number) + " "));
    Log("Found at sector no." + (" " + std::to_string(start) + " "));
    if (VolumeDetail* v = node.Volume()) {
        v->rootPath = LoadString(IsDeepLostKind(node.kind) ? IDS_ADV_VOL : IDS_STD_VOL) + " " + std::to_string(number) +
                      " ";
    }
    if (m_request.hooks.listChanged) m_request.hooks.listChanged();
    m_found.push_back(&node);
    m_progress.VolumeFound(node);
}

DriveNode* CThreadForSearchVolume::DriveList() const {
    return m_request.hooks.driveList ? m_request.hooks.driveList() : nullptr;
}

KnownLostVolumes& CThreadForSearchVolume::Known() {
    if (!m_bKeepKnown) m_known.Clear();
    m_known.CatchUp(DriveList());
    return m_known;
}

DriveNode* AppendLostVolumeNode(CThreadForSearchVolume& thread, uint8_t kind, VolumeDetail detail) {
    KnownLostVolumes& known = thread.Known();
    DriveNode* tail = known.Tail();
    auto* node = new DriveNode;
    node->id = tail != nullptr ? tail->id + 1 : 0;
    node->kind = kind;
    node->flags = 0;
    if (thread.m_request.image) node->imagePath = thread.m_request.imagePath;
    node->detail = std::move(detail);
    node->next = nullptr;
    thread.m_request.hooks.append(tail, node);
    known.CatchUp(thread.DriveList());
    return node;
}

}  // namespace morvane
