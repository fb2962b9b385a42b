#include "stop_wait.h"

#include "exports.h"
#include "kel/runtime/stop_signals.h"

#include <cerrno>
#include <poll.h>

static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);

std::atomic<uint8_t> mExitRequested{0};

extern "C" void OnExitSignal(int) { mExitRequested.store(1); }

namespace pwm {

StopWait::StopWait()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    kel::runtime::InstallStopHandler(OnExitSignal);
    ::sigprocmask(SIG_BLOCK, &stop, &previous_);
    // Let in while waiting even if the tool was started with them blocked.
    open_ = previous_;
    sigdelset(&open_, SIGINT);
    sigdelset(&open_, SIGTERM);
}

StopWait::~StopWait() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool StopWait::StopRequested() const
{
    sigset_t working;
    ::sigprocmask(SIG_SETMASK, &open_, &working); // a held-back signal is handled here
    ::sigprocmask(SIG_SETMASK, &working, nullptr);
    return mExitRequested.load() != 0;
}

int StopWait::WaitReadable(int fd) const
{
    for (;;) {
        pollfd wanted{fd, POLLIN, 0};
        // The signals are let in only for the wait itself, atomically.
        int ready = ::ppoll(&wanted, 1, nullptr, &open_);
        if (ready > 0)
            return 0; // readable, or an error that the read will report
        if (ready < 0 && errno != EINTR)
            return -errno;
        if (mExitRequested.load() != 0)
            return kStopped;
    }
}

void StopWait::Sleep(std::chrono::milliseconds duration) const
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
    ::ppoll(nullptr, 0, &left, &open_); // a stop signal ends it early (EINTR)
}

} // namespace pwm
