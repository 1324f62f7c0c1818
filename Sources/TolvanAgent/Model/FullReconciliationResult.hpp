#pragma once

#include <cstdint>
#include <string>

namespace tolvan {

// The counters of one reconciliation run, in the order the callers show them.
struct FullReconciliationResult {
    std::int64_t appliedToRumlog = 0;
    std::int64_t appliedToWavelog = 0;
    std::int64_t conflicts = 0;
    std::int64_t deletionsHeld = 0;
    std::int64_t linksBaselined = 0;
    // The first contact whose edit Wavelog refused or did not confirm, with
    // Wavelog's words; empty when there was none.
    std::string heldEdit;
    // The first contact held for another reason (RUMlog did not confirm its
    // replacement, it changed during the run, its two sides differ unlinked),
    // with the reason; empty when there was none.
    std::string heldContact = {};

    bool operator==(const FullReconciliationResult&) const = default;
};

} // namespace tolvan
