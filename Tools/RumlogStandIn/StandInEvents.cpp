#include "StandInEvents.hpp"

#include <condition_variable>
#include <mutex>
#include <regex>

namespace standin {
namespace {

using tolvan::appevents::fourCharCode;
using tolvan::appevents::Reply;

constexpr auto directParameter = fourCharCode("----");
constexpr auto errorNumber = fourCharCode("errn");
constexpr auto errorText = fourCharCode("errs");

// Apple's error numbers, so that replies look like the real application's.
constexpr std::int32_t eventNotHandled = -1708;
constexpr std::int32_t parameterMissing = -1715;
constexpr std::int32_t parameterError = -50;

// The reply carries only "errn" and, when text is given, "errs".
Reply errorReply(std::int32_t number, std::optional<std::string> text) {
    Reply reply;
    reply.parameters[errorNumber] = number;
    if (text)
        reply.parameters[errorText] = std::move(*text);
    return reply;
}

// The predicate is always false and nothing notifies this local variable, so the wait ends only
// when the delay passes or the stop token is requested.
void sleepUnlessStopped(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, delay, [] { return false; });
}

} // namespace

Reply handleEvent(const StandInOptions& options, StandInLogbook& logbook,
                  tolvan::appevents::FourCharCode eventClass, tolvan::appevents::FourCharCode eventID,
                  const tolvan::appevents::Parameters& parameters, std::stop_token stop) {
    if (options.replyDelay.count() > 0)
        sleepUnlessStopped(options.replyDelay, stop);
    if (options.errorNumber && *options.errorNumber != 0)
        return errorReply(*options.errorNumber, options.errorText);

    Reply reply;
    // Most success replies below keep this "errn" 0; the replyText case clears it.
    if (options.errorNumber)
        reply = errorReply(0, options.errorText);
    if (eventClass != fourCharCode("RUMs") ||
        (eventID != fourCharCode("Adif") && eventID != fourCharCode("Adi2"))) {
        // Any other class or ID, including class "RUMs" with another ID, gets -1708, and the
        // zero-error base reply is dropped.
        return errorReply(eventNotHandled, "The event " + tolvan::appevents::fourCharText(eventClass) +
                                               tolvan::appevents::fourCharText(eventID) + " is not handled.");
    }
    const auto direct = parameters.find(directParameter);
    // A direct parameter holding anything other than a string counts as missing.
    const std::string* text =
        direct == parameters.end() ? nullptr : std::get_if<std::string>(&direct->second);
    if (text == nullptr)
        return errorReply(parameterMissing, "The direct parameter is missing.");

    if (eventID == fourCharCode("Adif")) {
        logbook.importADIF(*text);
        return reply;
    }
    // regex_match needs the whole text to match, so trailing characters or a missing seconds field
    // give -50.
    static const std::regex timestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    if (!std::regex_match(*text, timestamp)) {
        return errorReply(parameterError, "The export time must read yyyy-MM-dd HH:mm:ss.");
    }
    std::string adif = logbook.exportADIF(*text);
    switch (options.exportReply) {
    case ExportReply::directParameter:
        reply.parameters[directParameter] = std::move(adif);
        break;
    case ExportReply::replyText:
        reply.parameters.clear();
        reply.text = std::move(adif);
        break;
    case ExportReply::empty:
        // The direct parameter is present but empty.
        reply.parameters[directParameter] = std::string();
        break;
    // The reply has no direct parameter at all.
    case ExportReply::nothing:
        break;
    }
    return reply;
}

} // namespace standin
