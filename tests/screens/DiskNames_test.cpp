// Disks named wherever one is chosen: two images of one size attached as
// disks, their names alike up to far past the 40 characters of a disk
// model, must each be found by its whole name in the disk lists of Drive
// Recovery, Disk Clone, Disk Status, the RAID form and in the surface scan
// window and its log; with a grab of each screen.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <QTreeView>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/SectorIO.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/disktools/DiskClonePage.h"
#include "gui/disktools/DiskScan.h"
#include "gui/disktools/DiskStatusPage.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidScreens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/XColorListCtrl.h"
#include "device/DeviceMap.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::MessageRecorder;
using test::RunUntil;
using test::SaveGrab;
using test::TheApp;

// Alike for their first 47 characters: a disk model (40) cannot tell them apart.
const std::string kNames[] = {"customer-2024-05-laptop-samsung-evo-disk-image-source.img",
                              "customer-2024-05-laptop-samsung-evo-disk-image-target.img"};
constexpr uint64_t kImageBytes = 16u << 20;

// The two images, sparse and of one size, attached beside what is attached
// already; detached at the end. The drive list is rebuilt by the screen's
// own refresh after a device change.
struct TwoImagesOfOneSize {
    TwoImagesOfOneSize() : before(std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "") {
        std::string list = before;
        for (const std::string& name : kNames) {
            const fs::path path = dir.path() / name;
            std::ofstream(path, std::ios::binary).put('\0');
            fs::resize_file(path, kImageBytes);
            list += (list.empty() ? "" : ":") + path.string();
            paths.push_back(path.string());
        }
        ::setenv(kAttachImagesEnv, list.c_str(), 1);
    }
    ~TwoImagesOfOneSize() { ::setenv(kAttachImagesEnv, before.c_str(), 1); }

    // Disk number n (drive byte 0x80 + n) of image i in the device map.
    int DiskNo(size_t i) const {
        for (const DiskEntry& d : CurrentDeviceMap()->disks)
            if (d.devicePath == paths[i]) return d.driveByte - 0x80;
        return -1;
    }

    test::TempDir dir;
    std::string before;
    std::vector<std::string> paths;
};

// Each image's whole name is in exactly one of the texts.
void ExpectEachNamedOnce(const QStringList& texts, const char* where) {
    for (const std::string& name : kNames) {
        int found = 0;
        for (const QString& t : texts) found += t.contains(QString::fromStdString(name)) ? 1 : 0;
        EXPECT_EQ(found, 1) << where << ": " << name << " in " << texts.join(" | ").toStdString();
    }
}

QStringList Column(const CXColorListCtrl* list, int column) {
    QStringList cells;
    for (int r = 0; r < list->GetItemCount(); ++r) cells << list->GetItemText(r, column);
    return cells;
}

// A start screen on a page, the drive list rebuilt with the two images.
struct PageWithImages : TwoImagesOfOneSize {
    PageWithImages(void (*registerScreens)(), bool toolsTab, const char* title, StartPage page)
        : screen(registerScreens, toolsTab, title, page) {
        screen.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
    }
    ~PageWithImages() {
        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        // A panel open for the images closes with a word that they went away.
        MessageRecorder boxes(IDOK);
        screen.content()->RefreshAfterDeviceChange();
    }
    test::StartPageScreen screen;
};

TEST(DiskNames, DriveRecoveryListsEachImageByItsName) {
    PageWithImages s(&RegisterConsoleScreens, false, "Drive Recovery", StartPage::Drive);
    auto* page = s.screen.PageAs<CDataRecovery>();
    ASSERT_NE(page, nullptr);
    page->ShowLostVolumePane(true);
    QApplication::processEvents();
    QStringList physical;
    for (int r = 0; r < page->m_listDisks->Rows(); ++r) physical << page->m_listDisks->Cell(r, 0);
    ExpectEachNamedOnce(physical, "Physical Drive column");
    SaveGrab(&s.screen.frame, "disknames-drive-recovery");
}

// A volume whose name is far wider than its list: the name gives way (cut
// in the middle), and Label, Type, File System and Size stay in view, on the
// pages that list volumes.
TEST(DiskNames, ALongVolumeNameLeavesTheOtherColumnsInView) {
    REQUIRE_TOOL("mkfs.fat");
    const std::string name = kNames[0] + std::string("-with-a-volume-and-a-name-far-too-long-for-its-list.img");
    test::TempDir dir;
    const fs::path image = dir.path() / name;
    ASSERT_EQ(test::RunTool("mkfs.fat", "-C -n LONGNAME '" + image.string() + "' 4096").status, 0);
    const std::string before = std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "";
    struct Page {
        void (*registerScreens)();
        bool toolsTab;
        const char* title;
        StartPage page;
        const char* list;
    };
    for (const Page& p : {Page{&RegisterConsoleScreens, false, "Drive Recovery", StartPage::Drive, "1041"},
                          Page{&RegisterDiskToolScreens, true, "Create Drive Image", StartPage::Image, "1043"}}) {
        SCOPED_TRACE(p.title);
        ::setenv(kAttachImagesEnv, (before + ":" + image.string()).c_str(), 1);
        test::StartPageScreen screen(p.registerScreens, p.toolsTab, p.title, p.page);
        screen.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
        auto* list = screen.content()->Page(p.page)->findChild<QAbstractItemView*>(p.list);
        ASSERT_NE(list, nullptr);
        int row = -1;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            if (list->model()->index(r, 0).data().toString() == QString::fromStdString(name)) row = r;
        ASSERT_GE(row, 0) << "the volume is listed";
        QHeaderView* header = qobject_cast<QTreeView*>(list) ? qobject_cast<QTreeView*>(list)->header()
                                                             : qobject_cast<QTableView*>(list)->horizontalHeader();
        const int last = header->count() - 1;
        EXPECT_LE(header->sectionPosition(last) + header->sectionSize(last), list->viewport()->width())
            << "Size is cut off";
        EXPECT_LT(header->sectionSize(0), list->fontMetrics().horizontalAdvance(QString::fromStdString(name)))
            << "the name is cut";
        SaveGrab(&screen.frame, std::string("disknames-long-volume-") + (p.toolsTab ? "image" : "drive"));
        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        screen.content()->RefreshAfterDeviceChange();
    }
}

// An NTFS volume with a label of 32 characters (Windows allows that many):
// the label gives way first (cut, its start and end shown), and the volume's
// name, its file system and its size stay whole in view, on the pages that
// list volumes.
TEST(DiskNames, ALongLabelGivesWayAndKeepsNameFileSystemAndSizeInView) {
    REQUIRE_TOOL("mkfs.ntfs");
    const QString label = QStringLiteral("ARCHIVE-OF-THE-ACCOUNTS-2019-Q4X");
    ASSERT_EQ(label.size(), 32);
    test::TempDir dir;
    const fs::path image = dir.path() / "labelled.img";
    ASSERT_EQ(test::RunShell("truncate -s 16M '" + image.string() + "' && mkfs.ntfs -q -F -f -L " +
                             label.toStdString() + " '" + image.string() + "'")
                  .status,
              0);
    const std::string before = std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "";
    struct Page {
        void (*registerScreens)();
        bool toolsTab;
        const char* title;
        StartPage page;
        const char* list;
    };
    for (const Page& p : {Page{&RegisterConsoleScreens, false, "Drive Recovery", StartPage::Drive, "1041"},
                          Page{&RegisterDiskToolScreens, true, "Create Drive Image", StartPage::Image, "1043"}}) {
        SCOPED_TRACE(p.title);
        ::setenv(kAttachImagesEnv, (before + ":" + image.string()).c_str(), 1);
        test::StartPageScreen screen(p.registerScreens, p.toolsTab, p.title, p.page);
        screen.content()->RefreshAfterDeviceChange();
        QApplication::processEvents();
        auto* list = screen.content()->Page(p.page)->findChild<QAbstractItemView*>(p.list);
        ASSERT_NE(list, nullptr);
        QHeaderView* header = qobject_cast<QTreeView*>(list) ? qobject_cast<QTreeView*>(list)->header()
                                                             : qobject_cast<QTableView*>(list)->horizontalHeader();
        int row = -1;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            if (list->model()->index(r, 1).data().toString() == label) row = r;
        ASSERT_GE(row, 0) << "the volume is listed with its label";
        const QFontMetrics metrics = list->fontMetrics();
        auto whole = [&](int column, const char* what) {
            const QString text = list->model()->index(row, column).data().toString();
            EXPECT_LE(header->sectionPosition(column) + header->sectionSize(column), list->viewport()->width())
                << what << " is past the list's edge";
            EXPECT_GT(header->sectionSize(column), metrics.horizontalAdvance(text))
                << what << " is cut: " << text.toStdString();
        };
        // The columns by their headings: Volume, Label, Type, File System, Size.
        whole(0, "the volume's name");
        whole(3, "the file system");
        whole(4, "the size");
        EXPECT_LT(header->sectionSize(1), metrics.horizontalAdvance(label)) << "the label gives way";
        SaveGrab(&screen.frame, std::string("disknames-long-label-") + (p.toolsTab ? "image" : "drive"));
        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        screen.content()->RefreshAfterDeviceChange();
    }
}

TEST(DiskNames, DiskCloneListsNameSourceAndTarget) {
    PageWithImages s(&RegisterDiskToolScreens, true, "Create Disk Clone", StartPage::Clone);
    auto* page = s.screen.PageAs<CDiskClone>();
    ASSERT_NE(page, nullptr);
    for (QComboBox* combo : {page->SourceCombo(), page->DestCombo()}) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        ExpectEachNamedOnce(items, "clone list");
        for (const QString& item : items) EXPECT_FALSE(item.contains("[]")) << item.toStdString();
    }
    ASSERT_TRUE(page->ChooseDisk(true, s.DiskNo(0)));
    ASSERT_TRUE(page->ChooseDisk(false, s.DiskNo(1)));
    EXPECT_TRUE(page->SourceCombo()->currentText().contains(QString::fromStdString(kNames[0])));
    EXPECT_TRUE(page->DestCombo()->currentText().contains(QString::fromStdString(kNames[1])));
    SaveGrab(&s.screen.frame, "disknames-clone");
}

TEST(DiskNames, DiskStatusListsEachImageByItsName) {
    PageWithImages s(&RegisterDiskToolScreens, true, "Disk Status", StartPage::Status);
    auto* page = s.screen.PageAs<CDiskStatus>();
    ASSERT_NE(page, nullptr);
    ExpectEachNamedOnce(Column(page->DiskList(), 2), "Model No column");
    SaveGrab(&s.screen.frame, "disknames-disk-status");
}

TEST(DiskNames, SurfaceScanNamesTheImageItScans) {
    PageWithImages s(&RegisterDiskToolScreens, true, "Disk Status", StartPage::Status);
    auto* page = s.screen.PageAs<CDiskStatus>();
    ASSERT_NE(page, nullptr);
    MessageRecorder boxes(IDOK);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(kNames[i]);
        const QString name = QString::fromStdString(kNames[i]);
        const int row = static_cast<int>(Column(page->DiskList(), 0).indexOf(QString::number(s.DiskNo(i))));
        ASSERT_GE(row, 0);
        test::ClickRow(page->DiskList(), row);
        ASSERT_EQ(TheApp().State().source.m_nSelectedDiskNo, s.DiskNo(i));
        CDiskScan window(TheApp());
        window.show();
        ASSERT_TRUE(RunUntil([&] { return window.Ended(); }));
        // The whole name in the tooltip; the narrow label shows it cut in
        // the middle, its start and its end.
        EXPECT_EQ(window.m_textModel->toolTip(), name);
        const QStringList ends = window.m_textModel->text().split(QChar(0x2026));
        ASSERT_EQ(ends.size(), 2) << window.m_textModel->text().toStdString();
        EXPECT_TRUE(name.startsWith(ends[0]) && name.endsWith(ends[1]) && ends[1].size() > 4)
            << window.m_textModel->text().toStdString();
        EXPECT_TRUE(window.m_log->toPlainText().contains(name)) << window.m_log->toPlainText().toStdString();
        SaveGrab(&window, "disknames-surface-scan-" + std::to_string(i + 1));
        window.OnBack();
    }
}

TEST(DiskNames, RaidFormListsEachImageByItsName) {
    TwoImagesOfOneSize images;
    test::StartPageScreen screen(&RegisterRaidScreens, false, "Drive Recovery", StartPage::Drive);
    screen.content()->RefreshAfterDeviceChange();
    CRaidBuildForm form(TheApp());
    form.show();
    QApplication::processEvents();
    ExpectEachNamedOnce(Column(form.m_listAvailable, 1), "RAID form's disks");
    for (const QString& cell : Column(form.m_listAvailable, 1)) EXPECT_FALSE(cell.endsWith("()")) << cell.toStdString();
    SaveGrab(&form, "disknames-raid-form");
    form.close();
    ::setenv(kAttachImagesEnv, images.before.c_str(), 1);
    screen.content()->RefreshAfterDeviceChange();
}

}  // namespace
}  // namespace morvane
