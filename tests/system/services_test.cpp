// Unit control against the real service manager: systemd booted as PID 1 of
// a throw-away container, its system bus reached from the test through the
// container's root.
#include "container.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

// A template unit whose service only sleeps, so any dhclient@<name>.service instance can be
// started and stays active without a real DHCP client; BootWithBus writes it into every container
// it boots.
constexpr const char* kDhclientTemplate = "[Unit]\nDescription=DHCP client on %i\n\n"
                                          "[Service]\nExecStart=/bin/sleep infinity\n";

class Services : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp ends the test before its body boots any container.
        if (KEL_CROSSCOMPILING)
            GTEST_SKIP() << "boots this machine's own systemd: native builds only";
    }
};

// Boots a container and points this process's system bus at its bus.
std::unique_ptr<sandbox::Container> BootWithBus()
{
    // The container lives as long as the returned pointer, so each test keeps its box, and its
    // bus, for the whole of its body.
    auto box = std::make_unique<sandbox::Container>(sandbox::ContainerOptions{
        .files = {{.path = "/etc/systemd/system/dhclient@.service", .text = kDhclientTemplate}},
    });
    // EXPECT, not ASSERT: gtest's ASSERT macros only work in functions returning void, so a failed
    // boot is recorded and the caller goes on.
    EXPECT_THAT(box->WaitUntilReady(), testing::AnyOf("running", "degraded")) << box->Console();
    // The container's bus is reached through its root under /proc, for example pid 4321 gives
    // unix:path=/proc/4321/root/run/dbus/system_bus_socket; setenv overwrites any address an
    // earlier test left.
    std::string address = "unix:path=/proc/" + std::to_string(box->Pid()) + "/root/run/dbus/system_bus_socket";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return box;
}

// What a call wrote to standard error, and its result.
std::pair<int, std::string> Captured(const std::function<int()>& call)
{
    // Only what the call writes between the start and the end of the capture is returned, with
    // each line's priority prefix such as <5> kept.
    testing::internal::CaptureStderr();
    int result = call();
    return {result, testing::internal::GetCapturedStderr()};
}

std::string ActiveState(sandbox::Container& box, const std::string& unit)
{
    // systemctl's trailing newline stays in the output, which is why callers compare against
    // "active\n".
    return box.Exec("systemctl show -p ActiveState --value " + unit).out;
}

TEST_F(Services, StartStopAndRestartRealUnits)
{
    sandbox::Expect([] {
        auto box = BootWithBus();
        // The last line is the queued job's object path at priority 7; its number differs from run
        // to run, so it is matched by a pattern.
        const char* job = "<7>/org/freedesktop/systemd1/job/[0-9]+\n";
        auto [started, start_lines] = Captured([] { return sdh_StartService("systemd-networkd.service"); });
        EXPECT_EQ(started, 0);
        EXPECT_THAT(start_lines, MatchesRegex(std::string("<5>systemd-networkd.service: Attempting to run command: "
                                                          "StartUnit\n<5>systemd-networkd.service: StartUnit "
                                                          "successful\n") + job));
        // A successful StartUnit only means the job was queued, so the state is polled for up to
        // 10 s rather than read once.
        EXPECT_TRUE(sandbox::WaitFor([&] { return ActiveState(*box, "systemd-networkd.service") == "active\n"; }, 10s));

        auto [restarted, restart_lines] = Captured([] { return sdh_RestartService("systemd-networkd.service"); });
        EXPECT_EQ(restarted, 0);
        EXPECT_THAT(restart_lines, HasSubstr("<5>systemd-networkd.service: RestartUnit successful\n"));

        auto [stopped, stop_lines] = Captured([] { return sdh_StopService("systemd-networkd.service"); });
        EXPECT_EQ(stopped, 0);
        EXPECT_THAT(stop_lines, HasSubstr("<5>systemd-networkd.service: StopUnit successful\n"));
        // Polled as "not active", since the unit may show a passing state before it settles.
        EXPECT_TRUE(sandbox::WaitFor([&] { return ActiveState(*box, "systemd-networkd.service") != "active\n"; }, 10s));
    });
}

TEST_F(Services, RefusalsCarrySystemdsOwnWords)
{
    sandbox::Expect([] {
        auto box = BootWithBus();
        struct Case {
            std::function<int()> call;
            std::string lines;
        };
        // Each case must return -1 and write exactly these lines; the two "Error:" lines carry
        // systemd's own reply text, and commands 0 and 4 both get one warning with no newline.
        const Case cases[] = {
            {[] { return sdh_StartService("nosuch.service"); },
             "<5>nosuch.service: Attempting to run command: StartUnit\n<5>nosuch.service: StartUnit FAILED\n"
             "<3>Error: Unit nosuch.service not found.\n"},
            {[] { return sdh_StopService("nosuch.service"); },
             "<5>nosuch.service: Attempting to run command: StopUnit\n<5>nosuch.service: StopUnit FAILED\n"
             "<3>Error: Unit nosuch.service not loaded.\n"},
            {[] { return CommandService(nullptr, 1); }, "<3>There is no service specified\n"},
            // The bus library would end the process on a name that is not UTF-8.
            {[] { return CommandService("dhclient@eth\xff.service", 1); },
             "<3>Refusing a unit name that is not printable ASCII\n"},
            {[] { return CommandService("systemd-networkd.service", 0); }, "<4>No service command specified"},
            {[] { return CommandService("systemd-networkd.service", 4); }, "<4>No service command specified"},
        };
        // Every case is checked even after one fails, and a wrong result is reported with what was
        // written.
        for (const Case& c : cases) {
            auto [result, lines] = Captured(c.call);
            EXPECT_EQ(result, -1) << lines;
            EXPECT_EQ(lines, c.lines);
        }
    });
}

TEST_F(Services, NoSystemBus)
{
    sandbox::Expect([] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kel-no-such-bus", 1);
        // No container here: the address names a socket that does not exist, so the connect fails
        // and the line ends with the system's error text.
        auto [result, lines] = Captured([] { return sdh_StartService("systemd-networkd.service"); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(lines, "<5>systemd-networkd.service: Attempting to run command: StartUnit\n"
                         "<3>Failed to get the d-bus bus: Failed to connect to socket /run/kel-no-such-bus: No "
                         "such file or directory\n");
    });
}

// The bus going away under a connected process fails the call; it must not
// end the process (the bus library would, by default).
TEST_F(Services, BusThatGoesAwayFailsTheCallNotTheProcess)
{
    sandbox::Expect([] {
        auto box = BootWithBus();
        EXPECT_EQ(Captured([] { return sdh_StartService("systemd-networkd.service"); }).first, 0);
        // Stopping both the socket and the service takes the bus away under the connection the
        // first call made; the second call must come back with -1 and an error line while this
        // process keeps running.
        box->Exec("systemctl stop dbus.socket dbus.service");
        auto [result, lines] = Captured([] { return sdh_StartService("systemd-networkd.service"); });
        EXPECT_EQ(result, -1);
        EXPECT_THAT(lines, HasSubstr("<3>"));
    });
}

TEST_F(Services, NetworkManagementAndTheDhcpClientUnit)
{
    sandbox::Expect([] {
        auto box = BootWithBus();
        testing::internal::CaptureStderr();
        // A result of 1 is success here, 0 failure; turning management on starts both the socket
        // and the service, so each is polled.
        EXPECT_EQ(kel_plt_SetNetworkManagement(1), 1);
        EXPECT_TRUE(sandbox::WaitFor([&] { return ActiveState(*box, "systemd-networkd.socket") == "active\n"; }, 10s));
        EXPECT_TRUE(sandbox::WaitFor([&] { return ActiveState(*box, "systemd-networkd.service") == "active\n"; }, 10s));
        EXPECT_EQ(kel_plt_SetNetworkManagement(0), 1);
        EXPECT_TRUE(sandbox::WaitFor([&] { return ActiveState(*box, "systemd-networkd.socket") == "inactive\n"; }, 10s));

        // A 15-character name: the whole unit name, never a cut one.
        EXPECT_EQ(kel_plt_SetInterfaceDhcpService("enx00e04c680001", 1), 1);
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return ActiveState(*box, "dhclient@enx00e04c680001.service") == "active\n"; }, 10s));
        EXPECT_EQ(kel_plt_SetInterfaceDhcpService("enx00e04c680001", 0), 1);
        EXPECT_TRUE(sandbox::WaitFor(
            [&] { return ActiveState(*box, "dhclient@enx00e04c680001.service") == "inactive\n"; }, 10s));
        // Sixteen characters are one more than a Linux interface name can hold, so the call
        // returns 0 and logs "not an interface name" instead of starting a unit.
        EXPECT_EQ(kel_plt_SetInterfaceDhcpService("enx00e04c6800012", 1), 0) << "16 characters";
        std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_THAT(lines, HasSubstr("<5>dhclient@enx00e04c680001.service: StartUnit successful\n"));
        EXPECT_THAT(lines, HasSubstr("<3>Set DHCP service: not an interface name\n"));

        // The socket does not start: the service stays started, the line names the socket.
        box->Exec("systemctl mask --runtime systemd-networkd.socket");
        testing::internal::CaptureStderr();
        // The socket was masked for this boot only, so it cannot start; the call returns 0, and
        // its error line names the socket, not the service.
        EXPECT_EQ(kel_plt_SetNetworkManagement(1), 0);
        lines = testing::internal::GetCapturedStderr();
        EXPECT_THAT(lines, HasSubstr("<3>Set network management: failed to start systemd-networkd.socket\n"));
        EXPECT_THAT(lines, testing::Not(HasSubstr("failed to start systemd-networkd.service")));
    });
}

} // namespace
