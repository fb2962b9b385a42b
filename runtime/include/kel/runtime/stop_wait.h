// How a daemon waits and stops, the same in all three.
//
// SIGINT and SIGTERM are held back while the daemon works and let in only
// while its main thread waits (or looks at its stop flag): a stop that
// comes just before a wait then ends that wait at once instead of being
// noticed only after the next event, which may never come. Threads started
// after the StopWait inherit the held-back signals, so a signal always
// reaches the waiting thread, and no loop polls a flag on a timer.
#pragma once

#include <chrono>
#include <csignal>

namespace kel::runtime {

// Results of a wait.
inline constexpr int kReady = 0;       // the descriptor has something to read (or an error to report)
inline constexpr int kStopped = 1;     // a stop was requested
inline constexpr int kTimedOut = 2;    // the time passed first
inline constexpr int kInterrupted = 3; // a signal's handler ran (WaitOnce only)
inline constexpr std::chrono::milliseconds kForever{-1};

// One wait of the calling thread until `fd` is readable (-1: no
// descriptor) or `timeout` passes, with SIGINT and SIGTERM let in for the
// wait alone, atomically: kReady, kTimedOut, kInterrupted, or -errno. For
// loops that look at their own flags after every pass.
int WaitOnce(int fd, std::chrono::milliseconds timeout);

class StopWait {
public:

    // Installs `handler` for SIGINT, then SIGTERM (interrupted calls are not
    // restarted), and holds both back in the calling thread. `stopping`
    // tells whether the daemon is to stop; the handler is what sets it.
    StopWait(void (*handler)(int), bool (*stopping)());
    // Lets the signals in again as they were, with their default handling.
    ~StopWait();
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    // Whether a stop was requested, counting a signal held back meanwhile.
    bool StopRequested() const;

    // Waits until `fd` is readable (-1: no descriptor, a plain sleep), a
    // stop is requested or `timeout` passes: kReady, kStopped, kTimedOut,
    // or -errno when the wait itself fails.
    int WaitReadable(int fd, std::chrono::milliseconds timeout = kForever) const;

    // Sleeps for `duration` unless a stop request comes first.
    void Sleep(std::chrono::milliseconds duration) const { WaitReadable(-1, duration); }

private:
    bool (*stopping_)();
    sigset_t previous_; // the mask the thread started with
};

// From any thread of the daemon: asks the daemon to stop as SIGTERM does,
// so that its main thread's wait ends at once (a restart request that a
// worker thread received, say). The signal waits, held back, until the main
// thread waits or looks at its flag.
void RequestStop();

} // namespace kel::runtime
