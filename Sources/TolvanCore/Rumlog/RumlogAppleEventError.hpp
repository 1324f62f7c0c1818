#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvan {

// A failure to reach or command RUMlogNG; what() is the text shown to the user.
class RumlogAppleEventError : public std::runtime_error {
public:
    enum class Case {
        multipleInstances,
        eventFailed,
        logbookMismatch,
        notInstalled,
        notRunning,
        invalidReply
    };

    static RumlogAppleEventError multipleInstances(std::int64_t count);
    static RumlogAppleEventError eventFailed(std::int64_t number, const std::string& message);
    static RumlogAppleEventError logbookMismatch(const std::string& text);
    static RumlogAppleEventError notInstalled();
    static RumlogAppleEventError notRunning();
    static RumlogAppleEventError invalidReply();

    Case errorCase() const noexcept { return case_; }
    // The instance count of multipleInstances, the number of eventFailed; 0 otherwise.
    std::int64_t number() const noexcept { return number_; }
    // The message of eventFailed, the text of logbookMismatch; empty otherwise.
    const std::string& message() const noexcept { return message_; }

private:
    RumlogAppleEventError(Case errorCase, std::int64_t number, std::string message,
                          const std::string& description);
    Case case_;
    std::int64_t number_;
    std::string message_;
};

} // namespace tolvan
