#include "optical/AudioTracks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "device/SourcePlacement.h"
#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalFiling.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

constexpr size_t kTocEntryBytes = 8;
// Raw audio is read for a .wav file in pieces of 27 sectors (63,504 bytes,
// under 64 KiB a transfer).
constexpr uint32_t kWavPieceSectors = 27;

std::u16string TrackName(int n) {
    const std::string s = "Track " + std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// The data mode the track items carry: the first session's (15 for an audio CD).
uint8_t FirstSessionMode(const OpticalContext& ctx) {
    if (!ctx.media.sessionList.empty() && ctx.media.sessionList.front().dataMode != OPTICAL_MODE_UNSET)
        return ctx.media.sessionList.front().dataMode;
    return TRACK_MODE_AUDIO;
}

// The start of a listing: the status text, the CD-Text flag and the audio
// area (the album's CD-Text stays).
void StartListing(OpticalContext& ctx, int lastTrack) {
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, LoadString(IDS_READING_AUDIO_TRACKS));
    ctx.cdTextOff = 0;
    OpticalAudioArea fresh;
    fresh.albumTitle = std::move(ctx.audio.albumTitle);
    fresh.albumPerformer = std::move(ctx.audio.albumPerformer);
    fresh.lastTrack = static_cast<uint32_t>(lastTrack);
    ctx.audio = std::move(fresh);
}

// Before the first item of the scan: the progress range, the root and the
// session node that holds the tracks.
void MakeRootAndSession(OpticalContext& ctx, int lastTrack) {
    if (ctx.entries != 0) return;
    if (ctx.progress) {
        ctx.progress->SetMainRange(0, lastTrack);
        ctx.progress->SetMainStep(1);
    }
    ctx.entries = 1;
    ctx.folders = 1;
    const std::u16string root = ctx.media.diskType == DISC_KIND_AUDIO ? std::u16string(u"Audio CD")
                                                                      : Utf8ToUtf16(ctx.media.profileName);
    ctx.found->InsertRootNode(0, root);
    FoundItem node{};
    node.attr = FOUND_ATTR_FOLDER;
    node.dataMode = FirstSessionMode(ctx);
    if (!ctx.media.sessionList.empty()) {
        node.size = ctx.media.sessionList.front().length;
        node.start = ctx.media.sessionList.front().startSector;
    }
    ctx.found->AddOpticalNode(node, u"", OPTICAL_NODE_SESSION, 1);
    ctx.sessionNodeId = node.itemId;
}

void FileTrack(OpticalContext& ctx, int lastTrack, const std::u16string& name, uint64_t sizeBytes, uint32_t start) {
    MakeRootAndSession(ctx, lastTrack);
    FoundItem item{};
    // The file bit makes the track an ordinary file of the found list (saved,
    // kept in scan files, found by Find); the audio bit says how to read it.
    item.attr = FOUND_ATTR_FILE | FOUND_ATTR_AUDIO_TRACK;
    item.size = sizeBytes;
    item.start = start;
    item.parentId = ctx.sessionNodeId;
    item.itemId = static_cast<int32_t>(ctx.nextItemId++);
    item.dataMode = FirstSessionMode(ctx);
    ctx.found->AddFoundItem(item, name);
    ++ctx.entries;
    ++ctx.files;
    if (ctx.progress) ctx.progress->StepMain();
    OpticalStatusText(ctx, IDC_SCAN_TEXT_1, std::to_string(ctx.entries) + " " + LoadString(IDS_ENTRIES_FOUND));
    ctx.totalBytes += sizeBytes;
}

// Audio before track 1 that starts past sector 0: a hidden track in track
// 1's pregap (a drive reads the pregap as track 1's). It is listed ahead of
// track 1 as "Track 0" when its first sector reads as audio, and the log says so.
void FileHiddenTrack(OpticalContext& ctx, int lastTrack, uint32_t firstTrackStart) {
    if (firstTrackStart == 0 || !ctx.reader) return;
    std::vector<uint8_t> probe(kRawSector);
    if (ctx.reader->ReadRawAudioSectors(0, 1, probe) != 1) return;
    OpticalLog(ctx, "Audio tracks: the " + std::to_string(firstTrackStart) +
                        " sectors before track 1 hold a hidden track in its pregap; it is listed as " +
                        Utf16ToUtf8(TrackName(0)) + ".");
    FileTrack(ctx, lastTrack, TrackName(0), uint64_t{firstTrackStart} * kRawSector, 0);
}

// The current track's record in the audio area.
void NoteTrack(OpticalContext& ctx, int n, uint32_t start, uint64_t sectors, Msf from, Msf to) {
    OpticalAudioArea& a = ctx.audio;
    a.trackNumber = static_cast<uint8_t>(n);
    a.startSector = start;
    a.lengthSectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
    a.lengthSeconds = static_cast<uint32_t>(sectors / 75);
    a.lengthBytes = static_cast<uint32_t>(std::min<uint64_t>(sectors * kRawSector, UINT32_MAX));
    a.startMinute = from.minute;
    a.startSecond = from.second;
    a.startFrame = from.frame;
    a.endMinute = to.minute;
    a.endSecond = to.second;
    a.endFrame = to.frame;
    a.trackTitle.clear();
    a.trackPerformer.clear();
}

bool ValidMsf(const Msf& m) { return m.second < 60 && m.frame < 75; }

// The session of track n and the track's record in the medium's session
// list; false when the list does not hold the track.
bool TrackRecord(const OpticalMedia& media, int n, size_t& session, const OpticalTrack*& track) {
    for (size_t i = 0; i < media.sessionList.size(); ++i)
        for (const OpticalTrack& t : media.sessionList[i].trackList)
            if (t.trackNumber == n) {
                session = i;
                track = &t;
                return true;
            }
    return false;
}

// Where track n ends: at the next entry of the table of contents when that
// is a track of its own session; the last track of a session ends at its
// session's lead-out, which the table does not give for any session but the
// last (the next entry is then the next session's first track, thousands of
// sectors of lead-out and lead-in later). The session's lead-out is where
// the track information puts the track's end.
int64_t TrackEnd(const OpticalMedia& media, int n, int nextNumber, int64_t tocEnd) {
    size_t session = 0, nextSession = 0;
    const OpticalTrack* track = nullptr;
    const OpticalTrack* next = nullptr;
    if (!TrackRecord(media, n, session, track)) return tocEnd;
    if (nextNumber != TOC_LEAD_OUT_TRACK && TrackRecord(media, nextNumber, nextSession, next) &&
        nextSession == session)
        return tocEnd;
    if (nextNumber == TOC_LEAD_OUT_TRACK && session + 1 == media.sessionList.size()) return tocEnd;
    const int64_t own = int64_t{track->start} + track->size;
    return own > track->start ? std::min(tocEnd, own) : tocEnd;
}

}  // namespace

void OpticalListAudioTracks(int whole, OpticalContext& ctx, int firstTrack, int lastTrack) {
    if (ctx.fromImage) {
        ListSessionTracks(firstTrack, ctx, whole, lastTrack);
        return;
    }
    if (!ctx.found || !ctx.drive) {
        OpticalLog(ctx, "Audio tracks: no drive is open.");
        return;
    }
    std::vector<uint8_t> toc(kTocBytes, 0);
    const MmcResult r = ctx.drive->Execute(ReadTocCdb(TOC_FORMAT_TOC, true, 0, kTocBytes), toc, kMmcInfoTimeoutMs);
    size_t size = std::min(r.transferred, toc.size());
    if (size >= 2) size = std::min<size_t>(size, size_t{bytes::Be16(toc, 0)} + 2);
    if (!r.Ok() || size < 4) {
        OpticalLog(ctx, "Audio tracks: the table of contents could not be read.");
        return;
    }
    const int tocFirst = toc[2], tocLast = toc[3];
    if (tocFirst < 1 || tocLast > kMaxAudioTrack || tocFirst > tocLast) {
        OpticalLog(ctx, "Audio tracks: the table of contents gives impossible track numbers (" +
                            std::to_string(tocFirst) + " to " + std::to_string(tocLast) + ").");
        return;
    }
    const int first = whole == 0 ? tocFirst : firstTrack;
    const int last = whole == 0 ? tocLast : lastTrack;
    if (first < 1 || last > kMaxAudioTrack || first > last) {
        OpticalLog(ctx, "Audio tracks: no tracks from " + std::to_string(first) + " to " + std::to_string(last) + ".");
        return;
    }
    const size_t entryCount = (size - 4) / kTocEntryBytes;
    const std::span<const uint8_t> answer(toc.data(), size);

    StartListing(ctx, last);
    for (int n = first; n <= last && !ctx.Stopped(); ++n) {
        // Entry n - first track describes track n; the next entry gives its end.
        const size_t index = static_cast<size_t>(n - tocFirst);
        if (n < tocFirst || index + 1 >= entryCount) {
            OpticalLog(ctx, "Audio tracks: track " + std::to_string(n) + " is not in the table of contents.");
            continue;
        }
        const size_t at = 4 + index * kTocEntryBytes, next = at + kTocEntryBytes;
        const Msf from{answer[at + 5], answer[at + 6], answer[at + 7]};
        Msf to{answer[next + 5], answer[next + 6], answer[next + 7]};
        const int64_t start = MsfToLba(from.minute, from.second, from.frame);
        const int64_t end = TrackEnd(ctx.media, n, answer[next + 2], MsfToLba(to.minute, to.second, to.frame));
        if (answer[at + 2] != n || !ValidMsf(from) || !ValidMsf(to) || start < 0 || end < start) {
            OpticalLog(
                ctx, "Audio tracks: track " + std::to_string(n) + " has an impossible entry in the table of contents.");
            continue;
        }
        const uint64_t sectors = static_cast<uint64_t>(end - start);
        if (n == 1 && (answer[at + 1] & TOC_CONTROL_DATA) == 0)
            FileHiddenTrack(ctx, last, static_cast<uint32_t>(start));
        if (end != MsfToLba(to.minute, to.second, to.frame)) to = LbaToMsf(static_cast<uint32_t>(end));
        NoteTrack(ctx, n, static_cast<uint32_t>(start), sectors, from, to);

        std::u16string name;
        if (!ctx.cdTextOff && ReadCdText(ctx, n) == 1 && !ctx.audio.trackTitle.empty())
            name = Utf8ToUtf16(ctx.audio.trackTitle);
        else name = TrackName(n);
        FileTrack(ctx, last, name, sectors * kRawSector, static_cast<uint32_t>(start));
    }
    ctx.found->CollapseAndRefresh();
}

void ListSessionTracks(int firstTrack, OpticalContext& ctx, int whole, int lastTrack) {
    if (!ctx.found) return;
    if (ctx.currentSession < 0 || static_cast<size_t>(ctx.currentSession) >= ctx.media.sessionList.size()) {
        OpticalLog(ctx, "Audio tracks: the medium has no session " + std::to_string(ctx.currentSession + 1) + ".");
        return;
    }
    const OpticalSession& session = ctx.media.sessionList[static_cast<size_t>(ctx.currentSession)];
    const int first = whole == 0 ? 1 : firstTrack;
    const int last = whole == 0 ? session.trackCount : lastTrack;
    if (first < 1 || last > kMaxAudioTrack || first > last) {
        OpticalLog(ctx, "Audio tracks: no tracks from " + std::to_string(first) + " to " + std::to_string(last) + ".");
        return;
    }
    StartListing(ctx, last);
    for (const OpticalTrack& track : session.trackList) {
        if (ctx.Stopped()) break;
        const int n = track.trackNumber;
        if (n < first || n > last) continue;
        const uint64_t end = uint64_t{track.start} + track.size;
        if (n == 1 && ctx.currentSession == 0 && track.mode == TRACK_MODE_AUDIO)
            FileHiddenTrack(ctx, last, track.start);
        NoteTrack(ctx, n, track.start, track.size, LbaToMsf(track.start),
                  LbaToMsf(static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX))));
        FileTrack(ctx, last, TrackName(n), uint64_t{track.size} * kRawSector, track.start);
    }
    ctx.found->CollapseAndRefresh();
}

int ReadCdText(OpticalContext& ctx, int track) {
    if (!ctx.drive || track < 0 || track > kMaxAudioTrack) return 0;
    const uint8_t trackByte = static_cast<uint8_t>(track);
    std::array<uint8_t, 4> head{};
    MmcResult r = ctx.drive->Execute(
        ReadTocCdb(TOC_FORMAT_CD_TEXT, false, trackByte, static_cast<uint16_t>(head.size())), head, kMmcInfoTimeoutMs);
    if (!r.Ok()) {
        // A drive that cannot give CD-Text at all is not asked again.
        if (r.IsDeviceError()) ctx.cdTextOff = 1;
        return 0;
    }
    if (r.transferred < 2) return 0;
    // The answer: its length field plus the two bytes of that field, within
    // what one request can ask for.
    const size_t length = std::min<size_t>(size_t{bytes::Be16(head, 0)} + 2, 0xFFFF);
    if (length < 4 + kCdTextPackBytes) return 0;
    std::vector<uint8_t> answer(length, 0);
    r = ctx.drive->Execute(ReadTocCdb(TOC_FORMAT_CD_TEXT, false, trackByte, static_cast<uint16_t>(length)), answer,
                           kMmcInfoTimeoutMs);
    if (!r.Ok()) return 0;
    size_t got = std::min(r.transferred, answer.size());
    got = std::min<size_t>(got, size_t{bytes::Be16(answer, 0)} + 2);
    if (got < 4 + kCdTextPackBytes) return 0;

    const int lastTrack = std::clamp(ctx.audio.lastTrack != 0 ? static_cast<int>(ctx.audio.lastTrack) : track, 0,
                                     kMaxAudioTrack);
    const CdTextStrings text = ParseCdTextPacks(std::span<const uint8_t>(answer).subspan(4, got - 4), lastTrack);
    ctx.audio.albumTitle = text.titles[0];
    ctx.audio.albumPerformer = text.performers[0];
    if (track <= lastTrack) {
        ctx.audio.trackTitle = text.titles[static_cast<size_t>(track)];
        ctx.audio.trackPerformer = text.performers[static_cast<size_t>(track)];
    } else {
        ctx.audio.trackTitle.clear();
        ctx.audio.trackPerformer.clear();
    }
    return 1;
}

std::array<uint8_t, kWavHeaderBytes> BuildWavHeader(uint64_t dataLength) {
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(dataLength, UINT32_MAX - 36));
    std::array<uint8_t, kWavHeaderBytes> h{};
    const std::span<uint8_t> s(h);
    std::memcpy(h.data(), "RIFF", 4);
    bytes::PutLe32(s, 4, data + 36);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    bytes::PutLe32(s, 16, 16);
    bytes::PutLe16(s, 20, 1);  // PCM
    bytes::PutLe16(s, 22, 2);
    bytes::PutLe32(s, 24, 44100);
    bytes::PutLe32(s, 28, 176400);
    bytes::PutLe16(s, 32, 4);
    bytes::PutLe16(s, 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    bytes::PutLe32(s, 40, data);
    return h;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool WriteAudioTrackWav(OpticalSectorReader& reader, uint32_t startSector, uint64_t lengthBytes,
                        const std::string& outPath, uint64_t& unreadSectors, std::string* error,
                        const std::function<bool(uint64_t done)>& progress) {
    unreadSectors = 0;
    const uint64_t sectors = lengthBytes / kRawSector + (lengthBytes % kRawSector != 0 ? 1 : 0);
    if (sectors > uint64_t{UINT32_MAX} - startSector + 1)
        return Fail(error, "The track runs past the last sector a disc can address.");
    // The source is never written: refuse an output on the drive or image itself.
    if (MmcTransport* drive = reader.Drive()) {
        if (DestinationOnSource(SourceLocation::Local(drive->Name()), outPath, Destination::LocalFile))
            return Fail(error, "The track cannot be saved over the medium it is read from: " + outPath);
    }
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(error, "Cannot create " + outPath + ": " + std::strerror(errno));
    auto abandon = [&](const std::string& text) {
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(outPath, ec);  // a cut .wav would claim a length it lacks
        return Fail(error, text);
    };

    const auto header = BuildWavHeader(lengthBytes);
    if (!WriteAll(fd, header.data(), header.size())) return abandon("Cannot write " + outPath);
    std::vector<uint8_t> piece(size_t{kWavPieceSectors} * kRawSector);
    uint64_t done = 0;  // bytes of audio written
    for (uint64_t s = 0; s < sectors;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWavPieceSectors, sectors - s));
        const uint32_t lba = static_cast<uint32_t>(startSector + s);
        const std::span<uint8_t> buf(piece.data(), size_t{n} * kRawSector);
        if (!reader.ReadRawAudioSectors(lba, n, buf)) {
            // The piece again sector by sector: what stays unreadable is silence.
            for (uint32_t i = 0; i < n; ++i) {
                const std::span<uint8_t> one = buf.subspan(size_t{i} * kRawSector, kRawSector);
                if (!reader.ReadRawAudioSectors(lba + i, 1, one)) {
                    std::fill(one.begin(), one.end(), 0);
                    ++unreadSectors;
                }
            }
        }
        const size_t bytesOut = static_cast<size_t>(std::min<uint64_t>(buf.size(), lengthBytes - done));
        if (!WriteAll(fd, buf.data(), bytesOut)) return abandon("Cannot write " + outPath);
        done += bytesOut;
        s += n;
        if (progress && !progress(done)) return abandon("Saving the track was stopped.");
    }
    if (::close(fd) != 0) {
        std::error_code ec;
        std::filesystem::remove(outPath, ec);
        return Fail(error, "Cannot write " + outPath);
    }
    return true;
}

}  // namespace morvane
