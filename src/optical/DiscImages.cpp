// Disc images opened as media: a cooked ISO image (one Mode 1 track a
// session) and a CUE sheet with its BINARY files, turned into the disc the
// simulated drive answers from.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "optical/MmcCommands.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace discimage {
namespace {

constexpr uint64_t kCdRomMaxBytes = 900'000'000;
constexpr uint64_t kDvdRomMaxBytes = 8'547'991'552;
constexpr uint16_t kProfileCdRom = 0x08;
constexpr uint16_t kProfileDvdRom = 0x10;
constexpr uint16_t kProfileBdRom = 0x40;
constexpr int kMaxTracks = 99;
constexpr uint64_t kMaxSheetBytes = 1 << 20;
// The area between two sessions: the lead-out (6750 sectors after the first
// session, 2250 after later ones) and the next lead-in (4500); the next
// session's first track's pregap follows (150 unless the sheet gives one).
constexpr uint32_t kFirstSessionGap = 6750 + 4500;
constexpr uint32_t kLaterSessionGap = 2250 + 4500;
// The pregap a session's first track has when the sheet gives none, and the
// part of the disc's first pregap that lies before sector 0.
constexpr uint32_t kDefaultPregap = 150;

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// A regular file's size, or the reason it cannot be used.
std::optional<uint64_t> RegularFileSize(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// ---- CUE sheet ------------------------------------------------------------

// One line split into words; a quoted word keeps its spaces.
bool SplitWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
            if (i < line.size() && line[i] != ' ' && line[i] != '\t') return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return true;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// A decimal number of at most `digits` digits.
std::optional<uint32_t> Number(const std::string& s, size_t digits) {
    if (s.empty() || s.size() > digits) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// mm:ss:ff as a count of sectors.
std::optional<uint32_t> Frames(const std::string& s) {
    const size_t a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b) return std::nullopt;
    const auto m = Number(s.substr(0, a), 4);
    const auto sec = Number(s.substr(a + 1, b - a - 1), 2);
    const auto f = Number(s.substr(b + 1), 2);
    if (!m || !sec || !f || *sec >= 60 || *f >= 75) return std::nullopt;
    return (*m * 60 + *sec) * 75 + *f;
}

struct CueFile {
    std::string path;
    uint64_t size = 0;
};

struct CueTrack {
    int line = 0;
    uint8_t session = 1;
    SimTrackKind kind = SimTrackKind::Mode1;
    SimSectorLayout layout = SimSectorLayout::UserData;
    size_t sectorBytes = kCookedSector;
    size_t file = 0;
    std::optional<uint32_t> index1;  // sectors from the start of the file
    // INDEX 00: its file and its sectors from that file's start.
    std::optional<uint32_t> index0;
    size_t index0File = 0;
    uint32_t pregap = 0, postgap = 0;
    std::string title, performer;
};

bool TrackMode(const std::string& word, CueTrack& t) {
    const std::string w = Upper(word);
    if (w == "AUDIO") {
        t.kind = SimTrackKind::Audio;
        t.sectorBytes = kRawSector;
    } else if (w == "MODE1/2048") {
        t.kind = SimTrackKind::Mode1;
        t.sectorBytes = kCookedSector;
    } else if (w == "MODE1/2352") {
        t.kind = SimTrackKind::Mode1;
        t.layout = SimSectorLayout::Raw2352;
        t.sectorBytes = kRawSector;
    } else if (w == "MODE2/2352") {
        // Form 1 or Form 2 is read from each sector's sub-header.
        t.kind = SimTrackKind::Mode2Form1;
        t.layout = SimSectorLayout::Raw2352;
        t.sectorBytes = kRawSector;
    } else if (w == "MODE2/2336") {
        t.kind = SimTrackKind::Mode2Form1;
        t.layout = SimSectorLayout::Mode2Sectors2336;
        t.sectorBytes = kRawSector - 16;
    } else {
        return false;
    }
    return true;
}

// A FILE name is used only as a plain name inside the sheet's folder.
bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

class CueParser {
public:
    explicit CueParser(const std::string& cuePath) : m_folder(std::filesystem::path(cuePath).parent_path()) {}

    bool Parse(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 byte order mark
            if (!Line(number, line)) return false;
        }
        return true;
    }

    bool Build(SimulatedDisc& disc) {
        if (m_tracks.empty()) return Fail(LoadString(IDS_CUE_NO_TRACKS));
        // Where each track's sectors lie in its file: from its INDEX 01 to the
        // next track's INDEX 01 in the same file, or to the end of the file.
        std::vector<uint64_t> lengths(m_tracks.size(), 0);
        for (size_t i = 0; i < m_tracks.size(); ++i) {
            const CueTrack& t = m_tracks[i];
            const CueFile& f = m_files[t.file];
            if (!t.index1) return LineFail(t.line, LoadString(IDS_CUE_TRACK_EMPTY));
            const uint64_t first = *t.index1;
            uint64_t end = f.size / t.sectorBytes;
            if (i + 1 < m_tracks.size() && m_tracks[i + 1].file == t.file) {
                if (!m_tracks[i + 1].index1) return LineFail(m_tracks[i + 1].line, LoadString(IDS_CUE_TRACK_EMPTY));
                end = std::min<uint64_t>(end, *m_tracks[i + 1].index1);
            }
            if (end <= first) return LineFail(t.line, LoadString(IDS_CUE_TRACK_EMPTY));
            lengths[i] = end - first;
        }
        // Disc positions: tracks follow one another across files. A track's
        // pregap (PREGAP sectors, in no file, then the INDEX 00 sectors that
        // open its own file) lies before it and belongs to the track before
        // it on the disc (as the table of contents counts it), a POSTGAP to
        // its own. A new session starts after the lead-out and lead-in
        // between sessions and its first track's pregap; the disc's first
        // pregap lies before sector 0 as far as 150 sectors go.
        uint64_t position = 0;
        for (size_t i = 0; i < m_tracks.size(); ++i) {
            const CueTrack& c = m_tracks[i];
            const bool sameSession = i > 0 && c.session == m_tracks[i - 1].session;
            // INDEX 00 in the file that INDEX 01 opens, not in the file of
            // the track before (whose extent already runs to its file's end).
            const uint32_t inFile = c.index0 && c.index0File == c.file && (i == 0 || m_tracks[i - 1].file != c.file)
                                        ? *c.index1 - *c.index0
                                        : 0;
            const uint64_t pregap = uint64_t{c.pregap} + inFile;
            if (i == 0) {
                position = pregap > kDefaultPregap ? pregap - kDefaultPregap : 0;
            } else if (!sameSession) {
                position += m_tracks[i - 1].session == 1 ? kFirstSessionGap : kLaterSessionGap;
                position += pregap > 0 ? pregap : kDefaultPregap;
            } else {
                disc.tracks.back().length += static_cast<uint32_t>(pregap);
                disc.tracks.back().zeroTail += c.pregap;
                disc.tracks.back().borrowedTail += inFile;
                position += pregap;
            }
            if (const std::optional<uint64_t> header = HeaderAddress(c); header && *header != position) {
                // The sector's own address places the track where the sheet's
                // gaps leave room for it: anywhere after the session before,
                // or, in a session, where the zeros before it end.
                if (i == 0) {
                    position = *header;
                } else if (!sameSession) {
                    const SimulatedTrack& before = disc.tracks.back();
                    if (*header >= uint64_t{before.start} + before.length) position = *header;
                } else {
                    SimulatedTrack& before = disc.tracks.back();
                    const uint64_t zerosFrom = position - pregap + c.pregap - before.zeroTail;
                    if (*header >= zerosFrom + inFile && *header - before.start <= UINT32_MAX) {
                        // More zeros, or fewer: the pregap in the file stays last.
                        before.length = static_cast<uint32_t>(*header - before.start);
                        before.zeroTail = static_cast<uint32_t>(*header - inFile - zerosFrom);
                        position = *header;
                    }
                }
            }
            if (position > 0xFFFFFFFFull) return LineFail(c.line, LoadString(IDS_CUE_MALFORMED) + "TRACK");
            SimulatedTrack t;
            t.session = c.session;
            t.kind = c.kind;
            t.layout = c.layout;
            t.start = static_cast<uint32_t>(position);
            t.length = static_cast<uint32_t>(lengths[i] + c.postgap);
            t.zeroTail = c.postgap;
            t.file = m_files[c.file].path;
            t.fileOffset = *c.index1 * uint64_t{c.sectorBytes};
            t.title = c.title;
            t.performer = c.performer;
            // An audio first track's pregap in its file past sector 0: a
            // hidden track, read from there.
            if (i == 0 && c.kind == SimTrackKind::Audio)
                t.leadingPregap = static_cast<uint32_t>(std::min<uint64_t>(position, inFile));
            position += uint64_t{lengths[i]} + c.postgap;
            if (position > 0xFFFFFFFFull || lengths[i] + c.postgap > 0xFFFFFFFFull)
                return LineFail(c.line, LoadString(IDS_CUE_MALFORMED) + "TRACK");
            disc.tracks.push_back(std::move(t));
        }
        disc.albumTitle = m_albumTitle;
        disc.albumPerformer = m_albumPerformer;
        return true;
    }

    const std::string& Error() const { return m_error; }

private:
    // The disc address a raw data track's first sector (at its INDEX 01)
    // states in its header: sync pattern, then minute, second and frame in
    // BCD. None for other tracks, or when the header is not a sound one.
    std::optional<uint64_t> HeaderAddress(const CueTrack& t) const {
        if (t.kind == SimTrackKind::Audio || t.layout != SimSectorLayout::Raw2352 || !t.index1) return std::nullopt;
        static constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        uint8_t h[16] = {};
        std::ifstream in(m_files[t.file].path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(uint64_t{*t.index1} * kRawSector));
        if (!in || !in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
        if (std::memcmp(h, kSync, sizeof kSync) != 0 || (h[15] != 1 && h[15] != 2)) return std::nullopt;
        for (int k = 12; k < 15; ++k)
            if ((h[k] & 0x0F) > 9 || (h[k] >> 4) > 9) return std::nullopt;
        const int64_t lba = MsfToLba(FromBcd(h[12]), FromBcd(h[13]), FromBcd(h[14]));
        if (lba < 0 || FromBcd(h[13]) >= 60 || FromBcd(h[14]) >= 75) return std::nullopt;
        return static_cast<uint64_t>(lba);
    }

    bool Fail(std::string text) {
        m_error = std::move(text);
        return false;
    }
    bool LineFail(int line, const std::string& text) {
        return Fail(LoadString(IDS_CUE_LINE) + std::to_string(line) + ": " + text);
    }
    bool Malformed(int line, const std::string& text) { return LineFail(line, LoadString(IDS_CUE_MALFORMED) + text); }

    bool Line(int number, const std::string& line) {
        std::vector<std::string> w;
        if (!SplitWords(line, w)) return Malformed(number, line);
        if (w.empty()) return true;
        const std::string key = Upper(w[0]);
        if (key == "REM") {
            if (w.size() >= 3 && Upper(w[1]) == "SESSION") return Session(number, line, w[2]);
            return true;
        }
        if (key == "FILE") return File(number, line, w);
        if (key == "TRACK") return Track(number, line, w);
        if (key == "INDEX") {
            if (w.size() != 3 || m_tracks.empty()) return Malformed(number, line);
            const auto index = Number(w[1], 2);
            const auto at = Frames(w[2]);
            if (!index || !at) return Malformed(number, line);
            CueTrack& track = m_tracks.back();
            if (*index == 0) {
                // The pregap's start: before INDEX 01, in order in its file.
                if (track.index0 || track.index1) return Malformed(number, line);
                const size_t file = m_files.size() - 1;
                for (const CueTrack& t : m_tracks)
                    if (&t != &track && t.file == file && t.index1 && *t.index1 > *at) return Malformed(number, line);
                track.index0 = *at;
                track.index0File = file;
                return true;
            }
            if (*index != 1) return true;  // the sub-indexes do not move the track
            if (track.index1) return Malformed(number, line);
            if (track.index0 && track.index0File == m_files.size() - 1 && *track.index0 > *at)
                return Malformed(number, line);
            // A FILE line between a track's INDEX 00 and INDEX 01 moves the track into that file.
            const size_t file = m_files.size() - 1;
            for (const CueTrack& t : m_tracks) {
                if (&t == &track || t.file != file) continue;
                // Tracks of one file share a sector size and lie in it in order.
                if (t.sectorBytes != track.sectorBytes || (t.index1 && *t.index1 >= *at))
                    return Malformed(number, line);
            }
            track.file = file;
            track.index1 = *at;
            return true;
        }
        if (key == "PREGAP" || key == "POSTGAP") {
            if (w.size() != 2 || m_tracks.empty()) return Malformed(number, line);
            const auto gap = Frames(w[1]);
            if (!gap) return Malformed(number, line);
            // A pregap comes before its track's INDEX 01, a postgap after it.
            if (key == "PREGAP" && m_tracks.back().index1) return Malformed(number, line);
            (key == "PREGAP" ? m_tracks.back().pregap : m_tracks.back().postgap) = *gap;
            return true;
        }
        if (key == "TITLE" || key == "PERFORMER") {
            if (w.size() < 2) return Malformed(number, line);
            std::string text = w[1];
            for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];  // an unquoted text of several words
            std::string& target = m_tracks.empty()
                                      ? (key == "TITLE" ? m_albumTitle : m_albumPerformer)
                                      : (key == "TITLE" ? m_tracks.back().title : m_tracks.back().performer);
            target = std::move(text);
            return true;
        }
        // Lines that carry nothing the drive answers with.
        if (key == "CATALOG" || key == "CDTEXTFILE" || key == "FLAGS" || key == "ISRC" || key == "SONGWRITER")
            return true;
        return Malformed(number, line);
    }

    bool Session(int number, const std::string& line, const std::string& word) {
        const auto n = Number(word, 2);
        // Sessions count up from 1, by one, and each holds a track before the next begins.
        if (!n || *n < 1 || *n < m_session || *n > m_session + 1) return Malformed(number, line);
        if (*n == m_session + 1 && (m_tracks.empty() || m_tracks.back().session != m_session))
            return Malformed(number, line);
        if (m_tracks.empty() && *n != 1) return Malformed(number, line);
        m_session = *n;
        return true;
    }

    bool File(int number, const std::string& line, const std::vector<std::string>& w) {
        if (w.size() != 3) return Malformed(number, line);
        const std::string type = Upper(w[2]);
        if (type != "BINARY") return LineFail(number, LoadString(IDS_CUE_FILE_TYPE) + w[2]);
        if (!PlainName(w[1])) return LineFail(number, LoadString(IDS_CUE_FILE_NOT_PLAIN) + w[1]);
        const std::string path = (m_folder / w[1]).string();
        std::string why;
        const auto size = RegularFileSize(path, why);
        if (!size) return LineFail(number, LoadString(IDS_CUE_FILE_MISSING) + w[1]);
        m_files.push_back({path, *size});
        return true;
    }

    bool Track(int number, const std::string& line, const std::vector<std::string>& w) {
        if (w.size() != 3 || m_files.empty()) return Malformed(number, line);
        const auto n = Number(w[1], 2);
        if (!n || *n != m_tracks.size() + 1 || *n > kMaxTracks) return Malformed(number, line);
        CueTrack t;
        if (!TrackMode(w[2], t)) return LineFail(number, LoadString(IDS_CUE_TRACK_MODE) + w[2]);
        // One sector size a file, so that INDEX positions name whole sectors of it.
        for (const CueTrack& other : m_tracks)
            if (other.file == m_files.size() - 1 && other.sectorBytes != t.sectorBytes) return Malformed(number, line);
        t.line = number;
        t.session = static_cast<uint8_t>(m_session);
        t.file = m_files.size() - 1;
        m_tracks.push_back(std::move(t));
        return true;
    }

    std::filesystem::path m_folder;
    std::vector<CueFile> m_files;
    std::vector<CueTrack> m_tracks;
    std::string m_albumTitle, m_albumPerformer;
    uint32_t m_session = 1;
    std::string m_error;
};

// A primary volume descriptor at `sector` of the image: its volume space
// size (the same in both byte orders) and its root directory's extent.
struct PrimaryDescriptor {
    uint32_t volumeSectors = 0;
    uint32_t rootExtent = 0;
    uint32_t rootLength = 0;
};
std::optional<PrimaryDescriptor> ReadPrimaryDescriptor(std::ifstream& in, uint64_t sector) {
    std::vector<uint8_t> d(kCookedSector, 0);
    in.clear();
    in.seekg(static_cast<std::streamoff>(sector * kCookedSector));
    if (!in.read(reinterpret_cast<char*>(d.data()), kCookedSector)) return std::nullopt;
    if (d[0] != 1 || std::memcmp(d.data() + 1, "CD001", 5) != 0 || d[6] != 1) return std::nullopt;
    const uint32_t size = bytes::Le32(d, 80);
    if (size != bytes::Be32(d, 84)) return std::nullopt;
    return PrimaryDescriptor{size, bytes::Le32(d, 158), bytes::Le32(d, 166)};
}

// The sessions of an image grown on a plain file (xorriso -dev, which
// writes such files as it writes overwritable media): sector 16 holds a
// copy of the last session's primary descriptor, its volume space reaching
// that session's end; the first session starts at sector 32, each later one
// at the first multiple of 32 sectors past the one before, and each has its
// own descriptors 16 sectors in, its volume space counting its own sectors.
// The chain counts only when it ends exactly where the copy says and the
// copy's root is the last session's root: anything else (an image of one
// session, descriptors inside a file's data) leaves the image one session.
// The start of each session, or none.
std::vector<uint32_t> GrownSessionStarts(const std::string& path, uint64_t sectors) {
    constexpr uint32_t kFirstStart = 32, kAlign = 32, kDescriptorAt = 16;
    std::ifstream in(path, std::ios::binary);
    const std::optional<PrimaryDescriptor> copy = in ? ReadPrimaryDescriptor(in, kDescriptorAt) : std::nullopt;
    if (!copy || copy->volumeSectors > sectors) return {};
    std::vector<uint32_t> starts;
    uint64_t start = kFirstStart;
    PrimaryDescriptor last;
    while (start < copy->volumeSectors) {
        const std::optional<PrimaryDescriptor> own = ReadPrimaryDescriptor(in, start + kDescriptorAt);
        // A session holds at least its descriptors, and ends inside the copy's volume.
        if (!own || own->volumeSectors <= kDescriptorAt + 1 || start + own->volumeSectors > copy->volumeSectors ||
            starts.size() >= static_cast<size_t>(kMaxTracks))
            return {};
        starts.push_back(static_cast<uint32_t>(start));
        last = *own;
        const uint64_t end = start + own->volumeSectors;
        if (end == copy->volumeSectors) break;
        start = (end + kAlign - 1) / kAlign * kAlign;
    }
    const bool chained = !starts.empty() && uint64_t{starts.back()} + last.volumeSectors == copy->volumeSectors &&
                         last.rootExtent == copy->rootExtent;
    if (!chained || starts.size() < 2) return {};
    return starts;
}

// The first sector from `from` on (before `sectors`) that holds a primary
// volume descriptor's signature, or none.
std::optional<uint64_t> NextDescriptorSector(std::ifstream& in, uint64_t from, uint64_t sectors) {
    constexpr uint64_t kChunk = 64;
    std::vector<uint8_t> b(kChunk * kCookedSector);
    for (uint64_t at = from; at < sectors; at += kChunk) {
        const uint64_t n = std::min(kChunk, sectors - at);
        in.clear();
        in.seekg(static_cast<std::streamoff>(at * kCookedSector));
        if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n * kCookedSector)))
            return std::nullopt;
        for (uint64_t k = 0; k < n; ++k) {
            const uint8_t* d = b.data() + k * kCookedSector;
            if (d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1) return at + k;
        }
    }
    return std::nullopt;
}

// The extents the tree of volume `pd` names, its folders' and its files'
// (empty files name none), sorted: each folder read once, at most kMaxTreeFolders of them and the
// first kMaxTreeFolderBytes of each; a record is taken only whole inside its
// sector, and a folder past the image is passed over.
std::vector<uint64_t> TreeExtents(std::ifstream& in, const PrimaryDescriptor& pd, uint64_t sectors) {
    constexpr size_t kMaxTreeFolders = 4096, kMaxTreeExtents = size_t{1} << 20;
    constexpr uint32_t kMaxTreeFolderBytes = 1u << 20;
    std::vector<uint64_t> out;
    std::vector<std::pair<uint32_t, uint32_t>> todo{{pd.rootExtent, pd.rootLength}};
    std::set<uint32_t> seen{pd.rootExtent};
    std::vector<uint8_t> b;
    while (!todo.empty() && out.size() < kMaxTreeExtents) {
        const auto [extent, length] = todo.back();
        todo.pop_back();
        const uint64_t n = (uint64_t{std::min(length, kMaxTreeFolderBytes)} + kCookedSector - 1) / kCookedSector;
        if (n == 0 || extent + n > sectors) continue;
        b.assign(n * kCookedSector, 0);
        in.clear();
        in.seekg(static_cast<std::streamoff>(uint64_t{extent} * kCookedSector));
        if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()))) continue;
        for (size_t sector = 0; sector < n; ++sector) {
            for (size_t at = sector * kCookedSector, end = at + kCookedSector; at < end;) {
                const uint8_t length8 = b[at];
                if (length8 < 34 || at + length8 > end || 33u + b[at + 32] > length8) break;
                const uint32_t x = bytes::Le32(b, at + 2);
                const bool dot = b[at + 32] == 1 && b[at + 33] <= 1;  // "." and ".."
                // An empty file's extent holds none of its data: it names no sector.
                if (!dot && x != 0 && bytes::Le32(b, at + 10) != 0 && out.size() < kMaxTreeExtents) {
                    out.push_back(x);
                    if ((b[at + 25] & 2) && seen.size() < kMaxTreeFolders && seen.insert(x).second)
                        todo.emplace_back(x, bytes::Le32(b, at + 10));
                }
                at += length8;
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The first sector of [from, to) that holds a volume descriptor of any type
// (boot record, primary, supplementary, partition, terminator), with its type.
std::optional<std::pair<uint64_t, uint8_t>> FirstSetDescriptor(std::ifstream& in, uint64_t from, uint64_t to) {
    std::vector<uint8_t> d(kCookedSector);
    for (uint64_t at = from; at < to; ++at) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(at * kCookedSector));
        if (!in.read(reinterpret_cast<char*>(d.data()), kCookedSector)) return std::nullopt;
        if ((d[0] <= 3 || d[0] == 255) && std::memcmp(d.data() + 1, "CD001", 5) == 0 && d[6] == 1)
            return std::make_pair(at, d[0]);
    }
    return std::nullopt;
}

// The sessions of a multi-session disc copied as one linear image (each
// session's image, as genisoimage -C/-M writes it, at its place on the
// disc): the first session starts at sector 0 and has its descriptors 16
// sectors in; each later one starts where the one before ends (its volume
// space counted from its own start, or from the disc's), at the next
// multiple of 32 sectors, or past the lead-out, lead-in and pregap a
// disc leaves between sessions; failing those, the first sector after the
// session before that holds a sound descriptor 16 sectors into its session
// names the start. Each has its own descriptors 16 sectors in, its root
// inside its own sectors (a disc's sessions address the whole disc).
// A session whose primary descriptor is lost is found by the tree of the
// last session, which names the files of the sessions before it: where
// that tree points between two sessions found, another lies. It starts
// where a later session would (as above) with what is left of its
// descriptor set 16 to 31 sectors in, else 16 sectors before that set's
// primary place; with nothing left of the set, past the disc's gaps.
// Anything else leaves the image one session. The start of each session,
// or none.
std::vector<uint32_t> LinearSessionStarts(const std::string& path, uint64_t sectors) {
    constexpr uint32_t kDescriptorAt = 16, kAlign = 32;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // The end of the session at `start` whose descriptor is `own` (its
    // volume space from its own start, or from the disc's when that is
    // larger), or none.
    const auto sessionEnd = [&](uint64_t start, const PrimaryDescriptor& own) -> std::optional<uint64_t> {
        if (own.volumeSectors <= kDescriptorAt + 1) return std::nullopt;
        const uint64_t end = std::max<uint64_t>(start + own.volumeSectors, own.volumeSectors);
        if (end > sectors || own.rootExtent < start + kDescriptorAt || own.rootExtent >= end) return std::nullopt;
        return end;
    };
    const std::optional<PrimaryDescriptor> first = ReadPrimaryDescriptor(in, kDescriptorAt);
    std::optional<uint64_t> end = first ? sessionEnd(0, *first) : std::nullopt;
    if (!end) return {};
    std::vector<uint32_t> starts{0};
    std::vector<uint64_t> ends{*end};
    while (*end < sectors && starts.size() < static_cast<size_t>(kMaxTracks)) {
        std::optional<uint64_t> next;
        const auto take = [&](uint64_t start) {
            if (start + kDescriptorAt >= sectors) return false;
            const std::optional<PrimaryDescriptor> own = ReadPrimaryDescriptor(in, start + kDescriptorAt);
            if (!own) return false;
            if (const std::optional<uint64_t> e = sessionEnd(start, *own)) {
                starts.push_back(static_cast<uint32_t>(start));
                next = e;
                return true;
            }
            return false;
        };
        const uint64_t gap = (starts.size() == 1 ? kFirstSessionGap : kLaterSessionGap) + kDefaultPregap;
        for (const uint64_t start : {*end, (*end + kAlign - 1) / kAlign * kAlign, *end + gap})
            if (take(start)) break;
        for (uint64_t from = *end + kDescriptorAt; !next;) {
            const std::optional<uint64_t> d = NextDescriptorSector(in, from, sectors);
            if (!d) break;
            take(*d - kDescriptorAt);
            from = *d + 1;
        }
        if (!next) break;
        end = next;
        ends.push_back(*end);
    }
    if (starts.size() < 2) return {};
    const std::optional<PrimaryDescriptor> last = ReadPrimaryDescriptor(in, uint64_t{starts.back()} + kDescriptorAt);
    const std::vector<uint64_t> named = last ? TreeExtents(in, *last, sectors) : std::vector<uint64_t>{};
    std::vector<uint32_t> found;
    for (size_t i = 0; i + 1 < starts.size() && starts.size() + found.size() < static_cast<size_t>(kMaxTracks); ++i) {
        const uint64_t from = ends[i], to = starts[i + 1];
        const auto it = std::lower_bound(named.begin(), named.end(), from);
        if (it == named.end() || *it >= to) continue;
        // The session's first named sector lies past its descriptors and path
        // tables. Its start is where a session after the one before would
        // start (right after it, at the next multiple of 32 sectors, past the
        // disc's gaps) with what is left of its descriptor set 16 to 31
        // sectors in; failing that, 16 sectors before that set's primary
        // place; with none left, past the disc's gaps.
        const uint64_t firstNamed = *it;
        const uint64_t gap = (i == 0 ? kFirstSessionGap : kLaterSessionGap) + kDefaultPregap;
        const auto set = FirstSetDescriptor(in, from, firstNamed);
        std::optional<uint64_t> start;
        if (set) {
            for (const uint64_t candidate : {from, (from + kAlign - 1) / kAlign * kAlign, from + gap})
                if (!start && candidate + kDescriptorAt <= set->first && set->first < candidate + 2 * kDescriptorAt)
                    start = candidate;
            if (!start) start = set->first - (set->second == 1 ? kDescriptorAt : kDescriptorAt + 1);
        } else {
            start = from + gap;
        }
        if (*start < from || *start + kDescriptorAt + 2 > firstNamed) continue;
        found.push_back(static_cast<uint32_t>(*start));
    }
    starts.insert(starts.end(), found.begin(), found.end());
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace
}  // namespace discimage

bool SimulatedDisc::FromIso(const std::string& isoPath, SimulatedDisc& out, std::string* error) {
    std::string why;
    const auto size = discimage::RegularFileSize(isoPath, why);
    if (!size) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + why);
        return false;
    }
    // An image cut short (an incomplete copy) ends inside a sector: its
    // whole sectors are the disc, the partial last one reads as a sector
    // past the end (a read error), as on a disc cut at that place.
    if (*size < kCookedSector) {
        discimage::SetError(error, LoadString(IDS_IMAGE_SIZE_NOT_SECTORS));
        return false;
    }
    if (*size / kCookedSector > 0xFFFFFFFFull) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + std::strerror(EFBIG));
        return false;
    }
    if (std::ifstream probe(isoPath, std::ios::binary); !probe) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + std::strerror(errno ? errno : EACCES));
        return false;
    }
    SimulatedDisc disc;
    disc.profile = *size <= discimage::kCdRomMaxBytes    ? discimage::kProfileCdRom
                   : *size <= discimage::kDvdRomMaxBytes ? discimage::kProfileDvdRom
                                                         : discimage::kProfileBdRom;
    disc.discStatus = 2;
    disc.lastSessionState = 3;
    disc.name = isoPath;
    // One track a session, each over its own sectors of the file (a grown
    // image's first 32 sectors, the copy of its last descriptors, belong to
    // none; the sessions of a linear copy of a disc follow one another); an
    // image of one session is one track from its first sector.
    const auto sectors = static_cast<uint32_t>(*size / kCookedSector);
    std::vector<uint32_t> starts = discimage::GrownSessionStarts(isoPath, sectors);
    if (starts.empty()) starts = discimage::LinearSessionStarts(isoPath, sectors);
    if (starts.empty()) starts.push_back(0);
    for (size_t i = 0; i < starts.size(); ++i) {
        SimulatedTrack t;
        t.session = static_cast<uint8_t>(i + 1);
        t.kind = SimTrackKind::Mode1;
        t.start = starts[i];
        t.length = (i + 1 < starts.size() ? starts[i + 1] : sectors) - starts[i];
        t.file = isoPath;
        t.fileOffset = uint64_t{starts[i]} * kCookedSector;
        t.layout = SimSectorLayout::UserData;
        disc.tracks.push_back(std::move(t));
    }
    out = std::move(disc);
    return true;
}

bool SimulatedDisc::FromCue(const std::string& cuePath, SimulatedDisc& out, std::string* error) {
    std::string why;
    const auto size = discimage::RegularFileSize(cuePath, why);
    if (!size) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + why);
        return false;
    }
    if (*size > discimage::kMaxSheetBytes) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + std::strerror(EFBIG));
        return false;
    }
    std::ifstream in(cuePath, std::ios::binary);
    if (!in) {
        discimage::SetError(error, LoadString(IDS_IMAGE_CANNOT_OPEN) + std::strerror(errno ? errno : EACCES));
        return false;
    }
    std::string text(static_cast<size_t>(*size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));

    discimage::CueParser parser(cuePath);
    SimulatedDisc disc;
    if (!parser.Parse(text) || !parser.Build(disc)) {
        discimage::SetError(error, parser.Error());
        return false;
    }
    disc.profile = discimage::kProfileCdRom;
    disc.discStatus = 2;
    disc.lastSessionState = 3;
    disc.name = cuePath;
    out = std::move(disc);
    return true;
}

}  // namespace morvane
