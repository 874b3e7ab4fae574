// Wrappers that the scan worker calls through its engine table.
#include "engines/exfat/ExfatEngineEntries.h"

#include <algorithm>

#include "engines/exfat/ExfatEngine.h"
#include "engines/exfat/ExfatSavedScan.h"
#include "scan/ItemData.h"

namespace morvane {

// Lets the scan worker run the exFAT engine through a table of plain function pointers that know
// only the general EngineContext. The wrappers that take a context cast it back to
// ExfatEngineContext and forward to the engine's functions, keeping no state of their own.
// ItemData hands out a reader over the same context, so layouts and sector numbers follow the
// geometry held there at the time of each call. Destroying the context goes through
// ExfatFreeContext.
ExfatEngineContext::~ExfatEngineContext() { exfat::ExfatFreeContext(this); }

namespace {

// The cast is unchecked: a context made by another engine's table would be undefined behaviour
// here.
ExfatEngineContext& Ctx(EngineContext& c) { return static_cast<ExfatEngineContext&>(c); }
const ExfatEngineContext& Ctx(const EngineContext& c) { return static_cast<const ExfatEngineContext&>(c); }

// Saturates instead of wrapping: 2^55 sectors times 512 would be 2^64, which wraps to 0, so that
// count gives UINT64_MAX.
uint64_t SectorsToBytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; }

// A found item's data as the saver and the previews read it.
class ExfatItemData final : public ItemDataReader {
public:
    explicit ExfatItemData(ExfatEngineContext& ctx) : m_ctx(ctx) {}
    EngineKind Kind() const override { return EngineKind::Exfat; }
    // 32 bits: the largest exFAT clusters (65536 sectors) stay whole.
    uint32_t ClusterBytes() const override { return m_ctx.SectorsPerCluster * 512u; }
    uint64_t VolumeBytes() const override {
        // A damaged boot sector may claim more than the source holds.
        uint64_t sectors = m_ctx.VolumeLength;
        // Zero means the source's size is unknown; without this test the minimum would make the
        // volume 0 bytes long.
        if (m_ctx.SourceSectors != 0) sectors = std::min(sectors, m_ctx.SourceSectors);
        return SectorsToBytes(sectors);
    }
    ItemLayout Layout(const FoundItem& item, bool folderDeleted) override {
        ItemLayout layout;
        layout.kind = ItemLayout::Kind::Clusters;
        layout.clusters = ExfatItemClusters(&m_ctx, item, folderDeleted);
        return layout;
    }
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, uint8_t* buffer) override {
        return ExfatReadClusterSectors(&m_ctx, cluster, first, count, buffer) != 0;
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return ExfatClusterToSector(&m_ctx, cluster); }
    AgentVolume Volume() const override { return {m_ctx.DriveByte, m_ctx.StartSector, 0, m_ctx.SectorsPerCluster}; }
    bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const override {
        // Clusters are numbered from 2, and testing that first keeps the subtraction from
        // wrapping. With a ClusterCount of 100, clusters 2 to 101 pass and 102 is refused; a count
        // of 0 switches the upper limit off. On refusal, sector is left untouched.
        if (cluster < 2 || (m_ctx.ClusterCount != 0 && cluster - 2 >= m_ctx.ClusterCount)) return false;
        sector = m_ctx.StartSector + ExfatClusterToSector(&m_ctx, cluster);
        return true;
    }

private:
    // Borrowed, not owned: the context must outlive the reader.
    ExfatEngineContext& m_ctx;
};

std::unique_ptr<EngineContext> CreateContext(const EngineSetup& setup) { return exfat::ExfatCreateContext(setup); }
int InitContext(EngineContext& c, int fromImage) { return exfat::ExfatInitContext(&Ctx(c), fromImage); }
int QuickScan(EngineContext& c, int deletedOnly) { return exfat::ExfatQuickScan(&Ctx(c), deletedOnly); }
int AdvancedScan(EngineContext& c, int deletedOnly) { return exfat::ExfatAdvancedScan(&Ctx(c), deletedOnly); }
int DeletedScan(EngineContext& c) {
    ExfatEngineContext& ctx = Ctx(c);
    // Both fields are set before the scan starts and stay set in the context afterwards, so
    // GetTotals then reports a deleted-only scan.
    ctx.DeletedOnly = 1;
    ctx.MarkClusterMap = 1;
    return exfat::ExfatDeletedScan(&ctx);
}
int RawScan(EngineContext& c) { return exfat::ExfatRawScan(&Ctx(c)); }
bool GetCounters(const EngineContext& c, EngineCounters& out) {
    out = exfat::Counters(&Ctx(c));
    return true;
}
std::unique_ptr<ItemDataReader> ItemData(EngineContext& c) { return std::make_unique<ExfatItemData>(Ctx(c)); }
bool GetTotals(const EngineContext& c, EngineTotals& out) {
    out.totalBytes = Ctx(c).TotalBytes;
    out.deletedOnly = Ctx(c).DeletedOnly != 0;
    return true;
}
bool WriteScanInfo(EngineContext& c, std::span<uint8_t> header, SavedScanOut& out) {
    return ExfatWriteScanInfo(&Ctx(c), header, out);
}
int ReadScanInfo(EngineContext& c, std::span<uint8_t> header, SavedScanIn& in) {
    return ExfatReadScanInfo(&Ctx(c), header, in);
}
void SetCounters(EngineContext& c, const EngineCounters& counters) { ExfatSetCounters(&Ctx(c), counters); }

}  // namespace

const EngineEntries& ExfatEngineEntries() {
    // Filled once, on the first call, even if several threads arrive together; the returned
    // reference stays valid until the program ends.
    static const EngineEntries entries = [] {
        EngineEntries e;
        e.CreateContext = &CreateContext;
        e.InitContext = &InitContext;
        e.QuickScan = &QuickScan;
        e.AdvancedScan = &AdvancedScan;
        e.DeletedScan = &DeletedScan;
        e.RawScan = &RawScan;
        e.GetCounters = &GetCounters;
        e.ItemData = &ItemData;
        e.GetTotals = &GetTotals;
        e.WriteScanInfo = &WriteScanInfo;
        e.ReadScanInfo = &ReadScanInfo;
        e.SetCounters = &SetCounters;
        return e;
    }();
    return entries;
}

}  // namespace morvane
