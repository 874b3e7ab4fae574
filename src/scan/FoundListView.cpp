/*
 * Turns found-item records into what a found-files list displays (dates, type text, File ID text
 * and icon numbers) and sorts the rows. A date goes from the record's raw time words through a
 * decoder picked by TimeCoding into a SystemTime, then into fixed-width text. Displayed text is
 * parsed back into numbers that can serve as sort keys, so the date format and its parser must
 * change together. Icons go from file name to extension to a group key, whose place in the key
 * list is the icon number. The only lasting state is a few constant tables, two of them built on
 * first use.
 */
#include "scan/FoundListView.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>

#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace scan {
namespace {

// Converts days since 1970-01-01, negative ones included, into a calendar date. Years are counted
// from 1 March, so a leap day falls at the end of its year and the month lengths follow one linear
// formula. Day 0 becomes 719468, which is era 4, year 369 of the era, day 306 of that year, and so
// 1 January 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    // Division truncates toward zero, so a negative z is moved down first to get the floor; doe
    // then stays within 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year that began before them, hence the extra
    // 1.
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Folds ASCII and Latin-1 capitals only. 0xD7, the multiplication sign, sits inside the Latin-1
// capital range but has no lower-case partner 32 higher. Other scripts are compared by their
// unfolded code units.
char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

// Orders by the first differing folded unit; when one string is a prefix of the other, the shorter
// comes first. 0 means equal apart from case, not identical.
int CompareNoCase(const std::u16string& a, const std::u16string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// One icon shared by several extensions: key is spelled as in IconKeys, while extensions are lower
// case, without dots and separated by spaces.
struct IconGroup {
    const char* key;
    const char* extensions;
};
// Each key here must also occur in IconKeys, or its files fall back to the plain file icon. Group
// order matters if an extension is listed twice, since the earlier group keeps it.
constexpr IconGroup kIconGroups[] = {
    {".asm", "asm asmx vsz vsprops s"},
    {".asp", "asp aspx asa asax"},
    {".au", "aif aiff asf asx au cda mid midi ram snd wm wmd wax m3u mp3 rm rmi wav voc 3gp amr aac mmf ra"},
    {".avi", "avi avs m1s m1v m2v mmm mov mp2 mp4 mpa mpe mpeg mpg mps mpv2 mod mpv wmv wma wmx wmz mp2v vob flv"},
    {".bas", "bas cls cd ctl mad maw vbz xdr"},
    {".bat", "bat cmd scf sys mak prg fxp app class mk btm pmk"},
    {".bmp",
     "bmp cpt cr2 crw dcr indd k25 kdc l64 mng nef orf qfx raf ras img cap dcx dpx dib drw ds4 msp pcx xbm "
     "ppm pbm pgm wbmp pnm tga erf"},
    {".bsc",
     "bsc cdx clp inl ldb mny ncb nff nsf obj obs o opt yxx pl py y java a inc map lst def lic tli sbr dic exc"},
    {".c", "c cc"},
    {".cfg", "cfg config pst xst rwz ost otm det nk2 fdm epf nick"},
    {".chm", "chm hxe hxk hxs"},
    {".cpp", "cpp cxx"},
    {".cs", "cs csproj csdproj"},
    {".dbf", "dbf pdb fpt dct dbc"},
    {".dll", "dll db"},
    {".doc", "doc dochtml dot dothtml rtf wpd docxml docmhtl docx docm dotm dotx wri wps dotxml dotmhtl"},
    {".dsp", "dsp vcproj vcp"},
    {".eml", "eml dbx mbx msg oft mapimail"},
    {".exe", "exe bin com scr hta out"},
    {".fon", "fon ttf font"},
    {".frm", "frm frx frt"},
    {".gif", "gif emf wmf png theme tpl thm x3f wpg t64 sr2 sid"},
    {".h", "h hh pch hxx hpp"},
    {".hlp", "hlp hpj hxct"},
    {".htm", "htm html cgi htt jsp php plg url shtm shtml xht xhtml mht mhtml pub pubhtml"},
    {".ini", "ini css inf info drv"},
    {".jpg", "jpg jpe jpeg jfif cdr pic pict jp2 jbg jpc jng dng"},
    {".js", "js jse mat awk rgs jsx vbs wsc"},
    {".lib", "lib exp ocx"},
    {".mdb", "mdb mda ade adn adp mdf ldf mas mde mdhtml mdn mdt mdw mdz udl"},
    {".msi", "msi zap"},
    {".pdf", "pdf ppd ps akf apf clx env fdf hyp joboption pdx rmf sequ udc xdp xfdf jdf mjd pdp"},
    {".pps", "pps ppsx"},
    {".ppt", "ppt pot pothtml ppa pwz ppthtml pptmhtml potx pptx"},
    {".psd", "psd pdd pct pef psb psf psp pxr sct srf raw"},
    {".rar",
     "rar arc arj bag bz2 bhx gz jar lza sit tar tgz ace bz 7z hqx iso lha tbz2 tbz xxe lzh b64 wzmul wzf tz uu "
     "uue taz r00 r01 r02 r03 r04 r05 r06 r07 r08 r09 r10 r11 r12 r13 r14 r15 r16 r17 r18 r19 r20 r21 r22 "
     "r23 r24 r25 r26 r27 r28 r29"},
    {".rc", "rc res rc2 rct resx vct vcx dsm pag"},
    {".sln", "sln dsw vcw suo"},
    {".swf", "swf fla"},
    {".tif", "tif tiff skin mdi"},
    {".txt", "txt text dat lnk log pwl bak lgc asc cas"},
    {".vb", "vb vbp vbproj vbg vbdproj"},
    {".xls",
     "xls csv wks xlb xlm xlv xlw xlxml xlthtml xlt xlshtml xlsmhtml xll xlk xlc xla xltx xlsx wk1 wk3 wk4 "
     "fmt fm3 slk cnv"},
    {".xml", "xml xrb dtd xsl xslt xoml xmta xaml"},
    {".zip", "zip cab z dmp"},
    {"unknown", "ico cur ani"},
};

// Flattens the groups into a map from ".ext" to group key, for example ".jpeg" to ".jpg". It is
// built once, on the first call, and the language makes that initialization safe between threads.
const std::unordered_map<std::string, std::string>& IconMap() {
    static const std::unordered_map<std::string, std::string> map = [] {
        std::unordered_map<std::string, std::string> m;
        for (const IconGroup& g : kIconGroups) {
            std::string_view list = g.extensions;
            size_t pos = 0;
            while (pos < list.size()) {
                size_t end = list.find(' ', pos);
                if (end == std::string_view::npos) end = list.size();
                if (end > pos) m.try_emplace("." + std::string(list.substr(pos, end - pos)), g.key);  // first wins
                pos = end + 1;
            }
        }
        return m;
    }();
    return map;
}

// Yields one byte per UTF-16 unit, so dots keep their positions for the caller's search.
std::string Utf16Lower(std::u16string_view s) {
    // Only ASCII matters to the keys; other units make the key unmatchable.
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        c = FoldCase(c);
        out.push_back(c < 0x80 ? static_cast<char>(c) : '\x7F');
    }
    return out;
}

}  // namespace

// Unpacks 7 bits of years since 1980, 4 of month and 5 of day, then 5 bits of hour, 6 of minute
// and 5 of two-second steps. Date 0x5821 with time 0x6000 gives 2024-01-01 12:00:00. All fields
// are written even when the result is false, which the FAT display relies on. The day is not
// checked against the month's length.
bool DecodeDosDateTime(uint16_t date, uint16_t time, SystemTime& out) {
    out.year = 1980 + (date >> 9);
    out.month = (date >> 5) & 0x0F;
    out.day = date & 0x1F;
    out.hour = time >> 11;
    out.minute = (time >> 5) & 0x3F;
    out.second = (time & 0x1F) * 2;
    return out.month >= 1 && out.month <= 12 && out.day >= 1 && out.hour < 24 && out.minute < 60 && out.second < 60;
}

// Takes a count of 100 ns units since 1601 and drops the fraction of a second. A false result
// leaves out untouched. No time zone is applied.
bool DecodeFileTime(uint32_t low, uint32_t high, SystemTime& out) {
    const uint64_t ft = (static_cast<uint64_t>(high) << 32) | low;
    if (ft >= 0x8000000000000000ull) return false;  // beyond what the system converts
    const uint64_t seconds = ft / 10000000ull;
    const int64_t days = static_cast<int64_t>(seconds / 86400) - 134774;  // 1601 -> 1970
    const uint64_t rest = seconds % 86400;
    CivilFromDays(days, out.year, out.month, out.day);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    return true;
}

// The date is in the upper 16 bits and the time in the lower 16, both in DOS layout.
bool DecodeExfatTime(uint32_t stamp, SystemTime& out) {
    return DecodeDosDateTime(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp & 0xFFFF), out);
}

// The numbers hold decimal digits, hhmmss and ddmmyyyy, whose leading zeros were lost. Time 93005
// is padded to "093005", or 09:30:05; date 5032021 becomes "05032021", or 5 March 2021. Fields are
// not range-checked.
SystemTime DecodeOpticalDecimalTime(uint32_t timeNumber, uint32_t dateNumber) {
    SystemTime t;
    char timeText[16], dateText[16];
    std::snprintf(timeText, sizeof timeText, "%06u", timeNumber % 1000000u);
    std::string date = std::to_string(dateNumber);
    if (date.size() < 7) date = "00" + date;
    else if (date.size() == 7) date = "0" + date;
    std::snprintf(dateText, sizeof dateText, "%s", date.c_str());
    auto two = [](const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); };
    auto digits = [](const std::string& s, size_t pos, size_t n) {
        int v = 0;
        for (size_t i = pos; i < pos + n && i < s.size(); ++i)
            v = v * 10 + (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : 0);
        return v;
    };
    t.hour = two(timeText);
    t.minute = two(timeText + 2);
    t.second = two(timeText + 4);
    t.day = digits(date, 0, 2);
    t.month = digits(date, 2, 2);
    t.year = digits(date, 4, 4);
    return t;
}

// Builds a local date and time from seconds since 1904. The time of day comes from the C library
// and the date from day arithmetic, which is then moved by a day where local and UTC dates differ.
SystemTime DecodeHfsTime(uint32_t seconds) {
    SystemTime t;
    // Only the time of day is taken from this value. 1904 and 1970 lie a whole number of days
    // apart, so reading the count from the wrong epoch leaves the UTC clock time unchanged.
    const std::time_t asUnix = static_cast<std::time_t>(seconds);
    std::tm local{}, utc{}, origin{};
    const std::time_t zero = 0;
    localtime_r(&asUnix, &local);
    gmtime_r(&asUnix, &utc);
    localtime_r(&zero, &origin);
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    const int64_t days = seconds / 86400;
    const int64_t y = (days - (days + 1400) / 1461 - 1) / 365;
    // For days above 0, n runs two behind the one-based day of the year, which the +2 below makes
    // up for. The year and month are picked before that correction, so the day can pass the
    // month's end. Day 366 gives year 0, n = 365, month 12 and day 32, which the later steps carry
    // to 1 January 1905.
    int64_t n = days == 0 ? 0 : days - 365 * y - (y + 7) / 4;
    // kTable has leap-year month starts, so other years skip the slot of 29 February. Testing y by
    // 4 is enough because 32 bits of seconds end in 2040 and 2000 was a leap year.
    if (y % 4 != 0 && n > 58) ++n;
    static const int kTable[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
    int m = 0;
    for (int i = 0; i < 12; ++i)
        if (kTable[i] <= n) ++m;
    if (m == 0) m = 1;
    int64_t d = n - kTable[m - 1] + (days == 0 ? 1 : 2);
    int year = static_cast<int>(1904 + y);
    // The first test finds zones at or west of UTC, the second a local clock not ahead of the UTC
    // clock. At UTC-5, 10:00 UTC is 05:00 local and the two cancel out; 03:00 UTC is 22:00 the day
    // before, so only the decrement applies. East of UTC only the increment can apply, once local
    // time has passed midnight.
    if ((origin.tm_mday == 1 && origin.tm_hour == 0) || (origin.tm_mday == 31 && origin.tm_hour >= 12)) --d;
    if (local.tm_hour < utc.tm_hour || (local.tm_hour == utc.tm_hour && local.tm_min <= utc.tm_min)) ++d;
    // Carries an overlong day into the next month. This must follow the zone adjustment, which can
    // itself push the day over, and the year carry must come last.
    if (m == 2) {
        if (year % 4 == 0) {
            if (d > 29) {
                d -= 29;
                m = 3;
            }
        } else if (d >= 29) {
            d -= 28;
            m = 3;
        }
    }
    if ((m == 4 || m == 6 || m == 9 || m == 11) && d > 30) {
        d -= 30;
        ++m;
    }
    if (d > 31) {
        d -= 31;
        ++m;
    }
    if (m > 12) {
        m = 1;
        ++year;
    }
    t.year = year;
    t.month = m;
    t.day = static_cast<int>(d);
    return t;
}

// Gives "MM-DD-YYYY hh:mm:ss". DateTextToKey reads fields at fixed offsets, so widths and
// separators must stay as they are.
std::string FormatListDate(const SystemTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2d-%.2d-%d %.2d:%.2d:%.2d", t.month, t.day, t.year, t.hour, t.minute, t.second);
    return buf;
}

namespace {

// Decodes one time field; nullopt-like false with out untouched when absent.
bool DecodeField(const FoundItem& r, bool created, TimeCoding coding, SystemTime& out) {
    const uint32_t low = created ? CreatedLow(r) : ModifiedLow(r);
    const uint32_t high = created ? CreatedHigh(r) : ModifiedHigh(r);
    // The low four bits of extra tell which optical file system the record came from; they matter
    // only under TimeCoding::Optical.
    const bool hfs = (r.extra & 0x0F) == OPTFS_HFS;
    if (coding == TimeCoding::Optical) {
        if (created) return false;  // optical items carry no creation time
        if (hfs) {
            if (low == 0 && high == 0) return false;
            out = DecodeHfsTime(low);
            return true;
        }
        if (high == 0) return false;
        out = DecodeOpticalDecimalTime(low, high);
        return true;
    }
    // For FAT the high word holds the date and for exFAT the whole stamp, so zero means no time
    // was stored. For NTFS it rules out only the first seven minutes or so of 1601.
    if (high == 0) return false;
    switch (coding) {
    case TimeCoding::Fat:
        DecodeDosDateTime(static_cast<uint16_t>(high), static_cast<uint16_t>(low), out);
        return true;  // shown as decoded, even out of range
    case TimeCoding::Ntfs: return DecodeFileTime(low, high, out);
    case TimeCoding::Exfat: return DecodeExfatTime(high, out);
    default: return false;
    }
}

}  // namespace

// The dashes contain no digits, so DateTextToKey turns an absent date into key 0.
std::string ListDateText(const FoundItem& r, bool created, TimeCoding coding) {
    SystemTime t;
    if (!DecodeField(r, created, coding, t)) return "--------";
    return FormatListDate(t);
}

bool RecordDate(const FoundItem& r, bool created, TimeCoding coding, SystemTime& out) {
    out = SystemTime{};
    if (!DecodeField(r, created, coding, out)) {
        // Clears again because the exFAT decoder fills the fields before it rejects them; callers
        // thus get a default SystemTime with every false.
        out = SystemTime{};
        return false;
    }
    return true;
}

// The order of tests sets the priority: folders ignore the other flags except deleted, and
// encrypted hides compressed. The overwritten flag counts only on deleted files.
std::string ListTypeText(const FoundItem& r) {
    const bool deleted = (r.flags & FOUND_FLAG_DELETED) != 0;
    if (IsFolder(r)) return LoadString(deleted ? IDS_DELETED_FOLDER : IDS_FOLDER);
    std::string prefix;
    // A deleted file whose clusters are all another's says so first.
    if (deleted && (r.flags & FOUND_FLAG_OVERWRITTEN)) return LoadString(IDS_OVERWRITTEN_FILE);
    if (r.flags & FOUND_FLAG_ENCRYPTED) prefix = LoadString(IDS_ENCRYPTED);
    else if (r.flags & FOUND_FLAG_COMPRESSED) prefix = LoadString(IDS_COMPRESSED);
    return prefix + LoadString(deleted ? IDS_DELETED_FILE : IDS_FILE);
}

// Right-aligns to at least seven characters, so -16 gets four leading spaces. CellTextToNumber
// skips them when it reads the cell back.
std::string ListFileIdText(int32_t itemId) {
    // Signed: the nodes a scan makes itself (the File Type view's, the raw
    // search's type folders) have negative ids, which the unsigned form
    // showed as numbers near 2^32.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%7ld", static_cast<long>(itemId));
    return buf;
}

// Each field is read from its offset up to the first non-digit, and an offset beyond the text
// reads as 0. Months count as 30 days and years as 365, so the key is for comparison with other
// such keys, not a real time span. "01-02-2024 00:00:01" gives 738792 days and the key
// 63831628801, which needs 64 bits.
int64_t DateTextToKey(std::string_view text) {
    auto at = [&](size_t pos) -> int64_t {
        int64_t v = 0;
        for (size_t i = pos; i < text.size() && i < pos + 10 && text[i] >= '0' && text[i] <= '9'; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const int64_t month = at(0), day = at(3), year = at(6), hour = at(11), minute = at(14), second = at(17);
    return ((((year * 365 + month * 30 + day) * 24 + hour) * 60 + minute) * 60 + second);
}

// Reads the leading number and ignores what follows it; text without one gives 0. Larger values
// are clamped to the int32_t range instead of wrapping. The copy supplies the terminating null
// that strtoll needs and a string_view lacks.
int32_t CellTextToNumber(std::string_view text) {
    std::string s(text);
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Uses the last dot, so "a.tar.gz" is looked up as ".gz" and gives ".rar". An extension in no
// group is returned as it is, which is how keys such as ".reg" and ".nfo" are reached. A name
// without a dot gives "unknown".
std::string MapExtensionToIconExtension(std::u16string_view name) {
    const std::string lower = Utf16Lower(name);
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return "unknown";
    const std::string candidate = lower.substr(dot);
    const auto& map = IconMap();
    auto it = map.find(candidate);
    return it == map.end() ? candidate : it->second;
}

// The position is the icon number, so inserting or reordering entries shifts the icons. The first
// four are states rather than extensions, and GetIconIndex returns them by number.
const std::vector<std::string>& IconKeys() {
    static const std::vector<std::string> keys = {
        "Fol",  "DelFol", "File", "DelFile", ".asm", ".asp", ".au",     ".avi",     ".bas",     ".bat",
        ".bkf", ".bmp",   ".bsc", ".c",      ".cfg", ".chm", ".cpp",    ".cs",      ".dbf",     ".dll",
        ".doc", ".dsp",   ".dsr", ".eml",    ".exe", ".fnd", ".fon",    ".frm",     ".gif",     ".h",
        ".hlp", ".htm",   ".ini", ".jpg",    ".js",  ".lib", ".mdb",    ".msi",     ".nfo",     ".pdf",
        ".pfm", ".ppt",   ".pps", ".psd",    ".rar", ".rc",  ".reg",    ".sln",     ".swf",     ".tif",
        ".txt", ".vb",    ".wab", ".xls",    ".xml", ".zip", "unknown", "reserve2", "reserve3", "reserve4"};
    return keys;
}

// Folder and deleted states win over the extension. "photo.JPEG" maps to ".jpg" and gives 33; a
// name without a dot gives the "unknown" icon, 56, while an unlisted extension gives 2, the plain
// file.
int GetIconIndex(std::u16string_view name, uint8_t attr, bool deleted) {
    const std::string key = MapExtensionToIconExtension(name);
    if (attr & FOUND_ATTR_FOLDER) return deleted ? 1 : 0;
    if (deleted) return 3;
    const auto& keys = IconKeys();
    for (size_t i = 4; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<int>(i);
    return 2;
}

namespace {

// Only the field chosen by kind is compared: text without regard to case, or the numeric key.
int CompareRows(const SortRow& a, const SortRow& b, SortKind kind) {
    if (kind == SortKind::Text) return CompareNoCase(a.text, b.text);
    return a.key < b.key ? -1 : (a.key > b.key ? 1 : 0);
}

// Sorts lo..hi inclusive in place and applies each swap to order as well. Equal rows may change
// their relative order. Keys 3, 1, 2 with pivot 1 become 1, 3, 2 after the first pass; the loop
// then goes on with the last two and swaps them.
void QuickSort(std::vector<SortRow>& rows, SortKind kind, bool ascending, int lo, int hi, std::vector<size_t>* order,
               int depth) {
    // The ranges shrink at every level; the depth bound only guards the stack.
    while (lo < hi) {
        // The pivot is a copy because the swaps below can move the row it came from.
        const SortRow pivot = rows[static_cast<size_t>((lo + hi) / 2)];
        int i = lo, j = hi;
        while (i <= j) {
            if (ascending) {
                while (i < hi && CompareRows(rows[i], pivot, kind) < 0) ++i;
                while (j > lo && CompareRows(rows[j], pivot, kind) > 0) --j;
            } else {
                while (i < hi && CompareRows(rows[i], pivot, kind) > 0) ++i;
                while (j > lo && CompareRows(rows[j], pivot, kind) < 0) --j;
            }
            if (i <= j) {
                // Rows with the same value stay put, and so do their order entries. Text is
                // compared exactly here, so rows that differ only in case are still swapped.
                const bool differ = kind == SortKind::Text ? rows[i].text != rows[j].text : rows[i].key != rows[j].key;
                if (differ) {
                    std::swap(rows[i], rows[j]);
                    if (order) std::swap((*order)[i], (*order)[j]);
                }
                ++i;
                --j;
            }
        }
        if (depth > 64) {
            // Deep recursion: finish the smaller side iteratively as well.
            if (lo < j) QuickSort(rows, kind, ascending, lo, j, order, depth + 1);
            lo = i;
            continue;
        }
        if (lo < j) QuickSort(rows, kind, ascending, lo, j, order, depth + 1);
        lo = i;  // the second recursive call, as a loop
    }
}

}  // namespace

// Passing -1 as hi means through the last row. A bad range or fewer than two rows returns false
// and leaves both rows and order untouched.
bool SortRows(std::vector<SortRow>& rows, SortKind kind, bool ascending, int lo, int hi, std::vector<size_t>* order) {
    if (hi == -1) hi = static_cast<int>(rows.size()) - 1;
    if (lo < 0 || hi >= static_cast<int>(rows.size()) || lo >= hi) return false;
    // order[k] tells which original row now stands at k. It restarts from 0, 1, 2... only when its
    // size differs from the rows; otherwise the swaps build on its contents, so repeated sorts
    // still lead back to the first order. For a new set of rows of the same size the caller must
    // reset it.
    if (order && order->size() != rows.size()) {
        order->resize(rows.size());
        for (size_t k = 0; k < rows.size(); ++k) (*order)[k] = k;
    }
    QuickSort(rows, kind, ascending, lo, hi, order, 0);
    return true;
}

}  // namespace scan
}  // namespace morvane
