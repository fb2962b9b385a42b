// ptp-facts: what the kernel's PTP clock device does with the calls that
// the PTP clock stand-in claims to serve as the kernel does, one
// "what: result" line per fact, for the board's suite to hold against those
// claims. Runs on the board with the simulated hardware loaded and its PWM
// channel free: it runs the output itself (100 ms periods), so that edges
// are timestamped on channel 3.
#include "facts.h"

#include "kel/unique_fd.h"

#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using facts::ErrorName;
using facts::Fact;
using facts::Within;

std::string Extts(int fd, unsigned channel, unsigned flags)
{
    ptp_extts_request request{};
    request.index = channel;
    request.flags = flags;
    return ::ioctl(fd, PTP_EXTTS_REQUEST, &request) == 0 ? "0" : ErrorName(errno);
}

// A read that may wait: its size, its error, or "waits" after a second.
std::string Read(int fd, size_t size, std::vector<ptp_extts_event>* events = nullptr)
{
    std::vector<ptp_extts_event> buffer(size / sizeof(ptp_extts_event) + 1);
    std::string result = Within([&] { return ::read(fd, buffer.data(), size); });
    if (events && result.ends_with(" bytes"))
        events->assign(buffer.begin(), buffer.begin() + std::atoi(result.c_str()) / sizeof(ptp_extts_event));
    return result;
}

std::string Poll(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, 0);
    return n < 0 ? ErrorName(errno) : (ready.revents & POLLIN) ? "POLLIN" : "nothing";
}

bool Put(const std::string& file, const std::string& text)
{
    std::ofstream out("/sys/class/pwm/pwmchip0/" + file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

int main()
{
    kel::UniqueFd clock(::open("/dev/ptp0", O_RDWR | O_CLOEXEC));
    if (!clock) {
        std::fprintf(stderr, "ptp-facts: /dev/ptp0: %s\n", std::strerror(errno));
        return 1;
    }
    Fact("extts request beyond the channels", Extts(clock.get(), 4, PTP_ENABLE_FEATURE));
    Fact("extts request on channel 3", Extts(clock.get(), 3, PTP_ENABLE_FEATURE | PTP_RISING_EDGE));
    Fact("read of 31 bytes", Read(clock.get(), 31));
    Fact("read of 33 bytes", Read(clock.get(), 33));
    Fact("poll with nothing queued", Poll(clock.get()));
    Fact("read with nothing queued", Read(clock.get(), 32));
    Fact("unknown request", ::ioctl(clock.get(), _IO('=', 0x7f)) == 0 ? "0" : ErrorName(errno));

    if (!Put("export", "0") || !Put("pwm0/period", "100000000") || !Put("pwm0/duty_cycle", "50000000") ||
        !Put("pwm0/enable", "1")) {
        std::fprintf(stderr, "ptp-facts: the PWM output cannot be started\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Fact("poll with events queued", Poll(clock.get()));
    std::vector<ptp_extts_event> events;
    Fact("read of one record", Read(clock.get(), 32, &events));
    Fact("its channel", events.empty() ? "none" : std::to_string(events[0].index));
    std::string more = Read(clock.get(), 32 * 64 + 32, &events);
    Fact("a larger read returns whole records", std::to_string(std::atoi(more.c_str()) % 32 == 0 && !events.empty()));
    Fact("extts request off", Extts(clock.get(), 3, 0));
    Put("pwm0/enable", "0");
    Put("unexport", "0");
    return 0;
}
