#include "scan/EngineDispatch.h"

#include <array>
#include <mutex>
#include <optional>

#include "device/DriveRecords.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

std::mutex g_engineMutex;
std::array<std::optional<EngineEntries>, 3> g_engines;

size_t IndexOf(EngineKind kind) { return static_cast<size_t>(kind); }

bool IsRangeKind(uint8_t kind) {
    switch (kind) {
    case NODE_FIXED_DISK:
    case NODE_REMOVABLE_DISK:
    case NODE_DISK_IMAGE:
    case NODE_OPTICAL_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_RAID_DRIVE:
    case NODE_REMOTE_DISK: return true;
    default: return false;
    }
}

bool HasDiskDetailKind(uint8_t kind) { return kind != NODE_OPTICAL_IMAGE && IsRangeKind(kind); }

}  // namespace

void EngineContext::Setup(const EngineSetup& setup) {
    Sink = setup.sink;
    Source.SetOpener(setup.openSource);
    Image.SetOpener(setup.openImage);
    Node = setup.node;
}

bool EngineContext::ReadAbsolute(uint64_t sector, void* buffer, uint32_t byteCount) const {
    if (FromImage) return Image.Read(ImagePath, sector, buffer, byteCount);
    return Source.Read(DriveByte, sector, buffer, byteCount);
}

std::optional<EngineKind> EngineKindOf(ScanContextChoice c) {
    switch (c) {
    case ScanContextChoice::Fat: return EngineKind::Fat;
    case ScanContextChoice::Ntfs: return EngineKind::Ntfs;
    case ScanContextChoice::Exfat: return EngineKind::Exfat;
    default: return std::nullopt;
    }
}

void RegisterEngine(EngineKind kind, const EngineEntries& entries) {
    std::lock_guard lock(g_engineMutex);
    g_engines[IndexOf(kind)] = entries;
}

const EngineEntries* RegisteredEngine(EngineKind kind) {
    std::lock_guard lock(g_engineMutex);
    auto& e = g_engines[IndexOf(kind)];
    return e ? &*e : nullptr;
}

void UnregisterAllEngines() {
    std::lock_guard lock(g_engineMutex);
    for (auto& e : g_engines) e.reset();
}

const char* EngineName(EngineKind kind) {
    switch (kind) {
    case EngineKind::Fat: return "FAT";
    case EngineKind::Ntfs: return "NTFS";
    case EngineKind::Exfat: return "exFAT";
    }
    return "?";
}

// ---------------------------------------------------------------- the choice

ScanDispatch ChooseScanDispatch(const ScanDispatchInput& in) {
    ScanDispatch d;
    if (in.scanMode == SCAN_SAVED_INFO) {
        d.task = ScanTask::LoadScanInfo;
        return d;
    }
    if (in.scanMode == SCAN_OPTICAL) {
        d.context = ScanContextChoice::Optical;
        d.task = ScanTask::Optical;
        return d;
    }
    const bool advanced = in.scanMode == SCAN_ADVANCED;
    const bool rangeRaw = in.scanMode == SCAN_RAW && ((in.hasNode && IsRangeKind(in.nodeKind)) || in.photoVolume);
    // The context, first matching row wins.
    if (in.photoVolume || (in.hasNode && HasDiskDetailKind(in.nodeKind))) {
        d.context = ScanContextChoice::Fat;
    } else if (IsNtfsFsCode(in.fsCode)) {
        if (!advanced) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
    } else if (in.fsCode == FS_CODE_EXFAT) {
        if (!advanced) d.context = ScanContextChoice::Exfat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
        else if (in.advanceFsChoice == SCAN_AS_EXFAT) d.context = ScanContextChoice::Exfat;
    } else {
        if (!advanced) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_FAT) d.context = ScanContextChoice::Fat;
        else if (in.advanceFsChoice == SCAN_AS_NTFS) d.context = ScanContextChoice::Ntfs;
    }
    // A range scan needs the FAT context whatever the node's file system.
    if (rangeRaw) d.context = ScanContextChoice::Fat;
    if (d.context == ScanContextChoice::None) return d;
    switch (in.scanMode) {
    case SCAN_RAW: d.task = rangeRaw ? ScanTask::RangeRaw : ScanTask::Raw; break;
    case SCAN_QUICK: d.task = ScanTask::Quick; break;
    case SCAN_DELETED: d.task = in.deletedScanStyle == 1 ? ScanTask::QuickDeleted : ScanTask::DeletedDeep; break;
    case SCAN_ADVANCED: d.task = ScanTask::Advanced; break;
    default: d.task = ScanTask::None; break;
    }
    return d;
}

// ---------------------------------------------------------------- running

bool EngineCanRun(const EngineEntries& e, EngineKind kind, ScanTask task) {
    switch (task) {
    case ScanTask::RangeRaw: return e.InitSectorRange && e.RawSectorScan;
    case ScanTask::Raw: return e.InitContext && e.RawScan;
    case ScanTask::Quick:
    case ScanTask::QuickDeleted: return e.InitContext && e.QuickScan;
    case ScanTask::DeletedDeep:
        return e.InitContext && (kind == EngineKind::Fat    ? e.AdvancedScan != nullptr
                                 : kind == EngineKind::Ntfs ? e.QuickScan != nullptr
                                                            : e.DeletedScan != nullptr);
    case ScanTask::Advanced: return e.InitContext && e.AdvancedScan;
    default: return true;
    }
}

void RunEngineTask(const EngineEntries& e, EngineKind kind, ScanTask task, EngineContext& ctx, int fromImage,
                   uint64_t rangeFirst, uint64_t rangeLast) {
    // Set-up.
    if (task == ScanTask::RangeRaw) e.InitSectorRange(ctx, fromImage, rangeFirst, rangeLast);
    else e.InitContext(ctx, fromImage);
    // The task.
    switch (task) {
    case ScanTask::RangeRaw: e.RawSectorScan(ctx); break;
    case ScanTask::Raw: e.RawScan(ctx); break;
    case ScanTask::Quick: e.QuickScan(ctx, 0); break;
    case ScanTask::QuickDeleted: e.QuickScan(ctx, 1); break;
    case ScanTask::DeletedDeep:
        if (kind == EngineKind::Fat) e.AdvancedScan(ctx, 1);
        else if (kind == EngineKind::Ntfs) e.QuickScan(ctx, 1);
        else e.DeletedScan(ctx);  // sets its deleted-only and deep-search flags itself
        break;
    case ScanTask::Advanced: e.AdvancedScan(ctx, 0); break;
    default: break;
    }
}

// ---------------------------------------------------------------- entries

bool EngineContextCounters(const EngineContext& ctx, EngineCounters& out) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    return e && e->GetCounters && e->GetCounters(ctx, out);
}

bool EngineContextTotals(const EngineContext& ctx, EngineTotals& out) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    return e && e->GetTotals && e->GetTotals(ctx, out);
}

std::unique_ptr<ItemDataReader> EngineContextItemData(EngineContext& ctx) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    return e && e->ItemData ? e->ItemData(ctx) : nullptr;
}

int EngineContextFatMode(const EngineContext& ctx) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    return e && e->GetFatMode ? e->GetFatMode(ctx) : -1;
}

bool SetEngineContextFatMode(EngineContext& ctx, uint8_t mode) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    if (!e || !e->SetFatMode) return false;
    e->SetFatMode(ctx, mode);
    return true;
}

bool EngineContextWriteScanInfo(EngineContext& ctx, std::span<uint8_t> header, SavedScanOut& out) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    return e && e->WriteScanInfo && e->WriteScanInfo(ctx, header, out);
}

bool EngineContextSetCounters(EngineContext& ctx, const EngineCounters& counters) {
    const EngineEntries* e = RegisteredEngine(ctx.Kind());
    if (!e || !e->SetCounters) return false;
    e->SetCounters(ctx, counters);
    return true;
}

// ---------------------------------------------------------------- item data

bool ItemDataReader::HasTimes(const FoundItem& item) const { return (item.flags & FOUND_FLAG_RAW) == 0; }

std::optional<uint64_t> ItemDataReader::StreamHeldBytes(const FoundItem&) { return std::nullopt; }

bool ItemDataReader::Stream(const FoundItem&, const std::function<bool(std::span<const uint8_t>)>&, ItemStreamReport&) {
    return false;
}

std::vector<AgentUnitRow> ItemDataReader::AgentUnits(const FoundItem&) { return {}; }

std::optional<AgentResidentValue> ItemDataReader::AgentResident(const FoundItem&) { return std::nullopt; }

}  // namespace morvane
