// The Drive Recovery and Photo Recovery pages over an injected drive list.
#include <gtest/gtest.h>

#include <QLabel>

#include <vector>

#include "RowKeysCheck.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/PhotoRecoveryPage.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"

namespace morvane {
namespace {

DriveNode* AddVolume(AppState& app, uint8_t kind, const std::string& root, const std::string& type,
                     const std::string& fs, uint64_t start = 0, uint8_t flags = 0) {
    auto* n = new DriveNode;
    n->kind = kind;
    n->flags = flags;
    VolumeDetail v;
    v.rootPath = root;
    v.label = "Local Disk";
    v.typeText = type;
    v.fsName = fs;
    v.diskByte = 0x80;
    v.startSector = start;
    v.sectorCount = 2048;
    v.sizeText = "1.00 MB";
    n->detail = v;
    return AppendDriveNode(app.source.m_pDriveList, n);
}

DriveNode* AddDisk(AppState& app, uint8_t kind, uint8_t driveByte, const std::string& model) {
    auto* n = new DriveNode;
    n->kind = kind;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = 1000000;
    d.sizeText = "488.28 MB";
    if (kind == NODE_FIXED_DISK) {
        DiskIdentity id;
        id.model = model;
        d.identity = id;
    } else {
        d.driveLetters = model;
    }
    n->detail = d;
    return AppendDriveNode(app.source.m_pDriveList, n);
}

struct OptionsSpy {
    std::vector<std::vector<int>> calls;
    OptionsSpy() {
        GetConsoleHooks().showOptions = [this](int f, int s, int t) { calls.push_back({f, s, t}); };
    }
    ~OptionsSpy() { GetConsoleHooks().showOptions = nullptr; }
};

class SourcePages : public ::testing::Test {
protected:
    void TearDown() override { FreeDriveList(app); }
    AppState app;
};

TEST_F(SourcePages, DriveRecoveryListsFixedThenRemovableThenLostVolumes) {
    AddDisk(app, NODE_FIXED_DISK, 0x80, "WDC WD5000AAKX");
    AddDisk(app, NODE_FIXED_DISK, 0x81, "ST1000DM003");
    AddVolume(app, NODE_VOLUME, "/dev/sdc1", "REMOVABLE", "FAT32");
    AddVolume(app, NODE_VOLUME, "/dev/sda1", "FIXED", "NTFS");
    AddVolume(app, NODE_VOLUME, "/dev/sda2", "FIXED", "FAT32");
    AddVolume(app, NODE_LOST_QUICK, "Lost1", "", "NTFS", 63);
    AddVolume(app, NODE_LOST_DEEP, "Lost2", "", "FAT32", 2147483711ull);
    AddVolume(app, NODE_LOST_QUICK, "Restored", "", "NTFS", 99, NODE_FLAG_FROM_SCANINFO);
    AddVolume(app, NODE_REMOTE_VOLUME, "R:", "FIXED", "NTFS");  // not a local kind: no row here
    app.scaninfo.m_bLostOnDisk = 1;
    OptionsSpy spy;
    CDataRecovery page(app);
    page.resize(720, 300);
    page.show();
    CDriveListView* v = page.m_listVolumes;
    ASSERT_EQ(v->Rows(), 5);
    EXPECT_EQ(v->Cell(0, 0), QStringLiteral("/dev/sda1"));
    EXPECT_EQ(v->Cell(1, 0), QStringLiteral("/dev/sda2"));
    EXPECT_EQ(v->Cell(2, 0), QStringLiteral("/dev/sdc1"));
    EXPECT_EQ(v->Cell(3, 1), QStringLiteral("Disk_0_Sec_63"));
    EXPECT_EQ(v->Cell(4, 1), QStringLiteral("Disk_0_Sec_2147483711"));
    EXPECT_EQ(v->Cell(4, 2), QStringLiteral("FIXED_LOST"));
    EXPECT_EQ(v->currentIndex().row(), 4);  // the last row is selected
    EXPECT_EQ(g_nVolumeRows, 5);

    // The pane: closed, then open with the disk list.
    EXPECT_FALSE(page.m_listDisks->isVisible());
    EXPECT_EQ(page.m_captionDisks->text(), QStringLiteral("Click Here to Search Lost Volumes"));
    page.OnToggleLostPane();
    EXPECT_TRUE(page.m_listDisks->isVisible());
    EXPECT_EQ(page.m_captionDisks->text(), QStringLiteral("Select Hard Drive to Search Lost Volumes"));
    ASSERT_EQ(page.m_listDisks->Rows(), 2);
    EXPECT_EQ(page.m_listDisks->Cell(1, 3), QStringLiteral("1"));
    const QString path = QString::fromStdString((test::GrabDir() / "drive-recovery-page.png").string());
    page.grab().save(path);

    // A disk row: the node with drive byte 0x81, the range to its sector count.
    page.m_listDisks->ClickRow(1);
    ASSERT_NE(app.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(app.source.m_pCurrentDrive->Disk()->driveByte, 0x81);
    EXPECT_EQ(app.source.m_llRangeEnd, 1000000u);
    // A volume row; then a click beside the rows opens nothing.
    page.m_listVolumes->ClickRow(1);
    EXPECT_EQ(app.source.m_pCurrentDrive->Volume()->rootPath, "/dev/sda2");
    page.m_listVolumes->ClickRow(-1);
    EXPECT_EQ(app.source.m_llRangeEnd, 0u);
    EXPECT_EQ(spy.calls, (std::vector<std::vector<int>>{{0, 1, 0}, {0, 0, 0}}));
    // Without the lost-volume flag no row is selected and nothing is added.
    app.scaninfo.m_bLostOnDisk = 0;
    page.RefreshDriveLists();
    EXPECT_EQ(v->Rows(), 3);
    EXPECT_FALSE(v->currentIndex().isValid());
}

TEST_F(SourcePages, PhotoRecoveryListsRemoteVolumesAndKeepsTheirSourceKind) {
    AddDisk(app, NODE_FIXED_DISK, 0x80, "WDC WD5000AAKX");
    AddVolume(app, NODE_VOLUME, "/dev/sda1", "FIXED", "NTFS");
    AddVolume(app, NODE_REMOTE_VOLUME, "R:", "FIXED", "NTFS");
    AddVolume(app, NODE_RAID_VOLUME, "RAID1", "FIXED", "FAT32");
    AddVolume(app, NODE_VOLUME, "/dev/sdc1", "REMOVABLE", "FAT32");
    AddVolume(app, NODE_LOST_QUICK, "Lost", "FIXED_LOST", "NTFS");
    OptionsSpy spy;
    // The option panel resets the source kind to local for photo sources.
    GetConsoleHooks().showOptions = [&](int f, int s, int t) {
        spy.calls.push_back({f, s, t});
        app.source.m_nSourceKind = SOURCE_LOCAL;
    };
    CPhotoRecovery page(app);
    page.resize(720, 300);
    page.show();
    ASSERT_EQ(page.m_listVolumes->Rows(), 4);
    EXPECT_EQ(page.m_listVolumes->Cell(1, 0), QStringLiteral("R:"));
    EXPECT_EQ(page.m_listVolumes->Cell(3, 0), QStringLiteral("/dev/sdc1"));
    page.m_listVolumes->ClickRow(1);
    EXPECT_EQ(app.source.m_pCurrentDrive->kind, NODE_REMOTE_VOLUME);
    EXPECT_EQ(app.source.m_nSourceKind, SOURCE_REMOTE);
    page.m_listVolumes->ClickRow(2);
    EXPECT_EQ(app.source.m_nSourceKind, SOURCE_RAID);
    page.m_listVolumes->ClickRow(0);
    EXPECT_EQ(app.source.m_nSourceKind, SOURCE_LOCAL);
    page.m_listDisks->ClickRow(0);
    EXPECT_EQ(spy.calls, (std::vector<std::vector<int>>{{2, 0, 0}, {2, 0, 0}, {2, 0, 0}, {2, 1, 0}}));
    // A refresh after a device change lists nothing twice.
    page.RefreshDriveLists();
    EXPECT_EQ(page.m_listVolumes->Rows(), 4);
    EXPECT_EQ(page.m_listDisks->Rows(), 1);
    const QString path = QString::fromStdString((test::GrabDir() / "photo-recovery-page.png").string());
    page.grab().save(path);
}

// The keyboard chooses a row as a click does, on both lists of both pages:
// the row Down or Up moves to becomes the source, with its range, and its
// options are shown.
TEST_F(SourcePages, TheKeyboardChoosesARowAsAClickDoes) {
    AddDisk(app, NODE_FIXED_DISK, 0x80, "WDC WD5000AAKX");
    AddDisk(app, NODE_FIXED_DISK, 0x81, "ST1000DM003");
    AddVolume(app, NODE_VOLUME, "/dev/sda1", "FIXED", "NTFS");
    AddVolume(app, NODE_VOLUME, "/dev/sda2", "FIXED", "FAT32", 4096);
    OptionsSpy spy;
    const auto seen = [&] {
        const DriveNode* n = app.source.m_pCurrentDrive;
        QString text = n && n->Volume() ? QString::fromStdString(n->Volume()->rootPath)
                       : n && n->Disk() ? QString::number(n->Disk()->driveByte)
                                        : QStringLiteral("none");
        text += QStringLiteral(" range ") + QString::number(app.source.m_llRangeEnd);
        for (const std::vector<int>& call : spy.calls)
            text += QStringLiteral(" options %1/%2/%3").arg(call[0]).arg(call[1]).arg(call[2]);
        return text;
    };
    const auto reset = [&] {
        spy.calls.clear();
        app.source.m_pCurrentDrive = nullptr;
        app.source.m_llRangeEnd = 0;
    };
    CDataRecovery drive(app);
    drive.resize(720, 300);
    drive.show();
    drive.OnToggleLostPane();  // the disks to search for lost volumes
    CPhotoRecovery photo(app);
    photo.resize(720, 300);
    photo.show();
    struct Case {
        const char* list;
        CDriveListView* view;
    };
    const Case cases[] = {{"drive volumes", drive.m_listVolumes},
                          {"drive disks", drive.m_listDisks},
                          {"photo volumes", photo.m_listVolumes},
                          {"photo disks", photo.m_listDisks}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ASSERT_EQ(c.view->Rows(), 2);
        test::ExpectKeysChooseAsClicksDo(c.view, 0, seen, reset);
    }
}

}  // namespace
}  // namespace morvane
