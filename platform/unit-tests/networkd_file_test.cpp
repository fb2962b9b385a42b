/*
 * Tests how a systemd-networkd file is written for one interface. PrefixLength turns a netmask
 * into the number written after the address. NetworkdFileText writes a [Match] section naming the
 * interface, then a [Network] section that holds either a DHCP setting or the static address and
 * gateway. NetworkdFilePath gives each interface a file of its own.
 */
#include "networkd_file.h"

#include "ipv4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using testing_support::Ip;

TEST(NetworkdFile, PrefixLengthCountsLeadingOnes)
{
    struct Case {
        const char* mask;
        int prefix;
    };
    for (Case c : {Case{"0.0.0.0", 0}, Case{"128.0.0.0", 1}, Case{"255.0.0.0", 8}, Case{"255.255.254.0", 23},
                   Case{"255.255.255.0", 24}, Case{"255.255.255.252", 30}, Case{"255.255.255.255", 32},
                   Case{"255.0.255.0", 8}, Case{"0.255.255.255", 0}})
        EXPECT_EQ(vantrel::PrefixLength(Ip(c.mask)), c.prefix) << c.mask;
}

TEST(NetworkdFile, StaticSettings)
{
    EXPECT_EQ(vantrel::NetworkdFileText("eth0", false, Ip("192.168.1.10"), Ip("255.255.255.0"), Ip("192.168.1.1")),
              "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n");
}

TEST(NetworkdFile, StaticWithoutGatewayStillNamesOne)
{
    EXPECT_EQ(vantrel::NetworkdFileText("eth1", false, Ip("10.0.0.5"), Ip("255.0.255.0"), 0),
              "[Match]\nName=eth1\n\n[Network]\nDHCP=none\nAddress=10.0.0.5/8\nGateway=0.0.0.0\n");
}

TEST(NetworkdFile, DhcpIgnoresTheAddresses)
{
    // With DHCP on, the address, netmask and gateway are all dropped, and a [DHCP] section with
    // UseDomains=true is added.
    EXPECT_EQ(vantrel::NetworkdFileText("eth0", true, Ip("1.2.3.4"), Ip("255.255.0.0"), Ip("1.2.0.1")),
              "[Match]\nName=eth0\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n");
}

TEST(NetworkdFile, OneFilePerInterface)
{
    EXPECT_EQ(vantrel::NetworkdFilePath("eth1"), "/etc/systemd/network/10-eth1.network");
}

} // namespace
