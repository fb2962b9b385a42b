// Writing a whole text to a descriptor: pipes, terminals and full disks may
// take it in pieces, and a signal may interrupt a write.
#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace kel {

// Writes all of `text` to `fd`, going on after short and interrupted
// writes. 0, or -errno of the write that failed (-EIO when a write took
// nothing without an error).
inline int WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace kel
