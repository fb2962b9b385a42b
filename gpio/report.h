// The library's failure lines: plain text on standard error, one line per
// call, whole even when several threads report at once.
#pragma once

namespace kelgpio {

// Said by both calls that read the value file.
inline constexpr const char* kValueOpenForReadingFailed = "Failed to open GPIO value file for pin %d for reading.\n";

__attribute__((format(printf, 1, 2))) void Report(const char* format, ...);

} // namespace kelgpio
