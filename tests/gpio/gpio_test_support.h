// What the libkelgpio tests share: a call with what it said on standard
// error, and the pins' stand-in.
#pragma once

#include "gpio_sysfs.h"
#include "kel/unique_fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace gpio_test {

using namespace std::chrono_literals;

// Long enough for a loaded machine or qemu; reached only when a test fails.
constexpr auto kPatience = 10s;

struct Said {
    int result = 0;
    std::string text{}; // standard error
};

// Runs `call` with standard error caught.
inline Said Call(const std::function<int()>& call)
{
    kel::UniqueFd caught(::memfd_create("stderr", MFD_CLOEXEC));
    kel::UniqueFd saved(::dup(STDERR_FILENO));
    if (!caught || !saved) {
        ADD_FAILURE() << "cannot catch standard error";
        return {call()};
    }
    std::fflush(stderr);
    ::dup2(caught.get(), STDERR_FILENO);
    Said said{call()};
    std::fflush(stderr);
    ::dup2(saved.get(), STDERR_FILENO);
    char chunk[256];
    ssize_t length;
    for (off_t at = 0; (length = ::pread(caught.get(), chunk, sizeof chunk, at)) > 0; at += length)
        said.text.append(chunk, static_cast<size_t>(length));
    return said;
}

// The accesses of one file, in order.
inline std::vector<sandbox::GpioSysfs::Access> AccessesOf(const sandbox::GpioSysfs& gpio, const std::string& file)
{
    std::vector<sandbox::GpioSysfs::Access> picked;
    for (const auto& access : gpio.Accesses())
        if (access.file == file)
            picked.push_back(access);
    return picked;
}

// Until every file opened so far was closed again.
inline bool AllClosed(const sandbox::GpioSysfs& gpio)
{
    return gpio.WaitUntil(
        [](const auto& accesses) {
            long open = 0;
            for (const auto& access : accesses)
                open += access.kind == sandbox::GpioSysfs::Access::kOpen    ? 1
                        : access.kind == sandbox::GpioSysfs::Access::kClose ? -1
                                                                            : 0;
            return open == 0;
        },
        kPatience);
}

} // namespace gpio_test
