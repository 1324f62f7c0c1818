#pragma once

// The live-sync document read through simdjson: its fingerprint sets grow
// with the logbook (one SHA-256 text per contact), and the start-up and each
// page of a bootstrap read it.

#include <optional>
#include <string_view>

#include "State/TolvanSettings.hpp"

namespace tolvan {

struct SyncStateDocumentReader {
    // The state, or absent whenever the text is anything this reader cannot
    // read exactly as ContinuousSyncState::fromJSON(json::parse(text)) does:
    // malformed text, a set that is not an array of texts, a member of the
    // wrong kind, ... The general path then decides, with its own errors.
    // Errors that fromJSON reports on the members themselves (a required
    // member missing, a wrong number) are thrown as it throws them.
    static std::optional<ContinuousSyncState> read(std::string_view text);
};

} // namespace tolvan
