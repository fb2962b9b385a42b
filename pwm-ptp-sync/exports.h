// pwm-ptp-sync's exported interface: the five PWM functions and the stop
// flag, under their plain names; everything else in the program is hidden.
#pragma once

#include <atomic>
#include <cstdint>

#define PWM_EXPORT __attribute__((visibility("default")))

extern "C" {
// 0 at start; set to 1 by SIGINT or SIGTERM, which ends the tool.
PWM_EXPORT extern std::atomic<uint8_t> mExitRequested;

// Each writes one attribute of PWM channel 0 of pwmchip0 through sysfs, the
// text without a line end, and returns 0, or -1 (errno set) when the file
// cannot be opened or does not take the whole text.

// "0" to /sys/class/pwm/pwmchip0/export.
PWM_EXPORT int ExportPwmDevice(void);
// "1" when `enable` is non-zero, else "0", to .../pwm0/enable.
PWM_EXPORT int SetPwmDeviceEnable(int enable);
// `period` in decimal (nanoseconds) to .../pwm0/period.
PWM_EXPORT int SetPwmDevicePeriod(int period);
// `duty` in decimal (nanoseconds) to .../pwm0/duty_cycle.
PWM_EXPORT int SetPwmDeviceDutyCycle(int duty);
// "normal" for 0, "inversed" for 1, to .../pwm0/polarity; any other index
// writes nothing and returns -1 (EINVAL).
PWM_EXPORT int SetPwmDevicePolarity(int index);

// The handler for SIGINT and SIGTERM: sets mExitRequested, nothing else.
void OnExitSignal(int signal);
}
