/*
 * Carries the results of an optical scan through one OpticalContext, which holds the reader, the
 * found list, the counters, the volume names in use and the set of unreadable sectors. Cooked
 * reads go out in pieces; a failed piece is zeroed, then probed sector by sector up to the
 * medium's end. Volume nodes and items go to the found list first, and the counters change only
 * once it has accepted them. The same medium end bounds the extents of files stored in several
 * pieces. The log, progress and question sinks may be absent, so they are tested before use.
 */
#include "optical/OpticalFiling.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "optical/MmcCommands.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

std::string OpticalReadErrorText(const std::string& prefix, uint32_t sector) {
    char text[96];
    // The string table's text is the format itself: it must hold one %ld, which is why the sector
    // is cast to long. Text beyond the buffer is cut off.
    std::snprintf(text, sizeof text, LoadString(IDS_SECTOR_READ_ERROR).c_str(), static_cast<long>(sector));
    return prefix + text;
}

namespace {

// Which of `count` sectors from `first` that failed as one read cannot be
// read one by one: those on the medium go into the scan's unreadable set.
void NoteUnreadable(OpticalContext& ctx, uint32_t first, uint32_t count) {
    // Added in 64 bits, so a range that ends near sector 2^32 cannot wrap round to a small end.
    const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, OpticalMediumEnd(ctx));
    std::vector<uint8_t> one(kCookedSector);
    for (uint64_t s = first; s < end && !ctx.Stopped(); ++s) {
        // With a count of 1 the failed read was already this very sector, so it is recorded
        // without a second try.
        if (count > 1 &&
            ctx.reader->OpticalReadSectors(one, static_cast<uint32_t>(s), 1, OPTICAL_MODE_1, OPTICAL_READ_BY_MODE))
            continue;
        ctx.unreadable.Add(s, 1);
    }
}

}  // namespace

int OpticalReadCooked(OpticalContext& ctx, uint32_t first, uint32_t count, std::vector<uint8_t>& out) {
    // Sized and zeroed before the checks, so a refused read also leaves count x 2048 zero bytes.
    out.assign(static_cast<size_t>(count) * kCookedSector, 0);
    if (count == 0 || count > kOpticalMaxReadSectors || !ctx.reader) return 0;
    // The reader sends at most 50 sectors a command; longer reads go in
    // pieces of 50 so that each piece still takes one command.
    int ok = 1;
    // A count of 120 goes as 50, 50 and 20. A failed piece does not end the loop: the later pieces
    // are still read, and the result is 0 for the whole call.
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min<uint32_t>(count - done, kOpticalMaxSectorsPerCommand);
        std::span<uint8_t> piece(out.data() + static_cast<size_t>(done) * kCookedSector,
                                 static_cast<size_t>(n) * kCookedSector);
        if (!ctx.reader->OpticalReadSectors(piece, first + done, n, OPTICAL_MODE_1, OPTICAL_READ_BY_MODE)) {
            // Clears whatever a failed command may have left in the piece. The single-sector tries
            // that follow use a buffer of their own, so the piece stays zero even where some of
            // its sectors can be read.
            std::fill(piece.begin(), piece.end(), uint8_t{0});
            ok = 0;
            NoteUnreadable(ctx, first + done, n);
        }
        done += n;
    }
    return ok;
}

void OpticalLog(const OpticalContext& ctx, const std::string& text, bool heading) {
    if (ctx.log) ctx.log(text, heading);
}

void OpticalStatusText(const OpticalContext& ctx, int control, const std::string& text) {
    if (ctx.progress) ctx.progress->SetText(control, text);
}

void OpticalReportReadError(OpticalContext& ctx, const std::string& prefix, uint32_t sector) {
    const std::string text = OpticalReadErrorText(prefix, sector);
    OpticalStatusText(ctx, IDC_SCAN_TEXT_2, text);
    OpticalLog(ctx, text);
}

// Only proposes a name; OpticalAddVolumeNode reserves it after the node is filed.
std::u16string OpticalUniqueVolumeName(OpticalContext& ctx, std::u16string_view name, uint8_t kind) {
    std::u16string unique(name);
    if (!ctx.volumeNamesOfTrack.count(unique)) return unique;
    // The tree the volume holds tells it from the one of the same name.
    const char* tree = nullptr;
    // Only the low four bits choose the tree; higher bits of the kind are ignored.
    switch (kind & 0x0F) {
    case OPTFS_ISO9660: tree = "ISO 9660"; break;
    case OPTFS_JOLIET: tree = "Joliet"; break;
    case OPTFS_UDF: tree = "UDF"; break;
    case OPTFS_ISO_LOST: tree = "Rock Ridge"; break;
    case OPTFS_HFS: tree = "HFS"; break;
    default: tree = "Volume"; break;
    }
    // The bracket stays open so that a number lands inside it: "CDROM (UDF)", then "CDROM (UDF
    // 2)".
    const std::u16string base = unique + u" (" + Utf8ToUtf16(tree);
    unique = base + u")";
    for (int n = 2; ctx.volumeNamesOfTrack.count(unique) && n < 1000; ++n)
        unique = base + u" " + Utf8ToUtf16(std::to_string(n)) + u")";
    return unique;
}

int32_t OpticalAddVolumeNode(OpticalContext& ctx, FoundItem& item, std::u16string_view name) {
    if (!ctx.found) return 0;
    item.attr = FOUND_ATTR_FOLDER;
    // Each tree of a track is a folder of its own when saved: a name
    // another tree of the track has (the ISO 9660, Joliet, UDF and HFS
    // trees of one disc often share the disc's label) gets its tree's kind.
    const std::u16string unique = OpticalUniqueVolumeName(ctx, name, item.extra);
    // A refused node returns here, before its name is reserved or a count changes.
    if (!ctx.found->AddOpticalNode(item, unique, OPTICAL_NODE_VOLUME, 0)) return 0;
    ctx.volumeNamesOfTrack.insert(unique);
    ++ctx.entries;
    ++ctx.folders;
    if (ctx.updateStatusLine) ctx.updateStatusLine();
    return item.itemId;
}

FoundHandle OpticalFileItem(OpticalContext& ctx, FoundItem& item, std::u16string_view name) {
    if (!ctx.found) return 0;
    const FoundHandle h = ctx.found->AddFoundItem(item, name);
    if (!h) return 0;
    ++ctx.entries;
    if (IsFolder(item)) {
        ++ctx.folders;
    } else {
        ++ctx.files;
        ctx.totalBytes += item.size;
    }
    if (ctx.updateStatusLine) ctx.updateStatusLine();
    if (ctx.progress) {
        ctx.progress->StepMain();
        OpticalStatusText(ctx, IDC_SCAN_TEXT_1, std::to_string(ctx.entries) + " " + LoadString(IDS_ENTRIES_FOUND));
    }
    return h;
}

int OpticalAsk(OpticalContext& ctx, const std::string& text, int fallback) {
    if (!ctx.questions) return fallback;
    return ctx.questions->Ask(text, MSGBOX_PICTURE_QUESTION, MSGBOX_STYLE_YES_NO);
}

void SetOpticalTime(FoundItem& item, int year, int month, int day, int hour, int minute, int second) {
    // 13:05:09 is stored as 130509 in the first four bytes, and 7 March 2004 as 7032004 in the
    // next four. With the day in front, the date numbers do not sort by time.
    StoreU32(item.modified, static_cast<uint32_t>(hour * 10000 + minute * 100 + second));
    StoreU32(item.modified + 4, static_cast<uint32_t>(day * 1000000 + month * 10000 + year));
}

OpticalSessionState* CurrentSessionState(OpticalContext& ctx) {
    return ctx.sessionStates.empty() ? nullptr : &ctx.sessionStates.back();
}

uint64_t OpticalMediumEnd(const OpticalContext& ctx) {
    uint64_t limit = ctx.media.sectorCount;
    for (const OpticalSession& s : ctx.media.sessionList) limit = std::max<uint64_t>(limit, s.endSector);
    if (!ctx.sessionStates.empty()) limit = std::max<uint64_t>(limit, ctx.sessionStates.back().session.endSector);
    // Sector numbers have 32 bits, so 2^32 as the end lets every one of them pass when no size is
    // known.
    return limit == 0 ? uint64_t{1} << 32 : std::min<uint64_t>(limit, uint64_t{1} << 32);
}

bool OpticalBoundFileExtents(OpticalContext& ctx, OpticalFileExtents& list, uint64_t fileBytes,
                             std::u16string_view name) {
    const uint64_t end = OpticalMediumEnd(ctx);
    const size_t n = std::min(list.lengths.size(), list.sectors.size());
    uint64_t budget = end;  // sectors the file may still list
    uint64_t claimed = 0;   // the file's bytes before extent k
    bool cut = false;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // bytes [first, end) of the disc of each extent of data
    size_t k = 0;
    // Stops at the first extent that starts past the file's data, so k ends as the number of
    // extents to keep after a cut.
    for (; k < n && claimed < fileBytes; ++k) {
        const uint64_t length = list.lengths[k];
        const uint64_t wanted = std::min(length, fileBytes - claimed);
        // Adds the full recorded length, for holes and cut extents too, so the later shortfall
        // test measures what the disc lists, not what survives the cut.
        claimed += length;
        if (list.HoleAt(k)) continue;  // zeros on no sector
        const uint64_t offset = list.OffsetAt(k);
        // Rounded up to whole sectors, counting the offset: 2000 bytes from offset 100 need 2
        // sectors.
        const uint64_t needed = (offset + wanted + kCookedSector - 1) / kCookedSector;
        const uint64_t first = uint64_t{list.sectors[k]} * kCookedSector + offset;
        if (wanted > 0) spans.emplace_back(first, first + wanted);
        // An extent that starts at or past the end has no room: its length becomes 0 and it uses
        // no budget, so later extents can still be kept.
        const uint64_t room = list.sectors[k] < end ? end - list.sectors[k] : 0;
        const uint64_t allowed = std::min(room, budget);
        if (needed > allowed) {
            // What the allowed sectors hold of it: less than its data needs.
            const uint64_t holds = allowed * kCookedSector > offset ? allowed * kCookedSector - offset : 0;
            // With 3 sectors allowed and an offset of 100, 3 x 2048 - 100 = 6044 bytes remain. The
            // entry stays in the list even at length 0, which keeps the parallel arrays in step.
            list.lengths[k] = static_cast<uint32_t>(std::min(holds, length));
            cut = true;
            budget -= allowed;
        } else {
            budget -= needed;
        }
    }
    // A sound file never has two pieces on the same bytes of the disc.
    std::sort(spans.begin(), spans.end());
    bool overlap = false;
    for (size_t i = 1; i < spans.size() && !overlap; ++i) overlap = spans[i].first < spans[i - 1].second;
    const bool shortOfRecord = claimed < fileBytes;
    // Nothing has been changed at this point, so the list goes back as it came, marks included.
    if (!cut && !overlap && !shortOfRecord) return false;
    if (cut) {
        list.lengths.resize(k);
        list.sectors.resize(k);
        // The offsets and holes may be shorter than the lengths; they are only ever shrunk, never
        // padded.
        if (list.offsets.size() > k) list.offsets.resize(k);
        if (list.holes.size() > k) list.holes.resize(k);
    }
    list.cutAtMedium = cut;
    list.piecesOverlap = overlap;
    list.shortOfRecord = shortOfRecord;
    std::string text = Utf16ToUtf8(name) + ": the disc records " + std::to_string(fileBytes) + " bytes for this file";
    std::vector<std::string> faults;
    if (cut)
        faults.push_back(" in pieces that reach beyond the medium or hold more than its " +
                         std::to_string(end * kCookedSector) + " bytes; only what the medium holds can be saved");
    if (overlap) faults.push_back(" in pieces that lie on the same sectors; the file cannot be saved whole");
    if (shortOfRecord)
        faults.push_back(" but its pieces hold only " + std::to_string(claimed) + " bytes; only those can be saved");
    // Several faults can hold at once; they are joined by semicolons into one log line.
    for (size_t i = 0; i < faults.size(); ++i) text += (i > 0 ? ";" : "") + faults[i];
    OpticalLog(ctx, text + ".");
    return true;
}

}  // namespace morvane
