/*
 * Stands in for a FunctionFS mount by serving files through a FuseDevice. Impl holds the state,
 * guarded by the device lock, and follows the kernel's order. First ep0 is the only file, and it
 * takes a descriptors block, then a strings block. After both it becomes active, the endpoint
 * files appear, and ep0 hands out queued events. Closing the last open file returns it to waiting
 * for descriptors. The test side uses the public methods, which each take the same lock, to queue
 * events and setups, feed OUT endpoints, collect IN transfers, inject errors, and wait on the
 * recorded History.
 */
#include "functionfs.h"

#include "functionfs_blocks.h"
#include "fuse_device.h"
#include "namespaces.h"
#include "private_dev.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <map>
#include <poll.h>
#include <utility>

namespace sandbox {

namespace {

// struct usb_functionfs_event: the control request, then the event type.
constexpr size_t kEventSize = 12;
// Keeps the hand-built record the same size as the kernel's event struct.
static_assert(sizeof(usb_functionfs_event) == kEventSize);
// The 8-byte control request takes the first bytes, and the event type follows it.
constexpr size_t kRequestTypeAt = 0, kRequestAt = 1, kValueAt = 2, kIndexAt = 4, kLengthAt = 6, kTypeAt = 8;

// Stores low byte first; 0x1234 becomes 0x34, 0x12.
void StoreLe16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// Errors travel as a negated errno in result; Fail(EINVAL) answers with -EINVAL.
FuseAnswer Fail(int error) { return {.result = -error}; }

// The top bit marks the direction, so 0x83 is IN and 0x02 is OUT.
bool IsIn(uint8_t endpoint) { return (endpoint & USB_DIR_IN) != 0; }

// Runs in Impl's initializer list, so the sandbox check, the private /dev and the mountpoint all
// exist before the FuseDevice is built on the path.
std::string PrepareMountpoint(const std::string& path)
{
    RequireSandbox("stand in for FunctionFS");
    PrivateDev();
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

// Holds all the state that the file callbacks and the public methods share.
struct FunctionFs::Impl {
    // Moves from kDescriptors to kStrings to kActive through ep0 writes, and back to kDescriptors
    // when the last file closes.
    enum class Stage { kDescriptors, kStrings, kActive };
    // kPending means a SETUP event was read and not yet answered. kCancelled means another event
    // was queued before the answer.
    enum class Request { kNone, kPending, kCancelled };

    struct Event {
        uint8_t type = 0;
        Setup setup{};
        std::vector<uint8_t> data{}; // the data stage of a host-to-device request
    };

    struct Endpoint {
        std::deque<std::vector<uint8_t>> to_device; // the front one may be partly read
        std::deque<std::vector<uint8_t>> to_host;
        // The errno that the next read or write on this endpoint fails with; 0 means none. One
        // call uses it up.
        int fail_next = 0;
        // Answers for the FIFO_STATUS and FIFO_FLUSH ioctls, set by the test.
        int fifo_status = 0;
        int fifo_flush = 0;
    };

    // Everything below is guarded by the device's lock, under which every
    // file callback runs.
    std::string path;
    Stage stage = Stage::kDescriptors;
    ffs::Descriptors descriptors;
    std::map<uint8_t, std::string> shown; // endpoint address to file name, while active
    std::deque<Event> events;
    Request request = Request::kNone;
    Event pending; // the SETUP event last read
    std::map<uint8_t, Endpoint> endpoints;
    // While set, endpoint reads and writes fail with ESHUTDOWN and are counted in history.
    bool disconnected = false;
    // Counts opens of ep0 and the endpoint files together; Closed resets the state when it reaches
    // zero.
    unsigned open_files = 0;
    History history;
    FuseDevice device; // last: it stops serving before the state above goes

    // The path is stored before the device is built. Only ep0 exists at first; the endpoint files
    // are added once the strings are accepted.
    explicit Impl(const std::string& where) : path(where), device(PrepareMountpoint(where))
    {
        device.Add("ep0", Ep0File());
    }

    std::string PathOf(std::string_view file) const { return path + "/" + std::string(file); }

    void Record(FileCall::Kind kind, std::string_view file, int flags, unsigned request_number = 0)
    {
        // request_number is only meaningful for ioctl calls; other calls leave it 0.
        history.calls.push_back({kind, PathOf(file), flags, request_number});
    }

    // Every file of the function closed: FunctionFS drops the function's
    // set-up and waits for descriptors again.
    void Closed()
    {
        // Every close but the last only lowers the count.
        if (--open_files != 0)
            return;
        stage = Stage::kDescriptors;
        // Endpoint files are hidden, not removed, and the shown map is emptied. The parsed
        // descriptors stay until the next accepted block replaces them.
        for (const auto& [address, file] : shown)
            device.SetVisible(file, false);
        shown.clear();
        events.clear();
        request = Request::kNone;
    }

    void Changed(uint8_t endpoint)
    {
        // Endpoints with no shown file fall back to a general device.Notify.
        auto file = shown.find(endpoint);
        if (file != shown.end())
            device.Changed(file->second);
        else
            device.Notify();
    }

    void ChangedAll()
    {
        // Wakes every endpoint file and other waiters, so blocked calls re-check the disconnected
        // flag.
        for (const auto& [address, file] : shown)
            device.Changed(file);
        device.Notify();
    }

    // Queues an event, dropping the ones it makes stale as the kernel does.
    void Queue(Event event)
    {
        // Any new event cancels a read but unanswered setup; the next ep0 read or write then fails
        // with EIDRM.
        if (request == Request::kPending)
            request = Request::kCancelled;
        auto drop = [this](auto&& stale) { std::erase_if(events, [&](const Event& e) { return stale(e.type); }); };
        switch (event.type) {
        // For example, a queue of [SUSPEND, SETUP] followed by RESUME becomes [SETUP, RESUME].
        case FUNCTIONFS_RESUME:
            drop([](uint8_t t) { return t == FUNCTIONFS_RESUME || t == FUNCTIONFS_SUSPEND; });
            break;
        case FUNCTIONFS_SUSPEND:
        // A new SUSPEND or SETUP replaces only an earlier one of the same type.
        case FUNCTIONFS_SETUP:
            drop([&](uint8_t t) { return t == event.type; });
            break;
        case FUNCTIONFS_BIND:
        case FUNCTIONFS_UNBIND:
        case FUNCTIONFS_ENABLE:
        case FUNCTIONFS_DISABLE:
            // These drop every earlier event except SUSPEND and RESUME, queued setups included.
            drop([](uint8_t t) { return t != FUNCTIONFS_SUSPEND && t != FUNCTIONFS_RESUME; });
            break;
        default:
            break;
        }
        events.push_back(std::move(event));
        device.Changed("ep0");
    }

    static std::array<uint8_t, kEventSize> EventRecord(const Event& event)
    {
        // Events other than SETUP leave the request bytes zero and set only the type byte.
        std::array<uint8_t, kEventSize> record{};
        if (event.type == FUNCTIONFS_SETUP) {
            record[kRequestTypeAt] = event.setup.request_type;
            record[kRequestAt] = event.setup.request;
            StoreLe16(&record[kValueAt], event.setup.value);
            StoreLe16(&record[kIndexAt], event.setup.index);
            StoreLe16(&record[kLengthAt], event.setup.length);
        }
        record[kTypeAt] = event.type;
        return record;
    }

    std::optional<FuseAnswer> ReadEp0(size_t size)
    {
        // The cancellation is reported once, then the request is forgotten.
        if (request == Request::kCancelled) {
            request = Request::kNone;
            return Fail(EIDRM);
        }
        if (stage != Stage::kActive)
            return Fail(EBADFD);
        // A read while a request is pending is that request's data stage. A device-to-host request
        // has no data stage to read, so it gets EL2HLT.
        if (request == Request::kPending) {
            request = Request::kNone;
            if (pending.setup.request_type & USB_DIR_IN)
                return Fail(EL2HLT);
            // Shortest of the three; a 64-byte read, a wLength of 8 and 10 queued bytes give 8
            // bytes.
            size_t length = std::min({size, size_t{pending.setup.length}, pending.data.size()});
            return FuseAnswer{.data = std::vector<uint8_t>(pending.data.begin(), pending.data.begin() + length)};
        }
        // Only whole records are returned. A 30-byte read gets 2 events in 24 bytes, and a read
        // under 12 bytes gets EINVAL.
        size_t room = size / kEventSize;
        if (room == 0)
            return Fail(EINVAL);
        // Leaves the read unanswered for now, to be retried after a later change.
        if (events.empty())
            return std::nullopt;
        size_t count = std::min(room, events.size());
        FuseAnswer answer;
        for (size_t i = 0; i < count; ++i) {
            auto record = EventRecord(events[i]);
            answer.data.insert(answer.data.end(), record.begin(), record.end());
        }
        // Only the last record delivered can become the pending request. A batch [SETUP, SUSPEND]
        // read at once leaves no request pending.
        if (events[count - 1].type == FUNCTIONFS_SETUP) {
            pending = events[count - 1];
            request = Request::kPending;
        }
        events.erase(events.begin(), events.begin() + static_cast<long>(count));
        return answer;
    }

    ssize_t WriteEp0(std::span<const uint8_t> bytes)
    {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        if (stage == Stage::kActive) {
            history.control_writes.push_back({copy, 0});
            int error = 0;
            ssize_t taken = 0;
            // Checked in this order: a cancelled request gives EIDRM, no request gives ESRCH, a
            // host-to-device request gives EL2HLT. Otherwise the write is accepted up to wLength;
            // 100 bytes against a wLength of 18 report 18.
            if (request == Request::kCancelled)
                error = EIDRM;
            else if (request == Request::kNone)
                error = ESRCH;
            else if (!(pending.setup.request_type & USB_DIR_IN))
                error = EL2HLT;
            else
                taken = static_cast<ssize_t>(std::min(bytes.size(), size_t{pending.setup.length}));
            // Every write ends the request, whether or not it succeeded.
            request = Request::kNone;
            history.control_writes.back().error = error;
            return error != 0 ? -error : taken;
        }
        history.setup_writes.push_back({copy, 0});
        int result = 0;
        // The block is parsed into a temporary, so a rejected block leaves both the stage and the
        // earlier descriptors as they were.
        if (stage == Stage::kDescriptors) {
            ffs::Descriptors parsed;
            result = ffs::ParseDescriptors(bytes, parsed);
            if (result == 0) {
                descriptors = std::move(parsed);
                history.descriptors = copy;
                stage = Stage::kStrings;
            }
        } else {
            // The strings are checked against the string count that the accepted descriptors need.
            result = ffs::CheckStrings(bytes, descriptors.strings);
            if (result == 0) {
                history.strings = copy;
                stage = Stage::kActive;
                ShowEndpoints();
            }
        }
        // The error is stored as a positive errno; 0 means the block was accepted.
        history.setup_writes.back().error = -result;
        return result < 0 ? result : static_cast<ssize_t>(bytes.size());
    }

    unsigned PollEp0() const
    {
        // POLLWRNORM is always set. Before the active stage POLLOUT is added, since a setup block
        // may be written. A pending or cancelled request sets both POLLIN and POLLOUT, and queued
        // events set POLLIN.
        unsigned ready = POLLWRNORM;
        if (stage != Stage::kActive)
            ready |= POLLOUT;
        else if (request != Request::kNone)
            ready |= POLLIN | POLLOUT;
        else if (!events.empty())
            ready |= POLLIN;
        return ready;
    }

    FuseFile Ep0File()
    {
        return {
            .mode = 0600,
            .open =
                [this](const FuseOpen& open) {
                    ++open_files;
                    Record(FileCall::kOpen, "ep0", open.flags);
                    return 0;
                },
            .release =
                [this](const FuseOpen&) {
                    Record(FileCall::kClose, "ep0", 0);
                    Closed();
                },
            .read = [this](const FuseOpen&, size_t size, int64_t) { return ReadEp0(size); },
            .write = [this](const FuseOpen&, std::span<const uint8_t> bytes, int64_t) { return WriteEp0(bytes); },
            .ioctl =
                [this](const FuseOpen&, unsigned number, std::span<const uint8_t>, size_t) {
                    Record(FileCall::kIoctl, "ep0", 0, number);
                    // Each ep0 ioctl is recorded, then refused.
                    return Fail(ENOTTY);
                },
            .poll = [this](const FuseOpen&) { return PollEp0(); },
        };
    }

    std::optional<FuseAnswer> ReadEndpoint(uint8_t address, size_t size)
    {
        // Reading an IN endpoint is the wrong direction and fails with EBADMSG.
        if (IsIn(address))
            return Fail(EBADMSG);
        // operator[] creates the endpoint's queues on first use.
        Endpoint& endpoint = endpoints[address];
        // The disconnect check comes before fail_next, so an injected error stays queued until
        // after a reconnect.
        if (disconnected) {
            ++history.shutdown_failures;
            return Fail(ESHUTDOWN);
        }
        if (endpoint.fail_next != 0)
            return Fail(std::exchange(endpoint.fail_next, 0));
        if (endpoint.to_device.empty())
            return std::nullopt;
        // Transfers are never merged. A 4-byte read of a 10-byte transfer returns 4 and leaves 6
        // at the front, and no read spans two transfers.
        std::vector<uint8_t>& transfer = endpoint.to_device.front();
        size_t length = std::min(size, transfer.size());
        FuseAnswer answer{.data = std::vector<uint8_t>(transfer.begin(), transfer.begin() + static_cast<long>(length))};
        transfer.erase(transfer.begin(), transfer.begin() + static_cast<long>(length));
        if (transfer.empty())
            endpoint.to_device.pop_front();
        return answer;
    }

    ssize_t WriteEndpoint(uint8_t address, std::span<const uint8_t> bytes)
    {
        if (!IsIn(address))
            return -EBADMSG;
        Endpoint& endpoint = endpoints[address];
        if (disconnected) {
            ++history.shutdown_failures;
            return -ESHUTDOWN;
        }
        if (endpoint.fail_next != 0)
            return -std::exchange(endpoint.fail_next, 0);
        // Each write becomes one transfer, which ReceiveFromDevice returns whole.
        endpoint.to_host.emplace_back(bytes.begin(), bytes.end());
        return static_cast<ssize_t>(bytes.size());
    }

    FuseAnswer EndpointIoctl(const std::string& file, uint8_t address, unsigned number)
    {
        Record(FileCall::kIoctl, file, 0, number);
        Endpoint& endpoint = endpoints[address];
        switch (number) {
        case FUNCTIONFS_FIFO_STATUS:
            return {.result = endpoint.fifo_status};
        case FUNCTIONFS_FIFO_FLUSH:
            // A negative flush answer fails the ioctl and changes nothing. Otherwise the flush
            // lowers a positive FIFO status to 0, while a negative status stays.
            if (endpoint.fifo_flush < 0)
                return {.result = endpoint.fifo_flush};
            endpoint.fifo_status = std::min(endpoint.fifo_status, 0);
            return {};
        case FUNCTIONFS_CLEAR_HALT:
            return {};
        case FUNCTIONFS_ENDPOINT_REVMAP:
            // Returns the endpoint number without the direction bit; 0x83 gives 3.
            return {.result = address & USB_ENDPOINT_NUMBER_MASK};
        default:
            return Fail(ENOTTY);
        }
    }

    // Endpoint files have no poll callback: FunctionFS gives them no poll
    // support, so they are always reported ready.
    FuseFile EndpointFile(const std::string& file, uint8_t address)
    {
        return {
            .mode = 0600,
            .open =
                [this, file](const FuseOpen& open) {
                    // Endpoint files can be opened only while active; a refused open is not
                    // counted.
                    if (stage != Stage::kActive)
                        return -ENODEV;
                    ++open_files;
                    Record(FileCall::kOpen, file, open.flags);
                    return 0;
                },
            .release =
                [this, file](const FuseOpen&) {
                    Record(FileCall::kClose, file, 0);
                    Closed();
                },
            .read = [this, address](const FuseOpen&, size_t size, int64_t) { return ReadEndpoint(address, size); },
            .write = [this, address](const FuseOpen&, std::span<const uint8_t> bytes,
                                     int64_t) { return WriteEndpoint(address, bytes); },
            .ioctl = [this, file, address](const FuseOpen&, unsigned number, std::span<const uint8_t>,
                                           size_t) { return EndpointIoctl(file, address, number); },
        };
    }

    void ShowEndpoints()
    {
        // Each name is paired with the endpoint address at the same index, and the map lets
        // Changed find the file.
        std::vector<std::string> names = ffs::EndpointFileNames(descriptors);
        for (size_t i = 0; i < names.size(); ++i) {
            device.Add(names[i], EndpointFile(names[i], descriptors.endpoints[i]));
            shown[descriptors.endpoints[i]] = names[i];
        }
    }
};

FunctionFs::FunctionFs(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

FunctionFs::~FunctionFs() = default;

bool FunctionFs::Mounted() const { return impl_->device.Mounted(); }

std::string FunctionFs::PathOf(std::string_view file) const { return impl_->PathOf(file); }

void FunctionFs::QueueEvent(uint8_t type)
{
    // Each public method takes the device lock, so it never interleaves with a file callback.
    auto lock = impl_->device.Hold();
    impl_->Queue({.type = type});
}

void FunctionFs::QueueSetup(const Setup& setup, std::vector<uint8_t> data)
{
    auto lock = impl_->device.Hold();
    impl_->Queue({.type = FUNCTIONFS_SETUP, .setup = setup, .data = std::move(data)});
}

size_t FunctionFs::QueuedEvents() const
{
    auto lock = impl_->device.Hold();
    return impl_->events.size();
}

void FunctionFs::SendToDevice(std::span<const uint8_t> bytes, uint8_t endpoint)
{
    auto lock = impl_->device.Hold();
    impl_->endpoints[endpoint].to_device.emplace_back(bytes.begin(), bytes.end());
    // Wakes a read blocked on this endpoint so it takes the new transfer.
    impl_->Changed(endpoint);
}

std::optional<std::vector<uint8_t>> FunctionFs::ReceiveFromDevice(std::chrono::milliseconds timeout,
                                                                  uint8_t endpoint)
{
    auto lock = impl_->device.Hold();
    auto& sent = impl_->endpoints[endpoint].to_host;
    // Waits under the lock for the first transfer the device wrote; nullopt when the timeout
    // passes first. Transfers come out in the order written.
    if (!impl_->device.Wait(lock, timeout, [&] { return !sent.empty(); }))
        return std::nullopt;
    std::vector<uint8_t> transfer = std::move(sent.front());
    sent.pop_front();
    return transfer;
}

void FunctionFs::Disconnect()
{
    auto lock = impl_->device.Hold();
    // Until Reconnect, endpoint reads and writes fail; the event queue is untouched.
    impl_->disconnected = true;
    impl_->ChangedAll();
}

void FunctionFs::Reconnect()
{
    auto lock = impl_->device.Hold();
    impl_->disconnected = false;
    impl_->ChangedAll();
}

void FunctionFs::FailNextRead(int error, uint8_t endpoint)
{
    auto lock = impl_->device.Hold();
    impl_->endpoints[endpoint].fail_next = error;
    // Reads and writes share fail_next. A read is only served on OUT endpoints and a write only on
    // IN endpoints, so each endpoint uses it one way. Only the read side notifies, to wake a read
    // already blocked.
    impl_->Changed(endpoint);
}

void FunctionFs::FailNextWrite(int error, uint8_t endpoint)
{
    auto lock = impl_->device.Hold();
    impl_->endpoints[endpoint].fail_next = error;
}

void FunctionFs::SetFifoStatus(uint8_t endpoint, int answer)
{
    auto lock = impl_->device.Hold();
    impl_->endpoints[endpoint].fifo_status = answer;
}

void FunctionFs::SetFifoFlush(uint8_t endpoint, int answer)
{
    auto lock = impl_->device.Hold();
    impl_->endpoints[endpoint].fifo_flush = answer;
}

bool FunctionFs::Active() const
{
    auto lock = impl_->device.Hold();
    return impl_->stage == Impl::Stage::kActive;
}

FunctionFs::History FunctionFs::Snapshot() const
{
    auto lock = impl_->device.Hold();
    // Returns a copy taken under the lock, so the test can inspect it while the device runs on.
    return impl_->history;
}

bool FunctionFs::WaitUntil(const std::function<bool(const History&)>& ready, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    // ready runs under the lock each time the device wakes waiters, so it must not call back into
    // this object.
    return impl_->device.Wait(lock, timeout, [&] { return ready(impl_->history); });
}

bool FunctionFs::WaitActive(std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    return impl_->device.Wait(lock, timeout, [&] { return impl_->stage == Impl::Stage::kActive; });
}

bool FunctionFs::WaitForReader(std::string_view file, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    // Counts reads waiting on that file, so a test can queue data once the reader is surely
    // blocked.
    return impl_->device.Wait(lock, timeout, [&] { return impl_->device.WaitingReads(file) > 0; });
}

bool FunctionFs::WaitForPoller(std::string_view file, std::chrono::milliseconds timeout) const
{
    auto lock = impl_->device.Hold();
    return impl_->device.Wait(lock, timeout, [&] { return impl_->device.WaitingPolls(file) > 0; });
}

} // namespace sandbox
