// The optical drive list: drives found in a made-up sysfs tree and opened
// through a test opener, disc images added as media, opening a medium of
// the list again, and emptying the list.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "optical/MmcCommands.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Binary mode matters: the file must be exactly bytes.size() long, because IsoDisc and the
// capacity checks turn its length into sector counts. A file already at the path is replaced.
void WriteImageFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 40-sector ISO 9660 image made by hand: a primary volume descriptor at
// 16 named `label` and the set terminator at 17.
fs::path WriteHandIso(const fs::path& path, const char* label) {
    // The 40 sectors are checked again below as 40 * kCookedSector bytes of capacity and a last
    // LBA of 39, so change them together.
    std::vector<uint8_t> img(40 * kCookedSector, 0);
    uint8_t* pvd = img.data() + 16 * kCookedSector;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The volume identifier is a fixed field of 32 bytes padded with spaces. The label goes over
    // the padding without its terminating zero, so it must be at most 32 characters long or it
    // runs into the fields behind.
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, label, std::strlen(label));
    // The root directory record starts at byte 156 with its own length, 34. Its extent follows at
    // byte 158, low byte first. Sector 18 stays zeroed, so the volume has a label but no files.
    pvd[156] = 34;
    pvd[158] = 18;  // root directory extent
    uint8_t* end = img.data() + 17 * kCookedSector;
    end[0] = 255;
    std::memcpy(end + 1, "CD001", 5);
    end[6] = 1;
    WriteImageFile(path, img);
    return path;
}

// Describes the image as a disc of one track, which keeps the default kind. The file must already
// be written, since the track length is its size in whole sectors (40 for a hand-made ISO); the
// track holds the path, not the bytes.
SimulatedDisc IsoDisc(const fs::path& iso) {
    SimulatedDisc d;
    SimulatedTrack t;
    t.length = static_cast<uint32_t>(fs::file_size(iso) / kCookedSector);
    t.file = iso.string();
    d.tracks.push_back(t);
    return d;
}

// Writes `sectors` raw sectors of silence to `pcm` and describes them as one audio track. The
// size_t widens the product before the multiplication, so it is not computed in 32 bits.
SimulatedDisc AudioDisc(const fs::path& pcm, uint32_t sectors) {
    WriteImageFile(pcm, std::vector<uint8_t>(size_t{sectors} * kRawSector, 0));
    SimulatedDisc d;
    SimulatedTrack t;
    t.kind = SimTrackKind::Audio;
    t.length = sectors;
    t.file = pcm.string();
    d.tracks.push_back(t);
    return d;
}

// A sysfs tree with three optical drives (sr0, sr1, sr10) and entries that
// are not optical drives; the opener answers sr0 with a data CD, sr10 with
// an audio CD, and cannot open sr1.
class FakeDrives : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path block = tmp.path() / "sys" / "class" / "block";
        // The names are not in drive order, and "srx" and "sr2a" start like a drive but do not end
        // in a plain number, so matching the "sr" prefix alone would list too many.
        for (const char* name : {"sr10", "sda", "sr1", "sr0", "srx", "sr2a", "sda1", "loop0"})
            fs::create_directories(block / name);
        source.sysfsRoot = (tmp.path() / "sys").string();
        // This folder is never created: device paths are only compared as text, and the opener
        // answers by drive name.
        source.devRoot = (tmp.path() / "dev").string();
        const fs::path iso = WriteHandIso(tmp.path() / "drive.iso", "DRIVEDISC");
        const fs::path pcm = tmp.path() / "audio.pcm";
        SimulatedDisc data = IsoDisc(iso), audio = AudioDisc(pcm, 300);
        // The discs are captured by value because they are locals of SetUp. `this` is captured for
        // `opened`, so no copy of this opener may be called once the fixture is gone.
        source.open = [this, data, audio](const OpticalMedia& m, std::string* error) -> std::unique_ptr<MmcTransport> {
            // Recorded before the answer is chosen, so the refused sr1 leaves an entry too.
            opened.push_back(m.driveName + " " + m.devicePath);
            if (m.driveName == "sr0") return std::make_unique<SimulatedMmcDrive>(data);
            if (m.driveName == "sr10") return std::make_unique<SimulatedMmcDrive>(audio);
            if (error) *error = "no medium";
            return nullptr;
        };
    }
    // Runs even when a failed ASSERT ends the test early, so the process-wide source cannot keep
    // an opener that points to a destroyed fixture.
    void TearDown() override { SetOpticalDriveSource(OpticalDriveSource{}); }

    // Expects `opened` to hold the calls of exactly one enumeration. A failed ASSERT here returns
    // from this helper only; the calling test goes on.
    void ExpectThreeDrives(const OpticalDriveList& list) {
        ASSERT_EQ(list.media.size(), 3u);
        const char* names[] = {"sr0", "sr1", "sr10"};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(list.media[i].driveIndex, i);
            EXPECT_EQ(list.media[i].driveName, names[i]);
            EXPECT_EQ(list.media[i].devicePath, (tmp.path() / "dev" / names[i]).string());
            EXPECT_EQ(list.media[i].imagePath, "");
        }
        // sr1 counts as a drive but not as a medium, hence 3 and 2.
        EXPECT_EQ(list.driveCount, 3);
        EXPECT_EQ(list.mediaCount, 2);
        const OpticalMedia& data = list.media[0];
        EXPECT_EQ(data.capacityKnown, 1);
        EXPECT_EQ(data.profileName, "CD-ROM");
        EXPECT_EQ(data.volumeLabel, "DRIVEDISC");
        ASSERT_EQ(data.sessionList.size(), 1u);
        EXPECT_EQ(data.sessionList[0].fileSystemText, "ISO 9660");
        EXPECT_EQ(data.sessionList[0].label, "DRIVEDISC");
        const OpticalMedia& none = list.media[1];  // could not be opened: index and names only
        EXPECT_EQ(none.capacityKnown, 0);
        EXPECT_EQ(none.mediaError, 0);
        EXPECT_EQ(none.profileName, "");
        EXPECT_TRUE(none.sessionList.empty());
        const OpticalMedia& audio = list.media[2];
        EXPECT_EQ(audio.capacityKnown, 1);
        EXPECT_EQ(audio.diskType, DISC_KIND_AUDIO);
        ASSERT_EQ(audio.sessionList.size(), 1u);
        EXPECT_EQ(audio.sessionList[0].label, "Audio CD");
        // Each drive is opened once, in list order; a second open of the same drive would add an
        // entry and fail here.
        EXPECT_EQ(opened,
                  (std::vector<std::string>{"sr0 " + list.media[0].devicePath, "sr1 " + list.media[1].devicePath,
                                            "sr10 " + list.media[2].devicePath}));
    }

    test::TempDir tmp;
    OpticalDriveSource source;
    std::vector<std::string> opened;
};

TEST_F(FakeDrives, DrivesInNumberOrderWithTheirMedia) {
    OpticalDriveList list;
    EnumerateOpticalDrives(list, source);
    ExpectThreeDrives(list);
    ASSERT_TRUE(list.opener);

    // The list opens its drives again through the same opener.
    opened.clear();
    std::string error;
    EXPECT_NE(OpenOpticalMedium(list, 0, &error), nullptr);
    EXPECT_EQ(OpenOpticalMedium(list, 1, &error), nullptr);
    EXPECT_EQ(error, "no medium");
    // Both calls reached the opener, the refused one included.
    EXPECT_EQ(opened.size(), 2u);
    // Index 3 is one past the last of the three entries.
    EXPECT_EQ(OpenOpticalMedium(list, 3, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(FakeDrives, ProcessWideSource) {
    SetOpticalDriveSource(source);
    EXPECT_EQ(CurrentOpticalDriveSource().sysfsRoot, source.sysfsRoot);
    OpticalDriveList list;
    // Without a source argument the enumeration uses the process-wide one set above.
    EnumerateOpticalDrives(list);
    ExpectThreeDrives(list);
    // A default-constructed source brings back the system's own roots and an empty open function.
    SetOpticalDriveSource(OpticalDriveSource{});
    EXPECT_EQ(CurrentOpticalDriveSource().sysfsRoot, "/sys");
    EXPECT_EQ(CurrentOpticalDriveSource().devRoot, "/dev");
    EXPECT_FALSE(CurrentOpticalDriveSource().open);
}

TEST_F(FakeDrives, NoSysfsTreeNoDrives) {
    source.sysfsRoot = (tmp.path() / "missing").string();
    OpticalDriveList list;
    EnumerateOpticalDrives(list, source);
    EXPECT_TRUE(list.media.empty());
    EXPECT_EQ(list.driveCount, 0);
    // The opener is set even when no drive is found.
    EXPECT_TRUE(list.opener);
    EXPECT_TRUE(opened.empty());
}

TEST_F(FakeDrives, ImagesAfterTheDrivesAndFreeingTheList) {
    OpticalDriveList list;
    EnumerateOpticalDrives(list, source);
    const fs::path iso = WriteHandIso(tmp.path() / "Holiday.iso", "HOLIDAY");
    std::string error;
    ASSERT_TRUE(AddImageMedium(list, iso.string(), &error)) << error;
    ASSERT_EQ(list.media.size(), 4u);
    // A reference into list.media: use it only until the list grows or is freed.
    const OpticalMedia& m = list.media[3];
    // Images continue the numbering after drives 0 to 2.
    EXPECT_EQ(m.driveIndex, 3);
    EXPECT_EQ(m.driveName, "Holiday.iso");
    EXPECT_EQ(m.imagePath, iso.string());
    EXPECT_EQ(m.devicePath, iso.string());
    EXPECT_EQ(m.capacityKnown, 1);
    EXPECT_EQ(m.capacityBytes, 40u * kCookedSector);
    EXPECT_EQ(m.volumeLabel, "HOLIDAY");
    EXPECT_EQ(list.mediaCount, 3);

    // An image medium opens as a simulated drive over the image, through the
    // list's opener and through OpenOpticalMedium alike.
    opened.clear();
    std::unique_ptr<MmcTransport> drive = OpenOpticalMedium(list, 3, &error);
    ASSERT_NE(drive, nullptr) << error;
    EXPECT_NE(list.opener(m, &error), nullptr);
    EXPECT_TRUE(opened.empty());  // the drives' opener is not asked for an image
    std::array<uint8_t, 8> capacity{};
    const Cdb cdb = ReadCapacityCdb();
    ASSERT_TRUE(drive->Execute(std::span<const uint8_t>(cdb.data(), 10), capacity, kMmcInfoTimeoutMs).Ok());
    // READ CAPACITY returns the last LBA big-endian in its first four bytes, so byte 3 is the
    // lowest; sectors 0 to 39 make 40.
    EXPECT_EQ(capacity[3], 39);  // last LBA of the 40-sector image

    // Values other than the defaults, so that the checks below show the freeing resets them.
    list.selectedMedia = 3;
    list.extents.push_back(OpticalFileExtents{});
    FreeOpticalDriveList(list);
    EXPECT_TRUE(list.media.empty());
    EXPECT_TRUE(list.extents.empty());
    EXPECT_EQ(list.selectedMedia, -1);
    EXPECT_EQ(list.Selected(), nullptr);
    EXPECT_EQ(list.driveCount, 0);
    EXPECT_EQ(list.mediaCount, 0);
    EXPECT_EQ(list.currentSession, -1);
}

TEST(OpticalImages, CueSheetAndFilesThatAreNotImages) {
    test::TempDir tmp;
    // A CUE time counts 75 sectors a second, so INDEX 01 00:02:00 is sector 150: of the 250
    // sectors track 1 gets 150 and track 2 the remaining 100.
    WriteImageFile(tmp.path() / "album.bin", std::vector<uint8_t>(250 * kRawSector, 0));
    // The temporary stream closes at the end of the statement, so the sheet is complete on disk
    // before it is read.
    std::ofstream(tmp.path() / "album.cue") << "FILE \"album.bin\" BINARY\n"
                                               "  TRACK 01 AUDIO\n"
                                               "    INDEX 01 00:00:00\n"
                                               "  TRACK 02 AUDIO\n"
                                               "    INDEX 01 00:02:00\n";
    OpticalDriveList list;
    std::string error;
    ASSERT_TRUE(AddImageMedium(list, (tmp.path() / "album.cue").string(), &error)) << error;
    ASSERT_EQ(list.media.size(), 1u);
    const OpticalMedia& m = list.media[0];
    EXPECT_EQ(m.driveIndex, 0);
    EXPECT_EQ(m.driveName, "album.cue");
    EXPECT_EQ(m.diskType, DISC_KIND_AUDIO);
    EXPECT_EQ(m.readModeText, "Audio Mode");
    ASSERT_EQ(m.sessionList.size(), 1u);
    const OpticalSession& s = m.sessionList[0];
    EXPECT_EQ(s.label, "Audio CD");
    EXPECT_EQ(s.fileSystemText, "CDDA");
    ASSERT_EQ(s.trackList.size(), 2u);
    EXPECT_EQ(s.trackList[0].start, 0u);
    EXPECT_EQ(s.trackList[0].size, 150u);
    EXPECT_EQ(s.trackList[1].start, 150u);
    EXPECT_EQ(s.trackList[1].size, 100u);
    // This list was never enumerated, so adding an image sets the opener as well.
    EXPECT_TRUE(list.opener);

    // Not disc images: the list is left as it was, with a message.
    WriteImageFile(tmp.path() / "odd.iso", std::vector<uint8_t>(1000, 0));
    // This sheet names a file in the folder above its own.
    std::ofstream(tmp.path() / "escape.cue")
        << "FILE \"../album.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    // One file shorter than a sector, one refused sheet and one path that does not exist.
    for (const char* name : {"odd.iso", "escape.cue", "missing.iso"}) {
        SCOPED_TRACE(name);
        // Cleared so that the message checked comes from this call, not from the previous name.
        error.clear();
        EXPECT_FALSE(AddImageMedium(list, (tmp.path() / name).string(), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(list.media.size(), 1u);
        EXPECT_EQ(list.driveCount, 1);
    }
}

}  // namespace
}  // namespace morvane
