/*
 * Provides the real clock as one shared SystemClock. Its sleep waits on a local condition variable
 * whose predicate never holds, so only the timeout or a stop request can end the wait.
 */
#include "Platform/Clock.hpp"

#include <condition_variable>
#include <mutex>

namespace tolvan {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }

    void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        std::mutex mutex;
        std::condition_variable_any wakeUp;
        std::unique_lock lock(mutex);
        // The stop_token overload wakes when a stop is requested; nothing else notifies, so the
        // wait ends only then or at timeout.
        wakeUp.wait_for(lock, stop, duration, [] { return false; });
        if (stop.stop_requested()) {
            throw CancellationError();
        }
    }
};

} // namespace

// A function-local static, created once and thread-safely, and shared by every caller.
std::shared_ptr<const Clock> Clock::system() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

} // namespace tolvan
