// A program under test, run as a device runs its daemons: the only child of
// a small init that is PID 1 of a PID namespace of its own, inside the
// sandbox. A restart by the program ends only that namespace: its init is
// killed and reported as killed by SIGHUP.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sandbox {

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

} // namespace sandbox
