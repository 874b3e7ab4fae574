// The input is the block area of an Outlook Express folder file: it is
// placed at the first block offset behind zeros and scanned, the carver is
// run at offsets taken from its first bytes, and the found messages are
// listed. Checks that every found node lies inside the file, that the list
// starts with a first block, and that the listing makes one entry for each
// first block; everything else must simply end without a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/FuzzRate.h"
#include "dbx/DbxEngine.h"

using namespace morvane::dbx;

namespace {

constexpr size_t kDbxFuzzMaxBytes = 64u << 10;
constexpr size_t kDbxFuzzCarves = 8;

struct DbxFuzzFile {
    std::string path;
    DbxFuzzFile() {
        char name[] = "/tmp/morvane-dbxfuzz-XXXXXX.dbx";
        const int fd = ::mkstemps(name, 4);
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~DbxFuzzFile() { ::unlink(path.c_str()); }
};

const std::string& DbxFuzzPath() {
    static const DbxFuzzFile file;
    return file.path;
}

class DbxFuzzSink : public DbxSink {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size > kDbxFuzzMaxBytes) return 0;
    std::vector<char> bytes(kDbxFirstBlock, 0);
    bytes.insert(bytes.end(), data, data + size);
    {
        std::ofstream out(DbxFuzzPath(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    DbxFuzzSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData file;
    file.m_strFilePath = DbxFuzzPath();
    engine.ScanFile(file);
    size_t firsts = 0;
    for (size_t i = 0; i < file.m_pFoundBlocks.size(); ++i) {
        const DbxFoundBlock& b = file.m_pFoundBlocks[i];
        if (b.nOffset >= bytes.size() || (i == 0 && b.nKind != 1)) std::abort();
        firsts += b.nKind == 1 ? 1 : 0;
    }
    if (file.m_vecEntries.size() != firsts) std::abort();

    // The carver alone at offsets from the input's first bytes.
    if (!engine.OpenForCarving(DbxFuzzPath())) return 0;
    for (size_t i = 0; i < kDbxFuzzCarves && 4 * i + 4 <= size; ++i) {
        uint32_t at;
        std::memcpy(&at, data + 4 * i, 4);
        at = kDbxFirstBlock + at % static_cast<uint32_t>(size + 1);
        const uint32_t before = at;
        if (engine.CarveDeleted(at) && at <= before) std::abort();
    }
    return 0;
}
