// zeb-bench: DISCOVER round trips per second from one client over the veth,
// beside a bare UDP echo over the same link as the ceiling, and the resident
// memory of zeb-responder serving two interfaces.
#include "simulated_device.h"
#include "udp_socket.h"
#include "zeb/message.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    long round_trips = 0;
    double seconds = 0;
};

// Sends `request` to `address`:`port` and waits for each answer before the
// next, for `duration`, on the tool's host. Round trips and time taken.
Result RoundTrips(const sandbox::PeerHost& tool, const char* address, uint16_t port,
                  const std::vector<uint8_t>& request, std::chrono::seconds duration)
{
    const char* path = "/tmp/bench-result";
    tool.Run([&] {
        testing_support::UdpSocket socket;
        long count = 0;
        auto start = Clock::now();
        auto end = start + duration;
        while (Clock::now() < end) {
            socket.SendTo(address, port, request);
            if (socket.Receive(std::chrono::seconds(1)))
                ++count;
        }
        std::chrono::duration<double> took = Clock::now() - start;
        std::ofstream(path) << count << " " << took.count() << "\n";
        return 0;
    });
    Result result;
    std::istringstream(sandbox::ReadFile(path).value_or("0 1")) >> result.round_trips >> result.seconds;
    return result;
}

// A bare UDP echo on the device's eth0 address.
class Echo {
public:
    explicit Echo(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval timeout{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, "192.168.77.10", &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        thread_ = std::thread([this] {
            uint8_t data[2000];
            while (!stop_) {
                sockaddr_in from{};
                socklen_t size = sizeof from;
                ssize_t n = ::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n > 0)
                    ::sendto(fd_, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        });
    }
    ~Echo()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

long ResidentKilobytes(pid_t pid)
{
    std::istringstream status(sandbox::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void Report(const char* what, const Result& result)
{
    double rate = result.round_trips / result.seconds;
    std::printf("%-34s %8.0f round trips/s  (%.1f us each, %ld in %.1f s)\n", what, rate,
                result.round_trips ? 1e6 / rate : 0.0, result.round_trips, result.seconds);
}

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zeb-bench: run as root: the simulated device lives in Linux namespaces of its own\n");
        return 1;
    }
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (seconds < 1 || seconds > 60) {
        std::fprintf(stderr, "usage: zeb-bench [SECONDS, 1 to 60]\n");
        return 2;
    }
    int status = sandbox::Run([&] {
        sandbox::PeerHost tool;
        SimulatedDevice device(tool);
        const uint8_t payload[2] = {0, 0};
        auto discover = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, false, payload);
        Result zeb = RoundTrips(tool, "192.168.77.10", zeb::kPort, discover, std::chrono::seconds(seconds));
        Result echo;
        {
            Echo server(7777);
            echo = RoundTrips(tool, "192.168.77.10", 7777, discover, std::chrono::seconds(seconds));
        }
        Report("DISCOVER (350-byte answer):", zeb);
        Report("bare UDP echo (17 bytes), ceiling:", echo);
        std::printf("zeb-responder resident memory with 2 interfaces: %ld kB\n",
                    ResidentKilobytes(device.daemon().ProgramPid()));
        std::fflush(stdout);
    });
    return status == 0 ? 0 : 1;
}
