/*
 * Serves a PTP clock's character device through a FuseDevice mounted on a file in the private
 * /dev. Public PtpClock methods take the device lock with Hold() and change the shared Impl state;
 * the open, release, read, ioctl and poll callbacks run under the same lock and read that state.
 * Pushed events, short records and errors go into one queue that Read drains in order, and each
 * push signals the device through Changed. Impl's member order matters: DeviceNode creates the
 * mount point before the FuseDevice mounts on it, and on teardown the device unmounts before the
 * file is removed.
 */
#include "ptp_clock.h"

#include "failure.h"
#include "fuse_device.h"
#include "namespaces.h"
#include "private_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <poll.h>
#include <set>
#include <unistd.h>
#include <utility>

namespace sandbox {

namespace {

constexpr size_t kEventSize = 32;
static_assert(sizeof(ptp_extts_event) == kEventSize);
// Byte offsets of the fields in struct ptp_extts_event: seconds take bytes 0-7, nanoseconds 8-11,
// channel 16-19, flags 20-23; bytes 12-15 and 24-31 are left zero.
constexpr size_t kSecondsAt = 0, kNanosecondsAt = 8, kChannelAt = 16, kFlagsAt = 20;

constexpr size_t kRequestSize = 16;
static_assert(sizeof(ptp_extts_request) == kRequestSize);
// Offsets in struct ptp_extts_request: channel index, flags, then two reserved words at 8 and 12.
constexpr size_t kRequestChannelAt = 0, kRequestFlagsAt = 4, kRequestReservedAt = 8;

// memcpy reads a native-order word from any alignment, as ioctl input bytes need not be aligned.
uint32_t Load32(const uint8_t* from)
{
    uint32_t value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

// The file the clock is mounted on: there before the mount, gone after it.
struct DeviceNode {
    std::string path;

    // Checks for the sandbox and makes the private /dev before creating anything, so the empty
    // file lands on the tmpfs and never on the host's /dev.
    explicit DeviceNode(const std::string& where) : path(where)
    {
        RequireSandbox("stand in for a PTP clock");
        PrivateDev();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            Fail() << "PtpClock: create " << path << ": " << std::strerror(errno);
        else
            ::close(fd);
    }
    // Runs after the FuseDevice member has gone, since Impl declares `device` after `node`, so the
    // file is no longer a mount point when it is unlinked.
    ~DeviceNode() { ::unlink(path.c_str()); }
};

} // namespace

std::vector<uint8_t> PtpClock::EventBytes(const Event& event)
{
    // Zero-filled first, so the reserved and padding bytes of the record read as zero.
    std::vector<uint8_t> bytes(kEventSize);
    std::memcpy(&bytes[kSecondsAt], &event.seconds, sizeof event.seconds);
    std::memcpy(&bytes[kNanosecondsAt], &event.nanoseconds, sizeof event.nanoseconds);
    std::memcpy(&bytes[kChannelAt], &event.channel, sizeof event.channel);
    std::memcpy(&bytes[kFlagsAt], &event.flags, sizeof event.flags);
    return bytes;
}

struct PtpClock::Impl {
    // What the next reads hand out: whole events, or a fault.
    struct Item {
        std::vector<uint8_t> bytes{}; // a record, or a cut one
        bool whole = true;
        // When non-zero the item is handed out as a read failing with this errno, and its bytes
        // are ignored.
        int error = 0;
    };

    // Everything below is guarded by the device's lock, under which every
    // file callback runs.
    unsigned channels;
    std::deque<Item> queue;
    // A set, so enabling the same channel twice or disabling one that is off leaves one entry or
    // none.
    std::set<uint32_t> enabled;
    int fail_enable = 0;
    int fail_disable = 0;
    std::function<void()> when_taken;
    bool reader_back = false; // a reader found nothing queued since the last item was taken
    History history;
    DeviceNode node;
    FuseDevice device; // last: it stops serving before the state above goes

    // Members are built in declaration order, so `node` creates the file before `device` mounts
    // there with callbacks bound to this Impl.
    Impl(const std::string& path, unsigned external_channels)
        : channels(external_channels), node(path), device(path, File())
    {
    }

    // Every item taken, whole or not, clears reader_back: the reader has not yet come back after
    // this item.
    void Taken()
    {
        queue.pop_front();
        ++history.taken;
        reader_back = false;
    }

    // Returns no answer while nothing is queued, leaving the read waiting as the header describes.
    // With size 64 and a queue of an event, a 20-byte short record, an ENODEV error and another
    // event, four reads return 32 bytes, 20 bytes, -ENODEV and 32 bytes.
    std::optional<FuseAnswer> Read(size_t size)
    {
        // The size check comes first, so a read of 31 or 33 bytes fails even with nothing queued.
        if (size % kEventSize != 0)
            return FuseAnswer{.result = -EINVAL};
        if (queue.empty()) {
            reader_back = true;
            return std::nullopt;
        }
        // A zero-byte read with items queued returns nothing and takes nothing.
        if (size == 0)
            return FuseAnswer{};
        Item& front = queue.front();
        if (front.error != 0) {
            int error = front.error;
            Taken();
            return FuseAnswer{.result = -error};
        }
        FuseAnswer answer;
        if (!front.whole) {
            answer.data = std::move(front.bytes);
            Taken();
            return answer;
        }
        // Takes whole records while the next one still fits and stops at a short record or an
        // error, which a later read hands out alone. With size 96 and two events queued the answer
        // is 64 bytes.
        while (!queue.empty() && queue.front().whole && answer.data.size() + kEventSize <= size) {
            answer.data.insert(answer.data.end(), queue.front().bytes.begin(), queue.front().bytes.end());
            Taken();
        }
        // Cleared before the call, so the action runs once; it runs after the records were counted
        // in `history.taken` but before the reader gets the answer.
        if (when_taken)
            std::exchange(when_taken, nullptr)();
        return answer;
    }

    unsigned Poll()
    {
        if (!queue.empty())
            return POLLIN | POLLRDNORM;
        // A poll that finds nothing queued counts, like a read, as the reader being back for more.
        reader_back = true;
        return 0;
    }

    FuseAnswer Ioctl(unsigned number, std::span<const uint8_t> in)
    {
        if (number != PTP_EXTTS_REQUEST && number != PTP_EXTTS_REQUEST2)
            return {.result = -ENOTTY};
        // A struct shorter than ptp_extts_request cannot be read, so the call fails as a bad user
        // pointer would.
        if (in.size() < kRequestSize)
            return {.result = -EFAULT};
        Request request{.number = number,
                        .channel = Load32(&in[kRequestChannelAt]),
                        .flags = Load32(&in[kRequestFlagsAt]),
                        .reserved = {Load32(&in[kRequestReservedAt]), Load32(&in[kRequestReservedAt + 4])},
                        .at = std::chrono::steady_clock::now()};
        bool enable = (request.flags & PTP_ENABLE_FEATURE) != 0;
        // The channel range is checked before any injected failure, so with 4 channels a request
        // for channel 4 gets EINVAL whatever FailRequests set.
        if (request.channel >= channels)
            request.error = EINVAL;
        else
            request.error = enable ? fail_enable : fail_disable;
        if (request.error == 0) {
            if (enable)
                enabled.insert(request.channel);
            else
                enabled.erase(request.channel);
            // Copied from the set, so `history.enabled` is always in ascending order.
            history.enabled.assign(enabled.begin(), enabled.end());
        }
        // Every request is recorded, refused ones too, with the error the caller received.
        history.requests.push_back(request);
        return {.result = -request.error};
    }

    // The callbacks hold `this`; this holds while the device serves, because `device` is destroyed
    // before the members it reads.
    FuseFile File()
    {
        return {
            .mode = 0600,
            .open =
                [this](const FuseOpen& open) {
                    history.open_flags.push_back(open.flags);
                    // Every open succeeds; only its flags are kept.
                    return 0;
                },
            .release =
                [this](const FuseOpen&) {
                    ++history.closes;
                    history.last_close = std::chrono::steady_clock::now();
                },
            .read = [this](const FuseOpen&, size_t size, int64_t) { return Read(size); },
            .ioctl = [this](const FuseOpen&, unsigned number, std::span<const uint8_t> in,
                            size_t) { return Ioctl(number, in); },
            .poll = [this](const FuseOpen&) { return Poll(); },
        };
    }

    void Queue(Item item)
    {
        queue.push_back(std::move(item));
        // Tells the device the file changed, so waits and polls see the new item.
        device.Changed("");
    }
};

PtpClock::PtpClock(const std::string& path, unsigned external_channels)
    : impl_(std::make_unique<Impl>(path, external_channels))
{
}

PtpClock::~PtpClock() = default;

bool PtpClock::Mounted() const { return impl_->device.Mounted(); }

void PtpClock::Push(const Event& event)
{
    auto lock = impl_->device.Hold();
    impl_->Queue({.bytes = EventBytes(event)});
}

void PtpClock::PushShortRead(size_t bytes)
{
    // A zeroed record cut to at most 31 bytes, so it is always short: 20 keeps 20 bytes, 40 keeps
    // 31.
    std::vector<uint8_t> record = EventBytes({});
    record.resize(std::min(bytes, kEventSize - 1));
    auto lock = impl_->device.Hold();
    impl_->Queue({.bytes = std::move(record), .whole = false});
}

void PtpClock::PushError(int error)
{
    auto lock = impl_->device.Hold();
    impl_->Queue({.error = error});
}

void PtpClock::FailRequests(bool enable, int error)
{
    auto lock = impl_->device.Hold();
    (enable ? impl_->fail_enable : impl_->fail_disable) = error;
}

void PtpClock::WhenEventTaken(std::function<void()> action)
{
    auto lock = impl_->device.Hold();
    impl_->when_taken = std::move(action);
}

bool PtpClock::WaitUntilDrained(std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    // Both conditions are needed: an empty queue alone would also hold before any reader arrived.
    return impl_->device.Wait(lock, timeout, [&] { return impl_->queue.empty() && impl_->reader_back; });
}

bool PtpClock::WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    return impl_->device.Wait(lock, timeout, [&] { return ready(impl_->history); });
}

PtpClock::History PtpClock::Snapshot() const
{
    auto lock = impl_->device.Hold();
    // Returns a copy taken under the lock, so the caller may read it while the device keeps
    // serving.
    return impl_->history;
}

} // namespace sandbox
