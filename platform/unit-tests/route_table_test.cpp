#include "route_table.h"

#include "ipv4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using testing_support::Ip;

struct Case {
    const char* line;
    const char* ifname;
    const char* gateway; // nullptr: not the interface's default route
};

TEST(RouteTable, DefaultGatewayOfALine)
{
    // The kernel prints the 32-bit value as it lies in memory; the literal
    // lines below are as a little-endian board prints them.
    char printed[64];
    std::snprintf(printed, sizeof printed, "eth0\t00000000\t%08X\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
                  Ip("10.0.0.200"));
    const Case cases[] = {
        {printed, "eth0", "10.0.0.200"},
        {"eth0 00000000 0101A8C0 0003 0 0 0 00000000 0 0 0\n", "eth0", "192.168.1.1"},
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth0", nullptr},
        {"eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", nullptr},
        {"eth0:1\t00000000\t0101A8C0\t0003\n", "eth0", nullptr},
        {"eth0\t00000000\t00000000\t0001\n", "eth0", "0.0.0.0"},
        {"eth0 \t 00000000\t\t  0102A8C0", "eth0", "192.168.2.1"},
        {"eth0\t00000000\n", "eth0", nullptr},
        {"eth0\t00000000\txyz\n", "eth0", nullptr},
        {"Iface\tDestination\tGateway \tFlags\n", "eth0", nullptr},
        {"", "eth0", nullptr},
    };
    for (const Case& c : cases) {
        auto gateway = vantrel::DefaultGatewayOf(c.line, c.ifname);
        if (c.gateway == nullptr) {
            EXPECT_FALSE(gateway.has_value()) << c.line;
        } else {
            ASSERT_TRUE(gateway.has_value()) << c.line;
            EXPECT_EQ(*gateway, Ip(c.gateway)) << c.line;
        }
    }
}

// The table in chunks of every size from 1 byte, as reads may deliver it.
std::optional<uint32_t> ScanInChunks(const std::string& table, const char* ifname, size_t chunk)
{
    vantrel::DefaultRouteScan scan(ifname);
    for (size_t at = 0; at < table.size() && scan.Feed(std::string_view(table).substr(at, chunk)); at += chunk) {
    }
    return scan.Finish();
}

TEST(RouteTable, TheRestOfALongLineIsNoLine)
{
    // The tail of the long line looks like a default route through eth0.
    std::string tail = "eth0\t00000000\t0101A8C0\t0003\n";
    std::string table = "Iface\tDestination\tGateway\n"
                        "eth1\t0000000A\t00000000" + std::string(99 - 22, ' ') + tail +
                        "eth0\t00000000\tC800000A\t0003\n";
    std::string none = "eth1\t00000000\t0101A8C0\t0003\n";
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{99}, size_t{100}, size_t{4096}}) {
        auto gateway = ScanInChunks(table, "eth0", chunk);
        ASSERT_TRUE(gateway.has_value()) << chunk;
        EXPECT_EQ(*gateway, Ip("10.0.0.200")) << chunk;
        EXPECT_FALSE(ScanInChunks(none, "eth0", chunk).has_value()) << chunk;
    }
}

TEST(RouteTable, LinesOfNinetyNineAndMoreCharacters)
{
    // 99 characters and the newline: the newline is a piece of its own, so
    // the next line still starts a line. A route padded to 98 characters
    // keeps its newline; the last line needs none.
    std::string route = "eth0\t00000000\t0101A8C0\t0003";
    std::string table = std::string(99, 'x') + "\n" + route + std::string(98 - route.size(), ' ') + "\n";
    EXPECT_EQ(vantrel::FindDefaultGateway(table, "eth0"), Ip("192.168.1.1"));
    EXPECT_EQ(vantrel::FindDefaultGateway(route, "eth0"), Ip("192.168.1.1"));
    EXPECT_FALSE(vantrel::FindDefaultGateway(std::string(100, 'x') + route, "eth0").has_value());
    EXPECT_FALSE(vantrel::FindDefaultGateway("", "eth0").has_value());
}

} // namespace
