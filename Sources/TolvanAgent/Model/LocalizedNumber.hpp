#pragma once

#include <cstdint>
#include <string>

namespace tolvan {

// An integer with the digit grouping of the user's locale (ICU's default
// locale, which follows the environment): "12,000" in an English locale.
std::string localizedInteger(std::int64_t value);

} // namespace tolvan
