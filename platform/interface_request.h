// Interface requests (struct ifreq) on a fresh AF_INET datagram socket.
#pragma once

#include "kel/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vantrel {

// The kernel's name field holds 15 characters and a NUL: a longer name
// would be cut into another interface's name, and an empty one names none
// (its networkd file, "10-.network", could match every interface). Both are
// refused.
inline bool IsValidInterfaceName(const char* name)
{
    return name != nullptr && name[0] != '\0' && ::strnlen(name, IFNAMSIZ) < IFNAMSIZ;
}

// The USB network link is not a configurable interface.
inline bool IsUsbInterface(const char* name) { return std::strncmp(name, "usb", 3) == 0; }

// Zeroes `request` and names the interface in it; false (errno set) for a
// name that does not fit.
inline bool PrepareRequest(ifreq& request, const char* name)
{
    std::memset(&request, 0, sizeof request);
    if (!IsValidInterfaceName(name)) {
        errno = name ? ENAMETOOLONG : EINVAL;
        return false;
    }
    std::memcpy(request.ifr_name, name, std::strlen(name));
    return true;
}

// Puts an AF_INET address holding `value` (network byte order) into `to`.
inline void SetInetAddress(sockaddr& to, uint32_t value)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = value;
    std::memcpy(&to, &address, sizeof address);
}

// Reads one IPv4 value of the interface (address, netmask, broadcast) with
// the interface request `code`; false (errno set) when that fails.
inline bool QueryInetAddress(int sock, const char* name, unsigned long code, uint32_t& value)
{
    ifreq request;
    if (!PrepareRequest(request, name))
        return false;
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(sock, code, &request) != 0)
        return false;
    sockaddr_in address;
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    value = address.sin_addr.s_addr;
    return true;
}

inline kel::UniqueFd OpenInetSocket()
{
    return kel::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

} // namespace vantrel
