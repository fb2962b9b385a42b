/*
 * Holds the shared steps for replacing a system folder. Cover first bind-mounts the original
 * folder onto a staging folder under /tmp, then mounts a tmpfs over the folder, lets `restore`
 * bind chosen entries back from staging, and finally detaches and removes the staging folder.
 * OncePerMountNamespace records the inode of the current mount namespace after a successful set-up
 * and skips it while that inode is unchanged.
 */
#include "private_view.h"

#include "failure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox::view {

namespace {

ino_t MountNamespace()
{
    struct stat st {};
    // The inode of /proc/self/ns/mnt tells mount namespaces apart; 0 when stat fails.
    return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

} // namespace

void OncePerMountNamespace::Run(const std::function<bool()>& make)
{
    std::lock_guard lock(mutex_);
    ino_t here = MountNamespace();
    // `made_in_` changes only when `make` succeeds, so a failed set-up is tried again on the next
    // call in the same namespace.
    if (made_in_ != here && make())
        made_in_ = here;
}

bool Mount(const char* who, const char* source, const char* target, const char* type, unsigned long flags,
           const char* options)
{
    if (::mount(source, target, type, flags, options) == 0)
        return true;
    Fail() << who << ": mount " << source << " on " << target << ": " << std::strerror(errno);
    return false;
}

bool Cover(const char* who, const std::string& folder, const char* name, const char* options,
           const std::function<void(const std::string& original)>& restore)
{
    // /tmp is on the sandbox's copy-on-write root: nothing reaches the host.
    char staging[] = "/tmp/sandbox-original.XXXXXX";
    if (::mkdtemp(staging) == nullptr) {
        Fail() << who << ": staging folder: " << std::strerror(errno);
        return false;
    }
    bool covered = false;
    // The original must be bound out before the tmpfs covers it; afterwards it could no longer be
    // reached. MS_REC brings along the mounts below it, such as the host's devpts under /dev.
    if (Mount(who, folder.c_str(), staging, nullptr, MS_BIND | MS_REC, nullptr)) {
        // MS_NOSUID only: the /dev tmpfs must still allow device nodes, which MS_NODEV would
        // forbid.
        covered = Mount(who, name, folder.c_str(), "tmpfs", MS_NOSUID, options);
        if (covered)
            restore(staging);
        // A lazy detach still succeeds while something under staging is in use; the binds already
        // made from it stay in place.
        if (::umount2(staging, MNT_DETACH) != 0)
            Fail() << who << ": release the original: " << std::strerror(errno);
    }
    ::rmdir(staging);
    return covered;
}

} // namespace sandbox::view
