#include "report.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace pwm {

namespace {

void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to report it
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

void Report(std::string_view text)
{
    int saved = errno;
    WriteAll(STDERR_FILENO, text);
    errno = saved;
}

void ReportError(const char* what, int error)
{
    Report(std::string(what) + ": " + std::strerror(error) + "\n");
}

void ReportInvalidArgument()
{
    int saved = errno;
    WriteAll(STDOUT_FILENO, "Invalid argument.\n");
    errno = saved;
}

} // namespace pwm
