// Who manages the network: systemd-networkd as a whole, the per-interface
// DHCP client unit, and the client identifier that DHCP client sends.
#include "vantrel.h"

#include "dhcp_config.h"
#include "interface_request.h"
#include "kel/atomic_file.h"
#include "kel/unique_fd.h"
#include "stderr_line.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using vantrel::StderrLine;

constexpr const char* kNetworkdUnits[] = {"systemd-networkd.service", "systemd-networkd.socket"};
// A DHCP configuration is a few hundred bytes; anything past this is not one.
constexpr size_t kLargestConfig = 1024 * 1024;

std::optional<std::string> ReadConfig(const std::string& path)
{
    kel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kLargestConfig)
            return std::nullopt;
    }
}

} // namespace

extern "C" int kel_plt_SetNetworkManagement(int enable)
{
    for (const char* unit : kNetworkdUnits) {
        if (enable ? sdh_StartService(unit) != 0 : sdh_StopService(unit) != 0) {
            StderrLine(enable ? "<%d>Set network management: failed to start %s\n"
                              : "<%d>Set network management: failed to stop %s\n",
                       3, unit);
            return 0;
        }
    }
    return 1;
}

extern "C" int kel_plt_SetInterfaceDhcpService(const char* ifname, int enable)
{
    if (!vantrel::IsValidInterfaceName(ifname)) {
        StderrLine("<%d>Set DHCP service: not an interface name\n", 3);
        return 0;
    }
    // Room for every interface name: a cut name would start another unit.
    std::string unit = std::string("dhclient@") + ifname + ".service";
    int result = enable ? sdh_StartService(unit.c_str()) : sdh_StopService(unit.c_str());
    return result == 0 ? 1 : 0;
}

extern "C" int kel_plt_SetInterfaceDhcpClientId(const char* ifname, const uint8_t* identifier, int length)
{
    if (!vantrel::IsValidInterfaceName(ifname)) {
        StderrLine("<%d>Set DHCP client ID: not an interface name\n", 3);
        return 0;
    }
    if (identifier != nullptr && length > static_cast<int>(vantrel::kLongestClientId)) {
        StderrLine("<%d>Set DHCP client ID: the identifier is longer than %zu bytes\n", 3, vantrel::kLongestClientId);
        return 0;
    }
    std::string path = std::string("/etc/dhcp/") + ifname + ".conf";
    auto config = ReadConfig(path);
    if (!config) {
        StderrLine("<%d>Set DHCP client ID: Could not find the file \"%s\"\n", 3, path.c_str());
        return 0;
    }
    std::optional<std::string> text;
    if (identifier != nullptr)
        text = vantrel::ClientIdText({identifier, static_cast<size_t>(length > 0 ? length : 0)});
    // The new file replaces the old in one step: a power cut leaves one or
    // the other, never none.
    kel::ReplaceStep failed{};
    if (kel::ReplaceFile(path, vantrel::RewriteClientId(*config, text), 0644, &failed) < 0) {
        if (failed == kel::ReplaceStep::kRename)
            StderrLine("<%d>Set DHCP client ID: failed to move temp file: %s\n", 3, path.c_str());
        else
            StderrLine("<%d>Set DHCP client ID: Could not create temporary file\n", 3);
        return 0;
    }
    return 1;
}
