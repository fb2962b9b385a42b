// The core of a daemon's logger: one line with its syslog priority in front,
// as the journal reads a service's standard error.
#pragma once

#include <cstdarg>
#include <optional>
#include <string_view>

namespace kel::runtime {

enum class LineEnd {
    kAsFormatted,    // the format decides where lines end
    kEnsureNewline,  // a newline is added unless the format ends in one
};

// 2 to 7, compared unsigned: 0 and 1 become 2; 7 and above (so any negative
// value passed in) become 7.
unsigned ClampLevel(unsigned level);

// Lines of a (clamped) level above `limit` are neither formatted nor
// written: a daemon whose debug lines nobody reads does not pay for them.
// The limit is 7 (every line) until set.
void SetLogLevelLimit(unsigned limit);

// A syslog level by number ("0" to "7") or by name ("emerg", "alert",
// "crit", "err", "warning", "notice", "info", "debug"); nothing otherwise.
std::optional<unsigned> ParseLogLevel(std::string_view text);

// Writes "<level>" and the formatted message to standard error in one
// write, under one lock, so lines of several threads never mix. Needs no
// set-up: it can be called at any time, from any thread.
void WriteLogLine(unsigned level, LineEnd end, const char* format, va_list arguments);

} // namespace kel::runtime
