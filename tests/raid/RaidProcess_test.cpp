// The RAID scan dialog driven as a user would: the sample disk striped as
// RAID 5 analysed as described and searched with its members shuffled, the
// stored result shown again without reading, members without RAID, Stop and
// Escape while the worker runs, Help; and the texts of the result rows.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MemberSources.h"
#include "RaidMembers.h"
#include "SampleRaid.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "gui/raid/RaidProcess.h"
#include "gui/raid/RaidRows.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/MessageBox.h"
#include "raid/RaidDrives.h"
#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

using test::MessageRecorder;
using test::SaveGrab;
using test::TheApp;

// Expected texts are looked up by id in the string table, so the tests check which message a
// control shows and not its wording.
QString RaidProcessString(unsigned id) { return QString::fromStdString(LoadString(id)); }

// Puts back what a test changes in the shared application object: the RAID
// set, the RAID flags, the source kind and the current RAID disk; the RAID
// nodes a test added to the drive list are removed.
struct RaidProcessStateGuard {
    // Declared first because the initialisers below read through it, and members are initialised
    // in declaration order. The values are taken when the guard is built, so a test creates it
    // before its first write to the shared state.
    AppState& s = TheApp().State();
    RaidSetState set = RaidSetOf(s);
    uint8_t constructed = s.raid.m_bRaidConstructed;
    uint8_t drivesPresent = s.raid.m_bRaidDrivesPresent;
    uint8_t listsStale = s.raid.m_bRaidListsStale;
    int sourceKind = s.source.m_nSourceKind;
    // Holding the pointer keeps the earlier disk alive while a test installs another one, so the
    // destructor can hand back the same object.
    std::shared_ptr<const VirtualRaidDisk> disk = CurrentRaidDisk(s);
    ~RaidProcessStateGuard() {
        // Nodes go by kind and not by who added them: whatever lies between the two bounds is
        // removed, including RAID nodes that were in the list before the test. The range test
        // needs the RAID kinds to stay next to each other in the enumeration.
        RemoveDriveNodes(s,
                         [](const DriveNode& n) { return n.kind >= NODE_RAID_DRIVE && n.kind <= NODE_RAID_LOST_DEEP; });
        RaidSetOf(s) = set;
        s.raid.m_bRaidConstructed = constructed;
        s.raid.m_bRaidDrivesPresent = drivesPresent;
        s.raid.m_bRaidListsStale = listsStale;
        s.source.m_nSourceKind = sourceKind;
        SetCurrentRaidDisk(s, disk);
    }
};

struct RaidProcessNodeCount {
    int disks = 0;
    int volumes = 0;
};
// Walks the shared drive list by its next pointers. RAID kinds other than the drive and the volume
// are passed over, so both counts at 0 do not prove that the list holds no RAID node.
RaidProcessNodeCount RaidProcessCountNodes() {
    RaidProcessNodeCount count;
    for (const DriveNode* n = TheApp().State().source.m_pDriveList; n; n = n->next) {
        if (n->kind == NODE_RAID_DRIVE) ++count.disks;
        if (n->kind == NODE_RAID_VOLUME) ++count.volumes;
    }
    return count;
}

// The gate of the member reads: counts them and, while closed, holds each
// until the test opens it (bounded, so that a test that fails does not hang).
class RaidProcessGate {
public:
    // Runs on the reading thread. The count goes up before the lock is taken, so a read held at a
    // closed gate is already part of Reads().
    void Pass() {
        ++m_reads;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_open) {
            m_waiting = true;
            m_cv.notify_all();
            // Waiting releases the mutex, which lets the test thread call Waiting() and OpenGate()
            // meanwhile. The condition is tested again on every wake-up, so a stray one does not
            // let the read through. After two minutes the read goes on even though the gate is
            // still closed.
            m_cv.wait_for(lock, std::chrono::minutes(2), [this] { return m_open; });
        }
    }
    // Affects reads that arrive later; one that has passed is not called back. The tests therefore
    // close the gate before they show the dialog, so that the worker's first read is the one held.
    void CloseGate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    // Releases every held read at once and leaves the gate open, so later reads pass without
    // stopping until CloseGate is called again.
    void OpenGate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Stays true once a read has been held, also after the gate was opened. It tells that the
    // worker reached its first held read, not that it is held at this moment.
    bool Waiting() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    int Reads() const { return m_reads.load(); }

private:
    // Atomic because Pass counts outside the mutex, while the test thread may ask for the number.
    std::atomic<int> m_reads{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    // Open from the start, so a test that just counts reads need not touch the gate.
    bool m_open = true;
};

// One member file (or a disk that is not there, null) behind the gate.
class RaidProcessGatedDisk final : public BlockSource {
public:
    RaidProcessGatedDisk(std::shared_ptr<RaidProcessGate> gate, std::shared_ptr<BlockSource> file)
        : m_gate(std::move(gate)), m_file(std::move(file)) {}
    // The gate comes before the check for a missing file, so a read of an absent disk is held and
    // counted like any other and then fails.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        m_gate->Pass();
        return m_file && m_file->Read(sector, buffer, byteCount);
    }
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t bytes) override {
        m_gate->Pass();
        return m_file ? m_file->ReadPartial(byteOffset, buffer, bytes) : -1;
    }
    // Does not pass the gate: asking for the size neither blocks nor counts as a read.
    uint64_t SectorCount() const override { return m_file ? m_file->SectorCount() : 0; }

private:
    std::shared_ptr<RaidProcessGate> m_gate;
    std::shared_ptr<BlockSource> m_file;
};

// The member files, every read of any disk through one gate.
class RaidProcessMembers final : public RaidMembers {
public:
    // Makes the gate first and hands it to the private constructor. The base class is built before
    // m_gate, so its function could not take the gate from that member.
    explicit RaidProcessMembers(std::vector<std::string> paths)
        : RaidProcessMembers(std::make_shared<RaidProcessGate>(), std::move(paths)) {}
    void CloseGate() { m_gate->CloseGate(); }
    void OpenGate() { m_gate->OpenGate(); }
    bool Waiting() const { return m_gate->Waiting(); }
    int Reads() const { return m_gate->Reads(); }

private:
    // The function keeps its own copy of the gate pointer. Moving the parameter into m_gate
    // afterwards leaves that copy valid, and both point to the same gate.
    RaidProcessMembers(std::shared_ptr<RaidProcessGate> gate, std::vector<std::string> paths)
        : RaidMembers([gate, paths = std::move(paths)](int32_t disk) -> std::shared_ptr<BlockSource> {
              std::shared_ptr<BlockSource> file;
              // The cast also covers negative disk numbers: -1 becomes the largest size_t, fails
              // the comparison and leaves the file null, just as a number past the end of the list
              // does.
              if (static_cast<size_t>(disk) < paths.size())
                  file = MakeImageFileSource(paths[static_cast<size_t>(disk)]);
              // A source is returned even without a file, so that attempts to read the missing
              // disk still show up in Reads().
              return std::make_shared<RaidProcessGatedDisk>(gate, std::move(file));
          }),
          m_gate(std::move(gate)) {}
    std::shared_ptr<RaidProcessGate> m_gate;
};

// Message boxes answered from a list (then Yes); a Yes also opens the gate
// of the members, as a worker held there must be able to end.
struct RaidProcessAnswers {
    // Answer is static and has no object of its own; it finds the answers through this pointer.
    // Two of these objects must not live at the same time, as the second would take over the
    // pointer and clear it on its way out.
    static inline RaidProcessAnswers* current = nullptr;
    std::deque<int> answers;
    QStringList asked;
    // Not owned and may be null. With null, a Yes leaves the gate closed and the test opens it
    // itself when it is ready.
    RaidProcessMembers* gate = nullptr;
    RaidProcessAnswers(std::deque<int> a, RaidProcessMembers* g) : answers(std::move(a)), gate(g) {
        current = this;
        CMessageBox::SetAutoAnswer(&Answer);
    }
    ~RaidProcessAnswers() {
        // The hook goes before the pointer, so that no message box can reach Answer while current
        // is null.
        CMessageBox::SetAutoAnswer(nullptr);
        current = nullptr;
    }
    static int Answer(CMessageBox& box) {
        RaidProcessAnswers& self = *current;
        self.asked << box.Text();
        // Used when the list has run out. With {IDNO, IDYES} the first box gets No, the second Yes
        // from the list, and a third would get Yes from here.
        int answer = IDYES;
        if (!self.answers.empty()) {
            answer = self.answers.front();
            self.answers.pop_front();
        }
        // Opened before the answer is returned, because the dialog may wait for its worker right
        // after a Yes, on the thread the test runs on. The test would get no later chance to
        // release the held read.
        if (answer == IDYES && self.gate) self.gate->OpenGate();
        return answer;
    }
};

// A macro and not a function, since GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave just the helper, and the test would go on without its sample.
#define RAID_PROCESS_REQUIRE_SAMPLE() \
    if (test::FixtureImage("sample-disk.img").empty()) GTEST_SKIP() << test::FixtureMissingReason("sample-disk.img")

// The sample set as the description screen leaves it for members whose disk
// numbers are disks (in RAID order).
RaidSetState RaidProcessDescribedSample(const std::vector<int32_t>& disks) {
    RaidSetState set = test::DescribeTestSet(test::SampleRaid5().spec, disks);
    // RaidAnalysedRowText prints these two stored texts, so they must agree with the disks and
    // with the sample's real layout, which the search test finds to be left asynchronous.
    set.m_strRaidOrder = RaidOrderText(disks, set.m_raidConfig.nLevel);
    set.m_strParityOrderName = "Left Asynchronous";
    return set;
}

// Controls are found by object name, which is their number written as text. A name that does not
// exist gives null, so callers that need the control check for it.
CHTMLListCtrl* RaidProcessList(const CRaidProcess& dlg) {
    return dlg.findChild<CHTMLListCtrl*>(QStringLiteral("5124"));
}
QWidget* RaidProcessControl(const CRaidProcess& dlg, const char* id) {
    return dlg.findChild<QWidget*>(QString::fromLatin1(id));
}
// Returns void because the ASSERT macros need that. A failed check ends this helper alone; the
// calling test carries on and fails at its next expectation.
void RaidProcessClick(const CRaidProcess& dlg, const char* id) {
    QWidget* w = RaidProcessControl(dlg, id);
    ASSERT_NE(w, nullptr) << id;
    // In Qt a widget counts as visible when its parents are shown too, so the dialog must have
    // been shown before a click.
    ASSERT_TRUE(w->isVisible()) << id;
    QTest::mouseClick(w, Qt::LeftButton);
}
// Selects row `row` with the keys (Up selects the first row).
void RaidProcessSelectRow(const CRaidProcess& dlg, int row) {
    CHTMLListCtrl* list = RaidProcessList(dlg);
    ASSERT_NE(list, nullptr);
    QTest::keyClick(list, Qt::Key_Up);
    for (int i = 0; i < row; ++i) QTest::keyClick(list, Qt::Key_Down);
    // Confirms that the keys arrived: row 2 takes one Up and two Downs. A row past the end of the
    // list fails here and not later as a wrong choice.
    ASSERT_EQ(list->GetSelected(), row);
}
// Shows the dialog (which starts its worker) and waits for the worker's end.
bool RaidProcessShowAndWait(CRaidProcess& dlg) {
    // Where a mode starts no worker, as with a stored result, the condition holds already and the
    // wait ends at once.
    dlg.show();
    return test::RunUntil([&] { return !dlg.WorkerRunning(); });
}

// A missing list control gives an empty vector as well, so an empty result alone does not tell the
// two cases apart.
std::vector<QString> RaidProcessRows(const CRaidProcess& dlg) {
    std::vector<QString> rows;
    const CHTMLListCtrl* list = RaidProcessList(dlg);
    for (int i = 0; list && i < list->GetItemCount(); ++i) rows.push_back(list->GetItem(i)->m_strText);
    return rows;
}

// ---- analysis -----------------------------------------------------------------

TEST(RaidProcess, AnalysisListsTheSampleVolumesAndShowsThemInTheDriveList) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetOf(s) = RaidProcessDescribedSample({0, 1, 2, 3});
    s.raid.m_bRaidConstructed = 1;  // left from an earlier run: cleared at opening
    MessageRecorder recorder(IDOK);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_ANALYSIS, nullptr, test::ImageFileMembers(test::SampleRaid5().members));
    ASSERT_TRUE(RaidProcessShowAndWait(dlg));
    const std::vector<QString> rows = RaidProcessRows(dlg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("<font color=#142600><b>3 Volume(s) found.</b>")))
        << rows[0].toStdString();
    // The expected text is built from the set after the run, so the row must match what the dialog
    // stored in the application and not merely look right.
    EXPECT_EQ(rows[0].toStdString(), RaidAnalysedRowText(RaidSetOf(s)));
    EXPECT_EQ(RaidSetOf(s).m_raidVolumes.size(), 3u);
    // The flag was cleared at opening and is set again because volumes were found; the test with
    // blank members ends with 0.
    EXPECT_EQ(s.raid.m_bRaidConstructed, 1);
    EXPECT_EQ(s.source.m_nSourceKind, SOURCE_RAID);
    EXPECT_TRUE(RaidProcessControl(dlg, "1")->isVisible());
    EXPECT_TRUE(RaidProcessControl(dlg, "2")->isVisible());
    // These are the virtual drive button, the label of the running search, Stop and the progress
    // bar. None of them has a use once an analysis has listed its volumes.
    for (const char* hidden : {"1059", "1325", "1326", "1334"})
        EXPECT_FALSE(RaidProcessControl(dlg, hidden)->isVisible()) << hidden;
    EXPECT_EQ(static_cast<QLabel*>(RaidProcessControl(dlg, "1328"))->text(),
              RaidProcessString(IDS_RAID_SELECT_RECONSTRUCTION));
    EXPECT_EQ(static_cast<QGroupBox*>(RaidProcessControl(dlg, "1329"))->title(),
              RaidProcessString(IDS_IMPORTANT_INFORMATION));
    SaveGrab(&dlg, "raid-process-analysis");

    // Nothing selected: the dialog says so and stays.
    RaidProcessClick(dlg, "1");
    // Comparing the whole list also proves that the analysis itself raised no message before this
    // click.
    EXPECT_EQ(recorder.texts, QStringList{RaidProcessString(IDS_RAID_SELECT_FROM_LIST)});
    EXPECT_TRUE(dlg.isVisible());
    // The end of the analysis adds no nodes; they appear when a selected row is confirmed.
    EXPECT_EQ(RaidProcessCountNodes().disks, 0);

    RaidProcessSelectRow(dlg, 0);
    RaidProcessClick(dlg, "1");
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), IDOK);
    const RaidProcessNodeCount nodes = RaidProcessCountNodes();
    EXPECT_EQ(nodes.disks, 1);
    EXPECT_EQ(nodes.volumes, 3);
    // RAID reads now go through the analysed set over the same members.
    const auto disk = CurrentRaidDisk(s);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(disk->ReadSectors(0, sector.data(), 512));
    // The two signature bytes that close a partition table sector show that sector 0 of the
    // virtual disk was really read from the members.
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(recorder.texts.size(), 1);
}

TEST(RaidProcess, AnalysisWithoutVolumesOffersTheVirtualDrive) {
    RaidProcessStateGuard guard;
    // Blank members: the virtual disk has no partition table.
    test::TempDir dir;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < 3; ++i) {
        paths.push_back((dir.path() / ("blank-" + std::to_string(i) + ".img")).string());
        // The file has to exist before resize_file can extend it, and the added bytes read as
        // zero. The new size of 1 << 20 bytes is 2048 sectors of 512 bytes.
        std::ofstream(paths.back(), std::ios::binary).close();
        std::filesystem::resize_file(paths.back(), 1u << 20);
    }
    test::RaidLayoutSpec spec;
    spec.members = 3;
    AppState& s = TheApp().State();
    RaidSetState set = test::DescribeTestSet(spec, {0, 1, 2});
    // The member sizes, as the description screen takes them from the drive list.
    for (RaidMember& m : set.m_raidConfig.members) m.llSectors = 2048;
    // The set holds the members twice, in the configuration and as entered, so both lists get the
    // size.
    for (RaidMember& m : set.m_enteredRaidMembers) m.llSectors = 2048;
    RaidSetOf(s) = set;
    s.raid.m_bRaidConstructed = 1;  // left from an earlier run: cleared at opening
    MessageRecorder recorder(IDOK);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_ANALYSIS, nullptr, test::ImageFileMembers(paths));
    ASSERT_TRUE(RaidProcessShowAndWait(dlg));
    EXPECT_TRUE(RaidProcessRows(dlg).empty());
    // An analysis that runs to its end without finding volumes stays silent and says so in the
    // label. A search without a result and a stopped analysis show a message box instead.
    EXPECT_TRUE(recorder.texts.isEmpty());
    EXPECT_EQ(s.raid.m_bRaidConstructed, 0);
    EXPECT_FALSE(RaidProcessControl(dlg, "1")->isVisible());
    EXPECT_EQ(static_cast<QLabel*>(RaidProcessControl(dlg, "1328"))->text(), RaidProcessString(IDS_RAID_NO_VOLUME));
    SaveGrab(&dlg, "raid-process-no-volume");

    // With no row to select, the OK button is hidden and this button takes its place. It accepts
    // the set as it is, which gives a disk node without volume nodes.
    RaidProcessClick(dlg, "1059");
    EXPECT_EQ(dlg.result(), IDOK);
    const RaidProcessNodeCount nodes = RaidProcessCountNodes();
    EXPECT_EQ(nodes.disks, 1);
    EXPECT_EQ(nodes.volumes, 0);
    // Three members of 1 MiB as RAID 5: two members' worth of data.
    EXPECT_EQ(RaidSetOf(s).m_nRaidDiskSectors, 2u * 2048);
}

// ---- search and the stored result ----------------------------------------------

TEST(RaidProcess, SearchListsTheTrueLayoutFirstAndStoredModeShowsItAgain) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    // Disk d holds RAID member shuffle[d].
    const std::vector<int> shuffle = {2, 0, 3, 1};
    // The loop below turns the shuffle round. Disk 0 holds member 2, so trueOrder[2] = 0; disk 1
    // holds member 0, so trueOrder[0] = 1; and so on, giving {1, 3, 0, 2}. This is the order the
    // search has to report, the disk for each member.
    std::vector<std::string> paths;
    std::vector<int32_t> trueOrder(4);
    for (size_t d = 0; d < shuffle.size(); ++d) {
        paths.push_back(test::SampleRaid5().members[shuffle[d]]);
        trueOrder[shuffle[d]] = static_cast<int32_t>(d);
    }
    RaidSetState set = RaidProcessDescribedSample({0, 1, 2, 3});
    set.m_bTrialStartForAll = true;
    std::string error;
    ASSERT_TRUE(BuildRaidTrials(set, {{64}, {0}, {PARITY_LEFT_SYNCHRONOUS, PARITY_LEFT_ASYNCHRONOUS}, true},
                                set.m_raidTrials, &error))
        << error;
    // One block size, one start and two parity orders, each with the 4! = 24 orders of four
    // members: 1 x 1 x 2 x 24 = 48.
    ASSERT_EQ(set.m_raidTrials.size(), 48u);
    set.m_raidCandidates.push_back(RaidCandidate{});  // an earlier search's: emptied at opening
    RaidSetOf(s) = set;
    MessageRecorder recorder(IDOK);
    const auto members = test::ImageFileMembers(paths);
    {
        CRaidProcess dlg(TheApp(), RAID_PROCESS_SEARCH, nullptr, members);
        ASSERT_TRUE(RaidProcessShowAndWait(dlg));
        EXPECT_TRUE(recorder.texts.isEmpty());
        const std::vector<RaidCandidate>& found = RaidSetOf(s).m_raidCandidates;
        const std::vector<QString> rows = RaidProcessRows(dlg);
        ASSERT_FALSE(found.empty());
        ASSERT_EQ(rows.size(), found.size());
        for (const RaidCandidate& c : found) EXPECT_EQ(c.order.size(), 4u);  // the earlier one is gone
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(rows[i].toStdString(), RaidCandidateRowText(found[i], RaidSetOf(s).m_raidConfig));
            if (i > 0) {
                // Equal scores may stand next to each other, so the check asks for a list that
                // does not rise, not for one that falls at each step.
                EXPECT_GE(found[i - 1].nScore, found[i].nScore);
            }
        }
        EXPECT_EQ(found[0].order, trueOrder);
        EXPECT_EQ(found[0].nParityOrder, PARITY_LEFT_ASYNCHRONOUS);
        EXPECT_EQ(found[0].nBlockKB, 64);
        EXPECT_EQ(found[0].nVolumeCount, 3);
        EXPECT_EQ(s.raid.m_bRaidConstructed, 1);
        // The bar counts finished trials, so 48 means that the search did not end early at the
        // first good layout.
        EXPECT_EQ(static_cast<QProgressBar*>(RaidProcessControl(dlg, "1334"))->value(), 48);
        SaveGrab(&dlg, "raid-process-search");

        RaidProcessSelectRow(dlg, 0);
        RaidProcessClick(dlg, "1");
        EXPECT_EQ(dlg.result(), IDOK);
    }
    // The chosen layout is the application's set now.
    const RaidSetState& applied = RaidSetOf(s);
    for (size_t m = 0; m < trueOrder.size(); ++m) EXPECT_EQ(applied.m_raidConfig.members[m].nDisk, trueOrder[m]);
    // The candidate gives its block as 64 KB, the configuration in sectors: 64 x 1024 / 512 = 128.
    EXPECT_EQ(applied.m_raidConfig.nBlockSectors, 128);
    EXPECT_EQ(applied.m_raidVolumes.size(), 3u);
    EXPECT_EQ(RaidProcessCountNodes().disks, 1);
    EXPECT_EQ(RaidProcessCountNodes().volumes, 3);

    // "Load Constructed RAID": the same rows at once, nothing read.
    const size_t candidates = applied.m_raidCandidates.size();
    auto counting = std::make_shared<RaidProcessMembers>(paths);
    CRaidProcess stored(TheApp(), RAID_PROCESS_STORED, nullptr, counting);
    // DoModal does not return until the dialog closes, so the checks are queued beforehand and run
    // inside its event loop. Passing the dialog as context drops the call if the dialog is gone by
    // then.
    QTimer::singleShot(0, &stored, [&] {
        EXPECT_FALSE(stored.WorkerRunning());
        EXPECT_EQ(counting->Reads(), 0);
        EXPECT_EQ(RaidProcessRows(stored).size(), candidates);
        EXPECT_TRUE(RaidProcessControl(stored, "1")->isVisible());
        EXPECT_TRUE(RaidProcessControl(stored, "1328")->isVisible());
        for (const char* hidden : {"1059", "1325", "1326", "1334"})
            EXPECT_FALSE(RaidProcessControl(stored, hidden)->isVisible()) << hidden;
        SaveGrab(&stored, "raid-process-stored");
        RaidProcessSelectRow(stored, 0);
        RaidProcessClick(stored, "1");
        if (stored.isVisible()) stored.done(IDABORT);  // a failed step must not leave the loop running
    });
    // The fallback in the queued call closes with IDABORT, so a step that failed there shows up
    // here too.
    EXPECT_EQ(stored.DoModal(), IDOK);
    EXPECT_GT(counting->Reads(), 0);  // applying the row lists its volumes again
    EXPECT_EQ(RaidSetOf(s).m_raidVolumes.size(), 3u);
    // Applying a second time leaves one disk node: the nodes of the first apply were replaced and
    // not added to.
    EXPECT_EQ(RaidProcessCountNodes().disks, 1);
    EXPECT_EQ(recorder.texts.size(), 0);
}

TEST(RaidProcess, StoredModeListsWithoutReadingAndBackClosesAtOnce) {
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetState set;
    ASSERT_TRUE(
        DescribeRaidSet(set, RAID_LEVEL_5, 128, PARITY_LEFT_ASYNCHRONOUS, 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    set.m_strRaidOrder = "0-1-2";
    set.m_strParityOrderName = "Left Asynchronous";
    // The entries stay empty because the stored row needs their number and nothing else: it must
    // read 2 volumes.
    set.m_raidVolumes.resize(2);  // what an analysis listed
    RaidSetOf(s) = set;
    // Without paths every disk is absent. A stored mode that tried to read would be seen in the
    // count and not hidden by a file that happens to answer.
    auto counting = std::make_shared<RaidProcessMembers>(std::vector<std::string>{});
    MessageRecorder recorder(IDYES);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_STORED, nullptr, counting);
    dlg.show();
    EXPECT_FALSE(dlg.WorkerRunning());
    const std::vector<QString> rows = RaidProcessRows(dlg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].toStdString(), RaidAnalysedRowText(set));
    EXPECT_EQ(s.raid.m_bRaidConstructed, 1);
    EXPECT_EQ(counting->Reads(), 0);
    RaidProcessClick(dlg, "2");
    EXPECT_EQ(dlg.result(), IDCANCEL);
    EXPECT_TRUE(recorder.texts.isEmpty());
    EXPECT_EQ(RaidProcessCountNodes().disks, 0);
}

TEST(RaidProcess, StoredCandidatesAreListedBestFirstAndTheFirstRowAppliesTheBest) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetState set = RaidProcessDescribedSample({0, 1, 2, 3});
    set.m_bTrialStartForAll = true;
    // Two volumes each: 6, 12 and 9 points score 50, 100 and 75. Only the
    // one scoring 100 is the sample's layout.
    set.m_raidCandidates = {
        {2, {3, 2, 1, 0}, 32, 0, PARITY_RIGHT_SYNCHRONOUS, 6, 0, 0},
        {2, {0, 1, 2, 3}, 64, 0, PARITY_LEFT_ASYNCHRONOUS, 12, 0, 0},
        {2, {1, 0, 3, 2}, 64, 0, PARITY_LEFT_SYNCHRONOUS, 9, 0, 0},
    };
    // The candidates go in unsorted with a score of 0, so the dialog has to work out the
    // percentages from the points and put the rows in order itself.
    RaidSetOf(s) = set;
    MessageRecorder recorder(IDOK);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_STORED, nullptr, test::ImageFileMembers(test::SampleRaid5().members));
    dlg.show();
    const std::vector<QString> rows = RaidProcessRows(dlg);
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(rows[i].contains(QStringLiteral("Score: %1%").arg((std::vector<int>{100, 75, 50})[i])))
            << rows[i].toStdString();
    EXPECT_EQ(s.raid.m_bRaidConstructed, 1);

    // The first row is the second stored candidate. Were the row number used on the unsorted list,
    // the order 3-2-1-0 with 32 KB blocks would be applied, and the checks of nDisk and
    // nBlockSectors below would fail.
    RaidProcessSelectRow(dlg, 0);
    RaidProcessClick(dlg, "1");
    EXPECT_EQ(dlg.result(), IDOK);
    const RaidSetState& applied = RaidSetOf(s);
    for (int32_t m = 0; m < 4; ++m) EXPECT_EQ(applied.m_raidConfig.members[m].nDisk, m);
    EXPECT_EQ(applied.m_raidConfig.nBlockSectors, 128);
    // Three, although the candidate was stored with two: applying a row lists the volumes again
    // from the members and does not trust the stored number.
    EXPECT_EQ(applied.m_raidVolumes.size(), 3u);
    EXPECT_EQ(RaidProcessCountNodes().volumes, 3);
    EXPECT_TRUE(recorder.texts.isEmpty());
}

// ---- no result, Stop, Escape ------------------------------------------------------

TEST(RaidProcess, MembersWithoutRaidGiveMessage445AndBackClosesWithoutAsking) {
    RaidProcessStateGuard guard;
    test::TempDir dir;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < 3; ++i) {
        paths.push_back((dir.path() / ("pattern-" + std::to_string(i) + ".img")).string());
        test::WritePatternImage(paths.back(), 1u << 20, 17 + i);
    }
    test::RaidLayoutSpec spec;
    spec.members = 3;
    RaidSetState set = test::DescribeTestSet(spec, {0, 1, 2});
    // Two block sizes, one start, two parity orders and the 3! = 6 orders of three members make 24
    // trials, and none of them may yield a candidate from the pattern data.
    ASSERT_TRUE(BuildRaidTrials(set, {{32, 64}, {0}, {1, 2}, true}, set.m_raidTrials));
    set.m_bTrialStartForAll = true;
    AppState& s = TheApp().State();
    RaidSetOf(s) = set;
    MessageRecorder recorder(IDYES);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_SEARCH, nullptr, test::ImageFileMembers(paths));
    ASSERT_TRUE(RaidProcessShowAndWait(dlg));
    EXPECT_EQ(recorder.texts, QStringList{RaidProcessString(IDS_RAID_NO_PARAMETERS)});
    EXPECT_TRUE(RaidProcessRows(dlg).empty());
    EXPECT_TRUE(RaidSetOf(s).m_raidCandidates.empty());
    EXPECT_EQ(s.raid.m_bRaidConstructed, 0);
    EXPECT_FALSE(RaidProcessControl(dlg, "1")->isVisible());
    EXPECT_FALSE(RaidProcessControl(dlg, "1334")->isVisible());
    SaveGrab(&dlg, "raid-process-no-result");

    RaidProcessClick(dlg, "2");
    EXPECT_EQ(dlg.result(), IDCANCEL);
    // Still the one message: with no worker running, Back asks nothing.
    EXPECT_EQ(recorder.texts.size(), 1);
}

TEST(RaidProcess, StopAskedAndConfirmedEndsTheSearchAfterTheTrialUnderWay) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    RaidSetState set = RaidProcessDescribedSample({0, 1, 2, 3});
    ASSERT_TRUE(BuildRaidTrials(set, {{64}, {0}, {PARITY_LEFT_ASYNCHRONOUS}, true}, set.m_raidTrials));
    ASSERT_EQ(set.m_raidTrials.size(), 24u);
    set.m_bTrialStartForAll = true;
    AppState& s = TheApp().State();
    RaidSetOf(s) = set;
    auto members = std::make_shared<RaidProcessMembers>(test::SampleRaid5().members);
    members->CloseGate();
    // No gate is passed, so the confirmed Stop leaves the worker held. That lets the test look at
    // the time between the request and the worker's end.
    RaidProcessAnswers answers({IDNO, IDYES}, nullptr);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_SEARCH, nullptr, members);
    dlg.show();
    // From here the worker is known to be inside its first trial, which fixes the progress value
    // expected at the end.
    ASSERT_TRUE(test::RunUntil([&] { return members->Waiting(); }));
    EXPECT_TRUE(dlg.WorkerRunning());
    EXPECT_FALSE(RaidProcessControl(dlg, "2")->isVisible());
    EXPECT_TRUE(RaidProcessControl(dlg, "1334")->isVisible());
    EXPECT_EQ(static_cast<QLabel*>(RaidProcessControl(dlg, "1325"))->text(),
              RaidProcessString(IDS_RAID_SEARCHING_VOLUMES));
    SaveGrab(&dlg, "raid-process-searching");

    RaidProcessClick(dlg, "1326");  // No: the search goes on
    RaidProcessClick(dlg, "1326");  // Yes
    EXPECT_EQ(answers.asked,
              (QStringList{RaidProcessString(IDS_ASK_ABORT_PROCESS), RaidProcessString(IDS_ASK_ABORT_PROCESS)}));
    // A confirmed Stop is a request. The worker is still held in a read and ends later, at its own
    // next check.
    EXPECT_TRUE(dlg.WorkerRunning());
    members->OpenGate();
    ASSERT_TRUE(test::RunUntil([&] { return !dlg.WorkerRunning(); }));
    // The first trial (the true layout) was finished and kept; no other was tried.
    const auto* bar = static_cast<QProgressBar*>(RaidProcessControl(dlg, "1334"));
    EXPECT_EQ(bar->maximum(), 24);
    EXPECT_EQ(bar->value(), 1);
    EXPECT_LE(RaidSetOf(s).m_raidCandidates.size(), 1u);
    // Whether the one finished trial was kept or not, the list must show just what the set holds.
    EXPECT_EQ(RaidProcessRows(dlg).size(), RaidSetOf(s).m_raidCandidates.size());
    EXPECT_TRUE(RaidProcessControl(dlg, "2")->isVisible());
}

// Stop confirmed during an analysis ends it between its steps, with no
// result (message 445); Back then closes without asking.
TEST(RaidProcess, StopDuringTheAnalysisEndsItWithNoResult) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetOf(s) = RaidProcessDescribedSample({0, 1, 2, 3});
    auto members = std::make_shared<RaidProcessMembers>(test::SampleRaid5().members);
    members->CloseGate();
    // The second answer is for the message about the missing result, which appears when the
    // stopped worker has ended.
    RaidProcessAnswers answers({IDYES, IDOK}, nullptr);

    CRaidProcess dlg(TheApp(), RAID_PROCESS_ANALYSIS, nullptr, members);
    dlg.show();
    ASSERT_TRUE(test::RunUntil([&] { return members->Waiting(); }));
    RaidProcessClick(dlg, "1326");
    members->OpenGate();  // the stop is set: the worker goes on to its next check
    ASSERT_TRUE(test::RunUntil([&] { return !dlg.WorkerRunning(); }));
    EXPECT_EQ(answers.asked,
              (QStringList{RaidProcessString(IDS_ASK_ABORT_PROCESS), RaidProcessString(IDS_RAID_NO_PARAMETERS)}));
    EXPECT_TRUE(RaidProcessRows(dlg).empty());
    EXPECT_TRUE(RaidSetOf(s).m_raidVolumes.empty());
    RaidProcessClick(dlg, "2");
    EXPECT_EQ(dlg.result(), IDCANCEL);
    EXPECT_EQ(answers.asked.size(), 2);
}

TEST(RaidProcess, EscapeWhileTheWorkerRunsAsksThenStopsAndWaits) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetOf(s) = RaidProcessDescribedSample({0, 1, 2, 3});
    auto members = std::make_shared<RaidProcessMembers>(test::SampleRaid5().members);
    members->CloseGate();
    // Here the gate is passed along. The second Escape does not return before the worker has
    // ended, so the Yes itself must release the held read or the test would stall.
    RaidProcessAnswers answers({IDNO, IDYES}, members.get());

    auto dlg = std::make_unique<CRaidProcess>(TheApp(), RAID_PROCESS_ANALYSIS, nullptr, members);
    dlg->show();
    ASSERT_TRUE(test::RunUntil([&] { return members->Waiting(); }));

    QTest::keyClick(dlg.get(), Qt::Key_Escape);  // No: stays open, the worker goes on
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->WorkerRunning());
    QTest::keyClick(dlg.get(), Qt::Key_Escape);  // Yes: stop, wait, close
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(dlg->WorkerRunning());
    EXPECT_EQ(dlg->result(), IDCANCEL);
    // Escape asks a different question from the Stop button, which shows IDS_ASK_ABORT_PROCESS.
    EXPECT_EQ(answers.asked,
              (QStringList{RaidProcessString(IDS_RAID_ASK_RECONSTRUCT), RaidProcessString(IDS_RAID_ASK_RECONSTRUCT)}));
    // The worker's late report finds nothing to do; the run left no result.
    QCoreApplication::processEvents();
    // Events are handled once before and once after the dialog is destroyed, so a report still
    // queued by the worker is seen to do no harm in either case.
    dlg.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(RaidSetOf(s).m_raidVolumes.empty());
    EXPECT_EQ(s.raid.m_bRaidConstructed, 0);
    EXPECT_EQ(answers.asked.size(), 2);
}

TEST(RaidProcess, DestroyedWhileTheWorkerRunsWaitsForIt) {
    RAID_PROCESS_REQUIRE_SAMPLE();
    RaidProcessStateGuard guard;
    AppState& s = TheApp().State();
    RaidSetOf(s) = RaidProcessDescribedSample({0, 1, 2, 3});
    auto members = std::make_shared<RaidProcessMembers>(test::SampleRaid5().members);
    members->CloseGate();
    auto dlg = std::make_unique<CRaidProcess>(TheApp(), RAID_PROCESS_ANALYSIS, nullptr, members);
    dlg->show();
    ASSERT_TRUE(test::RunUntil([&] { return members->Waiting(); }));
    // The gate opens while (or before) the dialog waits for its worker.
    std::thread opener([&] {
        // The pause makes it likely that the destructor is already waiting when the gate opens,
        // but the test holds in either order. A second thread is needed because dlg.reset() blocks
        // this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        members->OpenGate();
    });
    dlg.reset();
    // Joined before the test ends, as the thread uses members by reference and destroying a
    // std::thread that was not joined ends the program.
    opener.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(RaidSetOf(s).m_raidVolumes.empty());
}

TEST(RaidProcess, HelpOpensTheSearchOrTheGeneralPage) {
    RaidProcessStateGuard guard;
    std::vector<int> contexts;
    SetHelpHook([&](int id, const QString&) { contexts.push_back(id); });
    MessageRecorder recorder(IDOK);
    // An empty set has neither a stored result nor trials, so both modes finish at once and Help
    // can be tried without a sample.
    RaidSetOf(TheApp().State()) = RaidSetState{};
    for (uint8_t mode : {RAID_PROCESS_STORED, RAID_PROCESS_SEARCH}) {
        // A search without trials ends at once with no result.
        CRaidProcess dlg(TheApp(), mode, nullptr, test::ImageFileMembers({}));
        ASSERT_TRUE(RaidProcessShowAndWait(dlg));
        RaidProcessClick(dlg, "1340");
        RaidProcessClick(dlg, "2");
        EXPECT_EQ(dlg.result(), IDCANCEL);
    }
    // The hook refers to the local vector, so it is removed before that vector goes out of scope.
    SetHelpHook({});
    EXPECT_EQ(contexts, (std::vector<int>{172, 191}));
}

// ---- the row texts -------------------------------------------------------------------

TEST(RaidProcess, OrderTextAndParityName) {
    struct OrderCase {
        std::vector<int32_t> order;
        uint8_t level;
        const char* text;
    };
    // Negative entries are missing members. RAID 6 can lack two, so -1 and -2 print as M1 and M2,
    // while RAID 5 prints a plain M. Numbers of two digits and an empty order are covered as well.
    const OrderCase orders[] = {
        {{2, 0, 3, 1}, RAID_LEVEL_5, "2-0-3-1"},
        {{-1, 1, 2}, RAID_LEVEL_6, "M1-1-2"},
        {{-1, 1, 2}, RAID_LEVEL_5, "M-1-2"},
        {{0, -2, -1, 3}, RAID_LEVEL_6, "0-M2-M1-3"},
        {{7}, RAID_LEVEL_0, "7"},
        {{}, RAID_LEVEL_5, ""},
        {{12, 10}, RAID_LEVEL_0, "12-10"},
    };
    for (const OrderCase& c : orders) EXPECT_EQ(RaidOrderText(c.order, c.level), c.text);

    struct ParityCase {
        int32_t order;
        uint8_t level;
        const char* name;
    };
    // At RAID 0 the parity number does not matter. At the parity levels 1 to 4 have names, and the
    // values just outside that range, 0 and 5, give an empty text.
    const ParityCase parities[] = {
        {1, RAID_LEVEL_5, "Left Synchronous"},
        {2, RAID_LEVEL_6, "Left Asynchronous"},
        {3, RAID_LEVEL_5, "Right Synchronous"},
        {4, RAID_LEVEL_6, "Right Asynchronous"},
        {2, RAID_LEVEL_0, "No Parity"},
        {0, RAID_LEVEL_0, "No Parity"},
        {0, RAID_LEVEL_5, ""},
        {5, RAID_LEVEL_5, ""},
    };
    for (const ParityCase& c : parities) EXPECT_EQ(RaidParityName(c.order, c.level), c.name) << c.order;
}

TEST(RaidProcess, CandidateAndAnalysedRows) {
    struct RowCase {
        uint8_t level;
        int32_t members;
        RaidCandidate candidate;
        const char* text;
    };
    // The start sector 5000000000 does not fit in 32 bits, so the second row would show a
    // shortened number if the text were built from a narrower type.
    const RowCase rows[] = {
        {RAID_LEVEL_5,
         4,
         {3, {2, 0, 3, 1}, 64, 2048, 2, 18, 100, 0},
         "<font color=#142600><b>3 Volume(s) found.</b><br><sub>HDD Order:<space=57>2-0-3-1<br>Start Sector:"
         "<space=50>2048<space=150>Score: 100%</b><br>Parity Order:<space=50>Left Asynchronous<br>Block Size:"
         "<space=60>64</sub>"},
        {RAID_LEVEL_6,
         4,
         {1, {-1, 0, 1, 2}, 128, 5000000000LL, 4, 3, 50, 0},
         "<font color=#142600><b>1 Volume(s) found.</b><br><sub>HDD Order:<space=57>M1-0-1-2<br>Start Sector:"
         "<space=50>5000000000<space=150>Score: 50%</b><br>Parity Order:<space=50>Right Asynchronous<br>Block "
         "Size:<space=60>128</sub>"},
        // Entries past the member count are not part of the order.
        {RAID_LEVEL_0,
         2,
         {2, {1, 0, 0, 0}, 32, 0, 0, 9, 75, 0},
         "<font color=#142600><b>2 Volume(s) found.</b><br><sub>HDD Order:<space=57>1-0<br>Start Sector:"
         "<space=50>0<space=150>Score: 75%</b><br>Parity Order:<space=50>No Parity<br>Block Size:<space=60>32</sub>"},
    };
    for (const RowCase& c : rows) {
        // Level and member count are all the row takes from the configuration here: the level
        // chooses the form of the missing members and the parity name, the count limits the order.
        RaidConfig config;
        config.nLevel = c.level;
        config.nMembers = c.members;
        EXPECT_EQ(RaidCandidateRowText(c.candidate, config), c.text);
    }

    RaidSetState set;
    set.m_raidConfig.nLevel = RAID_LEVEL_5;
    set.m_raidConfig.nBlockSectors = 128;
    set.m_raidConfig.members = {{2, 63, 0}, {0, 63, 0}};
    set.m_raidVolumes.resize(3);
    // The row prints this stored text as it stands. The two members above carry no gap, so the M
    // can come from nowhere else.
    set.m_strRaidOrder = "2-M-0";
    set.m_strParityOrderName = "Right Synchronous";
    // The start sector comes from the members, and 128 sectors of 512 bytes are shown as 128 / 2 =
    // 64 KB.
    EXPECT_EQ(RaidAnalysedRowText(set),
              "<font color=#142600><b>3 Volume(s) found.</b><br><sub>HDD Order:<space=57>2-M-0<br>Start Sector:"
              "<space=50>63<br>Parity Order:<space=50>Right Synchronous<br>Block Size:<space=60>64 KB</sub>");
    set.m_raidConfig.nLevel = RAID_LEVEL_0;
    set.m_raidConfig.nBlockSectors = 7;  // half a sector per block rounds down
    // Without members there is no start sector to take, and the row shows 0. The stored parity
    // name is still set, yet RAID 0 makes the text No Parity; 7 sectors give 7 / 2 = 3 KB.
    set.m_raidConfig.members.clear();
    set.m_raidVolumes.resize(1);
    EXPECT_EQ(RaidAnalysedRowText(set),
              "<font color=#142600><b>1 Volume(s) found.</b><br><sub>HDD Order:<space=57>2-M-0<br>Start Sector:"
              "<space=50>0<br>Parity Order:<space=50>No Parity<br>Block Size:<space=60>3 KB</sub>");
}

}  // namespace
}  // namespace morvane
