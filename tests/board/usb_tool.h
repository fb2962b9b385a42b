// What the board's raw USB programs share: requests given in hexadecimal,
// and the function of the only attached board.
#pragma once

#include "usb_transport.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace usb_tool {

// "3100" -> {0x31, 0x00}; "" -> no bytes (a zero-length transfer).
inline std::vector<uint8_t> ParseHex(const char* hex)
{
    std::vector<uint8_t> bytes;
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(std::string(hex, 2).c_str(), nullptr, 16)));
    return bytes;
}

// The function (the first, or the one whose interface has this number) of
// the only board attached; nothing, with the reason, otherwise.
inline std::unique_ptr<kelusb::UsbTransport> OpenOnlyBoard(kelusb::Usb& usb, std::string& error,
                                                           int interface_number = -1)
{
    auto boards = usb.Find(kelusb::kDefaultVendorId, kelusb::kDefaultProductId);
    if (boards.size() != 1) {
        error = "not exactly one board attached";
        return nullptr;
    }
    return kelusb::UsbTransport::Open(usb, boards[0], kelusb::kDefaultVendorId, kelusb::kDefaultProductId, error,
                                      interface_number);
}

} // namespace usb_tool
