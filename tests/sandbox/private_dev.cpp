#include "private_dev.h"

#include "once_per_mount_namespace.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {

namespace {

// The character devices programs expect, taken over from the host.
constexpr const char* kHostDevices[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse"};

constexpr const char* kLinks[][2] = {
    {"/dev/fd", "/proc/self/fd"},
    {"/dev/stdin", "/proc/self/fd/0"},
    {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"},
    {"/dev/ptmx", "pts/ptmx"},
};

bool Mount(const char* source, const char* target, const char* type, unsigned long flags, const char* options)
{
    if (::mount(source, target, type, flags, options) == 0)
        return true;
    ADD_FAILURE() << "private /dev: mount " << source << " on " << target << ": " << std::strerror(errno);
    return false;
}

// A bind mount needs something to cover: an empty file on the tmpfs.
void BindDevice(const std::string& staging, const char* name)
{
    std::string from = staging + "/" + name;
    std::string to = std::string("/dev/") + name;
    if (::access(from.c_str(), F_OK) != 0)
        return; // the host lacks it, so will the sandbox
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "private /dev: create " << to << ": " << std::strerror(errno);
        return;
    }
    ::close(fd);
    Mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
}

bool MakePrivateDev()
{
    // /tmp is on the sandbox's copy-on-write root: nothing reaches the host.
    char staging[] = "/tmp/sandbox-host-dev.XXXXXX";
    if (::mkdtemp(staging) == nullptr) {
        ADD_FAILURE() << "private /dev: staging folder: " << std::strerror(errno);
        return false;
    }
    if (!Mount("/dev", staging, nullptr, MS_BIND | MS_REC, nullptr))
        return false;
    bool made = false;
    if (Mount("sandbox-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755")) {
        for (const char* name : kHostDevices)
            BindDevice(staging, name);
        ::mkdir("/dev/pts", 0755);
        Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
        ::mkdir("/dev/shm", 01777);
        Mount("sandbox-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        for (const auto& [link, target] : kLinks)
            EXPECT_EQ(::symlink(target, link), 0) << "private /dev: link " << link << ": " << std::strerror(errno);
        made = true;
    }
    EXPECT_EQ(::umount2(staging, MNT_DETACH), 0) << "private /dev: release the host's /dev: " << std::strerror(errno);
    ::rmdir(staging);
    return made;
}

} // namespace

void PrivateDev()
{
    RequireSandbox("replace /dev");
    static OncePerMountNamespace once;
    once(MakePrivateDev);
}

} // namespace sandbox
