// Static settings that cannot work are refused before anything is touched.
#include "kel/ipv4_settings.h"

#include "ipv4.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Ip;

TEST(StaticSettings, OnlyWorkableSettingsPass)
{
    struct Case {
        const char *address, *netmask, *gateway;
        bool workable;
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", true},
        {"192.168.1.10", "255.255.255.0", "0.0.0.0", true},     // no gateway
        {"10.1.2.3", "255.0.0.0", "10.255.255.254", true},
        {"192.168.1.10", "255.255.255.255", "0.0.0.0", true},   // a /32 host
        {"192.168.1.10", "255.255.255.254", "192.168.1.11", true}, // a /31 link: both ends are hosts
        {"192.168.1.11", "255.255.255.254", "192.168.1.10", true},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", false},
        {"0.0.0.0", "255.255.255.0", "0.0.0.0", false},
        {"0.1.2.3", "255.255.255.0", "0.0.0.0", false},          // "this network"
        {"127.0.0.5", "255.0.0.0", "0.0.0.0", false},            // loopback
        {"224.0.0.1", "255.255.255.0", "0.0.0.0", false},        // multicast
        {"240.0.0.1", "255.255.255.0", "0.0.0.0", false},        // reserved
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", false},  // broadcast
        {"192.168.1.10", "0.0.0.0", "0.0.0.0", false},            // empty mask
        {"192.168.1.10", "255.0.255.0", "0.0.0.0", false},        // not contiguous
        {"192.168.1.10", "255.255.255.1", "0.0.0.0", false},
        {"192.168.50.0", "255.255.255.0", "192.168.50.1", false},  // network address
        {"192.168.50.255", "255.255.255.0", "192.168.50.1", false},// broadcast address
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", false},   // gateway outside
        {"192.168.1.10", "255.255.255.0", "192.168.1.10", false},  // gateway is the address
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", false}, // gateway is the broadcast
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", false},   // gateway is the network
        {"192.168.1.10", "255.255.255.255", "192.168.1.1", false}, // a /32 reaches no gateway
    };
    for (const Case& c : cases) {
        const char* problem = kel::StaticSettingsProblem(Ip(c.address), Ip(c.netmask), Ip(c.gateway));
        EXPECT_EQ(problem == nullptr, c.workable)
            << c.address << " " << c.netmask << " gw " << c.gateway << ": " << (problem ? problem : "accepted");
    }
}

} // namespace
