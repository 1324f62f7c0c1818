#pragma once

// Checking and repairing UTF-8 byte strings that come from outside (database
// columns, event parameters).

#include <string>
#include <string_view>

namespace tolvan::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValid(std::string_view bytes) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal subpart (the Unicode recommendation, as Foundation
// and ICU do it).
std::string repaired(std::string_view bytes);

} // namespace tolvan::utf8
