// The sandbox itself: its namespaces, its private files, and its refusals.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Sandbox, RefusesToActOutsideItsNamespaces)
{
    EXPECT_FALSE(sandbox::InSandbox());
    EXPECT_EXIT(sandbox::Shell("true"), testing::ExitedWithCode(126), "refusing to run a command outside a sandbox");
    EXPECT_EXIT(sandbox::WriteFile("/etc/sandbox-escape", "x"), testing::ExitedWithCode(126), "refusing");
    EXPECT_EXIT(sandbox::PeerHost peer, testing::ExitedWithCode(126), "refusing");
    EXPECT_FALSE(std::filesystem::exists("/etc/sandbox-escape"));
}

TEST(Sandbox, BodyRunsAsInitWithPrivateFiles)
{
    sandbox::Expect([] {
        EXPECT_TRUE(sandbox::InSandbox());
        EXPECT_EQ(::getpid(), 1);
        sandbox::WriteFile("/etc/systemd/network/sandbox-marker", "inside\n");
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/sandbox-marker"), "inside\n");
        EXPECT_EQ(sandbox::Output("ip -o link show | wc -l"), "1\n") << "only lo";
    });
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/network/sandbox-marker"));
}

TEST(Sandbox, ReportsHowTheBodyEnded)
{
    EXPECT_EQ(sandbox::Run([] { std::exit(3); }), 3 << 8);
    // A restart inside a child PID namespace ends only that namespace, its
    // init killed by SIGHUP: how a test sees a device reboot.
    int status = sandbox::Run([] {
        sandbox::RequireSandbox("restart");
        ::reboot(RB_AUTOBOOT);
        std::exit(4);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << sandbox::DescribeStatus(status);
}

TEST(Sandbox, PeerHostHoldsTheFarEndOfALink)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        sandbox::AddLink("eth0", peer, "host0", {.mac = "02:00:00:00:00:01", .up = true});
        peer.Must("ip addr add 192.168.77.1/24 dev host0");
        sandbox::AddAddress("eth0", "192.168.77.10/24");
        EXPECT_EQ(sandbox::Output("cat /sys/class/net/eth0/address"), "02:00:00:00:00:01\n");
        EXPECT_EQ(peer.Shell("ip -o addr show dev host0 | grep -q 192.168.77.1/24"), 0);
        EXPECT_NE(sandbox::Shell("ip link show host0 2>/dev/null"), 0) << "the far end is not here";
        EXPECT_EQ(peer.Run([] { return 7; }), 7);
    });
}

} // namespace
