// Raw recovery end to end: files of the types raw recovery sizes (made by
// the real tools, make_typed_files.py) written to a FAT32 volume with
// mkfs.fat and mtools and deleted, then carved and saved through
// scan-image. Each comes back byte for byte, documents under their own
// extension; a PNG whose chunk length was damaged is saved up to the chunk
// before it and reported partly recovered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TypedFiles.h"
#include "platform/ByteReader.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// The saved files under dir by sha256, with their paths.
std::multimap<std::string, fs::path> SavedBySha(const fs::path& dir) {
    std::multimap<std::string, fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out.emplace(Sha256OfFile(e.path()), e.path());
    return out;
}

TEST(CarveImage, DeletedFilesComeBackWholeAndACutOneIsPartlyRecovered) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    // Above and below 1 MiB, each type of the default raw search once or more.
    const char* names[] = {"pil_big.jpg", "exif_thumb.jpg", "progressive.jpg", "mpf.jpg",
                           "long.wav",    "long.mp3",       "hand.mp3",        "faststart.mp4",
                           "updated.pdf", "linearized.pdf", "writer.docx",     "zipfile.xlsx",
                           "writer.odt",  "comment.zip",    "streamed.zip",    "small.avi"};
    TempDir dir;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> whole;
    for (const char* n : names) {
        const TypedFile* f = typed.Find(n);
        ASSERT_NE(f, nullptr) << n;
        whole.emplace_back(n, f->bytes);
    }
    // One byte of the last image data chunk's length damaged.
    std::vector<uint8_t> png = typed.Find("pil_big.png")->bytes;
    size_t lastIdat = 0;
    for (size_t pos = 8; pos + 12 <= png.size(); pos += 12 + bytes::Be32(png, pos))
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) lastIdat = pos;
    ASSERT_GT(lastIdat, 0u);
    png[lastIdat + 1] = 0xFF;
    const std::vector<uint8_t> pngKept(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(lastIdat));

    const fs::path image = dir.path() / "fat32.img";
    std::string copy = "mkfs.fat -C -F 32 -s 1 -i 2024C0DE " + Quote(image.string()) + " 65536 >/dev/null 2>&1";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> written = whole;
    written.emplace_back("damaged.png", png);
    for (const auto& [name, data] : written) {
        WriteBytes(dir.path() / name, data);
        copy += " && mcopy -i " + Quote(image.string()) + " " + Quote((dir.path() / name).string()) + " ::/";
    }
    copy += " && mdel -i " + Quote(image.string());
    for (const auto& [name, data] : written) copy += " ::/" + name;
    const CommandRun made = RunShell("export MTOOLS_SKIP_CHECK=1; " + copy);
    ASSERT_EQ(made.status, 0) << made.output;

    const fs::path saved = dir.path() / "saved";
    const DriverRun scan = RunDriverBinary(SCAN_IMAGE_PATH,
                                           Quote(image.string()) + " --mode raw --save " + Quote(saved.string()));
    // Every file written, one only partly recovered.
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved " + std::to_string(written.size()) + " of " + std::to_string(written.size())),
              std::string::npos)
        << scan.err;
    EXPECT_NE(scan.err.find(" 1 partially recovered"), std::string::npos) << scan.err;

    const auto bySha = SavedBySha(saved);
    for (const auto& [name, data] : whole) {
        EXPECT_EQ(bySha.count(Sha256Hex(data)), 1u) << name << " (" << data.size() << " bytes)\n" << scan.out;
    }
    EXPECT_EQ(bySha.count(Sha256Hex(pngKept)), 1u) << "the damaged PNG up to its last whole chunk\n" << scan.out;
    // Documents under their own type; no file taken for another.
    for (const char* folder : {"\tDOCX/", "\tXLSX/", "\tODT/", "\tzip/", "\tpdf/", "\tmp3/", "\twav/", "\tmp4/"})
        EXPECT_NE(scan.out.find(folder), std::string::npos) << folder << "\n" << scan.out;
    EXPECT_EQ(scan.out.find("\tDOC/"), std::string::npos) << scan.out;
    EXPECT_EQ(bySha.size(), written.size()) << scan.out;
}

// Bytes padded with zeros to whole sectors (clusters of one sector).
std::vector<uint8_t> Padded(std::vector<uint8_t> data) {
    data.resize((data.size() + 511) / 512 * 512, 0);
    return data;
}

std::vector<uint8_t> Head(const std::vector<uint8_t>& data, size_t n) {
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size()))};
}

// One laid-out run of files on a FAT32 volume of one-sector clusters, then
// deleted: the raw scan over its free clusters and the one over every sector
// of the image (--disk) both see the files in this order.
struct Layout {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> pieces;  // as written, each padded
};

fs::path WriteLayout(const TempDir& dir, const Layout& layout) {
    std::vector<uint8_t> blob;
    for (const auto& [name, data] : layout.pieces) {
        const std::vector<uint8_t> p = Padded(data);
        blob.insert(blob.end(), p.begin(), p.end());
    }
    const fs::path image = dir.path() / "fat32.img";
    WriteBytes(dir.path() / "blob", blob);
    const std::string copy = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 1 -i 2024C0DE " + Quote(image.string()) +
                             " 65536 >/dev/null 2>&1 && mcopy -i " + Quote(image.string()) + " " +
                             Quote((dir.path() / "blob").string()) + " ::/ && mdel -i " + Quote(image.string()) +
                             " ::/blob";
    const CommandRun made = RunShell(copy);
    EXPECT_EQ(made.status, 0) << made.output;
    return image;
}

// A file that begins inside the length the file before it states (the rest
// of that one overwritten) is found too, whole; the one before it ends where
// it begins and is reported cut. Both raw scans: free clusters, and every
// sector of the disk.
TEST(CarveImage, AFileInsideAnotherFindsClaimIsFoundAndEndsThatFind) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    const auto bytesOf = [&](const char* n) {
        const TypedFile* f = typed.Find(n);
        EXPECT_NE(f, nullptr) << n;
        return f ? f->bytes : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> wav = bytesOf("long.wav"), mp3 = bytesOf("long.mp3"), mp4 = bytesOf("faststart.mp4");
    ASSERT_GT(wav.size(), 200000u);
    ASSERT_GT(mp4.size(), 100000u);
    // Cut ones: half a WAV (whole sectors), an MP3 cut at 32 KiB (its last
    // frame runs on into the next file's first sector), half an MP4.
    const std::vector<uint8_t> wavHalf = Head(wav, wav.size() / 2 / 512 * 512);
    const std::vector<uint8_t> mp3Head = Head(mp3, 32768);
    const std::vector<uint8_t> mp4Half = Head(mp4, mp4.size() / 2 / 512 * 512);
    Layout layout;
    layout.pieces = {{"wav", wavHalf},           {"jpg", bytesOf("pil_small.jpg")}, {"mp3", mp3Head},
                     {"pdf", bytesOf("writer.pdf")}, {"mp4", mp4Half},           {"png", bytesOf("pil_small.png")}};
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);

    for (const char* scope : {"", " --disk"}) {
        SCOPED_TRACE(scope[0] ? "every sector of the disk" : "the free clusters");
        const fs::path saved = dir.path() / (scope[0] ? "saved-disk" : "saved-free");
        const DriverRun scan = RunDriverBinary(
            SCAN_IMAGE_PATH, Quote(image.string()) + scope + " --mode raw --save " + Quote(saved.string()));
        EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
        EXPECT_NE(scan.err.find("Saved 6 of 6"), std::string::npos) << scan.err;
        EXPECT_NE(scan.err.find(" 3 partially recovered"), std::string::npos) << scan.err;
        const auto bySha = SavedBySha(saved);
        for (const auto& [name, data] : layout.pieces)
            EXPECT_EQ(bySha.count(Sha256Hex(data)), 1u) << name << " (" << data.size() << " bytes)\n" << scan.out;
        EXPECT_EQ(bySha.size(), 6u) << scan.out;
    }
}

// Deterministic bytes that begin no file.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// A deleted file written around a live one: on a FAT32 volume of one-sector
// clusters a live file, a hole (a deleted filler of half the file's
// sectors) and a live file of noise; the file, written next, fills the hole
// and goes on past the live file, and is deleted. The scan of the free
// clusters takes the file's data from the free clusters only: it comes back
// byte for byte, never with the live file's bytes. A picture or an MP3,
// whose structure is checked across the gap, is saved as found; a WAV,
// whose samples nothing checks, rests on the guess that the file went on in
// the next free cluster and is reported partly recovered, with the reason.
TEST(CarveImage, AFileWrittenAroundALiveFileIsCarvedFromTheFreeClusters) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mshowfat"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    struct Case {
        const char* name;
        bool confirmed;  // its structure is checked across the live file
    };
    const Case cases[] = {{"pil_small.jpg", true}, {"pil_small.png", true}, {"short.mp3", true}, {"short.wav", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TypedFile* f = typed.Find(c.name);
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t>& data = f->bytes;
        const size_t sectors = (data.size() + 511) / 512;
        ASSERT_GT(sectors, 16u);
        TempDir dir;
        const fs::path image = dir.path() / "fat32.img";
        WriteBytes(dir.path() / "first", Noise(4 * 512, 1));
        WriteBytes(dir.path() / "hole", Noise(sectors / 2 * 512, 2));
        WriteBytes(dir.path() / "live", Noise(8 * 512, 3));
        WriteBytes(dir.path() / "file", data);
        const std::string img = Quote(image.string());
        const auto at = [&](const char* n) { return Quote((dir.path() / n).string()); };
        // mtools allocates from the FSInfo sector's next-free hint (bytes
        // 492..495 of sector 1): cleared, the file takes the first free
        // clusters, the hole's.
        const CommandRun made = RunShell(
            "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 1 -i 2024C0DE " + img + " 65536 >/dev/null 2>&1" +
            " && mcopy -i " + img + " " + at("first") + " " + at("hole") + " " + at("live") + " ::/" +
            " && mdel -i " + img + " ::/hole" +
            " && printf '\\377\\377\\377\\377' | dd of=" + img + " bs=1 seek=1004 conv=notrunc 2>/dev/null" +
            " && mcopy -i " + img + " " + at("file") + " ::/ && mshowfat -i " + img + " ::/file" +
            " && mdel -i " + img + " ::/file");
        ASSERT_EQ(made.status, 0) << made.output;
        // The file lies in two pieces: the hole, then past the live file.
        ASSERT_NE(made.output.find("> <"), std::string::npos) << made.output;

        // The scan, and its saved scan loaded again (the free clusters then
        // come from the FAT the load reads), save the same.
        const fs::path scanFile = dir.path() / "scan.info";
        for (const bool loaded : {false, true}) {
            SCOPED_TRACE(loaded ? "loaded again" : "the scan");
            const fs::path saved = dir.path() / (loaded ? "loaded" : "saved");
            const std::string how = loaded ? " --load-scan " + Quote(scanFile.string())
                                           : " --mode raw --save-scan " + Quote(scanFile.string());
            const DriverRun scan = RunDriverBinary(
                SCAN_IMAGE_PATH, Quote(image.string()) + how + " --log --save " + Quote(saved.string()));
            const auto bySha = SavedBySha(saved);
            EXPECT_EQ(bySha.count(Sha256Hex(data)), 1u) << scan.out << scan.err;
            EXPECT_EQ(bySha.size(), 1u) << scan.out;
            EXPECT_NE(scan.err.find("Saved 1 of 1"), std::string::npos) << scan.err;
            if (c.confirmed) {
                EXPECT_EQ(scan.status, 0) << scan.err;
                EXPECT_EQ(scan.err.find("partially recovered"), std::string::npos) << scan.err;
            } else {
                EXPECT_EQ(scan.status, 1) << scan.err;
                EXPECT_NE(scan.err.find(" 1 partially recovered"), std::string::npos) << scan.err;
                EXPECT_NE(scan.err.find("which is in use: the file is taken to go on in the free clusters after it"),
                          std::string::npos)
                    << scan.err;
            }
        }
    }
}

// Where the structure runs into data that is not the file's, the file ends
// where its check fails and is reported partly recovered: an MP3 whose Info
// frame counts more frames than follow, an animated GIF whose blocks run
// into other data, an AVI whose movie chunks do, an MPF picture whose
// preview holds 8 KiB of other bytes, a movie whose media lies in two
// fragments with other data between them, an MP3 whose tag and frames are
// gone after its first sectors (sized by default: a guess). Whole ones beside them stay whole,
// among them a JPEG whose metadata segments were stripped (SOI, then DQT).
TEST(CarveImage, AStructureThatRunsIntoOtherDataEndsThereAndIsPartlyRecovered) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    const auto bytesOf = [&](const char* n) {
        const TypedFile* f = typed.Find(n);
        EXPECT_NE(f, nullptr) << n;
        return f ? f->bytes : std::vector<uint8_t>();
    };
    const auto half = [](const std::vector<uint8_t>& v) { return Head(v, v.size() / 2 / 512 * 512); };
    std::vector<uint8_t> mpf = bytesOf("mpf.jpg");
    ASSERT_GT(mpf.size(), 100000u);
    {
        // 8 KiB of other bytes in the middle of the preview (the last image).
        const size_t previewEoiLess = mpf.size() - 4096 - 8192;
        const std::vector<uint8_t> other = Noise(8192, 7);
        std::copy(other.begin(), other.end(), mpf.begin() + static_cast<std::ptrdiff_t>(previewEoiLess));
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> written;
        size_t whole;  // the file's own size; written is a part of it when cut
        bool cut;
    };
    const std::vector<uint8_t> mp3 = bytesOf("long.mp3"), gif = bytesOf("pil.gif"), avi = bytesOf("small.avi");
    const std::vector<uint8_t> movie = bytesOf("h264.mp4");
    const std::vector<uint8_t> cover = bytesOf("cover.mp3");
    ASSERT_GT(cover.size(), 10u);
    // Up to its cover picture (at a sector's start in the tag), which would
    // be found on its own.
    const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
    const std::vector<uint8_t> coverTag =
        Head(cover, static_cast<size_t>(std::search(cover.begin(), cover.end(), soi, soi + 3) - cover.begin()));
    const std::vector<Case> cases = {
        {"half of an MP3 (ffmpeg, Info frame)", half(mp3), mp3.size(), true},
        {"half of an animated GIF (PIL)", half(gif), gif.size(), true},
        {"half of an AVI (ffmpeg)", half(avi), avi.size(), true},
        {"an MPF picture with other bytes in its preview", mpf, mpf.size(), true},
        {"a JPEG without metadata (cjpeg, stripped)", bytesOf("bare.jpg"), 0, false},
        {"a GIF (ImageMagick)", bytesOf("magick.gif"), 0, false},
        // No frame after its tag: sized by default, a guess.
        {"an MP3 whose tag (a cover picture) and frames are gone", coverTag, cover.size(), true},
        // Last, so that no file found after it ends it: its index first, its
        // media in two fragments with other data between them.
        {"an H.264 movie in two fragments (ffmpeg, index first)", half(movie), movie.size(), true},
    };
    Layout layout;
    std::vector<size_t> at;
    size_t offset = 0;
    uint32_t seed = 1;
    for (const Case& c : cases) {
        at.push_back(offset);
        layout.pieces.emplace_back(c.name, c.written);
        layout.pieces.emplace_back("other", Noise(65536, ++seed));
        offset += Padded(c.written).size() + 65536;
    }
    layout.pieces.emplace_back("the movie's second fragment", std::vector<uint8_t>(movie.begin() + static_cast<std::ptrdiff_t>(half(movie).size()), movie.end()));
    std::vector<uint8_t> blob;
    for (const auto& piece : layout.pieces) {
        const std::vector<uint8_t> p = Padded(piece.second);
        blob.insert(blob.end(), p.begin(), p.end());
    }
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);
    const fs::path saved = dir.path() / "saved";
    const DriverRun scan =
        RunDriverBinary(SCAN_IMAGE_PATH, Quote(image.string()) + " --mode raw --save " + Quote(saved.string()));
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 8 of 8"), std::string::npos) << scan.err;
    EXPECT_NE(scan.err.find(" 6 partially recovered"), std::string::npos) << scan.err;
    std::vector<std::vector<uint8_t>> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(saved, ec))
        if (e.is_regular_file()) files.push_back(ReadBytes(e.path()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>* found = nullptr;
        for (const auto& f : files)
            if (f.size() >= 512 && std::equal(f.begin(), f.begin() + 512, blob.begin() + static_cast<std::ptrdiff_t>(at[i])))
                found = &f;
        ASSERT_NE(found, nullptr) << scan.out;
        if (!c.cut) {
            EXPECT_EQ(*found, c.written);
            continue;
        }
        // Saved up to where the check failed: what lies there, less than the
        // file's own size and not far past what of it was written.
        EXPECT_LT(found->size(), c.whole);
        EXPECT_GE(found->size(), c.written.size() / 2);
        EXPECT_LE(found->size(), Padded(c.written).size() + 65536);
        EXPECT_TRUE(std::equal(found->begin(), found->end(), blob.begin() + static_cast<std::ptrdiff_t>(at[i])));
    }
    EXPECT_EQ(files.size(), cases.size()) << scan.out;
}

// A picture a file holds (an MP3's cover, at a sector's start) is part of it:
// it neither ends that file nor is listed on its own.
TEST(CarveImage, APictureAFileHoldsDoesNotEndIt) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFile* mp3 = TypedFiles::Get().Find("cover.mp3");
    ASSERT_NE(mp3, nullptr);
    const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
    const auto cover = std::search(mp3->bytes.begin(), mp3->bytes.end(), soi, soi + 3);
    ASSERT_NE(cover, mp3->bytes.end());
    ASSERT_EQ((cover - mp3->bytes.begin()) % 512, 0);
    Layout layout;
    layout.pieces = {{"mp3", mp3->bytes}, {"other", Noise(4096, 3)}};
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);
    const fs::path saved = dir.path() / "saved";
    const DriverRun scan =
        RunDriverBinary(SCAN_IMAGE_PATH, Quote(image.string()) + " --mode raw --save " + Quote(saved.string()));
    EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 1 of 1"), std::string::npos) << scan.err;
    const auto bySha = SavedBySha(saved);
    EXPECT_EQ(bySha.count(Sha256Hex(mp3->bytes)), 1u) << scan.out;
    EXPECT_EQ(bySha.size(), 1u) << scan.out;
}

// Large media are bounded by the medium, not by their type's usual largest
// size: an MP4 whose 64-bit media box states 2.2 GB keeps what the volume
// holds of it up to the next file, and a WAV whose RIFF length states 600 MB
// keeps what the volume holds of it; both are reported cut.
TEST(CarveImage, LargeMediaAreBoundByTheMediumAndReportedCut) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    ASSERT_NE(typed.Find("faststart.mp4"), nullptr);
    ASSERT_NE(typed.Find("long.wav"), nullptr);
    // ffmpeg's movie (its index first), its media box given a 64-bit size of
    // 2.2 GB, up to 1 MiB of its media after it.
    const std::vector<uint8_t>& movie = typed.Find("faststart.mp4")->bytes;
    size_t mdat = 0;
    for (size_t pos = 0; pos + 8 <= movie.size(); pos += bytes::Be32(movie, pos)) {
        if (std::memcmp(&movie[pos + 4], "mdat", 4) == 0) {
            mdat = pos;
            break;
        }
        if (bytes::Be32(movie, pos) < 8) break;
    }
    // ffmpeg leaves an 8-byte "free" box before the media box for its
    // 64-bit header: the header takes its place, so that the sample
    // tables still place the samples where they lie.
    ASSERT_GT(mdat, 8u);
    ASSERT_EQ(std::memcmp(&movie[mdat - 8], "\0\0\0\x08" "free", 8), 0);
    std::vector<uint8_t> mp4(movie.begin(), movie.begin() + static_cast<std::ptrdiff_t>(mdat - 8));
    const uint64_t mdatSize = 2200000000ull;
    const uint8_t large[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0,
                               uint8_t(mdatSize >> 24), uint8_t(mdatSize >> 16), uint8_t(mdatSize >> 8),
                               uint8_t(mdatSize)};
    mp4.insert(mp4.end(), large, large + 16);
    const size_t media = std::min<size_t>(movie.size() - mdat - 8, 1 << 20);
    mp4.insert(mp4.end(), movie.begin() + static_cast<std::ptrdiff_t>(mdat + 8),
               movie.begin() + static_cast<std::ptrdiff_t>(mdat + 8 + media));
    // sox's WAV, its RIFF and data lengths made 600 MB.
    std::vector<uint8_t> wav = typed.Find("long.wav")->bytes;
    const uint32_t riff = 600000000u;
    for (int i = 0; i < 4; ++i) wav[4 + i] = uint8_t(riff >> (8 * i));
    const auto data = std::search(wav.begin(), wav.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, wav.end());
    const uint32_t dataBytes = riff - static_cast<uint32_t>(data - wav.begin());
    for (int i = 0; i < 4; ++i) data[4 + i] = uint8_t(dataBytes >> (8 * i));

    Layout layout;
    layout.pieces = {{"mp4", mp4}, {"wav", wav}};
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);
    const fs::path saved = dir.path() / "saved";
    const DriverRun scan =
        RunDriverBinary(SCAN_IMAGE_PATH, Quote(image.string()) + " --mode raw --save " + Quote(saved.string()));
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 2 of 2"), std::string::npos) << scan.err;
    EXPECT_NE(scan.err.find(" 2 partially recovered"), std::string::npos) << scan.err;
    std::vector<std::vector<uint8_t>> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(saved, ec))
        if (e.is_regular_file()) files.push_back(ReadBytes(e.path()));
    ASSERT_EQ(files.size(), 2u) << scan.out;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    // The movie up to the sound; the sound to the end of the volume.
    EXPECT_EQ(files[0], Padded(mp4));
    EXPECT_TRUE(std::equal(wav.begin(), wav.end(), files[1].begin()));
    EXPECT_GT(files[1].size(), 60u << 20);
}

// Box files are named by their brand, and a HEIF picture ("meta" and "mdat",
// no movie) is whole: HEIC and AVIF photos, an M4A sound, a 3GP and a
// QuickTime movie come back whole under their own extensions.
TEST(CarveImage, BoxFilesAreNamedByTheirBrandAndPicturesAreWhole) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    Layout layout;
    for (const char* name : {"magick.heic", "magick.avif", "sound.m4a", "phone.3gp", "clip.mov"}) {
        const TypedFile* f = typed.Find(name);
        ASSERT_NE(f, nullptr) << name;
        layout.pieces.emplace_back(f->extension, f->bytes);
        layout.pieces.emplace_back("other", Noise(4096, static_cast<uint32_t>(layout.pieces.size())));
    }
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);
    const fs::path saved = dir.path() / "saved";
    const DriverRun scan =
        RunDriverBinary(SCAN_IMAGE_PATH, Quote(image.string()) + " --mode raw --save " + Quote(saved.string()));
    EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 5 of 5"), std::string::npos) << scan.err;
    const auto bySha = SavedBySha(saved);
    for (const auto& [ext, data] : layout.pieces) {
        if (ext == "other") continue;
        SCOPED_TRACE(ext);
        const auto it = bySha.find(Sha256Hex(data));
        ASSERT_NE(it, bySha.end()) << scan.out;
        EXPECT_EQ(it->second.extension().string(), "." + ext);
        EXPECT_NE(scan.out.find("\t" + ext + "/"), std::string::npos) << scan.out;
    }
    EXPECT_EQ(bySha.size(), 5u) << scan.out;
}

// PDFs end at their own end: one that holds another PDF stored
// uncompressed (its "%%EOF" inside) is whole; a linearized one whose second
// half is gone keeps what is there, up to the next file, partly recovered
// (its first-page trailer ends nothing); one without a cross-reference
// table ends after its "%%EOF", partly recovered (a guess). One with no end
// at all runs over the free clusters to the volume's last, and no sector
// past the volume is read (a FAT padded to whole sectors has free entries
// past its last cluster). On a disk, a PDF with no end near the image's
// end keeps what the image holds of it, and nothing past the image is read.
TEST(CarveImage, PdfsEndAtTheirOwnEnd) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"}) REQUIRE_TOOL(tool);
    ASSERT_TRUE(fs::exists(SCAN_IMAGE_PATH)) << SCAN_IMAGE_PATH;
    REQUIRE_TYPED_FILES();
    const TypedFiles& typed = TypedFiles::Get();
    for (const char* n : {"embedded.pdf", "linearized.pdf", "simple.pdf", "pil_small.jpg", "big.pdf"})
        ASSERT_NE(typed.Find(n), nullptr) << n;
    const std::vector<uint8_t>& embedded = typed.Find("embedded.pdf")->bytes;
    const std::vector<uint8_t>& linearized = typed.Find("linearized.pdf")->bytes;
    const std::vector<uint8_t> linearHalf = Head(linearized, linearized.size() / 2 / 512 * 512);
    std::vector<uint8_t> noXref = typed.Find("simple.pdf")->bytes;
    {
        const std::string xref = "xref\n", trailer = "trailer\n<< /Size 6 /Root 1 0 R >>\n%%EOF\n";
        noXref.erase(std::search(noXref.begin(), noXref.end(), xref.begin(), xref.end()), noXref.end());
        noXref.insert(noXref.end(), trailer.begin(), trailer.end());
    }
    Layout layout;
    layout.pieces = {{"embedded", embedded},
                     {"other", Noise(4096, 5)},
                     {"linearized half", linearHalf},
                     {"jpg", typed.Find("pil_small.jpg")->bytes},
                     {"no xref", noXref},
                     {"other", Noise(65536, 6)},
                     {"no end", Head(typed.Find("big.pdf")->bytes, 100 * 512)}};
    TempDir dir;
    const fs::path image = WriteLayout(dir, layout);
    const fs::path saved = dir.path() / "saved";
    DriverRun scan = RunDriverBinary(SCAN_IMAGE_PATH,
                                     Quote(image.string()) + " --mode raw --log --save " + Quote(saved.string()));
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 5 of 5"), std::string::npos) << scan.err;
    EXPECT_NE(scan.err.find(" 3 partially recovered"), std::string::npos) << scan.err;
    // The PDF without an end runs over the free clusters to the volume's
    // last, not past it: no sector past the volume is read.
    EXPECT_EQ(scan.err.find("could not be read"), std::string::npos) << scan.err;
    const auto bySha = SavedBySha(saved);
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
             {"embedded", embedded}, {"linearized half", linearHalf}, {"jpg", layout.pieces[3].second},
             {"no xref", noXref}})
        EXPECT_EQ(bySha.count(Sha256Hex(data)), 1u) << name << " (" << data.size() << " bytes)\n" << scan.out;
    EXPECT_EQ(bySha.size(), 5u) << scan.out;
    for (const auto& [sha, path] : bySha) EXPECT_LT(fs::file_size(path), fs::file_size(image)) << path;

    // A bare disk image: half a PDF 300 sectors before its end.
    const std::vector<uint8_t>& big = typed.Find("big.pdf")->bytes;
    std::vector<uint8_t> disk(4u << 20, 0);
    const size_t at = disk.size() - 300 * 512;
    std::copy(big.begin(), big.begin() + 200 * 512, disk.begin() + static_cast<std::ptrdiff_t>(at));
    WriteBytes(dir.path() / "disk.img", disk);
    const fs::path savedDisk = dir.path() / "saved-disk";
    scan = RunDriverBinary(SCAN_IMAGE_PATH, Quote((dir.path() / "disk.img").string()) +
                                                " --disk --mode raw --log --save " + Quote(savedDisk.string()));
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Saved 1 of 1 file(s), 1 partially recovered"), std::string::npos) << scan.err;
    EXPECT_EQ(scan.err.find("nreadable"), std::string::npos) << scan.err;
    const std::vector<uint8_t> rest(disk.begin() + static_cast<std::ptrdiff_t>(at), disk.end());
    EXPECT_EQ(SavedBySha(savedDisk).count(Sha256Hex(rest)), 1u) << scan.out;
}

}  // namespace
}  // namespace morvane::test
