// The whole RAID path as a user walks it: the sample disk striped into four
// RAID 5 members attached as disks, the Raid Recovery page, Reconstruct RAID,
// the members moved into the set in a shuffled order with the parity order
// left open, BUILD RAID and the search's rows, Show Volume List, the volumes
// of the virtual disk on the page, the FAT32 volume chosen and the quick
// recovery, whose console lists the files of the sample's FAT32 volume.
// And Windows dynamic (LDM) RAID 5 members, described on the screen with each
// parity order: the analysis, the volume list and the reads of the volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LdmImage.h"
#include "ChangingDevices.h"
#include "SampleRaid.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/RaidHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourceKinds.h"
#include "engines/RegisterEngines.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidProcess.h"
#include "gui/raid/RaidRecoveryPage.h"
#include "gui/raid/RaidScreens.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "device/DeviceMap.h"
#include "raid/RaidDescription.h"
#include "raid/RaidDrives.h"
#include "raid/RaidSet.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace morvane {
namespace {

using test::ClickRow;
using test::SaveGrab;
using test::TheApp;

// The member images attached as disks after the ones attached already, the
// drive list rebuilt over them; the application's list, RAID state and
// source come back afterwards.
struct RaidFlowAttached {
    explicit RaidFlowAttached(const std::vector<std::string>& images) : st(TheApp().State()), savedSet(RaidSetOf(st)) {
        before = std::getenv(kAttachImagesEnv) ? std::getenv(kAttachImagesEnv) : "";
        std::string list = before;
        for (const std::string& image : images) list += (list.empty() ? "" : ":") + image;
        ::setenv(kAttachImagesEnv, list.c_str(), 1);
        st.source.m_pCurrentDrive = nullptr;
        BuildDriveList(st);
    }
    ~RaidFlowAttached() {
        ::setenv(kAttachImagesEnv, before.c_str(), 1);
        st.source.m_pCurrentDrive = nullptr;
        BuildDriveList(st);
        RaidSetOf(st) = savedSet;
        SetCurrentRaidDisk(st, nullptr);
        st.raid.m_bRaidConstructed = 0;
        st.raid.m_bRaidDrivesPresent = 0;
        st.raid.m_bRaidListsStale = 0;
        st.scaninfo.m_bLostOnRaid = 0;
        st.source.m_nSourceKind = SOURCE_LOCAL;
    }
    AppState& st;
    RaidSetState savedSet;
    std::string before;
};

// The names of the live files of the sample's FAT32 volume, from its manifest.
std::set<std::u16string> RaidFlowManifestFiles() {
    std::set<std::u16string> names;
    std::ifstream in(test::FixtureDir() / "sample-disk.p1.manifest.tsv");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string state, type, size, hash, path;
        std::getline(fields, state, '\t');
        std::getline(fields, type, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, hash, '\t');
        std::getline(fields, path);
        if (state != "live" || type != "f") continue;
        const std::string base = path.substr(path.rfind('/') + 1);
        names.insert(QString::fromStdString(base).toStdU16String());
    }
    return names;
}

std::set<std::u16string> RaidFlowFoundNames(FoundList& list) {
    std::set<std::u16string> names;
    for (FoundHandle h = 1; h <= list.Count(); ++h) {
        {
            auto lock = list.Lock();
            if (!list.ValidLocked(h)) continue;
        }
        names.insert(list.Name(h));
    }
    return names;
}

// Runs `drive` on the first visible modal dialog of type D (polling, bounded).
template <class D>
void RaidFlowWhenShown(std::function<void(D&)> drive, int tries = 3000) {
    QTimer::singleShot(10, [drive, tries] {
        if (auto* dlg = qobject_cast<D*>(QApplication::activeModalWidget()); dlg && dlg->isVisible()) {
            drive(*dlg);
            return;
        }
        if (tries > 0) RaidFlowWhenShown<D>(drive, tries - 1);
    });
}

void RaidFlowClick(QWidget* owner, const char* id) {
    auto* w = owner->findChild<QWidget*>(QString::fromLatin1(id));
    ASSERT_NE(w, nullptr) << id;
    ASSERT_TRUE(w->isVisible()) << id;
    QTest::mouseClick(w, Qt::LeftButton);
    QApplication::processEvents();
}

// The disk number of each attached image, in the order given, in the device
// map the drive list was built with (the screens' numbers; a map built anew
// would also count a loop device attached since by someone else).
std::vector<int> RaidFlowDiskNumbers(const std::vector<std::string>& images) {
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    std::vector<int> disks;
    for (const std::string& image : images) {
        const DiskEntry* disk = map->FindDiskByPath(image);
        if (!disk) {
            ADD_FAILURE() << "not attached: " << image;
            continue;
        }
        disks.push_back(disk->driveByte - kFirstDiskByte);
    }
    return disks;
}

// Moves the images into the set description's chosen list in this order, as
// a user does: the row that names the image, then the move button.
void RaidFlowChooseDisks(CRaidBuildForm& form, const std::vector<std::string>& images) {
    for (const std::string& image : images) {
        const QString name = QString::fromStdString(std::filesystem::path(image).filename().string());
        CXColorListCtrl* available = form.m_listAvailable;
        int row = -1;
        for (int r = 0; r < available->GetItemCount(); ++r)
            if (available->GetItemText(r, 1).contains(name)) row = r;
        ASSERT_GE(row, 0) << name.toStdString();
        ClickRow(available, row);
        RaidFlowClick(&form, "1059");
    }
}

// What the set description and the scan dialog showed on the way to the page.
struct RaidFlowSeen {
    bool form = false;
    bool process = false;
    int mode = -1;
    std::vector<QString> rows;
};

// Answers the set description when it comes up: describe() fills it in, BUILD
// RAID opens the scan dialog, whose rows are taken once its worker has ended
// and whose first row (the best) goes on with Show Volume List.
void RaidFlowBuildWhenShown(std::function<void(CRaidBuildForm&)> describe, const std::string& formGrab,
                            const std::string& processGrab, RaidFlowSeen& seen) {
    RaidFlowWhenShown<CRaidBuildForm>([describe, formGrab, processGrab, &seen](CRaidBuildForm& form) {
        seen.form = true;
        describe(form);
        SaveGrab(&form, formGrab);
        RaidFlowWhenShown<CRaidProcess>([processGrab, &seen](CRaidProcess& process) {
            seen.process = true;
            seen.mode = process.Mode();
            ASSERT_TRUE(test::RunUntil([&] { return !process.WorkerRunning(); }));
            auto* list = process.findChild<CHTMLListCtrl*>(QStringLiteral("5124"));
            ASSERT_NE(list, nullptr);
            for (int i = 0; i < list->GetItemCount(); ++i) seen.rows.push_back(list->GetItem(i)->m_strText);
            SaveGrab(&process, processGrab);
            QTest::keyClick(list, Qt::Key_Up);                // the first row, the best layout
            RaidFlowClick(&process, "1");                     // Show Volume List
            if (process.isVisible()) process.done(IDCANCEL);  // a failed step must not leave the loop running
        });
        RaidFlowClick(&form, "1");  // BUILD RAID
        if (form.isVisible()) form.done(IDCANCEL);
    });
}

TEST(RaidFlow, MemberDisksToTheFilesOfAVolumeOnTheConsole) {
    if (test::FixtureImage("sample-disk.img").empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    const test::SampleRaid& raid = test::SampleRaid5();
    RegisterBuiltInEngines();
    // The disks after the sample hold the members in this order.
    const std::vector<int> shuffle = {2, 0, 3, 1};
    std::vector<std::string> images;
    for (int m : shuffle) images.push_back(raid.members[static_cast<size_t>(m)]);
    RaidFlowAttached attached(images);
    AppState& st = attached.st;
    test::MessageRecorder boxes(IDOK);

    RaidFlowSeen seen;
    RaidFlowBuildWhenShown(
        [&](CRaidBuildForm& form) {
            // The members in yet another order: the search finds the real one.
            RaidFlowChooseDisks(form, {images[3], images[1], images[0], images[2]});
            EXPECT_EQ(form.m_listChosen->GetItemCount(), 4);
            auto* parity = form.findChild<QComboBox*>(QStringLiteral("1295"));
            ASSERT_NE(parity, nullptr);
            parity->setCurrentIndex(parity->findText(QStringLiteral("Don't know...")));
            QApplication::processEvents();
            ASSERT_EQ(form.m_listParityOrders->rowCount(), 4);
            for (int r = 0; r < 4; ++r) form.m_listParityOrders->item(r, 0)->setCheckState(Qt::Checked);
        },
        "raid-flow-build-form", "raid-flow-search", seen);
    // Opening the Raid Recovery page while no set is built brings the set
    // description up first; the page opens once it has built the set.
    test::StartPageScreen screen(&RegisterRaidScreens, false, "Raid Recovery", StartPage::Raid);
    auto* page = screen.PageAs<CRaidRecovery>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(seen.form);
    ASSERT_TRUE(seen.process);
    EXPECT_EQ(seen.mode, RAID_PROCESS_SEARCH);
    ASSERT_FALSE(seen.rows.empty());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();

    // The layout found is the striping's: member m on the disk that holds it.
    const std::vector<int> diskOf = RaidFlowDiskNumbers(images);  // disk number of each attached image
    ASSERT_EQ(diskOf.size(), images.size());
    const RaidSetState& set = RaidSetOf(st);
    ASSERT_EQ(set.m_raidConfig.nMembers, 4);
    for (size_t d = 0; d < shuffle.size(); ++d)
        EXPECT_EQ(set.m_raidConfig.members[static_cast<size_t>(shuffle[d])].nDisk, diskOf[d]) << d;
    EXPECT_EQ(set.m_raidConfig.nBlockSectors, 128);
    EXPECT_EQ(st.raid.m_bRaidConstructed, 1);

    // The page shows the virtual disk and its three volumes.
    ASSERT_TRUE(page->isVisible());
    QApplication::processEvents();
    ASSERT_EQ(page->DiskList()->GetItemCount(), 1);
    EXPECT_EQ(page->DiskList()->GetItemText(0, 0), "RAID 5");
    EXPECT_EQ(page->DiskList()->GetItemText(0, 3), "127");
    QStringList fileSystems;
    int fatRow = -1;
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r) {
        fileSystems << page->VolumeList()->GetItemText(r, 3);
        if (fileSystems.back() == "FAT32") fatRow = r;
    }
    EXPECT_EQ(fileSystems, QStringList({"FAT32", "NTFS", "exFAT"}));
    EXPECT_TRUE(page->LoadConstructedButton()->isVisible());
    SaveGrab(&screen.frame, "raid-flow-page-volumes");
    ASSERT_GE(fatRow, 0);

    // The FAT32 volume, and Quick Recovery from the panel.
    ClickRow(page->VolumeList(), fatRow);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(st.source.m_pCurrentDrive->kind, NODE_RAID_VOLUME);
    EXPECT_EQ(st.source.m_strSelectedFsName, "FAT32");
    EXPECT_EQ(st.source.m_llRangeEnd, st.source.m_pCurrentDrive->Volume()->sectorCount);
    CSliderOptionDlg* panel = screen.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(st.source.m_nSourceKind, SOURCE_RAID);
    SaveGrab(&screen.frame, "raid-flow-panel");

    std::set<std::u16string> found;
    bool finished = false;
    SetRecoveryConsoleHook([&](CZOKRAApp& app) {
        CRecoveryConsole console(app.State());
        QSignalSpy spy(&console, &CRecoveryConsole::scanFinished);
        console.show();
        finished = spy.wait(120000);
        found = RaidFlowFoundNames(FoundListOf(app.State()));
        SaveGrab(&console, "raid-flow-console");
    });
    CScreenNavigator& nav = CScreenNavigator::Instance();
    nav.Reset();
    panel->Button(IDC_PANEL_QUICK)->click();
    QApplication::processEvents();
    ASSERT_TRUE(nav.HasNext()) << "the quick recovery hands over to the console";
    ScreenProc next = nav.TakeNext();
    next(TheApp());
    SetRecoveryConsoleHook(nullptr);
    nav.Reset();
    EXPECT_EQ(st.scan.m_nScanMode, SCAN_QUICK);
    ASSERT_TRUE(finished);

    const std::set<std::u16string> expected = RaidFlowManifestFiles();
    ASSERT_FALSE(expected.empty());
    for (const std::u16string& name : expected)
        EXPECT_TRUE(found.count(name)) << "missing " << QString::fromStdU16String(name).toStdString();
}

// LDM RAID 5 members (the exFAT fixture as the volume) attached as disks and
// described on the set description screen in their order with the parity
// order they were written with: BUILD RAID analyses the set, Show Volume List
// puts its volume on the page, and the chosen volume reads back as the
// fixture through the program's RAID reads, for every parity order.
TEST(RaidFlow, LdmRaid5DescribedOnTheScreenReadsWithItsParityOrder) {
    const std::filesystem::path content = test::FixtureImage("exfat.img");
    if (content.empty()) GTEST_SKIP() << test::FixtureMissingReason("exfat.img");
    const std::vector<uint8_t> want = test::LdmReadFile(content.string());
    RegisterBuiltInEngines();

    for (int order = PARITY_ORDER_LEFT_SYNC; order <= PARITY_ORDER_RIGHT_ASYNC; ++order) {
        const QString orderText = QString::fromLatin1(RaidParityComboText(order));
        SCOPED_TRACE(orderText.toStdString());
        test::LdmDiskSetSpec spec;
        spec.members = 3;
        spec.parityOrder = order;
        const uint32_t partition = static_cast<uint32_t>(want.size() / 512 / 2);
        spec.diskSectors = 63 + partition + test::kLdmImageConfigSectors + 64;
        spec.volumes = {{"Volume1", "raid5", partition, 128, content.string()}};
        test::TempDir dir;
        const std::vector<std::string> images = test::WriteLdmMembers(spec, dir.path().string());
        RaidFlowAttached attached(images);
        AppState& st = attached.st;
        test::MessageRecorder boxes(IDOK);

        RaidFlowSeen seen;
        RaidFlowBuildWhenShown(
            [&](CRaidBuildForm& form) {
                RaidFlowChooseDisks(form, images);  // in the order the LDM disks were written
                auto* parity = form.findChild<QComboBox*>(QStringLiteral("1295"));
                ASSERT_NE(parity, nullptr);
                parity->setCurrentIndex(parity->findText(orderText));
                QApplication::processEvents();
                ASSERT_EQ(parity->currentText(), orderText);
            },
            "raid-flow-ldm-build-form-" + std::to_string(order), "raid-flow-ldm-analysis-" + std::to_string(order),
            seen);
        test::StartPageScreen screen(&RegisterRaidScreens, false, "Raid Recovery", StartPage::Raid);
        auto* page = screen.PageAs<CRaidRecovery>();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(seen.form);
        ASSERT_TRUE(seen.process);
        EXPECT_EQ(seen.mode, RAID_PROCESS_ANALYSIS);
        EXPECT_EQ(seen.rows.size(), 1u);
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
        EXPECT_EQ(RaidSetOf(st).m_bRaidLdmLayout, 1);

        // The page lists the LDM volume; choosing it reads the fixture back.
        ASSERT_TRUE(page->isVisible());
        QApplication::processEvents();
        ASSERT_EQ(page->VolumeList()->GetItemCount(), 1);
        EXPECT_EQ(page->VolumeList()->GetItemText(0, 3), "exFAT");
        ClickRow(page->VolumeList(), 0);
        const DriveNode* node = st.source.m_pCurrentDrive;
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->kind, NODE_RAID_VOLUME);
        EXPECT_EQ(st.source.m_nSourceKind, SOURCE_RAID);
        SaveGrab(&screen.frame, "raid-flow-ldm-volume-" + std::to_string(order));
        const VolumeDetail& volume = *node->Volume();
        ASSERT_EQ(volume.sectorCount * 512, want.size());

        constexpr uint32_t kChunk = 1u << 20;
        std::vector<uint8_t> got(kChunk);
        uint64_t wrongSectors = 0;
        const std::shared_ptr<BlockSource> source = SourceOpenerFor(st, st.source.m_nSourceKind)(volume.diskByte);
        for (uint64_t at = 0; at < want.size(); at += kChunk) {
            ASSERT_TRUE(source->Read(volume.startSector + at / 512, got.data(), kChunk)) << "sector " << at / 512;
            for (uint64_t s = 0; s < kChunk / 512; ++s)
                if (std::memcmp(got.data() + s * 512, want.data() + at + s * 512, 512) != 0) ++wrongSectors;
        }
        EXPECT_EQ(wrongSectors, 0u) << "of " << want.size() / 512;
    }
}

// A device that comes or goes between the choice of the members and BUILD
// RAID renumbers the disks (a loop device is listed before the attached
// images): the set is built over the disks chosen, found again by their
// identity, and lists the volumes of the striped sample disk's partition
// table as mmls reads it. A member that goes away leaves the set with a word.
TEST(RaidFlow, ADeviceChangeBeforeBuildRaidBuildsOverTheChosenDisks) {
    const std::filesystem::path sample = test::FixtureImage("sample-disk.img");
    if (sample.empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    REQUIRE_TOOL("mmls");
    const std::vector<test::Listed> want = test::MmlsPartitions(sample);
    ASSERT_EQ(want.size(), 3u);
    const test::SampleRaid& raid = test::SampleRaid5();
    RegisterBuiltInEngines();
    const QString order = QString::fromLatin1(RaidParityComboText(PARITY_ORDER_LEFT_ASYNC));

    for (const bool attachBetween : {true, false}) {
        SCOPED_TRACE(attachBetween ? "a device attached" : "a device detached");
        test::TestLoopDevice loop;
        if (!attachBetween) ATTACH_OR_SKIP(loop);
        RaidFlowAttached attached(raid.members);
        AppState& st = attached.st;
        test::StartPageScreen screen(&RegisterRaidScreens, false, "Drive Recovery", StartPage::Drive);
        test::MessageRecorder boxes(IDOK);
        CRaidBuildForm form(TheApp());
        form.show();
        QApplication::processEvents();
        RaidFlowChooseDisks(form, raid.members);  // in RAID order, the layout known: the analysis
        auto* parity = form.findChild<QComboBox*>(QStringLiteral("1295"));
        ASSERT_NE(parity, nullptr);
        parity->setCurrentIndex(parity->findText(order));
        ASSERT_EQ(form.m_listChosen->GetItemCount(), 4);
        const std::vector<int> chosenAs = RaidFlowDiskNumbers(raid.members);

        if (attachBetween) ATTACH_OR_SKIP(loop);
        else loop.Detach();
        screen.content()->OnDeviceChange();  // as the device watcher reports it
        QApplication::processEvents();
        const std::vector<int> diskOf = RaidFlowDiskNumbers(raid.members);
        ASSERT_NE(diskOf, chosenAs) << "the device moved the members' numbers";
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(form.m_listChosen->GetItemText(r, 0), QStringLiteral("Disk %1").arg(diskOf[static_cast<size_t>(r)]));
        SaveGrab(&form, attachBetween ? "raid-flow-device-attached" : "raid-flow-device-detached");

        bool processRan = false;
        RaidFlowWhenShown<CRaidProcess>([&](CRaidProcess& process) {
            processRan = true;
            ASSERT_TRUE(test::RunUntil([&] { return !process.WorkerRunning(); }));
            auto* list = process.findChild<CHTMLListCtrl*>(QStringLiteral("5124"));
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->GetItemCount(), 1);
            QTest::keyClick(list, Qt::Key_Up);
            RaidFlowClick(&process, "1");  // Show Volume List
            if (process.isVisible()) process.done(IDCANCEL);
        });
        RaidFlowClick(&form, "1");  // BUILD RAID
        ASSERT_TRUE(processRan);
        EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
        const RaidSetState& set = RaidSetOf(st);
        EXPECT_EQ(test::Summary(set.m_raidVolumes), want);
        ASSERT_EQ(set.m_raidConfig.members.size(), 4u);
        for (size_t m = 0; m < 4; ++m) EXPECT_EQ(set.m_raidConfig.members[m].nDisk, diskOf[m]) << "member " << m;
    }

    // A chosen member goes away: its row leaves the set, with a word; the
    // rest keep their disks.
    RaidFlowAttached attached(raid.members);
    test::StartPageScreen screen(&RegisterRaidScreens, false, "Drive Recovery", StartPage::Drive);
    test::MessageRecorder boxes(IDOK);
    CRaidBuildForm form(TheApp());
    form.show();
    RaidFlowChooseDisks(form, {raid.members[3], raid.members[0], raid.members[1]});
    const std::vector<std::string> kept = {raid.members[0], raid.members[1]};
    ::setenv(kAttachImagesEnv, (attached.before + ":" + kept[0] + ":" + kept[1]).c_str(), 1);
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].contains("member-3.img")) << boxes.texts[0].toStdString();
    const std::vector<int> diskOf = RaidFlowDiskNumbers(kept);
    ASSERT_EQ(form.m_listChosen->GetItemCount(), 2);
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(form.m_listChosen->GetItemText(r, 0), QStringLiteral("Disk %1").arg(diskOf[static_cast<size_t>(r)]));
}

// The members attached as read-only loop devices of the run's own (their
// files lie in its temporary folder), detached when the object goes.
struct RaidMemberLoops {
    explicit RaidMemberLoops(const std::vector<std::string>& files) : files(files) {
        for (const std::string& file : files) {
            const test::CommandRun r = test::RunShell("losetup -r -f --show " + test::Quote(file));
            if (r.status != 0) {
                why = "losetup: " + r.output;
                return;
            }
            devices.push_back(r.output.substr(0, r.output.find('\n')));
        }
    }
    ~RaidMemberLoops() {
        for (const std::string& d : devices) test::RunShell("losetup -d " + d + " 2>/dev/null");
    }
    bool Attached(size_t i) const {
        const test::CommandRun r = test::RunShell("losetup -j " + test::Quote(files[i]));
        return r.status == 0 && !r.output.empty();
    }
    std::vector<std::string> files, devices;
    std::string why;
};

// The disk number of each device in the device map of the moment.
std::vector<int> RaidFlowDeviceNumbers(const std::vector<std::string>& devices) {
    std::vector<int> disks;
    for (const std::string& device : devices) {
        const DiskEntry* disk = CurrentDeviceMap()->FindDiskByPath(device);
        disks.push_back(disk ? disk->driveByte - kFirstDiskByte : -1);
    }
    return disks;
}

// A RAID 5 set built over member loop devices, its FAT32 volume chosen on
// the Raid Recovery page. Another device attached, and another change
// reported while the lists are rebuilt for it (a loop device of another
// process coming and going): the set, its volumes and the choice stay, each
// member found by its disk's identity. Then a member is detached: the program
// does not hold it (the kernel lets it go at once), and the set goes with a
// word.
TEST(RaidFlow, ABuiltSetStaysWhileOtherDevicesComeAndGoAndGoesWithItsMember) {
    if (test::FixtureImage("sample-disk.img").empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    const test::SampleRaid& raid = test::SampleRaid5();
    RegisterBuiltInEngines();
    RaidMemberLoops loops(raid.members);
    if (!loops.why.empty()) {
        if (test::UnderCi()) FAIL() << loops.why;
        GTEST_SKIP() << loops.why;
    }
    RaidFlowAttached attached({});
    AppState& st = attached.st;
    test::MessageRecorder boxes(IDOK);
    RaidFlowSeen seen;
    RaidFlowBuildWhenShown(
        [&](CRaidBuildForm& form) {
            RaidFlowChooseDisks(form, raid.members);
            auto* parity = form.findChild<QComboBox*>(QStringLiteral("1295"));
            ASSERT_NE(parity, nullptr);
            parity->setCurrentIndex(
                parity->findText(QString::fromLatin1(RaidParityComboText(PARITY_ORDER_LEFT_ASYNC))));
        },
        "raid-flow-loops-form", "raid-flow-loops-analysis", seen);
    test::StartPageScreen screen(&RegisterRaidScreens, false, "Raid Recovery", StartPage::Raid);
    auto* page = screen.PageAs<CRaidRecovery>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(seen.process);
    ASSERT_EQ(st.raid.m_bRaidConstructed, 1);
    ASSERT_EQ(page->VolumeList()->GetItemCount(), 3);
    // Each volume is named by the label it holds, as libblkid reads the
    // sample's partitions (attached as an image).
    QStringList labels, blkid;
    for (int r = 0; r < 3; ++r) labels << page->VolumeList()->GetItemText(r, 1);
    const std::string sample = test::FixtureImage("sample-disk.img").string();
    for (const VolumeEntry& v : CurrentDeviceMap()->volumes)
        if (v.devicePath == sample) blkid << QString::fromStdString(v.label);
    EXPECT_EQ(labels, blkid);
    EXPECT_FALSE(labels.contains("RaidVol"));
    int fatRow = -1;
    for (int r = 0; r < page->VolumeList()->GetItemCount(); ++r)
        if (page->VolumeList()->GetItemText(r, 3) == "FAT32") fatRow = r;
    ASSERT_GE(fatRow, 0);
    ClickRow(page->VolumeList(), fatRow);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr);
    ASSERT_EQ(st.source.m_pCurrentDrive->kind, NODE_RAID_VOLUME);
    ASSERT_NE(screen.panel(), nullptr);
    const QString media = qobject_cast<QLabel*>(screen.panel()->Control(IDC_PANEL_MEDIA))->text();

    test::TestLoopDevice other(1), another(1);
    ATTACH_OR_SKIP(other);
    // The second change comes while the first one's lists are rebuilt.
    bool secondReported = false;
    QTimer::singleShot(0, [&] {
        ATTACH_OR_SKIP(another);
        secondReported = true;
        screen.content()->OnDeviceChange();
    });
    screen.content()->OnDeviceChange();
    ASSERT_TRUE(test::RunUntil([&] { return secondReported && !st.source.m_bDrivesChanged; }));
    QApplication::processEvents();
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
    EXPECT_EQ(st.raid.m_bRaidConstructed, 1);
    const std::vector<int> diskOf = RaidFlowDeviceNumbers(loops.devices);
    const RaidSetState& set = RaidSetOf(st);
    ASSERT_EQ(set.m_raidConfig.members.size(), 4u);
    for (size_t m = 0; m < 4; ++m) EXPECT_EQ(set.m_raidConfig.members[m].nDisk, diskOf[m]) << "member " << m;
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 3);
    ASSERT_NE(st.source.m_pCurrentDrive, nullptr) << "the chosen RAID volume stays chosen";
    EXPECT_EQ(st.source.m_pCurrentDrive->kind, NODE_RAID_VOLUME);
    ASSERT_NE(screen.panel(), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(screen.panel()->Control(IDC_PANEL_MEDIA))->text(), media);
    SaveGrab(&screen.frame, "raid-flow-loops-kept");

    // A member detached: nothing of the program holds it once idle (the
    // watcher's poll lets go of what no one reads).
    ReleaseIdleDevices(std::chrono::milliseconds(0));
    test::RunShell("losetup -d " + loops.devices[1]);
    for (int i = 0; i < 50 && loops.Attached(1); ++i) QThread::msleep(100);
    EXPECT_FALSE(loops.Attached(1)) << "the detached member is let go";
    screen.content()->OnDeviceChange();
    QApplication::processEvents();
    EXPECT_TRUE(boxes.texts.filter("A member disk of the RAID set is no longer attached").size() == 1)
        << boxes.texts.join('|').toStdString();
    EXPECT_EQ(st.raid.m_bRaidConstructed, 0);
    EXPECT_EQ(page->VolumeList()->GetItemCount(), 0);
    SaveGrab(&screen.frame, "raid-flow-loops-member-gone");
}

}  // namespace
}  // namespace morvane
