// Byte counts as the screens and the log show them.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/ByteSize.h"

namespace morvane {
namespace {

TEST(FormatByteSize, UnitBoundaries) {
    struct Case {
        uint64_t n;
        const char* text;
    };
    // The unit is chosen from the exact count before rounding, so one byte under 1 MB stays in KB
    // and prints as 1024.00. GB is the largest unit: 5 * 2^40 bytes show as 5120.00 GB.
    const Case cases[] = {
        {0, "0.00 bytes"},
        {1, "1.00 bytes"},
        {1023, "1023.00 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1152, "1.12 KB"},                 // 1.125: a tie goes to the even hundredth
        {1408, "1.38 KB"},                 // 1.375
        {(1ull << 20) - 1, "1024.00 KB"},  // exact quotient, rounded by %.2f
        {1ull << 20, "1.00 MB"},
        {(1ull << 30) - 1, "1024.00 MB"},
        {1ull << 30, "1.00 GB"},
        {5ull * (1ull << 40), "5120.00 GB"},
        {(1ull << 53) - 1, "8388608.00 GB"},
        {1ull << 53, "8388608.00 GB"},
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.n), c.text) << c.n;
}

TEST(FormatByteSize, DecimalPointIgnoresLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    // A failed setlocale changes nothing, so the skip has no locale to restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(FormatByteSize(1536), "1.50 KB");
    // The locale belongs to the whole process and would otherwise carry over into later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace morvane
