// The ISO 9660 reader over images made by genisoimage and xorriso (and
// damaged copies of them), read through the simulated drive: the three
// volumes of a Rock Ridge + Joliet disc against isoinfo, El Torito, the
// advanced search, the path-table walk, the lost-directory search, loops and
// depth, names, times and the checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "MultiExtentIso.h"
#include "ReaderScan.h"
#include "RockRidgeTrees.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "TestRun.h"
#include "optical/Iso9660.h"
#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalFiling.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty vector, not an error. Callers index fixed offsets in
// the result, so the image must have been made first, which is what REQUIRE_IMAGES and the
// MakeImageWith assertions establish.
std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever stands at the path. The stream closes at the end of the function, so the bytes
// are in the file before a caller opens it for a scan or hands it to an external tool.
void WriteBytes(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Images made once for the suite; times are read in UTC.
class IsoFixtures : public ::testing::Environment {
public:
    // googletest runs this once, before the first test. It can stop at three points: with dir
    // still null when RunsTestsOf is false for this file, with dir set but ok false when a tool is
    // missing, or after the image makers ran. Tests therefore look at ok, not at dir.
    void SetUp() override {
        if (!RunsTestsOf(__FILE__)) return;
        // Recording times are compared as local time, here and in the tools started later, which
        // inherit the variable. tzset makes the C library take up the new zone; IsoTimes asserts
        // that this has happened.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = std::make_unique<TempDir>();
        if (!HaveTool("genisoimage") || !HaveTool("isoinfo")) return;
        const fs::path d = dir->path();
        fs::create_directories(d / "tree" / "sub" / "deeper");
        std::ofstream(d / "tree" / "a.txt") << "hello\n";
        // The two non-ASCII names take different ways through a Joliet listing: the letters of the
        // first lie below U+0100 and come out of isoinfo as Latin-1 bytes, while the Omega of the
        // next one lies above and is printed as '_'.
        std::ofstream(d / "tree" / "Grüße.txt") << "g\n";
        std::ofstream(d / "tree" / "Ωmega.txt") << "o\n";
        // 3000 bytes need two 2048-byte sectors, so this file has a size that is neither one
        // sector nor a whole number of them.
        std::ofstream(d / "tree" / "sub" / "big.bin") << std::string(3000, 'x');
        std::ofstream(d / "tree" / "sub" / "deeper" / "d.txt") << "d\n";
        fs::create_directories(d / "floppy");
        // Floppy emulation accepts an image only at an exact diskette size: 1440 * 1024 = 1474560
        // bytes. Another size makes genisoimage refuse the command, and ok would stay false for
        // the whole suite.
        WriteBytes(d / "floppy" / "boot.img", std::vector<uint8_t>(1474560, 0));
        std::ofstream(d / "floppy" / "x.txt") << "x\n";
        fs::create_directories(d / "noemul");
        WriteBytes(d / "noemul" / "boot.img", std::vector<uint8_t>(4096, 0));
        fs::path deep = d / "deep";
        // 70 levels lie beyond the 64 that the depth test expects the reader to walk, so the file
        // put at the bottom must stay out of reach.
        for (int i = 0; i < 70; ++i) deep /= "a";
        fs::create_directories(deep);
        std::ofstream(deep / "z.txt") << "z\n";
        auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
        auto q = [&](const char* name) { return Quote((d / name).string()); };
        const std::string g = "genisoimage -quiet -input-charset utf-8 ";
        // The commands are joined by &&, so the first failure ends the row and leaves ok false.
        // PLAIN has neither Rock Ridge nor Joliet and so gives a single volume, which the damage
        // tests build on. The deep image is made with -D, which turns off the relocation of deep
        // directories; otherwise the 70 levels would not be nested in the image.
        ok = run(g + "-R -J -V TESTVOL -o " + q("tree.iso") + " " + q("tree")) &&
             run(g + "-V PLAIN -o " + q("plain.iso") + " " + q("tree")) &&
             run(g + "-R -J -b boot.img -c boot.cat -o " + q("floppy.iso") + " " + q("floppy")) &&
             run(g + "-b boot.img -no-emul-boot -c boot.cat -o " + q("noemul.iso") + " " + q("noemul")) &&
             run(g + "-R -D -o " + q("deep.iso") + " " + q("deep") + " 2>/dev/null");
        // Kept apart from ok: without xorriso the tests that need just genisoimage still run. The
        // second image comes from xorriso's own command mode because new_rr, which selects the
        // newer Rock Ridge version, is a -compliance setting there.
        xorriso = ok && HaveTool("xorriso") &&
                  run("xorriso -as mkisofs -quiet -R -o " + q("xorriso.iso") + " " + q("tree") + " 2>/dev/null") &&
                  run("xorriso -outdev " + q("xorriso112.iso") + " -compliance new_rr -map " + q("tree") +
                      " / >/dev/null 2>&1");
    }
    // Releases the directory after the last test, while the program is still fully alive, rather
    // than during static destruction.
    void TearDown() override { dir.reset(); }

    // Static, so that tests and helpers reach the state without the environment object, which
    // googletest owns. Null until SetUp gets past its first check.
    static inline std::unique_ptr<TempDir> dir;
    static inline bool ok = false;
    static inline bool xorriso = false;
};

::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new IsoFixtures);

// Dereferences dir without a check, so it may be called only after REQUIRE_IMAGES has let the test
// go on.
fs::path Image(const char* name) { return IsoFixtures::dir->path() / name; }

// A macro and not a function because FAIL and GTEST_SKIP return from the function they stand in;
// inside a helper they would end the helper and the test would run on without images. Under CI the
// FAIL returns first, so a missing tool there is an error and elsewhere a skip. The do-while makes
// it one statement.
#define REQUIRE_IMAGES()                                                                \
    do {                                                                                \
        if (!IsoFixtures::ok) {                                                         \
            if (UnderCi()) FAIL() << "genisoimage and isoinfo are expected under CI";   \
            GTEST_SKIP() << "genisoimage or isoinfo is not installed: no ISO fixtures"; \
        }                                                                               \
    } while (0)

// Runs an image maker's command line, OUT standing for the image.
bool MakeImageWith(std::string command, const fs::path& image) {
    // Replaces the first OUT alone, so the placeholder has to stand before any path that might
    // contain the same letters; the commands in this file put the source tree after it. A command
    // without OUT would make replace throw std::out_of_range.
    command.replace(command.find("OUT"), 3, Quote(image.string()));
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A copy of an image with some bytes changed.
fs::path Patched(const TempDir& tmp, const char* name, const std::function<void(std::vector<uint8_t>&)>& patch) {
    // The output name comes from the image name alone. A second patch of the same image in the
    // same TempDir overwrites the first, so two damaged copies needed side by side must be written
    // under another name, as onlyM.iso is.
    std::vector<uint8_t> b = ReadBytes(Image(name));
    patch(b);
    const fs::path out = tmp.path() / (std::string("patched-") + name);
    WriteBytes(out, b);
    return out;
}

void ZeroSector(std::vector<uint8_t>& b, uint32_t sector) {
    // The whole sector must lie inside the buffer. Sector 16, the primary volume descriptor,
    // covers bytes 32768 to 34815.
    std::fill(b.begin() + sector * 2048, b.begin() + (sector + 1) * 2048, uint8_t{0});
}

// ---- isoinfo as the oracle ----

struct Entry {
    bool folder = false;
    uint64_t size = 0;
    // The first sector of the data. Together with size it ties an entry to a place on the disc, so
    // two trees compare equal only when names and locations both agree.
    uint64_t extent = 0;
    uint32_t date = 0;  // DDMMYYYY
    // Lets whole Tree maps be compared with one EXPECT_EQ. Every field counts, so helpers such as
    // WithoutDates and Shape first remove what one side does not know.
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;  // "dir/name" -> entry

// googletest uses this to print the entries of two trees that differ; without it a mismatch would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << (e.folder ? "dir " : "file ") << e.size << " @" << e.extent << " " << e.date;
}

// isoinfo -l (with flags) of an image: names as isoinfo prints them, the
// version suffix ";1" cut when asked.
Tree Isoinfo(const fs::path& image, const std::string& flags, bool cutVersion) {
    const std::string out = RunCommand("isoinfo -l " + flags + " -i " + Quote(image.string()));
    // The groups are, in order, the type letter, size, month, day, year, first sector and name.
    // The link count and the two owner columns are matched but not kept, as is the second number
    // in the brackets. Static, so the expression is compiled once for the many calls.
    static const std::regex line(
        R"(^([dl-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+(\w{3})\s+(\d+)\s+(\d{4})\s+\[\s*(\d+)\s+\d+\]\s\s(.*?)\s?$)");
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Tree tree;
    std::string dirPath;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Directory listing of /", 0) == 0) {
            // "Directory listing of /" has 22 characters, so the cut also drops the leading slash.
            // The listing of "/SUB/" gives "SUB/", to which names are appended directly, and that
            // of the root gives an empty prefix.
            dirPath = l.substr(22);
            continue;
        }
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string name = m[7];
        // Without an arrow find returns npos, and min then leaves the name at its own length.
        if (m[1] == "l") name.resize(std::min(name.size(), name.find(" -> ")));  // a link: its name, not its target
        if (name.empty() || name == "." || name == "..") continue;
        // The length test keeps a name that consists of ";1" alone. The version has to go before
        // the dot is looked at: "README.;1" becomes "README." here and "README" in the next step.
        if (cutVersion && name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
        if (cutVersion && name.size() > 1 && name.back() == '.') name.pop_back();  // "README." has no extension
        Entry e;
        e.folder = m[1] == "d";
        e.size = std::stoull(m[2]);
        e.extent = std::stoull(m[6]);
        // Month names are three letters each, so the position divided by three counts the months
        // before it: "Mar" is found at 6, and 6 / 3 + 1 = 3.
        const uint32_t month = static_cast<uint32_t>(months.find(m[3].str()) / 3 + 1);
        // Packs the date as the reader's ModifiedHigh does: 14 December 2026 is 14 * 1000000 + 12
        // * 10000 + 2026 = 14122026. A one-digit day simply gives a number of seven digits.
        e.date = static_cast<uint32_t>(std::stoul(m[4]) * 1000000 + month * 10000 + std::stoul(m[5]));
        tree[dirPath + name] = e;
    }
    return tree;
}

// Names as isoinfo -J prints them: Latin-1 bytes, '_' above U+00FF.
std::string AsIsoinfoJoliet(const std::u16string& name) {
    std::string out;
    // Works on UTF-16 units: "Ωmega.txt" becomes "_mega.txt", while ü, U+00FC, becomes the single
    // byte 0xFC. The result is Latin-1 and so can only be compared with isoinfo's output, not with
    // UTF-8 names.
    for (char16_t c : name) out += c < 0x100 ? static_cast<char>(c) : '_';
    return out;
}

// ---- a scan of one session ----

struct Row {
    // Counts from 1, in the order of filing.
    FoundHandle handle;
    std::u16string name;
    FoundItem item;
};

// Works in two steps: the constructor builds the simulated disc and opens it, and Run reads the
// volume descriptors. Tests may change ctx between the two, as those of the session history and of
// the stop do. Afterwards the rows are read back from the found list and can be compared with the
// trees of the other tools.
struct Scan : ReaderScan {
    // The medium as the detection sees `image`; its drive reads `driveImage`
    // (the same image unless given) with `failing` sectors unreadable.
    explicit Scan(const fs::path& image, std::set<uint32_t> failing = {}, IQuestionSink* questions = nullptr,
                  const fs::path& driveImage = {}) {
        progress.KeepTextHistory(true);
        std::string error;
        SimulatedDisc disc;
        // EXPECT and not ASSERT, since googletest's fatal assertions cannot be used in a
        // constructor. A failure is recorded and the constructor goes on.
        EXPECT_TRUE(SimulatedDisc::FromIso((driveImage.empty() ? image : driveImage).string(), disc, &error)) << error;
        disc.failingSectors = std::move(failing);
        // The sink is set only when the medium opened. A null sink stands for a program that has
        // nobody to ask, which the descriptor tests use as a case of its own.
        if (Open(image, std::make_shared<SimulatedMmcDrive>(disc))) ctx.questions = questions;
    }
    void Run() { ReadVolumeDescriptors(ctx); }

    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        // Handles run from 1 to Count() inclusive; starting at 0 or stopping before Count() would
        // ask for an item that is not there or lose the last one.
        for (FoundHandle h = 1; h <= found.Count(); ++h) rows.push_back({h, found.Name(h), found.Record(h)});
        return rows;
    }
    std::vector<Row> Children(int32_t id) const {
        std::vector<Row> out;
        // A row that is its own parent is left out, or Listing would recurse into it without end.
        // The first row filed is left out as well, whatever parent it names.
        for (const Row& r : Rows())
            if (r.item.parentId == id && r.item.itemId != id && r.handle > 1) out.push_back(r);
        return out;
    }
    std::vector<Row> Volumes() const { return Children(trackNode); }
    // The tree under a node, names as `show` writes them.
    Tree Listing(int32_t id, const std::function<std::string(const std::u16string&)>& show,
                 std::string prefix = {}) const {
        Tree t;
        for (const Row& r : Children(id)) {
            const std::string path = prefix + show(r.name);
            // The order follows the fields of Entry: the item's start is the extent, and the high
            // half of its modification time is the date as DDMMYYYY.
            t[path] = {IsFolder(r.item), r.item.size, r.item.start, ModifiedHigh(r.item)};
            if (IsFolder(r.item)) t.merge(Listing(r.item.itemId, show, path + "/"));
        }
        return t;
    }
    Tree Listing(int32_t id) const {
        return Listing(id, [](const std::u16string& n) { return Utf16ToUtf8(n); });
    }
    // Usable after Run, and only when the last session has ISO data: the pointer is dereferenced
    // as it is.
    const IsoSessionData& Iso() const { return *ctx.sessionStates.back().iso; }
    // Compares whole log lines. A test that knows just part of a message searches the log itself.
    bool Logged(const std::string& text) const { return std::find(log.begin(), log.end(), text) != log.end(); }
};

// The last sector + 1 of every sector read the drive was sent.
uint64_t ReadEnd(const Scan& s) {
    // Gives 0 when the drive is not the simulated one or when it was sent no read. An upper bound
    // on the result would then hold for nothing, which is why some tests also require it to be
    // greater than 17, the end of the first descriptor sector.
    const auto* drive = dynamic_cast<const SimulatedMmcDrive*>(s.ctx.drive.get());
    uint64_t end = 0;
    if (!drive) return end;
    for (const auto& cdb : drive->ReadCommands()) {
        // Both read commands keep the address big-endian in bytes 2 to 5. READ CD has a count of
        // three bytes from byte 6, the other command one of two bytes from byte 7: 0, 1, 0 in a
        // READ CD asks for 256 sectors. Taking one layout for the other would give a wrong end.
        const uint64_t lba = bytes::Be32(cdb, 2);
        const uint64_t count = cdb[0] == MMC_READ_CD ? (uint64_t{cdb[6]} << 16 | cdb[7] << 8 | cdb[8])
                                                     : bytes::Be16(cdb, 7);
        end = std::max(end, lba + count);
    }
    return end;
}

// Dates are left out where the reader files none (path-table folders).
Tree WithoutDates(Tree t) {
    // Works on its own copy, so the caller's tree keeps its dates.
    for (auto& [name, e] : t) e.date = 0;
    return t;
}

// ---- the volumes of a whole disc ----

TEST(IsoVolumes, RockRidgeAndJolietDiscListsThreeVolumesAsIsoinfo) {
    REQUIRE_IMAGES();
    Scan s(Image("tree.iso"));
    s.Run();
    const auto vols = s.Volumes();
    ASSERT_EQ(vols.size(), 3u);
    const OpticalSession& session = s.ctx.sessionStates.back().session;
    struct Want {
        const char16_t* name;
        uint8_t kind;
        uint32_t start;
    };
    // The Rock Ridge volume shares sector 16 with the plain one, since both come from the primary
    // descriptor and differ in the names they show. The Joliet volume starts at its supplementary
    // descriptor, whose sector is taken from the session rather than assumed.
    const Want want[] = {{u"TESTVOL", OPTFS_ISO9660, 16},
                         {u"RockRidge Volume", OPTFS_ISO_LOST, 16},
                         {u"TESTVOL (Joliet)", OPTFS_JOLIET, session.svdSectors[0]}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vols[i].name, want[i].name);
        EXPECT_EQ(vols[i].item.extra, want[i].kind);
        EXPECT_EQ(vols[i].item.start, want[i].start);
        EXPECT_EQ(vols[i].item.size, 2048u);
        EXPECT_EQ(vols[i].item.reserved, 1);
        EXPECT_EQ(vols[i].item.dataMode, session.dataMode);
    }
    // The version suffix is cut just for the plain names: isoinfo prints "A.TXT;1", where the
    // reader files "A.TXT". The same call cuts the final dot of a name without an extension.
    EXPECT_EQ(s.Listing(vols[0].item.itemId), Isoinfo(Image("tree.iso"), "", true));
    EXPECT_EQ(s.Listing(vols[1].item.itemId), Isoinfo(Image("tree.iso"), "-R", false));
    EXPECT_EQ(s.Listing(vols[2].item.itemId, AsIsoinfoJoliet), Isoinfo(Image("tree.iso"), "-J", false));
    // Names above U+00FF come through (isoinfo shows them as '_').
    const Tree joliet = s.Listing(vols[2].item.itemId);
    EXPECT_TRUE(joliet.count("Ωmega.txt")) << "Joliet names are UCS-2 big-endian";
    EXPECT_TRUE(joliet.count("Grüße.txt"));
    // Items: kind of their volume, the session's data mode, counted.
    for (const Row& r : s.Rows()) {
        // Skips the rows numbered below the first item, which do not stand for entries of a
        // volume.
        if (r.item.itemId < int32_t(kOpticalFirstItemId)) continue;
        EXPECT_EQ(r.item.dataMode, session.dataMode);
        // The low four bits hold the kind. Higher bits can carry flags, such as the 0x40 that a
        // file of several sections has, so they are masked off.
        EXPECT_TRUE((r.item.extra & 0x0F) == OPTFS_ISO9660 || (r.item.extra & 0x0F) == OPTFS_JOLIET);
    }
    // Volume nodes and items are counted (the test made the root, session and track).
    size_t filed = 0;
    for (const Row& r : s.Rows()) filed += r.item.itemId > 200;
    EXPECT_EQ(s.ctx.entries, filed);
    // Three volume nodes, and in each volume the seven entries of the fixture tree: five files and
    // the folders sub and deeper. That makes 24.
    EXPECT_EQ(filed, 3u + 3u * 7u);
    EXPECT_EQ(s.ctx.files, 3u * 5u);
    // The sizes of the five files, 3012 bytes in one volume and 9036 in three. Volumes that share
    // the same data on the disc are still counted separately.
    EXPECT_EQ(s.ctx.totalBytes, 3u * (6 + 2 + 2 + 3000 + 2));
    // The session's ISO summary.
    const auto pvd = ReadBytes(Image("tree.iso"));
    // Byte 156 of the descriptor starts the 34-byte root record, whose little-endian extent is at
    // offset 2. Byte 140 holds the sector of the little-endian path table.
    EXPECT_EQ(session.isoPvdRootSector, bytes::Le32(pvd, 16 * 2048 + 156 + 2));
    EXPECT_EQ(session.isoPvdPathTableSector, bytes::Le32(pvd, 16 * 2048 + 140));
    EXPECT_NE(session.isoPvdRootSector, session.isoSvdRootSector);
}

TEST(IsoVolumes, JolietOverThePrimaryTreeIsListedOnce) {
    REQUIRE_IMAGES();
    TempDir tmp;
    // The supplementary root record made the primary's.
    const fs::path image = Patched(tmp, "tree.iso", [](std::vector<uint8_t>& b) {
        // Looks for the supplementary descriptor by its type byte, 2, in the sectors behind the
        // primary one, and gives it the primary's whole root record of 34 bytes. Both descriptors
        // then lead to the same directory, and a Joliet volume would list the first tree a second
        // time.
        for (uint32_t sector = 17; sector < 20; ++sector)
            if (b[sector * 2048] == 2) std::memcpy(&b[sector * 2048 + 156], &b[16 * 2048 + 156], 34);
    });
    Scan s(image);
    s.Run();
    const auto vols = s.Volumes();
    ASSERT_EQ(vols.size(), 2u);
    EXPECT_EQ(vols[0].item.extra, OPTFS_ISO9660);
    EXPECT_EQ(vols[1].name, u"RockRidge Volume");
}

// xorriso writes no RR entry: its root's "." carries SP, PX, TF and a CE
// entry whose continuation area holds the ER entry naming the extension
// (Rock Ridge 1.10 "RRIP_1991A" by default, 1.12 "IEEE_1282" with new_rr).
TEST(IsoVolumes, XorrisoRockRidgeIsReadAsRockRidge) {
    REQUIRE_IMAGES();
    if (!IsoFixtures::xorriso) {
        if (UnderCi()) FAIL() << "xorriso is expected under CI";
        GTEST_SKIP() << "xorriso is not installed";
    }
    TempDir tmp;
    // The ER entry's identifier made one no version uses.
    const fs::path unknown = Patched(tmp, "xorriso.iso", [](std::vector<uint8_t>& b) {
        const std::string id = "RRIP_1991A";
        // Overwrites four characters in place, so the entry keeps its length and the records
        // behind it do not move. The ASSERT leaves only the lambda, which is possible because it
        // returns nothing.
        auto at = std::search(b.begin(), b.end(), id.begin(), id.end());
        ASSERT_NE(at, b.end());
        std::copy_n("XXXX", 4, at);
    });
    struct Case {
        const char* what;
        fs::path image;
        bool rockRidge;
    };
    const Case cases[] = {
        {"Rock Ridge 1.10", Image("xorriso.iso"), true},
        {"Rock Ridge 1.12", Image("xorriso112.iso"), true},
        {"an extension of another kind", unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan s(c.image);
        s.Run();
        const auto vols = s.Volumes();
        // An extension the reader does not know takes away the Rock Ridge volume but not the plain
        // one, which must still list as before.
        ASSERT_EQ(vols.size(), c.rockRidge ? 2u : 1u);
        EXPECT_EQ(s.Listing(vols[0].item.itemId), Isoinfo(c.image, "", true));
        if (!c.rockRidge) continue;
        EXPECT_EQ(vols[1].name, u"RockRidge Volume");
        EXPECT_EQ(vols[1].item.extra, OPTFS_ISO_LOST);
        const Tree rr = s.Listing(vols[1].item.itemId);
        EXPECT_TRUE(rr.count("Grüße.txt"));
        EXPECT_EQ(rr, Isoinfo(c.image, "-R", false));
    }
}

TEST(IsoVolumes, BootCatalogAndImage) {
    REQUIRE_IMAGES();
    TempDir tmp;
    struct Case {
        const char* what;
        fs::path image;
        std::u16string imageName;
        uint64_t imageSize;  // 0: the sectors isoinfo says the entry loads
    };
    const Case cases[] = {
        {"1.44 MB floppy", Image("floppy.iso"), u"BootImage.img", 1474560},
        {"no emulation", Image("noemul.iso"), u"BootImage.img", 0},
        {"ID string names the image",
         Patched(tmp, "noemul.iso",
                 [](std::vector<uint8_t>& b) {
                     // The boot record stands in sector 17 and names the sector of the boot
                     // catalog at byte 71, little-endian.
                     const uint32_t catalog = bytes::Le32(b, 17 * 2048 + 71);
                     // Writes ten characters at offset 4 of the catalog's first entry, where its
                     // ID string begins. The expected name is "MY BOOT.img", so the trailing
                     // blanks are dropped. The checksum of the entry is left as it was; the reader
                     // takes the name all the same.
                     std::memcpy(&b[catalog * 2048 + 4], "MY BOOT   ", 10);
                 }),
         u"MY BOOT.img", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string info = RunCommand("isoinfo -d -i " + Quote(c.image.string()));
        std::smatch m;
        // The values are taken from isoinfo's report one after the other. Each search overwrites
        // m, so a number is converted before the next expression runs.
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(boot catalog is in sector (\d+))")));
        const uint64_t catalog = std::stoull(m[1]);
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Bootoff [0-9A-Fa-f]+ (\d+))")));
        const uint64_t load = std::stoull(m[1]);
        ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Nsect ([0-9A-Fa-f]+))")));
        // isoinfo gives the count in hexadecimal, and it counts virtual sectors of 512 bytes, not
        // sectors of the disc: Nsect 4 means 2048 bytes. For floppy emulation the case states the
        // size of the whole diskette instead.
        const uint64_t imageSize = c.imageSize != 0 ? c.imageSize : std::stoull(m[1], nullptr, 16) * 512;

        Scan s(c.image);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_FALSE(vols.empty());
        // The boot node is filed after the volumes, so it is the last one. It starts at sector 17,
        // where the boot record is.
        const Row& boot = vols.back();
        EXPECT_EQ(boot.name, u"Bootable Disc");
        EXPECT_EQ(boot.item.start, 17u);
        EXPECT_EQ(boot.item.size, 2048u);
        EXPECT_EQ(boot.item.extra, 0);
        const auto files = s.Children(boot.item.itemId);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].name, u"BootCatalog.cat");
        EXPECT_EQ(files[0].item.start, catalog);
        EXPECT_EQ(files[0].item.size, 2048u);
        EXPECT_EQ(files[1].name, c.imageName);
        EXPECT_EQ(files[1].item.start, load);
        EXPECT_EQ(files[1].item.size, imageSize);
        for (const Row& f : files) {
            EXPECT_EQ(f.item.attr, FOUND_ATTR_FILE);
            EXPECT_EQ(f.item.extra, 0);
        }
    }
}

// ---- files stored in several extents ----

// A file of several sections is one item of their joined size in each
// volume; its sectors, as the saver and the previews take them, hold the
// file's bytes in order (the gaps between the sections never).
TEST(IsoMultiExtent, SectionsOfAFileAreOneItem) {
    REQUIRE_IMAGES();
    REQUIRE_TOOL("xorriso");
    TempDir tmp;
    struct Case {
        const char* what;
        std::vector<uint32_t> lengths;
        bool filled;
    };
    const Case cases[] = {
        {"three small sections", kSmallSections, true},
        {"4.5 GiB in two sections", kXorrisoSections, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The images are named after the number of their sections, which differs between the
        // cases; two cases with the same count would share a file.
        const MultiExtentIso m = MakeMultiExtentIso(tmp.path(), std::to_string(c.lengths.size()) + ".iso", c.lengths,
                                                    c.filled);
        ASSERT_TRUE(m.failure.empty()) << m.failure;
        struct stat st {};
        ASSERT_EQ(::stat(m.image.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes, whatever the block size of the file system. The
        // image of 4.5 GiB must take less than 16 MiB on disk, or the test would fill the
        // temporary directory.
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{16} << 20) << "the image is not sparse";
        Scan s(m.image);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 2u);  // ISO 9660 and Rock Ridge names
        std::ifstream image(m.image, std::ios::binary);
        for (const Row& v : vols) {
            std::vector<Row> files;
            for (const Row& r : s.Children(v.item.itemId))
                if (r.name == u"AAAA.BIN") files.push_back(r);
            // One record per section is stored under the same name; exactly one row means that
            // they were joined. A Listing would hide a second one, since its map has one place per
            // path.
            ASSERT_EQ(files.size(), 1u) << "listed once, under its own name";
            const FoundItem& f = files[0].item;
            EXPECT_EQ(f.size, m.size);
            EXPECT_EQ(f.start, m.sectors[0]);
            // The bit 0x40 in extra marks the item as stored in several extents. Its start is just
            // the first section, so the sectors have to be worked out with the help of
            // ctx.fileExtents.
            EXPECT_EQ(f.extra & 0x40, 0x40);
            EXPECT_EQ(s.Children(v.item.itemId).size(), 2u);  // and small.txt
            const std::vector<uint32_t> sectors = OpticalGetFileSectors(f.attr, s.ctx.fileExtents,
                                                                        static_cast<uint32_t>(f.start), f.size, true);
            // Rounded up to whole sectors: 3000 bytes give (3000 + 2047) / 2048 = 2.
            ASSERT_EQ(sectors.size(), (m.size + 2047) / 2048);
            // Every byte of a small file; of a big one, both ends of each section.
            std::vector<uint64_t> offsets;
            if (c.filled) {
                for (uint64_t o = 0; o < m.size; ++o) offsets.push_back(o);
            } else {
                // start is the offset of the section within the joined file, not within the image.
                // The tested places are the first and last 4096 bytes, where a wrong join shows,
                // and one byte in the middle. A section must have at least 4096 bytes, because len
                // - 4096 is unsigned.
                uint64_t start = 0;
                for (uint32_t len : m.lengths) {
                    for (uint64_t o = 0; o < 4096; ++o) offsets.push_back(start + o);
                    for (uint64_t o = len - 4096; o < len; ++o) offsets.push_back(start + o);
                    offsets.push_back(start + len / 2);
                    start += len;
                }
            }
            size_t wrong = 0;
            for (uint64_t o : offsets) {
                // Goes from a file offset to the image by way of the sector list: byte 5000 is in
                // entry 2, at offset 5000 - 4096 = 904 of that sector.
                image.seekg(static_cast<std::streamoff>(uint64_t{sectors[o / 2048]} * 2048 + o % 2048));
                const int byte = image.get();
                // Counts each wrong byte but reports only the first five, so a file that is wrong
                // throughout does not flood the output.
                if (byte != m.Expected(o) && wrong++ < 5) ADD_FAILURE() << "byte " << o << ": " << byte;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// ---- Rock Ridge relocation ----

// A tree deeper than ISO 9660's eight levels: the image's maker moves
// a/b/c/d/e/f/g/h away and leaves a CL record in g.
fs::path DeepTree(const fs::path& dir) {
    const fs::path t = dir / "deep";
    // The root is level 1, so g is level 8 and h the first directory too deep. What lies below h
    // moves along with it.
    fs::create_directories(t / "a/b/c/d/e/f/g/h/i/j");
    std::ofstream(t / "top.txt") << "top\n";
    std::ofstream(t / "a/b/c/d/e/f/g/h/y.txt") << "y\n";
    std::ofstream(t / "a/b/c/d/e/f/g/h/i/j/z.txt") << "zz\n";
    return t;
}

// xorriso -find's view of an image (it follows relocation): "d" or "f",
// a file's size, the path from the root; the relocation folder is left
// out, as the reader leaves it out.
std::map<std::string, std::string> XorrisoTree(const fs::path& image) {
    const std::string out = RunCommand("xorriso -indev " + Quote(image.string()) +
                                       " -find / -exec lsdl -- 2>/dev/null");
    // The groups are the type letter, the size and the path without its leading slash. The path
    // needs at least one character, so the line of the root itself does not match. The optional
    // tail takes up the target of a link, which is not kept.
    static const std::regex line(R"(^([dl-])\S+\s+\d+\s+\S+\s+\S+\s+(\d+)\s.*?'/(.+?)'(?: -> '.*')?$)");
    std::map<std::string, std::string> tree;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line) || m[3] == "rr_moved") continue;
        // Only a directory becomes "d"; a link is given as a file with the size that xorriso
        // prints for it.
        tree[m[3]] = m[1] == "d" ? "d" : "f " + m[2].str();
    }
    return tree;
}

std::map<std::string, std::string> Shape(const Tree& t) {
    std::map<std::string, std::string> out;
    // Brings the reader's tree into the form of XorrisoTree. Extents and dates are dropped because
    // the other side has none.
    for (const auto& [path, e] : t) out[path] = e.folder ? "d" : "f " + std::to_string(e.size);
    return out;
}

TEST(IsoRockRidge, MovedDirectoriesStandWhereTheyBelong) {
    REQUIRE_IMAGES();
    REQUIRE_TOOL("xorriso");
    TempDir tmp;
    const fs::path deep = DeepTree(tmp.path());
    struct Case {
        const char* what;
        std::string make;  // OUT stands for the image
    };
    const Case cases[] = {
        {"genisoimage: rr_moved", "genisoimage -quiet -R -o OUT " + Quote(deep.string())},
        {"xorriso: into the root",
         "xorriso -outdev OUT -compliance deep_paths_off -map " + Quote(deep.string()) + " /"},
        {"xorriso: .rr_moved",
         "xorriso -outdev OUT -compliance deep_paths_off -rr_reloc_dir .rr_moved -map " + Quote(deep.string()) + " /"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = tmp.path() / ("deep" + std::to_string(n++) + ".iso");
        ASSERT_TRUE(MakeImageWith(c.make, image)) << c.make;
        Scan s(image);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 2u);
        ASSERT_EQ(vols[1].name, u"RockRidge Volume");
        const Tree rr = s.Listing(vols[1].item.itemId);
        // The same shape is expected from all three images, although the makers put the moved
        // directory into different places. Its old place must not show up as an extra entry.
        EXPECT_EQ(Shape(rr), XorrisoTree(image));
        EXPECT_TRUE(rr.at("a/b/c/d/e/f/g/h").folder);
        EXPECT_EQ(rr.at("a/b/c/d/e/f/g/h/i/j/z.txt").size, 3u);
        // The ISO 9660 names show the image as it is stored.
        EXPECT_EQ(s.Listing(vols[0].item.itemId), Isoinfo(image, "", true));
    }
}

TEST(IsoRockRidge, MovedDirectoryLinksThatMisleadAreNotFollowed) {
    REQUIRE_IMAGES();
    TempDir tmp;
    const fs::path image = tmp.path() / "deep.iso";
    ASSERT_TRUE(MakeImageWith("genisoimage -quiet -R -o OUT " + Quote(DeepTree(tmp.path()).string()), image));
    // Taken from the stored ISO 9660 tree, where the moved directory is visible under RR_MOVED.
    // The targets are a directory above g, the data of a file, and a sector 100 past the end of
    // the image.
    const Tree iso = Isoinfo(image, "", true);
    const uint32_t ancestor = static_cast<uint32_t>(iso.at("A/B").extent);
    const uint32_t data = static_cast<uint32_t>(iso.at("RR_MOVED/H/Y.TXT").extent);
    const uint32_t beyond = static_cast<uint32_t>(fs::file_size(image) / 2048 + 100);
    // The CL entry of g's record for h, made to point at `target`.
    auto linkTo = [&](uint32_t target) {
        std::vector<uint8_t> b = ReadBytes(image);
        // Signature, length 12 and version 1 of a CL entry. The sector of the child follows twice,
        // little-endian at offset 4 and big-endian at offset 8. Both are changed, so that the link
        // is consistent in itself and its target alone misleads.
        const std::array<uint8_t, 4> cl = {'C', 'L', 12, 1};
        auto at = std::search(b.begin(), b.end(), cl.begin(), cl.end());
        // The lambda returns a path, which rules out ASSERT; the failure is recorded and the
        // unchanged image returned.
        EXPECT_NE(at, b.end());
        if (at == b.end()) return image;
        const size_t pos = static_cast<size_t>(at - b.begin());
        bytes::PutLe32(b, pos + 4, target);
        // Swapping the bytes and copying the value as it lies in memory gives big-endian order on
        // a little-endian host.
        const uint32_t be = __builtin_bswap32(target);
        std::memcpy(&b[pos + 8], &be, 4);
        const fs::path out = tmp.path() / ("cl-" + std::to_string(target) + ".iso");
        WriteBytes(out, b);
        return out;
    };
    struct Case {
        const char* what;
        fs::path image;
        bool folder;    // what g/h is filed as
        size_t inside;  // entries listed below it
        const char* logged;
    };
    // A link to an ancestor leads to a real directory, so h is filed as a folder, but walking it
    // again would loop. The other two targets are no directories: h stays a file of size 0. Only
    // the last one also causes a read error that is logged.
    const Case cases[] = {
        {"an ancestor: listed, not entered again", linkTo(ancestor), true, 0, nullptr},
        {"a file's data: the record stays a file", linkTo(data), false, 0, nullptr},
        {"beyond the disc: the record stays a file", linkTo(beyond), false, 0, "Directory reading error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan s(c.image);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 2u);
        const Tree rr = s.Listing(vols[1].item.itemId);
        ASSERT_TRUE(rr.count("a/b/c/d/e/f/g/h"));
        const Entry& h = rr.at("a/b/c/d/e/f/g/h");
        EXPECT_EQ(h.folder, c.folder);
        if (!c.folder) {
            EXPECT_EQ(h.size, 0u);
        }
        size_t inside = 0;
        // The prefix ends in a slash, so h itself is not counted, just what lies below it.
        for (const auto& [path, e] : rr) inside += path.rfind("a/b/c/d/e/f/g/h/", 0) == 0;
        EXPECT_EQ(inside, c.inside);
        // The moved directory is listed nowhere else.
        for (const auto& [path, e] : rr) EXPECT_EQ(path.find("rr_moved"), std::string::npos) << path;
        if (c.logged) {
            EXPECT_TRUE(std::any_of(s.log.begin(), s.log.end(),
                                    [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }));
        }
    }
}

// ---- Rock Ridge names continued in a continuation area ----

// The record's NM entry is flagged to continue and a CE entry names the
// continuation area that holds the rest: the names come whole, as isoinfo
// -R and xorriso show them, also for a relocated directory of a long name.
TEST(IsoRockRidge, NamesContinuedInAContinuationArea) {
    REQUIRE_IMAGES();
    REQUIRE_TOOL("xorriso");
    TempDir tmp;
    const fs::path tree = LongNameTree(tmp.path());
    const fs::path deep = tmp.path() / "deep";
    // A directory record is at most 255 bytes long, and it also holds the ISO name and the other
    // Rock Ridge entries. A name of 200 characters or more therefore does not fit in it whole and
    // has to go on in a continuation area.
    const std::string relocated = "a/b/c/d/e/f/g/" + std::string(200, 'h');
    fs::create_directories(deep / relocated / "i");
    std::ofstream(deep / relocated / (std::string(240, 'y') + ".txt")) << "y\n";
    std::ofstream(deep / relocated / "i" / "z.txt") << "z\n";
    struct Case {
        const char* what;
        std::string make;  // OUT stands for the image
        bool names;        // the long-name tree (else the deep one, listed as xorriso follows it)
    };
    const Case cases[] = {
        {"xorriso -as mkisofs", "xorriso -as mkisofs -quiet -R -J -o OUT " + Quote(tree.string()), true},
        {"genisoimage (no Joliet: its names would clash)", "genisoimage -quiet -R -o OUT " + Quote(tree.string()),
         true},
        {"xorriso: relocated", "xorriso -outdev OUT -compliance deep_paths_off -map " + Quote(deep.string()) + " /",
         false},
        {"genisoimage: rr_moved", "genisoimage -quiet -R -o OUT " + Quote(deep.string()), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = tmp.path() / ("long" + std::to_string(n++) + ".iso");
        ASSERT_TRUE(MakeImageWith(c.make, image)) << c.make;
        Scan s(image);
        s.Run();
        const auto vols = s.Volumes();
        // At least two, since the first image is also made with Joliet and has a further volume.
        // The Rock Ridge volume comes second in all four cases.
        ASSERT_GE(vols.size(), 2u);
        ASSERT_EQ(vols[1].name, u"RockRidge Volume");
        const Tree rr = s.Listing(vols[1].item.itemId);
        // The peers list the link with no bytes; it is listed (and saved)
        // as a file that holds its target.
        auto shape = XorrisoTree(image);
        Tree isoinfo = c.names ? Isoinfo(image, "-R", false) : Tree{};
        if (c.names) {
            // Adjusts the expectation to the reader: both tools give the link no size, while the
            // reader files it with the length of its target. Name, extent and date of the entry
            // stay as isoinfo printed them.
            shape["link"] = "f " + std::to_string(LinkTarget().size());
            isoinfo["link"].size = LinkTarget().size();
        }
        EXPECT_EQ(Shape(rr), shape);
        if (c.names) {
            EXPECT_EQ(rr, isoinfo);
            EXPECT_TRUE(rr.count(kLongName));
            EXPECT_TRUE(rr.count(kPrefix + "-first.dat") && rr.count(kPrefix + "-second.dat"));
            EXPECT_TRUE(rr.count(std::string(200, 'd') + "/" + std::string(240, 'f') + ".bin"));
            EXPECT_TRUE(rr.count("link"));
        } else {
            EXPECT_TRUE(rr.at(relocated).folder);
            EXPECT_EQ(rr.at(relocated + "/i/z.txt").size, 2u);
        }
    }
}

// Where the long-named file's record keeps its NM entry and its CE entry,
// and the part of the name the record itself holds.
struct LongNameRecord {
    // Zero means not found. No entry can stand at offset 0, because the first sectors of an image
    // hold no directory.
    size_t nm = 0, ce = 0;  // byte offsets in the image
    std::string part;
};
LongNameRecord FindLongNameRecord(const std::vector<uint8_t>& b) {
    LongNameRecord r;
    // The first 40 characters are enough to find the record, and they fit into the part of the
    // name that the record holds.
    const std::string head = kLongName.substr(0, 40);
    const auto at = std::search(b.begin(), b.end(), head.begin(), head.end());
    if (at == b.end() || at - b.begin() < 5) return r;
    // Goes back over the five bytes in front of the name: the letters N and M, the length, the
    // version and the flags. Bit 0 of the flags says that the name is continued; a match without
    // it is not the record looked for.
    const size_t nm = static_cast<size_t>(at - b.begin()) - 5;
    if (b[nm] != 'N' || b[nm + 1] != 'M' || (b[nm + 4] & 1) == 0) return r;
    // CE entries are 28 bytes long. The search ends 255 bytes after the NM entry, since a
    // directory record cannot be longer and a later match would belong to another file.
    const std::array<uint8_t, 4> ce = {'C', 'E', 28, 1};
    const auto c = std::search(b.begin() + static_cast<std::ptrdiff_t>(nm),
                               b.begin() + static_cast<std::ptrdiff_t>(nm + 255), ce.begin(), ce.end());
    if (c == b.begin() + static_cast<std::ptrdiff_t>(nm + 255)) return r;
    r.nm = nm;
    r.ce = static_cast<size_t>(c - b.begin());
    // The length byte counts the five header bytes too: an entry of length 105 holds 100
    // characters.
    r.part.assign(reinterpret_cast<const char*>(&b[nm + 5]), b[nm + 2] - 5u);
    return r;
}

void PutCe(std::vector<uint8_t>& b, size_t ce, uint32_t sector, uint32_t offset, uint32_t length) {
    // Three numbers of eight bytes, each in both byte orders: the sector, the offset in it and the
    // length of the area. Signature, length and version are not touched, so the entry must already
    // be there.
    detail::PutBoth32(b, ce + 4, sector);
    detail::PutBoth32(b, ce + 12, offset);
    detail::PutBoth32(b, ce + 20, length);
}

// A chain of `areas` continuation areas in sectors added to the image, the
// record's CE naming the first: each holds `entries` NM entries of `chars`
// characters flagged to continue and a CE entry naming the next area.
std::vector<uint8_t> WithChain(std::vector<uint8_t> b, const LongNameRecord& r, int areas, int entries, size_t chars) {
    // Five header bytes and the characters of each NM entry, then 28 bytes kept for the CE entry.
    // One entry of one character gives 34 bytes, so 40 areas share a sector; seven entries of 250
    // give 1813, so each area takes a sector of its own.
    const size_t areaBytes = entries * (5 + chars) + 28;
    // The first sector behind the image. Nothing that the image maker wrote is overwritten except
    // the CE entry of the record.
    uint32_t sector = static_cast<uint32_t>(b.size() / 2048);
    size_t offset = 0;
    PutCe(b, r.ce, sector, 0, static_cast<uint32_t>(areaBytes));
    for (int k = 0; k < areas; ++k) {
        if (offset + areaBytes > 2048) {
            ++sector;
            offset = 0;
        }
        // Grows the image by a zeroed sector when a new one is begun. The position is worked out
        // as an index after this, since resize may move the buffer and invalidate iterators.
        b.resize(std::max<size_t>(b.size(), (sector + 1) * size_t{2048}), 0);
        size_t at = sector * size_t{2048} + offset;
        for (int e = 0; e < entries; ++e) {
            b[at] = 'N';
            b[at + 1] = 'M';
            b[at + 2] = static_cast<uint8_t>(5 + chars);
            b[at + 3] = 1;
            b[at + 4] = 1;
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 5), chars, uint8_t{'x'});
            at += 5 + chars;
        }
        // Has to come to the same answer as the test at the top of the next round: there offset is
        // already larger by one area, hence the factor 2. If the two differed, the CE entry would
        // point to a place where no area is written.
        const bool fits = offset + 2 * areaBytes <= 2048;
        const uint32_t next = fits ? sector : sector + 1;
        const uint32_t nextOffset = fits ? static_cast<uint32_t>(offset + areaBytes) : 0;
        // The last area has no CE entry; its 28 bytes stay zero, although its last NM entry is
        // still flagged to continue.
        if (k + 1 < areas) {
            b[at] = 'C';
            b[at + 1] = 'E';
            b[at + 2] = 28;
            b[at + 3] = 1;
            PutCe(b, at, next, nextOffset, static_cast<uint32_t>(areaBytes));
        }
        offset += areaBytes;
    }
    return b;
}

// Continuation areas as damage leaves them: the chain stops cleanly at the
// medium's end, at an area met again, after 32 areas or 16 KiB of entries;
// what was read stands, and nothing past the medium is asked for.
TEST(IsoRockRidge, ContinuationChainsAreBounded) {
    REQUIRE_IMAGES();
    REQUIRE_TOOL("xorriso");
    TempDir tmp;
    fs::create_directories(tmp.path() / "one");
    std::ofstream(tmp.path() / "one" / kLongName) << "251\n";
    const fs::path image = tmp.path() / "one.iso";
    ASSERT_TRUE(MakeImageWith("xorriso -as mkisofs -quiet -R -o OUT " + Quote((tmp.path() / "one").string()), image));
    const std::vector<uint8_t> base = ReadBytes(image);
    const LongNameRecord r = FindLongNameRecord(base);
    // Makes sure that the image has what the cases damage: a name that is cut in the record and
    // goes on elsewhere. Otherwise the cases below would test nothing.
    ASSERT_NE(r.ce, 0u) << "no NM entry continued in a CE area";
    ASSERT_LT(r.part.size(), kLongName.size());
    const uint32_t sectors = static_cast<uint32_t>(base.size() / 2048);
    // Starts from the sound image for each case and changes only where the record's CE entry
    // points.
    auto patched = [&](uint32_t sector, uint32_t offset, uint32_t length) {
        std::vector<uint8_t> b = base;
        PutCe(b, r.ce, sector, offset, length);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string name;  // empty: only bounds are checked
    };
    // An area that cannot be used leaves the part held in the record. In the loop the area is the
    // record's own NM and CE entries: they are read once more, which doubles the part, and then
    // the same area is met again. Of 40 areas with one x each, 32 are followed. The last chain
    // would hold 20 * 7 * 250 = 35000 characters, so a name below 16384 shows the cut.
    const Case cases[] = {
        {"past the medium", patched(sectors + 1000, 0, 2048), r.part},
        {"at the last address", patched(UINT32_MAX, 0, 2048), r.part},
        {"offset past its sector", patched(bytes::Le32(base, r.ce + 4), 4096, 2048), r.part},
        {"length past its sector: cut there",
         patched(bytes::Le32(base, r.ce + 4), bytes::Le32(base, r.ce + 12), UINT32_MAX), kLongName},
        {"a loop: the record's own area",
         patched(static_cast<uint32_t>(r.nm / 2048), r.nm % 2048, static_cast<uint32_t>(r.ce + 28 - r.nm)),
         r.part + r.part},
        {"40 areas: 32 followed", WithChain(base, r, 40, 1, 1), r.part + std::string(32, 'x')},
        {"16 KiB of entries", WithChain(base, r, 20, 7, 250), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path damaged = tmp.path() / ("ce" + std::to_string(n++) + ".iso");
        WriteBytes(damaged, c.bytes);
        Scan s(damaged);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 2u);
        const auto files = s.Children(vols[1].item.itemId);
        ASSERT_EQ(files.size(), 1u);
        const std::string name = Utf16ToUtf8(files[0].name);
        if (!c.name.empty()) {
            EXPECT_EQ(name, c.name);
        } else {
            EXPECT_GT(name.size(), 14000u);
            EXPECT_LT(name.size(), 16384u);
        }
        // The end of the last sector read may equal the number of sectors but not exceed it, even
        // where the entry names sector UINT32_MAX.
        EXPECT_LE(ReadEnd(s), c.bytes.size() / 2048);
    }
}

// ---- damage ----

TEST(IsoDamage, ZeroedDescriptorAsksAndTheAdvancedSearchFindsTheRoot) {
    REQUIRE_IMAGES();
    TempDir tmp;
    const fs::path image = Patched(tmp, "plain.iso", [](std::vector<uint8_t>& b) { ZeroSector(b, 16); });
    const Tree want = Isoinfo(Image("plain.iso"), "", true);
    // The 0 stands for a scan without a question sink. It must end like the answer No, with no
    // volume, and not start the long search unasked.
    for (const int answer : {ANSWER_YES, ANSWER_NO, 0}) {
        SCOPED_TRACE(answer);
        RecordingQuestionSink sink(answer);
        Scan s(image, {}, answer ? &sink : nullptr);
        s.Run();
        if (answer) {
            const auto asked = sink.Questions();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].text,
                      "Media is either blank or corrupt.\n\nClick 'Yes' to perform advance scan (takes longer time to "
                      "complete scan).\n\nClick 'No' to run normal scan.");
            EXPECT_EQ(asked[0].style, MSGBOX_STYLE_YES_NO);
        }
        const auto vols = s.Volumes();
        if (answer != ANSWER_YES) {
            EXPECT_TRUE(vols.empty());
            // The flag is set by the answer Yes and stays 0 otherwise.
            EXPECT_EQ(s.ctx.advancedSearchAsked, 0);
            continue;
        }
        EXPECT_EQ(s.ctx.advancedSearchAsked, 1);
        ASSERT_EQ(vols.size(), 1u);
        // The volume's name was in the zeroed descriptor, so the general name stands in for it.
        // The tree is still complete, because the root directory itself is intact and was found by
        // searching.
        EXPECT_EQ(vols[0].name, u"ISO 9660");
        EXPECT_EQ(vols[0].item.start, 16u);
        EXPECT_EQ(s.Listing(vols[0].item.itemId), want);
        EXPECT_TRUE(s.Logged("Media corrupt, switching to advance mode."));
        EXPECT_TRUE(s.Logged("Creating directory tree from Root Directory: ISO 9660"));
        EXPECT_GT(ReadEnd(s), 17u);
        EXPECT_LE(ReadEnd(s), fs::file_size(image) / 2048) << "the search stays inside the session";
    }
}

// The primary descriptor unreadable, or zeroed beside a sound Joliet one:
// the primary tree is searched for, and with it its Rock Ridge tree (the
// root's own records carry Rock Ridge), each as isoinfo lists the sound image.
TEST(IsoDamage, UnreadableDescriptorSearchesForItsVolume) {
    REQUIRE_IMAGES();
    TempDir tmp;
    const fs::path zeroed = Patched(tmp, "tree.iso", [](std::vector<uint8_t>& b) { ZeroSector(b, 16); });
    for (const bool unreadable : {true, false}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "zeroed");
        // The unreadable case uses the sound image and lets the drive fail on sector 16; the
        // zeroed case reads the sector without an error but finds no descriptor in it. No sink is
        // given, so the search has to start here without a question.
        Scan s(unreadable ? Image("tree.iso") : zeroed, unreadable ? std::set<uint32_t>{16} : std::set<uint32_t>{});
        s.Run();
        EXPECT_TRUE(s.Logged(unreadable ? "PVD reading error: [Sector - 16]"
                                        : "The session's primary volume descriptor is missing; its ISO 9660 tree is "
                                          "searched for."));
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 3u);
        EXPECT_EQ(vols[0].name, u"ISO 9660");
        EXPECT_EQ(vols[0].item.extra, OPTFS_ISO9660);
        EXPECT_EQ(s.Listing(vols[0].item.itemId), Isoinfo(Image("tree.iso"), "", true));
        // The root found carries Rock Ridge: its tree is listed as from a sound descriptor.
        EXPECT_EQ(vols[1].name, u"RockRidge Volume");
        EXPECT_EQ(s.Listing(vols[1].item.itemId), Isoinfo(Image("tree.iso"), "-R", false));
        // The search stopped at the Joliet root; the Joliet volume is read from its descriptor.
        EXPECT_EQ(vols[2].item.extra, OPTFS_JOLIET);
        EXPECT_EQ(s.Listing(vols[2].item.itemId, AsIsoinfoJoliet), Isoinfo(Image("tree.iso"), "-J", false));
    }
}

TEST(IsoDamage, PathTableStandsInForAnUnusableRoot) {
    REQUIRE_IMAGES();
    const Tree all = Isoinfo(Image("plain.iso"), "", true);
    Tree subOnly;  // the root's own files are only in the root directory
    for (const auto& [name, e] : all)
        if (name.rfind("SUB", 0) == 0) subOnly[name] = e;
    // A path table entry has no field for the directory's length, so SUB is expected with the size
    // of one sector.
    subOnly["SUB"].size = 2048;
    // Relies on genisoimage writing the root directly in front of its first subdirectory. The
    // assertion below compares this with the extent that the descriptor names.
    const uint32_t root = static_cast<uint32_t>(all.at("SUB").extent) - 1;  // genisoimage: root, then SUB
    TempDir tmp;
    const auto rootSector = [&] {
        std::vector<uint8_t> b = ReadBytes(Image("plain.iso"));
        return bytes::Le32(b, 16 * 2048 + 156 + 2);
    }();
    ASSERT_EQ(rootSector, root);
    const auto pvd = ReadBytes(Image("plain.iso"));
    // The descriptor names two copies of the path table: the little-endian one in a little-endian
    // field at byte 140, the big-endian one in a big-endian field at byte 148.
    const uint32_t lTable = bytes::Le32(pvd, 16 * 2048 + 140);
    const uint32_t mTable = bytes::Be32(pvd, 16 * 2048 + 148);

    struct Case {
        const char* what;
        fs::path image;
        std::set<uint32_t> failing;
        IQuestionSink* questions;
        std::u16string volume;
        // 0 in the case with a sound descriptor, where no search takes place.
        uint32_t tableFound;  // the path table the search takes
    };
    RecordingQuestionSink yes(ANSWER_YES);
    // With the descriptor and the root both gone, nothing points to the tree any more; the path
    // table has to be recognized by its contents.
    const fs::path noPvd = Patched(tmp, "plain.iso", [&](std::vector<uint8_t>& b) {
        ZeroSector(b, 16);
        ZeroSector(b, root);
    });
    // Only the big-endian table left: it must be read big-endian.
    std::vector<uint8_t> onlyM = ReadBytes(noPvd);
    ZeroSector(onlyM, lTable);
    const fs::path onlyMPath = tmp.path() / "onlyM.iso";
    WriteBytes(onlyMPath, onlyM);
    const Case cases[] = {
        {"root unreadable", Image("plain.iso"), {root}, nullptr, u"PLAIN", 0},
        {"descriptor and root gone: path table found", noPvd, {}, &yes, u"ISO 9660", lTable},
        {"only the M table left", onlyMPath, {}, &yes, u"ISO 9660", mTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan s(c.image, c.failing, c.questions);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 1u);
        EXPECT_EQ(vols[0].name, c.volume);
        EXPECT_EQ(WithoutDates(s.Listing(vols[0].item.itemId)), WithoutDates(subOnly));
        // The sink also tells the cases apart: with it the volume is found by the search, without
        // it the descriptor is sound and only the read of the root fails.
        if (c.questions) {
            EXPECT_TRUE(s.Logged("Path Table found at sector: " + std::to_string(c.tableFound)));
            EXPECT_TRUE(s.Logged("Creating directory tree from Path Table: ISO 9660"));
        } else {
            EXPECT_TRUE(s.Logged("Root directory reading error: [Sector - " + std::to_string(root) + "]"));
        }
    }
}

TEST(IsoDamage, PathTableEntries) {
    REQUIRE_IMAGES();
    const auto pvd = ReadBytes(Image("plain.iso"));
    const uint32_t lTable = bytes::Le32(pvd, 16 * 2048 + 140);
    const uint32_t mTable = bytes::Be32(pvd, 16 * 2048 + 148);
    const Tree all = Isoinfo(Image("plain.iso"), "", true);
    TempDir tmp;
    struct Case {
        const char* what;
        fs::path image;
        std::set<uint32_t> failing;
        std::vector<std::u16string> names;
    };
    // The name of the root in a path table is a single zero byte, hence the string of one NUL. Its
    // entry takes 8 bytes, the name and a padding byte, 10 in all, so the byte zeroed in the
    // second case is the length of SUB's entry. DEEPER behind it is then lost as well.
    const Case cases[] = {
        {"whole table", Image("plain.iso"), {}, {std::u16string(1, u'\0'), u"SUB", u"DEEPER"}},
        {"an entry of length 0 ends the table",
         Patched(tmp, "plain.iso", [&](std::vector<uint8_t>& b) { b[lTable * 2048 + 10] = 0; }),
         {},
         {std::u16string(1, u'\0')}},
        {"L table unreadable: the M table",
         Image("plain.iso"),
         {lTable},
         {std::u16string(1, u'\0'), u"SUB", u"DEEPER"}},
        {"both unreadable", Image("plain.iso"), {lTable, mTable}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan s(c.image, c.failing);
        s.Run();
        const auto& entries = s.Iso().primary.pathEntries;
        std::vector<std::u16string> names;
        for (const IsoPathEntry& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
        if (names.size() == 3) {
            EXPECT_EQ(entries[1].extent, all.at("SUB").extent);
            EXPECT_EQ(entries[2].extent, all.at("SUB/DEEPER").extent);
            // Entries are numbered from 1 and parents refer to these numbers: the root is 1, SUB
            // is 2 and DEEPER, whose parent is 2, is 3.
            EXPECT_EQ(entries[2].parent, 2);
            EXPECT_EQ(entries[2].number, 3);
        }
        if (c.failing.size() == 2) {
            // The big-endian table is tried after the little-endian one, so an error that names
            // its sector shows that both were read.
            EXPECT_TRUE(s.Logged("Path table reading error: [Sector - " + std::to_string(mTable) + "]"));
        }
        // The tree itself comes from the root directory either way.
        ASSERT_EQ(s.Volumes().size(), 1u);
        // Losing the path table costs nothing while the root directory can be read: the tree must
        // be the complete one in all cases.
        EXPECT_EQ(s.Listing(s.Volumes()[0].item.itemId), all);
    }
}

TEST(IsoDamage, UnreadableDirectoryLeadsToTheLostDirectorySearch) {
    REQUIRE_IMAGES();
    struct Case {
        const char* image;
        const char* flags;  // isoinfo's view of the damaged volume
        const char* sub;
        const char* file;
        size_t volume;  // the damaged volume's index among the volume nodes
        std::u16string lostFolder;
        uint8_t lostKind;
    };
    // Each case breaks the folder sub of one volume. In tree.iso the Joliet volume is the third,
    // index 2, and has directories of its own, so the first two volumes are not affected by the
    // failing sector.
    const Case cases[] = {
        {"plain.iso", "", "SUB", "D.TXT", 0, u"ISO 9660 Lost Folder", OPTFS_ISO_LOST},
        {"tree.iso", "-J", "sub", "d.txt", 2, u"JOLIET Lost Folder", OPTFS_HFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const Tree all = Isoinfo(Image(c.image), c.flags, true);
        const std::string sub = c.sub, deeperPath = sub + (sub == "SUB" ? "/DEEPER" : "/deeper");
        const uint32_t subSector = static_cast<uint32_t>(all.at(sub).extent);
        const uint32_t deeper = static_cast<uint32_t>(all.at(deeperPath).extent);
        // Only the directory sector of sub fails. The sector of deeper can still be read, but
        // nothing that is readable in the walk leads to it, so just the search can bring it back.
        Scan s(Image(c.image), {subSector});
        s.Run();
        EXPECT_TRUE(s.Logged("Directory reading error: [Sector - " + std::to_string(subSector) + "]"));
        const auto vols = s.Volumes();
        // The volumes up to the damaged one and the node of the lost folder: 2 for plain.iso and 4
        // for tree.iso.
        ASSERT_EQ(vols.size(), c.volume + 2);
        const Row& lostNode = vols.back();
        EXPECT_EQ(lostNode.name, c.lostFolder);
        EXPECT_EQ(lostNode.item.extra, c.lostKind);
        EXPECT_EQ(lostNode.item.start, c.volume ? 17u : 16u);
        const auto lost = s.Children(lostNode.item.itemId);
        ASSERT_EQ(lost.size(), 1u);
        // The name was stored in the directory that cannot be read, so the folder is named after
        // its sector. Names below it come from its own records and are the real ones.
        EXPECT_EQ(lost[0].name, u"DIR_" + Utf8ToUtf16(std::to_string(deeper)));
        EXPECT_EQ(lost[0].item.start, deeper);
        EXPECT_EQ(lost[0].item.size, 2048u);
        EXPECT_TRUE(IsFolder(lost[0].item));
        const auto inside = s.Children(lost[0].item.itemId);
        ASSERT_EQ(inside.size(), 1u);
        EXPECT_EQ(Utf16ToUtf8(inside[0].name), c.file);
        EXPECT_EQ(inside[0].item.start, all.at(deeperPath + "/" + c.file).extent);
        EXPECT_EQ(inside[0].item.size, 2u);
        EXPECT_TRUE(s.Logged("Directory found, creating directory tree for: DIR_" + std::to_string(deeper)));
        // The root's own entries are still there, SUB without its contents.
        EXPECT_EQ(s.Children(vols[c.volume].item.itemId).size(), 4u);
    }
}

TEST(IsoDamage, DirectoryLoopsAreWalkedOnce) {
    REQUIRE_IMAGES();
    const Tree all = Isoinfo(Image("plain.iso"), "", true);
    const uint32_t sub = static_cast<uint32_t>(all.at("SUB").extent);
    const uint32_t deeper = static_cast<uint32_t>(all.at("SUB/DEEPER").extent);
    const uint32_t root = sub - 1;
    TempDir tmp;
    // D.TXT in DEEPER made a directory record pointing back at `target`.
    auto loopTo = [&](uint32_t target) {
        return Patched(tmp, "plain.iso", [&, target](std::vector<uint8_t>& b) {
            const size_t d = size_t{deeper} * 2048;
            // Steps over "." and ".." by adding the length byte each record begins with. Both are
            // 34 bytes long, so the third record, D.TXT, is at offset 68.
            size_t pos = d + b[d];
            pos += b[pos];  // after "." and ".."
            // Bit 1 of the flags at offset 25 makes the record a directory. The target is then
            // written in both byte orders, so that the record is consistent.
            b[pos + 25] |= 0x02;
            bytes::PutLe32(b, pos + 2, target);
            const uint32_t be = __builtin_bswap32(target);
            std::memcpy(&b[pos + 6], &be, 4);
        });
    };
    for (const uint32_t target : {root, sub, deeper}) {
        SCOPED_TRACE(target);
        Scan s(loopTo(target));
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_EQ(vols.size(), 1u);
        const Tree t = s.Listing(vols[0].item.itemId);
        // The looping record is filed once (not below itself) or, pointing at
        // its own directory, not at all.
        EXPECT_EQ(t.count("SUB/DEEPER/D.TXT"), target == deeper ? 0u : 1u);
        EXPECT_EQ(t.size(), all.size() - (target == deeper ? 1 : 0));
    }
}

TEST(IsoDamage, DirectorySizeIsBounded) {
    REQUIRE_IMAGES();
    Tree want = Isoinfo(Image("plain.iso"), "", true);
    const uint32_t sub = static_cast<uint32_t>(want.at("SUB").extent);
    TempDir tmp;
    // The root's record of SUB claims 2 GiB; SUB's own "." says 2048.
    const fs::path image = Patched(tmp, "plain.iso", [&](std::vector<uint8_t>& b) {
        const size_t root = size_t{sub - 1} * 2048;
        // Walks the records of the root by their length bytes; a length of 0 ends the sector. The
        // wanted one is known by its extent and by a name of three characters.
        for (size_t pos = root; pos < root + 2048 && b[pos] != 0; pos += b[pos]) {
            if (bytes::Le32(b, pos + 2) != sub || b[pos + 32] != 3) continue;
            // The false size is written in both byte orders, so comparing the two copies does not
            // reveal it. What limits the walk is the size that the directory states in its own
            // first record.
            bytes::PutLe32(b, pos + 10, 0x7FFFFFFF);
            const uint32_t be = __builtin_bswap32(0x7FFFFFFFu);
            std::memcpy(&b[pos + 14], &be, 4);
        }
    });
    Scan s(image);
    s.Run();
    ASSERT_EQ(s.Volumes().size(), 1u);
    // The item is filed with the size claimed by the record; the limit applies to what is read,
    // not to what is shown.
    want["SUB"].size = 0x7FFFFFFF;
    EXPECT_EQ(s.Listing(s.Volumes()[0].item.itemId), want);
    EXPECT_GT(ReadEnd(s), 17u);
    // A reader that followed the claimed size would ask for sectors far behind the end of this
    // small image.
    EXPECT_LE(ReadEnd(s), fs::file_size(image) / 2048);
}

TEST(IsoDamage, DirectoryDepthIsBounded) {
    REQUIRE_IMAGES();
    Scan s(Image("deep.iso"));
    s.Run();
    ASSERT_FALSE(s.Volumes().empty());
    // 70 nested folders: levels 1 to 64 are walked, the 65th is filed unopened.
    EXPECT_EQ(s.ctx.folders, 2u + 2u * 65u);  // the two volume nodes count as folders too
    EXPECT_EQ(s.ctx.files, 0u);
}

TEST(IsoDamage, SearchesWarnOfBadSectorsAndStop) {
    REQUIRE_IMAGES();
    TempDir tmp;
    const fs::path image = Patched(tmp, "plain.iso", [](std::vector<uint8_t>& b) { ZeroSector(b, 16); });
    const uint32_t sectors = static_cast<uint32_t>(fs::file_size(image) / 2048);
    std::set<uint32_t> failing;
    // Sectors 40 to 64. The assertion behind the loop makes sure that the image is long enough to
    // hold all 25, since the expected number of warnings depends on it.
    for (uint32_t i = 40; i < 40 + 25 && i < sectors; ++i) failing.insert(i);
    ASSERT_EQ(failing.size(), 25u);
    RecordingQuestionSink yes(ANSWER_YES);
    {
        Scan s(image, failing, &yes);
        s.Run();
        // 25 unreadable sectors in each search: a warning at the 10th and 20th.
        const auto n = std::count(s.log.begin(), s.log.end(), "Too many bad sectors found! Process may take time...");
        // One search over 25 bad sectors passes the 10th and the 20th and so warns twice. A second
        // search over the same sectors would double the number.
        EXPECT_EQ(n, 2 * 1) << "the root search found the root, so only it read the sectors";
    }
    {
        // Stopped at the first sector of the search.
        struct StopOnStep : ScanProgressState {
            // Points to the stop flag of the scan, which exists only after this object; it has to
            // be set before Run, as StepMain stores through it.
            std::atomic<int>* stop = nullptr;
            void StepMain() override {
                ScanProgressState::StepMain();
                stop->store(1);
            }
        } progress;
        // Declared after progress, so it is destroyed first and its ctx does not outlive the
        // progress object it points to.
        Scan s(image, {}, &yes);
        progress.stop = &s.stop;
        progress.KeepTextHistory(true);
        s.ctx.progress = &progress;
        s.Run();
        size_t reads = 0;
        for (const std::string& t : progress.TextHistory()) reads += t.find("\tReading sector ") != std::string::npos;
        // The flag is raised at the first step, so a second "Reading sector" text would mean that
        // the loop went on without looking at it.
        EXPECT_EQ(reads, 1u);
        EXPECT_TRUE(s.Volumes().empty());
    }
}

// ---- the session-history chain ----

// A chain record at `at`: "CES" (or not), length, number, then the bytes.
void PutChainRecord(std::vector<uint8_t>& b, size_t at, bool ces, uint32_t number, const std::vector<uint8_t>& body) {
    // The header takes 16 bytes and the stored length includes them, so the next record starts at
    // at + 16 + body size. Without the letters the number is the sector where the chain goes on.
    // The buffer must already reach to the end of the body.
    if (ces) std::memcpy(&b[at + 5], "CES", 3);
    bytes::PutLe32(b, at + 8, static_cast<uint32_t>(16 + body.size()));
    bytes::PutLe32(b, at + 12, number);
    std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 16));
}

TEST(IsoHistory, OlderVolumesOfTheChainAreListedOnce) {
    REQUIRE_IMAGES();
    std::vector<uint8_t> b = ReadBytes(Image("plain.iso"));
    // The first sector behind the image; eight sectors are added. The records at m take a little
    // more than 4 KiB and so reach into a third sector, n + 6.
    const uint32_t n = static_cast<uint32_t>(b.size() / 2048);  // the chain: n, n + 1 (joined), m, never
    const uint32_t m = n + 4, never = n + 6;
    b.resize((n + 8) * 2048, 0);
    // A copy of the image's own primary descriptor with another volume name, padded with blanks
    // over the 32 bytes of the field. The root record stays the same, which is why the old volumes
    // list the same tree as the current one.
    auto descriptor = [&](const char* volumeId) {
        std::vector<uint8_t> d(b.begin() + 16 * 2048, b.begin() + 17 * 2048);
        std::fill(d.begin() + 40, d.begin() + 72, uint8_t{' '});
        std::memcpy(&d[40], volumeId, std::strlen(volumeId));
        return d;
    };
    size_t at = size_t{n} * 2048;
    // The chain sector begins with this signature and the length of its header, 16; the records
    // follow directly.
    std::memcpy(&b[at], "CSMVPSMV", 8);
    bytes::PutLe32(b, at + 8, 16);
    at += 16;
    PutChainRecord(b, at, true, 1, descriptor("OLDVOL"));  // runs into the next sector
    at += 16 + 2048;
    PutChainRecord(b, at, true, 15, {});  // passed over
    at += 16;
    PutChainRecord(b, at, false, m, {});  // names another chain sector
    at += 16;
    PutChainRecord(b, at, false, m, {});  // named again: read once
    at = size_t{m} * 2048;
    PutChainRecord(b, at, true, 2, descriptor("OLDER"));
    at += 16 + 2048;
    PutChainRecord(b, at, false, n, {});  // back to the first sector: not read again
    at += 16;
    PutChainRecord(b, at, true, 3, std::vector<uint8_t>(2048, 0x55));  // not a descriptor: the chain ends
    at += 16 + 2048;
    PutChainRecord(b, at, false, never, {});
    PutChainRecord(b, size_t{never} * 2048, true, 1, descriptor("NEVER"));
    TempDir tmp;
    const fs::path image = tmp.path() / "history.iso";
    WriteBytes(image, b);

    Scan s(image);
    // The chain is not looked for by the test but announced: media must name its sector before
    // Run.
    s.ctx.media.sessionTableFound = 1;
    s.ctx.media.sessionTableSector = n;
    s.Run();
    const auto vols = s.Volumes();
    ASSERT_EQ(vols.size(), 3u);
    EXPECT_EQ(vols[0].name, u"PLAIN");
    EXPECT_EQ(vols[1].name, u"OLDVOL [Old]");
    EXPECT_EQ(vols[1].item.start, n);
    EXPECT_EQ(vols[2].name, u"OLDER [Old]");
    EXPECT_EQ(vols[2].item.start, m);
    const Tree all = Isoinfo(Image("plain.iso"), "", true);
    for (const Row& v : vols) {
        EXPECT_EQ(v.item.extra, OPTFS_ISO9660);
        EXPECT_EQ(s.Listing(v.item.itemId), all);
    }
    // Each chain sector appears once, in the order read, although m is named twice and n is named
    // again from m. The sector called never is missing because the chain ended before its record.
    EXPECT_EQ(s.ctx.sessionHistory, (std::vector<uint32_t>{n, m}));
}

// ---- names, times, checks ----

// A directory record: identifier, then System Use bytes.
std::vector<uint8_t> Record(const std::vector<uint8_t>& id, const std::vector<uint8_t>& systemUse = {}) {
    // The fixed part has 33 bytes, with the length of the identifier in the last of them. An
    // identifier of even length gets a padding byte, so the System Use bytes start at an even
    // offset: 8 characters put them at 42, 3 characters at 36. The total goes into a single byte
    // and so must not exceed 255.
    std::vector<uint8_t> r(33, 0);
    r[32] = static_cast<uint8_t>(id.size());
    r.insert(r.end(), id.begin(), id.end());
    if (id.size() % 2 == 0) r.push_back(0);
    r.insert(r.end(), systemUse.begin(), systemUse.end());
    r[0] = static_cast<uint8_t>(r.size());
    return r;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Susp(const char* sig, std::vector<uint8_t> body) {
    // The length byte covers the four header bytes as well, so the body can have up to 251 bytes.
    std::vector<uint8_t> e = {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(body.size() + 4), 1};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

std::vector<uint8_t> Nm(std::string_view name, uint8_t flags = 0) {
    // The flags stand in front of the name; the value 1 says that the name goes on in another NM
    // entry.
    std::vector<uint8_t> body = {flags};
    body.insert(body.end(), name.begin(), name.end());
    return Susp("NM", body);
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(IsoNames, RecordNames) {
    // PX and TF have just the right kind of header here and zeros for contents. They stand in
    // front of the name entries to show that others are stepped over by their length.
    const std::vector<uint8_t> px = Susp("PX", std::vector<uint8_t>(32, 0));
    const std::vector<uint8_t> tf = Susp("TF", std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> overlong = Nm("broken");
    overlong[2] = 200;  // runs past the record
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        // 1 for ISO 9660 names of single bytes, 2 for Joliet names of two bytes per character, the
        // high byte first.
        int type;
        bool rockRidge;
        std::u16string name;
    };
    // The flag for Rock Ridge decides whether NM entries are looked at; without a usable one the
    // ISO name comes back, with its usual cuts. A Rock Ridge name loses neither dot nor version.
    // Bytes that are not valid UTF-8 are taken as Latin-1. The literal with \xDF is split in two,
    // because the e behind it would otherwise be read as another hexadecimal digit.
    const Case cases[] = {
        {"version cut", Record(Bytes("A.TXT;1")), 1, false, u"A.TXT"},
        {"folder name", Record(Bytes("SUB")), 1, false, u"SUB"},
        {"no extension: the dot goes", Record(Bytes("README.;1")), 1, false, u"README"},
        {"no extension, no version", Record(Bytes("README.")), 1, false, u"README"},
        {"Joliet without an extension", Record({0, 'R', 0, 'E', 0, '.', 0, ';', 0, '1'}), 2, false, u"RE"},
        {"a name of one dot stays", Record(Bytes(".;1")), 1, false, u"."},
        {"Rock Ridge names keep their dot", Record(Bytes("README.;1"), Cat({Nm("notes.")})), 1, true, u"notes."},
        {"later version kept", Record(Bytes("A.TXT;12")), 1, false, u"A.TXT;12"},
        {"control before the version cut", Record(Bytes("AB\x01;1")), 1, false, u"AB"},
        {"last control character cut", Record(Bytes("AB\x01")), 1, false, u"AB"},
        {"Windows-1252 bytes", Record(Bytes("CAF\xC9\x80")), 1, false, u"CAFÉ€"},
        {"Joliet UCS-2 big-endian", Record({0x03, 0xA9, 0, 'm', 0, ';', 0, '1'}), 2, false, u"Ωm"},
        {"Joliet Latin-1", Record({0, 'G', 0, 0xFC, 0, 'e'}), 2, false, u"Güe"},
        {"Rock Ridge NM after PX and TF", Record(Bytes("A.TXT;1"), Cat({px, tf, Nm("long name.txt")})), 1, true,
         u"long name.txt"},
        {"Rock Ridge NM continued", Record(Bytes("A.TXT;1"), Cat({Nm("first ", 1), tf, Nm("second")})), 1, true,
         u"first second"},
        {"Rock Ridge UTF-8 name", Record(Bytes("GR__E.TXT;1"), Cat({Nm("Grüße;1")})), 1, true, u"Grüße;1"},
        {"Rock Ridge Latin-1 bytes",
         Record(Bytes("GR__E.TXT;1"), Cat({Nm("Gr\xFC\xDF"
                                              "e")})),
         1, true, u"Grüße"},
        {"no NM: the ISO name", Record(Bytes("A.TXT;1"), Cat({px, tf})), 1, true, u"A.TXT"},
        {"NM longer than the record: the ISO name", Record(Bytes("A.TXT;1"), Cat({px, overlong})), 1, true, u"A.TXT"},
        {"NM ignored without Rock Ridge", Record(Bytes("A.TXT;1"), Cat({Nm("x")})), 1, false, u"A.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsoRecordName(c.record, c.type, c.rockRidge), c.name);
    }
    // A record cut short never reads past its end.
    std::vector<uint8_t> cut = Record(Bytes("ABCDEFGH"));
    // 33 bytes of header and three of the name are left, while the length bytes still speak of 42
    // and 8. The result must follow the buffer, not the stored lengths.
    cut.resize(36);
    EXPECT_EQ(IsoRecordName(cut, 1, true), u"ABC");
}

// 7zz l of an image: file and folder paths as it shows them.
std::set<std::string> SevenZipNames(const fs::path& image) {
    const std::string out = RunCommand("7zz l -slt " + Quote(image.string()) + " 2>/dev/null");
    std::set<std::string> names;
    std::istringstream in(out);
    bool entries = false;
    for (std::string l; std::getline(in, l);) {
        // 7zz first prints a block about the archive, which has a "Path = " line of its own. The
        // dashes end that block, and without waiting for them the image's path would be taken for
        // an entry.
        if (l == "----------") entries = true;
        if (entries && l.rfind("Path = ", 0) == 0) names.insert(l.substr(7));
    }
    return names;
}

std::string Upper(std::string s) {
    // toupper is undefined for negative values, and char may be signed, hence the detour by way of
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The ISO 9660 names of files without an extension beside 7zz's names (the
// Rock Ridge names of xorriso's images, which always carry Rock Ridge:
// compared in upper case).
TEST(IsoNames, FilesWithoutAnExtensionAsPeersShowThem) {
    REQUIRE_IMAGES();
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("7zz");
    TempDir tmp;
    const fs::path t = tmp.path() / "names";
    fs::create_directories(t / "docs");
    std::ofstream(t / "README") << "read me\n";
    std::ofstream(t / "docs" / "Makefile") << "all:\n";
    std::ofstream(t / "docs" / "a.txt") << "a\n";
    struct Case {
        const char* what;
        std::string make;
    };
    const Case cases[] = {
        {"genisoimage", "genisoimage -quiet -o OUT " + Quote(t.string())},
        {"xorriso", "xorriso -as mkisofs -quiet -o OUT " + Quote(t.string())},
        {"xorriso without versions", "xorriso -as mkisofs -quiet -N -o OUT " + Quote(t.string())},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = tmp.path() / ("names" + std::to_string(n++) + ".iso");
        ASSERT_TRUE(MakeImageWith(c.make, image)) << c.make;
        Scan s(image);
        s.Run();
        const auto vols = s.Volumes();
        ASSERT_FALSE(vols.empty());
        std::set<std::string> ours, peer;
        for (const auto& [path, e] : s.Listing(vols[0].item.itemId)) ours.insert(path);
        // Only the peer's names are raised: the reader's names of the plain volume are in upper
        // case already, while 7zz shows the Rock Ridge names of xorriso's images as they were on
        // disk.
        for (const std::string& name : SevenZipNames(image)) peer.insert(Upper(name));
        EXPECT_TRUE(ours.count("README"));
        EXPECT_TRUE(ours.count("DOCS/MAKEFILE"));
        EXPECT_EQ(ours, peer);
    }
}

TEST(IsoTimes, RecordingTimeInLocalTime) {
    // The expected values hold for UTC only, so a run in which SetUp did not set the zone must
    // stop here.
    ASSERT_STREQ(std::getenv("TZ"), "UTC");
    struct Case {
        const char* what;
        std::array<uint8_t, 7> recorded;
        bool dated;
        uint32_t hhmmss, ddmmyyyy;
    };
    // The seven bytes are the years since 1900, month, day, hour, minute, second and the offset
    // from Greenwich in quarter hours. 12:00 with offset 4 is 11:00 UTC. 00:30:05 on 1 January
    // 2000 with offset 8 is 22:30:05 on the last day of 1999. 23:00 on 28 February with offset -20
    // becomes 04:00 on 1 March.
    const Case cases[] = {
        {"12:00 at +1 hour", {126, 12, 14, 12, 0, 0, 4}, true, 110000, 14122026},
        {"crosses into the previous year", {100, 1, 1, 0, 30, 5, 8}, true, 223005, 31121999},
        {"west of Greenwich", {99, 2, 28, 23, 0, 0, static_cast<uint8_t>(-20)}, true, 40000, 1031999},
        {"no date", {0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t r[7];
        // The conversion writes its result over its input, so it gets a copy of the constant case.
        std::copy(c.recorded.begin(), c.recorded.end(), r);
        ASSERT_EQ(IsoRecordingTimeToLocal(r), c.dated);
        if (!c.dated) continue;
        FoundItem item{};
        SetOpticalTime(item, 1900 + r[0], r[1], r[2], r[3], r[4], r[5]);
        EXPECT_EQ(ModifiedLow(item), c.hhmmss);
        EXPECT_EQ(ModifiedHigh(item), c.ddmmyyyy);
        // The offset is set to 0 once it has been applied; a second conversion of the same bytes
        // would not shift the time again.
        EXPECT_EQ(r[6], 0);
    }
}

// A directory sector: ".", ".." and optionally one record.
std::vector<uint8_t> DirSector(uint32_t self, uint32_t parent, uint32_t selfLen, uint32_t parentLen,
                               const std::vector<uint8_t>& third = {}) {
    std::vector<uint8_t> s(2048, 0);
    auto put = [&](size_t at, uint32_t extent, uint32_t length, uint8_t id) {
        // 34 is the 33 bytes of the fixed part and one byte of identifier: 0 for "." and 1 for
        // "..". Extent and length are stored in both byte orders, since the checks compare the
        // copies.
        s[at] = 34;
        bytes::PutLe32(s, at + 2, extent);
        const uint32_t be = __builtin_bswap32(extent), bl = __builtin_bswap32(length);
        std::memcpy(&s[at + 6], &be, 4);
        bytes::PutLe32(s, at + 10, length);
        std::memcpy(&s[at + 14], &bl, 4);
        s[at + 25] = 2;
        s[at + 32] = 1;
        s[at + 33] = id;
    };
    // In a root both records name the same extent; a parent different from self makes the sector a
    // subdirectory. An optional third record follows at 34 + 34 = 68.
    put(0, self, selfLen, 0);
    put(34, parent, parentLen, 1);
    std::copy(third.begin(), third.end(), s.begin() + 68);
    return s;
}

TEST(IsoChecks, RootAndDirectoryChecks) {
    OpticalContext ctx;
    std::vector<uint8_t> badBe = DirSector(30, 30, 2048, 2048, Record(Bytes("A")));
    // Changes the big-endian copy of the extent alone, so the two copies no longer agree.
    badBe[6] ^= 1;
    std::vector<uint8_t> shortDot = DirSector(30, 30, 2048, 2048);
    shortDot[0] = 20;  // too short for a record
    std::vector<uint8_t> noDotDot = DirSector(30, 30, 2048, 2048);
    noDotDot[34] = 0;
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        int root, dir, type;
    };
    // All sectors are checked as if read from sector 30. A root also passes as a directory, while
    // a subdirectory passes only the second check. The type is judged by the third record's name,
    // and a directory that holds nothing but its two fixed records counts as Joliet.
    const Case cases[] = {
        {"root with an ISO name", DirSector(30, 30, 2048, 2048, Record(Bytes("A.TXT;1"))), 1, 1, 1},
        {"root with a Joliet name", DirSector(30, 30, 2048, 2048, Record({0, 'a', 0, 'b'})), 1, 1, 2},
        {"only . and ..: Joliet", DirSector(30, 30, 2048, 2048), 1, 1, 2},
        {"subdirectory", DirSector(30, 28, 2048, 4096, Record(Bytes("X"))), 0, 1, 1},
        {"big-endian extent differs", badBe, 0, 0, 0},
        {"another sector's directory", DirSector(31, 31, 2048, 2048), 0, 0, 0},
        {"\".\" too short", shortDot, 0, 0, 0},
        {"no \"..\"", noDotDot, 0, 0, 0},
        {"zeros", std::vector<uint8_t>(2048, 0), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int type = -1;
        EXPECT_EQ(CheckIsoRootDirectory(c.sector, 30, &type), c.root);
        if (c.root) {
            EXPECT_EQ(type, c.type);
        }
        uint32_t length = 0;
        type = -1;
        // The context goes on counting over the cases, so the differences are compared and not the
        // totals. A directory that passes must raise the counter of its own kind by one and leave
        // the other alone.
        const uint32_t isoBefore = ctx.isoLookingDirs, jolietBefore = ctx.jolietLookingDirs;
        EXPECT_EQ(CheckIsoDirectory(c.sector, ctx, 30, &length, &type), c.dir);
        if (!c.dir) continue;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(length, 2048u);
        EXPECT_EQ(ctx.isoLookingDirs - isoBefore, c.type == 1 ? 1u : 0u);
        EXPECT_EQ(ctx.jolietLookingDirs - jolietBefore, c.type == 2 ? 1u : 0u);
    }
    // Short buffers are refused.
    EXPECT_EQ(CheckIsoRootDirectory(std::span<const uint8_t>(cases[0].sector).first(100), 30, nullptr), 0);
}

}  // namespace
}  // namespace morvane::test
