// libFuzzer target for the found list's readers of outside data: the mask
// and find pattern analysers over typed-in text, the record time decoders,
// and the scan-information writer over records filed from arbitrary bytes
// (a record read back from a scan file is just such bytes).
//
// Input: byte 0 chooses the part; the rest is its text or records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../common/FuzzRate.h"
#include "app/AppState.h"
#include "scan/FindQuery.h"
#include "scan/FoundItem.h"
#include "scan/FoundList.h"
#include "scan/FoundListView.h"
#include "scan/MaskFilter.h"
#include "scan/TaskCodes.h"

using namespace morvane;

namespace {

std::u16string Utf16Of(const uint8_t* data, size_t size) {
    std::u16string s;
    for (size_t i = 0; i + 1 < size; i += 2) s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return s;
}

void Masks(const uint8_t* data, size_t size) {
    // "masks\nname\nname...": the masks split, then each name tested.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t nl = all.find('\n');
    const std::vector<std::string> masks = SplitMaskText(all.substr(0, nl));
    if (masks.size() > 1024) std::abort();
    for (const std::string& m : masks)
        if (m.size() > 255 * 3) std::abort();  // 255 UTF-16 units, at most 3 UTF-8 bytes each
    if (nl == std::string_view::npos) return;
    std::string_view rest = all.substr(nl + 1);
    for (int i = 0; i < 16 && !rest.empty(); ++i) {
        const size_t end = rest.find('\n');
        const std::string_view name = rest.substr(0, end);
        MatchFileMasks(std::u16string(name.begin(), name.end()), masks);
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
}

void Find(const uint8_t* data, size_t size) {
    // UTF-16 text: patterns up to the first U+000A, names after it.
    const std::u16string text = Utf16Of(data, size);
    const size_t nl = text.find(u'\n');
    const std::vector<std::u16string> patterns = SplitFindPatterns(std::u16string_view(text).substr(0, nl));
    if (patterns.size() > kMaxFindPatterns) std::abort();
    std::vector<FindPattern> analysed;
    for (const std::u16string& p : patterns) analysed.push_back(AnalyseFindPattern(p));
    std::u16string_view rest = nl == std::u16string::npos ? std::u16string_view()
                                                          : std::u16string_view(text).substr(nl + 1);
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
        const size_t end = rest.find(u'\n');
        const std::u16string_view name = rest.substr(0, end);
        for (const FindPattern& p : analysed) {
            FindNameMatches(p, name, false);
            FindNameMatches(p, name, true);
        }
        if (end == std::u16string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    for (const FindPattern& p : analysed) FindNameMatches(p, std::u16string_view(text), false);
}

void Records(const uint8_t* data, size_t size) {
    // Records of 73 bytes, each followed by a name length byte and the name
    // (UTF-16), filed under a root; then times decoded and the scan
    // information written.
    static FoundList list;
    list.DeleteAllFound();
    list.SetScanMode(SCAN_QUICK);
    list.InsertRootNode(2, u"Root");
    size_t pos = 0;
    for (int n = 0; n < 64 && pos + sizeof(FoundItem) + 1 <= size; ++n) {
        FoundItem item;
        std::memcpy(&item, data + pos, sizeof(FoundItem));
        pos += sizeof(FoundItem);
        const size_t nameUnits = data[pos++];
        const size_t nameBytes = std::min<size_t>(nameUnits * 2u, size - pos);
        const std::u16string name = Utf16Of(data + pos, nameBytes);
        pos += nameBytes;
        for (int coding = 0; coding <= static_cast<int>(scan::TimeCoding::Optical); ++coding) {
            scan::SystemTime t;
            scan::RecordDate(item, false, static_cast<scan::TimeCoding>(coding), t);
            scan::RecordDate(item, true, static_cast<scan::TimeCoding>(coding), t);
            scan::ListDateText(item, false, static_cast<scan::TimeCoding>(coding));
        }
        list.AddFoundItem(item, name);
    }
    std::vector<uint8_t> out;
    list.ResetFoundCursor();
    for (size_t guard = 0; guard < 4096 && list.WriteNextScanInfoItem(out); ++guard) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (size > 16384) size = 16384;
    switch (mode % 3) {
    case 0: Masks(data, size); break;
    case 1: Find(data, size); break;
    case 2: Records(data, size); break;
    }
    return 0;
}
