// What each engine's context gives through the engine base: the tasks the
// worker may run on it, the answers of a context without an operation, and
// the cluster read that every engine shares.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "engines/RegisterEngines.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"

namespace morvane {
namespace {

TEST(EngineOperations, EachEngineRunsTheTasksItGives) {
    using T = ScanTask;
    struct Case {
        EngineKind kind;
        T task;
        bool runs;
    };
    const Case cases[] = {
        {EngineKind::Fat, T::RangeRaw, true},      {EngineKind::Fat, T::Raw, true},
        {EngineKind::Fat, T::Quick, true},         {EngineKind::Fat, T::QuickDeleted, true},
        {EngineKind::Fat, T::DeletedDeep, true},   {EngineKind::Fat, T::Advanced, true},
        {EngineKind::Ntfs, T::RangeRaw, false},    {EngineKind::Ntfs, T::Raw, true},
        {EngineKind::Ntfs, T::Quick, true},        {EngineKind::Ntfs, T::QuickDeleted, true},
        {EngineKind::Ntfs, T::DeletedDeep, true},  {EngineKind::Ntfs, T::Advanced, true},
        {EngineKind::Exfat, T::RangeRaw, false},   {EngineKind::Exfat, T::Raw, true},
        {EngineKind::Exfat, T::Quick, true},       {EngineKind::Exfat, T::QuickDeleted, true},
        {EngineKind::Exfat, T::DeletedDeep, true}, {EngineKind::Exfat, T::Advanced, true},
    };
    UnregisterAllEngines();
    RegisterBuiltInEngines();
    for (const Case& c : cases) {
        const EngineFactory create = RegisteredEngine(c.kind);
        ASSERT_NE(create, nullptr) << EngineName(c.kind);
        const std::unique_ptr<EngineContext> ctx = create(EngineSetup{});
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->Kind(), c.kind);
        EXPECT_EQ(EngineCanRun(*ctx, c.task), c.runs) << EngineName(c.kind) << " task " << static_cast<int>(c.task);
        EXPECT_TRUE(ctx->Offers(EngineOp::ReadScanInfo)) << EngineName(c.kind);
        // Only the FAT context has a FAT linking mode.
        EXPECT_EQ(FatLinkingOf(ctx.get()) != nullptr, c.kind == EngineKind::Fat) << EngineName(c.kind);
    }
    UnregisterAllEngines();
}

TEST(EngineOperations, EachEngineGivesItsFoundBytesAsTheSaversTotals) {
    UnregisterAllEngines();
    RegisterBuiltInEngines();
    for (EngineKind kind : {EngineKind::Fat, EngineKind::Ntfs, EngineKind::Exfat}) {
        const std::unique_ptr<EngineContext> ctx = RegisteredEngine(kind)(EngineSetup{});
        ctx->TotalBytes = 0x123456789ull;
        ctx->DeletedOnly = true;
        EngineTotals totals;
        ASSERT_TRUE(ctx->GetTotals(totals)) << EngineName(kind);
        EXPECT_EQ(totals.totalBytes, 0x123456789ull) << EngineName(kind);
        EXPECT_TRUE(totals.deletedOnly) << EngineName(kind);
    }
    UnregisterAllEngines();
}

// A context that overrides nothing: what the program gets from an engine
// that lacks an operation.
struct BareContext : EngineContext {
    BareContext() : EngineContext(EngineKind::Fat) {}
};

// A saved scan's body that takes every write and holds nothing to read.
struct EmptyBody : SavedScanOut, SavedScanIn {
    bool Write(std::span<const uint8_t>) override { return true; }
    bool Read(std::span<uint8_t> bytes) override { return bytes.empty(); }
    uint64_t Remaining() const override { return 0; }
};

TEST(EngineOperations, AContextWithoutAnOperationAnswersNothing) {
    BareContext ctx;
    for (ScanTask t : {ScanTask::RangeRaw, ScanTask::Raw, ScanTask::Quick, ScanTask::QuickDeleted,
                       ScanTask::DeletedDeep, ScanTask::Advanced})
        EXPECT_FALSE(EngineCanRun(ctx, t)) << static_cast<int>(t);
    // Tasks that run no engine operation need none.
    EXPECT_TRUE(EngineCanRun(ctx, ScanTask::LoadScanInfo));
    EXPECT_FALSE(ctx.Offers(EngineOp::ReadScanInfo));
    EngineCounters counters;
    EXPECT_FALSE(ctx.GetCounters(counters));
    EXPECT_FALSE(ctx.SetCounters(counters));
    EngineTotals totals;
    EXPECT_FALSE(ctx.GetTotals(totals));
    EXPECT_FALSE(ctx.ItemData());
    EXPECT_EQ(FatLinkingOf(&ctx), nullptr);
    std::array<uint8_t, 1024> header{};
    EmptyBody body;
    EXPECT_FALSE(ctx.WriteScanInfo(header, body));
    EXPECT_EQ(ctx.ReadScanInfo(header, body), 0);
}

// A context whose setup gives no sink (fuzz targets, tests) reports to one
// that files nothing, and its counters are the engine base's.
TEST(EngineOperations, AContextMadeWithoutASinkScansAndCountsThroughTheBase) {
    UnregisterAllEngines();
    RegisterBuiltInEngines();
    const std::vector<uint8_t> zeros(64 * 512, 0);
    for (EngineKind kind : {EngineKind::Fat, EngineKind::Ntfs, EngineKind::Exfat}) {
        SCOPED_TRACE(EngineName(kind));
        EngineSetup setup;
        setup.volume = OpenVolume({}, [&zeros](uint8_t) { return std::make_shared<MemoryBlockSource>(zeros); });
        const std::unique_ptr<EngineContext> ctx = RegisteredEngine(kind)(setup);
        ASSERT_TRUE(ctx->Sink);
        FoundItem item{};
        EXPECT_EQ(ctx->Sink->File(item, u"a"), kNoFound);
        // Every engine's Quick scan of a blank volume runs to its end.
        RunEngineTask(ScanTask::Quick, *ctx, 0, 0);
        EXPECT_EQ(ctx->Sink->Found().Count(), 0u);

        EngineCounters in;
        in.foundEntries = -5;
        in.foundFolders = INT64_MAX;
        in.foundFiles = 7;
        in.foundBytes = 9;
        ASSERT_TRUE(ctx->SetCounters(in));
        EngineCounters out;
        ASSERT_TRUE(ctx->GetCounters(out));
        EXPECT_EQ(out.foundEntries, 0);
        EXPECT_EQ(out.foundFolders, INT32_MAX);
        EXPECT_EQ(out.foundFiles, 7);
        EXPECT_EQ(out.foundBytes, 9u);
    }
    UnregisterAllEngines();
}

// Sector n of the source holds the byte n + 1.
std::vector<uint8_t> NumberedSectors(size_t sectors) {
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t s = 0; s < sectors; ++s) std::memset(bytes.data() + s * 512, static_cast<int>(s + 1), 512);
    return bytes;
}

EngineSetup OverMemory(const std::vector<uint8_t>& bytes) {
    EngineSetup setup;
    setup.volume = OpenVolume({}, [&bytes](uint8_t) { return std::make_shared<MemoryBlockSource>(bytes); });
    return setup;
}

// Each engine's context over 16 numbered sectors, two sectors per cluster,
// the data area at the volume's start; the cluster that starts at sector 6.
struct ClusterCase {
    EngineKind kind;
    uint64_t sixth;
};

std::unique_ptr<EngineContext> TwoSectorClusters(EngineKind kind, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<EngineContext> ctx;
    switch (kind) {
    case EngineKind::Fat: ctx = std::make_unique<FatEngineContext>(); break;
    case EngineKind::Ntfs: ctx = std::make_unique<NtfsEngineContext>(); break;
    case EngineKind::Exfat: ctx = std::make_unique<ExfatEngineContext>(); break;
    }
    ctx->Setup(OverMemory(bytes));
    ctx->SectorsPerCluster = 2;
    ctx->VolumeSectors = 16;
    return ctx;
}

TEST(EngineOperations, TheClusterReadTakesWhatEachEngineAddresses) {
    const std::vector<uint8_t> bytes = NumberedSectors(16);
    // FAT and exFAT number the data area's clusters from 2, NTFS from 0.
    for (const ClusterCase c : {ClusterCase{EngineKind::Fat, 5}, ClusterCase{EngineKind::Exfat, 5},
                                ClusterCase{EngineKind::Ntfs, 3}}) {
        SCOPED_TRACE(EngineName(c.kind));
        const std::unique_ptr<EngineContext> ctx = TwoSectorClusters(c.kind, bytes);
        const std::unique_ptr<ItemDataReader> reader = ctx->ItemData();
        ASSERT_TRUE(reader);
        std::vector<uint8_t> buf(2 * 512);
        ASSERT_TRUE(reader->ReadClusterSectors(c.sixth, 1, 1, buf.data()));
        EXPECT_EQ(buf[0], 8);
        ASSERT_TRUE(reader->ReadClusterSectors(c.sixth, 0, 2, buf.data()));
        EXPECT_EQ(buf[0], 7);
        EXPECT_EQ(buf[512], 8);
        // Nothing is cut on the way: a cluster beyond 32 bits, a sector or a
        // count beyond 16 bits address sectors past the volume and fail
        // rather than read cluster `sixth` or its first sector.
        EXPECT_FALSE(reader->ReadClusterSectors((1ull << 32) + c.sixth, 0, 1, buf.data()));
        EXPECT_FALSE(reader->ReadClusterSectors(c.sixth, (1u << 16) + 1, 1, buf.data()));
        std::vector<uint8_t> large(size_t{(1u << 16) + 1} * 512);
        EXPECT_FALSE(reader->ReadClusterSectors(c.sixth, 0, (1u << 16) + 1, large.data()));
        EXPECT_FALSE(reader->ReadClusterSectors(c.sixth, UINT32_MAX, 1, buf.data()));
    }
}

}  // namespace
}  // namespace morvane
