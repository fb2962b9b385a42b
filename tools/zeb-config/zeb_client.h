// The configuration tool's side of ZEB: requests by broadcast on one
// interface, and the answers of the devices on that link.
#pragma once

#include "kel/unique_fd.h"
#include "zeb/message.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zebclient {

using Mac = zeb::Mac;
using Device = zeb::DeviceDescription;
using Clock = std::chrono::steady_clock;

std::optional<Mac> ParseMac(const std::string& text);
std::string FormatMac(const Mac& mac);

// A UDP socket on one interface that sends to 255.255.255.255:4334.
class Channel {
public:
    // Nothing, with `error` set, when the socket cannot be set up.
    static std::optional<Channel> Open(const std::string& interface, std::string& error);

    bool Send(std::span<const uint8_t> datagram);
    // The next datagram, or nothing once `deadline` has passed.
    std::optional<std::vector<uint8_t>> Receive(Clock::time_point deadline);

private:
    explicit Channel(kel::UniqueFd fd) : fd_(std::move(fd)) {}
    kel::UniqueFd fd_;
};

struct Options {
    std::chrono::milliseconds timeout{1000};
    int retries = 1;           // further attempts after silence
    bool broadcast_reply = false;
};

// Every distinct device that answers, by MAC address, sending again while
// none has.
std::vector<Device> Discover(Channel& channel, const Options& options);

// The addressed device's answer to a request.
struct Answer {
    bool answered = false;
    uint8_t status = 0;
    std::vector<uint8_t> payload;
    int others = 0; // answers from other devices (status 5)
};

Answer Command(Channel& channel, const Options& options, uint8_t function, const Mac& mac,
               std::span<const uint8_t> payload);

// What a status means, in words for the user.
std::string StatusText(uint8_t status);

std::string FormatTable(const std::vector<Device>& devices);
std::string FormatJson(const std::vector<Device>& devices);

} // namespace zebclient
