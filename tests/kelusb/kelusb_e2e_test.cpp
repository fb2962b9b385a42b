// kelusb end to end: the real daemon on a device sandbox, a FunctionFS
// stand-in at /dev/ffs-kel, and the test as the USB host.
#include "device.h"
#include "functionfs.h"
#include "private_dev.h"
#include "hex.h"
#include "kelusb_client.h"
#include "usb_host.h"
#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::Hex;

// The daemon's output file. Device and the tests read it back through Daemon::Log.
constexpr const char* kLog = "/tmp/kelusb.log";

// The host's transfers, carried by the stand-in.

[[maybe_unused]] size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // The search resumes one past each match, so overlapping occurrences count: "aa" in "aaa"
    // gives 2. Only the emulator branch below calls this, hence maybe_unused.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A device with eth0 (static, with a gateway) and eth1 (leased), identity
// files, /boot, the stand-in, and kelusb serving it.
class Device {
public:
    // prefix is put before the command, so a wrapper can run the daemon.
    // RestartThatFailsEndsWithAnError uses setpriv this way.
    explicit Device(const std::string& prefix = "")
    {
        testing_support::AddInterface({.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24",
                                       .gateway = "192.168.77.1"});
        testing_support::AddInterface(
            {.name = "eth1", .mac = "02:00:00:00:00:02", .cidr = "192.168.88.10/24", .lease = 3600});
        testing_support::WriteIdentity(testing_support::kDemoBoardInfo, testing_support::kDemoImageInfoWithBuild);
        testing_support::MakeBootImages();
        // The FunctionFS tree exists before the daemon starts. The constructor then waits up to 10
        // s each for it to become active and for the bulk loop to log that it starts. On a timeout
        // it records a failure with the log but still returns.
        ffs_ = std::make_unique<sandbox::FunctionFs>();
        daemon_ = std::make_unique<sandbox::Daemon>(prefix + KELUSB_COMMAND, kLog);
        EXPECT_TRUE(ffs_->WaitActive(10s)) << daemon_->Log();
        EXPECT_TRUE(sandbox::WaitFor([&] { return Log().find("KEL Bulk EP: starts\n") != std::string::npos; }, 10s))
            << Log();
    }

    // Both accessors dereference members that the constructor always sets.
    sandbox::FunctionFs& ffs() { return *ffs_; }
    sandbox::Daemon& daemon() { return *daemon_; }
    std::string Log() const { return daemon_->Log(); }

private:
    // Members are destroyed in reverse order of declaration, so daemon_ goes before ffs_.
    std::unique_ptr<sandbox::FunctionFs> ffs_;
    std::unique_ptr<sandbox::Daemon> daemon_;
};

// Turns a brace list of bytes into a vector, as the Exchange call below needs.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// Whether process `pid` has a handler of its own for SIGTERM.
bool CatchesSigterm(pid_t pid)
{
    // SigCgt in /proc/PID/status is a hex mask in which bit n-1 stands for signal n. A
    // non-positive pid, an unreadable file or a missing field gives false.
    auto status = pid > 0 ? sandbox::ReadFile("/proc/" + std::to_string(pid) + "/status") : std::nullopt;
    size_t at = status ? status->find("SigCgt:\t") : std::string::npos;
    if (at == std::string::npos)
        return false;
    // The offset 8 skips "SigCgt:" (7 characters) and its tab.
    unsigned long long caught = std::strtoull(status->c_str() + at + 8, nullptr, 16);
    // SIGTERM is 15, so this tests bit 14, the value 0x4000.
    return (caught >> (SIGTERM - 1)) & 1;
}

TEST(KelUsb, WaitsForFunctionFsThenHandsOverItsBlocksAndDetaches)
{
    sandbox::Expect([] {
        sandbox::PrivateDev();
        sandbox::Daemon daemon(KELUSB_COMMAND, kLog);
        // Nothing to serve yet: the daemon waits, silently.
        EXPECT_FALSE(sandbox::WaitFor([&] { return !daemon.Log().empty(); }, 1500ms));
        EXPECT_FALSE(daemon.Wait(0ms).has_value());
        sandbox::FunctionFs ffs;
        ASSERT_TRUE(ffs.WaitActive(10s));
        auto history = ffs.Snapshot();
        // The descriptor and string blocks the daemon wrote are compared byte for byte with the
        // expected hex.
        EXPECT_EQ(Hex(history.descriptors),
                  "03 00 00 00 42 00 00 00 03 00 00 00 03 00 00 00 03 00 00 00 "
                  "09 04 00 00 02 FF FF FF 01 07 05 83 02 00 00 00 07 05 02 02 00 00 00 "
                  "09 04 00 00 02 FF FF FF 01 07 05 83 02 00 02 00 07 05 02 02 00 02 00");
        EXPECT_EQ(Hex(history.strings), "02 00 00 00 19 00 00 00 01 00 00 00 01 00 00 00 09 04 6B 65 6C 75 73 62 00");
        EXPECT_EQ(history.setup_writes.size(), 2u) << "one write for each block";
        // Counts only the two bulk opens, ep2 read-only and ep1 write-only, and waits until both
        // have happened.
        ASSERT_TRUE(ffs.WaitUntil(
            [](const sandbox::FunctionFs::History& h) {
                int bulk = 0;
                for (const auto& call : h.calls)
                    if (call.kind == sandbox::FunctionFs::FileCall::kOpen &&
                        ((call.path.ends_with("/ep2") && (call.flags & O_ACCMODE) == O_RDONLY) ||
                         (call.path.ends_with("/ep1") && (call.flags & O_ACCMODE) == O_WRONLY)))
                        ++bulk;
                return bulk == 2;
            },
            10s));
        // Both endpoint threads say that they start, in either order.
        EXPECT_TRUE(sandbox::WaitFor(
            [&] {
                std::string log = daemon.Log();
                return log.find("<6>Control EP: starts\n") != std::string::npos &&
                       log.find("<6>KEL Bulk EP: starts\n") != std::string::npos;
            },
            5s))
            << daemon.Log();
        EXPECT_THAT(daemon.Log(), HasSubstr("<7>KEL Bulk EP: starting\n"));
        // Detached, and still running: the namespace's init follows it.
        EXPECT_FALSE(daemon.Wait(0ms).has_value());
    });
}

TEST(KelUsb, AnswersEveryCommandFromTheHost)
{
    sandbox::Expect([] {
        Device device;
        testing_support::StandInTransport transport(device.ffs());
        kelusb::Client host(transport);
        EXPECT_EQ(host.PlatformVersion(), (std::array<uint8_t, 3>{2, 10, 3}));
        EXPECT_EQ(host.PlatformVersionEx(), (std::array<uint8_t, 4>{2, 10, 3, 0}));
        EXPECT_EQ(host.BootloaderVersion(), (std::array<uint8_t, 3>{1, 4, 2}));
        EXPECT_EQ(host.SerialNumber(), "020000000001");
        EXPECT_EQ(host.InterfaceCount(), 2);
        EXPECT_EQ(host.InterfaceName(0), "eth0");
        EXPECT_EQ(host.InterfaceName(1), "eth1");
        // An index past the last interface gives an empty name rather than an error.
        EXPECT_EQ(host.InterfaceName(2), "");
        auto eth0 = host.GetNetworkInfo(0);
        ASSERT_TRUE(eth0);
        EXPECT_FALSE(eth0->dhcp);
        EXPECT_EQ(eth0->address, inet_addr("192.168.77.10"));
        EXPECT_EQ(eth0->netmask, inet_addr("255.255.255.0"));
        EXPECT_EQ(eth0->gateway, inet_addr("192.168.77.1"));
        auto eth1 = host.GetNetworkInfo(1);
        ASSERT_TRUE(eth1);
        EXPECT_TRUE(eth1->dhcp);
        EXPECT_EQ(host.DeviceInfo(), "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n");
        // Checks that the second full read gives the same text as the first.
        EXPECT_EQ(host.DeviceInfo(), "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n")
            << "a second whole read works as the first";

        kelusb::NetworkInfo settings{false, inet_addr("192.168.88.20"), inet_addr("255.255.255.0"),
                                     inet_addr("192.168.88.1")};
        // Static settings for eth1: the address then shows up on the link, and a networkd file is
        // written for it.
        EXPECT_EQ(host.SetNetworkInfo(1, settings), 0);
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth1"), HasSubstr("inet 192.168.88.20/24 "));
        EXPECT_TRUE(sandbox::ReadFile("/etc/systemd/network/10-eth1.network").has_value());

        EXPECT_TRUE(host.RecoveryMode());
        // The recovery request points /boot/zImage at the recovery image.
        EXPECT_EQ(sandbox::Output("readlink /boot/zImage"), "zImage-recovery\n");

        // Command 7 is not one the client sends by name. The daemon answers with the two bytes
        // checked below and keeps running.
        auto unsupported = host.Exchange(Bytes({7}));
        ASSERT_TRUE(unsupported);
        EXPECT_EQ(Hex(*unsupported), "80 07");
        EXPECT_FALSE(device.daemon().Wait(0ms).has_value());
    });
}

TEST(KelUsb, ControlEventsAreDrainedAndNeverAnswered)
{
    sandbox::Expect([] {
        Device device;
        auto& ffs = device.ffs();
        // Each wait for an empty queue shows the daemon read the events. The vendor setup request
        // is consumed the same way, and the empty control_writes shows none got a reply.
        for (uint8_t event : {FUNCTIONFS_BIND, FUNCTIONFS_ENABLE, FUNCTIONFS_SUSPEND, FUNCTIONFS_RESUME})
            ffs.QueueEvent(event);
        EXPECT_TRUE(sandbox::WaitFor([&] { return ffs.QueuedEvents() == 0; }, 5s));
        ffs.QueueSetup({.request_type = 0xC0, .request = 1, .length = 4}); // vendor, device to host
        EXPECT_TRUE(sandbox::WaitFor([&] { return ffs.QueuedEvents() == 0; }, 5s));
        ffs.QueueEvent(FUNCTIONFS_DISABLE);
        ffs.QueueEvent(FUNCTIONFS_UNBIND);
        EXPECT_TRUE(sandbox::WaitFor([&] { return ffs.QueuedEvents() == 0; }, 5s));
        EXPECT_TRUE(ffs.Snapshot().control_writes.empty()) << "nothing is written to ep0 after the strings";
        // The bulk side is unaffected.
        testing_support::StandInTransport transport(ffs);
        EXPECT_EQ(kelusb::Client(transport).InterfaceCount(), 2);
    });
}

TEST(KelUsb, HostThatGoesAwayIsServedAgainWhenItReturns)
{
    sandbox::Expect([] {
        Device device;
        auto& ffs = device.ffs();
        testing_support::StandInTransport transport(ffs);
        kelusb::Client host(transport);
        EXPECT_EQ(host.InterfaceCount(), 2);
        ffs.Disconnect();
        // After the disconnect, the daemon's shutdown attempts fail. Waiting for at least three
        // shows it retries instead of exiting.
        EXPECT_TRUE(ffs.WaitUntil([](const auto& h) { return h.shutdown_failures >= 3; }, 5s));
        ffs.Reconnect();
        EXPECT_EQ(host.InterfaceCount(), 2);
        EXPECT_FALSE(device.daemon().Wait(0ms).has_value());
        std::string log = device.Log();
        EXPECT_THAT(log, Not(HasSubstr("error =")));
        EXPECT_THAT(log, Not(HasSubstr("ends")));
        // Retried at a calm pace, not in a tight loop.
        EXPECT_LT(ffs.Snapshot().shutdown_failures, 200u);
    });
}

// An I/O error on a bulk endpoint is reported and its FIFO flushed, as
// before; then the endpoint files are opened again and the next request is
// answered: the channel does not stay dead behind a healthy-looking daemon.
TEST(KelUsb, BulkReadErrorReopensTheBulkEndpoints)
{
    sandbox::Expect([] {
        Device device;
        auto& ffs = device.ffs();
        // Sets a FIFO count of 3 on bulk-in, so the error path finds unclaimed bytes to report and
        // flush.
        ffs.SetFifoStatus(sandbox::FunctionFs::kBulkIn, 3);
        ffs.FailNextRead(EIO);
        ASSERT_TRUE(
            sandbox::WaitFor([&] { return device.Log().find("KEL Bulk EP: opened again\n") != std::string::npos; }, 10s))
            << device.Log();
        EXPECT_THAT(device.Log(), Not(HasSubstr("KEL Bulk EP: ends\n")));
        std::string log = device.Log();
        // 5 is the value of EIO on Linux, the error queued just above.
        EXPECT_THAT(log, HasSubstr("<4><kel out>: out: error = 5"));
        auto history = ffs.Snapshot();
        std::vector<std::string> ioctls;
        // Each ioctl is summarized as the endpoint's file name and its kind, for example
        // "ep1:flush".
        for (const auto& call : history.calls)
            if (call.kind == sandbox::FunctionFs::FileCall::kIoctl)
                ioctls.push_back(call.path.substr(call.path.rfind('/') + 1) + ":" +
                                 (call.request == FUNCTIONFS_FIFO_STATUS  ? "status"
                                  : call.request == FUNCTIONFS_FIFO_FLUSH ? "flush"
                                                                          : "other"));
#ifdef KEL_UNDER_EMULATOR
        // qemu-user forwards no FunctionFS ioctl: each query fails there.
        EXPECT_TRUE(ioctls.empty());
        // Under qemu-user the status query fails on both endpoints, so the error is logged twice.
        EXPECT_EQ(Count(log, "<3>KEL Bulk EP: get fifo status"), 2u);
#else
        // Status is asked on ep2 and then on ep1. Only ep1, the bulk-in endpoint holding the 3
        // bytes, is flushed.
        EXPECT_EQ(ioctls, (std::vector<std::string>{"ep2:status", "ep1:status", "ep1:flush"}));
        EXPECT_THAT(log, HasSubstr("<4>KEL Bulk EP: unclaimed = 3\n"));
#endif
        // The control loop goes on draining events; the daemon stays up,
        // and the reopened endpoints serve the host.
        ffs.QueueEvent(FUNCTIONFS_ENABLE);
        EXPECT_TRUE(sandbox::WaitFor([&] { return ffs.QueuedEvents() == 0; }, 5s));
        EXPECT_FALSE(device.daemon().Wait(0ms).has_value());
        testing_support::StandInTransport transport(ffs);
        kelusb::Client host(transport);
        EXPECT_EQ(host.InterfaceCount(), 2);
    });
}

TEST(KelUsb, RebootAnswersFirstThenRestarts)
{
    sandbox::Expect([] {
        Device device;
        auto& ffs = device.ffs();
        testing_support::StandInTransport transport(ffs);
        kelusb::Client host(transport);
        EXPECT_TRUE(host.Reboot());
        auto status = device.daemon().Wait(10s);
        ASSERT_TRUE(status.has_value());
        // The reply comes before the restart; the daemon then ends by SIGHUP, not by a normal
        // exit.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << sandbox::DescribeStatus(*status);
        std::string log = device.Log();
        size_t bulk_ends = log.find("<6>KEL Bulk EP: ends\n");
        size_t control_ends = log.find("<6>Control EP: ends\n");
        size_t joined = log.find("<6>KEL Bulk EP: joined\n");
        ASSERT_NE(bulk_ends, std::string::npos) << log;
        ASSERT_NE(control_ends, std::string::npos) << log;
        ASSERT_NE(joined, std::string::npos) << log;
        // Both loops end before the join, and the join line is the last thing in the log.
        EXPECT_LT(bulk_ends, joined);
        EXPECT_LT(control_ends, joined);
        EXPECT_EQ(log.substr(joined), "<6>KEL Bulk EP: joined\n") << "the restart follows the join";
    });
}

// A stop by signal ends both loops (the bulk loop is cancelled in its wait
// for a transfer), then the daemon, with 0 and no restart; so does one that
// comes while it still waits for FunctionFS.
TEST(KelUsb, StopSignalsEndBothLoopsCleanly)
{
    // Each stop signal gets a fresh sandbox and Device. The daemon must exit with 0, log both
    // loops ending and not restart.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        sandbox::Expect([signal] {
            Device device;
            device.daemon().Signal(signal);
            auto status = device.daemon().Wait(10s);
            ASSERT_TRUE(status.has_value()) << device.Log();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sandbox::DescribeStatus(*status);
            std::string log = device.Log();
            EXPECT_THAT(log, HasSubstr("<6>Control EP: ends\n"));
            EXPECT_THAT(log, HasSubstr("<6>KEL Bulk EP: joined\n"));
            EXPECT_THAT(log, Not(HasSubstr("Restart")));
        });
    }
#ifdef KEL_UNDER_EMULATOR
    // The emulator catches every signal itself from its start: there is no
    // sign of when the program's own handler is in place.
    return;
#endif
    sandbox::Expect([] {
        sandbox::Daemon daemon(KELUSB_COMMAND, kLog);
        // Into its wait for /dev/ffs-kel: its handler for SIGTERM is in place.
        ASSERT_TRUE(sandbox::WaitFor([&] { return CatchesSigterm(daemon.ProgramPid()); }, 10s));
        daemon.Signal(SIGTERM);
        auto status = daemon.Wait(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sandbox::DescribeStatus(*status);
        // Stopped while still waiting for FunctionFS, the daemon writes nothing to its log.
        EXPECT_EQ(daemon.Log(), "");
    });
}

TEST(KelUsb, RestartThatFailsEndsWithAnError)
{
    sandbox::Expect([] {
        // setpriv removes sys_boot from the bounding set, so the restart after the reboot request
        // fails. The daemon then exits with 1 and logs the failure right after the join.
        Device device("setpriv --bounding-set -sys_boot ");
        testing_support::StandInTransport transport(device.ffs());
        EXPECT_TRUE(kelusb::Client(transport).Reboot());
        auto status = device.daemon().Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << sandbox::DescribeStatus(*status);
        EXPECT_THAT(device.Log(), HasSubstr("<6>KEL Bulk EP: joined\n<2>Restart failed. Error 1"));
    });
}

} // namespace
