// A UDP socket on one interface that asks by broadcast to port 4334 and
// takes every answer that comes back there.
#pragma once

#include "kel/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zebclient {

using Clock = std::chrono::steady_clock;

class Channel {
public:
    // Nothing, with `error` set, when the socket cannot be set up.
    static std::optional<Channel> Open(const std::string& interface, std::string& error);

    const std::string& interface() const { return interface_; }
    // Whether this host has an IPv4 address on the link: without one, a
    // device's answer to the sender cannot reach it.
    bool has_ipv4() const { return has_ipv4_; }
    int fd() const { return fd_.get(); }

    // "" when the datagram went out, else why not.
    std::string Send(std::span<const uint8_t> datagram);
    // The next datagram that is waiting, without blocking.
    std::optional<std::vector<uint8_t>> TryReceive();

private:
    Channel(kel::UniqueFd fd, std::string interface, bool has_ipv4)
        : fd_(std::move(fd)), interface_(std::move(interface)), has_ipv4_(has_ipv4)
    {
    }
    kel::UniqueFd fd_;
    std::string interface_;
    bool has_ipv4_;
};

// The interfaces a command without -i uses: up, not loopback, with IPv4.
std::vector<std::string> UsableInterfaces();

// Waits until one of `channels` has a datagram or `deadline` passes; the
// index of a ready channel, or nothing.
std::optional<size_t> WaitReadable(const std::vector<Channel>& channels, Clock::time_point deadline);

} // namespace zebclient
