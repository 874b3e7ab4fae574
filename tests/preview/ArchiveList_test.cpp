// The archive lister: archives made at test time by the real tools, listed
// and compared with each tool's own listing (names, sizes, times, order
// reversed); hand-built RAR, ALZ, ZIP, CAB and TAR headers for what no tool
// here writes, damaged archives and hostile headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveBuilders.h"
#include "FileBytes.h"
#include "TestPaths.h"
#include "platform/Text.h"
#include "preview/ArchiveList.h"
#include "preview/PreviewFile.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Wraps raw bytes as an in-memory preview file and hands them to the lister. The bytes needn't
// exist on disk, so hand-built archives and altered copies of real ones take the same route. The
// name matters even here, because its ending selects the format to parse.
std::vector<ArchiveRow> List(std::vector<uint8_t> bytes, const std::u16string& name) {
    return ListArchiveEntries(MemoryPreviewFile(std::move(bytes)), name);
}

// Runs a shell command and returns its standard output; fails the test when
// the command fails.
std::string Shell(const std::string& cmd) {
    // The command's standard error is not captured, so a tool's error text won't appear in the
    // returned string. A failing command is recorded with EXPECT, which doesn't stop the test: the
    // caller still gets whatever output there was and its own checks on that output run next.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the shell's wait status, which is 0 just when the command exited normally with
    // code 0. It has to come after the read loop has drained the pipe.
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// Single quotes keep spaces and shell characters in the path literal. The path itself must not
// contain a single quote, which would end the quoting early.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// "%m/%d/%Y, %I:%M:%p" written out by hand.
std::string Clock(int y, int mo, int d, int h, int mi) {
    char t[64];
    // On a 12-hour clock both 0 and 12 show as 12, hence the test on h % 12: 00:30 becomes
    // "12:30:AM", 12:00 becomes "12:00:PM" and 13:05 becomes "01:05:PM".
    std::snprintf(t, sizeof t, "%02d/%02d/%04d, %02d:%02d:%s", mo, d, y, h % 12 == 0 ? 12 : h % 12, mi,
                  h < 12 ? "AM" : "PM");
    return t;
}

// One entry as an oracle lists it.
struct Entry {
    // The field order matters, since the tests fill this with braces: the unpacked size comes
    // before the packed one, the reverse of the builders' RarEntry, ZipEntry and AlzEntry.
    std::string name;
    uint64_t unpacked = 0, packed = 0;
    std::string time;  // as Clock() writes it; empty: not compared
};

// Clock text from "YYYY-MM-DD hh:mm[:ss...]" or "YYYYMMDD.hhmmss".
std::string ClockFrom(const std::string& s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    // Five converted fields mean the pattern fitted. For "20190704.091502" the first pattern stops
    // at the missing dash after reading 2019, so the second is tried and gives 2019, 7, 4, 9 and
    // 15. Seconds are dropped because Clock() shows minutes.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d", &y, &mo, &d, &h, &mi) == 5 ||
        std::sscanf(s.c_str(), "%4d%2d%2d.%2d%2d", &y, &mo, &d, &h, &mi) == 5)
        return Clock(y, mo, d, h, mi);
    ADD_FAILURE() << "unreadable time " << s;
    return {};
}

std::vector<std::string> Words(const std::string& line) {
    // Splits on runs of whitespace, so padded columns collapse. A name containing a space would
    // become two words and shift the count, which is why the callers check how many words a line
    // has.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// `7zz l -slt`: the blocks after the "----------" line.
std::vector<Entry> SevenZipListing(const fs::path& archive) {
    // 7zz first prints properties of the archive itself, including a "Path = " line of its own.
    // Starting at the dashed line keeps the archive from being taken for its first entry. After
    // that a "Path = " line opens an entry and the lines below it fill in the last one opened.
    std::vector<Entry> out;
    bool inEntries = false;
    for (const std::string& l : Lines(Shell("7zz l -slt " + Q(archive)))) {
        if (l == "----------") inEntries = true;
        if (!inEntries) continue;
        if (l.rfind("Path = ", 0) == 0) out.push_back({l.substr(7)});
        else if (out.empty()) continue;
        else if (l.rfind("Size = ", 0) == 0) out.back().unpacked = std::stoull(l.substr(7));
        else if (l.rfind("Packed Size = ", 0) == 0) out.back().packed = std::stoull(l.substr(14));
        else if (l.rfind("Modified = ", 0) == 0) out.back().time = ClockFrom(l.substr(11));
    }
    return out;
}

// The rows the lister must give for entries listed in archive order.
void ExpectRows(const std::vector<ArchiveRow>& rows, const std::vector<Entry>& entries, bool packedFormat) {
    // ASSERT leaves this helper but not the test that called it. It guards the loop, where entries
    // is indexed by the row count.
    ASSERT_EQ(rows.size(), entries.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // The lister shows the last archive entry first. With four entries, row 0 is checked
        // against entry 3 and row 3 against entry 0.
        const Entry& e = entries[entries.size() - 1 - i];
        const ArchiveRow& r = rows[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Utf16ToUtf8(r.name), e.name);
        EXPECT_EQ(r.uncompressed, e.unpacked);
        EXPECT_EQ(r.compressed, e.packed);
        EXPECT_EQ(Utf16ToUtf8(r.uncompressedText), std::to_string(e.unpacked));
        EXPECT_EQ(Utf16ToUtf8(r.compressedText), std::to_string(e.packed));
        if (!e.time.empty()) {
            EXPECT_EQ(Utf16ToUtf8(r.modifiedText), e.time);
        }
        if (packedFormat) {
            // In these formats a row counts as a file when both sizes are nonzero. An empty file
            // is therefore expected as "Folder", just like a real directory.
            EXPECT_EQ(Utf16ToUtf8(r.type), e.unpacked && e.packed ? "File" : "Folder");
            char ratio[64];
            // The ratio is the share saved: 20 bytes packed to 10 give 50.00, and 20 bytes grown
            // to 30 give -50.00. The sizes become doubles before the subtraction, as unsigned
            // values would wrap when the packed size is larger. If either size is zero the ratio
            // is 0.00, which also avoids dividing by zero.
            std::snprintf(ratio, sizeof ratio, "%.2f %%",
                          e.unpacked && e.packed
                              ? static_cast<double>(static_cast<float>((double(e.unpacked) - double(e.packed)) * 100.0 /
                                                                       double(e.unpacked)))
                              : 0.0);
            EXPECT_EQ(Utf16ToUtf8(r.ratioText), ratio);
        }
    }
}

class ArchiveListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TAR times are converted to local time, so the zone must be fixed for results not to
        // depend on the machine. The variable is also inherited by the tools that Shell() starts,
        // so their listings use the same zone.
        setenv("TZ", "UTC", 1);
        // Makes the C library in this process take up the new TZ value.
        tzset();
    }

    // alpha.txt (compressible), beta.bin (incompressible), gamma.txt and
    // sub/delta.txt, with fixed times.
    void MakeTree() {
        const fs::path d = m_dir.path();
        fs::create_directories(d / "sub");
        std::ofstream(d / "alpha.txt") << std::string(2000, 'a');
        std::string beta(3000, '\0');
        uint32_t x = 12345;
        // A linear congruential generator with a fixed seed, so the bytes are the same on every
        // run. The unsigned product wraps by definition, and the top byte is taken because the low
        // bits of such a generator repeat after short periods.
        for (char& c : beta) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        std::ofstream(d / "beta.bin", std::ios::binary) << beta;
        std::ofstream(d / "gamma.txt") << "gamma gamma gamma gamma\n";
        std::ofstream(d / "sub" / "delta.txt") << "delta\n";
        // The times are set last, since writing a file changes its time and creating delta.txt
        // changes that of sub. Each stream above is a temporary, closed at the end of its
        // statement, so no later flush can undo this. 58 is an even second, which the two-second
        // steps of MS-DOS times hold exactly; rounding up from 59 could have reached the next
        // year.
        Shell("cd " + Q(d) + " && touch -d '2019-07-04 09:15:02' alpha.txt && touch -d '2021-03-05 14:07:31' " +
              "beta.bin sub/delta.txt sub && touch -d '2022-12-31 23:59:58' gamma.txt");
    }

    // The cd happens in the child shell, so the test process keeps its own working directory, and
    // && keeps the command from running elsewhere if the cd fails.
    std::string InDir(const std::string& cmd) { return Shell("cd " + Q(m_dir.path()) + " && " + cmd); }
    std::vector<ArchiveRow> ListPath(const std::string& file) {
        // The one string serves both as the path below the temporary directory and as the name
        // whose ending selects the format.
        return List(ReadBytes(m_dir.path() / file), Utf8ToUtf16(file));
    }

    // gtest builds a new fixture object for each test, so no test sees another's files.
    TempDir m_dir;
};

// ---- ZIP

TEST_F(ArchiveListTest, ZipMatchesUnzipListing) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    MakeTree();
    // Without -r, zip takes just the names given, in this order. Naming sub as well as
    // sub/delta.txt stores an entry for the folder itself.
    InDir("zip -q -X t.zip alpha.txt beta.bin gamma.txt sub sub/delta.txt");
    std::vector<Entry> want;
    for (const std::string& l : Lines(InDir("unzip -Z -l -T t.zip"))) {
        const std::vector<std::string> w = Words(l);
        // An entry line has nine words: permissions, version, system, size, text flag, packed
        // size, method, time and name. The word count and the leading '-' or 'd' drop the heading
        // and the totals. The count is tested first, so l[0] is not read on an empty line.
        if (w.size() == 9 && (l[0] == '-' || l[0] == 'd'))
            want.push_back({w[8], std::stoull(w[3]), std::stoull(w[5]), ClockFrom(w[7])});
    }
    // Guards against a changed tool format: if the filter above matched nothing, an empty
    // expectation could otherwise agree with an empty listing.
    ASSERT_EQ(want.size(), 5u);
    const std::vector<ArchiveRow> rows = ListPath("t.zip");
    ExpectRows(rows, want, true);
    // Reversed, the order is sub/delta.txt, sub/, gamma.txt, beta.bin, alpha.txt, so the folder is
    // row 1.
    EXPECT_EQ(Utf16ToUtf8(rows[1].type), "Folder");  // sub/
    EXPECT_EQ(Utf16ToUtf8(rows[4].name), "alpha.txt");
}

TEST_F(ArchiveListTest, ZipWithCommentsAndUtf8NamesMatches7zzListing) {
    REQUIRE_TOOL("7zz");
    MakeTree();
    fs::copy_file(m_dir.path() / "gamma.txt", m_dir.path() / "caf\xC3\xA9.txt");
    InDir(
        "touch -d '2020-02-29 00:30:00' 'caf\xC3\xA9.txt' && 7zz a -tzip -bso0 t.zip alpha.txt beta.bin "
        "'caf\xC3\xA9.txt'");
    // An archive comment after the end record.
    std::vector<uint8_t> bytes = ReadBytes(m_dir.path() / "t.zip");
    // The comment contains the end record's own signature. A search for that record from the end
    // of the file meets these four bytes first and has to pass over them to the real one.
    const std::string comment = "archive comment PK\x05\x06 inside";
    // The comment length is the last two-byte field of the end record, which closes the file so
    // far. 27 characters fit in its low byte, and the high byte is already zero because the
    // archive had no comment.
    bytes[bytes.size() - 2] = static_cast<uint8_t>(comment.size());
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    const std::vector<ArchiveRow> rows = List(bytes, u"t.zip");
    // The oracle reads the file on disk, which lacks the added comment. The rows must match
    // anyway, as the comment doesn't touch the entries.
    ExpectRows(rows, SevenZipListing(m_dir.path() / "t.zip"), true);
    EXPECT_EQ(Utf16ToUtf8(rows[0].modifiedText), "02/29/2020, 12:30:AM");
}

TEST_F(ArchiveListTest, ZipHeaderCases) {
    const uint16_t t = DosTime(13, 5, 0), d = DosDate(2001, 9, 8);
    // Entry comments, a 3,000,000,000-byte entry, one that grew, ZIP64 sizes.
    std::vector<ZipEntry> entries = {
        {"a.txt", 10, 20, t, d, 0, "a comment"},
        {"big.bin", 1000000000, 3000000000u, t, d, 0, ""},
        {"grew.bin", 30, 20, t, d, 0, "x"},
        {"huge.bin", 5000000000ull, 6000000000ull, t, d, 0, "", true},
    };
    // With zip64End the classic end record holds only 0xFFFF and 0xFFFFFFFF for the counts, size
    // and offset, so the directory has to be found through the ZIP64 records. The rows must be the
    // same both ways.
    for (bool zip64End : {false, true}) {
        SCOPED_TRACE(zip64End);
        const std::vector<ArchiveRow> rows = List(ZipArchive(entries, "", zip64End), u"x.zip");
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(Utf16ToUtf8(rows[0].uncompressedText), "6000000000");
        EXPECT_EQ(Utf16ToUtf8(rows[0].compressedText), "5000000000");
        EXPECT_EQ(Utf16ToUtf8(rows[1].ratioText), "-50.00 %");
        EXPECT_EQ(Utf16ToUtf8(rows[2].uncompressedText), "3000000000");
        EXPECT_EQ(Utf16ToUtf8(rows[2].ratioText), "66.67 %");
        EXPECT_EQ(Utf16ToUtf8(rows[3].name), "a.txt");
        EXPECT_EQ(Utf16ToUtf8(rows[3].ratioText), "50.00 %");
        EXPECT_EQ(Utf16ToUtf8(rows[3].modifiedText), "09/08/2001, 01:05:PM");
    }
    // A directory offset past the end record lists nothing.
    std::vector<uint8_t> bad = ZipArchive(entries);
    // Without an archive comment the end record's last six bytes are the four-byte directory
    // offset and the two-byte comment length, so size() - 6 addresses the offset.
    PutLeAt(bad, bad.size() - 6, bad.size(), 4);
    EXPECT_TRUE(List(bad, u"x.zip").empty());
}

TEST_F(ArchiveListTest, TruncatedZipWithRebuiltEndListsEntriesBeforeTheDamage) {
    REQUIRE_TOOL("zip");
    MakeTree();
    InDir("zip -q -X t.zip alpha.txt beta.bin gamma.txt");
    std::vector<uint8_t> z = ReadBytes(m_dir.path() / "t.zip");
    // Cut ten bytes into the third central header, then append an end record.
    size_t third = 0, seen = 0;
    // Walks over the central headers by signature and keeps the offset of the third. It stays 0 if
    // fewer are found, which the assertion below catches.
    for (size_t i = 0; i + 4 <= z.size(); ++i)
        if (z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2 && ++seen == 3) third = i;
    ASSERT_GT(third, 0u);
    // The end record is 22 bytes long when there is no comment. It is saved before the cut and
    // goes back unchanged, so it still announces three entries. Its directory offset remains
    // right, since nothing before the cut moves.
    const std::vector<uint8_t> end(z.end() - 22, z.end());
    z.resize(third + 10);
    z.insert(z.end(), end.begin(), end.end());
    const std::vector<ArchiveRow> rows = List(z, u"t.zip");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Utf16ToUtf8(rows[0].name), "beta.bin");
    EXPECT_EQ(Utf16ToUtf8(rows[1].name), "alpha.txt");
}

// ---- RAR

TEST_F(ArchiveListTest, RarHeaderCases) {
    const uint16_t t = DosTime(23, 59, 58), d = DosDate(2022, 12, 31);
    // A.txt saves 300 of 1000 bytes, B.bin is stored at its full size, and C has no bytes at all,
    // which makes it a "Folder" in the listing.
    const RarEntry a{"A.txt", 700, 1000, 2, t, d}, b{"dir\\B.bin", 1500, 1500, 3, t, d}, c{"C", 0, 0, 3, t, d};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> names;  // as shown
    } cases[] = {
        {"three entries, Unix hosts",
         RarArchive({RarFileHeader(a), RarFileHeader(b), RarFileHeader(c)}),
         {"C", "dir\\B.bin", "A.txt"}},
        {"archive header of 20 bytes", RarArchive({RarFileHeader(a), RarFileHeader(b)}, 20), {"dir\\B.bin", "A.txt"}},
        {"comment, service and recovery blocks stepped over",
         RarArchive({RarOtherBlock(0x75, 20, 0), RarFileHeader(a), RarOtherBlock(0x7A, 40, 100),
                     RarOtherBlock(0x78, 7, 0), RarFileHeader(b)}),
         {"dir\\B.bin", "A.txt"}},
        {"nothing after the end block",
         [&] {
             std::vector<uint8_t> v = RarArchive({RarFileHeader(a)});
             const std::vector<uint8_t> more = RarFileHeader(b);
             v.insert(v.end(), more.begin(), more.end());
             return v;
         }(),
         {"A.txt"}},
        {"corrupted third header",
         [&] {
             std::vector<uint8_t> v = RarArchive({RarFileHeader(a), RarFileHeader(b), RarFileHeader(c)});
             // The first file header starts at 20, after the 7-byte marker and the 13-byte archive
             // header. Adding the sizes of the first two blocks leads to the third, and 2 more
             // skips its CRC to the type byte.
             v[20 + RarFileHeader(a).size() + RarFileHeader(b).size() + 2] = 0x10;
             return v;
         }(),
         {"dir\\B.bin", "A.txt"}},
        {"a header too short for its name",
         [&] {
             std::vector<uint8_t> v = RarArchive({RarFileHeader(a), RarFileHeader(b)});
             // The name length sits 26 bytes into a file header. It now claims 200 bytes while the
             // header size still says 41 (32 fixed plus 9 for the name), so the name would run out
             // of its header and the entry is dropped.
             PutLeAt(v, 20 + RarFileHeader(a).size() + 26, 200, 2);
             return v;
         }(),
         {"A.txt"}},
        {"RAR 5 signature",
         [&] {
             std::vector<uint8_t> v = RarArchive({RarFileHeader(a)});
             // The older marker ends in 07 00, the RAR 5 one in 07 01 00. Changing byte 6 and
             // inserting a zero after it produces the eight-byte form, whose blocks are laid out
             // differently and aren't listed.
             v[6] = 1;
             v.insert(v.begin() + 7, 0);
             return v;
         }(),
         {}},
        {"truncated in the first header",
         [&] {
             std::vector<uint8_t> v = RarArchive({RarFileHeader(a)});
             // 30 bytes leave the marker, the archive header and 10 bytes of the first file
             // header.
             v.resize(30);
             return v;
         }(),
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> names;
        // The upper-case ending here and the lower-case one further down both have to select RAR.
        for (const ArchiveRow& r : List(k.bytes, u"x.RAR")) names.push_back(Utf16ToUtf8(r.name));
        EXPECT_EQ(names, k.names);
    }
    const std::vector<ArchiveRow> rows = List(cases[0].bytes, u"x.rar");
    EXPECT_EQ(Utf16ToUtf8(rows[0].type), "Folder");
    EXPECT_EQ(Utf16ToUtf8(rows[2].ratioText), "30.00 %");
    EXPECT_EQ(Utf16ToUtf8(rows[2].modifiedText), "12/31/2022, 11:59:PM");
}

TEST_F(ArchiveListTest, RarWideSizes) {
    // The last two values are wide = true and withData = false. The header announces almost 5 GB
    // of data that isn't there, so this entry must come last in the archive, and the lister must
    // show it although its data lies past the end. The low half of the unpacked size is zero, so
    // the row is right only if the high half is read.
    RarEntry big{"big.iso", 0x123456789ull, 0x200000000ull, 3, DosTime(0, 1, 0), DosDate(2010, 1, 2), true, false};
    const std::vector<ArchiveRow> rows = List(
        RarArchive({RarFileHeader({"small", 5, 5, 2, 0, DosDate(2010, 1, 2)}), RarFileHeader(big)}, 13, false),
        u"w.rar");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Utf16ToUtf8(rows[0].name), "big.iso");
    EXPECT_EQ(rows[0].compressed, 0x123456789ull);
    EXPECT_EQ(Utf16ToUtf8(rows[0].uncompressedText), "8589934592");
    EXPECT_EQ(Utf16ToUtf8(rows[0].modifiedText), "01/02/2010, 12:01:AM");
}

TEST_F(ArchiveListTest, RarUnicodeNames) {
    // The byte after the high byte holds two-bit flags, top bits first. In the first case 0x9C is
    // 2, 1, 3, 0: E5 65 gives U+65E5, 2C with high byte 67 gives U+672C, and length 02 copies 2 +
    // 2 characters from position 2 of the ANSI name, ".txt". In the second, 0x81 has its top bit
    // set, so 1 + 2 characters get the correction: 'a' is 0x61, plus 0x0F is 0x70, giving U+0470.
    // The explicit lengths keep the bytes after the NUL.
    const std::pair<std::string, std::string> cases[] = {
        // ANSI name, NUL, high byte 0x67, flags 2 (16-bit), 1 (with the high byte), 3 (run of 4 from the ANSI name).
        {std::string("??.txt\0\x67\x9C\xE5\x65\x2C\x02", 13), "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
        // A run with a correction: (byte + 0x0F) with high byte 0x04.
        {std::string("abc\0\x04\xC0\x81\x0F", 8), "\xD1\xB0\xD1\xB1\xD1\xB2"},
        // No NUL: UTF-8.
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        // Cut short after the flags: what was decoded so far.
        {std::string("ab\0\x00\x80\x41", 6), ""},
    };
    for (const auto& [stored, shown] : cases) {
        RarEntry e{stored, 1, 1};
        e.unicode = true;
        const std::vector<ArchiveRow> rows = List(RarArchive({RarFileHeader(e)}), u"u.rar");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Utf16ToUtf8(rows[0].name), shown);
    }
}

// ---- ARJ, LZH, CAB, TAR against their tools

TEST_F(ArchiveListTest, ArjMatchesArjListing) {
    REQUIRE_TOOL("arj");
    MakeTree();
    InDir("arj a t.arj alpha.txt beta.bin gamma.txt sub/delta.txt >/dev/null");
    std::vector<Entry> want;
    const std::vector<std::string> lines = Lines(InDir("arj v t.arj"));
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // An entry takes two lines, and the first looks like "001) alpha.txt": three digits, a
        // bracket at index 3 and the name from index 5. The figures are on the line below it.
        if (lines[i].size() < 6 || lines[i][3] != ')' || lines[i].find_first_not_of("0123456789") != 3) continue;
        const std::vector<std::string> w = Words(lines[i + 1]);
        ASSERT_GE(w.size(), 7u) << lines[i + 1];
        // arj prints two-digit years, so "20" is put in front to get a form that ClockFrom()
        // reads.
        want.push_back({lines[i].substr(5), std::stoull(w[2]), std::stoull(w[3]), ClockFrom("20" + w[5] + " " + w[6])});
    }
    ASSERT_EQ(want.size(), 4u);
    ExpectRows(ListPath("t.arj"), want, true);
    // Made on MS-DOS (host 0), the same field holds an MS-DOS time and date.
    std::vector<uint8_t> v = ReadBytes(m_dir.path() / "t.arj");
    // Skips the main header: 2 bytes of signature and 2 of size, the basic header of that size,
    // its 4-byte CRC and an empty extended header's 2-byte size. The result is the offset of the
    // first file's header.
    const size_t first = 4 + (v[2] | (v[3] << 8)) + 4 + 2;
    ASSERT_LT(first + 16, v.size());
    // The basic header begins 4 bytes in, after the signature and size. Its byte 3 is the host
    // system and bytes 8 to 11 the time. The header's CRC isn't recomputed, so this case relies on
    // the lister accepting a header whose CRC doesn't match.
    v[first + 4 + 3] = 0;
    PutLeAt(v, first + 4 + 8, DosTime(18, 45, 10), 2);
    PutLeAt(v, first + 4 + 10, DosDate(1995, 8, 24), 2);
    // back() is the first entry in the archive, the one just altered, because rows come in
    // reverse.
    EXPECT_EQ(Utf16ToUtf8(List(v, u"t.arj").back().modifiedText), "08/24/1995, 06:45:PM");
}

TEST_F(ArchiveListTest, LzhLevelsMatchLhaListing) {
    REQUIRE_TOOL("lha");
    REQUIRE_TOOL("lhasa");
    REQUIRE_TOOL("7zz");
    MakeTree();
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(level);
        const std::string file = std::string("t") + level + ".lzh";
        InDir(std::string("lha a") + level + " " + file + " alpha.txt beta.bin gamma.txt sub/delta.txt >/dev/null");
        std::vector<Entry> want;
        for (const std::string& l : Lines(InDir("lhasa v " + file))) {
            const std::vector<std::string> w = Words(l);
            // The columns are packed size, then full size, so they are swapped into the order that
            // Entry expects. The "[generic]" mark and the word count drop the heading and totals.
            if (w.size() == 10 && w[0] == "[generic]") want.push_back({w[9], std::stoull(w[2]), std::stoull(w[1])});
        }
        // lhasa shows days only: the times come from 7zz.
        const std::vector<Entry> seven = SevenZipListing(m_dir.path() / file);
        ASSERT_EQ(want.size(), 4u);
        ASSERT_EQ(seven.size(), 4u);
        // Pairs the two listings by position, which works because both tools list in archive order
        // and the counts were checked above.
        for (size_t i = 0; i < want.size(); ++i) want[i].time = seven[i].time;
        ExpectRows(ListPath(file), want, true);
        // Comparing with a std::string compares the text rather than the pointers. The step below
        // fits level 0 alone, where the first byte gives the header's size without itself and the
        // checksum byte; hence 2 + v[at] + packed data to the next entry.
        if (level == std::string("0")) {
            // A third entry of another method ("-pm5-") ends the walk after two.
            std::vector<uint8_t> v = ReadBytes(m_dir.path() / file);
            size_t at = 0;
            for (size_t i = 0; i < 2; ++i) at += 2 + v[at] + want[i].packed;
            ASSERT_LT(at + 4, v.size());
            v[at + 3] = 'p';
            v[at + 4] = 'm';
            EXPECT_EQ(List(v, u"t.lzh").size(), 2u);
        }
    }
}

TEST_F(ArchiveListTest, CabMatchesGcabListing) {
    REQUIRE_TOOL("gcab");
    REQUIRE_TOOL("cabextract");
    MakeTree();
    InDir("gcab -c t.cab alpha.txt beta.bin gamma.txt sub/delta.txt");
    std::vector<Entry> want;
    for (const std::string& l : Lines(InDir("gcab -l t.cab"))) {
        const std::vector<std::string> w = Words(l);
        ASSERT_EQ(w.size(), 5u) << l;
        // A cabinet records no packed size per file, since files are compressed together in
        // folders, so both columns are expected to show the full size.
        want.push_back({w[0], std::stoull(w[1]), std::stoull(w[1]), ClockFrom(w[2] + " " + w[3])});
    }
    ASSERT_EQ(want.size(), 4u);
    // A second tool confirms that the archive really holds the path with its subfolder,
    // independently of gcab's own listing.
    EXPECT_NE(InDir("cabextract -l t.cab").find("sub/delta.txt"), std::string::npos);
    const std::vector<ArchiveRow> rows = ListPath("t.cab");
    ExpectRows(rows, want, false);
    for (const ArchiveRow& r : rows) {
        EXPECT_EQ(Utf16ToUtf8(r.type), "File");
        EXPECT_TRUE(r.ratioText.empty());
    }
}

TEST_F(ArchiveListTest, TarFormatsMatchTarListing) {
    REQUIRE_TOOL("tar");
    MakeTree();
    // A path longer than 100 characters: a GNU long-name entry, a ustar
    // prefix or a pax path.
    const std::string deep = "sub/" + std::string(60, 'd') + "/" + std::string(70, 'n') + ".txt";
    fs::create_directories(m_dir.path() / fs::path(deep).parent_path());
    std::ofstream(m_dir.path() / deep) << "deep\n";
    // The folder is touched after the file has been created in it, since that creation changes the
    // folder's time.
    InDir("touch -d '2018-01-02 03:04:05' " + Q(deep) + " " + Q(fs::path(deep).parent_path()));
    for (const char* format : {"gnu", "ustar", "pax"}) {
        SCOPED_TRACE(format);
        const std::string file = std::string("t-") + format + ".tar";
        InDir("tar --format=" + std::string(format) + " -cf " + file + " alpha.txt beta.bin gamma.txt sub");
        std::vector<Entry> want;
        for (const std::string& l : Lines(InDir("tar tv --full-time -f " + file))) {
            const std::vector<std::string> w = Words(l);
            ASSERT_EQ(w.size(), 6u) << l;
            want.push_back({w[5], std::stoull(w[2]), std::stoull(w[2]), ClockFrom(w[3] + " " + w[4])});
        }
        // Three files at the top, then sub, sub/delta.txt, the long folder and the file within it.
        ASSERT_EQ(want.size(), 7u);
        const std::vector<ArchiveRow> rows = ListPath(file);
        ExpectRows(rows, want, false);
        for (const ArchiveRow& r : rows) {
            EXPECT_EQ(Utf16ToUtf8(r.type), "File");  // folders too
            EXPECT_TRUE(r.ratioText.empty());
        }
    }
}

TEST_F(ArchiveListTest, TarHeaderCases) {
    auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        v.resize(v.size() + 1024, 0);  // the two zero blocks
        return v;
    };
    const std::vector<uint8_t> block(512, 'x');
    // TAR sizes are octal: 1000 is 512, exactly the one data block that follows a.txt in the
    // cases. 86400 seconds puts b on the second day of 1970.
    const std::vector<uint8_t> a = TarHeader("a.txt", "00000001000", 0), b = TarHeader("b", "00000000000", 86400);
    std::vector<uint8_t> badC = TarHeader("c", "00000000000", 0);
    // Overwrites the first digit of the stored checksum, which is 0 for sums this small. The walk
    // must end at this header, so the valid "d" after it isn't listed.
    badC[148] = '7';
    // A first byte with the top bit set marks a binary, big-endian size instead of octal text.
    // Here 2 stands above four zero bytes: 2 * 2^32 = 8589934592. The explicit length keeps the
    // zeros.
    const std::string base256("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> names, sizes;
    } cases[] = {
        {"plain", concat({a, block, b}), {"b", "a.txt"}, {"0", "512"}},
        {"bad third checksum", concat({a, block, b, badC, TarHeader("d", "0", 0)}), {"b", "a.txt"}, {"0", "512"}},
        {"signed-byte checksum",
         concat({TarHeader("caf\xE9\xE9\xE9", "0", 0, '0', true)}),
         {"caf\xC3\xA9\xC3\xA9\xC3\xA9"},
         {"0"}},
        {"3,000,000,000 bytes, data cut",
         concat({a, block, TarHeader("big", "26264057000", 0)}),
         {"big", "a.txt"},
         {"3000000000", "512"}},
        {"base-256 size",
         concat({a, block, TarHeader("huge", "", 0, '0', false, base256)}),
         {"huge", "a.txt"},
         {"8589934592", "512"}},
        {"long name applies to the next entry",
         concat({TarHeader("././@LongLink", "00000000012", 0, 'L'),
                 std::vector<uint8_t>{'l', 'o', 'n', 'g', '/', 'n', 'a', 'm', 'e', 0}, std::vector<uint8_t>(502, 0),
                 TarHeader("short", "0", 0), b}),
         {"b", "long/name"},
         {"0", "0"}},
        {"pax header",
         concat({TarHeader("PaxHeaders/x", "00000000034", 0, 'x'),
                 [] {
                     std::string r = "19 path=pax/\xC3\xA9.txt\n";  // 19 + 9 = 28 bytes (octal 34)
                     r += "9 size=5\n";
                     std::vector<uint8_t> v(r.begin(), r.end());
                     v.resize(512, 0);
                     return v;
                 }(),
                 TarHeader("x", "00000000005", 0), block, TarHeader("g", "0", 0, 'g')}),
         {"pax/\xC3\xA9.txt"},
         {"5"}},
        {"empty name not listed", concat({TarHeader("", "0", 0), b}), {"b"}, {"0"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> names, sizes;
        for (const ArchiveRow& r : List(k.bytes, u"x.tar")) {
            names.push_back(Utf16ToUtf8(r.name));
            sizes.push_back(Utf16ToUtf8(r.uncompressedText));
        }
        EXPECT_EQ(names, k.names);
        EXPECT_EQ(sizes, k.sizes);
    }
    const std::vector<ArchiveRow> rows = List(cases[0].bytes, u"x.tar");
    EXPECT_EQ(Utf16ToUtf8(rows[0].modifiedText), "01/02/1970, 12:00:AM");
    EXPECT_EQ(Utf16ToUtf8(rows[0].type), "File");
}

TEST_F(ArchiveListTest, TarTimesAreLocalDosTimesAsStored) {
    // In POSIX zone strings a positive number means west of Greenwich, so local time is UTC minus
    // five hours.
    setenv("TZ", "EST5", 1);  // five hours west of UTC, no daylight saving
    tzset();
    std::vector<uint8_t> tar = TarHeader("t", "0", 86400);
    tar.resize(tar.size() + 1024, 0);
    // 86400 is midnight at the start of January 2 in UTC, and five hours earlier is 7 PM on
    // January 1. The ZIP time below carries no zone and must come out as stored.
    EXPECT_EQ(Utf16ToUtf8(List(tar, u"x.tar").at(0).modifiedText), "01/01/1970, 07:00:PM");
    const std::vector<ArchiveRow> zip = List(ZipArchive({{"z", 1, 1, DosTime(13, 5, 0), DosDate(2001, 9, 8)}}),
                                             u"x.zip");
    EXPECT_EQ(Utf16ToUtf8(zip.at(0).modifiedText), "09/08/2001, 01:05:PM");
    // The zone belongs to the whole process, so it is put back for whatever runs next.
    setenv("TZ", "UTC", 1);
    tzset();
}

// ---- CAB and ALZ built by hand

TEST_F(ArchiveListTest, CabHeaderCases) {
    const uint16_t t = DosTime(12, 0, 0), d = DosDate(1999, 12, 31);
    // The attribute 0xA0 of the third entry includes 0x80, which marks its name as UTF-8.
    const std::vector<CabEntry> entries = {
        {"one.txt", 100, t, d}, {"empty", 0, t, d}, {"n\xC3\xA9.txt", 7, t, d, 0xA0}};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t rows;
    } cases[] = {
        {"plain", CabArchive(entries), 3},
        {"reserve and cabinet names", CabArchive(entries, 3, 20), 3},
        {"count bounds the walk", CabArchive(entries, 0, 0, 2), 2},
        {"count of 65535 in a small file", CabArchive(entries, 0, 0, 65535), 3},
        {"count of 65535 after reserve and cabinet names", CabArchive(entries, 3, 20, 65535), 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<ArchiveRow> rows = List(k.bytes, u"x.cab");
        ASSERT_EQ(rows.size(), k.rows);
        EXPECT_EQ(Utf16ToUtf8(rows.back().name), "one.txt");
        EXPECT_EQ(Utf16ToUtf8(rows.back().modifiedText), "12/31/1999, 12:00:PM");
        // The second entry, "empty", has size 0 and so shows as "Folder", although a cabinet
        // stores files and not folders.
        EXPECT_EQ(Utf16ToUtf8(rows[rows.size() - 2].type), "Folder");
        if (k.rows == 3) {
            EXPECT_EQ(Utf16ToUtf8(rows[0].name), "n\xC3\xA9.txt");
        }
    }
}

TEST_F(ArchiveListTest, AlzHeaderCases) {
    const uint16_t t = DosTime(8, 30, 0), d = DosDate(2008, 6, 15);
    // The descriptor's high nibble is the width of both size fields, so 1, 2, 4 and 8 bytes are
    // covered, and 0 stands for a folder without size fields. four.bin grew from 65536 to 70000
    // bytes, which gives -6.81. eight.bin keeps 5 bytes of five billion, which rounds to 100.00.
    const std::vector<uint8_t> alz = AlzArchive({{"one.txt", 2, 3, 0x10, t, d},
                                                 {"dir/", 0, 0, 0x00, t, d},
                                                 {"two.bin", 300, 1000, 0x20, t, d},
                                                 {"four.bin", 70000, 65536, 0x40, t, d},
                                                 {"eight.bin", 5, 5000000000ull, 0x80, t, d}});
    const std::vector<ArchiveRow> rows = List(alz, u"x.ALZ");
    ASSERT_EQ(rows.size(), 5u);
    const char* names[] = {"eight.bin", "four.bin", "two.bin", "dir/", "one.txt"};
    const char* ratios[] = {"100.00 %", "-6.81 %", "70.00 %", "0.00 %", "33.00 %"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Utf16ToUtf8(rows[i].name), names[i]);
        EXPECT_EQ(Utf16ToUtf8(rows[i].ratioText), ratios[i]);
        EXPECT_EQ(Utf16ToUtf8(rows[i].modifiedText), "06/15/2008, 08:30:AM");
    }
    EXPECT_EQ(Utf16ToUtf8(rows[3].type), "Folder");
    EXPECT_EQ(Utf16ToUtf8(rows[0].uncompressedText), "5000000000");
    // An unknown descriptor ends the walk after the entries before it.
    std::vector<uint8_t> bad = alz;
    // Skips the 8-byte file header and the whole first entry: 21 header bytes with one-byte sizes,
    // 7 of name and 2 of data. The descriptor is 11 bytes into the next entry. Its high nibble
    // becomes 3, not a valid size width.
    bad[8 + 21 + 7 + 2 + 11] = 0x30;
    EXPECT_EQ(List(bad, u"x.alz").size(), 1u);
}

// ---- names, times, formats

TEST_F(ArchiveListTest, FormatComesFromTheLastFourCharacters) {
    const std::vector<uint8_t> zip = ZipArchive({{"a", 1, 1, 0, DosDate(2000, 1, 1)}});
    // A bare ".Zip" counts because its four characters are the ending itself, while "zip" is too
    // short. "backup.zip." ends in "zip.", and "backup.rar" selects the RAR reader, which finds no
    // RAR marker in a ZIP.
    const std::pair<std::u16string, size_t> cases[] = {
        {u"backup.ZIP", 1}, {u"b.zip", 1},       {u".Zip", 1},       {u"backup.tar.gz", 0},
        {u"zip", 0},        {u"backup.zip.", 0}, {u"backup.rar", 0}, {u"", 0},
    };
    for (const auto& [name, count] : cases) EXPECT_EQ(List(zip, name).size(), count) << Utf16ToUtf8(name);
}

TEST_F(ArchiveListTest, NamesAndTimes) {
    // Windows-1252 names, UTF-8 names (bit 11), names longer than 259 characters.
    const std::string longName(400, 'n');
    const uint16_t t = DosTime(0, 0, 0);
    struct Case {
        ZipEntry e;
        std::string name, time;
    } cases[] = {
        {{"\x80\xE9\x9F.txt", 1, 1, t, DosDate(1980, 1, 1)},
         "\xE2\x82\xAC\xC3\xA9\xC5\xB8.txt",
         "01/01/1980, 12:00:AM"},
        {{"\xC3\xA9t\xC3\xA9", 1, 1, DosTime(12, 0, 0), DosDate(2107, 12, 31), 0x800},
         "\xC3\xA9t\xC3\xA9",
         "12/31/2107, 12:00:PM"},
        {{longName, 1, 1, DosTime(13, 59, 0), DosDate(2000, 2, 30)}, std::string(259, 'n'), "02/30/2000, 01:59:PM"},
        {{"month0", 1, 1, t, static_cast<uint16_t>(DosDate(2000, 1, 1) & ~0x1E0)}, "month0", ""},
        {{"month13", 1, 1, t, DosDate(2000, 13, 1)}, "month13", ""},
        {{"day0", 1, 1, t, DosDate(2000, 1, 0)}, "day0", ""},
        {{"hour24", 1, 1, DosTime(24, 0, 0), DosDate(2000, 1, 1)}, "hour24", ""},
        {{"nul\0hidden", 1, 1, t, DosDate(2000, 1, 1)}, "nul", "01/01/2000, 12:00:AM"},
    };
    std::vector<ZipEntry> entries;
    for (const Case& c : cases) entries.push_back(c.e);
    // The brace initialiser above takes the name as a C string and stops at the NUL. It is
    // replaced here with all ten bytes, so that the lister itself has to cut the name there. The
    // case must stay last for back() to find it.
    entries.back().name = std::string("nul\0hidden", 10);
    const std::vector<ArchiveRow> rows = List(ZipArchive(entries), u"x.zip");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[std::size(cases) - 1 - i];
        EXPECT_EQ(Utf16ToUtf8(rows[i].name), c.name);
        EXPECT_EQ(Utf16ToUtf8(rows[i].modifiedText), c.time) << c.name;
    }
}

// ---- hostile input

TEST_F(ArchiveListTest, HostileHeadersEndQuickly) {
    struct Case {
        const char* what;
        std::u16string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> rar = RarArchive({RarFileHeader({"a", 0, 0})}, 13, false);
    // A walk that trusted this size would never move past the block.
    PutLeAt(rar, 20 + 5, 0, 2);  // HEAD_SIZE 0
    cases.push_back({"RAR head size 0", u"x.rar", rar});
    std::vector<uint8_t> rarName = RarArchive({RarFileHeader({"a", 0, 0})});
    PutLeAt(rarName, 20 + 26, 0xFFFF, 2);
    cases.push_back({"RAR name past the header", u"x.rar", rarName});
    std::vector<uint8_t> zipName = ZipArchive({{"a", 1, 1}});
    // The directory starts after the 16 leading bytes, and the name length is 28 bytes into its
    // first header.
    PutLeAt(zipName, 16 + 28, 0xFFFF, 2);
    cases.push_back({"ZIP name past the file", u"x.zip", zipName});
    std::vector<uint8_t> zipLoop = ZipArchive({{"a", 1, 1}});
    PutLeAt(zipLoop, zipLoop.size() - 6, 0, 4);  // directory at 0: zeros
    cases.push_back({"ZIP directory offset 0", u"x.zip", zipLoop});
    std::vector<uint8_t> lzh = {0x20, 0, '-', 'l', 'h', '5', '-',  0xFF, 0xFF, 0xFF, 0xFF, 1, 0,
                                0,    0, 0,   0,   0,   0,   0x20, 2,    0,    0xFF, 0xFF, 0, 0};
    // In a level 2 header the first two bytes give its total size, here all 26 bytes of the file.
    // The last two give the size of the first extended header, set below to 65535 bytes that don't
    // exist.
    lzh[0] = 26, lzh[1] = 0;
    lzh[24] = 0xFF, lzh[25] = 0xFF;
    cases.push_back({"LZH level 2 extended header past the file", u"x.lzh", lzh});
    std::vector<uint8_t> arj = {0x60, 0xEA, 0xFF, 0xFF, 0x2E};
    arj.resize(64, 0);
    cases.push_back({"ARJ basic header 65535", u"x.arj", arj});
    std::vector<uint8_t> cab = CabArchive({{"a", 1}}, 0, 0, 65535);
    // Offset 16 is where the header says its file entries start. An entry has 16 fixed bytes, and
    // 0xFFFFFFF0 + 16 wraps to 0 in 32 bits, so a bounds check done in that width would pass.
    PutLeAt(cab, 16, 0xFFFFFFF0, 4);
    cases.push_back({"CAB files past the end", u"x.cab", cab});
    std::vector<uint8_t> alz = AlzArchive({{"a", 1, 1, 0x40}, {"b", 1, 1, 0x40}});
    // With four-byte sizes the packed size lies 19 bytes into an entry: 13 up to the descriptor's
    // padding, then method, a zero and the CRC. The second entry can't be reached any more.
    PutLeAt(alz, 8 + 19, 0xFFFFFFFF, 4);
    cases.push_back({"ALZ size past the file", u"x.alz", alz});
    cases.push_back({"TAR size 0 headers only", u"x.tar", TarHeader("a", "77777777777", 0)});
    cases.push_back({"empty ZIP", u"x.zip", {}});
    cases.push_back({"one byte TAR", u"x.tar", {0}});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // One row is allowed because an entry may be read in full before its bad size stops the
        // walk. More would mean the lister had carried on past the damage.
        EXPECT_LE(List(k.bytes, k.name).size(), 1u);
    }
    // Pseudo-random files of every format: bounded work, rows within bounds.
    uint32_t x = 7;
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 64 to 2157 bytes, so headers get cut off at many different points. The
        // generator isn't reseeded between rounds, and a failure is still repeatable.
        std::vector<uint8_t> bytes(64 + round * 7);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        // Matched by index with the endings below. The start bytes get the random data past a
        // signature test and into the parsing; LZH and TAR get none. Copying stops at a NUL, so a
        // signature here can't contain a zero byte.
        const char* heads[] = {"Rar!\x1A\x07", "PK", "\x60\xEA", "", "", "MSCF", "ALZ\x01"};
        const char16_t* exts[] = {u"f.rar", u"f.zip", u"f.arj", u"f.lzh", u"f.tar", u"f.cab", u"f.alz"};
        for (size_t f = 0; f < 7; ++f) {
            std::vector<uint8_t> v = bytes;
            for (size_t i = 0; heads[f][i]; ++i) v[i] = static_cast<uint8_t>(heads[f][i]);
            // 259 characters is the longest name the lister returns, the limit that NamesAndTimes
            // tests with a name of 400.
            for (const ArchiveRow& r : List(v, exts[f])) EXPECT_LE(r.name.size(), 259u);
        }
    }
}

TEST_F(ArchiveListTest, NoSourceListsNothing) {
    PreviewFileInfo info;
    // The size claims 1000 bytes while nothing is set to read them from, so the lister can't rely
    // on the size alone.
    info.llSize = 1000;
    EXPECT_TRUE(ListArchiveEntries(info, u"a.zip").empty());
}

}  // namespace
