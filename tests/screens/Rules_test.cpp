// Routing and panel rules that need no window: return tab, Scan As, image
// space, the panel's layout table and its help links.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"

namespace morvane {
namespace {

DriveNode VolumeNode(const std::string& fs, uint8_t kind = NODE_VOLUME) {
    DriveNode n;
    n.kind = kind;
    VolumeDetail v;
    v.rootPath = "/dev/sdz1";
    v.fsName = fs;
    v.sectorCount = 1000;
    n.detail = v;
    return n;
}

DriveNode DiskNode(uint8_t driveByte, const std::string& listName = {}) {
    DriveNode n;
    n.kind = NODE_FIXED_DISK;
    DiskDetail d;
    d.driveByte = driveByte;
    d.listName = listName;
    n.detail = d;
    return n;
}

TEST(TaskRules, ReturnTabFollowsTheSourceKind) {
    struct Case {
        uint8_t kind;
        int tabBefore;
        bool keep;
        int source;
        int expected;
    };
    const Case cases[] = {
        {NODE_VOLUME, 0, true, SOURCE_LOCAL, 0},     {NODE_IMAGE_VOLUME, 0, true, SOURCE_LOCAL, 1},
        {NODE_DISK_IMAGE, 2, true, SOURCE_LOCAL, 1}, {NODE_IMAGE_LOST_DEEP, 0, true, SOURCE_LOCAL, 1},
        {NODE_RAW_VOLUME, 2, true, SOURCE_LOCAL, 0}, {NODE_VOLUME, 1, true, SOURCE_LOCAL, 1},
        {NODE_VOLUME, 1, false, SOURCE_LOCAL, 0},    {NODE_REMOTE_VOLUME, 0, true, SOURCE_REMOTE, 2},
        {NODE_RAID_VOLUME, 0, true, SOURCE_RAID, 0},
    };
    for (const Case& c : cases) {
        AppState s;
        DriveNode node = VolumeNode("NTFS", c.kind);
        s.source.m_pCurrentDrive = &node;
        s.start.m_nMainTab = c.tabBefore;
        s.source.m_nSourceKind = c.source;
        ChooseReturnTab(s, c.keep);
        EXPECT_EQ(s.start.m_nMainTab, c.expected) << "kind " << int(c.kind) << " tab " << c.tabBefore;
    }
    AppState none;
    none.start.m_nMainTab = 2;
    ChooseReturnTab(none, true);
    EXPECT_EQ(none.start.m_nMainTab, 2) << "without a source the tab is left";
}

TEST(TaskRules, ScanAsChoice) {
    EXPECT_EQ(ScanAsChoice(true, false, "NTFS", 0), SCAN_AS_FAT);
    EXPECT_EQ(ScanAsChoice(false, true, "NTFS", 0), SCAN_AS_NTFS);
    EXPECT_EQ(ScanAsChoice(false, true, "exFAT", 0), SCAN_AS_EXFAT);
    EXPECT_EQ(ScanAsChoice(false, true, "Deep", 3), SCAN_AS_NONE);
    EXPECT_EQ(ScanAsChoice(false, false, "NTFS", SCAN_AS_EXFAT), SCAN_AS_EXFAT);
}

TEST(TaskRules, ImageNeedsTheRangePlusTwoTrailerBlocks) {
    const uint64_t n = 1000;
    EXPECT_TRUE(CheckImageSpace(0, n, n * 512 + 2048).enough);
    EXPECT_FALSE(CheckImageSpace(0, n, n * 512 + 2047).enough);
    EXPECT_EQ(CheckImageSpace(100, 100 + n, 0).needed, n * 512);
    // A reversed range needs nothing but the trailer, and never wraps round.
    const ImageSpaceCheck reversed = CheckImageSpace(500, 100, 2048);
    EXPECT_EQ(reversed.needed, 0u);
    EXPECT_TRUE(reversed.enough);
    EXPECT_FALSE(CheckImageSpace(0, UINT64_MAX, UINT64_MAX - 1).enough);
    const QString text = ImageSpaceMessage(CheckImageSpace(0, 4 * 2048 * 1024, 3u * 1048576));
    EXPECT_EQ(text, QStringLiteral("Insufficient drive space at destination location.\n\nRequired space:\t    4096 MB\n"
                                   "Available space:\t       3 MB"));
}

TEST(TaskRules, ImageOfAnImageBackedVolumeMayNotOverwriteItsImage) {
    test::TempDir dir;
    const std::string image = (dir.path() / "disk.img").string();
    std::ofstream(image) << "x";
    DriveNode node = VolumeNode("FAT32");
    node.imagePath = image;
    EXPECT_TRUE(DestinationOnSource(SourceOf(node), image, Destination::LocalFile));
    EXPECT_FALSE(DestinationOnSource(SourceOf(node), (dir.path() / "other.img").string(), Destination::LocalFile));
}

// The "Selected Media" line names a disk as the disk lists do: its number
// and its name (two images of one size differ by the name alone).
TEST(OptionPanel, LayoutForEveryFeatureSelectionAndTab) {
    AppState s;
    DriveNode volume = VolumeNode("NTFS");
    DriveNode disk = DiskNode(0x81, "sample-disk.img");
    // The clone source and the disk of Disk Status are numbers; their nodes
    // are looked up in the drive list.
    DriveNode cloneSource = DiskNode(0x82, "first-copy.img");
    DriveNode statusDisk = DiskNode(0x83, "second-copy.img");
    s.source.m_pDriveList = &cloneSource;
    cloneSource.next = &statusDisk;
    s.disktools.m_nCloneSourceDisk = 2;
    s.source.m_nSelectedDiskNo = 3;
    s.optical.m_strOpticalLabel = "DVD_VIDEO";
    const std::set<int> volumeSet = {1008, 1009, 1010, 1011, 1028, 1029, 1030, 1031,
                                     1032, 1017, 1018, 1019, 1020, 1021, 1022, 1023};
    const std::set<int> lostSet = {1011, 1012, 1030, 1031, 1032, 1017, 1018, 1021, 1022, 1023, 1024};
    struct Case {
        uint8_t f, sel, tab;
        bool onDisk;
        unsigned title;
        std::set<int> visible;
        QString media;
    };
    const QString m = QStringLiteral("Selected Media: ");
    const Case cases[] = {
        {0, 0, 0, false, 390, volumeSet, m + "/dev/sdz1 Drive (NTFS)"},
        {8, 0, 0, false, 390, volumeSet, m + "/dev/sdz1 (NTFS)"},
        {9, 0, 2, false, 390, volumeSet, m + "/dev/sdz1 Drive (NTFS)"},
        {7, 0, 1, false, 421, volumeSet, m + "/dev/sdz1"},
        {0, 1, 0, true, 392, lostSet, m + "Disk No 1  sample-disk.img"},
        {8, 1, 0, true, 392, lostSet, m + "Disk No 1  sample-disk.img"},
        {9, 1, 2, true, 392, lostSet, m + "Disk No 1  sample-disk.img"},
        {1, 0, 0, false, 420, {1013, 1029, 1020}, m + "DVD_VIDEO"},
        {2, 0, 0, false, 391, {1013, 1029, 1020, 1023}, m + "/dev/sdz1 Drive (NTFS)"},
        {2, 1, 0, true, 391, {1013, 1029, 1020, 1023}, m + "Disk No 1  sample-disk.img"},
        {7, 2, 1, false, 422, {1013, 1029, 1020}, m + "Saved Scan Info"},
        {4, 0, 2, false, 424, {1014, 1029, 1020, 1024}, m + "/dev/sdz1 Drive (NTFS)"},
        {4, 1, 2, true, 424, {1014, 1029, 1020, 1024}, m + "Disk No 1  sample-disk.img"},
        {5, 1, 2, true, 425, {1015, 1029, 1020}, m + "Disk No 2  first-copy.img"},
        {6, 1, 2, true, 426, {1016, 1029, 1020}, m + "Disk No 3  second-copy.img"},
        {6, 0, 2, false, 426, {1016, 1029, 1020}, m + "Disk No 3  second-copy.img"},
        {0, 2, 0, false, 0, {}, m},  // no such page: nothing shown
    };
    for (const Case& c : cases) {
        s.source.m_pCurrentDrive = c.onDisk ? &disk : &volume;
        const OptionLayout L = ComputeOptionLayout(s, c.f, c.sel, c.tab);
        EXPECT_EQ(L.titleId, c.title) << int(c.f) << "/" << int(c.sel) << "/" << int(c.tab);
        EXPECT_EQ(std::set<int>(L.visible.begin(), L.visible.end()), c.visible) << int(c.f) << "/" << int(c.sel);
        EXPECT_EQ(L.mediaLine, c.media) << int(c.f) << "/" << int(c.sel);
    }
    // A lost volume's name ends in a blank ("Std Vol 2 "): not doubled.
    DriveNode lostVolume = volume;
    lostVolume.kind = NODE_LOST_QUICK;
    lostVolume.Volume()->rootPath = "Std Vol 2 ";
    s.source.m_pCurrentDrive = &lostVolume;
    EXPECT_EQ(ComputeOptionLayout(s, 0, 0, 0).mediaLine, m + "Std Vol 2 Drive (NTFS)");
    s.source.m_pCurrentDrive = nullptr;
    EXPECT_EQ(ComputeOptionLayout(s, 0, 0, 0).mediaLine, m);
    // A disk number the drive list does not hold is shown bare.
    s.disktools.m_nCloneSourceDisk = 9;
    EXPECT_EQ(ComputeOptionLayout(s, 5, 1, 2).mediaLine, m + "Disk No 9");
    s.source.m_pDriveList = nullptr;  // the nodes live on the stack
    // Scan As follows the file system; lost-volume search uses Quick / Deep.
    struct Fs {
        const char* fs;
        QString second;
        int checked;
    };
    for (const Fs& f : {Fs{"NTFS", "NTFS", 1018}, Fs{"exFAT", "exFAT", 1018}, Fs{"FAT32", "NTFS", 1017},
                        Fs{"RAW", "NTFS", 1017}, Fs{"HFS", "", 0}}) {
        DriveNode v = VolumeNode(f.fs);
        s.source.m_pCurrentDrive = &v;
        const OptionLayout L = ComputeOptionLayout(s, 0, 0, 0);
        EXPECT_EQ(L.radio2Text, f.second) << f.fs;
        EXPECT_EQ(L.checkRadio, f.checked) << f.fs;
    }
    s.source.m_pCurrentDrive = &disk;
    const OptionLayout lost = ComputeOptionLayout(s, 0, 1, 0);
    EXPECT_EQ(lost.radio1Text, "Quick");
    EXPECT_EQ(lost.radio2Text, "Deep");
    EXPECT_EQ(lost.groupTextId, 388u);
}

TEST(OptionPanel, LearnMoreContexts) {
    EXPECT_EQ(LinkHelpContext(1019, 0, 0, 0), 162);
    EXPECT_EQ(LinkHelpContext(1020, 7, 2, 1), 183);
    EXPECT_EQ(LinkHelpContext(1020, 2, 0, 0), 149);
    EXPECT_EQ(LinkHelpContext(1020, 1, 0, 0), 171);
    EXPECT_EQ(LinkHelpContext(1020, 0, 0, 0), 157);
    EXPECT_EQ(LinkHelpContext(1020, 4, 0, 2), 153);
    EXPECT_EQ(LinkHelpContext(1020, 5, 1, 2), 152);
    EXPECT_EQ(LinkHelpContext(1020, 6, 1, 2), 174);
    EXPECT_EQ(LinkHelpContext(1020, 9, 0, 2), 0);
    EXPECT_EQ(LinkHelpContext(1021, 0, 0, 0), 189);
    EXPECT_EQ(LinkHelpContext(1021, 0, 1, 0), 136);
    EXPECT_EQ(LinkHelpContext(1021, 7, 2, 1), 0);
    EXPECT_EQ(LinkHelpContext(1022, 0, 1, 0), 164);
}

}  // namespace
}  // namespace morvane
