#include "Rumlog/RumlogAppleEventClient.hpp"

#include "Platform/Workspace.hpp"

#include <climits>

namespace tolvan {

bool RumlogAppleEventClient::isInstalled() const {
    return workspace::applicationLocation(bundleIdentifier).has_value();
}

bool RumlogAppleEventClient::isRunning() const {
    return runningInstanceCount() > 0;
}

int RumlogAppleEventClient::runningInstanceCount() const {
    const std::size_t count = workspace::runningInstanceCount(bundleIdentifier);
    return count > std::size_t(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

void RumlogAppleEventClient::importADIF(const std::string& adif, Seconds timeout) const {
    send(importEvent, adif, timeout);
}

std::string RumlogAppleEventClient::exportADIF(const std::string& since, Seconds timeout) const {
    const appevents::Reply reply = send(exportEvent, since, timeout);
    if (const std::string* text = reply.textParameter(directParameter))
        return *text;
    if (reply.text)
        return *reply.text;
    throw RumlogAppleEventError::invalidReply();
}

appevents::Reply RumlogAppleEventClient::send(appevents::FourCharCode eventID, const std::string& directText,
                                              Seconds timeout) const {
    // Nothing is sent to a missing, stopped or doubled RUMlogNG.
    if (!isInstalled())
        throw RumlogAppleEventError::notInstalled();
    const int instances = runningInstanceCount();
    if (instances < 1)
        throw RumlogAppleEventError::notRunning();
    if (instances > 1)
        throw RumlogAppleEventError::multipleInstances(instances);

    appevents::Reply reply;
    try {
        reply = appevents::sendEvent(bundleIdentifier, eventClass, eventID, {{directParameter, directText}},
                                     timeout);
    } catch (const appevents::ChannelError& failure) {
        throw RumlogAppleEventError::eventFailed(failure.code(), failure.what());
    }
    if (const auto number = reply.integerParameter(errorNumber); number && *number != 0) {
        const std::string* message = reply.textParameter(errorText);
        throw RumlogAppleEventError::eventFailed(*number,
                                                 message != nullptr ? *message : "Unknown Apple event error");
    }
    return reply;
}

} // namespace tolvan
