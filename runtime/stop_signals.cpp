/*
 * Sets the SIGINT and SIGTERM disposition and blocks both in the calling thread for the life of a
 * guard object that restores the previous mask.
 */
#include "kel/runtime/stop_signals.h"

#include <pthread.h>

namespace kel::runtime {

namespace {

void Install(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    // No signals are masked during the handler, and no flags are set, so SA_RESTART is off.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void InstallStopHandler(void (*handler)(int)) { Install(handler); }

void RestoreStopSignals() { Install(SIG_DFL); }

StopSignalsBlocked::StopSignalsBlocked()
{
    sigset_t blocked = StopSet();
    // Affects only the calling thread's mask; the previous mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

} // namespace kel::runtime
