// A UDP socket as a configuration tool's host uses it in the tests: bound to
// one of its links, allowed to broadcast, and told where each datagram that
// arrives was sent (its own address or the broadcast address).
#pragma once

#include "kel/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

class UdpSocket {
public:
    // Bound to `device` when one is named, and to `port` (0: any).
    explicit UdpSocket(const std::string& device = {}, uint16_t port = 0);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool SendTo(const std::string& address, uint16_t port, std::span<const uint8_t> datagram);

    struct Datagram {
        std::vector<uint8_t> bytes;
        std::string destination; // the address it was sent to
    };
    // The next datagram within `timeout`, or nothing.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout);

private:
    kel::UniqueFd fd_;
};

} // namespace testing_support
