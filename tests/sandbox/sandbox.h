// A private device for one test: fresh mount, network and PID namespaces on
// a copy-on-write view of the root file system. The code under test keeps its
// fixed paths (/etc/systemd/network, /boot, ...) and talks to the real kernel;
// everything it writes vanishes with the sandbox.
//
//   TEST(Network, Example) {
//       sandbox::Expect([] {
//           sandbox::PeerHost peer;
//           sandbox::AddLink("eth0", peer, "host0");
//           sandbox::AddAddress("eth0", "192.168.77.10/24");
//           EXPECT_EQ(...);
//       });
//   }
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace sandbox {

// Runs `body` as PID 1 of a new sandbox and waits for it. GoogleTest failures
// inside the body are printed by the sandbox and make it exit 1. Returns the
// wait status.
int Run(const std::function<void()>& body);

// Runs `body` in a sandbox and fails the calling test unless it ended cleanly.
void Expect(const std::function<void()>& body);

std::string DescribeStatus(int status);

// True only inside namespaces that Run() made.
bool InSandbox();

// Ends the process unless InSandbox(): every helper that writes system paths,
// changes the network or may reach reboot() calls it first.
void RequireSandbox(const char* what);

// Runs `command` with /bin/sh; returns its exit status (-1 when it did not exit).
int Shell(const std::string& command);
// Shell() that fails the test unless the command exits 0.
void Must(const std::string& command);
// What the command printed on standard output.
std::string Output(const std::string& command);

// Writes a file, creating its folders.
void WriteFile(const std::string& path, std::string_view text);
std::optional<std::string> ReadFile(const std::string& path);
void MountTmpfs(const std::string& path, const std::string& options = {});

// A second host: its own network namespace, the far end of the links.
class PeerHost {
public:
    PeerHost();
    ~PeerHost();
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    pid_t pid() const { return pid_; }
    // Runs a shell command in the peer's network namespace.
    int Shell(const std::string& command) const;
    void Must(const std::string& command) const;
    // Runs a shell command there; its exit status and its output (both streams).
    std::pair<int, std::string> Output(const std::string& command) const;
    // Runs `body` in a child that has entered the peer's network namespace;
    // returns the child's exit status (the body's result).
    int Run(const std::function<int()>& body) const;

private:
    pid_t pid_ = -1;
};

struct LinkOptions {
    std::string mac;  // empty: the kernel picks one
    bool up = true;   // both ends up (and so running)
};

// A veth pair: `name` in the sandbox, `peer_name` in `peer`.
void AddLink(const std::string& name, const PeerHost& peer, const std::string& peer_name,
             const LinkOptions& options = {});
// A link with no far end reachable: the other end waits in a namespace of its own.
void AddLink(const std::string& name, const LinkOptions& options = {});

// An IPv4 address. With a lifetime it is dynamic, as a DHCP client leaves it;
// without one it is static (IFA_F_PERMANENT).
void AddAddress(const std::string& device, const std::string& cidr,
                std::optional<unsigned> lifetime_seconds = std::nullopt);

// Stands in for journald: a datagram socket at /run/systemd/journal/socket
// (on a tmpfs /run/systemd) that keeps every record sent to it.
class Journal {
public:
    using Record = std::map<std::string, std::string>; // field name to value

    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The records that arrived since the last call, oldest first.
    std::vector<Record> Take();

private:
    int socket_ = -1;
};

// A program under test, run as a device runs its daemons: the only child of
// a small init that is PID 1 of a PID namespace of its own, inside the
// sandbox. A restart by the program ends only that namespace: its init is
// killed and reported as killed by SIGHUP.
struct DaemonOptions {
    // A network namespace of its own (only lo, down), as a separate device
    // on the network has: the test moves links into it (see init()).
    bool own_network = false;
};

class Daemon {
public:
    // Starts `argv` (argv[0] found as execvp finds it) with its standard error appended to `log_path`.
    Daemon(const std::vector<std::string>& argv, const std::string& log_path, DaemonOptions options = {});
    // The same, from a command line of words separated by blanks.
    Daemon(const std::string& command_line, const std::string& log_path, DaemonOptions options = {});
    ~Daemon(); // kills what still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Sends `signal` to the program (its init passes SIGINT and SIGTERM on).
    void Signal(int signal);
    // The namespace's end as a wait status: the program's exit status, or
    // "killed by SIGHUP" after a restart; nothing if it still runs after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // What the program has written to its standard error so far.
    std::string Log() const;
    // The program's process id here, or -1.
    pid_t ProgramPid() const;
    // Its namespace's init, as seen here (for `ip link set X netns PID`).
    pid_t init() const { return init_; }

private:
    pid_t holder_ = -1;
    pid_t init_ = -1;
    std::string log_path_;
    std::optional<int> status_;
};

// Polls `condition` until it holds or `timeout` passes; whether it held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A route, in ip's words: "default via 192.168.1.1 dev eth0".
void AddRoute(const std::string& route);

} // namespace sandbox
