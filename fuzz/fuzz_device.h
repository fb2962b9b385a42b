// The device that the request-handler fuzz targets run on: the rig's demo
// device (tests/sandbox), in a sandbox that the fuzzing process itself
// becomes. Requests that change settings change that device only. The
// folders the fuzzer writes (its working folder, the corpus and artifact
// folders named on its command line) pass through to the host, so that
// what it finds is kept; the device's own folders (/etc, /boot, /run...)
// never do.
#pragma once

#include "demo_device.h"

#include <span>

namespace fuzz {

// eth0 static with the default route, eth1 with a lease, usb0 (the USB
// network link, which the library leaves out).
std::span<const sandbox::Interface> DeviceInterfaces();

// Enters the sandbox and builds the device; `argc`/`argv` are libFuzzer's,
// for the folders it writes. Ends the process when a step fails.
void EnterDevice(int argc, char** argv);

// Puts addresses, routes and the boot link back as EnterDevice left them
// when a request changed them, so that every input starts from the same
// device and a finding replays from its input alone.
void RestoreDevice();

} // namespace fuzz
