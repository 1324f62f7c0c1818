#include "Platform/SessionBus.hpp"

#include <mutex>

namespace tolvan::platform {

GDBusConnection* sessionBus(GError** error) {
    static std::mutex mutex;
    static GDBusConnection* cached = nullptr;
    std::lock_guard lock(mutex);
    if (cached != nullptr && g_dbus_connection_is_closed(cached)) {
        g_object_unref(cached);
        cached = nullptr;
    }
    if (cached == nullptr) {
        // A blocking connect under the lock: it happens once, and every caller
        // needs its outcome anyway.
        cached = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
        if (cached == nullptr)
            return nullptr;
        g_dbus_connection_set_exit_on_close(cached, FALSE);
    }
    return G_DBUS_CONNECTION(g_object_ref(cached));
}

const char* errorText(GError* error) {
    if (g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    return error->message;
}

} // namespace tolvan::platform
