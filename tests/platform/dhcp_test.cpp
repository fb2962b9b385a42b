// The DHCP client identifier in /etc/dhcp/<if>.conf, written by the real
// library and read by the real ISC DHCP client talking to a real DHCP
// server (dnsmasq) on a peer host.
#include "folder.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kConfig = "/etc/dhcp/eth0.conf";
// Three bytes. The rewritten file shows them as 00:01:AB:0C: a 00 prefix, then each byte as two
// uppercase hex digits joined by colons.
const std::vector<uint8_t> kIdentifier = {0x01, 0xAB, 0x0C};

TEST(DhcpClientIdFile, RewrittenInOneStepWithNothingLeftBehind)
{
    sandbox::Expect([] {
        sandbox::MountTmpfs("/etc/dhcp");
        sandbox::WriteFile(kConfig, "interface \"eth0\" {\n  send dhcp-client-identifier 00:99;\n}\n");
        // Despite its name, this lambda returns the file's permission bits. After the rewrite they
        // must be 0644.
        auto inode = [] { return std::filesystem::status(kConfig).permissions(); };
        // Returns 1 on success. Only the send line inside the interface block changes.
        EXPECT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", kIdentifier.data(), 3), 1);
        EXPECT_EQ(sandbox::ReadFile(kConfig),
                  "interface \"eth0\" {\n  send dhcp-client-identifier 00:01:AB:0C;\n}\n");
        EXPECT_EQ(inode(), std::filesystem::perms(0644));
        // eth0.conf is the only entry left, so any temporary file was renamed over it or removed.
        EXPECT_EQ(testing_support::FolderNames("/etc/dhcp"), std::vector<std::string>{"eth0.conf"});
        // A null identifier with length 0 removes the send line but keeps the block.
        EXPECT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", nullptr, 0), 1);
        EXPECT_EQ(sandbox::ReadFile(kConfig), "interface \"eth0\" {\n}\n");
        // Removal follows the null pointer, not the length. A non-null pointer with length 0 still
        // writes the line with only the 00: prefix.
        EXPECT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", kIdentifier.data(), 0), 1);
        EXPECT_EQ(sandbox::ReadFile(kConfig), "interface \"eth0\" {\n  send dhcp-client-identifier 00:;\n}\n");
    });
}

TEST(DhcpClientIdFile, RefusalsLeaveTheFileAlone)
{
    struct Case {
        const char* name;
        const char* ifname;
        int length;
        const char* line;
    };
    // 41 is one byte over the 40-byte limit. "eth0abcdefghijkl" is 16 characters, longer than
    // IFNAMSIZ allows. "../eth0" would put the file outside /etc/dhcp.
    const Case cases[] = {
        {"no configuration", "eth1", 3, "<3>Set DHCP client ID: Could not find the file \"/etc/dhcp/eth1.conf\"\n"},
        {"identifier over 40 bytes", "eth0", 41, "<3>Set DHCP client ID: the identifier is longer than 40 bytes\n"},
        {"overlong name", "eth0abcdefghijkl", 3, "<3>Set DHCP client ID: not an interface name\n"},
        {"a name that leaves the folder", "../eth0", 3, "<3>Set DHCP client ID: not an interface name\n"},
    };
    sandbox::Expect([&] {
        sandbox::MountTmpfs("/etc/dhcp");
        const std::string text = "interface \"eth0\" {\n}\n";
        sandbox::WriteFile(kConfig, text);
        // 41 bytes covers the longest length any case passes.
        std::vector<uint8_t> long_identifier(41, 0x11);
        for (const Case& c : cases) {
            testing::internal::CaptureStderr();
            // Each refusal returns 0 and prints one stderr line with the <3> error-level prefix.
            // The file and folder must be unchanged.
            EXPECT_EQ(kel_plt_SetInterfaceDhcpClientId(c.ifname, long_identifier.data(), c.length), 0) << c.name;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
            EXPECT_EQ(sandbox::ReadFile(kConfig), text) << c.name;
            EXPECT_EQ(testing_support::FolderNames("/etc/dhcp"), std::vector<std::string>{"eth0.conf"}) << c.name;
        }
        // A folder the temporary file cannot be made in.
        sandbox::Must("mount -o remount,ro /etc/dhcp");
        // The remount makes the temporary file impossible to create, so this failure happens
        // before any rename.
        testing::internal::CaptureStderr();
        EXPECT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", kIdentifier.data(), 3), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "<3>Set DHCP client ID: Could not create temporary file\n");
        EXPECT_EQ(sandbox::ReadFile(kConfig), text);
    });
}

// The real consumers: dhclient reads the file the library wrote and sends
// the identifier; dnsmasq on the peer host records it with the lease.
TEST(DhcpClientIdFile, TheRealClientSendsItAndGetsItsLease)
{
    sandbox::Expect([] {
        sandbox::PeerHost server;
        // eth0 here is joined to host0 on the peer host, where the DHCP server listens.
        sandbox::AddLink("eth0", server, "host0", {.mac = "02:00:00:00:00:01", .up = true});
        server.Must("ip addr add 192.168.90.1/24 dev host0");
        // --port=0 turns off dnsmasq's DNS service, leaving only DHCP. The range offers eleven
        // addresses with one-hour leases.
        server.Must("dnsmasq --interface=host0 --bind-interfaces --port=0 --no-resolv --no-hosts --log-dhcp "
                    "--dhcp-range=192.168.90.50,192.168.90.60,1h --dhcp-leasefile=/tmp/dnsmasq.leases "
                    "--log-facility=/tmp/dnsmasq.log --pid-file=/tmp/dnsmasq.pid");
        sandbox::MountTmpfs("/etc/dhcp");
        sandbox::WriteFile(kConfig, "interface \"eth0\" {\n  request subnet-mask, routers;\n}\n");
        ASSERT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", kIdentifier.data(), 3), 1);

        // dhclient -1 tries once and exits non-zero without a lease, so a failed exchange shows as
        // a non-zero status, not a hang. Its stderr is appended to the log printed on failure.
        auto lease = [] {
            return sandbox::Shell("dhclient -1 -4 -cf /etc/dhcp/eth0.conf -lf /tmp/dhclient.leases "
                                  "-pf /tmp/dhclient.pid eth0 2>>/tmp/dhclient.log");
        };
        ASSERT_EQ(lease(), 0) << sandbox::ReadFile("/tmp/dhclient.log").value_or("");
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.168.90."));
        // The lease file is polled for up to 5 seconds instead of read once. dnsmasq writes the
        // identifier in lowercase hex.
        EXPECT_TRUE(sandbox::WaitFor(
            [] { return sandbox::ReadFile("/tmp/dnsmasq.leases").value_or("").find("00:01:ab:0c") != std::string::npos; },
            5s))
            << sandbox::ReadFile("/tmp/dnsmasq.leases").value_or("(no leases)");

        // Without the identifier the client identifies itself by its MAC.
        sandbox::Shell("dhclient -r -cf /etc/dhcp/eth0.conf -lf /tmp/dhclient.leases -pf /tmp/dhclient.pid eth0 "
                       "2>>/tmp/dhclient.log");
        // The server is killed and its lease file removed, so the check below sees only the new
        // lease.
        server.Shell("kill $(cat /tmp/dnsmasq.pid); rm -f /tmp/dnsmasq.leases");
        server.Must("dnsmasq --interface=host0 --bind-interfaces --port=0 --no-resolv --no-hosts --log-dhcp "
                    "--dhcp-range=192.168.90.50,192.168.90.60,1h --dhcp-leasefile=/tmp/dnsmasq.leases "
                    "--log-facility=/tmp/dnsmasq.log --pid-file=/tmp/dnsmasq.pid");
        ASSERT_EQ(kel_plt_SetInterfaceDhcpClientId("eth0", nullptr, 0), 1);
        ASSERT_EQ(lease(), 0) << sandbox::ReadFile("/tmp/dhclient.log").value_or("");
        // Waits for any lease, so the absence check that follows is not made on an empty file.
        EXPECT_TRUE(sandbox::WaitFor([] { return !sandbox::ReadFile("/tmp/dnsmasq.leases").value_or("").empty(); }, 5s));
        EXPECT_THAT(sandbox::ReadFile("/tmp/dnsmasq.leases").value_or(""), Not(HasSubstr("00:01:ab:0c")));
        // -x stops the client without releasing the lease.
        sandbox::Shell("dhclient -x -pf /tmp/dhclient.pid 2>/dev/null");
        server.Shell("kill $(cat /tmp/dnsmasq.pid)");
    });
}

} // namespace
