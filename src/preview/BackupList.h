#pragma once
// Backup-set listing: the files of a Windows backup set (Microsoft Tape
// Format, .bkf) from its descriptor blocks on the 1024-byte grid, read
// through the found-file byte reader; file contents are not read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct PreviewFileInfo;

// One row of the backup list, with its texts as shown.
struct BackupRow {
    std::u16string name;
    uint64_t size = 0;
    std::u16string sizeText;      // "%d Bytes", "%.2f KB", "%.2f MB", "%.2f GB"
    std::u16string modifiedText;  // "9:5:3  12/31/2012"
    std::u16string createdText;
    std::u16string accessedText;
};

// The list's columns: "File Name", "Size", "Modified Date", "Created Date",
// "Last Access Date".
inline constexpr int kBackupColumns = 5;

// Bounds of a listing: descriptor blocks taken (so rows), and characters
// shown of a name (a name is read whole, at most 65,535 bytes).
inline constexpr size_t kBackupMaxDescriptors = 1000000;
inline constexpr size_t kBackupMaxNameChars = 259;

// The size column's text: "%d Bytes" below 1 KB, else "%.2f KB", "%.2f MB"
// or "%.2f GB" with the quotient in single precision.
std::u16string BackupSizeText(uint64_t size);
// A 5-byte packed tape-format date as "hour:minute:second  month/day/year"
// without leading zeros.
std::u16string MtfDateText(const uint8_t* packed);

// The rows of the backup set that info describes, in the order shown (the
// last file read first); nullopt when the file is not a backup set (a name
// not ending in ".bkf", or no descriptor block on the grid): the dispatch
// then shows it in hex.
std::optional<std::vector<BackupRow>> ListBackupSet(const PreviewFileInfo& info, std::u16string_view name);

}  // namespace morvane
