// Static settings that cannot work are refused before anything is touched.
#include "kel/ipv4_settings.h"

#include "ipv4.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Ip;

// The one table of what is refused and why; the layers above check one
// refusal each, end to end.
TEST(StaticSettings, OnlyWorkableSettingsPass)
{
    constexpr const char* kNotHost = "the address is not a host address";
    constexpr const char* kEdge = "the address is the subnet's network or broadcast address";
    constexpr const char* kGatewayEdge = "the gateway is the subnet's network or broadcast address";
    constexpr const char* kOutside = "the gateway is outside the subnet";
    struct Case {
        const char *address, *netmask, *gateway;
        const char* problem; // nullptr: workable
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", nullptr},
        {"192.168.1.10", "255.255.255.0", "0.0.0.0", nullptr},      // no gateway
        {"10.1.2.3", "255.0.0.0", "10.255.255.254", nullptr},
        {"192.168.1.10", "255.255.255.255", "0.0.0.0", nullptr},    // a /32 host
        {"192.168.1.10", "255.255.255.254", "192.168.1.11", nullptr}, // a /31 link: both ends are hosts
        {"192.168.1.11", "255.255.255.254", "192.168.1.10", nullptr},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", kNotHost},
        {"0.0.0.0", "255.255.255.0", "0.0.0.0", kNotHost},
        {"0.1.2.3", "255.255.255.0", "0.0.0.0", kNotHost},          // "this network"
        {"127.0.0.5", "255.0.0.0", "0.0.0.0", kNotHost},            // loopback
        {"224.0.0.1", "255.255.255.0", "0.0.0.0", kNotHost},        // multicast
        {"240.0.0.1", "255.255.255.0", "0.0.0.0", kNotHost},        // reserved
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", kNotHost},  // broadcast
        {"192.168.1.10", "0.0.0.0", "0.0.0.0", "the netmask is empty"},
        {"192.168.1.10", "255.0.255.0", "0.0.0.0", "the netmask is not contiguous"},
        {"192.168.1.10", "255.255.255.1", "0.0.0.0", "the netmask is not contiguous"},
        {"192.168.50.0", "255.255.255.0", "192.168.50.1", kEdge},   // network address
        {"192.168.50.255", "255.255.255.0", "192.168.50.1", kEdge}, // broadcast address
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", kOutside},
        {"192.168.1.10", "255.255.255.0", "192.168.1.10", "the gateway is the address itself"},
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", kGatewayEdge},
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", kGatewayEdge},
        {"192.168.1.10", "255.255.255.255", "192.168.1.1", kOutside}, // a /32 reaches no gateway
    };
    for (const Case& c : cases) {
        const char* problem = kel::StaticSettingsProblem(Ip(c.address), Ip(c.netmask), Ip(c.gateway));
        EXPECT_STREQ(problem, c.problem) << c.address << " " << c.netmask << " gw " << c.gateway;
    }
}

} // namespace
