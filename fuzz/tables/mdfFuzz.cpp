// libFuzzer target for the SQL Server data-file reader and the table box
// built from it. The input is the data file (8192-byte pages). The lists must
// keep their bounds, and every box entry must name a table whose column list
// the table list shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/FuzzRate.h"
#include "preview/MdfReader.h"
#include "preview/PreviewFile.h"
#include "preview/TableList.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    PreviewFileInfo info = MemoryPreviewFile(std::vector<uint8_t>(data, data + size));
    MdfReader reader(info, u"db.mdf");
    const int found = reader.ReadMdfTables();
    const std::vector<MdfTable>& tables = reader.Tables();
    if ((found != 0) != !tables.empty()) std::abort();
    if (tables.size() > kMdfMaxTables || tables.size() > (size / kMdfPageBytes) * kMdfPageBytes / 2) std::abort();
    size_t columns = 0;
    for (const MdfTable& t : tables) {
        if (t.name.size() > kMdfMaxNameChars) std::abort();
        columns += t.columns.size();
        for (const MdfColumn& c : t.columns)
            if (c.name.size() > kMdfMaxNameChars) std::abort();
    }
    if (columns > kMdfMaxColumns) std::abort();
    const std::vector<MdfTableBoxEntry> box = FillMdfTableBox(reader);
    if (box.size() != tables.size()) std::abort();
    for (const MdfTableBoxEntry& e : box) {
        if (e.table >= tables.size() || tables[e.table].name != e.name) std::abort();
        if (MdfTableColumns(reader, e.table).rows.size() != tables[e.table].columns.size()) std::abort();
    }
    return 0;
}
