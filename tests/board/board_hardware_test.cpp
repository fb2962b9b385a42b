// The board's timing hardware, simulated on the virtual board by the kel-sim
// kernel module (tests/board/kel-sim): pwm-ptp-sync as it ships, against the
// kernel's own PTP character device, PWM class and /dev/mem.
#include "board_fixture.h"
#include "board_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using board::Exec;
using board::LoadSim;
using board::MustExec;
using board::Trim;

constexpr long long kSecond = 1000000000;
constexpr double kCountNs = 1000.0 / 24; // one count of the 24 MHz timer

std::string Sim(const std::string& key)
{
    return Trim(MustExec("awk '$1 == \"" + key + "\" { print $2 }' /sys/kernel/debug/kel-sim/state"));
}

std::vector<long long> Edges()
{
    std::istringstream lines(MustExec("cat /sys/kernel/debug/kel-sim/edges"));
    std::vector<long long> edges;
    for (long long edge; lines >> edge;)
        edges.push_back(edge);
    return edges;
}

// How far an edge lies from the nearest whole PTP second, in ns.
long long Error(long long edge)
{
    long long into = edge % kSecond;
    return into > kSecond / 2 ? into - kSecond : into;
}

// The first edge within `bound` of a whole second; the ones before it must
// all be as far off as the first (the output running free).
size_t FirstWithin(const std::vector<long long>& edges, double bound)
{
    size_t first = 0;
    while (first < edges.size() && std::llabs(Error(edges[first])) > bound)
        ++first;
    for (size_t i = 1; i < first; ++i)
        EXPECT_NEAR(Error(edges[i]), Error(edges[0]), 200000) << "edge " << i << " before the correction";
    return first;
}

// pwm-ptp-sync with its defaults for `seconds`, then stopped with `signal`:
// its exit status, then what it wrote, after "status=N\n".
std::string RunTool(int seconds, const std::string& signal = "TERM", const std::string& prefix = "")
{
    return MustExec(prefix + "pwm-ptp-sync </dev/null >/tmp/tool.out 2>&1 & p=$!; sleep " + std::to_string(seconds) +
                    "; kill -" + signal +
                    " $p 2>/dev/null; wait $p; echo status=$?; cat /tmp/tool.out; rm -f /tmp/tool.out");
}

TEST_F(Board, TheSimulatedHardwareIsThere)
{
    LoadSim("");
    EXPECT_EQ(MustExec("cat /sys/class/ptp/ptp0/clock_name /sys/class/ptp/ptp0/n_external_timestamps "
                       "/sys/class/pwm/pwmchip0/npwm"),
              "kel-sim\n4\n1\n");
    EXPECT_THAT(MustExec("grep -l kel-sim /sys/class/gpio/gpiochip*/label"), testing::HasSubstr("gpiochip"));
    // Outside System RAM, so /dev/mem maps it.
    EXPECT_EQ(MustExec("grep -c '48000000-480fffff' /proc/iomem || true"), "0\n");
}

// With no frequency error, from the first corrected period on the edges lie
// within one timer count of whole PTP seconds, wherever in a second the
// clock started; the first ten are printed. (Loops rather than
// parameterized tests: those would be suites of their own, each booting the
// board again.)
TEST_F(Board, PwmPtpSyncPutsTheEdgesOnWholeSeconds)
{
    const std::pair<const char*, const char*> starts[] = {
        {"clock at 0", "offset_ns=0"},
        {"clock 0.4 s into a second", "offset_ns=400000000"},
        {"clock 1 ns past a second", "offset_ns=1000000001"},
    };
    for (const auto& [name, parameters] : starts) {
        SCOPED_TRACE(name);
        LoadSim(parameters);
        std::string run = RunTool(12);
        EXPECT_THAT(run, testing::StartsWith("status=0\n")) << run;
        auto edges = Edges();
        ASSERT_GE(edges.size(), 10u) << run;
        std::printf("board: %s: edge offsets from whole PTP seconds (ns):", name);
        for (size_t i = 0; i < 10; ++i)
            std::printf(" %lld", Error(edges[i]));
        std::printf("\n");
        // The output's first edge may come before timestamps are on: the
        // first correction then lands one edge later.
        size_t first = FirstWithin(edges, kCountNs);
        EXPECT_LE(first, 3u);
        for (size_t i = first; i < edges.size(); ++i)
            EXPECT_LE(std::llabs(Error(edges[i])), kCountNs) << "edge " << i;
        EXPECT_EQ(Sim("pwm_enabled"), "0");
        EXPECT_EQ(Sim("extts3"), "0");
    }
}

// A timer off by 50 ppm: the tool corrects phase only, so the edges stay
// about two to three periods' worth of that error off, and drift no
// further; and every other period is the nominal one.
TEST_F(Board, PwmPtpSyncWithAFrequencyErrorStaysBoundedAndTheNominalPeriodComesBack)
{
    for (int ppm : {50, -50}) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm");
        LoadSim("offset_ns=250000000 ppm=" + std::to_string(ppm));
        std::string run = RunTool(12);
        EXPECT_THAT(run, testing::StartsWith("status=0\n")) << run;
        auto edges = Edges();
        ASSERT_GE(edges.size(), 10u) << run;
        // The error over one period. The first corrected period runs to the
        // next whole second, up to a period longer than the nominal one,
        // which adds up to one period's worth once; then two to three
        // periods' worth stay.
        const double drift = std::abs(ppm) * 1000.0; // ns per period of a second
        size_t first = FirstWithin(edges, 4 * drift + kCountNs);
        EXPECT_LE(first, 3u);
        for (size_t i = first; i < edges.size(); ++i)
            EXPECT_LE(std::llabs(Error(edges[i])), 4 * drift + kCountNs) << "edge " << i;
        for (size_t i = edges.size() - 4; i < edges.size(); ++i)
            EXPECT_LE(std::llabs(Error(edges[i])), 3 * drift + kCountNs) << "edge " << i << ": drifting away";
        const double nominal = kSecond / (1 + ppm * 1e-6);
        int nominal_at[2] = {0, 0};
        for (size_t i = first; i + 1 < edges.size(); ++i)
            if (std::abs(static_cast<double>(edges[i + 1] - edges[i]) - nominal) <= 2)
                ++nominal_at[i % 2];
        const int pairs = static_cast<int>(edges.size() - first - 1) / 2;
        EXPECT_TRUE(nominal_at[0] >= pairs || nominal_at[1] >= pairs)
            << nominal_at[0] << " and " << nominal_at[1] << " nominal periods of " << edges.size() - first - 1;
        std::printf("board: %+d ppm: edge offsets from whole PTP seconds (ns):", ppm);
        for (size_t i = 0; i < 10; ++i)
            std::printf(" %lld", Error(edges[i]));
        std::printf("\n");
    }
}

// SIGINT and SIGTERM stop it with timestamps and the output off, status 0.
TEST_F(Board, PwmPtpSyncStopsCleanlyOnEitherSignal)
{
    for (const char* signal : {"INT", "TERM"}) {
        LoadSim("");
        std::string run = RunTool(3, signal);
        EXPECT_EQ(run, "status=0\n") << signal;
        EXPECT_EQ(Sim("pwm_enabled"), "0") << signal;
        EXPECT_EQ(Sim("extts3"), "0") << signal;
        EXPECT_GE(std::atoi(Sim("edges").c_str()), 1) << signal;
    }
}

// Without the clock it says so every second; stopped then, it fails as it
// cannot switch off timestamps it never switched on.
TEST_F(Board, PwmPtpSyncWaitsForTheClockAndFailsWhenStoppedFirst)
{
    LoadSim("");
    MustExec("rmmod kel_sim");
    std::string run = RunTool(3);
    LoadSim();
    EXPECT_THAT(run, testing::StartsWith("status=255\nopening /dev/ptp0: No such file or directory\n"));
    EXPECT_GE(std::count(run.begin(), run.end(), '\n'), 3) << run;
    EXPECT_THAT(run, testing::EndsWith("Disable PTP_EXTTS_REQUEST: Bad file descriptor\n"));
}

// A clock that appears while it waits (its driver bound late) is used: the
// edges come onto whole seconds, and a stop ends it with status 0.
TEST_F(Board, PwmPtpSyncUsesAClockThatAppearsLater)
{
    LoadSim("clock_delay_ms=2500 offset_ns=300000000");
    std::string run = MustExec("pwm-ptp-sync </dev/null >/tmp/tool.out 2>&1 & p=$!; sleep 8; "
                               "awk '$1 == \"extts3\" { print }' /sys/kernel/debug/kel-sim/state; "
                               "kill -TERM $p; wait $p; echo status=$?; cat /tmp/tool.out; rm -f /tmp/tool.out");
    EXPECT_THAT(run, testing::StartsWith("extts3 1\nstatus=0\nopening /dev/ptp0: No such file or directory\n"));
    auto edges = Edges();
    ASSERT_GE(edges.size(), 4u) << run;
    EXPECT_LE(std::llabs(Error(edges.back())), kCountNs);
}

// A /dev/mem that cannot be mapped (here /dev/null in its place, in a mount
// namespace of the tool's own).
TEST_F(Board, PwmPtpSyncFailsWhenTheTimerCannotBeMapped)
{
    LoadSim("");
    std::string run = RunTool(3, "TERM", "unshare -m sh -c 'mount --bind /dev/null /dev/mem && exec \"$0\"' ");
    EXPECT_EQ(run, "status=255\nFailed to map memory\n");
    EXPECT_EQ(Sim("extts3"), "0");
}

// The package installs the unit disabled (boards without the timing hardware
// must not start it); started, it keeps the edges on whole seconds, and
// stopped, it leaves timestamps and the output off.
TEST_F(Board, PwmPtpSyncUnitIsInstalledDisabledAndRunsUnderTheServiceManager)
{
    LoadSim("offset_ns=700000000");
    EXPECT_EQ(Trim(Exec("systemctl is-enabled pwm-ptp-sync.service").text), "disabled");
    EXPECT_EQ(Trim(Exec("systemctl is-active pwm-ptp-sync.service").text), "inactive");
    MustExec("systemctl start pwm-ptp-sync.service && sleep 6");
    EXPECT_EQ(Sim("pwm_enabled"), "1");
    EXPECT_EQ(Sim("extts3"), "1");
    auto edges = Edges();
    ASSERT_GE(edges.size(), 4u);
    EXPECT_LE(std::llabs(Error(edges.back())), kCountNs);
    MustExec("systemctl stop pwm-ptp-sync.service");
    EXPECT_EQ(Trim(Exec("systemctl is-active pwm-ptp-sync.service").text), "inactive");
    EXPECT_EQ(Trim(Exec("systemctl show -p Result --value pwm-ptp-sync.service").text), "success");
    EXPECT_EQ(Sim("pwm_enabled"), "0");
    EXPECT_EQ(Sim("extts3"), "0");
}

// The kernel's PTP clock device, held against what the stand-in of the fast
// tests claims (tests/sandbox/ptp_clock.h): channel requests and their
// refusals, reads of whole records that wait while none is queued, poll.
TEST_F(Board, PtpClockIsAsTheStandInClaims)
{
    if (!board::InstallTool("ptp-facts", "/tmp/ptp-facts"))
        GTEST_SKIP() << "no armhf ptp-facts in KEL_BOARD_TOOLS: build the armhf tree";
    LoadSim();
    auto facts = Exec("/tmp/ptp-facts; rm -f /tmp/ptp-facts");
    EXPECT_EQ(facts.status, 0);
    EXPECT_EQ(facts.text, "extts request beyond the channels: EINVAL\n"
                          "extts request on channel 3: 0\n"
                          "read of 31 bytes: EINVAL\n"
                          "read of 33 bytes: EINVAL\n"
                          "poll with nothing queued: nothing\n"
                          "read with nothing queued: waits\n"
                          "unknown request: ENOTTY\n"
                          "poll with events queued: POLLIN\n"
                          "read of one record: 32 bytes\n"
                          "its channel: 3\n"
                          "a larger read returns whole records: 1\n"
                          "extts request off: 0\n");
}

} // namespace
