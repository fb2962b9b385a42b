/*
 * Formats a line into a 768-byte stack buffer and writes it to standard error in one call, cutting
 * longer output to 767 bytes and leaving errno as the caller had it.
 */
#include "stderr_line.h"

#include "kel/write_all.h"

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
        kel::WriteAll(STDERR_FILENO, std::string_view(line, size)); // nowhere to report a failure
    }
    errno = saved;
}

} // namespace vantrel
