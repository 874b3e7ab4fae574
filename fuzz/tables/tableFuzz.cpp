// libFuzzer target for the CSV and dBASE tables. The first input byte picks
// the kind (even: CSV, odd: dBASE); the rest is the file. Every table must
// keep its bounds: rows, columns and cell lengths, each row with one text
// per column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/FuzzRate.h"
#include "preview/PreviewFile.h"
#include "preview/TableList.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < 1) return 0;
    const bool dbf = data[0] & 1;
    PreviewFileInfo info = MemoryPreviewFile(std::vector<uint8_t>(data + 1, data + size));
    std::optional<TableView> view = dbf ? PreviewDbfTable(info, u"t.dbf") : PreviewCsvTable(info, u"t.csv");
    if (!view) {
        if (!dbf) std::abort();  // a CSV name always gives a table
        return 0;
    }
    if (view->rows.size() > kTableMaxRows || view->columns.size() > kTableMaxColumns) std::abort();
    if (dbf && (view->columns.size() > 10 || view->rows.size() > size)) std::abort();
    for (const auto& row : view->rows) {
        if (row.size() != view->columns.size()) std::abort();
        for (const auto& cell : row)
            if (cell.size() > kTableMaxCellChars) std::abort();
    }
    return 0;
}
