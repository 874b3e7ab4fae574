// Medium detection over simulated drives: profile names, capacity, sessions
// and tracks, data modes, file-system texts and labels of data, multi-session,
// audio, mixed, rewritable, DVD, BD, blank and hand-built UDF/HFS discs, and
// drives that answer short, lie about their counts or do not answer at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "TestRun.h"
#include "optical/MmcCommands.h"
#include "optical/OpticalDetect.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"

namespace morvane {
namespace {

using test::HaveTool;
using test::UnderCi;

namespace fs = std::filesystem;

// Binary mode keeps bytes such as 0x0A unchanged where the platform translates text files. An
// existing file at the path is replaced.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whole cooked sectors: the integer division drops a partial sector at the end. file_size throws
// when the file does not exist, so call this after the image has been made.
uint32_t Sectors(const fs::path& file) { return static_cast<uint32_t>(fs::file_size(file) / kCookedSector); }

// Images made once with genisoimage for the whole suite.
class DiscFixtures : public ::testing::Environment {
public:
    // Runs before the tests and leaves ok false on each early return, so the image tests see one
    // flag whatever the reason. The temporary directory is made before the tool check, but nothing
    // is put into it when genisoimage is missing.
    void SetUp() override {
        if (!test::RunsTestsOf(__FILE__)) return;
        dir = std::make_unique<test::TempDir>();
        if (!HaveTool("genisoimage")) return;
        const fs::path d = dir->path();
        fs::create_directories(d / "one");
        fs::create_directories(d / "two");
        std::ofstream(d / "one" / "a.txt") << "first session file\n";
        std::ofstream(d / "two" / "b.txt") << "second session file\n";
        // The boot image has to lie inside the tree being mastered, because genisoimage looks up
        // the -b path relative to that tree. Its content does not matter for detection, so 4096
        // zero bytes are enough.
        WriteFile(d / "one" / "boot.img", std::vector<uint8_t>(4096, 0));
        auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
        // The opening quote is part of the string and each use supplies the closing one: q +
        // "/data.iso' " becomes '<dir>/data.iso' in the shell command. Dropping the quote at a use
        // would unbalance the whole command line.
        const std::string q = "'" + d.string();
        // A data CD with Rock Ridge, Joliet and an El Torito boot record.
        ok = run("genisoimage -quiet -J -R -V DATACD -b boot.img -no-emul-boot -c boot.cat -o " + q + "/data.iso' " +
                 q + "/one'");
        // Two sessions: the second one written after the first as genisoimage -C/-M makes it.
        ok = ok && run("genisoimage -quiet -R -V FIRST -o " + q + "/s1.iso' " + q + "/one'");
        // The first image must exist before it is measured, since Sectors throws on a missing
        // file.
        if (ok) {
            // The second session starts a fixed gap after the first one ends: a first image of 200
            // sectors would give 11600. The same number goes to -C here and to the simulated track
            // later. The extents written into s2.iso count from the start of the disc, so placing
            // the image anywhere else would make them point at wrong sectors.
            secondStart = Sectors(d / "s1.iso") + 11400;
            ok = run("genisoimage -quiet -R -V SECOND -C 0," + std::to_string(secondStart) + " -M " + q +
                     "/s1.iso' -o " + q + "/s2.iso' " + q + "/two' 2>/dev/null");
        }
    }
    // Releases the directory when the test environment ends instead of leaving it to static
    // destruction.
    void TearDown() override { dir.reset(); }

    // Static because the tests have no handle on the environment object. Null until SetUp has run,
    // and it stays null if SetUp returns at its first check.
    static inline std::unique_ptr<test::TempDir> dir;
    // True once genisoimage has made data.iso, s1.iso and s2.iso. One failed run leaves it false,
    // and REQUIRE_DETECT_GENISOIMAGE then keeps tests from touching the images.
    static inline bool ok = false;
    static inline uint32_t secondStart = 0;
};

::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new DiscFixtures);

// Dereferences dir without a check, so a test calls this after REQUIRE_DETECT_GENISOIMAGE has
// passed.
fs::path Fixture(const char* name) { return DiscFixtures::dir->path() / name; }

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and inside a
// helper function they would leave the test itself running. Under CI a missing image is a failure,
// so a broken setup cannot hide behind skipped tests. The do/while makes it a single statement.
#define REQUIRE_DETECT_GENISOIMAGE()                                                         \
    do {                                                                                     \
        if (!DiscFixtures::ok) {                                                             \
            if (UnderCi()) FAIL() << "genisoimage is expected under CI";                     \
            GTEST_SKIP() << "genisoimage is not installed: the ISO fixtures cannot be made"; \
        }                                                                                    \
    } while (0)

// Describes an image file as one track whose length is the file size in cooked sectors. For a file
// of raw sectors that count is wrong, so the caller must set layout and length afterwards, as
// ModesOfRawSectors does.
SimulatedTrack DataTrack(const fs::path& file, uint32_t start = 0, uint8_t session = 1,
                         SimTrackKind kind = SimTrackKind::Mode1) {
    SimulatedTrack t;
    t.session = session;
    t.kind = kind;
    t.start = start;
    t.length = Sectors(file);
    t.file = file.string();
    return t;
}

// A drive that passes every command to a simulated drive and lets the test
// change the answers (a drive that lies, answers short or refuses).
using Patch = std::function<void(std::span<const uint8_t> cdb, std::span<uint8_t> data, MmcResult& result)>;
// Sits between detection and a SimulatedMmcDrive so that a test can spoil chosen answers while the
// rest of the disc behaves normally.
class PatchedDrive final : public MmcTransport {
public:
    PatchedDrive(SimulatedDisc disc, Patch patch) : m_inner(std::move(disc)), m_patch(std::move(patch)) {}
    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override {
        // The inner drive runs the command first, so it logs the opcode and fills the buffer
        // before the patch sees them. The patch can then overwrite bytes or turn a good status
        // into an error, and the request still counts in Inner().Opcodes().
        MmcResult r = m_inner.Execute(cdb, dataIn, timeoutMs);
        if (m_patch) m_patch(cdb, dataIn, r);
        return r;
    }
    // Cooked reads go straight through: a patch sees command blocks, not these reads.
    MmcResult ReadCooked(uint64_t offset, std::span<uint8_t> out) override { return m_inner.ReadCooked(offset, out); }
    std::string Name() const override { return m_inner.Name(); }
    // Gives access to the opcode log of the wrapped drive, which the MmcTransport interface used
    // here does not offer.
    const SimulatedMmcDrive& Inner() const { return m_inner; }

private:
    SimulatedMmcDrive m_inner;
    Patch m_patch;
};

// Detection fills the entry in place inside the list and the caller gets a copy. Use this overload
// when the test also checks what detection leaves on the list, such as mediaCount or
// capacityCorrected.
OpticalMedia Detect(OpticalDriveList& list, MmcTransport& drive) {
    OpticalMedia& media = list.media.emplace_back();
    DetectMedia(list, media, drive);
    return media;
}

// The list is local and goes away on return, so this form suits tests that look at the medium
// alone.
OpticalMedia Detect(const SimulatedDisc& disc) {
    OpticalDriveList list;
    SimulatedMmcDrive drive(disc);
    return Detect(list, drive);
}

// ---------------------------------------------------------------- tables

TEST(OpticalTables, ProfileNamesAndFamilies) {
    struct Row {
        uint8_t profile;
        const char* name;
        uint8_t family;
    };
    // The last four rows are profiles without a name. Their expected family is MEDIA_HD_DVD
    // because that is what MediaFamilyOf gives for an empty name, so this family on its own does
    // not prove that an HD DVD was recognised. Profiles 0x40 to 0x42 share the name "BD-R".
    const Row rows[] = {
        {0x08, "CD-ROM", MEDIA_CD},
        {0x09, "CD-R", MEDIA_CD},
        {0x0A, "CD-RW", MEDIA_CD},
        {0x10, "DVD-ROM", MEDIA_DVD},
        {0x11, "DVD-R", MEDIA_DVD},
        {0x12, "DVD-RAM", MEDIA_DVD},
        {0x13, "DVD-RW", MEDIA_DVD},
        {0x14, "DVD RW", MEDIA_DVD},
        {0x15, "DVD-R DL", MEDIA_DVD},
        {0x16, "DVD-R LJ", MEDIA_DVD},
        {0x1A, "DVD+RW", MEDIA_DVD},
        {0x1B, "DVD+R", MEDIA_DVD},
        {0x2A, "DVD+RW DL", MEDIA_DVD},
        {0x2B, "DVD+R DL", MEDIA_DVD},
        {0x40, "BD-R", MEDIA_BD},
        {0x41, "BD-R", MEDIA_BD},
        {0x42, "BD-R", MEDIA_BD},
        {0x43, "BD-RE", MEDIA_BD},
        {0x50, "HD DVD-ROM", MEDIA_HD_DVD},
        {0x51, "HD DVD-R", MEDIA_HD_DVD},
        {0x52, "HD DVD-RAM", MEDIA_HD_DVD},
        {0x53, "HD DVD-RW", MEDIA_HD_DVD},
        {0x58, "HD DVD-R DL", MEDIA_HD_DVD},
        {0x5A, "HD DVD-RW DL", MEDIA_HD_DVD},
        {0x00, "", MEDIA_HD_DVD},
        {0x0B, "", MEDIA_HD_DVD},
        {0x44, "", MEDIA_HD_DVD},
        {0xFF, "", MEDIA_HD_DVD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        EXPECT_EQ(ProfileName(r.profile), r.name);
        // The family is derived from the name, not from the profile number, so a changed spelling
        // in ProfileName can move a medium to another family.
        EXPECT_EQ(MediaFamilyOf(ProfileName(r.profile)), r.family);
    }
}

TEST(OpticalTables, FileSystemText) {
    struct Row {
        int iso, udf, hfs;
        uint32_t pvd, svd, pvdRoot, svdRoot;
        const char* text;
    };
    // With both descriptors present the root extents decide: 20 and 30 differ, which means Joliet,
    // while 20 and 20 mean one tree described twice, "ISO 9660:1999". Once UDF or HFS is found as
    // well, the text names the combination and drops the Joliet distinction, as the row with all
    // three shows. With nothing found the text is "CDFS".
    const Row rows[] = {
        {1, 0, 0, 1, 0, 20, 0, "ISO 9660"},
        {1, 0, 0, 1, 1, 20, 30, "ISO 9660+Joliet"},
        {1, 0, 0, 1, 1, 20, 20, "ISO 9660:1999"},
        {1, 0, 0, 0, 1, 0, 30, "Joliet"},
        {1, 0, 0, 0, 0, 0, 0, "previous"},
        {1, 1, 0, 1, 0, 0, 0, "ISO 9660/UDF"},
        {0, 1, 0, 0, 0, 0, 0, "UDF"},
        {1, 1, 1, 1, 1, 0, 0, "HFS/UDF/ISO 9660"},
        {0, 1, 1, 0, 0, 0, 0, "HFS/UDF"},
        {1, 0, 1, 1, 0, 0, 0, "HFS/ISO 9660"},
        {0, 0, 1, 0, 0, 0, 0, "HFS"},
        {0, 0, 0, 0, 0, 0, 0, "CDFS"},
    };
    for (const Row& r : rows) {
        OpticalSession s;
        s.isoFound = r.iso;
        s.udfFound = r.udf;
        s.hfsFound = r.hfs;
        s.pvdCount = r.pvd;
        s.svdCount = r.svd;
        s.pvdRootExtent = r.pvdRoot;
        s.svdRootExtent = r.svdRoot;
        // A marker value: the row with ISO found but no descriptor counted expects it back, which
        // tells "left alone" from "cleared". The other rows expect it to be replaced.
        s.fileSystemText = "previous";
        EXPECT_EQ(FileSystemTextOf(s), r.text) << r.iso << r.udf << r.hfs << " " << r.pvd << "/" << r.svd;
    }
}

// ---------------------------------------------------------------- Apple partition maps and HFS headers

std::vector<uint8_t> AppleMap(const char* type, uint32_t start, uint32_t blocks) {
    // Builds the first four 512-byte blocks of an Apple disc: the "ER" driver block at 0, then two
    // "PM" map entries at 512 and 1024. The first entry carries nothing but its signature. Type,
    // start and size go into the second, so detection has to read that one to find them.
    std::vector<uint8_t> b(2048, 0);
    b[0] = 'E';
    b[1] = 'R';
    std::memcpy(b.data() + 512, "PM", 2);
    std::memcpy(b.data() + 1024, "PM", 2);
    for (int i = 0; i < 4; ++i) {
        // The map is big-endian, so the highest byte goes first: 1000 is 0x3E8 and is stored as 00
        // 00 03 E8.
        b[1024 + 8 + i] = static_cast<uint8_t>(start >> (24 - 8 * i));
        b[1024 + 12 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    }
    // The text gets its terminating zero from the cleared buffer, so the type must be shorter than
    // its 32-byte field.
    std::memcpy(b.data() + 1024 + 48, type, std::strlen(type));
    return b;
}

std::vector<uint8_t> HfsBehindMark(const char* signature, const char* name, bool mark = true) {
    // The volume header starts at byte 1024, with the signature in its first two bytes and the HFS
    // name at offset 36 as a length byte followed by the characters. With mark set, bytes 510 and
    // 511 hold 55 AA, which is enough for a signature to be accepted. Without it the signature
    // alone is refused.
    std::vector<uint8_t> b(2048, 0);
    if (mark) {
        b[510] = 0x55;
        b[511] = 0xAA;
    }
    std::memcpy(b.data() + 1024, signature, 2);
    b[1024 + 36] = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(b.data() + 1024 + 37, name, std::strlen(name));
    return b;
}

// A header with the fields a volume has: HFS 1536 blocks of 512 bytes from
// block 5; HFS+ version 4, 4096 blocks of 4096 bytes.
std::vector<uint8_t> BareHfs(const char* signature, const char* name) {
    // Built without the 55 AA mark, so recognition has to rest on plausible header fields. For
    // HFS+ keep the name to three characters at most: it starts at offset 37 and a longer one
    // would run into the block size at offset 40.
    std::vector<uint8_t> b = HfsBehindMark(signature, name, false);
    if (signature[0] == 'B') {
        // The fields are big-endian and the buffer is zero, so one byte is enough for each: 0x06
        // in the high byte of a 16-bit field is 0x0600, or 1536.
        b[1024 + 18] = 0x06;  // drNmAlBlks 1536
        // The field is 32 bits wide from offset 20, so 0x02 in its third byte gives 0x00000200, or
        // 512.
        b[1024 + 22] = 0x02;  // drAlBlkSiz 512
        b[1024 + 29] = 5;     // drAlBlSt
    } else {
        // The version is a 16-bit field at offset 2, and this is its low byte.
        b[1024 + 3] = 4;
        // The third byte of a 32-bit field at offset 40: 0x00001000 is 4096. The block count at
        // offset 44 is written the same way.
        b[1024 + 42] = 0x10;  // blockSize 4096
        b[1024 + 46] = 0x10;  // totalBlocks 4096
    }
    return b;
}

TEST(OpticalDetectHfs, PartitionMapsAndHeaders) {
    struct Row {
        const char* what;
        std::vector<uint8_t> data;
        int result;
        const char* label;
        uint32_t start, blocks;
    };
    std::vector<uint8_t> longName = HfsBehindMark("BD", "");
    longName[1024 + 36] = 200;  // a length past the 27 characters a name can have
    // A hundred letters reach far past the limit, so a copy that trusted the length byte would
    // give a visibly longer label than the 27 letters expected.
    std::memset(longName.data() + 1024 + 37, 'N', 100);
    // A partition map changes the session even when it holds no HFS: the Apple_Free row returns 0
    // but still expects the label "HFS Disc" and the extent 8/16. A refused signature, in
    // contrast, leaves the label alone. HFS+ and HFSX expect the fixed label, since the name bytes
    // at offset 36 have a meaning in HFS headers but not in theirs. Headers found without a map
    // leave start and block count at 0.
    const Row rows[] = {
        {"map with Apple_HFS", AppleMap("Apple_HFS", 64, 1000), 1, "HFS Disc", 64, 1000},
        {"map without HFS", AppleMap("Apple_Free", 8, 16), 0, "HFS Disc", 8, 16},
        {"HFS behind 55 AA", HfsBehindMark("BD", "Mac Disk"), 1, "Mac Disk", 0, 0},
        {"HFS+ behind 55 AA", HfsBehindMark("H+", "ignored"), 1, "HFS Disc", 0, 0},
        {"HFSX behind 55 AA", HfsBehindMark("HX", "ignored"), 1, "HFS Disc", 0, 0},
        {"HFS+ signature alone", HfsBehindMark("H+", "x", false), 0, "keep", 0, 0},
        {"HFS signature alone", HfsBehindMark("BD", "x", false), 0, "keep", 0, 0},
        {"bare HFS volume", BareHfs("BD", "Bare"), 1, "Bare", 0, 0},
        {"bare HFS+ volume", BareHfs("H+", "x"), 1, "HFS Disc", 0, 0},
        {"name length bounded", longName, 1, "NNNNNNNNNNNNNNNNNNNNNNNNNNN", 0, 0},
        {"nothing", std::vector<uint8_t>(2048, 0), 0, "keep", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        OpticalSession s;
        // A marker that shows whether a refused buffer left the label untouched.
        s.label = "keep";
        EXPECT_EQ(DetectAppleHfsPartition(s, r.data), r.result);
        EXPECT_EQ(s.label, r.label);
        EXPECT_EQ(s.hfsPartitionStart, r.start);
        EXPECT_EQ(s.hfsPartitionBlocks, r.blocks);
    }
    // A buffer shorter than three blocks is read only as far as it goes.
    OpticalSession s;
    const std::vector<uint8_t> map = AppleMap("Apple_HFS", 64, 1000);
    // 600 bytes include "ER" at 0 and the first "PM" at 512, which is enough to set the label. The
    // second entry at 1024, with type and extent, lies outside, so the result is 0 and the start
    // stays 0.
    EXPECT_EQ(DetectAppleHfsPartition(s, std::span<const uint8_t>(map.data(), 600)), 0);
    EXPECT_EQ(s.label, "HFS Disc");
    EXPECT_EQ(s.hfsPartitionStart, 0u);
}

// ---------------------------------------------------------------- the acceptance table

struct SessionExpect {
    uint8_t number;
    // The end is start plus size, one past the last sector: a track of 200 sectors at 300 ends at
    // 500.
    uint32_t start, end;
    uint8_t dataMode;
    const char* fileSystem;
    const char* label;
};

// One disc with the results expected from it. The disc is a factory, so it is built when its case
// runs, and each case starts with a drive of its own.
struct DiscCase {
    const char* name;
    std::function<SimulatedDisc()> disc;
    const char* profile;
    const char* discType;
    const char* readMode;
    uint8_t family;
    uint8_t diskType;
    std::function<uint64_t()> capacity;
    std::vector<SessionExpect> sessions;
    const char* volumeLabel;
    const char* fileSystemName;
    // Defaults to 0 so that cases without a detected boot record can leave it out.
    int elTorito = 0;
};

std::vector<DiscCase> AcceptanceCases() {
    // The fixtures are read right here, not just in the factories, so the caller must have passed
    // REQUIRE_DETECT_GENISOIMAGE first.
    const fs::path data = Fixture("data.iso");
    auto iso = [data](uint16_t profile) {
        // Path and profile are captured by value because the factory runs after this function has
        // returned. A reference capture would dangle.
        return [data, profile] {
            SimulatedDisc d;
            d.profile = profile;
            d.tracks.push_back(DataTrack(data));
            return d;
        };
    };
    // The sector count is widened before the multiplication, so the byte size is computed in 64
    // bits.
    auto dataSize = [data] { return uint64_t{Sectors(data)} * kCookedSector; };
    const uint32_t n = Sectors(data);
    std::vector<DiscCase> cases;
    // genisoimage -J -R -b: primary descriptor at 16, boot record at 17, Joliet
    // descriptor at 18 (isoinfo -d: "Joliet with UCS level 3 found", "El
    // Torito VD version 1 found"): the roots differ, so "ISO 9660+Joliet".
    cases.push_back({"data CD",
                     iso(0x08),
                     "CD-ROM",
                     "CD-DA/CD-ROM",
                     "Mode 1",
                     MEDIA_CD,
                     DISC_KIND_DATA,
                     dataSize,
                     {{1, 0, n, OPTICAL_MODE_1, "ISO 9660+Joliet", "DATACD"}},
                     "DATACD",
                     "CDFS",
                     1});
    // The same image under a DVD profile: file system and label must come out as on the CD, while
    // the disc type and read mode texts follow the media family. The session's data mode is still
    // OPTICAL_MODE_1.
    cases.push_back({"DVD-ROM",
                     iso(0x10),
                     "DVD-ROM",
                     "DVD",
                     "DVD Mode",
                     MEDIA_DVD,
                     DISC_KIND_DATA,
                     dataSize,
                     {{1, 0, n, OPTICAL_MODE_1, "ISO 9660+Joliet", "DATACD"}},
                     "DATACD",
                     "CDFS",
                     1});
    // Profile 0x40 is reported as "BD-R", as in the profile table, whatever the case is called.
    cases.push_back({"BD-ROM",
                     iso(0x40),
                     "BD-R",
                     "BD",
                     "BD Mode",
                     MEDIA_BD,
                     DISC_KIND_DATA,
                     dataSize,
                     {{1, 0, n, OPTICAL_MODE_1, "ISO 9660+Joliet", "DATACD"}},
                     "DATACD",
                     "CDFS",
                     1});
    // The same volume in Mode 2 Form 1 sectors: its user data starts at byte 24.
    cases.push_back({"CD-ROM XA Form 1",
                     [data] {
                         SimulatedDisc d;
                         d.tracks.push_back(DataTrack(data, 0, 1, SimTrackKind::Mode2Form1));
                         return d;
                     },
                     "CD-ROM",
                     "CD-ROM XA",
                     "Mode 2 Form1",
                     MEDIA_CD,
                     DISC_KIND_DATA,
                     dataSize,
                     {{1, 0, n, OPTICAL_MODE_2, "ISO 9660+Joliet", "DATACD"}},
                     "DATACD",
                     "CDFS",
                     1});
    // The same image again, but in Form 2 sectors its volume is not recognised. The session falls
    // back to the text "CDFS" with an empty label, and the medium gets no volume label, file
    // system name, read mode text or boot flag, although capacity and session bounds are still
    // right.
    cases.push_back({"CD-ROM XA Form 2",
                     [data] {
                         SimulatedDisc d;
                         d.tracks.push_back(DataTrack(data, 0, 1, SimTrackKind::Mode2Form2));
                         return d;
                     },
                     "CD-ROM",
                     "CD-ROM XA",
                     "",
                     MEDIA_CD,
                     DISC_KIND_DATA,
                     dataSize,
                     {{1, 0, n, OPTICAL_MODE_2_FORM2, "CDFS", ""}},
                     "",
                     ""});
    const uint32_t s1 = Sectors(Fixture("s1.iso")), second = DiscFixtures::secondStart;
    const uint32_t s2 = Sectors(Fixture("s2.iso"));
    // The capacity reaches to the end of the second session, gap included, not just the sum of the
    // two images. Each session keeps its own label, and the medium takes the label of the first.
    // Neither image was made with a boot record, so elTorito stays at its default.
    cases.push_back({"two-session CD",
                     [] {
                         SimulatedDisc d;
                         d.tracks.push_back(DataTrack(Fixture("s1.iso")));
                         // The start must be the one given to genisoimage -C, because the extents
                         // in s2.iso are disc addresses.
                         d.tracks.push_back(DataTrack(Fixture("s2.iso"), DiscFixtures::secondStart, 2));
                         return d;
                     },
                     "CD-ROM",
                     "CD-DA/CD-ROM",
                     "Mode 1",
                     MEDIA_CD,
                     DISC_KIND_DATA,
                     [second, s2] { return uint64_t{second + s2} * kCookedSector; },
                     {{1, 0, s1, OPTICAL_MODE_1, "ISO 9660", "FIRST"},
                      {2, second, second + s2, OPTICAL_MODE_1, "ISO 9660", "SECOND"}},
                     "FIRST",
                     "CDFS"});
    return cases;
}

TEST(OpticalDetectAcceptance, DataDiscs) {
    REQUIRE_DETECT_GENISOIMAGE();
    for (const DiscCase& c : AcceptanceCases()) {
        SCOPED_TRACE(c.name);
        // The list is kept here because mediaCount is checked on it, not on the medium.
        OpticalDriveList list;
        SimulatedMmcDrive drive(c.disc());
        const OpticalMedia m = Detect(list, drive);
        EXPECT_EQ(m.capacityKnown, 1);
        EXPECT_EQ(m.mediaError, 0);
        EXPECT_EQ(list.mediaCount, 1);
        EXPECT_EQ(m.profileName, c.profile);
        EXPECT_EQ(m.discTypeText, c.discType);
        EXPECT_EQ(m.readModeText, c.readMode);
        EXPECT_EQ(m.mediaFamily, c.family);
        EXPECT_EQ(m.diskType, c.diskType);
        EXPECT_EQ(m.capacityBytes, c.capacity());
        EXPECT_EQ(m.sectorCount, c.capacity() / kCookedSector);
        EXPECT_EQ(m.elToritoBoot, c.elTorito);
        EXPECT_EQ(m.volumeLabel, c.volumeLabel);
        EXPECT_EQ(m.fileSystemName, c.fileSystemName);
        EXPECT_EQ(m.volumeSerial, 0u);
        EXPECT_EQ(m.sessionCount, c.sessions.size());
        // Stops the case when the sizes differ, since the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(m.sessionList.size(), c.sessions.size());
        for (size_t i = 0; i < c.sessions.size(); ++i) {
            const OpticalSession& s = m.sessionList[i];
            const SessionExpect& e = c.sessions[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(s.sessionNumber, e.number);
            EXPECT_EQ(s.startSector, e.start);
            EXPECT_EQ(s.endSector, e.end);
            // The length counts both bounds, and the end is already start plus size, so it is one
            // more than the track size: a track of 200 sectors at 0 has end 200 and length 201.
            EXPECT_EQ(s.length, e.end - e.start + 1);
            EXPECT_EQ(s.firstDataSector, e.start);
            EXPECT_EQ(s.dataMode, e.dataMode);
            EXPECT_EQ(s.fileSystemText, e.fileSystem);
            EXPECT_EQ(s.label, e.label);
            ASSERT_EQ(s.trackList.size(), 1u);
            EXPECT_EQ(s.trackList[0].start, e.start);
            EXPECT_EQ(s.trackList[0].end, e.end);
            EXPECT_EQ(s.trackList[0].readable, 1);
        }
    }
}

// Checks the descriptor positions behind the file system text, then compares label, size and the
// Joliet and El Torito findings with isoinfo as an independent reader of the same image.
TEST(OpticalDetectAcceptance, IsoDescriptorsMatchIsoinfo) {
    REQUIRE_DETECT_GENISOIMAGE();
    SimulatedDisc d;
    d.tracks.push_back(DataTrack(Fixture("data.iso")));
    const OpticalMedia m = Detect(d);
    ASSERT_EQ(m.sessionList.size(), 1u);
    const OpticalSession& s = m.sessionList[0];
    EXPECT_EQ(s.pvdCount, 1u);
    EXPECT_EQ(s.pvdSectors[0], 16u);
    EXPECT_EQ(s.bootRecordFound, 1);
    EXPECT_EQ(s.bootRecordSector, 17u);
    EXPECT_EQ(s.svdCount, 1u);
    EXPECT_EQ(s.svdSectors[0], 18u);
    EXPECT_EQ(s.terminatorFound, 1);
    EXPECT_EQ(s.terminatorSector, 19u);
    EXPECT_NE(s.pvdRootExtent, 0u);
    EXPECT_NE(s.svdRootExtent, 0u);
    // This difference is what turns a supplementary descriptor into "ISO 9660+Joliet". Equal roots
    // would give "ISO 9660:1999".
    EXPECT_NE(s.pvdRootExtent, s.svdRootExtent);
    // The comparison is an extra: without isoinfo the test ends here as passed, since the checks
    // above have already run.
    if (!HaveTool("isoinfo")) return;
    const std::string out = (DiscFixtures::dir->path() / "isoinfo.txt").string();
    ASSERT_EQ(std::system(("isoinfo -d -i '" + Fixture("data.iso").string() + "' > '" + out + "'").c_str()), 0);
    std::ifstream in(out);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration. The empty braces are the end-of-stream iterator.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The line break is part of the search text, so a longer volume id that merely begins with the
    // label does not match.
    EXPECT_NE(text.find("Volume id: " + m.volumeLabel + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Joliet with UCS level"), std::string::npos);
    EXPECT_NE(text.find("El Torito VD version 1 found"), std::string::npos);
    EXPECT_NE(text.find("Volume size is: " + std::to_string(m.sectorCount) + "\n"), std::string::npos);
}

// PCM that looks like a Mode 1 header at byte 15 of every sector: read as
// a data sector it would make an audio track a data track.
fs::path WritePcm(const fs::path& path, uint32_t sectors) {
    // The count is widened to size_t first, so the byte size is not computed in 32 bits.
    std::vector<uint8_t> pcm(size_t{sectors} * kRawSector);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 7) & 0xFF);
    // Must come after the pattern has been written, which would otherwise overwrite it. In a raw
    // data sector byte 15 follows 12 sync bytes and 3 address bytes and holds the mode, so the
    // value 1 reads as Mode 1.
    for (size_t s = 0; s < sectors; ++s) pcm[s * kRawSector + 15] = 1;
    WriteFile(path, pcm);
    return path;
}

// The length is passed in rather than taken from the file, because PCM files hold raw sectors: 300
// sectors of 2352 bytes would count as 344 sectors of 2048.
SimulatedTrack AudioTrack(const fs::path& file, uint32_t start, uint32_t length, uint8_t session = 1) {
    SimulatedTrack t;
    t.session = session;
    t.kind = SimTrackKind::Audio;
    t.start = start;
    t.length = length;
    t.file = file.string();
    return t;
}

// Two audio tracks that the drive places in different sessions are listed as one session. That
// session takes its number and state from the last one and spans from the first track to the last.
TEST(OpticalDetectAcceptance, AudioCdIsOneSessionWhateverTheTocSays) {
    test::TempDir tmp;
    SimulatedDisc d;
    d.tracks.push_back(AudioTrack(WritePcm(tmp.path() / "1.pcm", 300), 0, 300, 1));
    d.tracks.push_back(AudioTrack(WritePcm(tmp.path() / "2.pcm", 200), 300, 200, 2));
    const OpticalMedia m = Detect(d);
    EXPECT_EQ(m.diskType, DISC_KIND_AUDIO);
    EXPECT_EQ(m.profileName, "CD-ROM");
    EXPECT_EQ(m.discTypeText, "CD-DA/CD-ROM");
    EXPECT_EQ(m.readModeText, "Audio Mode");
    // The capacity is counted in cooked sectors even for audio, although the files hold raw ones.
    EXPECT_EQ(m.capacityBytes, 500u * kCookedSector);
    EXPECT_EQ(m.sessionCount, 2);         // the drive says two sessions ...
    ASSERT_EQ(m.sessionList.size(), 1u);  // ... the audio CD is listed as one
    const OpticalSession& s = m.sessionList[0];
    EXPECT_EQ(s.sessionNumber, 2);
    EXPECT_EQ(s.dataMode, TRACK_MODE_AUDIO);
    EXPECT_EQ(s.fileSystemText, "CDDA");
    EXPECT_EQ(s.label, "Audio CD");
    EXPECT_EQ(s.trackCount, 2);
    EXPECT_EQ(s.startSector, 0u);
    EXPECT_EQ(s.endSector, 500u);
    // Both bounds counted, 0 and 500, for 500 sectors of audio.
    EXPECT_EQ(s.length, 501u);
    EXPECT_EQ(s.status, 3);  // the last session's state: complete
    ASSERT_EQ(s.trackList.size(), 2u);
    EXPECT_EQ(s.trackList[1].trackNumber, 2);
    EXPECT_EQ(s.trackList[1].start, 300u);
    EXPECT_EQ(s.trackList[1].size, 200u);
    EXPECT_EQ(s.trackList[1].end, 500u);
    // On a pure audio disc the session carries the audio mode and its tracks stay unset. On a
    // mixed disc the track itself is marked as audio.
    EXPECT_EQ(s.trackList[1].mode, OPTICAL_MODE_UNSET);
    EXPECT_EQ(m.volumeLabel, "");
    EXPECT_EQ(m.elToritoBoot, 0);
}

// The audio track starts right behind the data and carries the misleading mode byte from WritePcm.
// It must still be taken as audio, and the session must keep the mode and file system of its data
// track.
TEST(OpticalDetectAcceptance, MixedDiscKeepsItsAudioTrackAudio) {
    REQUIRE_DETECT_GENISOIMAGE();
    test::TempDir tmp;
    SimulatedDisc d;
    const uint32_t n = Sectors(Fixture("data.iso"));
    d.tracks.push_back(DataTrack(Fixture("data.iso")));
    d.tracks.push_back(AudioTrack(WritePcm(tmp.path() / "a.pcm", 100), n, 100));
    const OpticalMedia m = Detect(d);
    EXPECT_EQ(m.diskType, DISC_KIND_MIXED);
    ASSERT_EQ(m.sessionList.size(), 1u);
    const OpticalSession& s = m.sessionList[0];
    EXPECT_EQ(s.dataMode, OPTICAL_MODE_1);
    EXPECT_EQ(s.trackCount, 2);
    ASSERT_EQ(s.trackList.size(), 2u);
    EXPECT_EQ(s.trackList[1].mode, TRACK_MODE_AUDIO);
    // First and last audio track are track numbers counted from 1, so a single audio track gives
    // the same value twice.
    EXPECT_EQ(s.firstAudioTrack, 2);
    EXPECT_EQ(s.lastAudioTrack, 2);
    // The file systems are looked for at the data track, not at the audio after it.
    EXPECT_EQ(s.firstDataSector, 0u);
    EXPECT_EQ(s.fileSystemText, "ISO 9660+Joliet");
    EXPECT_EQ(s.label, "DATACD");
}

TEST(OpticalDetectAcceptance, FileSystemsAreLookedForAtTheLastReadableTrack) {
    REQUIRE_DETECT_GENISOIMAGE();
    // One session of three tracks: two volumes, then a reserved track with
    // nothing written (next writable address valid and 0: not readable).
    const uint32_t second = DiscFixtures::secondStart, s2 = Sectors(Fixture("s2.iso"));
    struct Row {
        const char* what;
        bool capacityCorrected;
        uint32_t firstData;
        const char* label;
    };
    // Without a correction the later readable track wins, so data start and label come from the
    // second volume. With a corrected capacity the search ends at track 1. The reserved track has
    // an image with a valid volume behind it, so taking it by mistake would show up as a different
    // start.
    const Row rows[] = {
        {"every readable track is probed", false, second, "SECOND"},
        {"a corrected capacity stops at the first", true, 0, "FIRST"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SimulatedDisc d;
        d.profile = 0x09;
        d.tracks.push_back(DataTrack(Fixture("s1.iso")));
        d.tracks.push_back(DataTrack(Fixture("s2.iso"), second));
        SimulatedTrack reserved = DataTrack(Fixture("s1.iso"), second + s2 + 150);
        // The valid flag matters as much as the address: together they say that the next writable
        // sector is 0, which makes the track unreadable.
        reserved.nwaValid = true;
        reserved.nextWritable = 0;
        d.tracks.push_back(reserved);
        // A last address of 0 makes the capacity one sector, and the open disc and session states
        // let detection replace it. This is the combination that sets capacityCorrected on the
        // list.
        if (r.capacityCorrected) {
            d.capacityLastLba = 0;
            d.discStatus = 1;
            d.lastSessionState = 1;
        }
        OpticalDriveList list;
        SimulatedMmcDrive drive(d);
        const OpticalMedia m = Detect(list, drive);
        // Confirms that the row really reached the state it is about before its result is checked.
        EXPECT_EQ(list.capacityCorrected, r.capacityCorrected ? 1 : 0);
        ASSERT_EQ(m.sessionList.size(), 1u);
        const OpticalSession& s = m.sessionList[0];
        ASSERT_EQ(s.trackList.size(), 3u);
        EXPECT_EQ(s.trackList[2].readable, 0);
        EXPECT_EQ(s.firstDataSector, r.firstData);
        EXPECT_EQ(s.label, r.label);
        // The session still starts at its first track, even when firstDataSector has moved to a
        // later one.
        EXPECT_EQ(s.startSector, 0u);
        EXPECT_EQ(s.fileSystemText, "ISO 9660");
    }
}

TEST(OpticalDetectAcceptance, ProfileNamingAndRenaming) {
    REQUIRE_DETECT_GENISOIMAGE();
    struct Row {
        const char* what;
        uint16_t profile;
        bool configuration, erasable;
        const char* name;
        uint8_t family;
    };
    // The erasable flag renames CD-R to CD-RW but leaves DVD-ROM and DVD+RW as they are. Without
    // GET CONFIGURATION there is no profile to name, so the family comes from probing the disc and
    // the flag picks between R and RW. A disc simulated as CD-ROM is therefore reported as CD-R,
    // and a DVD-ROM as DVD-R.
    const Row rows[] = {
        {"CD-RW", 0x0A, true, true, "CD-RW", MEDIA_CD},
        {"erasable CD-R renamed", 0x09, true, true, "CD-RW", MEDIA_CD},
        {"CD-R", 0x09, true, false, "CD-R", MEDIA_CD},
        {"erasable DVD-ROM stays", 0x10, true, true, "DVD-ROM", MEDIA_DVD},
        {"erasable DVD+RW stays", 0x1A, true, true, "DVD+RW", MEDIA_DVD},
        {"CD without GET CONFIGURATION (sync header)", 0x08, false, false, "CD-R", MEDIA_CD},
        {"erasable CD without GET CONFIGURATION", 0x08, false, true, "CD-RW", MEDIA_CD},
        {"DVD without GET CONFIGURATION", 0x10, false, false, "DVD-R", MEDIA_DVD},
        {"erasable DVD without GET CONFIGURATION", 0x10, false, true, "DVD-RW", MEDIA_DVD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SimulatedDisc d;
        d.profile = r.profile;
        d.configurationSupported = r.configuration;
        d.erasable = r.erasable;
        d.tracks.push_back(DataTrack(Fixture("data.iso")));
        const OpticalMedia m = Detect(d);
        EXPECT_EQ(m.profileName, r.name);
        EXPECT_EQ(m.mediaFamily, r.family);
        EXPECT_EQ(m.erasable, r.erasable ? 1 : 0);
        ASSERT_EQ(m.sessionList.size(), 1u);
        EXPECT_EQ(m.sessionList[0].fileSystemText, "ISO 9660+Joliet");
    }
}

TEST(OpticalDetectAcceptance, EmptyFeatureDescriptorNamesNothingAndRenamesNothing) {
    REQUIRE_DETECT_GENISOIMAGE();
    SimulatedDisc d;
    d.profile = 0x09;
    d.erasable = true;
    d.tracks.push_back(DataTrack(Fixture("data.iso")));
    PatchedDrive drive(d, [](std::span<const uint8_t> cdb, std::span<uint8_t> data, MmcResult& r) {
        // Byte 11 is the length byte of the first feature descriptor, which starts at byte 8 after
        // the header. Zero says the descriptor has no content. The size check keeps the patch
        // inside short buffers.
        if (cdb[0] == MMC_GET_CONFIGURATION && r.Ok() && data.size() > 11) data[11] = 0;
    });
    OpticalDriveList list;
    const OpticalMedia m = Detect(list, drive);
    // The disc is erasable and its profile is CD-R, but with no name to start from there is
    // nothing to rename to CD-RW.
    EXPECT_EQ(m.profileName, "");
    // The family that MediaFamilyOf gives for an empty name, not a sign of HD DVD.
    EXPECT_EQ(m.mediaFamily, MEDIA_HD_DVD);
    EXPECT_EQ(m.erasable, 1);
    EXPECT_EQ(m.capacityKnown, 1);
    // The family is unknown, so sectors are read as CD sectors: the volume is still found.
    ASSERT_EQ(m.sessionList.size(), 1u);
    EXPECT_EQ(m.sessionList[0].label, "DATACD");
}

TEST(OpticalDetectAcceptance, BlankDiscCapacityFromTheFirstSessionsTrack) {
    REQUIRE_DETECT_GENISOIMAGE();
    const uint32_t written = Sectors(Fixture("data.iso"));
    struct Row {
        const char* what;
        uint8_t discStatus, sessionState;
        uint64_t capacity;
        int corrected;
    };
    // For the open disc the one-sector answer is replaced by the size of the written part. For the
    // empty disc nothing is corrected, and one sector remains the result.
    const Row rows[] = {
        {"open disc", 1, 1, uint64_t{written} * kCookedSector, 1},
        {"empty disc keeps one sector", 0, 0, kCookedSector, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SimulatedDisc d;
        d.profile = 0x09;
        d.discStatus = r.discStatus;
        d.lastSessionState = r.sessionState;
        d.capacityLastLba = 0;  // READ CAPACITY: one sector
        SimulatedTrack t = DataTrack(Fixture("data.iso"));
        t.length = 5000;  // the track reserved on the disc ...
        t.nwaValid = true;
        // The track starts at 0, so the next writable address equals the number of sectors
        // written. That number, not the 5000 reserved, must become the size.
        t.nextWritable = written;  // ... and how much of it is written
        d.tracks.push_back(t);
        OpticalDriveList list;
        SimulatedMmcDrive drive(d);
        const OpticalMedia m = Detect(list, drive);
        EXPECT_EQ(m.capacityBytes, r.capacity);
        EXPECT_EQ(m.sectorCount, r.capacity / kCookedSector);
        EXPECT_EQ(list.capacityCorrected, r.corrected);
        ASSERT_FALSE(m.sessionInfoList.empty());
        // The session details are checked on the corrected disc, where the size taken from the
        // track has to carry through to the session's end and the volume still has to be found.
        if (r.corrected) {
            EXPECT_EQ(m.sessionInfoList[0].status, 1);
            EXPECT_EQ(m.sessionInfoList[0].size, written);
            ASSERT_EQ(m.sessionList.size(), 1u);
            EXPECT_EQ(m.sessionList[0].endSector, written);
            EXPECT_EQ(m.sessionList[0].label, "DATACD");
        }
    }
}

// A DVD of 300 hand-made sectors: an Apple partition map at 0, the UDF
// recognition sequence at 16-18, an anchor at 256 naming a primary volume
// descriptor at 260.
fs::path WriteUdfHfsImage(const fs::path& path) {
    // Cleared sectors mean that anything not written below reads as absent. There is no ISO
    // descriptor at 16, so detection has to get by with UDF and HFS.
    std::vector<uint8_t> img(300 * kCookedSector, 0);
    const std::vector<uint8_t> map = AppleMap("Apple_HFS", 64, 1000);
    std::copy(map.begin(), map.end(), img.begin());
    // Returns a pointer into img, which stays valid because the vector is not resized afterwards.
    auto sector = [&](uint32_t lba) { return img.data() + size_t{lba} * kCookedSector; };
    // Seven bytes: structure type 0, a five-letter identifier and version 1. memcpy with an
    // explicit length is needed because the text begins with a zero byte, where a string copy
    // would stop.
    std::memcpy(sector(16), "\0BEA01\1", 7);
    std::memcpy(sector(17), "\0NSR03\1", 7);
    std::memcpy(sector(18), "\0TEA01\1", 7);
    // UDF numbers are little-endian, unlike those in the Apple map: 260 is 0x104 and is stored as
    // 04 01 00 00.
    auto le = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The anchor has tag identifier 2 and its own address at byte 12. Bytes 16 and 20 give length
    // and start of the descriptor sequence, here 16 sectors from 260, and lead the reader to the
    // volume descriptor.
    uint8_t* avdp = sector(256);
    avdp[0] = 2;
    le(avdp + 12, 256);
    le(avdp + 16, 16 * kCookedSector);
    le(avdp + 20, 260);
    uint8_t* pvd = sector(260);
    pvd[0] = 1;
    le(pvd + 12, 260);
    // The volume identifier is a 32-byte field from byte 24: the first byte, 8, says one byte per
    // character, and the text follows.
    pvd[24] = 8;
    std::memcpy(pvd + 25, "MYUDF", 5);
    // The last byte of the field holds the used length, counting the leading 8: 1 + 5 letters = 6.
    // The two must be changed together if the name changes.
    pvd[24 + 31] = 6;
    WriteFile(path, img);
    return path;
}

TEST(OpticalDetectAcceptance, UdfAndHfsWithoutIso) {
    test::TempDir tmp;
    SimulatedDisc d;
    d.profile = 0x10;
    d.tracks.push_back(DataTrack(WriteUdfHfsImage(tmp.path() / "udfhfs.img")));
    const OpticalMedia m = Detect(d);
    ASSERT_EQ(m.sessionList.size(), 1u);
    const OpticalSession& s = m.sessionList[0];
    EXPECT_EQ(s.fileSystemText, "HFS/UDF");
    // Nothing in sectors 16 to 18 is an ISO descriptor, so the recognition sequence alone must not
    // count as ISO 9660.
    EXPECT_EQ(s.isoFound, 0);
    EXPECT_EQ(s.udfFound, 1);
    EXPECT_EQ(s.hfsFound, 1);
    EXPECT_EQ(s.label, "HFS Disc");  // the partition map is read last
    EXPECT_EQ(s.hfsPartitionStart, 64u);
    EXPECT_EQ(s.hfsPartitionBlocks, 1000u);
    EXPECT_EQ(s.beaSector, 16u);
    EXPECT_EQ(s.nsrSector, 17u);
    EXPECT_EQ(s.nsrVersion, 3);
    EXPECT_EQ(s.teaSector, 18u);
    EXPECT_EQ(s.anchorSector, 0u);  // the anchor is at 256, not at the first sector
    // The medium takes its label from UDF while the session shows the HFS one, so the two labels
    // differ on this disc.
    EXPECT_EQ(m.volumeLabel, "MYUDF");
    EXPECT_EQ(m.fileSystemName, "UDF");
    EXPECT_EQ(m.discTypeText, "DVD");
}

TEST(OpticalDetectAcceptance, SessionHistoryOfRewritableDiscs) {
    struct Row {
        const char* what;
        uint16_t profile;
        uint32_t table, previous;
        int found, noTable;
        uint32_t tableSeen;
    };
    // Each row writes a history sector, and the profile decides whether it is looked at: for CD-RW
    // and DVD-ROM all three results stay 0 although a table is named. On BD-RE a table address of
    // 0 is reported as "no table", which is different from not having looked.
    const Row rows[] = {
        {"DVD+RW with a session table", 0x1A, 40, 100, 1, 0, 40},
        {"BD-RE without a table", 0x43, 0, 100, 0, 1, 0},
        {"CD-RW is not looked at", 0x0A, 40, 100, 0, 0, 0},
        {"DVD-ROM is not looked at", 0x10, 40, 100, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        test::TempDir tmp;
        std::vector<uint8_t> img(64 * kCookedSector, 0);
        // The history lies in sector 15, marked by "MS" at byte 3, with the table address at byte
        // 32 and the previous one at byte 36, both little-endian.
        uint8_t* history = img.data() + 15 * kCookedSector;
        std::memcpy(history + 3, "MS", 2);
        for (int i = 0; i < 4; ++i) {
            history[32 + i] = static_cast<uint8_t>(r.table >> (8 * i));
            history[36 + i] = static_cast<uint8_t>(r.previous >> (8 * i));
        }
        // Written at sector 40, the address that the rows with a table give. The two numbers have
        // to stay equal for the first row to find its table.
        std::memcpy(img.data() + 40 * kCookedSector, "CSMVPSMV", 8);
        WriteFile(tmp.path() / "rw.img", img);
        SimulatedDisc d;
        d.profile = r.profile;
        d.erasable = true;
        d.tracks.push_back(DataTrack(tmp.path() / "rw.img"));
        const OpticalMedia m = Detect(d);
        EXPECT_EQ(m.sessionTableFound, r.found);
        EXPECT_EQ(m.noSessionTable, r.noTable);
        EXPECT_EQ(m.sessionTableSector, r.tableSeen);
    }
}

// ---------------------------------------------------------------- drives that misbehave

TEST(OpticalDetectFaults, DriveThatNeverAnswers) {
    SimulatedDisc d;
    d.noAnswer = true;
    SimulatedTrack t;
    t.length = 100;
    d.tracks.push_back(t);
    OpticalDriveList list;
    SimulatedMmcDrive drive(d);
    const OpticalMedia m = Detect(list, drive);
    EXPECT_EQ(m.mediaError, 1);
    EXPECT_EQ(m.capacityKnown, 0);
    // The entry is in the list but does not count as a medium, because its capacity was not read.
    EXPECT_EQ(list.mediaCount, 0);
    EXPECT_TRUE(m.sessionList.empty());
    EXPECT_EQ(m.profileName, "");
    // Nothing more is asked once the capacity cannot be read.
    EXPECT_EQ(drive.Opcodes(), (std::vector<uint8_t>{MMC_GET_CONFIGURATION, MMC_READ_CAPACITY}));
}

TEST(OpticalDetectFaults, NoTableOfContentsIsAMediaError) {
    REQUIRE_DETECT_GENISOIMAGE();
    SimulatedDisc d;
    d.tracks.push_back(DataTrack(Fixture("data.iso")));
    PatchedDrive drive(d, [](std::span<const uint8_t> cdb, std::span<uint8_t>, MmcResult& r) {
        // The low four bits of byte 2 select the format, so the plain table of contents fails
        // while other READ TOC requests are still answered.
        if (cdb[0] == MMC_READ_TOC && (cdb[2] & 0x0F) == TOC_FORMAT_TOC) r.status = MmcStatus::CheckCondition;
    });
    OpticalDriveList list;
    const OpticalMedia m = Detect(list, drive);
    EXPECT_EQ(m.capacityKnown, 1);
    EXPECT_EQ(m.mediaError, 1);
    // Expected although the one track holds data: without a table of contents the tracks are not
    // classified.
    EXPECT_EQ(m.diskType, DISC_KIND_MIXED);
    EXPECT_TRUE(m.sessionList.empty());
}

TEST(OpticalDetectFaults, CountsFromTheDriveAreBounded) {
    REQUIRE_DETECT_GENISOIMAGE();
    SimulatedDisc d;
    d.tracks.push_back(DataTrack(Fixture("data.iso")));
    // Every count the drive gives is 250 or 255, and no track information can be read.
    PatchedDrive drive(d, [](std::span<const uint8_t> cdb, std::span<uint8_t> data, MmcResult& r) {
        switch (cdb[0]) {
        case MMC_READ_TOC:
            // Byte 3 is the last track or session number and byte 6 the track number in the first
            // descriptor, so both formats of the answer are inflated.
            if (data.size() > 6) data[3] = data[6] = 250;
            break;
        case MMC_READ_DISC_INFORMATION:
            // Byte 4 is the low byte of the session count and byte 6 that of the last track
            // number.
            if (data.size() > 6) data[4] = data[6] = 255;
            break;
        case MMC_READ_TRACK_INFORMATION: r.status = MmcStatus::Timeout; break;
        default: break;
        }
    });
    OpticalDriveList list;
    const OpticalMedia m = Detect(list, drive);
    EXPECT_EQ(m.sessionCount, 99);
    EXPECT_EQ(m.trackCount, 99);
    // Failed track-information requests still give (zeroed) entries, never more than 99.
    ASSERT_EQ(m.sessionInfoList.size(), 99u);
    ASSERT_EQ(m.trackInfoList.size(), 99u);
    EXPECT_EQ(m.trackInfoList[98].start, 0u);
    EXPECT_EQ(m.trackInfoList[98].size, 0u);
    EXPECT_EQ(m.trackInfoList[98].sessionNumber, 0);
    size_t trackInfoRequests = 0;
    for (uint8_t op : drive.Inner().Opcodes()) trackInfoRequests += op == MMC_READ_TRACK_INFORMATION;
    // 99 requests for sessions and 99 for tracks: the bound applies to the requests as well as to
    // the lists, and a request that times out is not repeated.
    EXPECT_EQ(trackInfoRequests, 198u);
    EXPECT_LE(m.sessionList.size(), 99u);
}

TEST(OpticalDetectFaults, ShortAnswersReadAsZero) {
    REQUIRE_DETECT_GENISOIMAGE();
    struct Row {
        size_t bytes;
        const char* profile;  // empty: the feature descriptor was cut off
    };
    // The feature descriptor starts at byte 8, so answers of 1 or 8 bytes hold none of it and give
    // no name. Twenty bytes include the profile.
    for (const Row& r : {Row{1, ""}, Row{8, ""}, Row{20, "CD-ROM"}}) {
        SCOPED_TRACE(r.bytes);
        SimulatedDisc d;
        d.tracks.push_back(DataTrack(Fixture("data.iso")));
        d.shortAnswerBytes = r.bytes;
        const OpticalMedia m = Detect(d);
        EXPECT_EQ(m.profileName, r.profile);
        EXPECT_EQ(m.capacityKnown, 1);
        // Upper bounds are enough here, because how many entries a cut answer yields depends on
        // which bytes were lost.
        EXPECT_LE(m.trackInfoList.size(), 99u);
        EXPECT_LE(m.sessionList.size(), 99u);
    }
}

TEST(OpticalDetectFaults, TrackSizePastTheCapacityIsKeptAndCorrected) {
    REQUIRE_DETECT_GENISOIMAGE();
    // One session whose track claims more sectors than the disc has: the
    // recorded address gives its size.
    SimulatedDisc d;
    SimulatedTrack t = DataTrack(Fixture("data.iso"));
    const uint32_t n = t.length;
    // Close to the 32-bit limit, so adding even a small start address to this size would wrap
    // around.
    t.length = 0xFFFFFFF0u;
    t.lraValid = true;
    // With the track at 0 the corrected size is the recorded address itself, n, without one added.
    t.lastRecorded = n;
    d.tracks.push_back(t);
    // Fixes the disc at n sectors, so that the claimed track length is clearly larger than the
    // capacity.
    d.capacityLastLba = n - 1;
    const OpticalMedia m = Detect(d);
    ASSERT_EQ(m.trackInfoList.size(), 1u);
    EXPECT_EQ(m.trackInfoList[0].status, 1);
    EXPECT_EQ(m.trackInfoList[0].size, n);
    ASSERT_EQ(m.sessionList.size(), 1u);
    EXPECT_EQ(m.sessionList[0].endSector, n);
    EXPECT_EQ(m.sessionList[0].label, "DATACD");
}

TEST(OpticalDetectReadMode, ModesOfRawSectors) {
    REQUIRE_DETECT_GENISOIMAGE();
    struct Row {
        SimTrackKind kind;
        uint16_t profile;
        uint8_t mode;
    };
    const Row rows[] = {
        {SimTrackKind::Mode1, 0x08, OPTICAL_MODE_1},
        {SimTrackKind::Mode2Form1, 0x08, OPTICAL_MODE_2},
        {SimTrackKind::Mode2Form2, 0x08, OPTICAL_MODE_2_FORM2},
        {SimTrackKind::Mode1, 0x10, OPTICAL_MODE_1},
    };
    for (const Row& r : rows) {
        SimulatedDisc d;
        d.profile = r.profile;
        d.tracks.push_back(DataTrack(Fixture("data.iso"), 0, 1, r.kind));
        SimulatedMmcDrive drive(d);
        OpticalDriveList list;
        OpticalMedia media;
        // DetectReadMode is called without DetectMedia here, so the family it depends on has to be
        // filled in by hand.
        media.mediaFamily = MediaFamilyOf(ProfileName(static_cast<uint8_t>(r.profile)));
        // A marker that is none of the expected modes, set again before the second call to show
        // that a failed read leaves the output alone.
        uint8_t mode = 77;
        EXPECT_EQ(DetectReadMode(list, media, drive, 3, &mode), 1);
        EXPECT_EQ(mode, r.mode);
        mode = 77;
        EXPECT_EQ(DetectReadMode(list, media, drive, 1'000'000, &mode), 0);  // past the disc
        EXPECT_EQ(mode, 77);
    }
    // A sector whose header mode byte is 0 is a raw sector.
    SimulatedDisc d;
    test::TempDir tmp;
    std::vector<uint8_t> raw(20 * kRawSector, 0);
    WriteFile(tmp.path() / "raw.bin", raw);
    SimulatedTrack t = DataTrack(tmp.path() / "raw.bin");
    // DataTrack counted the file in cooked sectors, 22 for these 20 raw ones, so both layout and
    // length are set again.
    t.layout = SimSectorLayout::Raw2352;
    t.length = 20;
    d.tracks.push_back(t);
    SimulatedMmcDrive drive(d);
    OpticalDriveList list;
    OpticalMedia media;
    media.mediaFamily = MEDIA_CD;
    uint8_t mode = 77;
    EXPECT_EQ(DetectReadMode(list, media, drive, 0, &mode), 1);
    EXPECT_EQ(mode, OPTICAL_MODE_RAW);
    // DetectReadMode fills the type and read mode texts of the medium as well as returning the
    // mode.
    EXPECT_EQ(media.discTypeText, "CD-ROM");
    EXPECT_EQ(media.readModeText, "Raw Mode");
}

TEST(OpticalDetectReadMode, ProbeCdOrDvd) {
    test::TempDir tmp;
    std::vector<uint8_t> zeros(60 * kCookedSector, 0);
    WriteFile(tmp.path() / "z.img", zeros);
    SimulatedDisc cd;
    cd.tracks.push_back(DataTrack(tmp.path() / "z.img"));
    SimulatedMmcDrive cdDrive(cd);
    EXPECT_EQ(ProbeCdOrDvd(cdDrive), 1);  // a synthesised sync header
    SimulatedDisc dvd = cd;
    // The image stays the same and the profile alone changes, so the different result comes from
    // READ CD being refused.
    dvd.profile = 0x10;  // READ CD is refused
    SimulatedMmcDrive dvdDrive(dvd);
    EXPECT_EQ(ProbeCdOrDvd(dvdDrive), 2);
    // The answer "DVD" comes after 50 commands without a success, so one unreadable sector is not
    // enough to rule out a CD.
    EXPECT_EQ(dvdDrive.Opcodes().size(), 50u);
    // The first sectors unreadable: the first one that reads decides.
    SimulatedDisc late = cd;
    // Sectors 0 to 48 fail and sector 49 reads, so the CD is recognised at the last of the 50
    // attempts. A probe that stopped one sector earlier would report a DVD.
    for (uint32_t i = 0; i < 49; ++i) late.failingSectors.insert(i);
    SimulatedMmcDrive lateDrive(late);
    EXPECT_EQ(ProbeCdOrDvd(lateDrive), 1);
}

}  // namespace
}  // namespace morvane
