// libFuzzer target for the archive lister. Byte 0 of the input picks the
// name's ending (modulo 7: .rar .zip .arj .lzh .tar .cab .alz); the rest is
// the archive, read through a memory source. Every row must be sound: a
// name of at most 259 characters, size texts that match the sizes, and no
// more rows than the file has bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/FuzzRate.h"
#include "preview/ArchiveList.h"
#include "preview/PreviewFile.h"

using namespace morvane;

namespace {

std::u16string Decimal(uint64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size < 1) return 0;
    static const char16_t* const kNames[] = {u"a.rar", u"a.zip", u"a.arj", u"a.lzh", u"a.tar", u"a.cab", u"a.alz"};
    PreviewFileInfo info = MemoryPreviewFile(std::vector<uint8_t>(data + 1, data + size));
    const std::vector<ArchiveRow> rows = ListArchiveEntries(info, kNames[data[0] % 7]);
    if (rows.size() > size - 1 || rows.size() > kMaxArchiveRows) std::abort();
    for (const ArchiveRow& r : rows) {
        if (r.name.size() > 259 || r.type.empty()) std::abort();
        if (r.uncompressedText != Decimal(r.uncompressed) || r.compressedText != Decimal(r.compressed)) std::abort();
    }
    return 0;
}
