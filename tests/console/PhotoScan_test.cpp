// Photo Recovery of a whole disk, from the page's disk list to the end of the
// scan, with the real FAT engine's raw scan and the photo signature set, on
// image files attached as disks: the progress counts the disk's own sectors,
// and a scan that finds nothing says so, also after a scan that found files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/fat/FatEngineContext.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/FileListModel.h"
#include "gui/console/PhotoRecoveryPage.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/console/SourcePageList.h"
#include "gui/ui/MessageBox.h"
#include "device/DeviceMap.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "signatures/HeaderList.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

QStringList g_boxes;
int RecordBox(CMessageBox& box) {
    g_boxes << box.Text();
    box.OnInitDialog();
    box.grab().save(QString::fromStdString((test::GrabDir() / "photo-scan-found-nothing.png").string()));
    return IDOK;
}

// A sparse file of zeros: a disk that holds no picture.
void WriteBlankDisk(const fs::path& file, uint64_t sectors) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(sectors * 512) - 1);
    out.put('\0');
}

// A blank disk with one PNG picture (encoded by Qt) at a sector.
void WriteDiskWithPicture(const fs::path& file, uint64_t sectors, uint64_t at) {
    WriteBlankDisk(file, sectors);
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at * 512));
    out.write(png.constData(), png.size());
}

class PhotoScan : public ::testing::Test {
protected:
    void SetUp() override {
        g_boxes.clear();
        CMessageBox::SetAutoAnswer(&RecordBox);
        UnregisterAllEngines();
        RegisterEngine(EngineKind::Fat, &CreateEngine<FatEngineContext>);
        // The signature list lives in the install folder, as the program has it.
        fs::create_directories(m_dir.path() / "install");
        app.config.m_strInstallPath = (m_dir.path() / "install").string();
    }
    void TearDown() override {
        CMessageBox::SetAutoAnswer(nullptr);
        UnregisterAllEngines();
        FreeDriveList(app);
        ::unsetenv("MORVANE_ATTACH_IMAGES");
    }

    // The image attached as a disk, chosen on the Photo Recovery page's disk
    // list; then Scan Now, as the option panel does it for a disk.
    void ChooseDiskAndScanNow(const fs::path& image) {
        ::setenv("MORVANE_ATTACH_IMAGES", image.c_str(), 1);
        RefreshDriveList(app);
        int number = -1;
        for (const DiskEntry& d : CurrentDeviceMap()->disks)
            if (d.isImage && d.devicePath == image.string()) number = d.driveByte - 0x80;
        ASSERT_GE(number, 0) << "the image is attached as a disk";
        CPhotoRecovery page(app);
        page.resize(720, 300);
        page.show();
        int row = -1;
        for (int r = 0; r < page.m_listDisks->Rows(); ++r)
            if (page.m_listDisks->Cell(r, 3).trimmed() == QString::number(number)) row = r;
        ASSERT_GE(row, 0) << "the disk has a row";
        std::vector<int> options;
        GetConsoleHooks().showOptions = [&options](int feature, int selection, int tab) {
            options = {feature, selection, tab};
        };
        page.m_listDisks->ClickRow(row);
        GetConsoleHooks().showOptions = nullptr;
        EXPECT_EQ(options, (std::vector<int>{2, 1, 0}));
        ASSERT_NE(app.source.m_pCurrentDrive, nullptr);
        app.scan.m_bPhotoVolume = 0;
        app.scan.m_bPhotoDisk = 1;
        LoadHeaderFile(app);
        ASSERT_TRUE(BuildPhotoHeaderList(app, false));
        app.scan.m_nScanMode = SCAN_RAW;
    }

    // Runs a console over the chosen source until its scan has ended, then
    // leaves it with Back: the last progress line of the scan dialog, and
    // whether the console had results.
    struct ScanSeen {
        QString lastLine;
        bool results = false;
        QStringList idCells;  // the File ID cells of the rows the console shows
    };
    ScanSeen ScanAndGoBack(const std::string& grab) {
        CRecoveryConsole console(app);
        ScanSeen seen;
        // The scan dialog as the scan leaves it (it closes right after).
        QObject::connect(&console, &CRecoveryConsole::scanFinished, [&] {
            if (CScanProcess* dlg = console.m_pScanProcess) seen.lastLine = dlg->m_textLine3->text();
            seen.results = app.scan.m_bScanHasResults.load() != 0;
        });
        QSignalSpy finished(&console, &CRecoveryConsole::scanFinished);
        console.show();
        EXPECT_TRUE(finished.wait(60000));
        QApplication::processEvents();
        for (int r = 0; r < console.m_listModel->rowCount(); ++r)
            seen.idCells << console.m_listModel->index(r, FileListModel::COL_ID).data().toString().trimmed();
        console.grab().save(QString::fromStdString((test::GrabDir() / grab).string()));
        console.OnBack();
        EXPECT_EQ(console.ExitKind(), CRecoveryConsole::Exit::Back);
        return seen;
    }

    test::TempDir m_dir;
    AppState app;
};

// Each case is a blank disk of its size: the last progress line names the
// disk's last chunk "of" its sector count, and the end says that nothing was
// found.
TEST_F(PhotoScan, ABlankDiskCountsItsOwnSectorsAndSaysNothingWasFound) {
    struct Case {
        uint64_t sectors;
        uint64_t lastChunk;  // first sector of the last 2048-sector chunk
    };
    const Case cases[] = {
        {16384, 14336},  // whole chunks
        {17000, 16384},  // a short last chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        g_boxes.clear();
        const fs::path image = m_dir.path() / ("blank-" + std::to_string(c.sectors) + ".img");
        WriteBlankDisk(image, c.sectors);
        ChooseDiskAndScanNow(image);
        if (HasFatalFailure()) return;
        EXPECT_EQ(app.source.m_llRangeEnd, c.sectors);
        const ScanSeen seen = ScanAndGoBack("photo-scan-blank-console.png");
        const std::string of = " " + LoadString(IDS_OF) + " ";
        EXPECT_EQ(seen.lastLine.toStdString(),
                  LoadString(IDS_READING_SECTOR) + std::to_string(c.lastChunk) + of + std::to_string(c.sectors));
        EXPECT_FALSE(seen.results);
        EXPECT_EQ(g_boxes.join('|').toStdString(), LoadString(IDS_SCAN_FOUND_NOTHING));
        FreeDriveList(app);
    }
}

// A scan that finds a picture, Back, then a scan of a blank disk: the second
// console's empty result is told as the first one's would have been (what
// the first scan found is not taken for the second's).
TEST_F(PhotoScan, NothingFoundIsToldAfterAScanThatFoundPictures) {
    const fs::path withPicture = m_dir.path() / "picture.img";
    WriteDiskWithPicture(withPicture, 16384, 4096);
    if (HasFatalFailure()) return;
    ChooseDiskAndScanNow(withPicture);
    if (HasFatalFailure()) return;
    const ScanSeen found = ScanAndGoBack("photo-scan-picture-console.png");
    EXPECT_TRUE(found.results) << "the picture was found";
    // The folder of the pictures' type is a node the scan makes, with a
    // negative id: its File ID reads as that number, not as its unsigned
    // 32-bit form (4294967280).
    EXPECT_EQ(found.idCells.join(u' ').toStdString(), "-16");
    EXPECT_TRUE(g_boxes.isEmpty()) << g_boxes.join('|').toStdString();
    FreeDriveList(app);

    g_boxes.clear();
    const fs::path blank = m_dir.path() / "blank.img";
    WriteBlankDisk(blank, 16384);
    ChooseDiskAndScanNow(blank);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(ScanAndGoBack("photo-scan-blank-after-picture-console.png").results);
    EXPECT_EQ(g_boxes.join('|').toStdString(), LoadString(IDS_SCAN_FOUND_NOTHING));
    FreeDriveList(app);
}

}  // namespace
}  // namespace morvane
