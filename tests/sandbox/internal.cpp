/*
 * Process helpers for the sandbox: fatal errors, waiting for children, ending with a child's exit
 * status, raising the loopback interface and starting a process tree in new namespaces.
 * StartNamespaces forks a holder that unshares the namespaces and forks the namespace's first
 * process. The holder reports that process's pid back through a pipe, then waits for it and ends
 * as it ended. BlockPassedSignals must run before PassSignalsUntilChildrenEnd, which waits on the
 * set it returns.
 */
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox::internal {

void Die(const char* what)
{
    // Flushed by hand because _exit skips stdio flushing.
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(125);
}

void Check(bool ok, const char* what)
{
    if (!ok)
        Die(what);
}

// Retries on EINTR; any other error returns -1 with status untouched.
pid_t WaitChild(pid_t child, int& status)
{
    pid_t done;
    do
        done = ::waitpid(child, &status, 0);
    while (done < 0 && errno == EINTR);
    return done;
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Signal deaths map to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

void EndAs(int status)
{
    if (WIFSIGNALED(status)) {
        // Restoring the default action lets the re-raised signal end this process the same way. If
        // the signal does not end it, the _exit below does.
        std::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(ExitCodeOf(status));
}

void BringLoopbackUp()
{
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(sock >= 0, "socket");
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    Check(::ioctl(sock, SIOCGIFFLAGS, &request) == 0, "read lo flags");
    // Read, modify, write, so lo's other flags stay as they were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    Check(::ioctl(sock, SIOCSIFFLAGS, &request) == 0, "bring lo up");
    ::close(sock);
}

Started StartNamespaces(int flags, const std::function<void()>& init)
{
    int report[2];
    Check(::pipe2(report, O_CLOEXEC) == 0, "pipe");
    // Flushed before fork so buffered output is not written again by the children.
    std::fflush(stdout);
    std::fflush(stderr);
    Started started;
    started.holder = ::fork();
    Check(started.holder >= 0, "fork");
    if (started.holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        // When the flags include CLONE_NEWPID, only children enter the new PID namespace, so the
        // namespace's init must be forked after the unshare.
        Check(::unshare(flags) == 0, "unshare");
        pid_t child = ::fork();
        Check(child >= 0, "fork the namespace's init");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(report[1]);
            init();
            ::_exit(0);
        }
        // The pid is as the holder sees it, from outside the new PID namespace, which is also how
        // the caller sees it.
        Check(::write(report[1], &child, sizeof child) == sizeof child, "report the init");
        int status = 0;
        if (WaitChild(child, status) < 0)
            Die("wait for the namespace's init");
        // The holder ends as init ended, so the caller sees init's status.
        EndAs(status);
    }
    ::close(report[1]);
    ssize_t n;
    do
        n = ::read(report[0], &started.init, sizeof started.init);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return started;
}

// The signals are waited for instead of handled: a sanitizer runtime may
// hold a handler back until the next call it intercepts, and after a fork
// of a process with threads ThreadSanitizer intercepts none, so a handler
// would never run while the process waits.
sigset_t BlockPassedSignals(sigset_t& previous)
{
    sigset_t waited;
    sigemptyset(&waited);
    for (int signal : {SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&waited, signal);
    Check(::sigprocmask(SIG_BLOCK, &waited, &previous) == 0, "block the signals to pass on");
    return waited;
}

int PassSignalsUntilChildrenEnd(const sigset_t& waited, pid_t to)
{
    int last = 0;
    for (;;) {
        // SIGINT and SIGTERM are forwarded to `to`. SIGCHLD falls through to reaping.
        int signal = ::sigwaitinfo(&waited, nullptr);
        if (signal == SIGINT || signal == SIGTERM) {
            ::kill(to, signal);
            continue;
        }
        int status = 0;
        pid_t done;
        // Several child exits can arrive as one SIGCHLD, so this reaps until none is ready. last
        // keeps the status of whichever child was reaped last, and is returned once ECHILD shows
        // no children remain.
        while ((done = ::waitpid(-1, &status, WNOHANG)) > 0)
            last = status;
        if (done < 0 && errno == ECHILD)
            return last;
    }
}

} // namespace sandbox::internal
