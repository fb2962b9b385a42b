#include "simulated_device.h"

#include "boot_link.h"

#include <chrono>
#include <unistd.h>

SimulatedDevice::SimulatedDevice(const sandbox::PeerHost& tool)
{
    tool.Must("ip link add br0 type bridge && ip link set br0 up");
    tool.Must("ip addr add 192.168.77.1/24 dev br0 && ip addr add 192.168.78.1/24 dev br0");
    sandbox::AddLink("eth0", tool, "host0", {.mac = "02:00:00:00:00:01", .up = true});
    sandbox::AddLink("eth1", tool, "host1", {.mac = "02:00:00:00:00:02", .up = true});
    tool.Must("ip link set host0 master br0 && ip link set host1 master br0");
    sandbox::AddAddress("eth0", "192.168.77.10/24");
    sandbox::AddRoute("default via 192.168.77.1 dev eth0");
    sandbox::AddAddress("eth1", "192.168.78.10/24", 3600);

    sandbox::WriteFile("/bootloader/boardinfo.txt",
                       "ProjectId=7\nBoardRev=2\nUsbDeviceId=0x00C1\nBoardName=KEL-B200\nProductName=Demo Controller\n");
    sandbox::WriteFile("/etc/vela-info", "VERSION=\"3.2.1\"\nDISPLAY_NAME=\"Demo\"\nBOOTLOADER=\"u-boot\"\n"
                                         "BL_VERSION=\"2.0.4\"\nBUILD_NUMBER=\"42\"\nBUILD_TYPE=\"release\"\n"
                                         "BUILD_IMAGE=\"base\"\nTIMESTAMP=\"202312081230\"\n");
    std::string image = testing_support::ReleaseImage();
    sandbox::MountTmpfs("/boot");
    sandbox::WriteFile("/boot/zImage-recovery", "recovery\n");
    sandbox::WriteFile("/boot/" + image, "kernel\n");
    ::symlink(image.c_str(), "/boot/zImage");

    daemon_ = std::make_unique<sandbox::Daemon>(ZEB_RESPONDER_COMMAND, "/tmp/zeb-responder.log");
    // Ready once both interfaces answer.
    sandbox::WaitFor(
        [&] {
            auto [code, json] = RunClient(tool, "-i br0 -t 300 -r 0 discover --json");
            return code == 0 && json.find("02:00:00:00:00:02") != std::string::npos &&
                   json.find("02:00:00:00:00:01") != std::string::npos;
        },
        std::chrono::seconds(20));
}

std::pair<int, std::string> RunClient(const sandbox::PeerHost& tool, const std::string& arguments)
{
    return tool.Output(std::string(ZEB_CONFIG_COMMAND) + " " + arguments);
}
