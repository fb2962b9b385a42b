// What the kernel's GPIO and PWM sysfs classes do with writes, as tables:
// the stand-ins' tests hold the stand-ins to them, and the board's suite
// holds the real kernel to the same tables.
#pragma once

#include <cerrno>
#include <vector>

namespace sysfs_claims {

// A write to an exported GPIO pin's file, and the pin's state after it.
// Levels count on outputs only (an input's level is the hardware's).
struct GpioStep {
    const char* attribute; // "direction", "edge" or "value"
    const char* text;
    int error;
    const char* direction; // after the write
    const char* edge;
    int level;
};

// From an input without an edge, level 0.
inline std::vector<GpioStep> GpioSteps()
{
    return {
        {"value", "1", EPERM, "in", "none", 0}, // an input's value is the hardware's
        {"direction", "out", 0, "out", "none", 0},
        {"value", "1\n", 0, "out", "none", 1},
        {"value", "0x0", 0, "out", "none", 0},
        {"value", "10", 0, "out", "none", 1}, // any number but 0 sets the pin
        {"value", "on", EINVAL, "out", "none", 1},
        {"edge", "rising", EIO, "out", "none", 1}, // an output serves no interrupt
        {"direction", "low", 0, "out", "none", 0},
        {"direction", "high\n", 0, "out", "none", 1},
        {"direction", "sideways", EINVAL, "out", "none", 1},
        {"direction", "in\n", 0, "in", "none", 1},
        {"edge", "falling\n", 0, "in", "falling", 1},
        {"edge", "up", EINVAL, "in", "falling", 1},
        // The kernel lets a pin with an edge become an output (low), keeping
        // the edge word; a new edge then fails, and the old one is gone.
        {"direction", "out", 0, "out", "falling", 0},
        {"edge", "both", EIO, "out", "none", 0},
        {"edge", "none", 0, "out", "none", 0},
        {"direction", "in", 0, "in", "none", 0},
        {"edge", "both", 0, "in", "both", 0},
        {"edge", "none", 0, "in", "none", 0},
    };
}

// A write to a file of PWM chip 0 or of its exported channel 0.
struct PwmStep {
    const char* file; // under pwmchip0/
    const char* text;
    int error;
};

// From a chip of one channel, not exported.
inline std::vector<PwmStep> PwmSteps()
{
    return {
        {"export", "0", 0},
        {"export", "0\n", EBUSY},
        {"export", "1", ENODEV}, // beyond the chip
        {"unexport", "1", ENODEV},
        {"pwm0/enable", "1", EINVAL}, // no period yet
        {"pwm0/period", "1000000000", 0},
        {"pwm0/duty_cycle", "1000000001", EINVAL},
        {"pwm0/duty_cycle", "500000000\n", 0},
        {"pwm0/period", "400000000", EINVAL}, // shorter than the duty cycle
        {"pwm0/period", "-5", EINVAL},
        {"pwm0/period", "12abc", EINVAL},
        {"pwm0/enable", "2", EINVAL},
        {"pwm0/enable", "1", 0},
        {"pwm0/polarity", "inverted", EINVAL},
        {"pwm0/polarity", "inversed\n", 0},
        {"pwm0/enable", "0", 0},
        {"unexport", "0", 0},
    };
}

} // namespace sysfs_claims
