#pragma once

// What Wavelog does with the fields of a contact update (PATCH /qso/{id})
// before it stores them: the refusals it answers with HTTP 400 and the forms
// it stores, so that a readback can differ from what was sent.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvan::testing::wavelog_wire {

// Checks the update's fields and rewrites them into the values Wavelog
// stores: "tx_pwr" a number (rounded to three decimals) or null; no
// "submode" of the client's own, the submode derived from "mode"; a
// "gridsquare" of 2, 4, 6, 8 or 10 characters; an ADIF "prop_mode"; the
// call, locator and reference fields trimmed and upper-cased. Returns the
// refusal text of the first field refused, or nothing.
std::optional<std::string> applyUpdateRules(nlohmann::json& body);

} // namespace tolvan::testing::wavelog_wire
