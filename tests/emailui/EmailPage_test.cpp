// The E-mail Recovery page, its PST and DBX file search dialog and the
// shared helpers of the e-mail screens, offscreen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <set>

#include "ScanImageDriver.h"
#include "ScreensTestEnv.h"
#include "StartPageKit.h"
#include "TestPaths.h"
#include "gui/email/EmailRecovery.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/EmailUi.h"
#include "gui/email/FindDbxPst.h"
#include "gui/email/OutlookExpressScreen.h"
#include "gui/email/PstRecoveryScreen.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/XColorListCtrl.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, because an ofstream does not create them. The file then
// holds n times the letter 'm', so a test knows its size to the byte: n = 1000000 is the entry
// later listed as 976.56(KB). The stream is a temporary, closed at the end of the statement, so
// the bytes are on disk when the function returns.
void WriteBytes(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'm');
}

// A disabled button swallows a mouse click without a sign, so the two checks turn that into a
// failure that names the button's object name. ASSERT in a helper leaves the helper and not the
// test: the test goes on after a failed click, and its later expectations may fail as well.
void Click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// A 100,000-entry folder of empty files (one in a thousand a ".pst"),
// made once for the tests that stop or cancel a long search.
const fs::path& LargeTree() {
    // Both statics live until the program ends, so the tests that call this share one tree. A test
    // that added or removed entries here would change the counts the others expect.
    static test::TempDir dir;
    static fs::path root;
    // An empty root means that the tree has not been made yet. Later calls skip the loop and
    // return the same path.
    if (root.empty()) {
        root = dir.path() / "large";
        fs::create_directories(root);
        for (int i = 0; i < 100000; ++i) {
            char name[32];
            // i % 1000 is 0 for 0, 1000, ... 99000, which makes 100 files from m0.pst to
            // m99000.pst. That is the 100 in the totals of the stop and cancel tests. The other
            // 99,900 names have no suffix and exist to make the walk long.
            std::snprintf(name, sizeof name, i % 1000 == 0 ? "m%d.pst" : "f%d", i);
            ::close(::open((root / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
    }
    return root;
}

// Gives each test its own registry file and a small mail folder, and clears the e-mail session,
// the hooks and the navigator, which outlive a test. SetUp puts the start state in place and
// TearDown takes the hooks back, so one test's answers cannot reach the next one.
class EmailPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<RegistryStore>(dir.path() / "registry.ini");
        // UseStore takes a plain pointer and the fixture keeps the ownership. TearDown therefore
        // hands in nullptr before the member store is destroyed.
        CRegistry::UseStore(store.get());
        root = dir.path() / "mail";
        // The file names carry the search rules. Six entries end in ".pst" in some letter case:
        // x.PST, y.pst, Mixed.PsT, z.pst, z.pst/inner.pst and sub/deep.pst. Four of them lie
        // directly in root, and a.DBX is the one DBX file. Adding a file here changes the totals
        // the search tests expect.
        WriteBytes(root / "x.PST", 512);
        WriteBytes(root / "y.pst", 1000000);
        WriteBytes(root / "Mixed.PsT", 1024);
        WriteBytes(root / "note.txt", 10);
        WriteBytes(root / "a.DBX", 3);
        // z.pst becomes a folder whose own name matches, with a matching file inside. The search
        // has to list the folder as an entry and also go into it.
        WriteBytes(root / "z.pst" / "inner.pst", 7);
        WriteBytes(root / "sub" / "deep.pst", 1);
        // The link target ".." is read relative to sub, so loop leads back to root. A search that
        // followed it would list the same files again under sub/loop and miss the expected total
        // of six.
        fs::create_directory_symlink("..", root / "sub" / "loop");
        places = {root.string()};
        // The lambda reads the member when it is called, so a test can assign places after SetUp,
        // as long as it does so before it makes its dialog. It holds this, which is why TearDown
        // has to clear the hook.
        CFindDBXPST::SetPlacesHook([this] { return places; });
        CScreenNavigator::Instance().Reset();
        // The session is one object shared by the tests of this program. Without these two lines a
        // test would start with the file records and the working folder of the one before.
        session().m_arrDbxFiles.clear();
        session().m_strEmailTempFolder.clear();
    }
    // The registry and the hooks are let go first, since lambdas set by the test refer to its
    // local variables or to the fixture. The working folder comes last, because its path is read
    // from the session before it is cleared.
    void TearDown() override {
        CRegistry::UseStore(nullptr);
        CFindDBXPST::SetPlacesHook({});
        CEmailRecovery::SetChooseFileHook({});
        CEmailRecovery::SetFindDialogHook({});
        CEmailRecovery::SetAnalyzeHook({});
        CEmailRecovery::SetOutlookExpressOpenHook({});
        SetFolderHook({});
        CScreenNavigator::Instance().Reset();
        // The working folder sits inside a private folder made for it, so the parent is deleted
        // and not just the inner folder. The check for empty matters: an empty path has no parent
        // that could be meant here.
        if (!session().m_strEmailTempFolder.empty()) DeleteFolderTree(session().m_strEmailTempFolder.parent_path());
        session().m_strEmailTempFolder.clear();
    }
    static EmailSession& session() { return CurrentEmailSession(); }
    std::string P(const std::string& rel) const { return (root / rel).string(); }

    // Runs the search of dialog to its end (its report answered).
    static void SearchToEnd(CFindDBXPST& dialog) {
        // Start opens a report box when the search is over, so the caller needs a MessageRecorder
        // in place to answer it. Waiting for Searching() to turn false covers the time of that box
        // too, and the report text can be read right after this returns.
        Click(dialog.Button(IDC_FIND_START));
        ASSERT_TRUE(test::RunUntil([&] { return !dialog.Searching(); }));
    }

    // Members are destroyed in reverse order, so dir, declared first, goes last. The registry
    // store, whose file lies in it, is gone by then.
    test::TempDir dir;
    std::unique_ptr<RegistryStore> store;
    fs::path root;
    std::vector<std::string> places;
};

// ---- the page ---------------------------------------------------------------

TEST_F(EmailPageTest, FreshPageChoosesFilesPerModeAndKeepsEachModesPath) {
    CEmailRecovery page(test::TheApp(), session());
    page.show();
    // m_bPstMode is 1 for Outlook (PST) and 0 for Outlook Express (DBX). A fresh page starts with
    // PST.
    EXPECT_EQ(page.m_bPstMode, 1);
    EXPECT_TRUE(page.OutlookRadio()->isChecked());
    EXPECT_EQ(page.PathEdit()->text(), "");
    EXPECT_FALSE(page.StartButton()->isEnabled());
    EXPECT_EQ(page.Hint()->text(), "If exact path of file is not known; Click 'Find PST' to search PST file.");
    EXPECT_EQ(page.SelectButton()->text(), "Select PST...");
    test::SaveGrab(&page, "email-page-fresh");

    QStringList filters;
    QString answer = "/data/Mail/Outlook.PsT";
    // Stands in for the file dialog. It takes answer by reference, so assigning to answer changes
    // what the next click on Select returns, and an empty answer counts as Cancel. The files named
    // here need not exist, because the page judges them by name.
    CEmailRecovery::SetChooseFileHook([&](QWidget*, const QString& filter, const QString&) {
        filters << filter;
        return answer;
    });
    Click(page.SelectButton());
    EXPECT_EQ(filters.back(), "PST Files (*.PST *.pst)");
    EXPECT_EQ(page.PathEdit()->text(), answer);
    EXPECT_TRUE(page.StartButton()->isEnabled());
    // The output path is the source's folder, then "Recovered ", the name without its suffix and a
    // lower-case ".pst". The source suffix ".PsT" does not carry over.
    EXPECT_EQ(session().m_strPstOutputPath, "/data/Mail/Recovered Outlook.pst");
    EXPECT_EQ(session().m_strPstBaseName, "Outlook");

    Click(page.OutlookExpressRadio());
    EXPECT_EQ(page.m_bPstMode, 0);
    EXPECT_EQ(page.Prompt()->text(), "Select Outlook Express (DBX) file to recover deleted mail :");
    EXPECT_EQ(page.FindButton()->text(), "Find DBX...");
    // The two modes hold separate paths. The PST chosen above must not show up as a DBX file, and
    // Start follows the mode that is shown, so it is disabled again until a DBX file is chosen.
    EXPECT_EQ(page.PathEdit()->text(), "");
    EXPECT_FALSE(page.StartButton()->isEnabled());
    answer = "/data/OE/Inbox.mbx";
    Click(page.SelectButton());
    EXPECT_EQ(filters.back(), "DBX Files (*.DBX *.dbx)");
    ASSERT_EQ(session().m_arrDbxFiles.size(), 1u);
    // A file ending in .mbx is accepted as well. Its record is named with ".dbx", while strPath
    // keeps the real name, since that is the path to open.
    EXPECT_EQ(session().m_arrDbxFiles[0].strFileName, "Inbox.dbx");
    EXPECT_EQ(session().m_arrDbxFiles[0].strPath, "/data/OE/Inbox.mbx");
    EXPECT_EQ(session().m_strPstOutputFolder, "/data/OE/");
    test::SaveGrab(&page, "email-page-dbx");

    // A cancelled Select DBX forgets the choice, yet the field and Start stay.
    answer.clear();
    Click(page.SelectButton());
    EXPECT_EQ(page.m_strDbxFilePath, "");
    EXPECT_TRUE(session().m_arrDbxFiles.empty());
    EXPECT_EQ(page.PathEdit()->text(), "/data/OE/Inbox.mbx");
    EXPECT_TRUE(page.StartButton()->isEnabled());

    Click(page.OutlookRadio());
    // Cancelling in DBX mode left the PST choice alone, so its path comes back with the mode and
    // Start is enabled for it.
    EXPECT_EQ(page.PathEdit()->text(), "/data/Mail/Outlook.PsT");
    EXPECT_TRUE(page.StartButton()->isEnabled());
}

// Drives the two accept methods directly, without a dialog, and checks what an accepted and a
// refused name do to the field, to Start and to the session.
TEST_F(EmailPageTest, AcceptRules) {
    struct Case {
        bool pst;
        const char* path;
        bool accepted;
        const char* expected;  // PST: the output path; DBX: the Filedetails name
    };
    // The suffix must be the last part of the name, in any letter case. "old.pst.bak" ends in
    // another suffix and "/oe/dbx" has no dot, so both are refused. "dot.name.Pst" loses just its
    // last suffix and becomes "Recovered dot.name.pst".
    const Case cases[] = {
        {true, "/m/Outlook.pst", true, "/m/Recovered Outlook.pst"},
        {true, "/m/ARCHIVE.PST", true, "/m/Recovered ARCHIVE.pst"},
        {true, "/m/dot.name.Pst", true, "/m/Recovered dot.name.pst"},
        {true, "/m/notes.txt", false, nullptr},
        {true, "/m/old.pst.bak", false, nullptr},
        {false, "/oe/Inbox.dbx", true, "Inbox.dbx"},
        {false, "/oe/Sent Items.DBX", true, "Sent Items.dbx"},
        {false, "/oe/Inbox.MBX", true, "Inbox.dbx"},
        {false, "/oe/Inbox.pst", false, nullptr},
        {false, "/oe/dbx", false, nullptr},
    };
    for (const Case& c : cases) {
        CEmailRecovery page(test::TheApp(), session());
        // The page is new in each round but the session is not. Clearing the records makes the
        // size checked below speak for this case alone.
        session().m_arrDbxFiles.clear();
        // A marker text: a refused file must leave the field as it was. Setting the text from code
        // does not enable Start either, which the refused cases check.
        page.PathEdit()->setText("earlier");
        const bool accepted = c.pst ? page.AcceptPstFile(c.path) : page.AcceptDbxFile(c.path);
        EXPECT_EQ(accepted, c.accepted) << c.path;
        EXPECT_EQ(page.StartButton()->isEnabled(), c.accepted) << c.path;
        EXPECT_EQ(page.PathEdit()->text(), c.accepted ? QString(c.path) : QString("earlier")) << c.path;
        if (c.pst) {
            // The source is taken even when the name is refused.
            EXPECT_EQ(session().pst.m_strPstSource, c.path);
            if (c.accepted) {
                EXPECT_EQ(session().m_strPstOutputPath, c.expected);
            }
        } else {
            ASSERT_EQ(session().m_arrDbxFiles.size(), c.accepted ? 1u : 0u) << c.path;
            if (c.accepted) {
                EXPECT_EQ(session().m_arrDbxFiles[0].strFileName, c.expected);
            }
        }
    }
}

// The registry is filled step by step, and each expectation holds because the next value is not
// there yet. The order looked up is the default identity's Store Root, then Windows Mail's, then
// the home folder, so the steps cannot be reordered.
TEST_F(EmailPageTest, DbxDialogStartsInTheStoreRoot) {
    const fs::path oeRoot = dir.path() / "OE Store";
    const fs::path wmRoot = dir.path() / "Windows Mail";
    fs::create_directories(oeRoot);
    fs::create_directories(wmRoot);
    CEmailRecovery page(test::TheApp(), session());
    const QString home = QString::fromStdString(UserHomeFolder().string());
    // The "{1234}" in the key is the same text that is stored below as Default User ID. It ties
    // the identity to its own Store Root.
    const std::string oeKey = "Identities\\{1234}\\Software\\Microsoft\\Outlook Express\\5.0";

    // No Identities key: the home folder, and Windows Mail is not asked.
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows Mail", "Store Root",
                                RegValue{REG_SZ, wmRoot.string(), 0}));
    EXPECT_EQ(page.DbxStartFolder(), home);
    // Identities without a store root of its own: Windows Mail's.
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "Identities", "Default User ID", RegValue{REG_SZ, "{1234}", 0}));
    EXPECT_EQ(page.DbxStartFolder(), QString::fromStdString(wmRoot.string()));
    // The default identity's root, with its variables expanded.
    ::setenv("MORVANE_EMAIL_TEST_ROOT", dir.path().c_str(), 1);
    // REG_EXPAND_SZ marks a text with %NAME% parts to be replaced from the environment. With dir
    // at /tmp/t the value becomes /tmp/t/OE Store, which is oeRoot, a folder made at the start of
    // the test. The variable has to be set before DbxStartFolder is called.
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, oeKey, "Store Root",
                                RegValue{REG_EXPAND_SZ, "%MORVANE_EMAIL_TEST_ROOT%/OE Store", 0}));
    EXPECT_EQ(page.DbxStartFolder(), QString::fromStdString(oeRoot.string()));
    QString start;
    // Records the folder that the page passes to the dialog and returns an empty name, so the page
    // sees a cancelled choice and takes no file.
    CEmailRecovery::SetChooseFileHook([&](QWidget*, const QString&, const QString& folder) {
        start = folder;
        return QString();
    });
    // Select works for the mode that is set. In PST mode it would not use the DBX start folder, so
    // the page is switched first.
    page.OnOutlookExpress();
    Click(page.SelectButton());
    EXPECT_EQ(start, QString::fromStdString(oeRoot.string()));
    // A root that is no folder here (a Windows path): the home folder.
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, oeKey, "Store Root", RegValue{REG_SZ, "C:\\OE", 0}));
    EXPECT_EQ(page.DbxStartFolder(), home);
    ::unsetenv("MORVANE_EMAIL_TEST_ROOT");
}

TEST_F(EmailPageTest, FindFromThePageTakesTheUpperSelectedRow) {
    test::MessageRecorder recorder(IDOK);
    CEmailRecovery page(test::TheApp(), session());
    // First a DBX file chosen with Select, then another found with Find:
    // one Filedetails record, the second file's.
    page.OnOutlookExpress();
    // The path need not exist, because the page accepts it by its name. It is there so that a
    // record is present when Find brings the second file.
    CEmailRecovery::SetChooseFileHook([](QWidget*, const QString&, const QString&) { return "/oe/Old.dbx"; });
    Click(page.SelectButton());
    // Runs in place of the modal dialog: it shows the dialog, drives it as a user would and
    // returns its result code. The page reads the chosen path from the dialog after this returns.
    CEmailRecovery::SetFindDialogHook([&](CFindDBXPST& dialog) {
        dialog.show();
        SearchToEnd(dialog);
        EXPECT_EQ(dialog.ResultList()->GetItemCount(), 1);
        test::ClickRow(dialog.ResultList(), 0);
        Click(dialog.Button(IDOK));
        return dialog.result();
    });
    Click(page.FindButton());
    // One record and not two: the file found replaces the file selected earlier.
    ASSERT_EQ(session().m_arrDbxFiles.size(), 1u);
    EXPECT_EQ(session().m_arrDbxFiles[0].strPath, P("a.DBX"));
    EXPECT_EQ(page.PathEdit()->text().toStdString(), P("a.DBX"));

    // A search dialog that hands back nothing disables Start Recovery.
    CEmailRecovery::SetFindDialogHook([](CFindDBXPST& dialog) {
        // Ends the dialog with IDOK although no row was chosen, so the page receives an empty path
        // together with a result that reports success. Start was enabled by the file before, so
        // the check below shows that it is turned off.
        dialog.done(IDOK);
        return static_cast<int>(IDOK);
    });
    Click(page.FindButton());
    EXPECT_FALSE(page.StartButton()->isEnabled());
}

// ---- the search dialog ------------------------------------------------------

TEST_F(EmailPageTest, SearchListsExactlyTheMatchingEntries) {
    test::MessageRecorder recorder(IDOK);
    // The argument chooses the kind of file: 1 searches for PST files and 0 for DBX files.
    CFindDBXPST dialog(1);
    dialog.show();
    EXPECT_EQ(dialog.LookIn()->count(), 1);
    EXPECT_EQ(dialog.FileType()->currentText(), "PST Files (*.PST)");
    EXPECT_TRUE(dialog.SubFoldersCheck()->isChecked());
    for (int id : {static_cast<int>(IDC_FIND_STOP), static_cast<int>(IDC_FIND_CLEAR_LIST), static_cast<int>(IDOK)})
        EXPECT_FALSE(dialog.Button(id)->isEnabled()) << id;
    SearchToEnd(dialog);

    // A set makes the comparison independent of the order in which the folder walk finds the
    // files. It would also hide a file listed twice, and the total of 6 in the report is what
    // catches that.
    std::set<std::pair<std::string, std::string>> rows;
    for (const QStringList& r : test::Rows(dialog.ResultList())) rows.insert({r[0].toStdString(), r[1].toStdString()});
    // Sizes are bytes below 1024 and then two decimals: 1000000 / 1024 = 976.5625, shown as
    // 976.56(KB). The folder z.pst is listed with a size of 0. Nothing from sub/loop may appear.
    const std::set<std::pair<std::string, std::string>> expected = {
        {P("x.PST"), "512(Bytes)"}, {P("y.pst"), "976.56(KB)"},         {P("Mixed.PsT"), "1.00(KB)"},
        {P("z.pst"), "0(Bytes)"},   {P("z.pst/inner.pst"), "7(Bytes)"}, {P("sub/deep.pst"), "1(Bytes)"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(recorder.texts, QStringList{"Total 6 Outlook Data File(s) Found."});
    EXPECT_EQ(dialog.StatusLine()->text(), "Total 6 Outlook Data File(s) Found.");
    EXPECT_TRUE(dialog.Button(IDC_FIND_CLEAR_LIST)->isEnabled());
    EXPECT_TRUE(dialog.Button(IDC_FIND_START)->isEnabled());
    EXPECT_FALSE(dialog.Spinner()->Playing());
    // The modification column holds the modification time, not the creation.
    const int yRow = dialog.ResultList()->findItems(QString::fromStdString(P("y.pst")), Qt::MatchExactly)[0]->row();
    EXPECT_FALSE(dialog.ResultList()->GetItemText(yRow, 4).isEmpty());
    test::SaveGrab(&dialog, "email-find-results");

    // OK without a selection asks for one; a click enables OK.
    EXPECT_FALSE(dialog.Button(IDOK)->isEnabled());
    // Called directly, because the OK button is disabled here and Click would fail on it.
    dialog.OnOK();
    EXPECT_EQ(recorder.texts.back(), "Please select an item in the list.");
    test::ClickRow(dialog.ResultList(), 3);
    EXPECT_TRUE(dialog.Button(IDOK)->isEnabled());

    Click(dialog.Button(IDC_FIND_CLEAR_LIST));
    EXPECT_EQ(dialog.ResultList()->GetItemCount(), 0);
    // The counter goes back to 0 with the list. The next search then reports its own 4 files and
    // not 4 on top of the earlier 6.
    EXPECT_EQ(dialog.m_nFoundCount, 0);
    EXPECT_FALSE(dialog.Button(IDOK)->isEnabled());

    // Without sub-folders only the start folder's own entries are listed.
    Click(dialog.SubFoldersCheck());
    EXPECT_EQ(dialog.m_bSearchSubFolders, 0);
    SearchToEnd(dialog);
    // The four are x.PST, y.pst, Mixed.PsT and the folder z.pst itself. inner.pst and deep.pst lie
    // one level down.
    EXPECT_EQ(dialog.ResultList()->GetItemCount(), 4);
    EXPECT_EQ(recorder.texts.back(), "Total 4 Outlook Data File(s) Found.");

    // OK with two rows selected takes the upper one.
    test::ClickRow(dialog.ResultList(), 3);
    // Row 1 is added to the selection that the click on row 3 made. The lower row was picked
    // first, so taking the first row picked would give a different path from taking the upper one.
    dialog.ResultList()->selectionModel()->select(dialog.ResultList()->model()->index(1, 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Read before OK is clicked, because OK empties the list, as checked below. ChosenPath still
    // holds the path after that.
    const QString upper = dialog.ResultList()->GetItemText(1, 0);
    Click(dialog.Button(IDOK));
    EXPECT_EQ(dialog.result(), IDOK);
    EXPECT_EQ(dialog.ChosenPath(), upper);
    EXPECT_EQ(dialog.ResultList()->GetItemCount(), 0);
    EXPECT_EQ(dialog.LookIn()->count(), 0);
}

TEST_F(EmailPageTest, SearchInFoldersAndAnEmptyResult) {
    test::MessageRecorder recorder(IDOK);
    CFindDBXPST dialog(0);
    dialog.show();
    QString answer = QString::fromStdString(P("sub")).toUpper();  // a folder not yet offered
    // answer is taken by reference, so the second click on the folder button returns the
    // lower-case text assigned below.
    SetFolderHook([&](QWidget*, const QString&, const QString&) { return answer; });
    Click(dialog.Button(IDC_FIND_IN_FOLDERS));
    EXPECT_EQ(dialog.LookIn()->count(), 2);
    // The same folder in other letter case selects the entry already there.
    const int added = dialog.LookIn()->currentIndex();
    answer = answer.toLower();
    // With two entries, 0 and 1, the expression 1 - added is the other one. Moving away first
    // means that the index checked below can have come back only through the second choice of the
    // folder.
    dialog.LookIn()->setCurrentIndex(1 - added);
    Click(dialog.Button(IDC_FIND_IN_FOLDERS));
    EXPECT_EQ(dialog.LookIn()->count(), 2);
    EXPECT_EQ(dialog.LookIn()->currentIndex(), added);

    // Searched as chosen (the upper-case name does not exist here): nothing.
    SearchToEnd(dialog);
    EXPECT_EQ(recorder.texts, QStringList{"Search complete. No DBX file found."});
    EXPECT_FALSE(dialog.Button(IDC_FIND_CLEAR_LIST)->isEnabled());

    // A folder typed into Look in that is not there: Start says so and
    // searches nothing.
    recorder.texts.clear();
    // Sets the text of the box without adding an entry to its list. This is the state after typing
    // a path.
    dialog.LookIn()->setEditText(QString::fromStdString(P("no-such-folder")));
    Click(dialog.Button(IDC_FIND_START));
    // Checked straight after the click without waiting, so a worker that had been started would
    // still show here.
    EXPECT_FALSE(dialog.Searching());
    ASSERT_EQ(recorder.texts.size(), 1);
    EXPECT_EQ(recorder.texts[0], "Look in: no such folder.\n" + QString::fromStdString(P("no-such-folder")));
    // The refused folder is not added to the entries offered.
    EXPECT_EQ(dialog.LookIn()->count(), 2);

    // A folder typed that is there is searched as a chosen one.
    recorder.texts.clear();
    dialog.LookIn()->setEditText(QString::fromStdString(root.string()));
    SearchToEnd(dialog);
    EXPECT_EQ(dialog.LookIn()->currentText(), QString::fromStdString(root.string()));
    EXPECT_EQ(test::Rows(dialog.ResultList()).size(), 1u);
    EXPECT_EQ(dialog.ResultList()->GetItemText(0, 0), QString::fromStdString(P("a.DBX")));
    test::SaveGrab(&dialog, "email-find-typed-folder");
}

TEST_F(EmailPageTest, StopAsksWhileTheWorkerIsHeld) {
    // Set before the dialogs are made, because they take their start folders from the places hook.
    // The first test to get here also pays for making the 100,000 files.
    places = {LargeTree().string()};
    {
        // No: the search goes on to its end.
        test::MessageRecorder recorder(IDNO);
        CFindDBXPST dialog(1);
        dialog.show();
        Click(dialog.Button(IDC_FIND_START));
        // Stop is clicked right after Start, while the large tree still has most of its entries to
        // visit. In a small folder the search could be over first, and there would be no question
        // to answer.
        Click(dialog.Button(IDC_FIND_STOP));
        EXPECT_EQ(recorder.texts.front(), "Do you want to stop current process?");
        ASSERT_TRUE(test::RunUntil([&] { return !dialog.Searching(); }));
        EXPECT_EQ(dialog.ResultList()->GetItemCount(), 100);
        EXPECT_EQ(recorder.texts.back(), "Total 100 Outlook Data File(s) Found.");
    }
    {
        // Yes: the search ends at once and reports what it had found.
        test::MessageRecorder recorder(IDYES);
        CFindDBXPST dialog(1);
        dialog.show();
        Click(dialog.Button(IDC_FIND_START));
        Click(dialog.Button(IDC_FIND_STOP));
        ASSERT_TRUE(test::RunUntil([&] { return !dialog.Searching(); }));
        // How many files were found before the stop depends on timing, from none to 99. The
        // expected report is therefore chosen by the number of rows: no rows gives the wording for
        // an empty result.
        const int rows = dialog.ResultList()->GetItemCount();
        EXPECT_LT(rows, 100);
        ASSERT_EQ(recorder.texts.size(), 2);
        EXPECT_EQ(recorder.texts[1], rows ? QString("Total %1 Outlook Data File(s) Found.").arg(rows)
                                          : QString("Search is complete. No Outlook Data File (PST) found."));
        EXPECT_FALSE(dialog.Button(IDC_FIND_STOP)->isEnabled());
    }
}

// The dialog is held by a pointer so that it can be destroyed in the middle of the test, before
// its worker is known to have ended.
TEST_F(EmailPageTest, CancelDuringALargeSearchClosesAtOnceWithoutAReport) {
    places = {LargeTree().string()};
    test::MessageRecorder recorder(IDYES);
    auto dialog = std::make_unique<CFindDBXPST>(1);
    dialog->show();
    Click(dialog->Button(IDC_FIND_START));
    Click(dialog->Button(IDCANCEL));
    EXPECT_EQ(dialog->result(), IDCANCEL);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->ResultList()->GetItemCount(), 0);
    EXPECT_EQ(dialog->LookIn()->count(), 0);
    dialog.reset();  // the dialog goes while its worker may still be leaving
    // Keeps the event loop running for a while, so that anything the worker sent late would be
    // delivered now. The recorder must still hold just the question, without a report.
    QTest::qWait(300);
    EXPECT_EQ(recorder.texts, QStringList{"Do you want to stop current process?"});

    // No keeps the search running to its report.
    test::MessageRecorder keep(IDNO);
    CFindDBXPST again(1);
    again.show();
    Click(again.Button(IDC_FIND_START));
    Click(again.Button(IDCANCEL));
    EXPECT_TRUE(again.isVisible());
    ASSERT_TRUE(test::RunUntil([&] { return !again.Searching(); }));
    EXPECT_EQ(keep.texts.back(), "Total 100 Outlook Data File(s) Found.");
}

// ---- Start Recovery ---------------------------------------------------------

TEST_F(EmailPageTest, StartHandsOverWithAPrivateWorkingFolder) {
    test::MessageRecorder recorder(IDOK);
    CEmailRecovery page(test::TheApp(), session());
    page.OnOutlookExpress();
    ASSERT_TRUE(page.AcceptDbxFile(QString::fromStdString(P("a.DBX"))));

    // An Outlook Express window open: the page stays, its folder is made.
    CEmailRecovery::SetOutlookExpressOpenHook([] { return true; });
    // The hook reports an open window, so Start shows the message and stops. The file and the mode
    // stay as they are, and the second Start below needs no new choice.
    Click(page.StartButton());
    EXPECT_EQ(recorder.texts,
              QStringList{"Outlook Express is already open. Please close Outlook Express to run application."});
    EXPECT_FALSE(CScreenNavigator::Instance().HasNext());
    const fs::path oeFolder = session().m_strEmailTempFolder;
    EXPECT_EQ(oeFolder.filename(), "VornOETemp");
    EXPECT_TRUE(fs::is_directory(oeFolder));
    EXPECT_TRUE(IsOwnTempPath(oeFolder));
    struct stat st {};
    ASSERT_EQ(::stat(oeFolder.parent_path().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions. 0700 lets the owner alone
    // read, write or enter the folder that holds the working folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    CEmailRecovery::SetOutlookExpressOpenHook({});
    Click(page.StartButton());
    EXPECT_TRUE(CScreenNavigator::Instance().HasNext());
    EXPECT_EQ(session().m_strEmailTempFolder, oeFolder);  // reused
    ASSERT_EQ(session().m_arrDbxFiles.size(), 1u);
    EXPECT_EQ(session().m_arrDbxFiles[0].strFileName, "a.dbx");
    // Drops the screen queued by the DBX hand-over, so that HasNext speaks for the PST steps from
    // here on.
    CScreenNavigator::Instance().Reset();

    // PST: the analysis runs over the page; only its IDOK hands over.
    page.OnMicrosoftOutlook();
    ASSERT_TRUE(page.AcceptPstFile(QString::fromStdString(P("x.PST"))));
    int analysisResult = IDCANCEL;
    std::string analysed;
    QWidget* panel = nullptr;
    // Takes the place of the analysis. It notes the source file and the panel it is given and
    // returns analysisResult by reference, so the same hook refuses the first Start and accepts
    // the second one.
    CEmailRecovery::SetAnalyzeHook([&](pst::PstRecoveryState& state, QWidget*, QWidget* p) {
        analysed = state.m_strPstSource;
        panel = p;
        return analysisResult;
    });
    Click(page.StartButton());
    EXPECT_EQ(analysed, P("x.PST"));
    EXPECT_EQ(panel, &page);
    EXPECT_FALSE(CScreenNavigator::Instance().HasNext());
    EXPECT_TRUE(session().m_strEmailTempFolder.empty());  // the refused file's folder went too
    EXPECT_FALSE(fs::exists(oeFolder.parent_path()));     // the other road's folder went
    analysisResult = IDOK;
    Click(page.StartButton());
    EXPECT_TRUE(CScreenNavigator::Instance().HasNext());
}

// The analysis works in the private working folder; a file it refuses
// leaves no folder behind, one it accepts hands the folder to the screen.
TEST_F(EmailPageTest, RefusedFileLeavesNoWorkingFolder) {
    test::MessageRecorder recorder(IDOK);
    CEmailRecovery page(test::TheApp(), session());
    page.OnMicrosoftOutlook();
    ASSERT_TRUE(page.AcceptPstFile(QString::fromStdString(P("x.PST"))));
    struct Case {
        int analysis;
        bool handedOver;
    };
    // One page goes through both cases, the refused file first. The second round thus also shows
    // that a refusal does not prevent a later hand-over with the same file.
    for (const Case c : {Case{IDCANCEL, false}, Case{IDOK, true}}) {
        SCOPED_TRACE(c.analysis);
        fs::path during;
        CEmailRecovery::SetAnalyzeHook([&](pst::PstRecoveryState&, QWidget*, QWidget*) {
            // The path is noted while the analysis runs, because after a refusal the session no
            // longer holds it. If the hook were not called, during would stay empty and the file
            // name check below would end the test.
            during = session().m_strEmailTempFolder;
            EXPECT_TRUE(fs::is_directory(during));
            return c.analysis;
        });
        Click(page.StartButton());
        ASSERT_EQ(during.filename(), "vornDelTemp");
        EXPECT_EQ(CScreenNavigator::Instance().HasNext(), c.handedOver);
        EXPECT_EQ(fs::exists(during.parent_path()), c.handedOver);
        EXPECT_EQ(session().m_strEmailTempFolder.empty(), !c.handedOver);
    }
}

// Help of both e-mail screens opens a page of its own, and the index of the
// help names both.
TEST_F(EmailPageTest, BothEmailScreensHaveTheirHelpPage) {
    const fs::path shipped = ShippedResourceFolder();
    // The resource folder is a setting of the whole program. The test points it at the help pages
    // in the source tree and puts the saved folder back at its end.
    SetShippedResourceFolder(test::SourceDir() / "src" / "res");
    const std::string index = test::ReadText(test::SourceDir() / "src/res/help/index.html");
    struct Case {
        int context;
        const char* title;
    };
    for (const Case c : {Case{kPstScreenHelpContext, "Microsoft Outlook"}, Case{kOeHelpTopic, "Outlook Express"}}) {
        SCOPED_TRACE(c.context);
        // A help page is named after its context number, and the link in the index must use that
        // same name. A screen that gets a new context number needs its page and its index link
        // changed with it.
        const std::string name = std::to_string(c.context) + ".html";
        const fs::path page = HelpPagePath(test::TheApp().State(), c.context).toStdString();
        EXPECT_EQ(page.filename(), name);
        const std::string text = test::ReadText(page);
        EXPECT_NE(text.find(c.title), std::string::npos);
        EXPECT_NE(text.find("href=\"index.html\""), std::string::npos);
        EXPECT_NE(index.find("href=\"" + name + "\""), std::string::npos);
    }
    SetShippedResourceFolder(shipped);
}

// No analyse hook is set here, so the program's own analysis runs over real files. The test is
// skipped where the sample file is not present.
TEST_F(EmailPageTest, StartRunsTheAnalysisBeforeTheHandOver) {
    const fs::path sample = test::SharedDir() / "fixtures" / "pst" / "test_sample.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    test::MessageRecorder recorder(IDOK);
    CEmailRecovery page(test::TheApp(), session());
    page.show();
    // Not a PST inside: the analysis says so and the page stays.
    ASSERT_TRUE(page.AcceptPstFile(QString::fromStdString(P("x.PST"))));
    Click(page.StartButton());
    EXPECT_FALSE(CScreenNavigator::Instance().HasNext());
    // x.PST holds 512 letters 'm'. The page accepted it by its suffix, and it is the analysis that
    // looks inside and refuses it.
    EXPECT_EQ(recorder.texts, QStringList{"Not a valid PST file."});

    ASSERT_TRUE(page.AcceptPstFile(QString::fromStdString(sample.string())));
    Click(page.StartButton());
    EXPECT_TRUE(CScreenNavigator::Instance().HasNext());
    // The analysis left its result in the session, from where the next screen can take it.
    EXPECT_NE(session().pst.m_nPstKind, 0);
    EXPECT_EQ(session().pst.m_strPstSource, sample.string());
}

// Goes through the start screen as a whole: the registered page, a choice of file and the
// hand-over that closes the window.
TEST_F(EmailPageTest, TheStartScreenShowsThePageAndClosesOnHandOver) {
    test::MessageRecorder recorder(IDOK);
    test::StartPageScreen screen(&RegisterEmailScreens, false, "Email Recovery", StartPage::Email);
    CEmailRecovery* page = screen.content()->findChild<CEmailRecovery*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    test::SaveGrab(&screen.frame, "email-start-screen");
    CEmailRecovery::SetChooseFileHook(
        [&](QWidget*, const QString&, const QString&) { return QString::fromStdString(P("a.DBX")); });
    Click(page->OutlookExpressRadio());
    Click(page->SelectButton());
    Click(page->StartButton());
    EXPECT_TRUE(CScreenNavigator::Instance().HasNext());
    EXPECT_FALSE(screen.content()->isVisible());
    EXPECT_EQ(test::TheApp().State().start.m_bMainWindowIdle, 0);
    EXPECT_TRUE(recorder.texts.isEmpty());
    // The application state is shared by the tests. The hand-over set this to 0, so it is put back
    // to 1 for the tests that follow.
    test::TheApp().State().start.m_bMainWindowIdle = 1;
}

// ---- shared helpers ---------------------------------------------------------

TEST_F(EmailPageTest, DeleteFolderTreeRemovesOnlyOwnTempTrees) {
    const fs::path own = MakePrivateTempDir("vornhal-deltest-");
    ASSERT_FALSE(own.empty());
    WriteBytes(own / "work" / "ro.txt", 5);
    WriteBytes(own / "work" / "locked" / "inner.txt", 5);
    fs::permissions(own / "work" / "ro.txt", fs::perms::owner_read);
    // Without write permission on the folder, an ordinary user cannot remove the file inside it.
    // Deleting the tree therefore has to give the permission back first.
    fs::permissions(own / "work" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path outside = dir.path() / "outside";
    WriteBytes(outside / "keep.txt", 5);
    fs::create_directory_symlink(outside, own / "work" / "link");

    // Refused: anything outside, the temp folder itself, a way out by "..".
    EXPECT_FALSE(DeleteFolderTree(outside));
    EXPECT_FALSE(DeleteFolderTree(UserTempFolder()));
    // The path begins with own's text, but the ".." steps out of it and the rest leads to outside.
    // Comparing the start of the path as text would let it through, so it has to be resolved
    // first.
    EXPECT_FALSE(DeleteFolderTree(own / ".." / outside.lexically_relative(UserTempFolder())));
    EXPECT_FALSE(DeleteFolderTree(own / "work" / "link" / "keep.txt"));  // through a link
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    EXPECT_TRUE(DeleteFolderTree(own / "work"));
    EXPECT_FALSE(fs::exists(own / "work"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));  // the link went, not its target
    EXPECT_FALSE(DeleteFolderTree(own / "work"));   // missing
    EXPECT_TRUE(DeleteFolderTree(own));
    // AnyPath lifts the limit to the program's own temp folders. The same folder was refused above
    // under the default scope.
    EXPECT_TRUE(DeleteFolderTree(outside, DeleteScope::AnyPath));
    EXPECT_FALSE(fs::exists(outside));
}

// Checks the strip that PaintDialogTitleColors puts on a dialog: its width, that a second call
// returns the same strip, and that its title is really painted.
TEST_F(EmailPageTest, DialogsGetTheTitleStrip) {
    CGradientDialog dialog;
    dialog.resize(300, 120);
    CDragTitle* strip = PaintDialogTitleColors(&dialog);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->objectName(), "1093");
    EXPECT_EQ(strip->width(), 300);
    EXPECT_EQ(PaintDialogTitleColors(&dialog), strip);  // made once
    dialog.show();
    const QImage grab = dialog.grab().toImage();
    test::SaveGrab(&dialog, "email-title-strip");
    // The strip carries light title text on the green band.
    bool light = false;
    // Looks for one pixel of exactly the title colour in the area from 8 to 119 across and 8 to 23
    // down, and stops at the first one. Smoothed edges of letters have mixed colours, so the text
    // needs just one fully covered pixel to pass.
    for (int x = 8; x < 120 && !light; ++x)
        for (int y = 8; y < 24 && !light; ++y) light = grab.pixelColor(x, y) == QColor(244, 255, 241);
    EXPECT_TRUE(light);
}

}  // namespace
}  // namespace morvane
