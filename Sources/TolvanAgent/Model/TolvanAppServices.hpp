#pragma once

// Everything the app model reaches outside itself, in one set so that a
// program (or a test) can put the model over any folder, keychain, Wavelog
// server, RUMlogNG and clock. Each member left empty takes its production
// default.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Keychain.hpp"
#include "Platform/NetworkInterfaces.hpp"

namespace tolvan {

// RUMlogNG as the model reaches it: its lookup by application identifier and
// its two events. The production channel is RumlogAppleEventClient over the
// session bus; every call blocks until the reply or the time-out.
class RumlogEventChannel {
public:
    using Seconds = std::chrono::duration<double>;
    virtual ~RumlogEventChannel() = default;
    virtual bool isInstalled(const std::string& bundleIdentifier) const;
    virtual int runningInstanceCount(const std::string& bundleIdentifier) const;
    // Throws RumlogAppleEventError.
    virtual void importADIF(const std::string& bundleIdentifier, const std::string& adif,
                            Seconds timeout) const;
    virtual std::string exportADIF(const std::string& bundleIdentifier, const std::string& since,
                                   Seconds timeout) const;

    static std::shared_ptr<const RumlogEventChannel> system();
};

// Asks the user for the logbook file; the path, or nothing when cancelled.
using LogbookChooser = std::function<std::optional<std::filesystem::path>()>;

struct TolvanAppServices {
    // The folder of the state documents; absent: the user's data folder.
    std::optional<std::filesystem::path> stateFolder;
    // The session's Secret Service when empty.
    std::shared_ptr<keychain::Keychain> keychain;
    // The process-wide HTTP transport when empty.
    std::shared_ptr<const HttpTransport> http;
    // RUMlogNG over the session bus when empty.
    std::shared_ptr<const RumlogEventChannel> rumlog;
    // The machine's interfaces, for the peer link, when empty.
    std::shared_ptr<const NetworkInterfaces> interfaces;
    // Chooses nothing when empty; the window gives a file dialog.
    LogbookChooser chooseLogbook;
    // The real clock when empty.
    std::shared_ptr<const Clock> clock;

    // A copy with every empty member set to its production default.
    TolvanAppServices completed() const;
};

} // namespace tolvan
