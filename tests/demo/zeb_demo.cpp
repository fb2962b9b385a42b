// zeb-demo: starts a simulated device and shows what the configuration
// client's discover finds on its link.
#include "simulated_device.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zeb-demo: run as root: the simulated device lives in Linux namespaces of its own\n");
        return 1;
    }
    int status = sandbox::Run([] {
        sandbox::PeerHost tool;
        // Default options: two interfaces, so the constructor has already seen both MAC addresses
        // in a discover.
        SimulatedDevice device(tool);
        std::printf("A simulated device runs zeb-responder with two interfaces:\n"
                    "  eth0 02:00:00:00:00:01  static 192.168.77.10/24, gateway 192.168.77.1\n"
                    "  eth1 02:00:00:00:00:02  leased 192.168.78.10/24\n"
                    "Both are linked to br0 on the tool's host.\n\n"
                    "$ zeb-config discover\n");
        // The table is printed as the client wrote it, and the client's exit code becomes the
        // sandbox's through std::exit, so a failing discover makes the demo return 1.
        auto [code, table] = RunClient(tool, "discover");
        std::fputs(table.c_str(), stdout);
        std::fflush(stdout);
        std::exit(code);
    });
    // Any nonzero sandbox status, the client's own included, is described and becomes 1.
    if (status != 0)
        std::fprintf(stderr, "zeb-demo: the simulated device %s\n", sandbox::DescribeStatus(status).c_str());
    return status == 0 ? 0 : 1;
}
