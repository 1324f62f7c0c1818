/*
 * Serves one D-Bus object on a private session-bus connection. open() resolves the bus address,
 * connects as a message-bus client, parses the introspection XML and registers its first
 * interface, with the object's own main context pushed as the thread default so that incoming
 * calls are dispatched there. requestName() then asks the bus daemon for a name and blocks until
 * it answers. close() undoes whichever steps were made, using null pointers and a zero
 * registration as the marks of steps not taken.
 */
#include "Platform/BusObject.hpp"

namespace tolvan::platform {

bool BusObject::open(const char* introspectionXML, const char* path, const GDBusInterfaceVTable* vtable,
                     gpointer userData, GError** error) {
    // The address string is freed once the connection is made; on failure nothing else has been
    // created yet.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (address == nullptr)
        return false;
    context = g_main_context_new();
    // Calls are dispatched in the context that is the thread's default at
    // registration: the object's own.
    g_main_context_push_thread_default(context);
    connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    // When connecting fails, the later steps are skipped and registration stays 0, so open()
    // returns false and leaves the context for close().
    if (connection != nullptr) {
        // A closed or lost connection then does not end the process.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        node = g_dbus_node_info_new_for_xml(introspectionXML, error);
        if (node != nullptr)
            registration = g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable,
                                                             userData, nullptr, error);
    }
    // Popped on every path, so the caller's thread default is restored whether or not registration
    // succeeded.
    g_main_context_pop_thread_default(context);
    return registration != 0;
}

guint32 BusObject::requestName(const char* name, guint32 flags, GError** error) {
    constexpr int timeoutMilliseconds = 10000;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        timeoutMilliseconds, nullptr, error);
    // Reply codes start at 1, so 0 marks failure.
    if (reply == nullptr)
        return 0;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code;
}

void BusObject::close() {
    if (registration != 0)
        g_dbus_connection_unregister_object(connection, registration);
    if (connection != nullptr) {
        // Closing the connection gives the name back at once.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (node != nullptr)
        g_dbus_node_info_unref(node);
    if (context != nullptr) {
        // Dispatches every source that is ready in the object's context without blocking, so work
        // queued by the unregister and close runs before the last reference is dropped.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    // The reset lets close() run twice harmlessly and open() be called again.
    registration = 0;
    connection = nullptr;
    node = nullptr;
    context = nullptr;
}

} // namespace tolvan::platform
