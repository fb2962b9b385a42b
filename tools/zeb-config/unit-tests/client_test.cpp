// The client's parsing and output, as users and scripts read them.
#include "zeb_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using zebclient::Device;

// The cases expect six two-digit hex pairs in either case, joined all by colons or all by hyphens.
// Single digits, signs, prefixes, mixed separators, wrong counts, leading blanks and empty text
// are refused.
TEST(ZebConfigInput, MacAddressesAreParsedStrictly)
{
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"02:00:00:00:00:01", true}, {"02-00-00-00-00-0A", true},  {"aB:cD:eF:01:23:45", true},
        {"-1:00:00:00:00:01", false}, {"0x:00:00:00:00:01", false}, {"2:0:0:0:0:1", false},
        {"02:00:00:00:00", false},   {"02:00:00:00:00:01:02", false}, {"02:00-00:00:00:01", false},
        {"02:00:00:00:00:1g", false}, {" 02:00:00:00:00:01", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zebclient::ParseMac(c.text).has_value(), c.valid) << c.text;
    // Formatting normalizes the input: hyphens become colons and hex digits become lower case.
    EXPECT_EQ(zebclient::FormatMac(*zebclient::ParseMac("02-00-00-00-00-0A")), "02:00:00:00:00:0a");
}

// A device with no gateway assigned. Its product holds a non-ASCII letter and quotes, so JSON
// escaping is exercised.
Device Demo()
{
    Device device;
    device.mac = {2, 0, 0, 0, 0, 1};
    device.interface = "eth0";
    device.product = "Démo \"Controller\"";
    device.usb_id = 0x1A2B;
    device.serial = "020000000001";
    device.platform_version = {2, 10, 3};
    device.bootloader_version = {1, 4, 2};
    // inet_addr yields network byte order, which is the order the formatters take.
    device.address = inet_addr("192.168.77.10");
    device.netmask = inet_addr("255.255.255.0");
    return device;
}

TEST(ZebConfigOutput, JsonKeepsUtf8AndSaysNullForNoGateway)
{
    Device device = Demo();
    // usb_id 0x1A2B is written as decimal 6699. The é passes through unescaped while the quotes
    // are backslashed, and prefix 24 is derived from the netmask.
    EXPECT_EQ(zebclient::FormatJson({device}),
              "[\n {\"mac\": \"02:00:00:00:00:01\", \"interface\": \"eth0\", \"product\": \"Démo \\\"Controller\\\"\", "
              "\"usb_id\": 6699, \"serial\": \"020000000001\", \"platform_version\": \"2.10.3\", "
              "\"bootloader_version\": \"1.4.2\", \"dhcp\": false, \"address\": \"192.168.77.10\", "
              "\"netmask\": \"255.255.255.0\", \"prefix\": 24, \"gateway\": null}\n]\n");
    device.product = std::string("bad \xff byte\x01") + "\xe2\x82"; // invalid and cut sequences, a control byte
    device.gateway = inet_addr("192.168.77.1");
    std::string json = zebclient::FormatJson({device});
    EXPECT_NE(json.find("\"product\": \"bad \\ufffd byte\\u0001\\ufffd\\ufffd\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"gateway\": \"192.168.77.1\""), std::string::npos);
    // An empty list prints as [] on one line, not in the bracketed multi-line form.
    EXPECT_EQ(zebclient::FormatJson({}), "[]\n");
}

TEST(ZebConfigOutput, TableNamesTheInterfaceEachDeviceWasSeenOn)
{
    Device device = Demo();
    device.product = "Demo Controller";
    EXPECT_EQ(zebclient::FormatTable({device}),
              "MAC                PRODUCT          USB ID  SERIAL        PLATFORM  BOOTLOADER  IPV4    ADDRESS       "
              "    GATEWAY  INTERFACE\n"
              "02:00:00:00:00:01  Demo Controller  0x1a2b  020000000001  2.10.3    1.4.2       static  "
              "192.168.77.10/24  -        eth0\n");
    // The one-line form keeps only the MAC, product, address with prefix and interface.
    EXPECT_EQ(zebclient::FormatLine(device), "02:00:00:00:00:01  Demo Controller  192.168.77.10/24  eth0");
}

TEST(ZebConfigFilter, MacAndProductNarrowTheList)
{
    Device device = Demo();
    device.product = "Demo Controller";
    // An empty filter matches anything. A given MAC must be equal, and product text found within
    // the product name matches.
    EXPECT_TRUE(zebclient::Filter{}.Matches(device));
    EXPECT_TRUE((zebclient::Filter{device.mac, "Controller"}.Matches(device)));
    EXPECT_FALSE((zebclient::Filter{zebclient::Mac{2, 0, 0, 0, 0, 2}, ""}.Matches(device)));
    EXPECT_FALSE((zebclient::Filter{std::nullopt, "Gateway"}.Matches(device)));
}

} // namespace
