/*
 * Replaces /sys/class with a tmpfs once per mount namespace and binds back only the classes named
 * in kKeptClasses from the original, reached through Cover's staging path. Each kept class needs
 * an empty folder on the tmpfs as its mount point; a failed mkdir is reported, yet the bind is
 * still tried.
 */
#include "private_sys_class.h"

#include "failure.h"
#include "namespaces.h"
#include "private_view.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace sandbox {

namespace {

// The classes the rest of the sandbox relies on.
constexpr const char* kKeptClasses[] = {"net"};

} // namespace

void PrivateSysClass()
{
    RequireSandbox("replace /sys/class");
    static view::OncePerMountNamespace once;
    once.Run([] {
        // Returns whether the tmpfs was mounted, so a failed cover is tried again on a later call.
        return view::Cover("private /sys/class", "/sys/class", "sandbox-sys-class", "mode=0755",
                           [](const std::string& sysfs) {
                               for (const char* name : kKeptClasses) {
                                   // `sysfs` is where the original /sys/class can still be
                                   // reached; the class is bound from there onto the new folder.
                                   std::string from = sysfs + "/" + name;
                                   std::string to = std::string("/sys/class/") + name;
                                   if (::mkdir(to.c_str(), 0755) != 0)
                                       Fail() << "private /sys/class: " << to << ": " << std::strerror(errno);
                                   view::Mount("private /sys/class", from.c_str(), to.c_str(), nullptr, MS_BIND,
                                               nullptr);
                               }
                           });
    });
}

} // namespace sandbox
