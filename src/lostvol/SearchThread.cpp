#include "device/SourceKinds.h"
#include "lostvol/LostVolumeSearch.h"

#include <cstring>
#include <string>

#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanSink.h"

namespace morvane {

namespace {

// What a search without a source reads from: nothing.
class NoSearchSource final : public BlockSource {
public:
    bool Read(uint64_t, void*, uint32_t) override { return false; }
};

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
    GetSearchSourceSize();
    m_progress.SetPos(0);
    // The drive list changes only through this search until it ends. What
    // earlier searches listed is set apart: this search looks at the disk
    // as if nothing were listed, and lists none of it twice.
    m_listedBefore.Clear();
    m_listedBefore.CatchUp(DriveList());
    m_known.Clear();
    m_known.StartAfter(m_listedBefore.Tail());
    m_lastAccepted = nullptr;
    m_bKeepKnown = true;
    m_unreadable.Clear();
    if (m_request.deep) {
        DeepVolumeSearch();
    } else {
        QuickVolumeSearch();
    }
    // What the sectors that could not be read hold was not searched.
    if (m_unreadable.Sectors() != 0) Log(UnreadableSectorsLine(m_unreadable.Sectors()));
    m_bKeepKnown = false;
    m_known.Clear();
    m_listedBefore.Clear();
    m_lastAccepted = nullptr;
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

void CThreadForSearchVolume::GetSearchSourceSize() { m_llSectors = m_request.sectors; }

void CThreadForSearchVolume::CloseSource() {
    m_request.source.reset();
    m_readLimit.reset();
}

uint64_t CThreadForSearchVolume::ReadLimit() {
    if (!m_readLimit) {
        const uint64_t known = m_request.source ? m_request.source->SectorCount() : 0;
        m_readLimit = known != 0 ? known : m_request.sectors;
    }
    return *m_readLimit;
}

SpanRead CThreadForSearchVolume::ReadSpan(uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors) {
    // Nothing is asked past the source's end (its own count when it knows
    // it, else the request's), nor of a source that is not there.
    static NoSearchSource none;
    if (!m_request.source) return morvane::ReadSpan(none, sector, count, buffer, unitSectors, m_unreadable, 0);
    const uint64_t limit = ReadLimit();
    return morvane::ReadSpan(*m_request.source, sector, count, buffer, unitSectors, m_unreadable,
                             limit != 0 ? limit : UINT64_MAX);
}

bool CThreadForSearchVolume::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
    return ReadSpan(sector, count, buffer, count).Whole();
}

uint64_t CThreadForSearchVolume::NextDataSector(uint64_t sector, uint64_t end) {
    return m_request.source ? m_request.source->NextData(sector, end) : sector;
}

// ---- what the checks and the rebuild need ---------------------------------------

uint8_t CThreadForSearchVolume::QuickKind() const {
    if (m_request.identity.fromImage) return NODE_IMAGE_LOST_QUICK;
    if (m_request.sourceKind == SOURCE_RAID) return NODE_RAID_LOST_QUICK;
    if (m_request.sourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_QUICK;
    return NODE_LOST_QUICK;
}

uint8_t CThreadForSearchVolume::DeepKind() const {
    if (m_request.identity.fromImage) return NODE_IMAGE_LOST_DEEP;
    if (m_request.sourceKind == SOURCE_RAID) return NODE_RAID_LOST_DEEP;
    if (m_request.sourceKind == SOURCE_REMOTE) return NODE_REMOTE_LOST_DEEP;
    return NODE_LOST_DEEP;
}

uint8_t CThreadForSearchVolume::DiskByte() const {
    return m_request.identity.fromImage ? DISK_BYTE_LOST_IN_IMAGE : m_request.identity.driveByte;
}

uint64_t CThreadForSearchVolume::DiskSectorCount() const {
    return m_request.diskSectors != 0 ? m_request.diskSectors : m_llSectors;
}

void CThreadForSearchVolume::VolumeAccepted(DriveNode& node) {
    if (const VolumeDetail* v = node.Volume();
        m_bKeepKnown && v != nullptr &&
        m_listedBefore.Find(v->fsCode, v->startSector, LostVolumeSource(node), SizeKeyOf(*v)) == &node)
        return;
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
    if (thread.m_bKeepKnown) {
        if (DriveNode* listed = thread.m_listedBefore.Find(detail.fsCode, detail.startSector, thread.FindsSource(),
                                                           SizeKeyOf(detail))) {
            known.Add(*listed);
            thread.m_lastAccepted = listed;
            return listed;
        }
    }
    DriveNode* tail = known.Tail();
    auto* node = new DriveNode;
    node->id = tail != nullptr ? tail->id + 1 : 0;
    node->kind = kind;
    node->flags = 0;
    node->imagePath = thread.ImagePathOfFinds();
    node->detail = std::move(detail);
    node->next = nullptr;
    thread.m_request.hooks.append(tail, node);
    known.CatchUp(thread.DriveList());
    thread.m_lastAccepted = node;
    return node;
}

}  // namespace morvane
