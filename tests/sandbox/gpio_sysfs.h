// The kernel's sysfs GPIO files at /sys/class/gpio, served as the kernel
// serves them, with the test playing the hardware. Mounted on the sandbox's
// private /sys/class (see PrivateSysClass()).
//
//   sandbox::Expect([] {
//       sandbox::GpioSysfs gpio;
//       gpio.Export(17);                              // in, edge none, value 0
//       std::thread waiter([] { value = kel_gpio_select(17, -1); });
//       ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, 10s));
//       gpio.Drive(17, 1);                             // the waiter wakes
//   });
//
// As the kernel does:
// - "export" and "unexport" take a pin number; a pin's folder "gpioN" holds
//   "direction", "edge" and "value", which read "in\n"/"out\n", the edge
//   word and "0\n"/"1\n". Writes take the kernel's words, a trailing newline
//   allowed: direction "in", "out" (low), "low", "high"; edge "none",
//   "rising", "falling", "both"; value any number (non-zero sets 1) and only
//   on an output (EPERM on an input). Other words fail with EINVAL.
//   Selecting an edge other than "none" on an output fails with EIO, and
//   the edge is "none" afterwards; a pin with an edge may still be made an
//   output (its edge word stays). Files of a pin unexported while open fail
//   with ENODEV. (tests/sandbox/sysfs_claims.h has these as a table, which
//   the board's suite holds against the kernel.)
// - poll: each file reports POLLPRI | POLLERR (beside POLLIN | POLLOUT) from
//   its opening until it is first read, and again after an edge that came
//   since its last read; a read re-arms it. Edges are changes of an input's
//   level by Drive() that its edge selects (rising 0 to 1, falling 1 to 0,
//   both either). Waiting pollers wake at once.
//
// Every method may be called from any thread; waits take a timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

class GpioSysfs {
public:
    // What a pin's files read, without the newline.
    struct Pin {
        std::string direction = "in"; // "in" or "out"
        std::string edge = "none";    // "none", "rising", "falling" or "both"
        int level = 0;                // 0 or 1
    };

    // One call on a file, in the order they arrived.
    struct Access {
        enum Kind { kOpen, kRead, kWrite, kClose };
        Kind kind = kOpen;
        std::string file{};  // "gpio17/value", "export"
        int flags = 0;       // kOpen: the open flags (compare flags & O_ACCMODE, O_NONBLOCK)
        std::string bytes{}; // kRead: the bytes answered; kWrite: the bytes written
        int error = 0;       // kRead, kWrite: the errno the caller got, 0 if none
    };

    // Makes the private /sys/class and mounts there. Ends the process when
    // called outside a sandbox.
    explicit GpioSysfs(const std::string& path = "/sys/class/gpio");
    ~GpioSysfs();
    GpioSysfs(const GpioSysfs&) = delete;
    GpioSysfs& operator=(const GpioSysfs&) = delete;

    bool Mounted() const;
    // (17, "value") -> "/sys/class/gpio/gpio17/value".
    std::string PathOf(int pin, std::string_view attribute) const;

    // The pin's folder appears with its files reading `state`, as after
    // "export" (an input, edge none, level 0) and the writes that gave it
    // that state.
    void Export(int pin);
    void Export(int pin, const Pin& state);
    void Unexport(int pin);
    // The hardware drives the pin to `level` (0 or 1); an edge if the pin
    // is an input whose edge selects the change.
    void Drive(int pin, int level);
    Pin State(int pin) const;
    // Reads of the pin's `attribute` file fail with `error`; 0 ends it.
    void FailReads(int pin, std::string_view attribute, int error);

    std::vector<Access> Accesses() const;
    // Until `ready` holds for the accesses; it is checked under the
    // stand-in's lock, so it must not use the files. Closes arrive a little
    // after close() returns.
    bool WaitUntil(const std::function<bool(const std::vector<Access>&)>& ready,
                   std::chrono::milliseconds timeout) const;
    // Until a poll of the pin's value file waits, having found nothing
    // pending since its file was last read: the next edge will wake it.
    bool WaitForEdgeWaiter(int pin, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox
