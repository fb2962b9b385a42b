// The daemon's one logger: every line on standard error with its syslog
// priority in front, as the journal reads a service's output.
#include "exports.h"

#include "kel/runtime/log_line.h"

extern "C" int _msg(unsigned level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    kel::runtime::WriteLogLine(level, kel::runtime::LineEnd::kEnsureNewline, format, arguments);
    va_end(arguments);
    return 0;
}
