/*
 * Implements the client side of ZEB over a set of Channels. Discover spreads DISCOVER requests
 * over the timeout and collects the answers into Devices. Command sends one request to a single
 * MAC, with retries, and keeps that device's answer. Both send on every channel and wait on all of
 * them with WaitReadable, so a device is heard on whichever interface it answers. The remaining
 * functions parse and format MAC addresses, statuses and device listings with the Columns, Version
 * and JsonString helpers.
 */
#include "zeb_client.h"

#include "text.h"

#include "kel/ipv4.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zebclient {

namespace {

// Writes at least four lower-case hex digits, so 0x12 becomes "0x0012"; 16 bytes hold "0x" plus
// any 32-bit value.
std::string UsbId(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

std::string Dotted(uint32_t address) { return kel::DottedQuad(address); }

} // namespace

std::optional<Mac> ParseMac(const std::string& text)
{
    // 17 characters are six two-digit pairs and five separators, as in "00:1a:2b:3c:4d:5e".
    if (text.size() != 17)
        return std::nullopt;
    Mac mac;
    // The first separator sets the one every other must match, so a text mixing ':' and '-' is
    // refused.
    char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    for (size_t i = 0; i < 6; ++i) {
        size_t at = i * 3;
        // at - 1 is the separator before pair i, at positions 2, 5, 8, 11 and 14.
        if (i > 0 && text[at - 1] != separator)
            return std::nullopt;
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = text[at + k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return std::nullopt;
            // Digits shift in high nibble first: for "1a", 1 and then 0x1a, which is 26.
            value = value << 4 | static_cast<unsigned>(digit);
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

std::string FormatMac(const Mac& mac)
{
    char text[18];
    // 18 bytes hold the 17 characters and the terminating NUL; the digits always come out lower
    // case.
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool Filter::Matches(const Device& device) const
{
    // An unset mac or an empty product matches everything; the product match is a case-sensitive
    // substring search.
    return (!mac || device.mac == *mac) && (product.empty() || device.product.find(product) != std::string::npos);
}

std::vector<Device> Discover(std::vector<Channel>& channels, const Options& options, std::string& error)
{
    std::vector<Device> devices;
    // The payload is not read; a DISCOVER always asks for a broadcast reply,
    // which reaches us even when our address is in another subnet.
    const uint8_t payload[2] = {0, 0};
    auto request = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, payload);
    // The requests are spread over the window, and answers are read while
    // they arrive: a device whose answer was lost answers a later request.
    const int requests = options.retries + 1;
    const auto start = Clock::now();
    const auto deadline = start + options.timeout;
    // delivered counts every successful send over all channels and rounds.
    int sent = 0, delivered = 0;
    std::string last_error;
    auto next_request = start;
    while (Clock::now() < deadline) {
        if (sent < requests && Clock::now() >= next_request) {
            for (Channel& channel : channels) {
                std::string problem = channel.Send(request);
                if (problem.empty())
                    ++delivered;
                else
                    last_error = problem;
            }
            ++sent;
            // Request k goes out at start + timeout * k / (requests + 1). With 1000 ms and one
            // retry, the requests go out at 0 and 333 ms, leaving the rest of the window for
            // answers.
            next_request = start + options.timeout * sent / (requests + 1);
        }
        // Once every request is out, the wait runs only to the deadline.
        auto wake = sent < requests ? std::min(next_request, deadline) : deadline;
        auto ready = WaitReadable(channels, wake);
        // If no channel became readable by `wake`, the loop comes back to check the time and the
        // next request.
        if (!ready)
            continue;
        // All datagrams queued on the ready channel are drained. A device already seen on another
        // channel or in an earlier round keeps its first entry.
        while (auto datagram = channels[*ready].TryReceive()) {
            auto description = zeb::DecodeDiscoverResponse(*datagram);
            if (!description || std::any_of(devices.begin(), devices.end(),
                                            [&](const Device& known) { return known.mac == description->mac; }))
                continue;
            Device device;
            // Copies the decoded description into the Device's base part; the interface is added
            // next.
            static_cast<zeb::DeviceDescription&>(device) = *description;
            device.interface = channels[*ready].interface();
            devices.push_back(std::move(device));
        }
    }
    // The error is reported only when no send succeeded at all; a send that failed on some
    // channels is not reported.
    if (delivered == 0)
        error = last_error;
    // Answers arrive in any order; a listing should not.
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) { return a.mac < b.mac; });
    return devices;
}

Answer Command(std::vector<Channel>& channels, const Options& options, uint8_t function, const Mac& mac,
               std::span<const uint8_t> payload)
{
    Answer answer;
    std::vector<Mac> others;
    // Up to retries + 1 rounds, stopping after the first round that gets the addressed device's
    // answer.
    for (int attempt = 0; attempt <= options.retries && !answer.answered; ++attempt) {
        int delivered = 0;
        for (Channel& channel : channels) {
            // Without an address of ours on the link, an answer to the
            // sender could not reach us: ask for it by broadcast.
            bool broadcast = options.broadcast_reply || !channel.has_ipv4();
            // The flag stays set once any channel asked for a broadcast reply.
            answer.broadcast = answer.broadcast || broadcast;
            std::string problem = channel.Send(zeb::EncodeRequest(function, mac, broadcast, payload));
            if (problem.empty())
                ++delivered;
            else
                answer.send_error = problem;
        }
        // When no channel could send, send_error holds the last channel's problem, and no further
        // round is tried.
        if (delivered == 0)
            return answer;
        // Clearing it here leaves send_error set only when a whole round failed to send.
        answer.send_error.clear();
        // Each round waits a full timeout, counted from its own sends.
        auto deadline = Clock::now() + options.timeout;
        while (!answer.answered) {
            auto ready = WaitReadable(channels, deadline);
            if (!ready)
                break;
            while (auto datagram = channels[*ready].TryReceive()) {
                auto header = zeb::DecodeResponse(*datagram, function);
                if (!header)
                    continue;
                // Answers from other MACs are counted once each over all rounds.
                if (header->mac != mac) {
                    if (std::find(others.begin(), others.end(), header->mac) == others.end())
                        others.push_back(header->mac);
                    continue;
                }
                answer.answered = true;
                answer.status = header->status;
                // The payload is everything after the fixed header.
                answer.payload.assign(datagram->begin() + zeb::kHeaderSize, datagram->end());
                answer.interface = channels[*ready].interface();
                // The break leaves any further queued datagrams unread; the outer loops end
                // because answered is now set.
                break;
            }
        }
    }
    answer.other_devices = static_cast<int>(others.size());
    return answer;
}

std::string StatusText(uint8_t status)
{
    switch (status) {
    case zeb::kSuccess:
        return "done";
    case zeb::kBadLength:
        return "the device rejected the request's length (status 1)";
    case zeb::kNotSupported:
        return "the device does not support this request (status 2)";
    case zeb::kBadParameter:
        return "the device rejected a parameter of the request (status 3)";
    case zeb::kFailed:
        return "the device could not carry out the request (status 4)";
    case zeb::kWrongDevice:
        return "the request was addressed to another device (status 5)";
    default:
        // Any code not listed is shown with its number.
        return "the device answered with unknown status " + std::to_string(status);
    }
}

std::string FormatTable(const std::vector<Device>& devices)
{
    std::vector<std::vector<std::string>> rows;
    rows.push_back(
        {"MAC", "PRODUCT", "USB ID", "SERIAL", "PLATFORM", "BOOTLOADER", "IPV4", "ADDRESS", "GATEWAY", "INTERFACE"});
    // An empty product or serial and a zero gateway show "-"; the address is always shown with its
    // prefix.
    for (const Device& device : devices)
        rows.push_back({FormatMac(device.mac), device.product.empty() ? "-" : device.product, UsbId(device.usb_id),
                        device.serial.empty() ? "-" : device.serial, Version(device.platform_version),
                        Version(device.bootloader_version), device.dhcp ? "dhcp" : "static",
                        AddressWithPrefix(device.address, device.netmask), device.gateway ? Dotted(device.gateway) : "-", device.interface});
    return Columns(rows);
}

std::string FormatJson(const std::vector<Device>& devices)
{
    std::string json = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        // usb_id is a plain decimal JSON number here, while the table shows it in hex; a zero
        // gateway becomes null.
        json += std::string(i ? ",\n " : "\n ") + "{\"mac\": " + JsonString(FormatMac(d.mac)) +
                ", \"interface\": " + JsonString(d.interface) + ", \"product\": " + JsonString(d.product) +
                ", \"usb_id\": " + std::to_string(d.usb_id) + ", \"serial\": " + JsonString(d.serial) +
                ", \"platform_version\": " + JsonString(Version(d.platform_version)) +
                ", \"bootloader_version\": " + JsonString(Version(d.bootloader_version)) +
                ", \"dhcp\": " + (d.dhcp ? "true" : "false") + ", \"address\": " + JsonString(Dotted(d.address)) +
                ", \"netmask\": " + JsonString(Dotted(d.netmask)) +
                ", \"prefix\": " + std::to_string(kel::PrefixLength(d.netmask)) +
                ", \"gateway\": " + (d.gateway ? JsonString(Dotted(d.gateway)) : "null") + "}";
    }
    // An empty list gives "[]" on one line.
    return json + (devices.empty() ? "]\n" : "\n]\n");
}

std::string FormatLine(const Device& device)
{
    // Fields are separated by two spaces; an empty product shows "-".
    return FormatMac(device.mac) + "  " + (device.product.empty() ? "-" : device.product) + "  " +
           AddressWithPrefix(device.address, device.netmask) + "  " + device.interface;
}

} // namespace zebclient
