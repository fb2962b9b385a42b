// The sandbox itself: its namespaces, its private files, and its refusals.
#include "sandbox.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Makes unshare() fail with EPERM in this process and its children.
bool DenyUnshare()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether DenyUnshare() works here (an emulator may not pass filters on).
bool CanDenyUnshare()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(DenyUnshare() && ::unshare(CLONE_NEWUTS) != 0 && errno == EPERM ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

// Every failure in a body ends the sandbox with status 1: the test's own
// assertions as well as a failed step of the rig. (Their messages go to
// /dev/null here; this test's output stays its own.)
TEST(Sandbox, AnyFailureInTheBodyEndsItWithStatusOne)
{
    EXPECT_EQ(sandbox::Run([] {}), 0);
    EXPECT_EQ(sandbox::Run([] {
                  std::freopen("/dev/null", "w", stdout);
                  EXPECT_EQ(1, 2);
              }),
              1 << 8);
    EXPECT_EQ(sandbox::Run([] {
                  std::freopen("/dev/null", "w", stdout);
                  sandbox::Must("exit 3");
              }),
              1 << 8);
}

TEST(Sandbox, FailedStepFailsTheRunningTest)
{
    EXPECT_NONFATAL_FAILURE(sandbox::Fail() << "step " << 7 << " failed", "step 7 failed");
}

// Without a test framework (a fuzz target, a demo) a failed step ends the
// process there and then.
TEST(Sandbox, FailedStepEndsTheProcessWithoutATestFramework)
{
    int status = sandbox::Run([] {
        sandbox::SetFailureHandler(nullptr);
        sandbox::Fail() << "no test to fail";
        std::exit(7);
    });
    EXPECT_EQ(status, 1 << 8) << sandbox::DescribeStatus(status);
}

// A write that did not reach the file system is a failure, also when it
// fails only as the file is closed (a full file system here).
TEST(Sandbox, WriteFileReportsWhatWasNotWritten)
{
    sandbox::Expect([] {
        static std::vector<std::string> failures;
        sandbox::MountTmpfs("/tmp/small", "size=4k");
        sandbox::WriteFile("/tmp/small/filler", std::string(4096, 'x'));
        sandbox::FailureHandler previous = sandbox::SetFailureHandler([](const std::string& message) {
            failures.push_back(message);
            sandbox::NoteFailure();
        });
        sandbox::WriteFile("/tmp/small/more", "y");
        sandbox::SetFailureHandler(previous);
        EXPECT_EQ(failures, std::vector<std::string>{"could not write /tmp/small/more"});
        std::exit(failures.size() == 1 ? 0 : 1); // the failure was this test's to expect
    });
}

// A program that makes itself the sandbox (a fuzz target) keeps what it
// writes in the folders it passes through, and nothing else; the process
// left outside passes SIGTERM on and ends as the program ends.
TEST(Sandbox, EnteredProgramKeepsOnlyWhatItPassesThrough)
{
    // In a sandbox of its own, so that even a fault here touches nothing of this machine.
    sandbox::Expect([] {
        std::filesystem::create_directories("/tmp/kept");
        pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            if (::chdir("/tmp/kept") != 0)
                ::_exit(2);
            sandbox::Enter({"/tmp/kept", "/etc", "/"});
            bool inside = sandbox::InSandbox() && ::getpid() == 1;
            sandbox::WriteFile("/etc/kel-entered", "private\n");
            sandbox::WriteFile("relative", "in the working folder\n");
            struct sigaction stop {};
            stop.sa_handler = [](int) { ::_exit(42); };
            ::sigaction(SIGTERM, &stop, nullptr);
            sandbox::WriteFile("/tmp/kept/found", inside ? "inside\n" : "outside\n");
            for (;;)
                ::pause();
        }
        EXPECT_TRUE(sandbox::WaitFor([] { return std::filesystem::exists("/tmp/kept/found"); }, 10s));
        EXPECT_EQ(sandbox::ReadFile("/tmp/kept/found"), "inside\n");
        EXPECT_EQ(sandbox::ReadFile("/tmp/kept/relative"), "in the working folder\n");
        EXPECT_FALSE(std::filesystem::exists("/etc/kel-entered")) << "the device's folders never pass through";
        ::kill(program, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << sandbox::DescribeStatus(status);
    });
}

// A daemon whose namespace never started has no init to kill; ending it
// must not reach the other processes of the sandbox.
TEST(Sandbox, DaemonThatNeverStartedEndsNothingElse)
{
    if (!CanDenyUnshare())
        GTEST_SKIP() << "no seccomp filters here";
    sandbox::Expect([] {
        sandbox::PeerHost bystander;
        pid_t attempt = ::fork();
        ASSERT_GE(attempt, 0);
        if (attempt == 0) {
            // The failure is expected, and so is the message of the holder that cannot unshare.
            sandbox::SetFailureHandler([](const std::string&) {});
            std::freopen("/dev/null", "w", stderr);
            if (!DenyUnshare())
                ::_exit(2);
            { sandbox::Daemon daemon("true", "/dev/null"); }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(attempt, &status, 0), attempt);
        EXPECT_EQ(status, 0) << sandbox::DescribeStatus(status);
        EXPECT_EQ(bystander.Shell("true"), 0) << "the bystander was killed";
    });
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
