// The simulated drive answers MMC commands as a real drive would: the
// information commands for each kind of disc, raw sectors made from stored
// user data, the sector reads with their refusals, CD-Text packs, and the
// failure knobs the other tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "optical/MmcCommands.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"

namespace morvane {
namespace {

using bytes::Be16;
using bytes::Be32;

// The byte at position i of the stored sector of `sector` in a pattern file.
uint8_t Pattern(uint32_t sector, size_t i, uint8_t seed) {
    // The i >> 8 term matters: i * 13 alone repeats after 256 bytes, so data shifted by a multiple
    // of 256 would compare equal without it. For sector 2, byte 300, seed 5: 14 + 3900 + 5 + 1 =
    // 3920, which the cast cuts to 80.
    return static_cast<uint8_t>(sector * 7 + i * 13 + seed + (i >> 8));
}

// A file of `sectors` stored sectors of `size` bytes in the pattern above.
std::string WritePattern(const std::filesystem::path& path, uint32_t sectors, size_t size, uint8_t seed) {
    // Widened to size_t before multiplying, so the byte count is not computed in 32 bits.
    std::vector<uint8_t> data(size_t{sectors} * size);
    for (uint32_t s = 0; s < sectors; ++s)
        for (size_t i = 0; i < size; ++i) data[s * size + i] = Pattern(s, i, seed);
    // The stream is a temporary, destroyed at the end of this statement. The data is therefore
    // flushed and the file closed before the path is handed to a drive.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path.string();
}

// Fills in the fields that a track here needs and leaves the others at their defaults. Tests that
// need a file offset, a raw layout, texts or recording addresses set them on the returned track.
SimulatedTrack Track(uint8_t session, SimTrackKind kind, uint32_t start, uint32_t length, std::string file) {
    SimulatedTrack t;
    t.session = session;
    t.kind = kind;
    t.start = start;
    t.length = length;
    t.file = std::move(file);
    return t;
}

// One command's outcome. After Send, data holds just the bytes the drive reported as transferred,
// so its size can be checked in place of the count.
struct Reply {
    MmcResult result;
    std::vector<uint8_t> data;
};

// Runs one command with a buffer whose size is independent of the allocation length in the command
// block, so a test can make either of them the limit. The 0xEE fill makes a byte that was counted
// as transferred but not written differ from the expected zeros and pattern data.
Reply Send(MmcTransport& drive, const Cdb& cdb, size_t bufferBytes) {
    Reply r;
    r.data.assign(bufferBytes, 0xEE);
    r.result = drive.Execute(cdb, r.data, kMmcInfoTimeoutMs);
    r.data.resize(r.result.transferred);
    return r;
}

// Checks a refusal by sense key and ASC; the ASCQ is not compared. A refused command must also
// report zero bytes, so a caller cannot take part of a failed read for data.
void ExpectRefused(const MmcResult& r, uint8_t key, uint8_t asc) {
    EXPECT_EQ(r.status, MmcStatus::CheckCondition);
    EXPECT_EQ(r.senseKey, key);
    EXPECT_EQ(r.asc, asc);
    EXPECT_EQ(r.transferred, 0u);
}

// Discs used across the tests, over files in a private folder.
class SimDriveTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests do not share this folder.
    // Within one test, calling a disc helper again rewrites the same file with the same bytes,
    // which leaves drives built earlier with valid contents.
    test::TempDir dir;
    std::string File(const char* name) { return (dir.path() / name).string(); }

    // One session with one Mode 1 track at LBA 0 to 39. LBA and sector number in the file are the
    // same, so tests compare directly with Pattern(lba, i, 1).
    SimulatedDisc DataCd() {
        SimulatedDisc d;
        d.tracks.push_back(Track(1, SimTrackKind::Mode1, 0, 40, WritePattern(File("data.bin"), 40, 2048, 1)));
        return d;
    }
    // Audio tracks 1-2 and a data track 3 in a second session (as on an enhanced CD).
    SimulatedDisc MixedCd() {
        SimulatedDisc d;
        // Both audio tracks read from this one file of 30 sectors: track 1 uses sectors 0 to 9,
        // track 2 sectors 10 to 29.
        const std::string pcm = WritePattern(File("audio.pcm"), 30, 2352, 2);
        d.tracks.push_back(Track(1, SimTrackKind::Audio, 0, 10, pcm));
        d.tracks.push_back(Track(1, SimTrackKind::Audio, 10, 20, pcm));
        // The offset is in bytes, not sectors: 10 * 2352 = 23520 is where track 2's first sector
        // is stored.
        d.tracks.back().fileOffset = 10 * 2352;
        // Track 2 ends at LBA 29 and this track begins at 11430, so LBAs 30 to 11429 belong to no
        // track. The out-of-range and track information tests rely on that gap.
        d.tracks.push_back(Track(2, SimTrackKind::Mode1, 11430, 25, WritePattern(File("s2.bin"), 25, 2048, 3)));
        return d;
    }
    // Four tracks of 20 sectors, one per sector kind, each with its own file and seed (4 to 7).
    // Because all have the same length, lba % 20 is the sector within the track's file; tests use
    // that formula, so changing a length breaks their expected data. Form 2 sectors are stored
    // with 2324 user bytes.
    SimulatedDisc ModesCd() {
        SimulatedDisc d;
        d.tracks.push_back(Track(1, SimTrackKind::Mode1, 0, 20, WritePattern(File("m1.bin"), 20, 2048, 4)));
        d.tracks.push_back(Track(1, SimTrackKind::Mode2Form1, 20, 20, WritePattern(File("f1.bin"), 20, 2048, 5)));
        d.tracks.push_back(Track(1, SimTrackKind::Mode2Form2, 40, 20, WritePattern(File("f2.bin"), 20, 2324, 6)));
        d.tracks.push_back(Track(1, SimTrackKind::Audio, 60, 20, WritePattern(File("a.pcm"), 20, 2352, 7)));
        return d;
    }
};

TEST_F(SimDriveTest, InformationAnswersForEachKindOfDisc) {
    // One disc and the answers it must give. A tocLastTrack of 0 marks a disc whose table of
    // contents is refused rather than empty.
    struct Case {
        const char* name;
        SimulatedDisc disc;
        uint32_t capacityLastLba;
        uint8_t sessions, firstTrackOfLastSession, lastTrackOfLastSession;
        uint8_t tocLastTrack;
        uint32_t leadOut;
        uint8_t firstTrackDataMode;  // READ TRACK INFORMATION byte 6
        bool readCd;                 // READ CD supported (CD profiles)
    };
    SimulatedDisc dvd = DataCd();
    dvd.profile = 0x10;
    dvd.tracks[0].kind = SimTrackKind::Mode2Form1;  // a DVD has no CD modes: reported as 1
    SimulatedDisc bd = DataCd();
    bd.profile = 0x40;
    // A disc without tracks. It still answers READ CAPACITY and DISC INFORMATION, the latter with
    // one session and track 1 as both first and last, while the commands that need a track are
    // refused.
    SimulatedDisc blank;
    blank.profile = 0x09;
    blank.discStatus = 0;
    blank.lastSessionState = 0;
    SimulatedDisc shrunk = DataCd();
    // Overrides what READ CAPACITY says and nothing else: the lead-out in the table of contents
    // stays at 40, as the last case expects.
    shrunk.capacityLastLba = 0;
    const std::vector<Case> cases{
        {"data CD", DataCd(), 39, 1, 1, 1, 1, 40, 1, true},
        {"audio + data, two sessions", MixedCd(), 11454, 2, 3, 3, 3, 11455, 0x0F, true},
        {"CD modes", ModesCd(), 79, 1, 1, 4, 4, 80, 1, true},
        {"DVD", dvd, 39, 1, 1, 1, 1, 40, 1, false},
        {"BD", bd, 39, 1, 1, 1, 1, 40, 1, false},
        {"blank CD-R", blank, 0, 1, 1, 1, 0, 0, 0, true},
        {"capacity given", shrunk, 0, 1, 1, 1, 1, 40, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedMmcDrive drive(c.disc);

        // READ CAPACITY gives the last address, not the number of sectors. For the 40-sector data
        // CD that is 39, while the lead-out below is 40, the first address after the track.
        Reply cap = Send(drive, ReadCapacityCdb(), 8);
        ASSERT_TRUE(cap.result.Ok());
        ASSERT_EQ(cap.data.size(), 8u);
        EXPECT_EQ(Be32(cap.data, 0), c.capacityLastLba);
        EXPECT_EQ(Be32(cap.data, 4), 2048u);

        Reply info = Send(drive, ReadDiscInformationCdb(kDiscInfoBytes), kDiscInfoBytes);
        ASSERT_TRUE(info.result.Ok());
        ASSERT_EQ(info.data.size(), 34u);
        // The length field leaves out its own two bytes: 34 - 2 = 32.
        EXPECT_EQ(Be16(info.data, 0), 32u);
        // Byte 2 packs several fields: bits 0-1 are the disc status and bits 2-3 the state of the
        // last session.
        EXPECT_EQ(info.data[2] & 3, c.disc.discStatus);
        EXPECT_EQ((info.data[2] >> 2) & 3, c.disc.lastSessionState);
        EXPECT_EQ(info.data[4], c.sessions);
        EXPECT_EQ(info.data[5], c.firstTrackOfLastSession);
        EXPECT_EQ(info.data[6], c.lastTrackOfLastSession);

        Reply toc = Send(drive, ReadTocCdb(TOC_FORMAT_TOC, false, 1, kTocBytes), kTocBytes);
        if (c.tocLastTrack == 0) {
            ExpectRefused(toc.result, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        } else {
            ASSERT_TRUE(toc.result.Ok());
            EXPECT_EQ(toc.data[3], c.tocLastTrack);
            // The lead-out entry follows the track entries, after a 4-byte header and 8 bytes per
            // track. With three tracks it begins at 4 + 24 = 28 and the answer is 36 bytes long.
            // This holds because the list is asked for from track 1.
            const size_t leadOut = 4 + 8 * size_t{c.tocLastTrack};
            ASSERT_EQ(toc.data.size(), leadOut + 8);
            EXPECT_EQ(toc.data[leadOut + 2], TOC_LEAD_OUT_TRACK);
            EXPECT_EQ(Be32(toc.data, leadOut + 4), c.leadOut);
        }

        Reply track = Send(drive, ReadTrackInformationCdb(TRACK_INFO_BY_TRACK, 1, kTrackInfoBytes), kTrackInfoBytes);
        if (c.disc.tracks.empty()) {
            ExpectRefused(track.result, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        } else {
            ASSERT_TRUE(track.result.Ok());
            // The low four bits hold the data mode. Audio has none and is reported as 0x0F.
            EXPECT_EQ(track.data[6] & 0x0F, c.firstTrackDataMode);
        }

        // Two different refusals are told apart here. A DVD or BD profile rejects the opcode
        // itself, though sector 0 exists; a blank CD knows the command but has no sector 0, so the
        // address is out of range.
        Reply cd = Send(drive, ReadCdCdb(0, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), kRawSector);
        if (!c.readCd) ExpectRefused(cd.result, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        else if (c.disc.tracks.empty()) ExpectRefused(cd.result, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        else EXPECT_EQ(cd.data.size(), kRawSector);
    }
}

TEST_F(SimDriveTest, DiscInformationCarriesErasableAndStates) {
    SimulatedDisc d = DataCd();
    d.erasable = true;
    d.discStatus = 1;
    d.lastSessionState = 1;
    SimulatedMmcDrive drive(d);
    Reply info = Send(drive, ReadDiscInformationCdb(kDiscInfoBytes), kDiscInfoBytes);
    ASSERT_TRUE(info.result.Ok());
    // Erasable is bit 4, the session state 1 is shifted to bit 2 and the disc status 1 is bit 0,
    // so the byte is 0x15.
    EXPECT_EQ(info.data[2], 0x10 | 1 << 2 | 1);
}

TEST_F(SimDriveTest, TocInMsfAndLbaFormFromTheAskedTrack) {
    SimulatedMmcDrive drive(MixedCd());
    // Starting track 0 gives the whole list, beginning with track 1.
    Reply msf = Send(drive, ReadTocCdb(TOC_FORMAT_TOC, true, 0, kTocBytes), kTocBytes);
    ASSERT_TRUE(msf.result.Ok());
    ASSERT_EQ(msf.data.size(), 4u + 4 * 8);
    EXPECT_EQ(Be16(msf.data, 0), msf.data.size() - 2);
    EXPECT_EQ(msf.data[2], 1);
    EXPECT_EQ(msf.data[3], 3);
    // adrControl has the ADR value 1 in its high half and the control bits in its low half: 0 for
    // audio, 4 for data. The lead-out takes the control bits of the last track, here data.
    struct Entry {
        uint8_t adrControl, number, m, s, f;
    };
    // LBA + 150 in minutes, seconds and frames: 150 = 0:02:00, 160 = 0:02:10,
    // 11580 = 2:34:30, lead-out 11605 = 2:34:55.
    const std::array<Entry, 4> want{
        {{0x10, 1, 0, 2, 0}, {0x10, 2, 0, 2, 10}, {0x14, 3, 2, 34, 30}, {0x14, 0xAA, 2, 34, 55}}};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t at = 4 + 8 * i;
        EXPECT_EQ(msf.data[at + 1], want[i].adrControl);
        EXPECT_EQ(msf.data[at + 2], want[i].number);
        // An MSF address fills four bytes, the first of them zero. In LBA form the same four bytes
        // are one big-endian number.
        EXPECT_EQ(msf.data[at + 4], 0);
        EXPECT_EQ(msf.data[at + 5], want[i].m);
        EXPECT_EQ(msf.data[at + 6], want[i].s);
        EXPECT_EQ(msf.data[at + 7], want[i].f);
    }

    Reply lba = Send(drive, ReadTocCdb(TOC_FORMAT_TOC, false, 2, kTocBytes), kTocBytes);
    ASSERT_TRUE(lba.result.Ok());
    ASSERT_EQ(lba.data.size(), 4u + 3 * 8);  // tracks 2, 3 and the lead-out
    // Byte 6 is the track number of the first entry (header 4, plus 2), so the list begins at the
    // asked track. Addresses lie 4 bytes into each entry, at 8, 16 and 24.
    EXPECT_EQ(lba.data[6], 2);
    EXPECT_EQ(Be32(lba.data, 8), 10u);
    EXPECT_EQ(Be32(lba.data, 16), 11430u);
    EXPECT_EQ(Be32(lba.data, 24), 11455u);

    // The lead-out number is accepted as a starting track and gives a header and one entry, 4 + 8
    // = 12 bytes. Track 4 below lies past the last track and is refused.
    Reply leadOutOnly = Send(drive, ReadTocCdb(TOC_FORMAT_TOC, false, TOC_LEAD_OUT_TRACK, kTocBytes), kTocBytes);
    ASSERT_TRUE(leadOutOnly.result.Ok());
    EXPECT_EQ(leadOutOnly.data.size(), 12u);
    ExpectRefused(Send(drive, ReadTocCdb(TOC_FORMAT_TOC, false, 4, kTocBytes), kTocBytes).result, SENSE_ILLEGAL_REQUEST,
                  ASC_INVALID_FIELD_IN_CDB);

    // The allocation length cuts the answer; the length field still tells the whole.
    Reply cut = Send(drive, ReadTocCdb(TOC_FORMAT_TOC, false, 1, 2), kTocBytes);
    ASSERT_TRUE(cut.result.Ok());
    ASSERT_EQ(cut.data.size(), 2u);
    // 34 is the full list of three tracks and the lead-out, 4 + 4 * 8 = 36, less the field's own
    // two bytes. A caller can thus ask for 2 bytes to learn how large a buffer it needs.
    EXPECT_EQ(Be16(cut.data, 0), 34u);
}

TEST_F(SimDriveTest, SessionTocNamesTheLastSessionsFirstTrack) {
    SimulatedMmcDrive drive(MixedCd());
    Reply r = Send(drive, ReadTocCdb(TOC_FORMAT_SESSIONS, true, 0, 12), 12);
    ASSERT_TRUE(r.result.Ok());
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(Be16(r.data, 0), 10u);
    // In this format bytes 2 and 3 are the first and last session numbers, not track numbers as in
    // the plain table of contents.
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 2);
    // The single entry describes track 3, the first track of session 2: a data track, hence
    // control 4.
    EXPECT_EQ(r.data[5], 0x14);
    EXPECT_EQ(r.data[6], 3);
    EXPECT_EQ(r.data[9], 2);  // 11430 + 150 = 2:34:30
    EXPECT_EQ(r.data[10], 34);
    EXPECT_EQ(r.data[11], 30);
}

TEST_F(SimDriveTest, TrackInformationByTrackAndBySession) {
    SimulatedDisc d = MixedCd();
    // The next writable address 11460 is deliberately not the track's end (11430 + 25 = 11455):
    // the test shows that the drive reports the value it was given and does not work it out.
    d.tracks[2].nwaValid = true;
    d.tracks[2].nextWritable = 11460;
    d.tracks[2].lraValid = true;
    d.tracks[2].lastRecorded = 11454;
    SimulatedMmcDrive drive(d);
    // Rows with ok false leave the remaining fields zero; they are not compared, since a refusal
    // carries no data.
    struct Case {
        uint8_t type;
        uint32_t number;
        bool ok;
        uint8_t track, session, trackMode, dataMode, validBits;
        uint32_t start, size, nwa, lra;
    };
    const std::vector<Case> cases{
        {TRACK_INFO_BY_TRACK, 1, true, 1, 1, 0x00, 0x0F, 0, 0, 10, 0, 0},
        {TRACK_INFO_BY_TRACK, 3, true, 3, 2, 0x04, 1, 3, 11430, 25, 11460, 11454},
        {TRACK_INFO_BY_SESSION, 1, true, 1, 1, 0x00, 0x0F, 0, 0, 10, 0, 0},  // a session's first track
        {TRACK_INFO_BY_SESSION, 2, true, 3, 2, 0x04, 1, 3, 11430, 25, 11460, 11454},
        {0, 15, true, 2, 1, 0x00, 0x0F, 0, 10, 20, 0, 0},  // by LBA: the track holding it
        {TRACK_INFO_BY_TRACK, 4, false},
        {TRACK_INFO_BY_TRACK, 0, false},
        {TRACK_INFO_BY_SESSION, 3, false},
        {0, 500, false},  // between the sessions
    };
    for (const Case& c : cases) {
        // The type is turned into an int because a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << int{c.type} << "/" << c.number);
        Reply r = Send(drive, ReadTrackInformationCdb(c.type, c.number, kTrackInfoBytes), kTrackInfoBytes);
        if (!c.ok) {
            ExpectRefused(r.result, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
            continue;
        }
        ASSERT_TRUE(r.result.Ok());
        ASSERT_EQ(r.data.size(), 48u);
        EXPECT_EQ(Be16(r.data, 0), 46u);
        EXPECT_EQ(r.data[2], c.track);
        EXPECT_EQ(r.data[3], c.session);
        EXPECT_EQ(r.data[5], c.trackMode);
        EXPECT_EQ(r.data[6], c.dataMode);
        // Two validity bits, one for the next writable address and one for the last recorded
        // address. Both set give 3; with neither set the address fields must read 0, as for tracks
        // 1 and 2.
        EXPECT_EQ(r.data[7], c.validBits);
        EXPECT_EQ(Be32(r.data, 8), c.start);
        EXPECT_EQ(Be32(r.data, 12), c.nwa);
        // The size is that of the track, even when asked by session: session 1 has 30 sectors but
        // the answer for its first track is 10.
        EXPECT_EQ(Be32(r.data, 24), c.size);
        EXPECT_EQ(Be32(r.data, 28), c.lra);
    }
}

TEST_F(SimDriveTest, ConfigurationListsProfilesWithTheCurrentOne) {
    for (uint16_t profile : {uint16_t{0x08}, uint16_t{0x0A}, uint16_t{0x10}, uint16_t{0x43}, uint16_t{0x51}}) {
        SCOPED_TRACE(profile);
        SimulatedDisc d = DataCd();
        d.profile = profile;
        SimulatedMmcDrive drive(d);
        Reply r = Send(drive, GetConfigurationCdb(kConfigurationBytes), kConfigurationBytes);
        ASSERT_TRUE(r.result.Ok());
        ASSERT_GE(r.data.size(), 16u);
        // This length field is four bytes wide and leaves itself out, hence - 4 and not - 2 as in
        // the disc and track answers.
        EXPECT_EQ(Be32(r.data, 0), r.data.size() - 4);
        EXPECT_EQ(Be16(r.data, 6), profile);
        EXPECT_EQ(Be16(r.data, 8), 0u);  // feature 0: the profile list
        // After the 8-byte header comes a 4-byte feature header whose last byte counts the bytes
        // of the profile list. The list begins at 12 and ends the answer.
        const size_t listBytes = r.data[11];
        // These checks stop the test before the loop, which steps by 4 and reads byte at + 2: a
        // length that is not a multiple of 4 could take it past the end.
        ASSERT_NE(listBytes, 0u);
        ASSERT_EQ(listBytes % 4, 0u);
        ASSERT_EQ(r.data.size(), 12 + listBytes);
        int currentMarks = 0;
        for (size_t at = 12; at < r.data.size(); at += 4)
            if (r.data[at + 2] & 1) {
                // Bit 0 of an entry's third byte marks the profile as current. Counting the marks
                // catches a list that marks none or several.
                ++currentMarks;
                EXPECT_EQ(Be16(r.data, at), profile);
            }
        EXPECT_EQ(currentMarks, 1);
    }
    SimulatedDisc d = DataCd();
    // Without configuration support the drive refuses the opcode, just as it does a command it
    // does not know.
    d.configurationSupported = false;
    SimulatedMmcDrive drive(d);
    ExpectRefused(Send(drive, GetConfigurationCdb(kConfigurationBytes), kConfigurationBytes).result,
                  SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
}

TEST_F(SimDriveTest, RawSectorsAreMadeFromUserData) {
    SimulatedMmcDrive drive(ModesCd());
    // userOffset is where the payload begins: 12 sync bytes and a 4-byte header make 16 for Mode
    // 1, and Mode 2 adds an 8-byte sub-header, giving 24. submode is ignored for Mode 1.
    struct Case {
        const char* name;
        uint32_t lba;
        uint8_t mode, submode;
        size_t userOffset, userBytes;
        uint8_t seed;
    };
    // LBA 25 + 150 = 175 = 0:02:25; LBA 47 + 150 = 197 = 0:02:47.
    const std::vector<Case> cases{
        {"Mode 1", 5, 1, 0, 16, 2048, 4},
        {"Mode 2 Form 1", 25, 2, 0x08, 24, 2048, 5},
        {"Mode 2 Form 2", 47, 2, 0x28, 24, 2324, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = Send(drive, ReadCdCdb(c.lba, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), kRawSector);
        ASSERT_TRUE(r.result.Ok());
        ASSERT_EQ(r.data.size(), kRawSector);
        const std::vector<uint8_t> sync{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        EXPECT_TRUE(std::equal(sync.begin(), sync.end(), r.data.begin()));
        const Msf m = LbaToMsf(c.lba);
        // The header holds the sector's own address, with the 150 frames added and each part in
        // BCD.
        EXPECT_EQ(r.data[12], ToBcd(m.minute));
        EXPECT_EQ(r.data[13], ToBcd(m.second));
        EXPECT_EQ(r.data[14], ToBcd(m.frame));
        // Written as literals so that an error shared by LbaToMsf or ToBcd and the drive does not
        // go unnoticed. LBA 5 + 150 = 155 is 0:02:05.
        EXPECT_EQ(r.data[14], c.lba == 5 ? 0x05 : c.lba == 25 ? 0x25 : 0x47);
        EXPECT_EQ(r.data[15], c.mode);
        if (c.mode == 2) {
            // The four sub-header bytes are stored twice, at 16 and again at 20; byte 2 of each
            // copy is the submode, where 0x20 marks Form 2.
            const std::vector<uint8_t> sub{0, 0, c.submode, 0};
            EXPECT_TRUE(std::equal(sub.begin(), sub.end(), r.data.begin() + 16));
            EXPECT_TRUE(std::equal(sub.begin(), sub.end(), r.data.begin() + 20));
        }
        const uint32_t inTrack = c.lba % 20;
        for (size_t i = 0; i < c.userBytes; ++i) ASSERT_EQ(r.data[c.userOffset + i], Pattern(inTrack, i, c.seed)) << i;
        // The bytes after the payload stay zero: no error detection or correction codes are
        // computed. In a 2352-byte sector that is 288 bytes for Mode 1, 280 for Form 1 and 4 for
        // Form 2.
        EXPECT_TRUE(std::all_of(r.data.begin() + static_cast<long>(c.userOffset + c.userBytes), r.data.end(),
                                [](uint8_t b) { return b == 0; }));

        // User data only: the payload alone.
        Reply user = Send(drive, ReadCdCdb(c.lba, 1, READ_CD_ANY_TYPE, READ_CD_USER_DATA), kRawSector);
        ASSERT_TRUE(user.result.Ok());
        // The payload size follows the sector kind, so a Form 2 sector gives 2324 bytes here, not
        // 2048.
        ASSERT_EQ(user.data.size(), c.userBytes);
        EXPECT_TRUE(std::equal(user.data.begin(), user.data.end(), r.data.begin() + static_cast<long>(c.userOffset)));
    }
    // An audio sector has no sync or header, so the whole sector is the stored data. LBAs 61 and
    // 62 are sectors 1 and 2 of the track that starts at 60.
    Reply audio = Send(drive, ReadCdCdb(61, 2, READ_CD_CDDA, READ_CD_WHOLE_SECTOR), 2 * kRawSector);
    ASSERT_TRUE(audio.result.Ok());
    ASSERT_EQ(audio.data.size(), 2 * kRawSector);
    for (size_t i = 0; i < 2 * kRawSector; ++i)
        ASSERT_EQ(audio.data[i], Pattern(static_cast<uint32_t>(1 + i / kRawSector), i % kRawSector, 7)) << i;
}

TEST_F(SimDriveTest, ReadCdChecksTheExpectedSectorType) {
    SimulatedMmcDrive drive(ModesCd());
    // expected is the sector type code of the command: 2 is Mode 1, 4 is Mode 2 Form 1 and 5 is
    // Mode 2 Form 2. A sector of another type is refused, even though its address is valid.
    struct Case {
        uint8_t expected;
        uint32_t lba;
        bool ok;
    };
    const std::vector<Case> cases{
        {READ_CD_CDDA, 65, true},
        {READ_CD_CDDA, 5, false},
        {2, 5, true},
        {2, 25, false},
        {4, 25, true},
        {4, 45, false},
        {5, 45, true},
        {5, 65, false},
        {READ_CD_ANY_TYPE, 45, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.expected} << " at " << c.lba);
        Reply r = Send(drive, ReadCdCdb(c.lba, 1, c.expected, READ_CD_WHOLE_SECTOR), kRawSector);
        if (c.ok) EXPECT_EQ(r.data.size(), kRawSector);
        else ExpectRefused(r.result, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
    }
}

TEST_F(SimDriveTest, Read10DeliversCookedDataOfDataSectorsOnly) {
    SimulatedMmcDrive drive(ModesCd());
    // The read crosses a track boundary: LBAs 18 and 19 come from the end of the first file, 20
    // and 21 from the start of the second. That is why the expected seed changes at 20.
    Reply ok = Send(drive, Read10Cdb(18, 4), 4 * 2048);  // Mode 1 then Mode 2 Form 1
    ASSERT_TRUE(ok.result.Ok());
    ASSERT_EQ(ok.data.size(), 4u * 2048);
    for (size_t i = 0; i < ok.data.size(); ++i) {
        const uint32_t lba = static_cast<uint32_t>(18 + i / 2048);
        ASSERT_EQ(ok.data[i], Pattern(lba % 20, i % 2048, lba < 20 ? 4 : 5)) << i;
    }
    // Audio (65) and Form 2 (45) sectors have no 2048-byte form and are refused for their mode; 80
    // is the first address after the last track and is refused for its address.
    ExpectRefused(Send(drive, Read10Cdb(65, 1), 2048).result, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
    ExpectRefused(Send(drive, Read10Cdb(45, 1), 2048).result, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
    ExpectRefused(Send(drive, Read10Cdb(80, 1), 2048).result, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    // A count of zero is a valid command that moves no data, not an error.
    Reply none = Send(drive, Read10Cdb(3, 0), 2048);
    EXPECT_TRUE(none.result.Ok());
    EXPECT_EQ(none.data.size(), 0u);

    // On a DVD every sector is a 2048-byte block.
    SimulatedDisc dvd = DataCd();
    dvd.profile = 0x10;
    SimulatedMmcDrive dvdDrive(dvd);
    Reply block = Send(dvdDrive, Read10Cdb(39, 1), 2048);
    ASSERT_EQ(block.data.size(), 2048u);
    EXPECT_EQ(block.data[100], Pattern(39, 100, 1));
}

TEST_F(SimDriveTest, SectorsOutsideTracksAreOutOfRange) {
    SimulatedMmcDrive drive(MixedCd());
    // The edges of the gap and of the disc: the first address after session 1, the last before
    // session 2, the lead-out, and an address near the 32-bit limit.
    for (uint32_t lba : {30u, 11429u, 11455u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(lba);
        ExpectRefused(Send(drive, ReadCdCdb(lba, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), kRawSector).result,
                      SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    }
    // A read that runs from the last track into the lead-out fails whole.
    ExpectRefused(Send(drive, ReadCdCdb(11450, 10, READ_CD_ANY_TYPE, READ_CD_USER_DATA), 10 * 2048).result,
                  SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
}

TEST_F(SimDriveTest, FailingSectorFailsEveryKindOfReadWhole) {
    SimulatedDisc d = DataCd();
    d.failingSectors = {12};
    SimulatedMmcDrive drive(d);
    // Room for eight sectors, so the buffer is not what limits the reads below, except where a
    // shorter part of it is passed.
    std::vector<uint8_t> buf(8 * 2048, 0x5A);
    // The read covers sectors 10 to 13. Sectors 10 and 11 come before the bad one, yet nothing is
    // reported as transferred.
    ExpectRefused(drive.Execute(ReadCdCdb(10, 4, READ_CD_ANY_TYPE, READ_CD_USER_DATA), buf, kMmcReadTimeoutMs),
                  SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
    ExpectRefused(drive.Execute(Read10Cdb(12, 1), buf, kMmcReadTimeoutMs), SENSE_MEDIUM_ERROR,
                  ASC_UNRECOVERED_READ_ERROR);
    // ReadCooked takes a byte offset. Eight sectors from sector 8 on are 8 to 15, which takes in
    // sector 12.
    ExpectRefused(drive.ReadCooked(8 * 2048, buf), SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
    // Sectors beyond what the buffer takes are checked too.
    ExpectRefused(drive.Execute(Read10Cdb(0, 20), std::span<uint8_t>(buf).first(2048), kMmcReadTimeoutMs),
                  SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
    // The largest 24-bit count, starting just after the bad sector: the end lies beyond the disc,
    // so the answer is the address error and not a medium error.
    ExpectRefused(drive.Execute(ReadCdCdb(13, 0xFFFFFF, READ_CD_ANY_TYPE, READ_CD_USER_DATA), buf, kMmcReadTimeoutMs),
                  SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    // Sectors around the bad one read.
    EXPECT_EQ(drive.Execute(Read10Cdb(10, 2), buf, kMmcReadTimeoutMs).transferred, 4096u);
    EXPECT_EQ(drive.ReadCooked(13 * 2048, buf).transferred, buf.size());
}

TEST_F(SimDriveTest, CookedReadsAreBlockDeviceReads) {
    SimulatedMmcDrive drive(DataCd());
    // The length need not be a whole number of sectors: the last 100 bytes are the beginning of a
    // fourth sector. The offset, by contrast, must be a multiple of 2048, as the refusal at offset
    // 100 shows.
    std::vector<uint8_t> buf(3 * 2048 + 100);
    MmcResult r = drive.ReadCooked(5 * 2048, buf);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.transferred, buf.size());
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], Pattern(static_cast<uint32_t>(5 + i / 2048), i % 2048, 1));
    // At the end of the medium a read is short, then empty.
    r = drive.ReadCooked(38 * 2048, buf);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.transferred, 2u * 2048);
    r = drive.ReadCooked(40 * 2048, buf);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.transferred, 0u);
    // Offset 2^60 is sector 2^49, which does not fit in 32 bits. Its low 32 bits are zero, so a
    // narrowing cast before the range check would return sector 0 instead of nothing.
    r = drive.ReadCooked(uint64_t{1} << 60, buf);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.transferred, 0u);
    ExpectRefused(drive.ReadCooked(100, buf), SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    // Audio sectors have no cooked form.
    SimulatedMmcDrive audio(MixedCd());
    ExpectRefused(audio.ReadCooked(0, buf), SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
}

TEST_F(SimDriveTest, RawTracksReturnTheStoredSectors) {
    // Two stored raw Mode 2 sectors: Form 1 then Form 2 (sub-header bit 5).
    std::vector<uint8_t> raw(2 * kRawSector);
    // The fill puts no valid sync pattern or address in the sectors. Comparing the whole sector
    // therefore shows that stored raw data is handed out as it is, not built again from its
    // payload.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31);
    for (size_t s = 0; s < 2; ++s) {
        // Byte 15 is the mode. Bytes 18 and 22 are the submode in the two copies of the
        // sub-header, set alike.
        raw[s * kRawSector + 15] = 2;
        raw[s * kRawSector + 18] = s == 0 ? 0x08 : 0x28;
        raw[s * kRawSector + 22] = raw[s * kRawSector + 18];
    }
    const std::string path = File("raw.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<long>(raw.size()));
    SimulatedDisc d;
    // The track is declared as Form 1 though its second sector is Form 2. The checks below need
    // the form to be taken from each sector's sub-header, not from the track.
    d.tracks.push_back(Track(1, SimTrackKind::Mode2Form1, 0, 2, path));
    d.tracks[0].layout = SimSectorLayout::Raw2352;
    SimulatedMmcDrive drive(d);

    Reply whole = Send(drive, ReadCdCdb(0, 2, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), 2 * kRawSector);
    ASSERT_TRUE(whole.result.Ok());
    EXPECT_EQ(whole.data, raw);
    Reply user = Send(drive, ReadCdCdb(0, 2, READ_CD_ANY_TYPE, READ_CD_USER_DATA), 2 * kRawSector);
    // One read can thus return payloads of different sizes, packed without padding: the Form 2
    // data starts at 2048.
    ASSERT_EQ(user.data.size(), 2048u + 2324u);
    EXPECT_TRUE(std::equal(user.data.begin(), user.data.begin() + 2048, raw.begin() + 24));
    EXPECT_TRUE(std::equal(user.data.begin() + 2048, user.data.end(), raw.begin() + kRawSector + 24));
    Reply form1 = Send(drive, Read10Cdb(0, 1), 2048);
    ASSERT_TRUE(form1.result.Ok());
    EXPECT_TRUE(std::equal(form1.data.begin(), form1.data.end(), raw.begin() + 24));
    // Sector 1 is refused in both ways of asking for Form 1 data, by READ(10) and by READ CD with
    // expected type 4.
    ExpectRefused(Send(drive, Read10Cdb(1, 1), 2048).result, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_MODE_FOR_TRACK);
    ExpectRefused(Send(drive, ReadCdCdb(1, 1, 4, READ_CD_USER_DATA), kRawSector).result, SENSE_ILLEGAL_REQUEST,
                  ASC_ILLEGAL_MODE_FOR_TRACK);
}

TEST_F(SimDriveTest, BufferShorterThanTheAnswerGetsItsFirstBytes) {
    SimulatedMmcDrive drive(MixedCd());
    struct Case {
        const char* name;
        Cdb cdb;
    };
    const std::vector<Case> cases{
        {"TOC", ReadTocCdb(TOC_FORMAT_TOC, true, 1, kTocBytes)},
        {"configuration", GetConfigurationCdb(kConfigurationBytes)},
        {"capacity", ReadCapacityCdb()},
        {"READ CD", ReadCdCdb(0, 3, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR)},
        {"READ(10)", Read10Cdb(11430, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Large enough for the three whole sectors of the READ CD case.
        std::vector<uint8_t> full(3 * kRawSector);
        MmcResult whole = drive.Execute(c.cdb, full, kMmcInfoTimeoutMs);
        ASSERT_TRUE(whole.Ok());
        // The answer must be longer than the 7 bytes allowed later, or the second call would cut
        // nothing. READ CAPACITY, with 8 bytes, just meets this.
        ASSERT_GT(whole.transferred, 7u);
        // The drive is given the first 7 bytes; the 16 after them must keep 0xC3, which shows that
        // it writes nothing past the end of its buffer. The cut answer still counts as a success.
        std::vector<uint8_t> guarded(7 + 16, 0xC3);  // 7 bytes of buffer, then a guard
        MmcResult cut = drive.Execute(c.cdb, std::span<uint8_t>(guarded).first(7), kMmcInfoTimeoutMs);
        ASSERT_TRUE(cut.Ok());
        EXPECT_EQ(cut.transferred, 7u);
        EXPECT_TRUE(std::equal(guarded.begin(), guarded.begin() + 7, full.begin()));
        EXPECT_TRUE(std::all_of(guarded.begin() + 7, guarded.end(), [](uint8_t b) { return b == 0xC3; }));
    }
}

TEST_F(SimDriveTest, FailureKnobs) {
    // Two information commands and two reads, so that a knob is seen to act on both kinds.
    const std::vector<Cdb> commands{ReadCapacityCdb(), ReadTocCdb(TOC_FORMAT_TOC, true, 1, kTocBytes),
                                    ReadCdCdb(0, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), Read10Cdb(0, 1)};
    std::vector<uint8_t> buf(kRawSector);
    {
        SimulatedDisc d = DataCd();
        d.noAnswer = true;
        SimulatedMmcDrive drive(d);
        for (const Cdb& cdb : commands) {
            MmcResult r = drive.Execute(cdb, buf, kMmcReadTimeoutMs);
            EXPECT_EQ(r.status, MmcStatus::Timeout);
            EXPECT_EQ(r.transferred, 0u);
        }
        EXPECT_EQ(drive.ReadCooked(0, buf).status, MmcStatus::Timeout);
        // The count equals the Execute calls alone: the cooked read just before it is not a
        // command and adds no opcode.
        EXPECT_EQ(drive.Opcodes().size(), commands.size());  // still logged
    }
    {
        SimulatedDisc d = DataCd();
        // Five bytes is less than the shortest answer here, the 8 bytes of READ CAPACITY, so all
        // the commands are cut. The status stays good, as it would from a drive that stops early.
        d.shortAnswerBytes = 5;
        SimulatedMmcDrive drive(d);
        for (const Cdb& cdb : commands) {
            MmcResult r = drive.Execute(cdb, buf, kMmcReadTimeoutMs);
            EXPECT_TRUE(r.Ok());
            EXPECT_EQ(r.transferred, 5u);
        }
        EXPECT_EQ(drive.ReadCooked(0, buf).transferred, 5u);
    }
    {
        SimulatedDisc d = DataCd();
        d.removeMediumAfterReads = 2;
        SimulatedMmcDrive drive(d);
        // A READ(10) and a cooked read both count towards the limit of two. After them the
        // information commands also find no medium.
        EXPECT_TRUE(drive.Execute(Read10Cdb(0, 1), buf, kMmcReadTimeoutMs).Ok());
        EXPECT_TRUE(drive.ReadCooked(2048, buf).Ok());
        for (const Cdb& cdb : commands)
            ExpectRefused(drive.Execute(cdb, buf, kMmcReadTimeoutMs), SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        ExpectRefused(drive.ReadCooked(0, buf), SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        // Information commands alone never remove it.
        SimulatedDisc e = DataCd();
        e.removeMediumAfterReads = 1;
        SimulatedMmcDrive other(e);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(other.Execute(ReadCapacityCdb(), buf, kMmcInfoTimeoutMs).Ok());
    }
}

TEST_F(SimDriveTest, UnknownCommandsAreRefused) {
    SimulatedMmcDrive drive(DataCd());
    std::vector<uint8_t> buf(64);
    // MODE SENSE(10), a genuine MMC command that the simulated drive does not implement.
    const std::vector<uint8_t> modeSense{0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0};
    ExpectRefused(drive.Execute(modeSense, buf, kMmcInfoTimeoutMs), SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    // An empty command block has no opcode byte to look at and must be refused like an unknown
    // opcode.
    ExpectRefused(drive.Execute({}, buf, kMmcInfoTimeoutMs), SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    const std::vector<uint8_t> tur{MMC_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    // This command returns no data, so an empty buffer is valid.
    EXPECT_TRUE(drive.Execute(tur, {}, kMmcInfoTimeoutMs).Ok());
    // C2 error bits and sub-channel data are not delivered: refused, not ignored.
    Cdb c2 = ReadCdCdb(0, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR | 0x02);
    ExpectRefused(drive.Execute(c2, buf, kMmcInfoTimeoutMs), SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
}

// CRC-16 CCITT written out bit by bit (initial 0, result inverted), as the CD-Text standard gives it.
uint16_t CcittInverted(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            // The bits enter from the highest down. The polynomial is applied when the bit shifted
            // out differs from the incoming one, so the message needs no 16 zero bits appended to
            // it.
            const bool top = (crc & 0x8000) != 0;
            const bool in = ((p[i] >> bit) & 1) != 0;
            // The register is kept in 32 bits, so the bit shifted out must be masked off or the
            // next rounds would carry it along.
            crc = (crc << 1) & 0xFFFF;
            if (top != in) crc ^= 0x1021;
        }
    return static_cast<uint16_t>(~crc);
}

// Texts by pack type and track, read back from the packs by the standard's rules.
std::map<uint8_t, std::map<int, std::string>> ParseCdText(const std::vector<uint8_t>& answer) {
    std::map<uint8_t, std::map<int, std::string>> texts;
    // The answer is a 4-byte header and then packs of 18 bytes: type, track, sequence number,
    // character position, 12 bytes of text and a 2-byte CRC over the 16 bytes before it.
    EXPECT_EQ(Be16(answer, 0), answer.size() - 2);
    EXPECT_EQ((answer.size() - 4) % 18, 0u);
    int expectedSequence = 0;
    for (size_t at = 4; at + 18 <= answer.size(); at += 18) {
        const uint8_t* p = answer.data() + at;
        // The sequence number runs on over all packs and does not restart when the type changes
        // from titles to performers.
        EXPECT_EQ(p[2], expectedSequence++);
        EXPECT_EQ(Be16(answer, at + 16), CcittInverted(p, 16)) << "pack " << at / 18;
        // The pack names the track its first character belongs to. A zero byte ends that text and
        // moves on to the next track, so one pack can hold the end of a title and the start of the
        // next.
        int track = p[1] & 0x7F;
        for (int i = 4; i < 16; ++i) {
            if (p[i] == 0) ++track;
            else texts[p[0]][track] += static_cast<char>(p[i]);
        }
    }
    return texts;
}

TEST_F(SimDriveTest, CdTextPacksCarryTheTextsWithValidCrcs) {
    // Checks the reference function itself first, against the usual nine-digit message: the plain
    // CRC 0x31C3 inverted is 0xCE3C.
    EXPECT_EQ(CcittInverted(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCE3C);  // the check value
    SimulatedDisc d = MixedCd();
    d.albumTitle = "Songs Of The Long Evening";
    d.albumPerformer = "The Quiet Ones";
    d.tracks[0].title = "Opening";
    d.tracks[0].performer = "The Quiet Ones";
    // 28 characters do not fit in one pack's 12 bytes, so at least one pack must begin in the
    // middle of this title. The continuation check at the end needs that.
    d.tracks[1].title = "A Rather Longer Second Title";
    d.tracks[1].performer = "";
    SimulatedMmcDrive drive(d);
    // Asks for the length field first and then for the whole answer. The field leaves out its own
    // two bytes, which are added back for the second request.
    Reply length = Send(drive, ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, 2), 2);
    ASSERT_TRUE(length.result.Ok());
    const uint16_t total = Be16(length.data, 0) + 2;
    Reply r = Send(drive, ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, total), total);
    ASSERT_TRUE(r.result.Ok());
    ASSERT_EQ(r.data.size(), total);
    auto texts = ParseCdText(r.data);
    EXPECT_EQ(texts[0x80][0], d.albumTitle);
    EXPECT_EQ(texts[0x80][1], "Opening");
    EXPECT_EQ(texts[0x80][2], "A Rather Longer Second Title");
    // Track 3 was given no title and track 2 an empty performer; neither may appear as a text.
    EXPECT_EQ(texts[0x80].count(3), 0u);
    EXPECT_EQ(texts[0x81][0], "The Quiet Ones");
    EXPECT_EQ(texts[0x81][1], "The Quiet Ones");
    EXPECT_EQ(texts[0x81].count(2), 0u);
    // Each pack's byte 3 holds how many characters of its first track's text came before it.
    bool sawContinuation = false;
    for (size_t at = 4; at + 18 <= r.data.size(); at += 18)
        if (r.data[at] == 0x80 && r.data[at + 1] == 2 && r.data[at + 3] != 0) sawContinuation = true;
    EXPECT_TRUE(sawContinuation);

    // A disc without texts refuses the format rather than sending an answer with no packs.
    SimulatedMmcDrive bare(MixedCd());
    ExpectRefused(Send(bare, ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, 2), 2).result, SENSE_ILLEGAL_REQUEST,
                  ASC_INVALID_FIELD_IN_CDB);
    // The refusal knob wins over the texts, which are still set on this disc.
    d.cdTextRefused = true;
    SimulatedMmcDrive refusing(d);
    ExpectRefused(Send(refusing, ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, 2), 2).result, SENSE_ILLEGAL_REQUEST,
                  ASC_INVALID_FIELD_IN_CDB);
}

TEST_F(SimDriveTest, RecordsWhatItWasAskedFromManyThreads) {
    SimulatedMmcDrive drive(DataCd());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&drive, t] {
            std::vector<uint8_t> buf(2048);
            for (int i = 0; i < 50; ++i) {
                // Thread t reads LBAs t * 5 to t * 5 + 4, so the four together stay within 0 to 19
                // of the 40 sectors. Each thread has its own buffer; what they share is the drive
                // and its log.
                drive.Execute(Read10Cdb(static_cast<uint32_t>(t * 5 + i % 5), 1), buf, kMmcReadTimeoutMs);
                drive.Execute(ReadCapacityCdb(), buf, kMmcInfoTimeoutMs);
            }
        });
    // The logs are read after all threads have ended, so the counts are final: 4 * 50 * 2 = 400
    // commands, half of them reads.
    for (auto& th : threads) th.join();
    const auto ops = drive.Opcodes();
    EXPECT_EQ(ops.size(), 400u);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), MMC_READ_10), 200);
    const auto reads = drive.ReadCommands();
    ASSERT_EQ(reads.size(), 200u);
    // The read log leaves out the READ CAPACITY commands that were mixed in between the reads.
    for (const auto& cdb : reads) EXPECT_EQ(cdb[0], MMC_READ_10);
    drive.ClearLog();
    EXPECT_TRUE(drive.Opcodes().empty());
    EXPECT_TRUE(drive.ReadCommands().empty());
}

// The real transport cannot reach a drive here (there is none); what runs
// without one: everything that is not an SG_IO device is refused with a reason.
TEST(SgIoTransport, RefusesWhatIsNotADrive) {
    test::TempDir dir;
    const std::string regular = WritePattern(dir.path() / "plain.iso", 4, 2048, 0);
    // A missing path, a regular file, a folder and a character device that is not a drive: four
    // different ways for opening to fail.
    const std::vector<std::string> paths{(dir.path() / "no-such-device").string(), regular, dir.path().string(),
                                         "/dev/null"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_EQ(OpenSgIoTransport(path, &error), nullptr);
        // rfind with position 0 tests for a prefix. The message must begin with the path and, by
        // the next check, have some text after the colon.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_GT(error.size(), path.size() + 2);
        EXPECT_EQ(OpenSgIoTransport(path), nullptr);  // no message wanted: still no crash
    }
}

TEST(SgIoTransport, KernelOutcomesBecomeResults) {
    // Fixed format: the key is in the low half of byte 2, ASC in byte 12 and ASCQ in byte 13.
    const std::vector<uint8_t> fixed{0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x05, 0, 0, 0, 0};
    // 0xF1 is the deferred-error code 0x71 with the valid bit set, so that bit has to be masked
    // off before the format is recognised. The data ends right after the ASCQ.
    const std::vector<uint8_t> fixedDeferred{0xF1, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01};
    // Descriptor format puts the same values elsewhere: key in byte 1, ASC in byte 2, ASCQ in byte
    // 3.
    const std::vector<uint8_t> descriptor{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
    // Cut off after the key: the key is still used, and ASC and ASCQ become 0 instead of being
    // read past the end.
    const std::vector<uint8_t> fixedShort{0x70, 0, 0x05};
    // An unknown response code: the bytes look like descriptor sense but must not be read as such,
    // so all three values are 0.
    const std::vector<uint8_t> unknown{0x7F, 0x05, 0x24, 0x00};
    // resid is how many of the requested 2048 bytes were not moved. A good result transfers the
    // difference, held within 0 to 2048: 48 gives 2000, 5000 gives 0 and -4 gives 2048. Any other
    // status transfers 0, whatever resid says.
    struct Case {
        const char* name;
        uint8_t status;
        uint16_t host, driver;
        std::vector<uint8_t> sense;
        int resid;
        MmcStatus want;
        uint8_t key, asc, ascq;
        size_t transferred;
    };
    const std::vector<Case> cases{
        {"good", 0, 0, 0, {}, 0, MmcStatus::Good, 0, 0, 0, 2048},
        {"good, short", 0, 0, 0, {}, 48, MmcStatus::Good, 0, 0, 0, 2000},
        {"good, resid beyond the request", 0, 0, 0, {}, 5000, MmcStatus::Good, 0, 0, 0, 0},
        {"good, negative resid", 0, 0, 0, {}, -4, MmcStatus::Good, 0, 0, 0, 2048},
        {"fixed sense", 0x02, 0, 0x08, fixed, 0, MmcStatus::CheckCondition, 0x03, 0x11, 0x05, 0},
        {"fixed sense, deferred", 0x02, 0, 0x08, fixedDeferred, 2048, MmcStatus::CheckCondition, 0x02, 0x3A, 0x01, 0},
        {"descriptor sense", 0x02, 0, 0, descriptor, 0, MmcStatus::CheckCondition, 0x05, 0x24, 0, 0},
        {"driver sense only", 0, 0, 0x08, descriptor, 0, MmcStatus::CheckCondition, 0x05, 0x24, 0, 0},
        {"short fixed sense", 0x02, 0, 0, fixedShort, 0, MmcStatus::CheckCondition, 0x05, 0, 0, 0},
        {"unknown sense format", 0x02, 0, 0, unknown, 0, MmcStatus::CheckCondition, 0, 0, 0, 0},
        {"host time-out", 0, 0x03, 0, {}, 0, MmcStatus::Timeout, 0, 0, 0, 0},
        {"driver time-out", 0, 0, 0x06, {}, 0, MmcStatus::Timeout, 0, 0, 0, 0},
        {"device gone", 0, 0x01, 0, {}, 0, MmcStatus::NoDevice, 0, 0, 0, 0},
        {"host error", 0, 0x07, 0, {}, 0, MmcStatus::TransportError, 0, 0, 0, 0},
        {"busy", 0x08, 0, 0, {}, 0, MmcStatus::TransportError, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SgIoOutcome o;
        o.status = c.status;
        o.hostStatus = c.host;
        o.driverStatus = c.driver;
        o.sense = c.sense;
        o.requested = 2048;
        o.resid = c.resid;
        // The status byte alone does not decide: in the case with driver sense only it is 0, yet
        // the sense data still makes the result a check condition.
        const MmcResult r = SgIoOutcomeToResult(o);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.senseKey, c.key);
        EXPECT_EQ(r.asc, c.asc);
        EXPECT_EQ(r.ascq, c.ascq);
        EXPECT_EQ(r.transferred, c.transferred);
    }
}

TEST(MmcCommands, CommandBlocks) {
    struct Case {
        const char* name;
        Cdb cdb;
        Cdb want;
    };
    // Blocks are 12 bytes long, padded with zeros for the shorter commands, with numbers stored
    // high byte first: an allocation length of 804 is 0x0324, so 3 and 0x24. A READ CD count too
    // large for 24 bits becomes 0xFFFFFF, since dropping the top byte of 0x01000000 would ask for
    // no sectors at all.
    const std::vector<Case> cases{
        {"READ CD",
         ReadCdCdb(0x01020304, 0x050607, READ_CD_CDDA, READ_CD_WHOLE_SECTOR),
         {0xBE, 0x04, 1, 2, 3, 4, 5, 6, 7, 0xF8, 0, 0}},
        {"READ CD, count beyond 24 bits",
         ReadCdCdb(7, 0x01000000, READ_CD_ANY_TYPE, READ_CD_USER_DATA),
         {0xBE, 0, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0x10, 0, 0}},
        {"READ(10)", Read10Cdb(0xA0B0C0D0, 0x1234), {0x28, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0x12, 0x34, 0, 0, 0}},
        {"READ TOC MSF", ReadTocCdb(TOC_FORMAT_TOC, true, 1, 804), {0x43, 2, 0, 0, 0, 0, 1, 3, 0x24, 0, 0, 0}},
        {"READ TOC CD-Text", ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, 2), {0x43, 0, 5, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        {"DISC INFORMATION", ReadDiscInformationCdb(35), {0x51, 0, 0, 0, 0, 0, 0, 0, 35, 0, 0, 0}},
        {"TRACK INFORMATION",
         ReadTrackInformationCdb(TRACK_INFO_BY_SESSION, 2, 68),
         {0x52, 2, 0, 0, 0, 2, 0, 0, 68, 0, 0, 0}},
        {"GET CONFIGURATION", GetConfigurationCdb(2048), {0x46, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}},
        {"READ CAPACITY", ReadCapacityCdb(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cdb, c.want) << c.name;
}

TEST(MmcCommands, MsfArithmetic) {
    struct Case {
        uint32_t lba;
        uint8_t m, s, f;
    };
    // A second has 75 frames, so LBA 74 (224 frames) is 0:02:74 and 75 is 0:03:00. LBA 449849 is
    // the last with a two-digit minute. For 0xFFFFFFFF the 150 must be added in more than 32 bits,
    // or the sum would wrap to 149; the minute is then held at 255 while second and frame stay
    // exact.
    const std::vector<Case> cases{{0, 0, 2, 0},      {74, 0, 2, 74},       {75, 0, 3, 0},
                                  {13200, 2, 58, 0}, {449849, 99, 59, 74}, {0xFFFFFFFF, 255, 12, 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        const Msf m = LbaToMsf(c.lba);
        EXPECT_EQ(m.minute, c.m);
        EXPECT_EQ(m.second, c.s);
        EXPECT_EQ(m.frame, c.f);
        // A minute held at 255 has lost the real value, so that row cannot be converted back.
        if (c.m < 255) {
            EXPECT_EQ(MsfToLba(m.minute, m.second, m.frame), int64_t{c.lba});
        }
    }
    // The result is signed: times before 0:02:00 lie ahead of LBA 0, down to -150. For 3:00:00 it
    // is 180 * 75 - 150 = 13350.
    EXPECT_EQ(MsfToLba(0, 0, 0), -150);
    EXPECT_EQ(MsfToLba(3, 0, 0), 13350);
    EXPECT_EQ(ToBcd(47), 0x47);
    EXPECT_EQ(FromBcd(0x59), 59);
}

}  // namespace
}  // namespace morvane
