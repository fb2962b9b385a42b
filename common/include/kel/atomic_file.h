// Replacing files that must survive a power cut: the reader sees either the
// old file or the new one, never a half-written one.
#pragma once

#include "kel/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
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

// A hidden name in the same folder: "/boot/zImage" gives "/boot/.zImage.".
inline std::string TemporaryStem(const std::string& path)
{
    std::string dir = DirectoryOf(path);
    std::string base = path.substr(path.rfind('/') + 1);
    return dir + (dir == "/" ? "." : "/.") + base + ".";
}

inline int SyncDirectory(const std::string& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return -1;
    return 0;
}

} // namespace detail

// Renames `temp` over `path` in one step; on failure `temp` is removed and
// `path` is untouched. The caller syncs the folder.
inline int RenameIntoPlace(const std::string& temp, const std::string& path)
{
    if (::rename(temp.c_str(), path.c_str()) == 0)
        return 0;
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
}

inline int SyncFolderOf(const std::string& path) { return detail::SyncDirectory(detail::DirectoryOf(path)); }

// Creates a symbolic link to `target` under a fresh name beside `path`.
// Returns that name, or "" with errno set.
inline std::string CreateSymlinkBeside(const std::string& path, const char* target)
{
    static std::atomic<unsigned> counter{0};
    std::string stem = detail::TemporaryStem(path) + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        if (::symlink(target, temp.c_str()) == 0)
            return temp;
        if (errno != EEXIST)
            break;
    }
    return {};
}

// The step of ReplaceFile that failed.
enum class ReplaceStep {
    kCreate,     // the temporary file could not be made
    kWrite,      // nor written and synced
    kRename,     // nor put in place
    kSyncFolder, // in place, but the folder could not be synced
};

// Writes `text` to a new file beside `path` (created exclusively), syncs it,
// renames it over `path` and syncs the folder. Returns 0, or -1 with errno
// set (and the failed step in `failed`); before the rename `path` is
// untouched and no temporary file is left behind.
inline int ReplaceFile(const std::string& path, std::string_view text, mode_t mode = 0644,
                       ReplaceStep* failed = nullptr)
{
    std::string temp = detail::TemporaryStem(path) + "XXXXXX";
    auto step = [failed](ReplaceStep at) {
        if (failed)
            *failed = at;
    };

    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        step(ReplaceStep::kCreate);
        return -1;
    }

    auto fail = [&temp, &step] {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        step(ReplaceStep::kWrite);
        return -1;
    };

    if (::fchmod(fd.get(), mode) != 0)
        return fail();
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return fail();
    int closed = ::close(fd.release());
    if (closed != 0)
        return fail();
    if (RenameIntoPlace(temp, path) != 0) {
        step(ReplaceStep::kRename);
        return -1;
    }
    if (SyncFolderOf(path) != 0) {
        step(ReplaceStep::kSyncFolder);
        return -1;
    }
    return 0;
}

} // namespace kel
