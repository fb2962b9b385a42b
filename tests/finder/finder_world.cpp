#include "finder_world.h"

#include "demo_device.h"

#include <chrono>
#include <csignal>
#include <fstream>

namespace finder_test {

using namespace std::chrono_literals;

const DeviceIdentity kPump{"02:20:00:00:00:01", "Pump Controller", "3.2.1", "10.77.0.2/16"};
const DeviceIdentity kValve{"02:20:00:00:00:02", "Valve Block", "3.4.0", "10.77.0.3/16"};
// The only device with refuses_settings set, so its network folder is mounted read-only and every
// change it is asked for fails.
const DeviceIdentity kGate{"02:20:00:00:00:03", "Gate Drive", "2.9.7", "10.77.0.4/16", true};
const DeviceIdentity kMixer{"02:20:00:00:00:04", "Mixer", "3.2.1", "10.77.0.10/16"};

World::World()
{
    sandbox::MakeBootImages();
    sandbox::WriteIdentity(); // the files the devices' own are bound over
    // This folder has to exist because it is the mount point each device's own tmpfs is mounted
    // over.
    sandbox::Must("mkdir -p /etc/systemd/network");
    sandbox::Must("ip link set lo up && ip link add br0 type bridge && ip link set br0 up && "
                  "ip addr add 10.77.0.1/16 dev br0");
}

World::~World() = default;

void World::Add(const DeviceIdentity& device)
{
    // Its identity and network folder are its own: bound over the shared
    // paths inside the daemon's mount namespace only.
    const std::string folder = "/tmp/device-" + device.mac.substr(15);
    // The folder is named after the last two characters of the MAC: "02:20:00:00:00:03" gives
    // /tmp/device-03.
    sandbox::Must("mkdir -p " + folder);
    sandbox::WriteFile(folder + "/boardinfo.txt", "UsbDeviceId=0x00C1\nBoardName=KEL-B200\nProductName=" +
                                                      device.product + "\n");
    sandbox::WriteFile(folder + "/vela-info", "VERSION=\"" + device.version + "\"\nBL_VERSION=\"2.0.4\"\n");
    // The tmpfs is mounted read-only for a device that refuses settings, so its writes to
    // /etc/systemd/network fail.
    const std::string network_folder = std::string("mount -t tmpfs ") + (device.refuses_settings ? "-o ro " : "") +
                                       "none /etc/systemd/network";
    // The bind mounts run inside the daemon's own shell before the exec, so only its namespace
    // sees them. The steps are joined with &&, so if one fails the responder never starts.
    const std::string script = "mount --bind " + folder + "/boardinfo.txt /bootloader/boardinfo.txt && " +
                               "mount --bind " + folder + "/vela-info /etc/vela-info && " + network_folder +
                               " && exec " + ZEB_RESPONDER_COMMAND;
    auto daemon = std::make_unique<sandbox::Daemon>(std::vector<std::string>{"sh", "-c", script},
                                                    folder + "/responder.log",
                                                    sandbox::DaemonOptions{.own_network = true});
    // links_ only ever grows, so every Add gets new names (fl0/fh0, then fl1/fh1, and so on), even
    // for a device that is added again.
    const std::string link = "fl" + std::to_string(links_), far = "fh" + std::to_string(links_);
    ++links_;
    const std::string init = std::to_string(daemon->init());
    // The daemon has to be running already, because its init PID names the namespace. The end
    // carrying the MAC moves into that namespace and becomes eth0 with the device's address and a
    // route via br0. The other end joins br0.
    sandbox::Must("ip link add " + link + " address " + device.mac + " type veth peer name " + far + " && ip link set " +
                  far + " master br0 up && ip link set " + link + " netns " + init + " && nsenter -t " + init +
                  " -n sh -c 'ip link set lo up && ip link set " + link + " name eth0 up && ip addr add " +
                  device.address + " dev eth0 && ip route add default via 10.77.0.1'");
    // Adding a MAC that is already held replaces and destroys the earlier daemon.
    devices_[device.mac] = std::move(daemon);
}

void World::Remove(const DeviceIdentity& device)
{
    devices_.erase(device.mac); // kills it; its links go with its namespace
}

bool World::Answers(const DeviceIdentity& device)
{
    return sandbox::WaitFor(
        [&] {
            // Standard error is merged into the output, so the MAC counts wherever it is printed.
            // The result is true at the first match and false after 20 s.
            return sandbox::Output(std::string(ZEB_CONFIG_COMMAND) + " -i br0 -t 300 -r 0 discover --json 2>&1")
                       .find(device.mac) != std::string::npos;
        },
        20s);
}

std::string World::StartPage()
{
    // A port of its own: the sandbox's loopback is its own too.
    port_ = 18000;
    // port_ is set to the same 18000 passed as --port, which is what tests use to check the page's
    // URL. 1>&2 puts everything the server prints onto one stream.
    page_ = std::make_unique<sandbox::Daemon>(
        std::vector<std::string>{"sh", "-c", std::string("exec ") + ZEB_CONFIG_COMMAND + " ui -i br0 --port 18000 1>&2"},
        "/tmp/finder-page.log");
    std::string address;
    sandbox::WaitFor(
        [&] {
            std::string log = page_->Log();
            auto at = log.find("http://");
            if (at == std::string::npos)
                return false;
            address = log.substr(at, log.find(' ', at) - at);
            return true;
        },
        10s);
    if (address.empty())
        sandbox::Fail() << "zeb-config ui printed no address: " << page_->Log();
    return address;
}

std::optional<int> World::StopPage(std::chrono::seconds within)
{
    // SIGINT is sent as Ctrl-C would send it. Wait gives the wait status, or nothing if the server
    // has not ended within the time given.
    page_->Signal(SIGINT);
    return page_->Wait(within);
}

} // namespace finder_test
