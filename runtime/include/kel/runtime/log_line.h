// The core of a daemon's logger: one line with its syslog priority in front,
// as the journal reads a service's standard error.
#pragma once

#include <cstdarg>

namespace kel::runtime {

enum class LineEnd {
    kAsFormatted,    // the format decides where lines end
    kEnsureNewline,  // a newline is added unless the format ends in one
};

// 2 to 7, compared unsigned: 0 and 1 become 2; 7 and above (so any negative
// value passed in) become 7.
unsigned ClampLevel(unsigned level);

// Writes "<level>" and the formatted message to standard error in one
// write, under one lock, so lines of several threads never mix. Needs no
// set-up: it can be called at any time, from any thread.
void WriteLogLine(unsigned level, LineEnd end, const char* format, va_list arguments);

} // namespace kel::runtime
