// The boards attached by USB, through their kelusb function, as data and
// outcomes: the command line (usb_commands) and the finder page print them,
// so both say the same. Nothing here prints. Each call opens USB for itself
// (its own libusb context), so calls may run on several threads at once; two
// calls on the same board at once meet as "another program holds the
// board's function".
//
// `device` names a board as --device does: its bus and port path or its
// serial number, "" for the only board attached.
#pragma once

#include "cli.h"

#include "kelusb_client.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zebclient {

struct UsbInterface {
    uint8_t index = 0;
    std::string name{};
    kelusb::NetworkInfo info{}; // an interface without IPv4 reads as DHCP with address 0
};

// How much of each board is read.
enum class UsbDetail {
    versions, // path, serial number and versions: what `usb list` shows
    all,      // everything that `usb show` shows
};

struct UsbBoard {
    std::string path{};   // bus and ports: "1-1", "3-2.4"
    std::string serial{}; // "" when the board has none
    std::array<uint8_t, 3> platform{};
    std::optional<uint8_t> build{}; // the platform's build byte; read with UsbDetail::all only
    std::array<uint8_t, 3> bootloader{};
    std::vector<UsbInterface> interfaces{}; // UsbDetail::all only
    std::string device_info{};              // UsbDetail::all only; "" when the board has none
};

struct UsbScan {
    std::vector<UsbBoard> boards{};      // in the order of their paths
    std::vector<std::string> problems{}; // "PATH: why", for each board that could not be read
    std::string error{};                 // set when USB itself cannot be used
};

// The board as `usb show --json` prints it: one object, "build" 0 when it
// was not read, ending in a line feed.
std::string FormatBoardJson(const UsbBoard& board);

// Every board attached. No boards and no problems: none is attached.
UsbScan ScanUsbBoards(std::chrono::milliseconds timeout, UsbDetail detail = UsbDetail::all);

// One board, all of it (as `usb show` reads it): done with no text and
// `board` filled, or the failure.
Outcome ReadUsbBoard(const std::string& device, std::chrono::milliseconds timeout, UsbBoard& board);

// `timeout` bounds each answer. Each ends in the words of the command line:
// "PATH: INTERFACE: static ADDRESS/PREFIX, gateway G applied", and so on.
// Static settings are read back: a board that did not take them fails.
Outcome UsbSetStatic(const std::string& device, const std::string& interface, const StaticSettings& settings,
                     std::chrono::milliseconds timeout);
Outcome UsbSetDhcp(const std::string& device, const std::string& interface, std::chrono::milliseconds timeout);
// The board boots its recovery image next (over USB there is no way back).
Outcome UsbRecovery(const std::string& device, std::chrono::milliseconds timeout);

// What the wait after a restart needs.
struct UsbRestart {
    std::string device{}; // the board's serial number, or its path when it has none
    std::chrono::steady_clock::time_point start{}; // when the restart was asked for
};
// Asks for the restart: done "PATH: restarting", and `restart` filled.
Outcome UsbReboot(const std::string& device, std::chrono::milliseconds timeout, UsbRestart& restart);
// Until the board has left the bus and answers again (up to 5 minutes from
// the restart), or `stop` is asked for: "WHO: answers again after S s".
// `look` hears the result of every look (true: it answered).
Outcome UsbWaitForReturn(const UsbRestart& restart, std::chrono::milliseconds timeout, std::stop_token stop = {},
                         const std::function<void(bool)>& look = {});

// UsbSetStatic's last step: the settings read back after the change
// against those asked for; the done line, or the failure that says what
// the board has instead.
Outcome SettingsTaken(const std::string& path, const std::string& interface, const StaticSettings& wanted,
                      const kelusb::NetworkInfo& now);

} // namespace zebclient
