#pragma once

// The one error of the Wavelog side; what() is the text the user sees.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvan {

class WavelogClientError : public std::runtime_error {
public:
    enum class Case { invalidConfiguration, writeVerificationFailed, rejected, invalidURL, invalidResponse };

    static WavelogClientError invalidConfiguration(std::string text);
    static WavelogClientError writeVerificationFailed(std::int64_t id);
    static WavelogClientError rejected(std::int64_t status, std::optional<std::string> code,
                                       std::optional<std::string> message);
    static WavelogClientError invalidURL();
    static WavelogClientError invalidResponse();

    Case errorCase() const noexcept { return case_; }
    std::string errorDescription() const { return what(); }

    // Payloads: the configuration text, the contact id of a failed
    // verification, and the status, code and message of a refusal.
    const std::string& text() const noexcept { return text_; }
    std::int64_t id() const noexcept { return number_; }
    std::int64_t status() const noexcept { return number_; }
    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::optional<std::string>& message() const noexcept { return message_; }

    // Wavelog's own validation refusal of the records sent: a 4xx answered
    // with its error document and the code "validation_error". Anything else
    // (an HTML page of a proxy, the account's or station's refusals, 408 and
    // 429) may pass and is not a verdict on the record.
    bool isRecordRefusal() const noexcept;

private:
    WavelogClientError(Case errorCase, const std::string& description);

    Case case_;
    std::string text_;
    std::int64_t number_ = 0;
    std::optional<std::string> code_;
    std::optional<std::string> message_;
};

} // namespace tolvan
