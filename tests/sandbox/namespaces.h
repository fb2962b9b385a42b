// A private device: fresh mount, network and PID namespaces on a
// copy-on-write view of the root file system. The code under test keeps its
// fixed paths (/etc/systemd/network, /boot, ...) and talks to the real
// kernel; everything it writes vanishes with the sandbox.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sandbox {

// Runs `body` as PID 1 of a new sandbox and waits for it. The sandbox ends
// with status 1 when the body added a failure (see failure.h), else 0.
// Returns the wait status, or -1 when the sandbox could not start.
int Run(const std::function<void()>& body);

// Makes the rest of this program a sandbox, for a program that owns its
// main loop (a fuzz target). The process forks: the child goes on from here
// as PID 1 of new namespaces, the parent stays behind, passes SIGINT and
// SIGTERM on and ends as the child ends. Call it before any thread starts.
//
// `passed_through` are host folders that stay the host's inside, so that
// what the program keeps there (a corpus, its findings) outlives it. The
// device's own folders (/etc, /boot, /bootloader, /mnt, /run, /proc, /sys,
// /dev, and / itself) never pass: such a folder is left private, with a
// warning. The working folder stays where it was if it passes through.
void Enter(const std::vector<std::string>& passed_through = {});

// A wait status in words: "exited with 1", "killed by signal 9 (Killed)".
std::string DescribeStatus(int status);

// True only inside namespaces that Run() or Enter() made.
bool InSandbox();

// Ends the process unless InSandbox(): every helper that writes system paths,
// changes the network or may reach reboot() calls it first.
void RequireSandbox(const char* what);

} // namespace sandbox
