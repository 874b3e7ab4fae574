#include "optical/SimulatedMmcDrive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "optical/AudioTracks.h"
#include "optical/MmcCommands.h"
#include "platform/ByteReader.h"

namespace morvane {

namespace simdrive {
namespace {

constexpr size_t kMode1UserOffset = 16;
constexpr size_t kMode2UserOffset = 24;
constexpr uint8_t kSubmodeData = 0x08;
constexpr uint8_t kSubmodeForm2 = 0x20;
// The largest CD-Text answer: its length field is 16 bits.
constexpr size_t kMaxCdTextPacks = (0xFFFF - 2) / kCdTextPackBytes;

struct Refusal {
    uint8_t key = 0, asc = 0;
};

// What a command answered: data, or the sense of its CHECK CONDITION.
struct Answer {
    std::vector<uint8_t> data;
    std::optional<Refusal> refusal;
};

Answer Refuse(uint8_t key, uint8_t asc) {
    Answer a;
    a.refusal = Refusal{key, asc};
    return a;
}

void PutBe16(std::vector<uint8_t>& v, size_t pos, uint32_t x) {
    v[pos] = static_cast<uint8_t>(x >> 8);
    v[pos + 1] = static_cast<uint8_t>(x);
}

void PutBe32(std::vector<uint8_t>& v, size_t pos, uint32_t x) {
    v[pos] = static_cast<uint8_t>(x >> 24);
    v[pos + 1] = static_cast<uint8_t>(x >> 16);
    v[pos + 2] = static_cast<uint8_t>(x >> 8);
    v[pos + 3] = static_cast<uint8_t>(x);
}

bool IsCdProfile(uint16_t profile) { return profile < 0x10; }

bool IsDataKind(SimTrackKind kind) { return kind != SimTrackKind::Audio; }

// Bytes one sector of the track takes in its file.
size_t StoredSectorBytes(const SimulatedTrack& t) {
    if (t.layout == SimSectorLayout::Raw2352) return kRawSector;
    if (t.layout == SimSectorLayout::Mode2Sectors2336) return kRawSector - 16;
    switch (t.kind) {
    case SimTrackKind::Audio: return kRawSector;
    case SimTrackKind::Mode2Form2: return kForm2Payload;
    default: return kCookedSector;
    }
}

// Where the user data of a sector of this kind lies in its raw form, and how long it is.
size_t UserOffset(SimTrackKind kind) {
    switch (kind) {
    case SimTrackKind::Audio: return 0;
    case SimTrackKind::Mode1: return kMode1UserOffset;
    default: return kMode2UserOffset;
    }
}

size_t UserBytes(SimTrackKind kind) {
    switch (kind) {
    case SimTrackKind::Audio: return kRawSector;
    case SimTrackKind::Mode2Form2: return kForm2Payload;
    default: return kCookedSector;
    }
}

// The files a command reads, opened once per command and closed with it.
class FileSet {
public:
    ~FileSet() {
        for (auto& [path, fd] : m_fds)
            if (fd >= 0) ::close(fd);
    }
    // Reads out.size() bytes at offset; bytes past the end of the file read as
    // zeros. False when the file cannot be opened or read.
    bool Read(const SimulatedTrack& t, uint64_t offset, std::span<uint8_t> out) {
        if (!t.memory) return Read(t.file, offset, out);
        std::fill(out.begin(), out.end(), uint8_t{0});
        const std::vector<uint8_t>& m = *t.memory;
        if (offset < m.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), m.size() - offset));
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        }
        return true;
    }
    bool Read(const std::string& path, uint64_t offset, std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        auto it = m_fds.find(path);
        if (it == m_fds.end()) it = m_fds.emplace(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC)).first;
        const int fd = it->second;
        if (fd < 0) return false;
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - out.size()) return true;
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::map<std::string, int> m_fds;
};

class DiscView {
public:
    explicit DiscView(const SimulatedDisc& d) : m_d(d) {}

    int TrackCount() const { return static_cast<int>(m_d.tracks.size()); }

    // Index of the track holding `lba`, or -1 (between tracks, past the last).
    int FindTrack(uint64_t lba) const {
        for (size_t i = 0; i < m_d.tracks.size(); ++i) {
            const SimulatedTrack& t = m_d.tracks[i];
            if (lba + t.leadingPregap >= t.start && lba < uint64_t{t.start} + t.length) return static_cast<int>(i);
        }
        return -1;
    }

    uint8_t LastSession() const {
        uint8_t s = 0;
        for (const SimulatedTrack& t : m_d.tracks) s = std::max(s, t.session);
        return s;
    }

    // Index of the first / last track of a session, or -1.
    int FirstTrackOfSession(uint32_t session) const {
        for (size_t i = 0; i < m_d.tracks.size(); ++i)
            if (m_d.tracks[i].session == session) return static_cast<int>(i);
        return -1;
    }
    int LastTrackOfSession(uint32_t session) const {
        int last = -1;
        for (size_t i = 0; i < m_d.tracks.size(); ++i)
            if (m_d.tracks[i].session == session) last = static_cast<int>(i);
        return last;
    }

    uint64_t EndOfTracks() const {
        uint64_t end = 0;
        for (const SimulatedTrack& t : m_d.tracks) end = std::max<uint64_t>(end, uint64_t{t.start} + t.length);
        return end;
    }

    uint32_t CapacityLastLba() const {
        if (m_d.capacityLastLba >= 0) return static_cast<uint32_t>(std::min<int64_t>(m_d.capacityLastLba, 0xFFFFFFFF));
        const uint64_t end = EndOfTracks();
        return end == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(end - 1, 0xFFFFFFFF));
    }

    uint8_t Control(const SimulatedTrack& t) const { return IsDataKind(t.kind) ? TOC_CONTROL_DATA : 0x00; }

    // The address field of a TOC entry: 0, M, S, F or a big-endian LBA.
    static void PutAddress(std::vector<uint8_t>& v, size_t pos, uint32_t lba, bool msf) {
        if (!msf) {
            PutBe32(v, pos, lba);
            return;
        }
        const Msf m = LbaToMsf(lba);
        v[pos] = 0;
        v[pos + 1] = m.minute;
        v[pos + 2] = m.second;
        v[pos + 3] = m.frame;
    }

    // The track after track `index` (the owner of a borrowed tail), or null.
    const SimulatedTrack* NextTrack(int index) const {
        return index >= 0 && static_cast<size_t>(index) + 1 < m_d.tracks.size()
                   ? &m_d.tracks[static_cast<size_t>(index) + 1]
                   : nullptr;
    }

    // The whole 2352-byte sector `lba` of track `index`: stored raw, or made
    // from stored user data. `kind` receives the sector's kind (a raw Mode 2
    // sector's sub-header tells Form 1 from Form 2; a borrowed sector is of
    // the next track's kind). False when the backing file cannot be read.
    bool RawSector(FileSet& files, int trackIndex, uint32_t lba, std::span<uint8_t> raw, SimTrackKind& kind) const {
        const SimulatedTrack& t = m_d.tracks[static_cast<size_t>(trackIndex)];
        if (lba < t.start) {
            // The leading pregap, just before the track's first sector in its file.
            const uint64_t back = uint64_t{t.start - lba} * StoredSectorBytes(t);
            return SectorOf(files, t, lba, back <= t.fileOffset ? t.fileOffset - back : 0, back <= t.fileOffset, raw,
                            kind);
        }
        const uint64_t index = lba - t.start;
        const uint32_t borrowed = std::min(t.borrowedTail, t.length);
        const SimulatedTrack* next = NextTrack(trackIndex);
        if (next && index >= t.length - borrowed) {
            // The next track's pregap, just before its first sector in its file.
            const uint64_t back = uint64_t{t.length - index} * StoredSectorBytes(*next);
            if (back <= next->fileOffset) return SectorOf(files, *next, lba, next->fileOffset - back, true, raw, kind);
            return SectorOf(files, *next, lba, 0, false, raw, kind);
        }
        // Sectors of the zero tail are not in the file: a header over zero user data.
        const bool inFile = index < t.length - std::min<uint64_t>(uint64_t{t.zeroTail} + borrowed, t.length);
        return SectorOf(files, t, lba, t.fileOffset + index * StoredSectorBytes(t), inFile, raw, kind);
    }

    // The sector `lba` made as a sector of track `t` whose stored bytes lie
    // at `offset` of its file (`inFile`), or that holds zero user data.
    bool SectorOf(FileSet& files, const SimulatedTrack& t, uint32_t lba, uint64_t offset, bool inFile,
                  std::span<uint8_t> raw, SimTrackKind& kind) const {
        kind = t.kind;
        std::fill(raw.begin(), raw.end(), uint8_t{0});
        if (t.kind == SimTrackKind::Audio) return !inFile || files.Read(t, offset, raw.first(kRawSector));
        if (inFile && t.layout == SimSectorLayout::Raw2352) {
            if (!files.Read(t, offset, raw.first(kRawSector))) return false;
            if (IsMode2(t.kind)) kind = SubheaderKind(raw);
            return true;
        }
        static constexpr std::array<uint8_t, 12> kSync{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        std::copy(kSync.begin(), kSync.end(), raw.begin());
        const Msf m = LbaToMsf(lba);
        raw[12] = ToBcd(m.minute);
        raw[13] = ToBcd(m.second);
        raw[14] = ToBcd(m.frame);
        raw[15] = t.kind == SimTrackKind::Mode1 ? 1 : 2;
        if (inFile && t.layout == SimSectorLayout::Mode2Sectors2336) {
            if (!files.Read(t, offset, raw.subspan(16, kRawSector - 16))) return false;
            kind = SubheaderKind(raw);
            return true;
        }
        if (IsMode2(t.kind)) {
            const uint8_t submode = t.kind == SimTrackKind::Mode2Form2 ? (kSubmodeData | kSubmodeForm2) : kSubmodeData;
            for (size_t at : {size_t{16}, size_t{20}}) {
                raw[at] = 0;      // file number
                raw[at + 1] = 0;  // channel
                raw[at + 2] = submode;
                raw[at + 3] = 0;  // coding
            }
        }
        if (!inFile) return true;
        return files.Read(t, offset, raw.subspan(UserOffset(t.kind), UserBytes(t.kind)));
    }

    // A stored Mode 2 sector is Form 2 when its sub-header's submode says so.
    static SimTrackKind SubheaderKind(std::span<const uint8_t> raw) {
        return (raw[18] & kSubmodeForm2) ? SimTrackKind::Mode2Form2 : SimTrackKind::Mode2Form1;
    }

    static bool IsMode2(SimTrackKind k) { return k == SimTrackKind::Mode2Form1 || k == SimTrackKind::Mode2Form2; }

    const SimulatedDisc& d() const { return m_d; }

private:
    const SimulatedDisc& m_d;
};

uint32_t CdbBe32(std::span<const uint8_t> cdb, size_t pos) { return bytes::Be32(cdb, pos); }
uint16_t CdbBe16(std::span<const uint8_t> cdb, size_t pos) { return bytes::Be16(cdb, pos); }

Answer GetConfiguration(const DiscView& disc, std::span<const uint8_t> cdb) {
    if (!disc.d().configurationSupported) return Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    const uint16_t startingFeature = CdbBe16(cdb, 2);
    std::vector<uint16_t> profiles{0x08, 0x09, 0x0A, 0x10, 0x11, 0x12, 0x13, 0x14,
                                   0x15, 0x1A, 0x1B, 0x2B, 0x40, 0x41, 0x42, 0x43};
    const uint16_t current = disc.d().profile;
    if (std::find(profiles.begin(), profiles.end(), current) == profiles.end()) profiles.push_back(current);
    std::sort(profiles.begin(), profiles.end(), std::greater<>());

    Answer a;
    a.data.assign(8, 0);
    PutBe16(a.data, 6, current);
    if (startingFeature == 0) {  // only the Profile List feature (0) is described
        const size_t at = a.data.size();
        a.data.resize(at + 4 + 4 * profiles.size(), 0);
        a.data[at + 2] = 0x03;  // version 0, persistent, current
        a.data[at + 3] = static_cast<uint8_t>(4 * profiles.size());
        for (size_t i = 0; i < profiles.size(); ++i) {
            PutBe16(a.data, at + 4 + 4 * i, profiles[i]);
            a.data[at + 4 + 4 * i + 2] = profiles[i] == current ? 0x01 : 0x00;
        }
    }
    PutBe32(a.data, 0, static_cast<uint32_t>(a.data.size() - 4));
    return a;
}

Answer ReadCapacity(const DiscView& disc) {
    Answer a;
    a.data.assign(8, 0);
    PutBe32(a.data, 0, disc.CapacityLastLba());
    PutBe32(a.data, 4, kCookedSector);
    return a;
}

Answer ReadDiscInformation(const DiscView& disc) {
    const SimulatedDisc& d = disc.d();
    // A disc without tracks has one (empty) session and its first track is 1.
    uint32_t sessions = 1, firstInLast = 1, lastInLast = 1;
    bool xa = false;
    if (disc.TrackCount() > 0) {
        sessions = disc.LastSession();
        firstInLast = static_cast<uint32_t>(disc.FirstTrackOfSession(sessions) + 1);
        lastInLast = static_cast<uint32_t>(disc.LastTrackOfSession(sessions) + 1);
    }
    for (const SimulatedTrack& t : d.tracks) xa = xa || DiscView::IsMode2(t.kind);
    Answer a;
    a.data.assign(34, 0);
    PutBe16(a.data, 0, 32);
    a.data[2] = static_cast<uint8_t>((d.erasable ? 0x10 : 0) | (d.lastSessionState & 3) << 2 | (d.discStatus & 3));
    a.data[3] = 1;  // first track on the disc
    a.data[4] = static_cast<uint8_t>(sessions);
    a.data[5] = static_cast<uint8_t>(firstInLast);
    a.data[6] = static_cast<uint8_t>(lastInLast);
    a.data[8] = xa ? 0x20 : 0x00;  // disc type: CD-ROM XA, else CD-DA / CD-ROM
    a.data[9] = static_cast<uint8_t>(sessions >> 8);
    a.data[10] = static_cast<uint8_t>(firstInLast >> 8);
    a.data[11] = static_cast<uint8_t>(lastInLast >> 8);
    if ((d.discStatus & 3) == 2) std::fill(a.data.begin() + 16, a.data.begin() + 24, uint8_t{0xFF});
    return a;
}

Answer ReadTrackInformation(const DiscView& disc, std::span<const uint8_t> cdb) {
    const uint8_t type = cdb[1] & 0x03;
    const uint32_t number = CdbBe32(cdb, 2);
    int index = -1;
    if (type == 0) {
        index = disc.FindTrack(number);
    } else if (type == TRACK_INFO_BY_TRACK) {
        if (number >= 1 && number <= static_cast<uint32_t>(disc.TrackCount())) index = static_cast<int>(number - 1);
    } else if (type == TRACK_INFO_BY_SESSION) {
        if (number >= 1 && number <= 0xFF) index = disc.FirstTrackOfSession(number);
    }
    if (index < 0) return Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);

    const SimulatedTrack& t = disc.d().tracks[static_cast<size_t>(index)];
    const uint32_t trackNumber = static_cast<uint32_t>(index + 1);
    uint8_t dataMode = 1;
    if (IsCdProfile(disc.d().profile)) {
        if (t.kind == SimTrackKind::Audio) dataMode = 0x0F;
        else if (DiscView::IsMode2(t.kind)) dataMode = 2;
    }
    Answer a;
    a.data.assign(48, 0);
    PutBe16(a.data, 0, 46);
    a.data[2] = static_cast<uint8_t>(trackNumber);
    a.data[3] = t.session;
    a.data[5] = disc.Control(t);
    a.data[6] = dataMode;
    a.data[7] = static_cast<uint8_t>((t.lraValid ? 0x02 : 0) | (t.nwaValid ? 0x01 : 0));
    PutBe32(a.data, 8, t.start);
    PutBe32(a.data, 12, t.nwaValid ? t.nextWritable : 0);
    PutBe32(a.data, 24, t.length);
    PutBe32(a.data, 28, t.lraValid ? t.lastRecorded : 0);
    a.data[32] = static_cast<uint8_t>(trackNumber >> 8);
    return a;
}

// CRC of a CD-Text pack: CRC-16 CCITT (x^16 + x^12 + x^5 + 1, initial 0)
// over its first 16 bytes, stored inverted.
uint16_t CdTextCrc(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return static_cast<uint16_t>(~crc);
}

// The packs of one text kind (0x80 titles, 0x81 performers): the album's
// text then each track's, each ended by a zero byte, packed back to back in
// 12-byte pieces. Nothing when every text of the kind is empty.
void AppendCdTextPacks(const DiscView& disc, uint8_t packType, std::vector<std::array<uint8_t, 18>>& packs) {
    const SimulatedDisc& d = disc.d();
    std::vector<std::string> texts;
    texts.push_back(packType == 0x80 ? d.albumTitle : d.albumPerformer);
    for (const SimulatedTrack& t : d.tracks) texts.push_back(packType == 0x80 ? t.title : t.performer);
    if (std::all_of(texts.begin(), texts.end(), [](const std::string& s) { return s.empty(); })) return;

    // Each byte of the stream with the track it belongs to and its position in that track's text.
    struct Char {
        uint8_t byte, track;
        size_t position;
    };
    std::vector<Char> stream;
    for (size_t track = 0; track < texts.size() && track <= 99; ++track) {
        // A text ends at its first zero byte; CD-Text has no way to carry one inside.
        const std::string text = texts[track].substr(0, texts[track].find('\0'));
        for (size_t i = 0; i <= text.size(); ++i)
            stream.push_back(
                {i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{0}, static_cast<uint8_t>(track), i});
    }
    for (size_t at = 0; at < stream.size() && packs.size() < kMaxCdTextPacks; at += 12) {
        std::array<uint8_t, 18> p{};
        p[0] = packType;
        p[1] = stream[at].track;
        p[2] = static_cast<uint8_t>(packs.size());                               // sequence number within block 0
        p[3] = static_cast<uint8_t>(std::min<size_t>(stream[at].position, 15));  // block 0, single-byte text
        for (size_t i = 0; i < 12 && at + i < stream.size(); ++i) p[4 + i] = stream[at + i].byte;
        const uint16_t crc = CdTextCrc(std::span<const uint8_t>(p.data(), 16));
        p[16] = static_cast<uint8_t>(crc >> 8);
        p[17] = static_cast<uint8_t>(crc);
        packs.push_back(p);
    }
}

Answer ReadToc(const DiscView& disc, std::span<const uint8_t> cdb) {
    const SimulatedDisc& d = disc.d();
    const bool msf = (cdb[1] & 0x02) != 0;
    uint8_t format = cdb[2] & 0x0F;
    if (format == 0 && cdb.size() > 9) format = static_cast<uint8_t>(cdb[9] >> 6);  // the older format field
    const uint8_t start = cdb.size() > 6 ? cdb[6] : 0;

    if (format == TOC_FORMAT_CD_TEXT) {
        std::vector<std::array<uint8_t, 18>> packs;
        if (!d.cdTextRefused) {
            AppendCdTextPacks(disc, 0x80, packs);
            AppendCdTextPacks(disc, 0x81, packs);
        }
        if (packs.empty()) return Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        Answer a;
        a.data.assign(4, 0);
        for (const auto& p : packs) a.data.insert(a.data.end(), p.begin(), p.end());
        PutBe16(a.data, 0, static_cast<uint32_t>(a.data.size() - 2));
        return a;
    }
    const int count = disc.TrackCount();
    if (count == 0 || (format != TOC_FORMAT_TOC && format != TOC_FORMAT_SESSIONS))
        return Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);

    Answer a;
    a.data.assign(4, 0);
    auto addEntry = [&](uint8_t control, uint8_t number, uint32_t lba) {
        const size_t at = a.data.size();
        a.data.resize(at + 8, 0);
        a.data[at + 1] = static_cast<uint8_t>(0x10 | control);  // ADR 1: position data
        a.data[at + 2] = number;
        DiscView::PutAddress(a.data, at + 4, lba, msf);
    };
    if (format == TOC_FORMAT_SESSIONS) {
        const uint8_t last = disc.LastSession();
        const SimulatedTrack& first = d.tracks[static_cast<size_t>(disc.FirstTrackOfSession(last))];
        a.data[2] = 1;
        a.data[3] = last;
        addEntry(disc.Control(first), static_cast<uint8_t>(disc.FirstTrackOfSession(last) + 1), first.start);
    } else {
        a.data[2] = 1;
        a.data[3] = static_cast<uint8_t>(count);
        uint32_t from = start == 0 ? 1 : start;
        if (start != TOC_LEAD_OUT_TRACK && from > static_cast<uint32_t>(count))
            return Refuse(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        if (start == TOC_LEAD_OUT_TRACK) from = static_cast<uint32_t>(count) + 1;
        for (uint32_t n = from; n <= static_cast<uint32_t>(count); ++n) {
            const SimulatedTrack& t = d.tracks[n - 1];
            addEntry(disc.Control(t), static_cast<uint8_t>(n), t.start);
        }
        const uint64_t end = disc.EndOfTracks();
        addEntry(disc.Control(d.tracks.back()), TOC_LEAD_OUT_TRACK,
                 static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFF)));
    }
    PutBe16(a.data, 0, static_cast<uint32_t>(a.data.size() - 2));
    return a;
}

// The parts of a data sector that READ CD byte 9 selects, appended in order.
void AppendSelected(std::vector<uint8_t>& out, std::span<const uint8_t> raw, SimTrackKind kind, uint8_t selection) {
    auto add = [&](size_t from, size_t to) { out.insert(out.end(), raw.begin() + from, raw.begin() + to); };
    if (kind == SimTrackKind::Audio) {
        if (selection & 0x10) add(0, kRawSector);
        return;
    }
    const bool mode2 = DiscView::IsMode2(kind);
    const size_t user = UserOffset(kind), userEnd = user + UserBytes(kind);
    const uint8_t headers = (selection >> 5) & 0x03;
    if (selection & 0x80) add(0, 12);
    if (headers & 0x01) add(12, 16);
    if ((headers & 0x02) && mode2) add(16, 24);
    if (selection & 0x10) add(user, userEnd);
    if (selection & 0x08) add(userEnd, kRawSector);
}

bool KindMatches(uint8_t expected, SimTrackKind kind) {
    switch (expected) {
    case 0: return true;
    case 1: return kind == SimTrackKind::Audio;
    case 2: return kind == SimTrackKind::Mode1;
    case 4: return kind == SimTrackKind::Mode2Form1;
    case 5: return kind == SimTrackKind::Mode2Form2;
    default: return false;  // Mode 2 formless and reserved types: no such sectors here
    }
}

}  // namespace
}  // namespace simdrive

SimulatedMmcDrive::SimulatedMmcDrive(SimulatedDisc disc) : m_disc(std::move(disc)) {}

std::vector<uint8_t> SimulatedMmcDrive::Opcodes() const {
    std::lock_guard lock(m_mutex);
    return m_opcodes;
}

std::vector<std::vector<uint8_t>> SimulatedMmcDrive::ReadCommands() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

void SimulatedMmcDrive::ClearLog() {
    std::lock_guard lock(m_mutex);
    m_opcodes.clear();
    m_reads.clear();
}

namespace simdrive {
namespace {

MmcResult Checked(uint8_t key, uint8_t asc) {
    MmcResult r;
    r.status = MmcStatus::CheckCondition;
    r.senseKey = key;
    r.asc = asc;
    return r;
}

// Copies an answer into the caller's buffer: never past its size, and never
// more than a drive set to answer short delivers.
MmcResult Deliver(const std::vector<uint8_t>& data, std::span<uint8_t> out, size_t shortAnswerBytes) {
    size_t n = std::min(data.size(), out.size());
    if (shortAnswerBytes > 0) n = std::min(n, shortAnswerBytes);
    std::copy_n(data.begin(), n, out.begin());
    MmcResult r;
    r.status = MmcStatus::Good;
    r.transferred = n;
    return r;
}

// Delivers a sector read's answer from the buffer the thread keeps; a buffer
// grown past 1 MiB by a long read is given back.
MmcResult DeliverKept(Answer& a, std::span<uint8_t> out, size_t shortAnswerBytes) {
    const MmcResult r = Deliver(a.data, out, shortAnswerBytes);
    if (a.data.capacity() > (size_t{1} << 20)) std::vector<uint8_t>().swap(a.data);
    return r;
}

size_t DeliveryLimit(std::span<uint8_t> out, size_t shortAnswerBytes) {
    return shortAnswerBytes > 0 ? std::min(out.size(), shortAnswerBytes) : out.size();
}

// Sector reads (READ CD, READ(10)): every sector is checked before any data
// goes out, so a read with one bad sector fails whole. Data is made only up
// to what the caller can take, in the caller's answer: its buffer is kept
// from one read to the next.
void ReadSectors(Answer& a, const DiscView& disc, uint32_t lba, uint32_t count, bool readCd, uint8_t expected,
                 uint8_t selection, size_t limit) {
    const SimulatedDisc& d = disc.d();
    const bool cd = IsCdProfile(d.profile);
    FileSet files;
    a.data.clear();
    a.refusal.reset();
    auto refuse = [&a](uint8_t key, uint8_t asc) { a.refusal = Refusal{key, asc}; };
    std::array<uint8_t, kRawSector> raw{};
    const bool kindMatters = readCd ? expected != 0 : cd;
    auto kindRefused = [&](SimTrackKind kind) {
        if (readCd) return !KindMatches(expected, kind);
        return cd && (kind == SimTrackKind::Audio || kind == SimTrackKind::Mode2Form2);
    };
    // At most a sector past the caller's room goes in: no regrowing on the way.
    a.data.reserve(static_cast<size_t>(std::min<uint64_t>(limit, uint64_t{count} * kRawSector)));
    for (uint64_t i = 0; i < count;) {
        const uint64_t sector = uint64_t{lba} + i;
        const int index = disc.FindTrack(sector);
        if (index < 0) return refuse(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        const SimulatedTrack& t = d.tracks[static_cast<size_t>(index)];
        // The sector's kind may differ from the track's: a stored Mode 2
        // sector's sub-header tells it, a borrowed tail is the next track's.
        const SimulatedTrack* next = t.borrowedTail ? disc.NextTrack(index) : nullptr;
        const bool storedKind = (t.layout != SimSectorLayout::UserData && DiscView::IsMode2(t.kind)) ||
                                (next && next->kind != t.kind);
        if (a.data.size() >= limit && !(kindMatters && storedKind)) {
            // Nothing more goes out and the track's kind holds for all its
            // sectors: check the rest of the track in one step.
            const uint64_t run = std::min<uint64_t>(count - i, uint64_t{t.start} + t.length - sector);
            const bool firstFails = d.failingSectors.count(static_cast<uint32_t>(sector)) != 0;
            if (kindRefused(t.kind) && !firstFails) return refuse(SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
            const auto bad = d.failingSectors.lower_bound(static_cast<uint32_t>(sector));
            if (bad != d.failingSectors.end() && *bad < sector + run)
                return refuse(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
            i += run;
            continue;
        }
        ++i;
        if (d.failingSectors.count(static_cast<uint32_t>(sector)))
            return refuse(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        // The kind of a stored Mode 2 sector is in its sub-header: it is read
        // when it decides the answer or when the sector's data goes out.
        SimTrackKind kind = t.kind;
        const bool produce = a.data.size() < limit;
        if (produce || (kindMatters && storedKind)) {
            if (!disc.RawSector(files, index, static_cast<uint32_t>(sector), raw, kind))
                return refuse(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        }
        if (kindRefused(kind)) return refuse(SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
        if (!produce) continue;
        if (readCd) {
            AppendSelected(a.data, raw, kind, selection);
        } else {
            // DVD and BD sectors are plain 2048-byte blocks whatever the track says.
            const size_t user = UserOffset(kind);
            a.data.insert(a.data.end(), raw.begin() + user, raw.begin() + user + kCookedSector);
        }
    }
}

}  // namespace
}  // namespace simdrive

MmcResult SimulatedMmcDrive::Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) {
    (void)timeoutMs;  // answers come at once; a drive that does not answer says so at once too
    std::lock_guard lock(m_mutex);
    if (cdb.empty()) return simdrive::Checked(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    const uint8_t opcode = cdb[0];
    // The log keeps the first commands only: a long scan of an image must not grow it without end.
    const bool isRead = opcode == MMC_READ_CD || opcode == MMC_READ_10;
    if (m_opcodes.size() < kMaxLoggedCommands) m_opcodes.push_back(opcode);
    if (isRead && m_reads.size() < kMaxLoggedCommands) m_reads.emplace_back(cdb.begin(), cdb.end());

    if (m_disc.noAnswer) {
        MmcResult r;
        r.status = MmcStatus::Timeout;
        return r;
    }
    if (m_disc.removeMediumAfterReads >= 0 && m_sectorReads >= m_disc.removeMediumAfterReads)
        return simdrive::Checked(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    if (isRead) ++m_sectorReads;

    // Every command's fields lie in its first 12 bytes; a shorter block reads as zeros there.
    std::array<uint8_t, 12> c{};
    std::copy_n(cdb.begin(), std::min(cdb.size(), c.size()), c.begin());
    const simdrive::DiscView disc(m_disc);
    const size_t limit = simdrive::DeliveryLimit(dataIn, m_disc.shortAnswerBytes);

    // Sector reads answer in a buffer the thread keeps: no allocation a read.
    thread_local simdrive::Answer t_read;
    simdrive::Answer other;
    simdrive::Answer& a = isRead ? t_read : other;
    bool allocationLimited = true;
    switch (opcode) {
    case MMC_TEST_UNIT_READY: a.data.clear(); break;
    case MMC_GET_CONFIGURATION: a = simdrive::GetConfiguration(disc, c); break;
    case MMC_READ_CAPACITY:
        a = simdrive::ReadCapacity(disc);
        allocationLimited = false;
        break;
    case MMC_READ_DISC_INFORMATION: a = simdrive::ReadDiscInformation(disc); break;
    case MMC_READ_TRACK_INFORMATION: a = simdrive::ReadTrackInformation(disc, c); break;
    case MMC_READ_TOC: a = simdrive::ReadToc(disc, c); break;
    case MMC_READ_CD: {
        if (!simdrive::IsCdProfile(m_disc.profile)) return simdrive::Checked(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        // C2 error information and sub-channel data are not simulated.
        if ((c[9] & 0x06) != 0 || (c[10] & 0x07) != 0)
            return simdrive::Checked(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        const uint32_t count = uint32_t{c[6]} << 16 | uint32_t{c[7]} << 8 | c[8];
        simdrive::ReadSectors(a, disc, simdrive::CdbBe32(c, 2), count, true, static_cast<uint8_t>((c[1] >> 2) & 0x07),
                              c[9], limit);
        allocationLimited = false;
        break;
    }
    case MMC_READ_10:
        simdrive::ReadSectors(a, disc, simdrive::CdbBe32(c, 2), simdrive::CdbBe16(c, 7), false, 0, 0, limit);
        allocationLimited = false;
        break;
    default: return simdrive::Checked(SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    }
    if (a.refusal) return simdrive::Checked(a.refusal->key, a.refusal->asc);
    if (allocationLimited) {
        const size_t allocation = simdrive::CdbBe16(c, 7);
        if (a.data.size() > allocation) a.data.resize(allocation);
    }
    return simdrive::DeliverKept(a, dataIn, m_disc.shortAnswerBytes);
}

MmcResult SimulatedMmcDrive::ReadCooked(uint64_t byteOffset, std::span<uint8_t> out) {
    std::lock_guard lock(m_mutex);
    if (m_disc.noAnswer) {
        MmcResult r;
        r.status = MmcStatus::Timeout;
        return r;
    }
    if (m_disc.removeMediumAfterReads >= 0 && m_sectorReads >= m_disc.removeMediumAfterReads)
        return simdrive::Checked(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    ++m_sectorReads;
    if (byteOffset % kCookedSector != 0) return simdrive::Checked(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);

    // The block device ends after the capacity's last sector: a read there is short.
    const simdrive::DiscView disc(m_disc);
    const uint64_t first = byteOffset / kCookedSector;
    const uint64_t deviceSectors = uint64_t{disc.CapacityLastLba()} + 1;
    const uint64_t wanted = (uint64_t{out.size()} + kCookedSector - 1) / kCookedSector;
    const uint64_t count = first >= deviceSectors ? 0 : std::min(wanted, deviceSectors - first);
    if (first > 0xFFFFFFFF || count == 0) return simdrive::Deliver({}, out, 0);
    const size_t limit = simdrive::DeliveryLimit(out, m_disc.shortAnswerBytes);
    thread_local simdrive::Answer a;  // kept between reads, as in Execute
    simdrive::ReadSectors(a, disc, static_cast<uint32_t>(first),
                          static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFF)), false, 0, 0, limit);
    if (a.refusal) return simdrive::Checked(a.refusal->key, a.refusal->asc);
    return simdrive::DeliverKept(a, out, m_disc.shortAnswerBytes);
}

}  // namespace morvane
