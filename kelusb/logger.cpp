// The daemon's one logger. Both threads log; each line goes out in one
// write, so the journal never sees two lines mixed.
#include "exports.h"

#include "kel/runtime/log_line.h"

extern "C" int _msg(unsigned level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    kel::runtime::WriteLogLine(level, kel::runtime::LineEnd::kAsFormatted, format, arguments);
    va_end(arguments);
    return 0;
}
