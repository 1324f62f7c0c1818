#pragma once

// Time from an injectable clock, and cancellable sleeps, so that tests never
// wait for real minutes.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>

namespace tolvan {

// Thrown when a sleep or a loop is cancelled through its stop token.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time (UTC).
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time for measuring intervals.
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
    // Sleeps on the monotonic clock; throws CancellationError when `stop` is
    // requested before or during the sleep.
    virtual void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const = 0;

    // The real clock.
    static std::shared_ptr<const Clock> system();
};

} // namespace tolvan
