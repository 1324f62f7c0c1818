#pragma once

// Starts the RUMlogNG stand-in (Tools/RumlogStandIn) for one test: a unique
// bus identifier, a temporary logbook and a temporary XDG data folder, so
// that tests can run in parallel inside the test session's private bus.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tolvan::testsupport {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view purpose = "tolvan");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A session-bus name that no other test process uses.
std::string uniqueBusIdentifier(std::string_view purpose = "RumlogNG");

// The stand-in built with the tests, when there is one.
inline std::string standInExecutable() {
#ifdef TOLVAN_STANDIN_PATH
    return TOLVAN_STANDIN_PATH;
#else
    return {};
#endif
}

struct RumlogStandInOptions {
    std::string executable = standInExecutable();
    // Empty: a unique identifier.
    std::string identifier;
    // Empty: "logbook.rlog" in the launcher's scratch folder.
    std::filesystem::path logbook;
    // Installs "<identifier>.desktop" in the launcher's data folder and makes
    // that folder this process's XDG_DATA_HOME while the stand-in lives.
    bool installDesktopEntry = true;
    // Further options of the stand-in: "--errn", "--errs", "--reply-delay-ms",
    // "--export-reply", "--peer-port", ...
    std::vector<std::string> arguments;
};

class RumlogStandInProcess {
public:
    // Starts the stand-in and waits until it has asked for its bus name.
    // Throws std::runtime_error when it does not start within 10 seconds.
    explicit RumlogStandInProcess(RumlogStandInOptions options = {});
    ~RumlogStandInProcess();
    RumlogStandInProcess(const RumlogStandInProcess&) = delete;
    RumlogStandInProcess& operator=(const RumlogStandInProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    const std::string& identifier() const noexcept { return options_.identifier; }
    const std::filesystem::path& logbook() const noexcept { return options_.logbook; }
    const std::filesystem::path& dataFolder() const noexcept { return dataFolder_; }
    // True when another instance owned the name first.
    bool queued() const noexcept { return queued_; }

    // Stops it (SIGTERM, SIGKILL after 5 seconds) and restores XDG_DATA_HOME;
    // its exit status, or -1 when it was already stopped.
    int stop();

private:
    RumlogStandInOptions options_;
    ScratchFolder scratch_;
    std::filesystem::path dataFolder_;
    std::optional<std::string> previousDataHome_;
    bool overrodeDataHome_ = false;
    pid_t pid_ = -1;
    int output_ = -1;
    bool queued_ = false;
};

} // namespace tolvan::testsupport
