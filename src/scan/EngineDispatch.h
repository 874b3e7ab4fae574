// The engine base through which the scan worker and the rest of the program
// reach the engines. Each engine (FAT, NTFS, exFAT) derives its context from
// EngineContext and overrides the operations it gives; the program registers
// a factory per engine at start (RegisterEngine). An engine sees only its
// EngineSetup: the volume it reads (and the disk a sector range reads), the
// scan sink with the options, and what the drive list knows of the chosen
// drive as plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/SpanRead.h"
#include "device/VolumeSource.h"
#include "scan/DriveFacts.h"
#include "scan/SavedScan.h"
#include "scan/ScanSink.h"

namespace morvane {

class EngineContext;
class ItemDataReader;

enum class EngineKind { Fat, Ntfs, Exfat };

// What the format probes of raw recovery read through an engine context:
// the volume's sectors as VolumeSource::ForProbes gives them (an image
// file bounded by its length, its short reads refused), each read through
// the span read: a read succeeds when every sector was read, and exactly the
// sectors that were not are counted with the context's unreadable sectors.
class EngineProbeReads final : public BlockSource {
public:
    explicit EngineProbeReads(EngineContext& ctx) : m_ctx(ctx) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    uint64_t SectorCount() const override;
    uint32_t SectorSize() const override;
    bool Present() const override;
    std::string LocalPath() const override;

private:
    EngineContext& m_ctx;
};

// What a context is made from. The context keeps the volume and the sink
// for as long as it lives (the saver and the previews read through it after
// the scan).
struct EngineSetup {
    // The sectors the engine reads, placed by the scan's task and drive
    // (scan/VolumePlacement.h); null: a context that reads nothing (every
    // read fails).
    std::shared_ptr<VolumeSource> volume;
    // What the FAT engine's sector range (InitSectorRange) reads: the
    // chosen drive's whole disk, placed by the same rule; null: nothing.
    std::shared_ptr<VolumeSource> range;
    std::shared_ptr<ScanSink> sink;  // where the engine reports
    DriveFacts drive;                // the chosen drive, as the drive list knows it
};

// The totals a saver shows before it starts.
struct EngineTotals {
    uint64_t totalBytes = 0;
    bool deletedOnly = false;
};

// FAT linking modes (FAT and exFAT): which copy's chains are followed, or
// none (files are read as consecutive clusters).
inline constexpr uint8_t FAT_MODE_FAT1 = 0;
inline constexpr uint8_t FAT_MODE_FAT2 = 1;
inline constexpr uint8_t FAT_MODE_CONTIGUOUS = 2;

// The operations an engine may lack; the worker asks before it runs a task.
enum class EngineOp {
    Init,          // InitContext
    QuickScan,     // QuickScan
    AdvancedScan,  // AdvancedScan
    DeletedScan,   // DeletedScan (exFAT only)
    RawScan,       // RawScan
    SectorRange,   // InitSectorRange + RawSectorScan (FAT only)
    ReadScanInfo,  // ReadScanInfo (loading a saved scan)
};

// An engine's context as the program holds it. The fields every engine
// keeps (where it reads and reports, what it knows of the drive, the range
// it scans, the volume's geometry) are here; the rest only its engine knows. Found items'
// clusters are read through ItemData() (scan/ItemData.h). Destroying it releases everything
// the context holds. The operations' defaults are what a missing operation
// gives: false, null, -1 or 0.
class EngineContext {
public:
    // A context that reads nothing until it is given a volume.
    explicit EngineContext(EngineKind kind);
    virtual ~EngineContext() = default;
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;
    EngineKind Kind() const { return m_kind; }

    // Takes the setup's volumes, sink and drive facts.
    void Setup(const EngineSetup& setup);
    // The sectors the engine reads (never null), in their own numbers.
    VolumeSource& Volume() const { return *m_volume; }
    // Reads from now on through volume (null: nothing is read); DiskOrigin
    // follows it.
    void SetVolume(std::shared_ptr<VolumeSource> volume);
    // Reads from now on through the setup's sector-range disk (FAT).
    void TurnToSectorRange() { SetVolume(m_range); }

    // The reads every engine makes. count sectors of 512 bytes at the
    // source's sector `sector`: false when the read failed or the bytes do
    // not fit a 32-bit count; count 0 reads nothing and succeeds. One
    // structure read whole (a boot sector, a record, a log page): a read
    // that reaches past an image file's end fails as a whole, as does one
    // over a sector that cannot be read. What failed is counted as ReadSpan
    // counts it: exactly the sectors that cannot be read, each once.
    bool ReadSectors(uint64_t sector, uint32_t count, void* buffer);
    // A span of count sectors made of units of unitSectors sectors each (a
    // record, a cluster; the last unit may be shorter): tried whole, and
    // where that fails split at unit boundaries down to single units, and a
    // unit that fails down to single sectors. Exactly the sectors that
    // cannot be read are counted, and left as zeros in the buffer; the
    // result says which units were read whole. What an unreadable unit
    // means (a record skipped, a cluster taken as free, a file partly
    // recovered) is the caller's. The span read of device/SpanRead.h, which
    // the lost-volume search reads through too.
    SpanRead ReadSpan(uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors = 1);
    // count sectors from sector `first` of a cluster (ClusterToSector):
    // false also when the engine gives the cluster no sector, or when the
    // sector cannot be numbered in 64 bits (the volume source refuses one
    // past the disk's own numbers).
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer);
    // The reads of the format probes (raw finds), at the source's sectors.
    BlockSource& ProbeReads() { return m_probeReads; }
    // Sectors that ReadSectors, ReadSpan, ReadClusterSectors and ProbeReads
    // failed on since the count was last reset, each sector once however
    // often it was asked for; the scan worker reports them at the end of a
    // scan.
    uint64_t UnreadableSectors() const { return m_unreadable.Sectors(); }
    void ResetUnreadableSectors() { m_unreadable.Clear(); }
    // The engine's cluster rule: the source's sector where the cluster
    // starts, or none (the default: an engine without clusters).
    virtual std::optional<uint64_t> ClusterToSector(uint64_t /*cluster*/) const { return std::nullopt; }

    // Whether the engine gives the operation (the others run nothing).
    virtual bool Offers(EngineOp) const { return false; }
    // Scans (FatInitContext, NtfsQuickScan, ExfatDeletedScan etc.).
    virtual int InitContext() { return 0; }
    virtual int QuickScan(int /*deletedOnly*/) { return 0; }
    virtual int AdvancedScan(int /*deletedOnly*/) { return 0; }
    virtual int DeletedScan() { return 0; }
    virtual int RawScan() { return 0; }
    virtual int InitSectorRange(uint64_t /*first*/, uint64_t /*last*/) { return 0; }
    virtual int RawSectorScan() { return 0; }
    // After a file-system scan: marks FOUND_FLAG_OVERWRITTEN on the deleted
    // files whose data clusters the volume has all given to others, as the
    // engine's claims table (scan/ClusterClaims.h) tells them. Nothing by
    // default.
    virtual void MarkOverwrittenItems() {}
    // The context's counters. Used by the status line and the end of a scan.
    virtual bool GetCounters(EngineCounters&) const { return false; }
    // Sets the context's counters (a loaded scan counts its items); false
    // when the engine keeps none.
    virtual bool SetCounters(const EngineCounters&) { return false; }
    // The found items' data, for the saver and the previews.
    virtual std::unique_ptr<ItemDataReader> ItemData();
    // The totals the saver shows (found bytes, deleted-only scan).
    virtual bool GetTotals(EngineTotals&) const { return false; }
    // Saved scans (scan/SavedScan.h). WriteScanInfo fills the engine's
    // fields of the 1024-byte header and writes the engine data section;
    // false when a write failed. ReadScanInfo restores a fresh context from
    // the header and reads the data section (every count checked against
    // in.Remaining() before anything is allocated); 0 when the scan cannot
    // be restored (a missing source disk asks string 285 through the sink's
    // questions). The source's identity is the saved-scan code's
    // (PutSavedSource, SavedScanIn::LocateSource).
    virtual bool WriteScanInfo(std::span<uint8_t> /*header*/, SavedScanOut&) { return false; }
    virtual int ReadScanInfo(std::span<uint8_t> /*header*/, SavedScanIn&) { return 0; }
    // The items of a loaded scan that the volume no longer holds as the
    // scan found them (NTFS: an item's file record no longer describes a
    // file of its name, in use or deleted as it was): changed[i] is set for
    // item i (changed holds one clear flag per item). An item the engine
    // cannot tell of stays clear. Nothing is marked by default.
    virtual void FindChangedLoadedItems(const LoadedItems& /*items*/, std::vector<bool>& /*changed*/) {}
    // Puts an item of a loaded scan in the context's numbering, as the
    // file's header (read by ReadScanInfo) says the file numbered it: items
    // are kept in the source's own sectors. Nothing to do by default.
    virtual void RenumberLoadedItem(FoundItem& /*item*/) const {}

    // Not part of the record: where the engine reports (never null: a
    // NullScanSink when the setup gives none) and what the drive list knows
    // of the chosen drive.
    std::shared_ptr<ScanSink> Sink;
    DriveFacts Drive;

    // Where the engine's sectors lie on their disk, for what the user sees
    // and what records keep (progress texts, log lines, raw finds' names,
    // agent copies, saved scans): the disk's sector at the source's sector 0
    // (Volume().Origin(), set with the volume). Never part of a read.
    uint64_t DiskOrigin = 0;
    // The range the engine scans, in two numberings: its first sector in
    // the source's own numbers (0 for a volume; a sector range's first
    // sector when the source is the whole disk), and its end in the disk's
    // numbers, as the records keep it.
    uint64_t FirstSourceSector = 0;
    uint64_t EndDiskSector = 0;
    // The disk's sector where the range starts (what saved scans and agent
    // copies record).
    uint64_t StartOnDisk() const { return DiskOrigin + FirstSourceSector; }
    int32_t NextItemId = 0;
    uint64_t TotalBytes = 0;

    // The volume as every engine reads it from its boot sector: sectors per
    // cluster, the sectors the volume claims, and its file system (FS_CODE_*,
    // 0 until known). DeletedOnly: the scan lists deleted items only.
    uint32_t SectorsPerCluster = 0;
    uint64_t VolumeSectors = 0;
    uint8_t FsCode = 0;
    bool DeletedOnly = false;

private:
    friend class EngineProbeReads;

    EngineKind m_kind;
    std::shared_ptr<VolumeSource> m_volume;
    std::shared_ptr<VolumeSource> m_range;
    UnreadableSet m_unreadable;
    EngineProbeReads m_probeReads{*this};
};

// The context of an engine that counts what it files (each built-in
// engine): the totals the saver shows are its TotalBytes and DeletedOnly.
class CountingEngineContext : public EngineContext {
public:
    using EngineContext::EngineContext;
    bool GetTotals(EngineTotals& out) const override;
    // Counters() (true).
    bool GetCounters(EngineCounters& out) const override;
    // Takes a loaded scan's counts, each kept within 0..INT32_MAX (true).
    bool SetCounters(const EngineCounters& counters) override;

    // TotalBytes and the three counts below.
    EngineCounters Counters() const;
    // The status line's totals from Counters().
    void UpdateStatus();
    // "N Files/Folders found" from EntryCount.
    void ShowEntryCount();

    // Entries posted (the root counts as one), folders and files among them.
    int32_t EntryCount = 0;
    int32_t FolderCount = 0;
    int32_t FileCount = 0;
};

// ---- what the engines report through the context's sink ----
// Each takes the context by pointer (FAT, exFAT) or by reference (NTFS).
template <class Context>
class ContextArg {
public:
    ContextArg(Context* ctx) : m_ctx(*ctx) {}  // NOLINT(google-explicit-constructor)
    ContextArg(Context& ctx) : m_ctx(ctx) {}   // NOLINT(google-explicit-constructor)
    Context* operator->() const { return &m_ctx; }

private:
    Context& m_ctx;
};

// Whether the user stopped the scan.
bool Aborted(ContextArg<const EngineContext> ctx);
// The progress screen, or one that does nothing when there is none.
IScanProgress& ProgressOf(ContextArg<EngineContext> ctx);
void Log(ContextArg<EngineContext> ctx, std::string_view text, bool heading = false);
// Heading, "Process started", "Started on:" with the time.
void LogStageStart(ContextArg<EngineContext> ctx, unsigned titleId);
// "Process completed"/"Completed on :" or the aborted pair.
void LogStageEnd(ContextArg<EngineContext> ctx, bool completedAsHeading = false);
// A stage that cannot be interrupted: Stop disabled and the busy flag set.
void SetBusy(ContextArg<EngineContext> ctx, bool busy);
// Asks the string's text; ANSWER_OK when no one can be asked.
int Ask(ContextArg<EngineContext> ctx, unsigned stringId, int picture, int style);
// The scan dialog's stage line and position line (ScanSink::ShowStage, ShowPosition).
void ShowStage(ContextArg<EngineContext> ctx, const std::string& text);
void ShowPosition(ContextArg<EngineContext> ctx, const std::string& text);

// The FAT engine's own operation: the FAT linking mode (FAT_MODE_*), which
// copy of the FAT links the clusters; setting it reloads the FAT in that mode
// (false: no such mode here). FatLinkingOf is null for every other engine.
class FatLinking {
public:
    virtual ~FatLinking() = default;
    virtual int GetFatMode() const = 0;
    virtual bool SetFatMode(uint8_t mode) = 0;
};
inline FatLinking* FatLinkingOf(EngineContext* ctx) { return dynamic_cast<FatLinking*>(ctx); }

// A fresh context of an engine over a setup.
using EngineFactory = std::unique_ptr<EngineContext> (*)(const EngineSetup&);

// The factory of an engine whose context type is default-constructible.
template <class Context>
std::unique_ptr<EngineContext> CreateEngine(const EngineSetup& setup) {
    auto ctx = std::make_unique<Context>();
    ctx->Setup(setup);
    return ctx;
}

// A null factory or an unregistered engine: the worker logs that the engine
// is not available and ends the scan cleanly.
void RegisterEngine(EngineKind kind, EngineFactory create);
// The registered factory, or null.
EngineFactory RegisteredEngine(EngineKind kind);
void UnregisterAllEngines();              // tests
const char* EngineName(EngineKind kind);  // "FAT", "NTFS", "exFAT"

// ---- the choice the worker makes (a pure function, tested by tables) ----

enum class ScanContextChoice { None, Fat, Ntfs, Exfat, Optical };

enum class ScanTask {
    None,          // no context, or a task code the worker does not run
    LoadScanInfo,  // SCAN_SAVED_INFO: the loader does the work
    Optical,       // SCAN_OPTICAL
    RangeRaw,      // InitSectorRange + RawSectorScan (FAT)
    Raw,           // RawScan
    Quick,         // QuickScan(ctx, 0)
    QuickDeleted,  // QuickScan(ctx, 1)
    DeletedDeep,   // FAT AdvancedScan(ctx, 1); NTFS QuickScan(ctx, 1); exFAT DeletedScan
    Advanced,      // AdvancedScan(ctx, 0)
};

struct ScanDispatchInput {
    int scanMode = 0;          // m_nScanMode
    bool hasNode = false;      // m_pCurrentDrive set
    uint8_t nodeKind = 0;      // NODE_*
    uint8_t fsCode = 0;        // VolumeDetail fsCode (0 for disk kinds)
    int advanceFsChoice = 0;   // m_nAdvanceFsChoice (SCAN_AS_*)
    int deletedScanStyle = 0;  // m_nDeletedScanStyle
    bool photoVolume = false;  // m_bPhotoVolume
};

struct ScanDispatch {
    ScanContextChoice context = ScanContextChoice::None;
    ScanTask task = ScanTask::None;
};

ScanDispatch ChooseScanDispatch(const ScanDispatchInput& in);
// The engine of a context choice (none for None and Optical).
std::optional<EngineKind> EngineKindOf(ScanContextChoice choice);

// Whether the context's engine gives every operation the task needs.
bool EngineCanRun(const EngineContext& ctx, ScanTask task);
// Sets the context up and runs the task on it (the set-up and task calls of
// the worker): InitSectorRange over [rangeFirst, rangeLast] for RangeRaw,
// else InitContext. The context's count of unreadable sectors starts at 0.
// Check EngineCanRun first.
void RunEngineTask(ScanTask task, EngineContext& ctx, uint64_t rangeFirst, uint64_t rangeLast);

}  // namespace morvane
