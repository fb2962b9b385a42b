// The supervisor: one thread per IPv4 interface that is up, running and not
// a loopback, each answering ZEB requests on its own socket.
#include "zeb_responder.h"
#include "zeb_wire.h"

#include "vantrel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zeb {

std::atomic<uint8_t> gStopRequested{0};

namespace {

constexpr auto kScanInterval = std::chrono::seconds(5);
constexpr int kReceiveTimeoutMs = 1000;
// Qualifies: IFF_UP and IFF_RUNNING set, IFF_LOOPBACK clear.
constexpr unsigned kFlagMask = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
constexpr unsigned kFlagsWanted = IFF_UP | IFF_RUNNING;

struct InterfaceList {
    InterfaceThread* first = nullptr;
    InterfaceThread* last = nullptr;
};

bool Stopping() { return gPerformReset.load() || gStopRequested.load(); }

std::atomic_ref<int32_t> SocketOf(InterfaceThread& record) { return std::atomic_ref<int32_t>(record.endpoint.socket); }

extern "C" void OnSignal(int) { gStopRequested.store(1); }

void InstallSignalHandlers(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

extern "C" void InterfaceThreadCleanup(void* argument)
{
    auto* record = static_cast<InterfaceThread*>(argument);
    _msg(6, "%s: Cleaning up\n", record->endpoint.name);
    int fd = SocketOf(*record).load();
    if (fd >= 0)
        ::close(fd);
    SocketOf(*record).store(-1);
}

// Opens, configures and binds the interface's socket and reads its MAC
// address; false (reported) when any step fails.
bool SetUp(InterfaceThread& record)
{
    const char* name = record.endpoint.name;
    _msg(6, "%s: Creating ZEB socket...\n", name);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketOf(record).store(fd);
    if (fd < 0) {
        _msg(3, "%s: Failed to create socket. Error %d\n", name, errno);
        return false;
    }
    _msg(6, "%s: Setting broadcast option...\n", name);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        _msg(3, "%s: Failed to set socket option. Error %d\n", name, errno);
        return false;
    }
    _msg(6, "%s: Setting adapter to bind to...\n", name);
    char device[IFNAMSIZ] = {};
    std::memcpy(device, name, ::strnlen(name, IFNAMSIZ - 1));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0) {
        _msg(3, "%s: Failed to set socket option. Error %d\n", name, errno);
        return false;
    }
    _msg(6, "%s: Set adapter to '%s'\n", name, device);
    _msg(6, "%s: Binding to socket on port %d...\n", name, kPort);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        _msg(3, "%s: Failed to bind to socket. Error %d\n", name, errno);
        return false;
    }
    return true;
}

bool KeepServing(const InterfaceThread& record) { return !Stopping() && record.running.load(); }

void Serve(InterfaceThread& record, uint8_t* buffer)
{
    const char* name = record.endpoint.name;
    int fd = SocketOf(record).load();
    while (KeepServing(record)) {
        pthread_testcancel();
        // poll, not select: a descriptor above FD_SETSIZE must not overflow a set.
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, kReceiveTimeoutMs);
        if (ready < 0) {
            _msg(3, "%s: Select failed", name);
            continue;
        }
        if (ready == 0)
            continue;

        _msg(7, "%s: Receive data detected, receiving data...\n", name);
        sockaddr_in sender{};
        socklen_t sender_size = sizeof sender;
        ssize_t received =
            ::recvfrom(fd, buffer, kBufferSize, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        _msg(7, "%s: Received %d byte(s) from %0X\n", name, static_cast<int>(received), ntohl(sender.sin_addr.s_addr));
        if (received < static_cast<ssize_t>(kHeaderSize))
            continue;

        unsigned length = ProcessZebMessage(&record.endpoint, buffer, static_cast<uint16_t>(received));
        if (length == 0)
            continue;

        sockaddr_in destination = sender;
        if (buffer[kReplyBroadcastOffset] != 0)
            destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        for (unsigned sent = 0; sent < length;) {
            _msg(7, "%s: Sending %d byte(s) to %0X\n", name, static_cast<int>(length),
                 ntohl(destination.sin_addr.s_addr));
            ssize_t n = ::sendto(fd, buffer + sent, length - sent, 0, reinterpret_cast<sockaddr*>(&destination),
                                 sizeof destination);
            if (n < 0) {
                _msg(4, "%s: Send failed", name);
                break;
            }
            sent += static_cast<unsigned>(n);
        }
    }
}

extern "C" void* InterfaceThreadMain(void* argument)
{
    auto* record = static_cast<InterfaceThread*>(argument);
    const char* name = record->endpoint.name;
    uint8_t* buffer = nullptr;
    bool ready = SetUp(*record);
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

void Unlink(InterfaceList& list, InterfaceThread* record)
{
    (record->prev ? record->prev->next : list.first) = record->next;
    (record->next ? record->next->prev : list.last) = record->prev;
}

extern "C" void JoinInterfaceThreads(void* argument)
{
    auto* list = static_cast<InterfaceList*>(argument);
    _msg(6, "Waiting for interface threads to complete...\n");
    for (InterfaceThread* record = list->first; record != nullptr;) {
        InterfaceThread* next = record->next;
        ::pthread_join(record->thread, nullptr);
        delete record;
        record = next;
    }
    list->first = list->last = nullptr;
}

// Starts a thread for an interface that has none.
void AddInterface(InterfaceList& list, const char* name)
{
    auto* record = new (std::nothrow) InterfaceThread{}; // zero-filled
    if (record == nullptr) {
        _msg(2, "Failed to malloc thread info");
        std::exit(1);
    }
    record->prev = list.last;
    (list.last ? list.last->next : list.first) = record;
    list.last = record;
    std::strncpy(record->endpoint.name, name, sizeof record->endpoint.name - 1);
    record->running.store(1);
    record->seen = 1;
    _msg(6, "Creating thread for %s interface\n", name);
    // Signals go to the supervisor, whose sleep they cut short.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int started = ::pthread_create(&record->thread, nullptr, InterfaceThreadMain, record);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        _msg(2, "pthread_create(%s)", name);
        std::exit(1);
    }
}

void RetireInterfaces(InterfaceList& list)
{
    for (InterfaceThread* record = list.first; record != nullptr;) {
        InterfaceThread* next = record->next;
        if (!record->seen || SocketOf(*record).load() < 0) {
            _msg(6, "Removing thread for %s interface\n", record->endpoint.name);
            record->running.store(0);
            Unlink(list, record);
            ::pthread_join(record->thread, nullptr);
            delete record;
        }
        record = next;
    }
}

void Scan(InterfaceList& list)
{
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0) {
        _msg(2, "Error getting interfaces");
        std::exit(1);
    }
    for (InterfaceThread* record = list.first; record != nullptr; record = record->next)
        record->seen = 0;
    for (ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & kFlagMask) != kFlagsWanted)
            continue;
        if (InterfaceThread* record = GetInterfaceThread(list.first, entry))
            record->seen = 1; // one thread per interface, whatever its addresses
        else
            AddInterface(list, entry->ifa_name);
    }
    RetireInterfaces(list);
    ::freeifaddrs(addresses);
}

// Sleeps for one scan interval, ending early once the daemon is stopping.
void SleepBetweenScans()
{
    auto end = std::chrono::steady_clock::now() + kScanInterval;
    while (!Stopping() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void Supervise(InterfaceList& list)
{
    while (!Stopping()) {
        pthread_testcancel();
        Scan(list);
        SleepBetweenScans();
    }
}

} // namespace

int RunResponder()
{
    gStopRequested.store(0);
    InstallSignalHandlers(OnSignal);
    ::sem_init(&gMsgSemaphore, 0, 1);

    InterfaceList list;
    pthread_cleanup_push(JoinInterfaceThreads, &list);
    _msg(6, "Starting interface threads...\n");
    Supervise(list);
    pthread_cleanup_pop(1);

    if (gPerformReset.load()) {
        _msg(6, "Performing Reset...\n");
        ::sync();
        ::reboot(RB_AUTOBOOT);
    }
    ::sem_destroy(&gMsgSemaphore);
    InstallSignalHandlers(SIG_DFL);
    return 0;
}

} // namespace zeb

extern "C" InterfaceThread* GetInterfaceThread(InterfaceThread* first, struct ifaddrs* entry)
{
    for (InterfaceThread* record = first; record != nullptr; record = record->next)
        if (std::strncmp(record->endpoint.name, entry->ifa_name, sizeof record->endpoint.name) == 0)
            return record;
    return nullptr;
}
