// The whole system on the virtual board: Debian's armhf kernel and systemd
// under emulation, our packages installed by dpkg, the configuration tool on
// the tool host. The suite boots the board itself (a running one is stopped
// first) and runs its tests in order, each leaving the board as it found it.
#include "board_fixture.h"
#include "board_rig.h"
#include "ffs_test_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using board::Exec;
using board::Host;
using board::InstallTool;
using board::MustExec;
using board::Trim;
using Clock = std::chrono::steady_clock;

constexpr const char* kEth0Mac = "02:00:00:00:00:01";
constexpr const char* kEth1Mac = "02:00:00:00:00:02";
constexpr auto kBootLimit = 600s;

const std::vector<std::string> kOurUnits = {"zeb-responder.service", "kelusb.service", "kel-gadget.service",
                                            "kel-gadget-bind.service"};


std::string NetworkFile(const std::string& name, const std::string& address, const std::string& gateway)
{
    return "[Match]\nName=" + name + "\n\n[Network]\nDHCP=none\nAddress=" + address + "\nGateway=" + gateway + "\n";
}

std::string DhcpFile(const std::string& name)
{
    return "[Match]\nName=" + name + "\n\n[Network]\nDHCP=v4\n\n[DHCP]\nUseDomains=true\n";
}

std::string Discover(const std::string& options = "")
{
    auto output = Host("zeb-config -t 1500 " + options + " discover --json");
    EXPECT_EQ(output.status, 0) << output.text;
    return output.text;
}

std::string Field(const std::string& json, const std::string& mac, const std::string& key)
{
    return board::DiscoverField(json, mac, key).value_or("(none)");
}

std::string BootId() { return Trim(MustExec("cat /proc/sys/kernel/random/boot_id")); }

std::string Release() { return Trim(MustExec("uname -r")); }

// Restarts the board through the protocol and waits until it runs again.
void RebootAndWait(const std::string& mac, const std::string& interface)
{
    std::string before = BootId();
    auto reboot = Host("zeb-config -i " + interface + " reboot " + mac + " --wait");
    ASSERT_EQ(reboot.status, 0) << reboot.text;
    EXPECT_NE(reboot.text.find("answers again after"), std::string::npos) << reboot.text;
    ASSERT_EQ(board::WaitForSystem(kBootLimit).value_or("no answer"), "running");
    EXPECT_NE(BootId(), before) << "the board did not restart";
}

} // namespace

// One boot for the suite, timed: how long until systemd runs, and until the
// first DISCOVER and the first USB request are answered, all from the
// kernel's start.
void Board::SetUpTestSuite()
{
    board::Run({"stop"});
    std::string log = testing::TempDir() + "board-start.log";
    auto started = Clock::now();
    board::Background start({"start"}, log);
    std::optional<Clock::time_point> first_answer;
    while (start.Running() && Clock::now() - started < kBootLimit + 30s) {
        if (!first_answer && board::Run({"status"}).status == 0) {
            auto probe = Host("zeb-config -i br0 -t 250 -r 0 discover 2>/dev/null");
            if (probe.text.find(kEth0Mac) != std::string::npos)
                first_answer = Clock::now();
        }
        std::this_thread::sleep_for(first_answer ? 500ms : 150ms);
    }
    int status = start.Wait();
    auto running = Clock::now();
    ASSERT_EQ(status, 0) << "scripts/board start failed";
    double uptime = std::atof(MustExec("cut -d' ' -f1 /proc/uptime").c_str());
    auto kernel_start =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(uptime));
    std::printf("board: running %.1f s after the kernel started (%.1f s after the emulator did)\n",
                board::Seconds(running - kernel_start), board::Seconds(running - started));
    if (first_answer)
        std::printf("board: first DISCOVER answered %.1f s after the kernel started\n",
                    board::Seconds(*first_answer - kernel_start));
    else
        std::printf("board: no DISCOVER was answered before systemd was running\n");
    // The image's kel-board-usb-first.service asks from early in the boot.
    std::string usb;
    for (int attempt = 0; attempt < 30 && usb.empty(); ++attempt) {
        usb = Trim(Exec("cat /run/kel-board-usb-first 2>/dev/null").text);
        if (usb.empty())
            std::this_thread::sleep_for(1s);
    }
    if (!usb.empty())
        std::printf("board: first USB request answered %s s after the kernel started\n", usb.c_str());
    else
        std::printf("board: no USB request was answered (is the armhf usb-probe in the image?)\n");
    std::fflush(stdout);
}

void Board::TearDownTestSuite() { board::Run({"stop"}); }

void Board::SetUp()
{
    if (board::Run({"status"}).status != 0)
        GTEST_SKIP() << "no board is running";
}

namespace {

TEST_F(Board, EveryUnitOfOursIsActiveAndNoneFailed)
{
    for (const auto& unit : kOurUnits)
        EXPECT_EQ(Trim(Exec("systemctl is-active " + unit).text), "active") << unit;
    EXPECT_EQ(Trim(MustExec("systemctl list-units --failed --plain --no-legend")), "");
    // The device answers soon after boot: nothing of ours waits for the
    // network to be online or for a lease.
    for (const auto& unit : kOurUnits) {
        std::string order = MustExec("systemctl show -p After -p Wants -p Requires " + unit);
        EXPECT_EQ(order.find("network-online.target"), std::string::npos) << unit << ": " << order;
        EXPECT_EQ(order.find("wait-online"), std::string::npos) << unit << ": " << order;
    }
}

TEST_F(Board, ASecondBoardIsRefusedWhileOneRuns)
{
    auto second = board::Run({"start"}, {}, true);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.text.find("a board is running already"), std::string::npos) << second.text;
    EXPECT_EQ(board::Run({"status"}).status, 0);
    EXPECT_EQ(Trim(MustExec("echo alive")), "alive");
}

TEST_F(Board, ExecPassesInputOutputAndStatusThrough)
{
    EXPECT_EQ(board::Run({"exec", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(board::Run({"exec", "printf", "%s|", "two words", "it's"}).text, "two words|it's|");
    // A file goes to the board through standard input, byte for byte.
    std::string file = testing::TempDir() + "board-exec-input";
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    std::ofstream(file, std::ios::binary) << bytes;
    ASSERT_EQ(board::Run({"exec", "sh", "-c", "cat > /tmp/received"}, {}, false, file).status, 0);
    EXPECT_EQ(board::Run({"exec", "cat", "/tmp/received"}).text, bytes);
    MustExec("rm /tmp/received");
    // The device's own network, not the management port's.
    EXPECT_NE(MustExec("ip -o link").find("eth0"), std::string::npos);
}

TEST_F(Board, DiscoverListsBothPortsWithTheirSettings)
{
    struct Expected {
        const char* mac;
        const char* key;
        const char* value;
    };
    // eth1 has its lease from the tool host's dnsmasq.
    const Expected table[] = {
        {kEth0Mac, "interface", "\"br0\""},          {kEth0Mac, "dhcp", "false"},
        {kEth0Mac, "address", "\"192.168.77.10\""}, {kEth0Mac, "prefix", "24"},
        {kEth0Mac, "gateway", "\"192.168.77.1\""},  {kEth1Mac, "interface", "\"br1\""},
        {kEth1Mac, "dhcp", "true"},                  {kEth1Mac, "address", "\"192.168.78.10\""},
        {kEth1Mac, "prefix", "24"},                  {kEth1Mac, "gateway", "\"192.168.78.1\""},
    };
    std::string json = Discover();
    for (const char* mac : {kEth0Mac, kEth1Mac}) {
        EXPECT_EQ(Field(json, mac, "product"), "\"Demo Controller\"") << json;
        EXPECT_EQ(Field(json, mac, "usb_id"), "193");
        EXPECT_EQ(Field(json, mac, "serial"), "\"020000000001\"");
        EXPECT_EQ(Field(json, mac, "platform_version"), "\"3.2.1\"");
        EXPECT_EQ(Field(json, mac, "bootloader_version"), "\"2.0.4\"");
    }
    for (const auto& row : table)
        EXPECT_EQ(Field(json, row.mac, row.key), row.value) << row.mac << " " << row.key;
}

TEST_F(Board, StaticSettingsHoldLiveAndAfterARebootAndDhcpGetsALease)
{
    auto set = Host(std::string("zeb-config -i br1 set-static ") + kEth1Mac + " 192.168.78.20/24 192.168.78.1");
    ASSERT_EQ(set.status, 0) << set.text;
    // Live: the kernel has it at once, and the device reports it.
    EXPECT_NE(MustExec("ip -4 -o addr show dev eth1").find("inet 192.168.78.20/24"), std::string::npos);
    std::string json = Discover("-i br1");
    EXPECT_EQ(Field(json, kEth1Mac, "address"), "\"192.168.78.20\"");
    EXPECT_EQ(Field(json, kEth1Mac, "dhcp"), "false");
    EXPECT_EQ(MustExec("cat /etc/systemd/network/10-eth1.network"),
              NetworkFile("eth1", "192.168.78.20/24", "192.168.78.1"));

    // After a real restart systemd-networkd applies the file.
    RebootAndWait(kEth1Mac, "br1");
    json = Discover("-i br1");
    EXPECT_EQ(Field(json, kEth1Mac, "address"), "\"192.168.78.20\"") << json;
    EXPECT_EQ(Field(json, kEth1Mac, "dhcp"), "false");
    EXPECT_EQ(Field(json, kEth1Mac, "gateway"), "\"192.168.78.1\"");

    // Back to DHCP: it applies when networkd next reads its files, here at
    // the next boot, and the lease comes from the tool host's dnsmasq.
    set = Host(std::string("zeb-config -i br1 set-dhcp ") + kEth1Mac);
    ASSERT_EQ(set.status, 0) << set.text;
    EXPECT_EQ(MustExec("cat /etc/systemd/network/10-eth1.network"), DhcpFile("eth1"));
    RebootAndWait(kEth1Mac, "br1");
    json = Discover("-i br1");
    EXPECT_EQ(Field(json, kEth1Mac, "dhcp"), "true") << json;
    EXPECT_EQ(Field(json, kEth1Mac, "address"), "\"192.168.78.10\"");
    auto leases = board::Run({"host", "sh", "-c", "cat \"$0\"", "/var/cache/kel-board/run/dnsmasq.leases"});
    EXPECT_NE(leases.text.find(kEth1Mac), std::string::npos) << leases.text;
    // eth0 kept its static settings through both restarts.
    EXPECT_EQ(Field(Discover("-i br0"), kEth0Mac, "address"), "\"192.168.77.10\"");
}

TEST_F(Board, ModeSwitchesTheBootLinkAndJournalsIt)
{
    std::string normal = "zImage-" + Release();
    auto mode = Host(std::string("zeb-config -i br0 mode ") + kEth0Mac + " recovery");
    ASSERT_EQ(mode.status, 0) << mode.text;
    EXPECT_EQ(Trim(MustExec("readlink /boot/zImage")), "zImage-recovery");
    mode = Host(std::string("zeb-config -i br0 mode ") + kEth0Mac + " normal");
    ASSERT_EQ(mode.status, 0) << mode.text;
    EXPECT_EQ(Trim(MustExec("readlink /boot/zImage")), normal);

    // The library's journal record of the switch, with its source location
    // and priority; the debug records stay out at the unit's level.
    std::string records =
        MustExec("journalctl -b -o export -p notice..notice CODE_FUNC=kel_plt_ToggleMode CODE_LINE=534");
    EXPECT_NE(records.find("MESSAGE=Found boot image file: " + normal + "\n"), std::string::npos) << records;
    EXPECT_NE(records.find("CODE_FILE=/usr/src/debug/libvantrel/14-r0/git/src/Vantrel\n"), std::string::npos);
    EXPECT_EQ(MustExec("journalctl -b -o cat -p debug..debug CODE_FUNC=kel_plt_ToggleMode"), "");
}

TEST_F(Board, JournalKeepsOurLinesWithTheirPriorities)
{
    // Each line's "<N>" prefix becomes the record's priority, not its text.
    std::string info = MustExec("journalctl -b -u zeb-responder.service -p info..info -o cat");
    EXPECT_NE(info.find("Creating thread for eth0 interface\n"), std::string::npos) << info;
    EXPECT_NE(info.find("eth1: Creating ZEB socket...\n"), std::string::npos);
    std::string all = MustExec("journalctl -b -u zeb-responder.service -u kelusb.service -u kel-gadget.service "
                               "-u kel-gadget-bind.service -o cat");
    EXPECT_EQ(all.find("<"), std::string::npos) << all;
}

// The loop-back controller is the gadget's controller and a host in one
// kernel: that host enumerates the function that kelusb serves, and
// configures it (a function the host cannot configure stays at 0).
TEST_F(Board, TheBoardsOwnHostConfiguresTheUsbFunction)
{
    std::string device = Trim(MustExec("for d in /sys/bus/usb/devices/*; do "
                                       "[ \"$(cat $d/idVendor 2>/dev/null):$(cat $d/idProduct 2>/dev/null)\" = "
                                       "1d6b:0104 ] && echo $d; done; true"));
    ASSERT_FALSE(device.empty()) << MustExec("dmesg | grep -i usb | tail -n 20");
    EXPECT_EQ(Trim(MustExec("cat " + device + "/bConfigurationValue")), "1")
        << MustExec("dmesg | grep -i usb | tail -n 20");
    // The gadget's serial number is eth0's MAC address, also when the
    // gadget was made before eth0's driver had loaded.
    EXPECT_EQ(Trim(MustExec("cat " + device + "/serial")), "020000000001");
    std::string interface = device + "/" + device.substr(device.rfind('/') + 1) + ":1.0";
    EXPECT_EQ(Trim(MustExec("cat " + interface + "/bInterfaceClass")), "ff");
    EXPECT_EQ(Trim(MustExec("cat " + interface + "/ep_*/type | sort | uniq -c | awk '{print $1, $2}'")), "2 Bulk");
    EXPECT_EQ(MustExec("dmesg | grep -c 'config_ep_by_speed\\|can.t set config' || true"), "0\n");
}

// The armhf client on the board reaches kelusb through the kernel's USB
// stack: the loop-back controller's host side enumerates the gadget.
TEST_F(Board, UsbListAndShowThroughTheKernelsUsbStack)
{
    auto list = Exec("zeb-config usb list");
    ASSERT_EQ(list.status, 0) << list.text;
    EXPECT_THAT(list.text, testing::MatchesRegex("PATH +SERIAL +PLATFORM +BOOTLOADER\n"
                                                 "[0-9]+-[0-9.]+ +020000000001 +3\\.2\\.1 +2\\.0\\.4\n"));
    std::string show = MustExec("zeb-config usb show --json");
    EXPECT_THAT(show, testing::HasSubstr("\"serial\": \"020000000001\", \"platform_version\": \"3.2.1\""));
    EXPECT_THAT(show, testing::HasSubstr("{\"index\": 0, \"name\": \"eth0\", \"dhcp\": false, \"address\": "
                                         "\"192.168.77.10\", \"netmask\": \"255.255.255.0\", \"prefix\": 24, "
                                         "\"gateway\": \"192.168.77.1\"}"));
    EXPECT_THAT(show, testing::HasSubstr("\"name\": \"eth1\", \"dhcp\": true, \"address\": \"192.168.78.10\""));
    // The same board by its path and by its serial number.
    std::string path = list.text.substr(list.text.find('\n') + 1);
    path = path.substr(0, path.find(' '));
    EXPECT_EQ(Exec("zeb-config usb show --device " + path).status, 0);
    EXPECT_EQ(Exec("zeb-config usb show --device 020000000001").status, 0);
    auto nobody = Exec("zeb-config usb show --device 99-9 2>&1");
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.text, "zeb-config: no board attached by USB has the path or serial number 99-9\n");
}

TEST_F(Board, UsbSettingsAreReadBackAndModeGoesOneWay)
{
    auto set = Exec("zeb-config usb set-static eth0 192.168.77.12/24 192.168.77.1");
    ASSERT_EQ(set.status, 0) << set.text;
    EXPECT_THAT(set.text, testing::EndsWith(": eth0: static 192.168.77.12/24, gateway 192.168.77.1 applied\n"));
    EXPECT_EQ(Field(Discover("-i br0"), kEth0Mac, "address"), "\"192.168.77.12\"");
    EXPECT_EQ(MustExec("cat /etc/systemd/network/10-eth0.network"),
              NetworkFile("eth0", "192.168.77.12/24", "192.168.77.1"));
    // Refused before anything is sent; an interface the board lacks.
    auto refused = Exec("zeb-config usb set-static eth0 192.168.77.0/24 2>&1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.text, testing::HasSubstr("refusing 192.168.77.0/24"));
    auto missing = Exec("zeb-config usb set-dhcp eth7 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.text, testing::HasSubstr("the board has no interface eth7 (it has eth0, eth1)"));
    ASSERT_EQ(Exec("zeb-config usb set-static eth0 192.168.77.10/24 192.168.77.1").status, 0);

    auto mode = Exec("zeb-config usb mode recovery");
    ASSERT_EQ(mode.status, 0) << mode.text;
    EXPECT_EQ(Trim(MustExec("readlink /boot/zImage")), "zImage-recovery");
    auto back = Exec("zeb-config usb mode normal 2>&1");
    EXPECT_EQ(back.status, 2);
    EXPECT_THAT(back.text, testing::HasSubstr("'zeb-config mode MAC normal'"));
    ASSERT_EQ(Host(std::string("zeb-config -i br0 mode ") + kEth0Mac + " normal").status, 0);
}

// Settings that pass the client's checks but that the device cannot apply:
// a default route through a link that is down is refused by the kernel, the
// device puts the old settings back, and the client, reading them back,
// says so instead of reporting success.
TEST_F(Board, UsbSettingsThatDoNotTakeAreReportedAsFailure)
{
    MustExec("ip link set eth1 down");
    auto set = Exec("zeb-config usb set-static eth1 192.168.78.30/24 192.168.78.1 2>&1");
    EXPECT_EQ(set.status, 1) << set.text;
    EXPECT_THAT(set.text, testing::HasSubstr(": eth1: the board did not take static 192.168.78.30/24, gateway "
                                             "192.168.78.1; it has "));
    EXPECT_EQ(MustExec("cat /etc/systemd/network/10-eth1.network"), DhcpFile("eth1"));
    MustExec("ip link set eth1 up");
    // networkd takes the link back with its lease.
    std::string json;
    for (int attempt = 0; attempt < 60; ++attempt) {
        json = Discover("-i br1");
        if (Field(json, kEth1Mac, "address") == "\"192.168.78.10\"")
            break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(Field(json, kEth1Mac, "address"), "\"192.168.78.10\"") << json;
}

// Unplugged and plugged in again (the controller unbound and bound), while
// the host is idle and while a transfer waits for its answer: the waiting
// host gets an error at once rather than hang, and the function serves the
// next request.
TEST_F(Board, UsbServesAgainAfterAnUnplug)
{
    auto served = [] {
        std::optional<int> status;
        for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
            status = Exec("zeb-config usb list >/dev/null 2>&1").status;
            if (status != 0)
                std::this_thread::sleep_for(200ms);
        }
        return status == 0;
    };
    MustExec("kel-gadget unbind && kel-gadget bind");
    EXPECT_TRUE(served());

    if (InstallTool("usb-probe", "/tmp/usb-probe")) {
        // An empty transfer is never answered: the probe waits on its IN
        // transfer when the board goes.
        std::string waited = MustExec("/tmp/usb-probe -w 20000 '' > /tmp/probe.out 2>&1 & sleep 0.5; "
                                      "start=$(date +%s%N); kel-gadget unbind; wait; "
                                      "echo $(( ($(date +%s%N) - start) / 1000000 ))");
        EXPECT_LT(std::atoi(waited.c_str()), 5000);
        EXPECT_THAT(MustExec("cat /tmp/probe.out"), testing::StartsWith("error: receiving the answer: "));
        MustExec("kel-gadget bind; rm -f /tmp/usb-probe /tmp/probe.out");
        EXPECT_TRUE(served());
    }
    EXPECT_EQ(Trim(Exec("systemctl is-active kelusb.service").text), "active");
}

// A restart over USB. (The board's USB host is in the board's own kernel, so
// the client's --wait, which outlives the restart on a real host, cannot be
// tried here: the suite waits for the new boot instead, and the wait is
// tried on its own in the client's unit tests.)
TEST_F(Board, UsbRebootRestartsTheBoard)
{
    std::string before = BootId();
    auto reboot = Exec("zeb-config usb reboot");
    ASSERT_EQ(reboot.status, 0) << reboot.text;
    EXPECT_THAT(reboot.text, testing::EndsWith(": restarting\n"));
    auto limit = Clock::now() + kBootLimit;
    std::string now = before;
    while (Clock::now() < limit && (now == before || now.empty())) {
        std::this_thread::sleep_for(1s);
        now = Trim(Exec("cat /proc/sys/kernel/random/boot_id 2>/dev/null").text);
    }
    EXPECT_NE(now, before) << "the board did not restart";
    ASSERT_EQ(board::WaitForSystem(kBootLimit).value_or("no answer"), "running");
}

// kelusb's round trip through the kernel's USB stack against a bare
// function with the same descriptors (usb-echo), both in the one gadget, the
// requests alternating between them. The gadget is then as it was.
TEST_F(Board, UsbRoundTripAgainstABareFunction)
{
    if (!InstallTool("usb-echo", "/tmp/usb-echo") || !InstallTool("usb-bench", "/tmp/usb-bench"))
        GTEST_SKIP() << "no armhf usb-echo and usb-bench in KEL_BOARD_TOOLS: build the armhf tree";
    const std::string gadget = "/sys/kernel/config/usb_gadget/kel";
    const std::string tree = "find /sys/kernel/config/usb_gadget | sort; grep -c ffs /proc/mounts; true";
    std::string before = MustExec(tree);
    // Two requests: 4, answered without any work (what the daemon itself
    // costs), and 49, an interface's settings (what a client asks most).
    auto bench = Exec("set -e; g=" + gadget +
                      "; mkdir $g/functions/ffs.echo; mkdir -p /run/ffs-echo; mount -t functionfs echo /run/ffs-echo; "
                      "/tmp/usb-echo /run/ffs-echo 04=2 31=15 </dev/null >/tmp/usb-echo.log 2>&1 & "
                      "echo $! >/tmp/usb-echo.pid; "
                      "n=0; until [ -e /run/ffs-echo/ep2 ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n+1)); done; "
                      "kel-gadget unbind; ln -s $g/functions/ffs.echo $g/configs/c.1/ffs.echo; kel-gadget bind; "
                      "n=0; until ls /sys/bus/usb/devices | grep -q ':1\\.1$' || [ $n -ge 100 ]; do "
                      "sleep 0.1; n=$((n+1)); done; "
                      "/tmp/usb-bench -n 500 04 3100");
    std::printf("board: usb round trips of requests 4 and 49 (kelusb against a bare function):\n%s",
                bench.text.c_str());
    MustExec("g=" + gadget +
             "; kel-gadget unbind; rm -f $g/configs/c.1/ffs.echo; kill $(cat /tmp/usb-echo.pid) 2>/dev/null; "
             "n=0; "
             "until umount /run/ffs-echo 2>/dev/null || [ $n -ge 50 ]; do sleep 0.1; n=$((n+1)); done; "
             "rmdir /run/ffs-echo $g/functions/ffs.echo; kel-gadget bind; "
             "rm -f /tmp/usb-echo /tmp/usb-bench /tmp/usb-echo.pid");
    EXPECT_EQ(bench.status, 0) << bench.text << MustExec("cat /tmp/usb-echo.log; dmesg | tail -n 20");
    EXPECT_THAT(bench.text, testing::HasSubstr(", ratio "));
    EXPECT_EQ(MustExec(tree), before);
    EXPECT_EQ(Exec("zeb-config usb list >/dev/null").status, 0);
}

// Stopping the gadget's units and starting them again leaves configfs and
// the mounts as they were, and the function is served again.
TEST_F(Board, GadgetStopAndStartLeaveConfigfsAsTheyFoundIt)
{
    const std::string tree = "find /sys/kernel/config/usb_gadget | sort; grep -c ffs-kel /proc/mounts; true";
    std::string before = MustExec(tree);
    ASSERT_NE(before.find("/sys/kernel/config/usb_gadget/kel/functions/ffs.kel"), std::string::npos) << before;
    MustExec("systemctl stop kel-gadget-bind.service kelusb.service kel-gadget.service");
    EXPECT_EQ(MustExec(tree), "/sys/kernel/config/usb_gadget\n0\n");
    EXPECT_EQ(Trim(MustExec("systemctl list-units --failed --plain --no-legend")), "");
    MustExec("systemctl start kel-gadget-bind.service");
    EXPECT_EQ(MustExec(tree), before);
    auto list = Exec("zeb-config usb list >/dev/null");
    EXPECT_EQ(list.status, 0);
}

// Requests that no client sends, through the kernel's USB stack: each is
// answered or refused as the protocol says, and the daemon stays up.
TEST_F(Board, UsbBadRequestsAreAnsweredOrRefusedAndTheDaemonStaysUp)
{
    if (!InstallTool("usb-probe", "/tmp/usb-probe"))
        GTEST_SKIP() << "no armhf usb-probe in KEL_BOARD_TOOLS: build the armhf tree";
    std::string pid = MustExec("systemctl show -p MainPID -p NRestarts kelusb.service");
    // An unknown code is refused with 0x80; a short request reads its
    // missing index from the buffer and is answered whole.
    std::string answers = MustExec("/tmp/usb-probe 07 FE 31");
    EXPECT_THAT(answers, testing::StartsWith("80 07\n80 FE\n31 "));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ' '), 2 + 14);
    // A transfer longer than the daemon's 512-byte buffer arrives as two
    // requests; an empty one as none.
    std::string oversized;
    for (int i = 0; i < 600; ++i)
        oversized += "30";
    EXPECT_EQ(MustExec("/tmp/usb-probe " + oversized), "30 02\n30 02\n");
    EXPECT_EQ(MustExec("/tmp/usb-probe -n '' && /tmp/usb-probe 30"), "30 02\n");
    EXPECT_EQ(MustExec("systemctl show -p MainPID -p NRestarts kelusb.service"), pid);
    MustExec("rm /tmp/usb-probe");
}

// FunctionFS as the board's kernel serves it, held against what the
// stand-in that the fast tests use claims (tests/sandbox/functionfs.h): the
// blocks it refuses and with what, the endpoint files and their order, the
// events on bind, enable and unbind, and the calls that fail or wait.
TEST_F(Board, FunctionFsIsAsTheStandInClaims)
{
    if (!InstallTool("ffs-facts", "/tmp/ffs-facts"))
        GTEST_SKIP() << "no armhf ffs-facts in KEL_BOARD_TOOLS: build the armhf tree";
    MustExec("systemctl stop kel-gadget-bind.service kelusb.service kel-gadget.service");
    auto facts = Exec("/tmp/ffs-facts");
    MustExec("systemctl start kel-gadget-bind.service; rm -f /tmp/ffs-facts");
    ASSERT_EQ(facts.status, 0) << facts.text;

    std::vector<std::pair<std::string, std::string>> claims = {
        {"files before the blocks", "ep0"},
        {"ep0 read before the blocks", "EBADFD"},
        {"ep0 poll before the blocks", "POLLOUT"},
    };
    for (const auto& bad : ffs_test::BadDescriptorBlocks())
        claims.emplace_back(std::string("descriptors ") + bad.name, strerrorname_np(bad.error));
    for (const auto& bad : ffs_test::BadStringBlocks())
        if (bad.needed == 1)
            claims.emplace_back(std::string("strings ") + bad.name, strerrorname_np(bad.error));
    claims.insert(claims.end(), {
                                    {"descriptors again after a refusal", "66 bytes"},
                                    {"ep0 poll before the strings", "POLLOUT"},
                                    {"files with flags 0x13", "ep0 ep02 ep83"},
                                    {"files when every file is closed", "ep0"},
                                    {"files with flags 0x03", "ep0 ep1 ep2"},
                                    {"ep0 read of 11 bytes", "EINVAL"},
                                    {"ep0 read with no event", "waits"},
                                    {"ep0 write with no request", "ESRCH"},
                                    {"endpoint read before the host enables the function", "waits"},
                                    {"events on bind", "ENABLE"},
                                    {"endpoint poll", "POLLIN POLLOUT"},
                                    {"read of the IN endpoint", "EBADMSG"},
                                    {"write to the OUT endpoint", "EBADMSG"},
                                    {"read waiting at unbind", "ESHUTDOWN"},
                                    // DISABLE, SUSPEND (the host's port), UNBIND
                                    {"events on unbind", "SUSPEND UNBIND"},
                                    {"read after unbind", "waits"},
                                });
    std::string expected;
    for (const auto& [what, result] : claims)
        expected += what + ": " + result + "\n";
    EXPECT_EQ(facts.text, expected);
}

TEST_F(Board, SecurityOfEachUnit)
{
    std::vector<std::string> units = kOurUnits;
    units.push_back("pwm-ptp-sync.service"); // installed, not enabled
    for (const auto& unit : units) {
        std::string report = MustExec("systemd-analyze security --no-pager " + unit + " | tail -n 1");
        std::printf("board: %s: %s", unit.c_str(), report.c_str());
        if (unit == "zeb-responder.service" || unit == "kelusb.service" || unit == "pwm-ptp-sync.service") {
            // The daemons are confined: "Overall exposure level for X: N.N OK" or MEDIUM.
            size_t colon = report.find(": ");
            ASSERT_NE(colon, std::string::npos) << report;
            EXPECT_LT(std::atof(report.c_str() + colon + 2), 5.0) << report;
        }
    }
    std::fflush(stdout);
}

TEST_F(Board, PackagesUpgradeOverThemselvesAndPurgeLeavesNothing)
{
    const std::string debs = "/var/cache/kel-board/*.deb";
    std::string packages = MustExec("for d in " + debs + "; do dpkg-deb -f \"$d\" Package; done | tr '\\n' ' '");
    ASSERT_FALSE(Trim(packages).empty());

    auto upgrade = Exec("dpkg -i " + debs + " >/dev/null");
    EXPECT_EQ(upgrade.status, 0) << upgrade.text;
    EXPECT_EQ(Trim(MustExec("systemctl list-units --failed --plain --no-legend")), "");
    for (const auto& unit : kOurUnits)
        EXPECT_EQ(Trim(Exec("systemctl is-active " + unit).text), "active") << unit;

    // Every file and link the packages own, and the units' enablement links.
    MustExec("dpkg -L " + packages + " | while read -r f; do [ -d \"$f\" ] || echo \"$f\"; done > /root/owned");
    auto purge = Exec("dpkg --purge " + packages + " >/dev/null");
    EXPECT_EQ(purge.status, 0) << purge.text;
    EXPECT_EQ(Trim(MustExec("systemctl list-units --failed --plain --no-legend")), "");
    EXPECT_EQ(Trim(MustExec("while read -r f; do [ -e \"$f\" ] || [ -L \"$f\" ] && echo \"$f\"; done < /root/owned; "
                            "true")),
              "");
    EXPECT_EQ(Trim(MustExec("find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled "
                            "\\( -name 'zeb-responder*' -o -name 'kelusb*' -o -name 'kel-gadget*' -o "
                            "-name 'pwm-ptp-sync*' \\) -print")),
              "");
    EXPECT_EQ(Trim(MustExec("pgrep -x zeb-responder; pgrep -x kelusb; true")), "");

    // Back as it was: installed, enabled and started by the packages.
    auto install = Exec("dpkg -i " + debs + " >/dev/null");
    ASSERT_EQ(install.status, 0) << install.text;
    for (const auto& unit : kOurUnits)
        EXPECT_EQ(Trim(Exec("systemctl is-active " + unit).text), "active") << unit;
    MustExec("rm /root/owned");
}

// While the tool host changes eth0's settings and the boot mode without
// pause, the power is cut; after the next boot the network file and the boot
// link each hold one whole version, and the device answers.
TEST_F(Board, PowerCutsLeaveTheFilesWhole)
{
    int cuts = std::max(1, std::atoi(std::getenv("KEL_BOARD_CUTS") ? std::getenv("KEL_BOARD_CUTS") : "2"));
    const std::string normal = "zImage-" + Release();
    const std::set<std::string> files = {NetworkFile("eth0", "192.168.77.10/24", "192.168.77.1"),
                                         NetworkFile("eth0", "192.168.77.11/24", "192.168.77.1")};
    const std::set<std::string> links = {normal, "zImage-recovery"};
    std::mt19937 random(std::random_device{}());
    std::string stream_log = testing::TempDir() + "board-stream.log";
    const std::string stream =
        std::string("while :; do for a in 11 10; do for m in recovery normal; do ") +
        "zeb-config -i br0 -t 500 -r 0 set-static " + kEth0Mac + " 192.168.77.$a/24 192.168.77.1 && echo set; " +
        "zeb-config -i br0 -t 500 -r 0 mode " + kEth0Mac + " $m && echo mode; done; done; done 2>/dev/null";

    int whole = 0, leftovers = 0, changes = 0;
    for (int cut = 1; cut <= cuts; ++cut) {
        auto writer = std::make_unique<board::Background>(std::vector<std::string>{"host", "sh", "-c", stream},
                                                          stream_log);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(2000, 6000)(random)));
        ASSERT_EQ(board::Run({"kill"}).status, 0);
        writer->Stop();
        std::ifstream log(stream_log);
        int done = 0;
        for (std::string line; std::getline(log, line);)
            done += line == "set" || line == "mode";
        changes += done;
        ASSERT_EQ(board::Run({"start"}).status, 0) << "the board did not boot after power cut " << cut;

        std::string file = MustExec("cat /etc/systemd/network/10-eth0.network");
        std::string link = Trim(MustExec("readlink /boot/zImage"));
        bool file_whole = files.count(file) == 1, link_whole = links.count(link) == 1;
        EXPECT_TRUE(file_whole) << "cut " << cut << ": the network file is\n" << file;
        EXPECT_TRUE(link_whole) << "cut " << cut << ": the boot link names " << link;
        whole += file_whole && link_whole;
        // At most the temporary name of each write that the cut stopped;
        // the next write of that file removes it.
        int left = std::atoi(MustExec("ls -A /etc/systemd/network /boot | grep -c '^\\.' || true").c_str());
        EXPECT_LE(left, 2) << MustExec("ls -lA /etc/systemd/network /boot");
        leftovers += left;
        std::string json = Discover("-i br0");
        EXPECT_NE(json.find(kEth0Mac), std::string::npos) << "cut " << cut << ": the device does not answer";
        std::printf("board: cut %d after %d changes: file %s, link %s, %d leftover temporary name(s)\n", cut, done,
                    file.find(".11/") != std::string::npos ? "192.168.77.11" : "192.168.77.10", link.c_str(),
                    left);
        std::fflush(stdout);
    }
    std::printf("board: %d power cuts during %d changes: %d left both files whole; %d leftover temporary names\n",
                cuts, changes, whole, leftovers);

    // As the suite found it; these writes leave no temporary name behind.
    ASSERT_EQ(Host(std::string("zeb-config -i br0 set-static ") + kEth0Mac + " 192.168.77.10/24 192.168.77.1").status,
              0);
    ASSERT_EQ(Host(std::string("zeb-config -i br0 mode ") + kEth0Mac + " recovery").status, 0);
    ASSERT_EQ(Host(std::string("zeb-config -i br0 mode ") + kEth0Mac + " normal").status, 0);
    EXPECT_EQ(Trim(MustExec("ls -A /etc/systemd/network /boot | grep '^\\.' || true")), "");
}

} // namespace
