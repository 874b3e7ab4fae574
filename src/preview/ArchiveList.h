#pragma once
// Archive content listing: the entries of a RAR (1.5 to 4.x), ZIP, ARJ, LZH,
// TAR, CAB or ALZ archive read from its own headers through the found-file
// byte reader. Nothing is decompressed. What cannot be read or recognised is
// not listed: a walk ends at the first header that is not of the expected
// kind, and the rows found before it stay. RAR 5 archives list nothing.
//
// Every walk is bounded by the file: positions only grow, no header or name
// is read past the file's end, names show at most 259 characters and at
// most kMaxArchiveRows rows are listed. MS-DOS times are shown as stored
// (empty when they hold no valid date), Unix times (TAR, LZH level 2, ARJ
// made on Unix) in local time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct PreviewFileInfo;

// One row of the archive list, with its texts as shown.
struct ArchiveRow {
    std::u16string name;
    std::u16string type;  // "File", or "Folder" when a size is 0 (rules per format)
    uint64_t uncompressed = 0;
    uint64_t compressed = 0;
    std::u16string uncompressedText;
    std::u16string compressedText;
    std::u16string ratioText;     // "%.2f %%"; empty for TAR and CAB
    std::u16string modifiedText;  // "%m/%d/%Y, %I:%M:%p"; empty when the time is not valid
};

// The list's columns: "File Name", "Type", "Uncompressed Size",
// "Compressed Size", "Ratio", "Modified Date".
inline constexpr int kArchiveColumns = 6;

// Rows listed at most: a hostile header chain cannot exhaust memory.
inline constexpr size_t kMaxArchiveRows = 1000000;

// The rows of the archive that info describes, in the order shown: the last
// entry read first. The format comes from the last four characters of name
// (".rar", ".zip", ".arj", ".lzh", ".tar", ".cab", ".alz", any case); any
// other ending lists nothing.
std::vector<ArchiveRow> ListArchiveEntries(const PreviewFileInfo& info, std::u16string_view name);

}  // namespace morvane
