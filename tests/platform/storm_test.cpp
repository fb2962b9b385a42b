// SIGKILL storms: a writer rewrites a file (or the boot link) again and
// again, and is killed at a random moment. After every kill the file must
// hold one complete version, old or new, never a part or nothing; the
// temporary name that the kill left behind must be gone after the next
// write, so that leftovers never pile up.
//
// KEL_STORM_TRIALS sets the kills per writer (40 by default), KEL_STORM_SEED
// the random sequence (printed, so that a failure can be replayed).
#include "boot_link.h"
#include "device.h"
#include "folder.h"
#include "ipv4.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int Trials()
{
    const char* text = std::getenv("KEL_STORM_TRIALS");
    return text ? std::max(1, std::atoi(text)) : 40;
}

unsigned Seed()
{
    const char* text = std::getenv("KEL_STORM_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : static_cast<unsigned>(std::time(nullptr));
}

// What a storm rewrites, and how it tells a complete version.
struct Target {
    std::string folder;
    std::function<void(unsigned)> write;                   // the n-th write of a writer's loop
    std::function<std::optional<std::string>()> read;      // the file or link now; nothing when missing
    std::vector<std::string> versions;                     // every complete content
};

// Names starting with a dot: the writers' temporary names.
std::vector<std::string> Hidden(const std::string& folder)
{
    std::vector<std::string> hidden;
    for (const std::string& name : testing_support::FolderNames(folder))
        if (name.front() == '.')
            hidden.push_back(name);
    return hidden;
}

std::string Describe(const std::optional<std::string>& content)
{
    return content ? "\"" + *content + "\"" : "missing";
}

// Runs the storm on `target` and reports it in one line.
void Storm(const char* name, const Target& target)
{
    const int trials = Trials();
    const unsigned seed = Seed();
    std::mt19937 random(seed);

    // One write's time sets the range of the kill moments: a few writes, so
    // that a kill falls on every phase of one.
    auto start = Clock::now();
    for (unsigned n = 0; n < 20; ++n)
        target.write(n);
    auto write_time = (Clock::now() - start) / 20;
    std::uniform_int_distribution<long long> delay_ns(0, std::chrono::nanoseconds(write_time * 4).count());

    int mid_write = 0;
    for (int trial = 0; trial < trials; ++trial) {
        // The kill's moment counts from the writer's first write.
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(started[0]);
            (void)!::write(started[1], "w", 1);
            for (unsigned n = static_cast<unsigned>(trial);; ++n)
                target.write(n);
        }
        ::close(started[1]);
        char byte;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        std::chrono::nanoseconds delay(delay_ns(random));
        timespec pause{static_cast<time_t>(delay.count() / 1'000'000'000), static_cast<long>(delay.count() % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << sandbox::DescribeStatus(status);

        auto content = target.read();
        ASSERT_TRUE(content && std::find(target.versions.begin(), target.versions.end(), *content) !=
                                   target.versions.end())
            << name << ", trial " << trial << " (KEL_STORM_SEED=" << seed << "): " << Describe(content);
        // Each write clears what earlier ones left: at most the last kill's name.
        auto hidden = Hidden(target.folder);
        ASSERT_LE(hidden.size(), 1u) << name << ", trial " << trial << ": leftovers pile up: " << hidden.front()
                                     << " ...";
        mid_write += hidden.empty() ? 0 : 1;
    }

    target.write(0);
    auto left = Hidden(target.folder);
    EXPECT_TRUE(left.empty()) << name << ": the last write left " << left.front();
    std::printf("%s: %d kills (seed %u, one write %lld us), %d of them mid-write, 0 incomplete; leftovers after the "
                "next write: %zu\n",
                name, trials, seed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(write_time).count()),
                mid_write, left.size());
}

constexpr const char* kNetworkFile = "/etc/systemd/network/10-eth0.network";

TEST(SigkillStorm, NetworkFileRewrites)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::MountTmpfs("/etc/systemd/network");
        const std::string old_text = "[Match]\nName=eth0\n\n[Network]\nDHCP=v4\n# as the image shipped it\n";
        sandbox::WriteFile(kNetworkFile, old_text);
        using testing_support::Ip;
        Storm("network file", {
            .folder = "/etc/systemd/network",
            .write =
                [](unsigned n) {
                    uint8_t dhcp_out = 0;
                    if (n % 2 == 0)
                        kel_plt_SetNetworkInfo("eth0", 1, 0, 0, 0, 1, &dhcp_out);
                    else
                        kel_plt_SetNetworkInfo("eth0", 0, Ip("192.168.1.10"), Ip("255.255.255.0"),
                                               Ip("192.168.1.1"), 1, &dhcp_out);
                },
            .read = [] { return sandbox::ReadFile(kNetworkFile); },
            .versions = {old_text, "[Match]\nName=eth0\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n",
                         "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n"},
        });
    });
}

TEST(SigkillStorm, BootLinkSwitches)
{
    sandbox::Expect([] {
        testing_support::MakeBootImages();
        Storm("boot link", {
            .folder = "/boot",
            .write = [](unsigned n) { kel_plt_ToggleMode(static_cast<int>(n % 2)); },
            .read = []() -> std::optional<std::string> {
                std::string text = testing_support::BootLinkText();
                return text.empty() ? std::nullopt : std::optional(text);
            },
            .versions = {"zImage-recovery", testing_support::ReleaseImage()},
        });
    });
}

TEST(SigkillStorm, DhcpClientFileRewrites)
{
    sandbox::Expect([] {
        constexpr const char* kConfig = "/etc/dhcp/eth0.conf";
        sandbox::MountTmpfs("/etc/dhcp");
        const std::string plain = "interface \"eth0\" {\n  request subnet-mask, routers;\n}\n";
        sandbox::WriteFile(kConfig, plain);
        static const uint8_t kIdentifier[] = {0x01, 0xAB, 0x0C};
        Storm("DHCP client file", {
            .folder = "/etc/dhcp",
            .write =
                [](unsigned n) {
                    kel_plt_SetInterfaceDhcpClientId("eth0", n % 2 ? kIdentifier : nullptr, sizeof kIdentifier);
                },
            .read = [&] { return sandbox::ReadFile(kConfig); },
            .versions = {plain,
                         "interface \"eth0\" {\n  send dhcp-client-identifier 00:01:AB:0C;\n  request subnet-mask, "
                         "routers;\n}\n"},
        });
    });
}

} // namespace
