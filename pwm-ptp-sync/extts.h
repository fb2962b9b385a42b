// The PTP clock's external timestamps: the request that switches them on
// and off, and the event records read from the clock device, as bytes at
// named offsets (native byte order, as the kernel lays them out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pwm {

// The external-timestamp channel the PWM output is wired to.
inline constexpr uint32_t kTimestampChannel = 3;

// struct ptp_extts_request: channel, flags, two reserved words.
inline constexpr size_t kRequestSize = 16;
inline constexpr size_t kRequestChannelAt = 0;
inline constexpr size_t kRequestFlagsAt = 4;
inline constexpr uint32_t kEnableFeature = 1; // PTP_ENABLE_FEATURE, no edge flags
inline constexpr unsigned long kExttsRequest = 0x40103D02; // PTP_EXTTS_REQUEST

// struct ptp_extts_event: seconds (64 bits), nanoseconds, reserved,
// channel, flags, two reserved words.
inline constexpr size_t kEventSize = 32;
inline constexpr size_t kEventSecondsAt = 0;
inline constexpr size_t kEventNanosecondsAt = 8;
inline constexpr size_t kEventChannelAt = 16;

using ExttsEvent = std::array<uint8_t, kEventSize>;

std::array<uint8_t, kRequestSize> ExttsRequestBytes(uint32_t channel, uint32_t flags);

// The event's nanoseconds field; the correction needs nothing else of it.
uint32_t EventNanoseconds(std::span<const uint8_t, kEventSize> event);

// Switches timestamps on `channel` of the clock `fd` on or off: 0, or -errno.
int RequestExtts(int fd, uint32_t channel, bool enable);

} // namespace pwm
