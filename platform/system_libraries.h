// libsystemd and libdbus-1, loaded when first needed rather than with this
// library: their relocations (libsystemd brings libgcrypt, zstd, lzma, lz4
// and libcap along) would cost every process that loads libVantrel some
// 140 kB of private memory, while a discovery daemon needs them only to
// switch the boot image or to control a unit. They stay loaded for the
// life of the process.
#pragma once

#include <dbus/dbus.h>
#include <systemd/sd-journal.h>

namespace vantrel {

struct DbusFunctions {
    decltype(&::dbus_bus_get) bus_get;
    decltype(&::dbus_connection_flush) connection_flush;
    decltype(&::dbus_connection_unref) connection_unref;
    decltype(&::dbus_connection_set_exit_on_disconnect) connection_set_exit_on_disconnect;
    decltype(&::dbus_connection_send_with_reply) connection_send_with_reply;
    decltype(&::dbus_error_init) error_init;
    decltype(&::dbus_error_free) error_free;
    decltype(&::dbus_error_is_set) error_is_set;
    decltype(&::dbus_message_new_method_call) message_new_method_call;
    decltype(&::dbus_message_append_args) message_append_args;
    decltype(&::dbus_message_get_args) message_get_args;
    decltype(&::dbus_message_unref) message_unref;
    decltype(&::dbus_pending_call_block) pending_call_block;
    decltype(&::dbus_pending_call_steal_reply) pending_call_steal_reply;
    decltype(&::dbus_pending_call_unref) pending_call_unref;
};

// The bus library's functions; null when it cannot be loaded, which is
// reported on standard error ("<3>Failed to load libdbus-1.so.3: ...").
const DbusFunctions* Dbus();

using JournalPrintv = decltype(&::sd_journal_printv_with_location);

// libsystemd's journal writer; null when it cannot be loaded (reported the
// same way).
JournalPrintv JournalPrint();

} // namespace vantrel
