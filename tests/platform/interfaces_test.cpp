// Interface queries against the real kernel, in a sandbox of their own.
#include "ipv4.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using testing::HasSubstr;
using testing_support::Ip;

// Exactly 15 characters: the longest name the kernel takes.
constexpr const char* kLongestName = "eth0abcdefghijk";
// One more: would be cut into the name above.
constexpr const char* kOverlongName = "eth0abcdefghijkl";

// The sandbox holds loopback and four links; only eth0 and eth1 are counted, so both links whose
// names start with "usb" are left out.
TEST(InterfaceList, CountsLinksButNotLoopbackOrUsb)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        // eth1 is added down and still counts, so the list does not filter interfaces by state.
        sandbox::AddLink("eth1", {.mac = {}, .up = false});
        sandbox::AddLink("usb0");
        sandbox::AddLink("usbnet1");
        // Links are counted, not addresses.
        sandbox::AddAddress("eth0", "192.168.77.10/24");
        sandbox::AddAddress("eth0", "10.1.0.10/16");

        // Two, not four or five: loopback, usb0 and usbnet1 are all skipped.
        EXPECT_EQ(kel_plt_GetInterfaceCount(), 2);
        char name[16];
        // The return value is the name's length without the terminator, 4 for "eth0".
        EXPECT_EQ(kel_plt_GetInterfaceName(0, name, sizeof name), 4);
        EXPECT_STREQ(name, "eth0");
        EXPECT_EQ(kel_plt_GetInterfaceName(1, name, sizeof name), 4);
        EXPECT_STREQ(name, "eth1");

        // Filling with 'x' lets the check below catch any write, even a lone terminator, by an
        // out-of-range call.
        std::memset(name, 'x', sizeof name);
        // Index 2 is one past the last counted interface and 256 is far beyond it; both return 0.
        EXPECT_EQ(kel_plt_GetInterfaceName(2, name, sizeof name), 0);
        EXPECT_EQ(kel_plt_GetInterfaceName(256, name, sizeof name), 0);
        EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, 'x')) << "buffer touched";
    });
}

TEST(InterfaceList, NameIsCutToTheBufferButReportsItsLength)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        char small[3] = {'x', 'x', 'x'};
        // With size 3, two characters and a terminator fit, giving "et". The full length 4 is
        // still returned, so a caller sees truncation when the result is at least the size.
        EXPECT_EQ(kel_plt_GetInterfaceName(0, small, sizeof small), 4);
        EXPECT_STREQ(small, "et");
        // No room at all: nothing is written, the length is still reported.
        for (int size : {0, -1})
            EXPECT_EQ(kel_plt_GetInterfaceName(0, small, size), 4);
        // Sizes 0 and -1 left the earlier "et" untouched.
        EXPECT_STREQ(small, "et");
    });
}

TEST(InterfaceList, NothingButLoopback)
{
    sandbox::Expect([] {
        // "keep" must survive the failed lookup at index 0.
        char name[8] = "keep";
        EXPECT_EQ(kel_plt_GetInterfaceCount(), 0);
        EXPECT_EQ(kel_plt_GetInterfaceName(0, name, sizeof name), 0);
        EXPECT_STREQ(name, "keep");
    });
}

// USB links are absent from the list but can still be queried by name.
TEST(InterfaceAddresses, MacAndBroadcastOfAnyInterface)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0", {.mac = "02:11:22:33:44:55"});
        sandbox::AddAddress("eth0", "192.168.77.10/24");
        sandbox::AddLink("usb0", {.mac = "02:aa:bb:cc:dd:ee"});
        sandbox::AddAddress("usb0", "10.9.0.1/16");

        uint8_t mac[6] = {};
        EXPECT_EQ(kel_plt_GetMacAddress("eth0", mac), 1);
        EXPECT_THAT(mac, testing::ElementsAre(0x02, 0x11, 0x22, 0x33, 0x44, 0x55));
        EXPECT_EQ(kel_plt_GetMacAddress("usb0", mac), 1);
        EXPECT_THAT(mac, testing::ElementsAre(0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee));

        // Callers pass pointers into packed buffers.
        alignas(4) uint8_t packed[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
        // Offset 1 of a 4-aligned buffer is never 4-aligned, so the result must land correctly at
        // an unaligned address; memcpy reads it back without an aligned load.
        auto* broadcast = reinterpret_cast<uint32_t*>(packed + 1);
        EXPECT_EQ(kel_plt_GetBroadcastAddress("eth0", broadcast), 1);
        uint32_t value;
        std::memcpy(&value, packed + 1, 4);
        EXPECT_EQ(value, Ip("192.168.77.255"));
        EXPECT_EQ(kel_plt_GetBroadcastAddress("usb0", broadcast), 1);
        std::memcpy(&value, packed + 1, 4);
        // A /16 prefix sets the last two octets: 10.9.255.255.
        EXPECT_EQ(value, Ip("10.9.255.255"));
    });
}

TEST(InterfaceAddresses, UnknownOrOverlongNamesFailAndReport)
{
    sandbox::Expect([] {
        // kLongestName fits exactly, so this link exists; kOverlongName would be cut to it and
        // must not resolve to it.
        sandbox::AddLink(kLongestName);
        sandbox::AddAddress(kLongestName, "192.168.77.10/24");
        sandbox::AddLink("eth1");

        struct Case {
            const char* name;
            const char* error;
        };
        // eth1 exists but has no IPv4 address, so its MAC read would succeed; only its broadcast
        // read is expected to fail.
        for (Case c : {Case{"nosuch0", "No such device"}, Case{kOverlongName, "File name too long"},
                       Case{"eth1", nullptr}}) {
            SCOPED_TRACE(c.name);
            uint8_t mac[6];
            // The 0xee fill, checked by Each below, shows that a failed MAC read writes nothing.
            std::memset(mac, 0xee, sizeof mac);
            // Unlike the MAC, the broadcast output is set to 0 on failure.
            uint32_t broadcast = 0xffffffff;
            testing::internal::CaptureStderr();
            if (c.error) {
                EXPECT_EQ(kel_plt_GetMacAddress(c.name, mac), 0);
                EXPECT_THAT(mac, testing::Each(0xee));
            }
            EXPECT_EQ(kel_plt_GetBroadcastAddress(c.name, &broadcast), 0);
            EXPECT_EQ(broadcast, 0u);
            std::string errors = testing::internal::GetCapturedStderr();
            if (c.error) {
                // The report holds the name, the action and the system's error text, and ends with
                // a newline.
                EXPECT_THAT(errors, HasSubstr(std::string(c.name) + ": Could not get interface's MAC address: " +
                                              c.error + "\n"));
            }
            // For eth1 the error text is not fixed, so only the prefix is matched.
            EXPECT_THAT(errors, HasSubstr(std::string(c.name) + ": Could not get interface's broadcast address: "));
        }
    });
}

TEST(InterfaceState, BringDownAndUpAgain)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        EXPECT_EQ(kel_plt_GetInterfaceEnabled("eth0"), 1);

        EXPECT_EQ(kel_plt_SetInterfaceEnable("eth0", 0), 1);
        EXPECT_EQ(kel_plt_GetInterfaceEnabled("eth0"), 0);
        // The ip output confirms the kernel's own flag, not just what the getter reports.
        EXPECT_THAT(sandbox::Output("ip -o link show eth0"), testing::Not(HasSubstr(",UP")));

        // Already down: the flag shows the state at once, so no wait.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kel_plt_SetInterfaceEnable("eth0", 0), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

        // Any nonzero value, here 7, brings the link up.
        EXPECT_EQ(kel_plt_SetInterfaceEnable("eth0", 7), 1);
        EXPECT_EQ(kel_plt_GetInterfaceEnabled("eth0"), 1);
        EXPECT_THAT(sandbox::Output("ip -o link show eth0"), HasSubstr(",UP"));
    });
}

TEST(InterfaceState, UsbUnknownAndOverlongNamesAreNotChanged)
{
    sandbox::Expect([] {
        sandbox::AddLink("usb0");
        sandbox::AddLink(kLongestName);
        // usb0 exists but is refused; the other names match no interface. Each call returns 0.
        for (const char* name : {"usb0", "usbnet1", "nosuch0", kOverlongName})
            EXPECT_EQ(kel_plt_SetInterfaceEnable(name, 0), 0) << name;
        EXPECT_EQ(kel_plt_GetInterfaceEnabled("usb0"), 1);
        // The overlong name must not reach kLongestName by being cut to 15 characters.
        EXPECT_EQ(kel_plt_GetInterfaceEnabled(kLongestName), 1);
        // A name with no interface reads as not enabled.
        EXPECT_EQ(kel_plt_GetInterfaceEnabled("nosuch0"), 0);
        EXPECT_EQ(kel_plt_GetInterfaceEnabled(kOverlongName), 0);
    });
}

} // namespace
