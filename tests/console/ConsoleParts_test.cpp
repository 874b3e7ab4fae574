// Pieces of the console that need no scan: the viewer kinds, the space
// message, the icons, renaming rules.
#include <gtest/gtest.h>

#include <QPainter>

#include "TestPaths.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FileTypeIcons.h"
#include "gui/console/RecoveryConsole.h"
#include "preview/PreviewClass.h"

namespace morvane {
namespace {

// Runs each name through PreviewExtensionOf and then GetConsoleViewerKind. Letter case is ignored,
// only the text after the last dot counts ("archive.tar.gz" gives 0, "a.zip" gives 1), and a name
// with no extension or just a final dot gives 0.
TEST(ConsoleViewerKind, ByExtensionOfTheName) {
    struct Case {
        const char16_t* name;
        int kind;
    } cases[] = {
        {u"report.PDF", 9}, {u"archive.tar.gz", 0}, {u"notes.rtf", 7},  {u"page.htm", 3}, {u"book.xls", 3},
        {u"track.mp3", 4},  {u"data.mdf", 5},       {u"backup.bkf", 6}, {u"a.zip", 1},    {u"Photo.JPEG", 2},
        {u"README", 0},     {u"main.cpp", 8},       {u"x.", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetConsoleViewerKind(PreviewExtensionOf(c.name)), c.kind)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

TEST(ConsoleSpace, MessagePrintsWholeMegabytes) {
    // 2684354560 bytes are exactly 2560 MB. The available 1.5 MB are printed as 1, so fractions
    // are cut off and not rounded. Both numbers are padded to eight columns.
    const QString text = CRecoveryConsole::InsufficientSpaceText(2684354560ull, 1048576ull * 3 / 2);
    EXPECT_EQ(text.toStdString(),
              "Insufficient drive space at destination location.\n\nRequired space:\t    2560 MB\nAvailable space:\t   "
              "    1 MB");
}

TEST(ConsoleRename, ForbiddenCharactersAndLength) {
    EXPECT_TRUE(IsAcceptableNewName(QStringLiteral("NEW")));
    EXPECT_FALSE(IsAcceptableNewName(QStringLiteral("a?b")));
    EXPECT_FALSE(IsAcceptableNewName(QStringLiteral("a/b")));
    EXPECT_FALSE(IsAcceptableNewName(QString()));
    // The limit is inclusive: 256 characters pass and 257 are refused.
    EXPECT_TRUE(IsAcceptableNewName(QString(256, 'x')));
    EXPECT_FALSE(IsAcceptableNewName(QString(257, 'x')));
}

TEST(ConsoleIcons, StripsHaveEveryPicture) {
    // Pictures are 16 pixels wide and sit side by side, so a strip's width reveals a missing one.
    EXPECT_EQ(ListIconStrip().width(), 16 * kListIconCount);
    EXPECT_EQ(TreeImageStrip().width(), 16 * kTreeImageCount);
    // Distinct pictures for a few keys.
    EXPECT_NE(ListIconPixmap(33).toImage(), ListIconPixmap(20).toImage());
    EXPECT_NE(ListIconPixmap(0).toImage(), ListIconPixmap(1).toImage());
    EXPECT_FALSE(CheckStatePixmap(2).isNull());
    // State 0 has no picture and gives a null pixmap.
    EXPECT_TRUE(CheckStatePixmap(0).isNull());
    // Draws all pictures on one sheet for viewing: list icons 20 to a row from the top, tree
    // pictures in the fourth row at y 48. The rows above have room for 60 list icons.
    QImage sheet(16 * 20, 16 * 4, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (int i = 0; i < kListIconCount; ++i) p.drawPixmap((i % 20) * 16, (i / 20) * 16, ListIconPixmap(i));
    for (int i = 0; i < kTreeImageCount; ++i) p.drawPixmap(i * 16, 48, TreeImagePixmap(i));
    // Painting must end before the image is scaled and saved.
    p.end();
    EXPECT_TRUE(
        sheet.scaled(sheet.size() * 3).save(QString::fromStdString((test::GrabDir() / "console-icons.png").string())));
}

}  // namespace
}  // namespace morvane
