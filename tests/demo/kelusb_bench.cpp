// kelusb-bench: USB requests per second through the FunctionFS stand-in, for
// a small command and for whole device-information reads, beside a bare
// echo over the same stand-in as the ceiling, measured alternately; and the
// daemon's resident and private memory.
#include "descriptors.h"
#include "kelusb/wire.h"
#include "device.h"
#include "functionfs.h"
#include "kelusb_client.h"
#include "process.h"
#include "usb_host.h"
#include "sandbox.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


// Exchanges per second of `exchange` (which returns how many transfers
// pairs it made, 0 on failure) over `duration`.
double Rate(const std::function<int()>& exchange, std::chrono::milliseconds duration)
{
    long count = 0;
    auto start = Clock::now();
    while (Clock::now() - start < duration) {
        int n = exchange();
        if (n == 0)
            return 0;
        count += n;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The ceiling: a function that answers each request with its own bytes,
// served by a thread of this process on the same stand-in.
class Echo {
public:
    explicit Echo(sandbox::FunctionFs& ffs) : ffs_(ffs)
    {
        ep0_ = ::open("/dev/ffs-kel/ep0", O_RDWR | O_CLOEXEC);
        if (::write(ep0_, kelusb::gFfsDescriptors.data(), kelusb::gFfsDescriptors.size()) < 0 ||
            ::write(ep0_, kelusb::gFfsStrings.data(), kelusb::gFfsStrings.size()) < 0)
            std::fprintf(stderr, "kelusb-bench: the echo's blocks were refused\n");
        out_ = ::open("/dev/ffs-kel/ep2", O_RDONLY | O_CLOEXEC);
        in_ = ::open("/dev/ffs-kel/ep1", O_WRONLY | O_CLOEXEC);
        thread_ = std::thread([this] {
            uint8_t buffer[512];
            while (!stop_) {
                ssize_t n = ::read(out_, buffer, sizeof buffer);
                if (n > 0 && !stop_)
                    (void)!::write(in_, buffer, static_cast<size_t>(n));
            }
        });
    }
    ~Echo()
    {
        stop_ = true;
        const uint8_t wake[] = {0};
        ffs_.SendToDevice(wake); // the read waits for one more transfer
        thread_.join();
        for (int fd : {in_, out_, ep0_})
            ::close(fd);
    }
private:
    sandbox::FunctionFs& ffs_;
    int ep0_ = -1, out_ = -1, in_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "kelusb-bench: run as root: the simulated device lives in Linux namespaces of its own\n");
        return 1;
    }
    int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    if (seconds < 1 || seconds > 60) {
        std::fprintf(stderr, "usage: kelusb-bench [SECONDS per measurement, 1 to 60]\n");
        return 2;
    }
    auto slice = std::chrono::milliseconds(seconds * 1000 / 2);
    int status = sandbox::Run([&] {
        testing_support::AddInterface(
            {.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24", .gateway = "192.168.77.1"});
        testing_support::WriteIdentity(testing_support::kDemoBoardInfo, testing_support::kDemoImageInfoWithBuild);
        sandbox::WriteFile("/mnt/user/app-info", std::string(200, 'a'));
        testing_support::MakeBootImages();
        sandbox::FunctionFs ffs;
        testing_support::StandInTransport transport(ffs);
        kelusb::Client host(transport);
        const uint8_t count_request[] = {kelusb::kInterfaceCount};

        double small = 0, info = 0, echo = 0;
        long rss = 0, private_dirty = 0;
        for (int round = 0; round < 2; ++round) {
            {
                sandbox::Daemon daemon(KELUSB_COMMAND, "/tmp/kelusb.log");
                if (!ffs.WaitActive(10s) || !host.InterfaceCount()) {
                    std::fprintf(stderr, "kelusb-bench: kelusb did not start:\n%s", daemon.Log().c_str());
                    std::exit(1);
                }
                small += Rate([&] { return host.Exchange(count_request) ? 1 : 0; }, slice);
                // A whole read: the length, then two chunks (255 characters).
                info += Rate([&] { return host.DeviceInfo() ? 3 : 0; }, slice);
                pid_t pid = daemon.ProgramPid();
                rss = testing_support::ProcField(pid, "status", "VmRSS:");
                private_dirty = testing_support::ProcField(pid, "smaps_rollup", "Private_Dirty:");
            }
            // Every file closed: the stand-in expects new blocks.
            sandbox::WaitFor([&] { return !ffs.Active(); }, 5s);
            Echo bare(ffs);
            echo += Rate([&] { return host.Exchange(count_request) ? 1 : 0; }, slice);
        }
        std::printf("exchanges per second through the FunctionFS stand-in (%d s each, alternated):\n", seconds);
        std::printf("  bare echo, the ceiling:            %8.0f\n", echo / 2);
        std::printf("  kelusb, interface count (48):      %8.0f  (%.2f x the echo's cost)\n", small / 2,
                    echo / small);
        std::printf("  kelusb, device information (11):   %8.0f  (%.2f x; %.0f whole reads/s)\n", info / 2,
                    echo / info, info / 2 / 3);
        std::printf("kelusb memory: resident %ld kB, private dirty %ld kB\n", rss, private_dirty);
        std::fflush(stdout);
        std::exit(0);
    });
    if (status != 0)
        std::fprintf(stderr, "kelusb-bench: %s\n", sandbox::DescribeStatus(status).c_str());
    return status == 0 ? 0 : 1;
}
