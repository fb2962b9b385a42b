#include "private_sys_class.h"

#include "once_per_mount_namespace.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {

namespace {

// The classes of the kernel's own that tests still need.
constexpr const char* kKeptClasses[] = {"net"};

bool Mount(const char* source, const char* target, const char* type, unsigned long flags)
{
    if (::mount(source, target, type, flags, type != nullptr ? "mode=0755" : nullptr) == 0)
        return true;
    ADD_FAILURE() << "private /sys/class: mount " << source << " on " << target << ": " << std::strerror(errno);
    return false;
}

bool MakePrivateSysClass()
{
    char staging[] = "/tmp/sandbox-sys-class.XXXXXX";
    if (::mkdtemp(staging) == nullptr) {
        ADD_FAILURE() << "private /sys/class: staging folder: " << std::strerror(errno);
        return false;
    }
    bool made = false;
    if (Mount("/sys/class", staging, nullptr, MS_BIND)) {
        if (Mount("sandbox-sys-class", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)) {
            for (const char* name : kKeptClasses) {
                std::string from = std::string(staging) + "/" + name;
                std::string to = std::string("/sys/class/") + name;
                ::mkdir(to.c_str(), 0755);
                Mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC);
            }
            made = true;
        }
        EXPECT_EQ(::umount2(staging, MNT_DETACH), 0)
            << "private /sys/class: release the kernel's classes: " << std::strerror(errno);
    }
    ::rmdir(staging);
    return made;
}

} // namespace

void PrivateSysClass()
{
    RequireSandbox("replace /sys/class");
    static OncePerMountNamespace once;
    once(MakePrivateSysClass);
}

} // namespace sandbox
