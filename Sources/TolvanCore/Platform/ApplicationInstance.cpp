/*
 * Keeps one running copy per session through the D-Bus name of the application id. The constructor
 * exports org.freedesktop.Application on its bus connection and asks for the name without
 * queueing. The owner starts a thread that dispatches Activate, Open and ActivateAction to the
 * handlers; a copy that finds the name taken calls Activate on the owner with its launcher's token
 * and closes its connection. role and problem report which way it went, and close stops the thread
 * before the connection goes.
 */
#include "Platform/ApplicationInstance.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <thread>

#include "Platform/BusObject.hpp"
#include "Platform/SessionBus.hpp"
#include "Platform/Utf8.hpp"

namespace tolvan {
namespace {

// The desktop's application interface; the agent opens no files, so Open
// only brings the window forward.
const char* const introspectionXML = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

// Ten seconds for the owner to answer Activate before this copy counts as notForwarded.
constexpr int callTimeoutMilliseconds = 10000;

// Takes over the error: its text is copied and repaired, then the GError is freed.
std::string messageOf(GError* error) {
    std::string text = utf8::repaired(platform::errorText(error));
    g_error_free(error);
    return text;
}

// The first non-empty value of the two keys wins; &s borrows the text from platformData, so it is
// copied into the returned string.
std::string activationToken(GVariant* platformData) {
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const gchar* value = nullptr;
        if (g_variant_lookup(platformData, key, "&s", &value) && value && *value)
            return value;
    }
    return {};
}

} // namespace

struct ApplicationInstance::Impl {
    Handlers handlers;
    Role role = Role::alone;
    std::string problem;
    platform::BusObject bus;
    std::jthread thread;

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* arguments, GDBusMethodInvocation* invocation, gpointer userData) {
        auto* self = static_cast<Impl*>(userData);
        // Any action name but quit is refused with InvalidArgs and no handler runs.
        if (g_strcmp0(method, "ActivateAction") == 0) {
            const gchar* action = nullptr;
            g_variant_get_child(arguments, 0, "&s", &action);
            if (g_strcmp0(action, "quit") != 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                           "The only action is quit");
                return;
            }
            if (self->handlers.quit)
                self->handlers.quit();
        } else {
            // Activate and Open: the platform data is the last argument.
            GVariant* platformData = g_variant_get_child_value(arguments, g_variant_n_children(arguments) - 1);
            const std::string token = activationToken(platformData);
            g_variant_unref(platformData);
            // A missing handler still leaves the call answered.
            if (self->handlers.activate)
                self->handlers.activate(token);
        }
        // nullptr answers with an empty tuple, as none of the methods has out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Asks the name's owner to come forward, passing on the launcher's token.
    void forward(const std::string& applicationID) {
        // Only variables that are set, non-empty and valid UTF-8 are passed on, since a D-Bus
        // string must be UTF-8.
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [variable, key] : {std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"},
                                            std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"}}) {
            const char* value = std::getenv(variable);
            if (value && *value && g_utf8_validate(value, -1, nullptr))
                g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value));
        }
        GError* error = nullptr;
        // g_variant_new takes the builder by pointer and ends it; a nullptr reply type accepts any
        // answer, and no cancellable is used.
        GVariant* reply = g_dbus_connection_call_sync(
            bus.connection, applicationID.c_str(), objectPath(applicationID).c_str(), "org.freedesktop.Application",
            "Activate", g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds,
            nullptr, &error);
        if (reply == nullptr) {
            role = Role::notForwarded;
            problem = messageOf(error);
            return;
        }
        g_variant_unref(reply);
        role = Role::forwarded;
    }

    void close() {
        // The stop request alone would not end a thread blocked in g_main_context_iteration, hence
        // the wakeup; joining before bus.close keeps the thread off a closed context.
        if (thread.joinable()) {
            thread.request_stop();
            g_main_context_wakeup(bus.context);
            thread.join();
        }
        bus.close();
    }
};

ApplicationInstance::ApplicationInstance(std::string applicationID, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.handlers = std::move(handlers);
    GError* error = nullptr;
    // Every failure ends here: the bus is closed, the role is alone and problem holds the error
    // text.
    const auto alone = [&](GError* cause) {
        impl.close();
        impl.role = Role::alone;
        impl.problem = messageOf(cause);
    };
    static const GDBusInterfaceVTable vtable = {&Impl::onMethodCall, nullptr, nullptr, {}};
    if (!impl.bus.open(introspectionXML, objectPath(applicationID).c_str(), &vtable, &impl, &error)) {
        alone(error);
        return;
    }

    // Without queueing: a second copy must learn at once that it is second.
    constexpr guint32 doNotQueue = 4;
    const guint32 code = impl.bus.requestName(applicationID.c_str(), doNotQueue, &error);
    if (code == 0) {
        alone(error);
        return;
    }
    // 1 (primary owner) and 4 (already owner) mean this copy serves; the thread captures only the
    // context and runs the handlers.
    if (code == 1 || code == 4) {
        impl.role = Role::primary;
        impl.thread = std::jthread([context = impl.bus.context](std::stop_token stop) {
            g_main_context_push_thread_default(context);
            while (!stop.stop_requested())
                g_main_context_iteration(context, TRUE);
            g_main_context_pop_thread_default(context);
        });
        return;
    }
    // Any other answer, such as 3 when the name exists, means another copy owns it; after asking
    // it forward this copy closes its connection.
    impl.forward(applicationID);
    impl.close();
}

ApplicationInstance::~ApplicationInstance() { impl_->close(); }

ApplicationInstance::Role ApplicationInstance::role() const noexcept { return impl_->role; }

const std::string& ApplicationInstance::problem() const noexcept { return impl_->problem; }

// Dots become slashes and dashes underscores, as object path elements allow only letters, digits
// and _: "org.my-app.X" gives "/org/my_app/X".
std::string ApplicationInstance::objectPath(const std::string& applicationID) {
    std::string path = "/" + applicationID;
    for (char& c : path)
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    return path;
}

} // namespace tolvan
