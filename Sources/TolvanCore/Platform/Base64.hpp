#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::base64 {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encoded(std::string_view bytes);

// The bytes of standard base64 text; absent when the text is not exactly
// that form (wrong characters, length or padding).
std::optional<std::string> decoded(std::string_view text);

} // namespace tolvan::base64
