// The kernel's notifications of links and IPv4 addresses, so that the
// supervisor scans as soon as an interface changes instead of waiting for
// its next periodic scan.
#pragma once

#include "kel/runtime/stop_wait.h"
#include "kel/unique_fd.h"

#include <chrono>

namespace zeb {

class InterfaceChanges {
public:
    // Subscribes; without a subscription (no netlink socket), waits only
    // sleep and the periodic scan alone finds changes.
    InterfaceChanges();

    // Waits up to `timeout`, or until a change is notified (the
    // notifications waiting are then consumed) or a stop is requested.
    void Wait(const kel::runtime::StopWait& stop, std::chrono::milliseconds timeout);

private:
    kel::UniqueFd socket_;
};

} // namespace zeb
