// The supervisor: one thread per IPv4 interface that is up, running and not
// a loopback, kept in step with the system's interfaces by a scan every 5
// seconds and at once when the kernel reports a change.
#include "responder.h"

#include "interface_changes.h"

#include "kel/runtime/restart.h"
#include "kel/runtime/stop_signals.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace zeb {

std::atomic<uint8_t> gStopRequested{0};

namespace {

constexpr auto kScanInterval = std::chrono::seconds(5);
// Short enough that a stop is noticed within a quarter of a second.
constexpr auto kSleepSlice = std::chrono::milliseconds(250);
// Qualifies: IFF_UP and IFF_RUNNING set, IFF_LOOPBACK clear.
constexpr unsigned kFlagMask = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
constexpr unsigned kFlagsWanted = IFF_UP | IFF_RUNNING;

struct InterfaceList {
    InterfaceThread* first = nullptr;
    InterfaceThread* last = nullptr;
};

extern "C" void OnSignal(int) { gStopRequested.store(1); }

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
    if (fd > 0)
        ::shutdown(fd, SHUT_RD); // ENOTCONN on a UDP socket, but the receive returns
    ::pthread_join(record.thread, nullptr);
    if (fd > 0)
        ::close(fd);
}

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
    int started;
    {
        // The stop signals go to the supervisor, not to a worker.
        kel::runtime::StopSignalsBlocked blocked;
        started = ::pthread_create(&record->thread, nullptr, InterfaceThreadMain, record);
    }
    if (started != 0) {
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

// Waits for one scan interval, or until an interface changes, in short
// slices, each of which looks at the stop flags, so a stop ends the wait
// within one slice.
void WaitForNextScan(InterfaceChanges& changes)
{
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + kScanInterval;
    for (auto now = Clock::now(); !Stopping() && now < end; now = Clock::now()) {
        auto slice = std::min<Clock::duration>(kSleepSlice, end - now);
        if (changes.Wait(std::chrono::ceil<std::chrono::milliseconds>(slice)))
            return;
    }
}

void Supervise(InterfaceList& list)
{
    InterfaceChanges changes;
    while (!Stopping()) {
        pthread_testcancel();
        Scan(list);
        WaitForNextScan(changes);
    }
}

} // namespace

int RunResponder()
{
    gStopRequested.store(0);
    kel::runtime::InstallStopHandler(OnSignal);

    InterfaceList list;
    pthread_cleanup_push(JoinInterfaceThreads, &list);
    _msg(6, "Starting interface threads...\n");
    Supervise(list);
    pthread_cleanup_pop(1);

    if (gPerformReset.load()) {
        _msg(6, "Performing Reset...\n");
        return kel::runtime::SyncAndRestart(_msg);
    }
    kel::runtime::RestoreStopSignals();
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
