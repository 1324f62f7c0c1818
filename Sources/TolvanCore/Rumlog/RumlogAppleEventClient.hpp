#pragma once

// The command channel to RUMlogNG: finds it by its application identifier,
// counts its running instances and sends it the two events of its suite that
// the agent uses, "Adif" (import ADIF text into the open logbook) and "Adi2"
// (export the open logbook's contacts from a time on). A small value, made
// afresh for each use; sending blocks until the reply or the time-out. A reply
// whose "errn" is present and anything but the integer 0 fails the event.

#include "Platform/AppEvents.hpp"
#include "Rumlog/RumlogAppleEventError.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvan {

class RumlogAppleEventClient {
public:
    static constexpr appevents::FourCharCode eventClass = appevents::fourCharCode("RUMs");
    static constexpr appevents::FourCharCode importEvent = appevents::fourCharCode("Adif");
    static constexpr appevents::FourCharCode exportEvent = appevents::fourCharCode("Adi2");
    static constexpr appevents::FourCharCode directParameter = appevents::fourCharCode("----");
    static constexpr appevents::FourCharCode errorNumber = appevents::fourCharCode("errn");
    static constexpr appevents::FourCharCode errorText = appevents::fourCharCode("errs");

    using Seconds = std::chrono::duration<double>;

    explicit RumlogAppleEventClient(std::string identifier) : bundleIdentifier(std::move(identifier)) {}

    std::string bundleIdentifier;

    // True when the application can be found (anywhere).
    bool isInstalled() const;
    bool isRunning() const;
    int runningInstanceCount() const;

    // Imports the ADIF text into the open logbook; the reply's content is not used.
    void importADIF(const std::string& adif, Seconds timeout) const;
    // The ADIF text of the open logbook's contacts from `since`
    // ("yyyy-MM-dd HH:mm:ss", UTC) on.
    std::string exportADIF(const std::string& since, Seconds timeout) const;

private:
    appevents::Reply send(appevents::FourCharCode eventID, const std::string& directText,
                          Seconds timeout) const;
};

} // namespace tolvan
