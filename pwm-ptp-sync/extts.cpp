/*
 * Builds PTP external-timestamp requests and reads event records as raw bytes at fixed offsets.
 * The hand-written sizes and codes are tied to the kernel header by compile-time checks.
 */
#include "extts.h"

#include "kel/byte_order.h"

#include <cerrno>
#include <linux/ptp_clock.h>
#include <sys/ioctl.h>

namespace pwm {

// If a layout or ioctl code drifts from linux/ptp_clock.h, the build fails.
static_assert(sizeof(ptp_extts_request) == kRequestSize);
static_assert(sizeof(ptp_extts_event) == kEventSize);
static_assert(PTP_EXTTS_REQUEST == kExttsRequest);
static_assert(PTP_ENABLE_FEATURE == kEnableFeature);

std::array<uint8_t, kRequestSize> ExttsRequestBytes(uint32_t channel, uint32_t flags)
{
    // The two reserved words stay zero.
    std::array<uint8_t, kRequestSize> request{};
    kel::Store32(&request[kRequestChannelAt], channel);
    kel::Store32(&request[kRequestFlagsAt], flags);
    return request;
}

uint32_t EventNanoseconds(std::span<const uint8_t, kEventSize> event)
{
    return kel::Load32(&event[kEventNanosecondsAt]);
}

int RequestExtts(int fd, uint32_t channel, bool enable)
{
    std::array<uint8_t, kRequestSize> request = ExttsRequestBytes(channel, enable ? kEnableFeature : 0);
    // Flags of 0 switch the channel's timestamps off. Any ioctl failure comes back as a negative
    // errno.
    return ::ioctl(fd, kExttsRequest, request.data()) == 0 ? 0 : -errno;
}

} // namespace pwm
