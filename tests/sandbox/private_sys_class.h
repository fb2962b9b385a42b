// A /sys/class of the sandbox's own. Sysfs cannot make folders, and this
// machine has no gpio or pwm class: after PrivateSysClass() /sys/class is a
// tmpfs holding only the kernel's `net` class, so stand-ins can make
// /sys/class/gpio, /sys/class/pwm and the like.
#pragma once

namespace sandbox {

// Replaces /sys/class with the private one; a second call in the same
// sandbox does nothing. Ends the process when called outside a sandbox.
// Failures are reported as test failures.
void PrivateSysClass();

} // namespace sandbox
