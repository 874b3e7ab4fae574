// The extension table of the previews: each known extension with the loader
// class the dispatch runs and the viewer kind the console prepares.
#include "preview/PreviewClass.h"

namespace morvane {

// A named namespace: unity builds compile the files of this folder together.
namespace preview_class {

// One row answers both lookups, so an extension's loader class and viewer kind are set side by
// side and a new extension needs one row. Rows are searched in table order and the first match
// wins, so a second row for the same extension would never be reached.
struct ExtensionRow {
    // Must be stored in lower case: the search folds only the caller's text, so a row holding a
    // capital A to Z could never match.
    std::u16string_view extension;  // lower case
    // The two numberings are independent and must not be swapped: "zip" has class 2 but viewer
    // kind 1, and "pdf" has class 5 but viewer kind 9.
    int previewClass;
    int viewerKind;
};

// clang-format off
constexpr ExtensionRow kExtensions[] = {
    // Pictures.
    {u"bmp", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"wbmp", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"wmf", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"emf", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"png", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"mng", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"jng", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"jfif", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"dib", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"gif", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"tif", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"tiff", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"tga", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"pcx", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"jpg", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"jpe", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"j2k", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"jp2", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"jbg", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"j2c", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"jpc", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"pgx", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"pnm", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"pgm", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"ppm", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"ras", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"x3f", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"pef", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"nef", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"kdc", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"k25", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"erf", PREVIEW_IMAGE, VIEWER_PICTURE},
    {u"dng", PREVIEW_IMAGE, VIEWER_PICTURE}, {u"jpeg", PREVIEW_IMAGE, VIEWER_PICTURE},
    // Office documents.
    {u"doc", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"dot", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"docx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"dotx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"xls", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"xlt", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"xlw", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"xlb", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"xlsx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"xltx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"ppt", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"pps", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"pot", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"pptx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"ppsx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"potx", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    // Archives.
    {u"zip", PREVIEW_ARCHIVE, VIEWER_ARCHIVE}, {u"rar", PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
    {u"cab", PREVIEW_ARCHIVE, VIEWER_ARCHIVE}, {u"arj", PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
    {u"lzh", PREVIEW_ARCHIVE, VIEWER_ARCHIVE}, {u"alz", PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
    {u"tar", PREVIEW_ARCHIVE, VIEWER_ARCHIVE},
    // Text.
    {u"txt", PREVIEW_TEXT, VIEWER_TEXT}, {u"cpp", PREVIEW_TEXT, VIEWER_TEXT}, {u"h", PREVIEW_TEXT, VIEWER_TEXT},
    {u"bat", PREVIEW_TEXT, VIEWER_TEXT}, {u"c", PREVIEW_TEXT, VIEWER_TEXT}, {u"prg", PREVIEW_TEXT, VIEWER_TEXT},
    {u"text", PREVIEW_TEXT, VIEWER_TEXT}, {u"cxx", PREVIEW_TEXT, VIEWER_TEXT}, {u"hpp", PREVIEW_TEXT, VIEWER_TEXT},
    {u"xml", PREVIEW_TEXT, VIEWER_TEXT}, {u"cc", PREVIEW_TEXT, VIEWER_TEXT}, {u"hh", PREVIEW_TEXT, VIEWER_TEXT},
    {u"asm", PREVIEW_TEXT, VIEWER_TEXT}, {u"js", PREVIEW_TEXT, VIEWER_TEXT}, {u"php", PREVIEW_TEXT, VIEWER_TEXT},
    {u"asp", PREVIEW_TEXT, VIEWER_TEXT}, {u"lic", PREVIEW_TEXT, VIEWER_TEXT}, {u"def", PREVIEW_TEXT, VIEWER_TEXT},
    {u"csproj", PREVIEW_TEXT, VIEWER_TEXT}, {u"vcproj", PREVIEW_TEXT, VIEWER_TEXT},
    {u"sln", PREVIEW_TEXT, VIEWER_TEXT}, {u"css", PREVIEW_TEXT, VIEWER_TEXT}, {u"dsp", PREVIEW_TEXT, VIEWER_TEXT},
    {u"dsw", PREVIEW_TEXT, VIEWER_TEXT}, {u"cs", PREVIEW_TEXT, VIEWER_TEXT}, {u"java", PREVIEW_TEXT, VIEWER_TEXT},
    {u"inf", PREVIEW_TEXT, VIEWER_TEXT}, {u"ini", PREVIEW_TEXT, VIEWER_TEXT}, {u"log", PREVIEW_TEXT, VIEWER_TEXT},
    {u"cgi", PREVIEW_TEXT, VIEWER_TEXT}, {u"jsp", PREVIEW_TEXT, VIEWER_TEXT}, {u"reg", PREVIEW_TEXT, VIEWER_TEXT},
    {u"frm", PREVIEW_TEXT, VIEWER_TEXT},
    // Audio and video.
    {u"mp3", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"avi", PREVIEW_MEDIA, VIEWER_MEDIA},
    {u"asf", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"mpeg", PREVIEW_MEDIA, VIEWER_MEDIA},
    {u"mid", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"rmi", PREVIEW_MEDIA, VIEWER_MEDIA},
    {u"wav", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"wmv", PREVIEW_MEDIA, VIEWER_MEDIA},
    {u"mpg", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"wma", PREVIEW_MEDIA, VIEWER_MEDIA},
    {u"midi", PREVIEW_MEDIA, VIEWER_MEDIA}, {u"au", PREVIEW_MEDIA, VIEWER_MEDIA},
    // Tables, backup sets, RTF.
    {u"mdf", PREVIEW_TABLE, VIEWER_TABLE}, {u"dbf", PREVIEW_TABLE, VIEWER_TABLE},
    {u"csv", PREVIEW_TABLE, VIEWER_TABLE}, {u"bkf", PREVIEW_BACKUP, VIEWER_BACKUP},
    {u"rtf", PREVIEW_RTF, VIEWER_RTF},
    // Web pages and PDF: the document loader; PDF has a viewer of its own.
    {u"htm", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"html", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"pdf", PREVIEW_DOCUMENT, VIEWER_PDF}, {u"shtml", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"shtm", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"mhtml", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"mht", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"xhtml", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
    {u"xht", PREVIEW_DOCUMENT, VIEWER_DOCUMENT}, {u"plg", PREVIEW_DOCUMENT, VIEWER_DOCUMENT},
};
// clang-format on

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Linear search that ignores case for A to Z only; other characters must match exactly. The result
// points into the constant table, so it stays valid and must not be freed. It is null when no row
// matches, which both public lookups turn into their hex value.
const ExtensionRow* FindExtension(std::u16string_view extension) {
    for (const ExtensionRow& row : kExtensions) {
        // Equal lengths are required first, which keeps index i inside both strings below and
        // stops "jpe" from matching "jpeg". An empty extension matches nothing, since each row has
        // at least one character.
        if (row.extension.size() != extension.size()) continue;
        bool same = true;
        // The loop ends at the first difference: "PNG" against "bmp" stops after comparing 'p'
        // with 'b'.
        for (size_t i = 0; i < extension.size() && same; ++i) same = AsciiLower(extension[i]) == row.extension[i];
        if (same) return &row;
    }
    return nullptr;
}

}  // namespace preview_class

// Returns a copy, so the result does not depend on the storage behind name.
std::u16string PreviewExtensionOf(std::u16string_view name, bool* noDot) {
    const bool hasDot = name.find(u'.') != std::u16string_view::npos;
    // Written before the early return, so a caller that passes a pointer gets a value on both
    // paths. Trailing dots count as dots here: "README." gives false, although its result is
    // "README".
    if (noDot) *noDot = !hasDot;
    // A file named just "zip" returns "zip", which still matches the archive row; only noDot tells
    // the caller that it is not a real extension.
    if (!hasDot) return std::u16string(name);
    size_t end = name.size();
    while (end > 0 && name[end - 1] == u'.') --end;  // trailing dots
    const std::u16string_view trimmed = name.substr(0, end);
    // Searching the trimmed name matters: in "photo.jpg." the last dot of the full name is at
    // index 9 with nothing after it, while here it is found at 5 and "jpg" follows.
    const size_t dot = trimmed.rfind(u'.');
    // No dot is left for names such as "txt.", which gives "txt", or "...", which gives an empty
    // string and so ends up as hex.
    return std::u16string(dot == std::u16string_view::npos ? trimmed : trimmed.substr(dot + 1));
}

int GetPreviewClass(std::u16string_view extension, bool asHex) {
    // Comes before the lookup, so asHex overrides even a known extension.
    if (asHex) return PREVIEW_HEX;
    const preview_class::ExtensionRow* row = preview_class::FindExtension(extension);
    // The fallback is -1 because 0 is already PREVIEW_IMAGE; a caller must compare with
    // PREVIEW_HEX, not test for zero.
    return row ? row->previewClass : PREVIEW_HEX;
}

// Takes no asHex flag, so a caller that forces hex has to do so itself.
int GetConsoleViewerKind(std::u16string_view extension) {
    const preview_class::ExtensionRow* row = preview_class::FindExtension(extension);
    // Here hex is 0, unlike the -1 of GetPreviewClass, so the two results cannot be checked
    // against the same constant.
    return row ? row->viewerKind : VIEWER_HEX;
}

}  // namespace morvane
