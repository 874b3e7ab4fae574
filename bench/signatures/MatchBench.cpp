// Signature matching throughput: the whole built-in list tried at every
// 512-byte unit of a buffer (1 GiB by default; the first argument gives MiB),
// as a raw scan does. Prints MB/s for the prepared matcher and for the plain
// entry-by-entry compare, and the probe rate over planted JPEG candidates.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "signatures/HeaderList.h"
#include "signatures/HeaderMatch.h"
#include "signatures/Probes.h"

using namespace morvane;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const size_t bytes = mib << 20;
    std::vector<uint8_t> buf(bytes);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&buf[i], &x, 8);
    }
    const HeaderList& list = BuiltInHeaderList();
    // Plant a signature of each entry in turn every 64 KiB.
    size_t planted = 0;
    for (size_t off = 0; off + 512 <= bytes; off += 65536, ++planted) {
        const HeaderEntry& e = list[planted % list.size()];
        std::memcpy(&buf[off + static_cast<size_t>(e.m_nSignatureOffset)], e.m_bySignature.data(),
                    e.m_nSignatureLength);
    }

    const HeaderMatcher matcher(list);
    auto t0 = std::chrono::steady_clock::now();
    size_t hits = 0;
    for (size_t off = 0; off + 512 <= bytes; off += 512) {
        if (matcher.FirstMatch(std::span<const uint8_t>(&buf[off], 512)) != kNoHeaderMatch) ++hits;
    }
    double s = Seconds(t0);
    std::printf("signature matching (HeaderMatcher): %zu entries, %zu MiB, %zu hits, %.1f MB/s\n", list.size(), mib,
                hits, bytes / 1e6 / s);

    t0 = std::chrono::steady_clock::now();
    size_t hits2 = 0;
    for (size_t off = 0; off + 512 <= bytes; off += 512) {
        if (FindFirstMatch(list, std::span<const uint8_t>(&buf[off], 512)) != kNoHeaderMatch) ++hits2;
    }
    s = Seconds(t0);
    std::printf("signature matching (plain list walk): %zu hits, %.1f MB/s\n", hits2, bytes / 1e6 / s);

    // Probe cost on candidates that fail early (JPEG signature, no JPEG behind it).
    const ProbeSource src = MakeBufferProbeSource(buf.data(), buf.size());
    RawProbeContext ctx;
    size_t calls = 0;
    t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off + 4096 <= bytes && calls < 20000; off += 65536, ++calls) {
        buf[off] = 0xFF;
        buf[off + 1] = 0xD8;
        buf[off + 2] = 0xFF;
        buf[off + 3] = 0xE0;
        ProbeOutcome out;
        ProbeJpegFile(ctx, src, off / 512, out);
    }
    s = Seconds(t0);
    std::printf("JPEG probe on planted candidates: %zu calls, %.0f calls/s\n", calls, calls / s);
    return hits == hits2 ? 0 : 1;
}
