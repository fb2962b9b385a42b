/*
 * Reaches boards over USB through libusb-1.0: a Usb owns one libusb context, and Find lists the
 * devices with given ids, naming each by its bus and port path. UsbTransport::Open takes such a
 * path, lists the devices again to find the one there, and opens it. It then looks in the active
 * configuration for a vendor-specific interface that has a bulk endpoint each way and the
 * interface string "kelusb", and claims it. Send and Receive are each one bulk transfer on those
 * endpoints, and each clears error_ and timed_out_ first, so these always describe the latest
 * transfer. A transport's handle lives in its Usb's context, and ~Usb calls libusb_exit on that
 * context.
 */
#include "usb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace kelusb {

namespace {

// What the device's function calls its interface (its strings block).
constexpr const char* kInterfaceString = "kelusb";
// The bInterfaceClass value that USB reserves for vendor-specific interfaces.
constexpr uint8_t kVendorSpecific = 0xff;
// Receive always asks for this many bytes and then shrinks the vector to what arrived.
constexpr size_t kResponseBuffer = 512; // the device's whole buffer
// Only Send uses this; Receive takes its timeout from the caller.
constexpr unsigned kSendTimeoutMs = 2000;

// Installed with zeb-config in lib/udev/rules.d.
constexpr const char* kUdevRule = "70-kel-board.rules";

// Owns one libusb device list and frees it with its references dropped, so a device pointer from
// it may be used only while the list is alive.
struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    // On failure libusb returns a negative count and leaves devices null, so loops bounded by
    // count run zero times.
    explicit DeviceList(libusb_context* context) { count = libusb_get_device_list(context, &devices); }
    ~DeviceList()
    {
        if (devices != nullptr)
            libusb_free_device_list(devices, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};

// Frees the descriptor on every return from UsbTransport::Open, the failing ones through close
// included.
struct ConfigDescriptor {
    libusb_config_descriptor* config = nullptr;
    ~ConfigDescriptor()
    {
        if (config != nullptr)
            libusb_free_config_descriptor(config);
    }
};

// Names a device by bus and port chain: bus 3, ports {2, 4} gives "3-2.4". If the port numbers
// cannot be read (a negative depth), ports stays empty and the path is just "3-".
AttachedBoard Where(libusb_device* device)
{
    AttachedBoard board;
    board.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    board.ports.assign(ports, ports + std::max(depth, 0));
    board.path = std::to_string(board.bus) + "-";
    for (size_t i = 0; i < board.ports.size(); ++i)
        board.path += (i ? "." : "") + std::to_string(board.ports[i]);
    return board;
}

// A device whose descriptor cannot be read never matches.
bool Matches(libusb_device* device, uint16_t vendor, uint16_t product)
{
    libusb_device_descriptor descriptor{};
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == vendor &&
           descriptor.idProduct == product;
}

// Turns a libusb error code into the sentence that ends a user-facing error; the codes not listed
// fall back to libusb's own text.
std::string Describe(int code)
{
    switch (code) {
    case LIBUSB_ERROR_ACCESS:
        return std::string("permission denied: the udev rule ") + kUdevRule +
               " (installed with zeb-config) lets the user at the seat reach the board; or run as root";
    case LIBUSB_ERROR_NO_DEVICE:
        return "the board is gone (unplugged or restarting)";
    case LIBUSB_ERROR_BUSY:
        return "another program holds the board's function";
    case LIBUSB_ERROR_TIMEOUT:
        return "no answer in time";
    default:
        return libusb_strerror(static_cast<libusb_error>(code));
    }
}

} // namespace

// On failure no Usb is made and error carries libusb's reason.
std::unique_ptr<Usb> Usb::Open(std::string& error)
{
    libusb_context* context = nullptr;
    int code = libusb_init(&context);
    if (code != 0) {
        error = std::string("cannot use USB: ") + libusb_strerror(static_cast<libusb_error>(code));
        return nullptr;
    }
    return std::unique_ptr<Usb>(new Usb(context));
}

Usb::~Usb() { libusb_exit(context_); }

// Paths compare as strings, so "1-10" sorts before "1-2".
std::vector<AttachedBoard> Usb::Find(uint16_t vendor, uint16_t product)
{
    std::vector<AttachedBoard> boards;
    DeviceList list(context_);
    for (ssize_t i = 0; i < list.count; ++i)
        if (Matches(list.devices[i], vendor, product))
            boards.push_back(Where(list.devices[i]));
    std::sort(boards.begin(), boards.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return boards;
}

// An AttachedBoard keeps no libusb pointer, so the device is found again by its ids and path. A
// board that was unplugged, or replaced by a device with other ids, fails here.
std::unique_ptr<UsbTransport> UsbTransport::Open(Usb& usb, const AttachedBoard& board, uint16_t vendor,
                                                 uint16_t product, std::string& error, int interface_number)
{
    DeviceList list(usb.context());
    libusb_device* device = nullptr;
    // Stops at the first device with these ids at this path.
    for (ssize_t i = 0; i < list.count && device == nullptr; ++i)
        if (Matches(list.devices[i], vendor, product) && Where(list.devices[i]).path == board.path)
            device = list.devices[i];
    if (device == nullptr) {
        error = board.path + ": the board is gone";
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    if (int code = libusb_open(device, &handle); code != 0) {
        error = board.path + ": " + Describe(code);
        return nullptr;
    }
    // Each failure after libusb_open goes through here, which closes the handle and records the
    // reason; nullptr then converts to the empty unique_ptr.
    auto close = [&](const std::string& why) {
        error = board.path + ": " + why;
        libusb_close(handle);
        return nullptr;
    };

    // The vendor-specific interface with one bulk endpoint each way, named
    // as the function names it: another gadget with the same ids is not ours.
    ConfigDescriptor descriptor;
    if (int code = libusb_get_active_config_descriptor(device, &descriptor.config); code != 0)
        return close("the board is not configured: " + Describe(code));
    // Only the first alternate setting of each interface is looked at, and the first interface
    // that passes every test is claimed.
    for (int i = 0; i < descriptor.config->bNumInterfaces; ++i) {
        if (descriptor.config->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& setting = descriptor.config->interface[i].altsetting[0];
        // An interface_number of -1 accepts any interface number.
        if (setting.bInterfaceClass != kVendorSpecific || setting.bNumEndpoints != 2 ||
            (interface_number >= 0 && setting.bInterfaceNumber != interface_number))
            continue;
        uint8_t in = 0, out = 0;
        // Non-bulk endpoints leave in or out at 0. So do two bulk endpoints in the same direction,
        // since the second overwrites the first. Either way the interface is skipped below.
        for (int e = 0; e < 2; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN ? in : out) = endpoint.bEndpointAddress;
        }
        // The name must be exactly "kelusb"; a missing string index or a failed string read also
        // skips the interface.
        unsigned char name[64] = {};
        if (in == 0 || out == 0 || setting.iInterface == 0 ||
            libusb_get_string_descriptor_ascii(handle, setting.iInterface, name, sizeof name) < 0 ||
            std::strcmp(reinterpret_cast<const char*>(name), kInterfaceString) != 0)
            continue;
        // Lets the claim succeed when a kernel driver holds the interface; libusb detaches it and
        // reattaches it on release.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (int code = libusb_claim_interface(handle, setting.bInterfaceNumber); code != 0)
            return close(Describe(code));
        // The transport now owns the handle and releases and closes it in its destructor.
        return std::unique_ptr<UsbTransport>(new UsbTransport(handle, setting.bInterfaceNumber, in, out));
    }
    return close("no kelusb function on this device");
}

UsbTransport::~UsbTransport()
{
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
}

// Only a timeout sets timed_out_, telling a board that is slow to answer apart from a failed link;
// it returns false so that Send can return its result.
bool UsbTransport::Failed(int code, const char* what)
{
    timed_out_ = code == LIBUSB_ERROR_TIMEOUT;
    error_ = std::string(what) + ": " + Describe(code);
    return false;
}

// The request is copied because libusb_bulk_transfer takes a non-const buffer.
bool UsbTransport::Send(std::span<const uint8_t> request)
{
    error_.clear();
    timed_out_ = false;
    std::vector<uint8_t> bytes(request.begin(), request.end());
    int sent = 0;
    int code = libusb_bulk_transfer(handle_, out_, bytes.data(), static_cast<int>(bytes.size()), &sent, kSendTimeoutMs);
    if (code != 0)
        return Failed(code, "sending the request");
    // A short write counts as a failure but is not a timeout.
    if (static_cast<size_t>(sent) != bytes.size()) {
        error_ = "sending the request: only part of it went";
        return false;
    }
    return true;
}

// The timeout is raised to at least 1 ms because libusb treats a timeout of 0 as waiting forever.
std::optional<std::vector<uint8_t>> UsbTransport::Receive(std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> response(kResponseBuffer);
    int got = 0;
    error_.clear();
    timed_out_ = false;
    int code = libusb_bulk_transfer(handle_, in_, response.data(), static_cast<int>(response.size()), &got,
                                    static_cast<unsigned>(std::max<long long>(timeout.count(), 1)));
    if (code != 0) {
        Failed(code, "receiving the answer");
        return std::nullopt;
    }
    response.resize(static_cast<size_t>(got));
    return response;
}

} // namespace kelusb
