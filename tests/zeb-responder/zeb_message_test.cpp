// ZEB request handling, byte for byte, on a device sandbox with the real
// platform library underneath.
#include "boot_link.h"
#include "device.h"
#include "exports.h"
#include "hex.h"
#include "ipv4.h"
#include "sandbox.h"
#include "vantrel.h"
#include "zeb/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing::HasSubstr;
using testing_support::BootLinkText;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::ReleaseImage;

constexpr const char* kEth0Mac = "02 00 00 00 00 01";
constexpr const char* kOtherMac = "02 99 99 99 99 99";
constexpr const char* kMagic = "18 D6 E2 2D";

// A device: eth0 with a static address and gateway, eth1 without IPv4, a
// usb0 link, identity files and a /boot with both images.
void MakeDevice()
{
    using testing_support::Interface;
    // eth0 is the only interface with a gateway; the discover test expects exactly this address,
    // mask and gateway in its answer.
    testing_support::AddInterface(
        {.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24", .gateway = "192.168.77.1"});
    // eth1 has no IPv4 address, so the statuses test expects a discover received on it to be
    // answered with status 4.
    testing_support::AddInterface({.name = "eth1", .mac = "02:00:00:00:00:02"});
    // usb0 has an address, but network settings addressed to it are refused with status 4 in the
    // statuses test.
    testing_support::AddInterface({.name = "usb0", .mac = "02:00:00:00:00:03", .cidr = "10.9.0.1/24"});
    testing_support::WriteIdentity();
    testing_support::MakeBootImages();
}

// The endpoint is value-initialised and strncpy copies at most size-1 bytes, so the name always
// ends in a NUL. `mac` must give at least 6 bytes through Bytes().
ZebEndpoint Endpoint(const char* name, const char* mac)
{
    ZebEndpoint endpoint{};
    std::strncpy(endpoint.name, name, sizeof endpoint.name - 1);
    auto bytes = Bytes(mac);
    std::memcpy(endpoint.mac, bytes.data(), 6);
    return endpoint;
}

// Handles `request` in a 1400-byte buffer whose rest is not zero, as a
// thread's reused buffer would be; the response, empty when none.
std::vector<uint8_t> Process(ZebEndpoint endpoint, const std::vector<uint8_t>& request)
{
    // The 0xAA fill makes any read past the request, or any response byte the processor fails to
    // write, show up in the compared hex. The request must fit in kBufferSize.
    std::vector<uint8_t> buffer(zeb::kBufferSize, 0xAA);
    std::copy(request.begin(), request.end(), buffer.begin());
    // The return value is the response length, and 0 means no response; resizing to it yields an
    // empty vector in that case.
    unsigned length = ProcessZebMessage(&endpoint, buffer.data(), static_cast<uint16_t>(request.size()));
    EXPECT_LE(length, zeb::kBufferSize);
    buffer.resize(length);
    return buffer;
}

// Layout: magic (4), function code (1), addressed MAC (6), broadcast flag (1), a status byte that
// is always 00 here (1), and payload length (2, high byte first, so "00 0D" is 13), then the
// payload. That makes a 15-byte header.
std::vector<uint8_t> Request(const std::string& function, const std::string& mac, const std::string& broadcast,
                             const std::string& payload_length, const std::string& payload = "")
{
    return Bytes(std::string(kMagic) + function + mac + broadcast + "00" + payload_length + payload);
}

// All three addressed MACs (zeros, broadcast, another device) must get the same answer, so
// discover ignores the addressed MAC. The answer carries the receiving interface's own MAC.
TEST(ZebMessage, DiscoverDescribesTheReceivingInterface)
{
    sandbox::Expect([] {
        MakeDevice();
        for (const char* addressed : {"00 00 00 00 00 00", "FF FF FF FF FF FF", kOtherMac}) {
            SCOPED_TRACE(addressed);
            auto response = Process(Endpoint("eth0", kEth0Mac), Request("00", addressed, "01", "00 02", "00 00"));
            // 350 = the 15-byte header plus the payload length 0x014F = 335.
            ASSERT_EQ(response.size(), 350u);
            // The response code is the request code with its top bit set (0x00 becomes 0x80). The
            // broadcast flag 01 is echoed, followed by status 00.
            std::string expected = std::string(kMagic) + " 80 " + kEth0Mac + " 01 00 01 4F" // header
                                   + " 00 2B 1A 00 00"                                   // zero, USB id (LE)
                                   + " 44 65 6D 6F 20 43 6F 6E 74 72 6F 6C 6C 65 72" + std::string(17 * 3, ' ') +
                                   " " + kEth0Mac                                         // MAC
                                   + " 00 C0 A8 4D 0A FF FF FF 00 C0 A8 4D 01"            // static, address, mask, gw
                                   + " 02 0A 03 00 01 04 02"                              // versions
                                   + " 30 32 30 30 30 30 30 30 30 30 30 31";              // serial
            // The product name starts at byte 20: the 15-byte header, one zero byte, then the
            // 4-byte USB id. Its 15 characters are followed by 17 NULs, inserted at 20 + 15 = 35.
            auto want = Bytes(expected);
            // The product name is NUL-padded to 32 bytes; the rest is zero.
            want.insert(want.begin() + 20 + 15, 17, 0);
            // Everything after the serial, up to byte 350, is expected to be zero.
            want.resize(350, 0);
            EXPECT_EQ(Hex(response), Hex(want));
        }
    });
}

// The statuses seen: 1 for a payload length that disagrees with the datagram or with the function,
// 2 for an unsupported function, 3 for an unknown mode, 4 for a refused interface, 5 for another
// device's MAC. An error answer to a request with broadcast flag 01 is not sent at all.
TEST(ZebMessage, StatusesAndSilence)
{
    struct Case {
        const char* name;
        const char* endpoint; // eth0, eth1 or usb0
        std::string request;
        std::string response; // "" for no response
    };
    const std::string own = kEth0Mac;
    const std::string other = kOtherMac;
    const std::string m = std::string(kMagic);
    // "time get, other device" gets 2, not 5, so an unsupported function is reported before the
    // MAC is checked. Code 0x7F is answered as 0xFF. Every error answer has payload length 0.
    const Case cases[] = {
        {"discover with payload length 0", "eth0", m + "00" + other + "00 00 00 00", m + "80" + own + "00 01 00 00"},
        {"datagram longer than its payload length says", "eth0", m + "02" + own + "00 00 00 02 00 00 00",
         m + "82" + own + "00 01 00 00"},
        {"datagram shorter than its payload length says", "eth0", m + "00" + own + "00 00 00 03 00 00",
         m + "80" + own + "00 01 00 00"},
        {"network settings for another device", "eth0", m + "01" + other + "00 00 00 0D" + std::string(26, '0'),
         m + "81" + own + "00 05 00 00"},
        {"network settings for another device, broadcast reply", "eth0",
         m + "01" + other + "01 00 00 0D" + std::string(26, '0'), ""},
        {"reboot for another device", "eth0", m + "02" + other + "00 00 00 00", m + "82" + own + "00 05 00 00"},
        {"reboot with a payload byte", "eth0", m + "02" + own + "00 00 00 01 00", m + "82" + own + "00 01 00 00"},
        {"toggle mode for another device (example)", "eth0", m + "07" + other + "00 00 00 01 01",
         m + "87" + own + "00 05 00 00"},
        {"toggle mode to mode 2", "eth0", m + "07" + own + "00 00 00 01 02", m + "87" + own + "00 03 00 00"},
        {"toggle mode without payload", "eth0", m + "07" + own + "00 00 00 00", m + "87" + own + "00 01 00 00"},
        {"network settings with 12 bytes", "eth0", m + "01" + own + "00 00 00 0C" + std::string(24, '0'),
         m + "81" + own + "00 01 00 00"},
        {"authentication", "eth0", m + "03" + own + "00 00 00 00", m + "83" + own + "00 02 00 00"},
        {"time get, other device", "eth0", m + "04" + other + "00 00 00 01 AA", m + "84" + own + "00 02 00 00"},
        {"time set", "eth0", m + "05" + own + "00 00 00 00", m + "85" + own + "00 02 00 00"},
        {"clear status", "eth0", m + "06" + own + "00 00 00 00", m + "86" + own + "00 02 00 00"},
        {"unassigned code 8", "eth0", m + "08" + own + "00 00 00 00", m + "88" + own + "00 02 00 00"},
        {"unassigned code 127", "eth0", m + "7F" + other + "00 00 00 00", m + "FF" + own + "00 02 00 00"},
        {"unassigned code, broadcast reply", "eth0", m + "7F" + own + "01 00 00 00", ""},
        {"network settings refused for usb0", "usb0",
         m + "01 02 00 00 00 00 03 00 00 00 0D 00 0A 09 00 07 FF FF FF 00 00 00 00 00",
         m + "81 02 00 00 00 00 03 00 04 00 00"},
        {"discover on an interface without IPv4", "eth1", m + "00" + own + "00 00 00 02 00 00",
         m + "80 02 00 00 00 00 02 00 04 00 00"},
        {"status byte of a request is ignored", "eth0", m + "03" + own + "00 09 00 00", m + "83" + own + "00 02 00 00"},
    };
    // Each case builds a fresh device in its own sandbox, so a case cannot see state left by an
    // earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Expect([&] {
            MakeDevice();
            // The endpoint's MAC must match the interface MakeDevice gave that name.
            const char* mac = std::string(c.endpoint) == "eth0"   ? kEth0Mac
                              : std::string(c.endpoint) == "eth1" ? "02 00 00 00 00 02"
                                                                  : "02 00 00 00 00 03";
            auto response = Process(Endpoint(c.endpoint, mac), Bytes(c.request));
            EXPECT_EQ(Hex(response), Hex(Bytes(c.response)));
            // No case here may restart the device or switch the boot image, whatever its status.
            EXPECT_EQ(gPerformReset.load(), 0) << "no restart";
            EXPECT_EQ(BootLinkText(), ReleaseImage()) << "the boot link is untouched";
        });
    }
}

// Codes 0x80 to 0xFF have the top bit set, the shape of a response, so they are dropped silently.
// This also keeps a device from answering another device's reply.
TEST(ZebMessage, NotARequestGetsNoAnswerAndNoLog)
{
    sandbox::Expect([] {
        MakeDevice();
        testing::internal::CaptureStderr();
        for (int function = 0x80; function <= 0xFF; ++function) {
            char code[4];
            std::snprintf(code, sizeof code, "%02X", function);
            EXPECT_TRUE(Process(Endpoint("eth0", kEth0Mac), Request(code, kEth0Mac, "00", "00 02", "00 00")).empty())
                << code;
        }
        // The last magic byte differs (2E for 2D), so the datagram is not a request even though
        // the rest of it is well formed.
        EXPECT_TRUE(Process(Endpoint("eth0", kEth0Mac), Bytes("18 D6 E2 2E 00 02 00 00 00 00 01 00 00 00 02 00 00"))
                        .empty());
        // 14 bytes, one short of the 15-byte header.
        EXPECT_TRUE(Process(Endpoint("eth0", kEth0Mac), Bytes("18 D6 E2 2D 00 02 00 00 00 00 01 00 00 00")).empty())
            << "shorter than a header";
        // None of the dropped messages above may write anything to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    });
}

// Messages go to stderr with a "<7>" prefix and the interface name. A known function is logged by
// name before its error; an unknown code gets a fixed line; the bad-length discover logs only its
// error.
TEST(ZebMessage, LogsTheFunctionAndTheError)
{
    sandbox::Expect([] {
        MakeDevice();
        testing::internal::CaptureStderr();
        Process(Endpoint("eth0", kEth0Mac), Request("07", kOtherMac, "00", "00 01", "01"));
        Process(Endpoint("eth0", kEth0Mac), Request("2A", kOtherMac, "00", "00 00"));
        Process(Endpoint("eth0", kEth0Mac), Request("00", kOtherMac, "00", "00 05", "00")); // bad length
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "<7>eth0: Received ZEB_FUNC_TOGGLE_MODE\n"
                  "<7>eth0: An error occurred while processing the request: 5\n"
                  "<7>eth0: Received unsupported function code\n"
                  "<7>eth0: An error occurred while processing the request: 2\n"
                  "<7>eth0: An error occurred while processing the request: 1\n");
    });
}

// Even with the broadcast flag set, a successful reboot is answered: status 00, payload length 1,
// payload 00. Afterwards gPerformReset reads 1.
TEST(ZebMessage, RebootSetsTheFlagAndAnswers)
{
    sandbox::Expect([] {
        MakeDevice();
        auto response = Process(Endpoint("eth0", kEth0Mac), Request("02", kEth0Mac, "01", "00 00"));
        EXPECT_EQ(Hex(response), Hex(Bytes(std::string(kMagic) + "82" + kEth0Mac + "01 00 00 01 00")));
        EXPECT_EQ(gPerformReset.load(), 1);
    });
}

// In the payload, 01 selects normal and 00 recovery, as the boot link shows after each request.
// The answer's payload is the mode actually in force.
TEST(ZebMessage, ToggleModeSwitchesTheLinkAndReportsTheModeInForce)
{
    sandbox::Expect([] {
        MakeDevice();
        const std::string m = std::string(kMagic);
        struct stat before {};
        ::lstat("/boot/zImage", &before);
        // Already normal (the example): nothing changes.
        EXPECT_EQ(Hex(Process(Endpoint("eth0", kEth0Mac), Request("07", kEth0Mac, "00", "00 01", "01"))),
                  Hex(Bytes(m + "87" + kEth0Mac + "00 00 00 01 01")));
        // An equal inode shows the boot link was not recreated when the requested mode was already
        // in force.
        struct stat after {};
        ::lstat("/boot/zImage", &after);
        EXPECT_EQ(before.st_ino, after.st_ino);

        // The broadcast flag 01 is echoed in the answer.
        EXPECT_EQ(Hex(Process(Endpoint("eth0", kEth0Mac), Request("07", kEth0Mac, "01", "00 01", "00"))),
                  Hex(Bytes(m + "87" + kEth0Mac + "01 00 00 01 00")));
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
        EXPECT_EQ(Hex(Process(Endpoint("eth0", kEth0Mac), Request("07", kEth0Mac, "00", "00 01", "01"))),
                  Hex(Bytes(m + "87" + kEth0Mac + "00 00 00 01 01")));
        EXPECT_EQ(BootLinkText(), ReleaseImage());

        // No normal image: the switch fails, and the payload says so.
        ::unlink(("/boot/" + ReleaseImage()).c_str());
        // This switches to recovery directly, so the request below has to switch back to normal.
        // With the release image deleted that switch fails: the status is still 00, but the
        // payload reports 00 (recovery).
        ASSERT_EQ(kel_plt_ToggleMode(0), 0);
        EXPECT_EQ(Hex(Process(Endpoint("eth0", kEth0Mac), Request("07", kEth0Mac, "00", "00 01", "01"))),
                  Hex(Bytes(m + "87" + kEth0Mac + "00 00 00 01 00")));
    });
}

TEST(ZebMessage, NetworkSettingsApplyAndAnswer)
{
    sandbox::Expect([] {
        MakeDevice();
        auto response = Process(Endpoint("eth0", kEth0Mac),
                                Request("01", kEth0Mac, "01", "00 0D", "00 0A 01 02 03 FF FF 00 00 0A 01 00 01"));
        EXPECT_EQ(Hex(response), Hex(Bytes(std::string(kMagic) + "81" + kEth0Mac + "01 00 00 01 00")));
        // The settings must take effect on the live interface and also be persisted in eth0's
        // systemd-networkd file.
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth0"), HasSubstr("inet 10.1.2.3/16 "));
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/10-eth0.network"),
                  "[Match]\nName=eth0\n\n[Network]\nDHCP=none\nAddress=10.1.2.3/16\nGateway=10.1.0.1\n");
    });
}

} // namespace
