// IPv4 settings of one interface: read from the kernel, applied to the
// running interface, and kept in the interface's systemd-networkd file.
#include "vantrel.h"

#include "interface_request.h"
#include "kel/atomic_file.h"
#include "kel/byte_order.h"
#include "kel/unique_handle.h"
#include "networkd_file.h"
#include "route_table.h"

#include <cstdio>
#include <err.h>
#include <memory>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {

constexpr uint8_t kPermanent = 0x80; // IFA_F_PERMANENT: no lease lifetime, so static

const char* Printable(const char* ifname) { return ifname ? ifname : ""; }

using vantrel::SetInetAddress;

bool SetAddress(int sock, const char* ifname, unsigned long request_code, uint32_t value)
{
    ifreq request;
    if (!vantrel::PrepareRequest(request, ifname))
        return false;
    SetInetAddress(request.ifr_addr, value);
    return ::ioctl(sock, request_code, &request) == 0;
}

// Replaces the interface's default route: delete the old one (there may be
// none), then add one through `gateway`, or through the device when it is 0.
bool ReplaceDefaultRoute(int sock, const char* ifname, uint32_t gateway)
{
    char device[IFNAMSIZ] = {};
    std::memcpy(device, ifname, std::strlen(ifname));
    rtentry route{};
    SetInetAddress(route.rt_dst, 0);
    SetInetAddress(route.rt_gateway, 0);
    SetInetAddress(route.rt_genmask, 0);
    route.rt_flags = RTF_UP;
    route.rt_dev = device;
    ::ioctl(sock, SIOCDELRT, &route);

    if (gateway != 0)
        route.rt_flags |= RTF_GATEWAY;
    SetInetAddress(route.rt_gateway, gateway);
    return ::ioctl(sock, SIOCADDRT, &route) == 0;
}


} // namespace

extern "C" int GetIpAddress(int sock, const char* ifname, uint8_t* dhcp, uint32_t* address)
{
    kel::Store32(address, 0);
    *dhcp = 1;
    uint32_t value = 0;
    if (!vantrel::QueryInetAddress(sock, ifname, SIOCGIFADDR, value)) {
        ::warn("%s: Could not get interface's IP address", Printable(ifname));
        return 0;
    }
    kel::Store32(address, value);
    uint8_t flags = 0;
    if (nlh_GetAddressFlags(ifname, value, &flags) == 0)
        *dhcp = (flags & kPermanent) ? 0 : 1;
    return 1;
}

extern "C" int GetSubnetMask(int sock, const char* ifname, uint32_t* netmask)
{
    kel::Store32(netmask, 0);
    uint32_t value = 0;
    if (!vantrel::QueryInetAddress(sock, ifname, SIOCGIFNETMASK, value)) {
        ::warn("%s: Could not get interface's subnet mask", Printable(ifname));
        return 0;
    }
    kel::Store32(netmask, value);
    return 1;
}

extern "C" int GetDefaultGateway(int /*sock*/, const char* ifname, uint32_t* gateway)
{
    kel::Store32(gateway, 0);
    if (!vantrel::IsValidInterfaceName(ifname))
        return 0;
    kel::UniqueHandle<FILE, ::fclose> routes(std::fopen("/proc/net/route", "re"));
    if (!routes)
        return 0;
    auto value = vantrel::FindDefaultGateway(routes.get(), ifname);
    if (!value)
        return 0;
    kel::Store32(gateway, *value);
    return 1;
}

extern "C" int kel_plt_GetNetworkInfo(const char* ifname, uint8_t* dhcp, uint32_t* address, uint32_t* netmask,
                                      uint32_t* gateway)
{
    *dhcp = 0;
    kel::Store32(address, 0);
    kel::Store32(netmask, 0);
    kel::Store32(gateway, 0);
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    if (!sock)
        return 0;
    if (!GetIpAddress(sock.get(), ifname, dhcp, address) || !GetSubnetMask(sock.get(), ifname, netmask))
        return 0;
    GetDefaultGateway(sock.get(), ifname, gateway);
    return 1;
}

extern "C" int kel_plt_SetNetworkInfo(const char* ifname, uint8_t dhcp, uint32_t address, uint32_t netmask,
                                      uint32_t gateway, uint8_t write_file, uint8_t* dhcp_out)
{
    *dhcp_out = dhcp;
    if (!vantrel::IsValidInterfaceName(ifname) || vantrel::IsUsbInterface(ifname))
        return 0;
    kel::UniqueFd sock = vantrel::OpenInetSocket();
    if (!sock)
        return 0;

    // DHCP leaves the running interface alone: the file is its only effect.
    if (dhcp == 0) {
        if (!SetAddress(sock.get(), ifname, SIOCSIFADDR, address)) {
            ::warn("%s: Could not set interface's IP address", ifname);
            return 0;
        }
        if (!SetAddress(sock.get(), ifname, SIOCSIFNETMASK, netmask)) {
            ::warn("%s: Could not set interface's subnet mask", ifname);
            return 0;
        }
        if (!ReplaceDefaultRoute(sock.get(), ifname, gateway)) {
            ::warn("%s: Could not add interface's route", ifname);
            return 0;
        }
    }

    if (write_file) {
        std::string path = vantrel::NetworkdFilePath(ifname);
        std::string text = vantrel::NetworkdFileText(ifname, dhcp != 0, address, netmask, gateway);
        // Replaced whole, so a power cut never leaves a broken configuration.
        if (kel::ReplaceFile(path, text) != 0) {
            ::warn("%s: Could not write %s", ifname, path.c_str());
            return 0;
        }
    }
    return 1;
}
