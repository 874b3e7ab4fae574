// The NTFS engine's operations as the scan worker, the saver and the saved
// scans call them.
#include <algorithm>
#include <cstring>
#include <span>

#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsOnDisk.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsSavedScan.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "scan/ItemData.h"

namespace morvane {

NtfsEngineContext::~NtfsEngineContext() { ntfs::NtfsFreeContext(*this); }

namespace {

uint64_t SectorsToBytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; }

// A found item's data as the saver and the previews read it: raw finds as
// cluster lists, run tables (from the MFT record or the $LogFile), compressed
// data as a stream, resident data as its bytes.
class NtfsItemData final : public ItemDataReader {
public:
    explicit NtfsItemData(NtfsEngineContext& ctx) : m_ctx(ctx) {}
    EngineKind Kind() const override { return EngineKind::Ntfs; }
    uint32_t ClusterBytes() const override { return uint32_t(m_ctx.SectorsPerCluster) * 512; }
    uint64_t VolumeBytes() const override { return SectorsToBytes(m_ctx.VolumeSectors); }

    ItemLayout Layout(const FoundItem& found, bool) override {
        ItemLayout layout = LayoutOf(found);
        // A deleted file's clusters that the present volume gives to others
        // are not its data: left out (zeros), and the log says whose they are.
        if (!(found.flags & FOUND_FLAG_DELETED) || (found.flags & FOUND_FLAG_RAW) ||
            (layout.kind != ItemLayout::Kind::Runs && layout.kind != ItemLayout::Kind::Stream))
            return layout;
        const ntfs::NtfsDataLoss loss = ntfs::NtfsDeletedDataLoss(m_ctx, found);
        layout.guessed = loss.Note();
        if (loss.Overwritten()) {
            // Nothing of it is left: an empty list, with the reason.
            ItemLayout none;
            none.kind = ItemLayout::Kind::Clusters;
            none.guessed = std::move(layout.guessed);
            return none;
        }
        if (loss.taken != 0 && layout.kind == ItemLayout::Kind::Runs) DropTakenRuns(found, layout);
        return layout;
    }

private:
    ItemLayout LayoutOf(const FoundItem& found) {
        ItemLayout layout;
        FoundItem item = found;
        if (item.flags & FOUND_FLAG_RAW) {
            uint32_t listBytes = 0;
            layout.kind = ItemLayout::Kind::Clusters;
            layout.clusters = ntfs::NtfsGetRawItemClusters(m_ctx, item, listBytes, &layout.guessed);
            return layout;
        }
        if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
            const ntfs::NtfsLogFileRunlist* node = LogFileRuns(item);
            if (!node) return layout;
            if (item.flags & FOUND_FLAG_COMPRESSED) layout.kind = ItemLayout::Kind::Stream;
            else RunTable(node->RunData, layout);
            return layout;
        }
        uint32_t clusterCount = 0, tableBytes = 0;
        std::vector<uint8_t> resident;
        bool missing = false;
        std::vector<uint8_t> table = ntfs::NtfsGetFileRunlist(clusterCount, item, m_ctx, tableBytes, &resident,
                                                              &missing);
        if (!table.empty()) {
            // The runs of a former file system's record count its clusters:
            // copied as the volume's when they are whole multiples of them,
            // else by the stream, which reads any.
            const uint32_t spc = m_ctx.SectorsPerCluster, itemSpc = ntfs::NtfsItemClusterSectors(m_ctx, item);
            const uint32_t scale = spc != 0 && itemSpc % spc == 0 ? itemSpc / spc : 0;
            layout.progressClusters = uint64_t{clusterCount} * std::max<uint32_t>(scale, 1);
            // Compressed data, and data part of which no extent describes
            // (read as zeros there, and told as incomplete), go by the stream.
            if ((item.flags & FOUND_FLAG_COMPRESSED) || missing || scale == 0) {
                layout.kind = ItemLayout::Kind::Stream;
                return layout;
            }
            RunTable(table, layout, scale);
            // Past the initialized size the file reads as zeros.
            layout.zerosFrom = ntfs::NtfsItemZerosFrom(m_ctx, item);
            return layout;
        }
        if (tableBytes != 0) {
            // Resident data: the value inside the MFT record is the file.
            layout.kind = ItemLayout::Kind::Resident;
            layout.resident = std::move(resident);
        } else if (!IsFolder(item) && !ntfs::NtfsItemRecordReadable(m_ctx, item)) {
            // A file listed by its folder's index whose record cannot be
            // read: nothing says where its data lies.
            layout.kind = ItemLayout::Kind::Clusters;
            layout.guessed =
                "Its record could not be read: nothing tells where the file's data lies, and nothing of "
                "it is saved.";
        }
        return layout;
    }

    // A deleted file's units and clusters of which the present volume gives
    // any cluster to others are not its data: zeros, as the stream read
    // gives them (a unit whose stored clusters are not all its own cannot be
    // decoded).
    void ZeroTakenUnits(std::vector<AgentUnitRow>& rows) {
        const std::shared_ptr<ntfs::NtfsClusterUse> use = ntfs::NtfsClusterUseOf(m_ctx);
        const uint32_t spc = m_ctx.SectorsPerCluster;
        if (!use || spc == 0) return;
        bool unitZeroed = false;
        for (AgentUnitRow& row : rows) {
            if (row.kind == AgentUnitRow::Kind::Tail) {
                // The rest of a unit given as zeros is zeros too.
                if (unitZeroed) row = {AgentUnitRow::Kind::Zero, 0, row.bytes / 512, 0};
                continue;
            }
            unitZeroed = false;
            const bool unit = row.kind == AgentUnitRow::Kind::Unit;
            if ((!unit && row.kind != AgentUnitRow::Kind::Clusters) || row.sector < 0) continue;
            const uint64_t first = static_cast<uint64_t>(row.sector) / spc;
            const uint64_t count = unit ? (row.count + spc - 1) / spc : row.count;
            bool taken = false;
            for (uint64_t k = 0; k < count && !taken;) {
                uint64_t same = 1;
                taken = use->StateOf(first + k, count - k, same) == ntfs::NtfsClusterState::Taken;
                k += std::max<uint64_t>(same, 1);
            }
            if (!taken) continue;
            row = unit ? AgentUnitRow{AgentUnitRow::Kind::Zero, 0, row.bytes / 512, 0}
                       : AgentUnitRow{AgentUnitRow::Kind::Zero, 0, row.count * spc, 0};
            unitZeroed = unit;
        }
    }

    // The clusters of a run table the present volume gives to others, up to
    // the item's size, become runs of zeros.
    void DropTakenRuns(const FoundItem& item, ItemLayout& layout) {
        const std::shared_ptr<ntfs::NtfsClusterUse> use = ntfs::NtfsClusterUseOf(m_ctx);
        const uint64_t cb = ClusterBytes();
        if (!use || cb == 0) return;
        const uint64_t needed = item.size / cb + (item.size % cb != 0);
        std::vector<ItemRun> out;
        uint64_t vcn = 0;
        for (const ItemRun& run : layout.runs) {
            if (!run.hasLcn || vcn >= needed || run.lcn >= layout.volumeClusters) {
                out.push_back(run);
                vcn += run.length;
                continue;
            }
            const uint64_t checked = std::min({run.length, needed - vcn, layout.volumeClusters - run.lcn});
            for (uint64_t k = 0; k < checked;) {
                uint64_t same = 1;
                const bool taken = use->StateOf(run.lcn + k, checked - k, same) == ntfs::NtfsClusterState::Taken;
                same = std::max<uint64_t>(same, 1);
                out.push_back({run.lcn + k, same, !taken});
                k += same;
            }
            if (checked < run.length) out.push_back({run.lcn + checked, run.length - checked, true});
            vcn += run.length;
        }
        layout.runs = std::move(out);
    }

public:
    bool ReadClusterSectors(uint64_t cluster, uint32_t first, uint32_t count, void* buffer) override {
        return m_ctx.ReadClusterSectors(cluster, first, count, buffer);
    }
    uint64_t ClusterSector(uint64_t cluster) const override { return m_ctx.ClusterSector(cluster); }

    std::optional<uint64_t> StreamHeldBytes(const FoundItem& item) override {
        return ntfs::NtfsItemHeldBytes(m_ctx, item);
    }
    bool Stream(const FoundItem& item, const std::function<bool(std::span<const uint8_t>)>& piece,
                ItemStreamReport& report) override {
        ntfs::NtfsReadReport r;
        const bool any = ntfs::NtfsStreamItemData(m_ctx, item, piece, &r);
        report.complete = r.complete;
        report.badClusters = std::move(r.badClusters);
        return any;
    }

    AgentVolume Volume() const override { return {m_ctx.StartOnDisk(), m_ctx.VolumeSectors, m_ctx.SectorsPerCluster}; }
    bool AgentClusterSector(uint32_t cluster, uint64_t& sector) const override {
        const uint32_t spc = m_ctx.SectorsPerCluster;
        if (spc == 0 || cluster >= m_ctx.VolumeSectors / spc) return false;
        sector = m_ctx.StartOnDisk() + m_ctx.ClusterSector(cluster);
        return true;
    }
    std::vector<AgentUnitRow> AgentUnits(const FoundItem& found) override {
        FoundItem item = found;
        if (item.flags & FOUND_FLAG_RAW) return {};
        std::vector<uint8_t> table;
        if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
            const ntfs::NtfsLogFileRunlist* node = LogFileRuns(item);
            if (!node) return {};
            table = node->RunData;
        } else {
            // Reading the record sets the item's data flags (compressed among them).
            uint32_t clusterCount = 0, tableBytes = 0;
            std::vector<uint8_t> resident;
            table = ntfs::NtfsGetFileRunlist(clusterCount, item, m_ctx, tableBytes, &resident);
        }
        // The agent decompresses units of the volume's clusters only.
        if (!(item.flags & FOUND_FLAG_COMPRESSED) ||
            ntfs::NtfsItemClusterSectors(m_ctx, item) != m_ctx.SectorsPerCluster)
            return {};
        std::vector<AgentUnitRow> rows = ntfs::NtfsAgentUnitRows(m_ctx, table,
                                                                 ntfs::NtfsDataAttributeCompressed(m_ctx, item));
        if (found.flags & FOUND_FLAG_DELETED) ZeroTakenUnits(rows);
        return rows;
    }
    std::optional<AgentResidentValue> AgentResident(const FoundItem& found) override {
        FoundItem item = found;
        uint32_t clusterCount = 0, tableBytes = 0;
        std::vector<uint8_t> resident;
        if (!ntfs::NtfsGetFileRunlist(clusterCount, item, m_ctx, tableBytes, &resident).empty() || tableBytes == 0)
            return std::nullopt;
        // tableBytes is where the value starts in the record: none inside it.
        if (tableBytes + 16 >= m_ctx.RecordBytes) return std::nullopt;
        AgentResidentValue v;
        v.valueOffset = tableBytes;
        v.valueBytes = resident.size();
        if (!m_ctx.RecordIndex.empty()) v.recordSector = item.start;
        else v.recordSector = ntfs::NtfsRecordToSector(v.secondSector, m_ctx, static_cast<uint32_t>(item.itemId));
        if (v.recordSector == 0) return std::nullopt;
        return v;
    }

private:
    const ntfs::NtfsLogFileRunlist* LogFileRuns(const FoundItem& item) const {
        for (const ntfs::NtfsLogFileRunlist& n : m_ctx.LogFileRunlists)
            if (n.RecordNumber == static_cast<uint32_t>(item.itemId)) return &n;
        return nullptr;
    }

    // An ordinary run table in the engine's row form, resolved; its clusters
    // are `scale` of the volume's each.
    void RunTable(const std::vector<uint8_t>& tableBytes, ItemLayout& layout, uint32_t scale = 1) const {
        layout.kind = ItemLayout::Kind::Runs;
        const uint32_t spc = m_ctx.SectorsPerCluster;
        if (spc == 0) return;  // no cluster size: nothing can be copied
        std::vector<ntfs::NtfsRunEntry> rows(tableBytes.size() / sizeof(ntfs::NtfsRunEntry));
        if (!rows.empty()) std::memcpy(rows.data(), tableBytes.data(), rows.size() * sizeof(ntfs::NtfsRunEntry));
        layout.volumeClusters = m_ctx.VolumeSectors / spc;
        const std::vector<ntfs::ResolvedRun> runs = ntfs::NtfsResolveRuns(rows);
        // Sparse runs hold zeros without clusters, so only their stored
        // clusters bound such a file, not the volume's size.
        layout.heldClusters = ntfs::NtfsHeldClusters(runs, layout.volumeClusters / scale) * scale;
        layout.runs.reserve(runs.size());
        for (const ntfs::ResolvedRun& run : runs)
            layout.runs.push_back({run.Lcn * scale, uint64_t{run.Length} * scale, run.HasLcn});
    }

    NtfsEngineContext& m_ctx;
};

}  // namespace

bool NtfsEngineContext::Offers(EngineOp op) const { return op != EngineOp::DeletedScan && op != EngineOp::SectorRange; }

int NtfsEngineContext::InitContext() {
    ntfs::NtfsInitContext(*this);
    return 1;
}

// A new scan (or a loaded one) posts other items: the claims of the last
// one are dropped.
int NtfsEngineContext::QuickScan(int deletedOnly) {
    ntfs::NtfsResetClusterUse(*this);
    return ntfs::NtfsQuickScan(*this, deletedOnly);
}

int NtfsEngineContext::AdvancedScan(int) {
    ntfs::NtfsResetClusterUse(*this);
    ntfs::NtfsAdvancedScan(*this);
    return 1;
}

void NtfsEngineContext::MarkOverwrittenItems() { ntfs::NtfsMarkOverwrittenItems(*this); }

int NtfsEngineContext::RawScan() {
    ntfs::NtfsResetClusterUse(*this);
    ntfs::NtfsRawScan(*this);
    return 1;
}

std::unique_ptr<ItemDataReader> NtfsEngineContext::ItemData() { return std::make_unique<NtfsItemData>(*this); }

bool NtfsEngineContext::WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) {
    return NtfsWriteScanInfo(*this, header, out);
}

int NtfsEngineContext::ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) {
    ntfs::NtfsResetClusterUse(*this);
    return NtfsReadScanInfo(*this, header, in);
}

}  // namespace morvane
