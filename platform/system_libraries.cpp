/*
 * Opens libdbus-1 and libsystemd with dlopen on first use and fills function pointers with dlsym.
 * Each library lives in a function-local static built by the first call to Dbus or JournalPrint.
 * That result is kept whether complete or not, so a failed load is never retried; each later call
 * reports it again and returns null.
 */
#include "system_libraries.h"

#include "stderr_line.h"

#include <dlfcn.h>

namespace vantrel {

namespace {

// Opened once; a library that is missing is reported on every call that
// needed it, so each failed call says why it failed.
class Library {
public:
    explicit Library(const char* soname)
        : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL))
    {
        // dlerror's text is taken at once, as the next dl call would replace it.
        if (handle_ == nullptr)
            error_ = ::dlerror();
    }

    template <typename Function>
    bool Resolve(const char* name, Function& function)
    {
        if (handle_ == nullptr)
            return false;
        function = reinterpret_cast<Function>(::dlsym(handle_, name));
        // Only the first failure's text is kept; a missing symbol leaves function null and makes
        // Resolve return false.
        if (function == nullptr && error_ == nullptr)
            error_ = ::dlerror();
        return function != nullptr;
    }

    void Report() const
    {
        StderrLine("<%d>Failed to load %s: %s\n", 3, soname_, error_ ? error_ : "unknown error");
    }

private:
    const char* soname_;
    void* handle_;
    const char* error_ = nullptr; // dlerror's text, kept while the library is loaded
};

struct LoadedDbus {
    Library library{"libdbus-1.so.3"};
    DbusFunctions functions{};
    // Members start in declaration order, so the library is opened and every pointer zeroed before
    // this chain runs. The && chain stops at the first symbol not found, leaving the rest null and
    // complete false, and Dbus then hands out no table at all.
    bool complete = library.Resolve("dbus_bus_get", functions.bus_get) &&
                    library.Resolve("dbus_connection_flush", functions.connection_flush) &&
                    library.Resolve("dbus_connection_unref", functions.connection_unref) &&
                    library.Resolve("dbus_connection_set_exit_on_disconnect",
                                    functions.connection_set_exit_on_disconnect) &&
                    library.Resolve("dbus_connection_send_with_reply", functions.connection_send_with_reply) &&
                    library.Resolve("dbus_error_init", functions.error_init) &&
                    library.Resolve("dbus_error_free", functions.error_free) &&
                    library.Resolve("dbus_error_is_set", functions.error_is_set) &&
                    library.Resolve("dbus_message_new_method_call", functions.message_new_method_call) &&
                    library.Resolve("dbus_message_append_args", functions.message_append_args) &&
                    library.Resolve("dbus_message_get_args", functions.message_get_args) &&
                    library.Resolve("dbus_message_unref", functions.message_unref) &&
                    library.Resolve("dbus_pending_call_block", functions.pending_call_block) &&
                    library.Resolve("dbus_pending_call_steal_reply", functions.pending_call_steal_reply) &&
                    library.Resolve("dbus_pending_call_unref", functions.pending_call_unref);
};

struct LoadedSystemd {
    Library library{"libsystemd.so.0"};
    JournalPrintv print = nullptr;
    bool complete = library.Resolve("sd_journal_printv_with_location", print);
};

} // namespace

const DbusFunctions* Dbus()
{
    static const LoadedDbus loaded; // thread-safe first load
    if (!loaded.complete) {
        loaded.library.Report();
        return nullptr;
    }
    return &loaded.functions;
}

JournalPrintv JournalPrint()
{
    static const LoadedSystemd loaded;
    if (!loaded.complete) {
        // When dlerror left no text, the report says unknown error.
        loaded.library.Report();
        return nullptr;
    }
    return loaded.print;
}

} // namespace vantrel
