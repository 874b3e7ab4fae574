#pragma once
// The raw scheme's side of an engine that sweeps the free clusters of a
// volume (FAT, exFAT): everything the scheme asks that such an engine keeps
// in its context under the same names. The context gives Sink, RawProbe,
// its reads (ReadSectors, ReadSpan, ProbeReads), ClusterRawMatching,
// SectorsPerCluster and the counters EntryCount, FolderCount, FileCount and
// TotalBytes. What the engine adds:
// where its free clusters are, where a cluster starts, where ids come from,
// its list of type folders and how it refreshes its status line.
#include <cstdint>

#include "engines/raw/RawScheme.h"
#include "scan/ScanSink.h"

namespace morvane::raw {

template <class Context>
class ContextRawEngine : public RawEngine {
public:
    explicit ContextRawEngine(Context& ctx) : m_ctx(ctx) {}

    ScanSink& Sink() override { return *m_ctx.Sink; }
    RawProbeContext* Probe() override { return m_ctx.RawProbe.get(); }
    BlockSource* Source() override { return &m_ctx.ProbeReads(); }
    IScanProgress* Progress() override { return m_ctx.Sink->Progress(); }
    int32_t RootId() const override { return 0; }

    bool SizeByClusters() const override { return m_ctx.ClusterRawMatching != 0; }
    uint64_t ClusterBytes() const override { return static_cast<uint64_t>(m_ctx.SectorsPerCluster) * 512; }
    bool ReadSectors(uint64_t sector, uint32_t count, uint8_t* buffer) override {
        return m_ctx.ReadSectors(sector, count, buffer);
    }
    SpanRead ReadSpan(uint64_t sector, uint64_t count, uint8_t* buffer) override {
        return m_ctx.ReadSpan(sector, count, buffer, 1);
    }

    int FolderCapacity() const override { return 2500; }
    bool StopFolderSearchOnAbort() const override { return false; }
    int64_t Entries() const override { return m_ctx.EntryCount; }
    void AddCounts(int entries, int folders, int files, uint64_t bytes) override {
        m_ctx.EntryCount += entries;
        m_ctx.FolderCount += folders;
        m_ctx.FileCount += files;
        m_ctx.TotalBytes += bytes;
    }

protected:
    Context& m_ctx;
};

}  // namespace morvane::raw
