// The endpoint loop: read a request (or control events), answer it, and
// on the way out flush what the host left unclaimed and close the files.
#include "endpoint.h"

#include "exports.h"
#include "kel/runtime/stop_wait.h"
#include "kelusb/wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelusb {

uint8_t gRebootRequested = 0;

namespace {

constexpr std::chrono::seconds kWait{1};
constexpr useconds_t kShutdownRetryUs = 100'000;
constexpr unsigned kControlBufferSize = 4 * sizeof(usb_functionfs_event); // 48

// Waits up to a second for `fd` to become readable, letting the stop
// signals in meanwhile: 1 when it is, 0 on a timeout, a stop signal or a
// failed wait (reported). The loop then looks at its flags.
int WaitReadable(int fd)
{
    int waited = kel::runtime::WaitOnce(fd, kWait);
    if (waited < 0) {
        _msg(3, "kel_read: select"); // the protocol's trace keeps this wording
        return 0;
    }
    return waited == kel::runtime::kReady ? 1 : 0;
}

// Control events (bind, enable, setup, ...) are read and dropped: the
// function answers no control request.
int ControlEpRead(int fd, uint8_t* buffer, unsigned size)
{
    if (WaitReadable(fd) == 0)
        return 0;
    ssize_t ignored = ::read(fd, buffer, size);
    (void)ignored;
    return 0;
}

// Endpoint files report readable whether or not a transfer is there, so the
// read itself waits for the host. A stop cancels the thread there, and only
// there: never while it answers a request or tidies up.
ssize_t CancellableRead(int fd, uint8_t* buffer, unsigned size)
{
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    ssize_t n = WaitReadable(fd) == 0 ? 0 : ::read(fd, buffer, size);
    int saved = errno;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    errno = saved;
    return n;
}

int BulkEpRead(int fd, uint8_t* buffer, unsigned size)
{
    ssize_t n = CancellableRead(fd, buffer, size);
    if (n > 0)
        return ProcessKelUsbMessage(buffer, &gRebootRequested);
    return static_cast<int>(n);
}

int EpWrite(int fd, uint8_t* buffer, int length)
{
    return static_cast<int>(::write(fd, buffer, static_cast<size_t>(length)));
}

} // namespace

UsbEndpoint gControlEndpoint = {
    "Control EP", "/dev/ffs-kel/ep0", "/dev/ffs-kel/ep0", kControlBufferSize, ControlEpRead, "<control out>",
    EpWrite,      "<control in>",     -1,                 -1,                 {},            nullptr,
};

UsbEndpoint gBulkEndpoint = {
    "KEL Bulk EP", "/dev/ffs-kel/ep2", "/dev/ffs-kel/ep1", kBufferSize, BulkEpRead, "<kel out>",
    EpWrite,       "<kel in>",          -1,                  -1,                  {},          nullptr,
};

namespace {

// -errno of the failed open of `path`, reported at level 2.
int OpenFailed(const char* path)
{
    int error = errno;
    _msg(2, "%s", path);
    return -error;
}

} // namespace

int OpenEndpoint(UsbEndpoint& record)
{
    record.buffer = static_cast<uint8_t*>(std::malloc(record.bufferSize));
    if (record.buffer == nullptr) {
        _msg(2, "%s: malloc", record.name);
        return -ENOMEM;
    }
    if (std::strcmp(record.outPath, record.inPath) == 0) {
        record.outFd = record.inFd = ::open(record.outPath, O_RDWR | O_CLOEXEC);
        return record.outFd < 0 ? OpenFailed(record.outPath) : 0;
    }
    record.outFd = ::open(record.outPath, O_RDONLY | O_CLOEXEC);
    if (record.outFd < 0)
        return OpenFailed(record.outPath);
    record.inFd = ::open(record.inPath, O_WRONLY | O_CLOEXEC);
    return record.inFd < 0 ? OpenFailed(record.inPath) : 0;
}

namespace {

// Bytes the host never read stay in an endpoint's FIFO; they are flushed
// so that the next session does not receive them.
void FlushFifo(const UsbEndpoint& record, int fd)
{
    // FunctionFS makes these requests wait until the host enables the
    // endpoint; a daemon that stops while no host is there must not wait
    // for one. Non-blocking, they fail with EAGAIN instead (the descriptor
    // is closed right after).
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int unclaimed = ::ioctl(fd, FUNCTIONFS_FIFO_STATUS);
    if (unclaimed < 0) {
        // After a disconnect there is no FIFO to ask, and an endpoint that
        // is not enabled holds nothing.
        if (errno != ENODEV && errno != EAGAIN)
            _msg(3, "%s: get fifo status", record.name);
        return;
    }
    if (unclaimed > 0) {
        _msg(4, "%s: unclaimed = %d\n", record.name, unclaimed);
        if (::ioctl(fd, FUNCTIONFS_FIFO_FLUSH) < 0)
            _msg(3, "%s: fifo flush", record.name);
    }
}

extern "C" void EndpointThreadCleanup(void* argument)
{
    auto& record = *static_cast<UsbEndpoint*>(argument);
    int closed = -1;
    for (int* field : {&record.outFd, &record.inFd}) {
        int fd = *field;
        *field = -1;
        if (fd < 0 || fd == closed)
            continue; // a descriptor shared by both directions is closed once
        if (&record != &gControlEndpoint)
            FlushFifo(record, fd);
        if (::close(fd) != 0)
            _msg(3, "%s: close", record.name);
        closed = fd;
    }
    std::free(record.buffer);
    record.buffer = nullptr;
}

// After an error that ends an endpoint's transfers (EIO, say), the bulk
// files are closed and opened again, so that the channel serves the next
// request instead of staying dead behind a daemon that looks healthy. The
// control file is not: closing it would take the function off the bus.
// 0, or -errno (-EOPNOTSUPP for the control record).
int ReopenAfterError(UsbEndpoint& record)
{
    if (record.outFd == record.inFd)
        return -EOPNOTSUPP;
    EndpointThreadCleanup(&record);
    ::usleep(kShutdownRetryUs);
    if (int opened = OpenEndpoint(record); opened < 0)
        return opened;
    _msg(6, "%s: opened again\n", record.name);
    return 0;
}

} // namespace

extern "C" void* EndpointThreadMain(void* argument)
{
    auto& record = *static_cast<UsbEndpoint*>(argument);
    _msg(6, "%s: starts\n", record.name);
    const char* out_label = record.outLabel ? record.outLabel : record.outPath;
    const char* in_label = record.inLabel ? record.inLabel : record.inPath;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); // see CancellableRead
    pthread_cleanup_push(EndpointThreadCleanup, &record);
    while (!Stopping()) {
        pthread_testcancel();
        int result = record.readHandler(record.outFd, record.buffer, record.bufferSize);
        const char* label = out_label;
        const char* direction = "out";
        if (result > 0) {
            result = record.writeHandler(record.inFd, record.buffer, result);
            label = in_label;
            direction = "in";
        }
        if (result >= 0)
            continue;
        int error = errno;
        if (error == EAGAIN || error == EINTR) {
            _msg(7, "%s: %s", label, direction);
            continue; // the loop's condition looks at a pending reboot or stop
        }
        if (error == ESHUTDOWN) {
            // Disabled, or the host is gone: retried until it returns, at a
            // pace that leaves the processor to others meanwhile.
            ::usleep(kShutdownRetryUs);
            continue;
        }
        _msg(4, "%s: %s: error = %d", label, direction, error);
        if (ReopenAfterError(record) < 0)
            break;
    }
    pthread_cleanup_pop(1);
    _msg(6, "%s: ends\n", record.name);
    return nullptr;
}

} // namespace kelusb
