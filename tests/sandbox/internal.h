// Plumbing shared by the rig's own files; not for tests.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace sandbox::internal {

// Ends the process with status 125 and the reason: for steps after which
// the rig itself cannot go on (a fork that failed, a namespace it cannot
// enter), in whatever process they happen.
[[noreturn]] void Die(const char* what);
void Check(bool ok, const char* what);

pid_t WaitChild(pid_t child, int& status);
// A wait status as an exit code, as a shell reports it (128 + signal).
int ExitCodeOf(int status);
// Ends this process as a child ended: killed by the same signal, or with
// its exit code.
[[noreturn]] void EndAs(int status);

void BringLoopbackUp();

// The child that owns new namespaces: forks their init, which runs `init`,
// and ends as that init ended. The holder's pid and the init's, as seen
// from here.
struct Started {
    pid_t holder = -1;
    pid_t init = -1;
};
Started StartNamespaces(int flags, const std::function<void()>& init);

// For a process that stands between the world and its children. Before
// the fork: blocks SIGINT, SIGTERM and SIGCHLD and returns that set (the
// child puts `previous` back). Then: passes SIGINT and SIGTERM on to `to`
// (a pid as kill() takes it) until no child is left; the wait status of
// the last one to end.
sigset_t BlockPassedSignals(sigset_t& previous);
int PassSignalsUntilChildrenEnd(const sigset_t& waited, pid_t to);

// ip's words for an address (see AddAddress), without the "ip".
std::string AddressCommand(const std::string& device, const std::string& cidr,
                           std::optional<unsigned> lifetime_seconds);

} // namespace sandbox::internal
