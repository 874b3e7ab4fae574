// The preset file types installed with the program as HeaderFile.cfg.
// Photo types (codes 1..44, group 1) come first: the photo file-type choice
// lists entries up to the first one past them. Where several entries share a
// signature the engines try them in this order, so the plain ZIP entry
// precedes the Office Open XML ones (the ZIP probe leaves packages to them).
#include <initializer_list>

#include "signatures/HeaderList.h"

namespace morvane {

namespace {

// One row of the table in MakeBuiltIn, kept as plain literals so that an entry reads on one line.
// A Preset owns neither its texts nor its signature bytes: the bytes behind the initializer_list
// live only as long as the presets array, so a row must not be copied out of MakeBuiltIn.
struct Preset {
    // Must be non-null, zero-terminated ASCII, since Ascii16 turns each byte into one UTF-16 unit.
    const char* name;
    // Written without a dot. It is no key: "tif" stands in two rows and "html" in three.
    const char* extension;
    // Distance in bytes from the start of the data to the first signature byte. It is above 0
    // where the telling bytes do not open the file: the WAV row skips 8 bytes, the TAR row 257.
    // The editor accepts 0..511 for user entries, and the rows stay within that range too.
    int offset;
    // The element count becomes the entry's signature length, so there is no separate number to
    // keep in step. Two rows may hold the same bytes: the five rows from Word to Visio do, and
    // Matches alone cannot tell those apart.
    std::initializer_list<uint8_t> signature;
    // Whole units of 1048576 bytes. Keep it at 2047 or below: 2048 would give 2147483648 bytes,
    // one more than the signed 32-bit limit that ParseSizeText enforces for typed sizes, and 4096
    // would wrap to 0.
    uint32_t maxMb;
    // Takes a HeaderGroup constant; inside the braces of a row, a constant that does not fit a
    // byte is refused at compile time.
    uint8_t group;
    // Different in every row, and so what tells apart rows with equal signatures, such as 113 for
    // Word and 114 for Excel. The numbers do not follow row order, and 0 is left to entries made
    // in the editor. A new row needs a code that is not yet taken.
    uint16_t typeCode;
};

// Widens byte by byte without decoding, which is right for ASCII only: a two-byte UTF-8 character
// would come out as two wrong units. An empty string gives an empty result.
std::u16string Ascii16(const char* s) {
    std::u16string out;
    // The step through unsigned char stops sign extension where plain char is signed: byte 0xE9
    // becomes 0x00E9, not 0xFFE9.
    for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return out;
}

// Spells the presets out as rows, then turns each row into a HeaderEntry and appends it. Row order
// becomes list order, so moving a row can change which of several matching entries is tried first.
// Each call builds a separate list; BuiltInHeaderList is what makes the program share one.
HeaderList MakeBuiltIn() {
    using G = HeaderGroup;
    // Signatures given as text are written out as bytes to keep every entry
    // visibly within the 8-byte limit.
    const Preset presets[] = {
        // ---- photo types ----
        {"JPEG Image", "jpg", 0, {0xFF, 0xD8, 0xFF}, 30, G::HEADER_GROUP_GRAPHICS, 14},
        {"TIFF Image (Intel)", "tif", 0, {0x49, 0x49, 0x2A, 0x00}, 50, G::HEADER_GROUP_GRAPHICS, 15},
        {"TIFF Image (Motorola)", "tif", 0, {0x4D, 0x4D, 0x00, 0x2A}, 50, G::HEADER_GROUP_GRAPHICS, 16},
        {"Windows Bitmap", "bmp", 0, {0x42, 0x4D}, 50, G::HEADER_GROUP_GRAPHICS, 17},
        {"GIF Image", "gif", 0, {0x47, 0x49, 0x46, 0x38}, 10, G::HEADER_GROUP_GRAPHICS, 18},
        {"PNG Image", "png", 0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 10, G::HEADER_GROUP_GRAPHICS, 19},
        {"Photoshop Document", "psd", 0, {0x38, 0x42, 0x50, 0x53}, 100, G::HEADER_GROUP_GRAPHICS, 20},
        {"Canon Raw Image (CRW)",
         "crw",
         6,
         {0x48, 0x45, 0x41, 0x50, 0x43, 0x43, 0x44, 0x52},
         30,
         G::HEADER_GROUP_GRAPHICS,
         1},
        {"Canon Raw Image (CR2)", "cr2", 8, {0x43, 0x52, 0x02, 0x00}, 50, G::HEADER_GROUP_GRAPHICS, 2},
        {"Fuji Raw Image (RAF)",
         "raf",
         0,
         {0x46, 0x55, 0x4A, 0x49, 0x46, 0x49, 0x4C, 0x4D},
         50,
         G::HEADER_GROUP_GRAPHICS,
         3},
        {"Olympus Raw Image (ORF)", "orf", 0, {0x49, 0x49, 0x52, 0x4F}, 50, G::HEADER_GROUP_GRAPHICS, 4},
        {"Minolta Raw Image (MRW)", "mrw", 0, {0x00, 0x4D, 0x52, 0x4D}, 50, G::HEADER_GROUP_GRAPHICS, 5},
        {"Panasonic Raw Image (RW2)", "rw2", 0, {0x49, 0x49, 0x55, 0x00}, 50, G::HEADER_GROUP_GRAPHICS, 6},
        {"Sigma Raw Image (X3F)", "x3f", 0, {0x46, 0x4F, 0x56, 0x62}, 50, G::HEADER_GROUP_GRAPHICS, 7},
        {"JPEG 2000 Image",
         "jp2",
         0,
         {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20},
         30,
         G::HEADER_GROUP_GRAPHICS,
         8},
        {"Paint Shop Pro Image",
         "psp",
         0,
         {0x50, 0x61, 0x69, 0x6E, 0x74, 0x20, 0x53, 0x68},
         50,
         G::HEADER_GROUP_GRAPHICS,
         9},
        {"Enhanced Metafile", "emf", 40, {0x20, 0x45, 0x4D, 0x46}, 10, G::HEADER_GROUP_GRAPHICS, 10},
        {"Windows Metafile", "wmf", 0, {0xD7, 0xCD, 0xC6, 0x9A}, 10, G::HEADER_GROUP_GRAPHICS, 11},
        {"JNG Image", "jng", 0, {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 10, G::HEADER_GROUP_GRAPHICS, 12},
        {"MNG Animation", "mng", 0, {0x8A, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 10, G::HEADER_GROUP_GRAPHICS, 13},
        {"Corel Draw Image", "cdr", 8, {0x43, 0x44, 0x52}, 50, G::HEADER_GROUP_GRAPHICS, 21},
        {"Radiance HDR Image",
         "hdr",
         0,
         {0x23, 0x3F, 0x52, 0x41, 0x44, 0x49, 0x41, 0x4E},
         50,
         G::HEADER_GROUP_GRAPHICS,
         22},
        {"OpenEXR Image", "exr", 0, {0x76, 0x2F, 0x31, 0x01}, 100, G::HEADER_GROUP_GRAPHICS, 23},
        {"DjVu Document",
         "djvu",
         0,
         {0x41, 0x54, 0x26, 0x54, 0x46, 0x4F, 0x52, 0x4D},
         50,
         G::HEADER_GROUP_GRAPHICS,
         24},
        {"GIMP Image", "xcf", 0, {0x67, 0x69, 0x6D, 0x70, 0x20, 0x78, 0x63, 0x66}, 100, G::HEADER_GROUP_GRAPHICS, 25},
        {"WebP Image", "webp", 8, {0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38}, 20, G::HEADER_GROUP_GRAPHICS, 26},
        // ---- archives ----
        {"ZIP Archive", "zip", 0, {0x50, 0x4B, 0x03, 0x04}, 500, G::HEADER_GROUP_ARCHIVE, 52},
        {"RAR Archive", "rar", 0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}, 500, G::HEADER_GROUP_ARCHIVE, 48},
        {"7-Zip Archive", "7z", 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 500, G::HEADER_GROUP_ARCHIVE, 45},
        {"GZip Archive", "gz", 0, {0x1F, 0x8B, 0x08}, 500, G::HEADER_GROUP_ARCHIVE, 46},
        {"Cabinet Archive",
         "cab",
         0,
         {0x4D, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00},
         500,
         G::HEADER_GROUP_ARCHIVE,
         47},
        {"BZip2 Archive", "bz2", 0, {0x42, 0x5A, 0x68, 0x39}, 500, G::HEADER_GROUP_ARCHIVE, 49},
        {"TAR Archive", "tar", 257, {0x75, 0x73, 0x74, 0x61, 0x72}, 500, G::HEADER_GROUP_ARCHIVE, 50},
        {"LZH Archive", "lzh", 2, {0x2D, 0x6C, 0x68}, 100, G::HEADER_GROUP_ARCHIVE, 53},
        // ---- audio, video and animation ----
        {"Sun Audio", "au", 0, {0x2E, 0x73, 0x6E, 0x64}, 100, G::HEADER_GROUP_MEDIA, 57},
        {"AVI Video", "avi", 8, {0x41, 0x56, 0x49, 0x20, 0x4C, 0x49, 0x53, 0x54}, 2000, G::HEADER_GROUP_MEDIA, 165},
        {"Wave Audio", "wav", 8, {0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74, 0x20}, 500, G::HEADER_GROUP_MEDIA, 67},
        {"MP3 Audio", "mp3", 0, {0x49, 0x44, 0x33}, 50, G::HEADER_GROUP_MEDIA, 66},
        {"MPEG-4 Video", "mp4", 4, {0x66, 0x74, 0x79, 0x70}, 2000, G::HEADER_GROUP_MEDIA, 73},
        {"MIDI Audio", "mid", 0, {0x4D, 0x54, 0x68, 0x64}, 10, G::HEADER_GROUP_MEDIA, 58},
        {"Windows Media", "wmv", 0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}, 2000, G::HEADER_GROUP_MEDIA, 59},
        {"MPEG Video", "mpg", 0, {0x00, 0x00, 0x01, 0xBA}, 2000, G::HEADER_GROUP_MEDIA, 60},
        {"Flash Video", "flv", 0, {0x46, 0x4C, 0x56, 0x01}, 500, G::HEADER_GROUP_MEDIA, 61},
        {"QuickTime Movie", "mov", 4, {0x6D, 0x6F, 0x6F, 0x76}, 2000, G::HEADER_GROUP_MEDIA, 62},
        {"Matroska Video", "mkv", 0, {0x1A, 0x45, 0xDF, 0xA3}, 2000, G::HEADER_GROUP_MEDIA, 63},
        {"Ogg Media", "ogg", 0, {0x4F, 0x67, 0x67, 0x53}, 100, G::HEADER_GROUP_MEDIA, 64},
        {"FLAC Audio", "flac", 0, {0x66, 0x4C, 0x61, 0x43}, 200, G::HEADER_GROUP_MEDIA, 65},
        {"Real Media", "rm", 0, {0x2E, 0x52, 0x4D, 0x46}, 500, G::HEADER_GROUP_MEDIA, 68},
        {"AIFF Audio", "aif", 8, {0x41, 0x49, 0x46, 0x46}, 200, G::HEADER_GROUP_MEDIA, 69},
        {"Shockwave Flash", "swf", 0, {0x46, 0x57, 0x53}, 50, G::HEADER_GROUP_MEDIA, 70},
        // ---- mails ----
        {"Outlook Data File", "pst", 0, {0x21, 0x42, 0x44, 0x4E}, 2000, G::HEADER_GROUP_MAILS, 90},
        {"Outlook Express Mail", "dbx", 0, {0xCF, 0xAD, 0x12, 0xFE}, 2000, G::HEADER_GROUP_MAILS, 91},
        // ---- databases ----
        {"Access Database",
         "mdb",
         4,
         {0x53, 0x74, 0x61, 0x6E, 0x64, 0x61, 0x72, 0x64},
         1000,
         G::HEADER_GROUP_DATABASE,
         100},
        {"SQLite Database",
         "sqlite",
         0,
         {0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66},
         1000,
         G::HEADER_GROUP_DATABASE,
         101},
        // ---- office documents ----
        {"MS Word Document",
         "doc",
         0,
         {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
         100,
         G::HEADER_GROUP_OFFICE,
         113},
        {"MS Excel Workbook",
         "xls",
         0,
         {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
         100,
         G::HEADER_GROUP_OFFICE,
         114},
        {"MS PowerPoint Presentation",
         "ppt",
         0,
         {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
         200,
         G::HEADER_GROUP_OFFICE,
         115},
        {"MS Publisher Document",
         "pub",
         0,
         {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
         100,
         G::HEADER_GROUP_OFFICE,
         136},
        {"MS Visio Drawing",
         "vsd",
         0,
         {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
         100,
         G::HEADER_GROUP_OFFICE,
         137},
        {"MS Word 2007 Document", "docx", 0, {0x50, 0x4B, 0x03, 0x04}, 100, G::HEADER_GROUP_OFFICE, 128},
        {"MS Excel 2007 Workbook", "xlsx", 0, {0x50, 0x4B, 0x03, 0x04}, 100, G::HEADER_GROUP_OFFICE, 132},
        {"MS PowerPoint 2007 Presentation", "pptx", 0, {0x50, 0x4B, 0x03, 0x04}, 200, G::HEADER_GROUP_OFFICE, 135},
        {"OpenDocument Text", "odt", 0, {0x50, 0x4B, 0x03, 0x04}, 100, G::HEADER_GROUP_OFFICE, 176},
        {"OpenDocument Spreadsheet", "ods", 0, {0x50, 0x4B, 0x03, 0x04}, 100, G::HEADER_GROUP_OFFICE, 177},
        {"Adobe PDF Document", "pdf", 0, {0x25, 0x50, 0x44, 0x46, 0x2D}, 200, G::HEADER_GROUP_OFFICE, 111},
        {"Rich Text Document", "rtf", 0, {0x7B, 0x5C, 0x72, 0x74, 0x66}, 50, G::HEADER_GROUP_OFFICE, 121},
        {"WordPerfect Document", "wpd", 0, {0xFF, 0x57, 0x50, 0x43}, 50, G::HEADER_GROUP_OFFICE, 112},
        // ---- internet ----
        {"HTML Document",
         "html",
         0,
         {0x3C, 0x21, 0x44, 0x4F, 0x43, 0x54, 0x59, 0x50},
         10,
         G::HEADER_GROUP_INTERNET,
         139},
        {"HTML Document (lower case)",
         "html",
         0,
         {0x3C, 0x21, 0x64, 0x6F, 0x63, 0x74, 0x79, 0x70},
         10,
         G::HEADER_GROUP_INTERNET,
         140},
        {"HTML Page", "html", 0, {0x3C, 0x68, 0x74, 0x6D, 0x6C}, 10, G::HEADER_GROUP_INTERNET, 141},
        {"HTML Page (upper case)", "htm", 0, {0x3C, 0x48, 0x54, 0x4D, 0x4C}, 10, G::HEADER_GROUP_INTERNET, 143},
        {"XML Document", "xml", 0, {0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20, 0x76, 0x65}, 10, G::HEADER_GROUP_INTERNET, 142},
        {"PHP Script", "php", 0, {0x3C, 0x3F, 0x70, 0x68, 0x70}, 5, G::HEADER_GROUP_INTERNET, 144},
        // ---- miscellaneous ----
        {"Windows Help", "chm", 0, {0x49, 0x54, 0x53, 0x46}, 100, G::HEADER_GROUP_MISC, 150},
        {"Windows Shortcut", "lnk", 0, {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00}, 1, G::HEADER_GROUP_MISC, 151},
        {"PostScript Document",
         "ps",
         0,
         {0x25, 0x21, 0x50, 0x53, 0x2D, 0x41, 0x64, 0x6F},
         100,
         G::HEADER_GROUP_MISC,
         152},
        {"Java Class", "class", 0, {0xCA, 0xFE, 0xBA, 0xBE}, 10, G::HEADER_GROUP_MISC, 153},
        {"ELF Executable", "elf", 0, {0x7F, 0x45, 0x4C, 0x46}, 100, G::HEADER_GROUP_MISC, 154},
        {"Windows Registry Hive", "dat", 0, {0x72, 0x65, 0x67, 0x66}, 200, G::HEADER_GROUP_MISC, 156},
        {"VMware Disk", "vmdk", 0, {0x4B, 0x44, 0x4D, 0x56}, 2000, G::HEADER_GROUP_MISC, 157},
        {"Virtual PC Disk",
         "vhd",
         0,
         {0x63, 0x6F, 0x6E, 0x65, 0x63, 0x74, 0x69, 0x78},
         2000,
         G::HEADER_GROUP_MISC,
         158},
    };

    HeaderList list;
    // Goes from the first row to the last, because the order carries meaning. The reference avoids
    // copying rows that only point at their bytes.
    for (const Preset& p : presets) {
        // A new entry for each row keeps signature bytes from carrying over: the 8-byte PNG row is
        // followed by the 4-byte Photoshop row, which fills just the first four places.
        HeaderEntry e;
        e.m_strName = Ascii16(p.name);
        e.m_strExtension = Ascii16(p.extension);
        e.m_nSignatureOffset = p.offset;
        // The cast loses nothing while rows keep to 8 bytes. Matches compares exactly this many
        // bytes, so the places after them have no effect on a match; the RAR row gives 6.
        e.m_nSignatureLength = static_cast<uint8_t>(p.signature.size());
        // An initializer_list has no subscript operator, so the position in the entry is counted
        // separately.
        size_t i = 0;
        // The loop has no bound of its own and relies on each row holding at most 8 bytes; a ninth
        // would be written past the end of m_bySignature.
        for (uint8_t b : p.signature) e.m_bySignature[i++] = b;
        // Presets start out selected, unlike entries from BuildNewHeaderEntry, which start at 0.
        e.m_bSelected = 1;
        // Marks the entry as one of the built-in kind, for which ApplyHeaderEdit changes just the
        // size and its unit.
        e.m_bPreset = 1;
        // The entry stores bytes, whatever its unit says: 30 for JPEG becomes 31457280. The
        // largest rows, at 2000, give 2097152000, which still fits a signed 32-bit number.
        e.m_nMaxSize = p.maxMb * 1048576u;
        // The unit affects how the size is shown, not its value. FormatSizeText divides by 1048576
        // again, and as every preset is a whole number of MB, the JPEG row shows exactly 30.
        e.m_nSizeUnit = HEADER_UNIT_MB;
        e.m_nGroup = p.group;
        // ApplyHeaderEdit never writes this field, so a preset keeps its code when its size is
        // edited.
        e.m_nTypeCode = p.typeCode;
        list.Append(e);
    }
    return list;
}

}  // namespace

// Hands out one shared, read-only list. The reference stays valid until static objects are
// destroyed at program exit; a caller that wants to change entries needs a list of its own.
const HeaderList& BuiltInHeaderList() {
    // Built on the first call, and the language makes that safe when several threads arrive at
    // once. Later calls skip the work. Should MakeBuiltIn throw, the next call tries again.
    static const HeaderList list = MakeBuiltIn();
    return list;
}

}  // namespace morvane
