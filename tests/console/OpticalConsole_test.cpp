// The console over a scan of a data disc image (ISO 9660 with Joliet), as
// the CD DVD Recovery page hands it over: once everything is marked, the
// marked folders are the folders the total counts, the session, track and
// volume nodes of the disc among them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FoundTreeModel.h"
#include "gui/console/RecoveryConsole.h"
#include "optical/OpticalRecords.h"
#include "optical/OpticalScan.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The number before "folder(s)" in a status text.
int FolderCount(const QString& status) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("in (-?\\d+) folder\\(s\\)")).match(status);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(OpticalConsole, MarkingEverythingMarksTheFoldersTheTotalCounts) {
    test::TempDir dir;
    const fs::path content = dir.path() / "content";
    for (const char* folder : {"docs/2026/q1", "docs/2026/q2", "photos", "empty"})
        fs::create_directories(content / folder);
    for (const char* file : {"readme.txt", "docs/plan.txt", "docs/2026/q1/figures.csv", "photos/a.jpg"})
        std::ofstream(content / file) << "optical console fixture " << file << '\n';
    const fs::path iso = dir.path() / "data.iso";
    const std::string cmd = "genisoimage -quiet -J -R -V MORVANE_DATA -o '" + iso.string() + "' '" +
                            content.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(iso)) {
        if (test::UnderCi()) FAIL() << "genisoimage is missing";
        GTEST_SKIP() << "genisoimage is not installed";
    }

    AppState app;
    RegisterOpticalScan();
    auto media = std::make_shared<OpticalDriveList>();
    std::string error;
    ASSERT_TRUE(AddImageMedium(*media, iso.string(), &error)) << error;
    ASSERT_FALSE(media->media.empty());
    media->selectedMedia = 0;
    app.optical.m_pOpticalDrives = media;
    app.optical.m_nSelectedOpticalDrive = media->media[0].driveIndex;
    app.scan.m_nScanMode = SCAN_OPTICAL;

    CRecoveryConsole console(app);
    QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
    console.show();
    ASSERT_TRUE(finished.wait(60000));
    QApplication::processEvents();

    // The root's check box in the Classic Tree, clicked as the user does.
    CFileFolderTree* tree = console.m_trees[VIEW_CLASSIC];
    const QModelIndex root = tree->model()->index(0, 0);
    ASSERT_TRUE(root.isValid());
    const QRect rect = tree->visualRect(root);
    QPoint check;
    for (int x = rect.left(); x < rect.right() && check.isNull(); ++x)
        if (tree->HitPart(QPoint(x, rect.center().y())) == 1) check = QPoint(x, rect.center().y());
    ASSERT_FALSE(check.isNull()) << "the root has a check box";
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, check);
    QApplication::processEvents();

    const QString total = console.m_staticStatusLeft->text();
    const QString marked = console.m_staticStatusRight->text();
    console.grab().save(QString::fromStdString((test::GrabDir() / "optical-console-all-marked.png").string()));
    // The disc's own folders (docs, 2026, q1, q2, photos, empty) and the
    // nodes above them: the root, the session, the track and the volume
    // nodes (ISO 9660 and Joliet).
    const int folderRecords = [&] {
        int n = 0;
        FoundList& list = *app.scan.m_pFoundList;
        const size_t count = list.Count();
        auto lock = list.Lock();
        for (FoundHandle h = 1; h <= count; ++h)
            if (IsFolder(list.RecordLocked(h)) && GroupNibble(list.RecordLocked(h)) == 0) ++n;
        return n;
    }();
    EXPECT_EQ(FolderCount(marked), folderRecords) << marked.toStdString();
    EXPECT_EQ(FolderCount(total), FolderCount(marked)) << total.toStdString() << " / " << marked.toStdString();
    console.OnBack();
}

}  // namespace
}  // namespace morvane
