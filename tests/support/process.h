// What the kernel says of a running process: the figures that tests and
// benchmarks compare before and after a load.
#pragma once

#include "sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace testing_support {

// A number field of /proc/PID/FILE, such as ("status", "VmRSS:") or
// ("smaps_rollup", "Private_Dirty:") in kB; -1 when it cannot be read.
inline long ProcField(pid_t pid, const char* file, const std::string& field)
{
    std::istringstream text(sandbox::ReadFile("/proc/" + std::to_string(pid) + "/" + file).value_or(""));
    for (std::string line; std::getline(text, line);)
        if (line.compare(0, field.size(), field) == 0)
            return std::atol(line.c_str() + field.size());
    return -1;
}

// The entries of /proc/PID/WHAT ("task": threads, "fd": descriptors); -1
// when the process is gone.
inline long ProcEntries(pid_t pid, const char* what)
{
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/" + what, error);
    if (error)
        return -1;
    long count = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

} // namespace testing_support
