// Interface queries: the configurable interfaces, their MAC and broadcast
// addresses, and their administrative state.
#include "vantrel.h"

#include "interface_request.h"
#include "kel/byte_order.h"
#include "kel/unique_handle.h"

#include <cstdio>
#include <err.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using IfaddrsList = kel::UniqueHandle<ifaddrs, ::freeifaddrs>;

// Returns an owning handle that frees the list with freeifaddrs; when getifaddrs fails the handle
// is null, and the loops below then see an empty list (count 0, no name).
IfaddrsList GetInterfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return nullptr;
    return IfaddrsList(list);
}

// Each link appears once as an AF_PACKET entry, whatever its IP addresses.
bool IsListed(const ifaddrs& entry)
{
    // Both the count and the name lookup walk the list through this one filter, so their positions
    // agree only while both keep using it; loopback links and names starting with "usb" are never
    // counted or named.
    return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_PACKET &&
           (entry.ifa_flags & IFF_LOOPBACK) == 0 && !vantrel::IsUsbInterface(entry.ifa_name);
}

int ReadFlags(int sock, ifreq& request) { return vantrel::InterfaceIoctl(sock, SIOCGIFFLAGS, request); }

// Enabling waits in 250 ms steps for at most 3 s: up to 12 re-reads after the first one.
constexpr useconds_t kEnableWaitStep = 250'000;
constexpr useconds_t kEnableWaitLimit = 3'000'000;

} // namespace

extern "C" int kel_plt_GetBroadcastAddress(const char* ifname, uint32_t* broadcast)
{
    // The output is zeroed first, so every failure path leaves 0 in `broadcast` and returns 0;
    // success returns 1.
    kel::Store32(broadcast, 0);
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    uint32_t value = 0;
    if (int read = vantrel::QueryInetAddress(sock.get(), ifname, SIOCGIFBRDADDR, value); read < 0) {
        vantrel::WarnFailure(read, "%s: Could not get interface's broadcast address", ifname ? ifname : "");
        return 0;
    }
    kel::Store32(broadcast, value);
    return 1;
}

extern "C" int kel_plt_GetMacAddress(const char* ifname, uint8_t* mac)
{
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    ifreq request;
    int read = vantrel::PrepareRequest(request, ifname);
    if (read == 0)
        read = vantrel::InterfaceIoctl(sock.get(), SIOCGIFHWADDR, request);
    if (read < 0) {
        vantrel::WarnFailure(read, "%s: Could not get interface's MAC address", ifname ? ifname : "");
        return 0;
    }
    // Only the first 6 bytes of the hardware address are copied; on failure `mac` is left
    // untouched.
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 1;
}

extern "C" int kel_plt_GetInterfaceCount(void)
{
    IfaddrsList list = GetInterfaceAddresses();
    uint8_t count = 0; // wraps modulo 256, as the wire formats carry one byte
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
        if (IsListed(*entry))
            ++count;
    return count;
}

// Returns the name's full length, as snprintf would, so a caller can tell that a `size` too small
// truncated it; 0 when `index` is past the last listed interface. Since `position` is a byte, an
// `index` of 256 or more never matches.
extern "C" int kel_plt_GetInterfaceName(unsigned int index, char* name, int size)
{
    IfaddrsList list = GetInterfaceAddresses();
    uint8_t position = 0;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!IsListed(*entry))
            continue;
        if (position == index) {
            if (size > 0)
                std::snprintf(name, static_cast<size_t>(size), "%s", entry->ifa_name);
            return static_cast<int>(std::strlen(entry->ifa_name));
        }
        ++position;
    }
    return 0;
}

extern "C" int kel_plt_GetInterfaceEnabled(const char* ifname)
{
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    ifreq request;
    if (!sock || vantrel::PrepareRequest(request, ifname) < 0)
        return 0;
    // A failed read leaves the zeroed flags, which read as down.
    ReadFlags(sock.get(), request);
    return (request.ifr_flags & IFF_UP) ? 1 : 0;
}

extern "C" int kel_plt_SetInterfaceEnable(const char* ifname, int enable)
{
    if (!vantrel::IsValidInterfaceName(ifname) || vantrel::IsUsbInterface(ifname))
        return 0;
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    ifreq request;
    if (!sock || vantrel::PrepareRequest(request, ifname) < 0 || ReadFlags(sock.get(), request) < 0)
        return 0;

    // Only IFF_UP changes; every other flag is written back as it was just read.
    if (enable)
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    else
        request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    if (vantrel::InterfaceIoctl(sock.get(), SIOCSIFFLAGS, request) < 0)
        return 0;

    auto reached = [&] { return ((request.ifr_flags & IFF_UP) != 0) == (enable != 0); };
    ReadFlags(sock.get(), request);
    // Re-reads the flags until the requested state shows or the limit passes. The result is 1 once
    // the set request succeeded, whether or not the state was reached within the wait.
    for (useconds_t waited = 0; !reached() && waited < kEnableWaitLimit; waited += kEnableWaitStep) {
        ::usleep(kEnableWaitStep);
        ReadFlags(sock.get(), request);
    }
    return 1;
}
