#include "device/SourceKinds.h"
#include "lostvol/LostVolumeSearch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "platform/RawDevice.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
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

CThreadForSearchVolume::CThreadForSearchVolume(AppState& app, ILostSearchProgress& progress)
    : m_app(app), m_progress(progress), m_szImagePath(app.scaninfo.m_strScanInfoPath) {}

CThreadForSearchVolume::~CThreadForSearchVolume() = default;

namespace {

const DiskDetail* SearchedDiskDetail(const AppState& app) {
    const DriveNode* node = app.source.m_pCurrentDrive;
    return node != nullptr ? node->Disk() : nullptr;
}

}  // namespace

void CThreadForSearchVolume::Run() {
    m_app.scan.m_bScanRunning = 1;
    m_app.scan.m_bAbort = 0;
    m_app.scan.m_bScanHasResults = 0;
    if (m_bImage == 0) {
        if (const DiskDetail* disk = SearchedDiskDetail(m_app)) m_nDrive = disk->driveByte;
    }
    GetSearchSourceSize();
    m_progress.SetPos(0);
    // The drive list changes only through this search until it ends.
    m_known.Clear();
    m_bKeepKnown = true;
    if (m_bDeep != 0) {
        DeepVolumeSearch();
    } else {
        QuickVolumeSearch();
    }
    m_bKeepKnown = false;
    m_known.Clear();
    CloseSource();
    OnScanFinished(m_app);
}

void CThreadForSearchVolume::BeginSearch() {
    m_app.scan.m_bScanRunning = 1;
    m_app.scan.m_bAbort = 0;
    m_app.scan.m_bScanHasResults = 0;
    // The totals of the last scan (the status line's and the saver's) go with its engine context.
    m_app.scan.m_llScanCounter = 0;
    if (m_app.scan.m_pFoundList) {
        for (int view = 0; view < 3; ++view) m_app.scan.m_pFoundList->SetMarkedCounts(view, MarkedCounts{});
    }
    m_app.scan.m_pEngineContext.reset();
    m_app.scan.m_bEngineContextReady = 0;
    FreeWorkLists(m_app);
    m_app.AddLog(LoadString(IDS_SEARCHING_VOLUME), true);
    m_app.AddLog(LoadString(IDS_PROCESS_STARTED));
    m_app.AddLog(LoadString(IDS_STARTED_ON) + ScanSink::LogTime());
}

void CThreadForSearchVolume::LogSearchEnd() {
    if (m_app.scan.m_bAbort != 0) {
        m_app.AddLog(LoadString(IDS_PROCESS_ABORTED_BY_USER));
        m_app.AddLog(LoadString(IDS_ABORTED_ON) + ScanSink::LogTime());
    } else {
        m_app.AddLog(LoadString(IDS_PROCESS_COMPLETED));
        m_app.AddLog(LoadString(IDS_COMPLETED_ON) + ScanSink::LogTime());
    }
}

// ---- source -------------------------------------------------------------------------

void CThreadForSearchVolume::GetSearchSourceSize() {
    if (m_sourceOverride && m_sourceOverride->SectorCount() != 0) {
        m_llSectors = m_sourceOverride->SectorCount();
        return;
    }
    if (m_bImage != 0) {
        if (!m_sourceOverride) {
            if (!m_reader) ReadSectors(0, 0, nullptr);  // opens the file
            if (m_reader && m_reader->image) m_llSectors = m_reader->image->size / 512;
        }
        return;
    }
    if (const DiskDetail* disk = SearchedDiskDetail(m_app)) m_llSectors = disk->sectorCount;
}

void CThreadForSearchVolume::CloseSource() { m_reader.reset(); }

bool CThreadForSearchVolume::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
    if (!m_reader) {
        m_reader = std::make_unique<Reader>();
        if (m_sourceOverride) {
            m_reader->source = m_sourceOverride;
            m_reader->limit = m_sourceOverride->SectorCount();
        } else if (m_bImage != 0) {
            m_reader->image = OpenRawDevice(m_szImagePath, DeviceAccess::ReadOnly);
            if (m_reader->image) m_reader->limit = m_reader->image->size / 512;
        } else if (const DiskDetail* disk = SearchedDiskDetail(m_app)) {
            m_reader->source = MakeDriveSource(m_app.source.m_nSourceKind, m_nDrive);
            m_reader->limit = m_reader->source->SectorCount() != 0 ? m_reader->source->SectorCount()
                                                                   : disk->sectorCount;
            if (m_app.source.m_nSourceKind == SOURCE_LOCAL) {
                const DeviceRoute route = ResolveDriveByte(m_nDrive);
                if (route.valid) {
                    m_reader->extents = OpenRawDevice(route.path, DeviceAccess::ReadOnly);
                    m_reader->routeOffset = route.offset;
                }
            }
        }
        if (m_reader->limit == 0 && m_sourceOverride && m_llSectors != 0) m_reader->limit = m_llSectors;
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
    if (m_bImage != 0) return NODE_IMAGE_LOST_QUICK;
    if (m_app.source.m_nSourceKind == SOURCE_RAID) return NODE_RAID_LOST_QUICK;
    if (m_app.source.m_nSourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_QUICK;
    return NODE_LOST_QUICK;
}

uint8_t CThreadForSearchVolume::DeepKind() const {
    if (m_bImage != 0) return NODE_IMAGE_LOST_DEEP;
    if (m_app.source.m_nSourceKind == SOURCE_RAID) return NODE_RAID_LOST_DEEP;
    if (m_app.source.m_nSourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_DEEP;
    return NODE_LOST_DEEP;
}

uint8_t CThreadForSearchVolume::DiskByte() const { return m_bImage != 0 ? DISK_BYTE_LOST_IN_IMAGE : m_nDrive; }

uint64_t CThreadForSearchVolume::DiskSectorCount() const {
    const DiskDetail* disk = SearchedDiskDetail(m_app);
    return disk != nullptr && disk->sectorCount != 0 ? disk->sectorCount : m_llSectors;
}

void CThreadForSearchVolume::VolumeAccepted(DriveNode& node) {
    const uint32_t number = ++m_app.scaninfo.m_nLostVolumeCount;
    const VolumeDetail* volume = node.Volume();
    const uint64_t start = volume != nullptr ? volume->startSector : 0;
    m_app.AddLog("Volume: " + (" " + std::to_string(number) + " "));
    m_app.AddLog("Found at sector no." + (" " + std::to_string(start) + " "));
    if (VolumeDetail* v = node.Volume()) {
        v->rootPath = LoadString(IsDeepLostKind(node.kind) ? IDS_ADV_VOL : IDS_STD_VOL) + " " + std::to_string(number) +
                      " ";
    }
    m_app.scaninfo.m_bLostListSaved = 0;
    m_progress.VolumeFound(node);
}

KnownLostVolumes& CThreadForSearchVolume::Known() {
    if (!m_bKeepKnown) m_known.Clear();
    m_known.CatchUp(m_app.source.m_pDriveList);
    return m_known;
}

DriveNode* AppendLostVolumeNode(CThreadForSearchVolume& thread, uint8_t kind, VolumeDetail detail) {
    AppState& app = thread.m_app;
    KnownLostVolumes& known = thread.Known();
    DriveNode* tail = known.Tail();
    auto* node = new DriveNode;
    node->id = tail != nullptr ? tail->id + 1 : 0;
    node->kind = kind;
    node->flags = 0;
    if (thread.m_bImage != 0) node->imagePath = thread.m_szImagePath;
    node->detail = std::move(detail);
    node->next = nullptr;
    if (tail != nullptr) {
        tail->next = node;
    } else {
        app.source.m_pDriveList = node;
    }
    known.CatchUp(app.source.m_pDriveList);
    app.source.m_pDriveCursor = node;
    return node;
}

}  // namespace morvane
