// IPv4 settings of one interface: read from the kernel, applied to the
// running interface, and kept in the interface's systemd-networkd file.
#include "vantrel.h"

#include "interface_request.h"
#include "kel/ipv4_settings.h"
#include "kel/atomic_file.h"
#include "kel/byte_order.h"
#include "kel/unique_handle.h"
#include "networkd_file.h"
#include "route_table.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <err.h>
#include <memory>
#include <optional>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {

constexpr uint8_t kPermanent = 0x80; // IFA_F_PERMANENT: no lease lifetime, so static

const char* Printable(const char* ifname) { return ifname ? ifname : ""; }

using vantrel::SetInetAddress;

// Sets one IPv4 value of the interface with the request `request_code`:
// 0, or -errno.
int SetAddress(int sock, const char* ifname, unsigned long request_code, uint32_t value)
{
    ifreq request;
    if (int prepared = vantrel::PrepareRequest(request, ifname); prepared < 0)
        return prepared;
    SetInetAddress(request.ifr_addr, value);
    return vantrel::InterfaceIoctl(sock, request_code, request);
}

// A default route through the interface: via `gateway`, or through the
// device itself when it is 0.
rtentry DefaultRoute(char (&device)[IFNAMSIZ], uint32_t gateway)
{
    rtentry route{};
    SetInetAddress(route.rt_dst, 0);
    SetInetAddress(route.rt_gateway, gateway);
    SetInetAddress(route.rt_genmask, 0);
    route.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
    route.rt_dev = device;
    return route;
}

// 0, or -errno.
int AddDefaultRoute(int sock, const char* ifname, uint32_t gateway)
{
    char device[IFNAMSIZ] = {};
    std::memcpy(device, ifname, std::strlen(ifname));
    rtentry route = DefaultRoute(device, gateway);
    return ::ioctl(sock, SIOCADDRT, &route) == 0 ? 0 : -errno;
}

// Deletes the interface's default route; there may be none.
void DeleteDefaultRoute(int sock, const char* ifname)
{
    char device[IFNAMSIZ] = {};
    std::memcpy(device, ifname, std::strlen(ifname));
    rtentry route = DefaultRoute(device, 0);
    ::ioctl(sock, SIOCDELRT, &route);
}

// Read straight into a buffer on the stack: no stream to allocate, and
// usually the whole table in one read.
std::optional<uint32_t> FindDefaultGatewayOf(const char* ifname)
{
    kel::UniqueFd routes(::open("/proc/net/route", O_RDONLY | O_CLOEXEC));
    if (!routes)
        return std::nullopt;
    vantrel::DefaultRouteScan scan(ifname);
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(routes.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !scan.Feed(std::string_view(chunk, static_cast<size_t>(n))))
            break;
    }
    return scan.Finish();
}

// The running settings that a static request replaces, to put them back
// when a later step fails.
struct RunningSettings {
    uint32_t address = 0; // 0: none
    uint32_t netmask = 0;
    std::optional<uint32_t> gateway; // the default route's, if there is one
};

RunningSettings ReadRunningSettings(int sock, const char* ifname)
{
    RunningSettings settings;
    if (vantrel::QueryInetAddress(sock, ifname, SIOCGIFADDR, settings.address) == 0)
        vantrel::QueryInetAddress(sock, ifname, SIOCGIFNETMASK, settings.netmask);
    else
        settings.address = 0;
    settings.gateway = FindDefaultGatewayOf(ifname);
    return settings;
}

// Puts back what a failed request changed: the new default route goes, the
// old address and netmask come back, and so does the old default route
// (setting the address may have flushed it; an existing one is left as it
// is).
void Restore(int sock, const char* ifname, const RunningSettings& old)
{
    DeleteDefaultRoute(sock, ifname); // the new one, if it was added
    SetAddress(sock, ifname, SIOCSIFADDR, old.address); // 0 removes the address
    if (old.address != 0)
        SetAddress(sock, ifname, SIOCSIFNETMASK, old.netmask);
    if (old.gateway)
        AddDefaultRoute(sock, ifname, *old.gateway);
}

// The address, and whether its static/dynamic flag could be read.
enum class AddressRead { kFailed, kFlagsUnknown, kRead };

AddressRead ReadAddress(int sock, const char* ifname, uint8_t* dhcp, uint32_t* address)
{
    kel::Store32(address, 0);
    *dhcp = 1;
    uint32_t value = 0;
    if (int read = vantrel::QueryInetAddress(sock, ifname, SIOCGIFADDR, value); read < 0) {
        vantrel::WarnFailure(read, "%s: Could not get interface's IP address", Printable(ifname));
        return AddressRead::kFailed;
    }
    kel::Store32(address, value);
    uint8_t flags = 0;
    if (nlh_GetAddressFlags(ifname, value, &flags) != 0)
        return AddressRead::kFlagsUnknown;
    *dhcp = (flags & kPermanent) ? 0 : 1;
    return AddressRead::kRead;
}

} // namespace

extern "C" int GetIpAddress(int sock, const char* ifname, uint8_t* dhcp, uint32_t* address)
{
    return ReadAddress(sock, ifname, dhcp, address) != AddressRead::kFailed ? 1 : 0;
}

extern "C" int GetSubnetMask(int sock, const char* ifname, uint32_t* netmask)
{
    kel::Store32(netmask, 0);
    uint32_t value = 0;
    if (int read = vantrel::QueryInetAddress(sock, ifname, SIOCGIFNETMASK, value); read < 0) {
        vantrel::WarnFailure(read, "%s: Could not get interface's subnet mask", Printable(ifname));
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
    auto value = FindDefaultGatewayOf(ifname);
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
    // Without the address flags the static/dynamic answer would be a guess:
    // the whole read fails instead.
    switch (ReadAddress(sock.get(), ifname, dhcp, address)) {
    case AddressRead::kFailed:
        return 0;
    case AddressRead::kFlagsUnknown:
        kel::Store32(address, 0);
        return 0;
    case AddressRead::kRead:
        break;
    }
    if (!GetSubnetMask(sock.get(), ifname, netmask))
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
    std::optional<RunningSettings> old; // what a static change replaced
    if (dhcp == 0) {
        if (const char* problem = kel::StaticSettingsProblem(address, netmask, gateway)) {
            ::warnx("%s: Refusing IPv4 settings: %s", ifname, problem);
            return 0;
        }
        old = ReadRunningSettings(sock.get(), ifname);
        if (int set = SetAddress(sock.get(), ifname, SIOCSIFADDR, address); set < 0) {
            vantrel::WarnFailure(set, "%s: Could not set interface's IP address", ifname);
            return 0;
        }
        if (int set = SetAddress(sock.get(), ifname, SIOCSIFNETMASK, netmask); set < 0) {
            Restore(sock.get(), ifname, *old);
            vantrel::WarnFailure(set, "%s: Could not set interface's subnet mask", ifname);
            return 0;
        }
        DeleteDefaultRoute(sock.get(), ifname);
        if (int added = AddDefaultRoute(sock.get(), ifname, gateway); added < 0) {
            Restore(sock.get(), ifname, *old);
            vantrel::WarnFailure(added, "%s: Could not add interface's route", ifname);
            return 0;
        }
    }

    if (write_file) {
        std::string path = vantrel::NetworkdFilePath(ifname);
        std::string text = vantrel::NetworkdFileText(ifname, dhcp != 0, address, netmask, gateway);
        // Replaced whole, so a power cut never leaves a broken configuration.
        if (int written = kel::ReplaceFile(path, text); written < 0) {
            // A failure leaves the device as it was, live settings included:
            // the caller is never told "failed" by a device that already
            // answers at the new address.
            if (old)
                Restore(sock.get(), ifname, *old);
            vantrel::WarnFailure(written, "%s: Could not write %s", ifname, path.c_str());
            return 0;
        }
    }
    return 1;
}
