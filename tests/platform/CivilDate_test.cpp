// Calendar arithmetic and mail Date headers.
#include "platform/CivilDate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

TEST(CivilDate, DaysRoundTripAcrossEpochsAndLeapDays) {
    struct Case {
        int64_t y;
        unsigned m, d;
        int64_t days;
    };
    // Days count from 1970-01-01 as 0 and go negative before it. 2100 is not a leap year, so its 1
    // March directly follows 28 February.
    const Case cases[] = {
        {1970, 1, 1, 0}, {2000, 2, 29, 11016}, {1601, 1, 1, -134774}, {1969, 12, 31, -1}, {2100, 3, 1, 47541}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
        EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
        int64_t y = 0;
        // 0 is no valid month or day, so an output left unwritten would fail the comparison.
        unsigned m = 0, d = 0;
        CivilFromDays(c.days, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
    // A century year is a leap year only when 400 divides it.
    EXPECT_EQ(DaysInMonth(2000, 2), 29u);
    EXPECT_EQ(DaysInMonth(1900, 2), 28u);
}

TEST(CivilDate, MailDateHeaders) {
    const int64_t march12 = DaysFromCivil(2013, 3, 12) * 86400;
    struct Case {
        const char* text;
        std::optional<int64_t> clock;  // nullopt: not a date
        std::optional<int64_t> zone;
    };
    // The clock is the time as written, not shifted by the zone: 10:20:30 is 36000 + 1200 + 30 =
    // 37230 seconds after midnight whether +0100 or -0530 follows. The zone is kept apart in
    // seconds, -0530 being -(5 * 3600 + 30 * 60) = -19800. A missing or unknown zone leaves only
    // the zone empty and the date still counts.
    const Case cases[] = {
        {"Tue, 12 Mar 2013 10:20:30 +0100", march12 + 37230, 3600},
        {"12 march 13 10:20 GMT", march12 + 37200, 0},
        {"Tue, 12 Mar 2013 10:20:30 -0530 (EST)", march12 + 37230, -19800},
        {"12 Mar 2013 10:20:30 PDT", march12 + 37230, -7 * 3600},
        {"12 Mar 113 10:20:30", march12 + 37230, std::nullopt},  // three-digit year: 1900 + n
        {"12 Mar 2013 10:20:60 +0000", march12 + 37259, 0},      // a leap second stays in its minute
        {"12 Mar 2013 10:20:30 XYZ", march12 + 37230, std::nullopt},
        {"31 Feb 2013 10:00", std::nullopt, std::nullopt},
        {"12 Ma 2013 10:00", std::nullopt, std::nullopt},
        {"12 Mar 1600 10:00", std::nullopt, std::nullopt},
        {"12 Mar 2013 1020", std::nullopt, std::nullopt},
        {"123 Mar 2013 10:20", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseMailDateText(c.text);
        // Once this holds and the next line has passed, both optionals have a value and can be
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.clock.has_value());
        if (!got) continue;
        EXPECT_EQ(got->clockSeconds, *c.clock);
        EXPECT_EQ(got->zoneSeconds, c.zone);
    }
}

}  // namespace
}  // namespace morvane
