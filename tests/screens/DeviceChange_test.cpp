// A choice survives a device change on every page of the start screen: a
// source is chosen (a row far down a list that scrolls), then a loop device
// is attached and the change reported as the device watcher reports it. Its
// row stays chosen and in view, the list keeps its scroll, the source and
// its option panel stay, the panel names the disk by its number now, and a
// chosen lost volume moves with its disk. Remote disks numbered at connect
// move past a local disk attached later. The watcher itself is held.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "ChangingDevices.h"
#include "ProgramScreens.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/RemoteHost.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "gui/remote/RemoteAgentScreens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XColorListCtrl.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::RowWithText;
using test::SaveGrab;
using test::TheApp;

// Small FAT volumes attached as disks after the sample, so that every list
// holds more rows than it shows.
constexpr int kExtraImages = 12;

struct ManyImagesAttached {
    ManyImagesAttached() : before(std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "") {
        std::string list = before;
        for (int i = 0; i < kExtraImages; ++i) {
            const fs::path image = dir.path() / ("extra-" + std::to_string(i) + ".img");
            if (test::RunTool("mkfs.fat", "-C -n EXTRA" + std::to_string(i) + " '" + image.string() + "' 1024").status !=
                0)
                return;
            list += (list.empty() ? "" : ":") + image.string();
            images.push_back(image.string());
        }
        ::setenv(kAttachImagesEnv, list.c_str(), 1);
    }
    ~ManyImagesAttached() { ::setenv(kAttachImagesEnv, before.c_str(), 1); }
    test::TempDir dir;
    std::string before;
    std::vector<std::string> images;
};

// A start screen on a page, its drive list rebuilt with the images; the
// images go again with it.
struct PageWithManyImages : ManyImagesAttached {
    PageWithManyImages(bool toolsTab, const char* title, StartPage page)
        : screen(&RegisterProgramScreens, toolsTab, title, page) {
        screen.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
    }
    ~PageWithManyImages() {
        screen.content()->CloseOptionPanel();
        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        screen.content()->RefreshAfterDeviceChange();
    }
    test::StartPageScreen screen;
};

void ClickListRow(QAbstractItemView* list, int row) {
    const QModelIndex index = list->model()->index(row, 0);
    list->scrollTo(index);
    QApplication::processEvents();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(index).center());
    QApplication::processEvents();
}

QString PanelMedia(const CSliderOptionDlg* panel) {
    const auto* media = panel ? qobject_cast<const QLabel*>(panel->Control(IDC_PANEL_MEDIA)) : nullptr;
    return media ? media->text() : QString();
}

// What a source node stands for, in the device map of the moment: its kind,
// place and size, and the device or file of its disk (not its number).
std::string SourceText(const DriveNode* n) {
    if (!n) return "none";
    std::string text = std::to_string(n->kind) + " " + n->imagePath;
    uint8_t driveByte = 0;
    if (const VolumeDetail* v = n->Volume()) {
        text += " " + v->rootPath + " " + std::to_string(v->startSector) + "+" + std::to_string(v->sectorCount);
        driveByte = v->diskByte;
    } else if (const DiskDetail* d = n->Disk()) {
        text += " " + std::to_string(d->sectorCount);
        driveByte = d->driveByte;
    }
    const DiskEntry* disk = CurrentDeviceMap()->FindDisk(driveByte);
    return text + " on " + (disk ? disk->devicePath : "?");
}

int DiskNoOf(const std::string& path) {
    const DiskEntry* d = CurrentDeviceMap()->FindDiskByPath(path);
    return d ? d->driveByte - kFirstDiskByte : -1;
}

// One page's choice: the list a source is chosen in, the row's column that
// names the source, and the text of that column for the chosen row.
struct PageCase {
    const char* name;
    bool toolsTab;
    const char* title;
    StartPage page;
    const char* listName;  // object name of the list
    int nameColumn;
    std::function<QString(const ManyImagesAttached&)> chosenName;
    // The disk the chosen source lies on, whose number the panel names
    // (nothing: the panel names a volume, whose line has no number).
    std::function<std::optional<std::string>(const ManyImagesAttached&)> panelDisk;
};

std::string LastImage(const ManyImagesAttached& m) { return m.images.back(); }
QString LastImageName(const ManyImagesAttached& m) {
    return QString::fromStdString(fs::path(m.images.back()).filename().string());
}

TEST(DeviceChange, EveryPageKeepsItsChosenRowScrollSourceAndPanel) {
    REQUIRE_TOOL("mkfs.fat");
    RegisterProgramScreens();
    const PageCase cases[] = {
        {"drive-volume", false, "Drive Recovery", StartPage::Drive, "1041", 0, LastImageName, nullptr},
        {"photo-volume", false, "Photo Recovery", StartPage::Photo, "1035", 0, LastImageName, nullptr},
        {"image-volume", true, "Create Drive Image", StartPage::Image, "1043", 0, LastImageName, nullptr},
        {"image-disk", true, "Create Drive Image", StartPage::Image, "1044", 0, LastImageName,
         [](const ManyImagesAttached& m) { return std::optional<std::string>(LastImage(m)); }},
        {"status-disk", true, "Disk Status", StartPage::Status, "1038", 2, LastImageName,
         [](const ManyImagesAttached& m) { return std::optional<std::string>(LastImage(m)); }},
    };
    AppState& st = TheApp().State();
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        PageWithManyImages images(c.toolsTab, c.title, c.page);
        ASSERT_EQ(images.images.size(), static_cast<size_t>(kExtraImages));
        test::StartPageScreen& screen = images.screen;
        QWidget* page = screen.content()->Page(c.page);
        ASSERT_NE(page, nullptr);
        auto* list = page->findChild<QAbstractItemView*>(QString::fromLatin1(c.listName));
        ASSERT_NE(list, nullptr);
        if (c.page == StartPage::Drive) QMetaObject::invokeMethod(page, "ShowLostVolumePane", Q_ARG(bool, true));
        const int row = RowWithText(list, c.nameColumn, c.chosenName(images));
        ASSERT_GE(row, 0);
        ClickListRow(list, row);
        const QPointer<CSliderOptionDlg> panel = screen.panel();
        ASSERT_FALSE(panel.isNull());
        ASSERT_GT(list->verticalScrollBar()->value(), 0) << "the list scrolled to the row";
        const int rowTop = list->visualRect(list->model()->index(row, 0)).top();
        const int viewHeight = list->viewport()->height();
        // Disk Status chooses a disk by its number, the other pages a source.
        const bool byNumber = c.page == StartPage::Status;
        ASSERT_TRUE(byNumber || st.source.m_pCurrentDrive);
        const std::string chosen = SourceText(st.source.m_pCurrentDrive);
        const QString media = PanelMedia(panel);

        test::TestLoopDevice loop;
        ATTACH_OR_SKIP(loop);
        screen.content()->OnDeviceChange();
        QApplication::processEvents();
        SaveGrab(&screen.frame, std::string("device-change-") + c.name);
        const int now = test::ChosenRow(list);
        ASSERT_GE(now, 0) << "the chosen row stays chosen";
        EXPECT_EQ(list->model()->index(now, c.nameColumn).data().toString(), c.chosenName(images));
        // The list keeps its scroll: the row stays where it was in view. A
        // new row wider than the list brings a horizontal scroll bar, and the
        // row then moves up by no more than the view lost, into full view.
        const QRect nowRect = list->visualRect(list->model()->index(now, 0));
        const int lost = std::max(0, viewHeight - list->viewport()->height());
        EXPECT_LE(nowRect.top(), rowTop) << "the list keeps its scroll: the row stays where it was in view";
        EXPECT_GE(nowRect.top(), rowTop - lost) << "the list keeps its scroll: the row stays where it was in view";
        EXPECT_LE(nowRect.bottom(), list->viewport()->height()) << "the chosen row is in view";
        if (byNumber) {
            EXPECT_EQ(st.source.m_nSelectedDiskNo, DiskNoOf(LastImage(images)));
        } else {
            EXPECT_EQ(SourceText(st.source.m_pCurrentDrive), chosen) << "the same source";
        }
        EXPECT_EQ(screen.panel(), panel.data()) << "its panel stays";
        if (c.panelDisk) {
            const int diskNo = DiskNoOf(*c.panelDisk(images));
            EXPECT_TRUE(PanelMedia(panel).contains(QStringLiteral("Disk No %1 ").arg(diskNo)))
                << PanelMedia(panel).toStdString() << ", disk " << diskNo;
            EXPECT_NE(PanelMedia(panel), media) << "the disk has another number now";
        } else {
            EXPECT_EQ(PanelMedia(panel), media);
        }
        screen.content()->CloseOptionPanel();
        loop.Detach();
        screen.content()->OnDeviceChange();
    }
}

// A lost volume of a disk, chosen on the Drive Recovery page: the disk moves
// up when a loop device is attached before it, and so does the lost volume
// (its name "Disk_<n>_Sec_<start>" with it); its row and panel stay.
TEST(DeviceChange, AChosenLostVolumeMovesWithItsDisk) {
    REQUIRE_TOOL("mkfs.fat");
    RegisterProgramScreens();
    AppState& st = TheApp().State();
    PageWithManyImages images(false, "Drive Recovery", StartPage::Drive);
    ASSERT_EQ(images.images.size(), static_cast<size_t>(kExtraImages));
    test::StartPageScreen& screen = images.screen;
    // Each extra image's volume found again as a lost volume of its disk.
    for (DriveNode* n = st.source.m_pDriveList; n; n = n->next) {
        if (n->kind != NODE_VOLUME || !n->Volume() || n->Volume()->rootPath.rfind("extra-", 0) != 0) continue;
        auto* lost = new DriveNode(*n);
        lost->next = nullptr;
        lost->kind = NODE_LOST_QUICK;
        AppendDriveNode(st.source.m_pDriveList, lost);
    }
    st.scaninfo.m_bLostOnDisk = 1;
    QWidget* page = screen.content()->Page(StartPage::Drive);
    QMetaObject::invokeMethod(page, "RefreshDriveLists");
    auto* list = page->findChild<QAbstractItemView*>(QStringLiteral("1041"));
    ASSERT_NE(list, nullptr);
    const int diskBefore = DiskNoOf(images.images[5]);
    const QString nameBefore = QStringLiteral("Disk_%1_Sec_0").arg(diskBefore);
    const int row = RowWithText(list, 1, nameBefore);
    ASSERT_GE(row, 0) << nameBefore.toStdString();
    ClickListRow(list, row);
    const QPointer<CSliderOptionDlg> panel = screen.panel();
    ASSERT_FALSE(panel.isNull());

    test::TestLoopDevice loop;
    ATTACH_OR_SKIP(loop);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    SaveGrab(&screen.frame, "device-change-lost-volume");
    const int diskAfter = DiskNoOf(images.images[5]);
    ASSERT_NE(diskAfter, diskBefore);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->kind, NODE_LOST_QUICK);
    EXPECT_EQ(st.source.m_pCurrentDrive->Volume()->diskByte, kFirstDiskByte + diskAfter);
    const int now = test::ChosenRow(list);
    ASSERT_GE(now, 0);
    EXPECT_EQ(list->model()->index(now, 1).data().toString(), QStringLiteral("Disk_%1_Sec_0").arg(diskAfter));
    EXPECT_EQ(screen.panel(), panel.data());

    // Another change reported while the lists are rebuilt for one (as when
    // a save returns to the start screen while another process's device
    // comes and goes): every lost volume stays, named by its disk's number.
    test::TestLoopDevice more(1);
    bool secondReported = false;
    QTimer::singleShot(0, [&] {
        ATTACH_OR_SKIP(more);
        secondReported = true;
        screen.content()->OnDeviceChange();
    });
    loop.Detach();
    screen.content()->OnDeviceChange();
    ASSERT_TRUE(test::RunUntil([&] { return secondReported && !st.source.m_bDrivesChanged; }));
    for (const std::string& image : images.images)
        EXPECT_GE(RowWithText(list, 1, QStringLiteral("Disk_%1_Sec_0").arg(DiskNoOf(image))), 0) << image;
    screen.content()->CloseOptionPanel();
    RemoveDriveNodes(st, [](const DriveNode& n) { return n.kind == NODE_LOST_QUICK; });
    st.scaninfo.m_bLostOnDisk = 0;
    more.Detach();
    screen.content()->OnDeviceChange();
}

// Remote disks are numbered after the local disks of the moment they are
// listed; a local disk attached later takes the next number. The remote
// disks move on past it, and the chosen remote volume and its panel stay.
TEST(DeviceChange, RemoteDisksMovePastALocalDiskAttachedLater) {
    const fs::path sample = test::FixtureImage("sample-disk.img");
    if (sample.empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    RegisterProgramScreens();
    AppState& st = TheApp().State();
    test::TempDir dir;
    fs::create_directories(dir.path() / "sandbox" / "C");
    test::AgentProcess agent({sample.string()}, (dir.path() / "sandbox").string());
    ASSERT_TRUE(agent.Running()) << agent.Error();
    MessageRecorder boxes(IDOK);
    test::StartPageScreen screen(&RegisterProgramScreens, true, "Remote Recovery", StartPage::Remote);
    auto* page = qobject_cast<CRemoteRecovery*>(screen.content()->Page(StartPage::Remote));
    ASSERT_NE(page, nullptr);
    page->m_ipAddress->setText("127.0.0.1");
    page->m_editPort->setText(QString::fromStdString(agent.PortText()));
    page->m_btnConnect->click();
    QApplication::processEvents();
    ASSERT_EQ(st.remote.m_bRemoteConnected, 1);
    ASSERT_EQ(page->m_listVolumes->GetItemCount(), 3);
    const int row = RowWithText(page->m_listVolumes, 3, "NTFS");
    ASSERT_GE(row, 0);
    ClickListRow(page->m_listVolumes, row);
    const QPointer<CSliderOptionDlg> panel = screen.panel();
    ASSERT_FALSE(panel.isNull());

    test::TestLoopDevice loop;
    ATTACH_OR_SKIP(loop);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    SaveGrab(&screen.frame, "device-change-remote");
    int lastLocal = -1;
    for (const DiskEntry& d : CurrentDeviceMap()->disks) lastLocal = std::max(lastLocal, d.driveByte - 0x80);
    ASSERT_EQ(page->m_listDisks->GetItemCount(), 1);
    EXPECT_GT(page->m_listDisks->GetItemText(0, 3).toInt(), lastLocal) << "no local disk has the remote disk's number";
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->kind, NODE_REMOTE_VOLUME);
    EXPECT_EQ(st.source.m_pCurrentDrive->Volume()->diskByte, 0x80 + page->m_listDisks->GetItemText(0, 3).toInt());
    EXPECT_EQ(test::ChosenRow(page->m_listVolumes), row);
    EXPECT_EQ(screen.panel(), panel.data());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
    screen.content()->CloseOptionPanel();
    loop.Detach();
    screen.content()->OnDeviceChange();
    ReleaseAgentClient(st);
    st.remote.m_bRemoteConnected = 0;
    st.source.m_pCurrentDrive = nullptr;
    st.source.m_nSourceKind = SOURCE_LOCAL;
    screen.content()->RefreshAfterDeviceChange();
}

// A click on a row while the drive list is rebuilt after a device change (a
// disk attached before the listed images): the "Refreshing drives" splash
// does not swallow it, the rows that stay keep their places (the new disk's
// volume comes after them) so that the row under the pointer stays there,
// and the click chooses the row it was made on once the list is rebuilt.
TEST(DeviceChange, AClickWhileTheDrivesRefreshChoosesTheRowUnderThePointer) {
    REQUIRE_TOOL("mkfs.fat");
    RegisterProgramScreens();
    AppState& st = TheApp().State();
    PageWithManyImages images(false, "Drive Recovery", StartPage::Drive);
    ASSERT_EQ(images.images.size(), static_cast<size_t>(kExtraImages));
    test::StartPageScreen& screen = images.screen;
    QWidget* page = screen.content()->Page(StartPage::Drive);
    auto* list = page->findChild<QAbstractItemView*>(QStringLiteral("1041"));
    ASSERT_NE(list, nullptr);
    st.source.m_pCurrentDrive = nullptr;
    const QString target = QString::fromStdString(fs::path(images.images[2]).filename().string());
    const int row = RowWithText(list, 0, target);
    ASSERT_GE(row, 0);
    list->scrollTo(list->model()->index(row, 0));
    QApplication::processEvents();
    const QPoint pointer = list->visualRect(list->model()->index(row, 0)).center();
    std::vector<QString> rowsBefore;
    for (int r = 0; r < list->model()->rowCount(); ++r) rowsBefore.push_back(list->model()->index(r, 0).data().toString());

    // A FAT16 disk attached: its volume is listed before the images'.
    test::TestLoopDevice loop(1, 16u << 20);
    ATTACH_OR_SKIP(loop);
    const test::CommandRun formatted = test::FormatFat16(loop.Devices()[0], "NEWDISK");
    ASSERT_EQ(formatted.status, 0) << formatted.output;
    // The click, made while the splash shows and the list is rebuilt.
    bool clicked = false;
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, pointer);
        clicked = true;
    });
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    SaveGrab(&screen.frame, "device-change-click-while-refreshing");
    ASSERT_TRUE(clicked);
    EXPECT_EQ(RowWithText(list, 0, QString::fromStdString(loop.Devices()[0])), list->model()->rowCount() - 1)
        << "the new disk's volume comes after the rows that stay";
    for (size_t r = 0; r < rowsBefore.size(); ++r)
        EXPECT_EQ(list->model()->index(static_cast<int>(r), 0).data().toString(), rowsBefore[r]) << "row " << r;
    const QModelIndex under = list->indexAt(pointer);
    ASSERT_TRUE(under.isValid());
    EXPECT_EQ(under.data().toString(), target) << "the row under the pointer stays there";
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr) << "the click was swallowed";
    ASSERT_NE(st.source.m_pCurrentDrive->Volume(), nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->Volume()->rootPath, target.toStdString());
    EXPECT_EQ(test::ChosenRow(list), row);
    EXPECT_NE(screen.panel(), nullptr);
    screen.content()->CloseOptionPanel();
    loop.Detach();
    screen.content()->OnDeviceChange();
}

// A disk whose file system cannot be read yet when it is first listed (a
// device read before the kernel and udev have set it up): it is read again
// once it has settled, and its FAT16 volume is listed without another
// device change.
TEST(DeviceChange, ANewDiskIsReadAgainOnceItHasSettled) {
    REQUIRE_TOOL("mkfs.fat");
    RegisterProgramScreens();
    test::StartPageScreen screen(&RegisterProgramScreens, false, "Drive Recovery", StartPage::Drive);
    QWidget* page = screen.content()->Page(StartPage::Drive);
    auto* list = page->findChild<QAbstractItemView*>(QStringLiteral("1041"));
    ASSERT_NE(list, nullptr);
    screen.content()->m_settleDelay = std::chrono::milliseconds(200);
    test::TestLoopDevice loop(1, 16u << 20);
    ATTACH_OR_SKIP(loop);
    const QString device = QString::fromStdString(loop.Devices()[0]);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    EXPECT_LT(RowWithText(list, 0, device), 0) << "nothing readable on it yet";
    // The device reads as it is now (its file system is listed as "FAT"); no
    // other change is reported.
    const test::CommandRun formatted = test::FormatFat16(loop.Devices()[0], "SETTLED");
    ASSERT_EQ(formatted.status, 0) << formatted.output;
    EXPECT_TRUE(test::RunUntil([&] {
        const int row = RowWithText(list, 0, device);
        return row >= 0 && list->model()->index(row, 3).data().toString().startsWith("FAT");
    })) << "the new disk was not read again";

    SaveGrab(&screen.frame, "device-change-settled");
    loop.Detach();
    screen.content()->OnDeviceChange();
}

// Loop devices listed and read on the start screen, then detached while the
// program runs: the program holds none of them once it is done reading (the
// watcher's poll lets go of what no one reads), so the kernel lets them go at
// once, and their rows leave the lists on the change.
TEST(DeviceChange, DetachedLoopDevicesLeaveTheListsWhileTheProgramRuns) {
    RegisterProgramScreens();
    test::StartPageScreen screen(&RegisterProgramScreens, false, "Drive Recovery", StartPage::Drive);
    QWidget* page = screen.content()->Page(StartPage::Drive);
    auto* disks = page->findChild<QAbstractItemView*>(QStringLiteral("1042"));
    ASSERT_NE(disks, nullptr);
    auto loopRows = [&] {
        int rows = 0;
        for (int r = 0; r < disks->model()->rowCount(); ++r)
            rows += disks->model()->index(r, 0).data().toString().contains("device-change-") ? 1 : 0;
        return rows;
    };
    test::TestLoopDevice loops(5, 1u << 20);
    ATTACH_OR_SKIP(loops);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    ASSERT_EQ(loopRows(), 5);
    // Each disk read through the layer, as choosing and scanning it reads.
    for (const DiskEntry& d : CurrentDeviceMap()->disks) {
        uint8_t sector[512];
        if (d.isLoop) {
            EXPECT_NE(ReadWriteSectors(SOURCE_LOCAL, false, 512, d.driveByte, 0, sector), 0);
        }
    }
    ReleaseIdleDevices(std::chrono::milliseconds(0));
    loops.Detach();
    EXPECT_TRUE(loops.Gone()) << "detached devices stay attached";
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    EXPECT_EQ(loopRows(), 0);
    SaveGrab(&screen.frame, "device-change-detached-loops");
}

}  // namespace
}  // namespace morvane
