// The watch's rule, which the command line's watch and the finder page
// share: a device has gone only after three rounds without an answer.
#include "device_watch.h"

#include <gtest/gtest.h>

namespace {

using zebclient::Device;
using zebclient::DeviceWatch;

Device Make(uint8_t last, uint32_t address = 0x0a000002)
{
    Device device;
    device.mac = {2, 0, 0, 0, 0, last};
    device.address = address;
    device.interface = "br0";
    return device;
}

std::string Names(const std::vector<Device>& devices)
{
    std::string names;
    for (const Device& device : devices)
        names += std::to_string(device.mac[5]);
    return names;
}

TEST(DeviceWatch, AppearsChangesAndGoesAfterThreeSilentRounds)
{
    struct Round {
        std::vector<Device> answered;
        const char* appeared;
        const char* changed;
        const char* vanished;
        const char* present;
    };
    const Round rounds[] = {
        {{Make(1), Make(2)}, "12", "", "", "12"},
        {{Make(1)}, "", "", "", "12"},            // one lost answer: 2 stays
        {{Make(1)}, "", "", "", "12"},
        {{Make(1)}, "", "", "2", "1"},            // the third silent round: gone
        {{Make(1, 0x0a000009)}, "", "1", "", "1"}, // a new address is a change
        {{Make(1, 0x0a000009)}, "", "", "", "1"},  // the same again is none
        {{}, "", "", "", "1"},
        {{Make(1, 0x0a000009), Make(2)}, "2", "", "", "12"}, // back from silence: no blink
    };
    DeviceWatch watch;
    int number = 0;
    for (const Round& round : rounds) {
        auto changes = watch.Update(round.answered);
        std::string vanished;
        for (const auto& mac : changes.vanished)
            vanished += std::to_string(mac[5]);
        EXPECT_EQ(Names(changes.appeared), round.appeared) << "round " << number;
        EXPECT_EQ(Names(changes.changed), round.changed) << "round " << number;
        EXPECT_EQ(vanished, round.vanished) << "round " << number;
        EXPECT_EQ(Names(watch.Present()), round.present) << "round " << number;
        ++number;
    }
}

} // namespace
