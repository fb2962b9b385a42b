// Where a pin's files are: a path format with one %d for the pin number,
// formatted into a buffer of 50 bytes.
#pragma once

#include "kel/unique_fd.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelgpio {

inline constexpr const char* kDirectionFormat = "/sys/class/gpio/gpio%d/direction";
inline constexpr const char* kEdgeFormat = "/sys/class/gpio/gpio%d/edge";

inline constexpr size_t kPathSize = 50;
using PinPath = std::array<char, kPathSize>;

// A format with exactly one conversion, %d, and any number of %%.
constexpr bool IsPinFormat(std::string_view format)
{
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (++i == format.size())
            return false;
        if (format[i] == 'd')
            ++conversions;
        else if (format[i] != '%')
            return false;
    }
    return conversions == 1;
}

// The pin's path, NUL-terminated; nothing for a format that is not a pin
// format or a path that does not fit (a cut path would name another file).
std::optional<PinPath> FormatPinPath(const char* format, int pin);

// The pin's file opened with `flags` (and O_CLOEXEC). Empty on failure, with
// errno set; EINVAL or ENAMETOOLONG when the path could not be formed.
kel::UniqueFd OpenPinFile(const char* format, int pin, int flags);

} // namespace kelgpio
