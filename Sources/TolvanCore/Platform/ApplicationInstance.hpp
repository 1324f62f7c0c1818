#pragma once

// One running copy of the application per desktop session. The first copy
// owns the application id on the session bus and serves the desktop's
// org.freedesktop.Application interface at the id's object path; a later
// copy finds the name owned, asks its owner to come forward and ends.

#include <functional>
#include <memory>
#include <string>

namespace tolvan {

class ApplicationInstance {
public:
    struct Handlers {
        // Brings the window forward. The token is the one the launcher gave
        // the later copy (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), or
        // empty.
        std::function<void(const std::string& activationToken)> activate;
        // The application's "quit" action.
        std::function<void()> quit;
    };

    enum class Role {
        primary,       // this copy owns the name and answers on its own thread
        forwarded,     // another copy owns it and has been asked forward
        notForwarded,  // another copy owns it but did not answer
        alone,         // no session bus: nothing to ask, nothing to serve
    };

    // Takes the name or forwards to its owner; never throws for the bus.
    // The handlers run on the instance's own thread.
    ApplicationInstance(std::string applicationID, Handlers handlers);
    ~ApplicationInstance();
    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    Role role() const noexcept;
    // Why the role is notForwarded or alone; empty otherwise.
    const std::string& problem() const noexcept;

    // The D-Bus object path of an application id ("org.a.B" -> "/org/a/B").
    static std::string objectPath(const std::string& applicationID);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvan
