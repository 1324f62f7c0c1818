#include "StandInPeer.hpp"

#include <stdexcept>

namespace standin {

std::function<void(std::stop_token)> preparePeer(const StandInOptions&, StandInLogbook&) {
    throw std::runtime_error("the network peer side is not built into this stand-in yet");
}

} // namespace standin
