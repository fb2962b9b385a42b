/*
 * Builds a pin's sysfs path from a printf-style format and opens it. FormatPinPath refuses a null
 * or unfitting format and any path that does not fit PinPath, and OpenPinFile turns that refusal
 * into errno, so callers report it as a failed open.
 */
#include "pin_path.h"

#include "kelgpio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

extern "C" {
const char* mGpioPinValueFile = "/sys/class/gpio/gpio%d/value";
const char* mGpioPinDirectory = "/sys/class/gpio/gpio%d/";
}

namespace kelgpio {

std::optional<PinPath> FormatPinPath(const char* format, int pin)
{
    if (format == nullptr || !IsPinFormat(format))
        return std::nullopt;
    PinPath path{};
    int length = std::snprintf(path.data(), path.size(), format, pin);
    if (length < 0 || static_cast<size_t>(length) >= path.size())
        return std::nullopt;
    return path;
}

kel::UniqueFd OpenPinFile(const char* format, int pin, int flags)
{
    std::optional<PinPath> path = FormatPinPath(format, pin);
    if (!path) {
        // EINVAL for a missing or unfitting format, ENAMETOOLONG when a valid format overflows the
        // buffer.
        errno = (format != nullptr && IsPinFormat(format)) ? ENAMETOOLONG : EINVAL;
        return kel::UniqueFd();
    }
    return kel::UniqueFd(::open(path->data(), flags | O_CLOEXEC));
}

} // namespace kelgpio
