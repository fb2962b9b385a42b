// Interface requests (struct ifreq) on a fresh AF_INET datagram socket.
#pragma once

#include "kel/unique_fd.h"

#include <cerrno>
#include <cstdarg>
#include <err.h>
#include <cstring>
#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vantrel {

// The kernel's name field holds 15 characters and a NUL: a longer name
// would be cut into another interface's name, and an empty one names none
// (its networkd file, "10-.network", could match every interface). Names
// go into file paths, networkd's Name= patterns and unit names too, so only
// what is safe in all three passes: printable ASCII without '/' (no path
// outside the folder; "." and ".." neither) and without the pattern
// characters "*?[]" (Name=* would match every link). A ':' stays: alias
// labels such as eth0:1 name addresses of eth0.
inline bool IsValidInterfaceName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || ::strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~' || std::strchr("/*?[]", *c) != nullptr)
            return false;
    return true;
}

// The USB network link is not a configurable interface.
inline bool IsUsbInterface(const char* name) { return std::strncmp(name, "usb", 3) == 0; }

// Zeroes `request` and names the interface in it: 0, or -ENAMETOOLONG
// (-EINVAL without a name) for a name that does not fit.
inline int PrepareRequest(ifreq& request, const char* name)
{
    std::memset(&request, 0, sizeof request);
    if (!IsValidInterfaceName(name))
        return name ? -ENAMETOOLONG : -EINVAL;
    std::memcpy(request.ifr_name, name, std::strlen(name));
    return 0;
}

// One interface request: 0, or -errno.
inline int InterfaceIoctl(int sock, unsigned long code, ifreq& request)
{
    return ::ioctl(sock, code, &request) == 0 ? 0 : -errno;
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
// the interface request `code`: 0, or -errno.
inline int QueryInetAddress(int sock, const char* name, unsigned long code, uint32_t& value)
{
    ifreq request;
    if (int prepared = PrepareRequest(request, name); prepared < 0)
        return prepared;
    request.ifr_addr.sa_family = AF_INET;
    if (int asked = InterfaceIoctl(sock, code, request); asked < 0)
        return asked;
    sockaddr_in address;
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    value = address.sin_addr.s_addr;
    return 0;
}

// warn(3) with the reason of a -errno result: the interface requests report
// in warn's words (program name, message, error text).
__attribute__((format(printf, 2, 3))) inline void WarnFailure(int result, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    errno = -result;
    ::vwarn(format, arguments);
    va_end(arguments);
}

inline kel::UniqueFd OpenInetSocket()
{
    return kel::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

} // namespace vantrel
