#include "interface_changes.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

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

bool InterfaceChanges::Wait(std::chrono::milliseconds timeout)
{
    if (!socket_) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    pollfd waiting{socket_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    // What changed does not matter, only that something did: the scan looks
    // at everything. Each message is read into a small buffer and cut off.
    char message[256];
    bool changed = false;
    for (;;) {
        ssize_t n = ::recv(socket_.get(), message, sizeof message, 0);
        if (n >= 0) {
            changed = true;
        } else if (errno == ENOBUFS) {
            changed = true; // notifications were lost: a scan finds what they said
        } else if (errno != EINTR) {
            break; // EAGAIN: all read
        }
    }
    return changed;
}

} // namespace zeb
