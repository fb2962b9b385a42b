/*
 * Builds the simulated device that the zeb demo and benchmarks use, split between the sandbox and
 * the tool's host. The tool's host gets a bridge br0 carrying both subnets' gateway addresses, and
 * the device's interfaces are wired to it by their far ends. The demo identity files and boot
 * images are written next, and then zeb-responder starts as a daemon. The constructor then waits
 * up to 20 s for a discover from the tool to list the expected MAC addresses. RunClient is how
 * both this file and its callers run the configuration client on the tool's host.
 */
#include "simulated_device.h"

#include "device.h"

#include <chrono>
#include <unistd.h>

SimulatedDevice::SimulatedDevice(const sandbox::PeerHost& tool, const SimulatedDeviceOptions& options)
{
    // The bridge must exist and be up before any interface's far end can be made its port below.
    tool.Must("ip link add br0 type bridge && ip link set br0 up");
    // Both subnets' gateway addresses sit on the one bridge, so the tool reaches eth0 and eth1
    // over br0 alike.
    tool.Must("ip addr add 192.168.77.1/24 dev br0 && ip addr add 192.168.78.1/24 dev br0");
    using testing_support::Interface;
    testing_support::AddInterface({.name = "eth0", .mac = "02:00:00:00:00:01", .cidr = "192.168.77.10/24",
                                   .gateway = "192.168.77.1", .peer_name = "host0"},
                                  &tool);
    // host0 is eth0's far end; as a port of br0 it puts eth0 on the tool's link.
    tool.Must("ip link set host0 master br0");
    // Any interfaces value of 1 or less gives eth0 alone; only 2 or more adds eth1.
    if (options.interfaces > 1) {
        testing_support::AddInterface(
            {.name = "eth1", .mac = "02:00:00:00:00:02", .cidr = "192.168.78.10/24", .lease = 3600, .peer_name = "host1"},
            &tool);
        tool.Must("ip link set host1 master br0");
    }
    testing_support::WriteIdentity("ProjectId=7\nBoardRev=2\nUsbDeviceId=0x00C1\nBoardName=KEL-B200\n"
                                   "ProductName=Demo Controller\n",
                                   "VERSION=\"3.2.1\"\nDISPLAY_NAME=\"Demo\"\nBOOTLOADER=\"u-boot\"\n"
                                   "BL_VERSION=\"2.0.4\"\nBUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\n"
                                   "BUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n");
    testing_support::MakeBootImages();

    // With an empty log_level the command is "env " followed by the responder command, so the
    // variable stays unset.
    std::string command = "env ";
    if (!options.log_level.empty())
        command += "ZEB_LOG_LEVEL=" + options.log_level + " ";
    command += ZEB_RESPONDER_COMMAND;
    daemon_ = std::make_unique<sandbox::Daemon>(command, "/tmp/zeb-responder.log");
    // Ready once every interface answers.
    sandbox::WaitFor(
        [&] {
            // A try counts only if the client exits with 0 and its JSON holds eth0's MAC, plus
            // eth1's when two interfaces were asked for.
            auto [code, json] = RunClient(tool, "-i br0 -t 300 -r 0 discover --json");
            return code == 0 && json.find("02:00:00:00:00:01") != std::string::npos &&
                   (options.interfaces < 2 || json.find("02:00:00:00:00:02") != std::string::npos);
        },
        std::chrono::seconds(20));
}

std::pair<int, std::string> RunClient(const sandbox::PeerHost& tool, const std::string& arguments)
{
    return tool.Output(std::string(ZEB_CONFIG_COMMAND) + " " + arguments);
}
