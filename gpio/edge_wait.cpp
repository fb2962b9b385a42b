// Waiting for an edge: sysfs marks the value file with POLLPRI | POLLERR
// when the pin's interrupt fired since the file was last read.
#include "kelgpio.h"

#include "attribute.h"
#include "pin_path.h"
#include "pin_text.h"
#include "report.h"

#include <array>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace kelgpio;

namespace {

using ValueBytes = std::array<char, 4>;

// The bytes at the start of the value file; nothing read counts as failed.
std::optional<std::string_view> ReadAt0(int fd, ValueBytes& bytes)
{
    ssize_t length = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (length <= 0)
        return std::nullopt;
    return std::string_view(bytes.data(), static_cast<size_t>(length));
}

} // namespace

int kel_gpio_select(int pin, int timeout_ms)
{
    if (ReadEdge(pin).value_or(0) == 0)
        return -1; // no edge selected (or none read): nothing would ever wake the wait
    kel::UniqueFd file = OpenPinFile(mGpioPinValueFile, pin, O_RDONLY | O_NONBLOCK);
    if (!file) {
        Report(kValueOpenForReadingFailed, pin);
        return -1;
    }
    // Reading marks the current state seen; only a later edge wakes poll.
    ValueBytes bytes;
    if (!ReadAt0(file.get(), bytes))
        return -1;
    pollfd wait{.fd = file.get(), .events = POLLPRI | POLLERR, .revents = 0};
    if (::poll(&wait, 1, timeout_ms) <= 0 || (wait.revents & POLLPRI) == 0)
        return -1;
    std::optional<std::string_view> after = ReadAt0(file.get(), bytes);
    return after ? ValueOf(*after).value_or(-1) : -1;
}
