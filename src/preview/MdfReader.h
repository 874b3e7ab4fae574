#pragma once
// SQL Server data-file reader: the user tables of a data file (.mdf) and the
// columns of each, from the data pages of the system tables sysobjects
// (object id 1) and syscolumns (object id 3), with the bits that torn-page
// detection saved restored at the end of each 512-byte sector. Only table
// definitions are read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preview/PreviewFile.h"

namespace morvane {

inline constexpr uint32_t kMdfPageBytes = 8192;
// Bounds of what one file can list: tables, columns of all tables together,
// and characters kept of a name.
inline constexpr size_t kMdfMaxTables = 100000;
inline constexpr size_t kMdfMaxColumns = 1000000;
inline constexpr size_t kMdfMaxNameChars = 259;

struct MdfColumn {
    std::u16string name;
    uint8_t typeCode = 0;
    uint8_t status = 0;  // bit 0: the column allows NULL
    uint16_t length = 0;
    // Further catalogue values of the row.
    uint16_t userType = 0;
    uint8_t precision = 0;
    uint8_t scale = 0;
    uint16_t columnId = 0;
    uint16_t offset = 0;
    uint8_t bitPosition = 0;
    uint8_t columnStatus = 0;  // low four bits
    uint32_t defaultId = 0;
    uint16_t columnOrder = 0;
};

struct MdfTable {
    std::u16string name;
    uint32_t objectId = 0;
    std::vector<MdfColumn> columns;  // in the order of the syscolumns rows in the file
};

class MdfReader {
public:
    MdfReader(PreviewFileInfo info, std::u16string name);
    // Classifies the pages and reads the tables and their columns; 1 when at
    // least one user table was found, else 0.
    int ReadMdfTables();
    // The user tables in the order found (dtproperties is never listed).
    const std::vector<MdfTable>& Tables() const { return m_tables; }

private:
    PreviewFileInfo m_info;
    std::u16string m_name;
    std::vector<MdfTable> m_tables;
};

}  // namespace morvane
