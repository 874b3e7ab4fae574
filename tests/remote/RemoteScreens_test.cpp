// The remote recovery page and the remote folder browser, offscreen, driven
// as a user would against the test agent. Grabs go to the grab folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "AgentProcess.h"
#include "RowKeysCheck.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/RemoteHost.h"
#include "device/DriveRecords.h"
#include "gui/remote/RemoteAgentScreens.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XColorListCtrl.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveLogic.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

// Texts of the boxes since the last clear(). Tests clear it before a step and then check the exact
// count, so an unexpected extra box fails as well.
std::vector<QString> g_boxes;
int g_boxAnswer = ANSWER_OK;
// Installed with SetAutoAnswer so that a message box gets its answer here and does not wait for a
// user.
int RecordBox(CMessageBox& box) {
    g_boxes.push_back(box.Text());
    return g_boxAnswer;
}

// Looks a control up by its number, which is its object name in decimal. A wrong number or type
// gives null, which callers do not check.
template <class T>
T* Child(QWidget* w, int id) {
    return w->findChild<T*>(QString::number(id));
}

// The widgets here have no main window around them, so they are shown first to be laid out. They
// stay visible afterwards.
void Grab(QWidget* w, const char* name) {
    w->show();
    QApplication::processEvents();
    w->grab().save(QString::fromStdString((morvane::test::GrabDir() / name).string()));
}

// Builds the pages directly on an AppState of its own, with no application object or main window.
// What a page would ask of the main window has to be caught by a callback, and nothing in the
// state carries over between tests.
class RemoteScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = morvane::test::FixtureImage("sample-disk.img");
        // After a skip m_agent stays null and TearDown still runs, on a state that holds no client
        // and no list.
        if (m_image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
        g_boxes.clear();
        g_boxAnswer = ANSWER_OK;
        CMessageBox::SetAutoAnswer(&RecordBox);
        m_agent = std::make_unique<morvane::test::AgentProcess>(std::vector<std::string>{m_image.string()},
                                                                (m_temp.path() / "sandbox").string());
        ASSERT_TRUE(m_agent->Running()) << m_agent->Error();
    }
    // The pages are locals of the test body and are gone by now, so the client and the drive nodes
    // can be released. The list is a chain of raw pointers, including the nodes a test appended
    // itself, and is freed here.
    void TearDown() override {
        CMessageBox::SetAutoAnswer(nullptr);
        ReleaseAgentClient(m_app);
        FreeDriveList(m_app.source.m_pDriveList);
    }
    // The connection is made inside the click, so its result can be read as soon as this returns.
    void Connect(CRemoteRecovery& page) {
        Child<QLineEdit>(&page, 1352)->setText("127.0.0.1");
        Child<QLineEdit>(&page, 1353)->setText(QString::fromStdString(m_agent->PortText()));
        Child<QPushButton>(&page, 1059)->click();
    }

    morvane::test::TempDir m_temp;
    fs::path m_image;
    // Fresh for each test: local source, no client and an empty drive list until the test fills
    // them.
    AppState m_app;
    std::unique_ptr<morvane::test::AgentProcess> m_agent;
};

// 65536 is one above the highest TCP port, and 1024 shows that the lower bound itself is excluded.
// The client pointer stays null, so the port is checked before a client is made.
TEST_F(RemoteScreensTest, PortOutsideTheRangeIsRefused) {
    CRemoteRecovery page(m_app);
    for (const char* port : {"1024", "65536", "0"}) {
        // Cleared for each port, so the count of one applies to this port alone.
        g_boxes.clear();
        Child<QLineEdit>(&page, 1353)->setText(port);
        page.OnConnect();
        ASSERT_EQ(g_boxes.size(), 1u) << port;
        EXPECT_EQ(g_boxes[0], QString::fromStdString(LoadString(IDS_INVALID_PORT)));
        EXPECT_EQ(m_app.remote.m_pAgentClient, nullptr);
    }
}

TEST_F(RemoteScreensTest, ConnectListsTheAgentsVolumesAndDisks) {
    CRemoteRecovery page(m_app);
    std::vector<std::tuple<int, int, int>> panels;
    // Takes the place of the main window: records each request for the option panel as three
    // numbers.
    page.m_openOptionPanel = [&](int f, int s, int t) { panels.emplace_back(f, s, t); };
    Connect(page);
    EXPECT_EQ(Child<QLabel>(&page, 1362)->text(), QString::fromStdString(LoadString(IDS_REMOTE_CONNECTED)));
    EXPECT_EQ(m_app.source.m_nSourceKind, SOURCE_REMOTE);
    EXPECT_EQ(m_app.remote.m_bRemoteConnected, 1);
    auto* volumes = Child<CXColorListCtrl>(&page, 1354);
    auto* disks = Child<CXColorListCtrl>(&page, 1355);
    ASSERT_EQ(volumes->GetItemCount(), 3);
    EXPECT_EQ(volumes->GetItemText(0, 0), "C:\\");
    EXPECT_EQ(volumes->GetItemText(0, 3), "FAT32");
    EXPECT_EQ(volumes->GetItemText(2, 3), "exFAT");
    ASSERT_EQ(disks->GetItemCount(), 1);
    EXPECT_EQ(disks->GetItemText(0, 0), "Morvane Test Disk");
    Grab(&page, "remote-recovery-connected.png");

    // Row 1 is the NTFS volume. Choosing it sets the current drive and ends the range at the
    // volume's sector count.
    page.OnClickVolumeList(1);
    ASSERT_NE(m_app.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(m_app.source.m_pCurrentDrive->Volume()->fsName, "NTFS");
    EXPECT_EQ(m_app.source.m_llRangeEnd, m_app.source.m_pCurrentDrive->Volume()->sectorCount);
    page.OnClickDiskList(0);
    EXPECT_EQ(m_app.source.m_pCurrentDrive->kind, NODE_REMOTE_DISK);
    // A row of -1 stands for a click that hit no row. It must be turned down and must not ask for
    // a panel.
    page.OnClickVolumeList(-1);
    EXPECT_FALSE(page.m_bRowAccepted);
    // Two requests for three clicks: 9/0/2 for the volume and 9/1/2 for the disk, with nothing
    // recorded for row -1.
    EXPECT_EQ(panels, (std::vector<std::tuple<int, int, int>>{{9, 0, 2}, {9, 1, 2}}));

    // Already connected, answered No: the connection and the lists stay.
    CRemoteAgentClient* before = m_app.remote.m_pAgentClient;
    g_boxAnswer = ANSWER_NO;
    g_boxes.clear();
    page.OnConnect();
    ASSERT_EQ(g_boxes.size(), 1u);
    // Only the end is compared, because the box puts other text in front of the question.
    EXPECT_TRUE(g_boxes[0].endsWith(QString::fromStdString(LoadString(IDS_ASK_FRESH_CONNECTION))));
    // The same pointer, still connected, shows that the old connection was not dropped before the
    // question was answered.
    EXPECT_EQ(m_app.remote.m_pAgentClient, before);
    EXPECT_EQ(before->m_nConnected, 1);
    EXPECT_EQ(volumes->GetItemCount(), 3);
    EXPECT_NE(m_app.m_log.LogText().find("Vornhal Morvane Remote Port"), std::string::npos);

    // The keyboard chooses a volume as a click does.
    page.show();
    // The first function puts the outcome of a choice into one string, so that a key press and a
    // click can be compared as text. The second wipes the recorded choice in between, so an
    // earlier result cannot pass for a new one.
    test::ExpectKeysChooseAsClicksDo(
        volumes, 0,
        [&] {
            const DriveNode* n = m_app.source.m_pCurrentDrive;
            // The word none marks an outcome in which no volume was chosen.
            QString text = n && n->Volume() ? QString::fromStdString(n->Volume()->rootPath) : QStringLiteral("none");
            text += QStringLiteral(" range ") + QString::number(m_app.source.m_llRangeEnd);
            for (const auto& [f, s, t] : panels) text += QStringLiteral(" panel %1/%2/%3").arg(f).arg(s).arg(t);
            return text;
        },
        [&] {
            panels.clear();
            m_app.source.m_pCurrentDrive = nullptr;
        });
}

// The agent's disks are numbered on after the local disks, as local disks
// are numbered, whatever the list holds besides: here a RAID set built
// before the connection, whose nodes carry ids far above any disk number.
TEST_F(RemoteScreensTest, AgentDisksAreNumberedAfterTheLocalDisksWithARaidSetBuilt) {
    // Two local disks with the drive bytes 0x80 and 0x81, which leaves 0x82 as the next free one.
    // The nodes are handed to the list and freed with it in TearDown.
    for (const int n : {0, 1}) {
        auto* disk = new DriveNode;
        disk->kind = NODE_FIXED_DISK;
        disk->id = static_cast<uint16_t>(0x80 + n);
        DiskDetail d;
        d.driveByte = static_cast<uint8_t>(0x80 + n);
        disk->detail = d;
        AppendDriveNode(m_app.source.m_pDriveList, disk);
    }
    auto* raid = new DriveNode;
    raid->kind = NODE_RAID_DRIVE;
    // Counting on from the highest id would continue at 265, while the right answer is 0x82. This
    // node makes the two rules give different results.
    raid->id = 264;  // after the local volumes' ids
    DiskDetail r;
    r.driveByte = DRIVE_BYTE_RAID;
    raid->detail = r;
    AppendDriveNode(m_app.source.m_pDriveList, raid);

    CRemoteRecovery page(m_app);
    Connect(page);
    auto* disks = Child<CXColorListCtrl>(&page, 1355);
    ASSERT_EQ(disks->GetItemCount(), 1);
    // The column shows the drive byte less 0x80, so 0x82 reads as 2.
    EXPECT_EQ(disks->GetItemText(0, 3), "2");
    Grab(&page, "remote-recovery-after-raid.png");
    // Every column is as wide as its texts (the volumes' sizes among them).
    for (const CXColorListCtrl* list : {Child<CXColorListCtrl>(&page, 1354), disks}) {
        // sizeHintForColumn is public in QAbstractItemView but protected in the table view, so it
        // is called through the base class.
        const QAbstractItemView* view = list;
        for (int c = 0; c < list->columnCount(); ++c)
            EXPECT_GE(list->columnWidth(c), view->sizeHintForColumn(c))
                << list->objectName().toStdString() << " column " << c;
    }
    // Counted so that the check in the loop cannot pass merely because the list holds no remote
    // volumes.
    size_t volumes = 0;
    for (const DriveNode* n = m_app.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_REMOTE_VOLUME && n->Volume()) {
            ++volumes;
            // The agent's volumes must carry the number given to its disk, or they would seem to
            // lie on a local one.
            EXPECT_EQ(n->Volume()->diskByte, 0x82) << n->Volume()->rootPath;
        }
    EXPECT_GE(volumes, 3u);
}

// A refused connection (the agent is not running) says what its error number
// means, not the bare number.
TEST_F(RemoteScreensTest, RefusedConnectionSaysWhatTheErrorMeans) {
    // Read before the agent is destroyed, since the object that knows the port is gone afterwards.
    const std::string port = m_agent->PortText();
    m_agent.reset();  // nothing listens on the agent's port any more
    CRemoteRecovery page(m_app);
    Child<QLineEdit>(&page, 1352)->setText("127.0.0.1");
    Child<QLineEdit>(&page, 1353)->setText(QString::fromStdString(port));
    g_boxes.clear();
    Child<QPushButton>(&page, 1059)->click();
    ASSERT_EQ(g_boxes.size(), 1u);
    // The number is followed by its meaning in brackets; on Linux the text ends in 111 (Connection
    // refused). Building it from ECONNREFUSED keeps the test independent of the platform's
    // numbering.
    EXPECT_EQ(g_boxes[0].toStdString(), LoadString(IDS_REMOTE_CONNECT_FAILED) + std::to_string(ECONNREFUSED) + " (" +
                                            std::generic_category().message(ECONNREFUSED) + ")");
    EXPECT_EQ(m_app.remote.m_bRemoteConnected, 0);
    Grab(&page, "remote-connection-refused.png");
}

TEST_F(RemoteScreensTest, RemoteLostVolumeRowLabel) {
    CXColorListCtrl list;
    // The columns must be there first, because the row's texts are read back from columns 1 and 2.
    for (int c = 0; c < 5; ++c) list.InsertColumn(c, "c");
    DriveNode node;
    node.kind = NODE_REMOTE_LOST_QUICK;
    VolumeDetail v;
    v.diskByte = 0x82;
    v.startSector = 4096;
    v.rootPath = "Lost";
    node.detail = v;
    AddRemoteLostVolumeRow(list, node);
    ASSERT_EQ(list.GetItemCount(), 1);
    // The label joins disk number and start sector: 0x82 less 0x80 gives 2, and the sector is
    // 4096.
    EXPECT_EQ(list.GetItemText(0, 1), "Disk_2_Sec_4096");
    EXPECT_EQ(list.GetItemText(0, 2), "FIXED_LOST");
    // A node carrying this flag gets no row, so the count stays at the one added before.
    node.flags = NODE_FLAG_FROM_SCANINFO;
    AddRemoteLostVolumeRow(list, node);
    EXPECT_EQ(list.GetItemCount(), 1);
}

TEST_F(RemoteScreensTest, BrowserListsFoldersMakesNewOnesAndStoresThePath) {
    // Made before the browser opens because a drive's folders are read when it is selected. The
    // sandbox folder C is what the agent offers as C:.
    fs::create_directories(m_temp.path() / "sandbox" / "C" / "Data");
    fs::create_directories(m_temp.path() / "sandbox" / "C" / "Music");
    CRemoteRecovery page(m_app);
    Connect(page);
    ASSERT_EQ(m_app.remote.m_bRemoteConnected, 1);

    {
        CBrowseRemote none(m_app);
        // With nothing selected, OK stores an empty path. Making a folder in the same situation
        // only asks for a drive to be chosen.
        none.OnOK();
        EXPECT_EQ(m_app.save.m_strRemoteDestPath, "");
        g_boxes.clear();
        none.OnMakeNewFolder();
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0], QString::fromStdString(LoadString(IDS_SELECT_DRIVE_FIRST)));
    }

    CBrowseRemote browse(m_app);
    auto* tree = Child<QTreeWidget>(&browse, 1346);
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    {
        // The title band and strip of the program's other dialogs, the
        // product's name on it.
        auto* title = browse.findChild<CDragTitle*>(QStringLiteral("1093"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->TitleText(), "Vornhal Morvane");
        const QImage shot = browse.grab().toImage();
        // Sampled in the middle column, outside the left half in which the lettering is counted
        // below. Both rows must match the shared gradient colour exactly.
        EXPECT_EQ(shot.pixelColor(shot.width() / 2, 20).rgb(), GradientRowColour(20).rgb());
        EXPECT_EQ(shot.pixelColor(shot.width() / 2, 60).rgb(), GradientRowColour(60).rgb());
        // Counts only pixels of the exact text colour. Smoothed letter edges are blended with the
        // band and drop out, so the threshold is kept low.
        int lettering = 0;
        for (int y = 0; y < kGradientBandRows; ++y)
            for (int x = 0; x < shot.width() / 2; ++x)
                if (shot.pixelColor(x, y).rgb() == ColorRef(CR_TITLE_TEXT).rgb()) ++lettering;
        EXPECT_GT(lettering, 20) << "the product's name is not written on the band";
        Grab(&browse, "remote-browse-folder-band.png");
    }
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "C:");
    // Selecting the drive sends the listing request and writes its path into field 1347.
    tree->setCurrentItem(tree->topLevelItem(0));
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Data");
    EXPECT_EQ(Child<QLineEdit>(&browse, 1347)->text(), "C:\\");
    // Selecting it again lists nothing more.
    const size_t listings = m_agent->Commands().size();
    // The selection has to move away first, since setting the item that is already current signals
    // no change. D: is new and costs one command; going back to C: must cost none.
    tree->setCurrentItem(tree->topLevelItem(1));
    tree->setCurrentItem(tree->topLevelItem(0));
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(m_agent->Commands().size(), listings + 1);  // only D: was listed

    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    g_boxes.clear();
    // A colon is refused with a box that begins with the fixed message.
    Child<QLineEdit>(&browse, 1433)->setText("new:folder");
    browse.OnMakeNewFolder();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_TRUE(g_boxes[0].startsWith(QString::fromStdString(LoadString(IDS_INVALID_NAME_CHARACTERS))));
    // A name of blanks alone is ignored without a message, so the count stays at the one box from
    // the colon.
    Child<QLineEdit>(&browse, 1433)->setText("   ");
    browse.OnMakeNewFolder();
    EXPECT_EQ(g_boxes.size(), 1u);
    // Surrounding blanks are cut off, so the folder on disk is named Saved.
    Child<QLineEdit>(&browse, 1433)->setText("  Saved ");
    browse.OnMakeNewFolder();
    EXPECT_TRUE(fs::is_directory(m_temp.path() / "sandbox" / "C" / "Data" / "Saved"));
    // The new folder becomes the current item, which is why OK below stores its path and not that
    // of Data. The name field is emptied for the next entry.
    EXPECT_EQ(tree->currentItem()->text(0), "Saved");
    EXPECT_TRUE(Child<QLineEdit>(&browse, 1433)->text().isEmpty());
    Grab(&browse, "remote-browse.png");
    browse.OnOK();
    EXPECT_EQ(m_app.save.m_strRemoteDestPath, "C:\\Data\\Saved\\");
    // The free space reported by the agent must have reached the client by the time the path is
    // stored. The counter is atomic and is therefore read with load().
    EXPECT_GT(m_app.remote.m_pAgentClient->m_llRemoteFree.load(), 0u);

    // The agent goes away: a folder that cannot be made names the lost connection.
    m_agent.reset();
    g_boxes.clear();
    Child<QLineEdit>(&browse, 1433)->setText("Later");
    browse.OnMakeNewFolder();
    ASSERT_EQ(g_boxes.size(), 1u);
    // The box opens with the failure text and the name asked for; the reason follows it and must
    // be the lost connection.
    EXPECT_TRUE(g_boxes[0].startsWith(QString::fromStdString(LoadString(IDS_CANNOT_CREATE_FOLDER) + "Later")));
    EXPECT_TRUE(g_boxes[0].contains(QString::fromStdString(AgentConnectionLostText()))) << g_boxes[0].toStdString();
    // The sandbox belongs to m_temp and outlives the agent, so the missing folder can still be
    // checked on disk.
    EXPECT_FALSE(fs::exists(m_temp.path() / "sandbox" / "C" / "Data" / "Saved" / "Later"));
}

}  // namespace
