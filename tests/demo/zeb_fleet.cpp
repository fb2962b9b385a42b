// zeb-fleet: COUNT devices on one bridge, and how many of them each of a
// few discover runs of the configuration client lists.
#include "fleet.h"
#include "sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zeb-fleet: run as root: the devices live in Linux namespaces of their own\n");
        return 1;
    }
    // atoi gives 0 for text that is not a number, which the range check then rejects with usage
    // and code 2.
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 1 || count > 5000) {
        std::fprintf(stderr, "usage: zeb-fleet [DEVICES, 1 to 5000]\n");
        return 2;
    }
    int status = sandbox::Run([&] {
        sandbox::PeerHost tool;
        auto start = std::chrono::steady_clock::now();
        testing_support::Fleet fleet(tool, count, ZEB_RESPONDER_COMMAND);
        std::printf("%d devices on br0, wired in %.1f s; waiting for all to answer...\n", count,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::fflush(stdout);
        // The number of devices listed is the number of "mac" keys in one discover's JSON output:
        // for example, three objects with a "mac" key count as 3.
        auto listed = [&] {
            auto [code, output] = tool.Output(std::string(ZEB_CONFIG_COMMAND) + " -i br0 -t 3000 discover --json");
            size_t macs = 0;
            for (size_t at = output.find("\"mac\""); at != std::string::npos; at = output.find("\"mac\"", at + 1))
                ++macs;
            return macs;
        };
        // Waits up to 120 s for one run to list exactly count devices before the counted runs
        // start.
        sandbox::WaitFor([&] { return listed() == static_cast<size_t>(count); }, std::chrono::seconds(120));
        int complete = 0;
        // Five further runs; the fleet exits 0 only if each one lists every device, so 4 complete
        // runs of 5 give 1.
        for (int run = 1; run <= 5; ++run) {
            size_t found = listed();
            complete += found == static_cast<size_t>(count);
            std::printf("discover run %d: %zu of %d devices listed\n", run, found, count);
            std::fflush(stdout);
        }
        std::exit(complete == 5 ? 0 : 1);
    });
    return status == 0 ? 0 : 1;
}
