// Replacing files and links that must survive a power cut: a reader sees
// either the old one or the new one, never a half-written one.
//
// A writer works under an exclusive lock on the folder and first removes
// what writers killed mid-write left behind (their hidden temporary names);
// as every writer holds the lock while its temporary name exists, a
// leftover found under the lock is never a live writer's.
//
// The rename is the commit. Once it has happened every reader sees the new
// content, so the replacement counts as done even when the folder's sync
// after it fails: reporting a failure then would tell the caller that a
// change did not take when it did. Only its survival of a power cut in the
// next moments is less certain, and the kernel's own write-back still
// carries it to the disk.
#pragma once

#include "kel/unique_fd.h"
#include "kel/unique_handle.h"
#include "kel/write_all.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace detail {

inline std::string DirectoryOf(std::string_view path)
{
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// The hidden prefix of temporary names beside `path`: "/boot/zImage" gives
// ".zImage.".
inline std::string TemporaryPrefix(const std::string& path) { return "." + path.substr(path.rfind('/') + 1) + "."; }

inline std::string TemporaryStem(const std::string& path)
{
    std::string dir = DirectoryOf(path);
    return dir + (dir == "/" ? "" : "/") + TemporaryPrefix(path);
}

} // namespace detail

// The folder of `path`, locked exclusively while this lives. A folder that
// cannot be opened or locked gives an empty lock (valid() false).
class FolderLock {
public:
    explicit FolderLock(const std::string& path)
        : dir_(detail::DirectoryOf(path)), fd_(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        int locked;
        do
            locked = fd_ ? ::flock(fd_.get(), LOCK_EX) : -1;
        while (locked != 0 && errno == EINTR);
        if (locked != 0)
            fd_.reset();
    }
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Removes the temporary names that writers of `path` left behind.
    void RemoveLeftovers(const std::string& path) const
    {
        if (!fd_)
            return;
        int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        UniqueHandle<DIR, ::closedir> dir(copy >= 0 ? ::fdopendir(copy) : nullptr);
        if (!dir) {
            if (copy >= 0)
                ::close(copy);
            return;
        }
        std::string prefix = detail::TemporaryPrefix(path);
        while (const dirent* entry = ::readdir(dir.get()))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                ::unlinkat(fd_.get(), entry->d_name, 0);
    }

private:
    std::string dir_;
    UniqueFd fd_; // unlocked by the close
};

// Renames `temp` over `path` in one step; on failure `temp` is removed and
// `path` is untouched. 0, or -errno. The caller syncs the folder.
inline int RenameIntoPlace(const std::string& temp, const std::string& path)
{
    if (::rename(temp.c_str(), path.c_str()) == 0)
        return 0;
    int error = errno;
    ::unlink(temp.c_str());
    return -error;
}

// The step of a replacement that failed.
enum class ReplaceStep {
    kCreate,     // the temporary file or link could not be made
    kWrite,      // nor written and synced
    kRename,     // nor put in place
};

namespace detail {

// -error, with `step` in `failed` when the caller asked for it.
inline int Fail(ReplaceStep* failed, ReplaceStep step, int error)
{
    if (failed)
        *failed = step;
    return -error;
}

// The last steps of a replacement: `temp` renamed over `path` (the commit),
// then the folder synced through the lock's descriptor, whose failure no
// longer undoes anything (see the top of this file).
inline int PutInPlace(const FolderLock& lock, const std::string& temp, const std::string& path, ReplaceStep* failed)
{
    if (int renamed = RenameIntoPlace(temp, path); renamed < 0)
        return Fail(failed, ReplaceStep::kRename, -renamed);
    if (lock.valid())
        ::fsync(lock.fd());
    return 0;
}

} // namespace detail

// Removes what writers of `path` killed mid-write left behind, as the next
// replacement would: for a writer that finds nothing to replace.
inline void RemoveLeftovers(const std::string& path) { FolderLock(path).RemoveLeftovers(path); }

// Points the link `path` at `target`: a new link under a temporary name,
// renamed over the old one, then the folder synced. Returns 0 once the
// rename happened, or -errno with the failed step in `failed`; the old link
// then stays as it was.
inline int ReplaceSymlink(const std::string& path, const char* target, ReplaceStep* failed = nullptr)
{
    FolderLock lock(path);
    lock.RemoveLeftovers(path);
    static std::atomic<unsigned> counter{0};
    std::string stem = detail::TemporaryStem(path) + std::to_string(::getpid()) + ".";
    std::string temp;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && temp.empty() && error == EEXIST; ++attempt) {
        std::string name = stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        if (::symlink(target, name.c_str()) == 0)
            temp = name;
        else
            error = errno;
    }
    if (temp.empty())
        return detail::Fail(failed, ReplaceStep::kCreate, error);
    return detail::PutInPlace(lock, temp, path, failed);
}

// Writes `text` to a new file beside `path` (created exclusively), syncs it,
// renames it over `path` and syncs the folder. Returns 0 once the rename
// happened, or -errno with the failed step in `failed`; `path` is then
// untouched and no temporary file is left behind.
inline int ReplaceFile(const std::string& path, std::string_view text, mode_t mode = 0644,
                       ReplaceStep* failed = nullptr)
{
    FolderLock lock(path);
    lock.RemoveLeftovers(path);
    std::string temp = detail::TemporaryStem(path) + "XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return detail::Fail(failed, ReplaceStep::kCreate, errno);

    auto fail = [&temp, failed](int error) {
        ::unlink(temp.c_str());
        return detail::Fail(failed, ReplaceStep::kWrite, error);
    };

    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    if (int written = WriteAll(fd.get(), text); written < 0)
        return fail(-written);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    return detail::PutInPlace(lock, temp, path, failed);
}

} // namespace kel
