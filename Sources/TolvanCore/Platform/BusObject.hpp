#pragma once

// One object served on a private session-bus connection, its calls
// dispatched in a main context of its own. Internal to Platform.

#include <gio/gio.h>

namespace tolvan::platform {

struct BusObject {
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;

    // Connects and registers the first interface of `introspectionXML` at
    // `path`; false with `error` set when a step fails (close() then undoes
    // the steps that were made).
    bool open(const char* introspectionXML, const char* path, const GDBusInterfaceVTable* vtable,
              gpointer userData, GError** error);

    // RequestName's reply code, or 0 with `error` set.
    guint32 requestName(const char* name, guint32 flags, GError** error);

    void close();
};

} // namespace tolvan::platform
