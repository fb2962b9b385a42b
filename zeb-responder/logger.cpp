// The daemon's one logger: every line on standard error with its syslog
// priority in front, as the journal reads a service's output.
#include "zeb_responder.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zeb {
sem_t gMsgSemaphore;
}

extern "C" int _msg(unsigned level, const char* format, ...)
{
    while (::sem_wait(&zeb::gMsgSemaphore) != 0 && errno == EINTR) {
    }
    if (level >= 7)
        level = 7;
    else if (level < 2)
        level = 2;
    std::fprintf(stderr, "<%u>", level);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    ::sem_post(&zeb::gMsgSemaphore);
    return 0;
}
