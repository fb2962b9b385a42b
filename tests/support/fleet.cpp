/*
 * Starts `count` responder daemons, each in its own network namespace with its output sent to
 * /dev/null, then links them all to a bridge br0 on the tool's host. The daemons must exist before
 * the wiring, because the script needs each one's init PID. All the wiring is written to one shell
 * script and run as a single step.
 */
#include "fleet.h"

#include "device.h"

#include <cstdio>
#include <fstream>

namespace testing_support {

std::string Fleet::MacOf(int device)
{
    // 17 characters plus the terminating NUL.
    char mac[18];
    // Only the low 16 bits of the number are used. For example, device 300 (0x012C) gives
    // 02:10:00:00:01:2c.
    std::snprintf(mac, sizeof mac, "02:10:00:00:%02x:%02x", (device >> 8) & 0xff, device & 0xff);
    return mac;
}

Fleet::Fleet(const sandbox::PeerHost& tool, int count, const std::string& responder_command)
{
    WriteIdentity();
    tool.Must("ip link add br0 type bridge && ip link set br0 up && ip addr add 10.77.0.1/16 dev br0");
    // Their logs would write millions of lines: every device hears every
    // other's broadcast answers.
    for (int i = 0; i < count; ++i)
        daemons_.push_back(
            std::make_unique<sandbox::Daemon>(responder_command, "/dev/null", sandbox::DaemonOptions{.own_network = true}));
    // One script wires them all: far cheaper than a command per step.
    std::ofstream script("/tmp/fleet-links.sh");
    for (int i = 0; i < count; ++i) {
        // Addresses start at .2 because br0 holds 10.77.0.1. For example, i = 300 gives host 302,
        // which is 10.77.1.46.
        int host = i + 2;
        std::string link = "fl" + std::to_string(i), far = "fh" + std::to_string(i);
        // The PID that `ip ... netns` and `nsenter -t` use to reach this device's network
        // namespace.
        std::string init = std::to_string(daemons_[static_cast<size_t>(i)]->init());
        // The far end is created directly in the tool's namespace, while the near end is moved
        // into the device's namespace, where it is renamed eth0 and given its address.
        script << "ip link add " << link << " address " << MacOf(i) << " type veth peer name " << far << " netns "
               << tool.pid() << "\n"
               << "ip link set " << link << " netns " << init << "\n"
               << "nsenter -t " << init << " -n sh -c 'ip link set lo up && ip link set " << link
               << " name eth0 up && ip addr add 10.77." << host / 256 << "." << host % 256 << "/16 dev eth0'\n"
               << "nsenter -t " << tool.pid() << " -n ip link set " << far << " master br0 up\n";
    }
    // Closing flushes the script to disk before sh reads it.
    script.close();
    // With -e the script stops at the first failing command, and Must then fails the step.
    sandbox::Must("sh -e /tmp/fleet-links.sh");
}

} // namespace testing_support
