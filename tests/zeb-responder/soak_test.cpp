// Flood and churn soak: mixed valid and invalid datagrams on two interfaces
// while other interfaces come and go. Afterwards zeb-responder must answer
// exactly as before, with its threads, descriptors and private memory back
// at their baseline.
//
// KEL_SOAK_SECONDS sets the length (6 s by default; scripts/soak runs 300).
#include "boot_link.h"
#include "device.h"
#include "process.h"
#include "sandbox.h"
#include "udp_socket.h"
#include "zeb/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Datagram = std::vector<uint8_t>;

constexpr const char* kLog = "/tmp/zeb-responder.log";
constexpr const char* kFloodResult = "/tmp/soak-flood";
const zeb::Mac kEth0Mac = {0x02, 0, 0, 0, 0, 0x01};
const zeb::Mac kEth1Mac = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t kDiscoverPayload[] = {0, 0};

// Under the sanitizers and the board's emulator the process holds memory of
// theirs (quarantine, translated code) that is no measure of the daemon's.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
const bool kEmulated = std::string_view(ZEB_RESPONDER_COMMAND).find("qemu") != std::string_view::npos;

std::chrono::seconds SoakLength()
{
    const char* text = std::getenv("KEL_SOAK_SECONDS");
    return std::chrono::seconds(text ? std::max(1, std::atoi(text)) : 6);
}

struct Figures {
    long threads, descriptors, private_dirty_kb;
};

Figures Measure(pid_t pid)
{
    ::sync(); // freshly built files would otherwise count as dirty pages
    return {testing_support::ProcEntries(pid, "task"), testing_support::ProcEntries(pid, "fd"),
            testing_support::ProcField(pid, "smaps_rollup", "Private_Dirty:")};
}

// The i-th datagram of the flood to the device interface `mac`: requests
// that are answered (DISCOVER by broadcast and to the sender, an unsupported
// function, a wrong length, another device's mode switch) and datagrams that
// are ignored (a response, a wrong magic, random bytes).
Datagram FloodDatagram(unsigned i, const zeb::Mac& mac, std::mt19937& random)
{
    switch (i % 8) {
    case 0:
        return zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, kDiscoverPayload);
    case 1:
        return zeb::EncodeRequest(zeb::kDiscover, mac, false, kDiscoverPayload);
    case 2:
        return zeb::EncodeRequest(zeb::kTimeGet, mac, false, {});
    case 3:
        return zeb::EncodeRequest(zeb::kDiscover, mac, false, std::span(kDiscoverPayload, 1));
    case 4:
        return zeb::EncodeRequest(zeb::kToggleMode, {0x0e, 1, 2, 3, 4, 5}, false, std::span(kDiscoverPayload, 1));
    case 5: {
        Datagram response = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, kDiscoverPayload);
        response[zeb::kFunctionOffset] |= zeb::kResponseBit;
        return response;
    }
    case 6: {
        Datagram wrong = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, kDiscoverPayload);
        wrong[0] ^= 0xff;
        return wrong;
    }
    default: {
        Datagram noise(random() % 1500);
        for (uint8_t& byte : noise)
            byte = static_cast<uint8_t>(random());
        return noise;
    }
    }
}

// Floods both links from the peer until `until`, in bursts, reading the
// answers between them; writes "sent answered" to kFloodResult.
int Flood(Clock::time_point until)
{
    struct Link {
        testing_support::UdpSocket socket;
        zeb::Mac mac;
    };
    Link links[] = {{testing_support::UdpSocket("host0"), kEth0Mac}, {testing_support::UdpSocket("host1"), kEth1Mac}};
    std::mt19937 random(4334);
    unsigned long sent = 0, answered = 0;
    for (unsigned i = 0; Clock::now() < until;) {
        for (Link& link : links) {
            for (int burst = 0; burst < 16; ++burst, ++i)
                sent += link.socket.SendTo("255.255.255.255", zeb::kPort, FloodDatagram(i, link.mac, random)) ? 1 : 0;
            while (link.socket.Receive(1ms))
                ++answered;
        }
    }
    std::ofstream(kFloodResult) << sent << " " << answered;
    return 0;
}

// The DISCOVER answers on the peer's `link`, sorted.
std::vector<Datagram> Answers(const sandbox::PeerHost& peer, const std::string& link)
{
    const std::string path = "/tmp/answers-" + link;
    peer.Run([&] {
        testing_support::UdpSocket socket(link);
        socket.SendTo("255.255.255.255", zeb::kPort, zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, kDiscoverPayload));
        std::ofstream out(path, std::ios::binary);
        while (auto datagram = socket.Receive(300ms))
            out << datagram->bytes.size() << " " << std::string(datagram->bytes.begin(), datagram->bytes.end());
        return 0;
    });
    std::vector<Datagram> answers;
    std::ifstream in(path, std::ios::binary);
    for (size_t size; in >> size && in.get();) {
        Datagram bytes(size);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        answers.push_back(bytes);
    }
    // Compared as text: GCC 12 at -O3 on the 32-bit board misreads the bound
    // of the vectors' own comparison (a false stringop-overread).
    auto text = [](const Datagram& datagram) {
        return std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    };
    std::sort(answers.begin(), answers.end(), [&](const Datagram& a, const Datagram& b) { return text(a) < text(b); });
    return answers;
}

// Interfaces that come and go until `until`: veth links with an address,
// each up for a moment, and an address that comes and goes on eth2.
int Churn(const sandbox::PeerHost& peer, Clock::time_point until)
{
    int cycles = 0;
    for (; Clock::now() < until; ++cycles) {
        std::string link = "churn" + std::to_string(cycles % 4);
        sandbox::AddLink(link, peer, "p" + link);
        sandbox::AddAddress(link, "10.60." + std::to_string(cycles % 4) + ".1/24");
        if (cycles % 2 == 0)
            sandbox::AddAddress("eth2", "10.61.0.1/24");
        std::this_thread::sleep_for(150ms);
        sandbox::Must("ip link del " + link);
        if (cycles % 2 == 0)
            sandbox::Must("ip addr del 10.61.0.1/24 dev eth2");
        std::this_thread::sleep_for(50ms);
    }
    return cycles;
}

struct LoadFigures {
    unsigned long sent = 0, answered = 0;
    int interfaces = 0;
};

// The flood from the peer and the churn here, side by side for `length`.
LoadFigures Load(const sandbox::PeerHost& peer, std::chrono::seconds length)
{
    const auto until = Clock::now() + length;
    LoadFigures figures;
    pid_t flood = ::fork();
    if (flood < 0)
        return figures;
    if (flood == 0)
        ::_exit(peer.Run([&] { return Flood(until); }));
    figures.interfaces = Churn(peer, until);
    int status = 0;
    EXPECT_EQ(::waitpid(flood, &status, 0), flood);
    EXPECT_EQ(status, 0) << sandbox::DescribeStatus(status);
    std::ifstream(kFloodResult) >> figures.sent >> figures.answered;
    return figures;
}

TEST(Soak, FloodAndChurnLeaveTheDaemonAsItWas)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        testing_support::AddInterface({.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24",
                                       .gateway = "192.168.77.1", .peer_name = "host0", .peer_cidr = "192.168.77.1/24"},
                                      &peer);
        testing_support::AddInterface({.name = "eth1", .mac = "02:00:00:00:00:02", .cidr = "192.168.88.10/24",
                                       .lease = 3600, .peer_name = "host1", .peer_cidr = "192.168.88.1/24"},
                                      &peer);
        testing_support::AddInterface({.name = "eth2", .mac = "02:00:00:00:00:04"});
        testing_support::WriteIdentity();
        testing_support::MakeBootImages();

        // As the unit runs it.
        sandbox::Daemon daemon(std::string("env ZEB_LOG_LEVEL=info ") + ZEB_RESPONDER_COMMAND, kLog);
        for (const char* link : {"host0", "host1"})
            ASSERT_TRUE(sandbox::WaitFor([&] { return Answers(peer, link).size() == 1; }, 15s))
                << "no answer on " << link << "; log:\n" << daemon.Log();
        const std::vector<Datagram> before[] = {Answers(peer, "host0"), Answers(peer, "host1")};
        const pid_t pid = daemon.ProgramPid();

        // Back where it was: the interfaces that went are retired, and the
        // others answer as before.
        auto settle = [&](const Figures& start) {
            EXPECT_FALSE(daemon.Wait(0ms).has_value()) << "the daemon ended; log:\n" << daemon.Log();
            EXPECT_TRUE(sandbox::WaitFor(
                [&] {
                    return testing_support::ProcEntries(pid, "task") == start.threads &&
                           testing_support::ProcEntries(pid, "fd") == start.descriptors;
                },
                15s));
            EXPECT_EQ(Answers(peer, "host0"), before[0]);
            EXPECT_EQ(Answers(peer, "host1"), before[1]);
            Figures now = Measure(pid);
            EXPECT_EQ(now.threads, start.threads);
            EXPECT_EQ(now.descriptors, start.descriptors);
            return now;
        };

        // A short first load makes what the daemon keeps for good once it
        // has served more interfaces at once (a malloc arena and a cached
        // stack per thread); the soak must add nothing to that.
        const Figures fresh = Measure(pid);
        Load(peer, 2s);
        const Figures baseline = settle(fresh);
        const auto length = SoakLength();
        LoadFigures load = Load(peer, length);
        const Figures after = settle(baseline);
        EXPECT_GT(load.answered, 0u);
        EXPECT_EQ(testing_support::BootLinkText(), testing_support::ReleaseImage()) << "another device's switch took";
        if (!kSanitized && !kEmulated) {
            // A page or four of slack: where a reused stack or arena ends up.
            EXPECT_LE(after.private_dirty_kb, baseline.private_dirty_kb + 16) << "private memory grows with the load";
            EXPECT_LE(after.private_dirty_kb, fresh.private_dirty_kb + 64);
        }
        std::printf("soak: %lld s, %lu datagrams sent on two interfaces (%lu answers), %d interfaces came and went\n"
                    "  fresh:  %ld threads, %ld descriptors, %ld kB private dirty\n"
                    "  before: %ld threads, %ld descriptors, %ld kB private dirty (after a 2 s first load)\n"
                    "  after:  %ld threads, %ld descriptors, %ld kB private dirty\n",
                    static_cast<long long>(length.count()), load.sent, load.answered, load.interfaces, fresh.threads,
                    fresh.descriptors, fresh.private_dirty_kb, baseline.threads, baseline.descriptors,
                    baseline.private_dirty_kb, after.threads, after.descriptors, after.private_dirty_kb);
    });
}

} // namespace
