// The optical saver: reads a found optical item unit by unit (2048-byte
// sectors, 2352-byte raw audio sectors) from the scanned medium and hands
// the bytes to the saving thread's output. It goes through a sector reader
// of its own over the scan's drive, so the payload size of its reads is
// never shared with the screens' previews.
#include "save/OpticalSave.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "optical/AudioTracks.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveJob.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

constexpr uint32_t kCooked = 2048;
constexpr uint32_t kRaw = 2352;
constexpr uint32_t kForm2 = 2324;
// Bit 6 of the kind byte: the file's sectors come from its extent list;
// bits 4 and 5: data kept inside a UDF file entry.
constexpr uint8_t kExtentListBit = 0x40;

bool IsAudio(const FoundItem& item) { return (item.attr & FOUND_ATTR_AUDIO_TRACK) != 0; }

// Why a file cannot be saved whole, as the disc was read.
constexpr const char* kPastTheMedium =
    "The file runs past the end of the medium (an image cut short, or a size recorded wrong): saved what the "
    "medium holds.";
constexpr const char* kForeignBlocks =
    "A piece of this file lies outside its volume, on space that is not the file's: saved the pieces before it.";
constexpr const char* kClaimedByOthers =
    "A piece of this removed file lies on space its volume now gives to another file: saved the pieces before it.";
constexpr const char* kSpaceUnchecked =
    "The space of this removed file could not be checked against its volume's allocation map: another file may "
    "have taken it.";
constexpr const char* kPiecesOverlap =
    "The pieces of this file lie on the same sectors of the disc: it cannot be saved whole.";
constexpr const char* kPiecesShort =
    "The pieces of this file hold fewer bytes than its recorded size: saved what they hold.";

std::string Recorded(const FoundItem& item) {
    return " The disc records " + std::to_string(item.size) + " bytes for this file.";
}

// "%ld" of a string-table text replaced by a number.
std::string WithNumber(const std::string& text, uint64_t number) {
    std::string out = text;
    const size_t at = out.find("%ld");
    if (at != std::string::npos) out.replace(at, 3, std::to_string(number));
    return out;
}

class OpticalSaveSource : public SaveSource {
public:
    OpticalSaveSource(CThreadForSavingFiles& thread, OpticalContext& ctx)
        : SaveSource(thread), m_ctx(ctx), m_medium(ctx), m_family(m_medium.Family()) {}

    uint32_t EngineKind() const override { return SAVE_ENGINE_OPTICAL; }
    uint32_t ClusterBytes() const override { return kCooked; }
    uint64_t VolumeBytes() const override {
        const uint64_t sectors = m_ctx.media.sectorCount;
        return sectors > 0 ? sectors * kRaw : m_ctx.media.capacityBytes;
    }
    // Audio tracks keep the time they were written; files get their own.
    bool HasTimes(const FoundItem& item) const override { return !IsAudio(item); }

    void Copy(const FoundItem& item, bool, CopyContext& ctx) override;

private:
    void CopyZisofs(const FoundItem& item, const OpticalZisofsFile& file, CopyContext& ctx);
    void CopyPieces(const FoundItem& item, const OpticalFileExtents& list, CopyContext& ctx);

    // What became of a unit that could not be read at first.
    enum class Unit { Read, Zeros, Ignored };
    // Reads the item's unit at `sector`; one that cannot be read is logged
    // and asked about: read again a bounded number of times and, when it
    // stays unreadable, zeros of the nominal payload; or the file ignored.
    Unit ReadOrRecover(const FoundItem& item, uint32_t sector, std::vector<uint8_t>& buffer, int& payload,
                       CopyContext& ctx) {
        if (ReadUnit(item, sector, buffer, payload)) return Unit::Read;
        m_thread.LogLine(LoadString(IDS_DISK_READ_ERROR));
        m_thread.LogLine(LoadString(IDS_ERROR_READING_CLUSTER) + " " + std::to_string(sector));
        ctx.complete = false;
        if (!ContinueAfterBadSector(sector)) {
            // Ignored: nothing more of this file is written.
            m_thread.m_bFileIgnored = 1;
            return Unit::Ignored;
        }
        for (uint32_t k = 0; k < kOpticalSectorsPerRead; ++k)
            if (ReadUnit(item, sector, buffer, payload)) return Unit::Read;
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        payload = static_cast<int>(NominalPayload(item));
        return Unit::Zeros;
    }

    // One read of the item's sectors at `sector`; false when it failed.
    bool ReadUnit(const FoundItem& item, uint32_t sector, std::vector<uint8_t>& buffer, int& payload) {
        if (m_thread.ReadFaultHits(sector, kOpticalSectorsPerRead)) return false;
        if (!m_medium.CanRead()) return false;
        const uint8_t embedded = static_cast<uint8_t>((item.extra >> 4) & 0x03);
        return OpticalReadFileSector(sector, m_medium.Source(), buffer, kOpticalSectorsPerRead, embedded, item.attr,
                                     item.dataMode, payload) != 0;
    }
    // The payload a sector of the item delivers when it can be read.
    uint32_t NominalPayload(const FoundItem& item) const {
        if (IsAudio(item)) return kRaw;
        if (m_family == MEDIA_CD && item.dataMode == OPTICAL_MODE_2_FORM2) return kForm2;
        if (m_family == MEDIA_CD && item.dataMode == OPTICAL_MODE_RAW) return kRaw;
        return kCooked;
    }
    // The read-error decision for an unreadable sector: the question (unless
    // an earlier answer was for all files) or the remembered answer. True:
    // go on with the file; false: ignore it.
    bool ContinueAfterBadSector(uint32_t sector) {
        if (m_thread.m_bReadErrorForAll) return m_thread.m_nReadErrorAnswer != READERR_IGNORE_ALL;
        int answer = m_thread.Questions().Ask(WithNumber(LoadString(IDS_ASK_FILE_BAD_SECTORS), sector),
                                              MSGBOX_PICTURE_ERROR, SAVE_STYLE_READ_ERROR);
        switch (answer) {
        case READERR_CONTINUE:
        case READERR_CONTINUE_ALL:
        case READERR_IGNORE:
        case READERR_IGNORE_ALL: break;
        default: answer = READERR_CANCEL; break;  // Esc and anything unknown: go on
        }
        m_thread.m_nReadErrorAnswer = static_cast<uint8_t>(answer);
        m_thread.m_bReadErrorForAll = answer == READERR_CONTINUE_ALL || answer == READERR_IGNORE_ALL ? 1 : 0;
        return answer != READERR_IGNORE && answer != READERR_IGNORE_ALL;
    }
    bool Put(const uint8_t* data, uint64_t length, CopyContext& ctx) {
        if (length == 0) return true;
        if (!ctx.write(data, static_cast<size_t>(length))) {
            ctx.writeFailed = true;
            ctx.complete = false;
            return false;
        }
        ctx.written += length;
        return true;
    }

    OpticalContext& m_ctx;
    OpticalMediumReader m_medium;
    uint8_t m_family = MEDIA_CD;
};

// A zisofs file: its compressed bytes read sector by sector from its
// extent, decompressed block by block. A sector that cannot be read fails
// the blocks that lie on it (logged, written as zeros); the file is then
// partly recovered.
void OpticalSaveSource::CopyZisofs(const FoundItem& item, const OpticalZisofsFile& file, CopyContext& ctx) {
    const std::vector<uint32_t> sectors =
        OpticalGetFileSectors(item.attr, m_ctx.fileExtents, static_cast<uint32_t>(item.start), file.compressedSize,
                              false);
    std::vector<uint8_t> buffer(kRaw, 0);
    uint64_t cached = UINT64_MAX;  // index in `sectors` of the sector in `buffer`
    bool cachedOk = false;
    const auto read = [&](uint64_t offset, size_t length, std::vector<uint8_t>& out) {
        out.clear();
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t index = at / kCooked;
            if (index >= sectors.size() || !StopCheck(ctx)) return false;
            if (index != cached) {
                int payload = 0;
                cached = index;
                cachedOk = ReadUnit(item, sectors[index], buffer, payload) && payload >= static_cast<int>(kCooked);
                if (!cachedOk) {
                    m_thread.LogLine(LoadString(IDS_DISK_READ_ERROR));
                    m_thread.LogLine(LoadString(IDS_ERROR_READING_CLUSTER) + " " + std::to_string(sectors[index]));
                }
            }
            if (!cachedOk) return false;
            const uint64_t inner = at % kCooked;
            const uint64_t n = std::min<uint64_t>(kCooked - inner, offset + length - at);
            out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(inner),
                       buffer.begin() + static_cast<std::ptrdiff_t>(inner + n));
            at += n;
        }
        return true;
    };
    // A stop ends the file where it is (StopCheck asked while reading).
    const auto write = [&](const uint8_t* data, size_t length, bool) { return !ctx.stopped && Put(data, length, ctx); };
    uint64_t written = 0;
    std::vector<std::string> problems;
    DecompressZisofs(file.entry, file.compressedSize, read, write, written, problems);
    ctx.remaining = item.size > written ? item.size - written : 0;
    // A size its data cannot give was cut to what its blocks give.
    if (file.claimedSize > file.entry.uncompressedSize && !ctx.stopped && !ctx.writeFailed) {
        ctx.complete = false;
        m_thread.LogLine("Compressed (zisofs) file: its header records " + std::to_string(file.claimedSize) +
                         " bytes, more than its compressed data can give (" +
                         std::to_string(file.entry.uncompressedSize) + "): saved what it gives.");
    }
    if (problems.empty() && ctx.remaining == 0) return;
    ctx.complete = false;
    if (ctx.stopped || ctx.writeFailed) return;
    constexpr size_t kLoggedProblems = 8;
    for (size_t i = 0; i < problems.size() && i < kLoggedProblems; ++i)
        m_thread.LogLine("Compressed (zisofs) file: " + problems[i] + ".");
    if (problems.size() > kLoggedProblems)
        m_thread.LogLine("Compressed (zisofs) file: " + std::to_string(problems.size() - kLoggedProblems) +
                         " more blocks cannot be read or decompressed.");
}

void OpticalSaveSource::Copy(const FoundItem& item, bool, CopyContext& ctx) {
    // A Rock Ridge symbolic link is saved as a small file holding its target.
    if (const auto link = m_ctx.linkTargets.find(item.itemId); link != m_ctx.linkTargets.end()) {
        const std::string& target = link->second;
        m_thread.LogLine("A Rock Ridge symbolic link to " + target +
                         ": saved as a small file holding its target path, not as a link.");
        if (Put(reinterpret_cast<const uint8_t*>(target.data()), target.size(), ctx)) ctx.remaining = 0;
        return;
    }
    if (const auto zisofs = m_ctx.zisofsFiles.find(item.itemId); zisofs != m_ctx.zisofsFiles.end()) {
        CopyZisofs(item, zisofs->second, ctx);
        return;
    }
    const bool audio = IsAudio(item);
    const uint64_t unit = audio ? kRaw : kCooked;
    const uint64_t step = uint64_t{kOpticalSectorsPerRead} * unit;
    // The file's data begins this far into its first sector (HFS).
    const uint64_t offset = audio ? 0 : item.dataOffset;
    const bool useExtents = (item.extra & kExtentListBit) != 0;

    // A file whose pieces are listed is read piece by piece.
    if (useExtents && item.start <= UINT32_MAX) {
        if (const OpticalFileExtents* list = OpticalFindFileExtents(m_ctx.fileExtents,
                                                                    static_cast<uint32_t>(item.start))) {
            CopyPieces(item, *list, ctx);
            return;
        }
    }

    // Bytes owed from the first sector on: the size plus the data offset.
    // Units past the medium's last sector hold nothing: a size reaching
    // there is cut to what the medium holds, and the file is incomplete.
    uint64_t remaining = item.size > UINT64_MAX - offset ? UINT64_MAX : item.size + offset;
    // Why the file cannot be saved whole, as the disc was read; the log
    // names the size the disc records for it.
    std::string damage;
    if (item.start > UINT32_MAX) {
        if (remaining > 0) damage = LoadString(IDS_SIZE_BEYOND_VOLUME) + Recorded(item);
        remaining = 0;
    } else if (useExtents) {
        remaining = 0;  // its pieces are not known
    } else if (m_ctx.media.sectorCount > 0) {
        const uint64_t units = m_ctx.media.sectorCount > item.start ? m_ctx.media.sectorCount - item.start : 0;
        const uint64_t room = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
        if (remaining > room) {
            remaining = room;
            damage = kPastTheMedium + Recorded(item);
        }
    }
    const std::vector<uint32_t> sectors = remaining == 0 ? std::vector<uint32_t>{}
                                                         : OpticalGetFileSectors(item.attr, m_ctx.fileExtents,
                                                                                 static_cast<uint32_t>(item.start),
                                                                                 remaining, useExtents);
    if (!damage.empty()) {
        ctx.complete = false;
        m_thread.LogLine(damage);
    }
    IScanProgress& progress = m_thread.Progress();
    progress.SetSecondRange(0, static_cast<int64_t>(sectors.size()));
    progress.SetSecondStep(1);

    if (audio) {
        // The header states exactly the bytes written behind it: the
        // track's bytes as far as its sectors hold them.
        const uint64_t listed = static_cast<uint64_t>(sectors.size()) * unit;
        const auto header = BuildWavHeader(std::min(remaining, listed));
        if (!Put(header.data(), header.size(), ctx)) return;
    }

    std::vector<uint8_t> buffer(size_t{kOpticalSectorsPerRead} * kRaw, 0);
    bool first = true;
    for (uint32_t sector : sectors) {
        if (remaining == 0) break;
        if (!StopCheck(ctx)) break;
        const uint64_t chunk = std::min(remaining, step);
        int payload = 0;
        if (ReadOrRecover(item, sector, buffer, payload, ctx) == Unit::Ignored) break;
        // A whole unit writes what the sector delivered (2324 bytes for a
        // Mode 2 Form 2 sector), the file's last piece only what is left.
        // Audio writes exactly the track's bytes. Never beyond the buffer.
        uint64_t length = audio || chunk < kCooked ? chunk : static_cast<uint64_t>(std::max(payload, 0));
        length = std::min<uint64_t>(length, buffer.size());
        uint64_t from = 0;
        if (first && offset > 0) {
            from = std::min(offset, length);
            length = std::min(length - from, item.size);
        }
        if (!Put(buffer.data() + from, length, ctx)) break;
        remaining -= chunk;
        first = false;
        progress.StepSecond();
    }
    ctx.remaining = remaining;
    if (remaining > 0) ctx.complete = false;
}

// A file read piece by piece as its extents lie: data from where each
// piece begins in its first sector, zeros for a hole.
void OpticalSaveSource::CopyPieces(const FoundItem& item, const OpticalFileExtents& list, CopyContext& ctx) {
    std::string damage;
    if (list.claimedByOthers) damage = kClaimedByOthers;
    else if (list.spaceUnchecked) damage = kSpaceUnchecked;
    else if (list.foreignBlocks) damage = kForeignBlocks;
    else if (list.cutAtMedium) damage = kPastTheMedium;
    else if (list.piecesOverlap) damage = kPiecesOverlap;
    else if (list.shortOfRecord) damage = kPiecesShort;
    if (!damage.empty() && item.size > 0) {
        ctx.complete = false;
        m_thread.LogLine(damage + Recorded(item));
    }
    const std::vector<OpticalFilePiece> pieces = OpticalFilePieces(list, item.size);
    uint64_t sectors = 0;
    for (const OpticalFilePiece& p : pieces)
        if (!p.hole) sectors += (p.offset + p.bytes + kCooked - 1) / kCooked;
    IScanProgress& progress = m_thread.Progress();
    progress.SetSecondRange(0, static_cast<int64_t>(std::min<uint64_t>(sectors, INT64_MAX)));
    progress.SetSecondStep(1);

    static const std::vector<uint8_t> kZeros(64 * 1024, 0);
    std::vector<uint8_t> buffer(size_t{kOpticalSectorsPerRead} * kRaw, 0);
    uint64_t written = 0;
    // One piece's bytes; false when the file ends here (a stop, a write
    // error, an ignored file, no sector numbers left).
    const auto copy = [&](const OpticalFilePiece& p) {
        uint64_t left = p.bytes;
        while (p.hole && left > 0) {
            const uint64_t n = std::min<uint64_t>(left, kZeros.size());
            if (!StopCheck(ctx) || !Put(kZeros.data(), n, ctx)) return false;
            left -= n;
            written += n;
        }
        for (uint64_t sector = p.sector, from = p.offset; left > 0; ++sector, from = 0) {
            int payload = 0;
            if (sector > UINT32_MAX || !StopCheck(ctx) ||
                ReadOrRecover(item, static_cast<uint32_t>(sector), buffer, payload, ctx) == Unit::Ignored)
                return false;
            const uint64_t n = std::min<uint64_t>(left, kCooked - from);
            if (!Put(buffer.data() + from, n, ctx)) return false;
            left -= n;
            written += n;
            progress.StepSecond();
        }
        return true;
    };
    for (const OpticalFilePiece& p : pieces)
        if (!copy(p)) break;
    ctx.remaining = item.size > written ? item.size - written : 0;
    if (ctx.remaining > 0) ctx.complete = false;
}

}  // namespace

std::string OpticalSavedName(const FoundItem& item, const std::string& name) {
    return IsAudio(item) ? name + ".wav" : name;
}

std::unique_ptr<SaveSource> MakeOpticalSaveSource(const SaveJob& job, CThreadForSavingFiles& thread) {
    if (!job.optical) return nullptr;
    return std::make_unique<OpticalSaveSource>(thread, *job.optical);
}

}  // namespace morvane
