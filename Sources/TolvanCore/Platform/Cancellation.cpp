/*
 * Keeps the current stop token in a thread-local that each Scope swaps in and restores, so nested
 * scopes unwind in order.
 */
#include "Platform/Cancellation.hpp"

#include <utility>

namespace tolvan::cancellation {
namespace {

thread_local std::stop_token threadToken;

} // namespace

std::stop_token current() noexcept { return threadToken; }

Scope::Scope(std::stop_token stop) noexcept : previous_(std::exchange(threadToken, std::move(stop))) {}

Scope::~Scope() { threadToken = std::move(previous_); }

} // namespace tolvan::cancellation
