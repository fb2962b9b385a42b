// ProcessZebMessage on datagrams it refuses before it asks the platform
// anything: what stray and hostile traffic costs a device. The refusals
// after a decoded header write their debug lines; they go to /dev/null here.
#include "exports.h"
#include "kel/byte_order.h"
#include "zeb/message.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr zeb::Mac kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr zeb::Mac kOtherMac = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Standard error to /dev/null while it lives.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(STDERR_FILENO))
    {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

void Refused(benchmark::State& state, std::vector<uint8_t> request, unsigned expected_length)
{
    ZebEndpoint endpoint{};
    std::strncpy(endpoint.name, "eth0", sizeof endpoint.name);
    std::copy(kOwnMac.begin(), kOwnMac.end(), endpoint.mac);
    std::vector<uint8_t> buffer(zeb::kBufferSize);
    QuietStderr quiet;
    for (auto _ : state) {
        std::copy(request.begin(), request.end(), buffer.begin());
        unsigned length = ProcessZebMessage(&endpoint, buffer.data(), static_cast<uint16_t>(request.size()));
        benchmark::DoNotOptimize(length);
        if (length != expected_length) {
            state.SkipWithError("unexpected response length");
            break;
        }
    }
}

// A request whose header says `payload` bytes, followed by `payload + extra`.
std::vector<uint8_t> Request(uint8_t function, const zeb::Mac& mac, bool broadcast, uint16_t payload,
                             uint16_t extra = 0)
{
    std::vector<uint8_t> request =
        zeb::EncodeRequest(function, mac, broadcast, std::vector<uint8_t>(payload + extra, 0));
    kel::StoreBe16(&request[zeb::kPayloadLengthOffset], payload);
    return request;
}

std::vector<uint8_t> WrongMagic()
{
    std::vector<uint8_t> request = Request(zeb::kDiscover, zeb::kAnyMac, true, 2);
    request[0] ^= 0xFF;
    return request;
}

const std::vector<uint8_t> kShort(10, 0x18);

} // namespace

// Answered with nothing, no line written.
BENCHMARK_CAPTURE(Refused, short_datagram, kShort, 0);
BENCHMARK_CAPTURE(Refused, wrong_magic, WrongMagic(), 0);
BENCHMARK_CAPTURE(Refused, response_bit, Request(zeb::kDiscover | zeb::kResponseBit, zeb::kAnyMac, true, 2), 0);
// One debug line; a broadcast reply carries no error, so nothing is answered.
BENCHMARK_CAPTURE(Refused, bad_length_broadcast, Request(zeb::kDiscover, zeb::kAnyMac, true, 2, 1), 0);
// One debug line and an error response.
BENCHMARK_CAPTURE(Refused, bad_length_unicast, Request(zeb::kDiscover, zeb::kAnyMac, false, 2, 1), 15);
// Two debug lines and an error response.
BENCHMARK_CAPTURE(Refused, unknown_function, Request(zeb::kTimeGet, kOwnMac, false, 0), 15);
BENCHMARK_CAPTURE(Refused, other_device, Request(zeb::kNetworkSettings, kOtherMac, false, 13), 15);
BENCHMARK_CAPTURE(Refused, discover_wrong_payload, Request(zeb::kDiscover, zeb::kAnyMac, false, 3), 15);
