/*
 * Sorts file names into type groups by extension and gives each group its node text and id.
 * FileTypeExtension cuts out and lower-cases the extension, GetFileTypeGroup looks that text up,
 * and the group number then goes to FileTypeGroupText or FileTypeGroupId. The lookup is exact, so
 * a raw extension must be lower-cased first. The shared table is built on first use and only read
 * afterwards.
 */
#include "scan/FileTypes.h"

#include <string>
#include <unordered_map>

#include "scan/FoundItem.h"

namespace morvane {
namespace {

// The groups as they finally fall: where two groups list an extension the
// later group holds it (bat and jar are applications; css, asp, php, js and
// jsp are mail and internet).
struct GroupList {
    unsigned group;
    const char* extensions;  // blank-separated
};
// Adjacent literals are joined with nothing between them, so each continued line must end in a
// blank; without it ppm and ras would fuse into ppmras.
constexpr GroupList kGroups[] = {
    {TYPE_GROUP_PICTURES,
     "bmp jpg jpeg png tif tiff jpe gif jfif dib emf wmf mng jng tga pcx jp2 jbg jpc pnm pgm ppm "
     "ras wbmp j2k j2c pgx k25 erf dng kdc nef pef x3f cr2 sr2 crw orf psd indd cpt dcr l64 xbm "
     "pbm qfx raf img cap dcx dpx drw ds4 msp theme tpl thm wpg t64 sid cdr pic pict pdd pct pxr "
     "psb psf psp sct srf raw skin mdi"},
    {TYPE_GROUP_DOCUMENTS,
     "doc docx xls ppt xlsx pptx dot dotx ppsx pot potx pps xlt xltx xlw xlb pdf rtf chm dochtml "
     "dothtml wpd docxml docmhtl docm dotm wri wps dotxml dotmhtl wks xlm xlv xlxml xlthtml "
     "xlshtml xlsmhtml xll xlk xlc xla wk1 wk3 wk4 fmt fm3 slk cnv pothtml ppa pwz ppthtml "
     "pptmhtml"},
    {TYPE_GROUP_AUDIO,
     "aif aiff asf asx au cda mid midi ram snd wm wmd wax m3u mp3 rm rmi wav voc 3gp amr aac mmf "
     "ra"},
    {TYPE_GROUP_VIDEO,
     "avi avs m1s m1v m2v mmm mov mp2 mp4 mpa mpe mpeg mpg mps mpv2 mod mpv wmv wma wmx wmz mp2v "
     "vob flv swf"},
    {TYPE_GROUP_TEXT,
     "txt cpp text log ini c dsw cc hpp h inf sln cs cxx java prg def csproj lic asm vcproj dsp "
     "frm xml hh cgi reg bat css asp php js jsp"},
    {TYPE_GROUP_ARCHIVE,
     "zip rar arj cab tar lzh alz arc bag bz2 bhx gz lza sit tgz ace bz 7z hqx z iso lha tbz2 tbz "
     "xxe b64 wzmul dmp dmg wzf tz uu uue taz jar"},
    {TYPE_GROUP_APPLICATION, "exe dll arm com bat sys lib msi app bin out jar"},
    {TYPE_GROUP_DATABASE, "mdf mdb dbf accdb csv sql qbw ldf ndf ora myd db dbt ib"},
    {TYPE_GROUP_MAIL,
     "htm html xht mht shtm shtml plg mhtml xhtml php asp aspx py pl js jsp vbs wml dbx mbx ost "
     "pst dci eml msg nsf ntf wab cal css"},
};

const std::unordered_map<std::string, unsigned>& GroupMap() {
    static const std::unordered_map<std::string, unsigned> map = [] {
        std::unordered_map<std::string, unsigned> m;
        for (const GroupList& g : kGroups) {  // in group order: a later group replaces
            std::string_view list = g.extensions;
            size_t pos = 0;
            while (pos < list.size()) {
                size_t end = list.find(' ', pos);
                if (end == std::string_view::npos) end = list.size();
                // Assignment through operator[] overwrites, where emplace would keep the first
                // group: bat is stored as text, then becomes an application. Empty pieces from
                // doubled blanks are skipped.
                if (end > pos) m[std::string(list.substr(pos, end - pos))] = g.group;
                pos = end + 1;
            }
        }
        // Adds r00 to r29; for i = 7 the buffer holds r, 0, 7 and the terminator.
        for (int i = 0; i <= 29; ++i) {
            char buf[4] = {'r', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
            m[buf] = TYPE_GROUP_ARCHIVE;
        }
        return m;
    }();
    return map;
}

}  // namespace

unsigned GetFileTypeGroup(std::string_view extension) {
    // The mixed case keeps this marker apart from real extensions: a.NoExt arrives from
    // FileTypeExtension as noext, which is not listed and gives 0.
    if (extension == "NoExt") return TYPE_GROUP_MISC;
    const auto& map = GroupMap();
    auto it = map.find(std::string(extension));
    return it == map.end() ? 0u : it->second;
}

unsigned GetFileTypeGroup(std::u16string_view extension) {
    std::string narrow;
    narrow.reserve(extension.size());
    for (char16_t c : extension) {
        // Without this test the cast would keep just the low byte, so U+0165 followed by xe would
        // turn into exe.
        if (c >= 0x80) return 0;  // every listed extension is ASCII
        narrow.push_back(static_cast<char>(c));
    }
    return GetFileTypeGroup(std::string_view(narrow));
}

const char16_t* FileTypeGroupText(unsigned group) {
    switch (group) {
    case TYPE_GROUP_PICTURES: return u"Graphics & Photos";
    case TYPE_GROUP_DOCUMENTS: return u"Documents";
    case TYPE_GROUP_AUDIO: return u"Audio";
    case TYPE_GROUP_VIDEO: return u"Video";
    case TYPE_GROUP_TEXT: return u"Text";
    case TYPE_GROUP_ARCHIVE: return u"Archive";
    case TYPE_GROUP_APPLICATION: return u"Application";
    case TYPE_GROUP_DATABASE: return u"Database";
    case TYPE_GROUP_MAIL: return u"Mails & Internet";
    default: return u"Miscellaneous";
    }
}

// The ids do not follow the order of kGroups (documents are -5, audio -3), so they cannot be
// computed from a position.
int32_t FileTypeGroupId(unsigned group) {
    switch (group) {
    case TYPE_GROUP_PICTURES: return -2;
    case TYPE_GROUP_DOCUMENTS: return -5;
    case TYPE_GROUP_AUDIO: return -3;
    case TYPE_GROUP_VIDEO: return -4;
    case TYPE_GROUP_TEXT: return -6;
    case TYPE_GROUP_ARCHIVE: return -7;
    case TYPE_GROUP_APPLICATION: return -8;
    case TYPE_GROUP_DATABASE: return -10;
    case TYPE_GROUP_MAIL: return -9;
    default: return -11;
    }
}

std::u16string FileTypeExtension(std::u16string_view name) {
    const size_t dot = name.rfind(u'.');
    // The last dot decides: a.tar.gz gives gz and .profile gives profile. A name ending in a dot
    // gives an empty string, not NoExt.
    if (dot == std::u16string_view::npos) return u"NoExt";
    std::u16string ext(name.substr(dot + 1));
    for (char16_t& c : ext) {
        // Besides A to Z, the Latin-1 capitals 0xC0 to 0xDE move up by 0x20, such as 0xC9 to 0xE9;
        // 0xD7 is the multiplication sign and has no lower case.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = static_cast<char16_t>(c + 0x20);
    }
    return ext;
}

}  // namespace morvane
