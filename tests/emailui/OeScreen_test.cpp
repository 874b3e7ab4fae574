// The Outlook Express recovery screen, offscreen, over generated folder
// files with deleted mails: the scan's tree, list and log, the preview with
// its attachments, the check boxes of rows and file, saving as EML files and
// into a new message store (with the temporary identity in the registry),
// Stop, Close and Back, the key filter, and the pieces behind them (the
// mail-date parser, the log's size text, the save options dialog).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "DbxGen.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "dbx/DbxEngine.h"
#include "gui/email/EmailRecovery.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/OeModels.h"
#include "gui/email/OeSaveDialog.h"
#include "gui/email/OeWorker.h"
#include "gui/email/OutlookExpressScreen.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/XBitmapButton.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;
using dbx::test::DbxGen;

// Stands for the user's own identity in the registry. The store save test checks that it is
// current again after the temporary one.
constexpr const char* kUserIdentity = "{11111111-2222-3333-4444-555555555555}";

// Gives a text of the string table as a QString, so that boxes can be compared with the table and
// not with copies of its wording.
QString Text(unsigned id) { return QString::fromStdString(LoadString(id)); }

// A deleted message of the generated folder file (the carver reads it back
// from "rn-Path" on, as from a message whose first bytes were lost).
std::string OeMail(int i, const std::string& subject, const std::string& date, bool attachments) {
    std::string t = "rn-Path: <p@x>\r\nFrom: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                    "@example.org>\r\nTo: r@example.org\r\nSubject: " + subject + "\r\nDate: " + date +
                    "\r\nMIME-Version: 1.0\r\n";
    if (!attachments) return t + "Content-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n";
    // The first part is the HTML body. It carries a picture from the network and a script, and the
    // preview test checks that neither takes effect.
    t += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    t += "--b1\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>attached</b></p>"
         "<img src=\"http://example.org/x.png\"><script>alert(1)</script>\r\n";
    t += "--b1\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
         "filename=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8gbm90ZXM=\r\n";
    // The attachment's file name holds "../../". A copy written under that name as it stands would
    // land outside the preview folder, so the preview has to cut it down to evil.bin.
    t += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"../../evil.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n";
    return t + "--b1--\r\n";
}

// Three deleted mails (the second with two attachments, over two blocks)
// and, with `extra`, that many more one-block mails.
fs::path MakeMailbox(const fs::path& dir, int extra = 0) {
    DbxGen gen;
    // The dates are out of order on purpose for the sort test: Lunch is 12 March, Report 11 March
    // and agenda 13 March. In the file the order is Lunch, Report, agenda, which is also the order
    // of the rows after a scan.
    gen.Free(OeMail(0, "Lunch", "Tue, 12 Mar 2013 10:20:30 +0100", false), {DbxGen::Slot(0)});
    gen.Free(OeMail(1, "Report", "Mon, 11 Mar 2013 09:00:00 +0000", true), {DbxGen::Slot(1), DbxGen::Slot(2)});
    gen.Free(OeMail(2, "agenda", "Wed, 13 Mar 2013 08:00:00 -0500", false), {DbxGen::Slot(3)});
    for (int i = 0; i < extra; ++i) {
        // The three fixed mails use the numbers 0 to 2 but the slots 0 to 3, because Report takes
        // two. The extra mails therefore start at number 3 and slot 4: i = 0 becomes mail 3 in
        // slot 4.
        gen.Free(OeMail(3 + i, "More " + std::to_string(i), "Thu, 14 Mar 2013 08:00:00 +0000", false),
                 {DbxGen::Slot(static_cast<uint32_t>(4 + i))});
    }
    const fs::path file = dir / "Inbox.dbx";
    gen.Save(file.string());
    return file;
}

// A private registry store for the test's lifetime.
struct OeTempRegistry {
    // Makes the store the default one for as long as this object lives. The screen and its worker
    // then read and write the test's registry file through RegistryStore::Default().
    explicit OeTempRegistry(const fs::path& file) : store(std::make_shared<RegistryStore>(file)) {
        RegistryStore::SetDefault(store);
    }
    // Takes the store out of the default place. The member declared below still holds it until
    // this object is gone.
    ~OeTempRegistry() { RegistryStore::SetDefault(nullptr); }
    std::shared_ptr<RegistryStore> store;
};

// One screen over a generated mailbox, with its own session, temp folder
// and registry; boxes are answered with `answer`.
struct OeScreenRun {
    // The order of the members matters. tmp is destroyed last, after the registry and the screen
    // that use files in it, and session is declared before the screen, which is given it and must
    // not outlive it.
    TempDir tmp;
    OeTempRegistry registry{tmp.path() / "registry.ini"};
    EmailSession session;
    fs::path mailbox;
    std::unique_ptr<MessageRecorder> boxes;
    std::unique_ptr<COutlookExpressDlg> screen;
    std::vector<QString> opened;

    // Prepares everything the screen will need and makes the screen last, because the scan and its
    // boxes start with it. The recorder has to be there by then: a missing file already brings up
    // a box while the screen is being opened. A hold for the worker must be set before this object
    // is made.
    explicit OeScreenRun(int answer = IDYES, int extra = 0, bool missing = false) {
        mailbox = MakeMailbox(tmp.path(), extra);
        // The session still gets the path of the removed file, so the screen meets a file that was
        // chosen and has since disappeared.
        if (missing) fs::remove(mailbox);
        session.m_arrDbxFiles.push_back({"Inbox.dbx", mailbox});
        session.m_strEmailTempFolder = tmp.path() / "VornOETemp";
        fs::create_directories(session.m_strEmailTempFolder);
        boxes = std::make_unique<MessageRecorder>(answer);
        // Notes what the screen would hand to the desktop to open, so tests can check the paths
        // and no other program is started.
        SetOeOpenHook([this](const QString& path) { opened.push_back(path); });
        screen = std::make_unique<COutlookExpressDlg>(TheApp(), session);
        screen->show();
    }
    ~OeScreenRun() {
        // The screen goes first, while the recorder, the session and the hooks it may call are
        // still in place. The open hook holds a pointer to this object, so it has to be cleared
        // before the object is gone.
        screen.reset();
        SetOeOpenHook(nullptr);
        SetFolderHook(nullptr);
        // The hold and the store maker belong to the class and not to one worker. Left set, they
        // would stop or change the worker of the next test.
        CProgressThread::SetHoldAtRow(-1);
        CProgressThread::SetStoreMaker(nullptr);
        CScreenNavigator::Instance().Reset();
    }
    bool WaitIdle() {
        // Runs the event loop until the worker has ended, which covers a scan as well as a save.
        // The result is false when that does not happen in time, so callers wrap it in
        // ASSERT_TRUE.
        return RunUntil([this] { return !screen->WorkerRunning(); });
    }
    template <class T = QWidget>
    T* Control(int id) const {
        // The controls carry their numeric id as object name. The result is null when there is no
        // such control or when it is not of type T, and callers use it unchecked, so the id and
        // the type have to match.
        return screen->findChild<T*>(QString::number(id));
    }
    // click() on a disabled button does nothing. A test that depends on the click should know that
    // the button is enabled.
    void Click(int id) const { Control<QAbstractButton>(id)->click(); }
    QTableView* List() const { return Control<QTableView>(IDC_OE_MAIL_LIST); }
    QTreeWidget* Tree() const { return Control<QTreeWidget>(IDC_OE_TREE); }
    // Returns the row as it is shown now, or -1 when the subject is not listed. Sorting moves the
    // rows, so a row number must be asked for again afterwards.
    int RowOfSubject(const QString& subject) const {
        for (int r = 0; r < screen->MailModel()->Count(); ++r) {
            if (screen->MailModel()->Row(r).subject == subject) return r;
        }
        return -1;
    }
    // Goes through setData with the check state role, the way a click in the view does. The model
    // then announces a change made by the user, which the file's box in the tree and the Save
    // button follow.
    void SetRowChecked(int row, bool checked) const {
        OeMailListModel* m = screen->MailModel();
        m->setData(m->index(row, OE_COL_CHECK), checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
    std::vector<std::string> LogLabels() const {
        std::vector<std::string> labels;
        for (const Loginfo& row : screen->Log()) labels.push_back(row.label);
        return labels;
    }
};

// Answers the save options dialog once it is shown: chooses dest with
// "...", picks the kind and presses OK (or Cancel).
void AnswerSaveDialog(const fs::path& dest, bool toStore, bool ok = true) {
    // dest is copied into the hook, because the hook is called after this function has returned.
    // It stays set until someone clears it: OeScreenRun does so in its destructor, and tests
    // without it call SetFolderHook(nullptr).
    SetFolderHook([dest](QWidget*, const QString&, const QString&) { return QString::fromStdString(dest.string()); });
    // The save dialog is modal, so the click on Save does not return while it is open. The timer
    // is therefore started before that click and fires inside the dialog's own event loop. It is
    // made on the heap because it has to outlive this function, and it deletes itself once the
    // dialog has been answered.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, toStore, ok] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<CSaveFileDlg*>(w);
            // Until the dialog is on screen, a tick finds nothing and the timer tries again 10 ms
            // later.
            if (!dlg || !dlg->isVisible()) continue;
            // Stopped before the buttons are pressed, so that an event loop run by those clicks
            // cannot start a second answer.
            timer->stop();
            timer->deleteLater();
            SaveGrab(dlg, "oe-save-options");
            // Browse comes first, because OK stays disabled until a folder has been chosen.
            dlg->findChild<QPushButton*>(QString::number(IDC_OESAVE_BROWSE))->click();
            (toStore ? dlg->m_radioDbx : dlg->m_radioEml)->setChecked(true);
            dlg->findChild<QPushButton*>(QString::number(ok ? IDOK : IDCANCEL))->click();
            return;
        }
    });
    timer->start(10);
}

std::vector<fs::path> FilesWithExtension(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> files;
    // The directory iterator throws on a missing folder. With this check, such a folder gives an
    // empty list.
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // ext is compared exactly, with its dot and its letter case: ".eml" does not find "A.EML".
        // The order of the result is that of the file system, so callers compare counts or sorted
        // sets.
        if (e.is_regular_file() && e.path().extension() == ext) files.push_back(e.path());
    }
    return files;
}

// Puts the path in single quotes for the shell. A quote inside it closes the text, adds an escaped
// quote and opens the text again: it's becomes 'it'\''s'. Spaces and dollar signs need no care
// inside single quotes.
std::string Quoted(const fs::path& p) {
    std::string q = "'";
    for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The subjects of EML files as Python's email package reads them (one run).
std::multiset<std::string> PythonSubjects(const std::vector<fs::path>& files) {
    std::string command =
        "python3 -c 'import sys, email, email.policy\n"
        "for f in sys.argv[1:]:\n"
        "    print(email.message_from_binary_file(open(f, \"rb\"), policy=email.policy.default)[\"subject\"])'";
    // All files go to one python3 process as arguments, and it prints one subject per line.
    // Callers check with HaveTool first whether python3 is present.
    for (const fs::path& f : files) command += " " + Quoted(f);
    const CommandRun run = RunShell(command);
    EXPECT_EQ(run.status, 0) << run.output;
    std::multiset<std::string> subjects;
    size_t start = 0;
    // Splits the output at the line ends. For "a\nb\n" it takes a and b, and start then equals the
    // size, so no empty subject is added. A last line without a line end is taken up to the end of
    // the text.
    while (start < run.output.size()) {
        const size_t end = run.output.find('\n', start);
        subjects.insert(run.output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return subjects;
}

// ---- the pieces ----------------------------------------------------------------

TEST(OeMailDate, ParsesTheClockTimeAsWritten) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: no date
    };
    // The zone at the end is ignored: +0100 shows the same 10:20:30. Seconds may be missing and
    // become 00, and the weekday may be missing, since the output works it out from the date.
    // Two-digit years split into 07 for 2007 and 99 for 1999. Days and hours outside the calendar
    // give no date: 2013 has no 29 February and no day has an hour 25.
    const Case cases[] = {
        {"Tue, 12 Mar 2013 10:20:30", "Tuesday, March 12, 2013 10:20:30"},
        {"Tue, 12 Mar 2013 10:20:30 +0100", "Tuesday, March 12, 2013 10:20:30"},
        {"1 January 07 23:05", "Monday, January 1, 2007 23:05:00"},
        {"29 Feb 2012 00:00:00", "Wednesday, February 29, 2012 00:00:00"},
        {"Fri, 31 Dec 99 12:00:00 GMT", "Friday, December 31, 1999 12:00:00"},
        {"29 Feb 2013 00:00:00", nullptr},
        {"12 Foo 2013 10:20:30", nullptr},
        {"12 Mar 2013 25:00:00", nullptr},
        {"", nullptr},
        {"Tue, 123 Mar 2013 10:20:30", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = ParseMailDate(c.text);
        // Checked before the value is used, so that a text wrongly taken as no date is not
        // compared further.
        ASSERT_EQ(t.has_value(), c.shown != nullptr);
        if (t) {
            EXPECT_EQ(FormatLongDateTime(*t), c.shown);
        }
    }
    // The same clock time whatever the time zone of the machine.
    const char* oldTz = std::getenv("TZ");
    // The text is copied, because setenv may change the memory that getenv pointed to. oldTz
    // itself is used later just to tell whether the variable was set.
    const std::string saved = oldTz ? oldTz : "";
    std::vector<std::string> shown;
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        shown.push_back(FormatLongDateTime(*ParseMailDate("Tue, 12 Mar 2013 10:20:30")));
    }
    // Puts the old zone back, or removes the variable if there was none. The tzset that follows
    // makes the C library read it again.
    if (oldTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(shown, std::vector<std::string>(3, "Tuesday, March 12, 2013 10:20:30"));
}

TEST(OeLog, SizeTextCutsAfterTwoDecimals) {
    // The unit changes at each power of 1024, on both sides of which the table has a value.
    // 1048575 / 1024 is 1023.999 and is cut to 1023.99, where rounding would give 1024.00(KB). The
    // last value is 5 times 2 to the 30th before it is halved, which needs the 64-bit type.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0(Bytes)"},          {1023, "1023(Bytes)"}, {1024, "1.00(KB)"},       {1536, "1.50(KB)"},
        {1048575, "1023.99(KB)"}, {1048576, "1.00(MB)"}, {1ull << 30, "1.00(GB)"}, {(1ull << 30) * 5 / 2, "2.50(GB)"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(DbxLogSizeText(bytes), text) << bytes;
}

TEST(OeIdentity, TemporaryIdIsAnUpperCaseGuidInBraces) {
    const std::string a = MakeTempIdentityId();
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(a.size(), 38u);
    EXPECT_TRUE(std::regex_match(a, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << a;
    EXPECT_NE(a, MakeTempIdentityId());
    // A null text is refused with an error code instead of being written.
    EXPECT_EQ(WriteRegistryString(HKEY_CURRENT_USER, "Identities", "x", nullptr), kOeErrorInvalidData);
}

TEST(OeMailList, SortsByParsedDateAndByTextWithoutCase) {
    OeMailListModel model;
    std::vector<dbx::DbxMailEntry> entries(3);
    const char* from[] = {"bob", "Alice", "carol"};
    const char* date[] = {"Tue, 12 Mar 2013 10:20:30", "Mon, 1 Apr 2013 09:00:00", "Wed, 2 Jan 2013 08:00:00"};
    for (int i = 0; i < 3; ++i) {
        entries[static_cast<size_t>(i)].pszFrom = from[i];
        entries[static_cast<size_t>(i)].pszDate = date[i];
        // nIndex stores the position in the entries list. Row(r).entryIndex gives it back after a
        // sort, which is how the expected orders below are written.
        entries[static_cast<size_t>(i)].nIndex = i;
    }
    model.SetEntries(entries);
    auto order = [&model] {
        std::vector<int> v;
        for (int r = 0; r < model.Count(); ++r) v.push_back(model.Row(r).entryIndex);
        return v;
    };
    model.sort(OE_COL_DATE, Qt::AscendingOrder);
    // By time the entries run 2 January, 12 March, 1 April, which is 2, 0, 1. Sorted as text,
    // "Mon" would come before "Tue" and "Wed" and give 1, 0, 2.
    EXPECT_EQ(order(), (std::vector<int>{2, 0, 1}));  // by time, not by the text
    model.sort(OE_COL_FROM, Qt::AscendingOrder);
    EXPECT_EQ(order(), (std::vector<int>{1, 0, 2}));
    model.sort(OE_COL_FROM, Qt::DescendingOrder);
    EXPECT_EQ(order(), (std::vector<int>{2, 0, 1}));
    // After the descending sort by sender the first row is carol, entry 2, so its date is shown
    // there. The cell shows the long form and not the text of the mail.
    EXPECT_EQ(model.data(model.index(0, OE_COL_DATE)).toString(),
              QStringLiteral("Wednesday, January 2, 2013 08:00:00"));
}

TEST(OeMailList, WholeListTicksInOneChange) {
    OeMailListModel model;
    std::vector<dbx::DbxMailEntry> entries(50000);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].nIndex = static_cast<int>(i);
    model.SetEntries(entries);
    // Counts the signals that views react to. One signal for the whole list keeps a change of
    // 50,000 rows to one update, where a signal per row would mean 50,000.
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy userChanges(&model, &OeMailListModel::RowCheckChanged);
    model.SetAllChecked(false);
    EXPECT_EQ(model.CheckedCount(), 0);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(userChanges.count(), 0);  // not a user's click on each row
    // A single box goes through setData and counts as the user's own change, unlike SetAllChecked
    // above. The row number is passed along: 49999, the last of the 50,000.
    model.setData(model.index(49999, OE_COL_CHECK), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(model.CheckedCount(), 1);
    ASSERT_EQ(userChanges.count(), 1);
    EXPECT_EQ(userChanges.at(0).at(0).toInt(), 49999);
}

TEST(OeSaveOptions, OkNeedsAFolderAndMakesTheDatedOutputFolder) {
    TempDir tmp;
    SetFolderHook(
        [&tmp](QWidget*, const QString&, const QString&) { return QString::fromStdString(tmp.path().string()); });
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The clock is fixed so that the name of the dated folder is known beforehand. The zone was
    // set to UTC just above, because the name is made from local time.
    CSaveFileDlg::SetClock([] { return std::time_t{1386921328}; });  // 2013-12-13 07:55:28 UTC
    OeSaveOptions options;
    {
        CSaveFileDlg dlg(options);
        // OK is disabled while no folder has been chosen, so the dialog cannot end with IDOK and
        // an empty path.
        EXPECT_FALSE(dlg.m_btnOk->isEnabled());
        EXPECT_TRUE(dlg.m_radioEml->isChecked());
        EXPECT_TRUE(dlg.m_radioDbx->isEnabled());
        EXPECT_TRUE(dlg.m_vistaNote->isHidden());
        dlg.m_btnBrowse->click();
        EXPECT_TRUE(dlg.m_btnOk->isEnabled());
        // The path gets a slash at its end, so that names can simply be added to it.
        EXPECT_EQ(dlg.m_editPath->text().toStdString(), tmp.path().string() + "/");
        dlg.m_radioDbx->setChecked(true);
        dlg.m_btnOk->click();
        EXPECT_EQ(dlg.result(), IDOK);
    }
    // The chosen folder is not used directly: the dialog makes a new one in it, named after the
    // time. The time is written with dots, 07.55.28, because colons are not allowed in Windows
    // file names.
    const std::string expected = tmp.path().string() + "/Recovered File(13-Dec-2013 07.55.28)/";
    EXPECT_EQ(options.outputFolder, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // 1 stands for saving into a message store, the choice of the second radio button.
    EXPECT_EQ(options.toStoreChoice, 1);
    EXPECT_EQ(options.confirmed, 1);
    // Cancel after a browse: no folder made, nothing confirmed.
    CSaveFileDlg::SetClock([] { return std::time_t{1386921329}; });
    {
        CSaveFileDlg dlg(options);
        // Making the dialog sets confirmed back to 0, although the options still hold 1 from the
        // first round. A dialog closed in any way other than OK then leaves no old confirmation
        // behind.
        EXPECT_EQ(options.confirmed, 0);
        dlg.m_btnBrowse->click();
        dlg.m_btnCancel->click();
    }
    EXPECT_EQ(options.confirmed, 0);
    EXPECT_FALSE(fs::exists(tmp.path() / "Recovered File(13-Dec-2013 07.55.29)"));
    // The clock and the folder hook are shared by all dialogs of the program, so both are taken
    // back here.
    CSaveFileDlg::SetClock(nullptr);
    SetFolderHook(nullptr);
    ::unsetenv("TZ");
    ::tzset();
}

// The path field takes no typing and looks it: it has the dialog's face
// colour, not the white of a field that can be typed in.
TEST(OeSaveOptions, PathFieldLooksReadOnly) {
    OeSaveOptions options;
    CSaveFileDlg dlg(options);
    dlg.show();
    // A second field that can be typed in, of the same size and 4 pixels below the path field, to
    // compare the two looks. It belongs to the dialog, which deletes it.
    auto* typable = new QLineEdit(&dlg);
    typable->setGeometry(dlg.m_editPath->geometry().translated(0, dlg.m_editPath->height() + 4));
    typable->show();
    dlg.m_editPath->setFocus();
    QTest::keyClicks(dlg.m_editPath, "typed");
    EXPECT_TRUE(dlg.m_editPath->text().isEmpty());
    SaveGrab(&dlg, "oe-save-options-path");
    // Takes the colour 8 pixels from the right edge at half height. Both fields are empty, so this
    // point shows the background and no text or frame.
    auto inside = [](QWidget* w) {
        const QImage image = w->grab().toImage();
        return image.pixelColor(image.width() - 8, image.height() / 2);
    };
    EXPECT_NE(inside(dlg.m_editPath), inside(typable));
    EXPECT_EQ(inside(dlg.m_editPath), dlg.palette().color(QPalette::Window));
}

// ---- the screen ----------------------------------------------------------------

TEST(OeScreen, ScanFillsTreeListAndRecoveryLog) {
    // The session names one mailbox with three deleted mails, and the boxes are answered with Yes.
    // Showing the screen starts the scan by itself.
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    SaveGrab(&s, "oe-scanned");
    ASSERT_EQ(run.Tree()->topLevelItemCount(), 1);
    // The number in brackets is the count of deleted mails found. Report fills two blocks but
    // counts as one mail.
    EXPECT_EQ(run.Tree()->topLevelItem(0)->text(0), QStringLiteral("Inbox.dbx (3)"));
    EXPECT_TRUE(run.Tree()->topLevelItem(0)->font(0).bold());
    EXPECT_EQ(run.Tree()->topLevelItem(0)->checkState(0), Qt::Checked);
    ASSERT_EQ(s.MailModel()->Count(), 3);
    // The scan ticks all that it finds, so Save is ready without a click.
    EXPECT_EQ(s.MailModel()->CheckedCount(), 3);
    const QModelIndex dateCell = s.MailModel()->index(0, OE_COL_DATE);
    EXPECT_EQ(s.MailModel()->data(dateCell).toString(), QStringLiteral("Tuesday, March 12, 2013 10:20:30"));
    EXPECT_EQ(s.MailModel()->data(s.MailModel()->index(0, OE_COL_FROM)).toString(),
              QStringLiteral("Sender 0 <s0@example.org>"));
    EXPECT_TRUE(s.MailModel()->Row(1).attachment);
    EXPECT_EQ(run.boxes->texts, QStringList{Text(IDS_DBX_SCANNED)});

    const std::string recovering = "Recovering Mail: \t\t";
    // The log has nine rows: a line of 89 hyphens, file, size and start time, one row per mail,
    // then the end time and the final line. The checks below use these positions: 1 is the file, 2
    // its size and 4 the first mail.
    const std::vector<std::string> labels = {std::string(89, '-'),
                                             LoadString(IDS_REPORT_SOURCE_FILE),
                                             LoadString(IDS_REPORT_FILE_SIZE),
                                             LoadString(IDS_REPORT_SCAN_STARTED),
                                             recovering,
                                             recovering,
                                             recovering,
                                             LoadString(IDS_REPORT_SCAN_COMPLETED),
                                             LoadString(IDS_PROCESS_COMPLETED)};
    EXPECT_EQ(run.LogLabels(), labels);
    EXPECT_EQ(s.Log()[1].value, run.mailbox.string());
    // The size goes through the same function as in the program, so the check follows the file and
    // not a number written here.
    EXPECT_EQ(s.Log()[2].value, DbxLogSizeText(fs::file_size(run.mailbox)));
    EXPECT_EQ(s.Log()[4].value, "Lunch");
    EXPECT_EQ(s.Log()[4].status, LoadString(IDS_LOG_RECOVERED));
    EXPECT_EQ(s.m_nLogRows, 9);

    // Idle after the scan: Save, Back and "X" usable; Stop and the bar gone.
    EXPECT_TRUE(run.Control(IDC_OE_SAVE)->isEnabled());
    EXPECT_TRUE(run.Control(IDC_OE_BACK)->isEnabled());
    EXPECT_TRUE(run.Control(IDC_OE_CLOSE)->isEnabled());
    EXPECT_FALSE(run.Control(IDC_OE_MAXIMIZE)->isEnabled());
    EXPECT_TRUE(run.Control(IDC_OE_STOP)->isHidden());
    EXPECT_TRUE(run.Control(IDC_OE_PROGRESS)->isHidden());
    // The program log got the run.
    const std::string log = TheApp().State().m_log.LogText();
    EXPECT_NE(log.find("Email Recovery Started"), std::string::npos);
    EXPECT_NE(log.find(LoadString(IDS_REPORT_SOURCE_FILE) + run.mailbox.string()), std::string::npos);
}

TEST(OeScreen, PreviewShowsHeadersBodyAndAttachmentCopies) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    const fs::path folder = s.PreviewFolder();
    // The first message is previewed after the scan.
    EXPECT_EQ(run.Control<QLabel>(IDC_OE_VALUE_SUBJECT)->text(), QStringLiteral("Lunch"));
    EXPECT_TRUE(run.Control(IDC_OE_ATTACH_LIST)->isHidden());
    // A copy and not a reference, because the screen puts the path of the next preview into the
    // same member.
    const std::string firstEml = s.m_strPreviewEml;
    ASSERT_TRUE(fs::exists(firstEml));

    const int row = run.RowOfSubject(QStringLiteral("Report"));
    ASSERT_GE(row, 0);
    // Making a row current is enough to preview it, and a click or an arrow key ends up here too.
    // The preview is complete when this call returns, so the checks need no waiting.
    run.List()->setCurrentIndex(s.MailModel()->index(row, OE_COL_FROM));
    SaveGrab(&s, "oe-preview-attachments");
    EXPECT_FALSE(fs::exists(firstEml));  // the earlier preview is gone
    EXPECT_EQ(run.Control<QLabel>(IDC_OE_VALUE_FROM)->text(), QStringLiteral("Sender 1 <s1@example.org>"));
    EXPECT_EQ(run.Control<QLabel>(IDC_OE_VALUE_SUBJECT)->text(), QStringLiteral("Report"));
    auto* attachments = run.Control<QListWidget>(IDC_OE_ATTACH_LIST);
    ASSERT_FALSE(attachments->isHidden());
    ASSERT_EQ(attachments->count(), 2);
    EXPECT_FALSE(run.Control(IDC_OE_LABEL_ATTACH)->isHidden());
    // The folder is read as a set of plain names, since other files of the preview may be in it as
    // well.
    std::set<std::string> inFolder;
    for (const auto& e : fs::directory_iterator(folder)) inFolder.insert(e.path().filename().string());
    EXPECT_TRUE(inFolder.count("notes.txt"));
    EXPECT_TRUE(inFolder.count("evil.bin"));  // a base name, inside the folder
    EXPECT_FALSE(fs::exists(run.tmp.path() / "evil.bin"));
    // The page is read as plain text: the words of the HTML body are there, and the script's text
    // is not.
    const QString page = run.Control<QTextBrowser>(IDC_OE_BROWSER)->toPlainText();
    EXPECT_TRUE(page.contains(QStringLiteral("Hello attached")));
    EXPECT_FALSE(page.contains(QStringLiteral("alert")));
    // The browser loads nothing from outside the folder.
    auto* browser = run.Control<COePreviewBrowser>(IDC_OE_BROWSER);
    // The browser is asked directly for three resources. A network address and a file elsewhere on
    // the disk must give nothing, while a name relative to the preview folder is loaded. If the
    // first two were allowed, a mail could fetch outside content just by being shown.
    EXPECT_FALSE(browser->loadResource(QTextDocument::ImageResource, QUrl("http://example.org/x.png")).isValid());
    EXPECT_FALSE(browser->loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile("/etc/passwd")).isValid());
    EXPECT_TRUE(browser->loadResource(QTextDocument::ImageResource, QUrl("notes.txt")).isValid());

    // Double-click asks, then opens the saved copy; No opens nothing.
    run.boxes->answer = IDNO;
    // The signal is sent by hand, which runs the same slot as a double-click without needing the
    // item's position on screen.
    emit attachments->itemDoubleClicked(attachments->item(0));
    EXPECT_TRUE(run.opened.empty());
    run.boxes->answer = IDYES;
    emit attachments->itemDoubleClicked(attachments->item(0));
    ASSERT_EQ(run.opened.size(), 1u);
    // What is opened is the copy in the preview folder. That copy is deleted when another message
    // is shown, as the next step checks.
    EXPECT_EQ(fs::path(run.opened[0].toStdString()).parent_path(), folder);

    // Another message: the copies go with the preview.
    run.List()->setCurrentIndex(s.MailModel()->index(run.RowOfSubject(QStringLiteral("agenda")), OE_COL_FROM));
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(run.Control(IDC_OE_ATTACH_LIST)->isHidden());
}

TEST(OeScreen, RowAndFileChecksFollowEachOther) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    QTreeWidgetItem* file = run.Tree()->topLevelItem(0);
    auto* save = run.Control<CXBitmapButton>(IDC_OE_SAVE);

    // Ticks are kept in three places that have to agree: the rows of the list model, the entries
    // of the file and the file's box in the tree. One of three rows unticked gives the middle
    // state in the tree.
    run.SetRowChecked(0, false);
    SaveGrab(&s, "oe-partial");
    EXPECT_EQ(file->checkState(0), Qt::PartiallyChecked);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(s.Files()[0].m_vecEntries[0].bChecked);
    run.SetRowChecked(1, false);
    run.SetRowChecked(2, false);
    EXPECT_EQ(file->checkState(0), Qt::Unchecked);
    EXPECT_FALSE(save->isEnabled());
    // State 3 goes with the disabled button here, so the bitmap button has to change its picture
    // along with its enabled flag.
    EXPECT_EQ(save->State(), 3);
    run.SetRowChecked(1, true);
    EXPECT_EQ(file->checkState(0), Qt::PartiallyChecked);

    // The file's check box: partly checked becomes checked with every row.
    file->setCheckState(0, Qt::Checked);
    EXPECT_EQ(s.MailModel()->CheckedCount(), 3);
    // The entries are what a save reads, so a change of the file's box must reach them and not
    // just the rows on screen.
    for (const dbx::DbxMailEntry& e : s.Files()[0].m_vecEntries) EXPECT_TRUE(e.bChecked);
    EXPECT_TRUE(save->isEnabled());
    file->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(s.MailModel()->CheckedCount(), 0);
    for (const dbx::DbxMailEntry& e : s.Files()[0].m_vecEntries) EXPECT_FALSE(e.bChecked);
    EXPECT_FALSE(save->isEnabled());

    // Sorted by Date (a click on its header): a row's check box still
    // belongs to its own message.
    file->setCheckState(0, Qt::Checked);
    // Calling the signal stands for a click on the header. By date the rows become Report, Lunch,
    // agenda, so row 0 is now entry 1 of the file.
    run.List()->horizontalHeader()->sectionClicked(OE_COL_DATE);
    EXPECT_EQ(s.MailModel()->Row(0).subject, QStringLiteral("Report"));  // 11 March first
    run.SetRowChecked(0, false);
    // Entry 1 lost its tick and entry 0 kept it. If the row number were used as the entry number
    // after a sort, the tick would be taken from Lunch, and the wrong mail would be left out of
    // the save.
    EXPECT_FALSE(s.Files()[0].m_vecEntries[1].bChecked);
    EXPECT_TRUE(s.Files()[0].m_vecEntries[0].bChecked);
    run.List()->horizontalHeader()->sectionClicked(OE_COL_DATE);
    // A second click on the same header turns the order round, which puts agenda of 13 March on
    // top.
    EXPECT_EQ(s.MailModel()->Row(0).subject, QStringLiteral("agenda"));
    EXPECT_TRUE(run.List()->horizontalHeader()->isSortIndicatorShown());
    run.List()->horizontalHeader()->sectionClicked(OE_COL_ATTACH);
    // The attachment column does not sort. A click on it removes the arrow from the header.
    EXPECT_FALSE(run.List()->horizontalHeader()->isSortIndicatorShown());
    file->setCheckState(0, Qt::Unchecked);

    // Save with nothing ticked asks for a file and opens no dialog.
    run.boxes->texts.clear();
    // Called directly, because the button is disabled while nothing is ticked. No answer for the
    // save dialog has been prepared, and the box with the request is all that may appear.
    s.OnSave();
    EXPECT_EQ(run.boxes->texts, QStringList{Text(IDS_SELECT_DBX_TO_SAVE)});
}

TEST(OeScreen, SaveAsEmlWritesTheTickedMails) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    // One mail is unticked, so the two files expected below show that the save follows the ticks
    // and not the whole list.
    run.SetRowChecked(run.RowOfSubject(QStringLiteral("Lunch")), false);
    const fs::path dest = run.tmp.path() / "dest";
    fs::create_directories(dest);
    run.boxes->texts.clear();
    // Must come before the click on Save, which does not return until the dialog is closed.
    AnswerSaveDialog(dest, false);
    run.Click(IDC_OE_SAVE);
    ASSERT_TRUE(run.WaitIdle());
    SaveGrab(&s, "oe-saved-eml");
    const fs::path out = s.OutputFolder();
    // The output folder ends in a slash. The first parent_path takes off just that slash and the
    // second the dated folder, which leaves dest.
    EXPECT_EQ(out.parent_path().parent_path(), dest);
    const auto files = FilesWithExtension(out, ".eml");
    ASSERT_EQ(files.size(), 2u);
    if (HaveTool("python3")) {
        EXPECT_EQ(PythonSubjects(files), (std::multiset<std::string>{"Report", "agenda"}));
    }
    EXPECT_EQ(run.boxes->texts, QStringList{Text(IDS_ASK_VIEW_EML)});
    // The recorder answers Yes to the question whether to view the files, so the output folder
    // itself is handed to be opened.
    ASSERT_EQ(run.opened.size(), 1u);
    EXPECT_EQ(run.opened[0].toStdString(), out.string());
    // The saved file is unticked and Save waits for a new tick.
    EXPECT_EQ(run.Tree()->topLevelItem(0)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(s.MailModel()->CheckedCount(), 0);
    EXPECT_FALSE(run.Control(IDC_OE_SAVE)->isEnabled());
    EXPECT_TRUE(run.Control(IDC_OE_BACK)->isEnabled());
}

TEST(OeScreen, SaveToStoreUsesATemporaryIdentityAndRestoresIt) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    RegistryStore& reg = *run.registry.store;
    RegValue user;
    user.type = REG_SZ;
    user.text = kUserIdentity;
    // Both values are set to the user's identity. The save changes the last used one for a while
    // and has to put it back.
    ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, "Identities", "Default User ID", user));
    ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, "Identities", "Last User ID", user));

    // What the registry says while the store takes each message.
    struct Seen {
        std::string last, username, storeRoot;
    };
    // Shared between the test, the store maker and the stores it makes, so the list stays valid
    // whichever of them ends first. The test reads it once the worker is idle.
    auto seen = std::make_shared<std::vector<Seen>>();
    // Puts a store of the test's own in place of the usual one. It still writes the real file
    // through its base class and adds just the look at the registry.
    CProgressThread::SetStoreMaker([seen](const dbx::DbxStoreIdentity& ids) -> std::unique_ptr<dbx::DbxStore> {
        class Recording : public dbx::DbxFileStore {
        public:
            Recording(dbx::DbxStoreIdentity ids, std::shared_ptr<std::vector<Seen>> seen)
                : dbx::DbxFileStore(ids), m_id(ids.tempId), m_seen(std::move(seen)) {}
            // Called once per message when its text is complete. The registry is read first and
            // the commit handed on afterwards, so the record shows what was set while the message
            // was being stored.
            bool CommitStream() override {
                RegistryStore& r = RegistryStore::Default();
                auto text = [&r](const std::string& key, const char* name) {
                    auto v = r.QueryValue(HKEY_CURRENT_USER, key, name);
                    return v ? v->text : std::string("<none>");
                };
                m_seen->push_back({text("Identities", "Last User ID"), text("Identities\\" + m_id, "Username"),
                                   text(dbx::DbxIdentityMailKey(m_id), "Store Root")});
                return dbx::DbxFileStore::CommitStream();
            }

        private:
            std::string m_id;
            std::shared_ptr<std::vector<Seen>> m_seen;
        };
        return std::make_unique<Recording>(ids, seen);
    });

    const fs::path dest = run.tmp.path() / "dest";
    fs::create_directories(dest);
    run.boxes->texts.clear();
    AnswerSaveDialog(dest, true);
    run.Click(IDC_OE_SAVE);
    ASSERT_TRUE(run.WaitIdle());
    SaveGrab(&s, "oe-saved-store");
    const std::string tempId = s.Identity().tempIdentityId;
    ASSERT_EQ(tempId.size(), 38u);
    // Three mails give three commits. For each one the temporary identity was current, had its own
    // name and pointed its store at the output folder.
    ASSERT_EQ(seen->size(), 3u);
    for (const Seen& v : *seen) {
        EXPECT_EQ(v.last, tempId);
        EXPECT_EQ(v.username, kOeTempIdentityName);
        EXPECT_EQ(v.storeRoot, s.OutputFolder());
    }
    // After the save the user's identity is current again and the
    // temporary one is gone.
    EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, "Identities", "Last User ID")->text, kUserIdentity);
    EXPECT_FALSE(reg.KeyExists(HKEY_CURRENT_USER, "Identities\\" + tempId));
    EXPECT_EQ(run.boxes->texts, QStringList{Text(IDS_ASK_OPEN_DESTINATION)});

    const fs::path folderFile = fs::path(s.OutputFolder()) / "Inbox.dbx";
    ASSERT_TRUE(fs::exists(folderFile));
    if (HaveTool("undbx")) {
        const fs::path out = run.tmp.path() / "undbx";
        fs::create_directories(out);
        // undbx is a separate program, so this checks the written folder file with a reader other
        // than the project's own. Its error output is joined to the normal one so that a failure
        // shows its text.
        const CommandRun undbx = RunShell("undbx -v 0 " + Quoted(folderFile) + " " + Quoted(out) + " 2>&1");
        EXPECT_EQ(undbx.status, 0) << undbx.output;
        const auto extracted = FilesWithExtension(out, ".eml");
        EXPECT_EQ(extracted.size(), 3u);
        if (HaveTool("python3")) {
            EXPECT_EQ(PythonSubjects(extracted), (std::multiset<std::string>{"Lunch", "Report", "agenda"}));
        }
    }

    // Back restores once more (nothing left to restore) and leaves the
    // preview folder behind it.
    reg.SetValue(HKEY_CURRENT_USER, "Identities", "Last User ID", RegValue{REG_SZ, tempId, 0});
    run.Click(IDC_OE_BACK);
    EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, "Identities", "Last User ID")->text, kUserIdentity);
    EXPECT_FALSE(fs::exists(s.PreviewFolder()));
    EXPECT_EQ(s.result(), IDOK);
    // Back ends the screen with IDOK and leaves tab 3 as the start screen's main tab.
    EXPECT_EQ(TheApp().State().start.m_nMainTab, 3);
}

TEST(OeScreen, FailedStoreSaveIsReportedAsAFailure) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    // The store keeps nothing from the second message on.
    CProgressThread::SetStoreMaker([](const dbx::DbxStoreIdentity& ids) -> std::unique_ptr<dbx::DbxStore> {
        class Failing : public dbx::DbxFileStore {
        public:
            explicit Failing(dbx::DbxStoreIdentity ids) : dbx::DbxFileStore(std::move(ids)) {}
            // The first commit makes the counter 1 and goes through. From the second on the
            // condition is false, and the base class is not called at all. One message is
            // therefore stored and the save fails in the middle, not at its start.
            bool CommitStream() override { return ++m_commits < 2 && dbx::DbxFileStore::CommitStream(); }

        private:
            int m_commits = 0;
        };
        return std::make_unique<Failing>(ids);
    });
    const fs::path dest = run.tmp.path() / "dest";
    fs::create_directories(dest);
    run.boxes->texts.clear();
    AnswerSaveDialog(dest, true);
    run.Click(IDC_OE_SAVE);
    ASSERT_TRUE(run.WaitIdle());
    // Two boxes are expected: the error and then the summary. The question whether to open the
    // folder is left out after a failure, although the recorder would have said Yes.
    ASSERT_EQ(run.boxes->texts.size(), 2);
    EXPECT_EQ(run.boxes->texts[0], Text(IDS_CANNOT_COMMIT_STREAM));
    EXPECT_FALSE(run.boxes->texts[1].contains(QStringLiteral("Successfully")));
    EXPECT_TRUE(run.boxes->texts[1].contains(Text(IDS_SAVE_STATUS_NOT_SAVED)));
    EXPECT_TRUE(run.opened.empty());
    // Every flag of the run is cleared and the file keeps its ticks.
    EXPECT_EQ(s.m_bSaveMode, 0);
    EXPECT_EQ(s.m_bBusy, 0);
    EXPECT_TRUE(run.Control(IDC_OE_BACK)->isEnabled());
    EXPECT_TRUE(run.Control(IDC_OE_SAVE)->isEnabled());
    EXPECT_EQ(run.Tree()->topLevelItem(0)->checkState(0), Qt::Checked);
}

// A save whose folder cannot be made saves nothing: the screen, the program
// log and the ticks say so, with every ticked message counted as not saved.
TEST(OeScreen, SaveWhoseFolderCannotBeMadeCountsEveryTickedMail) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    COutlookExpressDlg& s = *run.screen;
    // A file is given as the destination. No folder can be made inside a file, so the dated output
    // folder fails whatever the rights of the user.
    const fs::path blocker = run.tmp.path() / "a-file";
    std::ofstream(blocker) << "not a folder";
    run.boxes->texts.clear();
    AnswerSaveDialog(blocker, false);
    run.Click(IDC_OE_SAVE);
    ASSERT_TRUE(run.WaitIdle());
    SaveGrab(&s, "oe-save-failed");
    ASSERT_EQ(run.boxes->texts.size(), 2);
    // Only the start is compared, because more text follows the message.
    EXPECT_TRUE(run.boxes->texts[0].startsWith(Text(IDS_ERROR_CREATING_FOLDER))) << run.boxes->texts[0].toStdString();
    const QString summary = Text(IDS_SAVE_STATUS_SAVED) + QStringLiteral("0\n3") + Text(IDS_SAVE_STATUS_NOT_SAVED);
    EXPECT_EQ(run.boxes->texts[1], summary);
    const std::string log = TheApp().State().m_log.LogText();
    // The box text must also be in the program's log, so the failure can still be read after the
    // box is closed.
    EXPECT_NE(log.find(run.boxes->texts[0].toStdString()), std::string::npos);
    EXPECT_NE(log.find("3" + LoadString(IDS_SAVE_STATUS_NOT_SAVED)), std::string::npos);
    EXPECT_TRUE(run.opened.empty());
    EXPECT_EQ(run.Tree()->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_TRUE(run.Control(IDC_OE_SAVE)->isEnabled());
}

// Carved messages lose the first bytes of their text. One that began with
// its From line lists its own sender (not the one quoted in its forwarded
// body) and previews as a mail; one whose first line cannot be read as a
// header previews as the text that was carved.
TEST(OeScreen, CarvedMailsWithADamagedFirstLineArePreviewed) {
    // This test builds its screen by hand, because OeScreenRun brings its own mailbox and these
    // mails need damaged beginnings.
    TempDir tmp;
    OeTempRegistry registry(tmp.path() / "registry.ini");
    DbxGen gen;
    // The first mail lost the word "From" and starts at the colon, so its sender can still be
    // read. The quoted message in its body has a From line of its own, which must not be taken for
    // it.
    gen.Free(
        ": \"Oliver\" <o@example.org>\r\nTo: <m@example.org>\r\nSubject: Fw: news\r\n"
        "Date: Mon, 10 Feb 2025 16:23:52 -0300\r\nContent-Type: text/plain\r\n\r\n"
        "forwarded text\r\n----- Original Message -----\r\nFrom: Stranger <s@elsewhere.org>\r\n"
        "To: other@elsewhere.org\r\nSubject: news\r\n",
        {DbxGen::Slot(0)});
    // The second mail starts in the middle of an address. No header name is left on that first
    // line, so it has no sender to show, while its subject and date follow on intact lines.
    gen.Free(
        "o@example.org>\r\nTo: r@example.org\r\nSubject: Damaged\r\nDate: Tue, 11 Feb 2025 10:00:00 +0000"
        "\r\n\r\nbody of the damaged one\r\n",
        {DbxGen::Slot(1)});
    const fs::path file = tmp.path() / "Inbox.dbx";
    gen.Save(file.string());
    EmailSession session;
    session.m_arrDbxFiles.push_back({"Inbox.dbx", file});
    session.m_strEmailTempFolder = tmp.path() / "VornOETemp";
    fs::create_directories(session.m_strEmailTempFolder);
    MessageRecorder boxes(IDOK);
    COutlookExpressDlg screen(TheApp(), session);
    screen.show();
    // WorkerRunning alone could be false before the scan has begun, so the finished scan is asked
    // for too.
    ASSERT_TRUE(RunUntil([&screen] { return screen.m_bScanDone && !screen.WorkerRunning(); }));
    OeMailListModel* model = screen.MailModel();
    ASSERT_EQ(model->Count(), 2);
    auto* list = screen.findChild<QTableView*>(QString::number(IDC_OE_MAIL_LIST));
    auto* browser = screen.findChild<QTextBrowser*>(QString::number(IDC_OE_BROWSER));
    struct Case {
        QString subject, from, shown;
        bool asMail;  // the preview parsed it (no header lines in its page)
    };
    // The list shows "Fw: news" as "Fw_ news", with the colon replaced. The second case expects an
    // empty sender and the carved text in place of a parsed mail.
    const Case cases[] = {
        {QStringLiteral("Fw_ news"), QStringLiteral("\"Oliver\" <o@example.org>"), QStringLiteral("forwarded text"),
         true},
        {QStringLiteral("Damaged"), QString(), QStringLiteral("body of the damaged one"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject.toStdString());
        int row = -1;
        for (int r = 0; r < model->Count(); ++r) {
            if (model->Row(r).subject == c.subject) row = r;
        }
        ASSERT_GE(row, 0);
        list->setCurrentIndex(model->index(row, OE_COL_FROM));
        SaveGrab(&screen, "oe-carved-preview-" + std::to_string(row));
        EXPECT_EQ(model->data(model->index(row, OE_COL_FROM)).toString(), c.from);
        const QString page = browser->toPlainText();
        EXPECT_TRUE(page.contains(c.shown)) << page.toStdString();
        // "Date: " appears on the page only when the raw text is shown, headers included. The
        // quoted message in the first mail has From, To and Subject lines but no Date line, so it
        // does not disturb this check.
        EXPECT_EQ(page.contains(QStringLiteral("Date: ")), !c.asMail) << page.toStdString();
    }
}

TEST(OeScreen, StopDuringTheScanLogsTheStopRows) {
    // Set before the screen is made, since the scan starts with it. The worker then waits at row
    // 2, which lets the test press Stop at a known point without depending on timing.
    CProgressThread::SetHoldAtRow(2);
    // Three extra mails make six in all, so at row 2 there is clearly more to scan.
    OeScreenRun run(IDYES, 3);
    ASSERT_TRUE(RunUntil([&run] { return run.screen->Worker() && run.screen->Worker()->IsHeld(); }));
    SaveGrab(run.screen.get(), "oe-scanning");
    EXPECT_FALSE(run.Control(IDC_OE_BACK)->isEnabled());
    EXPECT_FALSE(run.Control(IDC_OE_STOP)->isHidden());
    run.Click(IDC_OE_VIEW_LOG);  // ignored while the worker runs
    run.Click(IDC_OE_STOP);
    ASSERT_TRUE(run.WaitIdle());
    // Stop asks first, and the recorder says Yes. The second box reports the stop. There is no box
    // for a finished scan.
    EXPECT_EQ(run.boxes->texts, (QStringList{Text(IDS_ASK_STOP_PROCESS), Text(IDS_ABORTED_BY_USER)}));
    const std::string recovering = "Recovering Mail: \t\t";
    // Four rows for the start, two for the mails read before the hold, then the stop text and a
    // row with an empty label that carries the time. The two mails found so far stay in the list.
    const std::vector<std::string> labels = {std::string(89, '-'),
                                             LoadString(IDS_REPORT_SOURCE_FILE),
                                             LoadString(IDS_REPORT_FILE_SIZE),
                                             LoadString(IDS_REPORT_SCAN_STARTED),
                                             recovering,
                                             recovering,
                                             LoadString(IDS_ABORTED_BY_USER),
                                             std::string()};
    EXPECT_EQ(run.LogLabels(), labels);
    EXPECT_FALSE(run.screen->Log().back().value.empty());  // the stop time
    EXPECT_EQ(run.screen->MailModel()->Count(), 2);
}

TEST(OeScreen, NoToExitLetsTheHeldScanGoOn) {
    CProgressThread::SetHoldAtRow(1);
    // Three fixed mails and two extra make five. All five must be listed in the end, which shows
    // that the scan held at row 1 went on after the No.
    OeScreenRun run(IDNO, 2);
    ASSERT_TRUE(RunUntil([&run] { return run.screen->Worker() && run.screen->Worker()->IsHeld(); }));
    // The question opens while the worker is held, and the answer has to release it. If the hold
    // remained, WaitIdle below would run out of time.
    run.screen->close();  // the system close runs Close with its question
    ASSERT_TRUE(run.WaitIdle());
    EXPECT_TRUE(run.screen->isVisible());
    // The question about leaving comes first. The box at the end of the scan may follow it.
    EXPECT_EQ(run.boxes->texts.front(), Text(IDS_ASK_EXIT));
    EXPECT_EQ(run.screen->MailModel()->Count(), 5);
    EXPECT_FALSE(CScreenNavigator::Instance().QuitRequested());
}

TEST(OeScreen, CloseDuringTheScanStopsTheWorkerAndQuits) {
    CProgressThread::SetHoldAtRow(1);
    OeScreenRun run(IDYES, 2);
    ASSERT_TRUE(RunUntil([&run] { return run.screen->Worker() && run.screen->Worker()->IsHeld(); }));
    // Noted before the close, so that its removal can be checked afterwards.
    const fs::path folder = run.screen->PreviewFolder();
    // Close offers to keep the program log before the program ends.
    TheApp().State().config.m_pSettings->WriteProfileInt("LOG", "ShowDlg", 0);
    bool logAsked = false;
    // close() opens the question about the log as a dialog and does not return until it is
    // answered. The timer fires inside that dialog's event loop and presses Cancel, so no log file
    // is chosen.
    QTimer answerLog;
    answerLog.setInterval(10);
    QObject::connect(&answerLog, &QTimer::timeout, [&logAsked] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<CAskforSaveLog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            logAsked = true;
            dlg->findChild<QAbstractButton*>(QString::number(IDCANCEL))->click();
        }
    });
    answerLog.start();
    run.screen->close();
    answerLog.stop();
    EXPECT_TRUE(logAsked);
    // Checked without waiting: close() itself must have ended the worker. A worker still running
    // after the window is gone would work on a screen that no longer exists.
    EXPECT_FALSE(run.screen->WorkerRunning());
    EXPECT_FALSE(run.screen->isVisible());
    EXPECT_TRUE(CScreenNavigator::Instance().QuitRequested());
    EXPECT_FALSE(fs::exists(folder));
}

TEST(OeScreen, KeysThatWouldCloseOrToggleAreSwallowed) {
    OeScreenRun run;
    ASSERT_TRUE(run.WaitIdle());
    run.boxes->texts.clear();
    run.List()->setFocus();
    // The current cell is in the check column, where Space would normally change the tick.
    run.List()->setCurrentIndex(run.screen->MailModel()->index(0, OE_COL_CHECK));
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space, Qt::Key_F5, Qt::Key_S}) {
        // Each key is sent twice, to the list, which has the focus, and to the screen itself. A
        // key that the list lets pass would otherwise reach the dialog, where Escape closes and
        // Return presses a button. Two event objects are used because handling an event changes
        // its accepted flag.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(run.List(), &press);
        QKeyEvent direct(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(run.screen.get(), &direct);
    }
    EXPECT_TRUE(run.screen->isVisible());
    EXPECT_TRUE(run.boxes->texts.isEmpty());
    // All three ticks are still there, so Space did not change a row. The checks before it show
    // that no key closed the screen or opened a box.
    EXPECT_EQ(run.screen->MailModel()->CheckedCount(), 3);
}

TEST(OeScreen, MissingFileGivesTheOpenErrorAndNoScan) {
    OeScreenRun run(IDOK, 0, true);
    // No waiting here: the error comes up while the screen opens, and no worker is started. Back
    // must work at once, since there is nothing else to do on this screen.
    EXPECT_EQ(run.boxes->texts, QStringList{Text(IDS_ERROR_OPENING_FILE)});
    EXPECT_FALSE(run.screen->WorkerRunning());
    EXPECT_EQ(run.Tree()->topLevelItemCount(), 0);
    EXPECT_EQ(run.screen->MailModel()->Count(), 0);
    EXPECT_TRUE(run.Control(IDC_OE_BACK)->isEnabled());
    SaveGrab(run.screen.get(), "oe-missing-file");
}

// A folder file without deleted messages: a generated one with nothing in
// it, and the shared real one, whose 28 messages are all live. The scan
// says it found no deleted messages (not "no data": the live ones are
// there); Save says that the file holds no deleted messages
// (not that it holds none at all) and that there is nothing to save.
TEST(OeScreen, SaveOfAFileWithoutDeletedMailsReportsNoSuccess) {
    const fs::path real = SharedDir() / "fixtures/dbx/test_OutlookDBX.dbx";
    if (!fs::exists(real)) GTEST_SKIP() << "no shared real folder file";
    TempDir tmp;
    OeTempRegistry registry(tmp.path() / "registry.ini");
    DbxGen gen;
    // The file gets room for blocks, but no message is put in, so the scan finds a valid file with
    // nothing to carve.
    gen.Grow(DbxGen::Slot(4));
    gen.Save((tmp.path() / "Empty.dbx").string());
    fs::copy_file(real, tmp.path() / "Live.dbx");
    for (const char* name : {"Empty.dbx", "Live.dbx"}) {
        SCOPED_TRACE(name);
        const fs::path file = tmp.path() / name;
        EmailSession session;
        session.m_arrDbxFiles.push_back({name, file});
        session.m_strEmailTempFolder = tmp.path() / "VornOETemp";
        MessageRecorder boxes(IDYES);
        COutlookExpressDlg screen(TheApp(), session);
        screen.show();
        ASSERT_TRUE(RunUntil([&screen] { return screen.m_bScanDone && !screen.WorkerRunning(); }));
        EXPECT_EQ(boxes.texts, QStringList{Text(IDS_OE_NO_DELETED_MESSAGES)});
        // Row 4 is where the first mail would stand in the log. With no mail the text about it
        // takes that place.
        EXPECT_EQ(screen.Log()[4].label, LoadString(IDS_OE_NO_DELETED_MESSAGES));
        // The name stands without a number in brackets when nothing was found.
        EXPECT_EQ(screen.m_tree->topLevelItem(0)->text(0), QString::fromUtf8(name));
        // Save depends on the ticked file and not on the number of mails, so it can be pressed
        // here and has to deal with the empty case itself.
        ASSERT_TRUE(screen.m_btnSave->isEnabled());
        // Save runs over the ticked file, as EML files or into a store, says
        // that there was nothing to save (not to select a file, which was
        // selected) and leaves nothing behind (no dated output folder, no
        // folder of the file, no empty folder file).
        const fs::path dest = tmp.path() / "out";
        // "kept" stands for something the user already had in the destination. It tells a careful
        // removal of the save's own folders from one that empties the whole destination.
        fs::create_directories(dest / "kept");
        for (const bool toStore : {false, true}) {
            SCOPED_TRACE(toStore ? "store" : "EML");
            // A save that ran to its end unticks the file: tick it again.
            screen.m_tree->topLevelItem(0)->setCheckState(0, Qt::Checked);
            ASSERT_EQ(screen.m_tree->topLevelItem(0)->checkState(0), Qt::Checked);
            boxes.texts.clear();
            AnswerSaveDialog(dest, toStore);
            screen.m_btnSave->click();
            ASSERT_TRUE(RunUntil([&screen] { return !screen.WorkerRunning(); }));
            EXPECT_EQ(boxes.texts, QStringList{QStringLiteral(
                                       "The ticked DBX file(s) hold no deleted messages: there is nothing to save.")});
            // Goes through the destination with its subfolders and keeps the paths relative to it,
            // so that a leftover at any depth would show up by name.
            std::vector<std::string> left;
            for (const auto& e : fs::recursive_directory_iterator(dest))
                left.push_back(e.path().lexically_relative(dest));
            EXPECT_EQ(left, std::vector<std::string>{"kept"}) << "what was there stays; nothing the save made is left";
        }
        SaveGrab(&screen, std::string("oe-nothing-to-save-") + (name[0] == 'E' ? "empty" : "live"));
        SetFolderHook(nullptr);
    }
}

// A folder file cut short inside the last block of a deleted message: the
// message is saved with what could be read, and the screen and the
// program's log say so with the counts, not with the question that follows
// a whole save.
TEST(OeScreen, AMessageCutByTheEndOfTheFileIsToldAsPartlySaved) {
    TempDir tmp;
    OeTempRegistry registry(tmp.path() / "registry.ini");
    DbxGen gen;
    gen.Free(OeMail(0, "Lunch", "Tue, 12 Mar 2013 10:20:30 +0100", false), {DbxGen::Slot(0)});
    gen.Free(OeMail(1, "Report", "Mon, 11 Mar 2013 09:00:00 +0000", true), {DbxGen::Slot(1), DbxGen::Slot(2)});
    gen.Grow(DbxGen::Slot(4));
    // Report takes the slots 1 and 2. Cutting 100 bytes after the start of slot 2 leaves its first
    // block whole and the second one incomplete. The room added for slot 4 goes away with the cut.
    gen.Bytes().resize(DbxGen::Slot(2) + 100);  // the file ends inside Report's second block
    const fs::path file = tmp.path() / "Cut.dbx";
    gen.Save(file.string());
    EmailSession session;
    session.m_arrDbxFiles.push_back({"Cut.dbx", file});
    session.m_strEmailTempFolder = tmp.path() / "VornOETemp";
    MessageRecorder boxes(IDYES);
    COutlookExpressDlg screen(TheApp(), session);
    screen.show();
    ASSERT_TRUE(RunUntil([&screen] { return screen.m_bScanDone && !screen.WorkerRunning(); }));
    // The cut mail is still listed, because its headers lie in the first block.
    ASSERT_EQ(screen.MailModel()->Count(), 2);
    const fs::path dest = tmp.path() / "out";
    fs::create_directories(dest);
    boxes.texts.clear();
    AnswerSaveDialog(dest, false);
    screen.m_btnSave->click();
    ASSERT_TRUE(RunUntil([&screen] { return !screen.WorkerRunning(); }));
    // The summary is "2" saved and "1" partly saved. The cut mail is counted in both numbers,
    // because its file was written too.
    const QString summary = Text(IDS_SAVE_STATUS_SAVED) + QStringLiteral("2\n1") + Text(IDS_SAVE_STATUS_PARTLY);
    EXPECT_EQ(boxes.texts, QStringList{summary});
    EXPECT_EQ(FilesWithExtension(screen.OutputFolder(), ".eml").size(), 2u);
    const std::string log = TheApp().State().m_log.LogText();
    // The number in the log counts from 1, so Report, the second mail, is message 2.
    EXPECT_NE(log.find(LoadString(IDS_OE_PARTLY_SAVED_MESSAGE) + "2: its blocks run past the end of the file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1" + LoadString(IDS_SAVE_STATUS_PARTLY)), std::string::npos) << log;
    SetFolderHook(nullptr);
}

// The whole road as a user takes it: the DBX file chosen on the e-mail page,
// Start hands it to the navigator, the navigator runs the screen, the scan
// lists the deleted mails, and Back ends the screen with its working folder.
TEST(OeScreenFlow, ThePageHandsTheFileToTheScreen) {
    TempDir tmp;
    OeTempRegistry registry{tmp.path() / "registry.ini"};
    const fs::path mailbox = MakeMailbox(tmp.path());
    CScreenNavigator::Instance().Reset();
    // The shared session and not one of the test's own, because the screen started by the
    // navigator takes its files from there.
    EmailSession& session = CurrentEmailSession();
    session.m_arrDbxFiles.clear();
    MessageRecorder boxes(IDYES);
    {
        // The page lives in a block of its own and is destroyed before the screen runs. What the
        // screen needs must therefore have gone into the session and the navigator.
        CEmailRecovery page(TheApp(), session);
        page.show();
        page.OnOutlookExpress();
        ASSERT_TRUE(page.AcceptDbxFile(QString::fromStdString(mailbox.string())));
        page.StartButton()->click();
    }
    ASSERT_TRUE(CScreenNavigator::Instance().HasNext());
    // Copied now, because Back clears the path in the session and the test checks afterwards that
    // the folder is gone.
    const fs::path work = session.m_strEmailTempFolder;
    ASSERT_TRUE(fs::is_directory(work));

    // While the screen runs: wait for its scan, note the tree and the rows, go Back.
    QString fileItem;
    // -1 stays if the timer never finds the screen, which tells that apart from a screen with 0
    // rows.
    int rows = -1;
    QTimer drive;
    drive.setInterval(20);
    int ticks = 0;
    QObject::connect(&drive, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* screen = qobject_cast<COutlookExpressDlg*>(w);
            if (!screen || !screen->isVisible()) continue;
            const bool ready = screen->m_bScanDone && !screen->WorkerRunning();
            // While the scan is not finished the tick count goes up. After 3000 ticks of 20 ms,
            // about a minute, the test goes Back anyway, so a scan that hangs ends in failed
            // checks and not in a test that waits without end.
            if (!ready && ++ticks < 3000) return;
            if (auto* tree = screen->findChild<QTreeWidget*>(QString::number(IDC_OE_TREE));
                tree && tree->topLevelItemCount() > 0)
                fileItem = tree->topLevelItem(0)->text(0);
            rows = screen->MailModel()->Count();
            // Stopped before Back, so that no further tick can find the screen while it is
            // closing.
            drive.stop();
            screen->OnBack();
        }
    });
    drive.start();
    // TakeNext gives the queued step, which is run at once with the application. The call returns
    // when the screen has been closed, so the timer has to be started before it.
    CScreenNavigator::Instance().TakeNext()(TheApp());
    drive.stop();

    EXPECT_EQ(fileItem, QStringLiteral("Inbox.dbx (3)"));
    EXPECT_EQ(rows, 3);
    EXPECT_FALSE(CScreenNavigator::Instance().QuitRequested());
    EXPECT_TRUE(session.m_strEmailTempFolder.empty());
    // Back removes the private folder around the working folder and not just the working folder.
    EXPECT_FALSE(fs::exists(work.parent_path()));
    // Leaves the shared session and the navigator empty for whichever test runs next.
    session.m_arrDbxFiles.clear();
    CScreenNavigator::Instance().Reset();
}

}  // namespace
}  // namespace morvane::test
