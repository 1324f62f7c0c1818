#include "Platform/ApplicationInstance.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <thread>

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

constexpr int callTimeoutMilliseconds = 10000;

std::string messageOf(GError* error) {
    std::string text = utf8::repaired(platform::errorText(error));
    g_error_free(error);
    return text;
}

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
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::jthread thread;

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* arguments, GDBusMethodInvocation* invocation, gpointer userData) {
        auto* self = static_cast<Impl*>(userData);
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
            if (self->handlers.activate)
                self->handlers.activate(token);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Asks the name's owner to come forward, passing on the launcher's token.
    void forward(const std::string& applicationID) {
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [variable, key] : {std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"},
                                            std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"}}) {
            const char* value = std::getenv(variable);
            if (value && *value && g_utf8_validate(value, -1, nullptr))
                g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value));
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, applicationID.c_str(), objectPath(applicationID).c_str(), "org.freedesktop.Application",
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
        if (thread.joinable()) {
            thread.request_stop();
            g_main_context_wakeup(context);
            thread.join();
        }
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
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
        registration = 0;
        connection = nullptr;
        node = nullptr;
        context = nullptr;
    }
};

ApplicationInstance::ApplicationInstance(std::string applicationID, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.handlers = std::move(handlers);
    GError* error = nullptr;
    const auto alone = [&](GError* cause) {
        impl.close();
        impl.role = Role::alone;
        impl.problem = messageOf(cause);
    };
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        alone(error);
        return;
    }
    impl.context = g_main_context_new();
    // Calls are dispatched in the context that is the thread's default at
    // registration: the instance's own, served by its thread.
    g_main_context_push_thread_default(impl.context);
    impl.connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (impl.connection != nullptr) {
        g_dbus_connection_set_exit_on_close(impl.connection, FALSE);
        impl.node = g_dbus_node_info_new_for_xml(introspectionXML, &error);
        static const GDBusInterfaceVTable vtable = {&Impl::onMethodCall, nullptr, nullptr, {}};
        if (impl.node != nullptr)
            impl.registration =
                g_dbus_connection_register_object(impl.connection, objectPath(applicationID).c_str(),
                                                  impl.node->interfaces[0], &vtable, &impl, nullptr, &error);
    }
    g_main_context_pop_thread_default(impl.context);
    if (impl.registration == 0) {
        alone(error);
        return;
    }

    // Without queueing: a second copy must learn at once that it is second.
    constexpr guint32 doNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        impl.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", applicationID.c_str(), doNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        callTimeoutMilliseconds, nullptr, &error);
    if (reply == nullptr) {
        alone(error);
        return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code == 1 || code == 4) {
        impl.role = Role::primary;
        impl.thread = std::jthread([context = impl.context](std::stop_token stop) {
            g_main_context_push_thread_default(context);
            while (!stop.stop_requested())
                g_main_context_iteration(context, TRUE);
            g_main_context_pop_thread_default(context);
        });
        return;
    }
    impl.forward(applicationID);
    impl.close();
}

ApplicationInstance::~ApplicationInstance() { impl_->close(); }

ApplicationInstance::Role ApplicationInstance::role() const noexcept { return impl_->role; }

const std::string& ApplicationInstance::problem() const noexcept { return impl_->problem; }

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
