#include "daemon_process.h"

#include "failure.h"
#include "files.h"
#include "internal.h"
#include "namespaces.h"

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

using internal::Check;

namespace {

// PID 1 of the daemon's namespace: runs the program, passes SIGINT and
// SIGTERM on (an init ignores signals it has no handler for), and ends with
// the program's exit status. A program that detaches (forks and lets its
// first process exit) goes on as the init's adopted child: the init then
// follows that one, and ends with the status of the last to end.
[[noreturn]] void RunDaemonInit(const std::vector<std::string>& argv, const std::string& log_path)
{
    if (::getpid() != 1)
        internal::Die("the daemon's init is not PID 1 of its namespace");
    // Its own /proc, as a device has, so that the program's own process ids
    // name its own entries there (a sanitizer's leak check reads
    // /proc/<pid>/task at exit). Everything else stays the sandbox's: mounts
    // that the test makes later (a FunctionFS stand-in, say) still reach
    // the program, and nothing mounted here goes back.
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0, "make the daemon's mounts follow");
    Check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "the daemon's /proc");
    sigset_t previous;
    sigset_t passed = internal::BlockPassedSignals(previous);
    pid_t program = ::fork();
    Check(program >= 0, "fork the program");
    if (program == 0) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGINT, &plain, nullptr);
        sigaction(SIGTERM, &plain, nullptr);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        Check(log >= 0 && ::dup2(log, STDERR_FILENO) == STDERR_FILENO, "open the program's log");
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        internal::Die("exec the program");
    }
    // As PID 1 of the namespace, kill(-1) reaches every other process in
    // it: the program, or the daemon it detached.
    ::_exit(internal::ExitCodeOf(internal::PassSignalsUntilChildrenEnd(passed, -1)));
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace

Daemon::Daemon(const std::vector<std::string>& argv, const std::string& log_path, DaemonOptions options)
    : log_path_(log_path)
{
    RequireSandbox("start a program that may restart the machine");
    // Shared within the sandbox's own mount namespace (the host's are apart
    // from it), so that the daemon's namespace can follow it.
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) == 0, "share the sandbox's mounts");
    int flags = CLONE_NEWPID | CLONE_NEWNS | (options.own_network ? CLONE_NEWNET : 0);
    internal::Started started = internal::StartNamespaces(flags, [&] { RunDaemonInit(argv, log_path); });
    holder_ = started.holder;
    init_ = started.init;
    if (init_ <= 0)
        Fail() << "the daemon's init did not start: " << (argv.empty() ? "" : argv[0]);
}

Daemon::Daemon(const std::string& command_line, const std::string& log_path, DaemonOptions options)
    : Daemon(Words(command_line), log_path, options)
{
}

pid_t Daemon::ProgramPid() const
{
    std::string children = "/proc/" + std::to_string(init_) + "/task/" + std::to_string(init_) + "/children";
    std::istringstream in(ReadFile(children).value_or(""));
    pid_t pid = -1;
    in >> pid;
    return pid;
}

Daemon::~Daemon()
{
    if (!status_ && holder_ > 0) {
        // Killing the init ends its whole namespace. Without an init the
        // holder is all there is; kill(-1) would reach every process here.
        ::kill(init_ > 0 ? init_ : holder_, SIGKILL);
        int status;
        internal::WaitChild(holder_, status);
    }
}

void Daemon::Signal(int signal)
{
    if (init_ > 0)
        ::kill(init_, signal);
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(holder_, &status, WNOHANG) == holder_) {
            status_ = status;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string Daemon::Log() const
{
    return ReadFile(log_path_).value_or("");
}

} // namespace sandbox
