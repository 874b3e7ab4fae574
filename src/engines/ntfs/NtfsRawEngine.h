#pragma once
// The NTFS engine's side of the raw scheme shared by the engines: its
// free-cluster test, ids, counters and type folders, and the identification
// of file types at free clusters met by the Advance volume sweep.
#include <cstdint>
#include <list>
#include <span>
#include <string>

#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "engines/raw/ContextRawEngine.h"
#include "engines/raw/RawScheme.h"
#include "signatures/Probes.h"

namespace morvane::ntfs {

// The NTFS rules of the raw scheme; the rest is the context's (sink, probe
// state, counters, reads) as ContextRawEngine gives it.
class NtfsRawEngine : public raw::ContextRawEngine<NtfsEngineContext> {
public:
    explicit NtfsRawEngine(NtfsEngineContext& ctx) : ContextRawEngine(ctx) {}
    IScanProgress* Progress() override { return &ProgressOf(m_ctx); }
    int32_t RootId() const override { return 5; }
    bool NextFreeCluster(uint64_t& current) override {
        uint64_t limit = m_ctx.SectorsPerCluster ? m_ctx.VolumeSectors / m_ctx.SectorsPerCluster : 0;
        for (uint64_t c = current + 1; c < limit; ++c) {
            if (NtfsClusterIsFree(m_ctx, c)) {
                current = c;
                return true;
            }
        }
        return false;
    }
    uint64_t ClusterFirstSector(uint64_t cluster) const override { return m_ctx.ClusterSector(cluster); }
    int FolderCapacity() const override { return 10000; }
    bool StopFolderSearchOnAbort() const override { return true; }
    int32_t TakeItemId() override { return m_ctx.NextItemId++; }
    void UpdateStatus() override { m_ctx.UpdateStatus(); }
    std::list<raw::RawTypeFolder>& TypeFolders() override { return m_folders; }

private:
    std::list<raw::RawTypeFolder> m_folders;
};

// "DOC", "XLS" and "PPT" finds are sized again over the free clusters after
// them, up to the next signature or maxSize.
bool IsOfficeExtension(const std::u16string& ext);
uint64_t NtfsSizeOverFreeClusters(NtfsEngineContext& ctx, uint64_t firstCluster, uint64_t maxSize);

// Identifies a file type at free cluster c (candidate: the bytes at its
// first sector) and queues it in ClusterKinds. Returns the size; skip is set
// when the sweep may go on after the file.
uint32_t NtfsIdentifyCluster(NtfsEngineContext& ctx, NtfsRawEngine& engine, std::span<const uint8_t> candidate,
                             uint32_t cluster, uint8_t& skip);
// Posts ClusterKinds under "Raw Data Folder(s)" and empties it.
void NtfsNameRawFolders(NtfsEngineContext& ctx);

}  // namespace morvane::ntfs
