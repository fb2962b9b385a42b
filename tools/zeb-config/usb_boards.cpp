/*
 * Reaches boards attached by USB to read their versions, interfaces and network settings, to
 * change those settings, to restart a board and to wait for it to return. Each single-board
 * operation goes through WithBoard, which opens USB, picks a board with SelectBoard (by path, by
 * serial number or as the only one attached) and runs an action on the opened Board. ScanUsbBoards
 * instead visits every attached board and collects readings and problems side by side. Board owns
 * the transport together with the client built on it, and Why turns the transport's last error
 * into failure text. UsbReboot records what identifies the board and when the restart was asked
 * for, and UsbWaitForReturn uses that record to recognize the board again.
 */
#include "usb_boards.h"

#include "restart_wait.h"
#include "text.h"

#include "kel/ipv4.h"
#include "kel/ipv4_settings.h"
#include "usb_transport.h"

#include <memory>

namespace zebclient {

namespace {

using Clock = std::chrono::steady_clock;
using kelusb::kDefaultProductId;
using kelusb::kDefaultVendorId;

// One board, opened and claimed.
struct Board {
    kelusb::AttachedBoard where;
    // The client is built from *transport. Being declared later, it is destroyed first.
    std::unique_ptr<kelusb::UsbTransport> transport;
    std::unique_ptr<kelusb::Client> client;

    // Why the last exchange failed.
    std::string Why() const
    {
        // When the transport recorded no error, the failure is put down to the reply.
        return where.path + ": " +
               (transport->error().empty() ? std::string("the board gave no proper answer") : transport->error());
    }
};

std::optional<Board> OpenBoard(kelusb::Usb& usb, const kelusb::AttachedBoard& where,
                               std::chrono::milliseconds timeout, std::string& error)
{
    // On failure, Open fills error, and the caller passes it on as the failure text.
    auto transport = kelusb::UsbTransport::Open(usb, where, kDefaultVendorId, kDefaultProductId, error);
    if (!transport)
        return std::nullopt;
    // The client is made only after the Board holds the transport. A later move of the Board moves
    // the unique_ptr, not the transport object it points to.
    Board board{where, std::move(transport), nullptr};
    board.client = std::make_unique<kelusb::Client>(*board.transport, timeout);
    return board;
}

// The board that `device` names, or the only one attached; nothing, with
// the failure's words, when there is none to take.
std::optional<Board> SelectBoard(kelusb::Usb& usb, const std::string& device, std::chrono::milliseconds timeout,
                                 std::string& failure)
{
    // Only boards with the default vendor and product ids are considered.
    auto attached = usb.Find(kDefaultVendorId, kDefaultProductId);
    if (attached.empty()) {
        failure = "no board is attached by USB";
        return std::nullopt;
    }
    // With no device named, a lone board is taken without asking it anything. Several boards is a
    // failure that lists one indented path per line after the colon.
    if (device.empty()) {
        if (attached.size() == 1)
            return OpenBoard(usb, attached[0], timeout, failure);
        std::string list;
        for (const auto& where : attached)
            list += "\n  " + where.path;
        failure = "several boards are attached by USB; name one with --device PATH or --device SERIAL:" + list;
        return std::nullopt;
    }
    // A path match needs no exchange with the board, so paths are tried before any board is
    // opened.
    for (const auto& where : attached)
        if (where.path == device)
            return OpenBoard(usb, where, timeout, failure);
    // By serial number, which each board must be asked for: one that cannot
    // be asked may be the one meant, so the failure says why it could not.
    std::string unasked;
    for (const auto& where : attached) {
        std::string error;
        auto board = OpenBoard(usb, where, timeout, error);
        std::optional<std::string> serial;
        // The assignment inside the condition keeps serial for the check below. It stays empty
        // when opening failed or the board gave no serial.
        if (board && (serial = board->client->SerialNumber()) && *serial == device)
            return board;
        // A board that answered with another serial is left out of the message. Only boards that
        // could not be asked are listed, each with its reason, as in "; not asked: 1-2: ...".
        if (!board || !serial)
            unasked += (unasked.empty() ? "; not asked: " : "; ") + (board ? board->Why() : error);
    }
    failure = "no board attached by USB has the path or serial number " + device + unasked;
    return std::nullopt;
}

// Opens USB and the board that `device` names for `act`: its outcome, or
// the failure when either cannot be had. The board is let go of before
// the outcome is returned.
Outcome WithBoard(const std::string& device, std::chrono::milliseconds timeout,
                  const std::function<Outcome(Board&)>& act)
{
    // One error string serves both steps, since the first failure returns at once.
    std::string error;
    auto usb = kelusb::Usb::Open(error);
    if (!usb)
        return Failure(error);
    auto board = SelectBoard(*usb, device, timeout, error);
    if (!board)
        return Failure(error);
    // act runs while usb and the board are both alive. The board, declared after usb, is destroyed
    // before it.
    return act(*board);
}

std::optional<std::vector<UsbInterface>> Interfaces(Board& board)
{
    // Any failed exchange yields nothing for the whole list, and the reason stays in the transport
    // for Why.
    auto count = board.client->InterfaceCount();
    if (!count)
        return std::nullopt;
    std::vector<UsbInterface> interfaces;
    for (int i = 0; i < *count; ++i) {
        UsbInterface interface;
        // Indexes run from 0 to count minus one and are stored as uint8_t.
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

// What `detail` asks for; nothing, with board.Why() saying why, at the
// first exchange that fails (so that the reason is that exchange's, and a
// board that does not answer costs one timeout, not one for each request).
std::optional<UsbBoard> Read(Board& board, UsbDetail detail)
{
    UsbBoard read;
    read.path = board.where.path;
    auto serial = board.client->SerialNumber();
    if (!serial)
        return std::nullopt;
    read.serial = *serial;
    // The versions detail asks for the plain platform version. Any other detail asks for the
    // extended one, whose first three elements are the version and whose fourth is the build.
    if (detail == UsbDetail::versions) {
        auto platform = board.client->PlatformVersion();
        if (!platform)
            return std::nullopt;
        read.platform = *platform;
    } else {
        auto platform = board.client->PlatformVersionEx();
        if (!platform)
            return std::nullopt;
        read.platform = {(*platform)[0], (*platform)[1], (*platform)[2]};
        read.build = (*platform)[3];
    }
    auto bootloader = board.client->BootloaderVersion();
    if (!bootloader)
        return std::nullopt;
    read.bootloader = *bootloader;
    // With the versions detail the reading stops here; interfaces and device_info are not read.
    if (detail == UsbDetail::versions)
        return read;
    auto interfaces = Interfaces(board);
    if (!interfaces)
        return std::nullopt;
    read.interfaces = std::move(*interfaces);
    auto info = board.client->DeviceInfo();
    if (!info)
        return std::nullopt;
    read.device_info = std::move(*info);
    return read;
}

// The interface with this name; nothing, with the failure's words, when the
// board has none or cannot say.
std::optional<UsbInterface> FindInterface(Board& board, const std::string& name, std::string& failure)
{
    // A failure to read the list is reported through Why, not as a missing name.
    auto interfaces = Interfaces(board);
    if (!interfaces) {
        failure = board.Why();
        return std::nullopt;
    }
    std::string names;
    for (const UsbInterface& f : *interfaces) {
        if (f.name == name)
            return f;
        // Names are collected while searching, so the failure can list all of them, as in "(it has
        // eth0, eth1)", or "none".
        names += (names.empty() ? "" : ", ") + f.name;
    }
    failure = board.where.path + ": the board has no interface " + name + " (it has " +
              (names.empty() ? "none" : names) + ")";
    return std::nullopt;
}

} // namespace

std::string FormatBoardJson(const UsbBoard& board)
{
    // build is written as 0 when the reading holds none, as after a versions-detail read.
    std::string json = "{\"path\": " + JsonString(board.path) + ", \"serial\": " + JsonString(board.serial) +
                       ", \"platform_version\": " + JsonString(Version(board.platform)) +
                       ", \"build\": " + std::to_string(board.build.value_or(0)) +
                       ", \"bootloader_version\": " + JsonString(Version(board.bootloader)) + ",\n \"interfaces\": [";
    for (size_t i = 0; i < board.interfaces.size(); ++i) {
        const UsbInterface& f = board.interfaces[i];
        // The first interface opens on a new line and later ones follow a comma. A gateway of 0 is
        // written as null; other addresses are written as dotted strings.
        json += std::string(i ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(f.index) +
                ", \"name\": " + JsonString(f.name) + ", \"dhcp\": " + (f.info.dhcp ? "true" : "false") +
                ", \"address\": " + JsonString(kel::DottedQuad(f.info.address)) +
                ", \"netmask\": " + JsonString(kel::DottedQuad(f.info.netmask)) +
                ", \"prefix\": " + std::to_string(kel::PrefixLength(f.info.netmask)) + ", \"gateway\": " +
                (f.info.gateway ? JsonString(kel::DottedQuad(f.info.gateway)) : "null") + "}";
    }
    // With no interfaces the array closes as "[]" on the same line; otherwise the bracket goes on
    // its own indented line.
    return json + (board.interfaces.empty() ? "]" : "\n ]") + ",\n \"device_info\": " +
           JsonString(board.device_info) + "}\n";
}

UsbScan ScanUsbBoards(std::chrono::milliseconds timeout, UsbDetail detail)
{
    UsbScan scan;
    // If USB cannot be opened, the scan is returned with only its error set.
    auto usb = kelusb::Usb::Open(scan.error);
    if (!usb)
        return scan;
    for (const auto& where : usb->Find(kDefaultVendorId, kDefaultProductId)) {
        std::string error;
        auto board = OpenBoard(*usb, where, timeout, error);
        // One board's failure does not end the scan. Its reason goes into problems and the next
        // board is tried, so a scan can hold boards and problems together.
        if (!board) {
            scan.problems.push_back(error);
            continue;
        }
        if (auto read = Read(*board, detail))
            scan.boards.push_back(std::move(*read));
        else
            scan.problems.push_back(board->Why());
    }
    return scan;
}

Outcome ReadUsbBoard(const std::string& device, std::chrono::milliseconds timeout, UsbBoard& board)
{
    // board is assigned only on success, so the caller's value is left as it was on failure.
    return WithBoard(device, timeout, [&](Board& open) {
        auto read = Read(open, UsbDetail::all);
        if (!read)
            return Failure(open.Why());
        board = std::move(*read);
        return Outcome{};
    });
}

Outcome SettingsTaken(const std::string& path, const std::string& interface, const StaticSettings& wanted,
                      const kelusb::NetworkInfo& now)
{
    const std::string where = path + ": " + interface + ": ";
    // All four fields must agree: dhcp off, and equal address, netmask and gateway. A board that
    // got the same addresses by DHCP still fails.
    if (!now.dhcp && now.address == wanted.address && now.netmask == wanted.netmask && now.gateway == wanted.gateway)
        return Done(where + "static " + Describe(wanted) + " applied");
    // The failure describes the present state: the address with its prefix or "no address", the
    // gateway only when it is non-zero, and " by DHCP" when dhcp is on.
    return Failure(where + "the board did not take static " + Describe(wanted) + "; it has " +
                   (now.address ? AddressWithPrefix(now.address, now.netmask) : std::string("no address")) +
                   (now.gateway ? ", gateway " + kel::DottedQuad(now.gateway) : "") + (now.dhcp ? " by DHCP" : ""));
}

Outcome UsbSetStatic(const std::string& device, const std::string& interface, const StaticSettings& settings,
                     std::chrono::milliseconds timeout)
{
    // The command line refuses these before it gets here; another caller
    // must not cut a board off either.
    if (const char* problem = kel::StaticSettingsProblem(settings.address, settings.netmask, settings.gateway))
        return Failure("refusing static " + Describe(settings) + ": " + problem);
    // The settings check above runs before USB is opened, so a refusal needs no board.
    return WithBoard(device, timeout, [&](Board& board) {
        std::string failure;
        // Looking up by name reads every interface first, so an unknown name fails before anything
        // is written.
        auto found = FindInterface(board, interface, failure);
        if (!found)
            return Failure(failure);
        const kelusb::NetworkInfo wanted{
            .dhcp = false, .address = settings.address, .netmask = settings.netmask, .gateway = settings.gateway};
        // Only a failed exchange is caught here. Whether the settings took is decided by the
        // read-back below, not by the echo.
        if (!board.client->SetNetworkInfo(found->index, wanted))
            return Failure(board.Why());
        // The device does not say whether the settings took: read them back.
        auto now = board.client->GetNetworkInfo(found->index);
        if (!now)
            return Failure(board.Why());
        return SettingsTaken(board.where.path, interface, settings, *now);
    });
}

Outcome UsbSetDhcp(const std::string& device, const std::string& interface, std::chrono::milliseconds timeout)
{
    return WithBoard(device, timeout, [&](Board& board) {
        std::string failure;
        auto found = FindInterface(board, interface, failure);
        if (!found)
            return Failure(failure);
        // A DHCP request carries zero address, netmask and gateway.
        auto echo = board.client->SetNetworkInfo(found->index, {.dhcp = true, .address = 0, .netmask = 0, .gateway = 0});
        if (!echo)
            return Failure(board.Why());
        // The echo is the only word the device gives, and the running
        // interface does not change until networkd reads its file.
        if (*echo != 1)
            return Failure(board.where.path + ": " + interface + ": the board did not take DHCP");
        return Done(board.where.path + ": " + interface +
                    ": DHCP selected; it applies when systemd-networkd next reads its configuration");
    });
}

Outcome UsbRecovery(const std::string& device, std::chrono::milliseconds timeout)
{
    return WithBoard(device, timeout, [](Board& board) {
        // No Reboot call is made here; the board is only told which image to boot next.
        if (!board.client->RecoveryMode())
            return Failure(board.Why());
        return Done(board.where.path + ": boots the recovery image next");
    });
}

Outcome UsbReboot(const std::string& device, std::chrono::milliseconds timeout, UsbRestart& restart)
{
    return WithBoard(device, timeout, [&](Board& board) {
        // The serial is read before the restart, because the board cannot be asked once it has
        // gone.
        auto serial = board.client->SerialNumber();
        if (!serial)
            return Failure(board.Why());
        // start is taken just before Reboot, so the wait counts from the request. The reported
        // seconds include the time the board takes to go silent.
        auto start = Clock::now();
        if (!board.client->Reboot())
            return Failure(board.Why());
        // A board without a serial number is known again by where it is
        // attached, not by matching any other board that has none.
        restart = {.device = serial->empty() ? board.where.path : *serial, .start = start};
        return Done(board.where.path + ": restarting");
    });
}

Outcome UsbWaitForReturn(const UsbRestart& restart, std::chrono::milliseconds timeout, std::stop_token stop,
                         const std::function<void(bool)>& look)
{
    std::string error;
    // USB is opened once for the whole wait, while each look lists the attached boards afresh.
    auto usb = kelusb::Usb::Open(error);
    if (!usb)
        return Failure(error);
    auto answers = [&] {
        bool answered = false;
        // Each look opens every attached board and asks for its serial. An answer needs that
        // exchange to succeed, and it then matches by serial or by path.
        for (const auto& where : usb->Find(kDefaultVendorId, kDefaultProductId)) {
            std::string ignored; // a board that cannot be opened has not come back
            auto board = OpenBoard(*usb, where, timeout, ignored);
            if (!board)
                continue;
            auto serial = board->client->SerialNumber();
            if (serial && (*serial == restart.device || where.path == restart.device)) {
                answered = true;
                // The first match ends the look, and boards later in the list are not opened.
                break;
            }
        }
        // look hears every result, silent or answered, before WaitForReturn acts on it.
        if (look)
            look(answered);
        return answered;
    };
    // Five minutes at most, with 250 ms between looks on top of the time each look spends opening
    // boards with the given timeout.
    return WaitForReturn(restart.device, answers,
                         {.start = restart.start,
                          .limit = std::chrono::minutes(5),
                          .pause = std::chrono::milliseconds(250),
                          .stop = std::move(stop)});
}

} // namespace zebclient
