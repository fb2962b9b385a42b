#include "namespaces.h"

#include "failure.h"
#include "internal.h"

#include "kel/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {

using internal::Check;

namespace {

// The initial PID namespace of every Linux system has this inode.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;

struct Namespaces {
    ino_t pid = 0;
    ino_t net = 0;
    ino_t mnt = 0;
};

// Recorded before the namespaces are made; a sandbox's must differ.
Namespaces g_outside;
bool g_inside = false;

ino_t InodeOf(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

Namespaces Current()
{
    return {InodeOf("/proc/self/ns/pid"), InodeOf("/proc/self/ns/net"), InodeOf("/proc/self/ns/mnt")};
}

// Where the device keeps its state: never the host's.
constexpr std::string_view kDeviceFolders[] = {"/etc", "/boot", "/bootloader", "/mnt", "/run", "/proc", "/sys", "/dev"};

bool IsBelow(std::string_view path, std::string_view folder)
{
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool IsDeviceFolder(std::string_view path)
{
    return path == "/" || std::any_of(std::begin(kDeviceFolders), std::end(kDeviceFolders),
                                      [&](std::string_view folder) { return IsBelow(path, folder); });
}

// The folders to pass through, as real paths, parents first.
std::vector<std::string> FoldersToPass(const std::vector<std::string>& requested)
{
    std::vector<std::string> folders;
    for (const std::string& candidate : requested) {
        std::error_code error;
        std::filesystem::path real = std::filesystem::canonical(candidate, error);
        if (error || !std::filesystem::is_directory(real, error))
            continue;
        if (IsDeviceFolder(real.string())) {
            std::fprintf(stderr, "sandbox: %s is the device's; what is written there is not kept\n", real.c_str());
            continue;
        }
        folders.push_back(real.string());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

// A copy-on-write root: the host's root file system as the lower layer, a
// tmpfs as the upper one, fresh /proc and /sys for the new namespaces, the
// host's /dev, an empty /run as a booted device has, and the folders that
// pass through.
void EnterPrivateRoot(const std::vector<std::string>& passed_through)
{
    std::vector<std::string> folders = FoldersToPass(passed_through);
    char cwd[4096];
    bool has_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // Opened before anything is mounted over them; a bind takes its source
    // from this namespace.
    std::vector<kel::UniqueFd> handles;
    for (const std::string& folder : folders) {
        handles.emplace_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Check(handles.back().valid(), "open a folder to pass through");
    }
    Check(::mount("sandbox", "/mnt", "tmpfs", 0, "mode=0755") == 0, "tmpfs for the layers");
    for (const char* dir : {"/mnt/upper", "/mnt/work", "/mnt/root"})
        Check(::mkdir(dir, 0755) == 0, "layer folder");
    Check(::mount("overlay", "/mnt/root", "overlay", 0, "lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work") == 0,
          "overlay root");
    Check(::mount("proc", "/mnt/root/proc", "proc", 0, nullptr) == 0, "proc");
    Check(::mount("sysfs", "/mnt/root/sys", "sysfs", 0, nullptr) == 0, "sysfs");
    Check(::mount("/dev", "/mnt/root/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "dev");
    Check(::mount("sandbox", "/mnt/root/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    for (size_t i = 0; i < folders.size(); ++i) {
        std::string target = "/mnt/root" + folders[i];
        std::error_code error;
        std::filesystem::create_directories(target, error);
        std::string source = "/proc/self/fd/" + std::to_string(handles[i].get());
        Check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
              "pass a folder through");
    }
    Check(::chdir("/mnt/root") == 0, "chdir to the new root");
    Check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
    Check(::umount2(".", MNT_DETACH) == 0, "detach the old root");
    bool keep_cwd = has_cwd && std::any_of(folders.begin(), folders.end(),
                                           [&](const std::string& folder) { return IsBelow(cwd, folder); });
    Check((keep_cwd && ::chdir(cwd) == 0) || ::chdir("/") == 0, "chdir");
}

// The first steps of a sandbox's init.
void SetUpInside(const std::vector<std::string>& passed_through)
{
    EnterPrivateRoot(passed_through);
    internal::BringLoopbackUp();
    g_inside = true;
    RequireSandbox("set up a sandbox");
}

} // namespace

bool InSandbox()
{
    if (!g_inside)
        return false;
    Namespaces now = Current();
    return now.pid != 0 && now.pid != kInitialPidNamespace && now.pid != g_outside.pid &&
           now.net != g_outside.net && now.mnt != g_outside.mnt;
}

void RequireSandbox(const char* what)
{
    if (InSandbox())
        return;
    std::fprintf(stderr, "sandbox: refusing to %s outside a sandbox\n", what);
    std::fflush(stderr);
    ::_exit(126);
}

int Run(const std::function<void()>& body)
{
    g_outside = Current();
    internal::Started started = internal::StartNamespaces(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID, [&] {
        SetUpInside({});
        unsigned failures = FailureCount();
        // An exception must end here: past this point the child would go
        // on with its parent's program (the next test, say) inside the sandbox.
        try {
            body();
        } catch (const std::exception& error) {
            Fail() << "the sandbox's body threw: " << error.what();
        } catch (...) {
            Fail() << "the sandbox's body threw";
        }
        std::fflush(stdout);
        // exit(), not _exit(): leak checkers run at exit.
        std::exit(FailureCount() != failures ? 1 : 0);
    });
    int status = 0;
    if (started.holder < 0 || internal::WaitChild(started.holder, status) < 0)
        return -1;
    return status;
}

void Enter(const std::vector<std::string>& passed_through)
{
    g_outside = Current();
    Check(::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) == 0, "unshare (run as root)");
    sigset_t previous;
    sigset_t passed = internal::BlockPassedSignals(previous);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t init = ::fork();
    Check(init >= 0, "fork the sandbox's init");
    if (init > 0)
        internal::EndAs(internal::PassSignalsUntilChildrenEnd(passed, init));
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Check(::sigprocmask(SIG_SETMASK, &previous, nullptr) == 0, "unblock signals");
    SetUpInside(passed_through);
}

std::string DescribeStatus(int status)
{
    if (status == -1)
        return "could not start";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

} // namespace sandbox
