// The PST recovery screen offscreen, driven as a user drives it: a PST
// generated with deleted mails (one with an attachment and an HTML body), a
// deleted task, a mail whose folder is gone and a live mail is analysed as
// the e-mail page analyses it; the screen lists the deleted items under their
// folders, previews them, saves them as a new PST, MSG and EML files (read
// back by readpst, msgconvert and Python's email package), stops a save and a
// listing, and leaves by Back and Close. A model table covers the item
// list's sorting and dates; enron.pst with one deleted mail shows the mail in
// its folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItem>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../email/PeerProbes.h"
#include "FileBytes.h"
#include "PstGen.h"
#include "PstTestDamage.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/email/EmailRecovery.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/PstListModels.h"
#include "gui/email/PstPreviewPane.h"
#include "gui/email/PstRecoveryScreen.h"
#include "gui/email/PstSaveDialogs.h"
#include "gui/email/PstWorkers.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/XBitmapButton.h"
#include "pst/PstEngine.h"
#include "pst/PstKindDetect.h"
#include "pst/PstLayout.h"
#include "pst/PstScanner.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

#ifdef MORVANE_ENRON_PST
const fs::path kScreenEnronPath = MORVANE_ENRON_PST;
#else
const fs::path kScreenEnronPath;
#endif

// FILETIME of 2013-06-01 12:00:00 UTC.
constexpr uint64_t kScreenJune2013 = 130145616000000000ull;

// ---- the item list model ---------------------------------------------------------------

void ScreenRow(pst::PstListRow& r, const std::string& from, const std::string& subject, uint64_t time,
               uint32_t attachments) {
    r.strFrom = from;
    r.strTo = "to " + from;
    r.strSubject = subject;
    r.ftTime = time;
    r.nAttachments = attachments;
}

std::vector<QString> ScreenColumn(const CPstItemListModel& model, int column) {
    std::vector<QString> out;
    for (int r = 0; r < model.rowCount(); ++r) out.push_back(model.index(r, column).data().toString());
    return out;
}

TEST(PstScreenModel, EverySortFlipsTheDirectionWhicheverColumnIsClicked) {
    pst::PstListRow a, b, c;
    ScreenRow(a, "carol", "beta", kScreenJune2013, 0);
    ScreenRow(b, "Alice", "Alpha", kScreenJune2013 + 10, 2);
    ScreenRow(c, "bob", "GAMMA", 0, 0);
    CPstItemListModel model;
    model.SetKeptRows({&a, &b, &c});
    // A live row (no kept row) sorts as empty texts and time 0 and never crashes.
    PstItemEntry live;
    live.subject = QStringLiteral("live");
    model.AppendLive({live});

    struct Step {
        int column;
        bool descending;
        std::vector<QString> subjects;
    };
    const std::vector<Step> steps = {
        {PST_COL_SUBJECT, false, {"Alpha", "beta", "GAMMA", "live"}},  // letter case ignored
        {PST_COL_SUBJECT, true, {"live", "GAMMA", "beta", "Alpha"}},
        {PST_COL_FROM, false, {"live", "Alpha", "GAMMA", "beta"}},  // empty From first
        {PST_COL_DATE, true, {"Alpha", "beta", "live", "GAMMA"}},   // equal times keep their order
        {PST_COL_CLIP, false, {"beta", "live", "GAMMA", "Alpha"}},  // by attachment flag
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.column);
        EXPECT_EQ(model.SortByColumn(s.column), s.descending);
        EXPECT_EQ(ScreenColumn(model, PST_COL_SUBJECT), s.subjects);
    }
    EXPECT_EQ(model.index(3, PST_COL_CLIP).data(Qt::DecorationRole).isNull(), false);
    EXPECT_TRUE(model.index(0, PST_COL_CLIP).data(Qt::DecorationRole).isNull());
}

TEST(PstScreenModel, DateColumnShowsUtcWallClockUnderAnyZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        uint64_t time;
        const char* text;
    };
    const std::vector<Case> cases = {
        {kScreenJune2013, "Sat Jun 01 12:00:00 2013"},
        {0, ""},                                                  // no time
        {116444736000000000ull, ""},                              // 1970-01-01 00:00:00 itself
        {116444736000000000ull - 10000000, ""},                   // before 1970
        {0x7FFFFFFFFFFFFFFFull, ""},                              // beyond the year 3000
        {kScreenJune2013 + 9999999, "Sat Jun 01 12:00:00 2013"},  // fractions dropped
    };
    for (const char* zone : {"Asia/Tokyo", "America/New_York"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        for (const Case& c : cases) EXPECT_EQ(PstRowDateText(c.time), QString::fromLatin1(c.text)) << c.time;
        pst::PstListRow row;
        ScreenRow(row, "x", "y", kScreenJune2013, 0);
        CPstItemListModel model;
        model.SetKeptRows({&row});
        EXPECT_EQ(model.index(0, PST_COL_DATE).data().toString(), QStringLiteral("Sat Jun 01 12:00:00 2013"));
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(PstScreenModel, RowTextsAndBodiesAndNames) {
    // Kept texts: longer than 250 characters keep 249.
    EXPECT_EQ(PstCutRowText(std::string(300, 's')).size(), 249u);
    EXPECT_EQ(PstCutRowText(std::string(250, 's')).size(), 250u);
    // Counted in characters, not bytes: 300 two-byte characters keep 249.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(QString::fromStdString(PstCutRowText(accents)).size(), 249);

    // The body shown: HTML over RTF over text; text is escaped.
    pst::PstPreview p;
    p.m_strTextBody = "a <b> & c";
    EXPECT_EQ(ChoosePstBody(p), PstBodyKind::Text);
    EXPECT_NE(MakePstPreviewPage(p).find("a &lt;b&gt; &amp; c"), std::string::npos);
    p.m_strRtfBody = R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Hello {\b rtf} body\par})";
    EXPECT_EQ(ChoosePstBody(p), PstBodyKind::Rtf);
    const std::string rtfPage = MakePstPreviewPage(p);
    EXPECT_NE(rtfPage.find("HTML document"), std::string::npos);
    EXPECT_NE(rtfPage.find("Hello"), std::string::npos) << rtfPage;
    p.m_strHtmlBody = "<p>html wins</p>";
    EXPECT_EQ(ChoosePstBody(p), PstBodyKind::Html);
    EXPECT_EQ(MakePstPreviewPage(p), "<p>html wins</p>");

    struct NameCase {
        const char* name;
        bool safe;
    };
    for (const NameCase& c : std::vector<NameCase>{{"report.txt", true},
                                                   {"..", false},
                                                   {".", false},
                                                   {"../x", false},
                                                   {"a/b", false},
                                                   {"bell\x07", false},
                                                   {"", false},
                                                   {"..hidden", true}})
        EXPECT_EQ(IsSafePstFileName(c.name), c.safe) << c.name;
    EXPECT_TRUE(IsInsidePstFolder("/t/vornDelTemp", "/t/vornDelTemp/1report.txt"));
    EXPECT_FALSE(IsInsidePstFolder("/t/vornDelTemp", "/t/vornDelTemp/sub/x"));
    EXPECT_FALSE(IsInsidePstFolder("/t/vornDelTemp", "/t/other/x"));

    // Status texts, also a missing name while saving.
    EXPECT_EQ(PstFolderStatusText(true, std::string("Inbox")), QStringLiteral("Recovering mails of folder: Inbox"));
    EXPECT_EQ(PstFolderStatusText(false, std::string("Inbox")), QStringLiteral("Saving mails of folder: Inbox"));
    EXPECT_EQ(PstFolderStatusText(false, std::nullopt), QStringLiteral("Recovering mails of folder: Lost&Found"));
}

// ---- the screen over a generated PST ----------------------------------------------------

// Indexes of the generated messages (depth-first order of the generator description).
enum : size_t {
    kScreenKept = 0,
    kScreenReport,
    kScreenLunch,
    kScreenOrphan,
    kScreenSent,
    kScreenTask,
    kScreenMessages,
};

const std::string kScreenAttachmentText = "Q3 figures: 1, 2, 3, 5, 8, 13.\n";

test::PstGenMessage ScreenMail(const std::string& subject, const std::string& body) {
    test::PstGenMessage m;
    m.subject = subject;
    m.senderName = "Ann Smith";
    m.senderEmail = "ann@example.test";
    m.body = body;
    m.recipients = {{"Bob Jones", "bob@example.test", 1}, {"Cy Cc", "cy@example.test", 2}};
    return m;
}

// Writes the source and deletes every message but the kept one.
bool ScreenWriteSource(const fs::path& path, std::string& error,
                       test::PstGenFormat format = test::PstGenFormat::Unicode, bool deleteSome = true) {
    test::PstGenMessage kept = ScreenMail("Kept mail", "still here");
    test::PstGenMessage report = ScreenMail("Quarterly report", "See the figures.");
    const std::string html = "<p>The <b>figures</b> are attached.</p><img src=\"http://tracker.invalid/p.png\">";
    report.extraProps.push_back(test::PstGenProp::Binary(0x1013, std::vector<uint8_t>(html.begin(), html.end())));
    report.attachments.push_back({"report.txt",
                                  std::vector<uint8_t>(kScreenAttachmentText.begin(), kScreenAttachmentText.end()),
                                  "text/plain", nullptr, false});
    const std::string signature = "Regards.\n";  // 9 bytes
    report.attachments.push_back(
        {"sig.txt", std::vector<uint8_t>(signature.begin(), signature.end()), "text/plain", nullptr, false});
    test::PstGenMessage lunch = ScreenMail("lunch plans", "Noon at the <corner> & then back.");
    test::PstGenMessage orphan = ScreenMail("Orphan note", "My folder is gone.");
    orphan.parentNid = 0x7FE2;  // a folder id no node has
    test::PstGenMessage sent = ScreenMail("Sent and gone", "Sent text.");
    test::PstGenMessage task;
    task.messageClass = "IPM.Task";
    task.subject = "Write the tests";
    task.body = "All of them.";
    test::PstGenSpec spec;
    spec.format = format;
    spec.folders = {{"Inbox", "IPF.Note", {kept, report, lunch, orphan}, {}, 0},
                    {"Sent Items", "IPF.Note", {sent}, {}, 0},
                    {"Tasks", "IPF.Task", {task}, {}, 0}};
    test::PstGenReport report1;
    if (!test::Write(path, spec, error, &report1)) return false;
    if (report1.messageNids.size() != kScreenMessages) {
        error = "unexpected message count";
        return false;
    }
    for (size_t i = 0; deleteSome && i < kScreenMessages; ++i)
        if (i != kScreenKept && !test::HideNode(path, format, report1, report1.messageNids[i], error)) return false;
    return true;
}

// Analyses source into session as the e-mail page does (kind, log, scan).
bool ScreenAnalyse(EmailSession& session, const fs::path& source, const fs::path& temp, std::string& error) {
    pst::PstRecoveryState& s = session.pst;
    s.m_strPstSource = source.string();
    s.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
    s.m_nPstKind = 0;
    s.ResetPstState();
    s.m_nPstLogRows = 0;
    s.m_bPstListPending = 1;
    s.m_fnLocalNow = [] { return std::string("Mon Jan 05 10:00:00 2026"); };
    if (!s.BeginPstLog()) {
        error = "cannot open the source";
        return false;
    }
    s.m_bPstReportEmpty = 1;
    s.m_nPstKind = pst::DetectPstKind(s.m_strPstSource).kind;
    bool ok = false;
    if (s.m_nPstKind == pst::PST_KIND_ANSI)
        ok = pst::CPstScannerAnsi().ScanFile(s.m_indexAnsi, s.m_strPstSource, nullptr, &error);
    else if (s.m_nPstKind == pst::PST_KIND_UNICODE)
        ok = pst::CPstScannerUnicode().ScanFile(s.m_indexUnicode, s.m_strPstSource, nullptr, &error);
    session.m_strPstBaseName = source.stem().string();
    session.m_strEmailTempFolder = temp / "vornDelTemp";
    return ok;
}

// Every tree item by its text.
void ScreenTreeItems(QStandardItem* item, std::map<QString, QStandardItem*>& out) {
    if (!item) return;
    out[item->text()] = item;
    for (int r = 0; r < item->rowCount(); ++r) ScreenTreeItems(item->child(r), out);
}

// The screen's modal dialogs: the save options answered with kind and folder,
// the others grabbed and recorded.
struct ScreenDialogs {
    int kind = pst::PST_SAVE_NEW_PST;
    fs::path folder;
    std::vector<std::string> shown;
    std::vector<QString> results;  // the result line (1408) of each details dialog
    ScreenDialogs() {
        CMSOutlookDlg::SetModalRunner([this](CGradientDialog& d) { return Run(d); });
        CSavePSTDlg::SetFolderChooser([this](QWidget*) { return QString::fromStdString(folder.string()); });
    }
    ~ScreenDialogs() {
        CMSOutlookDlg::SetModalRunner(nullptr);
        CSavePSTDlg::SetFolderChooser(nullptr);
    }
    int Run(CGradientDialog& d) {
        const std::string name = d.metaObject()->className();
        shown.push_back(name);
        if (auto* save = qobject_cast<CSavePSTDlg*>(&d)) {
            const int id = kind == pst::PST_SAVE_NEW_PST ? 1404 : kind == pst::PST_SAVE_EML ? 1405 : 1406;
            if (auto* radio = qobject_cast<QRadioButton*>(GetDlgItem(save, id))) radio->setChecked(true);
            save->OnBrowse();
            save->OnOK();
            return IDOK;
        }
        if (auto* result = qobject_cast<QLabel*>(GetDlgItem(&d, 1408))) results.push_back(result->text());
        test::SaveGrab(&d, "pst-screen-" + name.substr(name.rfind(':') + 1));
        return IDOK;
    }
};

class PstScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.path() / "mailbox.pst";
        std::string error;
        ASSERT_TRUE(ScreenWriteSource(source, error)) << error;
        ASSERT_TRUE(ScreenAnalyse(session, source, dir.path(), error)) << error;
        CScreenNavigator::Instance().Reset();
        SetPstAttachmentOpener([this](const QString& path) { opened.push_back(path.toStdString()); });
    }
    void TearDown() override {
        SetPstAttachmentOpener(nullptr);
        CMSOutlookDlg::SetWorkerPollHook(nullptr);
        CMSOutlookDlg::SetStoreVersionProbe(nullptr);
        CScreenNavigator::Instance().Reset();
    }

    // Shows the screen and waits for the listing with its first preview.
    std::unique_ptr<CMSOutlookDlg> OpenScreen() {
        auto screen = std::make_unique<CMSOutlookDlg>(test::TheApp(), session);
        screen->show();
        EXPECT_TRUE(test::RunUntil([&] { return screen->ListingDone() && screen->Idle(); }));
        return screen;
    }

    bool WaitIdle(CMSOutlookDlg& screen) {
        return test::RunUntil([&] { return screen.Idle(); });
    }

    int RowOf(CMSOutlookDlg& screen, const QString& subject) {
        for (int r = 0; r < screen.ItemModel()->rowCount(); ++r)
            if (screen.ItemModel()->index(r, PST_COL_SUBJECT).data().toString() == subject) return r;
        return -1;
    }

    test::TempDir dir;
    fs::path source;
    EmailSession session;
    std::vector<std::string> opened;
};

TEST_F(PstScreenTest, ListsPreviewsAndOpensAnAttachmentCopy) {
    test::MessageRecorder boxes(IDOK);
    auto screen = OpenScreen();
    EXPECT_EQ(boxes.texts.size(), 1);
    ASSERT_FALSE(boxes.texts.isEmpty());
    EXPECT_TRUE(boxes.texts.back().startsWith("Your Outlook PST file has been scanned successfully.\n"));

    // The tree: every folder with deleted items shows its count in bold,
    // the standard folders their own icons, Lost&Found the orphan.
    std::map<QString, QStandardItem*> items;
    ScreenTreeItems(screen->RootItem(), items);
    for (const char* text : {"Inbox (2)", "Sent Items (1)", "Tasks (1)", "Lost&Found (1)"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(items.count(QString::fromLatin1(text)));
        EXPECT_TRUE(items[QString::fromLatin1(text)]->font().bold());
    }
    EXPECT_EQ(items["Inbox (2)"]->data(PST_ROLE_IMAGE).toInt(), PST_TREE_IMAGE_INBOX);
    EXPECT_EQ(items["Sent Items (1)"]->data(PST_ROLE_IMAGE).toInt(), PST_TREE_IMAGE_SENT);
    EXPECT_EQ(items["Tasks (1)"]->data(PST_ROLE_IMAGE).toInt(), PST_TREE_IMAGE_TASKS);
    EXPECT_EQ(items["Tasks (1)"]->data(PST_ROLE_KIND).toInt(), PST_FOLDER_TASKS);
    EXPECT_EQ(items["Root"], screen->RootItem());

    // The first folder with items is selected, its rows listed and the first previewed.
    EXPECT_EQ(screen->m_tree->currentIndex(), items["Inbox (2)"]->index());
    EXPECT_EQ(ScreenColumn(*screen->ItemModel(), PST_COL_SUBJECT),
              (std::vector<QString>{"Quarterly report", "lunch plans"}));
    EXPECT_EQ(screen->PreviewsShown(), 1);
    EXPECT_EQ(screen->m_status->text(), QStringLiteral("Total Items: 2       Unread Items: 0"));
    EXPECT_TRUE(screen->m_values[0]->isVisible());
    EXPECT_FALSE(screen->m_btnStop->isVisible());
    test::SaveGrab(screen.get(), "pst-screen-listed");

    // The first row's preview: header, HTML body (its web image refused),
    // every attachment listed, the one of 9 bytes too, as the export writes it.
    EXPECT_EQ(screen->m_values[2]->text(), QStringLiteral("Quarterly report"));
    EXPECT_EQ(screen->m_values[0]->text(), QStringLiteral("Ann Smith"));
    EXPECT_TRUE(screen->m_browser->toPlainText().contains("The figures are attached."));
    EXPECT_GE(screen->m_browser->BlockedRequests(), 1);
    ASSERT_EQ(screen->m_attachments->count(), 2);
    EXPECT_EQ(screen->m_attachments->item(0)->text(), QStringLiteral("report.txt"));
    EXPECT_EQ(screen->m_attachments->item(1)->text(), QStringLiteral("sig.txt"));
    test::SaveGrab(screen.get(), "pst-screen-preview-attachments");

    // Opening asks first; No opens nothing, Yes hands the saved copy over.
    {
        test::MessageRecorder no(IDNO);
        screen->OnAttachmentDblClk(0);
        EXPECT_EQ(no.texts.size(), 1);
    }
    EXPECT_TRUE(opened.empty());
    {
        test::MessageRecorder yes(IDYES);
        screen->OnAttachmentDblClk(0);
    }
    ASSERT_EQ(opened.size(), 1u);
    const fs::path copy = opened[0];
    EXPECT_EQ(copy.parent_path(), screen->TempFolder());
    std::ifstream in(copy);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), kScreenAttachmentText);

    // The second row: a plain body shown escaped; the old attachment copy is gone.
    const int lunch = RowOf(*screen, "lunch plans");
    screen->m_list->setCurrentIndex(screen->ItemModel()->index(lunch, PST_COL_SUBJECT));
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(screen->PreviewsShown(), 2);
    EXPECT_EQ(screen->m_values[2]->text(), QStringLiteral("lunch plans"));
    EXPECT_TRUE(screen->m_browser->toPlainText().contains("Noon at the <corner> & then back."));
    EXPECT_EQ(screen->m_attachments->count(), 0);
    EXPECT_FALSE(fs::exists(copy));
    test::SaveGrab(screen.get(), "pst-screen-preview");

    // Lost&Found holds the orphan; the task folder its task.
    screen->m_tree->setCurrentIndex(items["Lost&Found (1)"]->index());
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(ScreenColumn(*screen->ItemModel(), PST_COL_SUBJECT), (std::vector<QString>{"Orphan note"}));
    screen->m_tree->setCurrentIndex(items["Tasks (1)"]->index());
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(ScreenColumn(*screen->ItemModel(), PST_COL_SUBJECT), (std::vector<QString>{"Write the tests"}));
    EXPECT_EQ(screen->m_status->text(), QStringLiteral("Total Items: 1"));
    // The root empties the list.
    screen->m_tree->setCurrentIndex(screen->RootItem()->index());
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(screen->ItemModel()->rowCount(), 0);
    EXPECT_EQ(screen->m_status->text(), QStringLiteral("Total Items: 0"));

    // The program log has the per-item and per-folder lines.
    const std::string log = test::TheApp().State().m_log.LogText();
    for (const char* line : {"Message (Mail item)Quarterly report", "Message (Mail item)Orphan note",
                             "Message (Task item)Write the tests", "FolderInbox", "Attachment(s):\t\t2"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // Help opens context 150; View Log runs the log viewer.
    std::vector<int> contexts;
    SetHelpHook([&](int context, const QString&) { contexts.push_back(context); });
    screen->m_btnHelp->click();
    SetHelpHook(nullptr);
    EXPECT_EQ(contexts, std::vector<int>{150});
    {
        ScreenDialogs dialogs;
        screen->m_btnViewLog->click();
        EXPECT_EQ(dialogs.shown, std::vector<std::string>{"morvane::CLogViewer"});
    }

    // Enter, Escape and Space do nothing; "[]" never reacts.
    for (int key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(screen->m_btnSave, &press);
        QApplication::sendEvent(screen.get(), &press);
    }
    EXPECT_TRUE(screen->isVisible());
    EXPECT_FALSE(screen->m_btnMaximize->isEnabled());

    // Close asks; Yes ends the screen, the program and the e-mail state.
    {
        test::MessageRecorder yes(IDYES);
        screen->m_btnClose->click();
        ASSERT_EQ(yes.texts.size(), 1);
        EXPECT_EQ(yes.texts[0].toStdString(), LoadString(IDS_ASK_LEAVE_SCAN_RESULT));
    }
    EXPECT_FALSE(screen->isVisible());
    EXPECT_TRUE(CScreenNavigator::Instance().QuitRequested());
    EXPECT_FALSE(fs::exists(session.m_strEmailTempFolder));
    EXPECT_EQ(session.pst.m_nPstKind, 0);
    EXPECT_EQ(session.pst.m_pPstFolders, nullptr);
}

// The files of a folder tree, read back: one "subject" line per mail.
std::vector<std::string> ScreenSubjectsOf(const std::string& command) {
    const test::CommandRun run = test::RunShell(command);
    std::vector<std::string> out;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PstScreenTest, SavesAsPstMsgAndEmlAndReadsThemBack) {
    REQUIRE_TOOL("readpst");
    REQUIRE_WORKING_TOOL("msgconvert", test::MsgconvertProbe());
    REQUIRE_TOOL("/usr/bin/python3");
    test::MessageRecorder boxes(IDOK);
    auto screen = OpenScreen();
    ScreenDialogs dialogs;
    const std::vector<std::string> mails = {"Orphan note", "Quarterly report", "Sent and gone", "lunch plans"};

    // A new PST: every deleted item, read back by readpst.
    dialogs.folder = dir.path() / "pst-out";
    fs::create_directories(dialogs.folder);
    dialogs.kind = pst::PST_SAVE_NEW_PST;
    screen->m_btnSave->click();
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"morvane::CSavePSTDlg", "morvane::CRecoveryDetailsDlgPST"}));
    EXPECT_EQ(screen->LastSaveCounts().mails, 4);
    EXPECT_EQ(screen->LastSaveCounts().tasks, 1);
    EXPECT_EQ(screen->LastSaveCounts().failed, 0);
    const fs::path pstOut = screen->LastSaveResult().outputPst;
    ASSERT_TRUE(fs::exists(pstOut)) << pstOut;
    EXPECT_EQ(pstOut.filename(), "Recovered mailbox.pst");
    const fs::path readpstDir = dir.path() / "readpst";
    fs::create_directories(readpstDir);
    auto subjects = ScreenSubjectsOf("readpst -j 0 -q -S -o '" + readpstDir.string() + "' '" + pstOut.string() +
                                     "' >/dev/null 2>&1; grep -rh '^Subject: ' '" + readpstDir.string() +
                                     "' | sed 's/^Subject: //'");
    EXPECT_EQ(subjects, mails);
    // After the save the header is back and Save can run again.
    EXPECT_TRUE(screen->m_values[3]->isVisible());
    EXPECT_TRUE(screen->m_btnSave->isEnabled());
    EXPECT_TRUE(screen->m_btnBack->isEnabled());

    // MSG files, converted by msgconvert.
    dialogs.shown.clear();
    dialogs.kind = pst::PST_SAVE_MSG;
    dialogs.folder = dir.path() / "msg-out";
    fs::create_directories(dialogs.folder);
    screen->m_btnSave->click();
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(dialogs.shown.back(), "morvane::CRecoveryDetailsEmlMsg");
    const fs::path msgFolder = screen->LastSaveResult().recoveredFolder;
    ASSERT_TRUE(fs::is_directory(msgFolder));
    subjects = ScreenSubjectsOf("cd '" + msgFolder.string() +
                                "' && find . -name '*.msg' | while read f; do msgconvert --outfile - \"$f\" "
                                "2>/dev/null | grep -m1 '^Subject: ' | sed 's/^Subject: //'; done");
    EXPECT_EQ(subjects, mails);
    EXPECT_EQ(session.pst.m_nPstSaveKind, pst::PST_SAVE_MSG);

    // EML files, parsed by Python's email package.
    dialogs.shown.clear();
    dialogs.kind = pst::PST_SAVE_EML;
    dialogs.folder = dir.path() / "eml-out";
    fs::create_directories(dialogs.folder);
    screen->m_btnSave->click();
    ASSERT_TRUE(WaitIdle(*screen));
    EXPECT_EQ(dialogs.shown.back(), "morvane::CRecoveryDetailsEmlMsg");
    const fs::path emlFolder = screen->LastSaveResult().recoveredFolder;
    const fs::path py = dir.path() / "subjects.py";
    std::ofstream(py) << "import email, email.policy, os, sys\n"
                         "for d, _, fs in os.walk(sys.argv[1]):\n"
                         "    for f in fs:\n"
                         "        m = email.message_from_binary_file(open(os.path.join(d, f), 'rb'), "
                         "policy=email.policy.default)\n"
                         "        print(m['subject'])\n";
    subjects = ScreenSubjectsOf("/usr/bin/python3 '" + py.string() + "' '" + emlFolder.string() + "'");
    EXPECT_EQ(subjects, mails);
    EXPECT_TRUE(boxes.texts.size() >= 1);
}

TEST_F(PstScreenTest, StopMidSaveKeepsAConsistentOutputAndLogsTheStop) {
    REQUIRE_TOOL("readpst");
    test::MessageRecorder boxes(IDYES);
    auto screen = OpenScreen();
    ScreenDialogs dialogs;
    dialogs.folder = dir.path() / "stopped";
    fs::create_directories(dialogs.folder);
    // Stop is pressed when the save reaches its second folder.
    int folders = 0;
    CMSOutlookDlg* raw = screen.get();
    CMSOutlookDlg::SetWorkerPollHook([&folders, raw](int job) {
        if (job != PST_JOB_SAVE_FOLDER || ++folders != 2) return;
        QMetaObject::invokeMethod(
            raw, [raw] { raw->m_btnStop->click(); }, Qt::BlockingQueuedConnection);
    });
    screen->m_btnSave->click();
    ASSERT_TRUE(WaitIdle(*screen));
    CMSOutlookDlg::SetWorkerPollHook(nullptr);
    EXPECT_TRUE(boxes.texts.contains(QString::fromStdString(LoadString(IDS_ASK_STOP_PROCESS))))
        << boxes.texts.join("|").toStdString() << " folders " << folders << " error " << screen->LastSaveResult().error;
    const mapi::PstExportCounts& counts = screen->LastSaveCounts();
    EXPECT_GT(counts.Saved(), 0);
    EXPECT_LT(counts.Saved(), 5);
    // The log says the save was stopped.
    const auto& log = session.pst.m_arrPstLog;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().strLabel, LoadString(IDS_ABORTED_BY_USER));
    EXPECT_NE(test::TheApp().State().m_log.LogText().find(LoadString(IDS_ABORTED_BY_USER)), std::string::npos);
    // What was saved is a readable PST holding exactly the counted items.
    const fs::path out = screen->LastSaveResult().outputPst;
    if (counts.Saved() == 0) {
        EXPECT_TRUE(out.empty());
    } else {
        ASSERT_TRUE(fs::exists(out));
        const fs::path readDir = dir.path() / "stopped-read";
        fs::create_directories(readDir);
        const auto subjects = ScreenSubjectsOf("readpst -j 0 -q -S -o '" + readDir.string() + "' '" + out.string() +
                                               "' >/dev/null 2>&1 && grep -rh '^Subject: ' '" + readDir.string() + "'");
        EXPECT_EQ(static_cast<int>(subjects.size()), counts.Saved());
    }
    // The flags are clear: Back works and leaves for the start screen on the recovery tab.
    EXPECT_EQ(session.pst.m_bPstThreadActive.load(), 0);
    EXPECT_EQ(session.pst.m_bPstCancel.load(), 0);
    screen->m_btnBack->click();
    EXPECT_FALSE(screen->isVisible());
    EXPECT_EQ(test::TheApp().State().start.m_nMainTab, 3);
    EXPECT_FALSE(CScreenNavigator::Instance().QuitRequested());
    EXPECT_FALSE(fs::exists(session.m_strEmailTempFolder));
}

// A save whose output cannot be made (a file stands where its folder goes)
// says that nothing was saved, shows no details dialog (none claims the mail
// recovered, none links to a folder that is not there) and logs why.
TEST_F(PstScreenTest, AFailedSaveSaysSoAndShowsNoDetails) {
    test::MessageRecorder boxes(IDOK);
    auto screen = OpenScreen();
    ScreenDialogs dialogs;
    dialogs.folder = dir.path() / "a-file";
    std::ofstream(dialogs.folder) << "in the way";
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        dialogs.kind = kind;
        dialogs.shown.clear();
        boxes.texts.clear();
        screen->m_btnSave->click();
        ASSERT_TRUE(WaitIdle(*screen));
        EXPECT_EQ(dialogs.shown, std::vector<std::string>{"morvane::CSavePSTDlg"});
        const QString failed = QString::fromStdString(LoadString(IDS_PST_SAVE_FAILED));
        EXPECT_TRUE(std::any_of(boxes.texts.begin(), boxes.texts.end(), [&](const QString& t) {
            return t.startsWith(failed);
        })) << boxes.texts.join("|").toStdString();
        EXPECT_TRUE(
            boxes.texts.join("|").contains(QString::fromStdString(LoadString(IDS_PST_SAVE_CANNOT_MAKE_FOLDER))));
        EXPECT_NE(test::TheApp().State().m_log.LogText().find(LoadString(IDS_PST_SAVE_CANNOT_MAKE_FOLDER)),
                  std::string::npos);
        EXPECT_EQ(screen->LastSaveCounts().Saved(), 0);
        EXPECT_TRUE(screen->m_btnSave->isEnabled());
    }
}

// The save's observer reports each item not saved on the status line.
TEST(PstSaveObserverReports, AnItemNotSavedIsNamedWithItsReason) {
    PstPauseGate gate;
    PstEventBatch seen;
    PstSaveObserver observer(gate, [&](PstEventBatch batch) { seen.insert(seen.end(), batch.begin(), batch.end()); });
    observer.ItemNotSaved({7, pst::PST_ITEM_MAIL, "Budget\n%s", "Inbox", "no file was written for the item"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, PstScreenEvent::Status);
    EXPECT_EQ(seen[0].text, QStringLiteral("Not saved: Budget %s (folder Inbox): no file was written for the item"));
}

// A file without deleted items: the listing says so instead of offering
// Save, and a save anyway writes nothing and says why.
// A deleted appointment's row shows its sender (the sent-representing name)
// and its date, as a mail's row does and as pst-image lists them.
TEST(PstScreenAppointment, ADeletedAppointmentsRowShowsItsSenderAndDate) {
    test::TempDir dir;
    const fs::path source = dir.path() / "calendar.pst";
    test::PstGenMessage appointment;
    appointment.messageClass = "IPM.Appointment";
    appointment.subject = "Updated: Olympus training for new hires";
    appointment.senderName = "Cyndy Foulkrod";
    appointment.body = "Room 4.";
    appointment.deliveryTime = 127378501530000000ull;  // 2004-08-24 19:42:33 UTC
    test::PstGenSpec spec;
    spec.folders = {{"Calendar", "IPF.Appointment", {appointment}, {}, 0}};
    test::PstGenReport written;
    std::string error;
    ASSERT_TRUE(test::Write(source, spec, error, &written)) << error;
    ASSERT_EQ(written.messageNids.size(), 1u);
    ASSERT_TRUE(test::HideNode(source, test::PstGenFormat::Unicode, written, written.messageNids[0], error)) << error;
    EmailSession session;
    ASSERT_TRUE(ScreenAnalyse(session, source, dir.path(), error)) << error;
    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    ASSERT_TRUE(test::RunUntil([&] { return screen.ListingDone() && screen.Idle(); }));
    std::map<QString, QStandardItem*> items;
    ScreenTreeItems(screen.RootItem(), items);
    ASSERT_TRUE(items.count("Calendar (1)"));
    screen.m_tree->setCurrentIndex(items["Calendar (1)"]->index());
    ASSERT_TRUE(test::RunUntil([&] { return screen.Idle(); }));
    EXPECT_EQ(ScreenColumn(*screen.ItemModel(), PST_COL_SUBJECT),
              (std::vector<QString>{"Updated: Olympus training for new hires"}));
    EXPECT_EQ(ScreenColumn(*screen.ItemModel(), PST_COL_FROM), (std::vector<QString>{"Cyndy Foulkrod"}));
    EXPECT_EQ(ScreenColumn(*screen.ItemModel(), PST_COL_DATE), (std::vector<QString>{"Tue Aug 24 19:42:33 2004"}));
    test::SaveGrab(&screen, "pst-screen-deleted-appointment");
}

TEST(PstScreenNothingDeleted, TheListingAndTheSaveSayNoDeletedItemsWereFound) {
    test::TempDir dir;
    EmailSession session;
    const fs::path source = dir.path() / "tidy.pst";
    std::string error;
    ASSERT_TRUE(ScreenWriteSource(source, error, test::PstGenFormat::Unicode, false)) << error;
    ASSERT_TRUE(ScreenAnalyse(session, source, dir.path(), error)) << error;
    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    ASSERT_TRUE(test::RunUntil([&] { return screen.ListingDone() && screen.Idle(); }));
    const QString none = QString::fromStdString(LoadString(IDS_PST_NO_DELETED_ITEMS));
    ASSERT_FALSE(boxes.texts.isEmpty());
    EXPECT_TRUE(boxes.texts.back().endsWith(none)) << boxes.texts.back().toStdString();
    EXPECT_FALSE(boxes.texts.back().contains(QString::fromStdString(LoadString(IDS_CLICK_SAVE_EMAILS))));

    ScreenDialogs dialogs;
    dialogs.folder = dir.path() / "out";
    fs::create_directories(dialogs.folder);
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        dialogs.kind = kind;
        dialogs.shown.clear();
        boxes.texts.clear();
        screen.m_btnSave->click();
        ASSERT_TRUE(test::RunUntil([&] { return screen.Idle(); }));
        EXPECT_EQ(dialogs.shown, std::vector<std::string>{"morvane::CSavePSTDlg"});
        EXPECT_EQ(boxes.texts, QStringList{none});
        EXPECT_TRUE(fs::is_empty(dialogs.folder));
    }
}

TEST_F(PstScreenTest, CloseDuringTheListingIsRefusedAndAStoppedListingSaysSo) {
    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg* raw = nullptr;
    bool pressed = false;
    // At the listing's first pause point: Close (refused), Back (disabled),
    // then Stop answered Yes.
    CMSOutlookDlg::SetWorkerPollHook([&](int job) {
        if (job != PST_JOB_LIST || pressed) return;
        pressed = true;
        QMetaObject::invokeMethod(
            raw,
            [&] {
                raw->m_btnClose->click();
                raw->m_btnBack->click();
                boxes.answer = IDYES;
                raw->m_btnStop->click();
                boxes.answer = IDOK;
            },
            Qt::BlockingQueuedConnection);
    });
    auto screen = std::make_unique<CMSOutlookDlg>(test::TheApp(), session);
    raw = screen.get();
    screen->show();
    ASSERT_TRUE(test::RunUntil([&] { return screen->ListingDone() && screen->Idle(); }));
    ASSERT_EQ(boxes.texts.size(), 3) << boxes.texts.join("|").toStdString();
    EXPECT_EQ(boxes.texts[0].toStdString(), LoadString(IDS_CANNOT_EXIT_STOP_FIRST));
    EXPECT_EQ(boxes.texts[1].toStdString(), LoadString(IDS_ASK_STOP_PROCESS));
    EXPECT_FALSE(boxes.texts[2].contains("scanned successfully"));
    EXPECT_TRUE(boxes.texts[2].startsWith(QString::fromStdString(LoadString(IDS_ABORTED_BY_USER))));
    EXPECT_EQ(session.pst.m_arrPstLog.at(session.pst.m_arrPstLog.size() - 3).strLabel, LoadString(IDS_ABORTED_BY_USER));
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(session.pst.m_bPstThreadActive.load(), 0);
    EXPECT_EQ(session.pst.m_bPstBusy.load(), 0);
    EXPECT_EQ(session.pst.m_bPstIdle.load(), 1);
    EXPECT_TRUE(screen->m_btnBack->isEnabled());
    test::SaveGrab(screen.get(), "pst-screen-stopped");
    // Now Close asks, and No keeps the screen.
    boxes.texts.clear();
    boxes.answer = IDNO;
    screen->m_btnClose->click();
    EXPECT_EQ(boxes.texts, QStringList{QString::fromStdString(LoadString(IDS_ASK_LEAVE_SCAN_RESULT))});
    EXPECT_TRUE(screen->isVisible());
}

TEST(PstScreenAnsi, AnAnsiFileIsListedAndPreviewedWithTheAnsiEngine) {
    test::TempDir dir;
    const fs::path source = dir.path() / "ansi.pst";
    std::string error;
    ASSERT_TRUE(ScreenWriteSource(source, error, test::PstGenFormat::Ansi)) << error;
    EmailSession session;
    ASSERT_TRUE(ScreenAnalyse(session, source, dir.path(), error)) << error;
    ASSERT_EQ(session.pst.m_nPstKind, pst::PST_KIND_ANSI);
    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    ASSERT_TRUE(test::RunUntil([&] { return screen.ListingDone() && screen.Idle() && screen.PreviewsShown() == 1; }));
    std::map<QString, QStandardItem*> items;
    ScreenTreeItems(screen.RootItem(), items);
    for (const char* text : {"Inbox (2)", "Sent Items (1)", "Tasks (1)", "Lost&Found (1)"})
        EXPECT_TRUE(items.count(QString::fromLatin1(text))) << text;
    EXPECT_EQ(screen.m_values[2]->text(), QStringLiteral("Quarterly report"));
    EXPECT_EQ(screen.m_attachments->count(), 2);
    EXPECT_TRUE(session.pst.m_indexUnicode.found.empty());
}

TEST_F(PstScreenTest, NoFoundNodesReportsOnceAndStartsNothing) {
    pst::CPstEngineUnicode::FreeIndex(session.pst.m_indexUnicode);
    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    QApplication::processEvents();
    EXPECT_EQ(boxes.texts, QStringList{QString::fromStdString(LoadString(IDS_NO_RECORDS_FOUND))});
    EXPECT_FALSE(screen.MainJobRunning());
    EXPECT_EQ(screen.RootItem(), nullptr);
    EXPECT_FALSE(screen.m_btnStop->isVisible());
    // A second start reports no more.
    screen.StartListing();
    EXPECT_EQ(boxes.texts.size(), 1);
}

TEST_F(PstScreenTest, AnAnsiStoreRefusesALargeSourceWithAMessage) {
    test::MessageRecorder boxes(IDOK);
    auto screen = OpenScreen();
    // A sparse 2 GiB copy of the source stands for a large file.
    const fs::path large = dir.path() / "large.pst";
    fs::copy_file(source, large);
    fs::resize_file(large, 2ull << 30);
    session.pst.m_strPstSource = large.string();
    CMSOutlookDlg::SetStoreVersionProbe([] { return QStringLiteral("14.0"); });
    ScreenDialogs dialogs;
    dialogs.folder = dir.path() / "ansi";
    fs::create_directories(dialogs.folder);
    boxes.texts.clear();
    screen->m_btnSave->click();
    QApplication::processEvents();
    EXPECT_FALSE(screen->MainJobRunning());
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].contains("1.9 GB"));
    EXPECT_EQ(session.pst.m_bUnicodeStore, 0);
    EXPECT_FALSE(fs::exists(dialogs.folder / "Recovered mailbox.pst"));
}

// ---- enron.pst with one deleted mail ------------------------------------------------------

TEST(PstScreenEnron, ADeletedMailAppearsInItsFolder) {
    if (kScreenEnronPath.empty() || !fs::exists(kScreenEnronPath)) GTEST_SKIP() << "enron.pst is not in the build tree";
    test::TempDir dir;
    const fs::path copy = dir.path() / "enron.pst";
    fs::copy_file(kScreenEnronPath, copy);
    // Pick a mail in a folder from the file's own index, then delete it.
    std::string error;
    EmailSession session;
    ASSERT_TRUE(ScreenAnalyse(session, copy, dir.path(), error)) << error;
    ASSERT_EQ(session.pst.m_nPstKind, pst::PST_KIND_UNICODE);
    const pst::PstIndex& index = session.pst.m_indexUnicode;
    uint64_t nid = 0, folderNid = 0;
    for (const pst::PstNode& n : index.found) {
        if ((n.nid & 0x1F) != 0x04 || n.parent == pst::kPstNone) continue;
        const uint64_t parent = index.found[n.parent].nid;
        if ((parent & 0x1F) != 0x02) continue;
        nid = n.nid;
        folderNid = parent;
        break;
    }
    ASSERT_NE(nid, 0u);
    // The header's NBT root reference and the tree's depth bound for HideNode.
    test::PstGenReport report;
    {
        std::ifstream in(copy, std::ios::binary);
        in.seekg(pst::UnicodeLayout::kHeaderNbtRoot);
        uint64_t root = 0;
        in.read(reinterpret_cast<char*>(&root), sizeof root);
        report.nbtRootOffset = root;
        report.nbtLevels = 8;
    }
    ASSERT_TRUE(test::HideNode(copy, test::PstGenFormat::Unicode, report, nid, error)) << error;
    ASSERT_TRUE(ScreenAnalyse(session, copy, dir.path(), error)) << error;

    test::MessageRecorder boxes(IDOK);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    ASSERT_TRUE(test::RunUntil([&] { return screen.ListingDone() && screen.Idle(); }));
    // Exactly one folder holds a row: the mail's own, selected and listed.
    const pst::PstTreeFolder* holder = nullptr;
    int holders = 0;
    for (const pst::PstTreeFolder* f = session.pst.m_pPstFolders.get(); f; f = f->pNext.get())
        if (f->nItems > 0) {
            holder = f;
            ++holders;
        }
    ASSERT_EQ(holders, 1);
    EXPECT_EQ(holder->nid, folderNid);
    ASSERT_NE(holder->pRows, nullptr);
    EXPECT_EQ(holder->pRows->pNode->nid, nid);
    EXPECT_EQ(screen.ItemModel()->rowCount(), 1);
    EXPECT_EQ(screen.PreviewsShown(), 1);
    test::SaveGrab(&screen, "pst-screen-enron");
    test::MessageRecorder yes(IDYES);
    screen.OnClose();
}

// enron.pst with the leaf page of its index that holds "New OBA's" zeroed,
// and the subnode tree of one of that mail's attachments zeroed. The
// listing offers the six mails of that page (whether they are deleted
// cannot be known) and says which page of the file's index could not be
// read and why. A save as EML files saves them all, and says on screen, in
// the details and in the log that "New OBA's" was saved without that
// attachment; the counts say so too.
TEST(PstScreenEnron, ADamagedIndexPageAndAnUnreadableAttachmentAreToldOnScreen) {
    if (kScreenEnronPath.empty() || !fs::exists(kScreenEnronPath)) GTEST_SKIP() << "enron.pst is not in the build tree";
    constexpr uint64_t kNewObas = 0x200024;
    test::TempDir dir;
    std::vector<uint8_t> image = test::ReadBytes(kScreenEnronPath);
    std::vector<test::PstTestLeaf> leaves;
    ASSERT_TRUE(test::PstTestNbtLeaves(image, bytes::Le64(image, pst::UnicodeLayout::kHeaderNbtRoot), leaves));
    const auto leaf = std::find_if(leaves.begin(), leaves.end(), [&](const test::PstTestLeaf& l) {
        return std::find(l.nids.begin(), l.nids.end(), kNewObas) != l.nids.end();
    });
    ASSERT_NE(leaf, leaves.end());
    const size_t mails = static_cast<size_t>(
        std::count_if(leaf->nids.begin(), leaf->nids.end(), [](uint64_t n) { return (n & 0x1F) == 0x04; }));
    test::PstTestMailBlocks mail;
    ASSERT_TRUE(mail.Open(kScreenEnronPath, kNewObas));
    const auto tree = mail.AttachmentTree(0x8045);
    ASSERT_TRUE(tree);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(leaf->offset), pst::kPstPageBytes, uint8_t{0});
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(tree->offset), tree->Span(), uint8_t{0});
    const fs::path copy = dir.path() / "enron.pst";
    test::WriteBytes(copy, image);

    std::string error;
    EmailSession session;
    ASSERT_TRUE(ScreenAnalyse(session, copy, dir.path(), error)) << error;
    test::MessageRecorder boxes(IDOK);
    ScreenDialogs dialogs;
    dialogs.kind = pst::PST_SAVE_EML;
    dialogs.folder = dir.path() / "eml-out";
    fs::create_directories(dialogs.folder);
    CMSOutlookDlg screen(test::TheApp(), session);
    screen.show();
    ASSERT_TRUE(test::RunUntil([&] { return screen.ListingDone() && screen.Idle(); }));
    char page[32];
    std::snprintf(page, sizeof page, "page at 0x%llX", static_cast<unsigned long long>(leaf->offset));
    const auto boxSays = [&](const std::string& text) {
        return std::any_of(boxes.texts.begin(), boxes.texts.end(),
                           [&](const QString& t) { return t.contains(QString::fromStdString(text)); });
    };
    EXPECT_TRUE(boxSays(std::string(page) + " (node ids ")) << boxes.texts.join("|").toStdString();
    EXPECT_TRUE(boxSays("Part of the file's own index of its items could not be read"));
    size_t listed = 0;
    for (const pst::PstTreeFolder* f = session.pst.m_pPstFolders.get(); f; f = f->pNext.get()) listed += f->nItems;
    EXPECT_EQ(listed, mails);
    test::SaveGrab(&screen, "pst-screen-enron-damaged");

    boxes.texts.clear();
    screen.m_btnSave->click();
    ASSERT_TRUE(test::RunUntil([&] { return screen.Idle(); }));
    const mapi::PstExportCounts& counts = screen.LastSaveCounts();
    EXPECT_EQ(counts.Saved(), static_cast<int>(mails));
    EXPECT_EQ(counts.failed, 0);
    EXPECT_EQ(counts.partlySaved, 1);
    const std::string partly =
        "Partly saved: New OBA's (folder TW-Commercial Group): attachment \"OBA_AmocoProd_27729.doc\" could not be "
        "read";
    EXPECT_TRUE(boxSays("Items saved without part of what they hold: 1")) << boxes.texts.join("|").toStdString();
    EXPECT_TRUE(boxes.details.join(u'\n').contains(QString::fromStdString(partly))) << "the box's details name the item";
    ASSERT_FALSE(dialogs.results.empty());
    EXPECT_EQ(dialogs.results.back().toStdString(),
              "enron.pst: " + std::to_string(mails - 1) + " recovered, 1 partly recovered, 0 not saved.");
    EXPECT_NE(test::TheApp().State().m_log.LogText().find(partly), std::string::npos);
    test::MessageRecorder yes(IDYES);
    screen.OnClose();
}

// The whole road as a user takes it: the file chosen on the e-mail page,
// Start runs the analysis, the navigator runs the screen it was handed, the
// screen lists the deleted items, and Back ends it with its working folder.
TEST(PstScreenFlow, ThePageAnalysesTheFileAndHandsItToTheScreen) {
    test::TempDir dir;
    const fs::path source = dir.path() / "mailbox.pst";
    std::string error;
    ASSERT_TRUE(ScreenWriteSource(source, error)) << error;
    CScreenNavigator::Instance().Reset();
    EmailSession& session = CurrentEmailSession();
    test::MessageRecorder boxes(IDYES);
    {
        CEmailRecovery page(test::TheApp(), session);
        page.show();
        page.OnMicrosoftOutlook();
        ASSERT_TRUE(page.AcceptPstFile(QString::fromStdString(source.string())));
        page.StartButton()->click();
    }
    ASSERT_TRUE(CScreenNavigator::Instance().HasNext());
    ASSERT_NE(session.pst.m_nPstKind, 0);
    const fs::path work = session.m_strEmailTempFolder;
    ASSERT_TRUE(fs::is_directory(work));

    // While the screen runs: wait for its listing, note the tree, go Back.
    std::map<QString, QStandardItem*> items;
    QStringList tree;
    QTimer drive;
    drive.setInterval(20);
    int ticks = 0;
    QObject::connect(&drive, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* screen = qobject_cast<CMSOutlookDlg*>(w);
            if (!screen || !screen->isVisible()) continue;
            const bool ready = screen->ListingDone() && screen->Idle();
            if (!ready && ++ticks < 3000) return;
            ScreenTreeItems(screen->RootItem(), items);
            for (const auto& [text, item] : items) tree << text;
            drive.stop();
            screen->OnBack();
        }
    });
    drive.start();
    CScreenNavigator::Instance().TakeNext()(test::TheApp());
    drive.stop();

    for (const char* text : {"Inbox (2)", "Sent Items (1)", "Tasks (1)", "Lost&Found (1)"})
        EXPECT_TRUE(tree.contains(QString::fromLatin1(text))) << text << " in " << tree.join(", ").toStdString();
    EXPECT_FALSE(CScreenNavigator::Instance().QuitRequested());
    EXPECT_TRUE(session.m_strEmailTempFolder.empty());
    EXPECT_FALSE(fs::exists(work.parent_path()));
    CScreenNavigator::Instance().Reset();
}

}  // namespace
}  // namespace morvane
