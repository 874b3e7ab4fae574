/*
 * Adapts the FAT engine's functions to the table of function pointers that the scan worker calls
 * through. Each small function takes the general EngineContext, casts it to FatEngineContext and
 * forwards to the engine, so the scan's state stays in the context and none is kept here.
 * FatItemData is the reading side: it turns a found item into a list of clusters, then reads those
 * clusters through the same context.
 */
#include "engines/fat/FatEngineEntries.h"

#include <algorithm>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatSavedScan.h"
#include "scan/ItemData.h"

namespace morvane {

namespace {

// The cast is unchecked: c must really be a FatEngineContext, and another engine's context here is
// undefined behaviour.
FatEngineContext& Ctx(EngineContext& c) { return static_cast<FatEngineContext&>(c); }
const FatEngineContext& Ctx(const EngineContext& c) { return static_cast<const FatEngineContext&>(c); }

// Saturates instead of wrapping: 2^55 sectors times 512 would be 2^64 and come out as 0, so that
// count and larger ones give UINT64_MAX.
uint64_t SectorsToBytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; }

// A found item's data as the saver and the previews read it.
class FatItemData final : public ItemDataReader {
public:
    // Keeps a reference and owns nothing, so the context must outlive the reader.
    explicit FatItemData(FatEngineContext& ctx) : m_ctx(ctx) {}
    EngineKind Kind() const override { return EngineKind::Fat; }
    uint32_t ClusterBytes() const override { return uint32_t(m_ctx.SectorsPerCluster) * 512; }
    uint64_t VolumeBytes() const override { return SectorsToBytes(m_ctx.SectorCount); }
    // item.size goes only to the consecutive-cluster branch; the chain branch gets just the first
    // cluster, so the length of its list comes from the chain and not from the file's size.
    ItemLayout Layout(const FoundItem& item, bool folderDeleted) override {
        ItemLayout layout;
        layout.kind = ItemLayout::Kind::Clusters;
        // Needed only as an argument of the two calls below; its value is not used afterwards.
        uint32_t bytes = 0;
        const auto first = static_cast<uint32_t>(item.start);
        // Deleted, raw and contiguous-mode files, and files of deleted
        // folders, lie in consecutive clusters; live files follow the chain.
        if ((item.flags & (FOUND_FLAG_RAW | FOUND_FLAG_DELETED)) || m_ctx.FatMode == FAT_MODE_CONTIGUOUS ||
            folderDeleted)
            layout.clusters = FatGetFileClusters(bytes, &m_ctx, first, item.size, 1);
        else layout.clusters = FatFollowChain(bytes, &m_ctx, first);
        return layout;
    }
    // first and count must fit 16 bits, as the casts would turn 65536 into 0.
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, uint8_t* buffer) override {
        return FatReadClusterSectors(&m_ctx, cluster, static_cast<uint16_t>(first), buffer,
                                     static_cast<uint16_t>(count)) != 0;
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return FatClusterToSector(&m_ctx, cluster); }
    AgentVolume Volume() const override {
        return {m_ctx.DriveByte, m_ctx.StartSector, m_ctx.SectorCount, m_ctx.SectorsPerCluster};
    }
    // sector is written only on success. The cluster must end within the volume: with SectorCount
    // 1000 and 8 sectors per cluster, rel 992 passes and 993 is refused. A SectorCount of 0 skips
    // that test.
    bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const override {
        if (cluster < 2) return false;
        const uint64_t rel = FatClusterToSector(&m_ctx, cluster);
        if (m_ctx.SectorCount != 0 && rel + m_ctx.SectorsPerCluster > m_ctx.SectorCount) return false;
        // rel counts from the volume's start; adding StartSector makes it a sector of the disk.
        sector = m_ctx.StartSector + rel;
        return true;
    }

private:
    FatEngineContext& m_ctx;
};

std::unique_ptr<EngineContext> Create(const EngineSetup& setup) { return FatCreateContext(setup); }
int Init(EngineContext& c, int fromImage) { return FatInitContext(&Ctx(c), fromImage); }
int Quick(EngineContext& c, int deletedOnly) { return FatQuickScan(&Ctx(c), deletedOnly); }
int Advanced(EngineContext& c, int deletedOnly) { return FatAdvancedScan(&Ctx(c), deletedOnly); }
int Raw(EngineContext& c) { return FatRawScan(&Ctx(c)); }
int InitRange(EngineContext& c, int fromImage, uint64_t first, uint64_t last) {
    return FatInitSectorRange(&Ctx(c), fromImage, first, last);
}
int RangeScan(EngineContext& c) { return FatRawSectorScan(&Ctx(c)); }
bool Counters(const EngineContext& c, EngineCounters& out) {
    out = fat::Counters(&Ctx(c));
    return true;
}
std::unique_ptr<ItemDataReader> ItemData(EngineContext& c) { return std::make_unique<FatItemData>(Ctx(c)); }
bool Totals(const EngineContext& c, EngineTotals& out) {
    out.totalBytes = Ctx(c).TotalBytes;
    out.deletedOnly = Ctx(c).DeletedOnly != 0;
    return true;
}
int GetFatMode(const EngineContext& c) { return Ctx(c).FatMode; }
void SetFatMode(EngineContext& c, uint8_t mode) {
    // Stored before the load, because FatLoadFat is given only the context and can learn the new
    // mode only from there.
    Ctx(c).FatMode = mode;
    FatLoadFat(&Ctx(c));
}
bool WriteScanInfo(EngineContext& c, std::span<uint8_t> header, SavedScanOut& out) {
    return FatWriteScanInfo(&Ctx(c), header, out);
}
int ReadScanInfo(EngineContext& c, std::span<uint8_t> header, SavedScanIn& in) {
    return FatReadScanInfo(&Ctx(c), header, in);
}
void SetCounters(EngineContext& c, const EngineCounters& counters) { FatSetCounters(&Ctx(c), counters); }

}  // namespace

const EngineEntries& FatEngineEntries() {
    // Built once, on the first call, which the language makes thread-safe; later calls return the
    // same table.
    static const EngineEntries entries = [] {
        EngineEntries e;
        e.CreateContext = &Create;
        e.InitContext = &Init;
        e.QuickScan = &Quick;
        e.AdvancedScan = &Advanced;
        // No function stands behind this entry, so a caller has to test the pointer before calling
        // through it.
        e.DeletedScan = nullptr;
        e.RawScan = &Raw;
        e.InitSectorRange = &InitRange;
        e.RawSectorScan = &RangeScan;
        e.GetCounters = &Counters;
        e.ItemData = &ItemData;
        e.GetTotals = &Totals;
        e.GetFatMode = &GetFatMode;
        e.SetFatMode = &SetFatMode;
        e.WriteScanInfo = &WriteScanInfo;
        e.ReadScanInfo = &ReadScanInfo;
        e.SetCounters = &SetCounters;
        return e;
    }();
    return entries;
}

}  // namespace morvane
