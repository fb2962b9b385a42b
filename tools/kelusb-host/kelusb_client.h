// The host's side of the USB management protocol, apart from how the
// transfers travel: a Transport carries one bulk transfer each way (a
// FunctionFS stand-in in the tests; a USB library on a real host).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelusb {

class Transport {
public:
    virtual ~Transport() = default;
    // One OUT transfer: the request.
    virtual bool Send(std::span<const uint8_t> request) = 0;
    // One IN transfer: the response, or nothing within `timeout`.
    virtual std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout) = 0;
};

struct NetworkInfo {
    bool dhcp = false;
    uint32_t address = 0; // network byte order
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};

class Client {
public:
    explicit Client(Transport& transport, std::chrono::milliseconds timeout = std::chrono::seconds(2))
        : transport_(transport), timeout_(timeout)
    {
    }

    // Each is nothing when the device did not answer, or answered with a
    // response of the wrong shape.
    std::optional<std::array<uint8_t, 3>> PlatformVersion();
    std::optional<std::array<uint8_t, 4>> PlatformVersionEx(); // with the build byte
    std::optional<std::array<uint8_t, 3>> BootloaderVersion();
    std::optional<std::string> SerialNumber();                // "" when the device has none
    std::optional<int> InterfaceCount();
    std::optional<std::string> InterfaceName(uint8_t index);  // "" when there is no such interface
    std::optional<NetworkInfo> GetNetworkInfo(uint8_t index);
    // The DHCP flag as the device echoed it.
    std::optional<uint8_t> SetNetworkInfo(uint8_t index, const NetworkInfo& settings);
    // The whole device-information text, read in chunks.
    std::optional<std::string> DeviceInfo();
    bool RecoveryMode();
    bool Reboot();

    // One exchange: the request, then its response.
    std::optional<std::vector<uint8_t>> Exchange(std::span<const uint8_t> request);

private:
    Transport& transport_;
    std::chrono::milliseconds timeout_;
};

} // namespace kelusb
