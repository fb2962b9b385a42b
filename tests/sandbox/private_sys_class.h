// A /sys/class of the sandbox's own. The sandbox's sysfs cannot hold new
// folders, and the kernel classes this machine lacks (pwm, gpio) cannot be
// made there. After PrivateSysClass() /sys/class is a tmpfs holding the
// sandbox's own `net` class and nothing else, so stand-ins can be created
// at /sys/class/pwm or /sys/class/gpio.
#pragma once

namespace sandbox {

// Replaces /sys/class with the private one; a second call in the same
// sandbox does nothing. Ends the process when called outside a sandbox.
// Failures are reported as test failures.
void PrivateSysClass();

} // namespace sandbox
