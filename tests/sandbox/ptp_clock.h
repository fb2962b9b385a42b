// A PTP hardware clock's character device, as far as external timestamps
// go, served as the kernel serves it, with the test playing the hardware
// that timestamps edges. Mounted on the sandbox's private /dev, at
// /dev/ptp0 unless told otherwise; the file exists only while this lives.
//
//   sandbox::Expect([] {
//       sandbox::PtpClock clock;
//       sandbox::Daemon tool("build/pwm-ptp-sync", "/tmp/pwm.log");
//       ASSERT_TRUE(clock.WaitUntilDrained(5s));        // armed and waiting
//       clock.Push({.seconds = 1700000000, .nanoseconds = 200000000, .channel = 3});
//       ASSERT_TRUE(clock.WaitUntilDrained(5s));        // taken, and back for more
//   });
//
// As the kernel does:
// - PTP_EXTTS_REQUEST (and PTP_EXTTS_REQUEST2) take a 16-byte struct
//   ptp_extts_request: a channel beyond the clock's external-timestamp
//   channels is refused (EINVAL); flag PTP_ENABLE_FEATURE switches the
//   channel on, its absence off. Requests the kernel does not know:
//   ENOTTY (the stand-in answers all others so too, PTP_CLOCK_GETCAPS
//   among them, which the kernel serves).
// - A read takes a multiple of 32 bytes (else EINVAL) and returns as many
//   whole struct ptp_extts_event records as are queued and fit, waiting
//   while none is. poll reports POLLIN while something is queued.
// Unlike the kernel, the stand-in hands out what the test pushes whether or
// not a channel is on: the test decides what the hardware saw. The board's
// suite (PtpClockIsAsTheStandInClaims) holds these claims against the
// kernel's own PTP clock device.
//
// Every method may be called from any thread; waits take a timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

class PtpClock {
public:
    // One struct ptp_extts_event.
    struct Event {
        int64_t seconds = 0;
        uint32_t nanoseconds = 0;
        uint32_t channel = 0;
        uint32_t flags = 0;
    };

    // One PTP_EXTTS_REQUEST (or ..._REQUEST2) call, refused ones too.
    struct Request {
        unsigned number = 0; // the ioctl request
        uint32_t channel = 0;
        uint32_t flags = 0;
        uint32_t reserved[2] = {0, 0};
        int error = 0; // what the caller got; 0 if taken
        std::chrono::steady_clock::time_point at{};
    };

    struct History {
        std::vector<Request> requests;
        std::vector<int> open_flags; // of every open (compare flags & O_ACCMODE)
        unsigned closes = 0;         // last closes of an open file
        std::chrono::steady_clock::time_point last_close{};
        size_t taken = 0;                // items read: events, short records and errors
        std::vector<uint32_t> enabled{}; // channels switched on now, in ascending order
    };

    // The record as the kernel lays it out (native byte order).
    static std::vector<uint8_t> EventBytes(const Event& event);

    // Makes the private /dev (see PrivateDev()), creates the file and mounts
    // there. Ends the process when called outside a sandbox.
    explicit PtpClock(const std::string& path = "/dev/ptp0", unsigned external_channels = 4);
    // Unmounts and removes the file: the clock is gone.
    ~PtpClock();
    PtpClock(const PtpClock&) = delete;
    PtpClock& operator=(const PtpClock&) = delete;

    bool Mounted() const;

    // The hardware: an edge was timestamped.
    void Push(const Event& event);
    // Faults, in turn with the events: the read that reaches it returns
    // only the first `bytes` bytes of a record, or fails with `error`.
    void PushShortRead(size_t bytes);
    void PushError(int error);
    // PTP_EXTTS_REQUEST calls that switch a channel on (`enable`) or off
    // fail with `error` from now on; 0 makes them work again.
    void FailRequests(bool enable, int error);
    // Runs `action` once, on the device's thread, as the next event is read
    // and before the reader has it: for a signal that arrives just then.
    void WhenEventTaken(std::function<void()> action);

    // Until everything pushed was read and a reader came back for more (it
    // polls or reads with nothing queued).
    bool WaitUntilDrained(std::chrono::milliseconds timeout) const;
    bool WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const;
    History Snapshot() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sandbox
