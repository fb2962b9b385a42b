// The real service manager for tests that need it: Debian's systemd booted as
// PID 1 of a throw-away container, with its system bus and its journal.
//
// Start a Container from inside a sandbox body (sandbox::Expect or
// sandbox::Run), never from the test process itself:
//  - systemd must be PID 1 of a PID namespace of its own. The container is a
//    second PID namespace below the sandbox's, so everything in it dies with
//    the sandbox even when the test crashes, and a reboot() in it ends only
//    the container.
//  - Everything the container needs on the test's side (its copy-on-write
//    root, the cgroup2 view, the journal folder) is mounted in the sandbox's
//    private mount namespace, never in the machine's.
//  - PeerHost and AddLink work there, so the network hook can link the
//    container to a peer host the test holds.
// The constructor refuses (ends the process, as RequireSandbox does) outside
// a sandbox, when not root, or without cgroup, UTS and IPC namespaces. It
// prepares the root, starts systemd and returns; WaitUntilReady() waits for
// the boot (about 0.2-0.4 s on an idle development machine).
//
//   TEST(System, Example) {
//       sandbox::Expect([] {
//           sandbox::PeerHost peer;
//           sandbox::Container box({
//               .files = {{.path = "/etc/systemd/system/demo.service", .text = kDemoUnit}},
//               .enable = {"demo.service"},
//               .network = [&] { sandbox::AddLink("eth0", peer, "host0"); },
//           });
//           ASSERT_EQ(box.WaitUntilReady(), "running") << box.Console();
//           EXPECT_EQ(box.Exec("systemctl is-active demo.service").out, "active\n");
//       });
//   }
//
// Inside: the host's root file system as a copy-on-write overlay with the
// host's enabled units removed, getty and the host-global mounts masked, an
// empty fstab and a fresh machine-id; fresh proc (kernel settings read-only,
// the network's own writable), read-only sysfs, its own cgroup2 subtree,
// a private /dev whose console is a file (Console()), tmpfs /run and /tmp.
// The kernel's modules, clock and log stay the host's: the container may not
// change them (their capabilities are dropped).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sandbox {

// One journal record: field name to value (the same as Journal::Record).
using JournalRecord = std::map<std::string, std::string>;

struct ContainerFile {
    std::string path{}; // absolute, as the container sees it
    std::string text{};
    mode_t mode = 0644;
};

struct ContainerOptions {
    // A tree laid out as under DESTDIR (usr/sbin/..., usr/lib/systemd/system/...),
    // copied onto the root.
    std::string tree{};
    // A CMake build folder, installed with DESTDIR=<root> and --prefix /usr;
    // then ldconfig -r <root>.
    std::string cmake_build{};
    // Written into the root after the tree and the build, before boot.
    std::vector<ContainerFile> files{};
    // Units to enable (systemctl --root=<root> enable).
    std::vector<std::string> enable{};
    // A folder of the test's bound at /var/log/journal, so records survive the
    // container and can be shared by the next one; empty: one of its own.
    std::string journal{};
    // Runs in the test's process, switched into the container's network
    // namespace, before systemd starts: create links there (e.g. AddLink to
    // a PeerHost). Files, /sys and processes are still the sandbox's.
    std::function<void()> network{};
};

struct ExecResult {
    int status = -1; // exit status; -1 when the command did not exit by itself
    std::string out{};
    std::string err{};
};

class Container {
public:
    explicit Container(ContainerOptions options = {});
    // Kills what still runs, reaps it, removes the cgroup and the root.
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Waits until the manager has finished starting up; its state
    // ("running", "degraded", ...), or "" when it did not get there in time
    // or the container ended.
    std::string WaitUntilReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // From the start of systemd until WaitUntilReady saw it ready.
    std::optional<std::chrono::milliseconds> BootTime() const { return boot_time_; }

    // Runs a /bin/sh command line inside (nsenter into all of the
    // container's namespaces and its root, in a session of its own, with
    // only PATH and LANG set); it is killed, with what it started, after
    // `timeout`. Safe while the container shuts down or restarts.
    ExecResult Exec(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The records in the journal folder, oldest first; `matches` are
    // journalctl matches such as "_SYSTEMD_UNIT=demo.service". Works after
    // the container ended, too.
    std::vector<JournalRecord> Journal(const std::vector<std::string>& matches = {}) const;

    // Asks systemd to power off (SIGRTMIN+4) and waits: on a clean power off
    // PID 1 ends killed by SIGINT.
    std::optional<int> Poweroff(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // How PID 1 ended, as a wait status (killed by SIGHUP after a reboot(),
    // by SIGINT after a power off); nothing if it still runs after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Whether PID 1 still runs (reaps it when it ended).
    bool Running();

    // PID 1 of the container as the test sees it; -1 when it did not start.
    pid_t Pid() const { return init_; }
    // The container's root as the test sees it (also after the container ended).
    const std::string& Root() const { return root_; }
    // Its cgroup as the test sees it; gone after destruction.
    const std::string& Cgroup() const { return cgroup_; }
    // What systemd wrote to its console, and why the container could not start.
    std::string Console() const;

private:
    void PrepareRoot(const ContainerOptions& options);
    void Start(const ContainerOptions& options);
    void Kill();

    std::string state_;   // a tmpfs holding the layers, the root and the console
    std::string root_;
    std::string journal_;
    std::string cgroup_;
    pid_t holder_ = -1;   // owns the container's namespaces; ends as its PID 1 ended
    pid_t init_ = -1;
    bool prepared_ = false;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::milliseconds> boot_time_;
};

} // namespace sandbox
