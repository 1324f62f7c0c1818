/*
 * Builds each case of the Wavelog error with the text what() returns and its payload. Each factory
 * sets only its own case's payload; the rest keep their defaults of empty text, number 0 and no
 * code or message. number_ holds the contact id for a failed verification and the HTTP status for
 * a refusal, so id() and status() read the same field.
 */
#include "Wavelog/WavelogClientError.hpp"

namespace tolvan {

WavelogClientError::WavelogClientError(Case errorCase, const std::string& description)
    : std::runtime_error(description), case_(errorCase) {}

WavelogClientError WavelogClientError::invalidConfiguration(std::string text) {
    WavelogClientError error(Case::invalidConfiguration, text);
    // The text is both the description and the payload text() returns.
    error.text_ = std::move(text);
    return error;
}

WavelogClientError WavelogClientError::writeVerificationFailed(std::int64_t id) {
    WavelogClientError error(
        Case::writeVerificationFailed,
        "Wavelog QSO " + std::to_string(id) +
            " did not match the requested edit after readback; the reconciliation baseline "
            "was not advanced.");
    error.number_ = id;
    return error;
}

WavelogClientError WavelogClientError::rejected(std::int64_t status, std::optional<std::string> code,
                                                std::optional<std::string> message) {
    // For status 422, no code and message "bad" this gives "Wavelog rejected the request (HTTP
    // 422, unknown): bad".
    WavelogClientError error(Case::rejected, "Wavelog rejected the request (HTTP " + std::to_string(status) +
                                                 ", " + code.value_or("unknown") +
                                                 "): " + message.value_or("no message"));
    error.number_ = status;
    error.code_ = std::move(code);
    error.message_ = std::move(message);
    return error;
}

// For example 422 with code "validation_error" is a record refusal, while 429 with that code, or a
// 500, is not.
bool WavelogClientError::isRecordRefusal() const noexcept {
    if (case_ != Case::rejected || number_ < 400 || number_ > 499)
        return false;
    if (number_ == 401 || number_ == 403 || number_ == 404 || number_ == 405 || number_ == 408 ||
        number_ == 429)
        return false;
    return code_ == "validation_error";
}

WavelogClientError WavelogClientError::invalidURL() {
    return WavelogClientError(Case::invalidURL, "Could not construct the Wavelog API URL.");
}

WavelogClientError WavelogClientError::invalidResponse() {
    return WavelogClientError(Case::invalidResponse, "Wavelog returned an invalid response.");
}

} // namespace tolvan
