// One interface thread: a UDP socket bound to its interface and to port
// 4334, answering each request with ProcessZebMessage.
#include "responder.h"

#include "kel/runtime/stop_wait.h"
#include "vantrel.h"
#include "zeb/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeb {

namespace {

constexpr timeval kReceiveTimeout{1, 0};

extern "C" void InterfaceThreadCleanup(void* argument)
{
    auto* record = static_cast<InterfaceThread*>(argument);
    _msg(6, "%s: Cleaning up\n", record->endpoint.name);
    // Unless the supervisor took the socket to wake this thread (it closes
    // it after the join), it is ours to close.
    int fd = SocketOf(*record).exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// -errno of the step that failed, reported with `message`.
int StepFailed(const char* message, const char* name)
{
    int error = errno;
    _msg(3, message, name, error);
    return -error;
}

// Opens, configures and binds the interface's socket: 0, or -errno of the
// step that failed (reported).
int OpenSocket(InterfaceThread& record)
{
    constexpr const char* kOptionFailed = "%s: Failed to set socket option. Error %d\n";
    const char* name = record.endpoint.name;
    _msg(6, "%s: Creating ZEB socket...\n", name);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketOf(record).store(fd);
    if (fd < 0)
        return StepFailed("%s: Failed to create socket. Error %d\n", name);
    _msg(6, "%s: Setting broadcast option...\n", name);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return StepFailed(kOptionFailed, name);
    _msg(6, "%s: Setting adapter to bind to...\n", name);
    char device[IFNAMSIZ] = {};
    std::memcpy(device, name, ::strnlen(name, IFNAMSIZ - 1));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0)
        return StepFailed(kOptionFailed, name);
    _msg(6, "%s: Set adapter to '%s'\n", name, device);
    _msg(6, "%s: Binding to socket on port %d...\n", name, kPort);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return StepFailed("%s: Failed to bind to socket. Error %d\n", name);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout) != 0)
        return StepFailed(kOptionFailed, name);
    return 0;
}

bool KeepServing(const InterfaceThread& record) { return !Stopping() && record.running.load(); }

// Sends the whole response, continuing after partial sends.
void SendResponse(const char* name, int fd, const uint8_t* buffer, unsigned length, const sockaddr_in& destination)
{
    for (unsigned sent = 0; sent < length;) {
        _msg(7, "%s: Sending %d byte(s) to %0X\n", name, static_cast<int>(length), ntohl(destination.sin_addr.s_addr));
        ssize_t n = ::sendto(fd, buffer + sent, length - sent, 0, reinterpret_cast<const sockaddr*>(&destination),
                             sizeof destination);
        if (n < 0) {
            _msg(4, "%s: Send failed", name);
            return;
        }
        sent += static_cast<unsigned>(n);
    }
}

void Serve(InterfaceThread& record, uint8_t* buffer)
{
    const char* name = record.endpoint.name;
    int fd = SocketOf(record).load();
    while (KeepServing(record)) {
        pthread_testcancel();
        // One call waits and receives: the socket's receive timeout makes
        // the loop look at the flags at least once a second, and under load
        // no wait call is made at all.
        sockaddr_in sender{};
        socklen_t sender_size = sizeof sender;
        ssize_t received =
            ::recvfrom(fd, buffer, kBufferSize, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (!KeepServing(record))
            break; // woken to end
        if (received < 0 && (errno == EAGAIN || errno == EINTR))
            continue; // nothing came within the second
        if (received < 0) {
            // Anything else would fail again at once: the thread ends, and
            // the supervisor's next scan starts a fresh one.
            _msg(3, "%s: Failed to receive. Error %d\n", name, errno);
            break;
        }
        _msg(7, "%s: Receive data detected, receiving data...\n", name);
        _msg(7, "%s: Received %d byte(s) from %0X\n", name, static_cast<int>(received), ntohl(sender.sin_addr.s_addr));
        if (received < static_cast<ssize_t>(kHeaderSize))
            continue;

        unsigned length = ProcessZebMessage(&record.endpoint, buffer, static_cast<uint16_t>(received));
        if (length == 0)
            continue;

        sockaddr_in destination = sender;
        if (buffer[kReplyBroadcastOffset] != 0)
            destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        SendResponse(name, fd, buffer, length, destination);
        if (gPerformReset.load())
            kel::runtime::RequestStop(); // the supervisor ends the daemon at once
    }
}

} // namespace

extern "C" void* InterfaceThreadMain(void* argument)
{
    auto* record = static_cast<InterfaceThread*>(argument);
    const char* name = record->endpoint.name;
    uint8_t* buffer = nullptr;
    bool ready = OpenSocket(*record) == 0;
    if (ready) {
        buffer = static_cast<uint8_t*>(std::malloc(kBufferSize));
        if (buffer == nullptr) {
            _msg(3, "%s: Could not allocate data buffer. Error %d\n", name, errno);
            ready = false;
        }
    }
    if (ready && kel_plt_GetMacAddress(name, record->endpoint.mac) == 0) {
        _msg(3, "%s: Failed to get hardware address", name);
        ready = false;
    }
    pthread_cleanup_push(InterfaceThreadCleanup, record);
    if (ready)
        Serve(*record, buffer);
    std::free(buffer);
    pthread_cleanup_pop(1);
    return nullptr;
}

} // namespace zeb
