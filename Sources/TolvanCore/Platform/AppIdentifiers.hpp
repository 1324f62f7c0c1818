#pragma once

// Identifiers of this application and of the logbook application it talks
// to. Both are valid D-Bus bus names and desktop-entry ids.

#include <string_view>

namespace tolvan::identifiers {

// The agent's own reverse-domain identifier.
inline constexpr std::string_view application = "org.drelmoxtolvan.Agent";

// The keychain service under which the Wavelog token is kept.
inline constexpr std::string_view keychainService = "org.drelmoxtolvan.Agent.wavelog";

// The default identifier by which the logbook application is found and
// addressed (desktop entry "<id>.desktop", session-bus name "<id>").
inline constexpr std::string_view rumlogBundle = "org.drelmoxtolvan.RumlogNG";

} // namespace tolvan::identifiers
