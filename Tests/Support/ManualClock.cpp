/*
 * Implements a test clock whose wall and monotonic readings move only through advance, or through
 * sleep itself when auto-advance is on. One mutex guards all state, and one condition variable is
 * notified whenever the time or the set of sleepers changes. That notification both wakes sleepers
 * and lets the waitFor helpers see threads entering and leaving sleep. Each blocked sleep keeps a
 * list entry while it waits, so tests can count sleeps of a given length.
 */
#include "ManualClock.hpp"

namespace tolvan::testsupport {

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::defaultStart() {
    using namespace std::chrono;
    return sys_days{year(2026) / 12 / 15} + hours(12);
}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonicNow() const {
    std::lock_guard guard(mutex_);
    return monotonic_;
}

void ManualClock::sleep(std::chrono::nanoseconds duration, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // A stop already requested throws before the sleep is added to the total.
    if (stop.stop_requested())
        throw CancellationError();
    totalSlept_ += duration;
    if (autoAdvance_) {
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        changed_.notify_all();
        return;
    }
    // The deadline is in the clock's own monotonic time, so only advance, never real time, can end
    // the wait.
    const auto deadline = monotonic_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    ++sleepers_;
    const auto entry = sleeping_.insert(sleeping_.end(), Sleep{duration.count(), deadline, stop});
    // Wakes helpers such as waitForSleepers that wait for this thread to start sleeping.
    changed_.notify_all();
    // Returns when the clock reaches the deadline or the token is requested; the entry is removed
    // either way.
    changed_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
    sleeping_.erase(entry);
    --sleepers_;
    changed_.notify_all();
    // Throws whenever stop was requested, even if the deadline had also been reached.
    if (stop.stop_requested())
        throw CancellationError();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    {
        std::lock_guard guard(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }
    changed_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
    std::lock_guard guard(mutex_);
    autoAdvance_ = on;
}

int ManualClock::sleepers() const {
    std::lock_guard guard(mutex_);
    return sleepers_;
}

bool ManualClock::waitForSleepers(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Measured on the real steady clock, so the timeout runs out even when no test advances the
    // manual time.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (sleepers_ < count) {
        if (changed_.wait_until(lock, until, [&] { return sleepers_ >= count; }))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
    return true;
}

std::chrono::nanoseconds ManualClock::totalSlept() const {
    std::lock_guard guard(mutex_);
    return totalSlept_;
}

} // namespace tolvan::testsupport

namespace tolvan::testsupport {

namespace {

template <typename List>
int countSleeping(const List& sleeping, std::chrono::nanoseconds::rep duration,
                  std::chrono::steady_clock::time_point now) {
    int count = 0;
    for (const auto& entry : sleeping)
        count += entry.duration == duration && entry.deadline > now && !entry.stop.stop_requested();
    return count;
}

} // namespace

int ManualClock::sleepingFor(std::chrono::nanoseconds duration) const {
    std::lock_guard guard(mutex_);
    return countSleeping(sleeping_, duration.count(), monotonic_);
}

bool ManualClock::waitForSleepingFor(std::chrono::nanoseconds duration, int count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count must match exactly, so a count of 0 waits for such sleeps to end or be cancelled.
    return changed_.wait_for(lock, timeout,
                             [&] { return countSleeping(sleeping_, duration.count(), monotonic_) == count; });
}

} // namespace tolvan::testsupport
