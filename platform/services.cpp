// Unit control: a blocking StartUnit, StopUnit or RestartUnit call to the
// systemd manager on the system bus.
#include "vantrel.h"

#include "kel/unique_handle.h"
#include "stderr_line.h"
#include "system_libraries.h"

#include <algorithm>
#include <cstring>

namespace {

using vantrel::StderrLine;

// The bus library, once CommandService has loaded it.
const vantrel::DbusFunctions& Bus() { return *vantrel::Dbus(); }

void UnrefMessage(DBusMessage* message) { Bus().message_unref(message); }
void UnrefPendingCall(DBusPendingCall* call) { Bus().pending_call_unref(call); }
void UnrefConnection(DBusConnection* connection) { Bus().connection_unref(connection); }

using Message = kel::UniqueHandle<DBusMessage, UnrefMessage>;
using PendingCall = kel::UniqueHandle<DBusPendingCall, UnrefPendingCall>;

// systemd's own limit, with the NUL: 256.
constexpr size_t kLongestUnitName = 255;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kMode = "replace";

const char* MethodOf(int command)
{
    switch (command) {
    case 1:
        return "StartUnit";
    case 2:
        return "StopUnit";
    case 3:
        return "RestartUnit";
    default:
        return nullptr;
    }
}

// Frees a bus error when it leaves scope.
class BusError {
public:
    BusError() { Bus().error_init(&error_); }
    ~BusError() { Bus().error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &error_; }
    bool set() const { return Bus().error_is_set(&error_); }
    const char* message() const { return error_.message ? error_.message : ""; }
    void clear() { Bus().error_free(&error_); }

private:
    DBusError error_;
};

// The bus library's shared connection to the system bus, which stays open
// for the life of the process.
DBusConnection* SystemBus()
{
    BusError error;
    DBusConnection* connection = Bus().bus_get(DBUS_BUS_SYSTEM, error.get());
    if (error.set()) {
        StderrLine("<%d>Failed to get the d-bus bus: %s\n", 3, error.message());
        if (connection != nullptr) {
            Bus().connection_flush(connection);
            Bus().connection_unref(connection);
        }
        return nullptr;
    }
    if (connection == nullptr) {
        StderrLine("<%d>Failed to get dbus connection\n", 3);
        return nullptr;
    }
    // The bus library would otherwise end the whole process (a daemon that
    // loaded this library) when the bus goes away.
    Bus().connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// What systemd answered, reported: 0 when it took the job, -EIO otherwise.
int ReadReply(DBusMessage* reply, const char* unit, const char* method)
{
    BusError error;
    const char* text = nullptr;
    if (Bus().message_get_args(reply, error.get(), DBUS_TYPE_OBJECT_PATH, &text, DBUS_TYPE_INVALID)) {
        StderrLine("<%d>%s: %s successful\n", 5, unit, method);
        StderrLine("<%d>%s\n", 7, text);
        return 0;
    }
    error.clear();
    if (Bus().message_get_args(reply, error.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        StderrLine("<%d>%s: %s FAILED\n", 5, unit, method);
        StderrLine("<%d>Error: %s\n", 3, text);
    } else {
        StderrLine("<%d>There was an error getting the parameters in the reply message\n", 3);
    }
    return -EIO;
}

// Unit names are printable ASCII of at most 255 characters. Anything else
// is refused before it reaches the bus library, which ends the whole
// process on a string that is not UTF-8.
bool IsUnitNameText(const char* unit)
{
    size_t length = ::strnlen(unit, kLongestUnitName + 1);
    if (length == 0 || length > kLongestUnitName)
        return false;
    return std::all_of(unit, unit + length, [](char c) { return c > ' ' && c <= '~'; });
}

} // namespace

extern "C" int CommandService(const char* unit, int command)
{
    if (unit == nullptr) {
        StderrLine("<%d>There is no service specified\n", 3);
        return -1;
    }
    if (!IsUnitNameText(unit)) {
        StderrLine("<%d>Refusing a unit name that is not printable ASCII\n", 3);
        return -1;
    }
    const char* method = MethodOf(command);
    if (method == nullptr) {
        StderrLine("<%d>No service command specified", 4);
        return -1;
    }
    StderrLine("<%d>%s: Attempting to run command: %s\n", 5, unit, method);
    if (vantrel::Dbus() == nullptr)
        return -1;

    DBusConnection* connection = SystemBus();
    if (connection == nullptr)
        return -1;
    // The shared connection keeps its own reference; this call's is dropped.
    kel::UniqueHandle<DBusConnection, UnrefConnection> reference(connection);

    Message request(Bus().message_new_method_call(kDestination, kPath, kInterface, method));
    if (!request) {
        StderrLine("<%d>Failed to create the dbus method call\n", 3);
        Bus().connection_flush(connection);
        return -1;
    }
    if (!Bus().message_append_args(request.get(), DBUS_TYPE_STRING, &unit, DBUS_TYPE_INVALID)) {
        StderrLine("<%d>Failed to add the service name parameter\n", 3);
        Bus().connection_flush(connection);
        return -1;
    }
    if (!Bus().message_append_args(request.get(), DBUS_TYPE_STRING, &kMode, DBUS_TYPE_INVALID)) {
        StderrLine("<%d>Failed to add the mode parameter\n", 3);
        Bus().connection_flush(connection);
        return -1;
    }

    DBusPendingCall* raw_pending = nullptr;
    bool sent = Bus().connection_send_with_reply(connection, request.get(), &raw_pending, -1);
    PendingCall pending(raw_pending);
    if (!sent)
        StderrLine("<%d>Failed to send the dbus message\n", 3);
    if (!pending)
        StderrLine("<%d>Dbus return call is NULL\n", 3);
    Bus().connection_flush(connection);
    request.reset();
    if (!sent || !pending)
        return -1;

    Bus().pending_call_block(pending.get());
    Message reply(Bus().pending_call_steal_reply(pending.get()));
    pending.reset();
    if (!reply) {
        StderrLine("<%d>Failed to get the reply message\n", 3);
        return -1;
    }
    return ReadReply(reply.get(), unit, method) < 0 ? -1 : 0;
}

extern "C" int sdh_StartService(const char* unit) { return CommandService(unit, 1); }
extern "C" int sdh_StopService(const char* unit) { return CommandService(unit, 2); }
extern "C" int sdh_RestartService(const char* unit) { return CommandService(unit, 3); }
