// usb-probe [-n] [-w MS] [-t S] HEX...: a USB host as no client is, for the
// board's tests.
// Each argument is one request, its bytes in hexadecimal ("" sends a
// zero-length transfer), sent raw to the only attached board's function
// through the kernel's USB stack; each answer to it is printed in
// hexadecimal on a line of its own, or "none" when none came within a
// second (-w: MS milliseconds), or "error: " and why (exit status 1) when
// the transfer failed (the board left the bus, say). With -n the answers are
// not read. With -t it waits up to S seconds for the board to be attached
// and configured, looking ten times a second, instead of failing at once.
#include "usb_tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    bool read_answers = true;
    long wait_ms = 1000;
    long attach_seconds = 0;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "-n") == 0)
            read_answers = false;
        else if (std::strcmp(argv[first], "-w") == 0 && first + 1 < argc)
            wait_ms = std::atol(argv[++first]);
        else if (std::strcmp(argv[first], "-t") == 0 && first + 1 < argc)
            attach_seconds = std::atol(argv[++first]);
        else
            break;
    }
    std::string error;
    auto usb = kelusb::Usb::Open(error);
    if (!usb) {
        std::fprintf(stderr, "usb-probe: %s\n", error.c_str());
        return 1;
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(attach_seconds);
    std::unique_ptr<kelusb::UsbTransport> transport;
    for (;;) {
        transport = usb_tool::OpenOnlyBoard(*usb, error);
        if (transport)
            break;
        if (std::chrono::steady_clock::now() >= give_up) {
            std::fprintf(stderr, "usb-probe: %s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = first; i < argc; ++i) {
        std::vector<uint8_t> request = usb_tool::ParseHex(argv[i]);
        if (!transport->Send(request)) {
            std::fprintf(stderr, "usb-probe: %s\n", transport->error().c_str());
            return 1;
        }
        if (!read_answers)
            continue;
        // Every answer it gets: a transfer longer than the device's buffer
        // is read as several requests.
        int answers = 0;
        while (auto answer = transport->Receive(std::chrono::milliseconds(answers ? 300 : wait_ms))) {
            for (size_t k = 0; k < answer->size(); ++k)
                std::printf("%s%02X", k ? " " : "", (*answer)[k]);
            std::printf("\n");
            ++answers;
        }
        if (!transport->timed_out()) {
            std::printf("error: %s\n", transport->error().c_str());
            return 1;
        }
        if (answers == 0)
            std::printf("none\n");
    }
    return 0;
}
