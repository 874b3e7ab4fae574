// The exFAT engine's operations as the scan worker, the saver and the saved
// scans call them.
#include <algorithm>

#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngine.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "engines/exfat/ExfatSavedScan.h"
#include "scan/ClusterClaims.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"

namespace morvane {

ExfatEngineContext::~ExfatEngineContext() { exfat::ExfatFreeContext(this); }

namespace {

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
        uint64_t sectors = m_ctx.VolumeSectors;
        if (m_ctx.SourceSectors != 0) sectors = std::min(sectors, m_ctx.SourceSectors);
        return SectorsToBytes(sectors);
    }
    ItemLayout Layout(const FoundItem& item, bool folderDeleted) override {
        ItemLayout layout;
        layout.kind = ItemLayout::Kind::Clusters;
        layout.clusters = ExfatItemClusters(&m_ctx, item, folderDeleted, &layout.guessed);
        const auto valid = m_ctx.ValidLengths.find(item.itemId);
        if ((item.flags & FOUND_FLAG_RAW) || valid == m_ctx.ValidLengths.end() || valid->second >= item.size)
            return layout;
        return ZerosPastValidLength(std::move(layout), valid->second, item.size);
    }
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer) override {
        return m_ctx.ReadClusterSectors(cluster, first, count, buffer);
    }
    // Only a label for the save fault hook: a cluster without a sector is
    // never read (ReadClusterSectors refuses it).
    uint64_t ClusterSector(uint64_t cluster) const override {
        return m_ctx.ClusterToSector(cluster).value_or(UINT64_MAX);
    }
    AgentVolume Volume() const override { return {m_ctx.StartOnDisk(), 0, m_ctx.SectorsPerCluster}; }
    bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const override {
        const std::optional<uint64_t> first = m_ctx.ClusterToSector(cluster);
        if (!first || (m_ctx.ClusterCount != 0 && cluster - 2 >= m_ctx.ClusterCount)) return false;
        sector = m_ctx.StartOnDisk() + *first;
        return true;
    }

private:
    // A file whose valid data length is below its size, as the file system
    // gives it: its clusters up to the valid length, those wholly past it as
    // a sparse run (zeros, nothing read), and zeros from the valid length on
    // inside the cluster it ends in.
    ItemLayout ZerosPastValidLength(ItemLayout list, uint64_t validBytes, uint64_t size) const {
        const uint64_t cb = ClusterBytes();
        if (cb == 0) return list;
        ItemLayout layout;
        layout.kind = ItemLayout::Kind::Runs;
        layout.guessed = std::move(list.guessed);
        const std::vector<uint32_t>& clusters = list.clusters;
        const uint64_t held = clusters.size();
        const uint64_t valid = std::min<uint64_t>(held, validBytes / cb + (validBytes % cb != 0));
        for (uint64_t i = 0; i < valid; ++i) {
            if (!layout.runs.empty() && layout.runs.back().lcn + layout.runs.back().length == clusters[i])
                ++layout.runs.back().length;
            else layout.runs.push_back({clusters[i], 1, true});
        }
        if (held > valid) layout.runs.push_back({0, held - valid, false});
        // A list the engine says is short ends the copy without calling the
        // size impossible, as a cluster list's copy does.
        layout.heldClusters = layout.guessed.empty() ? held : std::max(held, size / cb + (size % cb != 0));
        // The list holds only clusters of the volume (numbered from 2).
        layout.volumeClusters = uint64_t{UINT32_MAX} + 1;
        layout.zerosFrom = validBytes;
        layout.progressClusters = held;
        return layout;
    }

    ExfatEngineContext& m_ctx;
};

}  // namespace

bool ExfatEngineContext::Offers(EngineOp op) const { return op != EngineOp::SectorRange; }
int ExfatEngineContext::InitContext() { return exfat::ExfatInitContext(this); }
int ExfatEngineContext::QuickScan(int deletedOnly) { return exfat::ExfatQuickScan(this, deletedOnly); }
int ExfatEngineContext::AdvancedScan(int deletedOnly) { return exfat::ExfatAdvancedScan(this, deletedOnly); }
// A deleted file whose first cluster a live file holds now has lost its
// data (ExfatDeletedFileClusters gives none, and says so).
void ExfatEngineContext::MarkOverwrittenItems() {
    MarkFilesLeftNoCluster(
        Sink->Found(),
        [this](const FoundItem& item, std::string& why) { return ExfatDeletedFileClusters(this, item, &why); },
        Sink->StopFlag());
}
int ExfatEngineContext::DeletedScan() {
    DeletedOnly = 1;
    MarkClusterMap = 1;
    return exfat::ExfatDeletedScan(this);
}
int ExfatEngineContext::RawScan() { return exfat::ExfatRawScan(this); }
std::unique_ptr<ItemDataReader> ExfatEngineContext::ItemData() { return std::make_unique<ExfatItemData>(*this); }
bool ExfatEngineContext::WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) {
    return ExfatWriteScanInfo(this, header, out);
}
int ExfatEngineContext::ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) {
    return ExfatReadScanInfo(this, header, in);
}

}  // namespace morvane
