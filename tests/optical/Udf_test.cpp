// The UDF reader: d-strings and small parsers, volumes made by genisoimage
// (checked against 7zz) and mkudffs, and volumes built here byte by byte:
// multi-extent, embedded and split entries, directories that refer to each
// other, deep trees, a populated virtual allocation table and a metadata
// partition in two extents.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "ReaderScan.h"
#include "TestPaths.h"
#include "UdfWriter.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "optical/Udf.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;
// The images here are cooked, with 2048 data bytes per sector, and their UDF logical blocks have
// the same size. A partition block therefore becomes a sector number by adding the partition's
// start, with no scaling.
constexpr size_t kSec = 2048;

// Runs a command through the shell and collects its standard output until end of file. Standard
// error is included only if the command redirects it with 2>&1, as the udfinfo call does. The exit
// status is dropped and a failed popen yields an empty string, so callers must judge the text
// itself.
std::string RunText(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the image
// is complete on disk when the call returns. An existing file is truncated, which lets a loop save
// its next image under the same name. Errors are not reported here.
void WriteUdfBytes(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Returns the whole file unchanged, as binary mode prevents newline translation. A file that
// cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> ReadUdfBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A UDF scan of the first session of an image medium, on a context built as
// the scan driver builds it (root, session and track nodes first).
struct UdfScan : ReaderScan {
    UdfContext udf;

    // The zone is set before anything is read because item times are converted to local time and
    // the expected values assume UTC. tzset makes the C library pick up the new value, which then
    // holds for the whole process. The constructor only opens the image, so a test can still
    // change ctx before Run.
    explicit UdfScan(const fs::path& image) {
        setenv("TZ", "UTC", 1);
        tzset();
        Open(image);
    }
    // Kept apart from opening so that tests can first set session table fields or a progress
    // object on ctx. The scan's results stay in found, ctx and udf, from which Volumes, Files and
    // the assertions read them afterwards.
    void Run() {
        UdfInitContext(udf, ctx, 0);
        UdfRunScan(udf, ctx);
    }

    struct Row {
        std::string path;
        FoundItem item;
    };
    // Items below the volume nodes, with their paths from the volume.
    std::vector<Row> Volumes() const {
        // Handles start at 1 and run up to Count() inclusive. Both conditions are needed: an id
        // below kOpticalFirstItemId leaves out files and folders, and the low four bits of extra
        // pick the UDF nodes among the rest. Rows keep handle order, which the session history
        // test relies on when it indexes them.
        std::vector<Row> rows;
        for (FoundHandle h = 1; h <= found.Count(); ++h) {
            const FoundItem& r = found.Record(h);
            if ((r.extra & 0x0F) == OPTFS_UDF && r.itemId < static_cast<int32_t>(kOpticalFirstItemId))
                rows.push_back({Utf16ToUtf8(found.Name(h)), r});
        }
        return rows;
    }
    // Works in two passes: the first indexes names and parents by item id, the second builds each
    // path, so a parent may stand anywhere in the list. The result is keyed by path, sorted, and
    // two items with the same path collapse into the later one. Tests with several volumes
    // therefore give their files different names.
    std::map<std::string, FoundItem> Files() const {
        std::map<int32_t, std::pair<std::string, int32_t>> byId;
        for (FoundHandle h = 1; h <= found.Count(); ++h) {
            const FoundItem& r = found.Record(h);
            if (r.itemId >= static_cast<int32_t>(kOpticalFirstItemId))
                byId[r.itemId] = {Utf16ToUtf8(found.Name(h)), r.parentId};
        }
        std::map<std::string, FoundItem> out;
        for (FoundHandle h = 1; h <= found.Count(); ++h) {
            const FoundItem& r = found.Record(h);
            if (r.itemId < static_cast<int32_t>(kOpticalFirstItemId)) continue;
            std::string path = Utf16ToUtf8(found.Name(h));
            int guard = 0;
            // Each step puts one parent's name in front, for example "c.bin", then "deeper/c.bin",
            // then "sub/deeper/c.bin". It ends at the volume node, whose id is too low to be in
            // byId. The guard ends the loop if parent ids ever form a ring; 200 is well above the
            // 64 levels the reader is expected to list.
            for (int32_t p = r.parentId; byId.count(p) && guard < 200; p = byId[p].second, ++guard)
                path = byId[p].first + "/" + path;
            out[path] = r;
        }
        return out;
    }
    // The file's bytes as the saver reads them.
    std::vector<uint8_t> Content(const FoundItem& item) { return ReadFile(item); }
};

// ---------------- small parsers ----------------

TEST(UdfDString, Compressions) {
    // The length counts the leading compression byte as well as the characters, so "Abc" is four
    // bytes long. It is passed separately from the buffer because a recorded length may be larger
    // than the bytes present.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t length;
        std::u16string text;
    };
    // The first byte selects the coding: 8 for one byte per character, 16 for big-endian pairs.
    // Byte 0x80 must become the euro sign, as in CP1252, and not the control character U+0080. In
    // the odd-length row three bytes follow the compression byte, which makes one whole pair, and
    // the last byte is dropped.
    const Case cases[] = {
        {"8-bit", {8, 'A', 'b', 'c'}, 4, u"Abc"},
        {"8-bit CP1252 and Latin-1", {8, 0xE9, 0x80, 'x'}, 4, u"é€x"},
        {"8-bit ends at a zero", {8, 'A', 0, 'B'}, 4, u"A"},
        {"16-bit big-endian", {16, 0x65, 0xE5, 0x00, 'Z'}, 5, u"日Z"},
        {"16-bit odd byte left out", {16, 0x00, 'Q', 0x00}, 4, u"Q"},
        {"16-bit ends at a zero", {16, 0, 'A', 0, 0, 0, 'B'}, 7, u"A"},
        {"other compression", {254, 'A', 'B'}, 3, u""},
        {"length past the buffer", {8, 'H', 'i'}, 200, u"Hi"},
        {"empty", {}, 5, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UdfDecodeDString(c.bytes, c.length), c.text);
    }
    // A field's last byte is its used length: the length byte is no character.
    std::vector<uint8_t> field(32, 0);
    // The field is filled with letters right up to its length byte, so both a length read wrongly
    // and a length byte taken as text would show. With 31 the result is one compression byte and
    // 30 letters; with 4 it is three letters, although more letters follow them in the field.
    field[0] = 8;
    for (int i = 1; i < 31; ++i) field[i] = 'a';
    field[31] = 31;
    EXPECT_EQ(UdfDecodeDStringField(field), std::u16string(30, u'a'));
    field[31] = 4;
    EXPECT_EQ(UdfDecodeDStringField(field), u"aaa");
}

// The minor version is written as hexadecimal digits padded to two, so 0x50 reads "50" and 2 reads
// "02". Formatting it as a decimal number would turn 2.50 into 2.80.
TEST(UdfParsers, VersionTextBitsAndFidLength) {
    EXPECT_EQ(UdfVersionText(1, 2), "1.02");
    EXPECT_EQ(UdfVersionText(2, 0x50), "2.50");
    EXPECT_EQ(UdfVersionText(2, 1), "2.01");
    EXPECT_EQ(UdfVersionText(1, 0x50), "1.50");
    // 0x8005 has bits 0, 2 and 15 set, and index 0 is the lowest bit. Index 16 is read as well:
    // the result has a slot beyond the sixteen bits, and it must be zero.
    const auto b16 = BitsOf16(0x8005);
    EXPECT_EQ(b16[0], 1);
    EXPECT_EQ(b16[1], 0);
    EXPECT_EQ(b16[2], 1);
    EXPECT_EQ(b16[15], 1);
    EXPECT_EQ(b16[16], 0);
    const auto b8 = BitsOf8(0x06);
    EXPECT_EQ(b8[1], 1);
    EXPECT_EQ(b8[2], 1);
    EXPECT_EQ(b8[0], 0);
    // 38 + L_IU + L_FI, padded to 4: never below 40, whatever the CRC length says.
    std::vector<uint8_t> fid(64, 0);
    // With both lengths zero the sum is 38, and rounding up to a multiple of 4 gives 40. A name of
    // 9 bytes makes 47, hence 48, and 2 bytes of implementation use on top make 49, hence 52.
    EXPECT_EQ(UdfFidLength(fid), 40u);
    fid[19] = 9;
    EXPECT_EQ(UdfFidLength(fid), 48u);
    fid[36] = 2;
    EXPECT_EQ(UdfFidLength(fid), 52u);
    // The largest implementation use gives 38 + 65535 + 9 = 65582, rounded up to 65584. The
    // function returns that although the buffer holds only 64 bytes, so whoever steps through a
    // directory by this length has to compare it with the bytes left.
    fid[36] = 0xFF;
    fid[37] = 0xFF;
    EXPECT_EQ(UdfFidLength(fid), (38u + 0xFFFF + 9 + 3) & ~3u);
}

TEST(UdfParsers, TimestampsToLocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    // The top four bits of typeZone are the timestamp type, 1 for local time, and the low twelve
    // bits are a signed offset from UTC in minutes. The expected values are decimal digits packed
    // as HHMMSS and DDMMYYYY, so leading zeros vanish: 4 March 2021 is 4032021.
    struct Case {
        const char* what;
        uint16_t typeZone;
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        bool ok;
        uint32_t hhmmss, ddmmyyyy;
    };
    // Zone +60 turns 05:06:07 into 04:06:07 UTC. Zone -120 is stored as 0x1F88 and moves 23:00 on
    // 31 December 2020 to 01:00 on 1 January 2021, so day, month and year all have to carry. The
    // offset -2047 means that no zone was recorded, and the time is then taken as it stands.
    const Case cases[] = {
        {"local time, zone +60", 0x1000 | 60, 2021, 3, 4, 5, 6, 7, true, 40607, 4032021},
        {"local time, zone -120 across midnight", static_cast<uint16_t>(0x1000 | (0x1000 - 120)), 2020, 12, 31, 23, 0,
         0, true, 10000, 1012021},
        {"UTC", 0x0000, 1999, 1, 2, 9, 5, 3, true, 90503, 2011999},
        {"zone unspecified", static_cast<uint16_t>(0x1000 | (0x1000 - 2047)), 2005, 6, 7, 8, 9, 10, true, 80910,
         7062005},
        {"month 13", 0x1000, 2005, 13, 7, 8, 9, 10, false, 0, 0},
        {"day 0", 0x1000, 2005, 1, 0, 8, 9, 10, false, 0, 0},
        {"hour 24", 0x1000, 2005, 1, 1, 24, 9, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> ts(12, 0);
        bytes::PutLe16(ts, 0, c.typeZone);
        bytes::PutLe16(ts, 2, c.year);
        ts[4] = c.month;
        ts[5] = c.day;
        ts[6] = c.hour;
        ts[7] = c.minute;
        ts[8] = c.second;
        // The item starts zeroed, so the rows that must be refused also show that no part of a bad
        // timestamp was stored: both packed values have to remain 0.
        FoundItem item{};
        EXPECT_EQ(UdfSetItemTime(item, ts), c.ok);
        EXPECT_EQ(ModifiedLow(item), c.hhmmss);
        EXPECT_EQ(ModifiedHigh(item), c.ddmmyyyy);
    }
}

// ---------------- images made by the tools ----------------

TEST(UdfTools, GenisoimageBridgeMatches7zzAndReadsBack) {
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("7zz");
    TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "sub" / "deeper");
    std::map<std::string, std::vector<uint8_t>> contents;
    // Writes a file below the source folder and remembers its bytes for the comparison after the
    // scan. The i * 31 part repeats every 256 bytes and would make all sectors of a file alike;
    // adding i >> 11 shifts each 2048-byte sector by one, so sectors read in the wrong order are
    // noticed.
    auto put = [&](const std::string& rel, size_t size, uint8_t seed) {
        std::vector<uint8_t> d(size);
        for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 11));
        WriteUdfBytes(src / rel, d);
        contents[rel] = d;
    };
    // The sizes cover a file within one sector, an empty one, one of four full sectors and 808
    // bytes, and one that ends exactly on a sector boundary. The last name holds a two-byte UTF-8
    // character, which checks that names come back in UTF-8 after the trip through UTF-16.
    put("a.txt", 6, 1);
    put("empty.dat", 0, 2);
    put("sub/b.bin", 9000, 3);
    put("sub/deeper/c.bin", 4096, 4);
    put("caf\xC3\xA9.txt", 100, 5);
    const fs::path iso = dir.path() / "g.iso";
    ASSERT_EQ(std::system(("genisoimage -quiet -udf -R -J -V BRIDGE -o " + iso.string() + " " + src.string() +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);

    UdfScan scan(iso);
    // The volume is already detected when the image is opened, so this is checked before Run.
    // Without it, an image lacking UDF structures would show up only as an empty list further
    // down.
    ASSERT_TRUE(scan.Summary().udfFound);
    scan.Run();
    const auto volumes = scan.Volumes();
    ASSERT_EQ(volumes.size(), 1u);
    // The volume node stands for its descriptor sequence: it starts at that sequence's sector,
    // counts one sector as its size and hangs below the track node.
    EXPECT_EQ(volumes[0].item.attr, FOUND_ATTR_FOLDER);
    EXPECT_EQ(volumes[0].item.size, kSec);
    EXPECT_EQ(volumes[0].item.start, scan.Summary().udfVdsSector);
    EXPECT_EQ(volumes[0].item.reserved, 1);
    EXPECT_EQ(volumes[0].item.parentId, scan.trackNode);
    EXPECT_EQ(scan.Summary().udfVersionText, "1.02");
    EXPECT_EQ(scan.Summary().udfVirtual, 0);

    // 7zz's listing: "date time attr size [packed] name".
    std::map<std::string, std::string> oracle;  // path -> size or "D"
    // With -slt, 7zz prints each entry as lines of the form "key = value", and -ba leaves out the
    // banner and headings. Only the Path, Size and Folder lines are used below.
    std::istringstream lines(RunText("7zz l -tUdf -ba -slt " + iso.string()));
    std::string line, path;
    bool folder = false;
    std::string size;
    // Stores the entry gathered so far and clears the fields for the next one. It does nothing
    // while no path has been seen, so the call made at the very first Path line is harmless.
    auto flush = [&] {
        if (!path.empty()) oracle[path] = folder ? "D" : size;
        path.clear();
        size.clear();
        folder = false;
    };
    while (std::getline(lines, line)) {
        // A Path line opens a new entry, so the previous one is stored first. rfind with position
        // 0 can only match at the start of the line, which makes it a prefix test.
        if (line.rfind("Path = ", 0) == 0) {
            flush();
            path = line.substr(7);
        } else if (line.rfind("Size = ", 0) == 0) {
            size = line.substr(7);
        } else if (line.rfind("Folder = +", 0) == 0) {
            folder = true;
        }
    }
    // No further Path line follows the last entry, so it has to be stored here or it would be
    // missing from the comparison.
    flush();
    ASSERT_FALSE(oracle.empty());
    std::map<std::string, std::string> ours;
    const auto files = scan.Files();
    for (const auto& [p, item] : files) {
        EXPECT_EQ(item.extra & 0x0F, OPTFS_UDF) << p;
        EXPECT_EQ(item.reserved, 1) << p;
        EXPECT_NE(ModifiedHigh(item), 0u) << p;
        // Folders are reduced to "D" on both sides, so only the sizes of files are compared with
        // the other tool's listing.
        ours[p] = IsFolder(item) ? "D" : std::to_string(item.size);
    }
    // Comparing the complete maps catches entries that should not be listed as well as missing
    // ones, which a lookup of the five known files would not do.
    EXPECT_EQ(ours, oracle);
    for (const auto& [rel, data] : contents) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(files.count(rel));
        EXPECT_EQ(scan.Content(files.at(rel)), data);
    }
    EXPECT_EQ(scan.ctx.files, contents.size());
    EXPECT_EQ(scan.ctx.folders, 2u + 1u);  // two folders and the volume node
    UdfFreeContext(scan.udf);
    EXPECT_TRUE(scan.udf.dirEntries.empty());
}

TEST(UdfTools, MkudffsLayouts) {
    REQUIRE_TOOL("mkudffs");
    struct Case {
        const char* media;
        const char* revision;
        uint32_t keepSectors;  // the image ends at its last written sector
        int isVirtual;
        const char* version;
    };
    // The reader looks for a virtual allocation table in the last sector of the medium. The cdr
    // and bdr images are therefore cut right behind the sector where mkudffs puts that table,
    // while the hd image has none and keeps its full length.
    const Case cases[] = {
        {"hd", "2.01", 0, 0, "2.01"},
        {"cdr", "1.50", 300, 1, "1.50"},
        {"bdr", "2.50", 320, 1, "2.50"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const fs::path img = dir.path() / (std::string(c.media) + ".iso");
        { std::ofstream create(img); }
        // mkudffs formats the space the file already has, so the file is first extended to 10240
        // sectors, or 20 MiB. The cut to keepSectors must come after formatting.
        fs::resize_file(img, uint64_t{10240} * kSec);
        ASSERT_EQ(std::system(("mkudffs --media-type=" + std::string(c.media) + " --udfrev=" + c.revision +
                               " --blocksize=2048 --label=Blank " + img.string() + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        if (c.keepSectors) fs::resize_file(img, uint64_t{c.keepSectors} * kSec);
        UdfScan scan(img);
        scan.Run();
        const auto volumes = scan.Volumes();
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].path, "Blank");
        EXPECT_TRUE(scan.Files().empty());
        const OpticalSession& s = scan.Summary();
        EXPECT_EQ(s.udfVirtual, c.isVirtual);
        EXPECT_EQ(s.udfVersionText, c.version);
        EXPECT_NE(s.udfPartitionStart, 0u);
        EXPECT_GE(s.udfFsdSector, s.udfPartitionStart);
        EXPECT_GT(s.udfRootFeSector, s.udfFsdSector);
        const auto image = ReadUdfBytes(img);
        // Reads the tag identifier, the first two bytes of a descriptor, straight from the image.
        // The sectors in the summary are thus checked against the bytes on disk and not against
        // the reader's own parsing. 256 is a file set descriptor, 261 a file entry and 266 an
        // extended file entry.
        auto tagAt = [&](uint32_t sector) { return bytes::Le16(image, size_t{sector} * kSec); };
        EXPECT_EQ(tagAt(s.udfFsdSector), 256);
        const uint16_t rootTag = tagAt(s.udfRootFeSector);
        EXPECT_TRUE(rootTag == 261 || rootTag == 266) << rootTag;
        if (c.isVirtual) {
            EXPECT_EQ(s.udfVatTableSector, c.keepSectors - 1);
            const uint16_t vatTag = tagAt(s.udfVatTableSector);
            EXPECT_TRUE(vatTag == 261 || vatTag == 266);
        } else {
            EXPECT_EQ(s.udfVatTableSector, 0u);
            // The empty root lies inside its entry.
            EXPECT_EQ(s.udfRootDirSector, s.udfRootFeSector);
        }
    }
}

// ---------------- volumes built here ----------------

// A cooked UDF image written structure by structure.
struct UdfImage {
    // The image starts as zeros, and a zeroed sector carries tag identifier 0, so a place the test
    // did not write holds none of the descriptors used here.
    std::vector<uint8_t> d;
    // First sector of the partition, used by Block and recorded in the partition descriptor by
    // Vds. It has to be set before either is called; SmallVolume moves it for each volume it
    // writes.
    uint32_t partStart = 64;

    explicit UdfImage(uint32_t sectors) : d(size_t{sectors} * kSec) {}
    // A view of one sector inside d, so writing through it changes the image. The members here
    // never resize d after construction, which keeps earlier views valid. The sector must lie
    // inside the image, as subspan does not check it.
    std::span<uint8_t> S(uint32_t sector) { return std::span<uint8_t>(d).subspan(size_t{sector} * kSec, kSec); }
    uint32_t Block(uint32_t b) const { return partStart + b; }
    // Writes only the identifier, descriptor version 2 and the tag location; the checksum and CRC
    // fields are not filled in. The location is the absolute sector for volume descriptors and the
    // block within the partition for the file set and file entries. With a virtual or metadata
    // partition it is the block number in that partition.
    void Tag(uint32_t sector, uint16_t id, uint32_t location) {
        bytes::PutLe16(S(sector), 0, id);
        bytes::PutLe16(S(sector), 2, 2);
        bytes::PutLe32(S(sector), 12, location);
    }
    // Copies from the start of a sector and may run on over several sectors, as it does for
    // directory or file data larger than 2048 bytes. It neither pads nor clears what follows, and
    // the caller must keep the data inside the image.
    void Put(uint32_t sector, const std::vector<uint8_t>& data) {
        std::copy(data.begin(), data.end(), d.begin() + std::ptrdiff_t(size_t{sector} * kSec));
    }
    // The recognition sequence takes sectors 16 to 18, each with a zero type byte, a
    // five-character identifier and version 1. NSR02 in the middle is what announces a UDF file
    // system.
    void Recognition() {
        const char* ids[] = {"BEA01", "NSR02", "TEA01"};
        for (uint32_t i = 0; i < 3; ++i) {
            S(16 + i)[0] = 0;
            std::memcpy(S(16 + i).data() + 1, ids[i], 5);
            S(16 + i)[6] = 1;
        }
    }
    // An anchor holds two extents, the main descriptor sequence and its reserve copy. Both point
    // at the same sectors here, so there is no second copy to fall back on. The length covers 16
    // sectors, although Vds fills four.
    void Anchor(uint32_t at, uint32_t vds) {
        Tag(at, 2, at);
        bytes::PutLe32(S(at), 16, 16 * kSec);
        bytes::PutLe32(S(at), 20, vds);
        bytes::PutLe32(S(at), 24, 16 * kSec);
        bytes::PutLe32(S(at), 28, vds);
    }
    // PVD, PD, LVD (with the given partition maps) and a terminator.
    void Vds(uint32_t at, const std::string& label, uint8_t major, uint8_t minor, const std::vector<uint8_t>& maps,
             uint32_t mapCount, uint32_t partLength) {
        // The four descriptors occupy consecutive sectors from `at`, so with the usual 32 the
        // partition descriptor is at 33 and the logical volume descriptor at 34. The damage cases
        // patch those two sectors by number.
        Tag(at, 1, at);
        Tag(at + 1, 5, at + 1);
        bytes::PutLe32(S(at + 1), 188, partStart);
        bytes::PutLe32(S(at + 1), 192, partLength);
        Tag(at + 2, 6, at + 2);
        auto lvd = S(at + 2);
        // The label is a 128-byte field at offset 84: the compression byte first, then the text,
        // and the used length in its last byte. That length counts the compression byte, so
        // "Blank" would store 6. The label must fit in 126 bytes.
        lvd[84] = 8;
        std::memcpy(lvd.data() + 85, label.data(), label.size());
        lvd[84 + 127] = static_cast<uint8_t>(label.size() + 1);
        // The revision is stored low byte first, so major 2 and minor 0x50 become the bytes 0x50
        // and 0x02 and read back as "2.50".
        lvd[240] = minor;
        lvd[241] = major;
        bytes::PutLe32(lvd, 248, 2048);
        // The file set is recorded at block 0. On a plain partition that is its first block; with
        // the metadata map of a later test, block 0 is mapped to physical block 30.
        bytes::PutLe32(lvd, 252, 0);
        bytes::PutLe32(lvd, 264, static_cast<uint32_t>(maps.size()));
        bytes::PutLe32(lvd, 268, mapCount);
        std::copy(maps.begin(), maps.end(), lvd.begin() + 440);
        Tag(at + 3, 8, at + 3);
    }
    // The root directory's address is recorded as a length of one block at offset 400 and a block
    // number at 404. On a virtual or metadata partition that number still has to go through the
    // mapping.
    void Fsd(uint32_t sector, uint32_t location, uint32_t rootBlock) {
        Tag(sector, 256, location);
        bytes::PutLe32(S(sector), 400, 2048);
        bytes::PutLe32(S(sector), 404, rootBlock);
    }
    // A file entry (or extended one) with its allocation descriptors or
    // embedded data (adType 3); modified 2021-03-04 05:06:07, zone 0.
    void Entry(uint32_t sector, uint32_t location, uint8_t fileType, uint8_t adType, uint64_t infoLength,
               const std::vector<uint8_t>& area, bool extended = false) {
        // The extended form has more fixed fields, so the modification time moves from offset 84
        // to 92, the area's length from 172 to 212 and the area itself from 176 to 216. The area
        // must fit in the rest of the sector, 1872 or 1832 bytes. The sector is not cleared first.
        Tag(sector, extended ? 266 : 261, location);
        auto e = S(sector);
        // File type 4 is a directory and 5 an ordinary file; the special types used here are 248
        // for a virtual allocation table and 250 for a metadata file. The low three bits of the
        // flags at offset 34 say what the area holds: 0 for short descriptors, 3 for the data
        // itself.
        e[27] = fileType;
        bytes::PutLe16(e, 34, adType);
        bytes::PutLe64(e, 56, infoLength);
        const size_t time = extended ? 92 : 84;
        bytes::PutLe16(e, time, 0x1000);
        bytes::PutLe16(e, time + 2, 2021);
        e[time + 4] = 3;
        e[time + 5] = 4;
        e[time + 6] = 5;
        e[time + 7] = 6;
        e[time + 8] = 7;
        bytes::PutLe32(e, extended ? 212 : 172, static_cast<uint32_t>(area.size()));
        std::copy(area.begin(), area.end(), e.begin() + (extended ? 216 : 176));
    }
    // Each pair is a length in bytes and a block number, eight bytes together. The two highest
    // bits of the length are the extent type: 0 is recorded data and 3 says that the list goes on
    // in another block, which is why some tests pass (3u << 30) | 2048.
    static std::vector<uint8_t> ShortAds(std::initializer_list<std::pair<uint32_t, uint32_t>> extents) {
        std::vector<uint8_t> out;
        for (auto [length, position] : extents) {
            const size_t at = out.size();
            out.resize(at + 8);
            bytes::PutLe32(out, at, length);
            bytes::PutLe32(out, at + 4, position);
        }
        return out;
    }
    // A file identifier descriptor; the CRC length is left 0 (the length
    // comes from L_IU and L_FI).
    static std::vector<uint8_t> Fid(uint8_t characteristics, uint32_t icb, const std::string& name,
                                    uint16_t implementationUse = 0, uint32_t location = 0) {
        // The name length counts the compression byte, so "sub" gives 4. An empty name gives 0 and
        // no compression byte, which is the form of a directory's entry for its parent.
        const uint8_t lfi = name.empty() ? 0 : static_cast<uint8_t>(name.size() + 1);
        // The size follows the same rule as UdfFidLength: a parent entry takes 40 bytes, and
        // "a.bin" takes 38 + 6 rounded up, 44 bytes. Tests that patch bytes of a directory count
        // on these sizes.
        std::vector<uint8_t> f((38u + implementationUse + lfi + 3) & ~3u, 0);
        bytes::PutLe16(f, 0, 257);
        bytes::PutLe32(f, 12, location);
        f[18] = characteristics;
        f[19] = lfi;
        bytes::PutLe32(f, 20, 2048);
        bytes::PutLe32(f, 24, icb);
        bytes::PutLe16(f, 36, implementationUse);
        if (lfi) {
            f[38 + implementationUse] = 8;
            std::memcpy(f.data() + 38 + implementationUse + 1, name.data(), name.size());
        }
        return f;
    }
    fs::path Save(const fs::path& dir, const char* name) const {
        const fs::path p = dir / name;
        WriteUdfBytes(p, d);
        return p;
    }
};

// Gives repeatable content that depends on the seed. Files of one volume get different seeds, so
// reading another file's block does not pass for the right data.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

std::vector<uint8_t> CatBytes(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bits of an identifier descriptor's characteristics byte. They can be combined: kDir | kDeleted
// marks a removed folder.
constexpr uint8_t kDir = 2, kDeleted = 4;

// A physical partition at 64: the root in two extents with an identifier
// descriptor cut by their boundary, a file in three extents, an embedded
// file, a deleted file, a folder whose entries point back at the root and
// at itself, and a chain of 70 nested folders held in their entries. The
// only anchor is in the last sector.
UdfImage PhysicalImage(std::vector<uint8_t>& multi, std::vector<uint8_t>& inner, std::string& tiny) {
    // The content is handed back through the three reference parameters because the image keeps
    // only the written bytes and the tests need something to compare with.
    UdfImage im(700);
    im.Recognition();
    im.Anchor(699, 32);
    // The partition map is of type 1 and 6 bytes long, followed by volume sequence number 1 and
    // partition number 0, two bytes each. It maps blocks directly onto the physical partition.
    im.Vds(32, "Hand Made", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 600);
    im.Fsd(im.Block(0), 0, 1);
    // Root: parent (long implementation use), multi.bin, tiny.txt (cut at
    // byte 2048), deleted.txt, sub, deep.
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, "", 1942), UdfImage::Fid(0, 2, "multi.bin"),
                                UdfImage::Fid(0, 3, "tiny.txt"), UdfImage::Fid(kDeleted, 4, "deleted.txt"),
                                UdfImage::Fid(kDir, 5, "sub"), UdfImage::Fid(kDir, 100, "deep")});
    // The parent entry takes 1980 bytes and multi.bin 48, so tiny.txt begins at 2028 and only its
    // first 20 bytes are in the first extent. The reader has to join the extents before it parses.
    // Changing a name or the 1942 moves this cut.
    const std::vector<uint8_t> first(root.begin(), root.begin() + 2048), second(root.begin() + 2048, root.end());
    im.Put(im.Block(10), first);
    // The second half goes to block 12 and not 11, so the extents do not touch. A reader that
    // simply ran on past the first one would find zeros instead of the rest of tiny.txt.
    im.Put(im.Block(12), second);
    im.Entry(im.Block(1), 1, 4, 0, root.size(),
             UdfImage::ShortAds({{2048, 10}, {static_cast<uint32_t>(second.size()), 12}}));
    // 5096 bytes make two full blocks and 1000 bytes. The blocks 30, 40 and 50 are far apart, so
    // the file can only be read through its extent list.
    multi = Pattern(5096, 3);
    im.Put(im.Block(30), {multi.begin(), multi.begin() + 2048});
    im.Put(im.Block(40), {multi.begin() + 2048, multi.begin() + 4096});
    im.Put(im.Block(50), {multi.begin() + 4096, multi.end()});
    im.Entry(im.Block(2), 2, 5, 0, multi.size(), UdfImage::ShortAds({{2048, 30}, {2048, 40}, {1000, 50}}));
    tiny = "tiny embedded data";
    im.Entry(im.Block(3), 3, 5, 3, tiny.size(), std::vector<uint8_t>(tiny.begin(), tiny.end()));
    im.Entry(im.Block(4), 4, 5, 0, 10, UdfImage::ShortAds({{10, 60}}));
    // "loop" names the root's entry at block 1 and "self" names this folder's own entry at block
    // 5. Following either without remembering the folders being walked would never end.
    const auto sub = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 6, "inner.txt"),
                               UdfImage::Fid(kDir, 1, "loop"), UdfImage::Fid(kDir, 5, "self")});
    im.Put(im.Block(61), sub);
    im.Entry(im.Block(5), 5, 4, 0, sub.size(), UdfImage::ShortAds({{static_cast<uint32_t>(sub.size()), 61}}));
    inner = Pattern(100, 9);
    im.Put(im.Block(70), inner);
    im.Entry(im.Block(6), 6, 5, 0, inner.size(), UdfImage::ShortAds({{100, 70}}));
    // Block 100 is "deep", and the entry at 100 + k names its child d(k+1) at the next block. The
    // last one, at 170, has only a parent entry. This gives more levels than the reader is allowed
    // to follow.
    for (uint32_t k = 0; k <= 70; ++k) {
        auto fids = UdfImage::Fid(kDir, 1, "");
        if (k < 70) fids = CatBytes({fids, UdfImage::Fid(kDir, 101 + k, "d" + std::to_string(k + 1))});
        im.Entry(im.Block(100 + k), 100 + k, 4, 3, fids.size(), fids);
    }
    return im;
}

TEST(UdfBuilt, PhysicalVolumeEntriesExtentsAndBounds) {
    TempDir dir;
    std::vector<uint8_t> multi, inner;
    std::string tiny;
    UdfScan scan(PhysicalImage(multi, inner, tiny).Save(dir.path(), "physical.iso"));
    scan.Run();
    const auto volumes = scan.Volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].path, "Hand Made");
    EXPECT_EQ(volumes[0].item.start, 32u);
    const auto files = scan.Files();
    // Had the walk entered loop or self again, inner.txt would be listed a second time below them.
    // The empty name stands for a parent entry, which must not appear as an item.
    for (const char* gone : {"sub/loop/inner.txt", "sub/self/inner.txt", ""}) EXPECT_FALSE(files.count(gone)) << gone;
    for (const char* shown : {"multi.bin", "tiny.txt", "sub", "sub/inner.txt", "sub/loop", "sub/self", "deep"}) {
        EXPECT_TRUE(files.count(shown)) << shown;
        EXPECT_EQ(files.at(shown).flags & FOUND_FLAG_DELETED, 0) << shown;
    }
    // A deleted entry whose file entry is intact is listed as deleted.
    ASSERT_TRUE(files.count("deleted.txt"));
    EXPECT_NE(files.at("deleted.txt").flags & FOUND_FLAG_DELETED, 0);
    EXPECT_EQ(files.at("deleted.txt").size, 10u);

    const FoundItem& m = files.at("multi.bin");
    EXPECT_EQ(m.size, multi.size());
    // An item's start is counted on the medium: the session's start, plus the partition at 64,
    // plus block 30.
    EXPECT_EQ(m.start, scan.ctx.media.sessionList[0].startSector + 64 + 30);
    // The bit 0x40 says that the item has a list in fileExtents, found through its start sector.
    // Only multi.bin needs one in this volume, hence the single list.
    EXPECT_EQ(m.extra, OPTFS_UDF | 0x40);
    ASSERT_EQ(scan.ctx.fileExtents.size(), 1u);
    const OpticalFileExtents& x = scan.ctx.fileExtents[0];
    EXPECT_EQ(x.key, m.start);
    EXPECT_EQ(x.totalSize, multi.size());
    EXPECT_EQ(x.sectors, (std::vector<uint32_t>{94, 104, 114}));
    EXPECT_EQ(x.lengths, (std::vector<uint32_t>{2048, 2048, 1000}));
    EXPECT_EQ(scan.Content(m), multi);

    const FoundItem& t = files.at("tiny.txt");
    EXPECT_EQ(t.extra, OPTFS_UDF | 0x10);
    // For embedded data, marked by 0x10, the start is the sector of the file entry itself, because
    // the bytes lie inside it. The content check then shows that reading begins at the data and
    // not at the entry's header.
    EXPECT_EQ(t.start, 64u + 3);
    EXPECT_EQ(t.size, tiny.size());
    const auto tinyBytes = scan.Content(t);
    EXPECT_EQ(std::string(tinyBytes.begin(), tinyBytes.end()), tiny);
    EXPECT_EQ(scan.Content(files.at("sub/inner.txt")), inner);
    EXPECT_EQ(ModifiedLow(t), 50607u);
    EXPECT_EQ(ModifiedHigh(t), 4032021u);

    // Folders that point back are listed, not walked again; the nesting
    // stops at 64 levels.
    EXPECT_TRUE(IsFolder(files.at("sub/loop")));
    // "deep" counts as the first level, so d63 is the 64th and the last one listed, although the
    // image holds entries down to d70.
    std::string deepest = "deep";
    for (int k = 1; k <= 63; ++k) deepest += "/d" + std::to_string(k);
    EXPECT_TRUE(files.count(deepest));
    EXPECT_FALSE(files.count(deepest + "/d64"));
    EXPECT_EQ(scan.Summary().udfRootDirSector, 64u + 10);
    EXPECT_EQ(scan.Summary().udfRootFeSector, 64u + 1);
    EXPECT_EQ(scan.Summary().udfFsdSector, 64u);
    EXPECT_EQ(scan.Summary().udfPartitionStart, 64u);
}

// Identifier descriptors marked deleted: listed as deleted, with their data,
// when their file entry is intact and still theirs (a deleted folder's
// entries too); not when the entry is a live file's (a file renamed), holds
// another file (its unique id differs), or is no entry at the block named.
TEST(UdfBuilt, DeletedEntriesWithTheirFileEntries) {
    UdfImage im(400);
    im.Recognition();
    im.Anchor(256, 32);
    im.Vds(32, "Deleted", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 300);
    im.Fsd(im.Block(0), 0, 1);
    // Stores a unique id in a plain file entry, at offset 160. withUid stores the matching number
    // in an identifier descriptor at offset 32; both start as 0, so entries that set neither still
    // agree.
    const auto uid = [&](uint32_t block, uint32_t id) { bytes::PutLe64(im.S(im.Block(block)), 160, id); };
    const auto withUid = [](std::vector<uint8_t> fid, uint32_t id) {
        bytes::PutLe32(fid, 32, id);
        return fid;
    };
    // gone.bin carries id 33 on both sides and counts as intact. reused.bin expects 99 while the
    // entry at block 4 has 44, so that entry now belongs to another file. nothing.bin names block
    // 5, which stays zeroed, and "old name.bin" shares block 2 with live.bin.
    const auto root = CatBytes(
        {UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, "live.bin"), UdfImage::Fid(kDeleted, 2, "old name.bin"),
         withUid(UdfImage::Fid(kDeleted, 3, "gone.bin"), 33), withUid(UdfImage::Fid(kDeleted, 4, "reused.bin"), 99),
         UdfImage::Fid(kDeleted, 5, "nothing.bin"), UdfImage::Fid(kDir | kDeleted, 6, "old folder")});
    im.Put(im.Block(10), root);
    im.Entry(im.Block(1), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 10}}));
    const std::vector<uint8_t> live = Pattern(3000, 1), gone = Pattern(5000, 2), inner = Pattern(700, 3);
    im.Put(im.Block(20), live);
    im.Entry(im.Block(2), 2, 5, 0, live.size(), UdfImage::ShortAds({{3000, 20}}));
    im.Put(im.Block(30), gone);
    im.Entry(im.Block(3), 3, 5, 0, gone.size(), UdfImage::ShortAds({{5000, 30}}));
    uid(3, 33);
    im.Entry(im.Block(4), 4, 5, 0, 100, UdfImage::ShortAds({{100, 40}}));
    uid(4, 44);
    // inner.bin is not marked deleted in its own descriptor. It must still be listed as deleted,
    // because the folder that holds it is.
    const auto folder = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 7, "inner.bin")});
    im.Put(im.Block(50), folder);
    im.Entry(im.Block(6), 6, 4, 0, folder.size(), UdfImage::ShortAds({{static_cast<uint32_t>(folder.size()), 50}}));
    im.Put(im.Block(60), inner);
    im.Entry(im.Block(7), 7, 5, 0, inner.size(), UdfImage::ShortAds({{700, 60}}));
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "deleted.iso"));
    scan.Run();
    const auto files = scan.Files();
    for (const char* absent : {"old name.bin", "reused.bin", "nothing.bin"})
        EXPECT_FALSE(files.count(absent)) << absent;
    struct Want {
        const char* path;
        bool deleted;
        const std::vector<uint8_t>& data;
    };
    for (const Want& w :
         {Want{"live.bin", false, live}, Want{"gone.bin", true, gone}, Want{"old folder/inner.bin", true, inner}}) {
        SCOPED_TRACE(w.path);
        ASSERT_TRUE(files.count(w.path));
        EXPECT_EQ((files.at(w.path).flags & FOUND_FLAG_DELETED) != 0, w.deleted);
        EXPECT_EQ(scan.Content(files.at(w.path)), w.data);
    }
    ASSERT_TRUE(files.count("old folder"));
    EXPECT_NE(files.at("old folder").flags & FOUND_FLAG_DELETED, 0);
}

TEST(UdfBuilt, StopEndsTheWalk) {
    TempDir dir;
    std::vector<uint8_t> multi, inner;
    std::string tiny;
    UdfScan scan(PhysicalImage(multi, inner, tiny).Save(dir.path(), "physical.iso"));
    // Raises the scan's stop flag from inside the first progress step, so the stop arrives in the
    // middle of a walk and at a known point. The base class's step runs first, so progress is
    // still counted.
    struct StopAfterFirst : ScanProgressState {
        std::atomic<int>* stop = nullptr;
        void StepMain() override {
            ScanProgressState::StepMain();
            stop->store(1);
        }
    } progress;
    progress.stop = &scan.stop;
    scan.ctx.progress = &progress;
    scan.Run();
    // Exactly one item shows that the flag is looked at between entries: the one being handled is
    // finished, and no other is added after it.
    EXPECT_EQ(scan.Files().size(), 1u);
}

// A virtual partition: the entries' blocks are virtual and mapped through a
// 2.0 table embedded in the last sector's entry.
TEST(UdfBuilt, PopulatedVirtualAllocationTable) {
    UdfImage im(300);
    im.Recognition();
    im.Anchor(256, 32);
    std::vector<uint8_t> maps = {1, 6, 1, 0, 0, 0};
    // A map of type 2 is 64 bytes long and recognised by the identifier at offset 5. It comes
    // second, behind the physical map, so the volume has two partition maps over the same blocks.
    std::vector<uint8_t> virt(64, 0);
    virt[0] = 2;
    virt[1] = 64;
    std::memcpy(virt.data() + 5, "*UDF Virtual Partition", 22);
    maps.insert(maps.end(), virt.begin(), virt.end());
    im.Vds(32, "Virtual", 2, 1, maps, 2, 130);
    // virtual -> physical block: 0 FSD, 1 root, 2 unused, 3 file, 4 sub, 5 sub's file, 6 root data, 7 sub data.
    const uint32_t vat[] = {0, 5, 0xFFFFFFFFu, 7, 9, 11, 20, 22};
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes(
        {UdfImage::Fid(kDir, 1, "", 0, 6), UdfImage::Fid(0, 3, "v.txt", 0, 6), UdfImage::Fid(kDir, 4, "vsub", 0, 6)});
    im.Put(im.Block(20), root);
    // The tag carries the virtual block 1 although the entry lies at block 5. The directory's data
    // position 6 is virtual too and leads to block 20, which is why the descriptors there carry
    // tag location 6.
    im.Entry(im.Block(5), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 6}}), true);
    const auto data = Pattern(3000, 1);
    im.Put(im.Block(40), data);
    // Unlike a directory's, the data position of a file is taken as a partition block directly. 40
    // is not an index into the table, which has only eight entries.
    im.Entry(im.Block(7), 3, 5, 0, data.size(), UdfImage::ShortAds({{3000, 40}}), true);
    const auto sub = CatBytes({UdfImage::Fid(kDir, 1, "", 0, 7), UdfImage::Fid(0, 5, "w.txt", 0, 7)});
    im.Put(im.Block(22), sub);
    im.Entry(im.Block(9), 4, 4, 0, sub.size(), UdfImage::ShortAds({{static_cast<uint32_t>(sub.size()), 7}}), true);
    const auto small = Pattern(10, 2);
    im.Put(im.Block(50), small);
    im.Entry(im.Block(11), 5, 5, 0, small.size(), UdfImage::ShortAds({{10, 50}}), true);
    // The table: a 2.0 one embedded in an extended file entry of type 248,
    // or a 1.50 one in a sector of its own behind a file entry of type 0.
    for (const bool v150 : {false, true}) {
        SCOPED_TRACE(v150 ? "1.50" : "2.0");
        // The 2.0 form begins with a header of 152 bytes that records its own length in the first
        // two bytes. The 1.50 form has no header and ends with a 36-byte trailer instead. With
        // eight entries they are 184 and 68 bytes long.
        std::vector<uint8_t> table(v150 ? 0 : 152, 0);
        if (!v150) bytes::PutLe16(table, 0, 152);
        for (uint32_t v : vat) {
            table.resize(table.size() + 4);
            bytes::PutLe32(table, table.size() - 4, v);
        }
        if (v150) {
            // The trailer is a 32-byte identifier and the block of the previous table, where all
            // ones means there is none. The reader must leave these 36 bytes out of the count: (68
            // - 36) / 4 gives the eight entries expected below.
            std::vector<uint8_t> trailer(36, 0);
            std::memcpy(trailer.data() + 1, "*UDF Virtual Alloc Tbl", 22);
            bytes::PutLe32(trailer, 32, 0xFFFFFFFFu);
            table.insert(table.end(), trailer.begin(), trailer.end());
            im.Put(im.Block(100), table);
            // Sector 299 is the last of the image, where the table's entry has to be. The second
            // round of the loop overwrites the first round's entry there, so both forms are tested
            // on the same volume.
            im.Entry(299, 0, 0, 0, table.size(), UdfImage::ShortAds({{static_cast<uint32_t>(table.size()), 100}}));
        } else {
            im.Entry(299, 0, 248, 3, table.size(), table, true);
        }

        TempDir dir;
        UdfScan scan(im.Save(dir.path(), "vat.iso"));
        scan.Run();
        const auto files = scan.Files();
        ASSERT_TRUE(files.count("v.txt"));
        ASSERT_TRUE(files.count("vsub/w.txt"));
        EXPECT_EQ(files.size(), 3u);
        EXPECT_EQ(scan.Content(files.at("v.txt")), data);
        EXPECT_EQ(scan.Content(files.at("vsub/w.txt")), small);
        EXPECT_EQ(scan.Summary().udfVirtual, 1);
        // The summary names the sector where the table's own bytes are: the separate data sector
        // for 1.50, and the entry's sector when the table is embedded.
        EXPECT_EQ(scan.Summary().udfVatTableSector, v150 ? 64u + 100 : 299u);
        EXPECT_EQ(scan.Summary().udfFsdSector, 64u);
        EXPECT_EQ(scan.Summary().udfRootFeSector, 64u + 5);
        EXPECT_EQ(scan.udf.vatCount, 8u);
    }
}

// A 2.50 metadata partition in two extents: the root's data block and the
// entries after it lie across the boundary.
TEST(UdfBuilt, MetadataPartitionInTwoExtents) {
    UdfImage im(300);
    im.Recognition();
    im.Anchor(256, 32);
    std::vector<uint8_t> maps = {1, 6, 1, 0, 0, 0};
    // The metadata map is also of type 2 and 64 bytes long, and only its identifier tells it from
    // a virtual one. Offset 40 holds the block of the metadata file, whose extents define the
    // mapping.
    std::vector<uint8_t> meta(64, 0);
    meta[0] = 2;
    meta[1] = 64;
    std::memcpy(meta.data() + 5, "*UDF Metadata Partition", 23);
    bytes::PutLe32(meta, 40, 2);  // the metadata file's entry
    maps.insert(maps.end(), meta.begin(), meta.end());
    im.Vds(32, "Meta", 2, 0x50, maps, 2, 180);
    // Metadata blocks 0-1 at physical 30-31, 2-7 at 50-55.
    im.Entry(im.Block(2), 2, 250, 0, 8 * kSec, UdfImage::ShortAds({{2 * kSec, 30}, {6 * kSec, 50}}), true);
    // Metadata block 0 is physical block 30. The root's entry, metadata block 1, follows at 31,
    // still in the first extent, while its data at metadata block 2 is the first block of the
    // second extent, physical 50.
    im.Fsd(im.Block(30), 0, 1);
    const auto root = CatBytes(
        {UdfImage::Fid(kDir, 1, "", 0, 2), UdfImage::Fid(0, 3, "m.txt", 0, 2), UdfImage::Fid(kDir, 4, "msub", 0, 2)});
    im.Put(im.Block(50), root);
    im.Entry(im.Block(31), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 2}}), true);
    const auto data = Pattern(5000, 4);
    im.Put(im.Block(80), data);
    // Metadata block 3 is 50 + (3 - 2) = 51. The entry lies in the metadata partition, but the
    // file's data at 80 is a block of the physical partition. Passing it through the metadata
    // mapping would miss, as that has only eight blocks.
    im.Entry(im.Block(51), 3, 5, 0, data.size(), UdfImage::ShortAds({{5000, 80}}), true);
    const auto sub = CatBytes({UdfImage::Fid(kDir, 1, "", 0, 5), UdfImage::Fid(0, 6, "n.txt", 0, 5)});
    im.Put(im.Block(53), sub);
    im.Entry(im.Block(52), 4, 4, 0, sub.size(), UdfImage::ShortAds({{static_cast<uint32_t>(sub.size()), 5}}), true);
    const auto small = Pattern(77, 5);
    im.Put(im.Block(90), small);
    im.Entry(im.Block(54), 6, 5, 0, small.size(), UdfImage::ShortAds({{77, 90}}), true);

    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "meta.iso"));
    scan.Run();
    const auto files = scan.Files();
    EXPECT_EQ(files.size(), 3u);
    ASSERT_TRUE(files.count("m.txt"));
    ASSERT_TRUE(files.count("msub/n.txt"));
    EXPECT_EQ(scan.Content(files.at("m.txt")), data);
    EXPECT_EQ(scan.Content(files.at("msub/n.txt")), small);
    EXPECT_EQ(scan.Summary().udfMetadata, 1);
    EXPECT_EQ(scan.Summary().udfMetadataLocation, 2u);
    EXPECT_EQ(scan.Summary().udfFsdSector, 64u + 30);
    EXPECT_EQ(scan.Summary().udfRootFeSector, 64u + 31);
    EXPECT_EQ(scan.Summary().udfRootDirSector, 64u + 50);
    EXPECT_EQ(scan.Summary().udfVersionText, "2.50");
    // Set when the metadata file has more than one extent, as here, where a fixed offset cannot
    // turn every metadata block into a physical one.
    EXPECT_EQ(scan.udf.metadataSplit, 1);
}

// A small volume at `base`: anchor at base + 256, sequence at base + 32, a
// partition at base + 64 with an embedded root holding one embedded file.
void SmallVolume(UdfImage& im, uint32_t base, const std::string& label, const std::string& file) {
    // Moves partStart for the whole image, so Block refers to this volume from here on. Blocks of
    // a volume written earlier can no longer be addressed through Block once the next one is
    // begun.
    im.partStart = base + 64;
    im.Anchor(base + 256, base + 32);
    im.Vds(base + 32, label, 1, 2, {1, 6, 1, 0, 0, 0}, 1, 100);
    im.Fsd(im.Block(0), 0, 1);
    const auto fids = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, file)});
    im.Entry(im.Block(1), 1, 4, 3, fids.size(), fids);
    im.Entry(im.Block(2), 2, 5, 3, file.size(), std::vector<uint8_t>(file.begin(), file.end()));
}

// One session-table record of `length` bytes at `at` of the table.
void Record(std::vector<uint8_t>& table, size_t at, const char* kind, uint32_t length, uint32_t value) {
    // The kind is exactly eight characters, copied without a terminating zero. The length at
    // offset 8 leads to the next record, and the value at offset 16 names a sector in the records
    // that point to a volume.
    std::memcpy(table.data() + at, kind, 8);
    bytes::PutLe32(table, at + 8, length);
    bytes::PutLe32(table, at + 16, value);
}

TEST(UdfBuilt, OlderVolumesOfTheSessionHistory) {
    UdfImage im(2400);
    im.Recognition();
    SmallVolume(im, 0, "Current", "now.txt");
    SmallVolume(im, 1000, "Before", "then.txt");
    SmallVolume(im, 2000, "Lost", "gone.txt");
    // The table at sector 20: its header, a record naming the volume at
    // 1000, and the closing record cut by the sector's end.
    std::vector<uint8_t> table(2 * kSec, 0);
    Record(table, 0, "CSMVPSMV", 40, 0);
    // The value is one sector past that volume's anchor: 1000 + 256 + 1. Its length of 1960 puts
    // the next record at 40 + 1960 = 2000, where 88 bytes reach past the end of the 2048-byte
    // sector.
    Record(table, 40, "xxxxxOLD", 1960, 1000 + 257);
    Record(table, 2000, "xxxxxCES", 88, 0);
    im.Put(20, table);
    im.S(2015)[3] = 'M';
    im.S(2015)[4] = 'S';

    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "history.iso"));
    // These fields are set by hand after the image is opened and before Run reads them. The volume
    // at 2000 is named by no record of the table and is reached through previousSessionStart
    // alone, which is why it is listed as missing and not as old.
    scan.ctx.media.sessionTableFound = 1;
    scan.ctx.media.sessionTableSector = 20;
    scan.ctx.media.previousSessionStart = 2000;
    scan.Run();
    const auto volumes = scan.Volumes();
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].path, "Current");
    EXPECT_EQ(volumes[1].path, "Before [Old]");
    EXPECT_EQ(volumes[2].path, "Lost [Missing]");
    EXPECT_EQ(volumes[1].item.start, 1032u);
    EXPECT_EQ(volumes[2].item.start, 2032u);
    const auto files = scan.Files();
    ASSERT_EQ(files.size(), 3u);
    // Each file must hang below the volume it came from. The paths alone do not show this, because
    // Files leaves out the name of the volume.
    EXPECT_EQ(files.at("now.txt").parentId, volumes[0].item.itemId);
    EXPECT_EQ(files.at("then.txt").parentId, volumes[1].item.itemId);
    EXPECT_EQ(files.at("gone.txt").parentId, volumes[2].item.itemId);
    EXPECT_EQ(files.at("then.txt").start, 1000u + 64 + 2);
    EXPECT_EQ(scan.Summary().udfOlderVdsSectors, (std::vector<uint32_t>{1032, 2032}));
    EXPECT_EQ(scan.Summary().udfOlderVersionTexts, (std::vector<std::string>{"1.02", "1.02"}));
    // The current volume's summary is not overwritten by the older ones.
    EXPECT_EQ(scan.Summary().udfVdsSector, 32u);
    EXPECT_EQ(scan.Summary().udfPartitionStart, 64u);
    EXPECT_EQ(scan.udf.sessionRecords.size(), 3u);
}

TEST(UdfBuilt, SessionTableWithoutEndIsBounded) {
    // Records that never close the table: a volume named twice is opened
    // once, and at most 65 older volumes are tried (the others name places
    // past the medium) before the walk ends.
    UdfImage im(1200);
    im.Recognition();
    SmallVolume(im, 0, "Current", "now.txt");
    SmallVolume(im, 600, "Again", "again.txt");
    std::vector<uint8_t> table(40 * kSec, 0);
    Record(table, 0, "xxxxxOLD", 64, 600 + 257);
    // Records 0 and 1 both name the volume at 600. From record 2 on the values are 5002 and up,
    // past the 1200 sectors of the image. There are 640 records of 64 bytes and no closing one, so
    // only the reader's own limit ends the walk.
    for (uint32_t i = 1; i < 640; ++i) Record(table, i * 64, "xxxxxOLD", 64, i == 1 ? 600 + 257 : 5000 + i);
    im.Put(300, table);
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "endless.iso"));
    scan.ctx.media.sessionTableFound = 1;
    scan.ctx.media.sessionTableSector = 300;
    scan.Run();
    const auto volumes = scan.Volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[1].path, "Again [Old]");
    // The slot index counts from 0, so this is the last slot: the walk used up its limit and did
    // not end early at the first volume that could not be opened.
    EXPECT_EQ(scan.udf.olderSlot, static_cast<int32_t>(kUdfOlderSlots) - 1);
    EXPECT_LE(scan.Summary().udfOlderVdsSectors.size(), kUdfOlderSlots);
    EXPECT_EQ(scan.udf.sessionRecords.size(), 1u + 1u + kUdfOlderSlots);
}

// The virtual partition's table is gone: the volume is read from the
// logical volume descriptor's file set position, the entries and the
// directories searched for by their tag locations.
TEST(UdfBuilt, MissingVatFallsBackToTheFileSetPosition) {
    UdfImage im(300);
    im.Recognition();
    im.Anchor(256, 32);
    std::vector<uint8_t> maps = {1, 6, 1, 0, 0, 0};
    std::vector<uint8_t> virt(64, 0);
    virt[0] = 2;
    virt[1] = 64;
    std::memcpy(virt.data() + 5, "*UDF Virtual Partition", 22);
    maps.insert(maps.end(), virt.begin(), virt.end());
    im.Vds(32, "NoTable", 2, 1, maps, 2, 130);
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, "", 0, 6), UdfImage::Fid(0, 3, "kept.txt", 0, 6)});
    // The tag location 6 in these descriptors is the virtual block the root's data position names.
    // With no table to map it, that number is what lets a search recognise block 20 as the
    // directory's data.
    im.Put(im.Block(20), root);
    im.Entry(im.Block(5), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 6}}), true);
    const auto data = Pattern(300, 8);
    im.Put(im.Block(40), data);
    im.Entry(im.Block(7), 3, 5, 0, data.size(), UdfImage::ShortAds({{300, 40}}), true);
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "novat.iso"));
    scan.Run();
    // The volume declares a virtual partition, but no table was found in the last sector, so it
    // counts as not virtual and the fallback flag is set instead.
    EXPECT_EQ(scan.Summary().udfVirtual, 0);
    EXPECT_EQ(scan.udf.fallback, 1);
    EXPECT_EQ(scan.Summary().udfFsdSector, 64u);
    EXPECT_EQ(scan.Summary().udfRootFeSector, 64u + 5);
    const auto files = scan.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(scan.Content(files.at("kept.txt")), data);
}

// Entries whose lengths point outside their sector or directory: nothing
// is read beyond them and the rest of the volume is still listed.
TEST(UdfBuilt, DamagedLengthsAreBounded) {
    struct Case {
        const char* what;
        // Patches a few bytes of a volume that is otherwise sound, so a difference in the listing
        // comes from that one change. The "sound" row changes nothing and confirms the base image.
        std::function<void(UdfImage&)> damage;
        std::vector<std::string> names;
    };
    // The directory at block 10 holds the parent entry at offset 0, a.bin at 40 and b.bin at 84.
    // The patches use these offsets: 40 + 36 is a.bin's implementation use length, 40 + 24 its
    // entry block and 40 + 44 the tag of b.bin.
    auto base = [](UdfImage& im) {
        im.Recognition();
        im.Anchor(256, 32);
        im.Vds(32, "Damaged", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 150);
        im.Fsd(im.Block(0), 0, 1);
        const auto root = CatBytes(
            {UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, "a.bin"), UdfImage::Fid(0, 3, "b.bin")});
        im.Put(im.Block(10), root);
        im.Entry(im.Block(1), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 10}}));
        im.Entry(im.Block(2), 2, 5, 0, 100, UdfImage::ShortAds({{100, 20}}));
        im.Entry(im.Block(3), 3, 5, 0, 100, UdfImage::ShortAds({{100, 21}}));
    };
    // Damage to a.bin's own entry leaves both names listed, because the names come from the
    // directory. Damage to the directory ends or empties the walk. A bad entry block in one
    // descriptor costs only that file, and b.bin after it is still found.
    const Case cases[] = {
        {"sound", [](UdfImage&) {}, {"a.bin", "b.bin"}},
        {"extended attributes past the sector",
         [](UdfImage& im) { bytes::PutLe32(im.S(im.Block(2)), 168, 0xFFFFFF00u); },
         {"a.bin", "b.bin"}},
        {"allocation descriptors past the sector",
         [](UdfImage& im) { bytes::PutLe32(im.S(im.Block(2)), 172, 0x7FFFFFFFu); },
         {"a.bin", "b.bin"}},
        {"identifier past the directory",
         [](UdfImage& im) { bytes::PutLe16(im.S(im.Block(10)), 40 + 36, 0xFFFF); },
         {}},
        {"identifier descriptor with a wrong tag ends the walk",
         [](UdfImage& im) { bytes::PutLe16(im.S(im.Block(10)), 40 + 44, 7); },
         {"a.bin"}},
        {"entry block beyond the medium",
         [](UdfImage& im) { bytes::PutLe32(im.S(im.Block(10)), 40 + 24, 0xFFFFFF00u); },
         {"b.bin"}},
        {"file extent beyond the medium",
         [](UdfImage& im) { bytes::PutLe32(im.S(im.Block(2)), 176 + 4, 0xFFFFFF00u); },
         {"a.bin", "b.bin"}},
        {"partition start beyond the medium", [](UdfImage& im) { bytes::PutLe32(im.S(33), 188, 0xFFFFFFF0u); }, {}},
        {"directory length beyond the bound",
         [](UdfImage& im) { bytes::PutLe32(im.S(im.Block(1)), 176, 0x3FFFFFFFu); },
         {}},
        {"partition map length zero", [](UdfImage& im) { im.S(34)[441] = 0; }, {"a.bin", "b.bin"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdfImage im(300);
        base(im);
        c.damage(im);
        UdfScan scan(im.Save(dir.path(), "damaged.iso"));
        scan.Run();
        std::vector<std::string> names;
        // Files returns its items sorted by path, so the expected names are given in that order.
        // The limits hold for damaged items as well: the image has 300 sectors and no file records
        // more than 100 bytes, so a larger start or size would come from a bad field.
        for (const auto& [path, item] : scan.Files()) {
            names.push_back(path);
            EXPECT_LT(item.start, 300u);
            EXPECT_LE(item.size, 100u);
        }
        EXPECT_EQ(names, c.names);
    }
}

// A file whose descriptors continue in an allocation extent descriptor.
TEST(UdfBuilt, AllocationExtentDescriptorsContinueTheList) {
    UdfImage im(300);
    im.Recognition();
    im.Anchor(256, 32);
    im.Vds(32, "Chained", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 150);
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, "chained.bin")});
    im.Put(im.Block(10), root);
    im.Entry(im.Block(1), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 10}}));
    const auto data = Pattern(3 * 2048 + 5, 6);
    im.Put(im.Block(30), {data.begin(), data.begin() + 2048});
    im.Put(im.Block(33), {data.begin() + 2048, data.begin() + 6144});
    im.Put(im.Block(37), {data.begin() + 6144, data.end()});
    // The second descriptor has type 3 in its top bits: it is no data, but says that the list goes
    // on in block 12. Counting it as data would add a false 2048-byte piece to the file.
    auto ads = UdfImage::ShortAds({{2048, 30}, {(3u << 30) | 2048, 12}});
    im.Entry(im.Block(2), 2, 5, 0, data.size(), ads);
    // Tag 258 marks an allocation extent descriptor. The byte length of its descriptors is at
    // offset 20 and the descriptors themselves start at 24.
    im.Tag(im.Block(12), 258, 12);
    const auto more = UdfImage::ShortAds({{4096, 33}, {5, 37}});
    bytes::PutLe32(im.S(im.Block(12)), 20, static_cast<uint32_t>(more.size()));
    std::copy(more.begin(), more.end(), im.S(im.Block(12)).begin() + 24);
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "chained.iso"));
    scan.Run();
    const auto files = scan.Files();
    ASSERT_TRUE(files.count("chained.bin"));
    const FoundItem& f = files.at("chained.bin");
    EXPECT_EQ(f.size, data.size());
    ASSERT_EQ(scan.ctx.fileExtents.size(), 1u);
    // The three pieces of 2048, 4096 and 5 bytes start at 64 + 30, 64 + 33 and 64 + 37. The
    // continuation block at sector 76 must not appear among them.
    EXPECT_EQ(scan.ctx.fileExtents[0].sectors, (std::vector<uint32_t>{94, 97, 101}));
    EXPECT_EQ(scan.Content(f), data);
}

// A file of more pieces than 64 allocation extent descriptors hold: each
// descriptor of the chain names one piece and the next descriptor. The
// chain is followed to its end and the file reads whole.
TEST(UdfBuilt, LongAllocationExtentChainIsFollowedToItsEnd) {
    // The 70 descriptors take blocks 20 to 89 and the data starts at 100, so the two ranges do not
    // meet. With the piece named by the file entry itself the file has 71 pieces of one block
    // each.
    constexpr uint32_t kAeds = 70, kFirstAed = 20, kFirstData = 100;
    UdfImage im(400);
    im.Recognition();
    im.Anchor(256, 32);
    im.Vds(32, "Chained", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 150);
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, "long.bin")});
    im.Put(im.Block(10), root);
    im.Entry(im.Block(1), 1, 4, 0, root.size(), UdfImage::ShortAds({{static_cast<uint32_t>(root.size()), 10}}));
    const auto data = Pattern(size_t{kAeds + 1} * 2048, 9);
    for (uint32_t k = 0; k <= kAeds; ++k)
        im.Put(im.Block(kFirstData + k), {data.begin() + k * 2048, data.begin() + (k + 1) * 2048});
    im.Entry(im.Block(2), 2, 5, 0, data.size(),
             UdfImage::ShortAds({{2048, kFirstData}, {(3u << 30) | 2048, kFirstAed}}));
    for (uint32_t k = 0; k < kAeds; ++k) {
        const uint32_t at = kFirstAed + k;
        im.Tag(im.Block(at), 258, at);
        // The last descriptor names its piece and no successor, and that ends the chain. The one
        // at k = 0 names the second piece, because the file entry already holds the first.
        const auto ads = k + 1 < kAeds ? UdfImage::ShortAds({{2048, kFirstData + 1 + k}, {(3u << 30) | 2048, at + 1}})
                                       : UdfImage::ShortAds({{2048, kFirstData + 1 + k}});
        bytes::PutLe32(im.S(im.Block(at)), 20, static_cast<uint32_t>(ads.size()));
        std::copy(ads.begin(), ads.end(), im.S(im.Block(at)).begin() + 24);
    }
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "long.iso"));
    scan.Run();
    const auto files = scan.Files();
    ASSERT_TRUE(files.count("long.bin"));
    const FoundItem& f = files.at("long.bin");
    EXPECT_EQ(f.size, data.size());
    EXPECT_EQ(scan.Content(f), data);
}

// Nested directories each claiming 16 MiB of data (overlapping extents):
// the directories being walked hold at most 64 MiB between them, so the
// fifth level is read empty.
TEST(UdfBuilt, DirectoryDataHeldIsBounded) {
    constexpr uint32_t kLevels = 7, kRegion = 100;
    // The image needs room for the largest claim: the last directory's data starts at block 107,
    // behind a partition start of 64, and runs for kUdfMaxDirectoryBytes. The extents overlap
    // almost entirely, so the image grows by one such length and not by seven.
    UdfImage im(kRegion + 64 + kLevels + kUdfMaxDirectoryBytes / kSec + 8);
    im.Recognition();
    im.Anchor(256, 32);
    im.Vds(32, "Big", 1, 2, {1, 6, 1, 0, 0, 0}, 1, static_cast<uint32_t>(im.d.size() / kSec));
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(kDir, 10, "d1")});
    // The root is embedded in its entry and makes no 16 MiB claim of its own, so the whole
    // allowance is left for d1 to d4.
    im.Entry(im.Block(1), 1, 4, 3, root.size(), root);
    for (uint32_t k = 1; k <= kLevels; ++k) {
        // Directory d<k>: entry at block 9 + k, data from block kRegion + k.
        const auto fids = CatBytes(
            {UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(kDir, 10 + k, "d" + std::to_string(k + 1))});
        im.Put(im.Block(kRegion + k), fids);
        im.Entry(im.Block(9 + k), 9 + k, 4, 0, kUdfMaxDirectoryBytes,
                 UdfImage::ShortAds({{kUdfMaxDirectoryBytes, kRegion + k}}));
    }
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "big.iso"));
    scan.Run();
    const auto files = scan.Files();
    // d1 to d4 use up the 64 MiB between them. d5 is still listed, because its name comes from
    // d4's data, but its own data is not read and so d6 never appears.
    EXPECT_TRUE(files.count("d1/d2/d3/d4/d5"));
    EXPECT_FALSE(files.count("d1/d2/d3/d4/d5/d6"));
    // The count covers only directories whose walk is under way. It must return to zero at the
    // end, or later directories would be refused for space that is no longer held.
    EXPECT_EQ(scan.udf.heldDirectoryBytes, 0u);
}

// A file entry that records a length but no allocation descriptor: the
// file's list holds one empty piece where its data would begin (the list
// names the file's first sector), so that it saves as partly recovered, not
// as the bytes after its entry.
TEST(UdfBuilt, EntryWithALengthAndNoPieces) {
    UdfImage im(400);
    im.Recognition();
    im.Anchor(256, 32);
    im.Vds(32, "NoPieces", 1, 2, {1, 6, 1, 0, 0, 0}, 1, 300);
    im.Fsd(im.Block(0), 0, 1);
    const auto root = CatBytes({UdfImage::Fid(kDir, 1, ""), UdfImage::Fid(0, 2, "empty.bin")});
    im.Entry(im.Block(1), 1, 4, 3, root.size(), root);
    // The area is empty while the recorded length is 3000, so nothing says where the data is. The
    // pattern in the next block makes a wrong read visible, where zeros might pass unnoticed.
    im.Entry(im.Block(2), 2, 5, 0, 3000, {});
    im.Put(im.Block(3), Pattern(3000, 9));  // the bytes after the entry are no part of the file
    TempDir dir;
    UdfScan scan(im.Save(dir.path(), "nopieces.iso"));
    scan.Run();
    const auto files = scan.Files();
    ASSERT_TRUE(files.count("empty.bin"));
    const FoundItem& item = files.at("empty.bin");
    // The recorded size is kept on the item, while the list is marked shortOfRecord and the
    // content is empty. The missing 3000 bytes are thus reported as a shortfall and not replaced
    // by other data.
    EXPECT_EQ(item.size, 3000u);
    ASSERT_NE(item.extra & 0x40, 0);
    const OpticalFileExtents* list = OpticalFindFileExtents(scan.ctx.fileExtents, static_cast<uint32_t>(item.start));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sectors.size(), 1u);
    EXPECT_EQ(list->sectors.front(), list->key);
    EXPECT_TRUE(list->shortOfRecord);
    EXPECT_TRUE(scan.Content(item).empty());
}

// ---------------- a packet-written history ----------------

// A write-once volume made by mkudffs (--media-type=cdr: file set at block
// 257, root at 258, its table at 299 naming none before it), grown by two
// writes as a packet writer grows it: each write puts new data and entries
// after the last, rewrites what changed, and ends with a new table naming
// the one before. Write 1 adds old.txt, kept.txt, sub/inner.txt and
// gone.bin; write 2 rewrites kept.txt, removes old.txt, sub/inner.txt and
// gone.bin, and adds new.txt on the second block of gone.bin's data.
struct VatHistory {
    // The partition's first sector in the mkudffs layout. The members take absolute sectors for
    // the places they write, while table entries and allocation descriptors hold partition blocks,
    // so kPart is subtracted there: sector 312 is recorded as block 55.
    static constexpr uint32_t kPart = 257;
    std::vector<uint8_t> d;
    // Whole sectors taken from the mkudffs image: its root entry and its table's entry. New
    // entries copy the fixed fields from them, so values this code does not set itself stay as
    // that tool wrote them.
    std::vector<uint8_t> rootTemplate, vatTemplate;
    std::vector<uint8_t> oldData = Pattern(3000, 11), keptV1 = Pattern(1000, 12), keptV2 = Pattern(1200, 13),
                         inner = Pattern(500, 14), gone = Pattern(4000, 15);
    uint32_t firstVatOfWrite2 = 0;  // block of write 1's table

    // Returns a sector and grows the image with zeros when it lies past the end. Growing may move
    // the bytes, so a span obtained earlier must not be used after a call that extends the image.
    std::span<uint8_t> B(uint32_t block) {
        if (d.size() < size_t{block + 1} * kSec) d.resize(size_t{block + 1} * kSec);
        return std::span<uint8_t>(d).subspan(size_t{block} * kSec, kSec);
    }
    static std::vector<uint8_t> Fid(uint8_t characteristics, uint32_t icb, const std::string& name, uint32_t uid,
                                    uint32_t location) {
        // Starts from the plain descriptor and adds the partition reference and the unique id. The
        // tag is written last, when the bytes it is given the length of are final; a field changed
        // afterwards would no longer be the one it was made for.
        auto f = UdfImage::Fid(characteristics, icb, name);
        bytes::PutLe16(f, 28, 1);  // the virtual partition
        bytes::PutLe32(f, 32, uid);
        UdfPutTag(f, 257, 2, location, f.size());
        return f;
    }
    // An extended file entry like mkudffs's root: its type, unique id,
    // information length and descriptor area (embedded data, or short
    // allocation descriptors).
    void Entry(uint32_t block, uint32_t location, uint8_t type, uint64_t uid, uint64_t length, uint8_t adType,
               const std::vector<uint8_t>& area) {
        // The block is cleared first so that nothing of earlier content remains behind the area.
        // The 216 bytes copied from the template are the fixed part of an extended file entry, and
        // the area follows them directly because the extended attribute length is set to 0.
        auto e = B(block);
        std::fill(e.begin(), e.end(), 0);
        std::copy(rootTemplate.begin(), rootTemplate.begin() + 216, e.begin());
        e[27] = type;
        // Replaces only the low three bits, the kind of allocation descriptors, and keeps the
        // template's other flags.
        bytes::PutLe16(e, 34, static_cast<uint16_t>((bytes::Le16(e, 34) & ~7u) | adType));
        bytes::PutLe64(e, 56, length);
        bytes::PutLe64(e, 200, uid);
        bytes::PutLe32(e, 208, 0);
        bytes::PutLe32(e, 212, static_cast<uint32_t>(area.size()));
        std::copy(area.begin(), area.end(), e.begin() + 216);
        UdfPutTag(e, 266, bytes::Le16(e, 2), location, 216 + area.size());
    }
    void File(uint32_t entry, uint32_t virt, uint64_t uid, uint32_t dataBlock, const std::vector<uint8_t>& data) {
        // Touches the last block so that the image is long enough before the data is copied. For
        // 3000 bytes at 300 that is 300 + 2999 / 2048 = 301. The data must not be empty, as size()
        // - 1 would wrap around.
        B(dataBlock + static_cast<uint32_t>((data.size() - 1) / kSec));  // the image reaches its last block
        std::copy(data.begin(), data.end(), d.begin() + std::ptrdiff_t(size_t{dataBlock} * kSec));
        Entry(entry, virt, 5, uid, data.size(), 0,
              UdfImage::ShortAds({{static_cast<uint32_t>(data.size()), dataBlock - kPart}}));
    }
    // The identifier descriptors are embedded in the entry, so rewriting a folder takes one block
    // and no separate data. They have to fit in the 1832 bytes behind the fixed part.
    void Folder(uint32_t entry, uint32_t virt, uint64_t uid, const std::vector<uint8_t>& fids) {
        Entry(entry, virt, 4, uid, fids.size(), 3, fids);
    }
    // A 2.0 table embedded in its entry: virtual block i -> entries[i]
    // (partition blocks), naming `previous` (the earlier table's block).
    void Vat(uint32_t block, const std::vector<uint32_t>& entries, uint32_t previous, uint32_t files,
             uint32_t folders) {
        // The table's 152-byte header is taken from the one mkudffs wrote, behind any extended
        // attributes of that entry. Only the previous table's block and the two counts are
        // replaced before the new entries are appended.
        const uint32_t ad = bytes::Le32(vatTemplate, 208);
        std::vector<uint8_t> table(vatTemplate.begin() + 216 + ad, vatTemplate.begin() + 216 + ad + 152);
        bytes::PutLe32(table, 132, previous);
        bytes::PutLe32(table, 136, files);
        bytes::PutLe32(table, 140, folders);
        for (uint32_t v : entries) {
            table.resize(table.size() + 4);
            bytes::PutLe32(table, table.size() - 4, v);
        }
        auto e = B(block);
        std::fill(e.begin(), e.end(), 0);
        std::copy(vatTemplate.begin(), vatTemplate.begin() + 216, e.begin());
        bytes::PutLe64(e, 56, table.size());
        bytes::PutLe32(e, 212, static_cast<uint32_t>(table.size()));
        std::copy(table.begin(), table.end(), e.begin() + 216);
        UdfPutTag(e, 266, bytes::Le16(e, 2), block - kPart, 216 + table.size());
    }

    // Empty on success, else what went wrong. `previousOfLast`: what the
    // last table names (by default write 1's table).
    std::string Build(const fs::path& dir, std::optional<uint32_t> previousOfLast = std::nullopt) {
        const fs::path base = dir / "cdr.img";
        fs::remove(base);
        std::ofstream(base).close();
        fs::resize_file(base, 4 << 20);
        const CommandRun made = RunShell("mkudffs --media-type=cdr --label=History '" + base.string() + "'");
        if (made.status != 0) return "mkudffs: " + made.output;
        d = ReadUdfBytes(base);
        // The image is cut behind sector 299, so mkudffs's table is the last thing in it and the
        // writes append from sector 300.
        d.resize(300 * kSec);
        // The sectors used below are fixed numbers, so the layout is checked before the templates
        // are taken: a table's entry at 299 and an extended file entry at 258. Another layout
        // gives a message here and no image is built on the wrong blocks.
        if (bytes::Le16(B(299), 0) != 266 || B(299)[27] != 248 || bytes::Le16(B(258), 0) != 266)
            return "mkudffs wrote another layout";
        rootTemplate.assign(B(258).begin(), B(258).end());
        vatTemplate.assign(B(299).begin(), B(299).end());
        const auto root = [](std::initializer_list<std::vector<uint8_t>> fids) {
            std::vector<uint8_t> out = Fid(kDir, 1, "", 0, 1);
            for (const auto& f : fids) out.insert(out.end(), f.begin(), f.end());
            return out;
        };
        // Write 1: blocks 300-312.
        File(302, 2, 16, 300, oldData);
        // kept.txt is virtual block 3 in both writes, while its entry moves from sector 304 to
        // 314. The directories keep naming 3, and only the table decides which version is meant.
        File(304, 3, 17, 303, keptV1);
        File(306, 6, 19, 305, inner);
        Folder(307, 5, 18, CatBytes({Fid(kDir, 1, "", 0, 5), Fid(0, 6, "inner.txt", 19, 5)}));
        File(310, 7, 20, 308, gone);
        Folder(311, 1, 0,
               root({Fid(0, 2, "old.txt", 16, 1), Fid(0, 3, "kept.txt", 17, 1), Fid(kDir, 5, "sub", 18, 1),
                     Fid(0, 7, "gone.bin", 20, 1)}));
        // The table is written last in each write because the reader starts from the final sector.
        // Virtual block 4 is still free here and is given to new.txt by the second write. The
        // counts are four files and two folders, the root among them.
        Vat(312, {0, 311 - kPart, 302 - kPart, 304 - kPart, 0xFFFFFFFFu, 307 - kPart, 306 - kPart, 310 - kPart},
            299 - kPart, 4, 2);
        firstVatOfWrite2 = 312;
        // Write 2: blocks 313-318; new.txt's data is gone.bin's second block.
        File(314, 3, 17, 313, keptV2);
        // Only the entry is written, no data: new.txt points at sector 309, which still holds the
        // last 1952 bytes of gone.bin and 96 zeros. This makes a live file own a block that a
        // removed file's entry also names.
        Entry(315, 4, 5, 21, kSec, 0, UdfImage::ShortAds({{static_cast<uint32_t>(kSec), 309 - kPart}}));
        Folder(316, 5, 18, Fid(kDir, 1, "", 0, 5));
        Folder(317, 1, 0, root({Fid(0, 3, "kept.txt", 17, 1), Fid(0, 4, "new.txt", 21, 1), Fid(kDir, 5, "sub", 18, 1)}));
        // The virtual blocks 2, 6 and 7 of the removed files become unused, but their entries
        // remain on the medium. They can be reached only through the earlier table, whose block is
        // recorded here unless the caller passes another.
        Vat(318,
            {0, 317 - kPart, 0xFFFFFFFFu, 314 - kPart, 315 - kPart, 316 - kPart, 0xFFFFFFFFu, 0xFFFFFFFFu},
            previousOfLast.value_or(312 - kPart), 2, 2);
        return "";
    }
    // Keeps only the first `blocks` sectors. Cutting at 313 leaves write 1's table as the last
    // sector and so gives the volume as it was before the second write; 319 is the complete
    // history.
    fs::path Save(const fs::path& dir, const char* name, size_t blocks) const {
        const fs::path p = dir / name;
        WriteUdfBytes(p, std::vector<uint8_t>(d.begin(), d.begin() + std::ptrdiff_t(blocks * kSec)));
        return p;
    }
};

// A file a later write removed is still in the tree of the table before
// that write: it is listed as removed, with the bytes it had (the image cut
// before that write lists it live with the same bytes), under the live
// folder that held it; a file rewritten since is listed once, live; a
// removed file's block that a live file holds now is not its data.
TEST(UdfVat, FilesRemovedByALaterWriteFromEarlierTables) {
    REQUIRE_TOOL("mkudffs");
    TempDir dir;
    VatHistory h;
    ASSERT_EQ(h.Build(dir.path()), "");
    const fs::path full = h.Save(dir.path(), "history.img", 319);
    // udfinfo is used only if it is installed. It confirms from outside that the image built here
    // is a valid volume whose live table is at 318 and counts two files.
    if (HaveTool("udfinfo")) {
        const std::string info = RunText("udfinfo '" + full.string() + "' 2>&1");
        EXPECT_NE(info.find("vatblock=318"), std::string::npos) << info;
        EXPECT_NE(info.find("numfiles=2"), std::string::npos) << info;
    }

    // The same image without write 2 shows what the removed files looked like while they were
    // live. Their recovered bytes are compared with this scan further down.
    UdfScan cut(h.Save(dir.path(), "cut.img", 313));
    cut.Run();
    const auto before = cut.Files();
    for (const char* path : {"old.txt", "kept.txt", "sub", "sub/inner.txt", "gone.bin"}) {
        ASSERT_TRUE(before.count(path)) << path;
        EXPECT_EQ(before.at(path).flags & FOUND_FLAG_DELETED, 0) << path;
    }
    EXPECT_EQ(cut.Content(before.at("old.txt")), h.oldData);

    UdfScan scan(full);
    scan.Run();
    const auto files = scan.Files();
    // The mark is joined to the name so that a single comparison checks the set of paths, their
    // state and that a live file is not also shown as removed. The order is that of the sorted
    // map.
    std::vector<std::string> names;
    for (const auto& [path, item] : files)
        names.push_back(path + ((item.flags & FOUND_FLAG_DELETED) ? " (removed)" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"gone.bin (removed)", "kept.txt", "new.txt", "old.txt (removed)", "sub",
                                               "sub/inner.txt (removed)"}));
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(scan.Content(files.at("kept.txt")), h.keptV2);
    // new.txt has one full block: the 4000 - 2048 = 1952 bytes left from gone.bin, filled up with
    // zeros to 2048.
    std::vector<uint8_t> secondBlock(h.gone.begin() + kSec, h.gone.end());
    secondBlock.resize(kSec, 0);
    EXPECT_EQ(scan.Content(files.at("new.txt")), secondBlock);
    EXPECT_EQ(scan.Content(files.at("old.txt")), cut.Content(before.at("old.txt")));
    EXPECT_EQ(scan.Content(files.at("sub/inner.txt")), cut.Content(before.at("sub/inner.txt")));
    // gone.bin: its first block only; the rest is new.txt's.
    const FoundItem& gone = files.at("gone.bin");
    // The size stays the recorded 4000 bytes although only 2048 can be given back. claimedByOthers
    // on the list explains the difference.
    EXPECT_EQ(gone.size, h.gone.size());
    const OpticalFileExtents* list = OpticalFindFileExtents(scan.ctx.fileExtents, static_cast<uint32_t>(gone.start));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->claimedByOthers);
    EXPECT_EQ(scan.Content(gone), std::vector<uint8_t>(h.gone.begin(), h.gone.begin() + kSec));
    for (const char* path : {"old.txt", "sub/inner.txt"}) {
        const FoundItem& item = files.at(path);
        // A file in one piece may have no list, so a missing list is accepted. If there is one, it
        // must not say that a live file took blocks of these two, whose data is untouched.
        const OpticalFileExtents* x = (item.extra & 0x40) ? OpticalFindFileExtents(
                                                                scan.ctx.fileExtents, static_cast<uint32_t>(item.start))
                                                          : nullptr;
        EXPECT_TRUE(x == nullptr || !x->claimedByOthers) << path;
    }
    const auto said = [&](const std::string& text) {
        return std::any_of(scan.log.begin(), scan.log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(said("gone.bin: this removed file's data reaches block")) << testing::PrintToString(scan.log);
    // The two are write 1's table at 312 and the one it names, the first table mkudffs wrote at
    // 299, which names none before it.
    EXPECT_TRUE(said("2 earlier virtual allocation table(s) read")) << testing::PrintToString(scan.log);
    // The session summary names the live table.
    EXPECT_EQ(scan.Summary().udfVatTableSector, 318u);
    // Checked after the earlier tables were read: the context must hold the live table again, or
    // later lookups would map virtual blocks through an old one.
    EXPECT_EQ(scan.udf.vatCount, 8u);
}

// A chain that points at its own table, forward, or off the medium ends
// there, said in the log: the live files are listed all the same.
TEST(UdfVat, BrokenChainOfTablesEnds) {
    REQUIRE_TOOL("mkudffs");
    struct Case {
        const char* what;
        uint32_t previous;
    };
    // As partition blocks, the table's own place is 318 - 257 = 61, and 303 - 257 = 46 is the
    // first version of kept.txt's data, which is no table entry. The middle value lies far past
    // the end of the image.
    for (const Case c : {Case{"itself", 318 - VatHistory::kPart}, Case{"off the medium", 0x00FFFFFFu},
                         Case{"a block holding no table", 303 - VatHistory::kPart}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        VatHistory h;
        ASSERT_EQ(h.Build(dir.path(), c.previous), "");
        UdfScan scan(h.Save(dir.path(), "broken.img", 319));
        scan.Run();
        const auto files = scan.Files();
        // Only kept.txt, new.txt and sub are left. The removed files are known solely from the
        // earlier tables, so a chain broken at its first step cannot show them.
        EXPECT_EQ(files.size(), 3u);
        EXPECT_TRUE(files.count("kept.txt") && files.count("new.txt") && files.count("sub"));
        // The message must give the block number as the table recorded it, relative to the
        // partition, so that the broken link can be found in the image.
        EXPECT_TRUE(std::any_of(scan.log.begin(), scan.log.end(), [&](const std::string& l) {
            return l.find("earlier virtual allocation table at block " + std::to_string(c.previous) +
                          " cannot be read") != std::string::npos;
        })) << testing::PrintToString(scan.log);
    }
}

}  // namespace
}  // namespace morvane::test
