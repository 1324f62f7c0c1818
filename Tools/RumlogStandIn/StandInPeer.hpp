#pragma once

#include "StandInLogbook.hpp"
#include "StandInOptions.hpp"

#include <functional>
#include <stop_token>

namespace standin {

// The network peer side, started when --peer-port is given: sets it up (throws
// std::runtime_error when it cannot) and returns its loop, which main runs on
// a thread of its own until `stop` is requested.
std::function<void(std::stop_token stop)> preparePeer(const StandInOptions& options, StandInLogbook& logbook);

} // namespace standin
