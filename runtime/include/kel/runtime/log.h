// A daemon's logger: each message one whole line on standard error, with its
// syslog priority in front, as the journal reads a service's output.
#pragma once

#include <optional>
#include <string_view>

#define KEL_LOG_EXPORT __attribute__((visibility("default")))

extern "C" {
// The logger that both daemons export under this name: "<level>" (clamped,
// see ClampLevel) and the formatted message, ended by a newline unless the
// format ends in one, in one write under one lock, so that lines of several
// threads never mix and a message never runs into the next one. Needs no
// set-up: it can be called at any time, from any thread. Returns 0.
KEL_LOG_EXPORT int _msg(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}

namespace kel::runtime {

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

} // namespace kel::runtime
