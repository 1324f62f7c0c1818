#pragma once

// Binary floating-point reading and writing for the few places where a
// contact's frequency passes through a double (megahertz <-> hertz). Both are
// independent of the process locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::floattext {

// The whole text read as strtod reads it in the "C" locale (decimal point,
// exponent, "inf", "nan", hexadecimal), except that leading white space is
// not allowed and every character must be consumed. Absent otherwise, the
// empty text included.
std::optional<double> parseDouble(std::string_view text);

// The nearest whole number, halves away from zero, when the value is finite
// and that number fits a signed 64-bit integer.
std::optional<std::int64_t> roundedInt64(double value);

// Fixed notation with exactly `decimals` digits after ".", no grouping.
std::string fixed(double value, int decimals);

} // namespace tolvan::floattext
