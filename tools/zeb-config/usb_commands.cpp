#include "usb_commands.h"

#include "cli.h"
#include "restart_wait.h"
#include "text.h"

#include "kel/ipv4.h"
#include "kelusb_client.h"
#include "usb_transport.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace zebclient {

namespace {

using Clock = std::chrono::steady_clock;
using kelusb::kDefaultProductId;
using kelusb::kDefaultVendorId;

// One board, opened and claimed.
struct Board {
    kelusb::AttachedBoard where;
    std::unique_ptr<kelusb::UsbTransport> transport;
    std::unique_ptr<kelusb::Client> client;

    // Why the last exchange failed.
    std::string Why() const
    {
        return where.path + ": " +
               (transport->error().empty() ? std::string("the board gave no proper answer") : transport->error());
    }
};

std::optional<Board> OpenBoard(kelusb::Usb& usb, const kelusb::AttachedBoard& where,
                               std::chrono::milliseconds timeout, std::string& error)
{
    auto transport = kelusb::UsbTransport::Open(usb, where, kDefaultVendorId, kDefaultProductId, error);
    if (!transport)
        return std::nullopt;
    Board board{where, std::move(transport), nullptr};
    board.client = std::make_unique<kelusb::Client>(*board.transport, timeout);
    return board;
}

// The board that --device names, or the only one attached; the exit status
// when there is none to take.
std::optional<Board> SelectBoard(kelusb::Usb& usb, const UsbOptions& options, int& status)
{
    auto attached = usb.Find(kDefaultVendorId, kDefaultProductId);
    status = 1;
    if (attached.empty()) {
        Fail("no board is attached by USB");
        return std::nullopt;
    }
    std::string error;
    auto take = [&](const kelusb::AttachedBoard& where) {
        auto board = OpenBoard(usb, where, options.timeout, error);
        if (!board)
            Fail(error);
        return board;
    };
    if (options.device.empty()) {
        if (attached.size() == 1)
            return take(attached[0]);
        std::string list;
        for (const auto& where : attached)
            list += "\n  " + where.path;
        Fail("several boards are attached by USB; name one with --device PATH or --device SERIAL:" + list);
        return std::nullopt;
    }
    for (const auto& where : attached)
        if (where.path == options.device)
            return take(where);
    for (const auto& where : attached) {
        auto board = OpenBoard(usb, where, options.timeout, error);
        if (board && board->client->SerialNumber() == options.device)
            return board;
    }
    Fail("no board attached by USB has the path or serial number " + options.device);
    return std::nullopt;
}

struct Interface {
    uint8_t index = 0;
    std::string name;
    kelusb::NetworkInfo info; // an interface without IPv4 reads as DHCP with address 0
};

std::optional<std::vector<Interface>> Interfaces(Board& board)
{
    auto count = board.client->InterfaceCount();
    if (!count)
        return std::nullopt;
    std::vector<Interface> interfaces;
    for (int i = 0; i < *count; ++i) {
        Interface interface;
        interface.index = static_cast<uint8_t>(i);
        auto name = board.client->InterfaceName(interface.index);
        if (!name)
            return std::nullopt;
        interface.name = *name;
        auto info = board.client->GetNetworkInfo(interface.index);
        if (!info)
            return std::nullopt;
        interface.info = *info;
        interfaces.push_back(interface);
    }
    return interfaces;
}

int List(kelusb::Usb& usb, const UsbOptions& options)
{
    auto attached = usb.Find(kDefaultVendorId, kDefaultProductId);
    if (attached.empty())
        return Fail("no board is attached by USB");
    std::vector<std::vector<std::string>> rows{{"PATH", "SERIAL", "PLATFORM", "BOOTLOADER"}};
    std::string json = "[";
    int status = 0;
    for (const auto& where : attached) {
        std::string error;
        auto board = OpenBoard(usb, where, options.timeout, error);
        std::optional<std::string> serial;
        std::optional<std::array<uint8_t, 3>> platform, bootloader;
        if (board) {
            serial = board->client->SerialNumber();
            platform = board->client->PlatformVersion();
            bootloader = board->client->BootloaderVersion();
            if (!serial || !platform || !bootloader)
                error = board->Why();
        }
        if (!error.empty()) {
            status = Fail(error);
            continue;
        }
        rows.push_back({where.path, serial->empty() ? "-" : *serial, Version(*platform), Version(*bootloader)});
        json += std::string(rows.size() > 2 ? ",\n " : "\n ") + "{\"path\": " + JsonString(where.path) +
                ", \"serial\": " + JsonString(*serial) + ", \"platform_version\": " + JsonString(Version(*platform)) +
                ", \"bootloader_version\": " + JsonString(Version(*bootloader)) + "}";
    }
    json += rows.size() > 1 ? "\n]\n" : "]\n";
    std::fputs(options.json ? json.c_str() : Columns(rows).c_str(), stdout);
    return status;
}

int Show(Board& board, const UsbOptions& options)
{
    auto serial = board.client->SerialNumber();
    auto platform = board.client->PlatformVersionEx();
    auto bootloader = board.client->BootloaderVersion();
    auto interfaces = Interfaces(board);
    auto info = board.client->DeviceInfo();
    if (!serial || !platform || !bootloader || !interfaces || !info)
        return Fail(board.Why());
    std::string version = Version({(*platform)[0], (*platform)[1], (*platform)[2]});
    if (options.json) {
        std::string json = "{\"path\": " + JsonString(board.where.path) + ", \"serial\": " + JsonString(*serial) +
                           ", \"platform_version\": " + JsonString(version) +
                           ", \"build\": " + std::to_string((*platform)[3]) +
                           ", \"bootloader_version\": " + JsonString(Version(*bootloader)) + ",\n \"interfaces\": [";
        for (size_t i = 0; i < interfaces->size(); ++i) {
            const Interface& f = (*interfaces)[i];
            json += std::string(i ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(f.index) +
                    ", \"name\": " + JsonString(f.name) + ", \"dhcp\": " + (f.info.dhcp ? "true" : "false") +
                    ", \"address\": " + JsonString(kel::DottedQuad(f.info.address)) +
                    ", \"netmask\": " + JsonString(kel::DottedQuad(f.info.netmask)) +
                    ", \"prefix\": " + std::to_string(kel::PrefixLength(f.info.netmask)) + ", \"gateway\": " +
                    (f.info.gateway ? JsonString(kel::DottedQuad(f.info.gateway)) : "null") + "}";
        }
        json += std::string(interfaces->empty() ? "]" : "\n ]") + ",\n \"device_info\": " + JsonString(*info) + "}\n";
        std::fputs(json.c_str(), stdout);
        return 0;
    }
    std::vector<std::vector<std::string>> rows{{"INTERFACE", "IPV4", "ADDRESS", "GATEWAY"}};
    for (const Interface& f : *interfaces)
        rows.push_back({f.name, !f.info.address ? "-" : f.info.dhcp ? "dhcp" : "static",
                        f.info.address ? AddressWithPrefix(f.info.address, f.info.netmask) : "-",
                        f.info.gateway ? kel::DottedQuad(f.info.gateway) : "-"});
    std::printf("path:        %s\nserial:      %s\nplatform:    %s (build %d)\nbootloader:  %s\n\n%s",
                board.where.path.c_str(), serial->empty() ? "-" : serial->c_str(), version.c_str(), (*platform)[3],
                Version(*bootloader).c_str(), Columns(rows).c_str());
    if (!info->empty())
        std::printf("\n%s%s", info->c_str(), info->back() == '\n' ? "" : "\n");
    return 0;
}

// The interface with this name; nothing (reported, `status` set) when the
// board has none or cannot say.
std::optional<Interface> FindInterface(Board& board, const std::string& name, int& status)
{
    auto interfaces = Interfaces(board);
    status = 1;
    if (!interfaces) {
        Fail(board.Why());
        return std::nullopt;
    }
    for (const Interface& f : *interfaces)
        if (f.name == name)
            return f;
    std::string names;
    for (const Interface& f : *interfaces)
        names += (names.empty() ? "" : ", ") + f.name;
    Fail(board.where.path + ": the board has no interface " + name + " (it has " + (names.empty() ? "none" : names) +
         ")");
    return std::nullopt;
}

int SetStatic(Board& board, const std::string& name, const StaticSettings& settings)
{
    int status = 0;
    auto interface = FindInterface(board, name, status);
    if (!interface)
        return status;
    kelusb::NetworkInfo wanted{false, settings.address, settings.netmask, settings.gateway};
    if (!board.client->SetNetworkInfo(interface->index, wanted))
        return Fail(board.Why());
    // The device does not say whether the settings took: read them back.
    auto now = board.client->GetNetworkInfo(interface->index);
    if (!now)
        return Fail(board.Why());
    if (now->dhcp || now->address != wanted.address || now->netmask != wanted.netmask ||
        now->gateway != wanted.gateway)
        return Fail(board.where.path + ": " + name + ": the board did not take static " + Describe(settings) +
                    "; it has " + (now->address ? AddressWithPrefix(now->address, now->netmask) : std::string("no address")) +
                    (now->gateway ? ", gateway " + kel::DottedQuad(now->gateway) : "") + (now->dhcp ? " by DHCP" : ""));
    std::printf("%s: %s: static %s applied\n", board.where.path.c_str(), name.c_str(), Describe(settings).c_str());
    return 0;
}

int SetDhcp(Board& board, const std::string& name)
{
    int status = 0;
    auto interface = FindInterface(board, name, status);
    if (!interface)
        return status;
    auto echo = board.client->SetNetworkInfo(interface->index, kelusb::NetworkInfo{true, 0, 0, 0});
    if (!echo)
        return Fail(board.Why());
    std::printf("%s: %s: DHCP selected; it applies when systemd-networkd next reads its configuration\n",
                board.where.path.c_str(), name.c_str());
    return 0;
}

// After a restart: until the board has left the bus and answers again.
int WaitForReturn(kelusb::Usb& usb, const UsbOptions& options, const std::string& serial, Clock::time_point start)
{
    auto answers = [&] {
        for (const auto& where : usb.Find(kDefaultVendorId, kDefaultProductId)) {
            std::string error;
            auto board = OpenBoard(usb, where, options.timeout, error);
            if (board && board->client->SerialNumber() == serial)
                return true;
        }
        return false;
    };
    return zebclient::WaitForReturn(serial, answers, {start, std::chrono::minutes(5), std::chrono::milliseconds(250)});
}

} // namespace

int RunUsb(const UsbOptions& options, const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return Usage("usb needs a command: list, show, set-static, set-dhcp, mode or reboot");
    const std::string& command = args[1];
    const size_t count = args.size() - 2; // the command's own arguments
    if (command == "list" || command == "show" || command == "reboot") {
        if (count != 0)
            return Usage("usb " + command + " takes no arguments");
    } else if (command == "set-static") {
        if (count < 2 || count > 3)
            return Usage("usb set-static takes INTERFACE ADDRESS/PREFIX [GATEWAY]");
    } else if (command == "set-dhcp") {
        if (count != 1)
            return Usage("usb set-dhcp takes INTERFACE");
    } else if (command == "mode") {
        if (count != 1 || (args[2] != "recovery" && args[2] != "normal"))
            return Usage("usb mode takes recovery");
        if (args[2] == "normal")
            return Usage("over USB a board can only be switched to its recovery image; switch it back with "
                         "'zeb-config mode MAC normal' on its network");
    } else {
        return Usage("unknown usb command: " + command);
    }
    StaticSettings settings;
    if (command == "set-static")
        if (int status = ReadStaticSettings(args[3], count == 3 ? args[4] : "", settings))
            return status;

    std::string error;
    auto usb = kelusb::Usb::Open(error);
    if (!usb)
        return Fail(error);
    if (command == "list")
        return List(*usb, options);
    int status = 0;
    auto board = SelectBoard(*usb, options, status);
    if (!board)
        return status;
    if (command == "show")
        return Show(*board, options);
    if (command == "set-static")
        return SetStatic(*board, args[2], settings);
    if (command == "set-dhcp")
        return SetDhcp(*board, args[2]);
    if (command == "mode") {
        if (!board->client->RecoveryMode())
            return Fail(board->Why());
        std::printf("%s: boots the recovery image next\n", board->where.path.c_str());
        return 0;
    }
    // reboot
    auto serial = board->client->SerialNumber();
    if (!serial)
        return Fail(board->Why());
    auto start = Clock::now();
    if (!board->client->Reboot())
        return Fail(board->Why());
    std::printf("%s: restarting\n", board->where.path.c_str());
    std::fflush(stdout);
    board.reset(); // let go of it: it leaves the bus
    return options.wait ? WaitForReturn(*usb, options, *serial, start) : 0;
}

} // namespace zebclient
