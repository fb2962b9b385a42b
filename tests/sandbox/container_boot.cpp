#include "container_boot.h"

#include <kel/unique_fd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

namespace {

// Kernel modules, the clocks and the kernel log are the machine's, not the
// container's: nothing in it may change them.
constexpr std::array kDroppedCapabilities = {CAP_SYS_MODULE, CAP_SYS_TIME, CAP_WAKE_ALARM, CAP_SYSLOG};

// Devices of the host that the container's private /dev offers.
constexpr std::array kDevices = {"null", "zero", "full", "random", "urandom", "tty", "fuse"};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "container: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    ::_exit(125);
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr)
{
    if (::mount(source, target.c_str(), type, flags, data) != 0)
        Fail("mount " + target);
}

void Bind(const std::string& source, const std::string& target)
{
    Mount(source.c_str(), target, nullptr, MS_BIND);
}

void MakeReadOnly(const std::string& target)
{
    Mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

// An empty regular file to bind something onto.
void Touch(const std::string& path)
{
    kel::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        Fail("create " + path);
}

void Link(const char* target, const std::string& path)
{
    if (::symlink(target, path.c_str()) != 0)
        Fail("link " + path);
}

void MakeDirectory(const std::string& path, mode_t mode = 0755)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        Fail("mkdir " + path);
}

// A private /dev as on a machine without udev: the host's harmless devices,
// a pty instance of its own, and a regular file as the console.
void MountDev(const std::string& root, const std::string& console)
{
    const std::string dev = root + "/dev";
    Mount("dev", dev, "tmpfs", MS_NOSUID | MS_STRICTATIME, "mode=0755");
    for (const char* device : kDevices) {
        std::string host = std::string("/dev/") + device;
        if (::access(host.c_str(), F_OK) != 0)
            continue;
        Touch(dev + "/" + device);
        Bind(host, dev + "/" + device);
    }
    MakeDirectory(dev + "/pts");
    Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5");
    Link("pts/ptmx", dev + "/ptmx");
    MakeDirectory(dev + "/shm");
    Mount("shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Link("/proc/self/fd", dev + "/fd");
    Link("/proc/self/fd/0", dev + "/stdin");
    Link("/proc/self/fd/1", dev + "/stdout");
    Link("/proc/self/fd/2", dev + "/stderr");
    Touch(dev + "/console");
    Bind(console, dev + "/console");
}

void MountSystem(const BootPlan& plan)
{
    const std::string& root = plan.root;
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // The kernel's settings are the whole machine's: read-only, or systemd
    // and systemd-sysctl apply the host's sysctl.d to them. The network's
    // settings belong to this network namespace and stay writable.
    Bind(root + "/proc/sys", root + "/proc/sys");
    Bind(root + "/proc/sys/net", root + "/proc/sys/net");
    MakeReadOnly(root + "/proc/sys");
    if (::access((root + "/proc/sysrq-trigger").c_str(), F_OK) == 0) {
        Bind(root + "/proc/sysrq-trigger", root + "/proc/sysrq-trigger");
        MakeReadOnly(root + "/proc/sysrq-trigger");
    }
    // Read-only sysfs: udev is skipped and networkd does not wait for it.
    Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // Mounted from the new cgroup namespace, so it shows the container's
    // cgroup as the root and systemd runs unified there.
    Mount("cgroup2", root + "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    MountDev(root, plan.console);
    Mount("run", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_STRICTATIME, "mode=0755");
    // systemd-tmpfiles empties /tmp at boot: it must never see a folder of the host's.
    Mount("tmp", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_STRICTATIME, "mode=1777");
    Bind(plan.journal, root + "/var/log/journal");
}

// PID 1 of the container until it becomes systemd.
[[noreturn]] void RunInit(const BootPlan& plan, int go)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    kel::UniqueFd console(::open(plan.console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!console || ::dup2(console.get(), STDOUT_FILENO) < 0 || ::dup2(console.get(), STDERR_FILENO) < 0)
        ::_exit(125);
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    {
        std::ofstream procs(plan.cgroup_procs);
        procs << "0\n";
        procs.flush();
        if (!procs)
            Fail("join " + plan.cgroup_procs);
    }
    if (::unshare(CLONE_NEWCGROUP) != 0)
        Fail("unshare the cgroup namespace");
    MountSystem(plan);
    if (::chdir(plan.root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
        Fail("pivot into the container's root");
    for (int capability : kDroppedCapabilities)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            Fail("drop capability " + std::to_string(capability));

    // The test may still be linking the network namespace.
    char byte = 0;
    ssize_t n;
    do
        n = ::read(go, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        ::_exit(125);

    kel::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null || ::dup2(null.get(), STDIN_FILENO) < 0)
        Fail("/dev/null as input");
    // Nothing of the test's (its pipes least of all) may live on in systemd.
    ::close_range(3, ~0U, 0);
    ResetSignals();
    const char* argv[] = {kSystemd, "--unit=multi-user.target", "--show-status=no", nullptr};
    const char* envp[] = {"container=box", nullptr};
    ::execve(kSystemd, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    Fail("exec systemd");
}

} // namespace

void ResetSignals()
{
    for (int signal = 1; signal < NSIG; ++signal)
        std::signal(signal, SIG_DFL); // fails harmlessly for SIGKILL, SIGSTOP and libc's own
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Owns the container's namespaces: reports its init and ends as it ended
// (killed by the same signal, or with its exit status).
void RunHolder(const BootPlan& plan, int go, int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    kel::UniqueFd console(::open(plan.console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!console || ::dup2(console.get(), STDOUT_FILENO) < 0 || ::dup2(console.get(), STDERR_FILENO) < 0)
        ::_exit(125);
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC) != 0)
        Fail("unshare the container's namespaces");
    pid_t init = ::fork();
    if (init < 0)
        Fail("fork the container's init");
    if (init == 0) {
        ::close(report);
        RunInit(plan, go);
    }
    ::close(go);
    if (::write(report, &init, sizeof init) != sizeof init)
        Fail("report the init");
    ::close(report);
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(init, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != init)
        Fail("wait for the init");
    if (WIFSIGNALED(status)) {
        rlimit no_core{};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ResetSignals();
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

} // namespace sandbox
