// The correction arithmetic: period and timestamp in, reload value out.
#include "correction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using pwm::CorrectedReload;

struct Case {
    const char* what;
    int32_t period;
    uint32_t nanoseconds;
    uint32_t reload; // 0xFFFFFFFF - counts
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.what; }

class CorrectedReloadTest : public testing::TestWithParam<Case> {};

TEST_P(CorrectedReloadTest, IsTheComplementOfTheCountsToTheAimedBoundary)
{
    const Case& c = GetParam();
    EXPECT_EQ(CorrectedReload(c.period, c.nanoseconds), c.reload)
        << std::hex << "0x" << CorrectedReload(c.period, c.nanoseconds) << " instead of 0x" << c.reload;
}

// Counts are (d / 1000) * 24, truncated, for d nanoseconds to the boundary.
INSTANTIATE_TEST_SUITE_P(
    Table, CorrectedReloadTest,
    testing::Values(
        // On a boundary: one whole period, 24000000 counts.
        Case{"on_a_boundary_one_nominal_period", 1000000000, 0, 0xFE91C9FF},
        // d = 800000000, c = 19200000.
        Case{"early_in_the_period_the_next_boundary", 1000000000, 200000000, 0xFEDB07FF},
        // Above a third: d = 1600000000, c = 38400000.
        Case{"past_a_third_the_boundary_after_next", 1000000000, 400000000, 0xFFFFFFFFu - 38400000u},
        // r == t = 333333333 takes the nearer boundary: d = 666666667, c = 16000000.
        Case{"exactly_a_third_the_next_boundary", 1000000000, 333333333, 0xFF0BDBFF},
        // r = t + 1: d = 1666666666, c = 39999999.
        Case{"just_past_a_third_the_boundary_after_next", 1000000000, 333333334, 0xFD9DA600},
        // One nanosecond before a boundary: d = 1000000001, c = 24000000.
        Case{"just_before_a_boundary_one_period_and_a_nanosecond", 1000000000, 999999999, 0xFE91C9FF},
        // n beyond the period: r = 234567, d = 765433, c = 18370.
        Case{"millisecond_period_takes_the_remainder", 1000000, 1234567, 0xFFFFB83D},
        // Largest period, r = P - 1: d = 1073741824 (2P - r still fits), c = 25769803.
        Case{"largest_period_late_in_the_period", 1073741823, 1073741822, 0xFE76C8B4},
        // Largest period, n = 0xFFFFFFFF: r = 3, d = 1073741820, c = 25769803.
        Case{"largest_period_largest_nanoseconds", 1073741823, 0xFFFFFFFF, 0xFE76C8B4},
        // Fractions of a count are dropped: d = 1, c = 0.
        Case{"one_nanosecond_period_no_counts", 1, 5, 0xFFFFFFFF}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.what); });

TEST(PeriodIsUsable, TakesOneToTheLargestPeriodThatTwoPeriodsFitIn)
{
    EXPECT_TRUE(pwm::PeriodIsUsable(1));
    EXPECT_TRUE(pwm::PeriodIsUsable(1000000000));
    EXPECT_TRUE(pwm::PeriodIsUsable(1073741823));
    EXPECT_FALSE(pwm::PeriodIsUsable(1073741824));
    EXPECT_FALSE(pwm::PeriodIsUsable(0));
    EXPECT_FALSE(pwm::PeriodIsUsable(-1));
    EXPECT_FALSE(pwm::PeriodIsUsable(INT64_MAX));
    EXPECT_FALSE(pwm::PeriodIsUsable(INT64_MIN));
}

} // namespace
