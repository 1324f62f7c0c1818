#pragma once

// RUMlogNG's "yyyy-MM-dd HH:mm:ss" time texts (UTC wall-clock time), read
// strictly and written from a time point.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::logbooktime {

using TimePoint = std::chrono::system_clock::time_point;

// Exactly the form with a real calendar date and time; otherwise absent.
std::optional<TimePoint> parse(std::string_view text);
std::string format(TimePoint time);
// The text built from an ADIF date ("YYYYMMDD") and time ("HHMMSS"); shorter
// texts give shorter pieces.
std::string fromADIF(std::string_view qsoDate, std::string_view timeOn);

} // namespace tolvan::logbooktime
