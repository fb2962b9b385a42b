// How the tool waits. SIGINT and SIGTERM are held back while it works and
// let in only while it waits or looks at the stop flag: a stop that comes
// just before a wait then ends that wait at once, instead of being noticed
// only after the next timestamp, which may never come (cable off, PTP not
// locked).
#pragma once

#include <chrono>
#include <csignal>

namespace pwm {

class StopWait {
public:
    // A wait ended by a stop request.
    static constexpr int kStopped = 1;

    // Installs OnExitSignal for SIGINT, then SIGTERM (interrupted calls are
    // not restarted), and holds both back.
    StopWait();
    // Lets the signals in again as they were.
    ~StopWait();
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    // Whether a stop was requested, counting a signal held back meanwhile.
    bool StopRequested() const;

    // Until `fd` has something to read (or an error to report): 0;
    // kStopped; or -errno when the wait itself fails.
    int WaitReadable(int fd) const;

    // Sleeps for `duration` unless a stop request comes first.
    void Sleep(std::chrono::milliseconds duration) const;

private:
    sigset_t previous_; // the mask the tool started with
    sigset_t open_;     // the same, with SIGINT and SIGTERM let in
};

} // namespace pwm
