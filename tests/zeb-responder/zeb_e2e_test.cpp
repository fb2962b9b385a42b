// zeb-responder end to end: the real daemon on a device sandbox, and the
// configuration tool's side on a peer host at the far end of each link.
#include "boot_link.h"
#include "device.h"
#include "hex.h"
#include "sandbox.h"
#include "udp_socket.h"
#include "zeb/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <tuple>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::BootLinkText;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::ReleaseImage;

// Every daemon in these tests writes its log to this one path; each line starts with a level
// prefix such as <6> or <7>, and the tests match text that includes that prefix.
constexpr const char* kLog = "/tmp/zeb-responder.log";
// The MACs of the three served interfaces. The tests compare reply bytes and client output against
// these same constants, so MakeDevice must use them unchanged.
constexpr const char* kEth0Mac = "02:00:00:00:00:01";
constexpr const char* kEth1Mac = "02:00:00:00:00:02";
constexpr const char* kUsb0Mac = "02:00:00:00:00:03";

// Counts occurrences of `what` and may count overlapping ones, because each search restarts one
// character after the last hit: Count("aaa", "aa") is 2. The tests use it to require exactly one,
// or exactly two, "Creating thread" lines.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The device: two interfaces with IPv4 (one static with a gateway, one
// leased), a usb0 link, one up without IPv4, one down; identity files and a
// /boot with both images. The peer host holds the far end of every link.
void MakeDevice(const sandbox::PeerHost& peer)
{
    using testing_support::Interface;
    // Five links cover every case the daemon sorts interfaces by: eth0 static with a gateway, eth1
    // leased, usb0 static without a gateway, eth2 up with no address, and eth3 with an address but
    // down. The designated initializers must follow the field order of Interface.
    const Interface interfaces[] = {
        {.name = "eth0", .mac = kEth0Mac, .cidr = "192.168.77.10/24", .gateway = "192.168.77.1",
         .peer_name = "host0", .peer_cidr = "192.168.77.1/24"},
        {.name = "eth1", .mac = kEth1Mac, .cidr = "192.168.88.10/24", .lease = 3600, .peer_name = "host1",
         .peer_cidr = "192.168.88.1/24"},
        {.name = "usb0", .mac = kUsb0Mac, .cidr = "10.9.0.1/24", .peer_name = "host2", .peer_cidr = "10.9.0.2/24"},
        {.name = "eth2", .mac = "02:00:00:00:00:04", .peer_name = "host3"},
        {.name = "eth3", .mac = "02:00:00:00:00:05", .cidr = "192.168.99.10/24", .up = false, .peer_name = "host4"},
    };
    for (const Interface& interface : interfaces)
        testing_support::AddInterface(interface, &peer);
    // The peer's end of eth3 is brought up, so only the device side of that link is down.
    peer.Must("ip link set host4 up");
    testing_support::WriteIdentity();
    testing_support::MakeBootImages();
}

// A datagram that reached the peer, and the address it was sent to.
struct Received {
    std::string destination;
    // Written by Hex as space-separated byte pairs, such as "18 D6 E2 2D 80 ...". This is the same
    // form the expected strings in the tests use.
    std::string bytes; // hex
};

// Broadcasts `request` from the peer's `interface` and collects what comes
// back within `window`.
std::vector<Received> Exchange(const sandbox::PeerHost& peer, const std::string& interface,
                               const std::vector<uint8_t>& request, std::chrono::milliseconds window = 400ms)
{
    // The lambda runs through peer.Run and hands its replies back through this file, not through
    // captured variables. The file name carries the interface, so exchanges on different links do
    // not share a file.
    const std::string results = "/tmp/exchange-" + interface;
    // Exit codes 3 and 4 tell a socket that could not be opened apart from a send that failed. The
    // EXPECT after the call reports either one with the interface name.
    int code = peer.Run([&] {
        testing_support::UdpSocket socket(interface);
        if (!socket.valid())
            return 3;
        if (!socket.SendTo("255.255.255.255", zeb::kPort, request))
            return 4;
        std::ofstream out(results);
        auto deadline = std::chrono::steady_clock::now() + window;
        for (;;) {
            // The remaining time is recomputed on each pass, so the whole exchange stays within
            // `window`. With 400 ms and a reply after 150 ms, the next Receive waits at most 250
            // ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            auto datagram = socket.Receive(left);
            if (!datagram)
                break;
            out << datagram->destination << " " << Hex(datagram->bytes) << "\n";
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "exchange on " << interface;
    std::vector<Received> received;
    std::ifstream in(results);
    for (std::string destination, bytes; in >> destination && std::getline(in, bytes);)
        received.push_back({destination, bytes.substr(1)});
    return received;
}

// Turns "02:00:00:00:00:01" into "02 00 00 00 00 01", so a MAC can be spliced into, or compared
// with, strings in the Hex form.
std::string MacHex(const char* mac)
{
    std::string hex;
    for (char c : std::string(mac))
        hex += c == ':' ? ' ' : c;
    return hex;
}

// Builds the 17-byte DISCOVER request that the daemon logs as "Received 17 byte(s)". The 15-byte
// header is four leading bytes, the function byte 00, six MAC bytes (all FF here), the
// reply-broadcast flag, a status byte, and a two-byte big-endian payload length of 00 02. Two zero
// payload bytes follow the header.
std::vector<uint8_t> Discover(const char* mac = "FF FF FF FF FF FF", const char* reply_broadcast = "01")
{
    return Bytes(std::string("18 D6 E2 2D 00 ") + mac + reply_broadcast + " 00 00 02 00 00");
}

// The configuration client on the peer host.
std::pair<int, std::string> Client(const sandbox::PeerHost& peer, const std::string& arguments)
{
    // Runs the configuration tool on the peer host and returns its exit code together with its
    // text. The tests compare that text character for character.
    return peer.Output(std::string(ZEB_CONFIG_COMMAND) + " " + arguments);
}

// Builds the sandbox, starts the daemon, and returns only once each served link has answered, or
// has failed its EXPECT with the log attached. Tests therefore start from a daemon whose threads
// are all serving.
class Device {
public:
    // `prefix`: a command line that runs the daemon, such as one that takes
    // a capability away first.
    explicit Device(const sandbox::PeerHost& peer, const std::string& prefix = "") : peer_(peer)
    {
        // The links must exist before the daemon starts, so that its first scan finds them.
        MakeDevice(peer);
        // `prefix` is joined to the command without a separator, so it must end with a space, as
        // in "env ZEB_LOG_LEVEL=info ".
        daemon_ = std::make_unique<sandbox::Daemon>(prefix + ZEB_RESPONDER_COMMAND, kLog);
        for (const char* link : {"host0", "host1", "host2"}) {
            // Short 200 ms exchanges are retried for up to 15 s. A failure is an EXPECT rather
            // than an ASSERT, so the test body still runs and reports its own failures.
            bool answered = sandbox::WaitFor([&] { return !Exchange(peer_, link, Discover(), 200ms).empty(); }, 15s);
            EXPECT_TRUE(answered) << "no answer on " << link << "; log:\n" << daemon_->Log();
        }
    }

    sandbox::Daemon& daemon() { return *daemon_; }
    std::string Log() const { return daemon_->Log(); }

private:
    // A reference: the PeerHost must outlive the Device. The tests declare the peer first, so it
    // is destroyed after the device.
    const sandbox::PeerHost& peer_;
    std::unique_ptr<sandbox::Daemon> daemon_;
};

// Each served link answers its DISCOVER exactly once, with a 350-byte reply. The unserved links
// get no thread.
TEST(ZebResponder, DiscoverGetsOneAnswerPerQualifyingInterface)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        struct Link {
            const char* host;
            const char* mac;
        };
        for (Link link : {Link{"host0", kEth0Mac}, Link{"host1", kEth1Mac}, Link{"host2", kUsb0Mac}}) {
            auto answers = Exchange(peer, link.host, Discover());
            // An ASSERT here leaves only the lambda given to sandbox::Expect. The other links are
            // not checked after a failure.
            ASSERT_EQ(answers.size(), 1u) << link.host;
            auto bytes = Bytes(answers[0].bytes);
            ASSERT_EQ(bytes.size(), 350u);
            // Expected header: function 80 (the request's 00 with the top bit set), the link's own
            // MAC, the broadcast flag 01 echoed, status 00, and length 01 4F. That length is 335,
            // which with the 15-byte header gives the 350 bytes checked above.
            EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 15)),
                      "18 D6 E2 2D 80 " + MacHex(link.mac) + " 01 00 01 4F");
            // Bytes 52 to 57, which is offset 37 of the payload, carry the interface's MAC a
            // second time.
            EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin() + 52, bytes.begin() + 58)), MacHex(link.mac));
        }
        // No thread for an interface without IPv4, one that is down, or lo.
        EXPECT_TRUE(Exchange(peer, "host3", Discover()).empty());
        std::string log = device.Log();
        EXPECT_THAT(log, HasSubstr("<6>Starting interface threads...\n"));
        for (const char* name : {"eth0", "eth1", "usb0"}) {
            // Exactly one creation line per link also shows that the readiness retries in Device
            // started no second thread.
            EXPECT_EQ(Count(log, std::string("<6>Creating thread for ") + name + " interface\n"), 1u) << name;
            EXPECT_THAT(log, HasSubstr(std::string("<6>") + name + ": Binding to socket on port 4334...\n"));
            EXPECT_THAT(log, HasSubstr(std::string("<6>") + name + ": Set adapter to '" + name + "'\n"));
        }
        // The trailing space pins the whole name, matching the "thread for X interface" wording of
        // the log lines.
        for (const char* name : {"eth2", "eth3", "lo"})
            EXPECT_THAT(log, Not(HasSubstr(std::string("thread for ") + name + " ")));
    });
}

TEST(ZebResponder, ClientListsTheDevices)
{
    // The table and JSON forms of discover, plus a link where no device answers.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        auto [code, table] = Client(peer, "-i host0 discover");
        EXPECT_EQ(code, 0) << table;
        EXPECT_EQ(table,
                  "MAC                PRODUCT          USB ID  SERIAL        PLATFORM  BOOTLOADER  IPV4    ADDRESS    "
                  "       GATEWAY       INTERFACE\n"
                  "02:00:00:00:00:01  Demo Controller  0x1a2b  020000000001  2.10.3    1.4.2       static  "
                  "192.168.77.10/24  192.168.77.1  host0\n");
        // usb_id 6699 is the table's 0x1a2b in decimal. eth1 is leased and has no gateway, so dhcp
        // is true and gateway is null.
        auto [json_code, json] = Client(peer, "-i host1 discover --json");
        EXPECT_EQ(json_code, 0);
        EXPECT_EQ(json, "[\n {\"mac\": \"02:00:00:00:00:02\", \"interface\": \"host1\", \"product\": \"Demo "
                        "Controller\", \"usb_id\": 6699, \"serial\": \"020000000001\", \"platform_version\": "
                        "\"2.10.3\", \"bootloader_version\": \"1.4.2\", \"dhcp\": true, \"address\": "
                        "\"192.168.88.10\", \"netmask\": \"255.255.255.0\", \"prefix\": 24, \"gateway\": null}\n]\n");
        // -t 300 bounds the wait to 300 ms, and -r 0 leaves a single attempt. With no answer, the
        // exit code is 1.
        auto [silent_code, silent] = Client(peer, "-i host3 -t 300 -r 0 discover");
        EXPECT_EQ(silent_code, 1);
        EXPECT_EQ(silent, "zeb-config: no device answered on host3 within 300 ms\n");
    });
}

TEST(ZebResponder, RepliesToTheSenderOrByBroadcast)
{
    // Flag byte 00 sends the reply to the sender, and 01 sends it to the limited broadcast
    // address.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        auto to_sender = Exchange(peer, "host0", Discover("FF FF FF FF FF FF", "00"));
        ASSERT_EQ(to_sender.size(), 1u);
        EXPECT_EQ(to_sender[0].destination, "192.168.77.1");
        auto broadcast = Exchange(peer, "host0", Discover("FF FF FF FF FF FF", "01"));
        ASSERT_EQ(broadcast.size(), 1u);
        EXPECT_EQ(broadcast[0].destination, "255.255.255.255");
        std::string log = device.Log();
        EXPECT_THAT(log, HasSubstr("<7>eth0: Receive data detected, receiving data...\n"
                                   "<7>eth0: Received 17 byte(s) from C0A84D01\n"
                                   "<7>eth0: Received ZEB_FUNC_DISCOVER\n"
                                   "<7>eth0: Sending 350 byte(s) to C0A84D01\n"));
        EXPECT_THAT(log, HasSubstr("<7>eth0: Sending 350 byte(s) to FFFFFFFF\n"));
    });
}

// Through the daemon's socket: an error goes back to the sender, but not
// when a broadcast reply was asked, and what is no whole header is not
// handled at all. (Every status and silence of the handler: the message
// tests.)
TEST(ZebResponder, ErrorsAnsweredUnlessABroadcastReplyWasAsked)
{
    // Cases sent one after another on host0, each given a 500 ms window.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        const std::string own = MacHex(kEth0Mac);
        struct Case {
            const char* name;
            std::string request;
            std::string response; // "" for silence
        };
        // Function 07 addressed to 02:99:99:99:99:99 is answered with 87, eth0's own MAC, status
        // 05 and an empty payload. The same request with the flag byte set to 01 gets silence. 14
        // bytes is one short of the 15-byte header.
        const Case cases[] = {
            {"another device's MAC", "18 D6 E2 2D 07 02 99 99 99 99 99 00 00 00 01 01",
             "18 D6 E2 2D 87 " + own + " 00 05 00 00"},
            {"another device's MAC, broadcast reply", "18 D6 E2 2D 07 02 99 99 99 99 99 01 00 00 01 01", ""},
            {"shorter than a header", "18 D6 E2 2D 00 FF FF FF FF FF FF 00 00 00", ""},
        };
        for (const Case& c : cases) {
            auto answers = Exchange(peer, "host0", Bytes(c.request), 500ms);
            // Silence alone cannot tell a dropped datagram from an ignored one. The log line shows
            // the short datagram did arrive, with its length of 14.
            if (std::string(c.name) == "shorter than a header") {
                EXPECT_THAT(device.Log(), HasSubstr("<7>eth0: Received 14 byte(s) from C0A84D01\n"));
            }
            if (c.response.empty()) {
                EXPECT_TRUE(answers.empty()) << c.name;
            } else {
                ASSERT_EQ(answers.size(), 1u) << c.name;
                EXPECT_EQ(answers[0].bytes, c.response) << c.name;
            }
        }
    });
}

TEST(ZebResponder, NetworkSettingsChangeTheDevice)
{
    // set-static and set-dhcp through the client, a link the daemon refuses, and a MAC no device
    // has.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        auto [code, output] = Client(peer, std::string("-i host0 set-static ") + kEth0Mac + " 192.168.77.20/24 192.168.77.1");
        EXPECT_EQ(code, 0);
        EXPECT_EQ(output, "02:00:00:00:00:01: static 192.168.77.20/24, gateway 192.168.77.1 applied\n");
        // Checks both the live address and the systemd-networkd file, so the change shows now and
        // after the next read of that file.
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.168.77.20/24 "));
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/10-eth0.network"),
                  "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=192.168.77.20/24\nGateway=192.168.77.1\n");

        std::tie(code, output) = Client(peer, std::string("-i host1 set-dhcp ") + kEth1Mac);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/10-eth1.network"),
                  "[Match]\nName=eth1\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n");

        // The USB link is refused, and the client says so.
        std::tie(code, output) = Client(peer, std::string("-i host2 set-dhcp ") + kUsb0Mac);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(output, "zeb-config: 02:00:00:00:00:03: the device could not carry out the request (status 4)\n");

        // A MAC that no device has: the others' answers are not the device's.
        std::tie(code, output) = Client(peer, "-i host0 -t 300 -r 0 set-dhcp 02:99:99:99:99:99");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(output, "zeb-config: no answer from 02:99:99:99:99:99 on host0 within 300 ms (1 attempts); 1 other "
                          "device answered: is the MAC address right?\n");
    });
}

TEST(ZebResponder, ToggleModeSwitchesTheBootLinkBothWays)
{
    // Switching the boot link, along with when libsystemd gets loaded into the daemon.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        // libsystemd is loaded for the boot-mode journal records, not before.
        auto maps = [&] { return sandbox::ReadFile("/proc/" + std::to_string(device.daemon().ProgramPid()) + "/maps"); };
        EXPECT_THAT(maps().value_or("?"), Not(HasSubstr("libsystemd")));
        auto [code, output] = Client(peer, std::string("-i host0 mode ") + kEth0Mac + " recovery");
        EXPECT_EQ(code, 0);
        EXPECT_THAT(maps().value_or(""), HasSubstr("libsystemd"));
        EXPECT_THAT(maps().value_or("?"), Not(HasSubstr("libdbus")));
        EXPECT_EQ(output, "02:00:00:00:00:01: boots the recovery image next\n");
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
        // The switch back goes through host1 with eth1's MAC. It acts on the same boot link, so
        // the request works from either link.
        std::tie(code, output) = Client(peer, std::string("-i host1 mode ") + kEth1Mac + " normal");
        EXPECT_EQ(code, 0);
        EXPECT_EQ(BootLinkText(), ReleaseImage());
    });
}

TEST(ZebResponder, InterfaceGoingDownAndUpIsRetiredAndServedAgain)
{
    // The thread for eth1 is retired when its link goes down and made again when the link comes
    // back.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        sandbox::Must("ip link set eth1 down");
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return device.Log().find("<6>Removing thread for eth1 interface\n") != std::string::npos; }, 12s));
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return device.Log().find("<6>eth1: Cleaning up\n") != std::string::npos; }, 3s));
        sandbox::Must("ip link set eth1 up");
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return Count(device.Log(), "<6>Creating thread for eth1 interface\n") == 2; }, 12s));
        EXPECT_TRUE(sandbox::WaitFor([&] { return !Exchange(peer, "host1", Discover(), 200ms).empty(); }, 5s));
    });
}

// Broadcasts a DISCOVER on the peer's `link` every 10 ms until one is
// answered; the time from `since` to that answer, or nothing within 10 s.
std::optional<std::chrono::milliseconds> FirstAnswerSince(const sandbox::PeerHost& peer, const std::string& link,
                                                          std::chrono::steady_clock::time_point since)
{
    // The file is removed first, so a result left by an earlier call, such as the previous trial,
    // is never read as this one's.
    const std::string result = "/tmp/first-answer-" + link;
    std::remove(result.c_str());
    peer.Run([&] {
        testing_support::UdpSocket socket(link);
        // The 10 s limit counts from `since`, not from this call. Since Receive waits up to 10 ms,
        // a DISCOVER goes out about every 10 ms until one is answered.
        while (std::chrono::steady_clock::now() - since < 10s) {
            socket.SendTo("255.255.255.255", zeb::kPort, Discover());
            if (socket.Receive(10ms)) {
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
                std::ofstream(result) << took.count();
                return 0;
            }
        }
        return 1;
    });
    auto text = sandbox::ReadFile(result);
    // No file means no answer within the 10 s, and the result is then nullopt.
    if (!text)
        return std::nullopt;
    return std::chrono::milliseconds(std::stol(*text));
}

TEST(ZebResponder, NewInterfaceIsAnsweredAtOnceAndAGoneOneEndsAtOnce)
{
    // The kernel's notifications start a thread, not the 5-second scan; and
    // a thread being retired is woken, not waited for until its receive
    // times out, so that it holds up no later scan. Under the board's
    // emulator everything is slower.
    const auto limit = std::string_view(ZEB_RESPONDER_COMMAND).find("qemu") == std::string_view::npos ? 500ms : 1500ms;
    sandbox::Expect([&] {
        sandbox::PeerHost peer;
        Device device(peer);
        // eth4 is made after the daemon has started, so it is a new interface. eth2 existed from
        // the start but had no address.
        sandbox::AddLink("eth4", peer, "host5");
        auto since_ms = [](auto since) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        };
        // Three rounds of adding and removing an address on each link, with both directions timed.
        for (int trial = 0; trial < 3; ++trial) {
            for (auto [link, host, cidr] : {std::tuple{"eth2", "host3", "192.168.66.10/24"},
                                            std::tuple{"eth4", "host5", "192.168.67.10/24"}}) {
                auto since = std::chrono::steady_clock::now();
                sandbox::Must(std::string("ip addr add ") + cidr + " dev " + link);
                auto took = FirstAnswerSince(peer, host, since);
                ASSERT_TRUE(took.has_value()) << device.Log();
                std::printf("%s answered %lld ms after its address came\n", link,
                            static_cast<long long>(took->count()));
                EXPECT_LE(*took, limit);

                since = std::chrono::steady_clock::now();
                sandbox::Must(std::string("ip addr del ") + cidr + " dev " + link);
                const std::string ended = std::string("<6>") + link + ": Cleaning up\n";
                // Each round adds one "Cleaning up" line per link, so after trial 0 there must be
                // 1 and after trial 2 there must be 3.
                ASSERT_TRUE(sandbox::WaitFor([&] { return Count(device.Log(), ended) == trial + 1u; }, 3s))
                    << device.Log();
                auto gone = since_ms(since);
                std::printf("%s's thread ended %lld ms after its address went\n", link,
                            static_cast<long long>(gone.count()));
                EXPECT_LE(gone, limit);
            }
        }
    });
}

// A bind that fails retires the thread, and a later scan tries again. Meanwhile the other
// interfaces keep being served.
TEST(ZebResponder, ThreadThatCannotBindIsRetiredAndRetried)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        MakeDevice(peer);
        // Port 4334 on eth1 is taken before the daemon starts.
        testing_support::UdpSocket taken("eth1", zeb::kPort);
        ASSERT_TRUE(taken.valid());

        sandbox::Daemon daemon(ZEB_RESPONDER_COMMAND, kLog);
        auto has = [&](const char* text) { return daemon.Log().find(text) != std::string::npos; };
        // Error 98 is EADDRINUSE on Linux.
        EXPECT_TRUE(sandbox::WaitFor([&] { return has("<3>eth1: Failed to bind to socket. Error 98\n"); }, 10s));
        EXPECT_TRUE(sandbox::WaitFor([&] { return has("<6>eth1: Cleaning up\n"); }, 5s));
        EXPECT_TRUE(sandbox::WaitFor([&] { return has("<6>Removing thread for eth1 interface\n"); }, 10s));
        EXPECT_TRUE(
            sandbox::WaitFor([&] { return Count(daemon.Log(), "<6>Creating thread for eth1 interface\n") == 2; }, 10s));
        // The other interfaces are served all along.
        EXPECT_EQ(Exchange(peer, "host0", Discover()).size(), 1u);
        EXPECT_THAT(daemon.Log(), Not(HasSubstr("Removing thread for eth0")));
    });
}

TEST(ZebResponder, SigtermEndsCleanly)
{
    // SIGTERM makes every thread clean up, and the process exits with 0 and without a reset.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        device.daemon().Signal(SIGTERM);
        auto status = device.daemon().Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sandbox::DescribeStatus(*status);
        std::string log = device.Log();
        EXPECT_THAT(log, HasSubstr("<6>Waiting for interface threads to complete...\n"));
        for (const char* name : {"eth0", "eth1", "usb0"})
            EXPECT_THAT(log, HasSubstr(std::string("<6>") + name + ": Cleaning up\n"));
        // "Performing Reset" appears only on the reboot path, so its absence tells a plain stop
        // from a restart.
        EXPECT_THAT(log, Not(HasSubstr("Performing Reset")));
    });
}

TEST(ZebResponder, LogLevelFromTheEnvironment)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        // ZEB_LOG_LEVEL=info leaves out level 7, so no "<7>" line appears even though DISCOVER
        // traffic was exchanged.
        Device device(peer, "env ZEB_LOG_LEVEL=info ");
        EXPECT_EQ(Exchange(peer, "host0", Discover()).size(), 1u);
        std::string log = device.Log();
        EXPECT_THAT(log, HasSubstr("<6>eth0: Binding to socket on port 4334...\n"));
        EXPECT_THAT(log, Not(HasSubstr("<7>")));
    });
    sandbox::Expect([] {
        // No PeerHost or device links are needed here. An unknown level ends the daemon with exit
        // code 1, and the exact comparison shows that this single line is all it logs.
        sandbox::Daemon daemon(std::string("env ZEB_LOG_LEVEL=loud ") + ZEB_RESPONDER_COMMAND, kLog);
        auto status = daemon.Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << sandbox::DescribeStatus(*status);
        EXPECT_EQ(daemon.Log(), "<2>ZEB_LOG_LEVEL: unknown level \"loud\" (0 to 7, or emerg, alert, crit, err, "
                                "warning, notice, info, debug)\n");
    });
}

TEST(ZebResponder, RebootAnswersThenRestarts)
{
    // The client is answered before the daemon goes down.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        auto [code, output] = Client(peer, std::string("-i host0 reboot ") + kEth0Mac);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(output, "02:00:00:00:00:01: restarting\n");
        auto status = device.daemon().Wait(10s);
        ASSERT_TRUE(status.has_value());
        // In this sandbox the restart ends the process with SIGHUP.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << sandbox::DescribeStatus(*status);
        std::string log = device.Log();
        EXPECT_THAT(log, HasSubstr("<6>Waiting for interface threads to complete...\n"));
        std::string last = "<6>Performing Reset...\n";
        // Guards the substr below. The reset line must be the last thing logged.
        ASSERT_GE(log.size(), last.size());
        EXPECT_EQ(log.substr(log.size() - last.size()), last);
    });
}

TEST(ZebResponder, SurvivesGarbage)
{
    // 400 random or half-formed datagrams must neither end the daemon nor stop it answering.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        // The fixed seed makes every run send the same datagrams.
        std::mt19937 random(4334);
        int code = peer.Run([&] {
            testing_support::UdpSocket socket("host0");
            for (int i = 0; i < 400; ++i) {
                std::vector<uint8_t> datagram(random() % 1500);
                for (uint8_t& byte : datagram)
                    byte = static_cast<uint8_t>(random());
                // Even-numbered datagrams of at least 15 bytes get a real-looking header. Masking
                // byte 4 with 0x7f clears the top bit that marks replies, so they read as
                // requests. Every fourth one also carries a payload length that matches its size.
                if (datagram.size() >= 15 && i % 2 == 0) {
                    std::copy(std::begin(zeb::kMagic), std::end(zeb::kMagic), datagram.begin());
                    datagram[4] &= 0x7f;
                    datagram[5] = 0x0e; // never the device's MAC
                    // The comma joins both assignments into the one statement the if governs. A
                    // 100-byte datagram has an 85-byte payload and gets 00 55.
                    if (i % 4 == 0) // a consistent payload length
                        datagram[13] = static_cast<uint8_t>((datagram.size() - 15) >> 8),
                        datagram[14] = static_cast<uint8_t>(datagram.size() - 15);
                }
                socket.SendTo("255.255.255.255", zeb::kPort, datagram);
            }
            return 0;
        });
        EXPECT_EQ(code, 0);
        // Wait with 0 ms returns no status while the daemon is still running.
        EXPECT_FALSE(device.daemon().Wait(0ms).has_value()) << "the daemon ended";
        EXPECT_TRUE(sandbox::WaitFor([&] { return Exchange(peer, "host0", Discover(), 300ms).size() == 1; }, 10s));
    });
}

} // namespace

namespace {

// A NETWORK_SETTINGS request for eth0 with static values, answered to the sender.
std::vector<uint8_t> StaticSettings(const char* address, const char* netmask, const char* gateway)
{
    // Function 01 to eth0's MAC with flag 00, status 00 and length 00 0D. The 13 payload bytes are
    // one 00 followed by three 4-byte addresses.
    std::string hex = "18 D6 E2 2D 01 " + MacHex(kEth0Mac) + " 00 00 00 0D 00";
    for (const char* dotted : {address, netmask, gateway}) {
        in_addr value{};
        ::inet_pton(AF_INET, dotted, &value);
        hex += " " + Hex(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4));
    }
    return Bytes(hex);
}

std::string Eth0State()
{
    // eth0's addresses, its routes and the default route. Comparing this text before and after
    // shows that nothing changed.
    return sandbox::Output("ip -4 -o addr show dev eth0; ip -4 route show dev eth0; ip -4 route show default");
}

// A refusal of the library (here: the gateway outside the subnet) reaches
// the client as status 4, and the device stays where it was.
TEST(ZebResponderSafety, SettingsThatWouldCutTheDeviceOffAreRefused)
{
    // The raw request avoids the client, whose own check refuses an outside gateway, so the
    // daemon's answer is what gets tested.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        std::string before = Eth0State();
        auto answers = Exchange(peer, "host0", StaticSettings("192.168.77.20", "255.255.255.0", "10.1.1.1"), 1s);
        ASSERT_EQ(answers.size(), 1u);
        // Function 81 answers 01, with status 04.
        EXPECT_EQ(answers[0].bytes, "18 D6 E2 2D 81 " + MacHex(kEth0Mac) + " 00 04 00 00");
        EXPECT_EQ(Eth0State(), before);
        // No systemd-networkd file was written for eth0.
        EXPECT_FALSE(sandbox::ReadFile("/etc/systemd/network/10-eth0.network").has_value());
    });
}

TEST(ZebResponderSafety, RecoveryModeNeedsARecoveryImage)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        // With the recovery image removed, the mode switch must fail, and the boot link must keep
        // pointing at the release image.
        Device device(peer);
        ::unlink("/boot/zImage-recovery");
        auto [code, output] = Client(peer, std::string("-i host0 mode ") + kEth0Mac + " recovery");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(output, "zeb-config: 02:00:00:00:00:01: the device could not switch its boot image; it boots the "
                          "normal image\n");
        EXPECT_EQ(BootLinkText(), ReleaseImage());
    });
}

// Without the right to restart, the daemon says so and fails, so that the
// service manager starts it again.
TEST(ZebResponderSafety, RestartThatFailsEndsWithAnError)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        // setpriv takes CAP_SYS_BOOT out of the bounding set. The restart then fails with errno 1,
        // EPERM, which the last log line reports.
        Device device(peer, "setpriv --bounding-set -sys_boot ");
        auto [code, output] = Client(peer, std::string("-i host0 reboot ") + kEth0Mac);
        // The client still exits with 0, because the device answered before it tried to restart.
        EXPECT_EQ(code, 0);
        auto status = device.daemon().Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << sandbox::DescribeStatus(*status);
        std::string log = device.Log();
        std::string last = "<6>Performing Reset...\n<2>Restart failed. Error 1\n";
        ASSERT_GE(log.size(), last.size());
        EXPECT_EQ(log.substr(log.size() - last.size()), last);
    });
}

// The processor time that process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid)
{
    // The command name in /proc/pid/stat may contain spaces or parentheses. Parsing therefore
    // starts after the last ')', where field 3, the state, comes first.
    auto stat = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->rfind(')') == std::string::npos)
        return {};
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    // Fields 14 and 15 are utime and stime in clock ticks. The loop stops after 15. A missing or
    // malformed file gives zero.
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14)
            ticks += std::stoull(field); // utime, then stime
    // Converts ticks to milliseconds: 250 ticks at 100 ticks per second is 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// A receive that fails again and again (here every one, with ENOMEM) ends
// its thread, which the supervisor starts afresh, instead of spinning on a
// core.
TEST(ZebResponderSafety, RepeatingReceiveErrorEndsTheThreadInsteadOfSpinning)
{
#if KEL_CROSSCOMPILING
    GTEST_SKIP() << "the emulator does not pass seccomp filters on";
#endif
    // FAIL_SYSCALL makes every recvfrom of the daemon fail with errno 12, ENOMEM.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        MakeDevice(peer);
        sandbox::Daemon daemon(std::string(FAIL_SYSCALL " 12 recvfrom ") + ZEB_RESPONDER_COMMAND, kLog);
        ASSERT_TRUE(sandbox::WaitFor(
            [&] { return daemon.Log().find("<3>eth0: Failed to receive. Error 12\n") != std::string::npos; }, 10s))
            << daemon.Log();
        auto before = CpuTime(daemon.ProgramPid());
        // A thread spinning on the failing receive would use close to a whole core for these 2 s.
        // The limit allows 500 ms.
        std::this_thread::sleep_for(2s); // what a spinning thread would burn
        auto used = CpuTime(daemon.ProgramPid()) - before;
        EXPECT_LT(used, 500ms) << daemon.Log();
        EXPECT_THAT(daemon.Log(), HasSubstr("<6>eth0: Cleaning up\n"));
    });
}

// Started without standard input, the daemon still keeps its sockets off
// descriptor 0 (which its records read as "no socket yet") and answers.
TEST(ZebResponderSafety, ClosedStandardInputNeverHoldsASocket)
{
#if KEL_CROSSCOMPILING
    GTEST_SKIP() << "the emulator opens descriptors of its own before the program starts";
#endif
    // Closing descriptor 0 before exec means the lowest free descriptor is 0 when the daemon
    // starts.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        MakeDevice(peer);
        // The shell applies `0<&-` and then exec replaces it with the daemon, so ProgramPid names
        // the daemon.
        sandbox::Daemon daemon(std::vector<std::string>{"/bin/sh", "-c", std::string("exec ") + ZEB_RESPONDER_COMMAND + " 0<&-"},
                               kLog);
        EXPECT_TRUE(sandbox::WaitFor([&] { return !Exchange(peer, "host0", Discover(), 200ms).empty(); }, 15s))
            << daemon.Log();
        std::string fd0 = "/proc/" + std::to_string(daemon.ProgramPid()) + "/fd/0";
        char target[256] = {};
        // readlink does not add a terminator. The zeroed buffer and the size minus one keep
        // `target` a C string.
        ASSERT_GT(::readlink(fd0.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null");
        daemon.Signal(SIGTERM);
        auto status = daemon.Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sandbox::DescribeStatus(*status);
    });
}

// An alias address (label eth0:1) is one more address of eth0, served by
// eth0's one thread: no thread is made for the label.
TEST(ZebResponderSafety, AliasAddressesAreServedByTheirDevice)
{
    // An alias label gets no thread of its own and does not disturb eth0's thread.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        sandbox::Must("ip addr add 192.168.66.10/24 dev eth0 label eth0:1");
        // Longer than a scan interval: a thread for the label would show.
        EXPECT_FALSE(sandbox::WaitFor([&] { return device.Log().find("eth0:1") != std::string::npos; }, 6s));
        EXPECT_EQ(Exchange(peer, "host0", Discover()).size(), 1u);
        std::string log = device.Log();
        EXPECT_THAT(log, Not(HasSubstr("eth0:1")));
        EXPECT_EQ(Count(log, "Creating thread for eth0 interface"), 1u);
        EXPECT_THAT(log, Not(HasSubstr("Removing thread")));
    });
}

} // namespace

namespace {

// The configuration client as users meet it.
TEST(ZebConfig, DiscoverWithoutAnInterfaceAsksOnEveryOne)
{
    // Without -i the client asks on every interface of the peer host and lists each device with
    // the link it answered on.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        auto [code, table] = Client(peer, "discover");
        EXPECT_EQ(code, 0) << table;
        EXPECT_THAT(table, HasSubstr("02:00:00:00:00:01  Demo Controller"));
        EXPECT_THAT(table, testing::MatchesRegex("(.|\n)*02:00:00:00:00:01 [^\n]* host0\n(.|\n)*"));
        EXPECT_THAT(table, testing::MatchesRegex("(.|\n)*02:00:00:00:00:02 [^\n]* host1\n(.|\n)*"));
        EXPECT_THAT(table, testing::MatchesRegex("(.|\n)*02:00:00:00:00:03 [^\n]* host2\n(.|\n)*"));
        auto [filtered_code, filtered] = Client(peer, "discover --mac 02:00:00:00:00:02 --json");
        EXPECT_EQ(filtered_code, 0);
        EXPECT_THAT(filtered, HasSubstr("\"mac\": \"02:00:00:00:00:02\", \"interface\": \"host1\""));
        EXPECT_THAT(filtered, Not(HasSubstr("02:00:00:00:00:01")));
        // A product filter that matches no device makes the exit code 1.
        std::tie(filtered_code, filtered) = Client(peer, "discover --product Nothing");
        EXPECT_EQ(filtered_code, 1);
    });
}

// A host without IPv4 on the link (a laptop plugged straight into a device)
// asks for broadcast answers by itself, so commands are answered.
TEST(ZebConfig, HostWithoutIpv4OnTheLinkStillGetsAnswers)
{
    // eth4 is made after the daemon starts, and its peer end host5 has no IPv4 address. The 6000
    // ms timeout gives the daemon time to start serving eth4.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        testing_support::AddInterface(
            {.name = "eth4", .mac = "02:00:00:00:00:06", .cidr = "192.168.55.10/24", .peer_name = "host5"}, &peer);
        auto [code, output] = Client(peer, "-i host5 -t 6000 set-dhcp 02:00:00:00:00:06");
        EXPECT_EQ(code, 0) << output;
        EXPECT_EQ(output, "02:00:00:00:00:06: DHCP selected; it applies when systemd-networkd next reads its "
                          "configuration\n");
    });
}

TEST(ZebConfig, MessagesTellTheTruth)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        struct Case {
            std::string arguments;
            int code;
            std::string output;
        };
        // Usage errors exit with 2, failures at run time with 1, and --version with 0.
        // "averyveryverylongname" has 21 characters, more than the 15 allowed.
        const Case cases[] = {
            {"frobnicate", 2, "zeb-config: unknown command: frobnicate (see 'zeb-config --help')\n"},
            {"-i host0 frobnicate 02:00:00:00:00:01", 2,
             "zeb-config: unknown command: frobnicate (see 'zeb-config --help')\n"},
            {"--nonsense discover", 2, "zeb-config: unknown option --nonsense (see 'zeb-config --help')\n"},
            {"-i", 2, "zeb-config: option -i needs a value (see 'zeb-config --help')\n"},
            {"-i host0 set-dhcp -1:00:00:00:00:01", 2,
             "zeb-config: not a MAC address: -1:00:00:00:00:01 (write it as 02:00:00:00:00:01) (see 'zeb-config "
             "--help')\n"},
            {"-i averyveryverylongname discover", 1,
             "zeb-config: not an interface name: averyveryverylongname (an interface name has 1 to 15 characters)\n"},
            {"-i nosuch0 discover", 1, "zeb-config: no interface nosuch0\n"},
            {"-i host0 set-static 02:00:00:00:00:01 192.168.77.0/24", 1,
             "zeb-config: refusing 192.168.77.0/24: the address is the subnet's network or broadcast address\n"},
            {"-i host0 set-static 02:00:00:00:00:01 192.168.77.20/24 10.0.0.1", 1,
             "zeb-config: refusing 192.168.77.20/24 gateway 10.0.0.1: the gateway is outside the subnet\n"},
            {"--version", 0, "zeb-config 1.0.0\n"},
        };
        for (const Case& c : cases) {
            auto [code, output] = Client(peer, c.arguments);
            EXPECT_EQ(code, c.code) << c.arguments;
            EXPECT_EQ(output, c.output) << c.arguments;
        }
        // A link that is down: the send fails, and the client says so.
        peer.Must("ip link set host0 down");
        auto [code, output] = Client(peer, "-i host0 -t 300 set-dhcp 02:00:00:00:00:01");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(output, "zeb-config: cannot send on host0: Network is unreachable\n");
        EXPECT_THAT(sandbox::Output(std::string(ZEB_RESPONDER_COMMAND) + " --version"), HasSubstr("zeb-responder 1.0.0"));
    });
}

TEST(ZebConfig, RebootWaitReportsTheDeviceBack)
{
    // reboot with --wait reports the restart, then waits until the device answers again.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        // Started in the background, so the test can start the daemon again while the client is
        // still waiting.
        peer.Shell(std::string(ZEB_CONFIG_COMMAND) + " -i host0 reboot 02:00:00:00:00:01 --wait >/tmp/reboot.out 2>&1 &");
        ASSERT_TRUE(device.daemon().Wait(10s).has_value()) << "the device did not restart";
        // The new daemon writes to the same kLog as the one that restarted.
        sandbox::Daemon again(ZEB_RESPONDER_COMMAND, kLog); // the device comes back
        auto said = [] { return sandbox::ReadFile("/tmp/reboot.out").value_or(""); };
        EXPECT_TRUE(sandbox::WaitFor([&] { return said().find("answers again after") != std::string::npos; }, 30s))
            << said();
        EXPECT_THAT(said(), testing::StartsWith("02:00:00:00:00:01: restarting\n02:00:00:00:00:01: answers again after "));
    });
}

TEST(ZebConfig, WatchSeesDevicesComeAndGo)
{
    // watch prints "+" when a device first answers and "-" when it stops answering.
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        Device device(peer);
        // timeout sends SIGINT after 20 s, so the background watch ends even if the test stops
        // early.
        peer.Shell(std::string("timeout -s INT 20 ") + ZEB_CONFIG_COMMAND +
                   " -i host1 -t 300 watch >/tmp/watch.out 2>&1 &");
        auto watched = [] { return sandbox::ReadFile("/tmp/watch.out").value_or(""); };
        EXPECT_TRUE(sandbox::WaitFor([&] { return watched().find("+ 02:00:00:00:00:02  Demo Controller  "
                                                                 "192.168.88.10/24  host1\n") != std::string::npos; },
                                     10s))
            << watched();
        sandbox::Must("ip link set eth1 down");
        EXPECT_TRUE(sandbox::WaitFor([&] { return watched().find("- 02:00:00:00:00:02\n") != std::string::npos; }, 15s))
            << watched();
        // `|| true` keeps a finished watch, where pkill matches nothing, from failing the shell.
        peer.Shell("pkill -INT -f 'watch' || true");
    });
}

} // namespace
