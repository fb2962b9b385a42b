// Kernel devices in user space: a FUSE file system whose files answer through
// callbacks, served by one thread that this object owns. The stand-ins for
// FunctionFS (and for sysfs GPIO and a PTP clock) are built on it.
// It mounts, so it ends the process when used outside a sandbox.
//
//   sandbox::FuseDevice dev("/dev/ptp0", sandbox::FuseFile{
//       .read = [&](const sandbox::FuseOpen&, size_t size, int64_t) -> std::optional<sandbox::FuseAnswer> {
//           if (events.empty())
//               return std::nullopt;            // the read waits
//           return sandbox::FuseAnswer{.data = TakeEvents(size)};
//       },
//   });
//   ... later, on the test thread:
//   { auto lock = dev.Hold(); events.push_back(...); }
//   dev.Changed("");                           // the waiting read is answered
//
// Behaviour every file shares:
// - Opens use direct I/O: each write() of up to 128 KiB arrives whole as one
//   call, each read() is one call with the caller's size. Files are not
//   seekable unless asked.
// - Lookups of hidden files answer ENOENT, and nothing is cached (entry and
//   attribute timeouts are 0), so a file appears or vanishes at once.
// - A read answered with std::nullopt waits, kept until Changed() makes its
//   callback answer; a signal to the reader ends it with EINTR, and an
//   O_NONBLOCK reader gets EAGAIN instead of waiting.
// - poll/select ask the file's poll callback; waiting pollers are woken by
//   Changed().
// - Failures are negative errnos from -1 to -511; the reader, writer or ioctl
//   caller sees exactly that errno. Anything else becomes EIO.
//
// - Unlike a character device, a FUSE file is a regular file: reads and
//   writes on one open file description take turns (libfuse 3.14 cannot ask
//   for stream semantics), so a second read on a descriptor whose first read
//   waits, waits behind it. Open the file twice for concurrent use.
//
// Locking: one recursive lock guards the device and every callback runs
// while holding it, so a stand-in keeps its own state under Hold() too and
// needs no lock of its own. Callbacks run on the device's thread, which has
// a descriptor table of its own (see Start() in the source): they must not
// block, and descriptors they open are not the process's. A process killed
// while one of its threads waits on its own device still ends: the
// connection ends with the device's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace sandbox {

// One open file description, as the callbacks see it.
struct FuseOpen {
    uint64_t id = 0; // distinct for every open, stable until its release
    // The open flags as the kernel passed them (for a read: as they are now).
    // Compare `flags & O_ACCMODE` and O_NONBLOCK; other bits differ between
    // architectures.
    int flags = 0;
};

// The answer to a read or an ioctl.
struct FuseAnswer {
    int result = 0;            // below 0: -errno; for an ioctl, its return value
    std::vector<uint8_t> data{}; // read: the bytes; ioctl: the out argument
};

struct FuseFile {
    mode_t mode = 0644;    // permission bits
    bool seekable = false; // lseek() works and reads see real offsets
    // 0, or -errno to refuse the open. Missing: every open succeeds.
    std::function<int(const FuseOpen&)> open{};
    // The last close of an open file description (it arrives a little after
    // close() returns).
    std::function<void(const FuseOpen&)> release{};
    // Up to `size` bytes, or nothing yet. Missing: EINVAL.
    std::function<std::optional<FuseAnswer>(const FuseOpen&, size_t size, int64_t offset)> read{};
    // Bytes taken, or -errno. Missing: EINVAL.
    std::function<ssize_t(const FuseOpen&, std::span<const uint8_t> data, int64_t offset)> write{};
    // `in` holds the argument for _IOW requests; `out_size` is room for _IOR
    // ones. Missing: ENOTTY.
    std::function<FuseAnswer(const FuseOpen&, unsigned request, std::span<const uint8_t> in, size_t out_size)> ioctl{};
    // The ready events (POLLIN, POLLPRI, ...). Missing: always readable and
    // writable, as the kernel answers for a file without poll support.
    std::function<unsigned(const FuseOpen&)> poll{};
};

class FuseDevice {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // A folder of files mounted on the existing folder `mountpoint`.
    explicit FuseDevice(const std::string& mountpoint);
    // One file mounted on the existing regular file `mountpoint`; its path
    // below is "".
    FuseDevice(const std::string& mountpoint, FuseFile file);
    // Unmounts and stops the thread. Readers still waiting get ENODEV; files
    // still open fail with ENOTCONN from then on.
    ~FuseDevice();
    FuseDevice(const FuseDevice&) = delete;
    FuseDevice& operator=(const FuseDevice&) = delete;

    bool Mounted() const;
    const std::string& Mountpoint() const;

    // Adds the file `path` ("ep0", "gpio17/value"), making its folders, or
    // replaces the callbacks of the one already there.
    void Add(std::string_view path, FuseFile file, bool visible = true);
    // Shows or hides a file or folder; a hidden one is not found by lookups,
    // but files already open keep working.
    void SetVisible(std::string_view path, bool visible);
    // What `path` would answer has changed: waiting reads are asked again
    // and waiting pollers are woken (soon after, on the device's thread), and
    // Wait() conditions are checked.
    void Changed(std::string_view path);

    // Reads of `path` now waiting for an answer.
    size_t WaitingReads(std::string_view path) const;
    // Open files of `path` whose poller asked to be woken and was not yet.
    size_t WaitingPolls(std::string_view path) const;

    // The lock every callback runs under.
    Lock Hold() const;
    // Waits, with the lock held by `lock` (once, not recursively), until
    // `ready` holds or `timeout` passes; whether it held. `ready` is checked
    // again after every request the device answers and on Notify().
    bool Wait(Lock& lock, std::chrono::milliseconds timeout, const std::function<bool()>& ready) const;
    // Wakes Wait(); for stand-ins after changing their state from the test
    // thread.
    void Notify() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox
