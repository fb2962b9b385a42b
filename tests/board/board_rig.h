// The virtual board as its tests drive it: through scripts/board's commands,
// as an integrator would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace board {

struct Output {
    int status = -1; // the exit status; 128 + N when ended by signal N
    std::string text; // standard output (standard error passes through)
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// scripts/board with these words, and these variables set; with
// with_errors its standard error is part of the text; input is its
// standard input (a file; none: /dev/null).
Output Run(const std::vector<std::string>& words, const Environment& environment = {}, bool with_errors = false,
           const std::string& input = "/dev/null");
// A shell command on the board, as root.
Output Exec(const std::string& command);
// A shell command on the tool host, where zeb-config is on the PATH.
Output Host(const std::string& command);
// Exec, asserting that it succeeds; its output.
std::string MustExec(const std::string& command);

// Starts scripts/board with these words in a process group of its own, its
// standard output into the file given; Stop ends the whole group.
class Background {
public:
    Background(const std::vector<std::string>& words, const std::string& output_file);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Waits for its end; the exit status.
    int Wait();
    // Ends it and everything it started.
    void Stop();
    bool Running();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Until the board's systemd answers: its state ("running", "degraded", ...),
// or nothing when it did not answer in time.
std::optional<std::string> WaitForSystem(std::chrono::seconds limit);

// The value of KEY, as written, in the object of zeb-config's discover
// --json whose "mac" is MAC (strings keep their quotes); nothing when there
// is no such object or key.
std::optional<std::string> DiscoverField(const std::string& json, const std::string& mac, const std::string& key);

double Seconds(std::chrono::steady_clock::duration duration);

// The text without its trailing newlines and spaces.
std::string Trim(std::string text);

// The simulated hardware (the kel_sim module) afresh, with these module
// parameters; what holds it (an exported PWM channel or GPIO line) is let go
// first.
void LoadSim(const std::string& parameters = "");

// Copies one of the armhf test programs (NAME, under KEL_BOARD_TOOLS) to
// PATH on the board; false when there is none to copy.
bool InstallTool(const std::string& name, const std::string& path);

} // namespace board
