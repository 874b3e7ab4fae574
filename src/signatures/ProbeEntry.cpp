// The engines' entry points: a ProbeSource over the block source the
// engine's probes read, and the found item written from what the probe found.
#include <cstring>

#include "device/BlockSource.h"
#include "scan/FoundItem.h"
#include "signatures/HeaderList.h"
#include "signatures/Probes.h"

namespace morvane {

// Bridges the engines' calls to the format probes: a ProbeDrive becomes a ProbeSource, a probe
// judges the candidate through it, and the verdict is written to the engine's found item. RunProbe
// picks the entry point for a type code; all entry points but the Office one pass through Run,
// which builds the source, gives the probe a fresh ProbeOutcome and lets Finish copy it out. The
// probe's name and extension go to the shared RawProbeContext, so they must be taken before the
// next such call clears them.
int ProbeReadSectors(const ProbeDrive& drive, void* buffer, uint32_t bytes, uint64_t sector) {
    return drive.source && drive.source->Read(sector, buffer, bytes) ? 1 : 0;
}

ProbeSource MakeProbeSource(RawProbeContext& ctx, const ProbeDrive& drive) {
    ProbeSource src;
    src.abort = drive.abort;
    src.sectorCount = ctx.m_llSourceSectors;
    // The context's count wins; the block source is asked only when that is 0, and a count still 0
    // afterwards means unknown.
    if (src.sectorCount == 0 && drive.source) src.sectorCount = drive.source->SectorCount();
    // The drive is captured by value, so the reader may outlive the caller's ProbeDrive, but not
    // the block source it points to.
    src.read = [drive](uint64_t sector, uint8_t* buffer, uint32_t bytes) {
        return ProbeReadSectors(drive, buffer, bytes, sector) != 0;
    };
    return src;
}

namespace {

// Writes what an accepting probe found into the engine's record: the size,
// and for pictures the time (DOS time in the low, DOS date in the high half
// of the modification field). The name stays in the context.
int Finish(RawProbeContext& ctx, FoundItem& item, ProbeOutcome& out, int accepted) {
    // Cleared before the verdict is looked at, so that a rejected candidate cannot show the name
    // or extension of an earlier find.
    ctx.m_strProbeName.clear();
    ctx.m_strProbeExtension.clear();
    if (!accepted) return 0;
    ctx.m_strProbeExtension = std::move(out.extension);
    item.size = out.size;
    if (out.cut) item.extra |= FOUND_RAW_CUT;
    // Without a time the item's modification field stays as it was. A picture of 2012-05-03
    // 14:22:10 stores 0x72C5 in the first half and 0x40A3 in the second.
    if (out.hasTime) {
        StoreU32(item.modified, out.dosTime);
        StoreU32(item.modified + 4, out.dosDate);
    }
    ctx.m_strProbeName = std::move(out.name);
    return 1;
}

template <class F>
int Run(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, F probe) {
    const ProbeSource src = MakeProbeSource(ctx, drive);
    ProbeOutcome out;
    const int accepted = probe(src, out);
    return Finish(ctx, item, out, accepted);
}

}  // namespace

// The inner NAME takes a ProbeSource, so overload resolution picks the probe proper and the call
// does not recurse. Only probes with exactly these arguments fit; those with a size limit or skip
// flag are written out below.
#define MORVANE_PROBE_ENTRY(NAME)                                                                           \
    int NAME(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector) {             \
        return Run(drive, ctx, item,                                                                        \
                   [&](const ProbeSource& src, ProbeOutcome& out) { return NAME(ctx, src, sector, out); }); \
    }

MORVANE_PROBE_ENTRY(ProbeAuFile)
MORVANE_PROBE_ENTRY(ProbeRarFile)
MORVANE_PROBE_ENTRY(ProbeHtmlFile)
MORVANE_PROBE_ENTRY(ProbeTiffFile)
MORVANE_PROBE_ENTRY(ProbeBmpFile)
MORVANE_PROBE_ENTRY(ProbeGifFile)
MORVANE_PROBE_ENTRY(ProbePngFile)
#undef MORVANE_PROBE_ENTRY

int ProbeZipFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint64_t maxSize) {
    return Run(drive, ctx, item,
               [&](const ProbeSource& src, ProbeOutcome& out) { return ProbeZipFile(ctx, src, sector, out, maxSize); });
}

int ProbeAviFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint64_t maxSize) {
    return Run(drive, ctx, item,
               [&](const ProbeSource& src, ProbeOutcome& out) { return ProbeAviFile(ctx, src, sector, out, maxSize); });
}

int ProbeJpegFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint8_t& skipFlag,
                  uint64_t maxSize) {
    skipFlag = 0;
    return Run(drive, ctx, item, [&](const ProbeSource& src, ProbeOutcome& out) {
        const int r = ProbeJpegFile(ctx, src, sector, out, maxSize);
        // Copied here because the outcome is local to Run and Finish does not pass this flag on.
        skipFlag = out.skipFlag;
        return r;
    });
}

// Bypasses Run, so no found item is written and the context's name and extension stay untouched.
// The result must arrive zeroed: the probe returns without writing it when the first sector cannot
// be read or has neither signature.
void ProbeOfficeFile(const ProbeDrive& drive, RawProbeContext& ctx, uint64_t sector, OfficeProbeResult& result) {
    const ProbeSource src = MakeProbeSource(ctx, drive);
    ProbeOfficeFile(ctx, src, sector, result);
}

int RunProbe(const ProbeDrive& drive, RawProbeContext& ctx, uint16_t typeCode, FoundItem& item, uint64_t sector,
             uint64_t maxSize, OfficeProbeResult* office) {
    uint8_t skip = 0;
    // Takes a probe by its bare name, which works only for names with a single overload, as the
    // four passed below have.
    const auto sizing = [&](auto probe) {
        return Run(drive, ctx, item,
                   [&](const ProbeSource& src, ProbeOutcome& out) { return probe(ctx, src, sector, out, maxSize); });
    };
    switch (ProbeKindForTypeCode(typeCode)) {
    case PROBE_JPEG: return ProbeJpegFile(drive, ctx, item, sector, skip, maxSize);
    case PROBE_TIFF: return ProbeTiffFile(drive, ctx, item, sector);
    case PROBE_BMP: return ProbeBmpFile(drive, ctx, item, sector);
    case PROBE_GIF: return ProbeGifFile(drive, ctx, item, sector);
    case PROBE_PNG: return ProbePngFile(drive, ctx, item, sector);
    case PROBE_RAR: return ProbeRarFile(drive, ctx, item, sector);
    case PROBE_ZIP: return ProbeZipFile(drive, ctx, item, sector, maxSize);
    case PROBE_AU: return ProbeAuFile(drive, ctx, item, sector);
    case PROBE_HTML: return ProbeHtmlFile(drive, ctx, item, sector);
    case PROBE_AVI: return ProbeAviFile(drive, ctx, item, sector, maxSize);
    case PROBE_WAV: return sizing(ProbeWavFile);
    case PROBE_MP3: return sizing(ProbeMp3File);
    case PROBE_MP4: return sizing(ProbeMp4File);
    case PROBE_PDF: return sizing(ProbePdfFile);
    case PROBE_OFFICE: {
        OfficeProbeResult local;
        OfficeProbeResult& r = office ? *office : local;
        ProbeOfficeFile(drive, ctx, sector, r);
        // Only the cut mark reaches the item; size and kind stay in the result. As 1 is returned
        // even for a broken document, the caller has to look at the status.
        if (r.m_nStatus == OFFICE_STATUS_INCOMPLETE) item.extra |= FOUND_RAW_CUT;
        return 1;
    }
    default: return 0;
    }
}

}  // namespace morvane
