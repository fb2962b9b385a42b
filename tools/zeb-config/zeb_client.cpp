#include "zeb_client.h"

#include "kel/byte_order.h"
#include "kel/ipv4.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zebclient {

namespace {

std::string Version(const std::array<uint8_t, 3>& version)
{
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

std::string UsbId(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

std::string AddressWithPrefix(const Device& device)
{
    return kel::DottedQuad(device.address) + "/" + std::to_string(kel::PrefixLength(device.netmask));
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

std::optional<Mac> ParseMac(const std::string& text)
{
    Mac mac;
    unsigned bytes[6];
    char end;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &end) != 6)
        return std::nullopt;
    for (int i = 0; i < 6; ++i)
        mac[static_cast<size_t>(i)] = static_cast<uint8_t>(bytes[i]);
    return mac;
}

std::string FormatMac(const Mac& mac)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::optional<Channel> Channel::Open(const std::string& interface, std::string& error)
{
    kel::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        return std::nullopt;
    };
    if (!fd)
        return fail("cannot open a UDP socket");
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail("cannot enable broadcast");
    // Bound to the interface, a broadcast goes out there even without a route.
    if (interface.size() >= IFNAMSIZ ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                     static_cast<socklen_t>(interface.size() + 1)) != 0)
        return fail(("cannot use interface " + interface).c_str());
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("cannot bind the UDP socket");
    return Channel(std::move(fd));
}

bool Channel::Send(std::span<const uint8_t> datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zeb::kPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

std::optional<std::vector<uint8_t>> Channel::Receive(Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return std::nullopt;
        pollfd waiting{fd_.get(), POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        std::vector<uint8_t> datagram(zeb::kBufferSize);
        ssize_t n = ::recv(fd_.get(), datagram.data(), datagram.size(), 0);
        if (n < 0)
            continue;
        datagram.resize(static_cast<size_t>(n));
        return datagram;
    }
}

std::vector<Device> Discover(Channel& channel, const Options& options)
{
    std::vector<Device> devices;
    // The payload is not read; a DISCOVER always asks for a broadcast reply,
    // which reaches us even when our address is in another subnet.
    const uint8_t payload[2] = {0, 0};
    auto request = zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, payload);
    for (int attempt = 0; attempt <= options.retries && devices.empty(); ++attempt) {
        channel.Send(request);
        auto deadline = Clock::now() + options.timeout;
        while (auto datagram = channel.Receive(deadline)) {
            auto device = zeb::DecodeDiscoverResponse(*datagram);
            if (device && std::none_of(devices.begin(), devices.end(),
                                       [&](const Device& known) { return known.mac == device->mac; }))
                devices.push_back(*device);
        }
    }
    // Answers arrive in any order; a listing should not.
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) { return a.mac < b.mac; });
    return devices;
}

Answer Command(Channel& channel, const Options& options, uint8_t function, const Mac& mac,
               std::span<const uint8_t> payload)
{
    Answer answer;
    auto request = zeb::EncodeRequest(function, mac, options.broadcast_reply, payload);
    for (int attempt = 0; attempt <= options.retries && !answer.answered; ++attempt) {
        channel.Send(request);
        auto deadline = Clock::now() + options.timeout;
        while (!answer.answered) {
            auto datagram = channel.Receive(deadline);
            if (!datagram)
                break;
            auto header = zeb::DecodeResponse(*datagram, function);
            if (!header)
                continue;
            if (header->mac != mac) {
                ++answer.others;
                continue;
            }
            answer.answered = true;
            answer.status = header->status;
            answer.payload.assign(datagram->begin() + zeb::kHeaderSize, datagram->end());
        }
    }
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
        return "the device answered with unknown status " + std::to_string(status);
    }
}

std::string FormatTable(const std::vector<Device>& devices)
{
    std::vector<std::array<std::string, 9>> rows;
    rows.push_back({"MAC", "PRODUCT", "USB ID", "SERIAL", "PLATFORM", "BOOTLOADER", "IPV4", "ADDRESS", "GATEWAY"});
    for (const Device& device : devices)
        rows.push_back({FormatMac(device.mac), device.product.empty() ? "-" : device.product, UsbId(device.usb_id),
                        device.serial.empty() ? "-" : device.serial, Version(device.platform_version),
                        Version(device.bootloader_version), device.dhcp ? "dhcp" : "static",
                        AddressWithPrefix(device), device.gateway ? kel::DottedQuad(device.gateway) : "-"});
    std::array<size_t, 9> widths{};
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += row[i] + (i + 1 < row.size() ? std::string(widths[i] - row[i].size() + 2, ' ') : "");
        table += line + "\n";
    }
    return table;
}

std::string FormatJson(const std::vector<Device>& devices)
{
    std::string json = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        json += std::string(i ? ",\n " : "\n ") + "{\"mac\": " + JsonString(FormatMac(d.mac)) +
                ", \"product\": " + JsonString(d.product) + ", \"usb_id\": " + std::to_string(d.usb_id) +
                ", \"serial\": " + JsonString(d.serial) + ", \"platform_version\": " +
                JsonString(Version(d.platform_version)) + ", \"bootloader_version\": " +
                JsonString(Version(d.bootloader_version)) + ", \"dhcp\": " + (d.dhcp ? "true" : "false") +
                ", \"address\": " + JsonString(kel::DottedQuad(d.address)) + ", \"netmask\": " +
                JsonString(kel::DottedQuad(d.netmask)) + ", \"gateway\": " + JsonString(kel::DottedQuad(d.gateway)) + "}";
    }
    return json + (devices.empty() ? "]\n" : "\n]\n");
}

} // namespace zebclient
