// Interface requests (struct ifreq) on a fresh AF_INET datagram socket.
#pragma once

#include "kel/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>

namespace vantrel {

// The kernel's name field holds 15 characters and a NUL; a longer name
// would be cut into another interface's name, so it is refused.
inline bool IsValidInterfaceName(const char* name)
{
    return name != nullptr && ::strnlen(name, IFNAMSIZ) < IFNAMSIZ;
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

inline kel::UniqueFd OpenInetSocket()
{
    return kel::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

} // namespace vantrel
