// A contact's identity from a RUMlog peer message.

#include "Contact/SemanticQSOIdentity.hpp"
#include "Rumlog/RumlogPeerMessage.hpp"

namespace tolvan {

// A message that lacks any of call, timestamp, band or mode has no identity and gives nullopt.
std::optional<SemanticQSOIdentity> SemanticQSOIdentity::fromMessage(const RumlogPeerMessage& message) {
    const auto call = message["call"];
    const auto timestamp = message["timestamp"];
    const auto band = message["band"];
    const auto mode = message["mode"];
    if (!call || !timestamp || !band || !mode) {
        return std::nullopt;
    }
    // The frequency is txfreq if present, otherwise rxfreq, otherwise an empty string.
    const auto frequency = message["txfreq"] ? message["txfreq"] : message["rxfreq"];
    return SemanticQSOIdentity(*call, *timestamp, *band, *mode, frequency.value_or(""));
}

} // namespace tolvan
