// The daemons' stop-and-wait: a stop request ends a wait at once, whenever
// it comes, and a wait without one ends as its descriptor or time says.
#include "kel/runtime/stop_wait.h"

#include "kel/unique_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using kel::runtime::StopWait;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set only by OnStop, the handler that each StopWait here installs, and read through Stopping.
std::atomic<uint8_t> g_stop{0};

extern "C" void OnStop(int) { g_stop.store(1); }

bool Stopping() { return g_stop.load() != 0; }

struct StopWaitTest : testing::Test {
    // Cleared before each test, since an earlier test's stop leaves it set.
    void SetUp() override { g_stop.store(0); }
};

TEST_F(StopWaitTest, ASignalThatCameWhileWorkingEndsTheNextWaitAtOnce)
{
    StopWait stop(OnStop, Stopping);
    ::kill(::getpid(), SIGTERM); // held back: the "work" goes on
    // The signal is pending, not handled: the handler runs only once a wait lets it in.
    EXPECT_FALSE(Stopping());
    auto start = Clock::now();
    EXPECT_EQ(stop.WaitReadable(-1, 10s), kel::runtime::kStopped);
    // Well under the 10 s limit, so the signal ended the wait.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(StopWaitTest, StopRequestedCountsAHeldBackSignal)
{
    StopWait stop(OnStop, Stopping);
    // Nothing is pending, so the brief unblocking runs no handler.
    EXPECT_FALSE(stop.StopRequested());
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(stop.StopRequested());
}

TEST_F(StopWaitTest, AnotherThreadsRequestEndsAWaitWithoutEnd)
{
    StopWait stop(OnStop, Stopping);
    std::thread worker([] { // inherits the held-back signals
        std::this_thread::sleep_for(50ms);
        kel::runtime::RequestStop();
    });
    // ppoll ignores descriptor -1, so only the stop can end this wait.
    EXPECT_EQ(stop.WaitReadable(-1), kel::runtime::kStopped);
    worker.join();
}

TEST_F(StopWaitTest, WithoutAStopTheDescriptorOrTheTimeEndsTheWait)
{
    StopWait stop(OnStop, Stopping);
    kel::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(event);
    auto start = Clock::now();
    // The eventfd's count is zero, so it is not readable and the limit ends the wait.
    EXPECT_EQ(stop.WaitReadable(event.get(), 100ms), kel::runtime::kTimedOut);
    EXPECT_GE(Clock::now() - start, 100ms);
    uint64_t one = 1;
    ASSERT_EQ(::write(event.get(), &one, sizeof one), 8);
    // Writing 1 made the count non-zero, so the descriptor is readable at once.
    EXPECT_EQ(stop.WaitReadable(event.get(), 10s), kel::runtime::kReady);
    EXPECT_EQ(stop.WaitReadable(-1, 0ms), kel::runtime::kTimedOut);
}

} // namespace
