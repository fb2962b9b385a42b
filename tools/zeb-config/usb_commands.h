// zeb-config usb ...: the boards attached by USB, through their kelusb
// function.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zebclient {

struct UsbOptions {
    std::string device; // a serial number or a bus and port path; "" for the only board
    bool json = false;
    bool wait = false;
    std::chrono::milliseconds timeout{1000}; // for each answer
};

// args: "usb", the command and its arguments. The exit status.
int RunUsb(const UsbOptions& options, const std::vector<std::string>& args);

} // namespace zebclient
