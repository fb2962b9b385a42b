#include "channel.h"

#include "kel/unique_handle.h"
#include "zeb/wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zebclient {

namespace {

// Room for the answers of a thousand devices that arrive at once (350
// bytes each, and the kernel's bookkeeping per datagram).
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

using AddressList = kel::UniqueHandle<ifaddrs, ::freeifaddrs>;

// When getifaddrs fails, the list is null and the loops that walk it see no entries.
AddressList Addresses()
{
    ifaddrs* list = nullptr;
    return AddressList(::getifaddrs(&list) == 0 ? list : nullptr);
}

// Compares the whole name, so an alias label such as "eth0:1" does not count as an address of
// "eth0".
bool HasIpv4(const std::string& interface)
{
    AddressList list = Addresses();
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && interface == entry->ifa_name)
            return true;
    return false;
}

} // namespace

std::optional<Channel> Channel::Open(const std::string& interface, std::string& error)
{
    // IFNAMSIZ includes the terminating zero, which leaves at most 15 characters for the name.
    if (interface.empty() || interface.size() >= IFNAMSIZ) {
        error = "not an interface name: " + interface + " (an interface name has 1 to 15 characters)";
        return std::nullopt;
    }
    if (::if_nametoindex(interface.c_str()) == 0) {
        error = "no interface " + interface;
        return std::nullopt;
    }
    kel::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // Reads errno, so it must be called right after the call that failed.
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return std::nullopt;
    };
    if (!fd)
        return fail("cannot open a UDP socket");
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail("cannot enable broadcast");
    // Beyond the system's limit as root; up to it otherwise.
    int size = kReceiveBuffer;
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Without it, SO_RCVBUF is tried, which the kernel caps at
    // its limit, and that result is ignored: a small buffer only risks dropping answers.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Bound to the interface, a broadcast goes out there even without a route.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                     static_cast<socklen_t>(interface.size() + 1)) != 0)
        return fail("cannot use interface " + interface);
    // Any address and port 0: the kernel picks the port, and the devices answer to it.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("cannot bind the UDP socket");
    // has_ipv4 is read once here; an address added later is not seen by this Channel.
    return Channel(std::move(fd), interface, HasIpv4(interface));
}

// Retries a send that a signal interrupted; any other error becomes the returned text.
std::string Channel::Send(std::span<const uint8_t> datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zeb::kPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ssize_t sent;
    do
        sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return std::string("cannot send on ") + interface_ + ": " + std::strerror(errno);
    return {};
}

// A datagram longer than zeb::kBufferSize is cut to that size by recv. Every error, EAGAIN for an
// empty queue included, gives nothing.
std::optional<std::vector<uint8_t>> Channel::TryReceive()
{
    std::vector<uint8_t> datagram(zeb::kBufferSize);
    ssize_t n = ::recv(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    return datagram;
}

// Keeps the order in which names first appear and lists each name once, whatever its number of
// addresses.
std::vector<std::string> UsableInterfaces()
{
    std::vector<std::string> names;
    AddressList list = Addresses();
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) ||
            !(entry->ifa_flags & IFF_UP))
            continue;
        std::string name = entry->ifa_name;
        // For example, "eth0:1" becomes "eth0".
        name = name.substr(0, name.find(':')); // an alias label names its device's address
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// Returns the lowest index that has a datagram.
std::optional<size_t> WaitReadable(const std::vector<Channel>& channels, Clock::time_point deadline)
{
    std::vector<pollfd> waiting;
    for (const Channel& channel : channels)
        waiting.push_back({channel.fd(), POLLIN, 0});
    for (;;) {
        // Recomputed on each pass, so a poll that a signal interrupted resumes with only the time
        // that is left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return std::nullopt;
        // The +1 covers the milliseconds that duration_cast drops: with 0.4 ms left, left is 0 and
        // poll still waits 1 ms instead of returning at once.
        int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // Readiness without POLLIN, such as POLLERR alone, ends the wait with nothing.
        for (size_t i = 0; i < waiting.size(); ++i)
            if (waiting[i].revents & POLLIN)
                return i;
        return std::nullopt;
    }
}

} // namespace zebclient
