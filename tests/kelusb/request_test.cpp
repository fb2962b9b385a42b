// USB request handling byte for byte, on a device sandbox with the real
// platform library underneath.
#include "boot_link.h"
#include "device.h"
#include "exports.h"
#include "hex.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using testing_support::Bytes;
using testing_support::Hex;

// The information text the library builds from the demo identity files; the chunked-read cases
// take their lengths and offsets from its size.
constexpr std::string_view kInfoText = "Demo (08 Dec 2023 12:30)\nBuild:\t42 (release)\nImage:\tbase\n";

// eth0 static with a gateway, eth1 without IPv4, usb0 (never listed).
void MakeDevice()
{
    testing_support::AddInterface(
        {.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24", .gateway = "192.168.77.1"});
    // With no cidr, eth1's settings reply is status 01 followed by twelve zero bytes, the same as
    // for an index with no interface.
    testing_support::AddInterface({.name = "eth1", .mac = "02:00:00:00:00:02"});
    // usb0 is added but left out of the replies: the count is 2, and the name at index 2 comes
    // back empty.
    testing_support::AddInterface({.name = "usb0", .mac = "02:00:00:00:00:03", .cidr = "10.9.0.1/24"});
    testing_support::WriteIdentity(testing_support::kDemoBoardInfo, testing_support::kDemoImageInfoWithBuild);
    testing_support::MakeBootImages();
}

// The bulk buffer, as the daemon reuses it: what earlier exchanges left.
struct Bulk {
    // 0xAA marks every byte that no reply has written yet; 512 is also the largest reply length
    // Exchange accepts.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(512, 0xAA);
    // Set by ProcessKelUsbMessage; here only the FF request leaves it at 1.
    uint8_t reboot = 0;

    // Handles `request` (written over the buffer's start); the response.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request)
    {
        // Only the request's own bytes are overwritten; bytes past it keep what earlier exchanges
        // left, and a short request may read them.
        std::copy(request.begin(), request.end(), buffer.begin());
        // The request is read in place and the reply is written over the same buffer; the return
        // value is the reply's length.
        int length = ProcessKelUsbMessage(buffer.data(), &reboot);
        EXPECT_GE(length, 1);
        EXPECT_LE(length, 512);
        // Clamping keeps the slice inside the buffer even when a length check above has failed, so
        // a bad length becomes a failed expectation, not an out-of-range read.
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::clamp(length, 0, 512));
    }
    // Hex of buffer bytes from `from` up to but not including `to`, for checking what lies past a
    // reply.
    std::string Rest(size_t from, size_t to) const
    {
        return Hex(std::vector<uint8_t>(buffer.begin() + static_cast<long>(from), buffer.begin() + static_cast<long>(to)));
    }
};

// Repeat("00", 3) gives "00 00 00", matching the spacing Hex uses.
std::string Repeat(const char* byte, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += (i ? " " : "") + std::string(byte);
    return text;
}

TEST(KelUsbRequest, EveryCommandByteForByte)
{
    struct Case {
        const char* name;
        const char* request;
        std::string response;
    };
    const std::string serial = "30 32 30 30 30 30 30 30 30 30 30 31"; // 020000000001
    const Case cases[] = {
        {"platform version", "00", "00 00 00 02 0A 03"},
        {"no-op 4", "04", "04 00"},
        {"no-op 12", "0C", "0C 00"},
        {"platform version with build byte", "0D", "0D 00 00 02 0A 03 00"},
        {"serial number", "0E", "0E " + serial},
        {"bootloader version", "0F", "0F 01 04 02"},
        {"interface count", "30", "30 02"},
        {"eth0's settings", "31 00", "31 00 00 C0 A8 4D 0A FF FF FF 00 C0 A8 4D 01"},
        {"eth1 has no IPv4", "31 01", "31 01 01 " + Repeat("00", 12)},
        {"no such interface", "31 07", "31 07 01 " + Repeat("00", 12)},
        {"interface name", "33 00", "33 00 04 65 74 68 30"},
        {"second interface name", "33 01", "33 01 04 65 74 68 31"},
        {"name beyond the last interface", "33 02", "33 02 00"},
        {"unsupported 7", "07", "80 07"},
        {"unsupported 1", "01", "80 01"},
        {"unsupported 254", "FE", "80 FE"},
    };
    sandbox::Expect([&] {
        MakeDevice();
        for (const Case& c : cases) {
            // A fresh buffer for each case, so no earlier reply's bytes can stand in for a missing
            // request byte.
            Bulk bulk;
            EXPECT_EQ(Hex(bulk.Exchange(Bytes(c.request))), c.response) << c.name;
            EXPECT_EQ(bulk.reboot, 0) << c.name;
        }
    });
}

TEST(KelUsbRequest, UnwrittenBytesKeepWhatTheBufferHeld)
{
    sandbox::Expect([] {
        MakeDevice();
        Bulk bulk;
        bulk.Exchange(Bytes("00"));
        // The version reply takes six bytes, so bytes 6 to 9 still hold the 0xAA filler.
        EXPECT_EQ(bulk.Rest(6, 10), "AA AA AA AA");
        // A 1-byte request of 49 takes its index from what byte 1 held.
        bulk.Exchange(Bytes("33 00"));
        EXPECT_EQ(bulk.Rest(3, 8), "65 74 68 30 00") << "the name's NUL, not sent, clears the rest";
        // "31" sends no index, but byte 1 still holds 00 from "33 00", so eth0's settings come
        // back.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("31"))), "31 00 00 C0 A8 4D 0A FF FF FF 00 C0 A8 4D 01");
        // 48 clears everything after the count.
        bulk.buffer.assign(512, 0xAA);
        bulk.Exchange(Bytes("30"));
        // From byte 2 to byte 511: 510 zero bytes.
        EXPECT_EQ(bulk.Rest(2, 512), Repeat("00", 510));
    });
}

TEST(KelUsbRequest, SettingsAreAppliedAndTheDhcpFlagEchoed)
{
    sandbox::Expect([] {
        MakeDevice();
        Bulk bulk;
        // The layout is command, interface index, DHCP flag, then address, mask and gateway at
        // four bytes each; C0 A8 58 0A is 192.168.88.10. The reply echoes the flag.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("32 01 00 C0 A8 58 0A FF FF FF 00 C0 A8 58 01"))), "32 00");
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth1"), testing::HasSubstr("inet 192.168.88.10/24 "));
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/10-eth1.network"),
                  "[Match]\nName=eth1\n\n[Network]\nDHCP=none\nAddress=192.168.88.10/24\nGateway=192.168.88.1\n");
        // With the DHCP flag at 1, the twelve zero bytes are accepted, and the network file
        // switches to DHCP.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("32 01 01 00 00 00 00 00 00 00 00 00 00 00 00"))), "32 01");
        EXPECT_EQ(sandbox::ReadFile("/etc/systemd/network/10-eth1.network"),
                  "[Match]\nName=eth1\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n");
        // Refused (no interface 9; settings that cannot work): the flag sent is still echoed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("32 09 00 C0 A8 58 0A FF FF FF 00 C0 A8 58 01"))), "32 00");
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("32 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))), "32 00");
        // DHCP for an index that names no interface writes no "10-.network".
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("32 09 01 00 00 00 00 00 00 00 00 00 00 00 00"))), "32 01");
        // Whatever the refused requests printed to stderr is captured and discarded.
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sandbox::ReadFile("/etc/systemd/network/10-.network"));
        // The refused requests for index 0 left eth0's address in place.
        EXPECT_THAT(sandbox::Output("ip -4 -o addr show dev eth0"), testing::HasSubstr("inet 192.168.77.10/24 "));
    });
}

TEST(KelUsbRequest, RecoveryAndReboot)
{
    sandbox::Expect([] {
        MakeDevice();
        Bulk bulk;
        // The reply is the command byte alone; the boot link now names the recovery image.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("05"))), "05");
        EXPECT_EQ(testing_support::BootLinkText(), "zImage-recovery");
        EXPECT_EQ(bulk.reboot, 0) << "recovery mode alone does not restart";
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("FF"))), "FF");
        EXPECT_EQ(bulk.reboot, 1);
    });
}

TEST(KelUsbRequest, SerialWithoutEth0IsTheCodeAlone)
{
    sandbox::Expect([] {
        // No interfaces are added here, so there is no eth0 for the serial reply to use.
        testing_support::WriteIdentity();
        Bulk bulk;
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("0E"))), "0E");
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("30"))), "30 00") << "lo is never counted";
    });
}

// Hex of a text's characters, for comparing against text replies.
std::string Text(std::string_view text) { return Hex(std::vector<uint8_t>(text.begin(), text.end())); }

TEST(KelUsbRequest, DeviceInformationIsReadInChunks)
{
    sandbox::Expect([] {
        MakeDevice();
        // The length reply holds the size in a single byte, so the text must stay under 256
        // characters.
        const size_t length = kInfoText.size();
        // Writes only the low two bytes of a four-byte big-endian value: be32(300) gives "00 00 01
        // 2C".
        auto be32 = [](size_t value) {
            return Hex({0, 0, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
        };
        struct Step {
            const char* name;
            std::string request;
            std::string response;
        };
        // Offsets count from 1: offset 1 is the first character, and offset `length` is the last.
        const std::string offset_1 = " 00 00 00 01";
        // Every data reply begins with a six-byte header (command, count, four-byte offset).
        // Offset 0 with count 1 asks for the length; any other count at offset 0, or an offset out
        // of range, gets the command byte alone.
        const Step steps[] = {
            {"length", "0B 01 00 00 00 00", "0B 01 00 00 00 00 " + Hex({static_cast<uint8_t>(length)})},
            {"length asked with count 2", "0B 02 00 00 00 00", "0B"},
            {"whole text, count 250 stored as 249", "0B FA" + offset_1, "0B F9" + offset_1 + " " + Text(kInfoText)},
            {"from the last character", "0B 01 " + be32(length), "0B 01 " + be32(length) + " " + Text("\n")},
            {"past the end", "0B 01 " + be32(length + 1), "0B"},
            {"negative", "0B 01 FF FF FF FF", "0B"},
            {"from the middle", "0B 05 " + be32(length - 4), "0B 05 " + be32(length - 4) + " " + Text("base\n")},
        };
        Bulk bulk;
        for (const Step& step : steps)
            EXPECT_EQ(Hex(bulk.Exchange(Bytes(step.request))), step.response) << step.name;
        // The last reply was 6 + 5 bytes ("base\n"), so the zeros start at byte 11.
        EXPECT_EQ(bulk.Rest(6 + 5, 512), Repeat("00", 512 - 11)) << "the rest of the chunk is cleared";
    });
}

// The text is fetched once per complete read: a chunk that reaches the end
// drops it, and only then is a new text asked for.
TEST(KelUsbRequest, TheCacheIsDroppedByTheChunkThatReachesTheEnd)
{
    sandbox::Expect([] {
        MakeDevice();
        // Adding 240 characters of application text pushes the full text past 255 characters, so
        // it is cut.
        std::string app(240, 'x');
        sandbox::WriteFile("/mnt/user/app-info", app);
        std::string full = std::string(kInfoText) + "\nApplication:\n" + app;
        full.resize(255); // the library's text holds 255 characters at most
        Bulk bulk;
        // FF is the 255-character cap.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("0B 01 00 00 00 00"))), "0B 01 00 00 00 00 FF");
        auto first = bulk.Exchange(Bytes("0B 01 00 00 00 01"));
        // One chunk carries at most 249 characters after its six header bytes.
        EXPECT_EQ(first.size(), 6u + 249u);
        EXPECT_EQ(std::string(first.begin() + 6, first.end()), full.substr(0, 249));
        // A new application text now would only show after this read ends.
        sandbox::WriteFile("/mnt/user/app-info", "new");
        // FA is offset 250, the character right after the first chunk; 255 - 249 leaves 6.
        auto second = bulk.Exchange(Bytes("0B 01 00 00 00 FA"));
        EXPECT_EQ(std::string(second.begin() + 6, second.end()), full.substr(249)); // 6 characters; cache dropped
        auto fresh = bulk.Exchange(Bytes("0B 01 00 00 00 00"));
        // The new read builds its text again, now with the "new" application text.
        EXPECT_EQ(fresh.back(), kInfoText.size() + std::string("\nApplication:\nnew").size());
    });
}

TEST(KelUsbRequest, NoTextMeansLengthZeroAndEveryRequestAsksAgain)
{
    sandbox::Expect([] {
        testing_support::WriteIdentity(); // no build values: no text
        Bulk bulk;
        // With no text, the length is 0, and a read from offset 1 gets the command byte alone.
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("0B 01 00 00 00 00"))), "0B 01 00 00 00 00 00");
        EXPECT_EQ(Hex(bulk.Exchange(Bytes("0B 01 00 00 00 01"))), "0B");
        sandbox::WriteFile("/etc/vela-info", std::string(testing_support::kDemoImageInfoWithBuild));
        DestroyVantrel(); // the identity files are read again
        // The text is now found again, so its length matches kInfoText.
        EXPECT_EQ(bulk.Exchange(Bytes("0B 01 00 00 00 00")).back(), kInfoText.size());
    });
}

} // namespace
