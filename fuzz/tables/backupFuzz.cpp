// libFuzzer target for the backup-set lister. The input is a ".bkf" file.
// Every walk must end within the file: at most one row per 1024-byte block,
// names within their bound, and texts for every row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/FuzzRate.h"
#include "preview/BackupList.h"
#include "preview/PreviewFile.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    PreviewFileInfo info = MemoryPreviewFile(std::vector<uint8_t>(data, data + size));
    std::optional<std::vector<BackupRow>> rows = ListBackupSet(info, u"set.bkf");
    if (!rows) return 0;
    if (rows->size() > size / 1024 + 1) std::abort();
    for (const BackupRow& r : *rows) {
        if (r.name.size() > kBackupMaxNameChars) std::abort();
        if (r.sizeText.empty() || r.modifiedText.empty() || r.createdText.empty() || r.accessedText.empty())
            std::abort();
    }
    return 0;
}
