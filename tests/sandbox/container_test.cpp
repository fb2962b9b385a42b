// The container rig: Debian's systemd booted as PID 1 of a throw-away
// container inside a sandbox, its system bus and journal, how it ends, and
// what it leaves behind (nothing).
#include "container.h"
#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AnyOf;
using testing::HasSubstr;

// Generous: the machine has two cores shared with builds. A boot takes well
// under a second when it is idle.
constexpr auto kBootDeadline = 30s;
// Time allowed from a restart or poweroff request until the container's end is seen as a wait
// status. The shutdown test also uses it as the upper bound of its whole run.
constexpr auto kEndDeadline = 10s;

// Each fixture test boots the build machine's own systemd, so SetUp skips all of them on
// cross-compiled builds. RefusesOutsideASandbox is a plain TEST and is not skipped.
class ContainerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (KEL_CROSSCOMPILING)
            GTEST_SKIP() << "boots this machine's own systemd: native builds only";
    }
};

// duration_cast truncates toward zero: 1999.9 ms prints as 1999.
long long Milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Boots and waits; the measured boot time goes to the test's output.
void ExpectReady(sandbox::Container& box)
{
    // Only "running" and "degraded" count as booted. Any other state fails with the console
    // attached, so the boot log shows why.
    std::string state = box.WaitUntilReady(kBootDeadline);
    // A fatal assertion here returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_THAT(state, AnyOf("running", "degraded")) << box.Console();
    // A degraded boot still passes, but its failed units go to the output for whoever reads the
    // log.
    if (state == "degraded")
        std::printf("[ container ] degraded:\n%s", box.Exec("systemctl --failed --no-legend").out.c_str());
    // BootTime is dereferenced only after the assertion above has accepted the state.
    std::printf("[ container ] %s after %lld ms\n", state.c_str(), static_cast<long long>(box.BootTime()->count()));
}

// A missing field reads as an empty string, so a record without MESSAGE never matches a non-empty
// message.
std::string Field(const sandbox::JournalRecord& record, const std::string& name)
{
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
}

// Compares the whole MESSAGE, not a part of it.
bool HasMessage(const std::vector<sandbox::JournalRecord>& records, const std::string& message)
{
    for (const sandbox::JournalRecord& record : records)
        if (Field(record, "MESSAGE") == message)
            return true;
    return false;
}

// An empty optional from Wait means the deadline passed while the container still ran.
std::string WaitStatusText(const std::optional<int>& status)
{
    return status ? sandbox::DescribeStatus(*status) : "still running";
}

// Processes of this PID namespace (the sandbox's), as their IDs.
std::set<std::string> Processes()
{
    std::set<std::string> pids;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Keeps only names made entirely of digits. /proc also holds entries such as self and sys.
        if (name.find_first_not_of("0123456789") == std::string::npos)
            pids.insert(name);
    }
    return pids;
}

TEST(Container, RefusesOutsideASandbox)
{
    // EXPECT_EXIT builds the Container in a death-test child, outside any sandbox. Construction
    // must end that child with code 126 and this message on standard error.
    EXPECT_EXIT(sandbox::Container box, testing::ExitedWithCode(126), "refusing to boot a container outside a sandbox");
}

TEST_F(ContainerTest, BootsToRunningWithItsOwnRootAndCgroup)
{
    // Every other test builds its Container inside the lambda given to sandbox::Expect, since
    // construction outside one exits, as the test above shows.
    sandbox::Expect([] {
        sandbox::Container box;
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        EXPECT_LT(*box.BootTime(), kBootDeadline);
        // PID 1 as seen by Exec is systemd, so commands run in the container's own PID namespace.
        EXPECT_EQ(box.Exec("cat /proc/1/comm").out, "systemd\n");
        EXPECT_EQ(box.Exec("systemd-detect-virt --container").out, "container-other\n");
        // The manager runs unified in the container's own cgroup subtree.
        EXPECT_EQ(box.Exec("cat /proc/1/cgroup | grep ^0::").out, "0::/init.scope\n");
        // Cgroup() is the sandbox-side path, so the init.scope that systemd made inside the
        // container must show up below it here.
        EXPECT_TRUE(fs::exists(box.Cgroup() + "/init.scope"));
        // The host's enabled units are gone, getty is masked; the bus is on.
        EXPECT_EQ(box.Exec("find /etc/systemd/system -path '*.wants/*' | wc -l").out, "0\n");
        EXPECT_EQ(box.Exec("systemctl is-enabled getty.target").out, "masked\n");
        EXPECT_EQ(box.Exec("systemctl is-active dbus.service").out, "active\n");
        EXPECT_EQ(box.Exec("systemctl list-units --state=failed --no-legend | wc -l").out, "0\n");
        // The machine's kernel settings are read-only, the network's are not.
        EXPECT_NE(box.Exec("echo 1 >/proc/sys/kernel/sysrq").status, 0);
        EXPECT_EQ(box.Exec("echo 1 >/proc/sys/net/ipv4/ip_forward").status, 0);
    });
}

TEST_F(ContainerTest, ExecReportsStatusAndBothStreams)
{
    // err is matched as a substring, so "" accepts any error output.
    struct Case {
        const char* command;
        int status;
        const char* out;
        const char* err; // a part of the error output
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'two\\nlines\\n'", 0, "two\nlines\n", ""},
        {"cat /etc/machine-id >/dev/null; false", 1, "", ""},
        {"exec /no/such/program", 127, "", "/no/such/program: not found"},
        // nsenter stops itself when its command stops (as systemd-shutdown
        // stops every process), and must be let go on.
        {"kill -STOP $$; echo resumed", 0, "resumed\n", ""},
    };
    sandbox::Expect([&] {
        {
            sandbox::Container box;
            ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
            for (const Case& c : cases) {
                // Each case gets at most 5 s.
                sandbox::ExecResult result = box.Exec(c.command, 5s);
                EXPECT_EQ(result.status, c.status) << c.command;
                EXPECT_EQ(result.out, c.out) << c.command;
                EXPECT_THAT(result.err, HasSubstr(c.err)) << c.command;
            }
            // The container has a machine ID of its own.
            EXPECT_NE(box.Exec("cat /etc/machine-id").out, sandbox::ReadFile("/etc/machine-id").value_or(""));

            // A command past its time is killed with everything it started.
            auto start = Clock::now();
            // Two sleeps, one in the background. The 300 ms limit must kill both, and a killed
            // command reports status -1.
            sandbox::ExecResult slow = box.Exec("sleep 30 & sleep 31", 300ms);
            EXPECT_EQ(slow.status, -1);
            EXPECT_THAT(slow.err, HasSubstr("killed after 300 ms"));
            // Well under 30 s shows that Exec did not wait for the background sleep.
            EXPECT_LT(Clock::now() - start, 5s);
            // pgrep exits with 1 when nothing matches.
            EXPECT_EQ(box.Exec("pgrep -x sleep").status, 1) << "a sleep still runs";
        }
        // Nothing of the killed command is left for the sandbox's init to reap.
        EXPECT_EQ(Processes(), std::set<std::string>{"1"});
    });
}

// Prefixed lines carry their syslog priority to the journal. The unprefixed line should land at
// the default level 6 (info), and standard output is parsed the same way, so "<2>" gives priority
// 2.
constexpr const char* kPrioritiesScript = R"(#!/bin/sh
for priority in 3 4 5 7; do echo "<$priority>line at priority $priority" >&2; done
echo "line without a prefix" >&2
echo "<2>line on standard output"
)";

constexpr const char* kPrioritiesUnit = R"([Unit]
Description=One line per priority

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/priorities
SyslogIdentifier=priorities

[Install]
WantedBy=multi-user.target
)";

TEST_F(ContainerTest, UnitOutputReachesTheJournalWithItsPriorities)
{
    // Message text mapped to the PRIORITY field the journal should store for it.
    const std::map<std::string, std::string> expected = {
        {"line at priority 3", "3"}, {"line at priority 4", "4"},    {"line at priority 5", "5"},
        {"line at priority 7", "7"}, {"line without a prefix", "6"}, {"line on standard output", "2"},
    };
    sandbox::Expect([&] {
        // The files are written into the container's root, and enable adds the unit to its
        // targets, so the service runs during boot.
        sandbox::Container box({
            .files = {{.path = "/usr/local/sbin/priorities", .text = kPrioritiesScript, .mode = 0755},
                      {.path = "/etc/systemd/system/priorities.service", .text = kPrioritiesUnit}},
            .enable = {"priorities.service"},
        });
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        std::vector<sandbox::JournalRecord> records;
        // records is reassigned on every poll, so after the wait it holds the last read, which the
        // loop below checks.
        bool all = sandbox::WaitFor(
            [&] {
                records = box.Journal({"_SYSTEMD_UNIT=priorities.service"});
                for (const auto& [message, priority] : expected)
                    if (!HasMessage(records, message))
                        return false;
                return true;
            },
            10s);
        ASSERT_TRUE(all) << records.size() << " records of the unit";
        // Records with other messages are skipped. Only the six known lines are checked.
        for (const sandbox::JournalRecord& record : records) {
            auto it = expected.find(Field(record, "MESSAGE"));
            if (it == expected.end())
                continue;
            EXPECT_EQ(Field(record, "PRIORITY"), it->second) << it->first;
            EXPECT_EQ(Field(record, "SYSLOG_IDENTIFIER"), "priorities") << it->first;
        }
    });
}

constexpr const char* kSleeperUnit = R"([Service]
ExecStart=/bin/sleep infinity
)";

TEST_F(ContainerTest, ManagerAnswersOnTheSystemBus)
{
    struct Case {
        const char* name;
        std::string command;
        bool succeeds;
        const char* text; // in the output, or in the error output on failure
    };
    // Ends with a blank so that a method name and its arguments can be appended.
    const std::string busctl =
        "busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
    const Case cases[] = {
        {"start unknown", busctl + "StartUnit ss nosuch.service replace", false, "Unit nosuch.service not found."},
        {"stop unknown", busctl + "StopUnit ss nosuch.service replace", false, "Unit nosuch.service not loaded."},
        {"start unknown, error name",
         "dbus-send --system --print-reply --dest=org.freedesktop.systemd1 /org/freedesktop/systemd1 "
         "org.freedesktop.systemd1.Manager.StartUnit string:nosuch.service string:replace",
         false, "Error org.freedesktop.systemd1.NoSuchUnit: Unit nosuch.service not found."},
        {"start known", busctl + "StartUnit ss sleeper.service replace", true, "o \"/org/freedesktop/systemd1/job/"},
        {"restart known", busctl + "RestartUnit ss sleeper.service replace", true,
         "o \"/org/freedesktop/systemd1/job/"},
    };
    sandbox::Expect([&] {
        sandbox::Container box({.files = {{.path = "/etc/systemd/system/sleeper.service", .text = kSleeperUnit}}});
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        for (const Case& c : cases) {
            sandbox::ExecResult result = box.Exec(c.command);
            // Only success or failure is compared, not the exact status. The error output is shown
            // on a mismatch.
            EXPECT_EQ(result.status == 0, c.succeeds) << c.name << ": " << result.err;
            // The expected text is searched in standard output on success and in the error output
            // on failure.
            EXPECT_THAT(c.succeeds ? result.out : result.err, HasSubstr(c.text)) << c.name;
        }
        // StartUnit and RestartUnit only queue jobs, so the unit is polled until it is active.
        EXPECT_TRUE(sandbox::WaitFor([&] { return box.Exec("systemctl is-active sleeper.service").status == 0; }, 10s));
    });
}

// What a container must never change on the machine that runs it.
std::vector<std::string> HostFacts()
{
    // Unreadable values become "?", so a fact that cannot be read before and after still compares
    // equal.
    std::vector<std::string> facts = {
        "boot " + sandbox::ReadFile("/proc/sys/kernel/random/boot_id").value_or("?"),
        "machine " + sandbox::ReadFile("/etc/machine-id").value_or("?"),
        "host " + sandbox::ReadFile("/proc/sys/kernel/hostname").value_or("?"),
        // Kernel settings that systemd and the host's sysctl.d would change.
        "pid_max " + sandbox::ReadFile("/proc/sys/kernel/pid_max").value_or("?"),
        "nr_open " + sandbox::ReadFile("/proc/sys/fs/nr_open").value_or("?"),
        "protected_regular " + sandbox::ReadFile("/proc/sys/fs/protected_regular").value_or("?"),
    };
    for (const fs::directory_entry& link : fs::directory_iterator("/sys/class/net"))
        facts.push_back("link " + link.path().filename().string());
    return facts;
}

constexpr const char* kRestartUnit = R"([Unit]
Description=Restarts the machine once /run/restart exists

[Service]
ExecStart=/usr/sbin/restart_now /run/restart
)";

TEST_F(ContainerTest, RestartFromAServiceEndsOnlyTheContainer)
{
    // Read outside the sandbox, before anything starts, and compared at the end after the sandbox
    // work has finished.
    const std::vector<std::string> host = HostFacts();
    sandbox::Expect([] {
        // /tmp/tree is passed as the container's tree below. The unit runs the copied RESTART_NOW
        // program with /run/restart as its argument.
        sandbox::WriteFile("/tmp/tree/usr/lib/systemd/system/restart-now.service", kRestartUnit);
        fs::create_directories("/tmp/tree/usr/sbin");
        fs::copy_file(RESTART_NOW, "/tmp/tree/usr/sbin/restart_now");
        const std::string journal = "/tmp/journal";
        {
            sandbox::Container box({.tree = "/tmp/tree", .journal = journal});
            ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
            // With --no-block, systemctl returns once the start job is queued, not once the
            // service runs.
            ASSERT_EQ(box.Exec("systemctl start --no-block restart-now.service").status, 0);
            // What a test reads after a restart must be in the journal before it.
            ASSERT_TRUE(sandbox::WaitFor(
                [&] { return HasMessage(box.Journal({"SYSLOG_IDENTIFIER=restart_now"}), "restart waits for /run/restart"); },
                10s));
            // Timing starts at the touch that triggers the restart.
            auto start = Clock::now();
            box.Exec("touch /run/restart");
            std::optional<int> end = box.Wait(kEndDeadline);
            // A restart from inside ends the container as killed by SIGHUP, and nothing else on
            // the machine.
            ASSERT_TRUE(end && WIFSIGNALED(*end) && WTERMSIG(*end) == SIGHUP) << WaitStatusText(end);
            std::printf("[ container ] restart ended it after %lld ms\n", Milliseconds(Clock::now() - start));
            EXPECT_FALSE(box.Running());
            // After the end, Exec fails with "not running" in its error output instead of entering
            // a dead namespace.
            EXPECT_THAT(box.Exec("true").err, HasSubstr("not running"));
            // The journal lives in /tmp/journal, outside the container, so it can still be read
            // after the container has ended.
            std::vector<sandbox::JournalRecord> records = box.Journal({"_SYSTEMD_UNIT=restart-now.service"});
            EXPECT_TRUE(HasMessage(records, "restart waits for /run/restart")) << "records survive the container";
        }
        // The next boot keeps the journal: records of both machines.
        sandbox::Container again({.journal = journal});
        // Boots a second container on the same journal folder.
        ASSERT_NO_FATAL_FAILURE(ExpectReady(again));
        // machines gathers IDs across all polls. Each container has its own machine ID, so two
        // show that both boots' records are kept.
        std::set<std::string> machines;
        EXPECT_TRUE(sandbox::WaitFor(
            [&] {
                for (const sandbox::JournalRecord& record : again.Journal())
                    machines.insert(Field(record, "_MACHINE_ID"));
                return machines.size() == 2;
            },
            10s))
            << machines.size() << " machines in the journal";
        EXPECT_TRUE(HasMessage(again.Journal({"_SYSTEMD_UNIT=restart-now.service"}), "restart waits for /run/restart"));
    });
    // The host must look the same after a restart as before it.
    EXPECT_EQ(HostFacts(), host);
}

TEST_F(ContainerTest, PoweroffIsCleanAndFastAndLeavesNothing)
{
    sandbox::Expect([] {
        // Saved while the container exists, and checked after its destructor has run.
        std::string cgroup;
        {
            sandbox::Container box;
            ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
            cgroup = box.Cgroup();
            auto start = Clock::now();
            std::optional<int> end = box.Poweroff(kEndDeadline);
            // A clean poweroff ends the container as killed by SIGINT.
            ASSERT_TRUE(end && WIFSIGNALED(*end) && WTERMSIG(*end) == SIGINT)
                << WaitStatusText(end) << "\n" << box.Console();
            std::printf("[ container ] powered off in %lld ms\n", Milliseconds(Clock::now() - start));
        }
        // After destruction, the cgroup is removed and only the sandbox's PID 1 remains.
        EXPECT_FALSE(fs::exists(cgroup));
        EXPECT_EQ(Processes(), std::set<std::string>{"1"});
        // errno is cleared so that the ECHILD checked below comes from this waitpid. ECHILD means
        // no children at all, not even unreaped ones.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a child is left";
    });
}

// No shutdown here: leaving the scope while a service runs must kill everything and clean up just
// as a poweroff does.
TEST_F(ContainerTest, DestructorKillsARunningContainerAndLeavesNothing)
{
    sandbox::Expect([] {
        std::string cgroup;
        {
            sandbox::Container box({.files = {{.path = "/etc/systemd/system/sleeper.service", .text = kSleeperUnit}}});
            ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
            ASSERT_EQ(box.Exec("systemctl start sleeper.service").status, 0);
            cgroup = box.Cgroup();
        }
        EXPECT_FALSE(fs::exists(cgroup));
        EXPECT_EQ(Processes(), std::set<std::string>{"1"});
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    });
}

// systemd-shutdown stops every process of the container, the inside half of
// an nsenter too; the command must still end, and the shutdown with it.
TEST_F(ContainerTest, ExecEndsWhenAShutdownStopsItsCommand)
{
    sandbox::Expect([] {
        sandbox::Container box;
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        auto start = Clock::now();
        // The shutdown kills the sleep, so the command fails. The 60 s limit is only a safety net;
        // kEndDeadline bounds the run below.
        sandbox::ExecResult result = box.Exec("systemctl poweroff --no-block && sleep 60", 60s);
        EXPECT_NE(result.status, 0);
        std::optional<int> end = box.Wait(kEndDeadline);
        ASSERT_TRUE(end && WIFSIGNALED(*end) && WTERMSIG(*end) == SIGINT) << WaitStatusText(end);
        EXPECT_LT(Clock::now() - start, kEndDeadline);
        std::printf("[ container ] shutdown with a command inside took %lld ms\n", Milliseconds(Clock::now() - start));
    });
}

TEST_F(ContainerTest, NetworkHookLinksTheContainerToAPeerHost)
{
    sandbox::Expect([] {
        sandbox::PeerHost peer;
        // The network hook adds eth0 with a fixed MAC to the container, with host0 as its end on
        // the peer.
        sandbox::Container box({.network = [&] {
            sandbox::AddLink("eth0", peer, "host0", {.mac = "02:00:00:00:00:01", .up = true});
        }});
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        EXPECT_EQ(box.Exec("cat /sys/class/net/eth0/address").out, "02:00:00:00:00:01\n");
        EXPECT_EQ(peer.Shell("ip link show host0 >/dev/null"), 0);
        // eth0 must exist only in the container, not in the test's own network namespace.
        EXPECT_NE(sandbox::Shell("ip link show eth0 >/dev/null 2>&1"), 0) << "the test's own network has no eth0";
        // Traffic crosses the link: the peer learns the container's address.
        ASSERT_EQ(box.Exec("ip addr add 192.168.77.10/24 dev eth0").status, 0);
        peer.Must("ip addr add 192.168.77.1/24 dev host0");
        EXPECT_TRUE(sandbox::WaitFor(
            [&] {
                // Each UDP datagram to the peer makes the container resolve its address, so the
                // peer's neighbour table learns the MAC. The send repeats until the MAC appears.
                box.Exec("bash -c 'echo > /dev/udp/192.168.77.1/9'");
                return peer.Output("ip neigh show dev host0").second.find("02:00:00:00:00:01") != std::string::npos;
            },
            10s));
    });
}

TEST_F(ContainerTest, InstallsTheBuildAndFilesIntoItsOwnRoot)
{
    sandbox::Expect([] {
        // cmake_build installs the build into the container's root, which the checks on
        // zeb-responder and libVantrel below confirm.
        sandbox::Container box({
            .cmake_build = KEL_BUILD_DIR,
            .files = {{.path = "/etc/kel/marker", .text = "inside\n"},
                      {.path = "/usr/local/sbin/hello", .text = "#!/bin/sh\necho hello\n", .mode = 0755},
                      // A file where the host has a masked unit's link: replaced, not written through.
                      {.path = "/etc/systemd/system/getty.target", .text = "[Unit]\nDescription=not masked\n"}},
        });
        ASSERT_NO_FATAL_FAILURE(ExpectReady(box));
        EXPECT_EQ(box.Exec("systemctl show -p LoadState --value zeb-responder.service").out, "loaded\n");
        // The new Description shows the host's masked link was replaced by a file, not written
        // through.
        EXPECT_EQ(box.Exec("systemctl show -p Description --value getty.target").out, "not masked\n");
        EXPECT_EQ(box.Exec("ldconfig -p | grep -q 'libVantrel.so.1 '").status, 0);
        EXPECT_EQ(box.Exec("/usr/local/sbin/hello").out, "hello\n");
        EXPECT_EQ(box.Exec("cat /etc/kel/marker").out, "inside\n");
        // Root() is the container's root as seen from the sandbox.
        EXPECT_TRUE(fs::exists(box.Root() + "/usr/sbin/zeb-responder"));
        // The installed files exist only in the container's root, and the sandbox's /dev/null is
        // still a character device.
        EXPECT_FALSE(fs::exists("/etc/kel/marker")) << "the sandbox's own root is untouched";
        EXPECT_FALSE(fs::exists("/usr/sbin/zeb-responder"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    });
}

} // namespace
