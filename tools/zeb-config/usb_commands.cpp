/*
 * Runs the `zeb-config usb` commands. RunUsb checks each command's argument count before any USB
 * access. It then hands list, show and reboot to local helpers and the setting commands straight
 * to the usb_boards calls. Report turns each Outcome into an exit status. List and Show print
 * either columns or JSON from the same data read from the boards. Reboot can wait for the board's
 * return, using the UsbRestart that the restart request fills.
 */
#include "usb_commands.h"

#include "cli.h"
#include "text.h"
#include "usb_boards.h"

#include "kel/ipv4.h"

#include <cstdio>

namespace zebclient {

namespace {

int List(const UsbOptions& options)
{
    // Only versions are read, since the listing needs no interfaces or device info.
    UsbScan scan = ScanUsbBoards(options.timeout, UsbDetail::versions);
    if (!scan.error.empty())
        return Fail(scan.error);
    // An empty scan with no problems means nothing is attached; a board that could not be read is
    // not reported as "none".
    if (scan.boards.empty() && scan.problems.empty())
        return Fail("no board is attached by USB");
    // Each unreadable board is reported and makes the status nonzero, yet the boards that were
    // read are still printed.
    int status = 0;
    for (const std::string& problem : scan.problems)
        status = Fail(problem);
    std::vector<std::vector<std::string>> rows{{"PATH", "SERIAL", "PLATFORM", "BOOTLOADER"}};
    std::string json = "[";
    for (const UsbBoard& board : scan.boards) {
        rows.push_back({board.path, board.serial.empty() ? "-" : board.serial, Version(board.platform),
                        Version(board.bootloader)});
        // rows already holds the header, so a size above 2 means an earlier board was written and
        // a separating comma is needed.
        json += std::string(rows.size() > 2 ? ",\n " : "\n ") + "{\"path\": " + JsonString(board.path) +
                ", \"serial\": " + JsonString(board.serial) +
                ", \"platform_version\": " + JsonString(Version(board.platform)) +
                ", \"bootloader_version\": " + JsonString(Version(board.bootloader)) + "}";
    }
    // With no boards the array closes as "[]" on one line.
    json += rows.size() > 1 ? "\n]\n" : "]\n";
    std::fputs(options.json ? json.c_str() : Columns(rows).c_str(), stdout);
    return status;
}

int Show(const UsbOptions& options)
{
    UsbBoard board;
    if (Outcome read = ReadUsbBoard(options.device, options.timeout, board); read.status != 0)
        return Report(read);
    const std::string version = Version(board.platform);
    const int build = board.build.value_or(0); // always read for show
    if (options.json) {
        std::fputs(FormatBoardJson(board).c_str(), stdout);
        return 0;
    }
    std::vector<std::vector<std::string>> rows{{"INTERFACE", "IPV4", "ADDRESS", "GATEWAY"}};
    // An interface with address 0 shows "-" for its kind, since an interface without IPv4 reads as
    // DHCP with address 0.
    for (const UsbInterface& f : board.interfaces)
        rows.push_back({f.name, !f.info.address ? "-" : f.info.dhcp ? "dhcp" : "static",
                        f.info.address ? AddressWithPrefix(f.info.address, f.info.netmask) : "-",
                        f.info.gateway ? kel::DottedQuad(f.info.gateway) : "-"});
    std::printf("path:        %s\nserial:      %s\nplatform:    %s (build %d)\nbootloader:  %s\n\n%s",
                board.path.c_str(), board.serial.empty() ? "-" : board.serial.c_str(), version.c_str(), build,
                Version(board.bootloader).c_str(), Columns(rows).c_str());
    const std::string& info = board.device_info;
    // The device info follows a blank line and gets a final line feed only when it lacks one.
    if (!info.empty())
        std::printf("\n%s%s", info.c_str(), info.back() == '\n' ? "" : "\n");
    return 0;
}

int Reboot(const UsbOptions& options)
{
    UsbRestart restart;
    // A failed restart request, or no --wait, ends here with the request's own status.
    if (int status = Report(UsbReboot(options.device, options.timeout, restart)); status != 0 || !options.wait)
        return status;
    return Report(UsbWaitForReturn(restart, options.timeout));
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
        // "normal" passes this check only to get its own explanation below.
        if (count != 1 || (args[2] != "recovery" && args[2] != "normal"))
            return Usage("usb mode takes recovery");
        if (args[2] == "normal")
            return Usage("over USB a board can only be switched to its recovery image; switch it back with "
                         "'zeb-config mode MAC normal' on its network");
    } else {
        return Usage("unknown usb command: " + command);
    }

    // Every argument count was checked above, so args[2], args[3] and args[4] exist wherever they
    // are used below.
    if (command == "list")
        return List(options);
    if (command == "show")
        return Show(options);
    if (command == "set-static") {
        StaticSettings settings;
        // A count of 3 means a gateway was given as args[4]; otherwise an empty gateway is passed.
        if (auto refused = ReadStaticSettings(args[3], count == 3 ? args[4] : "", settings); refused.status != 0)
            return Report(refused);
        return Report(UsbSetStatic(options.device, args[2], settings, options.timeout));
    }
    if (command == "set-dhcp")
        return Report(UsbSetDhcp(options.device, args[2], options.timeout));
    if (command == "mode")
        return Report(UsbRecovery(options.device, options.timeout));
    // Only reboot remains after the checks above.
    return Reboot(options);
}

} // namespace zebclient
