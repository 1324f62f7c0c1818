/*
 * Stands up a D-Bus object that answers each SendEvent with one fixed reply, served from a thread
 * of its own. The constructor keeps an order: write the desktop entry, open a private connection,
 * and register the object while its own main context is thread-default. It then claims the name,
 * points XDG_DATA_HOME at the scratch folder and starts the thread that iterates that context.
 * Each call parses the stored text anew and returns it boxed in a variant, and the call is counted
 * for the test. Teardown reverses the order: stop and join the thread, close the connection, drain
 * the context, and restore the earlier XDG_DATA_HOME.
 */
#pragma once

// An event server double on the test session's bus that answers every
// SendEvent with a reply given in GVariant text form, so that a test can send
// what the real interface never would ("{1701999214: <uint32 5>}"). It owns a
// unique bus name and, through a desktop entry in a data folder of its own
// that it makes XDG_DATA_HOME while it lives, counts as installed.

#include "Platform/AppEvents.hpp"
#include "Support/RumlogStandInProcess.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvan::testsupport {

class EventReplyDouble {
public:
    explicit EventReplyDouble(std::string replyText)
        : replyText_(std::move(replyText)), identifier_(uniqueBusIdentifier("ReplyDouble")) {
        // The entry is named after the unique identifier, so a lookup by that identifier in this
        // folder finds it.
        std::filesystem::create_directories(scratch_.path() / "applications");
        std::ofstream(scratch_.path() / "applications" / (identifier_ + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Reply double\nExec=false\n";

        GError* error = nullptr;
        // A context of its own, so calls are dispatched on the double's thread and not in the test
        // thread's default context.
        context_ = g_main_context_new();
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr)
            fail(error);
        // Calls are dispatched in the thread-default context at registration.
        g_main_context_push_thread_default(context_);
        // A connection of its own, closed in close(). The message-bus flag makes it register with
        // the bus, so it can request a name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        // Nested checks let the pop below run on every path. error holds the first failure,
        // because no later step runs after it.
        if (connection_ != nullptr) {
            node_ = g_dbus_node_info_new_for_xml(appevents::introspectionXML, &error);
            // Only method calls are served; both property callbacks are null.
            static const GDBusInterfaceVTable vtable = {
                &EventReplyDouble::onMethodCall, nullptr, nullptr, {}};
            if (node_ != nullptr) {
                // Registers the first interface of the shared introspection XML at the shared
                // path. this is the user data, and no destroy notify is given.
                registration_ = g_dbus_connection_register_object(
                    connection_, appevents::objectPath, node_->interfaces[0], &vtable, this, nullptr, &error);
            }
        }
        g_main_context_pop_thread_default(context_);
        // registration_ stays 0 if the connection, the XML parse or the registration failed, so
        // one check covers all three.
        if (registration_ == 0)
            fail(error);
        // Only a failed call throws here. The reply's result code is read but not inspected; the
        // 10000 ms timeout bounds the wait.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", identifier_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr)
            fail(error);
        g_variant_unref(reply);

        // An optional, so the destructor can tell an unset variable from an empty one.
        if (const char* previous = std::getenv("XDG_DATA_HOME"))
            previousDataHome_ = previous;
        ::setenv("XDG_DATA_HOME", scratch_.path().c_str(), 1);
        // The thread captures the context, not this, and makes it thread-default so the
        // registration's calls are dispatched here.
        thread_ = std::jthread([context = context_](std::stop_token stop) {
            g_main_context_push_thread_default(context);
            {
                // g_main_context_iteration blocks until something happens. The wakeup lets a stop
                // request end the wait, so the loop's check runs. It is scoped so the callback is
                // gone before the pop.
                std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
                while (!stop.stop_requested())
                    g_main_context_iteration(context, TRUE);
            }
            g_main_context_pop_thread_default(context);
        });
    }

    // The thread must be joined before close(), which iterates and then unrefs the same context.
    ~EventReplyDouble() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        close();
        if (previousDataHome_)
            ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    EventReplyDouble(const EventReplyDouble&) = delete;
    EventReplyDouble& operator=(const EventReplyDouble&) = delete;

    const std::string& identifier() const noexcept { return identifier_; }
    // calls_ is atomic because the loop thread increments it while the test thread reads it.
    int calls() const noexcept { return calls_; }

private:
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer userData) {
        auto* self = static_cast<EventReplyDouble*>(userData);
        // Counted before parsing, so a reply that does not parse still counts as a call.
        ++self->calls_;
        GError* error = nullptr;
        // No expected type is given, so the text must carry its own types where the default would
        // differ, as "uint32 5" does.
        GVariant* value = g_variant_parse(nullptr, self->replyText_.c_str(), nullptr, nullptr, &error);
        if (value == nullptr) {
            ADD_FAILURE() << "the reply \"" << self->replyText_ << "\" does not parse: " << error->message;
            g_dbus_method_invocation_return_gerror(invocation, error);
            g_error_free(error);
            return;
        }
        // Boxing the value and wrapping it in a one-element tuple makes the reply signature (v),
        // whatever type the text holds.
        GVariant* boxed = g_variant_new_variant(value);
        g_variant_unref(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&boxed, 1));
    }

    // A throwing constructor runs no destructor, so fail() frees the error and releases what was
    // already set up before throwing.
    [[noreturn]] void fail(GError* error) {
        const std::string text = error != nullptr ? error->message : "unknown failure";
        g_clear_error(&error);
        close();
        throw std::runtime_error("the event reply double did not start: " + text);
    }

    // Each step checks its own field, and every field is reset at the end, so close() also suits a
    // half-built double and a second call does nothing.
    void close() {
        if (registration_ != 0)
            g_dbus_connection_unregister_object(connection_, registration_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_ != nullptr)
            g_dbus_node_info_unref(node_);
        if (context_ != nullptr) {
            // Runs every pending source without blocking before the context is released.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_unref(context_);
        }
        registration_ = 0;
        connection_ = nullptr;
        node_ = nullptr;
        context_ = nullptr;
    }

    const std::string replyText_;
    const std::string identifier_;
    ScratchFolder scratch_{"tolvan-reply-double"};
    std::optional<std::string> previousDataHome_;
    std::atomic<int> calls_ = 0;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::jthread thread_;
};

} // namespace tolvan::testsupport
