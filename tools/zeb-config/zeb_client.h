// The configuration tool's side of ZEB: requests by broadcast on one or
// more interfaces, and the answers of the devices on those links.
#pragma once

#include "channel.h"
#include "zeb/message.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zebclient {

using Mac = zeb::Mac;

// Six pairs of hexadecimal digits separated by ':' (or '-'); nothing else.
std::optional<Mac> ParseMac(const std::string& text);
std::string FormatMac(const Mac& mac);

// What a DISCOVER answer says of one device interface, and the interface
// of this host it was seen on.
struct Device : zeb::DeviceDescription {
    std::string interface;

    bool operator==(const Device&) const = default;
};

struct Options {
    std::chrono::milliseconds timeout{1000};
    int retries = 1;              // further requests within the timeout (discover) or after silence (commands)
    bool broadcast_reply = false; // ask for answers by broadcast
};

// Only devices that match every filter given are listed.
struct Filter {
    std::optional<Mac> mac;
    std::string product; // a part of the product name
    bool Matches(const Device& device) const;
};

// Every device that answers on any of `channels` within the timeout, asked
// 1 + retries times and merged by MAC address, in MAC order. `error` is set
// when no request could be sent at all.
std::vector<Device> Discover(std::vector<Channel>& channels, const Options& options, std::string& error);

// The addressed device's answer to a request.
struct Answer {
    bool answered = false;
    uint8_t status = 0;
    std::vector<uint8_t> payload;
    std::string interface;   // where it answered
    int other_devices = 0;   // other devices that answered (status 5), each counted once
    bool broadcast = false;  // answers were asked for by broadcast
    std::string send_error;  // why no request went out, if none did
};

Answer Command(std::vector<Channel>& channels, const Options& options, uint8_t function, const Mac& mac,
               std::span<const uint8_t> payload);

// What a status means, in words for the user.
std::string StatusText(uint8_t status);

std::string FormatTable(const std::vector<Device>& devices);
// A JSON array of objects; the shape is described in the README.
std::string FormatJson(const std::vector<Device>& devices);
// One line for the watch mode: "+ MAC PRODUCT ADDRESS/PREFIX INTERFACE".
std::string FormatLine(const Device& device);

} // namespace zebclient
