/*
 * Lets a thread keep SIGINT and SIGTERM blocked while it works and take them only inside a wait.
 * StopWait installs the handler and blocks both signals, and each wait unblocks them atomically
 * through ppoll, so a signal sent during work stays pending and ends the next wait at once.
 * WaitReadable repeats interrupted waits against one steady-clock deadline and reports kStopped
 * once the caller's stopping predicate is true. The destructor restores default handling and the
 * saved mask.
 */
#include "kel/runtime/stop_wait.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kel::runtime {

namespace {

sigset_t StopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

void Install(void (*handler)(int))
{
    // Zero-initialised, so sa_flags lacks SA_RESTART and a handled signal makes ppoll fail with
    // EINTR.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The calling thread's mask with the stop signals let in.
sigset_t OpenMask()
{
    sigset_t open;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &open);
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    return open;
}

timespec ToTimespec(std::chrono::nanoseconds left)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    // For example, 1500 ms gives {1, 500000000}.
    return {static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
}

int Wait(int fd, const timespec* timeout)
{
    pollfd wanted{fd, POLLIN, 0}; // a negative descriptor is ignored: a sleep
    sigset_t open = OpenMask();
    // Swapping in the open mask and waiting are one step, so a signal pending since StopWait
    // blocked it is delivered inside ppoll and not in a gap before it.
    int ready = ::ppoll(&wanted, 1, timeout, &open);
    if (ready > 0)
        return kReady;
    if (ready == 0)
        return kTimedOut;
    return errno == EINTR ? kInterrupted : -errno;
}

} // namespace

int WaitOnce(int fd, std::chrono::milliseconds timeout)
{
    timespec left = ToTimespec(timeout);
    return Wait(fd, timeout < std::chrono::milliseconds::zero() ? nullptr : &left);
}

StopWait::StopWait(void (*handler)(int), bool (*stopping)()) : stopping_(stopping)
{
    sigset_t stop = StopSignals();
    Install(handler);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopWait::~StopWait()
{
    Install(SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopWait::StopRequested() const
{
    sigset_t open = OpenMask();
    // Unblocking delivers any pending stop signal before the call returns, so the handler has run
    // before stopping_ is read.
    sigset_t working;
    ::pthread_sigmask(SIG_SETMASK, &open, &working); // a held-back signal is handled here
    ::pthread_sigmask(SIG_SETMASK, &working, nullptr);
    return stopping_();
}

int StopWait::WaitReadable(int fd, std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout < std::chrono::milliseconds::zero();
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds::zero() : timeout);
    for (;;) {
        timespec left{};
        // The remaining time is recomputed on each pass, so retries do not stretch the total; it
        // is clamped at zero, so a passed deadline polls once.
        if (!forever)
            left = ToTimespec(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
        int waited = Wait(fd, forever ? nullptr : &left);
        if (waited < 0)
            return waited;
        if (stopping_())
            return kStopped;
        if (waited != kInterrupted)
            return waited;
    }
}

void RequestStop() { ::kill(::getpid(), SIGTERM); }

} // namespace kel::runtime
