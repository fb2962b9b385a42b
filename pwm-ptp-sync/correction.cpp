#include "correction.h"

namespace pwm {

namespace {

// The timer behind the PWM output counts up at 24 MHz.
constexpr double kCountsPerMicrosecond = 24.0;

} // namespace

uint32_t CorrectedReload(int32_t period, uint32_t nanoseconds)
{
    uint32_t late = nanoseconds % static_cast<uint32_t>(period); // past the last boundary
    int32_t third = period / 3;
    // Aiming for the boundary after next when the next one is near keeps the
    // corrected period between two thirds and five thirds of the nominal one.
    int32_t until_boundary = static_cast<int32_t>(late) > third ? 2 * period - static_cast<int32_t>(late)
                                                                 : period - static_cast<int32_t>(late);
    double counts = (static_cast<double>(until_boundary) / 1000.0) * kCountsPerMicrosecond;
    return 0xFFFFFFFFu - static_cast<uint32_t>(counts);
}

} // namespace pwm
