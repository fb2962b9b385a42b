// zeb-bench: the cost of one DISCOVER against its limit. Three servers answer
// the same load on the device's eth0, in turns within one run:
// - zeb-responder, as its unit runs it;
// - a bare UDP echo, the link's own cost;
// - the floor: the echo plus the system calls that the library must make for
//   a DISCOVER (a socket with its address and netmask requests, a netlink
//   address dump, a read of the route table) and a 350-byte answer.
// The client keeps several requests in flight, so no server idles; a
// server's cost is the CPU time its threads take per answer. Then the
// daemon's memory while it serves one interface.
#include "process.h"
#include "simulated_device.h"
#include "zeb/message.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceAddress = "192.168.77.10";
constexpr uint16_t kEchoPort = 7777;
constexpr uint16_t kFloorPort = 7778;
constexpr int kInFlight = 8;

sockaddr_in DeviceAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, kDeviceAddress, &address.sin_addr);
    return address;
}

// CPU time that a process's threads have taken, in nanoseconds.
uint64_t CpuNanoseconds(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return 0;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        uint64_t ns = 0;
        std::istringstream(sandbox::ReadFile(tasks + "/" + entry->d_name + "/schedstat").value_or("0")) >> ns;
        total += ns;
    }
    ::closedir(folder);
    return total;
}

int BoundSocket(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = DeviceAddress(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bench server");
        std::_Exit(1);
    }
    return fd;
}

[[noreturn]] void EchoServer()
{
    int fd = BoundSocket(kEchoPort);
    uint8_t data[1400];
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0)
            ::sendto(fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

uint32_t InterfaceValue(int sock, unsigned long code)
{
    ifreq request{};
    std::strcpy(request.ifr_name, "eth0");
    request.ifr_addr.sa_family = AF_INET;
    ::ioctl(sock, code, &request);
    return reinterpret_cast<sockaddr_in&>(request.ifr_addr).sin_addr.s_addr;
}

// A complete dump of the IPv4 addresses, read to its end.
void DumpAddresses()
{
    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header = {NLMSG_LENGTH(sizeof(rtgenmsg)), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    request.body.rtgen_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ::sendto(sock, &request, NLMSG_LENGTH(sizeof(rtgenmsg)), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (bool done = false; !done;) {
        ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        int left = static_cast<int>(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left))
            done = done || message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR;
    }
    ::close(sock);
}

void ReadRouteTable()
{
    int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    char text[4096];
    while (::read(fd, text, sizeof text) > 0) {
    }
    ::close(fd);
}

[[noreturn]] void FloorServer()
{
    int fd = BoundSocket(kFloorPort);
    uint8_t data[1400];
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0)
            continue;
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        uint32_t address = InterfaceValue(sock, SIOCGIFADDR);
        DumpAddresses();
        uint32_t netmask = InterfaceValue(sock, SIOCGIFNETMASK);
        ReadRouteTable();
        ::close(sock);
        std::memcpy(data + zeb::kAddressOffset, &address, sizeof address);
        std::memcpy(data + zeb::kNetmaskOffset, &netmask, sizeof netmask);
        ::sendto(fd, data, zeb::kHeaderSize + zeb::kDiscoverPayloadSize, 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

// A server in a process of its own, so that its CPU time is its own.
class ServerProcess {
public:
    explicit ServerProcess(void (*body)())
    {
        pid_ = ::fork();
        if (pid_ == 0)
            body();
    }
    ~ServerProcess()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

struct Load {
    long answers = 0;
    double seconds = 0;
    double cpu_seconds = 0;
};

// Keeps kInFlight requests in flight to `port` from the tool's host for
// `duration`; answers counted and the server's CPU time over that span.
Load RunLoad(const sandbox::PeerHost& tool, uint16_t port, pid_t server, const std::vector<uint8_t>& request,
             std::chrono::milliseconds duration)
{
    const char* path = "/tmp/bench-load";
    uint64_t cpu_before = CpuNanoseconds(server);
    tool.Run([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval timeout{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to = DeviceAddress(port);
        auto send = [&] {
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        for (int i = 0; i < kInFlight; ++i)
            send();
        long answers = 0;
        uint8_t data[1500];
        auto start = Clock::now();
        auto end = start + duration;
        while (Clock::now() < end) {
            if (::recv(fd, data, sizeof data, 0) > 0)
                ++answers;
            send(); // the next request, or one in place of a lost one
        }
        std::chrono::duration<double> took = Clock::now() - start;
        std::FILE* out = std::fopen(path, "w");
        std::fprintf(out, "%ld %f\n", answers, took.count());
        std::fclose(out);
        ::close(fd);
        return 0;
    });
    uint64_t cpu_after = CpuNanoseconds(server);
    Load load;
    std::istringstream(sandbox::ReadFile(path).value_or("0 1")) >> load.answers >> load.seconds;
    load.cpu_seconds = static_cast<double>(cpu_after - cpu_before) / 1e9;
    ::usleep(200'000); // the answers still in flight drain before the next server's turn
    return load;
}

void Add(Load& total, const Load& part)
{
    total.answers += part.answers;
    total.seconds += part.seconds;
    total.cpu_seconds += part.cpu_seconds;
}

double CostMicroseconds(const Load& load) { return load.answers ? load.cpu_seconds * 1e6 / load.answers : 0; }

void Report(const char* what, const Load& load)
{
    std::printf("%-28s %9.0f answers/s  %7.2f us CPU each\n", what, load.answers / load.seconds,
                CostMicroseconds(load));
}

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zeb-bench: run as root: the simulated device lives in Linux namespaces of its own\n");
        return 1;
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1 || rounds > 60) {
        std::fprintf(stderr, "usage: zeb-bench [ROUNDS, 1 to 60]\n");
        return 2;
    }
    int status = sandbox::Run([&] {
        sandbox::PeerHost tool;
        SimulatedDevice device(tool, {.interfaces = 1, .log_level = "info"});
        pid_t daemon = device.daemon().ProgramPid();
        ServerProcess echo(EchoServer);
        ServerProcess floor(FloorServer);
        const uint8_t payload[2] = {0, 0};
        auto discover = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, false, payload);

        // Warm-up, then the three in turns, so that the machine's other load
        // falls on all of them alike.
        RunLoad(tool, zeb::kPort, daemon, discover, std::chrono::milliseconds(300));
        Load zeb, bare, limit;
        for (int round = 0; round < rounds; ++round) {
            Add(zeb, RunLoad(tool, zeb::kPort, daemon, discover, std::chrono::seconds(1)));
            Add(bare, RunLoad(tool, kEchoPort, echo.pid(), discover, std::chrono::seconds(1)));
            Add(limit, RunLoad(tool, kFloorPort, floor.pid(), discover, std::chrono::seconds(1)));
        }
        std::printf("DISCOVER under load (%d requests in flight, %d rounds of 1 s each, alternated):\n", kInFlight,
                    rounds);
        Report("zeb-responder:", zeb);
        Report("bare UDP echo:", bare);
        Report("floor (echo + mandated calls):", limit);
        std::printf("daemon / floor: %.2f (target 1.15 or less); floor / echo: %.2f; daemon / echo: %.2f\n",
                    CostMicroseconds(zeb) / CostMicroseconds(limit), CostMicroseconds(limit) / CostMicroseconds(bare),
                    CostMicroseconds(zeb) / CostMicroseconds(bare));
        ::sync(); // freshly built files would otherwise count as dirty pages
        std::printf("zeb-responder serving one interface: %ld kB resident, %ld kB private dirty (target 256 or less)\n",
                    testing_support::ProcField(daemon, "status", "VmRSS:"),
                    testing_support::ProcField(daemon, "smaps_rollup", "Private_Dirty:"));
        std::fflush(stdout);
    });
    return status == 0 ? 0 : 1;
}
