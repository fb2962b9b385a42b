// Waiting for edges with kel_gpio_select, the test driving the pins.
#include "gpio_test_support.h"
#include "kelgpio.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <future>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

using namespace gpio_test;
using sandbox::GpioSysfs;
using Access = GpioSysfs::Access;

// Installed as the SIGUSR1 handler so the signal only interrupts a blocking call; the default
// action for SIGUSR1 would end the whole test process.
extern "C" void IgnoreSignal(int) {}

// kel_gpio_select on a thread of its own. A signal ends its wait; one that
// is still waiting when the test ends (because it failed) is ended so.
class Waiter {
public:
    Waiter(int pin, int timeout_ms)
    {
        // Value-initialized, so sa_flags is zero. The handler is installed before the thread
        // starts, so an Interrupt can never reach the waiter under the default action.
        struct sigaction action {};
        action.sa_handler = IgnoreSignal; // no SA_RESTART: poll fails with EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, nullptr);
        // The future is taken before the thread exists, so result_ is valid from the start and the
        // destructor's loop can test it. The thread itself only touches done_.
        result_ = done_.get_future();
        // The lambda captures this, so the object must stay where it is while the thread runs. The
        // deleted copy operations leave it with no copy or move.
        thread_ = std::thread([this, pin, timeout_ms] { done_.set_value(kel_gpio_select(pin, timeout_ms)); });
    }
    ~Waiter()
    {
        // Sends SIGUSR1 every 10 ms until the result is ready. A wait that never sees its edge, or
        // a signal that lands before the call blocks, then cannot stall the join. After Result()
        // has called get(), valid() is false and the loop is skipped.
        while (result_.valid() && result_.wait_for(10ms) != std::future_status::ready)
            Interrupt();
        thread_.join();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Signals only the waiting thread. The handler returns, and the blocked call sees EINTR and
    // returns.
    void Interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }
    // Unlike Result, this leaves the future untouched, so it can be asked any number of times.
    bool Done() const { return result_.wait_for(0s) == std::future_status::ready; }
    // The result, or nothing while it still waits after `timeout`.
    std::optional<int> Result(std::chrono::milliseconds timeout = kPatience)
    {
        // With the default kPatience, this gives nothing only when a test is already failing.
        if (result_.wait_for(timeout) != std::future_status::ready)
            return std::nullopt;
        // get() leaves the future invalid, so the result can be taken only once. The destructor
        // relies on that to skip its interrupt loop.
        return result_.get();
    }

private:
    std::promise<int> done_;
    std::future<int> result_;
    std::thread thread_;
};

// With edge "none" there is nothing to wait for. Even with no limit (-1), the call reads the edge
// file and returns -1 at once, without opening the value file.
TEST(KelGpioSelect, WithoutAnEdgeSelectedItReturnsAtOnceLeavingTheValueFileAlone)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "none", .level = 1});
        Said said = Call([] { return kel_gpio_select(17, -1); });
        EXPECT_EQ(said.result, -1);
        EXPECT_EQ(said.text, "");
        EXPECT_FALSE(AccessesOf(gpio, "gpio17/edge").empty());
        EXPECT_TRUE(AccessesOf(gpio, "gpio17/value").empty());
    });
}

TEST(KelGpioSelect, TimeoutZeroWithNothingPendingFailsAtOnce)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "both", .level = 1});
        Said said = Call([] { return kel_gpio_select(17, 0); });
        EXPECT_EQ(said.result, -1);
        EXPECT_EQ(said.text, "");
        // Waits until opens and closes balance, so the value file's descriptor has been released
        // before its accesses are counted.
        ASSERT_TRUE(AllClosed(gpio));
        std::vector<Access> accesses = AccessesOf(gpio, "gpio17/value");
        ASSERT_EQ(accesses.size(), 3u) << "open, the read that marks the state seen, close";
        // The mask keeps only the access mode and O_NONBLOCK, so other flags the call may add do
        // not affect the check.
        EXPECT_EQ(accesses[0].flags & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(accesses[1].kind, Access::kRead);
        EXPECT_EQ(accesses[2].kind, Access::kClose);
    });
}

TEST(KelGpioSelect, WithoutALimitItWaitsForTheSelectedEdgeAndGivesTheNewValue)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        const struct {
            const char* edge;
            int from;
            int to;
        } cases[] = {
            {"rising", 0, 1},
            {"falling", 1, 0},
            {"both", 0, 1},
            {"both", 1, 0},
        };
        // Each round exports pin 17 again with its own edge and level. The Waiter's destructor
        // joins its thread before the next round starts.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.edge) + " " + std::to_string(c.from) + " to " + std::to_string(c.to));
            gpio.Export(17, {.edge = c.edge, .level = c.from});
            Waiter waiter(17, -1);
            // Driving before the waiter blocks would make an edge that comes before the call,
            // which is not waited for. So the test first waits until the sandbox sees a waiter on
            // pin 17.
            ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience));
            gpio.Drive(17, c.to);
            // The result is the level after the edge: a falling edge from 1 to 0 gives 0.
            EXPECT_EQ(waiter.Result(), c.to);
        }
    });
}

TEST(KelGpioSelect, ALimitEndsTheWaitWhenOnlyUnselectedChangesCome)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "rising", .level = 1});
        // Taken before the Waiter starts, so the measured span covers the whole call.
        auto start = std::chrono::steady_clock::now();
        Waiter waiter(17, 200);
        ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience));
        // A falling change on a rising-only pin must not end the wait. The call returns -1 only
        // when the 200 ms limit runs out, hence the lower bound checked below.
        gpio.Drive(17, 0); // falling: not selected
        EXPECT_EQ(waiter.Result(), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    });
}

TEST(KelGpioSelect, AnEdgeBeforeTheCallIsNotWaitedFor)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "both", .level = 0});
        // The edge happens before the call. The call's first read takes the current state as seen,
        // so with timeout 0 nothing is pending and -1 comes back.
        gpio.Drive(17, 1);
        EXPECT_EQ(kel_gpio_select(17, 0), -1);
    });
}

TEST(KelGpioSelect, AnUnreadableValueEndsTheWaitSilently)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "both"});
        // Each read of pin 17's value fails with EIO. The call must give -1 with nothing on
        // standard error and still close the file.
        gpio.FailReads(17, "value", EIO);
        Said said = Call([] { return kel_gpio_select(17, -1); });
        EXPECT_EQ(said.result, -1);
        EXPECT_EQ(said.text, "");
        EXPECT_TRUE(AllClosed(gpio));
    });
}

TEST(KelGpioSelect, ASignalEndsTheWait)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "both"});
        Waiter waiter(17, -1);
        ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience));
        waiter.Interrupt();
        EXPECT_EQ(waiter.Result(), -1);
        EXPECT_TRUE(AllClosed(gpio));
    });
}

TEST(KelGpioSelect, TwoThreadsWaitOnTwoPinsAtOnce)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.edge = "both", .level = 0});
        gpio.Export(18, {.edge = "falling", .level = 1});
        Waiter on17(17, -1);
        Waiter on18(18, -1);
        ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience));
        ASSERT_TRUE(gpio.WaitForEdgeWaiter(18, kPatience));

        gpio.Drive(18, 0);
        EXPECT_EQ(on18.Result(), 0);
        // on18 has its result while on17 is still blocked. The 0 ms check below confirms pin 17's
        // waiter stays in its wait after the other pin's edge.
        EXPECT_FALSE(on17.Done());
        EXPECT_TRUE(gpio.WaitForEdgeWaiter(17, 0ms)) << "pin 17 still waits";

        gpio.Drive(17, 1);
        EXPECT_EQ(on17.Result(), 1);
    });
}

} // namespace
