// usb-echo DIR [CODE=LENGTH...]: the bare FunctionFS function that kelusb's
// round trip is measured against. It writes kelusb's own descriptor and
// strings blocks to DIR/ep0 and answers each transfer on its OUT endpoint at
// once on its IN endpoint: with as many bytes as kelusb's answer to that
// request has (LENGTH for a request whose first byte is CODE, in
// hexadecimal; else the request's own length), the request's bytes and then
// zeros. So both make the same transfers, this one with no request handling
// between them. It ends when a transfer fails (the function was unbound), or
// on SIGTERM.
#include "descriptors.h"
#include "kelusb/wire.h"

#include "kel/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteBlock(int fd, const uint8_t* bytes, size_t size)
{
    return ::write(fd, bytes, size) == static_cast<ssize_t>(size);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: usb-echo DIR [CODE=LENGTH...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::array<size_t, 256> lengths{}; // 0: the request's own
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        unsigned long code = std::strtoul(argv[i], &end, 16);
        if (code > 255 || *end != '=' || std::atol(end + 1) < 1 || std::atol(end + 1) > long{kelusb::kBufferSize}) {
            std::fprintf(stderr, "usb-echo: not CODE=LENGTH: %s\n", argv[i]);
            return 2;
        }
        lengths[code] = static_cast<size_t>(std::atol(end + 1));
    }
    kel::UniqueFd ep0(::open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
    if (!ep0 || !WriteBlock(ep0.get(), kelusb::gFfsDescriptors.data(), kelusb::gFfsDescriptors.size()) ||
        !WriteBlock(ep0.get(), kelusb::gFfsStrings.data(), kelusb::gFfsStrings.size())) {
        std::fprintf(stderr, "usb-echo: %s/ep0: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    // The files that FunctionFS names after the descriptors' order.
    kel::UniqueFd in(::open((dir + "/ep1").c_str(), O_WRONLY | O_CLOEXEC));
    kel::UniqueFd out(::open((dir + "/ep2").c_str(), O_RDONLY | O_CLOEXEC));
    if (!in || !out) {
        std::fprintf(stderr, "usb-echo: opening the endpoints: %s\n", std::strerror(errno));
        return 1;
    }
    std::array<uint8_t, kelusb::kBufferSize> buffer{};
    for (;;) {
        ssize_t got = ::read(out.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::fill(buffer.begin() + got, buffer.end(), 0);
        size_t length = lengths[buffer[0]] ? lengths[buffer[0]] : static_cast<size_t>(got);
        if (::write(in.get(), buffer.data(), length) < 0 && errno != EINTR)
            break;
    }
    std::fprintf(stderr, "usb-echo: %s\n", std::strerror(errno));
    return 0;
}
