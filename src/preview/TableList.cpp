#include "preview/TableList.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "preview/MdfReader.h"
#include "preview/PreviewFile.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

bool EndsWithNoCase(std::u16string_view name, std::u16string_view ending) {
    return name.size() >= ending.size() && NamesEqualNoCase(name.substr(name.size() - ending.size()), ending);
}

// ---- CSV ----

constexpr size_t kCsvChunk = 512;

// Splits the file into cells at commas and rows at CR LF. The first line is
// a data row; columns are titled A, B, C ... and then the characters that
// follow in the code table. Text that no comma or CR LF closes is not shown.
class CsvParser {
public:
    CsvParser() { AddColumn(); }

    // false once the row bound is reached: the rest of the file is not shown.
    bool Byte(uint8_t b) {
        if (m_pendingCr) {
            m_pendingCr = false;
            if (b == '\n') {
                EndRow();
                return !m_full;
            }
            Append('\r');
        }
        if (b == '\r') {
            m_pendingCr = true;
        } else if (b == ',') {
            StoreCell();
            ++m_column;
        } else {
            Append(b);
        }
        return !m_full;
    }

    TableView Finish() {
        // A CR left at the end is text of the unclosed cell: not shown.
        for (auto& row : m_view.rows) row.resize(m_view.columns.size());
        return std::move(m_view);
    }

private:
    void AddColumn() {
        TableColumn col;
        col.title = std::u16string(1, static_cast<char16_t>(65 + m_view.columns.size()));
        m_view.columns.push_back(std::move(col));
    }

    void Append(uint8_t b) {
        if (m_cell.size() >= kTableMaxCellChars) {
            m_view.truncated = true;
            return;
        }
        m_cell.push_back(static_cast<char16_t>(b));
    }

    void StoreCell() {
        if (m_column == 0 && m_view.rows.size() >= kTableMaxRows) {
            m_view.truncated = true;
            m_full = true;
        } else if (m_column >= kTableMaxColumns) {
            m_view.truncated = true;
        } else {
            if (m_column >= m_view.columns.size()) AddColumn();
            if (m_column == 0) m_view.rows.emplace_back();
            std::vector<std::u16string>& row = m_view.rows.back();
            if (row.size() <= m_column) row.resize(m_column + 1);
            row[m_column] = std::move(m_cell);
        }
        m_cell.clear();
    }

    void EndRow() {
        StoreCell();
        m_column = 0;
    }

    TableView m_view;
    std::u16string m_cell;
    size_t m_column = 0;
    bool m_pendingCr = false;
    bool m_full = false;  // a row past kTableMaxRows was met
};

// ---- dBASE ----

constexpr size_t kDbfHeaderBytes = 32;
constexpr size_t kDbfFieldBytes = 32;
constexpr size_t kDbfMaxFields = 10;

struct DbfField {
    std::u16string name;
    uint8_t type = 0;
    uint8_t length = 0;
};

// ANSI bytes up to the first NUL.
std::u16string AnsiText(const uint8_t* bytes, size_t count) {
    const uint8_t* end = std::find(bytes, bytes + count, uint8_t{0});
    return Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes)));
}

std::vector<DbfField> ReadDbfFields(const PreviewFileInfo& info) {
    std::vector<DbfField> fields;
    for (size_t i = 0; i < kDbfMaxFields; ++i) {
        std::array<uint8_t, kDbfFieldBytes> d{};
        // Bytes of a descriptor that cannot be read count as zeros; the ones
        // read are kept, so a terminator near the end of a small file counts.
        ReadRecoveredFileBytes(info, kDbfHeaderBytes + i * kDbfFieldBytes, d.data(), d.size());
        if (d[0] == 0x0D) break;
        fields.push_back({AnsiText(d.data(), 11), d[11], d[16]});
    }
    return fields;
}

}  // namespace

int TableKindOfName(std::u16string_view name) {
    if (EndsWithNoCase(name, u".dbf")) return TABLE_KIND_DBF;
    if (EndsWithNoCase(name, u".csv")) return TABLE_KIND_CSV;
    if (EndsWithNoCase(name, u".mdf")) return TABLE_KIND_MDF;
    return 0;
}

std::optional<TableView> PreviewCsvTable(const PreviewFileInfo& info, std::u16string_view name) {
    if (!EndsWithNoCase(name, u".csv")) return std::nullopt;
    CsvParser parser;
    std::array<uint8_t, kCsvChunk> chunk{};
    for (uint64_t pos = 0; pos < info.llSize; pos += kCsvChunk) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(kCsvChunk, info.llSize - pos));
        // A chunk that cannot be read ends the text there.
        if (!ReadRecoveredFileBytes(info, pos, chunk.data(), count)) break;
        bool more = true;
        for (size_t i = 0; i < count && more; ++i) more = parser.Byte(chunk[i]);
        if (!more) break;
    }
    return parser.Finish();
}

std::optional<TableView> PreviewDbfTable(const PreviewFileInfo& info, std::u16string_view) {
    std::array<uint8_t, kDbfHeaderBytes> header{};
    if (!ReadRecoveredFileBytes(info, 0, header.data(), header.size())) return std::nullopt;
    if (header[0] != 0x03 && header[0] != 0x30) return std::nullopt;
    std::span<const uint8_t> h(header);
    const uint32_t recordCount = bytes::Le32(h, 4);
    const uint64_t headerLength = bytes::Le16(h, 8);
    const uint64_t recordLength = bytes::Le16(h, 10);

    std::vector<DbfField> fields = ReadDbfFields(info);
    TableView view;
    for (const DbfField& f : fields) view.columns.push_back({f.name, true, 100});
    if (fields.empty()) return view;

    // A record is its deletion flag and recordLength - 1 bytes of fields;
    // deleted records are shown too. Nothing outside the record is read.
    const size_t dataLength = recordLength == 0 ? 0 : static_cast<size_t>(recordLength - 1);
    std::vector<uint8_t> record(dataLength);
    for (uint64_t i = 0; i < recordCount; ++i) {
        const uint64_t pos = headerLength + 1 + i * recordLength;
        if (pos >= info.llSize || i >= info.llSize) break;
        if (view.rows.size() >= kTableMaxRows) {
            view.truncated = true;
            break;
        }
        std::vector<std::u16string>& row = view.rows.emplace_back(view.columns.size());
        // A record that cannot be read has empty cells.
        if (dataLength != 0 && !ReadRecoveredFileBytes(info, pos, record.data(), record.size())) continue;
        size_t at = 0;
        size_t column = 0;
        for (const DbfField& f : fields) {
            // A field wider than the record is left out; the next ones move
            // one column to the left.
            if (f.length > recordLength) continue;
            // Widths that run past the record (a damaged header) show what
            // lies inside it.
            size_t start = std::min(at, dataLength);
            size_t end = std::min(at + f.length, dataLength);
            row[column++] = AnsiText(record.data() + start, end - start);
            at += f.length;
        }
    }
    return view;
}

std::vector<MdfTableBoxEntry> FillMdfTableBox(const MdfReader& reader) {
    std::vector<MdfTableBoxEntry> entries;
    const std::vector<MdfTable>& tables = reader.Tables();
    entries.reserve(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) entries.push_back({tables[i].name, tables[i].objectId, i});
    // The box sorts its entries by name without regard to case.
    std::stable_sort(entries.begin(), entries.end(), [](const MdfTableBoxEntry& a, const MdfTableBoxEntry& b) {
        return CompareNamesNoCase(a.name, b.name) < 0;
    });
    return entries;
}

TableView MdfTableColumns(const MdfReader& reader, size_t table) {
    TableView view;
    view.columns = {
        {Utf8ToUtf16(LoadString(IDS_NAME)), false, 220},
        {Utf8ToUtf16(LoadString(IDS_MDF_DATA_TYPE)), true, 100},
        {Utf8ToUtf16(LoadString(IDS_SIZE)), true, 80},
        {Utf8ToUtf16(LoadString(IDS_MDF_NULL)), false, 100},
    };
    const std::vector<MdfTable>& tables = reader.Tables();
    if (table >= tables.size()) return view;
    const std::u16string allowNull = Utf8ToUtf16(LoadString(IDS_MDF_ALLOW_NULL));
    const std::u16string notNull = Utf8ToUtf16(LoadString(IDS_MDF_NOT_NULL));
    const std::vector<MdfColumn>& columns = tables[table].columns;
    // Shown last column first.
    for (auto c = columns.rbegin(); c != columns.rend(); ++c) {
        view.rows.push_back({c->name, Utf8ToUtf16(std::to_string(c->typeCode)), Utf8ToUtf16(std::to_string(c->length)),
                             (c->status & 1) ? allowNull : notNull});
    }
    return view;
}

}  // namespace morvane
