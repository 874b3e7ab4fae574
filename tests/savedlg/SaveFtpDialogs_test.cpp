// FTP settings and the FTP folder browser, against a real FTP server
// (pyftpdlib) on 127.0.0.1; and the listing parser on hostile input.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>

#include "FtpTestServer.h"
#include "SaveDlgTestSupport.h"
#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/save/FtpBrowseDlg.h"
#include "gui/save/FtpSettingsDlg.h"
#include "gui/ui/GradientDialog.h"
#include "save/FtpFolderListing.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

constexpr const char* kUser = "browser";
constexpr const char* kPassword = "pw-Lk20-browse";

// Only direct children are searched, by an exact match on column 0, and a missing name gives null,
// so callers check before dereferencing. The item still belongs to the tree. Collapsing a folder
// drops its children, so a pointer to one of them must be looked up again afterwards.
QTreeWidgetItem* ChildNamed(QTreeWidgetItem* parent, const QString& name) {
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name) return parent->child(i);
    return nullptr;
}

QStringList ChildNames(QTreeWidgetItem* parent) {
    QStringList names;
    for (int i = 0; i < parent->childCount(); ++i) names << parent->child(i)->text(0);
    return names;
}

}  // namespace

TEST(FtpListing, ParsesUnixAndDosListingsAndDropsUnsafeNames) {
    // Eleven lines go in and three names come out. Files, the dot entries, the symbolic link, the
    // name with a control character, the truncated line and the blank line all have to disappear,
    // while a folder name containing a space has to survive whole. The escape in the bad name ends
    // before the n, which is not a hex digit.
    const std::string listing =
        "drwxr-xr-x   2 owner    group        4096 Dec 14 06:00 beta\r\n"
        "-rw-r--r--   1 owner    group          12 Dec 14 06:00 file.txt\r\n"
        "drwxr-xr-x   2 owner    group        4096 Jan 01  2020 alpha two\r\n"
        "drwxr-xr-x   2 owner    group        4096 Jan 01  2020 .\r\n"
        "drwxr-xr-x   2 owner    group        4096 Jan 01  2020 ..\r\n"
        "lrwxrwxrwx   1 owner    group           4 Jan 01  2020 link -> beta\r\n"
        "12-14-24  06:00AM       <DIR>          Dos Folder\r\n"
        "12-14-24  06:00AM                  123 dosfile.bin\r\n"
        "drwxr-xr-x   2 o g 1 Jan 01 2020 bad\x01name\r\n"
        "drwxr-xr-x short\r\n"
        "\r\n";
    // The result is sorted by byte value and not by listing order, so the capital D (0x44) of the
    // DOS folder comes before the lower-case a (0x61).
    EXPECT_EQ(ParseFtpListing(listing), (std::vector<std::string>{"Dos Folder", "alpha two", "beta"}));
    std::string many;
    // These lines end in a bare newline, unlike the CRLF sample above, so both endings are
    // covered. Fifty valid folders meet a limit of 10, and the list must stop at exactly 10.
    for (int i = 0; i < 50; ++i) many += "drwxr-xr-x 2 o g 1 Jan 01 2020 d" + std::to_string(i) + "\n";
    EXPECT_EQ(ParseFtpListing(many, 10).size(), 10u);
}

TEST(FtpListing, ServerNamesThatAreNotHostsAreRefused) {
    for (const char* good : {"ftp.example.org", "127.0.0.1", "[::1]", "my-host"})
        EXPECT_TRUE(IsValidFtpServerName(good)) << good;
    // Brackets alone do not make a name valid: [::1] passes above and [zz] fails here. A port, a
    // user, a path or a scheme inside the server text is refused too, since only the bare host
    // belongs in it.
    for (const char* bad : {"", "host/path", "user@host", "host:21", "a b", "ftp://x", "-opt", "host?x", "[zz]"})
        EXPECT_FALSE(IsValidFtpServerName(bad)) << bad;
    std::vector<std::string> folders;
    std::string error;
    FtpListRequest r;
    r.server = "evil.org/../x";
    // The listing call itself refuses such a server by returning false, so a caller that skipped
    // the name check is still stopped.
    EXPECT_FALSE(ListFtpFolders(r, folders, error));
}

TEST(FtpSettingsDlg, EveryFieldIsNeededBeforeBrowsingAndTheFolderBeforeOk) {
    AppState app;
    app.save.m_strFtpServer = "old.example.org";  // a previous run's values are not shown again
    CFTPSettings dlg(app);
    dlg.show();
    // Controls are found by numeric id: 1169 is the server, 1189 the port, 1190 the user, 1191 the
    // password, 1034 the remote folder, 1059 the browse button and 1 is OK. Renumbering a control
    // breaks these lookups and those in the browse test below.
    auto* browse = Child<QPushButton>(&dlg, 1059);
    auto* folder = Child<QLineEdit>(&dlg, 1034);
    auto* ok = Child<QPushButton>(&dlg, 1);
    auto* password = Child<QLineEdit>(&dlg, 1191);
    EXPECT_TRUE(Child<QLineEdit>(&dlg, 1169)->text().isEmpty());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(browse->isEnabled());
    EXPECT_FALSE(folder->isEnabled());
    EXPECT_FALSE(ok->isEnabled());
    TypeInto(Child<QLineEdit>(&dlg, 1169), QStringLiteral("ftp.example.org"));
    // The x never reaches the field, so the text is 21 afterwards and can be stored as a number at
    // the end.
    TypeInto(Child<QLineEdit>(&dlg, 1189), QStringLiteral("21x"));  // digits only
    EXPECT_EQ(Child<QLineEdit>(&dlg, 1189)->text(), QStringLiteral("21"));
    TypeInto(Child<QLineEdit>(&dlg, 1190), QStringLiteral("anonymous"));
    EXPECT_FALSE(browse->isEnabled());  // a password is needed even for an anonymous login
    TypeInto(password, QStringLiteral("guest@"));
    EXPECT_TRUE(browse->isEnabled());
    EXPECT_TRUE(folder->isEnabled());
    EXPECT_FALSE(ok->isEnabled());
    TypeInto(folder, QStringLiteral("/pub/in"));
    EXPECT_TRUE(ok->isEnabled());
    SaveGrab(&dlg, "ftp-settings");
    EXPECT_EQ(dlg.grab().isNull(), false);

    // A server text that is not a host name is refused.
    TypeInto(Child<QLineEdit>(&dlg, 1169), QStringLiteral("ftp.example.org/../etc"));
    {
        // The recorder has to exist before the click, since the refusal raises its message box
        // during it. Its scope ends before the accepted click further down.
        MessageRecorder boxes(IDOK);
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_EQ(boxes.texts.size(), 1);
        // A refusal leaves the dialog open with its other fields intact, so correcting the server
        // alone is enough for the second click to succeed.
        EXPECT_TRUE(dlg.isVisible());
    }
    TypeInto(Child<QLineEdit>(&dlg, 1169), QStringLiteral("ftp.example.org"));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(app.save.m_strFtpServer, "ftp.example.org");
    // The port is stored twice, as the typed text and as a number, and the two must agree.
    EXPECT_EQ(app.save.m_strFtpPortText, "21");
    EXPECT_EQ(app.save.m_nFtpPort, 21);
    EXPECT_EQ(app.save.m_strFtpUser, "anonymous");
    EXPECT_EQ(app.save.m_strFtpPassword, "guest@");
    EXPECT_EQ(app.save.m_strRemoteDestPath, "/pub/in");
}

TEST(FtpBrowser, ListsTheServersFoldersLazilyAndReturnsTheChosenPath) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // create_directories also makes the parents, so the second entry alone yields alpha, inner and
    // deepest.
    for (const char* d : {"zeta", "alpha/inner/deepest", "alpha/second", "empty", "with space"})
        fs::create_directories(root / d);
    // A plain file beside the folders, which must not turn up in the tree. The temporary stream
    // closes at the end of the statement, so the file is complete before the server starts.
    std::ofstream(root / "a file.txt") << "x";
    FtpTestServer server(root, kUser, kPassword);
    ASSERT_GT(server.Port(), 0);
    const std::string port = std::to_string(server.Port());  // a non-default port

    AppState app;
    CServerBrowser dlg(app, "127.0.0.1", kUser, kPassword, port);
    dlg.show();
    QTreeWidget* tree = Child<QTreeWidget>(&dlg, 1188);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* top = tree->topLevelItem(0);
    EXPECT_EQ(top->text(0), QStringLiteral("/"));
    EXPECT_EQ(top->childCount(), 1);  // the placeholder gives the expand button
    EXPECT_EQ(top->child(0)->text(0), QString::fromLatin1(FTP_PLACEHOLDER));

    // Expanding lists the folder inside this call: the children are checked on the next line
    // without any event processing in between.
    top->setExpanded(true);
    EXPECT_EQ(ChildNames(top), (QStringList{"alpha", "empty", "with space", "zeta"}));
    QTreeWidgetItem* alpha = ChildNamed(top, QStringLiteral("alpha"));
    QTreeWidgetItem* empty = ChildNamed(top, QStringLiteral("empty"));
    ASSERT_TRUE(alpha && empty);
    empty->setExpanded(true);
    EXPECT_EQ(empty->childCount(), 0);  // no subfolders: no expand button
    alpha->setExpanded(true);
    EXPECT_EQ(ChildNames(alpha), (QStringList{"inner", "second"}));
    SaveGrab(&dlg, "ftp-browser");

    // Collapsing forgets the children; expanding lists the folder again.
    const int listings = dlg.m_nListings;
    // This folder appears on the server after alpha was first listed, so only a fresh listing can
    // show it.
    fs::create_directories(root / "alpha" / "third");
    alpha->setExpanded(false);
    EXPECT_EQ(alpha->childCount(), 1);
    alpha->setExpanded(true);
    EXPECT_EQ(dlg.m_nListings, listings + 1);
    EXPECT_EQ(ChildNames(alpha), (QStringList{"inner", "second", "third"}));

    // The child is looked up after the second expansion, because the items from the first one are
    // gone. alpha itself stays valid, since only its children were dropped.
    tree->setCurrentItem(ChildNamed(alpha, QStringLiteral("second")));
    QTest::mouseClick(Child<QPushButton>(&dlg, 1), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), IDOK);
    // The path is joined from the item texts, and the root's own slash must not be doubled: the
    // result starts with one slash, not two.
    EXPECT_EQ(app.save.m_strRemoteDestPath, "/alpha/second");

    CServerBrowser again(app, "127.0.0.1", kUser, kPassword, port);
    again.show();
    QTreeWidget* tree2 = Child<QTreeWidget>(&again, 1188);
    // The root is chosen without being expanded, so OK needs no listing. The expected single slash
    // also has to replace the path left in app by the first dialog.
    tree2->setCurrentItem(tree2->topLevelItem(0));
    QTest::mouseClick(Child<QPushButton>(&again, 1), Qt::LeftButton);
    EXPECT_EQ(app.save.m_strRemoteDestPath, "/");

    // A refused login lists nothing and shows no message.
    CServerBrowser wrong(app, "127.0.0.1", kUser, "wrong password", port);
    wrong.show();
    QTreeWidgetItem* wtop = Child<QTreeWidget>(&wrong, 1188)->topLevelItem(0);
    // Installed before the expansion, so that a box raised by the failed login would be recorded.
    // The placeholder has to go as well, which leaves the root with no children.
    MessageRecorder boxes(IDOK);
    wtop->setExpanded(true);
    EXPECT_EQ(wtop->childCount(), 0);
    EXPECT_TRUE(boxes.texts.isEmpty());
}

TEST(FtpSettingsDlg, BrowseFillsTheFolderFromTheServer) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root / "uploads" / "today");
    FtpTestServer server(root, kUser, kPassword);
    ASSERT_GT(server.Port(), 0);
    AppState app;
    CFTPSettings dlg(app);
    dlg.show();
    TypeInto(Child<QLineEdit>(&dlg, 1169), QStringLiteral("127.0.0.1"));
    TypeInto(Child<QLineEdit>(&dlg, 1189), QString::number(server.Port()));
    TypeInto(Child<QLineEdit>(&dlg, 1190), QString::fromLatin1(kUser));
    TypeInto(Child<QLineEdit>(&dlg, 1191), QString::fromLatin1(kPassword));
    // The handler is registered before the browse button is clicked, because the browser opens and
    // closes within that click. The folder field is read straight after it.
    auto ran = WhenShown(QStringLiteral("209"), [](QWidget* w) {
        QTreeWidget* tree = Child<QTreeWidget>(w, 1188);
        QTreeWidgetItem* top = tree->topLevelItem(0);
        top->setExpanded(true);
        QTreeWidgetItem* uploads = ChildNamed(top, QStringLiteral("uploads"));
        ASSERT_NE(uploads, nullptr);
        uploads->setExpanded(true);
        // The child exists only once uploads has been expanded, so the order of these steps
        // matters.
        tree->setCurrentItem(ChildNamed(uploads, QStringLiteral("today")));
        QTest::mouseClick(Child<QPushButton>(w, 1), Qt::LeftButton);
    });
    QTest::mouseClick(Child<QPushButton>(&dlg, 1059), Qt::LeftButton);
    EXPECT_TRUE(*ran);
    EXPECT_EQ(Child<QLineEdit>(&dlg, 1034)->text(), QStringLiteral("/uploads/today"));
    // The path filled in by the browser counts like typed text: it was the last empty field, and
    // OK becomes enabled without a key press.
    EXPECT_TRUE(Child<QPushButton>(&dlg, 1)->isEnabled());
}
