#pragma once

// The process's shared session-bus connection, for the sending side of
// application events and the instance count. Internal to Platform.

#include <gio/gio.h>

namespace tolvan::platform {

// A new reference to the shared connection (release it with g_object_unref),
// or nullptr with `error` set when the session bus cannot be reached. The
// connection is kept for later calls and made anew once it has closed; a
// closing bus never ends the process.
GDBusConnection* sessionBus(GError** error);

// The GError's text without the D-Bus error name that GDBus puts in front of
// remote errors.
const char* errorText(GError* error);

} // namespace tolvan::platform
