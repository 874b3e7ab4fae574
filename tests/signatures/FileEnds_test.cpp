// Where found files end: files made by the real tools and by our own writers
// (make_typed_files.py), below and above 1 MiB (64 MiB for video), each on a
// simulated disk followed by other data, by zeros and by another file of its
// type, sized by the probe of their entry; then the same files cut by the
// medium's end, overwritten or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TypedFiles.h"
#include "platform/ByteReader.h"
#include "signatures/FileEnds.h"
#include "signatures/HeaderList.h"
#include "signatures/Probes.h"

namespace morvane {
namespace {

using test::TypedFile;
using test::TypedFiles;

constexpr uint64_t kFileLead = 3;  // sectors of other data before each file

std::vector<uint8_t> OtherData(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// kFileLead sectors of other data, the file, what follows it, zeros to the
// sector's end.
std::vector<uint8_t> DiskOf(const std::vector<uint8_t>& file, const std::vector<uint8_t>& after) {
    std::vector<uint8_t> d = OtherData(kFileLead * 512, 7);
    d.insert(d.end(), file.begin(), file.end());
    d.insert(d.end(), after.begin(), after.end());
    d.resize((d.size() + 511) / 512 * 512, 0);
    return d;
}

// The preset entry's largest size for a type code.
uint64_t MaxSizeOf(uint16_t code) {
    for (const HeaderEntry& e : BuiltInHeaderList())
        if (e.m_nTypeCode == code) return e.MaxSize();
    return 0;
}

struct ProbeResult {
    int accepted = 0;
    ProbeOutcome out;
    OfficeProbeResult office;
};

ProbeResult ProbeFile(uint16_t code, const std::vector<uint8_t>& disk) {
    ProbeResult p;
    const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
    RawProbeContext ctx;
    p.accepted = RunProbe(code, ctx, src, kFileLead, p.out, MaxSizeOf(code), &p.office);
    return p;
}

std::string Ext(const ProbeResult& p, const TypedFile& f) {
    // A box file is named by its brand; without one, by its entry.
    if (ProbeKindForTypeCode(f.typeCode) == PROBE_MP4)
        return p.out.extension.empty() ? (f.typeCode == 62 ? "mov" : "mp4")
                                       : std::string(p.out.extension.begin(), p.out.extension.end());
    if (ProbeKindForTypeCode(f.typeCode) != PROBE_OFFICE) return f.extension;
    const char16_t* ext = OfficeExtension(p.office);
    return ext ? std::string(ext, ext + std::char_traits<char16_t>::length(ext)) : "(the entry's)";
}

TEST(TypedFileEnds, EachFileEndsWhereItsStructureSays) {
    REQUIRE_TYPED_FILES();
    const auto& files = TypedFiles::Get().Files();
    ASSERT_FALSE(files.empty());
    for (size_t i = 0; i < files.size(); ++i) {
        const TypedFile& f = files[i];
        // Another file of its type: the next one in the list with its code.
        const TypedFile* other = &f;
        for (size_t k = 1; k < files.size(); ++k) {
            const TypedFile& g = files[(i + k) % files.size()];
            if (g.typeCode == f.typeCode) {
                other = &g;
                break;
            }
        }
        const std::pair<const char*, std::vector<uint8_t>> followers[] = {
            {"other data", OtherData(65536, static_cast<uint32_t>(i + 1))},
            {"zeros", std::vector<uint8_t>(65536, 0)},
            {"another of its type", other->bytes},
        };
        for (const auto& [what, after] : followers) {
            SCOPED_TRACE(f.name + " (" + f.maker + ", " + std::to_string(f.bytes.size()) + " bytes), then " + what);
            const ProbeResult p = ProbeFile(f.typeCode, DiskOf(f.bytes, after));
            EXPECT_EQ(p.accepted, 1);
            EXPECT_EQ(p.out.size, f.bytes.size());
            EXPECT_FALSE(p.out.cut);
            EXPECT_EQ(Ext(p, f), f.extension);
        }
    }
    // The plain ZIP entry leaves every document to the Office entries.
    for (const TypedFile& f : files) {
        if (ProbeKindForTypeCode(f.typeCode) != PROBE_OFFICE) continue;
        SCOPED_TRACE(f.name);
        EXPECT_EQ(ProbeFile(52, DiskOf(f.bytes, {})).accepted, 0);
    }
}

// Offsets of a PNG's chunks.
std::vector<size_t> PngChunks(const std::vector<uint8_t>& png) {
    std::vector<size_t> at;
    for (size_t pos = 8; pos + 12 <= png.size(); pos += 12 + bytes::Be32(png, pos)) at.push_back(pos);
    return at;
}

size_t LastOf(const std::vector<uint8_t>& v, const std::string& text) {
    const auto it = std::find_end(v.begin(), v.end(), text.begin(), text.end());
    return it == v.end() ? std::string::npos : static_cast<size_t>(it - v.begin());
}

TEST(TypedFileEnds, DamagedOrCutFilesEndBeforeTheDamage) {
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    // A case changes the file and gives where it must end (0: it gives no
    // end of its own); mediumPart > 0: the medium ends in that part of the
    // file (at a sector's end), which the change is told.
    struct Case {
        const char* what;
        const char* file;
        std::function<uint64_t(std::vector<uint8_t>&, size_t medium)> damage;
        bool cut;
        double mediumPart = 0;
    };
    const auto atMediumEnd = [](std::vector<uint8_t>&, size_t medium) { return uint64_t{medium}; };
    const auto cutAtHalf = [](std::vector<uint8_t>& f, size_t) {
        f.resize(f.size() / 2);
        return uint64_t{0};
    };
    const Case cases[] = {
        {"one byte of the last IDAT's length", "pil_big.png",
         [](std::vector<uint8_t>& f, size_t) {
             const auto chunks = PngChunks(f);
             const size_t idat = chunks[chunks.size() - 2];
             f[idat + 1] = 0xFF;  // a length past the medium's end
             return uint64_t{idat};
         },
         true},
        // Damaged data under an intact chunk header: kept whole, reported cut.
        {"the CRC of an image data chunk in the middle", "magick.png",
         [](std::vector<uint8_t>& f, size_t) {
             const auto chunks = PngChunks(f);
             const size_t idat = chunks[chunks.size() / 2];
             EXPECT_EQ(std::memcmp(&f[idat + 4], "IDAT", 4), 0);
             f[idat + 12 + bytes::Be32(f, idat) - 1] ^= 0x01;
             return uint64_t{f.size()};
         },
         true},
        {"the CRC of the first image data chunk", "pil_small.png",
         [](std::vector<uint8_t>& f, size_t) {
             size_t idat = 0;
             for (size_t at : PngChunks(f))
                 if (!idat && std::memcmp(&f[at + 4], "IDAT", 4) == 0) idat = at;
             f[idat + 20] ^= 0x40;  // data, not the header
             return uint64_t{f.size()};
         },
         true},
        {"the length of the first image data chunk", "pil_small.png",
         [](std::vector<uint8_t>& f, size_t) {
             size_t idat = 0;
             for (size_t at : PngChunks(f))
                 if (!idat && std::memcmp(&f[at + 4], "IDAT", 4) == 0) idat = at;
             f[idat] = 0x7F;  // past the medium
             return uint64_t{idat};
         },
         true},
        {"the medium ends inside the entropy data", "pil_big.jpg", atMediumEnd, true, 0.5},
        {"a picture written over the second half", "exif_thumb.jpg",
         [&typed](std::vector<uint8_t>& f, size_t) {
             const auto& small = typed.Find("pil_small.jpg")->bytes;
             const size_t from = f.size() / 2 / 512 * 512;
             std::copy(small.begin(),
                       small.begin() + static_cast<std::ptrdiff_t>(std::min(small.size(), f.size() - from)),
                       f.begin() + static_cast<std::ptrdiff_t>(from));
             return uint64_t{from};
         },
         true},
        {"the medium ends inside the preview its MPF index names", "mpf.jpg", atMediumEnd, true, 0.95},
        // Other data where the index puts the preview: the picture ends at
        // its own EOI, and the file is not whole.
        {"the preview the MPF index names is not there", "mpf.jpg",
         [](std::vector<uint8_t>& f, size_t) {
             const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
             const auto preview = std::search(f.begin() + 2, f.end(), soi, soi + 3);
             EXPECT_NE(preview, f.end());
             const std::vector<uint8_t> other = OtherData(static_cast<size_t>(f.end() - preview), 11);
             const auto at = static_cast<uint64_t>(preview - f.begin());
             std::copy(other.begin(), other.end(), preview);
             return at;
         },
         true},
        {"the medium ends inside the sound data", "long.wav", atMediumEnd, true, 0.5},
        {"the medium ends inside the media box", "big.mp4", atMediumEnd, true, 0.5},
        {"the movie box after the media is gone", "moov_last.mp4",
         [](std::vector<uint8_t>& f, size_t) {
             const size_t moov = LastOf(f, "moov") - 4;
             std::fill(f.begin() + static_cast<std::ptrdiff_t>(moov), f.end(), 0);
             return uint64_t{moov};
         },
         true},
        {"the medium ends inside a frame", "hand.mp3",
         [](std::vector<uint8_t>& f, size_t medium) {
             // Whole frames (MPEG-1 layer III, 128 kbit/s, 44.1 kHz) up to the medium's end.
             uint64_t pos = 10 + ((f[6] << 21) | (f[7] << 14) | (f[8] << 7) | f[9]);
             for (;;) {
                 const uint64_t next = pos + 144 * 128000 / 44100 + ((f[pos + 2] >> 1) & 1);
                 if (next > medium) return pos;
                 pos = next;
             }
         },
         true, 0.4},
        {"the last update is cut off", "updated.pdf",
         [](std::vector<uint8_t>& f, size_t) {
             const size_t last = LastOf(f, "%%EOF");
             const std::vector<uint8_t> head(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(last));
             f.resize(last);  // zeros follow on the disk
             return uint64_t{LastOf(head, "%%EOF") + 6};
         },
         true},
        {"no end-of-file mark", "big.pdf", cutAtHalf, true},
        // The first-page trailer closes nothing: what is found of the rest
        // is left to the engine's sizing.
        {"the second half is gone (linearized)", "linearized.pdf", cutAtHalf, true},
        // Objects, a trailer and "%%EOF", no cross-reference table and no
        // "startxref": ends after that line, a guess.
        {"no cross-reference table", "simple.pdf",
         [](std::vector<uint8_t>& f, size_t) {
             const std::string xref = "xref\n";
             const auto at = std::search(f.begin(), f.end(), xref.begin(), xref.end());
             f.erase(at, f.end());
             const std::string trailer = "trailer\n<< /Size 6 /Root 1 0 R >>\n%%EOF\n";
             f.insert(f.end(), trailer.begin(), trailer.end());
             return uint64_t{f.size()};
         },
         true},
        {"no end record", "comment.zip", cutAtHalf, true},
        {"no end record, sizes after the data", "streamed.zip", cutAtHalf, true},
        // A length past the medium keeps what the medium holds (here the
        // file and the 64 KiB of zeros after it), cut.
        {"a RIFF length past the medium", "tone.wav",
         [](std::vector<uint8_t>& f, size_t) {
             bytes::PutLe32(f, 4, 0xF0000000u);
             return uint64_t{(f.size() + 65536 + 511) / 512 * 512};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.what);
        const TypedFile* f = typed.Find(c.file);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> file = f->bytes;
        const size_t medium = c.mediumPart > 0 ? static_cast<size_t>(file.size() * c.mediumPart) / 512 * 512 : 0;
        const uint64_t expected = c.damage(file, medium);
        std::vector<uint8_t> disk = DiskOf(file, std::vector<uint8_t>(65536, 0));
        if (medium) disk.resize(kFileLead * 512 + medium);
        const ProbeResult p = ProbeFile(f->typeCode, disk);
        EXPECT_EQ(p.accepted, 1);
        EXPECT_EQ(p.out.size, expected);
        EXPECT_EQ(p.out.cut, c.cut);
    }
}

// Where ffprobe places each video packet of a movie (offsets from its start).
std::vector<uint64_t> VideoPackets(const std::vector<uint8_t>& movie) {
    test::TempDir dir;
    test::WriteBytes(dir.path() / "movie", movie);
    const test::CommandRun run = test::RunShell("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 '" +
                                                (dir.path() / "movie").string() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint64_t> at;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) at.push_back(std::stoull(line));
    std::sort(at.begin(), at.end());
    return at;
}

// Movies whose index comes first (ffmpeg -movflags faststart: MPEG-4 part 2,
// H.264 and HEVC video): where other data lies under the media their tables
// place, the file ends at the first video sample that is not the movie's,
// cut; where the media box found is shorter than the tables say, the file
// ends with it, cut.
TEST(TypedFileEnds, AMovieEndsWhereItsSamplesAreNotItsOwn) {
    REQUIRE_TYPED_FILES();
    REQUIRE_TOOL("ffprobe");
    for (const char* name : {"faststart.mp4", "h264.mp4", "hevc.mov"}) {
        const TypedFile* f = TypedFiles::Get().Find(name);
        ASSERT_NE(f, nullptr) << name;
        const std::vector<uint64_t> packets = VideoPackets(f->bytes);
        ASSERT_GT(packets.size(), 10u) << name;
        {
            SCOPED_TRACE(std::string(name) + ": other data from a video sample in the middle on");
            const uint64_t packet = packets[packets.size() / 2];
            std::vector<uint8_t> movie(f->bytes.begin(), f->bytes.begin() + static_cast<std::ptrdiff_t>(packet));
            const std::vector<uint8_t> other = OtherData(f->bytes.size() - packet, 11);
            movie.insert(movie.end(), other.begin(), other.end());
            const ProbeResult p = ProbeFile(f->typeCode, DiskOf(movie, std::vector<uint8_t>(65536, 0)));
            EXPECT_EQ(p.accepted, 1);
            EXPECT_EQ(p.out.size, packet);
            EXPECT_TRUE(p.out.cut);
        }
        {
            SCOPED_TRACE(std::string(name) + ": a media box shorter than its tables say");
            std::vector<uint8_t> movie = f->bytes;
            size_t mdat = 0;
            for (size_t pos = 0; pos + 8 <= movie.size() && bytes::Be32(movie, pos) >= 8; pos += bytes::Be32(movie, pos))
                if (std::memcmp(&movie[pos + 4], "mdat", 4) == 0) mdat = pos;
            ASSERT_GT(mdat, 0u);
            const uint32_t shorter = static_cast<uint32_t>((movie.size() - mdat) / 2);
            for (int i = 0; i < 4; ++i) movie[mdat + i] = static_cast<uint8_t>(shorter >> (24 - 8 * i));
            const ProbeResult p = ProbeFile(f->typeCode, DiskOf(movie, std::vector<uint8_t>(65536, 0)));
            EXPECT_EQ(p.accepted, 1);
            EXPECT_EQ(p.out.size, mdat + shorter);
            EXPECT_TRUE(p.out.cut);
        }
    }
}

// Three unreadable sectors 40 % into a large picture: the walk reads what
// can be read before them (the window that holds them is read in smaller
// pieces) and the picture ends at the first of them, cut.
TEST(TypedFileEnds, AnUnreadableSectorEndsAPictureWhereItLies) {
    REQUIRE_TYPED_FILES();
    for (const char* name : {"pil_big.jpg", "progressive.jpg", "restart.jpg"}) {
        SCOPED_TRACE(name);
        const TypedFile* f = TypedFiles::Get().Find(name);
        ASSERT_NE(f, nullptr);
        ASSERT_GT(f->bytes.size(), 1u << 20);
        const std::vector<uint8_t> disk = DiskOf(f->bytes, std::vector<uint8_t>(65536, 0));
        const uint64_t bad = kFileLead + f->bytes.size() * 4 / 10 / 512;  // the disk's sector
        ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        const auto whole = src.read;
        src.read = [whole, bad](uint64_t sector, uint8_t* out, uint32_t n) {
            if (sector < bad + 3 && bad < sector + n / 512) return false;
            return whole(sector, out, n);
        };
        RawProbeContext ctx;
        ProbeOutcome out;
        ASSERT_EQ(ProbeJpegFile(ctx, src, kFileLead, out, MaxSizeOf(14)), 1);
        EXPECT_EQ(out.size, (bad - kFileLead) * 512);
        EXPECT_TRUE(out.cut);
    }
}

// A local header of an archive's later member, met at a sector's start:
// not an archive of its own (the end record found closes the archive that
// began before it), whether the members' sizes lie in their headers or
// after their data.
TEST(TypedFileEnds, AMemberOfAnArchiveIsNoArchive) {
    REQUIRE_TYPED_FILES();
    for (const char* name : {"pyzip_big.zip", "streamed.zip", "writer.docx"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t>& zip = TypedFiles::Get().Find(name)->bytes;
        const std::string local("PK\x03\x04", 4);
        const auto second = std::search(zip.begin() + 1, zip.end(), local.begin(), local.end());
        ASSERT_NE(second, zip.end());
        const size_t member = static_cast<size_t>(second - zip.begin());
        // Other data before the archive, so that the member begins a sector.
        std::vector<uint8_t> disk = OtherData(3 * 512 + (512 - member % 512) % 512, 5);
        const uint64_t sector = (disk.size() + member) / 512;
        disk.insert(disk.end(), zip.begin(), zip.end());
        disk.resize((disk.size() + 511) / 512 * 512 + 65536, 0);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        RawProbeContext ctx;
        ProbeOutcome out;
        EXPECT_EQ(ProbeZipFile(ctx, src, sector, out, MaxSizeOf(52)), 0);
        OfficeProbeResult office;
        ProbeOfficeFile(ctx, src, sector, office);
        EXPECT_EQ(office.m_nStatus, OFFICE_STATUS_BROKEN);
        EXPECT_EQ(office.m_nSize, 0u);
    }
}

// Where the MPEG audio frames of a file begin (MPEG-1 and MPEG-2 layer III,
// as the encoders of the corpus write them), from the end of its ID3v2 tag.
std::vector<uint64_t> Mp3FrameStarts(const std::vector<uint8_t>& f) {
    static constexpr uint32_t kMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr uint32_t kMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr uint32_t kRate1[3] = {44100, 48000, 32000}, kRate2[3] = {22050, 24000, 16000};
    std::vector<uint64_t> at;
    uint64_t pos = 10 + ((uint64_t{f[6]} << 21) | (f[7] << 14) | (f[8] << 7) | f[9]);
    while (pos < f.size() && f[pos] != 0xFF) ++pos;  // the tag's padding
    while (pos + 4 <= f.size() && f[pos] == 0xFF && (f[pos + 1] & 0xE6) == 0xE2) {
        const bool mpeg1 = (f[pos + 1] & 0x18) == 0x18;
        const uint32_t index = f[pos + 2] >> 4, rate = (f[pos + 2] >> 2) & 3, pad = (f[pos + 2] >> 1) & 1;
        if (index == 0 || index == 15 || rate == 3) break;
        at.push_back(pos);
        pos += mpeg1 ? 144 * kMpeg1[index] * 1000 / kRate1[rate] + pad : 72 * kMpeg2[index] * 1000 / kRate2[rate] + pad;
    }
    return at;
}

// Files fragmented on a used volume: their clusters are followed by another
// file's or by old data, and their own go on further. The find ends where
// its structure first meets what is not the file's, cut: a sound's samples
// that turn to noise at a sector's start, the first MP3 frame whose header
// is not the file's (no Xing frame or tag states the count), a movie box
// whose media is not found. Where the structure finds its end further on,
// what was found is kept, cut: a PDF whose cross-reference table or
// objects are not where the table says, or that does not end where its
// linearization says; an MP3 whose frames begin after other data.
TEST(TypedFileEnds, OtherDataAmongAFilesClustersEndsIt) {
    REQUIRE_TYPED_FILES();
    struct Case {
        const char* file;
        double part;        // where the other data is put: that part of the file, down to a sector
        size_t otherBytes;  // how much
        // Where the find must end, given where the other data begins and how
        // much of it there is.
        std::function<uint64_t(const std::vector<uint8_t>&, uint64_t, size_t)> end;
    };
    const auto atTheOtherData = [](const std::vector<uint8_t>&, uint64_t at, size_t) { return at; };
    // The file's own end, moved on by the other data.
    const auto atItsEnd = [](const std::vector<uint8_t>& f, uint64_t, size_t other) { return f.size() + other; };
    // The first frame whose header is not whole before the other data.
    const auto atTheFrameInIt = [](const std::vector<uint8_t>& f, uint64_t at, size_t) {
        for (const uint64_t frame : Mp3FrameStarts(f))
            if (frame + 4 > at) return frame;
        return uint64_t{0};
    };
    // The movie box's end: what follows is not a box of the file.
    const auto atTheMovieBoxEnd = [](const std::vector<uint8_t>& f, uint64_t, size_t) {
        for (size_t pos = 0; pos + 8 <= f.size() && bytes::Be32(f, pos) >= 8; pos += bytes::Be32(f, pos))
            if (std::memcmp(&f[pos + 4], "moov", 4) == 0) return uint64_t{pos + bytes::Be32(f, pos)};
        return uint64_t{0};
    };
    const Case cases[] = {
        {"long.wav", 0.4, 8192, atTheOtherData},
        {"tone.wav", 0.05, 4096, atTheOtherData},
        {"short.wav", 0.5, 4096, atTheOtherData},
        {"noxing.mp3", 0.3, 4096, atTheFrameInIt},
        {"hand_big.mp3", 0.05, 12288, atTheFrameInIt},
        // The movie box reaches into the other data.
        {"hevc.mov", -1, 16384, atTheMovieBoxEnd},
        // Inside the cover picture of the tag: the frames are found after it.
        {"cover.mp3", 0.1, 8192, atItsEnd},
        // The cross-reference table runs into the other data.
        {"embedded.pdf", -2, 8192, atItsEnd},
        // Objects the first-page table names lie after the other data.
        {"linearized.pdf", 0.25, 4096, atItsEnd},
        // The first-page table holds; the file does not end at its stated length.
        {"linearized.pdf", -3, 12288, atItsEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TypedFile* f = TypedFiles::Get().Find(c.file);
        ASSERT_NE(f, nullptr);
        uint64_t at = static_cast<uint64_t>(static_cast<double>(f->bytes.size()) * c.part) / 512 * 512;
        if (c.part == -1) at = (atTheMovieBoxEnd(f->bytes, 0, 0) - 1) / 512 * 512;
        if (c.part == -2) at = LastOf(f->bytes, "\nxref") / 512 * 512 + 512;  // its entries
        if (c.part == -3) at = (f->bytes.size() - 1) / 512 * 512;
        ASSERT_GT(at, 0u);
        std::vector<uint8_t> file(f->bytes.begin(), f->bytes.begin() + static_cast<std::ptrdiff_t>(at));
        const std::vector<uint8_t> other = OtherData(c.otherBytes, 23);
        file.insert(file.end(), other.begin(), other.end());
        file.insert(file.end(), f->bytes.begin() + static_cast<std::ptrdiff_t>(at), f->bytes.end());
        const ProbeResult p = ProbeFile(f->typeCode, DiskOf(file, std::vector<uint8_t>(65536, 0)));
        EXPECT_EQ(p.accepted, 1);
        EXPECT_EQ(p.out.size, c.end(f->bytes, at, c.otherBytes));
        EXPECT_TRUE(p.out.cut);
    }
}

// Sounds made by sox: each is found whole whatever follows it, noise from
// its start or turning to noise inside a sector included. Where other data
// lies among its clusters, a sound whose samples tell (a tone; floats, where
// random bytes give values no sound holds) ends there, cut.
TEST(TypedFileEnds, SoundsWholeAndWithOtherDataAmongTheirClusters) {
    REQUIRE_TOOL("sox");
    test::TempDir dir;
    struct Sound {
        const char* name;
        const char* args;  // of sox -n, %s: the file
        bool tells;        // other data among its clusters is told from its samples
    };
    const Sound sounds[] = {
        {"noise.wav", "-r 44100 -c 2 -b 16 %s synth 2 whitenoise", false},
        {"noise8.wav", "-r 8000 -c 1 -b 8 %s synth 3 whitenoise", false},
        {"noise24.wav", "-r 48000 -c 1 -b 24 %s synth 1 whitenoise", false},
        {"tone_then_noise.wav", "-r 44100 -c 2 -b 16 %s synth 1 sine 440 : synth 1 whitenoise", false},
        {"silence_then_noise.wav", "-r 44100 -c 1 -b 16 %s synth 1 sine 440 vol 0 : synth 1 whitenoise", false},
        {"tone24.wav", "-r 48000 -c 2 -b 24 %s synth 1 sine 300", true},
        {"tone8.wav", "-r 22050 -c 1 -b 8 %s synth 1 sine 200", true},
        {"float.wav", "-r 44100 -c 2 -e floating-point -b 32 %s synth 1 sine 440", true},
        {"float_noise.wav", "-r 44100 -c 1 -e floating-point -b 32 %s synth 1 whitenoise", true},
        {"double.wav", "-r 44100 -c 1 -e floating-point -b 64 %s synth 1 pinknoise", true},
    };
    for (const Sound& s : sounds) {
        SCOPED_TRACE(s.name);
        const std::string path = (dir.path() / s.name).string();
        std::string command = std::string("sox -n ") + s.args;
        command.replace(command.find("%s"), 2, "'" + path + "'");
        const test::CommandRun run = test::RunShell(command + " 2>&1");
        ASSERT_EQ(run.status, 0) << run.output;
        const std::vector<uint8_t> wav = test::ReadBytes(path);
        ASSERT_GT(wav.size(), 16384u);
        for (const auto& after : {OtherData(65536, 5), std::vector<uint8_t>(65536, 0)}) {
            const ProbeResult p = ProbeFile(67, DiskOf(wav, after));
            EXPECT_EQ(p.accepted, 1);
            EXPECT_EQ(p.out.size, wav.size());
            EXPECT_FALSE(p.out.cut);
        }
        if (!s.tells) continue;
        const size_t at = wav.size() / 2 / 512 * 512;
        std::vector<uint8_t> file(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(at));
        const std::vector<uint8_t> other = OtherData(4096, 29);
        file.insert(file.end(), other.begin(), other.end());
        file.insert(file.end(), wav.begin() + static_cast<std::ptrdiff_t>(at), wav.end());
        const ProbeResult p = ProbeFile(67, DiskOf(file, std::vector<uint8_t>(65536, 0)));
        EXPECT_EQ(p.accepted, 1);
        EXPECT_EQ(p.out.size, at);
        EXPECT_TRUE(p.out.cut);
    }
}

// Chunks after the sound (as editors append them: a "LIST" of text, one of
// odd length without its pad byte) are walked by their headers: the sound
// is whole; where another sound's clusters lie before them, the header is
// not where the file put it, and the file ends there, cut.
TEST(TypedFileEnds, ChunksAfterASoundAreWalked) {
    REQUIRE_TOOL("sox");
    test::TempDir dir;
    const auto make = [&](const std::string& name, const std::string& args) {
        const std::string path = (dir.path() / name).string();
        const test::CommandRun run = test::RunShell("sox -n -r 44100 -c 2 -b 16 '" + path + "' " + args + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.output;
        return test::ReadBytes(path);
    };
    std::vector<uint8_t> wav = make("tone.wav", "synth 1 sine 440");
    const std::vector<uint8_t> otherSound = make("other.wav", "synth 1 sine 1000");
    ASSERT_GT(wav.size(), 65536u);
    ASSERT_GT(otherSound.size(), 65536u);
    const auto chunk = [&](const char* id, const std::string& text, bool pad) {
        const size_t at = wav.size();
        wav.insert(wav.end(), id, id + 4);
        wav.resize(wav.size() + 4);
        bytes::PutLe32(wav, at + 4, static_cast<uint32_t>(text.size()));
        wav.insert(wav.end(), text.begin(), text.end());
        if (pad && text.size() % 2 != 0) wav.push_back(0);
        return at;
    };
    const size_t soundEnd = chunk("note", "odd", false);  // no pad byte
    // 512 bytes: read one byte late, its length is no name.
    const size_t list = chunk("LIST", "INFOICMT" + std::string(504, 'c'), true);
    bytes::PutLe32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
    {
        SCOPED_TRACE("whole");
        const ProbeResult p = ProbeFile(67, DiskOf(wav, OtherData(65536, 3)));
        EXPECT_EQ(p.accepted, 1);
        EXPECT_EQ(p.out.size, wav.size());
        EXPECT_FALSE(p.out.cut);
    }
    {
        SCOPED_TRACE("another sound's clusters before the chunks");
        const size_t at = (list - 1) / 512 * 512;
        std::vector<uint8_t> file(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(at));
        file.insert(file.end(), otherSound.begin() + 4096, otherSound.begin() + 8192);
        file.insert(file.end(), wav.begin() + static_cast<std::ptrdiff_t>(at), wav.end());
        const ProbeResult p = ProbeFile(67, DiskOf(file, std::vector<uint8_t>(65536, 0)));
        EXPECT_EQ(p.accepted, 1);
        EXPECT_EQ(p.out.size, soundEnd);  // the first chunk's header is the other sound's
        EXPECT_TRUE(p.out.cut);
    }
}

// Every small file cut at sector boundaries and damaged at random, under
// every probe that sizes by structure: none fails, hangs or reports a size
// past the end of what it was given.
TEST(TypedFileEnds, CutAndDamagedFilesStayInBounds) {
    REQUIRE_TYPED_FILES();
    const uint16_t codes[] = {14, 19, 52, 62, 66, 67, 73, 111, 128, 165};
    uint32_t seed = 91;
    for (const TypedFile& f : TypedFiles::Get().Files()) {
        if (f.bytes.size() > 320 * 1024) continue;
        for (int variant = 0; variant < 8; ++variant) {
            std::vector<uint8_t> data(f.bytes);
            if (variant % 2 == 1) {
                for (int k = 0; k < 8; ++k) {
                    seed = seed * 1664525u + 1013904223u;
                    data[seed % data.size()] ^= static_cast<uint8_t>(1u << (seed >> 29));
                }
            }
            data.resize(std::max<size_t>(1, data.size() * static_cast<size_t>(variant + 1) / 8 / 512) * 512, 0);
            const ProbeSource src = MakeBufferProbeSource(data.data(), data.size());
            for (uint16_t code : codes) {
                RawProbeContext ctx;
                ProbeOutcome out;
                OfficeProbeResult office;
                if (RunProbe(code, ctx, src, 0, out, MaxSizeOf(code), &office)) {
                    EXPECT_LE(out.size, data.size()) << f.name << " code " << code << " variant " << variant;
                }
                EXPECT_LE(office.m_nSize, data.size()) << f.name;
            }
        }
    }
}

}  // namespace
}  // namespace morvane
