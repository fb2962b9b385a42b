// What a user of the tool cares about: with a timer whose clock is a few
// ppm off, do the output's edges settle onto whole periods of the PTP time
// scale, and how far off do they stay? The test models the timer behind
// the PWM output and turns each of its edges into a timestamp from the
// clock stand-in; the reload value the real tool writes after each
// timestamp sets the length of the period after the next edge.
#include "tool_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

using namespace pwm_test;

constexpr double kPeriod = 1e9;            // the default period, in ns
constexpr int64_t kEpoch = 1700000000;     // PTP seconds at the start of the run
constexpr double kCountsPerNs = 0.024;     // the timer's nominal 24 MHz
constexpr double kCountRange = 4294967296; // counts from 0 to the overflow
constexpr int kEdges = 24;
// The timer overflows one count after 0xFFFFFFFF, and the tool drops the
// fraction of a count: two counts of slack beyond the drift.
constexpr double kSlackNs = 2 / kCountsPerNs;

struct Drift {
    const char* what;
    double ppm;        // the timer clock's error
    double wander_ppm; // and how far it wanders about that, slowly
    double first_edge; // ns after a whole PTP second
};

std::ostream& operator<<(std::ostream& out, const Drift& d) { return out << d.what; }

class Convergence : public testing::TestWithParam<Drift> {};

// The edge's distance from the nearest whole period, in ns.
double Offset(double edge) { return edge - std::round(edge / kPeriod) * kPeriod; }

sandbox::PtpClock::Event TimestampOf(double edge)
{
    double seconds = std::floor(edge / 1e9);
    return {.seconds = kEpoch + static_cast<int64_t>(seconds),
            .nanoseconds = static_cast<uint32_t>(edge - seconds * 1e9),
            .channel = 3};
}

TEST_P(Convergence, EdgesSettleOntoWholePtpSecondsWithinTheDrift)
{
    PWM_TEST_REQUIRE_EXTTS();
    const Drift& drift = GetParam();
    sandbox::Expect([&] {
        Board board;
        Tool tool;
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();

        std::printf("\n%s: timer clock %+.1f ppm (wandering by %.1f ppm), first edge %.6f s into a PTP second\n",
                    drift.what, drift.ppm, drift.wander_ppm, drift.first_edge / 1e9);
        std::printf("edge  offset from the nearest whole second  reload written after it\n");
        double edge = drift.first_edge; // ns since kEpoch
        uint32_t loaded = kNominalReload; // the reload value of the period that starts at this edge
        double worst = 0, free_running = drift.first_edge;
        for (int k = 0; k < kEdges; ++k) {
            board.clock->Push(TimestampOf(edge));
            ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
            uint32_t written = board.mem->Read32(kReloadRegister);
            std::printf("%4d  %+18.3f us                  %s0x%08X\n", k, Offset(edge) / 1e3,
                        written == kNominalReload ? "nominal   " : "corrected ", written);
            if (k >= 2) // the first corrected period ends at edge 2
                worst = std::max(worst, std::abs(Offset(edge)));

            double ppm = drift.ppm + drift.wander_ppm * std::sin(k / 5.0);
            double counts_per_ns = kCountsPerNs * (1 + ppm * 1e-6);
            edge += (kCountRange - loaded) / counts_per_ns;
            free_running += (kCountRange - kNominalReload) / counts_per_ns;
            loaded = written; // taken at the overflow that ends this period
        }
        double largest_ppm = std::abs(drift.ppm) + drift.wander_ppm;
        // A timestamp's correction takes effect one nominal period later and
        // counts the corrected period (up to 5/3 of the nominal one) at 24
        // MHz: the drift over both is not seen, and a nominal period more
        // before the next correction.
        double bound = largest_ppm * 1e-6 * (1 + 5.0 / 3 + 1) * kPeriod + kSlackNs;
        std::printf("from edge 2 on: within %.3f us of whole PTP seconds (bound %.3f us); free-running the "
                    "output would now be %+.3f us off\n",
                    worst / 1e3, bound / 1e3, Offset(free_running) / 1e3);
        EXPECT_LE(worst, bound);
        EXPECT_GT(std::abs(Offset(free_running)), 1000 * worst) << "the model starts far off";

        tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Convergence,
    testing::Values(Drift{"fast_timer_near_boundary", 5.0, 0.0, 371234567.0},
                    Drift{"slow_wandering_timer_far_boundary", -8.0, 2.0, 871234567.0}),
    [](const testing::TestParamInfo<Drift>& param) { return std::string(param.param.what); });

} // namespace
