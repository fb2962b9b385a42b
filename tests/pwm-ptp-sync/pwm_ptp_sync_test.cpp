// pwm-ptp-sync end to end: the real program on a simulated board, with the
// test playing the PWM driver, the PTP clock's timestamping hardware and
// the timer behind the output.
#include "tool_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/ptp_clock.h>

namespace {

using namespace pwm_test;
using sandbox::PtpClock;
using sandbox::PwmSysfs;

// The texts written to the channel, in order.
std::vector<std::pair<std::string, std::string>> Writes(const PwmSysfs& pwm)
{
    // Flattens the write history to path and text pairs in write order, so a whole expected
    // sequence compares in one EXPECT_EQ.
    std::vector<std::pair<std::string, std::string>> writes;
    for (const PwmSysfs::Write& write : pwm.Snapshot().writes)
        writes.emplace_back(write.path, write.text);
    return writes;
}

// True once channel 0 reports enabled, false after kPatience; the start-up tests take it as the
// sign that the tool's sysfs set-up is done.
bool WaitUntilEnabled(const PwmSysfs& pwm)
{
    return pwm.WaitUntil([](const PwmSysfs::History& h) { return h.channels[0].enabled; }, kPatience);
}

// One command line and the period and duty-cycle texts the tool must write for it.
struct PeriodCase {
    const char* what;
    std::vector<std::string> arguments;
    const char* period;
    const char* duty_cycle;
};

// Lets gtest name a case by its `what` in failure messages.
std::ostream& operator<<(std::ostream& out, const PeriodCase& c) { return out << c.what; }

class StartUp : public testing::TestWithParam<PeriodCase> {};

// With no clock on the board, the PWM set-up is all the tool can do, so the write history must be
// exactly export, period, duty cycle, enable, and nothing may go to standard output.
TEST_P(StartUp, ExportsAndStartsTheOutputWithHalfThePeriodAsDutyCycle)
{
    const PeriodCase& c = GetParam();
    sandbox::Expect([&] {
        Board board({.clock = false});
        Tool tool({.arguments = c.arguments});
        ASSERT_TRUE(WaitUntilEnabled(board.pwm)) << tool.Errors();
        using Texts = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(Writes(board.pwm), (Texts{{"pwmchip0/export", "0"},
                                           {"pwmchip0/pwm0/period", c.period},
                                           {"pwmchip0/pwm0/duty_cycle", c.duty_cycle},
                                           {"pwmchip0/pwm0/enable", "1"}}));
        tool.Signal(SIGTERM);
        // Only that the tool ended within kPatience is checked, not its status: with no clock, the
        // disable request in the shutdown fails.
        EXPECT_NE(tool.Wait(), -1);
        EXPECT_EQ(tool.Output(), "");
    });
}

// The duty cycle is half the period rounded down, so 1073741823 gives 536870911. An argument that
// does not convert keeps the default period instead of being refused.
INSTANTIATE_TEST_SUITE_P(Periods, StartUp,
                         testing::Values(PeriodCase{"default_one_second", {}, "1000000000", "500000000"},
                                         PeriodCase{"one_millisecond", {"-p", "1000000"}, "1000000", "500000"},
                                         PeriodCase{"largest_usable", {"-p", "1073741823"}, "1073741823", "536870911"},
                                         PeriodCase{"unconvertible_keeps_the_default", {"-p", "fast"}, "1000000000",
                                                    "500000000"}),
                         [](const testing::TestParamInfo<PeriodCase>& param) { return std::string(param.param.what); });

// The unknown -x is reported on standard output, not standard error, and parsing goes on, so the
// -p after it still sets a 1 ms period.
TEST(PwmPtpSync, UnknownOptionSaysInvalidArgumentAndRunsOn)
{
    sandbox::Expect([] {
        Board board({.clock = false});
        Tool tool({.arguments = {"-x", "-p", "1000000"}});
        ASSERT_TRUE(WaitUntilEnabled(board.pwm)) << tool.Errors();
        EXPECT_TRUE(sandbox::WaitFor([&] { return tool.Output() == "Invalid argument.\n"; }, kPatience))
            << tool.Output();
        EXPECT_EQ(board.pwm.Snapshot().channels[0].period, 1000000u) << "options after it still count";
        tool.Signal(SIGTERM);
        EXPECT_NE(tool.Wait(), -1);
    });
}

TEST(PwmPtpSync, RefusesPeriodsTheCorrectionCannotTakeBeforeTouchingAnything)
{
    // Zero, a negative value, one past 1073741823 and a value beyond any integer must each end
    // with status 255 before any sysfs write or clock open.
    for (const char* period : {"0", "-1000", "1073741824", "99999999999999999999"}) {
        SCOPED_TRACE(period);
        sandbox::Expect([period] {
            Board board;
            Tool tool({.arguments = {"-p", period}});
            EXPECT_EQ(tool.Wait(), 255);
            EXPECT_EQ(tool.Errors(), std::string("Refusing the period ") + period +
                                         " ns: it must be 1 to 1073741823 ns\n");
            EXPECT_TRUE(board.pwm.Snapshot().writes.empty());
            EXPECT_TRUE(board.clock->Snapshot().open_flags.empty());
        });
    }
}

// The error line must appear twice, and at least a second must pass from the start until the
// second one.
TEST(PwmPtpSync, RetriesAnAbsentClockEverySecondUntilStopped)
{
    sandbox::Expect([] {
        Board board({.clock = false});
        auto start = std::chrono::steady_clock::now();
        Tool tool;
        const std::string opening = "opening /dev/ptp0: No such file or directory\n";
        ASSERT_TRUE(tool.WaitForErrors(opening, 2)) << tool.Errors();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "a second between attempts";
        tool.Signal(SIGINT);
        EXPECT_EQ(tool.Wait(), 255);
        // With no clock the disable request can only fail.
        std::string errors = tool.Errors();
        // SIGINT during the retries still runs the shutdown: the disable request on a clock that
        // was never opened fails with EBADF, which gives status 255.
        EXPECT_EQ(errors.substr(errors.find("Disable")), "Disable PTP_EXTTS_REQUEST: Bad file descriptor\n");
        // The failed openings come first in standard error, before the shutdown's message.
        EXPECT_EQ(errors.find("opening"), 0u);
        EXPECT_EQ(Writes(board.pwm).back(), std::make_pair(std::string("pwmchip0/pwm0/enable"), std::string("0")));
    });
}

// The clock appears after the first failed attempt. A later retry must open it read-write and send
// exactly one request: PTP_EXTTS_REQUEST on channel 3 with only PTP_ENABLE_FEATURE set and both
// reserved words zero.
TEST(PwmPtpSync, UsesAClockThatAppearsLater)
{
    PWM_TEST_REQUIRE_EXTTS();
    sandbox::Expect([] {
        Board board({.clock = false});
        Tool tool;
        ASSERT_TRUE(tool.WaitForErrors("opening /dev/ptp0: No such file or directory\n")) << tool.Errors();
        PtpClock& clock = board.clock.emplace();
        ASSERT_TRUE(clock.WaitUntilDrained(kPatience)) << tool.Errors();
        PtpClock::History history = clock.Snapshot();
        ASSERT_EQ(history.requests.size(), 1u);
        EXPECT_EQ(history.requests[0].number, unsigned{PTP_EXTTS_REQUEST});
        EXPECT_EQ(history.requests[0].channel, 3u);
        EXPECT_EQ(history.requests[0].flags, unsigned{PTP_ENABLE_FEATURE}) << "no edge flags";
        EXPECT_EQ(history.requests[0].reserved[0], 0u);
        EXPECT_EQ(history.requests[0].reserved[1], 0u);
        EXPECT_EQ(history.enabled, std::vector<uint32_t>{3});
        ASSERT_EQ(history.open_flags.size(), 1u);
        EXPECT_EQ(history.open_flags[0] & O_ACCMODE, O_RDWR);

        tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
        ExpectShutdownInOrder(board);
    });
}

// One timestamp and the reload value the tool must leave for it.
struct Step {
    // The timestamp pushed to the clock, and the register value expected once the tool has read
    // it.
    PtpClock::Event event;
    uint32_t reload;
};

// A command line and the events to push in order, each with the reload it must leave.
struct AlternationCase {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const AlternationCase& c) { return out << c.what; }

class Alternation : public testing::TestWithParam<AlternationCase> {};

// Each event is pushed, and the test waits until the tool has read it before reading the register,
// so the value checked is the one written for that event. The expected values alternate between a
// corrected reload and kNominalReload.
TEST_P(Alternation, CorrectsEveryOtherPeriodAndPutsTheNominalOneBack)
{
    PWM_TEST_REQUIRE_EXTTS();
    const AlternationCase& c = GetParam();
    sandbox::Expect([&] {
        Board board;
        Tool tool({.arguments = c.arguments});
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        EXPECT_EQ(board.mem->Read32(kReloadRegister), kNominalReload) << "nothing written before an event";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            board.clock->Push(c.steps[i].event);
            ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
            EXPECT_EQ(board.mem->Read32(kReloadRegister), c.steps[i].reload) << "after event " << i;
        }
        tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(), 0);
        EXPECT_EQ(tool.Errors(), "");
        ExpectShutdownInOrder(board);
    });
}

// Seconds and channel vary on purpose: only the nanoseconds count.
INSTANTIATE_TEST_SUITE_P(
    Periods, Alternation,
    testing::Values(
        AlternationCase{"default_period",
                        {},
                        {{{.seconds = 1700000000, .nanoseconds = 200000000, .channel = 3}, 0xFEDB07FF},
                         {{.seconds = 1700000001, .nanoseconds = 200000040, .channel = 3}, kNominalReload},
                         {{.seconds = 1700000002, .nanoseconds = 400000000, .channel = 7}, 0xFDB60FFF},
                         {{.seconds = -5, .nanoseconds = 123, .channel = 0, .flags = 9}, kNominalReload},
                         {{.seconds = 0, .nanoseconds = 0, .channel = 3}, 0xFE91C9FF},
                         {{.seconds = 1700000005, .nanoseconds = 0, .channel = 3}, kNominalReload}}},
        AlternationCase{"one_millisecond",
                        {"-p", "1000000"},
                        {{{.seconds = 1700000000, .nanoseconds = 1234567, .channel = 3}, 0xFFFFB83D},
                         {{.seconds = 1700000000, .nanoseconds = 2234567, .channel = 3}, kNominalReload}}}),
    [](const testing::TestParamInfo<AlternationCase>& param) { return std::string(param.param.what); });

// After one correcting event the tool waits for a timestamp that never comes. SIGTERM must end
// that wait within 5 s with status 0 and no read error, and the corrected value stays in the
// register.
TEST(PwmPtpSync, StopsPromptlyWhileNoTimestampsArrive)
{
    PWM_TEST_REQUIRE_EXTTS();
    sandbox::Expect([] {
        Board board;
        Tool tool;
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        // Halfway: the next timestamp would put the nominal period back.
        board.clock->Push({.seconds = 1700000000, .nanoseconds = 200000000, .channel = 3});
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();

        auto stop = std::chrono::steady_clock::now();
        tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(5s), 0) << "still waiting for a timestamp that never comes";
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
        EXPECT_EQ(tool.Errors(), "") << "a stop, not a failed read";
        EXPECT_EQ(board.mem->Read32(kReloadRegister), 0xFEDB07FFu);
        ExpectShutdownInOrder(board);
    });
}

// WhenEventTaken sends SIGTERM while the tool reads the event, before it acts on it. The register
// must still hold the corrected value for that event when the tool has ended.
TEST(PwmPtpSync, StopRightAfterACorrectingEventLeavesTheCorrectedValue)
{
    PWM_TEST_REQUIRE_EXTTS();
    sandbox::Expect([] {
        Board board;
        Tool tool;
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        // A positive PID is required, because kill with 0 or a negative value would signal a whole
        // process group instead of the tool.
        pid_t pid = tool.Pid();
        ASSERT_GT(pid, 0);
        // The signal arrives while the tool takes the event, before it acts on it.
        board.clock->WhenEventTaken([pid] { ::kill(pid, SIGTERM); });
        board.clock->Push({.seconds = 1700000000, .nanoseconds = 400000000, .channel = 3});
        EXPECT_EQ(tool.Wait(), 0);
        EXPECT_EQ(tool.Errors(), "");
        EXPECT_EQ(board.mem->Read32(kReloadRegister), 0xFDB60FFFu);
        ExpectShutdownInOrder(board);
    });
}

// A way to break the clock's next read, and the line the tool must print for it.
struct ReadFault {
    const char* what;
    std::function<void(PtpClock&)> inject;
    const char* report;
};

std::ostream& operator<<(std::ostream& out, const ReadFault& c) { return out << c.what; }

class ReadFaults : public testing::TestWithParam<ReadFault> {};

// A short record, an empty read and a failing read all end the loop the same way: one line on
// standard error, status 0, the register left at its nominal value, and the usual shutdown.
TEST_P(ReadFaults, EndTheLoopWithAReadErrorAndStatusZero)
{
    PWM_TEST_REQUIRE_EXTTS();
    const ReadFault& c = GetParam();
    sandbox::Expect([&] {
        Board board;
        Tool tool;
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        c.inject(*board.clock);
        EXPECT_EQ(tool.Wait(), 0);
        EXPECT_EQ(tool.Errors(), c.report);
        EXPECT_EQ(board.mem->Read32(kReloadRegister), kNominalReload);
        ExpectShutdownInOrder(board);
    });
}

// A 20-byte record and an empty read must both be reported as an input/output error, while a
// failing read is reported with its own errno.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReadFaults,
    testing::Values(ReadFault{"short_record", [](PtpClock& clock) { clock.PushShortRead(20); },
                              "read: Input/output error\n"},
                    ReadFault{"empty_read", [](PtpClock& clock) { clock.PushShortRead(0); },
                              "read: Input/output error\n"},
                    ReadFault{"clock_gone", [](PtpClock& clock) { clock.PushError(ENODEV); },
                              "read: No such device\n"}),
    [](const testing::TestParamInfo<ReadFault>& param) { return std::string(param.param.what); });

// Which devices the board lacks or how one misbehaves, and the single error line the tool must
// print.
struct SetUpFailure {
    const char* what;
    Parts parts;
    std::function<void(Board&)> prepare;
    const char* report;
};

std::ostream& operator<<(std::ostream& out, const SetUpFailure& c) { return out << c.what; }

class SetUpFailures : public testing::TestWithParam<SetUpFailure> {};

// prepare runs before the tool starts, so the failure is in place for its first use of the device.
// The full shutdown must follow even so, and the status is 255.
TEST_P(SetUpFailures, AreReportedAndEndWithStatus255AfterTheShutdown)
{
    PWM_TEST_REQUIRE_EXTTS();
    const SetUpFailure& c = GetParam();
    sandbox::Expect([&] {
        Board board(c.parts);
        if (c.prepare)
            c.prepare(board);
        Tool tool;
        EXPECT_EQ(tool.Wait(), 255);
        EXPECT_EQ(tool.Errors(), c.report);
        ExpectShutdownInOrder(board);
    });
}

// Without /dev/mem the open fails; with unmappable memory it is the mapping that fails, so each
// step has its own expected message.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetUpFailures,
    testing::Values(SetUpFailure{"timestamps_refused",
                                 {},
                                 [](Board& board) { board.clock->FailRequests(true, EOPNOTSUPP); },
                                 "Set up PTP_EXTTS_REQUEST: Operation not supported\n"},
                    SetUpFailure{"no_physical_memory", {.mem = std::nullopt}, nullptr, "Failed to open mem\n"},
                    SetUpFailure{"memory_that_cannot_be_mapped",
                                 {.mem = sandbox::PhysMem::Kind::kUnmappable},
                                 nullptr,
                                 "Failed to map memory\n"}),
    [](const testing::TestParamInfo<SetUpFailure>& param) { return std::string(param.param.what); });

// FailRequests(false, EIO) must let the arming request through and fail the disabling one, so the
// only error is the shutdown's and the status becomes 255.
TEST(PwmPtpSync, RefusedDisableAtTheEndGivesStatus255)
{
    PWM_TEST_REQUIRE_EXTTS();
    sandbox::Expect([] {
        Board board;
        board.clock->FailRequests(false, EIO);
        Tool tool;
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        tool.Signal(SIGINT);
        EXPECT_EQ(tool.Wait(), 255);
        EXPECT_EQ(tool.Errors(), "Disable PTP_EXTTS_REQUEST: Input/output error\n");
        EXPECT_EQ(Writes(board.pwm).back(), std::make_pair(std::string("pwmchip0/pwm0/enable"), std::string("0")))
            << "the output is switched off all the same";
    });
}

// With standard input closed, the first sysfs file the tool opens gets descriptor 0. An enabled
// channel and a written correction show that the tool kept using that descriptor.
TEST(PwmPtpSync, WorksWithStandardInputClosed)
{
    PWM_TEST_REQUIRE_EXTTS();
    sandbox::Expect([] {
        Board board;
        Tool tool({.close_stdin = true});
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        EXPECT_TRUE(board.pwm.Snapshot().channels[0].enabled) << "sysfs files opened as descriptor 0";
        board.clock->Push({.seconds = 1700000000, .nanoseconds = 200000000, .channel = 3});
        ASSERT_TRUE(board.clock->WaitUntilDrained(kPatience)) << tool.Errors();
        EXPECT_EQ(board.mem->Read32(kReloadRegister), 0xFEDB07FFu);
        tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
        ExpectShutdownInOrder(board);
    });
}

} // namespace
