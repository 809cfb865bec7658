// Query parameters checked before any query runs.
#include "Params.h"

#include <gtest/gtest.h>

namespace {

using namespace benchory::dashboard;

// Each value is passed under "day" with the default "2024-05-01". A good value comes back
// unchanged and a bad one sets error. The cases cover leap day 2024-02-29 against 2023-02-29,
// month 13, unpadded or short fields, trailing characters, the years 1999 and 3000, and an empty
// value.
TEST(Params, DaysAreCalendarDays) {
    struct Case {
        const char* value;
        bool good;
    };
    const Case cases[] = {{"2024-02-29", true}, {"2023-02-29", false}, {"2024-13-01", false},
                          {"2024-1-01", false},  {"24-01-01", false},   {"2024-01-01x", false},
                          {"1999-12-31", false}, {"3000-01-01", false}, {"-024-01-01", false},
                          {"2024-01-01'", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto checked = Day({{"day", c.value}}, "day", "2024-05-01");
        EXPECT_EQ(checked.error.empty(), c.good) << checked.error;
        if (c.good) EXPECT_EQ(checked.value, c.value);
    }
    // With no "day" parameter the default is returned as the value.
    EXPECT_EQ(Day({}, "day", "2024-05-01").value, "2024-05-01");
    // Giving the same name twice is an error, even when the default is empty.
    EXPECT_NE(Day({{"day", "2024-05-01"}, {"day", "2024-05-02"}}, "day", "").error, "");
}

// The bounds 1 to 1000 are inclusive, so both ends pass while 0 and 1001 fail. A sign, trailing
// letters, a leading space, an empty value and a 20-digit number that overflows long are all
// refused.
TEST(Params, IntegersAndWordsAreBounded) {
    struct Case {
        const char* value;
        bool good;
    };
    const Case numbers[] = {{"1", true}, {"1000", true}, {"0", false}, {"1001", false}, {"-5", false},
                            {"12a", false}, {"", false}, {"99999999999999999999", false}, {" 5", false}};
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Integer({{"limit", c.value}}, "limit", 1, 1000, 200).error.empty(), c.good);
    }
    // A missing parameter returns the default as the text "200".
    EXPECT_EQ(Integer({}, "limit", 1, 1000, 200).value, "200");
    EXPECT_EQ(OneOf({{"span", "week"}}, "span", {"day", "week"}, "day").value, "week");
    // The error names the allowed words comma-separated, in the order they were given.
    EXPECT_EQ(OneOf({{"span", "month"}}, "span", {"day", "week"}, "day").error, "'span' must be one of: day, week");
    std::string error;
    // 65 characters against a limit of 64 gives false and fills error.
    EXPECT_FALSE(Text({{"q", std::string(65, 'x')}}, "q", 64, &error));
    EXPECT_NE(error, "");
}

// AddDays crosses the end of a leap February and the end of a year. Adding 31 days from May 1
// reaches June 1 because May has 31 days.
TEST(Params, AddDaysCrossesMonthsAndYears) {
    EXPECT_EQ(AddDays("2024-02-28", 1), "2024-02-29");
    EXPECT_EQ(AddDays("2024-12-31", 1), "2025-01-01");
    EXPECT_EQ(AddDays("2024-05-01", 31), "2024-06-01");
}

}  // namespace
