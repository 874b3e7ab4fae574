// Reading $LogFile for the runlists of deleted large files: the log's own
// extents, the search for the oldest page, the walk over pages and records,
// and the selection of the records that truncated the queued files.
//
// Every length and offset taken from a page or a record is checked against
// the page or the assembled record before it is used; the walk visits each
// page of the logging area at most once, so damaged logs end it early
// instead of sending it round in circles.
#include "engines/ntfs/NtfsLogFile.h"

#include <algorithm>
#include <cstring>

#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsScanSupport.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "formats/NtfsFixup.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::ntfs {

namespace {

using bytes::Le16;
using bytes::Le32;
using bytes::Le64;

constexpr size_t P = kLogPageBytes;

bool IsRcrd(std::span<const uint8_t> page) {
    return page.size() >= kMagicBytes && std::memcmp(page.data(), kLogRecordPageMagic, kMagicBytes) == 0;
}

uint64_t PageLsn(std::span<const uint8_t> page) { return Le64(page, kRcrdLastLsn); }
uint16_t PageNextRecord(std::span<const uint8_t> page) { return Le16(page, kRcrdNextRecord); }

// Client data length of the record header at o of a page (0 when the header
// does not fit in the page).
uint32_t ClientLengthAt(std::span<const uint8_t> page, size_t o) {
    if (o + kLogRecordHeader > page.size()) return 0;
    return Le32(page, o + kLrClientLength);
}

// The record at offset o begins and ends inside the page.
bool RecordEndsInPage(std::span<const uint8_t> page, size_t o) {
    if (o + kLogRecordHeader > P) return false;
    uint64_t end = uint64_t(o) + kLogRecordHeader + ClientLengthAt(page, o);
    return end <= P - 1;
}

}  // namespace

// ------------------------------------------------------- $LogFile extents ----

int NtfsReadLogFileRunlists(NtfsEngineContext& ctx) {
    ctx.LogFileRead = 1;
    ctx.LogFileExtents.clear();
    const uint32_t spc = ctx.SectorsPerCluster;
    if (spc == 0) return 0;

    uint8_t rec[kMaxRecordSize];
    uint64_t sector = 0, second = 0;
    const bool indexed = !ctx.RecordIndex.empty();
    if (indexed) {
        ctx.FirstIndexedRecord = ctx.RecordIndex[0].RecordNumber;
        size_t row = size_t(2u - ctx.FirstIndexedRecord);
        if (2u >= ctx.FirstIndexedRecord && row < ctx.RecordIndex.size() && ctx.RecordIndex[row].RecordNumber == 2)
            sector = ctx.RecordIndex[row].RecordSector;
        else if (!NtfsLookupIndexedRecord(ctx, 2, sector)) return 0;
    } else {
        sector = NtfsRecordToSector(second, ctx, 2);
    }
    if (sector == 0) return 0;
    if (!NtfsReadRecordAt(ctx, sector, second, rec) || !NtfsIsFileRecord(rec)) return 0;
    if (indexed) {
        // Without $MFT runs any FILE record could sit at that sector: only
        // the log's own record will do.
        uint8_t copy[kMaxRecordSize];
        std::memcpy(copy, rec, kMaxRecordSize);
        if (NtfsReadRecordName(copy) != u"$LogFile") return 0;
    }
    NtfsAttrLocation loc;
    if (!NtfsFindDataAttribute(loc, rec) || loc.Kind != LOCATION_FILE || loc.Resident) return 0;
    std::vector<NtfsRunEntry> rows;
    NtfsDecodeRunlist(ctx, RecordSpan(rec), loc.Offset, rows, 0);

    const uint64_t volumeClusters = ctx.VolumeSectors / spc;
    int64_t running = 0;  // in clusters
    for (const NtfsRunEntry& row : rows) {
        if (row.Offset == 0) continue;  // a sparse run holds no log pages
        if (row.Kind == RUN_KIND_START) running = static_cast<int64_t>(row.Offset);
        else running += SignExtendRunOffset(row.Offset, row.Width);
        // Only extents that lie on the volume are read.
        if (running < 0 || uint64_t(running) + row.Length > volumeClusters || row.Length == 0) continue;
        ctx.LogFileExtents.push_back({static_cast<uint32_t>(running), row.Length});
    }
    return ctx.LogFileExtents.empty() ? 0 : 1;
}

// ------------------------------------------------------------- parser ----

void NtfsLogParserInit(NtfsLogParser& parser, NtfsEngineContext& ctx) {
    parser = NtfsLogParser{};
    parser.Ctx = &ctx;
    parser.Result = 1;
    parser.SectorsPerCluster = ctx.SectorsPerCluster;
    parser.SectorsPerPage = kLogPageSectors;
    parser.Page.assign(P, 0);
    for (const NtfsLogFileRunlist& node : ctx.LogFileRunlists) {
        NtfsLogTarget t;
        t.RecordNumber = node.RecordNumber;
        t.RecordCluster = node.RecordCluster;
        t.RecordVcn = node.RecordVcn;
        t.BlockInCluster = node.BlockInCluster;
        t.DataAttrOffset = node.DataAttrOffset;
        t.MappingPairsOffset = node.MappingPairsOffset;
        t.DataStatus = node.DataStatus;
        parser.Targets.push_back(t);
    }
}

void NtfsLogParserDestroy(NtfsLogParser& parser) {
    NtfsEngineContext* ctx = parser.Ctx;
    parser = NtfsLogParser{};
    parser.Ctx = ctx;
}

void NtfsLogPageFixup(std::span<uint8_t> page) {
    if (page.size() < P) return;
    ApplyFixup(page.first(P), FixupRule::FixedIndex);
}

bool NtfsLogReadPage(NtfsLogParser& parser, uint64_t sector) {
    parser.Page.assign(P, 0);
    if (!parser.Ctx || !parser.Ctx->ReadSectors(sector, P / 512, parser.Page.data())) return false;
    NtfsLogPageFixup(parser.Page);
    return IsRcrd(parser.Page);
}

namespace {

// The pages of the logging area in log order, from the log's extents.
void BuildPageList(NtfsLogParser& parser, uint64_t firstSector, uint64_t firstLength) {
    parser.Pages.clear();
    const NtfsEngineContext& ctx = *parser.Ctx;
    auto addRange = [&](uint64_t from, uint64_t end) {
        for (uint64_t s = from; s + kLogPageSectors <= end && parser.Pages.size() < kLogMaxPages; s += kLogPageSectors)
            parser.Pages.push_back(s);
    };
    addRange(firstSector + kLogRestartSectors, firstSector + firstLength);
    for (size_t i = 1; i < ctx.LogFileExtents.size(); ++i) {
        const FreeExtent& e = ctx.LogFileExtents[i];
        addRange(ctx.ClusterSector(e.FirstCluster), ctx.ClusterSector(uint64_t(e.FirstCluster) + e.ClusterCount));
    }
}

// A log whose restart page names another page size than ours is not read.
bool RestartPageAllows(NtfsLogParser& parser, uint64_t firstSector) {
    std::vector<uint8_t> page(P, 0);
    // An unreadable or damaged restart area: read the pages anyway.
    if (!parser.Ctx->ReadSectors(firstSector, P / 512, page.data())) return true;
    if (std::memcmp(page.data(), kLogRestartPageMagic, kMagicBytes) != 0) return true;
    uint32_t logPageSize = Le32(page, kRstrLogPageSize);
    return logPageSize == P;
}

size_t Phys(const NtfsLogParser& parser, size_t logical) { return (parser.Resume + logical) % parser.Pages.size(); }

// From page index `from` on (a physical index), the place where a record
// begins cleanly. `limit` pages are looked at at most. Returns the physical
// index to resume at, or SIZE_MAX when the page there holds an impossible
// next-record offset; `found` tells whether a clean place was found.
size_t SearchCleanStart(NtfsLogParser& parser, size_t from, size_t limit, bool& found, bool& fail) {
    found = false;
    fail = false;
    const size_t n = parser.Pages.size();
    if (n == 0 || limit == 0) return 0;
    bool rcrd = NtfsLogReadPage(parser, parser.Pages[from % n]);
    uint16_t o = PageNextRecord(parser.Page);
    if (rcrd && o > P) {
        fail = true;
        return 0;
    }
    if (rcrd && o != 0 && o <= 4048 && RecordEndsInPage(parser.Page, o)) {
        found = true;
        return from % n;
    }
    for (size_t step = 1; step < limit; ++step) {
        size_t at = (from + step) % n;
        if (!NtfsLogReadPage(parser, parser.Pages[at])) continue;
        ++parser.PagesRead;
        uint16_t next = PageNextRecord(parser.Page);
        bool clean = next == P;
        if (!clean && next >= kLogPageDataStart && next + 8u <= P) {
            const uint64_t lsn = Le64(parser.Page, next + kLrLsn);
            clean = lsn == 0 || (lsn == PageLsn(parser.Page) && RecordEndsInPage(parser.Page, next));
        }
        if (clean) {
            found = true;
            return (at + 1) % n;
        }
    }
    return 0;
}

}  // namespace

int NtfsLogFindStart(NtfsLogParser& parser, uint64_t sector, uint64_t length) {
    if (!parser.Ctx) return 0;
    parser.Oldest = 0;
    parser.Wrapped = false;
    parser.PagesRead = 0;
    if (!RestartPageAllows(parser, sector)) return 0;
    BuildPageList(parser, sector, length);
    if (parser.Pages.empty()) return 0;
    // The oldest page of a circular log is the first whose last LSN drops.
    const size_t n = parser.Pages.size();
    bool dropped = false;
    uint64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        bool rcrd = NtfsLogReadPage(parser, parser.Pages[i]);
        ++parser.PagesRead;
        if (!rcrd) break;
        uint64_t lsn = PageLsn(parser.Page);
        if (i > 0 && lsn < prev) {
            parser.Oldest = i;
            dropped = true;
            break;
        }
        prev = lsn;
    }
    parser.Resume = 0;
    if (dropped) {
        parser.Wrapped = true;
        parser.PagesRead = 0;
        bool found = false, fail = false;
        size_t at = SearchCleanStart(parser, parser.Oldest, n, found, fail);
        if (fail) return 0;
        parser.Resume = found ? at : 0;
    }
    parser.WalkStart = parser.Resume;
    return 1;
}

// ---------------------------------------------------------------- walk ----

void NtfsLogExamineRecord(NtfsLogParser& parser, std::span<const uint8_t> record) {
    const uint8_t* r = record.data();
    const size_t n = record.size();
    if (n < kLrChangeMin) return;  // too short to describe a change of a FILE record
    uint16_t redoOp = Le16(record, kLrRedoOp), undoOp = Le16(record, kLrUndoOp);
    bool mapping = redoOp == LOG_OP_UPDATE_MAPPING_PAIRS && undoOp == LOG_OP_UPDATE_MAPPING_PAIRS;
    bool sizes = redoOp == LOG_OP_SET_NEW_ATTRIBUTE_SIZES && undoOp == LOG_OP_SET_NEW_ATTRIBUTE_SIZES;
    if (!mapping && !sizes) return;
    size_t redoAt = kLogRecordHeader + Le16(record, kLrRedoOffset), redoLen = Le16(record, kLrRedoLength);
    size_t undoAt = kLogRecordHeader + Le16(record, kLrUndoOffset), undoLen = Le16(record, kLrUndoLength);
    // Data that claims to lie outside the record is a damaged record.
    if (redoAt + redoLen > n || undoAt + undoLen > n) return;
    uint16_t R = Le16(record, kLrRecordOffset), A = Le16(record, kLrAttrOffset), B = Le16(record, kLrClusterBlock);
    uint64_t V = Le64(record, kLrTargetVcn), C = Le64(record, kLrFirstLcn);
    for (const NtfsLogTarget& t : parser.Targets) {
        if (R != t.DataAttrOffset || V != t.RecordVcn || C != t.RecordCluster || B != t.BlockInCluster) continue;
        NtfsLogRecordCopy copy;
        copy.Lsn = Le64(record, kLrLsn);
        copy.TargetRecord = t.RecordNumber;
        copy.ClientDataLength = Le32(record, kLrClientLength);
        copy.ClusterBlockOffset = B;
        if (mapping) {
            if (A != t.MappingPairsOffset && A != t.MappingPairsOffset + 1) continue;
            copy.AttrOffset = A;
            bool undo = undoLen > 0 && r[undoAt] != 0;
            size_t at = undo ? undoAt : redoAt, len = undo ? undoLen : redoLen;
            copy.DataLength = static_cast<uint16_t>(len);
            copy.Data.assign(r + at, r + at + len);
            (undo ? parser.UndoList : parser.RedoList).push_back(std::move(copy));
        } else {
            if (A != 0 || undoLen < kLsBytes) continue;  // the three sizes must all be there
            copy.AttrOffset = 0;
            copy.DataLength = static_cast<uint16_t>(undoLen);
            copy.Data.assign(r + undoAt, r + undoAt + undoLen);
            parser.SizeList.push_back(std::move(copy));
        }
    }
}

namespace {

// After an invalid record: the clean place to start again, from page index
// `fromPage` of the logging area (a physical index into Pages) over at most
// `pages` pages. 1 when one was found (the walk resumes there).
int FindStartAgain(NtfsLogParser& parser, size_t fromPage, size_t pages) {
    bool found = false, fail = false;
    const size_t at = SearchCleanStart(parser, fromPage, pages, found, fail);
    if (fail || !found) return 0;
    parser.Resume = at;
    return 1;
}

// 0 at the end of the walk or when the next page is an empty (0xFF) page;
// 1 for a record page, 2 for any other (an unreadable one among them).
int NextPageUsable(NtfsLogParser& parser, size_t logical, size_t limit) {
    if (logical >= limit) return 0;
    std::vector<uint8_t> head(512, 0);
    if (!parser.Ctx->ReadSectors(parser.Pages[Phys(parser, logical)], 1, head.data())) return 2;
    if (bytes::Le32(head, 0) == 0xFFFFFFFF) return 0;  // never written
    return std::memcmp(head.data(), kLogRecordPageMagic, kMagicBytes) == 0 ? 1 : 2;
}

}  // namespace

int NtfsLogWalkRecords(NtfsLogParser& parser) {
    if (!parser.Ctx || parser.Pages.empty()) return parser.Result;
    const size_t n = parser.Pages.size();
    // Pages left from the resume position: a wrapped log ends at the page
    // before its oldest one, a straight one at the end of the area.
    auto limitFrom = [&](size_t resume) -> size_t {
        if (!parser.Wrapped) return resume <= n ? n - resume : 0;
        size_t left = (parser.Oldest + n - resume) % n;
        return left == 0 ? n : left;
    };
    size_t limit = limitFrom(parser.Resume);
    size_t k = 0;       // logical page index from Resume
    size_t inPage = 0;  // where the next record starts in the page's data area
    bool havePrev = false;
    uint64_t prevLsn = 0;
    std::vector<uint8_t> assembled;

    while (k < limit) {
        if (!NtfsLogReadPage(parser, parser.Pages[Phys(parser, k)])) break;
        uint64_t pageLsn = PageLsn(parser.Page);
        size_t p = kLogPageDataStart + inPage;
        inPage = 0;
        bool invalid = false;
        bool stop = false;
        while (p + kLogRecordHeader <= P) {
            uint32_t clientLen = ClientLengthAt(parser.Page, p);
            uint64_t L = uint64_t(clientLen) + kLogRecordHeader;
            if (clientLen == 0 || L > kLogMaxRecord || (havePrev && pageLsn < prevLsn)) {
                invalid = true;
                break;
            }
            if (p + L <= P) {
                NtfsLogExamineRecord(parser, {parser.Page.data() + p, static_cast<size_t>(L)});
                p += L;
                if (P - p < kLogRecordHeader) break;
                continue;
            }
            // The record runs on through the data areas of the next pages.
            assembled.assign(static_cast<size_t>(L), 0);
            size_t have = P - p;
            std::memcpy(assembled.data(), parser.Page.data() + p, have);
            size_t lastTake = 0;
            while (have < L) {
                if (k + 1 >= limit) {
                    stop = true;
                    break;
                }
                ++k;
                prevLsn = pageLsn;
                havePrev = true;
                if (!NtfsLogReadPage(parser, parser.Pages[Phys(parser, k)])) {
                    stop = true;
                    break;
                }
                pageLsn = PageLsn(parser.Page);
                lastTake = std::min<size_t>(P - kLogPageDataStart, static_cast<size_t>(L) - have);
                std::memcpy(assembled.data() + have, parser.Page.data() + kLogPageDataStart, lastTake);
                have += lastTake;
            }
            if (stop) break;
            NtfsLogExamineRecord(parser, assembled);
            p = kLogPageDataStart + lastTake;
            if (P - p < kLogRecordHeader) break;
        }
        if (stop) break;
        if (invalid) {
            // Damage or the end of what was written: go on only where the
            // next page shows a clean place to start again.
            if (NextPageUsable(parser, k + 1, limit) == 0) break;
            size_t from = Phys(parser, k + 1);
            size_t left = limit - (k + 1);
            size_t oldResume = parser.Resume;
            if (!FindStartAgain(parser, from, left)) {
                parser.Result = 0;
                break;
            }
            // Continue from the new place without ever going back.
            size_t advanced = (parser.Resume + n - oldResume) % n;
            if (advanced <= k) break;
            limit -= advanced;
            k = 0;
            havePrev = false;
            continue;
        }
        prevLsn = pageLsn;
        havePrev = true;
        ++k;
    }
    return parser.Result;
}

// ---------------------------------------------------- the large-file update ----

void NtfsLargeFileUpdate(NtfsEngineContext& ctx, bool quick) {
    if (ctx.LogFileRunlists.empty()) return;
    if (ctx.LogFileRead != 1 && ctx.LogFileExtents.empty()) NtfsReadLogFileRunlists(ctx);
    if (ctx.LogFileExtents.empty()) return;
    ShowPosition(ctx, Str(IDS_UPDATING_LARGE_FILES));
    SetBusy(ctx, true);

    NtfsLogParser parser;
    NtfsLogParserInit(parser, ctx);
    parser.TargetCount = static_cast<uint32_t>(parser.Targets.size());
    const FreeExtent& first = ctx.LogFileExtents.front();
    const uint64_t spc = ctx.SectorsPerCluster;
    if (NtfsLogFindStart(parser, ctx.ClusterSector(first.FirstCluster), uint64_t(first.ClusterCount) * spc) == 1 &&
        NtfsLogWalkRecords(parser) == 1) {
        NtfsLogBuildRunlists(parser);
        bool changed = false;
        for (const NtfsLogFileRunlist& node : ctx.LogFileRunlists) {
            if (node.RunCount == 0 || node.RunData.empty()) continue;  // nothing rebuilt for this file
            if (quick) {
                if (node.FoundItem == kNoFound) continue;
                ctx.Sink->Found().Update(node.FoundItem, [&](FoundItem& item) {
                    item.size = node.Size;
                    item.extra |= FOUND_NTFS_LOGFILE_RUNS;
                });
                ctx.TotalBytes += node.Size;
                changed = true;
            } else {
                for (NtfsDeletedFile& f : ctx.DeletedFiles) {
                    if (f.RecordNumber != node.RecordNumber) continue;
                    f.Size = node.Size;
                    f.SizeFromLog = 1;
                }
            }
        }
        if (changed) ctx.UpdateStatus();
    }
    NtfsLogParserDestroy(parser);
    SetBusy(ctx, false);
    ShowPosition(ctx, "");
}

}  // namespace morvane::ntfs
