// The library's own lines on standard error ("<priority>" and the message,
// as the journal reads a service's output), each written in one call so
// that lines of several threads never mix.
#pragma once

namespace vantrel {

__attribute__((format(printf, 1, 2))) void StderrLine(const char* format, ...);

} // namespace vantrel
