// Classification of found files by the extension of their name: the
// extension rule (trailing dots, no dot, several dots), the preview class
// that picks the loader and the console's viewer kind, any case.
#include <gtest/gtest.h>

#include <string>

#include "preview/PreviewClass.h"

namespace morvane {
namespace {

struct NameCase {
    std::u16string name;
    std::u16string extension;
    bool noDot;
    int previewClass;
    int viewerKind;
};

TEST(PreviewClass, NamesGiveExtensionClassAndViewer) {
    const NameCase cases[] = {
        {u"ARCHIVE.ZIP", u"ZIP", false, PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
        {u"archive.zip", u"zip", false, PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
        {u"photo.", u"photo", false, PREVIEW_HEX, VIEWER_HEX},
        {u"photo.jpg.", u"jpg", false, PREVIEW_IMAGE, VIEWER_PICTURE},
        {u"photo.jpg...", u"jpg", false, PREVIEW_IMAGE, VIEWER_PICTURE},
        {u"a.tar.gz", u"gz", false, PREVIEW_HEX, VIEWER_HEX},
        {u"a.gz.tar", u"tar", false, PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
        {u"README", u"README", true, PREVIEW_HEX, VIEWER_HEX},
        // A name without a dot is its own extension, even when it is one.
        {u"TXT", u"TXT", true, PREVIEW_TEXT, VIEWER_TEXT},
        {u".jpeg", u"jpeg", false, PREVIEW_IMAGE, VIEWER_PICTURE},
        {u"manual.pdf", u"pdf", false, PREVIEW_DOCUMENT, VIEWER_PDF},
        {u"build.plg", u"plg", false, PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
        {u"letter.doc", u"doc", false, PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
        {u"Sheet.XlSx", u"XlSx", false, PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
        {u"page.htm", u"htm", false, PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
        {u"notes.txt", u"txt", false, PREVIEW_TEXT, VIEWER_TEXT},
        {u"song.rmi", u"rmi", false, PREVIEW_MEDIA, VIEWER_MEDIA},
        {u"clip.AU", u"AU", false, PREVIEW_MEDIA, VIEWER_MEDIA},
        {u"db.mdf", u"mdf", false, PREVIEW_TABLE, VIEWER_TABLE},
        {u"people.csv", u"csv", false, PREVIEW_TABLE, VIEWER_TABLE},
        {u"set.bkf", u"bkf", false, PREVIEW_BACKUP, VIEWER_BACKUP},
        {u"story.rtf", u"rtf", false, PREVIEW_RTF, VIEWER_RTF},
        {u"raw.dng", u"dng", false, PREVIEW_IMAGE, VIEWER_PICTURE},
        {u"x.h", u"h", false, PREVIEW_TEXT, VIEWER_TEXT},
        {u"...", u"", false, PREVIEW_HEX, VIEWER_HEX},
        {u"", u"", true, PREVIEW_HEX, VIEWER_HEX},
        // Only ASCII letters fold: a look-alike is another extension.
        {u"x.\u017Fip", u"\u017Fip", false, PREVIEW_HEX, VIEWER_HEX},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        bool noDot = !c.noDot;
        EXPECT_EQ(PreviewExtensionOf(c.name, &noDot), c.extension);
        EXPECT_EQ(noDot, c.noDot);
        EXPECT_EQ(GetPreviewClass(c.extension), c.previewClass);
        EXPECT_EQ(GetConsoleViewerKind(c.extension), c.viewerKind);
        // Show As Hex: every file, whatever its extension.
        EXPECT_EQ(GetPreviewClass(c.extension, true), PREVIEW_HEX);
    }
    EXPECT_EQ(PreviewExtensionOf(u"no-flag.txt"), u"txt");
}

// Every extension that has a loader has the matching viewer, and the other
// way round: the two numberings come from one table.
TEST(PreviewClass, LoaderAndViewerAgreeForEveryKnownExtension) {
    const std::u16string known[] = {
        u"bmp",  u"wbmp", u"wmf",   u"emf",    u"png",    u"mng", u"jng",   u"jfif", u"dib", u"gif",  u"tif",  u"tiff",
        u"tga",  u"pcx",  u"jpg",   u"jpe",    u"j2k",    u"jp2", u"jbg",   u"j2c",  u"jpc", u"pgx",  u"pnm",  u"pgm",
        u"ppm",  u"ras",  u"x3f",   u"pef",    u"nef",    u"kdc", u"k25",   u"erf",  u"dng", u"jpeg", u"doc",  u"dot",
        u"docx", u"dotx", u"xls",   u"xlt",    u"xlw",    u"xlb", u"xlsx",  u"xltx", u"ppt", u"pps",  u"pot",  u"pptx",
        u"ppsx", u"potx", u"zip",   u"rar",    u"cab",    u"arj", u"lzh",   u"alz",  u"tar", u"txt",  u"cpp",  u"h",
        u"bat",  u"c",    u"prg",   u"text",   u"cxx",    u"hpp", u"xml",   u"cc",   u"hh",  u"asm",  u"js",   u"php",
        u"asp",  u"lic",  u"def",   u"csproj", u"vcproj", u"sln", u"css",   u"dsp",  u"dsw", u"cs",   u"java", u"inf",
        u"ini",  u"log",  u"cgi",   u"jsp",    u"reg",    u"frm", u"mp3",   u"avi",  u"asf", u"mpeg", u"mid",  u"rmi",
        u"wav",  u"wmv",  u"mpg",   u"wma",    u"midi",   u"au",  u"mdf",   u"dbf",  u"csv", u"bkf",  u"rtf",  u"htm",
        u"html", u"pdf",  u"shtml", u"shtm",   u"mhtml",  u"mht", u"xhtml", u"xht",  u"plg"};
    EXPECT_EQ(std::size(known), 117u);
    const int viewerOf[] = {VIEWER_PICTURE, -1,           VIEWER_ARCHIVE, VIEWER_TABLE, VIEWER_RTF, VIEWER_DOCUMENT,
                            VIEWER_BACKUP,  VIEWER_MEDIA, VIEWER_TEXT};
    for (const std::u16string& e : known) {
        SCOPED_TRACE(std::string(e.begin(), e.end()));
        const int cls = GetPreviewClass(e);
        ASSERT_GE(cls, PREVIEW_IMAGE);
        ASSERT_NE(cls, 1);
        const int viewer = GetConsoleViewerKind(e);
        EXPECT_EQ(viewer, e == u"pdf" ? VIEWER_PDF : viewerOf[cls]);
        std::u16string upper = e;
        for (char16_t& ch : upper) ch = ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - 32) : ch;
        EXPECT_EQ(GetPreviewClass(upper), cls);
        EXPECT_EQ(GetConsoleViewerKind(upper), viewer);
    }
    for (const char16_t* other : {u"gz", u"7z", u"exe", u"jpgx", u"pd", u"docm", u""}) {
        EXPECT_EQ(GetPreviewClass(other), PREVIEW_HEX);
        EXPECT_EQ(GetConsoleViewerKind(other), VIEWER_HEX);
    }
}

}  // namespace
}  // namespace morvane
