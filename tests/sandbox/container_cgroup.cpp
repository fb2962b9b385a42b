#include "container_cgroup.h"

#include "failure.h"
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <linux/magic.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCgroupPrefix = "kel-container-";

bool IsCgroup2(const std::string& path)
{
    struct statfs fs_info {};
    return ::statfs(path.c_str(), &fs_info) == 0 && fs_info.f_type == CGROUP2_SUPER_MAGIC;
}

// This process's place in the cgroup2 hierarchy ("0::/path").
std::string OwnCgroup()
{
    std::istringstream lines(ReadFile("/proc/self/cgroup").value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return "/";
}

// The root field of the topmost mount at `mount_point` (mountinfo's 4th).
std::optional<std::string> MountRoot(const std::string& mount_point)
{
    std::optional<std::string> root;
    std::istringstream lines(ReadFile("/proc/self/mountinfo").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, mount_root, point;
        fields >> id >> parent >> device >> mount_root >> point;
        if (point == mount_point)
            root = mount_root;
    }
    return root;
}

// The folder under which the container's cgroup goes: this process's own
// cgroup, in a cgroup2 view of this mount namespace (the unified hierarchy of
// a hybrid host, or /sys/fs/cgroup of a pure cgroup2 one). Without one, a
// view is mounted on /sys/fs/cgroup (the sandbox's own sysfs) from a cgroup
// namespace of a child: rooted at this process's cgroup, and leaving the
// hierarchy's mount options (nsdelegate and the like) as the host set them,
// which a mount from the initial cgroup namespace would reset.
std::optional<std::string> CgroupParent()
{
    const std::string own = OwnCgroup();
    for (const std::string mount_point : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (!IsCgroup2(mount_point))
            continue;
        std::optional<std::string> root = MountRoot(mount_point);
        if (!root)
            continue;
        if (*root == "/")
            return mount_point + (own == "/" ? "" : own);
        if (own == *root)
            return mount_point;
        if (own.rfind(*root + "/", 0) == 0)
            return mount_point + own.substr(root->size());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child == 0) {
        bool mounted = ::unshare(CLONE_NEWCGROUP) == 0 &&
                       ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        if (!mounted)
            std::fprintf(stderr, "sandbox: cgroup2 view on /sys/fs/cgroup: %s\n", std::strerror(errno));
        ::_exit(mounted ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return "/sys/fs/cgroup";
}

// Removes a cgroup and everything below it, deepest first; true when it is gone.
bool RemoveCgroupTree(const fs::path& cgroup)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(cgroup, error))
        if (entry.is_directory(error) && !entry.is_symlink(error))
            RemoveCgroupTree(entry.path());
    return ::rmdir(cgroup.c_str()) == 0 || errno == ENOENT;
}

// Cgroups of containers whose tests died before their clean-up: empty, and
// older than any start could take.
void RemoveAbandonedCgroups(const fs::path& parent)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
        if (entry.path().filename().string().rfind(kCgroupPrefix, 0) != 0)
            continue;
        std::string events = ReadFile(entry.path() / "cgroup.events").value_or("");
        struct stat st {};
        if (events.find("populated 0") == std::string::npos || ::stat(entry.path().c_str(), &st) != 0 ||
            std::time(nullptr) - st.st_ctime < 60)
            continue;
        RemoveCgroupTree(entry.path());
    }
}

} // namespace

std::optional<std::string> MakeContainerCgroup()
{
    std::optional<std::string> parent = CgroupParent();
    if (!parent) {
        Fail() << "no cgroup2 hierarchy for the container";
        return std::nullopt;
    }
    RemoveAbandonedCgroups(*parent);
    for (int attempt = 0; attempt < 10; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            break;
        char name[32];
        std::snprintf(name, sizeof name, "%s%012llx", kCgroupPrefix,
                      static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
        std::string cgroup = *parent + "/" + name;
        if (::mkdir(cgroup.c_str(), 0755) == 0)
            return cgroup;
        if (errno != EEXIST)
            break;
    }
    Fail() << "container cgroup under " << *parent << ": " << std::strerror(errno);
    return std::nullopt;
}

bool RemoveContainerCgroup(const std::string& cgroup, std::chrono::milliseconds timeout)
{
    // The kernel frees a cgroup only once its last process is gone.
    const auto deadline = Clock::now() + timeout;
    while (!RemoveCgroupTree(cgroup)) {
        if (Clock::now() >= deadline)
            return false;
        if (std::FILE* kill = std::fopen((cgroup + "/cgroup.kill").c_str(), "w")) {
            std::fputs("1\n", kill);
            std::fclose(kill);
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace sandbox
