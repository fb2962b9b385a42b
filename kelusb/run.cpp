// The daemon: wait for the FunctionFS instance, hand it the function's
// blocks, detach, then serve the bulk endpoints on a thread of their own
// while the main thread drains control events.
#include "run.h"

#include "descriptors.h"
#include "endpoint.h"
#include "exports.h"

#include "kel/runtime/restart.h"
#include "kel/runtime/stop_wait.h"

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace kelusb {

std::atomic<uint8_t> gStopRequested{0};

namespace {

constexpr const char* kControlFile = "/dev/ffs-kel/ep0";

extern "C" void OnSignal(int) { gStopRequested.store(1); }

// The gadget set-up outside the daemon mounts the instance; until then
// there is nothing to serve. False when stopped first.
bool WaitForFunctionFs(const kel::runtime::StopWait& stop)
{
    while (::access(kControlFile, R_OK) != 0) {
        pthread_testcancel();
        if (stop.WaitReadable(-1, std::chrono::seconds(1)) == kel::runtime::kStopped)
            return false;
    }
    return true;
}

// One write of the whole block, as FunctionFS takes it: 0, or -errno
// (-EIO for a block taken in part).
template <size_t N>
int WriteBlock(const std::array<uint8_t, N>& block)
{
    ssize_t written = ::write(gControlEndpoint.outFd, block.data(), block.size());
    if (written < 0)
        return -errno;
    return written == static_cast<ssize_t>(block.size()) ? 0 : -EIO;
}

// Everything between the wait for FunctionFS and the last join; the exit
// status.
int Serve()
{
    if (OpenEndpoint(gControlEndpoint) < 0)
        return 1;
    if (WriteBlock(gFfsDescriptors) < 0) {
        _msg(2, "%s: write: descriptors", gControlEndpoint.name);
        return 1;
    }
    if (WriteBlock(gFfsStrings) < 0) {
        _msg(2, "%s: write: strings", gControlEndpoint.name);
        return 1;
    }
    if (::daemon(0, 1) != 0) {
        _msg(2, "daemon");
        return 1;
    }
    // The endpoint files exist once FunctionFS has taken both blocks.
    if (OpenEndpoint(gBulkEndpoint) < 0)
        return 1;
    _msg(7, "%s: starting\n", gBulkEndpoint.name);
    // The thread inherits the held-back stop signals.
    if (::pthread_create(&gBulkEndpoint.thread, nullptr, EndpointThreadMain, &gBulkEndpoint) != 0) {
        _msg(2, "pthread_create(%s)", gBulkEndpoint.name);
        return 1;
    }
    EndpointThreadMain(&gControlEndpoint);
    // After a reboot command the bulk loop has ended by itself; after a stop
    // signal it may wait for a transfer that never comes.
    if (!IsRebootRequested())
        ::pthread_cancel(gBulkEndpoint.thread);
    if (::pthread_join(gBulkEndpoint.thread, nullptr) != 0)
        _msg(3, "%s: joining thread", gBulkEndpoint.name);
    else
        _msg(6, "%s: joined\n", gBulkEndpoint.name);
    return 0;
}

} // namespace

int RunKelUsb()
{
    gStopRequested.store(0);
    int status = 0;
    {
        kel::runtime::StopWait stop(OnSignal, Stopping);
        if (!WaitForFunctionFs(stop))
            return 0;
        status = Serve();
        if (status == 0 && IsRebootRequested())
            status = kel::runtime::SyncAndRestart();
    } // the stop signals get their default handling back
    return status;
}

} // namespace kelusb
