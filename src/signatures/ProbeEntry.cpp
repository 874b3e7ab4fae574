// The engines' entry points: a ProbeSource over the engine's source (its
// image file, or ReadWriteSectors on the drive), and the found item written
// from what the probe found.
#include <cstring>

#include "app/AppState.h"
#include "device/SectorIO.h"
#include "scan/FoundItem.h"
#include "signatures/HeaderList.h"
#include "signatures/Probes.h"

namespace morvane {

int ProbeReadImageSectors(RawProbeContext& ctx, uint64_t sector, void* buffer, uint32_t bytes) {
    if (!ctx.m_pImage) {
        if (ctx.m_bImageOpenFailed || ctx.m_strImagePath.empty()) return 0;
        ctx.m_pImage = OpenRawDevice(ctx.m_strImagePath, DeviceAccess::ReadOnly);
        if (!ctx.m_pImage) {
            ctx.m_bImageOpenFailed = true;
            return 0;
        }
    }
    if (sector > ~uint64_t{0} / kProbeSectorSize) return 0;
    // A short read is a failure: the buffer would otherwise hold stale bytes.
    return ReadAt(*ctx.m_pImage, sector * kProbeSectorSize, buffer, bytes).complete ? 1 : 0;
}

int ProbeReadSectors(AppState& app, RawProbeContext& ctx, void* buffer, uint32_t bytes, uint8_t drive,
                     uint64_t sector, DeviceHandle* handle) {
    if (ctx.m_bFromImage) return ProbeReadImageSectors(ctx, sector, buffer, bytes);
    return ReadWriteSectors(app, false, bytes, drive, sector, buffer, handle);
}

ProbeSource MakeProbeSource(AppState& app, RawProbeContext& ctx, uint8_t drive, DeviceHandle* handle) {
    ProbeSource src;
    src.abort = &app.m_bAbort;
    src.sectorCount = ctx.m_llSourceSectors;
    if (src.sectorCount == 0) {
        if (ctx.m_bFromImage) {
            if (!ctx.m_pImage && !ctx.m_bImageOpenFailed && !ctx.m_strImagePath.empty()) {
                uint8_t probe[kProbeSectorSize];
                ProbeReadImageSectors(ctx, 0, probe, sizeof probe);
            }
            if (ctx.m_pImage) src.sectorCount = ctx.m_pImage->size / kProbeSectorSize;
        } else if (app.m_nSourceKind == SOURCE_LOCAL) {
            const DeviceRoute route = ResolveDriveByte(drive);
            if (route.valid && route.size != 0) src.sectorCount = route.size / kProbeSectorSize;
        }
    }
    src.read = [&app, &ctx, drive, handle](uint64_t sector, uint8_t* buffer, uint32_t bytes) {
        return ProbeReadSectors(app, ctx, buffer, bytes, drive, sector, handle) != 0;
    };
    return src;
}

namespace {

// Writes what an accepting probe found into the engine's record: the size,
// and for pictures the time (DOS time in the low, DOS date in the high half
// of the modification field). The name stays in the context.
int Finish(RawProbeContext& ctx, FoundItem& item, ProbeOutcome& out, int accepted) {
    ctx.m_strProbeName.clear();
    if (!accepted) return 0;
    item.size = out.size;
    if (out.hasTime) {
        StoreU32(item.modified, out.dosTime);
        StoreU32(item.modified + 4, out.dosDate);
    }
    ctx.m_strProbeName = std::move(out.name);
    return 1;
}

template <class F>
int Run(AppState& app, RawProbeContext& ctx, FoundItem& item, uint8_t drive, DeviceHandle* handle, F probe) {
    const ProbeSource src = MakeProbeSource(app, ctx, drive, handle);
    ProbeOutcome out;
    const int accepted = probe(src, out);
    return Finish(ctx, item, out, accepted);
}

}  // namespace

#define MORVANE_PROBE_ENTRY(NAME)                                                                            \
    int NAME(AppState& app, RawProbeContext& ctx, FoundItem& item, uint8_t drive, uint64_t sector,           \
             DeviceHandle* handle) {                                                                         \
        return Run(app, ctx, item, drive, handle,                                                    \
                   [&](const ProbeSource& src, ProbeOutcome& out) { return NAME(ctx, src, sector, out); });  \
    }

MORVANE_PROBE_ENTRY(ProbeAuFile)
MORVANE_PROBE_ENTRY(ProbeAviFile)
MORVANE_PROBE_ENTRY(ProbeRarFile)
MORVANE_PROBE_ENTRY(ProbeHtmlFile)
MORVANE_PROBE_ENTRY(ProbeTiffFile)
MORVANE_PROBE_ENTRY(ProbeBmpFile)
MORVANE_PROBE_ENTRY(ProbeGifFile)
MORVANE_PROBE_ENTRY(ProbePngFile)
#undef MORVANE_PROBE_ENTRY

int ProbeZipFile(AppState& app, RawProbeContext& ctx, FoundItem& item, uint8_t drive, uint64_t sector,
                 DeviceHandle* handle, uint64_t maxSize) {
    return Run(app, ctx, item, drive, handle,
               [&](const ProbeSource& src, ProbeOutcome& out) { return ProbeZipFile(ctx, src, sector, out, maxSize); });
}

int ProbeJpegFile(AppState& app, RawProbeContext& ctx, FoundItem& item, uint8_t drive, uint64_t sector,
                  DeviceHandle* handle, uint8_t& skipFlag) {
    skipFlag = 0;
    return Run(app, ctx, item, drive, handle, [&](const ProbeSource& src, ProbeOutcome& out) {
        const int r = ProbeJpegFile(ctx, src, sector, out);
        skipFlag = out.skipFlag;
        return r;
    });
}

void ProbeOfficeFile(AppState& app, RawProbeContext& ctx, uint8_t drive, uint64_t sector, OfficeProbeResult& result,
                     DeviceHandle* handle) {
    const ProbeSource src = MakeProbeSource(app, ctx, drive, handle);
    ProbeOfficeFile(ctx, src, sector, result);
}

int RunProbe(AppState& app, RawProbeContext& ctx, uint16_t typeCode, FoundItem& item, uint8_t drive, uint64_t sector,
             DeviceHandle* handle, uint64_t maxSize, OfficeProbeResult* office) {
    uint8_t skip = 0;
    switch (ProbeKindForTypeCode(typeCode)) {
    case PROBE_JPEG: return ProbeJpegFile(app, ctx, item, drive, sector, handle, skip);
    case PROBE_TIFF: return ProbeTiffFile(app, ctx, item, drive, sector, handle);
    case PROBE_BMP: return ProbeBmpFile(app, ctx, item, drive, sector, handle);
    case PROBE_GIF: return ProbeGifFile(app, ctx, item, drive, sector, handle);
    case PROBE_PNG: return ProbePngFile(app, ctx, item, drive, sector, handle);
    case PROBE_RAR: return ProbeRarFile(app, ctx, item, drive, sector, handle);
    case PROBE_ZIP: return ProbeZipFile(app, ctx, item, drive, sector, handle, maxSize);
    case PROBE_AU: return ProbeAuFile(app, ctx, item, drive, sector, handle);
    case PROBE_HTML: return ProbeHtmlFile(app, ctx, item, drive, sector, handle);
    case PROBE_AVI: return ProbeAviFile(app, ctx, item, drive, sector, handle);
    case PROBE_OFFICE: {
        OfficeProbeResult local;
        ProbeOfficeFile(app, ctx, drive, sector, office ? *office : local, handle);
        return 1;
    }
    default: return 0;
    }
}

}  // namespace morvane
