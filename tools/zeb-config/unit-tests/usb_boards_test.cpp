// The USB board operations' words that need no board: the read-back that
// tells settings a board took from settings it did not, and the settings
// refused before USB is touched.
#include "usb_boards.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using namespace std::chrono_literals;

// Builds a read-back as the board would report it, with addresses in network byte order from
// inet_addr.
kelusb::NetworkInfo Read(bool dhcp, const char* address, const char* netmask, const char* gateway)
{
    return {.dhcp = dhcp, .address = inet_addr(address), .netmask = inet_addr(netmask), .gateway = inet_addr(gateway)};
}

TEST(UsbBoards, OnlySettingsReadBackWholeAreDone)
{
    // The wanted settings include a gateway. Each case below differs from them in one field of
    // what the board reports.
    const zebclient::StaticSettings wanted{.address = inet_addr("192.168.77.12"),
                                           .netmask = inet_addr("255.255.255.0"),
                                           .gateway = inet_addr("192.168.77.1")};
    // This is the shared start of every refusal; what follows it names what the board has now.
    const std::string refused = "1-1: eth0: the board did not take static 192.168.77.12/24, gateway 192.168.77.1; ";
    struct Case {
        const char* name;
        kelusb::NetworkInfo now;
        int status;
        std::string text;
    } cases[] = {
        {"taken", Read(false, "192.168.77.12", "255.255.255.0", "192.168.77.1"), 0,
         "1-1: eth0: static 192.168.77.12/24, gateway 192.168.77.1 applied"},
        {"old settings kept", Read(false, "192.168.77.10", "255.255.255.0", "192.168.77.1"), 1,
         refused + "it has 192.168.77.10/24, gateway 192.168.77.1"},
        {"other netmask", Read(false, "192.168.77.12", "255.255.0.0", "192.168.77.1"), 1,
         refused + "it has 192.168.77.12/16, gateway 192.168.77.1"},
        {"no gateway", Read(false, "192.168.77.12", "255.255.255.0", "0.0.0.0"), 1,
         refused + "it has 192.168.77.12/24"},
        {"the same, but by DHCP", Read(true, "192.168.77.12", "255.255.255.0", "192.168.77.1"), 1,
         refused + "it has 192.168.77.12/24, gateway 192.168.77.1 by DHCP"},
        {"no address", Read(true, "0.0.0.0", "0.0.0.0", "0.0.0.0"), 1, refused + "it has no address by DHCP"},
    };
    for (const Case& c : cases) {
        // All four fields are compared. Any difference, including dhcp being on with the same
        // addresses, fails and describes the board's present state.
        auto outcome = zebclient::SettingsTaken("1-1", "eth0", wanted, c.now);
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
    }
    auto none = zebclient::SettingsTaken("1-1", "eth0", {.address = wanted.address, .netmask = wanted.netmask},
                                         Read(false, "192.168.77.12", "255.255.255.0", "0.0.0.0"));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.text, "1-1: eth0: static 192.168.77.12/24, no gateway applied");
}

// Settings that would cut a board off are refused before any board is
// looked for, whoever calls: the text names the problem, not USB.
TEST(UsbBoards, SettingsThatCannotWorkAreRefusedBeforeUsb)
{
    const zebclient::StaticSettings cases[] = {
        {.address = inet_addr("192.168.77.0"), .netmask = inet_addr("255.255.255.0"), .gateway = 0},
        {.address = inet_addr("192.168.77.12"), .netmask = 0, .gateway = 0},
        {.address = inet_addr("192.168.77.12"), .netmask = inet_addr("255.255.255.0"),
         .gateway = inet_addr("10.0.0.1")},
    };
    for (const auto& settings : cases) {
        // A path that names no board and a 10 ms timeout: the refusal has to come from the
        // settings check before any USB lookup. rfind at position 0 tests that the text starts
        // with "refusing static ".
        auto outcome = zebclient::UsbSetStatic("no-such-board", "eth0", settings, 10ms);
        EXPECT_EQ(outcome.status, 1) << outcome.text;
        EXPECT_EQ(outcome.text.rfind("refusing static ", 0), 0u) << outcome.text;
    }
}

} // namespace
