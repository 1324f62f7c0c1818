#pragma once

// A clock that moves only when a test says so, so that waits of minutes take
// no time. Sleepers wake when the clock has been advanced past their end or
// their stop token is requested. In auto-advance mode every sleep moves the
// clock forward by its own length and returns at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <list>
#include <stop_token>

#include "Platform/Clock.hpp"

namespace tolvan::testsupport {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = defaultStart());

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override;

    void advance(std::chrono::nanoseconds duration);
    void setAutoAdvance(bool on);
    // The number of threads sleeping right now.
    int sleepers() const;
    // Waits (in real time) until at least `count` threads sleep.
    bool waitForSleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The total of every sleep asked for so far.
    std::chrono::nanoseconds totalSlept() const;
    // The threads sleeping right now for exactly `duration`.
    int sleepingFor(std::chrono::nanoseconds duration) const;
    // Waits (in real time) until exactly `count` threads sleep for `duration`.
    bool waitForSleepingFor(std::chrono::nanoseconds duration, int count = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // 2026-12-15 12:00:00 UTC.
    static std::chrono::system_clock::time_point defaultStart();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::chrono::system_clock::time_point wall_;
    mutable std::chrono::steady_clock::time_point monotonic_{};
    bool autoAdvance_ = false;
    mutable int sleepers_ = 0;
    mutable std::chrono::nanoseconds totalSlept_{0};
    // Each sleep with its token: a sleeper whose stop was requested no longer
    // counts, even before its thread has woken, so that a test never takes a
    // cancelled sleep (an old automatic loop's) for the one it waits for.
    // Nor does one whose end the clock has passed: its thread is waking, and
    // a test must not take it for the next sleep of the same length.
    struct Sleep {
        std::chrono::nanoseconds::rep duration;
        std::chrono::steady_clock::time_point deadline;
        std::stop_token stop;
    };
    mutable std::list<Sleep> sleeping_;
};

} // namespace tolvan::testsupport
