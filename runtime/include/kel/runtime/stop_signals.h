// SIGINT and SIGTERM as a daemon's request to stop.
#pragma once

#include <csignal>

namespace kel::runtime {

// Installs `handler` for SIGINT and SIGTERM, without SA_RESTART: a blocking
// call interrupted by the signal returns EINTR, so its loop looks at the
// stop flag at once.
void InstallStopHandler(void (*handler)(int));

// Gives SIGINT and SIGTERM back their default disposition.
void RestoreStopSignals();

// While it lives, SIGINT and SIGTERM are blocked in the calling thread, and
// so in every thread it creates meanwhile: the signals then reach the
// thread that keeps the mask open (the supervisor), not a worker.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

} // namespace kel::runtime
