// The daemons as the board runs them: installed, started by the real
// service manager under their hardened units, logging to the real journal.
#include "boot_link.h"
#include "container.h"
#include "sandbox.h"
#include "zeb/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class Daemons : public testing::Test {
protected:
    void SetUp() override
    {
        if (KEL_CROSSCOMPILING)
            GTEST_SKIP() << "boots this machine's own systemd: native builds only";
    }
};

std::pair<int, std::string> Client(const sandbox::PeerHost& peer, const std::string& arguments)
{
    return peer.Output(std::string(ZEB_CONFIG_COMMAND) + " " + arguments);
}

// The container's eth0 (192.168.77.10/24) linked to the peer's host0.
std::function<void()> LinkedTo(const sandbox::PeerHost& peer)
{
    return [&peer] {
        sandbox::AddLink("eth0", peer, "host0", {.mac = "02:00:00:00:00:01", .up = true});
        sandbox::AddAddress("eth0", "192.168.77.10/24");
        peer.Must("ip addr add 192.168.77.1/24 dev host0");
    };
}

// With debug asked for (a drop-in, as "systemctl edit" makes it), the
// protocol's trace reaches the journal at priority 7.
TEST_F(Daemons, DebugLinesReachTheJournalWhenAskedFor)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        sandbox::Container box({
            .cmake_build = KEL_BUILD_DIR,
            .files = {{.path = "/bootloader/boardinfo.txt", .text = "ProductName=Demo Controller\n"},
                      {.path = "/etc/systemd/system/zeb-responder.service.d/debug.conf",
                       .text = "[Service]\nEnvironment=ZEB_LOG_LEVEL=debug\nLogLevelMax=debug\n"}},
            .enable = {"zeb-responder.service"},
            .network = LinkedTo(peer),
        });
        ASSERT_THAT(box.WaitUntilReady(), testing::AnyOf("running", "degraded")) << box.Console();
        EXPECT_TRUE(sandbox::WaitFor([&] { return Client(peer, "-i host0 -t 300 discover").first == 0; }, 15s));
        auto traced = [&] {
            auto records = box.Journal({"_SYSTEMD_UNIT=zeb-responder.service", "PRIORITY=7"});
            return std::any_of(records.begin(), records.end(), [](const sandbox::JournalRecord& r) {
                return r.count("MESSAGE") && r.at("MESSAGE") == "eth0: Received ZEB_FUNC_DISCOVER";
            });
        };
        EXPECT_TRUE(sandbox::WaitFor(traced, 10s));
    });
}

// Bytes that a unit's records take in the journal: as the export format
// writes them (each field's name, '=', value and newline), and of their
// messages alone.
struct JournalSize {
    size_t records = 0;
    size_t messages = 0;
};

JournalSize JournalBytes(const sandbox::Container& box)
{
    JournalSize size;
    for (const auto& record : box.Journal({"_SYSTEMD_UNIT=zeb-responder.service"})) {
        for (const auto& [name, value] : record)
            size.records += name.size() + value.size() + 2;
        if (record.count("MESSAGE"))
            size.messages += record.at("MESSAGE").size();
    }
    return size;
}

// Sends DISCOVERs from the peer's host0, eight in flight, until `count`
// are answered (or 60 s pass); the number answered.
long Flood(const sandbox::PeerHost& peer, long count)
{
    const char* result = "/tmp/flood-answered";
    peer.Run([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval timeout{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(zeb::kPort);
        ::inet_pton(AF_INET, "192.168.77.10", &device.sin_addr);
        const uint8_t payload[2] = {0, 0};
        auto discover = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, false, payload);
        auto send = [&] {
            ::sendto(fd, discover.data(), discover.size(), 0, reinterpret_cast<sockaddr*>(&device), sizeof device);
        };
        for (int i = 0; i < 8; ++i)
            send();
        long answered = 0;
        uint8_t data[1500];
        auto end = std::chrono::steady_clock::now() + 60s;
        while (answered < count && std::chrono::steady_clock::now() < end) {
            if (::recv(fd, data, sizeof data, 0) > 0)
                ++answered;
            send();
        }
        std::ofstream(result) << answered;
        return 0;
    });
    return std::stol(sandbox::ReadFile(result).value_or("0"));
}

// The journal under a flood, with the unit as shipped: the per-datagram
// trace is neither written nor kept. KEL_FLOOD_DATAGRAMS sets the flood's
// size (scripts/journal-volume runs 100,000, with and without debug).
TEST_F(Daemons, AFloodLeavesTheJournalAlone)
{
    const char* size = std::getenv("KEL_FLOOD_DATAGRAMS");
    const long datagrams = size ? std::atol(size) : 5'000;
    const char* debug_text = std::getenv("KEL_FLOOD_DEBUG");
    const bool debug = debug_text != nullptr && *debug_text != '\0';
    sandbox::Expect([&] {
        sandbox::PeerHost peer;
        std::vector<sandbox::ContainerFile> files{{.path = "/bootloader/boardinfo.txt", .text = "ProductName=Demo\n"}};
        if (debug)
            files.push_back({.path = "/etc/systemd/system/zeb-responder.service.d/debug.conf",
                             .text = "[Service]\nEnvironment=ZEB_LOG_LEVEL=debug\nLogLevelMax=debug\n"});
        sandbox::Container box({
            .cmake_build = KEL_BUILD_DIR,
            .files = files,
            .enable = {"zeb-responder.service"},
            .network = LinkedTo(peer),
        });
        ASSERT_THAT(box.WaitUntilReady(), testing::AnyOf("running", "degraded")) << box.Console();
        ASSERT_TRUE(sandbox::WaitFor([&] { return Client(peer, "-i host0 -t 300 discover").first == 0; }, 15s));
        JournalSize before = JournalBytes(box);
        long answered = Flood(peer, datagrams);
        EXPECT_EQ(answered, datagrams);
        ::sleep(1); // what journald still reads from the stream
        JournalSize after = JournalBytes(box);
        size_t records = after.records - before.records;
        size_t messages = after.messages - before.messages;
        double scale = answered ? 100'000.0 / static_cast<double>(answered) : 0;
        std::printf("journal, %s: %ld datagrams answered; %zu bytes of records (%zu of messages); per 100,000 "
                    "datagrams: %.0f bytes of records (%.0f of messages)\n",
                    debug ? "with debug" : "unit as shipped", answered, records, messages,
                    static_cast<double>(records) * scale, static_cast<double>(messages) * scale);
        if (!debug) {
            EXPECT_LT(records, 4096u) << "the flood left records in the journal";
        }
    });
}

TEST_F(Daemons, ZebResponderServesUnderItsHardenedUnit)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        const std::string release = testing_support::ReleaseImage();
        sandbox::Container box({
            .cmake_build = KEL_BUILD_DIR,
            .files = {{.path = "/bootloader/boardinfo.txt", .text = std::string(sandbox::kDemoBoardInfo)},
                      {.path = "/etc/vela-info", .text = std::string(sandbox::kDemoImageInfo)},
                      {.path = "/boot/zImage-recovery", .text = "recovery\n"},
                      {.path = "/boot/" + release, .text = "kernel\n"}},
            .enable = {"zeb-responder.service"},
            .network = LinkedTo(peer),
        });
        ASSERT_THAT(box.WaitUntilReady(), testing::AnyOf("running", "degraded")) << box.Console();
        ASSERT_EQ(box.Exec("ln -sfn " + release + " /boot/zImage").status, 0);
        EXPECT_EQ(box.Exec("systemctl is-active zeb-responder.service").out, "active\n")
            << box.Exec("systemctl status zeb-responder.service").out;

        // It answers a peer.
        std::pair<int, std::string> discovered;
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return (discovered = Client(peer, "-i host0 -t 300 discover")).first == 0; }, 15s))
            << discovered.second;
        EXPECT_THAT(discovered.second, HasSubstr("02:00:00:00:00:01  Demo Controller  0x1a2b"));

        // Its changes take effect although the rest of the system is read-only to it.
        auto [code, output] = Client(peer, "-i host0 set-static 02:00:00:00:00:01 192.168.77.20/24 192.168.77.1");
        EXPECT_EQ(code, 0) << output;
        std::string root = "/proc/" + std::to_string(box.Pid()) + "/root";
        EXPECT_EQ(sandbox::ReadFile(root + "/etc/systemd/network/10-eth0.network"),
                  "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=192.168.77.20/24\nGateway=192.168.77.1\n");
        std::tie(code, output) = Client(peer, "-i host0 mode 02:00:00:00:00:01 recovery");
        EXPECT_EQ(code, 0) << output;
        EXPECT_EQ(box.Exec("readlink /boot/zImage").out, "zImage-recovery\n");

        // Its lines reach the journal with their priorities.
        auto records = box.Journal({"_SYSTEMD_UNIT=zeb-responder.service"});
        auto has = [&](const std::string& message, const std::string& priority) {
            return std::any_of(records.begin(), records.end(), [&](const sandbox::JournalRecord& r) {
                return r.count("MESSAGE") && r.at("MESSAGE") == message && r.count("PRIORITY") &&
                       r.at("PRIORITY") == priority;
            });
        };
        EXPECT_TRUE(has("Starting interface threads...", "6"));
        EXPECT_TRUE(has("eth0: Binding to socket on port 4334...", "6"));
        // The per-datagram trace stays out of the journal unless asked for.
        EXPECT_FALSE(has("eth0: Received ZEB_FUNC_DISCOVER", "7"));

        // A restart request ends the machine: here, the container.
        std::tie(code, output) = Client(peer, "-i host0 reboot 02:00:00:00:00:01");
        EXPECT_EQ(code, 0) << output;
        auto status = box.Wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << sandbox::DescribeStatus(*status);
        records = box.Journal({"_SYSTEMD_UNIT=zeb-responder.service"});
        EXPECT_TRUE(has("Performing Reset...", "6"));
    });
}

// The unit as installed, before anything enables it.
std::string StartZebResponder(sandbox::Container& box)
{
    sandbox::ExecResult started = box.Exec("systemctl start zeb-responder.service");
    return started.status == 0 ? "started" : "refused: " + started.err;
}

TEST_F(Daemons, ZebResponderStartsWithoutTheFoldersItWrites)
{
    sandbox::Expect([] {
        sandbox::Container box({.cmake_build = KEL_BUILD_DIR});
        ASSERT_THAT(box.WaitUntilReady(), testing::AnyOf("running", "degraded")) << box.Console();
        // A board without a networkd folder, or with /boot not mounted yet:
        // the daemon still answers discovery.
        ASSERT_EQ(box.Exec("rm -rf /boot /etc/systemd/network").status, 0);
        EXPECT_EQ(StartZebResponder(box), "started");
        EXPECT_EQ(box.Exec("systemctl is-active zeb-responder.service").out, "active\n")
            << box.Exec("systemctl status zeb-responder.service").out;
    });
}

TEST_F(Daemons, AZebResponderThatCannotRunFailsItsStart)
{
    sandbox::Expect([] {
        sandbox::Container box({.cmake_build = KEL_BUILD_DIR});
        ASSERT_THAT(box.WaitUntilReady(), testing::AnyOf("running", "degraded")) << box.Console();
        ASSERT_EQ(box.Exec("chmod a-x /usr/sbin/zeb-responder").status, 0);
        // The start job itself fails, so whoever started it learns of it.
        EXPECT_THAT(StartZebResponder(box), testing::StartsWith("refused"));
        // The program was never run: systemd's status 203 is its failed exec.
        EXPECT_EQ(box.Exec("systemctl show --property=ExecMainStatus --value zeb-responder.service").out, "203\n");
    });
}

} // namespace
