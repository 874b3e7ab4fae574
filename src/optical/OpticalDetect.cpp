// Medium detection: what kind of disc is in a drive, its capacity, its
// sessions and tracks with their data modes, and the file systems each
// session carries. Every answer is read through bytes::Be*/Le* over the bytes
// the drive delivered (the rest of a short answer reads as 0); every count
// that comes from the drive is bounded before it drives a loop.
#include "optical/OpticalDetect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {

// Sessions and tracks a disc can have; a drive that says more is not believed.
constexpr uint8_t kMaxSessionsOrTracks = 99;
// Entries of a READ TOC answer (99 tracks and the lead-out, with room to spare).
constexpr size_t kMaxTocEntries = 100;

// The length of a command block by its operation code's group.
size_t CdbLength(uint8_t opcode) {
    if (opcode < 0x20) return 6;
    if (opcode < 0x60) return 10;
    if (opcode >= 0xA0 && opcode < 0xC0) return 12;
    return 10;
}

// One answer of the drive. A failed command reads as all zeros; the bytes
// past what the drive delivered are zero.
struct Answer {
    MmcResult result;
    std::vector<uint8_t> data;
    bool Ok() const { return result.Ok(); }
    std::span<const uint8_t> Bytes() const { return data; }
};

// One command answered into the caller's buffer, as an Answer's bytes are
// (sector reads use a buffer of their own: no allocation per sector).
MmcResult AskInto(MmcTransport& drive, const Cdb& cdb, std::span<uint8_t> out, unsigned timeoutMs) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    const MmcResult r = drive.Execute(std::span<const uint8_t>(cdb.data(), CdbLength(cdb[0])), out, timeoutMs);
    const size_t filled = r.Ok() ? std::min(r.transferred, out.size()) : 0;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), uint8_t{0});
    return r;
}

Answer Ask(MmcTransport& drive, const Cdb& cdb, size_t allocation, unsigned timeoutMs) {
    Answer a;
    a.data.resize(allocation);
    a.result = AskInto(drive, cdb, a.data, timeoutMs);
    return a;
}

bool IsDvdOrBd(const OpticalMedia& media) { return media.mediaFamily == MEDIA_DVD || media.mediaFamily == MEDIA_BD; }

using RawSector = std::array<uint8_t, kRawSector>;

// One sector as the detection reads it: a whole raw sector through READ CD
// on CDs and unknown families; the 2048 bytes of READ(10) on DVD and BD,
// placed behind 15 zero bytes and the mode byte 1 so that both look alike.
bool ReadSectorForDetection(const OpticalMedia& media, MmcTransport& drive, uint32_t lba, RawSector& raw) {
    raw.fill(0);
    if (IsDvdOrBd(media)) {
        if (!AskInto(drive, Read10Cdb(lba, 1), std::span(raw).subspan(16, kCookedSector), kMmcReadTimeoutMs).Ok())
            return false;
        raw[15] = 1;
        return true;
    }
    return AskInto(drive, ReadCdCdb(lba, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), raw, kMmcReadTimeoutMs).Ok();
}

// The user-data offsets of the content inspection follow the read-mode text.
void SetOffsetsFromReadMode(OpticalDriveList& list, const std::string& readMode) {
    uint8_t base = 0;
    if (readMode == "Mode 1" || readMode == "DVD Mode" || readMode == "BD Mode") base = 16;
    else if (readMode == "Mode 2 Form1") base = 24;
    else return;
    list.userDataOffset = base;
    list.bootIdStart = static_cast<uint8_t>(base + 7);
    list.bootIdEnd = static_cast<uint8_t>(base + 41);
    list.rootExtentOffset = static_cast<uint8_t>(base + 158);
    list.volumeIdOffset = static_cast<uint8_t>(base + 40);
}

bool BytesAre(std::span<const uint8_t> s, size_t pos, const char* text) {
    const size_t n = std::strlen(text);
    return bytes::Fits(s, pos, n) && std::memcmp(s.data() + pos, text, n) == 0;
}

void TrimTrailingBlanks(std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
}

// A text field of single-byte characters in the ANSI code page; zero bytes
// are skipped.
std::string AnsiField(std::span<const uint8_t> s, size_t pos, size_t width) {
    std::string bytesOut;
    for (size_t i = 0; i < width && bytes::Fits(s, pos + i, 1); ++i)
        if (s[pos + i] != 0) bytesOut.push_back(static_cast<char>(s[pos + i]));
    return Cp1252ToUtf8(bytesOut);
}

// A field of big-endian UCS-2 characters (Joliet), up to the first zero.
std::string Ucs2BeField(std::span<const uint8_t> s, size_t pos, size_t width) {
    std::string out;
    for (size_t i = 0; i + 1 < width && bytes::Fits(s, pos + i, 2); i += 2) {
        const uint16_t c = bytes::Be16(s, pos + i);
        if (c == 0) break;
        AppendUtf8(out, c);
    }
    return out;
}

// The volume identifier of an ISO 9660 volume descriptor whose user data
// starts at `user`: byte characters, or UCS-2 for a Joliet supplementary
// descriptor (escape sequence %/@, %/C or %/E).
std::string VolumeIdentifier(std::span<const uint8_t> raw, size_t user, size_t idOffset, bool supplementary) {
    std::string label;
    const bool joliet = supplementary && bytes::U8(raw, user + 88) == '%' && bytes::U8(raw, user + 89) == '/' &&
                        (bytes::U8(raw, user + 90) == '@' || bytes::U8(raw, user + 90) == 'C' ||
                         bytes::U8(raw, user + 90) == 'E');
    if (joliet) label = Ucs2BeField(raw, idOffset, 32);
    else label = AnsiField(raw, idOffset, 33);
    TrimTrailingBlanks(label);
    return label;
}

// A UDF d-string of 32 bytes: compression 8 (one byte a character, at most
// 30) or 16 (big-endian 16-bit characters, at most 15); the last byte is the
// used length.
std::string UdfDString(std::span<const uint8_t> s, size_t pos) {
    const uint8_t compression = bytes::U8(s, pos);
    size_t used = bytes::U8(s, pos + 31);
    if (used == 0 || used > 31) used = 31;
    std::string out;
    if (compression == 8) {
        std::string ansi;
        for (size_t i = 1; i < used && i <= 30; ++i) {
            const uint8_t c = bytes::U8(s, pos + i);
            if (c == 0) break;
            ansi.push_back(static_cast<char>(c));
        }
        out = Cp1252ToUtf8(ansi);
    } else if (compression == 16) {
        for (size_t i = 1, n = 0; i + 1 < used && n < 15; i += 2, ++n) {
            const uint16_t c = bytes::Be16(s, pos + i);
            if (c == 0) break;
            AppendUtf8(out, c);
        }
    }
    return out;
}

uint32_t SaturatingEnd(uint32_t start, uint32_t size) {
    const uint64_t end = uint64_t{start} + size;
    return end > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(end);
}

// A sector number `base` + `delta`, or false when it runs past the 32-bit LBA range.
bool Offset(uint32_t base, uint32_t delta, uint32_t& out) {
    const uint64_t v = uint64_t{base} + delta;
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

OpticalSession& CurrentSessionOr(OpticalDriveList& list, OpticalMedia& media, OpticalSession& scratch) {
    if (list.currentSession >= 0 && static_cast<size_t>(list.currentSession) < media.sessionList.size())
        return media.sessionList[static_cast<size_t>(list.currentSession)];
    return scratch;
}

int InspectSector(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint32_t lba, int depth);

// A raw data sector's sync pattern: 00, ten FF, 00.
bool HasSync(std::span<const uint8_t> raw) {
    if (raw.size() < 12 || raw[0] != 0 || raw[11] != 0) return false;
    return std::all_of(raw.begin() + 1, raw.begin() + 11, [](uint8_t b) { return b == 0xFF; });
}

// The content inspection of one sector already read (see DetectReadMode).
// A sector it names (the UDF volume descriptor sequence, the session table)
// is inspected next, one level deep only, so that sectors naming each other
// cannot loop.
void InspectContent(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint32_t lba,
                    const RawSector& raw, int depth) {
    OpticalSession scratch;
    OpticalSession& s = CurrentSessionOr(list, media, scratch);
    const std::span<const uint8_t> r(raw);

    // A data track after audio tracks of the same session (a sheet that
    // names no sessions) is known by its sectors' sync and header.
    const bool dataAfterAudio = s.dataMode == TRACK_MODE_AUDIO && HasSync(r);
    if (raw[15] == 1) {
        if (media.mediaFamily == MEDIA_DVD) {
            media.discTypeText = "DVD";
            media.readModeText = "DVD Mode";
        } else if (media.mediaFamily == MEDIA_BD) {
            media.discTypeText = "BD";
            media.readModeText = "BD Mode";
        } else {
            media.discTypeText = "CD-DA/CD-ROM";
            if (s.dataMode == OPTICAL_MODE_1 || dataAfterAudio) media.readModeText = "Mode 1";
        }
    } else if (raw[15] == 2) {
        media.discTypeText = "CD-ROM XA";
        if (s.dataMode == OPTICAL_MODE_2 || dataAfterAudio) media.readModeText = "Mode 2 Form1";
    }
    SetOffsetsFromReadMode(list, media.readModeText);
    const size_t u = list.userDataOffset;  // at most 24: the 2048 user bytes lie inside the raw sector
    const std::span<const uint8_t> user = r.subspan(u, kCookedSector);

    // Volume descriptor signatures.
    bool pvdHere = false, svdHere = false;
    if (BytesAre(user, 1, "CD001")) {
        s.isoFound = 1;
        switch (user[0]) {
        case 0:
            if (lba == 17) {
                s.bootRecordFound = 1;
                s.bootRecordSector = 17;
            }
            break;
        case 1:
            if (s.pvdCount < 8) s.pvdSectors[s.pvdCount] = lba;
            if (s.pvdCount < std::numeric_limits<uint32_t>::max()) ++s.pvdCount;
            pvdHere = true;
            break;
        case 2:
            if (s.svdCount < 8) s.svdSectors[s.svdCount] = lba;
            if (s.svdCount < std::numeric_limits<uint32_t>::max()) ++s.svdCount;
            svdHere = true;
            break;
        case 255:
            s.terminatorFound = 1;
            s.terminatorSector = lba;
            break;
        default: break;
        }
    } else if (BytesAre(user, 1, "BEA01")) {
        s.udfFound = 1;
        s.beaSector = lba;
        if (!s.isoFound && s.label.empty()) s.label = "UDF";
    } else if (BytesAre(user, 1, "NSR0")) {
        s.nsrSector = lba;
        if (user[5] == '2') s.nsrVersion = 2;
        else if (user[5] == '3') s.nsrVersion = 3;
    } else if (BytesAre(user, 1, "TEA01")) {
        s.teaSector = lba;
    }

    // The first primary descriptor names the session; a supplementary one
    // does when there is no primary descriptor.
    uint32_t at16 = 0, at17 = 0, at256 = 0;
    const bool has16 = Offset(s.firstDataSector, 16, at16);
    const bool has17 = Offset(s.firstDataSector, 17, at17);
    const bool has256 = Offset(s.firstDataSector, 256, at256);
    if (pvdHere && s.pvdCount == 1 && has16 && lba == at16) {
        s.label = VolumeIdentifier(r, u, list.volumeIdOffset, false);
        s.pvdRootExtent = bytes::Le32(r, list.rootExtentOffset);
    }
    if (svdHere && s.svdCount == 1 && !s.terminatorFound) {
        s.svdRootExtent = bytes::Le32(r, list.rootExtentOffset);
        if (s.pvdCount == 0) s.label = VolumeIdentifier(r, u, list.volumeIdOffset, true);
    }

    // El Torito boot record.
    if (has17 && lba == at17 && s.bootRecordFound && user[0] == 0 &&
        BytesAre(r, list.bootIdStart, "EL TORITO SPECIFICATION"))
        media.elToritoBoot = 1;

    // A UDF anchor at the session's first data sector itself.
    if (lba == s.firstDataSector && bytes::Le16(user, 0) == 2 && bytes::Le32(user, 12) == lba) {
        s.anchorSector = lba;
        if (depth == 0) InspectSector(list, media, drive, bytes::Le32(user, 20), depth + 1);
    }

    // The session history of packet-written discs; nothing else is looked
    // for at sector 15.
    if (lba == 15) {
        if (BytesAre(user, 3, "MS")) {
            media.sessionTableSector = bytes::Le32(user, 32);
            media.previousSessionStart = bytes::Le32(user, 36);
            media.noSessionTable = media.sessionTableSector == 0 && media.previousSessionStart > 32 ? 1 : 0;
            if (depth == 0 && media.sessionTableSector != 0 && media.sessionTableSector != 15)
                InspectSector(list, media, drive, media.sessionTableSector, depth + 1);
        }
        return;
    }
    if (media.sessionTableSector != 0 && lba == media.sessionTableSector && BytesAre(user, 0, "CSMVPSMV"))
        media.sessionTableFound = 1;

    // The anchor at +256 names the main volume descriptor sequence.
    if (has256 && lba == at256 && depth == 0) InspectSector(list, media, drive, bytes::Le32(user, 20), depth + 1);

    // A UDF primary volume descriptor.
    if (bytes::Le16(user, 0) == 1 && bytes::Le32(user, 12) == lba) {
        s.label = UdfDString(user, 24);
        list.udfLabel = s.label;
        s.udfFound = 1;
    }

    // Apple partition map or HFS header at the session's first data sector.
    if (lba == s.firstDataSector) s.hfsFound = DetectAppleHfsPartition(s, user);
}

int InspectSector(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint32_t lba, int depth) {
    RawSector raw;
    if (!ReadSectorForDetection(media, drive, lba, raw)) return 0;
    InspectContent(list, media, drive, lba, raw, depth);
    return 1;
}

// One READ TRACK INFORMATION answer as a working-list entry; a failed
// request gives the entry of a zeroed answer.
struct TrackInfo {
    OpticalTocEntry entry;
    bool audio = false;  // the answer marks an audio track (no data bit in its track mode)
};

TrackInfo AskTrackInformation(MmcTransport& drive, uint8_t addressType, uint32_t number) {
    const Answer a = Ask(drive, ReadTrackInformationCdb(addressType, number, kTrackInfoBytes), kTrackInfoBytes,
                         kMmcInfoTimeoutMs);
    const std::span<const uint8_t> b = a.Bytes();
    TrackInfo t;
    t.entry.trackNumber = bytes::U8(b, 2);
    t.entry.sessionNumber = bytes::U8(b, 3);
    t.entry.mode = bytes::U8(b, 6) & 0x0F;
    t.entry.nwaValid = bytes::U8(b, 7) & 1;
    t.entry.lraValid = (bytes::U8(b, 7) >> 1) & 1;
    t.entry.start = bytes::Be32(b, 8);
    t.entry.nextWritable = bytes::Be32(b, 12);
    t.entry.size = bytes::Be32(b, 24);
    t.entry.lastRecorded = bytes::Be32(b, 28);
    t.audio = a.Ok() && (bytes::U8(b, 5) & TOC_CONTROL_DATA) == 0;
    return t;
}

// Status 1 and the size from the recorded or writable address when
// `correct`, else status 3.
void CorrectSize(OpticalTocEntry& e, bool correct) {
    if (!correct) {
        e.status = 3;
        return;
    }
    e.status = 1;
    const uint32_t w = e.lraValid ? e.lastRecorded : e.nwaValid ? e.nextWritable : 0;
    if (w == 0) return;
    if (e.start == 0) e.size = w;
    else if (w > e.start) e.size = w - e.start;
}

// The mode of a working-list entry from its first sector (and from sector
// 16 when a Form 2 sector starts a track below it). Audio tracks are not
// probed: their sectors have no header, and reading PCM as one would give
// them a made-up data mode.
void ProbeEntryMode(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, TrackInfo& t) {
    if (t.audio) return;
    uint8_t mode = OPTICAL_MODE_UNSET;
    const int ok = DetectReadMode(list, media, drive, t.entry.start, &mode);
    if (t.entry.start < 16 && mode == OPTICAL_MODE_2_FORM2) DetectReadMode(list, media, drive, 16, &mode);
    if (ok) t.entry.mode = mode;
}

// The data mode of a track of the session list: modes 2 and 255 are read
// from the track's first sector, others are taken as they are.
uint8_t DecideTrackMode(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, const OpticalTocEntry& e) {
    if (e.mode != OPTICAL_MODE_2 && e.mode != OPTICAL_MODE_UNSET) return e.mode;
    uint8_t mode = OPTICAL_MODE_1;
    DetectReadMode(list, media, drive, e.start, &mode);
    if (e.start < 16 && mode == OPTICAL_MODE_2_FORM2) DetectReadMode(list, media, drive, 16, &mode);
    return mode;
}

bool IsDataMode(uint8_t mode) {
    return mode == OPTICAL_MODE_1 || mode == OPTICAL_MODE_2 || mode == OPTICAL_MODE_2_FORM2;
}

// The disc kind from the table of contents' data bits: 1 audio only, 2
// data only, 3 both (and 3 when the table shows no track).
uint8_t DiskTypeFromToc(std::span<const uint8_t> toc) {
    const size_t declared = size_t{bytes::Be16(toc, 0)} + 2;
    const size_t limit = std::min(declared, toc.size());
    bool audio = false, data = false;
    for (size_t pos = 4, n = 0; pos + 8 <= limit && n < kMaxTocEntries; pos += 8, ++n) {
        if (toc[pos + 2] == TOC_LEAD_OUT_TRACK) continue;
        if (toc[pos + 1] & TOC_CONTROL_DATA) data = true;
        else audio = true;
    }
    if (audio && data) return DISC_KIND_MIXED;
    if (data) return DISC_KIND_DATA;
    if (audio) return DISC_KIND_AUDIO;
    return DISC_KIND_MIXED;
}

// The user data of one sector for the volume information: its mode byte
// tells where the data starts in a raw CD sector.
bool ReadUserData(const OpticalMedia& media, MmcTransport& drive, uint32_t lba, std::array<uint8_t, 2048>& out) {
    RawSector raw;
    if (!ReadSectorForDetection(media, drive, lba, raw)) return false;
    const size_t offset = raw[15] == 2 ? 24 : 16;
    std::memcpy(out.data(), raw.data() + offset, out.size());
    return true;
}

// The volume label and file-system name the list shows for the medium: the
// ISO 9660 primary volume descriptor of the first session that has one, or
// the label of the UDF volume the inspection read.
void FillVolumeInformation(const OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive) {
    media.volumeLabel.clear();
    media.fileSystemName.clear();
    media.volumeSerial = 0;
    for (const OpticalSession& s : media.sessionList) {
        if (s.dataMode == TRACK_MODE_AUDIO || s.pvdCount == 0) continue;
        std::array<uint8_t, 2048> user{};
        if (!ReadUserData(media, drive, s.pvdSectors[0], user)) continue;
        const std::span<const uint8_t> u(user);
        if (u[0] != 1 || !BytesAre(u, 1, "CD001")) continue;
        std::string label = AnsiField(u, 40, 32);
        TrimTrailingBlanks(label);
        media.volumeLabel = label;
        media.fileSystemName = "CDFS";
        return;
    }
    if (!list.udfLabel.empty()) {
        media.volumeLabel = list.udfLabel;
        media.fileSystemName = "UDF";
    }
}

}  // namespace

std::string ProfileName(uint8_t profile) {
    switch (profile) {
    case 0x08: return "CD-ROM";
    case 0x09: return "CD-R";
    case 0x0A: return "CD-RW";
    case 0x10: return "DVD-ROM";
    case 0x11: return "DVD-R";
    case 0x12: return "DVD-RAM";
    case 0x13: return "DVD-RW";
    case 0x14: return "DVD RW";
    case 0x15: return "DVD-R DL";
    case 0x16: return "DVD-R LJ";
    case 0x1A: return "DVD+RW";
    case 0x1B: return "DVD+R";
    case 0x2A: return "DVD+RW DL";
    case 0x2B: return "DVD+R DL";
    case 0x40:  // BD-ROM is named like the recordable BD profiles
    case 0x41:
    case 0x42: return "BD-R";
    case 0x43: return "BD-RE";
    case 0x50: return "HD DVD-ROM";
    case 0x51: return "HD DVD-R";
    case 0x52: return "HD DVD-RAM";
    case 0x53: return "HD DVD-RW";
    case 0x58: return "HD DVD-R DL";
    case 0x5A: return "HD DVD-RW DL";
    default: return {};
    }
}

uint8_t MediaFamilyOf(const std::string& profileName) {
    if (profileName.empty()) return MEDIA_HD_DVD;
    switch (profileName[0]) {
    case 'B': return MEDIA_BD;
    case 'C': return MEDIA_CD;
    case 'D': return MEDIA_DVD;
    default: return MEDIA_HD_DVD;
    }
}

std::string FileSystemTextOf(const OpticalSession& s) {
    const bool iso = s.isoFound != 0, udf = s.udfFound != 0, hfs = s.hfsFound != 0;
    if (iso && !udf && !hfs) {
        if (s.pvdCount > 0 && s.svdCount == 0) return "ISO 9660";
        if (s.pvdCount > 0 && s.svdCount > 0)
            return s.pvdRootExtent == s.svdRootExtent ? "ISO 9660:1999" : "ISO 9660+Joliet";
        if (s.svdCount > 0) return "Joliet";
        return s.fileSystemText;
    }
    if (iso && udf && !hfs) return "ISO 9660/UDF";
    if (!iso && udf && !hfs) return "UDF";
    if (iso && udf && hfs) return "HFS/UDF/ISO 9660";
    if (!iso && udf && hfs) return "HFS/UDF";
    if (iso && !udf && hfs) return "HFS/ISO 9660";
    if (hfs) return "HFS";
    return "CDFS";
}

namespace {

// An HFS master directory block ("BD": allocation blocks of a multiple of
// 512 bytes, some of them, their first 512-byte block after the MDB) or an
// HFS+/HFSX volume header (version 4 or 5, a power-of-two block size of at
// least 512 bytes, some blocks).
bool SaneHfsHeader(std::span<const uint8_t> h) {
    if (!bytes::Fits(h, 0, 48)) return false;
    if (BytesAre(h, 0, "BD")) {
        const uint32_t blockSize = bytes::Be32(h, 20);
        return blockSize >= 512 && blockSize % 512 == 0 && bytes::Be16(h, 18) != 0 && bytes::Be16(h, 28) >= 3;
    }
    if (BytesAre(h, 0, "H+") || BytesAre(h, 0, "HX")) {
        const uint16_t version = bytes::Be16(h, 2);
        const uint32_t blockSize = bytes::Be32(h, 40);
        return (version == 4 || version == 5) && blockSize >= 512 && (blockSize & (blockSize - 1)) == 0 &&
               bytes::Be32(h, 44) != 0;
    }
    return false;
}

}  // namespace

int DetectAppleHfsPartition(OpticalSession& session, std::span<const uint8_t> userData) {
    constexpr size_t kBlock1 = 512, kBlock2 = 1024;
    int result = 0;
    if (BytesAre(userData, kBlock1, "PM")) {
        session.label = "HFS Disc";
        session.hfsPartitionStart = bytes::Be32(userData, kBlock2 + 8);
        session.hfsPartitionBlocks = bytes::Be32(userData, kBlock2 + 12);
        result = BytesAre(userData, kBlock2 + 48, "Apple_HFS") ? 1 : 0;
    }
    // A volume without a partition map (hformat on a bare image) is told by
    // its own header at byte 1024 and the block size it gives: the PC boot
    // mark at 510 has nothing to do with it. With the mark the signature
    // alone is taken, as before.
    const bool marked = bytes::U8(userData, 510) == 0x55 && bytes::U8(userData, 511) == 0xAA;
    if (marked || SaneHfsHeader(userData.subspan(std::min(userData.size(), kBlock2)))) {
        if (BytesAre(userData, kBlock2, "BD")) {
            const size_t length = std::min<size_t>(bytes::U8(userData, kBlock2 + 36), 27);
            std::string name;
            for (size_t i = 0; i < length && bytes::Fits(userData, kBlock2 + 37 + i, 1); ++i)
                name.push_back(static_cast<char>(userData[kBlock2 + 37 + i]));
            session.label = Cp1252ToUtf8(name);
            session.hfsPartitionStart = 0;
            result = 1;
        } else if (BytesAre(userData, kBlock2, "H+") || BytesAre(userData, kBlock2, "HX")) {
            session.label = "HFS Disc";
            session.hfsPartitionStart = 0;
            result = 1;
        }
    }
    return result;
}

int ProbeCdOrDvd(MmcTransport& drive) {
    RawSector raw;
    for (uint32_t lba = 0; lba < 50; ++lba) {
        if (!AskInto(drive, ReadCdCdb(lba, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), raw, kMmcReadTimeoutMs).Ok())
            continue;
        const bool sync = std::any_of(raw.begin(), raw.begin() + 16, [](uint8_t b) { return b != 0; });
        return sync ? 1 : 2;
    }
    return 2;
}

int DetectReadMode(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint32_t lba, uint8_t* modeOut) {
    if (!modeOut) return InspectSector(list, media, drive, lba, 0);
    RawSector raw;
    if (!ReadSectorForDetection(media, drive, lba, raw)) return 0;
    if (IsDvdOrBd(media)) {
        *modeOut = OPTICAL_MODE_1;
    } else if (raw[15] == 0) {
        *modeOut = OPTICAL_MODE_RAW;
        media.discTypeText = "CD-ROM";
        media.readModeText = "Raw Mode";
    } else if (raw[15] == 2) {
        *modeOut = ((raw[18] >> 5) & 1) ? OPTICAL_MODE_2_FORM2 : OPTICAL_MODE_2;
    } else {
        *modeOut = OPTICAL_MODE_1;
    }
    return 1;
}

namespace {

// The profile the drive names: its number (-1 when it names none) and
// whether GET CONFIGURATION was answered at all.
struct Profile {
    int number = -1;
    bool answered = false;
};

// The working state of this medium only.
void ResetDetection(OpticalDriveList& list, OpticalMedia& media) {
    list.userDataOffset = list.bootIdStart = list.bootIdEnd = list.rootExtentOffset = list.volumeIdOffset = 0;
    list.capacityCorrected = 0;
    list.currentSession = -1;
    list.udfLabel.clear();
    media.trackInfoList.clear();
    media.sessionInfoList.clear();
    media.sessionList.clear();
}

// Profile. An answer whose first feature descriptor is empty names no
// profile and gives no profile number, so nothing is renamed later.
Profile AskProfile(OpticalMedia& media, MmcTransport& drive) {
    const Answer config = Ask(drive, GetConfigurationCdb(kConfigurationBytes), kConfigurationBytes, kMmcInfoTimeoutMs);
    Profile profile;
    profile.answered = config.Ok();
    if (config.Ok() && bytes::U8(config.Bytes(), 11) != 0) {
        profile.number = bytes::U8(config.Bytes(), 7);
        media.profileName = ProfileName(static_cast<uint8_t>(profile.number));
    }
    return profile;
}

// Capacity; false (the medium in error) when the drive cannot tell it.
bool ReadCapacity(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive) {
    const Answer capacity = Ask(drive, ReadCapacityCdb(), 8, kMmcInfoTimeoutMs);
    if (!capacity.Ok()) {
        media.capacityKnown = 0;
        media.mediaError = 1;
        return false;
    }
    media.capacityBytes = (uint64_t{bytes::Be32(capacity.Bytes(), 0)} + 1) * kCookedSector;
    media.sectorCount = (media.capacityBytes + kCookedSector - 1) / kCookedSector;
    media.capacityKnown = 1;
    media.mediaError = 0;
    if (list.mediaCount < std::numeric_limits<uint8_t>::max()) ++list.mediaCount;
    return true;
}

// A drive that does not answer GET CONFIGURATION: a CD or a DVD by what its
// first sectors look like.
void GuessProfile(OpticalMedia& media, MmcTransport& drive, Profile& profile) {
    if (ProbeCdOrDvd(drive) == 1) {
        media.profileName = "CD-R";
        profile.number = 8;
    } else {
        media.profileName = "DVD-R";
        profile.number = 16;
    }
}

// Session and track counts from the session table of contents.
void ReadSessionCounts(OpticalMedia& media, MmcTransport& drive) {
    const Answer sessions = Ask(drive, ReadTocCdb(TOC_FORMAT_SESSIONS, true, 0, kTocBytes), kTocBytes,
                                kMmcInfoTimeoutMs);
    if (sessions.Ok()) {
        media.sessionCount = std::min<uint8_t>(bytes::U8(sessions.Bytes(), 3), kMaxSessionsOrTracks);
        media.trackCount = std::min<uint8_t>(bytes::U8(sessions.Bytes(), 6), kMaxSessionsOrTracks);
    }
}

// Disc information, and the counts reconciled with it.
void ReadDiscInformation(OpticalMedia& media, MmcTransport& drive) {
    const Answer disc = Ask(drive, ReadDiscInformationCdb(kDiscInfoBytes), kDiscInfoBytes, kMmcInfoTimeoutMs);
    if (!disc.Ok()) return;
    const uint8_t flags = bytes::U8(disc.Bytes(), 2);
    media.erasable = (flags >> 4) & 1;
    media.discStatus = flags & 3;
    media.lastSessionState = (flags >> 2) & 3;
    const uint8_t discSessions = std::min<uint8_t>(bytes::U8(disc.Bytes(), 4), kMaxSessionsOrTracks);
    const uint8_t lastTrack = std::min<uint8_t>(bytes::U8(disc.Bytes(), 6), kMaxSessionsOrTracks);
    if (media.sessionCount < discSessions && media.discStatus == 1 && media.lastSessionState == 1) {
        media.sessionCount = discSessions;
        media.trackCount = media.sessionCount == 1 && lastTrack > 2 ? 2 : lastTrack;
    } else {
        if (media.sessionCount + 1 < discSessions) media.sessionCount = discSessions - 1;
        if (media.trackCount + 1 < lastTrack) media.trackCount = lastTrack - 1;
    }
}

// Whether an entry's size is taken from its recorded or writable address
// (CorrectSize): the last entry of an open disc, and any entry of a single
// session that claims more than the capacity.
bool SizeNeedsCorrection(const OpticalMedia& media, bool last, const OpticalTocEntry& e) {
    const bool openDisc = media.discStatus == 1 && media.lastSessionState == 1;
    return (last && openDisc) || (media.sessionCount == 1 && media.sectorCount >= 2 && media.sectorCount < e.size);
}

// Track information by session.
void ReadSessionTrackInformation(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive) {
    for (unsigned j = 1; j <= media.sessionCount; ++j) {
        TrackInfo t = AskTrackInformation(drive, TRACK_INFO_BY_SESSION, j);
        CorrectSize(t.entry, SizeNeedsCorrection(media, j == media.sessionCount, t.entry));
        ProbeEntryMode(list, media, drive, t);
        media.sessionInfoList.push_back(t.entry);
    }
}

// Erasable discs take the rewritable profile name.
void RenameErasable(OpticalMedia& media, const Profile& profile) {
    if (!media.erasable || profile.number < 0) return;
    if (profile.number <= 10) media.profileName = "CD-RW";
    else if (profile.number > 15 && !profile.answered) media.profileName = "DVD-RW";
}

// Disk type and the table of contents; false (the medium in error) when a
// disc of more than one sector has none. `tocLast` is the table's last
// track number (0 without a table).
bool ReadTableOfContents(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint8_t& tocLast) {
    const Answer toc = Ask(drive, ReadTocCdb(TOC_FORMAT_TOC, true, 0, kTocBytes), kTocBytes, kMmcInfoTimeoutMs);
    media.diskType = toc.Ok() ? DiskTypeFromToc(toc.Bytes()) : DISC_KIND_MIXED;
    list.capacityCorrected = 0;
    if (!toc.Ok() && media.capacityBytes != kCookedSector) {
        media.mediaError = 1;
        return false;
    }
    // A blank or open disc reports one sector; its first session's track
    // information tells how much is written.
    if (media.capacityBytes == kCookedSector && media.discStatus != 0 && !media.sessionInfoList.empty() &&
        media.sessionInfoList.front().size > 1) {
        const OpticalTocEntry& first = media.sessionInfoList.front();
        media.capacityBytes = uint64_t{first.nextWritable != 0 ? first.nextWritable : first.size} * kCookedSector;
        media.sectorCount = (media.capacityBytes + kCookedSector - 1) / kCookedSector;
        list.capacityCorrected = 1;
    }
    tocLast = toc.Ok() ? std::min<uint8_t>(bytes::U8(toc.Bytes(), 3), kMaxSessionsOrTracks) : 0;
    return true;
}

// Track information by track, for as many tracks as the table of contents
// or the counts name.
void ReadTrackInformation(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint8_t tocLast) {
    media.trackCount = std::max(tocLast, media.trackCount);
    const unsigned trackTotal = media.trackCount;
    uint8_t previousSession = 0;
    for (unsigned i = 1; i <= trackTotal; ++i) {
        TrackInfo t = AskTrackInformation(drive, TRACK_INFO_BY_TRACK, i);
        t.entry.sessionNumber = std::min<uint8_t>(t.entry.sessionNumber, static_cast<uint8_t>(previousSession + 1));
        previousSession = t.entry.sessionNumber;
        if (t.entry.mode == TRACK_MODE_AUDIO)
            t.entry.mode = media.diskType == DISC_KIND_MIXED ? TRACK_MODE_AUDIO : OPTICAL_MODE_UNSET;
        if (media.mediaFamily > MEDIA_CD) t.entry.mode = OPTICAL_MODE_1;
        CorrectSize(t.entry, SizeNeedsCorrection(media, i == trackTotal, t.entry));
        ProbeEntryMode(list, media, drive, t);
        media.trackInfoList.push_back(t.entry);
    }
}

// A track may be read unless its writable or recorded address says that
// nothing is written on it.
uint8_t TrackReadable(const OpticalTocEntry& e) {
    return (e.nwaValid && e.nextWritable == 0) || (e.lraValid && e.lastRecorded == 0) ? 0 : 1;
}

// An audio CD is one session, whatever the table of contents says.
void BuildAudioSession(OpticalDriveList& list, OpticalMedia& media) {
    OpticalSession& s = media.sessionList.emplace_back();
    list.currentSession = 0;
    s.sessionNumber = media.sessionCount != 0 ? media.sessionCount : 1;
    s.dataMode = TRACK_MODE_AUDIO;
    s.trackCount = media.trackCount;
    s.startSector = 0;
    s.status = media.lastSessionState;
    media.discTypeText = "CD-DA/CD-ROM";
    media.readModeText = "Audio Mode";
    media.elToritoBoot = 0;
    s.fileSystemText = "CDDA";
    s.label = "Audio CD";
    for (const OpticalTocEntry& e : media.trackInfoList) {
        OpticalTrack& tr = s.trackList.emplace_back();
        tr.trackNumber = e.trackNumber;
        tr.mode = e.mode;
        tr.start = e.start;
        tr.size = e.size;
        tr.end = SaturatingEnd(e.start, e.size);
        tr.readable = TrackReadable(e);
    }
    s.endSector = s.trackList.empty() ? 0 : s.trackList.back().end;
    s.length = s.endSector == std::numeric_limits<uint32_t>::max() ? s.endSector : s.endSector + 1;
    s.firstDataSector = 0;
}

// The tracks of session `number` from the working list, each with its data
// mode, and the session's extent and audio tracks.
void AddSessionTracks(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, OpticalSession& s,
                      unsigned number) {
    bool audioSeen = false;
    for (const OpticalTocEntry& e : media.trackInfoList) {
        if (e.sessionNumber != number) continue;
        ++s.trackCount;
        s.endSector = SaturatingEnd(e.start, e.size);
        s.status = e.status;
        s.nextWritable = e.nextWritable;
        s.lastRecorded = e.lastRecorded;
        const uint8_t mode = DecideTrackMode(list, media, drive, e);
        if (s.trackCount == 1) {
            s.startSector = e.start;
            s.dataMode = mode;
        }
        OpticalTrack& tr = s.trackList.emplace_back();
        tr.trackNumber = e.trackNumber;
        tr.mode = mode;
        tr.nwaValid = e.nwaValid;
        tr.lraValid = e.lraValid;
        tr.size = e.size;
        tr.nextWritable = e.nextWritable;
        tr.lastRecorded = e.lastRecorded;
        tr.start = e.start;
        tr.end = SaturatingEnd(e.start, e.size);
        tr.readable = TrackReadable(e);
        if (media.diskType == DISC_KIND_MIXED && !IsDataMode(mode)) {
            if (!audioSeen) s.firstAudioTrack = e.trackNumber;
            audioSeen = true;
            s.lastAudioTrack = e.trackNumber;
        }
    }
    s.length = s.endSector >= s.startSector ? s.endSector - s.startSector + 1 : 0;
    s.anchorSector = 0;
    s.isoFound = s.udfFound = 0;
    s.firstDataSector = s.startSector;
}

// Content probe: firstDataSector ends at the last readable track (at the
// first one on a disc whose capacity was corrected). The audio tracks of a
// mixed disc carry no file system and are passed over, so that a data track
// followed by audio keeps its volume.
void ProbeSessionTracks(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, OpticalSession& s) {
    for (OpticalTrack& tr : s.trackList) {
        if (!tr.readable) continue;
        if (media.diskType == DISC_KIND_MIXED && !IsDataMode(tr.mode)) continue;
        tr.readable = 0;
        s.firstDataSector = tr.start;
        if (DetectReadMode(list, media, drive, tr.start, nullptr)) {
            tr.readable = 1;
            if (list.capacityCorrected) break;
        }
    }
}

// UDF on logical blocks of 512, 1024 or 4096 bytes (images of disks formatted
// UDF, which use the device's block size): the anchor lies at block 256 of
// that size and names the descriptor sequence, whose primary volume
// descriptor gives the label. Looked for where the recognition sequence
// was seen and no anchor of 2048-byte blocks lies at block 256.
void InspectUdfOfOtherBlockSizes(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive,
                                 OpticalSession& s) {
    if (!s.udfFound) return;
    std::array<uint8_t, 2048> user{};
    for (const uint64_t size : {uint64_t{2048}, uint64_t{512}, uint64_t{1024}, uint64_t{4096}}) {
        const uint64_t firstBlock = uint64_t{s.firstDataSector} * kCookedSector / size;
        const uint64_t anchor = firstBlock + 256;
        const uint64_t anchorSector = anchor * size / kCookedSector;
        if (anchorSector > UINT32_MAX || !ReadUserData(media, drive, static_cast<uint32_t>(anchorSector), user))
            continue;
        const std::span<const uint8_t> a(user.data() + anchor * size % kCookedSector, 512);
        if (bytes::Le16(a, 0) != 2 || bytes::Le32(a, 12) != anchor) continue;
        if (size == kCookedSector) return;  // read by the inspection of its sectors
        const uint32_t location = bytes::Le32(a, 20);
        const uint32_t blocks = std::min<uint32_t>(bytes::Le32(a, 16) / static_cast<uint32_t>(size), 16);
        for (uint32_t i = 0; i < blocks; ++i) {
            const uint64_t block = uint64_t{location} + i;
            const uint64_t sector = block * size / kCookedSector;
            if (sector > UINT32_MAX || !ReadUserData(media, drive, static_cast<uint32_t>(sector), user)) break;
            const std::span<const uint8_t> d(user.data() + block * size % kCookedSector, 512);
            if (bytes::Le16(d, 0) == 1 && bytes::Le32(d, 12) == block) {
                s.label = UdfDString(d, 24);
                list.udfLabel = s.label;
                return;
            }
        }
    }
}

// A bare HFS, HFS+ or HFSX volume whose header at byte 1024 is lost: its
// alternate, 1024 bytes before the session's end, tells it, when it is a
// sound header of a volume that fits in the session. The label of an HFS
// volume comes from it.
void DetectAlternateHfsHeader(const OpticalMedia& media, MmcTransport& drive, OpticalSession& s) {
    if (s.hfsFound || s.endSector <= s.firstDataSector + 1) return;
    std::array<uint8_t, 2048> user{};
    if (!ReadUserData(media, drive, s.endSector - 1, user)) return;
    const std::span<const uint8_t> h = std::span<const uint8_t>(user).subspan(1024, 512);
    if (!SaneHfsHeader(h)) return;
    const uint64_t sessionBytes = uint64_t{s.endSector - s.firstDataSector} * kCookedSector;
    uint64_t volumeBytes = 0;
    if (BytesAre(h, 0, "BD"))
        volumeBytes = uint64_t{bytes::Be16(h, 28)} * 512 + uint64_t{bytes::Be16(h, 18)} * bytes::Be32(h, 20);
    else volumeBytes = uint64_t{bytes::Be32(h, 44)} * bytes::Be32(h, 40);
    if (volumeBytes > sessionBytes) return;
    s.hfsFound = 1;
    s.hfsPartitionStart = 0;
    s.hfsPartitionBlocks = 0;
    if (BytesAre(h, 0, "BD")) {
        const size_t length = std::min<size_t>(bytes::U8(h, 36), 27);
        s.label = Cp1252ToUtf8(std::string(reinterpret_cast<const char*>(h.data()) + 37, length));
    } else {
        s.label = "HFS Disc";
    }
}

// The session history of rewritable discs, then the volume structures from
// the session's first data sector, and the session's file-system text.
void InspectSessionVolumes(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, const OpticalSession& s) {
    const std::string& name = media.profileName;
    if (((name.empty() || name[0] != 'C') && name.find("RW") != std::string::npos) ||
        name.find("RE") != std::string::npos)
        DetectReadMode(list, media, drive, 15, nullptr);

    const uint32_t first = s.firstDataSector;
    uint32_t lba = 0;
    for (uint32_t k = 16; k <= 31; ++k)
        if (Offset(first, k, lba)) DetectReadMode(list, media, drive, lba, nullptr);
    DetectReadMode(list, media, drive, first, nullptr);
    if (Offset(first, 256, lba)) DetectReadMode(list, media, drive, lba, nullptr);
    InspectUdfOfOtherBlockSizes(list, media, drive, media.sessionList[static_cast<size_t>(list.currentSession)]);
    media.sessionList[static_cast<size_t>(list.currentSession)].hfsFound = 0;
    DetectReadMode(list, media, drive, first, nullptr);
    DetectAlternateHfsHeader(media, drive, media.sessionList[static_cast<size_t>(list.currentSession)]);

    OpticalSession& done = media.sessionList[static_cast<size_t>(list.currentSession)];
    done.fileSystemText = FileSystemTextOf(done);
}

// Session `number` of a data or mixed disc: its tracks, what they hold and
// its file systems.
void DetectSession(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, unsigned number) {
    media.sessionList.emplace_back();
    list.currentSession = static_cast<int>(media.sessionList.size() - 1);
    OpticalSession& s = media.sessionList.back();
    s.sessionNumber = static_cast<uint8_t>(number);
    AddSessionTracks(list, media, drive, s, number);
    ProbeSessionTracks(list, media, drive, s);
    InspectSessionVolumes(list, media, drive, s);
}

}  // namespace

void DetectMedia(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive) {
    ResetDetection(list, media);
    // The media-detection policy is that of the newest systems: the content
    // probe walks all readable tracks of a session.
    Profile profile = AskProfile(media, drive);
    if (!ReadCapacity(list, media, drive)) return;
    if (!profile.answered) GuessProfile(media, drive, profile);
    ReadSessionCounts(media, drive);
    media.mediaFamily = MediaFamilyOf(media.profileName);
    ReadDiscInformation(media, drive);
    ReadSessionTrackInformation(list, media, drive);
    RenameErasable(media, profile);
    uint8_t tocLast = 0;
    if (!ReadTableOfContents(list, media, drive, tocLast)) return;
    ReadTrackInformation(list, media, drive, tocLast);

    // Sessions and tracks.
    if (media.diskType == DISC_KIND_AUDIO) {
        BuildAudioSession(list, media);
    } else {
        for (unsigned number = 1; number <= media.sessionCount; ++number) DetectSession(list, media, drive, number);
    }
    FillVolumeInformation(list, media, drive);
}

}  // namespace morvane
