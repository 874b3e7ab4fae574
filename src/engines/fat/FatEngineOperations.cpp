// The FAT engine's operations as the scan worker, the saver and the saved
// scans call them.
#include <algorithm>

#include "engines/fat/FatData.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/fat/FatSavedScan.h"
#include "scan/ClusterClaims.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"

namespace morvane {

namespace {

uint64_t SectorsToBytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; }

// A found item's data as the saver and the previews read it.
class FatItemData final : public ItemDataReader {
public:
    explicit FatItemData(FatEngineContext& ctx) : m_ctx(ctx) {}
    EngineKind Kind() const override { return EngineKind::Fat; }
    uint32_t ClusterBytes() const override { return uint32_t(m_ctx.SectorsPerCluster) * 512; }
    uint64_t VolumeBytes() const override { return SectorsToBytes(m_ctx.VolumeSectors); }
    ItemLayout Layout(const FoundItem& item, bool folderDeleted) override {
        ItemLayout layout;
        layout.kind = ItemLayout::Kind::Clusters;
        layout.clusters = FatItemClusters(&m_ctx, item, folderDeleted, &layout.guessed);
        return layout;
    }
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer) override {
        return m_ctx.ReadClusterSectors(cluster, first, count, buffer);
    }
    // A cluster without a sector is numbered past every disk: no fault hook
    // meets it, and its read is refused.
    uint64_t ClusterSector(uint64_t cluster) const override {
        return m_ctx.ClusterToSector(cluster).value_or(UINT64_MAX);
    }
    // The agent's disk numbers sectors as the disk does: the source's sector
    // 0 lies at DiskOrigin there, and clusters are placed by the engine's
    // one rule from it.
    AgentVolume Volume() const override {
        return {m_ctx.DiskOrigin, m_ctx.VolumeSectors != 0 ? fat::ScannedEnd(&m_ctx) : 0, m_ctx.SectorsPerCluster};
    }
    bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const override {
        const std::optional<uint64_t> at = m_ctx.ClusterToSector(cluster);
        if (!at) return false;
        if (m_ctx.VolumeSectors != 0 && *at + m_ctx.SectorsPerCluster > fat::ScannedEnd(&m_ctx)) return false;
        sector = m_ctx.DiskOrigin + *at;
        return true;
    }

private:
    FatEngineContext& m_ctx;
};

}  // namespace

bool FatEngineContext::Offers(EngineOp op) const { return op != EngineOp::DeletedScan; }
int FatEngineContext::InitContext() { return FatInitContext(this); }
int FatEngineContext::QuickScan(int deletedOnly) { return FatQuickScan(this, deletedOnly); }
int FatEngineContext::AdvancedScan(int deletedOnly) { return FatAdvancedScan(this, deletedOnly); }
// A deleted file whose first cluster a live chain holds now has lost its
// data (FatDeletedFileClusters gives none, and says so).
void FatEngineContext::MarkOverwrittenItems() {
    if (FatMode == FAT_MODE_CONTIGUOUS || FatCopy.empty()) return;  // nothing tells a taken cluster
    MarkFilesLeftNoCluster(
        Sink->Found(),
        [this](const FoundItem& item, std::string& why) { return FatDeletedFileClusters(this, item, &why); },
        Sink->StopFlag());
}
int FatEngineContext::RawScan() { return FatRawScan(this); }
int FatEngineContext::InitSectorRange(uint64_t first, uint64_t last) { return FatInitSectorRange(this, first, last); }
int FatEngineContext::RawSectorScan() { return FatRawSectorScan(this); }
std::unique_ptr<ItemDataReader> FatEngineContext::ItemData() { return std::make_unique<FatItemData>(*this); }
int FatEngineContext::GetFatMode() const { return FatMode; }
bool FatEngineContext::SetFatMode(uint8_t mode) {
    FatMode = mode;
    FatLoadFat(this);
    FatResetClaims(this);
    return true;
}
bool FatEngineContext::WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) {
    return FatWriteScanInfo(this, header, out);
}
int FatEngineContext::ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) {
    return FatReadScanInfo(this, header, in);
}

}  // namespace morvane
