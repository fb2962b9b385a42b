// The supervisor: one thread per IPv4 interface that is up, running and not
// a loopback, kept in step with the system's interfaces by a scan every 5
// seconds and at once when the kernel reports a change.
#include "responder.h"

#include "interface_changes.h"

#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace zeb {

namespace {

constexpr auto kScanInterval = std::chrono::seconds(5);
// Qualifies: IFF_UP and IFF_RUNNING set, IFF_LOOPBACK clear.
constexpr unsigned kFlagMask = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
constexpr unsigned kFlagsWanted = IFF_UP | IFF_RUNNING;

// Ends the daemon after a fatal error. Interface threads may still be
// running and calling into the platform library, so no destructors or exit
// handlers run under them; the logger writes unbuffered, nothing is lost.
[[noreturn]] void Die() { ::_exit(1); }

void Unlink(InterfaceList& list, InterfaceThread* record)
{
    (record->prev ? record->prev->next : list.first) = record->next;
    (record->next ? record->next->prev : list.last) = record->prev;
}

// Ends a record's thread and waits for it. Shutting its socket down wakes
// the thread's receive at once, instead of at the receive timeout, so that
// a retire does not hold up the scan. The socket is taken from the record
// first, so that the thread cannot close it (and its number be reused)
// under the shutdown; it is closed after the join.
void EndThread(InterfaceThread& record)
{
    record.running.store(0);
    int fd = SocketOf(record).exchange(-1);
    // 0: the thread has not opened its socket yet (a socket is never
    // descriptor 0: the standard descriptors are kept open from the start).
    bool opened = fd > 0;
    if (opened)
        ::shutdown(fd, SHUT_RD); // ENOTCONN on a UDP socket, but the receive returns
    ::pthread_join(record.thread, nullptr);
    if (opened)
        ::close(fd);
}

} // namespace

extern "C" void JoinInterfaceThreads(void* argument)
{
    auto* list = static_cast<InterfaceList*>(argument);
    _msg(6, "Waiting for interface threads to complete...\n");
    for (InterfaceThread* record = list->first; record != nullptr;) {
        InterfaceThread* next = record->next;
        EndThread(*record);
        delete record;
        record = next;
    }
    list->first = list->last = nullptr;
}

namespace {

// Starts a thread for an interface that has none.
void AddInterface(InterfaceList& list, const char* name)
{
    auto* record = new (std::nothrow) InterfaceThread{}; // zero-filled
    if (record == nullptr) {
        _msg(2, "Failed to malloc thread info");
        Die();
    }
    record->prev = list.last;
    (list.last ? list.last->next : list.first) = record;
    list.last = record;
    std::memcpy(record->endpoint.name, name, ::strnlen(name, sizeof record->endpoint.name - 1)); // NUL-padded
    record->running.store(1);
    record->seen = 1;
    _msg(6, "Creating thread for %s interface\n", name);
    // The thread inherits the held-back stop signals: they reach the
    // supervisor, not a worker.
    if (::pthread_create(&record->thread, nullptr, InterfaceThreadMain, record) != 0) {
        _msg(2, "pthread_create(%s)", name);
        Die();
    }
}

void RetireInterfaces(InterfaceList& list)
{
    for (InterfaceThread* record = list.first; record != nullptr;) {
        InterfaceThread* next = record->next;
        if (!record->seen || SocketOf(*record).load() < 0) {
            _msg(6, "Removing thread for %s interface\n", record->endpoint.name);
            Unlink(list, record);
            EndThread(*record);
            delete record;
        }
        record = next;
    }
}

// The device that an address entry belongs to: an alias label such as
// "eth0:1" names an address of eth0 (device names never hold a colon).
void DeviceName(const char* label, char (&device)[IFNAMSIZ])
{
    std::memset(device, 0, sizeof device);
    size_t length = ::strcspn(label, ":");
    std::memcpy(device, label, length < IFNAMSIZ - 1 ? length : IFNAMSIZ - 1);
}

void Scan(InterfaceList& list)
{
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0) {
        _msg(2, "Error getting interfaces");
        Die();
    }
    for (InterfaceThread* record = list.first; record != nullptr; record = record->next)
        record->seen = 0;
    for (ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & kFlagMask) != kFlagsWanted)
            continue;
        // One thread per device, whatever its addresses and their labels.
        char device[IFNAMSIZ];
        DeviceName(entry->ifa_name, device);
        ifaddrs by_device = *entry;
        by_device.ifa_name = device;
        if (InterfaceThread* record = GetInterfaceThread(list.first, &by_device))
            record->seen = 1;
        else
            AddInterface(list, device);
    }
    RetireInterfaces(list);
    ::freeifaddrs(addresses);
}

} // namespace

// Scans now, then whenever an interface changes and at least every scan
// interval, until a stop.
void Supervise(InterfaceList& list, const kel::runtime::StopWait& stop)
{
    InterfaceChanges changes;
    while (!stop.StopRequested()) {
        pthread_testcancel();
        Scan(list);
        changes.Wait(stop, kScanInterval);
    }
}

} // namespace zeb

extern "C" InterfaceThread* GetInterfaceThread(InterfaceThread* first, struct ifaddrs* entry)
{
    for (InterfaceThread* record = first; record != nullptr; record = record->next)
        if (std::strncmp(record->endpoint.name, entry->ifa_name, sizeof record->endpoint.name) == 0)
            return record;
    return nullptr;
}
