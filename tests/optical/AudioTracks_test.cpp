// Audio tracks of a CD: the listing from the table of contents with CD-Text
// names, impossible tables, CD-Text packs, .wav files of the tracks, and the
// optical scan run on an audio disc.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/OpticalHost.h"
#include "optical/AudioTracks.h"
#include "optical/MmcCommands.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalScan.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {
namespace {

// ---- CD-Text packs ----

// Packs of one type carrying `stream` (texts ended by a zero, or by a zero
// pair when double-byte): 12 bytes each, the track byte naming the track of
// the pack's first character, as a disc carries them. CRC left zero.
std::vector<uint8_t> Packs(uint8_t type, const std::vector<uint8_t>& stream, bool doubleByte = false,
                           uint8_t block = 0) {
    // Input of n stream bytes gives n / 12 packs rounded up, 18 bytes each, so an empty stream
    // gives no packs at all.
    std::vector<uint8_t> out;
    const size_t charBytes = doubleByte ? 2 : 1;
    for (size_t at = 0, seq = 0; at < stream.size(); at += 12, ++seq) {
        // The track number is the count of text terminators lying wholly before `at`. In the title
        // stream of the first test the zeros at bytes 25 and 29 come before byte 36, so the fourth
        // pack, which starts inside "Second Track Title", is marked track 2.
        int track = 0;
        // Stepping by whole characters keeps a double-byte terminator apart from the zero high
        // byte of a character such as 0x00 'A'. It stays aligned because `at` is a multiple of 12,
        // which both character sizes divide.
        for (size_t i = 0; i + charBytes <= at; i += charBytes)
            if (stream[i] == 0 && (!doubleByte || stream[i + 1] == 0)) ++track;
        // Bytes 0 to 3 are the header: type, track, sequence number, and a byte with the
        // double-byte flag in bit 7 and the block number from bit 4 up, so block 1 gives 0x10.
        // Bytes the initializer does not name start as zero, which covers the text padding and the
        // two CRC bytes.
        uint8_t pack[18] = {type, static_cast<uint8_t>(track), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>((doubleByte ? 0x80 : 0) | block << 4)};
        // The second bound stops at the end of the stream when the last pack is not full. The 14
        // bytes of "Album", "One", "Two" leave two bytes for the second pack, and its other ten
        // text bytes stay zero.
        for (size_t k = 0; k < 12 && at + k < stream.size(); ++k) pack[4 + k] = stream[at + k];
        out.insert(out.end(), pack, pack + 18);
    }
    return out;
}

// Text 0 belongs to the album and text i to track i, because Packs derives track numbers by
// counting the zeros added here. The last text gets its zero too. The result is single-byte text,
// so it does not suit a call with `doubleByte` set.
std::vector<uint8_t> Stream(std::initializer_list<std::string> texts) {
    std::vector<uint8_t> s;
    for (const std::string& t : texts) {
        s.insert(s.end(), t.begin(), t.end());
        s.push_back(0);
    }
    return s;
}

// The 25-letter album title does not fit the 12 text bytes of a pack, so its tail shares the third
// pack with "One" and the start of the next title. The parser has to join texts across packs and
// split them inside one.
TEST(CdTextPacks, TitlesAndPerformersAcrossPacks) {
    std::vector<uint8_t> packs = Packs(0x80, Stream({"A Rather Long Album Title", "One", "Second Track Title", "3"}));
    const auto performers = Packs(0x81, Stream({"Band", "Singer A", "Singer B", "Singer C"}));
    packs.insert(packs.end(), performers.begin(), performers.end());
    const auto other = Packs(0x82, Stream({"songwriter"}));  // a type not read
    // The foreign packs go in front, so the parser must pass over them and still find the titles
    // and performers behind them, rather than stop at the first type it does not read.
    packs.insert(packs.begin(), other.begin(), other.end());

    // For a last track of 3 each list has four entries, since index 0 holds the album's text and
    // index i that of track i.
    const CdTextStrings t = ParseCdTextPacks(packs, 3);
    EXPECT_EQ(t.titles, (std::vector<std::string>{"A Rather Long Album Title", "One", "Second Track Title", "3"}));
    EXPECT_EQ(t.performers, (std::vector<std::string>{"Band", "Singer A", "Singer B", "Singer C"}));
}

// Each row runs the parser on titles alone. The expected list has one entry per track plus the
// album at index 0, even when no pack supplies a text.
TEST(CdTextPacks, CharacterSetsAndRules) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packs;
        int lastTrack;
        std::vector<std::string> titles;
    };
    // Double-byte text: 16-bit characters, big-endian.
    const std::vector<uint8_t> wide = {0x00, 'A', 0x65, 0xE5, 0x67, 0x2C, 0, 0, 0x00, 'B', 0x00, 0xE9, 0, 0};
    // The stream is 14 bytes long, so it fills one pack and puts two bytes in a second. Losing one
    // byte of the second pack discards it whole, and what is left is the first pack's "Album",
    // "One" and the cut "Tw".
    std::vector<uint8_t> cut = Packs(0x80, Stream({"Album", "One", "Two"}));
    cut.resize(cut.size() - 1);  // a partial last pack
    std::vector<uint8_t> blocks = Packs(0x80, Stream({"Album", "One"}));
    // Block 1 repeats the same tracks in other words. If the parser did not look at the block
    // number, these texts would overwrite or extend those of block 0.
    const auto second = Packs(0x80, Stream({"Autre", "Un"}), false, 1);  // a second language
    blocks.insert(blocks.end(), second.begin(), second.end());
    // "Al", "One" and "Two" with their zeros take 11 bytes, so the first pack ends in the 'T' of
    // "Three" and the second holds "hree". Dropping the second pack therefore leaves "T" for track
    // 3.
    std::vector<uint8_t> beyond = Packs(0x80, Stream({"Al", "One", "Two", "Three"}));
    // Offset 18 is the start of the second pack, and byte 1 of a pack is its track number. The row
    // below passes 3 as the last track, so 5 is out of range.
    beyond[18 + 1] = 5;  // a pack that names a track past the last
    // The size of the expected list follows the last track: no packs with last track 2 still gives
    // three empty strings, and a last track of -4 counts as 0 and leaves the album alone.
    const Case cases[] = {
        {"ISO 8859-1", Packs(0x80, Stream({"Caf\xE9", "\xC6sop"})), 1, {"Café", "Æsop"}},
        {"double-byte", Packs(0x80, wide, true), 1, {"A日本", "Bé"}},
        {"tracks past the last dropped", Packs(0x80, Stream({"Al", "1", "2", "3", "4"})), 2, {"Al", "1", "2"}},
        {"partial last pack left out", cut, 2, {"Album", "One", "Tw"}},
        {"second block left out", blocks, 1, {"Album", "One"}},
        {"pack of a track past the last ignored", beyond, 3, {"Al", "One", "Two", "T"}},
        {"tab repeats the previous track", Packs(0x80, Stream({"Al", "Same", "\t"})), 2, {"Al", "Same", "Same"}},
        {"no packs", {}, 2, {"", "", ""}},
        {"last track out of range", Packs(0x80, Stream({"Al"})), -4, {"Al"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseCdTextPacks(c.packs, c.lastTrack).titles, c.titles);
    }
}

// ---- WAV header ----

TEST(WavHeader, FieldsForAGivenLength) {
    // The length is that of 13,350 sectors of 2,352 bytes, or 178 seconds at 75 sectors a second.
    // MsfArithmetic lists a track of the same size.
    const auto h = BuildWavHeader(31'399'200);
    const std::span<const uint8_t> s(h);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and length: 44 header bytes less 8 is 36,
    // added to the 31,399,200 bytes of samples.
    EXPECT_EQ(bytes::Le32(s, 4), 31'399'236u);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(bytes::Le32(s, 16), 16u);
    EXPECT_EQ(bytes::Le16(s, 20), 1u);
    EXPECT_EQ(bytes::Le16(s, 22), 2u);
    EXPECT_EQ(bytes::Le32(s, 24), 44100u);
    // Bytes per second: 44,100 frames of 4 bytes, two channels of 16 bits each, make 176,400. The
    // next two fields, 4 and 16, have to agree with it.
    EXPECT_EQ(bytes::Le32(s, 28), 176400u);
    EXPECT_EQ(bytes::Le16(s, 32), 4u);
    EXPECT_EQ(bytes::Le16(s, 34), 16u);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(bytes::Le32(s, 40), 31'399'200u);
    // A length the 32-bit fields cannot hold is clamped, never wrapped.
    const auto big = BuildWavHeader(uint64_t{5} << 30);
    // 5 GiB is 5,368,709,120, above the 4,294,967,295 that fits in 32 bits. Plain truncation would
    // leave 1 GiB here, a believable but false size.
    EXPECT_EQ(bytes::Le32(big, 4), UINT32_MAX);
    // The data size stops 36 short of the maximum so that the RIFF size, which is 36 larger, still
    // fits and the two fields stay consistent.
    EXPECT_EQ(bytes::Le32(big, 40), UINT32_MAX - 36);
}

// ---- an audio CD on the simulated drive ----

// The PCM bytes of sector `lba` of the test disc: a counter pattern.
uint8_t Pcm(uint32_t lba, size_t k) { return static_cast<uint8_t>((lba * 2352 + k) * 5 + (k >> 9)); }

// Both numbers are in sectors, and `start` is the disc address counted from 0, without the 150
// sectors that minute-second-frame times add.
struct TrackSpec {
    uint32_t start, length;
    const char* title;
};
// The tracks lie end to end: 0 + 30 = 30, 30 + 45 = 75, 75 + 20 = 95, which is kLeadOut. Changing
// one length means moving the starts after it and kLeadOut. The middle title has 31 letters, so as
// CD-Text it spans several packs.
const TrackSpec kTracks[] = {{0, 30, "Opening"}, {30, 45, "Middle Piece With A Longer Name"}, {75, 20, "Coda"}};
constexpr uint32_t kLeadOut = 95;

std::vector<uint8_t> TrackPcm(const TrackSpec& t) {
    // The braces widen the length to size_t before the multiplication, so the product is not
    // computed in 32 bits.
    std::vector<uint8_t> pcm(size_t{t.length} * kRawSector);
    // The pattern is taken from the absolute sector address, not from the offset in the track, so
    // data read from a wrong place on the disc shows up as a mismatch.
    for (uint32_t s = 0; s < t.length; ++s)
        for (size_t k = 0; k < kRawSector; ++k) pcm[s * kRawSector + k] = Pcm(t.start + s, k);
    return pcm;
}

// Builds the disc that the tests in this group read, writing one PCM file per track into `dir`.
// The disc records paths, not samples, so `dir` must still exist when a drive reads them. Calling
// it again for the same folder rewrites the files with the same bytes.
SimulatedDisc AudioDisc(const std::filesystem::path& dir, bool cdText) {
    SimulatedDisc d;
    d.profile = 0x08;
    for (const TrackSpec& t : kTracks) {
        const auto file = dir / ("track" + std::to_string(t.start) + ".pcm");
        const auto pcm = TrackPcm(t);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its path is handed to the disc.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
        SimulatedTrack st;
        st.kind = SimTrackKind::Audio;
        st.start = t.start;
        st.length = t.length;
        st.file = file.string();
        if (cdText) st.title = t.title;
        d.tracks.push_back(st);
    }
    if (cdText) d.albumTitle = "Test Album";
    return d;
}

// A hand-written description of the same disc, as a medium's session list would give it. It is
// built from kTracks and kLeadOut, so it agrees with AudioDisc without asking a drive, which lets
// the image tests run with no drive.
OpticalMedia AudioMedia() {
    OpticalMedia m;
    m.diskType = DISC_KIND_AUDIO;
    m.mediaFamily = MEDIA_CD;
    m.profileName = "CD-ROM";
    m.driveName = "sr0";
    OpticalSession s;
    s.sessionNumber = 1;
    s.dataMode = TRACK_MODE_AUDIO;
    s.startSector = 0;
    s.length = kLeadOut;
    s.trackCount = 3;
    for (int i = 0; i < 3; ++i) {
        OpticalTrack t;
        t.trackNumber = static_cast<uint8_t>(i + 1);
        t.mode = TRACK_MODE_AUDIO;
        t.start = kTracks[i].start;
        t.size = kTracks[i].length;
        // The end is exclusive: track 1 has start 0 and end 30, and track 2 starts at 30.
        t.end = t.start + t.size;
        s.trackList.push_back(t);
    }
    m.sessionList.push_back(s);
    return m;
}

// A listing's context over a drive, filing into its own list.
struct Listing {
    FoundList found;
    ScanProgressState progress;
    std::atomic<int> stop{0};
    std::vector<std::string> log;
    // Declared last so that it is destroyed first, while the list, progress and stop flag it
    // points to still exist.
    OpticalContext ctx;

    // The context receives pointers to this object's own members, and its log callback captures
    // `this`, so a Listing has to stay where it was built. The std::atomic member already rules
    // out copies and moves. A null drive is accepted and leaves the context without a reader.
    explicit Listing(std::shared_ptr<MmcTransport> drive) {
        progress.KeepTextHistory(true);
        ctx.found = &found;
        ctx.progress = &progress;
        ctx.stop = &stop;
        ctx.log = [this](const std::string& text, bool) { log.push_back(text); };
        ctx.media = AudioMedia();
        ctx.drive = std::move(drive);
        // This has to follow the line above and use `ctx.drive`, because `drive` has been moved
        // from by now. The reader gets a plain pointer, and the context keeps the drive alive
        // through its shared pointer.
        if (ctx.drive) ctx.reader = std::make_unique<OpticalSectorReader>(ctx.drive.get(), MEDIA_CD);
    }
    struct Row {
        std::u16string name;
        FoundItem item;
    };
    // Returns copies in filing order, so a test can index the root as row 0, the session as row 1
    // and the tracks from row 2.
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        // The File Type view's nodes (negative ids) are left out.
        for (FoundHandle h = 1; h <= found.Count(); ++h)
            if (found.Record(h).itemId >= 0) rows.push_back({found.Name(h), found.Record(h)});
        return rows;
    }
    std::vector<std::u16string> TrackNames() const {
        std::vector<std::u16string> names;
        // The attribute picks out the tracks, so the root and session folders do not appear in the
        // names.
        for (const Row& r : Rows())
            if (r.item.attr & FOUND_ATTR_AUDIO_TRACK) names.push_back(r.name);
        return names;
    }
};

// The found list's records without the File Type view's nodes (negative ids).
std::vector<FoundHandle> ItemHandles(const FoundList& found) {
    std::vector<FoundHandle> handles;
    // Handles count from 1 up to and including Count(). Handle 0 is not visited.
    for (FoundHandle h = 1; h <= found.Count(); ++h)
        if (found.Record(h).itemId >= 0) handles.push_back(h);
    return handles;
}

// READ TOC commands after the listing's one for the table of contents: the
// CD-Text requests.
size_t CdTextRequests(const SimulatedMmcDrive& drive) {
    // Counts READ TOC commands of whatever format and takes one off for the table of contents. The
    // drive must have seen at least one such command, or the unsigned subtraction wraps to a huge
    // number.
    size_t n = 0;
    for (uint8_t op : drive.Opcodes()) n += op == MMC_READ_TOC;
    return n - 1;
}

TEST(AudioListing, TracksOfACdWithCdText) {
    TempDir dir;
    // The test keeps its own shared pointer to the drive so that it can look at the commands the
    // drive received after the listing is done.
    auto drive = std::make_shared<SimulatedMmcDrive>(AudioDisc(dir.path(), true));
    Listing l(drive);
    // With zeros for the last two arguments all three tracks are listed. SomeTracksOfASession
    // passes 2 and 3 there and gets those two.
    OpticalListAudioTracks(0, l.ctx, 0, 0);

    const auto rows = l.Rows();
    // The root, the session and three tracks. This is an ASSERT because the indexing below would
    // run past the end of a shorter list.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].name, u"Audio CD");
    EXPECT_EQ(rows[1].name, u"Session 1");
    EXPECT_TRUE(IsFolder(rows[1].item));
    EXPECT_EQ(rows[1].item.dataMode, TRACK_MODE_AUDIO);
    // The session's id is read back from its record and then used to check that the tracks hang
    // under it and that the context remembers the same node.
    const int32_t session = rows[1].item.itemId;
    EXPECT_EQ(l.ctx.sessionNodeId, session);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const FoundItem& t = rows[2 + i].item;
        EXPECT_EQ(rows[2 + i].name, Utf8ToUtf16(kTracks[i].title));
        EXPECT_EQ(t.attr, FOUND_ATTR_FILE | FOUND_ATTR_AUDIO_TRACK);
        EXPECT_EQ(t.size, uint64_t{kTracks[i].length} * kRawSector);
        EXPECT_EQ(t.start, kTracks[i].start);
        EXPECT_EQ(t.parentId, session);
        // Track ids are handed out consecutively from kOpticalFirstItemId, in track order.
        EXPECT_EQ(t.itemId, int32_t(kOpticalFirstItemId + i));
        EXPECT_EQ(t.dataMode, TRACK_MODE_AUDIO);
    }
    // Five records but four entries: the count takes in the three tracks and just one of the two
    // folders.
    EXPECT_EQ(l.ctx.entries, 4u);
    EXPECT_EQ(l.ctx.files, 3u);
    // The tracks cover the disc without a gap, so the sum of their sizes is the lead-out address,
    // 95, times the sector size.
    EXPECT_EQ(l.ctx.totalBytes, uint64_t{kLeadOut} * kRawSector);
    EXPECT_EQ(l.ctx.audio.albumTitle, "Test Album");
    // The audio details are overwritten as the loop goes on, so afterwards they describe the last
    // track, number 3 with 20 sectors.
    EXPECT_EQ(l.ctx.audio.trackNumber, 3);
    EXPECT_EQ(l.ctx.audio.lengthSectors, 20u);

    const auto snap = l.progress.Snapshot();
    // The main bar runs to the number of tracks and advances by one for each, so it ends at 3 of
    // 3.
    EXPECT_EQ(snap.mainHigh, 3);
    EXPECT_EQ(snap.mainStep, 1);
    EXPECT_EQ(snap.mainPos, 3);
    EXPECT_EQ(snap.text1214, "4 Entries Found");
    const auto texts = l.progress.TextHistory();
    ASSERT_FALSE(texts.empty());
    // A history entry is the number of the text field, a tab and the text. The snapshot above
    // holds just the latest text, so the opening message has to be looked up here.
    EXPECT_EQ(texts.front(), "1214\tReading Audio Tracks...");
    // One table of contents; CD-Text asked twice (length, then packs) per track.
    EXPECT_EQ(CdTextRequests(*drive), 6u);
}

TEST(AudioListing, NamesWithoutCdTextAndARefusingDrive) {
    TempDir dir;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "no CD-Text");
        // `refused` also decides whether the disc has titles. The refusing drive thus has real
        // names to give, and the numbered names in the result show that its refusal was respected.
        SimulatedDisc disc = AudioDisc(dir.path(), refused);
        disc.cdTextRefused = refused;
        auto drive = std::make_shared<SimulatedMmcDrive>(disc);
        Listing l(drive);
        OpticalListAudioTracks(0, l.ctx, 0, 0);
        EXPECT_EQ(l.TrackNames(), (std::vector<std::u16string>{u"Track 1", u"Track 2", u"Track 3"}));
        // A drive that refuses CD-Text is asked once in the listing.
        EXPECT_EQ(CdTextRequests(*drive), 1u);
        // The flag explains the single request counted above: once the first one yields nothing,
        // CD-Text is switched off for the tracks that follow, instead of two requests for each of
        // them.
        EXPECT_EQ(l.ctx.cdTextOff, 1);
    }
}

TEST(AudioListing, StopEndsTheLoop) {
    TempDir dir;
    Listing l(std::make_shared<SimulatedMmcDrive>(AudioDisc(dir.path(), false)));
    // The user stops while the first track is filed.
    struct StopAfterFirst : ScanProgressState {
        // Null until the test points it at the listing's flag. That must happen before the listing
        // starts, since StepMain writes through it without a check.
        std::atomic<int>* stop = nullptr;
        void StepMain() override {
            // The base class step runs first so that the progress is still counted. The flag goes
            // up afterwards, in the middle of the loop, which makes the stopping point the same on
            // each run.
            ScanProgressState::StepMain();
            stop->store(1);
        }
    } progress;
    progress.stop = &l.stop;
    // Replaces the progress object that the Listing constructor put into the context. Without this
    // the override would not be called and all three tracks would be listed.
    l.ctx.progress = &progress;
    OpticalListAudioTracks(0, l.ctx, 0, 0);
    EXPECT_EQ(l.TrackNames(), (std::vector<std::u16string>{u"Track 1"}));
}

// A drive whose table of contents is given as bytes; everything else is
// answered by the simulated disc behind it.
class TocDrive : public MmcTransport {
public:
    TocDrive(SimulatedDisc disc, std::vector<uint8_t> toc) : m_sim(std::move(disc)), m_toc(std::move(toc)) {}
    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override {
        // The low four bits of byte 2 are the format asked for. CD-Text uses the same command with
        // another format, so testing the opcode alone would answer those requests with table bytes
        // as well.
        if (cdb[0] == MMC_READ_TOC && (cdb[2] & 0x0F) == TOC_FORMAT_TOC) {
            // Copies no more than the caller's buffer or the prepared table holds, and the result
            // reports that count. An empty table thus becomes a successful answer of zero bytes,
            // which the "empty answer" case relies on.
            const size_t n = std::min(dataIn.size(), m_toc.size());
            std::copy_n(m_toc.begin(), n, dataIn.begin());
            return {MmcStatus::Good, 0, 0, 0, n};
        }
        return m_sim.Execute(cdb, dataIn, timeoutMs);
    }
    MmcResult ReadCooked(uint64_t offset, std::span<uint8_t> out) override { return m_sim.ReadCooked(offset, out); }
    std::string Name() const override { return "toc drive"; }

private:
    SimulatedMmcDrive m_sim;
    std::vector<uint8_t> m_toc;
};

struct TocEntry {
    uint8_t track, minute, second, frame;
};
// Builds a table as the drive sends it: a 4-byte header with length, first and last track, then 8
// bytes per entry. `first` and `last` are taken as given and not checked against the entries, so
// that contradictory tables can be made. Track 0xAA is the lead-out, which gives the last track
// its end.
std::vector<uint8_t> Toc(uint8_t first, uint8_t last, std::initializer_list<TocEntry> entries) {
    std::vector<uint8_t> t = {0, 0, first, last};
    for (const TocEntry& e : entries) {
        // The second byte is 0x10: the high half says the entry carries a position, and the zero
        // low half marks an audio track. The last three bytes are the start as minute, second and
        // frame.
        const uint8_t entry[8] = {0, 0x10, e.track, 0, 0, e.minute, e.second, e.frame};
        t.insert(t.end(), entry, entry + 8);
    }
    // The length does not count its own two bytes and is stored high byte first. Two entries make
    // 4 + 16 = 20 bytes and a length of 18.
    const uint16_t length = static_cast<uint16_t>(t.size() - 2);
    t[0] = static_cast<uint8_t>(length >> 8);
    t[1] = static_cast<uint8_t>(length);
    return t;
}

TEST(AudioListing, MsfArithmetic) {
    TempDir dir;
    // An address is (minute * 60 + second) * 75 + frame - 150. So 00:02:00 is sector 0, and the
    // lead-out at 03:00:00 is 13,500 - 150 = 13,350.
    Listing l(std::make_shared<TocDrive>(AudioDisc(dir.path(), false), Toc(1, 1, {{1, 0, 2, 0}, {0xAA, 3, 0, 0}})));
    OpticalListAudioTracks(0, l.ctx, 0, 0);
    const auto rows = l.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].item.start, 0u);
    EXPECT_EQ(rows[2].item.size, 31'399'200u);
    EXPECT_EQ(l.ctx.audio.startSector, 0u);
    EXPECT_EQ(l.ctx.audio.lengthSectors, 13'350u);
    EXPECT_EQ(l.ctx.audio.lengthBytes, 31'399'200u);
    // 13,350 sectors at 75 a second are 178 seconds, two fewer than the lead-out time of three
    // minutes, because the track starts at 00:02:00.
    EXPECT_EQ(l.ctx.audio.lengthSeconds, 178u);
    // The minute and second fields keep the times as the table gives them, without the 150 sectors
    // taken off.
    EXPECT_EQ(l.ctx.audio.endMinute, 3);
    EXPECT_EQ(l.ctx.audio.startSecond, 2);
}

TEST(AudioListing, ImpossibleTablesListNoBogusTrack) {
    struct Case {
        const char* what;
        std::vector<uint8_t> toc;
        std::vector<std::u16string> names;
    };
    std::vector<uint8_t> truncated = Toc(1, 3, {{1, 0, 2, 0}, {2, 0, 3, 0}, {3, 0, 4, 0}, {0xAA, 0, 5, 0}});
    // The header still claims all four entries. Track 1 ends where the second entry starts, but
    // track 2 has no entry after it to give an end, so it is not listed.
    truncated.resize(4 + 2 * 8);  // the drive sent two entries only
    std::vector<uint8_t> lying = Toc(1, 2, {{1, 0, 2, 0}, {2, 0, 3, 0}, {0xAA, 0, 5, 0}});
    // The bytes of all three entries are present, but the claimed length of 10 covers the last two
    // header bytes and one entry. Track 1 then has no end, and no track is listed.
    lying[1] = 2 + 8;  // the length field claims one entry
    // A track needs a valid start and a later valid start in the next entry. Going from 00:09:00
    // back to 00:05:00 loses track 2 alone, while frame 80 spoils both the start of track 2 and
    // the end of track 1. An entry that names track 7 still ends track 1, but is not listed as
    // track 2.
    const Case cases[] = {
        {"last track 0", Toc(1, 0, {{1, 0, 2, 0}, {0xAA, 0, 3, 0}}), {}},
        {"last track past 99", Toc(1, 120, {{1, 0, 2, 0}, {0xAA, 0, 3, 0}}), {}},
        {"first track 0", Toc(0, 1, {{1, 0, 2, 0}, {0xAA, 0, 3, 0}}), {}},
        {"first after last", Toc(3, 2, {{1, 0, 2, 0}, {0xAA, 0, 3, 0}}), {}},
        {"next start before the start",
         Toc(1, 3, {{1, 0, 2, 0}, {2, 0, 9, 0}, {3, 0, 5, 0}, {0xAA, 0, 12, 0}}),
         {u"Track 1", u"Track 3"}},
        {"start before 00:02:00", Toc(1, 2, {{1, 0, 0, 10}, {2, 0, 3, 0}, {0xAA, 0, 4, 0}}), {u"Track 2"}},
        {"frame past 74", Toc(1, 2, {{1, 0, 2, 0}, {2, 0, 3, 80}, {0xAA, 0, 4, 0}}), {}},
        {"entry of another track", Toc(1, 2, {{1, 0, 2, 0}, {7, 0, 3, 0}, {0xAA, 0, 4, 0}}), {u"Track 1"}},
        {"answer cut short", truncated, {u"Track 1"}},
        {"length field shorter than the answer", lying, {}},
        {"empty answer", {}, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listing l(std::make_shared<TocDrive>(AudioDisc(dir.path(), false), c.toc));
        OpticalListAudioTracks(0, l.ctx, 0, 0);
        EXPECT_EQ(l.TrackNames(), c.names);
        // The rows above all expect fewer than three tracks, so each one must also leave a message
        // in the log. The condition would exempt a row that lists a full disc.
        if (c.names.size() < 3) {
            EXPECT_FALSE(l.log.empty());
        }
        for (const auto& row : l.Rows()) {
            if (row.item.attr & FOUND_ATTR_AUDIO_TRACK) {
                // A next start before the current one gives a negative length, which would turn
                // into an enormous unsigned size. The limit of 4 GiB would catch such a value.
                EXPECT_LT(row.item.size, uint64_t{1} << 32);
            }
        }
    }
}

TEST(AudioListing, DriveThatDoesNotAnswer) {
    TempDir dir;
    SimulatedDisc disc = AudioDisc(dir.path(), true);
    disc.noAnswer = true;
    Listing l(std::make_shared<SimulatedMmcDrive>(disc));
    OpticalListAudioTracks(0, l.ctx, 0, 0);
    // Count() also includes the File Type nodes, so zero means that not even the "Audio CD" root
    // was filed before the table of contents failed.
    EXPECT_EQ(l.found.Count(), 0u);
    EXPECT_FALSE(l.log.empty());
    // Without a drive at all.
    Listing none(nullptr);
    OpticalListAudioTracks(0, none.ctx, 0, 0);
    EXPECT_EQ(none.found.Count(), 0u);
}

// The middle title comes from CD-Text, so a partial listing still matches each name to its own
// track and does not start again at the first title.
TEST(AudioListing, SomeTracksOfASession) {
    TempDir dir;
    Listing l(std::make_shared<SimulatedMmcDrive>(AudioDisc(dir.path(), true)));
    OpticalListAudioTracks(1, l.ctx, 2, 3);
    EXPECT_EQ(l.TrackNames(), (std::vector<std::u16string>{Utf8ToUtf16(kTracks[1].title), u"Coda"}));
}

TEST(AudioListing, TracksOfAnImageSession) {
    Listing l(nullptr);
    // With this set and no drive, the tracks come from the session list of the medium. The
    // previous test has no drive either, but leaves the field alone and gets an empty list.
    l.ctx.fromImage = 1;
    OpticalListAudioTracks(0, l.ctx, 0, 0);
    const auto rows = l.Rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].name, u"Audio CD");
    for (int i = 0; i < 3; ++i) {
        // There is no drive to ask for CD-Text here, so the tracks get numbered names.
        EXPECT_EQ(rows[2 + i].name, u"Track " + Utf8ToUtf16(std::to_string(i + 1)));
        EXPECT_EQ(rows[2 + i].item.size, uint64_t{kTracks[i].length} * kRawSector);
        EXPECT_EQ(rows[2 + i].item.start, kTracks[i].start);
        EXPECT_EQ(rows[2 + i].item.parentId, rows[1].item.itemId);
    }
    // The given tracks only; a session the medium lacks lists nothing.
    Listing part(nullptr);
    part.ctx.fromImage = 1;
    ListSessionTracks(3, part.ctx, 1, 3);
    EXPECT_EQ(part.TrackNames(), (std::vector<std::u16string>{u"Track 3"}));
    Listing missing(nullptr);
    // AudioMedia describes session 1 alone, so session 4 does not exist. The listing has to log
    // that and file nothing, not even a root.
    missing.ctx.currentSession = 4;
    ListSessionTracks(0, missing.ctx, 0, 0);
    EXPECT_EQ(missing.found.Count(), 0u);
    EXPECT_FALSE(missing.log.empty());
}

// ---- .wav files ----

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty vector, so callers see a missing file as a size
    // or content mismatch.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shell's own lookup decides, with its output discarded. The exit code is 0 just when the
// command is found.
bool HaveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

std::string SoxInfo(const std::string& option, const std::filesystem::path& file) {
    // The path is put in single quotes, so it must not contain one itself. Error output is
    // dropped, and a file that sox rejects comes back as an empty string, which fails the
    // comparison in the caller.
    const std::string cmd = "sox --i " + option + " '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A drive whose table of contents starts track 1 past sector 0, its pregap
// holding audio (a hidden track): "Track 0" is listed ahead of it, from
// sector 0, and saves as those sectors' PCM; a disc whose track 1 starts at
// 0 lists no such track.
TEST(AudioListing, HiddenTrackInTrackOnesPregap) {
    TempDir dir;
    SimulatedDisc disc = AudioDisc(dir.path(), false);
    SimulatedTrack& first = disc.tracks[0];
    // Track 1 now covers sectors 10 to 29. Shortening it by the same 10 keeps its end at 30, where
    // track 2 starts. The file still holds all 30 sectors, so the file offset moves along and
    // sector 10 keeps its own pattern.
    first.start = 10;
    first.length -= 10;
    first.fileOffset = 10 * kRawSector;
    first.leadingPregap = 10;
    Listing l(std::make_shared<SimulatedMmcDrive>(disc));
    OpticalListAudioTracks(0, l.ctx, 0, 0);
    EXPECT_EQ(l.TrackNames(), (std::vector<std::u16string>{u"Track 0", u"Track 1", u"Track 2", u"Track 3"}));
    const auto rows = l.Rows();
    const auto hidden = std::find_if(rows.begin(), rows.end(),
                                     [](const Listing::Row& r) { return r.name == u"Track 0"; });
    // Stops the test before the iterator is used, as the lines below read through it.
    ASSERT_NE(hidden, rows.end());
    EXPECT_EQ(hidden->item.start, 0u);
    ASSERT_EQ(hidden->item.size, 10 * kRawSector);
    const auto wav = dir.path() / "hidden.wav";
    uint64_t unread = 0;
    ASSERT_TRUE(WriteAudioTrackWav(*l.ctx.reader, 0, hidden->item.size, wav.string(), unread));
    EXPECT_EQ(unread, 0u);
    const auto file = ReadFile(wav);
    const auto pcm = TrackPcm(kTracks[0]);
    // Must hold before the comparison below, which takes its length from the file. The PCM has 30
    // sectors, so a file of 10 is compared with its first third.
    ASSERT_EQ(file.size(), kWavHeaderBytes + 10 * kRawSector);
    EXPECT_TRUE(std::equal(file.begin() + kWavHeaderBytes, file.end(), pcm.begin()));
    EXPECT_NE(std::find_if(l.log.begin(), l.log.end(),
                           [](const std::string& t) { return t.find("hidden track") != std::string::npos; }),
              l.log.end());

    // The counterpart: with track 1 at sector 0 there is nothing in front of it, so no "Track 0"
    // may appear.
    Listing plain(std::make_shared<SimulatedMmcDrive>(AudioDisc(dir.path(), false)));
    OpticalListAudioTracks(0, plain.ctx, 0, 0);
    EXPECT_EQ(plain.TrackNames(), (std::vector<std::u16string>{u"Track 1", u"Track 2", u"Track 3"}));
}

TEST(AudioWav, EachTrackIsItsHeaderAndItsPcm) {
    TempDir dir;
    SimulatedMmcDrive drive(AudioDisc(dir.path(), false));
    OpticalSectorReader reader(&drive, MEDIA_CD);
    const bool sox = HaveSox();
    for (const TrackSpec& t : kTracks) {
        SCOPED_TRACE(t.start);
        const auto out = dir.path() / ("t" + std::to_string(t.start) + ".wav");
        // Starting at 99 shows that the function sets the count itself, even when no sector fails.
        uint64_t unread = 99, lastDone = 0;
        std::string error;
        const uint64_t length = uint64_t{t.length} * kRawSector;
        // The callback gets a running total that must grow from call to call. It counts sample
        // bytes without the header, so it ends at exactly `length`. Returning true lets the
        // writing go on.
        ASSERT_TRUE(WriteAudioTrackWav(reader, t.start, length, out.string(), unread, &error, [&](uint64_t done) {
            EXPECT_GT(done, lastDone);
            lastDone = done;
            return true;
        })) << error;
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(lastDone, length);
        const auto header = BuildWavHeader(length);
        std::vector<uint8_t> expected(header.begin(), header.end());
        const auto pcm = TrackPcm(t);
        expected.insert(expected.end(), pcm.begin(), pcm.end());
        EXPECT_EQ(ReadFile(out), expected);
        // An independent reader of the header. The byte comparison above uses BuildWavHeader
        // itself and so could not notice a mistake in it.
        if (sox) {
            EXPECT_EQ(SoxInfo("-r", out), "44100");
            EXPECT_EQ(SoxInfo("-c", out), "2");
            EXPECT_EQ(SoxInfo("-b", out), "16");
            // A sample frame is 4 bytes, two channels of two bytes each, so track 1 has 30 * 2352
            // / 4 = 17,640 of them.
            EXPECT_EQ(SoxInfo("-s", out), std::to_string(length / 4));
        }
    }
    // Commands never ask for more than 50 sectors.
    for (const auto& cdb : drive.ReadCommands()) EXPECT_LE(bytes::BeN<3>(cdb, 6), 50u);
    // On a developer's machine the sox checks are left out silently, but on CI their absence
    // counts as a failure so that they cannot drop out unnoticed.
    if (!sox && std::getenv("CI")) ADD_FAILURE() << "sox is missing on CI";
}

TEST(AudioWav, UnreadableSectorsAreSilence) {
    TempDir dir;
    SimulatedDisc disc = AudioDisc(dir.path(), false);
    // Disc addresses, both inside track 2, which covers sectors 30 to 74. They are its second and
    // its thirty-first sector.
    disc.failingSectors = {31, 60};
    SimulatedMmcDrive drive(disc);
    OpticalSectorReader reader(&drive, MEDIA_CD);
    const TrackSpec& t = kTracks[1];
    // A length that ends inside a sector: the last sector is cut.
    const uint64_t length = uint64_t{t.length - 1} * kRawSector + 1000;
    const auto out = dir.path() / "gaps.wav";
    uint64_t unread = 0;
    ASSERT_TRUE(WriteAudioTrackWav(reader, t.start, length, out.string(), unread));
    // The count is in sectors, not bytes. Unreadable sectors do not make the call fail, so this
    // number is how the caller learns of the gaps.
    EXPECT_EQ(unread, 2u);
    const auto file = ReadFile(out);
    ASSERT_EQ(file.size(), kWavHeaderBytes + length);
    // The header states the full length, since silence replaces the lost sectors and the samples
    // after them keep their place in time.
    EXPECT_EQ(bytes::Le32(file, 40), length);
    auto pcm = TrackPcm(t);
    for (uint32_t bad : {31u, 60u})
        std::fill_n(pcm.begin() + std::ptrdiff_t((bad - t.start) * kRawSector), kRawSector, 0);
    // `pcm` holds the whole 45 sectors, so the comparison stops after `length` bytes.
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + std::ptrdiff_t(length), file.begin() + kWavHeaderBytes));
}

TEST(AudioWav, RefusedAndFailedWrites) {
    TempDir dir;
    SimulatedDisc disc = AudioDisc(dir.path(), false);
    // The disc's name is set to a real file, which makes that file the source the writer must
    // refuse to write to.
    disc.name = (dir.path() / "disc.bin").string();
    std::ofstream(disc.name) << "source";
    SimulatedMmcDrive drive(disc);
    OpticalSectorReader reader(&drive, MEDIA_CD);
    uint64_t unread = 0;
    std::string error;
    // Never over the source.
    EXPECT_FALSE(WriteAudioTrackWav(reader, 0, 10 * kRawSector, disc.name, unread, &error));
    EXPECT_FALSE(error.empty());
    // "source" has six letters. A refusal that came after opening the file for output would have
    // left it empty.
    EXPECT_EQ(ReadFile(disc.name).size(), 6u);
    // A folder that does not exist.
    error.clear();
    EXPECT_FALSE(WriteAudioTrackWav(reader, 0, 10 * kRawSector, (dir.path() / "no/such.wav").string(), unread, &error));
    EXPECT_FALSE(error.empty());
    // Stopped: no partial file is left.
    const auto stopped = dir.path() / "stopped.wav";
    // The callback refuses at its first report, when writing has already begun, so the file exists
    // by then and has to be removed again.
    EXPECT_FALSE(WriteAudioTrackWav(reader, 0, 40 * kRawSector, stopped.string(), unread, &error,
                                    [](uint64_t) { return false; }));
    EXPECT_FALSE(std::filesystem::exists(stopped));
    // A track running past the last address.
    EXPECT_FALSE(WriteAudioTrackWav(reader, UINT32_MAX - 1, 3 * kRawSector, (dir.path() / "x.wav").string(), unread));
}

// ---- the optical scan ----

struct ScanSetup {
    AppState app;
    ScanProgressState progress;
    TempDir dir;
    // The opener reads this when a scan opens the drive, not when it is created, so a test may set
    // it after construction.
    bool openFails = false;

    explicit ScanSetup(uint8_t diskType) {
        auto list = std::make_shared<OpticalDriveList>();
        OpticalMedia media = AudioMedia();
        // Changes the description alone. The simulated disc below stays an audio disc, so the data
        // case checks that the scan goes by this type.
        media.diskType = diskType;
        media.driveIndex = 0;
        list->media.push_back(media);
        const SimulatedDisc disc = AudioDisc(dir.path(), true);
        // `disc` is captured by value because the local one is gone once the constructor returns,
        // and each opening gets a fresh drive made from it. Capturing `this` means the ScanSetup
        // must not move.
        list->opener = [this, disc](const OpticalMedia&, std::string* error) -> std::unique_ptr<MmcTransport> {
            if (openFails) {
                if (error) *error = "no medium";
                return nullptr;
            }
            return std::make_unique<SimulatedMmcDrive>(disc);
        };
        app.optical.m_pOpticalDrives = list;
        app.optical.m_nSelectedOpticalDrive = 0;
        app.scan.m_nScanMode = SCAN_OPTICAL;
        // The found list keeps a scan mode of its own, so it is set together with the one in the
        // application state.
        FoundListOf(app).SetScanMode(SCAN_OPTICAL);
    }
};

TEST(OpticalScan, AudioDiscFillsTheFoundList) {
    ScanSetup s(DISC_KIND_AUDIO);
    RunOpticalScan(OpticalScanRequestOf(s.app), s.progress);
    EXPECT_EQ(s.app.optical.m_bAudioDisc, 1);
    // The flag is still up after the run has returned, so RunOpticalScan does not clear it and
    // whoever starts a scan has to reckon with that.
    EXPECT_EQ(s.app.scan.m_bScanRunning.load(), 1);
    EXPECT_EQ(s.app.optical.m_strOpticalRootName, "CD-ROM");
    ASSERT_TRUE(s.app.optical.m_pOpticalContext);
    const FoundList& found = FoundListOf(s.app);
    const std::vector<FoundHandle> items = ItemHandles(found);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(found.Name(items[0]), u"Audio CD");
    EXPECT_EQ(found.Name(items[1]), u"Session 1");
    for (int i = 0; i < 3; ++i) {
        const FoundItem t = found.Record(items[2 + i]);
        EXPECT_EQ(found.Name(items[2 + i]), Utf8ToUtf16(kTracks[i].title));
        EXPECT_EQ(t.size, uint64_t{kTracks[i].length} * kRawSector);
        EXPECT_EQ(t.start, kTracks[i].start);
    }
    // The context stays for the saver: its reader reads the tracks.
    const OpticalContext& ctx = *s.app.optical.m_pOpticalContext;
    ASSERT_TRUE(ctx.reader);
    std::vector<uint8_t> sector(kRawSector);
    // The return value is the number of sectors read. Sector 75 is the start of the third track,
    // so its pattern also shows that the reader addresses the disc and not a single track's file.
    ASSERT_EQ(ctx.reader->ReadRawAudioSectors(kTracks[2].start, 1, sector), 1);
    EXPECT_EQ(sector[100], Pcm(kTracks[2].start, 100));
}

TEST(OpticalScan, CueSheetOpenedAsAMedium) {
    // The test disc's tracks in one BIN file behind a CUE sheet with CD-Text.
    TempDir dir;
    std::ofstream bin(dir.path() / "disc.bin", std::ios::binary);
    std::string cue = "TITLE \"Sheet Album\"\nFILE \"disc.bin\" BINARY\n";
    for (int i = 0; i < 3; ++i) {
        const auto pcm = TrackPcm(kTracks[i]);
        bin.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
        // The tracks are written one after another, so a track's place in the file equals its disc
        // address. A minute has 75 * 60 = 4,500 sectors: sector 30 becomes 00:00:30 and sector 75
        // becomes 00:01:00.
        const uint32_t at = kTracks[i].start;  // INDEX times count from the file's start
        char line[160];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    TITLE \"%s\"\n    INDEX 01 %02u:%02u:%02u\n", i + 1,
                      kTracks[i].title, at / 4500, at / 75 % 60, at % 75);
        cue += line;
    }
    // This stream is a named variable, so it has to be closed by hand. Otherwise the last bytes
    // could still sit in its buffer when the sheet is opened and the file's size matters.
    bin.close();
    const auto sheet = dir.path() / "disc.cue";
    std::ofstream(sheet) << cue;

    AppState app;
    auto list = std::make_shared<OpticalDriveList>();
    std::string error;
    ASSERT_TRUE(AddImageMedium(*list, sheet.string(), &error)) << error;
    ASSERT_EQ(list->media.size(), 1u);
    // The type was not set by the test: it follows from the sheet, whose tracks are all AUDIO, and
    // it leads the scan to the track listing.
    ASSERT_EQ(list->media[0].diskType, DISC_KIND_AUDIO);
    list->selectedMedia = 0;
    app.optical.m_pOpticalDrives = list;
    app.scan.m_nScanMode = SCAN_OPTICAL;
    FoundListOf(app).SetScanMode(SCAN_OPTICAL);
    ScanProgressState progress;
    RunOpticalScan(OpticalScanRequestOf(app), progress);

    const FoundList& found = FoundListOf(app);
    const std::vector<FoundHandle> items = ItemHandles(found);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(found.Name(items[0]), u"Audio CD");
    const OpticalContext& ctx = *app.optical.m_pOpticalContext;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const FoundItem t = found.Record(items[2 + i]);
        EXPECT_EQ(found.Name(items[2 + i]), Utf8ToUtf16(kTracks[i].title));
        // Sheet times count from 0 and not from 00:02:00, so INDEX 01 00:00:00 must give sector 0
        // with no 150 taken off.
        EXPECT_EQ(t.start, kTracks[i].start);
        ASSERT_EQ(t.size, uint64_t{kTracks[i].length} * kRawSector);
        // Saved through the scan's reader, the track is its PCM.
        const auto wav = dir.path() / ("track" + std::to_string(i) + ".wav");
        uint64_t unread = 0;
        ASSERT_TRUE(WriteAudioTrackWav(*ctx.reader, static_cast<uint32_t>(t.start), t.size, wav.string(), unread));
        const auto file = ReadFile(wav);
        const auto pcm = TrackPcm(kTracks[i]);
        ASSERT_EQ(file.size(), kWavHeaderBytes + pcm.size());
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), file.begin() + kWavHeaderBytes));
    }
    // This is the TITLE line ahead of the first TRACK. Those after a TRACK line name that track.
    EXPECT_EQ(ctx.audio.albumTitle, "Sheet Album");
}

// A hidden track before track 1: the sheet's INDEX 00 at the file's head
// and INDEX 01 later. Past the 150 sectors of the pregap that lie before
// sector 0, the rest is read as the drive reads track 1's pregap and is
// listed as "Track 0" ahead of track 1, its bytes those of the file; a
// pregap of 150 sectors, or one in no file, is no track.
TEST(OpticalScan, HiddenTrackBeforeTrackOne) {
    struct Case {
        const char* what;
        const char* trackOne;   // track 1's gap and index lines
        uint32_t hiddenFrom;    // the file's first sector of the hidden track
        uint32_t hidden;        // sectors of the hidden track, 0: none
        uint32_t trackOneFile;  // track 1's first sector in the file
    };
    // INDEX 01 at ten seconds is file sector 750. The first 150 sectors lie before sector 0, which
    // leaves 600 for the hidden track, from file sector 150. Two seconds are just those 150, so
    // nothing remains. A PREGAP line adds time that has no bytes in the file, so track 1 begins at
    // file sector 0.
    const Case cases[] = {
        {"INDEX 00 at 0, INDEX 01 at 00:10:00", "INDEX 00 00:00:00\nINDEX 01 00:10:00\n", 150, 600, 750},
        {"a pregap of two seconds in the file", "INDEX 00 00:00:00\nINDEX 01 00:02:00\n", 0, 0, 150},
        {"a pregap in no file", "PREGAP 00:06:00\nINDEX 01 00:00:00\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        constexpr uint32_t kFileSectors = 1200;
        std::vector<uint8_t> bin(size_t{kFileSectors} * kRawSector);
        // At the same position, neighbouring sectors differ by 100 or by -151, so a track saved
        // one sector off cannot match by accident.
        for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i / kRawSector * 7 + i % 251 + 1);
        std::ofstream(dir.path() / "disc.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
        const auto sheet = dir.path() / "disc.cue";
        std::ofstream(sheet) << "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n" << c.trackOne
                             << "  TRACK 02 AUDIO\n    INDEX 01 00:14:00\n";

        AppState app;
        auto list = std::make_shared<OpticalDriveList>();
        std::string error;
        ASSERT_TRUE(AddImageMedium(*list, sheet.string(), &error)) << error;
        list->selectedMedia = 0;
        app.optical.m_pOpticalDrives = list;
        app.scan.m_nScanMode = SCAN_OPTICAL;
        FoundListOf(app).SetScanMode(SCAN_OPTICAL);
        ScanProgressState progress;
        RunOpticalScan(OpticalScanRequestOf(app), progress);

        const FoundList& found = FoundListOf(app);
        std::vector<std::u16string> names;
        std::vector<FoundItem> tracks;
        for (FoundHandle h : ItemHandles(found)) {
            // Leaves out the root and session folders, so that index 0 is the first track, hidden
            // or not.
            if (!(found.Record(h).attr & FOUND_ATTR_AUDIO_TRACK)) continue;
            names.push_back(found.Name(h));
            tracks.push_back(found.Record(h));
        }
        std::vector<std::u16string> want = {u"Track 1", u"Track 2"};
        if (c.hidden) want.insert(want.begin(), u"Track 0");
        // The indexes into `tracks` further down depend on this count, so a mismatch ends the test
        // here.
        ASSERT_EQ(names, want);
        const OpticalContext& ctx = *app.optical.m_pOpticalContext;
        // Each track saved through the scan's reader is its part of the file.
        const auto expect = [&](const FoundItem& t, uint32_t fileSector, uint32_t sectors, const char* name) {
            SCOPED_TRACE(name);
            // An ASSERT inside the lambda leaves the lambda alone, and the checks after the call
            // still run.
            ASSERT_EQ(t.size, uint64_t{sectors} * kRawSector);
            const auto wav = dir.path() / (std::string(name) + ".wav");
            uint64_t unread = 0;
            ASSERT_TRUE(WriteAudioTrackWav(*ctx.reader, static_cast<uint32_t>(t.start), t.size, wav.string(), unread));
            EXPECT_EQ(unread, 0u);
            const auto file = ReadFile(wav);
            ASSERT_EQ(file.size(), kWavHeaderBytes + t.size);
            EXPECT_TRUE(std::equal(file.begin() + kWavHeaderBytes, file.end(),
                                   bin.begin() + std::ptrdiff_t(size_t{fileSector} * kRawSector)));
        };
        if (c.hidden) {
            EXPECT_EQ(tracks[0].start, 0u);
            expect(tracks[0], c.hiddenFrom, c.hidden, "hidden");
        }
        // Track 2 starts at 00:14:00, file sector 1,050, and that is where track 1 ends. Its
        // length is therefore 300, 900 and 1,050 sectors in the three cases. A hidden track moves
        // it to index 1.
        expect(tracks[c.hidden ? 1 : 0], c.trackOneFile, 1050 - c.trackOneFile, "track 1");
    }
}

TEST(OpticalScan, OtherDiscsAndFailures) {
    {
        ScanSetup s(DISC_KIND_DATA);
        RunOpticalScan(OpticalScanRequestOf(s.app), s.progress);
        EXPECT_EQ(s.app.optical.m_bAudioDisc, 0);
        EXPECT_EQ(FoundListOf(s.app).Count(), 2u);  // the root and "Session 1"
        EXPECT_NE(s.app.m_log.LogText().find("Process completed"), std::string::npos);
    }
    {
        ScanSetup s(DISC_KIND_AUDIO);
        // Set after construction and before the run. The opener then returns no drive, and its
        // error text has to turn up in the log while the list stays empty.
        s.openFails = true;
        RunOpticalScan(OpticalScanRequestOf(s.app), s.progress);
        EXPECT_EQ(FoundListOf(s.app).Count(), 0u);
        EXPECT_NE(s.app.m_log.LogText().find("no medium"), std::string::npos);
    }
    {
        ScanSetup s(DISC_KIND_AUDIO);
        // The list holds a single medium at index 0, so 3 lies past its end. The scan has to
        // notice this before it creates a context.
        s.app.optical.m_nSelectedOpticalDrive = 3;  // no such drive
        RunOpticalScan(OpticalScanRequestOf(s.app), s.progress);
        EXPECT_FALSE(s.app.optical.m_pOpticalContext);
        EXPECT_NE(s.app.m_log.LogText().find("no optical medium"), std::string::npos);
    }
    {
        AppState app;
        ScanProgressState progress;
        // A default AppState has no drive list, so the scan must cope with a null pointer and not
        // just with a bad index.
        RunOpticalScan(OpticalScanRequestOf(app), progress);  // no drive list at all
        EXPECT_FALSE(app.optical.m_pOpticalContext);
    }
}

TEST(OpticalScan, RegistersWithTheScanWorker) {
    // Clears a runner that may already be registered in this process, so that the check below can
    // succeed just through RegisterOpticalScan.
    SetOpticalScanRunner({});
    RegisterOpticalScan();
    EXPECT_TRUE(static_cast<bool>(RegisteredOpticalScanRunner()));
    // The runner is global state, so it is cleared again and does not carry over into tests that
    // run later.
    SetOpticalScanRunner({});
}

}  // namespace
}  // namespace morvane::test
