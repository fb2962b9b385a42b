// kelusb-demo: a simulated device serving its USB function through the
// FunctionFS stand-in, and what a USB host reads from it.
#include "device.h"
#include "functionfs.h"
#include "kelusb_client.h"
#include "sandbox.h"
#include "usb_host.h"

#include "kel/ipv4.h"

#include <cstdio>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Formats a three-byte version as dotted decimal: for example, {3, 2, 1} gives "3.2.1", and an
// absent version gives "-".
std::string Version(const std::optional<std::array<uint8_t, 3>>& v)
{
    return v ? std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]) : "-";
}

} // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "kelusb-demo: run as root: the simulated device lives in Linux namespaces of its own\n");
        return 1;
    }
    // Everything in the lambda runs inside the sandbox and ends by std::exit; sandbox::Run hands
    // back the status the outer code turns into 0 or 1.
    int status = sandbox::Run([] {
        // Interfaces, identity files and boot images are all in place before the daemon is started
        // below.
        testing_support::AddInterface(
            {.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24", .gateway = "192.168.77.1"});
        testing_support::AddInterface(
            {.name = "eth1", .mac = "02:00:00:00:00:02", .cidr = "192.168.78.10/24", .lease = 3600});
        testing_support::WriteIdentity(testing_support::kDemoBoardInfo, testing_support::kDemoImageInfoWithBuild);
        testing_support::MakeBootImages();
        sandbox::FunctionFs ffs;
        sandbox::Daemon daemon(KELUSB_COMMAND, "/tmp/kelusb.log");
        if (!ffs.WaitActive(10s)) {
            std::fprintf(stderr, "kelusb-demo: kelusb did not set up its function:\n%s", daemon.Log().c_str());
            std::exit(1);
        }
        testing_support::StandInTransport transport(ffs);
        kelusb::Client host(transport);
        std::printf("A simulated device runs kelusb behind a FunctionFS stand-in at /dev/ffs-kel.\n"
                    "What a USB host reads from it:\n\n");
        std::printf("platform version    %s\n", Version(host.PlatformVersion()).c_str());
        std::printf("bootloader version  %s\n", Version(host.BootloaderVersion()).c_str());
        std::printf("serial number       %s\n", host.SerialNumber().value_or("-").c_str());
        // A failed count read gives 0, so no interface lines are printed.
        int count = host.InterfaceCount().value_or(0);
        for (int i = 0; i < count; ++i) {
            auto name = host.InterfaceName(static_cast<uint8_t>(i));
            auto info = host.GetNetworkInfo(static_cast<uint8_t>(i));
            // An interface whose name or network information cannot be read is skipped, and the
            // listing goes on with the next one.
            if (!name || !info)
                continue;
            // A gateway of zero prints as "-" rather than as a dotted quad.
            std::printf("interface %d         %-5s %-6s %s/%d gateway %s\n", i, name->c_str(),
                        info->dhcp ? "dhcp" : "static", kel::DottedQuad(info->address).c_str(),
                        kel::PrefixLength(info->netmask),
                        info->gateway ? kel::DottedQuad(info->gateway).c_str() : "-");
        }
        // A failed device-information read prints "-" on a line of its own.
        std::printf("\ndevice information:\n%s", host.DeviceInfo().value_or("-\n").c_str());
        std::fflush(stdout);
        std::exit(0);
    });
    // A nonzero status is described on stderr and always becomes exit code 1.
    if (status != 0)
        std::fprintf(stderr, "kelusb-demo: the simulated device %s\n", sandbox::DescribeStatus(status).c_str());
    return status == 0 ? 0 : 1;
}
