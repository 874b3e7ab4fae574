// The checksums of a scan-information file's trailer. See ScanInfoChecksum.h.
#include "scaninfo/ScanInfoChecksum.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "platform/RawDevice.h"
#include "scan/SavedScan.h"

namespace morvane {

namespace {

namespace tr = scaninfo_trailer;

// Seals a saved scan's trailer and later checks the file against it. The writer hands over
// finished section CRCs and offsets, and the trailer's own CRC is computed here. The check works
// from the end of the file: it reads the trailer, proves it by its own CRC, and only then uses the
// offsets in it to read the sections back. No state is kept between calls; each reads through the
// descriptor at explicit offsets.
constexpr size_t kMarkBytes = sizeof tr::kMark - 1;
constexpr size_t kChunkBytes = size_t{1} << 20;

// The CRC-32 of bytes [from, to) of the file; empty when they cannot be read.
std::optional<uint32_t> FileCrc(int fd, uint64_t from, uint64_t to) {
    // The range must have from <= to, or the subtraction wraps. A range of 1.5 MiB gets a 1 MiB
    // buffer and is read as 1048576 and then 524288 bytes. An empty range skips the loop and gives
    // 0, the CRC of no bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(to - from, kChunkBytes)));
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, buf.size()));
        if (!ReadFullAt(fd, at, buf.data(), n)) return std::nullopt;
        crc = Crc32Update(crc, std::span<const uint8_t>(buf.data(), n));
        at += n;
    }
    return ~crc;
}

}  // namespace

void PutScanInfoChecksums(std::span<uint8_t, kSavedBlockSize> trailer, const ScanInfoChecksums& sums) {
    std::memcpy(trailer.data() + tr::kChecksumMark, tr::kMark, kMarkBytes);
    trailer[tr::kChecksumVersion] = tr::kVersion;
    bytes::PutLe64(trailer, tr::kDriveRecordsAt, sums.driveRecordsAt);
    bytes::PutLe64(trailer, tr::kItemRecordsAt, sums.itemRecordsAt);
    for (size_t i = 0; i < kScanInfoSections; ++i) bytes::PutLe32(trailer, tr::kSectionCrcs + 4 * i, sums.crc[i]);
    // Must stay last: it covers the mark, version, offsets and section CRCs put in above.
    bytes::PutLe32(trailer, tr::kTrailerCrc, Crc32(trailer.first(tr::kTrailerCrc)));
}

bool CarriesScanInfoChecksums(int fd, uint64_t size) {
    if (size < 2 * kSavedBlockSize) return false;
    char mark[kMarkBytes] = {};
    // A failed read also gives false, so false does not prove that the mark is absent.
    return ReadFullAt(fd, size - kSavedBlockSize + tr::kChecksumMark, mark, kMarkBytes) &&
           std::memcmp(mark, tr::kMark, kMarkBytes) == 0;
}

std::string ScanInfoDamage(int fd, uint64_t size) {
    if (size < 2 * kSavedBlockSize) return "the file is cut short";
    const uint64_t trailerAt = size - kSavedBlockSize;
    std::array<uint8_t, kSavedBlockSize> trailer{};
    if (!ReadFullAt(fd, trailerAt, trailer.data(), trailer.size())) return "the file cannot be read";
    const std::span<const uint8_t> after(trailer.data() + kInfoRecordSize, trailer.size() - kInfoRecordSize);
    // One nonzero byte from 589 on is enough to require checksums, so a damaged mark is not taken
    // for an older file.
    if (std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }))
        return {};  // written before checksums

    // Something stands after the record: it must be whole checksums.
    const std::string damagedTrailer = "the file's trailer does not match its checksum";
    if (std::memcmp(trailer.data() + tr::kChecksumMark, tr::kMark, kMarkBytes) != 0) return damagedTrailer;
    if (bytes::Le32(trailer, tr::kTrailerCrc) != Crc32(std::span<const uint8_t>(trailer).first(tr::kTrailerCrc)))
        return damagedTrailer;
    // Tested after the CRC, so an unknown version is one that was really written, not a damaged
    // byte.
    if (trailer[tr::kChecksumVersion] != tr::kVersion)
        return "the file's checksums are of a kind this program does not know";
    ScanInfoChecksums sums;
    sums.driveRecordsAt = bytes::Le64(trailer, tr::kDriveRecordsAt);
    sums.itemRecordsAt = bytes::Le64(trailer, tr::kItemRecordsAt);
    // This order keeps every from <= to for FileCrc and lets the four sections cover the file up
    // to the trailer without gaps. Equal offsets are allowed and mean an empty section.
    if (sums.driveRecordsAt < kScanInfoHeaderSize || sums.driveRecordsAt > sums.itemRecordsAt ||
        sums.itemRecordsAt > trailerAt)
        return "the file's length does not match its checksums";

    struct Section {
        uint64_t from, to;
        const char* damage;
    };
    const Section sections[kScanInfoSections] = {
        {0, kScanInfoHeaderSize, "the file's header does not match its checksum"},
        {kScanInfoHeaderSize, sums.driveRecordsAt, "the file's engine data does not match its checksum"},
        {sums.driveRecordsAt, sums.itemRecordsAt, "the file's drive records do not match their checksum"},
        {sums.itemRecordsAt, trailerAt, "the file's item records do not match their checksum"},
    };
    // Sections are checked in file order and the first mismatch is returned, so later damage goes
    // unreported.
    for (size_t i = 0; i < kScanInfoSections; ++i) {
        const std::optional<uint32_t> crc = FileCrc(fd, sections[i].from, sections[i].to);
        if (!crc) return "the file cannot be read";
        if (*crc != bytes::Le32(trailer, tr::kSectionCrcs + 4 * i)) return sections[i].damage;
    }
    return {};
}

}  // namespace morvane
