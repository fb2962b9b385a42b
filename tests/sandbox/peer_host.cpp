/*
 * Builds a second host for network tests. PeerHost forks a process that sits idle in a network
 * namespace of its own. Other code reaches that namespace either by pid, through ip's "netns" in
 * AddLink, or by forking a child that joins it through /proc, which Run does and Shell, Output and
 * Must build on. The free functions shape the sandbox's own network with ip commands. AddLink
 * without a peer parks the far end in a PeerHost kept for the rest of the sandbox.
 */
#include "peer_host.h"

#include "failure.h"
#include "files.h"
#include "internal.h"
#include "namespaces.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

using internal::Check;

PeerHost::PeerHost()
{
    RequireSandbox("start a peer host");
    int ready[2];
    Check(::pipe2(ready, O_CLOEXEC) == 0, "pipe");
    // The parent waits on the pipe until the child has unshared, so /proc/<pid>/ns/net already
    // names the peer's namespace when AddLink or Run uses the pid.
    pid_ = ::fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        Check(::unshare(CLONE_NEWNET) == 0, "unshare the peer's network");
        internal::BringLoopbackUp();
        char byte = 1;
        Check(::write(ready[1], &byte, 1) == 1, "report ready");
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    // With the write end closed here, a child that dies before reporting gives end of file (n ==
    // 0) instead of a hang.
    do
        n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1)
        Fail() << "peer host did not start";
}

PeerHost::~PeerHost()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        internal::WaitChild(pid_, status);
    }
}

int PeerHost::Run(const std::function<int()>& body) const
{
    // Flushed before the fork so the child does not print the parent's buffered output a second
    // time.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
        int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            internal::Die("enter the peer's network");
        ::close(ns);
        // The child ends with _exit, not exit(): exit() would run static destructors, and the
        // static PeerHost in AddLink would then kill its peer from this child.
        int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    if (internal::WaitChild(child, status) < 0)
        return -1;
    // A body killed by a signal reports 128 + the signal, as a shell does.
    return internal::ExitCodeOf(status);
}

int PeerHost::Shell(const std::string& command) const
{
    RequireSandbox("run a command on the peer host");
    return Run([&] {
        int status = std::system(command.c_str());
        // system() returns a wait status; a shell that could not run or did not exit normally
        // becomes 127.
        return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : 127;
    });
}

std::pair<int, std::string> PeerHost::Output(const std::string& command) const
{
    static int outputs = 0;
    // Each call gets its own file. The child changes only its network namespace, so /tmp is shared
    // and this process reads what the shell wrote.
    std::string path = "/tmp/peer-output." + std::to_string(outputs++);
    int code = Shell(command + " >" + path + " 2>&1");
    return {code, ReadFile(path).value_or("")};
}

void PeerHost::Must(const std::string& command) const
{
    int code = Shell(command);
    if (code != 0)
        Fail() << "peer command failed (" << code << "): " << command;
}

void AddLink(const std::string& name, const PeerHost& peer, const std::string& peer_name, const LinkOptions& options)
{
    std::string command = "ip link add " + name;
    if (!options.mac.empty())
        command += " address " + options.mac;
    // The veth is made in the sandbox and its far end moved straight into the peer's namespace by
    // pid.
    command += " type veth peer name " + peer_name + " netns " + std::to_string(peer.pid());
    Must(command);
    if (options.up) {
        peer.Must("ip link set " + peer_name + " up");
        Must("ip link set " + name + " up");
    }
}

void AddLink(const std::string& name, const LinkOptions& options)
{
    // Built on the first call, inside the sandbox. The far ends are named far0, far1 and so on, so
    // each name is new in that one namespace.
    static PeerHost elsewhere; // lives until the sandbox ends
    static int links = 0;
    AddLink(name, elsewhere, "far" + std::to_string(links++), options);
}

std::string internal::AddressCommand(const std::string& device, const std::string& cidr,
                                     std::optional<unsigned> lifetime_seconds)
{
    std::string command = "addr add " + cidr + " brd + dev " + device;
    if (lifetime_seconds) {
        std::string seconds = std::to_string(*lifetime_seconds);
        command += " valid_lft " + seconds + " preferred_lft " + seconds;
    }
    return command;
}

void AddAddress(const std::string& device, const std::string& cidr, std::optional<unsigned> lifetime_seconds)
{
    Must("ip " + internal::AddressCommand(device, cidr, lifetime_seconds));
}

void AddRoute(const std::string& route) { Must("ip route add " + route); }

} // namespace sandbox
