#include "Rumlog/RumlogAppleEventClient.hpp"

#include "Platform/Workspace.hpp"

#include <climits>
#include <optional>

namespace tolvan {

namespace {

// The number of a failed reply, absent on success: any error number that is
// present and not the integer 0 fails. One that is no integer at all (a text,
// a real number, an unsigned beyond 64 signed bits) fails with the event
// manager's own code for a value that cannot be coerced.
std::optional<std::int64_t> failureNumber(const appevents::Reply& reply) {
    constexpr std::int64_t coercionFailed = -1700;
    const auto key = RumlogAppleEventClient::errorNumber;
    if (const auto found = reply.parameters.find(key); found != reply.parameters.end()) {
        const auto* number = std::get_if<std::int32_t>(&found->second);
        if (number == nullptr)
            return coercionFailed;
        return *number != 0 ? std::optional<std::int64_t>(*number) : std::nullopt;
    }
    if (const auto found = reply.otherParameters.find(key); found != reply.otherParameters.end()) {
        if (!found->second.integer)
            return coercionFailed;
        return *found->second.integer != 0 ? found->second.integer : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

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
    if (const auto number = failureNumber(reply)) {
        const std::string* message = reply.textParameter(errorText);
        throw RumlogAppleEventError::eventFailed(*number,
                                                 message != nullptr ? *message : "Unknown Apple event error");
    }
    return reply;
}

} // namespace tolvan
