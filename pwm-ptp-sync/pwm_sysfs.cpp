// PWM channel 0 of pwmchip0 through the kernel's sysfs files: one open,
// one write and one close per attribute, as sysfs takes them.
#include "exports.h"

#include "kel/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kExportFile = "/sys/class/pwm/pwmchip0/export";
constexpr const char* kEnableFile = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr const char* kPeriodFile = "/sys/class/pwm/pwmchip0/pwm0/period";
constexpr const char* kDutyCycleFile = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr const char* kPolarityFile = "/sys/class/pwm/pwmchip0/pwm0/polarity";

// Indexed by the polarity number.
constexpr std::array<std::string_view, 2> kPolarityWords = {"normal", "inversed"};

// A descriptor of 0 is a good one: stdin may be closed when a service
// manager starts the tool. A write that takes only part of the text would
// leave another value than asked for, so it counts as a failure too
// (-EIO). 0, or -errno.
int WriteAttribute(const char* path, std::string_view text)
{
    kel::UniqueFd file(::open(path, O_WRONLY | O_CLOEXEC));
    if (!file)
        return -errno;
    ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0)
        return -errno;
    return written == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
}

// The exported functions' form of a result: 0, or -1 with errno set.
int Exported(int result)
{
    if (result >= 0)
        return 0;
    errno = -result;
    return -1;
}

int WriteDecimal(const char* path, int value)
{
    char text[16]; // any int, sign included: no value is cut short
    int length = std::snprintf(text, sizeof text, "%d", value);
    return WriteAttribute(path, std::string_view(text, static_cast<size_t>(length)));
}

} // namespace

extern "C" {

int ExportPwmDevice(void) { return Exported(WriteAttribute(kExportFile, "0")); }

int SetPwmDeviceEnable(int enable) { return Exported(WriteAttribute(kEnableFile, enable != 0 ? "1" : "0")); }

int SetPwmDevicePeriod(int period) { return Exported(WriteDecimal(kPeriodFile, period)); }

int SetPwmDeviceDutyCycle(int duty) { return Exported(WriteDecimal(kDutyCycleFile, duty)); }

int SetPwmDevicePolarity(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= kPolarityWords.size())
        return Exported(-EINVAL);
    return Exported(WriteAttribute(kPolarityFile, kPolarityWords[static_cast<size_t>(index)]));
}

} // extern "C"
