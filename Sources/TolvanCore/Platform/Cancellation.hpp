#pragma once

// The stop token of the work that runs on this thread, for the blocking
// calls deep below it (an HTTP request, an application event) that take no
// token of their own: a call reads it when it starts and ends early with
// CancellationError once it is requested. Outside any scope the token is
// empty and nothing is cancelled.

#include <stop_token>

namespace tolvan::cancellation {

std::stop_token current() noexcept;

// Makes `stop` the thread's token while it lives; scopes nest.
class Scope {
public:
    explicit Scope(std::stop_token stop) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::stop_token previous_;
};

} // namespace tolvan::cancellation
