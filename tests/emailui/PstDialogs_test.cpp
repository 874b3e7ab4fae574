// The PST save options dialog and the two recovery details dialogs driven as
// a user would (buttons and links found by their control ids), the size
// texts, and the lines the PST recovery log adds to the program log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ScreensTestEnv.h"
#include "TextFit.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/PstSaveDialogs.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/MessageBox.h"

namespace morvane {
namespace {
namespace fs = std::filesystem;

using test::SaveGrab;

// Looks up a descendant widget by its object name, which holds the control id as decimal text,
// such as "1404". The result is null when the id is absent or names a widget of another class than
// T, so a caller that dereferences it has to check first.
template <class T = QWidget>
T* Ctl(QWidget* dlg, const char* id) {
    T* w = dlg->findChild<T*>(QString::fromLatin1(id));
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so compile
    // only in functions returning void.
    EXPECT_NE(w, nullptr) << "control " << id;
    return w;
}

// A label that isn't found yields a text no expectation uses, so the caller's comparison fails
// with a readable message instead of reading through a null pointer.
std::string LabelText(QWidget* dlg, const char* id) {
    QLabel* l = Ctl<QLabel>(dlg, id);
    return l ? l->text().toStdString() : std::string("<missing>");
}

// The ASSERT leaves this helper alone: after a null widget the calling test is marked failed but
// goes on with its next line.
void Click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// A private folder for files made by a test, removed at its end.
struct PstDlgTempDir {
    // The process id and the test name make the folder unique, so test processes running side by
    // side don't share files. The name comes from the running test, so this struct must be created
    // inside a test body; outside one, current_test_info() is null.
    fs::path dir;
    PstDlgTempDir() {
        dir = fs::temp_directory_path() / ("pstdialogs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that ended abruptly may have left a folder of the same name, since
        // process ids are reused.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~PstDlgTempDir() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Writes a file of exactly the given number of bytes and returns its path. The stream is a
    // temporary, closed at the end of its statement, so the full size is on disk before the path
    // is handed out; size 0 leaves an empty file.
    fs::path File(const std::string& name, size_t size) const {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
};

// Installs a replacement for the folder browser and takes it out again when the scope ends, also
// when an ASSERT leaves the test early. The setter is static, so the replacement applies to every
// dialog. Declare the scope after the variables its function captures by reference: it's then
// destroyed before them.
struct FolderChooserScope {
    explicit FolderChooserScope(std::function<QString(QWidget*)> f) { CSavePSTDlg::SetFolderChooser(std::move(f)); }
    ~FolderChooserScope() { CSavePSTDlg::SetFolderChooser(nullptr); }
};

TEST(PstSaveDialog, OkOnlyAfterABrowse) {
    EmailSession session;
    session.m_strPstBaseName = "enron";
    QString answer;  // what the folder browser returns; "" is a cancelled browse
    int browses = 0;
    FolderChooserScope chooser([&](QWidget*) {
        ++browses;
        return answer;
    });
    // Starts at a value other than -1, so the check below proves that opening the dialog itself
    // wrote the "cancelled" result.
    int result = 7;
    CSavePSTDlg dlg(session, &result);
    dlg.show();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(Ctl<QRadioButton>(&dlg, "1404")->isChecked());
    QPushButton* ok = Ctl<QPushButton>(&dlg, "1");
    // Fatal here, because the pointer is dereferenced directly in the rest of the test.
    ASSERT_NE(ok, nullptr);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(Ctl(&dlg, "1034")->isEnabled());  // a display only
    SaveGrab(&dlg, "pst-save-options");

    Click(Ctl(&dlg, "1059"));
    EXPECT_EQ(browses, 1);
    EXPECT_FALSE(ok->isEnabled());
    // Calls the handler directly, since a click on a disabled button would not reach it; the
    // handler has to refuse by itself while no folder is chosen.
    dlg.OnOK();  // OK while disabled changes nothing
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(session.m_strPstOutputPath.empty());

    // The chooser reads this variable by reference, so the new value is what the next browse
    // returns.
    answer = QStringLiteral("/srv/mail out");
    Click(Ctl(&dlg, "1059"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_EQ(Ctl<QLineEdit>(&dlg, "1034")->text(), answer);
    SaveGrab(&dlg, "pst-save-options-chosen");
}

// Runs the dialog to each of its endings and checks both places that receive the choice: the int
// passed by pointer and the session. After OK the folder ends in exactly one slash: "/srv/out"
// gains one, while "/srv/out/" and "/" stay as they are. The path is that folder plus "Recovered
// ", the base name and ".pst", for the EML and MSG kinds too.
TEST(PstSaveDialog, ChoicesAndEndings) {
    struct Case {
        const char* folder;  // the browser's answer
        const char* radio;
        const char* button;  // "1", "2", or "esc"
        // What the dialog writes through its pointer; -1 stands for a cancelled dialog, and the
        // expected dialog code is derived from it as well.
        int result;
        // The kind the session holds afterwards. It differs from the result when the dialog is
        // cancelled: the session then keeps its earlier kind while the result is -1.
        int kind;
        const char* outFolder;
        const char* outPath;
    };
    // The session starts as a previous save left it.
    const Case cases[] = {
        {"/srv/out", "1404", "1", pst::PST_SAVE_NEW_PST, pst::PST_SAVE_NEW_PST, "/srv/out/",
         "/srv/out/Recovered enron.pst"},
        {"/srv/out/", "1405", "1", pst::PST_SAVE_EML, pst::PST_SAVE_EML, "/srv/out/", "/srv/out/Recovered enron.pst"},
        {"/srv/out", "1406", "1", pst::PST_SAVE_MSG, pst::PST_SAVE_MSG, "/srv/out/", "/srv/out/Recovered enron.pst"},
        {"/", "1404", "1", pst::PST_SAVE_NEW_PST, pst::PST_SAVE_NEW_PST, "/", "/Recovered enron.pst"},
        {"/srv/out", "1406", "2", -1, pst::PST_SAVE_EML, "/old/", "/old/Recovered enron.pst"},
        {"/srv/out", "1405", "esc", -1, pst::PST_SAVE_EML, "/old/", "/old/Recovered enron.pst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.radio + " " + c.button);
        EmailSession session;
        session.m_strPstBaseName = "enron";
        // Values of an earlier save, which a cancel must leave untouched. The row that picks 1406
        // and then presses "2" expects PST_SAVE_EML still, so a radio button alone changes nothing
        // in the session.
        session.pst.m_nPstSaveKind = pst::PST_SAVE_EML;
        session.m_strPstOutputFolder = "/old/";
        session.m_strPstOutputPath = "/old/Recovered enron.pst";
        FolderChooserScope chooser([&](QWidget*) { return QString::fromLatin1(c.folder); });
        int result = 0;
        CSavePSTDlg dlg(session, &result);
        dlg.show();
        // The browse has to come first, because OK stays disabled until a folder is chosen.
        Click(Ctl(&dlg, "1059"));
        Click(Ctl(&dlg, c.radio));
        // Escape is sent to the dialog itself, and must end it just as the cancel button does.
        if (std::string(c.button) == "esc") QTest::keyClick(&dlg, Qt::Key_Escape);
        else Click(Ctl(&dlg, c.button));
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), c.result == -1 ? IDCANCEL : IDOK);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(session.pst.m_nPstSaveKind, c.kind);
        EXPECT_EQ(session.m_strPstOutputFolder.string(), c.outFolder);
        EXPECT_EQ(session.m_strPstOutputPath.string(), c.outPath);
    }
}

TEST(PstSizeText, Table) {
    struct Case {
        uint64_t size;
        const char* text;
    };
    // Units step at powers of 1024 and decimals are cut to two: 1535 / 1024 = 1.499 gives "1.49",
    // and 1500000 / 1048576 = 1.4305 gives "1.43". GB is the largest unit, however big the number.
    // The last row expects 2^64 / 2^30 = 17179869184, although the input is one byte less than
    // 2^64; that is the value it takes when converted to double.
    const Case cases[] = {
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.00 KB"},
        {1535, "1.49 KB"},        // 1.499..., cut
        {1048575, "1023.99 KB"},  // 1023.999..., cut, not rounded to 1024.00
        {1048576, "1.00 MB"},
        {1500000, "1.43 MB"},
        {1073741823, "1023.99 MB"},
        {2684354560ULL, "2.50 GB"},
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileSizeText(c.size), c.text) << c.size;

    PstDlgTempDir tmp;
    // The path overload measures the file on disk: 1500 / 1024 = 1.4648, cut to "1.46 KB". A path
    // that can't be measured as a file gives the text for zero and no exception.
    EXPECT_EQ(GetFileSizeText(tmp.File("a.pst", 1500)), "1.46 KB");
    EXPECT_EQ(GetFileSizeText(tmp.File("empty.pst", 0)), "0 Bytes");
    EXPECT_EQ(GetFileSizeText(tmp.dir / "missing.pst"), "0 Bytes");
    EXPECT_EQ(GetFileSizeText(tmp.dir), "0 Bytes");  // a folder is not a file
}

TEST(PstRecoveryDetails, NewPstTextsAndImportLink) {
    PstDlgTempDir tmp;
    EmailSession session;
    session.m_strPstBaseName = "enron";
    // Real files, because the dialog shows sizes read from disk: 3000 / 1024 = 2.9297 is cut to
    // "2.92 KB", and 2048 bytes are exactly "2.00 KB".
    session.pst.m_strPstSource = tmp.File("enron.pst", 3000).string();
    session.m_strPstOutputPath = tmp.File("Recovered enron.pst", 2048);
    mapi::PstExportCounts counts;
    // All seven counts differ, so a value shown beside the wrong label fails. The 9 distribution
    // lists have no row in the table below, and none of the six expected values includes them.
    counts.mails = 12;
    counts.tasks = 2;
    counts.contacts = 3;
    counts.notes = 4;
    counts.journals = 5;
    counts.appointments = 6;
    counts.distLists = 9;

    int helpContext = 0;
    // The hook writes to a local variable and is set globally, so it has to be cleared before the
    // test returns. The inner block ends the dialog's life before that happens.
    SetHelpHook([&](int id, const QString&) { helpContext = id; });
    {
        CRecoveryDetailsDlgPST dlg(session, counts);
        dlg.show();
        EXPECT_EQ(LabelText(&dlg, "1408"), "enron.pst have been recovered.");
        EXPECT_EQ(LabelText(&dlg, "1412"), "enron.pst");
        EXPECT_EQ(LabelText(&dlg, "1414"), "2.92 KB");
        EXPECT_EQ(LabelText(&dlg, "1413"), "Recovered enron.pst");
        EXPECT_EQ(LabelText(&dlg, "1415"), "2.00 KB");
        struct Count {
            const char* labelId;
            const char* label;
            const char* valueId;
            const char* value;
        };
        // Each value's control id is three above that of its label, such as 1416 and 1419. The
        // label texts are compared with their padding spaces, so changing the alignment in the
        // dialog breaks this table.
        for (const Count& c :
             {Count{"1416", "Emails       : ", "1419", "12"}, Count{"1417", "Tasks        : ", "1420", "2"},
              Count{"1418", "Contacts : ", "1421", "3"}, Count{"1422", "Notes :", "1425", "4"},
              Count{"1423", "Journals : ", "1426", "5"}, Count{"1424", "Calendar : ", "1427", "6"}}) {
            EXPECT_EQ(LabelText(&dlg, c.labelId), c.label);
            EXPECT_EQ(LabelText(&dlg, c.valueId), c.value) << c.valueId;
        }
        EXPECT_EQ(LabelText(&dlg, "1410"), "Import");
        SaveGrab(&dlg, "pst-recovery-details");
        Click(Ctl(&dlg, "1410"));
        // The Import link opens help by context number and doesn't close the dialog, which the
        // click on "2" does afterwards.
        EXPECT_EQ(helpContext, 150);
        Click(Ctl(&dlg, "2"));
        EXPECT_FALSE(dlg.isVisible());
    }
    SetHelpHook(nullptr);

    // A second save shows its own counts, not the sums of both; an output
    // path without a separator is shown whole, and a missing file as 0 Bytes.
    mapi::PstExportCounts second;
    second.mails = 1;
    // A relative path is resolved against the working directory, so the "0 Bytes" below holds as
    // long as no file of this name lies there.
    session.m_strPstOutputPath = "Recovered enron.pst";
    // This dialog is not shown before it's read: its labels are filled in by the constructor.
    CRecoveryDetailsDlgPST again(session, second);
    EXPECT_EQ(LabelText(&again, "1419"), "1");
    EXPECT_EQ(LabelText(&again, "1420"), "0");
    EXPECT_EQ(LabelText(&again, "1427"), "0");
    EXPECT_EQ(LabelText(&again, "1413"), "Recovered enron.pst");
    EXPECT_EQ(LabelText(&again, "1415"), "0 Bytes");
}

TEST(PstRecoveryDetails, EmlMsgTextsAndFolderLink) {
    struct Case {
        int kind;
        const char* result;
        const char* link;
    };
    // The dialog tells only EML apart; the PST_SAVE_NEW_PST row pins down that another kind gets
    // the .msg wording.
    const Case cases[] = {
        {pst::PST_SAVE_EML, "enron.pst have been recovered. and saved as .eml file(s).",
         "Click here to view saved .eml file(s)."},
        {pst::PST_SAVE_MSG, "enron.pst have been recovered. and saved as .msg file(s).",
         "Click here to view saved .msg file(s)."},
        {pst::PST_SAVE_NEW_PST, "enron.pst have been recovered. and saved as .msg file(s).",
         "Click here to view saved .msg file(s)."},
    };
    EmailSession session;
    session.m_strPstBaseName = "enron";
    QStringList opened;
    // Replaces the call that would open a file manager by one that records the folder. It captures
    // a local list and stays set for every later dialog, hence the reset at the end of the test.
    CRecoveryDetailsEmlMsg::SetFolderOpener([&](const QString& folder) { opened << folder; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Emptied for each case, so comparing the whole list below also proves that one click
        // opens the folder exactly once.
        opened.clear();
        // Spaces and parentheses in the name check that the folder reaches the opener unescaped
        // and unchanged.
        const fs::path folder = "/srv/out/Recovered eml(1 2 3)";
        CRecoveryDetailsEmlMsg dlg(session, c.kind, folder);
        dlg.show();
        EXPECT_EQ(LabelText(&dlg, "1408"), c.result);
        EXPECT_EQ(LabelText(&dlg, "1409"), c.link);
        if (c.kind == pst::PST_SAVE_EML) SaveGrab(&dlg, "pst-recovery-details-eml");
        Click(Ctl(&dlg, "1409"));
        EXPECT_EQ(opened, QStringList{QString::fromStdString(folder.string())});
        Click(Ctl(&dlg, "2"));
        EXPECT_FALSE(dlg.isVisible());
    }
    // Without a folder there is nothing to open.
    opened.clear();
    CRecoveryDetailsEmlMsg none(session, pst::PST_SAVE_MSG, fs::path());
    none.show();
    Click(Ctl(&none, "1409"));
    EXPECT_TRUE(opened.isEmpty());
    CRecoveryDetailsEmlMsg::SetFolderOpener(nullptr);
}

// How a save ended decides what the screen says: the outcome, the problem
// message (what failed and the count not saved), the details' result
// line and the program log lines.
TEST(PstSaveOutcomeTexts, Table) {
    const mapi::PstExportLogEntry lost{1, pst::PST_ITEM_MAIL, "Budget", "Inbox", "no file was written for the item"};
    // The line break must come out as a space, so an item's name can't start a log line of its
    // own; the "%s" must survive, which shows that names are not used as format strings.
    const mapi::PstExportLogEntry odd{2, pst::PST_ITEM_MAIL, "Line\nbreak %s", "Inbox", "refused"};
    struct Case {
        const char* name;
        bool started;
        std::string error;
        // Items not saved are failed plus notWritten: with 1 and 2 the texts say 3.
        int saved, failed, notWritten;
        std::vector<mapi::PstExportLogEntry> log;
        PstSaveOutcome outcome;
        QString problem;  // what failed and the counts (the items are the box's details)
        QString details;
        std::vector<std::string> logLines;
        // Last and with a default, so that rows without partly saved items can leave it out.
        int partly = 0;  // items saved in part
    };
    // An error decides the wording of the details even when items were saved. Without one, partly
    // saved items count among the saved: 5 saved with 2 in part reads "3 recovered, 2 partly
    // recovered". The outcome is Failed when nothing was saved but something went wrong, Partial
    // when some items were saved, and NothingToSave when all counts are zero without an error. The
    // log has the error or the totals first, then one line for each logged item.
    const std::vector<Case> cases = {
        {"all saved", true, "", 3, 0, 0, {}, PstSaveOutcome::Saved, "", "enron.pst have been recovered.", {}},
        {"nothing there",
         true,
         "",
         0,
         0,
         0,
         {},
         PstSaveOutcome::NothingToSave,
         "",
         "enron.pst have been recovered.",
         {}},
        {"the output cannot be made",
         true,
         "Cannot make the output folder: /x",
         0,
         0,
         0,
         {},
         PstSaveOutcome::Failed,
         "The deleted items could not be saved.\nCannot make the output folder: /x",
         "enron.pst: the save stopped early; the items counted here have been recovered.",
         {"Cannot make the output folder: /x"}},
        {"the source cannot be opened",
         false,
         "Cannot open the source file /s.pst: gone",
         0,
         0,
         0,
         {},
         PstSaveOutcome::Failed,
         "The deleted items could not be saved.\nCannot open the source file /s.pst: gone",
         "enron.pst: the save stopped early; the items counted here have been recovered.",
         {"Cannot open the source file /s.pst: gone"}},
        {"every item failed",
         true,
         "",
         0,
         2,
         0,
         {lost, odd},
         PstSaveOutcome::Failed,
         "The deleted items could not be saved.\nItems not saved: 2",
         "enron.pst: 0 recovered, 0 partly recovered, 2 not saved.",
         {"Items not saved: 2", "Not saved: Budget (folder Inbox): no file was written for the item",
          "Not saved: Line break %s (folder Inbox): refused"}},
        {"some failed, some not written",
         true,
         "",
         4,
         1,
         2,
         {lost, lost, lost},
         PstSaveOutcome::Partial,
         "Items not saved: 3",
         "enron.pst: 4 recovered, 0 partly recovered, 3 not saved.",
         {"Items not saved: 3", "Not saved: Budget (folder Inbox): no file was written for the item",
          "Not saved: Budget (folder Inbox): no file was written for the item",
          "Not saved: Budget (folder Inbox): no file was written for the item"}},
        {"some saved in part, one failed",
         true,
         "",
         5,
         1,
         0,
         {lost},
         PstSaveOutcome::Partial,
         "Items not saved: 1\nItems saved without part of what they hold: 2",
         "enron.pst: 3 recovered, 2 partly recovered, 1 not saved.",
         {"Items not saved: 1", "Items saved without part of what they hold: 2",
          "Not saved: Budget (folder Inbox): no file was written for the item"},
         2},
        {"stopped by an error after some",
         true,
         "The save stopped early: bad",
         2,
         0,
         0,
         {},
         PstSaveOutcome::Partial,
         "The save stopped early: bad",
         "enron.pst: the save stopped early; the items counted here have been recovered.",
         {"The save stopped early: bad"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mapi::PstExportResult result;
        result.started = c.started;
        result.error = c.error;
        // The whole saved count goes into one item kind, which is enough because these texts speak
        // of totals and not of kinds.
        result.counts.mails = c.saved;
        result.counts.failed = c.failed;
        result.counts.notWritten = c.notWritten;
        result.counts.partlySaved = c.partly;
        result.log = c.log;
        EXPECT_EQ(ClassifyPstSave(result), c.outcome);
        // The problem text is checked just for outcomes that have a problem; in the other rows the
        // empty string only fills the field.
        if (c.outcome == PstSaveOutcome::Failed || c.outcome == PstSaveOutcome::Partial) {
            EXPECT_EQ(PstSaveProblemText(result, true), c.problem);
        }
        EXPECT_EQ(PstDetailsResultText("enron", result), c.details);
        EXPECT_EQ(PstSaveProblemLogLines(result), c.logLines);
    }
    // Shown after the errors themselves: without them.
    mapi::PstExportResult failed;
    failed.error = "Cannot make the output folder: /x";
    EXPECT_EQ(PstSaveProblemText(failed, false), "The deleted items could not be saved.");
}

// A save that lacks many items: the box says that and how many above, and
// lists every item with its reason in a text that scrolls; nothing in the
// box is cut off (the last of many lines was shown in half before).
struct ShownBox {
    // How many boxes came up since the last reset; 0 proves that none did, which the texts alone
    // could not tell from an empty box.
    int shown = 0;
    QString text, details;
    int detailsRows = 0;
    bool scrolls = false;
    std::vector<test::CutText> cuts;
};
// InspectBox captures nothing, so it leaves its findings here. Tests assign {} before each box;
// otherwise a box without details would seem to have those of the one before.
ShownBox g_shownBox;
// Counts on across boxes and is never reset, so each box's screenshot gets its own name.
int g_boxGrabs = 0;

// Answers a message box in place of the user: shows it, records what can be seen, and returns IDOK
// so that the caller goes on.
int InspectBox(CMessageBox& box) {
    box.show();
    // Lets pending layout and paint events run first, as the scroll range and the text fit are
    // measured on the finished layout.
    QApplication::processEvents();
    ++g_shownBox.shown;
    g_shownBox.text = box.Text();
    if (auto* details = box.findChild<QPlainTextEdit*>(QStringLiteral("details")); details && details->isVisible()) {
        g_shownBox.details = details->toPlainText();
        // A block is one line of the text as given, so a long line that wraps on screen still
        // counts once.
        g_shownBox.detailsRows = details->document()->blockCount();
        // A scroll bar has a maximum above zero only when the text is taller than the space it's
        // shown in.
        g_shownBox.scrolls = details->verticalScrollBar()->maximum() > 0;
    }
    g_shownBox.cuts = test::FindCutTexts(&box);
    SaveGrab(&box, "pst-save-problems-" + std::to_string(++g_boxGrabs));
    return IDOK;
}

TEST(PstSaveOutcomeTexts, TheResultBoxListsEveryItemInAScrollingText) {
    mapi::PstExportResult result;
    result.started = true;
    result.counts.mails = 20;
    result.counts.failed = 3;
    result.counts.partlySaved = 12;
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        result.log.push_back({static_cast<uint64_t>(0x100 + i), pst::PST_ITEM_MAIL,
                              "Quarterly figures " + std::to_string(i), "Inbox", "no file was written for the item"});
        // The expected lines come from the same functions the program offers for them, so the
        // comparison below is about completeness and order, not wording.
        lines.push_back(PstNotSavedLine(result.log.back()));
    }
    for (int i = 0; i < 12; ++i) {
        result.partlySaved.push_back({static_cast<uint64_t>(0x200 + i), pst::PST_ITEM_MAIL,
                                      "Re: the budget meeting " + std::to_string(i), "Sent Items",
                                      "attachment \"figures-2026.xlsx\" could not be read"});
        // Appended after the items not saved, which is the order the box must keep: 3 + 12 = 15
        // lines.
        lines.push_back(PstPartlySavedLine(result.partlySaved.back()));
    }
    ASSERT_EQ(ClassifyPstSave(result), PstSaveOutcome::Partial);
    g_shownBox = {};
    // Has to be set before the box is opened, since otherwise it would wait for a user. It's
    // cleared right after, so that later boxes aren't inspected by accident.
    CMessageBox::SetAutoAnswer(&InspectBox);
    ShowPstSaveProblems(nullptr, result);
    CMessageBox::SetAutoAnswer(nullptr);
    EXPECT_EQ(g_shownBox.shown, 1);
    EXPECT_EQ(g_shownBox.text.toStdString(), "Items not saved: 3\nItems saved without part of what they hold: 12");
    QStringList expected;
    for (const std::string& line : lines) expected << QString::fromStdString(line);
    EXPECT_EQ(g_shownBox.details.toStdString(), expected.join(u'\n').toStdString()) << "every item, with its reason";
    EXPECT_EQ(g_shownBox.detailsRows, 15);
    EXPECT_TRUE(g_shownBox.scrolls) << "fifteen lines scroll in the box";
    EXPECT_TRUE(g_shownBox.cuts.empty()) << test::DescribeCutTexts(g_shownBox.cuts).toStdString();

    // Nothing saved: that is said first; a few items need no details.
    mapi::PstExportResult failed;
    failed.started = true;
    failed.counts.failed = 1;
    // A single logged item still appears in the details, as one line identical to the first of the
    // larger box.
    failed.log = {result.log[0]};
    g_shownBox = {};
    CMessageBox::SetAutoAnswer(&InspectBox);
    ShowPstSaveProblems(nullptr, failed);
    CMessageBox::SetAutoAnswer(nullptr);
    EXPECT_EQ(g_shownBox.text.toStdString(), "The deleted items could not be saved.\nItems not saved: 1");
    EXPECT_EQ(g_shownBox.details.toStdString(), lines[0]);
    EXPECT_TRUE(g_shownBox.cuts.empty()) << test::DescribeCutTexts(g_shownBox.cuts).toStdString();

    // A save stopped by an error after some items: the error was shown as
    // it came, and no empty box follows it.
    mapi::PstExportResult stopped;
    stopped.started = true;
    stopped.counts.mails = 2;
    stopped.error = "The save stopped early: bad";
    // With neither failed nor partly saved items, the error is the only thing to report, so the
    // function must return without opening a box.
    g_shownBox = {};
    CMessageBox::SetAutoAnswer(&InspectBox);
    ShowPstSaveProblems(nullptr, stopped);
    CMessageBox::SetAutoAnswer(nullptr);
    EXPECT_EQ(g_shownBox.shown, 0) << g_shownBox.text.toStdString();
}

// A partial save's result line replaces the usual one in both details dialogs.
TEST(PstRecoveryDetails, APartialSaveSaysSo) {
    EmailSession session;
    session.m_strPstBaseName = "enron";
    const QString partial = "enron.pst: 2 recovered, 1 partly recovered, 2 not saved.";
    // The counts are all zero here, so the numbers in the label can come only from the text passed
    // in, not from the counts.
    CRecoveryDetailsDlgPST pstDlg(session, mapi::PstExportCounts{}, nullptr, partial);
    EXPECT_EQ(LabelText(&pstDlg, "1408"), partial.toStdString());
    pstDlg.show();
    SaveGrab(&pstDlg, "pst-recovery-details-partial");
    CRecoveryDetailsEmlMsg emlDlg(session, pst::PST_SAVE_EML, "/srv/out", nullptr, partial);
    EXPECT_EQ(LabelText(&emlDlg, "1408"), partial.toStdString());
}

TEST(PstLogCopy, ProgramLines) {
    using Lines = std::vector<std::pair<std::string, bool>>;
    // The flag is true for this heading alone; every line taken from a log row carries false. The
    // heading comes first even when the log is empty.
    const std::pair<std::string, bool> heading{"Email Recovery Started", true};
    struct Case {
        const char* name;
        // The four strings of a row are label, count, value and status, in that order.
        std::vector<pst::LoginfoPST> log;
        Lines lines;
    };
    // Row 0 is skipped, hence the empty first row in the later cases. A row gives label and value
    // joined without a separator, then "Attachment(s):" with the count, then the status, leaving
    // out an empty count or status. If the label or value is empty, the whole row is dropped,
    // count and status included. Each control character becomes one space, so "\r\n" leaves two.
    // "Re\x01" is split from "covered" because the c would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"empty log", {}, {heading}},
        {"row 0 only", {{"Source file location", "3", "/x.pst", "Recovered"}}, {heading}},
        {"label and value, count, status",
         {{}, {"Source file location", "", "/x.pst", ""}, {"Message (Mail item)", "2", "Hello", "Recovered"}},
         {heading,
          {"Source file location/x.pst", false},
          {"Message (Mail item)Hello", false},
          {"Attachment(s):\t\t2", false},
          {"Recovered", false}}},
        {"empty label or value adds nothing",
         {{}, {"", "4", "value", "Recovered"}, {"Folder", "4", "", "Recovered"}, {"Folder", "", "Inbox", ""}},
         {heading,
          {"Folder"
           "Inbox",
           false}}},
        {"line breaks of recovered names stay on one line",
         {{},
          {"Scan started on:\t\t", "", "Mon\r\nFake line",
           "Re\x01"
           "covered"}},
         {heading, {"Scan started on:\t\tMon  Fake line", false}, {"Re covered", false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(PstLogProgramLines(c.log), c.lines) << c.name;
}

}  // namespace
}  // namespace morvane
