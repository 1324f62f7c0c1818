/*
 * Builds RumlogAppleEventError values through one factory per case. Each factory fills the number
 * and message that the header describes and composes the user-facing what() text from them. For
 * example, eventFailed(42, "x") yields number 42, message "x" and the text "RUMlogNG Apple event
 * failed (42): x".
 */
#include "Rumlog/RumlogAppleEventError.hpp"

namespace tolvan {

// The constructor is private, so every error is built by one of the factories below, and each case
// gets a matching number and message.
RumlogAppleEventError::RumlogAppleEventError(Case errorCase, std::int64_t number, std::string message,
                                             const std::string& description)
    : std::runtime_error(description), case_(errorCase), number_(number), message_(std::move(message)) {}

// The count is both the stored number and the start of the text. For example, 2 gives "2 RUMlogNG
// instances are running. ...".
RumlogAppleEventError RumlogAppleEventError::multipleInstances(std::int64_t count) {
    return {Case::multipleInstances,
            count,
            {},
            std::to_string(count) +
                " RUMlogNG instances are running. Close extras so the target logbook is unambiguous."};
}

RumlogAppleEventError RumlogAppleEventError::eventFailed(std::int64_t number, const std::string& message) {
    return {Case::eventFailed, number, message,
            "RUMlogNG Apple event failed (" + std::to_string(number) + "): " + message};
}

RumlogAppleEventError RumlogAppleEventError::logbookMismatch(const std::string& text) {
    // The text is kept as the message and also appended to the description, so callers can read it
    // without parsing what().
    return {Case::logbookMismatch, 0, text,
            "The selected logbook does not match the logbook open in RUMlogNG: " + text};
}

RumlogAppleEventError RumlogAppleEventError::notInstalled() {
    return {Case::notInstalled, 0, {}, "RUMlogNG is not installed in /Applications."};
}

RumlogAppleEventError RumlogAppleEventError::notRunning() {
    return {Case::notRunning, 0, {}, "RUMlogNG is not running. Open the target logbook first."};
}

RumlogAppleEventError RumlogAppleEventError::invalidReply() {
    return {Case::invalidReply, 0, {}, "RUMlogNG returned an invalid Apple event reply."};
}

} // namespace tolvan
