// The USB transport of a real host, on libusb-1.0: the boards attached by
// USB, and one board's function as a kelusb::Transport.
#pragma once

#include "kelusb_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device_handle;

namespace kelusb {

// The ids that kel-gadget gives the board by default.
constexpr uint16_t kDefaultVendorId = 0x1d6b;
constexpr uint16_t kDefaultProductId = 0x0104;

// One board on the bus, by where it is attached.
struct AttachedBoard {
    std::string path; // bus and ports: "1-1", "3-2.4"
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
};

class Usb {
public:
    // Nothing, with the reason, when libusb cannot start.
    static std::unique_ptr<Usb> Open(std::string& error);
    ~Usb();
    Usb(const Usb&) = delete;
    Usb& operator=(const Usb&) = delete;

    // The devices with these ids, in the order of their paths.
    std::vector<AttachedBoard> Find(uint16_t vendor, uint16_t product);
    libusb_context* context() { return context_; }

private:
    explicit Usb(libusb_context* context) : context_(context) {}
    libusb_context* context_;
};

// The board's function, claimed: one bulk OUT transfer per request, one bulk
// IN transfer per response. A board that is unplugged fails the transfer
// (LIBUSB_ERROR_NO_DEVICE) rather than hang it; every transfer has a timeout.
class UsbTransport : public Transport {
public:
    // Nothing, with the reason (permission, not our function, gone), when
    // the board at this path cannot be used. The first of the board's
    // functions, or the one whose interface has this number.
    static std::unique_ptr<UsbTransport> Open(Usb& usb, const AttachedBoard& board, uint16_t vendor,
                                              uint16_t product, std::string& error, int interface_number = -1);
    ~UsbTransport() override;
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    bool Send(std::span<const uint8_t> request) override;
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout) override;
    // Why the last transfer failed ("" when it did not).
    const std::string& error() const { return error_; }
    // Whether the last transfer only found no answer in time (and so the
    // board may still answer), rather than failing.
    bool timed_out() const { return timed_out_; }

private:
    UsbTransport(libusb_device_handle* handle, int interface, uint8_t in, uint8_t out)
        : handle_(handle), interface_(interface), in_(in), out_(out)
    {
    }
    bool Failed(int code, const char* what);

    libusb_device_handle* handle_;
    int interface_;
    uint8_t in_;  // the endpoint addresses that the host sees
    uint8_t out_;
    std::string error_;
    bool timed_out_ = false;
};

} // namespace kelusb
