// How each engine reads an image file source: what a read that reaches the
// file's end, lies past it, or finds no file gives back (success and bytes).
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <vector>

#include "TestPaths.h"
#include "device/SourceIdentity.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsVolume.h"

namespace morvane {
namespace {

constexpr uint8_t kStale = 0xEE;   // what the buffer holds before a read
constexpr uint8_t kUntouched = 0;  // expected-byte marker: the stale byte stays
constexpr uint8_t kZero = 1;       // expected-byte marker: cleared

// Reads count sectors at sector of path with the engine's image reader.
using EngineRead = std::function<bool(const std::string& path, uint64_t sector, uint32_t count, uint8_t* buffer)>;

// The engine's view of an image file from its sector 0, under its rules.
void ReadImage(EngineContext& ctx, const std::string& path) {
    VolumePlacement image;
    image.source.fromImage = true;
    image.source.imagePath = path;
    ctx.SetVolume(OpenVolume(image, ReadRulesOf(ctx.Kind()), nullptr));
}

bool FatRead(const std::string& path, uint64_t sector, uint32_t count, uint8_t* buffer) {
    FatEngineContext ctx;
    ReadImage(ctx, path);
    return ctx.ReadSectors(sector, count, buffer);
}
bool ExfatRead(const std::string& path, uint64_t sector, uint32_t count, uint8_t* buffer) {
    ExfatEngineContext ctx;
    ReadImage(ctx, path);
    return ctx.ReadSectors(sector, count, buffer);
}
bool NtfsRead(const std::string& path, uint64_t sector, uint32_t count, uint8_t* buffer) {
    NtfsEngineContext ctx;
    ReadImage(ctx, path);
    return ctx.ReadSectors(sector, count, buffer);
}

struct Case {
    const char* what;
    bool missingFile;
    uint64_t sector;  // the image holds sectors 0..2, sector n filled with byte n + 0x10
    // Per engine (FAT, exFAT, NTFS): success, and what each of the two
    // sectors read ends as: the image's sector n (n + 0x10), kZero or kUntouched.
    std::array<bool, 3> ok;
    std::array<std::array<uint8_t, 2>, 3> sectors;
};

TEST(EngineImageReads, ShortAndMissingReadsPerEngine) {
    test::TempDir tmp;
    const std::string image = (tmp.path() / "three.img").string();
    {
        std::ofstream out(image, std::ios::binary);
        for (char n = 0; n < 3; ++n) out << std::string(512, static_cast<char>(n + 0x10));
    }
    const std::array<EngineRead, 3> engines = {FatRead, ExfatRead, NtfsRead};
    const Case cases[] = {
        {"inside", false, 1, {true, true, true}, {{{0x11, 0x12}, {0x11, 0x12}, {0x11, 0x12}}}},
        {"reaching the end", false, 2, {true, true, false}, {{{0x12, kZero}, {0x12, kZero}, {0x12, kZero}}}},
        {"past the end", false, 5, {true, false, false}, {{{kZero, kZero}, {kZero, kZero}, {kZero, kZero}}}},
        {"no file",
         true,
         0,
         {false, false, false},
         {{{kUntouched, kUntouched}, {kUntouched, kUntouched}, {kZero, kZero}}}},
    };
    for (const Case& c : cases)
        for (size_t e = 0; e < engines.size(); ++e) {
            SCOPED_TRACE(std::string(c.what) + ", engine " + std::to_string(e));
            std::vector<uint8_t> buffer(1024, kStale);
            const std::string path = c.missingFile ? (tmp.path() / "none.img").string() : image;
            EXPECT_EQ(engines[e](path, c.sector, 2, buffer.data()), c.ok[e]);
            for (size_t s = 0; s < 2; ++s) {
                const uint8_t marker = c.sectors[e][s];
                const uint8_t want = marker == kUntouched ? kStale : marker == kZero ? 0 : marker;
                EXPECT_EQ(buffer[s * 512], want) << "sector " << s;
                EXPECT_EQ(buffer[s * 512 + 511], want) << "sector " << s;
            }
        }
}

}  // namespace
}  // namespace morvane
