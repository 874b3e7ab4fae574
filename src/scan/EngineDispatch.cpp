/*
 * Turns a scan request into calls on one of three engines. ChooseScanDispatch picks a context and
 * a task, EngineKindOf and RegisteredEngine lead to the factory, and EngineCanRun must approve the
 * task before RunEngineTask sets the context up and runs it. The base context supplies the
 * engines' reads, and these share one set of unreadable sectors with the format probes, so a
 * sector that fails on both paths is counted once. The constructor and Setup both fill Sink and
 * the volume, which is why the functions here use them without a null test.
 */
#include "scan/EngineDispatch.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "device/DriveRecords.h"
#include "device/SourceIdentity.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

// Held for each access to g_engines; RegisteredEngine returns a copy of the pointer, so the
// factory itself runs outside the lock.
std::mutex g_engineMutex;
// One slot for each EngineKind, null until registered. IndexOf uses the enum's value unchecked, so
// a new kind needs a larger array.
std::array<EngineFactory, 3> g_engines{};

size_t IndexOf(EngineKind kind) { return static_cast<size_t>(kind); }

// The volume of a context that reads nothing: it holds no state of a
// context, so every context shares it and making a context (the fuzz
// targets make one per input) allocates nothing for it.
std::shared_ptr<VolumeSource> NoVolume() {
    // A function-local static is initialised once even when several threads make their first
    // context together.
    static const std::shared_ptr<VolumeSource> none = OpenVolume({}, nullptr);
    return none;
}

constexpr uint32_t kSectorBytes = 512;

}  // namespace

// The null sink and the empty volume make a context usable before Setup. m_range stays null until
// then, and TurnToSectorRange would give the empty volume.
EngineContext::EngineContext(EngineKind kind)
    : Sink(std::make_shared<NullScanSink>()), m_kind(kind), m_volume(NoVolume()) {}

void EngineContext::Setup(const EngineSetup& setup) {
    Sink = setup.sink ? setup.sink : std::make_shared<NullScanSink>();
    SetVolume(setup.volume);
    // Only stored here: reads keep going to the volume until TurnToSectorRange switches over.
    m_range = setup.range;
    Drive = setup.drive;
}

void EngineContext::SetVolume(std::shared_ptr<VolumeSource> volume) {
    // Without a volume: a drive that cannot be opened (every read fails).
    m_volume = volume ? std::move(volume) : NoVolume();
    // Taken again with each volume, because StartOnDisk adds it to a sector in the source's
    // numbering; an old origin would put the range at the wrong place on the disk.
    DiskOrigin = m_volume->Origin();
}

// Null means that the engine has no reader, so callers must test for it. The body stands here
// because destroying a unique_ptr needs the complete ItemDataReader type, which the header only
// declares.
std::unique_ptr<ItemDataReader> EngineContext::ItemData() { return nullptr; }

// ---------------------------------------------------------------- reads

bool EngineContext::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
    if (count == 0) return true;
    // The largest count is 8388607 sectors; one more would make 4294967296 bytes, which wraps to 0
    // in 32 bits.
    if (count > UINT32_MAX / kSectorBytes) return false;
    if (m_volume->Read(sector, buffer, count * kSectorBytes)) return true;
    // The span read tries again and halves the request down to the sectors
    // that cannot be read, so that one bad sector is counted as one (and
    // once), not as every sector the structure asked for.
    return ReadSpan(sector, count, buffer, 1).Whole();
}

SpanRead EngineContext::ReadSpan(uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors) {
    // The qualified name is needed: inside the class a plain ReadSpan finds the member and not the
    // free function.
    return morvane::ReadSpan(*m_volume, sector, count, buffer, unitSectors, m_unreadable);
}

bool EngineContext::ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer) {
    const std::optional<uint64_t> start = ClusterToSector(cluster);
    if (!start) return false;
    // While this is 0 the test below skips its division. Otherwise it refuses a cluster for which
    // cluster * spc + first would pass UINT64_MAX, before first is added to the start sector.
    const uint64_t spc = SectorsPerCluster;
    // A cluster whose sector cannot be numbered is refused (the volume
    // source refuses one beyond the disk's numbers).
    if (count > UINT32_MAX / kSectorBytes || (spc != 0 && cluster > (UINT64_MAX - first) / spc)) return false;
    return ReadSectors(*start + first, count, buffer);
}

bool EngineProbeReads::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    // A byte count that is not a whole number of sectors is refused, since the division below
    // would silently drop the rest.
    if (byteCount % kSectorBytes != 0) return false;
    return morvane::ReadSpan(m_ctx.m_volume->ForProbes(), sector, byteCount / kSectorBytes, buffer, 1,
                             m_ctx.m_unreadable)
        .Whole();
}

// The volume is asked afresh on each call, so SetVolume and TurnToSectorRange take effect here
// without making a new probe reader.
uint64_t EngineProbeReads::SectorCount() const { return m_ctx.m_volume->ForProbes().SectorCount(); }
uint32_t EngineProbeReads::SectorSize() const { return m_ctx.m_volume->ForProbes().SectorSize(); }
bool EngineProbeReads::Present() const { return m_ctx.m_volume->ForProbes().Present(); }
std::string EngineProbeReads::LocalPath() const { return m_ctx.m_volume->ForProbes().LocalPath(); }

// ---------------------------------------------------------------- counting

bool CountingEngineContext::GetTotals(EngineTotals& out) const {
    out.totalBytes = TotalBytes;
    out.deletedOnly = DeletedOnly;
    return true;
}

bool CountingEngineContext::GetCounters(EngineCounters& out) const {
    out = Counters();
    return true;
}

bool CountingEngineContext::SetCounters(const EngineCounters& c) {
    // Clamps before narrowing, so 3000000000 becomes 2147483647 and -1 becomes 0 instead of
    // wrapping. TotalBytes is assigned without this clamp.
    auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); };
    EntryCount = clamp(c.foundEntries);
    FolderCount = clamp(c.foundFolders);
    FileCount = clamp(c.foundFiles);
    TotalBytes = c.foundBytes;
    return true;
}

// Both GetCounters and UpdateStatus take their numbers from here, so the status line and the end
// of a scan agree.
EngineCounters CountingEngineContext::Counters() const {
    EngineCounters c;
    c.foundBytes = TotalBytes;
    c.foundFiles = FileCount;
    c.foundFolders = FolderCount;
    c.foundEntries = EntryCount;
    return c;
}

void CountingEngineContext::UpdateStatus() { Sink->ShowTotals(Counters()); }

void CountingEngineContext::ShowEntryCount() { Sink->ShowEntryCount(EntryCount); }

// ---------------------------------------------------------------- reporting

bool Aborted(ContextArg<const EngineContext> ctx) { return ctx->Sink->Aborted(); }

IScanProgress& ProgressOf(ContextArg<EngineContext> ctx) { return ctx->Sink->ProgressOrNone(); }

void Log(ContextArg<EngineContext> ctx, std::string_view text, bool heading) { ctx->Sink->Log(text, heading); }

void LogStageStart(ContextArg<EngineContext> ctx, unsigned titleId) { ctx->Sink->LogStageStart(titleId); }

void LogStageEnd(ContextArg<EngineContext> ctx, bool completedAsHeading) { ctx->Sink->LogStageEnd(completedAsHeading); }

void SetBusy(ContextArg<EngineContext> ctx, bool busy) { ctx->Sink->SetBusy(busy); }

// ANSWER_OK goes along as the answer for when no one can be asked, so a caller must be able to
// carry on unattended with OK.
int Ask(ContextArg<EngineContext> ctx, unsigned stringId, int picture, int style) {
    return ctx->Sink->Ask(stringId, picture, style, ANSWER_OK);
}

void ShowStage(ContextArg<EngineContext> ctx, const std::string& text) { ctx->Sink->ShowStage(text); }

void ShowPosition(ContextArg<EngineContext> ctx, const std::string& text) { ctx->Sink->ShowPosition(text); }

std::optional<EngineKind> EngineKindOf(ScanContextChoice c) {
    switch (c) {
    case ScanContextChoice::Fat: return EngineKind::Fat;
    case ScanContextChoice::Ntfs: return EngineKind::Ntfs;
    case ScanContextChoice::Exfat: return EngineKind::Exfat;
    // None and Optical have no engine, so the result must be tested before it is used to look up a
    // factory.
    default: return std::nullopt;
    }
}

void RegisterEngine(EngineKind kind, EngineFactory create) {
    std::lock_guard lock(g_engineMutex);
    // Registering a kind again replaces its earlier factory, and a null factory makes the kind
    // unavailable.
    g_engines[IndexOf(kind)] = create;
}

EngineFactory RegisteredEngine(EngineKind kind) {
    std::lock_guard lock(g_engineMutex);
    return g_engines[IndexOf(kind)];
}

void UnregisterAllEngines() {
    std::lock_guard lock(g_engineMutex);
    g_engines.fill(nullptr);
}

const char* EngineName(EngineKind kind) {
    switch (kind) {
    case EngineKind::Fat: return "FAT";
    case EngineKind::Ntfs: return "NTFS";
    case EngineKind::Exfat: return "exFAT";
    }
    // Reached only by a value outside the enum. With no default label, a compiler can warn when a
    // new kind has no case.
    return "?";
}

// ---------------------------------------------------------------- the choice

ScanDispatch ChooseScanDispatch(const ScanDispatchInput& in) {
    ScanDispatch d;
    if (in.scanMode == SCAN_SAVED_INFO) {
        // The context stays None although there is work to do, so a caller must look at the task
        // before it takes None for a failure.
        d.task = ScanTask::LoadScanInfo;
        return d;
    }
    if (in.scanMode == SCAN_OPTICAL) {
        d.context = ScanContextChoice::Optical;
        d.task = ScanTask::Optical;
        return d;
    }
    // Only an Advanced scan lets advanceFsChoice pick the engine; in the other modes the volume's
    // own code decides.
    const bool advanced = in.scanMode == SCAN_ADVANCED;
    // Raw Recovery of a disk-like node scans a sector range.
    const bool rangeRaw = in.scanMode == SCAN_RAW && ((in.hasNode && IsDiskLikeKind(in.nodeKind)) || in.photoVolume);
    // The context, first matching row wins; a node with a DiskDetail has no
    // file-system code and gets the FAT context.
    if (in.photoVolume || (in.hasNode && IsDiskKind(in.nodeKind))) {
        // This row comes before the choice is looked at, so an Advanced scan of a whole disk runs
        // as FAT even when SCAN_AS_NTFS was picked.
        d.context = ScanContextChoice::Fat;
    } else if (IsNtfsFsCode(in.fsCode)) {
        // An NTFS volume can be scanned as NTFS or FAT. SCAN_AS_EXFAT matches no branch and leaves
        // the context None.
        if (!advanced) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
    } else if (in.fsCode == FS_CODE_EXFAT) {
        // An exFAT volume accepts all three choices; any other value leaves the context None.
        if (!advanced) d.context = ScanContextChoice::Exfat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_EXFAT) d.context = ScanContextChoice::Exfat;
    } else {
        // Takes each code the rows above did not, so a volume of unknown kind gets the FAT context
        // outside Advanced scans.
        if (!advanced) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        // A volume of no known kind (its boot sector lost) may be an exFAT
        // one: the engine finds it by its backup boot region.
        else if (in.advanceFsChoice == SCAN_AS_EXFAT && in.fsCode == FS_CODE_RAW) d.context = ScanContextChoice::Exfat;
    }
    // A range scan needs the FAT context whatever the node's file system.
    if (rangeRaw) d.context = ScanContextChoice::Fat;
    // A refused choice ends here with both context and task None.
    if (d.context == ScanContextChoice::None) return d;
    switch (in.scanMode) {
    case SCAN_RAW: d.task = rangeRaw ? ScanTask::RangeRaw : ScanTask::Raw; break;
    case SCAN_QUICK: d.task = ScanTask::Quick; break;
    // Style 1 alone selects the quick scan; any other value gives the deep one.
    case SCAN_DELETED: d.task = in.deletedScanStyle == 1 ? ScanTask::QuickDeleted : ScanTask::DeletedDeep; break;
    case SCAN_ADVANCED: d.task = ScanTask::Advanced; break;
    // An unknown mode keeps the context chosen above, so a context alone does not mean that there
    // is a task to run.
    default: d.task = ScanTask::None; break;
    }
    return d;
}

// ---------------------------------------------------------------- running

bool EngineCanRun(const EngineContext& ctx, ScanTask task) {
    switch (task) {
    // Init is not asked for, because RunEngineTask calls InitSectorRange in place of InitContext
    // for this task.
    case ScanTask::RangeRaw: return ctx.Offers(EngineOp::SectorRange);
    case ScanTask::Raw: return ctx.Offers(EngineOp::Init) && ctx.Offers(EngineOp::RawScan);
    case ScanTask::Quick:
    case ScanTask::QuickDeleted: return ctx.Offers(EngineOp::Init) && ctx.Offers(EngineOp::QuickScan);
    case ScanTask::DeletedDeep:
        // Must name the same operation for each engine as RunEngineTask calls. If the two drift
        // apart, a scan could pass this check and then run a base default that returns 0 and finds
        // nothing.
        return ctx.Offers(EngineOp::Init) && ctx.Offers(ctx.Kind() == EngineKind::Fat    ? EngineOp::AdvancedScan
                                                        : ctx.Kind() == EngineKind::Ntfs ? EngineOp::QuickScan
                                                                                         : EngineOp::DeletedScan);
    case ScanTask::Advanced: return ctx.Offers(EngineOp::Init) && ctx.Offers(EngineOp::AdvancedScan);
    // None, LoadScanInfo and Optical use no engine operation here, so true says nothing about what
    // the engine can do.
    default: return true;
    }
}

void RunEngineTask(ScanTask task, EngineContext& ctx, uint64_t rangeFirst, uint64_t rangeLast) {
    // Cleared before the set-up, so that sectors which fail while the context is being set up
    // count towards this scan.
    ctx.ResetUnreadableSectors();
    // Set-up.
    if (task == ScanTask::RangeRaw) ctx.InitSectorRange(rangeFirst, rangeLast);
    else ctx.InitContext();
    // The task.
    switch (task) {
    case ScanTask::RangeRaw: ctx.RawSectorScan(); break;
    case ScanTask::Raw: ctx.RawScan(); break;
    case ScanTask::Quick: ctx.QuickScan(0); break;
    case ScanTask::QuickDeleted: ctx.QuickScan(1); break;
    case ScanTask::DeletedDeep:
        // FAT and NTFS take the deleted-only request as the argument 1 of a general scan.
        if (ctx.Kind() == EngineKind::Fat) ctx.AdvancedScan(1);
        else if (ctx.Kind() == EngineKind::Ntfs) ctx.QuickScan(1);
        else ctx.DeletedScan();  // sets its deleted-only and deep-search flags itself
        break;
    case ScanTask::Advanced: ctx.AdvancedScan(0); break;
    default: break;
    }
    // What the file system's scans found deleted is checked against what
    // the volume gives to others now.
    const bool fileSystemScan = task == ScanTask::Quick || task == ScanTask::QuickDeleted ||
                                task == ScanTask::DeletedDeep || task == ScanTask::Advanced;
    // Raw tasks and aborted scans skip this step, so their deleted files get no overwritten marks
    // from it. It runs last because it works on the items the scan has filed.
    if (fileSystemScan && !ctx.Sink->Aborted()) ctx.MarkOverwrittenItems();
}

// ---------------------------------------------------------------- item data

bool ItemDataReader::HasTimes(const FoundItem& item) const { return (item.flags & FOUND_FLAG_RAW) == 0; }

// None, and not 0, keeps a missing answer apart from a stream that holds no bytes.
std::optional<uint64_t> ItemDataReader::StreamHeldBytes(const FoundItem&) { return std::nullopt; }

// The default calls no callback and leaves the report as it was, so on false a caller must not
// read results from the report.
bool ItemDataReader::Stream(const FoundItem&, const std::function<bool(std::span<const uint8_t>)>&, ItemStreamReport&) {
    return false;
}

std::vector<AgentUnitRow> ItemDataReader::AgentUnits(const FoundItem&) { return {}; }

std::optional<AgentResidentValue> ItemDataReader::AgentResident(const FoundItem&) { return std::nullopt; }

}  // namespace morvane
