// External-timestamp requests and events as the kernel lays them out.
#include "extts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/ptp_clock.h>

namespace {

// An event as the kernel writes it, through its own struct.
pwm::ExttsEvent KernelEvent(int64_t seconds, uint32_t nanoseconds, uint32_t channel, uint32_t flags)
{
    // Value-initialised, so padding and reserved fields are zero before the fields are set.
    ptp_extts_event event{};
    event.t.sec = seconds;
    event.t.nsec = nanoseconds;
    event.index = channel;
    event.flags = flags;
    pwm::ExttsEvent bytes{};
    // Copies the kernel struct's bytes, so the helper under test is checked against the kernel's
    // own layout; ExttsEvent has to hold at least sizeof event bytes.
    std::memcpy(bytes.data(), &event, sizeof event);
    return bytes;
}

TEST(ExttsRequest, EnablesChannelThreeWithNoEdgeFlags)
{
    // Zeroed so that the reserved fields match in the byte comparison.
    ptp_extts_request expected{};
    expected.index = 3;
    expected.flags = PTP_ENABLE_FEATURE;
    auto bytes = pwm::ExttsRequestBytes(pwm::kTimestampChannel, pwm::kEnableFeature);
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof expected), 0);

    // Flags 0 is the request that turns the channel off.
    expected.flags = 0;
    bytes = pwm::ExttsRequestBytes(pwm::kTimestampChannel, 0);
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof expected), 0);
}

TEST(ExttsEvent, OnlyTheNanosecondsCount)
{
    const uint32_t nanoseconds = 123456789;
    const struct {
        int64_t seconds;
        uint32_t channel;
        uint32_t flags;
    } others[] = {{0, 0, 0}, {1700000000, 3, 0}, {-1, 7, 0xFFFFFFFF}, {INT64_MAX, 0xFFFFFFFF, 1}};
    for (const auto& other : others)
        EXPECT_EQ(pwm::EventNanoseconds(KernelEvent(other.seconds, nanoseconds, other.channel, other.flags)),
                  nanoseconds)
            << other.seconds << " s, channel " << other.channel;
    // The whole 32-bit range comes back unchanged, with no check against one second.
    EXPECT_EQ(pwm::EventNanoseconds(KernelEvent(5, 0xFFFFFFFF, 3, 0)), 0xFFFFFFFFu);
}

} // namespace
