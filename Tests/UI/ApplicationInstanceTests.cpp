// One copy per desktop session: a later launch finds the application id
// owned on the session bus, asks the owner to raise its window and ends; the
// owner's "quit" action closes the window as the user would.

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QGuiApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include "Platform/AppEvents.hpp"
#include "Platform/ApplicationInstance.hpp"
#include "Support/RumlogStandInProcess.hpp"
#include "UITestSupport.hpp"

using namespace uitest;
using tolvan::ApplicationInstance;
using Role = ApplicationInstance::Role;

namespace {

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    // Saves the variable's current value, if it has one, so the destructor can put it back; a null
    // value unsets the variable for the scope instead of setting it to an empty string.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable when it had none, so later tests see the
    // environment as it was before.
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Points at the caller's string, which must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Calls ActivateAction of org.freedesktop.Application on the object path that
// ApplicationInstance::objectPath derives from id, with empty parameter and platform-data arrays
// and a 10-second timeout, and checks whether a reply came back against expectSuccess; reply,
// error and bus are released afterwards.
void callAction(const std::string& id, const char* action, bool expectSuccess) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // ASSERT_NE returns from this void helper on failure, so a missing bus ends the call before
    // anything is sent.
    ASSERT_NE(bus, nullptr) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, id.c_str(), ApplicationInstance::objectPath(id).c_str(), "org.freedesktop.Application",
        "ActivateAction", g_variant_new("(s@av@a{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_EQ(reply != nullptr, expectSuccess) << action << ": " << (error ? error->message : "answered");
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
    g_object_unref(bus);
}

// The first instance owns the id and becomes primary, and each later one is forwarded to it; the
// first records each activation token it receives through the activate handler.
TEST(ApplicationInstance, TheFirstOwnsTheIdAndALaterOneIsForwardedWithItsToken) {
    const std::string id = tolvan::testsupport::uniqueBusIdentifier("Agent");
    EXPECT_EQ(ApplicationInstance::objectPath("org.drelmo-x.Agent"), "/org/drelmo_x/Agent");
    std::mutex mutex;
    std::vector<std::string> tokens;
    ApplicationInstance::Handlers handlers;
    // Pushes are guarded by the mutex, and the check below takes the same mutex before reading the
    // list.
    handlers.activate = [&](const std::string& token) {
        std::lock_guard guard(mutex);
        tokens.push_back(token);
    };
    ApplicationInstance first(id, handlers);
    ASSERT_EQ(first.role(), Role::primary) << first.problem();
    {
        ScopedEnvironment wayland("XDG_ACTIVATION_TOKEN", "token-1");
        ApplicationInstance second(id, {});
        EXPECT_EQ(second.role(), Role::forwarded) << second.problem();
    }
    {
        // The third launch clears both XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID, so the
        // expected list is "token-1" from the second launch followed by an empty token.
        ScopedEnvironment wayland("XDG_ACTIVATION_TOKEN", nullptr);
        ScopedEnvironment x11("DESKTOP_STARTUP_ID", nullptr);
        ApplicationInstance third(id, {});
        EXPECT_EQ(third.role(), Role::forwarded) << third.problem();
    }
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(tokens, (std::vector<std::string>{"token-1", ""}));
    }
    // Only "quit" is an action; without a quit handler it does nothing.
    callAction(id, "preferences", false);
    callAction(id, "quit", true);
}

// An id held by a service that answers every call with an empty Reply leaves a later instance
// notForwarded with a problem text; a session bus address pointing at a socket that does not exist
// leaves it alone, also with a problem text.
TEST(ApplicationInstance, AnOwnerThatDoesNotAnswerAndNoBus) {
    // The id owned by something that does not serve the application interface.
    const std::string id = tolvan::testsupport::uniqueBusIdentifier("Other");
    tolvan::appevents::Service other(id, [](auto, auto, const auto&) { return tolvan::appevents::Reply{}; });
    // Members are destroyed in reverse order, so this jthread requests stop and joins before
    // `other` is destroyed, and `run` has returned by then.
    std::jthread serving([&](std::stop_token stop) { other.run(stop); });
    ApplicationInstance later(id, {});
    EXPECT_EQ(later.role(), Role::notForwarded);
    EXPECT_FALSE(later.problem().empty());

    // Set after `later` was built, so only `alone` sees the unreachable bus.
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    ApplicationInstance alone(id, {});
    EXPECT_EQ(alone.role(), Role::alone);
    EXPECT_FALSE(alone.problem().empty());
}

TEST(ApplicationInstance, ALaterLaunchRaisesTheWindowAndQuitClosesIt) {
    WindowHarness harness;
    ASSERT_NE(harness.window(), nullptr);
    // The handlers get a shared QPointer, which becomes null if the window is destroyed before
    // they use it.
    auto window = std::make_shared<QPointer<QQuickWindow>>(harness.window());
    const std::string id = tolvan::testsupport::uniqueBusIdentifier("Agent");
    ApplicationInstance first(id, tolvan::ui::instanceHandlers(window));
    ASSERT_EQ(first.role(), Role::primary) << first.problem();

    // Minimising first means the wait below can only succeed if the forwarded launch restored the
    // window.
    harness.window()->showMinimized();
    WindowHarness::settle();
    ASSERT_TRUE(harness.window()->windowStates() & Qt::WindowMinimized);
    ApplicationInstance second(id, {});
    EXPECT_EQ(second.role(), Role::forwarded) << second.problem();
    EXPECT_TRUE(WindowHarness::waitUntil([&] {
        return harness.window()->isVisible() && !(harness.window()->windowStates() & Qt::WindowMinimized);
    }, 10000));

    // The test process goes on after its window closes.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    callAction(id, "quit", true);
    EXPECT_TRUE(WindowHarness::waitUntil([&] { return !harness.window()->isVisible(); }, 10000));
    // Restored so that the tests after this one keep the default behaviour.
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

} // namespace
