// The container's side of its start, between fork and exec: namespaces,
// cgroup, mounts, and systemd.
#pragma once

#include <string>

namespace sandbox {

inline constexpr const char* kSystemd = "/lib/systemd/systemd";

// What the container's init needs, worked out before the fork.
struct BootPlan {
    std::string root;         // the overlay, as mounted in the sandbox
    std::string console;      // the file behind /dev/console and systemd's output
    std::string journal;      // bound at /var/log/journal
    std::string cgroup_procs; // the container's cgroup, to join
};

// Runs in a child of the test: unshares the container's namespaces, forks
// its init, writes the init's pid to `report` and ends as the init ended
// (killed by the same signal, or with its exit status). The init joins the
// cgroup, mounts the container's file systems, pivots into its root and,
// once a byte arrives on `go`, becomes systemd. Errors go to the console.
[[noreturn]] void RunHolder(const BootPlan& plan, int go, int report);

// Default handlers and an empty signal mask, for a program about to start.
void ResetSignals();

} // namespace sandbox
