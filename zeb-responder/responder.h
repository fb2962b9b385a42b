// What the supervisor and the interface threads share inside the daemon.
#pragma once

#include "exports.h"

#include "kel/runtime/stop_wait.h"

#include <atomic>
#include <cstdint>

namespace zeb {

// Set by SIGINT and SIGTERM.
extern std::atomic<uint8_t> gStopRequested;

inline bool Stopping() { return gPerformReset.load() || gStopRequested.load(); }

// The endpoint's socket, which the thread writes and the supervisor reads.
inline std::atomic_ref<int32_t> SocketOf(InterfaceThread& record)
{
    return std::atomic_ref<int32_t>(record.endpoint.socket);
}

// The start routine of an interface thread, given its record.
extern "C" void* InterfaceThreadMain(void* record);

// The supervisor's records, one per interface thread.
struct InterfaceList {
    InterfaceThread* first = nullptr;
    InterfaceThread* last = nullptr;
};

// Keeps one thread per qualifying interface until a stop is requested.
void Supervise(InterfaceList& list, const kel::runtime::StopWait& stop);

// Ends every thread of the list (an InterfaceList*) and waits for it.
extern "C" void JoinInterfaceThreads(void* list);

} // namespace zeb
