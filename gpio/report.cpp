#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kelgpio {

// stderr's lock keeps the line whole; errno stays what the failure left.
void Report(const char* format, ...)
{
    int saved = errno;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    errno = saved;
}

} // namespace kelgpio
