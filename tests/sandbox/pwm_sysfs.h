// The Linux PWM class for one chip, pwmchip0, served as the kernel serves
// its sysfs files, with the test reading what was written. Mounted at
// /sys/class/pwm on the sandbox's private /sys/class (see PrivateSysClass()).
//
//   sandbox::Expect([] {
//       sandbox::PwmSysfs pwm;
//       ... the program writes "0" to /sys/class/pwm/pwmchip0/export,
//       ... then pwmchip0/pwm0/period, duty_cycle, enable
//       EXPECT_TRUE(pwm.WaitUntil([](const auto& h) { return h.channels[0].enabled; }, 5s));
//   });
//
// As the kernel does:
// - pwmchip0 holds export, unexport (write only) and npwm. Writing a
//   channel number N (C syntax, an optional line end) to export makes the
//   folder pwmchip0/pwmN appear, holding period, duty_cycle, enable and
//   polarity; unexport removes it and forgets the channel's settings. A
//   number beyond the chip is refused (ENODEV), exporting a channel twice
//   too (EBUSY), unexporting one not exported as well (ENODEV); what is no
//   number at all, with EINVAL.
// - period and duty_cycle take unsigned nanoseconds, enable 0 or 1,
//   polarity "normal" or "inversed"; anything else is refused (EINVAL). A
//   duty cycle longer than the period is refused (EINVAL), and so is
//   enabling a channel whose period is 0.
// - Each attribute reads as its value and a line end.
//
// Every method may be called from any thread; waits take a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

class PwmSysfs {
public:
    // One write to a file, refused ones too.
    struct Write {
        std::string path; // below /sys/class/pwm: "pwmchip0/pwm0/period"
        std::string text; // exactly as written
        int error = 0;    // what the writer got; 0 if taken
        std::chrono::steady_clock::time_point at{};
    };

    struct Channel {
        bool exported = false;
        uint64_t period = 0; // nanoseconds
        uint64_t duty_cycle = 0;
        bool enabled = false;
        bool inversed = false;
    };

    struct History {
        std::vector<Write> writes;
        std::vector<Channel> channels; // the chip's channels, as set now
    };

    // Makes the private /sys/class (see PrivateSysClass()) and mounts there.
    // Ends the process when called outside a sandbox.
    explicit PwmSysfs(unsigned channels = 2);
    ~PwmSysfs();
    PwmSysfs(const PwmSysfs&) = delete;
    PwmSysfs& operator=(const PwmSysfs&) = delete;

    bool Mounted() const;
    // "pwmchip0/export" -> "/sys/class/pwm/pwmchip0/export".
    static std::string PathOf(std::string_view file);

    // Writes to `file` ("pwmchip0/export") fail with `error` from now on,
    // as when the driver refuses them; 0 makes them work again.
    void FailWrites(std::string_view file, int error);

    History Snapshot() const;
    bool WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox
