// The audio and video viewer: its kinds of files, the movie's rectangle, the
// sample copy, and the viewer in the preview pane over a FAT volume made at
// test time and scanned in-process (a short tone, a 5 MiB WAV, random bytes
// named .mp3, a MIDI file named in upper case, a small uncompressed AVI).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../save/SaveTestSupport.h"
#include "FileBytes.h"
#include "PreviewVolume.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/preview/MediaViewer.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "preview/PreviewClass.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

void GrabMedia(QWidget* w, const std::string& name) { test::SaveScreenGrab(w, "preview-media-" + name); }

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A mono 16-bit PCM WAV of a 440 Hz tone at 8000 samples a second.
std::vector<uint8_t> ToneWav(uint32_t samples) {
    std::vector<uint8_t> b;
    PutTag(b, "RIFF");
    Put32(b, 36 + samples * 2);
    PutTag(b, "WAVE");
    PutTag(b, "fmt ");
    Put32(b, 16);
    Put16(b, 1);  // PCM
    Put16(b, 1);
    Put32(b, 8000);
    Put32(b, 16000);
    Put16(b, 2);
    Put16(b, 16);
    PutTag(b, "data");
    Put32(b, samples * 2);
    for (uint32_t i = 0; i < samples; ++i)
        Put16(b, static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * 3.14159265 * 440 / 8000))));
    return b;
}

// Bytes of a fixed seed that no decoder takes for media.
std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 0x2545F491;
    for (uint8_t& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<uint8_t>(x >> 11);
        if (c == 0xFF) c = 0x7F;  // no MPEG frame sync
    }
    return b;
}

// A MIDI file of one track with one note.
std::vector<uint8_t> SmallMidi() {
    const std::vector<uint8_t> track = {0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    std::vector<uint8_t> b = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60, 'M', 'T', 'r', 'k', 0, 0, 0};
    b.push_back(static_cast<uint8_t>(track.size()));
    b.insert(b.end(), track.begin(), track.end());
    return b;
}

// An uncompressed AVI of `frames` frames of width x height, 24-bit, 10 a second.
std::vector<uint8_t> SmallAvi(uint32_t width, uint32_t height, uint32_t frames) {
    const uint32_t frameBytes = width * height * 3;
    std::vector<uint8_t> strl;
    PutTag(strl, "strh");
    Put32(strl, 56);
    PutTag(strl, "vids");
    PutTag(strl, "DIB ");
    Put32(strl, 0);   // flags
    Put16(strl, 0);   // priority
    Put16(strl, 0);   // language
    Put32(strl, 0);   // initial frames
    Put32(strl, 1);   // scale
    Put32(strl, 10);  // rate: frames a second
    Put32(strl, 0);   // start
    Put32(strl, frames);
    Put32(strl, frameBytes);
    Put32(strl, 0xFFFFFFFF);  // quality
    Put32(strl, 0);           // sample size
    Put16(strl, 0), Put16(strl, 0), Put16(strl, static_cast<uint16_t>(width)),
        Put16(strl, static_cast<uint16_t>(height));
    PutTag(strl, "strf");
    Put32(strl, 40);
    Put32(strl, 40);
    Put32(strl, width);
    Put32(strl, height);
    Put16(strl, 1);
    Put16(strl, 24);
    Put32(strl, 0);
    Put32(strl, frameBytes);
    for (int i = 0; i < 4; ++i) Put32(strl, 0);

    std::vector<uint8_t> hdrl;
    PutTag(hdrl, "avih");
    Put32(hdrl, 56);
    Put32(hdrl, 100000);  // microseconds a frame
    Put32(hdrl, frameBytes * 10);
    Put32(hdrl, 0);
    Put32(hdrl, 0x10);  // has an index
    Put32(hdrl, frames);
    Put32(hdrl, 0);
    Put32(hdrl, 1);
    Put32(hdrl, frameBytes);
    Put32(hdrl, width);
    Put32(hdrl, height);
    for (int i = 0; i < 4; ++i) Put32(hdrl, 0);
    PutTag(hdrl, "LIST");
    Put32(hdrl, static_cast<uint32_t>(4 + strl.size()));
    PutTag(hdrl, "strl");
    hdrl.insert(hdrl.end(), strl.begin(), strl.end());

    std::vector<uint8_t> movi, idx;
    PutTag(movi, "movi");
    for (uint32_t f = 0; f < frames; ++f) {
        PutTag(idx, "00db");
        Put32(idx, 0x10);
        Put32(idx, static_cast<uint32_t>(movi.size()));
        Put32(idx, frameBytes);
        PutTag(movi, "00db");
        Put32(movi, frameBytes);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                movi.push_back(static_cast<uint8_t>(x * 255 / width));  // blue grows to the right
                movi.push_back(static_cast<uint8_t>(y * 255 / height));
                movi.push_back(0xC0);
            }
    }

    std::vector<uint8_t> b;
    PutTag(b, "RIFF");
    Put32(b, 0);
    PutTag(b, "AVI ");
    PutTag(b, "LIST");
    Put32(b, static_cast<uint32_t>(4 + hdrl.size()));
    PutTag(b, "hdrl");
    b.insert(b.end(), hdrl.begin(), hdrl.end());
    PutTag(b, "LIST");
    Put32(b, static_cast<uint32_t>(movi.size()));
    b.insert(b.end(), movi.begin(), movi.end());
    PutTag(b, "idx1");
    Put32(b, static_cast<uint32_t>(idx.size()));
    b.insert(b.end(), idx.begin(), idx.end());
    const auto riff = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

// The names of what the previews' temporary folder holds.
std::vector<std::string> MediaTempEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(PreviewTempFolder(), ec)) names.push_back(e.path().string());
    return names;
}

TEST(MediaKinds, ExtensionsOfTheKindsInAnyCase) {
    struct Case {
        std::u16string extension;
        bool known, video;
        std::u16string sampleExtension;
    } cases[] = {
        {u"avi", true, true, u".avi"},    {u"ASF", true, true, u".asf"},   {u"WMV", true, true, u".wmv"},
        {u"mpg", true, true, u".mpg"},    {u"MPeG", true, true, u".mpeg"}, {u"mp3", true, false, u".mp3"},
        {u"WAV", true, false, u".wav"},   {u"au", true, false, u".au"},    {u"wma", true, false, u".wma"},
        {u"MIDI", true, false, u".midi"}, {u"MID", true, false, u".mid"},  {u"rmi", true, false, u".rmi"},
        {u"mp4", false, false, u""},      {u"", false, false, u""},        {u"wav.", false, false, u""},
        {u"mi", false, false, u""},
    };
    for (const Case& c : cases) {
        const std::optional<MediaKind> kind = MediaKindOf(c.extension);
        const std::string shown = QString::fromStdU16String(c.extension).toStdString();
        ASSERT_EQ(kind.has_value(), c.known) << shown;
        if (!kind) continue;
        EXPECT_EQ(kind->video, c.video) << shown;
        EXPECT_EQ(kind->sampleSize, c.video ? 3145728u : 1048576u) << shown;
        EXPECT_EQ(std::u16string(kind->extension), c.sampleExtension) << shown;
    }
}

TEST(MediaDestRect, NaturalSizeWhenItFitsElseTheAspectKept) {
    struct Case {
        int viewW, viewH, movieW, movieH;
        MediaRect expected;
    } cases[] = {
        {640, 360, 320, 240, {160, 60, 320, 240}},  // fits: natural size, centred
        {640, 480, 1280, 720, {0, 60, 640, 360}},   // wider than the view: full width
        {640, 480, 480, 640, {140, 0, 360, 480}},   // taller than the view: full height
        {640, 360, 640, 360, {0, 0, 640, 360}},     // exactly the view: not "inside", fitted
        {640, 480, 639, 479, {0, 0, 639, 479}},     // one pixel less each way: natural
        {641, 480, 640, 100, {0, 190, 640, 100}},   // one pixel narrower than the view: natural
        {640, 480, 640, 100, {0, 190, 640, 100}},   // as wide as the view: fitted at full width
        {101, 101, 200, 100, {0, 25, 101, 50}},     // halves truncated
        {640, 480, 0, 0, {0, 0, 640, 480}},         // no size known yet: the whole view
        {0, 0, 320, 240, {0, 0, 0, 0}},             // a view of no size
    };
    for (const Case& c : cases)
        EXPECT_EQ(MediaDestRect(c.viewW, c.viewH, c.movieW, c.movieH), c.expected)
            << c.movieW << "x" << c.movieH << " in " << c.viewW << "x" << c.viewH;
}

// A source whose reads fail from a byte on.
class FailingSource : public PreviewByteSource {
public:
    FailingSource(uint64_t size, uint64_t failFrom) : m_size(size), m_failFrom(failFrom) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* buffer, size_t count) override {
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(offset + i);
        return offset + count <= m_failFrom;
    }
private:
    uint64_t m_size, m_failFrom;
};

TEST(MediaSample, CopiesTheFirstBytesUpToTheSampleOrTheFileEnd) {
    test::TempDir dir;
    struct Case {
        uint64_t size, sampleSize, failFrom, expected;
    } cases[] = {
        {2000, 1048576, UINT64_MAX, 2000},         // a short file: its bytes, not padded to 2048
        {5u << 20, 1048576, UINT64_MAX, 1048576},  // a long one: the sample size
        {1024, 1048576, UINT64_MAX, 1024},
        {3000, 2500, UINT64_MAX, 2500},  // a sample size between blocks: cut there
        {0, 1048576, UINT64_MAX, 0},
        {10000, 1048576, 5000, 4096},  // the read of 4096..5119 fails: four whole blocks
        {10000, 1048576, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        PreviewFileInfo info;
        info.llSize = c.size;
        info.source = std::make_shared<FailingSource>(c.size, c.failFrom);
        const fs::path target = dir.path() / ("sample" + std::to_string(n++));
        const std::optional<uint64_t> written = CopyMediaSample(info, c.sampleSize, target);
        ASSERT_TRUE(written) << c.size;
        EXPECT_EQ(*written, c.expected) << c.size;
        const std::vector<uint8_t> bytes = test::ReadBytes(target);
        ASSERT_EQ(bytes.size(), c.expected) << c.size;
        for (size_t i = 0; i < bytes.size(); i += 997) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // An existing name (or a link put in its place) is not written through.
    PreviewFileInfo info = MemoryPreviewFile({1, 2, 3});
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    EXPECT_FALSE(CopyMediaSample(info, 1048576, dir.path() / "link"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    EXPECT_FALSE(CopyMediaSample(info, 1048576, dir.path() / "sample0"));
}

TEST(MediaViewer, RefusesWhatItDoesNotPlayAndLeavesNoSample) {
    AppState app;
    CMediaViewer viewer(app);
    viewer.resize(400, 200);
    const std::vector<uint8_t> tone = ToneWav(800);
    struct Case {
        std::u16string extension;
        int inlineData;
        bool withSource;
    } cases[] = {
        {u"mp4", 0, true},  // not a media kind
        {u"txt", 0, true},
        {u"wav", 1, true},   // data kept inside a file record
        {u"wav", 0, false},  // nothing to read from
    };
    for (const Case& c : cases) {
        PreviewFileInfo info = MemoryPreviewFile(tone);
        info.nInlineData = c.inlineData;
        if (!c.withSource) info.source.reset();
        EXPECT_FALSE(viewer.ShowFile(info, u"tone." + c.extension, c.extension))
            << QString::fromStdU16String(c.extension).toStdString() << " " << c.inlineData;
        EXPECT_EQ(viewer.Player(), nullptr);
        EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
    }
}

// What the tests expect of the volume's files, made once.
struct MediaVolume {
    fs::path image;
    std::vector<uint8_t> tone, big;
    std::string failure;
};

MediaVolume MakeMediaVolume(const fs::path& dir) {
    MediaVolume v;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    v.tone = ToneWav(8000);                                  // one second
    v.big = ToneWav(static_cast<uint32_t>((5u << 20) / 2));  // 5 MiB of samples
    test::WriteBytes(files / "tone.wav", v.tone);
    test::WriteBytes(files / "big.wav", v.big);
    test::WriteBytes(files / "noise.mp3", Noise(40000));
    test::WriteBytes(files / "TONE.MID", SmallMidi());
    test::WriteBytes(files / "clip.avi", SmallAvi(320, 240, 5));
    v.image = dir / "media.img";
    if (std::string why = test::MakeFatImage(v.image, "MEDIA", files,
                                             {"tone.wav", "big.wav", "noise.mp3", "TONE.MID", "clip.avi"});
        !why.empty())
        return v.failure = why, v;
    return v;
}

// Skips a check that plays media when no Qt multimedia backend can be
// created on this machine; under CI the backend is expected.
#define REQUIRE_MEDIA_BACKEND()                                                                      \
    do {                                                                                             \
        if (!MediaBackendPresent() || !QMediaPlayer().isAvailable()) {                               \
            if (test::UnderCi()) FAIL() << "no Qt multimedia backend under CI";                      \
            GTEST_SKIP() << "no Qt multimedia backend can be created here: the player is not tried"; \
        }                                                                                            \
    } while (0)

class MediaPaneTest : public test::PreviewVolumeTest<MediaVolume, MakeMediaVolume> {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkfs.vfat");
        REQUIRE_TOOL("mcopy");
        OpenPane(640, 320);
        if (HasFatalFailure()) return;
        RegisterMediaViewer();
    }

    void TearDown() override {
        ClosePane();
        RegisterPreviewViewer(PREVIEW_MEDIA, nullptr);
    }

    CMediaViewer* Viewer() const { return pane->ViewerHost()->findChild<CMediaViewer*>(); }
    // Waits until the player has loaded the file (true) or the pane has
    // given up on it (false).
    bool WaitForLoad() {
        (void)QTest::qWaitFor(
            [&] { return pane->CurrentView() != CPreviewPane::View::Viewer || (Viewer() && Viewer()->Loaded()); },
            10000);
        return pane->CurrentView() == CPreviewPane::View::Viewer && Viewer() && Viewer()->Loaded();
    }
};

// The player loads in the background: ShowPreview returns without running
// an event loop of its own (a timer of the window does not tick inside it),
// and the outcome comes after.
TEST_F(MediaPaneTest, LoadingWaitsInNoEventLoopOfItsOwn) {
    REQUIRE_MEDIA_BACKEND();
    struct Case {
        const char16_t* name;
        CPreviewPane::View outcome;
    } cases[] = {{u"tone.wav", CPreviewPane::View::Viewer}, {u"noise.mp3", CPreviewPane::View::Hex}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.name).toStdString());
        int ticks = 0;
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start();
        ASSERT_TRUE(pane->ShowPreview(File(c.name)));
        EXPECT_EQ(ticks, 0) << "ShowPreview ran an event loop of its own";
        EXPECT_EQ(WaitForLoad(), c.outcome == CPreviewPane::View::Viewer);
        EXPECT_EQ(pane->CurrentView(), c.outcome);
        EXPECT_GT(ticks, 0);
        pane->ClosePreview();
        EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
    }
}

TEST_F(MediaPaneTest, ToneIsPlayedFromItsSampleAndTheSampleGoesOnClose) {
    REQUIRE_MEDIA_BACKEND();
    ASSERT_TRUE(pane->ShowPreview(File(u"tone.wav")));
    ASSERT_TRUE(WaitForLoad()) << "the tone was not loaded by the player";
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    CMediaViewer* viewer = Viewer();
    ASSERT_NE(viewer, nullptr);
    const QMediaPlayer::MediaStatus status = viewer->Player()->mediaStatus();
    EXPECT_TRUE(status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
                status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia)
        << status;
    const fs::path sample = viewer->SamplePath();
    EXPECT_EQ(sample.filename(), "Sample.wav");
    EXPECT_EQ(sample.parent_path().parent_path(), PreviewTempFolder());
    EXPECT_EQ(test::ReadBytes(sample), Made().tone);
    EXPECT_EQ(fs::status(sample.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(viewer->Video(), nullptr);
    ASSERT_NE(viewer->Status(), nullptr);
    EXPECT_EQ(viewer->Status()->text(), QStringLiteral("tone.wav"));
    EXPECT_TRUE(viewer->Status()->isVisible());
    GrabMedia(pane.get(), "audio");

    // The button stops and plays again, as its text says.
    QPushButton* button = viewer->PlayButton();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->Player()->playbackState() == QMediaPlayer::PlayingState; }, 3000));
    EXPECT_EQ(button->text(), QStringLiteral("Stop"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(viewer->Player()->playbackState(), QMediaPlayer::StoppedState);
    EXPECT_EQ(button->text(), QStringLiteral("Play"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(viewer->Player()->playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(button->text(), QStringLiteral("Stop"));

    pane->ClosePreview();
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Placeholder);
    EXPECT_FALSE(fs::exists(sample));
    EXPECT_EQ(app.preview.m_strPreviewTempPath, sample.string());
    EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
}

TEST_F(MediaPaneTest, LongFileIsPlayedFromItsFirstMegabyte) {
    REQUIRE_MEDIA_BACKEND();
    ASSERT_EQ(Made().big.size(), 44u + (5u << 20));
    ASSERT_TRUE(pane->ShowPreview(File(u"big.wav")));
    ASSERT_TRUE(WaitForLoad());
    const fs::path sample = Viewer()->SamplePath();
    const std::vector<uint8_t> bytes = test::ReadBytes(sample);
    ASSERT_EQ(bytes.size(), 1048576u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), Made().big.begin()));
    // A new selection closes this preview first.
    ASSERT_TRUE(pane->ShowPreview(File(u"noise.mp3")));
    EXPECT_FALSE(fs::exists(sample));
    pane->ClosePreview();
    EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
}

TEST_F(MediaPaneTest, WhatThePlayerCannotLoadGoesToHex) {
    // Random bytes named .mp3: the player gives up, the file is shown in hex
    // and its sample is gone at once.
    ASSERT_TRUE(pane->ShowPreview(File(u"noise.mp3")));
    EXPECT_FALSE(WaitForLoad());
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(app.preview.m_bHexPreviewShown, 1);
    EXPECT_EQ(Viewer(), nullptr);
    EXPECT_EQ(fs::path(app.preview.m_strPreviewTempPath).filename(), "Sample.mp3");
    EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
    GrabMedia(pane.get(), "noise-hex");
}

TEST_F(MediaPaneTest, UpperCaseMidiNameIsTakenAsAudio) {
    // Whether this machine can synthesize MIDI decides between the player and
    // hex; either way the name was accepted and its sample made and removed.
    ASSERT_TRUE(pane->ShowPreview(File(u"TONE.MID")));
    (void)WaitForLoad();  // loaded, or given up for hex
    const auto view = pane->CurrentView();
    EXPECT_TRUE(view == CPreviewPane::View::Viewer || view == CPreviewPane::View::Hex);
    if (view == CPreviewPane::View::Viewer) {
        ASSERT_NE(Viewer(), nullptr);
        EXPECT_EQ(Viewer()->SamplePath().filename(), "Sample.mid");
        EXPECT_EQ(test::ReadBytes(Viewer()->SamplePath()), SmallMidi());
        pane->ClosePreview();
    }
    EXPECT_EQ(fs::path(app.preview.m_strPreviewTempPath).filename(), "Sample.mid");
    EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
}

TEST_F(MediaPaneTest, VideoIsDrawnAtItsNaturalSizeInTheMiddle) {
    REQUIRE_MEDIA_BACKEND();
    ASSERT_TRUE(pane->ShowPreview(File(u"clip.avi")));
    ASSERT_TRUE(WaitForLoad()) << "the AVI was not loaded by the player";
    CMediaViewer* viewer = Viewer();
    ASSERT_NE(viewer, nullptr);
    ASSERT_NE(viewer->Video(), nullptr);
    EXPECT_EQ(viewer->PlayButton(), nullptr);
    EXPECT_EQ(viewer->SamplePath().filename(), "Sample.avi");
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->MovieRect().width > 0; }, 5000))
        << "no frame reached the video widget";
    const QRect view = viewer->contentsRect();
    const MediaRect r = viewer->MovieRect();
    EXPECT_EQ(r, MediaDestRect(view.width(), view.height(), 320, 240));
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(viewer->Video()->geometry(), QRect(view.left() + r.left, view.top() + r.top, 320, 240));
    // The frames reach the sink as the file holds them: blue grows to the right.
    QVideoSink* sink = viewer->Video()->videoSink();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sink->videoFrame().isValid(); }, 5000)) << "no frame was shown";
    const QImage frame = sink->videoFrame().toImage();
    ASSERT_EQ(frame.size(), QSize(320, 240));
    EXPECT_LT(qBlue(frame.pixel(2, 120)), 16);
    EXPECT_GT(qBlue(frame.pixel(317, 120)), 235);
    EXPECT_NEAR(qRed(frame.pixel(160, 120)), 0xC0, 8);
    // The video window is native and not in a widget grab: the frame is
    // drawn into the grab where the widget sits.
    QPixmap shot = pane->grab();
    {
        QPainter painter(&shot);
        painter.drawImage(viewer->Video()->mapTo(pane.get(), QPoint(0, 0)), frame);
    }
    EXPECT_TRUE(shot.save(QString::fromStdString((test::GrabDir() / "screens-preview-media-video.png").string())));
    // A smaller view: the movie is fitted with its aspect kept.
    pane->resize(400, 200);
    QApplication::processEvents();
    const QRect small = viewer->contentsRect();
    ASSERT_LT(small.height(), 240);
    EXPECT_EQ(viewer->MovieRect(), MediaDestRect(small.width(), small.height(), 320, 240));
    EXPECT_EQ(viewer->MovieRect().height, small.height());
    EXPECT_EQ(viewer->Video()->height(), small.height());
    const fs::path sample = viewer->SamplePath();
    pane->ClosePreview();
    EXPECT_FALSE(fs::exists(sample));
    EXPECT_EQ(MediaTempEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvane
