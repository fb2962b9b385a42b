// The command line: `-p` and the PWM period in nanoseconds.
#pragma once

#include "correction.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pwm {

struct Options {
    // As given: it may lie outside what the correction can take.
    int64_t period = kDefaultPeriod;
    std::string_view period_text{}; // the -p argument it came from
    unsigned invalid_options = 0;   // each one says "Invalid argument."
};

// getopt with "p:"; a -p value that does not convert leaves the period as
// it was. getopt's own messages are off: the tool speaks for itself.
Options ParseOptions(int argc, char** argv);

// What "%d" takes from `text`: blanks, a sign, then digits, up to the first
// other character; nothing without a digit. Beyond 64 bits the value stops
// at the nearest limit (the tool refuses it either way).
std::optional<int64_t> ReadDecimal(std::string_view text);

} // namespace pwm
