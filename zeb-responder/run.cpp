/*
 * Runs the daemon. The StopWait routes the stop signals to OnSignal while Supervise keeps the
 * interface threads. The cleanup handler then joins every thread, and a REBOOT request ends in a
 * synced restart.
 */
#include "run.h"

#include "responder.h"

#include "kel/runtime/restart.h"
#include "kel/runtime/stop_wait.h"

namespace zeb {

std::atomic<uint8_t> gStopRequested{0};

namespace {

extern "C" void OnSignal(int) { gStopRequested.store(1); }

} // namespace

int RunResponder()
{
    gStopRequested.store(0);
    int status = 0;
    {
        kel::runtime::StopWait stop(OnSignal, Stopping);
        InterfaceList list;
        pthread_cleanup_push(JoinInterfaceThreads, &list);
        _msg(6, "Starting interface threads...\n");
        Supervise(list, stop);
        // The 1 runs JoinInterfaceThreads here, so all threads have ended before the reset check.
        pthread_cleanup_pop(1);
        if (gPerformReset.load()) {
            _msg(6, "Performing Reset...\n");
            status = kel::runtime::SyncAndRestart();
        }
    } // the stop signals get their default handling back
    return status;
}

} // namespace zeb
