#pragma once
// Table preview: CSV text split into rows and cells, dBASE files with one
// column per field and one row per record, and the user tables of a SQL
// Server data file (MdfReader) with the columns of the one chosen in the
// table box. Everything is read through the found-file byte reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct PreviewFileInfo;
class MdfReader;

inline constexpr int TABLE_KIND_DBF = 1;
inline constexpr int TABLE_KIND_CSV = 2;
inline constexpr int TABLE_KIND_MDF = 3;

// Bounds of a shown table: a larger file shows its first rows and columns
// (truncated is then set).
inline constexpr uint32_t kTableMaxRows = 100000;
inline constexpr uint32_t kTableMaxColumns = 256;
inline constexpr uint32_t kTableMaxCellChars = 4096;

struct TableColumn {
    std::u16string title;
    bool rightAligned = false;
    int width = 100;  // pixels
};

// What the table list shows: its columns, and its rows in the order shown,
// each with one text per column (missing cells are empty).
struct TableView {
    std::vector<TableColumn> columns;
    std::vector<std::vector<std::u16string>> rows;
    bool truncated = false;
};

// The table kind of a name's ending (".csv", ".dbf", ".mdf", any case); 0
// for any other.
int TableKindOfName(std::u16string_view name);

// CSV and dBASE files: the table, or nullopt when the file cannot be shown
// as one (wrong ending, a dBASE version other than 3 or 0x30): the dispatch
// then shows it in hex.
std::optional<TableView> PreviewCsvTable(const PreviewFileInfo& info, std::u16string_view name);
std::optional<TableView> PreviewDbfTable(const PreviewFileInfo& info, std::u16string_view name);

// The table box of a data file: its entries sorted by name as the box shows
// them, each with the index of its table in the reader's list.
struct MdfTableBoxEntry {
    std::u16string name;
    uint32_t objectId = 0;
    size_t table = 0;  // index into MdfReader::Tables()
};
std::vector<MdfTableBoxEntry> FillMdfTableBox(const MdfReader& reader);

// The table list for one table of the reader: the columns "Name",
// "Data type", "Size" and "NULL", and one row per column of the table, the
// last column read first.
TableView MdfTableColumns(const MdfReader& reader, size_t table);

}  // namespace morvane
