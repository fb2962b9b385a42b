// ZEB requests as an interface thread hands them to the handler: the real
// ProcessZebMessage over the real platform library, on eth0 of a device in
// private namespaces (see fuzz_device.h).
#include "exports.h"
#include "fuzz_device.h"
#include "kel/unique_fd.h"
#include "require.h"
#include "vantrel.h"
#include "zeb/message.h"

#include <algorithm>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

ZebEndpoint gEndpoint{};
kel::UniqueFd gSocket;

// Whether a request with this function may have changed the device.
bool MayChangeDevice(const uint8_t* data, size_t size)
{
    return size > zeb::kFunctionOffset &&
           (data[zeb::kFunctionOffset] == zeb::kNetworkSettings || data[zeb::kFunctionOffset] == zeb::kToggleMode);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::EnterDevice(*argc, *argv);
    // The endpoint as the interface thread fills it: its socket on the
    // interface, the name, the MAC address.
    const std::string& eth0 = fuzz::DeviceInterfaces()[0].name;
    gSocket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    fuzz::Require(gSocket && ::setsockopt(gSocket.get(), SOL_SOCKET, SO_BINDTODEVICE, eth0.c_str(),
                                          static_cast<socklen_t>(eth0.size())) == 0,
                  "a socket on eth0");
    gEndpoint.socket = gSocket.get();
    std::strncpy(gEndpoint.name, eth0.c_str(), sizeof gEndpoint.name - 1);
    fuzz::Require(kel_plt_GetMacAddress(gEndpoint.name, gEndpoint.mac) == 1, "eth0's MAC address");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The thread receives into a 1400-byte buffer: a longer datagram is cut.
    size_t length = std::min(size, zeb::kBufferSize);
    // Exactly as large as the handler is promised (350 bytes at least), so
    // that a write past that is caught; bytes the datagram does not cover
    // hold old contents, as in a reused buffer.
    std::vector<uint8_t> buffer(std::max(length, zeb::kDiscoverResponseSize), 0xA5);
    std::copy_n(data, length, buffer.begin());

    unsigned answer = ProcessZebMessage(&gEndpoint, buffer.data(), static_cast<uint16_t>(length));

    if (answer != 0) {
        fuzz::Require(answer <= zeb::kDiscoverResponseSize, "a response fits 350 bytes");
        auto header = zeb::DecodeResponse(std::span(buffer.data(), answer), data[zeb::kFunctionOffset]);
        fuzz::Require(header.has_value(), "a response answers the request's function, as long as it says");
        fuzz::Require(std::equal(header->mac.begin(), header->mac.end(), gEndpoint.mac),
                      "a response carries the interface's MAC address");
        fuzz::Require(header->reply_broadcast == 0 || header->status == zeb::kSuccess,
                      "a broadcast reply never carries an error");
    }
    gPerformReset.store(0); // a REBOOT request only raises the flag
    if (MayChangeDevice(data, length))
        fuzz::RestoreDevice();
    return 0;
}
