// A reply the real service manager never gives, from a fake one on a private
// bus: an answer of neither form.
#include "sandbox.h"
#include "vantrel.h"

#include "kel/unique_handle.h"

#include <dbus/dbus.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/kel-test-bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

// The manager's name on a private bus, on a thread of the test; every
// method call is answered with an int32, neither a job path nor an error.
class FakeManager {
public:
    FakeManager()
    {
        sandbox::MountTmpfs("/run/kel-test-bus");
        sandbox::WriteFile("/run/kel-test-bus/bus.conf", kBusConfig);
        sandbox::Must("dbus-daemon --config-file=/run/kel-test-bus/bus.conf --fork --nopidfile");
        EXPECT_TRUE(sandbox::WaitFor([] { return std::filesystem::exists("/run/kel-test-bus/socket"); }, 5s));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kel-test-bus/socket", 1);
        DBusError error;
        ::dbus_error_init(&error);
        connection_ = ::dbus_connection_open_private("unix:path=/run/kel-test-bus/socket", &error);
        if (connection_ == nullptr || !::dbus_bus_register(connection_, &error) ||
            ::dbus_bus_request_name(connection_, "org.freedesktop.systemd1", 0, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            ADD_FAILURE() << "fake manager: " << (error.message ? error.message : "no connection");
        ::dbus_error_free(&error);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeManager()
    {
        stop_ = true;
        thread_.join();
        if (connection_ != nullptr) {
            ::dbus_connection_close(connection_);
            ::dbus_connection_unref(connection_);
        }
    }

private:
    void Serve()
    {
        while (!stop_ && connection_ != nullptr && ::dbus_connection_read_write(connection_, 50)) {
            kel::UniqueHandle<DBusMessage, ::dbus_message_unref> call(::dbus_connection_pop_message(connection_));
            if (!call || ::dbus_message_get_type(call.get()) != DBUS_MESSAGE_TYPE_METHOD_CALL)
                continue;
            kel::UniqueHandle<DBusMessage, ::dbus_message_unref> reply(::dbus_message_new_method_return(call.get()));
            int32_t number = 7;
            ::dbus_message_append_args(reply.get(), DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID);
            ::dbus_connection_send(connection_, reply.get(), nullptr);
        }
    }

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FakeServiceManager, ReplyOfNeitherForm)
{
#if defined(__SANITIZE_THREAD__)
    // libdbus takes its global locks in either order for two connections of
    // one process; the library itself only ever has one.
    GTEST_SKIP() << "two bus connections in one process: libdbus's own lock order";
#endif
    sandbox::Expect([] {
        FakeManager manager;
        testing::internal::CaptureStderr();
        EXPECT_EQ(sdh_StartService("neither.service"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "<5>neither.service: Attempting to run command: StartUnit\n"
                  "<3>There was an error getting the parameters in the reply message\n");
    });
}

} // namespace
