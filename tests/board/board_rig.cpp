/*
 * Runs shell commands through a board script named by KEL_BOARD_SCRIPT: Run forks, execs the
 * script with the given words and returns the child's output and exit status. Exec, Host and
 * MustExec put "exec" or "host" and sh -c in front of a command. Background starts the script in
 * its own process group with stdout in a file, and kills that group when stopped or destroyed. The
 * other functions serve the tests: waiting for systemd, reading a discovery field, trimming,
 * reloading kel-sim and copying tools over.
 */
#include "board_rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace board {
namespace {

std::string Script()
{
    const char* script = std::getenv("KEL_BOARD_SCRIPT");
    // An unset or empty variable falls back to the script in the source tree.
    return script != nullptr && *script != '\0' ? script : KEL_SOURCE_DIR "/scripts/board";
}

// Called only in a forked child. argv[0] is the script path, followed by copies of words, because
// execv wants mutable strings. If exec fails, _exit(127) ends the child without running the
// parent's exit handlers.
[[noreturn]] void ExecScript(const std::vector<std::string>& words)
{
    std::string script = Script();
    std::vector<char*> argv{script.data()};
    std::vector<std::string> copies(words);
    for (auto& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(script.c_str(), argv.data());
    ::_exit(127);
}

int ExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by a signal reads as 128 plus its number, as shells report it: SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int WaitPid(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return ExitStatus(status);
}

} // namespace

Output Run(const std::vector<std::string>& words, const Environment& environment, bool with_errors,
           const std::string& input)
{
    // O_CLOEXEC keeps the pipe's own descriptors out of the script; only the copies on stdout and
    // stderr survive exec.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (with_errors)
            ::dup2(pipe_fds[1], STDERR_FILENO);
        // If the input file cannot be opened, dup2 of -1 fails and the child keeps the test's
        // stdin.
        int in = ::open(input.c_str(), O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ExecScript(words);
    }
    ::close(pipe_fds[1]);
    Output output;
    char buffer[4096];
    // With the parent's write end closed, read returns 0 once the script and everything it started
    // have closed theirs; EINTR retries.
    for (;;) {
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0)
            output.text.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(pipe_fds[0]);
    // A failed fork also lands here: nothing was read and the status is -1.
    output.status = pid > 0 ? WaitPid(pid) : -1;
    return output;
}

Output Exec(const std::string& command) { return Run({"exec", "sh", "-c", command}); }

Output Host(const std::string& command) { return Run({"host", "sh", "-c", command}); }

std::string MustExec(const std::string& command)
{
    Output output = Exec(command);
    // EXPECT, not ASSERT: the failure is recorded and the test goes on with the output.
    EXPECT_EQ(output.status, 0) << "on the board: " << command << "\n" << output.text;
    return output.text;
}

Background::Background(const std::vector<std::string>& words, const std::string& output_file)
{
    pid_ = ::fork();
    // The child leads its own process group, so Stop's single SIGKILL to -pid_ reaches everything
    // it started.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, STDOUT_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ExecScript(words);
    }
    if (pid_ > 0)
        ::setpgid(pid_, pid_); // also here: no race with the child's own call
}

Background::~Background() { Stop(); }

// Reaps the child once and clears pid_; later calls return the stored status.
int Background::Wait()
{
    if (pid_ > 0) {
        status_ = WaitPid(pid_);
        pid_ = -1;
    }
    return status_;
}

void Background::Stop()
{
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        Wait();
    }
}

bool Background::Running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = ExitStatus(status);
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<std::string> WaitForSystem(std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Exit status 255: no SSH connection yet (the board still boots).
        Output state = Exec("systemctl is-system-running --wait");
        if (state.status != 255 && !state.text.empty())
            return state.text.substr(0, state.text.find('\n'));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return std::nullopt;
}

// The object runs from the nearest '{' before the mac to the next '}' after it, so it must hold no
// nested braces. A string value keeps its quotes: "name": "kel" gives "\"kel\"", and "port": 22
// gives 22.
std::optional<std::string> DiscoverField(const std::string& json, const std::string& mac, const std::string& key)
{
    size_t at = json.find("\"mac\": \"" + mac + "\"");
    if (at == std::string::npos)
        return std::nullopt;
    size_t begin = json.rfind('{', at);
    size_t end = json.find('}', at);
    std::string object = json.substr(begin, end - begin);
    std::smatch match;
    std::regex field("\"" + key + "\": (\"[^\"]*\"|[^,}\\s]+)");
    if (!std::regex_search(object, match, field))
        return std::nullopt;
    return match[1].str();
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

void LoadSim(const std::string& parameters)
{
    // Unexports PWM channel 0 and every exported line of the kel-sim chip before the module is
    // removed. The script's status is modprobe's, so only a failed load fails MustExec.
    MustExec("[ -e /sys/class/pwm/pwmchip0/pwm0 ] && echo 0 > /sys/class/pwm/pwmchip0/unexport; "
             "for c in /sys/class/gpio/gpiochip*; do [ \"$(cat $c/label)\" = kel-sim ] || continue; "
             "b=$(cat $c/base); for n in $(seq $b $((b + $(cat $c/ngpio) - 1))); do "
             "[ -e /sys/class/gpio/gpio$n ] && echo $n > /sys/class/gpio/unexport; done; done; "
             "rmmod kel_sim 2>/dev/null; modprobe kel_sim " +
             parameters);
}

bool InstallTool(const std::string& name, const std::string& path)
{
    const char* tools = std::getenv("KEL_BOARD_TOOLS");
    std::string program = std::string(tools ? tools : "") + "/" + name;
    if (tools == nullptr || !std::ifstream(program))
        return false;
    // sh on the board writes its stdin, the local tool file, to path ($0) and makes it executable.
    auto copied = Run({"exec", "sh", "-c", "cat > \"$0\" && chmod 755 \"$0\"", path}, {}, false, program);
    EXPECT_EQ(copied.status, 0);
    return copied.status == 0;
}

} // namespace board
