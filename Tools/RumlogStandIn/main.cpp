// rumlog-standin: plays RUMlogNG for tests and local trials. It keeps a
// ".rlog" logbook, owns the session-bus name of its identifier (queued when
// another instance has it), answers the "Adif" and "Adi2" events and, with
// --peer-port, the network peer side.

#include "Platform/AppEvents.hpp"
#include "StandInEvents.hpp"
#include "StandInLogbook.hpp"
#include "StandInOptions.hpp"
#include "StandInPeer.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

void installDesktopEntry(const std::filesystem::path& dataFolder, const std::string& identifier) {
    const std::filesystem::path folder = dataFolder / "applications";
    std::filesystem::create_directories(folder);
    std::ofstream entry(folder / (identifier + ".desktop"), std::ios::trunc);
    entry << "[Desktop Entry]\nType=Application\nName=RUMlogNG (stand-in)\nExec="
          << std::filesystem::read_symlink("/proc/self/exe").string() << "\nNoDisplay=true\n";
    if (!entry.flush())
        throw std::runtime_error("cannot write the desktop entry in " + folder.string());
}

} // namespace

int main(int argc, char** argv) {
    standin::StandInOptions options;
    try {
        options = standin::StandInOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "rumlog-standin: " << error.what() << "\n" << standin::StandInOptions::usage();
        return 64;
    }

    // Signals are taken by sigwait below, not by a handler on some thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        standin::StandInLogbook logbook(options.logbook);
        if (options.desktopEntryIn)
            installDesktopEntry(*options.desktopEntryIn, options.identifier);

        std::stop_source stopping;
        tolvan::appevents::Service service(
            options.identifier,
            [&](auto eventClass, auto eventID, const tolvan::appevents::Parameters& parameters) {
                return standin::handleEvent(options, logbook, eventClass, eventID, parameters,
                                            stopping.get_token());
            });
        std::function<void(std::stop_token)> peerLoop;
        if (options.peerPort)
            peerLoop = standin::preparePeer(options, logbook);

        // The threads stop and are joined when they go out of scope.
        std::jthread events([&](std::stop_token stop) { service.run(stop); });
        std::jthread peer;
        if (peerLoop)
            peer = std::jthread([&](std::stop_token stop) { peerLoop(stop); });

        std::cout << (service.ownership() == tolvan::appevents::Service::Ownership::primary
                          ? "ready primary\n"
                          : "ready queued\n")
                  << std::flush;
        int signal = 0;
        sigwait(&signals, &signal);
        stopping.request_stop(); // ends a delayed reply at once
    } catch (const std::exception& error) {
        std::cerr << "rumlog-standin: " << error.what() << "\n";
        return 69;
    }
    return 0;
}
