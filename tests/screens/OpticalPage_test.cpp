// The CD DVD Recovery page driven as a user would, over a made-up sysfs tree
// whose drives are simulated: a data CD over an ISO made by genisoimage, a
// blank CD-R, an audio CD with CD-Text and a drive that cannot be opened.
// The rows, a click on each kind of row (the option panel opens only for a
// medium with data), disc images opened with "Open Disc Image...", the page
// without any medium, the drive list's owner, and the chosen medium handed
// to the console by Scan Now.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ListColumns.h"
#include "ChangingDevices.h"
#include "RowKeysCheck.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/OpticalHost.h"
#include "gui/optical/CDRecovery.h"
#include "gui/optical/OpticalScreens.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "optical/OpticalRecords.h"
#include "optical/SimulatedMmcDrive.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::RowCells;
using test::Rows;

namespace fs = std::filesystem;
using test::SaveGrab;
using test::TheApp;

// ---- fixtures ------------------------------------------------------------------------

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A small ISO 9660 + Joliet image labelled MORVANE_DATA; empty path when
// genisoimage is missing.
fs::path MakeDataIso(const fs::path& dir) {
    // Two files, one at the top and one in a folder, give the image both levels of a tree. The
    // 5000 bytes of notes.txt take three 2048-byte sectors, the last one partly filled. The test
    // that scans the image after a device change counts on exactly two files here, so a third one
    // would break its size check.
    const fs::path content = dir / "content";
    fs::create_directories(content / "docs");
    WriteFile(content / "readme.txt", "optical page fixture\n");
    WriteFile(content / "docs" / "notes.txt", std::string(5000, 'n'));
    const fs::path iso = dir / "data.iso";
    const std::string cmd = "genisoimage -quiet -J -R -V MORVANE_DATA -o '" + iso.string() + "' '" + content.string() +
                            "' >/dev/null 2>&1";
    // The exit status alone is not relied on: the image must exist too. The empty path tells the
    // caller to skip, or to fail where the CI variable is set.
    if (std::system(cmd.c_str()) != 0 || !fs::exists(iso)) return {};
    return iso;
}

// Deterministic 16-bit stereo PCM of `sectors` CD sectors.
std::string Pcm(uint32_t sectors, uint8_t seed) {
    // An audio sector holds 2352 bytes, so 300 sectors make 705,600 bytes.
    std::string pcm(static_cast<size_t>(sectors) * 2352, '\0');
    // The pattern repeats after 256 bytes and is shifted by the seed: seed 1 starts 1, 8, 15, seed
    // 2 starts 2, 9, 16. Files made with different seeds therefore differ from their first byte
    // on, and a run can be repeated exactly.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return pcm;
}

// The drives of the made-up machine, by device name.
struct FakeMachine {
    // Empty directories are enough for a drive to be found by its name. The names sda and sr are
    // there as decoys: one is no sr device, the other lacks a number, and neither may turn up in
    // the list.
    explicit FakeMachine(const fs::path& root) {
        for (const char* name : {"sr0", "sr1", "sr2", "sr3", "sda", "sr"})
            fs::create_directories(root / "sys" / "class" / "block" / name);
        source.sysfsRoot = (root / "sys").string();
        source.devRoot = (root / "dev").string();
    }
    OpticalDriveSource source;
    std::map<std::string, SimulatedDisc> discs;  // a name without a disc cannot be opened

    void Install() {
        // The callback captures its own copy of the map, so it does not depend on this object
        // staying alive, and a disc added after Install() is not seen by it. Fill discs first,
        // then install.
        source.open = [discs = discs](const OpticalMedia& media, std::string* error) -> std::unique_ptr<MmcTransport> {
            const auto it = discs.find(media.driveName);
            // A drive without a disc fails here with a null transport and a message. The caller
            // may pass no error string, so the pointer is tested before it is written.
            if (it == discs.end()) {
                if (error) *error = "cannot open " + media.devicePath;
                return nullptr;
            }
            // Each open makes a new simulated drive from the stored disc, so nothing a former open
            // did to its drive carries over to the next.
            return std::make_unique<SimulatedMmcDrive>(it->second);
        };
        SetOpticalDriveSource(source);
    }
};

// No drive is found: the sysfs tree does not exist.
void InstallNoDrives() {
    // Replacing the source keeps the optical drives of the machine that runs the tests out of the
    // lists, so the expected rows are the same everywhere.
    OpticalDriveSource none;
    none.sysfsRoot = "/nonexistent-morvane-sysfs";
    SetOpticalDriveSource(none);
}

// One test's drives and images: none until the test installs its own, and
// none afterwards.
struct DriveSourceGuard {
    // Create the guard before FakeMachine::Install(), since this constructor replaces whatever
    // source is installed. Create it before the screen as well, so that the screen is destroyed
    // first and its page is gone when the drives, images and file hook are reset.
    DriveSourceGuard() { InstallNoDrives(); }
    ~DriveSourceGuard() {
        InstallNoDrives();
        TheApp().State().optical.m_opticalImages.clear();
        CDRecovery::SetOpenFileHook(nullptr);
    }
};

// ---- the screen ------------------------------------------------------------------------

// A start screen with the CD DVD Recovery page open on the recovery tab.
struct OpticalScreen : test::StartPageScreen {
    // The page lists its media while the screen is being built, so the drive source, and any file
    // hook the test needs from the start, must be in place before this object is made.
    OpticalScreen() : StartPageScreen(&RegisterOpticalScreens, false, "CD DVD Recovery", StartPage::Optical) {}
    CDRecovery* page() const { return PageAs<CDRecovery>(); }
};

// Plain digits without group separators, as the two size columns show them.
QString N(uint64_t n) { return QString::number(n); }

// ---- tests ---------------------------------------------------------------------------------

TEST(OpticalPage, RowTextsFollowTheMediumRecord) {
    auto medium = [](uint8_t index, uint8_t status, int error, const std::string& volumeLabel,
                     std::vector<std::pair<std::string, std::string>> sessions) {
        OpticalMedia m;
        m.driveIndex = index;
        m.driveName = "sr" + std::to_string(index);
        m.discStatus = status;
        m.mediaError = error;
        m.volumeLabel = volumeLabel;
        m.profileName = "CD-R";
        m.discTypeText = "CD-ROM";
        m.capacityBytes = 4'700'000'000ull;  // above 2^32: 64-bit texts
        // 4,700,000,000 / 2048 is 2,294,921.875, so the count is rounded up to the sector that is
        // only partly used.
        m.sectorCount = 2'294'922;
        for (const auto& [label, fsText] : sessions) {
            OpticalSession s;
            s.label = label;
            s.fileSystemText = fsText;
            m.sessionList.push_back(s);
        }
        return m;
    };
    struct Case {
        OpticalMedia media;
        QString number, label, fileSystem;
    };
    const Case cases[] = {
        // An empty disc and a medium whose TOC could not be read are blank.
        {medium(0, 0, 0, "DATA", {{"DATA", "ISO 9660"}}), "0", "Blank Media", "Media not recognized"},
        {medium(1, 2, 1, "DATA", {{"DATA", "ISO 9660"}}), "1", "Blank Media", "Media not recognized"},
        // The volume label with its blanks trimmed, the first session's file system.
        {medium(2, 2, 0, "  BACKUP 2019   ", {{"OLD", "UDF"}, {"NEW", "ISO 9660/UDF"}}), "2", "sr2:(BACKUP 2019)",
         "UDF"},
        // No volume label: the first session's label.
        {medium(3, 1, 0, "", {{"HFS Disc", "HFS"}, {"Second", "ISO 9660"}}), "3", "sr3:(HFS Disc)", "HFS"},
        {medium(4, 2, 0, "   ", {{"Audio CD", "CDDA"}}), "4", "sr4:(Audio CD)", "CDDA"},
        // Neither label nor sessions.
        {medium(12, 2, 0, "", {}), "12", "sr12:()", ""},
    };
    // The last four texts are the same in each case, the blank ones included: being blank changes
    // the label and the file system text and leaves the type and size columns as the record has
    // them.
    for (const Case& c : cases) {
        const std::vector<QString> t = OpticalMediaRowTexts(c.media);
        // This check has to stop the test on a wrong count, because the lines below index the
        // vector up to 6.
        ASSERT_EQ(t.size(), 7u);
        EXPECT_EQ(t[0], c.number);
        EXPECT_EQ(t[1], c.label) << c.media.volumeLabel;
        EXPECT_EQ(t[2], c.fileSystem) << c.media.volumeLabel;
        EXPECT_EQ(t[3], "CD-R");
        EXPECT_EQ(t[4], "CD-ROM");
        EXPECT_EQ(t[5], "4700000000");
        EXPECT_EQ(t[6], "2294922");
    }
}

TEST(OpticalPage, DrivesAreListedAndAClickOnAMediumWithDataOpensThePanel) {
    test::TempDir dir;
    const fs::path iso = MakeDataIso(dir.path());
    if (iso.empty()) {
        if (std::getenv("CI")) FAIL() << "genisoimage is missing";
        SKIP_UNLESS_CI() << "genisoimage is not installed";
    }
    DriveSourceGuard guard;
    FakeMachine machine(dir.path());
    SimulatedDisc data;
    ASSERT_TRUE(SimulatedDisc::FromIso(iso.string(), data));
    machine.discs["sr0"] = data;
    SimulatedDisc blank;
    blank.profile = 0x09;  // CD-R
    blank.discStatus = 0;
    blank.lastSessionState = 0;
    // The capacity is given as the address of the last sector, not as a count. Last address 0
    // means one sector, which is why the blank disc is listed with 2048 bytes and 1 sector.
    blank.capacityLastLba = 0;
    machine.discs["sr1"] = blank;
    SimulatedDisc audio;
    audio.albumTitle = "Field Recordings";
    audio.albumPerformer = "Morvane Ensemble";
    // The PCM files are as long as the tracks that use them, 300 and 450 sectors. Change a length
    // here and the matching audioTrack call, the start of the second track and the expected 750
    // sectors must change with it.
    WriteFile(dir.path() / "t1.pcm", Pcm(300, 1));
    WriteFile(dir.path() / "t2.pcm", Pcm(450, 2));
    // Start and length are in sectors, and the tracks must follow each other without a gap: the
    // first covers 0 to 299, so the second starts at 300 and the disc ends after 750.
    auto audioTrack = [&](uint32_t start, uint32_t length, const char* file, const char* title) {
        SimulatedTrack t;
        t.kind = SimTrackKind::Audio;
        t.start = start;
        t.length = length;
        t.file = (dir.path() / file).string();
        t.title = title;
        t.performer = "Morvane Ensemble";
        audio.tracks.push_back(t);
    };
    audioTrack(0, 300, "t1.pcm", "Rain");
    audioTrack(300, 450, "t2.pcm", "Wind");
    machine.discs["sr2"] = audio;
    machine.Install();  // sr3 has no disc that opens; sda and "sr" are no optical drives

    // The screen comes after Install(), as its page reads the drives when it opens. Installing
    // later would leave the rows checked below empty.
    OpticalScreen s;
    CDRecovery* page = s.page();
    ASSERT_NE(page, nullptr) << "the CD DVD Recovery page is registered";
    ASSERT_TRUE(page->isVisible());
    AppState& st = TheApp().State();

    EXPECT_EQ(page->Heading()->objectName(), "1047");
    EXPECT_EQ(page->Heading()->text(), "Select Optical Media to Recover");
    CXColorListCtrl* list = page->MediaList();
    EXPECT_EQ(list->objectName(), "1040");
    QStringList headings;
    for (int c = 0; c < list->columnCount(); ++c) headings << list->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headings,
              QStringList({"No.", "Label", "File System", "Media Type", "Disc Type", "Size (Bytes)", "Size (LBA)"}));
    test::ExpectColumnsShowTheirTexts(list, "optical media");
    EXPECT_EQ(list->RowBackColor(0), RGBRef(221, 233, 206));
    EXPECT_EQ(list->RowBackColor(1), RGBRef(246, 248, 250));

    // The size is taken from the file, since the length of the image depends on the genisoimage in
    // use. The sector column is this size divided by 2048.
    const uint64_t isoBytes = fs::file_size(iso);
    // The disc type of the blank disc is copied from the list itself, so this comparison leaves
    // that one cell open. The audio disc is sized at 2048 bytes a sector like the data disc: 750
    // sectors give 1,536,000 bytes, although its PCM data takes 2352 bytes a sector.
    const std::vector<QStringList> rows = {
        {"0", "sr0:(MORVANE_DATA)", "ISO 9660+Joliet", "CD-ROM", "CD-DA/CD-ROM", N(isoBytes), N(isoBytes / 2048)},
        {"1", "Blank Media", "Media not recognized", "CD-R", list->GetItemText(1, 4), "2048", "1"},
        {"2", "sr2:(Audio CD)", "CDDA", "CD-ROM", "CD-DA/CD-ROM", N(750 * 2048), "750"},
    };
    EXPECT_EQ(Rows(list), rows);
    EXPECT_EQ(page->MediaCount(), 3);
    EXPECT_EQ(st.optical.m_nOpticalMediaCount, 3u);
    EXPECT_EQ(st.optical.m_bOpticalMediaFound, 1);
    ASSERT_NE(st.optical.m_pOpticalDrives, nullptr);
    // The drive list keeps an entry for the drive that cannot be opened, while the page gives it
    // no row. Row numbers and positions in media can therefore differ; here they agree because
    // that drive comes last.
    EXPECT_EQ(st.optical.m_pOpticalDrives->media.size(), 4u) << "sr3 is a drive, without a medium that reads";
    // Right-aligned columns 3 and 6, left-aligned 0.
    EXPECT_TRUE(list->item(0, 3)->textAlignment() & Qt::AlignRight);
    EXPECT_TRUE(list->item(0, 6)->textAlignment() & Qt::AlignRight);
    EXPECT_FALSE(list->item(0, 0)->textAlignment() & Qt::AlignRight);
    EXPECT_FALSE(page->NoMediaNote()->isVisible());
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(s.panel(), nullptr) << "filling the list opens no panel";
    SaveGrab(&s.frame, "optical-drives");

    struct Click {
        int row;
        bool opens;
        std::string label, size;
        int selectedIndex;
    };
    // The order of the clicks matters. The blank disc is clicked once with the panel of row 0 open
    // and once with that of row 2 open, so both times the click has a panel to close.
    const Click clicks[] = {
        {0, true, "sr0:(MORVANE_DATA)", std::to_string(isoBytes), 0},
        {1, false, "Blank Media", "2048", 1},  // a blank disc's one sector is no data
        {2, true, "sr2:(Audio CD)", std::to_string(750 * 2048), 2},
        {1, false, "Blank Media", "2048", 1},  // and closes the panel of the row before
    };
    for (const Click& c : clicks) {
        ClickRow(list, c.row);
        EXPECT_EQ(st.optical.m_strOpticalLabel, c.label) << c.row;
        EXPECT_EQ(st.optical.m_nSelectedOpticalDrive, c.row);
        EXPECT_EQ(page->MediaSize(), c.size) << c.row;
        // A blank disc becomes the selected medium as well, though no panel opens for it. Code
        // that reads the selection cannot take it as proof that there is data to recover.
        EXPECT_EQ(st.optical.m_pOpticalDrives->selectedMedia, c.selectedIndex) << c.row;
        // The check must end the test when it fails, since the lines after it use the panel
        // pointer.
        ASSERT_EQ(s.panel() != nullptr, c.opens) << "row " << c.row;
        if (!c.opens) continue;
        EXPECT_EQ(s.panel()->m_nFeature, FEATURE_OPTICAL);
        EXPECT_EQ(s.panel()->m_nSelection, SELECT_VOLUME);
        EXPECT_EQ(s.panel()->m_nTab, TAB_RECOVERY);
        EXPECT_FALSE(s.panel()->Control(IDC_PANEL_SCAN_NOW)->isHidden());
        const auto* media = qobject_cast<QLabel*>(s.panel()->Control(IDC_PANEL_MEDIA));
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(media->text().endsWith(QString::fromStdString(c.label))) << media->text().toStdString();
        if (c.row == 0) SaveGrab(s.panel(), "optical-panel");
    }

    // The main window's refresh after a device change rebuilds the list: the
    // medium that was chosen is found again in it, its row and its panel stay.
    ClickRow(list, 2);
    // The QPointer becomes null when the panel is destroyed, so a new panel that happens to get
    // the same address cannot pass for the one opened by this click.
    const QPointer<CSliderOptionDlg> panel = s.panel();
    s.content()->RefreshAfterDeviceChange();
    // Work the refresh may have queued is run before the checks, so they see the settled state of
    // the panel and the rows.
    QApplication::processEvents();
    EXPECT_EQ(s.panel(), panel.data());
    EXPECT_EQ(Rows(list), rows);
    EXPECT_EQ(st.optical.m_nSelectedOpticalDrive, 2);
    ASSERT_NE(st.optical.m_pOpticalDrives->Selected(), nullptr);
    EXPECT_EQ(st.optical.m_pOpticalDrives->Selected()->driveName, "sr2");
    EXPECT_EQ(test::ChosenRow(list), 2);
}

TEST(OpticalPage, OnlyMediaAboveOneSectorOpenThePanel) {
    DriveSourceGuard guard;
    OpticalScreen s;
    CDRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    AppState& st = TheApp().State();
    // This second reference keeps the page's own list alive while the hand-made one stands in its
    // place. It is put back before the screen goes, so that the page finds its own list when it is
    // destroyed.
    const std::shared_ptr<OpticalDriveList> own = st.optical.m_pOpticalDrives;

    // A hand-made list: sizes around the limit, one above 2^31 and one above
    // 2^32 (no 32-bit conversion), and a drive whose capacity is unknown.
    auto list = std::make_shared<OpticalDriveList>();
    // The limit is strict: 2048 bytes open nothing, 2049 do. 3 << 30 is 3,221,225,472, which would
    // turn negative in a signed 32-bit number and fall below the limit. The entry of 0 stands for
    // the drive of unknown capacity.
    const uint64_t sizes[] = {2048, 2049, 0, uint64_t{3} << 30, (uint64_t{5} << 32) + 4096, 4096};
    uint8_t index = 0;
    for (uint64_t size : sizes) {
        OpticalMedia& m = list->media.emplace_back();
        m.driveIndex = index++;
        m.driveName = "sr" + std::to_string(m.driveIndex);
        m.capacityKnown = size != 0;
        m.discStatus = 2;
        m.volumeLabel = "V" + std::to_string(m.driveIndex);
        m.capacityBytes = size;
        // Rounded up to whole sectors: 2049 bytes give (2049 + 2047) / 2048 = 2, and 0 bytes give
        // 0.
        m.sectorCount = (size + 2047) / 2048;
        if (m.capacityKnown) ++list->mediaCount;
    }
    list->driveCount = index;
    st.optical.m_pOpticalDrives = list;
    // The rows are filled from the list now in the state, without asking the drives again. A full
    // refresh here would not show the hand-made media.
    page->FillMediaList();
    ASSERT_EQ(page->MediaList()->GetItemCount(), 5) << "the drive without capacity has no row";
    EXPECT_EQ(st.optical.m_nOpticalMediaCount, 5u);

    struct Case {
        int row;
        int drive;
        bool opens;
    };
    // Drive 2 has no row, so from row 2 on the drive number is one higher than the row: row 2 is
    // drive 3 and row 4 is drive 5. The last case returns to row 0 while a panel is open, which
    // shows that a medium too small also closes it.
    const Case cases[] = {{0, 0, false}, {1, 1, true}, {2, 3, true}, {3, 4, true}, {4, 5, true}, {0, 0, false}};
    for (const Case& c : cases) {
        ClickRow(page->MediaList(), c.row);
        EXPECT_EQ(st.optical.m_nSelectedOpticalDrive, c.drive);
        EXPECT_EQ(list->selectedMedia, c.drive) << "the medium with that number";
        EXPECT_EQ(s.panel() != nullptr, c.opens) << "row " << c.row << " of " << page->MediaSize();
    }
    // The page did not build this list: it leaves it to its owner.
    st.optical.m_pOpticalDrives = own;
}

TEST(OpticalPage, DiscImagesOpenedWithoutADrive) {
    test::TempDir dir;
    const fs::path iso = MakeDataIso(dir.path());
    if (iso.empty()) {
        if (std::getenv("CI")) FAIL() << "genisoimage is missing";
        SKIP_UNLESS_CI() << "genisoimage is not installed";
    }
    // An audio CD as a CUE sheet with its BIN file, and a sheet whose BIN is missing.
    WriteFile(dir.path() / "album.bin", Pcm(600, 3));
    // A CUE time counts minutes, seconds and frames, with 75 frames a second, so 00:04:00 is
    // sector 4 * 75 = 300. The BIN file has 600 sectors, which gives both tracks 300.
    WriteFile(dir.path() / "album.cue",
              "PERFORMER \"Morvane Ensemble\"\nTITLE \"Field Recordings\"\nFILE \"album.bin\" BINARY\n"
              "  TRACK 01 AUDIO\n    TITLE \"Rain\"\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    TITLE \"Wind\"\n    INDEX 01 00:04:00\n");
    WriteFile(dir.path() / "broken.cue", "FILE \"missing.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");

    DriveSourceGuard guard;
    AppState& st = TheApp().State();
    // The application state is shared by the tests of this program, so images left in it would add
    // rows to this page.
    st.optical.m_opticalImages.clear();
    std::vector<QString> asked;
    QString answer;
    // The hook takes the place of the file dialog and returns whatever answer holds at the time of
    // the click; an empty answer is a cancelled dialog. It refers to variables of this test, so it
    // must not outlast it, and the guard removes it.
    CDRecovery::SetOpenFileHook([&](QWidget*, const QString& filter) {
        asked.push_back(filter);
        return answer;
    });

    // No drive, no image: the feature bar still opens the page, which says so.
    OpticalScreen s;
    CDRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    CSliderButton* bar = s.content()->BarRecovery();
    EXPECT_TRUE(bar->Pages()[static_cast<size_t>(bar->FindPage("CD DVD Recovery"))].bOpen);
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(page->MediaList()->isVisible());
    EXPECT_TRUE(page->NoMediaNote()->isVisible());
    EXPECT_EQ(page->NoMediaNote()->text(), "No optical media found.\nInsert any optical media to continue.");
    EXPECT_EQ(st.optical.m_bOpticalMediaFound, 0);
    EXPECT_EQ(st.optical.m_nOpticalMediaCount, 0u);
    QPushButton* open = page->OpenImageButton();
    EXPECT_EQ(open->objectName(), "openImage");
    EXPECT_EQ(open->text(), "Open Disc Image...");
    EXPECT_TRUE(open->isVisible());
    SaveGrab(&s.frame, "optical-none");

    // Cancelled: nothing changes.
    answer.clear();
    open->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].contains("*.iso") && asked[0].contains("*.cue") && asked[0].contains("*.img"))
        << asked[0].toStdString();
    EXPECT_TRUE(st.optical.m_opticalImages.empty());
    EXPECT_TRUE(page->NoMediaNote()->isVisible());

    const uint64_t isoBytes = fs::file_size(iso);
    // For an image the file name stands where a drive has its device name. The number in the first
    // column follows the order in which the images were opened.
    const QStringList isoRow = {"0",         "data.iso:(MORVANE_DATA)", "ISO 9660+Joliet", "CD-ROM", "CD-DA/CD-ROM",
                                N(isoBytes), N(isoBytes / 2048)};
    const QStringList cueRow = {"1", "album.cue:(Audio CD)", "CDDA", "CD-ROM", "CD-DA/CD-ROM", N(600 * 2048), "600"};
    {
        // The recorder answers message boxes in this block and keeps their texts. That none was
        // recorded shows that opening an image twice passes silently, not just that it adds no
        // row.
        test::MessageRecorder boxes(IDOK);
        answer = QString::fromStdString(iso.string());
        open->click();
        answer = QString::fromStdString((dir.path() / "album.cue").string());
        open->click();
        answer = QString::fromStdString(iso.string());
        open->click();  // the same image again is not listed twice
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
    }
    EXPECT_EQ(Rows(page->MediaList()), std::vector<QStringList>({isoRow, cueRow}));
    EXPECT_EQ(st.optical.m_opticalImages,
              std::vector<std::string>({iso.string(), (dir.path() / "album.cue").string()}));
    EXPECT_TRUE(page->MediaList()->isVisible());
    EXPECT_FALSE(page->NoMediaNote()->isVisible());
    EXPECT_EQ(st.optical.m_bOpticalMediaFound, 1);
    EXPECT_EQ(st.optical.m_nOpticalMediaCount, 2u);
    ClickRow(page->MediaList(), 1);
    ASSERT_NE(s.panel(), nullptr);
    EXPECT_EQ(st.optical.m_nSelectedOpticalDrive, 1);
    EXPECT_EQ(st.optical.m_pOpticalDrives->Selected()->imagePath, (dir.path() / "album.cue").string());
    SaveGrab(&s.frame, "optical-images");
    // The keyboard chooses a medium as a click does.
    test::ExpectKeysChooseAsClicksDo(
        page->MediaList(), 0,
        [&] {
            // The choice is put into words, with the number, the image path and the panel's
            // source, so that a choice made by key can be compared with one made by click.
            // Selected() may be null, which reads as an empty path.
            const OpticalMedia* m = st.optical.m_pOpticalDrives->Selected();
            return QStringLiteral("medium %1 %2, ")
                       .arg(st.optical.m_nSelectedOpticalDrive)
                       .arg(QString::fromStdString(m ? m->imagePath : std::string())) +
                   test::ChosenSourceText(st, s.panel());
        },
        [&] {
            // The choice is cleared completely between attempts: the panel is closed, its events
            // are run and the number is set to -1. Otherwise a key that does nothing could pass on
            // what the click before it had left.
            s.content()->CloseOptionPanel();
            QApplication::processEvents();
            st.optical.m_nSelectedOpticalDrive = -1;
        });

    // A sheet that is no readable disc image: the reader's message, and the
    // list as it was.
    {
        test::MessageRecorder boxes(IDOK);
        answer = QString::fromStdString((dir.path() / "broken.cue").string());
        open->click();
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_FALSE(boxes.texts[0].isEmpty());
        EXPECT_EQ(s.panel(), nullptr) << "opening an image closes the panel";
    }
    // The path of the broken sheet must not be kept either. If it were, each later refresh would
    // try to read it again.
    EXPECT_EQ(Rows(page->MediaList()), std::vector<QStringList>({isoRow, cueRow}));
    EXPECT_EQ(st.optical.m_opticalImages.size(), 2u);

    // An image that has gone is dropped at the next refresh, with a log line.
    fs::remove(iso);
    page->RefreshDriveLists();
    // The numbers are given anew at each refresh: with the ISO gone, the CUE sheet moves from
    // number 1 to 0. A number remembered from before a refresh may thus mean another medium, so a
    // choice has to be found again by its drive name or image path.
    const QStringList cueAlone = {"0", "album.cue:(Audio CD)", "CDDA", "CD-ROM", "CD-DA/CD-ROM", N(600 * 2048), "600"};
    EXPECT_EQ(Rows(page->MediaList()), std::vector<QStringList>({cueAlone}));
    EXPECT_EQ(st.optical.m_opticalImages, std::vector<std::string>({(dir.path() / "album.cue").string()}));
    const std::string log = st.m_log.LogText();
    EXPECT_NE(log.find("Disc image removed from the optical media list: " + iso.string()), std::string::npos);
}

TEST(OpticalPage, APageFreesOnlyTheListItBuilt) {
    DriveSourceGuard guard;
    AppState& st = TheApp().State();
    RegisterOpticalScreens();
    CScreenNavigator& nav = CScreenNavigator::Instance();
    // A next screen left over from another test would change what the pages do with their list
    // when they are deleted.
    nav.Reset();

    auto* first = qobject_cast<CDRecovery*>(CreateStartPage(StartPage::Optical, TheApp(), nullptr));
    ASSERT_NE(first, nullptr);
    auto* second = qobject_cast<CDRecovery*>(CreateStartPage(StartPage::Optical, TheApp(), nullptr));
    ASSERT_NE(second, nullptr);
    // Both pages have built a list by now, and the state holds that of the second. The copy kept
    // here also stops its address from being reused, so the comparisons below cannot match a
    // different list by chance.
    const std::shared_ptr<OpticalDriveList> built = st.optical.m_pOpticalDrives;
    ASSERT_NE(built, nullptr);
    delete first;  // a page of an earlier main window
    EXPECT_EQ(st.optical.m_pOpticalDrives, built);

    // The main window closes for a task screen: that screen reads the list.
    nav.SetNext([](CZOKRAApp&) {});
    // The page decides by whether a next screen is set. With one waiting it leaves even its own
    // list in the state, because the task screen still needs the chosen medium. The lambda is
    // empty since its presence is what counts.
    delete second;
    EXPECT_EQ(st.optical.m_pOpticalDrives, built);
    nav.Reset();

    // The program ends: the last page frees the list it built.
    auto* last = CreateStartPage(StartPage::Optical, TheApp(), nullptr);
    // This page has put a list of its own in place of the one left behind. With no next screen
    // set, deleting the page now clears the list and the media count.
    EXPECT_NE(st.optical.m_pOpticalDrives, nullptr);
    delete last;
    EXPECT_EQ(st.optical.m_pOpticalDrives, nullptr);
    EXPECT_EQ(st.optical.m_nOpticalMediaCount, 0u);
}

TEST(OpticalPage, ScanNowHandsTheChosenMediumToTheConsole) {
    test::TempDir dir;
    const fs::path iso = MakeDataIso(dir.path());
    if (iso.empty()) {
        if (std::getenv("CI")) FAIL() << "genisoimage is missing";
        SKIP_UNLESS_CI() << "genisoimage is not installed";
    }
    DriveSourceGuard guard;
    FakeMachine machine(dir.path());
    SimulatedDisc data;
    ASSERT_TRUE(SimulatedDisc::FromIso(iso.string(), data));
    // The disc is in sr1 while sr0 has none, so the medium is in row 0 but is not the first drive.
    // Handing over the row number as a position in the list would give the console the wrong
    // drive.
    machine.discs["sr1"] = data;
    machine.Install();
    RegisterOpticalScreens();
    AppState& st = TheApp().State();

    std::string consoleMedium;
    int consoleMode = -1, starts = 0;
    // The medium is copied into a string while the console runs, because the list is freed by the
    // last start screen, before the checks after Run().
    SetRecoveryConsoleHook([&](CZOKRAApp& app) {
        const AppState& a = app.State();
        consoleMode = a.scan.m_nScanMode;
        const OpticalMedia* m = a.optical.m_pOpticalDrives ? a.optical.m_pOpticalDrives->Selected() : nullptr;
        if (m) consoleMedium = m->driveName + " " + std::to_string(m->capacityBytes);
    });
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    // The navigator calls this for each start screen. The first one chooses the medium and presses
    // Scan Now, the second, shown after the console, cancels so that Run() returns.
    nav.m_fnRunStartScreen = [&](CZOKRAApp& app) {
        ++starts;
        CTransLayerDlg frame(app);
        // DoModal() blocks, so the steps are queued beforehand and run inside its event loop. The
        // frame is captured by reference, which holds because it outlives that loop.
        QTimer::singleShot(0, [&] {
            if (starts > 1) {
                frame.done(IDCANCEL);
                return;
            }
            CZOKRADlg* c = frame.ContentDialog();
            test::HoldDeviceWatcher(c);
            c->OnTabRecovery();
            CSliderButton* bar = c->BarRecovery();
            const int index = bar->FindPage("CD DVD Recovery");
            if (index >= 0 && !bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
            QApplication::processEvents();
            auto* page = qobject_cast<CDRecovery*>(c->Page(StartPage::Optical));
            // If the page or its single row is not there, nothing is clicked, no panel opens and
            // the frame is cancelled below. A failure then shows in the checks at the end instead
            // of leaving the test hanging in the modal loop.
            if (page && page->MediaList()->GetItemCount() == 1) ClickRow(page->MediaList(), 0);
            if (c->OptionPanel()) c->OptionPanel()->Button(IDC_PANEL_SCAN_NOW)->click();
            else frame.done(IDCANCEL);
        });
        frame.DoModal();
    };
    nav.Run(TheApp());
    // Both callbacks refer to variables of this test and are removed before it returns.
    nav.m_fnRunStartScreen = nullptr;
    SetRecoveryConsoleHook(nullptr);
    EXPECT_EQ(consoleMode, SCAN_OPTICAL);
    EXPECT_EQ(consoleMedium, "sr1 " + std::to_string(fs::file_size(iso)))
        << "the list outlives the start screen that built it";
    EXPECT_EQ(starts, 2) << "the start screen comes back after the console";
    EXPECT_EQ(st.optical.m_pOpticalDrives, nullptr) << "the last start screen freed its list";
}

// An opened disc image chosen on the page, then a loop device attached and
// detached (each reported as the device watcher reports it): the medium
// stays chosen, its row and its panel with it, and Scan Now hands it to the
// console, whose optical scan lists every file isoinfo lists on the image.
TEST(OpticalPage, ADeviceChangeKeepsTheChosenMediumForScanNow) {
    test::TempDir dir;
    const fs::path iso = MakeDataIso(dir.path());
    if (iso.empty()) {
        if (std::getenv("CI")) FAIL() << "genisoimage is missing";
        SKIP_UNLESS_CI() << "genisoimage is not installed";
    }
    REQUIRE_TOOL("isoinfo");
    std::set<std::u16string> want;
    {
        // isoinfo prints paths such as /docs/notes.txt. Without the leading slash the path is
        // looked up below the content folder, which drops directories like /docs, and the part
        // after the last slash is kept: notes.txt.
        std::istringstream listing(test::RunShell("isoinfo -R -f -i '" + iso.string() + "'").output);
        std::string line;
        while (std::getline(listing, line))
            if (fs::is_regular_file(dir.path() / "content" / line.substr(1)))
                want.insert(QString::fromStdString(line.substr(line.rfind('/') + 1)).toStdU16String());
    }
    // Without this check an empty listing would leave nothing to look for, and the comparison at
    // the end would pass without testing a scan.
    ASSERT_EQ(want.size(), 2u);
    DriveSourceGuard guard;
    RegisterOpticalScan();
    AppState& st = TheApp().State();
    CDRecovery::SetOpenFileHook([&](QWidget*, const QString&) { return QString::fromStdString(iso.string()); });
    OpticalScreen s;
    CDRecovery* page = s.page();
    ASSERT_NE(page, nullptr);
    page->OpenImageButton()->click();
    ASSERT_EQ(page->MediaList()->GetItemCount(), 1);
    ClickRow(page->MediaList(), 0);
    const QPointer<CSliderOptionDlg> panel = s.panel();
    ASSERT_FALSE(panel.isNull());

    test::TestLoopDevice loop;
    ATTACH_OR_SKIP(loop);
    // Each change is reported by a direct call after the device has really come or gone, so the
    // page is rebuilt twice, once with the loop device present and once without it.
    s.content()->OnDeviceChange();
    loop.Detach();
    s.content()->OnDeviceChange();
    QApplication::processEvents();
    EXPECT_EQ(s.panel(), panel.data()) << "the panel of the medium still there stays";
    EXPECT_EQ(test::ChosenRow(page->MediaList()), 0);
    ASSERT_NE(st.optical.m_pOpticalDrives->Selected(), nullptr);
    EXPECT_EQ(st.optical.m_pOpticalDrives->Selected()->imagePath, iso.string());
    SaveGrab(&s.frame, "optical-after-device-change");

    std::set<std::u16string> found;
    SetRecoveryConsoleHook([&](CZOKRAApp& app) {
        // The found list belongs to the application state and is emptied first, so that names from
        // an earlier scan cannot count as found. Handles start at 1, hence the loop from 1 up to
        // and including Count().
        FoundList& list = FoundListOf(app.State());
        list.DeleteAllFound();
        NullScanProgress progress;
        RunOpticalScan(OpticalScanRequestOf(app.State()), progress);
        for (FoundHandle h = 1; h <= list.Count(); ++h) found.insert(list.Name(h));
    });
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    // The click leaves the console as the navigator's next screen. The test takes it out and runs
    // it itself, so no start screen loop is needed and the scan has finished when the call
    // returns.
    panel->Button(IDC_PANEL_SCAN_NOW)->click();
    ASSERT_TRUE(nav.HasNext()) << "Scan Now hands over to the console";
    nav.TakeNext()(TheApp());
    SetRecoveryConsoleHook(nullptr);
    nav.Reset();
    // Each wanted name must be among the found ones, while further entries are allowed. Names are
    // compared without their folders, which is enough here because the two files are named
    // differently.
    for (const std::u16string& name : want)
        EXPECT_TRUE(found.count(name)) << "not found: " << QString::fromStdU16String(name).toStdString();
}

}  // namespace
}  // namespace morvane
