// IPv4 settings read from and written to the real kernel and the real
// networkd folder, in a sandbox of their own.
#include "ipv4.h"
#include "folder.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::HasSubstr;
using testing_support::Ip;

constexpr const char* kNetworkFolder = "/etc/systemd/network";
constexpr const char* kEth0File = "/etc/systemd/network/10-eth0.network";
constexpr const char* kStaticText =
    "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n";
constexpr const char* kDhcpText = "[Match]\nName=eth0\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n";

struct Settings {
    int result;
    uint8_t dhcp;
    std::string address, netmask, gateway;
    bool operator==(const Settings&) const = default;
};

void PrintTo(const Settings& s, std::ostream* out)
{
    *out << "{result " << s.result << ", dhcp " << int{s.dhcp} << ", " << s.address << " " << s.netmask << " gw "
         << s.gateway << "}";
}

// Reads through pointers into a packed message, as the daemons do.
Settings Read(const char* ifname)
{
    uint8_t message[80];
    std::memset(message, 0xAA, sizeof message);
    Settings settings;
    settings.result = kel_plt_GetNetworkInfo(ifname, message + 58, reinterpret_cast<uint32_t*>(message + 59),
                                             reinterpret_cast<uint32_t*>(message + 63),
                                             reinterpret_cast<uint32_t*>(message + 67));
    auto at = [&](int offset) {
        uint32_t value;
        std::memcpy(&value, message + offset, 4);
        return testing_support::Dotted(value);
    };
    settings.dhcp = message[58];
    settings.address = at(59);
    settings.netmask = at(63);
    settings.gateway = at(67);
    return settings;
}

int Write(const char* ifname, uint8_t dhcp, const char* address, const char* netmask, const char* gateway,
          uint8_t write_file = 1, uint8_t* dhcp_out = nullptr)
{
    uint8_t scratch = 0xAA;
    return kel_plt_SetNetworkInfo(ifname, dhcp, Ip(address), Ip(netmask), Ip(gateway), write_file,
                                  dhcp_out ? dhcp_out : &scratch);
}

TEST(NetworkInfoRead, StaticAddressWithGateway)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "192.168.1.10/24");
        sandbox::AddRoute("default via 192.168.1.1 dev eth0");
        EXPECT_EQ(Read("eth0"), (Settings{1, 0, "192.168.1.10", "255.255.255.0", "192.168.1.1"}));
    });
}

TEST(NetworkInfoRead, LeasedAddressReadsAsDhcp)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "192.168.77.10/24", 3600);
        EXPECT_EQ(Read("eth0"), (Settings{1, 1, "192.168.77.10", "255.255.255.0", "0.0.0.0"}));
    });
}

TEST(NetworkInfoRead, GatewayOnlyFromTheInterfacesOwnDefaultRoute)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddLink("eth1");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        sandbox::AddAddress("eth1", "172.16.0.5/16");
        sandbox::AddRoute("default via 10.0.0.200 dev eth0");
        sandbox::AddRoute("172.17.0.0/16 via 172.16.0.1 dev eth1");
        EXPECT_EQ(Read("eth0").gateway, "10.0.0.200");
        EXPECT_EQ(Read("eth1"), (Settings{1, 0, "172.16.0.5", "255.255.0.0", "0.0.0.0"}));
    });
}

TEST(NetworkInfoRead, InterfaceWithoutIpv4FailsAsDynamic)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth1");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Read("eth1"), (Settings{0, 1, "0.0.0.0", "0.0.0.0", "0.0.0.0"}));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("eth1: Could not get interface's IP address: "));
        EXPECT_EQ(Read("nosuch0").result, 0);
        EXPECT_EQ(Read("eth0abcdefghijkl").result, 0);
    });
}

TEST(NetworkInfoWrite, StaticSettingsApplyAndPersist)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        sandbox::AddRoute("default via 10.0.0.1 dev eth0");

        uint8_t dhcp_out = 0xAA;
        EXPECT_EQ(Write("eth0", 0, "192.168.1.10", "255.255.255.0", "192.168.1.1", 1, &dhcp_out), 1);
        EXPECT_EQ(dhcp_out, 0);
        EXPECT_EQ(Read("eth0"), (Settings{1, 0, "192.168.1.10", "255.255.255.0", "192.168.1.1"}));
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.168.1.10/24 "));
        EXPECT_EQ(sandbox::Output("ip -4 route show default"), "default via 192.168.1.1 dev eth0 \n");
        EXPECT_EQ(sandbox::ReadFile(kEth0File), kStaticText);
        EXPECT_EQ(testing_support::FolderNames(kNetworkFolder), std::vector<std::string>{"10-eth0.network"});
        struct stat st {};
        ASSERT_EQ(::stat(kEth0File, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    });
}

TEST(NetworkInfoWrite, ZeroGatewayRoutesThroughTheDevice)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        EXPECT_EQ(Write("eth0", 0, "10.3.0.7", "255.255.0.0", "0.0.0.0"), 1);
        EXPECT_EQ(sandbox::Output("ip -4 route show default"), "default dev eth0 scope link \n");
        EXPECT_EQ(sandbox::ReadFile(kEth0File),
                  "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=10.3.0.7/16\nGateway=0.0.0.0\n");
    });
}

TEST(NetworkInfoWrite, DhcpOnlyWritesTheFile)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        uint8_t dhcp_out = 0;
        EXPECT_EQ(Write("eth0", 1, "1.2.3.4", "255.0.0.0", "1.0.0.1", 0, &dhcp_out), 1);
        EXPECT_EQ(dhcp_out, 1);
        EXPECT_FALSE(std::filesystem::exists(kEth0File));

        EXPECT_EQ(Write("eth0", 5, "1.2.3.4", "255.0.0.0", "1.0.0.1", 1, &dhcp_out), 1);
        EXPECT_EQ(dhcp_out, 5);
        EXPECT_EQ(sandbox::ReadFile(kEth0File), kDhcpText);
        EXPECT_EQ(Read("eth0").address, "10.0.0.5") << "the running interface is left alone";
    });
}

// The USB link, and names that no interface can have: an empty one (the
// USB request for an index that names no interface) would write
// "10-.network", whose empty Name= may match every interface.
TEST(NetworkInfoWrite, UsbLinkAndImpossibleNamesAreRefusedButTheSelectorIsEchoed)
{
    sandbox::Expect([] {
        sandbox::AddLink("usb0");
        sandbox::AddAddress("usb0", "10.0.0.5/24");
        // Names that would reach outside the networkd folder, match every
        // link, or hold bytes no unit name may.
        for (const char* name : {"usb0", "", "sixteen-letters0", "..", "../eth0", "eth*", "et h0", "eth\xff"}) {
            for (uint8_t dhcp : {0, 1}) {
                uint8_t dhcp_out = 0xAA;
                EXPECT_EQ(Write(name, dhcp, "192.168.1.10", "255.255.255.0", "192.168.1.1", 1, &dhcp_out), 0)
                    << "\"" << name << "\"";
                EXPECT_EQ(dhcp_out, dhcp);
            }
        }
        EXPECT_EQ(Read("usb0").address, "10.0.0.5");
        EXPECT_TRUE(testing_support::FolderNames(kNetworkFolder).empty());
    });
}

TEST(NetworkInfoWrite, FailuresReportAndWriteNoFile)
{
    struct Case {
        const char* name;
        const char* ifname;
        const char* report; // nullptr: refused without a report
    };
    const Case cases[] = {
        {"unknown interface", "nosuch0", "nosuch0: Could not set interface's IP address: "},
        {"overlong name", "eth0abcdefghijkl", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Expect([&] {
            sandbox::AddLink("eth0");
            sandbox::AddAddress("eth0", "10.0.0.5/24");
            sandbox::AddLink("eth0abcdefghijk");
            sandbox::AddAddress("eth0abcdefghijk", "10.1.0.5/24");
            testing::internal::CaptureStderr();
            EXPECT_EQ(Write(c.ifname, 0, "192.168.1.10", "255.255.255.0", "192.168.1.1"), 0);
            std::string errors = testing::internal::GetCapturedStderr();
            if (c.report) {
                EXPECT_THAT(errors, HasSubstr(c.report));
            } else {
                EXPECT_EQ(errors, "");
            }
            EXPECT_TRUE(testing_support::FolderNames(kNetworkFolder).empty());
            EXPECT_EQ(Read("eth0").address, "10.0.0.5");
            EXPECT_EQ(Read("eth0abcdefghijk").address, "10.1.0.5");
        });
    }
}

// What the kernel holds for eth0: its addresses and every route.
std::string KernelState()
{
    return sandbox::Output("ip -4 -o addr show dev eth0; ip -4 route show table all");
}

// Settings that would cut the device off are refused whole, with the
// reason in the log: nothing in the kernel changes and no file is written.
// (What is refused is the unit tests' table; one of its rows here.)
TEST(NetworkInfoWrite, SettingsThatCannotWorkAreRefusedWhole)
{
    sandbox::Expect([&] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        sandbox::AddRoute("default via 10.0.0.1 dev eth0");
        std::string before = KernelState();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Write("eth0", 0, "192.168.50.10", "255.255.255.0", "10.9.9.9"), 0);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("eth0: Refusing IPv4 settings: the gateway is outside the subnet\n"));
        EXPECT_EQ(KernelState(), before);
        EXPECT_TRUE(testing_support::FolderNames(kNetworkFolder).empty());
    });
}

// A gateway the kernel refuses (a blackhole route of link scope covers it: no
// unicast next hop) fails the last
// step: the address, netmask and default route that were there come back.
TEST(NetworkInfoWrite, FailureAfterTheFirstStepPutsTheOldSettingsBack)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        sandbox::AddRoute("default via 10.0.0.1 dev eth0");
        sandbox::AddRoute("blackhole 192.168.50.1/32 scope link");
        std::string before = KernelState();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Write("eth0", 0, "192.168.50.10", "255.255.255.0", "192.168.50.1"), 0);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("eth0: Could not add interface's route: "));
        EXPECT_EQ(KernelState(), before);
        EXPECT_EQ(Read("eth0"), (Settings{1, 0, "10.0.0.5", "255.255.255.0", "10.0.0.1"}));
        EXPECT_TRUE(testing_support::FolderNames(kNetworkFolder).empty());

        // Without an address before, none is left behind.
        sandbox::AddLink("eth1");
        testing::internal::CaptureStderr();
        uint8_t scratch = 0;
        EXPECT_EQ(kel_plt_SetNetworkInfo("eth1", 0, Ip("192.168.50.10"), Ip("255.255.255.0"), Ip("192.168.50.1"), 1,
                                         &scratch),
                  0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(sandbox::Output("ip -4 -o addr show dev eth1"), "");
    });
}

// When the address flags cannot be read, a static address must not be
// reported as dynamic: the read fails instead.
TEST(NetworkInfoRead, FailedAddressDumpFailsTheRead)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        testing::internal::CaptureStderr();
        // Room for exactly one more descriptor: the interface socket gets
        // it, the netlink socket of the address dump does not.
        int next = ::dup(0);
        ::close(next);
        rlimit before{};
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(next + 1);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        Settings settings = Read("eth0");
        std::string errors = testing::internal::GetCapturedStderr();
        ::setrlimit(RLIMIT_NOFILE, &before);
        EXPECT_EQ(settings.result, 0);
        EXPECT_EQ(settings.address, "0.0.0.0");
        EXPECT_THAT(errors, HasSubstr("netlink"));
        EXPECT_EQ(Read("eth0"), (Settings{1, 0, "10.0.0.5", "255.255.255.0", "0.0.0.0"}));
    });
}

// A writer killed mid-write leaves its hidden temporary file; the next write
// removes it, but never the file of a writer that is still at work.
TEST(NetworkInfoWrite, LeftoversOfKilledWritersAreRemovedButNotALiveWritersFile)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::MountTmpfs(kNetworkFolder);
        sandbox::WriteFile(std::string(kNetworkFolder) + "/.10-eth0.network.Xy12Ab", "half a fi");
        sandbox::WriteFile(std::string(kNetworkFolder) + "/.10-eth1.network.Zz99Zz", "another interface's");
        EXPECT_EQ(Write("eth0", 1, "0.0.0.0", "0.0.0.0", "0.0.0.0"), 1);
        EXPECT_EQ(testing_support::FolderNames(kNetworkFolder),
                  (std::vector<std::string>{".10-eth1.network.Zz99Zz", "10-eth0.network"}));

        // A live writer holds the folder while its temporary file exists.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t writer = ::fork();
        if (writer == 0) {
            int folder = ::open(kNetworkFolder, O_RDONLY | O_DIRECTORY);
            ::flock(folder, LOCK_EX);
            std::string temp = std::string(kNetworkFolder) + "/.10-eth0.network.live00";
            int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            (void)!::write(fd, "[Match]\nName=eth0\n", 18);
            ::close(fd);
            (void)!::write(ready[1], "x", 1);
            ::usleep(300'000);
            int renamed = ::rename(temp.c_str(), kEth0File);
            ::_exit(renamed == 0 ? 0 : 1);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(Write("eth0", 1, "0.0.0.0", "0.0.0.0", "0.0.0.0"), 1); // waits for the writer
        int status = 0;
        ::waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live writer's file was taken from it";
        EXPECT_EQ(sandbox::ReadFile(kEth0File), kDhcpText);
    });
}

TEST(NetworkInfoWrite, FileIsReplacedWhole)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::WriteFile(kEth0File, std::string(4000, '#') + "\n");
        struct stat before {};
        ASSERT_EQ(::stat(kEth0File, &before), 0);
        EXPECT_EQ(Write("eth0", 1, "0.0.0.0", "0.0.0.0", "0.0.0.0"), 1);
        EXPECT_EQ(sandbox::ReadFile(kEth0File), kDhcpText);
        struct stat after {};
        ASSERT_EQ(::stat(kEth0File, &after), 0);
        EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
        EXPECT_EQ(testing_support::FolderNames(kNetworkFolder), std::vector<std::string>{"10-eth0.network"});
    });
}

// A change that cannot be kept is not made: the live settings stay (or come
// back) as they were, so a client told "failed" finds the device where it was.
TEST(NetworkInfoWrite, UnwritableFileIsReportedAsFailureAndChangesNothing)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "10.0.0.5/24");
        sandbox::AddRoute("default via 10.0.0.1 dev eth0");
        std::string before = KernelState();
        sandbox::MountTmpfs(kNetworkFolder, "ro");
        for (uint8_t dhcp : {0, 1}) {
            SCOPED_TRACE(dhcp ? "DHCP" : "static");
            testing::internal::CaptureStderr();
            EXPECT_EQ(Write("eth0", dhcp, "192.168.1.10", "255.255.255.0", "192.168.1.1"), 0);
            EXPECT_THAT(testing::internal::GetCapturedStderr(),
                        HasSubstr("eth0: Could not write /etc/systemd/network/10-eth0.network: Read-only file system\n"));
            EXPECT_EQ(KernelState(), before);
        }
    });
}

TEST(NetworkInfoWrite, FullDiskKeepsTheOldFile)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        // Room for one page: the old file's.
        sandbox::MountTmpfs(kNetworkFolder, "size=4k");
        sandbox::WriteFile(kEth0File, kStaticText);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Write("eth0", 1, "0.0.0.0", "0.0.0.0", "0.0.0.0"), 0);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("No space left on device"));
        EXPECT_EQ(sandbox::ReadFile(kEth0File), kStaticText);
        EXPECT_EQ(testing_support::FolderNames(kNetworkFolder), std::vector<std::string>{"10-eth0.network"});
    });
}

} // namespace
