#pragma once

// The date form of the state documents: ISO 8601 internet date-time in UTC
// with whole seconds, "2024-01-05T09:30:15Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvan::isodate {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the sub-second part is dropped (rounded
// towards the past, so a time never moves into the next second).
std::string format(TimePoint time);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset,
// with valid calendar fields; absent for any other text (fractional seconds,
// missing zone, lower-case separators, trailing text).
std::optional<TimePoint> parse(std::string_view text);

// The decoding error text for a time in any other form.
inline constexpr std::string_view invalidDateMessage = "Expected date string to be ISO8601-formatted.";

// Reads a JSON string in this form; throws json::DecodingError naming `path`
// for a value that is not a string or not in this form.
TimePoint fromJSON(const nlohmann::json& value, std::string_view path);

} // namespace tolvan::isodate
