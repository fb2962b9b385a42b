// The finder page in a real browser (Debian's chromium, headless) against
// simulated devices: what a user sees and does.
#include "browser.h"
#include "finder_world.h"

#include "kel/unique_fd.h"
#include "kel/write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

namespace finder_test {
namespace {

using namespace std::chrono_literals;

const std::string kRows = "#devices tbody tr";

std::string Row(const DeviceIdentity& device) { return "#devices tbody tr[data-mac=\"" + device.mac + "\"]"; }

// A page open on the devices given, each listed.
void OpenOn(World& world, Browser& browser, std::initializer_list<const DeviceIdentity*> devices)
{
    for (const DeviceIdentity* device : devices) {
        world.Add(*device);
        ASSERT_TRUE(world.Answers(*device)) << device->mac;
    }
    auto opened = browser.Open(world.StartPage());
    ASSERT_EQ(opened.value("status", 0), 200);
    // The token was exchanged for the cookie and left the address.
    EXPECT_EQ(opened.value("url", ""), "http://127.0.0.1:" + std::to_string(world.port()) + "/");
    ASSERT_TRUE(browser.WaitCount(kRows, static_cast<int>(devices.size())));
}

// A page open on one device, that device selected.
void OpenAndSelect(World& world, Browser& browser, const DeviceIdentity& device)
{
    OpenOn(world, browser, {&device});
    browser.Click(Row(device));
}

// Answers the second confirmation, once it holds `part`; its text.
std::string Confirm(Browser& browser, const std::string& part)
{
    std::string text = browser.WaitText("#confirm-text", part);
    browser.Click("#confirm-ok");
    return text;
}

// How a command ended: the finished line of the page's messages that holds `text`.
std::string Said(Browser& browser, const std::string& text, int seconds = 15)
{
    return browser.WaitText("#messages li.done, #messages li.failed", text, seconds);
}

// The screenshot for the README, when KEL_FINDER_SCREENSHOT names a file:
// opened out here, for the sandbox's own files vanish with it.
kel::UniqueFd ScreenshotFile()
{
    const char* path = std::getenv("KEL_FINDER_SCREENSHOT");
    return kel::UniqueFd(path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
}

TEST(FinderPage, ListsEveryDeviceAndFollowsThemComingAndGoing)
{
    kel::UniqueFd screenshot = ScreenshotFile();
    sandbox::Expect([&] {
        World world;
        Browser browser;
        OpenOn(world, browser, {&kPump, &kValve, &kGate});
        EXPECT_EQ(browser.Texts("#devices tbody td.mac"),
                  (std::vector<std::string>{kPump.mac, kValve.mac, kGate.mac}));
        EXPECT_EQ(browser.Texts("#count"), std::vector<std::string>{"3 devices"});
        // The session cookie is out of the page's scripts' reach.
        EXPECT_EQ(browser.Do({{"op", "scriptCookies"}}), "");
        // The normal image, for one: its answer heads the messages.
        browser.Click(Row(kValve));
        browser.Click("#mode-normal");
        Said(browser, kValve.mac + ": boots the normal image next");
        if (screenshot) {
            browser.Do({{"op", "screenshot"}, {"path", "/tmp/finder.png"}});
            EXPECT_EQ(kel::WriteAll(screenshot.get(), sandbox::ReadFile("/tmp/finder.png").value_or("")), 0);
        }

        // Filtered by product, by address, by MAC.
        const std::pair<const char*, const DeviceIdentity*> filters[] = {
            {"valve", &kValve}, {"10.77.0.4", &kGate}, {"02:20:00:00:00:01", &kPump}};
        for (const auto& [filter, device] : filters) {
            browser.Fill("#filter", filter);
            EXPECT_TRUE(browser.WaitCount(kRows, 1)) << filter;
            EXPECT_EQ(browser.Texts("#devices tbody td.mac"), std::vector<std::string>{device->mac}) << filter;
        }
        browser.Fill("#filter", "");
        ASSERT_TRUE(browser.WaitCount(kRows, 3));

        // Sorted by product, then the other way.
        browser.Click("th[data-key=product] button");
        EXPECT_EQ(browser.Texts("#devices tbody td:first-child"),
                  (std::vector<std::string>{"Gate Drive", "Pump Controller", "Valve Block"}));
        browser.Click("th[data-key=product] button");
        EXPECT_EQ(browser.Texts("#devices tbody td:first-child"),
                  (std::vector<std::string>{"Valve Block", "Pump Controller", "Gate Drive"}));
        // By address as numbers: 10.77.0.10 after 10.77.0.4.
        world.Add(kMixer);
        ASSERT_TRUE(browser.WaitCount(kRows, 4, 20));
        browser.Click("th[data-key=address] button");
        EXPECT_EQ(browser.Texts("#devices tbody td.address:nth-child(3)"),
                  (std::vector<std::string>{"10.77.0.2/16", "10.77.0.3/16", "10.77.0.4/16", "10.77.0.10/16"}));
        world.Remove(kMixer);
        ASSERT_TRUE(browser.WaitCount(kRows, 3, 20));

        // A device that goes leaves the table; one that comes joins it.
        world.Remove(kValve);
        EXPECT_TRUE(browser.WaitCount(kRows, 2, 20));
        world.Add(kValve);
        EXPECT_TRUE(browser.WaitCount(kRows, 3, 20));
    });
}

TEST(FinderPage, SetStaticChangesTheDeviceAndItsRow)
{
    sandbox::Expect([] {
        World world;
        Browser browser;
        OpenAndSelect(world, browser, kPump);

        // Checked in the page: nothing is sent.
        browser.Fill("#static-address", "10.77.0.0/16");
        browser.Click("#set-static");
        EXPECT_EQ(browser.WaitText("#static-check", "refusing"),
                  "refusing 10.77.0.0/16 gateway 10.77.0.1: the address is the subnet's network or broadcast address");
        EXPECT_TRUE(browser.Texts("#messages li").empty());

        // A new address needs a second confirmation: the page found the device at the old one.
        browser.Fill("#static-address", "10.77.0.50/16");
        browser.Fill("#static-gateway", "10.77.0.1");
        browser.Click("#set-static");
        EXPECT_NE(Confirm(browser, "answers at 10.77.0.2 now"), "");
        Said(browser, kPump.mac + ": static 10.77.0.50/16, gateway 10.77.0.1 applied");
        EXPECT_NE(browser.WaitText(Row(kPump) + " td.address", "10.77.0.50/16"), "");
        EXPECT_NE(sandbox::Output("nsenter -t " + std::to_string(world.DaemonOf(kPump).init()) +
                                  " -n ip -4 -o addr show dev eth0")
                      .find("10.77.0.50/16"),
                  std::string::npos);

        // DHCP, confirmed too: the static address may go.
        browser.Click("#set-dhcp");
        EXPECT_NE(Confirm(browser, "With DHCP"), "");
        Said(browser, kPump.mac + ": DHCP selected; it applies when systemd-networkd next reads its configuration");
    });
}

TEST(FinderPage, TheDevicesRefusalIsShownInItsWords)
{
    sandbox::Expect([] {
        World world;
        Browser browser;
        OpenOn(world, browser, {&kGate});
        // Selected from the keyboard this time.
        browser.Do({{"op", "press"}, {"selector", Row(kGate)}, {"key", "Enter"}});
        EXPECT_EQ(browser.Texts("#panel-title"), std::vector<std::string>{"Gate Drive · " + kGate.mac});
        // Its own address: no confirmation; the device cannot write its settings.
        browser.Fill("#static-address", kGate.address);
        browser.Fill("#static-gateway", "10.77.0.1");
        browser.Click("#set-static");
        std::string said = Said(browser, kGate.mac + ": ");
        EXPECT_EQ(said, kGate.mac + ": the device could not carry out the request (status 4)");
        EXPECT_EQ(browser.Do({{"op", "attribute"}, {"selector", "#messages li"}, {"name", "class"}}), "failed");

        browser.Click("#mode-recovery");
        Said(browser, kGate.mac + ": boots the recovery image next");
    });
}

TEST(FinderPage, RebootShowsProgressUntilTheDeviceAnswersAgain)
{
    sandbox::Expect([] {
        World world;
        Browser browser;
        OpenAndSelect(world, browser, kPump);
        browser.Click("#reboot");
        EXPECT_EQ(Confirm(browser, "Restart"), "Restart " + kPump.mac + "? It answers nothing until it has started again.");
        // Its namespace ends as a restarted device's does; it then starts again.
        auto ended = world.DaemonOf(kPump).Wait(10s);
        ASSERT_TRUE(ended.has_value()) << "the device did not restart";
        EXPECT_NE(browser.WaitText("#messages li.running", kPump.mac + ": gone; waiting until it answers again"), "");
        world.Remove(kPump);
        world.Add(kPump);
        std::string back = Said(browser, kPump.mac + ": answers again after ", 40);
        EXPECT_NE(back.find(" s"), std::string::npos) << back;
    });
}

// The boards attached by USB: the table and what USB allows. No board can
// be attached here, so the page is shown one (the program's state with a
// board added on its way to the page); what the page sends still reaches
// the program, which answers as the command line does without that board.
TEST(FinderPage, BoardsAttachedByUsbHaveWhatUsbAllows)
{
    sandbox::Expect([] {
        World world;
        Browser browser;
        OpenOn(world, browser, {});
        EXPECT_EQ(browser.Texts("#usb-empty"), std::vector<std::string>{"No board is attached by USB."});
        const auto board = nlohmann::json::parse(R"({
            "path": "1-1", "serial": "020000000001", "platform_version": "3.2.1", "build": 42,
            "bootloader_version": "2.0.4", "device_info": "",
            "interfaces": [
                {"index": 0, "name": "eth0", "dhcp": false, "address": "192.168.77.10", "netmask": "255.255.255.0",
                 "prefix": 24, "gateway": "192.168.77.1"},
                {"index": 1, "name": "eth1", "dhcp": true, "address": "0.0.0.0", "netmask": "0.0.0.0",
                 "prefix": 0, "gateway": null}]})");
        browser.Do({{"op", "showBoards"}, {"boards", {board}}});
        ASSERT_TRUE(browser.WaitCount("#boards tbody tr", 1));
        EXPECT_EQ(browser.Texts("#boards tbody td"),
                  (std::vector<std::string>{"1-1", "020000000001", "3.2.1 (build 42)", "2.0.4",
                                            "eth0 192.168.77.10/24, eth1 - (DHCP)"}));

        browser.Click("#boards tbody tr");
        EXPECT_EQ(browser.Do({{"op", "visible"}, {"selector", "#mode-normal"}}), false);
        EXPECT_EQ(browser.Do({{"op", "visible"}, {"selector", "#panel-interface"}}), true);
        EXPECT_EQ(browser.Texts("#panel-interface option"), (std::vector<std::string>{"eth0", "eth1"}));
        auto value = [&](const char* selector) { return browser.Do({{"op", "value"}, {"selector", selector}}); };
        EXPECT_EQ(value("#static-address"), "192.168.77.10/24");
        EXPECT_EQ(value("#static-gateway"), "192.168.77.1");

        // The settings of the interface chosen; the program's answer in the command line's words.
        browser.Do({{"op", "select"}, {"selector", "#panel-interface"}, {"value", "eth1"}});
        EXPECT_EQ(value("#static-address"), "");
        browser.Fill("#static-address", "192.168.78.20/24");
        browser.Fill("#static-gateway", "");
        browser.Click("#set-static");
        Said(browser, "no board is attached by USB");
        browser.Click("#mode-recovery");
        browser.Click("#reboot");
        EXPECT_EQ(Confirm(browser, "Restart"), "Restart the board at 1-1? It leaves the bus until it has started again.");
        EXPECT_TRUE(browser.WaitCount("#messages li.failed", 3));
        auto sent = browser.Do({{"op", "sent"}});
        ASSERT_TRUE(sent.is_array() && sent.size() == 4) << sent.dump();
        EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"board": "1-1", "interface": "eth1", "command": "set-static",
                                                     "address": "192.168.78.20/24", "gateway": "", "confirmed": false})"));
        EXPECT_EQ(sent[1].value("command", ""), "mode");
        EXPECT_EQ(sent[1].value("image", ""), "recovery");
        EXPECT_EQ(sent[3].value("command", ""), "reboot");
        EXPECT_EQ(sent[3].value("confirmed", false), true);
    });
}

} // namespace
} // namespace finder_test
