#include "engines/raw/RawScheme.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <cstring>
#include <vector>

#include "device/BlockSource.h"
#include "device/VolumeSource.h"
#include "engines/raw/RawFreeRuns.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/ScanInterfaces.h"
#include "scan/ScanSink.h"
#include "signatures/HeaderEntry.h"
#include "signatures/HeaderList.h"

namespace morvane::raw {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 2048;

std::u16string U16(uint64_t v) { return Utf8ToUtf16(std::to_string(v)); }

void ShowEntries(RawEngine& e) {
    e.Sink().ShowStage(std::to_string(e.Entries()) + " " + LoadString(IDS_ENTRIES_FOUND));
}

// The largest size a find's record holds.
constexpr uint64_t kRecordMaxBytes = 0xFFFFFFFFull;

// The bound a probe sizes a find by. Pictures, sounds and movies whose
// structure states their length (JPEG, WAV, AVI, MP4/MOV) are bounded by the
// medium (and what a record holds), not by their type's usual largest size:
// a large one is whole, and one the bound cuts is reported cut. Others keep
// their type's largest size.
uint64_t ProbeMaxSize(const HeaderEntry& entry) {
    switch (ProbeKindForTypeCode(entry.m_nTypeCode)) {
    case PROBE_JPEG:
    case PROBE_WAV:
    case PROBE_AVI:
    case PROBE_MP4: return kRecordMaxBytes;
    default: return entry.MaxSize();
    }
}

// Where a find's bytes are read: the engine's source at the volume's
// sectors, or a view of the find's free clusters (sector 0 its first).
struct FindPlace {
    BlockSource* source = nullptr;
    uint64_t sector = 0;  // the find's first sector there
    FreeRunsView* view = nullptr;
    UnreadableSet unread;  // what the view's span reads could not read

    SpanRead ReadSpan(RawEngine& e, uint64_t at, uint64_t count, uint8_t* buffer) {
        if (!view) return e.ReadSpan(at, count, buffer);
        return morvane::ReadSpan(*view, at, count, buffer, 1, unread, view->SectorCount());
    }
    bool ReadSector(RawEngine& e, uint64_t at, uint8_t* buffer) {
        if (!view) return e.ReadSectors(at, 1, buffer);
        return view->Read(at, buffer, kSector);
    }
};

// Default sizing: up to the next unit where a known signature begins, or the
// type's maximum size; never less than one unit. A unit that cannot be read
// is passed over (its bytes are not known to begin anything).
uint64_t DefaultSize(RawEngine& e, const HeaderEntry& entry, uint64_t sector, uint64_t cluster) {
    ScanSink& sink = e.Sink();
    std::vector<uint8_t> buf(kSector);
    const uint64_t max = entry.MaxSize();
    if (e.SizeByClusters()) {
        const uint64_t step = std::max<uint64_t>(e.ClusterBytes(), kSector);
        uint64_t size = step;
        uint64_t current = cluster;
        const FreeClusterRuns* runs = e.FreeRuns();
        while (size < max && !sink.Aborted()) {
            if (runs) {
                const std::optional<uint64_t> next = runs->NextAfter(current);
                if (!next) break;
                current = *next;
            } else if (!e.NextFreeCluster(current)) {
                break;
            }
            if (e.ReadSectors(e.ClusterFirstSector(current), 1, buf.data()) && AnySignatureAt(sink, buf)) break;
            size += step;
        }
        return size;
    }
    uint64_t size = kSector;
    uint64_t s = sector;
    // Never past the end of the source: what lies there is no one's.
    uint64_t sourceSectors = e.Probe() ? e.Probe()->m_llSourceSectors : 0;
    if (sourceSectors == 0 && e.Source()) sourceSectors = e.Source()->SectorCount();
    while (size < max && !sink.Aborted()) {
        ++s;
        if (sourceSectors != 0 && s >= sourceSectors) break;
        if (e.ReadSectors(s, 1, buf.data()) && AnySignatureAt(sink, buf)) break;
        size += kSector;
    }
    return size;
}

// Finds or makes the type folder for an extension; returns its id.
int32_t TypeFolderFor(RawEngine& e, const std::u16string& ext, int32_t parentId, int64_t progressHigh) {
    auto& folders = e.TypeFolders();
    std::u16string target = ext;
    int n = 0;
    for (auto& f : folders) {
        if (e.StopFolderSearchOnAbort() && e.Sink().Aborted()) break;
        if (f.name != target) continue;
        if (f.count < e.FolderCapacity()) {
            ++f.count;
            return f.itemId;
        }
        ++n;
        target = ext + U16(static_cast<uint64_t>(n));
    }
    RawTypeFolder folder;
    folder.name = target;
    folder.parentId = parentId;
    folder.itemId = e.TakeItemId();
    folder.count = 1;
    folders.push_back(folder);

    FoundItem item{};
    item.attr = FOUND_ATTR_FOLDER;
    item.flags = FOUND_FLAG_RAW;
    item.itemId = folder.itemId;
    item.parentId = parentId;
    item.start = static_cast<uint32_t>(folder.itemId);
    RawPostRecord(e, item, target, true, progressHigh);
    return folder.itemId;
}

// Whether bytes right before a header say it is held by the file around it:
// a PDF stream ("stream" and its end of line), an AVI video or audio chunk
// ("##dc", "##db", "##wb" and its length), an MP4 "data" box (cover art:
// its type and locale follow the box's name), or an ID3 picture frame (its
// MIME type "image/...", picture type and description just before).
bool EmbeddedAt(std::span<const uint8_t> before) {
    const size_t tail = std::min<size_t>(before.size(), 64);
    const std::string_view near(reinterpret_cast<const char*>(before.data() + before.size() - tail), tail);
    if (near.find("image/") != std::string_view::npos) return true;
    const auto ends = [&](std::string_view tail, size_t back) {
        if (before.size() < back || back < tail.size()) return false;
        return std::memcmp(before.data() + before.size() - back, tail.data(), tail.size()) == 0;
    };
    if (ends("stream\n", 7) || ends("stream\r\n", 8) || ends("data", 12)) return true;
    if (before.size() >= 8) {
        const uint8_t* c = before.data() + before.size() - 8;
        if (std::isdigit(c[0]) && std::isdigit(c[1]) &&
            (std::memcmp(c + 2, "dc", 2) == 0 || std::memcmp(c + 2, "db", 2) == 0 || std::memcmp(c + 2, "wb", 2) == 0))
            return true;
    }
    return false;
}

// Whether a file of a type whose probe reads its structure begins at
// `sector` (at cluster, for a cluster scan), its own structure confirming
// it: the probe accepts and finds where it ends. Pictures do not end a
// JPEG (thumbnails, the images of an MPF index). Nothing is posted and the
// probe context of the outer find is left alone.
bool ConfirmedHeaderAt(RawEngine& e, const FindPlace& place, const HeaderEntry& outer, std::span<const uint8_t> unit,
                       uint64_t sector) {
    ScanSink& sink = e.Sink();
    auto list = sink.Signatures();
    if (!list) return false;
    const ProbeKind outerKind = ProbeKindForTypeCode(outer.m_nTypeCode);
    const ProbeDrive drive{place.source, &sink.StopFlag()};
    for (const auto& entry : *list) {
        if (!entry.Matches(unit)) continue;
        const ProbeKind kind = ProbeKindForTypeCode(entry.m_nTypeCode);
        if (kind == PROBE_NONE || kind == PROBE_HTML) continue;  // a signature alone confirms nothing
        const bool picture =
            kind == PROBE_JPEG || kind == PROBE_PNG || kind == PROBE_GIF || kind == PROBE_BMP || kind == PROBE_TIFF;
        if (picture && outerKind == PROBE_JPEG) continue;
        RawProbeContext scratch;
        if (e.Probe()) scratch.m_llSourceSectors = e.Probe()->m_llSourceSectors;
        FoundItem item{};
        if (kind == PROBE_OFFICE) {
            OfficeProbeResult result{};
            RunProbe(drive, scratch, entry.m_nTypeCode, item, sector, ProbeMaxSize(entry), &result);
            if (result.m_nSize != 0 && result.m_nStatus != OFFICE_STATUS_BROKEN) return true;
            continue;
        }
        if (RunProbe(drive, scratch, entry.m_nTypeCode, item, sector, ProbeMaxSize(entry), nullptr) && item.size != 0)
            return true;
    }
    return false;
}

// A structure-sized find may run over the start of another file (the rest
// of it overwritten, or its clusters given to the other): the units its
// size claims are looked at for headers too. The first one there that its
// own structure confirms ends the find before it, cut, and the scan goes on
// from there. Archives (their directories name every member) are left as
// they are. candidate: what the scan has read from the find's start on.
void CutAtHeaderInside(RawEngine& e, FindPlace& place, const HeaderEntry& outer, std::span<const uint8_t> candidate,
                       FoundItem& item) {
    const ProbeKind kind = ProbeKindForTypeCode(outer.m_nTypeCode);
    if (kind == PROBE_NONE || kind == PROBE_ZIP || kind == PROBE_RAR || kind == PROBE_OFFICE || kind == PROBE_TIFF)
        return;
    ScanSink& sink = e.Sink();
    const uint64_t unitBytes = e.SizeByClusters() ? std::max<uint64_t>(e.ClusterBytes(), kSector) : kSector;
    const uint64_t unitSectors = unitBytes / kSector;
    const uint64_t first = place.sector;
    if (item.size <= unitBytes) return;
    const uint64_t units = (item.size + unitBytes - 1) / unitBytes;  // the last may hold only the file's tail
    // Whole units of the candidate are looked at where they lie; the rest is
    // read in pieces of about 1 MiB (each with the 8 bytes before it).
    const uint64_t pieceUnits = std::max<uint64_t>(1, kChunkSectors / unitSectors);
    std::vector<uint8_t> buf;
    for (uint64_t k = 1; k < units && !sink.Aborted();) {
        const uint64_t offset = k * unitBytes;
        std::span<const uint8_t> data;
        uint64_t n = 0;  // units of data looked at
        SpanRead read;
        const bool inCandidate = offset + kSector <= candidate.size();
        if (inCandidate) {
            n = std::min<uint64_t>(units - k, (candidate.size() - offset) / unitBytes);
            if (n == 0) n = 1;
            data = candidate;
        } else {
            n = std::min(pieceUnits, units - k);
            const uint64_t sectors = n * unitSectors;
            buf.assign(static_cast<size_t>(sectors * kSector + kSector), 0);
            read = place.ReadSpan(e, first + k * unitSectors, sectors, buf.data() + kSector);
            // The sector before the piece, for what precedes its first unit.
            if (!place.ReadSector(e, first + k * unitSectors - 1, buf.data())) std::fill_n(buf.begin(), kSector, 0);
            data = buf;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t at = inCandidate ? offset + i * unitBytes : kSector + i * unitBytes;
            if (!inCandidate && !read.UnitRead(i * unitSectors)) continue;
            if (at >= data.size()) break;
            const auto unit = data.subspan(static_cast<size_t>(at));
            if (!AnySignatureAt(sink, unit)) continue;
            if (EmbeddedAt(data.subspan(0, static_cast<size_t>(at)))) continue;
            if (!ConfirmedHeaderAt(e, place, outer, unit, first + (k + i) * unitSectors)) continue;
            item.size = (k + i) * unitBytes;
            item.extra |= FOUND_RAW_CUT;
            return;
        }
        k += n;
    }
}

}  // namespace

std::u16string CutExtension(std::u16string_view ext) {
    return std::u16string(ext.substr(0, std::min<size_t>(ext.size(), 15)));
}

bool AnySignatureAt(ScanSink& sink, std::span<const uint8_t> candidate) {
    auto list = sink.Signatures();
    if (!list) return false;
    for (const auto& e : *list)
        if (e.Matches(candidate)) return true;
    return false;
}

namespace {

// Whether a probe that sized a find from its structure has checked what
// lies between its start and its end (chunk checksums, frame headers,
// blocks, marker segments, a directory of its members): only then does a
// find that passes over clusters in use rest on more than a guess. Sounds,
// movies and bitmaps hold long runs of bare samples no probe checks.
bool ProbeChecksBody(ProbeKind kind) {
    switch (kind) {
    case PROBE_JPEG:
    case PROBE_PNG:
    case PROBE_GIF:
    case PROBE_MP3:
    case PROBE_PDF:
    case PROBE_ZIP:
    case PROBE_OFFICE: return true;
    default: return false;
    }
}

// The matcher over the find's place; probeSized: whether the find's size
// came from its own structure.
int MatchAt(RawEngine& e, FindPlace& place, std::span<const uint8_t> candidate, std::u16string& extOut,
            HeaderEntry* matched, FoundItem& item, uint64_t cluster, uint8_t& skip, bool& probeSized);

}  // namespace

uint64_t RawResumeCluster(const RawEngine& e, uint64_t cluster, uint64_t size) {
    const uint64_t cb = std::max<uint64_t>(e.ClusterBytes(), kSector);
    const uint64_t n = std::max<uint64_t>(1, (size + cb - 1) / cb);
    if (const FreeClusterRuns* runs = e.FreeRuns(); runs && runs->Free(cluster)) return runs->EndOf(cluster, n);
    return cluster + n;
}

int RawMatchHeader(RawEngine& e, std::span<const uint8_t> candidate, std::u16string& extOut, HeaderEntry* matched,
                   FoundItem& item, uint64_t sector, uint64_t cluster, uint8_t& skip) {
    FindPlace place;
    place.source = e.Source();
    place.sector = e.SizeByClusters() ? e.ClusterFirstSector(cluster) : sector;
    const FreeClusterRuns* runs = e.SizeByClusters() ? e.FreeRuns() : nullptr;
    bool probeSized = false;
    if (!runs || !place.source || !runs->Free(cluster) || !matched)
        return MatchAt(e, place, candidate, extOut, matched, item, cluster, skip, probeSized);
    // The find's bytes from its free clusters on: the probes, the sizing and
    // the look inside read them where the file was written around clusters
    // in use. The scan's buffer holds only the clusters that follow its
    // first one after the other.
    const uint32_t spc = static_cast<uint32_t>(std::max<uint64_t>(e.ClusterBytes(), kSector) / kSector);
    FreeRunsView view(*place.source, *runs, cluster, spc, [&e](uint64_t c) { return e.ClusterFirstSector(c); });
    place.source = &view;
    place.sector = 0;
    place.view = &view;
    const uint64_t held = view.Consecutive() * spc * kSector;
    if (candidate.size() > held && held >= kSector) candidate = candidate.first(static_cast<size_t>(held));
    RawProbeContext* pc = e.Probe();
    const uint64_t sourceSectors = pc ? pc->m_llSourceSectors : 0;
    if (pc) pc->m_llSourceSectors = view.SectorCount();
    const int found = MatchAt(e, place, candidate, extOut, matched, item, cluster, skip, probeSized);
    if (pc) pc->m_llSourceSectors = sourceSectors;
    if (!found) return 0;
    item.extra |= FOUND_RAW_FREE;
    const uint64_t cb = uint64_t{spc} * kSector;
    if (runs->FirstUnsure(cluster, std::max<uint64_t>(1, (item.size + cb - 1) / cb))) {
        // Free only by a guess (the map could not say): nothing confirms it.
        item.extra |= FOUND_RAW_GUESSED;
    } else if (view.PassesOverUsed(item.size)) {
        const ProbeKind kind = ProbeKindForTypeCode(matched->m_nTypeCode);
        const bool confirmed = probeSized && !(item.extra & FOUND_RAW_CUT) && ProbeChecksBody(kind);
        if (!confirmed) item.extra |= FOUND_RAW_GUESSED;
    }
    return 1;
}

namespace {

int MatchAt(RawEngine& e, FindPlace& place, std::span<const uint8_t> candidate, std::u16string& extOut,
            HeaderEntry* matched, FoundItem& item, uint64_t cluster, uint8_t& skip, bool& probeSized) {
    ScanSink& sink = e.Sink();
    auto list = sink.Signatures();  // keeps the list alive while it is walked
    const ProbeDrive drive{place.source, &sink.StopFlag()};
    const uint64_t sector = place.sector;
    if (!list || list->empty()) return 0;
    RawProbeContext scratch;
    for (const auto& entry : *list) {
        if (!entry.Matches(candidate)) continue;
        if (!matched) return 1;
        RawProbeContext& pc = e.Probe() ? *e.Probe() : scratch;
        pc.m_strProbeName.clear();
        std::u16string ext = entry.m_strExtension;
        const ProbeKind kind = ProbeKindForTypeCode(entry.m_nTypeCode);
        item.extra &= static_cast<uint8_t>(~(FOUND_RAW_CUT | FOUND_RAW_FREE | FOUND_RAW_GUESSED));
        probeSized = false;  // the size comes from the file's own structure
        if (kind == PROBE_NONE) {
            item.size = DefaultSize(e, entry, sector, cluster);
            skip = 1;
        } else if (kind == PROBE_JPEG) {
            uint8_t s = 0;
            if (!ProbeJpegFile(drive, pc, item, sector, s, ProbeMaxSize(entry))) continue;
            // A cut picture may have been overwritten by the next file: the
            // scan looks inside it.
            skip = s && !(item.extra & FOUND_RAW_CUT);
            probeSized = true;
        } else if (kind == PROBE_OFFICE) {
            OfficeProbeResult result{};
            RunProbe(drive, pc, entry.m_nTypeCode, item, sector, entry.MaxSize(), &result);
            item.size = result.m_nSize;
            probeSized = item.size != 0;
            if (item.size == 0) item.size = DefaultSize(e, entry, sector, cluster);
            if (const char16_t* officeExt = OfficeExtension(result)) ext = officeExt;
        } else {
            if (!RunProbe(drive, pc, entry.m_nTypeCode, item, sector, ProbeMaxSize(entry), nullptr)) continue;
            // A box file is named by its brand (a HEIC photo, an M4A sound ...).
            if (!pc.m_strProbeExtension.empty()) ext = pc.m_strProbeExtension;
            const bool sizing = kind == PROBE_WAV || kind == PROBE_MP3 || kind == PROBE_MP4 || kind == PROBE_PDF;
            if (item.size == 0) {
                // The file's structure gives no end: sized as a type without a
                // probe, a guess, reported as one.
                item.size = DefaultSize(e, entry, sector, cluster);
                item.extra |= FOUND_RAW_CUT;
                skip = sizing ? 1 : 0;
            } else {
                // Media and documents sized by their structure are passed over
                // whole, as default sizing passes over them; a cut one is not.
                skip = sizing && !(item.extra & FOUND_RAW_CUT);
                probeSized = true;
            }
        }
        if (probeSized) CutAtHeaderInside(e, place, entry, candidate, item);
        extOut = ext;
        *matched = entry;
        return 1;
    }
    return 0;
}

}  // namespace

FoundHandle RawPostRecord(RawEngine& e, FoundItem& item, std::u16string_view name, bool folder, int64_t progressHigh) {
    ScanSink& sink = e.Sink();
    IScanProgress* p = e.Progress();
    if (e.Entries() == 0) {
        if (p) {
            p->SetMainRange(0, progressHigh);
            p->SetMainStep(1);
        }
        e.AddCounts(1, 1, 0, 0);
        sink.NewRoot(e.RootId());
        e.UpdateStatus();
        ShowEntries(e);
    }
    e.AddCounts(1, folder ? 1 : 0, folder ? 0 : 1, folder ? 0 : item.size);
    const FoundHandle h = sink.File(item, name);
    e.UpdateStatus();
    ShowEntries(e);
    if (p) p->StepMain();
    return h;
}

void RawPostFile(RawEngine& e, std::u16string_view suffix, const RawFileRecord& record, uint32_t dosDate,
                 uint32_t dosTime) {
    const std::u16string ext = CutExtension(record.extension);
    // Type folders hang under the volume's root (item 5 for NTFS, 0
    // otherwise); a folder under any other id would not be shown.
    const int32_t parent = TypeFolderFor(e, ext, e.RootId(), 10000);

    FoundItem item{};
    item.attr = FOUND_ATTR_FILE;
    item.flags = FOUND_FLAG_RAW;
    item.size = record.size;
    item.start = record.start;
    item.parentId = parent;
    item.itemId = e.TakeItemId();
    if (record.cut) item.extra |= FOUND_RAW_CUT;
    item.extra |= static_cast<uint8_t>(record.extra & (FOUND_RAW_FREE | FOUND_RAW_GUESSED));
    StoreU32(item.modified, dosTime);
    StoreU32(item.modified + 4, dosDate);
    StoreU32(item.created, dosTime);
    StoreU32(item.created + 4, dosDate);

    const uint64_t finds = e.Sink().CountRawFind();
    std::u16string name;
    if (!suffix.empty()) name = U16(finds) + u"_" + std::u16string(suffix) + u"." + ext;
    else name = U16(record.nameOrigin + record.start) + u"." + ext;
    RawPostRecord(e, item, name, false, 10000);
}

void RawPostFind(RawEngine& e, std::u16string_view ext, uint64_t start, const FoundItem& item, bool probeTimes,
                 uint64_t nameOrigin) {
    const RawFileRecord rec{CutExtension(ext), start, static_cast<uint32_t>(item.size), nameOrigin,
                            (item.extra & FOUND_RAW_CUT) != 0,
                            static_cast<uint8_t>(item.extra & (FOUND_RAW_FREE | FOUND_RAW_GUESSED))};
    RawProbeContext* pc = e.Probe();
    if (pc && !pc->m_strProbeName.empty()) {
        const std::u16string suffix = pc->m_strProbeName;
        pc->m_strProbeName.clear();
        RawPostFile(e, suffix, rec, probeTimes ? ModifiedHigh(item) : 0, probeTimes ? ModifiedLow(item) : 0);
    } else {
        RawPostFile(e, {}, rec, 0, 0);
    }
}

void RawNameFolders(RawEngine& e, std::list<RawFileRecord>& pending) {
    ScanSink& sink = e.Sink();
    if (pending.empty()) return;
    if (!sink.Aborted()) {
        const int32_t rdf = e.TakeItemId();
        FoundItem folder{};
        folder.attr = FOUND_ATTR_FOLDER;
        folder.flags = FOUND_FLAG_RAW;
        folder.itemId = rdf;
        folder.parentId = e.RootId();
        folder.start = static_cast<uint32_t>(rdf);
        RawPostRecord(e, folder, Utf8ToUtf16(LoadString(IDS_RAW_DATA_FOLDERS)), true, 100000);
        for (const auto& rec : pending) {
            if (sink.Aborted()) break;
            const std::u16string ext = CutExtension(rec.extension);
            const int32_t parent = TypeFolderFor(e, ext, rdf, 100000);
            FoundItem item{};
            item.attr = FOUND_ATTR_FILE;
            item.flags = FOUND_FLAG_RAW;
            item.size = rec.size;
            item.start = rec.start;
            item.parentId = parent;
            item.itemId = e.TakeItemId();
            if (rec.cut) item.extra |= FOUND_RAW_CUT;
            item.extra |= static_cast<uint8_t>(rec.extra & (FOUND_RAW_FREE | FOUND_RAW_GUESSED));
            RawPostRecord(e, item, U16(rec.start) + u"." + ext, false, 100000);
        }
    }
    pending.clear();
}

void RawScanSectorRange(RawEngine& e, uint64_t first, uint64_t count, const SectorScanHooks& hooks) {
    ScanSink& sink = e.Sink();
    IScanProgress* p = e.Progress();
    std::vector<uint8_t> buf(static_cast<size_t>(kChunkSectors) * kSector);
    if (p) {
        p->ShowSecond(true);
        p->SetSecondRange(0, static_cast<int64_t>(count / kChunkSectors));
        p->SetSecondStep(1);
    }
    const std::string s240 = LoadString(IDS_READING_SECTOR);
    const std::string s109 = LoadString(IDS_OF);
    const uint64_t end = first + count;
    const uint64_t origin = hooks.source ? hooks.source->Origin() : 0;
    const std::string endText = " " + std::to_string(origin + end);
    uint64_t base = first;
    int failures = 0;
    HeaderEntry matched;
    while (base < end && !sink.Aborted()) {
        if (p) p->StepSecond();
        sink.ShowPosition(s240 + std::to_string(origin + base) + " " + s109 + endText);
        // Sectors past the end of the range are not the user's: never read
        // or report them.
        const uint64_t limit = std::min<uint64_t>(kChunkSectors, end - base);
        uint64_t next = base + kChunkSectors;
        const SpanRead read = e.ReadSpan(base, limit, buf.data());
        if (hooks.countFailures) failures = read.FailedSectors() == limit ? failures + 1 : 0;
        if (failures > 25 && hooks.sourceGone && hooks.sourceGone()) break;
        uint64_t idx = 0;
        uint64_t readEnd = 0;  // the first sector from idx on that was not read
        while (idx < limit && !sink.Aborted()) {
            // Nothing of a sector that cannot be read is taken for a file's start.
            if (!read.UnitRead(idx)) {
                ++idx;
                continue;
            }
            if (readEnd <= idx)
                for (readEnd = idx; readEnd < limit && read.UnitRead(readEnd);) ++readEnd;
            FoundItem item{};
            uint8_t skip = 0;
            std::u16string ext;
            std::span<const uint8_t> cand(buf.data() + idx * kSector, (readEnd - idx) * kSector);
            if (RawMatchHeader(e, cand, ext, &matched, item, base + idx, 0, skip)) {
                RawPostFind(e, ext, base + idx, item, true, origin);
                if (skip) {
                    const uint64_t n = std::max<uint64_t>(1, (item.size + kSector - 1) / kSector);
                    if (idx + n <= kChunkSectors) {
                        idx += n;
                        continue;
                    }
                    next = base + idx + n;
                    break;
                }
            }
            ++idx;
        }
        base = next;
    }
    if (p) p->ShowSecond(false);
}

}  // namespace morvane::raw
