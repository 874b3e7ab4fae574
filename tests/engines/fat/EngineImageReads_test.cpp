// How every engine reads an image file source, under the one rule for a read
// the file does not deliver whole: a read that reaches past the file's end
// fails, a span read delivers the sectors before the end and fails those
// past it, and a read that finds no file fails; what is not read is zeros.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "TestPaths.h"
#include "device/SourceIdentity.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/ntfs/NtfsEngineContext.h"

namespace morvane {
namespace {

constexpr uint8_t kStale = 0xEE;  // what the buffer holds before a read

// A fresh context of each engine.
const std::array<std::function<std::unique_ptr<EngineContext>()>, 3> kEngines = {
    [] { return std::make_unique<FatEngineContext>(); },
    [] { return std::make_unique<ExfatEngineContext>(); },
    [] { return std::make_unique<NtfsEngineContext>(); },
};

// The engine's view of an image file from its sector 0.
void ReadImage(EngineContext& ctx, const std::string& path) {
    VolumePlacement image;
    image.source.fromImage = true;
    image.source.imagePath = path;
    ctx.SetVolume(OpenVolume(image, nullptr));
}

struct Case {
    const char* what;
    bool missingFile;
    uint64_t sector;  // two sectors read there; the image holds sectors 0..2, sector n filled with n + 0x10
    bool whole;       // ReadSectors succeeds
    // What each of the two sectors ends as, read whole and read as a span
    // (0: not read), and the sectors the span read could not read.
    std::array<uint8_t, 2> asStructure, asSpan;
    uint64_t spanFailed;
};

TEST(EngineImageReads, OneRuleForEveryEngine) {
    test::TempDir tmp;
    const std::string image = (tmp.path() / "three.img").string();
    {
        std::ofstream out(image, std::ios::binary);
        for (char n = 0; n < 3; ++n) out << std::string(512, static_cast<char>(n + 0x10));
    }
    const Case cases[] = {
        {"inside", false, 1, true, {0x11, 0x12}, {0x11, 0x12}, 0},
        {"straddling the end", false, 2, false, {0x12, 0}, {0x12, 0}, 1},
        {"past the end", false, 5, false, {0, 0}, {0, 0}, 2},
        {"no file", true, 0, false, {0, 0}, {0, 0}, 2},
    };
    for (const Case& c : cases)
        for (size_t e = 0; e < kEngines.size(); ++e) {
            const std::unique_ptr<EngineContext> ctx = kEngines[e]();
            SCOPED_TRACE(std::string(c.what) + ", " + EngineName(ctx->Kind()));
            ReadImage(*ctx, c.missingFile ? (tmp.path() / "none.img").string() : image);
            std::vector<uint8_t> buffer(1024, kStale);
            EXPECT_EQ(ctx->ReadSectors(c.sector, 2, buffer.data()), c.whole);
            for (size_t s = 0; s < 2; ++s) {
                EXPECT_EQ(buffer[s * 512], c.asStructure[s]) << "sector " << s;
                EXPECT_EQ(buffer[s * 512 + 511], c.asStructure[s]) << "sector " << s;
            }
            ctx->ResetUnreadableSectors();
            std::fill(buffer.begin(), buffer.end(), kStale);
            const SpanRead span = ctx->ReadSpan(c.sector, 2, buffer.data());
            EXPECT_EQ(span.FailedSectors(), c.spanFailed);
            EXPECT_EQ(ctx->UnreadableSectors(), c.spanFailed);
            for (size_t s = 0; s < 2; ++s) {
                EXPECT_EQ(span.UnitRead(s), c.asSpan[s] != 0) << "sector " << s;
                EXPECT_EQ(buffer[s * 512], c.asSpan[s]) << "sector " << s;
                EXPECT_EQ(buffer[s * 512 + 511], c.asSpan[s]) << "sector " << s;
            }
        }
}

}  // namespace
}  // namespace morvane
