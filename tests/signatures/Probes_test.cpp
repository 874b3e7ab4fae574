// The format probes over sample files made at test time by make_samples.py
// (Python's standard library and byte-built layouts), placed on a small
// simulated disk; then the same files cut short and damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "device/SourceIdentity.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "signatures/HeaderList.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {
namespace {

constexpr uint64_t kLead = 3;  // sectors of noise before each sample

class Samples : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<test::TempDir>();
        const auto script = test::SourceDir() / "tests" / "signatures" / "make_samples.py";
        const std::string cmd = "python3 '" + script.string() + "' '" + s_dir->path().string() + "'";
        s_ok = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        if (!s_ok) GTEST_SKIP() << "python3 could not write the samples";
    }

    static std::vector<uint8_t> File(const std::string& name) {
        std::ifstream in(s_dir->path() / name, std::ios::binary);
        EXPECT_TRUE(in) << name;
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A disk: kLead sectors of noise, the file, zeros to the next sector and
    // tail more bytes of zeros.
    static std::vector<uint8_t> Disk(const std::vector<uint8_t>& file, size_t tail = 4096) {
        std::vector<uint8_t> d(kLead * 512);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
        d.insert(d.end(), file.begin(), file.end());
        d.resize((d.size() + 511) / 512 * 512 + tail, 0);
        return d;
    }

    static std::unique_ptr<test::TempDir> s_dir;
    static bool s_ok;
};
std::unique_ptr<test::TempDir> Samples::s_dir;
bool Samples::s_ok = false;

struct Case {
    const char* file;
    uint16_t typeCode;
    bool accept;
    int64_t size;          // -1: the file's length
    const char16_t* name;  // nullptr: not checked
};

TEST_F(Samples, ProbesSizeAndNameEachFormat) {
    const Case cases[] = {
        {"photo.png", 19, true, -1, u"(5-3-2012 14-22-10)Camera X(40x30)"},
        {"plain.png", 19, true, -1, u"(17x9)"},
        // A PNG ends at its IEND, whatever chunks follow the image data.
        {"text_after_idat.png", 19, true, -1, u"(8x8)"},
        {"ztxt_after_idat.png", 19, true, -1, u"(8x8)"},
        {"itxt_after_idat.png", 19, true, -1, u"(8x8)"},
        {"exif.jpg", 14, true, -1, u"(5-3-2012 14-22-12)Maker Model 1(3888x2592)"},
        {"jfif.jpg", 14, true, -1, u"(640x480)"},
        {"image.bmp", 17, true, 2054, u"(33x20)"},
        {"no_image_size.bmp", 17, true, 2054, u"(33x20)"},
        {"no_sizes.bmp", 17, true, 246, u"(16x4)"},
        {"top_down.bmp", 17, true, -1, u"(12x7)"},
        {"wide.bmp", 17, true, -1, u""},
        {"anim.gif", 18, true, -1, u"(10x8)"},
        {"no_table.gif", 18, true, -1, u"(10x8)"},
        {"image_le.tif", 15, true, -1, u"(1-2-2011 3-4-6)CamModel(16x8)"},
        {"image_be.tif", 16, true, -1, u"(1-2-2011 3-4-6)CamModel(16x8)"},
        {"strips.tif", 15, true, -1, nullptr},
        {"docname.tif", 15, true, -1, u"(1-2-2011 3-4-6)CamModel(16x8)"},
        {"dng.tif", 15, false, 0, nullptr},
        {"subifd.tif", 15, false, 0, nullptr},
        {"subifd_iptc.tif", 15, true, -1, nullptr},
        {"stored.zip", 52, true, -1, nullptr},
        {"doc.docx", 52, false, 0, nullptr},
        {"book.xlsx", 52, false, 0, nullptr},
        {"deck.pptx", 52, false, 0, nullptr},
        {"sound.au", 57, true, 1024, nullptr},
        {"unknown_size.au", 57, false, 0, nullptr},
        {"movie.avi", 165, true, -1, nullptr},
        {"bad_first.avi", 165, false, 0, nullptr},
        {"archive.rar", 48, true, -1, nullptr},
        {"upper.html", 139, true, -1, nullptr},
        {"lower.html", 140, true, -1, nullptr},
        {"bare.html", 141, true, -1, nullptr},
        {"mixed.html", 139, false, 0, nullptr},
        // Wrong format for the probe.
        {"photo.png", 14, false, 0, nullptr},
        {"exif.jpg", 19, false, 0, nullptr},
        {"movie.avi", 48, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.typeCode));
        const auto file = File(c.file);
        const auto disk = Disk(file);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        RawProbeContext ctx;
        ProbeOutcome out;
        const int r = RunProbe(c.typeCode, ctx, src, kLead, out, 1 << 20, nullptr);
        EXPECT_EQ(r, c.accept ? 1 : 0);
        if (!c.accept || !r) continue;
        EXPECT_EQ(out.size, c.size < 0 ? file.size() : static_cast<uint64_t>(c.size));
        if (c.name) {
            EXPECT_EQ(out.name, c.name);
        }
    }
}

TEST_F(Samples, JpegDateBecomesDosTime) {
    const auto disk = Disk(File("exif.jpg"));
    const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
    RawProbeContext ctx;
    ProbeOutcome out;
    ASSERT_EQ(ProbeJpegFile(ctx, src, kLead, out), 1);
    EXPECT_EQ(out.skipFlag, 1);
    ASSERT_TRUE(out.hasTime);
    EXPECT_EQ(out.dosDate, ((2012 - 1980) << 9) | (5 << 5) | 3);
    EXPECT_EQ(out.dosTime, (14 << 11) | (22 << 5) | (11 / 2));  // two-second steps
}

TEST_F(Samples, ZipEdges) {
    RawProbeContext ctx;
    {
        // Ends with its end-of-central-directory record and the comment
        // that record counts.
        const auto file = File("archive.zip");
        const auto disk = Disk(file);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        ProbeOutcome out;
        ASSERT_EQ(ProbeZipFile(ctx, src, kLead, out, 0), 1);
        EXPECT_EQ(out.size, file.size());
        EXPECT_FALSE(out.cut);
    }
    {
        // Sizes after the data from the first header on: the end record is
        // searched for; the entry's maximum size bounds the search.
        const auto file = File("streamed.zip");
        const auto disk = Disk(file, 8192);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        ProbeOutcome out;
        ASSERT_EQ(ProbeZipFile(ctx, src, kLead, out, 1u << 30), 1);
        EXPECT_EQ(out.size, file.size());
        ASSERT_EQ(ProbeZipFile(ctx, src, kLead, out, file.size() / 2), 1);
        EXPECT_EQ(out.size, 0u);
        EXPECT_TRUE(out.cut);
    }
    {
        // Entries of one archive followed by another archive whole: no end
        // record closes the first one's entries, so it has no end of its
        // own (the engine sizes it) and is cut.
        auto stored = File("stored.zip");
        const auto streamed = File("streamed.zip");
        const size_t cd = static_cast<size_t>(stored[stored.size() - 6]) | (stored[stored.size() - 5] << 8);
        stored.resize(cd);
        stored.insert(stored.end(), streamed.begin(), streamed.end());
        const auto disk = Disk(stored);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        ProbeOutcome out;
        ASSERT_EQ(ProbeZipFile(ctx, src, kLead, out, 1 << 20), 1);
        EXPECT_EQ(out.size, 0u);
        EXPECT_TRUE(out.cut);
    }
}

TEST_F(Samples, OfficeKindsSizesAndStatus) {
    struct OfficeCase {
        const char* file;
        uint8_t kind;
        uint32_t status;
        int64_t size;  // -1: file length
    };
    const OfficeCase cases[] = {
        {"word.doc", OFFICE_KIND_WORD, OFFICE_STATUS_COMPLETE, 5632},
        {"book.xls", OFFICE_KIND_EXCEL, OFFICE_STATUS_COMPLETE, 5632},
        {"deck.ppt", OFFICE_KIND_POWERPOINT, OFFICE_STATUS_COMPLETE, 5632},
        {"pub.pub", OFFICE_KIND_PUBLISHER, OFFICE_STATUS_COMPLETE, 5632},
        {"shift12.doc", OFFICE_KIND_NONE, OFFICE_STATUS_BROKEN, 0},
        {"noroot.doc", OFFICE_KIND_NONE, OFFICE_STATUS_BROKEN, 0},
        {"doc.docx", OFFICE_KIND_WORD, OFFICE_STATUS_COMPLETE, -1},
        {"book.xlsx", OFFICE_KIND_EXCEL, OFFICE_STATUS_COMPLETE, -1},
        {"deck.pptx", OFFICE_KIND_POWERPOINT, OFFICE_STATUS_COMPLETE, -1},
        {"stored.zip", OFFICE_KIND_ZIP, OFFICE_STATUS_COMPLETE, -1},
        {"sound.au", OFFICE_KIND_NONE, OFFICE_STATUS_BROKEN, 0},
    };
    for (const OfficeCase& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = File(c.file);
        const auto disk = Disk(file);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        RawProbeContext ctx;
        OfficeProbeResult r;
        ProbeOfficeFile(ctx, src, kLead, r);
        EXPECT_EQ(r.m_nKind, c.kind);
        EXPECT_EQ(r.m_nStatus, c.status);
        EXPECT_EQ(r.m_nSize, c.size < 0 ? file.size() : static_cast<uint64_t>(c.size));
        EXPECT_TRUE(ctx.m_arrFatSectors.empty());
    }
    OfficeProbeResult r;
    r.m_nKind = OFFICE_KIND_EXCEL;
    r.m_nStatus = 1;
    EXPECT_EQ(std::u16string(OfficeExtension(r)), u"XLS");
    r.m_nStatus = 0;
    EXPECT_EQ(OfficeExtension(r), nullptr);
}

// A PNG whose tail is damaged ends after its last whole chunk; one whose
// image data does not begin within 10 MiB is no PNG.
TEST_F(Samples, PngDamagedTailAndSearchLimit) {
    {
        auto file = File("text_after_idat.png");
        // The tEXt chunk after the image data: overwrite its type.
        size_t text = 0;
        for (size_t i = 4; i + 4 <= file.size(); ++i) {
            if (std::memcmp(file.data() + i, "tEXt", 4) == 0) text = i;
        }
        ASSERT_GT(text, 0u);
        file[text] = 0xFF;
        const auto disk = Disk(file);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        RawProbeContext ctx;
        ProbeOutcome out;
        ASSERT_EQ(ProbePngFile(ctx, src, kLead, out), 1);
        EXPECT_EQ(out.size, text - 4);
    }
    {
        // No image data within the first 10 MiB.
        std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
        file.resize(11u << 20, 0x20);
        const auto disk = Disk(file);
        const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
        RawProbeContext ctx;
        ProbeOutcome out;
        EXPECT_EQ(ProbePngFile(ctx, src, kLead, out), 0);
    }
}

TEST(ProbeEdges, BmpBoundAndAbort) {
    std::vector<uint8_t> bmp(512 * 8, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(10, 54);
    put32(14, 40);
    put32(18, 100);
    put32(22, 100);
    put32(34, 52428801 - 54);  // 1 byte over the 50 MiB bound
    std::vector<uint8_t> disk(bmp);
    disk.resize(60u << 20, 0);
    ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
    RawProbeContext ctx;
    ProbeOutcome out;
    EXPECT_EQ(ProbeBmpFile(ctx, src, 0, out), 0);
    put32(34, 52428800 - 54);
    std::copy(bmp.begin(), bmp.end(), disk.begin());
    EXPECT_EQ(ProbeBmpFile(ctx, src, 0, out), 1);
    EXPECT_EQ(out.size, 52428800u);

    // The stop flag: the AU probe refuses without reading.
    std::atomic<int> abort{1};
    int reads = 0;
    ProbeSource counting;
    counting.abort = &abort;
    counting.read = [&](uint64_t, uint8_t* b, uint32_t n) {
        ++reads;
        std::memset(b, 0, n);
        std::memcpy(b, ".snd", 4);
        return true;
    };
    EXPECT_EQ(ProbeAuFile(ctx, counting, 0, out), 0);
    EXPECT_EQ(reads, 0);
}

TEST(ProbeHelpers, DatesNamesAndDigits) {
    int f[6];
    ASSERT_TRUE(SplitDateTimeString("2012:05:03 14:22:10", f));
    EXPECT_EQ(f[0], 2012);
    EXPECT_EQ(f[5], 10);
    EXPECT_FALSE(SplitDateTimeString("2012:05:03", f));
    EXPECT_FALSE(SplitDateTimeString("Sat, 03 May 2012 14:22:10", f));
    ProbeOutcome t;
    // An impossible date still names the picture but sets no time.
    EXPECT_EQ(BuildPictureName("2012:13:40 10:00:00", "", 0, 0, &t), u"(13-40-2012 10-0-0)");
    EXPECT_FALSE(t.hasTime);
    EXPECT_EQ(BuildPictureName("", "  Text \x01here ", 9999, 1, &t), u"Text  here(9999x1)");
    EXPECT_EQ(BuildPictureName("", "", 0, 5, &t), u"");
    EXPECT_EQ(FormatBinaryDigits(0x87), "10000111");
    EXPECT_EQ(FormatBinaryDigits(0), "0");
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadU32Endian(b, 1), 0x01020304u);
    EXPECT_EQ(ReadU32Endian(b, 0), 0x04030201u);
    EXPECT_EQ(ReadU16Endian(b, 1), 0x0102u);
}

// Every sample cut at every sector boundary and damaged at random: no probe
// may fail, hang or report a size past the end of what it was given.
TEST_F(Samples, TruncatedAndCorruptedInputsStayInBounds) {
    const char* files[] = {"photo.png",    "exif.jpg",    "jfif.jpg",    "image.bmp", "anim.gif",
                           "image_le.tif", "strips.tif",  "archive.zip", "doc.docx",  "sound.au",
                           "movie.avi",    "archive.rar", "word.doc",    "upper.html"};
    const uint16_t codes[] = {14, 15, 17, 18, 19, 48, 52, 57, 113, 139, 165};
    uint32_t seed = 99;
    for (const char* name : files) {
        const auto file = File(name);
        for (int variant = 0; variant < 24; ++variant) {
            std::vector<uint8_t> data(file);
            if (variant % 2 == 1) {
                for (int k = 0; k < 8; ++k) {
                    seed = seed * 1664525u + 1013904223u;
                    data[seed % data.size()] ^= static_cast<uint8_t>(1u << (seed >> 29));
                }
            }
            // Cut: whole sectors only, so the source really ends there.
            const size_t sectors = std::max<size_t>(1,
                                                    (data.size() * static_cast<size_t>(variant % 12 + 1) / 12) / 512);
            data.resize(sectors * 512, 0);
            const ProbeSource src = MakeBufferProbeSource(data.data(), data.size());
            for (uint16_t code : codes) {
                RawProbeContext ctx;
                ProbeOutcome out;
                OfficeProbeResult office;
                if (RunProbe(code, ctx, src, 0, out, 1u << 30, &office)) {
                    EXPECT_LE(out.size, data.size()) << name << " code " << code << " variant " << variant;
                }
                EXPECT_LE(office.m_nSize, data.size()) << name;
            }
        }
    }
}

TEST_F(Samples, EntryPointReadsAnImageAndFillsTheFoundItem) {
    const auto disk = Disk(File("exif.jpg"));
    const auto path = s_dir->path() / "disk.img";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    }
    // The probes read an image volume's file, bounded by its length.
    VolumePlacement image;
    image.source.fromImage = true;
    image.source.imagePath = path.string();
    const auto volume = OpenVolume(image, nullptr);
    EXPECT_EQ(volume->ForProbes().SectorCount(), disk.size() / 512);
    const ProbeDrive drive{&volume->ForProbes(), nullptr};
    RawProbeContext ctx;
    FoundItem item{};
    uint8_t skip = 7;
    ASSERT_EQ(ProbeJpegFile(drive, ctx, item, kLead, skip), 1);
    EXPECT_EQ(skip, 1);
    EXPECT_EQ(uint64_t{item.size}, File("exif.jpg").size());
    EXPECT_EQ(ModifiedHigh(item), ((2012u - 1980u) << 9) | (5u << 5) | 3u);
    EXPECT_EQ(ModifiedLow(item), (14u << 11) | (22u << 5) | 5u);
    EXPECT_EQ(ctx.m_strProbeName, u"(5-3-2012 14-22-12)Maker Model 1(3888x2592)");

    // A start past the image's end: rejected, and the name is cleared.
    FoundItem other{};
    EXPECT_EQ(RunProbe(drive, ctx, 14, other, disk.size() / 512 + 10, 0, nullptr), 0);
    EXPECT_TRUE(ctx.m_strProbeName.empty());
    EXPECT_EQ(other.size, 0u);

    // A read past the image's end fails.
    uint8_t buf[1024];
    EXPECT_EQ(ProbeReadSectors(drive, buf, 1024, disk.size() / 512 - 1), 0);

    // An image that cannot be opened reads nothing and has no size.
    image.source.imagePath = (s_dir->path() / "absent.img").string();
    const auto missing = OpenVolume(image, nullptr);
    EXPECT_EQ(missing->ForProbes().SectorCount(), 0u);
    EXPECT_EQ(ProbeReadSectors(ProbeDrive{&missing->ForProbes(), nullptr}, buf, 512, 0), 0);
}

// An engine's probes read ahead a window of sectors: a sector of it that
// cannot be read costs the find nothing when it lies past the file, and is
// counted once, alone; one inside the file stops the find, counted alone.
// Walking up to the bad sector a few bytes a sector asks the disk about
// once a sector, not a split of the failed window again each time.
class CountedReads final : public BlockSource {
public:
    explicit CountedReads(std::shared_ptr<BlockSource> inner) : m_inner(std::move(inner)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        ++requests;
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint64_t requests = 0;

private:
    std::shared_ptr<BlockSource> m_inner;
};

struct ProbeDisk {
    ProbeDisk(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t bad) {
        reads = std::make_shared<CountedReads>(std::make_shared<test::UnreadableSectors>(
            std::make_shared<MemoryBlockSource>(std::move(bytes)), test::UnreadableSectors::Ranges{{bad, bad + 1}}));
        VolumePlacement p;
        p.source.driveByte = 0x80;
        ctx.SetVolume(OpenVolume(p, [r = reads](uint8_t) -> std::shared_ptr<BlockSource> { return r; }));
    }
    std::shared_ptr<CountedReads> reads;
    EngineContext ctx{EngineKind::Fat};
};

TEST_F(Samples, AnUnreadableSectorInTheReadAheadIsCountedAloneAndCostsOnlyItself) {
    const std::vector<uint8_t> file = File("plain.png");
    ASSERT_FALSE(file.empty());
    const auto disk = std::make_shared<std::vector<uint8_t>>(Disk(file, 2u << 20));
    const uint64_t fileSectors = (file.size() + 511) / 512;
    const struct {
        const char* what;
        uint64_t bad;
        int accepted;
    } cases[] = {{"past the file", kLead + fileSectors + 40, 1}, {"inside the file", kLead, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeDisk d(disk, c.bad);
        RawProbeContext probe;
        FoundItem item{};
        EXPECT_EQ(ProbePngFile(ProbeDrive{&d.ctx.ProbeReads(), nullptr}, probe, item, kLead), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(item.size, file.size());
        }
        EXPECT_EQ(d.ctx.UnreadableSectors(), 1u);
    }
    // A walk of 1 000 sectors in front of a bad one.
    constexpr uint64_t kBad = 1000;
    ProbeDisk d(disk, kBad);
    RawProbeContext probe;
    const ProbeSource src = MakeProbeSource(probe, ProbeDrive{&d.ctx.ProbeReads(), nullptr});
    probe::ProbeCursor cursor(src, 0, 2048 * 512);
    for (uint64_t s = 0; s < kBad; ++s) {
        const uint8_t* at = cursor.At(s * 512 + 100, 16);
        ASSERT_NE(at, nullptr) << s;
        ASSERT_EQ(*at, (*disk)[s * 512 + 100]) << s;
    }
    EXPECT_EQ(cursor.At(kBad * 512, 16), nullptr);
    EXPECT_EQ(d.ctx.UnreadableSectors(), 1u);
    EXPECT_LE(d.reads->requests, kBad + 64);
}
}  // namespace
}  // namespace morvane
