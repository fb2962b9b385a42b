#include "stderr_line.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace vantrel {

void StderrLine(const char* format, ...)
{
    int saved = errno;
    char line[768];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) {
        size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        for (size_t done = 0; done < size;) {
            ssize_t n = ::write(STDERR_FILENO, line + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    errno = saved;
}

} // namespace vantrel
