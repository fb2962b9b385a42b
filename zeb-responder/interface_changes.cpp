#include "interface_changes.h"

#include "kel/runtime/log.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace zeb {

InterfaceChanges::InterfaceChanges()
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE))
{
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (socket_ && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        socket_.reset();
}

void InterfaceChanges::Wait(const kel::runtime::StopWait& stop, std::chrono::milliseconds timeout)
{
    if (stop.WaitReadable(socket_ ? socket_.get() : -1, timeout) != kel::runtime::kReady)
        return;
    // What changed does not matter, only that something did: the scan looks
    // at everything. Each message is read into a small buffer and cut off;
    // ENOBUFS (notifications lost) says the same, and EAGAIN that all is read.
    char message[256];
    for (;;) {
        ssize_t n = ::recv(socket_.get(), message, sizeof message, 0);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS)))
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // Anything else would come back at once and turn the wait into a
        // spin: the periodic scan alone finds the changes from now on.
        _msg(4, "Interface change notifications failed. Error %d\n", n < 0 ? errno : EIO);
        socket_.reset();
        return;
    }
}

} // namespace zeb
