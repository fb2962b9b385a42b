/*
 * A UDP socket for tests that may broadcast, can be tied to one device and port, and reports with
 * each datagram the destination address it was sent to, read from IP_PKTINFO. The constructor runs
 * each setup step only while the ones before it succeeded. Any failure leaves no descriptor at
 * all.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace testing_support {

UdpSocket::UdpSocket(const std::string& device, uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    // The same flag switches on both options.
    int on = 1;
    bool ok = fd_.valid() && ::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
              ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    // Bound to its link, a broadcast leaves there even without a route.
    if (ok && !device.empty())
        ok = ::setsockopt(fd_.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                          static_cast<socklen_t>(device.size() + 1)) == 0;
    // With port 0 the socket is left unbound here.
    if (ok && port != 0) {
        // A zero address binds to any address, so broadcasts to the port are received too.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ok = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    if (!ok)
        fd_.reset();
}

bool UdpSocket::SendTo(const std::string& address, uint16_t port, std::span<const uint8_t> datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only a valid dotted quad parses; a host name fails before anything is sent.
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return false;
    // A short send counts as a failure.
    return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

std::optional<UdpSocket::Datagram> UdpSocket::Receive(std::chrono::milliseconds timeout)
{
    pollfd waiting{fd_.get(), POLLIN, 0};
    int ready;
    // Each retry after a signal waits the full timeout again.
    do
        ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    // Both a timeout (0) and a poll error give no datagram.
    if (ready <= 0)
        return std::nullopt;
    Datagram datagram;
    // A longer datagram would come back cut to this size.
    datagram.bytes.resize(4096); // more than any datagram of these tests
    alignas(cmsghdr) char control[256];
    iovec vector{datagram.bytes.data(), datagram.bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &message, 0);
    if (n < 0)
        return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(n));
    // Remains "?" when no IP_PKTINFO message came with the datagram.
    std::string destination = "?";
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN];
            // ipi_addr is the destination in the packet's header, so a broadcast shows its
            // broadcast address rather than the socket's own.
            if (::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text) != nullptr)
                destination = text;
        }
    }
    datagram.destination = std::move(destination);
    return datagram;
}

} // namespace testing_support
