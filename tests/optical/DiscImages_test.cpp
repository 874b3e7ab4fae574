// Disc images opened as media: ISO images (profile by size, refusals) and
// CUE sheets with their BINARY files (tracks, sessions, gaps, CD-Text, and
// the sheets that must be refused), read back through the simulated drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "optical/MmcCommands.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

using test::HaveTool;
using test::UnderCi;

namespace fs = std::filesystem;

// The shell's own lookup answers through its exit status, 0 when the tool is on the PATH. Nothing
// is cached, so each use starts a shell.
bool HaveGenisoimage() { return std::system("command -v genisoimage >/dev/null 2>&1") == 0; }

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper function they would leave only the helper and the test would run on. The do/while (0)
// makes it one statement that takes a semicolon. Under CI a missing tool is a failure, so these
// tests cannot drop out unnoticed there.
#define REQUIRE_GENISOIMAGE()                                                     \
    do {                                                                          \
        if (!HaveGenisoimage()) {                                                 \
            if (UnderCi()) FAIL() << "genisoimage is expected under CI";          \
            GTEST_SKIP() << "genisoimage is not installed: no ISO image to open"; \
        }                                                                         \
    } while (0)

// The paths go into shell command lines; single quotes keep spaces and shell characters in a temp
// path from splitting or changing the argument.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Binary mode writes line ends just as given, which matters for the sheet that tests CRLF. The
// temporary stream closes at the end of the statement, so the file is complete when the function
// returns.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file of `bytes` bytes, byte i = (i * 7 + seed) mod 256.
void WriteSeededBytes(const fs::path& path, size_t bytes, uint8_t seed) {
    std::vector<char> data(bytes);
    // The cast keeps the low 8 bits, so the pattern repeats every 256 bytes. Sectors of 2352 bytes
    // therefore start at different values (each 80 higher, mod 256, than the one before), which
    // shows up a read from a neighbouring sector; sectors of 2048 bytes all look alike.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + seed);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// An ISO 9660 image of a folder with one file, made by genisoimage.
bool MakeIso(const fs::path& dir, const std::string& name, const std::string& volume, const std::string& extra = "") {
    // Each image gets its own source folder beside it (data.iso is made from data.iso.d), so
    // several images built in one temp folder do not take in each other's files.
    const fs::path content = dir / (name + ".d");
    fs::create_directories(content);
    WriteText(content / "readme.txt", "volume " + volume + "\n");
    // `extra` is pasted in unquoted so that it can carry several options, such as -C with -M for a
    // later session; a path inside it must already have gone through Quote. The tool's output is
    // discarded, so a failure shows only in the exit status.
    const std::string cmd = "genisoimage -quiet -R -V " + volume + " " + extra + " -o " + Quote(dir / name) + " " +
                            Quote(content) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Reads one 2048-byte sector and cuts the buffer to the bytes the drive transferred. The command's
// status is not passed on: callers tell a refused read by an empty result, so they check the size
// before they index into it.
std::vector<uint8_t> Read(SimulatedMmcDrive& drive, uint32_t lba) {
    std::vector<uint8_t> sector(kCookedSector);
    const MmcResult r = drive.Execute(Read10Cdb(lba, 1), sector, kMmcReadTimeoutMs);
    sector.resize(r.transferred);
    return sector;
}

TEST(DiscImages, IsoImageFromGenisoimageIsOneDataTrack) {
    REQUIRE_GENISOIMAGE();
    test::TempDir dir;
    ASSERT_TRUE(MakeIso(dir.path(), "data.iso", "MORVANE_DATA"));
    const std::string path = (dir.path() / "data.iso").string();
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromIso(path, disc, &error)) << error;
    EXPECT_EQ(disc.profile, 0x08);
    // In MMC terms these are a finalized disc (2) whose last session is complete (3): an image
    // opens as a closed disc, not as one that can still be written.
    EXPECT_EQ(disc.discStatus, 2);
    EXPECT_EQ(disc.lastSessionState, 3);
    EXPECT_EQ(disc.name, path);
    ASSERT_EQ(disc.tracks.size(), 1u);
    const SimulatedTrack& t = disc.tracks[0];
    EXPECT_EQ(t.session, 1);
    EXPECT_EQ(t.kind, SimTrackKind::Mode1);
    EXPECT_EQ(t.layout, SimSectorLayout::UserData);
    EXPECT_EQ(t.start, 0u);
    // Widening before the multiplication keeps the byte count from wrapping at 32 bits. Equality
    // with the file size means that the track covers the whole image, with no sector left over.
    EXPECT_EQ(uint64_t{t.length} * 2048, fs::file_size(path));

    SimulatedMmcDrive drive(disc);
    // ISO 9660 puts its volume descriptors from sector 16 on. The primary one has type 1 in byte
    // 0, the identifier CD001 in bytes 1 to 5, the volume name from byte 40 and the volume's size
    // in sectors, little-endian, at byte 80.
    const std::vector<uint8_t> pvd = Read(drive, 16);
    ASSERT_EQ(pvd.size(), 2048u);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");
    EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 52), "MORVANE_DATA");
    EXPECT_EQ(bytes::Le32(pvd, 80), t.length);  // the volume space size is the track
    // The raw form of the same sector carries the data after a Mode 1 header.
    std::vector<uint8_t> raw(kRawSector);
    // A raw sector opens with 12 sync bytes, a 3-byte address and the mode byte, so the mode is at
    // index 15 and the 2048 user bytes start at index 16.
    ASSERT_TRUE(drive.Execute(ReadCdCdb(16, 1, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), raw, kMmcReadTimeoutMs).Ok());
    EXPECT_EQ(raw[15], 1);
    EXPECT_TRUE(std::equal(pvd.begin(), pvd.end(), raw.begin() + 16));
}

// Two sessions copied one after the other into one image are two tracks,
// each at its own start; two unrelated images appended (the second one's
// addresses count from its own start) stay one track.
TEST(DiscImages, LinearCopyOfTwoSessions) {
    REQUIRE_GENISOIMAGE();
    test::TempDir dir;
    ASSERT_TRUE(MakeIso(dir.path(), "s1.iso", "FIRST"));
    // The first image's length in sectors is also the address where the second session will begin
    // once the two files are joined.
    const uint32_t n = static_cast<uint32_t>(fs::file_size(dir.path() / "s1.iso") / 2048);
    ASSERT_TRUE(
        MakeIso(dir.path(), "s2.iso", "SECOND", "-C 0," + std::to_string(n) + " -M " + Quote(dir.path() / "s1.iso")));
    // Built without -C, this volume counts its addresses from 0, so after s1.iso its addresses do
    // not fit the place where it lies. That is the only difference from s2.iso that matters here.
    ASSERT_TRUE(MakeIso(dir.path(), "other.iso", "OTHER"));
    // Joins two images byte for byte and returns the new file's path. The output stream closes as
    // the lambda returns, so the whole file is on disk before FromIso opens it.
    const auto cat = [&](const char* name, const char* a, const char* b) {
        std::ofstream out(dir.path() / name, std::ios::binary);
        out << std::ifstream(dir.path() / a, std::ios::binary).rdbuf();
        out << std::ifstream(dir.path() / b, std::ios::binary).rdbuf();
        return (dir.path() / name).string();
    };
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromIso(cat("linear.iso", "s1.iso", "s2.iso"), disc, &error)) << error;
    ASSERT_EQ(disc.tracks.size(), 2u);
    EXPECT_EQ(disc.tracks[0].start, 0u);
    EXPECT_EQ(disc.tracks[0].length, n);
    EXPECT_EQ(disc.tracks[1].session, 2);
    EXPECT_EQ(disc.tracks[1].start, n);
    // In a linear image the disc address and the place in the file agree, so the offset is simply
    // the start times 2048.
    EXPECT_EQ(disc.tracks[1].fileOffset, uint64_t{n} * 2048);
    // The same disc object is used again on purpose: a successful open has to replace the two
    // tracks found before, not add to them.
    ASSERT_TRUE(SimulatedDisc::FromIso(cat("unrelated.iso", "s1.iso", "other.iso"), disc, &error)) << error;
    EXPECT_EQ(disc.tracks.size(), 1u);
}

// A disc of several sessions copied as one linear image, each session at
// its address on the disc: the lead-out, lead-in and pregap between
// sessions (11 400 sectors after the first, 6 900 after later ones), or
// any other gap, read as zeros. Every session is found at its start, and
// isoinfo reads the same volume there.
TEST(DiscImages, LinearCopyWithGapsBetweenSessions) {
    REQUIRE_GENISOIMAGE();
    if (!HaveTool("isoinfo")) {
        if (UnderCi()) FAIL() << "isoinfo is expected under CI";
        GTEST_SKIP() << "isoinfo is not installed";
    }
    struct Case {
        const char* what;
        // Two gaps make three sessions: a case always has one session more than it has gaps.
        std::vector<uint32_t> gaps;  // zeros after each session before the next
    };
    const std::vector<Case> cases = {
        {"disc gaps", {11400, 6900}},
        {"other gaps", {5000, 123}},
        {"one disc gap", {11400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path linear = dir.path() / "linear.iso";
        ASSERT_TRUE(MakeIso(dir.path(), "s1.iso", "S1"));
        fs::copy_file(dir.path() / "s1.iso", linear);
        // Holds the start sector of each session laid down so far. The last entry is what -C needs
        // as the previous session's start, and the checks below compare the whole list with the
        // tracks found.
        std::vector<uint32_t> starts{0};
        for (size_t k = 0; k < c.gaps.size(); ++k) {
            // The file's end is taken anew each round because the last append moved it. If the
            // image so far were 200 sectors long, a gap of 5000 would put the next session at
            // sector 5200.
            const uint32_t end = static_cast<uint32_t>(fs::file_size(linear) / 2048);
            const uint32_t next = end + c.gaps[k];
            const std::string name = "s" + std::to_string(k + 2) + ".iso";
            // The first number after -C is where the last session starts inside the linear image,
            // the second is where the new one will lie. The tool reads the old session from that
            // image and writes the new one's addresses counted from `next`.
            ASSERT_TRUE(MakeIso(dir.path(), name, "S" + std::to_string(k + 2),
                                "-C " + std::to_string(starts.back()) + "," + std::to_string(next) + " -M " +
                                    Quote(linear)));
            // Growing the file fills the gap with zeros, so the append below lands exactly on
            // sector `next`. Without this step the session would follow directly and its own
            // addresses would point past its data.
            fs::resize_file(linear, uint64_t{next} * 2048);
            // Both streams are temporaries that close with this statement, so the next round's
            // file_size sees the appended session in full.
            std::ofstream(linear, std::ios::binary | std::ios::app)
                << std::ifstream(dir.path() / name, std::ios::binary).rdbuf();
            starts.push_back(next);
        }
        SimulatedDisc disc;
        std::string error;
        ASSERT_TRUE(SimulatedDisc::FromIso(linear.string(), disc, &error)) << error;
        ASSERT_EQ(disc.tracks.size(), starts.size());
        SimulatedMmcDrive drive(disc);
        for (size_t k = 0; k < starts.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(disc.tracks[k].session, k + 1);
            EXPECT_EQ(disc.tracks[k].start, starts[k]);
            const std::vector<uint8_t> pvd = Read(drive, starts[k] + 16);
            ASSERT_EQ(pvd.size(), 2048u);
            const std::string label = "S" + std::to_string(k + 1);
            // The volume name is padded with spaces in its field, so comparing one byte more than
            // the label proves that the name ends there and is not just a longer one with the same
            // beginning.
            EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 40 + static_cast<ptrdiff_t>(label.size()) + 1),
                      label + " ");
            // isoinfo reads that session's volume at the same start.
            const std::string cmd = "isoinfo -d -T " + std::to_string(starts[k]) + " -i " + Quote(linear) +
                                    " 2>/dev/null | grep -q '^Volume id: " + label + "$'";
            // The status of a pipeline is that of its last command, so 0 means that grep found the
            // exact volume name, not merely that isoinfo ran.
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
}

TEST(DiscImages, IsoProfileFollowsTheImageSize) {
    test::TempDir dir;
    struct Case {
        uint64_t bytes;
        // The limits are inclusive. 439453 sectors are 899,999,744 bytes and still a CD-ROM
        // (0x08); one sector more is 900,001,792 bytes and a DVD-ROM (0x10). 8,547,991,552 bytes
        // are still a DVD-ROM, and one more sector gives 0x40, the BD-ROM profile.
        uint16_t profile;
    };
    // 900,000,000 and 8,547,991,552 bytes are the largest CD-ROM and DVD-ROM.
    const std::vector<Case> cases{{2048, 0x08},
                                  {439453ull * 2048, 0x08},
                                  {439454ull * 2048, 0x10},
                                  {8'547'991'552ull, 0x10},
                                  {8'547'991'552ull + 2048, 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The file is created empty and then stretched, so it holds nothing but zeros: the profile
        // has to come from the size alone, and an image without a volume descriptor still opens as
        // one track.
        const fs::path path = dir.path() / "sparse.iso";
        { std::ofstream create(path, std::ios::binary); }
        std::error_code ec;
        // The overload with an error code turns a file system's refusal into a skip instead of an
        // exception. The skip leaves the whole test, so the cases after it do not run either.
        fs::resize_file(path, c.bytes, ec);  // sparse: no space is taken
        if (ec) GTEST_SKIP() << "the temp folder's file system cannot hold a sparse file of " << c.bytes << " bytes";
        SimulatedDisc disc;
        ASSERT_TRUE(SimulatedDisc::FromIso(path.string(), disc));
        EXPECT_EQ(disc.profile, c.profile);
        EXPECT_EQ(disc.tracks.at(0).length, c.bytes / 2048);
        fs::remove(path);
    }
}

TEST(DiscImages, IsoRefusals) {
    test::TempDir dir;
    const std::string sizeMessage = LoadString(IDS_IMAGE_SIZE_NOT_SECTORS);
    // The checks below ask only whether an error begins with the expected text, and an empty text
    // begins every string. Pinning the wording here makes sure that there is something to compare.
    ASSERT_EQ(sizeMessage, "not a disc image: size is not a multiple of 2048 bytes");
    struct Case {
        const char* name;
        size_t bytes;  // written as a file; SIZE_MAX: not created
        std::string message;
    };
    // The first two files hold no whole sector: 0 bytes and one byte less than 2048. The third is
    // never written, so it must fail with the message for a file that cannot be opened.
    const std::vector<Case> cases{
        {"empty.iso", 0, sizeMessage},
        {"short.iso", 2047, sizeMessage},
        {"missing.iso", SIZE_MAX, LoadString(IDS_IMAGE_CANNOT_OPEN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes != SIZE_MAX) WriteSeededBytes(dir.path() / c.name, c.bytes, 1);
        SimulatedDisc disc;
        // A marker value: after a failed open the caller's disc must be as it was, with this name
        // and without tracks.
        disc.name = "untouched";
        std::string error;
        EXPECT_FALSE(SimulatedDisc::FromIso((dir.path() / c.name).string(), disc, &error));
        // rfind with position 0 matches only at the very beginning, so this is a "starts with"
        // test; the message may go on with further detail.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_EQ(disc.name, "untouched");
        EXPECT_TRUE(disc.tracks.empty());
    }
    std::string error;
    SimulatedDisc disc;
    EXPECT_FALSE(SimulatedDisc::FromIso(dir.path().string(), disc, &error));  // a folder
    EXPECT_EQ(error.rfind(LoadString(IDS_IMAGE_CANNOT_OPEN), 0), 0u) << error;
}

// An image cut inside a sector (an incomplete copy) is its whole sectors;
// the partial one lies past the track's end.
TEST(DiscImages, IsoCutInsideASectorKeepsItsWholeSectors) {
    test::TempDir dir;
    // 4097 bytes are two sectors and one byte, so the length expected below is 2. Unlike short.iso
    // above, this file has whole sectors to offer and is therefore accepted.
    WriteSeededBytes(dir.path() / "cut.iso", 4097, 1);
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromIso((dir.path() / "cut.iso").string(), disc, &error)) << error;
    ASSERT_EQ(disc.tracks.size(), 1u);
    EXPECT_EQ(disc.tracks[0].length, 2u);
}

// The values a sheet must produce for one track, compared field by field with the SimulatedTrack.
// The sectors that come from the track's own file number length - zeroTail - borrowedTail.
struct WantTrack {
    uint8_t session;
    SimTrackKind kind;
    SimSectorLayout layout;
    // Both in sectors. `start` is the address of INDEX 01 on the disc, and `length` includes both
    // kinds of tail, so within a session one track ends where the next one starts.
    uint32_t start, length;
    const char* file;
    // In bytes, so it depends on the sector size of the track's mode: INDEX 01 at sector 12 of an
    // audio file is 12 * 2352.
    uint64_t fileOffset;
    // Sectors at the track's end that no file holds: its own POSTGAP and the PREGAP of the track
    // after it.
    uint32_t zeroTail;
    const char* title;
    // Sectors at the track's end that lie in the next track's file, ahead of that track's INDEX
    // 01. It comes last and has a default so that rows without such a pregap can leave it out.
    uint32_t borrowedTail = 0;
};

TEST(DiscImages, CueSheetsDescribeTheirTracks) {
    struct Case {
        const char* name;
        // Times are minutes:seconds:frames with 75 frames, that is sectors, to the second:
        // 00:02:00 is 150 sectors and 00:00:12 is 12.
        std::string sheet;
        // The last track of each file runs to the file's end, so these sizes decide its length.
        // They are multiples of the mode's sector size (2352, 2336 or 2048), except for sideb.bin,
        // whose extra 100 bytes must be dropped.
        std::vector<std::pair<const char*, size_t>> files;  // name, bytes
        // In the sheet about first tracks, session 2 states PREGAP 00:02:00 and still starts at 10
        // + 11400, because that gap already includes 150 pregap sectors. Session 4 asks for
        // 00:03:00, so its 225 sectors take the place of the 150: 18330 + 6750 + 225. Session 3's
        // pregap in the file is skipped through fileOffset and not lent to the track before, which
        // belongs to another session.
        std::vector<WantTrack> tracks;
        const char* albumTitle;
        const char* albumPerformer;
    };
    using K = SimTrackKind;
    using L = SimSectorLayout;
    // The first sheet also starts with a UTF-8 byte order mark. Its track 1 runs up to track 2's
    // INDEX 01 at sector 12, not to the INDEX 00 at 10, so the 30 sectors of the first file split
    // into 12 and 18. Track 3 has no title and must come out with an empty one, not with the
    // album's.
    const std::vector<Case> cases{
        {"audio CD, two files, CRLF, CD-Text, lower case",
         "\xEF\xBB\xBFREM GENRE Test\r\nPERFORMER \"The Quiet Ones\"\r\nTITLE \"Long Evening\"\r\n"
         "file \"side a.bin\" binary\r\n  track 01 audio\r\n    title \"Opening\"\r\n    performer Someone Else\r\n"
         "    index 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"Second\"\r\n    INDEX 00 00:00:10\r\n"
         "    INDEX 01 00:00:12\r\nFILE sideb.bin BINARY\r\n  TRACK 03 AUDIO\r\n    INDEX 01 00:00:00\r\n",
         {{"side a.bin", 30 * 2352}, {"sideb.bin", 8 * 2352 + 100}},
         {{1, K::Audio, L::UserData, 0, 12, "side a.bin", 0, 0, "Opening"},
          {1, K::Audio, L::UserData, 12, 18, "side a.bin", 12 * 2352, 0, "Second"},
          {1, K::Audio, L::UserData, 30, 8, "sideb.bin", 0, 0, ""}},
         "Long Evening",
         "The Quiet Ones"},
        {"data and audio in one raw file, gaps",
         "FILE \"mixed.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:03\n"
         "TRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:20\nTRACK 03 AUDIO\nINDEX 01 00:00:30\n",
         {{"mixed.bin", 40 * 2352}},
         {{1, K::Mode1, L::Raw2352, 0, 20 + 3 + 150, "mixed.bin", 0, 3 + 150, ""},
          {1, K::Audio, L::UserData, 173, 10, "mixed.bin", 20 * 2352, 0, ""},
          {1, K::Audio, L::UserData, 183, 10, "mixed.bin", 30 * 2352, 0, ""}},
         "",
         ""},
        {"Mode 2 tracks, three sessions",
         "REM SESSION 01\nFILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "REM SESSION 02\nFILE b.bin BINARY\nTRACK 02 MODE2/2336\nINDEX 01 00:00:00\n"
         "REM SESSION 03\nFILE c.iso BINARY\nTRACK 03 MODE1/2048\nINDEX 01 00:00:00\n",
         {{"a.bin", 10 * 2352}, {"b.bin", 5 * 2336}, {"c.iso", 4 * 2048}},
         {{1, K::Mode2Form1, L::Raw2352, 0, 10, "a.bin", 0, 0, ""},
          {2, K::Mode2Form1, L::Mode2Sectors2336, 10 + 11400, 5, "b.bin", 0, 0, ""},
          {3, K::Mode1, L::UserData, 11415 + 6900, 4, "c.iso", 0, 0, ""}},
         "",
         ""},
        // Each track's own file opens with its pregap (INDEX 00): on the
        // disc those sectors end the track before.
        {"one file a track, INDEX 00 at each file's head",
         "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE b.bin BINARY\nTRACK 02 AUDIO\n"
         "INDEX 00 00:00:00\nINDEX 01 00:00:05\nFILE c.bin BINARY\nTRACK 03 AUDIO\nPREGAP 00:00:02\n"
         "INDEX 00 00:00:00\nINDEX 01 00:00:07\n",
         {{"a.bin", 20 * 2352}, {"b.bin", 15 * 2352}, {"c.bin", 15 * 2352}},
         {{1, K::Audio, L::UserData, 0, 25, "a.bin", 0, 0, "", 5},
          {1, K::Audio, L::UserData, 25, 10 + 2 + 7, "b.bin", 5 * 2352, 2, "", 7},
          {1, K::Audio, L::UserData, 44, 8, "c.bin", 7 * 2352, 0, ""}},
         "",
         ""},
        // A later session's first track: its pregap follows the lead-out
        // and lead-in, whether the sheet states it (PREGAP, INDEX 00 in the
        // file) or not (150 sectors); the disc's first pregap lies before
        // sector 0.
        {"pregaps of the sessions' first tracks",
         "FILE a.iso BINARY\nTRACK 01 MODE1/2048\nPREGAP 00:02:00\nINDEX 01 00:00:00\n"
         "REM SESSION 02\nFILE b.iso BINARY\nTRACK 02 MODE1/2048\nPREGAP 00:02:00\nINDEX 01 00:00:00\n"
         "REM SESSION 03\nFILE c.iso BINARY\nTRACK 03 MODE1/2048\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n"
         "REM SESSION 04\nFILE d.iso BINARY\nTRACK 04 MODE1/2048\nPREGAP 00:03:00\nINDEX 01 00:00:00\n",
         {{"a.iso", 10 * 2048}, {"b.iso", 10 * 2048}, {"c.iso", 160 * 2048}, {"d.iso", 10 * 2048}},
         {{1, K::Mode1, L::UserData, 0, 10, "a.iso", 0, 0, ""},
          {2, K::Mode1, L::UserData, 10 + 11400, 10, "b.iso", 0, 0, ""},
          {3, K::Mode1, L::UserData, 11420 + 6900, 10, "c.iso", 150 * 2048, 0, ""},
          {4, K::Mode1, L::UserData, 18330 + 6750 + 225, 10, "d.iso", 0, 0, ""}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The files have to exist before the sheet is opened, since a missing one is refused and
        // the track lengths come from the file sizes.
        for (const auto& [name, bytes] : c.files) WriteSeededBytes(dir.path() / name, bytes, 3);
        const fs::path cue = dir.path() / "disc.cue";
        WriteText(cue, c.sheet);
        SimulatedDisc disc;
        std::string error;
        ASSERT_TRUE(SimulatedDisc::FromCue(cue.string(), disc, &error)) << error;
        EXPECT_EQ(disc.profile, 0x08);
        EXPECT_EQ(disc.discStatus, 2);
        EXPECT_EQ(disc.name, cue.string());
        EXPECT_EQ(disc.albumTitle, c.albumTitle);
        EXPECT_EQ(disc.albumPerformer, c.albumPerformer);
        ASSERT_EQ(disc.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const SimulatedTrack& got = disc.tracks[i];
            const WantTrack& want = c.tracks[i];
            EXPECT_EQ(got.session, want.session);
            EXPECT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.layout, want.layout);
            EXPECT_EQ(got.start, want.start);
            EXPECT_EQ(got.length, want.length);
            // The sheet names plain files; the track must carry the full path, resolved against
            // the folder of the sheet and not the working folder.
            EXPECT_EQ(got.file, (dir.path() / want.file).string());
            EXPECT_EQ(got.fileOffset, want.fileOffset);
            // In the mixed sheet, track 1 has 20 sectors in the file, then 3 of its POSTGAP and
            // 150 of track 2's PREGAP: 173 long with a zero tail of 153. Track 2 thus starts at
            // disc sector 173 while its data sits at sector 20 of the file.
            EXPECT_EQ(got.zeroTail, want.zeroTail);
            // In the sheet with one file a track, b.bin has 15 sectors, 5 of them before INDEX 01
            // and so lent to track 1. Track 2 keeps 10, gains 2 zero sectors from the PREGAP and
            // borrows 7 from c.bin, which makes 19 and puts track 3 at 25 + 19 = 44.
            EXPECT_EQ(got.borrowedTail, want.borrowedTail);
            EXPECT_EQ(got.title, want.title);
        }
    }
}

TEST(DiscImages, CueAudioDiscAnswersWithItsPcmAndCdText) {
    test::TempDir dir;
    WriteSeededBytes(dir.path() / "tracks.bin", 20 * 2352, 9);
    // PREGAP adds sectors that are not in the file, so disc and file drift apart: track 2 starts
    // at sector 15 of the file but at 20 on the disc, and its 5 remaining sectors end at 25.
    WriteText(dir.path() / "album.cue",
              "TITLE \"Album\"\nFILE tracks.bin BINARY\nTRACK 01 AUDIO\nTITLE \"One\"\nINDEX 01 00:00:00\n"
              "TRACK 02 AUDIO\nTITLE \"Two\"\nPREGAP 00:00:05\nINDEX 01 00:00:15\n");
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromCue((dir.path() / "album.cue").string(), disc, &error)) << error;
    SimulatedMmcDrive drive(disc);

    std::vector<uint8_t> toc(kTocBytes);
    MmcResult r = drive.Execute(ReadTocCdb(TOC_FORMAT_TOC, false, 1, kTocBytes), toc, kMmcInfoTimeoutMs);
    ASSERT_TRUE(r.Ok());
    // A 4-byte header and three 8-byte entries: two tracks and the lead-out. The address fills the
    // last four bytes of each entry, hence the offsets 8, 16 and 24 below.
    ASSERT_EQ(r.transferred, 4u + 3 * 8);
    EXPECT_EQ(bytes::Be32(toc, 8), 0u);
    EXPECT_EQ(bytes::Be32(toc, 16), 20u);  // 15 sectors of track 1, then the 5-sector pregap
    EXPECT_EQ(bytes::Be32(toc, 24), 25u);

    // Track 1's sectors are the file's; the pregap reads as silence; track 2 continues the file.
    std::vector<uint8_t> pcm(3 * kRawSector);
    // Sectors 14 to 16 straddle the border: the last sector of track 1, then two of the five
    // pregap sectors.
    ASSERT_TRUE(drive.Execute(ReadCdCdb(14, 3, READ_CD_CDDA, READ_CD_USER_DATA), pcm, kMmcReadTimeoutMs).Ok());
    // Recomputes the pattern of WriteSeededBytes at the sector's place in the file. Sector 14
    // starts at byte 32928, and 32928 * 7 + 9 leaves 105 in the low byte; the next sector would
    // begin with 185.
    for (size_t i = 0; i < kRawSector; ++i) ASSERT_EQ(pcm[i], static_cast<uint8_t>((14 * 2352 + i) * 7 + 9)) << i;
    EXPECT_TRUE(std::all_of(pcm.begin() + kRawSector, pcm.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(drive.Execute(ReadCdCdb(20, 1, READ_CD_CDDA, READ_CD_USER_DATA), pcm, kMmcReadTimeoutMs).Ok());
    // Disc sector 20 must give file sector 15, so the pregap has not used up any file data. Only
    // the first sector of the buffer is filled by this read.
    EXPECT_EQ(pcm[0], static_cast<uint8_t>((15 * 2352) * 7 + 9));

    std::vector<uint8_t> text(2048);
    r = drive.Execute(ReadTocCdb(TOC_FORMAT_CD_TEXT, false, 0, 2048), text, kMmcInfoTimeoutMs);
    ASSERT_TRUE(r.Ok());
    std::string titles;  // the text bytes of the title packs, back to back
    // After a 4-byte header come packs of 18 bytes: 4 bytes of pack header, 12 of text and 2 of
    // checksum. Type 0x80 marks titles, and the bound skips a pack that was not transferred whole.
    for (size_t at = 4; at + 18 <= r.transferred; at += 18)
        if (text[at] == 0x80)
            titles.append(text.begin() + static_cast<long>(at) + 4, text.begin() + static_cast<long>(at) + 16);
    // The album's title comes first, then the tracks', each ended by a zero byte. The length 14 is
    // given because the literal has zeros inside it. Those 14 bytes overrun the 12 of one pack, so
    // the packs had to be joined first; the fifteenth byte is the zero padding after them.
    EXPECT_EQ(titles.substr(0, 15), std::string("Album\0One\0Two\0", 14) + '\0');
}

// A pregap at the head of a track's own file reads, on the disc, as the end
// of the track before: the sectors of that file before its INDEX 01, then
// the track itself from INDEX 01 on.
TEST(DiscImages, CuePregapAtAFilesHeadReadsAtTheTrackBefore) {
    test::TempDir dir;
    WriteSeededBytes(dir.path() / "a.bin", 4 * 2352, 1);
    // The files get different seeds, so a sector taken from the wrong one cannot pass the
    // comparison at the end.
    WriteSeededBytes(dir.path() / "b.bin", 9 * 2352, 2);
    WriteText(dir.path() / "two.cue",
              "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
              "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:00:03\n");
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromCue((dir.path() / "two.cue").string(), disc, &error)) << error;
    SimulatedMmcDrive drive(disc);
    std::vector<uint8_t> toc(kTocBytes);
    const MmcResult r = drive.Execute(ReadTocCdb(TOC_FORMAT_TOC, false, 1, kTocBytes), toc, kMmcInfoTimeoutMs);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(bytes::Be32(toc, 8), 0u);
    // Track 1 has the 4 sectors of a.bin and the 3 that b.bin holds before INDEX 01, so track 2
    // starts at 7. The 6 sectors left in b.bin bring the lead-out to 13.
    EXPECT_EQ(bytes::Be32(toc, 16), 7u);   // track 2 at its INDEX 01
    EXPECT_EQ(bytes::Be32(toc, 24), 13u);  // the lead-out

    // The buffer covers the whole disc in one read, across the change of file at sector 4 and the
    // change of track at sector 7.
    std::vector<uint8_t> pcm(13 * kRawSector);
    ASSERT_TRUE(drive.Execute(ReadCdCdb(0, 13, READ_CD_CDDA, READ_CD_USER_DATA), pcm, kMmcReadTimeoutMs).Ok());
    std::vector<uint8_t> want;
    for (const auto& [name, seed] : {std::pair<const char*, uint8_t>{"a.bin", 1}, {"b.bin", 2}})
        for (size_t i = 0; i < fs::file_size(dir.path() / name); ++i)
            want.push_back(static_cast<uint8_t>(i * 7 + seed));
    EXPECT_TRUE(pcm == want);  // a.bin, then b.bin whole: its pregap, then track 2
}

TEST(DiscImages, CueTwoSessionsFromTwoGenisoimageImages) {
    REQUIRE_GENISOIMAGE();
    test::TempDir dir;
    ASSERT_TRUE(MakeIso(dir.path(), "s1.iso", "FIRST"));
    const uint32_t firstLength = static_cast<uint32_t>(fs::file_size(dir.path() / "s1.iso") / 2048);
    // The sheet states no address for session 2, so the second image has to be built for the place
    // where the gap after a first session will put it. With any other start its internal addresses
    // would miss their sectors.
    const uint32_t secondStart = firstLength + 11400;
    ASSERT_TRUE(MakeIso(dir.path(), "s2.iso", "SECOND",
                        "-C 0," + std::to_string(secondStart) + " -M " + Quote(dir.path() / "s1.iso")));
    WriteText(dir.path() / "two.cue",
              "REM SESSION 01\nFILE \"s1.iso\" BINARY\n  TRACK 01 MODE1/2048\n"
              "    INDEX 01 00:00:00\nREM SESSION 02\nFILE \"s2.iso\" BINARY\n"
              "  TRACK 02 MODE1/2048\n    INDEX 01 00:00:00\n");
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromCue((dir.path() / "two.cue").string(), disc, &error)) << error;
    ASSERT_EQ(disc.tracks.size(), 2u);
    EXPECT_EQ(disc.tracks[1].start, secondStart);
    SimulatedMmcDrive drive(disc);

    // A 4-byte header and one 8-byte entry. Byte 3 is the number of the last session, byte 6 the
    // first track in that session, and bytes 8 to 11 the address where that track starts.
    std::vector<uint8_t> sessions(12);
    ASSERT_TRUE(drive.Execute(ReadTocCdb(TOC_FORMAT_SESSIONS, false, 0, 12), sessions, kMmcInfoTimeoutMs).Ok());
    EXPECT_EQ(sessions[3], 2);
    EXPECT_EQ(sessions[6], 2);
    EXPECT_EQ(bytes::Be32(sessions, 8), secondStart);

    // The second session's volume points at its root folder by disc address.
    const std::vector<uint8_t> pvd = Read(drive, secondStart + 16);
    ASSERT_EQ(pvd.size(), 2048u);
    EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 46), "SECOND");
    // The root folder's record sits at byte 156 of the volume descriptor and holds the folder's
    // address, little-endian, from its third byte on.
    const uint32_t root = bytes::Le32(pvd, 158);
    // An address below the session's start would mean that it counts from the image's own
    // beginning, and the read below would then hit the wrong sector.
    ASSERT_GE(root, secondStart);
    const std::vector<uint8_t> folder = Read(drive, root);
    ASSERT_EQ(folder.size(), 2048u);
    EXPECT_EQ(folder[32], 1);  // "." : a one-byte name
    EXPECT_EQ(folder[33], 0);
    // A folder's first entry describes the folder itself, so the address in it must be the one
    // just read from; this proves that the sector really is the root folder.
    EXPECT_EQ(bytes::Le32(folder, 2), root);
    // Between the sessions there is nothing to read.
    EXPECT_TRUE(Read(drive, firstLength + 100).empty());
}

TEST(DiscImages, CueMode2SectorsKeepTheirForms) {
    test::TempDir dir;
    // Two 2336-byte Mode 2 sectors: sub-header (Form 1, then Form 2) and data.
    std::vector<char> data(2 * 2336);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 5);
    for (size_t s = 0; s < 2; ++s) {
        // A Mode 2 sub-header is four bytes stored twice, at offsets 0 and 4, and both copies must
        // agree. The third byte is the submode: 0x08 marks data, and 0x20 on top of it (0x28)
        // marks Form 2.
        for (size_t at : {size_t{0}, size_t{4}}) {
            data[s * 2336 + at] = 0;
            data[s * 2336 + at + 1] = 0;
            data[s * 2336 + at + 2] = s == 0 ? 0x08 : 0x28;
            data[s * 2336 + at + 3] = 0;
        }
    }
    std::ofstream(dir.path() / "m2.bin", std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    WriteText(dir.path() / "m2.cue", "FILE m2.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n");
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromCue((dir.path() / "m2.cue").string(), disc, &error)) << error;
    SimulatedMmcDrive drive(disc);
    std::vector<uint8_t> raw(2 * kRawSector);
    // The file lacks the first 16 bytes of each sector, so the drive has to supply sync, address
    // and mode itself; the 2336 stored bytes must follow unchanged.
    ASSERT_TRUE(drive.Execute(ReadCdCdb(0, 2, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR), raw, kMmcReadTimeoutMs).Ok());
    for (size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(raw[s * kRawSector + 1], 0xFF);             // sync
        EXPECT_EQ(raw[s * kRawSector + 14], s == 0 ? 0 : 1);  // frame of LBA 0 / 1 + 150
        EXPECT_EQ(raw[s * kRawSector + 15], 2);               // Mode 2
        EXPECT_TRUE(std::equal(raw.begin() + static_cast<long>(s * kRawSector + 16),
                               raw.begin() + static_cast<long>((s + 1) * kRawSector),
                               reinterpret_cast<const uint8_t*>(data.data()) + s * 2336));
    }
    // Sector 0 is Form 1, so its 2048 user bytes can be read the ordinary way.
    EXPECT_EQ(Read(drive, 0).size(), 2048u);
    EXPECT_TRUE(Read(drive, 1).empty());  // a Form 2 sector has no 2048-byte form
}

TEST(DiscImages, BadCueSheetsAreRefusedWithTheLine) {
    std::string hundred = "FILE many.bin BINARY\n";
    for (int n = 1; n <= 100; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "TRACK %02d MODE1/2048\nINDEX 01 00:%02d:%02d\n", n, (n - 1) / 75,
                      (n - 1) % 75);
        hundred += n == 100 ? "TRACK 100 MODE1/2048\nINDEX 01 00:01:24\n" : line;
    }
    const std::string line = LoadString(IDS_CUE_LINE);
    const std::string malformed = LoadString(IDS_CUE_MALFORMED);
    struct Case {
        const char* name;
        std::string sheet;
        std::string error;  // the message starts with this
    };
    // Lines count from 1 and include REM lines. A track that ends up without sectors is reported
    // at its TRACK line, not at an INDEX line: 01:00:00 is sector 4500, far past the 10 sectors of
    // data.bin. Equal INDEX 01 times in two tracks are refused as well, since the first would have
    // no length.
    const std::vector<Case> cases{
        {"parent folder", "FILE \"../data.bin\" BINARY\n", line + "1: " + LoadString(IDS_CUE_FILE_NOT_PLAIN)},
        {"sub-folder", "REM x\nFILE \"sub/data.bin\" BINARY\n", line + "2: " + LoadString(IDS_CUE_FILE_NOT_PLAIN)},
        {"absolute path", "FILE /etc/passwd BINARY\n", line + "1: " + LoadString(IDS_CUE_FILE_NOT_PLAIN)},
        {"other system's path", "FILE \"C:\\cd\\data.bin\" BINARY\n",
         line + "1: " + LoadString(IDS_CUE_FILE_NOT_PLAIN)},
        {"missing file", "FILE nothere.bin BINARY\n", line + "1: " + LoadString(IDS_CUE_FILE_MISSING)},
        {"MOTOROLA", "FILE data.bin MOTOROLA\n", line + "1: " + LoadString(IDS_CUE_FILE_TYPE) + "MOTOROLA"},
        {"WAVE", "FILE data.bin WAVE\n", line + "1: " + LoadString(IDS_CUE_FILE_TYPE) + "WAVE"},
        {"unknown mode", "FILE data.bin BINARY\nTRACK 01 MODE3/2352\n", line + "2: " + LoadString(IDS_CUE_TRACK_MODE)},
        {"garbage", "FILE data.bin BINARY\nTRACK 01 AUDIO\n%%$ garbage here\n", line + "3: " + malformed},
        {"open quote", "FILE \"data.bin BINARY\n", line + "1: " + malformed},
        {"bad time", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n", line + "3: " + malformed},
        {"index before any track", "FILE data.bin BINARY\nINDEX 01 00:00:00\n", line + "2: " + malformed},
        {"track before any file", "TRACK 01 AUDIO\n", line + "1: " + malformed},
        {"tracks out of order", "FILE data.bin BINARY\nTRACK 02 AUDIO\n", line + "2: " + malformed},
        {"indexes out of order",
         "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n",
         line + "5: " + malformed},
        {"skipped session", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nREM SESSION 03\n",
         line + "4: " + malformed},
        {"INDEX 00 after INDEX 01", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:02\nINDEX 00 00:00:00\n",
         line + "4: " + malformed},
        {"INDEX 00 past INDEX 01", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:05\nINDEX 01 00:00:02\n",
         line + "4: " + malformed},
        {"INDEX 00 before the track before",
         "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 00 00:00:02\n",
         line + "5: " + malformed},
        {"track without INDEX 01", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\n",
         line + "2: " + LoadString(IDS_CUE_TRACK_EMPTY)},
        {"index past the file's end", "FILE data.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 01:00:00\n",
         line + "2: " + LoadString(IDS_CUE_TRACK_EMPTY)},
        {"one hundred tracks", hundred, line + "200: " + malformed},
        {"no tracks", "REM nothing\n\n", LoadString(IDS_CUE_NO_TRACKS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        WriteSeededBytes(dir.path() / "data.bin", 10 * 2352, 1);
        WriteSeededBytes(dir.path() / "many.bin", 100 * 2048, 1);
        // The sub-folder and its file really exist, so the sheet that names sub/data.bin must be
        // refused for the form of its name and not because the file is missing.
        fs::create_directories(dir.path() / "sub");
        WriteSeededBytes(dir.path() / "sub" / "data.bin", 2352, 1);
        WriteText(dir.path() / "disc.cue", c.sheet);
        SimulatedDisc disc;
        std::string error;
        EXPECT_FALSE(SimulatedDisc::FromCue((dir.path() / "disc.cue").string(), disc, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(disc.tracks.empty());
    }
    // 99 tracks are a full disc.
    test::TempDir dir;
    WriteSeededBytes(dir.path() / "many.bin", 100 * 2048, 1);
    // The same sheet cut off just before its last track, which shows that the refusal above comes
    // from the hundredth track and from nothing earlier in the sheet.
    WriteText(dir.path() / "disc.cue", hundred.substr(0, hundred.find("TRACK 100")));
    SimulatedDisc disc;
    std::string error;
    ASSERT_TRUE(SimulatedDisc::FromCue((dir.path() / "disc.cue").string(), disc, &error)) << error;
    EXPECT_EQ(disc.tracks.size(), 99u);
    // Track 99 starts at sector 98 of a file of 100 sectors and, with no track after it, takes
    // both that are left.
    EXPECT_EQ(disc.tracks.back().length, 2u);  // the rest of the file
}

}  // namespace
}  // namespace morvane
