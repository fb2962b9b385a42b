// The device that the request-handler fuzz targets run on. The fuzzing
// process itself enters private mount and network namespaces on a
// copy-on-write view of the root file system, and makes a device there:
// interfaces with addresses and a default route, the identity files, /boot
// with both images. Requests that change settings change that device only.
// The folders the fuzzer writes (its working folder, the corpus and artifact
// folders named on its command line) stay the host's, so that what it finds
// is kept; the device's own folders (/etc, /boot, /run...) never pass.
//
// No PID namespace: the handlers never restart the machine themselves (they
// only raise a flag), and the targets do not link the code that would.
#pragma once

#include <cstdint>

namespace fuzz {

struct DeviceInterface {
    const char* name;
    uint8_t mac[6];
    const char* cidr;
    bool dynamic; // a lease, as a DHCP client leaves it; else static
    const char* gateway; // nullptr: no default route through it
};

// eth0 static with the default route, eth1 with a lease, usb0 (the USB
// network link, which the library leaves out).
inline constexpr DeviceInterface kDeviceInterfaces[] = {
    {"eth0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "192.168.77.10/24", false, "192.168.77.1"},
    {"eth1", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, "10.1.2.3/16", true, nullptr},
    {"usb0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x03}, "10.9.0.1/24", false, nullptr},
};

// Enters the sandbox and builds the device; `argc`/`argv` are libFuzzer's,
// for the folders it writes. Ends the process when a step fails or the
// namespaces are not private after all.
void EnterDevice(int argc, char** argv);

// Puts addresses, routes and the boot link back as EnterDevice left them
// when a request changed them, so that every input starts from the same
// device and a finding replays from its input alone.
void RestoreDevice();

} // namespace fuzz
