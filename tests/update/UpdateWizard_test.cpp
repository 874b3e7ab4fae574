// The update wizard and the start-up check, driven offscreen against a local
// update server; every screen is grabbed under GrabDir().
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "UpdateTestEnv.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "gui/update/UpdateCheck.h"
#include "gui/update/UpdateWizard.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "update/AutoUpdater.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;
using test::UpdateEnv;

// These tests drive the wizard as a user would, by clicking its buttons, and judge it by its
// labels, the core state it leaves and the boxes it raises. Each case builds an UpdateEnv, puts
// files on its server or stops it, then opens a sheet on the environment's state. AutoAnswer
// stands in for the user at each message box, recording the text in g_boxes and replying from
// g_answer, so a test sets g_answer before the click that raises a question. Answers from the
// worker reach the pages while WaitFor runs the event loop.
std::vector<QString> g_boxes;
int g_answer = IDNO;

// The text is stored before the size is tested, so size 1 means the first box since g_boxes was
// last cleared. Only that one is laid out and grabbed, and a later first box overwrites the same
// picture. A box with just OK gets IDOK whatever g_answer holds, so g_answer matters only for
// questions.
int AutoAnswer(CMessageBox& box) {
    g_boxes.push_back(box.Text());
    if (g_boxes.size() == 1) {
        box.OnInitDialog();
        box.grab().save(QString::fromStdString((test::GrabDir() / "update_message.png").string()));
    }
    return box.Style() == MSGBOX_OK ? IDOK : g_answer;
}

// The boxes and the answer are globals, so they are reset before each test to keep one test's
// boxes out of the next one's counts. The hook is removed afterwards so that it does not outlive
// the fixture.
class UpdateWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_boxes.clear();
        g_answer = IDNO;
        CMessageBox::SetAutoAnswer(&AutoAnswer);
    }
    void TearDown() override { CMessageBox::SetAutoAnswer(nullptr); }
};

// Polls on the calling thread and runs pending events between polls, without which queued page
// updates would never arrive. The condition is tested before the clock, so one that comes true in
// the last pass still counts, and one already true returns without handling any event.
template <class F>
bool WaitFor(F done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The marker text keeps a label that was not found apart from one that is found but empty.
QString Text(const QWidget* w, int id) {
    auto* l = w->findChild<QLabel*>(ControlName(id));
    return l ? l->text() : QStringLiteral("<missing>");
}

void Grab(QWidget& w, const std::string& name) {
    EXPECT_TRUE(w.grab().save(QString::fromStdString((test::GrabDir() / (name + ".png")).string())));
}

// Expected texts come from the string table by id, so rewording a string there does not break
// these comparisons.
QString Str(unsigned id) { return QString::fromStdString(LoadString(id)); }

// Start page -> check page, waiting for the answer.
void RunCheckPage(CUpdatePropertySheet& sheet) {
    // The click is followed directly by the checks, with no events run here in between, so they
    // see the page while it is still searching. LastResult() is -1 until an answer is in, which is
    // what the wait at the end relies on.
    sheet.Button(ID_WIZNEXT)->click();
    ASSERT_EQ(sheet.ActiveIndex(), 1);
    EXPECT_EQ(Text(sheet.m_pProcessPage, 1202), Str(IDS_UPDATE_SEARCHING));
    EXPECT_FALSE(sheet.Button(ID_WIZNEXT)->isEnabled());
    EXPECT_FALSE(sheet.Button(ID_WIZBACK)->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return sheet.m_pProcessPage->LastResult() != -1; }));
}

TEST_F(UpdateWizardTest, FindsDownloadsAndSaysWhereTheUpdateIs) {
    UpdateEnv env;
    env.Installer(test::InstallerBytes(60000));
    // The installer has to be written first, because the hash in the version line is computed from
    // the file on disk.
    env.VersionFile("6.0.0.2 Fixes sha256=" + FileSha256Hex((env.Upgrade() / "ZOKRA.exe").string()) + "\n");
    CUpdatePropertySheet sheet(env.app);
    sheet.show();
    EXPECT_EQ(sheet.windowTitle(), "Update Wizard");
    EXPECT_EQ(sheet.size(), QSize(450, 416));
    EXPECT_EQ(Text(sheet.m_pStartPage, 1192), "Welcome to the Vornhal Morvane update wizard");
    EXPECT_FALSE(sheet.Button(ID_WIZBACK)->isEnabled());
    EXPECT_TRUE(sheet.Button(ID_WIZNEXT)->isEnabled());
    Grab(sheet, "update_wizard_start");
    // The page band's first line (k = 11) right of the side bar.
    const QImage page = sheet.m_pStartPage->grab().toImage();
    // The grab is of the page, not the sheet, so these coordinates count from the page's own top
    // left corner.
    EXPECT_EQ(page.pixelColor(300, 0), QColor(98, 127, 62));
    EXPECT_EQ(page.pixelColor(300, 24), QColor(168, 195, 0));
    EXPECT_EQ(page.pixelColor(2, 10), QColor(31, 54, 0));  // side bar

    RunCheckPage(sheet);
    EXPECT_EQ(Text(sheet.m_pProcessPage, 1202), "A new update 6.0.0.2 is available. Click Next to proceed further.");
    EXPECT_TRUE(sheet.Button(ID_WIZNEXT)->isEnabled());
    EXPECT_TRUE(sheet.Button(ID_WIZBACK)->isEnabled());
    Grab(sheet, "update_wizard_check_found");

    sheet.Button(ID_WIZNEXT)->click();
    ASSERT_EQ(sheet.ActiveIndex(), 2);
    EXPECT_FALSE(sheet.Button(ID_WIZBACK)->isVisible());
    EXPECT_FALSE(sheet.Button(ID_WIZNEXT)->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return sheet.m_pFinalPage->Ended(); }));
    EXPECT_EQ(sheet.m_pFinalPage->Result(), DOWNLOAD_OK);
    const fs::path saved = env.DownloadFolder() / "ZOKRA.exe";
    EXPECT_EQ(env.app.update.m_strInstallerPath, saved.string());
    EXPECT_EQ(Text(sheet.m_pFinalPage, IDC_UPDATE_STATUS), "Download completed");
    EXPECT_EQ(Text(sheet.m_pFinalPage, IDC_UPDATE_FILE), QString::fromStdString(saved.string()));
    // The count covers the whole run, so this also shows that the check page raised no box.
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_TRUE(g_boxes[0].contains(QString::fromStdString(saved.string()))) << g_boxes[0].toStdString();
    EXPECT_TRUE(sheet.Button(ID_WIZFINISH)->isVisible());
    EXPECT_TRUE(sheet.Button(ID_WIZFINISH)->isEnabled());
    Grab(sheet, "update_wizard_download_done");

    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // 0111 selects the execute bits of owner, group and others. A mode of 0644 gives 0 and passes,
    // while 0755 gives 0111 and fails: the saved installer must not be executable.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    sheet.Button(ID_WIZFINISH)->click();
    EXPECT_EQ(sheet.result(), ID_WIZFINISH);
}

TEST_F(UpdateWizardTest, CheckPageStatuses) {
    struct Row {
        const char* name;
        const char* installed;
        const char* file;  // nullptr: the server is stopped
        QString status;
        bool next;
    } rows[] = {
        {"uptodate", "6.0.0.1", "6.0.0.1 x\n", Str(IDS_UPDATE_DONE), false},
        {"major", "6.0.0.1", "7.0.0.0 x\n", "A new update 7.0.0.0 is available. Click Next to proceed further.", true},
        {"noserver", "6.0.0.1", nullptr, Str(IDS_SERVER_UNREACHABLE), false},
        {"noversion", "", "6.0.0.2 x\n", QString::fromUtf8(kTextNoInstalledVersion), false},
        {"unreadable", "6.0.0.1", "garbage\n", QString::fromUtf8(kTextUnreadableAnswer), false},
    };
    // Each row gets its own server, folder and state, so a stopped server or an odd version file
    // cannot affect the next row.
    for (const Row& row : rows) {
        UpdateEnv env(row.installed);
        // Stopping the server leaves its port in the settings, so the wizard still asks at that
        // address and finds nobody there.
        if (row.file) env.VersionFile(row.file);
        else env.server.Stop();
        CUpdatePropertySheet sheet(env.app);
        sheet.show();
        RunCheckPage(sheet);
        EXPECT_EQ(Text(sheet.m_pProcessPage, 1202), row.status) << row.name;
        EXPECT_NE(Text(sheet.m_pProcessPage, 1202), Str(IDS_UPDATE_NONE_CLICK_CANCEL)) << row.name;
        EXPECT_EQ(sheet.Button(ID_WIZNEXT)->isEnabled(), row.next) << row.name;
        EXPECT_TRUE(sheet.Button(ID_WIZBACK)->isEnabled()) << row.name;
        Grab(sheet, std::string("update_wizard_check_") + row.name);
        // Back returns to the welcome page with Back disabled.
        sheet.Button(ID_WIZBACK)->click();
        EXPECT_EQ(sheet.ActiveIndex(), 0) << row.name;
        EXPECT_FALSE(sheet.Button(ID_WIZBACK)->isEnabled()) << row.name;
        // g_boxes is not cleared between rows, so this holds for all the rows so far: check
        // results appear on the page, never in a box.
        EXPECT_TRUE(g_boxes.empty()) << row.name;
    }
}

TEST_F(UpdateWizardTest, CancelDuringTheDownloadAsksAndKeepsNothing) {
    UpdateEnv env;
    // The file is ten times the size used in the first test and has a .slow sidecar, because the
    // download must still be running when Cancel is clicked.
    env.Installer(test::InstallerBytes(600000));
    env.Sidecar(".slow", "0.02");
    env.VersionFile("6.0.0.2 x\n");
    {
        CUpdatePropertySheet sheet(env.app);
        sheet.show();
        RunCheckPage(sheet);
        sheet.Button(ID_WIZNEXT)->click();
        // The running flag alone is not enough: the status and elapsed labels must be filled in
        // too, so that the grab shows a download in progress.
        ASSERT_TRUE(WaitFor([&] {
            return env.app.update.m_bDownloadRunning.load() == 1 &&
                   Text(sheet.m_pFinalPage, IDC_UPDATE_STATUS) == Str(IDS_DOWNLOADING_FILES) &&
                   !Text(sheet.m_pFinalPage, IDC_UPDATE_ELAPSED).isEmpty();
        }));
        Grab(sheet, "update_wizard_downloading");

        g_answer = IDNO;  // "Do you want to abort process?" No: the wizard stays
        sheet.Button(IDCANCEL)->click();
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0], Str(IDS_ASK_ABORT_PROCESS));
        EXPECT_TRUE(sheet.isVisible());
        // Asking must not cancel by itself; the flag may change only after a Yes.
        EXPECT_EQ(env.app.update.m_bUpdateCancelled.load(), 0);

        g_answer = IDYES;
        sheet.Button(IDCANCEL)->click();
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), IDCANCEL);
        EXPECT_EQ(env.app.update.m_bUpdateCancelled.load(), 1);
    }  // the sheet joins its worker
    // One box for each click on Cancel, so the aborted download added no message of its own.
    EXPECT_EQ(g_boxes.size(), 2u);
    EXPECT_TRUE(env.app.update.m_strInstallerPath.empty());
    std::error_code ec;
    // Checked after the sheet is gone, when its worker can no longer write. A folder that was
    // never created is as good as an empty one, and is_empty is reached only if the folder exists.
    EXPECT_TRUE(!fs::exists(env.DownloadFolder(), ec) || fs::is_empty(env.DownloadFolder(), ec));
}

TEST_F(UpdateWizardTest, TruncatedDownloadIsAFailure) {
    UpdateEnv env;
    env.Installer(test::InstallerBytes(30000));
    env.Sidecar(".truncate", "10000");
    // This version line carries no sha256, so the short file has to be noticed without a checksum,
    // and the result is DOWNLOAD_FAILED rather than DOWNLOAD_BAD_CHECKSUM.
    env.VersionFile("6.0.0.2 x\n");
    CUpdatePropertySheet sheet(env.app);
    sheet.show();
    RunCheckPage(sheet);
    sheet.Button(ID_WIZNEXT)->click();
    ASSERT_TRUE(WaitFor([&] { return sheet.m_pFinalPage->Ended(); }));
    EXPECT_EQ(sheet.m_pFinalPage->Result(), DOWNLOAD_FAILED);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], Str(IDS_SERVER_UNREACHABLE));
    EXPECT_NE(Text(sheet.m_pFinalPage, IDC_UPDATE_STATUS), Str(IDS_DOWNLOAD_COMPLETED));
    // Finish is enabled after a failure as well, so the user can leave the wizard.
    EXPECT_TRUE(sheet.Button(ID_WIZFINISH)->isEnabled());
    Grab(sheet, "update_wizard_download_failed");
    EXPECT_TRUE(env.app.update.m_strInstallerPath.empty());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(env.DownloadFolder(), ec) || fs::is_empty(env.DownloadFolder(), ec));
}

TEST_F(UpdateWizardTest, DownloadMessages) {
    EXPECT_EQ(DownloadResultOutcome(DOWNLOAD_NO_REQUEST, "").text,
              Str(IDS_SERVER_UNREACHABLE));  // never "all latest updates"
    EXPECT_EQ(DownloadResultOutcome(DOWNLOAD_NO_INTERNET, "").text, Str(IDS_SERVER_UNREACHABLE));
    EXPECT_EQ(DownloadResultOutcome(DOWNLOAD_FAILED, "").text, Str(IDS_SERVER_UNREACHABLE));
    EXPECT_EQ(DownloadResultOutcome(DOWNLOAD_BAD_CHECKSUM, "").text, QString::fromUtf8(kTextChecksumMismatch));
    // The result code alone does not tell success from a cancel: DOWNLOAD_OK with an empty path
    // gives no text, and with a path gives a text naming it.
    EXPECT_TRUE(DownloadResultOutcome(DOWNLOAD_OK, "").text.isEmpty());  // cancelled
    EXPECT_TRUE(DownloadResultOutcome(DOWNLOAD_OK, "/x/ZOKRA.exe").text.contains("/x/ZOKRA.exe"));
}

// Visibility is tested because the list of top-level widgets also includes hidden ones.
bool AnySheetOpen() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CUpdatePropertySheet*>(w) && w->isVisible()) return true;
    return false;
}

TEST_F(UpdateWizardTest, StartupCheck) {
    {  // no server: string 337, then start-up goes on
        UpdateEnv env;
        env.server.Stop();
        EXPECT_EQ(CheckUpdateAtStartup(env.app), UPDATE_FETCH_FAILED);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0], Str(IDS_SERVER_UNREACHABLE));
    }
    // Cleared before each case, since the counts below are per case and SetUp runs only once for
    // the whole test.
    g_boxes.clear();
    {  // unknown installed version: said so, not "all latest updates"
        UpdateEnv env("");
        EXPECT_EQ(CheckUpdateAtStartup(env.app), UPDATE_NO_VERSION);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0], QString::fromUtf8(kTextNoInstalledVersion));
        EXPECT_NE(g_boxes[0], Str(IDS_UP_TO_DATE));
    }
    g_boxes.clear();
    {  // up to date: nothing shown
        UpdateEnv env;
        env.VersionFile("6.0.0.1 x\n");
        EXPECT_EQ(CheckUpdateAtStartup(env.app), UPDATE_NONE);
        EXPECT_TRUE(g_boxes.empty());
    }
    g_boxes.clear();
    {  // an update, answered No: no wizard
        UpdateEnv env;
        env.VersionFile("6.0.0.2 x\n");
        g_answer = IDNO;
        EXPECT_EQ(CheckUpdateAtStartup(env.app), UPDATE_NEWER);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0], Str(IDS_ASK_UPDATE));
        EXPECT_FALSE(AnySheetOpen());
    }
    g_boxes.clear();
    {  // answered Yes: the wizard opens; closed at once, nothing is downloaded or run
        UpdateEnv env;
        env.VersionFile("6.0.0.2 x\n");
        // A file is there to fetch, so the empty installer path at the end means no download took
        // place, not that there was nothing to download.
        env.Installer("x");
        g_answer = IDYES;
        bool seen = false;
        // Set up before the call because CheckUpdateAtStartup returns only once the wizard is
        // closed; the timer fires from the event loop running meanwhile. It fires once, so the
        // wizard must be visible within 300 ms for seen to become true.
        QTimer::singleShot(300, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* s = qobject_cast<CUpdatePropertySheet*>(w); s && s->isVisible()) {
                    seen = true;
                    s->reject();
                }
            }
        });
        EXPECT_EQ(CheckUpdateAtStartup(env.app), UPDATE_NEWER);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(env.app.update.m_strInstallerPath.empty());
    }
}

}  // namespace
}  // namespace morvane
