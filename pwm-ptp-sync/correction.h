// The correction that moves the PWM output's edges onto whole periods of
// the PTP time scale: a pure function of the period and one timestamp.
#pragma once

#include <cstdint>

namespace pwm {

// One second.
inline constexpr int32_t kDefaultPeriod = 1000000000;
// The correction works in signed 32-bit nanoseconds and needs up to two
// periods: 2 * 1073741823 is the largest that still fits.
inline constexpr int32_t kLargestPeriod = 1073741823;

// Whether the correction can work with `period` nanoseconds.
constexpr bool PeriodIsUsable(int64_t period) { return period > 0 && period <= kLargestPeriod; }

// The timer's reload value for the period after an edge timestamped at
// `nanoseconds` (within its second): the complement of the counts, at 24
// per microsecond, up to the next period boundary, or to the one after it
// when the next lies less than two thirds of a period away. `period` must
// be usable.
uint32_t CorrectedReload(int32_t period, uint32_t nanoseconds);

} // namespace pwm
