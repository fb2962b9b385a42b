/*
 * Builds the sandbox's own /dev by covering the host's /dev with a tmpfs, once per mount
 * namespace. Inside the Cover callback it binds a fixed list of character devices back from the
 * original, mounts a fresh devpts and a tmpfs /dev/shm, and creates the fd and ptmx links.
 * BindDevice works only inside that callback, while the original /dev can still be reached through
 * the staging path. Each failed step is reported through Fail() and the remaining steps still run.
 */
#include "private_dev.h"

#include "failure.h"
#include "namespaces.h"
#include "private_view.h"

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

// Pairs of link path and link target. The /dev/ptmx target is relative, so it resolves inside /dev
// to the ptmx of the new devpts instance rather than the host's.
constexpr const char* kLinks[][2] = {
    {"/dev/fd", "/proc/self/fd"},
    {"/dev/stdin", "/proc/self/fd/0"},
    {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"},
    {"/dev/ptmx", "pts/ptmx"},
};

// A bind mount needs something to cover: an empty file on the tmpfs.
void BindDevice(const std::string& staging, const char* name)
{
    // `staging` is the path where Cover left the original /dev reachable; `from` is the host's
    // device node and `to` its place on the new tmpfs.
    std::string from = staging + "/" + name;
    std::string to = std::string("/dev/") + name;
    if (::access(from.c_str(), F_OK) != 0)
        return; // the host lacks it, so will the sandbox
    // The empty file is only a mount point; the bind below covers it, so its mode does not matter
    // once mounted.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail() << "private /dev: create " << to << ": " << std::strerror(errno);
        return;
    }
    ::close(fd);
    // A failed bind is reported by Mount itself and the remaining devices are still tried.
    view::Mount("private /dev", from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
}

} // namespace

void PrivateDev()
{
    RequireSandbox("replace /dev");
    // Static, so every sandbox process shares one guard; it remembers the mount namespace it last
    // succeeded in rather than a plain flag.
    static view::OncePerMountNamespace once;
    once.Run([] {
        // Run counts the set-up as done only when Cover returns true, that is when the tmpfs went
        // on /dev, so a failed cover is tried again on the next call.
        return view::Cover("private /dev", "/dev", "sandbox-dev", "mode=0755", [](const std::string& host) {
            for (const char* name : kHostDevices)
                BindDevice(host, name);
            ::mkdir("/dev/pts", 0755);
            // newinstance gives the sandbox a devpts separate from the host's, so its ptys are not
            // numbered with the host's; ptmxmode=0666 lets any user open its ptmx through the
            // /dev/ptmx link.
            view::Mount("private /dev", "devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                        "newinstance,ptmxmode=0666,mode=0620");
            ::mkdir("/dev/shm", 01777);
            // nosuid and nodev keep /dev/shm to plain shared-memory files, world-writable with the
            // sticky bit.
            view::Mount("private /dev", "sandbox-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
            // symlink fails with EEXIST if a link is already there; the once-guard keeps this from
            // running twice on the same tmpfs.
            for (const auto& [link, target] : kLinks)
                if (::symlink(target, link) != 0)
                    Fail() << "private /dev: link " << link << ": " << std::strerror(errno);
        });
    });
}

} // namespace sandbox
