#pragma once

// Exact decimal text without binary floating point.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::decimal {

// The plain decimal text of a whole decimal number text (JSON number syntax:
// optional "-", digits, optional fraction, optional exponent): no exponent,
// no leading zeros, no trailing fractional zeros, no point for whole
// numbers, "-" only for non-zero negatives ("2e3" -> "2000", "1.50" ->
// "1.5", "-0.0" -> "0"). Absent when the text is not such a number or would
// exceed 38 significant digits.
std::optional<std::string> plainText(std::string_view numberText);

// The plain decimal text of the decimal number that begins the text (an
// optional sign, digits with an optional "." fraction or a "." followed by
// digits, an optional exponent), as the "en_US_POSIX" number scanner reads
// it; absent when the text does not begin with a number.
std::optional<std::string> leadingNumberPlainText(std::string_view text);

// A decimal integer text: an optional "+" or "-" and ASCII digits only,
// within the signed 64-bit range; absent otherwise.
std::optional<std::int64_t> int64Value(std::string_view text);

} // namespace tolvan::decimal
