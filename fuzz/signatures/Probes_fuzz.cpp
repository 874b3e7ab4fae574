// libFuzzer target: every format probe, the header record reader and the
// signature matcher over arbitrary bytes. The input is the source: a probe
// must never read outside it nor report a size that reaches past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../common/FuzzRate.h"
#include "signatures/HeaderList.h"
#include "signatures/HeaderMatch.h"
#include "signatures/Probes.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    // Whole sectors only: the source ends exactly where the data ends.
    std::vector<uint8_t> disk(data, data + size - size % 512);
    if (disk.empty()) disk.assign(512, 0);
    const ProbeSource src = MakeBufferProbeSource(disk.data(), disk.size());
    static const uint16_t kCodes[] = {14, 15, 17, 18, 19, 48, 52, 57, 62, 66, 67, 73, 111, 113, 128, 139, 165};
    for (uint16_t code : kCodes) {
        RawProbeContext ctx;
        ProbeOutcome out;
        OfficeProbeResult office;
        const int r = RunProbe(code, ctx, src, 0, out, 1u << 20, &office);
        if (r && out.size > disk.size()) std::abort();
        if (office.m_nSize > disk.size()) std::abort();
    }

    HeaderList list;
    ParseHeaderRecords(data, size, list);
    HeaderMatcher matcher(list);
    const size_t hit = matcher.FirstMatch(std::span<const uint8_t>(disk.data(), 512));
    if (hit != FindFirstMatch(list, std::span<const uint8_t>(disk.data(), 512))) std::abort();
    return 0;
}
