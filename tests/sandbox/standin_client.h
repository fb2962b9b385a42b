// A plain client of device stand-ins, as a daemon uses the real devices:
// open, read, write, ioctl, poll, with errno kept for the checks.
#pragma once

#include "kel/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace standin_test {

struct Io {
    long result = 0; // what the call returned
    int error = 0;   // errno when it returned -1
    std::vector<uint8_t> data{};
};

inline kel::UniqueFd Open(const std::string& path, int flags)
{
    return kel::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

inline Io Read(int fd, size_t size)
{
    Io io;
    io.data.resize(size);
    io.result = ::read(fd, io.data.data(), size);
    io.error = io.result < 0 ? errno : 0;
    io.data.resize(io.result > 0 ? static_cast<size_t>(io.result) : 0);
    return io;
}

inline Io Write(int fd, std::span<const uint8_t> bytes)
{
    Io io;
    io.result = ::write(fd, bytes.data(), bytes.size());
    io.error = io.result < 0 ? errno : 0;
    return io;
}

inline Io Ioctl(int fd, unsigned long request)
{
    Io io;
    io.result = ::ioctl(fd, request);
    io.error = io.result < 0 ? errno : 0;
    return io;
}

// qemu-user passes on only the ioctls it knows and answers the others with
// ENOSYS itself; the kernel answers ENOTTY for /dev/null.
inline bool IoctlReachesKernel(unsigned long request)
{
    kel::UniqueFd null = Open("/dev/null", O_RDONLY);
    return ::ioctl(null.get(), request, nullptr) == 0 || errno != ENOSYS;
}

extern "C" inline void IgnoreInterrupt(int) {}

// A call made on a thread of its own, so the test can wait until it blocks
// and then interrupt it with a signal (no SA_RESTART: the call fails EINTR).
class BlockedCall {
public:
    explicit BlockedCall(std::function<Io()> call)
    {
        struct sigaction action {};
        action.sa_handler = IgnoreInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, nullptr);
        thread_ = std::thread([this, call = std::move(call)] { io_ = call(); });
    }
    ~BlockedCall()
    {
        if (thread_.joinable())
            thread_.join();
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

    void Interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }
    Io Join()
    {
        thread_.join();
        return io_;
    }

private:
    Io io_;
    std::thread thread_;
};

} // namespace standin_test

namespace standin_test {

// How many mounts of this mount namespace sit at `target`.
inline int MountsAt(const std::string& target)
{
    int count = 0;
    FILE* mountinfo = std::fopen("/proc/self/mountinfo", "r");
    if (mountinfo == nullptr)
        return -1;
    char point[4096];
    // Fields: id parent major:minor root mount-point ...
    while (std::fscanf(mountinfo, "%*s %*s %*s %*s %4095s%*[^\n]", point) == 1)
        if (target == point)
            ++count;
    std::fclose(mountinfo);
    return count;
}

} // namespace standin_test
