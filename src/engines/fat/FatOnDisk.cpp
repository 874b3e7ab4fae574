#include "engines/fat/FatOnDisk.h"

#include <array>
#include <cstring>

namespace morvane::fat {

bool IsEmptyFileEntry(std::span<const uint8_t> e) {
    if (e.size() < kDirEntrySize) return false;
    const uint8_t attr = e[fatdir::kAttribute];
    if (attr == kAttrLongName || (attr & (kAttrVolumeLabel | kAttrDirectory))) return false;
    if (bytes::Le32(e, fatdir::kFileSize) != 0) return false;
    // Formatters and drivers leave 0, 1 or an end-of-chain mark (of any FAT
    // width) in the first cluster of a file that owns none.
    const uint32_t c = EntryFirstCluster(e);
    return c < 2 || (c & 0x0FFFFFFF) >= 0x0FFFFFF8 || (c >= 0xFFF8 && c <= 0xFFFF) || (c >= 0xFF8 && c <= 0xFFF);
}

bool AppendLongNamePiece(std::span<const uint8_t> e, std::u16string& name) {
    static constexpr std::array<std::pair<int, int>, 3> pieces{{{1, 5}, {14, 6}, {28, 2}}};
    // The name ends at its first 0 character; what follows it in the entry
    // is 0xFFFF padding, never part of the name.
    for (auto [off, count] : pieces) {
        for (int i = 0; i < count; ++i) {
            const char16_t c = static_cast<char16_t>(bytes::Le16(e, static_cast<size_t>(off + 2 * i)));
            if (c == 0) return true;
            name.push_back(c);
        }
    }
    return false;
}

std::string ShortNameBytes(std::span<const uint8_t> e, bool deleted) {
    using bytes::U8;
    std::string name;
    for (size_t i = 0; i < 8 && U8(e, i) != ' '; ++i) name.push_back(static_cast<char>(U8(e, i)));
    std::string ext;
    for (size_t i = 8; i < 11 && U8(e, i) != ' '; ++i) ext.push_back(static_cast<char>(U8(e, i)));
    // Byte 12 says when a name was written in lower case (no long name is
    // stored then): 0x08 the base name, 0x10 the extension.
    auto lower = [](std::string& t) {
        for (char& ch : t)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    };
    if (U8(e, 12) & 0x08) lower(name);
    if (U8(e, 12) & 0x10) lower(ext);
    if (!name.empty() && name[0] == 0x05) name[0] = static_cast<char>(0xE5);  // escaped E5 lead byte
    if (deleted && !name.empty()) name[0] = 'X';
    // Embedded NULs end the name: they are never part of a file name.
    if (auto z = name.find('\0'); z != std::string::npos) name.resize(z);
    if (auto z = ext.find('\0'); z != std::string::npos) ext.resize(z);
    if (!ext.empty()) name += "." + ext;
    return name;
}

std::u16string ExtensionOf(const std::u16string& name) {
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return name;
    return name.substr(dot + 1);
}

namespace {
struct SigRow {
    std::array<const char*, 3> exts;
};
constexpr std::array<SigRow, 9> kRows{{
    {{"doc", "xls", "ppt"}},
    {{"docx", "xlsx", "pptx"}},
    {{"pdf", nullptr, nullptr}},
    {{"mp4", "mov", nullptr}},
    {{"mpg", nullptr, nullptr}},
    {{"avi", nullptr, nullptr}},
    {{"jpg", "jpeg", nullptr}},
    {{"zip", nullptr, nullptr}},
    {{"mp3", nullptr, nullptr}},
}};

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Compared over the extension's own length: a prefix of a listed extension
// selects its row.
bool PrefixMatch(const std::u16string& ext, const char* listed) {
    const size_t len = std::strlen(listed);
    if (ext.size() > len) return false;
    for (size_t i = 0; i < ext.size(); ++i)
        if (Lower(ext[i]) != static_cast<char16_t>(listed[i])) return false;
    return true;
}
}  // namespace

int DeletedFileSignatureRow(const std::u16string& ext) {
    if (ext.empty()) return -1;
    for (size_t r = 0; r < kRows.size(); ++r)
        for (const char* e : kRows[r].exts)
            if (e && PrefixMatch(ext, e)) return static_cast<int>(r);
    return -1;
}

bool MatchesDeletedFileSignature(int row, std::span<const uint8_t> s) {
    auto starts = [&](std::initializer_list<uint8_t> sig) {
        if (s.size() < sig.size()) return false;
        size_t i = 0;
        for (uint8_t b : sig)
            if (s[i++] != b) return false;
        return true;
    };
    switch (row) {
    case 0: return starts({0xD0, 0xCF, 0x11, 0xE0});
    case 1: return starts({0x50, 0x4B, 0x03, 0x04});
    case 2: return starts({'%', 'P', 'D', 'F', '-', '1', '.'});
    case 3: {
        if (s.size() < 8) return false;
        static constexpr const char* kBoxes[] = {"moov", "pdin", "moof", "mfra", "free", "skip", "junk", "wide",
                                                 "pnot", "pict", "meta", "meco", "uuid", "mdat", "ftyp"};
        for (const char* b : kBoxes)
            if (std::memcmp(s.data() + 4, b, 4) == 0) return true;
        return false;
    }
    case 4: return false;  // MPEG files carry no first-sector signature here
    case 5: return starts({'R', 'I', 'F', 'F'});
    case 6: return starts({0xFF, 0xD8});
    case 7: return starts({0x50, 0x4B});
    case 8:
        return starts({0x00, 0x00, 0x01, 0xBA}) || starts({0xFF, 0xFA}) || starts({0xFF, 0xFB}) ||
               starts({0xFF, 0xE3}) || starts({0x49, 0x44, 0x33});
    default: return false;
    }
}

}  // namespace morvane::fat
